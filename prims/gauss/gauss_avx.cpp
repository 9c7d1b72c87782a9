// The AVX build of the Gaussian blur: eight-lane vectors without fused
// multiply-add, no streaming stores and no symmetric shortcuts. The 5-tap
// ends go through the dot-product instruction, the N-tap dot takes sixteen
// taps a step after a prologue up to the window's first 32-byte boundary, and
// wide rows have an interior routine of groups of six (blocks) and three
// (single outputs).
#include <immintrin.h>

#include "prims/gauss/gauss_avx_common_impl.h"

namespace PRIM_NS {
namespace gauss {
struct Build : avx::Traits<false> {};
}  // namespace gauss
}  // namespace PRIM_NS

#include "prims/gauss/gauss_frame_impl.h"
#include "prims/gauss/gauss_row_frame_impl.h"

namespace PRIM_NS {
namespace gauss {
namespace local {

using avx::W;
using avx::W1;

static inline float Sum3(const float* x, const float* w) {
    return (W1(w, 0) * x[0] + W1(w, 1) * x[1]) + W1(w, 2) * x[2];
}
// The 5-tap ends through the dot-product instruction.
static inline float Sum5(const float* x, const float* w) {
    const __m128 g = _mm_setr_ps(W1(w, 0), W1(w, 1), W1(w, 2), W1(w, 3));
    return _mm_cvtss_f32(_mm_dp_ps(_mm_loadu_ps(x), g, 0xF1)) + W1(w, 4) * x[4];
}

// Eight outputs of the interior: (v0 x0 + v1 x1) + v2 x2, and
// (((v0 x0 + v1 x1) + v2 x2) + v3 x3) + v4 x4.
static inline __m256 Row3(const __m256* v, const __m256* x) {
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(v[0], x[0]), _mm256_mul_ps(v[1], x[1])),
                         _mm256_mul_ps(v[2], x[2]));
}
static inline __m256 Row5(const __m256* v, const __m256* x) {
    __m256 acc = _mm256_add_ps(_mm256_mul_ps(v[0], x[0]), _mm256_mul_ps(v[1], x[1]));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v[2], x[2]));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v[3], x[3]));
    return _mm256_add_ps(acc, _mm256_mul_ps(v[4], x[4]));
}

// Plain sum below sixteen taps past the window's first 32-byte boundary;
// otherwise the prologue, sixteen-tap blocks on aligned samples, the fold and
// the remaining taps in order.
static inline float Dot(const float* x, const float* w, int64_t k) {
    const uintptr_t off = reinterpret_cast<uintptr_t>(x) & 31;
    const int64_t p = off ? int64_t(32 - off) / 4 : 0;
    float s = 0.0f;
    int64_t t = 0;
    if (k >= 16 && k >= p + 16) {
        for (; t < p; ++t) s = s + W1(w, t) * x[t];
        __m256 u = _mm256_setr_ps(s, 0, 0, 0, 0, 0, 0, 0), v = _mm256_setzero_ps();
        const int64_t end = p + 16 * ((k - p) / 16);
        for (; t < end; t += 16) {
            u = _mm256_add_ps(u, _mm256_mul_ps(_mm256_load_ps(x + t), avx::Gather8(w, t)));
            v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_load_ps(x + t + 8), avx::Gather8(w, t + 8)));
        }
        s = avx::Fold(_mm256_add_ps(u, v));
    }
    for (; t < k; ++t) s = s + W1(w, t) * x[t];
    return s;
}

}  // namespace local
}  // namespace gauss
}  // namespace PRIM_NS

#include "prims/gauss/gauss_avx_row_entries_impl.h"

// Blocks of eight outputs while more than eight remain: per group of six
// taps S = ((Q0 + Q1) + (Q2 + Q3)) + (S + (Q4 + Q5)). Single outputs: per
// group of three s = (s + P2) + (P0 + P1).
extern "C" void PRIM_FN(primGaussBlurRowInteriorNTap32f)(const float* src, float* dst, int32_t count,
                                                         const float* weights, int32_t kernelSize) {
    using namespace PRIM_NS::gauss::local;
    const int64_t c = count, k = kernelSize;
    int64_t m = 0;
    while (m < c - 8) m += 8;
    const float* w = weights;
    PRIM_NS::gauss::GroupedChunks<6>(m, k, [&]<bool Chain, bool First, int Rem>(int64_t c0, int64_t c1, int64_t t) {
        const int64_t t0 = Chain ? t + 6 : t;
        __m256 v[6], r[Rem > 0 ? Rem : 1];
#pragma GCC unroll 8
        for (int u = 0; u < 6; ++u) v[u] = Chain ? W(w, t + u) : _mm256_setzero_ps();
#pragma GCC unroll 8
        for (int u = 0; u < Rem; ++u) r[u] = W(w, t0 + u);
        for (int64_t i = c0; i < c1; i += 8) {
            const float* q = src + i;
            __m256 s = First ? _mm256_setzero_ps() : _mm256_loadu_ps(dst + i);
            if constexpr (Chain) {
                __m256 x[6];
#pragma GCC unroll 8
                for (int u = 0; u < 6; ++u) x[u] = _mm256_mul_ps(v[u], _mm256_loadu_ps(q + t + u));
                s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(x[0], x[1]), _mm256_add_ps(x[2], x[3])),
                                  _mm256_add_ps(s, _mm256_add_ps(x[4], x[5])));
            }
#pragma GCC unroll 8
            for (int u = 0; u < Rem; ++u) s = _mm256_add_ps(s, _mm256_mul_ps(r[u], _mm256_loadu_ps(q + t0 + u)));
            _mm256_storeu_ps(dst + i, s);
        }
    });
    for (; m < c; ++m) {
        const float* p = src + m;
        auto pt = [&](int64_t t) { return W1(weights, t) * p[t]; };
        float s = 0.0f;
        int64_t t = 0;
        for (; t < k - 3; t += 3) s = (s + pt(t + 2)) + (pt(t) + pt(t + 1));
        for (; t < k; ++t) s = s + pt(t);
        dst[m] = s;
    }
}

#include "prims/gauss/gauss_row_ntap_impl.h"

// Column passes: every column in one order, (w0 r0 + w1 r1) + w2 r2;
// (w2 r2 + w3 r3) + ((w0 r0 + w1 r1) + w4 r4); w0 r0 then + wt rt.
extern "C" PrimStatus PRIM_FN(primGaussBlurColumnPass3Tap32f)(const float* const* rows, float* dst, int32_t dstStep,
                                                              PrimSize size, const float* weights) {
    using namespace PRIM_NS::gauss;
    const __m256 v0 = avx::W(weights, 0), v1 = avx::W(weights, 1), v2 = avx::W(weights, 2);
    for (int64_t y = 0; y < size.height; ++y) {
        const float *a = rows[y], *b = rows[y + 1], *c = rows[y + 2];
        float* d = dst + y * int64_t(dstStep);
        avx::Sweep(size.width, [&](int64_t x, __m256i mask, bool masked) {
            const __m256 A = avx::LoadCols(a + x, mask, masked, false), B = avx::LoadCols(b + x, mask, masked, false),
                         C = avx::LoadCols(c + x, mask, masked, false);
            avx::StoreCols(
                d + x, _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(v0, A), _mm256_mul_ps(v1, B)), _mm256_mul_ps(v2, C)),
                mask, masked);
        });
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primGaussBlurColumnPass5Tap32f)(const float* const* rows, float* dst, int32_t dstStep,
                                                              PrimSize size, const float* weights) {
    using namespace PRIM_NS::gauss;
    __m256 v[5];
#pragma GCC unroll 16
    for (int t = 0; t < 5; ++t) v[t] = avx::W(weights, t);
    for (int64_t y = 0; y < size.height; ++y) {
        const float* const* r = rows + y;
        float* d = dst + y * int64_t(dstStep);
        avx::Sweep(size.width, [&](int64_t x, __m256i mask, bool masked) {
            __m256 p[5];
#pragma GCC unroll 16
            for (int t = 0; t < 5; ++t) p[t] = _mm256_mul_ps(v[t], avx::LoadCols(r[t] + x, mask, masked, false));
            avx::StoreCols(d + x,
                           _mm256_add_ps(_mm256_add_ps(p[2], p[3]), _mm256_add_ps(_mm256_add_ps(p[0], p[1]), p[4])),
                           mask, masked);
        });
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primGaussBlurColumnPassNTap32f)(const float* const* rows, float* dst, int32_t dstStep,
                                                              PrimSize size, const float* weights, int32_t kernelSize) {
    using namespace PRIM_NS::gauss;
    if (size.height < 1) return kPrimOk;
    const bool aligned = PRIM_FN(primPtrsMisaligned32)(rows, size.height + kernelSize - 1) == 0;
    const int64_t k = kernelSize, w = size.width, n = size.height;
    auto add = [](__m256 wt, __m256 r, __m256 s) { return _mm256_add_ps(s, _mm256_mul_ps(wt, r)); };
    const int64_t blocksEnd = 32 * (w / 32);
    for (int64_t y = 0; y < n;) {
        const float* const* r = rows + y;
        float* d = dst + y * int64_t(dstStep);
        // Every column has the same order: whole blocks of 32 go first, two
        // output rows together where there are two.
        const bool pair = y + 1 < n;
        for (int64_t x = 0; x < blocksEnd; x += 32) {
            if (pair && aligned)
                avx::ColumnBlocks2<4, true>(r, d, d + dstStep, x, weights, k, add);
            else if (pair)
                avx::ColumnBlocks2<4, false>(r, d, d + dstStep, x, weights, k, add);
            else if (aligned)
                avx::ColumnBlocks<4, true>(r, d, x, weights, k, add);
            else
                avx::ColumnBlocks<4, false>(r, d, x, weights, k, add);
        }
        for (int64_t yy = y; yy < y + (pair ? 2 : 1) && blocksEnd < w; ++yy) {
            const float* const* rr = rows + yy;
            float* dd = dst + yy * int64_t(dstStep);
            avx::Sweep(w - blocksEnd, [&](int64_t xx, __m256i mask, bool masked) {
                const int64_t c = blocksEnd + xx;
                __m256 s = _mm256_mul_ps(avx::W(weights, 0), avx::LoadCols(rr[0] + c, mask, masked, aligned));
                for (int64_t t = 1; t < k; ++t)
                    s = _mm256_add_ps(
                        s, _mm256_mul_ps(avx::W(weights, t), avx::LoadCols(rr[t] + c, mask, masked, aligned)));
                avx::StoreCols(dd + c, s, mask, masked);
            });
        }
        y += pair ? 2 : 1;
    }
    return kPrimOk;
}
