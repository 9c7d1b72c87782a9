// Replicate borders: the frame repeats the image's nearest edge pixels. The
// copy form hands a call whose source and destination are one pointer to the
// in-place form, which takes that pointer as the image's first pixel inside
// its larger buffer. Pixels move as bit patterns: 16u also serves 16s, 16uC4
// also 64f one-channel data, and the 32f names are the 32s entries.
#pragma once

#include <cstdint>

#include "prims/border/border_members.h"
#include "prims/border/border_params.h"
#include "prims/core/prim_types.h"

#define PRIM_BORDER_REPLICATE_(type, T)                                                    \
    PRIM_BORDER_MEMBERS(PrimStatus, primBorderReplicate##type, PRIM_BORDER_COPY_PARAMS(T)) \
    PRIM_BORDER_MEMBERS(PrimStatus, primBorderReplicateInPlace##type, PRIM_BORDER_INPLACE_PARAMS(T))
PRIM_BORDER_REPLICATE_(8uC1, uint8_t)
PRIM_BORDER_REPLICATE_(8uC3, uint8_t)
PRIM_BORDER_REPLICATE_(8uC4, uint8_t)
PRIM_BORDER_REPLICATE_(16uC1, uint16_t)
PRIM_BORDER_REPLICATE_(16uC3, uint16_t)
PRIM_BORDER_REPLICATE_(16uC4, uint16_t)
PRIM_BORDER_REPLICATE_(32sC1, int32_t)
PRIM_BORDER_REPLICATE_(32sC3, int32_t)
PRIM_BORDER_REPLICATE_(32sC4, int32_t)
#undef PRIM_BORDER_REPLICATE_

PRIM_BORDER_MEMBERS(PrimStatus, primBorderReplicate32fC1, PRIM_BORDER_COPY_PARAMS(float))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderReplicate32fC3, PRIM_BORDER_COPY_PARAMS(float))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderReplicate32fC4, PRIM_BORDER_COPY_PARAMS(float))

// The 8-bit one-channel copy's kernel: every destination row built straight
// from a source row, never from the destination. It tests nothing.
PRIM_BORDER_MEMBERS(void, primBorderReplicateKernel8uC1,
                    (const uint8_t* src, int32_t srcStep, int32_t srcWidth, int32_t srcHeight, uint8_t* dst,
                     int32_t dstStep, int32_t dstWidth, int32_t dstHeight, int32_t top, int32_t left))
