// The image threshold kernels: clip to the level, replace by a value on one
// side, two-sided; 8u, 16s and 32f elements in C1, C3, C4 and AC4 layouts.
// No dispatcher: callers call a build's member by its name. The SSSE3, AVX2
// and AVX-512 members carry the kernel names, the SSE4 and AVX members the
// older ones (Level for ToLevel, Value for ToValue, the side after Kernel);
// the one-channel to-level kernels exist in the SSSE3, SSE4 and AVX builds
// only.
//
// Every kernel copies `height` rows of `width` pixels from src to dst (the
// same image with the same step, or images that share no byte), replacing
// the elements beyond their channel's threshold; steps are signed bytes.
// `greater` 0 selects the lower side, any other value the upper one. The
// two-sided kernels take the upper pair first. An AC4 destination keeps its
// own alpha. The kernels check nothing; a width or height below 1 does
// nothing.
#pragma once

#include <cstdint>

#define PRIM_THRESHOLD_IMAGE_(T) const T *src, int32_t srcStep, T *dst, int32_t dstStep, int32_t width, int32_t height

#define PRIM_THRESHOLD_NARROW_(kernel, older, params) \
    void kernel##_ssse3 params;                       \
    void older##_sse4 params;                         \
    void older##_avx params;
#define PRIM_THRESHOLD_ALL_(kernel, older, params) \
    PRIM_THRESHOLD_NARROW_(kernel, older, params)  \
    void kernel##_avx2 params;                     \
    void kernel##_avx512 params;

// X(kernel, older name, parameters) for every kernel of all five builds, and
// N(...) for the three one-channel to-level kernels.
#define PRIM_THRESHOLD_KERNELS(X, N)                                                                           \
    N(primThresholdToLevelKernel8uC1, primThresholdLevelKernel8uC1,                                            \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), uint8_t level, int32_t greater))                                        \
    X(primThresholdToLevelKernel8uC3, primThresholdLevelKernel8uC3,                                            \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), const uint8_t* level, int32_t greater))                                 \
    X(primThresholdToLevelKernel8uAC4, primThresholdLevelKernel8uAC4,                                          \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), const uint8_t* level, int32_t greater))                                 \
    N(primThresholdToLevelKernel16sC1, primThresholdLevelKernel16sC1,                                          \
      (PRIM_THRESHOLD_IMAGE_(int16_t), int16_t level, int32_t greater))                                        \
    X(primThresholdToLevelKernel16sC3, primThresholdLevelKernel16sC3,                                          \
      (PRIM_THRESHOLD_IMAGE_(int16_t), const int16_t* level, int32_t greater))                                 \
    X(primThresholdToLevelKernel16sAC4, primThresholdLevelKernel16sAC4,                                        \
      (PRIM_THRESHOLD_IMAGE_(int16_t), const int16_t* level, int32_t greater))                                 \
    N(primThresholdToLevelKernel32fC1, primThresholdLevelKernel32fC1,                                          \
      (PRIM_THRESHOLD_IMAGE_(float), const float* level, int32_t greater))                                     \
    X(primThresholdToLevelKernel32fC3, primThresholdLevelKernel32fC3,                                          \
      (PRIM_THRESHOLD_IMAGE_(float), const float* level, int32_t greater))                                     \
    X(primThresholdToLevelKernel32fAC4, primThresholdLevelKernel32fAC4,                                        \
      (PRIM_THRESHOLD_IMAGE_(float), const float* level, int32_t greater))                                     \
    X(primThresholdToValueKernel8uC1, primThresholdValueKernel8uC1,                                            \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), uint8_t level, uint8_t value, int32_t greater))                         \
    X(primThresholdToValueKernel8uC3, primThresholdValueKernel8uC3,                                            \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), const uint8_t* level, const uint8_t* value, int32_t greater))           \
    X(primThresholdToValueKernel8uAC4, primThresholdValueKernel8uAC4,                                          \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), const uint8_t* level, const uint8_t* value, int32_t greater))           \
    X(primThresholdToValueGTKernel8uC4, primThresholdValueKernelGT8uC4,                                        \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), const uint8_t* level, const uint8_t* value))                            \
    X(primThresholdToValueLTKernel8uC4, primThresholdValueKernelLT8uC4,                                        \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), const uint8_t* level, const uint8_t* value))                            \
    X(primThresholdToValueKernel16sC1, primThresholdValueKernel16sC1,                                          \
      (PRIM_THRESHOLD_IMAGE_(int16_t), int16_t level, int16_t value, int32_t greater))                         \
    X(primThresholdToValueKernel16sC3, primThresholdValueKernel16sC3,                                          \
      (PRIM_THRESHOLD_IMAGE_(int16_t), const int16_t* level, const int16_t* value, int32_t greater))           \
    X(primThresholdToValueKernel16sAC4, primThresholdValueKernel16sAC4,                                        \
      (PRIM_THRESHOLD_IMAGE_(int16_t), const int16_t* level, const int16_t* value, int32_t greater))           \
    X(primThresholdToValueGTKernel16sC4, primThresholdValueKernelGT16sC4,                                      \
      (PRIM_THRESHOLD_IMAGE_(int16_t), const int16_t* level, const int16_t* value))                            \
    X(primThresholdToValueLTKernel16sC4, primThresholdValueKernelLT16sC4,                                      \
      (PRIM_THRESHOLD_IMAGE_(int16_t), const int16_t* level, const int16_t* value))                            \
    X(primThresholdToValueKernel32fC1, primThresholdValueKernel32fC1,                                          \
      (PRIM_THRESHOLD_IMAGE_(float), const float* level, const float* value, int32_t greater))                 \
    X(primThresholdToValueKernel32fC3, primThresholdValueKernel32fC3,                                          \
      (PRIM_THRESHOLD_IMAGE_(float), const float* level, const float* value, int32_t greater))                 \
    X(primThresholdToValueKernel32fAC4, primThresholdValueKernel32fAC4,                                        \
      (PRIM_THRESHOLD_IMAGE_(float), const float* level, const float* value, int32_t greater))                 \
    X(primThresholdToValueGTKernel32fC4, primThresholdValueKernelGT32fC4,                                      \
      (PRIM_THRESHOLD_IMAGE_(float), const float* level, const float* value))                                  \
    X(primThresholdToValueLTKernel32fC4, primThresholdValueKernelLT32fC4,                                      \
      (PRIM_THRESHOLD_IMAGE_(float), const float* level, const float* value))                                  \
    X(primThresholdTwoSidedKernel8uC1, primThresholdTwoSidedKernel8uC1,                                        \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), uint8_t levelGT, uint8_t valueGT, uint8_t levelLT, uint8_t valueLT))    \
    X(primThresholdTwoSidedKernel8uC3, primThresholdTwoSidedKernel8uC3,                                        \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), const uint8_t* levelGT, const uint8_t* valueGT, const uint8_t* levelLT, \
       const uint8_t* valueLT))                                                                                \
    X(primThresholdTwoSidedKernel8uAC4, primThresholdTwoSidedKernel8uAC4,                                      \
      (PRIM_THRESHOLD_IMAGE_(uint8_t), const uint8_t* levelGT, const uint8_t* valueGT, const uint8_t* levelLT, \
       const uint8_t* valueLT))                                                                                \
    X(primThresholdTwoSidedKernel16sC1, primThresholdTwoSidedKernel16sC1,                                      \
      (PRIM_THRESHOLD_IMAGE_(int16_t), int16_t levelGT, int16_t valueGT, int16_t levelLT, int16_t valueLT))    \
    X(primThresholdTwoSidedKernel16sC3, primThresholdTwoSidedKernel16sC3,                                      \
      (PRIM_THRESHOLD_IMAGE_(int16_t), const int16_t* levelGT, const int16_t* valueGT, const int16_t* levelLT, \
       const int16_t* valueLT))                                                                                \
    X(primThresholdTwoSidedKernel16sAC4, primThresholdTwoSidedKernel16sAC4,                                    \
      (PRIM_THRESHOLD_IMAGE_(int16_t), const int16_t* levelGT, const int16_t* valueGT, const int16_t* levelLT, \
       const int16_t* valueLT))                                                                                \
    X(primThresholdTwoSidedKernel32fC3, primThresholdTwoSidedKernel32fC3,                                      \
      (PRIM_THRESHOLD_IMAGE_(float), const float* levelGT, const float* valueGT, const float* levelLT,         \
       const float* valueLT))                                                                                  \
    X(primThresholdTwoSidedKernel32fAC4, primThresholdTwoSidedKernel32fAC4,                                    \
      (PRIM_THRESHOLD_IMAGE_(float), const float* levelGT, const float* valueGT, const float* levelLT,         \
       const float* valueLT))

extern "C" {
PRIM_THRESHOLD_KERNELS(PRIM_THRESHOLD_ALL_, PRIM_THRESHOLD_NARROW_)
}
