// Gaussian blur: a separable Gaussian filter with border handling.
//
// Use: ask primGaussBlurGetSize for the spec and work-buffer sizes, allocate
// both, fill the spec with primGaussBlurInit (which computes the weights), then
// run primGaussBlurRun32fC1 on any number of images with the spec and a buffer
// sized for the run's ROI. The size query and the initialisation accept 8u,
// 16u, 16s and 32f with one or three channels; only 32f one-channel images run.
//
// Sizes are computed in 64 bits: a size above 2^31 - 1 gives
// kPrimErrSizeOverflow and reports 0. A 32f spec must start on a 4-byte
// boundary (its size leaves room for the alignment gap only then); integer
// specs may start anywhere. A 32f spec's weight layout belongs to the build
// that initialised it, so a spec is only valid within the process that made it.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

// The header of a spec block; the weights follow at the first 16-byte
// boundary at or after the block's start plus weightOffset.
struct PrimGaussBlurSpec {
    int32_t kernelSize;         // odd, at least 3
    int32_t weightOffset;       // always 20
    PrimDataType dataType;      // 1 8u, 5 16u, 7 16s, 13 32f
    PrimBorderType borderType;  // as passed, flags included
    int32_t weightShift;        // fraction bits of integer weights: 12, 15, or 0 for 32f
};
static_assert(sizeof(PrimGaussBlurSpec) == 20, "five 32-bit header fields");

PRIM_DECLARE_ENTRY(PrimStatus, primGaussBlurGetSize,
                   (PrimSize roi, int32_t kernelSize, PrimDataType dataType, int32_t channels, int32_t* specSize,
                    int32_t* bufferSize))
PRIM_DECLARE_ENTRY(PrimStatus, primGaussBlurInit,
                   (PrimSize roi, int32_t kernelSize, float sigma, PrimBorderType borderType, PrimDataType dataType,
                    int32_t channels, PrimGaussBlurSpec* spec, uint8_t* buffer))
PRIM_DECLARE_ENTRY(PrimStatus, primGaussBlurRun32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, float borderValue,
                    const PrimGaussBlurSpec* spec, uint8_t* buffer))

// ---- Members of every build, called by name from inside their own build ----

#define PRIM_GAUSS_MEMBERS_(ret, name, params) \
    extern "C" {                               \
    ret name##_ssse3 params;                   \
    ret name##_sse4 params;                    \
    ret name##_avx params;                     \
    ret name##_avx2 params;                    \
    ret name##_avx512 params;                  \
    }

// Work sizes: -8 for a null size, -6 for a width, height or kernel size below
// 1 (in that order), -232 (size 0) above 2^31 - 1.
#define PRIM_GAUSS_WORK_SIZE_(side, type)                                \
    PRIM_GAUSS_MEMBERS_(PrimStatus, primGaussBlur##side##WorkSize##type, \
                        (PrimSize roi, int32_t kernelSize, int32_t * size))
PRIM_GAUSS_WORK_SIZE_(Row, 8uC1)
PRIM_GAUSS_WORK_SIZE_(Row, 8uC3)
PRIM_GAUSS_WORK_SIZE_(Row, 16sC1)
PRIM_GAUSS_WORK_SIZE_(Row, 16sC3)
PRIM_GAUSS_WORK_SIZE_(Row, 16uC1)
PRIM_GAUSS_WORK_SIZE_(Row, 16uC3)
PRIM_GAUSS_WORK_SIZE_(Row, 32fC1)
PRIM_GAUSS_WORK_SIZE_(Row, 32fC3)
PRIM_GAUSS_WORK_SIZE_(Column, 8uC1)
PRIM_GAUSS_WORK_SIZE_(Column, 8uC3)
PRIM_GAUSS_WORK_SIZE_(Column, 16sC1)
PRIM_GAUSS_WORK_SIZE_(Column, 16sC3)
PRIM_GAUSS_WORK_SIZE_(Column, 16uC1)
PRIM_GAUSS_WORK_SIZE_(Column, 16uC3)
PRIM_GAUSS_WORK_SIZE_(Column, 32fC1)
PRIM_GAUSS_WORK_SIZE_(Column, 32fC3)
#undef PRIM_GAUSS_WORK_SIZE_

// Row-pass dispatcher: step in bytes, work block of the run (aligned up to 32
// bytes here); the pass by kernel size 3, 5 or other.
PRIM_GAUSS_MEMBERS_(PrimStatus, primGaussBlurRowPass32fC1,
                    (const float* src, int32_t srcStep, float* const* dstRows, PrimSize size, const float* weights,
                     int32_t kernelSize, int32_t anchor, int32_t borderType, uint8_t* work, float borderValue))

// Row passes: step in floats, work area 32-byte aligned; pointer i of dstRows
// receives the `size.width` outputs of source row i. Weights in the build's
// layout. The base build's 3- and 5-tap passes return -8 at a null row.
#define PRIM_GAUSS_ROW_PASS_PARAMS_                                                                           \
    (const float* src, int32_t step, float* const* dstRows, float* work, PrimSize size, const float* weights, \
     float borderValue, int32_t anchor, int32_t borderType)
extern "C" {
PrimStatus primGaussBlurRowPass3Tap32fC1_ssse3 PRIM_GAUSS_ROW_PASS_PARAMS_;
PrimStatus primGaussBlurRowPass5Tap32fC1_ssse3 PRIM_GAUSS_ROW_PASS_PARAMS_;
void primGaussBlurRowPass3Tap32fC1_sse4 PRIM_GAUSS_ROW_PASS_PARAMS_;
void primGaussBlurRowPass5Tap32fC1_sse4 PRIM_GAUSS_ROW_PASS_PARAMS_;
void primGaussBlurRowPass3Tap32fC1_avx PRIM_GAUSS_ROW_PASS_PARAMS_;
void primGaussBlurRowPass5Tap32fC1_avx PRIM_GAUSS_ROW_PASS_PARAMS_;
void primGaussBlurRowPass3Tap32fC1_avx2 PRIM_GAUSS_ROW_PASS_PARAMS_;
void primGaussBlurRowPass5Tap32fC1_avx2 PRIM_GAUSS_ROW_PASS_PARAMS_;
void primGaussBlurRowPass3Tap32fC1_avx512 PRIM_GAUSS_ROW_PASS_PARAMS_;
void primGaussBlurRowPass5Tap32fC1_avx512 PRIM_GAUSS_ROW_PASS_PARAMS_;
// Forward to the 3- and 5-tap passes and report kPrimOk (SSE4 and up).
PrimStatus primGaussBlurRowPass3TapWrapper32fC1_sse4 PRIM_GAUSS_ROW_PASS_PARAMS_;
PrimStatus primGaussBlurRowPass5TapWrapper32fC1_sse4 PRIM_GAUSS_ROW_PASS_PARAMS_;
PrimStatus primGaussBlurRowPass3TapWrapper32fC1_avx PRIM_GAUSS_ROW_PASS_PARAMS_;
PrimStatus primGaussBlurRowPass5TapWrapper32fC1_avx PRIM_GAUSS_ROW_PASS_PARAMS_;
PrimStatus primGaussBlurRowPass3TapWrapper32fC1_avx2 PRIM_GAUSS_ROW_PASS_PARAMS_;
PrimStatus primGaussBlurRowPass5TapWrapper32fC1_avx2 PRIM_GAUSS_ROW_PASS_PARAMS_;
PrimStatus primGaussBlurRowPass3TapWrapper32fC1_avx512 PRIM_GAUSS_ROW_PASS_PARAMS_;
PrimStatus primGaussBlurRowPass5TapWrapper32fC1_avx512 PRIM_GAUSS_ROW_PASS_PARAMS_;
}
#undef PRIM_GAUSS_ROW_PASS_PARAMS_
PRIM_GAUSS_MEMBERS_(PrimStatus, primGaussBlurRowPassNTap32fC1,
                    (const float* src, int32_t step, float* const* dstRows, float* work, PrimSize size,
                     const float* weights, float borderValue, int32_t kernelSize, int32_t anchor, int32_t borderType))

// End builders: the bordered ends of one row in `work`; the result is the
// index at which the window of the first right-end output starts
// (anchor + kernelSize - 1 when width >= kernelSize, else anchor). The 3- and
// 5-tap builders ignore their kernel-size argument.
#define PRIM_GAUSS_ENDS_PARAMS_                                                                            \
    (const float* src, float* work, int32_t width, int32_t kernelSize, int32_t anchor, int32_t borderType, \
     float borderValue)
PRIM_GAUSS_MEMBERS_(int32_t, primGaussBlurRowEnds3Tap32f, PRIM_GAUSS_ENDS_PARAMS_)
PRIM_GAUSS_MEMBERS_(int32_t, primGaussBlurRowEnds5Tap32f, PRIM_GAUSS_ENDS_PARAMS_)
PRIM_GAUSS_MEMBERS_(int32_t, primGaussBlurRowEndsNTap32f, PRIM_GAUSS_ENDS_PARAMS_)
#undef PRIM_GAUSS_ENDS_PARAMS_

// Column passes: output row i from rows[i] .. rows[i + k - 1], written at
// dst + i * dstStep floats; always kPrimOk.
PRIM_GAUSS_MEMBERS_(PrimStatus, primGaussBlurColumnPass3Tap32f,
                    (const float* const* rows, float* dst, int32_t dstStep, PrimSize size, const float* weights))
PRIM_GAUSS_MEMBERS_(PrimStatus, primGaussBlurColumnPass5Tap32f,
                    (const float* const* rows, float* dst, int32_t dstStep, PrimSize size, const float* weights))
PRIM_GAUSS_MEMBERS_(PrimStatus, primGaussBlurColumnPassNTap32f,
                    (const float* const* rows, float* dst, int32_t dstStep, PrimSize size, const float* weights,
                     int32_t kernelSize))

extern "C" {
// Interior of the N-tap row pass for wide rows: out[m] from src[m .. m+k-1],
// m = 0 .. count-1; reads nothing beyond src[count + k - 2].
void primGaussBlurRowInteriorNTap32f_sse4(const float* src, float* dst, int64_t count, const float* weights,
                                          int64_t kernelSize);
void primGaussBlurRowInteriorNTap32f_avx(const float* src, float* dst, int32_t count, const float* weights,
                                         int32_t kernelSize);
void primGaussBlurRowInteriorNTap32f_avx2(const float* src, float* dst, int32_t count, const float* weights,
                                          int32_t kernelSize);
void primGaussBlurRowInteriorNTap32f_avx512(const float* src, float* dst, int32_t count, const float* weights,
                                            int32_t kernelSize);

// 1 when any of the first `count` pointers is off the build's vector alignment
// (16 bytes in the SSE builds, 32 in the AVX builds), else 0.
int32_t primPtrsMisaligned16_ssse3(const float* const* ptrs, int32_t count);
int32_t primPtrsMisaligned16_sse4(const float* const* ptrs, int32_t count);
int32_t primPtrsMisaligned32_avx(const float* const* ptrs, int32_t count);
int32_t primPtrsMisaligned32_avx2(const float* const* ptrs, int32_t count);
int32_t primPtrsMisaligned32_avx512(const float* const* ptrs, int32_t count);
}

#undef PRIM_GAUSS_MEMBERS_

#include "prims/gauss/gauss_kernels_ssse3.h"
