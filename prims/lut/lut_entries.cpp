/*
 * Instantiates PRIM_DEFINE_ENTRY for three functions: sizing a spec block, initialising it, and
 * mapping a one-channel 16u image in place through the finished spec.
 */
#include "prims/lut/prim_lut.h"

// The last list repeats the parameter names in declaration order, so the two change together.
PRIM_DEFINE_ENTRY(PrimStatus, primLutGetSpecSize,
                  (PrimLutKind kind, PrimDataType dataType, int32_t channels, PrimSize roi, const int32_t* levelCounts,
                   int32_t* specSize),
                  (kind, dataType, channels, roi, levelCounts, specSize))
PRIM_DEFINE_ENTRY(PrimStatus, primLutInit,
                  (PrimLutKind kind, int32_t channels, PrimSize roi, const int32_t* const* values,
                   const int32_t* const* levels, const int32_t* levelCounts, PrimLutSpec* spec),
                  (kind, channels, roi, values, levels, levelCounts, spec))
PRIM_DEFINE_ENTRY(PrimStatus, primLutApplyInPlace16uC1,
                  (uint16_t * image, int32_t step, PrimSize roi, const PrimLutSpec* spec), (image, step, roi, spec))
