#include "stages/strip_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/stages/stage_images.h"

namespace {

struct Plan {
    int64_t rowsPerStrip;
    int64_t strips;
    int64_t lastRows;
};

struct PlanCase {
    int64_t rows;
    int budget;
    Plan conversion;
    Plan gamma;
};

// Plane rows of 64-byte multiples, as the planes have.
const PlanCase kPlans[] = {
    {4000, 8, {384, 10, 544}, {500, 8, 500}}, {1000, 8, {1000, 1, 1000}, {125, 8, 125}},
    {400, 2, {192, 2, 208}, {200, 2, 200}},   {100, 4, {100, 1, 100}, {25, 4, 25}},
    {4001, 8, {384, 10, 545}, {500, 8, 501}}, {0, 8, {0, 1, 0}, {0, 1, 0}},
    {40, 8, {40, 1, 40}, {16, 2, 24}},
};

void ExpectPlan(const RowStripPlan& got, const Plan& want, int64_t rows) {
    EXPECT_EQ(got.mStrips, want.strips);
    EXPECT_EQ(got.Rows(got.mStrips - 1, rows), want.lastRows);
    if (want.strips > 1) {
        EXPECT_EQ(got.mRowsPerStrip, want.rowsPerStrip);
    }
    int64_t covered = 0;
    for (int64_t j = 0; j < got.mStrips; ++j) {
        EXPECT_EQ(got.FirstRow(j), covered);
        covered += got.Rows(j, rows);
    }
    EXPECT_EQ(covered, rows);
}

TEST(StripPlanTest, RowsAndBudgetGiveTheStrips) {
    for (const PlanCase& k : kPlans) {
        SCOPED_TRACE(testing::Message() << k.rows << " rows, budget " << k.budget);
        ExpectPlan(PlanConversionStrips(k.rows, k.budget), k.conversion, k.rows);
        ExpectPlan(PlanGammaStrips(k.rows, k.budget, 6016), k.gamma, k.rows);
    }
}

// A strip must start at a byte offset that is a multiple of 32: with a row
// step of 16 bytes the gamma strips take an even row count.
TEST(StripPlanTest, GammaStripsStartOn32ByteBoundaries) {
    const RowStripPlan plan = PlanGammaStrips(1000, 8, 16);
    EXPECT_EQ(plan.mRowsPerStrip, 124);
    EXPECT_EQ(plan.mStrips, 8);
    EXPECT_EQ(plan.Rows(7, 1000), 1000 - 7 * 124);
}

// Threads take strips as they come free: whatever the threads, and however
// many of them fail to start, every strip runs exactly once, and the calling
// thread takes what no started thread took.
TEST(StripPlanTest, EveryStripRunsOnceWhicheverThreadsStart) {
    struct Case {
        int64_t strips;
        int threads;
        int startLimit;
    };
    const Case kCases[] = {{1, 4, -1}, {3, 8, -1}, {40, 5, -1}, {40, 5, 0}, {40, 5, 2}, {7, 7, 6}, {40, 1, -1}};
    for (const Case& k : kCases) {
        SCOPED_TRACE(testing::Message() << k.strips << " strips, " << k.threads << " threads, start limit "
                                        << k.startLimit);
        stage_test::ScopedStartLimit limit(k.startLimit);
        RowStripPlan plan;
        plan.mStrips = k.strips;
        plan.mRowsPerStrip = 1;
        std::vector<std::atomic<int>> runs(static_cast<size_t>(k.strips));
        std::vector<std::thread::id> ranOn(static_cast<size_t>(k.strips));
        RunStripsOnThreads(plan, k.threads, [&](int64_t j) {
            runs[static_cast<size_t>(j)].fetch_add(1);
            ranOn[static_cast<size_t>(j)] = std::this_thread::get_id();
        });
        for (int64_t j = 0; j < k.strips; ++j) {
            EXPECT_EQ(runs[static_cast<size_t>(j)].load(), 1) << "strip " << j;
            if (k.startLimit == 0 || k.threads == 1) {
                EXPECT_EQ(ranOn[static_cast<size_t>(j)], std::this_thread::get_id()) << "strip " << j;
            }
        }
    }
}

}  // namespace
