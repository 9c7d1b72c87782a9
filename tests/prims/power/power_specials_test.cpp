// Special elements of the fixed-power kernels and of the scalar x^y routine,
// with the bit patterns and codes of their IEEE results, in every build.
#include <gtest/gtest.h>

#include <cmath>

#include "power_test_util.h"
#include "tests/support/prim_build_test.h"

using namespace power_test;

namespace {

// Feeds zeros, infinities, NaN, negative and extreme elements to the square root, reciprocal,
// inverse square root and x^(3/2) kernels, and operand pairs to the scalar x^y routine. The
// fixed-power tests pass rows of input bits, result bits and status to CheckRows, which runs the
// kernel of one build and slot and judges the result through Matches. The one-element routines are
// called directly, from arrays indexed by build number. Quad-precision results stand in where a
// row cannot hold one pattern for every build.
constexpr uint32_t kQuietNan = 0xFFFFFFFFu;  // any quiet NaN
constexpr uint32_t kDefaultNan = 0xFFC00000u;
constexpr uint32_t kInf = 0x7F800000u, kNegInf = 0xFF800000u, kNegZero = 0x80000000u;

// The status has no default here, so each row has to state its code.
struct Row {
    uint32_t x;
    uint32_t result;
    PrimStatus status;
};

bool Matches(float got, uint32_t want) {
    // The all-ones pattern is a marker and not a value to match: it accepts a NaN of either sign
    // with bit 22 set. kDefaultNan goes through the bit comparison and must match exactly.
    if (want == kQuietNan) return std::isnan(got) && (Bits(got) & 0x00400000u);
    return Bits(got) == want;
}

// One element alone and the same element between ordinary ones: the result
// and the status are the element's.
void CheckRows(const Kernel& k, std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        // The four neighbours are positive and ordinary, so a code from the longer call can only
        // belong to the middle element.
        float in[5] = {1.5f, 2.5f, F32(row.x), 3.5f, 4.5f}, out[5];
        EXPECT_EQ(k(&in[2], &out[2], 1), row.status)
            << std::hex << "slot " << std::dec << k.slot << " x 0x" << std::hex << row.x;
        EXPECT_TRUE(Matches(out[2], row.result))
            << "slot " << std::dec << k.slot << " x 0x" << std::hex << row.x << " gave 0x" << Bits(out[2]);
        const float single = out[2];
        EXPECT_EQ(k(in, out, 5), row.status);
        // The comparison is by bits so that it also holds for NaN results and tells the two zeros
        // apart.
        EXPECT_EQ(Bits(out[2]), Bits(single));
    }
}

class PowerSpecialsTest : public PrimBuildTest {
protected:
    Kernel Slot(int slot) const { return {build(), slot}; }
    bool Avx512() const { return build() == kPrimTargetAvx512; }
};

TEST_P(PowerSpecialsTest, SquareRoot) {
    // Negative zero is its own root and raises nothing, but the smallest negative denormal is a
    // domain error, so it may not be treated as zero. A signalling NaN must come back quiet.
    for (int slot : {18, 19, 20}) {
        CheckRows(Slot(slot), {{0x00000000u, 0x00000000u, kPrimOk},
                               {kNegZero, kNegZero, kPrimOk},
                               {kInf, kInf, kPrimOk},
                               {0x7FC00001u, kQuietNan, kPrimOk},
                               {0x7F800001u, kQuietNan, kPrimOk},
                               {0xBF800000u, kDefaultNan, kPrimWarnDomain},
                               {kNegInf, kDefaultNan, kPrimWarnDomain},
                               {0x80000001u, kDefaultNan, kPrimWarnDomain}});
        // The smallest denormal: correctly rounded through the scalar path, or
        // within the member's bound on the AVX-512 vector path.
        const float tiny = F32(1);
        float out;
        Slot(slot)(&tiny, &out, 1);
        // Rounding the quad root to float gives the correctly rounded result, which the builds
        // other than AVX-512 must hit exactly.
        const float exact = float(sqrtq(quad(tiny)));
        if (Avx512())
            EXPECT_LT(RelativeError(out, sqrtq(quad(tiny))), slot == 20 ? 0x1p-14 : 0x1p-21) << slot;
        else
            EXPECT_EQ(Bits(out), Bits(exact)) << slot;
    }
    // The largest float goes through the scalar path where the limit stops
    // below it.
    if (build() <= kPrimTargetAvx)
        for (int slot : {18, 19, 20}) CheckRows(Slot(slot), {{0x7F7FFFFFu, 0x5F7FFFFFu, kPrimOk}});
}

TEST_P(PowerSpecialsTest, Reciprocal) {
    // Both zeros report the division code and give an infinity of their own sign; infinities give
    // signed zeros without a code.
    for (int slot : {3, 4, 5})
        CheckRows(Slot(slot), {{0x00000000u, kInf, kPrimWarnDivByZero},
                               {kNegZero, kNegInf, kPrimWarnDivByZero},
                               {kInf, 0x00000000u, kPrimOk},
                               {kNegInf, kNegZero, kPrimOk},
                               {0x7FC00001u, kQuietNan, kPrimOk}});
    // Results at both ends of the range are pinned here. The largest float gives 2^-128, the
    // denormal 0x00200000, so small results may not be flushed to zero. 2^-127 gives 2^127, and
    // the smallest denormal overflows to infinity but still reports kPrimOk, since only a true
    // zero counts as a division by zero.
    if (!Avx512()) {
        // The range-tested members divide outside their range.
        CheckRows(Slot(4), {{0x40400000u, 0x3EAAAAABu, kPrimOk},
                            {0x7F7FFFFFu, 0x00200000u, kPrimOk},
                            {0x00400000u, 0x7F000000u, kPrimOk},
                            {0x00000001u, kInf, kPrimOk}});
        for (int slot : {3, 5})
            CheckRows(Slot(slot), {{0x7F7FFFFFu, 0x00200000u, kPrimOk},
                                   {Bits(1e38f), Bits(1.0f / 1e38f), kPrimOk},
                                   {0x00400000u, 0x7F000000u, kPrimOk}});
    }
}

TEST_P(PowerSpecialsTest, InverseSquareRoot) {
    // Negative zero counts as a zero and gives -infinity with the division code. Other negative
    // elements, down to the smallest denormal, are domain errors with the default NaN.
    for (int slot : {6, 7, 8}) {
        CheckRows(Slot(slot), {{0x00000000u, kInf, kPrimWarnDivByZero},
                               {kNegZero, kNegInf, kPrimWarnDivByZero},
                               {0xBF800000u, kDefaultNan, kPrimWarnDomain},
                               {kNegInf, kDefaultNan, kPrimWarnDomain},
                               {0x80000001u, kDefaultNan, kPrimWarnDomain},
                               {kInf, 0x00000000u, kPrimOk},
                               {0x7FC00001u, kQuietNan, kPrimOk}});
        // The inputs are 2^-149 and 2^-127, so the results are 2^74.5 and 2^63.5, both with the
        // mantissa of sqrt 2.
        if (!Avx512())
            CheckRows(Slot(slot), {{0x00000001u, 0x64B504F3u, kPrimOk}, {0x00400000u, 0x5F3504F3u, kPrimOk}});
    }
    // The order of the array must follow the build numbers, since build() is the index.
    const auto lane = std::array{primPowMinusHalfSpecialLane32f_ssse3, primPowMinusHalfSpecialLane32f_sse4,
                                 primPowMinusHalfSpecialLane32f_avx, primPowMinusHalfSpecialLane32f_avx2,
                                 primPowMinusHalfSpecialLane32f_avx512}[build()];
    // The largest float is just under 2^128. Its inverse root exceeds 2^-64 by about a quarter of
    // a unit and so rounds to 2^-64, 0x1F800000.
    const struct {
        float x;
        uint32_t result;
    } alone[] = {{4.0f, Bits(0.5f)}, {2.0f, 0x3F3504F3u}, {F32(0x7F7FFFFFu), 0x1F800000u}};
    for (const auto& c : alone) {
        float out;
        EXPECT_EQ(lane(&c.x, &out), kPrimOk);
        EXPECT_EQ(Bits(out), c.result) << c.x;
    }
}

TEST_P(PowerSpecialsTest, ThreeHalves) {
    // The rows walk the range limits. 2^-99 gives 2^-148.5, which rounds to the smallest denormal;
    // 2^-90 gives the denormal 2^-135; 2^-84 gives 2^-126, the smallest normal float. At the top,
    // 0x6A214517 still has a finite result and the next float overflows. Neither overflow nor
    // underflow raises a code. NaN, even a signalling one, passes through unchanged, unlike in the
    // square root rows.
    for (int slot : {21, 22, 23})
        CheckRows(Slot(slot), {{0x00000000u, 0x00000000u, kPrimOk},
                               {kNegZero, 0x00000000u, kPrimOk},
                               {kInf, kInf, kPrimOk},
                               {0x7F800001u, 0x7F800001u, kPrimOk},  // signalling, kept bit for bit
                               {0xFFC12345u, 0xFFC12345u, kPrimOk},
                               {0xBF800000u, kDefaultNan, kPrimWarnDomain},
                               {kNegInf, kDefaultNan, kPrimWarnDomain},
                               {0x80000001u, kDefaultNan, kPrimWarnDomain},
                               {0x00000001u, 0x00000000u, kPrimOk},
                               {0x0E000000u, 0x00000001u, kPrimOk},
                               {0x12800000u, 0x00004000u, kPrimOk},
                               {0x15800000u, 0x00800000u, kPrimOk},
                               {0x15FFFFFFu, 0x013504F2u, kPrimOk},
                               {0x69800001u, 0x7E800002u, kPrimOk},
                               {0x6A214517u, 0x7F7FFFFEu, kPrimOk},
                               {0x6A214518u, kInf, kPrimOk},
                               {0x7F7FFFFFu, kInf, kPrimOk}});
    // The high member is exact on squares.
    for (float x : {1.0f, 4.0f, 9.0f, 16.0f, 100.0f, 0.25f, 2.25f, 6.25f}) {
        float out;
        Slot(22)(&x, &out, 1);
        // The reference is exact too: each x has a root that a float holds, and so does the
        // product, as in 2.25 * 1.5 = 3.375.
        EXPECT_EQ(out, x * std::sqrt(x)) << x;
    }
    // The AVX low member tests magnitudes, so 2^84 itself takes the scalar path.
    if (build() == kPrimTargetAvx) CheckRows(Slot(23), {{0x69800000u, 0x7E800000u, kPrimOk}});
}

// x^y of one element, every build's copy.
TEST_P(PowerSpecialsTest, ScalarPowerRoutine) {
    const auto pow = std::array{primPowSpecialLane32f_ssse3, primPowSpecialLane32f_sse4, primPowSpecialLane32f_avx,
                                primPowSpecialLane32f_avx2, primPowSpecialLane32f_avx512}[build()];
    const float nan = NAN;
    // NaN to the power 0 and 1 to the power NaN are both 1. A zero raised to a negative power
    // reports kPrimWarnDomain here, not the division code of the fixed-power kernels. The sign of
    // a negative base survives only for odd integer exponents: -2 to the 127th is negative, to the
    // 128th +infinity. The float next to 1/3 is not an integer, so -8 gives NaN and not -2.
    // 2^-150.5 lies below half the smallest denormal and becomes 0.
    const struct {
        float x, y;
        uint32_t result;
        PrimStatus code;
    } rows[] = {
        {nan, 0.0f, Bits(1.0f), kPrimOk},
        {1.0f, nan, Bits(1.0f), kPrimOk},
        {-0.0f, -3.0f, kNegInf, kPrimWarnDomain},
        {-0.0f, -2.0f, kInf, kPrimWarnDomain},
        {0.0f, -INFINITY, kInf, kPrimWarnDomain},
        {-0.0f, 3.0f, kNegZero, kPrimOk},
        {-0.0f, 0.5f, 0x00000000u, kPrimOk},
        {-1.0f, INFINITY, Bits(1.0f), kPrimOk},
        {-1.0f, 0.5f, kDefaultNan, kPrimWarnDomain},
        {-1.0f, 3.0f, Bits(-1.0f), kPrimOk},
        {-8.0f, 0.333333343f, kDefaultNan, kPrimWarnDomain},
        {0.5f, INFINITY, 0x00000000u, kPrimOk},
        {0.5f, -INFINITY, kInf, kPrimOk},
        {2.0f, -INFINITY, 0x00000000u, kPrimOk},
        {-INFINITY, 3.0f, kNegInf, kPrimOk},
        {-INFINITY, -3.0f, kNegZero, kPrimOk},
        {-INFINITY, 0.5f, kInf, kPrimOk},
        {-2.0f, 127.0f, Bits(-0x1p127f), kPrimOk},
        {-2.0f, 128.0f, kInf, kPrimOk},
        {2.0f, -149.0f, 0x00000001u, kPrimOk},
        {2.0f, -150.5f, 0x00000000u, kPrimOk},
        {nan, 2.0f, kQuietNan, kPrimOk},
        {2.0f, nan, kQuietNan, kPrimOk},
    };
    for (const auto& r : rows) {
        float out;
        EXPECT_EQ(pow(&r.x, &r.y, &out), r.code) << r.x << " ^ " << r.y;
        EXPECT_TRUE(Matches(out, r.result)) << r.x << " ^ " << r.y << " gave 0x" << std::hex << Bits(out);
    }
    // A denormal base is raised as its value.
    const float denormal = 1e-40f, fourTenths = 0.4f;
    float out;
    EXPECT_EQ(pow(&denormal, &fourTenths, &out), kPrimOk);
    // Both operands are widened from their float values, so the reference uses the float next to
    // 0.4 and not the decimal 0.4. The result must be correctly rounded, which a base flushed to
    // zero could not give.
    EXPECT_EQ(Bits(out), Bits(float(powq(quad(denormal), quad(fourTenths)))));
}

PRIM_INSTANTIATE_BUILDS(PowerSpecialsTest);

}  // namespace
