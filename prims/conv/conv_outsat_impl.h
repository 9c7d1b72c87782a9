// Float-sum output stages of the AVX builds: one row of float sums to 16s,
// 16u or 8u pixels. The clamp is made in float before the conversion, so a
// NaN takes the clamp's value and the conversion's own out-of-range result
// can only arise below the type's range, where packing saturates it. No fused
// operation, so the three builds agree bit for bit.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/conv/prim_conv_internal.h"

#if PRIM_TARGET >= PRIM_TARGET_AVX

namespace PRIM_NS {
namespace {

// Eight values a step; the last few through a padded block, so exactly count
// values are read and written.
template <class T, class Convert>
inline void osWalk(const float* sums, T* dst, int32_t count, const Convert& convert) {
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i v = convert(_mm256_loadu_ps(sums + i));
        std::memcpy(dst + i, &v, 8 * sizeof(T));
    }
    if (i < count) {
        const size_t rest = size_t(count - i);
        float in[8] = {};
        std::memcpy(in, sums + i, rest * sizeof(float));
        const __m128i v = convert(_mm256_loadu_ps(in));
        std::memcpy(dst + i, &v, rest * sizeof(T));
    }
}

inline __m128i osPack32(__m256i v) {
    return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extractf128_si256(v, 1));
}

// The integer offset in float, rounded once in the thread's mode.
inline __m256 osOffset(int32_t offset) {
    return _mm256_set1_ps(_mm_cvtss_f32(_mm_cvtsi32_ss(_mm_setzero_ps(), offset)));
}

// One vector of sums clamped and converted to 32-bit integers, ready to be
// packed with saturation; then packed (8u: eight bytes in the low half).
inline __m256i osInt16s(__m256 x) { return _mm256_cvtps_epi32(_mm256_min_ps(x, _mm256_set1_ps(32767.f))); }
inline __m256i osInt16u(__m256 x, __m256 off) {
    return _mm256_cvtps_epi32(
        _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(x, off), _mm256_setzero_ps()), _mm256_set1_ps(65535.f)));
}
inline __m256i osInt8u(__m256 x, __m256 off) {
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_add_ps(x, off), _mm256_set1_ps(255.f)));
}
inline __m128i osTo16s(__m256 x) { return osPack32(osInt16s(x)); }
inline __m128i osTo16u(__m256 x, __m256 off) {
    const __m256i q = osInt16u(x, off);
    return _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extractf128_si256(q, 1));
}
inline __m128i osTo8u(__m256 x, __m256 off) {
    const __m128i w = osPack32(osInt8u(x, off));
    return _mm_packus_epi16(w, w);
}

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primFilterOutSat32fTo16s)(const float* sums, int16_t* dst, int32_t count) {
    PRIM_NS::osWalk(sums, dst, count, [](__m256 x) { return PRIM_NS::osTo16s(x); });
}

extern "C" void PRIM_FN(primFilterOutSat32fTo16u)(const float* sums, uint16_t* dst, int32_t offset, int32_t count) {
    const __m256 off = PRIM_NS::osOffset(offset);
    PRIM_NS::osWalk(sums, dst, count, [&](__m256 x) { return PRIM_NS::osTo16u(x, off); });
}

extern "C" void PRIM_FN(primFilterOutSat32fTo8u)(const float* sums, uint8_t* dst, int32_t count, int32_t offset) {
    const __m256 off = PRIM_NS::osOffset(offset);
    PRIM_NS::osWalk(sums, dst, count, [&](__m256 x) { return PRIM_NS::osTo8u(x, off); });
}

#endif
