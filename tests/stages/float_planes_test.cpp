/*
 * Checks the conversion of interleaved 16-bit RGB samples into three float planes, through the
 * image context and through the entry that takes plane views. Single samples are compared with
 * hand-worked values, random images with a model that repeats the arithmetic in the same order so
 * that bits can be compared. Other tests pin what a call leaves in the context: levels, pointers
 * and old contents after a refusal, new planes after a success. The last two vary the thread
 * budget and the number of threads that may start, because rows are converted in strips.
 */
#include "stages/float_planes.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

// The plain model of one sample: the black-subtracted count times the
// channel's scale, or, without black levels, (x * s)^exponent.
float ModelValue(uint16_t x, uint16_t black, uint16_t white, bool anyBlack, float exponent) {
    // A white level of 0 means no scaling, so the count itself comes out. The reciprocal is
    // rounded to single precision first and multiplied in afterwards; dividing by white - black
    // directly could differ in the last bit and break the bit-for-bit comparisons.
    const float s = white == 0 ? 1.0f : 1.0f / float(int(white) - int(black));
    // Samples at or below black give 0, not a negative value, and the exponent plays no part on
    // this path. With black 511, samples 100 and 511 both give 0 and 512 gives 1 before scaling.
    if (anyBlack) {
        const float v = float(x > black ? x - black : 0);
        return s == 1.0f ? v : v * s;
    }
    // Exponent 0 is handled like 1, since a real power of 0 would turn every sample into 1.
    if (exponent != 1.0f && exponent != 0.0f) return std::pow(float(x) * s, exponent);
    return s == 1.0f ? float(x) : float(x) * s;
}

// One sample in a context of its own. Level 0 belongs to red, levels 1 and 2 are averaged for
// green and level 3 belongs to blue, while the channel counts from 0 to 2: blue is channel 2 but
// level 3.
struct SampleCase {
    const char* what;
    std::array<uint16_t, 4> black;
    std::array<uint16_t, 4> white;
    bool subtract;
    float exponent;
    int channel;
    uint16_t sample;
    float expected;
    float tolerance;  // 0: bit for bit
};

const uint16_t kFull = 65535;
// Black {128, 511, 512, 130} under white 16383 leaves red a range of 16255, green 16383 - 511 =
// 15872 because 1023 / 2 truncates to 511, and blue 16253. Blue sample 1130 thus becomes 1000 /
// 16253. In the row without subtraction the same black levels are ignored: (500 / 1000)^2 = 0.25.
const SampleCase kSampleCases[] = {
    {"black 0, sample 0", {0, 0, 0, 0}, {kFull, kFull, kFull, kFull}, true, 1.0f, 0, 0, 0.0f, 0},
    {"black 0, white", {0, 0, 0, 0}, {kFull, kFull, kFull, kFull}, true, 1.0f, 1, 65535, 1.0f, 0},
    {"black 0, middle",
     {0, 0, 0, 0},
     {kFull, kFull, kFull, kFull},
     true,
     1.0f,
     2,
     32768,
     32768.0f * (1.0f / 65535.0f),
     0},
    {"red below black", {128, 511, 512, 130}, {16383, 16383, 16383, 16383}, true, 1.0f, 0, 100, 0.0f, 0},
    {"green black is the truncated mean",
     {128, 511, 512, 130},
     {16383, 16383, 16383, 16383},
     true,
     1.0f,
     1,
     511,
     0.0f,
     0},
    {"green one above its black",
     {128, 511, 512, 130},
     {16383, 16383, 16383, 16383},
     true,
     1.0f,
     1,
     512,
     1.0f / 15872.0f,
     0},
    {"red at white", {128, 511, 512, 130}, {16383, 16383, 16383, 16383}, true, 1.0f, 0, 16383, 1.0f, 1.2e-7f},
    {"red above white is not clamped",
     {128, 511, 512, 130},
     {16383, 16383, 16383, 16383},
     true,
     1.0f,
     0,
     16500,
     16372.0f * (1.0f / 16255.0f),
     0},
    {"red white 0 keeps the count", {0, 0, 0, 0}, {0, kFull, kFull, kFull}, true, 1.0f, 0, 1000, 1000.0f, 0},
    {"no subtraction, exponent 2", {128, 511, 512, 130}, {1000, 1000, 1000, 1000}, false, 2.0f, 0, 500, 0.25f, 1e-7f},
    {"black levels: exponent has no effect",
     {128, 511, 512, 130},
     {16383, 16383, 16383, 16383},
     true,
     2.0f,
     2,
     1130,
     1000.0f * (1.0f / 16253.0f),
     0},
    {"exponent 0 is exponent 1", {0, 0, 0, 0}, {1000, 1000, 1000, 1000}, true, 0.0f, 0, 500, 0.5f, 0},
};

TEST(FloatPlanesTest, SamplesBecomeNormalisedValues) {
    for (const SampleCase& k : kSampleCases) {
        SCOPED_TRACE(k.what);
        RawImageContext c;
        GiveRgb(c, 3, 2);
        for (int i = 0; i < 4; ++i) c.mBlackLevels[i] = k.black[i], c.mWhiteLevels[i] = k.white[i];
        Rgb(c, 1, 1, k.channel) = k.sample;
        ASSERT_EQ(ConvertRgbToFloatPlanes(c, k.subtract, k.exponent), 0);
        const float got = At(c, c.mPlanesA[k.channel], 1, 1);
        if (k.tolerance == 0)
            EXPECT_EQ(Bits(got), Bits(k.expected)) << got << " vs " << k.expected;
        else
            EXPECT_NEAR(got, k.expected, k.tolerance);
        // Black levels are zeroed once they have been taken off the samples, so the context
        // describes what the planes now hold; without subtraction they stay. White levels keep
        // their values either way.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.mBlackLevels[i], k.subtract ? 0 : k.black[i]);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.mWhiteLevels[i], k.white[i]);
    }
}

// Random images of an odd width through both paths, against the model.
TEST(FloatPlanesTest, WholeImagesFollowTheModel) {
    struct Setting {
        std::array<uint16_t, 4> black;
        std::array<uint16_t, 4> white;
        float exponent;
    };
    // Green uses truncated means, 2043 and 16191 in the first setting. In the second only green
    // has a black level, (300 + 301) / 2 = 300, and that alone puts red and blue on the
    // subtracting path too.
    const Setting settings[] = {
        {{2047, 2040, 2046, 1900}, {15000, 16383, 16000, 14000}, 1.0f},
        {{0, 300, 301, 0}, {4095, 0, 0, 4095}, 1.0f},  // green not scaled
        {{0, 0, 0, 0}, {16383, 15000, 15002, 0}, 1.0f},
        {{0, 0, 0, 0}, {16383, 15000, 15002, 60000}, 1.0f / 2.2f},
        {{0, 0, 0, 0}, {16383, 15000, 15002, 60000}, 2.2f},
    };
    std::mt19937 rng(18);
    for (const Setting& s : settings) {
        SCOPED_TRACE(testing::Message() << "black " << s.black[0] << " exponent " << s.exponent);
        RawImageContext c;
        GiveRgb(c, 61, 23);
        std::vector<uint16_t> samples;
        // The column index counts samples, not pixels: x / 3 is the pixel and x % 3 the channel.
        // The samples are therefore stored in the order in which the comparison loops below
        // advance their index.
        for (uint32_t y = 0; y < 23; ++y)
            for (uint32_t x = 0; x < 61 * 3; ++x) samples.push_back(Rgb(c, x / 3, y, x % 3) = uint16_t(rng() % 17000));
        for (int i = 0; i < 4; ++i) c.mBlackLevels[i] = s.black[i], c.mWhiteLevels[i] = s.white[i];
        ASSERT_EQ(ConvertRgbToFloatPlanes(c, true, s.exponent), 0);

        const uint16_t black[3] = {s.black[0], uint16_t((s.black[1] + s.black[2]) / 2), s.black[3]};
        const uint16_t white[3] = {s.white[0], uint16_t((s.white[1] + s.white[2]) / 2), s.white[3]};
        const bool anyBlack = black[0] || black[1] || black[2];
        size_t i = 0;
        for (uint32_t y = 0; y < 23; ++y)
            for (uint32_t x = 0; x < 61; ++x)
                for (int ch = 0; ch < 3; ++ch, ++i) {
                    const float want = ModelValue(samples[i], black[ch], white[ch], anyBlack, s.exponent);
                    const float got = At(c, c.mPlanesA[ch], x, y);
                    // Subtraction and scaling are single-precision steps with one possible result
                    // each, so the bits must agree. A power may be computed in another way and
                    // gets a relative tolerance; the added 1e-9 covers samples of 0, where the
                    // relative part vanishes.
                    if (anyBlack || s.exponent == 1.0f)
                        ASSERT_EQ(Bits(got), Bits(want)) << x << "," << y << "," << ch;
                    else
                        ASSERT_NEAR(got, want, 1e-6f * want + 1e-9f) << x << "," << y << "," << ch;
                }
    }
}

TEST(FloatPlanesTest, LevelsWithoutAScaleAreRefusedBeforeAnythingIsWritten) {
    struct Refusal {
        const char* what;
        std::array<uint16_t, 4> black;
        std::array<uint16_t, 4> white;
    };
    // A white level other than 0 must lie above its black level, and one bad channel refuses the
    // whole image. For green the means decide: 700 is above both black levels, but (600 + 601) / 2
    // and (700 + 500) / 2 are both 600, which leaves no range.
    const Refusal refusals[] = {
        {"red white equals black", {128, 0, 0, 0}, {128, kFull, kFull, kFull}},
        {"red white below black", {128, 0, 0, 0}, {100, kFull, kFull, kFull}},
        {"green means", {0, 600, 601, 0}, {kFull, 700, 500, kFull}},  // 600 against 600
        {"blue", {0, 0, 0, 9000}, {kFull, kFull, kFull, 8999}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        RawImageContext c;
        GiveRgb(c, 4, 3);
        GivePlanes(c, 4, 3);
        // Counts are never negative, so -7 cannot be a converted value and a write to this pixel
        // would show. Since a successful call replaces the planes, the saved pointers also tell
        // whether the refusal came first.
        for (float* plane : c.mPlanesA) At(c, plane, 2, 2) = -7.0f;
        Rgb(c, 0, 0, 0) = 4321;
        float* const before[3] = {c.mPlanesA[0], c.mPlanesA[1], c.mPlanesA[2]};
        for (int i = 0; i < 4; ++i) c.mBlackLevels[i] = r.black[i], c.mWhiteLevels[i] = r.white[i];

        EXPECT_EQ(ConvertRgbToFloatPlanes(c, true, 1.0f), kStatusUnsupportedModel);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(c.mPlanesA[i], before[i]);
            EXPECT_EQ(At(c, c.mPlanesA[i], 2, 2), -7.0f);
        }
        EXPECT_EQ(Rgb(c, 0, 0, 0), 4321);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(c.mBlackLevels[i] == r.black[i] && c.mWhiteLevels[i] == r.white[i]);

        // The direct entry refuses the same levels.
        const PlaneView rgb{c.mRgb, 4, 3, c.mRgbStep, false};
        PlaneView p[3];
        for (int i = 0; i < 3; ++i) p[i] = {c.mPlanesA[i], 4, 3, c.mPlaneStep, false};
        // The direct entry takes one level per channel, so the green pair is averaged here, with
        // the same truncation.
        const uint16_t gb = uint16_t((r.black[1] + r.black[2]) / 2), gw = uint16_t((r.white[1] + r.white[2]) / 2);
        EXPECT_EQ(ConvertRgb16ToFloatPlanes(rgb, p[0], p[1], p[2], r.black[0], gb, r.black[3], r.white[0], gw,
                                            r.white[3], 1.0f, true),
                  kStatusUnsupportedModel);
        for (float* plane : c.mPlanesA) EXPECT_EQ(At(c, plane, 2, 2), -7.0f);
    }
}

// The size is valid and a black level is set, so the missing buffer must be noticed before planes
// are allocated or levels cleared.
TEST(FloatPlanesTest, AMissingRgbBufferIsRefused) {
    RawImageContext c;
    c.mOutputWidth = 4;
    c.mOutputHeight = 4;
    c.mBlackLevels[0] = 100;
    EXPECT_EQ(ConvertRgbToFloatPlanes(c, true, 1.0f), kStatusOutOfMemory);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.mPlanesA[i] == nullptr && c.mPlanesB[i] == nullptr);
    EXPECT_EQ(c.mBlackLevels[0], 100);
}

TEST(FloatPlanesTest, AllSixPlanesAreReplacedOnEveryCall) {
    RawImageContext c;
    GiveRgb(c, 5, 7);
    ASSERT_EQ(ConvertRgbToFloatPlanes(c, true, 1.0f), 0);
    float* first[6] = {c.mPlanesA[0], c.mPlanesA[1], c.mPlanesA[2], c.mPlanesB[0], c.mPlanesB[1], c.mPlanesB[2]};
    for (float* p : first) ASSERT_NE(p, nullptr);
    // Steps are in bytes: a row of 5 floats takes 20 and is padded to 64.
    EXPECT_EQ(c.mPlaneStep, 64);
    ASSERT_EQ(ConvertRgbToFloatPlanes(c, true, 1.0f), 0);
    float* second[6] = {c.mPlanesA[0], c.mPlanesA[1], c.mPlanesA[2], c.mPlanesB[0], c.mPlanesB[1], c.mPlanesB[2]};
    // Each new plane exists before its old one is released, so none can
    // share an address with the plane it replaced.
    for (int i = 0; i < 6; ++i) EXPECT_NE(second[i], first[i]);
}

// A tall image whose strips run on several threads gives the same bits at
// every budget, on both paths.
TEST(FloatPlanesTest, TheThreadBudgetDoesNotChangeTheResult) {
    for (bool withBlack : {true, false}) {
        SCOPED_TRACE(withBlack ? "black levels" : "exponent");
        std::vector<uint32_t> reference[3];
        // Budget 1 has to come first, because its planes become the reference for the others. The
        // generator is seeded anew for each budget so that all of them convert the same image.
        for (int budget : {1, 3, 8}) {
            ScopedBudget pin(budget);
            RawImageContext c;
            GiveRgb(c, 37, 1700);
            std::mt19937 rng(5);
            for (uint32_t y = 0; y < 1700; ++y)
                for (uint32_t x = 0; x < 37 * 3; ++x) Rgb(c, x / 3, y, x % 3) = uint16_t(rng());
            if (withBlack) c.mBlackLevels[0] = c.mBlackLevels[3] = 256;
            ASSERT_EQ(ConvertRgbToFloatPlanes(c, true, withBlack ? 1.0f : 0.6f), 0);
            for (int i = 0; i < 3; ++i) {
                if (budget == 1)
                    reference[i] = PlaneBits(c, c.mPlanesA[i]);
                else
                    EXPECT_EQ(PlaneBits(c, c.mPlanesA[i]), reference[i]) << "budget " << budget;
            }
        }
    }
}

// 4000 rows at a budget of 8: ten strips of 384 rows, the last of 544. The
// rows a run converts before a thread fails to start show where strips begin.
TEST(FloatPlanesTest, AThreadThatCannotStartEndsTheConversionAfterTheOthersFinish) {
    ScopedBudget pin(8);
    RawImageContext c;
    GiveRgb(c, 3, 4000);
    GivePlanes(c, 3, 4000);
    const PlaneView rgb{c.mRgb, 3, 4000, c.mRgbStep, false};
    PlaneView p[3];
    for (int i = 0; i < 3; ++i) p[i] = {c.mPlanesA[i], 3, 4000, c.mPlaneStep, false};
    // Counts the rows from the top whose marker was replaced by 0. The rows below must all still
    // hold -1; if one does not, the result is a number that no case expects, so a gap between
    // converted strips fails the test.
    auto convertedRows = [&] {
        uint32_t rows = 0;
        while (rows < 4000 && At(c, c.mPlanesA[1], 2, rows) == 0.0f) ++rows;
        for (uint32_t y = rows; y < 4000; ++y)
            if (At(c, c.mPlanesA[1], 2, y) != -1.0f) return uint32_t(~0u);  // not one run from the top
        return rows;
    };
    struct Row {
        int startLimit;
        StatusCode result;
        uint32_t convertedRows;
    };
    // With one start allowed the first strip is converted and the next start fails, leaving 384
    // rows; with eight it is 8 x 384 = 3072. Nine starts are enough for ten strips, as the last
    // one needs no start of its own.
    for (const Row& r : {Row{1, kStatusOutOfMemory, 384}, Row{8, kStatusOutOfMemory, 8 * 384}, Row{9, 0, 4000}}) {
        SCOPED_TRACE(r.startLimit);
        // The markers are set again for each case, since the one before has overwritten some of
        // them.
        for (float* plane : c.mPlanesA)
            for (uint32_t y = 0; y < 4000; ++y) At(c, plane, 2, y) = -1.0f;
        ScopedStartLimit limit(r.startLimit);
        EXPECT_EQ(ConvertRgb16ToFloatPlanes(rgb, p[0], p[1], p[2], 0, 0, 0, 100, 100, 100, 1.0f, true), r.result);
        EXPECT_EQ(convertedRows(), r.convertedRows);
    }
}

}  // namespace
