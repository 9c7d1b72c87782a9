// Vector operations: float arithmetic, squares, 16-bit scaled subtraction and
// shifts, 16u/32f conversions, sums and means, two-sided thresholds.
//
// Dispatched entries (PRIM_DECLARE_ENTRY) are what the program calls. The other
// names are per-build members that the primitives of the same build call by
// their suffixed names; a kernel exists only in the builds listed beside it.
// Kernels check nothing: callers pass valid pointers and lengths of at least 1.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

// The five per-build names of a direct (undispatched) member.
#define PRIM_OPS_DECLARE_ALL(ret, name, params) \
    extern "C" {                                \
    ret name##_ssse3 params;                    \
    ret name##_sse4 params;                     \
    ret name##_avx params;                      \
    ret name##_avx2 params;                     \
    ret name##_avx512 params;                   \
    }
// Members of the SSSE3 and SSE4 builds only.
#define PRIM_OPS_DECLARE_SSE(ret, name, params) \
    extern "C" {                                \
    ret name##_ssse3 params;                    \
    ret name##_sse4 params;                     \
    }
// Members of the SSSE3, SSE4 and AVX builds.
#define PRIM_OPS_DECLARE_SSE_AVX(ret, name, params) \
    extern "C" {                                    \
    ret name##_ssse3 params;                        \
    ret name##_sse4 params;                         \
    ret name##_avx params;                          \
    }

// ---- Float arithmetic ----------------------------------------------------
// One IEEE single-precision operation per element under the caller's rounding
// control; dst = src2 - src1 for the subtraction.
PRIM_DECLARE_ENTRY(PrimStatus, primVecAdd32f, (const float* src1, const float* src2, float* dst, int32_t len))
PRIM_DECLARE_ENTRY(PrimStatus, primVecAddInPlace32f, (const float* src, float* srcDst, int32_t len))
PRIM_DECLARE_ENTRY(PrimStatus, primVecSub32f, (const float* src1, const float* src2, float* dst, int32_t len))
PRIM_DECLARE_ENTRY(PrimStatus, primVecAddConstInPlace32f, (float* srcDst, int32_t len, float value))
PRIM_DECLARE_ENTRY(PrimStatus, primVecSubConstInPlace32f, (float* srcDst, int32_t len, float value))
PRIM_DECLARE_ENTRY(PrimStatus, primVecMulConst32f, (const float* src, float* dst, int32_t len, float value))
PRIM_DECLARE_ENTRY(PrimStatus, primVecMulConstInPlace32f, (float* srcDst, int32_t len, float value))
PRIM_OPS_DECLARE_ALL(PrimStatus, primVecAddConst32f, (const float* src, float* dst, int32_t len, float value))
PRIM_OPS_DECLARE_ALL(PrimStatus, primVecSubConst32f, (const float* src, float* dst, int32_t len, float value))

// Element loops of the SSE builds (the AVX builds carry theirs inside the
// public functions). The two-source and multiply kernels stream large results
// and then fence.
PRIM_OPS_DECLARE_SSE(void, primVecAddKernel32f, (const float* src1, const float* src2, float* dst, int32_t len))
PRIM_OPS_DECLARE_SSE(void, primVecAddInPlaceKernel32f, (const float* src, float* srcDst, int32_t len))
PRIM_OPS_DECLARE_SSE(void, primVecAddConstKernel32f, (const float* src, float* dst, int32_t len, float value))
PRIM_OPS_DECLARE_SSE(void, primVecAddConstInPlaceKernel32f, (float* srcDst, int32_t len, float value))
PRIM_OPS_DECLARE_SSE(void, primVecSubKernel32f, (const float* src1, const float* src2, float* dst, int32_t len))
PRIM_OPS_DECLARE_SSE(void, primVecSubConstKernel32f, (const float* src, float* dst, int32_t len, float value))
PRIM_OPS_DECLARE_SSE(void, primVecSubConstInPlaceKernel32f, (float* srcDst, int32_t len, float value))
PRIM_OPS_DECLARE_SSE(void, primVecMulConstKernel32f, (const float* src, float* dst, int32_t len, float value))
PRIM_OPS_DECLARE_SSE(void, primVecMulConstInPlaceKernel32f, (float* srcDst, int32_t len, float value))

// ---- Squares ---------------------------------------------------------------
PRIM_DECLARE_ENTRY(PrimStatus, primVecSquare32f, (const float* src, float* dst, int32_t len))
PRIM_OPS_DECLARE_SSE(void, primVecSquareKernel32f, (const float* src, float* dst, int32_t len))
// Complex (re, im) pairs, len counts pairs.
PRIM_OPS_DECLARE_SSE(void, primVecSquareKernel32fc, (const float* src, float* dst, int32_t len))
PRIM_OPS_DECLARE_SSE(void, primVecSquareKernel64f, (const double* src, double* dst, int32_t len))
PRIM_OPS_DECLARE_SSE(void, primVecSquareKernel64fc, (const double* src, double* dst, int32_t len))
// The exact square times 2^-scale, nearest with ties to even, saturated.
extern "C" {
void primVecSquareScaledKernel8u_sse4(const uint8_t* src, uint8_t* dst, int32_t len, int32_t scale);
void primVecSquareScaledKernel16u_sse4(const uint16_t* src, uint16_t* dst, int32_t len, int32_t scale);
void primVecSquareScaledKernel16s_sse4(const int16_t* src, int16_t* dst, int32_t len, int32_t scale);
void primVecSquareScaledKernel16sc_sse4(const int16_t* src, int16_t* dst, int32_t len, int32_t scale);
// The AVX square: 8 x len bytes of traffic decide streaming and prefetching.
void primVecSquareSetup32f_avx(const float* src, float* dst, int32_t len);
// Row kernel of the AVX builds; streams (then fences) when nonTemporal is set,
// src differs from dst and dst is 4-byte aligned; prefetches the source
// prefetchDistance bytes ahead when that is not 0.
void primVecSquareKernel32f_avx(const float* src, float* dst, int32_t len, int32_t nonTemporal,
                                int32_t prefetchDistance);
void primVecSquareKernel32f_avx2(const float* src, float* dst, int32_t len, int32_t nonTemporal,
                                 int32_t prefetchDistance);
void primVecSquareKernel32f_avx512(const float* src, float* dst, int32_t len, int32_t nonTemporal,
                                   int32_t prefetchDistance);
}

// ---- 16-bit operations -------------------------------------------------------
PRIM_DECLARE_ENTRY(PrimStatus, primVecSubConstScaled16u,
                   (const uint16_t* src, uint16_t value, uint16_t* dst, int32_t len, int32_t scale))
PRIM_DECLARE_ENTRY(PrimStatus, primVecSubConstScaledInPlace16u,
                   (uint16_t value, uint16_t* srcDst, int32_t len, int32_t scale))
PRIM_DECLARE_ENTRY(PrimStatus, primVecShiftLeftConstInPlace16u, (int32_t shift, uint16_t* srcDst, int32_t len))
// Scale at most 16.
PRIM_OPS_DECLARE_ALL(void, primVecSubConstScaledKernel16u,
                     (const uint16_t* src, uint16_t value, uint16_t* dst, int32_t len, int32_t scale))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecSubConstScaledInPlaceKernel16u,
                         (uint16_t value, uint16_t* srcDst, int32_t len, int32_t scale))

// Constant shifts. Counts 0..31 for 8- and 16-bit elements; the 32-bit kernels
// read the count as unsigned, so a negative count shifts everything out.
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftLeftConstInPlaceKernel8u, (int32_t count, uint8_t* srcDst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftLeftConstKernel8u,
                         (const uint8_t* src, int32_t count, uint8_t* dst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftLeftConstInPlaceKernel16u, (int32_t count, uint16_t* srcDst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftLeftConstKernel16u,
                         (const uint16_t* src, int32_t count, uint16_t* dst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftLeftConstInPlaceKernel32s, (int32_t count, int32_t* srcDst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftLeftConstKernel32s,
                         (const int32_t* src, int32_t count, int32_t* dst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftRightConstInPlaceKernel8u, (int32_t count, uint8_t* srcDst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftRightConstKernel8u,
                         (const uint8_t* src, int32_t count, uint8_t* dst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftRightConstInPlaceKernel16u, (int32_t count, uint16_t* srcDst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftRightConstKernel16u,
                         (const uint16_t* src, int32_t count, uint16_t* dst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftRightConstInPlaceKernel16s, (int32_t count, int16_t* srcDst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftRightConstKernel16s,
                         (const int16_t* src, int32_t count, int16_t* dst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftRightConstInPlaceKernel32s, (int32_t count, int32_t* srcDst, int32_t len))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecShiftRightConstKernel32s,
                         (const int32_t* src, int32_t count, int32_t* dst, int32_t len))

// ---- Conversions ---------------------------------------------------------------
PRIM_DECLARE_ENTRY(PrimStatus, primVecConvert16uTo32f, (const uint16_t* src, float* dst, int32_t len))
// x * 2^-scale rounded by the mode (kPrimRoundZero, kPrimRoundNearest, anything
// else half away from zero) and saturated to 0..65535; NaN and negatives give
// 0. The caller's MXCSR does not change the results and is left as it was.
PRIM_DECLARE_ENTRY(PrimStatus, primVecConvert32fTo16u,
                   (const float* src, uint16_t* dst, int32_t len, PrimRoundMode mode, int32_t scale))

// Round kernels (mode 0 truncates, any other rounds to nearest even) and
// half-away kernels, in every build.
PRIM_OPS_DECLARE_ALL(void, primVecConvert32fTo16uRound,
                     (const float* src, uint16_t* dst, int32_t len, int32_t mode, int32_t scale))
PRIM_OPS_DECLARE_ALL(void, primVecConvert32fTo16uHalfAway,
                     (const float* src, uint16_t* dst, int32_t len, int32_t scale))
// 2^-scale for scale -127..149, +0 above, the largest finite float below.
extern "C" {
float primScaleFactor32f_ssse3(int32_t scale);
float primScaleFactor32f_avx2(int32_t scale);
float primScaleFactor32f_avx512(int32_t scale);
__m128 primConvertScaleMultiplierHalfAway_sse4(int32_t scale);
__m128 primConvertScaleMultiplierRound_sse4(int32_t scale);
__m128 primConvertScaleMultiplierHalfAway_avx(int32_t scale);
__m128 primConvertScaleMultiplierRound_avx(int32_t scale);
}

// Integer-to-float kernels; exact except 32s above 2^24, which rounds under
// the caller's rounding control.
extern "C" {
void primVecConvert16uTo32fKernel_ssse3(const uint16_t* src, float* dst, int32_t len);
void primVecConvert16uTo32fKernel_sse4(const uint16_t* src, float* dst, int32_t len);
void primVecConvert16sTo32fKernel_ssse3(const int16_t* src, float* dst, int32_t len);
void primVecConvert16sTo32fKernel_sse4(const int16_t* src, float* dst, int32_t len);
void primVecConvert8uTo32fKernel_sse4(const uint8_t* src, float* dst, int32_t len);
void primVecConvert8sTo32fKernel_sse4(const int8_t* src, float* dst, int32_t len);
void primVecConvert32sTo32fKernel_sse4(const int32_t* src, float* dst, int32_t len);
void primVecConvert32sTo64fKernel_sse4(const int32_t* src, double* dst, int32_t len);
}

// ---- Sums and mean -------------------------------------------------------------
// The sum chosen by the hint (1 fast, anything else accurate), rounded to float
// and returned as a double. Checks nothing.
PRIM_OPS_DECLARE_ALL(double, primVecSum32f, (const float* src, int32_t len, PrimAccuracyHint hint))
// *mean = float(double(float S) / len).
PRIM_OPS_DECLARE_ALL(PrimStatus, primVecMean32f, (const float* src, int32_t len, float* mean, PrimAccuracyHint hint))
PRIM_OPS_DECLARE_ALL(void, primVecSumFast32f, (const float* src, int32_t len, double* sum))
PRIM_OPS_DECLARE_ALL(void, primVecSumAccurate32f, (const float* src, int32_t len, double* sum))
extern "C" {
float primVecMeanKernel32f_sse4(const float* src, int32_t len, PrimAccuracyHint hint);
}
// Block kernels of the SSE fast sum: count (0 or more) floats from *src, which
// is left just past them; sums[0] gets the elements at even positions, sums[1]
// those at odd positions. The aligned kernel needs a 16-byte aligned *src.
PRIM_OPS_DECLARE_SSE(void, primVecSumBlock32fAligned, (const float** src, int64_t count, float* sums))
PRIM_OPS_DECLARE_SSE(void, primVecSumBlock32fUnaligned, (const float** src, int64_t count, float* sums))
// Library-only sums: 64f in a fixed order, 16s and 16sc exactly.
PRIM_OPS_DECLARE_SSE(void, primVecSumKernel64f, (const double* src, int32_t len, double* sum))
extern "C" {
void primVecSumKernel16s_sse4(const int16_t* src, int32_t len, double* sum);
void primVecSumKernel16s_ssse3(const int16_t* src, double* sum, int32_t len);
void primVecSumKernel16sc_sse4(const int16_t* src, int32_t len, double* sums);
void primVecSumKernel16sc_ssse3(const int16_t* src, double* sums, int64_t len);
// value * 2^-scale limited to the int32 range (NaN to the lowest) and converted
// under the caller's rounding control.
int32_t primVecScaleToInt32_sse4(const double* value, int32_t scale);
void primVecScaleToInt32Pair_sse4(const double* values, int32_t* dst, int32_t scale);
int32_t primScaleRound64fTo32s_ssse3(const double* value, int32_t scale);
void primScaleRound64fcTo32sc_ssse3(const double* values, int32_t* dst, int32_t scale);
}

// ---- Two-sided threshold ----------------------------------------------------------
// Above levelGT gives valueGT; otherwise below levelLT, or NaN, gives valueLT;
// everything else is kept bit for bit. levelLT > levelGT is an error; a NaN
// level passes.
PRIM_DECLARE_ENTRY(PrimStatus, primVecThresholdTwoSidedInPlace32f,
                   (float* srcDst, int32_t len, float levelLT, float valueLT, float levelGT, float valueGT))
// Kernels in every build; the operands are read once on entry, so they may lie
// inside the vector.
PRIM_OPS_DECLARE_ALL(void, primVecThresholdTwoSidedKernel32f,
                     (float* data, int32_t len, const float* levelLT, const float* valueLT, const float* levelGT,
                      const float* valueGT))
PRIM_OPS_DECLARE_ALL(void, primVecThresholdTwoSidedCopyKernel32f,
                     (const float* src, float* dst, int32_t len, const float* levelLT, const float* valueLT,
                      const float* levelGT, const float* valueGT))
PRIM_OPS_DECLARE_ALL(void, primVecThresholdTwoSidedKernel64f,
                     (double* data, int32_t len, const double* levelLT, const double* valueLT, const double* levelGT,
                      const double* valueGT))
PRIM_OPS_DECLARE_ALL(void, primVecThresholdTwoSidedCopyKernel64f,
                     (const double* src, double* dst, int32_t len, const double* levelLT, const double* valueLT,
                      const double* levelGT, const double* valueGT))
