// Conversions between 16-bit integer and float vectors.
//
// Float to 16u: y = x * 2^-scale, then 0 for NaN and anything not above 0,
// then rounded by the mode (0 truncates, 1 nearest even, anything else half
// away from zero) and saturated at 65535. The result is that of the exact
// value for every scale and whatever the caller's MXCSR holds: each kernel
// works under a control word of its own (all exceptions masked, no DAZ or
// FTZ, the rounding it needs) and puts the caller's word back before it
// returns, every control bit and the invalid flag exactly as they were; only
// the precision, underflow and denormal flags the work raised may stay.
// Half away from zero is floor(y + 0.5) with the sum rounded toward zero,
// which is exact for every y >= 0 (0.49999997 gives 0, 8388609 stays).
//
// This unit is compiled with -frounding-math, and every MXCSR access is a
// compiler barrier, so no float operation is folded or moved across a switch.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "prims/core/prim_build.h"
#include "prims/vector/mxcsr_impl.h"
#include "prims/vector/unaligned_impl.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

constexpr uint32_t kCvRoundNearest = 0x0000;
constexpr uint32_t kCvRoundTowardZero = 0x6000;

inline float CvBitsToFloat(uint32_t b) {
    float f;
    __builtin_memcpy(&f, &b, 4);
    return f;
}

// 2^-scale for -127..149 (a denormal from 127 on), +0 from 150, the largest
// finite float from -128 down: the values of repeated halving or doubling
// under rounding toward zero, built from the bits.
inline float CvScaleFactor(int32_t scale) {
    if (scale >= 150) return 0.0f;
    if (scale <= -128) return CvBitsToFloat(0x7F7FFFFFu);
    if (scale <= 126) return CvBitsToFloat(static_cast<uint32_t>(127 - scale) << 23);
    return CvBitsToFloat(1u << (149 - scale));
}

// How the value is brought to y = x * 2^-scale: not at all, by one float
// product (exact wherever the result can matter, for |scale| <= 126), or in
// double for the other scales, where 2^-scale is no normal float.
enum CvScaleKind : int { kCvNoScale, kCvFloatScale, kCvDoubleScale };
enum CvMode : int { kCvTrunc, kCvNearest, kCvHalfAway };

struct CvParams {
    float factor;
    double factorD;
};

inline CvParams CvMakeParams(int32_t scale) {
    CvParams p{};
    p.factor = CvScaleFactor(scale);
    // Any |scale| beyond 400 already puts every float far outside 0.5..65535.
    const int64_t s = scale > 400 ? 400 : scale < -400 ? -400 : scale;
    uint64_t b = static_cast<uint64_t>(1023 - s) << 52;
    __builtin_memcpy(&p.factorD, &b, 8);
    return p;
}

inline CvScaleKind CvScaleKindOf(int32_t scale) {
    if (scale == 0) return kCvNoScale;
    return (scale >= -126 && scale <= 126) ? kCvFloatScale : kCvDoubleScale;
}

// ---- 4 lanes ----

template <CvScaleKind kS>
inline __m128 CvPrescale(__m128 x, const CvParams& p) {
    if constexpr (kS == kCvNoScale) {
        return x;
    } else if constexpr (kS == kCvFloatScale) {
        return _mm_mul_ps(x, _mm_set1_ps(p.factor));
    } else {
        const __m128d f = _mm_set1_pd(p.factorD), zero = _mm_setzero_pd(), top = _mm_set1_pd(65536.0);
        __m128d lo = _mm_mul_pd(_mm_cvtps_pd(x), f);
        __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), f);
        lo = _mm_min_pd(_mm_max_pd(lo, zero), top);  // a NaN takes the second operand: 0
        hi = _mm_min_pd(_mm_max_pd(hi, zero), top);
        return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    }
}

// 32-bit results in 0..65537.
template <CvMode kM, CvScaleKind kS>
inline __m128i Cv4(__m128 x, const CvParams& p) {
    __m128 y = CvPrescale<kS>(x, p);
    y = _mm_max_ps(y, _mm_setzero_ps());  // NaN, -0 and negatives give +0
    y = _mm_min_ps(y, _mm_set1_ps(65536.0f));
    if constexpr (kM == kCvHalfAway)
        return _mm_cvttps_epi32(_mm_add_ps(y, _mm_set1_ps(0.5f)));
    else if constexpr (kM == kCvNearest)
        return _mm_cvtps_epi32(y);
    else
        return _mm_cvttps_epi32(y);
}

inline __m128i CvPack(__m128i a, __m128i b) {
#if PRIM_TARGET == PRIM_TARGET_SSSE3
    const __m128i bias = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(a, bias), _mm_sub_epi32(b, bias)), _mm_set1_epi16(-32768));
#else
    return _mm_packus_epi32(a, b);
#endif
}

template <CvMode kM, CvScaleKind kS>
inline void CvOne(const float* s, uint16_t* d, const CvParams& p) {
    const __m128i r = Cv4<kM, kS>(Ld1Ps(s), p);
    St(d, static_cast<uint16_t>(_mm_cvtsi128_si32(CvPack(r, r))));
}

template <CvMode kM, CvScaleKind kS>
inline void CvTail(const float* s, uint16_t* d, int64_t n, const CvParams& p) {
    if (n >= 4) {
        const __m128i r = Cv4<kM, kS>(_mm_loadu_ps(s), p);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), CvPack(r, r));
        s += 4;
        d += 4;
        n -= 4;
    }
    if (n >= 2) {
        const __m128i r = Cv4<kM, kS>(Ld2Ps(s), p);
        const int32_t w = _mm_cvtsi128_si32(CvPack(r, r));
        __builtin_memcpy(d, &w, 4);
        s += 2;
        d += 2;
        n -= 2;
    }
    if (n > 0) CvOne<kM, kS>(s, d, p);
}

// ---- the block loop: 8 lanes a vector in the AVX2 and AVX-512 builds, 4 otherwise ----

#if PRIM_TARGET >= PRIM_TARGET_AVX2

template <CvScaleKind kS>
inline __m256 CvPrescale8(__m256 x, const CvParams& p) {
    if constexpr (kS == kCvNoScale) {
        return x;
    } else if constexpr (kS == kCvFloatScale) {
        return _mm256_mul_ps(x, _mm256_set1_ps(p.factor));
    } else {
        const __m128 lo = CvPrescale<kS>(_mm256_castps256_ps128(x), p);
        const __m128 hi = CvPrescale<kS>(_mm256_extractf128_ps(x, 1), p);
        return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
}

template <CvMode kM, CvScaleKind kS>
inline __m256i Cv8(__m256 x, const CvParams& p) {
    __m256 y = CvPrescale8<kS>(x, p);
    y = _mm256_max_ps(y, _mm256_setzero_ps());
    y = _mm256_min_ps(y, _mm256_set1_ps(65536.0f));
    if constexpr (kM == kCvHalfAway)
        return _mm256_cvttps_epi32(_mm256_add_ps(y, _mm256_set1_ps(0.5f)));
    else if constexpr (kM == kCvNearest)
        return _mm256_cvtps_epi32(y);
    else
        return _mm256_cvttps_epi32(y);
}

// 16 elements a step.
template <CvMode kM, CvScaleKind kS>
inline void CvBlocks(const float*& s, uint16_t*& d, int64_t& n, const CvParams& p) {
    for (; n >= 16; n -= 16, s += 16, d += 16) {
        const __m256i a = Cv8<kM, kS>(_mm256_loadu_ps(s), p);
        const __m256i b = Cv8<kM, kS>(_mm256_loadu_ps(s + 8), p);
        const __m256i r = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), r);
    }
    if (n >= 8) {
        const __m128i a = Cv4<kM, kS>(_mm_loadu_ps(s), p), b = Cv4<kM, kS>(_mm_loadu_ps(s + 4), p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), CvPack(a, b));
        s += 8;
        d += 8;
        n -= 8;
    }
}

#else

// 8 elements a step (16 when both pointers allow aligned access), one loop
// per alignment case, chosen once.
template <CvMode kM, CvScaleKind kS, bool kAS, bool kAD>
inline void CvSteps(const float*& s, uint16_t*& d, int64_t& n, const CvParams& p) {
    for (; n >= 8; n -= 8, s += 8, d += 8) {
        const __m128 x0 = kAS ? _mm_load_ps(s) : _mm_loadu_ps(s);
        const __m128 x1 = kAS ? _mm_load_ps(s + 4) : _mm_loadu_ps(s + 4);
        const __m128i r = CvPack(Cv4<kM, kS>(x0, p), Cv4<kM, kS>(x1, p));
        if constexpr (kAD)
            _mm_store_si128(reinterpret_cast<__m128i*>(d), r);
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), r);
    }
}

template <CvMode kM, CvScaleKind kS>
inline void CvBlocks(const float*& s, uint16_t*& d, int64_t& n, const CvParams& p) {
    const bool as = (reinterpret_cast<uintptr_t>(s) & 15) == 0, ad = (reinterpret_cast<uintptr_t>(d) & 15) == 0;
    if (as && ad)
        CvSteps<kM, kS, true, true>(s, d, n, p);
    else if (as)
        CvSteps<kM, kS, true, false>(s, d, n, p);
    else if (ad)
        CvSteps<kM, kS, false, true>(s, d, n, p);
    else
        CvSteps<kM, kS, false, false>(s, d, n, p);
}

#endif

// The half-away kernel peels on the source, the round kernel on the
// destination; then the block loop, then 4, 2 and 1 elements.
template <CvMode kM, CvScaleKind kS>
inline void CvRun(const float* s, uint16_t* d, int64_t n, const CvParams& p) {
    if constexpr (kM == kCvHalfAway) {
        while (n > 0 && (reinterpret_cast<uintptr_t>(s) & 12)) {
            CvOne<kM, kS>(s++, d++, p);
            --n;
        }
    } else {
        while (n > 0 && (reinterpret_cast<uintptr_t>(d) & 14)) {
            CvOne<kM, kS>(s++, d++, p);
            --n;
        }
    }
    CvBlocks<kM, kS>(s, d, n, p);
    CvTail<kM, kS>(s, d, n, p);
}

template <CvMode kM>
inline void CvKernel(const float* s, uint16_t* d, int32_t len, int32_t scale) {
    const CvParams p = CvMakeParams(scale);
    const uint32_t saved = CsrEnterOwn(kM == kCvHalfAway ? kCvRoundTowardZero : kCvRoundNearest);
    switch (CvScaleKindOf(scale)) {
        case kCvNoScale: CvRun<kM, kCvNoScale>(s, d, len, p); break;
        case kCvFloatScale: CvRun<kM, kCvFloatScale>(s, d, len, p); break;
        case kCvDoubleScale: CvRun<kM, kCvDoubleScale>(s, d, len, p); break;
    }
    CsrLeaveOwn(saved);
}

// ---- integer to float ----

template <class T>
inline __m128 CvWiden4(__m128i v) {
    if constexpr (sizeof(T) == 2) {
#if PRIM_TARGET == PRIM_TARGET_SSSE3
        const __m128i w = std::is_signed_v<T> ? _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)
                                              : _mm_unpacklo_epi16(v, _mm_setzero_si128());
#else
        const __m128i w = std::is_signed_v<T> ? _mm_cvtepi16_epi32(v) : _mm_cvtepu16_epi32(v);
#endif
        return _mm_cvtepi32_ps(w);
    } else if constexpr (sizeof(T) == 1) {
#if PRIM_TARGET == PRIM_TARGET_SSSE3
        const __m128i b = _mm_unpacklo_epi8(v, v);
        const __m128i w = std::is_signed_v<T> ? _mm_srai_epi32(_mm_unpacklo_epi16(b, b), 24)
                                              : _mm_srli_epi32(_mm_unpacklo_epi16(b, b), 24);
#else
        const __m128i w = std::is_signed_v<T> ? _mm_cvtepi8_epi32(v) : _mm_cvtepu8_epi32(v);
#endif
        return _mm_cvtepi32_ps(w);
    } else {
        return _mm_cvtepi32_ps(v);
    }
}

template <class T>
inline __m128i CvLoadElems(const T* s, int64_t count) {
    const int64_t bytes = count * static_cast<int64_t>(sizeof(T));
    if (bytes == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    if (bytes == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
    int32_t w = 0;
    __builtin_memcpy(&w, s, static_cast<uint64_t>(bytes));
    return _mm_cvtsi32_si128(w);
}

// Widening to 32f: the destination peeled to 16 bytes, then kStep elements a
// step, then halving groups and single elements.
template <class T, int64_t kStep>
inline void CvToFloat(const T* s, float* d, int64_t n) {
    while (n > 0 && (reinterpret_cast<uintptr_t>(d) & 12)) {
        St(d++, static_cast<float>(Ld(s++)));
        --n;
    }
    const bool ad = (reinterpret_cast<uintptr_t>(d) & 15) == 0;
    for (int64_t g = kStep; g >= 4; g /= 2) {
        const bool loop = g == kStep;
        while (n >= g) {
            for (int64_t k = 0; k < g; k += 4) {
                const __m128 f = CvWiden4<T>(CvLoadElems(s + k, 4));
                if (ad)
                    _mm_store_ps(d + k, f);
                else
                    _mm_storeu_ps(d + k, f);
            }
            s += g;
            d += g;
            n -= g;
            if (!loop) break;
        }
    }
    for (; n > 0; --n) St(d++, static_cast<float>(Ld(s++)));
}

inline void CvU16ToFloatAvx(const uint16_t* s, float* d, int64_t n) {
    if ((reinterpret_cast<uintptr_t>(d) & 3) == 0) {
        while (n > 0 && (reinterpret_cast<uintptr_t>(d) & 31)) {
            St(d++, static_cast<float>(Ld(s++)));
            --n;
        }
    }
    for (; n >= 16; n -= 16, s += 16, d += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
        const __m256 a = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v));
        const __m256 b = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(w));
#else
        const __m128 a0 = _mm_cvtepi32_ps(_mm_cvtepu16_epi32(v));
        const __m128 a1 = _mm_cvtepi32_ps(_mm_cvtepu16_epi32(_mm_srli_si128(v, 8)));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
        const __m128 b0 = _mm_cvtepi32_ps(_mm_cvtepu16_epi32(w));
        const __m128 b1 = _mm_cvtepi32_ps(_mm_cvtepu16_epi32(_mm_srli_si128(w, 8)));
        const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(a0), a1, 1);
        const __m256 b = _mm256_insertf128_ps(_mm256_castps128_ps256(b0), b1, 1);
#endif
        _mm256_storeu_ps(d, a);
        _mm256_storeu_ps(d + 8, b);
    }
    for (; n >= 4; n -= 4, s += 4, d += 4) _mm_storeu_ps(d, _mm_cvtepi32_ps(_mm_cvtepu16_epi32(CvLoadElems(s, 4))));
    for (; n > 0; --n) St(d++, static_cast<float>(Ld(s++)));
}

// Exact; SSE2 only, so the SSSE3 build shares it.
inline void CvInt32ToDouble(const int32_t* src, double* dst, int32_t len) {
    int64_t n = len;
    if (n > 0 && (reinterpret_cast<uintptr_t>(dst) & 8)) {
        St(dst++, static_cast<double>(Ld(src++)));
        --n;
    }
    for (; n >= 4; n -= 4, src += 4, dst += 4) {
        _mm_storeu_pd(dst, _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src))));
        _mm_storeu_pd(dst + 2, _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 2))));
    }
    if (n >= 2) {
        _mm_storeu_pd(dst, _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src))));
        src += 2;
        dst += 2;
        n -= 2;
    }
    if (n > 0) St(dst, static_cast<double>(Ld(src)));
}

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primVecConvert32fTo16uRound)(const float* src, uint16_t* dst, int32_t len, int32_t mode,
                                                     int32_t scale) {
    if (mode == 0)
        PRIM_NS::CvKernel<PRIM_NS::kCvTrunc>(src, dst, len, scale);
    else
        PRIM_NS::CvKernel<PRIM_NS::kCvNearest>(src, dst, len, scale);
}

extern "C" void PRIM_FN(primVecConvert32fTo16uHalfAway)(const float* src, uint16_t* dst, int32_t len, int32_t scale) {
    PRIM_NS::CvKernel<PRIM_NS::kCvHalfAway>(src, dst, len, scale);
}

#if PRIM_TARGET == PRIM_TARGET_SSSE3 || PRIM_TARGET >= PRIM_TARGET_AVX2
extern "C" float PRIM_FN(primScaleFactor32f)(int32_t scale) { return PRIM_NS::CvScaleFactor(scale); }
#else
extern "C" __m128 PRIM_FN(primConvertScaleMultiplierHalfAway)(int32_t scale) {
    return _mm_set1_ps(PRIM_NS::CvScaleFactor(scale));
}
extern "C" __m128 PRIM_FN(primConvertScaleMultiplierRound)(int32_t scale) {
    return _mm_set1_ps(PRIM_NS::CvScaleFactor(scale));
}
#endif

#if PRIM_TARGET == PRIM_TARGET_SSSE3
extern "C" void primVecConvert16uTo32fKernel_ssse3(const uint16_t* src, float* dst, int32_t len) {
    PRIM_NS::CvToFloat<uint16_t, 32>(src, dst, len);
}
extern "C" void primVecConvert16sTo32fKernel_ssse3(const int16_t* src, float* dst, int32_t len) {
    PRIM_NS::CvToFloat<int16_t, 32>(src, dst, len);
}
#endif

#if PRIM_TARGET == PRIM_TARGET_SSE4
extern "C" void primVecConvert16uTo32fKernel_sse4(const uint16_t* src, float* dst, int32_t len) {
    PRIM_NS::CvToFloat<uint16_t, 8>(src, dst, len);
}
extern "C" void primVecConvert16sTo32fKernel_sse4(const int16_t* src, float* dst, int32_t len) {
    PRIM_NS::CvToFloat<int16_t, 8>(src, dst, len);
}
#endif

// The SSSE3 build widens without SSE4.1 instructions (CvWiden4).
#if PRIM_TARGET <= PRIM_TARGET_SSE4
extern "C" void PRIM_FN(primVecConvert8uTo32fKernel)(const uint8_t* src, float* dst, int32_t len) {
    PRIM_NS::CvToFloat<uint8_t, 16>(src, dst, len);
}
extern "C" void PRIM_FN(primVecConvert8sTo32fKernel)(const int8_t* src, float* dst, int32_t len) {
    PRIM_NS::CvToFloat<int8_t, 16>(src, dst, len);
}
// Above 2^24 the result rounds under the caller's rounding control.
extern "C" void PRIM_FN(primVecConvert32sTo32fKernel)(const int32_t* src, float* dst, int32_t len) {
    PRIM_NS::CvToFloat<int32_t, 8>(src, dst, len);
}
extern "C" void PRIM_FN(primVecConvert32sTo64fKernel)(const int32_t* src, double* dst, int32_t len) {
    PRIM_NS::CvInt32ToDouble(src, dst, len);
}
#endif

extern "C" PrimStatus PRIM_FN(primVecConvert16uTo32f)(const uint16_t* src, float* dst, int32_t len) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
#if PRIM_TARGET <= PRIM_TARGET_SSE4
    PRIM_FN(primVecConvert16uTo32fKernel)(src, dst, len);
#else
    PRIM_NS::CvU16ToFloatAvx(src, dst, len);
#endif
    return kPrimOk;
}

// The kernels keep their own control word, so no rounding bracket is needed
// around the half-away kernel.
extern "C" PrimStatus PRIM_FN(primVecConvert32fTo16u)(const float* src, uint16_t* dst, int32_t len, PrimRoundMode mode,
                                                      int32_t scale) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (mode == kPrimRoundZero || mode == kPrimRoundNearest)
        PRIM_FN(primVecConvert32fTo16uRound)(src, dst, len, mode, scale);
    else
        PRIM_FN(primVecConvert32fTo16uHalfAway)(src, dst, len, scale);
    return kPrimOk;
}
