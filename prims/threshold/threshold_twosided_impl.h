// The two-sided threshold of 32-bit float one-channel images: the public
// entry's build variant, its checking function and its kernel (row 31 of the
// family's parameter table).
#pragma once

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/threshold/prim_threshold.h"
#include "prims/threshold/threshold_image_impl.h"

extern "C" {

// Replaces floats above levelGT by valueGT and floats below levelLT by valueLT over a one-channel
// image. The checked entry tests pointers, size, steps and level order, then passes the addresses
// of local copies to the kernel, whose own body tests nothing. The in-place entry goes through the
// same checks with one image as source and destination.
void PRIM_FN(primThresholdTwoSidedKernel32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                               int32_t width, int32_t height, const float* levelGT,
                                               const float* valueGT, const float* levelLT, const float* valueLT) {
    using namespace PRIM_NS::threshold;
    // TwoSidedOp reads this order by index, level then value, upper pair first.
    const float* const args[] = {levelGT, valueGT, levelLT, valueLT};
    Run<TwoSidedOp<Lanes32f>, Layout::kC1, RowTwoSided32f<1>>(src, srcStep, dst, dstStep, width, height, args);
}

PrimStatus PRIM_FN(primThresholdTwoSided32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                               PrimSize roiSize, float levelLT, float valueLT, float levelGT,
                                               float valueGT) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (roiSize.width <= 0 || roiSize.height <= 0) return kPrimErrSize;
    if (srcStep <= 0 || dstStep <= 0) return kPrimErrStep;
    // Equal levels pass too: with both at 2, an element of 2 is kept, since both replacements are
    // strict.
    if (levelLT > levelGT) return kPrimErrThresholdOrder;  // ordered: NaN levels pass
    const float lgt = levelGT, vgt = valueGT, llt = levelLT, vlt = valueLT;
    // The public order is lower pair first, the kernel's upper pair first, so the pairs swap here.
    PRIM_FN(primThresholdTwoSidedKernel32fC1)
    (src, srcStep, dst, dstStep, roiSize.width, roiSize.height, &lgt, &vgt, &llt, &vlt);
    return kPrimOk;
}

PrimStatus PRIM_FN(primThresholdTwoSidedInPlace32fC1)(float* image, int32_t imageStep, PrimSize roiSize, float levelLT,
                                                      float valueLT, float levelGT, float valueGT) {
    return PRIM_FN(primThresholdTwoSided32fC1)(image, imageStep, image, imageStep, roiSize, levelLT, valueLT, levelGT,
                                               valueGT);
}

}  // extern "C"
