// Float square roots, every build, through the dispatcher and each variant:
// the named values and specials at every position, the block rule, every
// path against the correctly rounded root within a bound, the caller's MXCSR;
// and the SSE builds' double and complex roots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tests/prims/vector/vec_test_support.h"
#include "tests/support/prim_build_test.h"

namespace {

using vectest::Bits;
using vectest::FromBits;
using vectest::Placed;
using vectest::ScopedMxcsr;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint32_t kDefaultNaN = 0xFFC00000u;

int64_t UlpDistance(float a, float b) {
    return std::llabs(static_cast<int64_t>(Bits(a)) - static_cast<int64_t>(Bits(b)));
}

// The correctly rounded root (default rounding), bit for bit, NaNs quietened.
uint32_t ExactBits(float x) {
    if (x < 0.0f) return kDefaultNaN;
    if (std::isnan(x)) return Bits(x) | 0x00400000u;
    return Bits(std::sqrt(x));
}

// The blocks of each build on a destination aligned to 64 bytes.
int FirstBlock(int build) { return (build == 2 || build == 4) ? 32 : 16; }

class SqrtTest : public PrimBuildTest {
protected:
    // Through the build's public function, or in place when asked.
    PrimStatus Run(const float* src, float* dst, int32_t len, bool inPlace = false) {
        if (inPlace) return PRIM_VARIANTS(primVecSqrtInPlace32f)[build()](dst, len);
        return PRIM_VARIANTS(primVecSqrt32f)[build()](src, dst, len);
    }
};

TEST_P(SqrtTest, NamedValuesAndChecks) {
    const float a[3] = {4.0f, -1.0f, 9.0f};
    float d[3];
    EXPECT_EQ(Run(a, d, 3), kPrimWarnSqrtNegative);
    EXPECT_EQ(d[0], 2.0f);
    EXPECT_EQ(Bits(d[1]), kDefaultNaN);
    EXPECT_EQ(d[2], 3.0f);
    float z = -0.0f;
    EXPECT_EQ(Run(&z, &z, 1, true), kPrimOk);
    EXPECT_EQ(Bits(z), 0x80000000u);
    float b[2] = {-1.0f, 4.0f};
    EXPECT_EQ(Run(nullptr, b, 2, true), kPrimWarnSqrtNegative);
    EXPECT_TRUE(std::isnan(b[0]));
    EXPECT_EQ(b[1], 2.0f);

    float keep = 5.0f;
    EXPECT_EQ(Run(nullptr, &keep, 0), kPrimErrNullPointer);
    EXPECT_EQ(Run(&keep, nullptr, 0), kPrimErrNullPointer);
    EXPECT_EQ(PRIM_VARIANTS(primVecSqrtInPlace32f)[build()](nullptr, 0), kPrimErrNullPointer);
    for (int32_t len : {0, -1}) {
        EXPECT_EQ(Run(&keep, &keep, len), kPrimErrSize);
        EXPECT_EQ(Run(nullptr, &keep, len, true), kPrimErrSize);
    }
    EXPECT_EQ(keep, 5.0f);
    // The kernels themselves do nothing for a count below 1.
    const std::array bodies{PRIM_VARIANT_NAMES_(primVecSqrtBody32f)};
    EXPECT_EQ(bodies[static_cast<size_t>(build())](&keep, &keep, 0), 0);
    EXPECT_EQ(bodies[static_cast<size_t>(build())](&keep, &keep, -1), 0);
    if (build() >= 3) {
        auto shortBlock = build() == 3 ? primVecSqrtShort32f_avx2 : primVecSqrtShort32f_avx512;
        EXPECT_EQ(shortBlock(nullptr, nullptr, 0), 0);
        EXPECT_EQ(shortBlock(nullptr, nullptr, -1), 0);
    }
    EXPECT_EQ(keep, 5.0f);
}

// Every special at every position of a 64-element vector on a 64-byte
// aligned destination offset by 4 bytes (head, blocks, tail), among ordinary
// values.
TEST_P(SqrtTest, SpecialsAtEveryPosition) {
    struct Special {
        float x;
        uint32_t want;
        bool reported;
    };
    const Special specials[] = {
        {0.0f, 0x00000000u, false},
        {-0.0f, 0x80000000u, false},
        {kInf, 0x7F800000u, false},
        {FromBits(0x7FA00000u), 0x7FE00000u, false},
        {FromBits(0xFFC00001u), 0xFFC00001u, false},
        {FromBits(0xFF800001u), 0xFFC00001u, false},
        {1e-40f, Bits(std::sqrt(1e-40f)), false},
        {-1e-40f, kDefaultNaN, true},
        {-kInf, kDefaultNaN, true},
        {-1.0f, kDefaultNaN, true},
    };
    constexpr int kLen = 61;
    for (const Special& sp : specials) {
        for (int pos = 0; pos < kLen; ++pos) {
            Placed<float> src(kLen, 4), dst(kLen, 4);
            for (int i = 0; i < kLen; ++i) src.set(i, 1.0f + 0.37f * static_cast<float>(i));
            src.set(pos, sp.x);
            const PrimStatus st = Run(src.data(), dst.data(), kLen);
            ASSERT_EQ(st, sp.reported ? kPrimWarnSqrtNegative : kPrimOk) << Bits(sp.x) << " at " << pos;
            ASSERT_EQ(Bits(dst.get(pos)), sp.want) << Bits(sp.x) << " at " << pos;
            ASSERT_TRUE(dst.guardsIntact());
        }
    }
}

TEST_P(SqrtTest, BlockHoldingASpecialIsExact) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(0.001f, 1000.0f);
    Placed<float> src(64, 0), dst(64, 0);
    for (int i = 0; i < 64; ++i) src.set(i, dist(rng));
    src.set(5, 0.0f);
    ASSERT_EQ(Run(src.data(), dst.data(), 64), kPrimOk);
    for (int i = 0; i < FirstBlock(build()); ++i) EXPECT_EQ(Bits(dst.get(i)), ExactBits(src.get(i))) << i;
    for (int i = FirstBlock(build()); i < 64; ++i) EXPECT_LE(UlpDistance(dst.get(i), std::sqrt(src.get(i))), 5) << i;
}

// Counts around the block sizes at every 4-byte destination offset within 32
// bytes, separate and in place, against the correctly rounded root.
TEST_P(SqrtTest, EveryPathWithinBound) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> bits(0x00800000u, 0x7F7FFFFFu);
    for (int32_t len : {1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 47, 64, 65, 100}) {
        for (int off = 0; off < 32; off += 4) {
            std::vector<float> x(static_cast<size_t>(len));
            for (float& v : x) v = FromBits(bits(rng));
            Placed<float> src(len, (off + 8) % 32), dst(len, off), inPlace(len, off);
            src.fill(x);
            inPlace.fill(x);
            ASSERT_EQ(Run(src.data(), dst.data(), len), kPrimOk);
            ASSERT_EQ(Run(nullptr, inPlace.data(), len, true), kPrimOk);
            ASSERT_TRUE(dst.guardsIntact() && inPlace.guardsIntact()) << len << " at " << off;
            for (int32_t i = 0; i < len; ++i) {
                ASSERT_LE(UlpDistance(dst.get(i), std::sqrt(x[static_cast<size_t>(i)])), 5) << len << "/" << off;
                ASSERT_EQ(Bits(dst.get(i)), Bits(inPlace.get(i)));
            }
        }
    }
}

TEST_P(SqrtTest, ThroughTheDispatcher) {
    std::vector<float> x(200);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f + static_cast<float>(i);
    std::vector<float> a(x.size());
    ASSERT_EQ(primVecSqrt32f(x.data(), a.data(), 200), kPrimOk);
    ASSERT_EQ(primVecSqrt32f(nullptr, a.data(), 200), kPrimErrNullPointer);
    ASSERT_EQ(primVecSqrtInPlace32f(a.data(), 0), kPrimErrSize);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_LE(UlpDistance(a[i], std::sqrt(x[i])), 5);
}

// The caller's control word comes back, with its invalid flag; an unmasked
// invalid exception does not trap.
TEST_P(SqrtTest, CallersControlWordKept) {
    const uint32_t words[] = {0x1F80u, 0x1F00u, 0x1F80u | 0x0040u | 0x8000u | 0x6000u, 0x1F81u, 0x0000u};
    for (uint32_t word : words) {
        std::vector<float> x(40, 4.0f);
        x[3] = -1.0f;
        x[20] = -1.0f;
        uint32_t after;
        PrimStatus st;
        {
            ScopedMxcsr scoped(word);
            st = Run(x.data(), x.data(), 40, true);
            after = primMxcsrGet();
        }
        EXPECT_EQ(st, kPrimWarnSqrtNegative);
        EXPECT_EQ(after & 0xFFC0u, word & 0xFFC0u) << std::hex << word;
        EXPECT_EQ(after & 0x0005u, word & 0x0005u) << std::hex << word;  // invalid, divide-by-zero
        EXPECT_EQ(x[0], 2.0f);
    }
}

PRIM_INSTANTIATE_BUILDS(SqrtTest);

// ---- the SSE builds' library-only kernels ----

class SqrtSseTest : public PrimBuildTest {};

TEST_P(SqrtSseTest, Doubles) {
    if (build() != 1) GTEST_SKIP() << "kernel of the SSE4 build";
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> x = {0.0,  -0.0,  inf,  nan, -1.0,   4e-320, -4e-320,    2.2250738585072014e-308,
                             2.0,  1e300, 3.0,  0.5, 1e-300, 7.0,    123456.789, 0.1,
                             16.0, 1e-10, 5e10, 2.5};
    for (int off : {0, 8}) {
        Placed<double> src(static_cast<int64_t>(x.size()), off), dst(static_cast<int64_t>(x.size()), off);
        src.fill(x);
        int report;
        uint32_t after;
        {
            ScopedMxcsr scoped((0x1F80u & ~0x0080u) | 0x0040u);  // invalid unmasked, DAZ set
            report = primVecSqrtKernel64f_sse4(src.data(), dst.data(), static_cast<int32_t>(x.size()));
            after = primMxcsrGet();
        }
        EXPECT_NE(report, 0);
        EXPECT_EQ(after & 0xFFC1u, (0x1F80u & ~0x0080u) | 0x0040u);
        ASSERT_TRUE(dst.guardsIntact());
        EXPECT_EQ(Bits(dst.get(0)), 0u);
        EXPECT_EQ(Bits(dst.get(1)), 0x8000000000000000u);
        EXPECT_EQ(dst.get(2), inf);
        EXPECT_TRUE(std::isnan(dst.get(3)));
        EXPECT_EQ(Bits(dst.get(4)), 0xFFF8000000000000u);
        // DAZ set: the subnormals read as zeros of their sign.
        EXPECT_EQ(Bits(dst.get(5)), 0u);
        EXPECT_EQ(Bits(dst.get(6)), 0x8000000000000000u);
        for (size_t i = 7; i < x.size(); ++i)
            EXPECT_NEAR(dst.get(static_cast<int64_t>(i)), std::sqrt(x[i]), std::sqrt(x[i]) * 1e-15) << i;
    }
    // Without DAZ the subnormals get their roots; no negatives, no report.
    std::vector<double> y = {4e-320, 1.0, 9.0, 2.0, 3.0, 0.0, 1e-310};
    std::vector<double> r(y.size());
    EXPECT_EQ(primVecSqrtKernel64f_sse4(y.data(), r.data(), static_cast<int32_t>(y.size())), 0);
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(r[i], std::sqrt(y[i]), std::sqrt(y[i]) * 1e-15) << i;
    // Counts below 1 read and write nothing, in every library-only kernel.
    for (int32_t n : {0, -1}) {
        EXPECT_EQ(primVecSqrtKernel64f_sse4(nullptr, nullptr, n), 0);
        primVecSqrtKernel32fc_sse4(nullptr, nullptr, n);
        primVecSqrtKernel64fc_sse4(nullptr, nullptr, n);
        primVecSqrtBody32fc_ssse3(nullptr, nullptr, n);
    }
}

TEST_P(SqrtSseTest, ComplexFloats) {
    if (build() > 1) GTEST_SKIP() << "kernels of the SSE builds";
    auto kernel = build() == 0 ? primVecSqrtBody32fc_ssse3 : primVecSqrtKernel32fc_sse4;
    const std::vector<float> z = {0, 0, -4, 0, -4, -0.0f, 3, 4, 3, -4, 0, -4};
    const float want[][2] = {{0, 0}, {0, 2}, {0, 2}, {2, 1}, {2, -1}, {std::sqrt(2.0f), -std::sqrt(2.0f)}};
    // Every count and destination offset: alone, in groups and in blocks.
    for (int reps : {1, 3}) {
        std::vector<float> src;
        for (int r = 0; r < reps; ++r) src.insert(src.end(), z.begin(), z.end());
        const int32_t pairs = static_cast<int32_t>(src.size() / 2);
        for (int32_t n = 1; n <= pairs; ++n) {
            for (int off : {0, 8}) {
                Placed<float> dst(2 * n, off);
                kernel(src.data(), dst.data(), n);
                ASSERT_TRUE(dst.guardsIntact());
                for (int32_t k = 0; k < n; ++k) {
                    const float* w = want[k % 6];
                    const float re = dst.get(2 * k), im = dst.get(2 * k + 1);
                    if (w[0] == 0) {
                        ASSERT_EQ(Bits(re), 0u) << k;
                    } else {
                        ASSERT_NEAR(re, w[0], 1e-5f) << k;
                    }
                    if (w[1] == 0) {
                        ASSERT_EQ(Bits(im), 0u) << k;
                    } else {
                        ASSERT_NEAR(im, w[1], 1e-5f) << k;
                    }
                }
            }
        }
    }
}

TEST_P(SqrtSseTest, ComplexDoubles) {
    if (build() != 1) GTEST_SKIP() << "kernel of the SSE4 build";
    std::vector<double> src = {3, 4, 3, 4, 3, 4, 3, 4, 0, 0, -4, 0, 3, -4, -9, -0.0, 5, 12};
    const double want[][2] = {{2, 1}, {2, 1}, {2, 1}, {2, 1}, {0, 0}, {0, 2}, {2, -1}, {0, 3}, {3, 2}};
    for (int32_t n = 1; n <= 9; ++n) {
        std::vector<double> dst(static_cast<size_t>(2 * n), -7.0);
        primVecSqrtKernel64fc_sse4(src.data(), dst.data(), n);
        for (int32_t k = 0; k < n; ++k) {
            EXPECT_EQ(dst[static_cast<size_t>(2 * k)], want[k][0]) << n << " pair " << k;
            EXPECT_EQ(dst[static_cast<size_t>(2 * k + 1)], want[k][1]) << n << " pair " << k;
        }
    }
    // Four pairs of zero: the shared division sees the divisor 1.
    std::vector<double> zeros(8, 0.0), out(8, 5.0);
    primVecSqrtKernel64fc_sse4(zeros.data(), out.data(), 4);
    for (double v : out) EXPECT_EQ(Bits(v), 0u);
}

PRIM_INSTANTIATE_BUILDS(SqrtSseTest);

}  // namespace
