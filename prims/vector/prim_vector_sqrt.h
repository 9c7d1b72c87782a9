// Square roots of vectors: the public float roots with their kernels, the
// library-only double and complex roots, the scaled integer and complex
// 16-bit roots, and the byte look-up.
//
// Kernels check nothing and return at once for a count below 1. A float
// kernel's int report is non-zero when an element compared below zero (-0
// and NaN do not); such elements become the default NaN 0xFFC00000.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

// dst[i] = sqrt(src[i]); kPrimWarnSqrtNegative when an element was below zero
// (every element is written). Positive normal elements may differ from the
// correctly rounded root in the last bits; the others get their IEEE root.
// The caller's control bits and invalid and divide-by-zero flags are kept.
PRIM_DECLARE_ENTRY(PrimStatus, primVecSqrt32f, (const float* src, float* dst, int32_t len))
PRIM_DECLARE_ENTRY(PrimStatus, primVecSqrtInPlace32f, (float* srcDst, int32_t len))

extern "C" {
int primVecSqrtBody32f_ssse3(const float* src, float* dst, int32_t len);
int primVecSqrtBody32f_sse4(const float* src, float* dst, int32_t len);
int primVecSqrtBody32f_avx(const float* src, float* dst, int32_t len);
int primVecSqrtBody32f_avx2(const float* src, float* dst, int32_t len);
int primVecSqrtBody32f_avx512(const float* src, float* dst, int32_t len);
// Up to 15 elements as one block (the head and tail of the AVX2 and AVX-512
// bodies).
int primVecSqrtShort32f_avx2(const float* src, float* dst, int32_t len);
int primVecSqrtShort32f_avx512(const float* src, float* dst, int32_t len);
// The body with the one vector as source and destination.
int primVecSqrtKernel32f_ssse3(float* srcDst, int32_t len);
int primVecSqrtKernel32f_sse4(float* srcDst, int32_t len);
int primVecSqrtKernel32f_avx(float* srcDst, int32_t len);
int primVecSqrtKernel32f_avx2(float* srcDst, int32_t len);
int primVecSqrtKernel32f_avx512(float* srcDst, int32_t len);

// Doubles: blocks of finite elements above 2^-1022 refined from the single
// estimate, the rest exact; exceptions masked for the work as above.
int primVecSqrtKernel64f_sse4(const double* src, double* dst, int32_t len);
// Principal roots of (re, im) pairs, len counting pairs: the real part never
// negative; no report, the caller's MXCSR as it is.
void primVecSqrtKernel32fc_sse4(const float* src, float* dst, int32_t len);
void primVecSqrtBody32fc_ssse3(const float* src, float* dst, int32_t len);
// Correctly rounded steps, one division per two pairs in blocks of four.
void primVecSqrtKernel64fc_sse4(const double* src, double* dst, int32_t len);
}
