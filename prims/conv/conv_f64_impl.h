// Double-precision pieces of the border convolution: in SSSE3, SSE4, AVX and
// AVX2 the tap-group 2-D kernels, the one-column filter with its fast routine
// and the row filter; in every build the run and the driver (the AVX-512 run
// hands every shape to that build's lane kernel).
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
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/core/prim_core.h"
#include "prims/conv/prim_conv_internal.h"

#if PRIM_TARGET <= PRIM_TARGET_AVX2

namespace PRIM_NS {
namespace {

constexpr bool kF64Fused = PRIM_TARGET == PRIM_TARGET_AVX2;
constexpr bool kF64Wide = PRIM_TARGET >= PRIM_TARGET_AVX;

// A double at any byte address: sources need not lie on 8 bytes.
inline double f64Ld(const double* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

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
    static T load(const double* p) { return f64Ld(p); }
    static void store(double* p, T v) { std::memcpy(p, &v, 8); }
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

// One tap on U vectors of outputs side by side (source s + u * N).
template <int N, int U>
inline void f64TapU(typename F64Vec<N>::T (&acc)[U], const double* s, double k) {
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) acc[u] = f64Tap<N>(acc[u], s + u * N, k);
}

// U x N outputs of one row: window columns base..base+m-1 of every kernel
// row, kernel row 0 of the window weighted by kernel row kh-1; `krow` is the
// weight of window column `base` in the kernel's last row. Every output keeps
// its own running value, so the width of the block changes no bit; several
// blocks side by side only overlap their chains.
template <int N, int U, F64Mode Mode>
inline void f64Outputs(const double* win, ptrdiff_t stride, double* d, const double* krow, int32_t kw, int32_t kh,
                       int32_t m) {
    typedef F64Vec<N> V;
    typename V::T acc[U];
    int32_t t0 = 0;
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
        if (Mode == kF64Store) {
            acc[u] = V::mul(V::splat(krow[0]), V::load(win + u * N));
        } else if (Mode == kF64StoreFromZero) {
            acc[u] = V::zero();
        } else {
            acc[u] = V::load(d + u * N);
        }
    }
    if (Mode == kF64Store) t0 = 1;
    for (int32_t r = 0; r < kh; ++r) {
        const double* s = win + r * stride;
        const double* k = krow - ptrdiff_t(r) * kw;
        if (Mode == kF64AddMidLast) {
            for (int32_t t = 0; t + 2 < m; t += 3) {
                f64TapU<N, U>(acc, s + t, k[-t]);
                f64TapU<N, U>(acc, s + t + 2, k[-t - 2]);
                f64TapU<N, U>(acc, s + t + 1, k[-t - 1]);
            }
        } else {
            for (int32_t t = t0; t < m; ++t) f64TapU<N, U>(acc, s + t, k[-t]);
        }
        t0 = 0;
    }
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) V::store(d + u * N, acc[u]);
}

// Two output rows share every window row but their first and last: one load
// of a source vector feeds a tap of each row (kernel rows q and q - 1), which
// halves the loads per product. Each output still takes its taps in the
// order of f64Outputs, so the pairing changes no bit.
template <int N, int U, bool UseA, bool UseB, int First>  // First: 1 row A, 2 row B starts with a product
inline void f64PairTap(typename F64Vec<N>::T (&a)[U], typename F64Vec<N>::T (&b)[U], const double* s, double ka,
                       double kb) {
    typedef F64Vec<N> V;
    const typename V::T KA = V::splat(ka), KB = V::splat(kb);
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
        typename V::T S = V::load(s + u * N);
        // Keep the vector in a register: folded into both products it would
        // be loaded twice.
        if (UseA && UseB) __asm__("" : "+x"(S));
        if (UseA) a[u] = First == 1 ? V::mul(KA, S) : kF64Fused ? V::madd(KA, S, a[u]) : V::add(a[u], V::mul(KA, S));
        if (UseB) b[u] = First == 2 ? V::mul(KB, S) : kF64Fused ? V::madd(KB, S, b[u]) : V::add(b[u], V::mul(KB, S));
    }
}

// One window row: row A weighted by kernel row ka, row B by kb (column t at
// ka[-t], kb[-t]); `first` names the row whose first tap this is (0: none).
template <int N, int U, F64Mode Mode, bool UseA, bool UseB>
inline void f64PairRow(typename F64Vec<N>::T (&a)[U], typename F64Vec<N>::T (&b)[U], const double* s, const double* ka,
                       const double* kb, int32_t m, int first) {
    int32_t t = 0;
    if (first == 1) {
        f64PairTap<N, U, UseA, UseB, 1>(a, b, s, ka[0], kb[0]);
        t = 1;
    } else if (first == 2) {
        f64PairTap<N, U, UseA, UseB, 2>(a, b, s, ka[0], kb[0]);
        t = 1;
    }
    if (Mode == kF64AddMidLast) {
        for (; t + 2 < m; t += 3) {
            f64PairTap<N, U, UseA, UseB, 0>(a, b, s + t, ka[-t], kb[-t]);
            f64PairTap<N, U, UseA, UseB, 0>(a, b, s + t + 2, ka[-t - 2], kb[-t - 2]);
            f64PairTap<N, U, UseA, UseB, 0>(a, b, s + t + 1, ka[-t - 1], kb[-t - 1]);
        }
    } else {
        for (; t < m; ++t) f64PairTap<N, U, UseA, UseB, 0>(a, b, s + t, ka[-t], kb[-t]);
    }
}

// U x N outputs of two rows (d and d + dstride); kh >= 1.
template <int N, int U, F64Mode Mode>
inline void f64Outputs2(const double* win, ptrdiff_t stride, double* d, ptrdiff_t dstride, const double* krow,
                        int32_t kw, int32_t kh, int32_t m) {
    typedef F64Vec<N> V;
    typename V::T a[U], b[U];
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
        const bool add = Mode == kF64Add || Mode == kF64AddMidLast;
        a[u] = add ? V::load(d + u * N) : V::zero();
        b[u] = add ? V::load(d + dstride + u * N) : V::zero();
    }
    const bool store = Mode == kF64Store;
    f64PairRow<N, U, Mode, true, false>(a, b, win, krow, krow, m, store ? 1 : 0);
    for (int32_t q = 1; q < kh; ++q)
        f64PairRow<N, U, Mode, true, true>(a, b, win + q * stride, krow - ptrdiff_t(q) * kw,
                                           krow - ptrdiff_t(q - 1) * kw, m, store && q == 1 ? 2 : 0);
    const double* kb = krow - ptrdiff_t(kh - 1) * kw;
    f64PairRow<N, U, Mode, false, true>(a, b, win + kh * stride, kb, kb, m, store && kh == 1 ? 2 : 0);
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
        V::store(d + u * N, a[u]);
        V::store(d + dstride + u * N, b[u]);
    }
}

// Outputs x0..width-1 of one row.
template <F64Mode Mode>
inline void f64PassRow(const double* s, ptrdiff_t ss, double* d, int32_t x, int32_t width, const double* krow,
                       int32_t kw, int32_t kh, int32_t m) {
    constexpr int NW = kF64Wide ? 4 : 2;  // the widest vector of the build
    for (; x + 8 * NW <= width; x += 8 * NW) f64Outputs<NW, 8, Mode>(s + x, ss, d + x, krow, kw, kh, m);
    for (; x + NW <= width; x += NW) f64Outputs<NW, 1, Mode>(s + x, ss, d + x, krow, kw, kh, m);
    for (; x + 2 <= width; x += 2) f64Outputs<2, 1, Mode>(s + x, ss, d + x, krow, kw, kh, m);
    if (x < width) f64Outputs<1, 1, Mode>(s + x, ss, d + x, krow, kw, kh, m);
}

template <F64Mode Mode>
void f64Pass(const double* src, int32_t srcStep, double* dst, int32_t dstStep, int32_t width, int32_t height,
             const double* krow, int32_t kw, int32_t kh, int32_t m) {
    const ptrdiff_t ss = srcStep / 8, ds = dstStep / 8;
    constexpr int NW = kF64Wide ? 4 : 2;
    constexpr int U2 = 6;  // 12 running values, two weights and the source vector: 15 registers
    int32_t y = 0;
    if (kh >= 1) {
        for (; y + 2 <= height; y += 2) {
            const double* s = src + y * ss;
            double* d = dst + y * ds;
            int32_t x = 0;
            for (; x + U2 * NW <= width; x += U2 * NW) {
                // The two window rows the next pair of rows adds, fetched a
                // row pair ahead: a hint, so rows past the image do no harm.
                const uintptr_t next = reinterpret_cast<uintptr_t>(s + x) + uintptr_t(kh + 1) * uintptr_t(ss * 8);
                for (int j = 0; j < U2 * NW * 8; j += 64) {
                    _mm_prefetch(reinterpret_cast<const char*>(next + j), _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(next + uintptr_t(ss * 8) + j), _MM_HINT_T0);
                }
                f64Outputs2<NW, U2, Mode>(s + x, ss, d + x, ds, krow, kw, kh, m);
            }
            f64PassRow<Mode>(s, ss, d, x, width, krow, kw, kh, m);
            f64PassRow<Mode>(s + ss, ss, d + ds, x, width, krow, kw, kh, m);
        }
    }
    for (; y < height; ++y) f64PassRow<Mode>(src + y * ss, ss, dst + y * ds, 0, width, krow, kw, kh, m);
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
                P[m] = kF64Fused ? std::fma(last[-j - m], f64Ld(s + (j + m) * ss), P[m])
                                 : P[m] + last[-j - m] * f64Ld(s + (j + m) * ss);
        a = ((P[0] + P[2]) + (P[4] + P[6])) + ((P[1] + P[3]) + (P[5] + P[7]));
    }
    for (; j < kh; ++j) a = a + last[-j] * f64Ld(s + j * ss);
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
        a = taps[0] * f64Ld(s);
        j = 1;
    }
    for (; j < kh; ++j)
        a = kF64Fused ? std::fma(taps[j * ts], f64Ld(s + j * ss), a) : a + taps[j * ts] * f64Ld(s + j * ss);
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

// ---- Row filter ----
//
// Dedicated lengths sum in a plain order (pairs and blocks of four, see
// f64RowPlain) or, in the vector steps of the AVX2 build, in a fused order
// of their own (f64RowFused); lengths 4, 8 and 12 sweep the row once per
// block of four taps with the partial sums kept in the destination. Other
// lengths sum over taps with lane sums whose peel depends on the address of
// the window (f64RowGeneric).

namespace PRIM_NS {
namespace {

// Tap m of the window at s: K[L - 1 - m] * s[m], as a product or fused.
template <int N>
struct F64RowWin {
    typedef F64Vec<N> V;
    typedef typename V::T T;
    const double* s;
    const double* K;
    int32_t L;
    T p(int32_t m) const { return V::mul(V::splat(K[L - 1 - m]), V::load(s + m)); }
    T f(int32_t m, T a) const { return V::madd(V::splat(K[L - 1 - m]), V::load(s + m), a); }
};

template <int N>
inline typename F64Vec<N>::T f64RowPlain(const F64RowWin<N>& w) {
    typedef F64Vec<N> V;
    const int32_t L = w.L;
    if (L == 1) return w.p(0);
    if (L == 2) return V::add(w.p(0), w.p(1));
    typename V::T a = V::add(V::add(w.p(0), w.p(2)), w.p(1));
    int32_t b = 3;
    for (; b + 4 <= L; b += 4) a = V::add(a, V::add(V::add(w.p(b), w.p(b + 1)), V::add(w.p(b + 2), w.p(b + 3))));
    if (b + 2 <= L) a = V::add(a, V::add(w.p(b), w.p(b + 1)));
    return a;
}

template <int N>
inline typename F64Vec<N>::T f64RowFused(const F64RowWin<N>& w) {
    typedef F64Vec<N> V;
    switch (w.L) {
        case 1: return w.p(0);
        case 2: return w.f(0, w.p(1));
        case 3: return w.f(1, w.f(0, w.p(2)));
        case 5: return w.f(4, w.f(3, w.f(1, w.f(0, w.p(2)))));
        case 7: return V::add(w.f(4, w.f(6, w.f(1, w.f(0, w.p(2))))), w.f(3, w.p(5)));
        case 9: return w.f(8, w.f(7, V::add(w.f(4, w.f(6, w.f(1, w.f(0, w.p(2))))), w.f(3, w.p(5)))));
        case 11:
            return V::add(V::add(w.f(7, w.f(9, w.f(1, w.f(0, w.p(2))))), w.f(8, w.f(10, w.f(6, w.p(5))))),
                          w.f(4, w.p(3)));
        case 13:
            return V::add(V::add(V::add(w.f(12, w.f(1, w.f(0, w.p(2)))), w.f(11, w.f(6, w.p(5)))),
                                 w.f(8, w.f(7, w.f(10, w.p(9))))),
                          w.f(4, w.p(3)));
        default:  // 15
            return V::add(V::add(V::add(w.f(14, w.f(1, w.f(0, w.p(2)))), w.f(13, w.f(6, w.p(5)))),
                                 w.f(12, w.f(11, w.f(10, w.p(9))))),
                          V::add(w.f(3, w.p(7)), w.f(4, w.p(8))));
    }
}

// Dedicated lengths: pairs of outputs, then a single one.
template <bool Aligned>
int32_t f64RowDedicated(const double* src, int64_t srcStep, double* dst, int64_t dstStep, int32_t width, int32_t height,
                        const double* kernel, int32_t L) {
    const ptrdiff_t ss = ptrdiff_t(srcStep / 8), ds = ptrdiff_t(dstStep / 8);
    for (int32_t y = 0; y < height; ++y) {
        const double* s = src + y * ss;
        double* d = dst + y * ds;
        int32_t x = 0;
        for (; x + 2 <= width; x += 2) {
            const F64RowWin<2> w{s + x, kernel, L};
            F64Vec<2>::store(d + x, kF64Fused ? f64RowFused<2>(w) : f64RowPlain<2>(w));
        }
        if (x < width) d[x] = f64RowPlain<1>(F64RowWin<1>{s + x, kernel, L});
    }
    return 0;
}

// One sweep of four taps b..b+3 over outputs at s (window) and d.
template <int N>
inline typename F64Vec<N>::T f64RowSweep(const F64RowWin<N>& w, int32_t b, const double* d) {
    typedef F64Vec<N> V;
    const bool fused = kF64Fused && N > 1;
    if (b == 0)
        return fused ? V::add(w.f(0, w.p(1)), w.f(2, w.p(3))) : V::add(V::add(w.p(0), w.p(1)), V::add(w.p(2), w.p(3)));
    const typename V::T D = V::load(d);
    return fused ? V::add(w.f(b, w.f(b + 2, D)), w.f(b + 1, w.p(b + 3)))
                 : V::add(D, V::add(V::add(w.p(b), w.p(b + 1)), V::add(w.p(b + 2), w.p(b + 3))));
}

template <bool Aligned>
int32_t f64RowBlocks(const double* src, int64_t srcStep, double* dst, int64_t dstStep, int32_t width, int32_t height,
                     const double* kernel, int32_t L) {
    const ptrdiff_t ss = ptrdiff_t(srcStep / 8), ds = ptrdiff_t(dstStep / 8);
    for (int32_t y = 0; y < height; ++y) {
        const double* s = src + y * ss;
        double* d = dst + y * ds;
        for (int32_t b = 0; b < L; b += 4) {
            int32_t x = 0;
            for (; x + 2 <= width; x += 2)
                F64Vec<2>::store(d + x, f64RowSweep<2>(F64RowWin<2>{s + x, kernel, L}, b, d + x));
            if (x < width) d[x] = f64RowSweep<1>(F64RowWin<1>{s + x, kernel, L}, b, d + x);
        }
    }
    return 0;
}

// Generic summation of one output, window at s.
inline double f64RowGeneric(const double* s, const double* K, int32_t L) {
    const int32_t n = L - 1;
    const uintptr_t A = reinterpret_cast<uintptr_t>(s + 1);
    double a = K[L - 1] * f64Ld(s);
    int32_t m = 1;  // next tap added one at a time
#if PRIM_TARGET <= PRIM_TARGET_SSE4
    if (n >= 8 && A % 8 == 0) {
        const int32_t q = A % 16 == 0 ? 0 : 1;
        if (n >= q + 8) {
            if (q == 1) a = a + K[L - 2] * f64Ld(s + 1);
            const int32_t E = n - (n - q) % 8;
            __m128d S[4] = {_mm_set_pd(0.0, a), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
            for (int32_t t = q + 1; t + 7 <= E; t += 8)
                for (int g = 0; g < 4; ++g) {
                    const int32_t u = t + 2 * g;
                    const __m128d k = _mm_loadu_pd(K + L - 2 - u);
                    S[g] = _mm_add_pd(S[g], _mm_mul_pd(_mm_shuffle_pd(k, k, 1), _mm_loadu_pd(s + u)));
                }
            const __m128d V = _mm_add_pd(_mm_add_pd(S[0], S[1]), _mm_add_pd(S[2], S[3]));
            a = _mm_cvtsd_f64(V) + _mm_cvtsd_f64(_mm_unpackhi_pd(V, V));
            m = E + 1;
        }
    }
#else
    auto rev4 = [&](int32_t u) {
        const __m256d k = _mm256_loadu_pd(K + L - 4 - u);
        return _mm256_permute_pd(_mm256_permute2f128_pd(k, k, 1), 5);
    };
    auto fold = [](__m256d v) {
        const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
        const __m128d s02_13 = _mm_add_pd(lo, hi);  // (V0 + V2, V1 + V3)
        return _mm_cvtsd_f64(s02_13) + _mm_cvtsd_f64(_mm_unpackhi_pd(s02_13, s02_13));
    };
    bool vector = false;
    int32_t q = 0;
    if (n >= 16) {
        const bool anyAlign = kF64Fused && n <= 28;
        if (anyAlign) {
            vector = true;
        } else if (A % 8 == 0) {
            q = A % 32 ? int32_t((32 - A % 32) / 8) : 0;
            vector = true;
        }
        if (vector && n < q + 16) vector = false;
    }
    if (vector) {
        for (; m <= q; ++m) a = a + K[L - 1 - m] * f64Ld(s + m);
        const int32_t E = n - (n - q) % 16;
        __m256d S[4] = {_mm256_set_pd(0.0, 0.0, 0.0, a), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
        for (int32_t t = q + 1; t + 15 <= E; t += 16)
            for (int g = 0; g < 4; ++g) {
                const int32_t u = t + 4 * g;
                S[g] = F64Vec<4>::madd(rev4(u), _mm256_loadu_pd(s + u), S[g]);
            }
        a = fold(_mm256_add_pd(_mm256_add_pd(S[0], S[1]), _mm256_add_pd(S[2], S[3])));
        m = E + 1;
    }
    if ((vector || kF64Fused) && n - m + 1 >= 4) {
        __m256d B = _mm256_set_pd(0.0, 0.0, 0.0, a);
        for (; m + 3 <= n; m += 4) B = _mm256_add_pd(B, _mm256_mul_pd(rev4(m), _mm256_loadu_pd(s + m)));
        a = fold(B);
    }
#endif
    for (; m <= n; ++m) a = a + K[L - 1 - m] * f64Ld(s + m);
    return a;
}

int32_t f64RowGenericKernel(const double* src, int64_t srcStep, double* dst, int64_t dstStep, int32_t width,
                            int32_t height, const double* kernel, int32_t L) {
    const ptrdiff_t ss = ptrdiff_t(srcStep / 8), ds = ptrdiff_t(dstStep / 8);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) dst[y * ds + x] = f64RowGeneric(src + y * ss + x, kernel, L);
    return 0;
}

}  // namespace
}  // namespace PRIM_NS

#define PRIM_F64_ROW_SET(A)                                                                                          \
    PRIM_NS::f64RowDedicated<A>, PRIM_NS::f64RowDedicated<A>, PRIM_NS::f64RowDedicated<A>, PRIM_NS::f64RowBlocks<A>, \
        PRIM_NS::f64RowDedicated<A>, PRIM_NS::f64RowGenericKernel, PRIM_NS::f64RowDedicated<A>,                      \
        PRIM_NS::f64RowBlocks<A>, PRIM_NS::f64RowDedicated<A>, PRIM_NS::f64RowGenericKernel,                         \
        PRIM_NS::f64RowDedicated<A>, PRIM_NS::f64RowBlocks<A>, PRIM_NS::f64RowDedicated<A>,                          \
        PRIM_NS::f64RowGenericKernel, PRIM_NS::f64RowDedicated<A>, PRIM_NS::f64RowGenericKernel
extern "C" const PrimFilterRow64fKernelFn PRIM_FN(primFilterRow64fTable)[32] = {PRIM_F64_ROW_SET(true),
                                                                                PRIM_F64_ROW_SET(false)};
#undef PRIM_F64_ROW_SET

extern "C" PrimStatus PRIM_FN(primFilterRow64f)(const double* src, int32_t srcStep, double* dst, int32_t dstStep,
                                                PrimSize roi, const double* kernel, int32_t L) {
    if (!src || !dst || !kernel) return kPrimErrNullPointer;
    if (roi.width <= 0 || roi.height <= 0 || L <= 0) return kPrimErrSize;
    if (int64_t(srcStep) < (int64_t(roi.width) + L - 1) * 8 || int64_t(dstStep) < int64_t(roi.width) * 8)
        return kPrimErrStep;
    // A step between whole elements would move rows to places never meant.
    if ((srcStep | dstStep) & 7) return kPrimErrStep;
    if (L <= 16) {
        const uintptr_t bits = reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst) |
                               uintptr_t(uint32_t(srcStep)) | uintptr_t(uint32_t(dstStep));
        const int32_t entry = (bits & 15) == 0 ? L - 1 : 16 + L - 1;
        PRIM_FN(primFilterRow64fTable)[entry](src, srcStep, dst, dstStep, roi.width, roi.height, kernel, L);
        return kPrimOk;
    }
    PRIM_NS::f64RowGenericKernel(src, srcStep, dst, dstStep, roi.width, roi.height, kernel, L);
    return kPrimOk;
}

#endif  // PRIM_TARGET <= PRIM_TARGET_AVX2

// ---- Runs and driver ----

namespace PRIM_NS {
namespace {

// Back to the window's top-left element of output (0, 0).
inline const double* f64Window(const double* src, int32_t srcStep, PrimSize kernelSize, PrimSize anchor) {
    return reinterpret_cast<const double*>(reinterpret_cast<const uint8_t*>(src) -
                                           ptrdiff_t(kernelSize.height - 1 - anchor.height) * (srcStep / 8) * 8) -
           (kernelSize.width - 1 - anchor.width);
}

#if PRIM_TARGET <= PRIM_TARGET_AVX2

// The 2-D passes by kernel width: a store over the first n taps of every
// kernel row, then, for some widths, an add over the last n2.
struct F64Plan {
    int32_t store, n, add, n2;  // group widths (add 0: none)
};
inline F64Plan f64Plan(int32_t kw) {
    if (kw <= 5) return {kw, kw, 0, 0};
    if (kw == 6) return {3, 6, 0, 0};
    const int32_t m = kw / 4;
    switch (kw % 4) {
        case 0: return {4, kw, 0, 0};
        case 1: return {4, 4 * (m - 1), 5, 5};
        case 2: return {4, 4 * (m - 1), 3, 6};
        default: return {4, 4 * m, 3, 3};
    }
}

inline PrimStatus f64Run(const double* src, int32_t srcStep, double* dst, int32_t dstStep, PrimSize roi,
                         const double* kernel, PrimSize kernelSize, PrimSize anchor, uint8_t* work) {
    const int32_t kw = kernelSize.width, kh = kernelSize.height;
    const double* w = f64Window(src, srcStep, kernelSize, anchor);
    if (kw == 1) return PRIM_FN(primFilterColumn64f)(w, srcStep, dst, dstStep, roi, kernel, kh, work);
    if (kh == 1) return PRIM_FN(primFilterRow64f)(w, srcStep, dst, dstStep, roi, kernel, kw);
    const F64Plan plan = f64Plan(kw);
#if PRIM_TARGET == PRIM_TARGET_SSE4
    const PrimFilter2DTap64fFn store = PRIM_FN(primFilter2DSetTable64f)[plan.store - 1];
    const PrimFilter2DTap64fFn add = plan.add ? PRIM_FN(primFilter2DAddTable64f)[plan.add - 1] : nullptr;
#else
    const PrimFilter2DTap64fFn store = PRIM_FN(primFilter2D64fTable)[plan.store - 1];
    const PrimFilter2DTap64fFn add = plan.add ? PRIM_FN(primFilter2D64fTable)[4 + plan.add] : nullptr;
#endif
    store(w, srcStep, dst, dstStep, roi.width, roi.height, kernel, plan.n, kh, kw);
    if (add) add(w, srcStep, dst, dstStep, roi.width, roi.height, kernel, plan.n2, kh, kw);
    return kPrimOk;
}
#endif

}  // namespace
}  // namespace PRIM_NS

// The SSE builds refuse a null work area whatever the kernel; AVX and AVX2
// run their column filter's own loop without one. The AVX-512 build sends
// every shape to its lane kernel, which expands the taps into the work area.
#if PRIM_TARGET == PRIM_TARGET_SSE4
#define PRIM_F64_RUN primFilter2D64fC1
#else
#define PRIM_F64_RUN primFilter64fC1
#endif
extern "C" PrimStatus PRIM_FN(PRIM_F64_RUN)(const double* src, int32_t srcStep, double* dst, int32_t dstStep,
                                            PrimSize roi, const double* kernel, PrimSize kernelSize, PrimSize anchor,
                                            uint8_t* work) {
#if PRIM_TARGET == PRIM_TARGET_AVX512
    if (!work) return kPrimErrNullPointer;
    PRIM_FN(primFilter2DFull64fC1)
    (PRIM_NS::f64Window(src, srcStep, kernelSize, anchor), srcStep, roi, kernel, kernelSize, dst, dstStep,
     reinterpret_cast<double*>(work));
    return kPrimOk;
#else
    if (PRIM_TARGET <= PRIM_TARGET_SSE4 && !work) return kPrimErrNullPointer;
    return PRIM_NS::f64Run(src, srcStep, dst, dstStep, roi, kernel, kernelSize, anchor, work);
#endif
}

extern "C" PrimStatus PRIM_FN(primFilterDriver64fC1)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,
                                                     int32_t width, int32_t height, const PrimFilterBorderSpec* spec,
                                                     uint8_t* work) {
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const int32_t ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    // The run takes the element the kernel's far corner reaches from; for an
    // even kernel dimension that is one element past the anchor.
    const ptrdiff_t rows = ptrdiff_t(kh - 1 - 2 * ay), cols = kw - 1 - 2 * ax;
    const double* p =
        reinterpret_cast<const double*>(static_cast<const uint8_t*>(src) + rows * (srcStep / 8) * 8) + cols;
    return PRIM_FN(PRIM_F64_RUN)(p, srcStep, static_cast<double*>(dst), dstStep, PrimSize{width, height},
                                 spec->kernel64f, PrimSize{kw, kh}, PrimSize{ax, ay}, work);
}
#undef PRIM_F64_RUN
