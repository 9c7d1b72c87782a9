// Replicate borders of 1- to 16-byte pixels, copy and in place. Side frames go
// pixel by pixel; everything else is block copies of this build: the image
// rows from the source, the frame rows above and below from a finished row.
// Row addresses are formed at pointer width, so buffers may pass 2^31 bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "prims/border/border_contract.h"
#include "prims/border/prim_border_replicate.h"
#include "prims/core/prim_build.h"
#include "prims/core/prim_image.h"
#include "prims/vector/prim_vector_memory.h"

namespace PRIM_NS {
namespace border_replicate {

// This build's block copy, ordinary stores only: n >= 1, ranges apart, and
// n < 2^31 once the row check has passed.
static inline void Block(const uint8_t* s, uint8_t* d, int64_t n) {
#if PRIM_TARGET <= PRIM_TARGET_AVX
    PRIM_FN(primMemCopyStream)(s, d, uint32_t(n), 0);
#else
    PRIM_FN(primVecCopyBytesShort)(s, d, int32_t(n));
#endif
}

// count copies of one pixel, read once.
template <int P>
static inline void Repeat(uint8_t* d, const uint8_t* pixel, int32_t count) {
    uint8_t v[P];
    std::memcpy(v, pixel, P);
    for (int32_t i = 0; i < count; ++i, d += P) std::memcpy(d, v, P);
}

// Body rows (side frames around one block copy of the source row), then the
// bottom rows and the top rows as copies of the finished edge rows.
template <int P>
static inline void CopyRows(const uint8_t* src, int32_t srcStep, PrimSize srcSize, uint8_t* dst, int32_t dstStep,
                            PrimSize dstSize, int32_t top, int32_t left) {
    const int32_t W = srcSize.width, H = srcSize.height;
    const int32_t right = dstSize.width - left - W;
    const int64_t rowBytes = int64_t(dstSize.width) * P;
    uint8_t* const first = dst + int64_t(top) * dstStep;
    uint8_t* row = first;
    const uint8_t* s = src;
    for (int32_t i = 0; i < H; ++i, row += dstStep, s += srcStep) {
        Repeat<P>(row, s, left);
        Block(s, row + int64_t(left) * P, int64_t(W) * P);
        Repeat<P>(row + int64_t(left + W) * P, s + int64_t(W - 1) * P, right);
    }
    const uint8_t* const last = row - dstStep;
    for (int32_t y = top + H; y < dstSize.height; ++y, row += dstStep) Block(last, row, rowBytes);
    row = dst;
    for (int32_t y = 0; y < top; ++y, row += dstStep) Block(first, row, rowBytes);
}

// The frame around an image in its buffer: side frames of the image rows from
// the rows' own edge pixels, then the top rows, then the bottom rows.
template <int P>
static inline void InPlaceRows(uint8_t* image, int32_t step, PrimSize srcSize, PrimSize dstSize, int32_t top,
                               int32_t left) {
    const int32_t W = srcSize.width, H = srcSize.height;
    const int32_t right = dstSize.width - left - W;
    const int64_t rowBytes = int64_t(dstSize.width) * P;
    uint8_t* const first = image - int64_t(left) * P;  // buffer row `top`
    uint8_t* row = first;
    for (int32_t i = 0; i < H; ++i, row += step) {
        const uint8_t* px = row + int64_t(left) * P;
        Repeat<P>(row, px, left);
        Repeat<P>(row + (int64_t(left) + W) * P, px + int64_t(W - 1) * P, right);
    }
    const uint8_t* const last = row - step;
    uint8_t* y0 = first - int64_t(top) * step;
    for (int32_t y = 0; y < top; ++y, y0 += step) Block(first, y0, rowBytes);
    for (int32_t y = top + H; y < dstSize.height; ++y, row += step) Block(last, row, rowBytes);
}

template <int P>
static inline PrimStatus InPlace(void* srcDst, int32_t step, PrimSize srcSize, PrimSize dstSize, int32_t top,
                                 int32_t left) {
    PrimStatus st = primBorderCheckInPlace(srcDst, step, srcSize, dstSize, top, left);
    if (st == kPrimOk) st = primBorderCheckRowBytes(dstSize.width, P);
    if (st != kPrimOk) return st;
    InPlaceRows<P>(static_cast<uint8_t*>(srcDst), step, srcSize, dstSize, top, left);
    return kPrimOk;
}

// The copy form's checks after the equal-pointer switch, which its caller makes.
template <int P>
static inline PrimStatus CheckCopy(const void* src, int32_t srcStep, PrimSize srcSize, const void* dst, int32_t dstStep,
                                   PrimSize dstSize, int32_t top, int32_t left) {
    const PrimStatus st = primBorderCheckCopy(src, srcStep, srcSize, dst, dstStep, dstSize, top, left);
    return st != kPrimOk ? st : primBorderCheckRowBytes(dstSize.width, P);
}

}  // namespace border_replicate
}  // namespace PRIM_NS

extern "C" {

#define PRIM_BORDER_REPLICATE_IN_PLACE_(type, T, P)                                                    \
    PrimStatus PRIM_FN(primBorderReplicateInPlace##type) PRIM_BORDER_INPLACE_PARAMS(T) {               \
        return PRIM_NS::border_replicate::InPlace<P>(srcDst, srcDstStep, srcSize, dstSize, top, left); \
    }
PRIM_BORDER_REPLICATE_IN_PLACE_(8uC1, uint8_t, 1)
PRIM_BORDER_REPLICATE_IN_PLACE_(8uC3, uint8_t, 3)
PRIM_BORDER_REPLICATE_IN_PLACE_(8uC4, uint8_t, 4)
PRIM_BORDER_REPLICATE_IN_PLACE_(16uC1, uint16_t, 2)
PRIM_BORDER_REPLICATE_IN_PLACE_(16uC3, uint16_t, 6)
PRIM_BORDER_REPLICATE_IN_PLACE_(16uC4, uint16_t, 8)
PRIM_BORDER_REPLICATE_IN_PLACE_(32sC1, int32_t, 4)
PRIM_BORDER_REPLICATE_IN_PLACE_(32sC3, int32_t, 12)
PRIM_BORDER_REPLICATE_IN_PLACE_(32sC4, int32_t, 16)
#undef PRIM_BORDER_REPLICATE_IN_PLACE_

#define PRIM_BORDER_REPLICATE_COPY_(type, T, P)                                                                      \
    PrimStatus PRIM_FN(primBorderReplicate##type) PRIM_BORDER_COPY_PARAMS(T) {                                       \
        if (src == dst) return PRIM_FN(primBorderReplicateInPlace##type)(dst, dstStep, srcSize, dstSize, top, left); \
        const PrimStatus st =                                                                                        \
            PRIM_NS::border_replicate::CheckCopy<P>(src, srcStep, srcSize, dst, dstStep, dstSize, top, left);        \
        if (st != kPrimOk) return st;                                                                                \
        PRIM_NS::border_replicate::CopyRows<P>(reinterpret_cast<const uint8_t*>(src), srcStep, srcSize,              \
                                               reinterpret_cast<uint8_t*>(dst), dstStep, dstSize, top, left);        \
        return kPrimOk;                                                                                              \
    }
PRIM_BORDER_REPLICATE_COPY_(8uC3, uint8_t, 3)
PRIM_BORDER_REPLICATE_COPY_(8uC4, uint8_t, 4)
PRIM_BORDER_REPLICATE_COPY_(16uC1, uint16_t, 2)
PRIM_BORDER_REPLICATE_COPY_(16uC3, uint16_t, 6)
PRIM_BORDER_REPLICATE_COPY_(16uC4, uint16_t, 8)
PRIM_BORDER_REPLICATE_COPY_(32sC1, int32_t, 4)
PRIM_BORDER_REPLICATE_COPY_(32sC3, int32_t, 12)
PRIM_BORDER_REPLICATE_COPY_(32sC4, int32_t, 16)
#undef PRIM_BORDER_REPLICATE_COPY_

// The 8-bit one-channel copy hands its writing to the kernel.
PrimStatus PRIM_FN(primBorderReplicate8uC1) PRIM_BORDER_COPY_PARAMS(uint8_t) {
    if (src == dst) return PRIM_FN(primBorderReplicateInPlace8uC1)(dst, dstStep, srcSize, dstSize, top, left);
    const PrimStatus st =
        PRIM_NS::border_replicate::CheckCopy<1>(src, srcStep, srcSize, dst, dstStep, dstSize, top, left);
    if (st != kPrimOk) return st;
    PRIM_FN(primBorderReplicateKernel8uC1)
    (src, srcStep, srcSize.width, srcSize.height, dst, dstStep, dstSize.width, dstSize.height, top, left);
    return kPrimOk;
}

// The float names are the 32-bit integer entries.
#define PRIM_BORDER_REPLICATE_32F_(ch)                                                                            \
    PrimStatus PRIM_FN(primBorderReplicate32f##ch) PRIM_BORDER_COPY_PARAMS(float) {                               \
        return PRIM_FN(primBorderReplicate32s##ch)(reinterpret_cast<const int32_t*>(src), srcStep, srcSize,       \
                                                   reinterpret_cast<int32_t*>(dst), dstStep, dstSize, top, left); \
    }
PRIM_BORDER_REPLICATE_32F_(C1)
PRIM_BORDER_REPLICATE_32F_(C3)
PRIM_BORDER_REPLICATE_32F_(C4)
#undef PRIM_BORDER_REPLICATE_32F_

}  // extern "C"
