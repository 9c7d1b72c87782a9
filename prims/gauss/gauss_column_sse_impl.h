// The column passes of the SSSE3 and SSE4 builds: the same blocks, streaming
// rule, fence and order of operations in both. They differ in how they read
// the weights (WS floats per tap: 1 in the base build, 4 in the SSE4 build)
// and in whether aligned rows get aligned moves (the base build) or the
// unaligned-tolerant ones (SSE4).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_types.h"

namespace PRIM_NS {
namespace gauss {
namespace column {

// Calls that write at least this many floats stream their aligned blocks.
constexpr int64_t kStreamFloats = 131072;

// One vector holding the weight of tap t in all four lanes. With WS 1 the single float is
// broadcast; otherwise the weight array must already hold WS equal copies per tap, and w + WS * t
// must be 16-byte aligned because the load is an aligned one. Tap 2 with WS 4 reads floats 8 to
// 11.
template <int WS>
static inline __m128 Weight(const float* w, int64_t t) {
    if constexpr (WS == 1)
        return _mm_set1_ps(w[t]);
    else
        return _mm_load_ps(w + WS * t);
}
// The scalar counterpart for the columns left over after the vectors. It takes the first copy of
// tap t, so with WS 4 tap 2 is w[8].
template <int WS>
static inline float Weight1(const float* w, int64_t t) {
    return w[WS * t];
}

static inline bool Aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// `aligned` is the caller's promise about p and counts only in builds with aligned moves. Testing
// the start of a row is enough, since the passes step by multiples of four floats, which is 16
// bytes.
template <bool kAlignedMoves>
static inline __m128 Load(const float* p, bool aligned) {
    if constexpr (kAlignedMoves) {
        if (aligned) return _mm_load_ps(p);
    }
    return _mm_loadu_ps(p);
}

// 0: unaligned store, 1: aligned, 2: streaming (aligned address).
template <bool kAlignedMoves>
static inline void Store(float* p, __m128 v, int how) {
    // Streaming comes before the build switch because it applies to both builds. The instruction
    // faults on an address that is not 16-byte aligned, so callers choose 2 only after testing the
    // destination row.
    if (how == 2) {
        _mm_stream_ps(p, v);
        return;
    }
    // Without aligned moves, a `how` of 1 falls through to the unaligned store, which accepts
    // aligned addresses as well.
    if constexpr (kAlignedMoves) {
        if (how == 1) {
            _mm_store_ps(p, v);
            return;
        }
    }
    _mm_storeu_ps(p, v);
}

// Output row y is the weighted sum of rows y, y + 1 and y + 2, so `rows` must hold height + 2
// pointers. dstStep counts floats, not bytes. A height of zero writes nothing and still returns
// kPrimOk.
template <int WS, bool kAlignedMoves>
static PrimStatus Pass3(const float* const* rows, float* dst, int32_t dstStep, PrimSize size, const float* wts) {
    const int64_t w = size.width, n = size.height;
    const float w0 = Weight1<WS>(wts, 0), w1 = Weight1<WS>(wts, 1), w2 = Weight1<WS>(wts, 2);
    const __m128 v0 = Weight<WS>(wts, 0), v1 = Weight<WS>(wts, 1), v2 = Weight<WS>(wts, 2);
    // Exact equality of the outer weights lets the two outer rows be added first, which saves one
    // multiplication. That rounds differently from the three-product form, so the choice can
    // affect the last bits of the result.
    const bool sym = w0 == w2;
    // The product is taken in 64 bits and covers the whole call, not one row: 512 by 256 is
    // exactly 131072 and streams, 512 by 255 does not.
    const bool stream = n * w >= kStreamFloats;
    // Width rounded down to a multiple of four: for 10 columns w4 is 8, and columns 8 and 9 go
    // through the scalar loop.
    const int64_t w4 = w & ~int64_t(3);
    for (int64_t y = 0; y < n; ++y) {
        const float *a = rows[y], *b = rows[y + 1], *c = rows[y + 2];
        float* d = dst + y * int64_t(dstStep);
        // Decided afresh for each output row, and all or nothing: one misaligned source row also
        // rules out the aligned or streaming store for this row.
        const bool aligned = Aligned16(a) && Aligned16(b) && Aligned16(c) && Aligned16(d);
        const int how = aligned ? (stream ? 2 : 1) : 0;
        if (sym) {
            for (int64_t x = 0; x < w4; x += 4) {
                const __m128 A = Load<kAlignedMoves>(a + x, aligned), B = Load<kAlignedMoves>(b + x, aligned),
                             C = Load<kAlignedMoves>(c + x, aligned);
                Store<kAlignedMoves>(d + x, _mm_add_ps(_mm_mul_ps(v0, _mm_add_ps(A, C)), _mm_mul_ps(v1, B)), how);
            }
            // Same grouping as the vector form above, so a column's rounding does not depend on
            // which side of w4 it falls.
            for (int64_t x = w4; x < w; ++x) d[x] = w0 * (a[x] + c[x]) + w1 * b[x];
        } else {
            for (int64_t x = 0; x < w4; x += 4) {
                const __m128 A = Load<kAlignedMoves>(a + x, aligned), B = Load<kAlignedMoves>(b + x, aligned),
                             C = Load<kAlignedMoves>(c + x, aligned);
                Store<kAlignedMoves>(
                    d + x, _mm_add_ps(_mm_add_ps(_mm_mul_ps(v0, A), _mm_mul_ps(v1, B)), _mm_mul_ps(v2, C)), how);
            }
            for (int64_t x = w4; x < w; ++x) d[x] = (w0 * a[x] + w1 * b[x]) + w2 * c[x];
        }
    }
    // Streamed stores are weakly ordered. The fence puts them ahead of any later store, such as a
    // flag telling another thread that the output is ready.
    _mm_sfence();
    return kPrimOk;
}

// Five-row version of Pass3, with the same per-row alignment choice; `rows` must hold height + 4
// pointers.
template <int WS, bool kAlignedMoves>
static PrimStatus Pass5(const float* const* rows, float* dst, int32_t dstStep, PrimSize size, const float* wts) {
    const int64_t w = size.width, n = size.height;
    float ws[5];
    __m128 v[5];
#pragma GCC unroll 16
    for (int t = 0; t < 5; ++t) {
        ws[t] = Weight1<WS>(wts, t);
        v[t] = Weight<WS>(wts, t);
    }
    // Both mirrored pairs must match exactly; if only one does, the general five-product form is
    // used.
    const bool sym = ws[0] == ws[4] && ws[1] == ws[3];
    const bool stream = n * w >= kStreamFloats;
    const int64_t w4 = w & ~int64_t(3);
    for (int64_t y = 0; y < n; ++y) {
        const float *a = rows[y], *b = rows[y + 1], *c = rows[y + 2], *e4 = rows[y + 4];
        const float* dd = rows[y + 3];
        float* d = dst + y * int64_t(dstStep);
        const bool aligned =
            Aligned16(a) && Aligned16(b) && Aligned16(c) && Aligned16(dd) && Aligned16(e4) && Aligned16(d);
        const int how = aligned ? (stream ? 2 : 1) : 0;
        for (int64_t x = 0; x < w4; x += 4) {
            const __m128 A = Load<kAlignedMoves>(a + x, aligned), B = Load<kAlignedMoves>(b + x, aligned),
                         C = Load<kAlignedMoves>(c + x, aligned), D = Load<kAlignedMoves>(dd + x, aligned),
                         E = Load<kAlignedMoves>(e4 + x, aligned);
            __m128 out;
            // The grouping fixes the rounding. The symmetric form adds the outer pair to the
            // centre and then the inner pair; the general form adds taps 2 and 3 to the separate
            // sum of taps 0, 1 and 4.
            if (sym)
                out = _mm_add_ps(_mm_add_ps(_mm_mul_ps(v[0], _mm_add_ps(A, E)), _mm_mul_ps(v[2], C)),
                                 _mm_mul_ps(v[1], _mm_add_ps(B, D)));
            else
                out = _mm_add_ps(_mm_add_ps(_mm_mul_ps(v[2], C), _mm_mul_ps(v[3], D)),
                                 _mm_add_ps(_mm_add_ps(_mm_mul_ps(v[0], A), _mm_mul_ps(v[1], B)), _mm_mul_ps(v[4], E)));
            Store<kAlignedMoves>(d + x, out, how);
        }
        // These columns group their sums differently from the vectors: the symmetric form starts
        // with the centre and inner pair, the general form runs from tap 0 to tap 4. Equal inputs
        // can therefore differ in the last bits on either side of w4, and regrouping either loop
        // changes the output.
        for (int64_t x = w4; x < w; ++x) {
            if (sym)
                d[x] = (ws[2] * c[x] + ws[1] * (b[x] + dd[x])) + ws[0] * (a[x] + e4[x]);
            else
                d[x] = (((ws[0] * a[x] + ws[1] * b[x]) + ws[2] * c[x]) + ws[3] * dd[x]) + ws[4] * e4[x];
        }
    }
    _mm_sfence();
    return kPrimOk;
}

// The remaining columns of the general pass: eight partial sums over the
// whole groups of eight taps, added in order, then the other taps from the
// last one down.
template <int WS>
static inline float SplitReduction(const float* const* rows, int64_t x, const float* wts, int64_t k) {
    // With k = 19 there are two groups: part[0] collects taps 0 and 8, part[7] taps 7 and 15, and
    // taps 18, 17 and 16 follow in that order. With k below 8 there is no group, and the sum runs
    // from tap k - 1 down to 0.
    const int64_t groups = k / 8;
    float acc = 0.0f;
    if (groups >= 1) {
        float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int64_t g = 0; g < groups; ++g)
            for (int i = 0; i < 8; ++i) part[i] = part[i] + rows[8 * g + i][x] * Weight1<WS>(wts, 8 * g + i);
        acc = part[0];
        for (int i = 1; i < 8; ++i) acc = acc + part[i];
    }
    for (int64_t t = k - 1; t >= 8 * groups; --t) acc = acc + rows[t][x] * Weight1<WS>(wts, t);
    return acc;
}

// Any kernel size, with height + k - 1 row pointers. Rows are produced in pairs, and an odd last
// row goes alone. The vector blocks all add taps from 0 upwards, so block size does not alter the
// order of a sum; only the last w mod 8 columns use SplitReduction's order.
template <int WS, bool kAlignedMoves>
static PrimStatus PassN(const float* const* rows, float* dst, int32_t dstStep, PrimSize size, const float* wts,
                        int32_t kernelSize, bool rowsMisaligned) {
    const int64_t w = size.width, n = size.height, k = kernelSize;
    const bool stream = n * w >= kStreamFloats;
    // One flag covers all source rows of the call, unlike the per-row test in Pass3 and Pass5.
    const bool alignedLoads = !rowsMisaligned;
    const int64_t w8 = w & ~int64_t(7);
    for (int64_t y = 0; y < n; ++y) {
        const float* const* win = rows + y;
        float* d = dst + y * int64_t(dstStep);
        // Stores depend on the destination row alone, so unaligned loads can be combined with
        // streaming stores.
        const int how = Aligned16(d) ? (stream ? 2 : 1) : 0;
        int64_t x = 0;
        if (y + 1 < n) {
            // Two output rows at once over blocks of sixteen columns: row t
            // is tap t of the first and tap t - 1 of the second.
            float* d1 = d + dstStep;
            // Tested separately because dstStep need not be a multiple of four: a step of 6 floats
            // moves the address by 24 bytes, so at most one row of the pair is aligned.
            const int how1 = Aligned16(d1) ? (stream ? 2 : 1) : 0;
            // Taps 0 and 1 are taken before the loop over t, so this block needs k of at least 2.
            // For k = 3 the first output uses rows 0 to 2 and the second rows 1 to 3, with rows 1
            // and 2 loaded once for both.
            for (; x + 16 <= w8; x += 16) {
                __m128 a[4], b[4];
                const __m128 v0 = Weight<WS>(wts, 0), v1 = Weight<WS>(wts, 1);
#pragma GCC unroll 16
                for (int j = 0; j < 4; ++j) {
                    const __m128 r1 = Load<kAlignedMoves>(win[1] + x + 4 * j, alignedLoads);
                    a[j] = _mm_add_ps(_mm_mul_ps(v0, Load<kAlignedMoves>(win[0] + x + 4 * j, alignedLoads)),
                                      _mm_mul_ps(v1, r1));
                    b[j] = _mm_mul_ps(v0, r1);
                }
                for (int64_t t = 2; t < k; ++t) {
                    const __m128 va = Weight<WS>(wts, t), vb = Weight<WS>(wts, t - 1);
                    const float* row = win[t] + x;
#pragma GCC unroll 16
                    for (int j = 0; j < 4; ++j) {
                        const __m128 v = Load<kAlignedMoves>(row + 4 * j, alignedLoads);
                        a[j] = _mm_add_ps(a[j], _mm_mul_ps(va, v));
                        b[j] = _mm_add_ps(b[j], _mm_mul_ps(vb, v));
                    }
                }
                // Row k lies outside the first output's window and gives only the second output
                // its last tap.
                const __m128 vk = Weight<WS>(wts, k - 1);
#pragma GCC unroll 16
                for (int j = 0; j < 4; ++j) {
                    b[j] = _mm_add_ps(b[j], _mm_mul_ps(vk, Load<kAlignedMoves>(win[k] + x + 4 * j, alignedLoads)));
                    Store<kAlignedMoves>(d + x + 4 * j, a[j], how);
                    Store<kAlignedMoves>(d1 + x + 4 * j, b[j], how1);
                }
            }
            // Finishes each row of the pair from the same x, which is why c is a separate counter.
            // At width 45, x stops at 32, one block of eight covers 32 to 39, and the last five
            // columns are scalar.
            for (int64_t row = 0; row < 2; ++row) {
                const float* const* rw = win + row;
                float* dr = row ? d1 : d;
                const int hr = row ? how1 : how;
                for (int64_t c = x; c < w8; c += 8) {
                    const __m128 v0 = Weight<WS>(wts, 0);
                    __m128 lo = _mm_mul_ps(v0, Load<kAlignedMoves>(rw[0] + c, alignedLoads));
                    __m128 hi = _mm_mul_ps(v0, Load<kAlignedMoves>(rw[0] + c + 4, alignedLoads));
                    for (int64_t t = 1; t < k; ++t) {
                        const __m128 vt = Weight<WS>(wts, t);
                        lo = _mm_add_ps(lo, _mm_mul_ps(vt, Load<kAlignedMoves>(rw[t] + c, alignedLoads)));
                        hi = _mm_add_ps(hi, _mm_mul_ps(vt, Load<kAlignedMoves>(rw[t] + c + 4, alignedLoads)));
                    }
                    Store<kAlignedMoves>(dr + c, lo, hr);
                    Store<kAlignedMoves>(dr + c + 4, hi, hr);
                }
                for (int64_t c = w8; c < w; ++c) dr[c] = SplitReduction<WS>(rw, c, wts, k);
            }
            // Together with the loop's own increment this moves on by two rows: a height of 5
            // gives pairs 0-1 and 2-3, then row 4 alone.
            ++y;
            continue;
        }
        // Four blocks of eight at a time keep eight chains in flight.
        for (; x + 32 <= w8; x += 32) {
            __m128 acc[8];
            const __m128 v0 = Weight<WS>(wts, 0);
#pragma GCC unroll 16
            for (int j = 0; j < 8; ++j) acc[j] = _mm_mul_ps(v0, Load<kAlignedMoves>(win[0] + x + 4 * j, alignedLoads));
            for (int64_t t = 1; t < k; ++t) {
                const __m128 vt = Weight<WS>(wts, t);
                const float* row = win[t] + x;
#pragma GCC unroll 16
                for (int j = 0; j < 8; ++j)
                    acc[j] = _mm_add_ps(acc[j], _mm_mul_ps(vt, Load<kAlignedMoves>(row + 4 * j, alignedLoads)));
            }
#pragma GCC unroll 16
            for (int j = 0; j < 8; ++j) Store<kAlignedMoves>(d + x + 4 * j, acc[j], how);
        }
        // At most three blocks of eight are left here.
        for (; x < w8; x += 8) {
            // The first tap starts both accumulators; the others follow in order.
            const __m128 v0 = Weight<WS>(wts, 0);
            __m128 lo = _mm_mul_ps(v0, Load<kAlignedMoves>(win[0] + x, alignedLoads));
            __m128 hi = _mm_mul_ps(v0, Load<kAlignedMoves>(win[0] + x + 4, alignedLoads));
            for (int64_t t = 1; t < k; ++t) {
                const __m128 vt = Weight<WS>(wts, t);
                lo = _mm_add_ps(lo, _mm_mul_ps(vt, Load<kAlignedMoves>(win[t] + x, alignedLoads)));
                hi = _mm_add_ps(hi, _mm_mul_ps(vt, Load<kAlignedMoves>(win[t] + x + 4, alignedLoads)));
            }
            Store<kAlignedMoves>(d + x, lo, how);
            Store<kAlignedMoves>(d + x + 4, hi, how);
        }
        for (int64_t x = w8; x < w; ++x) d[x] = SplitReduction<WS>(win, x, wts, k);
    }
    // Needed for the same reason as in Pass3, and reached once after all rows, whether or not any
    // of them streamed.
    _mm_sfence();
    return kPrimOk;
}

}  // namespace column
}  // namespace gauss
}  // namespace PRIM_NS
