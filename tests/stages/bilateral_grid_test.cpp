// The bilateral grid: its plan, its kernel and the tiled run.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "stages/bilateral_grid.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

// Owns one float image. The allocator chooses step, the distance between rows in bytes, which may
// exceed w * 4, so pixels are reached through at rather than by w * y + x.
struct Plane {
    float* data = nullptr;
    int32_t step = 0;
    int32_t w, h;
    Plane(int32_t width, int32_t height) : w(width), h(height) { data = primMalloc32fC1(w, h, &step); }
    ~Plane() { primFree(data); }
    // A copy would hold the same pointer, and both destructors would free it.
    Plane(const Plane&) = delete;
    float& at(int64_t x, int64_t y) const {
        return reinterpret_cast<float*>(reinterpret_cast<char*>(data) + y * step)[x];
    }
    // The view borrows the memory, so the Plane has to outlive it.
    PlaneView view() const { return PlaneView{data, uint64_t(w), uint64_t(h), step, false}; }
};

TEST(BilateralGridPlanTest, ExamplePlanAndMargins) {
    const BilateralGridPlan p = PlanBilateralGridTiles(6000, 4000, 14.0f);
    EXPECT_EQ(p.mMargin, 44u);
    EXPECT_EQ(p.mBudget, 704u);
    EXPECT_EQ(p.mSide, 1696u);
    // Tile sizes include the margin on both sides, so the pitch is 518 - 2 * 44 = 430 across and
    // 438 - 88 = 350 down. 14 columns and 12 rows follow from 6000 / 430 and 4000 / 350 rounded
    // up.
    EXPECT_EQ(p.mTileWidth, 518u);
    EXPECT_EQ(p.mTileHeight, 438u);
    EXPECT_EQ(p.mColumns, 14u);
    EXPECT_EQ(p.mRows, 12u);
    ASSERT_EQ(p.mTileCount, 168);
    // Column by column, pitches 430 x 350.
    EXPECT_EQ(p.mTiles[1].mX, 0u);
    // The index is column * 12 + row: tile 1 is the second of the first column and tile 12 opens
    // the second column.
    EXPECT_EQ(p.mTiles[1].mY, 350u);
    EXPECT_EQ(p.mTiles[12].mX, 430u);
    EXPECT_EQ(p.mTiles[12].mY, 0u);
    // The last column and row take what is left, 410 x 150; the sizes stored in the tiles are
    // without margins.
    EXPECT_EQ(p.mTiles[167].mWidth, 6000u - 13 * 430);
    EXPECT_EQ(p.mTiles[167].mHeight, 4000u - 11 * 350);

    // Sigmas of 0, 1 and 1.49 share the margin 4, so even a zero sigma gets a border.
    const std::pair<float, uint64_t> margins[] = {{0.0f, 4}, {1.0f, 4},   {1.49f, 4},
                                                  {2.0f, 8}, {11.0f, 34}, {14.0f, 44}};
    for (auto [sigma, margin] : margins) EXPECT_EQ(BilateralGridMargin(sigma), margin) << sigma;
}

TEST(BilateralGridPlanTest, WidePlaneWithOddHeightKeepsPositivePitches) {
    for (auto [w, h] : {std::pair<uint64_t, uint64_t>{12000, 1001}, {30000, 999}, {9000, 1}}) {
        const BilateralGridPlan p = PlanBilateralGridTiles(w, h, 14.0f);
        ASSERT_TRUE(p.mTiles) << w << " x " << h;
        // A tile no wider than its two margins would have no inner part, and the next column would
        // not advance.
        EXPECT_GT(p.mTileWidth, 2 * p.mMargin);
        EXPECT_GT(p.mTileHeight, 2 * p.mMargin);
        // Inner regions cover the plane.
        uint64_t area = 0;
        for (int32_t i = 0; i < p.mTileCount; ++i) area += p.mTiles[i].mWidth * p.mTiles[i].mHeight;
        EXPECT_EQ(area, w * h);
    }
    // A missing plan shows as a null mTiles, so a caller must test that before reading tiles.
    EXPECT_FALSE(PlanBilateralGridTiles(0, 10, 14.0f).mTiles);
}

TEST(BilateralGridTest, ConstantPlaneComesBackExactly) {
    Plane src(300, 200), dst(300, 200);
    for (int threads : {1, 8}) {
        ScopedBudget budget(threads);
        // 0.53125 is 17/32, which a float holds exactly, so even a sum over all 60000 pixels does
        // not round. dst starts at -1 so that a pixel left unwritten is seen.
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 300; ++x) src.at(x, y) = 0.53125f, dst.at(x, y) = -1.0f;
        ASSERT_EQ(BilateralGridFilter(src.view(), dst.view(), 3.0f, 0.003f), 0);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 300; ++x) ASSERT_EQ(dst.at(x, y), 0.53125f) << x << "," << y;
    }
}

// Standard deviation over the half-open ranges, from the mean square less the squared mean. Near
// 0.45 with noise 0.002 that takes 4e-6 out of 0.2025, which is why the sums are double. The
// ranges must not be empty, or n is 0.
double Spread(const Plane& p, int x0, int x1, int y0, int y1) {
    double sum = 0, sq = 0, n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += p.at(x, y), sq += double(p.at(x, y)) * p.at(x, y), ++n;
    const double mean = sum / n;
    return std::sqrt(sq / n - mean * mean);
}

// Two levels far apart against the range sigma, with noise within it.
void FillStep(Plane& p) {
    std::mt19937 rng(5);
    // The noise is below the range sigma of 0.003 that the tests pass, while the step of 0.1 is
    // some 33 times that sigma, so the two sides should not mix.
    std::normal_distribution<float> noise(0.0f, 0.002f);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) p.at(x, y) = (x < p.w / 2 ? 0.45f : 0.55f) + noise(rng);
}

TEST(BilateralGridTest, StepEdgeStaysSharpWhileNoiseIsAveraged) {
    Plane src(400, 300), dst(400, 300);
    FillStep(src);
    ScopedBudget budget(8);
    ASSERT_EQ(BilateralGridFilter(src.view(), dst.view(), 14.0f, 0.003f), 0);
    // The windows stay 20 pixels clear of the step and of the plane's borders, so the source's
    // spread within each comes from noise alone.
    EXPECT_LT(Spread(dst, 20, 180, 20, 280), 0.5 * Spread(src, 20, 180, 20, 280));
    EXPECT_LT(Spread(dst, 220, 380, 20, 280), 0.5 * Spread(src, 220, 380, 20, 280));
    // The columns beside the edge keep their own level.
    for (int y = 0; y < 300; ++y) {
        // 199 is the last low column and 200 the first high one; mixing both levels evenly would
        // give 0.5, five times the tolerance away.
        ASSERT_NEAR(dst.at(199, y), 0.45f, 0.01f) << y;
        ASSERT_NEAR(dst.at(200, y), 0.55f, 0.01f) << y;
    }
}

TEST(BilateralGridTest, OneThreadAndEightAgree) {
    Plane src(500, 400), one(500, 400), eight(500, 400);
    FillStep(src);
    {
        ScopedBudget budget(1);
        ASSERT_EQ(BilateralGridFilter(src.view(), one.view(), 3.0f, 0.003f), 0);
    }
    ScopedBudget budget(8);
    ASSERT_EQ(BilateralGridFilter(src.view(), eight.view(), 3.0f, 0.003f), 0);
    // Each tile has its own value range, so the grids differ slightly.
    float worst = 0.0f;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 500; ++x) worst = std::max(worst, std::fabs(one.at(x, y) - eight.at(x, y)));
    // 0.002 is the size of the noise and a fiftieth of the step, so a pixel that slipped to the
    // other level would fail.
    EXPECT_LE(worst, 2e-3f);
}

TEST(BilateralGridTest, WidePlaneIsFilteredWithoutAHang) {
    Plane src(12000, 1001), dst(12000, 1001);
    // Blocks of 7 x 5 pixels alternate between 0.5 and 0.75, on a plane size the plan test also
    // covers.
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) src.at(x, y) = 0.5f + 0.25f * float((x / 7 + y / 5) & 1);
    ScopedBudget budget(8);
    ASSERT_EQ(BilateralGridFilter(src.view(), dst.view(), 14.0f, 0.003f), 0);
    // Every result is a weighted mean of the two levels, but for rounding.
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x)
            ASSERT_TRUE(dst.at(x, y) >= 0.5f - 1e-6f && dst.at(x, y) <= 0.75f + 1e-6f)
                << x << "," << y << ": " << dst.at(x, y);
}

TEST(BilateralGridTest, FailuresReturnMinusOne) {
    Plane src(200, 150), dst(200, 150);
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x) src.at(x, y) = 0.5f;
    for (float bad : {NAN, INFINITY}) {
        // One non-finite pixel in the plane has to fail the whole run, at either thread budget.
        src.at(120, 70) = bad;
        for (int threads : {1, 8}) {
            ScopedBudget budget(threads);
            EXPECT_EQ(BilateralGridFilter(src.view(), dst.view(), 3.0f, 0.003f), kStatusOutOfMemory);
        }
    }
    // The tile kernel itself, with the bad value at every column of a row
    // that is read four values at a time and then one by one.
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        for (int x = 0; x < 7; ++x) {
            SCOPED_TRACE(testing::Message() << bad << " at column " << x);
            std::vector<float> tile(7 * 5, 0.25f), result(tile.size());
            tile[size_t(2 * 7 + x)] = bad;
            // The step counts floats here, and the same buffer serves as both input and edge.
            EXPECT_EQ(BilateralGridFilterTile(tile.data(), tile.data(), 7, 7, 5, result.data(), 3.0f, 0.003f),
                      kStatusOutOfMemory);
        }
    }
    // The pixel is made finite again so that the zero width is the one reason left to fail.
    src.at(120, 70) = 0.5f;
    const PlaneView empty{src.data, 0, 150, src.step, false};
    EXPECT_EQ(BilateralGridFilter(empty, dst.view(), 3.0f, 0.003f), kStatusOutOfMemory);
    // 700 x 500 makes 9 tiles: two threads, of which the new one cannot start.
    Plane large(700, 500), out(700, 500);
    // All values are finite, so the failure below has to come from the thread that does not start.
    for (int y = 0; y < 500; ++y)
        for (int x = 0; x < 700; ++x) large.at(x, y) = 0.5f;
    ScopedBudget budget(8);
    ScopedStartLimit limit(0);
    EXPECT_EQ(BilateralGridFilter(large.view(), out.view(), 3.0f, 0.003f), kStatusOutOfMemory);
}

// The kernel as first written, one float at a time, in the same order of
// operations: the faster kernel must give its bits exactly.
StatusCode ModelTile(const float* input, const float* edge, int64_t step, int64_t w, int64_t h, float* result,
                     float spatialSigma, float rangeSigma) {
    // An empty tile succeeds and writes nothing.
    if (w < 1 || h < 1) return 0;
    float lo = INFINITY, hi = -INFINITY;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const float e = edge[y * step + x];
            // Tested on its own because std::min and std::max, with their arguments in this order,
            // would pass over a NaN and leave lo and hi looking sound.
            if (!std::isfinite(e)) return kStatusOutOfMemory;
            lo = std::min(lo, e), hi = std::max(hi, e);
        }
    const float is = 1.0f / spatialSigma, ir = 1.0f / rangeSigma;
    const float spanX = float(w - 1) * is, spanY = float(h - 1) * is, spanZ = (hi - lo) / rangeSigma;
    // False for NaN as well, and the upper bound keeps the casts to int64_t below in range. On a
    // flat tile spanZ is zero whatever the sign of rangeSigma, so ir is checked by itself.
    auto usable = [](float v) { return v >= 0.0f && v < 1.0e9f; };
    if (!usable(spanX) || !usable(spanY) || !usable(spanZ) || !(ir > 0.0f) || !std::isfinite(ir))
        return kStatusOutOfMemory;
    // Samples go into cells 2 to size - 2, so the outermost cells stay zero. For 130 pixels at
    // sigma 2.7 the span is 47.8, the size 52 and the last sample's cell 50.
    const int64_t gw = int64_t(spanX) + 5, gh = int64_t(spanY) + 5, gd = int64_t(spanZ) + 5;
    std::vector<float> from(size_t(gw * gh * gd * 2)), to(from.size());
    // Each cell is two floats, the sum of values and the number of pixels, with Z running fastest
    // and X slowest.
    auto cell = [&](std::vector<float>& g, int64_t X, int64_t Y, int64_t Z) {
        return &g[size_t(((X * gh + Y) * gd + Z) * 2)];
    };
    for (int64_t x = 0; x < w; ++x)
        for (int64_t y = 0; y < h; ++y) {
            // The nearest cell, moved up by two: at sigma 3, x = 10 gives 3.33, then 3, then 5.
            const int64_t X = int64_t(double(float(x) * is) + 0.5) + 2, Y = int64_t(double(float(y) * is) + 0.5) + 2;
            const float e = edge[y * step + x];
            // spanZ was divided by rangeSigma while this multiplies by its reciprocal, so the two
            // may round apart; the clamp keeps Z off the outermost cell.
            const int64_t Z = std::min(int64_t(double((e - lo) * ir) + 0.5) + 2, gd - 2);
            cell(from, X, Y, Z)[0] += input[y * step + x];
            cell(from, X, Y, Z)[1] += 1.0f;
        }
    // Two passes of 1-2-1 over 4 along X, then Y, then Z, which together weigh 1-4-6-4-1 over 16
    // along each axis. The offsets are the distances in floats to the neighbouring cell.
    for (int64_t offset : {gh * gd * 2, gh * gd * 2, gd * 2, gd * 2, int64_t(2), int64_t(2)}) {
        for (int64_t X = 1; X + 1 < gw; ++X)
            for (int64_t Y = 1; Y + 1 < gh; ++Y)
                for (int64_t i = 2; i < 2 * gd - 2; ++i) {
                    // i runs over both floats of each cell except the first and last Z, so
                    // s[-offset] and s[offset] stay inside the grid.
                    const float* s = cell(from, X, Y, 0) + i;
                    cell(to, X, Y, 0)[i] = ((s[0] + s[0]) + (s[-offset] + s[offset])) * 0.25f;
                }
        // The newest pass is in from again. The outermost cells are never written, so they are
        // zero in both buffers.
        std::swap(from, to);
    }
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            // The position keeps its fraction here, unlike when the cells were filled, and the
            // result is interpolated between the eight cells around it.
            const float xf = float(x) * is + 2.0f, yf = float(y) * is + 2.0f;
            const float zf = (edge[y * step + x] - lo) * ir + 2.0f;
            const int64_t X0 = std::min(gw - 1, int64_t(xf)), X1 = std::min(gw - 1, X0 + 1);
            const int64_t Y0 = std::min(gh - 1, int64_t(yf)), Y1 = std::min(gh - 1, Y0 + 1);
            const int64_t Z0 = std::min(gd - 1, int64_t(zf)), Z1 = std::min(gd - 1, Z0 + 1);
            const float fx = xf - float(X0), fy = yf - float(Y0), fz = zf - float(Z0);
            float v[2];
            for (int k = 0; k < 2; ++k) {
                float c[2];
                for (int z = 0; z < 2; ++z) {
                    const int64_t Z = z ? Z1 : Z0;
                    const float a = (1.0f - fy) * cell(from, X0, Y0, Z)[k] + fy * cell(from, X0, Y1, Z)[k];
                    const float b = (1.0f - fy) * cell(from, X1, Y0, Z)[k] + fy * cell(from, X1, Y1, Z)[k];
                    c[z] = (1.0f - fx) * a + fx * b;
                }
                v[k] = (1.0f - fz) * c[0] + fz * c[1];
            }
            // Dividing the summed values by the summed count gives the weighted mean: 1.5 over 3
            // is 0.5. The pixel's own count is among the cells read, so v[1] is not zero.
            result[y * step + x] = v[0] / v[1];
        }
    return 0;
}

TEST(BilateralGridTest, TileKernelMatchesTheModelBitForBit) {
    enum Fill { kFlat, kNoise, kSmooth, kSteps, kNan, kInfinity };
    struct Case {
        int64_t w, h, pad;
        float spatial, range;
        Fill fill;
        bool inPlace;
    };
    const Case cases[] = {
        {1, 1, 0, 3.0f, 0.003f, kNoise, false},      {7, 5, 0, 3.0f, 0.003f, kNoise, false},
        {33, 17, 3, 1.0f, 0.003f, kNoise, false},    {130, 97, 0, 2.7f, 0.003f, kSmooth, false},
        {131, 64, 5, 14.0f, 0.003f, kFlat, false},   {518, 440, 0, 14.0f, 0.003f, kSmooth, false},
        {203, 151, 1, 14.0f, 50.0f, kNoise, false},  {97, 83, 0, 5.0f, 0.0005f, kNoise, false},
        {160, 120, 2, 6.0f, 0.01f, kSteps, true},    {61, 45, 0, 3.0f, 0.003f, kNan, false},
        {61, 45, 0, 3.0f, 0.003f, kInfinity, false}, {250, 3, 0, 14.0f, 0.002f, kSmooth, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " sigma " << c.spatial << "/" << c.range << " fill "
                                        << int(c.fill));
        const int64_t step = c.w + c.pad;
        // The padding holds -7, far from the pixels, so a kernel that read it would get another
        // value range and other bits.
        std::vector<float> tile(size_t(step * c.h), -7.0f);
        std::mt19937 rng(uint32_t(c.w * 31 + c.h));
        std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
        for (int64_t y = 0; y < c.h; ++y)
            for (int64_t x = 0; x < c.w; ++x) {
                float& v = tile[size_t(y * step + x)];
                switch (c.fill) {
                    case kFlat: v = 0.3f; break;
                    case kSmooth: v = 0.4f + 0.05f * std::sin(float(x + y) * 0.2f) + 0.1f * noise(rng); break;
                    case kSteps: v = ((x / 9 + y / 7) & 1 ? 0.6f : 0.2f) + noise(rng); break;
                    // Values from 0.3 to 0.7, also for the two cases that get one bad pixel
                    // afterwards.
                    default: v = 0.5f + noise(rng) * 10.0f; break;
                }
            }
        if (c.fill == kNan) tile[size_t(20 * step + 33)] = NAN;
        // Row 44, column 60 is the last pixel of the 61 x 45 tile.
        if (c.fill == kInfinity) tile[size_t(44 * step + 60)] = -INFINITY;
        std::vector<float> expected(tile.size(), -1.0f), actual(tile.size(), -1.0f);
        const StatusCode want =
            ModelTile(tile.data(), tile.data(), step, c.w, c.h, expected.data(), c.spatial, c.range);
        StatusCode got;
        if (c.inPlace) {
            // Input, edge and result are one buffer here, so the kernel may not need a pixel after
            // it has overwritten it.
            actual = tile;
            got = BilateralGridFilterTile(actual.data(), actual.data(), step, c.w, c.h, actual.data(), c.spatial,
                                          c.range);
        } else {
            got = BilateralGridFilterTile(tile.data(), tile.data(), step, c.w, c.h, actual.data(), c.spatial, c.range);
        }
        ASSERT_EQ(got, want);
        if (want != 0) continue;
        for (int64_t y = 0; y < c.h; ++y)
            for (int64_t x = 0; x < c.w; ++x) {
                const float e = expected[size_t(y * step + x)], a = actual[size_t(y * step + x)];
                // Comparing bits tells 0 from -0, which == would not.
                ASSERT_EQ(std::bit_cast<uint32_t>(e), std::bit_cast<uint32_t>(a))
                    << x << "," << y << ": " << e << " vs " << a;
            }
    }
}

// The kernel on a window of a tile: the model's bits at the window's pixels,
// into rows of their own step, and nothing written around them.
TEST(BilateralGridTest, TileKernelWindowIsTheModelThere) {
    struct Case {
        int64_t w, h, pad;
        BilateralWindow window;
        int64_t resultPad;
        float spatial, range;
    };
    // Windows are half-open: {10, 10, 50, 30} is 40 x 20. One case takes the whole tile and one a
    // single column.
    const Case cases[] = {
        {60, 40, 3, {10, 10, 50, 30}, 5, 3.0f, 0.003f}, {61, 45, 0, {5, 7, 58, 44}, 0, 3.0f, 0.003f},
        {33, 17, 2, {0, 0, 33, 17}, 7, 1.0f, 0.003f},   {130, 97, 0, {3, 90, 127, 97}, 1, 14.0f, 0.003f},
        {20, 20, 0, {19, 0, 20, 20}, 3, 3.0f, 0.01f},   {203, 151, 1, {44, 44, 159, 107}, 0, 14.0f, 0.003f},
    };
    constexpr float kGuard = -7.0f;
    for (const Case& c : cases) {
        const BilateralWindow& wd = c.window;
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", window " << wd.mX0 << "," << wd.mY0 << " to "
                                        << wd.mX1 << "," << wd.mY1);
        const int64_t step = c.w + c.pad;
        std::vector<float> tile(size_t(step * c.h), kGuard);
        std::mt19937 rng(uint32_t(c.w * 17 + c.h));
        std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
        for (int64_t y = 0; y < c.h; ++y)
            for (int64_t x = 0; x < c.w; ++x) tile[size_t(y * step + x)] = 0.5f + noise(rng) * 10.0f;
        // The model runs on the whole tile, since pixels outside the window still count in the
        // means inside it.
        std::vector<float> expected(tile.size());
        ASSERT_EQ(ModelTile(tile.data(), tile.data(), step, c.w, c.h, expected.data(), c.spatial, c.range), 0);

        const int64_t ww = wd.mX1 - wd.mX0, wh = wd.mY1 - wd.mY0, resultStep = ww + c.resultPad;
        // A guard row above and below the result, and the pad beside each row.
        std::vector<float> result(size_t(resultStep * (wh + 2)), kGuard);
        float* first = result.data() + resultStep;
        // The tile's step is in floats, but the result's step is in bytes.
        ASSERT_EQ(BilateralGridFilterTile(tile.data(), tile.data(), step, c.w, c.h, wd, first,
                                          resultStep * int64_t(sizeof(float)), c.spatial, c.range),
                  0);
        for (int64_t r = -1; r <= wh; ++r)
            for (int64_t i = 0; i < resultStep; ++i) {
                const float got = first[r * resultStep + i];
                if (r < 0 || r == wh || i >= ww) {
                    ASSERT_EQ(got, kGuard) << "written outside the window at " << i << "," << r;
                    continue;
                }
                const float want = expected[size_t((wd.mY0 + r) * step + wd.mX0 + i)];
                ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
                    << "pixel " << wd.mX0 + i << "," << wd.mY0 + r << ": " << got << " vs " << want;
            }
    }
}

// A window that is empty or reaches out of the tile is refused, and nothing
// is written. The tile sits inside readable memory, so that a window let
// through would read around it rather than fault.
TEST(BilateralGridTest, TileKernelRefusesAWindowOutsideTheTile) {
    constexpr int64_t kW = 7, kH = 5, kStep = kW + 4;
    std::vector<float> memory(size_t(kStep * (kH + 2)), 0.25f);
    // The tile begins one row down and two floats in, with as much spare room on the far sides.
    const float* tile = memory.data() + kStep + 2;
    // The first four reach one pixel past one side each; the rest are empty or run backwards.
    const BilateralWindow windows[] = {
        {-1, 0, kW, kH}, {0, -1, kW, kH}, {0, 0, kW + 1, kH}, {0, 0, kW, kH + 1},
        {3, 0, 3, kH},   {0, 2, kW, 2},   {4, 0, 3, kH},      {0, 4, kW, 3},
    };
    for (const BilateralWindow& wd : windows) {
        SCOPED_TRACE(testing::Message() << "window " << wd.mX0 << "," << wd.mY0 << " to " << wd.mX1 << "," << wd.mY1);
        std::vector<float> result(size_t(kStep * (kH + 2)), -7.0f);
        EXPECT_EQ(BilateralGridFilterTile(tile, tile, kStep, kW, kH, wd, result.data() + kStep + 2,
                                          kStep * int64_t(sizeof(float)), 3.0f, 0.003f),
                  kStatusOutOfMemory);
        EXPECT_TRUE(std::all_of(result.begin(), result.end(), [](float v) { return v == -7.0f; }));
    }
}

// The tiled run against the model on each bordered tile, its inner region
// kept: tiles read in place and tiles at the edges, with rows packed as
// floats and rows an odd number of bytes apart, and a destination whose rows
// lie apart by other than the source's.
TEST(BilateralGridTest, TiledRunIsTheModelTileByTile) {
    constexpr int64_t kW = 700, kH = 500;
    const float spatial = 3.0f, range = 0.003f;
    for (int threads : {1, 8})
        for (auto [extra, destinationExtra] : {std::pair<int32_t, int32_t>{0, 0}, {64, 64}, {2, 2}, {0, 40}, {64, 0}}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, rows " << kW * 4 + extra << " bytes apart, "
                                            << kW * 4 + destinationExtra << " in the destination");
            const int32_t step = int32_t(kW * 4 + extra), destinationStep = int32_t(kW * 4 + destinationExtra);
            std::vector<char> src(size_t(step) * kH + 4), dst(size_t(destinationStep) * kH + 4, 0);
            auto at = [](std::vector<char>& p, int32_t rowBytes, int64_t x, int64_t y) {
                return reinterpret_cast<float*>(p.data() + y * rowBytes + x * 4);
            };
            std::mt19937 rng(11);
            std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
            for (int64_t y = 0; y < kH; ++y)
                for (int64_t x = 0; x < kW; ++x) {
                    const float v = ((x / 37 + y / 23) & 1 ? 0.55f : 0.45f) + noise(rng);
                    // With 2 extra bytes the rows start at multiples of 2802, not always a
                    // multiple of 4, so floats are copied by memcpy.
                    std::memcpy(at(src, step, x, y), &v, 4);
                }
            const PlaneView source{src.data(), uint64_t(kW), uint64_t(kH), step, false};
            const PlaneView destination{dst.data(), uint64_t(kW), uint64_t(kH), destinationStep, false};
            ScopedBudget budget(threads);
            ASSERT_EQ(BilateralGridFilter(source, destination, spatial, range), 0);

            BilateralGridPlan plan = PlanBilateralGridTiles(kW, kH, spatial);
            ASSERT_GT(plan.mTileCount, 4);
            std::vector<BilateralTile> tiles(plan.mTiles.get(), plan.mTiles.get() + plan.mTileCount);
            // A budget of one thread takes the plane as a single tile, with borders still added
            // around it.
            if (threads == 1) tiles = {BilateralTile{0, 0, kW, kH, plan.mMargin}};
            for (const BilateralTile& t : tiles) {
                const int64_t m = int64_t(t.mMargin), bw = int64_t(t.mWidth) + 2 * m, bh = int64_t(t.mHeight) + 2 * m;
                std::vector<float> bordered(size_t(bw * bh)), expected(bordered.size());
                // The loader fills in size and step; the buffer must already have room for the
                // bordered tile.
                PlaneView view{bordered.data(), 0, 0, 0, false};
                ASSERT_EQ(LoadBilateralTile(source, t, view), 0);
                ASSERT_EQ(ModelTile(bordered.data(), bordered.data(), bw, bw, bh, expected.data(), spatial, range), 0);
                for (int64_t y = 0; y < int64_t(t.mHeight); ++y)
                    for (int64_t x = 0; x < int64_t(t.mWidth); ++x) {
                        float got;
                        std::memcpy(&got, at(dst, destinationStep, int64_t(t.mX) + x, int64_t(t.mY) + y), 4);
                        // Steps over the border: inner pixel 0,0 sits at row m, column m.
                        const float want = expected[size_t((y + m) * bw + x + m)];
                        ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
                            << "pixel " << t.mX + x << "," << t.mY + y << ": " << got << " vs " << want;
                    }
            }
        }
}

TEST(BilateralGridTest, LoadReplicatesTheEdges) {
    Plane src(20, 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) src.at(x, y) = float(y * 100 + x);
    std::vector<float> buffer(28 * 18);
    PlaneView view{buffer.data(), 0, 0, 0, false};
    ASSERT_EQ(LoadBilateralTile(src.view(), BilateralTile{0, 0, 20, 10, 4}, view), 0);
    EXPECT_EQ(view.mWidth, 28u);
    EXPECT_EQ(view.mHeight, 18u);
    EXPECT_EQ(view.mStep, 28 * 4);
    // The buffer's corner 27,17 maps to 23,13, clamped to 19,9, which holds 919.
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 28; ++x)
            ASSERT_EQ(buffer[size_t(y * 28 + x)], src.at(std::clamp(x - 4, 0, 19), std::clamp(y - 4, 0, 9)));
    // A view with no memory behind it is refused.
    PlaneView none{};
    EXPECT_EQ(LoadBilateralTile(src.view(), BilateralTile{0, 0, 20, 10, 4}, none), kStatusOutOfMemory);
}

}  // namespace
