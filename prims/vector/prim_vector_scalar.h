// Scalar functions of the vector layer (exponential, floor, ceiling, power)
// and the 32-bit reversal, with the bodies and kernels behind them. None has a
// dispatcher: other primitives call the member of their own build by name.
#pragma once

#include <cstdint>

#include "prims/core/prim_types.h"

#define PRIM_SCALAR_DECLARE_(ret, name, params) \
    ret name##_ssse3 params;                    \
    ret name##_sse4 params;                     \
    ret name##_avx params;                      \
    ret name##_avx2 params;                     \
    ret name##_avx512 params;

extern "C" {

// Public functions, one per build.
PRIM_SCALAR_DECLARE_(float, primExp32f, (float x))
PRIM_SCALAR_DECLARE_(double, primFloor64f, (double x))
PRIM_SCALAR_DECLARE_(double, primCeil64f, (double x))
PRIM_SCALAR_DECLARE_(PrimStatus, primVecReverse32s, (const int32_t* src, int32_t* dst, int32_t length))
PRIM_SCALAR_DECLARE_(PrimStatus, primVecReverseInPlace32s, (int32_t * srcDst, int32_t length))
// The power exists in the SSSE3 build only; the others use the vector power kernels.
float primPow32f_ssse3(float x, float y);

// Exponential bodies. The SSE4 and AVX builds call theirs kernels.
float primExp32fBody_ssse3(float x);
float primExp32fKernel_sse4(float x);
float primExp32fKernel_avx(float x);
float primExp32fBody_avx2(float x);
float primExp32fBody_avx512(float x);
float primExp32fFallback_avx2(float x);
float primExp32fFallback_avx512(float x);

double primExp64fBody_ssse3(double x);
double primExp64fKernel_sse4(double x);
double primExp64fKernel_avx(double x);
double primExp64fBody_avx2(double x);
double primExp64fBody_avx512(double x);
double primExp64fFallback_avx2(double x);
double primExp64fFallback_avx512(double x);

// Floor and ceiling bodies.
PRIM_SCALAR_DECLARE_(double, primFloor64fBody, (double x))
PRIM_SCALAR_DECLARE_(float, primFloor32fBody, (float x))
PRIM_SCALAR_DECLARE_(double, primCeil64fBody, (double x))

float primPow32fBody_ssse3(float x, float y);

// Reversal kernels: counts of at least 1, unsigned; source and destination
// must not overlap.
#define PRIM_SCALAR_DECLARE_SSE_(ret, name, params) \
    ret name##_ssse3 params;                        \
    ret name##_sse4 params;                         \
    ret name##_avx params;
PRIM_SCALAR_DECLARE_SSE_(void, primVecReverseKernel8u, (const uint8_t* src, uint8_t* dst, uint32_t count))
PRIM_SCALAR_DECLARE_SSE_(void, primVecReverseKernel16u, (const uint16_t* src, uint16_t* dst, uint32_t count))
PRIM_SCALAR_DECLARE_(void, primVecReverseKernel32s, (const int32_t* src, int32_t* dst, uint32_t count))
PRIM_SCALAR_DECLARE_SSE_(void, primVecReverseInPlaceKernel8u, (uint8_t * data, uint32_t count))
PRIM_SCALAR_DECLARE_SSE_(void, primVecReverseInPlaceKernel16u, (uint16_t * data, uint32_t count))
PRIM_SCALAR_DECLARE_SSE_(void, primVecReverseInPlaceKernel32s, (int32_t * data, uint32_t count))
#undef PRIM_SCALAR_DECLARE_SSE_

}  // extern "C"

#undef PRIM_SCALAR_DECLARE_
