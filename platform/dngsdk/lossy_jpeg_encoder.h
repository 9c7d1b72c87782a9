// Baseline JPEG tiles through libjpeg-turbo: 8-bit samples, 1 or 3
// components, every component at full resolution.
#pragma once

#include <vector>

#include "platform/dngsdk/dng_types.h"

// quality is the JPEG quality 1 to 100. Three components are written as
// YCbCr from RGB. Replaces `out`; an encoder failure throws 100000.
void EncodeLossyJPEG(const uint8* samples, uint32 width, uint32 height, uint32 components, int64 rowStep, int32 quality,
                     std::vector<uint8>& out);
