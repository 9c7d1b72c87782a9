// The warp step's results, its two scale modes, and both lens steps when a
// worker thread throws or two workers run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "camera/lens_vignette.h"
#include "camera/lens_warp.h"
#include "camera/lens_warp_params.h"
#include "camera/lens_warp_task.h"
#include "tests/camera/lens_warp_reference.h"

namespace {

// Turns a reference model into a request with both centres equal and X taken from the horizontal
// fraction. Two things are not carried over: the fisheye flag, which the caller expresses through
// kind, and the model's normalisation radii, which a test must set in mNormRadius itself.
LensWarpRequest Request(const ReferenceWarpModel& m, uint32_t width, uint32_t height, uint8_t kind) {
    LensWarpRequest r;
    r.mPlaneCount = 3;
    r.mKind = kind;
    r.mLensScale = 1.0;
    r.mLensScale35 = 35.0;
    r.mImageWidth = width;
    r.mImageHeight = height;
    // The size is taken from the destination, so the request's arrays and the model's must have
    // the same shape: three planes of four radial and two tangential doubles.
    std::memcpy(r.mRadial, m.radial, sizeof r.mRadial);
    std::memcpy(r.mTangential, m.tangential, sizeof r.mTangential);
    r.mCenterX = r.mWarpCenterX = m.centerH;
    r.mCenterY = r.mWarpCenterY = m.centerV;
    return r;
}

bool AllEqual(const RgbImage& image, uint16_t value) {
    for (size_t i = 0; i < image.count(); ++i)
        if (image.samples()[i] != value) return false;
    return true;
}

TEST(WarpStep, ResultsThatWriteNothing) {
    const uint32_t W = 64, H = 48;
    RgbImage source(W, H), out(W, H), sourceCopy(W, H);
    FillTexture(source, 1);
    sourceCopy.CopyFrom(source);
    const PlaneView src = source.View(), dst = out.View();
    ReferenceWarpModel barrel;
    // A warp that moves pixels in every plane, so that in the rows built from it only the one
    // changed field or argument can be what stops the step.
    for (int p = 0; p < 3; ++p) barrel.radial[p][1] = -0.05;
    const LensWarpRequest moving = Request(barrel, W, H, 1);

    struct Row {
        const char* name;
        LensWarpRequest request;
        bool noRequest;
        bool keepScale;
        int32_t cancel;
        StatusCode expected;
    };
    LensWarpRequest twoPlanes = moving;
    twoPlanes.mPlaneCount = 2;
    LensWarpRequest zeroPlanes = moving;
    zeroPlanes.mPlaneCount = 0;
    const LensWarpRequest identity = Request(ReferenceWarpModel(), W, H, 1);
    LensWarpRequest kindFive = moving;
    kindFive.mKind = 5;
    const Row rows[] = {
        {"no request", moving, true, true, 0, kStatusLensFailed},
        {"two planes", twoPlanes, false, true, 0, kStatusLensBadPlaneCount},
        {"no planes", zeroPlanes, false, true, 0, kStatusLensBadPlaneCount},
        {"identity in every plane", identity, false, true, 0, kStatusLensNothingDone},
        {"fitted-scale mode with kind 5", kindFive, false, false, 0, kStatusLensNothingDone},
        {"cancel flag set before the call", moving, false, true, 1, kStatusLensFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh pattern before each row, so a write by one row cannot be mistaken for, or hidden
        // by, that of another.
        out.Fill(0x5A5A);
        int32_t cancel = row.cancel;
        EXPECT_EQ(ApplyLensWarp(&src, &dst, row.noRequest ? nullptr : &row.request, row.keepScale, &cancel),
                  row.expected);
        // For the cancelled row only the status and the source are checked; what the output holds
        // then is left open.
        if (row.cancel == 0) {
            EXPECT_TRUE(AllEqual(out, 0x5A5A));
        }
        EXPECT_TRUE(source.SameAs(sourceCopy));
    }
}

// Kinds other than 2 are rectilinear; 2 is the fisheye. Coefficients that
// mean very different warps in the two models tell them apart.
TEST(WarpStep, KindSelectsTheModel) {
    const uint32_t W = 240, H = 160;
    RgbImage source(W, H);
    FillTexture(source, 4);
    ReferenceWarpModel rect;
    for (int p = 0; p < 3; ++p) {
        rect.radial[p][0] = 1.25;
        // At the farthest corner, r = 1, the rectilinear ratio is 1.25 + 0.05 + 0.01 = 1.31. The
        // fisheye gives 0.785 × (1.25 + 0.031 + 0.004), about 1.009. On a corner 144 pixels from
        // the centre that is some 43 pixels of difference.
        rect.radial[p][1] = 0.05;
        rect.radial[p][2] = 0.01;
    }
    ReferenceWarpModel fisheye = rect;
    fisheye.fisheye = true;
    RgbImage asRect(W, H), asFisheye(W, H), out(W, H);
    ReferenceWarp(source, rect, asRect);
    ReferenceWarp(source, fisheye, asFisheye);
    // Proves that the two references really differ; without it, a match within one code below
    // would not show which model ran.
    ASSERT_GT(LargestDifference(asRect, asFisheye), 1000);
    for (const uint8_t kind : {0, 1, 2, 3}) {
        const LensWarpRequest r = Request(rect, W, H, kind);
        const PlaneView src = source.View(), dst = out.View();
        int32_t cancel = 0;
        ASSERT_EQ(ApplyLensWarp(&src, &dst, &r, true, &cancel), 0);
        EXPECT_LE(LargestDifference(out, kind == 2 ? asFisheye : asRect), 1) << "kind " << int(kind);
    }
}

// Images smaller than a window and a tile edge's worth of pixels.
TEST(WarpStep, TinyImages) {
    ReferenceWarpModel m;
    for (int p = 0; p < 3; ++p) m.radial[p][1] = -0.2;
    m.radial[2][0] = 1.01;
    struct Size {
        uint32_t w, h;
    };
    // In the 1 × 1 image the centre is at 0.5 and the only pixel is at the farthest-corner radius,
    // so planes 0 and 1 have ratio 1 − 0.2 = 0.8 and read from 0.5 − 0.4 = 0.1. The window around
    // it lies almost wholly outside, and edge repetition must return the single pixel.
    for (const Size size : {Size{1, 1}, Size{2, 5}, Size{7, 3}, Size{129, 2}}) {
        RgbImage source(size.w, size.h), out(size.w, size.h), expected(size.w, size.h);
        FillTexture(source, 10);
        ReferenceWarp(source, m, expected);
        const LensWarpRequest r = Request(m, size.w, size.h, 1);
        const PlaneView src = source.View(), dst = out.View();
        int32_t cancel = 0;
        ASSERT_EQ(ApplyLensWarp(&src, &dst, &r, true, &cancel), 0) << size.w << " x " << size.h;
        EXPECT_LE(LargestDifference(out, expected), 1) << size.w << " x " << size.h;
    }
}

// With radius −1 and the centre in the middle, both radii are half the
// diagonal: 400 pixels on a 640 × 480 image.
TEST(WarpStep, FarthestCornerRadiusIsHalfTheDiagonal) {
    const uint32_t W = 640, H = 480;
    RgbImage source(W, H), out(W, H), expected(W, H);
    FillTexture(source, 6);
    ReferenceWarpModel m;
    for (int p = 0; p < 3; ++p) m.radial[p][1] = -0.07;
    // The reference gets hypot(320, 240) = 400 outright instead of searching for the corner
    // itself, so the step's own radius is checked against a known number and not against the same
    // rule.
    m.normRadiusV = m.normRadiusH = 400.0;
    ReferenceWarp(source, m, expected);
    const LensWarpRequest r = Request(m, W, H, 1);
    const PlaneView src = source.View(), dst = out.View();
    int32_t cancel = 0;
    ASSERT_EQ(ApplyLensWarp(&src, &dst, &r, true, &cancel), 0);
    EXPECT_LE(LargestDifference(out, expected), 1);
}

// Radius requests of 0 or more take the focal radius rule: radii in units of
// the larger side, scaled by the reference factor over the size factor.
TEST(WarpStep, FocalRadiusRule) {
    const uint32_t W = 300, H = 200;
    RgbImage source(W, H), out(W, H), expected(W, H);
    FillTexture(source, 7);
    struct Row {
        const char* name;
        double radius1, radius2, sizeFactor, focalTerm, referenceFactor;
        double expectedV, expectedH;  // pixels
    };
    // The larger side is 300 pixels. Row one: 0.6 × 300 = 180 and 0.5 × 300 = 150. Row two: 675 is
    // 2.25 times the side. Row three: 0.4 and 0.3 give 120 and 90, doubled by 3.0 / 1.5 to 240 and
    // 180. Row four: a reference factor of 0.5 below a size factor of 1 does not shrink the radii,
    // and the second radius follows the first.
    const Row rows[] = {
        {"both radii given", 0.6, 0.5, 1.0, 35.0, 0.0, 150.0, 180.0},
        {"radius 0 takes the focal product", 0.0, 0.0, 1.5, 52.5, 0.0, 675.0, 675.0},
        {"reference factor above the size factor", 0.4, 0.3, 1.5, 52.5, 3.0, 180.0, 240.0},
        {"no size factor and no focal term count as 1", 0.0, -1.0, 0.0, 0.0, 0.5, 300.0, 300.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReferenceWarpModel m;
        for (int p = 0; p < 3; ++p) m.radial[p][1] = -0.05;
        // Gives plane 0 a warp of its own, so planes that were swapped or shared would show.
        m.radial[0][0] = 1.002;
        LensWarpRequest r = Request(m, W, H, 1);
        // The first radius is the horizontal one and the second the vertical one, while the
        // expected columns list vertical first.
        r.mNormRadius[0] = row.radius1;
        r.mNormRadius[1] = row.radius2;
        r.mLensScale = row.sizeFactor;
        r.mLensScale35 = row.focalTerm;
        r.mReferenceFactor = row.referenceFactor;
        m.normRadiusV = row.expectedV;
        m.normRadiusH = row.expectedH;
        ReferenceWarp(source, m, expected);
        const PlaneView src = source.View(), dst = out.View();
        int32_t cancel = 0;
        ASSERT_EQ(ApplyLensWarp(&src, &dst, &r, true, &cancel), 0);
        EXPECT_LE(LargestDifference(out, expected), 1);
    }
}

TEST(WarpStep, FittedScaleModeRescalesAboutTheModelCentre) {
    const uint32_t W = 300, H = 200;
    RgbImage source(W, H), out(W, H), expected(W, H);
    FillTexture(source, 8);
    ReferenceWarpModel m;
    // The ratio at the farthest corner is 1 + 0.06 = 1.06, which puts its source outside the
    // image; the fit has to bring the scale below 1.
    for (int p = 0; p < 3; ++p) m.radial[p][1] = 0.06;  // pincushion: corners would fall outside
    m.centerH = 0.52;
    m.centerV = 0.47;
    LensWarpRequest r = Request(m, W, H, 1);
    // Differs from the model centre of (0.52, 0.47) on purpose: a step that used these fields in
    // fitted mode would miss the reference.
    r.mWarpCenterX = r.mWarpCenterY = 0.5;  // the fitted mode takes the model centre
    const double R = ReferenceFarthestCorner(m, W, H);
    const double s = FitWarpScale(r, true, W, H, R);
    ASSERT_LT(s, 1.0);
    // The fitted scale multiplies the first radial coefficient only; the cubic term keeps its
    // 0.06. The scale depends on R, so the same R is then given to the reference as its radius.
    for (int p = 0; p < 3; ++p) m.radial[p][0] *= s;
    m.normRadiusV = m.normRadiusH = R;
    ReferenceWarp(source, m, expected);
    const PlaneView src = source.View(), dst = out.View();
    int32_t cancel = 0;
    ASSERT_EQ(ApplyLensWarp(&src, &dst, &r, false, &cancel), 0);
    EXPECT_LE(LargestDifference(out, expected), 1);
}

TEST(WarpStep, FitWarpScaleBounds) {
    LensWarpRequest r;
    r.mPlaneCount = 1;
    r.mCenterX = r.mCenterY = 0.5;
    const double W = 600, H = 400, M = 600, R = std::hypot(300.0, 200.0);
    r.mRadial[0][1] = -0.1;  // barrel: every scale up to the top fits
    // Here M = 600, so the ceiling is 2 × 592 / 600, about 1.973. The result must stay under it,
    // yet above 1, because a barrel leaves room to enlarge.
    EXPECT_LT(FitWarpScale(r, true, W, H, R), 2 * (M - 8) / M);
    EXPECT_GT(FitWarpScale(r, true, W, H, R), 1.0);
    // At the corner the coefficient alone gives a ratio of 100, so no trial fits and the result is
    // the bottom of the range: 0.001 × 592 / 600 with the flag set, and 0.001 × 344 / 600 without
    // it.
    r.mRadial[0][1] = 100.0;  // every trial maps outside
    EXPECT_EQ(FitWarpScale(r, true, W, H, R), 0.001 * (M - 8) / M);
    EXPECT_EQ(FitWarpScale(r, false, W, H, R), 0.001 * (M - 256) / M);
}

TEST(WarpStep, WarpedImageExtentIsTheFilterPosition) {
    ReferenceWarpModel m;
    m.centerV = 0.4;
    m.centerH = 0.55;
    dng_vector rad[3], tan[3];
    for (int p = 0; p < 3; ++p) {
        m.radial[p][1] = -0.1;
        m.radial[p][2] = 0.02;
        rad[p] = dng_vector(4);
        for (uint32 i = 0; i < 4; ++i) rad[p][i] = m.radial[p][i];
        // The tangential pair is not assigned; the comparison needs it to be zero, as it is in the
        // model.
        tan[p] = dng_vector(2);
    }
    const kv_dng_warp_params_rectilinear params(3, rad, tan, dng_point_real64(m.centerV, m.centerH));
    const uint32_t W = 500, H = 300;
    for (const double radius : {0.0, 250.0}) {
        m.normRadiusV = m.normRadiusH = radius;
        for (const dng_point_real64 point : {dng_point_real64(0, 0), dng_point_real64(H, W),
                                             dng_point_real64(H * 0.5, W), dng_point_real64(123.5, 77.25)}) {
            // The size is passed with fractions while the reference takes whole pixels. A match
            // within 1e-9 therefore requires the fractions to be dropped: 0.75 extra columns would
            // move the centre by 0.41 pixels.
            const dng_point_real64 got = WarpedImageExtent(params, point, W + 0.75, H + 0.5, radius);
            const ReferencePoint want = ReferencePosition(m, 0, point.v, point.h, W, H);
            EXPECT_NEAR(got.v, want.v, 1e-9) << radius;
            EXPECT_NEAR(got.h, want.h, 1e-9) << radius;
        }
    }
}

// ---- a worker thread that throws ------------------------------------------

std::atomic<int> gTiles{0};
std::atomic<bool> gThrown{false};
// A plain pointer, not an atomic: the test sets it before it installs the hook and leaves it alone
// while a step runs. It must be set by then, since the hook passes it to strcmp.
const char* gThrowIn = nullptr;

void ThrowOnBandFive(const char* task, uint32 threadIndex) {
    // Counts before anything can return or throw, so the throwing call is in the total too.
    gTiles.fetch_add(1);
    if (std::strcmp(task, gThrowIn) != 0) return;
    if (threadIndex == 5) {
        gThrown = true;
        throw dng_exception(kDngErrorGeneral, "band five");
    }
    // The other bands work on slowly: had they not been joined, tiles would
    // still be counted after the step returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

TEST(LensSteps, AnExceptionOnOneBandFailsTheStepAfterEveryThreadJoined) {
    // 16 bands of 131 rows on a budget of 16.
    const uint32_t W = 64, H = 2100;
    RgbImage source(W, H), out(W, H);
    FillTexture(source, 12);
    const PlaneView src = source.View(), dst = out.View();
    ReferenceWarpModel m;
    for (int p = 0; p < 3; ++p) m.radial[p][1] = -0.03;
    const LensWarpRequest r = Request(m, W, H, 1);
    const LensVignetteModel v{{0.3, 0, 0, 0, 0}, 0.5, 0.5};
    // Fixes the budget so that a thread with index 5 exists whatever the machine's core count.
    PinnedBudget pin(16);
    for (const char* task : {"kv_lcp_filter_warp", "kv_lcp_inplace_vignette"}) {
        SCOPED_TRACE(task);
        gThrowIn = task;
        gThrown = false;
        gTiles = 0;
        SetLensTaskHookForTesting(ThrowOnBandFive);
        int32_t cancel = 0;
        const StatusCode result = std::strcmp(task, "kv_lcp_filter_warp") == 0
                                      ? ApplyLensWarp(&src, &dst, &r, true, &cancel)
                                      : ApplyLensVignetting(&src, &dst, &v, 0, &cancel);
        // Read straight after the return. A band still running would add a tile about every 3 ms,
        // so the 50 ms wait gives it time to change the count.
        const int tilesAtReturn = gTiles.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Removed only after the wait, because a late tile is noticed through this very hook.
        SetLensTaskHookForTesting(nullptr);
        EXPECT_EQ(result, kStatusLensFailed);
        EXPECT_TRUE(gThrown);
        EXPECT_EQ(gTiles.load(), tilesAtReturn);
        // Sixteen is one tile for each band, so the failure of one did not keep the others from
        // starting.
        EXPECT_GE(tilesAtReturn, 16);
    }
    // And the process goes on: the next steps run normally.
    int32_t cancel = 0;
    EXPECT_EQ(ApplyLensWarp(&src, &dst, &r, true, &cancel), 0);
    EXPECT_EQ(ApplyLensVignetting(&src, &dst, &v, 0, &cancel), 0);
}

// Two workers correcting at once, each its own image, from the first use of
// the shared kernel and negative on: each gets what it gets alone.
TEST(LensSteps, TwoWorkersAtOnce) {
    const uint32_t W = 320, H = 700;
    RgbImage source(W, H);
    FillTexture(source, 14);
    ReferenceWarpModel m;
    for (int p = 0; p < 3; ++p) m.radial[p][1] = -0.04;
    m.radial[0][0] = 1.001;
    const LensWarpRequest r = Request(m, W, H, 1);
    const LensVignetteModel v{{0.4, 0.05, 0, 0, 0}, 0.5, 0.5};
    PinnedBudget pin(3);
    RgbImage alone1(W, H), alone2(W, H);
    RgbImage a1(W, H), a2(W, H), b1(W, H), b2(W, H);
    auto run = [&](const RgbImage& vignetted, const RgbImage& warped, StatusCode* results) {
        // Each run has its own cancel flag and output images; the source, the request and the
        // vignette model are shared but only read.
        int32_t cancel = 0;
        const PlaneView s = source.View(), d1 = vignetted.View(), d2 = warped.View();
        results[0] = ApplyLensVignetting(&s, &d1, &v, 0, &cancel);
        // The warp reads what the vignette step has just written, so the order matters and an
        // error in the first step also reaches the second image.
        results[1] = ApplyLensWarp(&d1, &d2, &r, true, &cancel);
    };
    StatusCode ra[2], rb[2], rs[2];
    std::thread first([&] { run(a1, a2, ra); });
    std::thread second([&] { run(b1, b2, rb); });
    first.join();
    second.join();
    // The solo run comes last on purpose. Run first, it would already have set up the shared
    // kernel and negative, and the two threads could no longer meet at their first use.
    run(alone1, alone2, rs);
    for (const StatusCode* results : {ra, rb, rs}) {
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
    }
    // Compared byte for byte, without the one-code tolerance used against the reference: running
    // beside another worker must not change even the rounding.
    EXPECT_TRUE(a2.SameAs(alone2));
    EXPECT_TRUE(b2.SameAs(alone2));
}

}  // namespace
