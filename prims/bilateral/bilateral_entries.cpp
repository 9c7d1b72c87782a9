/*
 * Defines the public entry points that size, initialise and run the filter, each pairing a
 * signature with the argument list to pass on.
 */
#include "prims/bilateral/prim_bilateral.h"

// The second list repeats the parameter names in the order of the first; specSize and bufferSize
// have the same type, so swapping them would still compile.
PRIM_DEFINE_ENTRY(PrimStatus, primBilateralGetSize,
                  (int32_t filterKind, PrimSize roi, int32_t radius, PrimDataType dataType, int32_t channels,
                   int32_t distanceMethod, int32_t* specSize, int32_t* bufferSize),
                  (filterKind, roi, radius, dataType, channels, distanceMethod, specSize, bufferSize))
PRIM_DEFINE_ENTRY(PrimStatus, primBilateralInit,
                  (int32_t filterKind, PrimSize roi, int32_t radius, PrimDataType dataType, int32_t channels,
                   int32_t distanceMethod, float sigmaValue, float sigmaPosition, uint8_t* spec),
                  (filterKind, roi, radius, dataType, channels, distanceMethod, sigmaValue, sigmaPosition, spec))
PRIM_DEFINE_ENTRY(PrimStatus, primBilateralRun32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,
                   PrimBorderType borderType, const float* borderValue, const uint8_t* spec, uint8_t* workBuffer),
                  (src, srcStep, dst, dstStep, roi, borderType, borderValue, spec, workBuffer))
