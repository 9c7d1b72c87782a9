// Masked float lanes of the AVX builds, at the width their convolution
// kernels step by: 16 in AVX-512, 8 in AVX and AVX2. A row's last floats are
// loaded and stored under a mask, so nothing past a window or a destination
// row is read or written; lanes never mix, so the step that computes a float
// changes no bit.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"

#if PRIM_TARGET >= PRIM_TARGET_AVX

namespace PRIM_NS {
namespace {

#if PRIM_TARGET >= PRIM_TARGET_AVX512
using LaneVec = __m512;
using LaneMask = __mmask16;
// Lanes below `left` (at least 1) on.
[[gnu::always_inline]] inline LaneMask laneMask(int32_t left) {
    return left >= 16 ? LaneMask(0xFFFF) : LaneMask((1u << left) - 1);
}
[[gnu::always_inline]] inline LaneVec laneLoad(const float* p, LaneMask m) { return _mm512_maskz_loadu_ps(m, p); }
[[gnu::always_inline]] inline void laneStore(float* p, LaneMask m, LaneVec v) { _mm512_mask_storeu_ps(p, m, v); }
#else
using LaneVec = __m256;
using LaneMask = __m256i;
// Lanes below `left` (which may be negative) on; a float compare, which the
// AVX build has.
[[gnu::always_inline]] inline LaneMask laneMask(int32_t left) {
    const __m256 lane = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_castps_si256(_mm256_cmp_ps(lane, _mm256_set1_ps(float(left)), _CMP_LT_OQ));
}
[[gnu::always_inline]] inline LaneVec laneLoad(const float* p, LaneMask m) { return _mm256_maskload_ps(p, m); }
[[gnu::always_inline]] inline void laneStore(float* p, LaneMask m, LaneVec v) { _mm256_maskstore_ps(p, m, v); }
#endif
constexpr int kLaneCount = int(sizeof(LaneVec) / sizeof(float));

}  // namespace
}  // namespace PRIM_NS

#endif
