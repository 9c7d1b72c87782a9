// Sharpening judged by the edge it leaves: a slanted edge, softened as a lens
// softens it, is sharpened at every level and ISO speed, and its 10-90 % rise
// distance and overshoot are read from the edge profile that the slant
// samples at quarter-pixel spacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "stages/sharpening.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

constexpr uint32_t kSize = 128;
constexpr double kLow = 0.2, kHigh = 0.6;  // gamma-encoded luminance either side
constexpr double kSlope = 0.1;             // the edge leans one pixel in ten rows

// Signed distance of a pixel centre from the edge line through the image's
// centre.
double Distance(uint32_t x, uint32_t y) {
    const double cx = kSize / 2.0, cy = kSize / 2.0;
    return ((x + 0.5 - cx) - kSlope * (y + 0.5 - cy)) / std::sqrt(1.0 + kSlope * kSlope);
}

// The luminance plane of a context with the edge blurred by a Gaussian of
// the given width (pixels); the colour planes stay neutral.
void EdgeContext(RawImageContext& c, double blur) {
    GivePlanes(c, kSize, kSize);
    c.mSensorWidth = 5472;
    c.mLensScale = 1.0f;
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            const double t = 0.5 * std::erfc(-Distance(x, y) / (blur * std::sqrt(2.0)));
            At(c, c.mPlanesA[0], x, y) = float(kLow + (kHigh - kLow) * t);
            At(c, c.mPlanesA[1], x, y) = At(c, c.mPlanesA[2], x, y) = 0.5f;
        }
}

struct Profile {
    double rise;       // 10-90 % distance, pixels
    double overshoot;  // above the light side, as a fraction of the step
    double undershoot;
};

// The edge-spread function from the pixels of the middle rows, binned by
// their distance from the edge.
Profile Measure(const RawImageContext& c) {
    constexpr double kBin = 0.25, kReach = 8.0;
    const int bins = int(2 * kReach / kBin);
    std::vector<double> sum(bins, 0.0), count(bins, 0.0);
    for (uint32_t y = 16; y < kSize - 16; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            const double d = Distance(x, y);
            if (std::fabs(d) >= kReach) continue;
            const int b = int((d + kReach) / kBin);
            sum[b] += At(c, c.mPlanesA[0], x, y), count[b] += 1;
        }
    std::vector<double> esf(bins);
    for (int b = 0; b < bins; ++b) esf[b] = sum[b] / std::max(count[b], 1.0);
    // Searched from the edge outwards, so that ringing further out is not
    // taken for a crossing.
    const int centre = bins / 2;
    auto below = [&](double v) {  // the last place left of the centre where the profile is at v
        for (int b = centre; b > 0; --b)
            if (esf[b - 1] <= v && esf[b] > v) return (b - 1) + (v - esf[b - 1]) / (esf[b] - esf[b - 1]);
        return -1e9;
    };
    auto above = [&](double v) {  // the first place right of the centre where it reaches v
        for (int b = centre; b + 1 < bins; ++b)
            if (esf[b] < v && esf[b + 1] >= v) return b + (v - esf[b]) / (esf[b + 1] - esf[b]);
        return 1e9;
    };
    const double step = kHigh - kLow;
    return {(above(kLow + 0.9 * (kHigh - kLow)) - below(kLow + 0.1 * (kHigh - kLow))) * kBin,
            (*std::max_element(esf.begin(), esf.end()) - kHigh) / step,
            (kLow - *std::min_element(esf.begin(), esf.end())) / step};
}

Profile Sharpened(int32_t level, int32_t iso, double blur = 0.8) {
    ScopedBudget budget(2);
    RawImageContext c;
    EdgeContext(c, blur);
    EXPECT_EQ(SharpenImage(c, level, iso), 0);
    return Measure(c);
}

Profile CaptureSharpened(int32_t iso) {
    ScopedBudget budget(2);
    RawImageContext c;
    EdgeContext(c, 0.8);
    EXPECT_EQ(ApplyCaptureSharpening(c, iso), 0);
    return Measure(c);
}

// The edge steepens with every level, in the order of the level table's
// strength (low, medium, the default, high), beyond what capture sharpening
// alone (the worker's choice with sharpening off) does, which itself steepens
// the unsharpened edge.
TEST(SharpeningEffectTest, RiseShrinksWithEachLevel) {
    RawImageContext soft;
    EdgeContext(soft, 0.8);
    double previous = Measure(soft).rise;
    EXPECT_NEAR(previous, 2.05, 0.1);  // 2.56 sigma of the softening, less what the pixels add
    const double capture = CaptureSharpened(100).rise;
    EXPECT_LT(capture, previous - 0.04);
    previous = capture;
    for (int32_t level : {2, 3, 0, 4}) {
        const double rise = Sharpened(level, 100).rise;
        EXPECT_LT(rise, previous - 0.08) << "level " << level;
        previous = rise;
    }
    // The strongest level takes the rise to about half of the unsharpened one.
    EXPECT_LT(previous, 1.1);
}

// The sharpening eases off at every step of the ISO table: the rise grows at
// the first speed of each step and stays the same throughout it, so a step
// that moved by one speed shows at its end.
TEST(SharpeningEffectTest, RiseFollowsTheIsoSteps) {
    // The first and the last speed of each step.
    const std::pair<int32_t, int32_t> steps[] = {{100, 1599},  {1600, 1600},  {1601, 3200},
                                                 {3201, 6400}, {6401, 12800}, {12801, 102400}};
    for (int32_t level : {2, 0, 4}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        double previous = 0.0;
        for (auto [first, last] : steps) {
            const double rise = Sharpened(level, first).rise;
            EXPECT_GT(rise, previous + 1e-4) << "ISO " << first;
            EXPECT_EQ(Sharpened(level, last).rise, rise) << "ISO " << last;
            previous = rise;
        }
    }
    // Capture sharpening follows the same steps, and above them leaves the
    // edge as it was.
    double previous = 0.0;
    for (auto [first, last] : steps) {
        const double rise = CaptureSharpened(first).rise;
        if (first > 12800) {
            RawImageContext soft;
            EdgeContext(soft, 0.8);
            EXPECT_EQ(rise, Measure(soft).rise);
            break;
        }
        EXPECT_GT(rise, previous + 1e-4) << "capture, ISO " << first;
        EXPECT_EQ(CaptureSharpened(last).rise, rise) << "capture, ISO " << last;
        previous = rise;
    }
}

// Overshoot and undershoot stay bounded: on the softened edge at every level,
// and on a hard edge (a step over little more than one pixel), where the
// strongest level rings most.
TEST(SharpeningEffectTest, OvershootIsBounded) {
    struct Bound {
        int32_t level;
        double soft, hard;  // as fractions of the step
    } const bounds[] = {{2, 0.01, 0.1}, {3, 0.04, 0.3}, {0, 0.06, 0.35}, {4, 0.15, 0.6}};
    for (const Bound& b : bounds) {
        SCOPED_TRACE(testing::Message() << "level " << b.level);
        const Profile soft = Sharpened(b.level, 100);
        EXPECT_LT(soft.overshoot, b.soft);
        EXPECT_LT(soft.undershoot, b.soft);
        const Profile hard = Sharpened(b.level, 100, 0.3);
        EXPECT_LT(hard.overshoot, b.hard);
        EXPECT_LT(hard.undershoot, b.hard);
    }
}

}  // namespace
