// Uniform random generator, every build: the known sequences, the state after
// initialisation, calls split anywhere, the checks, extreme and reversed
// bounds, and each build against a plain model of its group (two roundings in
// the SSE and AVX builds, one fused step in AVX2 and AVX-512).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "tests/prims/vector/vec_test_support.h"
#include "tests/support/prim_build_test.h"

namespace {

// Reference generator that the tests step one value at a time beside the build under test. Each
// value adds a linear congruential sequence (lcg) to a subtract-with-borrow sequence kept in w1,
// w2 and w3, then maps the sum onto the interval. All integer steps rely on unsigned wrap-around
// modulo 2^32.
struct Model {
    // Members are initialised in declaration order and w3 is computed from w2, so w2 must stay
    // declared before w3, whatever the order of the constructor's list.
    uint32_t lcg = 0x436CBAE9u, w1, w2, w3;
    int32_t borrow = -1;
    // The signed 32-bit draw r runs from -2^31 to 2^31 - 1, so r * scale spans half the difference
    // on either side of mean. For bounds -3 and 9, mean is 3 and scale is 12 / 2^32: the lowest r
    // gives -3 and the highest stays just below 9.
    double mean, scale;
    bool fused;

    // The mean and scale as the initialisation forms them from exact (16s) or
    // float-rounded (32f) sums and differences.
    Model(double sum, double diff, uint32_t seed, bool fusedStep)
        : w1(seed),
          w2(seed * 69069u + 1013904243u),
          w3(w2 * 69069u + 1013904243u),
          mean(sum * 0.5),
          scale(diff / 4294967296.0),
          fused(fusedStep) {}
    double next() {
        lcg = lcg * 69069u + 1013904243u;
        uint32_t t = w2 - w3 + static_cast<uint32_t>(borrow);
        // The borrow is the sign bit of t and must be taken before the 18 is subtracted. With w2 =
        // 5, w3 = 7 and no borrow pending, t is 0xFFFFFFFE, so the next borrow is -1 and t becomes
        // 0xFFFFFFEC.
        borrow = static_cast<int32_t>(t) < 0 ? -1 : 0;
        if (borrow) t -= 18u;
        w3 = w2;
        w2 = w1;
        w1 = t;
        const double r = static_cast<int32_t>(t + lcg);
        // The fused form rounds once and the other rounds the product and then the sum. The
        // compiler must not contract the second form into a fused step, or the model of the SSE
        // and AVX builds would round like the AVX2 one.
        return fused ? std::fma(r, scale, mean) : r * scale + mean;
    }
};

bool Fused(int build) { return build >= 3; }

// The helpers call the variant picked by build() and check its status themselves, so tests handle
// only states and values. A failed status is recorded without stopping the test.
class RandomTest : public PrimBuildTest {
protected:
    PrimRandUniformState Init16s(int16_t lo, int16_t hi, uint32_t seed) {
        PrimRandUniformState s;
        // The fill pattern makes a field that the initialisation leaves unset show up as garbage
        // instead of passing for a zero.
        std::memset(&s, 0xCD, sizeof s);
        EXPECT_EQ(PRIM_VARIANTS(primRandUniformInit16s)[build()](&s, lo, hi, seed), kPrimOk);
        return s;
    }
    PrimRandUniformState Init32f(float lo, float hi, uint32_t seed) {
        PrimRandUniformState s;
        std::memset(&s, 0xCD, sizeof s);
        EXPECT_EQ(PRIM_VARIANTS(primRandUniformInit32f)[build()](&s, lo, hi, seed), kPrimOk);
        return s;
    }
    // The state is taken by reference and advanced, so a second call with the same state continues
    // the sequence. n must be positive, because the generator refuses a length of zero and the
    // status check here would fail.
    std::vector<int16_t> Gen16s(PrimRandUniformState& s, int32_t n) {
        std::vector<int16_t> v(static_cast<size_t>(n));
        EXPECT_EQ(PRIM_VARIANTS(primRandUniformGen16s)[build()](v.data(), n, &s), kPrimOk);
        return v;
    }
    std::vector<float> Gen32f(PrimRandUniformState& s, int32_t n) {
        std::vector<float> v(static_cast<size_t>(n));
        EXPECT_EQ(PRIM_VARIANTS(primRandUniformGen32f)[build()](v.data(), n, &s), kPrimOk);
        return v;
    }
};

TEST_P(RandomTest, SizesAndState) {
    int32_t size = 0;
    EXPECT_EQ(PRIM_VARIANTS(primRandUniformGetSize16s)[build()](&size), kPrimOk);
    EXPECT_EQ(size, 56);
    // Cleared so that the second query cannot pass on the value left by the first.
    size = 0;
    EXPECT_EQ(PRIM_VARIANTS(primRandUniformGetSize32f)[build()](&size), kPrimOk);
    EXPECT_EQ(size, 56);
    EXPECT_EQ(PRIM_VARIANTS(primRandUniformGetSize16s)[build()](nullptr), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primRandUniformGetSize32f)[build()](nullptr), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primRandUniformInit16s)[build()](nullptr, 0, 1, 0), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primRandUniformInit32f)[build()](nullptr, 0, 1, 0), kPrimErrNullPointer);

    // Seed 0 makes the derived words easy to follow: w1 is 0, w2 is the bare increment 1013904243
    // (0x3C6EF373), and w3 is one more congruential step from w2.
    const PrimRandUniformState s = Init16s(-3, 9, 0);
    EXPECT_EQ(s.tag, 36);
    EXPECT_EQ(s.seed, 0u);
    EXPECT_EQ(s.bounds.i16.low, -3);
    EXPECT_EQ(s.bounds.i16.high, 9);
    EXPECT_EQ(s.mean, 3.0);
    EXPECT_EQ(s.scale, 12.0 / 4294967296.0);
    EXPECT_EQ(s.lcg, 0x436CBAE9u);
    EXPECT_EQ(s.w1, 0u);
    EXPECT_EQ(s.w2, 0x3C6EF373u);
    EXPECT_EQ(s.w3, 0x3C6EF373u * 69069u + 1013904243u);
    EXPECT_EQ(s.borrow, -1);
    const PrimRandUniformState f = Init32f(0.25f, 1.0f, 77);
    EXPECT_EQ(f.tag, 37);
    EXPECT_EQ(f.w1, 77u);
    EXPECT_EQ(f.bounds.f32.low, 0.25f);
    EXPECT_EQ(f.mean, 0.625);
}

TEST_P(RandomTest, KnownSequences) {
    PrimRandUniformState a = Init16s(-100, 100, 12345);
    EXPECT_EQ(Gen16s(a, 8), (std::vector<int16_t>{-40, 86, 2, 81, 70, 88, 65, 88}));
    PrimRandUniformState b = Init16s(-5, 5, 99);
    EXPECT_EQ(Gen16s(b, 6), (std::vector<int16_t>{-5, -4, -2, -1, -1, 2}));
    PrimRandUniformState c = Init32f(0.0f, 1.0f, 1);
    const std::vector<float> v = Gen32f(c, 3);
    // Near 0.89 and 0.13 neighbouring floats are about 6e-8 and 1.5e-8 apart, so the tolerance
    // admits only the exact float. Near 0.10 the spacing is about 7.5e-9 and a direct neighbour
    // still passes.
    EXPECT_NEAR(v[0], 0.890247524f, 1e-8);
    EXPECT_NEAR(v[1], 0.130143255f, 1e-8);
    EXPECT_NEAR(v[2], 0.100997522f, 1e-8);
}

// n values in one call equal the same values in any split, for both kinds.
TEST_P(RandomTest, SplitCallsContinueTheSequence) {
    // Each split must add up to 6. The first one, a single call, supplies the reference that the
    // others are compared with.
    const std::vector<std::vector<int32_t>> splits = {{6}, {3, 3}, {1, 2, 3}, {1, 1, 1, 1, 1, 1}, {5, 1}};
    std::vector<int16_t> whole16;
    std::vector<float> whole32;
    for (const auto& split : splits) {
        PrimRandUniformState s16 = Init16s(-1000, 1000, 4242);
        PrimRandUniformState s32 = Init32f(-2.0f, 3.0f, 4242);
        std::vector<int16_t> got16;
        std::vector<float> got32;
        for (int32_t n : split) {
            for (int16_t x : Gen16s(s16, n)) got16.push_back(x);
            for (float x : Gen32f(s32, n)) got32.push_back(x);
        }
        if (whole16.empty()) {
            whole16 = got16;
            whole32 = got32;
        }
        EXPECT_EQ(got16, whole16);
        EXPECT_EQ(got32, whole32);
    }
}

// Some calls are wrong in two ways at once, which pins the order of the checks: pointers, then
// length, then the tag that tells a 16s state from a 32f one.
TEST_P(RandomTest, RefusalsWriteNothing) {
    auto gen16 = PRIM_VARIANTS(primRandUniformGen16s)[build()];
    auto gen32 = PRIM_VARIANTS(primRandUniformGen32f)[build()];
    PrimRandUniformState s16 = Init16s(0, 10, 5), s32 = Init32f(0.0f, 10.0f, 5);
    // Copies taken before the refused calls, so that the byte comparison at the end reveals any
    // advance of the state.
    const PrimRandUniformState k16 = s16, k32 = s32;
    int16_t d16[2] = {7, 7};
    float d32[2] = {7.0f, 7.0f};
    EXPECT_EQ(gen32(d32, 2, &s16), kPrimErrSpecMismatch);
    EXPECT_EQ(gen16(d16, 2, &s32), kPrimErrSpecMismatch);
    EXPECT_EQ(gen16(nullptr, 2, &s16), kPrimErrNullPointer);
    EXPECT_EQ(gen16(nullptr, 0, nullptr), kPrimErrNullPointer);  // the pointers before the length
    EXPECT_EQ(gen16(d16, 2, nullptr), kPrimErrNullPointer);
    EXPECT_EQ(gen32(nullptr, 2, &s32), kPrimErrNullPointer);
    EXPECT_EQ(gen32(d32, 2, nullptr), kPrimErrNullPointer);
    for (int32_t len : {0, -1}) {
        EXPECT_EQ(gen16(d16, len, &s32), kPrimErrSize);  // the length before the tag
        EXPECT_EQ(gen32(d32, len, &s32), kPrimErrSize);
    }
    EXPECT_EQ(d16[0], 7);
    EXPECT_EQ(d32[0], 7.0f);
    EXPECT_EQ(std::memcmp(&s16, &k16, sizeof s16), 0);
    EXPECT_EQ(std::memcmp(&s32, &k32, sizeof s32), 0);
}

TEST_P(RandomTest, EqualReversedAndExtremeBounds) {
    // Equal bounds give a scale of zero, so each draw collapses to the mean, which must be exactly
    // the bound.
    PrimRandUniformState e16 = Init16s(-7, -7, 3);
    for (int16_t x : Gen16s(e16, 100)) ASSERT_EQ(x, -7);
    PrimRandUniformState e32 = Init32f(1.25f, 1.25f, 3);
    for (float x : Gen32f(e32, 100)) ASSERT_EQ(x, 1.25f);

    // Reversed bounds are accepted. The difference is negative, so the scale is too, and the draws
    // are mirrored inside the same interval.
    PrimRandUniformState r16 = Init16s(50, -50, 8);
    for (int16_t x : Gen16s(r16, 1000)) ASSERT_TRUE(x >= -50 && x <= 50) << x;
    PrimRandUniformState r32 = Init32f(2.0f, -2.0f, 8);
    for (float x : Gen32f(r32, 1000)) ASSERT_TRUE(x >= -2.0f && x <= 2.0f) << x;

    // Bounds whose float sum or difference overflows.
    PrimRandUniformState big = Init32f(3e38f, 3e38f, 11);
    for (float x : Gen32f(big, 100)) ASSERT_EQ(x, 3e38f);
    PrimRandUniformState wide = Init32f(-3e38f, 3e38f, 11);
    const std::vector<float> w = Gen32f(wide, 1000);
    // Starting from 0, both extremes must pass a third of the way to their bound, which a scale
    // that had collapsed to zero could not achieve.
    float lo = 0, hi = 0;
    for (float x : w) {
        ASSERT_TRUE(std::isfinite(x) && x >= -3e38f && x <= 3e38f) << x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    EXPECT_LT(lo, -1e38f);
    EXPECT_GT(hi, 1e38f);
}

TEST_P(RandomTest, FullRangeCoversEveryValue) {
    PrimRandUniformState s = Init16s(-32768, 32767, 2026);
    std::vector<uint8_t> seen(65536, 0);
    std::vector<int16_t> buf(1 << 16);
    // 64 rounds of 65536 draws average 64 hits per value. The two end values get about half of
    // that, since only half a rounding interval lies inside the bounds, which is still ample for a
    // fixed seed.
    for (int round = 0; round < 64; ++round)
        for (int16_t x : Gen16s(s, static_cast<int32_t>(buf.size()))) seen[static_cast<uint16_t>(x)] = 1;
    // The index is the value cast to uint16_t, so a failure reported at 65535 means that -1 was
    // never drawn.
    for (int v = 0; v < 65536; ++v) ASSERT_TRUE(seen[static_cast<size_t>(v)]) << v;
}

// Every value against the model of the build's group; 16s values are the same
// in every group.
TEST_P(RandomTest, MatchesModel) {
    struct Bounds {
        float lo, hi;
    };
    const Bounds bounds[] = {{0.0f, 1.0f}, {-1.0f, 1.0f}, {-123.5f, 4567.25f}, {1e-3f, 1e-3f + 1e-7f}, {5.0f, -3.0f}};
    for (const Bounds& b : bounds) {
        for (uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 123456789u}) {
            PrimRandUniformState s = Init32f(b.lo, b.hi, seed);
            // The sum and difference are formed in float before they widen to double. Computing
            // them in double could change the mean or scale for bounds that do not add exactly.
            Model m(b.lo + b.hi, b.hi - b.lo, seed, Fused(build()));
            // An odd count leaves a remainder for any power-of-two vector width, so the tail of
            // the call is compared too.
            const std::vector<float> got = Gen32f(s, 4001);
            for (size_t i = 0; i < got.size(); ++i) {
                const float want = static_cast<float>(m.next());
                ASSERT_EQ(vectest::Bits(want), vectest::Bits(got[i]))
                    << b.lo << ".." << b.hi << " seed " << seed << " #" << i;
            }
        }
    }
    const int16_t bounds16[][2] = {{-100, 100}, {-32768, 32767}, {0, 1}, {300, -300}};
    for (const auto& b : bounds16) {
        PrimRandUniformState s = Init16s(b[0], b[1], 31337);
        // The sums are formed in int, so even -32768 and 32767 cannot overflow: they give a mean
        // of -0.5 and a difference of 65535.
        Model m(b[0] + b[1], b[1] - b[0], 31337, false);
        const std::vector<int16_t> got = Gen16s(s, 4001);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(static_cast<int16_t>(static_cast<int32_t>(std::nearbyint(m.next()))), got[i]) << i;
    }
}

// The stores round under the caller's control.
TEST_P(RandomTest, RoundsUnderTheCallersControl) {
    const uint32_t saved = primMxcsrGet();
    primMxcsrRestore(0x7F80);  // toward zero
    PrimRandUniformState s = Init16s(-10, 10, 9);
    std::vector<int16_t> got = Gen16s(s, 500);
    PrimRandUniformState f = Init32f(0.0f, 1.0f, 9);
    std::vector<float> gotF = Gen32f(f, 500);
    // The saved control is put back before the models run, because their conversions to float
    // expect rounding to nearest.
    primMxcsrRestore(saved);
    Model m(0, 20, 9, false);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<int16_t>(std::trunc(m.next())), got[i]) << i;
    // With mean 0.5 and scale 2^-32 each double step is exact, fused or not, so the conversion to
    // float is the only place where the rounding mode can show.
    Model mf(1.0, 1.0, 9, Fused(build()));
    for (size_t i = 0; i < gotF.size(); ++i) {
        const double v = mf.next();
        float want = static_cast<float>(v);
        // The cast rounds to nearest and may land above v; one step toward zero then gives the
        // truncated float. For v = 0.99999999 the cast gives 1.0 and the step 0.99999994. This
        // works because v is never negative here.
        if (static_cast<double>(want) > v) want = std::nextafter(want, 0.0f);
        ASSERT_EQ(want, gotF[i]) << i;
    }
}

PRIM_INSTANTIATE_BUILDS(RandomTest);

}  // namespace
