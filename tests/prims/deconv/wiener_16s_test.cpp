// Wiener row kernels for signed 16-bit rows of one, three and four channels:
// float sums that equal the float kernels' sums of the same values, outputs
// rounded in the current mode and saturated to 16 bits, the alpha element of
// C4A, and reads bounded by the windows with rows in either direction.
#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "tests/prims/deconv/wiener_model.h"

using namespace deconvtest;
using namespace wienermodel;

namespace {

// Results of all rows laid end to end with no padding: pixel j of row r sits at index r * width +
// j in each vector. The kernels' driver and the model both fill it in that order, which is what
// lets them be compared index by index.
struct Rows16 {
    std::vector<float> mean, var;
    std::vector<int16_t> out;
};

// The conversion rounds in the current mode and gives INT32_MIN for NaN or anything beyond int32,
// so the clamp turns both into -32768. A huge positive value therefore stores the minimum: 1e10
// gives -32768, while 32767.5 rounds to 32768 and clamps to 32767.
int16_t stored16(float y) {
    const int32_t i = _mm_cvtss_si32(_mm_set_ss(y));
    return int16_t(std::clamp(i, -32768, 32767));
}

// Drives the pair over a region whose row i starts at rowPtr(i).
template <class RowPtr>
Rows16 drive16(int build, const Case& c, RowPtr rowPtr, int32_t srcStep, float P) {
    // EXPECT rather than ASSERT in this function, since the fatal forms need a function that
    // returns void.
    int32_t size = 0;
    EXPECT_EQ(PRIM_VARIANTS(primWienerGetBufferSize)[build]({c.width, c.height}, {c.maskW, c.maskH}, 1, &size),
              kPrimOk);
    // The work area starts one byte into the vector, so it has exactly the reported size and an
    // odd start. Rounding up to 16 then has to fit within that size. The fill keeps the area from
    // starting as zeros.
    std::vector<uint8_t> buf(size_t(size) + 1, 0x6B);
    uint8_t* p = buf.data() + 1;
    p += (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15;
    // Floats per work row: for width 8 and a mask 3 wide, 17 rounds down to 16. The area holds
    // four such rows, two for sum followed by two for sq, and off is the length of one row in
    // bytes.
    const int64_t L = (c.width + c.maskW + 6) & ~3;
    float* sum = reinterpret_cast<float*>(p);
    float* sq = sum + 2 * L;
    int32_t off = int32_t(4 * L);
    const float invN = 1.0f / float(c.maskW * c.maskH);
    const PrimSize mask{c.maskW, c.maskH}, roi{c.width, c.height};
    Rows16 res;
    for (int r = 0; r < c.height; ++r) {
        std::vector<int16_t> dst(size_t(c.width + 8), int16_t(0x5A5A));
        // Statistics come first: they leave the row's mean in sum and its variance in sq, which
        // the output kernel then reads. Rows must run in order from 0, because off tells the
        // kernel where the other row of each pair lies and both are reused from row to row.
        PRIM_VARIANTS(primWienerRowStats16sC1)[build](rowPtr(r), srcStep, &mask, sum, sq, off, &roi, r, &invN, &P);
        // The window of output row r starts at source row r, and the anchor counts back from the
        // window's last row and column. With a 6 x 3 mask anchored at 5,0 the filtered pixel is in
        // row r + 2, column 0 of the window.
        const int16_t* src = rowPtr(r + c.maskH - 1 - c.ay) + (c.maskW - 1 - c.ax);
        PRIM_VARIANTS(primWienerRowApply16sC1)[build](src, sum, sq, dst.data() + 4, &P, c.width);
        // Four sentinels on each side of the row show a write before or past the width.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(dst[size_t(i)], 0x5A5A) << c.name() << " before the row";
            EXPECT_EQ(dst[size_t(c.width + 4 + i)], 0x5A5A) << c.name() << " after the row";
        }
        // Copied now because these work rows are overwritten two rows later.
        res.mean.insert(res.mean.end(), sum, sum + c.width);
        res.var.insert(res.var.end(), sq, sq + c.width);
        res.out.insert(res.out.end(), dst.begin() + 4, dst.begin() + 4 + c.width);
        sum = reinterpret_cast<float*>(reinterpret_cast<char*>(sum) + off);
        sq = reinterpret_cast<float*>(reinterpret_cast<char*>(sq) + off);
        // Flipping the sign makes the pointers alternate between the two rows: row 0 uses the
        // first, row 1 the second, row 2 the first again. At each call off leads from the current
        // row to the other one.
        off = -off;
    }
    return res;
}
// For an image packed without gaps. The row pointer advances in elements but the step is in bytes,
// hence the factor of 2.
Rows16 drive16(int build, const Case& c, const std::vector<int16_t>& g, float P) {
    return drive16(
        build, c, [&](int64_t i) { return g.data() + i * c.cols(); }, int32_t(2 * c.cols()), P);
}

// The float model on the same values: the sums the kernels carry scaled by
// powers of two are the same bits.
Rows16 model16(const Case& c, const std::vector<int16_t>& g, float P) {
    // Each 16-bit value is exact as a float, so the conversion itself adds no difference.
    const std::vector<float> f(g.begin(), g.end());
    std::vector<float> S, Q;
    modelSums(f.data(), c.cols(), c.maskW, c.maskH, c.width, c.height, S, Q);
    const float invN = 1.0f / float(c.maskW * c.maskH);
    Rows16 res;
    for (int r = 0; r < c.height; ++r)
        for (int j = 0; j < c.width; ++j) {
            // The sums are packed by output width, while the source is packed by its wider rows of
            // cols() elements, so the two need separate indices.
            const size_t k = size_t(r) * c.width + j;
            const float m = modelMean(S[k], invN), v = modelVar(S[k], Q[k], invN, P);
            const float x = f[size_t(c.roiOffset() + r * c.cols() + j)];
            res.mean.push_back(m);
            res.var.push_back(v);
            // The formula depends on the position in the row. In a row of 13, the first eight
            // pixels take the reciprocal form and the last five the exact one, and the two may
            // differ in their last bits.
            res.out.push_back(
                stored16(inBlocksOfEight(j, c.width) ? modelReciprocal(x, m, v, P) : modelExact(x, m, v, P)));
        }
    return res;
}

// Mean and variance are checked before the output, so a failure names the earliest stage that went
// wrong. A fatal assertion leaves only this helper, and the calling test goes on to its next case.
void expectSame16(const Rows16& got, const Rows16& want, const std::string& what) {
    ASSERT_EQ(got.out.size(), want.out.size()) << what;
    for (size_t i = 0; i < want.out.size(); ++i) {
        ASSERT_TRUE(sameFloat(got.mean[i], want.mean[i])) << what << " mean " << i;
        ASSERT_TRUE(sameFloat(got.var[i], want.var[i])) << what << " var " << i;
        ASSERT_EQ(got.out[i], want.out[i]) << what << " out " << i;
    }
}

std::vector<int16_t> random16(const Case& c, uint64_t seed, int spread) {
    Rng rng(seed);
    std::vector<int16_t> g(size_t(c.cols() * c.rows()));
    // Values lie in -spread..spread. The cast to a signed type comes before the subtraction so
    // that the result can go negative. A spread of 32768 can also yield +32768, which wraps to
    // -32768, so the full 16-bit range is covered.
    for (int16_t& v : g) v = int16_t(int32_t(rng.next() % uint32_t(2 * spread + 1)) - spread);
    return g;
}

// build() picks the entry of each PRIM_VARIANTS table, so every test body here exercises one build
// of the kernels at a time.
class Wiener16sTest : public PrimBuildTest {};

TEST_P(Wiener16sTest, RowsFollowTheFloatModel) {
    struct Mask {
        int maskW, maskH, ax, ay;
    };
    // Even and odd masks, with anchors at corners as well as inside, so that swapping width with
    // height or the anchor's ends changes the result.
    const Mask masks[] = {{2, 2, 0, 0}, {2, 2, 1, 1}, {3, 3, 1, 1}, {4, 4, 1, 2},
                          {5, 5, 2, 2}, {7, 7, 3, 3}, {2, 5, 0, 2}, {6, 3, 5, 0}};
    for (const Mask& m : masks)
        for (int width : {1, 2, 3, 4, 5, 7, 8, 9, 13, 17})
            for (int height : {1, 2, 9})
                for (int spread : {300, 32768}) {
                    const Case c{width, height, m.maskW, m.maskH, m.ax, m.ay};
                    const std::vector<int16_t> g = random16(c, uint64_t(width * 17 + height + m.maskW), spread);
                    // The noise has to match the size of the data to matter. Squares of full-range
                    // samples reach about 1.07e9 each, or 4.3e9 over a 2 x 2 window, against which
                    // 5000 would hardly count.
                    const float P = spread == 300 ? 5000.f : 4e9f;
                    expectSame16(drive16(build(), c, g, P), model16(c, g, P),
                                 c.name() + " spread " + std::to_string(spread));
                }
}

// Forty rows of carried sums: constant images keep their value, random
// ones follow the float model.
TEST_P(Wiener16sTest, SumsOverManyRows) {
    for (int maskW : {3, 4, 5}) {
        // Width 11 leaves three pixels after the first eight, so the carried sums are checked in
        // both parts of the row.
        const Case c{11, 40, maskW, 3, 1, 1};
        for (int16_t value : {int16_t(-32768), int16_t(-7), int16_t(32767)}) {
            const std::vector<int16_t> g(size_t(c.cols() * c.rows()), value);
            const Rows16 got = drive16(build(), c, g, 1.f);
            for (size_t i = 0; i < got.out.size(); ++i) {
                // Only the outputs are compared. The factor 1/9 for a 3 x 3 mask is not exact in
                // float, so a mean may miss the value slightly, and rounding to an integer removes
                // that.
                ASSERT_EQ(got.out[i], value) << maskW << " " << value << " at " << i;
            }
        }
        const std::vector<int16_t> g = random16(c, uint64_t(maskW), 32768);
        expectSame16(drive16(build(), c, g, 1e6f), model16(c, g, 1e6f), c.name());
    }
}

// Rounding and saturation in the eight-pixel body and after it (a row of
// nine takes both), and a flat window with P 0 in both paths.
TEST_P(Wiener16sTest, RoundsAndSaturates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        float mean;
        int16_t want;
    };
    // Gain 0 (v = P): the mean is the result.
    const Row rows[] = {{2.5f, 2},         {3.5f, 4},           {-2.5f, -2},     {1.5f, 2},
                        {32767.5f, 32767}, {-32768.5f, -32768}, {1e10f, -32768}, {nan, -32768}};
    for (const Row& r : rows) {
        // Nine floats rounded up to whole vectors of four, aligned to 16 like the rows in the
        // drivers' work area.
        alignas(16) float mean[12], var[12];
        std::fill(mean, mean + 12, r.mean);
        std::fill(var, var + 12, 2.f);
        const float P = 2.f;
        // The samples are 100 while each expected result comes from the mean alone, so a gain
        // other than 0 would show. The tenth destination element is a sentinel.
        std::vector<int16_t> src(9, 100), dst(10, 77);
        PRIM_VARIANTS(primWienerRowApply16sC1)[build()](src.data(), mean, var, dst.data(), &P, 9);
        for (int j = 0; j < 9; ++j) EXPECT_EQ(dst[size_t(j)], r.want) << r.mean << ", pixel " << j;
        EXPECT_EQ(dst[9], 77);
    }
    const Case c{9, 2, 3, 3, 1, 1};
    const std::vector<int16_t> flat(size_t(c.cols() * c.rows()), 1234);
    // A flat window has variance 0, and with P also 0 the result is NaN instead of the mean. It
    // therefore stores -32768, not 1234.
    for (int16_t b : drive16(build(), c, flat, 0.f).out) EXPECT_EQ(b, -32768);
}

// The region between guard pages, flush against either, rows packed with a
// positive or a negative step: no read outside the windows' columns.
TEST_P(Wiener16sTest, ReadsStayInsideTheWindows) {
    for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
        for (const Case& c : {Case{width, 3, 2, 2, 0, 0}, Case{width, 3, 3, 3, 1, 1}, Case{width, 3, 5, 2, 2, 1},
                              Case{width, 3, 6, 3, 0, 2}}) {
            const std::vector<int16_t> g = random16(c, uint64_t(width * 5 + c.maskW), 1000);
            // The reference comes from the same build on an ordinary buffer, so this test isolates
            // the effect of placement and row direction.
            const Rows16 want = drive16(build(), c, g, 900.f);
            const int64_t rowBytes = 2 * c.cols();
            for (bool atEnd : {false, true})
                for (bool down : {true, false}) {
                    Guarded mem(size_t(rowBytes * c.rows()), atEnd);
                    int16_t* rows = reinterpret_cast<int16_t*>(mem.data());
                    // Row i of the image lies at memory row i, or counted from the end when the
                    // step is negative: with five rows, row 0 is then memory row 4. This mapping
                    // and the sign of the step passed below must agree.
                    auto rowPtr = [&](int64_t i) { return rows + (down ? i : c.rows() - 1 - i) * c.cols(); };
                    for (int64_t i = 0; i < c.rows(); ++i)
                        std::memcpy(rowPtr(i), g.data() + i * c.cols(), size_t(rowBytes));
                    expectSame16(drive16(build(), c, rowPtr, int32_t(down ? rowBytes : -rowBytes), 900.f), want,
                                 c.name() + (down ? " step +" : " step -"));
                }
        }
}

// ---- Three and four interleaved channels ----

template <class T>
using StatsOf = void (*)(const T*, int32_t, const PrimSize*, float*, float*, int32_t, const PrimSize*, int32_t,
                         const float*, const float*);
// The last argument is a width in pixels, not elements: the kernel writes ch times as many values.
template <class T>
using ApplyOf = void (*)(const T*, const float*, const float*, T*, const float*, int32_t);

// Pairs a 16-bit layout with the float kernels that serve as its reference. Each array has one
// entry per build and is indexed by build().
struct Layout16 {
    const char* name;
    int ch;
    bool keepAlpha;
    std::array<StatsOf<int16_t>, 5> stats;
    std::array<ApplyOf<int16_t>, 5> apply;
    std::array<StatsOf<float>, 5> stats32;
    std::array<ApplyOf<float>, 5> apply32;
};
// 16sC4A is measured against the plain four-channel float kernels, whose fourth channel is
// filtered. The test replaces that channel's expected value when keepAlpha is set.
const Layout16 kLayouts16[] = {
    {"16sC3", 3, false, PRIM_VARIANTS(primWienerRowStats16sC3), PRIM_VARIANTS(primWienerRowApply16sC3),
     PRIM_VARIANTS(primWienerRowStats32fC3), PRIM_VARIANTS(primWienerRowApply32fC3)},
    {"16sC4", 4, false, PRIM_VARIANTS(primWienerRowStats16sC4), PRIM_VARIANTS(primWienerRowApply16sC4),
     PRIM_VARIANTS(primWienerRowStats32fC4), PRIM_VARIANTS(primWienerRowApply32fC4)},
    {"16sC4A", 4, true, PRIM_VARIANTS(primWienerRowStats16sC4A), PRIM_VARIANTS(primWienerRowApply16sC4A),
     PRIM_VARIANTS(primWienerRowStats32fC4), PRIM_VARIANTS(primWienerRowApply32fC4)},
};

// One layout's pair over `height` rows of an interleaved region (row i at
// rowPtr(i)); the destination rows start as `init`, framed by canaries.
template <class T, class RowPtr>
void driveMulti(StatsOf<T> stats, ApplyOf<T> apply, int ch, const Case& c, RowPtr rowPtr, int32_t srcStep,
                const float* P, T init, std::vector<float>& mean, std::vector<float>& var, std::vector<T>& out) {
    // Unlike the one-channel driver, the row length here does not depend on the mask. It leaves at
    // least three floats beyond the ch * width values: 5 values give 8, 6 give 12.
    const int64_t L = (int64_t(ch) * c.width + 6) & ~int64_t(3);
    // Four rows of L floats take 16 * L bytes. The other 16 cover the one-byte shift and up to 15
    // bytes of alignment.
    std::vector<uint8_t> buf(size_t(16 * L + 16), 0x6B);
    uint8_t* p = buf.data() + 1;
    p += (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15;
    float* sum = reinterpret_cast<float*>(p);
    float* sq = sum + 2 * L;
    int32_t off = int32_t(4 * L);
    const float invN = 1.0f / float(c.maskW * c.maskH);
    const PrimSize mask{c.maskW, c.maskH}, roi{c.width, c.height};
    const int64_t n = int64_t(ch) * c.width;
    // -3 is exact in both element types and differs from the init values the tests pass.
    const T kCanary = T(-3);
    for (int r = 0; r < c.height; ++r) {
        std::vector<T> dst(size_t(n + 8), kCanary);
        std::fill(dst.begin() + 4, dst.begin() + 4 + n, init);
        stats(rowPtr(r), srcStep, &mask, sum, sq, off, &roi, r, &invN, P);
        // The column offset is multiplied by ch to move by whole pixels, which keeps each channel
        // in its place.
        apply(rowPtr(r + c.maskH - 1 - c.ay) + ch * (c.maskW - 1 - c.ax), sum, sq, dst.data() + 4, P, c.width);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(dst[size_t(i)], kCanary) << c.name() << " before the row";
            EXPECT_EQ(dst[size_t(n + 4 + i)], kCanary) << c.name() << " after the row";
        }
        // Rows are appended, so callers pass empty vectors.
        mean.insert(mean.end(), sum, sum + n);
        var.insert(var.end(), sq, sq + n);
        out.insert(out.end(), dst.begin() + 4, dst.begin() + 4 + n);
        sum = reinterpret_cast<float*>(reinterpret_cast<char*>(sum) + off);
        sq = reinterpret_cast<float*>(reinterpret_cast<char*>(sq) + off);
        off = -off;
    }
}

// Every layout against the float kernels of the same build on the same
// values: the same mean and variance bits, each output that float rounded
// and saturated; C4A's alpha as the destination had it.
TEST_P(Wiener16sTest, ChannelsFollowTheFloatKernels) {
    const float noise[4] = {4e5f, 9e7f, 3e3f, 1e6f};
    for (const Layout16& lay : kLayouts16)
        for (int width : {1, 2, 3, 4, 5, 7, 8, 9, 13})
            for (const Case& c : {Case{width, 5, 2, 2, 0, 0}, Case{width, 5, 3, 3, 1, 1}, Case{width, 2, 5, 4, 2, 1},
                                  Case{width, 9, 7, 7, 3, 3}}) {
                const int64_t elems = lay.ch * c.cols();
                Rng rng(uint64_t(width * 13 + c.maskW + lay.ch));
                std::vector<int16_t> g(size_t(elems * c.rows()));
                // Truncation to 16 bits gives samples over the full range.
                for (int16_t& v : g) v = int16_t(rng.next());
                const std::vector<float> f(g.begin(), g.end());
                std::vector<float> m16, v16, m32, v32, o32;
                std::vector<int16_t> o16;
                driveMulti<int16_t>(
                    lay.stats[build()], lay.apply[build()], lay.ch, c, [&](int64_t i) { return g.data() + i * elems; },
                    int32_t(2 * elems), noise, int16_t(1234), m16, v16, o16);
                // Same values, noise and geometry as the 16-bit run. Only the element size
                // changes, so the step is 4 bytes per element instead of 2.
                driveMulti<float>(
                    lay.stats32[build()], lay.apply32[build()], lay.ch, c,
                    [&](int64_t i) { return f.data() + i * elems; }, int32_t(4 * elems), noise, 0.f, m32, v32, o32);
                const std::string what = std::string(lay.name) + " " + c.name();
                for (size_t i = 0; i < o16.size(); ++i) {
                    ASSERT_TRUE(sameFloat(m16[i], m32[i])) << what << " mean " << i;
                    ASSERT_TRUE(sameFloat(v16[i], v32[i])) << what << " var " << i;
                    // Each row holds a multiple of four elements when keepAlpha is set, so i % 4
                    // finds the alpha across the joined rows. There 1234, the value the
                    // destination started with, must survive.
                    const int16_t want = lay.keepAlpha && i % 4 == 3 ? int16_t(1234) : stored16(o32[i]);
                    ASSERT_EQ(o16[i], want) << what << " out " << i;
                }
            }
}

// Interleaved regions between guard pages, rows in either direction: no
// read outside the windows' columns, the results of an ordinary buffer.
TEST_P(Wiener16sTest, ChannelReadsStayInsideTheWindows) {
    const float noise[4] = {900.f, 800.f, 700.f, 600.f};
    for (const Layout16& lay : kLayouts16)
        for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9})
            for (const Case& c : {Case{width, 3, 2, 2, 0, 0}, Case{width, 3, 5, 3, 2, 1}}) {
                const int64_t elems = lay.ch * c.cols();
                Rng rng(uint64_t(width + c.maskW));
                std::vector<int16_t> g(size_t(elems * c.rows()));
                // Cast to int before subtracting so the samples span -1000 to 1000.
                for (int16_t& v : g) v = int16_t(int(rng.next() % 2001) - 1000);
                std::vector<float> wm, wv;
                std::vector<int16_t> want;
                driveMulti<int16_t>(
                    lay.stats[build()], lay.apply[build()], lay.ch, c, [&](int64_t i) { return g.data() + i * elems; },
                    int32_t(2 * elems), noise, int16_t(0), wm, wv, want);
                for (bool atEnd : {false, true})
                    for (bool down : {true, false}) {
                        Guarded mem(size_t(2 * elems * c.rows()), atEnd);
                        int16_t* rows = reinterpret_cast<int16_t*>(mem.data());
                        // A row is elems elements long, all channels included. For a negative step
                        // the first image row lies last in memory, so with atEnd it is the one
                        // that ends at the guard page.
                        auto rowPtr = [&](int64_t i) { return rows + (down ? i : c.rows() - 1 - i) * elems; };
                        for (int64_t i = 0; i < c.rows(); ++i)
                            std::memcpy(rowPtr(i), g.data() + i * elems, size_t(2 * elems));
                        std::vector<float> gm, gv;
                        std::vector<int16_t> got;
                        driveMulti<int16_t>(lay.stats[build()], lay.apply[build()], lay.ch, c, rowPtr,
                                            int32_t(down ? 2 * elems : -2 * elems), noise, int16_t(0), gm, gv, got);
                        ASSERT_EQ(got, want) << lay.name << " " << c.name() << (down ? " step +" : " step -");
                    }
            }
}

// TEST_P bodies run only for an instantiated suite, so the builds have to be supplied here.
PRIM_INSTANTIATE_BUILDS(Wiener16sTest);

}  // namespace
