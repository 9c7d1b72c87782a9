// Pieces the AVX-family builds of the Gaussian blur share: eight-lane weight
// vectors (one per tap, 32 bytes apart), tail masks, the eight-output row
// interior with a masked last step, the sixteen/eight/masked column sweep and
// the fold of two eight-lane dot accumulators. The arithmetic of every sum
// comes from the build.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_types.h"
#include "prims/gauss/gauss_common_impl.h"

namespace PRIM_NS {
namespace gauss {
namespace avx {

// Spec and work sizes of the AVX-family builds: eight copies of each 32f
// weight and integer specs of 16 bytes a tap. The AVX2 and AVX-512 builds have
// their own 8u one-channel row side.
template <bool kOwn8uRow>
struct Traits {
    static constexpr int kLanes = 8;

    static int64_t SpecSize(PrimDataType type, int64_t k) { return type == kPrimType32f ? 32 * k + 32 : 16 * k + 36; }
    static int64_t RowWork(int64_t kind, int64_t, int64_t k) {
        switch (kind) {
            case kW8uC1: return kOwn8uRow ? 32 * (k / 4) + 34 * k + 66 : 36 * k + 144;
            case kW8uC3: return 60 * k + 144;
            case kW16sC1: return 48 * k + 112;
            case kW16sC3: return 40 * k + 96;
            case kW16uC1: return 64 * k + 96;
            case kW16uC3: return 128 * k + 96;
            case kW32fC1: return 96 * k + 96;
            default: return 288 * k + 96;
        }
    }
    static int64_t ColumnWork(int64_t kind, int64_t w, int64_t k) {
        switch (kind) {
            case kW8uC1:
            case kW16sC1: return 12 * R4(w) + 64;
            case kW8uC3:
            case kW16sC3: return 36 * R4(w) + 64;
            case kW16uC1: return 8 * R4(w) + 32 * k + 64;
            case kW16uC3: return 8 * R4(3 * w) + 32 * k + 64;
            default: return 32 * k + 32;
        }
    }
    // Exact quotients, kept in the scratch too.
    static void Normalise32f(float* raw, float sum, int32_t k, float* weights, bool) {
        for (int32_t i = 0; i < k; ++i) {
            raw[i] = raw[i] / sum;
            for (int l = 0; l < kLanes; ++l) weights[kLanes * i + l] = raw[i];
        }
    }
};

static inline __m256 W(const float* w, int64_t t) { return _mm256_loadu_ps(w + 8 * t); }
static inline float W1(const float* w, int64_t t) { return w[8 * t]; }

// The first q lanes (0 < q <= 8) have their sign bit set.
static inline __m256i TailMask(int64_t q) {
    static const int32_t kBits[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBits + 8 - q));
}

// Lane 0 of eight consecutive weight vectors, from tap t on.
static inline __m256 Gather8(const float* w, int64_t t) {
    return _mm256_setr_ps(W1(w, t), W1(w, t + 1), W1(w, t + 2), W1(w, t + 3), W1(w, t + 4), W1(w, t + 5), W1(w, t + 6),
                          W1(w, t + 7));
}

// D_j = C_j + C_(j+4), then (D0 + D2) + (D1 + D3).
static inline float Fold(__m256 c) {
    const __m128 d = _mm_add_ps(_mm256_castps256_ps128(c), _mm256_extractf128_ps(c, 1));
    const __m128 h = _mm_add_ps(d, _mm_movehl_ps(d, d));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
}

// c outputs from K shifted windows of the source, eight at a time; the last
// step loads and stores only its lanes, so nothing past the row is touched.
template <int K, class Op>
static inline void Interior8(const float* s, float* d, int64_t c, Op op) {
    __m256 x[K];
    int64_t m = 0;
    for (; m + 8 <= c; m += 8) {
#pragma GCC unroll 16
        for (int t = 0; t < K; ++t) x[t] = _mm256_loadu_ps(s + m + t);
        _mm256_storeu_ps(d + m, op(x));
    }
    if (m < c) {
        const __m256i mask = TailMask(c - m);
#pragma GCC unroll 16
        for (int t = 0; t < K; ++t) x[t] = _mm256_maskload_ps(s + m + t, mask);
        _mm256_maskstore_ps(d + m, mask, op(x));
    }
}

// Columns sixteen a step, then eight, then the last w mod 8 masked. `fn`
// gets the column, the mask and whether the step is masked.
template <class Fn>
static inline void Sweep(int64_t w, Fn fn) {
    const __m256i full = _mm256_set1_epi32(-1);
    int64_t x = 0;
    for (; x + 16 <= w; x += 16) {
        fn(x, full, false);
        fn(x + 8, full, false);
    }
    if (w - x >= 8) {
        fn(x, full, false);
        x += 8;
    }
    if (x < w) fn(x, TailMask(w - x), true);
}

// B blocks of eight columns at x: acc = w0 r0, then acc = step(wt, rt, acc)
// for t = 1 .. k-1; independent blocks keep several chains in flight.
template <int B, bool kAligned, class Step>
static inline void ColumnBlocks(const float* const* r, float* d, int64_t x, const float* w, int64_t k, Step step) {
    __m256 acc[B];
    const __m256 w0 = W(w, 0);
#pragma GCC unroll 16
    for (int j = 0; j < B; ++j)
        acc[j] = _mm256_mul_ps(w0, kAligned ? _mm256_load_ps(r[0] + x + 8 * j) : _mm256_loadu_ps(r[0] + x + 8 * j));
    for (int64_t t = 1; t < k; ++t) {
        const float* row = r[t] + x;
        const __m256 wt = W(w, t);
#pragma GCC unroll 16
        for (int j = 0; j < B; ++j)
            acc[j] = step(wt, kAligned ? _mm256_load_ps(row + 8 * j) : _mm256_loadu_ps(row + 8 * j), acc[j]);
    }
#pragma GCC unroll 16
    for (int j = 0; j < B; ++j) _mm256_storeu_ps(d + x + 8 * j, acc[j]);
}

// The same for two output rows at once (rows r[0 .. k-1] and r[1 .. k]):
// each input row is loaded once for both, and each output still takes its
// taps in order (k >= 2).
template <int B, bool kAligned, class Step>
static inline void ColumnBlocks2(const float* const* r, float* d0, float* d1, int64_t x, const float* w, int64_t k,
                                 Step step) {
    auto load = [&](const float* p) { return kAligned ? _mm256_load_ps(p) : _mm256_loadu_ps(p); };
    __m256 a[B], b[B];
    const __m256 w0 = W(w, 0), w1 = W(w, 1);
#pragma GCC unroll 16
    for (int j = 0; j < B; ++j) {
        const __m256 v0 = load(r[0] + x + 8 * j), v1 = load(r[1] + x + 8 * j);
        a[j] = step(w1, v1, _mm256_mul_ps(w0, v0));
        b[j] = _mm256_mul_ps(w0, v1);
    }
    for (int64_t t = 2; t < k; ++t) {
        // Row t is tap t of the first output and tap t - 1 of the second.
        const float* row = r[t] + x;
        const __m256 wa = W(w, t), wb = W(w, t - 1);
#pragma GCC unroll 16
        for (int j = 0; j < B; ++j) {
            const __m256 v = load(row + 8 * j);
            a[j] = step(wa, v, a[j]);
            b[j] = step(wb, v, b[j]);
        }
    }
    const __m256 wk = W(w, k - 1);
#pragma GCC unroll 16
    for (int j = 0; j < B; ++j) {
        b[j] = step(wk, load(r[k] + x + 8 * j), b[j]);
        _mm256_storeu_ps(d0 + x + 8 * j, a[j]);
        _mm256_storeu_ps(d1 + x + 8 * j, b[j]);
    }
}

static inline __m256 LoadCols(const float* p, __m256i mask, bool masked, bool aligned) {
    if (masked) return _mm256_maskload_ps(p, mask);
    return aligned ? _mm256_load_ps(p) : _mm256_loadu_ps(p);
}

static inline void StoreCols(float* p, __m256 v, __m256i mask, bool masked) {
    if (masked)
        _mm256_maskstore_ps(p, mask, v);
    else
        _mm256_storeu_ps(p, v);
}

}  // namespace avx
}  // namespace gauss
}  // namespace PRIM_NS
