// The vector exponential of the wide kernels and its lane routine, every
// build that has them, bit for bit against models of their steps and close
// to e^x.
#include <limits>

#include "tests/prims/bilateral/bilateral_test_support.h"

namespace {

using namespace bilateral_test;
namespace bm = bilateral_model;

typedef void (*VecFn)(const float*, float*);
typedef PrimStatus (*LaneFn)(const float*, float*);
// Entry 0 can stay null because SetUp skips the base build, and a test skipped in SetUp does not
// run its body.
const VecFn kVec[5] = {nullptr, primBilateralExpVecLanes32f_sse4, primBilateralExpVecLanes32f_avx,
                       primBilateralExpVecLanes32f_avx2, primBilateralExpVecLanes32f_avx512};
const LaneFn kLane[5] = {nullptr, primBilateralExpLane32f_sse4, primBilateralExpLane32f_avx,
                         primBilateralExpLane32f_avx2, primBilateralExpLane32f_avx512};

class BilateralExpTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        if (IsSkipped()) return;
        if (build() == kPrimTargetSsse3) GTEST_SKIP() << "the base build has no vector exponential";
    }
    int lanes() const { return build() == kPrimTargetSse4 ? 4 : 8; }
    // Input is padded to eight floats whatever the build, and the result is cut to lanes(), so for
    // SSE4 the last four outputs are never compared.
    std::vector<float> Run(std::vector<float> x) {
        x.resize(8, 0.0f);
        std::vector<float> out(8, -1.0f);
        kVec[build()](x.data(), out.data());
        out.resize(size_t(lanes()));
        return out;
    }
};

TEST_P(BilateralExpTest, LanesAgainstTheModel) {
    const float limit = bm::FromBits(0x42aeac4f);  // 87.3365402
    const float above = std::nextafter(limit, INFINITY);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The values of interest sit in lanes 0 to 3 so that the SSE4 build meets them too. They share
    // a vector with ordinary values, which must still match their own per-lane model.
    struct Case {
        const char* what;
        std::vector<float> x;
    } const cases[] = {
        {"zeros", {0.0f, -0.0f, 0.0f, 0.0f, 0.0f, -0.0f, 0.0f, 0.0f}},
        {"the limit, vector formula", {limit, -limit, 1.0f, -2.0f, 0.5f, -24.9f, 3.0f, 80.0f}},
        {"above the limit, lane routine", {1.0f, above, -above, 0.25f, 2.0f, 3.0f, -1.0f, 7.0f}},
        {"subnormal lane", {-1.0f, -2.0f, -90.0f, -3.0f, -4.0f, -5.0f, -6.0f, -7.0f}},
        {"overflow, underflow, infinities, NaN",
         {89.0f, -104.0f, -INFINITY, nan, INFINITY, 88.7228317f, -103.9f, 0.0f}},
    };
    for (const Case& c : cases) {
        const std::vector<float> out = Run(c.x);
        for (int i = 0; i < lanes(); ++i) {
            const float expect = bm::ExpVec(build(), c.x[size_t(i)]);
            // A NaN matches any NaN; other results are compared by bits, which also tells 0 from
            // -0.
            if (std::isnan(expect))
                EXPECT_TRUE(std::isnan(out[size_t(i)])) << c.what << " lane " << i;
            else
                EXPECT_EQ(Bits(expect), Bits(out[size_t(i)])) << c.what << " lane " << i << " x " << c.x[size_t(i)];
        }
    }
    EXPECT_EQ(std::vector<float>(size_t(lanes()), 1.0f), Run(cases[0].x));
    const std::vector<float> specials = Run(cases[4].x);
    EXPECT_EQ(INFINITY, specials[0]);
    // e^-104 is less than half the smallest subnormal float, so the result is zero, and comparing
    // bits demands the positive one.
    EXPECT_EQ(0u, Bits(specials[1]));
    EXPECT_EQ(0u, Bits(specials[2]));
    EXPECT_TRUE(std::isnan(specials[3]));
    const float sub = Run(cases[3].x)[2];
    EXPECT_EQ(std::fpclassify(sub), FP_SUBNORMAL);
    // e^-90 is about 8.2e-40, where neighbouring floats lie about 1.4e-45 apart, so the bound
    // allows about one step.
    EXPECT_NEAR(std::exp(-90.0), double(sub), 1.5e-45);
}

TEST_P(BilateralExpTest, RandomLanesMatchTheirModelAndEachOther) {
    std::mt19937 gen(77);
    std::uniform_real_distribution<float> dist(-87.0f, 87.0f);
    double worst = 0.0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<float> x(8);
        // Odd rounds draw from -87 to 87. Even rounds map the draw to -37.5 to 12.5: -87 gives -25
        // - 12.5 and 87 gives 25 - 12.5.
        for (float& v : x) v = round % 2 ? dist(gen) : dist(gen) / 87.0f * 25.0f - 12.5f;
        const std::vector<float> out = Run(x);
        for (int i = 0; i < lanes(); ++i) {
            ASSERT_EQ(Bits(bm::ExpVec(build(), x[size_t(i)])), Bits(out[size_t(i)])) << x[size_t(i)];
            const double truth = std::exp(double(x[size_t(i)]));
            worst = std::max(worst, std::fabs(out[size_t(i)] - truth) / truth);
        }
        // The SSE4 and AVX builds differ only in how they scale by 2^n.
        if (build() == kPrimTargetAvx && primTestBuildAvailable(kPrimTargetSse4)) {
            std::vector<float> sse(4);
            primBilateralExpVecLanes32f_sse4(x.data(), sse.data());
            for (int i = 0; i < 4; ++i) ASSERT_EQ(Bits(sse[size_t(i)]), Bits(out[size_t(i)]));
        }
    }
    // The bound is about 2.4e-7, relative to e^x.
    EXPECT_LT(worst, 4.0 * std::ldexp(1.0, -24));
}

TEST_P(BilateralExpTest, LaneRoutine) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A finite input above 88.7228317 overflows and returns 3; one below -87.3365402 leaves the
    // normal range and returns 4, whether the result is subnormal or zero. Infinities and NaN
    // return 0. nextafter puts a case just past each limit.
    struct Case {
        float x;
        PrimStatus status;
    } const cases[] = {
        {0.0f, 0},         {-1.5f, 0},
        {88.7228317f, 0},  {std::nextafter(88.7228317f, 100.0f), 3},
        {89.0f, 3},        {INFINITY, 0},
        {-INFINITY, 0},    {nan, 0},
        {-87.3365402f, 0}, {std::nextafter(-87.3365402f, -100.0f), 4},
        {-100.0f, 4},      {-103.972076f, 4},
        {-104.0f, 4},      {50.0f, 0},
    };
    for (const Case& c : cases) {
        float out = -1.0f;
        int expectedStatus = -1;
        const float expected = bm::ExpLane(c.x, bm::Fused(build()), &expectedStatus);
        EXPECT_EQ(c.status, kLane[build()](&c.x, &out)) << c.x;
        EXPECT_EQ(c.status, expectedStatus) << c.x;
        if (std::isnan(expected))
            EXPECT_TRUE(std::isnan(out));
        else
            EXPECT_EQ(Bits(expected), Bits(out)) << c.x;
        // A relative bound alone is too tight for subnormal results, so 1e-45 is added: near
        // e^-100, about 3.7e-44, floats are 1.4e-45 apart and correct rounding may already be off
        // by 0.7e-45.
        if (std::isfinite(c.x) && c.x > -103.0f && c.x < 88.7f) {
            EXPECT_NEAR(std::exp(double(c.x)), double(out), std::exp(double(c.x)) * 1e-6 + 1e-45) << c.x;
        }
    }
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-103.9f, 88.7f);
    // The range reaches below -87.34, so subnormal results are compared by bits as well; the
    // status is not looked at here.
    for (int i = 0; i < 20000; ++i) {
        const float x = dist(gen);
        float out = 0.0f;
        kLane[build()](&x, &out);
        ASSERT_EQ(Bits(bm::ExpLane(x, bm::Fused(build()))), Bits(out)) << x;
    }
}

PRIM_INSTANTIATE_BUILDS(BilateralExpTest);

}  // namespace
