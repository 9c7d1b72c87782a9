// Floor and ceiling in every build, against the C library, under every
// rounding mode where the build's method depends on it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "prims/vector/prim_vector_scalar.h"
#include "scalar_test_util.h"
#include "tests/support/prim_build_test.h"

using namespace scalar_test;

namespace {

// References that the caller's rounding mode cannot reach: truncation and
// integer steps only.
double RefFloor(double x) {
    if (!(std::fabs(x) < 0x1p52)) return x + 0.0;
    double t = double(int64_t(x));
    if (t > x) t -= 1.0;
    return t == 0.0 ? std::copysign(0.0, x) : t;
}
double RefCeil(double x) {
    if (!(std::fabs(x) < 0x1p52)) return x + 0.0;
    double t = double(int64_t(x));
    if (t < x) t += 1.0;
    return t == 0.0 ? std::copysign(0.0, x) : t;
}

class RoundTest : public PrimBuildTest {
protected:
    // The SSSE3 build rounds with the shifter in the caller's mode; the others
    // name the direction in the instruction. Every build is run in every mode
    // on the table; the whole-binade sweep takes all four modes in SSSE3.
    int SweepModes() const { return build() == kPrimTargetSsse3 ? 4 : 1; }
};

TEST_P(RoundTest, EveryFloatOfBinadesAroundOneAndTwoToThe23) {
    MxcsrGuard guard;
    const auto floor64 = PRIM_VARIANTS(primFloor64f)[build()];
    const auto ceil64 = PRIM_VARIANTS(primCeil64f)[build()];
    const auto floor32 = PRIM_VARIANTS(primFloor32fBody)[build()];
    const uint32_t binades[][2] = {{0x3F000000u, 0x40000000u}, {0x4A800000u, 0x4B800000u}};
    for (int mode = 0; mode < SweepModes(); ++mode) {
        _mm_setcsr(0x1F80 | kMxcsrRounding[mode]);
        for (const auto& range : binades)
            for (uint32_t sign : {0u, 0x80000000u})
                for (uint32_t b = range[0]; b < range[1]; ++b) {
                    const float x = F32(b | sign);
                    const double d = x;
                    if (Bits(floor32(x)) != Bits(float(RefFloor(d))) || Bits(floor64(d)) != Bits(RefFloor(d)) ||
                        Bits(ceil64(d)) != Bits(RefCeil(d))) {
                        _mm_setcsr(guard.saved());
                        FAIL() << "mode " << mode << " x " << x << " floor32 " << floor32(x) << " floor64 "
                               << floor64(d) << " ceil64 " << ceil64(d);
                    }
                }
    }
}

TEST_P(RoundTest, TableOfDoublesInEveryMode) {
    MxcsrGuard guard;
    const double p51 = 0x1p51, p52 = 0x1p52;
    const double cases[] = {0.0,
                            -0.0,
                            4.9e-324,
                            -4.9e-324,
                            DBL_MIN * 0.75,
                            -DBL_MIN * 0.75,
                            DBL_MIN,
                            -DBL_MIN,
                            0.3,
                            -0.3,
                            0.5,
                            -0.5,
                            0.25,
                            -0.25,
                            1.0,
                            -1.0,
                            1.5,
                            -1.5,
                            2.5,
                            -2.5,
                            3.5,
                            -3.5,
                            p51 + 0.5,
                            -(p51 + 0.5),
                            p51 - 0.5,
                            -(p51 - 0.5),
                            p51 + 1.5,
                            -(p51 + 1.5),
                            p51,
                            -p51,
                            p52,
                            -p52,
                            p52 + 2,
                            -(p52 + 2),
                            p52 - 0.5,
                            -(p52 - 0.5),
                            1e300,
                            -1e300,
                            DBL_MAX,
                            -DBL_MAX,
                            INFINITY,
                            -INFINITY};
    const auto floor64 = PRIM_VARIANTS(primFloor64f)[build()];
    const auto ceil64 = PRIM_VARIANTS(primCeil64f)[build()];
    for (int mode = 0; mode < 4; ++mode) {
        _mm_setcsr(0x1F80 | kMxcsrRounding[mode]);
        for (double x : cases) {
            const uint64_t f = Bits(floor64(x)), c = Bits(ceil64(x));
            const uint64_t wantF = Bits(RefFloor(x)), wantC = Bits(RefCeil(x));
            _mm_setcsr(guard.saved());
            ASSERT_EQ(f, wantF) << "floor of " << x << " in mode " << mode;
            ASSERT_EQ(c, wantC) << "ceiling of " << x << " in mode " << mode;
            _mm_setcsr(0x1F80 | kMxcsrRounding[mode]);
        }
        // A signalling NaN comes back quiet.
        const double snan = F64(0x7FF0000000000001ull);
        const uint64_t f = Bits(floor64(snan)), c = Bits(ceil64(snan));
        const uint32_t f32 = Bits(PRIM_VARIANTS(primFloor32fBody)[build()](F32(0x7F800001u)));
        _mm_setcsr(guard.saved());
        EXPECT_EQ(f, 0x7FF8000000000001ull);
        EXPECT_EQ(c, 0x7FF8000000000001ull);
        EXPECT_EQ(f32, 0x7FC00001u);
    }
}

// The builds with the SSE4.1 rounding instruction.
class RoundInstructionTest : public PrimBuildTest {};

TEST_P(RoundInstructionTest, FlagsInexact) {
    MxcsrGuard guard;
    for (double x : {2.5, 0.3, -0.25}) {
        _mm_setcsr(0x1F80);
        (void)PRIM_VARIANTS(primFloor64f)[build()](x);
        EXPECT_NE(_mm_getcsr() & 0x20u, 0u) << x;
        _mm_setcsr(0x1F80);
        (void)PRIM_VARIANTS(primCeil64f)[build()](x);
        EXPECT_NE(_mm_getcsr() & 0x20u, 0u) << x;
    }
    _mm_setcsr(0x1F80);
    (void)PRIM_VARIANTS(primFloor64f)[build()](2.0);
    (void)PRIM_VARIANTS(primCeil64f)[build()](-7.0);
    EXPECT_EQ(_mm_getcsr() & 0x20u, 0u);
}

PRIM_INSTANTIATE_BUILDS(RoundTest);
INSTANTIATE_TEST_SUITE_P(Builds, RoundInstructionTest, ::testing::Range(int(kPrimTargetSse4), int(kPrimTargetCount)),
                         PrimBuildName());

}  // namespace
