// The AVX-512 build of the border convolution: the shared front end, column
// and row filters, plus this build's own one-channel kernel, which serves
// every kernel shape and ROI width from the spec's 16-lane taps.
//
// Every output pixel is one running sum in one lane, its taps added in kernel
// order (kernel rows from the top, each from the left) by fused multiply-adds.
// The general, row and column paths start the sum at +0; the six fixed shapes
// (3x3, 5x5, 1x3, 1x5, 3x1, 5x1) start it with the plain product of the first
// tap, so a first product of -0 stays -0 there. The one exception to kernel
// order: in single rows (the last height mod 4) of the general and row paths
// with kernels 16 or more wide, every full 16-column block but the row's last
// adds the width mod 16 taps at the end of each kernel row last to first.
#include "prims/conv/conv_front_impl.h"
#include "prims/conv/conv_colrow_impl.h"
#include "prims/conv/conv_rowscatter_impl.h"
#include "prims/conv/conv_int_drivers_impl.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace PRIM_NS {
namespace {

inline const float* lkRow(const float* base, ptrdiff_t stepBytes, ptrdiff_t r) {
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(base) + r * stepBytes);
}
inline float* lkRowMut(float* base, ptrdiff_t stepBytes, ptrdiff_t r) {
    return reinterpret_cast<float*>(reinterpret_cast<char*>(base) + r * stepBytes);
}
inline __mmask16 lkMask(int32_t n) { return __mmask16((1u << n) - 1u); }

// Floats p[0 .. needed - 1] as M vectors, the last ones masked to what is
// needed: a block reads exactly its window.
template <int M>
inline void lkLoadRow(const float* p, int32_t needed, __m512* v) {
#pragma GCC unroll 4
    for (int m = 0; m < M; ++m) {
        const int32_t n = needed - 16 * m;
        v[m] = n >= 16 ? _mm512_loadu_ps(p + 16 * m)
               : n > 0 ? _mm512_maskz_loadu_ps(lkMask(n), p + 16 * m)
                       : _mm512_setzero_ps();
    }
}

// The window c floats on from v[0]: a lane shift of two loaded vectors.
template <int C>
inline __m512 lkShift(const __m512* v) {
    if constexpr (C % 16 == 0) {
        return v[C / 16];
    } else {
        // The all-lanes mask keeps the plain shift free of an undefined source.
        return _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(__mmask16(0xFFFF), _mm512_castps_si512(v[C / 16 + 1]),
                                                             _mm512_castps_si512(v[C / 16]), C % 16));
    }
}

template <bool Masked>
inline void lkStore(float* p, __m512 v, __mmask16 m) {
    if constexpr (Masked)
        _mm512_mask_storeu_ps(p, m, v);
    else
        _mm512_storeu_ps(p, v);
}

#define PRIM_LK_INLINE __attribute__((always_inline)) inline

// ---------------------------------------------------------------- general path

// One tap column (offset OFF in the chunk) of one source row against the
// output rows QLO..QHI of the block that the row reaches.
template <int ROWS, int NU, int QLO, int QHI, int OFF>
PRIM_LK_INLINE void lkGenTap(__m512 (&acc)[ROWS][NU], const __m512* v, const float* tap, ptrdiff_t tapRowStride) {
    __m512 win[NU];
#pragma GCC unroll 2
    for (int u = 0; u < NU; ++u) win[u] = lkShift<OFF>(v + u);
#pragma GCC unroll 4
    for (int q = QLO; q <= QHI; ++q) {
        const __m512 t = _mm512_loadu_ps(tap - q * tapRowStride + OFF * 16);
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u) acc[q][u] = _mm512_fmadd_ps(t, win[u], acc[q][u]);
    }
}

// Up to 16 tap columns of a chunk, first to last, or last to first.
template <int ROWS, int NU, int QLO, int QHI, bool Reverse, int... OFF>
PRIM_LK_INLINE void lkGenChunk(__m512 (&acc)[ROWS][NU], const __m512* v, const float* tap, ptrdiff_t tapRowStride,
                               int32_t count, std::integer_sequence<int, OFF...>) {
    if constexpr (!Reverse) {
        ((OFF < count ? lkGenTap<ROWS, NU, QLO, QHI, OFF>(acc, v, tap, tapRowStride) : void()), ...);
    } else {
        ((15 - OFF < count ? lkGenTap<ROWS, NU, QLO, QHI, 15 - OFF>(acc, v, tap, tapRowStride) : void()), ...);
    }
}

template <int ROWS, int NU, bool Reverse>
PRIM_LK_INLINE void lkGenDispatch(__m512 (&acc)[ROWS][NU], int32_t qlo, int32_t qhi, const __m512* v, const float* tap,
                                  ptrdiff_t tapRowStride, int32_t count) {
    const auto offs = std::make_integer_sequence<int, 16>{};
#define PRIM_LK_CASE(a, b) \
    case (a)*4 + (b): return lkGenChunk<ROWS, NU, a, b, Reverse>(acc, v, tap, tapRowStride, count, offs)
    if constexpr (ROWS == 1) {
        lkGenChunk<1, NU, 0, 0, Reverse>(acc, v, tap, tapRowStride, count, offs);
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
// x, sums from +0. Each source row is loaded once per 16-tap chunk and, lane
// shifted, serves every output row of the block it reaches. `rem` columns are
// valid (masked stores below 16 * NU). TailReversed: the kernel row's last
// W mod 16 taps last to first.
template <int ROWS, int NU, bool Masked, bool TailReversed>
void lkGeneralBlock(const float* src, ptrdiff_t ss, float* dst, ptrdiff_t ds, ptrdiff_t x, const float* lanes,
                    int32_t W, int32_t H, int32_t rem) {
    __m512 acc[ROWS][NU];
#pragma GCC unroll 4
    for (int q = 0; q < ROWS; ++q)
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u) acc[q][u] = _mm512_setzero_ps();
    const int32_t needed = rem + W - 1;  // floats each source row of the block needs
    const int32_t inOrder = TailReversed ? W & ~15 : W;
    const ptrdiff_t tapRowStride = ptrdiff_t(W) * 16;
    for (int32_t s = 0; s < H + ROWS - 1; ++s) {
        const int32_t qlo = s - H + 1 > 0 ? s - H + 1 : 0;
        const int32_t qhi = s < ROWS - 1 ? s : ROWS - 1;
        const float* row = lkRow(src, ss, s) + x;
        for (int32_t cb = 0; cb < inOrder; cb += 16) {
            __m512 v[NU + 1];
            lkLoadRow<NU + 1>(row + cb, needed - cb, v);
            const int32_t count = inOrder - cb < 16 ? inOrder - cb : 16;
            lkGenDispatch<ROWS, NU, false>(acc, qlo, qhi, v, lanes + (ptrdiff_t(s) * W + cb) * 16, tapRowStride, count);
        }
        if (TailReversed && inOrder < W) {
            __m512 v[NU + 1];
            lkLoadRow<NU + 1>(row + inOrder, needed - inOrder, v);
            lkGenDispatch<ROWS, NU, true>(acc, qlo, qhi, v, lanes + (ptrdiff_t(s) * W + inOrder) * 16, tapRowStride,
                                          W - inOrder);
        }
    }
    const __mmask16 m = lkMask(rem & 15);
#pragma GCC unroll 4
    for (int q = 0; q < ROWS; ++q)
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u) lkStore<Masked>(lkRowMut(dst, ds, q) + x + 16 * u, acc[q][u], m);
}

void lkGeneral(const float* src, ptrdiff_t ss, float* dst, ptrdiff_t ds, int32_t width, int32_t height,
               const float* lanes, int32_t W, int32_t H) {
    const int32_t quadEnd = height - height % 4;
    const int32_t w32 = width & ~31, w16 = width & ~15;
    for (int32_t y = 0; y < quadEnd; y += 4) {
        const float* s = lkRow(src, ss, y);
        float* d = lkRowMut(dst, ds, y);
        int32_t x = 0;
        for (; x + 32 <= w32; x += 32) lkGeneralBlock<4, 2, false, false>(s, ss, d, ds, x, lanes, W, H, 32);
        if (x + 16 <= w16) {
            lkGeneralBlock<4, 1, false, false>(s, ss, d, ds, x, lanes, W, H, 16);
            x += 16;
        }
        if (x < width) lkGeneralBlock<4, 1, true, false>(s, ss, d, ds, x, lanes, W, H, width - x);
    }
    for (int32_t y = quadEnd; y < height; ++y) {
        const float* s = lkRow(src, ss, y);
        float* d = lkRowMut(dst, ds, y);
        int32_t x = 0;
        if (W >= 16)
            for (; x + 16 < w16; x += 16) lkGeneralBlock<1, 1, false, true>(s, ss, d, ds, x, lanes, W, H, 16);
        for (; x + 16 <= w16; x += 16) lkGeneralBlock<1, 1, false, false>(s, ss, d, ds, x, lanes, W, H, 16);
        if (x < width) lkGeneralBlock<1, 1, true, false>(s, ss, d, ds, x, lanes, W, H, width - x);
    }
}

// ---------------------------------------------------------------- fixed shapes

// Tap column C of source row S against the output rows it reaches; the first
// tap of each output is a plain product.
template <int KW, int KH, int ROWS, int NU, int S, int C>
PRIM_LK_INLINE void lkFixedTap(__m512 (&acc)[ROWS][NU], const __m512* v, const __m512* taps) {
    __m512 win[NU];
#pragma GCC unroll 2
    for (int u = 0; u < NU; ++u) win[u] = lkShift<C>(v + u);
#pragma GCC unroll 4
    for (int q = 0; q < ROWS; ++q) {
        const int r = S - q;
        if (r < 0 || r >= KH) continue;
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u)
            acc[q][u] = (r == 0 && C == 0) ? _mm512_mul_ps(taps[0], win[u])
                                           : _mm512_fmadd_ps(taps[r * KW + C], win[u], acc[q][u]);
    }
}

template <int KW, int KH, int ROWS, int NU, int S, int... C>
PRIM_LK_INLINE void lkFixedRow(__m512 (&acc)[ROWS][NU], const float* row, int32_t needed, const __m512* taps,
                               std::integer_sequence<int, C...>) {
    constexpr int M = (16 * NU + KW - 1 + 15) / 16;
    __m512 v[M];
    lkLoadRow<M>(row, needed, v);
    (lkFixedTap<KW, KH, ROWS, NU, S, C>(acc, v, taps), ...);
}

template <int KW, int KH, int ROWS, int NU, int... S>
PRIM_LK_INLINE void lkFixedRows(__m512 (&acc)[ROWS][NU], const float* src, ptrdiff_t ss, ptrdiff_t x, int32_t needed,
                                const __m512* taps, std::integer_sequence<int, S...>) {
    (lkFixedRow<KW, KH, ROWS, NU, S>(acc, lkRow(src, ss, S) + x, needed, taps, std::make_integer_sequence<int, KW>{}),
     ...);
}

// Fixed shapes: taps held for the whole call; each source row is loaded once
// per block and, lane shifted, serves every output row it reaches.
template <int KW, int KH, int ROWS, int NU, bool Masked>
void lkFixedBlock(const float* src, ptrdiff_t ss, float* dst, ptrdiff_t ds, ptrdiff_t x, const __m512* taps,
                  int32_t rem) {
    __m512 acc[ROWS][NU];
#pragma GCC unroll 4
    for (int q = 0; q < ROWS; ++q)
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u) acc[q][u] = _mm512_setzero_ps();
    lkFixedRows<KW, KH, ROWS, NU>(acc, src, ss, x, rem + KW - 1, taps,
                                  std::make_integer_sequence<int, ROWS + KH - 1>{});
    const __mmask16 m = lkMask(rem & 15);
#pragma GCC unroll 4
    for (int q = 0; q < ROWS; ++q)
#pragma GCC unroll 2
        for (int u = 0; u < NU; ++u) lkStore<Masked>(lkRowMut(dst, ds, q) + x + 16 * u, acc[q][u], m);
}

template <int KW, int KH>
void lkFixed(const float* src, ptrdiff_t ss, float* dst, ptrdiff_t ds, int32_t width, int32_t height,
             const float* lanes) {
    __m512 taps[KW * KH];
    for (int t = 0; t < KW * KH; ++t) taps[t] = _mm512_loadu_ps(lanes + 16 * t);
    const int32_t quadEnd = height - height % 4;
    const int32_t w32 = width & ~31, w16 = width & ~15;
    for (int32_t y = 0; y < quadEnd; y += 4) {
        const float* s = lkRow(src, ss, y);
        float* d = lkRowMut(dst, ds, y);
        int32_t x = 0;
        for (; x + 32 <= w32; x += 32) lkFixedBlock<KW, KH, 4, 2, false>(s, ss, d, ds, x, taps, 32);
        if (x + 16 <= w16) {
            lkFixedBlock<KW, KH, 4, 1, false>(s, ss, d, ds, x, taps, 16);
            x += 16;
        }
        if (x < width) lkFixedBlock<KW, KH, 4, 1, true>(s, ss, d, ds, x, taps, width - x);
    }
    for (int32_t y = quadEnd; y < height; ++y) {
        const float* s = lkRow(src, ss, y);
        float* d = lkRowMut(dst, ds, y);
        int32_t x = 0;
        for (; x + 32 <= w32; x += 32) lkFixedBlock<KW, KH, 1, 2, false>(s, ss, d, ds, x, taps, 32);
        if (x + 16 <= w16) {
            lkFixedBlock<KW, KH, 1, 1, false>(s, ss, d, ds, x, taps, 16);
            x += 16;
        }
        if (x < width) lkFixedBlock<KW, KH, 1, 1, true>(s, ss, d, ds, x, taps, width - x);
    }
}

#undef PRIM_LK_INLINE

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primFilter2DFull32fC1)(const float* src, int32_t srcStep, PrimSize roi, const float* laneKernel,
                                               PrimSize kernelSize, float* dst, int32_t dstStep) {
    using namespace PRIM_NS;
    const int32_t W = kernelSize.width, H = kernelSize.height;
    const int32_t width = roi.width, height = roi.height;
    if (width <= 0 || height <= 0 || W <= 0 || H <= 0) return;
    const ptrdiff_t ss = srcStep, ds = dstStep;
    if (H == 3 && W == 3) return lkFixed<3, 3>(src, ss, dst, ds, width, height, laneKernel);
    if (H == 3 && W == 1) return lkFixed<1, 3>(src, ss, dst, ds, width, height, laneKernel);
    if (H == 5 && W == 5) return lkFixed<5, 5>(src, ss, dst, ds, width, height, laneKernel);
    if (H == 5 && W == 1) return lkFixed<1, 5>(src, ss, dst, ds, width, height, laneKernel);
    if (H == 1 && W == 5) return lkFixed<5, 1>(src, ss, dst, ds, width, height, laneKernel);
    if (H == 1 && W == 3) return lkFixed<3, 1>(src, ss, dst, ds, width, height, laneKernel);
    lkGeneral(src, ss, dst, ds, width, height, laneKernel, W, H);
}
