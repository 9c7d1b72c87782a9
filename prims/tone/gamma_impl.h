// The BT.709 transfer curve on three float planes, forward and inverse, over a
// caller's value range. A row goes in blocks of 384 elements, each taken from
// the source, shifted by vMin, raised at once through a staging buffer on the
// stack and shifted back into the destination in one walk.
#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "prims/core/prim_build.h"
#include "prims/power/prim_power.h"
#include "prims/tone/gamma_consts.h"
#include "prims/tone/prim_tone.h"
#if PRIM_TARGET == PRIM_TARGET_SSSE3
#include "prims/vector/prim_vector_scalar.h"
#endif

#if PRIM_TARGET == PRIM_TARGET_AVX512
// GCC 12 reports the undefined pass-through operand inside its own AVX-512
// conversion and extraction intrinsics as maybe-uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace PRIM_NS {
namespace {

using namespace prim_gamma;

// AVX2 and AVX-512 fuse 1.099 p - 0.099 in the forward groups of 4 and
// m (1/R) + 0.099 in every inverse operand.
constexpr bool kGammaFused = PRIM_TARGET >= PRIM_TARGET_AVX2;

inline float* GammaRow(float* plane, int32_t step, int32_t row) {
    return reinterpret_cast<float*>(reinterpret_cast<char*>(plane) + static_cast<ptrdiff_t>(row) * step);
}
inline const float* GammaRow(const float* plane, int32_t step, int32_t row) {
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(plane) + static_cast<ptrdiff_t>(row) * step);
}

// ---- Lanes -----------------------------------------------------------------

// The widest float vector of the build and its double halves. The SSE form
// also serves the groups of 4 after the wide groups of a block.
struct GammaLanes4 {
    using F = __m128;
    using D = __m128d;
    using M = __m128;
    static constexpr int32_t kN = 4;
    static F Load(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, F v) { _mm_storeu_ps(p, v); }
    static F Set(float x) { return _mm_set1_ps(x); }
    static D SetD(double x) { return _mm_set1_pd(x); }
    static F Sub(F a, F b) { return _mm_sub_ps(a, b); }
    static F Add(F a, F b) { return _mm_add_ps(a, b); }
    static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
    static M Lt(F a, F b) { return _mm_cmplt_ps(a, b); }
    static M Ge(F a, F b) { return _mm_cmpge_ps(a, b); }
    static M And(M a, M b) { return _mm_and_ps(a, b); }
    static F Select(M m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    static void Widen(F v, D& lo, D& hi) {
        lo = _mm_cvtps_pd(v);
        hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    }
    static F Narrow(D lo, D hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }
    static D MulD(D a, D b) { return _mm_mul_pd(a, b); }
    static D AddD(D a, D b) { return _mm_add_pd(a, b); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static F Fmsub(F a, F b, F c) { return _mm_fmsub_ps(a, b, c); }
    static D FmaddD(D a, D b, D c) { return _mm_fmadd_pd(a, b, c); }
#endif
};

#if PRIM_TARGET >= PRIM_TARGET_AVX512
struct GammaLanes {
    using F = __m512;
    using D = __m512d;
    using M = __mmask16;
    static constexpr int32_t kN = 16;
    static F Load(const float* p) { return _mm512_loadu_ps(p); }
    static void Store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F Set(float x) { return _mm512_set1_ps(x); }
    static D SetD(double x) { return _mm512_set1_pd(x); }
    static F Sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F Add(F a, F b) { return _mm512_add_ps(a, b); }
    static F Mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static M Lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OS); }
    static M Ge(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OS); }
    static M And(M a, M b) { return static_cast<M>(a & b); }
    static F Select(M m, F a, F b) { return _mm512_mask_blend_ps(m, b, a); }
    static void Widen(F v, D& lo, D& hi) {
        lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
        hi = _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1));
    }
    static F Narrow(D lo, D hi) {
        return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)), _mm512_cvtpd_ps(hi), 1);
    }
    static D MulD(D a, D b) { return _mm512_mul_pd(a, b); }
    static D AddD(D a, D b) { return _mm512_add_pd(a, b); }
    static F Fmsub(F a, F b, F c) { return _mm512_fmsub_ps(a, b, c); }
    static D FmaddD(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
};
#elif PRIM_TARGET >= PRIM_TARGET_AVX
struct GammaLanes {
    using F = __m256;
    using D = __m256d;
    using M = __m256;
    static constexpr int32_t kN = 8;
    static F Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F Set(float x) { return _mm256_set1_ps(x); }
    static D SetD(double x) { return _mm256_set1_pd(x); }
    static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static M Lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OS); }
    static M Ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OS); }
    static M And(M a, M b) { return _mm256_and_ps(a, b); }
    static F Select(M m, F a, F b) { return _mm256_blendv_ps(b, a, m); }
    static void Widen(F v, D& lo, D& hi) {
        lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
        hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    }
    static F Narrow(D lo, D hi) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
    }
    static D MulD(D a, D b) { return _mm256_mul_pd(a, b); }
    static D AddD(D a, D b) { return _mm256_add_pd(a, b); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static F Fmsub(F a, F b, F c) { return _mm256_fmsub_ps(a, b, c); }
    static D FmaddD(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
#endif
};
#else
using GammaLanes = GammaLanes4;
#endif

// One row's operands: the shift by vMin (skipped when vMin is 0, so -0 stays),
// the range and its reciprocal in double, and for the inverse curve the span
// of m whose e lies below the linear limit.
struct GammaArgs {
    float vMin;
    bool shift;
    float range;
    double rinv;
    float linearFrom = 0.0f;
    float linearBelow = 0.0f;
};
inline float Shift(float x, const GammaArgs& a) { return a.shift ? x - a.vMin : x; }
inline float Unshift(float y, const GammaArgs& a) { return a.shift ? y + a.vMin : y; }
template <class V>
typename V::F ShiftV(typename V::F x, const GammaArgs& a) {
    return a.shift ? V::Sub(x, V::Set(a.vMin)) : x;
}
template <class V>
typename V::F UnshiftV(typename V::F y, const GammaArgs& a) {
    return a.shift ? V::Add(y, V::Set(a.vMin)) : y;
}

// A row goes block by block: the operands of a block into a staging buffer,
// its power at once, then the results, shifted back, straight into the row.
// Each pass takes the build's widest groups, then groups of 4, then single
// elements; the AVX2 and AVX-512 forward curves fuse exactly in the groups.

// ---- Forward ---------------------------------------------------------------

// d = m (1/R) in double, rounded to single.
inline float ForwardOperand(float m, double rinv) { return static_cast<float>(static_cast<double>(m) * rinv); }

// The branch result without vMin; the single-element form never fuses.
inline float ForwardResult(float m, float d, float p, float range) {
    if (d < kLinearLimit) return kSlope * m;
    return (kScale * p - kOffset) * range;
}

#if PRIM_TARGET == PRIM_TARGET_SSSE3
// SSSE3: element by element, the scalar power only on the power branch.
void ForwardRow(const float* x, float* y, int32_t width, const GammaArgs& a) {
    for (int32_t i = 0; i < width; ++i) {
        const float m = Shift(x[i], a);
        const float d = ForwardOperand(m, a.rinv);
        const float r = d < kLinearLimit ? kSlope * m : ForwardResult(m, d, primPow32f_ssse3(d, kExponent), a.range);
        y[i] = Unshift(r, a);
    }
}
#else
template <class V>
int32_t ForwardOperands(const float* x, float* dStage, int32_t i, int32_t n, const GammaArgs& a) {
    const typename V::D rinv = V::SetD(a.rinv);
    for (; i + V::kN <= n; i += V::kN) {
        typename V::D lo, hi;
        V::Widen(ShiftV<V>(V::Load(x + i), a), lo, hi);
        V::Store(dStage + i, V::Narrow(V::MulD(lo, rinv), V::MulD(hi, rinv)));
    }
    return i;
}

template <class V>
int32_t ForwardResults(const float* x, const float* dStage, const float* pStage, float* y, int32_t i, int32_t n,
                       const GammaArgs& a) {
    const typename V::F limit = V::Set(kLinearLimit), slope = V::Set(kSlope), scale = V::Set(kScale),
                        offset = V::Set(kOffset), range = V::Set(a.range);
    for (; i + V::kN <= n; i += V::kN) {
        const typename V::F m = ShiftV<V>(V::Load(x + i), a);
        const typename V::F p = V::Load(pStage + i);
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        const typename V::F curve = V::Fmsub(scale, p, offset);
#else
        const typename V::F curve = V::Sub(V::Mul(scale, p), offset);
#endif
        const typename V::F r = V::Select(V::Lt(V::Load(dStage + i), limit), V::Mul(slope, m), V::Mul(curve, range));
        V::Store(y + i, UnshiftV<V>(r, a));
    }
    return i;
}

void ForwardRow(const float* x, float* y, int32_t width, const GammaArgs& a) {
    alignas(64) float dStage[kBlock];
    alignas(64) float pStage[kBlock];
    for (int32_t start = 0; start < width; start += kBlock) {
        const float* xb = x + start;
        float* yb = y + start;
        const int32_t n = width - start < kBlock ? width - start : kBlock;
        int32_t i = ForwardOperands<GammaLanes4>(xb, dStage, ForwardOperands<GammaLanes>(xb, dStage, 0, n, a), n, a);
        for (; i < n; ++i) dStage[i] = ForwardOperand(Shift(xb[i], a), a.rinv);
        (void)PRIM_FN(primVecPowConst32f)(dStage, pStage, n, kExponent);
        i = ForwardResults<GammaLanes4>(xb, dStage, pStage, yb,
                                        ForwardResults<GammaLanes>(xb, dStage, pStage, yb, 0, n, a), n, a);
        for (; i < n; ++i) yb[i] = Unshift(ForwardResult(Shift(xb[i], a), dStage[i], pStage[i], a.range), a);
    }
}
#endif

// ---- Inverse ---------------------------------------------------------------

// b = (e + 0.099)(1/1.099) in double, rounded to single; e = m (1/R) unrounded.
inline float InverseOperand(float m, double rinv) {
    const double md = static_cast<double>(m);
    double e;
    if constexpr (kGammaFused) {
        __m128d f = _mm_fmadd_sd(_mm_set_sd(md), _mm_set_sd(rinv), _mm_set_sd(static_cast<double>(kOffset)));
        e = _mm_cvtsd_f64(f);
    } else {
        e = md * rinv + static_cast<double>(kOffset);
    }
    return static_cast<float>(e * static_cast<double>(kInverseScale));
}

// The inverse branch test, e = m (1/R) < 0.0812 in double, as two float
// comparisons: linearFrom <= m < linearBelow. With 1/R > 0 the rounded product
// never decreases as m grows, so the test holds for every m below the first
// float where it fails; only 1/R = 0 (R infinite) also fails it at -inf, as
// NaN does for every m when R is NaN. Found once per call, in the caller's
// floating-point state, by bisection over the ordered floats.
inline bool InverseLinear(float m, double rinv) {
    return static_cast<double>(m) * rinv < static_cast<double>(kEncodedLimit);
}
inline int64_t OrderKey(float f) {
    const uint32_t b = std::bit_cast<uint32_t>(f);
    return b >> 31 ? -int64_t(b & 0x7FFFFFFFu) : int64_t(b);
}
inline float FromOrderKey(int64_t k) { return std::bit_cast<float>(k < 0 ? uint32_t(-k) | 0x80000000u : uint32_t(k)); }
void SetInverseSpan(GammaArgs& a) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    a.linearFrom = InverseLinear(-kInf, a.rinv) ? -kInf : std::numeric_limits<float>::lowest();
    if (!InverseLinear(a.linearFrom, a.rinv)) {
        a.linearBelow = -kInf;  // R NaN: never linear
        return;
    }
    int64_t holds = OrderKey(a.linearFrom), fails = OrderKey(kInf);
    while (fails - holds > 1) {
        const int64_t mid = holds + (fails - holds) / 2;
        (InverseLinear(FromOrderKey(mid), a.rinv) ? holds : fails) = mid;
    }
    a.linearBelow = FromOrderKey(fails);
}

inline float InverseResult(float m, float p, const GammaArgs& a) {
    if (m >= a.linearFrom && m < a.linearBelow) return m * kInverseSlope;
    return p * a.range;
}

template <class V>
int32_t InverseOperands(const float* x, float* stage, int32_t i, int32_t n, const GammaArgs& a) {
    const typename V::D rinv = V::SetD(a.rinv), offset = V::SetD(static_cast<double>(kOffset)),
                        scale = V::SetD(static_cast<double>(kInverseScale));
    for (; i + V::kN <= n; i += V::kN) {
        typename V::D lo, hi;
        V::Widen(ShiftV<V>(V::Load(x + i), a), lo, hi);
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        lo = V::FmaddD(lo, rinv, offset);
        hi = V::FmaddD(hi, rinv, offset);
#else
        lo = V::AddD(V::MulD(lo, rinv), offset);
        hi = V::AddD(V::MulD(hi, rinv), offset);
#endif
        V::Store(stage + i, V::Narrow(V::MulD(lo, scale), V::MulD(hi, scale)));
    }
    return i;
}

template <class V>
int32_t InverseResults(const float* x, const float* pStage, float* y, int32_t i, int32_t n, const GammaArgs& a) {
    const typename V::F slope = V::Set(kInverseSlope), range = V::Set(a.range), from = V::Set(a.linearFrom),
                        below = V::Set(a.linearBelow);
    for (; i + V::kN <= n; i += V::kN) {
        const typename V::F m = ShiftV<V>(V::Load(x + i), a);
        const typename V::F r =
            V::Select(V::And(V::Ge(m, from), V::Lt(m, below)), V::Mul(m, slope), V::Mul(V::Load(pStage + i), range));
        V::Store(y + i, UnshiftV<V>(r, a));
    }
    return i;
}

void InverseRow(const float* x, float* y, int32_t width, const GammaArgs& a) {
    alignas(64) float stage[kBlock];
    for (int32_t start = 0; start < width; start += kBlock) {
        const float* xb = x + start;
        float* yb = y + start;
        const int32_t n = width - start < kBlock ? width - start : kBlock;
        int32_t i = InverseOperands<GammaLanes4>(xb, stage, InverseOperands<GammaLanes>(xb, stage, 0, n, a), n, a);
        for (; i < n; ++i) stage[i] = InverseOperand(Shift(xb[i], a), a.rinv);
        (void)PRIM_FN(primVecPowConst32f)(stage, stage, n, kInverseExponent);
        i = InverseResults<GammaLanes4>(xb, stage, yb, InverseResults<GammaLanes>(xb, stage, yb, 0, n, a), n, a);
        for (; i < n; ++i) yb[i] = Unshift(InverseResult(Shift(xb[i], a), stage[i], a), a);
    }
}

// ---- Frame -----------------------------------------------------------------

using GammaRowFn = void (*)(const float*, float*, int32_t, const GammaArgs&);

PrimStatus GammaPlanes(const float* const src[3], int32_t srcStep, float* const dst[3], int32_t dstStep, PrimSize size,
                       float vMin, float vMax, GammaRowFn rowFn) {
    const float range = vMax - vMin;
    GammaArgs args{vMin, !(vMin == 0.0f), range, 1.0 / static_cast<double>(range)};
    if (rowFn == InverseRow) SetInverseSpan(args);
    for (int k = 0; k < 3; ++k)
        for (int32_t r = 0; r < size.height; ++r)
            rowFn(GammaRow(src[k], srcStep, r), GammaRow(dst[k], dstStep, r), size.width, args);
    return kPrimOk;
}

// The checks in their order: range (a NaN difference passes), pointers, size, steps.
PrimStatus GammaInPlace(float* const planes[3], int32_t step, PrimSize size, float vMin, float vMax, GammaRowFn rowFn) {
    if (vMax - vMin <= 0.0f) return kPrimErrGammaRange;
    if (!planes || !planes[0] || !planes[1] || !planes[2]) return kPrimErrNullPointer;
    if (size.width <= 0 || size.height <= 0) return kPrimErrSize;
    if (step <= 0) return kPrimErrStep;
    return GammaPlanes(planes, step, planes, step, size, vMin, vMax, rowFn);
}

PrimStatus GammaCopy(const float* const src[3], int32_t srcStep, float* const dst[3], int32_t dstStep, PrimSize size,
                     float vMin, float vMax, GammaRowFn rowFn) {
    if (vMax - vMin <= 0.0f) return kPrimErrGammaRange;
    if (!src || !dst || !src[0] || !src[1] || !src[2] || !dst[0] || !dst[1] || !dst[2]) return kPrimErrNullPointer;
    if (size.width <= 0 || size.height <= 0) return kPrimErrSize;
    if (srcStep <= 0 || dstStep <= 0) return kPrimErrStep;
    return GammaPlanes(src, srcStep, dst, dstStep, size, vMin, vMax, rowFn);
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primGammaEncodeInPlace32fP3)(float* const planes[3], int32_t step, PrimSize size,
                                                           float vMin, float vMax) {
    return PRIM_NS::GammaInPlace(planes, step, size, vMin, vMax, PRIM_NS::ForwardRow);
}
extern "C" PrimStatus PRIM_FN(primGammaEncode32fP3)(const float* const src[3], int32_t srcStep, float* const dst[3],
                                                    int32_t dstStep, PrimSize size, float vMin, float vMax) {
    return PRIM_NS::GammaCopy(src, srcStep, dst, dstStep, size, vMin, vMax, PRIM_NS::ForwardRow);
}
extern "C" PrimStatus PRIM_FN(primGammaDecodeInPlace32fP3)(float* const planes[3], int32_t step, PrimSize size,
                                                           float vMin, float vMax) {
    return PRIM_NS::GammaInPlace(planes, step, size, vMin, vMax, PRIM_NS::InverseRow);
}
extern "C" PrimStatus PRIM_FN(primGammaDecode32fP3)(const float* const src[3], int32_t srcStep, float* const dst[3],
                                                    int32_t dstStep, PrimSize size, float vMin, float vMax) {
    return PRIM_NS::GammaCopy(src, srcStep, dst, dstStep, size, vMin, vMax, PRIM_NS::InverseRow);
}

#if PRIM_TARGET == PRIM_TARGET_AVX512
#pragma GCC diagnostic pop
#endif
