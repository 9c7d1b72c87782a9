// The kernels beneath the border convolution's drivers, called directly and
// held bit for bit to models of the order their build fixes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/prims/conv/conv_test_support.h"

namespace {

using namespace convtest;

// Runs the float convolution code of one build at a time, as chosen by build(), and compares its
// output with scalar models that add the same products in a stated order, because float sums
// change with grouping and with fusing. Reversed and Window prepare the inputs: the kernel back to
// front, and a source in guarded memory with NaN between its rows. The fixtures or tests skip
// builds that do not have the code under test. Column and row orders are strings picked by group
// size and step and evaluated by OrderExpr, while laneModel and ownLoopModel spell their orders
// out as loops. DriverRouteTest calls the whole driver and reuses these models to tell which route
// a block took.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The caller's kernel stored reversed, with room before it (a kernel of fewer
// than four taps is addressed from its fourth-last element).
struct Reversed {
    // The four leading floats stay NaN, so a kernel that lets one of them into a sum gives a NaN
    // result instead of a small error.
    std::vector<float> store;
    // Points into store, so the object has to be used in place: a copy would still point at the
    // buffer of the original.
    const float* rev;
    int n;
    explicit Reversed(const std::vector<float>& K) : store(K.size() + 4, kNaN), n(int(K.size())) {
        // The flat array is reversed as a whole, which turns both rows and columns around. For K =
        // {a, b, c} the store holds four NaNs, then c, b, a.
        for (int i = 0; i < n; ++i) store[size_t(4 + i)] = K[size_t(n - 1 - i)];
        rev = store.data() + 4;
    }
    // With four or more taps this addresses K[3], K[2], K[1], K[0] in that order. With n = 1 it is
    // rev - 3, which is store + 1, so three NaNs come before the one tap.
    const float* last4() const { return rev + n - 4; }
    // Addresses K[0], the last element of the reversed copy; the AVX and later entry points called
    // here start from it and the SSE ones from last4().
    const float* last() const { return rev + n - 1; }
};

// A source window of cols x rows floats (row step `step` floats) in guarded
// memory: its last float flush against an inaccessible page, or its first.
// The floats between rows are NaN, so a read there shows in the result.
struct Window {
    // Owns the floats that origin points to.
    Guarded mem;
    float* origin;
    int cols, rows, step;
    // Needs r >= 1 and c <= s. The last row has no padding, so that its last pixel is the last
    // float of the block: 3 columns, 2 rows and step 5 take 5 + 3 = 8 floats, or 32 bytes.
    Window(int c, int r, int s, bool atEnd, Rng& rng, bool smallInts = false)
        : mem((size_t(r - 1) * size_t(s) + size_t(c)) * 4, atEnd), cols(c), rows(r), step(s) {
        origin = mem.floats();
        // The last row is filled for c floats and not for s, because the allocation ends there and
        // padding would be written past it.
        for (int y = 0; y < r; ++y)
            for (int x = 0; x < (y == r - 1 ? c : s); ++x)
                origin[size_t(y) * s + x] = x < c ? (smallInts ? rng.smallInt(-8, 8) : rng.uniform(-2.f, 2.f)) : kNaN;
    }
    // The row offset is widened before the multiplication, so it cannot overflow int.
    const float* at(int x, int y) const { return origin + ptrdiff_t(y) * step + x; }
};

std::vector<float> randomKernel(int n, Rng& rng) {
    std::vector<float> K(size_t(n), 0.f);
    for (float& k : K) k = rng.uniform(-1.f, 1.f);
    return K;
}

// ---------------------------------------------------------------- 2-D row-scatter kernels

typedef void (*Full2DFn)(const float*, int32_t, PrimSize, const float*, int32_t, PrimSize, float*, int32_t);
// Indexed by build(), so the order of the entries has to follow the values of the build constants.
const Full2DFn kFull2D[4] = {primFilter2DFull32fC1_ssse3, primFilter2DFull32fC1_sse4, primFilter2DFull32fC1_avx,
                             primFilter2DFull32fC1_avx2};

class RowScatterTest : public PrimBuildTest {
protected:
    // A skip in SetUp also keeps the test body from running. Without it the fifth build would
    // index past the four entries of kFull2D.
    void SetUp() override {
        PrimBuildTest::SetUp();
        if (build() > kPrimTargetAvx2) GTEST_SKIP() << "the AVX-512 build has its own kernel";
    }
};

TEST_P(RowScatterTest, DriverMatchesTheTreeModel) {
    // The SSE builds differ from the AVX ones in two ways here: they take the last4() kernel
    // pointer, and they are also run on widths below 8.
    const bool sse = build() <= kPrimTargetSse4;
    const int kws[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 23, 24};
    const int khs[] = {1, 2, 3, 5};
    std::vector<int> widths;
    if (sse)
        widths = {1, 2, 3, 4, 5, 6, 7, 8, 12, 15, 17, 23};
    else
        widths = {8, 9, 10, 11, 12, 13, 14, 15, 16, 23};
    Rng rng(11);
    int flip = 0;
    for (int kw : kws)
        for (int kh : khs) {
            // Data is drawn from a fixed seed in loop order, so adding a size to a list changes
            // the numbers of the cases after it.
            const std::vector<float> K = randomKernel(kw * kh, rng);
            const Reversed R(K);
            for (int H : {1, 2, kh, kh + 3})
                for (int W : widths) {
                    // Alternates from one case to the next between a window that ends at the
                    // inaccessible page and one that starts there, so overreads and underreads
                    // both have cases that trap them.
                    const bool atEnd = (flip++ & 1) == 0;
                    // Exactly the pixels that the outputs need: W = 8 with kw = 3 takes 10
                    // columns. The step leaves 3 NaN floats between rows.
                    Window win(W + kw - 1, H + kh - 1, W + kw + 2, atEnd, rng);
                    CanaryDst dst(W, H, 4);
                    // This entry point has to overwrite its destination. An output that is left
                    // out, or added onto the old content, stays NaN and fails the comparison.
                    for (int y = 0; y < H; ++y)
                        for (int x = 0; x < W; ++x) dst.roi()[ptrdiff_t(y) * dst.step + x] = kNaN;
                    // Both image steps are passed in bytes here, while the narrow kernels below
                    // take theirs in floats.
                    kFull2D[build()](win.origin, win.step * 4, PrimSize{W, H}, sse ? R.last4() : R.last(), kw,
                                     PrimSize{kw, kh}, dst.roi(), dst.stepBytes());
                    // Checked before the pixels, so that a write outside the ROI is reported as
                    // such.
                    ASSERT_TRUE(dst.frameIntact()) << kw << "x" << kh << " on " << W << "x" << H;
                    for (int y = 0; y < H; ++y)
                        for (int x = 0; x < W; ++x) {
                            // The arguments true and 0 select the storing order. The accumulate
                            // test below passes false and the previous destination value instead.
                            const float want = rsModel(K.data(), kw, kh, win.at(x, y), win.step, true, 0.f);
                            ASSERT_TRUE(sameBits(dst.at(x, y), want))
                                << "kernel " << kw << "x" << kh << " roi " << W << "x" << H << " at " << x << "," << y
                                << ": " << dst.at(x, y) << " vs " << want;
                        }
                }
        }
}

// The narrow kernels in accumulate mode, and both alignment sets of the SSE
// builds (the any-alignment set with the destination moved by one float).
TEST_P(RowScatterTest, NarrowKernelsAccumulateAndAlignmentSetsAgree) {
    // In the calls below the kernel pointer is followed by the number of taps from one kernel row
    // to the next, and then by the kernel size.
    typedef void (*NarrowFn)(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize,
                             int32_t);
    // Indexed by build and then by kernel width. Entry 0 is null, as the loops start at one tap.
    const NarrowFn sseA[2][8] = {
        {nullptr, primFilter2DFullW1Kernel32fC1A_ssse3, primFilter2DFullW2Kernel32fC1A_ssse3,
         primFilter2DFullW3Kernel32fC1A_ssse3, primFilter2DFullW4Kernel32fC1A_ssse3,
         primFilter2DFullW5Kernel32fC1A_ssse3, primFilter2DFullW6Kernel32fC1A_ssse3,
         primFilter2DFullW7Kernel32fC1A_ssse3},
        {nullptr, primFilter2DFullW1Kernel32fC1A_sse4, primFilter2DFullW2Kernel32fC1A_sse4,
         primFilter2DFullW3Kernel32fC1A_sse4, primFilter2DFullW4Kernel32fC1A_sse4, primFilter2DFullW5Kernel32fC1A_sse4,
         primFilter2DFullW6Kernel32fC1A_sse4, primFilter2DFullW7Kernel32fC1A_sse4}};
    const NarrowFn sseU[2][8] = {
        {nullptr, primFilter2DFullW1Kernel32fC1U_ssse3, primFilter2DFullW2Kernel32fC1U_ssse3,
         primFilter2DFullW3Kernel32fC1U_ssse3, primFilter2DFullW4Kernel32fC1U_ssse3,
         primFilter2DFullW5Kernel32fC1U_ssse3, primFilter2DFullW6Kernel32fC1U_ssse3,
         primFilter2DFullW7Kernel32fC1U_ssse3},
        {nullptr, primFilter2DFullW1Kernel32fC1U_sse4, primFilter2DFullW2Kernel32fC1U_sse4,
         primFilter2DFullW3Kernel32fC1U_sse4, primFilter2DFullW4Kernel32fC1U_sse4, primFilter2DFullW5Kernel32fC1U_sse4,
         primFilter2DFullW6Kernel32fC1U_sse4, primFilter2DFullW7Kernel32fC1U_sse4}};
    // Holds just the two AVX builds, hence the build() - 2 when it is indexed.
    const NarrowFn avx[2][8] = {
        {nullptr, primFilter2DFullKernel32fC1W1_avx, primFilter2DFullKernel32fC1W2_avx,
         primFilter2DFullKernel32fC1W3_avx, primFilter2DFullKernel32fC1W4_avx, primFilter2DFullKernel32fC1W5_avx,
         primFilter2DFullKernel32fC1W6_avx, primFilter2DFullKernel32fC1W7_avx},
        {nullptr, primFilter2DFullKernel32fC1W1_avx2, primFilter2DFullKernel32fC1W2_avx2,
         primFilter2DFullKernel32fC1W3_avx2, primFilter2DFullKernel32fC1W4_avx2, primFilter2DFullKernel32fC1W5_avx2,
         primFilter2DFullKernel32fC1W6_avx2, primFilter2DFullKernel32fC1W7_avx2}};
    const bool sse = build() <= kPrimTargetSse4;
    Rng rng(12);
    for (int w = 1; w <= 7; ++w)
        for (int kh : {1, 3}) {
            const std::vector<float> K = randomKernel(w * kh, rng);
            const Reversed R(K);
            for (int W : {9, 16, 21}) {
                const int H = 3;
                // 16-byte aligned rows for the aligned set.
                const int step = 32;
                // The 16 extra floats leave room for moving the start up to an aligned address,
                // which takes 3 floats at the most.
                std::vector<float, std::allocator<float>> srcStore(size_t(step) * (H + kh) + 16);
                // Bytes up to the next 16-byte boundary, turned into floats. An address that ends
                // in 4 gives 12 bytes, so 3 floats; an aligned one gives 0.
                float* src = srcStore.data() + ((16 - (reinterpret_cast<uintptr_t>(srcStore.data()) & 15)) & 15) / 4;
                for (int i = 0; i < step * (H + kh - 1); ++i) src[i] = rng.uniform(-3.f, 3.f);
                // Kept apart from the destination, because the model needs the old values after
                // the kernel has overwritten them.
                std::vector<float> prior(size_t(W) * H);
                for (float& p : prior) p = rng.uniform(-5.f, 5.f);
                for (int set = 0; set < 2; ++set) {
                    // The AVX builds have one set of kernels in this table, so the second pass
                    // would have nothing else to call.
                    if (!sse && set == 1) break;
                    // set 0: aligned destination, step 16 floats; set 1: moved by
                    // one float, step 16 * 2 + 1 floats.
                    const int dstStep = set == 0 ? 32 : 33;
                    // The spare 32 floats cover both the alignment shift and the extra float of
                    // set 1.
                    std::vector<float> dstStore(size_t(dstStep) * H + 32, 0.f);
                    // Adding set moves the first row of set 1 to 4 bytes past a 16-byte boundary.
                    // With its step of 33 floats the next two rows start 8 and 12 bytes past one,
                    // so all three misaligned offsets occur.
                    float* dst =
                        dstStore.data() + ((16 - (reinterpret_cast<uintptr_t>(dstStore.data()) & 15)) & 15) / 4 + set;
                    for (int y = 0; y < H; ++y)
                        for (int x = 0; x < W; ++x) dst[y * dstStep + x] = prior[size_t(y * W + x)];
                    const NarrowFn fn = sse ? (set == 0 ? sseA : sseU)[build()][w] : avx[build() - 2][w];
                    // Set 1 states a kernel 8 taps wider than w, while the expected value still
                    // sums w taps. The tap count must therefore come from the function that was
                    // picked and not from this width.
                    fn(src, step, dst, dstStep, PrimSize{W, H}, sse ? R.last4() : R.last(), w,
                       PrimSize{w + 8 * set, kh}, 0);
                    for (int y = 0; y < H; ++y)
                        for (int x = 0; x < W; ++x) {
                            // The order in which the prior value joins the products matters as
                            // much as the order of the products, so it goes into the model and is
                            // not added afterwards.
                            const float want =
                                rsModel(K.data(), w, kh, src + y * step + x, step, false, prior[size_t(y * W + x)]);
                            ASSERT_TRUE(sameBits(dst[y * dstStep + x], want))
                                << "w " << w << " kh " << kh << " W " << W << " set " << set;
                        }
                }
            }
        }
}

// Groupings that a plain left-to-right sum would round differently.
TEST_P(RowScatterTest, GroupingOfTheSums) {
    const bool sse = build() <= kPrimTargetSse4;
    typedef void (*NarrowFn)(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize,
                             int32_t);
    const NarrowFn narrow[4][8] = {
        {nullptr, primFilter2DFullW1Kernel32fC1U_ssse3, primFilter2DFullW2Kernel32fC1U_ssse3,
         primFilter2DFullW3Kernel32fC1U_ssse3, primFilter2DFullW4Kernel32fC1U_ssse3,
         primFilter2DFullW5Kernel32fC1U_ssse3, primFilter2DFullW6Kernel32fC1U_ssse3,
         primFilter2DFullW7Kernel32fC1U_ssse3},
        {nullptr, primFilter2DFullW1Kernel32fC1U_sse4, primFilter2DFullW2Kernel32fC1U_sse4,
         primFilter2DFullW3Kernel32fC1U_sse4, primFilter2DFullW4Kernel32fC1U_sse4, primFilter2DFullW5Kernel32fC1U_sse4,
         primFilter2DFullW6Kernel32fC1U_sse4, primFilter2DFullW7Kernel32fC1U_sse4},
        {nullptr, primFilter2DFullKernel32fC1W1_avx, primFilter2DFullKernel32fC1W2_avx,
         primFilter2DFullKernel32fC1W3_avx, primFilter2DFullKernel32fC1W4_avx, primFilter2DFullKernel32fC1W5_avx,
         primFilter2DFullKernel32fC1W6_avx, primFilter2DFullKernel32fC1W7_avx},
        {nullptr, primFilter2DFullKernel32fC1W1_avx2, primFilter2DFullKernel32fC1W2_avx2,
         primFilter2DFullKernel32fC1W3_avx2, primFilter2DFullKernel32fC1W4_avx2, primFilter2DFullKernel32fC1W5_avx2,
         primFilter2DFullKernel32fC1W6_avx2, primFilter2DFullKernel32fC1W7_avx2}};
    // Floats are 2 apart from here on, so 2^24 + 1 rounds back to 2^24 while 2^24 + 2 is exact.
    // That shows whether two ones were added to each other before they met the large value.
    const float big = 16777216.f;  // 2^24
    // The taps are all 1, so the products are the pixels themselves. With add set, d is the value
    // already in the destination; pixels lists the window of output 0.
    struct Case {
        int taps;
        bool add;
        float d;
        std::vector<float> pixels;
        float want;
    };
    // Two taps: (1e8 - 1e8) + 1 is 1, but four taps add -1e8 + 1 first, which rounds to -1e8 and
    // leaves 0. Five taps lose both ones singly. Six add the ones as a pair, for 2^24 + 2. Seven
    // lose a single one first and then add a pair; all three together would give 2^24 + 4. Eight
    // stored taps pair the last two, while sixteen add them one by one in the second group.
    const Case cases[] = {
        {2, true, 1e8f, {-1e8f, 1}, 1.f},
        {4, true, 1e8f, {-1e8f, 1, 0, 0}, 0.f},
        {5, true, big, {1, 0, 0, 0, 1}, big},
        {6, true, big, {1, 0, 0, 0, 1, 0}, big + 2},
        {7, true, big, {1, 0, 0, 0, 1, 0, 1}, big + 2},
        {8, false, 0, {big, 0, 0, 0, 0, 0, 1, 1}, big + 2},
        {16, false, 0, {big, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, big},
    };
    for (const Case& c : cases) {
        const int W = 8;
        // The source beyond the listed pixels is zero, and its length leaves room for the windows
        // of all eight outputs.
        std::vector<float> src(size_t(W + c.taps), 0.f), ones(size_t(c.taps), 1.f);
        std::copy(c.pixels.begin(), c.pixels.end(), src.begin());
        const Reversed R(ones);
        // Starts at d, which the accumulating kernels add to. The two storing cases have d = 0.
        std::vector<float> dst(size_t(W), c.d);
        // The narrow table ends at 7 taps, so the cases with 8 and 16 taps go through the full 2-D
        // kernel. Steps of 0 are enough, since there is one row.
        if (c.add)
            narrow[build()][c.taps](src.data(), 0, dst.data(), 0, PrimSize{W, 1}, sse ? R.last4() : R.last(), c.taps,
                                    PrimSize{c.taps, 1}, 0);
        else
            kFull2D[build()](src.data(), 0, PrimSize{W, 1}, sse ? R.last4() : R.last(), c.taps, PrimSize{c.taps, 1},
                             dst.data(), 0);
        // Output 0 alone is checked, since its window is the listed pixels; the other outputs see
        // them shifted.
        EXPECT_EQ(dst[0], c.want) << c.taps << " taps";
    }
}

PRIM_INSTANTIATE_BUILDS(RowScatterTest);

// ---------------------------------------------------------------- AVX-512 lane kernel

bool laneFixed(int W, int H) {
    // W and H are the kernel's size. 3x3, 1x3, 5x5, 1x5, 3x1 and 5x1 qualify, but 3x5 and 5x3 do
    // not, and so they follow the general order.
    return (H == 3 && (W == 3 || W == 1)) || (H == 5 && (W == 5 || W == 1)) || (H == 1 && (W == 5 || W == 3));
}

// One running sum per pixel, taps in kernel order by fused multiply-adds from
// +0, or from the plain first product on the fixed shapes; in single rows of
// kernels 16 or more wide, full blocks before the row's last add each kernel
// row's last W mod 16 taps last to first.
float laneModel(const float* K, int W, int H, const float* win, ptrdiff_t step, int x, int y, int width, int height) {
    const bool fixed = laneFixed(W, H);
    // Width covered by full blocks of 16 outputs; the rest of the row is the masked part.
    const int w16 = width & ~15;
    // Rows are taken four at a time and the remainder singly. Height 7 has single rows 4 to 6,
    // while at height 3 every row is single.
    const bool single = y >= height - height % 4;
    // The last full block keeps kernel order. Width 100 gives w16 = 96, so the reversal covers
    // columns 0 to 79; at width 16 it covers none.
    const bool reversedTail = !fixed && W >= 16 && single && x < w16 - 16;
    float s = 0.f;
    bool first = true;
    auto tap = [&](int r, int c) {
        const float k = K[r * W + c], v = win[r * step + c];
        if (fixed && first) {
            // Storing the product by itself keeps a negative zero, which a fused add onto +0 would
            // turn into +0. The volatile forces the value to be rounded to float first.
            volatile float p = k * v;
            s = p;
        } else {
            // One rounding for the product and the sum together; a separate multiplication and
            // addition would give other bits.
            s = std::fma(k, v, s);
        }
        first = false;
    };
    for (int r = 0; r < H; ++r) {
        // With W = 18 the reversed case adds taps 0 to 15, then 17, then 16. A kernel 17 wide has
        // one tail tap, so both orders are the same for it.
        const int inOrder = reversedTail ? W & ~15 : W;
        for (int c = 0; c < inOrder; ++c) tap(r, c);
        for (int c = W - 1; c >= inOrder; --c) tap(r, c);
    }
    return s;
}

// Repeats each tap 16 times in a row, so {a, b} becomes sixteen a and then sixteen b. Unlike
// Reversed it keeps the caller's tap order.
std::vector<float> laneKernel(const std::vector<float>& K) {
    std::vector<float> lanes(K.size() * 16);
    for (size_t t = 0; t < K.size(); ++t)
        for (int l = 0; l < 16; ++l) lanes[t * 16 + size_t(l)] = K[t];
    return lanes;
}

class LaneKernelTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        // The fixtures for the other kernels skip the other way round, so this entry point is
        // covered by LaneKernelTest and, through the driver, by DriverRouteTest.
        if (build() != kPrimTargetAvx512) GTEST_SKIP() << "the lane kernel is the AVX-512 build's";
    }
};

TEST_P(LaneKernelTest, MatchesTheModelOfItsOrder) {
    // Covers the fixed shapes, general shapes close to them such as 3x5, and kernels over 16 wide.
    // Of these, 18x3 is the one whose reversed tail differs from kernel order, as 17x2 has a tail
    // of one tap.
    const PrimSize kernels[] = {{1, 1}, {1, 2}, {1, 3}, {1, 5}, {1, 7}, {3, 1}, {5, 1},  {9, 1},
                                {2, 2}, {3, 3}, {5, 5}, {3, 5}, {5, 3}, {7, 7}, {17, 2}, {18, 3}};
    Rng rng(21);
    int flip = 0;
    for (PrimSize k : kernels) {
        const std::vector<float> K = randomKernel(k.width * k.height, rng);
        const std::vector<float> lanes = laneKernel(K);
        for (int width : {1, 15, 16, 17, 31, 32, 48, 64, 100})
            for (int height : {1, 3, 4, 7}) {
                // The step is two floats more than the window is wide, so two NaNs follow each row
                // but the last.
                Window win(width + k.width - 1, height + k.height - 1, width + k.width + 1, (flip++ & 1) == 0, rng);
                CanaryDst dst(width, height, 4);
                primFilter2DFull32fC1_avx512(win.origin, win.step * 4, PrimSize{width, height}, lanes.data(), k,
                                             dst.roi(), dst.stepBytes());
                ASSERT_TRUE(dst.frameIntact());
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        const float want =
                            laneModel(K.data(), k.width, k.height, win.at(x, y), win.step, x, y, width, height);
                        ASSERT_TRUE(sameBits(dst.at(x, y), want)) << "kernel " << k.width << "x" << k.height << " roi "
                                                                  << width << "x" << height << " at " << x << "," << y;
                    }
            }
    }
}

// An 18-wide kernel on a 64-wide ROI of height 5: the single row adds tap 17
// before tap 16 in columns 0-47 and after it in columns 48-63.
TEST_P(LaneKernelTest, ReversedTailOfSingleRows) {
    const float big = 16777216.f;
    // Every tap but 0, 16 and 17 is zero, so the result depends just on the order of those three.
    std::vector<float> K(18, 0.f);
    K[0] = K[16] = K[17] = 1.f;
    const std::vector<float> lanes = laneKernel(K);
    // Height 5 makes one group of four rows and one single row, row 4. The step is exactly the 81
    // pixels that 64 outputs of 18 taps need.
    const int width = 64, height = 5, step = width + 17;
    std::vector<float> src(size_t(step) * height, 0.f);
    for (int y = 0; y < height; ++y)
        for (int x : {5, 50}) {
            // Output x meets 2^24 at tap 0, 1 at tap 16 and -2^24 at tap 17, so exchanging the
            // last two taps changes the sum from 0 to 1. Column 5 lies in the first block, and
            // column 50 in the last full one.
            src[size_t(y * step + x)] = big;
            src[size_t(y * step + x + 16)] = 1.f;
            src[size_t(y * step + x + 17)] = -big;
        }
    std::vector<float> dst(size_t(width) * height);
    primFilter2DFull32fC1_avx512(src.data(), step * 4, PrimSize{width, height}, lanes.data(), PrimSize{18, 1},
                                 dst.data(), width * 4);
    EXPECT_EQ(dst[size_t(4 * width + 5)], 1.f);   // 2^24 - 2^24, then + 1
    EXPECT_EQ(dst[size_t(4 * width + 50)], 0.f);  // 2^24 + 1 rounds back, then - 2^24
    EXPECT_EQ(dst[size_t(0 * width + 5)], 0.f);   // row quads keep kernel order
}

TEST_P(LaneKernelTest, SignedZerosAndSpecialValues) {
    for (PrimSize k : {PrimSize{3, 3}, PrimSize{3, 4}}) {
        // A tap of -1 on a source of +0 makes every product -0. Adding -0 to -0 keeps the sign,
        // while adding it to a sum that starts at +0 gives +0.
        const std::vector<float> K(size_t(k.width * k.height), -1.f);
        const std::vector<float> lanes = laneKernel(K);
        const int width = 20, height = 5, step = width + k.width;
        std::vector<float> src(size_t(step) * (height + k.height), 0.f);
        // Prefilled with 7, so an output that was never written fails the zero check.
        std::vector<float> dst(size_t(width) * height, 7.f);
        primFilter2DFull32fC1_avx512(src.data(), step * 4, PrimSize{width, height}, lanes.data(), k, dst.data(),
                                     width * 4);
        for (float v : dst) {
            // Passes for both zeros, as -0 equals +0; the sign is tested on its own below.
            ASSERT_EQ(v, 0.f);
            EXPECT_EQ(std::signbit(v), k.height == 3) << "fixed 3x3 keeps -0, the general path +0";
        }
        // This NaN is tap (0, 0) of output (4, 2) and tap (1, 1) of output (3, 1), and both are
        // checked further down.
        src[size_t(2 * step + 4)] = kNaN;
        src[size_t(4 * step + 15)] = std::numeric_limits<float>::infinity();
        std::vector<float> K0 = K;
        // Zero times infinity is NaN, so a kernel that left out its zero taps would not pass.
        K0[0] = 0.f;  // the infinity meets a zero tap at output (15, 4)
        const std::vector<float> lanes0 = laneKernel(K0);
        primFilter2DFull32fC1_avx512(src.data(), step * 4, PrimSize{width, height}, lanes0.data(), k, dst.data(),
                                     width * 4);
        EXPECT_TRUE(std::isnan(dst[size_t(2 * width + 4)]));
        EXPECT_TRUE(std::isnan(dst[size_t(1 * width + 3)]));
        EXPECT_TRUE(std::isnan(dst[size_t(4 * width + 15)]));
        // The window of output (10, 0) starts at column 10 and ends above row 4, so it touches
        // neither special value and has to stay a number.
        EXPECT_FALSE(std::isnan(dst[size_t(0 * width + 10)]));
    }
}

// Narrow ROIs run the masked stage alone; the window may start or end at an
// inaccessible page and exactly `width` floats of each row are written.
TEST_P(LaneKernelTest, NarrowRoisStayInsideTheirWindow) {
    Rng rng(22);
    for (PrimSize k : {PrimSize{3, 3}, PrimSize{4, 2}, PrimSize{5, 1}, PrimSize{1, 4}})
        for (int width = 1; width <= 15; ++width)
            for (bool atEnd : {true, false}) {
                const std::vector<float> K = randomKernel(k.width * k.height, rng);
                const std::vector<float> lanes = laneKernel(K);
                const int height = 6;
                // The step equals the window's width, so rows follow each other without a gap and
                // the whole allocation is window.
                Window win(width + k.width - 1, height + k.height - 1, width + k.width - 1, atEnd, rng);
                CanaryDst dst(width, height, 16);
                primFilter2DFull32fC1_avx512(win.origin, win.step * 4, PrimSize{width, height}, lanes.data(), k,
                                             dst.roi(), dst.stepBytes());
                ASSERT_TRUE(dst.frameIntact()) << width;
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        ASSERT_TRUE(sameBits(dst.at(x, y), laneModel(K.data(), k.width, k.height, win.at(x, y),
                                                                     win.step, x, y, width, height)));
            }
}

PRIM_INSTANTIATE_BUILDS(LaneKernelTest);

// ---------------------------------------------------------------- column and row filters

// Column orders: unfused (AVX, and the single-element step of the fused
// builds) and fused (AVX2 and AVX-512 steps of 8, 4 and 2).
const char* const kColUnfused[9] = {"",
                                    "p0",
                                    "p0 + p1",
                                    "(p0 + p1) + p2",
                                    "(p0 + p1) + (p2 + p3)",
                                    "((p0 + p1) + (p2 + p3)) + p4",
                                    "((p0 + p1) + (p2 + p3)) + (p4 + p5)",
                                    "(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)",
                                    "((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)"};
// The index is the number of rows in the group. f(i, e) stands for product i fused onto e, p for a
// product rounded by itself. Entry 0 is blank, since colModel never asks for a group of no rows.
const char* const kColFusedStore[9] = {"",
                                       "p0",
                                       "f(0, p1)",
                                       "f(2, f(0, p1))",
                                       "f(0, p1) + f(2, p3)",
                                       "f(4, f(0, f(1, f(2, p3))))",
                                       "f(0, f(2, p4)) + f(1, f(3, p5))",
                                       "(f(0, p3) + f(2, p6)) + f(1, f(4, p5))",
                                       "(f(2, p6) + f(3, p7)) + (f(0, p4) + f(1, p5))"};
// D is the sum of the earlier groups. It is the innermost term of one of the fused chains, so it
// takes part from the start, unlike the unfused orders, where it is added last.
const char* const kColFusedAdd[9] = {"",
                                     "f(0, D)",
                                     "f(0, f(1, D))",
                                     "f(0, f(1, f(2, D)))",
                                     "f(0, f(2, D)) + f(1, p3)",
                                     "f(4, f(0, f(1, f(2, f(3, D)))))",
                                     "f(0, f(2, p4)) + f(1, f(3, f(5, D)))",
                                     "(f(0, f(3, D)) + f(2, p6)) + f(1, f(4, p5))",
                                     "(f(2, f(6, D)) + f(3, p7)) + (f(0, p4) + f(1, p5))"};

// Evaluates one group of h rows, 1 to 8. d is used when add is set and is otherwise without effect
// on the order chosen.
float colGroup(int h, bool add, bool fused, const float* taps, const float* x, float d) {
    if (fused) return OrderExpr(add ? kColFusedAdd[h] : kColFusedStore[h]).eval(taps, x, d);
    const std::string s = kColUnfused[h];
    // The brackets keep the group's own sum together before D joins: two rows give (p0 + p1) + D
    // and not p0 + (p1 + D).
    return OrderExpr(add ? "(" + s + ") + D" : s).eval(taps, x, d);
}

// Element i of row y: groups of 8 rows, then the remainder group, each with
// its order (the single element of an odd n unfused).
float colModel(const float* K, int kh, const float* src, ptrdiff_t step, int i, int n, bool fusedBuild) {
    // With n = 7 elements 0 to 5 are fused and element 6 is not. With an even n no single element
    // is left over.
    const bool fused = fusedBuild && !(n % 2 == 1 && i == n - 1);
    // A kernel height of 0 is treated as one row, so the result is K[0] times the pixel.
    const int h = kh == 0 ? 1 : kh;
    float v = 0.f;
    float taps[8], x[8];
    int done = 0;
    if (h >= 8) {
        for (int g = 0; g < h / 8; ++g) {
            for (int r = 0; r < 8; ++r) {
                taps[r] = K[8 * g + r];
                x[r] = src[(8 * g + r) * step + i];
            }
            // The first group stores and each later one adds to v. Height 17 gives rows 0 to 7
            // stored, 8 to 15 added, and row 16 left for the remainder.
            v = colGroup(8, g > 0, fused, taps, x, v);
        }
        done = 8 * (h / 8);
    }
    if (h % 8) {
        for (int r = 0; r < h % 8; ++r) {
            taps[r] = K[done + r];
            x[r] = src[(done + r) * step + i];
        }
        // The remainder adds when there were full groups before it. For fewer than 8 rows it is
        // the sole group and uses the storing order.
        v = colGroup(h % 8, done > 0, fused, taps, x, v);
    }
    return v;
}

class ColumnRowTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        // The function tables in these tests begin with the AVX build and are indexed by build() -
        // 2, which would be negative for the SSE builds.
        if (build() < kPrimTargetAvx) GTEST_SKIP() << "the SSE builds have no column or row filter";
    }
    // Picks the tables for the models; the AVX build rounds each product before adding it.
    bool fused() const { return build() >= kPrimTargetAvx2; }
};

TEST_P(ColumnRowTest, ColumnFilterFollowsItsTables) {
    typedef void (*ColFn)(const float*, int32_t, PrimSize, const float*, int32_t, float*, int32_t);
    const ColFn fns[3] = {primFilterColumn32f_avx, primFilterColumn32f_avx2, primFilterColumn32f_avx512};
    Rng rng(31);
    // Heights up to 7 are a remainder alone, 8 and 16 are full groups alone, and 9, 15 and 17 have
    // both, so storing and adding orders are all reached.
    for (int kh : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17})
        for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 12, 14, 15, 16, 23, 24, 31}) {
            const int h = kh == 0 ? 1 : kh;
            const std::vector<float> K = randomKernel(h, rng);
            const Reversed R(K);
            const int H = 3;
            // A column filter reads no pixels to the side, so the window is n wide. The NaNs after
            // each row reveal a step that runs too far right.
            Window win(n, H + h - 1, n + 3, (n & 1) == 0, rng);
            CanaryDst dst(n, H, 4);
            // For height 0 the kernel still has one readable tap, and the height itself is passed
            // on as 0.
            fns[build() - 2](win.origin, win.step * 4, PrimSize{n, H}, kh == 0 ? K.data() : R.last(), kh, dst.roi(),
                             dst.stepBytes());
            ASSERT_TRUE(dst.frameIntact()) << "kh " << kh << " n " << n;
            for (int y = 0; y < H; ++y)
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE(sameBits(dst.at(i, y), colModel(K.data(), kh, win.at(0, y), win.step, i, n, fused())))
                        << "kh " << kh << " n " << n << " at " << i << "," << y;
        }
}

// Row orders by kernel kind and step: the AVX build's 8-output column and its
// 4-, 2-, 1-output column (3 taps differ in the 1-output step), and the fused
// 8-, 4- and 2-output steps of the AVX2 build.
enum RowKind { kShort, kFirst, kAcc, kRem };
// The first index is the RowKind: a whole kernel below 8 taps, the first 8 taps, a further 8 added
// to D, or the last 1 to 7 added to D. The second is the tap count, and the blank entries are
// pairs that rowModel does not ask for.
const char* const kRowAvx8[4][9] = {
    {"", "p0", "p0 + p1", "(p0 + p2) + p1", "((p1 + p2) + p0) + p3", "(((p1 + p2) + p0) + p4) + p3",
     "((((p1 + p2) + p0) + p4) + p3) + p5", "(((((p1 + p2) + p0) + p4) + p3) + p6) + p5", ""},
    {"", "", "", "", "", "", "", "", "((((((p1 + p2) + p0) + p4) + p3) + p6) + p5) + p7"},
    {"", "", "", "", "", "", "", "", "(((((((p1 + p2) + p0) + p4) + p3) + p6) + p5) + D) + p7"},
    {"", "D + p0", "(D + p0) + p1", "((p0 + p2) + D) + p1", "(((p1 + p2) + D) + p0) + p3",
     "(((p1 + p2) + p0) + (D + p4)) + p3", "(((((p1 + p2) + p0) + p4) + p3) + D) + p5",
     "((((((p1 + p2) + p0) + p4) + p3) + D) + p6) + p5", ""}};
// Serves the 4- and 2-output steps of the AVX build and the single output of both builds, apart
// from the 3-tap cases that rowGroup replaces.
const char* const kRowAvxNarrow[4][9] = {
    {"", "p0", "p0 + p1", "(p0 + p1) + p2", "(p0 + p1) + (p2 + p3)", "((p0 + p1) + (p2 + p3)) + p4",
     "(((p0 + p1) + (p2 + p3)) + p5) + p4", "(((p0 + p1) + (p2 + p3)) + p5) + (p4 + p6)", ""},
    {"", "", "", "", "", "", "", "", "((((p0 + p1) + (p2 + p3)) + p5) + (p4 + p6)) + p7"},
    {"", "", "", "", "", "", "", "", "(((((p0 + p1) + (p2 + p3)) + p5) + (p4 + p6)) + D) + p7"},
    {"", "D + p0", "(D + p0) + p1", "(D + p2) + (p0 + p1)", "((p0 + p1) + D) + (p2 + p3)",
     "(((p0 + p1) + (p2 + p3)) + D) + p4", "(((p0 + p1) + (p2 + p3)) + p5) + (D + p4)",
     "(((p0 + p1) + (p2 + p3)) + p5) + ((D + p4) + p6)", ""}};
// Orders of the fused 8-output step. They differ from the narrower steps of the same build, so an
// output's bits depend on its column.
const char* const kRowAvx2_8[4][9] = {
    {"", "p0", "f(0, p1)", "f(1, f(2, p0))", "f(3, f(0, f(2, p1)))", "f(3, f(4, f(0, f(2, p1))))",
     "f(5, f(3, f(4, f(0, f(2, p1)))))", "(f(3, p5) + f(4, p6)) + f(2, f(1, p0))", ""},
    {"", "", "", "", "", "", "", "", "(f(1, p4) + f(2, p0)) + (f(3, p6) + f(5, p7))"},
    {"", "", "", "", "", "", "", "", "(f(1, p4) + f(2, p0)) + (f(3, f(6, D)) + f(5, p7))"},
    {"", "f(0, D)", "f(1, f(0, D))", "f(1, f(2, f(0, D)))", "f(3, f(0, f(2, f(1, D))))",
     "f(2, f(1, f(3, f(0, f(4, D)))))", "f(1, f(0, f(5, D))) + f(2, f(3, p4))",
     "(f(3, f(5, D)) + f(4, p6)) + f(2, f(1, p0))", ""}};
// Orders of the fused 4-output step, also used for the columns of a narrow row that would
// otherwise belong to the 8-output step.
const char* const kRowAvx2_4[4][9] = {
    {"", "p0", "f(0, p1)", "f(2, f(0, p1))", "f(0, p1) + f(2, p3)", "f(0, f(1, f(2, f(3, p4))))",
     "f(4, f(0, f(1, f(2, f(3, p5)))))", "(f(2, p4) + f(5, p6)) + f(0, f(1, p3))", ""},
    {"", "", "", "", "", "", "", "", "(f(0, p2) + f(1, p3)) + (f(4, p7) + f(5, p6))"},
    {"", "", "", "", "", "", "", "", "(f(0, p2) + f(1, p3)) + (f(4, p7) + f(5, f(6, D)))"},
    {"", "f(0, D)", "f(1, f(0, D))", "f(0, f(1, f(2, D)))", "f(0, f(1, D)) + f(2, p3)",
     "f(0, f(1, f(2, f(3, f(4, D)))))", "f(0, f(2, p5)) + f(1, f(3, f(4, D)))",
     "(f(2, f(4, D)) + f(5, p6)) + f(0, f(1, p3))", ""}};
// Differs from the 4-output table for 4 and 5 taps alone, in the kShort and kRem rows; a change to
// the other entries applies to both tables.
const char* const kRowAvx2_2[4][9] = {
    {"", "p0", "f(0, p1)", "f(2, f(0, p1))", "f(1, f(2, f(3, p0)))", "f(4, f(1, f(2, f(3, p0))))",
     "f(4, f(0, f(1, f(2, f(3, p5)))))", "(f(2, p4) + f(5, p6)) + f(0, f(1, p3))", ""},
    {"", "", "", "", "", "", "", "", "(f(0, p2) + f(1, p3)) + (f(4, p7) + f(5, p6))"},
    {"", "", "", "", "", "", "", "", "(f(0, p2) + f(1, p3)) + (f(4, p7) + f(5, f(6, D)))"},
    {"", "f(0, D)", "f(1, f(0, D))", "f(0, f(1, f(2, D)))", "f(1, f(3, D)) + f(2, p0)",
     "f(4, D + f(1, f(2, f(3, p0))))", "f(0, f(2, p5)) + f(1, f(3, f(4, D)))",
     "(f(2, f(4, D)) + f(5, p6)) + f(0, f(1, p3))", ""}};

// The step that computes output x of a row: 8 while x < width rounded down
// to 8 (only for `wide` rows), then 4, 2, 1.
int rowStepAt(int x, int width, bool wide) {
    // A wide row of 15 takes columns 0 to 7 in a step of 8, 8 to 11 in a step of 4, 12 and 13 in a
    // step of 2, and 14 alone. If it is not wide, columns 0 to 11 all use steps of 4.
    if (wide && x < (width & ~7)) return 8;
    if (x < (width & ~3)) return 4;
    if (x < (width & ~1)) return 2;
    return 1;
}

// Picks the order by kernel part, tap count, step and build. The taps are numbered within the
// group, and d is the sum so far.
float rowGroup(RowKind kind, int n, int stepSize, bool fusedBuild, const float* taps, const float* x, float d) {
    std::string e;
    if (stepSize == 1) {
        // The single last output is unfused in the AVX2 build too, so this choice comes before the
        // test of fusedBuild.
        e = kRowAvxNarrow[kind][n];
        // With 3 taps the single output adds the outer two products first, where the table's order
        // starts with p0 + p1.
        if (n == 3 && kind == kShort) e = "(p0 + p2) + p1";
        if (n == 3 && kind == kRem) e = "(D + p1) + (p0 + p2)";
    } else if (!fusedBuild) {
        e = stepSize == 8 ? kRowAvx8[kind][n] : kRowAvxNarrow[kind][n];
    } else {
        e = stepSize == 8 ? kRowAvx2_8[kind][n] : stepSize == 4 ? kRowAvx2_4[kind][n] : kRowAvx2_2[kind][n];
    }
    return OrderExpr(e).eval(taps, x, d);
}

// row is the start of the source row, not the window of output x, because the step depends on
// where x lies in the row.
float rowModel(const float* K, int kw, const float* row, int x, int width, bool fusedBuild) {
    float taps[8], v = 0.f;
    auto group = [&](RowKind kind, int first, int n, bool wide) {
        // Taps are renumbered from 0 within the group, and the pixel pointer moves by the same
        // first, so tap and pixel stay paired.
        for (int t = 0; t < n; ++t) taps[t] = K[first + t];
        v = rowGroup(kind, n, rowStepAt(x, width, wide), fusedBuild, taps, row + x + first, v);
    };
    if (kw < 8) {
        // A single tap uses the 8-output step from width 8, while 2 to 7 taps need width 16. A
        // 3-tap kernel on 15 pixels thus runs in steps of 4, 2 and 1.
        group(kShort, 0, kw, kw == 1 ? width >= 8 : width >= 16);
        return v;
    }
    // Full groups use the 8-output step from width 8 on, so in one row of width 12 they can run at
    // a step of 8 where the remainder runs at 4.
    for (int j = 0; j < kw / 8; ++j) group(j == 0 ? kFirst : kAcc, 8 * j, 8, width >= 8);
    const int r = kw % 8;
    // The remainder is the last r taps: 17 taps split into 0 to 7, 8 to 15, and tap 16 by itself.
    if (r) group(kRem, kw - r, r, r == 1 ? width >= 8 : width >= 16);
    return v;
}

TEST_P(ColumnRowTest, RowFilterFollowsItsTables) {
    if (build() == kPrimTargetAvx512) GTEST_SKIP() << "the AVX-512 one-channel path has no row filter";
    typedef PrimStatus (*RowFn)(const float*, int32_t, float*, int32_t, int32_t, int32_t, const float*, int32_t);
    const RowFn fns[2] = {primFilterRow32fC1_avx, primFilterRow32fC1_avx2};
    Rng rng(32);
    int flip = 0;
    for (int kw : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 24, 25})
        for (int width : {8, 9, 10, 11, 12, 13, 14, 15, 16, 23, 24, 31, 40}) {
            const std::vector<float> K = randomKernel(kw, rng);
            const Reversed R(K);
            const int H = 3;
            // A row filter needs no extra rows, so the window has H rows and kw - 1 extra columns.
            Window win(width + kw - 1, H, width + kw + 2, (flip++ & 1) == 0, rng);
            CanaryDst dst(width, H, 4);
            fns[build() - 2](win.origin, win.step * 4, dst.roi(), dst.stepBytes(), width, H, R.last(), kw);
            ASSERT_TRUE(dst.frameIntact());
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < width; ++x)
                    ASSERT_TRUE(sameBits(dst.at(x, y), rowModel(K.data(), kw, win.at(0, y), x, width, fused())))
                        << "kw " << kw << " width " << width << " at " << x << "," << y;
        }
}

PRIM_INSTANTIATE_BUILDS(ColumnRowTest);

// ---------------------------------------------------------------- own loops and routes

// The own loops of the drivers, by build, from the row addresses they read.
float ownLoopModel(int build, const float* K, int kw, int kh, const float* win, ptrdiff_t step) {
    // Except for SSSE3 the order depends on the address of each window row. win must therefore
    // point into the memory the driver read, as a copy at another alignment could give other bits.
    float s = 0.f;
    if (build == kPrimTargetSsse3) {
        for (int r = 0; r < kh; ++r) {
            const float* row = win + r * step;
            // Starts at zero for each kernel row, while s runs on through all of them. Five taps
            // are added as s + p0 + p2, then (p1 + p3), then p4.
            float odd = 0.f;
            int j = 0;
            for (; j + 2 <= kw; j += 2) {
                s = s + K[r * kw + j] * row[j];
                odd = odd + K[r * kw + j + 1] * row[j + 1];
            }
            s = s + odd;
            if (kw & 1) s = s + K[r * kw + j] * row[j];
        }
        return s;
    }
    if (build == kPrimTargetSse4) {
        // The eight lane sums run on over all kernel rows and are folded into s once, at the end.
        float A[4] = {}, B[4] = {};
        for (int r = 0; r < kh; ++r) {
            const float* row = win + r * step;
            const uintptr_t a = reinterpret_cast<uintptr_t>(row);
            // Taps before the first 16-byte boundary, 0 to 3. A row at an address that ends in 4
            // gives 3.
            const int p = int(((16 - (a & 15)) & 15) / 4);
            int j = 0;
            // Blocks need the leading taps and at least 8 more. With p = 3 a 12-tap row is 3
            // single taps, one block and 1 single tap, but a 9-tap row is all single.
            if (kw >= 8 && kw >= p + 8) {
                for (; j < p; ++j) s = s + K[r * kw + j] * row[j];
                for (; j + 8 <= kw; j += 8)
                    for (int l = 0; l < 4; ++l) {
                        A[l] = A[l] + K[r * kw + j + l] * row[j + l];
                        B[l] = B[l] + K[r * kw + j + 4 + l] * row[j + 4 + l];
                    }
            }
            // Takes the taps after the last block, or the whole row when no block fits.
            for (; j < kw; ++j) s = s + K[r * kw + j] * row[j];
        }
        // Lanes 0 and 2 are paired, then 1 and 3, and s comes last. Another pairing would round
        // differently.
        return s + (((A[0] + B[0]) + (A[2] + B[2])) + ((A[1] + B[1]) + (A[3] + B[3])));
    }
    // AVX and AVX2: 16-tap blocks into two 8-lane sums.
    const bool fma = build == kPrimTargetAvx2;
    // As in the SSE4 order, these sums are kept from row to row and folded after the last one.
    float V1[8] = {}, V2[8] = {};
    for (int r = 0; r < kh; ++r) {
        const float* row = win + r * step;
        const uintptr_t a = reinterpret_cast<uintptr_t>(row);
        const int p = int(((32 - (a & 31)) & 31) / 4);
        // A start of -1 means that the row has no 16-tap block and is summed tap by tap.
        int j = 0, start = -1;
        // From 16 to 56 taps the fused build starts its blocks at tap 0 whatever the alignment;
        // from 57 on it first goes to a 32-byte boundary, as the AVX build does from 16 taps. In
        // the AVX build 17 taps with p = 1 still hold a block, but with p = 2 they do not.
        if (fma && kw >= 16 && kw < 57)
            start = 0;
        else if (kw >= 16 && kw - p >= 16)
            start = p;
        if (start >= 0) {
            for (; j < start; ++j) s = s + K[r * kw + j] * row[j];
            for (; j + 16 <= kw; j += 16)
                for (int l = 0; l < 8; ++l) {
                    if (fma) {
                        V1[l] = std::fma(K[r * kw + j + l], row[j + l], V1[l]);
                        V2[l] = std::fma(K[r * kw + j + 8 + l], row[j + 8 + l], V2[l]);
                    } else {
                        V1[l] = V1[l] + K[r * kw + j + l] * row[j + l];
                        V2[l] = V2[l] + K[r * kw + j + 8 + l] * row[j + 8 + l];
                    }
                }
        }
        // Taps outside the blocks are rounded products added to s, in the fused build as well.
        for (; j < kw; ++j) s = s + K[r * kw + j] * row[j];
    }
    float V[8];
    // The two vectors are added lane by lane first, and then the lower and upper four lanes meet
    // in the fold.
    for (int l = 0; l < 8; ++l) V[l] = V1[l] + V2[l];
    return s + (((V[0] + V[4]) + (V[2] + V[6])) + ((V[1] + V[5]) + (V[3] + V[7])));
}

// Has no SetUp of its own, since the route test applies to every build.
class DriverRouteTest : public PrimBuildTest {};

// The drivers' own loops, with the window at every 4-byte offset that moves
// their blocks.
TEST_P(DriverRouteTest, OwnLoopsFollowTheirBuildsOrder) {
    if (build() == kPrimTargetAvx512) GTEST_SKIP() << "the AVX-512 driver has no own loop";
    std::vector<int> kws;
    // Each list lies around the limits in ownLoopModel: 7 and 8 taps for SSE4, 15 and 16 for AVX,
    // 56 and 57 for AVX2, and both even and odd counts for SSSE3.
    switch (build()) {
        case kPrimTargetSsse3: kws = {1, 2, 3, 8, 9}; break;
        case kPrimTargetSse4: kws = {3, 7, 8, 9, 12, 17}; break;
        case kPrimTargetAvx: kws = {3, 15, 16, 17, 40}; break;
        default: kws = {16, 17, 56, 57, 60}; break;
    }
    // Alignment repeats every 16 bytes for the SSE loops and every 32 for the AVX ones, which
    // makes 4 or 8 offsets to try.
    const int period = build() <= kPrimTargetSse4 ? 16 : 32;
    Rng rng(41);
    for (int kw : kws)
        for (int kh : {1, 3}) {
            const std::vector<float> K = randomKernel(kw * kh, rng);
            Conv conv(build(), K, kw, kh, PrimSize{64, 64});
            ASSERT_EQ(conv.status, kPrimOk);
            // These widths keep the driver in its own loops. In the route test 3 taps still use
            // them at width 11 but not at 12, and the AVX builds leave them at width 8.
            const int width = build() <= kPrimTargetSse4 ? kw + 8 : 7;
            const int height = 3;
            // A step of this kind gives every row the same alignment, so one offset describes the
            // whole window.
            const int step = ((width + kw + 8) + 7) & ~7;  // a multiple of 32 bytes
            for (int offset = 0; offset < period; offset += 4) {
                std::vector<float> store(size_t(step) * (height + kh) + 64);
                // Moves up to a 64-byte boundary, so that offset alone decides the alignment of
                // the first window.
                float* base = store.data() + ((64 - (reinterpret_cast<uintptr_t>(store.data()) & 63)) & 63) / 4;
                float* origin = base + offset / 4;
                for (int i = 0; i < step * (height + kh - 1); ++i) origin[i] = rng.uniform(-2.f, 2.f);
                CanaryDst dst(width, height, 4);
                // The driver is handed the pixel under the kernel's anchor and reaches back from
                // it. Output (0, 0) therefore has its window at origin: 8 taps give ax = 3, and 3
                // rows give ay = 1.
                const int ax = (kw - 1) / 2, ay = (kh - 1) / 2;
                PRIM_VARIANTS(primFilterDriver32fC1)
                [build()](origin + ay * step + ax, step * 4, dst.roi(), dst.stepBytes(), width, height, conv.aligned(),
                          nullptr);
                ASSERT_TRUE(dst.frameIntact());
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        ASSERT_TRUE(sameBits(dst.at(x, y),
                                             ownLoopModel(build(), K.data(), kw, kh, origin + y * step + x, step)))
                            << "kw " << kw << " kh " << kh << " offset " << offset << " at " << x << "," << y;
            }
        }
}

// Which route a block takes, shown by the model that it matches bit for bit.
TEST_P(DriverRouteTest, BlockWidthAndKernelShapeChooseTheRoute) {
    enum Route { kOwn, kTree, kRow, kColumn, kLane };
    // One expected route for both SSE builds, one for AVX and AVX2, and one for AVX-512.
    struct Case {
        PrimSize kernel;
        int width;
        Route sse, avx, avx512;
    };
    // Cases come in neighbours around a limit. For 3x3 the SSE builds change between widths 11 and
    // 12 and the AVX builds between 7 and 8. From width 8 the AVX builds send one-row kernels, 1x1
    // included, to the row filter and one-column kernels to the column filter.
    const Case cases[] = {
        {{3, 3}, 11, kOwn, kTree, kLane},  {{3, 3}, 12, kTree, kTree, kLane}, {{5, 2}, 13, kOwn, kTree, kLane},
        {{5, 2}, 14, kTree, kTree, kLane}, {{3, 3}, 7, kOwn, kOwn, kLane},    {{3, 3}, 8, kOwn, kTree, kLane},
        {{5, 1}, 7, kOwn, kOwn, kLane},    {{5, 1}, 8, kOwn, kRow, kLane},    {{1, 1}, 8, kOwn, kRow, kLane},
        {{1, 1}, 10, kTree, kRow, kLane},  {{1, 5}, 8, kOwn, kColumn, kLane}, {{1, 5}, 7, kOwn, kOwn, kLane},
        {{9, 4}, 40, kTree, kTree, kLane},
    };
    Rng rng(42);
    for (const Case& c : cases) {
        const Route route = build() <= kPrimTargetSse4 ? c.sse : build() <= kPrimTargetAvx2 ? c.avx : c.avx512;
        const int kw = c.kernel.width, kh = c.kernel.height;
        const std::vector<float> K = randomKernel(kw * kh, rng);
        Conv conv(build(), K, kw, kh, PrimSize{64, 64});
        ASSERT_EQ(conv.status, kPrimOk);
        const int height = 5, step = c.width + kw + 5;
        std::vector<float> src(size_t(step) * (height + kh));
        for (float& v : src) v = rng.uniform(-2.f, 2.f);
        CanaryDst dst(c.width, height, 4);
        const int ax = (kw - 1) / 2, ay = (kh - 1) / 2;
        PRIM_VARIANTS(primFilterDriver32fC1)
        [build()](src.data() + ay * step + ax, step * 4, dst.roi(), dst.stepBytes(), c.width, height, conv.aligned(),
                  nullptr);
        ASSERT_TRUE(dst.frameIntact());
        const Reversed R(K);
        bool differs = false;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const float* win = src.data() + y * step + x;
                float want = 0.f;
                switch (route) {
                    case kOwn: want = ownLoopModel(build(), K.data(), kw, kh, win, step); break;
                    case kTree: want = rsModel(K.data(), kw, kh, win, step, true, 0.f); break;
                    case kRow:
                        // Takes the start of the source row and x, where the other window models
                        // take win, since the order changes along the row.
                        want = rowModel(K.data(), kw, src.data() + y * step, x, c.width, build() >= kPrimTargetAvx2);
                        break;
                    case kColumn:
                        want =
                            colModel(K.data(), kh, src.data() + y * step, step, x, c.width, build() >= kPrimTargetAvx2);
                        break;
                    // Needs the position and the ROI size as well, because single rows and full
                    // blocks can use another tap order.
                    case kLane: want = laneModel(K.data(), kw, kh, win, step, x, y, c.width, height); break;
                }
                ASSERT_TRUE(sameBits(dst.at(x, y), want))
                    << "kernel " << kw << "x" << kh << " width " << c.width << " at " << x << "," << y;
                // Another route would have given other bits somewhere.
                const float other = route == kOwn
                                        ? rsModel(K.data(), kw, kh, win, step, true, 0.f)
                                        : ownLoopModel(build() == 4 ? 3 : build(), K.data(), kw, kh, win, step);
                // ownLoopModel has no AVX-512 order, so that build is compared with the AVX2 one.
                // One differing pixel is enough, as many sums round to the same bits in both
                // orders.
                differs = differs || !sameBits(other, want);
            }
        // A one-wide kernel sums in the same order on both roads.
        if (kw > 1 && kw * kh > 2) {
            // Without this a pass could mean that the data does not tell the routes apart. Kernels
            // of two taps or fewer are left out, since a plain sum of two products has the same
            // bits in either order.
            EXPECT_TRUE(differs) << "kernel " << kw << "x" << kh << " width " << c.width;
        }
    }
}

PRIM_INSTANTIATE_BUILDS(DriverRouteTest);

}  // namespace
