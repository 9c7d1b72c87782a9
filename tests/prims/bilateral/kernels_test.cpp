// The float kernels of every build: bit for bit against the model of their
// build's order, close to a double-precision filter, wide and narrow members
// alike, exactly their block written, nothing read outside the bordered
// block and the work buffer touched only by the wide radius-1 and radius-2
// members.
#include "tests/prims/bilateral/bilateral_test_support.h"

namespace {

using namespace bilateral_test;
namespace bm = bilateral_model;

// Every kernel shares this signature, so Pick can return any of them. The arguments are the source
// at the block's first pixel, its step, the destination and its step, the block size, the radius,
// the weight tables and the work buffer.
typedef void (*Kernel)(const void*, int32_t, void*, int32_t, PrimSize, int32_t, const float*, uint8_t*);

// Yields three braced rows, one per radius class in the order Class() returns: radius 1, radius 2,
// disc. Reordering the arguments would pair radii with the wrong kernels.
#define KERNELS_(a, b, c) \
    {PRIM_VARIANT_NAMES_(a)}, {PRIM_VARIANT_NAMES_(b)}, { PRIM_VARIANT_NAMES_(c) }
// Indexed by [Class(r)][build()], so the columns must stand in the order of the build constants.
const Kernel kC1[3][5] = {
    KERNELS_(primBilateralKernel32fC1R1, primBilateralKernel32fC1R2, primBilateralKernel32fC1Disc)};
const Kernel kC3[3][5] = {
    KERNELS_(primBilateralKernel32fC3R1, primBilateralKernel32fC3R2, primBilateralKernel32fC3Disc)};
#undef KERNELS_
// The base build's kernels are scalar for every width and stand in its
// narrow column.
const Kernel kC1Narrow[3][5] = {
    {primBilateralKernel32fC1R1_ssse3, primBilateralKernel32fC1R1Narrow_sse4, primBilateralKernel32fC1R1Narrow_avx,
     primBilateralKernel32fC1R1Narrow_avx2, primBilateralKernel32fC1R1Narrow_avx512},
    {primBilateralKernel32fC1R2_ssse3, primBilateralKernel32fC1R2Narrow_sse4, primBilateralKernel32fC1R2Narrow_avx,
     primBilateralKernel32fC1R2Narrow_avx2, primBilateralKernel32fC1R2Narrow_avx512},
    {primBilateralKernel32fC1Disc_ssse3, primBilateralKernel32fC1DiscNarrow_sse4,
     primBilateralKernel32fC1DiscNarrow_avx, primBilateralKernel32fC1DiscNarrow_avx2,
     primBilateralKernel32fC1DiscNarrow_avx512},
};

// The values index kMemberNames, so both must change together. kThree also makes the tests use
// three channels instead of one.
enum Member { kWide, kNarrow, kThree };
const char* const kMemberNames[3] = {"wide", "narrow", "three-channel"};

// Radii 1 and 2 have kernels of their own; every other radius maps to row 2, the disc kernels,
// which learn the radius from their argument.
inline int Class(int r) { return r == 1 ? 0 : r == 2 ? 1 : 2; }

class BilateralKernelTest : public PrimBuildTest {
protected:
    Kernel Pick(Member m, int r) const {
        const int c = Class(r);
        return m == kWide ? kC1[c][build()] : m == kNarrow ? kC1Narrow[c][build()] : kC3[c][build()];
    }
    // The model of the member's order, channel by channel.
    void Model(Member m, int r, const bm::Img& s, int y, int x, const float* t, float* out) const {
        // Wide and three-channel kernels have vector models of their own except in the base build.
        // Narrow members take the scalar model in every build.
        if (m == kWide && build() != kPrimTargetSsse3)
            out[0] = bm::WideC1(build(), r, s, y, x, t);
        else if (m == kThree && build() != kPrimTargetSsse3)
            bm::VectorC3(build(), r, s, y, x, t, out);
        else
            bm::Scalar(build(), r, s, y, x, t, out);
    }
    // Tells whether the distance weights are in the quarter layout, as for three-channel discs
    // outside the base build. DistanceGrid needs the flag to read the table, and WeightEdgeCases
    // needs it to know whether there is a raster centre entry.
    bool Quarter(Member m, int r) const { return m == kThree && r >= 3 && build() != kPrimTargetSsse3; }

    // A bordered block of photo-like data in guarded rows.
    static std::unique_ptr<GuardedImage> Source(int w, int h, int r, int nc, bool atEnd, uint32_t seed,
                                                float noise = 0.08f) {
        // The bounds are inclusive and hold exactly r border pixels on each side, so a kernel
        // reading further leaves the image.
        auto img = std::make_unique<GuardedImage>(-r, h - 1 + r, -r, w - 1 + r, nc, atEnd);
        std::mt19937 gen(seed);
        // One generator feeds all pixels in row, column, channel order, so a seed fixes the whole
        // image. Changing the loop order changes the data of every test that uses it.
        for (int y = -r; y < h + r; ++y)
            for (int x = -r; x < w + r; ++x)
                for (int c = 0; c < nc; ++c) img->at(y, x)[c] = PhotoValue(gen, y + 3 * c, x, noise);
        return img;
    }

    // Runs member m on the block; the work buffer is exactly the scratch of a
    // run as wide as the block for the wide radius-1 and radius-2 members and
    // an inaccessible page for every other.
    void Filter(Member m, int r, GuardedImage& src, Destination& dst, const float* tables) {
        const bool cache = m == kWide && r <= 2 && build() != kPrimTargetSsse3;
        // Rounds 8 * w + 7 bytes up to a multiple of 64: width 7 gives 63 and so 64 bytes, width 8
        // gives 71 and so 128. The block must be no larger than the kernels' real need, or an
        // overrun would go unnoticed.
        const size_t scratch = size_t((8 * dst.w + 70) & ~63);
        GuardedBlock work(cache ? scratch : 0);
        // The source pointer is pixel (0, 0) of the block, not the border's corner; the kernel
        // reaches the border through negative offsets.
        Pick(m, r)(src.at(0, 0), src.step(), dst.first(), dst.step(), PrimSize{dst.w, dst.h}, r, tables, work.data());
        EXPECT_TRUE(work.HeadIntact());
    }
};

TEST_P(BilateralKernelTest, EveryMemberMatchesTheModelOfItsOrder) {
    // Widths lie below, at and just above 4, 8 and 16, so that full vectors, remainders and blocks
    // shorter than one vector all occur.
    const int widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 31, 40};
    struct Sigmas {
        float value, position;
    } const sigmas[] = {{0.004f, 2.0f}, {1.0f, 0.7f}};
    double worst = 0.0;
    for (Member m : {kWide, kNarrow, kThree}) {
        const int nc = m == kThree ? 3 : 1;
        // Radii 3, 4 and 5 all run the disc kernels, with offset sets of different sizes.
        for (int r : {1, 2, 3, 4, 5}) {
            for (size_t si = 0; si < 2; ++si) {
                Spec spec(build(), r, kPrimType32f, nc, sigmas[si].value, sigmas[si].position);
                const float* t = spec.tables();
                // The reference takes its weights from the kernel's own float tables, so the
                // measured error is that of the filtering and not of building the tables.
                const std::vector<double> grid = bm::DistanceGrid(r, t, Quarter(m, r));
                for (int w : widths) {
                    // Heights cycle through 1 to 3: width 1 gives 2 rows, width 2 gives 3, width 3
                    // gives 1.
                    const int h = w % 3 + 1;
                    // As r runs from 1 to 5 the parity alternates, so every width is tried with
                    // both placements.
                    const bool atEnd = (w + r) % 2 == 0;
                    // The seed leaves out the member, so wide and narrow runs filter the same
                    // image. The factors keep seeds distinct, since r * 7 + si is at most 36 and
                    // stays below 131.
                    auto src = Source(w, h, r, nc, atEnd, uint32_t(w * 131 + r * 7 + int(si)));
                    Destination dst(w, h, nc);
                    Filter(m, r, *src, dst, t);
                    ASSERT_TRUE(dst.CanariesIntact()) << kMemberNames[m] << " r" << r << " w" << w;
                    // The largest magnitude includes the border, because border pixels enter the
                    // averages too; it scales the tolerance and the recorded error.
                    float maxValue = 0.0f;
                    for (int y = -r; y < h + r; ++y)
                        for (int x = -r; x < w + r; ++x)
                            for (int c = 0; c < nc; ++c) maxValue = std::fmax(maxValue, std::fabs(src->at(y, x)[c]));
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) {
                            float expected[3];
                            double reference[3];
                            Model(m, r, src->img(), y, x, t, expected);
                            bm::Reference(r, grid, t[0], src->img(), y, x, reference);
                            for (int c = 0; c < nc; ++c) {
                                const float got = dst.at(y, x, c);
                                // The model must match in every bit, while the double-precision
                                // reference below only has to be close. The first catches a
                                // changed order of operations, the second an error that kernel and
                                // model share.
                                ASSERT_EQ(Bits(expected[c]), Bits(got))
                                    << kMemberNames[m] << " r" << r << " sigma " << si << " w" << w << " at (" << y
                                    << ", " << x << ") channel " << c;
                                const double err = std::fabs(got - reference[c]);
                                worst = std::max(worst, err / maxValue);
                                ASSERT_LE(err, Tolerance(maxValue))
                                    << kMemberNames[m] << " r" << r << " w" << w << " at (" << y << ", " << x << ")";
                            }
                        }
                }
            }
        }
    }
    // 16777216 is 2^24, so the error is recorded in units of 2^-24 of the image's largest
    // magnitude.
    RecordProperty("worst_error_ulps", std::to_string(worst * 16777216.0));
}

TEST_P(BilateralKernelTest, WideAndNarrowMembersAgree) {
    if (build() == kPrimTargetSsse3) GTEST_SKIP() << "the base build has one scalar member per radius";
    for (int r : {1, 2, 3, 4}) {
        Spec spec(build(), r, kPrimType32f, 1, 0.01f, 1.5f);
        for (int w = 1; w <= 40; ++w) {
            auto src = Source(w, 2, r, 1, true, uint32_t(900 + w));
            Destination wide(w, 2, 1), narrow(w, 2, 1);
            Filter(kWide, r, *src, wide, spec.tables());
            Filter(kNarrow, r, *src, narrow, spec.tables());
            // The two members add in different orders, so they are compared within a tolerance and
            // not by bits.
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_NEAR(wide.at(y, x), narrow.at(y, x), Tolerance(1.0f)) << "r" << r << " w" << w << " x" << x;
        }
    }
}

// A pixel's result must not depend on where its block starts or how wide it is, so an image can be
// split into blocks without visible seams. Hence the comparison is by bits.
TEST_P(BilateralKernelTest, BlockAloneEqualsTheSameBlockInsideAWiderOne) {
    for (int r : {1, 2, 3}) {
        Spec spec(build(), r, kPrimType32f, 1, 0.01f, 1.5f);
        const int w = 37, h = 4;
        auto src = Source(w, h, r, 1, true, 4242);
        Destination whole(w, h, 1);
        Filter(kWide, r, *src, whole, spec.tables());
        for (int x0 : {0, 3, 5, 11}) {
            for (int bw : {1, 6, 13, 19}) {
                if (x0 + bw > w) continue;
                Destination part(bw, h, 1);
                const bool cache = r <= 2 && build() != kPrimTargetSsse3;
                GuardedBlock work(cache ? size_t((8 * bw + 70) & ~63) : 0);
                // Calls the kernel directly because Filter always starts at column 0. The part's
                // side borders are the whole image's own pixels around x0, so both runs see the
                // same neighbourhood, and the scratch is sized for bw, not w.
                kC1[Class(r)][build()](src->at(0, x0), src->step(), part.first(), part.step(), PrimSize{bw, h}, r,
                                       spec.tables(), work.data());
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < bw; ++x)
                        ASSERT_EQ(Bits(whole.at(y, x0 + x)), Bits(part.at(y, x))) << "r" << r << " x0 " << x0;
            }
        }
    }
}

// The weights' edge cases, on every member.
TEST_P(BilateralKernelTest, WeightEdgeCases) {
    for (Member m : {kWide, kNarrow, kThree}) {
        const int nc = m == kThree ? 3 : 1;
        for (int r : {1, 2, 3, 4}) {
            const int w = 19, h = 3;
            Spec spec(build(), r, kPrimType32f, nc, 0.02f, 1.2f);
            auto src = Source(w, h, r, nc, false, uint32_t(r + 10 * nc));
            const std::string what = std::string(kMemberNames[m]) + " r" + std::to_string(r);

            // No distance weight but the centre's: the input comes back exactly.
            const size_t floats = r == 1 ? 2 : r == 2 ? 4 : size_t(1 + (2 * r + 1) * (2 * r + 1));
            std::vector<float> t(spec.tables(), spec.tables() + floats);
            const bool raster = r >= 3 && !Quarter(m, r);
            for (size_t k = 1; k < t.size(); ++k) t[k] = 0.0f;
            // In the raster layout the centre has an entry of its own, which the zeroing above has
            // cleared. The disc is symmetric, so count is odd and count / 2 offsets precede the
            // centre: radius 3 has 29 offsets, which puts it at index 15.
            if (raster) {
                int count = 0;
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx) count += dx * dx + dy * dy <= r * r;
                t[size_t(1 + count / 2)] = 1.0f;
            }
            Destination same(w, h, nc);
            Filter(m, r, *src, same, t.data());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < nc; ++c) ASSERT_EQ(Bits(src->at(y, x)[c]), Bits(same.at(y, x, c))) << what;

            // A value coefficient of 0: the distance-weighted mean.
            std::vector<float> flat(spec.tables(), spec.tables() + floats);
            // With coefficient 0 every value difference gives exponent 0 and so weight 1, leaving
            // only the distance weights. The reference below is therefore passed 0.0 instead of
            // the table's coefficient.
            flat[0] = 0.0f;
            Destination mean(w, h, nc);
            Filter(m, r, *src, mean, flat.data());
            const std::vector<double> grid = bm::DistanceGrid(r, flat.data(), Quarter(m, r));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    double ref[3];
                    bm::Reference(r, grid, 0.0, src->img(), y, x, ref);
                    for (int c = 0; c < nc; ++c) ASSERT_NEAR(ref[c], mean.at(y, x, c), Tolerance(1.0f)) << what;
                }

            // A flat image stays flat.
            GuardedImage level(-r, h - 1 + r, -r, w - 1 + r, nc, true);
            for (int y = -r; y < h + r; ++y)
                for (int x = -r; x < w + r; ++x)
                    for (int c = 0; c < nc; ++c) level.at(y, x)[c] = 0.6180339f + 0.1f * float(c);
            Destination kept(w, h, nc);
            Filter(m, r, level, kept, spec.tables());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < nc; ++c)
                        ASSERT_NEAR(0.6180339f + 0.1f * float(c), kept.at(y, x, c), 4e-7f) << what;
        }
    }
}

// A neighbour equal to the centre weighs its full distance weight; one whose
// exponent is -25 or less adds nothing, whatever its value.
TEST_P(BilateralKernelTest, EqualAndFarNeighbours) {
    for (Member m : {kWide, kNarrow}) {
        for (int r : {1, 2, 3}) {
            Spec spec(build(), r, kPrimType32f, 1, 0.5f, 1.0f);  // kv = -1
            const int w = 9, h = 1;
            // Holds the row from the first far value, 6, for this member and radius. The runs with
            // -7.5 and 1e30 must repeat its even pixels bit for bit; odd entries are stored only
            // to keep the index equal to x.
            std::vector<float> first;
            // With kv = -1, a far value of 6 differs from 0.25 by 5.75 and gives exponent -33.06,
            // already below -25. For 1e30 the squared difference exceeds the range of float, and
            // the weight must still come out as zero.
            for (float far : {6.0f, -7.5f, 1e30f}) {
                GuardedImage img(-r, h - 1 + r, -r, w - 1 + r, 1, true);
                for (int y = -r; y < h + r; ++y)
                    for (int x = -r; x < w + r; ++x) img.at(y, x)[0] = (x + y) % 2 == 0 ? 0.25f : far;
                Destination out(w, h, 1);
                Filter(m, r, img, out, spec.tables());
                // Even pixels: their even neighbours equal the centre, the odd
                // ones are far, so the far value never shows; odd pixels see
                // only far values.
                for (int x = 0; x < w; ++x) {
                    if (first.size() < size_t(w)) first.push_back(out.at(0, x));
                    if (x % 2 == 0) {
                        ASSERT_EQ(Bits(first[size_t(x)]), Bits(out.at(0, x))) << kMemberNames[m] << " r" << r;
                        ASSERT_NEAR(0.25f, out.at(0, x), 1e-7f) << kMemberNames[m] << " r" << r;
                    } else {
                        // The tolerance is relative because the far values span some thirty orders
                        // of magnitude.
                        ASSERT_NEAR(far, out.at(0, x), std::fabs(far) * 1e-6f) << kMemberNames[m] << " r" << r;
                    }
                }
            }
        }
    }
}

// Three channels: +a and -a in two channels weigh like 2a in one.
TEST_P(BilateralKernelTest, ThreeChannelDistanceIsTheSumOfAbsoluteDifferences) {
    for (int r : {1, 2, 3}) {
        Spec spec(build(), r, kPrimType32f, 3, 0.05f, 1.0f);
        // Returns channel 2 of the centre. The neighbour's value there is fixed at 0.125 and the
        // centre is 0, so the result changes only with the neighbour's weight, which depends on q0
        // and q1.
        auto run = [&](float q0, float q1) {
            GuardedImage img(-r, r, -r, r, 3, true);
            for (int y = -r; y <= r; ++y)
                for (int x = -r; x <= r; ++x)
                    for (int c = 0; c < 3; ++c) img.at(y, x)[c] = 1e4f;  // far: weight 0
            for (int c = 0; c < 3; ++c) img.at(0, 0)[c] = 0.0f;
            // The left neighbour is at distance 1 and so inside the window of every radius tested.
            float* q = img.at(0, -1);
            q[0] = q0;
            q[1] = q1;
            q[2] = 0.125f;
            Destination out(1, 1, 3);
            Filter(kThree, r, img, out, spec.tables());
            return out.at(0, 0, 2);
        };
        // A power of two keeps the sums exact: with the 0.125 of channel 2, both (a, -a) and (2a,
        // 0) add up to 0.25.
        const float a = 0.0625f;
        EXPECT_EQ(Bits(run(a, -a)), Bits(run(2 * a, 0.0f))) << "r" << r;
        EXPECT_EQ(Bits(run(-a, a)), Bits(run(0.0f, -2 * a))) << "r" << r;
        // The sum here is 0.1875 against 0.25, so the results must differ. Without this check, a
        // kernel that ignored the first two channels would pass.
        EXPECT_NE(Bits(run(a, 0.0f)), Bits(run(2 * a, 0.0f))) << "r" << r;
    }
}

// TEST_P bodies run only once the suite is instantiated; the parameter is the build that selects
// the table column.
PRIM_INSTANTIATE_BUILDS(BilateralKernelTest);

}  // namespace
