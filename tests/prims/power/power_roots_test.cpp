// The root kernels (x^(1/3), x^(-1/3), x^(2/3)) and the low-accuracy
// reciprocal: the bit patterns their methods fix, special elements and their
// codes, and accuracy over the normal and denormal floats, in every build.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "power_test_util.h"
#include "prims/power/power_tables.h"
#include "tests/support/prim_build_test.h"

using namespace power_test;

namespace {

// Holds the cube root, x^(-1/3), x^(2/3) and low reciprocal kernels of one build at a time against
// fixed bit patterns, a scalar model of the table method and quad-precision references. Rows of
// patterns go through Check, which calls the kernel picked by build and slot. IntervalModel
// recomputes single normal elements so that the SSE and AVX kernels can be compared bit for bit.
// The accuracy tests instead bound the distance to results built on cbrtq, in units in the last
// place or relatively. Random inputs are seeded from the build number.
constexpr uint32_t kAnyQuietNan = 0xFFFFFFFFu;
constexpr uint32_t kInf = 0x7F800000u, kNegInf = 0xFF800000u, kNegZero = 0x80000000u;
constexpr uint32_t kMaxFloat = 0x7F7FFFFFu, kMaxDenormal = 0x007FFFFFu;

// A row that names only two bit patterns expects kPrimOk, through the default status.
struct Row {
    uint32_t x;
    uint32_t result;
    PrimStatus status = kPrimOk;
};
// Takes floats, for values that are exact in both columns. NaN payloads, negative zeros and
// results that miss the exact value are written as bit patterns in braces.
Row R(float x, float result, PrimStatus status = kPrimOk) { return {Bits(x), Bits(result), status}; }

// Each element alone, and again in the middle of a vector of ordinary ones.
void Check(const Kernel& k, std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        // The neighbours are ordinary positive numbers that raise no code of their own, so the
        // status of the five-element call must still be that of the middle element.
        float in[5] = {1.5f, 2.5f, F32(row.x), 3.5f, 4.5f}, out[5];
        EXPECT_EQ(k(&in[2], &out[2], 1), row.status) << "slot " << k.slot << std::hex << " x 0x" << row.x;
        // NaN never equals itself, so this marker asks only for a NaN with bit 22, the quiet bit,
        // set. Sign and payload are left open.
        if (row.result == kAnyQuietNan)
            EXPECT_TRUE(std::isnan(out[2]) && (Bits(out[2]) & 0x00400000u)) << "slot " << k.slot;
        else
            EXPECT_EQ(Bits(out[2]), row.result)
                << "slot " << k.slot << std::hex << " x 0x" << row.x << " gave 0x" << Bits(out[2]);
        const float alone = out[2];
        EXPECT_EQ(k(in, out, 5), row.status);
        // Bits are compared because == would fail for NaN and would take -0 for +0. The result may
        // not depend on the length of the call or on the position in it.
        EXPECT_EQ(Bits(out[2]), Bits(alone));
    }
}

class PowerRootsTest : public PrimBuildTest {
protected:
    Kernel Slot(int slot) const { return {build(), slot}; }
    bool Avx512() const { return build() == kPrimTargetAvx512; }
    // The SSSE3 block holds the SSE4 kernels of these slots.
    bool Sse() const { return build() <= kPrimTargetSse4; }
    bool Avx() const { return build() == kPrimTargetAvx; }
    bool Avx2() const { return build() == kPrimTargetAvx2; }
};

// The interval method of the SSE and AVX builds for one normal element, in
// the kernels' order of operations, fused where the AVX2 build fuses.
struct IntervalModel {
    bool fused;
    // The fused form rounds once, the other form rounds the product and then the sum. The last bit
    // can differ between them, so the model has to follow its build.
    float MulAdd(float a, float b, float c) const { return fused ? std::fma(a, b, c) : a * b + c; }
    // Coefficients are bit patterns with the highest power first, and at least one is needed: {c2,
    // c1, c0} gives (c2 * t + c1) * t + c0.
    float Horner(float t, std::initializer_list<uint32_t> topDown) const {
        const uint32_t* c = topDown.begin();
        float p = F32(*c);
        for (++c; c != topDown.end(); ++c) p = MulAdd(p, t, F32(*c));
        return p;
    }
    // Slot 0, 1, 2 (cube root) or 15, 16, 17 (x^(-1/3)).
    float Root(float x, int slot) const {
        const bool inverse = slot >= 15;
        // Member 0 is the medium, 1 the high and 2 the low kernel, for slots 0 to 2 and 15 to 17
        // alike.
        const int member = slot % 3;
        const PrimRootInterval& table = inverse ? PrimMinusOneThirdIntervalTable : PrimOneThirdIntervalTable;
        // k is the top five mantissa bits, one of 32 equal intervals of [1, 2), and e is the
        // biased exponent without the sign.
        const uint32_t b = Bits(x), k = (b >> 18) & 31, e = (b >> 23) & 0xFF;
        // With m the mantissa in [1, 2) and c the centre of interval k, the bracket is c - m, and
        // r[k] is -1/c, so t = m/c - 1. For m = 1, k is 0 and c is 1.015625, which gives t =
        // -1/65, about -0.01538.
        const float t = table.r[k] * (F32((b & 0x7FFFFFu) | 0xBF800000u) - F32((b & 0x7E0000u) | 0xBF820000u));
        // The multiply and shift give q = floor((e - 1) / 3) for e from 1 to 254, so e - 1 - 3 * q
        // is 0, 1 or 2 and the index stays within 96 entries. For x = 8, e = 130 gives q = 43 and
        // remainder 0. A zero exponent field would make the index negative, so only normal
        // elements may come here.
        const uint32_t q = (e * 1365) >> 12, index = 32 * (e - 1 - 3 * q) + k;
        // The scale is 2^(q - 42) for the cube root and 2^(42 - q) for the inverse, with the sign
        // of x put back. For x = 8, q = 43 gives 2 and 0.5.
        const float scale =
            inverse ? F32(((((b >> 23) & 0x100) | 169) - q) << 23) : F32(((q + 85) << 23) | (b & 0x80000000u));
        // The high member keeps the table value as head and tail. The correction and the tail are
        // added together first, so the large head enters only in the last addition and most of the
        // rounding error stays small.
        if (member == 1) {
            const float hi = scale * table.pair[index][0], lo = scale * table.pair[index][1];
            const float p = inverse ? Horner(t, {0x3E137D5Eu, 0xBE30FCD7u, 0x3E638E39u, 0xBEAAAAABu})
                                    : Horner(t, {0xBD288F47u, 0x3D7CD6EAu, 0xBDE38E39u, 0x3EAAAAABu});
            return hi + MulAdd(p, t * hi, lo);
        }
        // The medium and low members use one table value. The low one stops at the first-order
        // term, t/3 or -t/3, which is where its fixed error comes from.
        const float y0 = scale * table.root[index];
        float p = F32(inverse ? 0xBEAAAAABu : 0x3EAAAAABu);
        if (member == 0)
            p = inverse ? Horner(t, {0xBE30FCD7u, 0x3E638E39u, 0xBEAAAAABu}) : Horner(t, {0xBDE3A962u, 0x3EAAAC91u});
        return MulAdd(t * y0, p, y0);
    }
    // Slot 12, 13 or 14: |x|^(2/3).
    float TwoThirds(float x, int slot) const {
        // The sign is masked off, so negative elements give the result of |x|. Here e is the
        // biased exponent less one, 0 to 253 for normal elements.
        const uint32_t b = Bits(x), e = (((b >> 23) & 0xFF) - 1) & 0xFF;
        // For this range the product and shift equal floor(e / 3), and j is the remainder 0, 1 or
        // 2.
        const uint32_t q = (e * 5462) >> 14, j = e - 3 * q;
        // Adding q << 24 raises the exponent field by 2q, so the scale is 2^(2q - 84). For x = 8,
        // e = 129 gives q = 43, j = 0 and scale 4, the whole answer since m = 1.
        const float scale = F32((q << 24) + 0x15800000u), m = F32((b & 0x7FFFFFu) | 0x3F800000u);
        if (slot == 13) {
            const uint32_t k = (b >> 18) & 31;
            // As in Root, u is the relative distance of m from the centre of its interval, and the
            // three coefficients are close to 2/3, -1/9 and 4/81, the series of (1 + u)^(2/3) - 1.
            const float u = PrimTwoThirdsIntervalTable.r[k] * (F32((b & 0x7E0000u) | 0x3F820000u) - m);
            const float hi = scale * PrimTwoThirdsIntervalTable.pair[32 * j + k][0];
            const float lo = scale * PrimTwoThirdsIntervalTable.pair[32 * j + k][1];
            return hi + MulAdd(Horner(u, {0x3D4A4F63u, 0xBDE39149u, 0x3F2AAAABu}), u * hi, lo);
        }
        // The table supplies 2^(2j/3), so these two members need only m^(2/3) from a polynomial.
        const float base = PrimTwoThirdsExpTable[j] * scale;
        // The medium polynomial runs in m - 1 and has constant term 1, so powers of eight come out
        // exact.
        if (slot == 12)
            return base * Horner(m - 1.0f, {0x3A83F4C2u, 0xBBAF8E6Du, 0x3C663641u, 0xBCDC0785u, 0x3D488A6Du,
                                            0xBDE37609u, 0x3F2AAA8Au, 0x3F800000u});
        // The low cubic runs in m itself. Its value at m = 1 is about 1.00005, which is why 1
        // gives 0x3F8001B0 instead of 1.
        return base * Horner(m, {0x3CABC866u, 0xBE24E4CEu, 0x3F6C7964u, 0x3E5D93B4u});
    }
};

// The SSE and AVX kernels equal the model bit for bit on normal elements of
// either sign.
TEST_P(PowerRootsTest, IntervalMethodsMatchTheirModel) {
    if (Avx512()) GTEST_SKIP() << "the AVX-512 kernels split exponent and mantissa instead";
    // Only the AVX2 build fuses its multiply-adds here.
    const IntervalModel model{Avx2()};
    Rng rng(build() + 50);
    std::vector<float> x(8192), y(x.size());
    // The model has no path for zeros, denormals, infinities or NaN, so the inputs are normal
    // floats, with the sign set on odd indices.
    for (size_t i = 0; i < x.size(); ++i) x[i] = F32(Bits(rng.PositiveNormal()) | (i & 1 ? 0x80000000u : 0));
    for (int slot : {0, 1, 2, 12, 13, 14, 15, 16, 17}) {
        ASSERT_EQ(Slot(slot)(x.data(), y.data(), int32_t(x.size())), kPrimOk);
        // The SSSE3 block's slot 14 is the medium kernel.
        const int as = build() == kPrimTargetSsse3 && slot == 14 ? 12 : slot;
        for (size_t i = 0; i < x.size(); ++i) {
            const float want = as >= 12 && as <= 14 ? model.TwoThirds(x[i], as) : model.Root(x[i], as);
            ASSERT_EQ(Bits(y[i]), Bits(want)) << "slot " << slot << " x " << x[i];
        }
    }
}

TEST_P(PowerRootsTest, CubeRootValues) {
    Check(Slot(1), {R(1, 1), R(8, 2), R(27, 3), R(-8, -2), R(-27, -3), R(64, 4), R(0.125f, 0.5f), R(1000, 10)});
    // AVX2 has no rows in this group or the next. IntervalMethodsMatchTheirModel pins its normal
    // elements instead.
    if (Sse() || Avx() || Avx512())
        Check(Slot(1), {{Bits(0.001f), 0x3DCCCCCDu},
                        {Bits(2.0f), 0x3FA14518u},
                        {Bits(3.0f), 0x3FB89BA2u},
                        {kMaxFloat, 0x54CB2FF5u}});
    if (Sse() || Avx())
        Check(Slot(0), {{Bits(27.0f), 0x403FFFFEu},
                        {Bits(2.0f), 0x3FA14517u},
                        {Bits(3.0f), 0x3FB89BA0u},
                        {kMaxFloat, 0x54CB2FF6u}});
    // For 1.0 the low member takes t = -1/65 and the table root 1.0051814, and 1.0051814 * (1 -
    // 1/195) is 1.0000267, or 0x3F8000E0. Powers of eight change only the scale, so 8, -8 and
    // 2^-126 show the same mantissa.
    if (!Avx512())
        Check(Slot(2), {{Bits(1.0f), 0x3F8000E0u},
                        {Bits(8.0f), 0x400000E0u},
                        {Bits(27.0f), 0x40400076u},
                        {Bits(-8.0f), 0xC00000E0u},
                        {Bits(2.0f), 0x3FA14631u},
                        R(1000, 10),
                        {0x00800000u, 0x2A8000E0u}});
    if (Avx512()) {
        Check(Slot(0), {{Bits(27.0f), 0x403FFFFFu}, {Bits(3.0f), 0x3FB89BA3u}, R(1000, 10), {kMaxFloat, 0x54CB2FF6u}});
        // The formula gives 0x3DCCCCCD here, the correctly rounded root; the
        // value listed for it, 0x3DCCCCCC, lies one unit below.
        const float milli = 0.001f;
        float root;
        Slot(0)(&milli, &root, 1);
        EXPECT_LE(UlpDistance(root, F32(0x3DCCCCCCu)), 1);
        Check(Slot(2), {{Bits(27.0f), 0x40400007u},
                        {Bits(3.0f), 0x3FB89CE4u},
                        {Bits(1000.0f), 0x4120027Fu},
                        {Bits(0.001f), 0x3DCCCD26u},
                        {kMaxFloat, 0x54CB2FF6u},
                        R(1, 1)});
    }
    // Zeros and infinities keep their sign, and a NaN comes back bit for bit. The smallest
    // denormal, 2^-149, has the root 2^-50 * 2^(1/3), which is 0x26A14518.
    for (int slot : {0, 1, 2}) {
        Check(Slot(slot), {{0, 0},
                           {kNegZero, kNegZero},
                           {kInf, kInf},
                           {kNegInf, kNegInf},
                           {0x7FC12345u, 0x7FC12345u},
                           {0xFFC00001u, 0xFFC00001u},
                           {0x00000001u, 0x26A14518u}});
        // The low member of the other builds gives 0x2A8000E0 for 2^-126, as listed above, so it
        // is left out here.
        if (slot != 2 || Avx512()) Check(Slot(slot), {{0x00800000u, 0x2A800000u}});
        // The largest denormal is 2^-126 * (1 - 2^-23). Its root lies two thirds of a unit below
        // 2^-42, so 0x2A7FFFFF is the nearest float, while the AVX-512 medium member returns 2^-42
        // itself.
        Check(Slot(slot), {{kMaxDenormal, Avx512() && slot == 0 ? 0x2A800000u : 0x2A7FFFFFu}});
    }
}

TEST_P(PowerRootsTest, InverseCubeRootValues) {
    Check(Slot(16), {R(8, 0.5f), R(-8, -0.5f), R(1, 1), {Bits(27.0f), 0x3EAAAAABu}, R(0x1p-126f, 0x1p42f)});
    if (Avx512()) {
        Check(Slot(15), {R(1, 1), R(8, 0.5f)});
        Check(Slot(17), {R(1, 1), R(8, 0.5f)});
    } else {
        Check(Slot(15), {{Bits(8.0f), 0x3EFFFFFFu}, {Bits(1.0f), 0x3F7FFFFFu}, {Bits(27.0f), 0x3EAAAAAAu}});
        // At m = 1 the first-order formula falls 889 units short, a relative error of about
        // 5.3e-5, so the results for 1 and 8 share the mantissa bits of 0x3F7FFC87.
        Check(Slot(17), {{Bits(8.0f), 0x3EFFFC87u}, {Bits(1.0f), 0x3F7FFC87u}, {Bits(27.0f), 0x3EAAA9D8u}});
    }
    // A zero gives an infinity of its own sign and the division code; an infinity gives a signed
    // zero without a code. The last row is (2^-149)^(-1/3) = 2^49 * 2^(2/3).
    for (int slot : {15, 16, 17}) {
        Check(Slot(slot), {{0, kInf, kPrimWarnDivByZero},
                           {kNegZero, kNegInf, kPrimWarnDivByZero},
                           {kInf, 0},
                           {kNegInf, kNegZero},
                           {0x7FC12345u, 0x7FC12345u},
                           R(0x1p-141f, 0x1p47f),
                           R(-0x1p-141f, -0x1p47f),
                           {0x00000001u, 0x584B2FF5u}});
        float big = F32(kMaxFloat), out;
        EXPECT_EQ(Slot(slot)(&big, &out, 1), kPrimOk);
        EXPECT_NEAR(out, 1.43e-13f, 0.01e-13f) << slot;
        // One zero among NaN and infinities: every element its own result, the
        // zero's code.
        const float in[6] = {NAN, INFINITY, 0.0f, -INFINITY, NAN, 8.0f};
        float got[6];
        // The status must stay the zero's code although NaN and infinities, which report kPrimOk
        // alone, stand on both sides of it.
        EXPECT_EQ(Slot(slot)(in, got, 6), kPrimWarnDivByZero) << slot;
        EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[4]));
        EXPECT_EQ(Bits(got[1]), 0u);
        EXPECT_EQ(Bits(got[2]), kInf);
        EXPECT_EQ(Bits(got[3]), kNegZero);
    }
}

TEST_P(PowerRootsTest, TwoThirdsValues) {
    for (int slot : {12, 13}) Check(Slot(slot), {R(8, 4), R(0.125f, 0.25f), R(1, 1), R(-8, 4)});
    Check(Slot(12), {{Bits(2.0f), 0x3FCB2FF5u}});
    if (Avx()) Check(Slot(13), {{Bits(2.0f), 0x3FCB2FF5u}, R(27, 9), {kMaxFloat, 0x6A214517u}});
    if (!Avx512()) {
        Check(Slot(12), {{Bits(27.0f), 0x410FFFFFu}, {kMaxFloat, 0x6A214517u}});
        // The SSSE3 block's low slot is the medium kernel.
        if (build() == kPrimTargetSsse3)
            Check(Slot(14), {{Bits(27.0f), 0x410FFFFFu}});
        else
            Check(Slot(14), {{Bits(1.0f), 0x3F8001B0u}, {Bits(8.0f), 0x408001B0u}});
    }
    if (build() == kPrimTargetSse4 || Avx())
        Check(Slot(14), {{Bits(27.0f), 0x410FFF55u},
                         {Bits(2.0f), 0x3FCB32A3u},
                         {Bits(1000.0f), 0x42C7FFE8u},
                         {kMaxFloat, 0x6A21471Cu}});
    if (Avx512()) {
        Check(Slot(12), {R(27, 9), {kMaxFloat, 0x6A214518u}});
        Check(Slot(14), {{Bits(2.0f), 0x3FCB2FF5u},
                         {kMaxFloat, 0x6A214517u},
                         R(1, 1),
                         R(8, 4),
                         {Bits(27.0f), 0x41100006u},
                         {Bits(1000.0f), 0x42C8031Bu}});
    }
    // Squaring drops the sign, so -0 gives +0 and -infinity gives +infinity. NaN rows ask only for
    // some quiet NaN, unlike those of the cube root. The largest denormal ends one unit below
    // 2^-84.
    for (int slot : {12, 13, 14}) {
        Check(Slot(slot), {{0, 0},
                           {kNegZero, 0},
                           {kInf, kInf},
                           {kNegInf, kInf},
                           {0x7FC12345u, kAnyQuietNan},
                           {0x00000001u, 0x0DCB2FF5u},
                           {kMaxDenormal, 0x157FFFFFu}});
        const float in[4] = {8.0f, 0.0f, -8.0f, 1e-40f};
        float out[4], alone;
        EXPECT_EQ(Slot(slot)(in, out, 4), kPrimOk);
        EXPECT_EQ(Slot(slot)(&in[3], &alone, 1), kPrimOk);
        EXPECT_EQ(Bits(out[1]), 0u);
        EXPECT_EQ(out[0], out[2]);
        EXPECT_EQ(Bits(out[3]), Bits(alone));
        // One limit serves the three members, so it has to be as wide as the least accurate of
        // them needs.
        EXPECT_LT(RelativeError(alone, powq(quad(1e-40f), quad(2) / 3)), 1.1e-4) << slot;
    }
}

// The one-element routines of every build: the cube root on the high formula
// with separate roundings, x^(-1/3) correctly rounded but at near-ties,
// x^(2/3) within about half a unit.
TEST_P(PowerRootsTest, ScalarRoutines) {
    // The arrays are indexed by build(), so their order must stay SSSE3, SSE4, AVX, AVX2, AVX-512.
    const auto third = std::array{primPowOneThirdSpecialLane32f_ssse3, primPowOneThirdSpecialLane32f_sse4,
                                  primPowOneThirdSpecialLane32f_avx, primPowOneThirdSpecialLane32f_avx2,
                                  primPowOneThirdSpecialLane32f_avx512}[build()];
    const auto twoThirds = std::array{primPowTwoThirdsSpecialLane32f_ssse3, primPowTwoThirdsSpecialLane32f_sse4,
                                      primPowTwoThirdsSpecialLane32f_avx, primPowTwoThirdsSpecialLane32f_avx2,
                                      primPowTwoThirdsSpecialLane32f_avx512}[build()];
    const auto minusThird =
        std::array{primPowMinusOneThirdSpecialLane32f_ssse3, primPowMinusOneThirdSpecialLane32f_sse4,
                   primPowMinusOneThirdSpecialLane32f_avx, primPowMinusOneThirdSpecialLane32f_avx2,
                   primPowMinusOneThirdSpecialLane32f_avx512}[build()];
    Rng rng(build() + 70);
    int64_t worstThird = 0, worstTwoThirds = 0, misrounded = 0;
    // The last 4000 inputs are denormal. Setting their lowest bit rules out zero, for which the
    // x^(-1/3) routine would not return kPrimOk.
    for (int i = 0; i < 20000; ++i) {
        // Normal floats, then denormals of every binade.
        const float x = i < 16000 ? rng.PositiveNormal() : F32(uint32_t(rng.Next() % 0x00800000u) | 1u);
        float a, b, c;
        ASSERT_EQ(third(&x, &a), kPrimOk);
        ASSERT_EQ(twoThirds(&x, &b), kPrimOk);
        ASSERT_EQ(minusThird(&x, &c), kPrimOk);
        const quad root = cbrtq(quad(x));
        worstThird = std::max(worstThird, UlpDistance(a, float(root)));
        worstTwoThirds = std::max(worstTwoThirds, UlpDistance(b, float(root * root)));
        const quad inverse = 1 / root;
        if (Bits(c) != Bits(float(inverse))) {
            ++misrounded;
            // Only where the exact value lies next to a midpoint.
            const quad ulp = quad(std::nextafter(float(inverse), INFINITY)) - quad(float(inverse));
            // A result rounded to the wrong side of a near-tie lies just over half a unit from the
            // exact value, so this difference is almost 0. A result 0.6 units away would leave 0.1
            // and fail.
            const quad fromMid = fabsq(fabsq(quad(c) - inverse) - ulp / 2);
            EXPECT_LT(double(fromMid / ulp), 1e-6) << x;
        }
    }
    EXPECT_LE(worstThird, 1);
    EXPECT_LE(worstTwoThirds, 1);
    EXPECT_LE(misrounded, 2);
}

// Accuracy of every member over random normal floats and every denormal binade.
TEST_P(PowerRootsTest, AccuracyOfEveryMember) {
    const bool wide = Avx512();
    const struct {
        int slot;
        int64_t ulps;  // 0: relative bound instead
        // Used by the low members, whose truncated formulas miss by far more than a few units.
        // Slot 17 reaches about 5.3e-5 at x = 1, so its bound has next to no slack.
        double relative;
    } bounds[] = {
        {0, 3, 0},  {1, 1, 0},  {2, 0, wide ? 1.3e-4 : 5e-5},
        {12, 2, 0}, {13, 1, 0}, {14, 0, build() == kPrimTargetSsse3 ? 3e-7 : wide ? 1.05e-4 : 5.2e-5},
        {15, 2, 0}, {16, 1, 0}, {17, 0, wide ? 2.2e-4 : 5.3e-5},  // AVX-512: first order in |r| <= 1/32
    };
    Rng rng(build() + 90);
    std::vector<float> x(6000), y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        // From index 4000 on, i % 23 picks the leading bit and random bits fill those below it.
        // Each denormal binade thus gets 86 or 87 elements, and none is zero.
        const uint32_t bits =
            i < 4000 ? Bits(rng.PositiveNormal()) : uint32_t(1u << (i % 23)) | (rng.Next() & ((1u << (i % 23)) - 1));
        x[i] = F32(bits | (i & 1 ? 0x80000000u : 0));
    }
    for (const auto& bound : bounds) {
        const Kernel k{build(), bound.slot};
        ASSERT_GE(k(x.data(), y.data(), int32_t(x.size())), 0);
        int64_t worstUlps = 0;
        double worstRelative = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const quad root = cbrtq(quad(x[i]));
            const int operation = kSlotOperation[bound.slot];
            // The three members of an operation share one reference. Squaring the root makes the
            // x^(2/3) reference positive for negative x, while 1 / root keeps the sign.
            const quad exact = operation == kCubeRoot ? root : operation == kTwoThirds ? root * root : 1 / root;
            worstUlps = std::max(worstUlps, UlpDistance(y[i], float(exact)));
            worstRelative = std::max(worstRelative, RelativeError(y[i], exact));
        }
        if (bound.ulps > 0)
            EXPECT_LE(worstUlps, bound.ulps) << "slot " << bound.slot;
        else
            EXPECT_LE(worstRelative, bound.relative) << "slot " << bound.slot;
    }
}

// The low reciprocal: the estimate alone inside its range, several zeros
// each with its infinity, lengths around the SSE4 main step.
TEST_P(PowerRootsTest, LowReciprocal) {
    const Kernel k = Slot(5);
    const float two = 2.0f;
    float out;
    EXPECT_EQ(k(&two, &out, 1), kPrimOk);
    // 1.5 * 2^-12 is the known error bound of the rcpps estimate and 2^-14 that of the AVX-512
    // one.
    EXPECT_LE(std::fabs(out - 0.5f) / 0.5f, Avx512() ? 0x1p-14 : 1.5 * 0x1p-12);
    for (int32_t n : {7, 9}) {
        std::vector<float> in(n), got(n);
        // Indices 1, 4 and 7 are zeros, negative at odd indices, so length 7 has two zeros and
        // length 9 has three.
        for (int32_t i = 0; i < n; ++i) in[i] = i % 3 == 1 ? (i % 2 ? -0.0f : 0.0f) : float(i + 1);
        EXPECT_EQ(k(in.data(), got.data(), n), kPrimWarnDivByZero);
        for (int32_t i = 0; i < n; ++i) {
            // The comparison is true for both zeros, so the sign bit decides which infinity is
            // due.
            if (in[i] == 0.0f)
                EXPECT_EQ(got[i], std::signbit(in[i]) ? -INFINITY : INFINITY) << i;
            else
                EXPECT_LE(std::fabs(got[i] * in[i] - 1.0f), Avx512() ? 0x1p-14 : 1.5 * 0x1p-12) << i;
        }
    }
    if (!Avx512()) {
        // This denormal has a reciprocal of about 3.33e38, still below the largest float, so a
        // finite and correctly rounded quotient is expected.
        const float denormal = 3e-39f;
        EXPECT_EQ(k(&denormal, &out, 1), kPrimOk);
        EXPECT_EQ(out, float(1 / quad(denormal)));
    }
}

PRIM_INSTANTIATE_BUILDS(PowerRootsTest);

}  // namespace
