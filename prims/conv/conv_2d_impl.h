// Two-dimensional float convolution of the AVX builds for 16s, 8u (and the
// 16u members) images of one, three or four interleaved channels: every
// output row is summed in a float row buffer, kernel row after kernel row,
// and converted by the build's float-sum output stage.
//
// One skeleton serves every family: an entry picks the routine of the kernel
// width (8 and more: the wide routine); a fixed-width routine either owns the
// ROI (each output row: kernel row 0 stored, the others added) or finishes
// one row on the sums already in the buffer; the wide routine sums 8-column
// blocks row-major and leaves the last kw mod 8 columns and the conversion to
// the fixed-width routine of that width. A pass is the separable filters'
// accumulation pass, so every product keeps the project's order. Taps are
// read backwards: tap (r, c) lies r * tapRowStep + c floats before kLast.
//
// Uses the pass, the arithmetic and sepOut of conv_sep_impl.h, which the
// unit includes first.
#include <immintrin.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/conv/prim_conv_internal.h"

#if PRIM_TARGET >= PRIM_TARGET_AVX

namespace PRIM_NS {
namespace {

// Fixed-width routine of N columns (0: conversion only). Steps in elements.
template <class T, int C, int N, class Order>
inline void c2dFixed(const T* src, int32_t ss, T* dst, int32_t ds, PrimSize roi, const float* kLast, int32_t trs,
                     int32_t kh, bool whole, int32_t offset, float* acc) {
    const int32_t n = C * roi.width;
    if constexpr (N == 0) {
        sepOut(acc, dst, n, offset);
    } else {
        if (!whole) {
            for (int32_t r = 0; r < kh; ++r)
                Order::template pass<N, true>(src + ptrdiff_t(r) * ss, C, kLast - ptrdiff_t(r) * trs, acc, n);
            sepOut(acc, dst, n, offset);
            return;
        }
        for (int32_t y = 0; y < roi.height; ++y) {
            const T* row = src + ptrdiff_t(y) * ss;
            Order::template pass<N, false>(row, C, kLast, acc, n);
            for (int32_t r = 1; r < kh; ++r)
                Order::template pass<N, true>(row + ptrdiff_t(r) * ss, C, kLast - ptrdiff_t(r) * trs, acc, n);
            sepOut(acc, dst + ptrdiff_t(y) * ds, n, offset);
        }
    }
}

template <class T, int C, class Order>
inline void c2dFixedAny(int32_t width, const T* src, int32_t ss, T* dst, int32_t ds, PrimSize roi, const float* kLast,
                        int32_t trs, int32_t kh, bool whole, int32_t offset, float* acc) {
    switch (width) {
        case 0: return c2dFixed<T, C, 0, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 1: return c2dFixed<T, C, 1, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 2: return c2dFixed<T, C, 2, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 3: return c2dFixed<T, C, 3, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 4: return c2dFixed<T, C, 4, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 5: return c2dFixed<T, C, 5, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        case 6: return c2dFixed<T, C, 6, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
        default: return c2dFixed<T, C, 7, Order>(src, ss, dst, ds, roi, kLast, trs, kh, whole, offset, acc);
    }
}

// Wide routine: per output row, the 8-column blocks of every kernel row (the
// very first stored, the rest added, left to right, rows top to bottom), then
// the remainder columns of every kernel row and the conversion.
template <class T, int C, class Order>
inline void c2dWide(const T* src, int32_t ss, T* dst, int32_t ds, PrimSize roi, const float* kLast, int32_t trs,
                    PrimSize ksize, int32_t offset, float* acc) {
    if (roi.height <= 0) return;
    const int32_t n = C * roi.width, kh = ksize.height, full = ksize.width & ~7;
    for (int32_t y = 0; y < roi.height; ++y) {
        const T* row = src + ptrdiff_t(y) * ss;
        for (int32_t r = 0; r < kh; ++r)
            for (int32_t b = 0; b < full; b += 8) {
                const T* s = row + ptrdiff_t(r) * ss + ptrdiff_t(b) * C;
                const float* k = kLast - ptrdiff_t(r) * trs - b;
                if (r == 0 && b == 0)
                    Order::template pass<8, false>(s, C, k, acc, n);
                else
                    Order::template pass<8, true>(s, C, k, acc, n);
            }
        c2dFixedAny<T, C, Order>(ksize.width & 7, row + ptrdiff_t(full) * C, ss, dst + ptrdiff_t(y) * ds, ds, roi,
                                 kLast - full, trs, kh, false, offset, acc);
    }
}

// Entry: byte steps halved for 16-bit samples (sign kept), then the routine
// of the kernel width; a negative width does nothing.
template <class T, int C, class Order>
inline void c2dEntry(const T* src, int32_t srcStepBytes, PrimSize roi, const float* kLast, int32_t trs, PrimSize ksize,
                     T* dst, int32_t dstStepBytes, int32_t offset, float* acc) {
    constexpr int shift = sizeof(T) == 2 ? 1 : 0;
    assert(((srcStepBytes | dstStepBytes) & (int32_t(sizeof(T)) - 1)) == 0);
    const int32_t ss = srcStepBytes >> shift, ds = dstStepBytes >> shift;
    if (ksize.width >= 8) return c2dWide<T, C, Order>(src, ss, dst, ds, roi, kLast, trs, ksize, offset, acc);
    if (ksize.width < 0) return;
    c2dFixedAny<T, C, Order>(ksize.width, src, ss, dst, ds, roi, kLast, trs, ksize.height, true, offset, acc);
}

}  // namespace
}  // namespace PRIM_NS

// 16s: drivers, members W0-W7 (mode flag) and Wide; no offset.
#define PRIM_C2D_16S_W(C, N)                                                                                           \
    extern "C" void PRIM_FN(primFilter2DFull16sC##C##W##N)(                                                            \
        const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep, PrimSize roi, const float* lastTap,        \
        int32_t tapRowStep, PrimSize ksize, int32_t mode, float* rowSums) {                                            \
        PRIM_NS::c2dFixed<int16_t, C, N, PRIM_NS::SepChainOrder>(src, srcStep, dst, dstStep, roi, lastTap, tapRowStep, \
                                                                 ksize.height, mode != 0, 0, rowSums);                 \
    }
#define PRIM_C2D_16S(C)                                                                                            \
    PRIM_C2D_16S_W(C, 0)                                                                                           \
    PRIM_C2D_16S_W(C, 1)                                                                                           \
    PRIM_C2D_16S_W(C, 2)                                                                                           \
    PRIM_C2D_16S_W(C, 3)                                                                                           \
    PRIM_C2D_16S_W(C, 4)                                                                                           \
    PRIM_C2D_16S_W(C, 5)                                                                                           \
    PRIM_C2D_16S_W(C, 6)                                                                                           \
    PRIM_C2D_16S_W(C, 7)                                                                                           \
    extern "C" void PRIM_FN(primFilter2DFull16sC##C##Wide)(const int16_t* src, int32_t srcStep, int16_t* dst,      \
                                                           int32_t dstStep, PrimSize roi, const float* lastTap,    \
                                                           int32_t tapRowStep, PrimSize ksize, float* rowSums) {   \
        PRIM_NS::c2dWide<int16_t, C, PRIM_NS::SepChainOrder>(src, srcStep, dst, dstStep, roi, lastTap, tapRowStep, \
                                                             ksize, 0, rowSums);                                   \
    }                                                                                                              \
    extern "C" void PRIM_FN(primFilter2DFull16sC##C)(const int16_t* src, int32_t srcStep, PrimSize roi,            \
                                                     const float* lastTap, int32_t tapRowStep, PrimSize ksize,     \
                                                     int16_t* dst, int32_t dstStep, float* rowSums) {              \
        PRIM_NS::c2dEntry<int16_t, C, PRIM_NS::SepChainOrder>(src, srcStep, roi, lastTap, tapRowStep, ksize, dst,  \
                                                              dstStep, 0, rowSums);                                \
    }

// 8u: entries, width routines 0-7 (first flag) and block routines; byte steps.
#define PRIM_C2D_8U_W(C, N)                                                                                           \
    extern "C" void PRIM_FN(primFilter2DWidth##N##_8uC##C)(                                                           \
        const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, PrimSize roi, const float* taps,          \
        int32_t tapRowStride, PrimSize ksize, int32_t first, int32_t offset, float* rowBuffer) {                      \
        PRIM_NS::c2dFixed<uint8_t, C, N, PRIM_NS::SepChainOrder>(src, srcStep, dst, dstStep, roi, taps, tapRowStride, \
                                                                 ksize.height, first != 0, offset, rowBuffer);        \
    }
#define PRIM_C2D_8U(C)                                                                                                 \
    PRIM_C2D_8U_W(C, 0)                                                                                                \
    PRIM_C2D_8U_W(C, 1)                                                                                                \
    PRIM_C2D_8U_W(C, 2)                                                                                                \
    PRIM_C2D_8U_W(C, 3)                                                                                                \
    PRIM_C2D_8U_W(C, 4)                                                                                                \
    PRIM_C2D_8U_W(C, 5)                                                                                                \
    PRIM_C2D_8U_W(C, 6)                                                                                                \
    PRIM_C2D_8U_W(C, 7)                                                                                                \
    extern "C" void PRIM_FN(primFilter2DBlock8uC##C)(                                                                  \
        const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, PrimSize roi, const float* taps,           \
        int32_t tapRowStride, PrimSize ksize, int32_t offset, float* rowBuffer) {                                      \
        PRIM_NS::c2dWide<uint8_t, C, PRIM_NS::SepChainOrder>(src, srcStep, dst, dstStep, roi, taps, tapRowStride,      \
                                                             ksize, offset, rowBuffer);                                \
    }                                                                                                                  \
    extern "C" void PRIM_FN(primFilter2DFull8uC##C)(const uint8_t* src, int32_t srcStep, PrimSize roi,                 \
                                                    const float* taps, int32_t tapRowStride, PrimSize ksize,           \
                                                    uint8_t* dst, int32_t dstStep, int32_t offset, float* rowBuffer) { \
        PRIM_NS::c2dEntry<uint8_t, C, PRIM_NS::SepChainOrder>(src, srcStep, roi, taps, tapRowStride, ksize, dst,       \
                                                              dstStep, offset, rowBuffer);                             \
    }

PRIM_C2D_16S(1)
PRIM_C2D_16S(3)
PRIM_C2D_16S(4)
PRIM_C2D_8U(1)
PRIM_C2D_8U(3)
PRIM_C2D_8U(4)

#undef PRIM_C2D_16S_W
#undef PRIM_C2D_16S
#undef PRIM_C2D_8U_W
#undef PRIM_C2D_8U

#endif
