// Black and white levels and the linearisation table of the DNG, from the
// context's levels, the output bit depth and whether the bit-depth stage
// encoded through its logarithmic curve.
#pragma once

#include <cstdint>

#include "core/raw_image_context.h"
#include "core/status_codes.h"

class dng_negative;

// Sets BlackLevel, WhiteLevel and, where one applies, the LinearizationTable
// of the negative for output samples of `bits` bits (1 to 16). -1 when the
// table cannot be allocated.
StatusCode SetDngLevels(dng_negative& negative, const RawImageContext& context, uint32_t bits);

// The 2^bits entries of the table that undoes the bit-depth stage's
// logarithmic curve: codes 0 to 2^bits - 1 spread over the curve's range.
void FillLogCurveLinearization(uint16_t* table, uint32_t entries);
// The square law a context that never passed that stage gets at 11 bits or fewer.
void FillSquareLawLinearization(uint16_t* table, uint32_t entries);
