// The tile queue and the four tiled filters built on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "prims/prims.h"
#include "stages/sharpening.h"
#include "stages/tile_queue.h"
#include "stages/tiled_filters.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

// A float plane of its own, padded rows.
struct Plane {
    float* data = nullptr;
    // Distance between rows in bytes, padding included, as the allocator reports it; it is not a
    // count of floats.
    int32_t step = 0;
    int32_t w = 0, h = 0;
    Plane(int32_t width, int32_t height) : w(width), h(height) { data = primMalloc32fC1(w, h, &step); }
    ~Plane() { primFree(data); }
    // The destructor frees the buffer, so a copy would free it a second time.
    Plane(const Plane&) = delete;
    // Steps by bytes to the row and then by floats within it. It returns a writable reference even
    // from a const Plane, which is how the helpers below write through a const Plane&.
    float& at(int64_t x, int64_t y) const {
        return reinterpret_cast<float*>(reinterpret_cast<char*>(data) + y * step)[x];
    }
    // The view borrows the pixels: its owning flag is false, and it must not outlive the plane.
    PlaneView view() const { return PlaneView{data, uint64_t(w), uint64_t(h), step, false}; }
    void fill(float v) const {
        for (int y = 0; y < h; ++y) std::fill(&at(0, y), &at(0, y) + w, v);
    }
    // The generator is seeded afresh on each call, so a seed always fills a plane of a given size
    // with the same values within one build.
    void noise(uint32_t seed, float lo = 0.1f, float hi = 0.9f) const {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(lo, hi);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) at(x, y) = d(rng);
    }
};

float ViewAt(const PlaneView& v, int64_t x, int64_t y) {
    return reinterpret_cast<const float*>(static_cast<const char*>(v.mData) + y * v.mStep)[x];
}

// A view with a size but no pixels. It is enough for planning, which therefore has to work from
// width and height alone.
PlaneView SizedView(uint32_t w, uint32_t h) { return PlaneView{nullptr, w, h, 0, false}; }

struct PlanCase {
    uint32_t w, h;
    int32_t border;
    uint64_t budget;
    // Tile sizes count the border on both sides, while the last column's width and the last row's
    // height below are inner sizes without it.
    int32_t tileW, tileH;  // with the border
    int32_t nx, ny;
    int32_t lastW, lastH;
};

TEST(TilePlanTest, TilesFollowBudgetAspectAndReductions) {
    const PlanCase cases[] = {
        {6000, 4000, 4, 256, 288, 192, 22, 22, 120, 136},
        {5472, 3648, 4, 256, 256, 176, 23, 22, 5472 - 22 * 248, 3648 - 21 * 168},
        {40, 30, 4, 256, 48, 38, 1, 1, 40, 30},
        {100, 60, 4, 16, 80, 68, 2, 1, 28, 60},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " budget " << c.budget);
        int32_t count = -1;
        auto tiles = PlanFilterTiles(SizedView(c.w, c.h), c.border, c.budget, &count);
        ASSERT_TRUE(tiles);
        ASSERT_EQ(count, c.nx * c.ny);
        // Neighbouring tiles start one inner size apart. For 6000 x 4000 that is 288 - 8 = 280
        // across, so 21 full tiles cover 5880 columns and the last takes the remaining 120.
        const int32_t px = c.tileW - 2 * c.border, py = c.tileH - 2 * c.border;
        // Row-major, inner regions covering the plane exactly.
        std::vector<int> cover(size_t(c.w) * c.h, 0);
        for (int32_t j = 0; j < c.ny; ++j)
            for (int32_t i = 0; i < c.nx; ++i) {
                const FilterTile& t = tiles[size_t(j * c.nx + i)];
                EXPECT_EQ(t.mX, i * px);
                EXPECT_EQ(t.mY, j * py);
                EXPECT_EQ(t.mWidth, i + 1 == c.nx ? c.lastW : px);
                EXPECT_EQ(t.mHeight, j + 1 == c.ny ? c.lastH : py);
                EXPECT_EQ(t.mBorder, c.border);
                // Each inner pixel is counted, so both a gap (0) and an overlap (2) between tiles
                // fail the check after the loops.
                for (int32_t y = t.mY; y < t.mY + t.mHeight; ++y)
                    for (int32_t x = t.mX; x < t.mX + t.mWidth; ++x) ++cover[size_t(y) * c.w + x];
            }
        EXPECT_TRUE(std::all_of(cover.begin(), cover.end(), [](int n) { return n == 1; }));
    }
}

TEST(TilePlanTest, SideForBudgetAvoidsPowersOfTwo) {
    // The sides fit 64 times the square root of the budget, rounded down to a multiple of 64, less
    // another 64 where that lands on a power of two, and at least 192. Budget 256 gives 1024 and
    // so 960; budget 100 gives 640 and keeps it.
    const std::pair<uint64_t, uint64_t> sides[] = {{256, 960}, {128, 704}, {64, 448}, {16, 192},
                                                   {1, 192},   {36, 384},  {100, 640}};
    for (auto [budget, side] : sides) EXPECT_EQ(TileSideForBudget(budget), side) << budget;
}

TEST(TilePlanTest, EmptyPlaneHasNoPlan) {
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 10}, {10, 0}}) {
        // The count starts at a wrong value to show that a refused plan still sets it to 0.
        int32_t count = 5;
        EXPECT_FALSE(PlanFilterTiles(SizedView(w, h), 4, 256, &count));
        EXPECT_EQ(count, 0);
    }
}

TEST(TilePlanTest, ColumnPlanListsTheSameTilesColumnByColumn) {
    int32_t rows = 0, columns = 0;
    auto byRows = PlanFilterTiles(SizedView(6000, 4000), 16, 64, &rows);
    auto byColumns = PlanFilterTilesByColumns(SizedView(6000, 4000), 16, 64, &columns);
    ASSERT_TRUE(byRows && byColumns);
    ASSERT_EQ(rows, columns);
    // The tiles that start at x = 0 make up the first column, so their number is the number of
    // rows, and the total divided by it is the number of columns.
    const int32_t ny =
        int32_t(std::count_if(byRows.get(), byRows.get() + rows, [](const FilterTile& t) { return t.mX == 0; }));
    const int32_t nx = rows / ny;
    for (int32_t i = 0; i < nx; ++i)
        for (int32_t j = 0; j < ny; ++j) {
            // The same grid cell is at j * nx + i in the row-major list and at i * ny + j in the
            // column-major one.
            const FilterTile& a = byRows[size_t(j * nx + i)];
            const FilterTile& b = byColumns[size_t(i * ny + j)];
            EXPECT_TRUE(a.mX == b.mX && a.mY == b.mY && a.mWidth == b.mWidth && a.mHeight == b.mHeight);
        }
}

TEST(TileThreadsTest, EveryThreadGetsFourTilesOrOne) {
    struct Case {
        int budget;
        int64_t tiles;
        int threads;
    } const cases[] = {{4, 5, 1}, {4, 6, 1}, {4, 7, 1},  {4, 8, 2},  {1, 2, 1}, {1, 3, 1},
                       {2, 2, 2}, {8, 4, 4}, {8, 16, 4}, {8, 33, 8}, {8, 1, 1}};
    for (const Case& c : cases) {
        ScopedBudget budget(c.budget);
        EXPECT_EQ(TileThreadCount(c.tiles), c.threads) << c.budget << " " << c.tiles;
    }
}

TEST(FetchTileTest, InteriorTilesAreViewsAndEdgeTilesReplicatedCopies) {
    Plane p(100, 60);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) p.at(x, y) = float(y * 1000 + x);
    // Every pixel gets a value of its own, up to 59099 and thus exact in a float, so a shift by
    // one row or column cannot go unnoticed.
    PlaneView view;
    FetchTileWithBorder(p.view(), FilterTile{20, 10, 30, 20, 4}, view);
    EXPECT_FALSE(view.mOwnsBuffer);
    // The tile at (20, 10) with border 4 begins at (16, 6) and measures 38 x 28. All of that lies
    // inside the plane, so the view points straight at the plane's pixels and keeps its step.
    EXPECT_EQ(view.mData, &p.at(16, 6));
    EXPECT_EQ(view.mStep, p.step);
    EXPECT_EQ(view.mWidth, 38u);
    EXPECT_EQ(view.mHeight, 28u);

    // The whole plane as one tile: every border pixel comes from the nearest
    // plane pixel, corners included.
    FetchTileWithBorder(p.view(), FilterTile{0, 0, 100, 60, 4}, view);
    ASSERT_TRUE(view.mOwnsBuffer && view.mData);
    EXPECT_EQ(view.mWidth, 108u);
    EXPECT_EQ(view.mHeight, 68u);
    for (int y = 0; y < 68; ++y)
        for (int x = 0; x < 108; ++x)
            ASSERT_EQ(ViewAt(view, x, y), p.at(std::clamp(x - 4, 0, 99), std::clamp(y - 4, 0, 59))) << x << "," << y;

    // A tile at the right edge: a new buffer of its own bordered size.
    FetchTileWithBorder(p.view(), FilterTile{72, 20, 28, 20, 4}, view);
    ASSERT_TRUE(view.mOwnsBuffer && view.mData);
    EXPECT_EQ(view.mWidth, 36u);
    EXPECT_EQ(view.mHeight, 28u);
    // The bordered tile spans columns 68 to 103, of which 100 to 103 repeat column 99. Its rows 16
    // to 43 all exist, so only x needs limiting.
    for (int y = 0; y < 28; ++y)
        for (int x = 0; x < 36; ++x) ASSERT_EQ(ViewAt(view, x, y), p.at(std::min(68 + x, 99), 16 + y)) << x << "," << y;
    ReleaseTileView(view);
    EXPECT_EQ(view.mData, nullptr);
}

TEST(TiledFilterSetupTest, BordersAndBudgets) {
    const float k[9] = {};
    // Each entry is iterations, then border and budget. A 3 x 3 kernel reaches 2 pixels further
    // per iteration, so the borders 8, 12, 16 and 20 all exceed the reaches of 4, 6, 10 and 16.
    const std::pair<int32_t, std::pair<int32_t, uint64_t>> deconvolution[] = {
        {2, {8, 16}}, {3, {12, 36}}, {5, {16, 64}}, {8, {20, 100}}};
    for (auto [iterations, expected] : deconvolution) {
        const TiledFilterSetup s = DeconvolutionSetup(k, 3, 3, iterations);
        EXPECT_EQ(s.mBorder, expected.first) << iterations;
        EXPECT_EQ(s.mBudget, expected.second) << iterations;
    }
    const TiledFilterSetup b3 = BilateralSetup(3.0f, 1e-5f);
    EXPECT_EQ(b3.mBorder, 2);
    EXPECT_EQ(b3.mBudget, 256u);
    EXPECT_EQ(b3.mParams.mWindow, 3);
    EXPECT_EQ(b3.mParams.mWindowValue, 3.0f);
    const TiledFilterSetup b2 = BilateralSetup(2.0f, 1e-5f);
    // An even window is raised to the next odd size for filtering, while the value as given is
    // kept beside it. The border is one more than the window's radius: 2 for window 3, 4 for
    // window 7.
    EXPECT_EQ(b2.mParams.mWindow, 3);
    EXPECT_EQ(b2.mBorder, 2);
    EXPECT_EQ(b2.mParams.mWindowValue, 2.0f);
    EXPECT_EQ(BilateralSetup(7.0f, 1e-5f).mBorder, 4);
    const TiledFilterSetup g = GaussianBlurSetup(3, 0.5f);
    const TiledFilterSetup o = HighPassOverlaySetup(k, 3, 3, 1.0f);
    EXPECT_EQ(g.mBorder, 4);
    EXPECT_EQ(g.mBudget, 128u);
    EXPECT_EQ(o.mBorder, 4);
    EXPECT_EQ(o.mBudget, 128u);
}

// The plane extended on every side by `border` replicated pixels.
struct Extended {
    PlaneView view;
    // A tile as large as the plane crosses its edges on every side, so the fetch makes a buffer of
    // its own, which the destructor releases.
    explicit Extended(const Plane& p, int32_t border) {
        FetchTileWithBorder(p.view(), FilterTile{0, 0, p.w, p.h, border}, view);
    }
    ~Extended() { ReleaseTileView(view); }
};

// One Gaussian over the whole extended plane; the inner region is the result.
void WholeGaussian(const Plane& src, const Plane& dst, int32_t k, float sigma) {
    // The primitive runs with a constant zero border, which spoils the outermost pixels of its
    // output. A 3 x 3 kernel carries that only one pixel inwards, and the copy at the end drops a
    // margin of 4.
    Extended e(src, 4);
    const PrimSize size{src.w + 8, src.h + 8};
    int32_t specSize = 0, bufferSize = 0;
    // The fatal assertions need a void function and leave only this helper, not the test that
    // called it.
    ASSERT_EQ(primGaussBlurGetSize(size, k, kPrimType32f, 1, &specSize, &bufferSize), 0);
    std::vector<uint8_t> spec(size_t(specSize) + 64), buffer(size_t(std::max(bufferSize, 1)) + 64);
    Plane out(size.width, size.height);
    auto* s = reinterpret_cast<PrimGaussBlurSpec*>(spec.data());
    ASSERT_EQ(primGaussBlurInit(size, k, sigma, kPrimBorderConst, kPrimType32f, 1, s, buffer.data()), 0);
    ASSERT_EQ(primGaussBlurRun32fC1(static_cast<float*>(e.view.mData), e.view.mStep, out.data, out.step, size, 0.0f, s,
                                    buffer.data()),
              0);
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) dst.at(x, y) = out.at(x + 4, y + 4);
}

// The overlay over the whole extended plane, from the same primitives.
void WholeOverlay(const Plane& src, const Plane& dst, const float* kernel, float amount) {
    Extended e(src, 4);
    const PrimSize size{src.w + 8, src.h + 8};
    int32_t specSize = 0, bufferSize = 0;
    ASSERT_EQ(primFilterBorderGetSize({3, 3}, size, kPrimType32f, kPrimType32f, 1, &specSize, &bufferSize), 0);
    std::vector<uint8_t> spec(size_t(specSize) + 64), buffer(size_t(std::max(bufferSize, 1)) + 64);
    ASSERT_EQ(primFilterBorderInit(kernel, {3, 3}, kPrimType32f, 1, kPrimRoundHalfAway, spec.data()), 0);
    Plane out(size.width, size.height);
    const float zero = 0.0f;
    const float* in = static_cast<const float*>(e.view.mData);
    ASSERT_EQ(primFilterBorderRun32fC1(in, e.view.mStep, out.data, out.step, size, kPrimBorderConst, &zero, spec.data(),
                                       buffer.data()),
              0);
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            const float s = ViewAt(e.view, x + 4, y + 4);
            // Detail is the source minus its blurred value, scaled and centred on 0.5, so 0.5
            // means no change. With s = 0.6, a blurred value of 0.5 and amount 3, d is 0.8. The
            // blend then replaces d with the result in place.
            float d = std::clamp((s - out.at(x + 4, y + 4)) * amount + 0.5f, 0.0f, 1.0f);
            OverlayBlendRow(&s, &d, 1);
            dst.at(x, y) = d;
        }
}

// For floats of the same sign, the difference of their bit patterns is the number of representable
// steps between them. The subtraction is done in 64 bits because it could overflow in 32. Zeros of
// opposite sign would count as far apart.
int64_t UlpDistance(float a, float b) {
    int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    return std::llabs(int64_t(ia) - int64_t(ib));
}

// 700 x 500 cuts into 4 x 4 tiles for the Gaussian and the overlay: edge and
// interior tiles, tiles of several sizes.
TEST(TiledFiltersTest, GaussianAndOverlayEqualOneWholePlaneRun) {
    Plane src(700, 500), expected(700, 500), out(700, 500);
    src.noise(7);
    float kernel[9];
    FillOverlayKernel3x3(0.575f, kernel);
    for (int threads : {1, 8}) {
        ScopedBudget budget(threads);
        SCOPED_TRACE(threads);
        WholeGaussian(src, expected, 3, 0.6f);
        // A value that no result can have, so a pixel left unwritten, or left over from the run
        // before, fails the comparison.
        out.fill(-1.0f);
        ASSERT_EQ(RunTiledGaussianBlur(src.view(), out.view(), 3, 0.6f), 0);
        for (int y = 0; y < src.h; ++y)
            for (int x = 0; x < src.w; ++x) ASSERT_LE(UlpDistance(out.at(x, y), expected.at(x, y)), 1) << x << "," << y;

        WholeOverlay(src, expected, kernel, 3.0f);
        out.fill(-1.0f);
        ASSERT_EQ(RunTiledHighPassOverlay(src.view(), out.view(), kernel, 3, 3, 3.0f), 0);
        for (int y = 0; y < src.h; ++y)
            for (int x = 0; x < src.w; ++x) ASSERT_LE(UlpDistance(out.at(x, y), expected.at(x, y)), 1) << x << "," << y;
    }
}

TEST(TiledFiltersTest, OverlayAmountZeroKeepsTheSourceAndLargeDetailClamps) {
    Plane src(90, 70), out(90, 70);
    src.noise(3);
    const float blur[9] = {1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f};
    // Amount 0 makes d exactly 0.5 everywhere, and 2 x 0.5 x s is s again without rounding, hence
    // the exact comparison.
    ASSERT_EQ(RunTiledHighPassOverlay(src.view(), out.view(), blur, 3, 3, 0.0f), 0);
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) ASSERT_EQ(out.at(x, y), src.at(x, y));

    // A bright dot on grey: large positive detail at the dot gives 1, the
    // large negative detail around it 0.
    src.fill(0.5f);
    src.at(45, 35) = 0.9f;
    // At the dot the mean is (0.9 + 8 x 0.5) / 9 = 0.5444, so the detail is 0.3556, and 1000 times
    // that clamps to 1. Its neighbours have the same mean but a source of 0.5, and their detail of
    // -0.0444 clamps to 0.
    ASSERT_EQ(RunTiledHighPassOverlay(src.view(), out.view(), blur, 3, 3, 1000.0f), 0);
    EXPECT_EQ(out.at(45, 35), 1.0f);
    EXPECT_EQ(out.at(44, 35), 0.0f);
    EXPECT_EQ(out.at(46, 36), 0.0f);
    EXPECT_EQ(out.at(10, 10), 0.5f);
}

TEST(TiledFiltersTest, OverlayBlendTakesTheSecondFormForNaN) {
    const float s[6] = {0.2f, 0.2f, 0.8f, 0.8f, 0.3f, 0.3f};
    float d[6] = {0.25f, 0.75f, 0.5f, 1.0f, NAN, 0.0f};
    OverlayBlendRow(s, d, 6);
    // The first form is 2 x d x s, here 2 x 0.25 x 0.2 = 0.1. Above 0.5 the second, 1 - 2 (1 -
    // d)(1 - s), applies and gives 0.6 for the next pair. A NaN comes through as NaN.
    EXPECT_FLOAT_EQ(d[0], 0.1f);
    EXPECT_FLOAT_EQ(d[1], 1.0f - 2.0f * 0.25f * 0.8f);
    EXPECT_FLOAT_EQ(d[2], 0.8f);
    EXPECT_EQ(d[3], 1.0f);
    EXPECT_TRUE(std::isnan(d[4]));
    EXPECT_EQ(d[5], 0.0f);
}

// A 3 x 3 Gaussian point-spread kernel.
std::vector<float> SmallGaussian() {
    // Axial weight exp(-2) at sigma 0.5, its square for the corners, and n the sum of all nine, so
    // the kernel adds up to 1.
    const float a = std::exp(-1.0f / (2 * 0.5f * 0.5f)), c = a * a, n = 1 + 4 * a + 4 * c;
    return {c / n, a / n, c / n, a / n, 1 / n, a / n, c / n, a / n, c / n};
}

TEST(TiledFiltersTest, DeconvolutionTilesMatchTheSingleTileRun) {
    Plane src(700, 500), whole(700, 500), tiled(700, 500);
    src.noise(11, 0.05f, 0.95f);
    const std::vector<float> k = SmallGaussian();
    {
        // A budget of one thread makes the reference run; the run with eight is the one cut into
        // tiles.
        ScopedBudget one(1);
        ASSERT_EQ(RunTiledDeconvolution(src.view(), whole.view(), k.data(), 3, 3, 5), 0);
    }
    ScopedBudget eight(8);
    ASSERT_EQ(RunTiledDeconvolution(src.view(), tiled.view(), k.data(), 3, 3, 5), 0);
    // Five iterations reach 10 pixels and the border is 16: away from the
    // seams the tiles give the single tile's values exactly, and at the seams
    // they may differ by rounding.
    int32_t count = 0;
    // Border 16 and budget 64 repeat what the deconvolution's setup gives for five iterations. If
    // that setup changes, these must follow, or the seams are looked for in the wrong places.
    auto tiles = PlanFilterTilesByColumns(src.view(), 16, 64, &count);
    ASSERT_TRUE(tiles);
    ASSERT_GT(count, 20);
    std::vector<int> seamX(size_t(src.w), 0), seamY(size_t(src.h), 0);
    for (int32_t i = 0; i < count; ++i) {
        // Marks 12 pixels on each side of a tile's start, which covers the reach of 10 with some
        // to spare. Starts at 0 are the plane's own edge and not seams.
        for (int d = -12; d < 12; ++d) {
            const int x = tiles[i].mX + d, y = tiles[i].mY + d;
            if (tiles[i].mX > 0 && x >= 0 && x < src.w) seamX[size_t(x)] = 1;
            if (tiles[i].mY > 0 && y >= 0 && y < src.h) seamY[size_t(y)] = 1;
        }
    }
    float worst = 0.0f;
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            const float d = std::fabs(tiled.at(x, y) - whole.at(x, y));
            worst = std::max(worst, d);
            if (!seamX[size_t(x)] && !seamY[size_t(y)]) {
                ASSERT_EQ(d, 0.0f) << x << "," << y;
            }
        }
    EXPECT_LE(worst, 1e-5f);
    // And the deconvolution did something.
    float change = 0.0f;
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) change = std::max(change, std::fabs(whole.at(x, y) - src.at(x, y)));
    // Without this, two runs that merely copied the source would pass every check above.
    EXPECT_GT(change, 0.05f);
}

TEST(TiledFiltersTest, BilateralFlatPlaneStaysAndEdgesSurvive) {
    Plane src(300, 200), out(300, 200);
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) src.at(x, y) = x < 150 ? 0.2f : 0.8f;
    ScopedBudget budget(8);
    // The step of 0.6 is huge against a range setting of 1e-4, so pixels across the edge get
    // practically no weight and each side averages only its own value.
    ASSERT_EQ(RunTiledBilateral(src.view(), out.view(), 5.0f, 1e-4f), 0);
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) ASSERT_NEAR(out.at(x, y), src.at(x, y), 1e-6f) << x << "," << y;
}

TEST(TiledFiltersTest, EvenGaussianSizeFailsAndLeavesTheDestination) {
    Plane src(200, 100), out(200, 100);
    src.noise(1);
    out.fill(7.0f);
    for (int threads : {1, 8}) {
        ScopedBudget budget(threads);
        // The blur accepts odd sizes only. The error must come back the same from one thread and
        // from several, with no tile written before it is noticed.
        EXPECT_EQ(RunTiledGaussianBlur(src.view(), out.view(), 4, 1.0f), kPrimErrBadArgument);
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x) ASSERT_EQ(out.at(x, y), 7.0f);
    }
}

// Atomic because several workers count at once. The counters are shared by the tests below, and
// each test resets the ones it reads before a run.
std::atomic<int> gWorkerCalls{0};
std::atomic<int> gTilesTaken{0};
// Takes tiles until the queue is empty, counting calls and tiles.
StatusCode CountingWorker(TiledFilterRun& run) {
    // The index that ends the loop below is past the last tile and is not counted, so the tiles of
    // all workers add up to the tile count.
    ++gWorkerCalls;
    while (TakeNextTile(run.mNextTile, run.mMutex) < run.mTileCount) ++gTilesTaken;
    return 0;
}

TEST(TiledFiltersTest, EmptySourceReturnsMinusOneWithoutFiltering) {
    Plane out(10, 10);
    const std::vector<float> k = SmallGaussian();
    for (auto [w, h] : {std::pair<uint64_t, uint64_t>{0, 10}, {10, 0}}) {
        // The data pointer is valid, so it is the zero width or height alone that makes the run
        // fail.
        const PlaneView empty{out.data, w, h, out.step, false};
        gWorkerCalls = 0;
        EXPECT_EQ(RunTiledFilter(empty, out.view(), TiledFilterParams{}, 4, 128, false, false, CountingWorker),
                  kStatusOutOfMemory);
        EXPECT_EQ(gWorkerCalls.load(), 0);
        EXPECT_EQ(RunTiledGaussianBlur(empty, out.view(), 3, 1.0f), kStatusOutOfMemory);
        EXPECT_EQ(RunTiledBilateral(empty, out.view(), 3.0f, 1e-5f), kStatusOutOfMemory);
        EXPECT_EQ(RunTiledDeconvolution(empty, out.view(), k.data(), 3, 3, 2), kStatusOutOfMemory);
        EXPECT_EQ(RunTiledHighPassOverlay(empty, out.view(), k.data(), 3, 3, 1.0f), kStatusOutOfMemory);
    }
}

TEST(TiledFiltersTest, ThreadThatCannotStartGivesMinusOneAfterTheOthersEnd) {
    Plane src(700, 500), out(700, 500);
    src.noise(5);
    ScopedBudget budget(8);
    // The 16 tiles would get 16 / 4 = 4 threads under a budget of 8; with this limit the second
    // one already fails to start.
    ScopedStartLimit limit(1);
    gWorkerCalls = 0;
    gTilesTaken = 0;
    EXPECT_EQ(RunTiledFilter(src.view(), out.view(), TiledFilterParams{}, 4, 128, false, false, CountingWorker),
              kStatusOutOfMemory);
    // The one thread that started took every tile and was joined; the
    // calling thread ran none.
    EXPECT_EQ(gWorkerCalls.load(), 1);
    // All 16 tiles are taken although the run reports failure: the status tells of the thread that
    // did not start, not of tiles left over.
    EXPECT_EQ(gTilesTaken.load(), 16);
    EXPECT_EQ(RunTiledGaussianBlur(src.view(), out.view(), 3, 1.0f), kStatusOutOfMemory);
}

TEST(TiledFiltersTest, TwoTilesOnTwoThreadsTakeOneEach) {
    // 100 x 60 with border 4 and budget 16: two tiles.
    Plane src(100, 60), out(100, 60);
    src.noise(9);
    ScopedBudget budget(2);
    // Two tiles do not exceed the budget of two, so each gets a thread instead of both falling
    // under the four-tiles-per-thread rule.
    EXPECT_EQ(TileThreadCount(2), 2);
    gWorkerCalls = 0;
    gTilesTaken = 0;
    EXPECT_EQ(RunTiledFilter(src.view(), out.view(), TiledFilterParams{}, 4, 16, false, false, CountingWorker), 0);
    EXPECT_EQ(gWorkerCalls.load(), 2);
    // Both counters are totals over the two workers, however the queue shares the tiles out.
    EXPECT_EQ(gTilesTaken.load(), 2);
}

}  // namespace
