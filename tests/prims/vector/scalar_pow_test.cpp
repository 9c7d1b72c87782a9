// The scalar power of the SSSE3 build: its table of special cases, the edges
// of its range rules, a model of its steps, and accuracy against quad precision.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "prims/core/prim_testing.h"
#include "prims/vector/prim_vector_scalar.h"
#include "prims/vector/scalar_tables.h"
#include "scalar_test_util.h"

using namespace scalar_test;

namespace {

constexpr uint32_t kAny = 0xFFFFFFFFu;    // any NaN
constexpr uint32_t kQuiet = 0xFFFFFFFEu;  // a quiet NaN
constexpr uint32_t kInf = 0x7F800000u, kNegInf = 0xFF800000u, kNegZero = 0x80000000u;

bool Matches(float got, uint32_t want) {
    if (want == kAny) return std::isnan(got);
    if (want == kQuiet) return std::isnan(got) && (Bits(got) & 0x00400000u);
    return Bits(got) == want;
}

TEST(ScalarPow, SpecialCases) {
    if (!primTestBuildAvailable(kPrimTargetSsse3)) GTEST_SKIP();
    const float snan = F32(0x7F800001u), nan = NAN;
    struct Case {
        float x, y;
        uint32_t result;
        uint32_t flags;  // MXCSR flags that must be raised
    };
    const Case cases[] = {
        {3.7f, 1.0f, Bits(3.7f), 0},
        {snan, 1.0f, kQuiet, 0},
        {nan, 0.0f, Bits(1.0f), 0},
        {snan, -0.0f, Bits(1.0f), 0},
        {1.0f, nan, Bits(1.0f), 0},
        {1.0f, -INFINITY, Bits(1.0f), 0},
        {nan, 2.0f, kQuiet, 0},
        {2.0f, snan, kQuiet, 0},
        {-1.0f, INFINITY, Bits(1.0f), 0},
        {-1.0f, -INFINITY, Bits(1.0f), 0},
        {2.0f, INFINITY, kInf, 0},
        {-2.0f, INFINITY, kInf, 0},
        {0.5f, INFINITY, 0, 0},
        {2.0f, -INFINITY, 0, 0},
        {-0.5f, -INFINITY, kInf, 0},
        {0.0f, -3.0f, kInf, 0x04},
        {-0.0f, -3.0f, kNegInf, 0x04},
        {-0.0f, -2.0f, kInf, 0x04},
        {-0.0f, -0.5f, kInf, 0x04},
        {-0.0f, -INFINITY, kInf, 0x04},
        {-0.0f, 3.0f, kNegZero, 0},
        {0.0f, 3.0f, 0, 0},
        {-0.0f, 2.0f, 0, 0},
        {-0.0f, 0.5f, 0, 0},
        {-0.0f, INFINITY, 0, 0},
        {INFINITY, -2.0f, 0, 0},
        {INFINITY, 0.5f, kInf, 0},
        {-INFINITY, -3.0f, kNegZero, 0},
        {-INFINITY, 3.0f, kNegInf, 0},
        {-INFINITY, -2.0f, 0, 0},
        {-INFINITY, 0.5f, kInf, 0},
        {-INFINITY, 2.0f, kInf, 0},
        {-8.0f, 1.0f / 3.0f, kQuiet, 0x01},
        {-2.0f, 0.5f, kQuiet, 0x01},
        {-2.0f, 3.0f, Bits(-8.0f), 0},
        {-2.0f, 2.0f, Bits(4.0f), 0},
        {-1.0f, 3.0f, Bits(-1.0f), 0},
        {-1.0f, 1e30f, Bits(1.0f), 0},
        {-2.0f, 127.0f, Bits(-0x1p127f), 0},
        {-2.0f, 129.0f, kNegInf, 0x08},
        {-2.0f, 16777216.0f, kInf, 0x08},  // 2^24 counts as even
        {2.0f, 10.0f, Bits(1024.0f), 0},
        {4.0f, 0.5f, Bits(2.0f), 0},
        {2.0f, 128.0f, kInf, 0x08},
        {2.0f, -149.0f, 0x00000001u, 0},
        {2.0f, -151.0f, 0, 0x10},
        {1.0000001f, 1e10f, kInf, 0x08},
        {3.0f, 1e30f, kInf, 0x08},
        {0.3f, 1e30f, 0, 0x10},
        {3.0f, -1e30f, 0, 0x10},
        {1.5f, 1e-12f, Bits(1.0f), 0},
        {F32(0x00000001u), 2.0f, 0, 0x10},  // a denormal base squared
    };
    MxcsrGuard guard;
    for (const Case& c : cases) {
        _mm_setcsr(0x1F80);
        const float got = primPow32f_ssse3(c.x, c.y);
        const uint32_t flags = _mm_getcsr() & 0x3F;
        EXPECT_TRUE(Matches(got, c.result))
            << c.x << " ^ " << c.y << " gave " << got << " (0x" << std::hex << Bits(got) << ")";
        EXPECT_EQ(flags & c.flags, c.flags) << c.x << " ^ " << c.y;
    }
}

TEST(ScalarPow, EdgesComputedThroughTheirRules) {
    if (!primTestBuildAvailable(kPrimTargetSsse3)) GTEST_SKIP();
    const struct {
        float x, y;
    } cases[] = {{2.0f, 127.99f}, {1.0000001f, 1e8f}, {0.9999999f, 1e8f}, {1e-40f, 0.5f},
                 {1e-40f, 1.5f},  {7.0f, -20.5f},     {0.75f, 300.0f},    {-3.0f, 41.0f}};
    for (const auto& c : cases) {
        const float got = primPow32f_ssse3(c.x, c.y);
        const float want = float(powq(quad(c.x), quad(c.y)));
        EXPECT_TRUE(std::isfinite(got)) << c.x << " ^ " << c.y;
        EXPECT_LE(UlpDistance(got, want), 1) << c.x << " ^ " << c.y << " gave " << got;
    }
}

// The steps for a positive normal base whose exponent product is moderate.
float ModelPowSteps(float x, float y) {
    const uint32_t bits = Bits(x);
    const uint32_t t = (bits >> 16) & 0x7F, i = (t + 1) >> 1;
    const int e = int(bits >> 23) - 127 + (t >= 63 ? 1 : 0);
    const double m = double(F32((bits & 0x7FFFFF) | 0x3F800000u));
    const double b = kPrimPowRecipTable[i];
    const double bHi = F64(Bits(b) & 0xFFFFFFFFFC000000ull);
    const double z = (bHi * m - 0x1.71547652b82fep+0) + (b - bHi) * m;
    const double z2 = z * z, z4 = z2 * z2;
    const double q =
        (0.16015100463940046 * z + -0.34657359027997264) * z2 + (0.04616701971661669 * z + -0.08325616299723237) * z4;
    const double l0 = (double(e) + kPrimPowLog2Table[i]) + z;
    const double yd = y;
    const double w0 = yd * l0;
    const double kq = std::nearbyint(w0 * 32.0) / 32.0;
    const double f = (w0 - kq) + yd * q;
    const int64_t k = int64_t(kq * 32.0);
    const double s = std::ldexp(kPrimExpTable32[k & 31], int(k >> 5));
    const double poly =
        (0.6931471805599453 + 0.2402265069591007 * f) + (0.055504108664821576 + 0.009618129107628477 * f) * (f * f);
    return float(s + (s * f) * poly);
}

TEST(ScalarPow, MatchesAModelOfItsStepsAndQuadPrecision) {
    if (!primTestBuildAvailable(kPrimTargetSsse3)) GTEST_SKIP();
    Rng rng(5);
    for (int i = 0; i < 200000; ++i) {
        const float x = F32(0x00800000u + uint32_t(rng.Next() % (0x7F7FFFFFu - 0x00800000u)));
        const double l = std::fabs(std::log2(double(x)));
        const float y = float(rng.Uniform(-120.0, 120.0) / std::max(1.0, l));
        const float got = primPow32f_ssse3(x, y);
        ASSERT_EQ(Bits(got), Bits(ModelPowSteps(x, y))) << x << " ^ " << y;
        ASSERT_LE(UlpDistance(got, float(powq(quad(x), quad(y)))), 1) << x << " ^ " << y;
    }
}

TEST(ScalarPow, WideRandomPairsWithinOneUlp) {
    if (!primTestBuildAvailable(kPrimTargetSsse3)) GTEST_SKIP();
    Rng rng(6);
    for (int i = 0; i < 200000; ++i) {
        // Bases across the whole range, denormals included; exponents that
        // carry results into overflow, underflow and the denormal range.
        const float x = F32(1u + uint32_t(rng.Next() % 0x7F7FFFFFu));
        const float y = float(rng.Uniform(-200.0, 200.0) / std::max(1.0, std::fabs(std::log2(double(x)))));
        const float got = primPow32f_ssse3(x, y);
        ASSERT_LE(UlpDistance(got, float(powq(quad(x), quad(y)))), 1) << x << " ^ " << y;
        // Negative bases with integer exponents keep the sign of odd powers.
        const float n = -x;
        const float k = std::nearbyint(y);
        const float gotN = primPow32f_ssse3(n, k);
        ASSERT_LE(UlpDistance(gotN, float(powq(quad(n), quad(k)))), 1) << n << " ^ " << k;
    }
}

}  // namespace
