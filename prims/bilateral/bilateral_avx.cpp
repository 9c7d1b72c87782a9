// The AVX build: eight lanes, every product and sum rounded on its own, 2^n
// built as a float and multiplied (no 256-bit integer adds here),
// three-channel sums divided by their denominator.
#include "prims/bilateral/bilateral_common_impl.h"

namespace PRIM_NS {
namespace bilateral {

struct Build {
    static constexpr bool kNarrowSlots = true;
    static constexpr bool kScratch = true;
    static constexpr bool kQuarterC3 = true;
    static constexpr bool kC3Divide = true;
    static float MulAdd(float a, float b, float c) { return a * b + c; }
    static __m256 MulAdd(__m256 a, __m256 b, __m256 c) { return _mm256_add_ps(_mm256_mul_ps(a, b), c); }
    static __m256 NegMulAdd(__m256 a, __m256 b, __m256 c) { return _mm256_sub_ps(c, _mm256_mul_ps(a, b)); }
    // 2^n from the bits (s + 127) << 23, one 128-bit half at a time.
    static __m256 ScaleByPow2(__m256 p, __m256 s) {
        const __m128i bias = _mm_set1_epi32(127);
        const __m128i lo = _mm_slli_epi32(_mm_add_epi32(_mm_castps_si128(_mm256_castps256_ps128(s)), bias), 23);
        const __m128i hi = _mm_slli_epi32(_mm_add_epi32(_mm_castps_si128(_mm256_extractf128_ps(s, 1)), bias), 23);
        const __m256 scale =
            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_castsi128_ps(lo)), _mm_castsi128_ps(hi), 1);
        return _mm256_mul_ps(p, scale);
    }
};

}  // namespace bilateral
}  // namespace PRIM_NS

#include "prims/bilateral/bilateral_impl.h"
