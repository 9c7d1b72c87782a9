// The warp parameter classes and the resampling kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "camera/lens_warp_params.h"
#include "camera/resample_kernel.h"

namespace {

// Grows nothing: the vector is created at the list's length and filled by index, so the order of
// the braces is the order of the coefficients.
dng_vector Vec(std::initializer_list<double> values) {
    dng_vector v(uint32(values.size()));
    uint32 i = 0;
    for (const double x : values) v[i++] = x;
    return v;
}

// The same coefficients fill all four array slots whatever the plane count. A row that needs
// planes to differ edits fRadParams or fTanParams on the returned object, or builds its own
// arrays.
kv_dng_warp_params_rectilinear Rectilinear(uint32 planes, std::initializer_list<double> k,
                                           std::initializer_list<double> t,
                                           dng_point_real64 center = dng_point_real64(0.5, 0.5)) {
    const dng_vector rad[4] = {Vec(k), Vec(k), Vec(k), Vec(k)};
    const dng_vector tan[4] = {Vec(t), Vec(t), Vec(t), Vec(t)};
    return kv_dng_warp_params_rectilinear(planes, rad, tan, center);
}

kv_lcp_warp_params_fisheye Fisheye(uint32 planes, std::initializer_list<double> k,
                                   dng_point_real64 center = dng_point_real64(0.5, 0.5)) {
    const dng_vector rad[4] = {Vec(k), Vec(k), Vec(k), Vec(k)};
    return kv_lcp_warp_params_fisheye(planes, rad, center);
}

template <typename F>
void ExpectDngError(F&& f, int32_t code, const char* message) {
    // Catches dng_exception alone; another exception type leaves the helper and ends the test. A
    // call that returns normally reaches ADD_FAILURE, which is non-fatal, so the checks after it
    // still run.
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), code);
        EXPECT_EQ(e.Message(), message);
    }
}

TEST(WarpParams, EdgeCases) {
    struct Row {
        const char* name;
        std::function<bool()> holds;
    };
    const Row rows[] = {
        {"identity in every plane is a no-op both ways",
         [] {
             const auto p = Rectilinear(3, {1, 0, 0, 0}, {0, 0});
             return p.IsRadNOPAll() && p.IsTanNOPAll() && p.IsNOPAll() && p.EvaluateRatio(1, 0.0) == 1.0 &&
                    p.EvaluateRatio(2, 0.7) == 1.0 && p.EvaluateRatio(0, 2.5) == 1.0;
         }},
        {"one moved plane is not a no-op",
         [] {
             auto p = Rectilinear(3, {1, 0, 0, 0}, {0, 0});
             // The radial and tangential changes sit in different planes, 2 and 1, so both All
             // checks must look past plane 0. A change of 1e-9 must already count as a move, while
             // plane 0 on its own stays a no-op.
             p.fRadParams[2][1] = 1e-9;
             p.fTanParams[1][0] = 1e-9;
             return !p.IsRadNOPAll() && !p.IsTanNOPAll() && p.IsRadNOP(0) && !p.IsRadNOP(2);
         }},
        {"rectilinear at the centre",
         [] {
             const auto p = Rectilinear(1, {0.97, 0.1, 0.2, 0.3}, {0, 0});
             return p.Evaluate(0, 0.0) == 0.0 && p.EvaluateRatio(0, 0.0) == 0.97;
         }},
        {"fisheye ratio near the centre is exactly 1",
         [] {
             // The limit of atan(r)/r times the polynomial would be 1.3 here. An exact 1 is
             // expected because tiny radii skip the coefficients, as Ratio in the reference model
             // does below a squared radius of 1e-12.
             return Fisheye(1, {1.3, 0.1, 0.1, 0}).EvaluateRatio(0, 1e-13) == 1.0;
         }},
        {"fisheye radius is the angle for k = (1, 0, 0)",
         [] {
             return Fisheye(1, {1, 0, 0, 0}).Evaluate(0, 1.0) == 0.7853981633974483;
         }},
        {"fisheye has no tangential part and never a radial no-op",
         [] {
             // Even (1, 0, 0) maps r to atan(r), so coefficients that are the identity in the
             // rectilinear model still move pixels here.
             const auto p = Fisheye(3, {1, 0, 0, 0});
             return p.IsTanNOPAll() && !p.IsRadNOP(0) && !p.IsRadNOPAll();
         }},
        {"radial gap of a pure scale",
         [] {
             return Rectilinear(1, {1.2, 0, 0, 0}, {0, 0}).MaxSrcRadiusGap(0.1) == 1.2 * 0.1 &&
                    Rectilinear(3, {1, 0, 0, 0}, {0, 0}).MaxSrcRadiusGap(0.25) == 0.25;
         }},
        {"valid plane counts are 1 to 4",
         [] {
             return !Rectilinear(0, {1, 0, 0, 0}, {0, 0}).IsValid() && Rectilinear(1, {1, 0, 0, 0}, {0, 0}).IsValid() &&
                    Rectilinear(4, {1, 0, 0, 0}, {0, 0}).IsValid() && !Rectilinear(5, {1, 0, 0, 0}, {0, 0}).IsValid() &&
                    !Fisheye(0, {1, 0, 0, 0}).IsValid() && !Fisheye(5, {1, 0, 0, 0}).IsValid();
         }},
        {"centres within [0, 1] are valid",
         [] {
             auto valid = [](double v, double h) {
                 return Rectilinear(3, {1, 0, 0, 0}, {0, 0}, dng_point_real64(v, h)).IsValid() &&
                        Fisheye(3, {1, 0, 0, 0}, dng_point_real64(v, h)).IsValid();
             };
             // NaN fails every ordered comparison, so a range check written as "below 0 or above
             // 1" would let it through; the last case requires it to be refused.
             return !valid(-0.01, 0.5) && valid(0, 0.5) && valid(1, 0.5) && !valid(1.01, 0.5) && !valid(0.5, -0.01) &&
                    valid(0.5, 0) && valid(0.5, 1) && !valid(0.5, 1.01) && !valid(std::nan(""), 0.5);
         }},
        {"coefficient counts",
         [] {
             return !Rectilinear(3, {1, 0, 0, 0}, {0}).IsValid() && !Rectilinear(3, {1, 0, 0}, {0, 0}).IsValid() &&
                    !Fisheye(3, {1, 0, 0}).IsValid();
         }},
        {"propagation copies plane 0 and keeps the count",
         [] {
             // Plane 1 starts with values of its own, planes 2 and 3 start empty, so the checks
             // tell overwritten, filled and untouched slots apart. A count of 3 reaches index 2,
             // and slot 3 must stay empty.
             const dng_vector rad[4] = {Vec({1.1, 0.2, 0, 0}), Vec({1, 0, 0, 0}), Vec({}), Vec({})};
             const dng_vector tan[4] = {Vec({0.01, 0.02}), Vec({0, 0}), Vec({}), Vec({})};
             kv_dng_warp_params_rectilinear p(1, rad, tan, dng_point_real64(0.5, 0.5));
             p.PropagateToAllPlanes(3);
             kv_lcp_warp_params_fisheye f(1, rad, dng_point_real64(0.5, 0.5));
             f.PropagateToAllPlanes(3);
             return p.fPlanes == 1 && p.fRadParams[1] == rad[0] && p.fRadParams[2] == rad[0] &&
                    p.fTanParams[1] == tan[0] && p.fTanParams[2] == tan[0] && p.fRadParams[3].IsEmpty() &&
                    f.fPlanes == 1 && f.fRadParams[2] == rad[0] && f.fRadParams[3].IsEmpty();
         }},
    };
    for (const Row& row : rows) EXPECT_TRUE(row.holds()) << row.name;

    ExpectDngError(
        [] {
            Fisheye(1, {1, 0, 0, 0}).MaxSrcRadiusGap(0.0);
        },
        kDngErrorGeneral, "maxDstGap must be positive.");
    ExpectDngError(
        [] {
            Fisheye(1, {1, 0, 0, 0})
                .EvaluateTangential(0, 0.1, dng_point_real64(0.1, 0.2), dng_point_real64(0.01, 0.04));
        },
        kDngErrorGeneral, "");
}

TEST(WarpParams, TangentialSpreadOverTheNinePoints) {
    const auto p = Rectilinear(2, {1, 0, 0, 0}, {0.013, -0.007});
    const dng_point_real64 lo(-0.55, -0.8), hi(0.45, 0.7);
    double minV = 1e300, maxV = -1e300, minH = 1e300, maxH = -1e300;
    // The nine points are the corners, the places where the axes cross the edges, and the centre.
    // The zeros matter: the vertical term peaks at (−0.55, 0.7) with 0.0235575 and is smallest at
    // the centre with 0, so corners alone would give too small a spread.
    for (const double v : {lo.v, 0.0, hi.v})
        for (const double h : {lo.h, 0.0, hi.h}) {
            const double r2 = v * v + h * h;
            const double tv = 0.013 * (r2 + 2 * v * v) - 0.007 * 2 * v * h;
            const double th = -0.007 * (r2 + 2 * h * h) + 0.013 * 2 * v * h;
            minV = std::min(minV, tv), maxV = std::max(maxV, tv);
            minH = std::min(minH, th), maxH = std::max(maxH, th);
        }
    const dng_point_real64 gap = p.MaxSrcTanGap(lo, hi);
    EXPECT_NEAR(gap.v, maxV - minV, 1e-15);
    EXPECT_NEAR(gap.h, maxH - minH, 1e-15);
    EXPECT_EQ(Fisheye(3, {1.2, 0, 0, 0}).MaxSrcTanGap(lo, hi), dng_point_real64(0, 0));
}

// The closed form against a brute-force maximum of f(r + d) − f(r) on a fine
// grid: never below it, and above it by no more than the grid can miss.
TEST(WarpParams, RadialGapMatchesBruteForce) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> u(-1, 1), gapDist(0.01, 0.35);
    // Without the last coefficient f is a fifth-degree polynomial, with it a seventh-degree one.
    // The two zero checks on k2 and k3 keep the leading coefficient alive, so each trial stays in
    // its family.
    for (const bool seventhPower : {false, true}) {
        for (int trial = 0; trial < 400; ++trial) {
            const double k0 = 1 + 0.2 * u(rng), k1 = 0.5 * u(rng);
            double k2 = 0.5 * u(rng), k3 = seventhPower ? 0.3 * u(rng) : 0.0;
            if (k2 == 0) k2 = 0.1;
            if (seventhPower && k3 == 0) k3 = 0.05;
            const auto p = Rectilinear(1, {k0, k1, k2, k3}, {0, 0});
            const double d = gapDist(rng);
            const int steps = 20000;
            // The grid ends at r = 1 − d so that r + d ends at 1, the edge of the normalised
            // radius.
            const double h = (1 - d) / steps;
            double brute = 0;
            for (int i = 0; i <= steps; ++i) {
                const double r = i * h;
                brute = std::max(brute, p.Evaluate(0, r + d) - p.Evaluate(0, r));
            }
            const double gap = p.MaxSrcRadiusGap(d);
            ASSERT_GE(gap, brute - 1e-12) << "k = " << k0 << ", " << k1 << ", " << k2 << ", " << k3 << "; d = " << d;
            // With d at least 0.01 the grid points are at most 4.95e-5 apart, so one lies within
            // 2.5e-5 of an interior peak. The loss there is second order, about 3e-10 times the
            // curvature, well under 1e-7.
            ASSERT_LE(gap, brute + 1e-7) << "k = " << k0 << ", " << k1 << ", " << k2 << ", " << k3 << "; d = " << d;
        }
    }
}

TEST(ResampleKernel, ValuesAndSymmetry) {
    const kv_dng_resample_ginseng& k = LensResampleKernel();
    EXPECT_EQ(&k, &LensResampleKernel());
    EXPECT_EQ(k.Extent(), 3.0);
    EXPECT_EQ(k.Evaluate(0.0), 1.0);
    for (const double x : {1.0, 2.0, 3.0}) {
        // sin(πx) with a rounded π is not exactly 0 at whole numbers, hence a bound instead of
        // equality.
        EXPECT_LT(std::fabs(k.Evaluate(x)), 1e-15) << x;
        EXPECT_LT(std::fabs(k.Evaluate(-x)), 1e-15) << x;
    }
    for (double x = 0.01; x < 3.0; x += 0.0137) EXPECT_EQ(k.Evaluate(x), k.Evaluate(-x)) << x;
}

TEST(ResampleKernel, JincAgainstTheBesselFunction) {
    // J1(πt)/t tends to π/2 as t goes to 0; the function has to return that limit, since the
    // formula itself is 0/0 there.
    EXPECT_EQ(EvaluateJinc(0.0), 1.5707963267948966);
    // t runs to 4, so πt reaches about 12.6 and the sweep covers both sides of the switch at 8.
    for (int i = 1; i <= 4000; ++i) {
        const double t = i * 0.001;
        const double want = std::cyl_bessel_j(1.0, M_PI * t) / t;
        ASSERT_NEAR(EvaluateJinc(t), want, 1e-10) << "t = " << t;
        ASSERT_EQ(EvaluateJinc(-t), EvaluateJinc(t)) << "t = " << t;
    }
    // The two approximations meet at |πt| = 8.
    const double edge = 8.0 / M_PI;
    // Points 1e-13 either side of 8/π ≈ 2.546 have practically the same true value, so a larger
    // difference would be a step between the two approximations.
    EXPECT_NEAR(EvaluateJinc(edge - 1e-13), EvaluateJinc(edge + 1e-13), 1e-10);
    for (const double t : {edge - 1e-9, edge - 1e-6, edge + 1e-9, edge + 1e-6})
        EXPECT_NEAR(EvaluateJinc(t), std::cyl_bessel_j(1.0, M_PI * t) / t, 1e-10) << t;
}

}  // namespace
