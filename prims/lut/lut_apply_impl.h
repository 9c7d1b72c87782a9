// Applying a one-channel spec to a 16-bit image in place: small step specs by
// a binary search over the spec's copies, everything else through the table.
#pragma once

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
