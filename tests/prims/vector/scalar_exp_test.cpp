// The scalar exponentials: the fixed vectors, bit-for-bit agreement with a
// model of the documented steps in every build, accuracy against quad
// precision, and the floating-point state they leave behind.
#include <gtest/gtest.h>

#include <cmath>

#include "prims/vector/prim_vector_scalar.h"
#include "prims/vector/scalar_tables.h"
#include "scalar_test_util.h"
#include "tests/support/prim_build_test.h"

using namespace scalar_test;

namespace {

using Exp32 = float (*)(float);
using Exp64 = double (*)(double);

// Indexed by build(), so the order must follow the build numbers, the same numbers that Fused
// compares with kPrimTargetAvx2.
const Exp32 kExp32Bodies[5] = {primExp32fBody_ssse3, primExp32fKernel_sse4, primExp32fKernel_avx, primExp32fBody_avx2,
                               primExp32fBody_avx512};
const Exp64 kExp64Bodies[5] = {primExp64fBody_ssse3, primExp64fKernel_sse4, primExp64fKernel_avx, primExp64fBody_avx2,
                               primExp64fBody_avx512};

bool Fused(int build) { return build >= kPrimTargetAvx2; }

// The table method for floats, |x| < 128.
float ModelExp32Table(float x) {
    // The factor is 256 / ln 2, so t counts steps of 1/256 of a power of two. For x = 1, t is
    // about 369.33, which splits into k = 369 and r = 0.33.
    const double t = double(x) * 0x1.71547652b82fep+8;
    // Adding 1.5 * 2^52 pushes the fraction out of the double, and subtracting it leaves the
    // nearest integer. Reassociating the two operations would cancel the rounding.
    const double k = (t + 0x1.8p52) - 0x1.8p52;
    const double r = t - k;
    const int64_t ki = int64_t(k);
    // The mask and the arithmetic shift floor together, so negative arguments work as well: ki =
    // -1 gives j = 255 and m = -1, and 256 * m + j is -1 again.
    const int64_t j = ki & 255, m = ki >> 8;
    // Below 128 in magnitude m stays within about ±185, far inside the double range. Overflow and
    // subnormal results therefore arise only in the final conversion to float.
    const double v = std::ldexp(kPrimExpTable256[j], int(m));
    const double p = (0x1.62e42fefa72c5p-9 * r + 1.0) + (0x1.ebfbdff82c58ep-19 * r) * r;
    return float(v * p);
}

// The fused method inside its range.
float ModelExp32Fused(float x) {
    const double xd = x;
    const double k = std::fma(xd, 0x1.71547652b82fep+5, 0x1.8p52) - 0x1.8p52;
    // The factor is ln 2 / 32, so r is the remainder in units of x, not in table steps as in
    // ModelExp32Table. The fused step subtracts the unrounded product from x.
    const double r = std::fma(-k, 0x1.62e42fefa39efp-6, xd);
    const int64_t ki = int64_t(k);
    const double s = std::ldexp(kPrimExpTable32[ki & 31], int(ki >> 5));
    const double q = std::fma(std::fma(0.16666813289786442, r, 0.5000048874384722), r, 0.9999999999426712);
    // The product s * r is rounded on its own before the fused step. Grouping the factors
    // differently could change the last bit and break the bit-for-bit comparison.
    return float(std::fma(s * r, q, s));
}

float ModelExp32(int build, float x) {
    const float a = std::fabs(x);
    if (a < 0x1p-28f) return Fused(build) ? float(double(x) + 1.0) : x + 1.0f;
    // For non-negative floats the bit patterns order like the values, so this is a limit of about
    // 86.64 on |x|. From there up to 128 the fused builds use the table method too.
    if (Fused(build) && Bits(a) < 0x42AD496Bu) return ModelExp32Fused(x);
    const float r = ModelExp32Table(x);
    return std::isinf(r) ? INFINITY : r;
}

double Exp64Table(double x) {
    const double k = (x * 0x1.71547652b82fep+6 + 0x1.8p52) - 0x1.8p52;
    // ln 2 / 64 is split in two. The high part has 36 significant bits and k needs at most 17 for
    // |x| below 1024, so their product is exact in a double; the low part then restores the lost
    // digits.
    const double r = (x - k * 0x1.62e42fefa0000p-7) - k * 0x1.cf79abc9e3b3ap-46;
    const int64_t ki = int64_t(k);
    const int64_t j = ki & 63, n = ki >> 6;
    const double r2 = r * r, r3 = r2 * r, r5 = r3 * r2;
    const double p = (r3 * (0x1.5555555548ba1p-3 + 0x1.55555555b9e25p-5 * r) +
                      ((r + kPrimExpTable64Corr[j]) + r5 * (0x1.11115c090cf0fp-7 + 0x1.6c15ce3289860p-10 * r))) +
                     0x1.ffffffffffffep-2 * r2;
    // The table holds only fraction bits, and the OR supplies the exponent of 1.0, giving a value
    // in [1, 2). Entry 32 becomes the square root of 2 rounded down, and kPrimExpTable64Corr adds
    // back the part cut off.
    const double h = F64(0x3FF0000000000000ull | kPrimExpTable64Frac[j]);
    if (n >= -894 && n <= 1022) {
        const double v = std::ldexp(h, int(n));
        return v * p + v;
    }
    // The extended step, with the x87 unit at its default 64-bit precision.
    const int64_t half = n >> 1;
    // Scaling is done in two halves so that the double w stays normal, and the second half is
    // applied in long double, whose range is wider. For x = -740, n is -1068 and each half is
    // -534; only the cast to double rounds into the subnormal range.
    const long double w = std::ldexp(h, int(half));
    return double(std::ldexp((long double)p * w + w, int(n - half)));
}

double Exp64Fused(double x) {
    // The added 65472 is subtracted again, so k is still x * 64 / ln 2 rounded to the nearest
    // integer.
    const double k = std::fma(x, 0x1.71547652b82fep+6, 0x1.8p52 + 65472.0) - (0x1.8p52 + 65472.0);
    const double r = std::fma(-k, 0x1.cf79abc9e3b3ap-46, std::fma(-k, 0x1.62e42fefa0000p-7, x));
    const int64_t ki = int64_t(k);
    // ModelExp64 comes here only below 640 in magnitude, so the exponent stays within -924 and 923
    // and the scaled value is a normal double.
    const double s = std::ldexp(F64(0x3FF0000000000000ull | kPrimExpTable64Frac[ki & 63]), int(ki >> 6));
    const double poly = std::fma(
        std::fma(std::fma(F64(0x3F8111126EEB729Aull), r, F64(0x3FA555570AA70F87ull)), r, F64(0x3FC55555555541D3ull)), r,
        F64(0x3FDFFFFFFFFFE5BCull));
    const double p = std::fma(r * r, poly, kPrimExpTable64Corr[ki & 63] + r);
    return std::fma(s, p, s);
}

// |x| below 1024, finite.
double ModelExp64(int build, double x) {
    const double a = std::fabs(x);
    if (Fused(build)) {
        // The cut-off for returning x + 1.0 is half that of the other builds, so arguments between
        // 2^-55 and 2^-54 go through the polynomial here.
        if (a < 0x1p-55) return x + 1.0;
        // Larger arguments fall through to the table method, whose extended step covers results
        // near overflow and below the normal range.
        if (a < 640.0) return Exp64Fused(x);
    }
    if (a < 0x1p-54) return x + 1.0;
    return Exp64Table(x);
}

class Exp32Test : public PrimBuildTest {};

TEST_P(Exp32Test, FixedVectors) {
    struct Case {
        uint32_t x, result;
    };
    const Case cases[] = {
        {0x00000000u, 0x3F800000u}, {0x80000000u, 0x3F800000u},  // ±0
        {0x3F800000u, 0x402DF854u}, {0xBF800000u, 0x3EBC5AB2u},  // ±1
        {0x3089705Fu, 0x3F800000u},                              // 1e-9
        {0x42B17217u, 0x7F7FFF84u}, {0x42B17218u, 0x7F800000u},  // the top of the range
        {0xC2CFF1B4u, 0x00000001u}, {0xC2CFF1B5u, 0x00000000u},  // the bottom
        {0x42AD496Au, 0x7DFFFF4Cu}, {0x42AD496Bu, 0x7DFFFFCCu},  // either side of the fast range
        {0xC2FE0000u, 0x00000000u}, {0xC3000000u, 0x00000000u},  // -127, -128
        {0xC2D20000u, 0x00000000u},                              // -105
        {0x43000000u, 0x7F800000u}, {0x7149F2CAu, 0x7F800000u},  // 128, 1e30
        {0x7F800000u, 0x7F800000u}, {0xFF800000u, 0x00000000u},  // ±infinity
    };
    // Both the inner body and the public entry must give the listed bits. Comparing bits instead
    // of values also tells +0 from -0.
    const auto body = kExp32Bodies[build()];
    const auto entry = PRIM_VARIANTS(primExp32f)[build()];
    for (const Case& c : cases) {
        EXPECT_EQ(Bits(body(F32(c.x))), c.result) << std::hex << c.x;
        EXPECT_EQ(Bits(entry(F32(c.x))), c.result) << std::hex << c.x;
    }
    // A signalling NaN comes back quiet.
    const float nan = entry(F32(0x7F800001u));
    EXPECT_TRUE(std::isnan(nan));
    EXPECT_NE(Bits(nan) & 0x00400000u, 0u);
    // -103 gives a subnormal.
    const float sub = entry(-103.0f);
    EXPECT_GT(sub, 0.0f);
    EXPECT_LT(sub, 0x1p-126f);
}

TEST_P(Exp32Test, MatchesItsModelBitForBit) {
    const auto exp = kExp32Bodies[build()];
    for (uint32_t sign : {0u, 0x80000000u})
        for (uint32_t b = 0; b < 0x43000000u; b += 61) {
            const float x = F32(b | sign);
            ASSERT_EQ(Bits(exp(x)), Bits(ModelExp32(build(), x))) << x;
        }
}

TEST_P(Exp32Test, WithinOneUlpOfQuadPrecision) {
    const auto exp = kExp32Bodies[build()];
    int64_t off = 0, total = 0;
    for (uint32_t sign : {0u, 0x80000000u})
        for (uint32_t b = 0x31800000u; b < 0x42D00000u; b += 977) {
            const float x = F32(b | sign);
            const float ref = float(expq(quad(x)));
            // The range ends at 104 for the sake of negative arguments; positive ones overflow a
            // float from about 88.7 and are left out.
            if (std::isinf(ref)) continue;
            const int64_t d = UlpDistance(exp(x), ref);
            ASSERT_LE(d, 1) << x;
            off += d;
            ++total;
        }
    // Nearly every result is the correctly rounded one.
    EXPECT_LT(off * 400, total);
}

TEST_P(Exp32Test, LeavesTheControlBitsAndRaisesRangeFlags) {
    MxcsrGuard guard;
    const auto exp = PRIM_VARIANTS(primExp32f)[build()];
    _mm_setcsr(0x1F80);
    EXPECT_EQ(exp(128.0f), INFINITY);
    EXPECT_NE(_mm_getcsr() & 0x08u, 0u) << "overflow";
    // The exception flags are sticky, so they are cleared again to keep the overflow call from
    // affecting the underflow check.
    _mm_setcsr(0x1F80);
    EXPECT_EQ(exp(-128.0f), 0.0f);
    EXPECT_NE(_mm_getcsr() & 0x10u, 0u) << "underflow";
    // Round toward zero with flush-to-zero: the control bits survive the call.
    _mm_setcsr(0x7F80 | 0x8040);
    (void)exp(1.5f);
    (void)exp(-100.0f);
    // The mask drops the six exception flags, which the calls may raise, and keeps the control
    // bits. 0xFFC0 is the value set above, including denormals-are-zero.
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, 0xFFC0u);
}

// The two methods agree on all but a few arguments; one of those is written
// down as a witness.
TEST_P(Exp32Test, TheFusedBuildsDifferInTheLastBitOnlyAtTheWitness) {
    const float x = -6.6460505f;
    // The two values are about 1.16e-10 apart, which is one float step at this magnitude.
    const double expected = Fused(build()) ? 0.0012991430703550577 : 0.0012991429539397359;
    EXPECT_EQ(PRIM_VARIANTS(primExp32f)[build()](x), float(expected));
}

PRIM_INSTANTIATE_BUILDS(Exp32Test);

class Exp64Test : public PrimBuildTest {};

TEST_P(Exp64Test, FixedVectors) {
    const auto exp = kExp64Bodies[build()];
    EXPECT_EQ(Bits(exp(1.0)), 0x4005BF0A8B145769ull);
    EXPECT_EQ(exp(1e-17), 1.0);
    EXPECT_EQ(exp(0.0), 1.0);
    EXPECT_EQ(exp(-0.0), 1.0);
    EXPECT_TRUE(std::isfinite(exp(700.0)));
    EXPECT_TRUE(std::isfinite(exp(709.78)));
    // The logarithm of the largest double is about 709.783, so 709.78 and 709.79 lie on either
    // side of overflow.
    EXPECT_EQ(exp(709.79), INFINITY);
    EXPECT_EQ(exp(710.0), INFINITY);
    EXPECT_EQ(exp(1023.9), INFINITY);
    EXPECT_EQ(exp(1024.0), INFINITY);
    EXPECT_EQ(Bits(exp(-1024.0)), 0u);
    EXPECT_EQ(Bits(exp(-746.0)), 0u);
    EXPECT_EQ(exp(INFINITY), INFINITY);
    EXPECT_EQ(Bits(exp(-INFINITY)), 0u);
    EXPECT_TRUE(std::isnan(exp(NAN)));
    // Below the normal range the result is rounded once.
    const double sub = exp(-740.0);
    EXPECT_LT(sub, 0x1p-1022);
    EXPECT_EQ(sub, double(expq(-740)));
}

TEST_P(Exp64Test, MatchesItsModelBitForBit) {
    const auto exp = kExp64Bodies[build()];
    Rng rng(11);
    for (int i = 0; i < 300000; ++i) {
        const double x = rng.Uniform(-1023.0, 1023.0);
        ASSERT_EQ(Bits(exp(x)), Bits(ModelExp64(build(), x))) << x;
        // A uniform draw over ±1023 almost never comes near zero. Scaling by up to 2^-63 brings
        // arguments to both sides of the tiny-argument cut-offs.
        const double small = std::ldexp(rng.Uniform(-1.0, 1.0), -int(rng.Next() % 64));
        ASSERT_EQ(Bits(exp(small)), Bits(ModelExp64(build(), small))) << small;
    }
}

TEST_P(Exp64Test, WithinOneUlpOfQuadPrecision) {
    const auto exp = kExp64Bodies[build()];
    Rng rng(12);
    for (int i = 0; i < 100000; ++i) {
        // The limits keep the reference finite and nonzero: the result rounds to zero below about
        // -745.13.
        const double x = rng.Uniform(-745.0, 709.7);
        ASSERT_LE(UlpDistance(exp(x), double(expq(x))), 1) << x;
    }
}

// The extended-precision step sets the x87 precision itself and puts the
// caller's control word back, whatever precision the caller had chosen.
TEST_P(Exp64Test, ExtendedStepRestoresTheX87ControlWord) {
    const auto exp = kExp64Bodies[build()];
    const double expected = exp(-740.0);
    uint16_t saved, now;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    // Bits 0x300 select the x87 precision and 0x200 means 53 bits. Under that setting the extended
    // step would lose its extra digits if it relied on the caller's choice.
    const uint16_t doublePrecision = uint16_t((saved & ~0x300) | 0x200);
    __asm__ volatile("fldcw %0" : : "m"(doublePrecision));
    const double underDouble = exp(-740.0);
    // Like -740, this argument lies outside the direct range of n (here n is 1024), so the high
    // end of the extended step is tested too.
    const double overflow = exp(709.9);
    __asm__ volatile("fnstcw %0" : "=m"(now));
    __asm__ volatile("fldcw %0" : : "m"(saved));
    EXPECT_EQ(now, doublePrecision);
    EXPECT_EQ(Bits(underDouble), Bits(expected));
    EXPECT_EQ(overflow, INFINITY);
}

PRIM_INSTANTIATE_BUILDS(Exp64Test);

TEST(ScalarTables, TellingRows) {
    EXPECT_EQ(kPrimExpTable256[0], 1.0);
    EXPECT_EQ(Bits(kPrimExpTable256[128]), 0x3FF6A09E667F3BCDull);  // sqrt 2, nearest
    EXPECT_EQ(Bits(kPrimExpTable32[16]), 0x3FF6A09E667F3BCDull);
    EXPECT_EQ(kPrimExpTable64Frac[0], 0u);
    EXPECT_EQ(kPrimExpTable64Frac[32], 0x6A09E667F3BCCull);  // sqrt 2, toward zero
    EXPECT_EQ(kPrimExpTable64Corr[0], 0.0);
    // The fractions are cut toward zero, so a correction is never negative and stays below 2^-52,
    // the spacing of doubles in [1, 2).
    for (double c : kPrimExpTable64Corr) {
        EXPECT_GE(c, 0.0);
        EXPECT_LT(c, 0x1p-52);
    }
    EXPECT_EQ(kPrimPowLog2Table[0], 0.0);
    EXPECT_EQ(kPrimPowLog2Table[64], 0.0);
    // Scaling by 2^44 and comparing with a rounded integer shows that the entry is log2(0.75)
    // rounded to 44 fractional bits.
    EXPECT_EQ(std::ldexp(kPrimPowLog2Table[32], 44), std::nearbyint(std::ldexp(std::log2(0.75), 44)));
    EXPECT_EQ(Bits(kPrimPowRecipTable[0]), 0x3FF71547652B82FEull);   // 1 / ln 2
    EXPECT_EQ(Bits(kPrimPowRecipTable[64]), 0x3FE71547652B82FEull);  // 1 / (2 ln 2)
}

}  // namespace
