// The frame every power kernel shares, through every built kernel of every
// build and the entry's variants: argument checks, the floating-point state
// it leaves, the walk over heads, main steps and tails, special elements and
// their statuses, and work in place.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "power_test_util.h"

using namespace power_test;

namespace {

// A kernel under test, or the entry's variant of a build (slot -1) with an
// exponent that takes one of its paths.
struct Subject {
    int build;
    int slot;
    float exponent = 2.2f;
    PrimStatus operator()(const float* src, float* dst, int32_t length) const {
        if (slot < 0) return primPowDispatchVariant(build)(src, dst, length, exponent);
        return Kernel{build, slot}(src, dst, length, exponent);
    }
};

// Every path of the entry: fill, copy, products, the reciprocal after them,
// the hand-overs and the general path.
constexpr float kEntryExponents[] = {2.2f, 0.0f, 1.0f, 3.0f, 9.0f, -1.0f, -2.0f, -4.0f, 0.5f, -0.5f, 1.5f};

std::vector<Subject> Subjects() {
    std::vector<Subject> out;
    for (const Kernel& k : AvailableKernels()) out.push_back({k.build, k.slot});
    for (int b = 0; b < 5; ++b)
        if (primTestBuildAvailable(b))
            for (float c : kEntryExponents) out.push_back({b, -1, c});
    return out;
}

std::string Name(const ::testing::TestParamInfo<Subject>& info) {
    static const char* const kBuilds[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
    const Subject& s = info.param;
    if (s.slot >= 0) return std::string(kBuilds[s.build]) + "_slot" + std::to_string(s.slot);
    std::string c = std::to_string(int(s.exponent * 10));
    for (char& ch : c)
        if (ch == '-') ch = 'm';
    return std::string(kBuilds[s.build]) + "_entry_c" + c;
}

// An element that the subject reports with a code, and that code (0 for the
// paths that report nothing).
struct Reported {
    float value;
    PrimStatus code;
};
Reported ReportedElement(const Subject& s) {
    int operation = s.slot < 0 ? kPower : kSlotOperation[s.slot];
    if (s.slot < 0) {
        const float c = s.exponent;
        if (c == 0.0f || c == 1.0f || c == 3.0f || c == 9.0f) return {-1.0f, kPrimOk};
        if (c == -1.0f || c == -2.0f || c == -4.0f) operation = kReciprocal;
        if (c == -0.5f) operation = kInverseSqrt;
    }
    switch (operation) {
        case kReciprocal:
        case kInverseCubeRoot: return {-0.0f, kPrimWarnDivByZero};
        // Defined everywhere: a special element that reports nothing.
        case kCubeRoot:
        case kTwoThirds: return {-1e-40f, kPrimOk};
        case kInverseSqrt: return {0.0f, kPrimWarnDivByZero};
        default: return {-1.0f, kPrimWarnDomain};
    }
}

class PowerFrameTest : public ::testing::TestWithParam<Subject> {};

TEST_P(PowerFrameTest, ArgumentErrorsComeFirstAndTouchNothing) {
    const Subject kernel = GetParam();
    FpGuard guard;
    // Flags the caller left set survive a call that fails its checks.
    const uint32_t mxcsr = 0x1F80u | 0x04u;
    const uint16_t x87 = FpGuard::ReadX87();
    Guarded src(1, 3), dst(1, 5);
    src.data()[0] = 2.0f;
    const uint32_t before = Bits(dst.data()[0] = 7.0f);
    const struct {
        const float* s;
        float* d;
        int32_t length;
        PrimStatus status;
    } cases[] = {
        {nullptr, nullptr, 0, kPrimErrSize},           {nullptr, nullptr, -1, kPrimErrSize},
        {src.data(), dst.data(), 0, kPrimErrSize},     {nullptr, dst.data(), 1, kPrimErrNullPointer},
        {src.data(), nullptr, 1, kPrimErrNullPointer}, {nullptr, nullptr, 1, kPrimErrNullPointer},
    };
    for (const auto& c : cases) {
        _mm_setcsr(mxcsr);
        const PrimStatus status = kernel(c.s, c.d, c.length);
        const uint32_t after = _mm_getcsr();
        EXPECT_EQ(status, c.status) << "length " << c.length;
        EXPECT_EQ(after, mxcsr);
        EXPECT_EQ(FpGuard::ReadX87(), x87);
    }
    EXPECT_EQ(Bits(dst.data()[0]), before);
    EXPECT_TRUE(dst.Intact());
}

TEST_P(PowerFrameTest, CallerModesChangeNeitherResultsNorTheirOwnState) {
    const Subject kernel = GetParam();
    FpGuard guard;
    Rng rng(3);
    std::vector<float> src(37);
    for (float& v : src) v = rng.PositiveNormal();
    src[5] = 1e-40f;  // a denormal
    src[11] = -3.0f;
    src[20] = 0.0f;
    src[30] = 0x1p-100f;
    std::vector<float> reference(src.size()), got(src.size());
    _mm_setcsr(0x1F80);
    const PrimStatus status = kernel(src.data(), reference.data(), int32_t(src.size()));

    // Flush-to-zero, denormals-are-zero, toward zero, every exception unmasked;
    // then round down with masks kept and sticky flags set.
    const uint32_t modes[] = {0x8000u | 0x0040u | 0x6000u, 0x3F80u | 0x003Fu};
    const uint16_t x87Modes[] = {0x0340, 0x037F};
    for (int m = 0; m < 2; ++m) {
        _mm_setcsr(modes[m]);
        FpGuard::LoadX87(x87Modes[m]);
        // A pending x87 flag of the caller's (only where it is masked) is cleared.
        if (m == 1) FpGuard::RaiseX87Invalid();
        ASSERT_EQ(FpGuard::X87Exceptions() != 0, m == 1);
        const PrimStatus s = kernel(src.data(), got.data(), int32_t(src.size()));
        const uint32_t mxcsr = _mm_getcsr();
        const uint16_t x87 = FpGuard::ReadX87();
        const uint16_t pending = FpGuard::X87Exceptions();
        FpGuard::LoadX87(0x037F);
        _mm_setcsr(0x1F80);
        EXPECT_EQ(mxcsr, modes[m]);
        EXPECT_EQ(x87, x87Modes[m]);
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(s, status);
        for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(Bits(got[i]), Bits(reference[i])) << "element " << i;
    }
}

// A caller already in the default mode loses its sticky flags 0-4 and keeps
// the precision flag.
TEST_P(PowerFrameTest, DefaultModeCallerLosesStickyFlagsButPrecision) {
    const Subject kernel = GetParam();
    FpGuard guard;
    const float src[4] = {0.5f, 2.0f, 3.0f, 7.0f};
    float dst[4];
    _mm_setcsr(0x1F80u | 0x04u | 0x20u);
    (void)kernel(src, dst, 4);
    EXPECT_EQ(_mm_getcsr(), 0x1FA0u);
}

// Every length around the vector widths at every 4-byte offset of the source,
// with an element that reports a code in the head, the main steps or the
// tail: each element equals the same kernel's result for it alone, the
// status is the code, and nothing outside the vector changes. The same in
// place.
TEST_P(PowerFrameTest, EveryLengthOffsetAndPlaceOfASpecialElement) {
    const Subject kernel = GetParam();
    const Reported special = ReportedElement(kernel);
    const int32_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49};
    Rng rng(int(kernel.build * 100 + kernel.slot + 7));
    for (int32_t n : lengths)
        for (int32_t offset = 0; offset < 16; ++offset)
            for (int place = 0; place < 4; ++place) {
                std::vector<float> input(n);
                for (float& v : input) v = float(rng.Uniform(0.01, 100.0));
                const int32_t at = place == 0 ? 0 : place == 1 ? n / 2 : n - 1;
                if (place < 3) input[at] = special.value;
                std::vector<float> alone(n);
                for (int32_t i = 0; i < n; ++i) kernel(&input[i], &alone[i], 1);
                const PrimStatus expected = place < 3 ? special.code : kPrimOk;

                Guarded src(n, offset), dst(n, (offset * 7 + 3) % 16);
                std::copy(input.begin(), input.end(), src.data());
                ASSERT_EQ(kernel(src.data(), dst.data(), n), expected) << "length " << n << " offset " << offset;
                for (int32_t i = 0; i < n; ++i)
                    ASSERT_EQ(Bits(dst.data()[i]), Bits(alone[i]))
                        << "length " << n << " offset " << offset << " element " << i;
                ASSERT_TRUE(dst.Intact()) << "length " << n << " offset " << offset;
                ASSERT_TRUE(src.Intact());

                // In place.
                ASSERT_EQ(kernel(src.data(), src.data(), n), expected);
                for (int32_t i = 0; i < n; ++i)
                    ASSERT_EQ(Bits(src.data()[i]), Bits(alone[i])) << "in place, element " << i;
                ASSERT_TRUE(src.Intact());
            }
}

INSTANTIATE_TEST_SUITE_P(Kernels, PowerFrameTest, ::testing::ValuesIn(Subjects()), Name);

// The status is the code of the last reporting element; both are written.
TEST(PowerFrame, LastCodeInIndexOrderWins) {
    for (int b = 0; b < 5; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        const Kernel kernels[] = {{b, 6}, {b, 7}, {b, 8}};
        for (const Kernel& k : kernels) {
            const float zeroFirst[2] = {0.0f, -1.0f}, negativeFirst[2] = {-1.0f, 0.0f};
            float out[2];
            EXPECT_EQ(k(zeroFirst, out, 2), kPrimWarnDomain) << b << "/" << k.slot;
            EXPECT_EQ(out[0], INFINITY);
            EXPECT_EQ(Bits(out[1]), 0xFFC00000u);
            EXPECT_EQ(k(negativeFirst, out, 2), kPrimWarnDivByZero) << b << "/" << k.slot;
            EXPECT_EQ(Bits(out[0]), 0xFFC00000u);
            EXPECT_EQ(out[1], INFINITY);
        }
    }
}

}  // namespace
