// Every replicate and mirror family of one build behind one calling form, and
// a harness that runs a call in each form against the geometry model.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "prims/prims.h"
#include "tests/prims/border/border_model.h"
#include "tests/support/prim_build_test.h"

struct RmFamily {
    std::string name;
    bool mirror;
    int32_t pixelBytes;
    bool secondName;  // a 16s or 32f name of another family's entry
    std::function<PrimStatus(const void* src, int32_t srcStep, PrimSize srcSize, void* dst, int32_t dstStep,
                             PrimSize dstSize, int32_t top, int32_t left)>
        copy;
    std::function<PrimStatus(void* srcDst, int32_t step, PrimSize srcSize, PrimSize dstSize, int32_t top, int32_t left)>
        inPlace;
};

inline std::vector<RmFamily> RmFamilies(int build) {
    std::vector<RmFamily> f;
#define RM_FAMILY_(kind, isMirror, type, T, P, inPlaceType, IT, second)                                               \
    f.push_back({#kind #type, isMirror, P, second,                                                                    \
                 [fn = PRIM_VARIANTS(kind##type)[build]](const void* s, int32_t ss, PrimSize sz, void* d, int32_t ds, \
                                                         PrimSize dz, int32_t t, int32_t l) {                         \
                     return fn(static_cast<const T*>(s), ss, sz, static_cast<T*>(d), ds, dz, t, l);                   \
                 },                                                                                                   \
                 [fn = PRIM_VARIANTS(kind##InPlace##inPlaceType)[build]](void* p, int32_t st, PrimSize sz,            \
                                                                         PrimSize dz, int32_t t, int32_t l) {         \
                     return fn(static_cast<IT*>(p), st, sz, dz, t, l);                                                \
                 }})
#define RM_KIND_(kind, isMirror)                                            \
    RM_FAMILY_(kind, isMirror, 8uC1, uint8_t, 1, 8uC1, uint8_t, false);     \
    RM_FAMILY_(kind, isMirror, 8uC3, uint8_t, 3, 8uC3, uint8_t, false);     \
    RM_FAMILY_(kind, isMirror, 8uC4, uint8_t, 4, 8uC4, uint8_t, false);     \
    RM_FAMILY_(kind, isMirror, 16uC1, uint16_t, 2, 16uC1, uint16_t, false); \
    RM_FAMILY_(kind, isMirror, 16uC3, uint16_t, 6, 16uC3, uint16_t, false); \
    RM_FAMILY_(kind, isMirror, 16uC4, uint16_t, 8, 16uC4, uint16_t, false); \
    RM_FAMILY_(kind, isMirror, 32sC1, int32_t, 4, 32sC1, int32_t, false);   \
    RM_FAMILY_(kind, isMirror, 32sC3, int32_t, 12, 32sC3, int32_t, false);  \
    RM_FAMILY_(kind, isMirror, 32sC4, int32_t, 16, 32sC4, int32_t, false);  \
    RM_FAMILY_(kind, isMirror, 32fC1, float, 4, 32sC1, int32_t, true);      \
    RM_FAMILY_(kind, isMirror, 32fC3, float, 12, 32sC3, int32_t, true);     \
    RM_FAMILY_(kind, isMirror, 32fC4, float, 16, 32sC4, int32_t, true)
    RM_KIND_(primBorderReplicate, false);
    RM_KIND_(primBorderMirror, true);
    RM_FAMILY_(primBorderMirror, true, 16sC1, int16_t, 2, 16uC1, uint16_t, true);
    RM_FAMILY_(primBorderMirror, true, 16sC3, int16_t, 6, 16uC3, uint16_t, true);
    RM_FAMILY_(primBorderMirror, true, 16sC4, int16_t, 8, 16uC4, uint16_t, true);
#undef RM_KIND_
#undef RM_FAMILY_
    return f;
}

// One call's geometry and buffers: start offsets from a 64-byte boundary and
// spare bytes after every row.
struct RmCall {
    BorderGeometry g;
    int32_t srcOffset = 0, dstOffset = 0;
    int64_t srcSpare = 0, dstSpare = 0;
    uint32_t seed = 1;
};

enum RmForms : int {
    kRmCopy = 1,           // source and destination apart
    kRmInPlace = 2,        // the in-place entry
    kRmEqualPointers = 4,  // the copy entry with one pointer and a source step of 0
};

inline std::string Describe(const RmFamily& fam, const RmCall& c) {
    const BorderGeometry& g = c.g;
    return fam.name + " src " + std::to_string(g.srcWidth) + "x" + std::to_string(g.srcHeight) + " top " +
           std::to_string(g.top) + " bottom " + std::to_string(g.bottom()) + " left " + std::to_string(g.left) +
           " right " + std::to_string(g.right()) + " offsets " + std::to_string(c.srcOffset) + "/" +
           std::to_string(c.dstOffset) + " spare " + std::to_string(c.srcSpare) + "/" + std::to_string(c.dstSpare);
}

// Runs the call in each asked form. Every byte of the buffers, guards and
// spare bytes included, must equal the model's: a copy leaves the source as
// it was, and an in-place call ends with the copy form's buffer.
inline void ExpectModel(const RmFamily& fam, RmCall c, int forms) {
    c.g.pixelBytes = fam.pixelBytes;
    const BorderGeometry& g = c.g;
    const int32_t P = g.pixelBytes;
    GuardedImage src(int64_t(g.srcWidth) * P, g.srcHeight, c.srcSpare, c.srcOffset, c.seed);
    GuardedImage dst(int64_t(g.dstWidth) * P, g.dstHeight, c.dstSpare, c.dstOffset, c.seed + 1);
    // Copies keep the byte layout (and the start offset mod 16) of the original.
    const GuardedImage pristine = dst;
    GuardedImage expected = dst;
    ModelBorder(src, g, expected, fam.mirror ? MirrorFrame(src, g) : ReplicateFrame(src, g));

    if (forms & kRmCopy) {
        const std::vector<uint8_t> srcBefore = src.bytes();
        ASSERT_EQ(fam.copy(src.data(), src.step(), g.srcSize(), dst.data(), dst.step(), g.dstSize(), g.top, g.left),
                  kPrimOk)
            << Describe(fam, c);
        ASSERT_EQ(FirstDifference(dst.bytes(), expected.bytes()), -1) << "copy: " << Describe(fam, c);
        ASSERT_EQ(FirstDifference(src.bytes(), srcBefore), -1) << "source written: " << Describe(fam, c);
    }
    for (int form : {kRmInPlace, kRmEqualPointers}) {
        if (!(forms & form)) continue;
        GuardedImage buf = pristine;
        for (int32_t y = 0; y < g.srcHeight; ++y)
            std::memcpy(buf.row(g.top + y) + int64_t(g.left) * P, src.row(y), size_t(g.srcWidth) * size_t(P));
        uint8_t* image = buf.row(g.top) + int64_t(g.left) * P;
        const PrimStatus st = form == kRmInPlace
                                  ? fam.inPlace(image, buf.step(), g.srcSize(), g.dstSize(), g.top, g.left)
                                  : fam.copy(image, 0, g.srcSize(), image, buf.step(), g.dstSize(), g.top, g.left);
        ASSERT_EQ(st, kPrimOk) << Describe(fam, c);
        ASSERT_EQ(FirstDifference(buf.bytes(), expected.bytes()), -1)
            << (form == kRmInPlace ? "in place: " : "equal pointers: ") << Describe(fam, c);
    }
}
