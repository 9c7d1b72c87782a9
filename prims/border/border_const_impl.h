// Constant borders of 2- to 16-byte pixels, and the checks of the 8-bit
// operations before their kernels. Rows are written top rows, body rows (left
// frame, copied pixels, right frame), bottom rows.
#pragma once

#include <cstdint>
#include <cstring>

#include "prims/border/border_contract.h"
#include "prims/border/border_rows_impl.h"
#include "prims/border/prim_border_const.h"
#include "prims/core/prim_build.h"
#include "prims/core/prim_types.h"

namespace PRIM_NS {
namespace border_const {

// Tests in the contract's order, then the value pointer when the operation takes
// one, then the row limit (a row of 2^31 bytes would overflow the row routines).
static inline PrimStatus Check(const void* src, int32_t srcStep, PrimSize srcSize, const void* dst, int32_t dstStep,
                               PrimSize dstSize, int32_t top, int32_t left, bool valueMissing, int32_t pixelBytes) {
    // This status takes precedence: a call that fails here and also lacks its value reports the
    // failure found here.
    PrimStatus st = primBorderCheckCopy(src, srcStep, srcSize, dst, dstStep, dstSize, top, left);
    if (st != kPrimOk) return st;
    // Callers that receive the value by copy pass false, so this test cannot fail for them.
    if (valueMissing) return kPrimErrNullPointer;
    return primBorderCheckRowBytes(dstSize.width, pixelBytes);
}

// Writes the whole destination for pixels of P bytes, in row order from top to bottom. Unlike the
// 8-bit kernels, it asks for each frame run at its exact length, so the copy does not have to
// repair painted span bytes. It checks nothing itself and relies on Const having done so.
template <int P>
static inline void Rows(const uint8_t* src, int32_t srcStep, PrimSize srcSize, uint8_t* dst, int32_t dstStep,
                        PrimSize dstSize, int32_t top, int32_t left, const void* value) {
    using namespace border_rows;
    Pattern pat;
    // The pattern is built once from the P value bytes and reused for each run. Every run starts
    // on a pixel boundary, so the same starting phase fits them all.
    MakePattern(pat, value, P);
    // Widths are widened to 64 bits before the multiplication, so the products cannot overflow.
    const int64_t rowBytes = int64_t(dstSize.width) * P;
    const int64_t leftBytes = int64_t(left) * P;
    const int64_t spanBytes = int64_t(srcSize.width) * P;
    // The right frame is the remainder of the row. For a destination 10 pixels wide, a source of
    // 6, left = 1 and P = 4, that is 40 - 4 - 24 = 12 bytes, or three pixels.
    const int64_t rightBytes = rowBytes - leftBytes - spanBytes;
    const int32_t bottom = dstSize.height - top - srcSize.height;
    uint8_t* row = dst;
    // row is carried through all three loops, so each one starts at the row where the previous one
    // stopped. With top = 0 the body begins at dst itself.
    for (int32_t y = 0; y < top; ++y, row += dstStep) Fill(row, rowBytes, pat);
    const uint8_t* srow = src;
    for (int32_t y = 0; y < srcSize.height; ++y, row += dstStep, srow += srcStep) {
        // A frame side of width 0 asks for a run of 0 bytes.
        Fill(row, leftBytes, pat);
        CopyPixels<P>(srow, row + leftBytes, spanBytes);
        Fill(row + leftBytes + spanBytes, rightBytes, pat);
    }
    for (int32_t y = 0; y < bottom; ++y, row += dstStep) Fill(row, rowBytes, pat);
}

// Joins the checks to the row writer. P serves both as the pixel size for the row limit and as the
// size of the value read, so it must equal channels times element size.
template <int P>
static inline PrimStatus Const(const void* src, int32_t srcStep, PrimSize srcSize, void* dst, int32_t dstStep,
                               PrimSize dstSize, int32_t top, int32_t left, const void* value) {
    const PrimStatus st = Check(src, srcStep, srcSize, dst, dstStep, dstSize, top, left, value == nullptr, P);
    // Returning here leaves the destination untouched, since no row has been written yet.
    if (st != kPrimOk) return st;
    Rows<P>(static_cast<const uint8_t*>(src), srcStep, srcSize, static_cast<uint8_t*>(dst), dstStep, dstSize, top, left,
            value);
    return kPrimOk;
}

}  // namespace border_const
}  // namespace PRIM_NS

extern "C" {

// Checks first, then hands plain widths and heights to the kernel, which returns no status; past
// the checks the result is always kPrimOk. The value comes by copy, hence the false for a missing
// value.
PrimStatus PRIM_FN(primBorderConst8uC1)(const uint8_t* src, int32_t srcStep, PrimSize srcSize, uint8_t* dst,
                                        int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left, uint8_t value) {
    const PrimStatus st =
        PRIM_NS::border_const::Check(src, srcStep, srcSize, dst, dstStep, dstSize, top, left, false, 1);
    if (st != kPrimOk) return st;
    PRIM_FN(primBorderConstKernel8uC1)
    (src, srcStep, srcSize.width, srcSize.height, dst, dstStep, dstSize.width, dstSize.height, top, left, value);
    return kPrimOk;
}

PrimStatus PRIM_FN(primBorderConst8uC3)(const uint8_t* src, int32_t srcStep, PrimSize srcSize, uint8_t* dst,
                                        int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left,
                                        const uint8_t* value) {
    // The pixel size of 3 bytes feeds the row limit, which also keeps the kernel's 32-bit byte
    // counts from overflowing.
    const PrimStatus st =
        PRIM_NS::border_const::Check(src, srcStep, srcSize, dst, dstStep, dstSize, top, left, value == nullptr, 3);
    if (st != kPrimOk) return st;
    PRIM_FN(primBorderConstKernel8uC3)
    (src, srcStep, srcSize.width, srcSize.height, dst, dstStep, dstSize.width, dstSize.height, top, left, value);
    return kPrimOk;
}

PrimStatus PRIM_FN(primBorderConst8uC4)(const uint8_t* src, int32_t srcStep, PrimSize srcSize, uint8_t* dst,
                                        int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left,
                                        const uint8_t* value) {
    // The value must point to four readable bytes, because the kernel loads all four channels at
    // once.
    const PrimStatus st =
        PRIM_NS::border_const::Check(src, srcStep, srcSize, dst, dstStep, dstSize, top, left, value == nullptr, 4);
    if (st != kPrimOk) return st;
    PRIM_FN(primBorderConstKernel8uC4)
    (src, srcStep, srcSize.width, srcSize.height, dst, dstStep, dstSize.width, dstSize.height, top, left, value);
    return kPrimOk;
}

PrimStatus PRIM_FN(primBorderConst16uC1)(const uint16_t* src, int32_t srcStep, PrimSize srcSize, uint16_t* dst,
                                         int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left, int32_t value) {
    // Only the low 16 bits of the argument are used: -1 becomes 65535 and 65541 becomes 5. The
    // local copy outlives the call that reads it through its address.
    const uint16_t pixel = uint16_t(value);
    return PRIM_NS::border_const::Const<2>(src, srcStep, srcSize, dst, dstStep, dstSize, top, left, &pixel);
}

PrimStatus PRIM_FN(primBorderConst32sC1)(const int32_t* src, int32_t srcStep, PrimSize srcSize, int32_t* dst,
                                         int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left, int32_t value) {
    // The address of a parameter is never null, so the value test inside Const always passes here.
    return PRIM_NS::border_const::Const<4>(src, srcStep, srcSize, dst, dstStep, dstSize, top, left, &value);
}

PrimStatus PRIM_FN(primBorderConst32fC1)(const float* src, int32_t srcStep, PrimSize srcSize, float* dst,
                                         int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left, float value) {
    int32_t bits;
    // Copies the bit pattern instead of converting the number: 1.0f travels as 0x3F800000, not as
    // the integer 1. Negative zero and NaN patterns therefore reach the border unchanged.
    std::memcpy(&bits, &value, 4);
    return PRIM_FN(primBorderConst32sC1)(reinterpret_cast<const int32_t*>(src), srcStep, srcSize,
                                         reinterpret_cast<int32_t*>(dst), dstStep, dstSize, top, left, bits);
}

#if PRIM_TARGET >= PRIM_TARGET_AVX2
// Three and four channels: checked here, written by this build's body routines.
#define PRIM_BORDER_CONST_MULTI_(name, body, T, P)                                                                  \
    PrimStatus PRIM_FN(name)(const T* src, int32_t srcStep, PrimSize srcSize, T* dst, int32_t dstStep,              \
                             PrimSize dstSize, int32_t top, int32_t left, const T* value) {                         \
        const PrimStatus st = PRIM_NS::border_const::Check(src, srcStep, srcSize, dst, dstStep, dstSize, top, left, \
                                                           value == nullptr, P);                                    \
        if (st != kPrimOk) return st;                                                                               \
        return PRIM_FN(body)(src, srcStep, srcSize, dst, dstStep, dstSize, top, left, value);                       \
    }
#else
// In builds below AVX2 the checks and the writing both go through Const, and the body argument is
// dropped, so the name passed for it need not exist there.
#define PRIM_BORDER_CONST_MULTI_(name, body, T, P)                                                              \
    PrimStatus PRIM_FN(name)(const T* src, int32_t srcStep, PrimSize srcSize, T* dst, int32_t dstStep,          \
                             PrimSize dstSize, int32_t top, int32_t left, const T* value) {                     \
        return PRIM_NS::border_const::Const<P>(src, srcStep, srcSize, dst, dstStep, dstSize, top, left, value); \
    }
#endif
// The last argument is the pixel size in bytes, channels times element size: 3 x 2 = 6, 4 x 2 = 8,
// 3 x 4 = 12 and 4 x 4 = 16. A wrong figure would misplace the row limit and, in builds below
// AVX2, the pixel pattern as well.
PRIM_BORDER_CONST_MULTI_(primBorderConst16uC3, primBorderConstBody16uC3, uint16_t, 6)
PRIM_BORDER_CONST_MULTI_(primBorderConst16uC4, primBorderConstBody16uC4, uint16_t, 8)
PRIM_BORDER_CONST_MULTI_(primBorderConst32sC3, primBorderConstBody32sC3, int32_t, 12)
PRIM_BORDER_CONST_MULTI_(primBorderConst32sC4, primBorderConstBody32sC4, int32_t, 16)
#undef PRIM_BORDER_CONST_MULTI_

// The float entries are the 32-bit integer ones under a second name.
PrimStatus PRIM_FN(primBorderConst32fC3)(const float* src, int32_t srcStep, PrimSize srcSize, float* dst,
                                         int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left,
                                         const float* value) {
    // Steps and sizes pass unchanged because both element types take 4 bytes. A null value stays
    // null through the cast, so the integer entry's own check still catches it.
    return PRIM_FN(primBorderConst32sC3)(reinterpret_cast<const int32_t*>(src), srcStep, srcSize,
                                         reinterpret_cast<int32_t*>(dst), dstStep, dstSize, top, left,
                                         reinterpret_cast<const int32_t*>(value));
}

PrimStatus PRIM_FN(primBorderConst32fC4)(const float* src, int32_t srcStep, PrimSize srcSize, float* dst,
                                         int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left,
                                         const float* value) {
    // The checks run once, inside the integer entry, and its status is returned as it stands.
    return PRIM_FN(primBorderConst32sC4)(reinterpret_cast<const int32_t*>(src), srcStep, srcSize,
                                         reinterpret_cast<int32_t*>(dst), dstStep, dstSize, top, left,
                                         reinterpret_cast<const int32_t*>(value));
}

}  // extern "C"
