// Look-up tables: a spec block, sized by primLutGetSpecSize, filled once by
// primLutInit from per-channel levels and values (steps, lines or cubics) and
// applied to 16-bit one-channel images in place, from any number of threads.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

typedef int32_t PrimLutKind;
enum : PrimLutKind {
    kPrimLutStep = 1,
    kPrimLutLinear = 2,
    kPrimLutCubic = 6,
};

// Spec ids by kind and channel code (1, 3, 4, and 9 for alpha-four).
enum : int32_t {
    kPrimLutIdStepC1 = 0x123456b,
    kPrimLutIdStepC3 = 0x123456c,
    kPrimLutIdStepC4 = 0x123456d,
    kPrimLutIdStepAC4 = 0x123456e,
    kPrimLutIdLinearC1 = 0x123457b,
    kPrimLutIdLinearC3 = 0x123457c,
    kPrimLutIdLinearC4 = 0x123457d,
    kPrimLutIdLinearAC4 = 0x123457e,
    kPrimLutIdCubicC1 = 0x123458b,
    kPrimLutIdCubicC3 = 0x123458c,
    kPrimLutIdCubicC4 = 0x123458d,
    kPrimLutIdCubicAC4 = 0x123458e,
};

// The header area of a spec block: its first 224 bytes. The direct tables
// begin at the first 64-byte boundary at or after byte 224. `table`,
// `values` and `levels` point into the block itself.
struct PrimLutSpec {
    int32_t id;  // written last by a successful initialisation
    uint16_t* table;
    int32_t* values[4];
    int32_t* levels[4];
    int32_t levelCounts[4];
};
static_assert(sizeof(PrimLutSpec) <= 224, "the header area is 224 bytes");

// Entries per direct table.
constexpr int32_t kPrimLutEntries = 65536;

PRIM_DECLARE_ENTRY(PrimStatus, primLutGetSpecSize,
                   (PrimLutKind kind, PrimDataType dataType, int32_t channels, PrimSize roi, const int32_t* levelCounts,
                    int32_t* specSize))
PRIM_DECLARE_ENTRY(PrimStatus, primLutInit,
                   (PrimLutKind kind, int32_t channels, PrimSize roi, const int32_t* const* values,
                    const int32_t* const* levels, const int32_t* levelCounts, PrimLutSpec* spec))
PRIM_DECLARE_ENTRY(PrimStatus, primLutApplyInPlace16uC1,
                   (uint16_t * image, int32_t step, PrimSize roi, const PrimLutSpec* spec))

// Members without a dispatcher; each build's primLutInit and apply call its own.
#define PRIM_LUT_MEMBERS_(ret, name, params) \
    extern "C" {                             \
    ret name##_ssse3 params;                 \
    ret name##_sse4 params;                  \
    ret name##_avx params;                   \
    ret name##_avx2 params;                  \
    ret name##_avx512 params;                \
    }

PRIM_LUT_MEMBERS_(PrimStatus, primLutBuildLinear,
                  (int32_t channels, PrimSize roi, const int32_t* const* values, const int32_t* const* levels,
                   const int32_t* levelCounts, PrimLutSpec* spec))
PRIM_LUT_MEMBERS_(PrimStatus, primLutBuildCubic,
                  (int32_t channels, PrimSize roi, const int32_t* const* values, const int32_t* const* levels,
                   const int32_t* levelCounts, PrimLutSpec* spec))
// One channel's table from count >= 4 points.
PRIM_LUT_MEMBERS_(void, primLutFillCubic,
                  (const int32_t* values, const int32_t* levels, int32_t count, uint16_t* table))

// Table kernels: every element replaced by its entry in the table of its
// channel; they test nothing. `tables` points at channel 0's table, the
// others follow it without gaps (256 bytes a channel for 8u, 65536 entries
// for 16u and 16s; 16s values read entry 32768 + v). Alpha-four maps channels
// 0 to 2 and neither reads nor writes the fourth. A source-to-destination
// kernel takes disjoint buffers; in place, one buffer.
#define PRIM_LUT_KERNEL_MEMBERS_(name, T) \
    PRIM_LUT_MEMBERS_(                    \
        void, name,                       \
        (const T* src, int32_t srcStep, T* dst, int32_t dstStep, uint32_t width, uint32_t height, const T* tables))
#define PRIM_LUT_IN_PLACE_MEMBERS_(name, T) \
    PRIM_LUT_MEMBERS_(void, name, (T * srcDst, int32_t step, uint32_t width, uint32_t height, const T* tables))
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel8uC1, uint8_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel8uC3, uint8_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel8uC4, uint8_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel8uAC4, uint8_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel16sC1, int16_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel16sC3, int16_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel16sC4, int16_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel16sAC4, int16_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel16uC1, uint16_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel16uC3, uint16_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel16uC4, uint16_t)
PRIM_LUT_KERNEL_MEMBERS_(primLutKernel16uAC4, uint16_t)
PRIM_LUT_IN_PLACE_MEMBERS_(primLutKernel16sC1InPlace, int16_t)
PRIM_LUT_IN_PLACE_MEMBERS_(primLutKernel16sC3InPlace, int16_t)
PRIM_LUT_IN_PLACE_MEMBERS_(primLutKernel16sC4InPlace, int16_t)
PRIM_LUT_IN_PLACE_MEMBERS_(primLutKernel16uC1InPlace, uint16_t)
PRIM_LUT_IN_PLACE_MEMBERS_(primLutKernel16uC3InPlace, uint16_t)
PRIM_LUT_IN_PLACE_MEMBERS_(primLutKernel16uC4InPlace, uint16_t)
#undef PRIM_LUT_KERNEL_MEMBERS_
#undef PRIM_LUT_IN_PLACE_MEMBERS_

#undef PRIM_LUT_MEMBERS_
