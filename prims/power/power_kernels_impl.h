// The power kernels, each operation written once for every lane count. A
// kernel is an Op (its lane formula, its special-lane test, its scalar routine)
// walked by the frame; the build decides the estimate (12-bit, or 14-bit in
// AVX-512), which steps are fused (AVX2, AVX-512) and which test marks the
// special lanes. Each build's unit instantiates its kernels with their loops.
#pragma once

#include <bit>
#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/power/power_frame.h"
#include "prims/power/power_kernels.h"
#include "prims/power/power_scalar_impl.h"
#include "prims/power/power_simd.h"
#include "prims/power/power_tables.h"

namespace PRIM_NS {
namespace {

constexpr bool kAvx512 = PRIM_TARGET == PRIM_TARGET_AVX512;
constexpr bool kAvx2 = PRIM_TARGET == PRIM_TARGET_AVX2;

template <int W>
using Vf = typename Simd<W>::F;
template <int W>
using Vm = typename Simd<W>::M;

// Lanes whose pattern, read unsigned, lies outside 0x00800000..limit: one
// signed comparison.
template <int W>
Vm<W> OutsideBitRange(Vf<W> x, uint32_t limit) {
    using S = Simd<W>;
    return S::GtI(S::SubI(S::AsI(x), S::SetI(int32_t(0x80800000u))), S::SetI(int32_t(limit - 0x80800000u)));
}
// Magnitudes outside 0x00800000..0x7E7FE800, whose reciprocals leave the normal range.
template <int W>
Vm<W> OutsideReciprocalRange(Vf<W> x) {
    using S = Simd<W>;
    const auto off = S::AndI(S::SubI(S::AsI(x), S::SetI(0x00800000)), S::SetI(0x7FFFFFFF));
    return S::GtI(off, S::SetI(0x7DFFE800));
}
// Patterns, read signed, outside 2^-83..2^84.
template <int W>
Vm<W> OutsideThreeHalvesRange(Vf<W> x) {
    using S = Simd<W>;
    const auto b = S::AsI(x);
    return S::Or(S::LtI(b, S::SetI(0x16000000)), S::GtI(b, S::SetI(0x69800000)));
}
// Zeros, infinities and negative numbers by class (AVX-512).
template <int W>
Vm<W> ZeroInfNegative(Vf<W> x) {
    return Simd<W>::ClassZeroInfNegative(x);
}

struct NoSetup {
    void Prepare() {}
};

inline int32_t ReciprocalLane(const float* xp, float* out) {
    const float x = *xp;
    if constexpr (PRIM_TARGET >= PRIM_TARGET_AVX2)
        *out = float(1.0 / double(x));
    else
        *out = 1.0f / x;
    return x == 0.0f ? kPrimWarnDivByZero : kPrimOk;
}

// 1/x from the estimate and one Newton step.
struct MinusOneMedium : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        const auto r = S::Rcp(x);
        if constexpr (kAvx512) {
            special = S::ClassZeroInf(r);
            return S::Fma(S::Fnma(x, r, S::Set(1.0f)), r, r);
        } else if constexpr (kAvx2) {
            special = OutsideReciprocalRange<W>(x);
            return S::Fma(S::Fnma(x, r, S::Set(1.0f)), r, r);
        } else {
            special = OutsideReciprocalRange<W>(x);
            return S::Sub(S::Add(r, r), S::Mul(S::Mul(r, x), r));
        }
    }
    int32_t Scalar(const float* x, float* out) const { return ReciprocalLane(x, out); }
};

// 1/x by division.
struct MinusOneHigh : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        special = S::EqF(x, S::Set(0.0f));
        return S::Div(S::Set(1.0f), x);
    }
    int32_t Scalar(const float* x, float* out) const { return ReciprocalLane(x, out); }
};

// 1/x from the estimate alone; lanes outside the normal reciprocal range (in
// AVX-512 only zeros and infinities) by division.
struct MinusOneLow : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        if constexpr (kAvx512)
            special = S::ClassZeroInf(x);
        else
            special = OutsideReciprocalRange<W>(x);
        return S::Rcp(x);
    }
    int32_t Scalar(const float* x, float* out) const { return ReciprocalLane(x, out); }
};

// x^-0.5: the estimate and one Newton step, y = (x r r - 3)(-0.5 r).
struct MinusHalfMedium : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        const auto r = S::Rsqrt(x);
        if constexpr (kAvx512) {
            special = ZeroInfNegative<W>(x);
            const auto e = S::Fma(S::Mul(S::Set(-0.5f), r), S::Mul(r, x), S::Set(0.5f));
            return S::Fma(r, e, r);
        } else {
            special = OutsideBitRange<W>(x, 0x7F7FFFFF);
            const auto u = MulAdd<W, kAvx2>(S::Mul(x, r), r, S::Set(-3.0f));
            return S::Mul(u, S::Mul(S::Set(-0.5f), r));
        }
    }
    int32_t Scalar(const float* x, float* out) const { return MinusHalfLane(x, out); }
};

// x^-0.5, high: the estimate cut to 8 fraction bits (so r r is exact) and the
// cubic of (1 + t)^-0.5; in AVX-512 a Newton step whose residual carries the
// rounding error of r x.
struct MinusHalfHigh : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        if constexpr (kAvx512) {
            special = ZeroInfNegative<W>(x);
            const auto r = S::Rsqrt(x);
            const auto h = S::Mul(r, x);
            const auto a = S::Mul(S::Set(-0.5f), r);
            const auto e = S::Fma(a, h, S::Set(0.5f));
            const auto l = S::Fms(r, x, h);
            return S::Fma(r, S::Fma(a, l, e), r);
        } else {
            special = OutsideBitRange<W>(x, 0x7F7FFFFF);
            const auto r = S::AsF(S::AndI(S::AsI(S::Rsqrt(x)), S::SetI(int32_t(0xFFFF8000u))));
            const auto t = MulAdd<W, kAvx2>(S::Mul(r, r), x, S::Set(-1.0f));
            const auto p = MulAdd<W, kAvx2>(MulAdd<W, kAvx2>(S::Set(-0.3125f), t, S::Set(0.375f)), t, S::Set(-0.5f));
            return MulAdd<W, kAvx2>(S::Mul(t, p), r, r);
        }
    }
    int32_t Scalar(const float* x, float* out) const { return MinusHalfLane(x, out); }
};

// x^-0.5 from the AVX-512 estimate alone.
struct MinusHalfLow : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        special = ZeroInfNegative<W>(x);
        return Simd<W>::Rsqrt(x);
    }
    int32_t Scalar(const float* x, float* out) const { return MinusHalfLane(x, out); }
};

// The largest positive normal float the square-root kernels keep on the
// vector path: the 12-bit kernels without fused steps stop 4095 below the top.
constexpr uint32_t kHalfLimit = kAvx2 ? 0x7F7FFFFFu : 0x7F7FF000u;

// x^0.5: g = x r, h = r/2, y = g + h (x - g g).
struct HalfMedium : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        const auto r = S::Rsqrt(x);
        const auto g = S::Mul(x, r);
        const auto h = S::Mul(S::Set(0.5f), r);
        if constexpr (kAvx512) {
            special = ZeroInfNegative<W>(x);
            return S::Fma(g, S::Fnma(g, h, S::Set(0.5f)), g);
        } else {
            special = OutsideBitRange<W>(x, kHalfLimit);
            return MulAdd<W, kAvx2>(h, NegMulAdd<W, kAvx2>(g, g, x), g);
        }
    }
    int32_t Scalar(const float* x, float* out) const { return HalfLane(x, out); }
};

// x^0.5, high: a coupled step of g and h, then the residual correction; in
// AVX-512 one fused step whose residual is formed 2^78 higher when the
// estimate passes 2^39, so that it does not underflow.
struct HalfHigh : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        const auto r = S::Rsqrt(x);
        const auto g = S::Mul(x, r);
        const auto h = S::Mul(S::Set(0.5f), r);
        if constexpr (kAvx512) {
            special = ZeroInfNegative<W>(x);
            const auto y = S::Fma(h, S::Fnma(g, g, x), g);
            const auto g39 = S::Mul(g, S::Set(0x1p39f));
            const auto scaled = S::Fma(S::Mul(h, S::Set(0x1p-78f)), S::Fnma(g39, g39, S::Mul(x, S::Set(0x1p78f))), g);
            return S::Select(S::GtF(r, S::Set(0x1p39f)), scaled, y);
        } else {
            special = OutsideBitRange<W>(x, kHalfLimit);
            const auto e = NegMulAdd<W, kAvx2>(g, h, S::Set(0.5f));
            const auto g1 = MulAdd<W, kAvx2>(g, e, g);
            const auto h1 = MulAdd<W, kAvx2>(h, e, h);
            return MulAdd<W, kAvx2>(h1, NegMulAdd<W, kAvx2>(g1, g1, x), g1);
        }
    }
    int32_t Scalar(const float* x, float* out) const { return HalfLane(x, out); }
};

// x^0.5 from the estimate alone: x r.
struct HalfLow : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        if constexpr (kAvx512)
            special = ZeroInfNegative<W>(x);
        else
            special = OutsideBitRange<W>(x, kHalfLimit);
        return S::Mul(x, S::Rsqrt(x));
    }
    int32_t Scalar(const float* x, float* out) const { return HalfLane(x, out); }
};

// x^1.5 = x times the refined square root.
struct ThreeHalvesMedium : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        special = OutsideThreeHalvesRange<W>(x);
        const auto r = S::Rsqrt(x);
        const auto g = S::Mul(x, r);
        const auto h = S::Mul(S::Set(0.5f), r);
        const auto e = NegMulAdd<W, kHasFma>(g, h, S::Set(0.5f));
        return S::Mul(x, MulAdd<W, kHasFma>(g, e, g));
    }
    int32_t Scalar(const float* x, float* out) const { return ThreeHalvesLane(x, out); }
};

// x^1.5, high: the coupled step, the residual of the square root, and the
// product with x from split partial products (exact heads of 12 bits) or,
// with fused multiply-adds, from one fused step.
struct ThreeHalvesHigh : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        special = OutsideThreeHalvesRange<W>(x);
        const auto r = S::Rsqrt(x);
        const auto g = S::Mul(x, r);
        const auto h = S::Mul(S::Set(0.5f), r);
        const auto e = NegMulAdd<W, kHasFma>(g, h, S::Set(0.5f));
        const auto g1 = MulAdd<W, kHasFma>(g, e, g);
        const auto h1 = MulAdd<W, kHasFma>(h, e, h);
        if constexpr (kHasFma) {
            const auto d = S::Fnma(g1, g1, x);
            return S::Fma(g1, x, S::Mul(d, S::Mul(x, h1)));
        } else {
            const auto head = S::SetI(int32_t(0xFFFFF000u));
            const auto gh = S::AsF(S::AndI(S::AsI(g1), head));
            const auto gl = S::Sub(g1, gh);
            const auto d = S::Sub(S::Sub(S::Sub(x, S::Mul(gh, gh)), S::Mul(gh, gl)), S::Mul(g1, gl));
            const auto xh = S::AsF(S::AndI(S::AsI(x), head));
            const auto xl = S::Sub(x, xh);
            const auto y = S::Add(S::Add(S::Mul(d, S::Mul(h1, x)), S::Mul(g1, xl)), S::Mul(gl, xh));
            return S::Add(y, S::Mul(gh, xh));
        }
    }
    int32_t Scalar(const float* x, float* out) const { return ThreeHalvesLane(x, out); }
};

// x^1.5 from the estimate alone: (x r) x. The AVX kernel tests magnitudes as
// floats, so 2^84 itself goes to the scalar path there.
struct ThreeHalvesLow : NoSetup {
    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        if constexpr (PRIM_TARGET == PRIM_TARGET_AVX) {
            const auto a = S::Abs(x);
            special = S::Or(S::Or(S::LtF(a, S::Set(0x1p-83f)), S::NotLtF(a, S::Set(0x1p84f))), S::LtF(x, S::Set(0.0f)));
        } else {
            special = OutsideThreeHalvesRange<W>(x);
        }
        return S::Mul(S::Mul(x, S::Rsqrt(x)), x);
    }
    int32_t Scalar(const float* x, float* out) const { return ThreeHalvesLane(x, out); }
};

// The logarithm table as the lookups read it, laid out once at compile time:
// AVX-512 permutes columns of 64 (row 64 is a broadcast), the other builds
// gather one 16-byte row per lane.
constexpr bool kLnByColumn = PRIM_TARGET == PRIM_TARGET_AVX512;
struct PowLnLayout {
    alignas(64) float v[kLnByColumn ? 3 : 65][kLnByColumn ? 64 : 4];
};
constexpr PowLnLayout MakePowLnLayout() {
    PowLnLayout t{};
    for (int i = 0; i < (kLnByColumn ? 64 : 65); ++i)
        for (int c = 0; c < 3; ++c) (kLnByColumn ? t.v[c][i] : t.v[i][c]) = PrimPowLnTable[i][c];
    return t;
}
constexpr PowLnLayout kPowLnLayout = MakePowLnLayout();

// The general path of x^c: ln x in float with a head and tail, the product
// with c split the same way, and exp in float. The fused builds fuse the steps
// named by their flags.
struct PowConstGeneral {
    // AVX2 fuses r_hi, the e ln 2 term and the products of lo; AVX-512 does not.
    static constexpr bool kFuseLog = kAvx2;
    // Both fuse q, w_lo, the exponential's reduction and its polynomial.
    static constexpr bool kFuseRest = kHasFma;

    explicit PowConstGeneral(float c) : c_(c) {}

    void Prepare() {
        const float t = 4097.0f * c_;
        yHi_ = t - (t - c_);
        yLo_ = c_ - yHi_;
        bad_ = (std::bit_cast<uint32_t>(c_) & 0x7FFFFFFFu) >= 0x7F800000u;
#if PRIM_TARGET == PRIM_TARGET_AVX512
        for (int c = 0; c < 3; ++c)
            for (int q = 0; q < 4; ++q) columns_[c][q] = _mm512_load_ps(&kPowLnLayout.v[c][16 * q]);
#endif
    }

    // Row `index` (0 to 64) of the logarithm table, as three vectors.
    template <int W>
    [[gnu::always_inline]] void Lookup(typename Simd<W>::I index, Vf<W>& a, Vf<W>& b, Vf<W>& c) const {
#if PRIM_TARGET == PRIM_TARGET_AVX512
        // The table held in registers: two 32-entry permutes and the last row.
        const __mmask16 upper = _mm512_test_epi32_mask(index, _mm512_set1_epi32(32));
        const __mmask16 last = _mm512_cmpeq_epi32_mask(index, _mm512_set1_epi32(64));
        const auto column = [&](int k) {
            const __m512 low = _mm512_permutex2var_ps(columns_[k][0], index, columns_[k][1]);
            const __m512 high = _mm512_permutex2var_ps(columns_[k][2], index, columns_[k][3]);
            return _mm512_mask_blend_ps(last, _mm512_mask_blend_ps(upper, low, high),
                                        _mm512_set1_ps(PrimPowLnTable[64][k]));
        };
        a = column(0);
        b = column(1);
        c = column(2);
#else
        // One 16-byte row per lane from a padded copy, then a transpose.
        alignas(32) int32_t k[W];
        Simd<W>::StoreI(k, index);
        if constexpr (W == 4) {
            const auto& rows = kPowLnLayout.v;
            __m128 r0 = _mm_load_ps(rows[k[0]]), r1 = _mm_load_ps(rows[k[1]]);
            __m128 r2 = _mm_load_ps(rows[k[2]]), r3 = _mm_load_ps(rows[k[3]]);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            a = r0, b = r1, c = r2;
        } else {
            const auto& rows = kPowLnLayout.v;
            const auto pair = [&](int i, int j) {
                return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(rows[k[i]])), _mm_load_ps(rows[k[j]]),
                                            1);
            };
            const __m256 t0 = pair(0, 4), t1 = pair(1, 5), t2 = pair(2, 6), t3 = pair(3, 7);
            const __m256 u0 = _mm256_unpacklo_ps(t0, t1), u1 = _mm256_unpacklo_ps(t2, t3);
            const __m256 u2 = _mm256_unpackhi_ps(t0, t1), u3 = _mm256_unpackhi_ps(t2, t3);
            a = _mm256_shuffle_ps(u0, u1, 0x44);
            b = _mm256_shuffle_ps(u0, u1, 0xEE);
            c = _mm256_shuffle_ps(u2, u3, 0x44);
        }
#endif
    }

    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        const auto b = S::AsI(x);
        const auto index = S::template Shr<17>(S::AddI(S::AndI(b, S::SetI(0x007F0000)), S::SetI(0x00010000)));
        const auto e = S::CvtI(S::SubI(S::template Shr<23>(b), S::SetI(127)));
        const auto m = S::AsF(S::OrI(S::AndI(b, S::SetI(0x007FFFFF)), S::SetI(0x3F800000)));
        const auto mHi = S::AsF(S::AndI(S::AsI(m), S::SetI(0x7FFFC000)));
        const auto mLo = S::Sub(m, mHi);
        Vf<W> tA, tB, tC;
        Lookup<W>(index, tA, tB, tC);

        const auto rHi = MulAdd<W, kFuseLog>(mHi, tC, S::Set(-1.0f));
        const auto rLo = S::Mul(tC, mLo);
        const auto r = S::Add(rHi, rLo);
        auto hi = MulAdd<W, kFuseLog>(e, S::Set(0.693115234375f), S::Add(tA, rHi));
        const auto q =
            MulAdd<W, kFuseRest>(MulAdd<W, kFuseRest>(S::Set(-0.25f), r, S::Set(0x1.555556p-2f)), r, S::Set(-0.5f));
        auto lo =
            MulAdd<W, kFuseLog>(q, S::Mul(r, r), MulAdd<W, kFuseLog>(e, S::Set(std::bit_cast<float>(0x3805FDF4u)), tB));
        // Near one the tail of r joins the head, which keeps ln x small and exact.
        const auto nearOne = S::GtI(S::AddI(b, S::SetI(0x407E0000)), S::SetI(0x7FFC0000));
        hi = S::Select(nearOne, S::Add(hi, rLo), hi);
        lo = S::Select(nearOne, lo, S::Add(lo, rLo));

        const auto s = S::Add(hi, lo);
        const auto s4097 = S::Mul(s, S::Set(4097.0f));
        const auto sHi = S::Sub(S::Add(s, s4097), s4097);
        const auto sLo = S::Add(lo, S::Sub(hi, sHi));
        const auto yHi = S::Set(yHi_), yLo = S::Set(yLo_);
        const auto wHi = S::Mul(yHi, sHi);
        const auto wLo = MulAdd<W, kFuseRest>(sLo, yHi, MulAdd<W, kFuseRest>(yLo, sLo, S::Mul(sHi, yLo)));

        const auto g = MulAdd<W, kFuseRest>(wHi, S::Set(std::bit_cast<float>(0x3FB8AA3Bu)), S::Set(12582912.0f));
        const auto k = S::Sub(g, S::Set(12582912.0f));
        const auto t =
            S::Add(NegMulAdd<W, kFuseRest>(k, S::Set(std::bit_cast<float>(0x35BFBE8Eu)),
                                           NegMulAdd<W, kFuseRest>(k, S::Set(std::bit_cast<float>(0x3F317200u)), wHi)),
                   wLo);
        auto p = MulAdd<W, kFuseRest>(S::Set(std::bit_cast<float>(0x3C07D9FEu)), t,
                                      S::Set(std::bit_cast<float>(0x3D2B8392u)));
        p = MulAdd<W, kFuseRest>(p, t, S::Set(std::bit_cast<float>(0x3E2AACACu)));
        p = MulAdd<W, kFuseRest>(p, t, S::Set(std::bit_cast<float>(0x3EFFFF34u)));
        p = MulAdd<W, kFuseRest>(p, t, S::Set(std::bit_cast<float>(0x3F7FFFFEu)));
        p = MulAdd<W, kFuseRest>(p, t, S::Set(1.0f));
        const auto y = S::AsF(S::AddI(S::AsI(p), S::template Shl<23>(S::AsI(g))));

        // Zeros, negatives, denormals, the largest float, infinities and NaN;
        // results that might leave the normal range; a bad exponent.
        auto mask = S::GtI(S::AndI(S::AsI(wHi), S::SetI(0x7FFFFFFF)), S::SetI(0x42819F00));
        mask = S::Or(mask, S::GtI(S::SubI(b, S::SetI(int32_t(0x80800000u))), S::SetI(int32_t(0xFEFFFFFEu))));
        if (bad_) mask = S::All();
        special = mask;
        return y;
    }

    int32_t Scalar(const float* x, float* out) const { return PowLane(x, &c_, out); }

private:
    float c_;
    float yHi_ = 0, yLo_ = 0;
    bool bad_ = false;
#if PRIM_TARGET == PRIM_TARGET_AVX512
    __m512 columns_[3][4];
#endif
};

// The block of this unit's build in the kernel table.
inline PrimPowKernelFn BlockSlot(int32_t slot) {
    return PrimPowKernelTable[kPrimPowBlockBase[PRIM_TARGET] + slot].unary;
}

template <int W>
PrimStatus Fill(float* dst, int32_t length) {
    using S = Simd<W>;
    FpEnv env;
    env.Enter();
    int64_t i = 0;
    const int64_t n = length;
    if ((Addr(dst) & 3) == 0)
        for (; i < n && (Addr(dst + i) & (W * 4 - 1)); ++i) dst[i] = 1.0f;
    for (; n - i >= W; i += W) S::Store(dst + i, S::Set(1.0f));
    for (; i < n; ++i) dst[i] = 1.0f;
    env.Exit();
    return kPrimOk;
}

template <int W>
PrimStatus Copy(const float* src, float* dst, int32_t length) {
    using S = Simd<W>;
    FpEnv env;
    env.Enter();
    int64_t i = 0;
    const int64_t n = length;
    const auto copyOne = [&](int64_t k) {
        uint32_t v;
        __builtin_memcpy(&v, src + k, 4);
        __builtin_memcpy(dst + k, &v, 4);
    };
    if ((Addr(dst) & 3) == 0)
        for (; i < n && (Addr(dst + i) & (W * 4 - 1)); ++i) copyOne(i);
    for (; n - i >= W; i += W) S::Store(dst + i, S::Load(src + i));
    for (; i < n; ++i) copyOne(i);
    env.Exit();
    return kPrimOk;
}

// x^n by n - 1 multiplications from the left.
template <int W>
PrimStatus IntegerPower(const float* src, float* dst, int32_t length, int power) {
    using S = Simd<W>;
    FpEnv env;
    env.Enter();
    const auto chain = [power](auto x, auto mul) {
        auto p = mul(x, x);
        for (int k = 2; k < power; ++k) p = mul(p, x);
        return p;
    };
    const auto scalarMul = [](float a, float b) { return a * b; };
    int64_t i = 0;
    const int64_t n = length;
    if ((Addr(src) & 3) == 0)
        for (; i < n && (Addr(src + i) & (W * 4 - 1)); ++i) dst[i] = chain(src[i], scalarMul);
    for (; n - i >= W; i += W) S::Store(dst + i, chain(S::Load(src + i), [](auto a, auto b) { return S::Mul(a, b); }));
    for (; i < n; ++i) dst[i] = chain(src[i], scalarMul);
    env.Exit();
    return kPrimOk;
}

// The three x^c members: medium (slot 9), high (10) and low (11).
enum Member { kMedium, kHigh, kLow };

// An exponent a member hands whole to another slot of its block.
struct HandOver {
    uint32_t bits;
    int32_t slot;
};

// Per member: its general path, its hand-overs, the largest integer it
// raises by products, and the reciprocal slot it runs after the products for
// -2 to -4 (-1: none).
template <Member kMember>
struct PowConstMember;
template <>
struct PowConstMember<kMedium> {
    using General = PowConstGeneral;
    static constexpr HandOver kHandOvers[] = {{0xBF800000u, 3}, {0x3F000000u, 18}, {0xBF000000u, 6}, {0x3FC00000u, 21}};
    static constexpr int kMaxPower = 9;
    static constexpr int32_t kReciprocalSlot = 3;
};

// The integer n of an exponent that is exactly n with 1 <= |n| <= 15, else 0;
// read from the bits, so that the classification raises no flag.
inline int SmallInteger(uint32_t bits) {
    const int32_t e = int32_t((bits >> 23) & 0xFF) - 127;
    if (e < 0 || e > 3) return 0;
    const uint32_t significand = (bits & 0x007FFFFFu) | 0x00800000u;
    if (significand & ((1u << (23 - e)) - 1)) return 0;
    const int n = int(significand >> (23 - e));
    return bits >> 31 ? -n : n;
}

// The exponent decides first, by its bit pattern: a hand-over within the
// block (which leaves every check to the callee), a fill, a copy, products
// from the left, or the general path.
template <Loop L, Member kMember>
PrimStatus PowConstKernel(const float* src, float* dst, int32_t length, float c, PrimPowHookContext* context) {
    using Traits = PowConstMember<kMember>;
    constexpr int W = L.mainW;
    const uint32_t bits = std::bit_cast<uint32_t>(c);
    for (const HandOver& h : Traits::kHandOvers)
        if (bits == h.bits) return BlockSlot(h.slot)(src, dst, length);
    const int n = SmallInteger(bits);
    const bool fill = (bits & 0x7FFFFFFFu) == 0;
    int power = n >= 1 && n <= Traits::kMaxPower ? n : 0;
    const bool reciprocal = Traits::kReciprocalSlot >= 0 && n <= -2 && n >= -4;
    if (reciprocal) power = -n;
    if (!fill && power == 0) return RunKernel<L>(typename Traits::General(c), src, dst, length, context);
    if (length < 1) return kPrimErrSize;
    if (!src || !dst) return kPrimErrNullPointer;
    if (fill) return Fill<W>(dst, length);
    if (power == 1) return Copy<W>(src, dst, length);
    const PrimStatus status = IntegerPower<W>(src, dst, length, power);
    // The environment is back before the reciprocal kernel sets up its own.
    if constexpr (Traits::kReciprocalSlot >= 0)
        if (reciprocal) return BlockSlot(Traits::kReciprocalSlot)(dst, dst, length);
    return status;
}

}  // namespace
}  // namespace PRIM_NS

// One kernel of this unit: its name, its walk and its operation.
#define PRIM_POW_KERNEL(name, loop, Op)                                                      \
    extern "C" PrimStatus name(const float* src, float* dst, int32_t length) noexcept {      \
        static PrimPowHookContext context;                                                   \
        return PRIM_NS::RunKernel<PRIM_NS::loop>(PRIM_NS::Op{}, src, dst, length, &context); \
    }

#define PRIM_POW_CONST_KERNEL(name, loop, member)                                                             \
    extern "C" PrimStatus name(const float* src, float* dst, int32_t length, float exponent) noexcept {       \
        static PrimPowHookContext context;                                                                    \
        return PRIM_NS::PowConstKernel<PRIM_NS::loop, PRIM_NS::member>(src, dst, length, exponent, &context); \
    }

// The entry's variant of this build: slot 9 of its own block.
extern "C" PrimStatus PRIM_FN(primVecPowConst32f)(const float* src, float* dst, int32_t length, float exponent) {
    return PrimPowKernelTable[kPrimPowBlockBase[PRIM_TARGET] + 9].withExponent(src, dst, length, exponent);
}

// The root kernels of x^(1/3), x^(2/3) and x^(-1/3), and the high and low x^c.
#include "prims/power/power_roots_impl.h"
#include "prims/power/power_const_impl.h"
