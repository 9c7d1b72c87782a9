// Integer path of the border convolution, every build: row and column passes
// into rows of 32-bit sums, the output stages that turn a row of sums into
// pixels, and the 8u and 16s drivers of the driver table. Included by
// prim_conv_internal.h, whose declaration macro it uses.
#pragma once

#include <cstdint>

#include "prims/conv/prim_conv_internal.h"

// Tap-pair layout: blocks of eight 16-bit words, 16-byte aligned, block p
// holding taps (2p, 2p + 1) four times over; ceil(n / 2) blocks for n taps.
// The second word of an odd row's last block meets only zero samples.
typedef int16_t PrimKernelTapPairs16s;
// Two-row column layout: per sweep of m taps a, b, ... the m + 1 blocks
// (0, a), (a, b), ..., (last, 0), sweeps of four after one another; a last
// lone tap e turns the block before it into (d, e) and adds (e, 0).
typedef int16_t PrimKernelTapPairsDual16s;
// The one-channel 2-D kernels' table: per kernel row (the last first, each
// from its last tap), ceil(kw / 2) blocks of sixteen words, a pair eight times.
typedef int16_t PrimTapPairTable;

// The common argument list of the 8u stage entries: (sums, count, dst, scale,
// divisor, shift, mode, offset, kind).
typedef void (*PrimFilterOutStage8u)(const int32_t* sums, int32_t count, uint8_t* dst, const float* scale,
                                     const float* divisor, int32_t shift, int32_t mode, int32_t offset, int32_t kind);

// Row passes: sums[e] (=|+=) sum over i < kw of t[i] * src[e + C * i] for
// e < count * C, modulo 2^32; accumulate 0 stores, any other value adds.
#define PRIM_CONV_INT_ROW(name, T)                                                                                 \
    PRIM_CONV_DECLARE5(void, name,                                                                                 \
                       (const T* src, int32_t* sums, int32_t count, const PrimKernelTapPairs16s* taps, int32_t kw, \
                        int32_t accumulate))
PRIM_CONV_INT_ROW(primFilterRowInt8uC1, uint8_t)
PRIM_CONV_INT_ROW(primFilterRowInt8uC3, uint8_t)
PRIM_CONV_INT_ROW(primFilterRowInt8uC4, uint8_t)
PRIM_CONV_INT_ROW(primFilterRowInt16sC1, int16_t)
PRIM_CONV_INT_ROW(primFilterRowInt16sC3, int16_t)
PRIM_CONV_INT_ROW(primFilterRowInt16sC4, int16_t)
#undef PRIM_CONV_INT_ROW

// Column passes over count bytes of kh (pair: kh + 1) rows srcStep apart. The
// pair pass writes the upper row at sums and the lower one sumsStride bytes
// on, up to count rounded up to 4 sums each, and nothing for a count below 8.
PRIM_CONV_DECLARE5(void, primFilterColumnInt8u,
                   (const uint8_t* src, int32_t* sums, int32_t count, const PrimKernelTapPairs16s* taps, int32_t kh,
                    int32_t rowIndex, int32_t srcStep))
PRIM_CONV_DECLARE5(void, primFilterColumnIntPair8u,
                   (const uint8_t* src, int32_t* sums, int32_t count, const PrimKernelTapPairsDual16s* taps, int32_t kh,
                    int32_t rowIndex, int32_t srcStep, int32_t sumsStride))
// The two-row layout of taps kernel[n - 1], ..., kernel[0] (n >= 3); returns 1.
PRIM_CONV_DECLARE5(int32_t, primFilterColumnIntPairTaps8u,
                   (const int16_t* kernel, int32_t n, PrimKernelTapPairsDual16s* table))

// Output stages. Sums rows are 16-byte aligned; destinations any alignment.
PRIM_CONV_DECLARE5(void, primFilterOut32sTo8u,
                   (const int32_t* sums, int32_t count, uint8_t* dst, const float* scale, int32_t shift,
                    int32_t offset))
PRIM_CONV_DECLARE5(void, primFilterOutNoOffset32sTo8u,
                   (const int32_t* sums, int32_t count, uint8_t* dst, const float* scale, int32_t shift))
PRIM_CONV_DECLARE5(void, primFilterOut32sTo8uAC4,
                   (const int32_t* sums, int32_t count, uint8_t* dst, const float* scale, int32_t shift))
PRIM_CONV_DECLARE5(void, primFilterOut32sTo16s,
                   (const int32_t* sums, int32_t count, int16_t* dst, const float* scale, int32_t shift))
PRIM_CONV_DECLARE5(void, primFilterOutRound32sTo8u,
                   (const int32_t* sums, int32_t count, uint8_t* dst, const float* factor, int32_t shift, int32_t mode))
PRIM_CONV_DECLARE5(void, primFilterOutRound32sTo8uAC4,
                   (const int32_t* sums, int32_t count, uint8_t* dst, const float* factor, int32_t shift, int32_t mode))
PRIM_CONV_DECLARE5(void, primFilterOutRound32fTo16u,
                   (const float* sums, int32_t count, uint16_t* dst, const float* factor, int32_t multiply,
                    int32_t mode))
PRIM_CONV_DECLARE5(void, primFilterOutRound32fTo16uAC4,
                   (const float* sums, int32_t count, uint16_t* dst, const float* factor, int32_t multiply,
                    int32_t mode))
PRIM_CONV_DECLARE5(void, primFilterOutRound32sTo16s,
                   (const int32_t* sums, int32_t count, int16_t* dst, const float* factor, int32_t multiply,
                    int32_t mode))
PRIM_CONV_DECLARE5(void, primFilterOutRound32sTo16sAC4,
                   (const int32_t* sums, int32_t count, int16_t* dst, const float* factor, int32_t multiply,
                    int32_t mode))
PRIM_CONV_DECLARE5(void, primFilterOutEntry32sTo8u,
                   (const int32_t* sums, int32_t count, uint8_t* dst, const float* scale, const float* divisor,
                    int32_t shift, int32_t mode, int32_t offset, int32_t kind))

// Integer drivers: slots 0-3 (8u) and 4 (16s) of the driver table.
#define PRIM_CONV_INT_DRIVER(name)                                                                                   \
    PRIM_CONV_DECLARE5(PrimStatus, name,                                                                             \
                       (const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height, \
                        const PrimFilterBorderSpec* spec, uint8_t* work))
PRIM_CONV_INT_DRIVER(primFilterDriverInt8uC1)
PRIM_CONV_INT_DRIVER(primFilterDriverInt8uC3)
PRIM_CONV_INT_DRIVER(primFilterDriverInt8uC4)
PRIM_CONV_INT_DRIVER(primFilterDriverInt16sC1)
#undef PRIM_CONV_INT_DRIVER

// Two-dimensional kernels. Four channels (SSE4 and the AVX builds): the whole
// region to 8u from `kernelPairs`, divisor and offset. One channel (AVX2 and
// AVX-512): the table builder (0 for a tap outside -32767..32766), one row of
// sums plus an offset, and the region to 8u. Three channels (AVX-512): one
// row of sums.
#define PRIM_CONV_INT_2D(B)                                                                                \
    PrimStatus primFilterInt2D8uC4_##B(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, \
                                       int32_t width, int32_t height, const PrimFilterBorderSpec* spec);
#define PRIM_CONV_INT_2D1(B)                                                                                           \
    int32_t primFilterInt16KernelPairs_##B(const int16_t* kernelEnd, int32_t kernelWidth, int32_t kernelHeight,        \
                                           PrimTapPairTable* table);                                                   \
    PrimStatus primFilterInt2D8uC1_##B(const uint8_t* src, int32_t srcStep, int32_t* sums, int32_t width,              \
                                       const PrimTapPairTable* table, int32_t kernelWidth, int32_t kernelHeight,       \
                                       int32_t offset);                                                                \
    int32_t primFilterInt16Kernel2D8uC1_##B(                                                                           \
        const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t width, int32_t height,             \
        const PrimTapPairTable* table, int32_t kernelWidth, int32_t kernelHeight, int32_t divisor, int32_t offset);    \
    int32_t primFilterInt16Kernel8uC1_##B(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,          \
                                          int32_t width, int32_t height, const int16_t* kernel16, int32_t kernelWidth, \
                                          int32_t kernelHeight, int32_t divisor, int32_t offset,                       \
                                          PrimTapPairTable* table);
extern "C" {
PRIM_CONV_INT_2D(sse4)
PRIM_CONV_INT_2D(avx)
PRIM_CONV_INT_2D(avx2)
PRIM_CONV_INT_2D(avx512)
PRIM_CONV_INT_2D1(avx2)
PRIM_CONV_INT_2D1(avx512)
void primFilterInt2D8uC3_avx512(const uint8_t* src, int32_t srcStep, int32_t* sums, int32_t dstStep, int32_t count,
                                const int16_t* tapPairs, int32_t kernelWidth, int32_t kernelHeight);
}
#undef PRIM_CONV_INT_2D1
#undef PRIM_CONV_INT_2D
