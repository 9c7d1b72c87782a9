// Double-precision pieces of the border convolution (SSSE3, SSE4, AVX, AVX2):
// the tap-group 2-D kernels and the one-column filter with its fast routine.
// One source; every output is a sum in one fixed order, whatever lane or
// step computes it:
//   store kernels  the first product, then every further tap of kernel row 0
//                  and of the rows below, columns left to right (the 3 x 3
//                  store of the SSE builds starts from +0.0 instead);
//   add kernels    the destination value, then the taps in the same order,
//                  a group of three adding first, third, then middle.
// The AVX2 build fuses each product into the running value in its vector
// steps; its single-output tail multiplies and then adds.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_core.h"
#include "prims/conv/prim_conv_internal.h"

#if PRIM_TARGET <= PRIM_TARGET_AVX2

namespace PRIM_NS {
namespace {

constexpr bool kF64Fused = PRIM_TARGET == PRIM_TARGET_AVX2;
constexpr bool kF64Wide = PRIM_TARGET >= PRIM_TARGET_AVX;

template <int N>
struct F64Vec;
#if PRIM_TARGET >= PRIM_TARGET_AVX
template <>
struct F64Vec<4> {
    typedef __m256d T;
    static T load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, T v) { _mm256_storeu_pd(p, v); }
    static T splat(double v) { return _mm256_set1_pd(v); }
    static T zero() { return _mm256_setzero_pd(); }
    static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
    static T add(T a, T b) { return _mm256_add_pd(a, b); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static T madd(T a, T b, T c) { return _mm256_fmadd_pd(a, b, c); }
#else
    static T madd(T a, T b, T c) { return _mm256_add_pd(_mm256_mul_pd(a, b), c); }
#endif
};
#endif
template <>
struct F64Vec<2> {
    typedef __m128d T;
    static T load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, T v) { _mm_storeu_pd(p, v); }
    static T splat(double v) { return _mm_set1_pd(v); }
    static T zero() { return _mm_setzero_pd(); }
    static T mul(T a, T b) { return _mm_mul_pd(a, b); }
    static T add(T a, T b) { return _mm_add_pd(a, b); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    static T madd(T a, T b, T c) { return _mm_fmadd_pd(a, b, c); }
#else
    static T madd(T a, T b, T c) { return _mm_add_pd(_mm_mul_pd(a, b), c); }
#endif
};
// The single-output tail: multiply, then add, in every build.
template <>
struct F64Vec<1> {
    typedef double T;
    static T load(const double* p) { return *p; }
    static void store(double* p, T v) { *p = v; }
    static T splat(double v) { return v; }
    static T zero() { return 0.0; }
    static T mul(T a, T b) { return a * b; }
    static T add(T a, T b) { return a + b; }
    static T madd(T a, T b, T c) { return a * b + c; }
};

// One tap added to the running value: fused in the vector steps of the AVX2
// build, a rounded product and a rounded sum everywhere else.
template <int N>
inline typename F64Vec<N>::T f64Tap(typename F64Vec<N>::T acc, const double* s, double k) {
    typedef F64Vec<N> V;
    if (kF64Fused && N > 1) return V::madd(V::splat(k), V::load(s), acc);
    return V::add(acc, V::mul(V::splat(k), V::load(s)));
}

enum F64Mode { kF64Store, kF64StoreFromZero, kF64Add, kF64AddMidLast };

// Taps 0..m-1 of one kernel row: source at s[t], weight at k[-t].
template <int N, bool MidLast>
inline typename F64Vec<N>::T f64Row(typename F64Vec<N>::T acc, const double* s, const double* k, int32_t t0,
                                    int32_t m) {
    if (MidLast) {
        for (int32_t t = 0; t + 2 < m; t += 3) {
            acc = f64Tap<N>(acc, s + t, k[-t]);
            acc = f64Tap<N>(acc, s + t + 2, k[-t - 2]);
            acc = f64Tap<N>(acc, s + t + 1, k[-t - 1]);
        }
        return acc;
    }
    for (int32_t t = t0; t < m; ++t) acc = f64Tap<N>(acc, s + t, k[-t]);
    return acc;
}

// N outputs of one row: window columns base..base+m-1 of every kernel row,
// kernel row 0 of the window weighted by kernel row kh-1; `krow` is the
// weight of window column `base` in the kernel's last row.
template <int N, F64Mode Mode>
inline void f64Outputs(const double* win, ptrdiff_t stride, double* d, const double* krow, int32_t kw, int32_t kh,
                       int32_t m) {
    typedef F64Vec<N> V;
    typename V::T acc;
    int32_t t0 = 0;
    if (Mode == kF64Store) {
        acc = V::mul(V::splat(krow[0]), V::load(win));
        t0 = 1;
    } else if (Mode == kF64StoreFromZero) {
        acc = V::zero();
    } else {
        acc = V::load(d);
    }
    constexpr bool kMid = Mode == kF64AddMidLast;
    for (int32_t r = 0; r < kh; ++r) {
        acc = f64Row<N, kMid>(acc, win + r * stride, krow - ptrdiff_t(r) * kw, t0, m);
        t0 = 0;
    }
    V::store(d, acc);
}

template <F64Mode Mode>
void f64Pass(const double* src, int32_t srcStep, double* dst, int32_t dstStep, int32_t width, int32_t height,
             const double* krow, int32_t kw, int32_t kh, int32_t m) {
    const ptrdiff_t ss = srcStep / 8, ds = dstStep / 8;
    for (int32_t y = 0; y < height; ++y) {
        const double* s = src + y * ss;
        double* d = dst + y * ds;
        int32_t x = 0;
        if (kF64Wide)
            for (; x + 4 <= width; x += 4) f64Outputs<kF64Wide ? 4 : 2, Mode>(s + x, ss, d + x, krow, kw, kh, m);
        for (; x + 2 <= width; x += 2) f64Outputs<2, Mode>(s + x, ss, d + x, krow, kw, kh, m);
        if (x < width) f64Outputs<1, Mode>(s + x, ss, d + x, krow, kw, kh, m);
    }
}

// Store: window columns 0..n-1, column j weighted by k[kh-1-i][kw-1-j].
inline void f64Store(const double* src, int32_t srcStep, double* dst, int32_t dstStep, int32_t width, int32_t height,
                     const double* kernel, int32_t n, int32_t kh, int32_t kw, bool fromZero) {
    const double* krow = kernel + ptrdiff_t(kh - 1) * kw + (kw - 1);
    if (fromZero)
        f64Pass<kF64StoreFromZero>(src, srcStep, dst, dstStep, width, height, krow, kw, kh, n);
    else
        f64Pass<kF64Store>(src, srcStep, dst, dstStep, width, height, krow, kw, kh, n);
}

// Add over window columns 0..n-1 with k[kh-1-i][n-1-j]: with n = kw the whole
// convolution added to the destination.
inline void f64AddLeft(const double* src, int32_t srcStep, double* dst, int32_t dstStep, int32_t width, int32_t height,
                       const double* kernel, int32_t n, int32_t kh, int32_t kw) {
    f64Pass<kF64Add>(src, srcStep, dst, dstStep, width, height, kernel + ptrdiff_t(kh - 1) * kw + (n - 1), kw, kh, n);
}

// Add over the last n window columns, k[kh-1-i][kw-1-j].
template <bool MidLast>
inline void f64AddRight(const double* src, int32_t srcStep, double* dst, int32_t dstStep, int32_t width, int32_t height,
                        const double* kernel, int32_t n, int32_t kh, int32_t kw) {
    f64Pass<MidLast ? kF64AddMidLast : kF64Add>(src + (kw - n), srcStep, dst, dstStep, width, height,
                                                kernel + ptrdiff_t(kh - 1) * kw + (n - 1), kw, kh, n);
}

// ---- Column filter ----

// Four columns from +0.0: even and odd kernel rows in two sums, joined, and
// the last row of an odd height added after them (multiply, then add).
template <int N>
inline void f64ColumnOwn(const double* s, ptrdiff_t ss, double* d, const double* last, int32_t kh) {
    typedef F64Vec<N> V;
    typename V::T e = V::zero(), o = V::zero();
    const int32_t even = kh & ~1;
    for (int32_t j = 0; j < even; j += 2) {
        e = f64Tap<N>(e, s + j * ss, last[-j]);
        o = f64Tap<N>(o, s + (j + 1) * ss, last[-j - 1]);
    }
    typename V::T r = V::add(e, o);
    if (kh & 1) r = V::add(r, V::mul(V::splat(last[-even]), V::load(s + even * ss)));
    V::store(d, r);
}

// One column alone: eight partial sums over blocks of eight rows (fused in
// the AVX2 build, like its two-lane sums), then the rest one at a time.
inline double f64ColumnSingle(const double* s, ptrdiff_t ss, const double* last, int32_t kh) {
    double a = 0.0;
    int32_t j = 0;
    if (kh >= 8) {
        double P[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (; j + 8 <= kh; j += 8)
            for (int m = 0; m < 8; ++m)
                P[m] =
                    kF64Fused ? std::fma(last[-j - m], s[(j + m) * ss], P[m]) : P[m] + last[-j - m] * s[(j + m) * ss];
        a = ((P[0] + P[2]) + (P[4] + P[6])) + ((P[1] + P[3]) + (P[5] + P[7]));
    }
    for (; j < kh; ++j) a = a + last[-j] * s[j * ss];
    return a;
}

// Fast routine: every output the sum of its products in row order, from the
// first product (heights 3 and 5) or from +0.0 (other heights); tap j at
// taps[j * ts]. The AVX2 build fuses every product after the first.
template <int N>
inline typename F64Vec<N>::T f64FastSum(const double* s, ptrdiff_t ss, const double* taps, int32_t ts, int32_t kh) {
    typedef F64Vec<N> V;
    typename V::T a = V::zero();
    int32_t j = 0;
    if (kh == 3 || kh == 5) {
        a = V::mul(V::splat(taps[0]), V::load(s));
        j = 1;
    }
    for (; j < kh; ++j) {
        const typename V::T k = V::splat(taps[j * ts]), w = V::load(s + j * ss);
        a = kF64Fused ? V::madd(k, w, a) : V::add(a, V::mul(k, w));
    }
    return a;
}

template <>
inline double f64FastSum<1>(const double* s, ptrdiff_t ss, const double* taps, int32_t ts, int32_t kh) {
    double a = 0.0;
    int32_t j = 0;
    if (kh == 3 || kh == 5) {
        a = taps[0] * s[0];
        j = 1;
    }
    for (; j < kh; ++j) a = kF64Fused ? std::fma(taps[j * ts], s[j * ss], a) : a + taps[j * ts] * s[j * ss];
    return a;
}

}  // namespace
}  // namespace PRIM_NS

#define PRIM_F64_TAPS_ARGS                                                                            \
    (const double* src, int32_t srcStep, double* dst, int32_t dstStep, int32_t width, int32_t height, \
     const double* kernel, int32_t n, int32_t kh, int32_t kw)
#define PRIM_F64_STORE(name, fromZero)                                                             \
    extern "C" int32_t PRIM_FN(name) PRIM_F64_TAPS_ARGS {                                          \
        PRIM_NS::f64Store(src, srcStep, dst, dstStep, width, height, kernel, n, kh, kw, fromZero); \
        return 0;                                                                                  \
    }
#define PRIM_F64_ADD_LEFT(name)                                                            \
    extern "C" int32_t PRIM_FN(name) PRIM_F64_TAPS_ARGS {                                  \
        PRIM_NS::f64AddLeft(src, srcStep, dst, dstStep, width, height, kernel, n, kh, kw); \
        return 0;                                                                          \
    }
#define PRIM_F64_ADD_RIGHT(name, midLast)                                                            \
    extern "C" int32_t PRIM_FN(name) PRIM_F64_TAPS_ARGS {                                            \
        PRIM_NS::f64AddRight<midLast>(src, srcStep, dst, dstStep, width, height, kernel, n, kh, kw); \
        return 0;                                                                                    \
    }

#if PRIM_TARGET == PRIM_TARGET_SSE4
PRIM_F64_STORE(primFilter2DTaps1Set64f, false)
PRIM_F64_STORE(primFilter2DTaps3Set64f, n == 3 && kh == 3)
PRIM_F64_STORE(primFilter2DTaps4Set64f, false)
PRIM_F64_STORE(primFilter2DTaps5Set64f, false)
PRIM_F64_ADD_LEFT(primFilter2DTaps1Add64f)
PRIM_F64_ADD_RIGHT(primFilter2DTaps3Add64f, true)
PRIM_F64_ADD_LEFT(primFilter2DTaps4Add64f)
PRIM_F64_ADD_RIGHT(primFilter2DTaps5Add64f, false)
extern "C" const PrimFilter2DTap64fFn PRIM_FN(primFilter2DSetTable64f)[5] = {
    PRIM_FN(primFilter2DTaps1Set64f), PRIM_FN(primFilter2DTaps1Set64f), PRIM_FN(primFilter2DTaps3Set64f),
    PRIM_FN(primFilter2DTaps4Set64f), PRIM_FN(primFilter2DTaps5Set64f)};
extern "C" const PrimFilter2DTap64fFn PRIM_FN(primFilter2DAddTable64f)[5] = {
    PRIM_FN(primFilter2DTaps1Add64f), PRIM_FN(primFilter2DTaps1Add64f), PRIM_FN(primFilter2DTaps3Add64f),
    PRIM_FN(primFilter2DTaps4Add64f), PRIM_FN(primFilter2DTaps5Add64f)};
#else
PRIM_F64_STORE(primFilter2DStore1Tap64f, false)
PRIM_F64_STORE(primFilter2DStore3Tap64f, PRIM_TARGET == PRIM_TARGET_SSSE3 && n == 3 && kh == 3)
PRIM_F64_STORE(primFilter2DStore4Tap64f, false)
PRIM_F64_STORE(primFilter2DStore5Tap64f, false)
PRIM_F64_ADD_LEFT(primFilter2DAdd1Tap64f)
PRIM_F64_ADD_RIGHT(primFilter2DAdd3Tap64f, true)
PRIM_F64_ADD_LEFT(primFilter2DAdd4Tap64f)
PRIM_F64_ADD_RIGHT(primFilter2DAdd5Tap64f, false)
extern "C" const PrimFilter2DTap64fFn PRIM_FN(primFilter2D64fTable)[10] = {
    PRIM_FN(primFilter2DStore1Tap64f), PRIM_FN(primFilter2DStore1Tap64f), PRIM_FN(primFilter2DStore3Tap64f),
    PRIM_FN(primFilter2DStore4Tap64f), PRIM_FN(primFilter2DStore5Tap64f), PRIM_FN(primFilter2DAdd1Tap64f),
    PRIM_FN(primFilter2DAdd1Tap64f),   PRIM_FN(primFilter2DAdd3Tap64f),   PRIM_FN(primFilter2DAdd4Tap64f),
    PRIM_FN(primFilter2DAdd5Tap64f)};
#endif
#undef PRIM_F64_STORE
#undef PRIM_F64_ADD_LEFT
#undef PRIM_F64_ADD_RIGHT
#undef PRIM_F64_TAPS_ARGS

extern "C" int32_t PRIM_FN(primFilterColumnFast64f)(const double* src, int32_t srcStep, double* dst, int32_t dstStep,
                                                    int32_t width, int32_t height, const double* kernelEnd, int32_t kh,
                                                    uint8_t* work) {
    using namespace PRIM_NS;
    if (kh < 3) return 0;
    int32_t cache = 0;
    const bool known = primGetMaxCacheSize(&cache) == kPrimOk;
    const bool large = known && int64_t(width) * 16 * height >= int64_t(cache);
    const bool aligned = ((reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst)) & 7) == 0 &&
                         ((srcStep | dstStep) & 15) == 0;
    const bool stream = aligned && large;
    // Taps in window-row order; height 3 keeps them in registers, the others
    // go to the work area, each twice.
    double three[3];
    const double* taps = three;
    int32_t ts = 1;
    if (kh == 3) {
        for (int j = 0; j < 3; ++j) three[j] = kernelEnd[-j];
    } else {
        double* pairs = reinterpret_cast<double*>(work);
        for (int32_t v = 0; v < kh; ++v) pairs[2 * v] = pairs[2 * v + 1] = kernelEnd[-v];
        taps = pairs;
        ts = 2;
    }
    const ptrdiff_t ss = srcStep / 8, ds = dstStep / 8;
    for (int32_t y = 0; y < height; ++y) {
        const double* s = src + y * ss;
        double* d = dst + y * ds;
        int32_t x = 0;
        // Aligned rows starting at 8 mod 16 peel one output for the stores.
        if (aligned && (reinterpret_cast<uintptr_t>(d) & 15)) {
            d[0] = f64FastSum<1>(s, ss, taps, ts, kh);
            x = 1;
        }
        for (; x + 4 <= width; x += 4) {
            const __m128d lo = f64FastSum<2>(s + x, ss, taps, ts, kh);
            const __m128d hi = f64FastSum<2>(s + x + 2, ss, taps, ts, kh);
            if (stream) {
                _mm_stream_pd(d + x, lo);
                _mm_stream_pd(d + x + 2, hi);
            } else {
                _mm_storeu_pd(d + x, lo);
                _mm_storeu_pd(d + x + 2, hi);
            }
        }
        for (; x < width; ++x) d[x] = f64FastSum<1>(s + x, ss, taps, ts, kh);
    }
    if (stream) _mm_sfence();
    return 1;
}

extern "C" PrimStatus PRIM_FN(primFilterColumn64f)(const double* src, int32_t srcStep, double* dst, int32_t dstStep,
                                                   PrimSize roi, const double* kernel, int32_t kh, uint8_t* work) {
    using namespace PRIM_NS;
    if (!src || !dst || !kernel) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1 || kh < 1) return kPrimErrSize;
    if (int64_t(srcStep) < int64_t(roi.width) * 8 || int64_t(dstStep) < int64_t(roi.width) * 8) return kPrimErrStep;
    // A step between whole elements would move rows to places never meant.
    if ((srcStep | dstStep) & 7) return kPrimErrStep;
    if (kh > 2 && roi.width > 15 && work &&
        PRIM_FN(primFilterColumnFast64f)(src, srcStep, dst, dstStep, roi.width, roi.height, kernel + kh - 1, kh, work))
        return kPrimOk;
    const ptrdiff_t ss = srcStep / 8, ds = dstStep / 8;
    const double* last = kernel + kh - 1;
    const int32_t blocks = roi.width & ~3;
    for (int32_t y = 0; y < roi.height; ++y) {
        const double* s = src + y * ss;
        double* d = dst + y * ds;
        for (int32_t x = 0; x < blocks; x += 4) {
            if (kF64Wide) {
                f64ColumnOwn<kF64Wide ? 4 : 2>(s + x, ss, d + x, last, kh);
            } else {
                f64ColumnOwn<2>(s + x, ss, d + x, last, kh);
                f64ColumnOwn<2>(s + x + 2, ss, d + x + 2, last, kh);
            }
        }
        for (int32_t x = blocks; x < roi.width; ++x) d[x] = f64ColumnSingle(s + x, ss, last, kh);
    }
    return kPrimOk;
}

#endif  // PRIM_TARGET <= PRIM_TARGET_AVX2
