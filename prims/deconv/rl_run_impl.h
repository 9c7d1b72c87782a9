// Richardson-Lucy iterations over the ROI extended by a fading edge band.
// One source for every build; only the ratio row (each build's own division)
// is defined elsewhere.
#include <immintrin.h>

#include <cstdint>

#include "prims/conv/prim_conv.h"
#include "prims/core/prim_build.h"
#include "prims/deconv/prim_deconv_internal.h"
#include "prims/vector/prim_vector_memory.h"

namespace PRIM_NS {
namespace {

// A running sum of the taps k(j, i) over rows r0..r1 (from the highest down
// when `down`) and, within each row, columns c0..c1 left to right.
float rlTapSum(const float* k, int64_t K, int64_t r0, int64_t r1, bool down, int64_t c0, int64_t c1) {
    float s = 0.f;
    if (r0 > r1 || c0 > c1) return s;
    for (int64_t n = 0; n <= r1 - r0; ++n) {
        const float* row = k + (down ? r1 - n : r0 + n) * K;
        for (int64_t i = c0; i <= c1; ++i) s = s + row[i];
    }
    return s;
}

inline int64_t rlMax(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t rlMin(int64_t a, int64_t b) { return a < b ? a : b; }

// Kernel rows (or columns) of the numerator and the denominator of one band
// class, and the ROI row (or column) the band value continues.
struct RlRange {
    int64_t n0, n1, d0, d1, q;
};

// Position p of an extent of `len` ROI pixels with t band pixels before and a
// after. `mirror`: the inner class takes its numerator's columns mirrored.
RlRange rlClass(int64_t p, int64_t len, int64_t K, int64_t a, int64_t t, bool mirror) {
    if (p < t) return {K - 1 - p, K - 1, a, K - 1, 0};
    if (p >= t + len) {
        const int64_t d = p - t - len;
        return {0, a - 1 - d, 0, a, len - 1};
    }
    const int64_t c = p - t;
    const int64_t lo = rlMax(t - c, 0), hi = rlMin(a + len - c, K);
    if (mirror) return {K - hi, K - 1 - lo, lo, hi - 1, c};
    return {lo, hi - 1, lo, hi - 1, c};
}

// Every pixel of E outside the ROI, from the nearest ROI pixel (already in
// the plane) scaled by the share of the kernel that still falls on the image.
void rlEdgeBand(float* obs, int64_t pw, const float* k, int64_t K, int64_t W, int64_t H, float threshold) {
    const int64_t a = (K - 1) / 2, t = K - 1 - a;
    const int64_t EW = W + K - 1, EH = H + K - 1;
    for (int64_t y = 0; y < EH; ++y) {
        const bool top = y < t;
        const bool innerRow = y >= t && y < t + H;
        const RlRange rows = rlClass(y, H, K, a, t, false);
        for (int64_t x = 0; x < EW; ++x) {
            if (innerRow && x == t) {
                x = t + W - 1;
                continue;
            }
            const RlRange cols = rlClass(x, W, K, a, t, !innerRow);
            const float N = rlTapSum(k, K, rows.n0, rows.n1, top, cols.n0, cols.n1);
            float D = rlTapSum(k, K, rows.d0, rows.d1, top, cols.d0, cols.d1);
            // With a zero threshold an empty or zero-sum denominator would
            // put an infinity or NaN into the band, and from there, through
            // the blur, into the ROI.
            if (threshold > __builtin_fabsf(D) || D == 0.f) D = 1.0f;
            obs[y * pw + x] = (N * obs[(t + rows.q) * pw + t + cols.q]) / D;
        }
    }
}

#if PRIM_TARGET == PRIM_TARGET_AVX512
inline __mmask16 rlTail(int64_t n) { return __mmask16((1u << n) - 1u); }
#endif

// est = est * corr where both magnitudes are above the cutoff, else 0.
void rlUpdateRow(float* est, const float* corr, int64_t n) {
    int64_t i = 0;
#if PRIM_TARGET == PRIM_TARGET_AVX512
    const __m512 cut = _mm512_set1_ps(kPrimRlUpdateCutoff);
    for (; i < n; i += 16) {
        const __mmask16 live = n - i >= 16 ? __mmask16(0xFFFF) : rlTail(n - i);
        const __m512 e = _mm512_maskz_loadu_ps(live, est + i);
        const __m512 c = _mm512_maskz_loadu_ps(live, corr + i);
        const __mmask16 keep = _mm512_cmp_ps_mask(_mm512_abs_ps(e), cut, _CMP_GT_OQ) &
                               _mm512_cmp_ps_mask(_mm512_abs_ps(c), cut, _CMP_GT_OQ);
        _mm512_mask_storeu_ps(est + i, live, _mm512_maskz_mul_ps(keep, e, c));
    }
    return;
#elif PRIM_TARGET >= PRIM_TARGET_AVX
    const __m256 cut = _mm256_set1_ps(kPrimRlUpdateCutoff);
    const __m256 abs = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    for (; i + 8 <= n; i += 8) {
        const __m256 e = _mm256_loadu_ps(est + i), c = _mm256_loadu_ps(corr + i);
        const __m256 keep = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(e, abs), cut, _CMP_GT_OQ),
                                          _mm256_cmp_ps(_mm256_and_ps(c, abs), cut, _CMP_GT_OQ));
        _mm256_storeu_ps(est + i, _mm256_and_ps(_mm256_mul_ps(e, c), keep));
    }
#else
    const __m128 cut = _mm_set1_ps(kPrimRlUpdateCutoff);
    const __m128 abs = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    for (; i + 4 <= n; i += 4) {
        const __m128 e = _mm_loadu_ps(est + i), c = _mm_loadu_ps(corr + i);
        const __m128 keep = _mm_and_ps(_mm_cmpgt_ps(_mm_and_ps(e, abs), cut), _mm_cmpgt_ps(_mm_and_ps(c, abs), cut));
        _mm_storeu_ps(est + i, _mm_and_ps(_mm_mul_ps(e, c), keep));
    }
#endif
    for (; i < n; ++i) {
        const float e = est[i], c = corr[i];
        const bool keep = __builtin_fabsf(e) > kPrimRlUpdateCutoff && __builtin_fabsf(c) > kPrimRlUpdateCutoff;
        est[i] = keep ? e * c : 0.f;
    }
}

// dst = est where its magnitude is above the threshold, else 0.
void rlOutputRow(const float* est, float* dst, int64_t n, float threshold) {
    int64_t i = 0;
#if PRIM_TARGET == PRIM_TARGET_AVX512
    const __m512 thr = _mm512_set1_ps(threshold);
    for (; i < n; i += 16) {
        const __mmask16 live = n - i >= 16 ? __mmask16(0xFFFF) : rlTail(n - i);
        const __m512 e = _mm512_maskz_loadu_ps(live, est + i);
        const __mmask16 keep = _mm512_cmp_ps_mask(_mm512_abs_ps(e), thr, _CMP_GT_OQ);
        _mm512_mask_storeu_ps(dst + i, live, _mm512_maskz_mov_ps(keep, e));
    }
    return;
#elif PRIM_TARGET >= PRIM_TARGET_AVX
    const __m256 thr = _mm256_set1_ps(threshold);
    const __m256 abs = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    for (; i + 8 <= n; i += 8) {
        const __m256 e = _mm256_loadu_ps(est + i);
        _mm256_storeu_ps(dst + i, _mm256_and_ps(e, _mm256_cmp_ps(_mm256_and_ps(e, abs), thr, _CMP_GT_OQ)));
    }
#else
    const __m128 thr = _mm_set1_ps(threshold);
    const __m128 abs = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    for (; i + 4 <= n; i += 4) {
        const __m128 e = _mm_loadu_ps(est + i);
        _mm_storeu_ps(dst + i, _mm_and_ps(e, _mm_cmpgt_ps(_mm_and_ps(e, abs), thr)));
    }
#endif
    for (; i < n; ++i) dst[i] = __builtin_fabsf(est[i]) > threshold ? est[i] : 0.f;
}

// The correctly rounded ratio of one element, 0 where |b| is not above the threshold.
inline float rlRatioExact(float d, float b, float threshold) { return __builtin_fabsf(b) > threshold ? d / b : 0.f; }

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primRichardsonLucyRun32fC1)(const float* src, int32_t srcStep, float* dst,
                                                          int32_t dstStep, PrimSize roi, int32_t iterations,
                                                          PrimRichardsonLucyState* state) {
    using namespace PRIM_NS;
    if (!src || !dst || !state) return kPrimErrNullPointer;
    PrimRichardsonLucyState s;
    __builtin_memcpy(&s, state, sizeof s);
    const int64_t W = roi.width, H = roi.height, K = s.kernelSize;
    if (W < 1 || H < 1 || W + K - 1 > s.maxWidth || H + K - 1 > s.maxHeight) return kPrimErrSize;
    if (srcStep < 4 * W || dstStep < 4 * W) return kPrimErrStep;
    if ((srcStep & 3) != 0 || (dstStep & 3) != 0) return kPrimErrStepMultiple;
    if (iterations < 1) return kPrimErrBadArgument;

    const int64_t pw = s.paddedWidth, a = s.anchorX, t = K - 1 - a;
    const int64_t EW = W + K - 1, EH = H + K - 1;
    const int32_t step = int32_t(4 * pw);
    const float threshold = s.zeroThreshold;
    float* const obs = s.observedPlane;
    float* const est = s.estimatePlane;
    float* const blur = s.blurredPlane;
    float* const corr = s.correctionPlane;

    // The last three planes must be zero around E: both convolutions read
    // up to K - 1 pixels past it.
    const int32_t planeFloats = int32_t(pw * (int64_t(s.maxHeight) + K));
    PRIM_FN(primVecSet32f)(0.f, obs, int32_t(int64_t(s.maxWidth) * s.maxHeight));
    PRIM_FN(primVecSet32f)(0.f, est, planeFloats);
    PRIM_FN(primVecSet32f)(0.f, blur, planeFloats);
    PRIM_FN(primVecSet32f)(0.f, corr, planeFloats);

    for (int64_t r = 0; r < H; ++r)
        __builtin_memcpy(obs + (t + r) * pw + t, reinterpret_cast<const char*>(src) + r * int64_t(srcStep),
                         size_t(4 * W));
    rlEdgeBand(obs, pw, s.kernel, K, W, H, threshold);
    for (int64_t y = 0; y < EH; ++y) __builtin_memcpy(est + (t + y) * pw + t, obs + y * pw, size_t(4 * EW));

    const float zero = 0.f;
    const PrimSize region{int32_t(EW), int32_t(EH)};
    float* const estE = est + t * pw + t;
    float* const blurE = blur + t * pw + t;
    float* const corrE = corr + t * pw + t;
    for (int32_t it = 0; it < iterations; ++it) {
        PRIM_FN(primFilterBorderRun32fC1)
        (est + a * pw + a, step, blurE, step, region, kPrimBorderInMemAll, &zero, s.blurSpec, s.filterBuffer);
        for (int64_t y = 0; y < EH; ++y)
            PRIM_FN(primRichardsonLucyRatioRow32f)(obs + y * pw, blurE + y * pw, int32_t(EW), threshold);
        PRIM_FN(primFilterBorderRun32fC1)
        (blurE, step, corrE, step, region, kPrimBorderInMemAll, &zero, s.correctionSpec, s.filterBuffer);
        for (int64_t y = 0; y < EH; ++y) rlUpdateRow(estE + y * pw, corrE + y * pw, EW);
    }
    for (int64_t r = 0; r < H; ++r)
        rlOutputRow(estE + (t + r) * pw + t,
                    reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + r * int64_t(dstStep)), W, threshold);
    return kPrimOk;
}
