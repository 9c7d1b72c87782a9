// Image copy, fill, channel split and merge, arithmetic and statistics, with
// the per-build kernels beneath them that other families call directly.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"
#include "prims/vector/prim_vector_memory.h"

// ---- Copy ----------------------------------------------------------------

// Checks src, dst (-8), then width and height (-6); a row of 2^31 bytes or
// more gives -232. Steps are used as given; a contiguous block is one run.
PRIM_DECLARE_ENTRY(PrimStatus, primCopy32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi))
PRIM_DECLARE_DIRECT5(PrimStatus, primCopy8uC1,
                     (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, PrimSize roi))
PRIM_DECLARE_DIRECT5(PrimStatus, primCopy8uC3,
                     (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, PrimSize roi))
PRIM_DECLARE_DIRECT5(PrimStatus, primCopy32fC3,
                     (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi))
// Rows in pieces of at most 2^30 bytes, never merged.
PRIM_DECLARE_DIRECT5(PrimStatus, primCopyLarge8uC1,
                     (const uint8_t* src, int64_t srcStep, uint8_t* dst, int64_t dstStep, int64_t width,
                      int64_t height))
// The block copy of each build: (src, srcStep, dst, dstStep, rowBytes, rows).
PRIM_DECLARE_DIRECT5(void, primCopy2DKernel,
                     (const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t rowBytes, int32_t rows))

extern "C" {

// The byte-stream copy of the SSE and AVX builds' border functions.
void primMemCopyStream_ssse3(const void* src, void* dst, uint32_t n, uint32_t nonTemporal);
void primMemCopyStream_sse4(const void* src, void* dst, uint32_t n, uint32_t nonTemporal);
void primMemCopyStream_avx(const void* src, void* dst, uint32_t n, uint32_t nonTemporal);

// The AVX build's 8-bit row copies: ordinary stores, and the long-row copy
// that streams blocks larger than half the largest cache.
void primCopyRowsShort8u_avx(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t rowBytes,
                             int32_t rows);
void primCopyRowsLong8u_avx(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t rowBytes,
                            int32_t rows);

// The row-copy pieces of the AVX2 and AVX-512 block copy. None fences.
#define PRIM_ROW_PIECE_DECL(name)                                                                                   \
    void name##_avx2(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t rowBytes, int32_t rows); \
    void name##_avx512(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t rowBytes, int32_t rows);
PRIM_ROW_PIECE_DECL(primCopyRowsNarrow)         // rows of 1 to 511 bytes
PRIM_ROW_PIECE_DECL(primCopyRowsAligned)        // dst, dstStep, rowBytes multiples of 32; rowBytes >= 64
PRIM_ROW_PIECE_DECL(primCopyRowsForward)        // any alignment; rowBytes >= 128
PRIM_ROW_PIECE_DECL(primCopyRowsBackward)       // as Aligned, last row and last block first
PRIM_ROW_PIECE_DECL(primCopyRowsStreamAligned)  // dst, dstStep multiples of 64; rowBytes of 32s, >= 64
PRIM_ROW_PIECE_DECL(primCopyRowsStream)         // rowBytes >= 64 + the head that aligns dst
#undef PRIM_ROW_PIECE_DECL

}  // extern "C"

// ---- Fill ----------------------------------------------------------------

// Checks dst (-8), then width and height (-6); the value is written bit for bit.
PRIM_DECLARE_DIRECT5(PrimStatus, primSet32fC1, (float value, float* dst, int32_t dstStep, PrimSize roi))

extern "C" {

// AVX2 and AVX-512 only: dst, then the value pointer (-8), then the size (-6).
PrimStatus primSet32fC3_avx2(const float* value, float* dst, int32_t dstStep, PrimSize roi);
PrimStatus primSet32fC3_avx512(const float* value, float* dst, int32_t dstStep, PrimSize roi);
PrimStatus primSet16uC3_avx2(const uint16_t* value, uint16_t* dst, int32_t dstStep, PrimSize roi);
PrimStatus primSet16uC3_avx512(const uint16_t* value, uint16_t* dst, int32_t dstStep, PrimSize roi);
PrimStatus primSet16uC4_avx2(const uint16_t* value, uint16_t* dst, int32_t dstStep, PrimSize roi);
PrimStatus primSet16uC4_avx512(const uint16_t* value, uint16_t* dst, int32_t dstStep, PrimSize roi);

// Their kernels, which merge contiguous rows and stream by themselves.
void primSetKernel32fC1_avx2(const float* value, float* dst, int32_t dstStep, PrimSize size);
void primSetKernel32fC1_avx512(const float* value, float* dst, int32_t dstStep, PrimSize size);
void primSetKernel32fC3_avx2(const float* value, float* dst, int32_t dstStep, PrimSize size);
void primSetKernel32fC3_avx512(const float* value, float* dst, int32_t dstStep, PrimSize size);
void primSetKernel16uC3_avx2(const uint16_t* value, uint16_t* dst, int32_t dstStep, PrimSize size);
void primSetKernel16uC3_avx512(const uint16_t* value, uint16_t* dst, int32_t dstStep, PrimSize size);
void primSetKernel16uC4_avx2(const uint16_t* value, uint16_t* dst, int32_t dstStep, PrimSize size);
void primSetKernel16uC4_avx512(const uint16_t* value, uint16_t* dst, int32_t dstStep, PrimSize size);

// Pattern fills of the SSSE3, SSE4 and AVX builds: n bytes (a multiple of the
// element size) from a buffer holding one element repeated (16-byte aligned
// for the 1-byte member; up to 31 bytes read for the 2-, 4-, 8- and 16-byte
// members, up to 63 for the 3-, 6- and 12-byte ones). The aligned body streams
// when nonTemporal is set, followed by a store fence.
#define PRIM_PATTERN_DECL(name)                                                          \
    void name##_ssse3(const void* pattern, void* dst, uint32_t n, uint32_t nonTemporal); \
    void name##_sse4(const void* pattern, void* dst, uint32_t n, uint32_t nonTemporal);  \
    void name##_avx(const void* pattern, void* dst, uint32_t n, uint32_t nonTemporal);
PRIM_PATTERN_DECL(primSetPatternKernel1)
PRIM_PATTERN_DECL(primSetPatternKernel2)
PRIM_PATTERN_DECL(primSetPatternKernel3)
PRIM_PATTERN_DECL(primSetPatternKernel)  // 4-byte elements
PRIM_PATTERN_DECL(primSetPatternKernel6)
PRIM_PATTERN_DECL(primSetPatternKernel8)
PRIM_PATTERN_DECL(primSetPatternKernel12)
PRIM_PATTERN_DECL(primSetPatternKernel16)
#undef PRIM_PATTERN_DECL

}  // extern "C"

// ---- Channel split and merge ----------------------------------------------

// Split: src, the plane array, then each plane (-8); width and height (-6).
// Merge: the plane array, dst, then each plane (-8); width and height (-6).
PRIM_DECLARE_ENTRY(PrimStatus, primSplitChannels16uC3,
                   (const uint16_t* src, int32_t srcStep, uint16_t* const dst[3], int32_t dstStep, PrimSize roi))
PRIM_DECLARE_ENTRY(PrimStatus, primMergeChannels32fC3,
                   (const float* const src[3], int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi))

extern "C" {

// The shuffle split of the SSE4 to AVX-512 builds (the split's arguments).
void primSplitChannelsKernel16uC3_sse4(const uint16_t* src, int32_t srcStep, uint16_t* const dst[3], int32_t dstStep,
                                       PrimSize size);
void primSplitChannelsKernel16uC3_avx(const uint16_t* src, int32_t srcStep, uint16_t* const dst[3], int32_t dstStep,
                                      PrimSize size);
void primSplitChannelsKernel16uC3_avx2(const uint16_t* src, int32_t srcStep, uint16_t* const dst[3], int32_t dstStep,
                                       PrimSize size);
void primSplitChannelsKernel16uC3_avx512(const uint16_t* src, int32_t srcStep, uint16_t* const dst[3], int32_t dstStep,
                                         PrimSize size);

// Plane merges of the SSE and AVX builds; the caller decides nonTemporal.
#define PRIM_MERGE_DECL(sfx)                                                                                         \
    void primMergeChannelsKernel32fC3_##sfx(const float* const planes[3], int32_t srcStep, float* dst,               \
                                            int32_t dstStep, uint32_t width, uint32_t height, uint32_t nonTemporal); \
    void primMergeChannelsKernel32fC4_##sfx(const float* const planes[4], int32_t srcStep, float* dst,               \
                                            int32_t dstStep, uint32_t width, uint32_t height, uint32_t nonTemporal); \
    void primMergeChannelsKernel8uC3_##sfx(const uint8_t* const planes[3], int32_t srcStep, uint8_t* dst,            \
                                           int32_t dstStep, uint32_t width, uint32_t height, uint32_t nonTemporal);
PRIM_MERGE_DECL(ssse3)
PRIM_MERGE_DECL(sse4)
PRIM_MERGE_DECL(avx)
#undef PRIM_MERGE_DECL

// The merge kernels of the AVX2 and AVX-512 builds (the merge's arguments) and
// their tail routine, which writes exactly 12 x count bytes (count 0 to 15).
void primMergeChannelsKernel32fC3_avx2(const float* const src[3], int32_t srcStep, float* dst, int32_t dstStep,
                                       PrimSize size);
void primMergeChannelsKernel32fC3_avx512(const float* const src[3], int32_t srcStep, float* dst, int32_t dstStep,
                                         PrimSize size);
void primMergeChannelsTail32fC3_avx2(const uint32_t* p0, const uint32_t* p1, const uint32_t* p2, uint32_t* dst,
                                     int32_t count);
void primMergeChannelsTail32fC3_avx512(const uint32_t* p0, const uint32_t* p1, const uint32_t* p2, uint32_t* dst,
                                       int32_t count);

// One-row channel, masked and alpha-keeping kernels of the SSE and AVX builds
// (n of at least 1; channel c of a pixel row is passed as the row plus c).
#define PRIM_ROW_KERNELS_DECL(sfx)                                                                         \
    void primInsertChannelKernel8uC4_##sfx(const uint8_t* src, uint8_t* dst, uint32_t n);                  \
    void primExtractChannelKernel8uC4_##sfx(const uint8_t* src, uint8_t* dst, uint32_t n);                 \
    void primSetMaskedKernel8u_##sfx(const uint8_t* value, uint8_t* dst, uint32_t n, const uint8_t* mask); \
    void primCopyMaskedKernel8u_##sfx(const uint8_t* src, uint8_t* dst, uint32_t n, const uint8_t* mask);  \
    void primCopyKernel8uAC4_##sfx(const uint8_t* src, uint8_t* dst, uint32_t n);                          \
    void primCopyKernel16uAC4_##sfx(const uint16_t* src, uint16_t* dst, uint32_t n);                       \
    void primExtractChannelKernel32fC3_##sfx(const float* src, float* dst, uint32_t n);                    \
    void primExtractChannelStreamKernel32fC3_##sfx(const float* src, float* dst, uint32_t n);              \
    void primExtractChannelKernel32fC4_##sfx(const float* src, float* dst, uint32_t n);                    \
    void primExtractChannelStreamKernel32fC4_##sfx(const float* src, float* dst, uint32_t n);
PRIM_ROW_KERNELS_DECL(ssse3)
PRIM_ROW_KERNELS_DECL(sse4)
PRIM_ROW_KERNELS_DECL(avx)
#undef PRIM_ROW_KERNELS_DECL

// Kernels of the SSSE3 build alone.
void primExtractChannelKernel16uC3_ssse3(const uint16_t* src, uint16_t* dst, uint32_t n);
void primExtractChannelStreamKernel16uC3_ssse3(const uint16_t* src, uint16_t* dst, uint32_t n);
void primExtractChannelKernel16uC4_ssse3(const uint16_t* src, uint16_t* dst, uint32_t n);
void primExtractChannelStreamKernel16uC4_ssse3(const uint16_t* src, uint16_t* dst, uint32_t n);
void primExtractChannelKernel8uC3_ssse3(const uint8_t* src, uint8_t* dst, uint32_t n);
void primSplitChannelsKernel8uC3_ssse3(const uint8_t* src, int32_t srcStep, uint8_t* const planes[3], int32_t dstStep,
                                       uint32_t width, uint32_t height);
void primSplitChannelsKernel8uC4_ssse3(const uint8_t* src, int32_t srcStep, uint8_t* const planes[4], int32_t dstStep,
                                       uint32_t width, uint32_t height);
// pattern: the 3-byte pixel 16 times (48 bytes).
void primSetMaskedKernel8uC3_ssse3(const uint8_t* pattern, uint8_t* dst, uint32_t n, const uint8_t* mask);
void primCopyMaskedKernel8uC3_ssse3(const uint8_t* src, uint8_t* dst, uint32_t n, const uint8_t* mask);

}  // extern "C"

// ---- Statistics ----------------------------------------------------------

// src, min or max null: -8; width or height below 1: -6. No dispatcher: each
// build's member is called directly (the Wiener filter of its build).
PRIM_DECLARE_DIRECT5(PrimStatus, primMinMax32fC1,
                     (const float* src, int32_t srcStep, PrimSize roi, float* min, float* max))
// src or sum null: -8; size: -6. Hint 2 is the accurate (double) method,
// every other value the fast one.
PRIM_DECLARE_ENTRY(PrimStatus, primSum32fC1,
                   (const float* src, int32_t srcStep, PrimSize roi, double* sum, int32_t hint))
PRIM_DECLARE_DIRECT5(void, primMinMaxKernel32f,
                     (const float* src, int32_t srcStep, int32_t width, int32_t height, float* min, float* max))

extern "C" {

// The fast sum kernel of the SSE builds and the sum kernel (both methods) of
// the AVX builds.
void primSumKernel32fC1_ssse3(const float* src, int32_t srcStep, int32_t width, int32_t height, double* sum);
void primSumKernel32fC1_sse4(const float* src, int32_t srcStep, int32_t width, int32_t height, double* sum);
void primSumKernel32fC1_avx(const float* src, int32_t srcStep, double* sum, int32_t width, int32_t height,
                            int32_t hint);
void primSumKernel32fC1_avx2(const float* src, int32_t srcStep, double* sum, int32_t width, int32_t height,
                             int32_t hint);
void primSumKernel32fC1_avx512(const float* src, int32_t srcStep, double* sum, int32_t width, int32_t height,
                               int32_t hint);

// Extremum, position, search and per-channel sum kernels of the SSSE3 and SSE4
// builds. Results per channel in channel order (AC4: alpha left out); a width
// of 0 leaves the seeds +MAXF / -MAXF, or zero sums.
#define PRIM_STATS_SSE_DECL(sfx)                                                                                       \
    void primMinKernel32fC1_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min);       \
    void primMinKernel32fC3_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min);       \
    void primMinKernel32fC4_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min);       \
    void primMinKernel32fAC4_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min);      \
    void primMaxKernel32fC1_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* max);       \
    void primMaxKernel32fC3_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* max);       \
    void primMaxKernel32fC4_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* max);       \
    void primMaxKernel32fAC4_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* max);      \
    void primMinMaxKernel32fC3_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min,     \
                                     float* max);                                                                      \
    void primMinMaxKernel32fC4_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min,     \
                                     float* max);                                                                      \
    void primMinMaxKernel32fAC4_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min,    \
                                      float* max);                                                                     \
    void primMinIndexKernel32fC1_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* value, \
                                       int32_t* x, int32_t* y);                                                        \
    void primMaxIndexKernel32fC1_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, float* value, \
                                       int32_t* x, int32_t* y);                                                        \
    void primRowMinKernel32fC3_##sfx(const float* row, int32_t width, float* result);                                  \
    void primRowMaxKernel32fC3_##sfx(const float* row, int32_t width, float* result);                                  \
    void primRowMinKernel32fC4_##sfx(const float* row, int32_t width, float* result);                                  \
    void primRowMaxKernel32fC4_##sfx(const float* row, int32_t width, float* result);                                  \
    void primRowMinKernel32fAC4_##sfx(const float* row, int32_t width, float* result);                                 \
    void primRowMaxKernel32fAC4_##sfx(const float* row, int32_t width, float* result);                                 \
    int32_t primFindEqualKernel32f_##sfx(const float* row, int32_t count, float value);                                \
    void primFindEqualKernel32fC3_##sfx(const float* p, int32_t count, const float* value, int32_t* index);            \
    void primFindEqualKernel32fC4_##sfx(const float* p, int32_t count, const float* value, int32_t* index);            \
    void primSumKernel32fC3_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, double* sum);      \
    void primSumKernel32fC4_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, double* sum);      \
    void primSumKernel32fAC4_##sfx(const float* src, int32_t srcStep, int32_t width, int32_t height, double* sum);
PRIM_STATS_SSE_DECL(ssse3)
PRIM_STATS_SSE_DECL(sse4)
#undef PRIM_STATS_SSE_DECL

}  // extern "C"

// ---- Arithmetic ----------------------------------------------------------

// Pointers first (-8), then the size (-6), then steps (square: -16) and codes
// (composition: op outside 0..11, -50). A destination may be the very same
// image as a source; the composition also handles any other overlap, row by
// row from the left.
PRIM_DECLARE_ENTRY(PrimStatus, primAddInPlace32fC1,
                   (const float* src, int32_t srcStep, float* srcDst, int32_t srcDstStep, PrimSize roi))
PRIM_DECLARE_ENTRY(PrimStatus, primAddConstInPlace32fC1, (float* srcDst, int32_t srcDstStep, PrimSize roi, float value))
PRIM_DECLARE_ENTRY(PrimStatus, primMulConstInPlace32fC1, (float* srcDst, int32_t srcDstStep, PrimSize roi, float value))
PRIM_DECLARE_ENTRY(PrimStatus, primMulConst32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, float value))
PRIM_DECLARE_ENTRY(PrimStatus, primSquare32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi))
// dst = src2 - src1.
PRIM_DECLARE_ENTRY(PrimStatus, primSub32fC1,
                   (const float* src1, int32_t src1Step, const float* src2, int32_t src2Step, float* dst,
                    int32_t dstStep, PrimSize roi))
// Porter-Duff operators 0..5 (unpremultiplied) and 6..11 (premultiplied) with
// constant alphas; the in-place entry composes src over srcDst into srcDst.
PRIM_DECLARE_ENTRY(PrimStatus, primAlphaCompositeConstInPlace32fC1,
                   (const float* src, int32_t srcStep, float* srcDst, int32_t srcDstStep, PrimSize roi, int32_t op,
                    float alpha1, float alpha2))
PRIM_DECLARE_DIRECT5(PrimStatus, primAlphaCompositeConst32fC1,
                     (const float* src1, int32_t src1Step, const float* src2, int32_t src2Step, float* dst,
                      int32_t dstStep, PrimSize roi, int32_t op, float alpha1, float alpha2))

extern "C" {

// The square's row driver of the AVX builds.
void primSquareRows32f_avx(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                           int32_t height);
void primSquareRows32f_avx2(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                            int32_t height);
void primSquareRows32f_avx512(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                              int32_t height);

}  // extern "C"
