// Mirror borders: every frame pixel takes the image pixel reflected about the
// image's edge pixels, the edge not repeated; frames wider than the image keep
// reflecting. Copy forms check their arguments and hand them to a body; the
// copy form hands a call whose source and destination are one pointer to the
// in-place form. 16s names are the 16u entries, 32f names the 32s entries;
// 64f one-channel data travels through the 8-byte family.
#pragma once

#include <cstdint>

#include "prims/border/border_members.h"
#include "prims/border/border_params.h"
#include "prims/core/prim_types.h"

#define PRIM_BORDER_MIRROR_(type, T)                                                              \
    PRIM_BORDER_MEMBERS(PrimStatus, primBorderMirror##type, PRIM_BORDER_COPY_PARAMS(T))           \
    PRIM_BORDER_MEMBERS(PrimStatus, primBorderMirrorInPlace##type, PRIM_BORDER_INPLACE_PARAMS(T)) \
    PRIM_BORDER_MEMBERS(PrimStatus, primBorderMirrorBody##type, PRIM_BORDER_COPY_PARAMS(T))       \
    PRIM_BORDER_MEMBERS(PrimStatus, primBorderMirrorInPlaceBody##type, PRIM_BORDER_INPLACE_PARAMS(T))
PRIM_BORDER_MIRROR_(8uC1, uint8_t)
PRIM_BORDER_MIRROR_(8uC3, uint8_t)
PRIM_BORDER_MIRROR_(8uC4, uint8_t)
PRIM_BORDER_MIRROR_(16uC1, uint16_t)
PRIM_BORDER_MIRROR_(16uC3, uint16_t)
PRIM_BORDER_MIRROR_(16uC4, uint16_t)
PRIM_BORDER_MIRROR_(32sC1, int32_t)
PRIM_BORDER_MIRROR_(32sC3, int32_t)
PRIM_BORDER_MIRROR_(32sC4, int32_t)
#undef PRIM_BORDER_MIRROR_

PRIM_BORDER_MEMBERS(PrimStatus, primBorderMirror16sC1, PRIM_BORDER_COPY_PARAMS(int16_t))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderMirror16sC3, PRIM_BORDER_COPY_PARAMS(int16_t))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderMirror16sC4, PRIM_BORDER_COPY_PARAMS(int16_t))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderMirror32fC1, PRIM_BORDER_COPY_PARAMS(float))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderMirror32fC3, PRIM_BORDER_COPY_PARAMS(float))
PRIM_BORDER_MEMBERS(PrimStatus, primBorderMirror32fC4, PRIM_BORDER_COPY_PARAMS(float))
