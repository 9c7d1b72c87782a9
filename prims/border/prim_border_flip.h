// Image flips of the SSSE3 build, with the row routines and kernels beneath
// them. Axis codes: 0 rows in reverse order, 1 each row reversed, 2 both; the
// one-channel copy forms also take 3 (transpose) and 4 (transpose about the
// other diagonal), for which the size is the destination's. Pixels move whole
// and are never interpreted.
#pragma once

#include <cstdint>

#include "prims/core/prim_types.h"

extern "C" {

#define PRIM_FLIP_(type, T)                                                                                  \
    PrimStatus primFlip##type##_ssse3(const T* src, int32_t srcStep, T* dst, int32_t dstStep, PrimSize size, \
                                      int32_t axis);                                                         \
    PrimStatus primFlipInPlace##type##_ssse3(T* srcDst, int32_t step, PrimSize size, int32_t axis);
PRIM_FLIP_(8uC1, uint8_t)
PRIM_FLIP_(8uC3, uint8_t)
PRIM_FLIP_(8uC4, uint8_t)
PRIM_FLIP_(16uC1, uint16_t)
PRIM_FLIP_(16uC3, uint16_t)
PRIM_FLIP_(16uC4, uint16_t)
PRIM_FLIP_(32sC1, int32_t)
PRIM_FLIP_(32sC3, int32_t)
PRIM_FLIP_(32sC4, int32_t)
#undef PRIM_FLIP_

// Row routines of the one- and three-channel flips. They test nothing.
void primSwapRowPairs_ssse3(void* image, int32_t step, int32_t rowBytes, int32_t height);
#define PRIM_FLIP_ROWS_(type, T)                                                                              \
    void primReverseRowsInPlace##type##_ssse3(T* image, int32_t step, int32_t width, int32_t height,          \
                                              int32_t bothAxes);                                              \
    void primReverseRows##type##_ssse3(const T* src, int32_t srcStep, T* dst, int32_t dstStep, int32_t width, \
                                       int32_t height, int32_t bothAxes);
PRIM_FLIP_ROWS_(8uC1, uint8_t)
PRIM_FLIP_ROWS_(8uC3, uint8_t)
PRIM_FLIP_ROWS_(16uC1, uint16_t)
PRIM_FLIP_ROWS_(16uC3, uint16_t)
PRIM_FLIP_ROWS_(32sC1, int32_t)
PRIM_FLIP_ROWS_(32sC3, int32_t)
#undef PRIM_FLIP_ROWS_

// Steps in elements; width and height are the destination's.
#define PRIM_FLIP_TRANSPOSE_(type, T)                                                                           \
    void primTranspose##type##_ssse3(const T* src, int32_t srcStep, T* dst, int32_t dstStep, int32_t width,     \
                                     int32_t height);                                                           \
    void primAntiTranspose##type##_ssse3(const T* src, int32_t srcStep, T* dst, int32_t dstStep, int32_t width, \
                                         int32_t height);
PRIM_FLIP_TRANSPOSE_(8uC1, uint8_t)
PRIM_FLIP_TRANSPOSE_(16uC1, uint16_t)
PRIM_FLIP_TRANSPOSE_(32sC1, int32_t)
#undef PRIM_FLIP_TRANSPOSE_

// 1 when a corner element of the second region lies within a row of the
// first, else 0. The type code gives the element size (1, 5 or 7, 11).
int32_t primRegionsOverlap_ssse3(PrimDataType type, const void* first, int32_t firstStep, PrimSize firstSize,
                                 const void* second, int32_t secondStep, PrimSize secondSize);

// Row kernels. Counts are elements for the reversals, bytes for the swap and
// the row copy; a non-zero flag asks for non-temporal stores, after which the
// kernel ends with one store fence. Nothing is tested.
void primSwapBytes_ssse3(void* first, void* second, uint32_t count);
void primReverseCopy32_ssse3(const void* src, void* dstEnd, uint32_t count, uint32_t nonTemporal);
void primReverseCopy64_ssse3(const void* src, void* dstEnd, uint32_t count, uint32_t nonTemporal);
void primReverseCopy128_ssse3(const void* src, void* dstEnd, uint32_t count, uint32_t nonTemporal);
void primReverseInPlace32_ssse3(void* front, void* end, uint32_t pairs);
void primReverseInPlace64_ssse3(void* front, void* end, uint32_t pairs);
void primReverseInPlace128_ssse3(void* front, void* end, uint32_t pairs);
void primRowCopyStream_ssse3(const void* src, void* dst, uint32_t count, uint32_t nonTemporal);

}  // extern "C"
