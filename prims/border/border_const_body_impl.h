// The three- and four-channel body routines of the AVX2 and AVX-512 builds:
// the top and bottom frames as one block each through the pixel fills, the
// body rows as frame pixels around one byte copy. A fill asked for a block of
// height 0 refuses it and writes nothing, which is what an empty frame needs,
// so its status is not looked at.
#pragma once

#include "prims/core/prim_build.h"

#if PRIM_TARGET >= PRIM_TARGET_AVX2

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/border/prim_border_const.h"
#include "prims/core/prim_image.h"
#include "prims/vector/prim_vector_memory.h"

namespace PRIM_NS {
namespace border_body {

// Frame pixels of a body row, by pixel size: element by element for three
// channels, one store per 8- or 16-byte pixel.
template <int P, int E>
static inline void FramePixels(uint8_t* d, int32_t count, const uint8_t* value) {
    if constexpr (P == 16) {
        const __m128i v = _mm_loadu_si128((const __m128i*)value);
        for (int32_t i = 0; i < count; ++i) _mm_storeu_si128((__m128i*)(d + 16 * int64_t(i)), v);
    } else if constexpr (P == 8) {
        uint64_t v;
        std::memcpy(&v, value, 8);
        for (int32_t i = 0; i < count; ++i) std::memcpy(d + 8 * int64_t(i), &v, 8);
    } else {
        for (int32_t i = 0; i < count; ++i)
            for (int32_t c = 0; c < P / E; ++c) std::memcpy(d + int64_t(i) * P + c * E, value + c * E, E);
    }
}

// 16-byte pixels have no fill routine: two pixels per 32-byte store, one
// 16-byte store for an odd last pixel.
static inline void Block16(uint8_t* dst, int64_t dstStep, int32_t width, int32_t rows, const uint8_t* value) {
    const __m128i px = _mm_loadu_si128((const __m128i*)value);
    const __m256i two = _mm256_broadcastsi128_si256(px);
    for (int32_t y = 0; y < rows; ++y, dst += dstStep) {
        int32_t x = 0;
        for (; x + 2 <= width; x += 2) _mm256_storeu_si256((__m256i*)(dst + 16 * int64_t(x)), two);
        if (x < width) _mm_storeu_si128((__m128i*)(dst + 16 * int64_t(x)), px);
    }
}

template <int P, int E, class Fill>
static inline PrimStatus Body(const uint8_t* src, int32_t srcStep, PrimSize srcSize, uint8_t* dst, int32_t dstStep,
                              PrimSize dstSize, int32_t top, int32_t left, const uint8_t* value, Fill fill) {
    const int32_t right = dstSize.width - left - srcSize.width;
    const int32_t bottom = dstSize.height - top - srcSize.height;
    fill(dst, top);
    uint8_t* row = dst + int64_t(top) * dstStep;
    for (int32_t y = 0; y < srcSize.height; ++y, row += dstStep, src += srcStep) {
        FramePixels<P, E>(row, left, value);
        PRIM_FN(primVecCopyBytesShort)(src, row + int64_t(left) * P, srcSize.width * P);
        FramePixels<P, E>(row + int64_t(left + srcSize.width) * P, right, value);
    }
    fill(row, bottom);
    return kPrimOk;
}

}  // namespace border_body
}  // namespace PRIM_NS

#define PRIM_BORDER_BODY_ARGS_                                                                                       \
    reinterpret_cast<const uint8_t*>(src), srcStep, srcSize, reinterpret_cast<uint8_t*>(dst), dstStep, dstSize, top, \
        left, reinterpret_cast<const uint8_t*>(value)

extern "C" {

PrimStatus PRIM_FN(primBorderConstBody16uC3)(const uint16_t* src, int32_t srcStep, PrimSize srcSize, uint16_t* dst,
                                             int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left,
                                             const uint16_t* value) {
    auto fill = [&](uint8_t* at, int32_t rows) {
        PRIM_FN(primSet16uC3)(value, reinterpret_cast<uint16_t*>(at), dstStep, {dstSize.width, rows});
    };
    return PRIM_NS::border_body::Body<6, 2>(PRIM_BORDER_BODY_ARGS_, fill);
}

PrimStatus PRIM_FN(primBorderConstBody16uC4)(const uint16_t* src, int32_t srcStep, PrimSize srcSize, uint16_t* dst,
                                             int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left,
                                             const uint16_t* value) {
    auto fill = [&](uint8_t* at, int32_t rows) {
        PRIM_FN(primSet16uC4)(value, reinterpret_cast<uint16_t*>(at), dstStep, {dstSize.width, rows});
    };
    return PRIM_NS::border_body::Body<8, 8>(PRIM_BORDER_BODY_ARGS_, fill);
}

PrimStatus PRIM_FN(primBorderConstBody32sC3)(const int32_t* src, int32_t srcStep, PrimSize srcSize, int32_t* dst,
                                             int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left,
                                             const int32_t* value) {
    // The float fill moves bit patterns only, so integer values pass unchanged.
    auto fill = [&](uint8_t* at, int32_t rows) {
        PRIM_FN(primSet32fC3)
        (reinterpret_cast<const float*>(value), reinterpret_cast<float*>(at), dstStep, {dstSize.width, rows});
    };
    return PRIM_NS::border_body::Body<12, 4>(PRIM_BORDER_BODY_ARGS_, fill);
}

PrimStatus PRIM_FN(primBorderConstBody32sC4)(const int32_t* src, int32_t srcStep, PrimSize srcSize, int32_t* dst,
                                             int32_t dstStep, PrimSize dstSize, int32_t top, int32_t left,
                                             const int32_t* value) {
    auto fill = [&](uint8_t* at, int32_t rows) {
        PRIM_NS::border_body::Block16(at, dstStep, dstSize.width, rows, reinterpret_cast<const uint8_t*>(value));
    };
    return PRIM_NS::border_body::Body<16, 16>(PRIM_BORDER_BODY_ARGS_, fill);
}

}  // extern "C"

#undef PRIM_BORDER_BODY_ARGS_

#endif
