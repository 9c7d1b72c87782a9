#include "prims/warp/prim_warp.h"

PRIM_DEFINE_ENTRY(PrimStatus, primAffineWarpCubicGetSize,
                  (PrimSize srcSize, PrimSize dstSize, int32_t dataType, const double* coeffs, int32_t interpolation,
                   int32_t direction, int32_t borderType, int32_t* specSize, int32_t* initBufferSize),
                  (srcSize, dstSize, dataType, coeffs, interpolation, direction, borderType, specSize, initBufferSize))
PRIM_DEFINE_ENTRY(PrimStatus, primAffineWarpCubicInit,
                  (PrimSize srcSize, PrimSize dstSize, int32_t dataType, const double* coeffs, int32_t direction,
                   int32_t channels, double cubicB, double cubicC, int32_t borderType, const double* borderValues,
                   int32_t smoothEdges, PrimAffineWarpSpec* spec, uint8_t* initBuffer),
                  (srcSize, dstSize, dataType, coeffs, direction, channels, cubicB, cubicC, borderType, borderValues,
                   smoothEdges, spec, initBuffer))
PRIM_DEFINE_ENTRY(PrimStatus, primAffineWarpCubicGetBufferSize,
                  (const PrimAffineWarpSpec* spec, PrimSize dstSize, int32_t* bufferSize), (spec, dstSize, bufferSize))
PRIM_DEFINE_ENTRY(PrimStatus, primAffineWarpCubicRun,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimPoint dstOffset,
                   PrimSize dstSize, const PrimAffineWarpSpec* spec, uint8_t* buffer),
                  (src, srcStep, dst, dstStep, dstOffset, dstSize, spec, buffer))
