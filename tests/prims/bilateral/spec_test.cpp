// Sizes, checks and weight tables of every build's GetSize and Init.
#include <limits>

#include "tests/prims/bilateral/bilateral_test_support.h"

namespace {

using namespace bilateral_test;
namespace bm = bilateral_model;

// Preset for output arguments. It tells a call that wrote nothing from one that wrote 0, which is
// what an overflow does.
constexpr int32_t kUnset = -12345;

// Tests call one build's GetSize and Init, then read the tables through Tables. Float specs hold
// the value coefficient in entry 0 and distance weights from entry 1; 8-bit specs hold 256 value
// weights per channel, then the distance weights. Expected weights come from W, which uses the
// build's own exponential, so they can be compared bit for bit.
class BilateralSpecTest : public PrimBuildTest {
protected:
    PrimStatus GetSize(int kind, PrimSize roi, int r, PrimDataType type, int ch, int method, int32_t* spec,
                       int32_t* buffer) {
        return PRIM_VARIANTS(primBilateralGetSize)[build()](kind, roi, r, type, ch, method, spec, buffer);
    }
    PrimStatus Init(int kind, PrimSize roi, int r, PrimDataType type, int ch, int method, float sv, float sp,
                    uint8_t* spec) {
        return PRIM_VARIANTS(primBilateralInit)[build()](kind, roi, r, type, ch, method, sv, sp, spec);
    }
    // W(a) with the build's exponential.
    float W(float a) { return a > -25.0f ? bm::BuildExp(build())(a) : 0.0f; }
    // A spec buffer of the size GetSize gives, filled with a pattern first.
    std::vector<uint8_t> Buffer(int r, PrimDataType type, int ch) {
        int32_t spec = 0, buffer = 0;
        EXPECT_EQ(kPrimOk, GetSize(100, PrimSize{8, 8}, r, type, ch, 2, &spec, &buffer));
        // The 8 extra bytes keep the pattern readable past the reported size, and the pattern lets
        // Untouched find where Init stopped writing.
        return std::vector<uint8_t>(size_t(spec) + 8, 0xEE);
    }
    // Skips the distance to the header, held in byte 0, and the 32 bytes of the header.
    static const float* Tables(std::vector<uint8_t>& b) { return reinterpret_cast<const float*>(b.data() + b[0] + 32); }
    static bool Untouched(const float* f) {
        uint32_t bits;
        // Copied as an integer so the pattern is compared by its bits and not as a float.
        std::memcpy(&bits, f, 4);
        return bits == 0xEEEEEEEEu;
    }
};

TEST_P(BilateralSpecTest, SizesOfSpecAndWorkBuffer) {
    const bool base = build() == kPrimTargetSsse3;
    // The spec size depends on radius, type and channels but not on the ROI: 40 bytes for offset
    // and header, then 4 per entry. Radius 2 in float has 1 + 3 entries, 56 bytes; radius 3
    // reserves 1 + 7 * 7, 240 bytes; three 8-bit channels at radius 1 have 768 + 1, 3116 bytes.
    struct Case {
        PrimSize roi;
        int r;
        PrimDataType type;
        int ch;
        int32_t spec, buffer, bufferBase;
    } const cases[] = {
        {{100, 50}, 2, kPrimType32f, 1, 56, 5760, 4928},
        {{100, 50}, 3, kPrimType32f, 1, 240, 7488, 7488},
        {{3, 3}, 2, kPrimType32f, 1, 56, 288, 224},  // small image
        {{1, 1}, 1, kPrimType32f, 1, 48, 128, 64},
        {{100, 50}, 1, kPrimType8u, 3, 3116, 1888, 1888},
        // Only the height below 2r + 1: the small image all the same.
        {{2000, 5}, 3, kPrimType32f, 1, 240, 88288, 88288},
        // Three channels take the scratch as well for radius 1 and 2.
        {{20, 20}, 1, kPrimType32f, 3, 48, 2016, 1824},
    };
    for (const Case& c : cases) {
        int32_t spec = kUnset, buffer = kUnset;
        ASSERT_EQ(kPrimOk, GetSize(100, c.roi, c.r, c.type, c.ch, 2, &spec, &buffer));
        EXPECT_EQ(c.spec, spec) << c.roi.width << "x" << c.roi.height << " r" << c.r;
        // The SSSE3 build has its own expected work buffer size; in some rows it equals that of
        // the other builds.
        EXPECT_EQ(base ? c.bufferBase : c.buffer, buffer) << c.roi.width << "x" << c.roi.height << " r" << c.r;
    }
}

TEST_P(BilateralSpecTest, SizesPastTheIntRangeAreRefused) {
    // At radius 11585 the window side is 23171, and 40 + 4 * (256 + 23171 * 23171) = 2147582028
    // exceeds the int limit of 2147483647. At radius 0x7fffffff even 2r + 1 no longer fits an int.
    struct Case {
        PrimSize roi;
        int r;
        PrimDataType type;
    } const cases[] = {
        {{1, 1}, 11585, kPrimType8u},        // the spec; the work buffer would fit
        {{1, 1}, 0x7fffffff, kPrimType32f},  // both
        {{1 << 28, 8}, 3, kPrimType32f},     // the strips
        {{0x7fffffff, 0x7fffffff}, 1, kPrimType32f},
    };
    for (const Case& c : cases) {
        int32_t spec = kUnset, buffer = kUnset;
        EXPECT_EQ(kPrimErrSizeOverflow, GetSize(100, c.roi, c.r, c.type, 1, 2, &spec, &buffer)) << c.r;
        // An overflow sets both outputs to 0, even if one of the two sizes would fit, whereas the
        // argument errors in the next test leave them alone.
        EXPECT_EQ(0, spec);
        EXPECT_EQ(0, buffer);
    }
    // The largest 8-bit radius whose spec still fits.
    int32_t spec = 0, buffer = 0;
    EXPECT_EQ(kPrimOk, GetSize(100, PrimSize{1, 1}, 11584, kPrimType8u, 1, 2, &spec, &buffer));
    // This is 2147211308, just under the limit, so the expression itself can be computed in int.
    EXPECT_EQ(40 + 4 * (256 + 23169 * 23169), spec);
}

TEST_P(BilateralSpecTest, ChecksInOrderWriteNothing) {
    // The order pinned here is ROI size, radius, filter kind, distance method, data type,
    // channels. A row named "before" has two faults and expects the error of the earlier check.
    struct Case {
        const char* what;
        PrimSize roi;
        int r, kind, method;
        PrimDataType type;
        int ch;
        PrimStatus expected;
    } const cases[] = {
        {"width 0 before radius 0", {0, 5}, 0, 99, 2, kPrimType32f, 1, kPrimErrSize},
        {"height -1", {5, -1}, 1, 100, 2, kPrimType32f, 1, kPrimErrSize},
        {"radius 0 before kind 99", {5, 5}, 0, 99, 2, kPrimType32f, 1, kPrimErrMaskSize},
        {"radius -3", {5, 5}, -3, 100, 2, kPrimType32f, 1, kPrimErrMaskSize},
        {"kind 99", {5, 5}, 1, 99, 2, kPrimType32f, 1, kPrimErrModeUnsupported},
        {"method 1 before type 5", {5, 5}, 1, 100, 1, kPrimType16u, 1, kPrimErrModeUnsupported},
        {"type 5 before 2 channels", {5, 5}, 1, 100, 2, kPrimType16u, 2, kPrimErrDataType},
        {"2 channels", {5, 5}, 1, 100, 2, kPrimType8u, 2, kPrimErrChannelsUnsupported},
        {"4 channels", {5, 5}, 1, 100, 2, kPrimType32f, 4, kPrimErrChannelsUnsupported},
    };
    // GetSize and Init go through the same rows, so their checks must stay in the same order.
    for (const Case& c : cases) {
        int32_t spec = kUnset, buffer = kUnset;
        EXPECT_EQ(c.expected, GetSize(c.kind, c.roi, c.r, c.type, c.ch, c.method, &spec, &buffer)) << c.what;
        EXPECT_EQ(kUnset, spec) << c.what;
        EXPECT_EQ(kUnset, buffer) << c.what;
        // Small on purpose: no row should get as far as writing a spec, and any byte written here
        // would show.
        std::vector<uint8_t> b(64, 0xEE);
        EXPECT_EQ(c.expected, Init(c.kind, c.roi, c.r, c.type, c.ch, c.method, 1.0f, 1.0f, b.data())) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(64, 0xEE), b) << c.what;
    }
    int32_t spec = kUnset;
    // Radius 0 is wrong as well, so this also places the null check ahead of the radius check; the
    // Init call below does the same with width 0.
    EXPECT_EQ(kPrimErrNullPointer, GetSize(100, PrimSize{5, 5}, 0, kPrimType32f, 1, 2, &spec, nullptr));
    EXPECT_EQ(kUnset, spec);
    EXPECT_EQ(kPrimErrNullPointer, GetSize(100, PrimSize{5, 5}, 1, kPrimType32f, 1, 2, nullptr, &spec));
    EXPECT_EQ(kPrimErrNullPointer, Init(100, PrimSize{0, 5}, 0, kPrimType32f, 1, 2, 1.0f, 1.0f, nullptr));
    // An 8-bit spec that would not fit an int is refused before it is written.
    std::vector<uint8_t> b(64, 0xEE);
    // The buffer has 64 bytes while the tables would need over 2 GB, so the size must be tested
    // before the first write.
    EXPECT_EQ(kPrimErrSizeOverflow, Init(100, PrimSize{1, 1}, 11585, kPrimType8u, 1, 2, 1.0f, 1.0f, b.data()));
    EXPECT_EQ(std::vector<uint8_t>(64, 0xEE), b);
}

TEST_P(BilateralSpecTest, SigmasThatCannotMakeWeightsAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The sigma must be a positive normal number. 1e-39f is positive but subnormal, and -1 / (2 *
    // 1e-39) would pass the float range; NaN fails every comparison, so a test written as "sigma
    // <= 0" would let it through.
    for (float bad : {0.0f, -0.0f, -1.0f, nan, 1e-39f, -std::numeric_limits<float>::infinity()}) {
        // Puts the bad value into the value sigma first, then into the position sigma, with the
        // other one valid.
        for (int which = 0; which < 2; ++which) {
            std::vector<uint8_t> b = Buffer(2, kPrimType32f, 1);
            const std::vector<uint8_t> before = b;
            const float sv = which == 0 ? bad : 1.0f, sp = which == 1 ? bad : 1.0f;
            EXPECT_EQ(kPrimErrBadArgument, Init(100, PrimSize{8, 8}, 2, kPrimType32f, 1, 2, sv, sp, b.data()))
                << "sigma " << which << " = " << bad;
            EXPECT_EQ(before, b);
        }
    }
    // The sigma test comes after the others.
    std::vector<uint8_t> b(64);
    EXPECT_EQ(kPrimErrMaskSize, Init(100, PrimSize{8, 8}, 0, kPrimType32f, 1, 2, 0.0f, 1.0f, b.data()));
    // An infinite value sigma makes every value weight 1.
    b = Buffer(2, kPrimType8u, 1);
    // The coefficient -1 / (inf + inf) is -0, so the exponent is zero for each difference and the
    // weight is exactly 1.
    ASSERT_EQ(kPrimOk, Init(100, PrimSize{8, 8}, 2, kPrimType8u, 1, 2, INFINITY, 1.0f, b.data()));
    for (int j = 0; j < 256; ++j) ASSERT_EQ(1.0f, Tables(b)[j]) << j;
}

TEST_P(BilateralSpecTest, HeaderFollowsTheOffsetByte) {
    // Eight consecutive start offsets give each remainder of the address modulo 8 once.
    for (size_t misalign = 0; misalign < 8; ++misalign) {
        Spec s(build(), 3, kPrimType32f, 1, 0.25f, 1.5f, misalign);
        const uintptr_t addr = reinterpret_cast<uintptr_t>(s.data());
        // Ranges from 1 to 8: an address already aligned gets 8, not 0, because the offset byte
        // itself has to stay in front of the header.
        EXPECT_EQ(8 - addr % 8, s.data()[0]);
        const PrimBilateralSpec* h = s.header();
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(h) % 8);
        EXPECT_EQ(0x4b61738du, h->magic);
        EXPECT_EQ(100, h->filterKind);
        EXPECT_EQ(2, h->distanceMethod);
        EXPECT_EQ(kPrimType32f, h->dataType);
        EXPECT_EQ(1, h->channels);
        EXPECT_EQ(3, h->radius);
        EXPECT_EQ(0.25f, h->sigmaValue);
        EXPECT_EQ(1.5f, h->sigmaPosition);
        // The coefficient is -1 / (2 * sigma), with the sigma not squared: 0.25 gives -2.
        EXPECT_EQ(-1.0f / (0.25f + 0.25f), s.tables()[0]);
        EXPECT_TRUE(s.block->HeadIntact());
    }
}

TEST_P(BilateralSpecTest, DistanceWeightsOfEveryLayout) {
    // Computed with the same float addition and division as the expected coefficient, since
    // another form could round differently and break the bit comparisons.
    const float sp = 1.7f, kp = -1.0f / (sp + sp);
    // Radius 1 and 2.
    {
        std::vector<uint8_t> b = Buffer(1, kPrimType32f, 1);
        ASSERT_EQ(kPrimOk, Init(100, PrimSize{8, 8}, 1, kPrimType32f, 1, 2, 0.5f, sp, b.data()));
        EXPECT_EQ(Bits(W(kp)), Bits(Tables(b)[1]));
        b = Buffer(2, kPrimType32f, 3);
        ASSERT_EQ(kPrimOk, Init(100, PrimSize{8, 8}, 2, kPrimType32f, 3, 2, 0.5f, sp, b.data()));
        // Radius 2 needs three weights, for squared distances 4, 2 and 1 in that order; the
        // centre's weight of 1 is not stored.
        EXPECT_EQ(Bits(W(4 * kp)), Bits(Tables(b)[1]));
        EXPECT_EQ(Bits(W(2 * kp)), Bits(Tables(b)[2]));
        EXPECT_EQ(Bits(W(kp)), Bits(Tables(b)[3]));
    }
    for (int r : {3, 4, 6}) {
        // The raster disc: every point, the centre 1, rows dy and -dy alike.
        std::vector<uint8_t> b = Buffer(r, kPrimType32f, 1);
        ASSERT_EQ(kPrimOk, Init(100, PrimSize{8, 8}, r, kPrimType32f, 1, 2, 0.5f, sp, b.data()));
        const float* d = Tables(b) + 1;
        std::vector<float> expected;
        std::vector<std::pair<int, int>> points;
        // The loop order is the table's layout: row by row, left to right, keeping the points
        // inside the circle.
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx)
                if (dx * dx + dy * dy <= r * r) {
                    expected.push_back(W(float(dx * dx + dy * dy) * kp));
                    points.push_back({dy, dx});
                }
        const size_t count = expected.size();
        EXPECT_EQ(r == 3 ? 29u : r == 4 ? 49u : 113u, count);
        for (size_t k = 0; k < count; ++k) ASSERT_EQ(Bits(expected[k]), Bits(d[k])) << "r" << r << " point " << k;
        // The count is odd and the disc symmetric, so the centre is the middle entry, 14 of 29 at
        // radius 3.
        EXPECT_EQ(1.0f, d[count / 2]);
        // Entry count - 1 - k is the point opposite to entry k, at the same distance from the
        // centre.
        for (size_t k = 0; k < count; ++k) EXPECT_EQ(Bits(d[k]), Bits(d[count - 1 - k]));
        // Fewer entries are written than GetSize reserves: 29 of 49 at radius 3.
        EXPECT_TRUE(Untouched(d + count));

        // Three channels: the quarter table from SSE4 up, the raster in SSSE3.
        b = Buffer(r, kPrimType32f, 3);
        ASSERT_EQ(kPrimOk, Init(100, PrimSize{8, 8}, r, kPrimType32f, 3, 2, 0.5f, sp, b.data()));
        const float* q = Tables(b) + 1;
        if (build() == kPrimTargetSsse3) {
            for (size_t k = 0; k < count; ++k) ASSERT_EQ(Bits(expected[k]), Bits(q[k]));
            EXPECT_TRUE(Untouched(q + count));
            continue;
        }
        std::vector<float> quarter;
        // The points on an axis come first, farthest to nearest. The product is grouped as (kp *
        // v) * v because float rounding depends on the grouping and the bits are compared.
        for (int v = r; v >= 1; --v) quarter.push_back(W((kp * float(v)) * float(v)));
        // Starts at r - 1 because at distance r along one axis the circle holds just the axis
        // point.
        for (int dy = r - 1; dy >= 1; --dy)
            for (int x = r - 1; x >= 1; --x)
                if (x * x + dy * dy <= r * r) quarter.push_back(W(float(x * x + dy * dy) * kp));
        // Each entry serves four points, its rotations by 90 degrees, and the centre is left out:
        // (29 - 1) / 4 = 7 at radius 3.
        ASSERT_EQ((count - 1) / 4, quarter.size());
        for (size_t k = 0; k < quarter.size(); ++k)
            ASSERT_EQ(Bits(quarter[k]), Bits(q[k])) << "r" << r << " entry " << k;
        EXPECT_TRUE(Untouched(q + quarter.size()));
        if (r == 3) {
            const float radius3[7] = {W(9 * kp), W(4 * kp), W(kp), W(8 * kp), W(5 * kp), W(5 * kp), W(2 * kp)};
            // The list above spells the order out by squared distance. It is compared with a
            // relative tolerance because 9 * kp may round differently from (kp * 3) * 3.
            for (int k = 0; k < 7; ++k) EXPECT_NEAR(radius3[k], q[k], 1e-6f * radius3[k]) << k;
        }
    }
}

TEST_P(BilateralSpecTest, EightBitValueTableEndsAtTheTail) {
    // sigma 10: kv = -0.05; entry 21 is about 2.65e-10, entry 22 would be 3.1e-11.
    std::vector<uint8_t> b = Buffer(2, kPrimType8u, 1);
    ASSERT_EQ(kPrimOk, Init(100, PrimSize{8, 8}, 2, kPrimType8u, 1, 2, 10.0f, 1.0f, b.data()));
    const float* v = Tables(b);
    for (int j = 0; j <= 21; ++j) EXPECT_EQ(Bits(W(float(j * j) * -0.05f)), Bits(v[j])) << j;
    EXPECT_NEAR(2.65e-10f, v[21], 0.01e-10f);
    // Entry 22 has the exponent -24.2, which W would still accept, so the zeros come from a
    // separate cut on small weights.
    for (int j = 22; j < 256; ++j) ASSERT_EQ(0.0f, v[j]) << j;
    // With position sigma 1, kp is -0.5, and the weights for squared distances 4, 2 and 1 sit at
    // 256, 257 and 258.
    EXPECT_EQ(Bits(W(-0.5f)), Bits(v[256 + 2]));  // distance weights after the 256 values

    // Three channels: 768 entries; radius 1 folds W(kp) into them.
    b = Buffer(1, kPrimType8u, 3);
    const float kp = -1.0f / (0.8f + 0.8f);
    ASSERT_EQ(kPrimOk, Init(100, PrimSize{8, 8}, 1, kPrimType8u, 3, 2, 400.0f, 0.8f, b.data()));
    v = Tables(b);
    const float d1 = W(kp);
    // The distance weight is stored after the 768 values as well, although it is already
    // multiplied into them.
    EXPECT_EQ(Bits(d1), Bits(v[768]));
    int j = 0;
    for (; j < 768; ++j) {
        const float folded = W(float(j * j) * (-1.0f / 800.0f)) * d1;
        // The cut applies to the product, not to the value weight alone. Here kp = -0.625, so
        // entry 133 is about 1.3e-10 and stays, while entry 134 is about 9.6e-11 and becomes 0.
        if (folded < 1e-10f) break;
        ASSERT_EQ(Bits(folded), Bits(v[j])) << j;
    }
    // Guards the loop itself: it must have compared a fair number of entries and must have stopped
    // at the cut, not at the table's end.
    EXPECT_GT(j, 100);
    EXPECT_LT(j, 768);
    for (; j < 768; ++j) ASSERT_EQ(0.0f, v[j]) << j;

    // W(kp) = 0 at kp = -25: the fold leaves nothing.
    b = Buffer(1, kPrimType8u, 1);
    ASSERT_EQ(kPrimOk, Init(100, PrimSize{8, 8}, 1, kPrimType8u, 1, 2, 10.0f, 0.02f, b.data()));
    // Runs to 256 inclusive, so the stored distance weight is checked along with the 256 folded
    // values.
    for (int k = 0; k <= 256; ++k) ASSERT_EQ(0.0f, Tables(b)[k]) << k;
}

PRIM_INSTANTIATE_BUILDS(BilateralSpecTest);

}  // namespace
