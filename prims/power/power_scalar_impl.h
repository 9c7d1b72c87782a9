// The scalar routines that finish the elements a vector formula cannot serve:
// square root and inverse square root correctly rounded from double precision,
// the 1.5th power by its interval table, and x^y in double precision with every
// special case. Each build exports its own copy; the AVX2 copies fuse the
// multiply-adds marked below, every other copy rounds each step.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "prims/core/bits.h"
#include "prims/core/prim_build.h"
#include "prims/core/prim_types.h"
#include "prims/power/power_kernels.h"
#include "prims/power/power_tables.h"

namespace PRIM_NS {
namespace {

constexpr bool kScalarFused = PRIM_TARGET == PRIM_TARGET_AVX2;
constexpr uint32_t kDefaultNan = 0xFFC00000u;

// a * b + c, fused in the builds whose scalar copies fuse.
inline double MulAddD(double a, double b, double c) {
#if PRIM_TARGET == PRIM_TARGET_AVX2
    return _mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
#else
    return a * b + c;
#endif
}
inline float MulAddF(float a, float b, float c) {
#if PRIM_TARGET == PRIM_TARGET_AVX2
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
#else
    return a * b + c;
#endif
}

// Square root of one element.
inline int32_t HalfLane(const float* xp, float* out) {
    const float x = *xp;
    const uint32_t b = Bits32(x);
    if ((b & 0x7F800000u) == 0x7F800000u) {
        if (b == 0xFF800000u) {
            *out = Float32(kDefaultNan);
            return kPrimWarnDomain;
        }
        *out = x + x;
        return kPrimOk;
    }
    if ((b & 0x7FFFFFFFu) == 0) {
        *out = x;
        return kPrimOk;
    }
    if (b >> 31) {
        *out = Float32(kDefaultNan);
        return kPrimWarnDomain;
    }
    double v = x;
    int32_t k = 0;
    if (b < 0x00800000u) {
        v *= 0x1p200;
        k = 100;
    }
    const uint64_t vb = Bits64(v);
    const int32_t e = int32_t((vb >> 52) & 0x7FF) - 1023;
    const int32_t p = e & 1;
    const double m = Double64((vb & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull) * PrimSqrtSeedTable[512 + p];
    const double y0 = PrimSqrtSeedTable[256 * p + int32_t((vb >> 44) & 0xFF)];
    double h = 0.5 * y0;
    double g = y0 * m;
    for (int it = 0; it < 3; ++it) {
        const double r = MulAddD(-g, h, 0.5);
        g = MulAddD(g, r, g);
        h = MulAddD(h, r, h);
    }
    const double c = 134217729.0 * g;
    const double hi = c - (c - g);
    const double lo = g - hi;
    double q;
    if constexpr (PRIM_TARGET == PRIM_TARGET_AVX)
        q = (m - lo * lo) + (-hi - 2.0 * lo) * hi;
    else
        q = MulAddD(-lo, lo, MulAddD(-2.0 * hi, lo, MulAddD(-hi, hi, m)));
    g = MulAddD(h, q, g);
    const double scale = Double64(uint64_t((e - p) / 2 - k + 1023) << 52);
    *out = float(g * scale);
    return kPrimOk;
}

// x^-0.5 of one element.
inline int32_t MinusHalfLane(const float* xp, float* out) {
    const float x = *xp;
    const uint32_t b = Bits32(x);
    if ((b & 0x7F800000u) == 0x7F800000u) {
        if (b == 0x7F800000u) {
            *out = 0.0f;
            return kPrimOk;
        }
        *out = x / Opaque(x);
        return b == 0xFF800000u ? kPrimWarnDomain : kPrimOk;
    }
    if ((b & 0x7FFFFFFFu) == 0) {
        *out = 1.0f / x;
        return kPrimWarnDivByZero;
    }
    if (b >> 31) {
        *out = Float32(kDefaultNan);
        return kPrimWarnDomain;
    }
    const uint64_t db = Bits64(double(x));
    const int32_t e = int32_t((db >> 52) & 0x7FF) - 1023;
    const int32_t p = e & 1;
    const int32_t k = (e - p) / 2;
    const double m = Double64((db & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    const double mm = p ? 2.0 * m : m;
    const int32_t j = int32_t(((m - 1.0) * 32.0 + 0x1.8p52) - 0x1.8p52);  // nearest, ties to even
    const double g = PrimMinusHalfSeedTable[32 * p + j];
    double c = 0x1p27 * mm;
    const double mh = c - (c - mm);
    const double ml = mm - mh;
    const double s = g * g;
    const double u = MulAddD(-s, mh, 1.0);
    const double t = u - ml * s;
    c = 0x1p27 * u;
    const double uh = c - (c - u);
    const double ul = u - uh;
    double poly = 0.19612130511003417;
    poly = MulAddD(t, poly, 0.20955021595391707);
    poly = MulAddD(t, poly, 0.2255860271293048);
    poly = MulAddD(t, poly, 0.24609374072343038);
    poly = MulAddD(t, poly, 0.273437499993323);
    poly = MulAddD(t, poly, 0.3125000000002777);
    poly = MulAddD(t, poly, 0.37500000000000006);
    const double q = (poly * t) * t;
    const double corr = MulAddD(-0.5, MulAddD(ml, s, -ul), q);
    const double a = (0.5 * g) * uh;
    const double sum = g + a;
    const double err = (g - sum) + a;
    const double y = MulAddD(g, corr, err) + sum;
    *out = float(y * Double64(uint64_t(1023 - k) << 52));
    return kPrimOk;
}

// x^1.5 of one element, in single precision by the interval table.
inline int32_t ThreeHalvesLane(const float* xp, float* out) {
    const float x = *xp;
    const uint32_t b = Bits32(x);
    const uint32_t mag = b & 0x7FFFFFFFu;
    if ((b & 0x7F800000u) == 0x7F800000u && (b & 0x007FFFFFu)) {
        *out = x;  // bit for bit, a signalling NaN included
        return kPrimOk;
    }
    if (b == 0x7F800000u) {
        *out = x;
        return kPrimOk;
    }
    if (mag == 0) {
        *out = 0.0f;
        return kPrimOk;
    }
    if (b >> 31) {
        *out = Float32(kDefaultNan);
        return kPrimWarnDomain;
    }
    if (mag > 0x6A214517u || mag < 0x0D000000u) {
        *out = x * Opaque(x);
        return kPrimOk;
    }
    const bool scaled = mag < 0x16000000u;
    const uint32_t a = Bits32(scaled ? x * 0x1p60f : x);
    const uint32_t e = a >> 23;
    const uint32_t j = (a >> 18) & 31;
    const uint32_t q = (e - 1) & 1;
    const uint32_t n = (e - 1) >> 1;
    const float d = Float32((a & 0x7FFFFFu) | 0xBF800000u) - Float32((a & 0x7C0000u) | 0xBF820000u);
    const float w = d * PrimThreeHalvesIntervalTable.r[j];
    float poly = MulAddF(std::bit_cast<float>(0xBFC00465u), w, std::bit_cast<float>(0x3CC00366u));
    poly = MulAddF(poly, w, -0.0625f);
    poly = MulAddF(poly, w, 0.375f);
    poly = MulAddF(poly, w, 1.5f);
    const float t = w * poly;
    const float* hl = PrimThreeHalvesIntervalTable.headTail[32 * q + j];
    const float z = hl[0] + (t * hl[0] + hl[1]);
    float y = z * Float32((n << 24) + (n << 23) - 0x1F000000u);
    if (scaled) y *= 0x1p-90f;
    *out = y;
    return kPrimOk;
}

// Classification of a float exponent as a double.
inline bool IsIntegerD(double y) {
    const uint64_t yb = Bits64(y);
    const int32_t e = int32_t((yb >> 52) & 0x7FF) - 1023;
    if (e >= 52) return e != 1024;  // infinities and NaN are not integers
    if (e < 0) return (yb & 0x7FFFFFFFFFFFFFFFull) == 0;
    return (yb & (0x000FFFFFFFFFFFFFull >> e)) == 0;
}
inline bool IsOddD(double y) {
    const uint64_t yb = Bits64(y);
    const int32_t e = int32_t((yb >> 52) & 0x7FF) - 1023;
    if (e < 0 || e > 52 || !IsIntegerD(y)) return false;
    return ((((yb & 0x000FFFFFFFFFFFFFull) | 0x0010000000000000ull) >> (52 - e)) & 1) != 0;
}

inline uint32_t HighWord(double d) { return uint32_t(Bits64(d) >> 32); }
inline int32_t BiasedExponent(double d) { return int32_t((Bits64(d) >> 52) & 0x7FF); }

// Splits a double into a head of at most 26 significant bits and the rest.
inline void Split(double v, double& hi, double& lo) {
    const double c = 134217729.0 * v;
    hi = c - (c - v);
    lo = v - hi;
}

// s * |x|^y for a finite, non-zero x and a finite y, in double precision.
inline float PowCore(double ax, double y, double s) {
    constexpr double kH = 0x1.715474p+0;  // 1/ln 2 cut to 24 significant bits
    const uint64_t xb = Bits64(ax);
    const uint32_t f20 = HighWord(ax) & 0xFFFFFu;
    int32_t e = int32_t((xb >> 52) & 0x7FF) - 1023;
    if (f20 >= 0x7C000u) ++e;
    const double m = Double64((xb & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    const int32_t d1 = int32_t(((f20 & 0xFC000u) + 0x4000u) >> 15);
    const double* s1 = PrimPowLog2Stage1Table[d1];
    const double m1 = m * s1[0];
    const int32_t d2 = int32_t(((HighWord(m1) & 0xFC00u) + 0x400u) >> 11);
    const double* s2 = PrimPowLog2Stage2Table[d2];
    const double m2 = m1 * s2[0];
    const int32_t d3 = int32_t(((HighWord(m2) & 0xFF0u) + 0x10u) >> 5);
    const double* s3 = PrimPowLog2Stage3Table[d3];
    const double m3 = m2 * s3[0];
    const double r = (s1[0] * s2[0]) * s3[0];

    const double o = ((double(e) + s1[1]) + s2[1]) + s3[1];
    const double lLo = s1[2] + (s2[2] + s3[2]);
    const double n = m3 - kH;
    double mh, ml, rh, rl;
    Split(m, mh, ml);
    Split(r, rh, rl);
    const double sErr = (((mh * rh - m3) + mh * rl) + ml * rh) + ml * rl;  // m * r - m3
    const double p = o + n;
    const double a = n + (o - p);

    const int32_t range = BiasedExponent(y) + BiasedExponent(p);
    if (range >= 2057) {
        const bool grows = (y > 0) == (p > 0);
        const double big = grows ? Opaque(0x1p1023) * Opaque(0x1p1023) : Opaque(0x1p-1022) * Opaque(0x1p-1022);
        return float(s * big);
    }
    if (range <= 1984) return float(s * (1.0 + 0x1p-1022));

    const double n1 = n + sErr;
    double w = MulAddD(-0.08325619496470027, n1, 0.16015105075870564);
    w = MulAddD(w, n1, -0.3465736568077919);
    w = MulAddD(w, n1, 9.597935033233503e-08);
    w = w * n1;
    const double x1 = p + w;
    const double e1 = (p - x1) + w;
    const double g = lLo + (sErr + a);
    const double xs = x1 + g;
    const double e2 = (x1 - xs) + g;

    double xh, xl, yh, yl;
    Split(xs, xh, xl);
    Split(y, yh, yl);
    const double tHi = yh * xh;
    const double tLo = MulAddD(e2 + e1, y, ((yh * xl + xl * yl) + xh * yl));

    constexpr double kShifter = 52776558133248.0;  // 3 * 2^44
    const double z = tHi + kShifter;
    const int32_t zl = int32_t(uint32_t(Bits64(z)));
    const int32_t j = zl & 0x7F;
    const int32_t k = zl >> 7;
    const double v = (tHi - (z - kShifter)) + tLo;
    double poly = MulAddD(0.0013333558146428443, v, 0.009618129107628477);
    poly = MulAddD(poly, v, 0.05550410866482158);
    poly = MulAddD(poly, v, 0.24022650695910072);
    poly = MulAddD(poly, v, 0.6931471805599453);
    poly = poly * v;
    const double yv = MulAddD(poly, PrimPowExp2Table[j][0], PrimPowExp2Table[j][1]) + PrimPowExp2Table[j][0];

    const int32_t ey = BiasedExponent(yv) + k - 1023;
    if (ey >= 1024) return float(s * (Opaque(0x1p1023) * Opaque(0x1p1023)));
    if (ey >= -1022) {
        const double scaled = Double64((Bits64(yv) & 0x800FFFFFFFFFFFFFull) | (uint64_t(ey + 1023) << 52));
        return float(s * scaled);
    }
    // Far below the float range: a zero of the result's sign.
    return float(s * (Opaque(0x1p-1022) * Opaque(0x1p-1022)));
}

// x^y of one element with the special cases of the power function.
inline int32_t PowLane(const float* xp, const float* yp, float* out) {
    const float xf = *xp, yf = *yp;
    const double x = xf, y = yf;
    const uint32_t xb = Bits32(xf), yb = Bits32(yf);
    if ((yb & 0x7FFFFFFFu) == 0 || xb == 0x3F800000u) {
        *out = 1.0f;
        return kPrimOk;
    }
    const bool xNan = (xb & 0x7FFFFFFFu) > 0x7F800000u, yNan = (yb & 0x7FFFFFFFu) > 0x7F800000u;
    if (xNan || yNan) {
        *out = xf + yf;
        return kPrimOk;
    }
    const bool odd = IsOddD(y);
    const bool yInf = (yb & 0x7FFFFFFFu) == 0x7F800000u;
    if ((xb & 0x7FFFFFFFu) == 0) {
        const bool negativeZero = (xb >> 31) && odd;
        if (y < 0) {
            *out = negativeZero ? -__builtin_inff() : __builtin_inff();
            return kPrimWarnDomain;
        }
        *out = negativeZero ? -0.0f : 0.0f;
        return kPrimOk;
    }
    if (xb == 0xBF800000u) {
        if (odd) {
            *out = -1.0f;
            return kPrimOk;
        }
        if (yInf || IsIntegerD(y)) {
            *out = 1.0f;
            return kPrimOk;
        }
        *out = Float32(kDefaultNan);
        return kPrimWarnDomain;
    }
    const bool xInf = (xb & 0x7FFFFFFFu) == 0x7F800000u;
    const double sign = (x < 0 && odd) ? -1.0 : 1.0;
    if (xInf || yInf) {
        if (!xInf && (xb & 0x7FFFFFFFu) < 0x3F800000u) {
            *out = y < 0 ? __builtin_inff() : 0.0f;
            return kPrimOk;
        }
        *out = y < 0 ? float(sign * 0.0) : float(sign * (x * x * y));
        return kPrimOk;
    }
    if (x < 0 && !IsIntegerD(y)) {
        *out = Float32(kDefaultNan);
        return kPrimWarnDomain;
    }
    *out = PowCore(x < 0 ? -x : x, y, sign);
    return kPrimOk;
}

}  // namespace
}  // namespace PRIM_NS

// The exported copies of this build.
extern "C" int32_t PRIM_FN(primPowHalfSpecialLane32f)(const float* x, float* result) noexcept {
    return PRIM_NS::HalfLane(x, result);
}
extern "C" int32_t PRIM_FN(primPowMinusHalfSpecialLane32f)(const float* x, float* result) noexcept {
    return PRIM_NS::MinusHalfLane(x, result);
}
extern "C" int32_t PRIM_FN(primPowThreeHalvesSpecialLane32f)(const float* x, float* result) noexcept {
    return PRIM_NS::ThreeHalvesLane(x, result);
}
extern "C" int32_t PRIM_FN(primPowSpecialLane32f)(const float* x, const float* y, float* result) noexcept {
    return PRIM_NS::PowLane(x, y, result);
}
