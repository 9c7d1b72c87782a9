// The AVX-512 build of the power kernels: 16 lanes, 14-bit estimates, class
// tests, no head, and the x87 control word touched only when a call meets its
// first special element. One kernel fills slots 3 and 4.
// GCC 12 reports its own AVX-512 intrinsics' undefined-vector idiom as
// maybe-uninitialized once they are inlined this deep; the code is sound.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "prims/power/power_kernels_impl.h"

namespace PRIM_NS {
namespace {
constexpr Loop kOne{0, 16, 1, 16};
constexpr Loop kTwo{0, 16, 2, 16};
}  // namespace
}  // namespace PRIM_NS

extern "C" int32_t primFpuMaskAllExceptions_avx512(uint16_t* saved, uint16_t* scratch) noexcept {
    __asm__ volatile("fnstcw %0" : "=m"(*saved) : : "memory");
    if ((*saved & 0x3F) == 0x3F) return 0;
    *scratch = uint16_t(*saved | 0x3F);
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(*scratch) : "memory");
    return 1;
}

PRIM_POW_KERNEL(primVecPowMinusOneKernel32f_avx512, kOne, MinusOneMedium)
PRIM_POW_KERNEL(primVecPowMinusOneFastKernel32f_avx512, kTwo, MinusOneLow)
PRIM_POW_KERNEL(primVecPowMinusHalfKernel32f_avx512, kOne, MinusHalfMedium)
PRIM_POW_KERNEL(primVecPowMinusHalfHighKernel32f_avx512, kOne, MinusHalfHigh)
PRIM_POW_KERNEL(primVecPowMinusHalfFastKernel32f_avx512, kOne, MinusHalfLow)
PRIM_POW_CONST_KERNEL(primVecPowConstKernel32f_avx512, kOne, kMedium)
PRIM_POW_CONST_KERNEL(primVecPowConstKernelB32f_avx512, kTwo, kHigh)
PRIM_POW_CONST_KERNEL(primVecPowConstKernelC32f_avx512, kTwo, kLow)
PRIM_POW_KERNEL(primVecPowHalfKernel32f_avx512, kOne, HalfMedium)
PRIM_POW_KERNEL(primVecPowHalfKernelB32f_avx512, kOne, HalfHigh)
PRIM_POW_KERNEL(primVecPowHalfKernelC32f_avx512, kTwo, HalfLow)
PRIM_POW_KERNEL(primVecPowThreeHalvesKernel32f_avx512, kOne, ThreeHalvesMedium)
PRIM_POW_KERNEL(primVecPowThreeHalvesKernelB32f_avx512, kOne, ThreeHalvesHigh)
PRIM_POW_KERNEL(primVecPowThreeHalvesFastKernel32f_avx512, kOne, ThreeHalvesLow)

// The roots by exponent and mantissa: e = getexp(x), m = getmant(x) in
// [1, 2) with x's sign, c = the 14-bit estimate of 1/m rounded to a multiple
// of 1/32 (c = (16 + j)/32 in magnitude), r = c m - 1; the exponent is divided
// by three in floating point. Tables sit in registers and are read by
// permutes: a 17-entry one by the index j, a 3-entry one by e mod 3.
namespace PRIM_NS {
namespace {

using S16 = Simd<16>;
constexpr int kSae = _MM_FROUND_NO_EXC;

// A 17-entry table of (head, rest) pairs, read by j = 0..16, and a 3-entry
// one, read by the low bits of e mod 3, each held in registers.
struct RootTables512 {
    __m512 rootHi, rootHi16, rootLo, rootLo16, expHi, expLo;
    void Load(const PrimRootPairs17& root, const PrimRootPairs3& exp) {
        rootHi = _mm512_loadu_ps(root.hi);
        rootHi16 = _mm512_maskz_loadu_ps(1, root.hi + 16);
        rootLo = _mm512_loadu_ps(root.lo);
        rootLo16 = _mm512_maskz_loadu_ps(1, root.lo + 16);
        expHi = _mm512_maskz_loadu_ps(7, exp.hi);
        expLo = _mm512_maskz_loadu_ps(7, exp.lo);
    }
    __m512 RootHi(__m512i j) const { return _mm512_permutex2var_ps(rootHi, j, rootHi16); }
    __m512 RootLo(__m512i j) const { return _mm512_permutex2var_ps(rootLo, j, rootLo16); }
    __m512 ExpHi(__m512i rem) const { return _mm512_permutexvar_ps(rem, expHi); }
    __m512 ExpLo(__m512i rem) const { return _mm512_permutexvar_ps(rem, expLo); }
};

struct MantissaSplit {
    __m512 e, m, r;
    __m512i j;
};
[[gnu::always_inline]] inline MantissaSplit SplitMantissa(__m512 x) {
    MantissaSplit s;
    s.e = _mm512_getexp_round_ps(x, kSae);
    s.m = _mm512_getmant_round_ps(x, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_src, kSae);
    const __m512 c = _mm512_roundscale_round_ps(S16::Rcp(s.m), (5 << 4) | _MM_FROUND_TO_NEAREST_INT, kSae);
    s.j = S16::Shr<19>(S16::AsI(c));  // the permutes read its low five bits
    s.r = S16::Fms(c, s.m, S16::Set(1.0f));
    return s;
}
// floor(v/3) of an integer-valued v, and the bits whose low four are v mod 3.
[[gnu::always_inline]] inline void DivideByThree(__m512 v, __m512& q, __m512i& rem) {
    const __m512 t = S16::Add(v, S16::Set(12582912.0f));
    q = _mm512_roundscale_round_ps(S16::Fms(S16::Set(F32(0x3EAAAAABu)), t, S16::Set(4194304.0f)), _MM_FROUND_TO_NEG_INF,
                                   kSae);
    rem = S16::AsI(S16::Fnma(S16::Set(3.0f), q, t));
}
inline __m512 Scale(__m512 v, __m512 q) { return _mm512_scalef_round_ps(v, q, S16::kRn); }
inline __m512 WithSign(__m512 y, __m512 x) {
    return S16::AsF(_mm512_ternarylogic_epi32(S16::AsI(y), S16::AsI(x), S16::SetI(int32_t(0x80000000u)), 0xF8));
}

// x^(1/3): x = 2^(3q + j') m, cbrt = 2^q 2^(j'/3) (1/c)^(1/3) (1 + r)^(1/3).
// Every element, special or not, comes out of the formula.
template <Member kMember>
struct CubeRoot512 : RootTables512 {
    void Prepare() { Load(PrimCbrtRecipRootTable, PrimCbrtExpRootTable); }
    template <int W>
    [[gnu::always_inline]] __m512 Compute(__m512 x, __mmask16& special) const {
        special = 0;
        const MantissaSplit s = SplitMantissa(x);
        __m512 q;
        __m512i rem;
        DivideByThree(s.e, q, rem);
        const __m512 h = ExpHi(rem), l = ExpLo(rem);
        const __m512 th = RootHi(s.j);
        const auto series = [&] {
            return S16::Fma(S16::Fma(S16::Set(F32(0x3D7D057Cu)), s.r, S16::Set(F32(0xBDE3A363u))), s.r,
                            S16::Set(F32(0x3EAAAAAAu)));
        };
        __m512 y;
        if constexpr (kMember == kMedium) {
            y = S16::Mul(S16::Add(h, S16::Fma(S16::Mul(h, s.r), series(), l)), Scale(th, q));
        } else if constexpr (kMember == kHigh) {
            const __m512 tl = RootLo(s.j);
            const __m512 a0 = S16::Mul(h, th);
            const __m512 e0 = S16::Fms(h, th, a0);
            const __m512 ls = S16::Fma(l, th, S16::Fma(h, tl, e0));
            y = Scale(S16::Add(a0, S16::Fma(S16::Mul(a0, s.r), series(), ls)), q);
        } else {
            y = S16::Mul(S16::Fma(S16::Mul(h, s.r), S16::Set(F32(0x3EAAB29Au)), h), Scale(th, q));
        }
        return WithSign(y, x);
    }
    int32_t Scalar(const float*, float*) const { return kPrimOk; }  // no lane is special
};

// |x|^(2/3): 2e = 3q + j', the power 2^q 2^(j'/3) (1/c)^(2/3) (1 + r)^(2/3).
template <Member kMember>
struct TwoThirds512 : RootTables512 {
    void Prepare() { Load(PrimTwoThirdsRecipRootTable, PrimTwoThirdsExpRootTable); }
    template <int W>
    [[gnu::always_inline]] __m512 Compute(__m512 x, __mmask16& special) const {
        special = 0;
        const MantissaSplit s = SplitMantissa(x);
        __m512 q;
        __m512i rem;
        DivideByThree(S16::Add(s.e, s.e), q, rem);
        const __m512 h = ExpHi(rem);
        const __m512 g = RootHi(s.j);
        const auto series = [&] {
            return S16::Fma(S16::Fma(S16::Set(F32(0x3D4A8C3Cu)), s.r, S16::Set(F32(0xBDE39A85u))), s.r,
                            S16::Set(F32(0x3F2AAAAAu)));
        };
        if constexpr (kMember == kMedium) {
            const __m512 l = ExpLo(rem);
            return S16::Mul(S16::Add(S16::Fma(S16::Mul(h, s.r), series(), l), h), Scale(g, q));
        } else if constexpr (kMember == kHigh) {
            const __m512 l = ExpLo(rem);
            const __m512 gl = RootLo(s.j);
            const __m512 ph = S16::Mul(h, g);
            const __m512 pe = S16::Fms(h, g, ph);
            const __m512 pl = S16::Fma(l, g, S16::Fma(h, gl, pe));
            return Scale(S16::Add(ph, S16::Fma(S16::Mul(ph, s.r), series(), pl)), q);
        } else {
            return S16::Mul(S16::Fma(S16::Mul(h, s.r), S16::Set(F32(0x3F2AB034u)), h), Scale(g, q));
        }
    }
    int32_t Scalar(const float*, float*) const { return kPrimOk; }  // no lane is special
};

// x^(-1/3): n = ceil(-e/3), e + 3n = j', the root 2^n 2^(-j'/3) c^(1/3)
// (1 + r)^(-1/3). Zeros, infinities and NaN (a NaN in the division by three)
// go to the scalar routine.
template <Member kMember>
struct InverseCubeRoot512 : RootTables512 {
    void Prepare() { Load(PrimRecipCbrtMantRootTable, PrimRecipCbrtExpRootTable); }
    template <int W>
    [[gnu::always_inline]] __m512 Compute(__m512 x, __mmask16& special) const {
        const MantissaSplit s = SplitMantissa(x);
        const __m512 t = S16::Add(s.e, S16::Set(12582912.0f));
        const __m512 n = _mm512_roundscale_round_ps(S16::Fma(S16::Set(F32(0xBEAAAAABu)), t, S16::Set(4194304.0f)),
                                                    _MM_FROUND_TO_POS_INF, kSae);
        const __m512 t2 = S16::Fma(S16::Set(3.0f), n, t);
        special = _mm512_cmp_ps_mask(t2, t2, _CMP_UNORD_Q);
        const __m512i rem = S16::AsI(t2);
        const __m512 h = ExpHi(rem), l = ExpLo(rem);
        const __m512 th = RootHi(s.j);
        __m512 y;
        if constexpr (kMember == kMedium) {
            const __m512 p = S16::Fma(S16::Fma(S16::Set(F32(0xBE311F14u)), s.r, S16::Set(F32(0x3E63ACF8u))), s.r,
                                      S16::Set(F32(0xBEAAAAAAu)));
            y = S16::Mul(S16::Add(h, S16::Fma(S16::Mul(h, s.r), p, l)), Scale(th, n));
        } else if constexpr (kMember == kHigh) {
            const __m512 tl = RootLo(s.j);
            const __m512 a = S16::Mul(h, th);
            const __m512 w = S16::Mul(a, s.r);
            const __m512 err = S16::Fms(h, th, a);
            const __m512 low = S16::Fma(l, th, S16::Fma(h, tl, err));
            __m512 p = S16::Fma(S16::Set(F32(0x3E13A8E2u)), s.r, S16::Set(F32(0xBE3128D2u)));
            p = S16::Fma(p, s.r, S16::Set(F32(0x3E638E35u)));
            p = S16::Fma(p, s.r, S16::Set(F32(0xBEAAAAA9u)));
            y = Scale(S16::Add(S16::Fma(w, p, low), a), n);
        } else {
            y = S16::Mul(S16::Fma(S16::Mul(h, s.r), S16::Set(F32(0xBEAABC10u)), h), Scale(th, n));
        }
        return WithSign(y, x);
    }
    int32_t Scalar(const float* x, float* out) const { return MinusOneThirdLane(x, out); }
};

using CubeRootMedium512 = CubeRoot512<kMedium>;
using CubeRootHigh512 = CubeRoot512<kHigh>;
using CubeRootLow512 = CubeRoot512<kLow>;
using TwoThirdsMedium512 = TwoThirds512<kMedium>;
using TwoThirdsHigh512 = TwoThirds512<kHigh>;
using TwoThirdsLow512 = TwoThirds512<kLow>;
using InverseCubeRootMedium512 = InverseCubeRoot512<kMedium>;
using InverseCubeRootHigh512 = InverseCubeRoot512<kHigh>;
using InverseCubeRootLow512 = InverseCubeRoot512<kLow>;

}  // namespace
}  // namespace PRIM_NS

PRIM_POW_KERNEL(primVecPowThirdKernel32f_avx512, kTwo, CubeRootMedium512)
PRIM_POW_KERNEL(primVecPowThirdKernelB32f_avx512, kTwo, CubeRootHigh512)
PRIM_POW_KERNEL(primVecPowThirdKernelC32f_avx512, kTwo, CubeRootLow512)
PRIM_POW_KERNEL(primVecPowTwoThirdsKernel32f_avx512, kTwo, TwoThirdsMedium512)
PRIM_POW_KERNEL(primVecPowTwoThirdsHighKernel32f_avx512, kTwo, TwoThirdsHigh512)
PRIM_POW_KERNEL(primVecPowTwoThirdsKernelC32f_avx512, kTwo, TwoThirdsLow512)
PRIM_POW_KERNEL(primVecPowMinusOneThirdKernel32f_avx512, kTwo, InverseCubeRootMedium512)
PRIM_POW_KERNEL(primVecPowMinusThirdKernelB32f_avx512, kTwo, InverseCubeRootHigh512)
PRIM_POW_KERNEL(primVecPowMinusOneThirdFastKernel32f_avx512, kTwo, InverseCubeRootLow512)
