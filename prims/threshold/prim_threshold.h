// Thresholds. The two-sided threshold replaces elements above an upper level
// by an upper value and elements below a lower level (and NaNs) by a lower
// value; the others stay, bit for bit.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

PRIM_DECLARE_ENTRY(PrimStatus, primThresholdTwoSidedInPlace32fC1,
                   (float* image, int32_t imageStep, PrimSize roiSize, float levelLT, float valueLT, float levelGT,
                    float valueGT))

// Members without a dispatcher: each build's entry calls its own.
#define PRIM_THRESHOLD_MEMBERS_(ret, name, params) \
    extern "C" {                                   \
    ret name##_ssse3 params;                       \
    ret name##_sse4 params;                        \
    ret name##_avx params;                         \
    ret name##_avx2 params;                        \
    ret name##_avx512 params;                      \
    }

// Checks null pointers, sizes, steps and the order of the levels, then runs
// the kernel; source and destination are one image or do not overlap.
PRIM_THRESHOLD_MEMBERS_(PrimStatus, primThresholdTwoSided32fC1,
                        (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roiSize,
                         float levelLT, float valueLT, float levelGT, float valueGT))
// Tests nothing; the upper pair comes first.
PRIM_THRESHOLD_MEMBERS_(void, primThresholdTwoSidedKernel32fC1,
                        (const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width, int32_t height,
                         const float* levelGT, const float* valueGT, const float* levelLT, const float* valueLT))

#undef PRIM_THRESHOLD_MEMBERS_

#include "prims/threshold/prim_threshold_kernels.h"
#include "prims/threshold/prim_threshold_vector.h"
