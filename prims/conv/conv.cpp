// Dispatchers of the border convolution's public entries.
#include "prims/conv/prim_conv.h"

PRIM_DEFINE_ENTRY(PrimStatus, primFilterBorderGetSize,
                  (PrimSize kernelSize, PrimSize roi, PrimDataType dataType, PrimDataType kernelType, int32_t channels,
                   int32_t* specSize, int32_t* bufferSize),
                  (kernelSize, roi, dataType, kernelType, channels, specSize, bufferSize))

PRIM_DEFINE_ENTRY(PrimStatus, primFilterBorderInit,
                  (const float* kernel, PrimSize kernelSize, PrimDataType dataType, int32_t channels, int32_t roundMode,
                   uint8_t* specBlock),
                  (kernel, kernelSize, dataType, channels, roundMode, specBlock))

PRIM_DEFINE_ENTRY(PrimStatus, primFilterBorderRun32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, PrimBorderType border,
                   const float* borderValue, const uint8_t* specBlock, uint8_t* buffer),
                  (src, srcStep, dst, dstStep, roi, border, borderValue, specBlock, buffer))
