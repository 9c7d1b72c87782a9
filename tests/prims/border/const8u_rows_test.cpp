// The 8-bit constant borders through their operations, every build, on the
// rows where the kernels' shapes change: values at the ends of the byte range,
// row fills of 8, 15 and 16 bytes, borders on both sides of the wide-border
// thresholds, the copies around the long-copy threshold at every source and
// destination alignment, and narrow four-channel rows at odd steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/prims/border/border_model.h"
#include "tests/support/prim_build_test.h"

namespace {

// Calls the 8-bit constant-border operations by channel count and compares the whole destination
// buffer with a model image. Call picks the function for one, three or four channels in the build
// the test parameter names. The shape test copies the seeded destination, lets ModelBorder draw
// the border into the copy, runs the operation on the original and compares the two. The other
// test passes a null value, alone or beside a second bad argument, to see which status wins, and
// checks that the destination keeps its bytes.
class BorderConst8uRowsTest : public PrimBuildTest {
protected:
    // One channel reads value[0] here, before the operation runs, so a null value may be passed
    // only with three or four channels. A count other than 1 or 3 ends in the four-channel
    // function.
    PrimStatus Call(int ch, const uint8_t* src, int32_t srcStep, PrimSize srcSize, uint8_t* dst, int32_t dstStep,
                    PrimSize dstSize, int32_t top, int32_t left, const uint8_t* value) {
        const int b = build();
        if (ch == 1)
            return PRIM_VARIANTS(primBorderConst8uC1)[b](src, srcStep, srcSize, dst, dstStep, dstSize, top, left,
                                                         value[0]);
        if (ch == 3)
            return PRIM_VARIANTS(primBorderConst8uC3)[b](src, srcStep, srcSize, dst, dstStep, dstSize, top, left,
                                                         value);
        return PRIM_VARIANTS(primBorderConst8uC4)[b](src, srcStep, srcSize, dst, dstStep, dstSize, top, left, value);
    }
};

struct Shape {
    int32_t width, left, right;
};

struct RowCase {
    const char* what;
    int ch;
    std::vector<std::vector<uint8_t>> values;
    std::vector<Shape> shapes;
    bool everySourceOffset;
    std::vector<int64_t> dstSpares;  // odd spares move each row's start
};

TEST_P(BorderConst8uRowsTest, ShapesMatchTheModel) {
    const RowCase cases[] = {
        {"C1 row fills of 8, 15 and 16 bytes",
         1,
         {{0}, {255}},
         {{8, 0, 0}, {2, 3, 3}, {15, 0, 0}, {5, 4, 6}, {16, 0, 0}, {1, 7, 8}},
         false,
         {0, 1}},
        {"C1 borders of 8 and 9 bytes",
         1,
         {{0}, {255}},
         {{1, 8, 0}, {1, 9, 0}, {1, 0, 8}, {1, 0, 9}, {20, 8, 9}, {20, 9, 8}, {20, 8, 8}, {20, 9, 9}, {1, 9, 9}},
         false,
         {3}},
        {"C3 borders of 5 and 6 pixels, copies of 63 and 66 bytes",
         3,
         {{10, 20, 30}},
         {{21, 5, 6}, {21, 6, 5}, {22, 5, 5}, {22, 6, 6}, {21, 0, 6}, {22, 6, 0}, {1, 6, 5}},
         true,
         {0, 5}},
        {"C4 narrow rows at odd steps",
         4,
         {{10, 20, 30, 40}},
         {{1, 0, 0},
          {1, 1, 0},
          {1, 0, 1},
          {2, 0, 0},
          {1, 1, 1},
          {2, 1, 0},
          {3, 0, 0},
          {1, 2, 1},
          {2, 1, 1},
          {3, 1, 0},
          {4, 0, 0},
          {1, 2, 2},
          {3, 1, 1},
          {2, 0, 3},
          {5, 0, 0}},
         false,
         {1, 3}},
        {"C4 borders of 6 and 7 pixels, copies of 60 and 64 bytes",
         4,
         {{10, 20, 30, 40}},
         {{15, 6, 7}, {15, 7, 6}, {16, 6, 6}, {16, 7, 7}, {15, 0, 7}, {16, 7, 0}},
         true,
         {0, 1}},
    };
    for (const RowCase& rc : cases) {
        for (const std::vector<uint8_t>& value : rc.values) {
            for (const Shape& s : rc.shapes) {
                // Two source rows sit at top 1 in a destination of four rows, so a full border row
                // lies above and below them. The C1 shape {5, 4, 6} gives a row of 4 + 5 + 6 = 15
                // bytes.
                const BorderGeometry g{s.width, 2, s.left + s.width + s.right, 4, 1, s.left, rc.ch};
                for (int32_t srcOffset = 0; srcOffset < (rc.everySourceOffset ? 16 : 2); ++srcOffset) {
                    for (int32_t dstOffset = 0; dstOffset < 16; ++dstOffset) {
                        for (int64_t spare : rc.dstSpares) {
                            // As 5 and 16 share no factor, sixteen steps of srcOffset reach each
                            // offset mod 16 once: 0, 5, 10, 15, 4 and so on. With two steps only
                            // offsets 0 and 5 are used.
                            GuardedImage src(int64_t(g.srcWidth) * rc.ch, 2, 7, srcOffset * 5 % 16,
                                             uint32_t(dstOffset + 1));
                            GuardedImage dst(int64_t(g.dstWidth) * rc.ch, 4, spare, dstOffset, uint32_t(srcOffset + 9));
                            // The copy must be taken before the call, so that guard and spare
                            // bytes hold the same seeded values in both images and a stray write
                            // shows up as a difference.
                            GuardedImage expected = dst;
                            ModelBorder(src, g, expected, ConstFrame(value.data()));
                            ASSERT_EQ(Call(rc.ch, src.data(), src.step(), g.srcSize(), dst.data(), dst.step(),
                                           g.dstSize(), g.top, g.left, value.data()),
                                      kPrimOk);
                            ASSERT_EQ(FirstDifference(dst.bytes(), expected.bytes()), -1)
                                << rc.what << ": value " << int(value[0]) << " width " << s.width << " left " << s.left
                                << " right " << s.right << " offsets " << srcOffset * 5 % 16 << "/" << dstOffset
                                << " step " << dst.step();
                        }
                    }
                }
            }
        }
    }
}

// A null value pointer is tested after the steps and every size.
TEST_P(BorderConst8uRowsTest, NullValueAfterEveryOtherTest) {
    struct Case {
        const char* what;
        int32_t srcStep;
        PrimSize srcSize;
        PrimStatus expected;
    };
    // With left 1 a source 5 wide needs 6 destination pixels and has 4, so the size error must win
    // over the null value.
    const Case cases[] = {
        {"failing size", 16, {5, 2}, kPrimErrSize},
        {"step 0", 0, {2, 2}, kPrimErrStep},
        {"otherwise valid", 16, {2, 2}, kPrimErrNullPointer},
    };
    // One channel is left out because its value is passed by value and Call would dereference the
    // null.
    for (int ch : {3, 4}) {
        for (const Case& c : cases) {
            GuardedImage src(16, 2, 0, 0, 1), dst(16, 4, 0, 0, 2);
            const std::vector<uint8_t> before = dst.bytes();
            EXPECT_EQ(Call(ch, src.data(), c.srcStep, c.srcSize, dst.data(), dst.step(), {4, 4}, 1, 1, nullptr),
                      c.expected)
                << "C" << ch << ": " << c.what;
            EXPECT_EQ(FirstDifference(dst.bytes(), before), -1) << "C" << ch << ": " << c.what;
        }
    }
}

PRIM_INSTANTIATE_BUILDS(BorderConst8uRowsTest);

}  // namespace
