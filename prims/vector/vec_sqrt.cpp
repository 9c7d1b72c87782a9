// Dispatch entries of the float square roots.
#include "prims/vector/prim_vector_sqrt.h"

PRIM_DEFINE_ENTRY(PrimStatus, primVecSqrt32f, (const float* src, float* dst, int32_t len), (src, dst, len))
PRIM_DEFINE_ENTRY(PrimStatus, primVecSqrtInPlace32f, (float* srcDst, int32_t len), (srcDst, len))
