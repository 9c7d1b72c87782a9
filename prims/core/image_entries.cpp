// The dispatched entries of the image functions.
#include "prims/core/prim_image.h"

// Defines the callable entries for a set of image functions, one macro use for each: one copy, a
// channel split and merge, a sum, arithmetic with images and constants, a square, a subtraction
// and an alpha composite. Each use gives the return type, the name, the typed parameter list and
// the same parameters again as bare arguments. The two lists must keep the same order and count,
// because swapping two arguments of one type, such as srcStep and dstStep, would still compile. Of
// the copies in image_copy_impl.h, only primCopy32fC1 gets its entry here, so a changed signature
// there must be repeated in both lists.
PRIM_DEFINE_ENTRY(PrimStatus, primCopy32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi),
                  (src, srcStep, dst, dstStep, roi))
PRIM_DEFINE_ENTRY(PrimStatus, primSplitChannels16uC3,
                  (const uint16_t* src, int32_t srcStep, uint16_t* const dst[3], int32_t dstStep, PrimSize roi),
                  (src, srcStep, dst, dstStep, roi))
PRIM_DEFINE_ENTRY(PrimStatus, primMergeChannels32fC3,
                  (const float* const src[3], int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi),
                  (src, srcStep, dst, dstStep, roi))
PRIM_DEFINE_ENTRY(PrimStatus, primSum32fC1,
                  (const float* src, int32_t srcStep, PrimSize roi, double* sum, int32_t hint),
                  (src, srcStep, roi, sum, hint))
PRIM_DEFINE_ENTRY(PrimStatus, primAddInPlace32fC1,
                  (const float* src, int32_t srcStep, float* srcDst, int32_t srcDstStep, PrimSize roi),
                  (src, srcStep, srcDst, srcDstStep, roi))
PRIM_DEFINE_ENTRY(PrimStatus, primAddConstInPlace32fC1, (float* srcDst, int32_t srcDstStep, PrimSize roi, float value),
                  (srcDst, srcDstStep, roi, value))
PRIM_DEFINE_ENTRY(PrimStatus, primMulConstInPlace32fC1, (float* srcDst, int32_t srcDstStep, PrimSize roi, float value),
                  (srcDst, srcDstStep, roi, value))
PRIM_DEFINE_ENTRY(PrimStatus, primMulConst32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, float value),
                  (src, srcStep, dst, dstStep, roi, value))
PRIM_DEFINE_ENTRY(PrimStatus, primSquare32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi),
                  (src, srcStep, dst, dstStep, roi))
PRIM_DEFINE_ENTRY(PrimStatus, primSub32fC1,
                  (const float* src1, int32_t src1Step, const float* src2, int32_t src2Step, float* dst,
                   int32_t dstStep, PrimSize roi),
                  (src1, src1Step, src2, src2Step, dst, dstStep, roi))
PRIM_DEFINE_ENTRY(PrimStatus, primAlphaCompositeConstInPlace32fC1,
                  (const float* src, int32_t srcStep, float* srcDst, int32_t srcDstStep, PrimSize roi, int32_t op,
                   float alpha1, float alpha2),
                  (src, srcStep, srcDst, srcDstStep, roi, op, alpha1, alpha2))
