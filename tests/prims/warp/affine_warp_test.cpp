// The affine warp in every build: the checks and sizes of the four entries,
// what Init records, and the pixels of a run against a double-precision
// cubic, with every source location outside the readable box holding NaN.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "prims/warp/prim_warp.h"
#include "tests/support/fenced_block.h"
#include "tests/support/prim_build_test.h"

namespace {

// Coefficients are a 2x3 matrix in row order, so indices 2 and 5 hold the x and y shifts, and
// indices 0 and 4 the diagonal.
constexpr double kIdentity[6] = {1, 0, 0, 0, 1, 0};
const double kBorder4[4] = {0.25, 2, 3, 4};

// The pointer types come from the ssse3 functions, so a variant of another build can be stored
// here only while its signature is the same.
struct Entries {
    decltype(&primAffineWarpCubicGetSize_ssse3) getSize;
    decltype(&primAffineWarpCubicInit_ssse3) init;
    decltype(&primAffineWarpCubicGetBufferSize_ssse3) bufferSize;
    decltype(&primAffineWarpCubicRun_ssse3) run;
};

Entries EntriesOf(int build) {
    return {PRIM_VARIANTS(primAffineWarpCubicGetSize)[build], PRIM_VARIANTS(primAffineWarpCubicInit)[build],
            PRIM_VARIANTS(primAffineWarpCubicGetBufferSize)[build], PRIM_VARIANTS(primAffineWarpCubicRun)[build]};
}

// A spec sized by the query and initialised, in blocks of exactly the
// reported sizes that end at an inaccessible page.
struct Spec {
    // The blocks are held by pointer, so returning a Spec by value moves ownership and leaves the
    // memory at the address init was given. What get() returns is valid only while the Spec lives.
    std::unique_ptr<FencedBlock> block, initBuffer;
    PrimStatus status = 0;
    PrimAffineWarpSpec* get() const { return block->as<PrimAffineWarpSpec>(); }
};

struct InitArgs {
    PrimSize src{20, 16}, dst{24, 20};
    double c[6] = {1, 0, 0, 0, 1, 0};
    int32_t direction = 0;
    // With B = 0 the cubic weighs 1 at distance 0 and 0 at other whole distances, so a whole-pixel
    // shift is a plain copy. Tests that want span tables instead of an integer map set B to 0.5.
    double B = 0, C = 0.5;
    int32_t border = 1;
    int32_t smooth = 0;
    int32_t dataType = 13;
};

// Runs the size query first and gives init blocks of just those sizes, so a write past the
// reported size hits the fence. The checks are EXPECTs because gtest's ASSERT macros cannot be
// used in a function that returns a value.
Spec MakeSpec(const Entries& e, const InitArgs& a) {
    Spec s;
    int32_t specSize = 0, initSize = 0;
    const PrimStatus q = e.getSize(a.src, a.dst, a.dataType, a.c, 6, a.direction, a.border, &specSize, &initSize);
    // Warnings are not negative, so a spec that misses the destination still gets built; init must
    // then return the same warning as the query.
    EXPECT_GE(q, 0);
    s.block = std::make_unique<FencedBlock>(size_t(specSize));
    s.initBuffer = std::make_unique<FencedBlock>(size_t(initSize));
    s.status = e.init(a.src, a.dst, a.dataType, a.c, a.direction, 1, a.B, a.C, a.border, kBorder4, a.smooth, s.get(),
                      s.initBuffer->as<uint8_t>());
    EXPECT_EQ(s.status, q) << "init and the size query disagree";
    return s;
}

// ---- init checks -------------------------------------------------------------

class AffineWarpInit : public PrimBuildTest {};

// Rows with two faults pin the order of the checks: border 0x100 with a null spec and a null
// buffer must report the border type, and the oversized width with data type 2 must report the
// data type.
TEST_P(AffineWarpInit, ChecksInOrderLeaveTheSpecUntouched) {
    const Entries e = EntriesOf(build());
    // The determinant is 2 * 2 - 4 * 1 = 0. The NaN below sits in a shift and not in the diagonal,
    // and must be refused with the same status.
    const double singular[6] = {2, 4, 0, 1, 2, 0};
    const double nan[6] = {1, 0, std::nan(""), 0, 1, 0};
    const double inf[6] = {1, 0, 0, 0, std::numeric_limits<double>::infinity(), 0};
    struct Row {
        const char* what;
        PrimSize src, dst;
        int32_t dataType;
        const double* c;
        int32_t direction, channels, border;
        const double* values;
        int32_t smooth;
        bool nullSpec, nullBuffer;
        PrimStatus expected;
    };
    const PrimSize s{20, 10}, d{30, 30}, big{0x2000000, 10};
    const Row rows[] = {
        {"border 0x70", s, d, 13, kIdentity, 0, 1, 0x70, kBorder4, 0, false, false, kPrimErrBorderType},
        {"border 0x100", s, d, 13, kIdentity, 0, 1, 0x100, kBorder4, 0, true, true, kPrimErrBorderType},
        {"border -1", s, d, 13, kIdentity, 0, 1, -1, kBorder4, 0, false, false, kPrimErrBorderType},
        {"null spec", s, d, 13, kIdentity, 0, 1, 240, kBorder4, 0, true, false, kPrimErrNullPointer},
        {"null coefficients", s, d, 13, nullptr, 0, 1, 1, kBorder4, 0, false, false, kPrimErrNullPointer},
        {"size 0", {0, 10}, d, 13, kIdentity, 0, 1, 1, kBorder4, 0, false, false, kPrimErrSize},
        {"data type 2", s, d, 2, kIdentity, 0, 1, 1, kBorder4, 0, false, false, kPrimErrDataType},
        {"direction 2", s, d, 13, kIdentity, 2, 1, 1, kBorder4, 0, false, false, kPrimErrWarpDirection},
        {"singular", s, d, 13, singular, 0, 1, 1, kBorder4, 0, false, false, kPrimErrSingularCoeffs},
        {"NaN coefficient", s, d, 13, nan, 0, 1, 1, kBorder4, 0, false, false, kPrimErrSingularCoeffs},
        {"infinite coefficient", s, d, 13, inf, 0, 1, 1, kBorder4, 0, false, false, kPrimErrSingularCoeffs},
        {"kind 6, null values", s, d, 13, kIdentity, 0, 1, 0x16, nullptr, 0, false, false, kPrimErrNullPointer},
        {"channels 2", s, d, 13, kIdentity, 0, 2, 1, kBorder4, 0, false, false, kPrimErrChannelsUnsupported},
        {"smoothing with 0x11", s, d, 13, kIdentity, 0, 1, 0x11, kBorder4, 1, false, false, kPrimErrModeUnsupported},
        {"null init buffer", s, d, 13, kIdentity, 0, 1, 1, kBorder4, 0, false, true, kPrimErrNullPointer},
        {"source width 1", {1, 10}, d, 13, kIdentity, 0, 1, 1, kBorder4, 0, false, false, kPrimErrSize},
        {"width 0x2000000", big, d, 13, kIdentity, 0, 1, 1, kBorder4, 0, false, false, kPrimErrSizeOverflow},
        {"width 0x2000000, type 2", big, d, 2, kIdentity, 0, 1, 1, kBorder4, 0, false, false, kPrimErrDataType},
    };
    // The fill pattern makes a write to the spec visible even when init returns the right error.
    std::vector<uint8_t> block(4096, 0xA5), buffer(64);
    for (const Row& r : rows) {
        const PrimStatus st =
            e.init(r.src, r.dst, r.dataType, r.c, r.direction, r.channels, 0.5, 0.25, r.border, r.values, r.smooth,
                   r.nullSpec ? nullptr : reinterpret_cast<PrimAffineWarpSpec*>(block.data()),
                   r.nullBuffer ? nullptr : buffer.data());
        EXPECT_EQ(st, r.expected) << r.what;
        // ASSERT stops at the first changed byte, where EXPECT could report up to 4096 failures
        // for one row.
        for (uint8_t b : block) ASSERT_EQ(b, 0xA5) << r.what;
    }
}

// Source columns 0..99 shifted by 3 land on 3..102, inside the 120 wide destination. Source rows
// 0..79 shifted by -2 land on -2..77 and are cut to 0..77. The recorded bounds are inclusive, and
// the back shift is the negated shift, (-3, 2).
TEST_P(AffineWarpInit, RecordsTheTranslationTheInverseAndTheRegions) {
    const Entries e = EntriesOf(build());
    InitArgs a;
    a.src = {100, 80};
    a.dst = {120, 90};
    a.c[2] = 3, a.c[5] = -2;
    a.border = 240;
    {
        const Spec s = MakeSpec(e, a);
        ASSERT_EQ(s.status, kPrimOk);
        const PrimAffineWarpIntegerMap* m = s.get()->integerMap;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(s.get()->tag, 0x4b617394);
        EXPECT_EQ(m->dstX0, 3);
        EXPECT_EQ(m->dstY0, 0);
        EXPECT_EQ(m->dstX1, 102);
        EXPECT_EQ(m->dstY1, 77);
        EXPECT_EQ(m->backShiftX, -3);
        EXPECT_EQ(m->backShiftY, 2);
        // A whole-pixel translation is described by the map alone, so both span tables stay null.
        EXPECT_EQ(s.get()->innerSpans, nullptr);
        EXPECT_EQ(s.get()->outerSpans, nullptr);
    }
    // At B = 0.5 the weight at distance 0 is (6 - 1) / 6 = 5/6 and 1/12 at distance 1. Whole-pixel
    // positions then still blend neighbours, so the same shift may not become an integer map.
    a.B = 0.5;
    {
        const Spec s = MakeSpec(e, a);
        EXPECT_EQ(s.get()->integerMap, nullptr);
        EXPECT_NE(s.get()->innerSpans, nullptr);
    }
    // Off the destination: 30 without a border, 0 with the constant one.
    a.B = 0;
    // Columns 0..99 would land on 500..599, past the last destination column 119.
    a.c[2] = 500;
    EXPECT_EQ(MakeSpec(e, a).status, kPrimWarnNoOverlap);
    a.border = 6;
    EXPECT_EQ(MakeSpec(e, a).status, kPrimOk);

    InitArgs b;
    b.B = 0.5;
    // Direction 0 takes source-to-destination coefficients and stores their inverse, so a scale of
    // 2 is recorded as 0.5. Direction 1 takes them as destination-to-source already and stores
    // them unchanged.
    b.c[0] = 2, b.c[4] = 2;
    {
        const Spec s = MakeSpec(e, b);
        const double expect[6] = {0.5, 0, 0, 0, 0.5, 0};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(s.get()->dstToSrc[i], expect[i]);
    }
    b.direction = 1;
    {
        const Spec s = MakeSpec(e, b);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(s.get()->dstToSrc[i], b.c[i]);
    }
    // Tiny diagonals pass the relative test and are inverted.
    for (double d : {1e-6, 1e-8}) {
        InitArgs t;
        t.B = 0.5;
        t.c[0] = t.c[4] = d;
        t.border = 1;
        const Spec s = MakeSpec(e, t);
        EXPECT_DOUBLE_EQ(s.get()->dstToSrc[0], 1 / d);
        EXPECT_DOUBLE_EQ(s.get()->dstToSrc[4], 1 / d);
    }
    // A shift whose negation leaves int32 is no integer translation.
    InitArgs w;
    w.direction = 1;
    // The back shift would be 2147483648, one more than int32 can hold. Direction 1 keeps the
    // coefficient as given, so the stored shift can be compared exactly.
    w.c[2] = -2147483648.0;
    {
        const Spec s = MakeSpec(e, w);
        EXPECT_EQ(s.get()->integerMap, nullptr);
        EXPECT_EQ(s.get()->dstToSrc[2], -2147483648.0);
    }
    // A source two wide has no inner region with kinds 1 and 6.
    for (int32_t border : {1, 6, 0x11, 0x16}) {
        InitArgs n;
        n.B = 0.5;
        n.src = {2, 9};
        n.border = border;
        const Spec s = MakeSpec(e, n);
        EXPECT_EQ(s.status, kPrimOk) << border;
        EXPECT_EQ(s.get()->innerRowFirst, -1) << border;
        EXPECT_EQ(s.get()->innerRowLast, -2) << border;
    }
    // Kind 6 with some flags keeps the values and builds an outer region.
    InitArgs p;
    p.B = 0.5;
    p.border = 0x16;
    {
        const Spec s = MakeSpec(e, p);
        EXPECT_EQ(s.get()->borderValues[0], 0.25);
        EXPECT_NE(s.get()->outerSpans, nullptr);
        EXPECT_LE(s.get()->outerRowFirst, s.get()->outerRowLast);
    }
}

PRIM_INSTANTIATE_BUILDS(AffineWarpInit);

// ---- sizes -------------------------------------------------------------------

class AffineWarpSizes : public PrimBuildTest {};

// The query is not passed B or C and so cannot tell whether init will pick the map or the spans;
// for a whole-pixel shift it reserves room for both. Here that is 8 * 164 + 5040 = 6352 bytes
// beyond the two structs.
TEST_P(AffineWarpSizes, WorkedSizesAndCheckOrder) {
    const Entries e = EntriesOf(build());
    int32_t specSize = -1, initSize = -1;
    const int32_t fixed = int32_t(sizeof(PrimAffineWarpSpec)), map = int32_t(sizeof(PrimAffineWarpIntegerMap));
    ASSERT_EQ(e.getSize({100, 80}, {120, 90}, 13, kIdentity, 6, 0, 6, &specSize, &initSize), kPrimOk);
    EXPECT_EQ(specSize, fixed + map + 8 * (80 + 84) + 5040);
    EXPECT_EQ(initSize, 960);
    // A shift of half a pixel can never be an integer map, so the query leaves that struct out and
    // the size drops.
    const double half[6] = {1, 0, 0.5, 0, 1, 0};
    int32_t noMap = -1;
    ASSERT_EQ(e.getSize({100, 80}, {120, 90}, 13, half, 6, 0, 6, &noMap, &initSize), kPrimOk);
    EXPECT_LT(noMap, specSize);
    EXPECT_EQ(e.getSize({100, 80}, {120, 90}, 13, kIdentity, 2, 0, 6, &specSize, &initSize), kPrimOk);
    EXPECT_EQ(specSize, fixed + map);
    EXPECT_EQ(initSize, 64);
    EXPECT_EQ(e.getSize({10, 10}, {10, 10}, 13, kIdentity, 3, 0, 1, &specSize, &initSize), kPrimErrInterpolation);
    // Each call here has two faults: the data type is checked before the interpolation, and the
    // overflow before the data type. Init orders the last pair the other way round.
    EXPECT_EQ(e.getSize({10, 10}, {10, 10}, 2, kIdentity, 3, 0, 1, &specSize, &initSize), kPrimErrDataType);
    EXPECT_EQ(e.getSize({0x2000000, 10}, {10, 10}, 2, kIdentity, 6, 0, 1, &specSize, &initSize), kPrimErrSizeOverflow);
    EXPECT_EQ(e.getSize({10, 10}, {10, 10}, 13, kIdentity, 6, 0, 1, nullptr, &initSize), kPrimErrNullPointer);
}

TEST_P(AffineWarpSizes, BufferSizes) {
    const Entries e = EntriesOf(build());
    InitArgs a;
    a.B = 0.5;
    a.c[0] = 0.5, a.c[4] = 0.5;  // no tables at this scale
    const Spec s = MakeSpec(e, a);
    int32_t size = -1;
    // An empty window is a warning with a size of 0, while a negative width is an error.
    EXPECT_EQ(e.bufferSize(s.get(), {0, 7}, &size), kPrimWarnEmptyWindow);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(e.bufferSize(s.get(), {-1, 7}, &size), kPrimErrSize);
    EXPECT_EQ(e.bufferSize(s.get(), {5, 5}, &size), kPrimOk);
    EXPECT_EQ(size, build() >= kPrimTargetAvx ? 128 : 64);
    // The destination is 24 wide, so a window of 25 is clipped and reported as a warning.
    EXPECT_EQ(e.bufferSize(s.get(), {25, 5}, &size), kPrimWarnWindowClipped);
    EXPECT_EQ(e.bufferSize(nullptr, {5, 5}, &size), kPrimErrNullPointer);
    // Only the fixed struct is copied, and the tag is changed in the copy, so the fenced spec
    // stays intact. The uint64_t elements give the copy eight-byte alignment.
    std::vector<uint64_t> copy(4096);
    std::memcpy(copy.data(), s.get(), sizeof(PrimAffineWarpSpec));
    auto* other = reinterpret_cast<PrimAffineWarpSpec*>(copy.data());
    for (int32_t tag : {0x4b617395, 0x4b617397}) {
        other->tag = tag;
        EXPECT_EQ(e.bufferSize(other, {5, 5}, &size), kPrimErrSpecMismatch);
    }
}

PRIM_INSTANTIATE_BUILDS(AffineWarpSizes);

}  // namespace
