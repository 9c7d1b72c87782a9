// The double arithmetic of the table builders, in two groups: the SSSE3, SSE4
// and AVX builds round every product and sum; the AVX2 and AVX-512 builds
// fuse as their formulas say. Scalar and vector forms of one group compute the
// same bits, so how entries are grouped never changes a table.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace lut {

// ---- double vectors: 2 lanes in the SSE builds, 4 from AVX on ----

#if PRIM_TARGET >= PRIM_TARGET_AVX
typedef __m256d DV;
constexpr int kLanes = 4;
static inline DV DSet1(double x) { return _mm256_set1_pd(x); }
static inline DV DAdd(DV a, DV b) { return _mm256_add_pd(a, b); }
static inline DV DSub(DV a, DV b) { return _mm256_sub_pd(a, b); }
static inline DV DMul(DV a, DV b) { return _mm256_mul_pd(a, b); }
static inline DV DRamp(double x0) { return _mm256_set_pd(x0 + 3, x0 + 2, x0 + 1, x0); }
// Entries of a lane: 0 below 0 and for NaN, 65535 from 65535 on, else the
// integer part; MAXPD returns its second operand for a NaN.
static inline __m128i DEntries32(DV y) {
    y = _mm256_min_pd(_mm256_max_pd(y, _mm256_setzero_pd()), _mm256_set1_pd(65535.0));
    return _mm256_cvttpd_epi32(y);
}
#else
typedef __m128d DV;
constexpr int kLanes = 2;
static inline DV DSet1(double x) { return _mm_set1_pd(x); }
static inline DV DAdd(DV a, DV b) { return _mm_add_pd(a, b); }
static inline DV DSub(DV a, DV b) { return _mm_sub_pd(a, b); }
static inline DV DMul(DV a, DV b) { return _mm_mul_pd(a, b); }
static inline DV DRamp(double x0) { return _mm_set_pd(x0 + 1, x0); }
static inline __m128i DEntries32(DV y) {
    y = _mm_min_pd(_mm_max_pd(y, _mm_setzero_pd()), _mm_set1_pd(65535.0));
    return _mm_cvttpd_epi32(y);
}
#endif

static inline uint16_t Entry(double y) {
    double z = y > 0.0 ? y : 0.0;  // NaN gives 0
    z = z < 65535.0 ? z : 65535.0;
    return uint16_t(int32_t(z));
}

// Eight 32-bit entries in 0..65535 (two vectors of four) to 16 bits.
static inline __m128i Pack8(__m128i lo, __m128i hi) {
    const __m128i bias = _mm_set1_epi32(32768);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(lo, bias), _mm_sub_epi32(hi, bias));
    return _mm_xor_si128(packed, _mm_set1_epi16(int16_t(0x8000)));
}

// Eight lanes of y, as 8 / kLanes vectors, to eight entries.
static inline __m128i Entries8(const DV* y) {
#if PRIM_TARGET >= PRIM_TARGET_AVX
    return Pack8(DEntries32(y[0]), DEntries32(y[1]));
#else
    return Pack8(_mm_unpacklo_epi64(DEntries32(y[0]), DEntries32(y[1])),
                 _mm_unpacklo_epi64(DEntries32(y[2]), DEntries32(y[3])));
#endif
}

// ---- the line of a linear segment ----

#if PRIM_TARGET >= PRIM_TARGET_AVX2
static inline double LineIntercept(double level, double value, double s) {
    return __builtin_fma(-level, s, value + 0.5);
}
static inline double LineY(double x, double s, double c) { return __builtin_fma(x, s, c); }
static inline DV LineYV(DV x, DV s, DV c) { return _mm256_fmadd_pd(x, s, c); }
#else
static inline double LineIntercept(double level, double value, double s) { return (value + 0.5) - level * s; }
static inline double LineY(double x, double s, double c) { return x * s + c; }
static inline DV LineYV(DV x, DV s, DV c) { return DAdd(DMul(x, s), c); }
#endif

// ---- the cubic of a window ----

// q(t) = h + p1 t + p2 t^2 + p3 t^3, t counted from the window's second level.
struct Cubic {
    double p1, p2, p3, h;
};

// Offsets a, b, c of the window's levels and H, I, K of its values from its
// second point; h is the second value plus one half.
#if PRIM_TARGET >= PRIM_TARGET_AVX2
static inline Cubic CubicThrough(double a, double b, double c, double H, double I, double K, double h) {
    const double a2 = a * a, a3 = a * a2, b2 = b * b, b3 = b * b2, c2 = c * c, c3 = c * c2;
    const double u = __builtin_fma(a2, b, -a3);
    const double v = __builtin_fma(c2, a, -c3);
    const double w = __builtin_fma(c2, b, -c3);
    const double b2u = b2 * u, a2v = a2 * v, b2w = b2 * w;
    const double D = __builtin_fma(-b2u, c, __builtin_fma(-a2v, b, b2w * a));
    const double r = 1.0 / D;
    Cubic k;
    k.p1 = __builtin_fma(r, __builtin_fma(b2w, H, -(b2u * K)), -((r * I) * a2v));
    k.p2 = r * __builtin_fma(I, __builtin_fma(a3, c, -(c3 * a)),
                             __builtin_fma(K, __builtin_fma(-a3, b, b3 * a), H * __builtin_fma(-b3, c, c3 * b)));
    k.p3 = r * __builtin_fma(K, __builtin_fma(a2, b, -(b2 * a)),
                             __builtin_fma(I, __builtin_fma(-a2, c, c2 * a), H * __builtin_fma(b2, c, -(c2 * b))));
    k.h = h;
    return k;
}
static inline double CubicQ(const Cubic& k, double t) {
    return __builtin_fma(__builtin_fma(__builtin_fma(k.p3, t, k.p2), t, k.p1), t, k.h);
}
static inline DV CubicQV(const Cubic& k, DV t) {
    const DV p = _mm256_fmadd_pd(_mm256_fmadd_pd(DSet1(k.p3), t, DSet1(k.p2)), t, DSet1(k.p1));
    return _mm256_fmadd_pd(p, t, DSet1(k.h));
}
#else
static inline Cubic CubicThrough(double a, double b, double c, double H, double I, double K, double h) {
    const double a2 = a * a, a3 = a * a2, b2 = b * b, b3 = b * b2, c2 = c * c, c3 = c * c2;
    const double m1 = b2 * a3 - a2 * b3;
    const double m2 = a2 * c3 - c2 * a3;
    const double m3 = c2 * b3 - b2 * c3;
    const double D = c * m1 + (b * m2 + a * m3);
    const double r = 1.0 / D;
    Cubic k;
    k.p1 = (m1 * K + (m2 * I + m3 * H)) * r;
    k.p2 = ((c * a3 - a * c3) * I + ((a * b3 - b * a3) * K + (b * c3 - c * b3) * H)) * r;
    k.p3 = ((b * a2 - a * b2) * K + ((a * c2 - c * a2) * I + (c * b2 - b * c2) * H)) * r;
    k.h = h;
    return k;
}
// Two evaluation orders; which one an entry takes depends on its place in
// its interval (the builders say which).
static inline double CubicFormA(const Cubic& k, double t) {
    const double tt = t * t;
    return ((k.p1 * t + k.h) + (k.p3 * t) * tt) + tt * k.p2;
}
static inline double CubicFormB(const Cubic& k, double t) {
    const double tt = t * t;
    return (k.p3 * tt + k.p1) * t + (tt * k.p2 + k.h);
}
static inline DV CubicFormAV(const Cubic& k, DV t) {
    const DV tt = DMul(t, t);
    return DAdd(DAdd(DAdd(DMul(DSet1(k.p1), t), DSet1(k.h)), DMul(DMul(DSet1(k.p3), t), tt)), DMul(tt, DSet1(k.p2)));
}
#endif

}  // namespace lut
}  // namespace PRIM_NS
