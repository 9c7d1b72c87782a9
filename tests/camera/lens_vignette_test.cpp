// The vignetting step: a known radial falloff comes out flat, the black
// offset goes before the gain, and the results for empty models, missing
// models and cancels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "camera/dng_buffer_image.h"
#include "camera/lens_vignette.h"
#include "tests/camera/lens_warp_reference.h"

namespace {

// The gain of FixVignetteRadial at pixel (y, x): the centre lies at the
// given fractions between the first and the last pixel, and r is the
// distance from it over the distance to the farthest corner pixel.
double Gain(const LensVignetteModel& m, uint32_t width, uint32_t height, uint32_t y, uint32_t x) {
    // A width of 301 with a horizontal centre of 0.53 puts cx at 159. The edges are then 159 and
    // 141 away, and the larger distance goes into the normalisation, so r2 reaches 1 at the
    // farthest corner and nowhere exceeds it.
    const double cx = m.mCenterX * (width - 1.0), cy = m.mCenterY * (height - 1.0);
    const double mx = std::max(cx, width - 1.0 - cx), my = std::max(cy, height - 1.0 - cy);
    const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (mx * mx + my * my);
    double g = 1.0, p = 1.0;
    // p is multiplied before it is used, so the first coefficient belongs to r² and the fifth to
    // r¹⁰. At the farthest corner the gain is 1 plus the sum of the coefficients.
    for (int i = 0; i < 5; ++i) g += m.mParams[i] * (p *= r2);
    return g;
}

struct FlatCase {
    const char* name;
    LensVignetteModel model;
    // Guards the test itself: a model whose gain stayed near 1 would come out flat even if the
    // step did nothing.
    double cornerGainAtLeast;

    // Found by GoogleTest through the argument type, so failures show the case name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.name; }
};

class VignettingFlattens : public ::testing::TestWithParam<FlatCase> {};

// Divides a constant level by the expected gain to make the source, then expects the step to bring
// the constant back.
TEST_P(VignettingFlattens, KnownFalloffComesOutFlatOnEveryBudget) {
    const FlatCase& c = GetParam();
    // Tall enough for several bands on the larger budgets.
    const uint32_t W = 301, H = 601;
    // The gains here are at least 1, so the source stays at or below 30000 and the corrected level
    // is far from the 16-bit limit, where clipping could hide an error.
    const double C = 30000;
    RgbImage source(W, H);
    double cornerGain = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const double g = Gain(c.model, W, H, y, x);
            cornerGain = std::max(cornerGain, g);
            for (int p = 0; p < 3; ++p) source.at(y, x, p) = uint16_t(std::lround(C / g));
        }
    ASSERT_GE(cornerGain, c.cornerGainAtLeast);
    std::unique_ptr<RgbImage> first;
    for (const int budget : {1, 3, 16}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        PinnedBudget pin(budget);
        auto out = std::make_unique<RgbImage>(W, H);
        const PlaneView src = source.View(), dst = out->View();
        int32_t cancel = 0;
        const LensVignetteModel model = c.model;
        ASSERT_EQ(ApplyLensVignetting(&src, &dst, &model, 0, &cancel), 0);
        int worst = 0;
        for (size_t i = 0; i < out->count(); ++i) worst = std::max(worst, std::abs(out->samples()[i] - int(C)));
        // Rounding the source is off by up to 0.5, which a gain of 2 doubles to 1. Rounding the
        // result adds up to 0.5 more, so 2 is the smallest whole bound that holds.
        EXPECT_LE(worst, 2);
        // Mirrored pixels share a radius only when the centre is in the middle; the off-centre
        // model has no such symmetry.
        if (c.model.mCenterX == 0.5 && c.model.mCenterY == 0.5) {
            // Pixels at equal distances from the centre come out equal.
            bool mirrored = true;
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x)
                    for (int p = 0; p < 3; ++p)
                        mirrored &= out->at(y, x, p) == out->at(H - 1 - y, x, p) &&
                                    out->at(y, x, p) == out->at(y, W - 1 - x, p);
            EXPECT_TRUE(mirrored);
        }
        // The first budget's image is kept and later ones must equal it sample for sample, so how
        // the work is split may not change the result, even within the tolerance above.
        if (!first)
            first = std::move(out);
        else
            EXPECT_TRUE(out->SameAs(*first));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, VignettingFlattens,
                         ::testing::Values(FlatCase{"QuadraticCentred", {{0.3, 0, 0, 0, 0}, 0.5, 0.5}, 1.3},
                                           FlatCase{"CornerGainTwo", {{0.8, 0.2, 0, 0, 0}, 0.5, 0.5}, 2.0},
                                           FlatCase{"OffCentre", {{0.5, 0, 0, 0, 0}, 0.53, 0.46}, 1.5}),
                         [](const ::testing::TestParamInfo<FlatCase>& info) { return std::string(info.param.name); });

TEST(Vignetting, BlackOffsetComesOffBeforeTheGain) {
    const uint32_t W = 97, H = 61;
    RgbImage source(W, H), out(W, H);
    FillTexture(source, 21);
    // These three samples straddle the offset of 1000. The corner's gain is 1 + 0.4 + 0.1 = 1.5,
    // so they should become 0, 0 and about 1.5, the last of which may round either way.
    source.at(0, 0, 0) = 999;
    source.at(0, 0, 1) = 1000;
    source.at(0, 0, 2) = 1001;
    const LensVignetteModel model{{0.4, 0.1, 0, 0, 0}, 0.5, 0.5};
    const PlaneView src = source.View(), dst = out.View();
    int32_t cancel = 0;
    ASSERT_EQ(ApplyLensVignetting(&src, &dst, &model, 1000, &cancel), 0);
    int worst = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            for (int p = 0; p < 3; ++p) {
                // The samples are promoted to int before the subtraction, so 999 - 1000 is -1 and
                // is raised to 0 instead of wrapping round to a bright value.
                const double floored = std::max(0, source.at(y, x, p) - 1000);
                const double want = std::min(65535.0, floored * Gain(model, W, H, y, x));
                // Deviations up to 0.5 count as 0 and those up to 1.5 as 1, so the limit below
                // allows one code beyond ordinary rounding.
                worst = std::max(worst, int(std::ceil(std::fabs(out.at(y, x, p) - want) - 0.5)));
            }
    EXPECT_LE(worst, 1);
    EXPECT_EQ(out.at(0, 0, 0), 0);
    EXPECT_EQ(out.at(0, 0, 1), 0);
    EXPECT_GE(out.at(0, 0, 2), 1);
}

TEST(Vignetting, ResultsWithoutWork) {
    const uint32_t W = 40, H = 30;
    RgbImage source(W, H), out(W, H), sourceCopy(W, H);
    FillTexture(source, 2);
    sourceCopy.CopyFrom(source);
    const PlaneView src = source.View(), dst = out.View();
    const LensVignetteModel zero{{0, 0, 0, 0, 0}, 0.5, 0.5};
    const LensVignetteModel strong{{0.5, 0, 0, 0, 0}, 0.5, 0.5};

    struct Row {
        const char* name;
        const LensVignetteModel* model;
        int32_t cancel;
        StatusCode expected;
        // False only skips the check: a cancelled run may already have written part of the
        // destination.
        bool destinationUntouched;
    };
    const Row rows[] = {
        {"all coefficients zero", &zero, 0, kStatusLensNothingDone, true},
        {"no model", nullptr, 0, kStatusLensFailed, true},
        {"cancel flag set", &strong, 1, kStatusLensFailed, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Refilled for each row, so samples written in an earlier row can't be mistaken for writes
        // of this one.
        out.Fill(0xA5A5);
        int32_t cancel = row.cancel;
        EXPECT_EQ(ApplyLensVignetting(&src, &dst, row.model, 0, &cancel), row.expected);
        if (row.destinationUntouched) {
            bool sentinel = true;
            for (size_t i = 0; i < out.count(); ++i) sentinel &= out.samples()[i] == 0xA5A5;
            EXPECT_TRUE(sentinel);
        }
        EXPECT_TRUE(source.SameAs(sourceCopy));
    }
}

TEST(Vignetting, ViewsOfDifferentSizesAreRefused) {
    RgbImage source(40, 30), out(40, 29);
    PlaneView src = source.View(), dst = out.View();
    const LensVignetteModel model{{0.5, 0, 0, 0, 0}, 0.5, 0.5};
    int32_t cancel = 0;
    EXPECT_EQ(ApplyLensVignetting(&src, &dst, &model, 0, &cancel), kStatusLensFailed);
    // Both views now get the same size and step, so the short step is the only thing left to
    // refuse. A row of 40 pixels needs 6 · 40 = 240 bytes and the step is 238. The height drops to
    // 29 because out has no more rows.
    dst = src;
    dst.mData = out.samples();
    dst.mStep = 6 * 40 - 2;  // rows shorter than the pixels need
    dst.mHeight = 29;
    src.mHeight = 29;
    src.mStep = dst.mStep;
    EXPECT_EQ(ApplyLensVignetting(&src, &dst, &model, 0, &cancel), kStatusLensFailed);
}

}  // namespace

namespace {

// The task keeps one buffer for every thread index it is started with, past
// 128 too, and never more threads than 128 or the budget.
TEST(VignettingTask, LimitsAndOneBufferPerThreadIndex) {
    RgbImage image(300, 20);
    FillTexture(image, 9);
    // The image wraps the samples of RgbImage without a copy, and the rectangle takes height
    // before width.
    kv_dng_buffer_image dngImage(dng_rect(20, 300), 3, ttShort, image.samples(), 0, false);
    dng_opcode_FixVignetteRadial op(dng_vignette_radial_params({0.2, 0, 0, 0, 0}, dng_point_real64(0.5, 0.5)), 0);
    // 16 lies below the cap of 128 and is passed through; 200 lies above it and has to come back
    // as 128.
    for (const int budget : {16, 200}) {
        PinnedBudget pin(budget);
        kv_lcp_inplace_vignette task(op, LensVignetteNegative(), dngImage);
        EXPECT_STREQ(task.Name(), "kv_lcp_inplace_vignette");
        EXPECT_EQ(task.MaxThreads(), uint32(std::min(budget, 128)));
        EXPECT_EQ(task.MinTaskArea(), 4096u);
        EXPECT_EQ(task.MaxTileSize(), dng_point(128, 128));
    }
    kv_lcp_inplace_vignette task(op, LensVignetteNegative(), dngImage);
    const dng_point tile(20, 128);
    task.Start(200, dngImage.Bounds(), tile, nullptr, nullptr);
    // Start was given 200 threads, so the indices on both sides of 128 and the last one, 199, must
    // work, while 200 is one too many and throws. The calls correct the same tile in place again
    // and again, so only the absence of exceptions is checked here, not the pixels.
    for (const uint32 index : {0u, 127u, 128u, 199u})
        EXPECT_NO_THROW(task.Process(index, dng_rect(0, 0, 20, 128), nullptr)) << index;
    EXPECT_THROW(task.Process(200, dng_rect(0, 0, 20, 128), nullptr), dng_exception);
}

}  // namespace
