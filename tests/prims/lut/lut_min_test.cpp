// The minimum of a 32f one-channel image, in the two SSE builds, bit for bit
// against a scalar model of its lane schedule.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/prim_build_test.h"

namespace {

using MinFn = decltype(&primMinKernel32fC1_ssse3);
const MinFn kMin[2] = {primMinKernel32fC1_ssse3, primMinKernel32fC1_sse4};

uint32_t BitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float Load(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

// Which lane each element reaches: a head up to the 16-byte boundary into A
// (rows starting on a multiple of 4 only, and longer than the head), blocks
// of 8 into A and B, then 4, 2 and 1 into A; lanes without an element take
// the largest finite float. Each lane keeps itself only when below the value.
float ModelMin(const uint8_t* first, int32_t step, uint32_t width, uint32_t height) {
    const float top = FLT_MAX;
    float A[4] = {top, top, top, top}, B[4] = {top, top, top, top};
    auto keep = [](float lane, float v) { return lane < v ? lane : v; };
    auto update = [&](float* acc, const uint8_t* p, int count) {
        for (int i = 0; i < 4; ++i) acc[i] = keep(acc[i], i < count ? Load(p + 4 * i) : top);
    };
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* p = first + ptrdiff_t(r) * step;
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        uint32_t n = width;
        if (at % 16 && at % 4 == 0) {
            const uint32_t k = 4 - uint32_t(at % 16) / 4;
            if (n > k) {
                n -= k;
                if (k >= 2) update(A, p, 2), p += 8;
                if (k % 2) update(A, p, 1), p += 4;
            }
        }
        for (; n >= 8; n -= 8, p += 32) update(A, p, 4), update(B, p + 16, 4);
        if (n >= 4) update(A, p, 4), p += 16, n -= 4;
        if (n >= 2) update(A, p, 2), p += 8, n -= 2;
        if (n) update(A, p, 1);
    }
    for (int i = 0; i < 4; ++i) A[i] = keep(A[i], B[i]);
    const float m0 = keep(A[0], A[2]), m1 = keep(A[1], A[3]);
    return m1 < m0 ? m1 : m0;
}

// Rows of floats, the first `offset` bytes past a 16-byte boundary; with a
// negative step the first row is the highest.
struct FloatRows {
    std::vector<uint8_t> mem;
    uint8_t* first;
    int32_t step;
    FloatRows(uint32_t width, uint32_t height, size_t pitch, bool negative, size_t offset) {
        mem.resize(pitch * height + 4 * size_t(width) + 64);
        const uintptr_t raw = reinterpret_cast<uintptr_t>(mem.data());
        uint8_t* start = mem.data() + (((raw + 15) & ~uintptr_t(15)) - raw) + offset;
        first = start + (negative ? pitch * (height - 1) : 0);
        step = negative ? -int32_t(pitch) : int32_t(pitch);
    }
    uint8_t* At(uint32_t x, uint32_t y) { return first + ptrdiff_t(y) * step + 4 * ptrdiff_t(x); }
    void Set(uint32_t x, uint32_t y, float v) { std::memcpy(At(x, y), &v, 4); }
    const float* Data() const { return reinterpret_cast<const float*>(first); }
};

class MinKernelTest : public PrimBuildTest {
protected:
    float Run(const FloatRows& rows, uint32_t width, uint32_t height) {
        float out = -1.0f;
        kMin[size_t(build())](rows.Data(), rows.step, int32_t(width), int32_t(height), &out);
        return out;
    }
};

TEST_P(MinKernelTest, StartsAtTheLargestFiniteFloat) {
    const float inf = std::numeric_limits<float>::infinity();
    for (uint32_t height : {1u, 3u}) {
        FloatRows empty(0, height, 16, false, 0);
        EXPECT_EQ(BitsOf(Run(empty, 0, height)), BitsOf(3.4028234663852886e+38f)) << "width 0 height " << height;
    }
    for (size_t offset : {0, 4, 6}) {
        FloatRows rows(21, 3, 96, false, offset);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 21; ++x) rows.Set(x, y, inf);
        EXPECT_EQ(BitsOf(Run(rows, 21, 3)), BitsOf(FLT_MAX)) << "infinity +" << offset;
    }
}

// One element below the largest finite float, in any lane of any path.
TEST_P(MinKernelTest, OneElementBelowTheTop) {
    for (size_t offset : {0, 4, 8, 12, 2}) {
        for (uint32_t x = 0; x < 19; ++x) {
            FloatRows rows(19, 2, 96, false, offset);
            for (uint32_t y = 0; y < 2; ++y)
                for (uint32_t i = 0; i < 19; ++i) rows.Set(i, y, FLT_MAX);
            rows.Set(x, 1, -2.5e-7f);
            EXPECT_EQ(Run(rows, 19, 2), -2.5e-7f) << "x " << x << " +" << offset;
        }
    }
    FloatRows one(1, 1, 16, false, 0);
    one.Set(0, 0, 1e38f);
    EXPECT_EQ(Run(one, 1, 1), 1e38f);
}

// Without NaNs and without both zeros, a row start off the 4-byte grid gives
// the minimum of an aligned copy.
TEST_P(MinKernelTest, UnalignedRowsAsAnAlignedCopy) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> value(-1e6f, 1e6f);
    for (uint32_t width : {1u, 3u, 7u, 8u, 13u, 33u}) {
        FloatRows aligned(width, 3, 4 * width + 32, false, 0);
        FloatRows odd(width, 3, 4 * width + 33, false, 3);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const float v = value(rng);
                aligned.Set(x, y, v);
                odd.Set(x, y, v);
            }
        EXPECT_EQ(BitsOf(Run(odd, width, 3)), BitsOf(Run(aligned, width, 3))) << width;
    }
}

// Random data with NaNs of several payloads, -0 and +0: the schedule decides
// which of them survives.
TEST_P(MinKernelTest, LaneScheduleBitForBit) {
    std::mt19937 rng(31);
    auto draw = [&](bool mixed) {
        const uint32_t pick = rng() % 8;
        if (pick < 2) {
            const uint32_t nan = 0x7FC00000u | (rng() & 0x3FFFFF) | (rng() % 2 ? 0x80000000u : 0);
            float f;
            std::memcpy(&f, &nan, 4);
            return f;
        }
        if (pick < 4) return pick == 2 ? -0.0f : 0.0f;
        return mixed ? float(int(rng() % 2001) - 1000) / 8.0f : float(rng() % 5) + 0.5f;
    };
    for (uint32_t width = 0; width <= 40; ++width)
        for (size_t offset = 0; offset < 16; ++offset)
            for (uint32_t height = 1; height <= 3; ++height)
                for (bool negative : {false, true}) {
                    // A pitch off the 16-byte grid on two-row images: the
                    // second row starts elsewhere.
                    const size_t pitch = (4 * size_t(width) + 15) / 16 * 16 + 16 + (height == 2 ? 4 : 0);
                    FloatRows rows(width, height, pitch, negative, offset);
                    const bool mixed = (width + offset) % 2;
                    for (uint32_t y = 0; y < height; ++y)
                        for (uint32_t x = 0; x < width; ++x) rows.Set(x, y, draw(mixed));
                    const float want = ModelMin(rows.first, rows.step, width, height);
                    ASSERT_EQ(BitsOf(Run(rows, width, height)), BitsOf(want))
                        << "width " << width << " +" << offset << " height " << height << (negative ? " upward" : "");
                }
}

INSTANTIATE_TEST_SUITE_P(Builds, MinKernelTest, ::testing::Range(0, 2), PrimBuildName());

}  // namespace
