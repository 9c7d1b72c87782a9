// Argument lists of the replicate and mirror borders: the copy form reads a
// separate source, the in-place form frames an image already in its buffer.
#pragma once

#include <cstdint>

#include "prims/core/prim_types.h"

#define PRIM_BORDER_COPY_PARAMS(T)                                                                            \
    (const T* src, int32_t srcStep, PrimSize srcSize, T* dst, int32_t dstStep, PrimSize dstSize, int32_t top, \
     int32_t left)
#define PRIM_BORDER_INPLACE_PARAMS(T) \
    (T * srcDst, int32_t srcDstStep, PrimSize srcSize, PrimSize dstSize, int32_t top, int32_t left)
