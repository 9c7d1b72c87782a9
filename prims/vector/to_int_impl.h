// Float and 64-bit integer vectors to 8-, 16- and 32-bit integers, and the
// public 32f to 16s and 8u conversions of the SSE builds.
//
// Every float kernel converts the exact value y = x * 2^-scale, for every
// scale: y is formed in double (32f sources exactly; 64f sources in two exact
// steps), clamped to the destination range and then rounded, so the result
// is the saturated rounding of y. Round kernels truncate (mode 0) or round to
// nearest even (any other mode) and give 0 for NaN; half-away kernels give
// floor(|y| + 0.5) with the sign of y and the upper bound for NaN (a 32f
// source to 32s: the bound of the NaN's sign). Each kernel works under a
// control word of its own and hands the caller's back, every control bit and
// the invalid flag as they were, so no caller state (rounding, DAZ, FTZ,
// unmasked exceptions) changes a result. Counts below 1 do nothing.
//
// The unit is compiled with -frounding-math; every MXCSR access is a barrier.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "prims/core/prim_build.h"
#include "prims/vector/mxcsr_impl.h"
#include "prims/vector/prim_vector_convert.h"
#include "prims/vector/unaligned_impl.h"

namespace PRIM_NS {
namespace {

enum CxKind : int { kCxTrunc, kCxNearest, kCxHalfAway };
// How y is formed: x itself, one exact product, or two (64f sources, whose
// factor 2^-scale may lie beyond the double range).
enum CxScaleKind : int { kCxNoScale, kCxOneFactor, kCxTwoFactors };

inline double CxPow2(int64_t e) {  // -1022 <= e <= 1023
    const uint64_t b = static_cast<uint64_t>(1023 + e) << 52;
    double d;
    __builtin_memcpy(&d, &b, 8);
    return d;
}

struct CxParams {
    __m128d f1, f2;  // the factors
    __m128d lo, hi;  // the destination range
    __m128i nanValue;
    __m128i nanBySign;  // all ones: a NaN with its sign bit set gives ~nanValue
};

// Past |scale| 400 every 32f value is beyond every rounding boundary (or
// zero), past 2000 every 64f value; within them the factors are exact.
template <class S>
inline CxScaleKind CxMakeScale(int32_t scale, CxParams& p) {
    if (scale == 0) return kCxNoScale;
    if constexpr (sizeof(S) == 4) {
        const int64_t s = scale > 400 ? 400 : scale < -400 ? -400 : scale;
        p.f1 = _mm_set1_pd(CxPow2(-s));
        return kCxOneFactor;
    } else {
        const int64_t s = scale > 2000 ? 2000 : scale < -2000 ? -2000 : scale;
        const int64_t a = s / 2;
        p.f1 = _mm_set1_pd(CxPow2(-a));
        p.f2 = _mm_set1_pd(CxPow2(a - s));
        return kCxTwoFactors;
    }
}

template <CxScaleKind kS>
inline __m128d CxScale(__m128d y, const CxParams& p) {
    if constexpr (kS == kCxOneFactor) y = _mm_mul_pd(y, p.f1);
    if constexpr (kS == kCxTwoFactors) y = _mm_mul_pd(_mm_mul_pd(y, p.f1), p.f2);
    return y;
}

// Two lanes rounded into the low two 32-bit lanes; NaN lanes are replaced
// by the caller. Clamping first keeps every conversion in range.
template <int kK>
inline __m128i CxRound2(__m128d y, const CxParams& p) {
    const __m128d c = _mm_min_pd(_mm_max_pd(y, p.lo), p.hi);
    if constexpr (kK == kCxTrunc) {
        return _mm_cvttpd_epi32(c);
    } else if constexpr (kK == kCxNearest) {
        return _mm_cvtpd_epi32(c);  // the kernel's own control word rounds to nearest
    } else {
        // floor(|c| + 0.5) with the sign of c, from the integer part and the
        // exact fraction (a sum with one half would round for 64f values).
        const __m128d one = _mm_set1_pd(1.0), half = _mm_set1_pd(0.5);
        const __m128d r = _mm_cvtepi32_pd(_mm_cvttpd_epi32(c));
        const __m128d f = _mm_sub_pd(c, r);
        const __m128d up = _mm_and_pd(_mm_cmpge_pd(f, half), one);
        const __m128d down = _mm_and_pd(_mm_cmple_pd(f, _mm_set1_pd(-0.5)), one);
        return _mm_cvttpd_epi32(_mm_add_pd(r, _mm_sub_pd(up, down)));
    }
}

inline __m128i CxNanLanes(__m128d y) {
    return _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpunord_pd(y, y)), _MM_SHUFFLE(3, 3, 2, 0));
}

// Four elements to four 32-bit results.
template <int kK, CxScaleKind kS, class S>
inline __m128i Cx4(const S* s, const CxParams& p) {
    __m128d y0, y1;
    __m128i nanValue = p.nanValue;
    if constexpr (sizeof(S) == 4) {
        const __m128 x = _mm_loadu_ps(s);
        y0 = _mm_cvtps_pd(x);
        y1 = _mm_cvtps_pd(_mm_movehl_ps(x, x));
        nanValue = _mm_xor_si128(nanValue, _mm_and_si128(_mm_srai_epi32(_mm_castps_si128(x), 31), p.nanBySign));
    } else {
        y0 = _mm_loadu_pd(s);
        y1 = _mm_loadu_pd(s + 2);
    }
    y0 = CxScale<kS>(y0, p);
    y1 = CxScale<kS>(y1, p);
    const __m128i r = _mm_unpacklo_epi64(CxRound2<kK>(y0, p), CxRound2<kK>(y1, p));
    const __m128i nan = _mm_unpacklo_epi64(CxNanLanes(y0), CxNanLanes(y1));
    return _mm_or_si128(_mm_andnot_si128(nan, r), _mm_and_si128(nan, nanValue));
}

// Four results stored as the destination type (saturating packs, exact here).
template <class D>
inline void CxStore4(D* d, __m128i r) {
    if constexpr (sizeof(D) == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), r);
    } else if constexpr (sizeof(D) == 2) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packs_epi32(r, r));
    } else {
        const __m128i w = _mm_packs_epi32(r, r);
        const __m128i b = std::is_signed_v<D> ? _mm_packs_epi16(w, w) : _mm_packus_epi16(w, w);
        const int32_t v = _mm_cvtsi128_si32(b);
        __builtin_memcpy(d, &v, 4);
    }
}

template <int kK, CxScaleKind kS, class S, class D>
inline void CxLoop(const S* s, D* d, int64_t n, const CxParams& p) {
    for (; n >= 4; n -= 4, s += 4, d += 4) CxStore4(d, Cx4<kK, kS>(s, p));
    if (n > 0) {
        S in[4] = {};
        D out[4];
        __builtin_memcpy(in, s, static_cast<uint64_t>(n) * sizeof(S));
        CxStore4(out, Cx4<kK, kS>(in, p));
        __builtin_memcpy(d, out, static_cast<uint64_t>(n) * sizeof(D));
    }
}

template <class D>
constexpr double CxLow() {
    return std::is_signed_v<D> ? -static_cast<double>(uint64_t{1} << (8 * sizeof(D) - 1)) : 0.0;
}
template <class D>
constexpr double CxHigh() {
    return static_cast<double>((uint64_t{1} << (8 * sizeof(D) - (std::is_signed_v<D> ? 1 : 0))) - 1);
}

// One kernel: the rounding kind, the value a NaN gives, the scale.
template <int kK, class S, class D>
inline void CxKernel(const S* s, D* d, int32_t len, int32_t scale, int32_t nanValue, bool nanBySign = false) {
    if (len <= 0) return;
    CxParams p;
    p.lo = _mm_set1_pd(CxLow<D>());
    p.hi = _mm_set1_pd(CxHigh<D>());
    p.nanValue = _mm_set1_epi32(nanValue);
    p.nanBySign = _mm_set1_epi32(nanBySign ? -1 : 0);
    const CxScaleKind k = CxMakeScale<S>(scale, p);
    const uint32_t saved = CsrEnterOwn();
    switch (k) {
        case kCxNoScale: CxLoop<kK, kCxNoScale>(s, d, len, p); break;
        case kCxOneFactor: CxLoop<kK, kCxOneFactor>(s, d, len, p); break;
        case kCxTwoFactors: CxLoop<kK, kCxTwoFactors>(s, d, len, p); break;
    }
    CsrLeaveOwn(saved);
#if PRIM_TARGET >= PRIM_TARGET_AVX
    _mm256_zeroupper();
#endif
}

template <class S, class D>
inline void CxRound(const S* s, D* d, int32_t len, int32_t mode, int32_t scale) {
    if (mode == 0)
        CxKernel<kCxTrunc>(s, d, len, scale, 0);
    else
        CxKernel<kCxNearest>(s, d, len, scale, 0);
}

// A NaN gives the upper bound; a 32f NaN to 32s the bound of its sign.
template <class S, class D>
inline void CxHalfAway(const S* s, D* d, int32_t len, int32_t scale) {
    CxKernel<kCxHalfAway>(s, d, len, scale, static_cast<int32_t>(CxHigh<D>()), sizeof(S) == 4 && sizeof(D) == 4);
}

// x / 2^shift rounded half away from zero, saturated by the sign of x: a
// shift of 0 saturates x, a negative shift multiplies, 64 and more give 0.
inline int32_t Cx64sTo32s(int64_t x, int32_t shift) {
    if (shift >= 64) return 0;
    __int128 q;
    if (shift <= 0) {
        if (shift < -33) shift = -33;  // every nonzero x is out of range already
        q = static_cast<__int128>(x) * (static_cast<__int128>(1) << -shift);
    } else {
        const __int128 bias = (static_cast<__int128>(1) << (shift - 1)) - (x < 0 ? 1 : 0);
        q = (static_cast<__int128>(x) + bias) >> shift;  // floor division
    }
    return q > INT32_MAX ? INT32_MAX : q < INT32_MIN ? INT32_MIN : static_cast<int32_t>(q);
}

// The public conversions: the checks, then modes 0 and 1 to the round
// kernel and every other mode to the half-away one. The kernels keep their
// own control word, so no rounding bracket is needed.
template <class D>
inline PrimStatus CxPublic(const float* src, D* dst, int32_t len, PrimRoundMode mode, int32_t scale,
                           void (*round)(const float*, D*, int32_t, int32_t, int32_t),
                           void (*halfAway)(const float*, D*, int32_t, int32_t)) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (mode == kPrimRoundZero || mode == kPrimRoundNearest)
        round(src, dst, len, mode, scale);
    else
        halfAway(src, dst, len, scale);
    return kPrimOk;
}

inline void Cx64sKernel(const int64_t* src, int32_t* dst, int32_t len, int32_t shift) {
    for (int64_t i = 0; i < len; ++i) St(dst + i, Cx64sTo32s(Ld(src + i), shift));
#if PRIM_TARGET >= PRIM_TARGET_AVX
    _mm256_zeroupper();
#endif
}

}  // namespace
}  // namespace PRIM_NS

// ---- members of every build ----

extern "C" void PRIM_FN(primVecConvert32fTo8uHalfAway)(const float* src, uint8_t* dst, int32_t len, int32_t scale) {
    PRIM_NS::CxHalfAway(src, dst, len, scale);
}
extern "C" void PRIM_FN(primVecConvert32fTo8sHalfAway)(const float* src, int8_t* dst, int32_t len, int32_t scale) {
    PRIM_NS::CxHalfAway(src, dst, len, scale);
}
extern "C" void PRIM_FN(primVecConvert64fTo32sHalfAway)(const double* src, int32_t* dst, int32_t len, int32_t scale) {
    PRIM_NS::CxHalfAway(src, dst, len, scale);
}

// ---- SSSE3, SSE4 and AVX ----

#if PRIM_TARGET <= PRIM_TARGET_AVX
extern "C" void PRIM_FN(primVecConvert32fTo8uRound)(const float* src, uint8_t* dst, int32_t len, int32_t mode,
                                                    int32_t scale) {
    PRIM_NS::CxRound(src, dst, len, mode, scale);
}
extern "C" void PRIM_FN(primVecConvert32fTo8sRound)(const float* src, int8_t* dst, int32_t len, int32_t mode,
                                                    int32_t scale) {
    PRIM_NS::CxRound(src, dst, len, mode, scale);
}
extern "C" void PRIM_FN(primVecConvert32fTo16sRound)(const float* src, int16_t* dst, int32_t len, int32_t mode,
                                                     int32_t scale) {
    PRIM_NS::CxRound(src, dst, len, mode, scale);
}
extern "C" void PRIM_FN(primVecConvert32fTo16sHalfAway)(const float* src, int16_t* dst, int32_t len, int32_t scale) {
    PRIM_NS::CxHalfAway(src, dst, len, scale);
}
extern "C" void PRIM_FN(primVecConvert32fTo32sRound)(const float* src, int32_t* dst, int32_t len, int32_t mode,
                                                     int32_t scale) {
    PRIM_NS::CxRound(src, dst, len, mode, scale);
}
extern "C" void PRIM_FN(primVecConvert32fTo32sHalfAway)(const float* src, int32_t* dst, int32_t len, int32_t scale) {
    PRIM_NS::CxHalfAway(src, dst, len, scale);
}
#endif

#if PRIM_TARGET <= PRIM_TARGET_SSE4
extern "C" void PRIM_FN(primVecConvert64fTo32sRound)(const double* src, int32_t* dst, int32_t len, int32_t mode,
                                                     int32_t scale) {
    PRIM_NS::CxRound(src, dst, len, mode, scale);
}

extern "C" PrimStatus PRIM_FN(primVecConvert32fTo16s)(const float* src, int16_t* dst, int32_t len, PrimRoundMode mode,
                                                      int32_t scale) {
    return PRIM_NS::CxPublic(src, dst, len, mode, scale, PRIM_FN(primVecConvert32fTo16sRound),
                             PRIM_FN(primVecConvert32fTo16sHalfAway));
}

extern "C" PrimStatus PRIM_FN(primVecConvert32fTo8u)(const float* src, uint8_t* dst, int32_t len, PrimRoundMode mode,
                                                     int32_t scale) {
    return PRIM_NS::CxPublic(src, dst, len, mode, scale, PRIM_FN(primVecConvert32fTo8uRound),
                             PRIM_FN(primVecConvert32fTo8uHalfAway));
}
#endif

// ---- 64s to 32s: one rule, named per build ----

#if PRIM_TARGET == PRIM_TARGET_SSE4 || PRIM_TARGET == PRIM_TARGET_AVX
extern "C" void PRIM_FN(primVecConvert64sTo32sHalfAway)(const int64_t* src, int32_t* dst, int32_t len, int32_t shift) {
    PRIM_NS::Cx64sKernel(src, dst, len, shift);
}
#else
extern "C" void PRIM_FN(primVecConvert64sTo32sScaledKernel)(const int64_t* src, int32_t* dst, int32_t len,
                                                            int32_t scale) {
    PRIM_NS::Cx64sKernel(src, dst, len, scale);
}
#endif
