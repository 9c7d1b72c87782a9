// The scalar float kernels: one pixel at a time, rows top to bottom, pixels
// left to right, every weight computed for its own pixel. They are the narrow
// kernels of the vector builds and every kernel of the base build. The value
// distance is q - p for one channel and (|dq0| + |dq1|) + |dq2| for three; the
// exponent is (kv x d) x d. Sums are written in their order with MulAdd
// (a x b + c, fused in the fused builds): every product that is added to a
// sum is fused into that addition there.
#pragma once

#include "prims/bilateral/bilateral_common_impl.h"

namespace PRIM_NS {
namespace bilateral {

static inline float ValueWeightScalar(float d, float kv) {
    const float e = (kv * d) * d;
    return e > kCutOff ? ExpScalar(e) : 0.0f;
}

template <int NC>
static inline float Distance(const float* q, const float* p) {
    if constexpr (NC == 1)
        return q[0] - p[0];
    else
        return (__builtin_fabsf(q[0] - p[0]) + __builtin_fabsf(q[1] - p[1])) + __builtin_fabsf(q[2] - p[2]);
}

// The half widths of the disc's rows, dy = -r to r walked upwards.
struct DiscRows {
    explicit DiscRows(int32_t r) : r2(int64_t(r) * r) {}
    int32_t HalfWidth(int32_t dy) {
        const int64_t d2 = int64_t(dy) * dy;
        while ((int64_t(h) + 1) * (h + 1) + d2 <= r2) ++h;
        while (int64_t(h) * h + d2 > r2) --h;
        return h;
    }
    int64_t r2;
    int32_t h = 0;
};

struct Block {
    const float* src;
    int64_t ss;  // floats
    float* dst;
    int64_t ds;  // floats
    int32_t w, h;
};

static inline Block MakeBlock(const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize roi) {
    return Block{
        static_cast<const float*>(src), srcStep / 4, static_cast<float*>(dst), dstStep / 4, roi.width, roi.height};
}

// Radius 1: up, left, right, down.
template <int NC>
static void ScalarR1(const Block& b, const float* tables) {
    const float kv = tables[0], d1 = tables[1];
    for (int32_t y = 0; y < b.h; ++y) {
        const float* row = b.src + y * b.ss;
        float* out = b.dst + y * b.ds;
        for (int32_t x = 0; x < b.w; ++x) {
            const float* p = row + NC * x;
            const float* q[4] = {p - b.ss, p - NC, p + NC, p + b.ss};
            float v[4];
            for (int i = 0; i < 4; ++i) v[i] = ValueWeightScalar(Distance<NC>(q[i], p), kv);
            const float den = Build::MulAdd(((v[0] + v[1]) + v[2]) + v[3], d1, 1.0f);
            const float rec = NC == 3 ? 1.0f / den : 0.0f;
            for (int c = 0; c < NC; ++c) {
                float s = q[0][c] * v[0];
                for (int i = 1; i < 4; ++i) s = Build::MulAdd(q[i][c], v[i], s);
                const float num = Build::MulAdd(s, d1, p[c]);
                out[NC * x + c] = NC == 1 ? num / den : num * rec;
            }
        }
    }
}

// Radius 2: three groups of four, each summed in its order: up2, left2,
// right2, down2 (distance weight d4); up-left, up-right, down-left,
// down-right (d2); up, left, right, down (d1).
template <int NC>
static void ScalarR2(const Block& b, const float* tables) {
    const float kv = tables[0], d4 = tables[1], d2 = tables[2], d1 = tables[3];
    for (int32_t y = 0; y < b.h; ++y) {
        const float* row = b.src + y * b.ss;
        float* out = b.dst + y * b.ds;
        for (int32_t x = 0; x < b.w; ++x) {
            const float* p = row + NC * x;
            const float* q[12] = {p - 2 * b.ss,  p - 2 * NC,    p + 2 * NC, p + 2 * b.ss, p - b.ss - NC, p - b.ss + NC,
                                  p + b.ss - NC, p + b.ss + NC, p - b.ss,   p - NC,       p + NC,        p + b.ss};
            float v[12];
            for (int i = 0; i < 12; ++i) v[i] = ValueWeightScalar(Distance<NC>(q[i], p), kv);
            float wsum[3];
            for (int g = 0; g < 3; ++g) wsum[g] = ((v[4 * g] + v[4 * g + 1]) + v[4 * g + 2]) + v[4 * g + 3];
            // ((d4 W4 + d2 W2) + 1) + d1 W1
            const float den = Build::MulAdd(d1, wsum[2], Build::MulAdd(d2, wsum[1], d4 * wsum[0]) + 1.0f);
            const float rec = NC == 3 ? 1.0f / den : 0.0f;
            for (int c = 0; c < NC; ++c) {
                float s[3];
                for (int g = 0; g < 3; ++g) {
                    s[g] = q[4 * g][c] * v[4 * g];
                    for (int i = 1; i < 4; ++i) s[g] = Build::MulAdd(q[4 * g + i][c], v[4 * g + i], s[g]);
                }
                // (C + (d4 S4 + d2 S2)) + d1 S1
                const float num = Build::MulAdd(d1, s[2], p[c] + Build::MulAdd(d2, s[1], d4 * s[0]));
                out[NC * x + c] = NC == 1 ? num / den : num * rec;
            }
        }
    }
}

// Radius 3 and more: the whole disc in raster order with the raster table,
// the centre at its place with its stored weight.
template <int NC>
static void ScalarDisc(const Block& b, int32_t r, const float* tables) {
    const float kv = tables[0];
    const float* dw = tables + 1;
    for (int32_t y = 0; y < b.h; ++y) {
        const float* row = b.src + y * b.ss;
        float* out = b.dst + y * b.ds;
        for (int32_t x = 0; x < b.w; ++x) {
            const float* p = row + NC * x;
            float s = 0.0f, n[NC] = {};
            int64_t k = 0;
            DiscRows disc(r);
            for (int32_t dy = -r; dy <= r; ++dy) {
                const int32_t hw = disc.HalfWidth(dy);
                const float* qrow = p + dy * b.ss;
                for (int32_t dx = -hw; dx <= hw; ++dx) {
                    const float* q = qrow + NC * dx;
                    const float v = ValueWeightScalar(Distance<NC>(q, p), kv);
                    const float dk = dw[k++];
                    const float wq = v * dk;
                    s = Build::MulAdd(v, dk, s);
                    for (int c = 0; c < NC; ++c) n[c] = Build::MulAdd(q[c], wq, n[c]);
                }
            }
            if constexpr (NC == 1) {
                out[x] = n[0] / s;
            } else {
                const float rec = 1.0f / s;
                for (int c = 0; c < NC; ++c) out[NC * x + c] = n[c] * rec;
            }
        }
    }
}

}  // namespace bilateral
}  // namespace PRIM_NS
