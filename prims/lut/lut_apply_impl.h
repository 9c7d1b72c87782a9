// Applying a one-channel spec to a 16-bit image in place: small step specs by
// a binary search over the spec's copies, everything else through the table.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/lut/prim_lut.h"

namespace PRIM_NS {
namespace lut {

static inline uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
static inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The step of x among levels L[0..n-1] (signed comparisons), clamped value.
static inline uint16_t StepLookup(int32_t x, const int32_t* L, const int32_t* V, int32_t n) {
    if (x < L[0] || x >= L[n - 1]) return uint16_t(x);
    int32_t base = 0, size = n - 1;
    while (size > 1) {
        const int32_t half = size / 2;
        if (x >= L[base + half]) {
            base += half;
            size -= half;
        } else {
            size = half;
        }
    }
    const int32_t v = V[base];
    return uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
}

static inline void ApplySearch(uint8_t* image, int32_t step, PrimSize roi, const PrimLutSpec* spec) {
    const int32_t* L = spec->levels[0];
    const int32_t* V = spec->values[0];
    const int32_t n = spec->levelCounts[0];
    for (int32_t r = 0; r < roi.height; ++r, image += step)
        for (int32_t i = 0; i < roi.width; ++i)
            Store16(image + 2 * int64_t(i), StepLookup(Load16(image + 2 * int64_t(i)), L, V, n));
}

}  // namespace lut
}  // namespace PRIM_NS

extern "C" {

void PRIM_FN(primLutKernel16uC1InPlace)(uint16_t* srcDst, int32_t step, uint32_t width, uint32_t height,
                                        const uint16_t* table) {
    using PRIM_NS::lut::Load16;
    using PRIM_NS::lut::Store16;
    uint8_t* row = reinterpret_cast<uint8_t*>(srcDst);
    for (uint32_t r = 0; r < height; ++r, row += step) {
        uint8_t* p = row;
        int64_t n = width;
        if (reinterpret_cast<uintptr_t>(p) & 1) {
            for (; n > 0; --n, p += 2) Store16(p, table[Load16(p)]);
            continue;
        }
        const int64_t head = int64_t((16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15) / 2;
        if (head && n >= head)
            for (int64_t i = 0; i < head; ++i, p += 2, --n) Store16(p, table[Load16(p)]);
        // All eight samples are read before the block is written. The row
        // is read and rewritten in place: fetching ahead keeps the memory
        // busy while the lookups run.
        for (; n >= 8; n -= 8, p += 16) {
            _mm_prefetch(reinterpret_cast<const char*>(p) + 2048, _MM_HINT_T0);
            const uint16_t* s = reinterpret_cast<const uint16_t*>(p);  // 16-byte aligned here
            __m128i a = _mm_cvtsi32_si128(table[s[0]]);
            __m128i b = _mm_cvtsi32_si128(table[s[4]]);
            a = _mm_insert_epi16(a, table[s[1]], 1);
            b = _mm_insert_epi16(b, table[s[5]], 1);
            a = _mm_insert_epi16(a, table[s[2]], 2);
            b = _mm_insert_epi16(b, table[s[6]], 2);
            a = _mm_insert_epi16(a, table[s[3]], 3);
            b = _mm_insert_epi16(b, table[s[7]], 3);
            _mm_store_si128((__m128i*)p, _mm_unpacklo_epi64(a, b));
        }
        for (; n > 0; --n, p += 2) Store16(p, table[Load16(p)]);
    }
#if PRIM_TARGET >= PRIM_TARGET_AVX
    _mm256_zeroupper();
#endif
}

PrimStatus PRIM_FN(primLutApplyInPlace16uC1)(uint16_t* image, int32_t step, PrimSize roi, const PrimLutSpec* spec) {
    if (!image || !spec) return kPrimErrNullPointer;
    if (step < 1) return kPrimErrStep;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    switch (spec->id) {
        case kPrimLutIdStepC1:
            if (int64_t(roi.width) * roi.height <= 4096) {
                PRIM_NS::lut::ApplySearch(reinterpret_cast<uint8_t*>(image), step, roi, spec);
                return kPrimOk;
            }
            [[fallthrough]];
        case kPrimLutIdLinearC1:
        case kPrimLutIdCubicC1:
            PRIM_FN(primLutKernel16uC1InPlace)(image, step, uint32_t(roi.width), uint32_t(roi.height), spec->table);
            return kPrimOk;
        default: return kPrimErrBadArgument;
    }
}

}  // extern "C"
