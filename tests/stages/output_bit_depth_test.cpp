/*
 * Checks ConvertToOutputBitDepth, which turns the float planes of an image into integer codes in
 * its RGB buffer and rescales the black and white levels to match. At 1 to 11 bits the codes are
 * expected to go through a curve held as two tables of 4096 nodes, 16-bit sample levels in
 * mOutputLuts[0] and codes in mOutputLuts[1]; at 12, 14 and 16 bits they are a plain scaling. A
 * typical test builds a context with NewImage, fills its planes, converts, and compares the result
 * with an independent calculation. The tables stay in the context between calls, so some tests
 * convert twice to see whether they were kept or replaced.
 */
#include "stages/output_bit_depth.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The curve's node value in double precision.
int32_t CurveNodeModel(int32_t i, int32_t bits) {
    const double x = i;
    const double y =
        x * 0.00021978022 < 0.01125 ? x * 1.4888458 + 95.0 : std::log10(x * 0.001156738 + 0.052631576) * 261.5 + 420.0;
    return int32_t((y - 95.0) * ((std::ldexp(1.0, bits) - 1.0) * 0.0019880717) + 0.5);
}

// Whether `code` is what the node tables give a 16-bit sample: linear between
// nodes, worked out exactly in integers; a result that is exactly a whole
// number may come out one lower in floating point. 65535 gives the largest
// code.
bool IsCurveCode(uint16_t code, int32_t sample, const int32_t* levels, const int32_t* values, int32_t max) {
    // This case must come first: the last level is 65535, so the search below would run past the
    // end of the table for such a sample.
    if (sample >= 65535) return code == max;
    int32_t i = 0;
    while (levels[i + 1] <= sample) ++i;
    const int64_t dL = levels[i + 1] - levels[i], dV = values[i + 1] - values[i];
    // The fraction is the interpolated value plus a half, put over 2 x dL so that nothing is
    // rounded before the division. Between nodes (0, 0) and (16, 3), sample 8 gives num = 2 x 8 x
    // 3 + 16 = 64 and den = 32, so q is 2 with no remainder, and a code of 1 is accepted as well.
    const int64_t num = 2 * (sample - levels[i]) * dV + (2 * int64_t(values[i]) + 1) * dL, den = 2 * dL;
    const int64_t q = num / den;  // num is positive: the values rise
    return code == q || (num % den == 0 && code == q - 1);
}

// The caller owns the returned context; the tests put it straight into a unique_ptr.
RawImageContext* NewImage(uint32_t w, uint32_t h) {
    RawImageContext* c = new RawImageContext;
    GiveRgb(*c, w, h);
    GivePlanes(*c, w, h);
    return c;
}

// Values are taken pixel by pixel in row order with the three channels interleaved, and start
// again when they run out, so a single value fills all three planes. The list must not be empty,
// because its size is the divisor.
void FillPlanes(RawImageContext& c, const std::vector<float>& values) {
    size_t i = 0;
    for (uint32_t y = 0; y < c.mOutputHeight; ++y)
        for (uint32_t x = 0; x < c.mOutputWidth; ++x, ++i)
            for (int ch = 0; ch < 3; ++ch) At(c, c.mPlanesA[ch], x, y) = values[(i * 3 + ch) % values.size()];
}

TEST(OutputBitDepthTest, CurveTablesAtEveryDepth) {
    for (int32_t bits = 1; bits <= 11; ++bits) {
        SCOPED_TRACE(testing::Message() << bits << " bits");
        std::unique_ptr<RawImageContext> c(NewImage(2, 2));
        ASSERT_EQ(ConvertToOutputBitDepth(*c, bits), 0);
        ASSERT_EQ(c->mLutSize, 4096);
        const int32_t* levels = c->mOutputLuts[0];
        const int32_t* values = c->mOutputLuts[1];
        const int32_t max = (1 << bits) - 1;
        EXPECT_TRUE(levels[0] == 0 && values[0] == 0);
        EXPECT_TRUE(levels[4095] == 65535 && values[4095] == max);
        for (int32_t i = 0; i < 4096; ++i) {
            // i x 65535 / 4095 rounded; in single precision thirteen quotients
            // a few thousandths below a half round up.
            ASSERT_NEAR(levels[i], i * 65535.0 / 4095.0, 0.51) << i;
            if (i == 0) continue;
            ASSERT_GT(levels[i], levels[i - 1]) << i;
            // Neighbouring nodes may share a code, unlike the levels, which must rise strictly: at
            // 1 bit, 4096 nodes have only two codes between them.
            ASSERT_GE(values[i], values[i - 1]) << i;
            // The last node was already compared exactly with the largest code. The others may
            // differ by one, since a value close to a half can round the other way in a different
            // precision.
            if (i < 4095) {
                ASSERT_NEAR(values[i], CurveNodeModel(i, bits), 1) << i;
            }
        }
    }
}

// Nodes that hold exactly (value -1: not checked). Node 51 is the last on the straight toe (the
// logarithm would give 155 at 10 bits), node 52 the first on the logarithmic
// branch (the line would give 315 at 11 bits).
TEST(OutputBitDepthTest, NodesThatHoldExactly) {
    struct Node {
        int32_t bits, node, level, value;
    };
    // Node 4094 lies at about 0.99974 of full scale. That is 2046.46 at 11 bits, which rounds down
    // to one below the largest code, but 1022.73 at 10 bits, which rounds up to the largest code
    // itself.
    const Node nodes[] = {
        {10, 1, 16, 3},          {10, 51, 816, 154},      {11, 52, 832, 314},
        {11, 4094, 65519, 2046}, {11, 4095, 65535, 2047}, {10, 4094, 65519, 1023},
        {8, 4094, 65519, 255},   {8, 1228, 19653, -1},  // 19652.498 rounded up in single precision
    };
    for (const Node& n : nodes) {
        SCOPED_TRACE(testing::Message() << n.bits << " bits, node " << n.node);
        std::unique_ptr<RawImageContext> c(NewImage(1, 1));
        ASSERT_EQ(ConvertToOutputBitDepth(*c, n.bits), 0);
        EXPECT_EQ(c->mOutputLuts[0][n.node], n.level);
        if (n.value >= 0) {
            EXPECT_EQ(c->mOutputLuts[1][n.node], n.value);
        }
    }
}

TEST(OutputBitDepthTest, PlaneValuesBecomeCodes) {
    const int32_t kCurve = -1;  // the curve's code of the 16-bit sample
    struct Row {
        float value;
        std::array<int32_t, 4> codes;  // at 16, 14, 10 and 8 bits
        int32_t sample;                // the 16-bit sample the curve starts from
    };
    // Values outside 0 to 1 are clamped and NaN counts as 0. The middle row rounds upwards: 0.5 x
    // 65535 + 0.5 = 32768 at 16 bits, and 0.5 x 16383 + 0.5 = 8192 at 14 bits.
    const Row rows[] = {
        {-0.1f, {0, 0, 0, 0}, 0},
        {0.0f, {0, 0, 0, 0}, 0},
        {kNaN, {0, 0, 0, 0}, 0},
        {0.5f, {32768, 8192, kCurve, kCurve}, 32768},
        {1.0f, {65535, 16383, 1023, 255}, 65535},
        {1.5f, {65535, 16383, 1023, 255}, 65535},
    };
    const int32_t depths[4] = {16, 14, 10, 8};
    for (int d = 0; d < 4; ++d) {
        SCOPED_TRACE(testing::Message() << depths[d] << " bits");
        std::unique_ptr<RawImageContext> c(NewImage(6, 1));
        std::vector<float> values;
        // Each row is pushed three times, once per channel, so that pixel x holds the value of
        // rows[x] throughout.
        for (const Row& r : rows)
            for (int ch = 0; ch < 3; ++ch) values.push_back(r.value);
        FillPlanes(*c, values);
        ASSERT_EQ(ConvertToOutputBitDepth(*c, depths[d]), 0);
        for (uint32_t x = 0; x < 6; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const uint16_t code = Rgb(*c, x, 0, ch);
                if (rows[x].codes[d] != kCurve) {
                    EXPECT_EQ(code, rows[x].codes[d]) << "value " << rows[x].value;
                } else {
                    EXPECT_TRUE(
                        IsCurveCode(code, rows[x].sample, c->mOutputLuts[0], c->mOutputLuts[1], (1 << depths[d]) - 1))
                        << code;
                    // Sample 32768 falls between nodes 2047 and 2048, as 32768 x 4095 / 65535 is
                    // about 2047.5, so its code cannot lie outside theirs.
                    EXPECT_TRUE(code >= c->mOutputLuts[1][2047] && code <= c->mOutputLuts[1][2048]);
                }
            }
    }
}

// All 65536 sixteen-bit samples, in every channel, through the curve.
TEST(OutputBitDepthTest, EverySampleThroughTheCurveLandsWithinTheCodes) {
    for (int32_t bits : {8, 10, 11}) {
        SCOPED_TRACE(testing::Message() << bits << " bits");
        const int32_t max = (1 << bits) - 1;
        std::unique_ptr<RawImageContext> c(NewImage(256, 256));
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 256; ++x) {
                const uint32_t v = y * 256 + x;
                // Each of the three expressions runs through all 65536 samples once, yet they
                // differ from one another at every pixel, so swapped channels would show. For v =
                // 0 they are 0, 65535 and 23130.
                const uint32_t sample[3] = {v, 65535 - v, v ^ 0x5a5a};
                for (int ch = 0; ch < 3; ++ch) At(*c, c->mPlanesA[ch], x, y) = float(sample[ch]) / 65535.0f;
            }
        ASSERT_EQ(ConvertToOutputBitDepth(*c, bits), 0);
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 256; ++x) {
                const uint32_t v = y * 256 + x;
                const int32_t sample[3] = {int32_t(v), int32_t(65535 - v), int32_t(v ^ 0x5a5a)};
                for (int ch = 0; ch < 3; ++ch) {
                    const uint16_t code = Rgb(*c, x, y, ch);
                    ASSERT_LE(code, max) << "sample " << sample[ch];
                    ASSERT_TRUE(IsCurveCode(code, sample[ch], c->mOutputLuts[0], c->mOutputLuts[1], max))
                        << "sample " << sample[ch] << " gave " << code;
                }
            }
    }
}

TEST(OutputBitDepthTest, LinearDepthsQuantiseWithoutTouchingTheTables) {
    std::mt19937 rng(12);
    // The range reaches past 0 and 1 on both sides so that both clamps are exercised; the fixed
    // seed keeps the values the same from run to run.
    std::uniform_real_distribution<float> value(-0.2f, 1.2f);
    std::vector<float> values(41 * 13 * 3);
    for (float& v : values) v = value(rng);
    // Index 7 is the second channel of the third pixel, 2 x 3 + 1.
    values[7] = kNaN;
    for (int32_t bits : {16, 14, 12}) {
        SCOPED_TRACE(testing::Message() << bits << " bits");
        std::unique_ptr<RawImageContext> c(NewImage(41, 13));
        // A curve depth comes first so that there are tables for the linear depth to leave alone.
        ASSERT_EQ(ConvertToOutputBitDepth(*c, 8), 0);
        const int32_t* const tables[2] = {c->mOutputLuts[0], c->mOutputLuts[1]};
        const int32_t node100 = tables[1][100];
        FillPlanes(*c, values);
        ASSERT_EQ(ConvertToOutputBitDepth(*c, bits), 0);
        EXPECT_TRUE(c->mOutputLuts[0] == tables[0] && c->mOutputLuts[1] == tables[1]);
        EXPECT_EQ(c->mLutSize, 4096);
        EXPECT_EQ(c->mOutputLuts[1][100], node100);
        const float max = float((1 << bits) - 1);
        // There is exactly one value for each sample, so i follows the order of FillPlanes without
        // wrapping.
        for (uint32_t y = 0, i = 0; y < 13; ++y)
            for (uint32_t x = 0; x < 41; ++x)
                for (int ch = 0; ch < 3; ++ch, ++i) {
                    const float v = values[i];
                    // NaN fails both comparisons and ends up as 0. The arithmetic stays in single
                    // precision because the codes are compared for equality.
                    const float clamped = v > 1.0f ? 1.0f : (v >= 0.0f ? v : 0.0f);
                    ASSERT_EQ(Rgb(*c, x, y, ch), uint16_t(clamped * max + 0.5f)) << "value " << v;
                }
    }
}

TEST(OutputBitDepthTest, LevelsFollowTheDepth) {
    struct Levels {
        int32_t bits;
        std::array<uint16_t, 4> black, white, blackAfter;
    };
    // The new black level is black x largest code / white, with the fraction dropped: 1024 x 255 /
    // 16383 = 15.94 becomes 15, and 511 x 4095 / 15000 = 139.5 becomes 139. The white level
    // becomes the largest code whatever it was before.
    const Levels rows[] = {
        {8, {1024, 1024, 1024, 1024}, {16383, 16383, 16383, 16383}, {15, 15, 15, 15}},
        {14, {0, 0, 0, 0}, {65535, 65535, 65535, 65535}, {0, 0, 0, 0}},
        {12, {2048, 511, 512, 100}, {16383, 15000, 15000, 4095}, {511, 139, 139, 100}},
        // No scale to undo with a white level of 0; a black above white
        // saturates at the largest code.
        {16, {300, 0, 0, 5000}, {0, 0, 65535, 4000}, {0, 0, 0, 65535}},
    };
    for (const Levels& r : rows) {
        SCOPED_TRACE(testing::Message() << r.bits << " bits");
        std::unique_ptr<RawImageContext> c(NewImage(3, 3));
        for (int i = 0; i < 4; ++i) c->mBlackLevels[i] = r.black[i], c->mWhiteLevels[i] = r.white[i];
        ASSERT_EQ(ConvertToOutputBitDepth(*c, r.bits), 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(c->mBlackLevels[i], r.blackAfter[i]) << i;
            EXPECT_EQ(c->mWhiteLevels[i], (1 << r.bits) - 1) << i;
        }
    }
}

TEST(OutputBitDepthTest, FailuresLeaveTheLevels) {
    struct Failure {
        const char* what;
        int32_t bits;
        void (*damage)(RawImageContext&);
        StatusCode result;
    };
    // The two missing buffers are tried at a curve depth and at a linear one. The pointers are
    // cleared after the release, so the stage meets a null buffer and not a stale address.
    const Failure failures[] = {
        {"no RGB buffer", 8, [](RawImageContext& c) { primAlignedFree(c.mRgb), c.mRgb = nullptr; }, kStatusOutOfMemory},
        {"no blue plane", 14, [](RawImageContext& c) { primFree(c.mPlanesA[2]), c.mPlanesA[2] = nullptr; },
         kStatusOutOfMemory},
        {"depth 0", 0, [](RawImageContext&) {}, kStatusUnsupportedModel},
        {"depth 17", 17, [](RawImageContext&) {}, kStatusUnsupportedModel},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        std::unique_ptr<RawImageContext> c(NewImage(3, 3));
        // A successful conversion first gives the context tables and white levels of 1023, which
        // the failing call must then leave as they are.
        ASSERT_EQ(ConvertToOutputBitDepth(*c, 10), 0);
        const int32_t* const tables[2] = {c->mOutputLuts[0], c->mOutputLuts[1]};
        c->mBlackLevels[1] = 12;
        c->mWhiteLevels[1] = 900;
        // The marker is above 1023, so the 10-bit conversion cannot have produced it.
        Rgb(*c, 0, 0, 0) = 4444;
        f.damage(*c);
        EXPECT_EQ(ConvertToOutputBitDepth(*c, f.bits), f.result);
        EXPECT_TRUE(c->mBlackLevels[1] == 12 && c->mWhiteLevels[1] == 900 && c->mWhiteLevels[0] == 1023);
        EXPECT_TRUE(c->mOutputLuts[0] == tables[0] && c->mOutputLuts[1] == tables[1]);
        if (c->mRgb) {
            EXPECT_EQ(Rgb(*c, 0, 0, 0), 4444);
        }
    }
}

// 4000 rows at a budget of 8 make ten strips; when the second thread cannot
// start, the first strip's rows are written, nothing else, and -1 returned.
TEST(OutputBitDepthTest, AThreadThatCannotStartFailsTheStage) {
    ScopedBudget pin(8);
    for (int32_t bits : {16, 8}) {
        SCOPED_TRACE(testing::Message() << bits << " bits");
        std::unique_ptr<RawImageContext> c(NewImage(3, 4000));
        FillPlanes(*c, {0.5f});
        // The marker 7 cannot be mistaken for a converted sample: 0.5 becomes 32768 at 16 bits and
        // about 216 at 8 bits.
        for (uint32_t y = 0; y < 4000; ++y) Rgb(*c, 1, y, 1) = 7;
        // At 16 bits a successful call would set the white levels to 65535, the value the
        // untouched ones already hold, so only a different level shows that nothing was rescaled.
        c->mWhiteLevels[2] = 4000;
        {
            ScopedStartLimit limit(1);
            EXPECT_EQ(ConvertToOutputBitDepth(*c, bits), kStatusOutOfMemory);
        }
        for (uint32_t y = 0; y < 4000; ++y) ASSERT_EQ(Rgb(*c, 1, y, 1) != 7, y < 384) << y;
        EXPECT_EQ(c->mWhiteLevels[2], 4000);
        EXPECT_EQ(c->mWhiteLevels[0], 65535);
    }
}

TEST(OutputBitDepthTest, TheThreadBudgetDoesNotChangeTheResult) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> value(-0.1f, 1.1f);
    std::vector<float> values(37 * 1700 * 3);
    for (float& v : values) v = value(rng);
    for (int32_t bits : {16, 10}) {
        std::vector<uint16_t> reference;
        // The budget of 1 has to come first, since its result is the reference for the other two.
        for (int budget : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, budget " << budget);
            ScopedBudget pin(budget);
            std::unique_ptr<RawImageContext> c(NewImage(37, 1700));
            FillPlanes(*c, values);
            ASSERT_EQ(ConvertToOutputBitDepth(*c, bits), 0);
            if (budget == 1)
                reference = RgbSamples(*c);
            else
                EXPECT_EQ(RgbSamples(*c), reference);
        }
    }
}

TEST(OutputBitDepthTest, EveryCallAtACurveDepthReplacesBothTables) {
    std::unique_ptr<RawImageContext> c(NewImage(2, 2));
    ASSERT_EQ(ConvertToOutputBitDepth(*c, 8), 0);
    // These pointers are only compared after the second call, never read through, because the
    // blocks behind them may be gone by then; the node's value is therefore copied beforehand.
    const int32_t* const first[2] = {c->mOutputLuts[0], c->mOutputLuts[1]};
    const int32_t node2000 = first[1][2000];
    ASSERT_EQ(ConvertToOutputBitDepth(*c, 8), 0);
    // Each new block exists before the old one is released.
    EXPECT_NE(c->mOutputLuts[0], first[0]);
    EXPECT_NE(c->mOutputLuts[1], first[1]);
    EXPECT_EQ(c->mOutputLuts[1][2000], node2000);
}

}  // namespace
