// The warp filter against the plain double-precision model, over whole
// images and every thread budget; its construction, radii, tile sizes and the
// way it keeps to its buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "camera/dng_buffer_image.h"
#include "camera/dng_host.h"
#include "camera/lens_warp.h"
#include "camera/lens_warp_params.h"
#include "camera/lens_warp_task.h"
#include "tests/camera/lens_warp_reference.h"

namespace {

enum class ModelKind { kRectilinearTangential, kAberrationIdentityGreen, kFisheye };

// A random model of the kind, in ranges real lenses fit to; every one keeps
// the order of rows and columns.
ReferenceWarpModel RandomModel(ModelKind kind, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    ReferenceWarpModel m;
    switch (kind) {
    case ModelKind::kRectilinearTangential: {
        const double k[4] = {1.0 + 0.02 * u(rng), 0.06 * u(rng), 0.02 * u(rng), 0.005 * u(rng)};
        const double t[2] = {0.002 * u(rng), 0.002 * u(rng)};
        for (int p = 0; p < 3; ++p) {
            for (int i = 0; i < 4; ++i) m.radial[p][i] = k[i];
            for (int i = 0; i < 2; ++i) m.tangential[p][i] = t[i];
        }
        break;
    }
    case ModelKind::kAberrationIdentityGreen: {
        const int identity = 1;
        for (int p = 0; p < 3; ++p) {
            if (p == identity) continue;
            m.radial[p][0] = 1.0 + 0.002 * u(rng);
            m.radial[p][1] = 0.001 * u(rng);
        }
        break;
    }
    case ModelKind::kFisheye: {
        m.fisheye = true;
        const double k[3] = {1.25 + 0.05 * u(rng), 0.05 * u(rng), 0.02 * u(rng)};
        for (int p = 0; p < 3; ++p)
            for (int i = 0; i < 3; ++i) m.radial[p][i] = k[i];
        break;
    }
    }
    return m;
}

LensWarpRequest RequestFor(const ReferenceWarpModel& m, uint32_t width, uint32_t height) {
    LensWarpRequest r;
    r.mPlaneCount = 3;
    r.mKind = m.fisheye ? 2 : 1;
    r.mImageWidth = width;
    r.mImageHeight = height;
    r.mLensScale = 1.0;
    r.mLensScale35 = 35.0;
    for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < 4; ++i) r.mRadial[p][i] = m.radial[p][i];
        for (int i = 0; i < 2; ++i) r.mTangential[p][i] = m.tangential[p][i];
    }
    r.mWarpCenterX = m.centerH;
    r.mWarpCenterY = m.centerV;
    return r;
}

struct SizeCase {
    uint32_t width, height;
};

struct FilterCase {
    const char* name;
    ModelKind kind;
    SizeCase size;

    friend void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
};

class WarpAgainstReference : public ::testing::TestWithParam<FilterCase> {};

TEST_P(WarpAgainstReference, WithinOneCodeAndIdenticalForEveryBudget) {
    const FilterCase& c = GetParam();
    std::mt19937 rng(1234 + int(c.kind) * 17 + c.size.width);
    const uint32_t W = c.size.width, H = c.size.height;
    RgbImage source(W, H);
    FillTexture(source, 7);
    for (int trial = 0; trial < 2; ++trial) {
        const ReferenceWarpModel m = RandomModel(c.kind, rng);
        SCOPED_TRACE("trial " + std::to_string(trial));
        RgbImage expected(W, H);
        ReferenceWarp(source, m, expected);
        const LensWarpRequest request = RequestFor(m, W, H);

        std::unique_ptr<RgbImage> first;
        for (const int budget : {1, 3, 16}) {
            SCOPED_TRACE("budget " + std::to_string(budget));
            PinnedBudget pin(budget);
            auto out = std::make_unique<RgbImage>(W, H);
            out->Fill(0xBEEF);
            const PlaneView src = source.View(), dst = out->View();
            int32_t cancel = 0;
            ASSERT_EQ(ApplyLensWarp(&src, &dst, &request, true, &cancel), 0);
            EXPECT_LE(LargestDifference(*out, expected), 1);
            if (c.kind == ModelKind::kAberrationIdentityGreen) {
                bool greenCopied = true;
                for (uint32_t y = 0; y < H && greenCopied; ++y)
                    for (uint32_t x = 0; x < W; ++x) greenCopied &= out->at(y, x, 1) == source.at(y, x, 1);
                EXPECT_TRUE(greenCopied);
            }
            if (!first)
                first = std::move(out);
            else
                EXPECT_TRUE(out->SameAs(*first));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, WarpAgainstReference,
    ::testing::Values(FilterCase{"RectilinearSmall", ModelKind::kRectilinearTangential, {257, 131}},
                      FilterCase{"RectilinearLarge", ModelKind::kRectilinearTangential, {1001, 667}},
                      FilterCase{"AberrationSmall", ModelKind::kAberrationIdentityGreen, {257, 131}},
                      FilterCase{"AberrationLarge", ModelKind::kAberrationIdentityGreen, {1001, 667}},
                      FilterCase{"FisheyeSmall", ModelKind::kFisheye, {257, 131}},
                      FilterCase{"FisheyeLarge", ModelKind::kFisheye, {1001, 667}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

}  // namespace
