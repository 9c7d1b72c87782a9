// Two-dimensional integer kernels of the 8u drivers: exact sums against an
// int64 model, windows ending on a guard page, nothing written past the row,
// the scaling and saturation of the kernels that write pixels, the one-channel
// table's refusals and the three-channel kernel with and without VBMI.
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "prims/core/prim_core.h"
#include "tests/prims/conv/conv_int_spec.h"
#include "tests/prims/conv/conv_test_support.h"

namespace {

using convtest::Guarded;
using convtest::IntSpec;
using convtest::Rng;

// A window of rows x bytes, rows `step` apart, its last byte the last before
// a guard page.
struct Window {
    Guarded g;
    // Members are initialised in declaration order, g before step, so the size of g has to spell
    // out bytes + pad rather than read step.
    int32_t step;
    uint8_t* top;
    Window(int rows, int bytes, int pad, Rng& rng)
        : g(size_t(rows > 0 ? rows - 1 : 0) * (bytes + pad) + size_t(bytes) + 1, true), step(bytes + pad) {
        // Two rows of 8 bytes with pad 3 take 11 + 8 + 1 = 20 bytes: the last row has no padding,
        // and the extra byte in front moves top to offset 1.
        top = g.data() + 1;
        for (size_t i = 0; i < size_t(rows > 0 ? rows - 1 : 0) * step + size_t(bytes); ++i)
            top[i] = uint8_t(rng.next());
    }
};

// T[i][j] of the tap-pair tables: kernel row kh - 1 - i from its last tap.
int64_t windowSum(const uint8_t* top, int32_t step, const std::vector<int16_t>& K, int kw, int kh, int C, int e) {
    // With kw 2 and kh 2, i = j = 0 pairs K[3] with top[e]: the kernel runs backwards while the
    // window runs forwards. A kh of 0 gives 0 without reading a pixel.
    int64_t s = 0;
    for (int i = 0; i < kh; ++i)
        for (int j = 0; j < kw; ++j)
            s += int64_t(K[size_t(kh - 1 - i) * kw + size_t(kw - 1 - j)]) * top[size_t(i) * step + size_t(e + C * j)];
    return s;
}
// Keeps the sum modulo 2^32, as wrapping 32-bit lanes do: 2^32 + 254 becomes 254.
int32_t low32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// float(S) * rcp + off, fused or not, to nearest, saturated as the kernels do.
int toByte(int32_t S, float rcp, float off, bool fused) {
    // The fused form rounds once, the other rounds the product before adding off, so the two can
    // differ in the last bit. Sums beyond 2^24 may already be rounded by float(S).
    const float v = fused ? std::fma(float(S), rcp, off) : float(S) * rcp + off;
    // A zero sum times an infinite rcp is NaN, which counts as 0.
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.f) return 255;
    // Ties go to even, 2.5 to 2 and 3.5 to 4, but only while the rounding mode is to nearest,
    // which the fixture sets.
    const double r = std::nearbyint(double(v));
    return r < 0 ? 0 : r > 255 ? 255 : int(r);
}

class Int2DTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        // Must be read before the mode is changed. TearDown loads this value even after a skip,
        // and a 0 there would unmask the floating-point exceptions.
        saved_ = _mm_getcsr();
        // Bits 13 and 14 of MXCSR are the rounding control; both clear means round to nearest.
        _mm_setcsr(saved_ & ~0x6000u);
    }
    void TearDown() override { _mm_setcsr(saved_); }
    uint32_t saved_ = 0;
};

using C4Fn = PrimStatus (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t, const PrimFilterBorderSpec*);
// Indexed by the build number, 0 to 4. Build 0 has no such kernel, and the test skips on its null
// entry.
C4Fn c4For(int build) {
    const C4Fn fns[5] = {nullptr, primFilterInt2D8uC4_sse4, primFilterInt2D8uC4_avx, primFilterInt2D8uC4_avx2,
                         primFilterInt2D8uC4_avx512};
    return fns[build];
}

TEST_P(Int2DTest, FourChannelKernel) {
    const C4Fn fn = c4For(build());
    if (!fn) GTEST_SKIP() << "no four-channel kernel in this build";
    const bool fused = build() >= 3;
    Rng rng(9);
    for (int kh = 0; kh <= 3; ++kh) {
        for (int kw : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12}) {
            std::vector<int16_t> K(size_t(kw) * (kh ? kh : 1));
            for (auto& t : K) t = int16_t(int(rng.next() % 41) - 15);
            IntSpec is;
            ASSERT_TRUE(is.make(build(), K, kw, kh ? kh : 1, kPrimType8u, 4, 1, 0, 2, 0, true));
            // Height 0 is built as height 1 and lowered afterwards, so the spec still has a row of
            // taps behind it. The sum is then 0, and so is each expected byte.
            is.spec->kernelHeight = kh;
            for (int W = 0; W <= 9; ++W) {
                const int H = 2, rows = H + (kh ? kh : 1) - 1;
                Window win(rows, 4 * (W + kw - 1), 3, rng);
                std::vector<uint8_t> dst(size_t(H) * (4 * W + 8), 0xEE);
                // The destination step leaves 8 bytes after each row, which catch a tail stored as
                // a whole vector. Width 0 must leave the destination as it was.
                fn(win.top, win.step, dst.data(), 4 * W + 8, W, H, is.spec);
                for (int y = 0; y < H; ++y) {
                    for (int e = 0; e < 4 * W; ++e) {
                        const int64_t S = windowSum(win.top + size_t(y) * win.step, win.step, K, kw, kh, 4, e);
                        ASSERT_EQ(dst[size_t(y) * (4 * W + 8) + e], toByte(low32(S), 0.5f, 0.f, fused))
                            << "kw " << kw << " kh " << kh << " W " << W << " e " << e;
                    }
                    for (int e = 4 * W; e < 4 * W + 8; ++e) ASSERT_EQ(dst[size_t(y) * (4 * W + 8) + e], 0xEE);
                }
            }
        }
    }
    // Worked values: 1 x 1 kernels, divisor 2, offset 0; kh 0 gives the offset;
    // divisor 0 gives 255, 0, 0 for positive, zero and negative sums.
    struct Case {
        int16_t tap;
        uint8_t px;
        int32_t divisor, offset, kh;
        int want;
    };
    // 5 / 2 = 2.5 goes to 2, 7 / 2 = 3.5 to 4, and 3 * 200 / 2 = 300 saturates. The offset
    // 2147483647 becomes 2^31 as a float and must give 255, not a negative integer clamped to 0.
    const Case cases[] = {{1, 5, 2, 0, 1, 2},     {1, 7, 2, 0, 1, 4},           {-1, 3, 2, 0, 1, 0},
                          {3, 200, 2, 0, 1, 255}, {1, 9, 2, 300, 0, 255},       {1, 9, 2, -5, 0, 0},
                          {1, 9, 2, 7, 0, 7},     {1, 5, 0, 0, 1, 255},         {1, 0, 0, 0, 1, 0},
                          {-1, 5, 0, 0, 1, 0},    {1, 0, 1, 2147483647, 1, 255}};
    for (const Case& c : cases) {
        IntSpec is;
        ASSERT_TRUE(is.make(build(), {c.tap}, 1, 1, kPrimType8u, 4, 1, 0, 1, c.offset, true));
        // The builder is given divisor 1 and height 1 and the fields are overwritten here, so a 0
        // reaches the kernel whatever the builder would do with it.
        is.spec->divisor = c.divisor;
        is.spec->kernelHeight = c.kh;
        std::vector<uint8_t> src(8, c.px), dst(8, 0xEE);
        fn(src.data(), 8, dst.data(), 8, 1, 1, is.spec);
        EXPECT_EQ(dst[0], c.want) << "tap " << c.tap << " px " << int(c.px) << " divisor " << c.divisor;
        EXPECT_EQ(dst[4], 0xEE);
    }
}

class Int2DWideTest : public Int2DTest {
protected:
    void SetUp() override {
        Int2DTest::SetUp();
        // The IsSkipped test keeps a skip made by the base fixture from being followed by a second
        // one.
        if (!IsSkipped() && build() < 3) GTEST_SKIP() << "one-channel 2-D kernels are in AVX2 and AVX-512";
    }
};

// The pointer types come from the AVX2 functions, so the AVX-512 ones must keep the same
// signatures. The table filled by pairs is what sums and region read; front takes the plain kernel
// and storage for a table instead.
struct OneChannel {
    decltype(&primFilterInt16KernelPairs_avx2) pairs;
    decltype(&primFilterInt2D8uC1_avx2) sums;
    decltype(&primFilterInt16Kernel2D8uC1_avx2) region;
    decltype(&primFilterInt16Kernel8uC1_avx2) front;
};
// Any build other than 3 gets the AVX-512 set, so callers rely on the skip in Int2DWideTest.
OneChannel oneFor(int build) {
    if (build == 3)
        return {primFilterInt16KernelPairs_avx2, primFilterInt2D8uC1_avx2, primFilterInt16Kernel2D8uC1_avx2,
                primFilterInt16Kernel8uC1_avx2};
    return {primFilterInt16KernelPairs_avx512, primFilterInt2D8uC1_avx512, primFilterInt16Kernel2D8uC1_avx512,
            primFilterInt16Kernel8uC1_avx512};
}

TEST_P(Int2DWideTest, OneChannelSums) {
    const OneChannel f = oneFor(build());
    Rng rng(4);
    for (int kh = 2; kh <= 4; ++kh) {
        for (int kw = 2; kw <= 9; ++kw) {
            std::vector<int16_t> K(size_t(kw) * kh);
            // The taps end at 32765 and start at -32767, which keeps out 32767 and -32768, the two
            // values that pairs refuses.
            for (auto& t : K) t = int16_t(int(rng.next() % 65533) - 32767);
            // A kernel row takes 16 entries per pair of taps, with an odd last tap counted as a
            // pair: kw 3 and kh 2 need 16 * 2 * 2 = 64, plus 16 spare.
            std::vector<int16_t> table(size_t(16) * kh * ((kw + 1) / 2) + 16, 0);
            ASSERT_EQ(f.pairs(K.data() + K.size() - 1, kw, kh, table.data()), 1);
            for (int W : {1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 63, 64, 65, 100}) {
                Window win(kh, W + kw - 1, 2, rng);
                std::vector<int32_t> sums(size_t(W) + 8, 0x11111111);
                // The last argument is added once to each sum; a nonzero 17 would show it being
                // added per row or per tap pair.
                f.sums(win.top, win.step, sums.data(), W, table.data(), kw, kh, 17);
                for (int x = 0; x < W; ++x)
                    ASSERT_EQ(sums[size_t(x)], low32(windowSum(win.top, win.step, K, kw, kh, 1, x) + 17))
                        << "kw " << kw << " kh " << kh << " W " << W << " x " << x;
                for (int x = W; x < W + 8; ++x) ASSERT_EQ(sums[size_t(x)], 0x11111111);
                std::vector<uint8_t> out(size_t(W) + 8, 0xEE);
                // 1 / 3 is not exact in binary, so this also pins how region scales: the float sum
                // times 1.f / 3.f, fused.
                f.region(win.top, win.step, out.data(), W + 8, W, 1, table.data(), kw, kh, 3, 0);
                for (int x = 0; x < W; ++x)
                    ASSERT_EQ(out[size_t(x)],
                              toByte(low32(windowSum(win.top, win.step, K, kw, kh, 1, x)), 1.f / 3.f, 0.f, true))
                        << "kw " << kw << " kh " << kh << " W " << W << " x " << x;
                for (int x = W; x < W + 8; ++x) ASSERT_EQ(out[size_t(x)], 0xEE);
            }
        }
    }
}

TEST_P(Int2DWideTest, SixteenBitKernelTable) {
    const OneChannel f = oneFor(build());
    // 2 x 2 kernels with one tap at (1, 1) over a window whose pixel (0, 0)
    // holds the value; the rest of the window 0.
    struct Case {
        const char* what;
        int16_t tap;
        uint8_t px;
        int32_t divisor, offset;
        uint32_t rc;
        int want;
    };
    // The 3 / 3 rows show that the factor is formed in the caller's rounding mode: toward zero, 1
    // / 3 falls just short, so 3 times it stays below 1 and truncates to 0.
    const Case cases[] = {
        {"3 / 3 toward zero", 1, 3, 3, 0, 0x6000, 0},
        {"3 / 3 nearest", 1, 3, 3, 0, 0, 1},
        {"5 / 2 toward zero", 1, 5, 2, 0, 0x6000, 2},
        {"7 / 2 toward zero", 1, 7, 2, 0, 0x6000, 3},
        {"7 / 2 nearest", 1, 7, 2, 0, 0, 4},
        {"300", 2, 150, 1, 0, 0, 255},
        {"-1", -1, 1, 1, 0, 0, 0},
        {"offset 300", 1, 1, 1, 300, 0, 255},
        {"offset -5", 1, 1, 1, -5, 0, 0},
        {"divisor 0, positive", 1, 1, 0, 0, 0, 255},
        {"divisor 0, zero", 1, 0, 0, 0, 0, 0},
        {"divisor 0, negative", -1, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The turn by 180 degrees makes K[0] meet src[3]; the other three products are 0, so the
        // sum is tap * px.
        std::vector<int16_t> K = {c.tap, 0, 0, 0};
        std::vector<uint8_t> src = {0, 0, 0, c.px}, dst(4, 0xEE);
        std::vector<int16_t> table(64);
        const uint32_t saved = _mm_getcsr();
        _mm_setcsr((saved & ~0x6000u) | c.rc);
        const int32_t r =
            f.front(src.data(), 2, dst.data(), 4, 1, 1, K.data(), 2, 2, c.divisor, c.offset, table.data());
        _mm_setcsr(saved);
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_EQ(dst[0], c.want) << c.what;
        EXPECT_EQ(dst[1], 0xEE) << c.what;
    }
    // Taps 32767 and -32768 are refused with nothing written; -32767 and 32766 are taken.
    for (int16_t bad : {int16_t(32767), int16_t(-32768)}) {
        // The refused tap is in kernel row 0, which is the last row of the table, so a check of
        // the first table row alone would miss it.
        std::vector<int16_t> K = {1, bad, 0, 0}, table(64);
        std::vector<uint8_t> src(4, 1), dst(4, 0xEE);
        EXPECT_EQ(f.pairs(K.data() + 3, 2, 2, table.data()), 0);
        EXPECT_EQ(f.front(src.data(), 2, dst.data(), 4, 1, 1, K.data(), 2, 2, 1, 0, table.data()), -1);
        EXPECT_EQ(dst[0], 0xEE);
    }
    {
        std::vector<int16_t> K = {-32767, 32766, 0, 0}, table(64);
        EXPECT_EQ(f.pairs(K.data() + 3, 2, 2, table.data()), 1);
        // Row 0 of the table is kernel row 1 from its last tap; row 1 is (32766, -32767).
        EXPECT_EQ(table[0], 0);
        EXPECT_EQ(table[16], 32766);
        EXPECT_EQ(table[17], -32767);
        // Entries 16 to 31 hold the same pair eight times over; entry 30 starts the last copy.
        EXPECT_EQ(table[30], 32766);
    }
    // A 16 x 17 kernel of 32766 over 255s: the stored sum wraps.
    {
        // 16 * 17 * 32766 * 255 = 2272649760 is above 2^31 - 1, so the stored value is that less
        // 2^32, -2022317536. Rows of 20 bytes give exactly 5 outputs for 16 taps.
        std::vector<int16_t> K(16 * 17, 32766), table(size_t(16) * 17 * 8 + 16);
        ASSERT_EQ(f.pairs(K.data() + K.size() - 1, 16, 17, table.data()), 1);
        std::vector<uint8_t> src(size_t(17) * 20, 255);
        int32_t sums[6];
        f.sums(src.data(), 20, sums, 5, table.data(), 16, 17, 0);
        for (int x = 0; x < 5; ++x) EXPECT_EQ(sums[x], low32(int64_t(16) * 17 * 32766 * 255));
    }
}

TEST_P(Int2DWideTest, ThreeChannelRowWithAndWithoutVbmi) {
    if (build() != 4) GTEST_SKIP() << "the three-channel row kernel is in AVX-512";
    Rng rng(8);
    PrimCpuidRegs regs{};
    primTestRealCpuid(7, 0, &regs);
    // Bit 1 of ECX in CPUID leaf 7 reports AVX512_VBMI. Without it the VBMI pass is left out, as
    // its instructions would fault.
    const bool hasVbmi = (regs.ecx >> 1) & 1;
    const uint64_t saved = gPrimEnabledFeatures.load();
    for (int kh : {1, 2, 3}) {
        for (int kw : {3, 5, 4, 7}) {
            std::vector<int16_t> K(size_t(kw) * kh);
            for (auto& t : K) t = int16_t(rng.next());
            IntSpec is;
            ASSERT_TRUE(is.make(build(), K, kw, kh, kPrimType8u, 3, 1, 0, 1, 0, true));
            for (int count : {1, 2, 3, 7, 15, 16, 31, 32, 33, 63, 64, 65, 96, 97, 200}) {
                // count is in samples, not pixels, so it need not be a multiple of 3; taps lie 3
                // bytes apart.
                Window win(kh, count + 3 * (kw - 1), 1, rng);
                for (bool vbmi : {false, true}) {
                    if (vbmi && !hasVbmi) continue;
                    gPrimEnabledFeatures.store(vbmi ? saved | (uint64_t(1) << 27) : saved & ~(uint64_t(1) << 27));
                    std::vector<int32_t> sums(size_t(count) + 8, 0x22222222);
                    primFilterInt2D8uC3_avx512(win.top, win.step, sums.data(), 0, count, is.spec->kernelPairs, kw, kh);
                    // The feature mask is global, so it is put back before the first ASSERT, which
                    // could leave the test early.
                    gPrimEnabledFeatures.store(saved);
                    for (int e = 0; e < count; ++e)
                        ASSERT_EQ(sums[size_t(e)], low32(windowSum(win.top, win.step, K, kw, kh, 3, e)))
                            << "kw " << kw << " kh " << kh << " count " << count << " vbmi " << vbmi << " e " << e;
                    for (int e = count; e < count + 8; ++e) ASSERT_EQ(sums[size_t(e)], 0x22222222);
                }
            }
        }
    }
}

PRIM_INSTANTIATE_BUILDS(Int2DTest);
PRIM_INSTANTIATE_BUILDS(Int2DWideTest);

}  // namespace
