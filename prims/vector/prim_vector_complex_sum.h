// Sums of complex vectors into two doubles, the real sum first, in the SSSE3
// and SSE4 builds. The fast 32fc sum runs the float sum's blocks over the
// interleaved parts, which their position parity keeps apart; the accurate
// one widens every part; the 64fc sum's grouping follows the address. A
// length below 1 reads nothing and stores (+0, +0).
#pragma once

#include <cstdint>

#include "prims/vector/prim_complex.h"

#define PRIM_COMPLEX_SUM_(name, T)                                \
    void name##_ssse3(const T* src, int32_t length, double* sum); \
    void name##_sse4(const T* src, int32_t length, double* sum);

extern "C" {
PRIM_COMPLEX_SUM_(primVecSumFast32fc, Prim32fc)
PRIM_COMPLEX_SUM_(primVecSumAccurate32fc, Prim32fc)
PRIM_COMPLEX_SUM_(primVecSum64fc, Prim64fc)
}

#undef PRIM_COMPLEX_SUM_
