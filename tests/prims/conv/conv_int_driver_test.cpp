// Integer drivers of the border convolution, every build: the paths agree with
// the direct loop for builder specs, each path is taken where it should be
// (seen through specs whose paths round differently), the direct loops'
// rounding tables, saturation instead of wrapping, and the MXCSR left alone.
#include <xmmintrin.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/prims/conv/conv_int_spec.h"
#include "tests/prims/conv/conv_test_support.h"

namespace {

using convtest::IntSpec;
using convtest::Rng;

// A source image with a margin of M pixels on every side, C channels of T.
template <class T>
struct Image {
    int W, H, C, M;
    std::vector<T> px;
    // The samples start at 0, so a test that looks only at side effects need not fill the image.
    Image(int w, int h, int c, int m) : W(w), H(h), C(c), M(m), px(size_t(w + 2 * m) * (h + 2 * m) * c) {}
    // The step is in bytes, as the drivers take it, while at() counts in pixels and accepts
    // coordinates from -M up to W + M - 1 and H + M - 1.
    int32_t step() const { return int32_t((W + 2 * M) * C * sizeof(T)); }
    T* at(int x, int y) { return px.data() + (size_t(y + M) * (W + 2 * M) + size_t(x + M)) * C; }
};

// One driver call into a destination with guard bytes after each row.
template <class T>
std::vector<T> runDriver(PrimFilterDriverFn fn, Image<T>& img, const PrimFilterBorderSpec* spec) {
    // Counted in samples, with 8 guard samples after each row; the driver gets the same distance
    // in bytes.
    const int rowLen = img.W * img.C + 8;
    std::vector<T> dst(size_t(rowLen) * img.H, T(0x5A));
    // One work area for every call: a driver may not rely on what it holds.
    static std::vector<uint8_t> work(size_t(1) << 20);
    // Rounds up to a multiple of 64: an address 16 past a boundary moves on by 48, an aligned one
    // stays. At most 63 bytes of the area are lost.
    uint8_t* w = work.data() + ((64 - (reinterpret_cast<uintptr_t>(work.data()) & 63)) & 63);
    fn(img.at(0, 0), img.step(), dst.data(), int32_t(rowLen * sizeof(T)), img.W, img.H, spec, w);
    for (int y = 0; y < img.H; ++y)
        for (int i = img.W * img.C; i < rowLen; ++i) EXPECT_EQ(dst[size_t(y) * rowLen + i], T(0x5A)) << "past the row";
    return dst;
}

// The exact sum of output (x, y, c) with the kernel turned by 180 degrees.
template <class T>
int64_t exactSum(Image<T>& img, const std::vector<int16_t>& K, int kw, int kh, int x, int y, int c) {
    // The anchor rounds down, so a kernel 2 wide has anchor 0 and reads x and x + 1. The margin M
    // must cover the reach on both sides, since no border rule is applied here.
    const int ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    int64_t s = 0;
    for (int r = 0; r < kh; ++r)
        for (int j = 0; j < kw; ++j)
            s += int64_t(K[size_t(kh - 1 - r) * kw + size_t(kw - 1 - j)]) * img.at(x - ax + j, y - ay + r)[c];
    return s;
}

// The direct loop for builder specs, 8u: exact quotients by the spec's
// divisor (2^shift for a shift spec), truncated in mode 0, ties to even in
// mode 1, halves up in mode 2.
int model8u(int64_t S, const PrimFilterBorderSpec* s) {
    // The sum wraps to 32 bits before the offset is added in float, the order that lets
    // SumsWrapAlikeOnEveryPath expect 254 for a sum of 2^32 + 254.
    const float f = float(int32_t(uint32_t(uint64_t(S)))) + s->floatOffset;
    // Truncates toward zero, with values outside the int32 range saturated first and NaN taken as
    // 0.
    const int64_t K = std::isnan(f) ? 0 : f >= 2147483648.f ? 2147483647 : f < -2147483648.f ? INT32_MIN : int64_t(f);
    // Returning here keeps the division and remainder below to positive numbers, where truncation
    // and rounding down agree.
    if (K <= 0) return 0;
    // For a spec that divides, divisorReal must be a nonzero whole number; the divisor 0 cases are
    // therefore tabulated in DirectLoopRounding and never come through here.
    const int64_t D = s->normKind == 1 ? int64_t(1) << s->shift : int64_t(s->divisorReal);
    const int64_t q = K / D, r2 = 2 * (K % D);
    const int32_t mode = s->roundMode & 0xF;
    // With K 5 and D 2, q is 2 and r2 equals D: mode 0 gives 2, mode 1 keeps the even 2, mode 2
    // gives 3. With K 7, mode 1 sees an odd 3 and goes to 4. The mask above drops the 0x10 flag,
    // which does not change the rounding.
    const int64_t v = mode == 0 ? q : mode == 1 ? q + (r2 > D || (r2 == D && (q & 1))) : q + (r2 >= D);
    return int(v > 255 ? 255 : v);
}
int64_t nearestEven(double d) {
    const double n = std::nearbyint(d);  // the test runs under round to nearest
    return int64_t(n);
}

// Divides by divisorReal for shift specs too, so that field has to hold 2^shift. The sum is not
// wrapped, no offset is added and ties go to even, so this stands only for mode 1 specs without an
// offset.
int model16s(int64_t S, const PrimFilterBorderSpec* s) {
    const double d = double(S) / s->divisorReal;
    const int64_t v = nearestEven(d);
    return int(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// A channel count other than 1 or 3 gets the four-channel driver.
PrimFilterDriverFn driver8u(int build, int C) {
    return C == 1   ? PRIM_VARIANTS(primFilterDriverInt8uC1)[build]
           : C == 3 ? PRIM_VARIANTS(primFilterDriverInt8uC3)[build]
                    : PRIM_VARIANTS(primFilterDriverInt8uC4)[build];
}

// Sets rounding to nearest for the test bodies, because nearestEven follows the mode in force, and
// restores the caller's MXCSR afterwards.
class IntDriverTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ & ~0x6000u);
    }
    void TearDown() override { _mm_setcsr(saved_); }
    uint32_t saved_ = 0;
};

TEST_P(IntDriverTest, PathsAgreeWithTheDirectLoop) {
    struct Shape {
        int kw, kh;
    };
    const Shape shapes[] = {{1, 3}, {3, 1}, {3, 3}, {2, 2}, {5, 5}, {9, 1}, {1, 9}, {7, 3}};
    Rng rng(3);
    for (const Shape& sh : shapes) {
        std::vector<int16_t> K(size_t(sh.kw) * sh.kh);
        for (auto& t : K) t = int16_t(int(rng.next() % 61) - 20);
        // Mode 1 on the shift-or-scale stage; the divisor flag and mode 2 on the
        // divisor stage, whose negative quotients round toward zero before the
        // offset, so those run without one (odd divisor 3 for them).
        struct Mode {
            int32_t mode;
            int maxOffset;
        };
        for (const Mode md : {Mode{1, 10}, Mode{0x10, 0}, Mode{0x11, 0}, Mode{0x12, 0}})
            for (int shift : {0, 1, 3}) {
                // Shift 0 selects a real divisor: 4 in mode 1, where ties occur, and 3 for the
                // flagged modes, where twice a remainder can never equal the divisor.
                const int32_t divisor = shift ? 0 : md.mode == 1 ? 4 : 3;
                for (int offset : {0, 10}) {
                    if (offset > md.maxOffset) continue;
                    for (int C : {1, 3, 4}) {
                        for (int W : {1, 5, 16, 21}) {
                            // A margin of 8 covers the longest reach, 4 samples on either side for
                            // 9 taps.
                            Image<uint8_t> img(W, 5, C, 8);
                            for (auto& p : img.px) p = uint8_t(rng.next());
                            IntSpec is;
                            ASSERT_TRUE(is.make(build(), K, sh.kw, sh.kh, kPrimType8u, C, md.mode, shift, divisor,
                                                offset, true));
                            const std::vector<uint8_t> got = runDriver(driver8u(build(), C), img, is.spec);
                            for (int y = 0; y < img.H; ++y)
                                for (int x = 0; x < W; ++x)
                                    for (int c = 0; c < C; ++c)
                                        ASSERT_EQ(got[size_t(y) * (W * C + 8) + size_t(x) * C + c],
                                                  model8u(exactSum(img, K, sh.kw, sh.kh, x, y, c), is.spec))
                                            << "8u C" << C << " " << sh.kw << "x" << sh.kh << " W " << W << " mode "
                                            << md.mode << " shift " << shift << " offset " << offset << " at " << x
                                            << "," << y;
                        }
                    }
                    // The 16s model has no offset and rounds only as mode 1 does, so 16s runs just
                    // for that combination.
                    if (offset || md.mode != 1) continue;
                    for (int W : {5, 16, 21}) {
                        Image<int16_t> img(W, 4, 1, 8);
                        // Samples over the full 16-bit range make the larger kernels saturate at
                        // both ends.
                        for (auto& p : img.px) p = int16_t(rng.next());
                        IntSpec is;
                        ASSERT_TRUE(is.make(build(), K, sh.kw, sh.kh, kPrimType16s, 1, 1, shift, divisor, 0, true));
                        const std::vector<int16_t> got =
                            runDriver(PRIM_VARIANTS(primFilterDriverInt16sC1)[build()], img, is.spec);
                        for (int y = 0; y < img.H; ++y)
                            for (int x = 0; x < W; ++x)
                                ASSERT_EQ(got[size_t(y) * (W + 8) + x],
                                          model16s(exactSum(img, K, sh.kw, sh.kh, x, y, 0), is.spec))
                                    << "16s " << sh.kw << "x" << sh.kh << " W " << W << " shift " << shift;
                    }
                }
            }
    }
}

TEST_P(IntDriverTest, SumsWrapAlikeOnEveryPath) {
    // 255 x the taps' total passes 2^32: 514 taps of 32767 and one of 772
    // over 255s sum to 2^32 + 254, so every path writes 254, not 255.
    std::vector<int16_t> K(515, 32767);
    // 514 * 32767 + 772 = 16843010, and times 255 that is 4294967550 = 2^32 + 254. The odd tap
    // sits in the middle, so turning the kernel changes nothing.
    K[257] = 772;
    // The same taps run as a column and as a row. For the column, widths 4 and 20 lie on either
    // side of the 16-sample limit shown in PathChoice.
    for (int kw : {1, 515}) {
        const int kh = kw == 1 ? 515 : 1;
        for (int W : {4, 20}) {
            // 515 taps reach 257 samples from the anchor, so the margin has to be at least that.
            Image<uint8_t> img(W, 3, 1, 260);
            for (auto& p : img.px) p = 255;
            IntSpec is;
            ASSERT_TRUE(is.make(build(), K, kw, kh, kPrimType8u, 1, 1, 0, 1, 0, true));
            const std::vector<uint8_t> got = runDriver(driver8u(build(), 1), img, is.spec);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < W; ++x) ASSERT_EQ(got[size_t(y) * (W + 8) + x], 254) << kw << " W " << W;
        }
    }
}

// Mode 0 with a shift: the stages round half to even, the direct loop
// truncates, so a sum of 3 with shift 1 shows the path: 2 or 1.
TEST_P(IntDriverTest, PathChoice) {
    const bool twoD = build() >= 3;  // the one-channel 2-D route (direct loop until its kernel lands)
    struct Case {
        const char* what;
        int C, kw, kh, W;
        bool fastPath;
        int want;  // 2 vector path, 1 direct loop
    };
    // The column limit counts samples, not pixels: three channels at width 5 make 15 and stay on
    // the direct loop, width 6 makes 18 and leaves it. The 3x3 limits are 5 pixels for three
    // channels and 4 for four.
    const Case cases[] = {
        {"C1 3x3 width 15", 1, 3, 3, 15, true, 1},   {"C1 3x3 width 16", 1, 3, 3, 16, true, twoD ? 1 : 2},
        {"C3 3x3 width 4", 3, 3, 3, 4, true, 1},     {"C3 3x3 width 5", 3, 3, 3, 5, true, 2},
        {"C4 3x3 width 3", 4, 3, 3, 3, true, 1},     {"C4 3x3 width 4", 4, 3, 3, 4, true, 2},
        {"column 15 samples", 1, 1, 3, 15, true, 1}, {"column 16 samples", 1, 1, 3, 16, true, 2},
        {"column C3 width 6", 3, 1, 3, 6, false, 2}, {"column C3 width 5", 3, 1, 3, 5, true, 1},
        {"column height 2", 1, 1, 2, 20, true, 1},   {"row kw 2 width 1 no fast path", 1, 2, 1, 1, false, 2},
        {"C1 fast path off", 1, 3, 3, 20, false, 1}, {"C3 fast path off", 3, 3, 3, 20, false, 1},
        {"C4 fast path off", 4, 3, 3, 20, false, 1}, {"C1 2x2", 1, 2, 2, 20, true, 1},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> K(size_t(c.kw) * c.kh, 0);
        // Puts the single tap where the turned kernel meets the anchor pixel: K[4] for 3x3, K[3]
        // for 2x2. Since the margin holds 3 as well, each sum is 3.
        K[size_t(c.kh - 1 - (c.kh - 1) / 2) * c.kw + size_t(c.kw - 1 - (c.kw - 1) / 2)] = 1;
        Image<uint8_t> img(c.W, 5, c.C, 4);
        for (auto& p : img.px) p = 3;
        IntSpec is;
        ASSERT_TRUE(is.make(build(), K, c.kw, c.kh, kPrimType8u, c.C, 0, 1, 0, 0, c.fastPath));
        const std::vector<uint8_t> got = runDriver(driver8u(build(), c.C), img, is.spec);
        EXPECT_EQ(got[0], c.want) << c.what;
        // The last sample of the last row is checked too, so a path that hands its tail to
        // differently rounding code is noticed.
        EXPECT_EQ(got[size_t(4) * (c.W * c.C + 8) + size_t(c.W * c.C - 1)], c.want) << c.what;
    }
    // Routes that differ from the direct loop only through fields the
    // direct loop does not read: the 2-D kernels divide by `divisor` (1 here)
    // while the direct loop and the stages shift (shift 1); the stages add
    // `intOffset`, which the direct loop ignores (its `floatOffset` is 0); the
    // divisor stage rounds mode 2 halves up, the shift-or-scale stage to even.
    const bool fourCh = build() >= 1;
    const std::vector<int16_t> centre3{0, 0, 0, 0, 1, 0, 0, 0, 0};
    struct RouteCase {
        const char* what;
        int C, kw, kh, W, mode;
        std::vector<int16_t> K;
        int want;
        // A normKind of -1 keeps the one the builder chose; sample fills the whole image, margin
        // included.
        int sample = 3, normKind = -1, intOffset = 0;
    };
    // The taps of each kernel here add up to 1, so the sum equals the sample. That holds for the
    // large ones too: 32766 + 2 - 32767 = 1, which a one-channel 2-D kernel divides by 1 to 3 and
    // the other paths shift to 2.
    const RouteCase routes[] = {
        {"C4 1x1 mode 1: four-channel kernel", 4, 1, 1, 3, 1, {1}, fourCh ? 3 : 2},
        {"C4 1x1 mode 0x11: ordinary paths", 4, 1, 1, 3, 0x11, {1}, 2},
        {"C1 3x3 width 15", 1, 3, 3, 15, 1, centre3, twoD ? 3 : 2},
        {"C1 3x3 width 16", 1, 3, 3, 16, 1, centre3, twoD ? 3 : 2},
        {"C1 tap 32767", 1, 3, 3, 16, 1, {32767, 0, 0, 0, 0, 0, 0, 0, -32766}, 2},
        {"C1 tap -32768", 1, 3, 3, 16, 1, {-32768, 0, 0, 0, 2, 0, 0, 0, 32767}, 2},
        {"C1 taps 32766", 1, 3, 3, 16, 1, {32766, 0, 0, 0, 2, 0, 0, 0, -32767}, twoD ? 3 : 2},
        // 5 / 2: 2 to even (shift-or-scale stage), 3 halves up; + 7 on a stage.
        {"row mode 2: shift-or-scale stage", 1, 3, 1, 16, 2, {0, 1, 0}, 2 + 7, 5, -1, 7},
        {"row mode 0x12, normKind 0: divides all the same", 1, 3, 1, 16, 0x12, {0, 1, 0}, 3 + 7, 5, 0, 7},
        {"column mode 0x12, normKind 0: divides all the same", 1, 1, 3, 16, 0x12, {0, 1, 0}, 3 + 7, 5, 0, 7},
        {"column C3 mode 0x10: truncates", 3, 1, 3, 6, 0x10, {0, 1, 0}, 2 + 7, 5, 0, 7},
        {"C3 3x3 mode 2: divisor stage, shift kind", 3, 3, 3, 5, 2, centre3, 3 + 7, 5, -1, 7},
        {"C1 3x3 width 16 mode 2: divisor stage", 1, 3, 3, 16, 2, centre3, 3 + 7, 5, -1, 7},
        {"C1 3x3 width 15 mode 0x11", 1, 3, 3, 15, 0x11, centre3, twoD ? 2 + 7 : 2, 5, -1, 7},
        {"C1 2x2 mode 2", 1, 2, 2, 16, 2, {0, 0, 0, 1}, twoD ? 3 + 7 : 3, 5, -1, 7},
        {"C4 3x3 mode 0x11: divisor stage, shift kind", 4, 3, 3, 4, 0x11, centre3, 2 + 7, 5, -1, 7},
        {"C4 3x3 mode 2, normKind 0: sums plus offset", 4, 3, 3, 4, 2, centre3, 107, 100, 0, 7},
        {"C4 3x3 mode 2, normKind 0: saturated", 4, 3, 3, 4, 2, centre3, 255, 250, 0, 7},
        {"C1 3x3 mode 0x12, normKind 0: saturated", 1, 3, 3, 16, 0x12, centre3, 255, 250, 0, 7},
    };
    for (const RouteCase& c : routes) {
        Image<uint8_t> img(c.W, 3, c.C, 4);
        for (auto& p : img.px) p = uint8_t(c.sample);
        IntSpec is;
        ASSERT_TRUE(is.make(build(), c.K, c.kw, c.kh, kPrimType8u, c.C, c.mode, 1, 0, 0, true));
        // Set after building with shift 1, so that `divisor` and the shift disagree on purpose and
        // the result tells which of them the route used.
        is.spec->divisor = 1;
        if (c.normKind >= 0) is.spec->normKind = c.normKind;
        is.spec->intOffset = c.intOffset;
        const std::vector<uint8_t> got = runDriver(driver8u(build(), c.C), img, is.spec);
        EXPECT_EQ(got[0], c.want) << c.what;
        EXPECT_EQ(got[size_t(2) * (c.W * c.C + 8) + size_t(c.W * c.C - 1)], c.want) << c.what;
    }
    struct Case16 {
        const char* what;
        std::vector<int16_t> K;
        int kw, kh, W;
        int16_t sample;
        bool fastPath;
        int want;
    };
    // With shift 2 a sum of 6 is 1.5: 2 on the vector path, 1 on the direct loop. The two large
    // kernels have magnitudes adding up to 65534 and 65535, one on each side of the limit; their
    // samples 3 and 2 still bring the sum to 6.
    const Case16 cases16[] = {
        {"kw 3 width 15", {0, 1, 0}, 3, 1, 15, 6, true, 1},
        {"kw 3 width 16", {0, 1, 0}, 3, 1, 16, 6, true, 2},
        {"taps 65534", {32767, 1, -32766}, 3, 1, 16, 3, true, 2},
        {"taps 65535", {32767, 2, -32766}, 3, 1, 16, 2, true, 1},
        {"kw 1", {1}, 1, 1, 20, 6, true, 1},
        {"kw 2", {0, 1, 0, 0}, 2, 2, 20, 6, true, 1},
        {"kh 1 kw 5", {0, 0, 1, 0, 0}, 5, 1, 20, 6, true, 2},
        {"fast path off", {0, 0, 0, 0, 1, 0, 0, 0, 0}, 3, 3, 20, 6, false, 1},
    };
    for (const Case16& c : cases16) {
        // No output moves between width 15 and 16 except through the path taken, as the image is
        // constant.
        Image<int16_t> img(c.W, 3, 1, 4);
        for (auto& p : img.px) p = c.sample;
        IntSpec is;
        ASSERT_TRUE(is.make(build(), c.K, c.kw, c.kh, kPrimType16s, 1, 0, 2, 0, 0, c.fastPath));
        const std::vector<int16_t> got = runDriver(PRIM_VARIANTS(primFilterDriverInt16sC1)[build()], img, is.spec);
        EXPECT_EQ(got[0], c.want) << c.what;
    }
}

// The direct loops' rounding: 1 x 1 kernels (always the direct loop) with the
// tap as the sum over a sample of 1.
TEST_P(IntDriverTest, DirectLoopRounding) {
    struct Case {
        const char* what;
        bool is16;
        int32_t tap, mode, normKind, shift, divisor;
        float floatOffset;
        int want;
    };
    // Kind 1 rows go by the shift and kind 2 rows by the divisor: the 16s rows of kind 2 have
    // shift 0 and divisor 4, so 10 becomes 2 or 3 instead of staying 10. In 16s, mode 2 takes
    // halves away from zero, 2.5 to 3 and -2.5 to -3, and mode 0 drops the fraction on both sides,
    // -2.5 to -2.
    const Case cases[] = {
        {"8u K 5 / 2 mode 0", false, 5, 0, 2, 0, 2, 0, 2},
        {"8u K 5 / 2 mode 1", false, 5, 1, 2, 0, 2, 0, 2},
        {"8u K 5 / 2 mode 2", false, 5, 2, 2, 0, 2, 0, 3},
        {"8u 0.5 mode 1", false, 1, 1, 2, 0, 2, 0, 0},
        {"8u 3.5 mode 1", false, 7, 1, 2, 0, 2, 0, 4},
        {"8u 0.5 mode 2", false, 1, 2, 2, 0, 2, 0, 1},
        {"8u 2.9 mode 0", false, 29, 0, 2, 0, 10, 0, 2},
        {"8u negative sum", false, -7, 1, 2, 0, 2, 0, 0},
        {"8u shift mode 0", false, 7, 0, 1, 1, 2, 0, 3},
        {"8u shift mode 1", false, 7, 1, 1, 1, 2, 0, 4},
        {"8u shift mode 2", false, 5, 2, 1, 1, 2, 0, 3},
        {"8u float offset 3e9", false, 1, 1, 0, 0, 1, 3e9f, 255},
        {"8u float offset -3e9", false, 1, 1, 0, 0, 1, -3e9f, 0},
        {"8u divisor 0 positive", false, 5, 0, 2, 0, 0, 0, 255},
        {"8u divisor 0 zero", false, 0, 0, 2, 0, 0, 0, 0},
        {"8u divisor 0 negative", false, -5, 0, 2, 0, 0, 0, 0},
        {"8u divisor 0 mode 1", false, 5, 1, 2, 0, 0, 0, 255},
        {"16s shift 2 mode 0: 6", true, 6, 0, 1, 2, 4, 0, 1},
        {"16s shift 2 mode 0: 10", true, 10, 0, 1, 2, 4, 0, 2},
        {"16s shift 2 mode 0: -6", true, -6, 0, 1, 2, 4, 0, -1},
        {"16s shift 2 mode 0: -10", true, -10, 0, 1, 2, 4, 0, -2},
        {"16s shift 2 mode 1: 6", true, 6, 1, 1, 2, 4, 0, 2},
        {"16s shift 2 mode 1: 10", true, 10, 1, 1, 2, 4, 0, 2},
        {"16s shift 2 mode 1: -6", true, -6, 1, 1, 2, 4, 0, -2},
        {"16s shift 2 mode 1: -10", true, -10, 1, 1, 2, 4, 0, -2},
        {"16s shift 2 mode 2: 6", true, 6, 2, 1, 2, 4, 0, 2},
        {"16s shift 2 mode 2: 10", true, 10, 2, 1, 2, 4, 0, 3},
        {"16s shift 2 mode 2: -6", true, -6, 2, 1, 2, 4, 0, -2},
        {"16s shift 2 mode 2: -10", true, -10, 2, 1, 2, 4, 0, -3},
        {"16s divide mode 0", true, -10, 0, 2, 0, 4, 0, -2},
        {"16s divide mode 1: 10", true, 10, 1, 2, 0, 4, 0, 2},
        {"16s divide mode 1: 14", true, 14, 1, 2, 0, 4, 0, 4},
        {"16s divide mode 1: -10", true, -10, 1, 2, 0, 4, 0, -2},
        {"16s divide mode 2: 10", true, 10, 2, 2, 0, 4, 0, 3},
        {"16s divide mode 2: -10", true, -10, 2, 2, 0, 4, 0, -3},
        {"16s -2.5 mode 1", true, -5, 1, 2, 0, 2, 0, -2},
        {"16s -2.5 mode 2", true, -5, 2, 2, 0, 2, 0, -3},
        {"16s unscaled saturates", true, 30000, 1, 0, 0, 1, 0, 32767},
        {"16s divisor 0 positive", true, 5, 0, 2, 0, 0, 0, 32767},
        {"16s divisor 0 negative", true, -5, 0, 2, 0, 0, 0, -32768},
    };
    for (const Case& c : cases) {
        IntSpec is;
        // The builder gets a stand-by divisor of 1 where the case wants 0; the fields set below
        // then give the direct loop exactly the tabulated combination.
        ASSERT_TRUE(is.make(build(), {int16_t(c.tap)}, 1, 1, c.is16 ? kPrimType16s : kPrimType8u, 1, c.mode,
                            c.normKind == 1 ? c.shift : 0, c.divisor == 0 ? 1 : c.divisor, 0, false));
        PrimFilterBorderSpec* s = is.spec;
        s->normKind = c.normKind;
        s->divisor = c.divisor;
        // The integer and the real divisor are kept equal, so the expected value does not depend
        // on which of them a loop reads.
        s->divisorReal = c.divisor;
        s->floatOffset = c.floatOffset;
        if (c.is16) {
            Image<int16_t> img(2, 1, 1, 1);
            // A 16-bit tap times 1 can never leave the 16-bit range, so the saturation case
            // doubles the sample: 30000 * 2 = 60000 becomes 32767.
            for (auto& p : img.px) p = c.tap == 30000 ? 2 : 1;
            EXPECT_EQ(runDriver(PRIM_VARIANTS(primFilterDriverInt16sC1)[build()], img, s)[0], c.want) << c.what;
        } else {
            Image<uint8_t> img(2, 1, 1, 1);
            for (auto& p : img.px) p = 1;
            EXPECT_EQ(runDriver(driver8u(build(), 1), img, s)[0], c.want) << c.what;
        }
    }
}

TEST_P(IntDriverTest, RoundingModeLeftAsFound) {
    // Nine taps of 32767 exceed the 16s magnitude limit seen in PathChoice and are refused by the
    // one-channel 2-D kernels, so big reaches the fallback routes.
    std::vector<int16_t> K3(9, 1), K1{1, 2, 1}, big(9, 32767);
    struct Case {
        int C;
        bool is16;
        const std::vector<int16_t>* K;
        int kw, kh, mode, shift;
    };
    const Case cases[] = {
        {1, false, &K3, 3, 3, 0, 0},
        {1, false, &K3, 3, 3, 1, 0},
        {3, false, &K3, 3, 3, 0, 2},
        {4, false, &K3, 3, 3, 1, 0},
        {4, false, &K3, 3, 3, 0x11, 0},
        {1, false, &K1, 1, 3, 0, 0},
        {1, false, &K1, 3, 1, 1, 0},
        {1, true, &K3, 3, 3, 0, 0},
        {1, true, &K3, 3, 3, 2, 1},
        {1, true, &big, 3, 3, 1, 0},
        {1, true, &big, 3, 3, 0, 2},
        // Through the divisor stage, and a refused 2-D kernel on its route.
        {1, false, &K3, 3, 3, 0x10, 0},
        {1, false, &K3, 3, 3, 0x11, 1},
        {3, false, &K3, 3, 3, 2, 1},
        {1, false, &K1, 1, 3, 0x10, 0},
        {1, false, &K1, 3, 1, 0x11, 0},
        {1, false, &big, 3, 3, 0x10, 0},
    };
    // Round to nearest, toward zero and down, in this order. A driver that always restored one
    // fixed mode would fail for two of them.
    for (uint32_t start : {0x0000u, 0x6000u, 0x2000u}) {
        for (const Case& c : cases) {
            // Replaces just the rounding bits, so the exception masks and the other control bits
            // stay as they were and take part in the comparison.
            const uint32_t before = (_mm_getcsr() & ~0x6000u) | start;
            _mm_setcsr(before);
            IntSpec is;
            ASSERT_TRUE(is.make(build(), *c.K, c.kw, c.kh, c.is16 ? kPrimType16s : kPrimType8u, c.C, c.mode, c.shift, 3,
                                0, true));
            if (c.is16) {
                // The image stays all 0, because the pixels do not matter here; a width of 20 is
                // enough for the vector paths.
                Image<int16_t> img(20, 3, 1, 2);
                runDriver(PRIM_VARIANTS(primFilterDriverInt16sC1)[build()], img, is.spec);
            } else {
                Image<uint8_t> img(20, 3, c.C, 2);
                runDriver(driver8u(build(), c.C), img, is.spec);
            }
            // The exception flags are sticky and may gain bits; the control part may not change.
            EXPECT_EQ(_mm_getcsr() & ~0x3Fu, before & ~0x3Fu) << "mode " << c.mode << " start " << start;
            // Back to nearest before the next case, which also drops the exception flags this one
            // raised.
            _mm_setcsr(saved_ & ~0x6000u);
        }
    }
}

// Whole runs through the internal run on the integer path: builder specs in
// mode 1 (where every path writes the direct loop's pixels), work buffers of
// exactly the queried size with the driver area after the strips, against
// exact sums over the border rule's pixels; nothing outside the ROI written.
template <class T>
void wholeRuns(int build, PrimDataType type, int C) {
    using convtest::FramedImage;
    const PrimSize kernels[] = {{1, 1}, {3, 3}, {5, 5}, {2, 3}, {9, 1}, {1, 9}, {17, 2}};
    const PrimSize rois[] = {{1, 1}, {7, 5}, {16, 16}, {37, 23}};
    const bool is16 = sizeof(T) == 2;
    Rng rng(uint64_t(61 + C + (is16 ? 7 : 0)));
    // The variant lists are turned into arrays in build order, so build must be a valid index into
    // them.
    auto runInternal = std::array{PRIM_VARIANT_NAMES_(primFilterBorderRunInternal)}[size_t(build)];
    auto driverPart = std::array{PRIM_VARIANT_NAMES_(primFilterBorderBufferSize)}[size_t(build)];
    auto getSize = std::array{PRIM_VARIANT_NAMES_(primFilterBorderGetSize)}[size_t(build)];
    for (PrimSize k : kernels) {
        std::vector<int16_t> K(size_t(k.width) * k.height);
        for (auto& t : K) t = int16_t(int(rng.next() % 10) - 3);
        IntSpec is;
        // The offset of 10 is for 8u alone, as model16s leaves offsets out. Shift 2 with mode 1
        // brings ties to even into both models.
        ASSERT_TRUE(is.make(build, K, k.width, k.height, type, C, 1, 2, 0, is16 ? 0 : 10, true));
        for (PrimSize roi : rois) {
            int32_t specSize = 0, bufferSize = 0;
            ASSERT_EQ(getSize(k, roi, type, kPrimType16s, C, &specSize, &bufferSize), kPrimOk);
            // The query sizes 16s kernels that only the direct loop can take as float ones.
            const bool asFloat = is16 && (k.width < 3 || k.height == 1);
            const int32_t part =
                driverPart(k.width, k.height, roi.width, type, asFloat ? kPrimType32f : kPrimType16s, C);
            std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
            // Places the driver area as late as the buffer allows: this is bufferSize - part - 63
            // bytes in, and rounding up to 64 adds at most 63, so the area's `part` bytes end at
            // or before the end of the buffer.
            const uintptr_t after = reinterpret_cast<uintptr_t>(buffer.data()) + uintptr_t(bufferSize - part - 95) + 32;
            uint8_t* area =
                buffer.data() + (((after + 63) & ~uintptr_t(63)) - reinterpret_cast<uintptr_t>(buffer.data()));
            std::vector<FramedImage> planes;
            for (int c = 0; c < C; ++c) {
                planes.emplace_back(roi.width, roi.height, 20);
                // Samples are kept as floats for borderedPixel; 16-bit integers are exact in a
                // float, so nothing is lost on the way back to T.
                for (float& v : planes.back().data) v = is16 ? float(int16_t(rng.next())) : float(rng.next() & 0xFF);
            }
            // Has to match the frame of 20 given to the planes, since the copy below reads the
            // whole frame. It also covers the reach of 8 for 17 taps.
            const int pad = 20, step = (roi.width + 2 * pad) * C;
            std::vector<T> src(size_t(step) * (roi.height + 2 * pad));
            // The margin is copied along with the picture, so a border rule that reads real pixels
            // around the ROI finds the same ones as the model.
            for (int y = -pad; y < roi.height + pad; ++y)
                for (int x = -pad; x < roi.width + pad; ++x)
                    for (int c = 0; c < C; ++c)
                        src[size_t(y + pad) * step + size_t(x + pad) * C + c] = T(planes[size_t(c)].at(x, y));
            for (int border : {1, 3, 6, 0x106, 240, 0x16}) {
                // The low byte is the border code passed on; 0x106 is code 6 again, this time with
                // nonzero values that differ per channel, so mixed-up channels show.
                const int b = border & 0xFF;
                T value[4];
                for (int c = 0; c < C; ++c) value[c] = border == 0x106 ? T(is16 ? -1234 + 99 * c : 200 + 11 * c) : T(0);
                const int dstStep = roi.width * C + 8;
                std::vector<T> dst(size_t(dstStep) * (roi.height + 2), T(0x5A));
                // Leaves one guard row above the ROI; the vector is two rows taller so that there
                // is one below as well.
                T* d = dst.data() + dstStep;
                ASSERT_EQ(runInternal(src.data() + size_t(pad) * step + size_t(pad) * C, int32_t(step * sizeof(T)), d,
                                      int32_t(dstStep * sizeof(T)), roi, k, b, value, is.spec, buffer.data(), area,
                                      type, C, 0),
                          kPrimOk);
                const int ax = (k.width - 1) / 2, ay = (k.height - 1) / 2;
                for (int y = -1; y <= roi.height; ++y)
                    for (int i = 0; i < dstStep; ++i) {
                        // The signed cast matters for y = -1: an unsigned product would not step
                        // back to the guard row.
                        const T got = d[ptrdiff_t(y) * dstStep + i];
                        if (y < 0 || y == roi.height || i >= roi.width * C) {
                            ASSERT_EQ(got, T(0x5A)) << "written outside the ROI";
                            continue;
                        }
                        const int x = i / C, c = i % C;
                        int64_t S = 0;
                        // Border pixels are fetched per sample from the planes, so the expected
                        // sum depends neither on the strips in the work buffer nor on how the run
                        // splits the image.
                        for (int r = 0; r < k.height; ++r)
                            for (int j = 0; j < k.width; ++j)
                                S += int64_t(K[size_t(k.height - 1 - r) * k.width + size_t(k.width - 1 - j)]) *
                                     int64_t(convtest::borderedPixel(planes[size_t(c)], x - ax + j, y - ay + r, b,
                                                                     float(value[c]), k.width, k.height));
                        const int want = is16 ? model16s(S, is.spec) : model8u(S, is.spec);
                        ASSERT_EQ(int(got), want)
                            << "C" << C << " kernel " << k.width << "x" << k.height << " roi " << roi.width << "x"
                            << roi.height << " border " << border << " at " << x << "," << y << "," << c;
                    }
            }
        }
    }
}

TEST_P(IntDriverTest, WholeRunsThroughTheInternalRun) {
    wholeRuns<uint8_t>(build(), kPrimType8u, 1);
    wholeRuns<uint8_t>(build(), kPrimType8u, 3);
    wholeRuns<uint8_t>(build(), kPrimType8u, 4);
    wholeRuns<int16_t>(build(), kPrimType16s, 1);
}

PRIM_INSTANTIATE_BUILDS(IntDriverTest);

}  // namespace
