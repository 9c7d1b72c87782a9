// The base build of the Gaussian blur: one float per 32f tap, the reciprocal
// estimate in the normalisation of long kernels, the 3- and 5-tap row passes
// on the hand-scheduled kernels (whole bands where they qualify, with the
// cache-fit flag choosing streaming stores), the N-tap row pass that computes
// one output at a time, and the column passes with aligned moves.
#include <immintrin.h>

#include "prims/core/prim_core.h"
#include "prims/gauss/gauss_common_impl.h"
#include "prims/gauss/gauss_kernels_ssse3.h"

namespace PRIM_NS {
namespace gauss {

// Blurs one-channel float rows with 3, 5 or N weights and supplies the sizing and weight-scaling
// rules of this build. Each row pass handles a row in three stretches: the left outputs come from
// a work area that the end builder has just filled with bordered samples, the interior comes
// straight from the source, and the right outputs come from the work area again, at the index the
// builder returned. The builder must therefore run before either end is summed, and the work area
// is reused for the next row. Wide rows with a centred anchor and no border flags skip this and go
// to a table kernel that takes the whole band.
struct Build {
    static constexpr int kLanes = 1;
    // Column passes: aligned moves for aligned rows.
    static constexpr bool kAlignedColumnMoves = true;

    static int64_t SpecSize(PrimDataType type, int64_t k) {
        // For 32f, the constant 32 is the 20-byte header plus at most 12 bytes up to the next
        // 16-byte boundary, since the block starts on a 4-byte one. Integer specs may start
        // anywhere, so their gap can reach 15 bytes, and 20 + 15 = 35 fits in 36.
        return type == kPrimType32f ? 4 * R4(k) + 32 : 2 * R4(k) + 36;
    }
    // The unnamed parameter is ignored: row work grows with the kernel size alone.
    static int64_t RowWork(int64_t kind, int64_t, int64_t k) {
        switch (kind) {
            case kW8uC1: return 36 * k + 144;
            case kW8uC3: return 60 * k + 144;
            case kW16sC1: return 48 * k + 112;
            case kW16sC3: return 40 * k + 96;
            case kW16uC1: return 48 * k + 80;
            case kW16uC3: return 112 * k + 80;
            case kW32fC1: return 128 * k + 96;
            default: return 192 * k + 64;
        }
    }
    static int64_t ColumnWork(int64_t kind, int64_t w, int64_t) {
        switch (kind) {
            case kW8uC1:
            case kW16sC1: return 12 * R4(w) + 64;
            case kW8uC3:
            case kW16sC3: return 36 * R4(w) + 64;
            // The 16u and 32f kinds land here and need a fixed 32 bytes whatever the width.
            default: return 32;
        }
    }
    // From 8 taps on, the leading weights (whole groups of four) take the
    // reciprocal estimate refined by one Newton-Raphson step; the last k mod 4
    // are exact quotients.
    static void Normalise32f(float* raw, float sum, int32_t k, float* weights, bool overlap) {
        int32_t estimated = 0;
        // For k = 15 this gives 8 + 4 = 12 estimated weights and 3 exact ones; for k = 9 it gives
        // 8 and 1. With overlap set, or below 8 taps, it stays 0 and every weight is an exact
        // quotient.
        if (k >= 8 && !overlap) estimated = 8 * (k / 8) + (k % 8 >= 4 ? 4 : 0);
        const __m128 s = _mm_set1_ps(sum);
        const __m128 r = _mm_rcp_ps(s);
        // The refinement is 2r - r*s*r. The result can still differ from a true division in the
        // last bits, so moving the split changes the weights.
        const float refined = _mm_cvtss_f32(_mm_sub_ps(_mm_add_ps(r, r), _mm_mul_ps(_mm_mul_ps(r, s), r)));
        for (int32_t i = 0; i < k; ++i) weights[i] = i < estimated ? raw[i] * refined : raw[i] / sum;
    }
};

}  // namespace gauss
}  // namespace PRIM_NS

#include "prims/gauss/gauss_column_sse_impl.h"
#include "prims/gauss/gauss_frame_impl.h"

namespace PRIM_NS {
namespace gauss {
namespace base {

// 1 when the band (four bytes read and four written a pixel) fits in the
// largest cache; a failed query reports 0 or -1, so then 0.
static inline int64_t CacheFit(int64_t w, int64_t n) {
    int32_t size = 0;
    primGetMaxCacheSize(&size);
    // The strict comparison also turns a reported 0 or -1 into 0. A 1920 x 1080 band needs
    // 16,588,800 bytes, so a 16 MiB cache gives 1.
    return 8 * w * n < int64_t(size) ? 1 : 0;
}

// Border index of the kernel table from the low four bits.
static inline int KernelIndex(int32_t border) {
    const int low = border & 0xF;
    return low >= 1 && low <= 4 ? low : 0;
}

static inline float Sum3(const float* p, const float* w) { return (w[0] * p[0] + w[1] * p[1]) + w[2] * p[2]; }
// Float addition is not associative. This left-to-right order matches the vector loop of the
// narrow 5-tap rows, so an output has the same bits whichever of the two computes it.
static inline float Sum5(const float* p, const float* w) {
    return (((w[0] * p[0] + w[1] * p[1]) + w[2] * p[2]) + w[3] * p[3]) + w[4] * p[4];
}

// Eight taps a step in two four-lane sums, folded (C0 + C2) + (C1 + C3),
// then the remaining taps in order.
static inline float Dot(const float* v, const float* w, int64_t k) {
    float acc = 0.0f;
    int64_t t = 0;
    // From 8 taps on, w must be 16-byte aligned because it is read with aligned loads; v may start
    // anywhere. With k = 11, one vector step takes taps 0 to 7 and the scalar loop adds taps 8 to
    // 10.
    if (k >= 8) {
        __m128 p = _mm_setzero_ps(), q = _mm_setzero_ps();
        for (; t + 8 <= k; t += 8) {
            p = _mm_add_ps(p, _mm_mul_ps(_mm_loadu_ps(v + t), _mm_load_ps(w + t)));
            q = _mm_add_ps(q, _mm_mul_ps(_mm_loadu_ps(v + t + 4), _mm_load_ps(w + t + 4)));
        }
        const __m128 c = _mm_add_ps(p, q);
        const __m128 h = _mm_add_ps(c, _mm_movehl_ps(c, c));
        acc = _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
    }
    for (; t < k; ++t) acc = acc + v[t] * w[t];
    return acc;
}

}  // namespace base
}  // namespace gauss
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primGaussBlurRowPass3Tap32fC1)(const float* src, int32_t step, float* const* dstRows,
                                                             float* work, PrimSize size, const float* weights,
                                                             float borderValue, int32_t anchor, int32_t borderType) {
    using namespace PRIM_NS::gauss::base;
    const int64_t w = size.width, n = size.height, a = anchor;
    if (w > 10 && a == 1 && (borderType & 0xF0) == 0) {
        if (n < 1) return kPrimOk;
        // The stride argument is the gap in bytes from the end of one source row to the start of
        // the next, hence step less width, times 4.
        primGaussRowKernelTable_ssse3[KernelIndex(borderType)](src, dstRows, w - 1, n, (int64_t(step) - w) * 4,
                                                               &borderValue, weights, CacheFit(w, n));
        return kPrimOk;
    }
    for (int64_t i = 0; i < n; ++i) {
        float* d = dstRows[i];
        if (!d) return kPrimErrNullPointer;
        const float* s = src + i * int64_t(step);
        const int64_t idx =
            PRIM_FN(primGaussBlurRowEnds3Tap32f)(s, work, size.width, 3, anchor, borderType, borderValue);
        int64_t j = 0;
        // The bound on w matters for rows narrower than the anchor, where the left loop alone
        // fills the row.
        for (; j < a && j < w; ++j) d[j] = Sum3(work + j, weights);
        // The cache-fit flag is computed from the whole band, although the kernel is given one row
        // at a time.
        primGauss3Kernel_ssse3(s, d + j, w - 2, weights, CacheFit(w, n));
        const int64_t at = j + (w > 2 ? w - 2 : 0);
        // With w = 8 and a = 1, the left loop writes d[0], the kernel d[1] to d[6], and this loop
        // d[7]. The second bound stops short rows from being written past their end.
        for (int64_t m = 0; m < 2 - a && m < w - a; ++m) d[at + m] = Sum3(work + idx + m, weights);
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primGaussBlurRowPass5Tap32fC1)(const float* src, int32_t step, float* const* dstRows,
                                                             float* work, PrimSize size, const float* weights,
                                                             float borderValue, int32_t anchor, int32_t borderType) {
    using namespace PRIM_NS::gauss::base;
    const int64_t w = size.width, n = size.height, a = anchor;
    alignas(16) float block[20];
#pragma GCC unroll 16
    // Each weight is repeated four times to fill one aligned vector, the layout handed to the
    // 5-tap kernels; the scalar sums keep using the plain weights.
    for (int t = 0; t < 5; ++t)
#pragma GCC unroll 16
        for (int l = 0; l < 4; ++l) block[4 * t + l] = weights[t];
    const bool sym = weights[0] == weights[4] && weights[1] == weights[3];
    if (w > 16 && a == 2 && (borderType & 0xF0) == 0) {
        if (n < 1) return kPrimOk;
        // The table holds the 3-tap kernels from 0, the general 5-tap ones from 5 and the
        // symmetric ones from 10, each group indexed by border.
        primGaussRowKernelTable_ssse3[(sym ? 10 : 5) + KernelIndex(borderType)](
            src, dstRows, w - 2, n, (int64_t(step) - w) * 4, &borderValue, block, CacheFit(w, n));
        return kPrimOk;
    }
    const __m128 v0 = _mm_set1_ps(weights[0]), v1 = _mm_set1_ps(weights[1]), v2 = _mm_set1_ps(weights[2]),
                 v3 = _mm_set1_ps(weights[3]), v4 = _mm_set1_ps(weights[4]);
    for (int64_t i = 0; i < n; ++i) {
        float* d = dstRows[i];
        if (!d) return kPrimErrNullPointer;
        const float* s = src + i * int64_t(step);
        const int64_t idx =
            PRIM_FN(primGaussBlurRowEnds5Tap32f)(s, work, size.width, 5, anchor, borderType, borderValue);
        int64_t j = 0;
        for (; j < a && j < w; ++j) d[j] = Sum5(work + j, weights);
        const int64_t count = w - 4;
        if (w > 16) {
            if (sym)
                primGauss5SymKernel_ssse3(s, d + j, count, block, CacheFit(w, n));
            else
                primGauss5Kernel_ssse3(s, d + j, count, block, CacheFit(w, n));
        } else if (count > 0) {
            // Narrow rows: the tap order throughout, stores brought to 16 bytes.
            float* o = d + j;
            int64_t x = 0;
            // Stepping by whole floats can reach a 16-byte boundary only from a 4-byte aligned
            // address; otherwise the vector loop is skipped and the scalar tail does the whole
            // interior. With count = 8 and o 8 bytes past a boundary, two scalar outputs come
            // first, then one vector, then two more scalars.
            if (count >= 4 && (reinterpret_cast<uintptr_t>(o) & 3) == 0)
                for (; x < count && (reinterpret_cast<uintptr_t>(o + x) & 15) != 0; ++x) o[x] = Sum5(s + x, weights);
            if ((reinterpret_cast<uintptr_t>(o + x) & 15) == 0) {
                for (; x + 4 <= count; x += 4) {
                    const float* p = s + x;
                    __m128 acc = _mm_add_ps(_mm_mul_ps(v0, _mm_loadu_ps(p)), _mm_mul_ps(v1, _mm_loadu_ps(p + 1)));
                    acc = _mm_add_ps(acc, _mm_mul_ps(v2, _mm_loadu_ps(p + 2)));
                    acc = _mm_add_ps(acc, _mm_mul_ps(v3, _mm_loadu_ps(p + 3)));
                    acc = _mm_add_ps(acc, _mm_mul_ps(v4, _mm_loadu_ps(p + 4)));
                    _mm_store_ps(o + x, acc);
                }
            }
            for (; x < count; ++x) o[x] = Sum5(s + x, weights);
        }
        // Below five pixels no window lies wholly inside the row, so the right end follows the
        // left directly. With w = 3 and a = 2, the left loop writes two outputs and the right loop
        // one.
        const int64_t at = j + (count > 0 ? count : 0);
        for (int64_t m = 0; m < 4 - a && m < w - a; ++m) d[at + m] = Sum5(work + idx + m, weights);
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primGaussBlurRowPassNTap32fC1)(const float* src, int32_t step, float* const* dstRows,
                                                             float* work, PrimSize size, const float* weights,
                                                             float borderValue, int32_t kernelSize, int32_t anchor,
                                                             int32_t borderType) {
    using namespace PRIM_NS::gauss::base;
    const int64_t w = size.width, n = size.height, k = kernelSize, a = anchor;
    for (int64_t i = 0; i < n; ++i) {
        // Rows are not checked for null here, so each of the first n pointers must be valid.
        float* d = dstRows[i];
        const float* s = src + i * int64_t(step);
        const int64_t idx =
            PRIM_FN(primGaussBlurRowEndsNTap32f)(s, work, size.width, kernelSize, anchor, borderType, borderValue);
        int64_t j = 0;
        for (; j < a && j < w; ++j) d[j] = Dot(work + j, weights, k);
        // A row shorter than the kernel has no interior. Otherwise j advances through w - k + 1
        // outputs, so the right loop continues where it stops: k = 7, w = 10, a = 3 gives 3 + 4 +
        // 3.
        if (w >= k)
            for (int64_t x = 0; x <= w - k; ++x) d[j++] = Dot(s + x, weights, k);
        for (int64_t m = 0; m < k - 1 - a && m < w - a; ++m) d[j + m] = Dot(work + idx + m, weights, k);
    }
    return kPrimOk;
}

#include "prims/gauss/gauss_column_sse_entries_impl.h"
