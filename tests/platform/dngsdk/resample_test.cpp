// The two-dimensional resampling weight table.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/dngsdk/dng_resample.h"

namespace {

// A triangle of half-width 1.5: radius 2, four taps per axis.
class TriangleKernel : public dng_resample_function {
public:
    real64 Extent() const override { return 1.5; }
    real64 Evaluate(real64 x) const override { return std::max(0.0, 1.5 - std::fabs(x)); }
};

// A windowed sinc of support 3, like the lens warp's.
class SincKernel : public dng_resample_function {
public:
    real64 Extent() const override { return 3.0; }
    real64 Evaluate(real64 x) const override {
        if (x == 0) return 1.0;
        const double a = M_PI * x;
        return std::sin(a) / a * std::sin(a / 3) / (a / 3);
    }
};

TEST(DngResampleWeights, TapLayoutFollowsThePhases) {
    TriangleKernel k;
    dng_resample_weights_2d w;
    w.Initialize(k, DefaultMemoryAllocator());
    ASSERT_EQ(w.Radius(), 2u);
    ASSERT_EQ(w.Width(), 4u);
    for (int32 fv = 0; fv < 32; fv += 5)
        for (int32 fh = 0; fh < 32; fh += 3) {
            double sv = 0, sh = 0;
            for (int i = 0; i < 4; ++i) {
                sv += k.Evaluate((i - 1) - fv / 32.0);
                sh += k.Evaluate((i - 1) - fh / 32.0);
            }
            const real32* b = w.Weights32(dng_point(fv, fh));
            EXPECT_EQ(b, w.Weights32(dng_point(0, 0)) + fv * w.RowStep() + fh * w.ColStep());
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    const double expected = k.Evaluate((i - 1) - fv / 32.0) / sv * k.Evaluate((j - 1) - fh / 32.0) / sh;
                    EXPECT_NEAR(b[i * 4 + j], expected, 1e-7) << fv << "," << fh << ": " << i << "," << j;
                }
        }
}

TEST(DngResampleWeights, BlocksSumToOneAndMirrorTheirOppositePhase) {
    SincKernel k;
    dng_resample_weights_2d w;
    w.Initialize(k, DefaultMemoryAllocator());
    ASSERT_EQ(w.Width(), 6u);
    for (int32 fv = 0; fv < 32; ++fv)
        for (int32 fh = 0; fh < 32; ++fh) {
            const real32* b = w.Weights32(dng_point(fv, fh));
            double sum = 0;
            for (int i = 0; i < 36; ++i) sum += b[i];
            EXPECT_NEAR(sum, 1.0, 1e-6);
            if (fv == 0 || fh == 0) continue;
            const real32* m = w.Weights32(dng_point(32 - fv, 32 - fh));
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j < 6; ++j) EXPECT_NEAR(b[i * 6 + j], m[(5 - i) * 6 + (5 - j)], 1e-7);
        }
    // Phase 0 is the pixel itself.
    const real32* zero = w.Weights32(dng_point(0, 0));
    EXPECT_NEAR(zero[2 * 6 + 2], 1.0, 1e-6);
}

}  // namespace
