// The SSE4 build of the Gaussian blur: four copies of each 32f weight, exact
// division in the normalisation, inline four-output row loops (the 5-tap ends
// by the dot-product instruction unless the anchor is centred), an N-tap dot
// whose eight-tap blocks start at the window's first 16-byte boundary, an
// interior routine for wide rows, and the base build's column passes with
// unaligned-tolerant moves.
#include <immintrin.h>

#include "prims/gauss/gauss_common_impl.h"

namespace PRIM_NS {
namespace gauss {

// Fixes the weight layout the rest of this build relies on: kLanes equal floats per tap, written
// by Normalise32f and read back by W and W1. Changing kLanes alone would break both readers, which
// use the stride 4 directly.
struct Build {
    static constexpr int kLanes = 4;
    // Column passes: the unaligned-tolerant moves throughout.
    static constexpr bool kAlignedColumnMoves = false;

    // For 32f, 16 bytes of each tap hold its four float copies, so 5 taps give 16 * 5 + 32 = 112
    // bytes.
    static int64_t SpecSize(PrimDataType type, int64_t k) { return type == kPrimType32f ? 16 * k + 32 : 8 * k + 36; }
    // The second parameter is ignored, so the size grows with the tap count alone: kW32fC1 with 5
    // taps needs 64 * 5 + 96 = 416.
    static int64_t RowWork(int64_t kind, int64_t, int64_t k) {
        switch (kind) {
            case kW8uC1: return 36 * k + 144;
            case kW8uC3: return 60 * k + 144;
            case kW16sC1: return 48 * k + 112;
            case kW16sC3: return 40 * k + 96;
            case kW16uC1: return 48 * k + 80;
            case kW16uC3: return 112 * k + 80;
            case kW32fC1: return 64 * k + 96;
            default: return 192 * k + 96;
        }
    }
    // The kinds listed depend on w and ignore k; those that reach the default do the reverse.
    static int64_t ColumnWork(int64_t kind, int64_t w, int64_t k) {
        switch (kind) {
            case kW8uC1:
            case kW16sC1: return 12 * R4(w) + 64;
            case kW8uC3:
            case kW16sC3: return 36 * R4(w) + 64;
            case kW16uC3: return 36 * R4(3 * w) + 32;
            default: return 16 * k + 32;
        }
    }
    // Overwrites raw with the quotients, so sum has to be taken beforehand and must not be zero.
    // weights needs room for 4 * k floats: raw {1, 2, 1} with sum 4 becomes four times 0.25, four
    // times 0.5, four times 0.25.
    static void Normalise32f(float* raw, float sum, int32_t k, float* weights, bool) {
        for (int32_t i = 0; i < k; ++i) {
            raw[i] = raw[i] / sum;
            for (int l = 0; l < kLanes; ++l) weights[kLanes * i + l] = raw[i];
        }
    }
};

}  // namespace gauss
}  // namespace PRIM_NS

#include "prims/gauss/gauss_column_sse_impl.h"
#include "prims/gauss/gauss_frame_impl.h"
#include "prims/gauss/gauss_row_frame_impl.h"

namespace PRIM_NS {
namespace gauss {
namespace local {

// One tap's weight in all four lanes, for four neighbouring outputs at once. The load is an
// aligned one, so w must lie on a 16-byte boundary.
static inline __m128 W(const float* w, int64_t t) { return _mm_load_ps(w + 4 * t); }
static inline float W1(const float* w, int64_t t) { return w[4 * t]; }

// (w0 x0 + w1 x1) + w2 x2.
static inline float Sum3(const float* x, const float* w) {
    // Same grouping as the four-output loop of the 3-tap pass, so ends, leftovers and vector
    // blocks add in one order.
    return (W1(w, 0) * x[0] + W1(w, 1) * x[1]) + W1(w, 2) * x[2];
}
// ((w0 x0 + w1 x1) + w4 x4) + (w2 x2 + w3 x3).
static inline float Sum5(const float* x, const float* w) {
    // The 5-tap vector loop groups its terms the same way; change both together, since
    // floating-point sums depend on the order.
    return ((W1(w, 0) * x[0] + W1(w, 1) * x[1]) + W1(w, 4) * x[4]) + (W1(w, 2) * x[2] + W1(w, 3) * x[3]);
}
// ((w0 x0 + w1 x1) + (w2 x2 + w3 x3)) + w4 x4, the bracket by the dot product.
static inline float Sum5Dot(const float* x, const float* w) {
    const __m128 g = _mm_setr_ps(W1(w, 0), W1(w, 1), W1(w, 2), W1(w, 3));
    // Mask 0xF1 multiplies all four lanes and puts the sum in lane 0 alone, which the scalar
    // extract then reads. Tap 4 joins last, so rounding can differ from Sum5.
    return _mm_cvtss_f32(_mm_dp_ps(_mm_loadu_ps(x), g, 0xF1)) + W1(w, 4) * x[4];
}

static inline float Plain(const float* x, const float* w, int64_t k) {
    float s = 0.0f;
    for (int64_t t = 0; t < k; ++t) s = s + W1(w, t) * x[t];
    return s;
}

// Plain sum when fewer than eight taps follow the window's first 16-byte
// boundary; otherwise the leading taps, then eight-tap blocks on aligned
// samples folded (C0 + C2) + (C1 + C3), then the rest in order.
static inline float Dot(const float* x, const float* w, int64_t k) {
    // The split depends on the address of x, so equal samples at another alignment may be added in
    // another order and round differently.
    const uintptr_t off = reinterpret_cast<uintptr_t>(x) & 15;
    // Samples before the boundary: an offset of 4 bytes gives p = 3, 12 bytes give p = 1.
    const int64_t p = off ? int64_t(16 - off) / 4 : 0;
    if (k < 8 || k < p + 8) return Plain(x, w, k);
    float s = 0.0f;
    for (int64_t t = 0; t < p; ++t) s = s + W1(w, t) * x[t];
    // The leading sum rides in lane 0 of a, so the final fold includes it without a separate add.
    __m128 a = _mm_set_ss(s), b = _mm_setzero_ps();
    // With p = 3 and k = 13, end is 11: one block covers taps 3 to 10, and taps 11 and 12 go to
    // the last loop.
    const int64_t end = p + 8 * ((k - p) / 8);
    int64_t t = p;
    for (; t < end; t += 8) {
        // Here the lanes are four consecutive taps of a single output, so one copy of each weight
        // is gathered instead of loading the broadcast vectors.
        const __m128 g0 = _mm_setr_ps(W1(w, t), W1(w, t + 1), W1(w, t + 2), W1(w, t + 3));
        const __m128 g1 = _mm_setr_ps(W1(w, t + 4), W1(w, t + 5), W1(w, t + 6), W1(w, t + 7));
        a = _mm_add_ps(a, _mm_mul_ps(_mm_load_ps(x + t), g0));
        b = _mm_add_ps(b, _mm_mul_ps(_mm_load_ps(x + t + 4), g1));
    }
    const __m128 c = _mm_add_ps(a, b);
    // movehl brings lanes 2 and 3 down, giving C0 + C2 and C1 + C3 in the low lanes; the shuffle
    // then fetches the second for the final add.
    const __m128 h = _mm_add_ps(c, _mm_movehl_ps(c, c));
    s = _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
    for (; t < k; ++t) s = s + W1(w, t) * x[t];
    return s;
}

}  // namespace local
}  // namespace gauss
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primGaussBlurRowPass3Tap32fC1)(const float* src, int32_t step, float* const* dstRows,
                                                       float* work, PrimSize size, const float* weights,
                                                       float borderValue, int32_t anchor, int32_t borderType) {
    using namespace PRIM_NS::gauss;
    using namespace PRIM_NS::gauss::local;
    const __m128 v0 = W(weights, 0), v1 = W(weights, 1), v2 = W(weights, 2);
    RowFrame(
        src, step, dstRows, work, size, 3, anchor, borderType, borderValue, PRIM_FN(primGaussBlurRowEnds3Tap32f),
        [&](const float* x) { return Sum3(x, weights); },
        [&](const float* s, float* d, int64_t n) {
            int64_t m = 0;
            // A block reads s[m] to s[m + 5]. As n is width - 2, the last read stays in the row:
            // width 10 gives n = 8, and the block at m = 4 ends at s[9].
            for (; m + 4 <= n; m += 4) {
                const float* p = s + m;
                _mm_storeu_ps(
                    d + m, _mm_add_ps(_mm_add_ps(_mm_mul_ps(v0, _mm_loadu_ps(p)), _mm_mul_ps(v1, _mm_loadu_ps(p + 1))),
                                      _mm_mul_ps(v2, _mm_loadu_ps(p + 2))));
            }
            for (; m < n; ++m) d[m] = Sum3(s + m, weights);
        });
}

extern "C" void PRIM_FN(primGaussBlurRowPass5Tap32fC1)(const float* src, int32_t step, float* const* dstRows,
                                                       float* work, PrimSize size, const float* weights,
                                                       float borderValue, int32_t anchor, int32_t borderType) {
    using namespace PRIM_NS::gauss;
    using namespace PRIM_NS::gauss::local;
    __m128 v[5];
#pragma GCC unroll 16
    for (int t = 0; t < 5; ++t) v[t] = W(weights, t);
    // Only the end pixels depend on this choice; the interior keeps the Sum5 grouping for every
    // anchor.
    const bool centred = anchor == 2;
    RowFrame(
        src, step, dstRows, work, size, 5, anchor, borderType, borderValue, PRIM_FN(primGaussBlurRowEnds5Tap32f),
        [&](const float* x) { return centred ? Sum5(x, weights) : Sum5Dot(x, weights); },
        [&](const float* s, float* d, int64_t n) {
            int64_t m = 0;
            for (; m + 4 <= n; m += 4) {
                const float* p = s + m;
                const __m128 x0 = _mm_loadu_ps(p), x1 = _mm_loadu_ps(p + 1), x2 = _mm_loadu_ps(p + 2),
                             x3 = _mm_loadu_ps(p + 3), x4 = _mm_loadu_ps(p + 4);
                _mm_storeu_ps(d + m, _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(v[0], x0), _mm_mul_ps(v[1], x1)),
                                                           _mm_mul_ps(v[4], x4)),
                                                _mm_add_ps(_mm_mul_ps(v[2], x2), _mm_mul_ps(v[3], x3))));
            }
            for (; m < n; ++m) d[m] = Sum5(s + m, weights);
        });
}

// Writes n outputs from src[0 .. n + k - 2] in three stages: single outputs up to a 16-byte
// boundary of dst, blocks of four, then single outputs again.
extern "C" void PRIM_FN(primGaussBlurRowInteriorNTap32f)(const float* src, float* dst, int64_t n, const float* weights,
                                                         int64_t k) {
    using namespace PRIM_NS::gauss::local;
    // The weights are compared exactly, and k is tested first so that taps 5 and 6 are read only
    // when they exist.
    const bool sym = k == 7 && W1(weights, 0) == W1(weights, 6) && W1(weights, 1) == W1(weights, 5) &&
                     W1(weights, 2) == W1(weights, 4);
    int64_t m = 0;
    const uintptr_t off = reinterpret_cast<uintptr_t>(dst) & 15;
    if (off) {
        // Capped at n, so a short run can end inside this lead-in.
        const int64_t p = int64_t(16 - off) / 4 < n ? int64_t(16 - off) / 4 : n;
        for (; m < p; ++m) dst[m] = Plain(src + m, weights, k);
    }
    if (sym) {
        const __m128 v0 = W(weights, 0), v1 = W(weights, 1), v2 = W(weights, 2), v3 = W(weights, 3);
        for (; m + 4 <= n; m += 4) {
            const float* p = src + m;
            // Samples sharing a weight are added before multiplying, which takes four products
            // instead of seven; rounding can therefore differ from the Plain outputs around these
            // blocks.
            const __m128 a = _mm_mul_ps(v3, _mm_loadu_ps(p + 3));
            const __m128 b = _mm_mul_ps(v2, _mm_add_ps(_mm_loadu_ps(p + 2), _mm_loadu_ps(p + 4)));
            const __m128 c = _mm_mul_ps(v1, _mm_add_ps(_mm_loadu_ps(p + 1), _mm_loadu_ps(p + 5)));
            const __m128 e = _mm_mul_ps(v0, _mm_add_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 6)));
            _mm_storeu_ps(dst + m, _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, e)));
        }
    } else {
        // Groups of four outputs, each s = 0 then s + wt xt in tap order; the
        // taps go six at a time over chunks, the sums waiting in dst.
        const int64_t end = m + 4 * ((n - m) / 4);
        const float* s0 = src + m;
        float* d0 = dst + m;
        // For k = 13 there are two passes per chunk: taps 0 to 5, then taps 6 to 11 plus the
        // remaining tap 12. With k of 6 or less a single pass handles everything as remaining
        // taps.
        PRIM_NS::gauss::GroupedChunks<6>(
            end - m, k, [&]<bool Chain, bool First, int Rem>(int64_t c0, int64_t c1, int64_t t) {
                const int64_t t0 = Chain ? t + 6 : t;
                // The array keeps one element when Rem is 0, as a zero-length array is not valid
                // C++.
                __m128 v[6], r[Rem > 0 ? Rem : 1];
#pragma GCC unroll 8
                // Without a full group the weights must not be loaded, since fewer than six taps
                // may exist.
                for (int u = 0; u < 6; ++u) v[u] = Chain ? W(weights, t + u) : _mm_setzero_ps();
#pragma GCC unroll 8
                for (int u = 0; u < Rem; ++u) r[u] = W(weights, t0 + u);
                for (int64_t i = c0; i < c1; i += 4) {
                    const float* q = s0 + i;
                    // Later passes resume from the partial sums in dst while reading src again, so
                    // the two must not overlap.
                    __m128 acc = First ? _mm_setzero_ps() : _mm_loadu_ps(d0 + i);
                    if constexpr (Chain) {
#pragma GCC unroll 8
                        for (int u = 0; u < 6; ++u) acc = _mm_add_ps(acc, _mm_mul_ps(v[u], _mm_loadu_ps(q + t + u)));
                    }
#pragma GCC unroll 8
                    for (int u = 0; u < Rem; ++u) acc = _mm_add_ps(acc, _mm_mul_ps(r[u], _mm_loadu_ps(q + t0 + u)));
                    _mm_storeu_ps(d0 + i, acc);
                }
            });
        // The passes count from their own origin and leave m alone; without this the last loop
        // would recompute the blocks.
        m = end;
    }
    for (; m < n; ++m) dst[m] = Plain(src + m, weights, k);
}

#include "prims/gauss/gauss_row_ntap_impl.h"

#include "prims/gauss/gauss_column_sse_entries_impl.h"
