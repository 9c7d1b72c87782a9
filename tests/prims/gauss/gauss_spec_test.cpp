// Size query and initialisation of every build: the sizes, the checks in
// their order, the weights in each build's layout and the refusals that keep
// a spec inside its block.
#include <immintrin.h>

#include <cmath>
#include <limits>

#include "tests/prims/gauss/gauss_test_support.h"

namespace {

using namespace gauss_test;

class GaussSpecTest : public PrimBuildTest {
protected:
    PrimStatus GetSize(PrimSize roi, int k, PrimDataType type, int ch, int32_t* spec, int32_t* buf) {
        return PRIM_VARIANTS(primGaussBlurGetSize)[build()](roi, k, type, ch, spec, buf);
    }
    // The spec is taken as void* so that tests can pass addresses off the usual alignment.
    PrimStatus Init(PrimSize roi, int k, float sigma, int border, PrimDataType type, int ch, void* spec,
                    uint8_t* buffer) {
        return PRIM_VARIANTS(primGaussBlurInit)[build()](roi, k, sigma, border, type, ch,
                                                         static_cast<PrimGaussBlurSpec*>(spec), buffer);
    }
    // A spec and buffer for (k, type, 1 channel), initialised; returns the spec.
    std::vector<uint8_t> Make(int k, float sigma, PrimDataType type, int border = 6) {
        int32_t specSize = 0, bufferSize = 0;
        EXPECT_EQ(kPrimOk, GetSize(PrimSize{32, 32}, k, type, 1, &specSize, &bufferSize));
        std::vector<uint8_t> spec(size_t(specSize) + 64, 0xEE), buffer(static_cast<size_t>(bufferSize));
        EXPECT_EQ(kPrimOk, Init(PrimSize{32, 32}, k, sigma, border, type, 1, Aligned64(spec), buffer.data()));
        std::vector<uint8_t> out(Aligned64(spec), Aligned64(spec) + specSize);
        return out;
    }
    // Rounds up by at most 63 bytes, so the vector needs 64 bytes more than the part that is used.
    static uint8_t* Aligned64(std::vector<uint8_t>& v) {
        return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(v.data()) + 63) & ~uintptr_t(63));
    }
    // Weights are grouped by tap, with one copy per lane. With eight lanes, tap 2 in lane 3 is
    // float 19 after byte 32, at byte 108. memcpy is used because the copied spec has no promised
    // alignment.
    float Weight32f(const std::vector<uint8_t>& spec, int tap, int lane = 0) {
        float f;
        std::memcpy(&f, spec.data() + 32 + 4 * (size_t(tap) * kLanes[build()] + size_t(lane)), 4);
        return f;
    }
    // Integer weights are read one per tap, without lane copies. The type is unsigned because a
    // weight of one at shift 15 is 0x8000, which would be negative as int16_t.
    static uint16_t Weight16(const std::vector<uint8_t>& spec, int tap) {
        uint16_t v;
        std::memcpy(&v, spec.data() + 32 + 2 * size_t(tap), 2);
        return v;
    }
};

struct SizeCase {
    uint32_t builds;  // bit per build
    PrimDataType type;
    int channels, width, height, kernel;
    int32_t spec, buffer;
    PrimStatus status;
};

// Bit b stands for build b: 0x18 selects builds 3 and 4, and 0x1C adds build 2.
constexpr uint32_t kAll = 0x1F, kBase = 1, kSse4 = 2, kAvx = 4, kAvx2Up = 0x18, kAvxUp = 0x1C;

TEST_P(GaussSpecTest, SizesFollowEachBuildsTables) {
    // A float spec is 32 bytes up to the weights plus four bytes per lane and tap: five taps take
    // 32 + 5 x 16 = 112 with four lanes and 32 + 5 x 32 = 192 with eight. It does not grow with
    // the channels, while the buffer does (7760 against 21200). A region with fewer rows than taps
    // needs a smaller buffer.
    const SizeCase cases[] = {
        {kBase, kPrimType32f, 1, 100, 50, 5, 64, 7760, kPrimOk},
        {kBase, kPrimType32f, 1, 100, 2, 5, 64, 6392, kPrimOk},
        {kBase, kPrimType32f, 1, 640, 480, 3, 48, 24080, kPrimOk},
        {kBase, kPrimType8u, 1, 10, 10, 5, 52, 1292, kPrimOk},
        {kBase, kPrimType16u, 3, 10, 10, 5, 52, 2328, kPrimOk},
        {kSse4, kPrimType32f, 1, 100, 50, 5, 112, 7520, kPrimOk},
        {kSse4, kPrimType32f, 1, 640, 480, 3, 80, 23936, kPrimOk},
        {kSse4, kPrimType16u, 3, 10, 10, 5, 76, 3480, kPrimOk},
        {kSse4, kPrimType8u, 1, 10, 10, 5, 76, 1292, kPrimOk},
        {kAvxUp, kPrimType32f, 1, 100, 50, 5, 192, 7760, kPrimOk},
        {kAvxUp, kPrimType32f, 1, 100, 2, 5, 192, 6392, kPrimOk},
        {kAvxUp, kPrimType32f, 1, 640, 480, 3, 128, 24080, kPrimOk},
        {kAvx, kPrimType8u, 1, 100, 50, 5, 116, 5356, kPrimOk},
        {kAvxUp, kPrimType16u, 1, 100, 50, 5, 116, 5208, kPrimOk},
        {kAvxUp, kPrimType16s, 1, 100, 50, 5, 116, 5384, kPrimOk},
        {kAvxUp, kPrimType32f, 3, 100, 50, 5, 192, 21200, kPrimOk},
        {kAvxUp, kPrimType16u, 3, 100, 50, 5, 116, 12952, kPrimOk},
        {kAvx, kPrimType8u, 1, 1, 1, 3, 84, 684, kPrimOk},
        {kAvxUp, kPrimType32f, 1, 1, 1, 3, 128, 960, kPrimOk},
        {kAvx2Up, kPrimType8u, 1, 100, 50, 5, 116, 5300, kPrimOk},
        {kAvx2Up, kPrimType8u, 1, 1, 1, 3, 84, 600, kPrimOk},
        {kAvx2Up, kPrimType8u, 1, 256, 256, 7, 148, 16328, kPrimOk},
        // Sizes that do not fit in an int are refused and reported as 0.
        {kAll, kPrimType32f, 1, 100, 50, 0x7FFFFFFF, 0, 0, kPrimErrSizeOverflow},
        {kAll, kPrimType32f, 1, 1 << 28, 4, 3, 0, 0, kPrimErrSizeOverflow},
        {kAll, kPrimType8u, 3, 0x7FFFFFFF, 1, 3, 0, 0, kPrimErrSizeOverflow},
        {kAll, kPrimType16u, 1, 30000, 30000, 0x3FFF, 0, 0, kPrimErrSizeOverflow},
    };
    for (const SizeCase& c : cases) {
        if (!(c.builds >> build() & 1)) continue;
        SCOPED_TRACE(testing::Message() << "type " << c.type << " ch " << c.channels << " " << c.width << "x"
                                        << c.height << " k " << c.kernel);
        // Both start at -1 so that the overflow rows prove a 0 was written, not merely left there.
        int32_t spec = -1, buffer = -1;
        EXPECT_EQ(c.status, GetSize(PrimSize{c.width, c.height}, c.kernel, c.type, c.channels, &spec, &buffer));
        EXPECT_EQ(c.spec, spec);
        EXPECT_EQ(c.buffer, buffer);
    }
}

// Where a call breaks two rules, the earlier check names the status: null pointers, region size,
// kernel size, data type, then channels. For example, kernel 4 with type 3 reports the kernel.
TEST_P(GaussSpecTest, SizeQueryChecksInOrder) {
    int32_t spec = 7, buffer = 7;
    const PrimSize ok{10, 10};
    EXPECT_EQ(kPrimErrNullPointer, GetSize(PrimSize{10, 0}, 5, kPrimType32f, 1, nullptr, &buffer));
    EXPECT_EQ(kPrimErrNullPointer, GetSize(ok, 5, kPrimType32f, 1, &spec, nullptr));
    EXPECT_EQ(kPrimErrSize, GetSize(PrimSize{0, 0}, 5, kPrimType32f, 1, &spec, &buffer));
    EXPECT_EQ(kPrimErrBadArgument, GetSize(ok, 4, 3, 1, &spec, &buffer));
    // Negative kernel sizes are refused here too, not only by the run.
    EXPECT_EQ(kPrimErrBadArgument, GetSize(ok, -3, kPrimType32f, 1, &spec, &buffer));
    EXPECT_EQ(kPrimErrBadArgument, GetSize(ok, 1, kPrimType32f, 1, &spec, &buffer));
    EXPECT_EQ(kPrimErrDataType, GetSize(ok, 5, 19, 2, &spec, &buffer));
    EXPECT_EQ(kPrimErrChannelCount, GetSize(ok, 5, kPrimType16s, 2, &spec, &buffer));
    // These refusals leave the outputs alone, unlike an overflow, which sets them to 0.
    EXPECT_EQ(7, spec);
    EXPECT_EQ(7, buffer);

    // The work-size functions: -8, then width, height and kernel size below 1.
    int32_t size = 5;
    auto row = PRIM_VARIANTS(primGaussBlurRowWorkSize32fC1)[build()];
    auto column = PRIM_VARIANTS(primGaussBlurColumnWorkSize16uC3)[build()];
    EXPECT_EQ(kPrimErrNullPointer, row(PrimSize{0, 0}, 0, nullptr));
    EXPECT_EQ(kPrimErrSize, row(PrimSize{0, 1}, 3, &size));
    EXPECT_EQ(kPrimErrSize, column(PrimSize{1, 0}, 3, &size));
    EXPECT_EQ(kPrimErrSize, column(PrimSize{1, 1}, 0, &size));
    // This must precede the overflow call below, the one failure here that changes size.
    EXPECT_EQ(5, size);
    EXPECT_EQ(kPrimErrSizeOverflow, row(PrimSize{1, 1}, 0x7FFFFFFF, &size));
    EXPECT_EQ(0, size);
}

TEST_P(GaussSpecTest, InitChecksInOrderAndWritesNothingOnFailure) {
    std::vector<uint8_t> specStore(4096, 0xEE), buffer(4096, 0xDD);
    uint8_t* spec = Aligned64(specStore);
    // The snapshots include the bytes around the aligned spec, so a stray write beside it shows
    // too.
    const std::vector<uint8_t> before = specStore, bufferBefore = buffer;
    const PrimSize ok{10, 10};
    struct Case {
        PrimSize roi;
        int k;
        float sigma;
        int border;
        PrimDataType type;
        int ch;
        PrimStatus expected;
    };
    // Every ordered comparison with NaN is false, so a test for sigma <= 0 would let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Many rows hold a second error to fix the order of the checks: sigma 0 with two channels
    // reports the channels, and sigma 0 with border 0x100 reports sigma. Border -250 is
    // 0xFFFFFF06, whose low byte alone would pass for kind 6. The two huge kernels are odd, so
    // they get past the kernel check to the size check.
    const Case cases[] = {
        {PrimSize{0, 10}, 5, 1.0f, 6, kPrimType32f, 1, kPrimErrSize},
        {ok, 4, 1.0f, 6, 3, 1, kPrimErrBadArgument},
        {ok, -3, 1.0f, 6, kPrimType32f, 1, kPrimErrBadArgument},
        {ok, 5, 1.0f, 6, 19, 1, kPrimErrDataType},
        {ok, 5, 0.0f, 6, kPrimType32f, 2, kPrimErrChannelCount},
        // Sigma after the other checks, before the border check.
        {ok, 5, 0.0f, 0x100, kPrimType32f, 1, kPrimErrBadArgument},
        {ok, 5, -1.0f, 0x12, kPrimType8u, 1, kPrimErrBadArgument},
        {ok, 5, nan, 6, kPrimType32f, 1, kPrimErrBadArgument},
        // sigma x (sigma + sigma) rounds to 0: every weight would be NaN.
        {ok, 5, 1e-30f, 0x100, kPrimType32f, 1, kPrimErrBadArgument},
        {ok, 5, 1.0f, 0x100, kPrimType32f, 1, kPrimErrBorderType},
        {ok, 5, 1.0f, 0x12, kPrimType32f, 1, kPrimErrBorderType},
        {ok, 5, 1.0f, 0x10, kPrimType32f, 1, kPrimErrBorderType},
        {ok, 5, 1.0f, -250, kPrimType32f, 1, kPrimErrBorderType},
        // A kernel no buffer could serve.
        {ok, 0x7FFFFFFF, 1.0f, 6, kPrimType32f, 1, kPrimErrSizeOverflow},
        {ok, 0x10000001, 1.0f, 6, kPrimType8u, 1, kPrimErrSizeOverflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << " sigma " << c.sigma << " border " << c.border);
        EXPECT_EQ(c.expected, Init(c.roi, c.k, c.sigma, c.border, c.type, c.ch, spec, buffer.data()));
    }
    // Everything but the buffer is wrong in this call, and the null spec still comes first.
    EXPECT_EQ(kPrimErrNullPointer, Init(PrimSize{0, 0}, 4, 0.0f, 0x100, 3, 2, nullptr, buffer.data()));
    EXPECT_EQ(kPrimErrNullPointer, Init(ok, 5, 1.0f, 6, kPrimType32f, 1, spec, nullptr));
    // A 32f spec off a 4-byte boundary would not hold its weights.
    EXPECT_EQ(kPrimErrBadArgument, Init(ok, 5, 1.0f, 6, kPrimType32f, 1, spec + 2, buffer.data()));
    // Compare before the successful calls below, which do write to the spec.
    EXPECT_EQ(before, specStore);
    EXPECT_EQ(bufferBefore, buffer);

    // 240 has no kind and is accepted because all four sides come from memory; 0x10 above also
    // lacks a kind but leaves three sides without a rule.
    for (int border : {0x16, 0x46, 240, 0xF6, 1, 3, 0x31}) {
        SCOPED_TRACE(border);
        EXPECT_EQ(kPrimOk, Init(ok, 5, 1.0f, border, kPrimType32f, 1, spec, buffer.data()));
        int32_t header[5];
        std::memcpy(header, spec, sizeof header);
        EXPECT_EQ(5, header[0]);
        EXPECT_EQ(20, header[1]);
        EXPECT_EQ(kPrimType32f, header[2]);
        EXPECT_EQ(border, header[3]);
        EXPECT_EQ(0, header[4]);
    }
    // Integer specs need no alignment.
    EXPECT_EQ(kPrimOk, Init(ok, 5, 1.0f, 6, kPrimType16u, 1, spec + 3, buffer.data()));
    // The shift is the fifth header field, at byte 16. It is copied out because spec + 3 is no
    // valid address for an int32_t read.
    int32_t shift;
    std::memcpy(&shift, spec + 3 + 16, 4);
    EXPECT_EQ(15, shift);
}

TEST_P(GaussSpecTest, IntegerWeightsRoundHalfUpWithoutCorrection) {
    struct Case {
        int k;
        float sigma;
        PrimDataType type;
        std::vector<uint16_t> weights;
        int shift;
    };
    // Each weight is scaled by 2^shift and rounded alone. For k 3 and sigma 1 at shift 12, 0.27407
    // x 4096 = 1122.6 gives 1123 and 0.45186 x 4096 = 1850.8 gives 1851. The sum is 4097, not
    // 4096, and it stays that way; the five 8u weights add up to 4095.
    const Case cases[] = {
        {3, 1.0f, kPrimType8u, {1123, 1851, 1123}, 12},
        {3, 1.0f, kPrimType16u, {8981, 14807, 8981}, 15},
        {3, 1.0f, kPrimType16s, {8981, 14807, 8981}, 15},
        {5, 1.0f, kPrimType8u, {223, 1000, 1649, 1000, 223}, 12},
        {5, 1.0f, kPrimType16u, {1785, 8002, 13193, 8002, 1785}, 15},
        {7, 1.0f, kPrimType16u, {145, 1770, 7931, 13076, 7931, 1770, 145}, 15},
        {3, 0.2f, kPrimType8u, {0, 4096, 0}, 12},
        // A centre weight of one is the bit pattern 0x8000.
        {3, 0.2f, kPrimType16u, {0, 0x8000, 0}, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << " sigma " << c.sigma << " type " << c.type);
        const std::vector<uint8_t> spec = Make(c.k, c.sigma, c.type);
        for (int t = 0; t < c.k; ++t) EXPECT_EQ(c.weights[size_t(t)], Weight16(spec, t)) << "tap " << t;
        int32_t shift;
        std::memcpy(&shift, spec.data() + 16, 4);
        EXPECT_EQ(c.shift, shift);
    }
}

TEST_P(GaussSpecTest, FloatWeightsAreTheBuildsQuotientsInItsLayout) {
    // The expected bits need the build's own exponential, since builds may differ in the last
    // place. For the same reason the divisor is formed as sigma * (sigma + sigma) and the sum is
    // taken in tap order.
    auto expf = PRIM_VARIANTS(primExp32f)[build()];
    for (int k : {3, 5, 9, 15, 17, 21, 57}) {
        for (float sigma : {1.0f, 2.0f, 1.92f, 0.44f}) {
            SCOPED_TRACE(testing::Message() << "k " << k << " sigma " << sigma);
            const std::vector<uint8_t> spec = Make(k, sigma, kPrimType32f);
            const float d = sigma * (sigma + sigma);
            std::vector<float> e(static_cast<size_t>(k));
            float sum = 0.0f;
            for (int i = 0; i < k; ++i) {
                const float g = float(i - k / 2);
                e[size_t(i)] = expf(-(g * g) / d);
                sum += e[size_t(i)];
            }
            // The base build takes the refined reciprocal estimate for whole
            // groups of four from 8 taps on.
            int estimated = 0;
            // Taps below this count are multiplied by the reciprocal and the rest are divided: 9
            // taps give 8, 15 give 12, 21 give 20, and 3 or 5 give 0.
            if (build() == 0 && k >= 8) estimated = 8 * (k / 8) + (k % 8 >= 4 ? 4 : 0);
            // One Newton step refines the estimate r of 1 / s to 2r - s x r x r. The estimate can
            // vary between processors, so it is computed here instead of being stored as a
            // constant, and the grouping (r x s) x r matters for the bits.
            const __m128 s = _mm_set1_ps(sum), r = _mm_rcp_ps(s);
            const float refined = _mm_cvtss_f32(_mm_sub_ps(_mm_add_ps(r, r), _mm_mul_ps(_mm_mul_ps(r, s), r)));
            for (int i = 0; i < k; ++i) {
                const float exact = e[size_t(i)] / sum;
                const float expected = i < estimated ? e[size_t(i)] * refined : exact;
                for (int lane = 0; lane < kLanes[build()]; ++lane)
                    ASSERT_EQ(Bits(expected), Bits(Weight32f(spec, i, lane))) << "tap " << i << " lane " << lane;
                // This bounds the base build's shortcut: its weights may differ from the true
                // quotient, but by no more than a 2^-21 part.
                EXPECT_NEAR(exact, Weight32f(spec, i), std::abs(exact) * 0x1p-21f) << "tap " << i;
            }
        }
    }
}

TEST_P(GaussSpecTest, KnownFloatWeights) {
    const std::vector<uint8_t> k3 = Make(3, 1.0f, kPrimType32f);
    EXPECT_FLOAT_EQ(0.27406862f, Weight32f(k3, 0));
    EXPECT_FLOAT_EQ(0.45186275f, Weight32f(k3, 1));
    EXPECT_FLOAT_EQ(0.27406862f, Weight32f(k3, 2, kLanes[build()] - 1));
    const std::vector<uint8_t> k9 = Make(9, 2.0f, kPrimType32f);
    const float half[5] = {0.027630549f, 0.066282243f, 0.12383153f, 0.18017381f, 0.20416369f};
    // The nine weights are symmetric, so the second half is read backwards: tap 6 uses entry 2.
    // The tolerance is relative because the base build forms eight of the nine with the
    // reciprocal.
    for (int i = 0; i < 9; ++i) {
        const float expected = half[i < 5 ? i : 8 - i];
        EXPECT_NEAR(expected, Weight32f(k9, i), expected * 0x1p-21f) << i;
    }
}

TEST(GaussSpecBuilds, OutermostWeightsFollowEachBuildsExponential) {
    for (int b : {2, 3})
        if (!primTestBuildAvailable(b)) GTEST_SKIP() << "needs the AVX and AVX2 builds";
    const std::vector<float> avx = InitWeights(2, 15, 1.92f), avx2 = InitWeights(3, 15, 1.92f);
    // The end tap is exp(-49 / 7.3728) over the sum. The two builds' results for it lie one unit
    // in the last place apart, while the loop below finds the taps between the ends identical.
    EXPECT_EQ(Bits(0.000269960176f), Bits(avx[0]));
    EXPECT_EQ(Bits(0.000269960205f), Bits(avx2[0]));
    EXPECT_EQ(Bits(avx2[0]), Bits(avx2[14]));
    for (int t = 1; t < 14; ++t) EXPECT_EQ(Bits(avx[size_t(t)]), Bits(avx2[size_t(t)])) << t;
}

TEST_P(GaussSpecTest, FloatSpecOfExactlySpecSizeHoldsItsWeights) {
    for (int k : {3, 5, 7, 9, 19}) {
        int32_t specSize = 0, bufferSize = 0;
        ASSERT_EQ(kPrimOk, GetSize(PrimSize{8, 8}, k, kPrimType32f, 1, &specSize, &bufferSize));
        // The gap before the weights depends on where the block starts: 32 bytes from a 16-byte
        // boundary, but 20 from an address 12 past one. The reported size has to be enough at each
        // of these offsets.
        for (size_t offset : {0u, 4u, 8u, 12u}) {
            SCOPED_TRACE(testing::Message() << "k " << k << " offset " << offset);
            GuardedBlock spec(size_t(specSize), offset);
            GuardedBlock buffer(size_t(bufferSize), offset);
            ASSERT_EQ(kPrimOk, Init(PrimSize{8, 8}, k, 1.5f, 6, kPrimType32f, 1, spec.data(), buffer.data()));
            EXPECT_TRUE(spec.CanariesIntact());
            EXPECT_TRUE(buffer.CanariesIntact());
        }
    }
}

PRIM_INSTANTIATE_BUILDS(GaussSpecTest);

}  // namespace
