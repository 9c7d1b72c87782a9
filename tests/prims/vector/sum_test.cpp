// Sums and means, every build. The SSE builds add in a fixed order, checked
// bit for bit against a scalar model of that order; the AVX builds add in an
// order of their own, checked against the exact sum within a stated bound and
// exactly on small integers.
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
using vectest::Placed;

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The models read through Load because the tests use starts such as offset 1, where dereferencing
// a misaligned float pointer is undefined in C++.
template <class T>
T L(const T* p) {
    return vectest::Load(p);
}

// ---- Scalar models of the SSE orders ----

// One block: four 4-float accumulators over groups of 16, folded as
// (A0 + A2) + (A1 + A3); groups of 4; a pair into lanes 0 and 1 (+0 into 2
// and 3); a last element into lane 0; then (S0 + S2, S1 + S3).
void BlockModel(const float* p, int64_t m, float out[2]) {
    float a[4][4] = {}, s[4] = {};
    const int64_t groups = m / 16;
    for (int64_t g = 0; g < groups; ++g)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) a[k][j] += L(p + (16 * g + 4 * k + j));
    // Float addition is not associative, so the bracketing is part of the model, and the fold has
    // to come before the remainder is added.
    if (groups > 0)
        for (int j = 0; j < 4; ++j) s[j] = (a[0][j] + a[2][j]) + (a[1][j] + a[3][j]);
    const float* q = p + 16 * groups;
    int64_t r = m - 16 * groups;
    for (; r >= 4; r -= 4, q += 4)
        for (int j = 0; j < 4; ++j) s[j] += L(q + (j));
    if (r >= 2) {
        s[0] += L(q + (0));
        s[1] += L(q + (1));
        s[2] += 0.0f;
        s[3] += 0.0f;
        q += 2;
        r -= 2;
    }
    if (r >= 1) s[0] += L(q + (0));
    // Elements at even indexes end in out[0] and those at odd indexes in out[1]: 17, 18, 19 give
    // 36 and 18.
    out[0] = s[0] + s[2];
    out[1] = s[1] + s[3];
}

// Models the fast order for n of at least 1: floats up to a 16-byte boundary are added in double,
// the rest in blocks of at most 32768 whose two float partials are widened and added in double.
// What a float lane loses is therefore confined to its block.
double FastModel(const float* p, int64_t n) {
    double d0 = 0.0, d1 = 0.0;
    // The mask looks at address bits 2 and 3 only. An address 4 past a boundary peels three floats
    // and 12 past peels one; 1 past peels none, and 6 past peels three and stops 2 past the next
    // boundary.
    while (Addr(p) & 12) {
        d0 += L(p++);
        if (--n == 0) return d0 + d1;
    }
    for (;;) {
        const int64_t m = n < 32768 ? n : 32768;
        float part[2];
        BlockModel(p, m, part);
        d0 += part[0];
        d1 += part[1];
        p += m;
        n -= m;
        // Only a short block ends the loop, so n = 32768 goes round a second time with m = 0,
        // which adds zeros.
        if (m < 32768) return d0 + d1;
    }
}

// Models the accurate order for n of at least 1: each element is widened to double before it is
// added, in four accumulators of two lanes. The address matters only through bit 2, which peels
// one element.
double AccurateModel(const float* p, int64_t n) {
    double a[4][2] = {};
    if (Addr(p) & 4) {
        a[0][0] += L(p++);
        if (--n == 0) return a[0][0];
    }
    const int64_t groups = n / 8;
    for (int64_t g = 0; g < groups; ++g)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 2; ++j) a[k][j] += L(p + (8 * g + 2 * k + j));
    if (groups > 0)
        for (int j = 0; j < 2; ++j) {
            a[0][j] += a[2][j];
            a[1][j] += a[3][j];
        }
    const float* q = p + 8 * groups;
    int64_t r = n - 8 * groups;
    // Four left over go two each to accumulators 0 and 1, which stay apart until the end; a pair
    // and a last element go to accumulator 0. An aligned run of 15 is taken as 8 + 4 + 2 + 1.
    if (r >= 4) {
        for (int j = 0; j < 2; ++j) {
            a[0][j] += L(q + (j));
            a[1][j] += L(q + (2 + j));
        }
        q += 4;
        r -= 4;
    }
    if (r >= 2) {
        for (int j = 0; j < 2; ++j) a[0][j] += L(q + (j));
        q += 2;
        r -= 2;
    }
    if (r >= 1) a[0][0] += L(q + (0));
    for (int j = 0; j < 2; ++j) a[0][j] += a[1][j];
    return a[0][0] + a[0][1];
}

// Models the double sum: one element is peeled when the address is 8 past a 16-byte boundary, and
// what the groups of 8 leave is taken as at most one four, one pair and one single.
double Sum64fModel(const double* p, int64_t n) {
    double s[2] = {0.0, 0.0};
    if (Addr(p) & 8) {
        s[0] = L(p++);
        --n;
    }
    const int64_t groups = n / 8;
    if (groups > 0) {
        double a[4][2] = {{s[0], s[1]}, {}, {}, {}};
        for (int64_t g = 0; g < groups; ++g)
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 2; ++j) a[k][j] += L(p + (8 * g + 2 * k + j));
        // The fold here pairs 0 with 1 and 2 with 3, unlike BlockModel, which pairs 0 with 2 and 1
        // with 3.
        for (int j = 0; j < 2; ++j) s[j] = (a[0][j] + a[1][j]) + (a[2][j] + a[3][j]);
    }
    const double* q = p + 8 * groups;
    int64_t r = n - 8 * groups;
    for (int step : {4, 2}) {
        if (r >= step) {
            for (int k = 0; k < step; k += 2)
                for (int j = 0; j < 2; ++j) s[j] += L(q + (k + j));
            q += step;
            r -= step;
        }
    }
    if (r >= 1) s[0] += L(q + (0));
    return s[0] + s[1];
}

std::vector<float> RandomFloats(int64_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    // The exponents spread the magnitudes up to 2^19, so that a changed order of addition tends to
    // show in the low bits. C++ leaves the order of the two draws open, so expected sums have to
    // be computed from the returned vector, not written as literals.
    for (auto& x : v) x = std::ldexp(u(rng), static_cast<int>(rng() % 20)) * scale;
    return v;
}

class SumTest : public PrimBuildTest {
protected:
    double Fast(const float* p, int32_t n) {
        double s = -1;
        PRIM_VARIANTS(primVecSumFast32f)[build()](p, n, &s);
        return s;
    }
    double Accurate(const float* p, int32_t n) {
        double s = -1;
        PRIM_VARIANTS(primVecSumAccurate32f)[build()](p, n, &s);
        return s;
    }
    bool Sse() const { return build() <= 1; }
};

TEST_P(SumTest, MeanChecksAndValues) {
    auto mean = PRIM_VARIANTS(primVecMean32f)[build()];
    const float x[4] = {1, 2, 3, 4};
    float m = 99.0f;
    EXPECT_EQ(mean(nullptr, 4, &m, 1), kPrimErrNullPointer);
    EXPECT_EQ(mean(x, 0, nullptr, 1), kPrimErrNullPointer);
    EXPECT_EQ(mean(x, 0, &m, 1), kPrimErrSize);
    EXPECT_EQ(mean(x, -1, &m, 2), kPrimErrSize);
    EXPECT_EQ(m, 99.0f);
    for (int hint : {1, 2}) {
        ASSERT_EQ(mean(x, 4, &m, hint), kPrimOk);
        EXPECT_EQ(m, 2.5f) << hint;
    }
    for (int hint : {0, 1, 2, 7}) {
        ASSERT_EQ(mean(x + 2, 1, &m, hint), kPrimOk);
        EXPECT_EQ(m, 3.0f) << hint;
    }
    // The sum is rounded to float before the division: 2^24 + 1 ones and a
    // 3 average to float(float(16777220) / 16777218).
    std::vector<float> ones(16777217, 1.0f);
    ones.push_back(3.0f);
    ASSERT_EQ(mean(ones.data(), static_cast<int32_t>(ones.size()), &m, 2), kPrimOk);
    // 16777220 is a float exactly, and the quotient is about 1 + 2^-23, the float next above 1, so
    // the 3 is still visible in the mean.
    EXPECT_EQ(m, static_cast<float>(16777220.0 / 16777218.0));
}

TEST_P(SumTest, SpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    for (int off : {0, 4, 8, 12, 1}) {
        Placed<float> one(1, off);
        one.set(0, -0.0f);
        // A sum that starts from +0 turns -0 into +0, hence the bits 0; == could not tell the
        // zeros apart.
        EXPECT_EQ(Bits(Fast(one.data(), 1)), 0u) << off;
        EXPECT_EQ(Bits(Accurate(one.data(), 1)), 0u) << off;
        EXPECT_EQ(Bits(PRIM_VARIANTS(primVecSum32f)[build()](one.data(), 1, 1)), 0u) << off;
        Placed<float> v(100, off);
        v.fill(RandomFloats(100, 4));
        v.set(37, inf);
        v.set(90, -inf);
        EXPECT_TRUE(std::isnan(Fast(v.data(), 100)));
        EXPECT_TRUE(std::isnan(Accurate(v.data(), 100)));
        v.fill(RandomFloats(100, 4));
        v.set(63, std::numeric_limits<float>::quiet_NaN());
        EXPECT_TRUE(std::isnan(Fast(v.data(), 100)));
        EXPECT_TRUE(std::isnan(Accurate(v.data(), 100)));
    }
}

// The named sums of the SSE order: absorption by 2^24 in the fast lanes, and
// the address deciding which elements are peeled in double.
TEST_P(SumTest, SseOrderNamedSums) {
    if (!Sse()) GTEST_SKIP() << "the order of the SSE builds";
    Placed<float> v(32768, 0);
    std::vector<float> x(32768, 1.0f);
    x[0] = 16777216.0f;
    v.fill(x);
    // Sixteen float lanes take 2048 elements each. The lane that starts at 2^24 loses its 2047
    // ones, because 2^24 + 1 is a tie that rounds back to 2^24; the other fifteen give 30720, and
    // 16777216 + 30720 = 16807936. In double nothing is lost, giving 16809983.
    EXPECT_EQ(Fast(v.data(), 32768), 16807936.0);
    EXPECT_EQ(Accurate(v.data(), 32768), 16809983.0);
    EXPECT_EQ(PRIM_VARIANTS(primVecSum32f)[build()](v.data(), 32768, 1), 16807936.0);
    // Hint 2 returns the accurate sum as a float: 16809983 lies midway between two floats and goes
    // to 16809984.
    EXPECT_EQ(PRIM_VARIANTS(primVecSum32f)[build()](v.data(), 32768, 2), 16809984.0);
    const std::vector<float> big = {std::ldexp(1.0f, 100), 1.0f, -std::ldexp(1.0f, 100), 1.0f};
    Placed<float> a(4, 0), b(4, 4);
    a.fill(big);
    b.fill(big);
    // On the boundary the ones sit in other lanes than 2^100 and -2^100, which cancel exactly, so
    // both ones survive.
    EXPECT_EQ(Fast(a.data(), 4), 2.0);
    EXPECT_EQ(Accurate(a.data(), 4), 2.0);
    // Four bytes on, three elements are peeled into one double: 2^100 + 1 is 2^100, -2^100 brings
    // it to 0, and only the last 1 remains.
    EXPECT_EQ(Fast(b.data(), 4), 1.0);
    // Here one element is peeled, then both ones are added to the lane holding 2^100 and vanish;
    // -2^100 in the other lane leaves 0.
    EXPECT_EQ(Accurate(b.data(), 4), 0.0);
}

// Random data over every length class and start address, aligned or not,
// bit for bit as the scalar model adds it.
TEST_P(SumTest, SseOrderBitForBit) {
    if (!Sse()) GTEST_SKIP() << "the order of the SSE builds";
    std::vector<int32_t> lengths;
    for (int32_t n = 1; n <= 40; ++n) lengths.push_back(n);
    for (int32_t n : {32767, 32768, 32769, 65536 + 17, 100000}) lengths.push_back(n);
    for (int32_t n : lengths)
        for (int off : {0, 4, 8, 12, 1, 6}) {
            const std::vector<float> x = RandomFloats(n, 100u + n);
            Placed<float> v(n, off);
            v.fill(x);
            // The models are given v.data(), not x, since the peeling depends on the address.
            EXPECT_EQ(Bits(Fast(v.data(), n)), Bits(FastModel(v.data(), n))) << n << " @" << off;
            EXPECT_EQ(Bits(Accurate(v.data(), n)), Bits(AccurateModel(v.data(), n))) << n << " @" << off;
        }
}

TEST_P(SumTest, SseBlockKernels) {
    if (!Sse()) GTEST_SKIP() << "kernels of the SSE builds";
    auto aligned = build() == 0 ? primVecSumBlock32fAligned_ssse3 : primVecSumBlock32fAligned_sse4;
    auto unaligned = build() == 0 ? primVecSumBlock32fUnaligned_ssse3 : primVecSumBlock32fUnaligned_sse4;
    Placed<float> v(64, 0);
    for (int i = 0; i < 64; ++i) v.set(i, static_cast<float>(i + 1));
    float s[2] = {-1, -1};
    const float* p = v.data();
    aligned(&p, 16, s);
    EXPECT_EQ(s[0], 64.0f);
    EXPECT_EQ(s[1], 72.0f);
    EXPECT_EQ(p, v.data() + 16);
    // With no elements the kernel stores zeros over the old sums and leaves the pointer alone, so
    // results are replaced, not accumulated.
    aligned(&p, 0, s);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_EQ(p, v.data() + 16);
    unaligned(&p, 3, s);  // 17, 18, 19
    EXPECT_EQ(s[0], 17.0f + 19.0f);
    EXPECT_EQ(s[1], 18.0f);
    EXPECT_EQ(p, v.data() + 19);
    // The two routines give the same bits, and those of the model.
    const std::vector<float> x = RandomFloats(200, 8);
    for (int64_t m : {0, 1, 2, 3, 4, 15, 16, 17, 33, 200}) {
        Placed<float> a(200, 0), u(200, 2);
        a.fill(x);
        u.fill(x);
        float sa[2], su[2], sm[2];
        const float* pa = a.data();
        const float* pu = u.data();
        aligned(&pa, m, sa);
        unaligned(&pu, m, su);
        BlockModel(x.data(), m, sm);
        EXPECT_EQ(Bits(sa[0]), Bits(sm[0])) << m;
        EXPECT_EQ(Bits(sa[1]), Bits(sm[1])) << m;
        EXPECT_EQ(Bits(su[0]), Bits(sm[0])) << m;
        EXPECT_EQ(Bits(su[1]), Bits(sm[1])) << m;
        EXPECT_EQ(pu, u.data() + m);
    }
}

// AVX builds: blocks of 8192 keep 2^24 + 1 ones exact in their float
// partials; an odd address takes the accurate order; random data lies within
// 300 rounding units of the sum of magnitudes of the exact sum, and small
// integers sum exactly.
TEST_P(SumTest, AvxOrderBoundsAndExactCases) {
    if (Sse()) GTEST_SKIP() << "the order of the AVX builds";
    {
        std::vector<float> ones(16777217, 1.0f);
        EXPECT_EQ(Fast(ones.data(), 16777217), 16777217.0);
        EXPECT_EQ(PRIM_VARIANTS(primVecSum32f)[build()](ones.data(), 16777217, 1), 16777216.0);
    }
    for (int32_t n : {1, 7, 33, 1000, 8192 + 31, 100000})
        for (int off : {0, 4, 12, 28, 1, 3}) {
            const std::vector<float> x = RandomFloats(n, 50u + n);
            Placed<float> v(n, off);
            v.fill(x);
            long double exact = 0, magnitude = 0;
            for (float e : x) {
                exact += e;
                magnitude += std::fabs(e);
            }
            const double fast = Fast(v.data(), n), accurate = Accurate(v.data(), n);
            // The bound scales with the sum of magnitudes because cancellation can leave a tiny
            // sum with errors sized by the large terms.
            EXPECT_LE(std::fabs(fast - static_cast<double>(exact)), 300.0 * std::ldexp(1.0, -24) * magnitude)
                << n << " @" << off;
            EXPECT_LE(std::fabs(accurate - static_cast<double>(exact)), n * std::ldexp(1.0, -52) * magnitude)
                << n << " @" << off;
            // Steps of 4 bytes never change the low two address bits, so peeling could not align
            // offsets 1 and 3.
            if (off & 3) {
                EXPECT_EQ(Bits(fast), Bits(accurate)) << n << " @" << off;
            }
            // Small integers: every partial sum is exact.
            std::vector<float> k(n);
            int64_t total = 0;
            for (int32_t i = 0; i < n; ++i) {
                // The remainder keeps each value within -100..100, and 100000 of them total at
                // most 10^7, below 2^24, so no order of addition can round.
                k[i] = static_cast<float>(static_cast<int>(x[i] * 100.0f) % 101);
                total += static_cast<int64_t>(k[i]);
            }
            v.fill(k);
            EXPECT_EQ(Fast(v.data(), n), static_cast<double>(total)) << n << " @" << off;
            EXPECT_EQ(Accurate(v.data(), n), static_cast<double>(total)) << n << " @" << off;
        }
}

PRIM_INSTANTIATE_BUILDS(SumTest);

// ---- Library-only sums and converters of the SSE builds ----

class SumKernelTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        if (!IsSkipped() && build() > 1) GTEST_SKIP() << "kernels of the SSE builds";
    }
    double Sum16s(const int16_t* p, int32_t n) {
        double s = 0;
        // The two builds take the length and the result pointer in opposite order.
        if (build() == 0)
            primVecSumKernel16s_ssse3(p, &s, n);
        else
            primVecSumKernel16s_sse4(p, n, &s);
        return s;
    }
    void Sum16sc(const int16_t* p, int32_t n, double s[2]) {
        if (build() == 0)
            primVecSumKernel16sc_ssse3(p, s, n);
        else
            primVecSumKernel16sc_sse4(p, n, s);
    }
    int32_t Scale(double v, int scale) {
        return build() == 0 ? primScaleRound64fTo32s_ssse3(&v, scale) : primVecScaleToInt32_sse4(&v, scale);
    }
};

TEST_P(SumKernelTest, ExactSixteenBitSums) {
    std::vector<int16_t> low(65536, -32768);
    EXPECT_EQ(Sum16s(low.data(), 65536), -2147483648.0);
    std::vector<int16_t> high(131073 + 8, 32767);
    // 131073 * 32767 is beyond 2147483647, so a signed 32-bit total would wrap.
    EXPECT_EQ(Sum16s(high.data(), 131073), 4294868991.0);
    EXPECT_EQ(Sum16s(high.data() + 1, 200000 - 131073 + 3), (200000.0 - 131073 + 3) * 32767);
    std::mt19937 rng(1);
    std::vector<int16_t> x(2 * 70001 + 2);
    for (auto& v : x) v = static_cast<int16_t>(rng());
    for (int32_t n : {1, 2, 7, 8, 9, 31, 32, 33, 65536, 65537, 70001})
        for (int off : {0, 1, 3}) {
            Placed<int16_t> v(2 * n, 2 * off);
            for (int32_t i = 0; i < 2 * n; ++i) v.set(i, x[i]);
            int64_t all = 0, re = 0, im = 0;
            // The conditional names a variable, not a value, so odd indexes add to im and even
            // ones to re.
            for (int32_t i = 0; i < 2 * n; ++i) (i % 2 ? im : re) += x[i];
            for (int32_t i = 0; i < n; ++i) all += x[i];
            EXPECT_EQ(Sum16s(v.data(), n), static_cast<double>(all)) << n << " @" << off;
            double s[2];
            Sum16sc(v.data(), n, s);
            EXPECT_EQ(s[0], static_cast<double>(re)) << n << " @" << off;
            EXPECT_EQ(s[1], static_cast<double>(im)) << n << " @" << off;
        }
}

TEST_P(SumKernelTest, DoubleSumInItsOrder) {
    auto sum = build() == 0 ? primVecSumKernel64f_ssse3 : primVecSumKernel64f_sse4;
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int32_t n : {1, 2, 3, 9, 17, 40, 1001})
        for (int off : {0, 8}) {
            Placed<double> v(n, off);
            // Exponents up to 59 exceed the 53 bits of a double, so large terms can swallow the
            // low bits of small ones and the order shows.
            for (int32_t i = 0; i < n; ++i) v.set(i, std::ldexp(u(rng), static_cast<int>(rng() % 60)));
            double s = 0;
            sum(v.data(), n, &s);
            EXPECT_EQ(Bits(s), Bits(Sum64fModel(v.data(), n))) << n << " @" << off;
        }
    Placed<double> one(1, 8);
    one.set(0, 7.25);
    double s = 0;
    sum(one.data(), 1, &s);
    EXPECT_EQ(s, 7.25);
}

TEST_P(SumKernelTest, ScaleConverters) {
    EXPECT_EQ(Scale(3.5, 0), 4);
    EXPECT_EQ(Scale(2.5, 0), 2);
    EXPECT_EQ(Scale(5.5, 0), 6);
    // The x86 conversion from double to int32 yields INT32_MIN for values it cannot represent and
    // for NaN, so 2147483647 cannot come from that conversion alone; the high side needs its own
    // limit.
    EXPECT_EQ(Scale(1e10, 0), 2147483647);
    EXPECT_EQ(Scale(-1e10, 0), INT32_MIN);
    // The scale divides by 2^scale: 12 at scale 2 is 3, and 5 at scale -1 is 10.
    EXPECT_EQ(Scale(6.0, 1), 3);
    EXPECT_EQ(Scale(12.0, 2), 3);
    EXPECT_EQ(Scale(5.0, -1), 10);
    EXPECT_EQ(Scale(std::numeric_limits<double>::quiet_NaN(), 0), INT32_MIN);
    const double pair[2] = {7.5, -7.5};
    int32_t out[2];
    if (build() == 0)
        primScaleRound64fcTo32sc_ssse3(pair, out, 1);
    else
        primVecScaleToInt32Pair_sse4(pair, out, 1);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], -4);
    // Under the caller's rounding control.
    const vectest::ScopedMxcsr csr(vectest::kMxcsrTowardZero);
    EXPECT_EQ(Scale(3.5, 0), 3);
    EXPECT_EQ(Scale(-3.5, 0), -3);
}

PRIM_INSTANTIATE_BUILDS(SumKernelTest);

}  // namespace
