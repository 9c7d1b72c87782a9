// GCC vector types as wide as the build's float registers (four, eight or
// sixteen floats), and the few operations on them that the families written
// with them share. Each build's flags lower them to its own instructions.
// Private to each build's unit.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace {

#if PRIM_TARGET >= PRIM_TARGET_AVX512
constexpr int kLanes = 16;
#elif PRIM_TARGET >= PRIM_TARGET_AVX
constexpr int kLanes = 8;
#else
constexpr int kLanes = 4;
#endif
constexpr int kLanes64 = kLanes / 2;

typedef float VF __attribute__((vector_size(kLanes * 4)));
typedef int32_t VI __attribute__((vector_size(kLanes * 4)));
typedef double VD __attribute__((vector_size(kLanes64 * 8)));

inline VF Load(const float* p) {
    VF v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void Store(float* p, VF v) { std::memcpy(p, &v, sizeof v); }
inline void StoreI(int32_t* p, VI v) { std::memcpy(p, &v, sizeof v); }
inline VF Splat(float x) { return VF{} + x; }
// Truncation toward zero.
inline VI Trunc(VF x) { return __builtin_convertvector(x, VI); }

#if PRIM_TARGET >= PRIM_TARGET_AVX512
// The masked forms name every input, where the plain ones start from an
// undefined register that GCC 12 warns about.
inline VF Min(VF a, VF b) { return (VF)_mm512_mask_min_ps((__m512)a, 0xffff, (__m512)a, (__m512)b); }
inline VF Max(VF a, VF b) { return (VF)_mm512_mask_max_ps((__m512)a, 0xffff, (__m512)a, (__m512)b); }
#elif PRIM_TARGET >= PRIM_TARGET_AVX
inline VF Min(VF a, VF b) { return (VF)_mm256_min_ps((__m256)a, (__m256)b); }
inline VF Max(VF a, VF b) { return (VF)_mm256_max_ps((__m256)a, (__m256)b); }
#else
inline VF Min(VF a, VF b) { return (VF)_mm_min_ps((__m128)a, (__m128)b); }
inline VF Max(VF a, VF b) { return (VF)_mm_max_ps((__m128)a, (__m128)b); }
#endif

}  // namespace
}  // namespace PRIM_NS
