/*
 * Checks how the distortion scale is chosen, how warp and vignetting coefficients are fitted to
 * radial samples, and how models are put into a caller's slots. Scales are held against worked
 * values and the closed form in lens_fit_oracle.h; fits are fed samples of a known polynomial and
 * must return its coefficients. The install tests work on slots that own their models, and some
 * replace the allocator, which is shared state that the fixture resets after each test.
 */
#include "raw/lens_fitting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "tests/camera/lens_fit_oracle.h"

namespace {

// ---- Scale step -------------------------------------------------------------

struct ScaleCase {
    const char* name;
    // k[0] is the starting scale. It survives only when the other three are zero; otherwise the
    // result replaces it.
    double k[4];
    double expected;      // k0 afterwards, within the bisection tolerance
    bool boundReachable;  // the three points can be kept inside at all
};

// 6000 × 4000: tolerance 1/7211.1, edge midpoints at a² = 9/13 and b² = 4/13.
const ScaleCase kScaleCases[] = {
    {"NoHigherTermsKeepsK0", {0.9, 0, 0, 0}, 0.9, true},
    {"BarrelTopAndBottomBind", {1, -0.05, 0, 0}, 1.0 + 0.05 * 4.0 / 13.0, true},
    {"PincushionCornerBinds", {1, 0.05, 0, 0}, 0.95, true},
    {"SeventhPowerOnly", {1, 0, 0, -0.1}, 1.0 + 0.1 * (4.0 / 13) * (4.0 / 13) * (4.0 / 13), true},
    {"MixedTerms", {1, 0.03, -0.06, 0.01}, 0.9961584, true},
    {"EvenTheFloorBreaksIt", {1, 2, 0, 0}, 0.001, false},
    {"NothingBreaksUpToTwo", {1, -4, 0, 0}, 2.0, true},
};

class DistortionScale : public ::testing::TestWithParam<ScaleCase> {};

// Each of the three points limits k0 to 1 minus its higher terms, and the smallest limit wins. For
// k1 = -0.05 the limits are 1.05 at the corner, 1.0346 at the side midpoint and 1.0154 at the top,
// so the top binds. For k1 = +0.05 they are 0.95, 0.9654 and 0.9846, so the corner binds.
TEST_P(DistortionScale, LargestScaleKeepingCornerAndMidpointsInside) {
    const ScaleCase& c = GetParam();
    const std::uint32_t w = 6000, h = 4000;
    const double tol = ScaleTolerance(w, h);
    double k[4] = {c.k[0], c.k[1], c.k[2], c.k[3]};
    ASSERT_TRUE(FitDistortionScale(k, w, h));
    EXPECT_EQ(k[1], c.k[1]);
    EXPECT_EQ(k[2], c.k[2]);
    EXPECT_EQ(k[3], c.k[3]);
    // With no higher terms k0 is left exactly as given, hence no tolerance. The checks below would
    // fail here: the bound is 1 while the case keeps 0.9.
    if (c.k[1] == 0 && c.k[2] == 0 && c.k[3] == 0) {
        EXPECT_EQ(k[0], c.expected);
        return;
    }
    EXPECT_NEAR(k[0], c.expected, tol);
    // ScaleBound does not read k[0], so passing the coefficients after the fit gives the same
    // bound as before it.
    EXPECT_NEAR(k[0], ScaleBound(k, w, h), tol);
    EXPECT_GE(k[0], 0.001);
    EXPECT_LE(k[0], 2.0);
    // For k1 = 2 the limit at the corner is 1 - 2 = -1, which is raised to the floor of 0.001. The
    // corner's source then still lies at 2.001, so this check cannot hold for that case.
    if (c.boundReachable) {
        // The result lies at most a tolerance beyond the bound.
        const double diag = std::sqrt(double(w) * w + double(h) * h);
        // The slack is scaled by r because an error in k0 moves the source radius by that error
        // times r.
        for (double r : {1.0, w / diag, h / diag}) EXPECT_LE(WarpAt(k, r), r + tol * r) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(SixThousandByFourThousand, DistortionScale, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DistortionScaleSize, NeedsSomeImageSize) {
    double k[4] = {1, -0.05, 0, 0};
    // Without a diagonal there is no radius to normalise by, so the call refuses and leaves k0
    // alone.
    EXPECT_FALSE(FitDistortionScale(k, 0, 0));
    EXPECT_EQ(k[0], 1.0);
    // A single zero side leaves one midpoint at the centre: still finite.
    for (auto [w, h] : {std::pair{0u, 4000u}, std::pair{6000u, 0u}}) {
        double k1[4] = {1, -0.05, 0, 0};
        // For 0×4000 the diagonal is 4000, so the radii are 1, 0 and 1 and the bound is 1.05. The
        // point at radius 0 sets no limit, as it maps to itself under any scale.
        ASSERT_TRUE(FitDistortionScale(k1, w, h));
        EXPECT_TRUE(std::isfinite(k1[0]));
        EXPECT_NEAR(k1[0], ScaleBound(k1, w, h), ScaleTolerance(w, h));
    }
    double identity[4] = {1, 0, 0, 0};
    // Having no higher terms is settled before the size matters, so an identity succeeds even for
    // an empty image.
    EXPECT_TRUE(FitDistortionScale(identity, 0, 0));
    EXPECT_EQ(identity[0], 1.0);
}

// ---- Fits -------------------------------------------------------------------

RadialSampleTable WarpTable(const std::vector<double>& radii, const double k[4]) {
    // The sample value is the source radius itself, not its ratio to r, so a sample at r = 0 is
    // well defined.
    RadialSampleTable t;
    for (double r : radii) t.Add(r, WarpAt(k, r));
    return t;
}

// Eight exact samples for four unknowns, so the least-squares solution is k itself up to rounding.
// The sample at 0 adds nothing, since every term of the polynomial vanishes there.
TEST(WarpFit, RecoversPolynomialFromUnevenRadii) {
    const double k[4] = {0.98, -0.07, 0.04, -0.012};
    const RadialSampleTable t = WarpTable({0, 0.05, 0.13, 0.4, 0.41, 0.77, 0.93, 1.2}, k);
    double fit[4];
    ASSERT_TRUE(FitWarpCoefficients(t, fit));
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(fit[j], k[j], 1e-10) << j;
}

TEST(VignetteFit, RecoversPolynomialFromUnevenRadii) {
    const double k[5] = {0.31, -0.12, 0.2, 0.05, -0.03};
    RadialSampleTable t;
    for (double r : {0.0, 0.1, 0.25, 0.5, 0.6, 0.8, 0.95, 1.0, 1.3}) {
        // The vignetting polynomial has no constant term and starts at r², so its value at the
        // centre is always zero.
        const double q = r * r;
        t.Add(r, q * (k[0] + q * (k[1] + q * (k[2] + q * (k[3] + q * k[4])))));
    }
    double fit[5];
    ASSERT_TRUE(FitVignetteCoefficients(t, fit));
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(fit[j], k[j], 1e-9) << j;
}

// Fewer distinct non-zero radii than unknowns leave the system singular (or
// nearly so, where rounding hides it): no fit.
struct RankCase {
    const char* name;
    std::vector<double> radii;
    bool warpFits;
    bool vignetteFits;
};

// A zero radius says nothing about any coefficient and a repeated one adds no equation.
// FourOfSixZero therefore has just 0.3 and 0.9 to offer. FourDistinctAndZero has four useful
// radii, enough for the warp's four unknowns but not for the five of the vignetting.
const RankCase kRankCases[] = {
    {"Empty", {}, false, false},
    {"AllRadiiEqual", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, false, false},
    {"FourOfSixZero", {0, 0, 0.3, 0, 0.9, 0}, false, false},
    {"ThreeDistinctRepeated", {0, 0.2, 0.2, 0.6, 0.6, 1.0, 1.0, 0.2}, false, false},
    {"FourDistinctAndZero", {0, 0.25, 0.5, 0.75, 1.0, 0.5}, true, false},
    {"FiveDistinct", {0.2, 0.4, 0.6, 0.8, 1.0}, true, true},
};

class FitRank : public ::testing::TestWithParam<RankCase> {};

TEST_P(FitRank, NeedsAsManyDistinctRadiiAsUnknowns) {
    const RankCase& c = GetParam();
    RadialSampleTable t;
    // The same table goes to both fits although its values follow an odd polynomial. Whether a fit
    // exists depends on the radii here, so the fitted values need only be finite.
    for (double r : c.radii) t.Add(r, 0.3 * r + 0.1 * r * r * r);
    // The nines are markers: a refused fit must leave its output untouched.
    double w[4] = {9, 9, 9, 9}, v[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(FitWarpCoefficients(t, w), c.warpFits);
    EXPECT_EQ(FitVignetteCoefficients(t, v), c.vignetteFits);
    for (double x : w) EXPECT_TRUE(c.warpFits ? std::isfinite(x) : x == 9);
    for (double x : v) EXPECT_TRUE(c.vignetteFits ? std::isfinite(x) : x == 9);
}

INSTANTIATE_TEST_SUITE_P(Tables, FitRank, ::testing::ValuesIn(kRankCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WarpFit, NonFiniteSampleGivesNoFit) {
    const double k[4] = {1, -0.05, 0, 0};
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        RadialSampleTable t = WarpTable({0.2, 0.4, 0.6, 0.8, 1.0}, k);
        // Written straight into the table after it was filled, so the value reaches the fit as it
        // is.
        t.mSamples[2].y = bad;
        double fit[4] = {};
        EXPECT_FALSE(FitWarpCoefficients(t, fit));
        // Rebuilt so that the bad radius is the sole fault in the table; the bad value above would
        // otherwise cause the refusal by itself.
        t = WarpTable({0.2, 0.4, 0.6, 0.8, 1.0}, k);
        t.mSamples[3].r = bad;
        EXPECT_FALSE(FitWarpCoefficients(t, fit));
    }
}

TEST(WarpFit, OverfullTableGivesNoFit) {
    const double k[4] = {1, -0.05, 0, 0};
    RadialSampleTable t;
    // The loop runs one past the capacity. The count stays at the maximum, yet the fit must still
    // refuse, so a table that lost a sample has to be told from one that is exactly full.
    for (int i = 0; i <= kMaxRadialSamples; ++i) t.Add(i / 100.0, WarpAt(k, i / 100.0));
    EXPECT_EQ(t.mCount, kMaxRadialSamples);
    double fit[4];
    EXPECT_FALSE(FitWarpCoefficients(t, fit));
}

// ---- Installing models ------------------------------------------------------

struct Slots {
    LensWarpModel* warp = nullptr;
    LensVignetteModel* vignette = nullptr;
    // Frees with std::free because the models come from calloc. An empty slot is fine, as free
    // ignores null.
    ~Slots() {
        std::free(warp);
        std::free(vignette);
    }
    // Hands out the addresses of the two pointers, so the install functions can replace a model in
    // place. The result must not outlive this object.
    LensModelSlots Get() { return {&warp, &vignette}; }
};

int gAllocations = 0;
void* CountingCalloc(std::size_t n, std::size_t size) {
    ++gAllocations;
    return std::calloc(n, size);
}
void* FailingCalloc(std::size_t, std::size_t) { return nullptr; }

class InstallModels : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a counting or failing allocator cannot leak
    // into the next test.
    void TearDown() override { SetLensModelAllocatorForTesting(nullptr); }
};

TEST_F(InstallModels, WarpModelFillsEveryPlaneAndReplacesTheLastOne) {
    Slots s;
    const double k1[4] = {0.98, -0.02, 0.01, 0.001};
    InstallWarpModel(s.Get(), 1, k1);
    ASSERT_NE(s.warp, nullptr);
    // Differs from k1 in every coefficient, so anything left over from the first model would show.
    const double k2[4] = {1.01, 0.03, 0, -0.002};
    InstallWarpModel(s.Get(), 3, k2);  // the first model is released (leak check)
    ASSERT_NE(s.warp, nullptr);
    EXPECT_EQ(s.warp->mPlaneCount, 3);
    EXPECT_EQ(s.warp->mKind, 1);
    for (int p = 0; p < 3; ++p) {
        for (int j = 0; j < 4; ++j) EXPECT_EQ(s.warp->mRadial[p][j], k2[j]);
        EXPECT_EQ(s.warp->mTangential[p][0], 0.0);
        EXPECT_EQ(s.warp->mTangential[p][1], 0.0);
    }
    EXPECT_EQ(s.warp->mCenterX, 0.5);
    EXPECT_EQ(s.warp->mCenterY, 0.5);
}

TEST_F(InstallModels, SetWarpPlaneTurnsOnePlaneIntoThree) {
    Slots s;
    const double rb[4] = {1.001, 0, 0, 0};
    SetWarpPlane(s.Get(), 0, rb);  // no model: nothing happens
    EXPECT_EQ(s.warp, nullptr);

    const double g[4] = {0.97, -0.03, 0, 0};
    InstallWarpModel(s.Get(), 1, g);
    // The model has one plane until now. Setting plane 2 makes it three, and the other two must
    // hold the shared coefficients, or they would become meaningless once they are read
    // separately.
    SetWarpPlane(s.Get(), 2, rb);
    EXPECT_EQ(s.warp->mPlaneCount, 3);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(s.warp->mRadial[0][j], g[j]);  // not refitted yet
        EXPECT_EQ(s.warp->mRadial[1][j], g[j]);
        EXPECT_EQ(s.warp->mRadial[2][j], rb[j]);
    }
}

TEST_F(InstallModels, IdentityAndVignetteModels) {
    Slots s;
    InstallIdentityWarpModel(s.Get());
    ASSERT_NE(s.warp, nullptr);
    EXPECT_EQ(s.warp->mPlaneCount, 3);
    for (int p = 0; p < 3; ++p)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(s.warp->mRadial[p][j], j == 0 ? 1.0 : 0.0);

    const double k[5] = {0.2, -0.1, 0.05, 0, 0.01};
    InstallVignetteModel(s.Get(), k, 0.51, 0.49);
    // Same coefficients with another centre, so the checks on the centre tell the second model
    // from the first.
    InstallVignetteModel(s.Get(), k, 0.52, 0.48);
    ASSERT_NE(s.vignette, nullptr);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(s.vignette->mParams[j], k[j]);
    EXPECT_EQ(s.vignette->mCenterX, 0.52);
    EXPECT_EQ(s.vignette->mCenterY, 0.48);
}

TEST_F(InstallModels, UsesTheConfiguredAllocatorOncePerModel) {
    Slots s;
    gAllocations = 0;
    SetLensModelAllocatorForTesting(CountingCalloc);
    const double k[5] = {};
    InstallIdentityWarpModel(s.Get());
    InstallVignetteModel(s.Get(), k, 0.5, 0.5);
    const double rb[4] = {1, 0, 0, 0};
    SetWarpPlane(s.Get(), 0, rb);
    // One allocation for each installed model. SetWarpPlane changes the existing warp model in
    // place and adds none.
    EXPECT_EQ(gAllocations, 2);
}

TEST_F(InstallModels, FailedAllocationReleasesTheOldModelAndLeavesNull) {
    Slots s;
    const double k[4] = {1, -0.05, 0, 0};
    const double v[5] = {0.1, 0, 0, 0, 0};
    InstallWarpModel(s.Get(), 3, k);
    InstallVignetteModel(s.Get(), v, 0.5, 0.5);
    // Set after the first two installs, so that both slots hold real models when allocation starts
    // to fail.
    SetLensModelAllocatorForTesting(FailingCalloc);
    InstallWarpModel(s.Get(), 1, k);
    InstallVignetteModel(s.Get(), v, 0.5, 0.5);
    // Null matters as much as the release: the slots' destructor frees whatever they hold, so a
    // stale pointer would be freed twice.
    EXPECT_EQ(s.warp, nullptr);
    EXPECT_EQ(s.vignette, nullptr);
    SetWarpPlane(s.Get(), 2, k);
    EXPECT_EQ(s.warp, nullptr);
}

}  // namespace
