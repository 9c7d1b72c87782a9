// Colour and tone transforms on float images: a 3x4 colour matrix on three
// planes (with row kernels for the integer and interleaved layouts), the
// BT.709 transfer curve over a chosen value range on three planes, and the
// reduction of a float image to 16-bit levels with dithering and noise.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"
#include "prims/vector/prim_vector_ops.h"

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
#define PRIM_TONE_CM_P3_(name, T) \
    PRIM_OPS_DECLARE_ALL(         \
        void, name,               \
        (const T* src, T* dst, const PrimPlaneOffsets* offsets, uint32_t width, const PrimColorMatrixCols* cols))
#define PRIM_TONE_CM_PACKED_(name, T) \
    PRIM_OPS_DECLARE_ALL(void, name, (const T* src, T* dst, uint32_t count, const PrimColorMatrixCols* cols))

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

// ---- Quantisation to 16-bit levels --------------------------------------------
// Dither types: 0 nearest level (noise ignored), 1 Floyd-Steinberg,
// 2 Jarvis-Judice-Ninke, 3 Stucki, 4 ordered 4x4. Noise 0..100 percent of a
// step, from tables built per call with seed 0: equal calls, equal output.
// Ask the buffer size (0 when none is needed), allocate it at any alignment.
typedef int32_t PrimDitherType;
enum : PrimDitherType {
    kPrimDitherNone = 0,
    kPrimDitherFloydSteinberg = 1,
    kPrimDitherJarvisJudiceNinke = 2,
    kPrimDitherStucki = 3,
    kPrimDitherOrdered = 4,
};
PRIM_DECLARE_ENTRY(PrimStatus, primDitherQuantizeGetBufferSize,
                   (int32_t channels, PrimSize roi, int32_t noise, int32_t type, int32_t* size))
PRIM_DECLARE_ENTRY(PrimStatus, primDitherQuantize32fTo16u,
                   (const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi, int32_t noise,
                    int32_t type, int32_t levels, void* buffer))

// Workers (L = levels - 1; steps in bytes for the nearest level, in elements
// otherwise) and their row kernels, per build under the build's suffix.
PRIM_OPS_DECLARE_ALL(PrimStatus, primQuantizeNearest32fTo16u,
                     (const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi, int32_t l))
PRIM_OPS_DECLARE_ALL(PrimStatus, primDitherFloydSteinberg32fTo16u,
                     (const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi, int32_t l,
                      void* buffer))
PRIM_OPS_DECLARE_ALL(PrimStatus, primDitherFloydSteinbergNoise32fTo16u,
                     (const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi, int32_t l,
                      int32_t noise, void* buffer))
PRIM_OPS_DECLARE_ALL(PrimStatus, primDitherJarvisStucki32fTo16u,
                     (const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi, int32_t l,
                      int32_t type, void* buffer))
PRIM_OPS_DECLARE_ALL(PrimStatus, primDitherJarvisStuckiNoise32fTo16u,
                     (const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi, int32_t l,
                      int32_t noise, int32_t type, void* buffer))
PRIM_OPS_DECLARE_ALL(PrimStatus, primDitherOrdered32fTo16u,
                     (const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi, int32_t l))
PRIM_OPS_DECLARE_ALL(PrimStatus, primDitherOrderedNoise32fTo16u,
                     (const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi, int32_t l,
                      int32_t noise, void* buffer))
// Error rows point at cell 0 and have guard cells (1 for Floyd-Steinberg, 2
// for the others) on each side; twoY is twice the row index.
PRIM_OPS_DECLARE_ALL(void, primDitherFloydSteinbergRow32fTo16u,
                     (const float* src, uint16_t* dst, const float* above, float* cur, int32_t w, float step, float lf))
PRIM_OPS_DECLARE_ALL(void, primDitherFloydSteinbergNoiseRow32fTo16u,
                     (const float* src, uint16_t* dst, const float* above, float* cur, int32_t w, float step, float lf,
                      const float* noise, const int16_t* offsets, int32_t twoY))
PRIM_OPS_DECLARE_ALL(void, primDitherJarvisStuckiRow32fTo16u,
                     (const float* src, uint16_t* dst, const float* e2, const float* e1, float* cur, int32_t w,
                      int32_t type, float step, float lf))
PRIM_OPS_DECLARE_ALL(void, primDitherJarvisStuckiNoiseRow32fTo16u,
                     (const float* src, uint16_t* dst, const float* e2, const float* e1, float* cur, int32_t w,
                      int32_t type, float step, float lf, const float* noise, const int16_t* offsets, int32_t twoY))
PRIM_OPS_DECLARE_ALL(void, primDitherOrderedRow32fTo16u,
                     (const float* src, uint16_t* dst, int32_t w, int32_t yMod4, float step, float lf))
PRIM_OPS_DECLARE_ALL(void, primDitherOrderedNoiseRow32fTo16u,
                     (const float* src, uint16_t* dst, int32_t w, const float* noise, const int16_t* offsets, int32_t y,
                      float step, float lf))
// Three interleaved channels, or four with the fourth neither read nor written.
PRIM_OPS_DECLARE_ALL(void, primDitherOrderedRowMulti32fTo16u,
                     (const float* src, uint16_t* dst, int32_t w, int32_t channels, int32_t yMod4, float step,
                      float lf))
PRIM_OPS_DECLARE_ALL(void, primDitherOrderedNoiseRowMulti32fTo16u,
                     (const float* src, uint16_t* dst, int32_t w, int32_t channels, const float* noise,
                      const int16_t* offsets, int32_t y, float step, float lf))
