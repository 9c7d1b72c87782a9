// Dispatchers of the Wiener filter and the Richardson-Lucy deconvolution.
#include "prims/deconv/prim_deconv.h"

PRIM_DEFINE_ENTRY(PrimStatus, primWienerGetBufferSize, (PrimSize roi, PrimSize mask, int32_t channels, int32_t* size),
                  (roi, mask, channels, size))

PRIM_DEFINE_ENTRY(PrimStatus, primWienerRun32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, PrimSize mask,
                   PrimPoint anchor, float* noise, uint8_t* buffer),
                  (src, srcStep, dst, dstStep, roi, mask, anchor, noise, buffer))

PRIM_DEFINE_ENTRY(PrimStatus, primWienerNoisePower32fC1,
                  (const float* src, int32_t srcStep, PrimSize roi, PrimSize mask, PrimPoint anchor, float* noise,
                   float* power, uint8_t* buffer),
                  (src, srcStep, roi, mask, anchor, noise, power, buffer))

PRIM_DEFINE_ENTRY(PrimStatus, primWienerCarryStarts32fC1,
                  (const float* src, int32_t srcStep, PrimSize roi, PrimSize mask, PrimPoint anchor, int32_t firstRow,
                   int32_t rows, const int32_t* columns, int32_t count, float* starts),
                  (src, srcStep, roi, mask, anchor, firstRow, rows, columns, count, starts))

PRIM_DEFINE_ENTRY(PrimStatus, primWienerRunColumns32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, PrimSize mask,
                   PrimPoint anchor, float power, int32_t column0, int32_t columns, const float* starts,
                   int32_t startsStep, uint8_t* buffer),
                  (src, srcStep, dst, dstStep, roi, mask, anchor, power, column0, columns, starts, startsStep, buffer))

PRIM_DEFINE_ENTRY(PrimStatus, primRichardsonLucyGetSize,
                  (int32_t channels, int32_t kernelSize, PrimSize maxRoi, int32_t* size),
                  (channels, kernelSize, maxRoi, size))

PRIM_DEFINE_ENTRY(PrimStatus, primRichardsonLucyInit,
                  (PrimRichardsonLucyState * state, const float* kernel, int32_t kernelSize, PrimSize maxRoi,
                   float zeroThreshold),
                  (state, kernel, kernelSize, maxRoi, zeroThreshold))

PRIM_DEFINE_ENTRY(PrimStatus, primRichardsonLucyRun32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, int32_t iterations,
                   PrimRichardsonLucyState* state),
                  (src, srcStep, dst, dstStep, roi, iterations, state))
