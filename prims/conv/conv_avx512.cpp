// The AVX-512 build of the border convolution: the shared front end, column
// and row filters, plus this build's own lane kernel, which serves every
// kernel shape and ROI width from taps replicated to every lane. One template
// over the element type gives the 32f kernel (16 lanes, the spec's taps) and
// the 64f one (8 lanes, taps expanded into the work area on every call).
//
// Every output pixel is one running sum in one lane, its taps added in kernel
// order (kernel rows from the top, each from the left) by fused multiply-adds.
// The general, row and column paths start the sum at +0; the six fixed shapes
// (3x3, 5x5, 1x3, 1x5, 3x1, 5x1) start it with the plain product of the first
// tap, so a first product of -0 stays -0 there. The one exception to kernel
// order: in single rows (the last height mod 4) of the general and row paths
// with kernels at least one vector wide, every full one-vector block but the
// row's last adds the width mod N taps at the end of each kernel row last to
// first (N the lanes of a vector).
#include "prims/conv/conv_front_impl.h"
#include "prims/conv/conv_colrow_impl.h"
#include "prims/conv/conv_rowscatter_impl.h"
#include "prims/conv/conv_fsum_impl.h"
#include "prims/conv/conv_f64_impl.h"
#include "prims/conv/conv_outdiv_impl.h"
#include "prims/conv/conv_outsat_impl.h"
#include "prims/conv/conv_sep_impl.h"
#include "prims/conv/conv_2d_impl.h"
#include "prims/conv/conv_int_drivers_impl.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace PRIM_NS {
namespace {

template <typename T>
struct Lk;
template <>
struct Lk<float> {
    typedef __m512 V;
    typedef __mmask16 M;
    static constexpr int N = 16;
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static V loadMasked(M m, const float* p) { return _mm512_maskz_loadu_ps(m, p); }
    static V zero() { return _mm512_setzero_ps(); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static void storeMasked(float* p, M m, V v) { _mm512_mask_storeu_ps(p, m, v); }
    // Lanes C .. C + 15 of lo:hi. The all-lanes mask keeps the plain shift
    // free of an undefined source.
    template <int C>
    static V align(V lo, V hi) {
        return _mm512_castsi512_ps(
            _mm512_maskz_alignr_epi32(M(0xFFFF), _mm512_castps_si512(hi), _mm512_castps_si512(lo), C));
    }
};
template <>
struct Lk<double> {
    typedef __m512d V;
    typedef __mmask8 M;
    static constexpr int N = 8;
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static V loadMasked(M m, const double* p) { return _mm512_maskz_loadu_pd(m, p); }
    static V zero() { return _mm512_setzero_pd(); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V fmadd(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static void storeMasked(double* p, M m, V v) { _mm512_mask_storeu_pd(p, m, v); }
    template <int C>
    static V align(V lo, V hi) {
        return _mm512_castsi512_pd(
            _mm512_maskz_alignr_epi64(M(0xFF), _mm512_castpd_si512(hi), _mm512_castpd_si512(lo), C));
    }
};

template <typename T>
inline const T* lkRow(const T* base, ptrdiff_t stepBytes, ptrdiff_t r) {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + r * stepBytes);
}
template <typename T>
inline T* lkRowMut(T* base, ptrdiff_t stepBytes, ptrdiff_t r) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(base) + r * stepBytes);
}
template <typename T>
inline typename Lk<T>::M lkMask(int32_t n) {
    return typename Lk<T>::M((1u << n) - 1u);
}

// Elements p[0 .. needed - 1] as M vectors, the last ones masked to what is
// needed: a block reads exactly its window. Inlined, so the vectors stay in
// registers rather than going through the stack.
template <typename T, int M>
__attribute__((always_inline)) inline void lkLoadRow(const T* p, int32_t needed, typename Lk<T>::V* v) {
    typedef Lk<T> L;
#pragma GCC unroll 4
    for (int m = 0; m < M; ++m) {
        const int32_t n = needed - L::N * m;
        v[m] = n >= L::N ? L::load(p + L::N * m) : n > 0 ? L::loadMasked(lkMask<T>(n), p + L::N * m) : L::zero();
    }
}

// The window c elements on from v[0]: a lane shift of two loaded vectors.
template <typename T, int C>
inline typename Lk<T>::V lkShift(const typename Lk<T>::V* v) {
    constexpr int N = Lk<T>::N;
    if constexpr (C % N == 0) {
        return v[C / N];
    } else {
        return Lk<T>::template align<C % N>(v[C / N], v[C / N + 1]);
    }
}

template <typename T, bool Masked>
inline void lkStore(T* p, typename Lk<T>::V v, typename Lk<T>::M m) {
    if constexpr (Masked)
        Lk<T>::storeMasked(p, m, v);
    else
        Lk<T>::store(p, v);
}

#define PRIM_LK_INLINE __attribute__((always_inline)) inline

// ---------------------------------------------------------------- general path

// One tap column (offset OFF in the chunk) of one source row against the
// output rows QLO..QHI of the block that the row reaches.
template <typename T, int ROWS, int NU, int QLO, int QHI, int OFF>
PRIM_LK_INLINE void lkGenTap(typename Lk<T>::V (&acc)[ROWS][NU], const typename Lk<T>::V* v, const T* tap,
                             ptrdiff_t tapRowStride) {
    typedef Lk<T> L;
    typename L::V win[NU];
#pragma GCC unroll 2
    for (int u = 0; u < NU; ++u) win[u] = lkShift<T, OFF>(v + u);
#pragma GCC unroll 4
    for (int q = QLO; q <= QHI; ++q) {
        const typename L::V t = L::load(tap - q * tapRowStride + OFF * L::N);
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u) acc[q][u] = L::fmadd(t, win[u], acc[q][u]);
    }
}

// Up to N tap columns of a chunk, first to last, or last to first.
template <typename T, int ROWS, int NU, int QLO, int QHI, bool Reverse, int... OFF>
PRIM_LK_INLINE void lkGenChunk(typename Lk<T>::V (&acc)[ROWS][NU], const typename Lk<T>::V* v, const T* tap,
                               ptrdiff_t tapRowStride, int32_t count, std::integer_sequence<int, OFF...>) {
    constexpr int N = Lk<T>::N;
    if constexpr (!Reverse) {
        ((OFF < count ? lkGenTap<T, ROWS, NU, QLO, QHI, OFF>(acc, v, tap, tapRowStride) : void()), ...);
    } else {
        ((N - 1 - OFF < count ? lkGenTap<T, ROWS, NU, QLO, QHI, N - 1 - OFF>(acc, v, tap, tapRowStride) : void()), ...);
    }
}

template <typename T, int ROWS, int NU, bool Reverse>
PRIM_LK_INLINE void lkGenDispatch(typename Lk<T>::V (&acc)[ROWS][NU], int32_t qlo, int32_t qhi,
                                  const typename Lk<T>::V* v, const T* tap, ptrdiff_t tapRowStride, int32_t count) {
    const auto offs = std::make_integer_sequence<int, Lk<T>::N>{};
#define PRIM_LK_CASE(a, b) \
    case (a)*4 + (b): return lkGenChunk<T, ROWS, NU, a, b, Reverse>(acc, v, tap, tapRowStride, count, offs)
    if constexpr (ROWS == 1) {
        lkGenChunk<T, 1, NU, 0, 0, Reverse>(acc, v, tap, tapRowStride, count, offs);
    } else {
        switch (qlo * 4 + qhi) {
            PRIM_LK_CASE(0, 0);
            PRIM_LK_CASE(0, 1);
            PRIM_LK_CASE(0, 2);
            PRIM_LK_CASE(0, 3);
            PRIM_LK_CASE(1, 1);
            PRIM_LK_CASE(1, 2);
            PRIM_LK_CASE(1, 3);
            PRIM_LK_CASE(2, 2);
            PRIM_LK_CASE(2, 3);
            PRIM_LK_CASE(3, 3);
            default: return;
        }
    }
#undef PRIM_LK_CASE
}

// General, row and column paths: ROWS output rows of NU vectors from column
// x, sums from +0. Each source row is loaded once per N-tap chunk and, lane
// shifted, serves every output row of the block it reaches. `rem` columns are
// valid (masked stores below N * NU). TailReversed: the kernel row's last
// W mod N taps last to first.
template <typename T, int ROWS, int NU, bool Masked, bool TailReversed>
void lkGeneralBlock(const T* src, ptrdiff_t ss, T* dst, ptrdiff_t ds, ptrdiff_t x, const T* lanes, int32_t W, int32_t H,
                    int32_t rem) {
    typedef Lk<T> L;
    constexpr int N = L::N;
    typename L::V acc[ROWS][NU];
#pragma GCC unroll 4
    for (int q = 0; q < ROWS; ++q)
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u) acc[q][u] = L::zero();
    const int32_t needed = rem + W - 1;  // elements each source row of the block needs
    const int32_t inOrder = TailReversed ? W & ~(N - 1) : W;
    const ptrdiff_t tapRowStride = ptrdiff_t(W) * N;
    for (int32_t s = 0; s < H + ROWS - 1; ++s) {
        const int32_t qlo = s - H + 1 > 0 ? s - H + 1 : 0;
        const int32_t qhi = s < ROWS - 1 ? s : ROWS - 1;
        const T* row = lkRow(src, ss, s) + x;
        for (int32_t cb = 0; cb < inOrder; cb += N) {
            typename L::V v[NU + 1];
            lkLoadRow<T, NU + 1>(row + cb, needed - cb, v);
            const int32_t count = inOrder - cb < N ? inOrder - cb : N;
            lkGenDispatch<T, ROWS, NU, false>(acc, qlo, qhi, v, lanes + (ptrdiff_t(s) * W + cb) * N, tapRowStride,
                                              count);
        }
        if (TailReversed && inOrder < W) {
            typename L::V v[NU + 1];
            lkLoadRow<T, NU + 1>(row + inOrder, needed - inOrder, v);
            lkGenDispatch<T, ROWS, NU, true>(acc, qlo, qhi, v, lanes + (ptrdiff_t(s) * W + inOrder) * N, tapRowStride,
                                             W - inOrder);
        }
    }
    const typename L::M m = lkMask<T>(rem & (N - 1));
#pragma GCC unroll 4
    for (int q = 0; q < ROWS; ++q)
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u) lkStore<T, Masked>(lkRowMut(dst, ds, q) + x + N * u, acc[q][u], m);
}

template <typename T>
void lkGeneral(const T* src, ptrdiff_t ss, T* dst, ptrdiff_t ds, int32_t width, int32_t height, const T* lanes,
               int32_t W, int32_t H) {
    constexpr int N = Lk<T>::N;
    const int32_t quadEnd = height - height % 4;
    const int32_t w2 = width & ~(2 * N - 1), w1 = width & ~(N - 1);
    for (int32_t y = 0; y < quadEnd; y += 4) {
        const T* s = lkRow(src, ss, y);
        T* d = lkRowMut(dst, ds, y);
        int32_t x = 0;
        for (; x + 2 * N <= w2; x += 2 * N) lkGeneralBlock<T, 4, 2, false, false>(s, ss, d, ds, x, lanes, W, H, 2 * N);
        if (x + N <= w1) {
            lkGeneralBlock<T, 4, 1, false, false>(s, ss, d, ds, x, lanes, W, H, N);
            x += N;
        }
        if (x < width) lkGeneralBlock<T, 4, 1, true, false>(s, ss, d, ds, x, lanes, W, H, width - x);
    }
    for (int32_t y = quadEnd; y < height; ++y) {
        const T* s = lkRow(src, ss, y);
        T* d = lkRowMut(dst, ds, y);
        int32_t x = 0;
        if (W >= N)
            for (; x + N < w1; x += N) lkGeneralBlock<T, 1, 1, false, true>(s, ss, d, ds, x, lanes, W, H, N);
        for (; x + N <= w1; x += N) lkGeneralBlock<T, 1, 1, false, false>(s, ss, d, ds, x, lanes, W, H, N);
        if (x < width) lkGeneralBlock<T, 1, 1, true, false>(s, ss, d, ds, x, lanes, W, H, width - x);
    }
}

// ---------------------------------------------------------------- fixed shapes

// Tap column C of source row S against the output rows it reaches; the first
// tap of each output is a plain product.
template <typename T, int KW, int KH, int ROWS, int NU, int S, int C>
PRIM_LK_INLINE void lkFixedTap(typename Lk<T>::V (&acc)[ROWS][NU], const typename Lk<T>::V* v,
                               const typename Lk<T>::V* taps) {
    typedef Lk<T> L;
    typename L::V win[NU];
#pragma GCC unroll 2
    for (int u = 0; u < NU; ++u) win[u] = lkShift<T, C>(v + u);
#pragma GCC unroll 4
    for (int q = 0; q < ROWS; ++q) {
        const int r = S - q;
        if (r < 0 || r >= KH) continue;
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u)
            acc[q][u] = (r == 0 && C == 0) ? L::mul(taps[0], win[u]) : L::fmadd(taps[r * KW + C], win[u], acc[q][u]);
    }
}

template <typename T, int KW, int KH, int ROWS, int NU, int S, int... C>
PRIM_LK_INLINE void lkFixedRow(typename Lk<T>::V (&acc)[ROWS][NU], const T* row, int32_t needed,
                               const typename Lk<T>::V* taps, std::integer_sequence<int, C...>) {
    constexpr int N = Lk<T>::N;
    constexpr int M = (N * NU + KW - 1 + N - 1) / N;
    typename Lk<T>::V v[M];
    lkLoadRow<T, M>(row, needed, v);
    (lkFixedTap<T, KW, KH, ROWS, NU, S, C>(acc, v, taps), ...);
}

template <typename T, int KW, int KH, int ROWS, int NU, int... S>
PRIM_LK_INLINE void lkFixedRows(typename Lk<T>::V (&acc)[ROWS][NU], const T* src, ptrdiff_t ss, ptrdiff_t x,
                                int32_t needed, const typename Lk<T>::V* taps, std::integer_sequence<int, S...>) {
    (lkFixedRow<T, KW, KH, ROWS, NU, S>(acc, lkRow(src, ss, S) + x, needed, taps,
                                        std::make_integer_sequence<int, KW>{}),
     ...);
}

// Fixed shapes: taps held for the whole call; each source row is loaded once
// per block and, lane shifted, serves every output row it reaches.
template <typename T, int KW, int KH, int ROWS, int NU, bool Masked>
void lkFixedBlock(const T* src, ptrdiff_t ss, T* dst, ptrdiff_t ds, ptrdiff_t x, const typename Lk<T>::V* taps,
                  int32_t rem) {
    typedef Lk<T> L;
    typename L::V acc[ROWS][NU];
#pragma GCC unroll 4
    for (int q = 0; q < ROWS; ++q)
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u) acc[q][u] = L::zero();
    lkFixedRows<T, KW, KH, ROWS, NU>(acc, src, ss, x, rem + KW - 1, taps,
                                     std::make_integer_sequence<int, ROWS + KH - 1>{});
    const typename L::M m = lkMask<T>(rem & (L::N - 1));
#pragma GCC unroll 4
    for (int q = 0; q < ROWS; ++q)
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u) lkStore<T, Masked>(lkRowMut(dst, ds, q) + x + L::N * u, acc[q][u], m);
}

template <typename T, int KW, int KH>
void lkFixed(const T* src, ptrdiff_t ss, T* dst, ptrdiff_t ds, int32_t width, int32_t height, const T* lanes) {
    typedef Lk<T> L;
    constexpr int N = L::N;
    typename L::V taps[KW * KH];
    for (int t = 0; t < KW * KH; ++t) taps[t] = L::load(lanes + N * t);
    const int32_t quadEnd = height - height % 4;
    const int32_t w2 = width & ~(2 * N - 1), w1 = width & ~(N - 1);
    for (int32_t y = 0; y < height;) {
        const T* s = lkRow(src, ss, y);
        T* d = lkRowMut(dst, ds, y);
        const bool quad = y < quadEnd;
        int32_t x = 0;
        for (; x + 2 * N <= w2; x += 2 * N)
            quad ? lkFixedBlock<T, KW, KH, 4, 2, false>(s, ss, d, ds, x, taps, 2 * N)
                 : lkFixedBlock<T, KW, KH, 1, 2, false>(s, ss, d, ds, x, taps, 2 * N);
        if (x + N <= w1) {
            quad ? lkFixedBlock<T, KW, KH, 4, 1, false>(s, ss, d, ds, x, taps, N)
                 : lkFixedBlock<T, KW, KH, 1, 1, false>(s, ss, d, ds, x, taps, N);
            x += N;
        }
        if (x < width)
            quad ? lkFixedBlock<T, KW, KH, 4, 1, true>(s, ss, d, ds, x, taps, width - x)
                 : lkFixedBlock<T, KW, KH, 1, 1, true>(s, ss, d, ds, x, taps, width - x);
        y += quad ? 4 : 1;
    }
}

// Every shape and width; `lanes` holds tap (c, r) in every lane of vector
// r * W + c.
template <typename T>
void lkRun(const T* src, int32_t srcStep, PrimSize roi, const T* lanes, PrimSize kernelSize, T* dst, int32_t dstStep) {
    const int32_t W = kernelSize.width, H = kernelSize.height;
    const int32_t width = roi.width, height = roi.height;
    const ptrdiff_t ss = srcStep, ds = dstStep;
    if (H == 3 && W == 3) return lkFixed<T, 3, 3>(src, ss, dst, ds, width, height, lanes);
    if (H == 3 && W == 1) return lkFixed<T, 1, 3>(src, ss, dst, ds, width, height, lanes);
    if (H == 5 && W == 5) return lkFixed<T, 5, 5>(src, ss, dst, ds, width, height, lanes);
    if (H == 5 && W == 1) return lkFixed<T, 1, 5>(src, ss, dst, ds, width, height, lanes);
    if (H == 1 && W == 5) return lkFixed<T, 5, 1>(src, ss, dst, ds, width, height, lanes);
    if (H == 1 && W == 3) return lkFixed<T, 3, 1>(src, ss, dst, ds, width, height, lanes);
    lkGeneral<T>(src, ss, dst, ds, width, height, lanes, W, H);
}

#undef PRIM_LK_INLINE

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primFilter2DFull32fC1)(const float* src, int32_t srcStep, PrimSize roi, const float* laneKernel,
                                               PrimSize kernelSize, float* dst, int32_t dstStep) {
    if (roi.width <= 0 || roi.height <= 0 || kernelSize.width <= 0 || kernelSize.height <= 0) return;
    PRIM_NS::lkRun<float>(src, srcStep, roi, laneKernel, kernelSize, dst, dstStep);
}

// The double kernel is taken from its last element to its first: expanded in
// that order into the work area on every call, it is then read as the float
// kernel's lanes are.
extern "C" void PRIM_FN(primFilter2DFull64fC1)(const double* src, int32_t srcStep, PrimSize roi,
                                               const double* kernel64f, PrimSize kernelSize, double* dst,
                                               int32_t dstStep, double* workBuffer) {
    if (roi.width <= 0 || roi.height <= 0 || kernelSize.width <= 0 || kernelSize.height <= 0) return;
    const ptrdiff_t n = ptrdiff_t(kernelSize.width) * kernelSize.height;
    for (ptrdiff_t k = 0; k < n; ++k) _mm512_storeu_pd(workBuffer + 8 * k, _mm512_set1_pd(kernel64f[n - 1 - k]));
    PRIM_NS::lkRun<double>(src, srcStep, roi, workBuffer, kernelSize, dst, dstStep);
}
