// The warp filter against the plain double-precision model, over whole
// images and every thread budget; its construction, radii, tile sizes and the
// way it keeps to its buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "camera/dng_buffer_image.h"
#include "camera/dng_host.h"
#include "camera/lens_warp.h"
#include "camera/lens_warp_params.h"
#include "camera/lens_warp_task.h"
#include "tests/camera/lens_warp_reference.h"

namespace {

// The numeric value of a kind is part of the random seed in WarpAgainstReference, so reordering
// the kinds changes the models that are tested.
enum class ModelKind { kRectilinearTangential, kAberrationIdentityGreen, kFisheye };

// A random model of the kind, in ranges real lenses fit to; every one keeps
// the order of rows and columns.
ReferenceWarpModel RandomModel(ModelKind kind, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    ReferenceWarpModel m;
    switch (kind) {
        case ModelKind::kRectilinearTangential: {
            // Elements of a braced list are evaluated left to right, which fixes the order of the
            // draws and so makes a seed give the same model run after run. The planes share one
            // set of coefficients.
            const double k[4] = {1.0 + 0.02 * u(rng), 0.06 * u(rng), 0.02 * u(rng), 0.005 * u(rng)};
            const double t[2] = {0.002 * u(rng), 0.002 * u(rng)};
            for (int p = 0; p < 3; ++p) {
                for (int i = 0; i < 4; ++i) m.radial[p][i] = k[i];
                for (int i = 0; i < 2; ++i) m.tangential[p][i] = t[i];
            }
            break;
        }
        case ModelKind::kAberrationIdentityGreen: {
            const int identity = 1;
            for (int p = 0; p < 3; ++p) {
                // Green keeps the defaults of ReferenceWarpModel, the same ones the no-op test
                // uses as its identity. Red and blue get a scale within 0.2 % of 1 and a small
                // second term.
                if (p == identity) continue;
                m.radial[p][0] = 1.0 + 0.002 * u(rng);
                m.radial[p][1] = 0.001 * u(rng);
            }
            break;
        }
        case ModelKind::kFisheye: {
            m.fisheye = true;
            // Only three coefficients are drawn; the fourth keeps its default.
            const double k[3] = {1.25 + 0.05 * u(rng), 0.05 * u(rng), 0.02 * u(rng)};
            for (int p = 0; p < 3; ++p)
                for (int i = 0; i < 3; ++i) m.radial[p][i] = k[i];
            break;
        }
    }
    return m;
}

// Puts the reference model into the form the warp step takes, so both sides of a comparison work
// from the same numbers. Horizontal values go to X and vertical ones to Y.
LensWarpRequest RequestFor(const ReferenceWarpModel& m, uint32_t width, uint32_t height) {
    LensWarpRequest r;
    r.mPlaneCount = 3;
    r.mKind = m.fisheye ? 2 : 1;
    r.mImageWidth = width;
    r.mImageHeight = height;
    r.mLensScale = 1.0;
    r.mLensScale35 = 35.0;
    for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < 4; ++i) r.mRadial[p][i] = m.radial[p][i];
        for (int i = 0; i < 2; ++i) r.mTangential[p][i] = m.tangential[p][i];
    }
    r.mWarpCenterX = m.centerH;
    r.mWarpCenterY = m.centerV;
    return r;
}

struct SizeCase {
    uint32_t width, height;
};

struct FilterCase {
    const char* name;
    ModelKind kind;
    SizeCase size;

    friend void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
};

class WarpAgainstReference : public ::testing::TestWithParam<FilterCase> {};

TEST_P(WarpAgainstReference, WithinOneCodeAndIdenticalForEveryBudget) {
    const FilterCase& c = GetParam();
    // Each case has a seed of its own that repeats from run to run: AberrationSmall gets 1234 + 1
    // · 17 + 257 = 1508. The generator lives outside the trial loop, so the second trial draws a
    // different model.
    std::mt19937 rng(1234 + int(c.kind) * 17 + c.size.width);
    const uint32_t W = c.size.width, H = c.size.height;
    RgbImage source(W, H);
    FillTexture(source, 7);
    for (int trial = 0; trial < 2; ++trial) {
        const ReferenceWarpModel m = RandomModel(c.kind, rng);
        SCOPED_TRACE("trial " + std::to_string(trial));
        RgbImage expected(W, H);
        ReferenceWarp(source, m, expected);
        const LensWarpRequest request = RequestFor(m, W, H);

        std::unique_ptr<RgbImage> first;
        for (const int budget : {1, 3, 16}) {
            SCOPED_TRACE("budget " + std::to_string(budget));
            PinnedBudget pin(budget);
            auto out = std::make_unique<RgbImage>(W, H);
            // A sample the step fails to write keeps this value and would show up as a large
            // difference from the reference, unless the reference happens to be near it.
            out->Fill(0xBEEF);
            const PlaneView src = source.View(), dst = out->View();
            int32_t cancel = 0;
            ASSERT_EQ(ApplyLensWarp(&src, &dst, &request, true, &cancel), 0);
            EXPECT_LE(LargestDifference(*out, expected), 1);
            // One code of tolerance is too loose for the identity plane: it must come through bit
            // for bit, which also tells a straight copy from a resampling that is merely close.
            if (c.kind == ModelKind::kAberrationIdentityGreen) {
                bool greenCopied = true;
                for (uint32_t y = 0; y < H && greenCopied; ++y)
                    for (uint32_t x = 0; x < W; ++x) greenCopied &= out->at(y, x, 1) == source.at(y, x, 1);
                EXPECT_TRUE(greenCopied);
            }
            // Being within one code of the reference would still let two budgets differ by two
            // codes, so the images are also compared with each other exactly.
            if (!first)
                first = std::move(out);
            else
                EXPECT_TRUE(out->SameAs(*first));
        }
    }
}

// The small size is just past multiples of the 128-pixel tile limit: 257 is 2 · 128 + 1 and 131 is
// 128 + 3, so a plain 128 grid leaves slivers at the right and bottom. The large size spans 8 by 6
// such tiles.
INSTANTIATE_TEST_SUITE_P(
    Models, WarpAgainstReference,
    ::testing::Values(FilterCase{"RectilinearSmall", ModelKind::kRectilinearTangential, {257, 131}},
                      FilterCase{"RectilinearLarge", ModelKind::kRectilinearTangential, {1001, 667}},
                      FilterCase{"AberrationSmall", ModelKind::kAberrationIdentityGreen, {257, 131}},
                      FilterCase{"AberrationLarge", ModelKind::kAberrationIdentityGreen, {1001, 667}},
                      FilterCase{"FisheyeSmall", ModelKind::kFisheye, {257, 131}},
                      FilterCase{"FisheyeLarge", ModelKind::kFisheye, {1001, 667}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Images and a filter made directly, as the warp step makes them.
struct FilterFixture {
    // These must be declared before the images: members are initialised in declaration order, and
    // the images take pointers to these samples.
    RgbImage source, out;
    kv_dng_buffer_image srcImage, dstImage;
    dng_vector radial[3], tangential[3];

    FilterFixture(uint32_t width, uint32_t height, const ReferenceWarpModel& m)
        : source(width, height),
          out(width, height),
          srcImage(dng_rect(int32(height), int32(width)), 3, ttShort, source.samples(), 0, false),
          dstImage(dng_rect(int32(height), int32(width)), 3, ttShort, out.samples(), 0, false) {
        FillTexture(source, 31);
        for (int p = 0; p < 3; ++p) {
            // The vectors are sized before they are filled, four radial and two tangential terms
            // per plane, since the element writes below need the room.
            radial[p] = dng_vector(4);
            tangential[p] = dng_vector(2);
            for (uint32 i = 0; i < 4; ++i) radial[p][i] = m.radial[p][i];
            for (uint32 i = 0; i < 2; ++i) tangential[p][i] = m.tangential[p][i];
        }
    }
    // Makes a new object on each call because the filter's constructor takes it over and leaves
    // the caller's pointer null. The centre is given vertical first.
    std::unique_ptr<dng_warp_params> Params(const ReferenceWarpModel& m) const {
        return std::make_unique<kv_dng_warp_params_rectilinear>(3, radial, tangential,
                                                                dng_point_real64(m.centerV, m.centerH));
    }
};

// The planes share their coefficients and have no tangential part, which the flags checked in
// NormalisingRadii depend on. At radius 1 the factor is 1 - 0.08 + 0.01 = 0.93, so the source lies
// nearer the centre than the output pixel.
ReferenceWarpModel Barrel() {
    ReferenceWarpModel m;
    for (int p = 0; p < 3; ++p) {
        m.radial[p][1] = -0.08;
        m.radial[p][2] = 0.01;
    }
    return m;
}

TEST(WarpFilter, NormalisingRadii) {
    const ReferenceWarpModel m = Barrel();
    FilterFixture f(200, 120, m);
    struct Row {
        double v, h;
        dng_point_real64 expected;
    };
    // The centre of a 200 by 120 image is 100 columns and 60 rows from its edges, so the corner
    // distance is about 116.6.
    const double corner = std::hypot(100.0, 60.0);
    // Radii are taken as given only when both are positive. With 0, with -1, or with just one of
    // the two set, both fall back to the corner distance.
    const Row rows[] = {
        {0, 0, {corner, corner}}, {-1, -1, {corner, corner}}, {1000, 800, {1000, 800}}, {1000, 0, {corner, corner}}};
    for (const Row& row : rows) {
        std::unique_ptr<dng_warp_params> params = f.Params(m);
        kv_lcp_filter_warp task(f.srcImage, f.dstImage, params, row.v, row.h, f.radial, f.tangential);
        // The filter now owns the parameters, which is why each row makes its own.
        EXPECT_EQ(params, nullptr);
        EXPECT_EQ(task.fNormRadius, row.expected) << row.v << ", " << row.h;
        EXPECT_EQ(task.fInvNormRadius, dng_point_real64(1 / row.expected.v, 1 / row.expected.h));
        EXPECT_EQ(task.fCenter, dng_point_real64(60, 100));
        EXPECT_TRUE(task.fSamePlanes);
        EXPECT_TRUE(task.fIsTanNOP);
        EXPECT_FALSE(task.fIsRadNOP);
        EXPECT_STREQ(task.Name(), "kv_lcp_filter_warp");
        EXPECT_EQ(task.MinTaskArea(), 4096u);
        EXPECT_EQ(task.MaxTileSize(), dng_point(128, 128));
    }
}

TEST(WarpFilter, RefusesNoOpsAndBadTileSizes) {
    ReferenceWarpModel identity;
    FilterFixture f(64, 64, identity);
    std::unique_ptr<dng_warp_params> params = f.Params(identity);
    try {
        kv_lcp_filter_warp task(f.srcImage, f.dstImage, params, -1, -1, f.radial, f.tangential);
        // Reached only if the constructor did not throw.
        ADD_FAILURE() << "a filter over no-op parameters was built";
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), kDngErrorGeneral);
    }

    const ReferenceWarpModel m = Barrel();
    FilterFixture g(64, 64, m);
    params = g.Params(m);
    kv_lcp_filter_warp task(g.srcImage, g.dstImage, params, -1, -1, g.radial, g.tangential);
    struct Row {
        dng_point size;
        const char* message;
    };
    // Each size has one bad side, height first, and a valid other side, so the message shows which
    // of the two was checked. Zero and negative values are both covered.
    for (const Row& row : {Row{{0, 128}, "Invalid tile height."}, Row{{128, -1}, "Invalid tile width."}}) {
        try {
            task.SrcTileSize(row.size);
            ADD_FAILURE() << row.message;
        } catch (const dng_exception& e) {
            EXPECT_EQ(e.ErrorCode(), kDngErrorGeneral);
            EXPECT_EQ(e.Message(), row.message);
        }
    }
}

// A filter that promises source tiles far smaller than its tiles need.
class ShortSightedWarp : public kv_lcp_filter_warp {
public:
    using kv_lcp_filter_warp::kv_lcp_filter_warp;
    // Ordinary tiles need a far larger source area than 8 by 8, so a filter that relied on this
    // promise when reading would run out of room or resample wrongly.
    dng_point SrcTileSize(const dng_point&) override { return dng_point(8, 8); }
};

TEST(WarpFilter, SourceAreasBeyondTheTileBoundStillResampleRight) {
    const ReferenceWarpModel m = Barrel();
    const uint32_t W = 300, H = 250;
    FilterFixture f(W, H, m);
    RgbImage expected(W, H);
    ReferenceWarp(f.source, m, expected);
    for (const int budget : {1, 3}) {
        PinnedBudget pin(budget);
        // Cleared so that a correct image from the previous budget can't stand in for samples this
        // run leaves out.
        f.out.Fill(0);
        std::unique_ptr<dng_warp_params> params = f.Params(m);
        // The same radius goes in for both directions, the distance to the farthest corner as the
        // reference computes it.
        const double r = ReferenceFarthestCorner(m, W, H);
        ShortSightedWarp task(f.srcImage, f.dstImage, params, r, r, f.radial, f.tangential);
        kv_dng_host host;
        // Called before the task is run, since it prepares the filter with the host that then
        // drives it.
        task.Initialize(host);
        host.PerformAreaTask(task, f.dstImage.Bounds());
        EXPECT_LE(LargestDifference(f.out, expected), 1) << "budget " << budget;
    }
}

// Models no lens has, straight into the filter (no check before it): each
// tile reads at most the image grown by a quarter of its diagonal and the
// kernel's reach, and the warp ends. (Positions beyond 32 bits form no
// rectangle and fail the step before any buffer.)
TEST(WarpFilter, ExtremeModelsReadNoMoreThanTheImageAndItsMargin) {
    struct Row {
        const char* name;
        double k[4];
        double t[2];
    };
    // The first model's factor is -711.9 at the centre and the sum of its terms, 487.8, at radius
    // 1, so the source position swings through the centre and far out on both sides.
    const Row rows[] = {
        {"turns back far outside", {-711.9, 6076.9, -21741.9, 16864.7}, {0, 0}},
        {"a million times larger", {1e6, 0, 0, 0}, {0, 0}},
        {"tangential", {1, 0, 0, 0}, {1e5, -1e5}},
    };
    for (const SizeCase size : {SizeCase{108, 68}, SizeCase{600, 400}}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " on " + std::to_string(size.width) + " x " +
                         std::to_string(size.height));
            ReferenceWarpModel m;
            for (int p = 0; p < 3; ++p) {
                for (int i = 0; i < 4; ++i) m.radial[p][i] = row.k[i];
                for (int i = 0; i < 2; ++i) m.tangential[p][i] = row.t[i];
            }
            FilterFixture f(size.width, size.height, m);
            std::unique_ptr<dng_warp_params> params = f.Params(m);
            kv_lcp_filter_warp task(f.srcImage, f.dstImage, params, -1, -1, f.radial, f.tangential);
            // For 108 by 68 the diagonal is about 127.6, a quarter of it rounds up to 32, and 6
            // more give a reach of 38. The clip then runs from -38 to 106 in rows and to 146 in
            // columns.
            const int32 reach = int32(std::ceil(0.25 * std::hypot(double(size.width), double(size.height)))) + 6;
            const dng_rect clip(-reach, -reach, int32(size.height) + reach, int32(size.width) + reach);
            EXPECT_EQ(task.fSrcClip, clip);
            // Walks the image in tiles of up to 128; at 600 by 400 the last column is 88 wide and
            // the last row 16 high.
            for (int32 t = 0; t < int32(size.height); t += 128)
                for (int32 l = 0; l < int32(size.width); l += 128) {
                    const dng_rect tile(t, l, std::min(t + 128, int32(size.height)),
                                        std::min(l + 128, int32(size.width)));
                    const dng_rect area = task.SrcArea(tile);
                    EXPECT_TRUE(clip.Contains(area));
                    // Even when a tile's source positions fall far outside the clip, its area must
                    // not shrink to nothing.
                    EXPECT_GE(area.H(), 7u);
                    EXPECT_GE(area.W(), 7u);
                }
            // The promised tile size is bounded by the clip too, so a huge magnification can't ask
            // for a buffer larger than the image and its margin.
            const dng_point tileSize = task.SrcTileSize(dng_point(128, 128));
            EXPECT_LE(uint32(tileSize.v), clip.H());
            EXPECT_LE(uint32(tileSize.h), clip.W());

            // The same model then goes through the whole step. Only its status is checked, as the
            // point is that the warp finishes.
            const LensWarpRequest request = RequestFor(m, size.width, size.height);
            const PlaneView src = f.source.View(), dst = f.out.View();
            int32_t cancel = 0;
            EXPECT_EQ(ApplyLensWarp(&src, &dst, &request, true, &cancel), 0);
        }
    }
}

}  // namespace
