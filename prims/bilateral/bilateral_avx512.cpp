// The AVX-512 build: as the AVX2 build, on 256-bit vectors: eight lanes with
// fused multiply-adds, 2^n added to the exponent bits, three-channel sums
// divided by their denominator.
#include "prims/bilateral/bilateral_common_impl.h"

// GCC 12 reports the undefined pass-through operand inside its own AVX-512
// conversion and gather intrinsics as (maybe) uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace PRIM_NS {
namespace bilateral {

struct Build {
    static constexpr bool kNarrowSlots = true;
    static constexpr bool kScratch = true;
    static constexpr bool kQuarterC3 = true;
    static constexpr bool kC3Divide = true;
    static float MulAdd(float a, float b, float c) {
        return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
    }
    static __m256 MulAdd(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
    static __m256 NegMulAdd(__m256 a, __m256 b, __m256 c) { return _mm256_fnmadd_ps(a, b, c); }
    static __m256 ScaleByPow2(__m256 p, __m256 s) {
        return _mm256_castsi256_ps(
            _mm256_add_epi32(_mm256_castps_si256(p), _mm256_slli_epi32(_mm256_castps_si256(s), 23)));
    }
};

}  // namespace bilateral
}  // namespace PRIM_NS

#include "prims/bilateral/bilateral_impl.h"
