// Library-only square roots of the SSE builds: doubles (SSE4), complex floats
// (SSE4, and the SSSE3 body) and complex doubles (SSE4). Nothing in the
// program calls them; they follow their own contracts.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/vector/mxcsr_impl.h"
#include "prims/vector/prim_vector_sqrt.h"
#include "prims/vector/unaligned_impl.h"

#if PRIM_TARGET <= PRIM_TARGET_SSE4

namespace PRIM_NS {
namespace {

// ---- complex floats, four pairs a step ----

// Principal roots of four pairs (re, im); pairs whose halved squared modulus
// is zero give (0, 0). The imaginary part is negative when im is below zero
// or NaN; the real part takes the root of (|z| + |re|) / 2 when re / 2 is not
// below zero.
inline void Sq32fc4(const float* s, float* d) {
    const __m128 v0 = _mm_loadu_ps(s), v1 = _mm_loadu_ps(s + 4);
    const __m128 re = _mm_shuffle_ps(v0, v1, 0x88), im = _mm_shuffle_ps(v0, v1, 0xDD);
    const __m128 half = _mm_set1_ps(0.5f), three = _mm_set1_ps(3.0f), zero = _mm_setzero_ps();
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 a = _mm_mul_ps(re, half), b = _mm_mul_ps(im, half);
    __m128 q = _mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b));
    const __m128 qZero = _mm_cmpeq_ps(q, zero);
    q = _mm_or_ps(_mm_andnot_ps(qZero, q), _mm_and_ps(qZero, three));
    const __m128 y = _mm_rsqrt_ps(q);
    const __m128 sq = _mm_mul_ps(q, y);
    const __m128 r = _mm_mul_ps(_mm_mul_ps(sq, half), _mm_sub_ps(three, _mm_mul_ps(y, sq)));
    const __m128 w = _mm_add_ps(_mm_and_ps(a, absMask), r);
    const __m128 yw = _mm_rsqrt_ps(w);
    __m128 v = _mm_mul_ps(_mm_mul_ps(yw, half), _mm_sub_ps(three, _mm_mul_ps(_mm_mul_ps(w, yw), yw)));
    v = _mm_andnot_ps(qZero, v);
    const __m128 t = _mm_mul_ps(w, v), u = _mm_mul_ps(_mm_and_ps(b, absMask), v);
    const __m128 realT = _mm_cmple_ps(zero, a);
    const __m128 outRe = _mm_or_ps(_mm_and_ps(realT, t), _mm_andnot_ps(realT, u));
    __m128 outIm = _mm_or_ps(_mm_and_ps(realT, u), _mm_andnot_ps(realT, t));
    outIm = _mm_or_ps(outIm, _mm_and_ps(_mm_cmpnge_ps(im, zero), _mm_set1_ps(-0.0f)));
    _mm_storeu_ps(d, _mm_unpacklo_ps(outRe, outIm));
    _mm_storeu_ps(d + 4, _mm_unpackhi_ps(outRe, outIm));
}

// 1 to 3 pairs, spare lanes 3.0 so that no false zero modulus appears.
inline void Sq32fcShort(const float* s, float* d, int64_t pairs) {
    float buf[8] = {3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f};
    __builtin_memcpy(buf, s, static_cast<uint64_t>(pairs) * 8);
    Sq32fc4(buf, buf);
    __builtin_memcpy(d, buf, static_cast<uint64_t>(pairs) * 8);
}

}  // namespace
}  // namespace PRIM_NS

#endif

#if PRIM_TARGET == PRIM_TARGET_SSSE3

namespace PRIM_NS {
namespace {

// One pair with exact single-precision roots and the same sign rules.
inline void Sq32fcExact(const float* s, float* d) {
    const float a = Ld(s) * 0.5f, b = Ld(s + 1) * 0.5f;
    const float m = _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(a * a + b * b)));
    const float t = _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(m + __builtin_fabsf(a))));
    const float u = t == 0.0f ? 0.0f : __builtin_fabsf(b) / t;
    const bool realT = 0.0f <= a;
    const float im = realT ? u : t;
    St(d, realT ? t : u);
    St(d + 1, (Ld(s + 1) >= 0.0f) ? im : -im);
}

}  // namespace
}  // namespace PRIM_NS

// Single pairs exact, blocks of eight pairs on the estimate.
extern "C" void primVecSqrtBody32fc_ssse3(const float* src, float* dst, int32_t len) {
    int64_t n = len;
    if (n > 0 && (reinterpret_cast<uintptr_t>(dst) & 8)) {
        PRIM_NS::Sq32fcExact(src, dst);
        src += 2;
        dst += 2;
        --n;
    }
    for (; n >= 8; n -= 8, src += 16, dst += 16) {
        PRIM_NS::Sq32fc4(src, dst);
        PRIM_NS::Sq32fc4(src + 8, dst + 8);
    }
    for (; n > 0; --n, src += 2, dst += 2) PRIM_NS::Sq32fcExact(src, dst);
}

#endif

#if PRIM_TARGET == PRIM_TARGET_SSE4

namespace PRIM_NS {
namespace {

// ---- doubles ----

inline __m128i SqNegative2d(__m128d x) {
    const __m128i b = _mm_castpd_si128(x);
    return _mm_and_si128(_mm_cmpgt_epi64(b, _mm_set1_epi64x(INT64_MIN)),
                         _mm_cmpgt_epi64(_mm_set1_epi64x(-4503599627370495LL), b));
}
// Lanes that are not finite doubles above 2^-1022.
inline __m128i SqSpecial2d(__m128d x) {
    const __m128i b = _mm_castpd_si128(x);
    const __m128i ok = _mm_and_si128(_mm_cmpgt_epi64(b, _mm_set1_epi64x(0x0010000000000000LL)),
                                     _mm_cmpgt_epi64(_mm_set1_epi64x(0x7FF0000000000000LL), b));
    return _mm_xor_si128(ok, _mm_set1_epi64x(-1));
}

// x = m 4^k with 0.5 <= m < 2; one single and two double refinements of
// 1/sqrt(m), then sqrt(m) 2^k.
inline __m128d SqRefine2d(__m128d x) {
    const __m128i b = _mm_castpd_si128(x);
    const __m128i e = _mm_srli_epi64(b, 52);
    const __m128i me = _mm_or_si128(_mm_set1_epi64x(0x3FE), _mm_and_si128(e, _mm_set1_epi64x(1)));
    const __m128d m =
        _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(b, _mm_set1_epi64x(0x000FFFFFFFFFFFFFLL)), _mm_slli_epi64(me, 52)));
    const __m128i kShift = _mm_slli_epi64(_mm_sub_epi64(e, me), 51);
    const __m128 mf = _mm_cvtpd_ps(m);
    const __m128 y0 = _mm_rsqrt_ps(mf);
    const __m128 y1f = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(_mm_mul_ps(y0, y0), mf), _mm_set1_ps(3.0f)),
                                  _mm_mul_ps(y0, _mm_set1_ps(-0.5f)));
    const __m128d y1 = _mm_cvtps_pd(y1f), three = _mm_set1_pd(3.0), mhalf = _mm_set1_pd(-0.5);
    const __m128d y2 = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(_mm_mul_pd(y1, y1), m), three), _mm_mul_pd(y1, mhalf));
    const __m128d s = _mm_mul_pd(m, y2);
    const __m128d r = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(y2, s), three), _mm_mul_pd(s, mhalf));
    return _mm_castsi128_pd(_mm_add_epi64(_mm_castpd_si128(r), kShift));
}

inline int SqExact2d(const double* s, double* d, int64_t n) {
    __m128i neg = _mm_setzero_si128();
    for (; n >= 2; n -= 2, s += 2, d += 2) {
        const __m128d x = _mm_loadu_pd(s);
        _mm_storeu_pd(d, _mm_sqrt_pd(x));
        neg = _mm_or_si128(neg, SqNegative2d(x));
    }
    if (n > 0) {
        const __m128d x = Ld1Pd(s);
        St(d, _mm_cvtsd_f64(_mm_sqrt_sd(x, x)));
        neg = _mm_or_si128(neg, _mm_and_si128(SqNegative2d(x), _mm_set_epi64x(0, -1)));
    }
    return _mm_movemask_epi8(neg) != 0;
}

// ---- complex doubles ----

struct Sq64fcParts {
    __m128d a, t, div, absB;  // per lane: re / 2, the root, its divisor, |im / 2|
};

// Two pairs given as lanes of re and im.
inline Sq64fcParts Sq64fcPrepare(__m128d re, __m128d im) {
    const __m128d half = _mm_set1_pd(0.5), absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    Sq64fcParts p;
    p.a = _mm_mul_pd(re, half);
    const __m128d b = _mm_mul_pd(im, half);
    const __m128d r = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(p.a, p.a), _mm_mul_pd(b, b)));
    const __m128d w = _mm_add_pd(_mm_and_pd(p.a, absMask), r);
    p.t = _mm_sqrt_pd(w);
    const __m128d wZero = _mm_cmpeq_pd(w, _mm_setzero_pd());
    p.div = _mm_or_pd(_mm_andnot_pd(wZero, p.t), _mm_and_pd(wZero, _mm_set1_pd(1.0)));
    p.absB = _mm_and_pd(b, absMask);
    return p;
}

// Stores two pairs from lanes; u = |im / 2| / t.
inline void Sq64fcStore(double* d, const Sq64fcParts& p, __m128d im, __m128d u) {
    const __m128d realT = _mm_cmpnlt_pd(p.a, _mm_setzero_pd());  // NaN counts as not below
    const __m128d re = _mm_or_pd(_mm_and_pd(realT, p.t), _mm_andnot_pd(realT, u));
    __m128d ia = _mm_or_pd(_mm_and_pd(realT, u), _mm_andnot_pd(realT, p.t));
    ia = _mm_or_pd(ia, _mm_and_pd(_mm_cmplt_pd(im, _mm_setzero_pd()), _mm_set1_pd(-0.0)));
    _mm_storeu_pd(d, _mm_unpacklo_pd(re, ia));
    _mm_storeu_pd(d + 2, _mm_unpackhi_pd(re, ia));
}

inline void Sq64fcTwo(const double* s, double* d) {
    const __m128d p0 = _mm_loadu_pd(s), p1 = _mm_loadu_pd(s + 2);
    const __m128d re = _mm_unpacklo_pd(p0, p1), im = _mm_unpackhi_pd(p0, p1);
    const Sq64fcParts p = Sq64fcPrepare(re, im);
    Sq64fcStore(d, p, im, _mm_div_pd(p.absB, p.div));
}

}  // namespace
}  // namespace PRIM_NS

extern "C" int primVecSqrtKernel64f_sse4(const double* src, double* dst, int32_t len) {
    using namespace prim_sse4;
    if (len <= 0) return 0;
    const uint32_t saved = CsrMaskAll();
    int64_t n = len;
    int report = 0;
    if (reinterpret_cast<uintptr_t>(dst) & 8) {
        report |= SqExact2d(src++, dst++, 1);
        --n;
    }
    for (; n >= 4; n -= 4, src += 4, dst += 4) {
        const __m128d x0 = _mm_loadu_pd(src), x1 = _mm_loadu_pd(src + 2);
        const __m128i special = _mm_or_si128(SqSpecial2d(x0), SqSpecial2d(x1));
        if (_mm_testz_si128(special, special)) {
            _mm_storeu_pd(dst, SqRefine2d(x0));
            _mm_storeu_pd(dst + 2, SqRefine2d(x1));
        } else {
            report |= SqExact2d(src, dst, 4);
        }
    }
    report |= SqExact2d(src, dst, n);
    CsrRestoreMasked(saved);
    return report;
}

extern "C" void primVecSqrtKernel32fc_sse4(const float* src, float* dst, int32_t len) {
    using namespace prim_sse4;
    int64_t n = len;
    if (n > 0 && (reinterpret_cast<uintptr_t>(dst) & 8)) {
        Sq32fcShort(src, dst, 1);
        src += 2;
        dst += 2;
        --n;
    }
    for (; n >= 4; n -= 4, src += 8, dst += 8) Sq32fc4(src, dst);
    if (n > 0) Sq32fcShort(src, dst, n);
}

// Blocks of four pairs share one division per couple (pairs 0 and 2, 1 and
// 3): 1 / t1 = t2 / (t1 t2) and 1 / t2 = t1 / (t1 t2).
extern "C" void primVecSqrtKernel64fc_sse4(const double* src, double* dst, int32_t len) {
    using namespace prim_sse4;
    int64_t n = len;
    for (; n >= 4; n -= 4, src += 8, dst += 8) {
        const __m128d p0 = _mm_loadu_pd(src), p1 = _mm_loadu_pd(src + 2);
        const __m128d p2 = _mm_loadu_pd(src + 4), p3 = _mm_loadu_pd(src + 6);
        const __m128d reA = _mm_unpacklo_pd(p0, p1), imA = _mm_unpackhi_pd(p0, p1);
        const __m128d reB = _mm_unpacklo_pd(p2, p3), imB = _mm_unpackhi_pd(p2, p3);
        const Sq64fcParts a = Sq64fcPrepare(reA, imA), b = Sq64fcPrepare(reB, imB);
        const __m128d inv = _mm_div_pd(_mm_set1_pd(1.0), _mm_mul_pd(a.div, b.div));
        Sq64fcStore(dst, a, imA, _mm_mul_pd(a.absB, _mm_mul_pd(b.div, inv)));
        Sq64fcStore(dst + 4, b, imB, _mm_mul_pd(b.absB, _mm_mul_pd(a.div, inv)));
    }
    if (n >= 2) {
        Sq64fcTwo(src, dst);
        src += 4;
        dst += 4;
        n -= 2;
    }
    if (n > 0) {
        double buf[4] = {Ld(src), Ld(src + 1), 1.0, 0.0};
        Sq64fcTwo(buf, buf);
        St(dst, buf[0]);
        St(dst + 1, buf[1]);
    }
}

#endif
