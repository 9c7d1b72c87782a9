// The AVX2 build of the Gaussian blur: the AVX build's layout and sizes (with
// its own 8u one-channel row side) and fused multiply-add chains in the row
// and column passes. The N-tap column pass fuses only in its sixteen-column
// steps, and the N-tap dot aligns its blocks to the window only from 57 taps.
#include <immintrin.h>

#include "prims/gauss/gauss_avx_common_impl.h"

namespace PRIM_NS {
namespace gauss {
struct Build : avx::Traits<true> {};
}  // namespace gauss
}  // namespace PRIM_NS

#include "prims/gauss/gauss_frame_impl.h"
#include "prims/gauss/gauss_row_frame_impl.h"

namespace PRIM_NS {
namespace gauss {
namespace local {

using avx::W;
using avx::W1;

// a b + c, rounded once.
static inline float Fma(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// P1, then F(0), then F(2).
static inline float Sum3(const float* x, const float* w) {
    return Fma(W1(w, 2), x[2], Fma(W1(w, 0), x[0], W1(w, 1) * x[1]));
}
// P1, then F(0), F(2), F(3), F(4).
static inline float Sum5(const float* x, const float* w) {
    float s = Fma(W1(w, 0), x[0], W1(w, 1) * x[1]);
    s = Fma(W1(w, 2), x[2], s);
    s = Fma(W1(w, 3), x[3], s);
    return Fma(W1(w, 4), x[4], s);
}

// Eight outputs of the interior, in the same orders as the ends.
static inline __m256 Row3(const __m256* v, const __m256* x) {
    return _mm256_fmadd_ps(v[2], x[2], _mm256_fmadd_ps(v[0], x[0], _mm256_mul_ps(v[1], x[1])));
}
static inline __m256 Row5(const __m256* v, const __m256* x) {
    __m256 acc = _mm256_fmadd_ps(v[0], x[0], _mm256_mul_ps(v[1], x[1]));
    acc = _mm256_fmadd_ps(v[2], x[2], acc);
    acc = _mm256_fmadd_ps(v[3], x[3], acc);
    return _mm256_fmadd_ps(v[4], x[4], acc);
}

// Plain rounded sum below sixteen taps (and from 57 taps on, when the
// window's first 32-byte boundary leaves fewer than sixteen); otherwise fused
// sixteen-tap blocks, aligned to the window only from 57 taps on.
static inline float Dot(const float* x, const float* w, int64_t k) {
    const uintptr_t addr = reinterpret_cast<uintptr_t>(x);
    const uintptr_t off = addr & 31;
    const int64_t p = off ? int64_t(32 - off) / 4 : 0;
    float s = 0.0f;
    int64_t t = 0;
    bool blocks = k >= 16;
    int64_t start = 0, end = 16 * (k / 16);
    if (k >= 57) {
        blocks = (addr & 3) == 0 && k >= p + 16;
        start = p;
        end = k - (k - p) % 16;
    }
    if (blocks) {
        for (; t < start; ++t) s = s + W1(w, t) * x[t];
        __m256 a = _mm256_setr_ps(s, 0, 0, 0, 0, 0, 0, 0), b = _mm256_setzero_ps();
        for (; t < end; t += 16) {
            a = _mm256_fmadd_ps(avx::Gather8(w, t), _mm256_loadu_ps(x + t), a);
            b = _mm256_fmadd_ps(avx::Gather8(w, t + 8), _mm256_loadu_ps(x + t + 8), b);
        }
        s = avx::Fold(_mm256_add_ps(a, b));
    }
    for (; t < k; ++t) s = s + W1(w, t) * x[t];
    return s;
}

}  // namespace local
}  // namespace gauss
}  // namespace PRIM_NS

#include "prims/gauss/gauss_avx_row_entries_impl.h"

// Blocks of eight outputs while more than eight remain: per group of six
// taps G = P5, then F(4) .. F(0), and S = G + S; the other taps S = P + S.
// Single outputs: per group of three s = (s + P2) + F(0, P1).
extern "C" void PRIM_FN(primGaussBlurRowInteriorNTap32f)(const float* src, float* dst, int32_t count,
                                                         const float* weights, int32_t kernelSize) {
    using namespace PRIM_NS::gauss::local;
    const int64_t c = count, k = kernelSize;
    int64_t m = 0;
    while (m < c - 8) m += 8;
    const float* w = weights;
    PRIM_NS::gauss::GroupedChunks<6>(m, k, [&]<bool Chain, bool First, int Rem>(int64_t c0, int64_t c1, int64_t t) {
        const int64_t t0 = Chain ? t + 6 : t;  // the first remaining tap
        __m256 v[6], r[Rem > 0 ? Rem : 1];
#pragma GCC unroll 8
        for (int u = 0; u < 6; ++u) v[u] = Chain ? W(w, t + u) : _mm256_setzero_ps();
#pragma GCC unroll 8
        for (int u = 0; u < Rem; ++u) r[u] = W(w, t0 + u);
        for (int64_t i = c0; i < c1; i += 8) {
            const float* q = src + i;
            __m256 s = First ? _mm256_setzero_ps() : _mm256_loadu_ps(dst + i);
            if constexpr (Chain) {
                __m256 x = _mm256_mul_ps(v[5], _mm256_loadu_ps(q + t + 5));
#pragma GCC unroll 8
                for (int u = 4; u >= 0; --u) x = _mm256_fmadd_ps(v[u], _mm256_loadu_ps(q + t + u), x);
                s = _mm256_add_ps(x, s);
            }
#pragma GCC unroll 8
            for (int u = 0; u < Rem; ++u) s = _mm256_add_ps(_mm256_mul_ps(r[u], _mm256_loadu_ps(q + t0 + u)), s);
            _mm256_storeu_ps(dst + i, s);
        }
    });
    for (; m < c; ++m) {
        const float* p = src + m;
        float s = 0.0f;
        int64_t t = 0;
        for (; t < k - 3; t += 3)
            s = (s + W1(weights, t + 2) * p[t + 2]) + Fma(W1(weights, t), p[t], W1(weights, t + 1) * p[t + 1]);
        for (; t < k; ++t) s = s + W1(weights, t) * p[t];
        dst[m] = s;
    }
}

#include "prims/gauss/gauss_row_ntap_impl.h"

// Column passes: P1, F(0), F(2); P4, F(3) .. F(0); P0 then F(1) .. F(k-1) in
// the sixteen-column steps, rounded products added in order elsewhere.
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
            avx::StoreCols(d + x, _mm256_fmadd_ps(v2, C, _mm256_fmadd_ps(v0, A, _mm256_mul_ps(v1, B))), mask, masked);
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
            __m256 s = _mm256_mul_ps(v[4], avx::LoadCols(r[4] + x, mask, masked, false));
#pragma GCC unroll 16
            for (int t = 3; t >= 0; --t) s = _mm256_fmadd_ps(v[t], avx::LoadCols(r[t] + x, mask, masked, false), s);
            avx::StoreCols(d + x, s, mask, masked);
        });
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primGaussBlurColumnPassNTap32f)(const float* const* rows, float* dst, int32_t dstStep,
                                                              PrimSize size, const float* weights, int32_t kernelSize) {
    using namespace PRIM_NS::gauss;
    if (size.height < 1) return kPrimOk;
    // Kept for the pointer test; every load here accepts any address.
    (void)PRIM_FN(primPtrsMisaligned32)(rows, size.height + kernelSize - 1);
    const int64_t k = kernelSize, w = size.width, n = size.height;
    const int64_t fusedEnd = 16 * (w / 16);
    auto fma = [](__m256 wt, __m256 r, __m256 s) { return _mm256_fmadd_ps(wt, r, s); };
    for (int64_t y = 0; y < n;) {
        const float* const* r = rows + y;
        float* d = dst + y * int64_t(dstStep);
        // The sixteen-column steps, fused, several at a time and two output
        // rows together where there are two.
        const bool pair = y + 1 < n;
        int64_t x = 0;
        if (pair) {
            for (; x + 32 <= fusedEnd; x += 32) avx::ColumnBlocks2<4, false>(r, d, d + dstStep, x, weights, k, fma);
            if (x < fusedEnd) avx::ColumnBlocks2<2, false>(r, d, d + dstStep, x, weights, k, fma);
        } else {
            for (; x + 32 <= fusedEnd; x += 32) avx::ColumnBlocks<4, false>(r, d, x, weights, k, fma);
            if (x < fusedEnd) avx::ColumnBlocks<2, false>(r, d, x, weights, k, fma);
        }
        // The last w mod 16 columns with rounded products.
        for (int64_t yy = y; yy < y + (pair ? 2 : 1) && fusedEnd < w; ++yy) {
            const float* const* rr = rows + yy;
            float* dd = dst + yy * int64_t(dstStep);
            avx::Sweep(w - fusedEnd, [&](int64_t xx, __m256i mask, bool masked) {
                const int64_t c = fusedEnd + xx;
                __m256 s = _mm256_mul_ps(avx::W(weights, 0), avx::LoadCols(rr[0] + c, mask, masked, false));
                for (int64_t t = 1; t < k; ++t)
                    s = _mm256_add_ps(s,
                                      _mm256_mul_ps(avx::W(weights, t), avx::LoadCols(rr[t] + c, mask, masked, false)));
                avx::StoreCols(dd + c, s, mask, masked);
            });
        }
        y += pair ? 2 : 1;
    }
    return kPrimOk;
}
