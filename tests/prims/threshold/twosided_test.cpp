// The two-sided threshold of 32f one-channel images: every build, in place
// through the public entry and with two images, bit for bit against the
// element rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/prim_build_test.h"

namespace {

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
float FromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Above levelGT gives valueGT; otherwise at or above levelLT the element
// itself; otherwise (below, or NaN) valueLT.
uint32_t Rule(uint32_t x, float levelLT, float valueLT, float levelGT, float valueGT) {
    const float f = FromBits(x);
    if (f > levelGT) return Bits(valueGT);
    if (f >= levelLT) return x;
    return Bits(valueLT);
}

// Rows of floats at any byte offset and with any step, canary bytes around.
struct Rows {
    std::vector<uint8_t> mem;
    size_t origin;
    int32_t step, width, height;

    Rows(int32_t w, int32_t h, int32_t step_, int32_t offset, uint32_t seed) : step(step_), width(w), height(h) {
        mem.resize(size_t(step) * size_t(h) + 4 * size_t(w) + 192 + size_t(offset));
        std::mt19937 rng(seed);
        for (auto& b : mem) b = uint8_t(rng());
        const uintptr_t raw = reinterpret_cast<uintptr_t>(mem.data()) + 64;
        origin = size_t(((raw + 63) & ~uintptr_t(63)) - reinterpret_cast<uintptr_t>(mem.data())) + size_t(offset);
    }
    float* data() { return reinterpret_cast<float*>(mem.data() + origin); }
    uint32_t get(int32_t x, int32_t y) const {
        uint32_t v;
        std::memcpy(&v, mem.data() + origin + size_t(y) * size_t(step) + 4 * size_t(x), 4);
        return v;
    }
    void set(int32_t x, int32_t y, uint32_t v) {
        std::memcpy(mem.data() + origin + size_t(y) * size_t(step) + 4 * size_t(x), &v, 4);
    }
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

class ThresholdTest : public PrimBuildTest {
protected:
    PrimStatus InPlace(Rows& img, float llt, float vlt, float lgt, float vgt) {
        return PRIM_VARIANTS(primThresholdTwoSidedInPlace32fC1)[build()](img.data(), img.step, {img.width, img.height},
                                                                         llt, vlt, lgt, vgt);
    }
    // Fills row 0 with `in`, runs in place, returns row 0's bits.
    std::vector<uint32_t> Run(const std::vector<uint32_t>& in, float llt, float vlt, float lgt, float vgt) {
        Rows img(int32_t(in.size()), 1, 4 * int32_t(in.size()), 0, 1);
        for (size_t i = 0; i < in.size(); ++i) img.set(int32_t(i), 0, in[i]);
        EXPECT_EQ(InPlace(img, llt, vlt, lgt, vgt), kPrimOk);
        std::vector<uint32_t> out;
        for (size_t i = 0; i < in.size(); ++i) out.push_back(img.get(int32_t(i), 0));
        return out;
    }
};

TEST_P(ThresholdTest, RefusalsInOrderLeaveTheImage) {
    struct Case {
        const char* what;
        bool null;
        int32_t step;
        PrimSize roi;
        float llt, lgt;
        PrimStatus expected;
    } cases[] = {
        {"null image, width 0, step 0", true, 0, {0, 2}, 0, 1, kPrimErrNullPointer},
        {"width 0 with step 0", false, 0, {0, 2}, 0, 1, kPrimErrSize},
        {"height -1", false, 64, {4, -1}, 0, 1, kPrimErrSize},
        {"step 0 with levels reversed", false, 0, {4, 2}, 1, 0, kPrimErrStep},
        {"step -4", false, -4, {4, 2}, 0, 1, kPrimErrStep},
        {"levels (1, 0)", false, 64, {4, 2}, 1, 0, kPrimErrThresholdOrder},
        {"levels (2, 1)", false, 64, {4, 2}, 2, 1, kPrimErrThresholdOrder},
    };
    for (const Case& c : cases) {
        Rows img(16, 2, 64, 0, 7);
        const std::vector<uint8_t> before = img.mem;
        EXPECT_EQ(PRIM_VARIANTS(primThresholdTwoSidedInPlace32fC1)[build()](c.null ? nullptr : img.data(), c.step,
                                                                            c.roi, c.llt, 0.f, c.lgt, 1.f),
                  c.expected)
            << c.what;
        EXPECT_EQ(img.mem, before) << c.what;
    }
}

TEST_P(ThresholdTest, ElementRule) {
    const std::vector<float> in = {-0.5f, -0.25f, 0.f, 0.25f, 0.5f, 1.f, 1.5f, -0.f, kNaN, kInf, -kInf};
    const std::vector<float> clamp = {0.f, 0.f, 0.f, 0.25f, 0.5f, 1.f, 1.f, -0.f, 0.f, 1.f, 0.f};
    std::vector<uint32_t> inBits, want;
    for (float f : in) inBits.push_back(Bits(f));
    for (float f : clamp) want.push_back(Bits(f));
    EXPECT_EQ(Run(inBits, 0, 0, 1, 1), want) << "the sharpening's clamp";

    // Equal levels: the level stays, above and below take their values.
    EXPECT_EQ(Run({Bits(0.5f), Bits(0.75f), Bits(0.25f)}, 0.5f, 7, 0.5f, 9),
              (std::vector<uint32_t>{Bits(0.5f), Bits(9.f), Bits(7.f)}));
    // A NaN levelGT: nothing is above it.
    EXPECT_EQ(Run({Bits(5.f), Bits(0.5f), Bits(-1.f), Bits(kNaN)}, 0, 7, kNaN, 9),
              (std::vector<uint32_t>{Bits(5.f), Bits(0.5f), Bits(7.f), Bits(7.f)}));
    // A NaN levelLT: above levelGT is still the upper value, never a mix.
    EXPECT_EQ(Run({Bits(5.f), Bits(0.5f), Bits(-1.f), Bits(kNaN)}, kNaN, 7, 1, 9),
              (std::vector<uint32_t>{Bits(9.f), Bits(7.f), Bits(7.f), Bits(7.f)}));
    // Values land bit for bit, payloads and signs included.
    const uint32_t nanLow = 0x7FC01234u, nanHigh = 0xFFA00001u;
    EXPECT_EQ(Run({Bits(-3.f), Bits(3.f), Bits(0.5f)}, 0, FromBits(nanLow), 1, FromBits(nanHigh)),
              (std::vector<uint32_t>{nanLow, nanHigh, Bits(0.5f)}));
    EXPECT_EQ(Run({Bits(-3.f), Bits(3.f)}, 0, -0.f, 1, -0.f), (std::vector<uint32_t>{0x80000000u, 0x80000000u}));
}

// Widths 1 to 20 at every byte offset, steps of a row, more, and not a
// multiple of 4; in place and from a separate source; nothing outside the
// rows changes.
TEST_P(ThresholdTest, EveryAlignmentMatchesTheRule) {
    const float specials[] = {kNaN, kInf, -kInf, -0.f, 0.f, 1.f, 0.2f, -0.3f, 1.7f, 0.999f};
    const float llt = 0.1f, vlt = -5.f, lgt = 0.9f, vgt = 5.f;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-1.f, 2.f);
    for (int32_t width = 1; width <= 20; ++width) {
        for (int32_t offset = 0; offset < 16; ++offset) {
            const int32_t height = 1 + (width + offset) % 3;
            const int32_t steps[3] = {4 * width, 4 * width + 16, 4 * width + 1 + offset % 3};
            const int32_t step = steps[(width + offset) % 3];
            Rows src(width, height, step, offset, uint32_t(width * 16 + offset));
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x)
                    src.set(x, y, Bits(rng() % 4 == 0 ? specials[rng() % 10] : value(rng)));
            Rows want = src;
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) want.set(x, y, Rule(src.get(x, y), llt, vlt, lgt, vgt));

            const int32_t dstOffset = (offset * 7 + width) % 16;
            Rows dst(width, height, step + 4, dstOffset, 99);
            Rows dstWant = dst;
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) dstWant.set(x, y, want.get(x, y));
            const std::vector<uint8_t> srcBefore = src.mem;
            ASSERT_EQ(PRIM_VARIANTS(primThresholdTwoSided32fC1)[build()](src.data(), src.step, dst.data(), dst.step,
                                                                         {width, height}, llt, vlt, lgt, vgt),
                      kPrimOk);
            ASSERT_EQ(dst.mem, dstWant.mem) << "two images, width " << width << " offset " << offset;
            ASSERT_EQ(src.mem, srcBefore);

            ASSERT_EQ(InPlace(src, llt, vlt, lgt, vgt), kPrimOk);
            ASSERT_EQ(src.mem, want.mem) << "in place, width " << width << " offset " << offset;
        }
    }
}

// The kernel adds its steps as signed values: negative steps walk up through
// memory from the given first rows.
TEST_P(ThresholdTest, KernelWithNegativeSteps) {
    const int32_t width = 11, height = 3, step = 52;
    Rows src(width, height, step, 4, 21), dst(width, height, step, 8, 22);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) src.set(x, y, Bits(-1.f + 0.3f * float(x + y)));
    Rows want = dst;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) want.set(x, y, Rule(src.get(x, y), 0.f, -7.f, 1.f, 7.f));
    const float lgt = 1.f, vgt = 7.f, llt = 0.f, vlt = -7.f;
    PRIM_VARIANTS(primThresholdTwoSidedKernel32fC1)
    [build()](reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(src.data()) + 2 * step), -step,
              reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst.data()) + 2 * step), -step, width, height, &lgt,
              &vgt, &llt, &vlt);
    EXPECT_EQ(dst.mem, want.mem);
}

PRIM_INSTANTIATE_BUILDS(ThresholdTest);

// The first call goes through the stub, with all seven arguments, and gives
// what a later call gives.
TEST(Threshold, FirstCallThroughTheStub) {
    Rows a(9, 2, 40, 4, 5), b(9, 2, 40, 4, 5);
    for (int32_t x = 0; x < 9; ++x) {
        a.set(x, 0, Bits(-1.5f + 0.5f * float(x)));
        a.set(x, 1, Bits(x % 2 ? kNaN : 0.8f));
    }
    b.mem = a.mem;
    primTestResetCpuState();
    const uint64_t stubs = primTestStubCalls();
    ASSERT_EQ(primThresholdTwoSidedInPlace32fC1(a.data(), a.step, {9, 2}, 0.25f, -1.f, 0.75f, 2.f), kPrimOk);
    EXPECT_EQ(primTestStubCalls(), stubs + 1);
    ASSERT_EQ(primThresholdTwoSidedInPlace32fC1(b.data(), b.step, {9, 2}, 0.25f, -1.f, 0.75f, 2.f), kPrimOk);
    EXPECT_EQ(primTestStubCalls(), stubs + 1);
    EXPECT_EQ(a.mem, b.mem);
    EXPECT_EQ(a.get(0, 0), Bits(-1.f));
    EXPECT_EQ(a.get(4, 0), Bits(0.5f));
    EXPECT_EQ(a.get(8, 0), Bits(2.f));
}

}  // namespace
