// The threshold kernels of the vector domain (beside the two-sided float
// kernels of the vector operations): one-sided to the level, by a mode or of
// a fixed side; one-sided to a value; two-sided for integers; symmetric
// clamp; magnitude floor; complex magnitude replacements and limits. No
// dispatcher: callers call a build's member by its name.
//
// Lengths count elements (complex elements whole); a length below 1 touches
// nothing. Source and destination are one vector or disjoint. Float levels
// and values are read once by address before anything is written; integer
// ones come by value (16-bit ones in the low 16 bits of an int). Modes: the
// 32f ToLevel and 32fc Magnitude kernels take 1 as the upper bound and any
// other value as the lower; the 16s and 64f ToLevel and the 16sc and 64fc
// Magnitude kernels take 0 as the lower bound and any other value as the
// upper. Two-sided kernels give valueGT above levelGT, else valueLT below
// levelLT, else the element.
#pragma once

#include <cstdint>

#include "prims/vector/prim_complex.h"

#define PRIM_VEC_TH_SSE_(ret, name, params) \
    ret name##_ssse3 params;                \
    ret name##_sse4 params;
#define PRIM_VEC_TH_AVX_(ret, name, params) \
    ret name##_avx params;                  \
    ret name##_avx2 params;                 \
    ret name##_avx512 params;
#define PRIM_VEC_TH_ALL_(ret, name, params) PRIM_VEC_TH_SSE_(ret, name, params) PRIM_VEC_TH_AVX_(ret, name, params)

extern "C" {

// To the level by a mode.
PRIM_VEC_TH_SSE_(void, primVecThresholdToLevelKernel32f,
                 (const float* level, float* data, int32_t length, int32_t mode))
PRIM_VEC_TH_SSE_(void, primVecThresholdToLevelCopyKernel32f,
                 (const float* level, const float* src, float* dst, int32_t length, int32_t mode))
PRIM_VEC_TH_ALL_(void, primVecThresholdToLevelCopyKernel16s,
                 (int32_t level, const int16_t* src, int16_t* dst, int32_t length, int32_t mode))
PRIM_VEC_TH_ALL_(void, primVecThresholdToLevelCopyKernel64f,
                 (const double* level, const double* src, double* dst, int32_t length, int32_t mode))
PRIM_VEC_TH_ALL_(void, primVecThresholdToLevelKernel64f,
                 (const double* level, double* data, int32_t length, int32_t mode))

// To the level, a fixed side.
PRIM_VEC_TH_ALL_(void, primVecThresholdBelowToLevelKernel32s, (int32_t * data, int32_t length, int32_t level))
PRIM_VEC_TH_ALL_(void, primVecThresholdBelowToLevelCopyKernel32s,
                 (const int32_t* src, int32_t* dst, int32_t length, int32_t level))
PRIM_VEC_TH_ALL_(void, primVecThresholdAboveToLevelKernel32s, (int32_t * data, int32_t length, int32_t level))
PRIM_VEC_TH_ALL_(void, primVecThresholdAboveToLevelCopyKernel32s,
                 (const int32_t* src, int32_t* dst, int32_t length, int32_t level))

// To a value on one side.
void primVecThresholdBelowCopyKernel32f_sse4(const float* src, float* dst, int32_t length, const float* level,
                                             const float* value);
PRIM_VEC_TH_AVX_(void, primVecThresholdBelowCopyKernel32f,
                 (const float* src, float* dst, int32_t length, const float* level, const float* value))
PRIM_VEC_TH_SSE_(void, primVecThresholdAboveCopyKernel32f,
                 (const float* src, float* dst, int32_t length, const float* level, const float* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdBelowCopyKernel64f,
                 (const double* src, double* dst, int32_t length, const double* level, const double* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdAboveCopyKernel64f,
                 (const double* src, double* dst, int32_t length, const double* level, const double* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdBelowKernel64f,
                 (double* data, int32_t length, const double* level, const double* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdAboveKernel64f,
                 (double* data, int32_t length, const double* level, const double* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdBelowCopyKernel16s,
                 (const int16_t* src, int16_t* dst, int32_t length, int32_t level, int32_t value))
PRIM_VEC_TH_ALL_(void, primVecThresholdAboveCopyKernel16s,
                 (const int16_t* src, int16_t* dst, int32_t length, int32_t level, int32_t value))

// Two-sided, integers.
PRIM_VEC_TH_ALL_(void, primVecThresholdTwoSidedKernel16s,
                 (int16_t * data, int32_t length, int32_t levelLT, int32_t valueLT, int32_t levelGT, int32_t valueGT))
PRIM_VEC_TH_ALL_(void, primVecThresholdTwoSidedCopyKernel16s,
                 (const int16_t* src, int16_t* dst, int32_t length, int32_t levelLT, int32_t valueLT, int32_t levelGT,
                  int32_t valueGT))
PRIM_VEC_TH_ALL_(void, primVecThresholdTwoSidedKernel32s,
                 (int32_t * data, int32_t length, int32_t levelLT, int32_t valueLT, int32_t levelGT, int32_t valueGT))
PRIM_VEC_TH_ALL_(void, primVecThresholdTwoSidedCopyKernel32s,
                 (const int32_t* src, int32_t* dst, int32_t length, int32_t levelLT, int32_t valueLT, int32_t levelGT,
                  int32_t valueGT))

// Symmetric clamp to [-level, level].
PRIM_VEC_TH_ALL_(void, primVecThresholdMagnitudeAboveCopyKernel16s,
                 (const int16_t* src, int16_t* dst, int32_t length, int32_t level))
PRIM_VEC_TH_ALL_(void, primVecThresholdMagnitudeAboveCopyKernel32s,
                 (const int32_t* src, int32_t* dst, int32_t length, int32_t level))
PRIM_VEC_TH_SSE_(void, primVecThresholdMagnitudeAboveCopyKernel32f,
                 (const float* src, float* dst, int32_t length, const float* level))
PRIM_VEC_TH_SSE_(void, primVecThresholdMagnitudeAboveCopyKernel64f,
                 (const double* src, double* dst, int32_t length, const double* level))

// Magnitude floor: |x| below a positive level becomes the level, the sign kept.
PRIM_VEC_TH_ALL_(void, primVecThresholdMagnitudeBelowCopyKernel16s,
                 (const int16_t* src, int16_t* dst, int32_t length, int32_t level))
PRIM_VEC_TH_ALL_(void, primVecThresholdMagnitudeBelowCopyKernel32s,
                 (const int32_t* src, int32_t* dst, int32_t length, int32_t level))
PRIM_VEC_TH_ALL_(void, primVecThresholdMagnitudeBelowCopyKernel32f,
                 (const float* src, float* dst, int32_t length, const float* level))
PRIM_VEC_TH_ALL_(void, primVecThresholdMagnitudeBelowCopyKernel64f,
                 (const double* src, double* dst, int32_t length, const double* level))

// Complex elements replaced by a value by their squared magnitude against
// level squared.
PRIM_VEC_TH_ALL_(void, primVecThresholdBelowCopyKernel16sc,
                 (const Prim16sc* src, Prim16sc* dst, int32_t length, int16_t level, const Prim16sc* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdAboveCopyKernel16sc,
                 (const Prim16sc* src, Prim16sc* dst, int32_t length, int16_t level, const Prim16sc* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdBelowCopyKernel32fc,
                 (const Prim32fc* src, Prim32fc* dst, int32_t length, const float* level, const Prim32fc* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdAboveCopyKernel32fc,
                 (const Prim32fc* src, Prim32fc* dst, int32_t length, const float* level, const Prim32fc* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdBelowKernel64fc,
                 (Prim64fc * data, int32_t length, const double* level, const Prim64fc* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdAboveKernel64fc,
                 (Prim64fc * data, int32_t length, const double* level, const Prim64fc* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdBelowCopyKernel64fc,
                 (const Prim64fc* src, Prim64fc* dst, int32_t length, const double* level, const Prim64fc* value))
PRIM_VEC_TH_ALL_(void, primVecThresholdAboveCopyKernel64fc,
                 (const Prim64fc* src, Prim64fc* dst, int32_t length, const double* level, const Prim64fc* value))

// Complex magnitudes limited to the level, the phase kept.
PRIM_VEC_TH_ALL_(void, primVecThresholdMagnitudeCopyKernel16sc,
                 (int32_t level, const Prim16sc* src, Prim16sc* dst, int32_t length, int32_t mode))
PRIM_VEC_TH_ALL_(void, primVecThresholdMagnitudeCopyKernel64fc,
                 (const double* level, const Prim64fc* src, Prim64fc* dst, int32_t length, int32_t mode))

}  // extern "C"

#undef PRIM_VEC_TH_SSE_
#undef PRIM_VEC_TH_AVX_
#undef PRIM_VEC_TH_ALL_

// The 32fc magnitude limit: mode 1 the upper bound, any other the lower; the
// level must be positive with a normal square. Unselected members of a
// rescaled group of four take a factor within 2^-20 of 1.
extern "C" {
#define PRIM_VEC_TH_32FC_(name, params) \
    void name##_ssse3 params;           \
    void name##_sse4 params;            \
    void name##_avx params;             \
    void name##_avx2 params;            \
    void name##_avx512 params;
PRIM_VEC_TH_32FC_(primVecThresholdMagnitudeKernel32fc,
                  (const float* level, Prim32fc* data, int32_t length, int32_t mode))
PRIM_VEC_TH_32FC_(primVecThresholdMagnitudeCopyKernel32fc,
                  (const float* level, const Prim32fc* src, Prim32fc* dst, int32_t length, int32_t mode))
#undef PRIM_VEC_TH_32FC_
}
