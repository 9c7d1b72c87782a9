// Squares: the float square of every build with its kernels, the complex and
// double squares of the SSE builds, and the scaled integer squares of the SSE4
// build against the exact square times 2^-scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tests/prims/vector/vec_test_support.h"
#include "tests/support/prim_build_test.h"

namespace {

using vectest::Placed;
using vectest::Same;

// The tests read build() as an index: 0 is SSSE3, 1 is SSE4, and 2, 3 and 4 are AVX, AVX2 and
// AVX-512.
class SquareTest : public PrimBuildTest {};

TEST_P(SquareTest, ChecksAndSpecialValues) {
    auto square = PRIM_VARIANTS(primVecSquare32f)[build()];
    float d[4] = {7, 7, 7, 7};
    const float s[4] = {2e20f, std::numeric_limits<float>::quiet_NaN(), -3.0f, -0.0f};
    // A null pointer and length 0 together must report the pointer, which fixes the order of the
    // two checks.
    EXPECT_EQ(square(nullptr, d, 0), kPrimErrNullPointer);
    EXPECT_EQ(square(s, nullptr, 4), kPrimErrNullPointer);
    EXPECT_EQ(square(s, d, 0), kPrimErrSize);
    EXPECT_EQ(square(s, d, -1), kPrimErrSize);
    for (float v : d) EXPECT_EQ(v, 7.0f);
    ASSERT_EQ(square(s, d, 4), kPrimOk);
    EXPECT_EQ(d[0], std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(d[1]));
    EXPECT_EQ(d[2], 9.0f);
    // -0 times -0 is +0; the bits are compared because == treats the two zeros as equal.
    EXPECT_EQ(vectest::Bits(d[3]), 0u);
}

// Every length up to 40 at every start, in place too, and lengths past the
// thresholds for prefetching (32 KB of traffic) and streaming (4 MB).
TEST_P(SquareTest, EveryElementIsOneProduct) {
    auto square = PRIM_VARIANTS(primVecSquare32f)[build()];
    std::vector<int32_t> lengths;
    for (int32_t n = 1; n <= 40; ++n) lengths.push_back(n);
    // At 4 bytes read and 4 written per element, 4095 and 4097 elements move 32760 and 32776
    // bytes, either side of 32768, and 0x80001 elements move 8 bytes more than 4 MB.
    for (int32_t n : {4095, 4097, 0x1001 + 31, 0x80001, 0x80000 + 77}) lengths.push_back(n);
    for (int32_t n : lengths)
        for (int dstOff : {0, 4, 12, 36, 2})
            for (int srcOff : {0, 8, 4}) {
                if (n > 40 && srcOff == 4) continue;
                SCOPED_TRACE(testing::Message() << "n=" << n << " dst+" << dstOff << " src+" << srcOff);
                const std::vector<float> x = vectest::MixedFloats(n, 11u + n);
                // Offsets are in bytes. A destination offset of 2 is no multiple of the float
                // size, so handling single elements first can never bring it to a vector boundary.
                Placed<float> s(n, srcOff), d(n, dstOff);
                s.fill(x);
                ASSERT_EQ(square(s.data(), d.data(), n), kPrimOk);
                for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(Same(x[i] * x[i], d.get(i))) << i;
                EXPECT_TRUE(d.guardsIntact());
                // In place.
                ASSERT_EQ(square(d.data(), d.data(), n), kPrimOk);
                // The first call left x * x in d, so squaring it in place gives the fourth power.
                // The brackets matter: the expected value must round the square first and then its
                // product with itself, as two calls do.
                for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(Same((x[i] * x[i]) * (x[i] * x[i]), d.get(i))) << i;
            }
}

// The row kernel of the AVX builds with every combination of its hints.
TEST_P(SquareTest, AvxRowKernelHints) {
    // The skip also keeps the table index below, build() - 2, from going negative.
    if (build() < 2) GTEST_SKIP() << "row kernel of the AVX builds";
    const decltype(&primVecSquareKernel32f_avx) kernels[] = {primVecSquareKernel32f_avx, primVecSquareKernel32f_avx2,
                                                             primVecSquareKernel32f_avx512};
    auto kernel = kernels[build() - 2];
    for (int32_t n : {1, 7, 8, 9, 15, 16, 17, 31, 33, 40, 1000, 0x80001})
        for (int dstOff : {0, 4, 60, 2})
            for (int nonTemporal : {0, 1})
                for (int pf : {0, 256}) {
                    SCOPED_TRACE(testing::Message()
                                 << "n=" << n << " dst+" << dstOff << " nt=" << nonTemporal << " pf=" << pf);
                    const std::vector<float> x = vectest::MixedFloats(n, 5u + n);
                    Placed<float> s(n, 32), d(n, dstOff);
                    s.fill(x);
                    // Neither hint may change a result, so all four combinations meet the same
                    // expectation, in place and at a misaligned destination too.
                    kernel(s.data(), d.data(), n, nonTemporal, pf);
                    for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(Same(x[i] * x[i], d.get(i))) << i;
                    EXPECT_TRUE(d.guardsIntact());
                    kernel(d.data(), d.data(), n, nonTemporal, pf);
                    for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(Same((x[i] * x[i]) * (x[i] * x[i]), d.get(i))) << i;
                }
    if (build() == 2) {
        // The AVX setup streams past 4 MB of traffic; the result is the same.
        const int32_t n = 0x80000 + 5;
        const std::vector<float> x = vectest::MixedFloats(n, 9);
        std::vector<float> d(n);
        primVecSquareSetup32f_avx(x.data(), d.data(), n);
        for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(Same(x[i] * x[i], d[i])) << i;
    }
}

// The complex and double squares of the SSE builds. The SSSE3 build forms the
// real part as (re + im)(re - im), the SSE4 build as re re - im im; both
// double the rounded product re im.
TEST_P(SquareTest, ComplexAndDoubleKernels) {
    if (build() > 1) GTEST_SKIP() << "kernels of the SSE builds";
    const bool ssse3 = build() == 0;
    auto sq32fc = ssse3 ? primVecSquareKernel32fc_ssse3 : primVecSquareKernel32fc_sse4;
    auto sq64f = ssse3 ? primVecSquareKernel64f_ssse3 : primVecSquareKernel64f_sse4;
    auto sq64fc = ssse3 ? primVecSquareKernel64fc_ssse3 : primVecSquareKernel64fc_sse4;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1e3, 1e3);
    for (int32_t n = 1; n <= 40; ++n)
        for (int off : {0, 8, 4}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " off=" << off);
            // A source offset of 4 goes with a destination offset of 8, so the two buffers are
            // then misaligned differently; for the doubles, 4 is also off their own 8-byte
            // boundary.
            Placed<float> s32(2 * n, off), d32(2 * n, off == 4 ? 8 : off);
            Placed<double> s64(2 * n, off), d64(2 * n, off == 4 ? 8 : off);
            for (int64_t i = 0; i < 2 * n; ++i) {
                s32.set(i, static_cast<float>(u(rng)));
                s64.set(i, u(rng));
            }
            sq32fc(s32.data(), d32.data(), n);
            // This kernel counts reals, hence 2 * n, where the complex kernels count n pairs over
            // the same buffers.
            sq64f(s64.data(), d64.data(), 2 * n);
            for (int32_t i = 0; i < n; ++i) {
                const float re = s32.get(2 * i), im = s32.get(2 * i + 1), p = re * im;
                // The two forms round differently, so the expectation must follow the build. In
                // float, re = 4097 and im = 4096 give 8193 * 1 = 8193 the first way, but 4097 *
                // 4097 rounds to 16785408 and leaves 8192 the second way.
                const float real = ssse3 ? (re + im) * (re - im) : re * re - im * im;
                ASSERT_TRUE(Same(real, d32.get(2 * i))) << i;
                ASSERT_TRUE(Same(p + p, d32.get(2 * i + 1))) << i;
            }
            // These squares have to be checked before the next call, which overwrites d64 with the
            // complex squares.
            for (int32_t i = 0; i < 2 * n; ++i) ASSERT_TRUE(Same(s64.get(i) * s64.get(i), d64.get(i))) << i;
            sq64fc(s64.data(), d64.data(), n);
            for (int32_t i = 0; i < n; ++i) {
                const double re = s64.get(2 * i), im = s64.get(2 * i + 1), p = re * im;
                const double real = ssse3 ? (re + im) * (re - im) : re * re - im * im;
                ASSERT_TRUE(Same(real, d64.get(2 * i))) << i;
                ASSERT_TRUE(Same(p + p, d64.get(2 * i + 1))) << i;
            }
            EXPECT_TRUE(d32.guardsIntact());
            EXPECT_TRUE(d64.guardsIntact());
            // In place.
            std::vector<float> c = s32.values();
            sq32fc(c.data(), c.data(), n);
            for (int32_t i = 0; i < 2 * n; ++i) ASSERT_TRUE(Same(d32.get(i), c[i])) << i;
        }
}

PRIM_INSTANTIATE_BUILDS(SquareTest);

// ---- Scaled integer squares of the SSE4 build --------------------------------------

// x * 2^-scale rounded to nearest with ties to even, saturated to lo..hi;
// exact in long double for every value and scale used here.
int64_t ScaledExact(int64_t x, int scale, int64_t lo, int64_t hi) {
    const long double v = std::ldexp(static_cast<long double>(x), -scale);
    // nearbyint follows the current rounding mode, which has to be the default one here: 100 at
    // scale 3 is 12.5 and becomes 12.
    const long double r = std::nearbyint(v);
    if (r > hi) return hi;
    if (r < lo) return lo;
    return static_cast<int64_t>(r);
}

class ScaledSquareTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        // The base may have skipped already, so a second skip is avoided. A skip in SetUp keeps
        // the test body from running, which is why the tests below call the SSE4 kernels without a
        // check of their own.
        if (!IsSkipped() && build() != 1) GTEST_SKIP() << "kernels of the SSE4 build";
    }
};

TEST_P(ScaledSquareTest, EveryInputAtEveryScale) {
    std::vector<uint8_t> x8(256);
    for (int i = 0; i < 256; ++i) x8[i] = static_cast<uint8_t>(i);
    std::vector<uint16_t> x16u(65536);
    std::vector<int16_t> x16s(65536);
    for (int i = 0; i < 65536; ++i) {
        x16u[i] = static_cast<uint16_t>(i);
        x16s[i] = static_cast<int16_t>(i - 32768);
    }
    // The range reaches both ends: at -20 an input of 1 already gives 1048576 and saturates in all
    // three types, while at 40 even 65535 squared is about 0.004 and rounds to 0.
    for (int scale = -20; scale <= 40; ++scale) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        // One element in: a destination off its 16-byte boundary.
        Placed<uint8_t> d8(256, 1);
        primVecSquareScaledKernel8u_sse4(x8.data(), d8.data(), 256, scale);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(d8.get(i), ScaledExact(int64_t{i} * i, scale, 0, 255)) << i;
        EXPECT_TRUE(d8.guardsIntact());
        Placed<uint16_t> d16(65536, 2);
        primVecSquareScaledKernel16u_sse4(x16u.data(), d16.data(), 65536, scale);
        // The product is formed in 64 bits, since 65535 * 65535 = 4294836225 does not fit a 32-bit
        // int.
        for (int i = 0; i < 65536; ++i) ASSERT_EQ(d16.get(i), ScaledExact(int64_t{i} * i, scale, 0, 65535)) << i;
        EXPECT_TRUE(d16.guardsIntact());
        Placed<int16_t> d16s(65536, 6);
        primVecSquareScaledKernel16s_sse4(x16s.data(), d16s.data(), 65536, scale);
        for (int i = 0; i < 65536; ++i) {
            const int64_t x = x16s[i];
            // A square is never negative, so only the upper limit can bind: -32768 squared is
            // 2^30, which at scale 15 is 32768 and saturates to 32767.
            ASSERT_EQ(d16s.get(i), ScaledExact(x * x, scale, 0, 32767)) << x;
        }
        EXPECT_TRUE(d16s.guardsIntact());
    }
}

TEST_P(ScaledSquareTest, NamedValues) {
    const uint8_t x8 = 255;
    uint8_t d8;
    // 65025 / 1024 is about 63.501, which rounds up to 64; cutting off the fraction would give 63.
    primVecSquareScaledKernel8u_sse4(&x8, &d8, 1, 10);
    EXPECT_EQ(d8, 64);
    const uint16_t x16[3] = {65535, 46340, 46341};
    uint16_t d16[3];
    primVecSquareScaledKernel16u_sse4(x16, d16, 1, 16);
    EXPECT_EQ(d16[0], 65534);
    // 46340 and 46341 lie either side of the root of 2^31: their squares, 2147395600 and
    // 2147488281, are just under and just over half of 2^32 and so round to 0 and 1.
    primVecSquareScaledKernel16u_sse4(x16 + 1, d16 + 1, 2, 32);
    EXPECT_EQ(d16[1], 0);
    EXPECT_EQ(d16[2], 1);
    const int16_t xs = -32768;
    int16_t ds;
    primVecSquareScaledKernel16s_sse4(&xs, &ds, 1, 16);
    EXPECT_EQ(ds, 16384);
    const int16_t c[4] = {3, 4, -32768, 0};
    int16_t dc[4];
    // The count is in pairs. 3 + 4i gives 9 - 16 = -7 and 2 * 12 = 24; -32768 + 0i has a real part
    // of 2^30, which saturates to 32767.
    primVecSquareScaledKernel16sc_sse4(c, dc, 2, 0);
    EXPECT_EQ(dc[0], -7);
    EXPECT_EQ(dc[1], 24);
    EXPECT_EQ(dc[2], 32767);
    EXPECT_EQ(dc[3], 0);
}

// Complex pairs, the extremes among them, over the member's scales -16..31,
// at every length up to 40 (the vector steps and the single pairs).
TEST_P(ScaledSquareTest, ComplexPairs) {
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> u(-32768, 32767);
    std::vector<int16_t> src;
    const int16_t ends[] = {-32768, 32767, 0, -1, 1};
    // The 25 pairs of extremes come first, so the runs of up to 5 pairs below consist of them
    // alone. Length 1 is the pair -32768, -32768, whose doubled product 2^31 does not fit a signed
    // 32-bit integer.
    for (int16_t a : ends)
        for (int16_t b : ends) {
            src.push_back(a);
            src.push_back(b);
        }
    while (src.size() < 2 * 400) src.push_back(static_cast<int16_t>(u(rng)));
    const int32_t pairs = static_cast<int32_t>(src.size() / 2);
    for (int scale = -16; scale <= 31; ++scale)
        for (int32_t n : {pairs, 1, 3, 4, 5, 40}) {
            SCOPED_TRACE(testing::Message() << "scale " << scale << " n=" << n);
            // An offset of 2 bytes starts the destination halfway through a 4-byte pair.
            Placed<int16_t> d(2 * n, 2);
            primVecSquareScaledKernel16sc_sse4(src.data(), d.data(), n, scale);
            for (int32_t i = 0; i < n; ++i) {
                const int64_t re = src[2 * i], im = src[2 * i + 1];
                ASSERT_EQ(d.get(2 * i), ScaledExact(re * re - im * im, scale, -32768, 32767)) << re << "," << im;
                ASSERT_EQ(d.get(2 * i + 1), ScaledExact(2 * re * im, scale, -32768, 32767)) << re << "," << im;
            }
            EXPECT_TRUE(d.guardsIntact());
        }
}

PRIM_INSTANTIATE_BUILDS(ScaledSquareTest);

}  // namespace
