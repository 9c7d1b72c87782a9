// The three-channel float kernels of the vector builds. The four points that
// share a distance weight fill the four lanes of a group, and the value
// distance (|dq0| + |dq1|) + |dq2| is formed for all four at once. One pixel
// per 4-lane vector in the SSE4 build; in the AVX builds one pixel in each
// 128-bit half, a last odd pixel alone. A pixel is loaded as four floats
// except in the last pixel of a row, whose neighbours at the right edge of
// the bordered block may end the readable memory: there every load takes
// three. Group sums are (w0 q0 + w1 q1) + (w2 q2 + w3 q3); the denominator
// ((W0 + W1) + (W2 + W3)) + 1 normalises by its reciprocal (SSE4) or by a
// division (AVX builds).
#pragma once

#include "prims/bilateral/bilateral_exp_impl.h"
#include "prims/bilateral/bilateral_scalar_impl.h"

namespace PRIM_NS {
namespace bilateral {

// The pixels of one step: the first at p, the second `pair` floats on (0 when
// the pixel is alone).
template <bool kTailLo, bool kTailHi>
struct C3Step {
    const float* p;
    int64_t pair;
    V::T Load(int64_t offset) const { return V::Pixels<kTailLo, kTailHi>(p + offset, p + pair + offset); }
};

static inline V::T GroupValueWeights(V::T c, V::T q0, V::T q1, V::T q2, V::T q3, V::T kv) {
    V::T t0, t1, t2;
    V::Transpose3(V::Abs(V::Sub(q0, c)), V::Abs(V::Sub(q1, c)), V::Abs(V::Sub(q2, c)), V::Abs(V::Sub(q3, c)), t0, t1,
                  t2);
    return ValueWeight(V::Add(V::Add(t0, t1), t2), kv);
}

static inline V::T GroupSum(V::T w, V::T q0, V::T q1, V::T q2, V::T q3) {
    const V::T a = V::MulAdd(V::Broadcast<1>(w), q1, V::Mul(V::Broadcast<0>(w), q0));
    const V::T b = V::MulAdd(V::Broadcast<3>(w), q3, V::Mul(V::Broadcast<2>(w), q2));
    return V::Add(a, b);
}

static inline V::T Normalise(V::T sum, V::T weights) {
    const V::T den = V::Add(V::HorizontalSum(weights), V::Set(1.0f));
    if constexpr (Build::kC3Divide)
        return V::Div(sum, den);
    else
        return V::Mul(V::Div(V::Set(1.0f), den), sum);
}

enum C3Class { kC3R1, kC3R2, kC3Disc };

struct C3Args {
    int64_t ss;  // floats
    int32_t r;
    const float* tables;
    V::T kv;
};

template <C3Class kClass, bool kTailLo, bool kTailHi>
static inline V::T C3Pixels(const C3Args& a, C3Step<kTailLo, kTailHi> s) {
    const V::T c = V::Pixels<false, false>(s.p, s.p + s.pair);
    const int64_t ss = a.ss;
    if constexpr (kClass == kC3R1) {
        // Lanes left, right, up, down.
        const V::T q0 = s.Load(-3), q1 = s.Load(3), q2 = s.Load(-ss), q3 = s.Load(ss);
        const V::T w = V::Mul(GroupValueWeights(c, q0, q1, q2, q3, a.kv), V::Set(a.tables[1]));
        return Normalise(V::Add(c, GroupSum(w, q0, q1, q2, q3)), w);
    } else if constexpr (kClass == kC3R2) {
        // A: left2, right2, up2, down2 (d4); B: left, right, up, down (d1);
        // C: up-left, up-right, down-left, down-right (d2).
        const V::T a0 = s.Load(-6), a1 = s.Load(6), a2 = s.Load(-2 * ss), a3 = s.Load(2 * ss);
        const V::T wa = V::Mul(GroupValueWeights(c, a0, a1, a2, a3, a.kv), V::Set(a.tables[1]));
        const V::T b0 = s.Load(-3), b1 = s.Load(3), b2 = s.Load(-ss), b3 = s.Load(ss);
        const V::T wb = V::Mul(GroupValueWeights(c, b0, b1, b2, b3, a.kv), V::Set(a.tables[3]));
        const V::T c0 = s.Load(-ss - 3), c1 = s.Load(-ss + 3), c2 = s.Load(ss - 3), c3 = s.Load(ss + 3);
        const V::T wc = V::Mul(GroupValueWeights(c, c0, c1, c2, c3, a.kv), V::Set(a.tables[2]));
        const V::T n =
            V::Add(V::Add(GroupSum(wa, a0, a1, a2, a3), GroupSum(wb, b0, b1, b2, b3)), GroupSum(wc, c0, c1, c2, c3));
        return Normalise(V::Add(c, n), V::Add(V::Add(wa, wb), wc));
    } else {
        // The quarter table: axis groups d = r down to 1 (up, left, right,
        // down), then the quarter rows dy = r - 1 down to 1, dx = h(dy) down
        // to 1 (up-left, up-right, down-left, down-right). Wsum = Wsum + dk v.
        const float* dw = a.tables + 1;
        V::T wsum = V::Zero(), nsum = V::Zero();
        const int32_t r = a.r;
        for (int32_t d = r; d >= 1; --d) {
            const V::T q0 = s.Load(-d * ss), q1 = s.Load(-3 * d), q2 = s.Load(3 * d), q3 = s.Load(d * ss);
            const V::T v = GroupValueWeights(c, q0, q1, q2, q3, a.kv);
            const V::T dk = V::Set(*dw++);
            wsum = V::MulAdd(v, dk, wsum);
            nsum = V::Add(nsum, GroupSum(V::Mul(v, dk), q0, q1, q2, q3));
        }
        const int64_t r2 = int64_t(r) * r;
        for (int32_t dy = r - 1; dy >= 1; --dy) {
            int32_t dx = r - 1;
            while (dx > 0 && int64_t(dx) * dx + int64_t(dy) * dy > r2) --dx;
            for (; dx >= 1; --dx) {
                const V::T q0 = s.Load(-dy * ss - 3 * dx), q1 = s.Load(-dy * ss + 3 * dx),
                           q2 = s.Load(dy * ss - 3 * dx), q3 = s.Load(dy * ss + 3 * dx);
                const V::T v = GroupValueWeights(c, q0, q1, q2, q3, a.kv);
                const V::T dk = V::Set(*dw++);
                wsum = V::MulAdd(v, dk, wsum);
                nsum = V::Add(nsum, GroupSum(V::Mul(v, dk), q0, q1, q2, q3));
            }
        }
        return Normalise(V::Add(c, nsum), wsum);
    }
}

template <C3Class kClass>
static void C3Kernel(const Block& b, int32_t r, const float* tables) {
    const C3Args a{b.ss, r, tables, V::Set(tables[0])};
    for (int32_t y = 0; y < b.h; ++y) {
        const float* row = b.src + y * b.ss;
        float* out = b.dst + y * b.ds;
        if constexpr (V::kLanes == 4) {
            for (int32_t x = 0; x + 1 < b.w; ++x)
                V::StorePixels(out + 3 * x, nullptr, C3Pixels<kClass>(a, C3Step<false, false>{row + 3 * x, 0}), false);
            const int64_t x = b.w - 1;
            V::StorePixels(out + 3 * x, nullptr, C3Pixels<kClass>(a, C3Step<true, true>{row + 3 * x, 0}), false);
        } else {
            int32_t x = 0;
            for (; x + 2 < b.w; x += 2)
                V::StorePixels(out + 3 * x, out + 3 * x + 3, C3Pixels<kClass>(a, C3Step<false, false>{row + 3 * x, 3}),
                               true);
            if (x + 2 == b.w)
                V::StorePixels(out + 3 * x, out + 3 * x + 3, C3Pixels<kClass>(a, C3Step<false, true>{row + 3 * x, 3}),
                               true);
            else
                V::StorePixels(out + 3 * x, nullptr, C3Pixels<kClass>(a, C3Step<true, true>{row + 3 * x, 0}), false);
        }
    }
}

}  // namespace bilateral
}  // namespace PRIM_NS
