// Integer and complex 16-bit square roots with a scale factor, and the byte
// look-up, of the SSSE3 and SSE4 builds. Nothing in the program calls them.
//
// A real root is the nearest integer to sqrt(x) * 2^-s (ties to even for
// s > 0), saturated to the destination, at every scale: an integer root from
// the double estimate, corrected exactly, then one exact rounding test.
// Complex roots work in double with the power of two applied after the root,
// so no scale leaves the double range.
#pragma once

#include <immintrin.h>

#include <cstdint>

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

// The nearest integer to sqrt(x) * 2^-s for 0 <= x < 2^31, capped at limit.
// No tie exists for s <= 0; for s > 0 the boundary (r + 1/2) 2^s squared is
// the integer (2r + 1)^2 4^(s-1), and a tie goes to the even candidate.
inline uint32_t IsqrtScaled(uint64_t x, int32_t s, uint32_t limit) {
    if (x == 0) return 0;
    if (s <= -16) return limit;  // sqrt(1) * 2^16 is beyond every destination
    if (s <= 0) {
        const uint64_t big = x << (-2 * s);
        const uint64_t r = IsqrtFloor(big);
        const uint64_t v = r + (big > r * r + r ? 1 : 0);
        return v > limit ? limit : static_cast<uint32_t>(v);
    }
    if (s > 20) return 0;  // roots stay below 2^16, so 2^-17 brings them below one half
    const uint64_t r = IsqrtFloor(x) >> s;
    const uint64_t bound = (2 * r + 1) * (2 * r + 1) << (2 * s - 2);
    const uint64_t v = r + (x + (r & 1) > bound ? 1 : 0);
    return v > limit ? limit : static_cast<uint32_t>(v);
}

// Signed sources: a negative element gives 0 and is reported.
template <class S>
inline int IsqrtSigned(const S* src, int16_t* dst, int32_t len, int32_t scale) {
    int negative = 0;
    for (int64_t i = 0; i < len; ++i) {
        const S x = Ld(src + i);
        negative |= x < 0;
        St(dst + i, static_cast<int16_t>(x < 0 ? 0 : IsqrtScaled(static_cast<uint64_t>(x), scale, 32767)));
    }
    return negative;
}

inline int16_t Sat16(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// 2^-s for -600 <= s <= 600; beyond that range the root's value is past
// every rounding boundary already.
inline double PowTwoNeg(int32_t s) {
    const int64_t c = s > 600 ? 600 : s < -600 ? -600 : s;
    const uint64_t b = static_cast<uint64_t>(1023 - c) << 52;
    double d;
    __builtin_memcpy(&d, &b, 8);
    return d;
}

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
    for (int64_t i = 0; i < len; ++i)
        PRIM_NS::St(dst + i, static_cast<uint16_t>(PRIM_NS::IsqrtScaled(PRIM_NS::Ld(src + i), scale, 65535)));
}

extern "C" int PRIM_FN(primVecSqrtScaledKernel16s)(const int16_t* src, int16_t* dst, int32_t len, int32_t scale) {
    return PRIM_NS::IsqrtSigned(src, dst, len, scale);
}

extern "C" int PRIM_FN(primVecSqrtScaledKernel32s16s)(const int32_t* src, int16_t* dst, int32_t len, int32_t scale) {
    return PRIM_NS::IsqrtSigned(src, dst, len, scale);
}

// M = the nearest integer to |z|; the parts are the nearest integers to the
// roots of ceil((M + re) / 2) and ceil((M - re) / 2), converted under the
// current rounding control; the imaginary part negative when im is.
extern "C" void PRIM_FN(primVecSqrtKernel16sc)(const int16_t* src, int16_t* dst, int32_t len) {
    for (int64_t i = 0; i < len; ++i) {
        const int32_t re = PRIM_NS::Ld(src + 2 * i), im = PRIM_NS::Ld(src + 2 * i + 1);
        const int64_t m =
            PRIM_NS::IsqrtScaled(static_cast<uint64_t>(int64_t{re} * re + int64_t{im} * im), 0, 0xFFFFFFFFu);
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
