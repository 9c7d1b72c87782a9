// Constant borders: the source goes to (left, top) of the destination and every
// other destination pixel receives one value. Pixels move as bit patterns, so
// each family serves every element type of its pixel size (16u also 16s, 16uC4
// also 64f one-channel data, 32f the 32s entries under a second name).
#pragma once

#include <cstdint>

#include "prims/border/border_members.h"
#include "prims/core/prim_types.h"

#define PRIM_BORDER_CONST_PARAMS_(T, V)                                                                       \
    (const T* src, int32_t srcStep, PrimSize srcSize, T* dst, int32_t dstStep, PrimSize dstSize, int32_t top, \
     int32_t left, V value)

PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst8uC1, PRIM_BORDER_CONST_PARAMS_(uint8_t, uint8_t))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst8uC3, PRIM_BORDER_CONST_PARAMS_(uint8_t, const uint8_t*))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst8uC4, PRIM_BORDER_CONST_PARAMS_(uint8_t, const uint8_t*))
// The low 16 bits of the value are stored.
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst16uC1, PRIM_BORDER_CONST_PARAMS_(uint16_t, int32_t))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst16uC3, PRIM_BORDER_CONST_PARAMS_(uint16_t, const uint16_t*))
// 8-byte pixels: four 16-bit channels, or one double behind the value pointer.
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst16uC4, PRIM_BORDER_CONST_PARAMS_(uint16_t, const uint16_t*))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst32sC1, PRIM_BORDER_CONST_PARAMS_(int32_t, int32_t))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst32sC3, PRIM_BORDER_CONST_PARAMS_(int32_t, const int32_t*))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst32sC4, PRIM_BORDER_CONST_PARAMS_(int32_t, const int32_t*))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst32fC1, PRIM_BORDER_CONST_PARAMS_(float, float))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst32fC3, PRIM_BORDER_CONST_PARAMS_(float, const float*))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderConst32fC4, PRIM_BORDER_CONST_PARAMS_(float, const float*))

// The 8-bit kernels: they test nothing; their operations have checked every
// argument. Sizes are split into widths and heights.
#define PRIM_BORDER_CONST_KERNEL_PARAMS_(V)                                                                   \
    (const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight, uint8_t* dst, int32_t dstStep, \
     int32_t dstWidth, int32_t dstHeight, int32_t top, int32_t left, V value)

PRIM_BORDER_MEMBERS(void, primBorderConstKernel8uC1, PRIM_BORDER_CONST_KERNEL_PARAMS_(uint8_t))
PRIM_BORDER_MEMBERS(void, primBorderConstKernel8uC3, PRIM_BORDER_CONST_KERNEL_PARAMS_(const uint8_t*))
PRIM_BORDER_MEMBERS(void, primBorderConstKernel8uC4, PRIM_BORDER_CONST_KERNEL_PARAMS_(const uint8_t*))

// The AVX2 and AVX-512 builds' three- and four-channel members hand their
// writing to these after the checks: fills for the top and bottom blocks, the
// vector byte copy for the body rows. They return 0.
#define PRIM_BORDER_CONST_BODY_(name, T)                             \
    extern "C" {                                                     \
    PrimStatus name##_avx2 PRIM_BORDER_CONST_PARAMS_(T, const T*);   \
    PrimStatus name##_avx512 PRIM_BORDER_CONST_PARAMS_(T, const T*); \
    }
PRIM_BORDER_CONST_BODY_(primBorderConstBody16uC3, uint16_t)
PRIM_BORDER_CONST_BODY_(primBorderConstBody16uC4, uint16_t)
PRIM_BORDER_CONST_BODY_(primBorderConstBody32sC3, int32_t)
PRIM_BORDER_CONST_BODY_(primBorderConstBody32sC4, int32_t)
#undef PRIM_BORDER_CONST_BODY_
