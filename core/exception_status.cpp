/*
 * Rethrows the exception in flight to sort it by type, so a handler must be active: without one,
 * the bare throw terminates the program.
 */
#include "core/exception_status.h"

#include <new>

#include "platform/dngsdk/dng_errors.h"

StatusCode StatusOfCurrentException(StatusCode otherwise) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return kStatusOutOfMemory;
    } catch (const dng_exception& e) {
        return e.ErrorCode() == kDngErrorMemory ? kStatusOutOfMemory : otherwise;
    } catch (...) {
        return otherwise;
    }
}
