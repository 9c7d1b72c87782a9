// Integer and complex 16-bit square roots with a scale factor, and the byte
// look-up, of the SSSE3 and SSE4 builds. Nothing in the program calls them.
//
// A real root is the nearest integer to sqrt(x) * 2^-s (ties to even for
// s > 0), saturated to the destination, at every scale: the floor of the
// root in double, where every value the kernels need is an exact integer,
// then one exact rounding test.
// Complex roots work in double with the power of two applied after the root,
// so no scale leaves the double range.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "prims/core/prim_build.h"
#include "prims/vector/prim_vector_sqrt.h"
#include "prims/vector/unaligned_impl.h"

#if PRIM_TARGET <= PRIM_TARGET_SSE4

namespace PRIM_NS {
namespace {

// floor(sqrt(x)) for x below 2^62.
inline uint64_t IsqrtFloor(uint64_t x) {
    uint64_t r =
        static_cast<uint64_t>(_mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(static_cast<double>(x)))));
    while (r * r > x) --r;
    while ((r + 1) * (r + 1) <= x) ++r;
    return r;
}

// The nearest integer to sqrt(x): no tie exists, so r + 1 exactly when
// x > r^2 + r.
inline uint64_t NearestRoot(uint64_t x) {
    const uint64_t r = IsqrtFloor(x);
    return r + (x > r * r + r ? 1 : 0);
}

// 2^-s for -600 <= s <= 600; beyond that range the root's value is past
// every rounding boundary already.
inline double PowTwoNeg(int32_t s) {
    const int64_t c = s > 600 ? 600 : s < -600 ? -600 : s;
    const uint64_t b = static_cast<uint64_t>(1023 - c) << 52;
    double d;
    __builtin_memcpy(&d, &b, 8);
    return d;
}

// The real kernels, four elements a step in double, where every value they
// need is an exact integer: X = x 4^-s is capped where the root saturates
// anyway, floor(sqrt(X)) is exact below 2^53, and one comparison rounds.
struct IrParams {
    bool up;          // s > 0: the root is divided
    __m128d factor;   // 4^-s for s <= 0, 2^-s for s > 0
    __m128d quarter;  // 4^(s-1) for s > 0
    __m128d cap, limit;
};

inline IrParams IrMake(int32_t scale, double cap, double limit) {
    IrParams p;
    p.up = scale > 0;
    p.cap = _mm_set1_pd(cap);
    p.limit = _mm_set1_pd(limit);
    if (p.up) {
        const int32_t s = scale > 30 ? 30 : scale;  // past 20 every result is 0
        p.factor = _mm_set1_pd(PowTwoNeg(s));
        p.quarter = _mm_set1_pd(PowTwoNeg(2 - 2 * s));
    } else {
        const int32_t s = scale < -20 ? -20 : scale;  // past -16 every nonzero root saturates
        p.factor = _mm_set1_pd(PowTwoNeg(2 * s));
    }
    return p;
}

inline __m128d IrFloorSqrt(__m128d x) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(_mm_sqrt_pd(x))); }

// Two elements (exact integers, 0 <= x < 2^31) to their rounded, capped roots.
inline __m128d IrRoot2(__m128d x, const IrParams& p) {
    const __m128d one = _mm_set1_pd(1.0);
    if (!p.up) {
        const __m128d big = _mm_min_pd(_mm_mul_pd(x, p.factor), p.cap);
        const __m128d r = IrFloorSqrt(big);
        const __m128d inc = _mm_and_pd(_mm_cmpgt_pd(big, _mm_add_pd(_mm_mul_pd(r, r), r)), one);
        return _mm_min_pd(_mm_add_pd(r, inc), p.limit);
    }
    const __m128i qi = _mm_cvttpd_epi32(_mm_mul_pd(IrFloorSqrt(x), p.factor));
    const __m128d q = _mm_cvtepi32_pd(qi);
    const __m128d odd = _mm_cvtepi32_pd(_mm_and_si128(qi, _mm_set1_epi32(1)));
    const __m128d t = _mm_add_pd(_mm_add_pd(q, q), one);
    const __m128d bound = _mm_mul_pd(_mm_mul_pd(t, t), p.quarter);
    const __m128d inc = _mm_and_pd(_mm_cmpgt_pd(_mm_add_pd(x, odd), bound), one);
    return _mm_min_pd(_mm_add_pd(q, inc), p.limit);
}

// Four non-negative 32-bit elements to four 32-bit roots.
inline __m128i IrRoot4(__m128i x, const IrParams& p) {
    const __m128d lo = IrRoot2(_mm_cvtepi32_pd(x), p);
    const __m128d hi = IrRoot2(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, _MM_SHUFFLE(3, 2, 3, 2))), p);
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
}

// Loads four elements as 32-bit lanes, negatives made 0 and gathered.
template <class S>
inline __m128i IrLoad4(const S* s, __m128i& negative) {
    __m128i x;
    if constexpr (sizeof(S) == 4) {
        x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    } else {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
        x = std::is_signed_v<S> ? _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)
                                : _mm_unpacklo_epi16(v, _mm_setzero_si128());
    }
    const __m128i neg = _mm_srai_epi32(x, 31);
    negative = _mm_or_si128(negative, neg);
    return _mm_andnot_si128(neg, x);
}

template <class D>
inline void IrStore4(D* d, __m128i r) {
    __m128i packed;
    if constexpr (std::is_signed_v<D>) {
        packed = _mm_packs_epi32(r, r);
    } else {  // 0..65535 without SSE4.1
        const __m128i bias = _mm_set1_epi32(32768);
        packed = _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(r, bias), _mm_sub_epi32(r, bias)), _mm_set1_epi16(-32768));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), packed);
}

// Every element; returns whether any was negative. In place allowed (each
// group is read before it is written).
template <class S, class D>
inline int IrRun(const S* src, D* dst, int32_t len, int32_t scale) {
    const double limit = std::is_signed_v<D> ? 32767.0 : 65535.0;
    const IrParams p = IrMake(scale, std::is_signed_v<D> ? 2147483648.0 : 4294967296.0, limit);
    __m128i negative = _mm_setzero_si128();
    int64_t n = len;
    for (; n >= 4; n -= 4, src += 4, dst += 4) IrStore4(dst, IrRoot4(IrLoad4(src, negative), p));
    if (n > 0) {
        S in[4] = {};
        D out[4];
        __builtin_memcpy(in, src, static_cast<uint64_t>(n) * sizeof(S));
        IrStore4(out, IrRoot4(IrLoad4(in, negative), p));
        __builtin_memcpy(dst, out, static_cast<uint64_t>(n) * sizeof(D));
    }
    return _mm_movemask_epi8(negative) != 0;
}

inline int16_t Sat16(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// Limited to the 32-bit range, converted under the current rounding control.
inline int32_t ToInt32Limited(double v) {
    v = v > 2147483647.0 ? 2147483647.0 : v < -2147483648.0 ? -2147483648.0 : v;
    return _mm_cvtsd_si32(_mm_set_sd(v));
}
inline double Sqrt64(double v) { return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(v))); }

// |z| of a 16-bit pair; the one sum that overflows 32 bits, 2^31, is exact.
inline double Modulus(int32_t re, int32_t im) {
    return Sqrt64(static_cast<double>(static_cast<int64_t>(re) * re + static_cast<int64_t>(im) * im));
}

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primVecSqrtScaledKernel16u)(const uint16_t* src, uint16_t* dst, int32_t len, int32_t scale) {
    PRIM_NS::IrRun(src, dst, len, scale);
}

extern "C" int PRIM_FN(primVecSqrtScaledKernel16s)(const int16_t* src, int16_t* dst, int32_t len, int32_t scale) {
    return PRIM_NS::IrRun(src, dst, len, scale);
}

extern "C" int PRIM_FN(primVecSqrtScaledKernel32s16s)(const int32_t* src, int16_t* dst, int32_t len, int32_t scale) {
    return PRIM_NS::IrRun(src, dst, len, scale);
}

// M = the nearest integer to |z|; the parts are the nearest integers to the
// roots of ceil((M + re) / 2) and ceil((M - re) / 2), converted under the
// current rounding control; the imaginary part negative when im is.
extern "C" void PRIM_FN(primVecSqrtKernel16sc)(const int16_t* src, int16_t* dst, int32_t len) {
    for (int64_t i = 0; i < len; ++i) {
        const int32_t re = PRIM_NS::Ld(src + 2 * i), im = PRIM_NS::Ld(src + 2 * i + 1);
        const int64_t m = PRIM_NS::NearestRoot(static_cast<uint64_t>(int64_t{re} * re + int64_t{im} * im));
        const int64_t a = m + re, b = m - re;  // both >= 0
        const int32_t p = static_cast<int32_t>((a >> 1) + (a & 1)), n = static_cast<int32_t>((b >> 1) + (b & 1));
        const int32_t rp = _mm_cvtss_si32(_mm_sqrt_ss(_mm_set_ss(static_cast<float>(p))));
        const int32_t rn = _mm_cvtss_si32(_mm_sqrt_ss(_mm_set_ss(static_cast<float>(n))));
        PRIM_NS::St(dst + 2 * i, PRIM_NS::Sat16(rp));
        PRIM_NS::St(dst + 2 * i + 1, PRIM_NS::Sat16(im < 0 ? -rn : rn));
    }
}

// Direct form: sqrt((|z| + re) / 2) and sqrt((|z| - re) / 2), times 2^-s.
extern "C" void PRIM_FN(primVecSqrtScaledKernel16sc)(const int16_t* src, int16_t* dst, int32_t len, int32_t scale) {
    const double f = PRIM_NS::PowTwoNeg(scale);
    for (int64_t i = 0; i < len; ++i) {
        const int32_t re = PRIM_NS::Ld(src + 2 * i), im = PRIM_NS::Ld(src + 2 * i + 1);
        const double z = PRIM_NS::Modulus(re, im);
        const double pr = PRIM_NS::Sqrt64((z + re) * 0.5) * f, pi = PRIM_NS::Sqrt64((z - re) * 0.5) * f;
        PRIM_NS::St(dst + 2 * i, PRIM_NS::Sat16(PRIM_NS::ToInt32Limited(pr)));
        PRIM_NS::St(dst + 2 * i + 1, PRIM_NS::Sat16(PRIM_NS::ToInt32Limited(im < 0 ? -pi : pi)));
    }
}

// Cancellation-free form: t = sqrt((|z| + |re|) / 2), u = |im| / (2 t) (0 when
// t is), both times 2^-s.
extern "C" void PRIM_FN(primVecSqrtScaledClampedKernel16sc)(const int16_t* src, int16_t* dst, int32_t len,
                                                            int32_t scale) {
    const double f = PRIM_NS::PowTwoNeg(scale);
    for (int64_t i = 0; i < len; ++i) {
        const int32_t re = PRIM_NS::Ld(src + 2 * i), im = PRIM_NS::Ld(src + 2 * i + 1);
        const double z = PRIM_NS::Modulus(re, im);
        const double absRe = re < 0 ? -re : re, absIm = im < 0 ? -im : im;
        const double t = PRIM_NS::Sqrt64((z + absRe) * 0.5);
        const double u = t == 0.0 ? 0.0 : absIm * 0.5 / t;
        const double pr = (re >= 0 ? t : u) * f, pi = (re >= 0 ? u : t) * f;
        PRIM_NS::St(dst + 2 * i, PRIM_NS::Sat16(PRIM_NS::ToInt32Limited(pr)));
        PRIM_NS::St(dst + 2 * i + 1, PRIM_NS::Sat16(PRIM_NS::ToInt32Limited(im < 0 ? -pi : pi)));
    }
}

// One indexed read per element; each byte is read before it is written, so
// the vector may be mapped in place.
extern "C" void PRIM_FN(primVecLookupKernel8u)(const uint8_t* src, uint8_t* dst, int32_t len, const uint8_t* table) {
    for (int64_t i = 0; i < len; ++i) dst[i] = table[src[i]];
}

#endif
