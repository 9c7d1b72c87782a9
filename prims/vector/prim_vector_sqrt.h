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
#include "prims/vector/prim_vector_ops.h"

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

// ---- integer and complex 16-bit roots, byte look-up: SSSE3 and SSE4 ----
// The nearest integer to sqrt(x) * 2^-scale (ties to even for scale > 0),
// saturated; the signed kernels give 0 for a negative element and report it.
PRIM_OPS_DECLARE_SSE(void, primVecSqrtScaledKernel16u, (const uint16_t* src, uint16_t* dst, int32_t len, int32_t scale))
PRIM_OPS_DECLARE_SSE(int, primVecSqrtScaledKernel16s, (const int16_t* src, int16_t* dst, int32_t len, int32_t scale))
PRIM_OPS_DECLARE_SSE(int, primVecSqrtScaledKernel32s16s, (const int32_t* src, int16_t* dst, int32_t len, int32_t scale))
// Principal roots of (re, im) 16-bit pairs, len counting pairs: the real part
// never negative, the imaginary part negative when im is, converted under the
// current rounding control and saturated. The unscaled kernel rounds through
// the nearest integer modulus; the scaled ones work in double, directly or in
// the cancellation-free form.
PRIM_OPS_DECLARE_SSE(void, primVecSqrtKernel16sc, (const int16_t* src, int16_t* dst, int32_t len))
PRIM_OPS_DECLARE_SSE(void, primVecSqrtScaledKernel16sc, (const int16_t* src, int16_t* dst, int32_t len, int32_t scale))
PRIM_OPS_DECLARE_SSE(void, primVecSqrtScaledClampedKernel16sc,
                     (const int16_t* src, int16_t* dst, int32_t len, int32_t scale))
// dst[i] = table[src[i]]; src may equal dst.
PRIM_OPS_DECLARE_SSE(void, primVecLookupKernel8u, (const uint8_t* src, uint8_t* dst, int32_t len, const uint8_t* table))
