// The general paths of the high- and low-accuracy x^c kernels (slots 10 and
// 11) and their exponent hand-overs. The low path stays in single precision
// with short polynomials; the high one works in double precision with a
// 513-entry logarithm table and a 2048-entry exponential table and rounds
// once at the end.
#pragma once

#include "prims/power/power_kernels_impl.h"

// The double-lane helpers below have internal linkage and are always
// inlined, so the calling convention of wide vectors in builds without them
// never applies; GCC reports it where the kernels are instantiated, at the
// end of the unit, so the warning stays off for the unit.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace PRIM_NS {
namespace {

template <int W>
Vm<W> IntegerOutside(typename Simd<W>::I v, int32_t limit) {
    using S = Simd<W>;
    return S::GtI(S::AndI(v, S::SetI(0x7FFFFFFF)), S::SetI(limit));
}

// x^c in single precision: ln x around the pivot 2/3 by a degree-7
// polynomial, ln 2 in head and tail, then 2^n times a cubic of the rest.
// The fused builds fuse every multiply-add the method has.
class PowConstLowGeneral {
public:
    explicit PowConstLowGeneral(float c) : c_(c) {}
    void Prepare() { bad_ = (std::bit_cast<uint32_t>(c_) & 0x7FFFFFFFu) >= 0x7F800000u; }

    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using S = Simd<W>;
        const auto b = S::AsI(x);
        const auto v = S::SubI(b, S::SetI(0x3F2AAAAB));
        const auto k = S::CvtI(S::template Sar<23>(v));
        const auto m = S::AsF(S::AddI(S::AndI(v, S::SetI(0x007FFFFF)), S::SetI(0x3F2AAAAB)));
        const auto f = S::Sub(m, S::Set(1.0f));
        constexpr float kLog[] = {F32(0xBF000000u), F32(0x3EAAAD03u), F32(0xBE7F0F0Fu),
                                  F32(0x3E4B62C0u), F32(0xBE424B46u), F32(0x3E2B350Cu)};
        const auto p = Horner<W, kHasFma>(f, kLog);
        const auto r = MulAdd<W, kHasFma>(S::Mul(p, f), f, f);
        const auto tail = MulAdd<W, kHasFma>(k, S::Set(F32(0x35BFBE8Eu)), r);
        const auto ln = MulAdd<W, kAvx2>(k, S::Set(F32(0x3F317200u)), tail);
        const auto y = S::Mul(ln, S::Set(c_));
        const auto t = MulAdd<W, kHasFma>(y, S::Set(F32(0x3FB8AA3Bu)), S::Set(12582912.0f));
        const auto n = S::Sub(t, S::Set(12582912.0f));
        const auto s = NegMulAdd<W, kHasFma>(n, S::Set(F32(0x3F317218u)), y);
        constexpr float kExp[] = {1.0f, F32(0x3F8003DEu), F32(0x3F00F2D6u), F32(0x3E2963ACu)};
        const auto q = Horner<W, kHasFma>(s, kExp);
        // Zeros, negatives, denormals, the largest float, infinities and NaN;
        // results that might leave the normal range; a bad exponent.
        special = S::Or(OutsideBitRange<W>(x, 0x7F7FFFFEu), IntegerOutside<W>(S::AsI(y), 0x42AE9A00));
        if (bad_) special = S::All();
        return S::AsF(S::AddI(S::AsI(q), S::template Shl<23>(S::AsI(t))));
    }
    int32_t Scalar(const float* x, float* out) const { return PowLane(x, &c_, out); }

private:
    float c_;
    bool bad_ = false;
};

// Double lanes as GCC vectors, lowered to the build's registers (an alias
// template cannot carry a dependent vector size).
template <int W>
struct Lanes;
#define PRIM_POW_LANES_(w)                                      \
    template <>                                                 \
    struct Lanes<w> {                                           \
        typedef double D __attribute__((vector_size(w * 8)));   \
        typedef int64_t L __attribute__((vector_size(w * 8)));  \
        typedef uint64_t U __attribute__((vector_size(w * 8))); \
        typedef float F __attribute__((vector_size(w * 4)));    \
        typedef int32_t I __attribute__((vector_size(w * 4)));  \
    };
PRIM_POW_LANES_(4)
PRIM_POW_LANES_(8)
PRIM_POW_LANES_(16)
#undef PRIM_POW_LANES_
template <int W>
using VecD = typename Lanes<W>::D;
template <int W>
using VecL = typename Lanes<W>::L;
template <int W>
using VecU = typename Lanes<W>::U;
template <int W>
using VecF = typename Lanes<W>::F;
template <int W>
using VecI = typename Lanes<W>::I;

// a * b + c in double lanes, fused where the member fuses.
template <int W, bool kFused>
[[gnu::always_inline]] inline VecD<W> MulAddPd(VecD<W> a, VecD<W> b, VecD<W> c) {
    if constexpr (!kFused) {
        return a * b + c;
    } else {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        VecD<W> out;
        constexpr int kChunk = kAvx512 ? 8 : 4;
        for (int i = 0; i < W; i += kChunk) {
            if constexpr (kAvx512) {
                __m512d va, vb, vc;
                __builtin_memcpy(&va, reinterpret_cast<const double*>(&a) + i, 64);
                __builtin_memcpy(&vb, reinterpret_cast<const double*>(&b) + i, 64);
                __builtin_memcpy(&vc, reinterpret_cast<const double*>(&c) + i, 64);
                const __m512d r = _mm512_fmadd_round_pd(va, vb, vc, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                __builtin_memcpy(reinterpret_cast<double*>(&out) + i, &r, 64);
            } else {
                __m256d va, vb, vc;
                __builtin_memcpy(&va, reinterpret_cast<const double*>(&a) + i, 32);
                __builtin_memcpy(&vb, reinterpret_cast<const double*>(&b) + i, 32);
                __builtin_memcpy(&vc, reinterpret_cast<const double*>(&c) + i, 32);
                const __m256d r = _mm256_fmadd_pd(va, vb, vc);
                __builtin_memcpy(reinterpret_cast<double*>(&out) + i, &r, 32);
            }
        }
        return out;
#else
        static_assert(!kFused, "no fused multiply-add in this build");
#endif
    }
}

// An estimate of 1/m for m in [2^-10, 2^-9): the single-precision estimate,
// or in AVX-512 the 14-bit double one.
template <int W>
[[gnu::always_inline]] inline VecD<W> ReciprocalEstimate(VecD<W> m) {
#if PRIM_TARGET == PRIM_TARGET_AVX512
    VecD<W> out;
    for (int i = 0; i < W; i += 8) {
        __m512d v;
        __builtin_memcpy(&v, reinterpret_cast<const double*>(&m) + i, 64);
        v = _mm512_rcp14_pd(v);
        __builtin_memcpy(reinterpret_cast<double*>(&out) + i, &v, 64);
    }
    return out;
#else
    const Vf<W> e = Simd<W>::Rcp(Vf<W>(__builtin_convertvector(m, VecF<W>)));
    return __builtin_convertvector(VecF<W>(e), VecD<W>);
#endif
}

// A lane mask from 32-bit lanes of all ones or zeros.
template <int W>
Vm<W> MaskOf(VecI<W> v) {
    if constexpr (W == 16)
        return _mm512_test_epi32_mask(__m512i(v), __m512i(v));
    else
        return Simd<W>::AsF(typename Simd<W>::I(v));
}

// x^c in double precision: x = 2^k (m' r)/r with r the integer nearest an
// estimate of 1/m', ln x = k ln 2 + T[r] + a cubic in t = m' r - 1; then
// 2^(z 2048/ln 2) by the table entry at the low 11 bits of its integer part
// and a linear step. The fused builds fuse t, the cubic's two steps, k ln 2
// + (T + p) and the linear step.
class PowConstHighGeneral {
public:
    explicit PowConstHighGeneral(float c) : c_(c) {}
    void Prepare() { bad_ = (std::bit_cast<uint32_t>(c_) & 0x7FFFFFFFu) >= 0x7F800000u; }

    template <int W>
    [[gnu::always_inline]] Vf<W> Compute(Vf<W> x, Vm<W>& special) const {
        using D = VecD<W>;
        using L = VecL<W>;
        using U = VecU<W>;
        constexpr bool kFused = kHasFma;
        // The SSSE3 and AVX-512 members scale once, the others twice.
        constexpr bool kScaledOnce = PRIM_TARGET == PRIM_TARGET_SSSE3 || PRIM_TARGET == PRIM_TARGET_AVX512;
        const double* exp = kScaledOnce ? PrimPowExp2Table2048 : PrimPowHighExpTable;
        constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52
        // Bit arithmetic in unsigned lanes: special lanes may wrap.
        const U shifterBits = U{} + 0x4338000000000000u;
        const D xd = __builtin_convertvector(VecF<W>(x), D);
        const L xb = L(xd);
        const D m = D((xb & 0x000FFFFFFFFFFFFFll) | 0x3F50000000000000ll);
        const D r = (ReciprocalEstimate<W>(m) + kShifter) - kShifter;
        const U ri = U(r + kShifter) - shifterBits;
        const D t = MulAddPd<W, kFused>(m, r, D{} - 1.0);
        const D e = __builtin_convertvector((xb >> 52) & 0x7FF, D);
        const D k = r > 724.0 ? e - 1023.0 : e - 1022.0;
        D table, entry;
        for (int i = 0; i < W; ++i) table[i] = PrimPowHighLogTable[ri[i] - 512];
        const D p =
            MulAddPd<W, kFused>(MulAddPd<W, kFused>(D{} + 0.33333333333308374, t, D{} - 0.49999999999988803), t * t, t);
        const D ln = MulAddPd<W, kFused>(k, D{} + 0.6931471805599453, table + p);
        const D z = ln * double(c_);
        const D w = z * 2954.639443740597;
        const D a = (w - 0.5) + kShifter;
        const U n = U(a) - shifterBits;
        const D f = w - (a - kShifter);
        const U j = n & 2047;
        for (int i = 0; i < W; ++i) entry[i] = exp[j[i]];
        const D s = MulAddPd<W, kFused>(entry, f * 0.00033850805268231294, entry);
        const D y = D(U(s) + (U(L(n) >> 11) << 52));
        // Zeros, negatives, denormals, the largest float, infinities and NaN;
        // |z| from 103.97210693359375 on, or NaN; a bad exponent.
        const L zHigh = (L(z) & 0x7FFFFFFFFFFFFFFFll) >> 32;
        special = Simd<W>::Or(OutsideBitRange<W>(x, 0x7F7FFFFEu),
                              MaskOf<W>(__builtin_convertvector(zHigh > 0x4059FE36ll, VecI<W>)));
        if (bad_) special = Simd<W>::All();
        return Vf<W>(__builtin_convertvector(y, VecF<W>));
    }
    int32_t Scalar(const float* x, float* out) const { return PowLane(x, &c_, out); }

private:
    float c_;
    bool bad_ = false;
};

template <>
struct PowConstMember<kHigh> {
    using General = PowConstHighGeneral;
    static constexpr HandOver kHandOvers[] = {{0xBF800000u, 4}, {0x3F000000u, 19}, {0xBF000000u, 7}, {0x3FC00000u, 22}};
    static constexpr int kMaxPower = 2;
    static constexpr int32_t kReciprocalSlot = -1;
};

template <>
struct PowConstMember<kLow> {
    using General = PowConstLowGeneral;
    static constexpr HandOver kHandOvers[] = {{0xBF800000u, 5},  {0x3F000000u, 20}, {0xBF000000u, 8}, {0x3EAAAAABu, 2},
                                              {0xBEAAAAABu, 17}, {0x3F2AAAABu, 14}, {0x3FC00000u, 23}};
    static constexpr int kMaxPower = 9;
    static constexpr int32_t kReciprocalSlot = 5;
};

}  // namespace
}  // namespace PRIM_NS
