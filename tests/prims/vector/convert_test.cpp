// Conversions between 16-bit and float vectors, every build: the named values,
// scale factors of every size, independence from the caller's MXCSR (and
// leaving it as found), every path against an exact model, and the
// integer-to-float kernels.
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

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// A NaN with its sign bit set, so that a test on the sign alone cannot stand in for the NaN rule.
const float kNegNaN = FromBits(0xFFC00001u);

// The exact rule: x * 2^-scale, 0 for NaN and anything not above 0, rounded
// by the mode (0 toward zero, 1 nearest even, other half away from zero),
// 65535 above. Exact in long double.
uint16_t ConvertModel(float x, int mode, int scale) {
    // The comparison also takes in -0 and all negatives, so the code below deals with positive
    // values only.
    if (std::isnan(x) || !(x > 0.0f)) return 0;
    // scale must stay above INT32_MIN, whose negation overflows an int. The tests that pass that
    // value compare with written-out results instead of calling this model.
    const long double y = std::ldexp(static_cast<long double>(x), -scale);
    long double r;
    // Nearest relies on the default rounding mode being in force. Half away needs no sign
    // handling, as y is not negative: 2.5 gives floor(3.0) = 3.
    if (mode == 0)
        r = std::trunc(y);
    else if (mode == 1)
        r = std::nearbyint(y);
    else
        r = std::floor(y + 0.5L);
    // Compared before the cast, so infinity and values too large for the type never reach it.
    return r >= 65535 ? 65535 : static_cast<uint16_t>(r);
}

class ConvertTest : public PrimBuildTest {
protected:
    // Converts a single element, which exercises a kernel's handling of a lone value. It checks
    // the status with EXPECT because the ASSERT macros need a function returning void.
    uint16_t One(float x, int mode, int scale) {
        // No case expects 0xBEEF, so a call that writes nothing cannot pass.
        uint16_t d = 0xBEEF;
        EXPECT_EQ(PRIM_VARIANTS(primVecConvert32fTo16u)[build()](&x, &d, 1, mode, scale), kPrimOk);
        return d;
    }
};

TEST_P(ConvertTest, Checks) {
    auto to16 = PRIM_VARIANTS(primVecConvert32fTo16u)[build()];
    auto toF = PRIM_VARIANTS(primVecConvert16uTo32f)[build()];
    float f[2] = {1, 2};
    uint16_t u[2] = {7, 7};
    // The length is bad in these calls too, and the null error must win over the size error.
    EXPECT_EQ(to16(nullptr, u, 0, 2, 0), kPrimErrNullPointer);
    EXPECT_EQ(to16(f, nullptr, 0, 2, 0), kPrimErrNullPointer);
    EXPECT_EQ(toF(nullptr, f, 0), kPrimErrNullPointer);
    EXPECT_EQ(toF(u, nullptr, 0), kPrimErrNullPointer);
    for (int32_t len : {0, -1}) {
        EXPECT_EQ(to16(f, u, len, 2, 0), kPrimErrSize);
        EXPECT_EQ(toF(u, f, len), kPrimErrSize);
    }
    // Failed calls must leave both buffers as they were.
    EXPECT_EQ(u[0], 7);
    EXPECT_EQ(f[0], 1.0f);
}

TEST_P(ConvertTest, NamedValuesAtScaleZero) {
    struct Case {
        int mode;
        float x;
        uint16_t want;
    };
    // 65535.4 rounds to 65535 by itself, while 65535.5 rounds to 65536 and has to be clamped.
    // 0.99999994f is the largest float below 1: nearest gives 1, truncation 0. Modes 7 and -5 must
    // behave as mode 2.
    const Case cases[] = {
        // Half away from zero (the program's mode), and any other mode value.
        {2, 0.49999997f, 0},
        {2, 0.5f, 1},
        {2, 1.5f, 2},
        {2, 2.5f, 3},
        {2, 8388609.0f, 65535},
        {2, 65534.5f, 65535},
        {2, 65535.4f, 65535},
        {2, 65535.5f, 65535},
        {2, 3e9f, 65535},
        {2, kInf, 65535},
        {7, 0.49999997f, 0},
        {7, 2.5f, 3},
        {-5, 0.5f, 1},
        {7, 65534.5f, 65535},
        {2, -0.5f, 0},
        {2, -0.6f, 0},
        {2, -1e30f, 0},
        {2, -0.0f, 0},
        {2, -kInf, 0},
        {2, kNaN, 0},
        {2, kNegNaN, 0},
        {2, 1e-45f, 0},
        {2, 12345.49f, 12345},
        // Nearest, ties to even.
        {1, 0.5f, 0},
        {1, 0.99999994f, 1},
        {1, 1.5f, 2},
        {1, 2.5f, 2},
        {1, 65534.5f, 65534},
        {1, 65535.5f, 65535},
        {1, 3e9f, 65535},
        {1, -1.0f, 0},
        {1, kNaN, 0},
        {1, kNegNaN, 0},
        {1, kInf, 65535},
        {1, -0.7f, 0},
        // Toward zero.
        {0, 0.99999994f, 0},
        {0, 1.9f, 1},
        {0, 65535.9f, 65535},
        {0, 1e10f, 65535},
        {0, -0.9f, 0},
        {0, kNaN, 0},
        {0, kInf, 65535},
    };
    for (const Case& c : cases) EXPECT_EQ(One(c.x, c.mode, 0), c.want) << "mode " << c.mode << " x " << c.x;
}

TEST_P(ConvertTest, ScaleFactors) {
    struct Case {
        float x;
        int scale;
        uint16_t want[3];  // modes 0, 1, 2
    };
    // 3 at scale 1 is 1.5, so only truncation gives 1. 1.25 at -1 is 2.5, where the three modes
    // give 2, 2 and 3. 1e-45f is stored as 2^-149, the smallest positive float, so scale -149
    // makes it exactly 1 and -170 makes it 2^21, which saturates. Infinity stays above every
    // scale, and negatives and NaN stay 0.
    const Case cases[] = {
        {3.0f, 1, {1, 2, 2}},
        {0.75f, -1, {1, 2, 2}},
        {1.25f, -1, {2, 2, 3}},
        {3.4e38f, 127, {1, 2, 2}},  // 1.998...
        {kInf, 150, {65535, 65535, 65535}},
        {3.4e38f, 150, {0, 0, 0}},
        {0.0f, -128, {0, 0, 0}},
        {2e-38f, -128, {6, 7, 7}},  // 6.8056...
        {1e-45f, -149, {1, 1, 1}},
        {1e-45f, -170, {65535, 65535, 65535}},
        {1e-45f, -200, {65535, 65535, 65535}},
        {kInf, INT32_MAX, {65535, 65535, 65535}},
        {65535.0f, INT32_MAX, {0, 0, 0}},
        {1e-45f, INT32_MIN, {65535, 65535, 65535}},
        {-1.0f, INT32_MIN, {0, 0, 0}},
        {kNaN, -200, {0, 0, 0}},
    };
    for (const Case& c : cases)
        for (int mode = 0; mode < 3; ++mode)
            EXPECT_EQ(One(c.x, mode, c.scale), c.want[mode]) << "x " << c.x << " scale " << c.scale << " mode " << mode;
}

// Whatever rounding, denormal and exception controls the caller runs with,
// the results are the same, nothing traps, and the caller finds every control
// bit and its invalid flag as they were.
TEST_P(ConvertTest, CallersFloatingPointStateDoesNotMatterAndSurvives) {
    auto to16 = PRIM_VARIANTS(primVecConvert32fTo16u)[build()];
    // 1e-39 and 3e-39 are denormal. At scale -140 the first becomes about 1393.8, so a kernel that
    // let the caller's denormals-are-zero setting through would give 0.
    std::vector<float> x = {0.49999997f, 0.5f,  2.5f,       3.5f,  kNaN, -kInf, kInf,  65534.5f, 1e-39f,
                            3e-39f,      -0.0f, 1.0000001f, 12.5f, 4e9f, 0.75f, 1.25f, 7.5f};
    // Brings the count to 57. Being odd, it leaves a remainder after any loop that works on pairs
    // or larger groups.
    for (int i = 0; i < 40; ++i) x.push_back(static_cast<float>(i) * 0.37f + 0.5f);
    const uint32_t states[] = {
        0x1F80,           // default
        0x7F80,           // toward zero
        0x5F80,           // up
        0x3F80,           // down
        0x1F81,           // invalid flag already raised
        0x1FC0,           // denormals are zero
        0x9F80,           // flush to zero
        0x1F00,           // invalid exception unmasked
        0x0000 | 0x6000,  // every exception unmasked, toward zero
    };
    const int32_t n = static_cast<int32_t>(x.size());
    for (int scale : {0, 3, -3, -126, 126, -140, 140})
        for (int mode : {0, 1, 2}) {
            std::vector<uint16_t> want(x.size());
            // The model runs before the caller's state is set, since its nearest rounding depends
            // on the mode in force.
            for (size_t i = 0; i < x.size(); ++i) want[i] = ConvertModel(x[i], mode, scale);
            for (uint32_t state : states) {
                std::vector<uint16_t> d(x.size());
                uint32_t after;
                {
                    const vectest::ScopedMxcsr csr(state);
                    ASSERT_EQ(to16(x.data(), d.data(), n, mode, scale), kPrimOk);
                    after = primMxcsrGet();
                }
                // Control bits 6 to 15 and the invalid flag in bit 0 must survive. The other
                // exception flags, bits 1 to 5, are not compared.
                EXPECT_EQ(after & 0xFFC1, state & 0xFFC1) << std::hex << "state " << state;
                EXPECT_EQ(d, want) << std::hex << "state " << state << std::dec << " mode " << mode << " scale "
                                   << scale;
            }
        }
}

// Lengths, source and destination offsets: every path gives the element
// rule and writes nothing outside the destination.
TEST_P(ConvertTest, EveryPathEveryAlignment) {
    auto to16 = PRIM_VARIANTS(primVecConvert32fTo16u)[build()];
    std::mt19937 rng(99);
    // The range passes both ends of the 16-bit type, so negative inputs and saturation turn up in
    // random positions.
    std::uniform_real_distribution<float> u(-10.0f, 70000.0f);
    std::vector<int32_t> lengths;
    for (int32_t n = 1; n <= 40; ++n) lengths.push_back(n);
    lengths.push_back(5000);
    for (int32_t n : lengths) {
        std::vector<float> x(n);
        for (auto& v : x) v = u(rng);
        // NaN sits beside ordinary values, so a kernel has to replace that one element and leave
        // its neighbours alone.
        if (n > 3) x[1] = kNaN;
        // Offset 1 puts the source off float alignment for good: stepping by 4 bytes never gets it
        // back.
        for (int sOff : {0, 4, 8, 12, 1})
            for (int dOff = 0; dOff < 16; dOff += 2)
                for (int mode : {0, 1, 2}) {
                    // Lengths divisible by 3 run scaled by a quarter, and the rest, 5000 among
                    // them, unscaled.
                    const int scale = n % 3 == 0 ? 2 : 0;
                    Placed<float> s(n, sOff);
                    Placed<uint16_t> d(n, dOff);
                    s.fill(x);
                    ASSERT_EQ(to16(s.data(), d.data(), n, mode, scale), kPrimOk);
                    for (int32_t i = 0; i < n; ++i)
                        ASSERT_EQ(d.get(i), ConvertModel(x[i], mode, scale))
                            << "n=" << n << " src+" << sOff << " dst+" << dOff << " mode " << mode << " i=" << i;
                    ASSERT_TRUE(d.guardsIntact());
                }
    }
}

// Every float of [0.25, 4) and [65530, 65540), and a sample of all bit
// patterns, against the exact rule in every mode.
TEST_P(ConvertTest, EveryFloatOfTheDelicateRanges) {
    auto to16 = PRIM_VARIANTS(primVecConvert32fTo16u)[build()];
    std::vector<float> x;
    // Positive floats in rising order have consecutive bit patterns, so counting the bits up
    // visits each one. From 0.25 to 4 there are four powers of two with 2^23 floats each, about
    // 33.5 million.
    for (uint32_t b = Bits(0.25f); b < Bits(4.0f); ++b) x.push_back(FromBits(b));
    for (uint32_t b = Bits(65530.0f); b < Bits(65540.0f); ++b) x.push_back(FromBits(b));
    std::mt19937 rng(5);
    // Random patterns also bring in negatives, denormals, infinities and NaNs of both signs.
    for (int i = 0; i < 1 << 20; ++i) x.push_back(FromBits(static_cast<uint32_t>(rng())));
    const int32_t n = static_cast<int32_t>(x.size());
    std::vector<uint16_t> d(x.size());
    for (int mode : {0, 1, 2}) {
        ASSERT_EQ(to16(x.data(), d.data(), n, mode, 0), kPrimOk);
        for (int32_t i = 0; i < n; ++i) {
            // Below 65536 and above 0.25 the rule reduces to float operations.
            const float v = x[i];
            uint16_t want;
            if (v >= 0.25f && v < 4.0f) {
                // Both steps are exact, so f is the true fraction. Nearest goes up above one half,
                // or at one half when t is odd: 2.5 has t = 2 and stays 2, 3.5 has t = 3 and gives
                // 4. Half away goes up from one half on.
                const float t = std::trunc(v), f = v - t;
                want = static_cast<uint16_t>(mode == 0 ? t
                                             : mode == 1
                                                 ? (f > 0.5f || (f == 0.5f && std::fmod(t, 2.0f) == 1.0f) ? t + 1 : t)
                                                 : (f >= 0.5f ? t + 1 : t));
            } else {
                want = ConvertModel(v, mode, 0);
            }
            ASSERT_EQ(d[i], want) << "mode " << mode << " x " << v << " bits " << std::hex << Bits(v);
        }
    }
}

TEST_P(ConvertTest, SixteenBitToFloatIsExact) {
    auto toF = PRIM_VARIANTS(primVecConvert16uTo32f)[build()];
    std::vector<uint16_t> all(65536);
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
    // Offsets 2 and 1 misalign the floats, the others keep them aligned.
    for (int dOff : {0, 4, 8, 12, 2, 1}) {
        Placed<float> d(65536, dOff);
        ASSERT_EQ(toF(all.data(), d.data(), 65536), kPrimOk);
        // Comparing bits rather than values also tells +0 from -0, which compare equal as floats.
        for (int i = 0; i < 65536; ++i) ASSERT_EQ(Bits(d.get(i)), Bits(static_cast<float>(i))) << i;
        ASSERT_TRUE(d.guardsIntact());
    }
    // Short lengths take the last n entries of the table, so the source start moves with n and the
    // last element is always 65535. All these values are above 32767, so reading them as signed
    // would give negative floats.
    for (int32_t n = 1; n <= 40; ++n)
        for (int dOff : {0, 4, 36, 1}) {
            Placed<float> d(n, dOff);
            ASSERT_EQ(toF(all.data() + 65536 - n, d.data(), n), kPrimOk);
            for (int32_t i = 0; i < n; ++i) ASSERT_EQ(d.get(i), static_cast<float>(65536 - n + i)) << n;
            ASSERT_TRUE(d.guardsIntact());
        }
}

PRIM_INSTANTIATE_BUILDS(ConvertTest);

// The kernels behind the conversions, called by their names.
class ConvertKernelTest : public PrimBuildTest {};

TEST_P(ConvertKernelTest, ScaleFactorRoutines) {
    // Each row is a scale and the expected 2^-scale. -149 is the last exponent a float can hold,
    // so 150 gives 0. At -128 the power would overflow, and the largest finite float is expected
    // instead of infinity, which would turn a zero input into NaN when multiplied.
    const float want[][2] = {{1, 0.5f},
                             {-1, 2.0f},
                             {126, std::ldexp(1.0f, -126)},
                             {-127, std::ldexp(1.0f, 127)},
                             {149, std::ldexp(1.0f, -149)},
                             {150, 0.0f},
                             {-128, std::numeric_limits<float>::max()}};
    for (const auto& w : want) {
        const int scale = static_cast<int>(w[0]);
        float got;
        // The SSE4 and AVX routines return a vector, and the factor is read from its lowest lane.
        switch (build()) {
            case 0: got = primScaleFactor32f_ssse3(scale); break;
            case 1: got = _mm_cvtss_f32(primConvertScaleMultiplierHalfAway_sse4(scale)); break;
            case 2: got = _mm_cvtss_f32(primConvertScaleMultiplierRound_avx(scale)); break;
            case 3: got = primScaleFactor32f_avx2(scale); break;
            default: got = primScaleFactor32f_avx512(scale); break;
        }
        // The bits are compared, so the denormal factor 2^-149 must match exactly.
        EXPECT_EQ(Bits(got), Bits(w[1])) << "scale " << scale;
    }
}

TEST_P(ConvertKernelTest, RoundAndHalfAwayKernels) {
    // Called directly, the round kernel has no half-away rule: any nonzero mode means nearest.
    // That differs from primVecConvert32fTo16u, where a mode such as 7 rounds half away.
    auto round = PRIM_VARIANTS(primVecConvert32fTo16uRound)[build()];
    auto half = PRIM_VARIANTS(primVecConvert32fTo16uHalfAway)[build()];
    const float x[6] = {0.5f, 1.5f, 2.5f, 0.49999997f, -3.0f, kNaN};
    uint16_t d[6];
    round(x, d, 6, 0, 0);
    EXPECT_EQ(std::vector<uint16_t>(d, d + 6), (std::vector<uint16_t>{0, 1, 2, 0, 0, 0}));
    round(x, d, 6, 5, 0);  // any mode but 0 rounds to nearest
    EXPECT_EQ(std::vector<uint16_t>(d, d + 6), (std::vector<uint16_t>{0, 2, 2, 0, 0, 0}));
    // The ties 0.5, 1.5 and 2.5 all go up, while 0.49999997f still gives 0, so the kernel cannot
    // simply add 0.5f in float and truncate.
    half(x, d, 6, 0);
    EXPECT_EQ(std::vector<uint16_t>(d, d + 6), (std::vector<uint16_t>{1, 2, 3, 0, 0, 0}));
}

// The integer-to-float kernels of the SSE builds that nothing calls.
TEST_P(ConvertKernelTest, IntegerToFloatKernels) {
    if (build() > 1) GTEST_SKIP() << "kernels of the SSE builds";
    auto k16u = build() == 0 ? primVecConvert16uTo32fKernel_ssse3 : primVecConvert16uTo32fKernel_sse4;
    auto k16s = build() == 0 ? primVecConvert16sTo32fKernel_ssse3 : primVecConvert16sTo32fKernel_sse4;
    std::vector<int16_t> s16;
    // Steps of 7 from -32768 end at 32766, so the maximum is reached only by the value appended
    // below.
    for (int v = -32768; v <= 32767; v += 7) s16.push_back(static_cast<int16_t>(v));
    s16.push_back(-32768);
    s16.push_back(-1);
    s16.push_back(32767);
    for (int dOff : {0, 4, 8, 12, 2}) {
        const int32_t n = static_cast<int32_t>(s16.size());
        Placed<float> d(n, dOff), e(n, dOff);
        k16s(s16.data(), d.data(), n);
        // The same bit patterns read as unsigned: -1 must come out as 65535.
        k16u(reinterpret_cast<const uint16_t*>(s16.data()), e.data(), n);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(d.get(i), static_cast<float>(s16[i]));
            ASSERT_EQ(e.get(i), static_cast<float>(static_cast<uint16_t>(s16[i])));
        }
        ASSERT_TRUE(d.guardsIntact());
        ASSERT_TRUE(e.guardsIntact());
    }
    // The remaining checks call the SSE4 kernels by name, so the SSSE3 build stops here.
    if (build() != 1) return;
    for (int32_t n : {1, 3, 7, 8, 9, 17, 33, 300})
        for (int dOff : {0, 4, 8, 12, 1}) {
            std::vector<uint8_t> b(n);
            for (int32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + (i == 0 ? 255 : 0));
            // 128 is the byte whose two readings differ in sign, 128 and -128. In last place it
            // goes through the end of each run, and for n = 1 it replaces the 255 set above.
            b[n - 1] = 128;
            Placed<float> du(n, dOff), ds(n, dOff);
            primVecConvert8uTo32fKernel_sse4(b.data(), du.data(), n);
            primVecConvert8sTo32fKernel_sse4(reinterpret_cast<const int8_t*>(b.data()), ds.data(), n);
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(du.get(i), static_cast<float>(b[i]));
                ASSERT_EQ(ds.get(i), static_cast<float>(static_cast<int8_t>(b[i])));
            }
            ASSERT_TRUE(du.guardsIntact());
            ASSERT_TRUE(ds.guardsIntact());
        }
    // 32s: exact up to 2^24, rounded by the caller's control above; to 64f exact.
    std::vector<int32_t> w = {16777217, 16777219, INT32_MAX, INT32_MIN, -16777217, 5, -7, 33554435, 1 << 30};
    // The multiplication is unsigned and wraps modulo 2^32, which is well defined. It spreads 40
    // values of both signs over the 32-bit range.
    for (int i = 0; i < 40; ++i) w.push_back(static_cast<int32_t>(0x9E3779B9u * (i + 1)));
    const int32_t n = static_cast<int32_t>(w.size());
    for (uint32_t state : {vectest::kMxcsrDefault, vectest::kMxcsrTowardZero}) {
        const vectest::ScopedMxcsr csr(state);
        for (int dOff : {0, 4, 8}) {
            Placed<float> d(n, dOff);
            primVecConvert32sTo32fKernel_sse4(w.data(), d.data(), n);
            // The cast runs inside the same scope as the kernel, so both sides round the same way
            // in either state.
            for (int32_t i = 0; i < n; ++i) ASSERT_EQ(d.get(i), static_cast<float>(w[i])) << w[i];
        }
    }
    {
        const vectest::ScopedMxcsr csr(vectest::kMxcsrDefault);
        float d[4];
        primVecConvert32sTo32fKernel_sse4(w.data(), d, 4);
        // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even 16777216.
        // 16777219 goes up to 16777220, and INT32_MAX to 2^31.
        EXPECT_EQ(d[0], 16777216.0f);
        EXPECT_EQ(d[1], 16777220.0f);
        EXPECT_EQ(d[2], 2147483648.0f);
    }
    // Offset 4 misaligns the doubles. Any 32-bit integer fits the 53-bit precision of a double, so
    // no rounding takes part here.
    for (int dOff : {0, 8, 4}) {
        Placed<double> d(n, dOff);
        primVecConvert32sTo64fKernel_sse4(w.data(), d.data(), n);
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(d.get(i), static_cast<double>(w[i]));
        ASSERT_TRUE(d.guardsIntact());
    }
}

PRIM_INSTANTIATE_BUILDS(ConvertKernelTest);

}  // namespace
