// Conversions beyond the 16u/32f ones of prim_vector_ops.h: floats and 64-bit
// integers to 8-, 16- and 32-bit integers, binary16 to and from float and
// 16-bit integers, and small integers to float. No dispatcher: other
// primitives call the member of their own build by name. A kernel exists only
// in the builds listed beside it, checks nothing and does nothing for a count
// below 1.
//
// Float to integer: the exact value x * 2^-scale, for every scale, rounded by
// the kernel's rule and saturated to the destination; round kernels truncate
// (mode 0) or round to nearest even (any other mode) and give 0 for NaN;
// half-away kernels round halves away from zero and give the upper bound for
// NaN (32f to 32s: the bound of the NaN's sign). Whatever MXCSR the caller
// has, the results are these and the caller's control bits and invalid flag
// come back as they were.
#pragma once

#include <cstdint>

#include "prims/core/prim_types.h"
#include "prims/vector/prim_vector_ops.h"

// Members of the SSE4 and AVX builds.
#define PRIM_CONVERT_DECLARE_SSE4_AVX_(ret, name, params) \
    extern "C" {                                          \
    ret name##_sse4 params;                               \
    ret name##_avx params;                                \
    }

// 32f to 8u / 16s: -8 for a null pointer, -6 for a length below 1; modes 0
// and 1 to the round kernel, every other mode to the half-away kernel.
PRIM_OPS_DECLARE_SSE(PrimStatus, primVecConvert32fTo16s,
                     (const float* src, int16_t* dst, int32_t len, PrimRoundMode mode, int32_t scale))
PRIM_OPS_DECLARE_SSE(PrimStatus, primVecConvert32fTo8u,
                     (const float* src, uint8_t* dst, int32_t len, PrimRoundMode mode, int32_t scale))

PRIM_OPS_DECLARE_ALL(void, primVecConvert32fTo8uHalfAway, (const float* src, uint8_t* dst, int32_t len, int32_t scale))
PRIM_OPS_DECLARE_ALL(void, primVecConvert32fTo8sHalfAway, (const float* src, int8_t* dst, int32_t len, int32_t scale))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecConvert32fTo8uRound,
                         (const float* src, uint8_t* dst, int32_t len, int32_t mode, int32_t scale))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecConvert32fTo8sRound,
                         (const float* src, int8_t* dst, int32_t len, int32_t mode, int32_t scale))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecConvert32fTo16sRound,
                         (const float* src, int16_t* dst, int32_t len, int32_t mode, int32_t scale))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecConvert32fTo16sHalfAway,
                         (const float* src, int16_t* dst, int32_t len, int32_t scale))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecConvert32fTo32sRound,
                         (const float* src, int32_t* dst, int32_t len, int32_t mode, int32_t scale))
PRIM_OPS_DECLARE_SSE_AVX(void, primVecConvert32fTo32sHalfAway,
                         (const float* src, int32_t* dst, int32_t len, int32_t scale))
PRIM_OPS_DECLARE_ALL(void, primVecConvert64fTo32sHalfAway,
                     (const double* src, int32_t* dst, int32_t len, int32_t scale))
PRIM_OPS_DECLARE_SSE(void, primVecConvert64fTo32sRound,
                     (const double* src, int32_t* dst, int32_t len, int32_t mode, int32_t scale))

// x / 2^shift rounded half away from zero and saturated by the sign of x; a
// shift of 0 saturates x, a negative one multiplies, 64 and more give 0. One
// rule under two names: the SSE4 and AVX members, and the others.
PRIM_CONVERT_DECLARE_SSE4_AVX_(void, primVecConvert64sTo32sHalfAway,
                               (const int64_t* src, int32_t* dst, int32_t len, int32_t shift))
extern "C" {
void primVecConvert64sTo32sScaledKernel_ssse3(const int64_t* src, int32_t* dst, int32_t len, int32_t scale);
void primVecConvert64sTo32sScaledKernel_avx2(const int64_t* src, int32_t* dst, int32_t len, int32_t scale);
void primVecConvert64sTo32sScaledKernel_avx512(const int64_t* src, int32_t* dst, int32_t len, int32_t scale);
}

// Binary16 words (bit 15 sign, 5 exponent bits, 10 fraction bits): to float
// exactly; from float toward zero (mode 0) or to nearest even; from 16s the
// same; to 16s as value * 2^-scale, NaN 0, saturated, truncated (mode 0) or
// rounded under the caller's rounding control. No MXCSR access; results as
// under the default word. The 16-bit to 16-bit kernels work in place.
PRIM_CONVERT_DECLARE_SSE4_AVX_(void, primVecConvert16fTo32fKernel, (const uint16_t* src, float* dst, int32_t len))
PRIM_CONVERT_DECLARE_SSE4_AVX_(void, primVecConvert32fTo16fKernel,
                               (const float* src, uint16_t* dst, int32_t len, int32_t mode))
PRIM_CONVERT_DECLARE_SSE4_AVX_(void, primVecConvert16sTo16fKernel,
                               (const int16_t* src, uint16_t* dst, int32_t len, int32_t mode))
PRIM_CONVERT_DECLARE_SSE4_AVX_(void, primVecConvert16fTo16sKernel,
                               (const uint16_t* src, int16_t* dst, int32_t len, int32_t mode, int32_t scale))

extern "C" {
// Widening to float of the SSSE3 build (its SSE4 twins are in
// prim_vector_ops.h); exact except 32s above 2^24, which rounds under the
// caller's rounding control.
void primVecConvert8uTo32fKernel_ssse3(const uint8_t* src, float* dst, int32_t len);
void primVecConvert8sTo32fKernel_ssse3(const int8_t* src, float* dst, int32_t len);
void primVecConvert32sTo32fKernel_ssse3(const int32_t* src, float* dst, int32_t len);
void primVecConvert32sTo64fKernel_ssse3(const int32_t* src, double* dst, int32_t len);
}

#undef PRIM_CONVERT_DECLARE_SSE4_AVX_
