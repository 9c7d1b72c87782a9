// The SSE4 build: four lanes, every product and sum rounded on its own, 2^n
// added to the exponent bits, three-channel sums times the reciprocal of
// their denominator.
#include "prims/bilateral/bilateral_common_impl.h"

namespace PRIM_NS {
namespace bilateral {

struct Build {
    static constexpr bool kNarrowSlots = true;
    static constexpr bool kScratch = true;
    static constexpr bool kQuarterC3 = true;
    static constexpr bool kC3Divide = false;
    static float MulAdd(float a, float b, float c) { return a * b + c; }
    static __m128 MulAdd(__m128 a, __m128 b, __m128 c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static __m128 NegMulAdd(__m128 a, __m128 b, __m128 c) { return _mm_sub_ps(c, _mm_mul_ps(a, b)); }
    // n sits in the low bits of s: shifted into the exponent field and added.
    static __m128 ScaleByPow2(__m128 p, __m128 s) {
        return _mm_castsi128_ps(_mm_add_epi32(_mm_castps_si128(p), _mm_slli_epi32(_mm_castps_si128(s), 23)));
    }
};

}  // namespace bilateral
}  // namespace PRIM_NS

#include "prims/bilateral/bilateral_impl.h"
