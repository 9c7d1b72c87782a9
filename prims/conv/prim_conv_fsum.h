// Float-sum path of the border convolution for 8u, 16s and 16u data: the row
// accumulators and generic 32f kernels of the SSE builds, and the float-sum
// drivers of every build.
#pragma once

#include <cstdint>

// Row accumulators (SSSE3, SSE4). Sum s of a row is the products of kernel
// taps j with source samples s + C * j, the taps held four times over (16s
// taps scaled by 2^-16, the samples entering as value * 65536). Single: mode
// 0 writes `sums`, anything else adds. Pair: `sumsA` is always added to,
// `sumsB` written when mode is 1, else added to. kernelWidth >= 3, count >= 4,
// sum and kernel rows 16-byte aligned.
#define PRIM_FSUM_ACC(T, name)                                                                               \
    void primFilterRowAcc##name##_ssse3(const T* src, float* sums, int64_t count, const float* kernel,       \
                                        int32_t kernelWidth, int32_t mode);                                  \
    void primFilterRowAcc##name##_sse4(const T* src, float* sums, int64_t count, const float* kernel,        \
                                       int32_t kernelWidth, int32_t mode);                                   \
    void primFilterRowAccPair##name##_ssse3(const T* src, float* sumsA, float* sumsB, int64_t count,         \
                                            const float* kernelA, const float* kernelB, int32_t kernelWidth, \
                                            int32_t mode);                                                   \
    void primFilterRowAccPair##name##_sse4(const T* src, float* sumsA, float* sumsB, int64_t count,          \
                                           const float* kernelA, const float* kernelB, int32_t kernelWidth,  \
                                           int32_t mode);
extern "C" {
PRIM_FSUM_ACC(uint8_t, 8uTo32fC1)
PRIM_FSUM_ACC(uint8_t, 8uTo32fC3)
PRIM_FSUM_ACC(uint8_t, 8uTo32fC4)
PRIM_FSUM_ACC(int16_t, 16sTo32fC1)
PRIM_FSUM_ACC(int16_t, 16sTo32fC3)
PRIM_FSUM_ACC(int16_t, 16sTo32fC4)
PRIM_FSUM_ACC(uint16_t, 16uTo32fC1)
PRIM_FSUM_ACC(uint16_t, 16uTo32fC3)
PRIM_FSUM_ACC(uint16_t, 16uTo32fC4)
}
#undef PRIM_FSUM_ACC

// Generic 2-D 32f kernels (SSSE3, SSE4): the true convolution of `src` (the
// window's top-left float) with the kernel whose last tap is `kernelLast`,
// each output summed from +0 kernel row by kernel row. 1 when written, 0 when
// refused: kernelWidth < 3 touches nothing; C1 and C3 need `src` and `srcStep`
// on 4-byte multiples and otherwise refuse after filling `tapBuffer`. AC4
// leaves every fourth float of the destination bit for bit.
#define PRIM_FSUM_2D(C)                                                                                         \
    int64_t primFilter2DGeneric32f##C##_ssse3(const float* src, intptr_t srcStep, float* dst, intptr_t dstStep, \
                                              int32_t width, int32_t height, const float* kernelLast,           \
                                              int32_t kernelWidth, int32_t kernelHeight, float* tapBuffer);     \
    int64_t primFilter2DGeneric32f##C##_sse4(const float* src, intptr_t srcStep, float* dst, intptr_t dstStep,  \
                                             int32_t width, int32_t height, const float* kernelLast,            \
                                             int32_t kernelWidth, int32_t kernelHeight, float* tapBuffer);
extern "C" {
PRIM_FSUM_2D(C1)
PRIM_FSUM_2D(C3)
PRIM_FSUM_2D(C4)
PRIM_FSUM_2D(AC4)
// Entries 0-3 keep the colour lanes of a vector whose lane m = entry holds
// alpha; entries 4-7 select that lane alone.
extern const uint32_t primFilterAC4MaskTable_ssse3[32];
extern const uint32_t primFilterAC4MaskTable_sse4[32];
}
#undef PRIM_FSUM_2D

// Float-sum drivers, every build (driver-table signature).
#define PRIM_FSUM_DRIVER(name)                                                                                       \
    PRIM_CONV_DECLARE5(PrimStatus, name,                                                                             \
                       (const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height, \
                        const PrimFilterBorderSpec* spec, uint8_t* work))
PRIM_FSUM_DRIVER(primFilterDriverFloat8uC1)
PRIM_FSUM_DRIVER(primFilterDriverFloat8uC3)
PRIM_FSUM_DRIVER(primFilterDriverFloat8uC4)
PRIM_FSUM_DRIVER(primFilterDriverFloat16sC1)
PRIM_FSUM_DRIVER(primFilterDriverFloat16sC3)
PRIM_FSUM_DRIVER(primFilterDriverFloat16sC4)
PRIM_FSUM_DRIVER(primFilterDriverFloat16uC1)
PRIM_FSUM_DRIVER(primFilterDriverFloat16uC3)
PRIM_FSUM_DRIVER(primFilterDriverFloat16uC4)
#undef PRIM_FSUM_DRIVER
