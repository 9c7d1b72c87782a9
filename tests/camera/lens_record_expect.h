// Checks of installed lens models against the model a record was written from.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "core/lens_models.h"
#include "tests/camera/lens_fit_oracle.h"
#include "tests/camera/lens_record_writer.h"

inline constexpr double kCoefficientTolerance = 1e-8;

// How k0 of the G plane relates to the written distortion.
enum class K0Rule {
    kAsWritten,  // fitted as written
    kAdjusted,   // times 1 − A/1000
    kScaled,     // replaced by the scale step for the record's W × H
};

struct WarpExpectation {
    int planeCount = 3;
    K0Rule rule = K0Rule::kAsWritten;
    std::uint32_t adjustment = 0;
    std::uint32_t width = 0, height = 0;
    bool redFitted = true;  // R refitted from its table; otherwise it equals G
    bool blueFitted = true;
    bool identityG = false;  // G is the identity the layout installs in place of a fit
};

inline void ExpectFinite(const LensWarpModel* m) {
    if (!m) return;
    for (const auto& plane : m->mRadial)
        for (double c : plane) EXPECT_TRUE(std::isfinite(c));
    for (const auto& plane : m->mTangential)
        for (double c : plane) EXPECT_TRUE(std::isfinite(c));
    EXPECT_TRUE(std::isfinite(m->mCenterX) && std::isfinite(m->mCenterY));
    EXPECT_TRUE(m->mPlaneCount == 1 || m->mPlaneCount == 3);
    EXPECT_EQ(m->mKind, 1);
}

inline void ExpectFinite(const LensVignetteModel* m) {
    if (!m) return;
    for (double c : m->mParams) EXPECT_TRUE(std::isfinite(c));
    EXPECT_TRUE(std::isfinite(m->mCenterX) && std::isfinite(m->mCenterY));
}

inline void ExpectPlaneNear(const double* actual, const double* expected, const char* plane) {
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(actual[j], expected[j], kCoefficientTolerance) << plane << " k" << j;
}

inline void ExpectWarpMatches(const LensWarpModel* m, const LensTruth& truth, const WarpExpectation& e) {
    ASSERT_NE(m, nullptr);
    ExpectFinite(m);
    EXPECT_EQ(m->mPlaneCount, e.planeCount);
    EXPECT_EQ(m->mCenterX, 0.5);
    EXPECT_EQ(m->mCenterY, 0.5);
    for (const auto& plane : m->mTangential) {
        EXPECT_EQ(plane[0], 0.0);
        EXPECT_EQ(plane[1], 0.0);
    }
    const double* g = m->mRadial[1];
    if (e.identityG) {
        const double identity[4] = {1, 0, 0, 0};
        for (int j = 0; j < 4; ++j) EXPECT_EQ(g[j], identity[j]) << "G k" << j;
    } else {
        for (int j = 1; j < 4; ++j) EXPECT_NEAR(g[j], truth.distortion[j], kCoefficientTolerance) << "G k" << j;
        switch (e.rule) {
            case K0Rule::kAsWritten: EXPECT_NEAR(g[0], truth.distortion[0], kCoefficientTolerance) << "G k0"; break;
            case K0Rule::kAdjusted:
                EXPECT_NEAR(g[0], truth.distortion[0] * (1.0 - e.adjustment / 1000.0), kCoefficientTolerance) << "G k0";
                break;
            case K0Rule::kScaled:
                EXPECT_NEAR(g[0], ScaleBound(g, e.width, e.height), ScaleTolerance(e.width, e.height)) << "G k0";
                break;
        }
    }
    // Red and blue: the written magnification or displacement around the G
    // plane as installed, or G itself.
    const std::array<double, 4> red = CombinePlane(g, truth.red, truth.shift);
    const std::array<double, 4> blue = CombinePlane(g, truth.blue, truth.shift);
    ExpectPlaneNear(m->mRadial[0], e.redFitted ? red.data() : g, "R");
    ExpectPlaneNear(m->mRadial[2], e.blueFitted ? blue.data() : g, "B");
    for (int j = 0; j < 4; ++j) {
        if (!e.redFitted) {
            EXPECT_EQ(m->mRadial[0][j], g[j]);
        }
        if (!e.blueFitted) {
            EXPECT_EQ(m->mRadial[2][j], g[j]);
        }
    }
}

inline void ExpectVignetteMatches(const LensVignetteModel* m, const LensTruth& truth, double centerX, double centerY) {
    ASSERT_NE(m, nullptr);
    ExpectFinite(m);
    for (int j = 0; j < 5; ++j)
        EXPECT_NEAR(m->mParams[j], truth.vignette[j], kCoefficientTolerance) << "vignette k" << j;
    EXPECT_NEAR(m->mCenterX, centerX, 1e-15);
    EXPECT_NEAR(m->mCenterY, centerY, 1e-15);
}
