// Accuracy: the members built on the processor's estimates within the bounds
// their accuracy level promises; the scalar square root and inverse square
// root correctly rounded; the 1.5th power's table within one unit; the scalar
// x^y correctly rounded except at near-ties.
#include <gtest/gtest.h>

#include <cmath>

#include "power_test_util.h"
#include "tests/support/prim_build_test.h"

using namespace power_test;

namespace {

quad Exact(int operation, float x) {
    const quad q = x;
    switch (operation) {
        case kReciprocal: return 1 / q;
        case kInverseSqrt: return 1 / sqrtq(q);
        case kSqrt: return sqrtq(q);
        default: return q * sqrtq(q);
    }
}

// A bound in units in the last place, or a relative bound for the members
// that keep the estimate's own error.
struct Bound {
    int slot;
    int64_t ulps;
    double relative;
};

class PowerAccuracyTest : public PrimBuildTest {};

TEST_P(PowerAccuracyTest, EstimateMembersWithinTheirBounds) {
    const bool wide = build() == kPrimTargetAvx512;  // 14-bit estimates
    const Bound bounds[] = {
        {3, wide ? 2 : 4, 0},                    // one Newton step
        {4, wide ? 2 : 0, 0},                    // division, but AVX-512 holds the refined estimate here
        {5, 0, wide ? 0x1p-14 : 1.5 * 0x1p-12},  // the estimate alone
        {6, wide ? 2 : 4, 0},
        {7, 1, 0},  // the high members: about half a unit
        {8, wide ? 0 : 4, wide ? 0x1p-14 : 0},
        {18, wide ? 2 : 4, 0},
        {19, 1, 0},
        {20, 0, wide ? 0x1p-14 + 0x1p-23 : 1.5 * 0x1p-12 + 0x1p-23},
        {21, wide ? 2 : 5, 0},
        {22, 1, 0},
        {23, 0, wide ? 6.2e-5 : 3.7e-4},
    };
    Rng rng(build() + 40);
    for (const Bound& bound : bounds) {
        const Kernel k{build(), bound.slot};
        const int operation = kSlotOperation[bound.slot];
        std::vector<float> x(4096), y(x.size());
        for (float& v : x) {
            // Inside every member's vector range.
            v = F32(uint32_t(rng.Uniform(double(0x17000000u), double(0x69000000u))));
        }
        ASSERT_EQ(k(x.data(), y.data(), int32_t(x.size())), kPrimOk);
        int64_t worstUlps = 0;
        double worstRelative = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const quad exact = Exact(operation, x[i]);
            worstUlps = std::max(worstUlps, UlpDistance(y[i], float(exact)));
            worstRelative = std::max(worstRelative, RelativeError(y[i], exact));
        }
        if (bound.relative > 0)
            EXPECT_LE(worstRelative, bound.relative) << "slot " << bound.slot;
        else
            EXPECT_LE(worstUlps, bound.ulps) << "slot " << bound.slot;
    }
}

// Correct rounding of a square root r of x: the neighbouring midpoints of r,
// squared exactly in double, bracket x.
bool SqrtCorrectlyRounded(float x, float r) {
    const double half = (double(std::nextafter(r, INFINITY)) - double(r)) / 2;
    const double below = double(r) - (double(r) - double(std::nextafter(r, 0.0f))) / 2;
    const double above = double(r) + half;
    return below * below < double(x) && double(x) < above * above;
}
// And of an inverse square root: (r - u/2)^2 x < 1 < (r + u/2)^2 x, in exact
// integer arithmetic (a 25-bit midpoint squared times a 24-bit x fits in 128 bits).
struct Scaled {
    uint64_t m;  // value = m * 2^e
    int e;
};
Scaled Split(float f) {
    const uint32_t b = Bits(f);
    const uint32_t field = b >> 23;
    return field ? Scaled{(b & 0x7FFFFFu) | 0x800000u, int(field) - 150} : Scaled{b, -149};
}
// Whether (m 2^e)^2 x lies below one.
bool SquareTimesBelowOne(Scaled mid, Scaled x) {
    const unsigned __int128 p = (unsigned __int128)(mid.m * mid.m) * x.m;
    const int k = -(2 * mid.e + x.e);
    if (k <= 0) return false;
    if (k >= 128) return true;
    return p < ((unsigned __int128)1 << k);
}
bool InverseSqrtCorrectlyRounded(float x, float r) {
    const Scaled sr = Split(r), sx = Split(x);
    const Scaled up{2 * sr.m + 1, sr.e - 1};
    const Scaled down = sr.m == 0x800000u ? Scaled{4 * sr.m - 1, sr.e - 2} : Scaled{2 * sr.m - 1, sr.e - 1};
    return SquareTimesBelowOne(down, sx) && !SquareTimesBelowOne(up, sx);
}

TEST_P(PowerAccuracyTest, ScalarRootsCorrectlyRoundedOnEveryDenormalAndASweep) {
    const auto sqrtLane =
        std::array{primPowHalfSpecialLane32f_ssse3, primPowHalfSpecialLane32f_sse4, primPowHalfSpecialLane32f_avx,
                   primPowHalfSpecialLane32f_avx2, primPowHalfSpecialLane32f_avx512}[build()];
    const auto inverseLane = std::array{primPowMinusHalfSpecialLane32f_ssse3, primPowMinusHalfSpecialLane32f_sse4,
                                        primPowMinusHalfSpecialLane32f_avx, primPowMinusHalfSpecialLane32f_avx2,
                                        primPowMinusHalfSpecialLane32f_avx512}[build()];
    const auto check = [&](float x) {
        float s, r;
        ASSERT_EQ(sqrtLane(&x, &s), kPrimOk);
        ASSERT_EQ(inverseLane(&x, &r), kPrimOk);
        ASSERT_TRUE(SqrtCorrectlyRounded(x, s)) << "sqrt of 0x" << std::hex << Bits(x) << " gave 0x" << Bits(s);
        ASSERT_TRUE(InverseSqrtCorrectlyRounded(x, r))
            << "x^-0.5 of 0x" << std::hex << Bits(x) << " gave 0x" << Bits(r);
    };
    for (uint32_t b = 1; b < 0x00800000u; ++b) check(F32(b));
    Rng rng(build() + 7);
    for (int i = 0; i < 300000; ++i) check(rng.PositiveNormal());
}

TEST_P(PowerAccuracyTest, ThreeHalvesTableWithinOneUnit) {
    const auto lane = std::array{primPowThreeHalvesSpecialLane32f_ssse3, primPowThreeHalvesSpecialLane32f_sse4,
                                 primPowThreeHalvesSpecialLane32f_avx, primPowThreeHalvesSpecialLane32f_avx2,
                                 primPowThreeHalvesSpecialLane32f_avx512}[build()];
    Rng rng(build() + 9);
    for (int i = 0; i < 200000; ++i) {
        // Below the vector range (scaled by 2^60 on the way) and above it.
        const float x = F32(uint32_t(i & 1 ? rng.Uniform(double(0x0D000000u), double(0x16000000u))
                                           : rng.Uniform(double(0x69800000u), double(0x6A214517u))));
        float y;
        ASSERT_EQ(lane(&x, &y), kPrimOk);
        ASSERT_LE(UlpDistance(y, float(Exact(kThreeHalves, x))), 1) << x;
    }
}

// x^y in double precision rounds once to float: the float nearest the exact
// power, unless that lies within a hair of a midpoint.
TEST_P(PowerAccuracyTest, ScalarPowerCorrectlyRoundedExceptNearTies) {
    const auto pow = std::array{primPowSpecialLane32f_ssse3, primPowSpecialLane32f_sse4, primPowSpecialLane32f_avx,
                                primPowSpecialLane32f_avx2, primPowSpecialLane32f_avx512}[build()];
    Rng rng(build() + 11);
    for (int i = 0; i < 200000; ++i) {
        const float x = F32(1u + uint32_t(rng.Next() % 0x7F7FFFFFu));  // denormals included
        const double l = std::fabs(std::log2(double(x)));
        // Results from beyond the largest float to below the smallest denormal.
        const float y = float(rng.Uniform(-160.0, 160.0) / std::max(l, 0.5));
        float got;
        ASSERT_EQ(pow(&x, &y, &got), kPrimOk);
        const quad exact = powq(quad(x), quad(y));
        const float nearest = float(exact);
        if (Bits(got) == Bits(nearest)) continue;
        // Where the exact value sits relative to the two floats around it.
        const float other = got;
        const quad mid = (quad(nearest) + quad(other)) / 2;
        const quad gap = fabsq(quad(nearest) - quad(other));
        ASSERT_LT(double(fabsq(exact - mid) / gap), 1e-6) << x << " ^ " << y << " gave " << got;
        ASSERT_LE(UlpDistance(got, nearest), 1);
    }
}

PRIM_INSTANTIATE_BUILDS(PowerAccuracyTest);

}  // namespace
