// The stage's results and what it leaves in the image context.
#include <gtest/gtest.h>

#include <functional>

#include "stages/demosaic.h"
#include "tests/stages/demosaic_fixtures.h"

namespace {

// A context that already holds an RGB buffer of an earlier image, 7 x 5.
void GiveOldRgb(RawImageContext& c) {
    c.mRgb = static_cast<uint16_t*>(primAlignedMalloc(7 * 5 * 6));
    c.mOutputWidth = 7;
    c.mOutputHeight = 5;
    c.mRgbStep = 42;
}

struct StageCase {
    const char* name;
    std::function<void(RawImageContext&)> prepare;  // after the mosaic is in place
    int allocationsBeforeFailure;                   // -1: none fails
    StatusCode code;
    bool rgbLeft;     // an RGB buffer of the crop's size remains
    bool oldRgbKept;  // the earlier RGB buffer and sizes are untouched
};

const ModelMosaic& Mosaic() {
    static const ModelMosaic m = RandomMosaic(3, 29, 100, kCfaPatternRggb, 4095, 2, 3, 2, 2);
    return m;
}

const StageCase kStageCases[] = {
    {"converts", nullptr, -1, 0, true, false},
    {"no CFA buffer",
     [](RawImageContext& c) {
         primAlignedFree(c.mCfa);
         c.mCfa = nullptr;
     },
     -1, kStatusOutOfMemory, false, true},
    {"pattern word 0", [](RawImageContext& c) { c.mCfaPattern = 0; }, -1, kStatusUnsupportedCfa, false, false},
    {"one bit off a Bayer word", [](RawImageContext& c) { c.mCfaPattern = 0x49494948; }, -1, kStatusUnsupportedCfa,
     false, false},
    {"a layout repeating over more than two rows", [](RawImageContext& c) { c.mCfaPattern = 0x61949416; }, -1,
     kStatusUnsupportedCfa, false, false},
    {"largest white level 0", [](RawImageContext& c) { std::fill_n(c.mWhiteLevels, 4, 0); }, -1,
     kStatusDemosaicBadInput, false, false},
    {"crop one pixel from the top", [](RawImageContext& c) { c.mCropTop = 1; }, -1, kStatusDemosaicBadInput, false,
     false},
    {"crop one pixel from the left", [](RawImageContext& c) { c.mCropLeft = 1; }, -1, kStatusDemosaicBadInput, false,
     false},
    {"crop one pixel from the bottom", [](RawImageContext& c) { c.mCropBottom = c.mSensorHeight - 1; }, -1,
     kStatusDemosaicBadInput, false, false},
    {"crop one pixel from the right", [](RawImageContext& c) { c.mCropRight = c.mSensorWidth - 1; }, -1,
     kStatusDemosaicBadInput, false, false},
    {"crop past the raw image", [](RawImageContext& c) { c.mCropRight = c.mSensorWidth + 10; }, -1,
     kStatusDemosaicBadInput, false, false},
    {"empty crop", [](RawImageContext& c) { c.mCropRight = c.mCropLeft; }, -1, kStatusDemosaicBadInput, false, false},
    {"RGB buffer cannot be allocated", nullptr, 0, kStatusOutOfMemory, false, false},
    // The crop's RGB buffer would need 4.8 GB: refused before any size wraps.
    {"RGB buffer beyond what an aligned block holds",
     [](RawImageContext& c) {
         c.mSensorWidth = 40004;
         c.mSensorHeight = 20004;
         c.mCropRight = 40002;
         c.mCropBottom = 20002;
     },
     -1, kStatusOutOfMemory, false, false},
    {"fewer than 32 inner rows: one band", [](RawImageContext& c) { c.mCropBottom = c.mCropTop + 31; }, -1, 0, true,
     false},
    {"one inner row", [](RawImageContext& c) { c.mCropBottom = c.mCropTop + 1; }, -1, 0, true, false},
    // The driver's own blocks: the band records, then one work area per band
    // (three bands here), then the seam rows.
    {"band records cannot be allocated", nullptr, 1, kStatusOutOfMemory, true, false},
    {"a band's work lines cannot be allocated", nullptr, 3, kStatusOutOfMemory, true, false},
    {"seam rows cannot be allocated", nullptr, 5, kStatusOutOfMemory, true, false},
};

TEST(DemosaicStage, ResultsAndState) {
    for (const StageCase& k : kStageCases) {
        SCOPED_TRACE(k.name);
        ScopedDemosaicSetup setup(1);
        RawImageContext c;
        FillContext(c, Mosaic());
        GiveOldRgb(c);
        const uint16_t* oldRgb = c.mRgb;
        if (k.prepare) k.prepare(c);
        const uint32_t width = c.mCropRight - c.mCropLeft, height = c.mCropBottom - c.mCropTop;
        SetDemosaicAllocationFailureForTesting(k.allocationsBeforeFailure);

        EXPECT_EQ(DemosaicRawImage(c, 0), k.code);
        EXPECT_EQ(c.mCfa, nullptr);
        if (k.oldRgbKept) {
            EXPECT_EQ(c.mRgb, oldRgb);
            EXPECT_EQ(c.mOutputWidth, 7u);
            EXPECT_EQ(c.mOutputHeight, 5u);
            EXPECT_EQ(c.mRgbStep, 42);
        } else if (k.rgbLeft) {
            ASSERT_NE(c.mRgb, nullptr);
            EXPECT_EQ(c.mOutputWidth, width);
            EXPECT_EQ(c.mOutputHeight, height);
            EXPECT_EQ(c.mRgbStep, static_cast<int32_t>(width * 6));
        } else {
            EXPECT_EQ(c.mRgb, nullptr);
        }
    }
}

// Method 1 is the second method; every other value the first. The white level
// is the largest of the four.
TEST(DemosaicStage, MethodAndWhiteLevel) {
    ScopedDemosaicSetup setup(3);
    for (uint32_t word : kBayerWords) {
        ModelMosaic m = RandomMosaic(word, 33, 100, word, 1023, 3, 2, 3, 2);
        std::vector<uint16_t> first;
        for (int method : {0, 1, 2, -1}) {
            SCOPED_TRACE(WordName(word) + ", method " + std::to_string(method));
            RawImageContext c;
            FillContext(c, m);
            const uint16_t levels[4] = {200, 1023, 0, 1000};
            std::copy_n(levels, 4, c.mWhiteLevels);
            ASSERT_EQ(DemosaicRawImage(c, method), 0);
            EXPECT_EQ(FirstDifference(RgbOf(c), ModelDemosaic(m, method == 1, 3), m.innerWidth), "");
            if (method == 0) first = RgbOf(c);
            if (method == 1) {
                EXPECT_NE(RgbOf(c), first);
            }
        }
    }
}

}  // namespace
