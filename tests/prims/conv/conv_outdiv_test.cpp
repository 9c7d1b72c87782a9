// The divisor output stage of the 8u integer path in every build: the worked
// rows, exact multiples and sums near the 32-bit limits, and two sweeps, one
// against a scalar model of the stage's own float-estimate algorithm (bit for
// bit everywhere) and one against exact integer rounding (where the estimate
// is exact).
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/prims/conv/conv_sep_test_support.h"
#include "tests/prims/conv/conv_test_support.h"

namespace {

// Feeds 32-bit sums through a stage that scales them, adds an offset and clamps to a byte, then
// compares the bytes with worked values or scalar predictions. A Params value picks the scaling;
// it goes to the build's function, fetched by the fixture's fn(), and to modelStage or, in the
// sweep, exactStage as well. The thread's MXCSR rounding mode is shared state: the float steps of
// a division depend on it in both stage and model, so a Mxcsr object must set the mode before the
// two are compared.
typedef void (*DivFn)(const int32_t*, int32_t, uint8_t*, const float*, int32_t, int32_t, int32_t, int32_t);

using septest::kNearest;
using septest::kTowardZero;
using septest::Mxcsr;

// Kind 0 leaves the sum unscaled, kind 1 shifts it right by shift, kind 2 divides it by divisor.
// Rounding 0 drops the fraction, 1 rounds halves to even and 2 rounds halves up, with the
// exceptions for negative sums that the models spell out.
struct Params {
    int kind;
    float divisor;
    int shift, rounding, offset;
};

// Works in 64 bits so that a quotient plus offset beyond the int32 range is still compared at its
// true value.
int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The conversion instruction returns INT32_MIN for any out-of-range input. That already is the
// saturated answer for large negative values, so just the positive side needs the explicit test.
// Truncation here ignores the MXCSR mode.
int32_t truncSat(float v) { return v >= 2147483648.f ? INT32_MAX : _mm_cvtt_ss2si(_mm_set_ss(v)); }
// Unlike truncSat, this follows the MXCSR mode: 3.5 gives 4 under nearest and 3 under toward-zero.
int32_t roundSat(float v) { return v >= 2147483648.f ? INT32_MAX : _mm_cvt_ss2si(_mm_set_ss(v)); }

// The stage's algorithm in 64-bit integers: a single-precision estimate in the
// thread's mode, the rounding table's integer check, then an estimate one off
// an exact multiple moved to it. Fused: the builds that form x * r + 0.5 once.
uint8_t modelStage(int32_t x, const Params& p, bool fused) {
    // Kind 0 and a shift of 0 keep this value, so neither adds a rounding bias.
    int64_t q = x;
    if (p.kind == 1) {
        const int s = std::clamp(p.shift, 0, 31);
        if (s > 0) {
            const int64_t b = int64_t(1) << (s - 1);
            // Rounding 1 adds b - 1 plus the bit that will become the quotient's lowest. For 3 >>
            // 1, b is 1 and that bit is 1, so (3 + 1) >> 1 = 2; for 5 >> 1 the bit is 0, so 5 >> 1
            // = 2. The sum is 64-bit because INT32_MAX + b would wrap.
            if (p.rounding == 0)
                q = int64_t(x) >> s;
            else if (p.rounding == 1)
                q = (int64_t(x) + b - 1 + ((uint32_t(x) >> s) & 1)) >> s;
            else
                q = (int64_t(x) + b) >> s;
        }
    } else if (p.kind == 2) {
        // The divisor is truncated to an integer for the checks, so 0.5 becomes 0 and takes the
        // zero-divisor branch: a sum of 3 then saturates to 255.
        const int64_t d = truncSat(p.divisor);
        if (d == 0) {
            q = x > 0 ? INT32_MAX : x < 0 ? INT32_MIN : 0;
        } else {
            // The volatile steps make the compiler perform each operation at run time and store it
            // as a single, so every one is rounded in the current MXCSR mode and none is folded or
            // merged with the next.
            volatile float one = 1.f;
            volatile float r = one / p.divisor;
            // A float holds 24 significant bits, so sums beyond 2^24 may already be rounded here.
            volatile float xf = float(x);
            volatile float prod = xf * r;
            const bool odd = (d & 1) != 0;
            const int64_t half = int64_t(uint32_t(d) >> 1);
            const int64_t q0 = truncSat(prod);
            if (p.rounding == 0) {
                q = q0;
            } else if (p.rounding == 1) {
                // An odd divisor cannot produce a half, so the float rounding decides. For an even
                // one the integer check does: 5 / 2 has q0 = 2 and 5 > 4 + 1 - 0 fails, giving 2;
                // 7 / 2 has q0 = 3 and 7 > 6 + 1 - 1 holds, giving 4. Negative sums fail the check
                // and stay truncated.
                q = odd ? roundSat(prod) : (x > d * q0 + half - (q0 & 1) ? q0 + 1 : q0);
            } else if (odd) {
                volatile float h = prod + 0.5f;
                // Adding 0.5 and then truncating moves negative quotients towards zero: -4 / 3
                // gives about -0.83 and so 0, while -5 / 3 gives about -1.17 and so -1. The fused
                // form rounds once instead of twice and can differ in the last bit.
                q = truncSat(fused ? std::fma(float(xf), float(r), 0.5f) : float(h));
            } else {
                // Here a half goes up: for 10 / 4, q0 = 2 and 10 > 8 + 2 - 1 holds, giving 3.
                q = x > d * q0 + half - 1 ? q0 + 1 : q0;
            }
            // Repairs an exact multiple that the estimate missed by one. With -3 / 3 and rounding
            // 2, -1 + 0.5 truncates to 0, the remainder is -3 = -d, and q becomes -1. As rem is
            // not recomputed and d is nonzero, at most one of the two corrections applies.
            const int64_t rem = x - d * q;
            if (rem == d) ++q;
            if (rem == -d) --q;
        }
    }
    return uint8_t(clampTo(q + p.offset, 0, 255));
}

// Exact rounding of the stage's rules: shifts floor-based; divisions of
// negative sums toward zero except the odd halves-up rule (x / d + 1/2 toward
// zero), exact multiples exact, and rounding 1 with an odd divisor in the
// thread's mode.
uint8_t exactStage(int32_t x, const Params& p, bool towardZero) {
    int64_t q = x;
    if (p.kind == 1) {
        const int s = std::clamp(p.shift, 0, 31);
        if (s > 0) {
            // The shift floors, so rem lies in 0 to 2^s - 1 for negative sums too. For -1 >> 1, f
            // = -1 and rem = 1 = half; f is odd, so rounding 1 moves it to 0.
            const int64_t f = int64_t(x) >> s, rem = int64_t(x) - (f << s), half = int64_t(1) << (s - 1);
            if (p.rounding == 1)
                q = f + (rem > half || (rem == half && (f & 1)));
            else if (p.rounding != 0)
                q = f + (rem >= half);
            else
                q = f;
        }
    } else if (p.kind == 2) {
        // The divisor must be at least 1, since there is no zero branch here as in modelStage. X
        // is widened so that 2 * X cannot overflow.
        const int64_t d = int64_t(p.divisor), X = x;
        const int64_t trunc = X / d;
        // Nearest quotient, with the negative side mirrored: -5 / 3 gives -((10 + 2) / 6) = -2. It
        // is used for odd divisors, where a tie cannot occur.
        const int64_t nearestUp = X >= 0 ? (2 * X + d) / (2 * d) : -((-2 * X + d - 1) / (2 * d));
        // Exact multiples have to be taken first. The odd halves-up formula below would turn -3 /
        // 3 into (-6 + 3) / 6 = 0 instead of -1.
        if (X % d == 0 || p.rounding == 0)
            q = trunc;
        else if (p.rounding == 1 && (d & 1))
            q = towardZero ? trunc : nearestUp;
        else if (p.rounding == 1)
            q = X < 0 ? trunc : (2 * (X % d) > d || (2 * (X % d) == d && (trunc & 1))) ? trunc + 1 : trunc;
        else if (d & 1)
            q = (2 * X + d) / (2 * d);
        else
            q = X < 0 ? trunc : trunc + (2 * (X % d) >= d);
    }
    return uint8_t(clampTo(q + p.offset, 0, 255));
}

class OutDivTest : public PrimBuildTest {
protected:
    DivFn fn() const { return PRIM_VARIANTS(primFilterOutDiv32sTo8u)[size_t(build())]; }
    // Relies on the build constants being ordered, with the fused builds from kPrimTargetAvx2
    // upwards.
    bool fused() const { return build() >= kPrimTargetAvx2; }
    uint8_t one(int32_t x, const Params& p) const {
        // The prefill shows up as 165, which no expected value in the tables equals, so a build
        // that writes nothing fails.
        uint8_t out = 0xA5;
        fn()(&x, 1, &out, &p.divisor, p.shift, p.rounding, p.offset, p.kind);
        return out;
    }
};

TEST_P(OutDivTest, WorkedRows) {
    struct Row {
        const char* what;
        Params p;
        uint32_t mode;  // 0: under both modes
        int32_t x;
        int expected;
    };
    // The offset is added before the clamp: -100 / 2 with offset 300 is -50 + 300 = 250, not 0 +
    // 300 clamped to 255.
    const Row rows[] = {
        {"5 / 2 halves to even", {2, 2.f, 0, 1, 0}, 0, 5, 2},
        {"7 / 2 halves to even", {2, 2.f, 0, 1, 0}, 0, 7, 4},
        {"6 / 4 halves to even", {2, 4.f, 0, 1, 0}, 0, 6, 2},
        {"10 / 4 halves to even", {2, 4.f, 0, 1, 0}, 0, 10, 2},
        {"-5 / 2 toward zero", {2, 2.f, 0, 1, 10}, 0, -5, 8},
        {"-7 / 2 toward zero", {2, 2.f, 0, 1, 10}, 0, -7, 7},
        {"10 / 4 halves up", {2, 4.f, 0, 2, 0}, 0, 10, 3},
        {"-5 / 2 halves up", {2, 2.f, 0, 2, 10}, 0, -5, 8},
        {"3 / 3 truncating, reciprocal below", {2, 3.f, 0, 0, 0}, kTowardZero, 3, 1},
        {"-4 / 3 truncating", {2, 3.f, 0, 0, 10}, kTowardZero, -4, 9},
        {"-3 / 4 to even", {2, 4.f, 0, 1, 10}, 0, -3, 10},
        {"-4 / 3 halves up", {2, 3.f, 0, 2, 10}, 0, -4, 10},
        {"-5 / 3 halves up", {2, 3.f, 0, 2, 10}, 0, -5, 9},
        {"3 >> 1 to even", {1, 0.f, 1, 1, 0}, 0, 3, 2},
        {"5 >> 1 to even", {1, 0.f, 1, 1, 0}, 0, 5, 2},
        {"-3 >> 1 to even", {1, 0.f, 1, 1, 10}, 0, -3, 8},
        {"-1 >> 1 to even", {1, 0.f, 1, 1, 10}, 0, -1, 10},
        {"-3 >> 1 floor", {1, 0.f, 1, 0, 10}, 0, -3, 8},
        {"-3 / 2 truncating", {2, 2.f, 0, 0, 10}, 0, -3, 9},
        {"1000 / 2 saturates", {2, 2.f, 0, 1, 10}, 0, 1000, 255},
        {"-100 / 2 offset 300", {2, 2.f, 0, 1, 300}, 0, -100, 250},
        {"300 unscaled offset -50", {0, 0.f, 0, 0, -50}, 0, 300, 250},
        {"shift 0 adds no bias", {1, 0.f, 0, 1, 0}, 0, 7, 7},
        {"zero divisor, positive", {2, 0.f, 0, 1, 10}, 0, 5, 255},
        {"zero divisor, zero sum", {2, 0.f, 0, 1, 10}, 0, 0, 10},
        {"zero divisor, zero sum, offset low", {2, 0.f, 0, 2, -5}, 0, 0, 0},
        {"zero divisor, negative", {2, 0.f, 0, 0, 300}, 0, -5, 0},
        {"divisor below one", {2, 0.5f, 0, 0, 0}, 0, 3, 255},
    };
    for (const Row& r : rows)
        for (uint32_t mode : {kNearest, kTowardZero}) {
            if (r.mode != 0 && r.mode != mode) continue;
            Mxcsr m(mode);
            EXPECT_EQ(int(one(r.x, r.p)), r.expected) << r.what << " under " << std::hex << mode;
            // The stage must leave the caller's rounding mode as it found it.
            EXPECT_EQ(septest::controlBits(), mode) << r.what;
        }
}

// An estimate just off an exact negative multiple, and sums where a bias,
// a check or the offset would wrap through the sign.
TEST_P(OutDivTest, ExactMultiplesAndNoWrap) {
    const struct {
        int32_t x;
        float divisor;
        // An exact quotient has no fraction to round, so one expected value serves the three
        // roundings: -12 / 6 + 10 = 8.
        int expected;
    } multiples[] = {{-3, 3.f, 9}, {-6, 3.f, 8}, {-9, 3.f, 7}, {-12, 6.f, 8}};
    for (uint32_t mode : {kNearest, kTowardZero})
        for (int rounding : {0, 1, 2})
            for (const auto& m : multiples) {
                Mxcsr s(mode);
                EXPECT_EQ(int(one(m.x, {2, m.divisor, 0, rounding, 10})), m.expected)
                    << m.x << " / " << m.divisor << " rounding " << rounding << " mode " << std::hex << mode;
            }
    // A wrapped sum would leave 255. With shift 31, INT32_MAX + 2^30 shifted is 1, and 1 + 254 =
    // 255; wrapped to 32 bits it would shift to -1 and give 253.
    const Params wraps[] = {{1, 0.f, 1, 2, 0},  {1, 0.f, 31, 2, 254}, {1, 0.f, 5, 1, 200}, {2, 1.f, 0, 0, 10},
                            {2, 1.f, 0, 1, 10}, {2, 1.f, 0, 2, 10},   {0, 0.f, 0, 0, 100}, {0, 0.f, 0, 0, INT32_MAX}};
    for (uint32_t mode : {kNearest, kTowardZero})
        for (const Params& p : wraps)
            for (int32_t x : {INT32_MAX, INT32_MAX - 1}) {
                Mxcsr s(mode);
                EXPECT_EQ(int(one(x, p)), 255) << x << " kind " << p.kind << " rounding " << p.rounding;
            }
    // The other end: a very negative offset never wraps up into the range.
    Mxcsr s(kNearest);
    EXPECT_EQ(int(one(INT32_MIN, {0, 0.f, 0, 0, INT32_MIN})), 0);
    // INT32_MIN - 100 wrapped to 32 bits would be 2147483548 and clamp to 255 instead of 0.
    EXPECT_EQ(int(one(INT32_MIN, {2, 1.f, 0, 2, -100})), 0);
    EXPECT_EQ(int(one(INT32_MAX, {0, 0.f, 0, 0, INT32_MIN})), 0);
}

TEST_P(OutDivTest, WritesNothingOutsideItsCases) {
    const int32_t sums[4] = {1, 2, 3, 4};
    const float div = 1.f;
    // Pairs of kind and count: two kinds outside 0 to 2 with a usable count, then valid kinds with
    // a zero or negative count.
    for (const auto& c : {std::pair{3, 4}, std::pair{-1, 4}, std::pair{0, 0}, std::pair{0, -1}, std::pair{2, -7}}) {
        uint8_t out[4] = {0xA5, 0xA5, 0xA5, 0xA5};
        fn()(sums, c.second, out, &div, 0, 0, 0, c.first);
        for (uint8_t b : out) EXPECT_EQ(b, 0xA5) << "kind " << c.first << " count " << c.second;
    }
    // Kinds 0 and 1 never read the divisor.
    uint8_t out[4] = {};
    // Halves go up under rounding 2, so the sums 1, 2, 3, 4 shifted by 1 give 1, 1, 2, 2.
    fn()(sums, 4, out, nullptr, 1, 2, 0, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 1, 2, 2}));
    fn()(sums, 4, out, nullptr, 0, 0, 5, 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{6, 7, 8, 9}));
}

std::vector<int32_t> sweepSums() {
    std::vector<int32_t> v;
    // This unbroken run has to come first, because the sweep test tells its 262145 values from the
    // extreme ones by index.
    for (int32_t x = -(1 << 17); x <= (1 << 17); ++x) v.push_back(x);
    for (int32_t k = 0; k <= 1024; ++k) {
        v.push_back(INT32_MAX - k);
        v.push_back(INT32_MIN + k);
    }
    return v;
}

// Every divisor, shift, rounding and offset over the sweep: bit for bit
// against the algorithm's model, and against exact rounding where the
// estimate is exact (every shift; divisions within 2^17).
TEST_P(OutDivTest, SweepAgainstBothModels) {
    static const std::vector<int32_t> sums = sweepSums();
    const size_t exactEnd = size_t(2 * (1 << 17) + 1);
    std::vector<uint8_t> got(sums.size());
    // The offsets rotate through the cases instead of multiplying them. Three roundings against
    // four offsets means each rounding meets each offset within four shifts.
    const int offsets[] = {-50, 0, 10, 300};
    std::vector<Params> cases;
    int cycle = 0;
    for (int shift = 0; shift <= 31; ++shift)
        for (int rounding : {0, 1, 2}) cases.push_back({1, 0.f, shift, rounding, offsets[cycle++ % 4]});
    for (float d : {1.f, 2.f, 3.f, 4.f, 5.f, 7.f, 25.f, 255.f, 256.f, 1000.f, 65535.f})
        for (int rounding : {0, 1, 2}) cases.push_back({2, d, 0, rounding, offsets[cycle++ % 4]});
    for (uint32_t mode : {kNearest, kTowardZero}) {
        Mxcsr m(mode);
        for (const Params& p : cases) {
            if (p.kind == 1 && mode == kTowardZero) continue;  // no float step
            // Refilled so that bytes left by the previous case cannot pass for this one's.
            std::fill(got.begin(), got.end(), 0xA5);
            fn()(sums.data(), int32_t(sums.size()), got.data(), &p.divisor, p.shift, p.rounding, p.offset, p.kind);
            for (size_t i = 0; i < sums.size(); ++i) {
                const uint8_t want = modelStage(sums[i], p, fused());
                ASSERT_EQ(got[i], want) << "sum " << sums[i] << " kind " << p.kind << " d " << p.divisor << " shift "
                                        << p.shift << " rounding " << p.rounding << " offset " << p.offset << " mode "
                                        << std::hex << mode;
                // Sums near the 32-bit limits need more bits than a float has, so their divisions
                // are held to modelStage alone.
                if (p.kind == 1 || i < exactEnd) {
                    ASSERT_EQ(got[i], exactStage(sums[i], p, mode == kTowardZero))
                        << "exact: sum " << sums[i] << " kind " << p.kind << " d " << p.divisor << " shift " << p.shift
                        << " rounding " << p.rounding << " offset " << p.offset << " mode " << std::hex << mode;
                }
            }
        }
    }
}

// Any count at any alignment: exactly count bytes written, each as the model.
TEST_P(OutDivTest, CountsAndAlignments) {
    convtest::Rng rng(29);
    const Params kinds[] = {{0, 0.f, 0, 0, 7}, {1, 0.f, 3, 1, 20}, {2, 3.f, 0, 2, 10}, {2, 4.f, 0, 1, 0}};
    Mxcsr m(kNearest);
    for (int count : {0, 1, 3, 4, 15, 16, 17, 31, 32, 33, 100})
        for (int align = 0; align < 4; ++align)
            for (const Params& p : kinds) {
                // Four spare elements leave room for a start shifted by up to three.
                std::vector<int32_t> src(size_t(count + 4));
                for (auto& v : src) v = int32_t(rng.next() % 4001) - 1000;
                const int32_t* s = src.data() + align;
                // The second run uses blocks whose ends sit against a guard page, so touching
                // memory past count elements faults even where the padded buffers would hide it.
                convtest::Guarded dstMem(size_t(count), true), srcMem(size_t(count) * 4, true);
                std::memcpy(srcMem.data(), s, size_t(count) * 4);
                std::vector<uint8_t> pad(size_t(count + 8 + align), 0x5A);
                uint8_t* d = pad.data() + align;
                fn()(s, count, d, &p.divisor, p.shift, p.rounding, p.offset, p.kind);
                fn()(reinterpret_cast<const int32_t*>(srcMem.data()), count, dstMem.data(), &p.divisor, p.shift,
                     p.rounding, p.offset, p.kind);
                for (int i = 0; i < count; ++i) {
                    ASSERT_EQ(d[i], modelStage(s[i], p, fused())) << "count " << count << " at " << i;
                    ASSERT_EQ(dstMem.data()[i], d[i]);
                }
                for (int i = count; i < count + 8; ++i) ASSERT_EQ(d[i], 0x5A) << "guard byte " << i - count;
                // Bytes ahead of the shifted start must survive too, which catches a store that
                // was aligned downwards.
                for (int i = 0; i < align; ++i) ASSERT_EQ(pad[size_t(i)], 0x5A);
            }
}

PRIM_INSTANTIATE_BUILDS(OutDivTest);

}  // namespace
