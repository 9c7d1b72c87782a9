/*
 * Defines the entry points for computing lens source positions and resampling from them; each
 * macro use repeats its typed parameters as a plain argument list, so both must keep one order.
 */
#include "prims/warp/prim_warp.h"

PRIM_DEFINE_ENTRY(PrimStatus, primLensWarpPositions64f,
                  (const PrimLensWarpPlane* plane, double v, double h, int32_t count, double* srcV, double* srcH),
                  (plane, v, h, count, srcV, srcH))

PRIM_DEFINE_ENTRY(PrimStatus, primLensResample32f,
                  (const PrimLensResampleSource* src, const float* weights, int32_t planes, int32_t row, int32_t col,
                   int32_t count, const double* srcV, const double* srcH, float* dst, int64_t dstPlaneStep),
                  (src, weights, planes, row, col, count, srcV, srcH, dst, dstPlaneStep))
