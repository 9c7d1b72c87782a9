// Colour and tone transforms on float images: the BT.709 transfer curve over a
// chosen value range on three planes, forward and inverse.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

// Each value is normalised to [vMin, vMax], mapped by the curve and scaled
// back; values outside the range follow the extended curve, nothing is
// clamped. Destination plane k is computed from source plane k; the planes
// share one row step in bytes. Nothing is written on an error.
PRIM_DECLARE_ENTRY(PrimStatus, primGammaEncodeInPlace32fP3,
                   (float* const planes[3], int32_t step, PrimSize size, float vMin, float vMax))
PRIM_DECLARE_ENTRY(PrimStatus, primGammaEncode32fP3,
                   (const float* const src[3], int32_t srcStep, float* const dst[3], int32_t dstStep, PrimSize size,
                    float vMin, float vMax))
PRIM_DECLARE_ENTRY(PrimStatus, primGammaDecodeInPlace32fP3,
                   (float* const planes[3], int32_t step, PrimSize size, float vMin, float vMax))
PRIM_DECLARE_ENTRY(PrimStatus, primGammaDecode32fP3,
                   (const float* const src[3], int32_t srcStep, float* const dst[3], int32_t dstStep, PrimSize size,
                    float vMin, float vMax))
