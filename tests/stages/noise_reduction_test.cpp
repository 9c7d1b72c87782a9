// The noise-reduction stages: the settings they hand the filters, the plane
// flow, failures, and the whole float road on a noisy image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/engine_seam.h"
#include "app/job_processor.h"
#include "app/stage_parameters.h"
#include "stages/noise_reduction.h"
#include "tests/app/app_harness.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

// Checks the noise reduction in two ways. Recording filters replace the real ones, so that the
// luminance and colour stages are judged by the order of their calls, the numbers they pass and
// the plane pointers they swap between mPlanesA and mPlanesB. Then a synthetic noisy step image
// goes through the engine's float stages, called directly by RunFloatStages and again by the
// worker inside a Harness, and its flat patches and step are measured before and after. The stages
// share one RawImageContext and leave their result in mPlanesA, so callers read the pointers
// afresh after a swap.
struct Call {
    std::string what;
    const void* source;
    const void* destination;
    float a = 0, b = 0, c = 0;  // the call's numbers in order
    int32_t n = 0;              // its integer, if any
};

// Stand-ins that record every call; one of them can be made to fail.
struct Recorder {
    std::mutex lock;  // the colour stage's pre-filters may call side by side
    std::vector<Call> calls;
    std::string failing;
    StatusCode failure = 0;
    // Zero is success. The filter named in failing still records its call before it fails, so the
    // failing call counts in calls.size().
    StatusCode result(const std::string& what) { return what == failing ? failure : 0; }
    // The lambdas hold a pointer to this Recorder, so it has to outlive the filters it hands out.
    NoiseReductionFilters filters() {
        NoiseReductionFilters f;
        f.mSmooth = [this](const PlaneView& s, const PlaneView& d, float strength) {
            calls.push_back({"smooth", s.mData, d.mData, strength});
            return result("smooth");
        };
        f.mGaussianBlur = [this](const PlaneView& s, const PlaneView& d, int32_t k, float sigma) {
            calls.push_back({"gauss", s.mData, d.mData, sigma, 0, 0, k});
            return result("gauss");
        };
        f.mWienerBlend = [this](const PlaneView& s, const PlaneView& s1, const PlaneView& s2, float noise, float w,
                                float k) {
            // The numbers are stored as weight, factor, noise, which is not the parameter order.
            // The second view goes into destination although the filter works in place on the
            // first; the third view is checked for presence but not recorded.
            calls.push_back({"wiener", s.mData, s1.mData, w, k, noise});
            EXPECT_NE(s2.mData, nullptr);
            return result("wiener");
        };
        f.mBilateral = [this](const PlaneView& s, const PlaneView& d, float window, float sigma) {
            calls.push_back({"bilateral", s.mData, d.mData, window, sigma});
            return result("bilateral");
        };
        f.mWienerWithBorder = [this](const PlaneView& s, const PlaneView& d, int32_t mask, float noise) {
            // The colour stage may run its two pre-filters on different threads, and an unguarded
            // push_back from both would corrupt the vector.
            const std::lock_guard<std::mutex> hold(lock);
            calls.push_back({"wienerBorder", s.mData, d.mData, noise, 0, 0, mask});
            return result("wienerBorder");
        };
        f.mBilateralGrid = [this](const PlaneView& s, const PlaneView& d, float spatial, float range) {
            calls.push_back({"grid", s.mData, d.mData, spatial, range});
            return result("grid");
        };
        return f;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.what);
        return out;
    }
};

// The rows fit these rules: smoothing is 0.15 + s * 8 / 55, so s = 1 gives 0.2954545, and at ISO
// 800 the factor is half of that, 0.1477273. The weight there is three times the smoothing capped
// at 1: 0.8863636 for s = 1, but 1 for s = 2, where the product is 1.32. At the two high speeds
// the Gaussian's sigma is the smoothing plus 0.15 and the factor is 0.25.
TEST(LuminanceStageTest, BranchesAndSettings) {
    struct Case {
        int32_t iso;
        float s;
        bool gaussian;
        // The value sigma is given on the planes' scale: s / 4 / 65535 in the ISO 800 rows and s /
        // 65535 in the high-ISO rows. For s = 1 that is 3.81e-6 against 1.53e-5.
        float window, smoothing, gaussSigma, weight, factor, valueSigma;
        bool swapped;
    } const cases[] = {
        {800, 1.0f, false, 3, 0.2954545f, 0, 0.8863636f, 0.1477273f, 3.8147555e-6f, false},
        {800, 2.0f, true, 5, 0.4409091f, 0.4409091f, 1, 0.2204545f, 7.629511e-6f, true},
        {12800, 0.5f, true, 3, 0.2227273f, 0.3727273f, 1, 0.25f, 7.629511e-6f, true},
        {800, 3.5f, true, 7, 0.6590909f, 0.6590909f, 1, 0.3295455f, 1.3351644e-5f, true},
        {10000, 1.0f, true, 3, 0.2954545f, 0.4454545f, 1, 0.25f, 1.5259022e-5f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ISO " << c.iso << ", s " << c.s);
        RawImageContext ctx;
        // A tiny plane is enough, because the recording filters look at the pointers and leave the
        // pixels alone.
        GivePlanes(ctx, 8, 8);
        // Taken before the stage runs, since it may swap mPlanesA[0] with mPlanesB[0]; the checks
        // below need to know which buffer was which at the start.
        float* L = ctx.mPlanesA[0];
        float* S = ctx.mPlanesB[0];
        float* T = ctx.mPlanesB[1];
        Recorder r;
        ASSERT_EQ(LuminanceNoiseReductionStage1(ctx, c.iso, c.s, 0.0f, r.filters()), 0);
        const std::vector<std::string> order = c.gaussian
                                                   ? std::vector<std::string>{"smooth", "gauss", "wiener", "bilateral"}
                                                   : std::vector<std::string>{"smooth", "wiener", "bilateral"};
        // Fatal on a mismatch, because the checks that follow index r.calls by position.
        ASSERT_EQ(r.names(), order);
        const Call& smooth = r.calls[0];
        EXPECT_TRUE(smooth.source == L && smooth.destination == S);
        EXPECT_NEAR(smooth.a, c.smoothing, 1e-6f);
        const Call& wiener = r.calls[c.gaussian ? 2 : 1];
        const Call& bilateral = r.calls.back();
        EXPECT_NEAR(wiener.a, c.weight, 1e-6f);
        EXPECT_NEAR(wiener.b, c.factor, 1e-6f);
        EXPECT_EQ(wiener.c, 0.0f);
        EXPECT_EQ(bilateral.a, c.window);
        // The tolerance is relative: the smallest expected value is about 3.8e-6, so the absolute
        // 1e-6 used above would accept an error of a quarter of it.
        EXPECT_NEAR(bilateral.b, c.valueSigma, c.valueSigma * 1e-6f);
        if (c.gaussian) {
            const Call& gauss = r.calls[1];
            EXPECT_TRUE(gauss.source == S && gauss.destination == L);
            EXPECT_EQ(gauss.n, 3);
            EXPECT_NEAR(gauss.a, c.gaussSigma, 1e-6f);
            EXPECT_TRUE(wiener.source == L && wiener.destination == S);
            // The stage swaps A[0] and B[0] after the Wiener call, so the bilateral filter reads
            // L, by then in B[0], and writes S, by then in A[0].
            EXPECT_TRUE(bilateral.source == L && bilateral.destination == S);
        } else {
            // The smoothed plane is denoised in place and filtered back into A[0].
            EXPECT_TRUE(wiener.source == S && wiener.destination == L);
            EXPECT_TRUE(bilateral.source == S && bilateral.destination == L);
        }
        // On both paths the buffer the bilateral filter wrote last ends up in A[0]: S after the
        // one swap of the Gaussian path, L without a swap on the short path.
        EXPECT_EQ(ctx.mPlanesA[0], c.swapped ? S : L);
        EXPECT_EQ(ctx.mPlanesB[0], c.swapped ? L : S);
        EXPECT_EQ(ctx.mPlanesB[1], T);
    }
}

TEST(LuminanceStageTest, WindowIsOddBetweenThreeAndSeven) {
    // The window steps up between 1.0 and 1.5 and again between 2.0 and 2.5, then stays at 7. The
    // value 1e30 does not fit an int32_t, so the strength has to be limited before it is converted
    // to an integer.
    const std::pair<float, int32_t> cases[] = {{0.1f, 3}, {0.5f, 3}, {1.0f, 3},   {1.5f, 5}, {2.0f, 5},
                                               {2.5f, 7}, {3.5f, 7}, {100.0f, 7}, {1e30f, 7}};
    for (auto [s, window] : cases) EXPECT_EQ(LuminanceBilateralWindow(s), window) << s;
}

TEST(LuminanceStageTest, NoStrengthChangesNothing) {
    // NaN is in the list because it fails every ordered comparison: a test for s <= 0 would let it
    // through to the filters, while one for s > 0 stops it.
    for (float s : {0.0f, -1.0f, NAN}) {
        RawImageContext ctx;
        GivePlanes(ctx, 8, 8);
        float* a0 = ctx.mPlanesA[0];
        Recorder r;
        EXPECT_EQ(LuminanceNoiseReductionStage1(ctx, 800, s, 0.0f, r.filters()), 0);
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(ctx.mPlanesA[0], a0);
    }
}

// Every filter's failure ends the stage with its status; no swap follows.
TEST(LuminanceStageTest, EveryFailureIsReturned) {
    struct Case {
        int32_t iso;
        float s;
        const char* failing;
        size_t callsMade;
        // True just for the bilateral filter on the Gaussian path, whose swap comes before that
        // call; a failure at an earlier filter leaves the pointers as they were.
        bool swapped;
    } const cases[] = {
        {800, 2.0f, "smooth", 1, false},    {800, 2.0f, "gauss", 2, false},      {800, 2.0f, "wiener", 3, false},
        {800, 2.0f, "bilateral", 4, true},  {800, 1.0f, "smooth", 1, false},     {800, 1.0f, "wiener", 2, false},
        {800, 1.0f, "bilateral", 3, false}, {12800, 0.5f, "smooth", 1, false},   {12800, 0.5f, "gauss", 2, false},
        {12800, 0.5f, "wiener", 3, false},  {12800, 0.5f, "bilateral", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ISO " << c.iso << ", s " << c.s << ", " << c.failing);
        RawImageContext ctx;
        GivePlanes(ctx, 8, 8);
        float* a0 = ctx.mPlanesA[0];
        Recorder r;
        r.failing = c.failing;
        r.failure = -8;
        EXPECT_EQ(LuminanceNoiseReductionStage1(ctx, c.iso, c.s, 0.0f, r.filters()), -8);
        // Counts the failing call too: a failing Gaussian is the second call, and no filter may
        // run after it.
        EXPECT_EQ(r.calls.size(), c.callsMade);
        EXPECT_EQ(ctx.mPlanesA[0] != a0, c.swapped);
    }
}

// A failure of the real smoothing (a thread that does not start) reaches the
// caller.
TEST(LuminanceStageTest, RealSmoothingFailureIsReturned) {
    RawImageContext ctx;
    GivePlanes(ctx, 64, 64);
    // Unlike the recording filters, the real smoothing reads the pixels, so they get a definite
    // value.
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) At(ctx, ctx.mPlanesA[0], x, y) = 0.5f;
    ScopedBudget budget(4);
    ScopedStartLimit limit(0);
    // Leaving out the filters argument selects the stage's real filters. The budget of 4 asks for
    // extra threads, and the start limit of 0 makes starting them fail.
    EXPECT_EQ(LuminanceNoiseReductionStage1(ctx, 800, 2.0f, 0.0f), kStatusOutOfMemory);
}

TEST(ColorStageTest, PreFilterMaskAndGridSigmas) {
    struct Case {
        float a, b;
        // The rows fit truncation with a lower bound of 3: 4.9 gives 4, not the rounded 5, and 2.5
        // gives 3, not the truncated 2. A second number of zero turns the pre-filter off.
        int32_t mask;  // 0: no pre-filter
        float spatial, range;
    } const cases[] = {
        {1.0f, 0.0f, 0, 14.0f, 0.003f},
        {1.0f, 2.5f, 3, 14.0f, 0.003f},
        {1.0f, 4.9f, 4, 14.0f, 0.003f},
        {2.0f, 9.0f, 9, 17.0f, 0.0055f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "a " << c.a << ", b " << c.b);
        // One thread, so that the pre-filters are recorded in plane order.
        ScopedBudget pin(1);
        RawImageContext ctx;
        GivePlanes(ctx, 8, 8);
        float* A[3] = {ctx.mPlanesA[0], ctx.mPlanesA[1], ctx.mPlanesA[2]};
        float* B[3] = {ctx.mPlanesB[0], ctx.mPlanesB[1], ctx.mPlanesB[2]};
        Recorder r;
        ASSERT_EQ(ColorNoiseReduction(ctx, c.a, c.b, r.filters()), 0);
        std::vector<std::string> order;
        if (c.mask) order = {"wienerBorder", "wienerBorder"};
        order.insert(order.end(), {"grid", "grid"});
        ASSERT_EQ(r.names(), order);
        // Runs on through both loops: with the pre-filter, calls 0 and 1 are planes 1 and 2 of the
        // Wiener filter and calls 2 and 3 the same planes of the grid; without it the grid starts
        // at 0.
        size_t i = 0;
        if (c.mask) {
            for (int p = 1; p <= 2; ++p, ++i) {
                EXPECT_EQ(r.calls[i].n, c.mask);
                EXPECT_EQ(r.calls[i].a, 0.0f);
                EXPECT_TRUE(r.calls[i].source == A[p] && r.calls[i].destination == B[p]);
            }
        }
        for (int p = 1; p <= 2; ++p, ++i) {
            EXPECT_NEAR(r.calls[i].a, c.spatial, 1e-5f);
            EXPECT_NEAR(r.calls[i].b, c.range, 1e-7f);
            // After the pre-filter's swap the grid reads the filtered plane.
            EXPECT_EQ(r.calls[i].source, c.mask ? B[p] : A[p]);
        }
        // One swap per call: an even number with the pre-filter.
        for (int p = 1; p <= 2; ++p) EXPECT_EQ(ctx.mPlanesA[p], c.mask ? A[p] : B[p]);
        // Plane 0 holds the luminance, which the colour stage must leave in place.
        EXPECT_EQ(ctx.mPlanesA[0], A[0]);
    }
}

TEST(ColorStageTest, NoStrengthChangesNothingAndFailuresSwapThenReturn) {
    RawImageContext ctx;
    GivePlanes(ctx, 8, 8);
    float* a1 = ctx.mPlanesA[1];
    Recorder r;
    // The first number alone switches the stage off: the second is 3.0, which would otherwise ask
    // for a pre-filter.
    EXPECT_EQ(ColorNoiseReduction(ctx, 0.0f, 3.0f, r.filters()), 0);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(ctx.mPlanesA[1], a1);

    // At every budget, and with threads that cannot start, the stage ends at
    // plane 1's failure before plane 2's pre-filter: plane 1's planes
    // swapped, plane 2's not.
    for (int budget : {1, 2, 0}) {
        // The entry 0 is not a budget of its own: it selects a budget of 2 with a start limit of
        // 0, so that a second thread is wanted but cannot start.
        ScopedBudget pin(budget == 0 ? 2 : budget);
        ScopedStartLimit limit(budget == 0 ? 0 : -1);
        for (const char* failing : {"wienerBorder", "grid"}) {
            RawImageContext c;
            GivePlanes(c, 8, 8);
            float* b1 = c.mPlanesB[1];
            float* a2 = c.mPlanesA[2];
            Recorder f;
            f.failing = failing;
            f.failure = -6;
            // Without the pre-filter for the grid, so that the failing call is the first.
            const bool grid = std::string(failing) == "grid";
            EXPECT_EQ(ColorNoiseReduction(c, 1.0f, grid ? 0.0f : 3.0f, f.filters()), -6) << failing;
            EXPECT_EQ(f.calls.size(), 1u) << failing << ", budget " << budget;
            for (const Call& call : f.calls) EXPECT_EQ(call.what, failing);
            // The swap is made even though the filter failed, so A[1] now holds the buffer that
            // was the filter's destination.
            EXPECT_EQ(c.mPlanesA[1], b1);
            EXPECT_EQ(c.mPlanesA[2], a2);
        }
    }
}

// ---- The whole float road on a noisy synthetic image ----

constexpr uint32_t kW = 384, kH = 256;
// Half of kW. It is signed so that RiseWidth can count columns to either side of it in int
// arithmetic.
constexpr int kEdgeX = 192;  // a vertical step edge

// Left half: grey patch above, coloured patch below; right half brighter in
// every channel. Gaussian noise of a known size and a few outliers.
void FillNoisyImage(RawImageContext& c, float noiseCodes, uint32_t seed) {
    GiveRgb(c, kW, kH);
    // Both end-to-end tests pass the ISO speed as the seed and the same noise size for it, so they
    // work on the same picture.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, noiseCodes);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const bool right = int(x) >= kEdgeX, lower = y >= kH / 2;
            float rgb[3];
            if (!lower)
                rgb[0] = rgb[1] = rgb[2] = right ? 30000.0f : 6000.0f;
            else {
                rgb[0] = right ? 36000.0f : 9000.0f;
                rgb[1] = right ? 24000.0f : 6000.0f;
                rgb[2] = right ? 14000.0f : 3500.0f;
            }
            // The clamp comes before the cast, because converting a float outside the range of
            // uint16_t is undefined. It hardly touches the noise: the darkest level, 3500, is
            // almost nine deviations above zero even at 400 codes.
            for (int i = 0; i < 3; ++i) Rgb(c, x, y, i) = uint16_t(std::clamp(rgb[i] + noise(rng), 0.0f, 65535.0f));
        }
    // The outliers lie in the top and bottom rows, outside the measured
    // patches.
    for (uint32_t i = 0; i < 12; ++i) {
        // Odd i gives a white dot in row 3, even i a black one in row 252. Both rows are 17 away
        // from the nearest measured row, 20 or 235.
        const uint32_t x = 20 + i * 29, y = i % 2 ? 3 : kH - 4;
        for (int ch = 0; ch < 3; ++ch) Rgb(c, x, y, ch) = i % 2 ? 65535 : 0;
    }
}

struct Noise {
    // The noise is independent in each channel, so the differences start out larger than green by
    // the square root of two: 100 codes of noise give about 141 in R - G.
    double luma, red, blue;  // standard deviations of G, R - G, B - G
};

// Over a flat patch, away from its edges and the outliers' reach.
Noise FlatNoise(const std::vector<uint16_t>& rgb, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    auto spread = [&](auto value) {
        double sum = 0, sq = 0, n = 0;
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x) {
                const double v = value(&rgb[(size_t(y) * kW + x) * 3]);
                sum += v, sq += v * v, ++n;
            }
        // The variance is the mean square less the squared mean; rounding can push it slightly
        // below zero on a nearly constant patch, which max catches before the root. The patch must
        // not be empty, as n divides.
        return std::sqrt(std::max(sq / n - (sum / n) * (sum / n), 0.0));
    };
    return {spread([](const uint16_t* p) { return double(p[1]); }),
            spread([](const uint16_t* p) { return double(p[0]) - p[1]; }),
            spread([](const uint16_t* p) { return double(p[2]) - p[1]; })};
}

// The 10-90 % rise of the mean row profile of one channel across the edge,
// in pixels.
double RiseWidth(const std::vector<uint16_t>& rgb, int channel, uint32_t y0, uint32_t y1) {
    // Sums rather than means: the levels below are taken relative to lo and hi, so the number of
    // rows cancels out. Adding many rows also damps the noise that would otherwise shift the
    // crossings.
    std::vector<double> profile(kW, 0.0);
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = 0; x < kW; ++x) profile[x] += rgb[(size_t(y) * kW + x) * 3 + channel];
    const double lo = profile[kEdgeX - 12], hi = profile[kEdgeX + 12];
    // Finds the first rise through the level and interpolates between its two columns; the strict
    // > keeps the divisor above zero. For a clean step, with lo at column 191 and hi at 192, the
    // crossings are 191.1 and 191.9, a width of 0.8. As long as hi exceeds lo there is a crossing,
    // so 1e9 marks a profile without a rise.
    auto crossing = [&](double level) {
        const double v = lo + level * (hi - lo);
        for (int x = kEdgeX - 12; x < kEdgeX + 12; ++x)
            if (profile[x] <= v && profile[x + 1] > v) return x + (v - profile[x]) / (profile[x + 1] - profile[x]);
        return 1e9;
    };
    return crossing(0.9) - crossing(0.1);
}

// The worker's order at default levels, without loading and writing.
void RunFloatStages(RawImageContext& c, uint32_t iso) {
    const EngineSeam& e = EngineFunctions();
    const float wb[3] = {1.8f, 1.0f, 1.4f};
    const StageParameters p = ComputeStageParameters(iso, 0, 0);
    ASSERT_EQ(e.ConvertRgbToFloatPlanes(c, true, 1.0f), 0);
    // The exponent and the white balance must match those of the decoding at the end, or the
    // levels would not come back to the input's scale.
    ASSERT_EQ(e.EncodeGammaColorDifference(c, 1.0f / 2.2f, wb[0], wb[1], wb[2]), 0);
    ASSERT_EQ(e.LuminanceNoiseReductionStage1(c, iso, std::max(p.mLumaStrength, 0.0f)), 0);
    ASSERT_EQ(e.ColorNoiseReduction(c, p.mColorStrength, p.mColorRadius), 0);
    ASSERT_EQ(e.SharpenImage(c, 0, iso), 0);
    auto view = [&](float* plane) { return PlaneView{plane, c.mOutputWidth, c.mOutputHeight, c.mPlaneStep, false}; };
    // The second luminance stage belongs to a positive strength, so a default level that gave none
    // would make the call below meaningless.
    ASSERT_GT(p.mLumaStrength, 0.0f);
    // The planes are looked up here and not earlier, since stage 1 may have exchanged A[0] and
    // B[0]. The filter works in place on A[0] and gets the two B planes to work with.
    ASSERT_EQ(e.WienerDenoiseBlend(view(c.mPlanesA[0]), view(c.mPlanesB[0]), view(c.mPlanesB[1]), 0.0f,
                                   p.mLumaStage2Weight, p.mLumaStage2NoiseFactor),
              0);
    // Checked before the conversion to integers, where a NaN or an infinity could no longer be
    // recognised.
    for (int i = 0; i < 3; ++i)
        for (float v : Pixels(c, c.mPlanesA[i])) ASSERT_TRUE(std::isfinite(v));
    ASSERT_EQ(e.DecodeGammaColorDifference(c, 2.2f, wb[0], wb[1], wb[2]), 0);
    ASSERT_EQ(e.ConvertToOutputBitDepth(c, 16), 0);
}

TEST(FloatStagesEndToEndTest, NoiseGoesDownAndEdgesStaySharp) {
    struct Case {
        uint32_t iso;
        float noiseCodes;
    } const cases[] = {{800, 100.0f}, {12800, 400.0f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "ISO " << k.iso);
        ScopedBudget budget(4);
        RawImageContext c;
        FillNoisyImage(c, k.noiseCodes, k.iso);
        // A copy taken now, because the stages write their output back into the same context.
        const std::vector<uint16_t> input = RgbSamples(c);
        RunFloatStages(c, k.iso);
        if (HasFatalFailure()) return;
        const std::vector<uint16_t> output = RgbSamples(c);

        // The four flat patches.
        const uint32_t patches[4][4] = {
            {30, 170, 20, 110}, {222, 362, 20, 110}, {30, 170, 148, 236}, {222, 362, 148, 236}};
        // Columns first, then rows, with exclusive ends. The patches stay at least 22 columns from
        // the step at 192 and 18 rows from the colour change at row 128, so the structure of the
        // picture does not count as noise.
        for (const auto& q : patches) {
            const Noise before = FlatNoise(input, q[0], q[1], q[2], q[3]);
            const Noise after = FlatNoise(output, q[0], q[1], q[2], q[3]);
            // At ISO 800 green starts near 100 codes and has to fall below about 90, while R - G
            // starts near 141 and has to fall below about 71.
            EXPECT_LT(after.luma, 0.9 * before.luma) << q[0] << "," << q[2];
            EXPECT_LT(after.red, 0.5 * before.red) << q[0] << "," << q[2];
            EXPECT_LT(after.blue, 0.5 * before.blue) << q[0] << "," << q[2];
        }
        for (int ch = 0; ch < 3; ++ch)
            for (auto [y0, y1] : {std::pair<uint32_t, uint32_t>{20, 110}, {148, 236}}) {
                // The grey and the coloured rows are measured apart because their steps differ:
                // 24000 codes in every channel above, but 27000, 18000 and 10500 below.
                const double was = RiseWidth(input, ch, y0, y1), is = RiseWidth(output, ch, y0, y1);
                EXPECT_LE(is, was + 1.0) << "channel " << ch << ", rows " << y0;
            }
    }
}

// A job through the worker at default options, with every float-plane stage
// the engine's own: loading and demosaic give the noisy image, writing keeps
// the result.
TEST(FloatStagesEndToEndTest, WorkerRunsEveryStageAndSucceeds) {
    for (const uint32_t iso : {800u, 12800u}) {
        SCOPED_TRACE(testing::Message() << "ISO " << iso);
        ScopedBudget budget(4);
        StageScript script;
        script.iso = iso;
        script.outputWidth = kW;
        script.outputHeight = kH;
        Harness h(script);
        const EngineSeam& engine = EngineFunctions();
        std::vector<uint16_t> input, output;
        // Replaces the demosaic, so the worker starts from the synthetic image; the copy in input
        // is taken before a later stage can change it.
        h.seam.DemosaicRawImage = [&](RawImageContext& c, int32_t) {
            FillNoisyImage(c, iso == 800 ? 100.0f : 400.0f, iso);
            input = RgbSamples(c);
            return 0;
        };
        h.seam.ConvertRgbToFloatPlanes = engine.ConvertRgbToFloatPlanes;
        h.seam.EncodeGammaColorDifference = engine.EncodeGammaColorDifference;
        h.seam.LuminanceNoiseReductionStage1 = engine.LuminanceNoiseReductionStage1;
        h.seam.ColorNoiseReduction = engine.ColorNoiseReduction;
        h.seam.SharpenImage = engine.SharpenImage;
        h.seam.ApplyCaptureSharpening = engine.ApplyCaptureSharpening;
        h.seam.WienerDenoiseBlend = engine.WienerDenoiseBlend;
        h.seam.DecodeGammaColorDifference = engine.DecodeGammaColorDifference;
        h.seam.ConvertToOutputBitDepth = engine.ConvertToOutputBitDepth;
        // The harness's own writer is kept in a copy, because a call through h.seam inside the new
        // lambda would reach the lambda itself.
        auto write = h.seam.BuildAndWriteDng;
        h.seam.BuildAndWriteDng = [&, write](const wxString& in, wxString& out, RawImageContext& c, auto... rest) {
            // Saved before the writer runs, so the samples are exactly those the worker handed
            // over.
            output = RgbSamples(c);
            return write(in, out, c, rest...);
        };

        ZandrithConversionOptionsObject options;
        // Sixteen bits keep the output on the input's scale, so that the two deviations can be
        // compared directly.
        options.mBitsPerSample = 16;
        CountingAppDelegate& app = h.launch(1);
        app.addJobToProcessingQueue(MakeJob("IMG_0001.CR2", options));
        ASSERT_TRUE(h.runUntilIdle());
        app.applicationWillTerminate();
        ASSERT_FALSE(h.display.lines.empty());
        EXPECT_EQ(h.display.lines.back().type, kLogTypeSuccess) << h.display.lines.back().text;
        // Fatal, since FlatNoise indexes by fixed coordinates and would read past the end of an
        // output that was not filled.
        ASSERT_EQ(output.size(), input.size());
        const Noise before = FlatNoise(input, 30, 170, 20, 110);
        const Noise after = FlatNoise(output, 30, 170, 20, 110);
        EXPECT_LT(after.luma, 0.9 * before.luma);
        EXPECT_LT(after.red, 0.5 * before.red);
        EXPECT_LT(after.blue, 0.5 * before.blue);
    }
}

}  // namespace
