// The kernels of x^(1/3), x^(2/3) and x^(-1/3) by the interval method of the
// SSE and AVX builds, with their one-element routines. The mantissa is split
// at the centre c_k of one of 32 intervals of [1, 2) and the exponent divided
// by three with a small integer product; a short series finishes the root.
// The AVX-512 kernels of these operations are in that build's unit.
#pragma once

#include <cmath>

#include "prims/power/power_kernels_impl.h"

namespace PRIM_NS {
namespace {

constexpr float F32(uint32_t bits) { return std::bit_cast<float>(bits); }

// Zeros, denormals, infinities and NaN, whatever the sign: one subtraction
// and one signed comparison on the magnitude.
template <int W>
Vm<W> NotNormal(Vf<W> x) {
    using S = Simd<W>;
    const auto magnitude = S::AndI(S::AsI(x), S::SetI(0x7FFFFFFF));
    return S::GtI(S::SubI(magnitude, S::SetI(int32_t(0x80800000u))), S::SetI(int32_t(0xFEFFFFFFu)));
}

// c[0] + t (c[1] + t (c[2] + ...)), from the top coefficient down.
template <int W, bool kFused, size_t N>
[[gnu::always_inline]] inline Vf<W> Horner(Vf<W> t, const float (&c)[N]) {
    using S = Simd<W>;
    auto p = S::Set(c[N - 1]);
    for (size_t i = N - 1; i-- > 0;) p = MulAdd<W, kFused>(p, t, S::Set(c[i]));
    return p;
}

// x^(1/3): the scale is +-2^(q - 42) with the sign of x.
struct CubeRoot {
    static const PrimRootInterval& Table() { return PrimOneThirdIntervalTable; }
    static constexpr float kMediumSeries[] = {F32(0x3EAAAC91u), F32(0xBDE3A962u)};
    static constexpr float kHighSeries[] = {F32(0x3EAAAAABu), F32(0xBDE38E39u), F32(0x3D7CD6EAu), F32(0xBD288F47u)};
    static constexpr float kLowSeries[] = {F32(0x3EAAAAABu)};
    template <int W>
    static typename Simd<W>::I ScaleBits(typename Simd<W>::I b, typename Simd<W>::I q) {
        using S = Simd<W>;
        return S::OrI(S::template Shl<23>(S::AddI(q, S::SetI(85))), S::AndI(b, S::SetI(int32_t(0x80000000u))));
    }
};

// x^(-1/3): the scale is +-2^(42 - q) with the sign of x.
struct InverseCubeRoot {
    static const PrimRootInterval& Table() { return PrimMinusOneThirdIntervalTable; }
    static constexpr float kMediumSeries[] = {F32(0xBEAAAAABu), F32(0x3E638E39u), F32(0xBE30FCD7u)};
    static constexpr float kHighSeries[] = {F32(0xBEAAAAABu), F32(0x3E638E39u), F32(0xBE30FCD7u), F32(0x3E137D5Eu)};
    static constexpr float kLowSeries[] = {F32(0xBEAAAAABu)};
    template <int W>
    static typename Simd<W>::I ScaleBits(typename Simd<W>::I b, typename Simd<W>::I q) {
        using S = Simd<W>;
        const auto sign = S::AndI(S::template Shr<23>(b), S::SetI(0x100));
        return S::template Shl<23>(S::SubI(S::OrI(sign, S::SetI(169)), q));
    }
};

// x = +-2^(3q + j - 126) c_k (1 + t), t = (m - c_k)/c_k; the root is the
// scale times the table's (2^j c_k)^p times the series in t. Special lanes
// read entry 0, so that no lane leaves the table.
template <int W, class Fn, Member kMember, bool kFused>
[[gnu::always_inline]] inline Vf<W> RootInterval(Vf<W> x, Vm<W> special) {
    using S = Simd<W>;
    const PrimRootInterval& table = Fn::Table();
    const auto b = S::AsI(x);
    const auto k = S::AndI(S::template Shr<18>(b), S::SetI(31));
    const auto negM = S::AsF(S::OrI(S::AndI(b, S::SetI(0x007FFFFF)), S::SetI(int32_t(0xBF800000u))));
    const auto negC = S::AsF(S::OrI(S::AndI(b, S::SetI(0x007E0000)), S::SetI(int32_t(0xBF820000u))));
    const auto t = S::Mul(S::Gather(table.r, k, 1, 0), S::Sub(negM, negC));
    const auto e = S::AndI(S::template Shr<23>(b), S::SetI(0xFF));
    const auto q = S::template Shr<12>(S::MulSmall(e, 1365));
    const auto j = S::SubI(S::SubI(e, S::SetI(1)), S::AddI(q, S::AddI(q, q)));
    const auto index = S::AsI(S::Select(special, S::Set(0.0f), S::AsF(S::AddI(S::template Shl<5>(j), k))));
    const auto scale = S::AsF(Fn::template ScaleBits<W>(b, q));
    if constexpr (kMember == kHigh) {
        const auto hi = S::Mul(scale, S::Gather(&table.pair[0][0], index, 2, 0));
        const auto lo = S::Mul(scale, S::Gather(&table.pair[0][0], index, 2, 1));
        const auto p = Horner<W, kFused>(t, Fn::kHighSeries);
        return S::Add(hi, MulAdd<W, kFused>(p, S::Mul(t, hi), lo));
    } else {
        const auto y0 = S::Mul(scale, S::Gather(table.root, index, 1, 0));
        const auto p = [&] {
            if constexpr (kMember == kMedium)
                return Horner<W, kFused>(t, Fn::kMediumSeries);
            else
                return Horner<W, kFused>(t, Fn::kLowSeries);
        }();
        return MulAdd<W, kFused>(S::Mul(t, y0), p, y0);
    }
}

// The cube root of one element: the high formula with every step rounded,
// denormals scaled into the normal range and back.
inline int32_t OneThirdLane(const float* xp, float* out) {
    const float x = *xp;
    const uint32_t b = Bits32(x);
    if ((b & 0x7F800000u) == 0x7F800000u) {
        *out = x + x;
        return kPrimOk;
    }
    if ((b & 0x7FFFFFFFu) == 0) {
        *out = x;
        return kPrimOk;
    }
    const bool denormal = (b & 0x7F800000u) == 0;
    const float v = denormal ? x * 0x1p126f : x;
    const __m128 y = RootInterval<4, CubeRoot, kHigh, false>(_mm_set_ss(v), _mm_setzero_ps());
    *out = _mm_cvtss_f32(y) * (denormal ? 0x1p-42f : 1.0f);
    return kPrimOk;
}

template <class Fn, Member kMember, int32_t (*kLane)(const float*, float*)>
struct RootIntervalOp : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        special = NotNormal<W>(x);
        return RootInterval<W, Fn, kMember, kAvx2>(x, special);
    }
    int32_t Scalar(const float* x, float* out) const { return kLane(x, out); }
};

// x^(-1/3) of one element in double precision: a seed of 8 bits whose cube is
// exact, the residual e = 1 - a y^3 and the series of (1 - e)^(-1/3), with the
// first-order term kept in head and tail; one rounding to float.
inline int32_t MinusOneThirdLane(const float* xp, float* out) {
    const float x = *xp;
    const uint32_t b = Bits32(x);
    if ((b & 0x7F800000u) == 0x7F800000u) {
        *out = (b & 0x007FFFFFu) ? x / Opaque(x) : float(0.0 / double(x));
        return kPrimOk;
    }
    if ((b & 0x7FFFFFFFu) == 0) {
        *out = float(1.0 / double(x));
        return kPrimWarnDivByZero;
    }
    const double d = std::fabs(double(x));
    const uint64_t db = Bits64(d);
    const int32_t e = int32_t(db >> 52) - 1023;
    const int32_t q = e >= 0 ? e / 3 : -((2 - e) / 3);
    const int32_t r = e - 3 * q;
    const double m = Double64((db & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    const double a = m * double(1 << r);
    const int32_t kk = int32_t(((m - 1.0) * 32.0 + 0x1.8p52) - 0x1.8p52);  // nearest, ties to even
    const double y0 = PrimMinusOneThirdSeedTable[32 * r + kk];
    double aHi, aLo, e1Hi, e1Lo;
    const auto split = [](double v, double& hi, double& lo) {
        const double t = v * 0x1p37;
        hi = t - (t - v);
        lo = v - hi;
    };
    split(a, aHi, aLo);
    const double y3 = y0 * y0 * y0;
    const double e1 = 1.0 - aHi * y3;
    const double eps = e1 - aLo * y3;
    double p = 0.091523835744839049;
    for (double s : {0.10047703844314275, 0.11095911313417617, 0.1248285050618767, 0.14403292171950535,
                     0.17283950617560911, 0.22222222222222693})
        p = MulAddD(eps, p, s);
    constexpr double kThirdHi = 0.33333587646484375, kThirdLo = -2.5431315104610494e-06;
    p = MulAddD(kThirdLo, eps, (eps * eps) * p);
    split(e1, e1Hi, e1Lo);
    const double eLo = e1Lo - aLo * y3;
    const double s1 = (kThirdHi * e1Hi) * y0;
    const double sHi = y0 + s1;
    const double err = s1 + (y0 - sHi);
    const double tail = y0 * MulAddD(eLo, kThirdHi, p);
    const double scale = Double64(uint64_t(1023 - q) << 52);
    *out = float(((sHi + err) + tail) * (b >> 31 ? -scale : scale));
    return kPrimOk;
}

// x^(2/3) = |x|^(2/3): the exponent less one split as 3q + j, the scale
// 2^(2q - 84) built as bits.
template <int W>
[[gnu::always_inline]] inline void TwoThirdsSplit(typename Simd<W>::I b, typename Simd<W>::I& j, Vf<W>& scale,
                                                  Vf<W>& m) {
    using S = Simd<W>;
    const auto e = S::AndI(S::SubI(S::AndI(S::template Shr<23>(b), S::SetI(0xFF)), S::SetI(1)), S::SetI(0xFF));
    const auto q = S::template Shr<14>(S::MulSmall(e, 5462));
    j = S::SubI(e, S::AddI(q, S::AddI(q, q)));
    scale = S::AsF(S::AddI(S::template Shl<24>(q), S::SetI(0x15800000)));
    m = S::AsF(S::OrI(S::AndI(b, S::SetI(0x007FFFFF)), S::SetI(0x3F800000)));
}

template <Member kMember>
struct TwoThirdsOp : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        special = NotNormal<W>(x);
        const auto b = S::AsI(x);
        typename S::I j;
        Vf<W> scale, m;
        TwoThirdsSplit<W>(b, j, scale, m);
        if constexpr (kMember == kHigh) {
            const PrimTwoThirdsInterval& table = PrimTwoThirdsIntervalTable;
            const auto k = S::AndI(S::template Shr<18>(b), S::SetI(31));
            const auto c = S::AsF(S::OrI(S::AndI(b, S::SetI(0x007E0000)), S::SetI(0x3F820000)));
            const auto u = S::Mul(S::Gather(table.r, k, 1, 0), S::Sub(c, m));
            const auto index = S::AddI(S::template Shl<5>(j), k);
            const auto hi = S::Mul(scale, S::Gather(&table.pair[0][0], index, 2, 0));
            const auto lo = S::Mul(scale, S::Gather(&table.pair[0][0], index, 2, 1));
            constexpr float kSeries[] = {F32(0x3F2AAAABu), F32(0xBDE39149u), F32(0x3D4A4F63u)};
            const auto p = Horner<W, kAvx2>(u, kSeries);
            return S::Add(hi, MulAdd<W, kAvx2>(p, S::Mul(u, hi), lo));
        } else {
            const auto base = S::Mul(S::Gather(PrimTwoThirdsExpTable, j, 1, 0), scale);
            if constexpr (kMember == kMedium) {
                constexpr float kSeries[] = {1.0f,
                                             F32(0x3F2AAA8Au),
                                             F32(0xBDE37609u),
                                             F32(0x3D488A6Du),
                                             F32(0xBCDC0785u),
                                             F32(0x3C663641u),
                                             F32(0xBBAF8E6Du),
                                             F32(0x3A83F4C2u)};
                return S::Mul(base, Horner<W, kAvx2>(S::Sub(m, S::Set(1.0f)), kSeries));
            } else {
                constexpr float kCubic[] = {F32(0x3E5D93B4u), F32(0x3F6C7964u), F32(0xBE24E4CEu), F32(0x3CABC866u)};
                return S::Mul(base, Horner<W, kAvx2>(m, kCubic));
            }
        }
    }
    int32_t Scalar(const float* x, float* out) const;
};

// x^(2/3) of one element: denormals scaled by 2^99, the interval pairs and a
// cubic series; zeros, infinities and NaN as x * x.
inline int32_t TwoThirdsLane(const float* xp, float* out) {
    const float x = *xp;
    uint32_t a = Bits32(x) & 0x7FFFFFFFu;
    if (a >= 0x7F800000u || a == 0) {
        *out = x * x;
        return kPrimOk;
    }
    int32_t adjust = 0;
    if (a < 0x00800000u) {
        a = Bits32(x * 0x1p99f) & 0x7FFFFFFFu;
        adjust = 33;
    }
    const int32_t e = int32_t(a >> 23) - 1;
    const int32_t j = e % 3;
    const int32_t q = e / 3 - adjust;
    const uint32_t k = (a >> 18) & 31;
    const float m = Float32((a & 0x7FFFFFu) | 0x3F800000u);
    const float c = Float32((a & 0x7C0000u) + 0x3F820000u);
    const float scale = Float32(uint32_t(q * (1 << 24)) + 0x15800000u);
    const float* pair = PrimTwoThirdsIntervalTable.pair[32 * j + k];
    const float hi = pair[0] * scale;
    const float lo = pair[1] * scale;
    const float u = (m - c) * PrimTwoThirdsScalarTable[k];
    float p = MulAddF(F32(0xBCEBFBC9u), u, F32(0x3D4A4588u));
    p = MulAddF(p, u, F32(0xBDE38E39u));
    p = MulAddF(p, u, F32(0x3F2AAAABu));
    *out = hi + MulAddF(u * p, hi, lo);
    return kPrimOk;
}

template <Member kMember>
int32_t TwoThirdsOp<kMember>::Scalar(const float* x, float* out) const {
    return TwoThirdsLane(x, out);
}

using CubeRootMedium = RootIntervalOp<CubeRoot, kMedium, OneThirdLane>;
using CubeRootHigh = RootIntervalOp<CubeRoot, kHigh, OneThirdLane>;
using CubeRootLow = RootIntervalOp<CubeRoot, kLow, OneThirdLane>;
using InverseCubeRootMedium = RootIntervalOp<InverseCubeRoot, kMedium, MinusOneThirdLane>;
using InverseCubeRootHigh = RootIntervalOp<InverseCubeRoot, kHigh, MinusOneThirdLane>;
using InverseCubeRootLow = RootIntervalOp<InverseCubeRoot, kLow, MinusOneThirdLane>;
using TwoThirdsMedium = TwoThirdsOp<kMedium>;
using TwoThirdsHigh = TwoThirdsOp<kHigh>;
using TwoThirdsLow = TwoThirdsOp<kLow>;

}  // namespace
}  // namespace PRIM_NS

extern "C" int32_t PRIM_FN(primPowOneThirdSpecialLane32f)(const float* x, float* result) noexcept {
    return PRIM_NS::OneThirdLane(x, result);
}
extern "C" int32_t PRIM_FN(primPowTwoThirdsSpecialLane32f)(const float* x, float* result) noexcept {
    return PRIM_NS::TwoThirdsLane(x, result);
}
extern "C" int32_t PRIM_FN(primPowMinusOneThirdSpecialLane32f)(const float* x, float* result) noexcept {
    return PRIM_NS::MinusOneThirdLane(x, result);
}
