// Binary16 conversions of the SSE4 and AVX builds: every binary16 pattern to
// float and to 16-bit integers at the scales that matter, every 16-bit
// integer to binary16, floats to binary16 against a rounding model and the
// named values, in place, and every path with guard bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/prims/vector/vec_test_support.h"
#include "tests/support/prim_build_test.h"

namespace {

using vectest::Bits;
using vectest::FromBits;
using vectest::Placed;

// The bits decode as 5 exponent bits above 10 fraction bits. Exponent 0 means f * 2^-24 with no
// implied leading one; otherwise the value is (1024 + f) * 2^(e - 25). For 0x3C00, e is 15 and f
// is 0, so 1024 * 2^-10 gives 1. A NaN pattern would come back as an infinity, so callers must
// sort NaNs out first.
long double HalfValue(uint16_t h) {
    const int e = (h >> 10) & 31, f = h & 0x3FF;
    if (e == 31) return (h & 0x8000) ? -HUGE_VALL : HUGE_VALL;  // the NaNs are the callers' to test
    const long double v =
        e == 0 ? std::ldexp(static_cast<long double>(f), -24) : std::ldexp(static_cast<long double>(1024 + f), e - 25);
    return (h & 0x8000) ? -v : v;
}

// Float to binary16 for zeros, normal results, overflow, infinities and NaNs;
// -1 for magnitudes below 2^-14 (rounded twice by design).
int32_t HalfModel(float x, bool nearest) {
    const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    const float a = std::fabs(x);
    // Nearest mode turns each NaN into one fixed payload, while toward zero keeps the top nine
    // payload bits and sets the quiet bit. For 0x7FA00000 the shift and mask leave 0x100, so the
    // result is 0x7F00. The sign survives in both modes.
    if (std::isnan(x)) return nearest ? (sign | 0x7FFF) : (sign | 0x7E00 | ((Bits(a) >> 13) & 0x1FF));
    if (std::isinf(a)) return sign | 0x7C00;
    if (a == 0.0f) return sign;
    // A real result lies in 0..0xFFFF, so -1 cannot be mistaken for one. Callers that can feed
    // magnitudes this small must skip negative results.
    if (a < 0x1p-14f) return -1;
    // 65520 is halfway between the largest finite value, 65504, and 65536, and the tie goes up to
    // infinity. The next test then catches 65504 up to 65520 in nearest mode and everything finite
    // from 65504 up in toward-zero mode, which never overflows to infinity.
    if (a >= 65520.0f && nearest) return sign | 0x7C00;
    if (a >= 65504.0f) return sign | 0x7BFF;
    // Scaling puts the 11 significant bits of the result in the integer part of m, so rounding m
    // is rounding the result. For 2051, e is 12 and m is 1025.5: nearest gives the even 1026 and
    // the result 0x6802, truncation gives 1025 and 0x6801.
    int e;
    std::frexp(a, &e);                                                      // a = m 2^e, 0.5 <= m < 1
    const long double m = std::ldexp(static_cast<long double>(a), 11 - e);  // 1024..2048
    long double r = nearest ? std::nearbyint(m) : std::trunc(m);
    int exp = e - 1;
    // Rounding up can carry into the next power of two. For 32767, m is 2047.9375 and r becomes
    // 2048, so it restarts at 1024 with the exponent one higher, giving 0x7800. Without this step
    // the fraction would not fit its ten bits.
    if (r == 2048) {
        r = 1024;
        ++exp;
    }
    return sign | ((exp + 15) << 10) | (static_cast<int32_t>(r) - 1024);
}

// The expected integer is the value times 2^-scale, so a negative scale multiplies. A NaN gives 0
// and an infinity gives the limit of its sign whatever the scale, which is why both are settled
// before HalfValue is called.
int16_t Half16sModel(uint16_t h, bool nearest, int scale) {
    if ((h & 0x7FFF) > 0x7C00) return 0;
    if ((h & 0x7FFF) == 0x7C00) return (h & 0x8000) ? -32768 : 32767;
    const long double v = std::ldexp(HalfValue(h), -scale);
    const long double r = nearest ? std::nearbyint(v) : std::trunc(v);
    // Clamping has to come before the cast, since converting an out-of-range floating value to an
    // integer is undefined.
    return static_cast<int16_t>(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
}

class HalfTest : public PrimBuildTest {
protected:
    // The base SetUp may already have skipped the test, so that is checked before the build is
    // looked at. Past this point the build is 1 or 2, which lets sse4() stand for the whole
    // choice: false means the AVX kernels.
    void SetUp() override {
        PrimBuildTest::SetUp();
        if (!IsSkipped() && build() != 1 && build() != 2) GTEST_SKIP() << "kernels of the SSE4 and AVX builds";
    }
    bool sse4() const { return build() == 1; }
    void ToFloat(const uint16_t* s, float* d, int32_t n) {
        (sse4() ? primVecConvert16fTo32fKernel_sse4 : primVecConvert16fTo32fKernel_avx)(s, d, n);
    }
    // Throughout these wrappers mode 1 is compared with the nearest models and mode 0 with the
    // truncating ones.
    void FromFloat(const float* s, uint16_t* d, int32_t n, int mode) {
        (sse4() ? primVecConvert32fTo16fKernel_sse4 : primVecConvert32fTo16fKernel_avx)(s, d, n, mode);
    }
    void FromInt(const int16_t* s, uint16_t* d, int32_t n, int mode) {
        (sse4() ? primVecConvert16sTo16fKernel_sse4 : primVecConvert16sTo16fKernel_avx)(s, d, n, mode);
    }
    void ToInt(const uint16_t* s, int16_t* d, int32_t n, int mode, int scale) {
        (sse4() ? primVecConvert16fTo16sKernel_sse4 : primVecConvert16fTo16sKernel_avx)(s, d, n, mode, scale);
    }
};

TEST_P(HalfTest, EveryPatternToFloat) {
    std::vector<uint16_t> h(65536);
    for (int i = 0; i < 65536; ++i) h[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
    std::vector<float> f(65536);
    ToFloat(h.data(), f.data(), 65536);
    for (int i = 0; i < 65536; ++i) {
        const uint16_t x = static_cast<uint16_t>(i);
        uint32_t want;
        // HalfValue cannot express NaNs, so their expected bits are built by hand: sign moved up,
        // quiet bit set, and the low nine payload bits shifted by 13. 0x7C01 therefore becomes
        // 0x7FC02000.
        if ((x & 0x7FFF) > 0x7C00)
            want = (x & 0x8000u) << 16 | 0x7FC00000u | (x & 0x1FFu) << 13;
        else
            want = Bits(static_cast<float>(HalfValue(x))) | (x & 0x8000u) << 16;
        // Bit patterns are compared because a NaN never equals itself and the two zeros compare
        // equal as floats.
        ASSERT_EQ(Bits(f[static_cast<size_t>(i)]), want) << std::hex << i;
    }
    struct Case {
        uint16_t h;
        uint32_t want;
    };
    for (const Case& c : {Case{0x7E00, 0x7FC00000u},
                          {0x7C01, 0x7FC02000u},
                          {0xFE00, 0xFFC00000u},
                          {0x8000, 0x80000000u},
                          {0x7C00, 0x7F800000u},
                          {0x0001, 0x33800000u}}) {
        float d;
        ToFloat(&c.h, &d, 1);
        EXPECT_EQ(Bits(d), c.want) << std::hex << c.h;
    }
}

TEST_P(HalfTest, FloatToHalf) {
    struct Case {
        uint32_t x;
        uint16_t nearest, towardZero;
    };
    // Two rows below 2^-14 show the double rounding. 0x33000001 is just above 2^-25 yet gives 0 in
    // nearest mode, and 0x337FFFFF is just below 2^-24 yet gives 1 toward zero. Both match a first
    // rounding onto the neighbouring power of two, followed by a second in the chosen mode.
    const Case cases[] = {
        {0x3F800000u, 0x3C00, 0x3C00},  // 1
        {0x3F801000u, 0x3C00, 0x3C00},  // 1 + 2^-11
        {0x3F803000u, 0x3C02, 0x3C01},  // 1 + 3 * 2^-11
        {Bits(65519.996f), 0x7BFF, 0x7BFF}, {Bits(65520.0f), 0x7C00, 0x7BFF},
        {Bits(65535.99f), 0x7C00, 0x7BFF},  {Bits(1e10f), 0x7C00, 0x7BFF},
        {0x4F000000u, 0x7C00, 0x7BFF},  // 2^31
        {0x33800000u, 0x0001, 0x0001},  // 2^-24
        {0x33000000u, 0x0000, 0x0000},  // 2^-25
        {0x33400000u, 0x0001, 0x0000},  // 1.5 * 2^-25
        {0x33000001u, 0x0000, 0x0000},      {0x337FFFFFu, 0x0001, 0x0001},
        {0x7F800000u, 0x7C00, 0x7C00},      {0xFF800000u, 0xFC00, 0xFC00},
        {0x7FC00000u, 0x7FFF, 0x7E00},      {0xFFC00000u, 0xFFFF, 0xFE00},
        {0x7FA00000u, 0x7FFF, 0x7F00},      {0x80000000u, 0x8000, 0x8000},
        {0x00000001u, 0x0000, 0x0000},  // a float subnormal: a zero of its sign
        {0x80000001u, 0x8000, 0x8000},
    };
    for (const Case& c : cases) {
        const float x = FromBits(c.x);
        uint16_t d;
        FromFloat(&x, &d, 1, 1);
        EXPECT_EQ(d, c.nearest) << std::hex << c.x;
        FromFloat(&x, &d, 1, 0);
        EXPECT_EQ(d, c.towardZero) << std::hex << c.x;
    }
    // Random values over the whole range against the model.
    std::mt19937 rng(12);
    // The draw is over bit patterns, which spreads the samples across the exponents. It runs from
    // 2^-15 to 81920, so it includes some magnitudes the model declines and some that overflow.
    std::uniform_int_distribution<uint32_t> bits(0x38000000u, 0x47A00000u);
    std::vector<float> x(5000);
    for (float& v : x) v = FromBits(bits(rng) | (rng() & 0x80000000u));
    std::vector<uint16_t> d(x.size());
    for (int mode : {0, 1}) {
        FromFloat(x.data(), d.data(), static_cast<int32_t>(x.size()), mode);
        for (size_t i = 0; i < x.size(); ++i) {
            const int32_t want = HalfModel(x[i], mode != 0);
            if (want >= 0) {
                ASSERT_EQ(d[i], want) << x[i] << " mode " << mode;
            }
        }
    }
}

TEST_P(HalfTest, IntegersAndHalves) {
    std::vector<int16_t> s(65536);
    std::vector<uint16_t> h(65536);
    for (int i = 0; i < 65536; ++i) {
        s[static_cast<size_t>(i)] = static_cast<int16_t>(i - 32768);
        h[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
    }
    std::vector<uint16_t> hd(65536);
    std::vector<int16_t> sd(65536);
    for (int mode : {0, 1}) {
        FromInt(s.data(), hd.data(), 65536, mode);
        for (int i = 0; i < 65536; ++i) {
            const int16_t x = s[static_cast<size_t>(i)];
            ASSERT_EQ(hd[static_cast<size_t>(i)], x == 0 ? 0 : HalfModel(static_cast<float>(x), mode != 0))
                << x << " mode " << mode;
        }
        // At scale 17 even 65504 becomes about 0.4998 and rounds to 0, so only infinities leave a
        // nonzero result. At -20 the smallest subnormals scale to 1/16 and the large values
        // saturate.
        for (int scale : {-20, -15, 0, 1, 2, 16, 17}) {
            ToInt(h.data(), sd.data(), 65536, mode, scale);
            for (int i = 0; i < 65536; ++i)
                ASSERT_EQ(sd[static_cast<size_t>(i)], Half16sModel(static_cast<uint16_t>(i), mode != 0, scale))
                    << std::hex << i << std::dec << " mode " << mode << " scale " << scale;
        }
    }
    struct Case {
        int16_t x;
        uint16_t nearest, towardZero;
    };
    for (const Case& c : {Case{2049, 0x6800, 0x6800},
                          {2051, 0x6802, 0x6801},
                          {32767, 0x7800, 0x77FF},
                          {-32768, 0xF800, 0xF800},
                          {-4099, 0xEC01, 0xEC00}}) {
        uint16_t d;
        FromInt(&c.x, &d, 1, 1);
        EXPECT_EQ(d, c.nearest) << c.x;
        FromInt(&c.x, &d, 1, 0);
        EXPECT_EQ(d, c.towardZero) << c.x;
    }
    // These are 2.5, 65504 and 2^-15. The first shows a tie going to the even 2, the second is
    // just under 1 at scale 16 and so separates the modes, and the third becomes 2^5 at scale -20.
    const uint16_t named[] = {0x4100, 0x7BFF, 0x0200};
    int16_t r;
    ToInt(&named[0], &r, 1, 1, 0);
    EXPECT_EQ(r, 2);
    ToInt(&named[1], &r, 1, 1, 16);
    EXPECT_EQ(r, 1);
    ToInt(&named[1], &r, 1, 0, 16);
    EXPECT_EQ(r, 0);
    ToInt(&named[2], &r, 1, 1, -20);
    EXPECT_EQ(r, 32);

    // In place equals separate arrays.
    std::vector<uint16_t> inPlace(h.begin(), h.begin() + 1001);
    ToInt(inPlace.data(), reinterpret_cast<int16_t*>(inPlace.data()), 1001, 1, -3);
    ToInt(h.data(), sd.data(), 1001, 1, -3);
    EXPECT_EQ(std::memcmp(inPlace.data(), sd.data(), 1001 * 2), 0);
    // This slice holds -2768 to -1768. Odd values beyond 2048 in magnitude need more than 11 bits,
    // so the comparison covers rounded results as well as exact ones.
    std::vector<int16_t> inPlaceS(s.begin() + 30000, s.begin() + 31001);
    FromInt(inPlaceS.data(), reinterpret_cast<uint16_t*>(inPlaceS.data()), 1001, 1);
    FromInt(s.data() + 30000, hd.data(), 1001, 1);
    EXPECT_EQ(std::memcmp(inPlaceS.data(), hd.data(), 1001 * 2), 0);
}

TEST_P(HalfTest, EveryPathStaysInside) {
    std::mt19937 rng(21);
    for (int32_t n = 1; n <= 20; ++n) {
        for (int srcOff : {0, 2, 4, 6, 1}) {
            for (int dstOff : {0, 2, 4, 6, 8, 14, 1}) {
                Placed<uint16_t> hs(n, srcOff), hd(n, dstOff);
                // Float offsets are twice the 16-bit ones, modulo 16, to keep them multiples of
                // four. Offset 1 is the exception: it becomes 3 for the source and 2 for the
                // destination, so neither float array is aligned to its element.
                Placed<float> fs(n, srcOff * 2 % 16 == 2 ? 3 : srcOff * 2 % 16), fd(n, dstOff * 2 % 16);
                Placed<int16_t> sd(n, dstOff);
                Placed<uint16_t> hd2(n, dstOff);
                for (int32_t i = 0; i < n; ++i) {
                    hs.set(i, static_cast<uint16_t>(rng()));
                    // The floats run from 2^-15 to just under 2^17 and are all positive, so the
                    // guard test also meets overflow to infinity.
                    fs.set(i, FromBits(0x38000000u + (rng() & 0x0FFFFFFFu)));
                }
                ToFloat(hs.data(), fd.data(), n);
                ToInt(hs.data(), sd.data(), n, 1, 2);
                FromFloat(fs.data(), hd.data(), n, 1);
                FromInt(reinterpret_cast<const int16_t*>(hs.data()), hd2.data(), n, 0);
                ASSERT_TRUE(fd.guardsIntact() && sd.guardsIntact() && hd.guardsIntact() && hd2.guardsIntact())
                    << n << " " << srcOff << "/" << dstOff;
                for (int32_t i = 0; i < n; ++i) {
                    const uint16_t x = hs.get(i);
                    // NaNs are left out here because the float comparison below would fail on them
                    // even when the conversion is right.
                    if ((x & 0x7FFF) <= 0x7C00) {
                        ASSERT_EQ(fd.get(i), static_cast<float>(HalfValue(x)));
                    }
                    ASSERT_EQ(sd.get(i), Half16sModel(x, true, 2));
                    const int32_t want = HalfModel(fs.get(i), true);
                    if (want >= 0) {
                        ASSERT_EQ(hd.get(i), want);
                    }
                    const int16_t xs = static_cast<int16_t>(x);
                    ASSERT_EQ(hd2.get(i), xs == 0 ? 0 : HalfModel(static_cast<float>(xs), false));
                }
            }
        }
    }
    // With null pointers, a kernel that touched memory before checking its count would crash here.
    for (int32_t n : {0, -1}) {
        ToFloat(nullptr, nullptr, n);
        FromFloat(nullptr, nullptr, n, 1);
        FromInt(nullptr, nullptr, n, 1);
        ToInt(nullptr, nullptr, n, 1, 0);
    }
}

PRIM_INSTANTIATE_BUILDS(HalfTest);

}  // namespace
