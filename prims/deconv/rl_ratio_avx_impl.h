// The Richardson-Lucy ratio row of the AVX and AVX2 builds: from the row's
// first 32-byte boundary on, blocks of 16 and then 4 take the 12-bit
// reciprocal estimate refined by the build's rlRefine8 / rlRefine4 (defined
// by the including unit before this header); the head before that boundary,
// the last few elements and short rows divide exactly.
#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/deconv/prim_deconv_internal.h"

namespace PRIM_NS {
namespace {

inline void rlRatio8(const float* obs, float* b, __m256 thr, __m256 abs) {
    const __m256 bv = _mm256_load_ps(b), d = _mm256_loadu_ps(obs);
    const __m256 q = _mm256_mul_ps(d, rlRefine8(_mm256_rcp_ps(bv), bv));
    _mm256_store_ps(b, _mm256_and_ps(q, _mm256_cmp_ps(_mm256_and_ps(bv, abs), thr, _CMP_GT_OQ)));
}

inline void rlRatio4(const float* obs, float* b, __m128 thr, __m128 abs) {
    const __m128 bv = _mm_load_ps(b), d = _mm_loadu_ps(obs);
    const __m128 q = _mm_mul_ps(d, rlRefine4(_mm_rcp_ps(bv), bv));
    _mm_store_ps(b, _mm_and_ps(q, _mm_cmp_ps(_mm_and_ps(bv, abs), thr, _CMP_GT_OQ)));
}

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primRichardsonLucyRatioRow32f)(const float* observed, float* blurred, int32_t length,
                                                       float threshold) {
    using namespace PRIM_NS;
    const int64_t n = length;
    const int64_t h = int64_t(((32 - (reinterpret_cast<uintptr_t>(blurred) & 31)) & 31) >> 2);
    const __m256 thr8 = _mm256_set1_ps(threshold);
    const __m256 abs8 = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m128 thr4 = _mm_set1_ps(threshold);
    const __m128 abs4 = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    int64_t i = 0;
    if (n >= 16 + h) {
        for (; i < h; ++i) blurred[i] = rlRatioExact(observed[i], blurred[i], threshold);
        for (; i + 16 <= n; i += 16) {
            rlRatio8(observed + i, blurred + i, thr8, abs8);
            rlRatio8(observed + i + 8, blurred + i + 8, thr8, abs8);
        }
        for (; i + 4 <= n; i += 4) rlRatio4(observed + i, blurred + i, thr4, abs4);
    }
    for (; i < n; ++i) blurred[i] = rlRatioExact(observed[i], blurred[i], threshold);
}
