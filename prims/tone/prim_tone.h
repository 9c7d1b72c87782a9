// Colour and tone transforms on float images: a 3x4 colour matrix on three
// planes (with row kernels for the integer and interleaved layouts), and the
// BT.709 transfer curve over a chosen value range on three planes.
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

// ---- Colour matrix -----------------------------------------------------------
// Output r = (m[r][3] + m[r][0] x0) + (m[r][1] x1 + m[r][2] x2) in single
// precision, no fused steps; the five builds give the same bits. The matrix is
// twelve floats, row-major. Destination and source planes may coincide, in any
// order.
PRIM_DECLARE_ENTRY(PrimStatus, primColorMatrixInPlace32fP3,
                   (float* const planes[3], int32_t step, PrimSize size, const float* matrix))
PRIM_DECLARE_ENTRY(PrimStatus, primColorMatrix32fP3,
                   (const float* const src[3], int32_t srcStep, float* const dst[3], int32_t dstStep, PrimSize size,
                    const float* matrix))

// The matrix as the row kernels take it: column j is (m[0][j], m[1][j],
// m[2][j], lane 3); column 3 holds the offsets. Lane 3 feeds a result that is
// never stored. Read unaligned.
struct PrimColorMatrixCols {
    float col[4][4];
};
// Byte distances of the planar kernels: source planes 1 and 2 from source
// plane 0, then destination planes 1 and 2 from destination plane 0.
struct PrimPlaneOffsets {
    int64_t src1, src2, dst1, dst2;
};

// Row kernels without a dispatcher, one per build under its suffix. They check
// nothing: width >= 1, count a positive multiple of 3 (C3) or 4 (AC4). Integer
// outputs are clamped (a NaN sum gives the upper limit) and converted in the
// current rounding mode. AC4 leaves every fourth element alone.
#define PRIM_TONE_MEMBERS_(ret, name, params) \
    extern "C" {                              \
    ret name##_ssse3 params;                  \
    ret name##_sse4 params;                   \
    ret name##_avx params;                    \
    ret name##_avx2 params;                   \
    ret name##_avx512 params;                 \
    }
#define PRIM_TONE_CM_P3_(name, T) \
    PRIM_TONE_MEMBERS_(           \
        void, name,               \
        (const T* src, T* dst, const PrimPlaneOffsets* offsets, uint32_t width, const PrimColorMatrixCols* cols))
#define PRIM_TONE_CM_PACKED_(name, T) \
    PRIM_TONE_MEMBERS_(void, name, (const T* src, T* dst, uint32_t count, const PrimColorMatrixCols* cols))

PRIM_TONE_CM_P3_(primColorMatrixRow32fP3, float)
PRIM_TONE_CM_P3_(primColorMatrixRow16sP3, int16_t)
PRIM_TONE_CM_P3_(primColorMatrixRow16uP3, uint16_t)
PRIM_TONE_CM_P3_(primColorMatrixRow8uP3, uint8_t)
PRIM_TONE_CM_PACKED_(primColorMatrixRow32fC3, float)
PRIM_TONE_CM_PACKED_(primColorMatrixRow32fAC4, float)
// Four pixels at a time from 16-byte aligned source blocks (a source not on a
// 4-byte boundary goes pixel by pixel); the stream kernel writes around the
// caches and fences before it returns.
PRIM_TONE_CM_PACKED_(primColorMatrixRowAligned32fC3, float)
PRIM_TONE_CM_PACKED_(primColorMatrixRowStream32fC3, float)
PRIM_TONE_CM_PACKED_(primColorMatrixRow8uC3, uint8_t)
PRIM_TONE_CM_PACKED_(primColorMatrixRow8uAC4, uint8_t)
PRIM_TONE_CM_PACKED_(primColorMatrixRow16uC3, uint16_t)
PRIM_TONE_CM_PACKED_(primColorMatrixRow16uAC4, uint16_t)
PRIM_TONE_CM_PACKED_(primColorMatrixRow16sC3, int16_t)
PRIM_TONE_CM_PACKED_(primColorMatrixRowDirect16sC3, int16_t)
PRIM_TONE_CM_PACKED_(primColorMatrixRow16sAC4, int16_t)
