/*
 * Passes the Gaussian blur's size query, initialisation and 32f single-channel run to
 * PRIM_DEFINE_ENTRY, each with its return type, name, parameter list and argument list.
 */
#include "prims/gauss/prim_gauss.h"

// The argument list must name the parameters in their declared order, because the macro receives
// the two lists as separate texts.
PRIM_DEFINE_ENTRY(PrimStatus, primGaussBlurGetSize,
                  (PrimSize roi, int32_t kernelSize, PrimDataType dataType, int32_t channels, int32_t* specSize,
                   int32_t* bufferSize),
                  (roi, kernelSize, dataType, channels, specSize, bufferSize))
PRIM_DEFINE_ENTRY(PrimStatus, primGaussBlurInit,
                  (PrimSize roi, int32_t kernelSize, float sigma, PrimBorderType borderType, PrimDataType dataType,
                   int32_t channels, PrimGaussBlurSpec* spec, uint8_t* buffer),
                  (roi, kernelSize, sigma, borderType, dataType, channels, spec, buffer))
PRIM_DEFINE_ENTRY(PrimStatus, primGaussBlurRun32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, float borderValue,
                   const PrimGaussBlurSpec* spec, uint8_t* buffer),
                  (src, srcStep, dst, dstStep, roi, borderValue, spec, buffer))
