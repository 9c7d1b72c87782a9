// The sharpening stages: their settings, kernels and plane flow.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/engine_seam.h"
#include "stages/sharpening.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

// One filter call as the recorder saw it. The plane pointers are kept only for identity checks,
// while the nine kernel weights are copied so that a test can read them after the stage has
// returned. The field that belongs to the other filter stays 0.
struct Call {
    const void* source;
    const void* destination;
    std::vector<float> kernel;
    int32_t iterations;  // the deconvolution's
    float amount;        // the overlay's
};

// Stand-ins that record what the stages ask for.
struct Recorder {
    std::vector<Call> deconvolutions, overlays;
    StatusCode deconvolutionResult = 0, overlayResult = 0;
    // Both lambdas capture this recorder by pointer, so it has to stay alive and in place while
    // the filters are used. The overlay takes the kernel height before the width and the
    // deconvolution the width before the height. No pixel is written.
    SharpeningFilters filters() {
        return SharpeningFilters{
            [this](const PlaneView& s, const PlaneView& d, const float* k, int32_t kw, int32_t kh, int32_t iterations) {
                EXPECT_TRUE(kw == 3 && kh == 3);
                deconvolutions.push_back({s.mData, d.mData, {k, k + 9}, iterations, 0.0f});
                return deconvolutionResult;
            },
            [this](const PlaneView& s, const PlaneView& d, const float* k, int32_t kh, int32_t kw, float amount) {
                EXPECT_TRUE(kw == 3 && kh == 3);
                overlays.push_back({s.mData, d.mData, {k, k + 9}, 0, amount});
                return overlayResult;
            }};
    }
};

// The sigma behind a K(s) kernel: its axial weight over its centre is
// exp(-1 / (2 s^2)).
float SigmaOf(const std::vector<float>& k) { return std::sqrt(-1.0f / (2.0f * std::log(k[1] / k[4]))); }

// The planes stay at 16 x 12 whatever the sensor width, since the sigma is derived from the sensor
// width and lens scale and not from the plane size.
void SmallContext(RawImageContext& c, uint32_t sensorWidth) {
    GivePlanes(c, 16, 12);
    c.mSensorWidth = sensorWidth;
    c.mLensScale = 1.0f;
}

TEST(SharpeningSettingsTest, SizeFactorAndCaptureSigma) {
    EXPECT_NEAR(SharpeningSizeFactor(6000, 1.0f), 1.1124f, 1e-4f);
    EXPECT_NEAR(CaptureSharpeningSigma(6000, 1.0f), 0.3893f, 1e-4f);
    EXPECT_EQ(SharpeningSizeFactor(4000, 1.0f), 1.0f);
    EXPECT_EQ(CaptureSharpeningSigma(4000, 1.0f), 0.35f);
    // The lens scale enters the size measure.
    EXPECT_NEAR(SharpeningSizeFactor(4000, 1.5f), 0.5f + 0.5f * std::sqrt(1.5f), 1e-6f);
}

TEST(SharpeningSettingsTest, IsoFactorSteps) {
    // The pairs sit on both sides of each step. 1600 has a value of its own, 0.86; the later steps
    // include their upper end, so 3200 still gives 0.74 and 3201 gives 0.64. Factor 0 above 12800
    // is what turns the deconvolution off.
    const std::pair<int32_t, float> cases[] = {{100, 1.0f},    {1599, 1.0f},  {1600, 0.86f},    {1601, 0.74f},
                                               {3200, 0.74f},  {3201, 0.64f}, {6400, 0.64f},    {6401, 0.55f},
                                               {12800, 0.55f}, {12801, 0.0f}, {INT32_MAX, 0.0f}};
    for (auto [iso, factor] : cases) EXPECT_EQ(SharpeningIsoFactor(iso), factor) << iso;
}

TEST(SharpeningSettingsTest, LevelTable) {
    struct Case {
        int32_t level;
        // The fields are deconvolution sigma, iterations, overlay amount and overlay sigma. Levels
        // outside the table, here 5 and -3, get the same settings as level 0.
        SharpeningLevel expected;
    } const cases[] = {{0, {0.5f, 5, 1.25f, 0.575f}}, {5, {0.5f, 5, 1.25f, 0.575f}}, {-3, {0.5f, 5, 1.25f, 0.575f}},
                       {2, {0.42f, 3, 0.5f, 0.405f}}, {3, {0.5f, 5, 1.0f, 0.525f}},  {4, {0.58f, 8, 2.0f, 0.6f}}};
    for (const Case& c : cases) {
        const SharpeningLevel l = SharpeningLevelSettings(c.level);
        EXPECT_EQ(l.mDeconvolutionSigma, c.expected.mDeconvolutionSigma) << c.level;
        EXPECT_EQ(l.mIterations, c.expected.mIterations) << c.level;
        EXPECT_EQ(l.mAmount, c.expected.mAmount) << c.level;
        EXPECT_EQ(l.mOverlaySigma, c.expected.mOverlaySigma) << c.level;
    }
}

TEST(SharpeningKernelTest, GaussianIsNormalisedAndOverlayIsDeltaPlusBand) {
    float k[9], wide[9], narrow[9], d[9];
    FillGaussianKernel3x3(0.5f, k);
    float sum = 0.0f;
    for (float v : k) sum += v;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // At sigma 0.5 an axial neighbour weighs exp(-1 / 0.5) = exp(-2) and a corner, at squared
    // distance 2, the square of that. One centre, four axial and four corner weights make up n.
    const float a = std::exp(-2.0f), n = 1.0f + 4.0f * a + 4.0f * a * a;
    EXPECT_FLOAT_EQ(k[4], 1.0f / n);
    EXPECT_FLOAT_EQ(k[1], a / n);
    EXPECT_FLOAT_EQ(k[0], a * a / n);
    EXPECT_TRUE(k[1] == k[3] && k[1] == k[5] && k[1] == k[7]);
    EXPECT_TRUE(k[0] == k[2] && k[0] == k[6] && k[0] == k[8]);

    FillOverlayKernel3x3(0.575f, d);
    FillGaussianKernel3x3(0.575f, wide);
    FillGaussianKernel3x3(0.575f / 4.0f, narrow);
    // The comparison is exact, so the centre is summed in this order: adding 1 before subtracting
    // the narrow weight can round differently from the reverse. The wide and narrow kernels each
    // sum to 1, which leaves the added 1 as the total.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(d[i], i == 4 ? (wide[4] + 1.0f) - narrow[4] : wide[i] - narrow[i]) << i;
    sum = 0.0f;
    for (float v : d) sum += v;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(SharpenImageTest, DeconvolutionSigmaFollowsSizeAndIso) {
    struct Case {
        int32_t level, iso;
        float sigma;
    } const cases[] = {{3, 800, 0.5562f}, {3, 3200, 0.4116f}, {2, 100, 0.42f * 1.1124f}};
    for (const Case& c : cases) {
        RawImageContext ctx;
        SmallContext(ctx, 6000);
        Recorder r;
        // The plane addresses are taken before the run because a stage may swap the pointers in
        // the context.
        float* a0 = ctx.mPlanesA[0];
        float* b0 = ctx.mPlanesB[0];
        ASSERT_EQ(SharpenImage(ctx, c.level, c.iso, r.filters()), 0);
        ASSERT_EQ(r.deconvolutions.size(), 1u);
        EXPECT_NEAR(SigmaOf(r.deconvolutions[0].kernel), c.sigma, 2e-4f) << c.iso;
        EXPECT_EQ(r.deconvolutions[0].iterations, SharpeningLevelSettings(c.level).mIterations);
        EXPECT_TRUE(r.deconvolutions[0].source == a0 && r.deconvolutions[0].destination == b0);
        // The overlay reads the deconvolved plane back into A[0]; no swap.
        ASSERT_EQ(r.overlays.size(), 1u);
        EXPECT_TRUE(r.overlays[0].source == b0 && r.overlays[0].destination == a0);
        EXPECT_EQ(r.overlays[0].amount, SharpeningLevelSettings(c.level).mAmount);
        EXPECT_TRUE(ctx.mPlanesA[0] == a0 && ctx.mPlanesB[0] == b0);
    }
}

TEST(SharpenImageTest, AboveIso12800OnlyTheOverlayRunsAndTheResultEndsInA) {
    RawImageContext ctx;
    SmallContext(ctx, 6000);
    Recorder r;
    float* a0 = ctx.mPlanesA[0];
    float* b0 = ctx.mPlanesB[0];
    ASSERT_EQ(SharpenImage(ctx, 0, 12801, r.filters()), 0);
    EXPECT_TRUE(r.deconvolutions.empty());
    ASSERT_EQ(r.overlays.size(), 1u);
    EXPECT_TRUE(r.overlays[0].source == a0 && r.overlays[0].destination == b0);
    // With a single pass the overlay writes into B, so the two pointers are swapped to leave the
    // result in A[0], where the two-pass path also leaves it.
    EXPECT_TRUE(ctx.mPlanesA[0] == b0 && ctx.mPlanesB[0] == a0);
}

TEST(SharpenImageTest, FailuresAreReturned) {
    RawImageContext ctx;
    SmallContext(ctx, 6000);
    Recorder r;
    r.deconvolutionResult = -8;
    EXPECT_EQ(SharpenImage(ctx, 0, 100, r.filters()), -8);
    // A failed deconvolution ends the stage before the overlay is asked for, and its code is
    // returned unchanged.
    EXPECT_TRUE(r.overlays.empty());
    r.deconvolutionResult = 0;
    r.overlayResult = -6;
    EXPECT_EQ(SharpenImage(ctx, 0, 100, r.filters()), -6);
    primFree(ctx.mPlanesB[0]);
    // The pointer is cleared as well as freed, since a null pointer is how the stages can tell
    // that the plane is missing.
    ctx.mPlanesB[0] = nullptr;
    EXPECT_EQ(SharpenImage(ctx, 0, 100, r.filters()), kStatusOutOfMemory);
    EXPECT_EQ(ApplyCaptureSharpening(ctx, 100, r.filters()), kStatusOutOfMemory);
}

TEST(CaptureSharpeningTest, TwoIterationsThenAnUnconditionalSwap) {
    for (StatusCode result : {0, -8}) {
        RawImageContext ctx;
        SmallContext(ctx, 6000);
        Recorder r;
        r.deconvolutionResult = result;
        float* a0 = ctx.mPlanesA[0];
        float* b0 = ctx.mPlanesB[0];
        EXPECT_EQ(ApplyCaptureSharpening(ctx, 3200, r.filters()), result);
        ASSERT_EQ(r.deconvolutions.size(), 1u);
        EXPECT_EQ(r.deconvolutions[0].iterations, 2);
        EXPECT_NEAR(SigmaOf(r.deconvolutions[0].kernel), 0.3893f * 0.74f, 2e-4f);
        EXPECT_TRUE(r.overlays.empty());
        // The swap is expected for -8 as well as for 0, so a caller that gets an error finds the
        // pointers exchanged too.
        EXPECT_TRUE(ctx.mPlanesA[0] == b0 && ctx.mPlanesB[0] == a0);
    }
}

TEST(CaptureSharpeningTest, AboveIso12800NothingChanges) {
    RawImageContext ctx;
    SmallContext(ctx, 6000);
    for (float* set : {ctx.mPlanesA[0], ctx.mPlanesB[0]})
        for (uint32_t y = 0; y < 12; ++y)
            for (uint32_t x = 0; x < 16; ++x) At(ctx, set, x, y) = 0.25f;
    float* a0 = ctx.mPlanesA[0];
    // The real filters: a change to a plane would show.
    EXPECT_EQ(ApplyCaptureSharpening(ctx, 12801), 0);
    EXPECT_EQ(ctx.mPlanesA[0], a0);
    for (float* set : {ctx.mPlanesA[0], ctx.mPlanesB[0]})
        for (float v : Pixels(ctx, set)) ASSERT_EQ(v, 0.25f);
}

// Through the real runners: the overlay kernel sums to 1, so a flat plane
// stays flat at every ISO, with and without the deconvolution.
TEST(SharpenImageTest, FlatPlaneStaysFlat) {
    for (int32_t iso : {100, 12801}) {
        RawImageContext ctx;
        GivePlanes(ctx, 120, 90);
        ctx.mSensorWidth = 6000;
        ctx.mLensScale = 1.0f;
        for (uint32_t y = 0; y < 90; ++y)
            for (uint32_t x = 0; x < 120; ++x) At(ctx, ctx.mPlanesA[0], x, y) = 0.375f;
        ScopedBudget budget(4);
        ASSERT_EQ(SharpenImage(ctx, 0, iso), 0) << iso;
        // The plane is looked up again through the context, because the run at ISO 12801 swaps
        // A[0] and B[0]. On a flat plane the blurred value equals the source, so the overlay sees
        // no detail at any amount.
        for (float v : Pixels(ctx, ctx.mPlanesA[0])) ASSERT_NEAR(v, 0.375f, 2e-6f) << iso;
    }
}

// The worker's unsigned ISO speed beyond the signed range counts as the
// highest speed, not as a negative one.
TEST(CaptureSharpeningTest, SeamTakesHugeIsoAsHigh) {
    RawImageContext ctx;
    SmallContext(ctx, 6000);
    float* a0 = ctx.mPlanesA[0];
    // Converted straight to int32_t, 4000000000 would become -294967296. An unmoved A[0] shows
    // that no deconvolution ran, as that would have swapped the planes.
    EXPECT_EQ(EngineFunctions().ApplyCaptureSharpening(ctx, 4000000000u), 0);
    EXPECT_EQ(ctx.mPlanesA[0], a0);
}

}  // namespace
