// Binary16 (half precision) to and from single precision and 16-bit integers,
// SSE4 and AVX builds. Integer and float arithmetic only (no F16C); the
// kernels never touch MXCSR, so their float steps run under the caller's
// word, and the stated results are those under the default word. Each group
// is read before it is written, so the 16-bit to 16-bit kernels work in
// place. Counts below 1 do nothing.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "prims/core/prim_build.h"
#include "prims/vector/prim_vector_convert.h"

#if PRIM_TARGET == PRIM_TARGET_SSE4 || PRIM_TARGET == PRIM_TARGET_AVX

namespace PRIM_NS {
namespace {

inline __m128 HfFloatBits(uint32_t b) { return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(b))); }

// Four binary16 words (low half of v) to floats: the bits moved to single
// position, exponent 31 widened to 255, then one exact product by 2^112,
// which also normalises the subnormals and quietens the NaNs.
inline __m128 Hf16To32(__m128i v) {
    const __m128i w = _mm_unpacklo_epi16(_mm_setzero_si128(), v);
    const __m128i sign = _mm_and_si128(w, _mm_set1_epi32(static_cast<int32_t>(0x80000000u)));
    __m128i mag = _mm_srli_epi32(_mm_and_si128(w, _mm_set1_epi32(0x7FFFFFFF)), 3);
    const __m128i top = _mm_set1_epi32(0x0F800000);
    mag = _mm_or_si128(mag, _mm_and_si128(_mm_cmpeq_epi32(_mm_and_si128(mag, top), top), _mm_set1_epi32(0x7F800000)));
    return _mm_mul_ps(_mm_castsi128_ps(_mm_or_si128(mag, sign)), HfFloatBits(0x77800000u));
}

// Four floats to binary16 words (low 64 bits): the magnitude clamped, moved
// down by 2^-112, rounded at bit 13, the sign put back.
template <bool kNearest>
inline __m128i Hf32To16(__m128 x) {
    const __m128i b = _mm_castps_si128(x);
    const __m128i sign = _mm_srli_epi32(_mm_and_si128(b, _mm_set1_epi32(static_cast<int32_t>(0x80000000u))), 16);
    const __m128i magBits = _mm_and_si128(b, _mm_set1_epi32(0x7FFFFFFF));
    __m128 bound;
    if constexpr (kNearest) {
        bound = HfFloatBits(0x47800000u);  // 65536
    } else {
        // 65535.996 for finite values, 65536 for an infinity (which then
        // stays one); the minimum returns its second operand for a NaN.
        const __m128i inf = _mm_cmpeq_epi32(magBits, _mm_set1_epi32(0x7F800000));
        bound = _mm_castsi128_ps(_mm_sub_epi32(_mm_set1_epi32(0x477FFFFF), inf));
    }
    const __m128 a = _mm_min_ps(bound, _mm_castsi128_ps(magBits));
    __m128i p = _mm_castps_si128(_mm_mul_ps(a, HfFloatBits(0x07800000u)));
    __m128i h;
    if constexpr (kNearest) {
        p = _mm_add_epi32(
            p, _mm_add_epi32(_mm_set1_epi32(0xFFF), _mm_and_si128(_mm_srli_epi32(p, 13), _mm_set1_epi32(1))));
        h = _mm_min_epi32(_mm_srli_epi32(p, 13), _mm_set1_epi32(0x7FFF));
    } else {
        h = _mm_and_si128(_mm_srli_epi32(p, 13), _mm_set1_epi32(0x7FFF));
    }
    h = _mm_or_si128(h, sign);
    return _mm_packus_epi32(h, h);
}

// Four 16-bit integers (low half of v, sign-extended) to binary16 words.
template <bool kNearest>
inline __m128i Hf16sTo16(__m128i v) {
    const __m128i x = _mm_cvtepi16_epi32(v);
    __m128i p = _mm_castps_si128(_mm_cvtepi32_ps(x));  // exact
    __m128i sign;
    if constexpr (kNearest) {
        p = _mm_add_epi32(
            p, _mm_add_epi32(_mm_set1_epi32(0xFFF), _mm_and_si128(_mm_srli_epi32(p, 13), _mm_set1_epi32(1))));
        sign = _mm_and_si128(_mm_srai_epi32(p, 16), _mm_set1_epi32(static_cast<int32_t>(0xFFFF8000u)));
    } else {
        sign = _mm_and_si128(x, _mm_set1_epi32(static_cast<int32_t>(0xFFFF8000u)));
    }
    // Bias 127 to 15 in the upper half, stopping at 0 so that zero stays zero.
    const __m128i h = _mm_srli_epi32(_mm_subs_epu16(p, _mm_set1_epi32(0x38000000)), 13);
    const __m128i r = _mm_or_si128(_mm_and_si128(h, _mm_set1_epi32(0x7FFF)), sign);
    return _mm_packs_epi32(r, r);
}

// Four binary16 words to 16-bit integers: NaN 0, infinities saturated, every
// other value exactly times 2^-scale (in double), truncated or rounded under
// the caller's rounding control, saturated.
template <bool kNearest>
inline __m128i Hf16To16s(__m128i v, __m128d factor) {
    const __m128i w = _mm_cvtepu16_epi32(v);
    const __m128i mag = _mm_and_si128(w, _mm_set1_epi32(0x7FFF));
    const __m128i nan = _mm_cmpgt_epi32(mag, _mm_set1_epi32(0x7C00));
    const __m128i inf = _mm_cmpeq_epi32(mag, _mm_set1_epi32(0x7C00));
    const __m128i sub = _mm_cmplt_epi32(mag, _mm_set1_epi32(0x0400));
    // Normal values by re-biasing the bits, subnormals as fraction * 2^-24
    // (a normal float), infinities as such: no subnormal float arises.
    const __m128i normal = _mm_add_epi32(_mm_slli_epi32(mag, 13), _mm_set1_epi32(0x38000000));
    const __m128i subnormal = _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(mag), HfFloatBits(0x33800000u)));
    __m128i f = _mm_blendv_epi8(normal, subnormal, sub);
    f = _mm_blendv_epi8(f, _mm_set1_epi32(0x7F800000), inf);
    f = _mm_or_si128(f, _mm_slli_epi32(_mm_and_si128(w, _mm_set1_epi32(0x8000)), 16));
    const __m128 x = _mm_castsi128_ps(f);
    const __m128d lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
    const __m128d y0 = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_cvtps_pd(x), factor), lo), hi);
    const __m128d y1 = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), factor), lo), hi);
    __m128i r = kNearest ? _mm_unpacklo_epi64(_mm_cvtpd_epi32(y0), _mm_cvtpd_epi32(y1))
                         : _mm_unpacklo_epi64(_mm_cvttpd_epi32(y0), _mm_cvttpd_epi32(y1));
    r = _mm_andnot_si128(nan, r);
    return _mm_packs_epi32(r, r);
}

// The AVX member clears the upper halves before it returns.
inline void HfLeave() {
#if PRIM_TARGET == PRIM_TARGET_AVX
    _mm256_zeroupper();
#endif
}

// Loops in steps of four, the last 1 to 3 through a small buffer.
template <class S, class D, class F>
inline void HfRun(const S* s, D* d, int64_t n, F convert4) {
    for (; n >= 4; n -= 4, s += 4, d += 4) convert4(s, d);
    if (n > 0) {
        S in[4] = {};
        D out[4];
        __builtin_memcpy(in, s, static_cast<uint64_t>(n) * sizeof(S));
        convert4(in, out);
        __builtin_memcpy(d, out, static_cast<uint64_t>(n) * sizeof(D));
    }
}

// Runs body with std::true_type for a nonzero (nearest) mode, false_type
// for mode 0, so that each mode has its own loop.
template <class F>
inline void HfByMode(int32_t mode, F body) {
    if (mode == 0)
        body(std::false_type{});
    else
        body(std::true_type{});
    HfLeave();
}

inline __m128i HfLoad4(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline void HfStore4(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primVecConvert16fTo32fKernel)(const uint16_t* src, float* dst, int32_t len) {
    PRIM_NS::HfRun(src, dst, len,
                   [](const uint16_t* s, float* d) { _mm_storeu_ps(d, PRIM_NS::Hf16To32(PRIM_NS::HfLoad4(s))); });
    PRIM_NS::HfLeave();
}

extern "C" void PRIM_FN(primVecConvert32fTo16fKernel)(const float* src, uint16_t* dst, int32_t len, int32_t mode) {
    PRIM_NS::HfByMode(mode, [&](auto nearest) {
        PRIM_NS::HfRun(src, dst, len, [](const float* s, uint16_t* d) {
            PRIM_NS::HfStore4(d, PRIM_NS::Hf32To16<decltype(nearest)::value>(_mm_loadu_ps(s)));
        });
    });
}

extern "C" void PRIM_FN(primVecConvert16sTo16fKernel)(const int16_t* src, uint16_t* dst, int32_t len, int32_t mode) {
    PRIM_NS::HfByMode(mode, [&](auto nearest) {
        PRIM_NS::HfRun(src, dst, len, [](const int16_t* s, uint16_t* d) {
            PRIM_NS::HfStore4(d, PRIM_NS::Hf16sTo16<decltype(nearest)::value>(PRIM_NS::HfLoad4(s)));
        });
    });
}

// Beyond |scale| 100 every finite value is past every rounding boundary (or
// zero), so the factor is taken there.
extern "C" void PRIM_FN(primVecConvert16fTo16sKernel)(const uint16_t* src, int16_t* dst, int32_t len, int32_t mode,
                                                      int32_t scale) {
    const int64_t s = scale > 100 ? 100 : scale < -100 ? -100 : scale;
    const uint64_t fb = static_cast<uint64_t>(1023 - s) << 52;
    double f;
    __builtin_memcpy(&f, &fb, 8);
    const __m128d factor = _mm_set1_pd(f);
    PRIM_NS::HfByMode(mode, [&](auto nearest) {
        PRIM_NS::HfRun(src, dst, len, [factor](const uint16_t* s4, int16_t* d) {
            PRIM_NS::HfStore4(d, PRIM_NS::Hf16To16s<decltype(nearest)::value>(PRIM_NS::HfLoad4(s4), factor));
        });
    });
}

#endif
