// Per-build members of the border convolution below the public entries: the
// size helpers, the internal run and its strip builders, the driver table and
// drivers, and the kernels the drivers call. A build calls its own members by
// name; tests and other families of the same build reach them here.
#pragma once

#include <cstdint>

#include "prims/conv/prim_conv.h"

// Every slot of the driver table: the source at the pixel under the anchor of
// output (0, 0), byte steps, the block size, the spec and the driver area.
typedef PrimStatus (*PrimFilterDriverFn)(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width,
                                         int32_t height, const PrimFilterBorderSpec* spec, uint8_t* work);

#define PRIM_CONV_DECLARE5(ret, name, params) \
    extern "C" {                              \
    ret name##_ssse3 params;                  \
    ret name##_sse4 params;                   \
    ret name##_avx params;                    \
    ret name##_avx2 params;                   \
    ret name##_avx512 params;                 \
    }

// Sizes.
PRIM_CONV_DECLARE5(int32_t, primFilterBorderBufferSize,
                   (int32_t kw, int32_t kh, int32_t roiWidth, PrimDataType dataType, PrimDataType kernelType,
                    int32_t channels))
extern "C" {
PrimStatus primFilterBorderBufferSize64f_sse4(PrimSize kernelSize, int32_t roiWidth, int32_t* size);
PrimStatus primFilterBorderWorkSize64f_ssse3(PrimSize kernelSize, int32_t roiWidth, int32_t* size);
PrimStatus primFilterBorderWorkSize64f_avx(PrimSize kernelSize, int32_t roiWidth, int32_t* size);
PrimStatus primFilterBorderWorkSize64f_avx2(PrimSize kernelSize, int32_t roiWidth, int32_t* size);
PrimStatus primFilterBorderWorkSize64f_avx512(PrimSize kernelSize, int32_t roiWidth, int32_t* size);
}

// Internal run and strips.
PRIM_CONV_DECLARE5(PrimStatus, primFilterBorderRunInternal,
                   (const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize roi, PrimSize kernelSize,
                    PrimBorderType border, const void* borderValue, const PrimFilterBorderSpec* spec, uint8_t* buffer,
                    uint8_t* driverArea, PrimDataType dataType, int32_t channels, int32_t path))
PRIM_CONV_DECLARE5(PrimStatus, primFilterBorderTopStrip,
                   (const void* src, int32_t srcStep, uint8_t* strip, PrimSize roi, PrimSize kernelSize,
                    const void* borderValue, int32_t sideFlags, int32_t borderKind, int32_t pixelClass,
                    int32_t pixelBytes))
PRIM_CONV_DECLARE5(PrimStatus, primFilterBorderBottomStrip,
                   (const void* src, int32_t srcStep, uint8_t* strip, PrimSize block, PrimSize kernelSize,
                    const void* borderValue, int32_t sideFlags, int32_t borderKind, int32_t pixelClass,
                    int32_t pixelBytes))

// Driver table (33 slots: path * 16 + type base + channel slot; 32 is 64f) and
// the one-channel float driver.
extern "C" {
extern const PrimFilterDriverFn primFilterDriverTable_ssse3[33];
extern const PrimFilterDriverFn primFilterDriverTable_sse4[33];
extern const PrimFilterDriverFn primFilterDriverTable_avx[33];
extern const PrimFilterDriverFn primFilterDriverTable_avx2[33];
extern const PrimFilterDriverFn primFilterDriverTable_avx512[33];
}
PRIM_CONV_DECLARE5(PrimStatus, primFilterDriver32fC1,
                   (const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height,
                    const PrimFilterBorderSpec* spec, uint8_t* work))

// Two-dimensional one-channel kernels of the SSE builds. `kernel` addresses
// the fourth-last float of the reversed kernel; the taps of kernel row r are
// read backwards from kernel + 3 - r * kernelStep.
#define PRIM_CONV_SSE_DECLARE(ret, name, params) \
    extern "C" {                                 \
    ret name##_ssse3 params;                     \
    ret name##_sse4 params;                      \
    }
#define PRIM_CONV_SSE_NARROW(w)                                                                               \
    PRIM_CONV_SSE_DECLARE(void, primFilter2DFullW##w##Kernel32fC1A,                                           \
                          (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,      \
                           const float* kernel, int32_t kernelStep, PrimSize kernelSize, int32_t storeFirst)) \
    PRIM_CONV_SSE_DECLARE(void, primFilter2DFullW##w##Kernel32fC1U,                                           \
                          (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,      \
                           const float* kernel, int32_t kernelStep, PrimSize kernelSize, int32_t storeFirst))
PRIM_CONV_SSE_NARROW(1)
PRIM_CONV_SSE_NARROW(2)
PRIM_CONV_SSE_NARROW(3)
PRIM_CONV_SSE_NARROW(4)
PRIM_CONV_SSE_NARROW(5)
PRIM_CONV_SSE_NARROW(6)
PRIM_CONV_SSE_NARROW(7)
#undef PRIM_CONV_SSE_NARROW
PRIM_CONV_SSE_DECLARE(void, primFilter2DFullBlock8Kernel32fC1A,
                      (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,
                       const float* kernel, int32_t kernelStep, PrimSize kernelSize))
PRIM_CONV_SSE_DECLARE(void, primFilter2DFullBlock8Kernel32fC1U,
                      (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,
                       const float* kernel, int32_t kernelStep, PrimSize kernelSize))

// Two-dimensional one-channel drivers of the SSE, AVX and AVX2 builds (byte
// steps). SSE builds: `kernel` is the fourth-last reversed tap; AVX builds:
// the last one.
extern "C" {
void primFilter2DFull32fC1_ssse3(const float* src, int32_t srcStep, PrimSize roi, const float* kernel,
                                 int32_t kernelStep, PrimSize kernelSize, float* dst, int32_t dstStep);
void primFilter2DFull32fC1_sse4(const float* src, int32_t srcStep, PrimSize roi, const float* kernel,
                                int32_t kernelStep, PrimSize kernelSize, float* dst, int32_t dstStep);
void primFilter2DFull32fC1_avx(const float* src, int32_t srcStep, PrimSize roi, const float* kernelLast,
                               int32_t kernelStride, PrimSize kernelSize, float* dst, int32_t dstStep);
void primFilter2DFull32fC1_avx2(const float* src, int32_t srcStep, PrimSize roi, const float* kernelLast,
                                int32_t kernelStride, PrimSize kernelSize, float* dst, int32_t dstStep);
// Every shape and width, from the 16-lane kernel of the spec.
void primFilter2DFull32fC1_avx512(const float* src, int32_t srcStep, PrimSize roi, const float* laneKernel,
                                  PrimSize kernelSize, float* dst, int32_t dstStep);
}

// Two-dimensional one-channel kernels of the AVX and AVX2 builds (float steps).
#define PRIM_CONV_AVX_DECLARE(ret, name, params) \
    extern "C" {                                 \
    ret name##_avx params;                       \
    ret name##_avx2 params;                      \
    }
#define PRIM_CONV_AVX_NARROW(w)                                                                          \
    PRIM_CONV_AVX_DECLARE(void, primFilter2DFullKernel32fC1W##w,                                         \
                          (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, \
                           const float* kernelLast, int32_t kernelStride, PrimSize kernelSize, int32_t initDst))
PRIM_CONV_AVX_NARROW(1)
PRIM_CONV_AVX_NARROW(2)
PRIM_CONV_AVX_NARROW(3)
PRIM_CONV_AVX_NARROW(4)
PRIM_CONV_AVX_NARROW(5)
PRIM_CONV_AVX_NARROW(6)
PRIM_CONV_AVX_NARROW(7)
#undef PRIM_CONV_AVX_NARROW
PRIM_CONV_AVX_DECLARE(void, primFilter2DFullBlockKernel32fC1,
                      (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,
                       const float* kernelLast, int32_t kernelStride, PrimSize kernelSize))

// Column filter (AVX builds): dst[y][i] = sum over r < kh of kernel[-r] * src[y + r][i].
typedef void (*PrimFilterColumnKernelFn)(const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,
                                         const float* kernel, int32_t storeFlag);
extern "C" {
void primFilterColumn32f_avx(const float* src, int32_t srcStep, PrimSize roi, const float* kernel, int32_t kh,
                             float* dst, int32_t dstStep);
void primFilterColumn32f_avx2(const float* src, int32_t srcStep, PrimSize roi, const float* kernel, int32_t kh,
                              float* dst, int32_t dstStep);
void primFilterColumn32f_avx512(const float* src, int32_t srcStep, PrimSize roi, const float* kernel, int32_t kh,
                                float* dst, int32_t dstStep);
extern const PrimFilterColumnKernelFn primFilterColumn32fTable_avx[8];
extern const PrimFilterColumnKernelFn primFilterColumn32fTable_avx2[8];
extern const PrimFilterColumnKernelFn primFilterColumn32fTable_avx512[8];
}

// One-channel row filter (AVX and AVX2): dst[y][x] = sum over k < kw of
// kernel[-k] * src[y][x + k].
typedef int32_t (*PrimFilterRowKernelFn)(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                         int32_t height, const float* kernel, int32_t unused0, int32_t unused1);
extern "C" {
PrimStatus primFilterRow32fC1_avx(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                  int32_t height, const float* kernel, int32_t kw);
PrimStatus primFilterRow32fC1_avx2(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                   int32_t height, const float* kernel, int32_t kw);
int32_t primFilterRowLong32fC1_avx(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                   int32_t height, const float* kernel, int32_t blockTaps, int32_t remainderTaps);
int32_t primFilterRowLong32fC1_avx2(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                    int32_t height, const float* kernel, int32_t blockTaps, int32_t remainderTaps);
extern const PrimFilterRowKernelFn primFilterRow32fC1Table_avx[8];
extern const PrimFilterRowKernelFn primFilterRow32fC1Table_avx2[8];
extern const PrimFilterRowKernelFn primFilterRowRemainder32fC1Table_avx[8];
extern const PrimFilterRowKernelFn primFilterRowRemainder32fC1Table_avx2[8];
}
