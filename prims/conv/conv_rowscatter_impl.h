// Two-dimensional one-channel 32f kernels of the SSSE3, SSE4, AVX and AVX2
// builds: one row-scatter implementation with one set of sum trees.
//
// Source rows are visited once each, top to bottom; each is multiplied by
// every kernel row that uses it and stored into or added to the destination
// row it feeds, so the destination holds the partial sums. Per output pixel
// the kernel rows therefore arrive in order 0 .. kh - 1 (for kernels of 8 or
// more taps: every 8-tap block of every row first, then the remainder taps of
// every row), each joined by its fixed tree. The trees are per pixel, so the
// vector width (4 lanes in the SSE builds, 8 in the AVX builds) and the step
// that computes a pixel never change a bit, and all four builds agree.
//
// Every load of a window reads exactly the floats that window needs (shifted
// windows are loaded from their own address), so a row is never read past
// column W + w - 2 and nothing before the window is read.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/conv/prim_conv_internal.h"

#if PRIM_TARGET <= PRIM_TARGET_AVX2

namespace PRIM_NS {
namespace {

// Store form of a w-tap row product (P_t the rounded products).
template <int w, class T>
inline T rsStoreTree(const T* p) {
    if constexpr (w == 1) {
        return p[0];
    } else if constexpr (w == 2) {
        return p[0] + p[1];
    } else if constexpr (w == 3) {
        return p[0] + (p[1] + p[2]);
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

// Add form: where the destination's value d joins differs by width.
template <int w, class T>
inline T rsAddTree(const T* p, T d) {
    if constexpr (w == 1) {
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

// One row product: taps k[0], k[-1], ... k[-(w - 1)] over source row s into
// destination row d, W outputs.
template <int w, bool add>
inline void rsRow(const float* s, float* d, int32_t W, const float* k) {
    float k1[w];
    __m128 k4[w];
#pragma GCC unroll 8
    for (int t = 0; t < w; ++t) {
        k1[t] = k[-t];
        k4[t] = _mm_set1_ps(k1[t]);
    }
    int32_t x = 0;
#if PRIM_TARGET >= PRIM_TARGET_AVX
    __m256 k8[w];
#pragma GCC unroll 8
    for (int t = 0; t < w; ++t) k8[t] = _mm256_set1_ps(k1[t]);
    for (; x + 16 <= W; x += 16) {
        __m256 p0[w], p1[w];
#pragma GCC unroll 8
        for (int t = 0; t < w; ++t) {
            p0[t] = k8[t] * _mm256_loadu_ps(s + x + t);
            p1[t] = k8[t] * _mm256_loadu_ps(s + x + 8 + t);
        }
        __m256 r0, r1;
        if constexpr (add) {
            r0 = rsAddTree<w>(p0, _mm256_loadu_ps(d + x));
            r1 = rsAddTree<w>(p1, _mm256_loadu_ps(d + x + 8));
        } else {
            r0 = rsStoreTree<w>(p0);
            r1 = rsStoreTree<w>(p1);
        }
        _mm256_storeu_ps(d + x, r0);
        _mm256_storeu_ps(d + x + 8, r1);
    }
    if (x + 8 <= W) {
        __m256 p0[w];
#pragma GCC unroll 8
        for (int t = 0; t < w; ++t) p0[t] = k8[t] * _mm256_loadu_ps(s + x + t);
        const __m256 r0 = add ? rsAddTree<w>(p0, _mm256_loadu_ps(d + x)) : rsStoreTree<w>(p0);
        _mm256_storeu_ps(d + x, r0);
        x += 8;
    }
#else
    for (; x + 8 <= W; x += 8) {
        __m128 p0[w], p1[w];
#pragma GCC unroll 8
        for (int t = 0; t < w; ++t) {
            p0[t] = k4[t] * _mm_loadu_ps(s + x + t);
            p1[t] = k4[t] * _mm_loadu_ps(s + x + 4 + t);
        }
        __m128 r0, r1;
        if constexpr (add) {
            r0 = rsAddTree<w>(p0, _mm_loadu_ps(d + x));
            r1 = rsAddTree<w>(p1, _mm_loadu_ps(d + x + 4));
        } else {
            r0 = rsStoreTree<w>(p0);
            r1 = rsStoreTree<w>(p1);
        }
        _mm_storeu_ps(d + x, r0);
        _mm_storeu_ps(d + x + 4, r1);
    }
#endif
    if (x + 4 <= W) {
        __m128 p0[w];
#pragma GCC unroll 8
        for (int t = 0; t < w; ++t) p0[t] = k4[t] * _mm_loadu_ps(s + x + t);
        const __m128 r0 = add ? rsAddTree<w>(p0, _mm_loadu_ps(d + x)) : rsStoreTree<w>(p0);
        _mm_storeu_ps(d + x, r0);
        x += 4;
    }
    if (x + 2 <= W) {
        __m128 p0[w];
#pragma GCC unroll 8
        for (int t = 0; t < w; ++t) p0[t] = k4[t] * rsLoad2(s + x + t);
        const __m128 r0 = add ? rsAddTree<w>(p0, rsLoad2(d + x)) : rsStoreTree<w>(p0);
        rsStore2(d + x, r0);
        x += 2;
    }
    if (x < W) {
        float p0[w];
#pragma GCC unroll 8
        for (int t = 0; t < w; ++t) p0[t] = k1[t] * s[x + t];
        d[x] = add ? rsAddTree<w>(p0, d[x]) : rsStoreTree<w>(p0);
    }
}

// The row-scatter pass of a w-tap kernel. k0 is tap 0 of kernel row 0; row r
// of the kernel starts kStride floats before row r - 1.
template <int w>
void rsNarrow(const float* src, ptrdiff_t ss, float* dst, ptrdiff_t ds, int32_t W, int32_t H, const float* k0,
              ptrdiff_t kStride, int32_t kh, bool store) {
    if (W <= 0 || H <= 0 || kh <= 0) return;
    const int64_t lastSrc = int64_t(H) + kh - 2;
    for (int64_t s = 0; s <= lastSrc; ++s) {
        const int64_t kFirst = s >= H ? s - H + 1 : 0;
        const int64_t kEnd = s < kh - 1 ? s : kh - 1;
        const float* srow = src + s * ss;
        for (int64_t k = kFirst; k <= kEnd; ++k) {
            float* drow = dst + (s - k) * ds;
            const float* kr = k0 - k * kStride;
            if (store && k == 0)
                rsRow<w, false>(srow, drow, W, kr);
            else
                rsRow<w, true>(srow, drow, W, kr);
        }
    }
}

// The 8-tap blocks of a kernel kw >= 8 wide: per (source row, kernel row) the
// blocks in order; block 0 of kernel row 0 stores.
void rsBlock(const float* src, ptrdiff_t ss, float* dst, ptrdiff_t ds, int32_t W, int32_t H, const float* k0,
             ptrdiff_t kStride, int32_t kw, int32_t kh) {
    const int32_t blocks = kw / 8;
    if (W <= 0 || H <= 0 || kh <= 0 || blocks <= 0) return;
    const int64_t lastSrc = int64_t(H) + kh - 2;
    for (int64_t s = 0; s <= lastSrc; ++s) {
        const int64_t kFirst = s >= H ? s - H + 1 : 0;
        const int64_t kEnd = s < kh - 1 ? s : kh - 1;
        const float* srow = src + s * ss;
        for (int64_t k = kFirst; k <= kEnd; ++k) {
            float* drow = dst + (s - k) * ds;
            const float* kr = k0 - k * kStride;
            for (int32_t b = 0; b < blocks; ++b) {
                if (k == 0 && b == 0)
                    rsRow<8, false>(srow, drow, W, kr);
                else
                    rsRow<8, true>(srow + 8 * b, drow, W, kr - 8 * b);
            }
        }
    }
}

}  // namespace
}  // namespace PRIM_NS

#if PRIM_TARGET <= PRIM_TARGET_SSE4

// SSE builds: `kernel` is the fourth-last reversed tap, so tap j of kernel row
// r is kernel[3 - j - r * kernelStep]. One implementation serves the aligned
// and the any-alignment names.
#define PRIM_CONV_RS_SSE_NARROW(w, set)                                                                    \
    extern "C" void PRIM_FN(primFilter2DFullW##w##Kernel32fC1##set)(                                       \
        const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, const float* kernel, \
        int32_t kernelStep, PrimSize kernelSize, int32_t storeFirst) {                                     \
        PRIM_NS::rsNarrow<w>(src, srcStep, dst, dstStep, roi.width, roi.height, kernel + 3, kernelStep,    \
                             kernelSize.height, storeFirst != 0);                                          \
    }
#define PRIM_CONV_RS_SSE_SETS(w) PRIM_CONV_RS_SSE_NARROW(w, A) PRIM_CONV_RS_SSE_NARROW(w, U)
PRIM_CONV_RS_SSE_SETS(1)
PRIM_CONV_RS_SSE_SETS(2)
PRIM_CONV_RS_SSE_SETS(3)
PRIM_CONV_RS_SSE_SETS(4)
PRIM_CONV_RS_SSE_SETS(5)
PRIM_CONV_RS_SSE_SETS(6)
PRIM_CONV_RS_SSE_SETS(7)
#undef PRIM_CONV_RS_SSE_SETS
#undef PRIM_CONV_RS_SSE_NARROW

extern "C" void PRIM_FN(primFilter2DFullBlock8Kernel32fC1A)(const float* src, int32_t srcStep, float* dst,
                                                            int32_t dstStep, PrimSize roi, const float* kernel,
                                                            int32_t kernelStep, PrimSize kernelSize) {
    PRIM_NS::rsBlock(src, srcStep, dst, dstStep, roi.width, roi.height, kernel + 3, kernelStep, kernelSize.width,
                     kernelSize.height);
}
extern "C" void PRIM_FN(primFilter2DFullBlock8Kernel32fC1U)(const float* src, int32_t srcStep, float* dst,
                                                            int32_t dstStep, PrimSize roi, const float* kernel,
                                                            int32_t kernelStep, PrimSize kernelSize) {
    PRIM_NS::rsBlock(src, srcStep, dst, dstStep, roi.width, roi.height, kernel + 3, kernelStep, kernelSize.width,
                     kernelSize.height);
}

namespace PRIM_NS {
namespace {
typedef void (*RsSseNarrowFn)(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize,
                              int32_t);
typedef void (*RsSseBlockFn)(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize);
// [aligned set][taps]; taps 0 shares the 1-tap kernel.
const RsSseNarrowFn kRsSseNarrow[2][8] = {
    {PRIM_FN(primFilter2DFullW1Kernel32fC1U), PRIM_FN(primFilter2DFullW1Kernel32fC1U),
     PRIM_FN(primFilter2DFullW2Kernel32fC1U), PRIM_FN(primFilter2DFullW3Kernel32fC1U),
     PRIM_FN(primFilter2DFullW4Kernel32fC1U), PRIM_FN(primFilter2DFullW5Kernel32fC1U),
     PRIM_FN(primFilter2DFullW6Kernel32fC1U), PRIM_FN(primFilter2DFullW7Kernel32fC1U)},
    {PRIM_FN(primFilter2DFullW1Kernel32fC1A), PRIM_FN(primFilter2DFullW1Kernel32fC1A),
     PRIM_FN(primFilter2DFullW2Kernel32fC1A), PRIM_FN(primFilter2DFullW3Kernel32fC1A),
     PRIM_FN(primFilter2DFullW4Kernel32fC1A), PRIM_FN(primFilter2DFullW5Kernel32fC1A),
     PRIM_FN(primFilter2DFullW6Kernel32fC1A), PRIM_FN(primFilter2DFullW7Kernel32fC1A)},
};
const RsSseBlockFn kRsSseBlock[2] = {PRIM_FN(primFilter2DFullBlock8Kernel32fC1U),
                                     PRIM_FN(primFilter2DFullBlock8Kernel32fC1A)};
}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primFilter2DFull32fC1)(const float* src, int32_t srcStep, PrimSize roi, const float* kernel,
                                               int32_t kernelStep, PrimSize kernelSize, float* dst, int32_t dstStep) {
    const int32_t ss = srcStep >> 2;
    const int32_t ds = dstStep >> 2;
    const uint64_t bits = uint64_t(reinterpret_cast<uintptr_t>(src)) | uint64_t(reinterpret_cast<uintptr_t>(dst)) |
                          uint64_t(int64_t(srcStep)) | uint64_t(int64_t(dstStep));
    const int set = (bits & 15) == 0 ? 1 : 0;
    const int32_t kw = kernelSize.width;
    if (kw < 0) return;
    if (kw <= 7) {
        PRIM_NS::kRsSseNarrow[set][kw](src, ss, dst, ds, roi, kernel, kernelStep, kernelSize, 1);
        return;
    }
    PRIM_NS::kRsSseBlock[set](src, ss, dst, ds, roi, kernel, kernelStep, kernelSize);
    const int32_t done = 8 * (kw / 8);
    const int32_t rest = kw & 7;
    if (rest != 0)
        PRIM_NS::kRsSseNarrow[set][rest](src + done, ss, dst, ds, roi, kernel - done, kernelStep, kernelSize, 0);
}

#else  // AVX, AVX2

// AVX builds: `kernelLast` is the last reversed tap; tap j of kernel row r is
// kernelLast[-(r * kernelStride + j)].
#define PRIM_CONV_RS_AVX_NARROW(w)                                                                             \
    extern "C" void PRIM_FN(primFilter2DFullKernel32fC1W##w)(                                                  \
        const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, const float* kernelLast, \
        int32_t kernelStride, PrimSize kernelSize, int32_t initDst) {                                          \
        PRIM_NS::rsNarrow<w>(src, srcStep, dst, dstStep, roi.width, roi.height, kernelLast, kernelStride,      \
                             kernelSize.height, initDst != 0);                                                 \
    }
PRIM_CONV_RS_AVX_NARROW(1)
PRIM_CONV_RS_AVX_NARROW(2)
PRIM_CONV_RS_AVX_NARROW(3)
PRIM_CONV_RS_AVX_NARROW(4)
PRIM_CONV_RS_AVX_NARROW(5)
PRIM_CONV_RS_AVX_NARROW(6)
PRIM_CONV_RS_AVX_NARROW(7)
#undef PRIM_CONV_RS_AVX_NARROW

extern "C" void PRIM_FN(primFilter2DFullBlockKernel32fC1)(const float* src, int32_t srcStep, float* dst,
                                                          int32_t dstStep, PrimSize roi, const float* kernelLast,
                                                          int32_t kernelStride, PrimSize kernelSize) {
    PRIM_NS::rsBlock(src, srcStep, dst, dstStep, roi.width, roi.height, kernelLast, kernelStride, kernelSize.width,
                     kernelSize.height);
}

namespace PRIM_NS {
namespace {
typedef void (*RsAvxNarrowFn)(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize,
                              int32_t);
const RsAvxNarrowFn kRsAvxNarrow[8] = {PRIM_FN(primFilter2DFullKernel32fC1W1), PRIM_FN(primFilter2DFullKernel32fC1W1),
                                       PRIM_FN(primFilter2DFullKernel32fC1W2), PRIM_FN(primFilter2DFullKernel32fC1W3),
                                       PRIM_FN(primFilter2DFullKernel32fC1W4), PRIM_FN(primFilter2DFullKernel32fC1W5),
                                       PRIM_FN(primFilter2DFullKernel32fC1W6), PRIM_FN(primFilter2DFullKernel32fC1W7)};
}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primFilter2DFull32fC1)(const float* src, int32_t srcStep, PrimSize roi, const float* kernelLast,
                                               int32_t kernelStride, PrimSize kernelSize, float* dst, int32_t dstStep) {
    const int32_t ss = srcStep >> 2;
    const int32_t ds = dstStep >> 2;
    const int32_t kw = kernelSize.width;
    if (kw < 0) return;
    if (kw <= 7) {
        PRIM_NS::kRsAvxNarrow[kw](src, ss, dst, ds, roi, kernelLast, kernelStride, kernelSize, 1);
        return;
    }
    PRIM_FN(primFilter2DFullBlockKernel32fC1)(src, ss, dst, ds, roi, kernelLast, kernelStride, kernelSize);
    const int32_t done = 8 * (kw / 8);
    const int32_t rest = kw & 7;
    if (rest != 0)
        PRIM_NS::kRsAvxNarrow[rest](src + done, ss, dst, ds, roi, kernelLast - done, kernelStride, kernelSize, 0);
}

#endif  // AVX builds
#endif  // PRIM_TARGET <= AVX2
