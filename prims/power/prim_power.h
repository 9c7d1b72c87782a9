// The vector power family: every element of a float vector raised to one
// exponent. The entry's five build variants (primVecPowConst32f_avx2 ...) are
// what other families of the same build call directly.
#pragma once

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

PRIM_DECLARE_ENTRY(PrimStatus, primVecPowConst32f, (const float* src, float* dst, int32_t length, float exponent))
