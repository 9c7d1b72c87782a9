// Bit-level helpers of the scalar functions, private to each build's unit:
// the shared bit casts, and the fused multiply-add of the builds that have it.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/bits.h"
#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace {

#if PRIM_TARGET >= PRIM_TARGET_AVX2
// One fused multiply-add, a * b + c rounded once.
inline double Fma(double a, double b, double c) {
    return _mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
}
#endif

}  // namespace
}  // namespace PRIM_NS
