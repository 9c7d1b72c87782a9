// The renderer's row kernels, written once for every build.
//
// The colour kernel works on the interleaved samples as they lie: output
// sample j (channel c = j mod 3) needs input samples j - c .. j - c + 2, which
// are the samples at offsets -2 .. +2 from j. Five plain unaligned loads at
// those offsets, each multiplied by a coefficient vector that holds the
// matrix entry a lane needs (0 where a lane needs none), give every output
// sample without shuffles. The zero terms add +0, so every lane computes
// m[3c] * s0 + m[3c + 1] * s1 + m[3c + 2] * s2 in that order, as the scalar
// edges do.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/core/vector_ext.h"
#include "prims/render/prim_render.h"

namespace PRIM_NS {
namespace {

constexpr float kTableTop = static_cast<float>(kPrimRenderTableEntries - 1);

// Eight, four or sixteen 16-bit samples as floats.
inline VF LoadWide(const uint16_t* p) {
#if PRIM_TARGET >= PRIM_TARGET_AVX512
    // The zero-masked forms, as the plain ones start from an undefined
    // register that GCC 12 warns about.
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return (VF)_mm512_maskz_cvtepi32_ps(0xffff, _mm512_maskz_cvtepu16_epi32(0xffff, w));
#elif PRIM_TARGET >= PRIM_TARGET_AVX2
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return (VF)_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(w));
#elif PRIM_TARGET >= PRIM_TARGET_AVX
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i zero = _mm_setzero_si128();
    const __m128 lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(w, zero));
    const __m128 hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(w, zero));
    return (VF)_mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
#else
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return (VF)_mm_cvtepi32_ps(_mm_unpacklo_epi16(w, _mm_setzero_si128()));
#endif
}

// The table index of a linear value, as the vector path computes it.
inline int32_t IndexOf(float v) {
    v = v < 0.0f ? 0.0f : v;
    v = v > 1.0f ? 1.0f : v;
    return static_cast<int32_t>(v * kTableTop + 0.5f);
}

inline void EncodeLanes(VF v, const uint8_t* table, uint8_t* dst) {
    v = Min(Max(v, Splat(0.0f)), Splat(1.0f));
    const VI idx = Trunc(v * Splat(kTableTop) + Splat(0.5f));
    int32_t lane[kLanes];
    std::memcpy(lane, &idx, sizeof lane);
    for (int l = 0; l < kLanes; ++l) dst[l] = table[lane[l]];
}

void ColorPixel(const float* s, uint8_t* d, const float* m, const uint8_t* table) {
    for (int c = 0; c < 3; ++c) {
        float t = m[3 * c] * s[0];
        t = t + m[3 * c + 1] * s[1];
        t = t + m[3 * c + 2] * s[2];
        d[c] = table[IndexOf(t)];
    }
}

void ColorRow(const float* src, uint8_t* dst, int64_t pixels, const float* m, const uint8_t* table) {
    const int64_t n = 3 * pixels;
    // coef[v][k]: for vector v of a block of three, the factor of the sample
    // at offset k - 2.
    VF coef[3][5];
    for (int v = 0; v < 3; ++v)
        for (int k = 0; k < 5; ++k)
            for (int l = 0; l < kLanes; ++l) {
                const int c = (v * kLanes + l) % 3;
                const int from = c + k - 2;
                coef[v][k][l] = from >= 0 && from <= 2 ? m[3 * c + from] : 0.0f;
            }
    int64_t p = 0;
    if (pixels > 0) {
        ColorPixel(src, dst, m, table);  // its loads would start before the row
        p = 1;
    }
    for (; 3 * p + 3 * kLanes + 2 <= n; p += kLanes) {
        for (int v = 0; v < 3; ++v) {
            const int64_t j = 3 * p + int64_t(v) * kLanes;
            VF t = coef[v][0] * Load(src + j - 2);
            t = t + coef[v][1] * Load(src + j - 1);
            t = t + coef[v][2] * Load(src + j);
            t = t + coef[v][3] * Load(src + j + 1);
            t = t + coef[v][4] * Load(src + j + 2);
            EncodeLanes(t, table, dst + j);
        }
    }
    for (; p < pixels; ++p) ColorPixel(src + 3 * p, dst + 3 * p, m, table);
}

}  // namespace
}  // namespace PRIM_NS

extern "C" {

PrimStatus PRIM_FN(primRenderAccumulate16u32f)(const uint16_t* src, float* acc, int32_t len, float weight,
                                               int32_t first) {
    using namespace PRIM_NS;
    if (!src || !acc) return kPrimErrNullPointer;
    if (len < 0) return kPrimErrSize;
    const VF w = Splat(weight);
    int32_t i = 0;
    if (first) {
        for (; i + kLanes <= len; i += kLanes) Store(acc + i, w * LoadWide(src + i));
        for (; i < len; ++i) acc[i] = weight * static_cast<float>(src[i]);
    } else {
        for (; i + kLanes <= len; i += kLanes) Store(acc + i, Load(acc + i) + w * LoadWide(src + i));
        for (; i < len; ++i) acc[i] = acc[i] + weight * static_cast<float>(src[i]);
    }
    return kPrimOk;
}

PrimStatus PRIM_FN(primRenderColor32fC3To8uC3)(const float* src, uint8_t* dst, int32_t pixels, const float* matrix,
                                               const uint8_t* table) {
    using namespace PRIM_NS;
    if (!src || !dst || !matrix || !table) return kPrimErrNullPointer;
    if (pixels < 0) return kPrimErrSize;
    ColorRow(src, dst, pixels, matrix, table);
    return kPrimOk;
}

PrimStatus PRIM_FN(primRenderGray32fC1To8uC1)(const float* src, uint8_t* dst, int32_t len, float gain,
                                              const uint8_t* table) {
    using namespace PRIM_NS;
    if (!src || !dst || !table) return kPrimErrNullPointer;
    if (len < 0) return kPrimErrSize;
    const VF g = Splat(gain);
    int32_t i = 0;
    for (; i + kLanes <= len; i += kLanes) EncodeLanes(g * Load(src + i), table, dst + i);
    for (; i < len; ++i) dst[i] = table[IndexOf(gain * src[i])];
    return kPrimOk;
}

}  // extern "C"
