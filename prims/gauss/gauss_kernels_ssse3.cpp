// The base build's hand-scheduled four-lane row kernels of the Gaussian blur
// (border kernels for whole strips, direct kernels for row interiors, the
// kernel table) and the fixed-coefficient row passes that share their
// conventions. Compiled once, with the base build's flags.
//
// Every sum keeps its written grouping; blocks and single outputs differ only
// where the order rules below say so.
#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/gauss/gauss_kernels_ssse3.h"

namespace PRIM_NS {
namespace kernels {

// Decides between aligned and unaligned instructions; the aligned forms fault on any other
// address.
static inline bool Aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// The gap is in bytes and counts from the end of one row to the start of the next, so the pitch is
// 4w + gap.
static inline const float* SourceRow(const float* src, int64_t r, int64_t w, int64_t gap) {
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(src) + r * (4 * w + gap));
}

// Lanes [b3, a0, a1, a2] (shift 12) or [b2, b3, a0, a1] (shift 8).
template <int Bytes>
static inline __m128 Join(__m128 a, __m128 b) {
    // Gives the left neighbours of the current vector without another load. With b = [1, 2, 3, 4]
    // and a = [5, 6, 7, 8], a shift of 12 yields [4, 5, 6, 7] and a shift of 8 yields [3, 4, 5,
    // 6].
    return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(a), _mm_castps_si128(b), Bytes));
}

// Stores of a block: 0 unaligned, 1 aligned, 2 streaming.
static inline void Put(float* p, __m128 v, int how) {
    // Modes 1 and 2 need p on a 16-byte boundary. Streaming stores are weakly ordered, so the
    // caller must issue a fence when it has finished.
    if (how == 2)
        _mm_stream_ps(p, v);
    else if (how == 1)
        _mm_store_ps(p, v);
    else
        _mm_storeu_ps(p, v);
}

// Outside pixels of a row by border index: e[-2], e[-1] on the left and
// e[w], e[w+1] on the right. Only what a side needs is read.
struct Outside {
    float l2, l1, r1, r2;
};

// On a row a b c d the outside pixels l1, l2 are the constant twice for rule 0, a a for rule 1, d
// c for rule 2 (wrap), b c for rule 3 and a b for rule 4.
template <int Rule, int Radius>
static inline void LeftOf(const float* s, int64_t w, const float* value, Outside& o) {
    if constexpr (Rule == 0) {
        o.l1 = o.l2 = *value;
    } else if constexpr (Rule == 1) {
        o.l1 = o.l2 = s[0];
    } else if constexpr (Rule == 2) {
        o.l1 = s[w - 1];
        // The second neighbour is read only for radius 2. The kernels guarantee at least radius +
        // 1 pixels, so these indices stay inside the row.
        if constexpr (Radius == 2) o.l2 = s[w - 2];
    } else if constexpr (Rule == 3) {
        o.l1 = s[1];
        if constexpr (Radius == 2) o.l2 = s[2];
    } else {
        o.l1 = s[0];
        if constexpr (Radius == 2) o.l2 = s[1];
    }
}

// On a row a b c d the outside pixels r1, r2 are d d for rule 1, a b for rule 2, c b for rule 3
// and d c for rule 4; rule 0 again gives the constant.
template <int Rule, int Radius>
static inline void RightOf(const float* s, int64_t w, const float* value, Outside& o) {
    if constexpr (Rule == 0) {
        o.r1 = o.r2 = *value;
    } else if constexpr (Rule == 1) {
        o.r1 = o.r2 = s[w - 1];
    } else if constexpr (Rule == 2) {
        o.r1 = s[0];
        if constexpr (Radius == 2) o.r2 = s[1];
    } else if constexpr (Rule == 3) {
        o.r1 = s[w - 2];
        if constexpr (Radius == 2) o.r2 = s[w - 3];
    } else {
        o.r1 = s[w - 1];
        if constexpr (Radius == 2) o.r2 = s[w - 2];
    }
}

// e[p] for p in [-2, w + 1].
static inline float At(const float* s, int64_t w, int64_t p, const Outside& o) {
    // Outside positions come from the prepared values, so this never reads memory beyond the row.
    if (p < 0) return p == -1 ? o.l1 : o.l2;
    if (p >= w) return p == w ? o.r1 : o.r2;
    return s[p];
}

// ---- 3-tap border kernels ------------------------------------------------

template <int Rule>
static void Border3(const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t gap,
                    const float* value, const float* wts, int64_t fits) {
    // Nothing is written for a row narrower than two pixels.
    if (count < 1) return;
    // count is the width less the right-hand radius. A block at x reads up to s[x + 4], so
    // stopping at count keeps its loads inside the row.
    const int64_t w = count + 1;
    const float w0 = wts[0], w1 = wts[1], w2 = wts[2];
    const __m128 v0 = _mm_set1_ps(w0), v1 = _mm_set1_ps(w1), v2 = _mm_set1_ps(w2);
    bool streamed = false;
    for (int64_t r = 0; r < rows; ++r) {
        const float* s = SourceRow(src, r, w, gap);
        float* d = dstRows[r];
        Outside o{};
        LeftOf<Rule, 1>(s, w, value, o);
        RightOf<Rule, 1>(s, w, value, o);
        const bool sa = Aligned16(s);
        // The aligned forms need both source and destination on a 16-byte boundary. Output that
        // fits the cache is stored normally and the rest is streamed; this is decided anew for
        // each row.
        const int how = sa && Aligned16(d) ? (fits ? 1 : 2) : 0;
        streamed |= how == 2;
        // Only the top lane matters, since Join<12> takes that one lane from prev.
        __m128 prev = _mm_set1_ps(o.l1);
        int64_t x = 0;
        // With w = 10, count is 9: blocks start at 0 and 4, and pixels 8 and 9 are left to the
        // single steps.
        for (; count - x >= 4; x += 4) {
            const __m128 c = sa ? _mm_load_ps(s + x) : _mm_loadu_ps(s + x);
            const __m128 l = Join<12>(c, prev), rr = _mm_loadu_ps(s + x + 1);
            Put(d + x, _mm_add_ps(_mm_add_ps(_mm_mul_ps(v0, l), _mm_mul_ps(v1, c)), _mm_mul_ps(v2, rr)), how);
            prev = c;
        }
        // The grouping is that of the block, so a pixel's value does not depend on which loop
        // produced it. At least the last pixel comes here, where its right neighbour may be the
        // border value.
        for (; x < w; ++x) d[x] = (w0 * At(s, w, x - 1, o) + w1 * s[x]) + w2 * At(s, w, x + 1, o);
    }
    // One fence after all rows puts the streamed data in order before any later store.
    if (streamed) _mm_sfence();
}

// ---- 5-tap border kernels ------------------------------------------------

// Symmetric: (w0 (e[x-2] + e[x+2]) + w2 e[x]) + w1 (e[x-1] + e[x+1]);
// general: ((w0 e[x-2] + w2 e[x]) + w4 e[x+2]) + (w1 e[x-1] + w3 e[x+1]).
template <bool Sym>
static inline __m128 Sum5(const __m128* v, __m128 l2, __m128 l1, __m128 c, __m128 r1, __m128 r2) {
    // The symmetric form uses taps 0, 1 and 2 alone and adds the paired pixels first, which saves
    // two multiplications.
    if constexpr (Sym)
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(v[0], _mm_add_ps(l2, r2)), _mm_mul_ps(v[2], c)),
                          _mm_mul_ps(v[1], _mm_add_ps(l1, r1)));
    else
        return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(v[0], l2), _mm_mul_ps(v[2], c)), _mm_mul_ps(v[4], r2)),
                          _mm_add_ps(_mm_mul_ps(v[1], l1), _mm_mul_ps(v[3], r1)));
}
// Must group its terms exactly as the vector version does, or the single outputs would round
// differently from the blocks.
template <bool Sym>
static inline float Sum5(const float* w, float l2, float l1, float c, float r1, float r2) {
    if constexpr (Sym)
        return (w[0] * (l2 + r2) + w[2] * c) + w[1] * (l1 + r1);
    else
        return ((w[0] * l2 + w[2] * c) + w[4] * r2) + (w[1] * l1 + w[3] * r1);
}

template <bool Sym, int Rule>
static void Border5(const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t gap,
                    const float* value, const float* block, int64_t fits) {
    if (count < 1) return;
    // Two pixels stay outside the block range because a block also loads s[x + 2] to s[x + 5].
    const int64_t w = count + 2;
    __m128 v[5];
    float ws[5];
    for (int t = 0; t < 5; ++t) {
        // Each tap is stored as four equal floats from a 16-byte boundary, so a tap loads directly
        // as a vector. The single steps take the first of the four.
        v[t] = _mm_load_ps(block + 4 * t);
        ws[t] = block[4 * t];
    }
    bool streamed = false;
    for (int64_t r = 0; r < rows; ++r) {
        const float* s = SourceRow(src, r, w, gap);
        float* d = dstRows[r];
        Outside o{};
        LeftOf<Rule, 2>(s, w, value, o);
        RightOf<Rule, 2>(s, w, value, o);
        const bool sa = Aligned16(s);
        const int how = sa && Aligned16(d) ? (fits ? 1 : 2) : 0;
        streamed |= how == 2;
        // Join<8> needs both upper lanes and Join<12> only the last, so l2 must come before l1.
        __m128 prev = _mm_setr_ps(0.0f, 0.0f, o.l2, o.l1);
        int64_t x = 0;
        for (; count - x >= 4; x += 4) {
            const __m128 c = sa ? _mm_load_ps(s + x) : _mm_loadu_ps(s + x);
            const __m128 l2 = Join<8>(c, prev), l1 = Join<12>(c, prev);
            const __m128 r1 = _mm_loadu_ps(s + x + 1), r2 = _mm_loadu_ps(s + x + 2);
            Put(d + x, Sum5<Sym>(v, l2, l1, c, r1, r2), how);
            prev = c;
        }
        // Handles the rest of the row, at least its last two pixels. In a row without a block it
        // also covers the left edge.
        for (; x < w; ++x)
            d[x] = Sum5<Sym>(ws, At(s, w, x - 2, o), At(s, w, x - 1, o), s[x], At(s, w, x + 1, o), At(s, w, x + 2, o));
    }
    if (streamed) _mm_sfence();
}

// Singles before the first 16-byte boundary of the destination.
static inline int64_t Peel(const float* d, int64_t limit) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(d);
    // For an address ending in 4, (0 - 4) & 15 is 12, so three floats are peeled. An address that
    // is not a multiple of 4 never reaches a boundary and gives the full limit.
    const int64_t p = (a & 3) != 0 ? limit : int64_t(((0 - a) & 15) >> 2);
    return p < limit ? p : limit;
}

}  // namespace kernels
}  // namespace PRIM_NS

using namespace PRIM_NS::kernels;

// The function is passed as variable arguments because the comma in Border5<true, 0> would
// otherwise split it in two.
#define PRIM_GAUSS_BORDER_DEF_(name, ...)                                                                      \
    extern "C" void name(const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t srcGap, \
                         const float* borderValue, const float* weights, int64_t cacheFit) {                   \
        __VA_ARGS__(src, dstRows, count, rows, srcGap, borderValue, weights, cacheFit);                        \
    }
// The table below takes five entries per group, indexed by rule: three taps from 0, general five
// taps from 5 and symmetric five taps from 10.
PRIM_GAUSS_BORDER_DEF_(primGauss3BorderKernel0_ssse3, Border3<0>)
PRIM_GAUSS_BORDER_DEF_(primGauss3BorderKernel1_ssse3, Border3<1>)
PRIM_GAUSS_BORDER_DEF_(primGauss3BorderKernel2_ssse3, Border3<2>)
PRIM_GAUSS_BORDER_DEF_(primGauss3BorderKernel3_ssse3, Border3<3>)
PRIM_GAUSS_BORDER_DEF_(primGauss5SymBorderKernel0_ssse3, Border5<true, 0>)
PRIM_GAUSS_BORDER_DEF_(primGauss5SymBorderKernel1_ssse3, Border5<true, 1>)
PRIM_GAUSS_BORDER_DEF_(primGauss5SymBorderKernel2_ssse3, Border5<true, 2>)
PRIM_GAUSS_BORDER_DEF_(primGauss5SymBorderKernel3_ssse3, Border5<true, 3>)
PRIM_GAUSS_BORDER_DEF_(primGauss5SymBorderKernel4_ssse3, Border5<true, 4>)
PRIM_GAUSS_BORDER_DEF_(primGauss5BorderKernel0_ssse3, Border5<false, 0>)
PRIM_GAUSS_BORDER_DEF_(primGauss5BorderKernel1_ssse3, Border5<false, 1>)
PRIM_GAUSS_BORDER_DEF_(primGauss5BorderKernel2_ssse3, Border5<false, 2>)
PRIM_GAUSS_BORDER_DEF_(primGauss5BorderKernel3_ssse3, Border5<false, 3>)
PRIM_GAUSS_BORDER_DEF_(primGauss5BorderKernel4_ssse3, Border5<false, 4>)
#undef PRIM_GAUSS_BORDER_DEF_

// With one neighbour a side, the mirror that repeats the edge pixel is the
// replicate rule.
extern "C" const PrimGaussRowKernel primGaussRowKernelTable_ssse3[15] = {
    primGauss3BorderKernel0_ssse3,    primGauss3BorderKernel1_ssse3,    primGauss3BorderKernel2_ssse3,
    primGauss3BorderKernel3_ssse3,    primGauss3BorderKernel1_ssse3,    primGauss5BorderKernel0_ssse3,
    primGauss5BorderKernel1_ssse3,    primGauss5BorderKernel2_ssse3,    primGauss5BorderKernel3_ssse3,
    primGauss5BorderKernel4_ssse3,    primGauss5SymBorderKernel0_ssse3, primGauss5SymBorderKernel1_ssse3,
    primGauss5SymBorderKernel2_ssse3, primGauss5SymBorderKernel3_ssse3, primGauss5SymBorderKernel4_ssse3};

// Order S (w0 s0 + w1 s1) + w2 s2 for single outputs, order V
// (w0 s0 + w2 s2) + w1 s1 for blocks, which run only from 12 outputs on.
extern "C" void primGauss3Kernel_ssse3(const float* s, float* d, int64_t n, const float* wts, int64_t fits) {
    const float w0 = wts[0], w1 = wts[1], w2 = wts[2];
    // s points at the leftmost tap of output 0, so n outputs read n + 2 floats.
    auto single = [&](int64_t i) { d[i] = (w0 * s[i] + w1 * s[i + 1]) + w2 * s[i + 2]; };
    if (n <= 0) return;
    int64_t i = 0;
    if (n >= 12) {
        // Peeling is worthwhile only for streaming, which needs an aligned destination. Three
        // singles are enough to reach the boundary from any float address.
        if (!fits)
            for (const int64_t p = Peel(d, 3); i < p; ++i) single(i);
        // A destination that is not aligned to 4 bytes is still off the boundary here and falls
        // back to unaligned stores.
        const bool stream = !fits && Aligned16(d + i);
        const __m128 v0 = _mm_set1_ps(w0), v1 = _mm_set1_ps(w1), v2 = _mm_set1_ps(w2);
        // Stopping below 8 leaves the last four to seven outputs to the single steps. Their order
        // differs from the blocks' order, so moving this limit can change the last bits of those
        // results.
        for (; n - i >= 8; i += 4) {
            const __m128 a = _mm_loadu_ps(s + i), b = _mm_loadu_ps(s + i + 1), c = _mm_loadu_ps(s + i + 2);
            Put(d + i, _mm_add_ps(_mm_add_ps(_mm_mul_ps(v0, a), _mm_mul_ps(v2, c)), _mm_mul_ps(v1, b)), stream ? 2 : 0);
        }
        // At least nine outputs remain after peeling, so a streaming run has always written a
        // block by now.
        if (stream) _mm_sfence();
    }
    for (; i < n; ++i) single(i);
}

// Every output (w4 (s0 + s4) + w3 (s1 + s3)) + w2 s2.
extern "C" void primGauss5SymKernel_ssse3(const float* s, float* d, int64_t n, const float* block, int64_t fits) {
    // Tap t starts at block[4t], so these are taps 2, 3 and 4. Taps 0 and 1 are not read; the
    // weights must be symmetric for the result to hold.
    const float w2 = block[8], w3 = block[12], w4 = block[16];
    auto single = [&](int64_t i) { d[i] = (w4 * (s[i] + s[i + 4]) + w3 * (s[i + 1] + s[i + 3])) + w2 * s[i + 2]; };
    if (n <= 0) return;
    int64_t i = 0;
    // The limit is n, so a destination off the 4-byte grid is finished entirely by single steps
    // and no block runs.
    if (!fits)
        for (const int64_t p = Peel(d, n); i < p; ++i) single(i);
    const bool stream = !fits && Aligned16(d + i);
    const __m128 v2 = _mm_load_ps(block + 8), v3 = _mm_load_ps(block + 12), v4 = _mm_load_ps(block + 16);
    // Peeling can leave fewer than eight outputs, so the fence depends on a block having run, not
    // on the choice to stream.
    bool streamed = false;
    for (; n - i >= 8; i += 4) {
        const __m128 a = _mm_loadu_ps(s + i), b = _mm_loadu_ps(s + i + 1), c = _mm_loadu_ps(s + i + 2),
                     e = _mm_loadu_ps(s + i + 3), f = _mm_loadu_ps(s + i + 4);
        Put(d + i,
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(v4, _mm_add_ps(a, f)), _mm_mul_ps(v3, _mm_add_ps(b, e))),
                       _mm_mul_ps(v2, c)),
            stream ? 2 : 0);
        streamed = stream;
    }
    if (streamed) _mm_sfence();
    // Same grouping as the blocks, so peeled, block and tail outputs all round alike.
    for (; i < n; ++i) single(i);
}

// Order V ((w0 s0 + w3 s3) + w4 s4) + (w1 s1 + w2 s2) for blocks, order S
// (w2 s2 + w3 s3) + ((w0 s0 + w1 s1) + w4 s4) for single outputs.
extern "C" void primGauss5Kernel_ssse3(const float* s, float* d, int64_t n, const float* block, int64_t fits) {
    float w[5];
    __m128 v[5];
    for (int t = 0; t < 5; ++t) {
        w[t] = block[4 * t];
        v[t] = _mm_load_ps(block + 4 * t);
    }
    auto single = [&](int64_t i) {
        d[i] = (w[2] * s[i + 2] + w[3] * s[i + 3]) + ((w[0] * s[i] + w[1] * s[i + 1]) + w[4] * s[i + 4]);
    };
    if (n <= 0) return;
    // Capped at five singles and at n, so a very short row is never overrun.
    const int64_t p = fits ? 0 : Peel(d, n < 5 ? n : 5);
    int64_t i = 0;
    // These use order S, so the alignment of d decides which outputs are rounded in which order.
    for (; i < p; ++i) single(i);
    // The blocks leave the last four to seven outputs to single steps.
    const int64_t left = n - p;
    // For 13 outputs left, 13 / 4 - 1 = 2 blocks write eight and five singles follow; fewer than
    // eight run without blocks.
    const int64_t blocks = left >= 8 ? left / 4 - 1 : 0;
    const bool stream = !fits && Aligned16(d + p);
    for (int64_t b = 0; b < blocks; ++b, i += 4) {
        const __m128 s0 = _mm_loadu_ps(s + i), s1 = _mm_loadu_ps(s + i + 1), s2 = _mm_loadu_ps(s + i + 2),
                     s3 = _mm_loadu_ps(s + i + 3), s4 = _mm_loadu_ps(s + i + 4);
        const __m128 out =
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(v[0], s0), _mm_mul_ps(v[3], s3)), _mm_mul_ps(v[4], s4)),
                       _mm_add_ps(_mm_mul_ps(v[1], s1), _mm_mul_ps(v[2], s2)));
        Put(d + i, out, stream ? 2 : 0);
    }
    // Without a block nothing was streamed, so there is nothing to order.
    if (stream && blocks > 0) _mm_sfence();
    for (; i < n; ++i) single(i);
}

// From +0: taps in groups of three, acc + w[t] s[t], then + (w[t+1] s[t+1] +
// w[t+2] s[t+2]); the one or two taps left each on their own.
extern "C" void primGaussNKernel_ssse3(const float* s, float* d, int64_t n, const float* block, int64_t k) {
    if (n <= 0) return;
    int64_t i = 0;
    // Two vectors advance together, and each output is stored once after all its taps are summed.
    // For n outputs the reads cover n + k - 1 floats.
    for (; n - i >= 8; i += 8) {
        __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
        int64_t t = 0;
        // With k = 7 two groups take taps 0 to 5 and the loop below adds tap 6.
        for (; k - t >= 3; t += 3) {
            const __m128 a = _mm_load_ps(block + 4 * t), b = _mm_load_ps(block + 4 * t + 4),
                         c = _mm_load_ps(block + 4 * t + 8);
            const float* p = s + i + t;
            // The first tap of a group is added alone and the other two as a pair. The scalar loop
            // copies this, so the split must change in both places.
            lo = _mm_add_ps(lo, _mm_mul_ps(a, _mm_loadu_ps(p)));
            hi = _mm_add_ps(hi, _mm_mul_ps(a, _mm_loadu_ps(p + 4)));
            lo = _mm_add_ps(lo, _mm_add_ps(_mm_mul_ps(b, _mm_loadu_ps(p + 1)), _mm_mul_ps(c, _mm_loadu_ps(p + 2))));
            hi = _mm_add_ps(hi, _mm_add_ps(_mm_mul_ps(b, _mm_loadu_ps(p + 5)), _mm_mul_ps(c, _mm_loadu_ps(p + 6))));
        }
        for (; t < k; ++t) {
            const __m128 a = _mm_load_ps(block + 4 * t);
            lo = _mm_add_ps(lo, _mm_mul_ps(a, _mm_loadu_ps(s + i + t)));
            hi = _mm_add_ps(hi, _mm_mul_ps(a, _mm_loadu_ps(s + i + t + 4)));
        }
        _mm_storeu_ps(d + i, lo);
        _mm_storeu_ps(d + i + 4, hi);
    }
    // Up to seven outputs remain; they start from the same zero and follow the same grouping as
    // the vectors.
    for (; i < n; ++i) {
        float acc = 0.0f;
        int64_t t = 0;
        for (; k - t >= 3; t += 3) {
            acc = acc + block[4 * t] * s[i + t];
            acc = acc + (block[4 * t + 4] * s[i + t + 1] + block[4 * t + 8] * s[i + t + 2]);
        }
        for (; t < k; ++t) acc = acc + block[4 * t] * s[i + t];
        d[i] = acc;
    }
}

// ---- Fixed-coefficient row passes -----------------------------------------

namespace PRIM_NS {
namespace kernels {

// A coefficient set: its taps, whether it steps eight outputs on aligned
// rows, whether its mirror routine stores +0.0 at the right end, and the
// formula on the window (l2, l1, c, r1, r2) as vectors and as scalars.
struct Diff3 {
    static constexpr int kTaps = 3;
    static constexpr bool kStep8 = true, kMirrorZero = true, kTwo = false;
    template <class V, class Ops>
    static V F(V, V l1, V, V r1, V, Ops o) {
        // The neighbours 1 and 9 around 4 give 8. One formula written over Ops serves both blocks
        // and single outputs, so the two cannot drift apart.
        return o.sub(r1, l1);
    }
};
struct NegDiff3 {
    static constexpr int kTaps = 3;
    static constexpr bool kStep8 = true, kMirrorZero = true, kTwo = false;
    template <class V, class Ops>
    static V F(V, V l1, V, V r1, V, Ops o) {
        // The operands are exchanged rather than the result negated, so equal neighbours give +0
        // and not -0.
        return o.sub(l1, r1);
    }
};
struct ScharrSmooth3 {
    static constexpr int kTaps = 3;
    static constexpr bool kStep8 = false, kMirrorZero = false, kTwo = false;
    template <class V, class Ops>
    static V F(V, V l1, V c, V r1, V, Ops o) {
        // Weights 3, 10, 3, not normalised: a row of ones gives 16.
        return o.add(o.mul(o.k(3.0f), o.add(r1, l1)), o.mul(o.k(10.0f), c));
    }
};
struct Binomial3 {
    static constexpr int kTaps = 3;
    static constexpr bool kStep8 = false, kMirrorZero = false, kTwo = false;
    template <class V, class Ops>
    static V F(V, V l1, V c, V r1, V, Ops o) {
        // Weights 1, 2, 1. The centre is doubled by an addition, so no constant is needed.
        return o.add(o.add(r1, l1), o.add(c, c));
    }
};
struct Binomial5 {
    static constexpr int kTaps = 5;
    static constexpr bool kStep8 = false, kMirrorZero = false, kTwo = false;
    template <class V, class Ops>
    static V F(V l2, V l1, V c, V r1, V r2, Ops o) {
        // Weights 1, 4, 6, 4, 1, not normalised: a row of ones gives 16. Outer pair and centre are
        // added before the inner pair.
        return o.add(o.add(o.add(l2, r2), o.mul(o.k(6.0f), c)), o.mul(o.k(4.0f), o.add(l1, r1)));
    }
};
struct NegDiff5 {
    static constexpr int kTaps = 5;
    static constexpr bool kStep8 = false, kMirrorZero = false, kTwo = false;
    template <class V, class Ops>
    static V F(V l2, V l1, V, V r1, V r2, Ops o) {
        const V inner = o.sub(l1, r1);
        // Weights 1, 2, 0, -2, -1; the inner difference is formed once and added to itself.
        return o.add(o.sub(l2, r2), o.add(inner, inner));
    }
};
struct SecondDiff3 {
    static constexpr int kTaps = 3;
    static constexpr bool kStep8 = false, kMirrorZero = false, kTwo = false;
    template <class V, class Ops>
    static V F(V, V l1, V c, V r1, V, Ops o) {
        // Weights 1, -2, 1: the pixels 1, 4, 9 give 10 - 8 = 2.
        return o.sub(o.add(r1, l1), o.add(c, c));
    }
};
struct SecondDiff5 {
    static constexpr int kTaps = 5;
    static constexpr bool kStep8 = false, kMirrorZero = false, kTwo = false;
    template <class V, class Ops>
    static V F(V l2, V, V c, V, V r2, Ops o) {
        // Weights 1, 0, -2, 0, 1. The direct neighbours have no part in it, though the set still
        // counts as five taps wide.
        return o.sub(o.add(l2, r2), o.add(c, c));
    }
};
// The one set with two outputs: kTwo makes the row pass also call G and store its result in a
// second row.
struct NeighbourSum {
    static constexpr int kTaps = 3;
    static constexpr bool kStep8 = false, kMirrorZero = false, kTwo = true;
    template <class V, class Ops>
    static V F(V, V l1, V, V r1, V, Ops o) {
        return o.add(r1, l1);
    }
    template <class V, class Ops>
    static V G(V c, Ops o) {
        // The second output depends on the centre pixel alone, so no border rule affects it.
        return o.mul(o.k(8.0f), c);
    }
};
struct Box3 {
    static constexpr int kTaps = 3;
    static constexpr bool kStep8 = false, kMirrorZero = false, kTwo = false;
    template <class V, class Ops>
    static V F(V, V l1, V c, V r1, V, Ops o) {
        // A plain sum without division, so a row of ones gives 3.
        return o.add(o.add(r1, l1), c);
    }
};
struct Box5 {
    static constexpr int kTaps = 5;
    static constexpr bool kStep8 = false, kMirrorZero = false, kTwo = false;
    template <class V, class Ops>
    static V F(V l2, V l1, V c, V r1, V r2, Ops o) {
        // Also undivided, so a row of ones gives 5. The grouping is outer pair, centre, then inner
        // pair.
        return o.add(o.add(o.add(l2, r2), c), o.add(l1, r1));
    }
};

// The two operation sets must offer the same names, since each formula is compiled once with
// vectors and once with floats. k turns a constant into the operand type.
struct VecOps {
    __m128 add(__m128 a, __m128 b) const { return _mm_add_ps(a, b); }
    __m128 sub(__m128 a, __m128 b) const { return _mm_sub_ps(a, b); }
    __m128 mul(__m128 a, __m128 b) const { return _mm_mul_ps(a, b); }
    __m128 k(float c) const { return _mm_set1_ps(c); }
};
struct ScalarOps {
    float add(float a, float b) const { return a + b; }
    float sub(float a, float b) const { return a - b; }
    float mul(float a, float b) const { return a * b; }
    float k(float c) const { return c; }
};

// Row pass for a fixed coefficient set. Unlike the weighted border kernels, it also honours sides
// whose outside pixels lie in memory.
template <class Set, int Rule>
static void Fixed(const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t gap,
                  int64_t secondOffset, const float* value, int64_t border) {
    constexpr int kRadius = Set::kTaps / 2;
    if (count < 1) return;
    const int64_t w = count + kRadius;
    const VecOps vo;
    const ScalarOps so;
    for (int64_t r = 0; r < rows; ++r) {
        const float* s = SourceRow(src, r, w, gap);
        float* d = dstRows[r];
        // The offset is in bytes. Sets with one output pass 0, and d2 is then never written.
        float* d2 = reinterpret_cast<float*>(reinterpret_cast<char*>(d) + secondOffset);
        Outside o{};
        // The in-memory flag overrides the rule compiled into the kernel, so s[-1], and s[-2] for
        // five taps, must be readable.
        if (border & 0x40) {
            o.l1 = s[-1];
            if constexpr (kRadius == 2) o.l2 = s[-2];
        } else {
            LeftOf<Rule, kRadius>(s, w, value, o);
        }
        const bool rightInMemory = (border & 0x80) != 0;
        if (rightInMemory) {
            o.r1 = s[w];
            if constexpr (kRadius == 2) o.r2 = s[w + 1];
        } else if (!(Set::kMirrorZero && Rule == 3)) {
            // Skipped where the last output is stored as zero directly, since no right neighbour
            // is then needed.
            RightOf<Rule, kRadius>(s, w, value, o);
        }
        const bool sa = Aligned16(s);
        // Eight outputs at a time only on an aligned source. The step changes how many pixels the
        // single steps take, not the values.
        const int64_t step = Set::kStep8 && sa ? 8 : 4;
        // The lanes follow the joins: l2 third and l1 last. Three-tap sets put 0 in the unused
        // place.
        __m128 prev = _mm_setr_ps(0.0f, 0.0f, kRadius == 2 ? o.l2 : 0.0f, o.l1);
        auto block = [&](int64_t x) {
            const __m128 c = sa ? _mm_load_ps(s + x) : _mm_loadu_ps(s + x);
            const __m128 l2 = Join<8>(c, prev), l1 = Join<12>(c, prev), r1 = _mm_loadu_ps(s + x + 1);
            // Three-tap formulas ignore r2, so c fills the place and no load goes past the pixels
            // they need.
            const __m128 r2 = kRadius == 2 ? _mm_loadu_ps(s + x + 2) : c;
            // An aligned store with no fallback: every destination row must start on a 16-byte
            // boundary, and so must the second row if the set has one.
            _mm_store_ps(d + x, Set::F(l2, l1, c, r1, r2, vo));
            if constexpr (Set::kTwo) _mm_store_ps(d2 + x, Set::G(c, vo));
            prev = c;
        };
        int64_t x = 0;
        for (; count - x >= step; x += step) {
            block(x);
            // The second half continues from the prev left by the first, so the two must run in
            // this order.
            if (step == 8) block(x + 4);
        }
        for (; x < w; ++x) {
            // In this mirror both neighbours of the last pixel are s[w - 2], so their difference
            // is zero. Storing the constant also gives +0.0 where that pixel is infinite or NaN
            // and a subtraction would give NaN.
            if (Set::kMirrorZero && Rule == 3 && !rightInMemory && x == w - 1) {
                d[x] = 0.0f;
                // This is the last pixel of the row, so leaving the loop skips nothing.
                break;
            }
            const float c = s[x];
            // x - 2 may be asked for with three taps as well; At then answers from the zeroed
            // Outside or from the row, and the formula ignores it.
            d[x] = Set::F(At(s, w, x - 2, o), At(s, w, x - 1, o), c, At(s, w, x + 1, o),
                          kRadius == 2 ? At(s, w, x + 2, o) : c, so);
            if constexpr (Set::kTwo) d2[x] = Set::G(c, so);
        }
    }
}

}  // namespace kernels
}  // namespace PRIM_NS

// These sets have one output, so the second offset is fixed at 0 and left out of the exported
// signature.
#define PRIM_FIXED_DEF_(name, set, rule)                                                                             \
    extern "C" void name##Kernel##rule##_ssse3(const float* src, float* const* dstRows, int64_t count, int64_t rows, \
                                               int64_t srcGap, const float* borderValue, int64_t borderType) {       \
        Fixed<set, rule>(src, dstRows, count, rows, srcGap, 0, borderValue, borderType);                             \
    }
// Used for the three-tap sets. With one neighbour a side, rule 4 gives the same pixels as rule 1,
// so it gets no kernel.
#define PRIM_FIXED_SET4_(name, set) \
    PRIM_FIXED_DEF_(name, set, 0)   \
    PRIM_FIXED_DEF_(name, set, 1)   \
    PRIM_FIXED_DEF_(name, set, 2)   \
    PRIM_FIXED_DEF_(name, set, 3)
// Five-tap sets add rule 4, because there the second neighbour differs from plain replication.
#define PRIM_FIXED_SET5_(name, set) PRIM_FIXED_SET4_(name, set) PRIM_FIXED_DEF_(name, set, 4)

// A new set must go into the list that matches its tap count, or its rule 4 kernel is missing or
// superfluous.
PRIM_FIXED_SET4_(primFixedDiff3, Diff3)
PRIM_FIXED_SET4_(primFixedNegDiff3, NegDiff3)
PRIM_FIXED_SET4_(primFixedScharrSmooth3, ScharrSmooth3)
PRIM_FIXED_SET4_(primFixedBinomial3, Binomial3)
PRIM_FIXED_SET5_(primFixedBinomial5, Binomial5)
PRIM_FIXED_SET5_(primFixedNegDiff5, NegDiff5)
PRIM_FIXED_SET4_(primFixedSecondDiff3, SecondDiff3)
PRIM_FIXED_SET5_(primFixedSecondDiff5, SecondDiff5)
PRIM_FIXED_SET4_(primFixedBox3, Box3)
PRIM_FIXED_SET5_(primFixedBox5, Box5)
#undef PRIM_FIXED_SET5_
#undef PRIM_FIXED_SET4_
#undef PRIM_FIXED_DEF_

#define PRIM_FIXED_DEF2_(rule)                                                                                      \
    extern "C" void primFixedNeighbourSumCentre8Kernel##rule##_ssse3(                                               \
        const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t srcGap, int64_t secondOffset, \
        const float* borderValue, int64_t borderType) {                                                             \
        Fixed<NeighbourSum, rule>(src, dstRows, count, rows, srcGap, secondOffset, borderValue, borderType);        \
    }
PRIM_FIXED_DEF2_(0)
PRIM_FIXED_DEF2_(1)
PRIM_FIXED_DEF2_(2)
PRIM_FIXED_DEF2_(3)
#undef PRIM_FIXED_DEF2_
