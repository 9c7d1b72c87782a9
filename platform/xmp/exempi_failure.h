// Turning a failed exempi call into the layer's XMP_Error. Exempi keeps the
// failing call's error code per thread, negated; read it right after the call.
#pragma once

#include <exempi/xmp.h>

#include <cstdint>

#include "platform/xmp/xmp_error.h"

[[noreturn]] inline void ThrowExempiFailure(const char* what, int32_t fallbackId) {
    const int code = xmp_get_error();
    throw XMP_Error(code < 0 ? -code : fallbackId, what);
}
