// Dispatch entries of the vector operations.
#include "prims/vector/prim_vector_ops.h"

PRIM_DEFINE_ENTRY(PrimStatus, primVecAdd32f, (const float* src1, const float* src2, float* dst, int32_t len),
                  (src1, src2, dst, len))
PRIM_DEFINE_ENTRY(PrimStatus, primVecAddInPlace32f, (const float* src, float* srcDst, int32_t len), (src, srcDst, len))
PRIM_DEFINE_ENTRY(PrimStatus, primVecSub32f, (const float* src1, const float* src2, float* dst, int32_t len),
                  (src1, src2, dst, len))
PRIM_DEFINE_ENTRY(PrimStatus, primVecAddConstInPlace32f, (float* srcDst, int32_t len, float value),
                  (srcDst, len, value))
PRIM_DEFINE_ENTRY(PrimStatus, primVecSubConstInPlace32f, (float* srcDst, int32_t len, float value),
                  (srcDst, len, value))
PRIM_DEFINE_ENTRY(PrimStatus, primVecMulConst32f, (const float* src, float* dst, int32_t len, float value),
                  (src, dst, len, value))
PRIM_DEFINE_ENTRY(PrimStatus, primVecMulConstInPlace32f, (float* srcDst, int32_t len, float value),
                  (srcDst, len, value))
PRIM_DEFINE_ENTRY(PrimStatus, primVecSquare32f, (const float* src, float* dst, int32_t len), (src, dst, len))
PRIM_DEFINE_ENTRY(PrimStatus, primVecSubConstScaled16u,
                  (const uint16_t* src, uint16_t value, uint16_t* dst, int32_t len, int32_t scale),
                  (src, value, dst, len, scale))
PRIM_DEFINE_ENTRY(PrimStatus, primVecSubConstScaledInPlace16u,
                  (uint16_t value, uint16_t* srcDst, int32_t len, int32_t scale), (value, srcDst, len, scale))
PRIM_DEFINE_ENTRY(PrimStatus, primVecShiftLeftConstInPlace16u, (int32_t shift, uint16_t* srcDst, int32_t len),
                  (shift, srcDst, len))
PRIM_DEFINE_ENTRY(PrimStatus, primVecConvert16uTo32f, (const uint16_t* src, float* dst, int32_t len), (src, dst, len))
PRIM_DEFINE_ENTRY(PrimStatus, primVecConvert32fTo16u,
                  (const float* src, uint16_t* dst, int32_t len, PrimRoundMode mode, int32_t scale),
                  (src, dst, len, mode, scale))
PRIM_DEFINE_ENTRY(PrimStatus, primVecThresholdTwoSidedInPlace32f,
                  (float* srcDst, int32_t len, float levelLT, float valueLT, float levelGT, float valueGT),
                  (srcDst, len, levelLT, valueLT, levelGT, valueGT))
