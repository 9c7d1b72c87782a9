// The renderer's row kernels in every build against a plain model of the
// same arithmetic: the bytes must agree exactly, at every row length (the
// vector body, its first pixel and the scalar tail), and the argument checks
// must write nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/prim_build_test.h"

namespace {

// Entry i is (37i + i / 64) mod 256. Neighbours therefore differ by 37 or 38 modulo 256, so an
// index off by one changes the byte. The i / 64 term breaks the period of 256 that 37i alone would
// have: index 0 gives 0, while index 256 gives 4.
std::vector<uint8_t> RampTable() {
    std::vector<uint8_t> t(kPrimRenderTableEntries);
    // Not monotone on purpose: a wrong index cannot land on an equal byte by luck.
    for (int32_t i = 0; i < kPrimRenderTableEntries; ++i) t[size_t(i)] = uint8_t((i * 37 + i / 64) & 0xff);
    return t;
}

// After the clamps v is not negative, so adding 0.5 and truncating rounds to the nearest entry,
// halves upward: 0 picks entry 0 and 1 picks the last one. A NaN passes both comparisons unchanged
// and its conversion to int is undefined, so inputs must be numbers.
int32_t ModelIndex(float v) {
    v = v < 0.0f ? 0.0f : v;
    v = v > 1.0f ? 1.0f : v;
    return int32_t(v * float(kPrimRenderTableEntries - 1) + 0.5f);
}

class RenderKernels : public PrimBuildTest {};

TEST_P(RenderKernels, ColourRowsMatchTheModelAtEveryLength) {
    auto color = PRIM_VARIANTS(primRenderColor32fC3To8uC3)[build()];
    const std::vector<uint8_t> table = RampTable();
    // Negative entries and values beyond 1 reach both clips.
    const float m[9] = {1.9f, -0.7f, -0.2f, -0.25f, 1.6f, -0.35f, 0.05f, -0.45f, 1.4f};
    std::mt19937 gen(7);
    // With inputs up to 0.8 the first matrix row reaches from about -0.72 to 1.52, so both ends of
    // the table are clipped to.
    std::uniform_real_distribution<float> value(0.0f, 0.8f);
    for (int pixels = 0; pixels <= 70; ++pixels) {
        // One spare element keeps the buffers real at length 0; it must stay unread.
        std::vector<float> src(size_t(pixels) * 3 + 1, 1e30f);
        for (size_t i = 0; i + 1 < src.size(); ++i) src[i] = value(gen);
        // Both buffers hold four bytes more than the row. They keep 0xAB in the expected copy, so
        // the comparison of whole vectors also catches a write past the end.
        std::vector<uint8_t> dst(src.size() + 3, 0xAB), want(src.size() + 3, 0xAB);
        for (int p = 0; p < pixels; ++p)
            for (int c = 0; c < 3; ++c) {
                const float* s = &src[size_t(3 * p)];
                // The sum is built strictly left to right. Float addition is not associative, so
                // another order could round differently, cross an index boundary and pick another
                // byte.
                float t = m[3 * c] * s[0];
                t = t + m[3 * c + 1] * s[1];
                t = t + m[3 * c + 2] * s[2];
                want[size_t(3 * p + c)] = table[size_t(ModelIndex(t))];
            }
        ASSERT_EQ(color(src.data(), dst.data(), pixels, m, table.data()), kPrimOk);
        ASSERT_EQ(dst, want) << pixels << " pixels";
    }
}

TEST_P(RenderKernels, AccumulationAndGrayRowsMatchTheModel) {
    auto accumulate = PRIM_VARIANTS(primRenderAccumulate16u32f)[build()];
    auto gray = PRIM_VARIANTS(primRenderGray32fC1To8uC1)[build()];
    const std::vector<uint8_t> table = RampTable();
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> sample(0, 65535);
    // The lengths lie on both sides of 16, and 33 is two blocks of 16 with one element left over.
    for (int len : {0, 1, 3, 15, 16, 17, 33, 100}) {
        std::vector<uint16_t> a(static_cast<size_t>(len) + 1), b(static_cast<size_t>(len) + 1);
        for (auto& x : a) x = uint16_t(sample(gen));
        for (auto& x : b) x = uint16_t(sample(gen));
        // The -1 left in the sums must not show in the result, so the first call has to overwrite
        // and not add. The spare last element keeps -1 and exposes an overrun.
        std::vector<float> acc(static_cast<size_t>(len) + 1, -1.0f), want(static_cast<size_t>(len) + 1, -1.0f);
        for (int i = 0; i < len; ++i) {
            want[size_t(i)] = 0.3f * float(a[size_t(i)]);
            want[size_t(i)] = want[size_t(i)] + 0.7f * float(b[size_t(i)]);
        }
        // The last argument is 1 on the first row, which starts the sums, and 0 on the second,
        // which adds to them. The order matters.
        ASSERT_EQ(accumulate(a.data(), acc.data(), len, 0.3f, 1), kPrimOk);
        ASSERT_EQ(accumulate(b.data(), acc.data(), len, 0.7f, 0), kPrimOk);
        ASSERT_EQ(acc, want) << len;

        std::vector<uint8_t> out(static_cast<size_t>(len) + 1, 0xCD), expect(static_cast<size_t>(len) + 1, 0xCD);
        const float gain = 1.3f / 65535.0f;  // the bright end clips
        // The model reads the kernel's own sums, which were just found equal to the expected ones.
        // Sums above about 50412 scale past 1 and clip.
        for (int i = 0; i < len; ++i) expect[size_t(i)] = table[size_t(ModelIndex(gain * acc[size_t(i)]))];
        ASSERT_EQ(gray(acc.data(), out.data(), len, gain, table.data()), kPrimOk);
        ASSERT_EQ(out, expect) << len;
    }
}

TEST_P(RenderKernels, BadArgumentsWriteNothing) {
    auto accumulate = PRIM_VARIANTS(primRenderAccumulate16u32f)[build()];
    auto color = PRIM_VARIANTS(primRenderColor32fC3To8uC3)[build()];
    auto gray = PRIM_VARIANTS(primRenderGray32fC1To8uC1)[build()];
    const std::vector<uint8_t> table = RampTable();
    const float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    uint16_t s16[3] = {1, 2, 3};
    float f[3] = {0.5f, 0.5f, 0.5f};
    uint8_t out[3] = {9, 9, 9};
    struct Case {
        const char* what;
        PrimStatus got;
        PrimStatus want;
    };
    // The calls run while this array is being initialised, so the checks of f and out below see
    // the state after all eight of them.
    const Case cases[] = {
        {"accumulate null source", accumulate(nullptr, f, 3, 1.0f, 1), kPrimErrNullPointer},
        {"accumulate null sums", accumulate(s16, nullptr, 3, 1.0f, 1), kPrimErrNullPointer},
        {"accumulate negative length", accumulate(s16, f, -1, 1.0f, 1), kPrimErrSize},
        {"colour null table", color(f, out, 1, m, nullptr), kPrimErrNullPointer},
        {"colour null matrix", color(f, out, 1, nullptr, table.data()), kPrimErrNullPointer},
        {"colour negative width", color(f, out, -1, m, table.data()), kPrimErrSize},
        {"gray null output", gray(f, nullptr, 3, 1.0f, table.data()), kPrimErrNullPointer},
        {"gray negative length", gray(f, out, -2, 1.0f, table.data()), kPrimErrSize},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(f[0], 0.5f);
    EXPECT_EQ(out[0], 9);
}

PRIM_INSTANTIATE_BUILDS(RenderKernels);

}  // namespace
