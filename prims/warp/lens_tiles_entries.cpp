/*
 * Defines the entry points for splitting interleaved 16-bit rows into float planes, packing them
 * back, and applying a polynomial gain between the two; each parameter list is matched by an
 * argument list in the same order.
 */
#include "prims/warp/prim_warp.h"

PRIM_DEFINE_ENTRY(PrimStatus, primUnpack16uC3To32fP3,
                  (const uint16_t* src, float* dst, int64_t dstPlaneStep, int32_t width),
                  (src, dst, dstPlaneStep, width))

PRIM_DEFINE_ENTRY(PrimStatus, primPack32fP3To16uC3,
                  (const float* src, int64_t srcPlaneStep, uint16_t* dst, int32_t width),
                  (src, srcPlaneStep, dst, width))

PRIM_DEFINE_ENTRY(PrimStatus, primVignetteGainRow32f,
                  (float* data, int64_t planeStep, int32_t planes, int32_t width, const float* columnTerms,
                   float rowTerm, const float* k),
                  (data, planeStep, planes, width, columnTerms, rowTerm, k))
