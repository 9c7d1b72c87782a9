// The lens-correction stage: where the image travels between mRgb and the
// spare block, and known distortions and aberrations corrected back onto a
// grid of dots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "camera/lens_correction_stage.h"
#include "raw/lens_fitting.h"
#include "camera/lens_vignette.h"
#include "camera/lens_warp.h"
#include "camera/lens_warp_task.h"
#include "prims/prims.h"
#include "tests/camera/lens_test_context.h"
#include "tests/camera/lens_warp_reference.h"

namespace {

// Builds a model on the heap with calloc, so every field not set here stays zero. Three rows are
// copied from k whatever planes says, so a caller with a one-plane model must still pass three
// rows.
LensWarpModel* NewWarp(int planes, const double k[3][4]) {
    auto* m = static_cast<LensWarpModel*>(std::calloc(1, sizeof(LensWarpModel)));
    m->mPlaneCount = uint8_t(planes);
    m->mKind = 1;
    std::memcpy(m->mRadial, k, sizeof m->mRadial);
    m->mCenterX = m->mCenterY = 0.5;
    return m;
}

// Parameters that k leaves out stay zero from calloc. The loop has no bound of its own, so k may
// hold at most the five values mParams has room for.
LensVignetteModel* NewVignette(const std::vector<double>& k) {
    auto* m = static_cast<LensVignetteModel*>(std::calloc(1, sizeof(LensVignetteModel)));
    int i = 0;
    for (const double x : k) m->mParams[i++] = x;
    m->mCenterX = m->mCenterY = 0.5;
    return m;
}

// The context's image, copied in and out of the engine's block.
void Load(RawImageContext& ctx, const RgbImage& image) {
    // The block is packed: three 16-bit samples make 6 bytes per pixel with no padding between
    // rows, so a width of 120 gives a step of 720. Holds depends on this, because it compares the
    // block in one memcmp.
    ctx.mOutputWidth = image.width();
    ctx.mOutputHeight = image.height();
    ctx.mRgbStep = int32_t(image.width() * 6);
    ctx.mRgb = static_cast<uint16_t*>(primAlignedMalloc(int32_t(image.count() * 2)));
    std::memcpy(ctx.mRgb, image.samples(), image.count() * 2);
}

// Compares exact bytes, so one sample off by one count fails. The context must describe an image
// of the same size, since the length comes from image alone.
bool Holds(const RawImageContext& ctx, const RgbImage& image) {
    return ctx.mRgb && std::memcmp(ctx.mRgb, image.samples(), image.count() * 2) == 0;
}

// What the two steps make of an image, run directly.
void Vignetted(const RgbImage& in, const LensVignetteModel& m, const RgbImage& out) {
    // The ASSERT returns from this helper only. A failure is recorded, but the calling test runs
    // on with whatever out holds.
    int32_t cancel = 0;
    const PlaneView s = in.View(), d = out.View();
    ASSERT_EQ(ApplyLensVignetting(&s, &d, &m, 0, &cancel), 0);
}

void Warped(const RgbImage& in, const LensWarpModel& m, const RgbImage& out) {
    LensWarpRequest r;
    r.mPlaneCount = m.mPlaneCount;
    r.mKind = m.mKind;
    r.mImageWidth = in.width();
    r.mImageHeight = in.height();
    // A one-plane model keeps its coefficients in row 0, so that row is repeated for all three
    // colours of the request.
    for (int p = 0; p < 3; ++p) std::memcpy(r.mRadial[p], m.mRadial[m.mPlaneCount == 1 ? 0 : p], sizeof r.mRadial[p]);
    int32_t cancel = 0;
    const PlaneView s = in.View(), d = out.View();
    ASSERT_EQ(ApplyLensWarp(&s, &d, &r, true, &cancel), 0);
}

// Matches one task by name, so the vignetting step before it completes and the failure comes with
// the stage half done.
void ThrowInWarp(const char* task, uint32) {
    if (std::strcmp(task, "kv_lcp_filter_warp") == 0) throw dng_exception(kDngErrorGeneral);
}

// The three rows are equal so that a one-plane and a three-plane model must give the same pixels.
// At r = 1 the factor is 1 - 0.06 + 0.01 = 0.95, so the corner takes its source from 95% of its
// own radius.
const double kBarrel[3][4] = {{1, -0.06, 0.01, 0}, {1, -0.06, 0.01, 0}, {1, -0.06, 0.01, 0}};
const double kIdentity[3][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};

// Runs the two steps directly to get the expected images, then checks that the stage gives the
// same bytes in the right block. A step that runs leaves its result in the other block, so one
// step ends in the spare block and two end back where the image began.
TEST(LensStage, WhereTheImageTravels) {
    const uint32_t W = 120, H = 90;
    RgbImage original(W, H);
    FillTexture(original, 3);
    const LensVignetteModel vignette{{0.4, 0.1, 0, 0, 0}, 0.5, 0.5};
    LensWarpModel barrel{};
    barrel.mPlaneCount = 3;
    barrel.mKind = 1;
    std::memcpy(barrel.mRadial, kBarrel, sizeof kBarrel);
    RgbImage vignetted(W, H), warped(W, H), both(W, H);
    Vignetted(original, vignette, vignetted);
    Warped(original, barrel, warped);
    // The warp takes the vignetted image as its input. This fixes the order of the steps, as the
    // reverse order would give other pixels.
    Warped(vignetted, barrel, both);

    // Judged by the mRgb pointer alone, apart from the pixels, so a result that is right but sits
    // in the wrong block still fails.
    enum class Block { kSame, kSpare, kAny };
    struct Row {
        const char* name;
        // Switches for distortion, aberration and vignetting, in the order ApplyLensCorrections
        // takes them. Either of the first two runs the whole warp model.
        int32_t d, ca, v;
        // A function and not a finished model, because each row's context needs models allocated
        // for it alone.
        std::function<void(RawImageContext&)> models;
        StatusCode expected;
        const RgbImage* image;  // what mRgb holds afterwards; null: not checked
        Block block;
        LensTaskHook hook = nullptr;
    };
    // k is captured by value because the parameter is gone by the time the row's function runs.
    auto vig = [](std::vector<double> k) { return [k](RawImageContext& c) { c.mLensVignetteModel = NewVignette(k); }; };
    // Captures only the pointer, so k must outlive the table; kBarrel and kIdentity do, being at
    // namespace scope.
    auto warpOf = [](int planes, const double(*k)[4]) {
        return [planes, k](RawImageContext& c) { c.mLensWarpModel = NewWarp(planes, k); };
    };
    auto both2 = [](std::function<void(RawImageContext&)> a, std::function<void(RawImageContext&)> b) {
        return [a, b](RawImageContext& c) { a(c), b(c); };
    };
    // All-zero vignetting and an identity warp count as no step: the image does not change blocks
    // for them. A bad plane count must be reported with the vignetting not applied either, hence
    // the original image in its own block. In the last row 256 and 512 have a zero low byte, so
    // the switches read as off.
    const Row rows[] = {
        {"all switches off", 0, 0, 0, both2(vig({0.4, 0.1, 0, 0, 0}), warpOf(3, kBarrel)), 0, &original, Block::kSame},
        {"vignetting asked, no model", 0, 0, 1, warpOf(3, kBarrel), 0, &original, Block::kSame},
        {"vignetting alone", 0, 0, 1, vig({0.4, 0.1, 0, 0, 0}), 0, &vignetted, Block::kSpare},
        {"vignetting and distortion", 1, 0, 1, both2(vig({0.4, 0.1, 0, 0, 0}), warpOf(3, kBarrel)), 0, &both,
         Block::kSame},
        {"aberration alone applies the whole model", 0, 1, 0, warpOf(3, kBarrel), 0, &warped, Block::kSpare},
        {"one-plane model", 1, 0, 0, warpOf(1, kBarrel), 0, &warped, Block::kSpare},
        {"all-zero vignetting, then the warp", 1, 1, 1, both2(vig({0, 0, 0, 0, 0}), warpOf(3, kBarrel)), 0, &warped,
         Block::kSpare},
        {"identity warp after vignetting", 1, 1, 1, both2(vig({0.4, 0.1, 0, 0, 0}), warpOf(3, kIdentity)), 0,
         &vignetted, Block::kSpare},
        {"warp of two planes", 1, 1, 1, both2(vig({0.4, 0.1, 0, 0, 0}), warpOf(2, kBarrel)), kStatusLensBadPlaneCount,
         &original, Block::kSame},
        {"warp throws after vignetting", 1, 1, 1, both2(vig({0.4, 0.1, 0, 0, 0}), warpOf(3, kBarrel)),
         kStatusLensFailed, nullptr, Block::kSame, ThrowInWarp},
        {"switch values beyond the low byte", 256, 512, 256, both2(vig({0.4, 0.1, 0, 0, 0}), warpOf(3, kBarrel)), 0,
         &original, Block::kSame},
    };
    PinnedBudget pin(3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawImageContext ctx;
        Load(ctx, original);
        row.models(ctx);
        // Taken before the call, since the stage may put another block in mRgb.
        const uint16_t* before = ctx.mRgb;
        SetLensTaskHookForTesting(row.hook);
        EXPECT_EQ(ApplyLensCorrections(ctx, row.d, row.ca, row.v), row.expected);
        // The hook outlives the call, so it is cleared here; otherwise the throwing row would make
        // later warps fail too. The EXPECT above does not return, so this line is reached even
        // when the status is wrong.
        SetLensTaskHookForTesting(nullptr);
        if (row.image) {
            EXPECT_TRUE(Holds(ctx, *row.image));
        }
        if (row.block == Block::kSame) {
            EXPECT_EQ(ctx.mRgb, before);
        } else if (row.block == Block::kSpare) {
            EXPECT_NE(ctx.mRgb, before);
        }
    }

    RawImageContext empty;
    empty.mLensVignetteModel = NewVignette({0.4, 0, 0, 0, 0});
    EXPECT_EQ(ApplyLensCorrections(empty, 0, 0, 1), kStatusOutOfMemory);
    // Switches on the warp although no warp model is set. With an image that would succeed and do
    // nothing, so the missing image has to be noticed first.
    EXPECT_EQ(ApplyLensCorrections(empty, 1, 0, 0), kStatusOutOfMemory);

    // A spare block past what the allocator takes (its size as a 32-bit
    // product would wrap to a small block) fails before any pixel is read.
    RawImageContext huge;
    huge.mOutputWidth = 20000;
    huge.mOutputHeight = 40000;
    // 20000 pixels of 6 bytes make 120000 per row, and 40000 rows make 4,800,000,000 bytes. Cut to
    // 32 bits that becomes 505,032,704, a size an allocator might well grant.
    huge.mRgbStep = 120000;
    // Just 64 bytes stand behind the claimed size, so the stage must fail on the allocation before
    // it touches a row.
    huge.mRgb = static_cast<uint16_t*>(primAlignedMalloc(64));
    uint16_t* const block = huge.mRgb;
    huge.mLensVignetteModel = NewVignette({0.4, 0, 0, 0, 0});
    EXPECT_EQ(ApplyLensCorrections(huge, 0, 0, 1), kStatusOutOfMemory);
    // The failed call must leave the context with the block it came with.
    EXPECT_EQ(huge.mRgb, block);
}

TEST(LensStage, PositionsFarOutsideFailTheStepCleanly) {
    RgbImage original(200, 150);
    FillTexture(original, 5);
    RawImageContext ctx;
    Load(ctx, original);
    // With k3 = 1e12 the source radius at r = 1 is about 1e12 times the corner's distance, far
    // beyond any pixel position. The vignetting switch in the call below has no effect, as no such
    // model is set.
    const double far[3][4] = {{1, 0, 0, 1e12}, {1, 0, 0, 1e12}, {1, 0, 0, 1e12}};
    ctx.mLensWarpModel = NewWarp(3, far);
    const uint16_t* before = ctx.mRgb;
    EXPECT_EQ(ApplyLensCorrections(ctx, 1, 1, 1), kStatusLensFailed);
    EXPECT_EQ(ctx.mRgb, before);
    EXPECT_TRUE(Holds(ctx, original));
}

// ---- dots on a grid --------------------------------------------------------

struct DotCase {
    const char* name;
    uint32_t width, height;
    std::vector<int> budgets;
    // Returns a heap model that the test frees, or null when it could not be built, which the test
    // reports as a failure.
    std::function<LensWarpModel*()> model;
    bool distortion;  // the model moves some dot by at least 10 pixels

    // Found by GoogleTest through argument-dependent lookup; without it a failing case would be
    // printed as raw bytes.
    friend void PrintTo(const DotCase& c, std::ostream* os) { *os << c.name; }
};

// Gives the reference three full rows, so it can be indexed by colour even when the model has a
// single plane.
ReferenceWarpModel AsReference(const LensWarpModel& m) {
    ReferenceWarpModel r;
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 4; ++i) r.radial[p][i] = m.mRadial[m.mPlaneCount == 1 ? 0 : p][i];
    return r;
}

LensWarpModel* FromRadial(int planes, double r[4], double g[4], double b[4]) {
    const double k[3][4] = {{r[0], r[1], r[2], r[3]}, {g[0], g[1], g[2], g[3]}, {b[0], b[1], b[2], b[3]}};
    return NewWarp(planes, k);
}

// Writes a record from known distortion and aberration and lets the record code fit a model to it,
// so this case covers the way from record to pixels. The model is copied out because lens ends
// with this function.
LensWarpModel* FittedFromRecord() {
    LensTruth truth;
    truth.distortion = {1, -0.05, 0.008, 0};
    truth.shift = true;
    truth.red = {0.0008, 0.0004, 0, 0};
    truth.blue = {-0.0006, -0.0004, 0, 0};
    Words32Spec spec;
    spec.target = truth;
    LensTruth written;
    const RecordBytes record = WriteWords32Record(spec, &written);
    LensTestContext lens;
    UseTestSensor(&lens);
    if (!RunRecord(&lens, 0x80000250, record.Bytes(), spec.byteOrder) || !lens.mLensWarpModel) return nullptr;
    auto* m = static_cast<LensWarpModel*>(std::calloc(1, sizeof(LensWarpModel)));
    *m = *lens.mLensWarpModel;
    return m;
}

class DotsBackOnTheGrid : public ::testing::TestWithParam<DotCase> {};

// Draws each dot where the reference says the output pixel takes its source, so a correct warp
// brings it back to its grid point. Positions are then measured as brightness-weighted centres,
// which resolve far less than a pixel.
TEST_P(DotsBackOnTheGrid, EveryDotWithinATenthOfAPixel) {
    const DotCase& c = GetParam();
    LensWarpModel* model = c.model();
    ASSERT_NE(model, nullptr);
    const ReferenceWarpModel ref = AsReference(*model);
    const uint32_t W = c.width, H = c.height;
    // A drawing window reaching 8 pixels cuts the dot where it has fallen to 50000·exp(-64/4.5),
    // about 0.03 of a count, so the cut vanishes in rounding. Background and peak make 51000,
    // which leaves room below 65535.
    const double sigma = 1.5, background = 1000, amplitude = 50000;

    // Each plane records its dots where the lens sends them: at f_plane(p).
    RgbImage recorded(W, H);
    // Summed in floating point and rounded once at the end, so that rounding does not shift the
    // dots' centres.
    std::vector<double> field(size_t(W) * H * 3, background);
    struct Dot {
        int y, x;
        bool usable;
    };
    std::vector<Dot> dots;
    double largestMove = 0;
    for (int gy = 20; gy < int(H); gy += 40)
        for (int gx = 20; gx < int(W); gx += 40) {
            // Dots near an edge are still drawn but not measured: the measuring window of 6 pixels
            // each way must fit, and the source must lie inside in all three planes.
            bool usable = gy >= 8 && gx >= 8 && gy < int(H) - 8 && gx < int(W) - 8;
            for (int p = 0; p < 3; ++p) {
                const ReferencePoint s = ReferencePosition(ref, p, gy, gx, W, H);
                largestMove = std::max(largestMove, std::hypot(s.v - gy, s.h - gx));
                usable &= s.v >= 8 && s.h >= 8 && s.v < H - 8.0 && s.h < W - 8.0;
                for (int y = int(s.v) - 8; y <= int(s.v) + 8; ++y)
                    for (int x = int(s.h) - 8; x <= int(s.h) + 8; ++x) {
                        if (y < 0 || x < 0 || y >= int(H) || x >= int(W)) continue;
                        const double d2 = (y - s.v) * (y - s.v) + (x - s.h) * (x - s.h);
                        field[(size_t(y) * W + x) * 3 + p] += amplitude * std::exp(-d2 / (2 * sigma * sigma));
                    }
            }
            dots.push_back({gy, gx, usable});
        }
    for (size_t i = 0; i < field.size(); ++i)
        recorded.samples()[i] = uint16_t(std::lround(std::min(field[i], 65535.0)));
    // Without this a model too weak to matter would pass even if the stage did nothing.
    if (c.distortion) {
        EXPECT_GE(largestMove, 10.0);
    }

    for (const int budget : c.budgets) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        PinnedBudget pin(budget);
        RawImageContext ctx;
        Load(ctx, recorded);
        // Every run gets its own copy, because model is needed for the next budget and is freed at
        // the end.
        ctx.mLensWarpModel = static_cast<LensWarpModel*>(std::calloc(1, sizeof(LensWarpModel)));
        *ctx.mLensWarpModel = *model;
        ASSERT_EQ(ApplyLensCorrections(ctx, 1, 1, 1), 0);
        int measured = 0;
        for (const Dot& dot : dots) {
            if (!dot.usable) continue;
            ++measured;
            double cy[3], cx[3];
            for (int p = 0; p < 3; ++p) {
                double sw = 0, sy = 0, sx = 0;
                for (int y = dot.y - 6; y <= dot.y + 6; ++y)
                    for (int x = dot.x - 6; x <= dot.x + 6; ++x) {
                        // The background is removed before weighting. The window is centred on the
                        // expected position, so a flat remainder would pull the centre towards it
                        // and hide about a fifth of any error.
                        const double w = std::max(0.0, ctx.mRgb[(size_t(y) * W + x) * 3 + p] - background);
                        sw += w, sy += w * y, sx += w * x;
                    }
                ASSERT_GT(sw, 0.0);
                cy[p] = sy / sw, cx[p] = sx / sw;
                EXPECT_LT(std::hypot(cy[p] - dot.y, cx[p] - dot.x), 0.1)
                    << "dot (" << dot.y << ", " << dot.x << ") plane " << p;
            }
            // Two planes may each be 0.09 off in opposite directions and pass the check above
            // while lying 0.18 apart, which would show as a colour fringe.
            for (int p = 1; p < 3; ++p)
                EXPECT_LT(std::hypot(cy[p] - cy[0], cx[p] - cx[0]), 0.1) << "dot (" << dot.y << ", " << dot.x << ")";
        }
        // At 1001×667 the grid has 25 × 17 = 425 dots, and the row at y = 660 is too near the
        // edge. The floor catches a model that leaves almost nothing to measure.
        EXPECT_GT(measured, 100);
    }
    std::free(model);
}

INSTANTIATE_TEST_SUITE_P(
    Models, DotsBackOnTheGrid,
    ::testing::Values(DotCase{"BarrelOnePlaneLandscape",
                              1001,
                              667,
                              {1, 3, 16},
                              [] {
                                  double k[4] = {1, -0.06, 0, 0};
                                  return FromRadial(1, k, k, k);
                              },
                              true},
                      DotCase{"BarrelOnePlanePortrait",
                              667,
                              1001,
                              {1, 3, 16},
                              [] {
                                  double k[4] = {1, -0.06, 0, 0};
                                  return FromRadial(1, k, k, k);
                              },
                              true},
                      DotCase{"PincushionScaledToFit",
                              1001,
                              667,
                              {3},
                              [] {
                                  // The corner would take its source from 1.07 times its radius,
                                  // outside the image. The scale step lowers k[0] to about 1 -
                                  // 0.07 = 0.93, which brings it back to the corner itself.
                                  double k[4] = {1, 0.07, 0, 0};
                                  if (!FitDistortionScale(k, 1001, 667)) return static_cast<LensWarpModel*>(nullptr);
                                  return FromRadial(3, k, k, k);
                              },
                              true},
                      DotCase{"Moustache",
                              1001,
                              667,
                              {3},
                              [] {
                                  // The factor falls to about 0.973 at r² = 2/3 and rises again to
                                  // 0.98 at the corner, so the distortion is not uniform in
                                  // direction as in a plain barrel.
                                  double k[4] = {1, -0.08, 0.06, 0};
                                  return FromRadial(3, k, k, k);
                              },
                              true},
                      DotCase{"AberrationAroundIdentityGreen",
                              1001,
                              667,
                              {3},
                              [] {
                                  // Red and blue move by 0.1% of the radius, about 0.6 pixel at
                                  // the corner and in opposite directions. That is far below the
                                  // 10 pixels of a distortion case but well above the tolerance of
                                  // 0.1.
                                  double r[4] = {1.001, 0, 0, 0}, g[4] = {1, 0, 0, 0}, b[4] = {0.999, 0, 0, 0};
                                  return FromRadial(3, r, g, b);
                              },
                              false},
                      DotCase{"FittedFromARecord", 1001, 667, {16}, FittedFromRecord, true}),
    [](const ::testing::TestParamInfo<DotCase>& info) { return std::string(info.param.name); });

}  // namespace
