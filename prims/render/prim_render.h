// Row kernels of the preview renderer: camera rows gathered in linear light,
// and linear camera rows turned into encoded 8-bit output through a colour
// matrix, clipping and an encoding table. Every build computes each value in
// single precision in the same order, so every build gives the same bytes.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

// Entries of an encoding table: entry i is the 8-bit code of the linear value
// i / (kPrimRenderTableEntries - 1).
constexpr int32_t kPrimRenderTableEntries = 16384;

// acc[i] = weight * src[i] when first is non-zero, else acc[i] + weight * src[i].
// -8 for a null pointer, -6 for len < 0.
PRIM_DECLARE_ENTRY(PrimStatus, primRenderAccumulate16u32f,
                   (const uint16_t* src, float* acc, int32_t len, float weight, int32_t first))

// Interleaved three-channel pixels: out[c] = m[3c] * s0 + m[3c + 1] * s1 +
// m[3c + 2] * s2 (left to right), clipped to 0..1, then
// table[(int)(out * (entries - 1) + 0.5)]. -8 for a null pointer, -6 for
// pixels < 0.
PRIM_DECLARE_ENTRY(PrimStatus, primRenderColor32fC3To8uC3,
                   (const float* src, uint8_t* dst, int32_t pixels, const float* matrix, const uint8_t* table))

// One channel: gain * s, clipped and encoded as above.
PRIM_DECLARE_ENTRY(PrimStatus, primRenderGray32fC1To8uC1,
                   (const float* src, uint8_t* dst, int32_t len, float gain, const uint8_t* table))
