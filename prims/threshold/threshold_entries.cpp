/*
 * Defines, through PRIM_DEFINE_ENTRY, the in-place two-sided threshold of one-channel float
 * images, lower pair first.
 */
#include "prims/threshold/prim_threshold.h"

PRIM_DEFINE_ENTRY(PrimStatus, primThresholdTwoSidedInPlace32fC1,
                  (float* image, int32_t imageStep, PrimSize roiSize, float levelLT, float valueLT, float levelGT,
                   float valueGT),
                  (image, imageStep, roiSize, levelLT, valueLT, levelGT, valueGT))
