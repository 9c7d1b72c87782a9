// The status an exception stands for where a step turns exceptions into its
// own code.
#pragma once

#include "core/status_codes.h"

// Inside a catch block: kStatusOutOfMemory when the exception being handled
// says memory ran out (std::bad_alloc, the DNG layer's memory error), else
// `otherwise`. Every allocation failure thus ends its job with the memory
// error, whichever step met it.
StatusCode StatusOfCurrentException(StatusCode otherwise);
