// Image minimum, maximum and sum of every build, with the extremum, position,
// search and per-channel sum kernels of the SSE builds.
//
//   SSSE3, SSE4      extremes from +MAXF/-MAXF seeds in two 4-lane partials;
//                    the fast sum is single precision within a row and double
//                    across rows; the accurate sum (hint 2) is double in the
//                    public function.
//   AVX, AVX2,       extremes from the first element, 8-lane partials for rows
//   AVX-512          of 11 or more, and an early stop once both extremes reach
//                    the largest finite magnitudes; sums in double for rows of
//                    16 or fewer, otherwise single precision over the whole
//                    image (fast) or double (hint 2).
//
// The order of the floating-point operations below is the result; it must not
// be rearranged.
#pragma once

#include <cfloat>
#include <type_traits>

#include "prims/core/prim_image.h"
#include "prims/vector/mem_moves_impl.h"

#if PRIM_TARGET == PRIM_TARGET_AVX512
// GCC 12 reports the undefined pass-through operand inside its own AVX-512
// conversion and extraction intrinsics as maybe-uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace PRIM_NS {
namespace {

// The seeds are the largest finite magnitudes, so any finite element replaces or equals them.
// Kernels that visit no element return the seed itself: a minimum of +FLT_MAX and a maximum of
// -FLT_MAX in the SSE builds.
constexpr float kMaxF = FLT_MAX;

// Two floats into lanes 0 and 1, lanes 2 and 3 zero; no alignment needed.
inline __m128 Load2(const float* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }

// One float from any byte address: one-channel rows may start off the 4-byte grid.
inline float LoadF1(const float* p) {
    // The four-byte copy has no alignment requirement, whereas dereferencing the pointer would
    // assume a float-aligned address.
    float v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// The step counts bytes, not floats, so the offset is applied to a byte pointer before casting
// back. Row starts therefore need not share one alignment, which is why the kernels look at the
// address again for each row.
inline const float* RowF(const float* base, int64_t step, int64_t r) {
    return reinterpret_cast<const float*>(reinterpret_cast<const u8*>(base) + r * step);
}

// Lane rules: a minimum lane takes x unless it is already below it (so a NaN
// on either side gives x); a maximum lane likewise.
struct MinRule {
    // A lane holding this seed is neutral for finite data, which lets short vectors be padded with
    // it without changing the minimum.
    static float Seed() { return kMaxF; }
    // Operand order matters: the instruction returns its second operand when either is NaN or both
    // are zeros. Apply(3, NaN) gives NaN, and a following Apply(NaN, 5) gives 5, so a NaN survives
    // only until the next value reaches its lane. The accumulator must stay first.
    static __m128 Apply(__m128 m, __m128 x) { return _mm_min_ps(m, x); }
    // The scalar form makes the same choice as the vector form, including for NaN and for zeros of
    // opposite sign, so folds may mix the two.
    static float Apply1(float m, float x) { return m < x ? m : x; }
};
// Mirror of the minimum rule: the accumulator stays only when strictly greater, otherwise the new
// value is taken, whether equal, larger or unordered.
struct MaxRule {
    static float Seed() { return -kMaxF; }
    static __m128 Apply(__m128 m, __m128 x) { return _mm_max_ps(m, x); }
    static float Apply1(float m, float x) { return m > x ? m : x; }
};
// Same interface as the extremum rules, so the multi-channel row traversals can also add. Its zero
// seed makes the padding lanes harmless to a sum.
struct SumRule {
    static float Seed() { return 0.0f; }
    static __m128 Apply(__m128 m, __m128 x) { return _mm_add_ps(m, x); }
    static float Apply1(float m, float x) { return m + x; }
};

// The four lanes of a partial folded with the lane rule: (l0 . l2) . (l1 . l3)
// on the way down to lane 0.
template <class R>
inline float FoldLanes(__m128 v) {
    // After this step lane 0 holds l0 . l2 and lane 1 holds l1 . l3; the upper lanes no longer
    // matter. For a minimum of (4, 1, 3, 2) the low lanes become (3, 1).
    v = R::Apply(v, _mm_movehl_ps(v, v));
    // Lane 1 is brought down as the second operand, so it wins ties and NaN cases. Continuing the
    // example, 3 against 1 gives 1 in lane 0.
    v = R::Apply(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    return _mm_cvtss_f32(v);
}

#if PRIM_TARGET <= PRIM_TARGET_SSE4

// The traversal of a one-channel row of the SSE builds: a peel of up to three
// elements to a 16-byte boundary (when the row is 4-byte aligned and wider
// than the peel), eight elements a step into the two partials, then one group
// each of 4, 2 and 1 into the first; short vectors are filled with the seed.
template <class R>
inline void RowC1Sse(const float* p, int64_t n, __m128& P1, __m128& P2) {
    // P1 and P2 are updated in place and never reset here, so the caller decides whether they span
    // a row or the whole image. A negative or zero n leaves them unchanged.
    const __m128 seed = _mm_set1_ps(R::Seed());
    const uintptr_t a = Addr(p);
    // Whole floats can reach a 16-byte boundary only from a 4-byte aligned address; other rows go
    // straight to the unaligned loads.
    if ((a & 3) == 0 && (a & 15) != 0) {
        // An address ending in 4 modulo 16 gives (16 - 4) / 4 = 3 elements, taken below as a pair
        // and a single; one ending in 12 gives just the single.
        const int64_t k = int64_t(16 - (a & 15)) / 4;
        // A row no longer than the peel, at most three elements, is left to the tail steps, which
        // handle it without any regard to alignment.
        if (n > k) {
            if (k >= 2) {
                // Load2 leaves zeros in the upper lanes. They are replaced with the seed, since a
                // stray 0 would beat an all-positive row's minimum or an all-negative row's
                // maximum.
                P1 = R::Apply(P1, _mm_movelh_ps(Load2(p), seed));
                p += 2;
                n -= 2;
            }
            if (k & 1) {
                P1 = R::Apply(P1, _mm_move_ss(seed, _mm_load_ss(p)));
                p += 1;
                n -= 1;
            }
        }
    }
    // The loads stay unaligned because the peel may have been skipped. Lane assignment follows
    // position: elements 0 to 3 of each step go to P1 and 4 to 7 to P2, which decides which NaN or
    // zero survives the fold.
    for (; n >= 8; n -= 8, p += 8) {
        P1 = R::Apply(P1, _mm_loadu_ps(p));
        P2 = R::Apply(P2, _mm_loadu_ps(p + 4));
    }
    if (n >= 4) {
        P1 = R::Apply(P1, _mm_loadu_ps(p));
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        P1 = R::Apply(P1, _mm_movelh_ps(Load2(p), seed));
        p += 2;
        n -= 2;
    }
    // A row may start off the 4-byte grid: the last element is read unaligned.
    if (n >= 1) P1 = R::Apply(P1, _mm_move_ss(seed, _mm_castsi128_ps(_mm_loadu_si32(p))));
}

// The two partials are combined lane by lane first, with P2 as the second operand, and only then
// folded across lanes.
template <class R>
inline float FoldPair(__m128 P1, __m128 P2) {
    return FoldLanes<R>(R::Apply(P1, P2));
}

// Each row is walked twice, once per rule, while the four partials run on across all rows and are
// folded once at the end. With no rows or zero width the outputs are the seeds.
inline void MinMaxSse(const float* src, int64_t step, int64_t w, int64_t h, float* mn, float* mx) {
    __m128 M1 = _mm_set1_ps(kMaxF), M2 = M1, X1 = _mm_set1_ps(-kMaxF), X2 = X1;
    for (int64_t r = 0; r < h; ++r) {
        const float* p = RowF(src, step, r);
        RowC1Sse<MinRule>(p, w, M1, M2);
        RowC1Sse<MaxRule>(p, w, X1, X2);
    }
    *mn = FoldPair<MinRule>(M1, M2);
    *mx = FoldPair<MaxRule>(X1, X2);
}

// The fast sum of the SSE builds: four float partials per row, the row folded
// as (A1 + A2) + (A3 + A4) and its halves added in double.
inline double SumFastSse(const float* src, int64_t step, int64_t w, int64_t h) {
    // The two double totals stay separate for the whole image: d0 takes lanes 0 and 2 of each row,
    // d1 lanes 1 and 3. They meet only in the return.
    double d0 = 0.0, d1 = 0.0;
    for (int64_t r = 0; r < h; ++r) {
        const float* p = RowF(src, step, r);
        int64_t n = w;
        // The float partials restart at zero on every row, so single-precision rounding error
        // builds up only within one row.
        __m128 a1 = _mm_setzero_ps(), a2 = a1, a3 = a1, a4 = a1;
        const uintptr_t a = Addr(p);
        if ((a & 3) != 0) {
            // A row off the 4-byte grid puts all its groups of four into a1, while an aligned row
            // spreads them over four partials. The same values can therefore round differently at
            // a different address.
            for (; n >= 4; n -= 4, p += 4) a1 = _mm_add_ps(a1, _mm_loadu_ps(p));
        } else {
            if ((a & 15) != 0) {
                const int64_t k = int64_t(16 - (a & 15)) / 4;
                // Here a row exactly as long as the peel is peeled completely, unlike in the
                // extremum traversal, which requires it to be longer.
                if (w >= k) {
                    if (k >= 2) {
                        // The pair goes to a1 and the single to a2. The zeros in the unused lanes
                        // add nothing, so no padding is needed here.
                        a1 = _mm_add_ps(a1, Load2(p));
                        p += 2;
                        n -= 2;
                    }
                    if (k & 1) {
                        a2 = _mm_add_ps(a2, _mm_load_ss(p));
                        p += 1;
                        n -= 1;
                    }
                }
            }
            for (; n >= 16; n -= 16, p += 16) {
                a1 = _mm_add_ps(a1, _mm_loadu_ps(p));
                a2 = _mm_add_ps(a2, _mm_loadu_ps(p + 4));
                a3 = _mm_add_ps(a3, _mm_loadu_ps(p + 8));
                a4 = _mm_add_ps(a4, _mm_loadu_ps(p + 12));
            }
            // The leftovers have fixed destinations: eight into a1 and a2, four into a3, two into
            // a4, one into a3. An aligned row of 7 puts f0 to f3 in a3, f4 and f5 in a4, and f6 on
            // top of f0 in a3.
            if (n >= 8) {
                a1 = _mm_add_ps(a1, _mm_loadu_ps(p));
                a2 = _mm_add_ps(a2, _mm_loadu_ps(p + 4));
                p += 8;
                n -= 8;
            }
            if (n >= 4) {
                a3 = _mm_add_ps(a3, _mm_loadu_ps(p));
                p += 4;
                n -= 4;
            }
        }
        if (n >= 2) {
            a4 = _mm_add_ps(a4, Load2(p));
            p += 2;
            n -= 2;
        }
        // A row off the 4-byte grid reaches here too: read the last element unaligned.
        if (n >= 1) a3 = _mm_add_ps(a3, _mm_castsi128_ps(_mm_loadu_si32(p)));
        const __m128 s = _mm_add_ps(_mm_add_ps(a1, a2), _mm_add_ps(a3, a4));
        alignas(16) float l[4];
        _mm_store_ps(l, s);
        // The lane pairs are added in float and widened afterwards; widening first would change
        // the rounding.
        d0 += double(l[0] + l[2]);
        d1 += double(l[1] + l[3]);
    }
    return d0 + d1;
}

// The accurate sum of the SSE builds: even and odd positions in double, with
// groups of sixteen elements in four even partials and one odd partial.
inline double SumAccurateSse(const float* src, int64_t step, int64_t w, int64_t h) {
    double e = 0.0, o = 0.0;
    // m counts even/odd pairs and groups counts blocks of 8 pairs. A width of 37 gives m = 18 and
    // groups = 2: 32 elements in vectors, two scalar pairs, and element 36 on its own.
    const int64_t m = w / 2, groups = m / 8;
    for (int64_t r = 0; r < h; ++r) {
        const float* f = RowF(src, step, r);
        if (groups > 0) {
            // The running totals enter lane 0 of the first even partial and of the odd partial, so
            // earlier rows take part in this row's additions instead of being added afterwards.
            __m128d p1 = _mm_set_sd(e), p2 = _mm_setzero_pd(), p3 = p2, p4 = p2, q = _mm_set_sd(o);
            for (int64_t g = 0; g < groups; ++g, f += 16) {
                __m128d ev[4], od[4];
                for (int j = 0; j < 4; ++j) {
                    // (f0, f1, f2, f3) -> even (f0, f2), odd (f1, f3)
                    const __m128 v = _mm_loadu_ps(f + 4 * j);
                    // The shuffle yields (f0, f2, f1, f3). The low half then converts to the even
                    // doubles, and movehl brings the odd pair down for the second conversion.
                    const __m128 s = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 2, 0));
                    ev[j] = _mm_cvtps_pd(s);
                    od[j] = _mm_cvtps_pd(_mm_movehl_ps(s, s));
                }
                p1 = _mm_add_pd(p1, ev[0]);
                p2 = _mm_add_pd(p2, ev[1]);
                p3 = _mm_add_pd(p3, ev[2]);
                p4 = _mm_add_pd(p4, ev[3]);
                // The odd elements go through one partial strictly in sequence, while the evens
                // are spread over four; the two sides are not meant to be symmetrical.
                q = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(q, od[0]), od[1]), od[2]), od[3]);
            }
            const __m128d t = _mm_add_pd(_mm_add_pd(p1, p2), _mm_add_pd(p3, p4));
            // The totals are assigned, not added to, because p1 and q already started from the old
            // e and o.
            e = _mm_cvtsd_f64(t) + _mm_cvtsd_f64(_mm_unpackhi_pd(t, t));
            o = _mm_cvtsd_f64(q) + _mm_cvtsd_f64(_mm_unpackhi_pd(q, q));
        }
        // f has already moved 16 floats per group, so only the pair counter starts at 8 * groups.
        // With no groups this loop handles the whole row.
        for (int64_t j = 8 * groups; j < m; ++j, f += 2) {
            e += double(LoadF1(f));
            o += double(LoadF1(f + 1));
        }
        // In an odd width the last element has an even index, so it belongs to the even total.
        if (w & 1) e += double(LoadF1(f));
    }
    return o + e;
}

// ---- Multi-channel kernels of the SSE builds --------------------------------

inline __m128 LoadRowPs(const float* p, bool aligned) { return aligned ? _mm_load_ps(p) : _mm_loadu_ps(p); }

// Three channels: four pixels a step into P1, P2, P3; the last 1 to 3 pixels
// as vectors filled with the seed beyond the row's last float.
template <class R>
inline void RowC3(const float* p, int64_t w, __m128& P1, __m128& P2, __m128& P3) {
    // One test covers the whole row: each step moves 12 floats, or 48 bytes, so the 16-byte
    // alignment of the start holds for all later loads. The aligned load would fault on a
    // misaligned address.
    const bool aligned = (Addr(p) & 15) == 0;
    const float s = R::Seed();
    int64_t i = 0;
    for (; w - i >= 4; i += 4, p += 12) {
        P1 = R::Apply(P1, LoadRowPs(p, aligned));
        P2 = R::Apply(P2, LoadRowPs(p + 4, aligned));
        P3 = R::Apply(P3, LoadRowPs(p + 8, aligned));
    }
    const int64_t rest = w - i;
    // Nine floats remain, split 4 + 4 + 1 in the same lane layout as a full step, so the channel
    // fold needs no special case. Nothing beyond p[8] is read.
    if (rest == 3) {
        P1 = R::Apply(P1, _mm_loadu_ps(p));
        P2 = R::Apply(P2, _mm_loadu_ps(p + 4));
        P3 = R::Apply(P3, _mm_setr_ps(p[8], s, s, s));
    } else if (rest == 2) {
        P1 = R::Apply(P1, _mm_loadu_ps(p));
        P2 = R::Apply(P2, _mm_setr_ps(p[4], p[5], s, s));
    } else if (rest == 1) {
        P1 = R::Apply(P1, _mm_setr_ps(p[0], p[1], p[2], s));
    }
}

// Four channels: two pixels a step into P1 and P2, a last pixel into P1.
template <class R>
inline void RowC4(const float* p, int64_t w, __m128& P1, __m128& P2) {
    // Each step moves 32 bytes, so the alignment found at the row start also holds for a last
    // single pixel. That pixel fills a whole vector and needs no seed padding.
    const bool aligned = (Addr(p) & 15) == 0;
    int64_t i = 0;
    for (; w - i >= 2; i += 2, p += 8) {
        P1 = R::Apply(P1, LoadRowPs(p, aligned));
        P2 = R::Apply(P2, LoadRowPs(p + 4, aligned));
    }
    if (w - i == 1) P1 = R::Apply(P1, LoadRowPs(p, aligned));
}

// Channel c of the three-channel partials: P1 lanes (0,1,2,0), P2 (1,2,0,1),
// P3 (2,0,1,2).
template <class R>
inline void FoldC3(__m128 P1, __m128 P2, __m128 P3, float* out) {
    // Floats 0 to 11 of a four-pixel step belong to channel index % 3. Channel 0 is floats 0, 3, 6
    // and 9, which are a[0], a[3], b[2] and c[1]. The nesting of the calls fixes which operand
    // wins for NaN and signed zeros.
    alignas(16) float a[4], b[4], c[4];
    _mm_store_ps(a, P1);
    _mm_store_ps(b, P2);
    _mm_store_ps(c, P3);
    out[0] = R::Apply1(R::Apply1(a[0], a[3]), R::Apply1(b[2], c[1]));
    out[1] = R::Apply1(R::Apply1(a[1], b[0]), R::Apply1(b[3], c[2]));
    out[2] = R::Apply1(R::Apply1(a[2], b[1]), R::Apply1(c[0], c[3]));
}

template <class R>
inline void FoldC4(__m128 P1, __m128 P2, float* out, int channels) {
    alignas(16) float a[4];
    _mm_store_ps(a, R::Apply(P1, P2));
    // With channels at 3, the fourth lane is computed but not written, so out needs room for just
    // three values.
    for (int c = 0; c < channels; ++c) out[c] = a[c];
}

template <class R>
inline void ExtremeC3(const float* src, int64_t step, int64_t w, int64_t h, float* out) {
    // The partials span the whole image and are folded once; each channel's output is the seed
    // when there are no pixels.
    __m128 P1 = _mm_set1_ps(R::Seed()), P2 = P1, P3 = P1;
    for (int64_t r = 0; r < h; ++r) RowC3<R>(RowF(src, step, r), w, P1, P2, P3);
    FoldC3<R>(P1, P2, P3, out);
}

template <class R>
inline void ExtremeC4(const float* src, int64_t step, int64_t w, int64_t h, float* out, int channels) {
    __m128 P1 = _mm_set1_ps(R::Seed()), P2 = P1;
    for (int64_t r = 0; r < h; ++r) RowC4<R>(RowF(src, step, r), w, P1, P2);
    FoldC4<R>(P1, P2, out, channels);
}

// The one-channel minimum kernel ends with (l1 . l3) . (l0 . l2): lane 1's
// pair wins only when below lane 0's, which fixes its NaN and signed-zero
// results.
template <class R, bool kLane1First = false>
inline float ExtremeC1(const float* src, int64_t step, int64_t w, int64_t h) {
    __m128 P1 = _mm_set1_ps(R::Seed()), P2 = P1;
    for (int64_t r = 0; r < h; ++r) RowC1Sse<R>(RowF(src, step, r), w, P1, P2);
    if constexpr (kLane1First) {
        const __m128 v = R::Apply(P1, P2);
        // After this, lane 0 holds l0 . l2 and lane 1 holds l1 . l3, as in FoldLanes; only the
        // last step differs, with lane 0 as the second operand. If the pairs are -0 and +0, lane
        // 0's zero is returned here, and lane 1's in the ordinary fold.
        const __m128 m = R::Apply(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(R::Apply(_mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1)), m));
    }
    return FoldPair<R>(P1, P2);
}

// The first element equal to value (IEEE equality), or count.
inline int32_t FindEqual(const float* row, int32_t count, float value) {
    // Returning count means no match. A NaN value matches nothing, not even a NaN element, while
    // -0 and +0 match each other.
    int32_t i = 0;
    const uintptr_t a = Addr(row);
    if ((a & 3) == 0 && (a & 15) != 0) {
        const int32_t k = int32_t(16 - (a & 15)) / 4;
        // k is at most 3, so a row too short to peel is also too short for the vector loop and is
        // searched by the final scalar loop.
        if (count > k)
            for (; i < k; ++i)
                if (row[i] == value) return i;
    }
    const __m128 v = _mm_set1_ps(value);
    for (; count - i >= 4; i += 4) {
        const int hit = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(row + i), v));
        // Mask bit n stands for lane n, so the lowest set bit is the earliest match. With i = 4
        // and mask 1100 in binary, the result is 4 + 2 = 6.
        if (hit) return i + __builtin_ctz(unsigned(hit));
    }
    for (; i < count; ++i)
        if (row[i] == value) return i;
    return count;
}

// Searches one channel of interleaved pixels: p points at that channel in the first pixel, and
// both stride and the resulting index count from there, the index in pixels.
inline void FindEqualStrided(const float* p, int32_t count, const float* value, int32_t* index, int stride) {
    const float x = *value;
    const __m128 v = _mm_set1_ps(x);
    int32_t i = 0;
    for (; count - i >= 4; i += 4) {
        // The multiplication is done in 64 bits so that a large pixel index times the stride does
        // not overflow int.
        const float* q = p + int64_t(stride) * i;
        const __m128 g = _mm_setr_ps(q[0], q[stride], q[2 * stride], q[3 * stride]);
        const int hit = _mm_movemask_ps(_mm_cmpeq_ps(g, v));
        if (hit) {
            *index = i + __builtin_ctz(unsigned(hit));
            return;
        }
    }
    for (; i < count; ++i) {
        if (p[int64_t(stride) * i] == x) {
            *index = i;
            return;
        }
    }
    *index = count < 0 ? 0 : count;
}

// The position kernels: the running extreme after each row decides the row;
// the position in it is the first element equal to the final extreme.
template <bool kMax>
inline void ExtremeIndex(const float* src, int64_t step, int32_t w, int32_t h, float* value, int32_t* x, int32_t* y) {
    typedef typename std::conditional<kMax, MaxRule, MinRule>::type R;
    __m128 P1 = _mm_set1_ps(R::Seed()), P2 = P1;
    // running is the extreme of all rows so far, not of row r alone, because P1 and P2 are never
    // reseeded. best changes only when that cumulative value improves.
    float best = R::Seed(), running = best;
    int32_t bestRow = 0;
    for (int32_t r = 0; r < h; ++r) {
        RowC1Sse<R>(RowF(src, step, r), w, P1, P2);
        running = FoldPair<R>(P1, P2);
        // Ties keep the earlier row. For rows (5, 2) and (2, 1) the running minimum goes 2, then
        // 1, so row 1 is chosen and the search gives x = 1. The maximum test is negated, so a NaN
        // running value also passes it; the minimum test rejects NaN.
        if (kMax ? !(running <= best) : running < best) {
            best = running;
            bestRow = r;
        }
    }
    *x = FindEqual(RowF(src, step, bestRow), w < 0 ? 0 : w, running);
    *value = best;
    *y = bestRow;
}

// Per-channel fast sums: float partials per row, double across rows.
inline void SumC3(const float* src, int64_t step, int64_t w, int64_t h, double* sum) {
    double s[3] = {0.0, 0.0, 0.0};
    for (int64_t r = 0; r < h; ++r) {
        // Fresh partials per row keep the single-precision part short. RowC3 pads with SumRule's
        // zero seed, so a partial last step adds nothing extra.
        __m128 P1 = _mm_setzero_ps(), P2 = P1, P3 = P1;
        RowC3<SumRule>(RowF(src, step, r), w, P1, P2, P3);
        alignas(16) float a[4], b[4], c[4];
        _mm_store_ps(a, P1);
        _mm_store_ps(b, P2);
        _mm_store_ps(c, P3);
        // These are the same lanes FoldC3 collects for each channel, but paired differently. The
        // float grouping determines the rounding and has to stay as written.
        s[0] += double((a[3] + c[1]) + (b[2] + a[0]));
        s[1] += double((b[3] + a[1]) + (c[2] + b[0]));
        s[2] += double((c[3] + b[1]) + (a[2] + c[0]));
    }
    for (int c = 0; c < 3; ++c) sum[c] = s[c];
}

inline void SumC4(const float* src, int64_t step, int64_t w, int64_t h, double* sum, int channels) {
    // All four channels are accumulated, and only the requested number is copied out, so a
    // three-channel caller's sum[3] is left alone.
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (int64_t r = 0; r < h; ++r) {
        __m128 P1 = _mm_setzero_ps(), P2 = P1;
        RowC4<SumRule>(RowF(src, step, r), w, P1, P2);
        alignas(16) float a[4];
        _mm_store_ps(a, _mm_add_ps(P1, P2));
        for (int c = 0; c < 4; ++c) s[c] += double(a[c]);
    }
    for (int c = 0; c < channels; ++c) sum[c] = s[c];
}

#else  // the AVX builds

// Elements before the row's first 32-byte boundary, at most 7.
inline int64_t PeelTo32(const float* p, int64_t n) {
    // The outer mask turns a distance of 32 into 0 for an aligned row. An address of 20 modulo 32
    // gives 12 / 4 = 3 elements. Off the 4-byte grid the boundary is not reached, so the loads
    // that follow are unaligned ones.
    const int64_t k = int64_t((32 - (Addr(p) & 31)) & 31) / 4;
    return k < n ? k : n;
}

// The else is sound because mn starts equal to mx and never exceeds it, so x cannot lie beyond
// both. A NaN x fails both comparisons and changes nothing.
inline void ElementRule(float x, float& mn, float& mx) {
    if (mn > x)
        mn = x;
    else if (x > mx)
        mx = x;
}

// Eight lanes become four by combining the low and high halves, then FoldLanes reduces those to
// one. The high half is the second operand and wins ties.
inline float Fold8Min(__m256 a, __m256 b) {
    const __m256 m = _mm256_min_ps(a, b);
    return FoldLanes<MinRule>(_mm_min_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1)));
}
inline float Fold8Max(__m256 a, __m256 b) {
    const __m256 m = _mm256_max_ps(a, b);
    return FoldLanes<MaxRule>(_mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1)));
}

inline void MinMaxAvx(const float* src, int64_t step, int64_t w, int64_t h, float* outMin, float* outMax) {
    // Both extremes start from a real element, so the image must hold at least one. If that first
    // element is NaN, every later comparison is false and both results stay NaN.
    float mn = LoadF1(src), mx = mn;
    for (int64_t r = 0; r < h; ++r) {
        const float* p = RowF(src, step, r);
        if (w < 11) {
            for (int64_t i = 0; i < w; ++i) ElementRule(LoadF1(p + i), mn, mx);
        } else {
            int64_t n = w;
            const int64_t k = PeelTo32(p, n);
            for (int64_t i = 0; i < k; ++i) ElementRule(LoadF1(p + i), mn, mx);
            p += k;
            n -= k;
            // Unlike in the SSE path, these partials are reseeded for every row and merged into mn
            // and mx at the row's end, which makes the early stop possible.
            __m256 m1 = _mm256_set1_ps(kMaxF), m2 = m1, x1 = _mm256_set1_ps(-kMaxF), x2 = x1;
            for (; n >= 32; n -= 32, p += 32) {
                const __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8), v2 = _mm256_loadu_ps(p + 16),
                             v3 = _mm256_loadu_ps(p + 24);
                // The first and third vectors go to m1 and x1, the second and fourth to m2 and x2,
                // giving two independent chains for each extreme.
                m1 = _mm256_min_ps(m1, v0);
                x1 = _mm256_max_ps(x1, v0);
                m2 = _mm256_min_ps(m2, v1);
                x2 = _mm256_max_ps(x2, v1);
                m1 = _mm256_min_ps(m1, v2);
                x1 = _mm256_max_ps(x1, v2);
                m2 = _mm256_min_ps(m2, v3);
                x2 = _mm256_max_ps(x2, v3);
            }
            if (n >= 16) {
                const __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8);
                m1 = _mm256_min_ps(m1, v0);
                x1 = _mm256_max_ps(x1, v0);
                m2 = _mm256_min_ps(m2, v1);
                x2 = _mm256_max_ps(x2, v1);
                n -= 16;
                p += 16;
            }
            if (n >= 8) {
                const __m256 v0 = _mm256_loadu_ps(p);
                m1 = _mm256_min_ps(m1, v0);
                x1 = _mm256_max_ps(x1, v0);
                n -= 8;
                p += 8;
            }
            const float rowMin = Fold8Min(m1, m2), rowMax = Fold8Max(x1, x2);
            // If the peel left fewer than eight elements, rowMin is still the seed and does not
            // displace a finite mn. The strict test also keeps mn when rowMin is NaN.
            mn = rowMin < mn ? rowMin : mn;
            mx = rowMax > mx ? rowMax : mx;
            for (int64_t i = 0; i < n; ++i) ElementRule(LoadF1(p + i), mn, mx);
        }
        // No finite element can move either extreme past these values, so the remaining rows are
        // skipped. The test runs once per row, after the row is complete.
        if (mn == -kMaxF && mx == kMaxF) break;
    }
    *outMin = mn;
    *outMax = mx;
}

inline __m256d Cvt4(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

// (L0 + L2) + (L1 + L3)
inline double FoldEvenOdd(__m256d v) {
    // The array must be 32-byte aligned for the aligned store that follows.
    alignas(32) double l[4];
    _mm256_store_pd(l, v);
    return (l[0] + l[2]) + (l[1] + l[3]);
}

inline double SumAvx(const float* src, int64_t step, int64_t w, int64_t h, int32_t hint) {
    // Narrow images are summed in double whatever the hint says; the hint matters only for widths
    // of 17 or more.
    if (w <= 16) {
        double run = 0.0;
        for (int64_t r = 0; r < h; ++r) {
            const float* p = RowF(src, step, r);
            // Only a full, 32-byte aligned row of 16 takes this form. A misaligned row of 16 goes
            // through the code below, so rows of one image can use different addition orders.
            if (w == 16 && (Addr(p) & 31) == 0) {
                // Four partials folded as (P0 + P1) + (P2 + P3), then across
                // lanes as (L0 + L2) + (L1 + L3). AVX and AVX2 start the first
                // partial's lane 0 from the running sum; AVX-512 adds the row
                // total to it.
#if PRIM_TARGET == PRIM_TARGET_AVX512
                const __m256d p0 = Cvt4(p);
#else
                const __m256d p0 = _mm256_add_pd(_mm256_setr_pd(run, 0.0, 0.0, 0.0), Cvt4(p));
#endif
                const __m256d s =
                    _mm256_add_pd(_mm256_add_pd(p0, Cvt4(p + 4)), _mm256_add_pd(Cvt4(p + 8), Cvt4(p + 12)));
#if PRIM_TARGET == PRIM_TARGET_AVX512
                run += FoldEvenOdd(s);
#else
                // Plain assignment is right here because the previous total was already folded in
                // through lane 0 of p0; adding would count it twice.
                run = FoldEvenOdd(s);
#endif
                continue;
            }
#if PRIM_TARGET == PRIM_TARGET_AVX512
            // Groups of four in one 4-lane partial, the last group cut to size.
            __m256d l = _mm256_setzero_pd();
            int64_t i = 0;
            for (; w - i >= 4; i += 4) l = _mm256_add_pd(l, Cvt4(p + i));
            if (i < w) {
                // The last group is copied into a zeroed buffer so nothing past the row is read. A
                // width of 6 gives one full group and then (f4, f5, 0, 0).
                alignas(16) float g[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                for (int64_t j = i; j < w; ++j) g[j - i] = LoadF1(p + j);
                l = _mm256_add_pd(l, Cvt4(g));
            }
            run += FoldEvenOdd(l);
#else
            for (int64_t i = 0; i < w; ++i) run += double(LoadF1(p + i));
#endif
        }
        return run;
    }
    if (hint == 2) {
        // This partial runs across all rows and is folded once at the end, with the peel and tail
        // singles entering through lane 0.
        __m256d l = _mm256_setzero_pd();
#if PRIM_TARGET == PRIM_TARGET_AVX512
        __m512d z = _mm512_setzero_pd();
#endif
        for (int64_t r = 0; r < h; ++r) {
            const float* p = RowF(src, step, r);
            int64_t n = w;
            const int64_t k = PeelTo32(p, n);
            for (int64_t i = 0; i < k; ++i) l = _mm256_add_pd(l, _mm256_setr_pd(double(LoadF1(p + i)), 0.0, 0.0, 0.0));
            p += k;
            n -= k;
            for (; n >= 16; n -= 16, p += 16) {
#if PRIM_TARGET == PRIM_TARGET_AVX512
                const __m512d h1 = _mm512_cvtps_pd(_mm256_loadu_ps(p)), h2 = _mm512_cvtps_pd(_mm256_loadu_ps(p + 8));
                // The two halves of the group are added to each other before they meet the running
                // partial.
                z = _mm512_add_pd(_mm512_add_pd(h1, h2), z);
#else
                const __m256d g1 = Cvt4(p), g2 = Cvt4(p + 4), g3 = Cvt4(p + 8), g4 = Cvt4(p + 12);
#if PRIM_TARGET == PRIM_TARGET_AVX
                // AVX adds the first eight elements to the running partial and then the other
                // eight, while the AVX2 line below sums all sixteen before touching it. The two
                // orders can round differently.
                l = _mm256_add_pd(_mm256_add_pd(l, _mm256_add_pd(g1, g2)), _mm256_add_pd(g3, g4));
#else
                l = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(g1, g2), _mm256_add_pd(g3, g4)), l);
#endif
#endif
            }
            if (n >= 8) {
                l = _mm256_add_pd(l, _mm256_add_pd(Cvt4(p), Cvt4(p + 4)));
                p += 8;
                n -= 8;
            }
            if (n >= 4) {
                l = _mm256_add_pd(l, Cvt4(p));
                p += 4;
                n -= 4;
            }
            for (int64_t i = 0; i < n; ++i) l = _mm256_add_pd(l, _mm256_setr_pd(double(LoadF1(p + i)), 0.0, 0.0, 0.0));
        }
#if PRIM_TARGET == PRIM_TARGET_AVX512
        // The 512-bit partial is split in two: its low half joins l first, then its high half is
        // added to that result.
        l = _mm256_add_pd(_mm512_extractf64x4_pd(z, 1), _mm256_add_pd(_mm512_castpd512_pd256(z), l));
#endif
        alignas(32) double v[4];
        _mm256_store_pd(v, l);
        return (v[1] + v[3]) + (v[0] + v[2]);
    }
    // In the fast path the single-precision partials span the whole image, so rounding error grows
    // with the total element count, not just with the row length.
    __m256 f8 = _mm256_setzero_ps();
    __m128 f4 = _mm_setzero_ps();
#if PRIM_TARGET == PRIM_TARGET_AVX512
    __m512 f16 = _mm512_setzero_ps();
#endif
    for (int64_t r = 0; r < h; ++r) {
        const float* p = RowF(src, step, r);
        int64_t n = w;
        const int64_t k = PeelTo32(p, n);
        // set_ss zeroes the upper lanes, so each peeled element is added to lane 0 of f4 alone.
        for (int64_t i = 0; i < k; ++i) f4 = _mm_add_ps(f4, _mm_set_ss(LoadF1(p + i)));
        p += k;
        n -= k;
#if PRIM_TARGET == PRIM_TARGET_AVX512
        for (; n >= 32; n -= 32, p += 32)
            f16 = _mm512_add_ps(f16, _mm512_add_ps(_mm512_loadu_ps(p), _mm512_loadu_ps(p + 16)));
        // A remaining block of 16 goes to the 8-lane partial rather than to f16, so f16 receives
        // only full steps of 32.
        if (n >= 16) {
            f8 = _mm256_add_ps(f8, _mm256_add_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)));
            p += 16;
            n -= 16;
        }
#else
        for (; n >= 16; n -= 16, p += 16)
            f8 = _mm256_add_ps(f8, _mm256_add_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)));
#endif
        if (n >= 8) {
            f8 = _mm256_add_ps(f8, _mm256_loadu_ps(p));
            p += 8;
            n -= 8;
        }
        // An aligned row of 31 on AVX2 puts 16 and then 8 elements into f8, four into f4, and the
        // last three one by one into lane 0 of f4.
        if (n >= 4) {
            f4 = _mm_add_ps(f4, _mm_loadu_ps(p));
            p += 4;
            n -= 4;
        }
        for (int64_t i = 0; i < n; ++i) f4 = _mm_add_ps(f4, _mm_set_ss(LoadF1(p + i)));
    }
#if PRIM_TARGET == PRIM_TARGET_AVX512
    f8 = _mm256_add_ps(_mm512_extractf32x8_ps(f16, 1), _mm256_add_ps(_mm512_castps512_ps256(f16), f8));
#endif
    // The high half of f8 joins f4 before the low half is added. Everything stays in float until
    // the widening in the return statement.
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(f8), _mm_add_ps(_mm256_extractf128_ps(f8, 1), f4));
    alignas(16) float v[4];
    _mm_store_ps(v, x);
    return double((v[1] + v[3]) + (v[0] + v[2]));
}

#endif

}  // namespace
}  // namespace PRIM_NS

extern "C" {

// The kernel does not check its arguments. The SSE branch treats a negative width as empty, while
// the AVX branch reads the first element at once and so needs a non-empty image.
void PRIM_FN(primMinMaxKernel32f)(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min,
                                  float* max) {
#if PRIM_TARGET <= PRIM_TARGET_SSE4
    PRIM_NS::MinMaxSse(src, srcStep, width < 0 ? 0 : width, height, min, max);
#else
    PRIM_NS::MinMaxAvx(src, srcStep, width, height, min, max);
#endif
}

// Null pointers are reported before a bad size, and the outputs are untouched on either error.
PrimStatus PRIM_FN(primMinMax32fC1)(const float* src, int32_t srcStep, PrimSize roi, float* min, float* max) {
    if (!src || !min || !max) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    PRIM_FN(primMinMaxKernel32f)(src, srcStep, roi.width, roi.height, min, max);
    return kPrimOk;
}

#if PRIM_TARGET <= PRIM_TARGET_SSE4

// This is the fast sum only; the SSE builds choose the accurate one in the public function, so the
// kernel takes no hint.
void PRIM_FN(primSumKernel32fC1)(const float* src, int32_t srcStep, int32_t width, int32_t height, double* sum) {
    *sum = PRIM_NS::SumFastSse(src, srcStep, width < 0 ? 0 : width, height);
}

PrimStatus PRIM_FN(primSum32fC1)(const float* src, int32_t srcStep, PrimSize roi, double* sum, int32_t hint) {
    if (!src || !sum) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    // Any hint other than the accurate one selects the fast sum; unknown values are not rejected.
    if (hint == kPrimHintAccurate)
        *sum = PRIM_NS::SumAccurateSse(src, srcStep, roi.width, roi.height);
    else
        PRIM_FN(primSumKernel32fC1)(src, srcStep, roi.width, roi.height, sum);
    return kPrimOk;
}

// ---- Multi-channel extremes, positions, searches and sums ------------------

#define PRIM_EXTREME_C1(name, R, lane1First)                                                            \
    void PRIM_FN(name)(const float* src, int32_t srcStep, int32_t width, int32_t height, float* out) {  \
        *out = PRIM_NS::ExtremeC1<PRIM_NS::R, lane1First>(src, srcStep, width < 0 ? 0 : width, height); \
    }
// Negative widths are clamped to zero, so the result is then the rule's seed. Only the minimum
// asks for the lane-1-first fold, so the two instantiations are not interchangeable in their flag.
PRIM_EXTREME_C1(primMinKernel32fC1, MinRule, true)
PRIM_EXTREME_C1(primMaxKernel32fC1, MaxRule, false)
#undef PRIM_EXTREME_C1

#define PRIM_EXTREME_MULTI(name, R, body)                                                              \
    void PRIM_FN(name)(const float* src, int32_t srcStep, int32_t width, int32_t height, float* out) { \
        const int64_t w = width < 0 ? 0 : width;                                                       \
        body;                                                                                          \
    }
PRIM_EXTREME_MULTI(primMinKernel32fC3, MinRule, PRIM_NS::ExtremeC3<PRIM_NS::MinRule>(src, srcStep, w, height, out))
PRIM_EXTREME_MULTI(primMaxKernel32fC3, MaxRule, PRIM_NS::ExtremeC3<PRIM_NS::MaxRule>(src, srcStep, w, height, out))
PRIM_EXTREME_MULTI(primMinKernel32fC4, MinRule, PRIM_NS::ExtremeC4<PRIM_NS::MinRule>(src, srcStep, w, height, out, 4))
PRIM_EXTREME_MULTI(primMaxKernel32fC4, MaxRule, PRIM_NS::ExtremeC4<PRIM_NS::MaxRule>(src, srcStep, w, height, out, 4))
PRIM_EXTREME_MULTI(primMinKernel32fAC4, MinRule, PRIM_NS::ExtremeC4<PRIM_NS::MinRule>(src, srcStep, w, height, out, 3))
PRIM_EXTREME_MULTI(primMaxKernel32fAC4, MaxRule, PRIM_NS::ExtremeC4<PRIM_NS::MaxRule>(src, srcStep, w, height, out, 3))
#undef PRIM_EXTREME_MULTI

void PRIM_FN(primMinMaxKernel32fC3)(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min,
                                    float* max) {
    // The image is traversed completely for the minimum and then again for the maximum, and min is
    // written before the second pass begins.
    const int64_t w = width < 0 ? 0 : width;
    PRIM_NS::ExtremeC3<PRIM_NS::MinRule>(src, srcStep, w, height, min);
    PRIM_NS::ExtremeC3<PRIM_NS::MaxRule>(src, srcStep, w, height, max);
}
void PRIM_FN(primMinMaxKernel32fC4)(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min,
                                    float* max) {
    const int64_t w = width < 0 ? 0 : width;
    PRIM_NS::ExtremeC4<PRIM_NS::MinRule>(src, srcStep, w, height, min, 4);
    PRIM_NS::ExtremeC4<PRIM_NS::MaxRule>(src, srcStep, w, height, max, 4);
}
// The fourth channel is loaded along with the others but never reported; min and max receive three
// values each.
void PRIM_FN(primMinMaxKernel32fAC4)(const float* src, int32_t srcStep, int32_t width, int32_t height, float* min,
                                     float* max) {
    const int64_t w = width < 0 ? 0 : width;
    PRIM_NS::ExtremeC4<PRIM_NS::MinRule>(src, srcStep, w, height, min, 3);
    PRIM_NS::ExtremeC4<PRIM_NS::MaxRule>(src, srcStep, w, height, max, 3);
}

// Width is passed unclamped because ExtremeIndex clamps it for the search, and the row traversal
// does nothing for a negative count.
void PRIM_FN(primMinIndexKernel32fC1)(const float* src, int32_t srcStep, int32_t width, int32_t height, float* value,
                                      int32_t* x, int32_t* y) {
    PRIM_NS::ExtremeIndex<false>(src, srcStep, width, height, value, x, y);
}
void PRIM_FN(primMaxIndexKernel32fC1)(const float* src, int32_t srcStep, int32_t width, int32_t height, float* value,
                                      int32_t* x, int32_t* y) {
    PRIM_NS::ExtremeIndex<true>(src, srcStep, width, height, value, x, y);
}

// A single row is handled as an image of height 1. The step of 0 is never used to advance, since
// the only row index is 0.
void PRIM_FN(primRowMinKernel32fC3)(const float* row, int32_t width, float* result) {
    PRIM_NS::ExtremeC3<PRIM_NS::MinRule>(row, 0, width < 0 ? 0 : width, 1, result);
}
void PRIM_FN(primRowMaxKernel32fC3)(const float* row, int32_t width, float* result) {
    PRIM_NS::ExtremeC3<PRIM_NS::MaxRule>(row, 0, width < 0 ? 0 : width, 1, result);
}
void PRIM_FN(primRowMinKernel32fC4)(const float* row, int32_t width, float* result) {
    PRIM_NS::ExtremeC4<PRIM_NS::MinRule>(row, 0, width < 0 ? 0 : width, 1, result, 4);
}
void PRIM_FN(primRowMaxKernel32fC4)(const float* row, int32_t width, float* result) {
    PRIM_NS::ExtremeC4<PRIM_NS::MaxRule>(row, 0, width < 0 ? 0 : width, 1, result, 4);
}
// Same four-channel traversal as the variant above, but result[3] is left unwritten.
void PRIM_FN(primRowMinKernel32fAC4)(const float* row, int32_t width, float* result) {
    PRIM_NS::ExtremeC4<PRIM_NS::MinRule>(row, 0, width < 0 ? 0 : width, 1, result, 3);
}
void PRIM_FN(primRowMaxKernel32fAC4)(const float* row, int32_t width, float* result) {
    PRIM_NS::ExtremeC4<PRIM_NS::MaxRule>(row, 0, width < 0 ? 0 : width, 1, result, 3);
}

// Returns the position directly, with count for no match, whereas the strided variants below store
// theirs through a pointer and turn a negative count into 0.
int32_t PRIM_FN(primFindEqualKernel32f)(const float* row, int32_t count, float value) {
    return PRIM_NS::FindEqual(row, count, value);
}
// The caller picks the channel by where p points: passing row + 1 searches the second channel, and
// *index is then a pixel number.
void PRIM_FN(primFindEqualKernel32fC3)(const float* p, int32_t count, const float* value, int32_t* index) {
    PRIM_NS::FindEqualStrided(p, count, value, index, 3);
}
void PRIM_FN(primFindEqualKernel32fC4)(const float* p, int32_t count, const float* value, int32_t* index) {
    PRIM_NS::FindEqualStrided(p, count, value, index, 4);
}

void PRIM_FN(primSumKernel32fC3)(const float* src, int32_t srcStep, int32_t width, int32_t height, double* sum) {
    PRIM_NS::SumC3(src, srcStep, width < 0 ? 0 : width, height, sum);
}
void PRIM_FN(primSumKernel32fC4)(const float* src, int32_t srcStep, int32_t width, int32_t height, double* sum) {
    PRIM_NS::SumC4(src, srcStep, width < 0 ? 0 : width, height, sum, 4);
}
// Uses the four-channel sum and writes only the first three totals.
void PRIM_FN(primSumKernel32fAC4)(const float* src, int32_t srcStep, int32_t width, int32_t height, double* sum) {
    PRIM_NS::SumC4(src, srcStep, width < 0 ? 0 : width, height, sum, 3);
}

#else

// The parameter order differs from the SSE kernel of the same base name: sum comes before width
// and height, and a hint follows. A direct caller has to match the build it targets.
void PRIM_FN(primSumKernel32fC1)(const float* src, int32_t srcStep, double* sum, int32_t width, int32_t height,
                                 int32_t hint) {
    *sum = PRIM_NS::SumAvx(src, srcStep, width, height, hint);
}

// The hint goes straight to the kernel, which compares it with 2 and uses it only for rows wider
// than 16. The checks here also ensure the image is not empty.
PrimStatus PRIM_FN(primSum32fC1)(const float* src, int32_t srcStep, PrimSize roi, double* sum, int32_t hint) {
    if (!src || !sum) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    PRIM_FN(primSumKernel32fC1)(src, srcStep, sum, roi.width, roi.height, hint);
    return kPrimOk;
}

#endif

}  // extern "C"

#if PRIM_TARGET == PRIM_TARGET_AVX512
#pragma GCC diagnostic pop
#endif
