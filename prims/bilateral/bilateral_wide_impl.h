// The wide one-channel float kernels of the vector builds: V::kLanes pixels
// per step, every exponential taken on a whole vector. Radius 1 and 2 keep
// the value weights of horizontally and vertically adjacent pixels in a
// cache at the start of the work buffer, so each of them is computed once
// for both pixels: row V (between a pixel and the one above it, at float 0)
// and row H (between a pixel and the one to its left, for x = 0 to w, at
// float (w + 7) rounded down to a multiple of 8). A last partial block works
// on masked lanes and stores exactly its pixels.
#pragma once

#include "prims/bilateral/bilateral_exp_impl.h"
#include "prims/bilateral/bilateral_scalar_impl.h"

namespace PRIM_NS {
namespace bilateral {

template <bool kPartial>
static inline V::T Ld(const float* p, int n) {
    if constexpr (kPartial)
        return V::LoadN(p, n);
    else
        return V::Load(p);
}
template <bool kPartial>
static inline void St(float* p, V::T v, int n) {
    if constexpr (kPartial)
        V::StoreN(p, v, n);
    else
        V::Store(p, v);
}

struct PairCache {
    PairCache(uint8_t* work, int32_t w) : up(reinterpret_cast<float*>(work)), left(up + ((w + 7) & ~7)) {}
    float* up;    // V
    float* left;  // H
};

// Row V from the pairs (row -1, row 0).
static inline void FillUpCache(const Block& b, PairCache& cache, V::T kv) {
    const float* above = b.src - b.ss;
    for (int32_t x = 0; x < b.w; x += V::kLanes) {
        const int n = b.w - x < V::kLanes ? b.w - x : V::kLanes;
        V::Store(cache.up + x, ValueWeight(V::Sub(V::LoadN(b.src + x, n), V::LoadN(above + x, n)), kv));
    }
}

// Row H for row y: entry x pairs pixels x - 1 and x, for x = 0 to w.
static inline void FillLeftCache(const float* row, int32_t w, PairCache& cache, V::T kv) {
    int32_t x = 0;
    for (; x + V::kLanes <= w + 1; x += V::kLanes)
        V::Store(cache.left + x, ValueWeight(V::Sub(V::Load(row + x), V::Load(row + x - 1)), kv));
    if (x < w + 1) {
        const int n = w + 1 - x;
        V::Store(cache.left + x, ValueWeight(V::Sub(V::LoadN(row + x, n), V::LoadN(row + x - 1, n)), kv));
    }
}

template <bool kPartial>
static inline void R1Pixels(const float* row, int64_t ss, float* out, int32_t x, int n, PairCache& cache, V::T kv,
                            V::T d1) {
    const V::T c = Ld<kPartial>(row + x, n);
    const V::T u = Ld<kPartial>(row - ss + x, n);
    const V::T l = Ld<kPartial>(row + x - 1, n);
    const V::T r = Ld<kPartial>(row + x + 1, n);
    const V::T d = Ld<kPartial>(row + ss + x, n);
    const V::T wU = Ld<kPartial>(cache.up + x, n);
    const V::T wL = Ld<kPartial>(cache.left + x, n);
    const V::T wR = Ld<kPartial>(cache.left + x + 1, n);
    const V::T wD = ValueWeight(V::Sub(d, c), kv);
    V::Store(cache.up + x, wD);  // the next row's wU
    // C + d1 (((U wU + L wL) + R wR) + D wD) / d1 (wD + (wR + (wU + wL))) + 1
    V::T s = V::Mul(u, wU);
    s = V::MulAdd(l, wL, s);
    s = V::MulAdd(r, wR, s);
    s = V::MulAdd(d, wD, s);
    const V::T num = V::MulAdd(d1, s, c);
    const V::T den = V::MulAdd(d1, V::Add(wD, V::Add(wR, V::Add(wU, wL))), V::Set(1.0f));
    St<kPartial>(out + x, V::Div(num, den), n);
}

static void WideR1(const Block& b, const float* tables, uint8_t* work) {
    const V::T kv = V::Set(tables[0]), d1 = V::Set(tables[1]);
    PairCache cache(work, b.w);
    FillUpCache(b, cache, kv);
    for (int32_t y = 0; y < b.h; ++y) {
        const float* row = b.src + y * b.ss;
        float* out = b.dst + y * b.ds;
        FillLeftCache(row, b.w, cache, kv);
        int32_t x = 0;
        for (; x + V::kLanes <= b.w; x += V::kLanes) R1Pixels<false>(row, b.ss, out, x, V::kLanes, cache, kv, d1);
        if (x < b.w) R1Pixels<true>(row, b.ss, out, x, b.w - x, cache, kv, d1);
    }
}

struct R2Weights {
    V::T kv, d4, d2, d1;
};

template <bool kPartial>
static inline void R2Pixels(const float* row, int64_t ss, float* out, int32_t x, int n, PairCache& cache,
                            const R2Weights& k) {
    const float* p = row + x;
    const V::T c = Ld<kPartial>(p, n);
    const V::T u = Ld<kPartial>(p - ss, n), l = Ld<kPartial>(p - 1, n);
    const V::T r = Ld<kPartial>(p + 1, n), d = Ld<kPartial>(p + ss, n);
    const V::T l2 = Ld<kPartial>(p - 2, n), r2 = Ld<kPartial>(p + 2, n);
    const V::T u2 = Ld<kPartial>(p - 2 * ss, n), d2 = Ld<kPartial>(p + 2 * ss, n);
    const V::T ul = Ld<kPartial>(p - ss - 1, n), ur = Ld<kPartial>(p - ss + 1, n);
    const V::T dl = Ld<kPartial>(p + ss - 1, n), dr = Ld<kPartial>(p + ss + 1, n);
    const V::T wU = Ld<kPartial>(cache.up + x, n);
    const V::T wL = Ld<kPartial>(cache.left + x, n);
    const V::T wR = Ld<kPartial>(cache.left + x + 1, n);
    const V::T wD = ValueWeight(V::Sub(d, c), k.kv);
    V::Store(cache.up + x, wD);
    const V::T wL2 = ValueWeight(V::Sub(l2, c), k.kv), wR2 = ValueWeight(V::Sub(r2, c), k.kv);
    const V::T wU2 = ValueWeight(V::Sub(u2, c), k.kv), wD2 = ValueWeight(V::Sub(d2, c), k.kv);
    const V::T wUL = ValueWeight(V::Sub(ul, c), k.kv), wUR = ValueWeight(V::Sub(ur, c), k.kv);
    const V::T wDL = ValueWeight(V::Sub(dl, c), k.kv), wDR = ValueWeight(V::Sub(dr, c), k.kv);
    // S1 = ((U wU + L wL) + R wR) + D wD; W1 = wD + (wR + (wU + wL))
    V::T s1 = V::MulAdd(l, wL, V::Mul(u, wU));
    s1 = V::MulAdd(d, wD, V::MulAdd(r, wR, s1));
    const V::T w1 = V::Add(wD, V::Add(wR, V::Add(wU, wL)));
    // S4 = ((L2 wL2 + R2 wR2) + U2 wU2) + D2 wD2; W4 = wD2 + (wU2 + (wL2 + wR2))
    V::T s4 = V::MulAdd(r2, wR2, V::Mul(l2, wL2));
    s4 = V::MulAdd(d2, wD2, V::MulAdd(u2, wU2, s4));
    const V::T w4 = V::Add(wD2, V::Add(wU2, V::Add(wL2, wR2)));
    // S2 = ((UL wUL + UR wUR) + DL wDL) + DR wDR; W2 = wDR + (wDL + (wUL + wUR))
    V::T s2 = V::MulAdd(ur, wUR, V::Mul(ul, wUL));
    s2 = V::MulAdd(dr, wDR, V::MulAdd(dl, wDL, s2));
    const V::T w2 = V::Add(wDR, V::Add(wDL, V::Add(wUL, wUR)));
    // C + ((d1 S1 + d4 S4) + d2 S2) / ((d1 W1 + d4 W4) + d2 W2) + 1
    const V::T num = V::Add(c, V::MulAdd(k.d2, s2, V::MulAdd(k.d4, s4, V::Mul(k.d1, s1))));
    const V::T den = V::Add(V::MulAdd(k.d2, w2, V::MulAdd(k.d4, w4, V::Mul(k.d1, w1))), V::Set(1.0f));
    St<kPartial>(out + x, V::Div(num, den), n);
}

static void WideR2(const Block& b, const float* tables, uint8_t* work) {
    const R2Weights k{V::Set(tables[0]), V::Set(tables[1]), V::Set(tables[2]), V::Set(tables[3])};
    PairCache cache(work, b.w);
    FillUpCache(b, cache, k.kv);
    for (int32_t y = 0; y < b.h; ++y) {
        const float* row = b.src + y * b.ss;
        float* out = b.dst + y * b.ds;
        FillLeftCache(row, b.w, cache, k.kv);
        int32_t x = 0;
        for (; x + V::kLanes <= b.w; x += V::kLanes) R2Pixels<false>(row, b.ss, out, x, V::kLanes, cache, k);
        if (x < b.w) R2Pixels<true>(row, b.ss, out, x, b.w - x, cache, k);
    }
}

// Radius 3 and more: every disc point in raster order, the centre among
// them; S = S + dk v, N = N + Q w with w = v dk; output N / S.
template <bool kPartial>
static inline void DiscPixels(const float* p, int64_t ss, float* out, int n, int32_t r, const float* dw, V::T kv) {
    const V::T c = Ld<kPartial>(p, n);
    V::T num = V::Zero(), den = V::Zero();
    DiscRows disc(r);
    for (int32_t dy = -r; dy <= r; ++dy) {
        const int32_t hw = disc.HalfWidth(dy);
        const float* q = p + dy * ss;
        for (int32_t dx = -hw; dx <= hw; ++dx) {
            const V::T qv = Ld<kPartial>(q + dx, n);
            const V::T v = ValueWeight(V::Sub(qv, c), kv);
            const V::T dk = V::Set(*dw++);
            den = V::MulAdd(dk, v, den);
            num = V::MulAdd(qv, V::Mul(v, dk), num);
        }
    }
    St<kPartial>(out, V::Div(num, den), n);
}

static void WideDisc(const Block& b, int32_t r, const float* tables) {
    const V::T kv = V::Set(tables[0]);
    for (int32_t y = 0; y < b.h; ++y) {
        const float* row = b.src + y * b.ss;
        float* out = b.dst + y * b.ds;
        int32_t x = 0;
        for (; x + V::kLanes <= b.w; x += V::kLanes)
            DiscPixels<false>(row + x, b.ss, out + x, V::kLanes, r, tables + 1, kv);
        if (x < b.w) DiscPixels<true>(row + x, b.ss, out + x, b.w - x, r, tables + 1, kv);
    }
}

}  // namespace bilateral
}  // namespace PRIM_NS
