// The Richardson-Lucy ratio of the SSSE3 and SSE4 builds: from the row's
// first 16-byte boundary on, blocks of 8 and then 4 take the 12-bit
// reciprocal estimate with one Newton-Raphson step; the head before that
// boundary, the last few elements and short rows divide exactly.
#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/deconv/prim_deconv_internal.h"

#if PRIM_TARGET > PRIM_TARGET_SSE4
#error "the AVX builds have ratio rows of their own"
#endif

namespace PRIM_NS {
namespace {

inline void rlRatio4(const float* obs, float* b, __m128 thr, __m128 abs) {
    const __m128 bv = _mm_load_ps(b), d = _mm_loadu_ps(obs);
    const __m128 r = _mm_rcp_ps(bv);
    const __m128 q = _mm_mul_ps(d, _mm_sub_ps(_mm_add_ps(r, r), _mm_mul_ps(_mm_mul_ps(bv, r), r)));
    _mm_store_ps(b, _mm_and_ps(q, _mm_cmpgt_ps(_mm_and_ps(bv, abs), thr)));
}

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primRichardsonLucyRatioRow32f)(const float* observed, float* blurred, int32_t length,
                                                       float threshold) {
    using namespace PRIM_NS;
    const int64_t n = length;
    const int64_t h = int64_t(((16 - (reinterpret_cast<uintptr_t>(blurred) & 15)) & 15) >> 2);
    const __m128 thr = _mm_set1_ps(threshold);
    const __m128 abs = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    int64_t i = 0;
    if (n >= 8 + h) {
        for (; i < h; ++i) blurred[i] = rlRatioExact(observed[i], blurred[i], threshold);
        for (; i + 8 <= n; i += 8) {
            rlRatio4(observed + i, blurred + i, thr, abs);
            rlRatio4(observed + i + 4, blurred + i + 4, thr, abs);
        }
        for (; i + 4 <= n; i += 4) rlRatio4(observed + i, blurred + i, thr, abs);
    }
    for (; i < n; ++i) blurred[i] = rlRatioExact(observed[i], blurred[i], threshold);
}
