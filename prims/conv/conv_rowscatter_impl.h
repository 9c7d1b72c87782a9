// Two-dimensional 32f kernels of one, three and four interleaved channels:
// one implementation with one set of sum trees per channel count. The SSSE3,
// SSE4 and AVX builds compute the same bits, as do the one-channel kernels of
// the AVX2 build; the three- and four-channel kernels of the AVX2 and AVX-512
// builds fuse every product into the value that consumes it, one chain per
// pass, and agree with each other.
//
// The result is that of a row scatter: each source row multiplied by every
// kernel row that uses it and stored into or added to the destination row it
// feeds, so the destination holds the partial sums. Per output float the
// kernel rows therefore arrive in order 0 .. kh - 1 (for kernels of 8 or more
// taps: every 8-tap block of every row first, then the remainder taps of
// every row), each joined by its fixed tree and rounded to a float. The
// unfused kernels walk the source rows so; the fused ones keep that running
// float in a register and apply every pass of a group of outputs in turn,
// storing once, which gives the same bits. The trees are per float, so the
// vector width and the step that computes a float never change a bit.
//
// A pixel is C floats; tap t of a row multiplies the float C * t further on,
// so a row is handled as C * W independent floats. Every load of a window
// reads exactly the floats that window needs (shifted windows are loaded
// from their own address), so a row is never read past pixel W + w - 2 and
// nothing before the window is read.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/conv/conv_lanes_impl.h"
#include "prims/conv/prim_conv_internal.h"

namespace PRIM_NS {
namespace {

// Four channels, w >= 4: taps 4 and up joined to q, the sum of the first
// four (and, when adding, the destination's value).
template <int w, class T>
inline T rs4Tail(T q, const T* p) {
    if constexpr (w == 4)
        return q;
    else if constexpr (w == 5)
        return q + p[4];
    else if constexpr (w == 6)
        return q + (p[4] + p[5]);
    else if constexpr (w == 7)
        return (q + p[6]) + (p[4] + p[5]);
    else
        return ((q + p[7]) + p[6]) + (p[4] + p[5]);
}

// Store form of a w-tap row product of C-channel data (P_t the rounded
// products). T = (P0 + P3) + (P1 + P2) in one and three channels,
// (P0 + P1) + (P2 + P3) in four.
template <int C, int w, class T>
inline T rsStoreTree(const T* p) {
    if constexpr (C == 4) {
        if constexpr (w == 1) {
            return p[0];
        } else if constexpr (w == 2) {
            return p[0] + p[1];
        } else if constexpr (w == 3) {
            return (p[0] + p[1]) + p[2];
        } else {
            return rs4Tail<w>((p[0] + p[1]) + (p[2] + p[3]), p);
        }
    } else if constexpr (w == 1) {
        return p[0];
    } else if constexpr (w == 2) {
        return p[0] + p[1];
    } else if constexpr (w == 3) {
        return C == 1 ? p[0] + (p[1] + p[2]) : (p[1] + p[2]) + p[0];
    } else if constexpr (C == 3 && w == 5) {
        return ((p[0] + p[4]) + p[3]) + (p[1] + p[2]);
    } else {
        const T q = (p[0] + p[3]) + (p[1] + p[2]);
        if constexpr (w == 4)
            return q;
        else if constexpr (w == 5)
            return q + p[4];
        else if constexpr (w == 6)
            return (q + p[4]) + p[5];
        else if constexpr (w == 7)
            return ((q + p[4]) + p[5]) + p[6];
        else
            return ((q + p[4]) + p[5]) + (p[6] + p[7]);
    }
}

// Add form: where the destination's value d joins differs by channel count
// and width. Three channels: d joins the product of tap 0 first, in the
// store form's order.
template <int C, int w, class T>
inline T rsAddTree(const T* p, T d) {
    if constexpr (C == 3) {
        T q[w];
#pragma GCC unroll 8
        for (int t = 0; t < w; ++t) q[t] = p[t];
        q[0] = d + p[0];
        return rsStoreTree<3, w>(q);
    } else if constexpr (C == 4) {
        if constexpr (w == 1) {
            return d + p[0];
        } else if constexpr (w == 2) {
            return (d + p[0]) + p[1];
        } else if constexpr (w == 3) {
            return ((d + p[0]) + p[1]) + p[2];
        } else if constexpr (w == 4) {
            return ((d + p[0]) + p[1]) + (p[2] + p[3]);
        } else {
            return rs4Tail<w>(((p[0] + p[1]) + (p[2] + p[3])) + d, p);
        }
    } else if constexpr (w == 1) {
        return d + p[0];
    } else if constexpr (w == 2) {
        return (d + p[0]) + p[1];
    } else if constexpr (w == 3) {
        return (d + p[0]) + (p[1] + p[2]);
    } else {
        const T q = (p[0] + p[3]) + (p[1] + p[2]);
        if constexpr (w == 4)
            return d + q;
        else if constexpr (w == 5)
            return q + (d + p[4]);
        else if constexpr (w == 6)
            return d + ((q + p[4]) + p[5]);
        else if constexpr (w == 7)
            return ((q + p[4]) + p[5]) + (d + p[6]);
        else
            return ((q + p[4]) + p[5]) + (p[6] + (d + p[7]));
    }
}

inline __m128 rsLoad2(const float* p) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)); }
inline void rsStore2(float* p, __m128 v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }

#if PRIM_TARGET >= PRIM_TARGET_AVX2
// The three- and four-channel kernels of these builds fuse every product into
// the value that consumes it.
constexpr bool kRsFuseChannels = true;

// How the fused kernels load and store a group of lanes, spread a tap over it
// and fuse a product into a sum. A row's last floats take the masked tail
// form, so nothing past the window is read or written; lanes never mix, so
// the group that computes a float changes no bit.
typedef LaneVec RsVec;
constexpr int kRsLanes = kLaneCount;
struct RsTail {
    LaneMask m;
    explicit RsTail(int64_t count) : m(laneMask(int32_t(count))) {}
    RsVec load(const float* p) const { return laneLoad(p, m); }
    void store(float* p, RsVec v) const { laneStore(p, m, v); }
};
#if PRIM_TARGET == PRIM_TARGET_AVX512
struct RsFull {
    static RsVec load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, RsVec v) { _mm512_storeu_ps(p, v); }
};
inline RsVec rsSpread(const float* k) { return _mm512_set1_ps(*k); }
// Which destination rows of a group use a source row: the others keep their
// sums (a masked multiply-add), so one body serves every row range.
constexpr bool kRsRowMasks = true;
typedef __mmask16 RsRowOn;
inline RsVec rsFma(RsVec k, RsVec x, RsVec acc, RsRowOn on) { return _mm512_mask3_fmadd_ps(k, x, acc, on); }
inline void rsInRegister(RsVec& v) { asm("" : "+v"(v)); }
// Vectors per destination row of a full group (four rows of them).
constexpr int kRsVectors = 4;
#else
struct RsFull {
    static RsVec load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, RsVec v) { _mm256_storeu_ps(p, v); }
};
inline RsVec rsSpread(const float* k) { return _mm256_broadcast_ss(k); }
// Without masked multiply-adds each row range has its own body.
constexpr bool kRsRowMasks = false;
typedef bool RsRowOn;
inline RsVec rsFma(RsVec k, RsVec x, RsVec acc, RsRowOn) { return _mm256_fmadd_ps(k, x, acc); }
// Keeps a loaded vector in a register, so that two multiply-adds share the
// load instead of each reading memory again.
inline void rsInRegister(RsVec& v) { asm("" : "+x"(v)); }
// Vectors per destination row of a full group: two rows of six are twelve
// chains, enough to keep both multiply-add units busy through their latency;
// with the two taps and the source vector they fill the sixteen registers.
constexpr int kRsVectors = 6;
#endif
#else
constexpr bool kRsFuseChannels = false;
#endif

// The new value of a group of floats, unfused: taps k, sources x[t] (the
// floats C * t further on), current value d, joined by the store or add tree.
template <int C, int w, bool add, class T, class K, class Ld>
inline T rsValue(const K* k, Ld load, T d) {
    T p[w];
#pragma GCC unroll 8
    for (int t = 0; t < w; ++t) p[t] = k[t] * load(C * t);
    if constexpr (add)
        return rsAddTree<C, w>(p, d);
    else
        return rsStoreTree<C, w>(p);
}

// One unfused row product: taps k[0], k[-1], ... k[-(w - 1)] over source row
// s into destination row d, W pixels of C floats.
template <int C, int w, bool add>
inline void rsRow(const float* s, float* d, int32_t W, const float* k) {
    float k1[w];
    __m128 k4[w];
#pragma GCC unroll 8
    for (int t = 0; t < w; ++t) {
        k1[t] = k[-t];
        k4[t] = _mm_set1_ps(k1[t]);
    }
    const int64_t n = int64_t(C) * W;
    // Three channels: the last pixel of an odd-width row adds d to the
    // finished store form.
    const int64_t nMain = C == 3 && (W & 1) ? n - 3 : n;
    int64_t x = 0;
#if PRIM_TARGET >= PRIM_TARGET_AVX
    __m256 k8[w];
#pragma GCC unroll 8
    for (int t = 0; t < w; ++t) k8[t] = _mm256_set1_ps(k1[t]);
    for (; x + 16 <= nMain; x += 16) {
        const __m256 d0 = add ? _mm256_loadu_ps(d + x) : _mm256_setzero_ps();
        const __m256 d1 = add ? _mm256_loadu_ps(d + x + 8) : _mm256_setzero_ps();
        const __m256 r0 = rsValue<C, w, add>(
            k8, [&](int o) { return _mm256_loadu_ps(s + x + o); }, d0);
        const __m256 r1 = rsValue<C, w, add>(
            k8, [&](int o) { return _mm256_loadu_ps(s + x + 8 + o); }, d1);
        _mm256_storeu_ps(d + x, r0);
        _mm256_storeu_ps(d + x + 8, r1);
    }
    if (x + 8 <= nMain) {
        const __m256 d0 = add ? _mm256_loadu_ps(d + x) : _mm256_setzero_ps();
        _mm256_storeu_ps(d + x, rsValue<C, w, add>(
                                    k8, [&](int o) { return _mm256_loadu_ps(s + x + o); }, d0));
        x += 8;
    }
#else
    for (; x + 8 <= nMain; x += 8) {
        const __m128 d0 = add ? _mm_loadu_ps(d + x) : _mm_setzero_ps();
        const __m128 d1 = add ? _mm_loadu_ps(d + x + 4) : _mm_setzero_ps();
        const __m128 r0 = rsValue<C, w, add>(
            k4, [&](int o) { return _mm_loadu_ps(s + x + o); }, d0);
        const __m128 r1 = rsValue<C, w, add>(
            k4, [&](int o) { return _mm_loadu_ps(s + x + 4 + o); }, d1);
        _mm_storeu_ps(d + x, r0);
        _mm_storeu_ps(d + x + 4, r1);
    }
#endif
    if (x + 4 <= nMain) {
        const __m128 d0 = add ? _mm_loadu_ps(d + x) : _mm_setzero_ps();
        _mm_storeu_ps(d + x, rsValue<C, w, add>(
                                 k4, [&](int o) { return _mm_loadu_ps(s + x + o); }, d0));
        x += 4;
    }
    if (x + 2 <= nMain) {
        const __m128 d0 = add ? rsLoad2(d + x) : _mm_setzero_ps();
        rsStore2(d + x, rsValue<C, w, add>(
                            k4, [&](int o) { return rsLoad2(s + x + o); }, d0));
        x += 2;
    }
    if (x < nMain) {
        d[x] = rsValue<C, w, add>(
            k1, [&](int o) { return s[x + o]; }, add ? d[x] : 0.f);
        ++x;
    }
    for (; x < n; ++x) {
        const float r = rsValue<C, w, false>(
            k1, [&](int o) { return s[x + o]; }, 0.f);
        d[x] = add ? d[x] + r : r;
    }
}

// The unfused walk: source rows visited once each, top to bottom; each is
// multiplied by every kernel row that uses it (each 8-tap block in turn) and
// stored into or added to the destination row it feeds. With the taps held
// for a whole row this beats keeping the sums in registers when products are
// rounded on their own.
template <int C, int w>
void rsScatter(const float* src, ptrdiff_t ss, float* dst, ptrdiff_t ds, int32_t W, int32_t H, const float* k0,
               ptrdiff_t kStride, int32_t kh, int32_t blocks, bool store) {
    const int64_t lastSrc = int64_t(H) + kh - 2;
    for (int64_t s = 0; s <= lastSrc; ++s) {
        const int64_t kFirst = s >= H ? s - H + 1 : 0;
        const int64_t kEnd = s < kh - 1 ? s : kh - 1;
        const float* srow = src + s * ss;
        for (int64_t k = kFirst; k <= kEnd; ++k) {
            float* drow = dst + (s - k) * ds;
            const float* kr = k0 - k * kStride;
            for (int32_t b = 0; b < blocks; ++b) {
                if (store && k == 0 && b == 0)
                    rsRow<C, w, false>(srow, drow, W, kr);
                else
                    rsRow<C, w, true>(srow + ptrdiff_t(8) * C * b, drow, W, kr - 8 * b);
            }
        }
    }
}

#if PRIM_TARGET >= PRIM_TARGET_AVX2
// Fused kernels. Every value is one chain: it starts at the destination's
// value (adding call) or at -0, to which the first fused product adds
// nothing, so that start equals the rounded first product, -0 included. Each
// product is fused into it, kernel row by kernel row, within a row its 8-tap
// blocks and within a block tap 0 first. A row's blocks side by side are one
// run of taps: tap t reads the float C * t further on and the kernel's -t.
//
// R destination rows walk source rows 0 .. kh + R - 2 together, row i taking
// kernel row r - i (from kr[i]) from source row r; rows lo .. hi are those
// that use source row r. Each source vector is loaded once for all of them.
// The channel count and the taps are runtime values: a pass does enough work
// per tap that unrolling over them buys nothing.
template <int R, int V, class S, int lo, int hi>
[[gnu::always_inline]] inline void rsFusedStep(const S& ln, RsVec (&acc)[R][V], const float* sb, ptrdiff_t C,
                                               int32_t taps, const float* const (&kr)[R], const RsRowOn (&on)[R]) {
    for (int32_t t = 0; t < taps; ++t) {
        const float* xt = sb + C * t;
        RsVec k[R];
#pragma GCC unroll 4
        for (int i = lo; i <= hi; ++i) k[i] = rsSpread(kr[i] - t);
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            RsVec x = ln.load(xt + kRsLanes * v);
            if constexpr (hi > lo) rsInRegister(x);
#pragma GCC unroll 4
            for (int i = lo; i <= hi; ++i) acc[i][v] = rsFma(k[i], x, acc[i][v], on[i]);
        }
    }
}

// The step of the runtime row range (l, h).
template <int R, int V, class S, int lo = 0, int hi = 0>
[[gnu::always_inline]] inline void rsFusedRange(int l, int h, const S& ln, RsVec (&acc)[R][V], const float* sb,
                                                ptrdiff_t C, int32_t taps, const float* const (&kr)[R],
                                                const RsRowOn (&on)[R]) {
    if constexpr (lo < R) {
        if constexpr (hi < R) {
            if (l == lo && h == hi)
                rsFusedStep<R, V, S, lo, hi>(ln, acc, sb, C, taps, kr, on);
            else
                rsFusedRange<R, V, S, lo, hi + 1>(l, h, ln, acc, sb, C, taps, kr, on);
        } else {
            rsFusedRange<R, V, S, lo + 1, lo + 1>(l, h, ln, acc, sb, C, taps, kr, on);
        }
    }
}

// V vectors of R destination rows. Out of line: one body per form, called
// along the row.
template <int R, int V, class S>
[[gnu::noinline]] void rsFusedGroups(const S ln, const float* s, ptrdiff_t ss, float* d, ptrdiff_t ds, const float* k0,
                                     ptrdiff_t kStride, int32_t kh, ptrdiff_t C, int32_t taps, bool store) {
    RsVec acc[R][V];
    const float negZero = -0.f;
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) acc[i][v] = store ? rsSpread(&negZero) : ln.load(d + i * ds + kRsLanes * v);
    const int32_t last = kh + R - 2;
    for (int32_t r = 0; r <= last; ++r) {
        const int l = r - kh + 1 > 0 ? r - kh + 1 : 0;
        const int h = r < R - 1 ? r : R - 1;
        const float* sb = s + r * ss;
        // Rows that skip source row r read a kernel row in range.
        const float* kr[R];
        RsRowOn on[R];
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
            const int32_t kRow = r - i < 0 ? 0 : r - i > kh - 1 ? kh - 1 : r - i;
            kr[i] = k0 - kRow * kStride;
            on[i] = RsRowOn(i >= l && i <= h ? ~0u : 0u);
        }
        if constexpr (kRsRowMasks)
            rsFusedStep<R, V, S, 0, R - 1>(ln, acc, sb, C, taps, kr, on);
        else
            rsFusedRange<R, V, S>(l, h, ln, acc, sb, C, taps, kr, on);
    }
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) ln.store(d + i * ds + kRsLanes * v, acc[i][v]);
}

// The chains of one destination row of a group: started (-0 or the
// destination's value) and stored.
template <int V>
[[gnu::always_inline]] inline void rsFusedStart(RsVec (&a)[V], const float* d, bool store) {
    const float negZero = -0.f;
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) a[v] = store ? rsSpread(&negZero) : RsFull::load(d + kRsLanes * v);
}
template <int V>
[[gnu::always_inline]] inline void rsFusedEnd(const RsVec (&a)[V], float* d) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) RsFull::store(d + kRsLanes * v, a[v]);
}

// Two groups' one-row steps in one walk over the taps: row 1 of a group
// taking its last source row while row 0 of the next group takes its first.
template <int V>
[[gnu::always_inline]] inline void rsFusedCross(RsVec (&a)[V], const float* sa, const float* ka, RsVec (&b)[V],
                                                const float* sb, const float* kb, ptrdiff_t C, int32_t taps) {
    for (int32_t t = 0; t < taps; ++t) {
        const RsVec kA = rsSpread(ka - t), kB = rsSpread(kb - t);
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            a[v] = rsFma(kA, RsFull::load(sa + C * t + kRsLanes * v), a[v], RsRowOn(~0u));
            b[v] = rsFma(kB, RsFull::load(sb + C * t + kRsLanes * v), b[v], RsRowOn(~0u));
        }
    }
}

// The full groups of two destination rows along the row, without row masks.
// A group on its own spends its first and last source row on one row's
// chains, too few to cover the multiply-add latency; here those two steps of
// neighbouring groups run together. Each chain still takes its products in
// the order of rsFusedGroups.
template <int V>
[[gnu::noinline]] void rsFusedPairs(const float* s, ptrdiff_t ss, float* d, ptrdiff_t ds, int64_t groups,
                                    const float* k0, ptrdiff_t kStride, int32_t kh, ptrdiff_t C, int32_t taps,
                                    bool store) {
    constexpr int64_t L = V * kRsLanes;
    const RsRowOn on[2] = {RsRowOn(~0u), RsRowOn(~0u)};
    const float* const kLast = k0 - (kh - 1) * kStride;
    RsVec acc[2][V];
    rsFusedStart<V>(acc[0], d, store);
    const float* const kFirst[2] = {k0, k0};
    rsFusedStep<2, V, RsFull, 0, 0>(RsFull(), acc, s, C, taps, kFirst, on);
    for (int64_t x = 0; x < groups * L; x += L) {
        rsFusedStart<V>(acc[1], d + ds + x, store);
        for (int32_t r = 1; r < kh; ++r) {
            const float* const kr[2] = {k0 - r * kStride, k0 - (r - 1) * kStride};
            rsFusedStep<2, V, RsFull, 0, 1>(RsFull(), acc, s + r * ss + x, C, taps, kr, on);
        }
        rsFusedEnd<V>(acc[0], d + x);
        if (x + L < groups * L) {
            rsFusedStart<V>(acc[0], d + x + L, store);
            rsFusedCross<V>(acc[1], s + kh * ss + x, kLast, acc[0], s + x + L, k0, C, taps);
        } else {
            const float* const kr[2] = {kLast, kLast};
            rsFusedStep<2, V, RsFull, 1, 1>(RsFull(), acc, s + kh * ss + x, C, taps, kr, on);
        }
        rsFusedEnd<V>(acc[1], d + ds + x);
    }
}

// R destination rows of C * W floats, fused: kRsVectors vectors at a time
// (pairs of rows without row masks in one walk), then masked single vectors.
template <int R>
void rsFusedRows(const float* s, ptrdiff_t ss, float* d, ptrdiff_t ds, int32_t W, const float* k0, ptrdiff_t kStride,
                 int32_t kh, ptrdiff_t C, int32_t taps, bool store) {
    const int64_t n = C * W;
    int64_t x = 0;
    if constexpr (R == 2 && !kRsRowMasks) {
        const int64_t groups = n / (kRsVectors * kRsLanes);
        if (groups > 0) rsFusedPairs<kRsVectors>(s, ss, d, ds, groups, k0, kStride, kh, C, taps, store);
        x = groups * kRsVectors * kRsLanes;
    } else {
        for (; x + kRsVectors * kRsLanes <= n; x += kRsVectors * kRsLanes)
            rsFusedGroups<R, kRsVectors>(RsFull(), s + x, ss, d + x, ds, k0, kStride, kh, C, taps, store);
    }
    for (; x < n; x += kRsLanes)
        rsFusedGroups<R, 1>(RsTail(n - x < kRsLanes ? n - x : kRsLanes), s + x, ss, d + x, ds, k0, kStride, kh, C, taps,
                            store);
}
#endif

// A call of w-tap passes (blocks of them side by side per kernel row) over
// the region. k0 is tap 0 of kernel row 0; row r of the kernel starts kStride
// floats before row r - 1. Destination row y takes source rows y .. y + kh - 1.
// The fused kernels keep the sums in registers and take destination rows two
// at a time (AVX2, twelve vectors of sums) or four (AVX-512, whose 32
// registers hold sixteen).
template <int C, int w, bool fuse>
void rsPasses(const float* src, ptrdiff_t ss, float* dst, ptrdiff_t ds, int32_t W, int32_t H, const float* k0,
              ptrdiff_t kStride, int32_t kh, int32_t blocks, bool store) {
    if (W <= 0 || H <= 0 || kh <= 0 || blocks <= 0) return;
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    if constexpr (fuse) {
        constexpr int kRows = PRIM_TARGET == PRIM_TARGET_AVX512 ? 4 : 2;
        int64_t y = 0;
        for (; y + kRows <= H; y += kRows)
            rsFusedRows<kRows>(src + y * ss, ss, dst + y * ds, ds, W, k0, kStride, kh, C, w * blocks, store);
        for (; y < H; ++y) rsFusedRows<1>(src + y * ss, ss, dst + y * ds, ds, W, k0, kStride, kh, C, w * blocks, store);
        return;
    }
#endif
    rsScatter<C, w>(src, ss, dst, ds, W, H, k0, kStride, kh, blocks, store);
}

// The pass of a w-tap kernel, storing or adding its first kernel row.
template <int C, int w, bool fuse = false>
void rsNarrow(const float* src, ptrdiff_t ss, float* dst, ptrdiff_t ds, int32_t W, int32_t H, const float* k0,
              ptrdiff_t kStride, int32_t kh, bool store) {
    rsPasses<C, w, fuse>(src, ss, dst, ds, W, H, k0, kStride, kh, 1, store);
}

// The 8-tap blocks of a kernel kw >= 8 wide; block 0 of kernel row 0 stores.
template <int C, bool fuse = false>
void rsBlock(const float* src, ptrdiff_t ss, float* dst, ptrdiff_t ds, int32_t W, int32_t H, const float* k0,
             ptrdiff_t kStride, int32_t kw, int32_t kh) {
    rsPasses<C, 8, fuse>(src, ss, dst, ds, W, H, k0, kStride, kh, kw / 8, true);
}

// A pass that writes nothing: a kernel of no taps.
void rsNone(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize, int32_t) {}

}  // namespace
}  // namespace PRIM_NS

#if PRIM_TARGET <= PRIM_TARGET_SSE4

// SSE builds: `kernel` is the fourth-last reversed tap, so tap j of kernel row
// r is kernel[3 - j - r * kernelStep]. One implementation serves the aligned
// and the any-alignment names.
#define PRIM_CONV_RS_SSE_NARROW(w, C, set)                                                                 \
    extern "C" void PRIM_FN(primFilter2DFullW##w##Kernel32fC##C##set)(                                     \
        const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, const float* kernel, \
        int32_t kernelStep, PrimSize kernelSize, int32_t storeFirst) {                                     \
        PRIM_NS::rsNarrow<C, w>(src, srcStep, dst, dstStep, roi.width, roi.height, kernel + 3, kernelStep, \
                                kernelSize.height, storeFirst != 0);                                       \
    }
#define PRIM_CONV_RS_SSE_BLOCK(C, set)                                                                     \
    extern "C" void PRIM_FN(primFilter2DFullBlock8Kernel32fC##C##set)(                                     \
        const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, const float* kernel, \
        int32_t kernelStep, PrimSize kernelSize) {                                                         \
        PRIM_NS::rsBlock<C>(src, srcStep, dst, dstStep, roi.width, roi.height, kernel + 3, kernelStep,     \
                            kernelSize.width, kernelSize.height);                                          \
    }
// One member per line; the formatter would fold the list into a staircase.
// clang-format off
#define PRIM_CONV_RS_SSE_SETS(C) \
    PRIM_CONV_RS_SSE_NARROW(1, C, A) \
    PRIM_CONV_RS_SSE_NARROW(1, C, U) \
    PRIM_CONV_RS_SSE_NARROW(2, C, A) \
    PRIM_CONV_RS_SSE_NARROW(2, C, U) \
    PRIM_CONV_RS_SSE_NARROW(3, C, A) \
    PRIM_CONV_RS_SSE_NARROW(3, C, U) \
    PRIM_CONV_RS_SSE_NARROW(4, C, A) \
    PRIM_CONV_RS_SSE_NARROW(4, C, U) \
    PRIM_CONV_RS_SSE_NARROW(5, C, A) \
    PRIM_CONV_RS_SSE_NARROW(5, C, U) \
    PRIM_CONV_RS_SSE_NARROW(6, C, A) \
    PRIM_CONV_RS_SSE_NARROW(6, C, U) \
    PRIM_CONV_RS_SSE_NARROW(7, C, A) \
    PRIM_CONV_RS_SSE_NARROW(7, C, U) \
    PRIM_CONV_RS_SSE_BLOCK(C, A) \
    PRIM_CONV_RS_SSE_BLOCK(C, U)
// clang-format on
PRIM_CONV_RS_SSE_SETS(1)
PRIM_CONV_RS_SSE_SETS(3)
PRIM_CONV_RS_SSE_SETS(4)
#undef PRIM_CONV_RS_SSE_SETS
#undef PRIM_CONV_RS_SSE_BLOCK
#undef PRIM_CONV_RS_SSE_NARROW

namespace PRIM_NS {
namespace {
typedef void (*RsSseNarrowFn)(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize,
                              int32_t);
typedef void (*RsSseBlockFn)(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize);
// One channel count's kernels: [aligned set][taps], taps 0 writing nothing.
struct RsSseSet {
    RsSseNarrowFn narrow[2][8];
    RsSseBlockFn block[2];
};
#define PRIM_CONV_RS_SSE_ROW(C, set)                                                                          \
    {                                                                                                         \
        rsNone, PRIM_FN(primFilter2DFullW1Kernel32fC##C##set), PRIM_FN(primFilter2DFullW2Kernel32fC##C##set), \
            PRIM_FN(primFilter2DFullW3Kernel32fC##C##set), PRIM_FN(primFilter2DFullW4Kernel32fC##C##set),     \
            PRIM_FN(primFilter2DFullW5Kernel32fC##C##set), PRIM_FN(primFilter2DFullW6Kernel32fC##C##set),     \
            PRIM_FN(primFilter2DFullW7Kernel32fC##C##set)                                                     \
    }
#define PRIM_CONV_RS_SSE_SET(C)                                                                              \
    {                                                                                                        \
        {PRIM_CONV_RS_SSE_ROW(C, U), PRIM_CONV_RS_SSE_ROW(C, A)}, {                                          \
            PRIM_FN(primFilter2DFullBlock8Kernel32fC##C##U), PRIM_FN(primFilter2DFullBlock8Kernel32fC##C##A) \
        }                                                                                                    \
    }
const RsSseSet kRsSse1 = PRIM_CONV_RS_SSE_SET(1);
const RsSseSet kRsSse3 = PRIM_CONV_RS_SSE_SET(3);
const RsSseSet kRsSse4 = PRIM_CONV_RS_SSE_SET(4);
#undef PRIM_CONV_RS_SSE_SET
#undef PRIM_CONV_RS_SSE_ROW

// The driver of every channel count: the aligned set when the window, the
// destination and both steps lie on 16 bytes; a kernel of kw >= 8 runs its
// blocks, then its kw mod 8 remainder in accumulate mode on the source moved
// by the blocks' pixels. A kernel without taps writes nothing.
void rsSseDrive(const RsSseSet& k, int32_t C, const float* src, int32_t srcStep, PrimSize roi, const float* kernel,
                int32_t kernelStep, PrimSize kernelSize, float* dst, int32_t dstStep) {
    const int32_t ss = srcStep >> 2;
    const int32_t ds = dstStep >> 2;
    const uint64_t bits = uint64_t(reinterpret_cast<uintptr_t>(src)) | uint64_t(reinterpret_cast<uintptr_t>(dst)) |
                          uint64_t(int64_t(srcStep)) | uint64_t(int64_t(dstStep));
    const int set = (bits & 15) == 0 ? 1 : 0;
    const int32_t kw = kernelSize.width;
    if (kw < 1 || kernelSize.height < 1) return;
    if (kw <= 7) {
        k.narrow[set][kw](src, ss, dst, ds, roi, kernel, kernelStep, kernelSize, 1);
        return;
    }
    k.block[set](src, ss, dst, ds, roi, kernel, kernelStep, kernelSize);
    const int32_t done = 8 * (kw / 8);
    const int32_t rest = kw & 7;
    if (rest != 0)
        k.narrow[set][rest](src + ptrdiff_t(C) * done, ss, dst, ds, roi, kernel - done, kernelStep, kernelSize, 0);
}
}  // namespace
}  // namespace PRIM_NS

#define PRIM_CONV_RS_SSE_DRIVER(C)                                                                                   \
    extern "C" void PRIM_FN(primFilter2DFull32fC##C)(const float* src, int32_t srcStep, PrimSize roi,                \
                                                     const float* kernel, int32_t kernelStep, PrimSize kernelSize,   \
                                                     float* dst, int32_t dstStep) {                                  \
        PRIM_NS::rsSseDrive(PRIM_NS::kRsSse##C, C, src, srcStep, roi, kernel, kernelStep, kernelSize, dst, dstStep); \
    }
PRIM_CONV_RS_SSE_DRIVER(1)
PRIM_CONV_RS_SSE_DRIVER(3)
PRIM_CONV_RS_SSE_DRIVER(4)
#undef PRIM_CONV_RS_SSE_DRIVER

#else  // AVX, AVX2, AVX-512

// AVX builds: `kernelLast` is the last reversed tap; tap j of kernel row r is
// kernelLast[-(r * kernelStride + j)]. The AVX-512 build names its
// three- and four-channel column-group kernels by columns and fuses its
// one-column adds; its one-channel kernel is its own (conv_avx512.cpp).
#if PRIM_TARGET == PRIM_TARGET_AVX512
#define PRIM_CONV_RS_NARROW_NAME(w, C) primFilter2DCols##w##Kernel32fC##C
#define PRIM_CONV_RS_BLOCK_NAME(C) primFilter2DCols8BlockKernel32fC##C
#else
#define PRIM_CONV_RS_NARROW_NAME(w, C) primFilter2DFullKernel32fC##C##W##w
#define PRIM_CONV_RS_BLOCK_NAME(C) primFilter2DFullBlockKernel32fC##C
#endif
#define PRIM_CONV_RS_AVX_NARROW(w, C)                                                                                  \
    extern "C" void PRIM_FN(PRIM_CONV_RS_NARROW_NAME(w, C))(                                                           \
        const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, const float* kernelLast,         \
        int32_t kernelStride, PrimSize kernelSize, int32_t initDst) {                                                  \
        PRIM_NS::rsNarrow<C, w, C != 1 && PRIM_NS::kRsFuseChannels>(src, srcStep, dst, dstStep, roi.width, roi.height, \
                                                                    kernelLast, kernelStride, kernelSize.height,       \
                                                                    initDst != 0);                                     \
    }
#define PRIM_CONV_RS_AVX_BLOCK(C)                                                                                  \
    extern "C" void PRIM_FN(PRIM_CONV_RS_BLOCK_NAME(C))(const float* src, int32_t srcStep, float* dst,             \
                                                        int32_t dstStep, PrimSize roi, const float* kernelLast,    \
                                                        int32_t kernelStride, PrimSize kernelSize) {               \
        PRIM_NS::rsBlock<C, C != 1 && PRIM_NS::kRsFuseChannels>(src, srcStep, dst, dstStep, roi.width, roi.height, \
                                                                kernelLast, kernelStride, kernelSize.width,        \
                                                                kernelSize.height);                                \
    }
// clang-format off
#define PRIM_CONV_RS_AVX_SET(C) \
    PRIM_CONV_RS_AVX_NARROW(1, C) \
    PRIM_CONV_RS_AVX_NARROW(2, C) \
    PRIM_CONV_RS_AVX_NARROW(3, C) \
    PRIM_CONV_RS_AVX_NARROW(4, C) \
    PRIM_CONV_RS_AVX_NARROW(5, C) \
    PRIM_CONV_RS_AVX_NARROW(6, C) \
    PRIM_CONV_RS_AVX_NARROW(7, C) \
    PRIM_CONV_RS_AVX_BLOCK(C)
// clang-format on
#if PRIM_TARGET != PRIM_TARGET_AVX512
PRIM_CONV_RS_AVX_SET(1)
#endif
PRIM_CONV_RS_AVX_SET(3)
PRIM_CONV_RS_AVX_SET(4)

namespace PRIM_NS {
namespace {
typedef void (*RsAvxNarrowFn)(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize,
                              int32_t);
typedef void (*RsAvxBlockFn)(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize);
struct RsAvxSet {
    RsAvxNarrowFn narrow[8];  // by taps, 0 writing nothing
    RsAvxBlockFn block;
};
#define PRIM_CONV_RS_AVX_TABLE(C)                  \
    {                                              \
        {rsNone,                                   \
         PRIM_FN(PRIM_CONV_RS_NARROW_NAME(1, C)),  \
         PRIM_FN(PRIM_CONV_RS_NARROW_NAME(2, C)),  \
         PRIM_FN(PRIM_CONV_RS_NARROW_NAME(3, C)),  \
         PRIM_FN(PRIM_CONV_RS_NARROW_NAME(4, C)),  \
         PRIM_FN(PRIM_CONV_RS_NARROW_NAME(5, C)),  \
         PRIM_FN(PRIM_CONV_RS_NARROW_NAME(6, C)),  \
         PRIM_FN(PRIM_CONV_RS_NARROW_NAME(7, C))}, \
            PRIM_FN(PRIM_CONV_RS_BLOCK_NAME(C))    \
    }
#if PRIM_TARGET != PRIM_TARGET_AVX512
const RsAvxSet kRsAvx1 = PRIM_CONV_RS_AVX_TABLE(1);
#endif
const RsAvxSet kRsAvx3 = PRIM_CONV_RS_AVX_TABLE(3);
const RsAvxSet kRsAvx4 = PRIM_CONV_RS_AVX_TABLE(4);
#undef PRIM_CONV_RS_AVX_TABLE

void rsAvxDrive(const RsAvxSet& k, int32_t C, const float* src, int32_t srcStep, PrimSize roi, const float* kernelLast,
                int32_t kernelStride, PrimSize kernelSize, float* dst, int32_t dstStep) {
    const int32_t ss = srcStep >> 2;
    const int32_t ds = dstStep >> 2;
    const int32_t kw = kernelSize.width;
    if (kw < 1 || kernelSize.height < 1) return;
    if (kw <= 7) {
        k.narrow[kw](src, ss, dst, ds, roi, kernelLast, kernelStride, kernelSize, 1);
        return;
    }
    k.block(src, ss, dst, ds, roi, kernelLast, kernelStride, kernelSize);
    const int32_t done = 8 * (kw / 8);
    const int32_t rest = kw & 7;
    if (rest != 0)
        k.narrow[rest](src + ptrdiff_t(C) * done, ss, dst, ds, roi, kernelLast - done, kernelStride, kernelSize, 0);
}
}  // namespace
}  // namespace PRIM_NS

#define PRIM_CONV_RS_AVX_DRIVER(C)                                                                               \
    extern "C" void PRIM_FN(primFilter2DFull32fC##C)(const float* src, int32_t srcStep, PrimSize roi,            \
                                                     const float* kernelLast, int32_t kernelStride,              \
                                                     PrimSize kernelSize, float* dst, int32_t dstStep) {         \
        PRIM_NS::rsAvxDrive(PRIM_NS::kRsAvx##C, C, src, srcStep, roi, kernelLast, kernelStride, kernelSize, dst, \
                            dstStep);                                                                            \
    }
#if PRIM_TARGET != PRIM_TARGET_AVX512
PRIM_CONV_RS_AVX_DRIVER(1)
#endif
PRIM_CONV_RS_AVX_DRIVER(3)
PRIM_CONV_RS_AVX_DRIVER(4)
#undef PRIM_CONV_RS_AVX_DRIVER
#undef PRIM_CONV_RS_AVX_SET
#undef PRIM_CONV_RS_AVX_BLOCK
#undef PRIM_CONV_RS_AVX_NARROW
#undef PRIM_CONV_RS_BLOCK_NAME
#undef PRIM_CONV_RS_NARROW_NAME

#endif  // AVX builds
