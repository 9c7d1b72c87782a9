// The passes of every build called directly: end builders, row passes (with
// anchors the run never passes), column passes, the N-tap interior routines,
// and the orders of operations written out term by term.
#include <cmath>
#include <functional>

#include "tests/prims/gauss/gauss_model.h"
#include "tests/prims/gauss/gauss_test_support.h"

namespace {

using namespace gauss_test;
namespace gm = gauss_model;

// Checks blur building blocks bit for bit against a reference model, with build() 0 to 4 picking
// the SSSE3, SSE4, AVX, AVX2 or AVX-512 variant. A test makes samples and weights, wraps the
// weights in BuildWeights, runs a pass, and gives the model the same samples, the plain weights
// and what steers the rounding order, such as output position, width or destination address. Float
// addition is not associative, so a sum taken in another order can fail. Canaries catch stray
// writes; guarded images and NaN padding expose stray reads. The null-row test at the end stands
// apart and calls the SSSE3 routines directly.
constexpr uint32_t kCanary = 0x7FC0BEEFu;

// Fixture that turns a kernel length into the matching routine of the build under test. Lengths 3
// and 5 have end builders and column passes of their own and other lengths share the N-tap ones,
// while row passes go through one dispatcher that takes k itself.
class GaussPassTest : public PrimBuildTest {
protected:
    using EndsFn = int32_t (*)(const float*, float*, int32_t, int32_t, int32_t, int32_t, float);
    // The three end builders share one signature, so k is still passed to the 3- and 5-tap
    // versions; it must equal the k used here to pick the function.
    EndsFn Ends(int k) {
        if (k == 3) return PRIM_VARIANTS(primGaussBlurRowEnds3Tap32f)[build()];
        if (k == 5) return PRIM_VARIANTS(primGaussBlurRowEnds5Tap32f)[build()];
        return PRIM_VARIANTS(primGaussBlurRowEndsNTap32f)[build()];
    }
    // Runs the build's row-pass dispatcher on `rows` source rows of `src`
    // (step in floats) into destination rows with canaries after them.
    std::vector<std::vector<float>> RowPass(const float* src, int step, int w, int rows, const BuildWeights& wt, int k,
                                            int anchor, int border, float value, int dstOffset, bool* canaries) {
        std::vector<Aligned> store;
        std::vector<float*> dst;
        for (int i = 0; i < rows; ++i) {
            // Pointers into earlier entries are kept in dst while store grows, so an Aligned has
            // to keep its buffer when the vector moves it. The 64 spare floats hold the offset in
            // front and the 8 canaries behind.
            store.emplace_back(size_t(w) + 64);
            float* d = store.back().at(size_t(dstOffset));
            // Read as a float the canary is a NaN, which does not equal even itself, so it is
            // written with memcpy and later compared through Bits. The row itself is filled too,
            // so an output the pass leaves out shows up as a mismatch.
            for (int x = -dstOffset; x < w + 8; ++x) std::memcpy(d + x, &kCanary, 4);
            dst.push_back(d);
        }
        int32_t work = 0;
        PRIM_VARIANTS(primGaussBlurRowWorkSize32fC1)[build()](PrimSize{w, 1}, k, &work);
        std::vector<uint8_t> area(size_t(work) + 64);
        // The source step goes in as bytes, hence 4 * step. The work area starts 16, 20 or 24
        // bytes into its buffer depending on w % 3, so the pass cannot count on one fixed
        // alignment for it; the 64 extra bytes cover that shift.
        EXPECT_EQ(kPrimOk, PRIM_VARIANTS(primGaussBlurRowPass32fC1)[build()](
                               src, 4 * step, dst.data(), PrimSize{w, rows}, wt.ptr, k, anchor, border,
                               area.data() + 16 + (w % 3) * 4, value));
        std::vector<std::vector<float>> out;
        *canaries = true;
        for (int i = 0; i < rows; ++i) {
            out.emplace_back(dst[size_t(i)], dst[size_t(i)] + w);
            for (int x = -dstOffset; x < 0; ++x) *canaries &= Bits(dst[size_t(i)][x]) == kCanary;
            for (int x = w; x < w + 8; ++x) *canaries &= Bits(dst[size_t(i)][x]) == kCanary;
        }
        return out;
    }
    // Unlike the source step of the row pass, step counts floats here. The 3- and 5-tap routines
    // get no length argument, so w must hold exactly that many taps, and rows must hold
    // size.height + k - 1 pointers.
    PrimStatus ColumnPass(const float* const* rows, float* dst, int step, PrimSize size, const float* w, int k) {
        if (k == 3) return PRIM_VARIANTS(primGaussBlurColumnPass3Tap32f)[build()](rows, dst, step, size, w);
        if (k == 5) return PRIM_VARIANTS(primGaussBlurColumnPass5Tap32f)[build()](rows, dst, step, size, w);
        return PRIM_VARIANTS(primGaussBlurColumnPassNTap32f)[build()](rows, dst, step, size, w, k);
    }
};

TEST_P(GaussPassTest, EndBuildersFollowTheBorderRules) {
    // s[-3 .. 12] = -3 .. 12, so every value names the pixel it came from.
    float row[16];
    for (int i = 0; i < 16; ++i) row[i] = float(i - 3);
    const float* s = row + 3;
    struct Case {
        int k, a, w, border;
        // Expected return value: where the caller goes on reading in the work buffer. It is a when
        // w < k, and a + k - 1 when w >= k, because the first k - 1 samples then lie between the
        // left extension and the right part. For k 7, a 3, w 8 that gives 3 + 6 = 9.
        int index;
        std::vector<float> left, right;  // e(-a) .. e(-1), e(w) .. e(w + R - 1)
    };
    // Border 3 mirrors without repeating the edge pixel: with w 3, e(-4) .. e(-1) are 0, 1, 2, 1.
    // Border 6 gives the constant 9, and 240 takes the real neighbours on both sides. Bit 0x40
    // makes the left neighbours real and 0x80 the right ones, and the mirror of the other side
    // then runs on into them: for 0x43 with w 2, e(2) .. e(4) are 0, -1, -2. The bits of 0x30
    // leave the constant border as it is.
    const Case cases[] = {
        {7, 3, 8, 1, 9, {}, {}},
        {7, 3, 6, 1, 3, {}, {}},
        {5, 2, 5, 1, 6, {}, {}},
        {5, 2, 4, 1, 2, {}, {}},
        {3, 1, 3, 1, 3, {}, {}},
        {3, 1, 5, 3, 3, {1}, {3}},
        {3, 1, 2, 1, 1, {}, {}},
        {3, 1, 1, 1, 1, {0}, {0}},
        {9, 4, 3, 3, 4, {0, 1, 2, 1}, {1, 0, 1, 2}},
        {5, 2, 2, 3, 2, {0, 1}, {0, 1}},
        {7, 3, 2, 0x43, 3, {-3, -2, -1}, {0, -1, -2}},
        {7, 3, 2, 0x83, 3, {3, 2, 1}, {2, 3, 4}},
        {7, 3, 1, 3, 3, {0, 0, 0}, {0, 0, 0}},
        {7, 3, 1, 1, 3, {0, 0, 0}, {0, 0, 0}},
        {5, 2, 3, 6, 2, {9, 9}, {9, 9}},
        {5, 2, 3, 240, 2, {-2, -1}, {3, 4}},
        {5, 2, 3, 0x36, 2, {9, 9}, {9, 9}},
        {3, 0, 3, 3, 2, {}, {1, 0}},
        {3, 2, 3, 3, 4, {2, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << " a " << c.a << " w " << c.w << " border " << c.border);
        std::vector<float> work(64, -100.0f);
        const int index = Ends(c.k)(s, work.data(), c.w, c.k, c.a, c.border, 9.0f);
        EXPECT_EQ(c.index, index);
        // Cases with both lists empty check the returned index alone. A case with one empty list
        // has its anchor at an end of the kernel, so that side has no extension: a is 0 on the
        // left, or r below is 0 on the right.
        if (c.left.empty() && c.right.empty()) continue;
        for (size_t i = 0; i < c.left.size(); ++i) EXPECT_EQ(c.left[i], work[i]) << "left " << i;
        const int r = c.k - 1 - c.a;
        // The right extension follows the left one and the copied samples. A row shorter than the
        // kernel is copied once, giving a + w; a longer one contributes its first and its last k -
        // 1 samples. For k 3, a 1, w 5 the place is 1 + 2 + 2 = 5, and for k 9, a 4, w 3 it is 4 +
        // 3 = 7.
        const size_t rightAt = size_t(c.a + std::min(c.w, c.k - 1) + (c.w >= c.k ? c.k - 1 : 0));
        for (int i = 0; i < r; ++i) EXPECT_EQ(c.right[size_t(i)], work[rightAt + size_t(i)]) << "right " << i;
    }
}

TEST_P(GaussPassTest, EndBuildersMatchTheModelForEveryWidthAndBorder) {
    const std::vector<float> data = RandomFloats(200, 3);
    // The 60 floats before s and the 100 beyond the widest row leave room for real neighbours, of
    // which at most k - 1 = 32 are needed on a side.
    const float* s = data.data() + 60;
    for (int k : {3, 5, 7, 9, 17, 33}) {
        // Anchors 0 and k - 1 put the whole extension on one side of the row, k / 2 splits it
        // evenly.
        for (int a : {0, k / 2, k - 1}) {
            for (int border : {1, 3, 6, 0x13, 0x43, 0x83, 0xC3, 0x41, 0x86, 240, 0xF3}) {
                for (int w = 1; w <= 40; ++w) {
                    int expectedIndex = 0;
                    const std::vector<float> expected = gm::EndBuffer(s, w, k, a, border, 0.5f, &expectedIndex);
                    // Eight floats more than the model's buffer, prefilled with -100, show whether
                    // the builder writes past the length the model gives.
                    std::vector<float> work(expected.size() + 8, -100.0f);
                    ASSERT_EQ(expectedIndex, Ends(k)(s, work.data(), w, k, a, border, 0.5f));
                    for (size_t i = 0; i < expected.size(); ++i)
                        ASSERT_EQ(Bits(expected[i]), Bits(work[i]))
                            << "k " << k << " a " << a << " border " << border << " w " << w << " at " << i;
                    for (size_t i = expected.size(); i < work.size(); ++i) ASSERT_EQ(-100.0f, work[i]);
                }
            }
        }
    }
}

TEST_P(GaussPassTest, RowPassesMatchTheBuildsModel) {
    // The base build runs twice, once with a huge cache reported and once with none known, because
    // its model takes fits as an input to the order of operations. The other builds run with fits
    // 0 alone. The facts object has to stay alive for the whole iteration, as the passes run under
    // it.
    const int fitsCases = build() == 0 ? 2 : 1;
    for (int fits = 0; fits < fitsCases; ++fits) {
        ScopedCacheFacts facts(fits ? 1 << 30 : -1, fits ? kPrimOk : kPrimWarnNoCpuSupport);
        for (int k : {3, 5, 7, 9, 15, 17, 33, 57, 59}) {
            std::vector<int> anchors = {k / 2};
            if (k <= 5) anchors = {0, k / 2, k - 1};
            std::vector<std::vector<float>> weightSets = {InitWeights(build(), k, 0.3f * float(k))};
            // Random weights are not mirror images of each other, so short kernels are also tried
            // without the symmetry a Gaussian has. Longer kernels use the initialised weights and
            // the centre anchor.
            if (k <= 5) weightSets.push_back(RandomFloats(size_t(k), uint32_t(k), 0.0f, 0.5f));
            for (const std::vector<float>& plain : weightSets) {
                const BuildWeights wt(build(), plain);
                for (int a : anchors) {
                    for (int border : {1, 3, 6, 0x13, 0x46, 0x83, 0xC1, 240, 0x16}) {
                        for (int w : {1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 13, 14, 16, 17,
                                      18, 20, 31, 32, 33, 40, 41, 42, 43, 56, 57, 58, 64, 100}) {
                            // Each row has k floats of real data on both sides, enough for borders
                            // that read neighbours, since an extension is at most k - 1 long. The
                            // 3 extra floats make up for srcOffset, which can be up to 3.
                            const int margin = k, step = w + 2 * margin + 3;
                            const std::vector<float> data = RandomFloats(size_t(step * 4), uint32_t(w * 100 + k));
                            // Both offsets change with the case, so source and destination take
                            // different alignments independently. The destination offset matters
                            // for the expected bits as well and goes to the model in bytes: w 5
                            // with border 0x46 gives (5 + 70) % 4 = 3 floats, or 12 bytes.
                            const int srcOffset = (w + a) % 4, dstOffset = (w + border) % 4;
                            const float* src = data.data() + margin + srcOffset;
                            bool canaries = false;
                            const auto out = RowPass(src, step, w, 3, wt, k, a, border, 0.25f, dstOffset, &canaries);
                            SCOPED_TRACE(testing::Message() << "fits " << fits << " k " << k << " a " << a << " border "
                                                            << border << " w " << w);
                            EXPECT_TRUE(canaries);
                            for (int i = 0; i < 3; ++i) {
                                // The destination rows are 64-byte aligned plus their offset.
                                const std::vector<float> expected =
                                    gm::Row(gm::RowCall{build(), src + i * step, w, k, a, border, 0.25f, plain.data(),
                                                        fits, uintptr_t(4 * dstOffset)});
                                for (int x = 0; x < w; ++x)
                                    ASSERT_EQ(Bits(expected[size_t(x)]), Bits(out[size_t(i)][size_t(x)]))
                                        << "row " << i << " x " << x;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST_P(GaussPassTest, RowPassesReadNothingBesideTheirRows) {
    struct Shape {
        int k, w;
    };
    const Shape shapes[] = {{3, 9}, {3, 41}, {3, 1}, {5, 10}, {5, 43}, {5, 3}, {7, 33}, {9, 20}, {57, 57}, {9, 100}};
    for (const Shape& sh : shapes) {
        const int r = sh.k / 2;
        const BuildWeights wt(build(), InitWeights(build(), sh.k, 1.0f));
        for (int border : {1, 3, 6, 0x43, 0x83, 240}) {
            for (bool atPageEnd : {true, false}) {
                SCOPED_TRACE(testing::Message() << "k " << sh.k << " w " << sh.w << " border " << border);
                // Neighbours are made readable just on the sides the border flags declare to be in
                // memory. For 240 both bits are set and r pixels are opened left and right; for 1,
                // 3 and 6 the pass has to manage with the row itself.
                const int left = border & 0x40 ? r : 0, right = border & 0x80 ? r : 0;
                GuardedImage img(sh.w, 4, 0, 0, left, right, atPageEnd);
                std::mt19937 gen(uint32_t(sh.k + border));
                std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
                for (int y = 0; y < 4; ++y)
                    for (int x = -left; x < sh.w + right; ++x) img.row(y)[x] = dist(gen);
                bool canaries = false;
                const auto out =
                    RowPass(img.region(), img.step() / 4, sh.w, 4, wt, sh.k, r, border, 0.5f, 1, &canaries);
                EXPECT_TRUE(canaries);
                // Samples, weights and the border constant are finite and small, so their sums
                // cannot be NaN. One in the output means that a value from somewhere else entered
                // the arithmetic. The values themselves are compared in the model test above.
                for (int i = 0; i < 4; ++i)
                    for (int x = 0; x < sh.w; ++x) ASSERT_FALSE(std::isnan(out[size_t(i)][size_t(x)])) << i << "," << x;
            }
        }
    }
}

TEST_P(GaussPassTest, ColumnPassesMatchTheBuildsModel) {
    std::mt19937 gen(11);
    for (int k : {3, 5, 7, 9, 17, 33}) {
        std::vector<std::vector<float>> weightSets = {InitWeights(build(), k, 0.3f * float(k)),
                                                      RandomFloats(size_t(k), uint32_t(k), 0.0f, 0.5f)};
        if (k == 3) {
            // These two sets differ in the last weight alone, by a few float steps above 0.25. A
            // pass that took nearly equal outer weights for equal could show up here as a
            // difference in bits.
            weightSets.push_back({0.25f, 0.5f, 0.25f});
            weightSets.push_back({0.25f, 0.5f, 0.2500001f});
        }
        if (k == 5) weightSets.push_back({0.1f, 0.2f, 0.4f, 0.3f, 0.1f});  // w0 = w4 alone
        for (const std::vector<float>& plain : weightSets) {
            const BuildWeights wt(build(), plain, 16 * (size_t(k) % 2));
            for (int w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 23, 24, 31, 32, 33, 40, 47, 48, 63, 100}) {
                // With 0 rows the pass must still return kPrimOk, and the canary scan below then
                // demands that no float of the buffer has changed.
                for (int n : {0, 1, 3}) {
                    SCOPED_TRACE(testing::Message() << "k " << k << " w " << w << " rows " << n);
                    std::vector<Aligned> store;
                    std::vector<const float*> rows;
                    // Output row y combines rows[y] .. rows[y + k - 1], so n outputs need n + k -
                    // 1 pointers. For n 3 and k 5 that is 7, the last output using rows 2 to 6.
                    for (int i = 0; i < n + k - 1; ++i) {
                        store.emplace_back(size_t(w) + 32);
                        // Every source row gets its own random offset of 0 to 7 floats, so the
                        // rows of one window are mostly aligned differently from each other.
                        float* p = store.back().at(gen() % 8);
                        const std::vector<float> v = RandomFloats(size_t(w), gen());
                        std::copy(v.begin(), v.end(), p);
                        // Reading a little past the width is tolerated, as the memory is there,
                        // but a NaN that reaches a result breaks the bit comparison.
                        for (int x = w; x < w + 8; ++x) p[x] = std::nanf("");
                        rows.push_back(p);
                    }
                    // The step leaves five floats between output rows, which have to keep their
                    // canaries just like the space before and after the image.
                    const int step = w + 5, offset = int(gen() % 8);
                    Aligned out(size_t(step * (n + 1)) + 16);
                    float* dst = out.at(size_t(offset));
                    for (size_t i = 0; i < out.raw.size(); ++i) std::memcpy(&out.raw[i], &kCanary, 4);
                    ASSERT_EQ(kPrimOk, ColumnPass(rows.data(), dst, step, PrimSize{w, n}, wt.ptr, k));
                    for (int y = 0; y < n; ++y) {
                        for (int x = 0; x < w; ++x) {
                            float p[64];
                            for (int t = 0; t < k; ++t) p[t] = rows[size_t(y + t)][x];
                            ASSERT_EQ(Bits(gm::Column(build(), p, plain.data(), k, x, w)), Bits(dst[y * step + x]))
                                << "row " << y << " column " << x;
                        }
                    }
                    for (size_t i = 0; i < out.raw.size(); ++i) {
                        const int64_t j = reinterpret_cast<float*>(&out.raw[i]) - dst;
                        // Skips floats that belong to an output row. With w 4, step 9 and n 3, j =
                        // 13 is row 1, column 4, so it lies in the gap and must be untouched. The
                        // test for j >= 0 has to come first: division truncates toward zero, so j
                        // = -1 would otherwise pass as row 0.
                        if (j >= 0 && j / step < n && j % step < w) continue;
                        ASSERT_EQ(kCanary, Bits(out.raw[i])) << "written outside the rows at " << j;
                    }
                }
            }
        }
    }
}

// Streaming stores (SSE builds) and alignment-dependent moves change no value.
TEST_P(GaussPassTest, ColumnPassValuesDoNotDependOnSizeOrAlignment) {
    for (int k : {3, 5, 9}) {
        const BuildWeights wt(build(), InitWeights(build(), k, 1.4f));
        // In bytes the larger row is 512 KiB and the smaller one 4 bytes less, so the same check
        // runs on both sides of that size.
        for (int w : {131071, 131072}) {
            // -1 leaves all source rows aligned; 0 and k - 1 move the first or the last row of the
            // window by one float. A build that looks at only some of the pointers when choosing
            // its moves would be caught by one of them.
            for (int misaligned : {-1, 0, k - 1}) {
                SCOPED_TRACE(testing::Message() << "k " << k << " w " << w << " misaligned row " << misaligned);
                std::vector<Aligned> store;
                std::vector<const float*> rows;
                for (int i = 0; i < k; ++i) {
                    store.emplace_back(size_t(w) + 16);
                    float* p = store.back().at(i == misaligned ? 1 : 0);
                    const std::vector<float> v = RandomFloats(size_t(w), uint32_t(i));
                    std::copy(v.begin(), v.end(), p);
                    rows.push_back(p);
                }
                Aligned out(size_t(w) + 16);
                ASSERT_EQ(kPrimOk, ColumnPass(rows.data(), out.at(0), w, PrimSize{w, 1}, wt.ptr, k));
                // Sampling keeps the test short on rows this long. Since 97 is 6 * 16 + 1, each
                // sample falls one lane further in a 16-float vector, so all lane positions are
                // visited.
                for (int x = 0; x < w; x += 97) {
                    float p[16];
                    for (int t = 0; t < k; ++t) p[t] = rows[size_t(t)][x];
                    ASSERT_EQ(Bits(gm::Column(build(), p, wt.plain.data(), k, x, w)), Bits(out.at(0)[x])) << x;
                }
            }
        }
    }
}

TEST_P(GaussPassTest, InteriorRoutinesMatchTheModelAndStayInTheirRows) {
    if (build() == 0) GTEST_SKIP() << "the base build has no interior routine";
    for (int k : {7, 9, 15, 21}) {
        const std::vector<float> plain = InitWeights(build(), k, 0.3f * float(k));
        const BuildWeights wt(build(), plain);
        // Counts from 1 to 41 go through block sizes and their remainders. The model gets both i
        // and c, since the order of operations for an output depends on where it falls in the row,
        // not just on its window.
        for (int c = 1; c <= 41; ++c) {
            for (int dstOffset : {0, 1, 2, 3}) {
                SCOPED_TRACE(testing::Message() << "k " << k << " count " << c << " dst +" << dstOffset);
                // The last sample the routine may read ends its page.
                GuardedImage src(c + k - 1, 1, 0, 0, 0, 0, true);
                const std::vector<float> v = RandomFloats(size_t(c + k - 1), uint32_t(c));
                std::copy(v.begin(), v.end(), src.row(0));
                Aligned out(size_t(c) + 32);
                float* dst = out.at(size_t(dstOffset));
                for (int x = -dstOffset; x < c + 8; ++x) std::memcpy(dst + x, &kCanary, 4);
                switch (build()) {
                    case 1: primGaussBlurRowInteriorNTap32f_sse4(src.row(0), dst, c, wt.ptr, k); break;
                    case 2: primGaussBlurRowInteriorNTap32f_avx(src.row(0), dst, c, wt.ptr, k); break;
                    case 3: primGaussBlurRowInteriorNTap32f_avx2(src.row(0), dst, c, wt.ptr, k); break;
                    default: primGaussBlurRowInteriorNTap32f_avx512(src.row(0), dst, c, wt.ptr, k); break;
                }
                for (int i = 0; i < c; ++i) {
                    const float* x = src.row(0) + i;
                    float expected;
                    switch (build()) {
                        // The SSE4 model alone takes the destination address, so for that build
                        // the four values of dstOffset can expect different bits for the same
                        // output. The other models depend on position and count.
                        case 1: expected = gm::Sse4Interior(x, plain.data(), k, i, c, uintptr_t(4 * dstOffset)); break;
                        case 2: expected = gm::AvxInterior(x, plain.data(), k, i, c); break;
                        case 3: expected = gm::Avx2Interior(x, plain.data(), k, i, c); break;
                        default: expected = gm::Avx512Interior(x, plain.data(), k, i, c); break;
                    }
                    ASSERT_EQ(Bits(expected), Bits(dst[i])) << "output " << i;
                }
                for (int x = -dstOffset; x < 0; ++x) EXPECT_EQ(kCanary, Bits(dst[x]));
                for (int x = c; x < c + 8; ++x) EXPECT_EQ(kCanary, Bits(dst[x]));
            }
        }
    }
}

TEST_P(GaussPassTest, PointerAlignmentTest) {
    alignas(64) static float data[64];
    // Required alignment in bytes: 16 for the SSSE3 and SSE4 builds, 32 from AVX on.
    const int bytes = build() <= 1 ? 16 : 32;
    auto test = [&](const float* const* p, int n) {
        switch (build()) {
            case 0: return primPtrsMisaligned16_ssse3(p, n);
            case 1: return primPtrsMisaligned16_sse4(p, n);
            case 2: return primPtrsMisaligned32_avx(p, n);
            case 3: return primPtrsMisaligned32_avx2(p, n);
            default: return primPtrsMisaligned32_avx512(p, n);
        }
    };
    // The first three pointers are multiples of the required alignment. The fourth lies 16 bytes
    // in, which is fine for a 16-byte test and misaligned for a 32-byte one, hence the two
    // expected results below.
    const float* ptrs[4] = {data, data + bytes / 4, data + 2 * bytes / 4, data + 4};
    EXPECT_EQ(0, test(ptrs, 3));
    EXPECT_EQ(build() <= 1 ? 0 : 1, test(ptrs, 4));
    const float* odd[2] = {data, data + 1};
    EXPECT_EQ(1, test(odd, 2));
    // With n 1 the misaligned second pointer must be ignored, and a count of zero or less has to
    // yield 0.
    EXPECT_EQ(0, test(odd, 1));
    EXPECT_EQ(0, test(odd, 0));
    EXPECT_EQ(0, test(odd, -3));
}

// A few outputs per build written out term by term, so that the models
// above are checked against the stated orders and not only against the code.
TEST_P(GaussPassTest, OrdersAsWrittenOut) {
    std::vector<float> w = RandomFloats(64, 5, 0.01f, 0.3f);
    const BuildWeights wt(build(), w);
    // Width 33 with 7 taps has 33 - 6 = 27 interior outputs, numbered 0 to 26; the base build with
    // 9 taps has 25.
    const int k = build() == 0 ? 9 : 7;
    const int width = 33;
    const std::vector<float> src = RandomFloats(64, 6);
    bool canaries = false;
    std::vector<float> plain(w.begin(), w.begin() + k);
    const BuildWeights kw(build(), plain);
    const auto out = RowPass(src.data(), 64, width, 1, kw, k, k / 2, 6, 0.0f, 0, &canaries)[0];
    // P rounds its product before anything is added, whereas Fu multiplies and adds with a single
    // rounding. The sums below are right only if the compiler does not fuse a P with the addition
    // that follows it.
    auto P = [&](int x, int t) { return w[size_t(t)] * src[size_t(x - k / 2 + t)]; };
    auto Fu = [&](int x, int t, float s) { return std::fma(w[size_t(t)], src[size_t(x - k / 2 + t)], s); };
    const int x = 3 + k / 2;             // interior output 3
    // With 7 taps this is pixel 29, interior output 26. It falls in the remainder after the full
    // blocks, where the taps are grouped differently, so the vector builds check it as well as
    // output 3.
    const int last = width - 1 - k / 2;  // the last interior output
    switch (build()) {
        case 0:
            EXPECT_EQ(Bits((((P(x, 0) + P(x, 4)) + (P(x, 2) + P(x, 6))) + ((P(x, 1) + P(x, 5)) + (P(x, 3) + P(x, 7)))) +
                           P(x, 8)),
                      Bits(out[size_t(x)]));
            break;
        case 2:
            // Adding 0.0f changes no value except that it turns -0 into +0. The terms are kept so
            // that the expression follows the stated order step by step.
            EXPECT_EQ(Bits((((P(x, 0) + P(x, 1)) + (P(x, 2) + P(x, 3))) + (0.0f + (P(x, 4) + P(x, 5)))) + P(x, 6)),
                      Bits(out[size_t(x)]));
            EXPECT_EQ(
                Bits(((((0.0f + P(last, 2)) + (P(last, 0) + P(last, 1))) + P(last, 5)) + (P(last, 3) + P(last, 4))) +
                     P(last, 6)),
                Bits(out[size_t(last)]));
            break;
        case 3: {
            // The chain runs from the inside out: tap 5 is a rounded product, and taps 4 down to 0
            // are fused onto it one after another. Tap 6 is then added as a separately rounded
            // product, not fused.
            const float g = Fu(x, 0, Fu(x, 1, Fu(x, 2, Fu(x, 3, Fu(x, 4, P(x, 5))))));
            EXPECT_EQ(Bits((g + 0.0f) + P(x, 6)), Bits(out[size_t(x)]));
            EXPECT_EQ(Bits(((((0.0f + P(last, 2)) + Fu(last, 0, P(last, 1))) + P(last, 5)) + Fu(last, 3, P(last, 4))) +
                           P(last, 6)),
                      Bits(out[size_t(last)]));
            break;
        }
        case 4: {
            // Outputs 0 .. 15 of the interior in a 16-output block, 16 .. 23 in
            // an 8-output block, 24 .. 26 single.
            const float g16 = Fu(x, 0, Fu(x, 1, Fu(x, 2, Fu(x, 3, P(x, 4)))));
            EXPECT_EQ(Bits(Fu(x, 6, Fu(x, 5, g16 + 0.0f))), Bits(out[size_t(x)]));
            // Pixel 23 is interior output 20, inside the 8-output block. Its chain starts at tap
            // 5, while the 16-output block starts at tap 4 and fuses tap 5 afterwards, so the same
            // window could round differently in the two.
            const int y = 20 + k / 2;
            const float g8 = Fu(y, 0, Fu(y, 1, Fu(y, 2, Fu(y, 3, Fu(y, 4, P(y, 5))))));
            EXPECT_EQ(Bits(Fu(y, 6, g8 + 0.0f)), Bits(out[size_t(y)]));
            const float first = ((P(last, 0) + P(last, 1)) + P(last, 2)) + 0.0f;
            EXPECT_EQ(Bits((first + ((P(last, 3) + P(last, 4)) + P(last, 5))) + P(last, 6)), Bits(out[size_t(last)]));
            break;
        }
        default: {
            // SSE4, symmetric weights, 16-byte aligned destination: the first
            // interior output (12 bytes past a boundary) is a plain sum, the
            // next ones in groups of four use the paired formula.
            std::vector<float> sym = {w[0], w[1], w[2], w[3], w[2], w[1], w[0]};
            const BuildWeights sw(build(), sym);
            const auto o = RowPass(src.data(), 64, width, 1, sw, 7, 3, 6, 0.0f, 0, &canaries)[0];
            auto S = [&](int xx, int t) { return sym[size_t(t)] * src[size_t(xx - 3 + t)]; };
            auto X = [&](int xx, int t) { return src[size_t(xx - 3 + t)]; };
            // Pixel 3 is the first with a full window, and its taps are added one by one from the
            // left. Pixel 4 sits on a 16-byte boundary; there the two samples that share a weight
            // are added first and multiplied once, which rounds differently.
            float plainSum = 0.0f;
            for (int t = 0; t < 7; ++t) plainSum = plainSum + S(3, t);
            EXPECT_EQ(Bits(plainSum), Bits(o[3]));
            EXPECT_EQ(Bits((sym[3] * X(4, 3) + sym[2] * (X(4, 2) + X(4, 4))) +
                           (sym[1] * (X(4, 1) + X(4, 5)) + sym[0] * (X(4, 0) + X(4, 6)))),
                      Bits(o[4]));
            break;
        }
    }
}

// The dot routines of the SSE4, AVX and AVX2 builds split a long kernel by
// the window's address: the same samples at another address may round
// differently, as allowed, and each address gives the model's value.
TEST_P(GaussPassTest, DotSplitFollowsTheWindowAddress) {
    for (int k : {9, 16, 17, 33, 57, 59}) {
        // The even length is meant for the AVX build; the others skip it.
        if (k % 2 == 0 && build() != 2) continue;
        const std::vector<float> plain = RandomFloats(size_t(k), uint32_t(k), 0.01f, 0.2f);
        const BuildWeights wt(build(), plain);
        const std::vector<float> samples = RandomFloats(size_t(k), 77);
        // Shifts of 0 to 7 floats move the window through all float positions of a 32-byte block.
        // The model is called with s itself rather than with samples, because it needs the real
        // address to find the split.
        for (int shift = 0; shift < 8; ++shift) {
            // One output of width k: the interior, read from the source row.
            Aligned src(size_t(k) + 32);
            float* s = src.at(size_t(shift));
            std::copy(samples.begin(), samples.end(), s);
            bool canaries = false;
            const auto out = RowPass(s, k + 8, k, 1, wt, k, k / 2, 6, 0.0f, 0, &canaries)[0];
            const std::vector<float> expected =
                gm::Row(gm::RowCall{build(), s, k, k, k / 2, 6, 0.0f, plain.data(), 0, 0});
            // With width k there is one output whose window lies wholly inside the row, at k / 2.
            // For k 16 that is pixel 8, reading samples 0 to 15. The remaining outputs use border
            // values and are not compared here.
            ASSERT_EQ(Bits(expected[size_t(k / 2)]), Bits(out[size_t(k / 2)])) << "k " << k << " shift " << shift;
        }
    }
}

// Rows long enough that the routines work through them in several pieces.
TEST_P(GaussPassTest, InteriorRoutinesOnLongRows) {
    if (build() == 0) GTEST_SKIP() << "the base build has no interior routine";
    for (int k : {7, 13, 19, 31}) {
        const std::vector<float> plain = InitWeights(build(), k, 0.3f * float(k));
        const BuildWeights wt(build(), plain);
        // Lengths just below and above 1024, and up to 4 * 1024 + 3. The model is still given the
        // position in the whole row and the full count, so wherever a routine divides its work,
        // the result must match that of an undivided row.
        for (int c : {1023, 1025, 2100, 4099}) {
            SCOPED_TRACE(testing::Message() << "k " << k << " count " << c);
            const std::vector<float> src = RandomFloats(size_t(c + k - 1), uint32_t(c + k));
            Aligned out(size_t(c) + 32);
            // One float past a 64-byte boundary; the SSE4 model below is told the same 4 bytes.
            float* dst = out.at(1);
            switch (build()) {
                case 1: primGaussBlurRowInteriorNTap32f_sse4(src.data(), dst, c, wt.ptr, k); break;
                case 2: primGaussBlurRowInteriorNTap32f_avx(src.data(), dst, c, wt.ptr, k); break;
                case 3: primGaussBlurRowInteriorNTap32f_avx2(src.data(), dst, c, wt.ptr, k); break;
                default: primGaussBlurRowInteriorNTap32f_avx512(src.data(), dst, c, wt.ptr, k); break;
            }
            for (int i = 0; i < c; ++i) {
                const float* x = src.data() + i;
                float expected;
                switch (build()) {
                    case 1: expected = gm::Sse4Interior(x, plain.data(), k, i, c, uintptr_t(4)); break;
                    case 2: expected = gm::AvxInterior(x, plain.data(), k, i, c); break;
                    case 3: expected = gm::Avx2Interior(x, plain.data(), k, i, c); break;
                    default: expected = gm::Avx512Interior(x, plain.data(), k, i, c); break;
                }
                ASSERT_EQ(Bits(expected), Bits(dst[i])) << "output " << i;
            }
        }
    }
}

PRIM_INSTANTIATE_BUILDS(GaussPassTest);

// The base build's row passes report a null destination row where they meet it.
TEST(GaussBaseRowPass, NullDestinationRowStopsTheRowByRowPath) {
    for (int k : {3, 5}) {
        const std::vector<float> src = RandomFloats(8 * 20, 4);
        std::vector<float> store(5 * 8, -7.0f);
        // Row 3 is null and row 4 is valid, which tells stopping at the null row apart from
        // skipping it: rows 0 to 2 must be written and row 4 must keep its -7.
        float* rows[5] = {&store[0], &store[8], &store[16], nullptr, &store[32]};
        const std::vector<float> w =
            k == 3 ? std::vector<float>{0.25f, 0.5f, 0.25f} : std::vector<float>{0.1f, 0.2f, 0.4f, 0.2f, 0.1f};
        alignas(32) float work[64];
        const auto pass = k == 3 ? primGaussBlurRowPass3Tap32fC1_ssse3 : primGaussBlurRowPass5Tap32fC1_ssse3;
        // Width 8 takes the row-by-row path; so does a flag of 0xF0.
        EXPECT_EQ(kPrimErrNullPointer, pass(src.data(), 20, rows, work, PrimSize{8, 5}, w.data(), 0.0f, k / 2, 1));
        EXPECT_EQ(kPrimErrNullPointer, pass(src.data(), 20, rows, work, PrimSize{8, 5}, w.data(), 0.0f, k / 2, 0x11));
        for (int i = 0; i < 3; ++i) EXPECT_NE(-7.0f, store[size_t(8 * i)]) << i;
        for (int x = 0; x < 8; ++x) EXPECT_EQ(-7.0f, store[size_t(32 + x)]);
        // With height 0 no destination row is reached, so the null entry does not matter and the
        // pass succeeds.
        EXPECT_EQ(kPrimOk, pass(src.data(), 20, rows, work, PrimSize{8, 0}, w.data(), 0.0f, k / 2, 1));
    }
}

}  // namespace
