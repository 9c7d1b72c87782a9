// The bilateral grid: its plan, its kernel and the tiled run.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "stages/bilateral_grid.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

struct Plane {
    float* data = nullptr;
    int32_t step = 0;
    int32_t w, h;
    Plane(int32_t width, int32_t height) : w(width), h(height) { data = primMalloc32fC1(w, h, &step); }
    ~Plane() { primFree(data); }
    Plane(const Plane&) = delete;
    float& at(int64_t x, int64_t y) const {
        return reinterpret_cast<float*>(reinterpret_cast<char*>(data) + y * step)[x];
    }
    PlaneView view() const { return PlaneView{data, uint64_t(w), uint64_t(h), step, false}; }
};

TEST(BilateralGridPlanTest, ExamplePlanAndMargins) {
    const BilateralGridPlan p = PlanBilateralGridTiles(6000, 4000, 14.0f);
    EXPECT_EQ(p.mMargin, 44u);
    EXPECT_EQ(p.mBudget, 704u);
    EXPECT_EQ(p.mSide, 1696u);
    EXPECT_EQ(p.mTileWidth, 518u);
    EXPECT_EQ(p.mTileHeight, 438u);
    EXPECT_EQ(p.mColumns, 14u);
    EXPECT_EQ(p.mRows, 12u);
    ASSERT_EQ(p.mTileCount, 168);
    // Column by column, pitches 430 x 350.
    EXPECT_EQ(p.mTiles[1].mX, 0u);
    EXPECT_EQ(p.mTiles[1].mY, 350u);
    EXPECT_EQ(p.mTiles[12].mX, 430u);
    EXPECT_EQ(p.mTiles[12].mY, 0u);
    EXPECT_EQ(p.mTiles[167].mWidth, 6000u - 13 * 430);
    EXPECT_EQ(p.mTiles[167].mHeight, 4000u - 11 * 350);

    const std::pair<float, uint64_t> margins[] = {{0.0f, 4}, {1.0f, 4},   {1.49f, 4},
                                                  {2.0f, 8}, {11.0f, 34}, {14.0f, 44}};
    for (auto [sigma, margin] : margins) EXPECT_EQ(BilateralGridMargin(sigma), margin) << sigma;
}

TEST(BilateralGridPlanTest, WidePlaneWithOddHeightKeepsPositivePitches) {
    for (auto [w, h] : {std::pair<uint64_t, uint64_t>{12000, 1001}, {30000, 999}, {9000, 1}}) {
        const BilateralGridPlan p = PlanBilateralGridTiles(w, h, 14.0f);
        ASSERT_TRUE(p.mTiles) << w << " x " << h;
        EXPECT_GT(p.mTileWidth, 2 * p.mMargin);
        EXPECT_GT(p.mTileHeight, 2 * p.mMargin);
        // Inner regions cover the plane.
        uint64_t area = 0;
        for (int32_t i = 0; i < p.mTileCount; ++i) area += p.mTiles[i].mWidth * p.mTiles[i].mHeight;
        EXPECT_EQ(area, w * h);
    }
    EXPECT_FALSE(PlanBilateralGridTiles(0, 10, 14.0f).mTiles);
}

TEST(BilateralGridTest, ConstantPlaneComesBackExactly) {
    Plane src(300, 200), dst(300, 200);
    for (int threads : {1, 8}) {
        ScopedBudget budget(threads);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 300; ++x) src.at(x, y) = 0.53125f, dst.at(x, y) = -1.0f;
        ASSERT_EQ(BilateralGridFilter(src.view(), dst.view(), 3.0f, 0.003f), 0);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 300; ++x) ASSERT_EQ(dst.at(x, y), 0.53125f) << x << "," << y;
    }
}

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
    std::normal_distribution<float> noise(0.0f, 0.002f);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) p.at(x, y) = (x < p.w / 2 ? 0.45f : 0.55f) + noise(rng);
}

TEST(BilateralGridTest, StepEdgeStaysSharpWhileNoiseIsAveraged) {
    Plane src(400, 300), dst(400, 300);
    FillStep(src);
    ScopedBudget budget(8);
    ASSERT_EQ(BilateralGridFilter(src.view(), dst.view(), 14.0f, 0.003f), 0);
    EXPECT_LT(Spread(dst, 20, 180, 20, 280), 0.5 * Spread(src, 20, 180, 20, 280));
    EXPECT_LT(Spread(dst, 220, 380, 20, 280), 0.5 * Spread(src, 220, 380, 20, 280));
    // The columns beside the edge keep their own level.
    for (int y = 0; y < 300; ++y) {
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
    EXPECT_LE(worst, 2e-3f);
}

TEST(BilateralGridTest, WidePlaneIsFilteredWithoutAHang) {
    Plane src(12000, 1001), dst(12000, 1001);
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
            EXPECT_EQ(BilateralGridFilterTile(tile.data(), tile.data(), 7, 7, 5, result.data(), 3.0f, 0.003f),
                      kStatusOutOfMemory);
        }
    }
    src.at(120, 70) = 0.5f;
    const PlaneView empty{src.data, 0, 150, src.step, false};
    EXPECT_EQ(BilateralGridFilter(empty, dst.view(), 3.0f, 0.003f), kStatusOutOfMemory);
    // 700 x 500 makes 9 tiles: two threads, of which the new one cannot start.
    Plane large(700, 500), out(700, 500);
    for (int y = 0; y < 500; ++y)
        for (int x = 0; x < 700; ++x) large.at(x, y) = 0.5f;
    ScopedBudget budget(8);
    ScopedStartLimit limit(0);
    EXPECT_EQ(BilateralGridFilter(large.view(), out.view(), 3.0f, 0.003f), kStatusOutOfMemory);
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
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 28; ++x)
            ASSERT_EQ(buffer[size_t(y * 28 + x)], src.at(std::clamp(x - 4, 0, 19), std::clamp(y - 4, 0, 9)));
    PlaneView none{};
    EXPECT_EQ(LoadBilateralTile(src.view(), BilateralTile{0, 0, 20, 10, 4}, none), kStatusOutOfMemory);
}

}  // namespace
