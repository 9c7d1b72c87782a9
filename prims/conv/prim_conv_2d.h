// Two-dimensional float convolution of 16s, 8u and 16u images, AVX builds. Entries
// take byte steps and the kernel's last tap; tap (r, c) lies r * tapRowStep
// + c floats before it and meets the sample c pixels right of the window's
// left edge in window row r. Member routines take element steps (bytes for
// 8u); a non-zero mode / first flag owns the whole ROI, zero finishes one row
// on the sums already in the row buffer.
#pragma once

#include <cstdint>

#include "prims/core/prim_types.h"

// Declares ten functions for C channels in build B: the entry, the Wide routine and W0 to W7.
// PRIM_C2D_16S_W_DECL can stand further down because a macro body is expanded where it is used,
// not where it is written. The entry takes its destination after the kernel, the other nine right
// after the source. The step units differ too: int16_t rows 128 bytes apart are step 128 for the
// entry and 64 for a member.
#define PRIM_C2D_16S_DECL(C, B)                                                                                    \
    void primFilter2DFull16sC##C##_##B(const int16_t* src, int32_t srcStep, PrimSize roi, const float* lastTap,    \
                                       int32_t tapRowStep, PrimSize ksize, int16_t* dst, int32_t dstStep,          \
                                       float* rowSums);                                                            \
    void primFilter2DFull16sC##C##Wide_##B(const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep,     \
                                           PrimSize roi, const float* lastTap, int32_t tapRowStep, PrimSize ksize, \
                                           float* rowSums);                                                        \
    PRIM_C2D_16S_W_DECL(C, 0, B)                                                                                   \
    PRIM_C2D_16S_W_DECL(C, 1, B)                                                                                   \
    PRIM_C2D_16S_W_DECL(C, 2, B)                                                                                   \
    PRIM_C2D_16S_W_DECL(C, 3, B)                                                                                   \
    PRIM_C2D_16S_W_DECL(C, 4, B)                                                                                   \
    PRIM_C2D_16S_W_DECL(C, 5, B)                                                                                   \
    PRIM_C2D_16S_W_DECL(C, 6, B)                                                                                   \
    PRIM_C2D_16S_W_DECL(C, 7, B)
// A call with mode zero relies on earlier work: the partial sums of that one row must already be
// in rowSums, or the row is finished on whatever the buffer held. The pasted name puts channels
// before width, so (3, 5, avx2) yields primFilter2DFull16sC3W5_avx2.
#define PRIM_C2D_16S_W_DECL(C, N, B)                                                                                 \
    void primFilter2DFull16sC##C##W##N##_##B(const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep,     \
                                             PrimSize roi, const float* lastTap, int32_t tapRowStep, PrimSize ksize, \
                                             int32_t mode, float* rowSums);
// The taps pointer addresses the end of the kernel and is read backwards, which is what turns the
// kernel by 180 degrees. For a dense 3 x 3 kernel k with tapRowStride 3, pass k + 8: the window's
// top-left sample meets k[8], the sample at (1, 2) meets k[8 - 5] = k[3], and the bottom-right one
// meets k[0].
#define PRIM_C2D_8U_DECL(C, B)                                                                                \
    void primFilter2DFull8uC##C##_##B(const uint8_t* src, int32_t srcStep, PrimSize roi, const float* taps,   \
                                      int32_t tapRowStride, PrimSize ksize, uint8_t* dst, int32_t dstStep,    \
                                      int32_t offset, float* rowBuffer);                                      \
    void primFilter2DBlock8uC##C##_##B(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,    \
                                       PrimSize roi, const float* taps, int32_t tapRowStride, PrimSize ksize, \
                                       int32_t offset, float* rowBuffer);                                     \
    PRIM_C2D_8U_W_DECL(C, 0, B)                                                                               \
    PRIM_C2D_8U_W_DECL(C, 1, B)                                                                               \
    PRIM_C2D_8U_W_DECL(C, 2, B)                                                                               \
    PRIM_C2D_8U_W_DECL(C, 3, B)                                                                               \
    PRIM_C2D_8U_W_DECL(C, 4, B)                                                                               \
    PRIM_C2D_8U_W_DECL(C, 5, B)                                                                               \
    PRIM_C2D_8U_W_DECL(C, 6, B)                                                                               \
    PRIM_C2D_8U_W_DECL(C, 7, B)
// For 8u a byte is an element, so the step of an entry can be handed to a member unchanged, unlike
// in the 16-bit sets. The flag first and the value offset are neighbours of the same type, so a
// call with the two swapped still compiles.
#define PRIM_C2D_8U_W_DECL(C, N, B)                                                                                 \
    void primFilter2DWidth##N##_8uC##C##_##B(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,    \
                                             PrimSize roi, const float* taps, int32_t tapRowStride, PrimSize ksize, \
                                             int32_t first, int32_t offset, float* rowBuffer);
// The 16u lists carry an offset before the row buffer, as the 8u ones do and the 16s ones do not,
// so a function pointer type made for 16s does not fit here. The parameter named kernel is again
// the last tap, not the first, and tap rows lie at falling addresses from it.
#define PRIM_C2D_16U_DECL(C, B)                                                                                     \
    void primFilter2DFull16uC##C##_##B(const uint16_t* src, int32_t srcStep, PrimSize roiSize, const float* kernel, \
                                       int32_t kernelStride, PrimSize kernelSize, uint16_t* dst, int32_t dstStep,   \
                                       int32_t offset, float* rowBuffer);                                           \
    void primFilter2DWideKernel16uC##C##_##B(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,  \
                                             PrimSize roiSize, const float* kernel, int32_t kernelStride,           \
                                             PrimSize kernelSize, int32_t offset, float* rowBuffer);                \
    PRIM_C2D_16U_W_DECL(C, 0, B)                                                                                    \
    PRIM_C2D_16U_W_DECL(C, 1, B)                                                                                    \
    PRIM_C2D_16U_W_DECL(C, 2, B)                                                                                    \
    PRIM_C2D_16U_W_DECL(C, 3, B)                                                                                    \
    PRIM_C2D_16U_W_DECL(C, 4, B)                                                                                    \
    PRIM_C2D_16U_W_DECL(C, 5, B)                                                                                    \
    PRIM_C2D_16U_W_DECL(C, 6, B)                                                                                    \
    PRIM_C2D_16U_W_DECL(C, 7, B)
// Here storeFirst is the flag the header comment calls mode or first: non-zero covers the whole
// roiSize, zero completes a single row from rowBuffer. A caller that splits a row between several
// calls therefore has to keep the same rowBuffer for them.
#define PRIM_C2D_16U_W_DECL(C, N, B)                                                                                 \
    void primFilter2DW##N##Kernel16uC##C##_##B(                                                                      \
        const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roiSize, const float* kernel, \
        int32_t kernelStride, PrimSize kernelSize, int32_t storeFirst, int32_t offset, float* rowBuffer);
// C linkage leaves the parameter types out of the symbol, so sample type, channel count and build
// must all be part of the name to keep the functions apart. One expansion gives three sample types
// times three channel counts times ten functions, 90 prototypes.
#define PRIM_C2D_BUILD_DECL(B) \
    extern "C" {               \
    PRIM_C2D_16S_DECL(1, B)    \
    PRIM_C2D_16S_DECL(3, B)    \
    PRIM_C2D_16S_DECL(4, B)    \
    PRIM_C2D_8U_DECL(1, B)     \
    PRIM_C2D_8U_DECL(3, B)     \
    PRIM_C2D_8U_DECL(4, B)     \
    PRIM_C2D_16U_DECL(1, B)    \
    PRIM_C2D_16U_DECL(3, B)    \
    PRIM_C2D_16U_DECL(4, B)    \
    }
// Every helper macro has to be defined by this point, since this is where the nested bodies are
// really expanded; the #undef lines can follow only after the last use. The three builds get
// identical lists, 270 prototypes together.
PRIM_C2D_BUILD_DECL(avx)
PRIM_C2D_BUILD_DECL(avx2)
PRIM_C2D_BUILD_DECL(avx512)
#undef PRIM_C2D_BUILD_DECL
#undef PRIM_C2D_16S_DECL
#undef PRIM_C2D_16S_W_DECL
#undef PRIM_C2D_8U_DECL
#undef PRIM_C2D_8U_W_DECL
#undef PRIM_C2D_16U_DECL
#undef PRIM_C2D_16U_W_DECL
