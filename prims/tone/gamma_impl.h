// The BT.709 transfer curve on three float planes, forward and inverse, over a
// caller's value range. Per row: subtract vMin over the whole row, map blocks
// of 384 elements (the power of a block is raised at once through a staging
// buffer on the stack), then add vMin over the whole row.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/power/prim_power.h"
#include "prims/tone/gamma_consts.h"
#include "prims/tone/prim_tone.h"
#include "prims/vector/prim_vector_ops.h"
#if PRIM_TARGET == PRIM_TARGET_SSSE3
#include "prims/vector/prim_vector_scalar.h"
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

inline __m128 GammaSelect(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// Four floats widened to two double pairs.
inline void GammaWiden(__m128 v, __m128d& lo, __m128d& hi) {
    lo = _mm_cvtps_pd(v);
    hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
}
inline __m128 GammaNarrow(__m128d lo, __m128d hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }

// ---- Forward ---------------------------------------------------------------

// d = m (1/R) in double, rounded to single.
inline float ForwardOperand(float m, double rinv) { return static_cast<float>(static_cast<double>(m) * rinv); }
inline __m128 ForwardOperand4(__m128 m, __m128d rinv) {
    __m128d lo, hi;
    GammaWiden(m, lo, hi);
    return GammaNarrow(_mm_mul_pd(lo, rinv), _mm_mul_pd(hi, rinv));
}

// The branch result without vMin; the single-element form never fuses.
inline float ForwardResult(float m, float d, float p, float range) {
    if (d < kLinearLimit) return kSlope * m;
    return (kScale * p - kOffset) * range;
}

#if PRIM_TARGET == PRIM_TARGET_SSSE3
// SSSE3: element by element, the scalar power only on the power branch.
void ForwardRow(float* row, int32_t width, float range, double rinv) {
    for (int32_t i = 0; i < width; ++i) {
        const float m = row[i];
        const float d = ForwardOperand(m, rinv);
        row[i] = d < kLinearLimit ? kSlope * m : ForwardResult(m, d, primPow32f_ssse3(d, kExponent), range);
    }
}
#else
void ForwardRow(float* row, int32_t width, float range, double rinv) {
    alignas(16) float stage[kBlock];
    const __m128d rinv2 = _mm_set1_pd(rinv);
    const __m128 limit = _mm_set1_ps(kLinearLimit), slope = _mm_set1_ps(kSlope), scale = _mm_set1_ps(kScale),
                 offset = _mm_set1_ps(kOffset), range4 = _mm_set1_ps(range);
    for (int32_t start = 0; start < width; start += kBlock) {
        float* m = row + start;
        const int32_t n = width - start < kBlock ? width - start : kBlock;
        int32_t i = 0;
        for (; i + 4 <= n; i += 4) _mm_store_ps(stage + i, ForwardOperand4(_mm_loadu_ps(m + i), rinv2));
        for (; i < n; ++i) stage[i] = ForwardOperand(m[i], rinv);
        (void)PRIM_FN(primVecPowConst32f)(stage, stage, n, kExponent);
        for (i = 0; i + 4 <= n; i += 4) {
            const __m128 mv = _mm_loadu_ps(m + i);
            const __m128 d = ForwardOperand4(mv, rinv2);
            const __m128 p = _mm_load_ps(stage + i);
#if PRIM_TARGET >= PRIM_TARGET_AVX2
            const __m128 curve = _mm_fmsub_ps(scale, p, offset);
#else
            const __m128 curve = _mm_sub_ps(_mm_mul_ps(scale, p), offset);
#endif
            const __m128 y = GammaSelect(_mm_cmplt_ps(d, limit), _mm_mul_ps(slope, mv), _mm_mul_ps(curve, range4));
            _mm_storeu_ps(m + i, y);
        }
        for (; i < n; ++i) m[i] = ForwardResult(m[i], ForwardOperand(m[i], rinv), stage[i], range);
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
inline __m128d InverseOperand2(__m128d m, __m128d rinv, __m128d offset, __m128d scale) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    return _mm_mul_pd(_mm_fmadd_pd(m, rinv, offset), scale);
#else
    return _mm_mul_pd(_mm_add_pd(_mm_mul_pd(m, rinv), offset), scale);
#endif
}

inline float InverseResult(float m, double rinv, float p, float range) {
    if (static_cast<double>(m) * rinv < static_cast<double>(kEncodedLimit)) return m * kInverseSlope;
    return p * range;
}

void InverseRow(float* row, int32_t width, float range, double rinv) {
    alignas(16) float stage[kBlock];
    const __m128d rinv2 = _mm_set1_pd(rinv), offset2 = _mm_set1_pd(static_cast<double>(kOffset)),
                  scale2 = _mm_set1_pd(static_cast<double>(kInverseScale)),
                  limit2 = _mm_set1_pd(static_cast<double>(kEncodedLimit));
    const __m128 slope = _mm_set1_ps(kInverseSlope), range4 = _mm_set1_ps(range);
    for (int32_t start = 0; start < width; start += kBlock) {
        float* m = row + start;
        const int32_t n = width - start < kBlock ? width - start : kBlock;
        int32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            __m128d lo, hi;
            GammaWiden(_mm_loadu_ps(m + i), lo, hi);
            _mm_store_ps(stage + i, GammaNarrow(InverseOperand2(lo, rinv2, offset2, scale2),
                                                InverseOperand2(hi, rinv2, offset2, scale2)));
        }
        for (; i < n; ++i) stage[i] = InverseOperand(m[i], rinv);
        (void)PRIM_FN(primVecPowConst32f)(stage, stage, n, kInverseExponent);
        for (i = 0; i + 4 <= n; i += 4) {
            const __m128 mv = _mm_loadu_ps(m + i);
            __m128d lo, hi;
            GammaWiden(mv, lo, hi);
            // The branch test is made on e in double.
            const __m128 linear =
                _mm_shuffle_ps(_mm_castpd_ps(_mm_cmplt_pd(_mm_mul_pd(lo, rinv2), limit2)),
                               _mm_castpd_ps(_mm_cmplt_pd(_mm_mul_pd(hi, rinv2), limit2)), _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 y = GammaSelect(linear, _mm_mul_ps(mv, slope), _mm_mul_ps(_mm_load_ps(stage + i), range4));
            _mm_storeu_ps(m + i, y);
        }
        for (; i < n; ++i) m[i] = InverseResult(m[i], rinv, stage[i], range);
    }
}

// ---- Frame -----------------------------------------------------------------

using GammaRowFn = void (*)(float*, int32_t, float, double);

PrimStatus GammaPlanes(const float* const src[3], int32_t srcStep, float* const dst[3], int32_t dstStep, PrimSize size,
                       float vMin, float vMax, GammaRowFn rowFn) {
    const float range = vMax - vMin;
    const double rinv = 1.0 / static_cast<double>(range);
    for (int k = 0; k < 3; ++k)
        for (int32_t r = 0; r < size.height; ++r) {
            float* d = GammaRow(dst[k], dstStep, r);
            (void)PRIM_FN(primVecSubConst32f)(GammaRow(src[k], srcStep, r), d, size.width, vMin);
            rowFn(d, size.width, range, rinv);
            (void)PRIM_FN(primVecAddConst32f)(d, d, size.width, vMin);
        }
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
