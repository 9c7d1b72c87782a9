// Wiener filter: buffer size, argument checks, the row kernels against a
// scalar model of their order of operations, the run against that model and
// against a double model, noise estimation and flat or non-finite regions.
#include <algorithm>
#include <limits>
#include <string>

#include "tests/prims/deconv/wiener_model.h"

using namespace deconvtest;
using namespace wienermodel;

namespace {

// A work buffer that starts one byte past a 64-byte boundary: the filter
// aligns it itself, and every call gets the same placement, since the fast
// row mean's grouping follows where the rows sit.
class WorkBuffer {
public:
    // The 64 spare bytes cover the shift data() makes, which is at most 63 bytes, so `size` bytes
    // still fit behind the returned pointer.
    explicit WorkBuffer(size_t size) : mBytes(size + 64) {}
    uint8_t* data() {
        // Moves forward to the next address that is 1 modulo 64. A block at offset 0 shifts by 65
        // % 64 = 1, one at 16 by 49 (16 + 49 = 65), one at 1 by 0, and one at 2 by 63, the largest
        // shift.
        const size_t at = reinterpret_cast<uintptr_t>(mBytes.data()) % 64;
        return mBytes.data() + (65 - at) % 64;
    }

private:
    std::vector<uint8_t> mBytes;
};

// The run of one build over a case; `roiStep` 0 uses the region's own step.
struct RunResult {
    PrimStatus status;
    std::vector<float> dst;
    // Goes in as the noise asked for and comes out as whatever the run left there, which is the
    // estimate when 0 was asked for.
    float noise;
};
// Runs one build's filter on a region `g` that holds the ROI and the margin the mask reaches into.
// The build index picks the same member from each PRIM_VARIANTS table, so the buffer size and the
// run come from one build. Failures of the size query are reported here, but the run's status is
// left to the caller to check.
RunResult runBuild(int build, const Case& c, const std::vector<float>& g, float noise) {
    int32_t size = 0;
    EXPECT_EQ(PRIM_VARIANTS(primWienerGetBufferSize)[build]({c.width, c.height}, {c.maskW, c.maskH}, 1, &size),
              kPrimOk);
    WorkBuffer buffer{size_t(size)};
    RunResult res;
    // The fill marks pixels the run never wrote, so a skipped one differs from the models instead
    // of passing as a zero.
    res.dst.assign(size_t(c.width) * c.height, -7.f);
    res.noise = noise;
    // The source pointer is the ROI's first pixel inside `g`, while the step is that of the whole
    // region, in bytes. The destination rows are packed without padding.
    res.status = PRIM_VARIANTS(primWienerRun32fC1)[build](g.data() + c.roiOffset(), int32_t(4 * c.cols()),
                                                          res.dst.data(), 4 * c.width, {c.width, c.height},
                                                          {c.maskW, c.maskH}, {c.ax, c.ay}, &res.noise, buffer.data());
    return res;
}

// Crosses 7 masks, 7 widths and 5 heights into 245 cases. Widths 7, 8, 13 and 17 fall below, on
// and past whole blocks of eight outputs, which the apply kernel computes differently from the
// rest.
std::vector<Case> resultCases() {
    struct Mask {
        int maskW, maskH, ax, ay;
    };
    // The 2x2 mask comes with both corner anchors, and 2x5 has different sides, so swapped width
    // and height or a misplaced anchor would show.
    const Mask masks[] = {{2, 2, 0, 0}, {2, 2, 1, 1}, {3, 3, 1, 1}, {5, 5, 2, 2},
                          {4, 4, 1, 1}, {7, 7, 3, 3}, {2, 5, 0, 2}};
    std::vector<Case> cases;
    for (const Mask& m : masks)
        for (int width : {1, 2, 3, 7, 8, 13, 17})
            for (int height : {1, 2, 5, 8, 9}) cases.push_back({width, height, m.maskW, m.maskH, m.ax, m.ay});
    return cases;
}

class WienerTest : public PrimBuildTest {};

// Checks the status and also what happens to the size on each refusal: most refusals leave it
// alone, but overflow sets it to 0.
TEST_P(WienerTest, BufferSize) {
    struct Row {
        PrimSize roi, mask;
        int32_t channels;
        bool nullSize;
        PrimStatus status;
        int32_t size;  // -1: untouched
    };
    // The first row is wrong in two ways, null pointer and zero width, and so fixes that the
    // pointer is checked first. The accepted one-channel size can be worked out: (10 + 3 + 6) & ~3
    // = 16 floats a row, four such rows are 16 * 16 = 256 bytes, and 15 more for alignment give
    // 271. At width 134217728 (2^27), 16 bytes a column already make 2^31, one more than an
    // int32_t holds.
    const Row rows[] = {
        {{0, 5}, {3, 3}, 1, true, kPrimErrNullPointer, -1},
        {{0, 5}, {3, 3}, 1, false, kPrimErrSize, -1},
        {{10, 0}, {3, 3}, 1, false, kPrimErrSize, -1},
        {{10, 5}, {3, 3}, 2, false, kPrimErrChannelsUnsupported, -1},
        {{10, 5}, {1, 3}, 1, false, kPrimErrMaskSize, -1},
        {{10, 5}, {3, 1}, 3, false, kPrimErrMaskSize, -1},
        {{10, 5}, {3, 3}, 1, false, kPrimOk, 271},
        {{10, 5}, {3, 3}, 3, false, kPrimOk, 591},
        {{10, 5}, {3, 3}, 4, false, kPrimOk, 719},
        {{134217728, 1}, {2, 2}, 1, false, kPrimErrSizeOverflow, 0},
    };
    for (const Row& r : rows) {
        int32_t size = -1;
        EXPECT_EQ(
            PRIM_VARIANTS(primWienerGetBufferSize)[build()](r.roi, r.mask, r.channels, r.nullSize ? nullptr : &size),
            r.status)
            << r.roi.width << "x" << r.roi.height << " channels " << r.channels;
        // In the null row the query never sees this variable, so it keeps its -1 there too.
        EXPECT_EQ(size, r.size) << r.roi.width << " channels " << r.channels;
    }
}

// Each row breaks an argument and then checks that the destination, the noise and the work buffer
// all kept their values, so a caller can rely on a refused call having no effect.
TEST_P(WienerTest, RefusalsWriteNothing) {
    const float kDst = -3.f, kNoise = 0.25f;
    const uint8_t kBuf = 0x5C;
    std::vector<float> src(64 * 64, 0.5f);
    // Eight rows and eight columns in, so the small ROIs have readable pixels on every side
    // whatever the anchor.
    const float* roi = src.data() + 8 * 64 + 8;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    enum Null { kNone, kNullSrc, kNullDst, kNullNoise, kNullBuffer };
    struct Row {
        const char* what;
        Null null;
        PrimSize roi, mask;
        PrimPoint anchor;
        int32_t srcStep, dstStep;
        float noise;
        PrimStatus status;
    };
    // The null rows also carry width 0, which makes them prove that pointers are checked before
    // sizes. The noise rows mark out the accepted range: 0 up to but not including 1, with NaN
    // refused as well.
    const Row rows[] = {
        {"null src", kNullSrc, {0, 4}, {3, 3}, {1, 1}, 256, 64, kNoise, kPrimErrNullPointer},
        {"null dst", kNullDst, {0, 4}, {3, 3}, {1, 1}, 256, 64, kNoise, kPrimErrNullPointer},
        {"null noise", kNullNoise, {0, 4}, {3, 3}, {1, 1}, 256, 64, kNoise, kPrimErrNullPointer},
        {"null buffer", kNullBuffer, {0, 4}, {3, 3}, {1, 1}, 256, 64, kNoise, kPrimErrNullPointer},
        {"width 0", kNone, {0, 4}, {3, 3}, {1, 1}, 256, 64, kNoise, kPrimErrSize},
        {"height 0", kNone, {4, 0}, {3, 3}, {1, 1}, 256, 64, kNoise, kPrimErrSize},
        {"mask 1x2", kNone, {4, 4}, {1, 2}, {0, 0}, 256, 64, kNoise, kPrimErrMaskSize},
        {"mask 2x1", kNone, {4, 4}, {2, 1}, {0, 0}, 256, 64, kNoise, kPrimErrMaskSize},
        {"anchor 2,0", kNone, {4, 4}, {2, 2}, {2, 0}, 256, 64, kNoise, kPrimErrAnchor},
        {"anchor 0,-1", kNone, {4, 4}, {2, 2}, {0, -1}, 256, 64, kNoise, kPrimErrAnchor},
        {"srcStep 0", kNone, {4, 4}, {2, 2}, {0, 0}, 0, 64, kNoise, kPrimErrStep},
        {"dstStep -4", kNone, {4, 4}, {2, 2}, {0, 0}, 256, -4, kNoise, kPrimErrStep},
        {"noise -1e-30", kNone, {4, 4}, {2, 2}, {0, 0}, 256, 64, -1e-30f, kPrimErrNoiseValue},
        {"noise 1", kNone, {4, 4}, {2, 2}, {0, 0}, 256, 64, 1.0f, kPrimErrNoiseValue},
        {"noise inf", kNone, {4, 4}, {2, 2}, {0, 0}, 256, 64, inf, kPrimErrNoiseValue},
        {"noise NaN", kNone, {4, 4}, {2, 2}, {0, 0}, 256, 64, nan, kPrimErrNoiseValue},
        // A width whose work buffer the size query refuses.
        {"buffer beyond int", kNone, {134217728, 1}, {2, 2}, {0, 0}, 256, 64, kNoise, kPrimErrSizeOverflow},
    };
    for (const Row& r : rows) {
        std::vector<float> dst(16 * 16, kDst);
        // Enough for the 4x4 rows: with a 2x2 mask they need (4 + 2 + 6) & ~3 = 12 floats a row,
        // so 16 * 12 + 15 = 207 bytes. A refusal that failed to happen would then show as changed
        // bytes, not as a stray write.
        std::vector<uint8_t> buffer(512, kBuf);
        float noise = r.noise;
        const PrimStatus st = PRIM_VARIANTS(primWienerRun32fC1)[build()](
            r.null == kNullSrc ? nullptr : roi, r.srcStep, r.null == kNullDst ? nullptr : dst.data(), r.dstStep, r.roi,
            r.mask, r.anchor, r.null == kNullNoise ? nullptr : &noise, r.null == kNullBuffer ? nullptr : buffer.data());
        EXPECT_EQ(st, r.status) << r.what;
        // Not a plain ==, because one row passes NaN, which never equals itself.
        EXPECT_TRUE(sameFloat(noise, r.noise)) << r.what;
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [&](float v) { return v == kDst; })) << r.what;
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [&](uint8_t v) { return v == kBuf; })) << r.what;
    }
}

// The two kernels driven row by row as the run drives them: every mean and
// variance row, and every output, bit for bit against the model.
TEST_P(WienerTest, RowKernelsFollowTheirOrder) {
    const auto stats = PRIM_VARIANTS(primWienerRowStats32fC1)[build()];
    const auto apply = PRIM_VARIANTS(primWienerRowApply32fC1)[build()];
    const int widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17};
    const int height = 5, maskH = 3;
    // Covers each mask width from 2 to 7, so every way the kernels may sum along a row meets every
    // output width.
    for (int maskW = 2; maskW <= 7; ++maskW)
        for (int width : widths)
            for (float P : {0.f, 0.35f})
                for (bool withNan : {false, true}) {
                    const Case c{width, height, maskW, maskH, 0, 0};
                    // P is left out of the seed, so both noise powers see the same pixels.
                    std::vector<float> g = randomRegion(c, uint64_t(width * 131 + maskW * 7 + withNan));
                    // The NaN goes into source row 1, at column 2 or the last column if the row is
                    // shorter. With a mask 3 high, only the windows of output rows 0 and 1 cover
                    // it, so rows 2 to 4 compare what the kernel's sums hold after it has left the
                    // window.
                    if (withNan)
                        g[size_t(1 * c.cols() + std::min<int64_t>(2, c.cols() - 1))] =
                            std::numeric_limits<float>::quiet_NaN();
                    const std::string what = c.name() + " P " + std::to_string(P) + (withNan ? " with NaN" : "");
                    std::vector<float> S, Q;
                    modelSums(g.data(), c.cols(), maskW, maskH, width, height, S, Q);
                    const float invN = 1.0f / float(maskW * maskH);
                    // Floats in one work row, rounded down to a multiple of four so that each row
                    // keeps the 16-byte alignment of the first. Rounding takes off at most 3,
                    // which leaves at least width + maskW + 3. For width 17 and mask width 7 it is
                    // 30 & ~3 = 28.
                    const int64_t L = (width + maskW + 6) & ~3;
                    std::vector<uint8_t> buf(size_t(16 * L + 15), 0);
                    // Skips 0 to 15 bytes to reach a 16-byte boundary, which is what the extra 15
                    // bytes above are for.
                    float* base = reinterpret_cast<float*>(
                        buf.data() + ((16 - (reinterpret_cast<uintptr_t>(buf.data()) & 15)) & 15));
                    // The area is four rows of L floats: two for the means, then two for the
                    // variances. `sum` and `sq` point at the current row of each pair.
                    float* sum = base;
                    float* sq = base + 2 * L;
                    // Distance in bytes, not floats, from the current row of a pair to the other
                    // one; with L = 28 it is 112.
                    int32_t off = int32_t(4 * L);
                    const PrimSize mask{maskW, maskH}, roi{width, height};
                    std::vector<float> dst(static_cast<size_t>(width));
                    int bad = 0;
                    // Rows must run from 0 upwards on the same areas, since the kernel is told the
                    // row number and works with both rows of each pair. The loop stops at the
                    // first bad row, as later rows would only repeat the failure.
                    for (int r = 0; r < height && bad == 0; ++r) {
                        // The statistics kernel starts at the top left of the window, while the
                        // apply kernel below starts at the pixel being filtered, hence the two
                        // different source offsets.
                        stats(g.data() + r * c.cols(), int32_t(4 * c.cols()), &mask, sum, sq, off, &roi, r, &invN, &P);
                        apply(g.data() + c.roiOffset() + r * c.cols(), sum, sq, dst.data(), &P, width);
                        for (int j = 0; j < width; ++j) {
                            const size_t k = size_t(r) * width + j;
                            const float m = modelMean(S[k], invN), v = modelVar(S[k], Q[k], invN, P);
                            const float x = g[c.roiOffset() + r * c.cols() + j];
                            // With P 0 the output is compared with itself and so always passes,
                            // leaving the means and variances as the real check. Otherwise outputs
                            // in whole blocks of eight follow the reciprocal estimate and the
                            // remaining ones follow a true division.
                            const float o = P == 0.f                    ? dst[j]  // v may be 0: only the rows count
                                            : inBlocksOfEight(j, width) ? modelReciprocal(x, m, v, P)
                                                                        : modelExact(x, m, v, P);
                            // The mean and variance are read after the apply kernel has run, so
                            // this also requires that it leaves both rows unchanged.
                            if (!sameFloat(sum[j], m) || !sameFloat(sq[j], v) || !sameFloat(dst[j], o)) {
                                ADD_FAILURE()
                                    << what << " row " << r << " output " << j << ": mean " << sum[j] << " / " << m
                                    << ", var " << sq[j] << " / " << v << ", out " << dst[j] << " / " << o;
                                ++bad;
                                break;
                            }
                            // The estimate path agrees with the division closely.
                            if (P > 0.f && inBlocksOfEight(j, width) && !std::isnan(o)) {
                                // NaN outputs are left out because no tolerance comparison with
                                // NaN can pass; the comparison above has already matched them.
                                EXPECT_NEAR(o, modelExact(x, m, v, P), 4e-6f) << what;
                            }
                        }
                        // Both pointers step to the other row of their pair and the offset changes
                        // sign to lead back. With L = 28 the current row starts at byte 0, 112, 0,
                        // 112 and so on, and the offset goes 112, -112, 112.
                        sum = reinterpret_cast<float*>(reinterpret_cast<char*>(sum) + off);
                        sq = reinterpret_cast<float*>(reinterpret_cast<char*>(sq) + off);
                        off = -off;
                    }
                }
}

// Two references do different jobs: the float model fixes the exact bits and the order of
// operations, and the double model shows that this order stays close to the true result.
TEST_P(WienerTest, GivenNoiseMatchesTheModels) {
    uint64_t seed = 1;
    for (const Case& c : resultCases()) {
        const std::vector<float> g = randomRegion(c, seed++);
        const RunResult res = runBuild(build(), c, g, 0.01f);
        ASSERT_EQ(res.status, kPrimOk) << c.name();
        EXPECT_EQ(res.noise, 0.01f) << c.name();
        const std::vector<float> exact = modelRun(c, g, 0.01f);
        // The range is taken over the whole source region, margin included, not just the ROI.
        // Using the ROI alone would give a different noise power.
        const float lo = *std::min_element(g.begin(), g.end());
        const float hi = *std::max_element(g.begin(), g.end());
        // The noise value is relative to the squared range, and the power also carries the number
        // of mask pixels. A 2x2 mask, range 0.5 and noise 0.01 give 4 * 0.25 * 0.01 = 0.01.
        const double P = double(c.maskW) * c.maskH * double(hi - lo) * double(hi - lo) * 0.01;
        const DoubleModel d = doubleModel(c, g, P);
        for (size_t k = 0; k < res.dst.size(); ++k) {
            ASSERT_TRUE(sameFloat(res.dst[k], exact[k]))
                << c.name() << " pixel " << k << ": " << res.dst[k] << " vs " << exact[k];
            // The tolerance scales with the range, so it means the same for any level of pixel
            // values.
            ASSERT_NEAR(res.dst[k], d.out[k], 2e-5 * (hi - lo)) << c.name() << " pixel " << k;
        }
    }
}

// Only a given noise is compared between builds. An estimated one depends on how each build's fast
// mean groups its additions, so it is checked against that build's own kernels instead.
TEST_P(WienerTest, GivenNoiseIsTheSameInEveryBuild) {
    if (build() == 0) GTEST_SKIP() << "the reference build";
    if (!primTestBuildAvailable(0)) GTEST_SKIP() << "no reference build";
    uint64_t seed = 99;
    for (const Case& c : resultCases()) {
        const std::vector<float> g = randomRegion(c, seed++);
        // Both runs get the same region and the same buffer placement, so only the build differs.
        const RunResult ours = runBuild(build(), c, g, 0.01f), ref = runBuild(0, c, g, 0.01f);
        for (size_t k = 0; k < ours.dst.size(); ++k)
            ASSERT_EQ(bitsOf(ours.dst[k]), bitsOf(ref.dst[k])) << c.name() << " pixel " << k;
    }
}

// Asked for with 0 and with -0.0: the estimate is written back; given back
// unchanged, it filters the same way.
TEST_P(WienerTest, EstimatedNoiseRoundTrips) {
    const Case cases[] = {
        {17, 9, 2, 2, 0, 0}, {13, 9, 2, 2, 1, 1}, {16, 7, 3, 3, 1, 1}, {9, 11, 5, 5, 2, 2}, {7, 6, 4, 4, 1, 1}};
    uint64_t seed = 500;
    for (const Case& c : cases)
        for (float ask : {0.f, -0.f}) {
            // The seed advances for each asked value, so 0 and -0.0 are tried on different
            // regions.
            const std::vector<float> g = randomRegion(c, seed++);
            const RunResult first = runBuild(build(), c, g, ask);
            ASSERT_EQ(first.status, kPrimOk) << c.name();
            const float lo = *std::min_element(g.begin(), g.end());
            const float hi = *std::max_element(g.begin(), g.end());
            const double range2 = double(hi - lo) * (hi - lo);
            // Only the mean variance is used from this model, so the power passed in is 0.
            const DoubleModel d = doubleModel(c, g, 0.0);
            // Undoes the scaling of the noise power: divide by the number of mask pixels, then by
            // the squared range.
            const double expected = d.meanVar / (double(c.maskW) * c.maskH) / range2;
            EXPECT_NEAR(first.noise, expected, 1e-5 * expected) << c.name();
            const RunResult second = runBuild(build(), c, g, first.noise);
            ASSERT_EQ(second.status, kPrimOk) << c.name();
            EXPECT_EQ(second.noise, first.noise) << c.name();
            // Close, not bit for bit: the first run filters with the power it measured, while the
            // second rebuilds it from the rounded noise value and the range.
            for (size_t k = 0; k < first.dst.size(); ++k)
                ASSERT_NEAR(second.dst[k], first.dst[k], 1e-6 * (hi - lo)) << c.name() << " pixel " << k;
        }
}

// The estimate is each row's statistics from the row kernel of the same build
// (with no noise power), their means and the region's range, bit for bit:
// runs that take their rows in blocks keep the row-by-row sums. Large values,
// so that every addition rounds.
TEST_P(WienerTest, EstimateFollowsTheRowKernels) {
    // Rebuilds the estimate by hand from the tested build's own row kernel and mean, since those
    // decide the rounding.
    const auto stats = PRIM_VARIANTS(primWienerRowStats32fC1)[build()];
    const auto mean = PRIM_VARIANTS(primVecMean32f)[build()];
    uint64_t seed = 700;
    std::vector<Case> cases = resultCases();
    // Adds heights on and beside multiples of 3 and 4, so that rows left over after whole blocks
    // are covered too.
    for (int height : {3, 4, 6, 7, 12, 13})
        for (int width : {1, 4, 5, 9, 31}) cases.push_back({width, height, 2, 2, 1, 0});
    for (const Case& c : cases) {
        std::vector<float> g = randomRegion(c, seed++);
        for (float& v : g) v = v * 65521.f - 3000.f;
        int32_t size = 0;
        ASSERT_EQ(primWienerGetBufferSize({c.width, c.height}, {c.maskW, c.maskH}, 1, &size), kPrimOk);
        // One byte extra because the call is given the buffer from its second byte. The same
        // memory serves the hand-made pass below, which is what makes the alignment of the two
        // passes equal.
        std::vector<uint8_t> buffer(size_t(size) + 1);
        float noise = 0.f;
        ASSERT_EQ(PRIM_VARIANTS(primWienerEstimateNoise32fC1)[build()](g.data() + c.roiOffset(), int32_t(4 * c.cols()),
                                                                       {c.width, c.height}, {c.maskW, c.maskH},
                                                                       {c.ax, c.ay}, &noise, buffer.data() + 1),
                  kPrimOk)
            << c.name();

        // The same work areas: the mean's vector loads start where the filter's did.
        std::fill(buffer.begin(), buffer.end(), uint8_t(0));
        // Same layout as in the row kernel test: two rows of means, two of variances, and an
        // offset that changes sign after each row.
        const int64_t L = (c.width + c.maskW + 6) & ~3;
        uint8_t* at = buffer.data() + 1;
        float* sum = reinterpret_cast<float*>(at + ((16 - (reinterpret_cast<uintptr_t>(at) & 15)) & 15));
        float* sq = sum + 2 * L;
        int32_t off = int32_t(4 * L);
        const PrimSize mask{c.maskW, c.maskH}, roi{c.width, c.height};
        // A noise power of 0 is handed to the statistics kernel, so what it leaves in `sq` is the
        // plain row statistic the estimate needs.
        const float invN = 1.0f / float(c.maskW * c.maskH), zero = 0.f;
        // The row means are floats but add up in double, and the total returns to float only after
        // the division by the height. Adding in float would round at every row and change the
        // bits.
        double total = 0.0;
        for (int r = 0; r < c.height; ++r) {
            stats(g.data() + r * c.cols(), int32_t(4 * c.cols()), &mask, sum, sq, off, &roi, r, &invN, &zero);
            float m = 0.f;
            // The fast hint is needed for equal bits: its grouping of additions depends on where
            // `sq` starts.
            mean(sq, c.width, &m, kPrimHintFast);
            total += double(m);
            sum = reinterpret_cast<float*>(reinterpret_cast<char*>(sum) + off);
            sq = reinterpret_cast<float*>(reinterpret_cast<char*>(sq) + off);
            off = -off;
        }
        const float lo = *std::min_element(g.begin(), g.end()), hi = *std::max_element(g.begin(), g.end());
        const float P = float(total / double(c.height));
        // The grouping matters, since the result is compared bit for bit: scale by invN first,
        // then divide by the squared range computed as one product.
        const float expected = (invN * P) / ((hi - lo) * (hi - lo));
        EXPECT_EQ(bitsOf(noise), bitsOf(expected)) << c.name();
    }
}

// The estimate alone writes back what an estimating run writes back, bit for
// bit, on every shape, on flat regions and with non-finite pixels; it refuses
// what the run refuses and then writes nothing.
TEST_P(WienerTest, EstimateAloneIsTheRunsEstimate) {
    uint64_t seed = 900;
    std::vector<Case> cases = resultCases();
    cases.push_back({19, 12, 2, 2, 0, 0});
    cases.push_back({19, 12, 3, 3, 1, 1});
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::vector<float> g = randomRegion(c, seed++);
        // The last two cases are the ones added above: the 2x2 one becomes a flat region, and the
        // 3x3 one gets an infinity at ROI row 3, column 4.
        if (i + 2 == cases.size()) std::fill(g.begin(), g.end(), 1000.f);
        if (i + 1 == cases.size()) g[c.roiOffset() + 3 * c.cols() + 4] = std::numeric_limits<float>::infinity();
        const RunResult run = runBuild(build(), c, g, 0.f);
        ASSERT_EQ(run.status, kPrimOk) << c.name();
        int32_t size = 0;
        ASSERT_EQ(primWienerGetBufferSize({c.width, c.height}, {c.maskW, c.maskH}, 1, &size), kPrimOk);
        // Placed like the buffer in runBuild, since the estimate's last bits can change with the
        // placement.
        WorkBuffer buffer{size_t(size)};
        // A value no estimate can take, so a call that returned without writing would be caught.
        float noise = -5.f;
        ASSERT_EQ(PRIM_VARIANTS(primWienerEstimateNoise32fC1)[build()](g.data() + c.roiOffset(), int32_t(4 * c.cols()),
                                                                       {c.width, c.height}, {c.maskW, c.maskH},
                                                                       {c.ax, c.ay}, &noise, buffer.data()),
                  kPrimOk)
            << c.name();
        EXPECT_EQ(bitsOf(noise), bitsOf(run.noise)) << c.name();
    }

    std::vector<float> src(64 * 64, 0.5f);
    const float* roi = src.data() + 8 * 64 + 8;
    std::vector<uint8_t> buffer(512, 0x5C);
    struct Row {
        const char* what;
        bool nullSrc, nullNoise, nullBuffer;
        PrimSize roi, mask;
        PrimPoint anchor;
        int32_t srcStep;
        PrimStatus status;
    } const rows[] = {
        {"null src", true, false, false, {4, 4}, {2, 2}, {0, 0}, 256, kPrimErrNullPointer},
        {"null noise", false, true, false, {4, 4}, {2, 2}, {0, 0}, 256, kPrimErrNullPointer},
        {"null buffer", false, false, true, {4, 4}, {2, 2}, {0, 0}, 256, kPrimErrNullPointer},
        // A null pointer is told before the sizes and the step.
        {"null src, height 0", true, false, false, {4, 0}, {2, 2}, {0, 0}, 256, kPrimErrNullPointer},
        {"null buffer, srcStep 0", false, false, true, {4, 4}, {2, 2}, {0, 0}, 0, kPrimErrNullPointer},
        {"height 0", false, false, false, {4, 0}, {2, 2}, {0, 0}, 256, kPrimErrSize},
        {"mask 2x1", false, false, false, {4, 4}, {2, 1}, {0, 0}, 256, kPrimErrMaskSize},
        {"anchor 0,2", false, false, false, {4, 4}, {2, 2}, {0, 2}, 256, kPrimErrAnchor},
        {"srcStep 0", false, false, false, {4, 4}, {2, 2}, {0, 0}, 0, kPrimErrStep},
        {"buffer beyond int", false, false, false, {134217728, 1}, {2, 2}, {0, 0}, 256, kPrimErrSizeOverflow},
    };
    for (const Row& r : rows) {
        float noise = 0.25f;
        EXPECT_EQ(PRIM_VARIANTS(primWienerEstimateNoise32fC1)[build()](r.nullSrc ? nullptr : roi, r.srcStep, r.roi,
                                                                       r.mask, r.anchor, r.nullNoise ? nullptr : &noise,
                                                                       r.nullBuffer ? nullptr : buffer.data()),
                  r.status)
            << r.what;
        // In the null noise rows this variable is never passed, so the check says something only
        // for the others.
        EXPECT_EQ(noise, 0.25f) << r.what;
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t v) { return v == 0x5C; })) << r.what;
    }
}

// The outputs must equal the inputs bit for bit. A filter that merely came close would fail, so
// this pins down that a tiny power leads to a copy.
TEST_P(WienerTest, NegligibleNoisePowerCopies) {
    const Case c{13, 6, 2, 2, 0, 0};
    std::vector<float> g = randomRegion(c, 7);
    for (float& v : g) v = 0.25f + v * 1e-4f;  // range 1e-4: P = 4 * 1e-8 * 0.5
    const RunResult res = runBuild(build(), c, g, 0.5f);
    ASSERT_EQ(res.status, kPrimOk);
    for (int r = 0; r < c.height; ++r)
        for (int j = 0; j < c.width; ++j)
            ASSERT_EQ(bitsOf(res.dst[size_t(r) * c.width + j]), bitsOf(g[c.roiOffset() + r * c.cols() + j]));
}

// A flat region has no range to measure noise against: the estimate written
// back is 0, a valid noise value, and the image comes back as it was.
TEST_P(WienerTest, FlatAndNonFiniteRegionsStayValid) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* what;
        float level;
        int maskW;
        bool holes;  // one +Inf and one NaN in the region
    };
    const Row rows[] = {{"0.5, 2x2", 0.5f, 2, false},
                        {"0.5, 3x3", 0.5f, 3, false},
                        {"1000, 2x2", 1000.f, 2, false},
                        {"1000, 3x3", 1000.f, 3, false},
                        {"0.5 with Inf and NaN", 0.5f, 2, true}};
    for (const Row& row : rows) {
        // The anchor is the centre for the 3x3 mask (1, 1) and the top left for 2x2 (0, 0).
        const Case c{19, 12, row.maskW, row.maskW, (row.maskW - 1) / 2, (row.maskW - 1) / 2};
        std::vector<float> g(size_t(c.cols() * c.rows()), row.level);
        if (row.holes) {
            g[c.roiOffset() + 3 * c.cols() + 4] = inf;
            g[c.roiOffset() + 8 * c.cols() + 11] = nan;
        }
        const RunResult res = runBuild(build(), c, g, 0.f);
        ASSERT_EQ(res.status, kPrimOk) << row.what;
        // Holds for the region with Inf and NaN too: the written-back value must be one that can
        // be passed in again.
        EXPECT_TRUE(std::isfinite(res.noise)) << row.what;
        if (!row.holes) {
            EXPECT_EQ(res.noise, 0.f) << row.what;
        }
        for (int r = 0; r < c.height; ++r)
            for (int j = 0; j < c.width; ++j) {
                const float want = g[c.roiOffset() + r * c.cols() + j];
                const float got = res.dst[size_t(r) * c.width + j];
                // Infinite and NaN pixels must come back as themselves, while finite ones, even
                // those whose windows touch them, must keep their level to within a few roundings.
                // At level 1000 that allows about 4.8e-4.
                if (!std::isfinite(want))
                    ASSERT_TRUE(sameFloat(got, want)) << row.what << " at " << j << "," << r;
                else
                    ASSERT_NEAR(got, want, 4 * std::numeric_limits<float>::epsilon() * want)
                        << row.what << " at " << j << "," << r;
            }
    }
}

// The noise-reduction sequence on a lens-cap frame: estimate, scale the
// written-back value, run again with it.
TEST_P(WienerTest, StageSequenceOnAFlatFrame) {
    for (int maskW : {2, 3}) {
        const Case c{24, 10, maskW, maskW, 0, 0};
        const std::vector<float> g(size_t(c.cols() * c.rows()), 1000.f);
        const RunResult first = runBuild(build(), c, g, 0.f);
        ASSERT_EQ(first.status, kPrimOk);
        // A flat frame's estimate of 0 stays 0 when scaled, so the second run is again asked to
        // estimate. A NaN or a value of 1 or more from the first run would be refused here.
        const RunResult second = runBuild(build(), c, g, first.noise * 0.25f);
        EXPECT_EQ(second.status, kPrimOk) << "mask " << maskW;
        for (float v : second.dst) ASSERT_NEAR(v, 1000.f, 1e-3f) << "mask " << maskW;
    }
}

// Source region and destination exactly as large as the call needs, flush
// against an inaccessible page (after them, then before them); destination
// rows padded, so a write between them shows too.
TEST_P(WienerTest, TouchesOnlyItsRegionAndRows) {
    uint64_t seed = 4000;
    for (const Case& c : resultCases())
        for (bool atEnd : {true, false}) {
            const std::vector<float> g = randomRegion(c, seed++);
            Guarded src(g.size() * 4, atEnd);
            std::memcpy(src.data(), g.data(), g.size() * 4);
            // Twelve bytes, three floats, of padding after each row.
            const int32_t dstStep = 4 * c.width + 12;
            // The last row has no padding behind it. A 3x2 ROI has a step of 24 and needs 24 + 12
            // = 36 bytes, so a write past the last pixel leaves the block at once.
            const size_t dstBytes = size_t(dstStep) * (c.height - 1) + 4 * size_t(c.width);
            Guarded dst(dstBytes, atEnd);
            int32_t size = 0;
            ASSERT_EQ(
                PRIM_VARIANTS(primWienerGetBufferSize)[build()]({c.width, c.height}, {c.maskW, c.maskH}, 1, &size),
                kPrimOk);
            // Sized to exactly what the query returned, so this also tests that the reported size
            // is enough wherever the block starts.
            Guarded buffer(size_t(size), atEnd);
            for (float noise : {0.01f, 0.f}) {
                // Padding between destination rows keeps its canary.
                float n = noise;
                ASSERT_EQ(PRIM_VARIANTS(primWienerRun32fC1)[build()](
                              src.floats() + c.roiOffset(), int32_t(4 * c.cols()), dst.floats(), dstStep,
                              {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &n, buffer.data()),
                          kPrimOk)
                    << c.name();
                // Stops before the last row, which has no padding to look at.
                for (int r = 0; r + 1 < c.height; ++r) {
                    const uint8_t* pad = dst.data() + size_t(dstStep) * r + 4 * size_t(c.width);
                    for (int b = 0; b < 12; ++b) ASSERT_EQ(pad[b], Guarded::kCanary) << c.name() << " row " << r;
                }
                EXPECT_TRUE(dst.outsideIntact()) << c.name();
                EXPECT_TRUE(buffer.outsideIntact()) << c.name();
            }
        }
}

PRIM_INSTANTIATE_BUILDS(WienerTest);

// The public entries reach the build the dispatcher selected.
TEST(WienerEntries, ReachTheSelectedBuild) {
    // The index is read only after this call, as a build must have been selected before it can
    // name a table entry.
    primCpuInit();
    const int b = gPrimTargetIndex.load();
    ASSERT_GE(b, 0);
    const Case c{17, 9, 3, 3, 1, 1};
    const std::vector<float> g = randomRegion(c, 3);
    int32_t size = 0;
    ASSERT_EQ(primWienerGetBufferSize({c.width, c.height}, {c.maskW, c.maskH}, 1, &size), kPrimOk);
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    std::vector<float> dst(size_t(c.width) * c.height);
    float noise = 0.f;
    ASSERT_EQ(primWienerRun32fC1(g.data() + c.roiOffset(), int32_t(4 * c.cols()), dst.data(), 4 * c.width,
                                 {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &noise, buffer.data()),
              kPrimOk);
    // The same case through the selected build's table entry gives the bits expected from all the
    // public calls.
    const RunResult member = runBuild(b, c, g, 0.f);
    EXPECT_EQ(bitsOf(noise), bitsOf(member.noise));
    float estimate = 0.f;
    ASSERT_EQ(primWienerEstimateNoise32fC1(g.data() + c.roiOffset(), int32_t(4 * c.cols()), {c.width, c.height},
                                           {c.maskW, c.maskH}, {c.ax, c.ay}, &estimate, buffer.data()),
              kPrimOk);
    EXPECT_EQ(bitsOf(estimate), bitsOf(member.noise));
    for (size_t k = 0; k < dst.size(); ++k) ASSERT_EQ(bitsOf(dst[k]), bitsOf(member.dst[k]));
}

}  // namespace
