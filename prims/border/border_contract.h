// The argument contract every border operation keeps (constant, replicate and
// mirror; copy and in-place forms). Each test returns the first failing code
// before anything is written. Sums of offsets and sizes are compared in 64
// bits, so no wrapped sum can pass.
#pragma once

#include <cstdint>

#include "prims/core/prim_types.h"

// Sizes and offsets: the frame must hold the source.
static inline PrimStatus primBorderCheckGeometry(PrimSize srcSize, PrimSize dstSize, int32_t top, int32_t left) {
    if (srcSize.width <= 0 || srcSize.height <= 0 || dstSize.width <= 0 || dstSize.height <= 0 || top < 0 || left < 0)
        return kPrimErrSize;
    if (int64_t(left) + srcSize.width > dstSize.width || int64_t(top) + srcSize.height > dstSize.height)
        return kPrimErrSize;
    return kPrimOk;
}

// Copy forms: null pointers, then steps, then sizes and offsets.
static inline PrimStatus primBorderCheckCopy(const void* src, int32_t srcStep, PrimSize srcSize, const void* dst,
                                             int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (srcStep <= 0 || dstStep <= 0) return kPrimErrStep;
    return primBorderCheckGeometry(srcSize, dstSize, top, left);
}

// In-place forms: one pointer and one step for the image and its frame.
static inline PrimStatus primBorderCheckInPlace(const void* srcDst, int32_t srcDstStep, PrimSize srcSize,
                                                PrimSize dstSize, int32_t top, int32_t left) {
    if (!srcDst) return kPrimErrNullPointer;
    if (srcDstStep <= 0) return kPrimErrStep;
    return primBorderCheckGeometry(srcSize, dstSize, top, left);
}

// Byte counts within a row are 32-bit in the row routines: a destination row
// of 2^31 bytes or more is refused, after every other test of the operation.
static inline PrimStatus primBorderCheckRowBytes(int32_t dstWidth, int32_t pixelBytes) {
    return int64_t(dstWidth) * pixelBytes > INT32_MAX ? kPrimErrSizeOverflow : kPrimOk;
}
