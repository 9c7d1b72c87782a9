// Border convolution: a general two-dimensional kernel over an image whose
// outside pixels come from a border rule or from memory around the ROI.
//
// Spec pattern: primFilterBorderGetSize gives the spec and work-buffer sizes,
// the caller allocates both, primFilterBorderInit fills the spec from a float
// kernel, and primFilterBorderRun32fC1 runs it any number of times. The
// result is a correlation with the kernel as given:
//   dst(x, y) = sum over r < kh, j < kw of K[r][j] * src(x - ax + j, y - ay + r)
// with ax = (kw - 1) / 2, ay = (kh - 1) / 2.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

// The spec record. It sits at the first 64-byte boundary of the caller's spec
// block and fills that block's first 128 bytes; the reversed kernel follows at
// spec + 128 and the lane kernel at spec + 128 + align64(4 * kw * kh). The
// record holds pointers into its own block, so an initialised block must not
// be moved or copied. Other filters (the deconvolution among them) read it.
struct PrimFilterBorderSpec {
    int32_t kind;  // element kind of the data: 3 8u, 4 16s, 5 16u, 6 32f
    int32_t kernelWidth;
    int32_t kernelHeight;
    int32_t normKind;  // fixed-point paths: 1 shift, 2 divide, else none
    int32_t shift;
    int32_t shiftHalf;
    float outScale;
    float outScale16s;
    int32_t divisor;
    int32_t reserved0;
    double divisorReal;
    int32_t roundBias16s;
    float outDivisor;
    int32_t roundMode;  // PrimRoundMode, without the divisor flag 0x10
    int32_t intOffset;
    float floatOffset;
    int32_t reserved1;
    int16_t* kernel16;
    float* kernelReversed;  // kw * kh taps, element i = K[n - 1 - i]
    double* kernel64f;
    int16_t* kernelPairs;
    float* kernelLanes;  // one group of equal floats per tap, caller order
    int32_t fastPath;
    int32_t channels;
    uint8_t reserved2[8];
};
static_assert(sizeof(PrimFilterBorderSpec) == 128, "the record fills 128 bytes");

// Bit 0x10 of the rounding argument: the divisor output stage of the
// fixed-point paths. A float kernel ignores it (warning 52).
enum : int32_t { kPrimFilterDivisorFlag = 0x10 };

PRIM_DECLARE_ENTRY(PrimStatus, primFilterBorderGetSize,
                   (PrimSize kernelSize, PrimSize roi, PrimDataType dataType, PrimDataType kernelType, int32_t channels,
                    int32_t* specSize, int32_t* bufferSize))

PRIM_DECLARE_ENTRY(PrimStatus, primFilterBorderInit,
                   (const float* kernel, PrimSize kernelSize, PrimDataType dataType, int32_t channels,
                    int32_t roundMode, uint8_t* specBlock))

PRIM_DECLARE_ENTRY(PrimStatus, primFilterBorderRun32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, PrimBorderType border,
                    const float* borderValue, const uint8_t* specBlock, uint8_t* buffer))
