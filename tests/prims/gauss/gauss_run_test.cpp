// The run of every build: its checks, the rows that feed the vertical border,
// bit-for-bit agreement with the scalar model of the build's orders, and no
// access outside the caller's rows, buffer or destination.
#include <cmath>
#include <limits>

#include "tests/prims/gauss/gauss_model.h"
#include "tests/prims/gauss/gauss_test_support.h"

namespace {

using namespace gauss_test;
namespace gm = gauss_model;

// The bits form a quiet NaN, which as a float compares unequal even to itself, so canaries are
// planted with memcpy and checked through their bit pattern.
constexpr uint32_t kCanary = 0x7FC0DEADu;

// A source region inside a larger image: `margin` rows and columns of other
// values all round, for the in-memory border flags.
struct Image {
    // The names in these initialisers are the constructor's parameters, except that stride inside
    // data's initialiser is the member; stride must therefore stay declared before data. A region
    // 6 wide with a margin of 4 gets a stride of 14.
    Image(int w, int h, int margin, uint32_t seed)
        : w(w),
          h(h),
          margin(margin),
          stride(w + 2 * margin),
          data(RandomFloats(size_t(stride * (h + 2 * margin)), seed)) {}
    float* region() { return data.data() + size_t(margin * stride + margin); }
    // y may be negative or run past h: rows -margin to h + margin - 1 exist, and the signed 64-bit
    // product lets a negative y step backwards from the region.
    float* row(int y) { return region() + int64_t(y) * stride; }
    int32_t step() const { return int32_t(4 * stride); }
    int w, h, margin, stride;
    std::vector<float> data;
};

// Destination rows with canaries after each row and around the block.
struct Destination {
    // Three canaries follow each row, with four more before and after the block. At 10 x 10 the
    // stride is 13, the vector holds 138 floats and the first pixel is element 4.
    Destination(int w, int h) : w(w), h(h), stride(w + 3), data(size_t(stride * h + 8)) {
        for (auto& f : data) std::memcpy(&f, &kCanary, 4);
    }
    float* first() { return data.data() + 4; }
    int32_t step() const { return int32_t(4 * stride); }
    float at(int y, int x) { return first()[int64_t(y) * stride + x]; }
    // Element i is a pixel if its offset j from the first pixel lies in a row below h and a column
    // below w; at 10 x 10, offsets 10 to 12 and 130 to 133 are canaries. The j >= 0 test is needed
    // because integer division rounds toward zero: -3 / 13 is 0 and -3 % 13 is -3, so a leading
    // canary would pass for a pixel.
    bool CanariesIntact() {
        for (size_t i = 0; i < data.size(); ++i) {
            const int64_t j = int64_t(i) - 4;
            const bool inside = j >= 0 && j / stride < h && j % stride < w;
            if (!inside && Bits(data[i]) != kCanary) return false;
        }
        return true;
    }
    int w, h, stride;
    std::vector<float> data;
};

class GaussRunTest : public PrimBuildTest {
protected:
    // spec points into the memory that store owns, so keep the whole struct alive for as long as
    // the pointer is handed to a run.
    struct Spec {
        Aligned store{1};
        PrimGaussBlurSpec* spec = nullptr;
        std::vector<float> weights;  // plain, from the spec
    };
    // The spec is made for a 10 x 10 region whatever the test then filters, because only the
    // kernel, sigma and border go into it. The scratch buffer dies with this function, so a spec
    // must not depend on it afterwards.
    Spec MakeSpec(int k, float sigma, int border) {
        Spec s;
        int32_t specSize = 0, bufferSize = 0;
        EXPECT_EQ(kPrimOk, PRIM_VARIANTS(primGaussBlurGetSize)[build()](PrimSize{10, 10}, k, kPrimType32f, 1, &specSize,
                                                                        &bufferSize));
        s.store = Aligned(size_t(specSize) / 4 + 16);
        s.spec = reinterpret_cast<PrimGaussBlurSpec*>(s.store.at(0));
        std::vector<uint8_t> scratch(static_cast<size_t>(bufferSize));
        EXPECT_EQ(kPrimOk, PRIM_VARIANTS(primGaussBlurInit)[build()](PrimSize{10, 10}, k, sigma, border, kPrimType32f,
                                                                     1, s.spec, scratch.data()));
        // The header takes 20 bytes and the next multiple of 16 is 32, which is float 8 of the
        // block.
        const float* w = s.store.at(8);  // the first 16-byte boundary past the header
        // Each weight is stored once per vector lane, so weight t starts at t times the lane
        // count; with eight lanes, weight 2 is read from float 16. The models take these very
        // weights, which keeps differences in the weights out of the comparison.
        for (int t = 0; t < k; ++t) s.weights.push_back(w[t * kLanes[build()]]);
        return s;
    }
    std::vector<uint8_t> Buffer(int w, int h, int k) {
        int32_t specSize = 0, bufferSize = 0;
        EXPECT_EQ(kPrimOk, PRIM_VARIANTS(primGaussBlurGetSize)[build()](PrimSize{w, h}, k, kPrimType32f, 1, &specSize,
                                                                        &bufferSize));
        // The 64 spare bytes leave room for ExpectModel to start the buffer a few bytes into the
        // block.
        return std::vector<uint8_t>(static_cast<size_t>(bufferSize) + 64);
    }
    PrimStatus Run(const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, float value,
                   const PrimGaussBlurSpec* spec, uint8_t* buffer) {
        return PRIM_VARIANTS(primGaussBlurRun32fC1)[build()](src, srcStep, dst, dstStep, roi, value, spec, buffer);
    }
    // The run against the model, bit for bit; the buffer starts `shift`
    // bytes into its block.
    void ExpectModel(Image& img, int k, int border, float value, const Spec& spec, int fits, int shift = 0) {
        // The ASSERTs below return from this helper alone, so a caller that loops has to test
        // HasFatalFailure to stop. Comparing bits rather than values also tells -0 from 0 and
        // catches a change in the order of additions that moves only the last bit.
        Destination dst(img.w, img.h);
        std::vector<uint8_t> buffer = Buffer(img.w, img.h, k);
        ASSERT_EQ(kPrimOk, Run(img.region(), img.step(), dst.first(), dst.step(), PrimSize{img.w, img.h}, value,
                               spec.spec, buffer.data() + shift));
        const std::vector<float> expected = gm::Run(
            gm::RunCall{build(), img.region(), img.step(), img.w, img.h, k, border, value, spec.weights.data(), fits});
        for (int y = 0; y < img.h; ++y)
            for (int x = 0; x < img.w; ++x)
                ASSERT_EQ(Bits(expected[size_t(y * img.w + x)]), Bits(dst.at(y, x)))
                    << "row " << y << " column " << x << ": " << expected[size_t(y * img.w + x)] << " vs "
                    << dst.at(y, x);
        EXPECT_TRUE(dst.CanariesIntact());
    }
};

// Most calls here break more than one rule, so the status shows which check comes first. The order
// that emerges is null pointers, step too small, size, step not a multiple of 4, then the contents
// of the spec.
TEST_P(GaussRunTest, ChecksInOrderAndWritesNothingOnFailure) {
    Spec spec = MakeSpec(5, 1.0f, 6);
    Image img(10, 10, 0, 1);
    Destination dst(10, 10);
    std::vector<uint8_t> buffer = Buffer(10, 10, 5);
    const std::vector<uint8_t> bufferBefore = buffer;
    const PrimSize roi{10, 10};
    uint8_t* b = buffer.data();
    float* d = dst.first();
    const float* s = img.region();
    // The steps and the size are wrong as well, yet the null pointers decide the status.
    EXPECT_EQ(kPrimErrNullPointer, Run(nullptr, 3, nullptr, 2, PrimSize{0, 0}, 0, nullptr, nullptr));
    EXPECT_EQ(kPrimErrNullPointer, Run(s, 40, d, 40, roi, 0, spec.spec, nullptr));
    EXPECT_EQ(kPrimErrNullPointer, Run(s, 40, nullptr, 40, roi, 0, spec.spec, b));
    // Ten floats need 40 bytes, so 36 is too small. In the next call the height is 0 too, which
    // puts the step check ahead of the size check.
    EXPECT_EQ(kPrimErrStep, Run(s, 36, d, 40, roi, 0, spec.spec, b));
    EXPECT_EQ(kPrimErrStep, Run(s, 40, d, 36, PrimSize{10, 0}, 0, spec.spec, b));
    // 4 x width formed in 64 bits: no int step is that large.
    EXPECT_EQ(kPrimErrStep, Run(s, 0x7FFFFFFC, d, 0x7FFFFFFC, PrimSize{1 << 30, 1}, 0, spec.spec, b));
    EXPECT_EQ(kPrimErrSize, Run(s, 40, d, 40, PrimSize{10, 0}, 0, spec.spec, b));
    EXPECT_EQ(kPrimErrSize, Run(s, 40, d, 40, PrimSize{0, 10}, 0, spec.spec, b));
    // 42 bytes is enough for the row but is not a whole number of floats.
    EXPECT_EQ(kPrimErrStepMultiple, Run(s, 42, d, 40, roi, 0, spec.spec, b));
    EXPECT_EQ(kPrimErrStepMultiple, Run(s, 40, d, 42, roi, 0, spec.spec, b));

    // A copy of the spec with one header field changed.
    auto withHeader = [&](int field, int32_t value) {
        Aligned other(spec.store.raw.size());
        std::memcpy(other.at(0), spec.store.at(0), 4 * (spec.store.raw.size() - 32));
        std::memcpy(reinterpret_cast<uint8_t*>(other.at(0)) + 4 * field, &value, 4);
        return other;
    };
    Aligned border256 = withHeader(3, 256);
    // Both the step and the border are wrong here, which places the step check before any look at
    // the border. The next call repairs the step and gets the border error.
    EXPECT_EQ(kPrimErrStepMultiple,
              Run(s, 42, d, 40, roi, 0, reinterpret_cast<PrimGaussBlurSpec*>(border256.at(0)), b));
    EXPECT_EQ(kPrimErrBorderType, Run(s, 40, d, 40, roi, 0, reinterpret_cast<PrimGaussBlurSpec*>(border256.at(0)), b));
    Aligned border12 = withHeader(3, 0x12);
    EXPECT_EQ(kPrimErrBorderType, Run(s, 40, d, 40, roi, 0, reinterpret_cast<PrimGaussBlurSpec*>(border12.at(0)), b));
    // One even, one negative and one too small: a kernel size has to be odd and at least 3.
    for (int32_t k : {4, -3, 1}) {
        Aligned bad = withHeader(0, k);
        EXPECT_EQ(kPrimErrBadArgument, Run(s, 40, d, 40, roi, 0, reinterpret_cast<PrimGaussBlurSpec*>(bad.at(0)), b))
            << k;
    }
    // A spec for integer data holds no float weights.
    Aligned integer = withHeader(2, kPrimType8u);
    EXPECT_EQ(kPrimErrDataType, Run(s, 40, d, 40, roi, 0, reinterpret_cast<PrimGaussBlurSpec*>(integer.at(0)), b));
    // A kernel whose layout no buffer could hold.
    Aligned huge = withHeader(0, 0x7FFFFFF);
    // 0x7FFFFFF is odd and above 1, so it passes the kernel check and is stopped by the size
    // computation alone.
    EXPECT_EQ(kPrimErrSizeOverflow, Run(s, 40, d, 40, roi, 0, reinterpret_cast<PrimGaussBlurSpec*>(huge.at(0)), b));

    EXPECT_TRUE(dst.CanariesIntact());
    // CanariesIntact skips the pixels themselves. They were filled with the canary too, so a pixel
    // that still holds it was not written by any of the failed calls.
    for (int y = 0; y < 10; ++y) EXPECT_EQ(kCanary, Bits(dst.at(y, 0)));
    EXPECT_EQ(bufferBefore, buffer);

    // The same arguments now succeed, so each failure above came from what that call changed. A
    // step of 40 packs the rows and overwrites the canaries between them, which is why they are
    // checked before this point.
    EXPECT_EQ(kPrimOk, Run(s, 40, d, 40, roi, 0, spec.spec, b));
    EXPECT_EQ(kPrimOk, Run(s, 40, d, dst.step(), roi, 0, spec.spec, b));
}

// Which rows feed the rows above and below the region, nearest first:
// region rows, rows of memory beyond the region (negative, or h and up), or
// the border value (kC).
constexpr int64_t kC = gm::kConstRow;
// above[0] is the row next to the region and above[1] the one beyond it; likewise for below. Each
// list holds k / 2 entries.
struct VerticalCase {
    int h, k, border;
    std::vector<int64_t> above, below;
};

TEST_P(GaussRunTest, RowsAboveAndBelowComeFromTheBorderRule) {
    // Kind 1 repeats the edge row, kind 3 mirrors about it without repeating it, and kind 6
    // supplies the border value. With h 2 and k 7, mirroring sends rows -1, -2, -3 to 1, 0, 1.
    // Flag 0x10 makes the rows above real memory, and the mirror at the bottom then runs on into
    // them: rows 2, 3, 4 become 0, -1, -2. The first group has fewer rows than taps, the second
    // more.
    const VerticalCase cases[] = {
        {2, 7, 3, {1, 0, 1}, {0, 1, 0}},
        {3, 9, 3, {1, 2, 1, 0}, {1, 0, 1, 2}},
        {2, 7, 0x13, {-1, -2, -3}, {0, -1, -2}},
        {3, 7, 0x23, {1, 2, 3}, {3, 4, 5}},
        {1, 5, 3, {0, 0}, {0, 0}},
        {1, 5, 0x13, {-1, -2}, {-1, -2}},
        {2, 5, 1, {0, 0}, {1, 1}},
        {2, 5, 6, {kC, kC}, {kC, kC}},
        {2, 5, 240, {-1, -2}, {2, 3}},
        {3, 9, 0xF6, {-1, -2, -3, -4}, {3, 4, 5, 6}},
        // The rolling window.
        {9, 3, 1, {0}, {8}},
        {8, 5, 3, {1, 2}, {6, 5}},
        {6, 5, 0x13, {-1, -2}, {4, 3}},
        {11, 5, 0x23, {1, 2}, {11, 12}},
        {12, 5, 6, {kC, kC}, {kC, kC}},
        {15, 7, 3, {1, 2, 3}, {13, 12, 11}},
    };
    for (const VerticalCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "h " << c.h << " k " << c.k << " border " << c.border);
        const int w = 6, r = c.k / 2;
        Spec spec = MakeSpec(c.k, 1.3f, c.border);
        // Every source row a value of its own, so any row taken wrongly shows.
        Image img(w, c.h, r + 1, 7);
        // The margin is filled as well, so rows taken from memory are recognisable: row -2, column
        // 3 holds 98.03. Neighbouring rows differ by 1, more than the columns of one row span.
        for (int y = -r - 1; y < c.h + r + 1; ++y)
            for (int x = -r - 1; x < w + r + 1; ++x) img.row(y)[x] = float(100 + y) + 0.01f * float(x);
        Destination dst(w, c.h);
        std::vector<uint8_t> buffer = Buffer(w, c.h, c.k);
        ASSERT_EQ(kPrimOk, Run(img.region(), img.step(), dst.first(), dst.step(), PrimSize{w, c.h}, -5.0f, spec.spec,
                               buffer.data()));
        // Each source row through the build's row model, then the columns.
        auto filtered = [&](int64_t from) {
            // A row of the border value enters the column pass as it is. Filtering it would
            // multiply by a weight sum that may be off from 1 in the last bit, and the comparison
            // is exact.
            if (from == kC) return std::vector<float>(size_t(w), -5.0f);
            return gm::Row(
                gm::RowCall{build(), img.row(int(from)), w, c.k, r, c.border, -5.0f, spec.weights.data(), 0, 0});
        };
        std::vector<std::vector<float>> rows;
        // The lists run nearest first but the column needs top to bottom, so above is pushed in
        // reverse. Entry 0 is then source row -r, and output row y uses entries y to y + k - 1:
        // with k 5, row 0 takes above[1], above[0], 0, 1, 2.
        for (int j = r - 1; j >= 0; --j) rows.push_back(filtered(c.above[size_t(j)]));
        for (int y = 0; y < c.h; ++y) rows.push_back(filtered(y));
        for (int j = 0; j < r; ++j) rows.push_back(filtered(c.below[size_t(j)]));
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < w; ++x) {
                float p[64];
                for (int t = 0; t < c.k; ++t) p[t] = rows[size_t(y + t)][size_t(x)];
                ASSERT_EQ(Bits(gm::Column(build(), p, spec.weights.data(), c.k, x, w)), Bits(dst.at(y, x)))
                    << "row " << y << " column " << x;
            }
    }
}

TEST_P(GaussRunTest, MatchesTheBuildsModelForEveryShapeAndBorder) {
    // The base build's row kernels choose orders by the cache-fit flag.
    const int fitsCases = build() == 0 ? 2 : 1;
    for (int fits = 0; fits < fitsCases; ++fits) {
        // The forced cache facts last until the end of this pass and must agree with the fits
        // value handed to the model, or the model would follow another order than the run.
        ScopedCacheFacts facts(fits ? 1 << 30 : -1, fits ? kPrimOk : kPrimWarnNoCpuSupport);
        for (int k : {3, 5, 7, 9, 17}) {
            const int r = k / 2;
            for (int kind : {1, 3, 6}) {
                for (int flags : {0x00, 0x10, 0x20, 0x40, 0x80}) {
                    const int border = kind | flags;
                    // Sigma grows with k so that the outer taps still count: at k 17 the end tap
                    // has about 0.4 of the centre's weight, and a wrong border pixel shows
                    // clearly.
                    Spec spec = MakeSpec(k, 0.35f * float(k), border);
                    for (int h : {k, k + 1, 2 * k, 2 * k + 1}) {
                        // The small widths put both side borders within reach of one pixel. 33
                        // leaves a single column after whole groups of four or eight, and 100 has
                        // a longer tail for groups of eight.
                        for (int w : {1, 2, k - 1, 33, 100}) {
                            SCOPED_TRACE(testing::Message() << "fits " << fits << " k " << k << " border " << border
                                                            << " " << w << "x" << h);
                            Image img(w, h, r, uint32_t(k * 1000 + h * 10 + w + border));
                            // The last argument starts the buffer 0, 4 or 8 bytes into its block,
                            // so the run cannot rely on a 16-byte boundary; 33 x 5 gives 38 % 3 *
                            // 4, which is 8.
                            ExpectModel(img, k, border, 0.75f, spec, fits, (w + h) % 3 * 4);
                            if (HasFatalFailure()) return;
                        }
                    }
                }
            }
        }
    }
}

TEST_P(GaussRunTest, AllFlagsAndLongKernels) {
    ScopedCacheFacts facts(-1, kPrimWarnNoCpuSupport);
    // 0x10, 0x20, 0x40 and 0x80 mark memory above, below, left and right. 0x31 and 0xC3 therefore
    // pair opposite sides, 0x56 and 0xA1 pair neighbouring ones, and the first two values set all
    // four.
    for (int border : {240, 0xF6, 0x31, 0xC3, 0x56, 0xA1}) {
        for (int k : {11, 15, 19, 33, 57, 59}) {
            for (int w : {5, 31, 40, 57, 70}) {
                // Three rows are fewer than any kernel here has taps, so a mirrored index has to
                // bounce off both edges, several times for the longest kernels.
                for (int h : {3, k + 2, 2 * k + 3}) {
                    SCOPED_TRACE(testing::Message() << "k " << k << " border " << border << " " << w << "x" << h);
                    Spec spec = MakeSpec(k, 0.3f * float(k), border);
                    Image img(w, h, k / 2, uint32_t(k + w + h));
                    ExpectModel(img, k, border, -2.5f, spec, 0);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST_P(GaussRunTest, AgreesWithADoublePrecisionFilter) {
    for (int k : {3, 5, 7, 15}) {
        for (int border : {1, 3, 6, 0x16, 240}) {
            const float sigma = 0.3f * float(k);
            Spec spec = MakeSpec(k, sigma, border);
            std::vector<double> wt;
            double sum = 0;
            // These weights come from the formula and not from the spec, so this test also catches
            // wrong weights, which the bit-for-bit tests would pass on to their model. For k 3 and
            // sigma 0.9 they are about 0.259, 0.481 and 0.259.
            for (int i = 0; i < k; ++i) {
                const double g = i - k / 2;
                wt.push_back(std::exp(-(g * g) / (2.0 * double(sigma) * double(sigma))));
                sum += wt.back();
            }
            for (double& x : wt) x /= sum;
            Image img(45, 23, k / 2, uint32_t(k * border));
            Destination dst(45, 23);
            std::vector<uint8_t> buffer = Buffer(45, 23, k);
            ASSERT_EQ(kPrimOk, Run(img.region(), img.step(), dst.first(), dst.step(), PrimSize{45, 23}, 0.5f, spec.spec,
                                   buffer.data()));
            const std::vector<double> expected = gm::RunDouble(img.region(), img.step(), 45, 23, k, border, 0.5f, wt);
            for (int y = 0; y < 23; ++y)
                for (int x = 0; x < 45; ++x)
                    ASSERT_NEAR(expected[size_t(y * 45 + x)], dst.at(y, x), 2e-6)
                        << "k " << k << " border " << border << " at " << x << "," << y;
        }
    }
}

TEST_P(GaussRunTest, ConstantsStayConstant) {
    // Kind 6 with 0 around an image of ones: the corner sees two taps a side.
    Spec spec = MakeSpec(3, 0.8f, 6);
    const std::vector<float>& w = spec.weights;
    Image ones(9, 7, 0, 1);
    std::fill(ones.data.begin(), ones.data.end(), 1.0f);
    Destination dst(9, 7);
    std::vector<uint8_t> buffer = Buffer(9, 7, 3);
    ASSERT_EQ(kPrimOk,
              Run(ones.region(), ones.step(), dst.first(), dst.step(), PrimSize{9, 7}, 0.0f, spec.spec, buffer.data()));
    // At a corner one of three taps falls on the zero border in each direction. For sigma 0.8 the
    // weights are about 0.239, 0.522 and 0.239, so edge is 0.761 and the corner pixel 0.579.
    const float edge = w[1] + w[2], full = w[0] + w[1] + w[2];
    EXPECT_NEAR(edge * edge, dst.at(0, 0), 1e-6f);
    EXPECT_NEAR(edge * edge, dst.at(6, 8), 1e-6f);
    EXPECT_NEAR(full * full, dst.at(3, 4), 1e-6f);

    // The region, its margin and the border value are all 3.25, so whichever source a border rule
    // picks, the result can differ from 3.25 only by rounding in the weights and sums.
    for (int border : {1, 3, 6, 0x31, 0x13}) {
        for (int k : {3, 5, 9}) {
            SCOPED_TRACE(testing::Message() << "border " << border << " k " << k);
            Spec s = MakeSpec(k, 1.1f, border);
            Image flat(13, 11, k, 2);
            std::fill(flat.data.begin(), flat.data.end(), 3.25f);
            Destination out(13, 11);
            std::vector<uint8_t> buf = Buffer(13, 11, k);
            ASSERT_EQ(kPrimOk, Run(flat.region(), flat.step(), out.first(), out.step(), PrimSize{13, 11}, 3.25f, s.spec,
                                   buf.data()));
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 13; ++x) ASSERT_NEAR(3.25f, out.at(y, x), 1e-5f) << x << "," << y;
        }
    }
}

// The region size given to the size query and to initialisation does not bind the spec. The buffer
// does depend on it, and ExpectModel sizes that for the full 500 x 300.
TEST_P(GaussRunTest, SpecForASmallRegionRunsOnALargeOne) {
    for (int k : {3, 5, 7}) {
        Spec spec = MakeSpec(k, 1.2f, 3);  // made for 10 x 10
        Image img(500, 300, 0, uint32_t(k));
        ExpectModel(img, k, 3, 0.0f, spec, 0);
    }
}

// Source rows each between inaccessible pages, with memory beside them only
// where the flags say; the spec and the buffer end at inaccessible pages too.
TEST_P(GaussRunTest, ReadsNothingOutsideTheCallersRows) {
    ScopedCacheFacts facts(-1, kPrimWarnNoCpuSupport);
    struct Shape {
        int k, w, h;
    };
    const Shape shapes[] = {{3, 9, 12}, {3, 41, 5}, {3, 1, 4},  {5, 10, 12}, {5, 2, 2},
                            {5, 17, 3}, {7, 33, 9}, {9, 4, 20}, {17, 40, 6}};
    for (const Shape& sh : shapes) {
        const int r = sh.k / 2;
        for (int kind : {1, 3, 6}) {
            for (int flags : {0x00, 0x10, 0x20, 0x30, 0x40, 0x80, 0xC0, 0xF0}) {
                // With all four flags set no side needs a rule, so kind 6 is replaced by the plain
                // value 240 here.
                const int border = flags == 0xF0 && kind == 6 ? 240 : (kind | flags);
                int32_t specSize = 0, bufferSize = 0;
                ASSERT_EQ(kPrimOk, PRIM_VARIANTS(primGaussBlurGetSize)[build()](
                                       PrimSize{sh.w, sh.h}, sh.k, kPrimType32f, 1, &specSize, &bufferSize));
                GuardedBlock specBlock(size_t(specSize), 0);
                std::vector<uint8_t> scratch(static_cast<size_t>(bufferSize));
                auto* spec = reinterpret_cast<PrimGaussBlurSpec*>(specBlock.data());
                ASSERT_EQ(kPrimOk, PRIM_VARIANTS(primGaussBlurInit)[build()](PrimSize{sh.w, sh.h}, sh.k, 1.0f, border,
                                                                             kPrimType32f, 1, spec, scratch.data()));
                std::vector<float> weights;
                // This block need not start on a 16-byte boundary, so the weights are found from
                // the address: skip the 20-byte header, then round up. They start 32 bytes in from
                // an aligned address, but 20 bytes in from one that is 12 past a boundary.
                const float* wp = reinterpret_cast<const float*>(
                    (reinterpret_cast<uintptr_t>(specBlock.data()) + 20 + 15) & ~uintptr_t(15));
                for (int t = 0; t < sh.k; ++t) weights.push_back(wp[t * kLanes[build()]]);
                // Rows that end at a page end expose reads past the last pixel; rows that begin at
                // a page start expose reads before the first.
                for (bool atPageEnd : {true, false}) {
                    SCOPED_TRACE(testing::Message()
                                 << "k " << sh.k << " " << sh.w << "x" << sh.h << " border " << border
                                 << (atPageEnd ? " rows at page ends" : " rows at page starts"));
                    // Readable neighbours exist only on flagged sides, and only k / 2 deep, so one
                    // pixel too many faults even where a flag is set.
                    const int above = border & 0x10 ? r : 0, below = border & 0x20 ? r : 0;
                    const int left = border & 0x40 ? r : 0, right = border & 0x80 ? r : 0;
                    GuardedImage img(sh.w, sh.h, above, below, left, right, atPageEnd);
                    std::mt19937 gen(uint32_t(sh.k * 31 + border));
                    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
                    for (int y = -above; y < sh.h + below; ++y)
                        for (int x = -left; x < sh.w + right; ++x) img.row(y)[x] = dist(gen);
                    // The offset runs through 0, 4, 8 and 12 bytes with the width, to vary the
                    // buffer's alignment.
                    GuardedBlock buffer(size_t(bufferSize), 4 * size_t(sh.w % 4));
                    Destination dst(sh.w, sh.h);
                    ASSERT_EQ(kPrimOk, Run(img.region(), img.step(), dst.first(), dst.step(), PrimSize{sh.w, sh.h},
                                           0.5f, spec, buffer.data()));
                    EXPECT_TRUE(buffer.CanariesIntact());
                    EXPECT_TRUE(dst.CanariesIntact());
                    const std::vector<float> expected = gm::Run(gm::RunCall{
                        build(), img.region(), img.step(), sh.w, sh.h, sh.k, border, 0.5f, weights.data(), 0});
                    for (int y = 0; y < sh.h; ++y)
                        for (int x = 0; x < sh.w; ++x)
                            ASSERT_EQ(Bits(expected[size_t(y * sh.w + x)]), Bits(dst.at(y, x))) << x << "," << y;
                }
                // Checked after both passes, this covers the writes of initialisation as well as
                // those of the runs.
                EXPECT_TRUE(specBlock.CanariesIntact());
            }
        }
    }
}

PRIM_INSTANTIATE_BUILDS(GaussRunTest);

// Every build filters the same data to the same values up to the last bits.
TEST(GaussRunBuilds, BuildsAgreeUpToRounding) {
    std::vector<std::vector<float>> outputs;
    for (int b = 0; b < 5; ++b) {
        // Builds this processor cannot run are skipped, so an index into outputs is not a build
        // number. The reference is the first available build, and with a single one nothing is
        // compared.
        if (!primTestBuildAvailable(b)) continue;
        int32_t specSize = 0, bufferSize = 0;
        PRIM_VARIANTS(primGaussBlurGetSize)[b](PrimSize{64, 40}, 7, kPrimType32f, 1, &specSize, &bufferSize);
        Aligned spec(size_t(specSize) / 4 + 16);
        std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
        auto* s = reinterpret_cast<PrimGaussBlurSpec*>(spec.at(0));
        ASSERT_EQ(kPrimOk,
                  PRIM_VARIANTS(primGaussBlurInit)[b](PrimSize{64, 40}, 7, 1.0f, 6, kPrimType32f, 1, s, buffer.data()));
        // The fixed seed gives every build the same source. Rows are packed: 64 floats make the
        // step of 256 bytes.
        const std::vector<float> src = RandomFloats(64 * 40, 99);
        std::vector<float> dst(64 * 40);
        ASSERT_EQ(kPrimOk, PRIM_VARIANTS(primGaussBlurRun32fC1)[b](src.data(), 256, dst.data(), 256, PrimSize{64, 40},
                                                                   0.0f, s, buffer.data()));
        outputs.push_back(dst);
    }
    for (size_t b = 1; b < outputs.size(); ++b)
        for (size_t i = 0; i < outputs[0].size(); ++i) ASSERT_NEAR(outputs[0][i], outputs[b][i], 1e-6f) << i;
}

}  // namespace
