// The float-plane stages as the worker reaches them, through the engine seam.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "app/engine_seam.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

// Every 16-bit sample, in each channel, in a 256 x 256 image.
void FillEverySample(RawImageContext& c) {
    GiveRgb(c, 256, 256);
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            const uint16_t v = uint16_t(y * 256 + x);
            Rgb(c, x, y, 0) = v;
            Rgb(c, x, y, 1) = uint16_t(65535 - v);
            Rgb(c, x, y, 2) = uint16_t(v ^ 0x3c3c);
        }
}

TEST(FloatRoadTest, SixteenBitsComeBackExactly) {
    RawImageContext c;
    FillEverySample(c);
    const std::vector<uint16_t> input = RgbSamples(c);
    const EngineSeam& engine = EngineFunctions();
    ASSERT_EQ(engine.ConvertRgbToFloatPlanes(c, true, 1.0f), 0);
    ASSERT_EQ(engine.ConvertToOutputBitDepth(c, 16), 0);
    EXPECT_EQ(RgbSamples(c), input);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(c.mBlackLevels[i] == 0 && c.mWhiteLevels[i] == 65535);
    EXPECT_EQ(c.mLutSize, 0);
}

// The whole float part of a conversion with noise reduction and sharpening
// left out: white balance and gamma are undone again to within one code.
TEST(FloatRoadTest, EncodingAndDecodingKeepTheImage) {
    RawImageContext c;
    FillEverySample(c);
    const std::vector<uint16_t> input = RgbSamples(c);
    const float wb[3] = {2.0f, 1.0f, 1.5f};
    const EngineSeam& engine = EngineFunctions();
    ASSERT_EQ(engine.ConvertRgbToFloatPlanes(c, true, 1.0f), 0);
    ASSERT_EQ(engine.EncodeGammaColorDifference(c, 1.0f / 2.2f, wb[0], wb[1], wb[2]), 0);
    ASSERT_EQ(engine.DecodeGammaColorDifference(c, 2.2f, wb[0], wb[1], wb[2]), 0);
    ASSERT_EQ(engine.ConvertToOutputBitDepth(c, 16), 0);
    const std::vector<uint16_t> output = RgbSamples(c);
    ASSERT_EQ(output.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) ASSERT_LE(std::abs(int(output[i]) - int(input[i])), 1) << i;
}

// The short road at 10 bits: straight from the black-subtracted planes into
// the curve.
TEST(FloatRoadTest, TheShortRoadWritesCurveCodes) {
    RawImageContext c;
    GiveRgb(c, 4, 1);
    const uint16_t samples[4] = {2047, 2048, 9000, 16383};
    for (uint32_t x = 0; x < 4; ++x)
        for (int ch = 0; ch < 3; ++ch) Rgb(c, x, 0, ch) = samples[x];
    for (int i = 0; i < 4; ++i) c.mBlackLevels[i] = 2047, c.mWhiteLevels[i] = 16383;
    const EngineSeam& engine = EngineFunctions();
    ASSERT_EQ(engine.ConvertRgbToFloatPlanes(c, true, 1.0f), 0);
    ASSERT_EQ(engine.ConvertToOutputBitDepth(c, 10), 0);
    EXPECT_EQ(c.mLutSize, 4096);
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(Rgb(c, 0, 0, ch), 0);
        EXPECT_EQ(Rgb(c, 3, 0, ch), 1023);
        // One count above black: 16-bit sample 5, between nodes (0, 0) and
        // (16, 3) of the curve.
        EXPECT_EQ(Rgb(c, 1, 0, ch), 1);
        EXPECT_GT(Rgb(c, 2, 0, ch), Rgb(c, 1, 0, ch));
        EXPECT_LT(Rgb(c, 2, 0, ch), 1023);
    }
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(c.mBlackLevels[i] == 0 && c.mWhiteLevels[i] == 1023);
}

}  // namespace
