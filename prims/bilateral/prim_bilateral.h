// Bilateral filter: every pixel becomes a weighted mean of the pixels in a
// disc around it, each weight a distance weight times a value weight that
// falls with the neighbour's difference from the centre pixel.
//
// Use: primBilateralGetSize gives the spec and work-buffer sizes, the caller
// allocates both, primBilateralInit writes the weight tables into the spec,
// and primBilateralRun32fC1 filters one-channel float images with it. Specs
// for 8-bit data and three channels can be sized and initialised; the run
// takes 32f one-channel specs only. A spec is read-only after Init and may be
// shared by runs on several threads, each with a work buffer of its own. A
// spec's tables belong to the build that initialised it.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

constexpr uint32_t kPrimBilateralMagic = 0x4b61738du;
constexpr int32_t kPrimBilateralKind = 100;
constexpr int32_t kPrimBilateralDistanceL1 = 2;

// The spec's header. Byte 0 of a spec buffer holds the offset (1 to 8) of
// this header, which starts at the first multiple of 8 above the buffer's
// start; the tables follow it: for 8u the value weights (256 x channels
// floats), for 32f the value coefficient (one float), then the distance
// weights.
struct PrimBilateralSpec {
    uint32_t magic;
    int32_t filterKind;
    int32_t distanceMethod;
    PrimDataType dataType;
    int32_t channels;
    int32_t radius;
    float sigmaValue;
    float sigmaPosition;
};
static_assert(sizeof(PrimBilateralSpec) == 32, "eight 32-bit header words");

// Checks -8, -6, -33, -14, -59, -53 in that order; a size above 2^31 - 1
// gives -232 with both sizes 0.
PRIM_DECLARE_ENTRY(PrimStatus, primBilateralGetSize,
                   (int32_t filterKind, PrimSize roi, int32_t radius, PrimDataType dataType, int32_t channels,
                    int32_t distanceMethod, int32_t* specSize, int32_t* bufferSize))
// The checks of GetSize (spec for the size pointers), then -232 when the spec
// would not fit an int, then -5 unless both sigmas are above 0 with a finite
// coefficient -1 / (sigma + sigma).
PRIM_DECLARE_ENTRY(PrimStatus, primBilateralInit,
                   (int32_t filterKind, PrimSize roi, int32_t radius, PrimDataType dataType, int32_t channels,
                    int32_t distanceMethod, float sigmaValue, float sigmaPosition, uint8_t* spec))
// Border: kind 1 replicate, 3 mirror, 6 constant (`borderValue`, null for
// 0), with the flags 0x10 top, 0x20 bottom, 0x40 left, 0x80 right for sides
// whose `radius` rows or columns the caller holds in memory (240: all four).
// Checks -8 (a null borderValue is allowed), -6, -16 (a step below 4 x width),
// -108 (a step not a multiple of 4), -225, -13 (not a 32f one-channel spec).
PRIM_DECLARE_ENTRY(PrimStatus, primBilateralRun32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,
                    PrimBorderType borderType, const float* borderValue, const uint8_t* spec, uint8_t* workBuffer))

// ---- Members of every build, called by name from inside their own build ----

// The kernel call: the block at src (radius readable pixels all round it)
// filtered into dst; steps in bytes. The wide one-channel radius-1 and
// radius-2 kernels keep a cache at the start of workBuffer.
typedef void (*PrimBilateralKernelFn)(const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize roi,
                                      int32_t radius, const float* tables, uint8_t* workBuffer);
// Output copy: (src, srcStep, dst, dstStep, size).
typedef void (*PrimBilateralCopyFn)(const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize size);
// Strip builder: the bordered strip of one side of the current block into
// `area`; flags = borderType & 0xf0, kind = borderType & 0x0f.
typedef void (*PrimBilateralStripFn)(const void* src, int32_t srcStep, void* area, PrimSize roi, int32_t radius,
                                     const void* borderValue, int32_t flags, int32_t kind);
// Frame builder: the source block into a frame of frameSize at (top, left),
// the rest filled by the kind.
typedef void (*PrimBilateralFrameFn)(const void* src, int32_t srcStep, PrimSize srcSize, void* frame,
                                     PrimSize frameSize, int32_t top, int32_t left, int32_t kind,
                                     const void* borderValue);

#define PRIM_BILATERAL_ALL_(ret, name, params) \
    extern "C" {                               \
    ret name##_ssse3 params;                   \
    ret name##_sse4 params;                    \
    ret name##_avx params;                     \
    ret name##_avx2 params;                    \
    ret name##_avx512 params;                  \
    }
#define PRIM_BILATERAL_VECTOR_(ret, name, params) \
    extern "C" {                                  \
    ret name##_sse4 params;                       \
    ret name##_avx params;                        \
    ret name##_avx2 params;                       \
    ret name##_avx512 params;                     \
    }
#define PRIM_BILATERAL_KERNEL_PARAMS_                                                                                 \
    (const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize roi, int32_t radius, const float* tables, \
     uint8_t* workBuffer)

// The run after its checks; serves every type and channel count of a spec.
PRIM_BILATERAL_ALL_(void, primBilateralRunInternal,
                    (const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize roi,
                     PrimBorderType borderType, const void* borderValue, const PrimBilateralSpec* header,
                     uint8_t* workBuffer))

// 32f kernels: vector members from SSE4 up (one channel: 4 lanes in SSE4, 8
// in the AVX builds; three channels: one pixel per step in SSE4, two in the
// AVX builds), scalar in SSSE3; the scalar Narrow members from SSE4 up.
PRIM_BILATERAL_ALL_(void, primBilateralKernel32fC1R1, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_ALL_(void, primBilateralKernel32fC1R2, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_ALL_(void, primBilateralKernel32fC1Disc, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_ALL_(void, primBilateralKernel32fC3R1, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_ALL_(void, primBilateralKernel32fC3R2, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_ALL_(void, primBilateralKernel32fC3Disc, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_VECTOR_(void, primBilateralKernel32fC1R1Narrow, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_VECTOR_(void, primBilateralKernel32fC1R2Narrow, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_VECTOR_(void, primBilateralKernel32fC1DiscNarrow, PRIM_BILATERAL_KERNEL_PARAMS_)

// 8-bit kernels: the wide set from SSE4 up (rounded to nearest), the Narrow
// set (0.5 added and truncated); the base build's one set computes like the
// narrow one.
PRIM_BILATERAL_ALL_(void, primBilateralKernel8uC1R1, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_ALL_(void, primBilateralKernel8uC1R2, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_ALL_(void, primBilateralKernel8uC1Disc, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_ALL_(void, primBilateralKernel8uC3R1, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_ALL_(void, primBilateralKernel8uC3R2, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_ALL_(void, primBilateralKernel8uC3Disc, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_VECTOR_(void, primBilateralKernel8uC1R1Narrow, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_VECTOR_(void, primBilateralKernel8uC1R2Narrow, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_VECTOR_(void, primBilateralKernel8uC1DiscNarrow, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_VECTOR_(void, primBilateralKernel8uC3R1Narrow, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_VECTOR_(void, primBilateralKernel8uC3R2Narrow, PRIM_BILATERAL_KERNEL_PARAMS_)
PRIM_BILATERAL_VECTOR_(void, primBilateralKernel8uC3DiscNarrow, PRIM_BILATERAL_KERNEL_PARAMS_)

// Output copies, strip builders and frame builders of every type.
#define PRIM_BILATERAL_EDGES_(type)                                                                           \
    PRIM_BILATERAL_ALL_(void, primBilateralCopy##type,                                                        \
                        (const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize size))        \
    PRIM_BILATERAL_ALL_(void, primBilateralStripTop##type,                                                    \
                        (const void* src, int32_t srcStep, void* area, PrimSize roi, int32_t radius,          \
                         const void* borderValue, int32_t flags, int32_t kind))                               \
    PRIM_BILATERAL_ALL_(void, primBilateralStripBottom##type,                                                 \
                        (const void* src, int32_t srcStep, void* area, PrimSize roi, int32_t radius,          \
                         const void* borderValue, int32_t flags, int32_t kind))                               \
    PRIM_BILATERAL_ALL_(void, primBilateralStripLeft##type,                                                   \
                        (const void* src, int32_t srcStep, void* area, PrimSize roi, int32_t radius,          \
                         const void* borderValue, int32_t flags, int32_t kind))                               \
    PRIM_BILATERAL_ALL_(void, primBilateralStripRight##type,                                                  \
                        (const void* src, int32_t srcStep, void* area, PrimSize roi, int32_t radius,          \
                         const void* borderValue, int32_t flags, int32_t kind))                               \
    PRIM_BILATERAL_ALL_(void, primBilateralFrame##type,                                                       \
                        (const void* src, int32_t srcStep, PrimSize srcSize, void* frame, PrimSize frameSize, \
                         int32_t top, int32_t left, int32_t kind, const void* borderValue))
PRIM_BILATERAL_EDGES_(8uC1)
PRIM_BILATERAL_EDGES_(8uC3)
PRIM_BILATERAL_EDGES_(32fC1)
PRIM_BILATERAL_EDGES_(32fC3)
#undef PRIM_BILATERAL_EDGES_

// The scalar exponential of the lanes the vector formula does not cover:
// status 0, 3 (overflow, +infinity) or 4 (underflow, subnormal or 0).
PRIM_BILATERAL_VECTOR_(PrimStatus, primBilateralExpLane32f, (const float* x, float* result))
// Test seam: the build's vector exponential on one register's lanes (4 in
// SSE4, 8 in the AVX builds), from memory to memory.
PRIM_BILATERAL_VECTOR_(void, primBilateralExpVecLanes32f, (const float* x, float* result))

#undef PRIM_BILATERAL_KERNEL_PARAMS_
#undef PRIM_BILATERAL_VECTOR_
#undef PRIM_BILATERAL_ALL_
