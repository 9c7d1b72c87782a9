// The numbers behind the sharpening kernels, the output curve and the noise
// reduction's filter settings, checked against values worked out by hand and
// against the curve as it is defined, not against the code's own expressions.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/stage_parameters.h"
#include "stages/noise_reduction.h"
#include "stages/output_bit_depth.h"
#include "stages/sharpening.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

void ExpectKernel(const float k[9], double centre, double axial, double corner) {
    for (int i = 0; i < 9; ++i) {
        const double want = i == 4 ? centre : i % 2 ? axial : corner;
        EXPECT_NEAR(k[i], want, 2e-7) << "weight " << i;
    }
}

// exp(-d^2 / 2s^2) over the 3 x 3 neighbourhood, normalised, worked out to
// eight places; the overlay kernel at sigma 0.575 is that Gaussian with a unit
// centre added and its quarter-width Gaussian (all but a unit impulse)
// taken away.
TEST(ReferenceValuesTest, SharpeningKernels) {
    float k[9];
    FillGaussianKernel3x3(0.5f, k);
    ExpectKernel(k, 0.61934703, 0.08381951, 0.01134374);
    FillOverlayKernel3x3(0.575f, k);
    ExpectKernel(k, 0.48171066, 0.10617156, 0.02340077);
}

// Level 4 at ISO 3200 on a sensor 5472 pixels wide: size measure 1.368, size
// factor 1.0848077, sigma 0.58 x 1.0848077 x 0.74 = 0.4655994.
TEST(ReferenceValuesTest, SharpeningDeconvolutionKernelForOneJob) {
    RawImageContext c;
    GivePlanes(c, 16, 16);
    c.mSensorWidth = 5472;
    c.mLensScale = 1.0f;
    std::vector<float> kernel;
    int32_t iterations = 0;
    float amount = 0.0f;
    const SharpeningFilters filters{
        [&](const PlaneView&, const PlaneView&, const float* k, int32_t, int32_t, int32_t n) {
            kernel.assign(k, k + 9);
            iterations = n;
            return 0;
        },
        [&](const PlaneView&, const PlaneView&, const float*, int32_t, int32_t, float a) {
            amount = a;
            return 0;
        }};
    ASSERT_EQ(SharpenImage(c, 4, 3200, filters), 0);
    ASSERT_EQ(kernel.size(), 9u);
    ExpectKernel(kernel.data(), 0.69533952, 0.06926534, 0.00689978);
    EXPECT_EQ(iterations, 8);
    EXPECT_EQ(amount, 2.0f);
}

// The curve as defined: y = 261.5 log10((t + 0.01) / 0.19) + 420 over
// t = 0.9 i / 4095, with a straight toe from (0, 95) up to t = 0.01125, where
// it meets the logarithm at 171.21; codes 95 to 598 of y span the output
// range. Every node lies within one code of it.
TEST(ReferenceValuesTest, OutputCurveNodesFollowTheDefinedCurve) {
    auto curve = [](double t) { return 261.5 * std::log10((t + 0.01) / 0.19) + 420.0; };
    const double joint = 0.01125, atJoint = curve(joint);
    ASSERT_NEAR(atJoint, 171.21, 0.01);
    ASSERT_NEAR(curve(0.9), 598.0, 0.11);
    for (int32_t bits : {8, 10, 11}) {
        SCOPED_TRACE(testing::Message() << bits << " bits");
        RawImageContext c;
        GiveRgb(c, 1, 1);
        GivePlanes(c, 1, 1);
        ASSERT_EQ(ConvertToOutputBitDepth(c, bits), 0);
        ASSERT_EQ(c.mLutSize, 4096);
        const double max = (1 << bits) - 1;
        for (int32_t i = 1; i < 4095; ++i) {
            const double t = 0.9 * i / 4095.0;
            const double y = t < joint ? 95.0 + (atJoint - 95.0) * t / joint : curve(t);
            ASSERT_NEAR(c.mOutputLuts[1][i], (y - 95.0) / 503.0 * max, 1.0) << "node " << i;
        }
    }
}

// From ISO speed and level to what the filters are given, worked out by hand
// from the ISO and level tables:
//   ISO 800, default: gain 2, base 1.5, luminance strength 0.15, colour
//     strength 4 x 1.33 / 6 = 0.8866667, radius 4;
//   ISO 3200, low: gain 4, base 2.5, strength 0.125, colour 5.32 / 15 =
//     0.3546667, radius 6 - 2;
//   ISO 12800, high: gain and base 5.76, strength 1.44, colour 7.6608 / 3 =
//     2.5536, radius 9 + 2.
TEST(ReferenceValuesTest, NoiseReductionSettingsForOneJob) {
    struct FilterCall {
        std::string name;
        std::vector<double> numbers;
    };
    struct Case {
        uint32_t iso;
        int32_t level;
        std::vector<FilterCall> luminance;  // the luminance stage's calls
        int32_t mask;
        double spatial, range;
    } const cases[] = {
        {800,
         0,
         {{"smooth", {0.1718182}}, {"wiener", {0.5154546, 0.0859091}}, {"bilateral", {3, 5.722133e-07}}},
         4,
         13.66,
         0.0027166667},
        {3200,
         2,
         {{"smooth", {0.1681818}}, {"wiener", {0.5045455, 0.0840909}}, {"bilateral", {3, 4.768444e-07}}},
         4,
         12.064,
         0.0013866667},
        {12800,
         4,
         {{"smooth", {0.3594546}}, {"gauss", {0.5094546}}, {"wiener", {1, 0.25}}, {"bilateral", {3, 2.197299e-05}}},
         11,
         18.6608,
         0.006884},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "ISO " << k.iso << ", level " << k.level);
        std::vector<FilterCall> luminance;
        std::atomic<int32_t> mask{0};  // both colour planes may set it at once
        double spatial = 0, range = 0;
        NoiseReductionFilters f;
        f.mSmooth = [&](const PlaneView&, const PlaneView&, float a) {
            luminance.push_back({"smooth", {a}});
            return 0;
        };
        f.mGaussianBlur = [&](const PlaneView&, const PlaneView&, int32_t, float sigma) {
            luminance.push_back({"gauss", {sigma}});
            return 0;
        };
        f.mWienerBlend = [&](const PlaneView&, const PlaneView&, const PlaneView&, float, float w, float n) {
            luminance.push_back({"wiener", {w, n}});
            return 0;
        };
        f.mBilateral = [&](const PlaneView&, const PlaneView&, float window, float sigma) {
            luminance.push_back({"bilateral", {window, sigma}});
            return 0;
        };
        f.mWienerWithBorder = [&](const PlaneView&, const PlaneView&, int32_t m, float) {
            mask = m;
            return 0;
        };
        f.mBilateralGrid = [&](const PlaneView&, const PlaneView&, float s, float r) {
            spatial = s, range = r;
            return 0;
        };
        RawImageContext c;
        GivePlanes(c, 8, 8);
        const StageParameters p = ComputeStageParameters(k.iso, k.level, k.level);
        ASSERT_EQ(LuminanceNoiseReductionStage1(c, int32_t(k.iso), p.mLumaStrength, 0.0f, f), 0);
        ASSERT_EQ(ColorNoiseReduction(c, p.mColorStrength, p.mColorRadius, f), 0);
        ASSERT_EQ(luminance.size(), k.luminance.size());
        for (size_t i = 0; i < luminance.size(); ++i) {
            EXPECT_EQ(luminance[i].name, k.luminance[i].name);
            ASSERT_EQ(luminance[i].numbers.size(), k.luminance[i].numbers.size());
            for (size_t j = 0; j < luminance[i].numbers.size(); ++j) {
                const double want = k.luminance[i].numbers[j];
                EXPECT_NEAR(luminance[i].numbers[j], want, 1e-6 * want) << luminance[i].name << " " << j;
            }
        }
        EXPECT_EQ(mask.load(), k.mask);
        EXPECT_NEAR(spatial, k.spatial, 2e-6 * k.spatial);
        EXPECT_NEAR(range, k.range, 2e-6 * k.range);
    }
}

}  // namespace
