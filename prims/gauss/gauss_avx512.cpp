// The AVX-512 build of the Gaussian blur: the AVX layout and sizes (with its
// own 8u one-channel row side), column passes in blocks of 32, 16 and 8
// columns and a masked tail with one fused order per pass, and row passes
// whose 3- and 5-tap interiors run 512-bit blocks only on rows at least 38
// pixels wider than the kernel (the 5-tap 512-bit chain starts from the last
// tap, every other 5-tap output from the centre-left one).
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

static inline __m512 W16(const float* w, int64_t t) { return _mm512_maskz_broadcast_f32x8(__mmask16(0xFFFF), W(w, t)); }
static inline __mmask8 Lanes(int64_t q) { return __mmask8((1u << q) - 1u); }

static inline float Fma(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// fma(w2, p2, fma(w0, p0, w1 p1)).
template <class V, class M, class F>
static inline V Chain3(const V* x, const V* v, M mul, F fma) {
    return fma(v[2], x[2], fma(v[0], x[0], mul(v[1], x[1])));
}
// Centre-left first: fma(w4, p4, fma(w3, p3, fma(w2, p2, fma(w0, p0, w1 p1)))).
template <class V, class M, class F>
static inline V Chain5(const V* x, const V* v, M mul, F fma) {
    return fma(v[4], x[4], fma(v[3], x[3], fma(v[2], x[2], fma(v[0], x[0], mul(v[1], x[1])))));
}
// Last tap first: fma(w0, p0, fma(w1, p1, fma(w2, p2, fma(w3, p3, w4 p4)))).
template <class V, class M, class F>
static inline V Chain5Last(const V* x, const V* v, M mul, F fma) {
    return fma(v[0], x[0], fma(v[1], x[1], fma(v[2], x[2], fma(v[3], x[3], mul(v[4], x[4])))));
}

struct Ops8 {
    static __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
    static __m256 fma(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
};
struct Ops16 {
    static __m512 mul(__m512 a, __m512 b) { return _mm512_mul_ps(a, b); }
    static __m512 fma(__m512 a, __m512 b, __m512 c) { return _mm512_fmadd_ps(a, b, c); }
};
struct Ops1 {
    static float mul(float a, float b) { return a * b; }
    static float fma(float a, float b, float c) { return Fma(a, b, c); }
};

// The c interior outputs of a 3- or 5-tap row: with q = floor((c + 1) / 8),
// 16e outputs in 512-bit blocks when e = floor((q - 1) / 2) is at least 2,
// eight-lane blocks up to 8(q - 1) outputs, then one or two masked blocks.
template <int K, class Fn8, class Fn16>
static inline void Interior(const float* s, float* d, int64_t c, Fn8 fn8, Fn16 fn16) {
    __m256 x[K];
    auto masked = [&](int64_t m, int64_t q) {
        const __mmask8 lanes = Lanes(q);
#pragma GCC unroll 16
        for (int t = 0; t < K; ++t) x[t] = _mm256_maskz_loadu_ps(lanes, s + m + t);
        _mm256_mask_storeu_ps(d + m, lanes, fn8(x));
    };
    const int64_t q = (c + 1) >> 3;
    if (q <= 0) {
        if (c > 0) masked(0, c);
        return;
    }
    int64_t e = (q - 1) / 2;
    if (e < 2) e = 0;
    int64_t m = 0;
    __m512 y[K];
    for (int64_t b = 0; b < e; ++b, m += 16) {
#pragma GCC unroll 16
        for (int t = 0; t < K; ++t) y[t] = _mm512_loadu_ps(s + m + t);
        _mm512_storeu_ps(d + m, fn16(y));
    }
    for (; m < 8 * (q - 1); m += 8) {
#pragma GCC unroll 16
        for (int t = 0; t < K; ++t) x[t] = _mm256_loadu_ps(s + m + t);
        _mm256_storeu_ps(d + m, fn8(x));
    }
    const int64_t first = c - m < 8 ? c - m : 8;
    masked(m, first);
    m += first;
    if (m < c) masked(m, c - m);
}

// Sixteen-tap fused blocks (from the window's first 32-byte boundary when
// k >= 57), eight-tap fused steps after them, the last taps fused into s;
// then (((V0 + V4) + (V2 + V6)) + ((V1 + V5) + (V3 + V7))) + s.
static inline float Dot(const float* x, const float* w, int64_t k) {
    float s = 0.0f;
    __m256 v = _mm256_setzero_ps();
    int64_t p = 0, h = 0;
    bool section = k >= 16;
    if (k >= 57) {
        const uintptr_t m = reinterpret_cast<uintptr_t>(x) & 31;
        if (m % 4 != 0)
            section = false;
        else
            p = m == 0 ? 0 : int64_t(32 - m) / 4;
        h = k - (k - p) % 16;
    } else if (section) {
        h = 16 * (k / 16);
    }
    int64_t t = 0;
    if (section) {
        for (; t < p; ++t) s = Fma(W1(w, t), x[t], s);
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        for (; t < h; t += 16) {
            a = _mm256_fmadd_ps(avx::Gather8(w, t), _mm256_loadu_ps(x + t), a);
            b = _mm256_fmadd_ps(avx::Gather8(w, t + 8), _mm256_loadu_ps(x + t + 8), b);
        }
        v = _mm256_add_ps(a, b);
    }
    for (; k - t >= 8; t += 8) v = _mm256_fmadd_ps(avx::Gather8(w, t), _mm256_loadu_ps(x + t), v);
    for (; t < k; ++t) s = Fma(W1(w, t), x[t], s);
    // Lanes (0+4, 1+5, 2+6, 3+7), then ((L0 + L2) + (L1 + L3)).
    return avx::Fold(v) + s;
}

}  // namespace local
}  // namespace gauss
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primGaussBlurRowPass3Tap32fC1)(const float* src, int32_t step, float* const* dstRows,
                                                       float* work, PrimSize size, const float* weights,
                                                       float borderValue, int32_t anchor, int32_t borderType) {
    using namespace PRIM_NS::gauss;
    using namespace PRIM_NS::gauss::local;
    float w1[3];
    __m256 v8[3];
    __m512 v16[3];
#pragma GCC unroll 16
    for (int t = 0; t < 3; ++t) {
        w1[t] = W1(weights, t);
        v8[t] = W(weights, t);
        v16[t] = W16(weights, t);
    }
    RowFrame(
        src, step, dstRows, work, size, 3, anchor, borderType, borderValue, PRIM_FN(primGaussBlurRowEnds3Tap32f),
        [&](const float* x) { return Chain3(x, w1, Ops1::mul, Ops1::fma); },
        [&](const float* s, float* d, int64_t n) {
            Interior<3>(
                s, d, n, [&](const __m256* x) { return Chain3(x, v8, Ops8::mul, Ops8::fma); },
                [&](const __m512* x) { return Chain3(x, v16, Ops16::mul, Ops16::fma); });
        });
}

extern "C" void PRIM_FN(primGaussBlurRowPass5Tap32fC1)(const float* src, int32_t step, float* const* dstRows,
                                                       float* work, PrimSize size, const float* weights,
                                                       float borderValue, int32_t anchor, int32_t borderType) {
    using namespace PRIM_NS::gauss;
    using namespace PRIM_NS::gauss::local;
    float w1[5];
    __m256 v8[5];
    __m512 v16[5];
#pragma GCC unroll 16
    for (int t = 0; t < 5; ++t) {
        w1[t] = W1(weights, t);
        v8[t] = W(weights, t);
        v16[t] = W16(weights, t);
    }
    RowFrame(
        src, step, dstRows, work, size, 5, anchor, borderType, borderValue, PRIM_FN(primGaussBlurRowEnds5Tap32f),
        [&](const float* x) { return Chain5(x, w1, Ops1::mul, Ops1::fma); },
        [&](const float* s, float* d, int64_t n) {
            Interior<5>(
                s, d, n, [&](const __m256* x) { return Chain5(x, v8, Ops8::mul, Ops8::fma); },
                [&](const __m512* x) { return Chain5Last(x, v16, Ops16::mul, Ops16::fma); });
        });
}

// 16-output blocks while more than 16 remain (groups of five taps, each
// g = P(t+4) fused down to t, acc = g + acc), then 8-output blocks while more
// than 8 remain (groups of six), the other taps fused into acc; single
// outputs sum groups of three rounded, acc = g + acc, then acc + P.
extern "C" void PRIM_FN(primGaussBlurRowInteriorNTap32f)(const float* src, float* dst, int32_t count,
                                                         const float* weights, int32_t kernelSize) {
    using namespace PRIM_NS::gauss::local;
    const int64_t c = count, k = kernelSize;
    int64_t i = 0;
    while (i < c - 16) i += 16;
    const float* w = weights;
    // 16-output blocks: per group of five taps g = P4 fused down to tap 0,
    // acc = g + acc; the remaining taps fused into acc.
    PRIM_NS::gauss::GroupedChunks<5>(i, k, [&]<bool Chain, bool First, int Rem>(int64_t c0, int64_t c1, int64_t t) {
        const int64_t t0 = Chain ? t + 5 : t;
        __m512 v[5], r[Rem > 0 ? Rem : 1];
#pragma GCC unroll 8
        for (int u = 0; u < 5; ++u) v[u] = Chain ? W16(w, t + u) : _mm512_setzero_ps();
#pragma GCC unroll 8
        for (int u = 0; u < Rem; ++u) r[u] = W16(w, t0 + u);
        for (int64_t j = c0; j < c1; j += 16) {
            const float* q = src + j;
            __m512 acc = First ? _mm512_setzero_ps() : _mm512_loadu_ps(dst + j);
            if constexpr (Chain) {
                __m512 g = _mm512_mul_ps(v[4], _mm512_loadu_ps(q + t + 4));
#pragma GCC unroll 8
                for (int u = 3; u >= 0; --u) g = _mm512_fmadd_ps(_mm512_loadu_ps(q + t + u), v[u], g);
                acc = _mm512_add_ps(g, acc);
            }
#pragma GCC unroll 8
            for (int u = 0; u < Rem; ++u) acc = _mm512_fmadd_ps(r[u], _mm512_loadu_ps(q + t0 + u), acc);
            _mm512_storeu_ps(dst + j, acc);
        }
    });
    for (; i < c - 8; i += 8) {
        const float* p = src + i;
        __m256 acc = _mm256_setzero_ps();
        int64_t t = 0;
        for (; t < k - 6; t += 6) {
            __m256 g = _mm256_mul_ps(_mm256_loadu_ps(p + t + 5), W(weights, t + 5));
            for (int64_t u = t + 4; u >= t; --u) g = _mm256_fmadd_ps(_mm256_loadu_ps(p + u), W(weights, u), g);
            acc = _mm256_add_ps(g, acc);
        }
        for (; t < k; ++t) acc = _mm256_fmadd_ps(W(weights, t), _mm256_loadu_ps(p + t), acc);
        _mm256_storeu_ps(dst + i, acc);
    }
    for (; i < c; ++i) {
        const float* p = src + i;
        float acc = 0.0f;
        int64_t t = 0;
        for (; t < k - 3; t += 3) {
            const float g = (p[t] * W1(weights, t) + p[t + 1] * W1(weights, t + 1)) + p[t + 2] * W1(weights, t + 2);
            acc = g + acc;
        }
        for (; t < k; ++t) acc = acc + p[t] * W1(weights, t);
        dst[i] = acc;
    }
}

#include "prims/gauss/gauss_row_ntap_impl.h"

namespace PRIM_NS {
namespace gauss {
namespace local {

// One output row: 32-column blocks, a 16-column block when floor(w / 16) is
// odd, an 8-column block when w has the bit 8, and the last w mod 8 columns
// masked. `f16` and `f8` compute a block from a loader of row t.
template <class F16, class F8>
static inline void ColumnRow(int64_t w, float* d, F16 f16, F8 f8) {
    int64_t x = 0;
    for (; x + 32 <= w; x += 32) {
        _mm512_storeu_ps(d + x, f16([&](const float* r) { return _mm512_loadu_ps(r + x); }));
        _mm512_storeu_ps(d + x + 16, f16([&](const float* r) { return _mm512_loadu_ps(r + x + 16); }));
    }
    for (int b = 0; b < ((w & 16) ? 2 : 0) + ((w & 8) ? 1 : 0); ++b, x += 8)
        _mm256_storeu_ps(d + x, f8([&](const float* r) { return _mm256_loadu_ps(r + x); }));
    if (x < w) {
        const __m256i mask = avx::TailMask(w - x);
        _mm256_maskstore_ps(d + x, mask, f8([&](const float* r) { return _mm256_maskload_ps(r + x, mask); }));
    }
}

}  // namespace local
}  // namespace gauss
}  // namespace PRIM_NS

// Column passes: w1 r1 then fma(w0), fma(w2); w4 r4 then fma(w3) .. fma(w0);
// w0 r0 then fma(w1) .. fma(w(k-1)), the same in every column.
extern "C" PrimStatus PRIM_FN(primGaussBlurColumnPass3Tap32f)(const float* const* rows, float* dst, int32_t dstStep,
                                                              PrimSize size, const float* weights) {
    using namespace PRIM_NS::gauss::local;
    __m256 v8[3];
    __m512 v16[3];
#pragma GCC unroll 16
    for (int t = 0; t < 3; ++t) {
        v8[t] = W(weights, t);
        v16[t] = W16(weights, t);
    }
    for (int64_t y = 0; y < size.height; ++y) {
        const float* const* r = rows + y;
        ColumnRow(
            size.width, dst + y * int64_t(dstStep),
            [&](auto ld) {
                return _mm512_fmadd_ps(v16[2], ld(r[2]),
                                       _mm512_fmadd_ps(v16[0], ld(r[0]), _mm512_mul_ps(v16[1], ld(r[1]))));
            },
            [&](auto ld) {
                return _mm256_fmadd_ps(v8[2], ld(r[2]),
                                       _mm256_fmadd_ps(v8[0], ld(r[0]), _mm256_mul_ps(v8[1], ld(r[1]))));
            });
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primGaussBlurColumnPass5Tap32f)(const float* const* rows, float* dst, int32_t dstStep,
                                                              PrimSize size, const float* weights) {
    using namespace PRIM_NS::gauss::local;
    __m256 v8[5];
    __m512 v16[5];
#pragma GCC unroll 16
    for (int t = 0; t < 5; ++t) {
        v8[t] = W(weights, t);
        v16[t] = W16(weights, t);
    }
    for (int64_t y = 0; y < size.height; ++y) {
        const float* const* r = rows + y;
        ColumnRow(
            size.width, dst + y * int64_t(dstStep),
            [&](auto ld) {
                __m512 s = _mm512_mul_ps(v16[4], ld(r[4]));
#pragma GCC unroll 16
                for (int t = 3; t >= 0; --t) s = _mm512_fmadd_ps(v16[t], ld(r[t]), s);
                return s;
            },
            [&](auto ld) {
                __m256 s = _mm256_mul_ps(v8[4], ld(r[4]));
#pragma GCC unroll 16
                for (int t = 3; t >= 0; --t) s = _mm256_fmadd_ps(v8[t], ld(r[t]), s);
                return s;
            });
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primGaussBlurColumnPassNTap32f)(const float* const* rows, float* dst, int32_t dstStep,
                                                              PrimSize size, const float* weights, int32_t kernelSize) {
    using namespace PRIM_NS::gauss::local;
    if (size.height < 1) return kPrimOk;
    // Kept for the pointer test; the loads here accept any address.
    (void)PRIM_FN(primPtrsMisaligned32)(rows, size.height + kernelSize - 1);
    const int64_t k = kernelSize, w = size.width, n = size.height;
    const int64_t blocksEnd = 64 * (w / 64);
    for (int64_t y = 0; y < n;) {
        const float* const* r = rows + y;
        float* d = dst + y * int64_t(dstStep);
        const bool pair = y + 1 < n;
        // Every column has the same order: whole blocks of 64 first, two
        // output rows together where there are two (row t is tap t of the
        // first and tap t - 1 of the second).
        if (pair) {
            float* d1 = d + dstStep;
            for (int64_t x = 0; x < blocksEnd; x += 64) {
                __m512 a[4], b[4];
                const __m512 w0 = W16(weights, 0), w1 = W16(weights, 1);
#pragma GCC unroll 16
                for (int j = 0; j < 4; ++j) {
                    const __m512 v1 = _mm512_loadu_ps(r[1] + x + 16 * j);
                    a[j] = _mm512_fmadd_ps(w1, v1, _mm512_mul_ps(w0, _mm512_loadu_ps(r[0] + x + 16 * j)));
                    b[j] = _mm512_mul_ps(w0, v1);
                }
                for (int64_t t = 2; t < k; ++t) {
                    const __m512 wa = W16(weights, t), wb = W16(weights, t - 1);
                    const float* row = r[t] + x;
#pragma GCC unroll 16
                    for (int j = 0; j < 4; ++j) {
                        const __m512 v = _mm512_loadu_ps(row + 16 * j);
                        a[j] = _mm512_fmadd_ps(wa, v, a[j]);
                        b[j] = _mm512_fmadd_ps(wb, v, b[j]);
                    }
                }
                const __m512 wk = W16(weights, k - 1);
#pragma GCC unroll 16
                for (int j = 0; j < 4; ++j) {
                    b[j] = _mm512_fmadd_ps(wk, _mm512_loadu_ps(r[k] + x + 16 * j), b[j]);
                    _mm512_storeu_ps(d + x + 16 * j, a[j]);
                    _mm512_storeu_ps(d1 + x + 16 * j, b[j]);
                }
            }
        } else {
            for (int64_t x = 0; x < blocksEnd; x += 64) {
                __m512 acc[4];
#pragma GCC unroll 16
                for (int j = 0; j < 4; ++j) acc[j] = _mm512_mul_ps(W16(weights, 0), _mm512_loadu_ps(r[0] + x + 16 * j));
                for (int64_t t = 1; t < k; ++t) {
                    const __m512 wt = W16(weights, t);
                    const float* row = r[t] + x;
#pragma GCC unroll 16
                    for (int j = 0; j < 4; ++j) acc[j] = _mm512_fmadd_ps(wt, _mm512_loadu_ps(row + 16 * j), acc[j]);
                }
#pragma GCC unroll 16
                for (int j = 0; j < 4; ++j) _mm512_storeu_ps(d + x + 16 * j, acc[j]);
            }
        }
        // The rest of each row in blocks of 32, 16 and 8 and a masked tail.
        const int64_t x = blocksEnd;
        for (int64_t yy = y; yy < y + (pair ? 2 : 1) && x < w; ++yy) {
            const float* const* rr = rows + yy;
            ColumnRow(
                w - x, dst + yy * int64_t(dstStep) + x,
                [&](auto ld) {
                    __m512 s = _mm512_mul_ps(W16(weights, 0), ld(rr[0] + x));
                    for (int64_t t = 1; t < k; ++t) s = _mm512_fmadd_ps(W16(weights, t), ld(rr[t] + x), s);
                    return s;
                },
                [&](auto ld) {
                    __m256 s = _mm256_mul_ps(W(weights, 0), ld(rr[0] + x));
                    for (int64_t t = 1; t < k; ++t) s = _mm256_fmadd_ps(W(weights, t), ld(rr[t] + x), s);
                    return s;
                });
        }
        y += pair ? 2 : 1;
    }
    return kPrimOk;
}
