// Integer and complex 16-bit square roots and the byte look-up of the SSSE3
// and SSE4 builds, against an exact integer model: every 16-bit input at
// every scale that matters, the named values, extreme scales, and every path
// with guard bytes around the destination.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/prims/vector/vec_test_support.h"
#include "tests/support/prim_build_test.h"

namespace {

using vectest::Placed;

// The nearest integer to sqrt(x) * 2^-s, ties to even, capped: exact in
// integers (the candidate from floor(sqrt), the boundary squared compared).
uint64_t ModelRoot(uint64_t x, int s, uint64_t cap) {
    // Zero is settled first because it stays zero at every scale. For any other input a scale
    // below -20 makes the root at least 2^21, above the caps used here, so returning the cap is
    // exact and the shift below stays small.
    if (x == 0) return 0;
    if (s < -20) return cap;
    // The root of X = x 4^-s in units of 2^-s: compare 4 X with (2r + 1)^2.
    unsigned __int128 big = x;
    int shift = -2 * s;
    if (shift < 0) {
        // s > 0: the root of x / 4^s; compare x * 4 with (2r + 1)^2 4^s.
        uint64_t r = 0;
        while (static_cast<unsigned __int128>(r + 1) * (r + 1) << (2 * s) <= x) ++r;
        if (s > 24) return 0;
        // Rounding up is needed when the root exceeds r + 1/2, which squared and multiplied out
        // compares whole numbers only. For x = 9 at scale 1, r is 1 and both sides are 36, a tie,
        // so the odd r goes up to 2. For x = 25, r is 2 and both sides are 100, so it stays.
        const unsigned __int128 lhs = static_cast<unsigned __int128>(x) * 4;
        const unsigned __int128 rhs = static_cast<unsigned __int128>(2 * r + 1) * (2 * r + 1) << (2 * s);
        const uint64_t v = r + ((lhs > rhs || (lhs == rhs && (r & 1))) ? 1 : 0);
        return v > cap ? cap : v;
    }
    // Negative scales multiply x by 4^-s, up to 40 more bits, which a 31-bit input would push past
    // 64 bits; hence the 128-bit type.
    big <<= shift;
    // The floating-point root is only a first guess. The two loops move it down or up until r is
    // exactly the floor of the root, so the result does not depend on how the guess was rounded.
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(big)));
    while (static_cast<unsigned __int128>(r) * r > big) --r;
    while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= big) ++r;
    // No tie rule is needed in this branch: 4 * big is even and the square of 2r + 1 is odd, so
    // they can never be equal. For 65535 at scale 0, r is 255 and 262140 exceeds 261121, which
    // gives 256.
    const uint64_t v = r + (4 * big > static_cast<unsigned __int128>(2 * r + 1) * (2 * r + 1) ? 1 : 0);
    return v > cap ? cap : v;
}

class IntSqrtTest : public PrimBuildTest {
protected:
    // Only builds 0 and 1 get past this, so ssse3() being false means the SSE4 kernel in each
    // wrapper below.
    void SetUp() override {
        PrimBuildTest::SetUp();
        if (!IsSkipped() && build() > 1) GTEST_SKIP() << "kernels of the SSE builds";
    }
    bool ssse3() const { return build() == 0; }
    void Root16u(const uint16_t* s, uint16_t* d, int32_t n, int32_t sc) {
        (ssse3() ? primVecSqrtScaledKernel16u_ssse3 : primVecSqrtScaledKernel16u_sse4)(s, d, n, sc);
    }
    // The returned value reports negative inputs: it is nonzero if there was at least one, and
    // their outputs are 0. The 32-bit wrapper below follows the same rule.
    int Root16s(const int16_t* s, int16_t* d, int32_t n, int32_t sc) {
        return (ssse3() ? primVecSqrtScaledKernel16s_ssse3 : primVecSqrtScaledKernel16s_sse4)(s, d, n, sc);
    }
    int Root32s(const int32_t* s, int16_t* d, int32_t n, int32_t sc) {
        return (ssse3() ? primVecSqrtScaledKernel32s16s_ssse3 : primVecSqrtScaledKernel32s16s_sse4)(s, d, n, sc);
    }
    using Complex = void (*)(const int16_t*, int16_t*, int32_t, int32_t);
    // The two scaled complex kernels are returned as pointers of one type so that a test can loop
    // over them with the same expectations.
    Complex Scaled() const { return ssse3() ? primVecSqrtScaledKernel16sc_ssse3 : primVecSqrtScaledKernel16sc_sse4; }
    Complex Clamped() const {
        return ssse3() ? primVecSqrtScaledClampedKernel16sc_ssse3 : primVecSqrtScaledClampedKernel16sc_sse4;
    }
    void Unscaled(const int16_t* s, int16_t* d, int32_t n) {
        (ssse3() ? primVecSqrtKernel16sc_ssse3 : primVecSqrtKernel16sc_sse4)(s, d, n);
    }
};

TEST_P(IntSqrtTest, Every16BitInputAtEveryScale) {
    std::vector<uint16_t> u(65536), du(65536);
    std::vector<int16_t> s(65536), ds(65536);
    for (int i = 0; i < 65536; ++i) {
        u[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
        s[static_cast<size_t>(i)] = static_cast<int16_t>(i - 32768);
    }
    // From scale 9 on every result is 0, since the largest root, just under 256, is then less than
    // half. The negative end saturates every nonzero input.
    for (int scale = -20; scale <= 12; ++scale) {
        Root16u(u.data(), du.data(), 65536, scale);
        for (int i = 0; i < 65536; ++i)
            ASSERT_EQ(du[static_cast<size_t>(i)], ModelRoot(static_cast<uint64_t>(i), scale, 65535))
                << i << " at scale " << scale;
    }
    for (int scale = -20; scale <= 20; ++scale) {
        EXPECT_NE(Root16s(s.data(), ds.data(), 65536, scale), 0);
        for (int i = 0; i < 65536; ++i) {
            const int x = i - 32768;
            const uint64_t want = x < 0 ? 0 : ModelRoot(static_cast<uint64_t>(x), scale, 32767);
            ASSERT_EQ(ds[static_cast<size_t>(i)], static_cast<int16_t>(want)) << x << " at scale " << scale;
        }
        // Element 32768 of s holds the value 0, so this second half contains the non-negative
        // inputs only, and the report must be zero.
        EXPECT_EQ(Root16s(s.data() + 32768, ds.data(), 32768, scale), 0);  // no negatives, no report
    }
}

TEST_P(IntSqrtTest, NamedValues) {
    struct Case16u {
        uint16_t x;
        int scale;
        uint16_t want;
    };
    // The roots 3, 5 and 7 at scale 1 give 1.5, 2.5 and 3.5, so these rows pin down ties to even:
    // 2, 2 and 4. The 1234 put in d beforehand shows up if a kernel fails to write.
    for (const Case16u& c : {Case16u{65535, 0, 256},
                             {65535, 9, 0},
                             {65535, -7, 32768},
                             {65535, -8, 65535},
                             {9, 1, 2},
                             {25, 1, 2},
                             {49, 1, 4},
                             {1, -16, 65535},
                             {0, -16, 0}}) {
        uint16_t d = 1234;
        Root16u(&c.x, &d, 1, c.scale);
        EXPECT_EQ(d, c.want) << c.x << " at " << c.scale;
    }
    struct Case16s {
        int16_t x;
        int scale;
        int16_t want;
    };
    for (const Case16s& c : {Case16s{32767, 0, 181},
                             {32767, -1, 362},
                             {32767, 8, 1},
                             {32767, 9, 0},
                             {1, -16, 32767},
                             {0, -16, 0},
                             {-1, 0, 0}}) {
        int16_t d = 1234;
        // The report must be nonzero exactly for the negative row, whose output is still written
        // as 0.
        EXPECT_EQ(Root16s(&c.x, &d, 1, c.scale) != 0, c.x < 0);
        EXPECT_EQ(d, c.want) << c.x << " at " << c.scale;
    }
    struct Case32s {
        int32_t x;
        int scale;
        int16_t want;
    };
    // 2^30 + 1 at scale 16 has a root barely above one half and must give 1. Single precision
    // cannot hold that input apart from 2^30, whose root is an exact tie that would go to 0, so
    // the row catches a loss of precision.
    for (const Case32s& c : {Case32s{2147483647, 0, 32767},
                             {2147483647, 1, 23170},
                             {(1 << 30) + 1, 16, 1},
                             {2147483647, 17, 0},
                             {1 << 30, 17, 0}}) {
        int16_t d = 1234;
        EXPECT_EQ(Root32s(&c.x, &d, 1, c.scale), 0);
        EXPECT_EQ(d, c.want) << c.x << " at " << c.scale;
    }
    // The most negative input must be reported and give 0 at every scale, including those where a
    // nonzero root would saturate or vanish.
    for (int scale = -40; scale <= 40; ++scale) {
        const int32_t x = INT32_MIN;
        int16_t d = 1234;
        EXPECT_NE(Root32s(&x, &d, 1, scale), 0);
        EXPECT_EQ(d, 0);
    }
}

TEST_P(IntSqrtTest, ThirtyTwoBitAtEveryScale) {
    std::mt19937 rng(3);
    // Several entries sit at perfect squares. 0x3FFF0001 is 32767 squared, the largest root the
    // 16-bit output holds at scale 0, with its predecessor beside it. 46340 is the largest integer
    // whose square fits in 32 signed bits.
    std::vector<int32_t> x = {0,
                              1,
                              2,
                              3,
                              4,
                              0x3FFF0000,
                              0x3FFF0001,
                              1073741823,
                              1073741824,
                              2147483647,
                              2147395600,
                              2147395601,
                              2147488281 - 65536,
                              46340 * 46340,
                              46340 * 46340 + 46340,
                              46340 * 46340 + 46341};
    std::uniform_int_distribution<int32_t> any(0, INT32_MAX);
    std::uniform_int_distribution<int> bits(0, 31);
    // Shifting each draw right by a random amount spreads the samples over all magnitudes; without
    // it nearly all of them would be close to the top of the range.
    for (int i = 0; i < 3000; ++i) x.push_back(any(rng) >> bits(rng));
    std::vector<int16_t> d(x.size());
    for (int scale = -20; scale <= 20; ++scale) {
        EXPECT_EQ(Root32s(x.data(), d.data(), static_cast<int32_t>(x.size()), scale), 0);
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(d[i], static_cast<int16_t>(ModelRoot(static_cast<uint64_t>(x[i]), scale, 32767)))
                << x[i] << " at scale " << scale;
    }
}

TEST_P(IntSqrtTest, ComplexRoots) {
    // Values are stored as real and imaginary pairs, so the count passed is 6 for 12 numbers. The
    // parts are sqrt((|z| + x) / 2) and sqrt((|z| - x) / 2), the second taking the sign of y. For
    // 0 - 4i both are 1.41, which gives 1 and -1.
    const int16_t z[] = {0, 0, -4, 0, 3, 4, 3, -4, 0, -4, -32768, -32768};
    const int16_t want[] = {0, 0, 0, 2, 2, 1, 2, -1, 1, -1, 82, -199};
    int16_t d[12];
    Unscaled(z, d, 6);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(d[i], want[i]) << i;
    for (Complex k : {Scaled(), Clamped()}) {
        // The output is refilled before each kernel, since otherwise the results of the previous
        // one would hide elements that were not written.
        std::fill(d, d + 12, 1234);
        k(z, d, 6, 0);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(d[i], want[i]) << i;

        const int16_t big[] = {32767, 0, -32768, 0};
        int16_t r[4];
        k(big, r, 2, -8);
        EXPECT_EQ(r[0], 32767);
        // The root of 32767 is real and that of -32768 is imaginary, so each has one part that is
        // exactly zero. That part must stay 0 while the other saturates, however large the scaling
        // becomes.
        for (int scale : {-24, -30, -600}) {
            k(big, r, 2, scale);
            EXPECT_EQ(r[0], 32767) << scale;
            EXPECT_EQ(r[1], 0) << scale;
            EXPECT_EQ(r[2], 0) << scale;
            EXPECT_EQ(r[3], 32767) << scale;
        }
        const int16_t p[] = {3, 4};
        // Large positive scales must shrink both parts to 0, and the large negative ones in the
        // next loop must bring both to 32767, even where the scale is far outside any useful
        // range.
        for (int scale : {511, 600, 100000}) {
            k(p, r, 1, scale);
            EXPECT_EQ(r[0], 0);
            EXPECT_EQ(r[1], 0);
        }
        for (int scale : {-513, -600, -100000}) {
            k(p, r, 1, scale);
            EXPECT_EQ(r[0], 32767);
            EXPECT_EQ(r[1], 32767);
        }
        // A scale inside the factor's range: sqrt((5 + 3) / 2) * 4 = 8, sqrt((5 - 3) / 2) * 4 = 4.
        k(p, r, 1, -2);
        EXPECT_EQ(r[0], 8);
        EXPECT_EQ(r[1], 4);
    }
}

TEST_P(IntSqrtTest, ByteLookup) {
    auto lookup = ssse3() ? primVecLookupKernel8u_ssse3 : primVecLookupKernel8u_sse4;
    uint8_t identity[256], constant[256], reversed[256];
    // The three tables separate the possible errors: the identity exposes a wrong index, the
    // constant a missed write, and the reversal gives a result that differs from its input for
    // every byte.
    for (int i = 0; i < 256; ++i) {
        identity[i] = static_cast<uint8_t>(i);
        constant[i] = 0x5A;
        reversed[i] = static_cast<uint8_t>(255 - i);
    }
    for (int32_t n = 1; n <= 9; ++n) {
        for (int off = 0; off < 4; ++off) {
            std::vector<uint8_t> src(static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i) src[static_cast<size_t>(i)] = static_cast<uint8_t>(37 * i + 200);
            Placed<uint8_t> a(n, off), b(n, off), c(n, off);
            lookup(src.data(), a.data(), n, identity);
            lookup(src.data(), b.data(), n, constant);
            // The third run reads and writes the same buffer, so it checks that an entry is looked
            // up before its byte is overwritten. The source values wrap past 255, as in 274
            // becoming 18.
            c.fill(src);
            lookup(c.data(), c.data(), n, reversed);
            ASSERT_TRUE(a.guardsIntact() && b.guardsIntact() && c.guardsIntact());
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(a.get(i), src[static_cast<size_t>(i)]);
                ASSERT_EQ(b.get(i), 0x5A);
                ASSERT_EQ(c.get(i), 255 - src[static_cast<size_t>(i)]);
            }
        }
    }
}

// Counts 1..17 at every 2-byte destination offset within 16 bytes, nothing
// written outside; counts 0 and -1 write nothing.
TEST_P(IntSqrtTest, EveryPathStaysInside) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> any16(-32768, 32767);
    for (int32_t n = -1; n <= 17; ++n) {
        // Buffers are sized from a count that is never negative, while the kernels receive n
        // itself, so n = -1 works on empty destinations where any write would hit the guards.
        const int64_t count = n < 0 ? 0 : n;
        std::vector<int16_t> s(static_cast<size_t>(2 * count + 2));
        std::vector<int32_t> s32(static_cast<size_t>(count + 1));
        for (auto& v : s) v = static_cast<int16_t>(any16(rng));
        for (auto& v : s32) v = any16(rng) * 65536 + any16(rng);
        for (int off = 0; off < 16; off += 2) {
            Placed<int16_t> a(count, off), b(count, off), c(2 * count, off), e(2 * count, off), f(2 * count, off);
            Placed<uint16_t> u(count, off);
            Root16s(s.data(), a.data(), n, -3);
            Root32s(s32.data(), b.data(), n, 2);
            // The signed samples are reread as unsigned, so negative ones become inputs from 32768
            // up. The check at the end makes the same conversion before asking the model.
            Root16u(reinterpret_cast<const uint16_t*>(s.data()), u.data(), n, -2);
            Unscaled(s.data(), c.data(), n);
            Scaled()(s.data(), e.data(), n, 1);
            Clamped()(s.data(), f.data(), n, -1);
            // The unsigned buffer has a different type and cannot join this list, so its guards
            // are tested separately below.
            for (auto* p : {&a, &b, &c, &e, &f}) ASSERT_TRUE(p->guardsIntact()) << n << " at " << off;
            if (n < 1) {
                // Nothing read either.
                Root16s(nullptr, nullptr, n, 0);
                Unscaled(nullptr, nullptr, n);
                Scaled()(nullptr, nullptr, n, 0);
            }
            ASSERT_TRUE(u.guardsIntact());
            for (int64_t i = 0; i < count; ++i) {
                const int16_t x = s[static_cast<size_t>(i)];
                // Each expectation repeats the scale of its call above: -3, 2 and -2. A negative
                // input is replaced by 0 before the model is asked, because converted to unsigned
                // it would be a huge number. The complex outputs are checked here for their guards
                // only.
                ASSERT_EQ(a.get(i), x < 0 ? 0 : static_cast<int16_t>(ModelRoot(static_cast<uint64_t>(x), -3, 32767)));
                const int32_t y = s32[static_cast<size_t>(i)];
                ASSERT_EQ(b.get(i), y < 0 ? 0 : static_cast<int16_t>(ModelRoot(static_cast<uint64_t>(y), 2, 32767)));
                ASSERT_EQ(u.get(i), ModelRoot(static_cast<uint16_t>(x), -2, 65535));
            }
        }
    }
}

PRIM_INSTANTIATE_BUILDS(IntSqrtTest);

}  // namespace
