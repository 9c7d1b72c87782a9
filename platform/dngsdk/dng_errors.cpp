#include "platform/dngsdk/dng_errors.h"

void ThrowDngError(int32_t code, const char* message) { throw dng_exception(code, message); }
