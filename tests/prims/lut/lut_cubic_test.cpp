// Cubic tables: every build against the model of its arithmetic group, the
// entries the construction pins down, and the linear fill below four levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "tests/prims/lut/lut_model.h"
#include "tests/support/prim_build_test.h"

namespace {

// Builds cubic tables and checks them in three ways: against entries written out by hand, against
// a model computed for the build's arithmetic group, and by looking for writes outside the table.
// The fixture supplies the group and a one-channel shortcut to the builder, while tests with
// several channels call the builder or primLutInit directly. Each block must be sized for its
// level counts before anything is built into it. Fewer than four levels and refused arguments have
// tests of their own.
class LutCubicTest : public PrimBuildTest {
protected:
    // Builds of one group must agree bit for bit, while groups may differ where rounding decides,
    // so each comparison with the model passes the group.
    LutGroup group() const { return GroupOfBuild(build()); }
    // Returns the status unchecked so that a caller can stop with ASSERT. V needs at least as many
    // values as L, whose size is the count passed on.
    PrimStatus Build(const std::vector<int32_t>& L, const std::vector<int32_t>& V, SpecBlock& block) {
        const int32_t* lp[1] = {L.data()};
        const int32_t* vp[1] = {V.data()};
        const int32_t n = int32_t(L.size());
        return PRIM_VARIANTS(primLutBuildCubic)[build()](1, {1, 1}, vp, lp, &n, block.spec());
    }
};

struct CubicCase {
    const char* what;
    std::vector<int32_t> levels, values;
    // (first entry, expected entries from there) in every build, and the
    // entries where one group differs: SSE, AVX, fused.
    std::vector<std::pair<int32_t, std::vector<int32_t>>> entries;
    // Each tuple is an entry number followed by the value expected from SSE, AVX and fused builds.
    std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> byGroup;
};

TEST_P(LutCubicTest, PinnedEntries) {
    // In the first case the exact cubic at 1 is 59.375 + 5.625 - 40.9375 + 16.4375 = 40.5, and in
    // the second it is 386.5 at 7. Ties like these fall either way by the rounding error of each
    // group's arithmetic. The entry at the last level keeps its own index, such as 6 in the first
    // case, not the last value. Where the levels pass 65535, the final entry takes the
    // next-to-last value, 61000 or 3.
    const CubicCase cases[] = {
        {"one cubic through four points",
         {0, 2, 4, 6},
         {190, 6, 131, 263},
         {{0, {190}}, {2, {6, 49, 131, 215, 6, 7}}},
         {{1, 41, 41, 40}}},
        {"a half in the last three of seven", {0, 2, 9, 10}, {76, 158, 247, 82}, {}, {{7, 387, 386, 387}}},
        {"points on the identity", {0, 100, 200, 300}, {0, 100, 200, 300}, {}, {}},
        {"overshoot clamps",
         {0, 10, 20, 30},
         {0, 70000, -5000, 100},
         {{5, {65535, 65535, 65535, 65535, 65535, 65535}}, {20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30}}},
         {}},
        {"the last interval beyond the table",
         {0, 30000, 60000, 70000, 80000},
         {0, 20000, 50000, 61000, 64000},
         {{60000, {50000}}, {65534, {56772, 61000}}},
         {}},
        {"levels out of order", {0, 300, 100, 400}, {0, 1000, 300, 2000}, {{400, {400, 401}}}, {}},
        {"every interval above the table",
         {70000, 80000, 90000, 100000},
         {1, 2, 3, 4},
         {{65533, {65533, 65534, 3}}},
         {}},
        {"levels below the table", {-40, -30, -20, -10}, {1, 2, 3, 4}, {{0, {0, 1, 2}}}, {}},
        {"a one-entry interval", {0, 500, 501, 900}, {0, 70000, 800, 900}, {{500, {65535}}}, {}},
        // Two equal levels in a window: each interval its own segment.
        {"equal levels in the window",
         {0, 10, 10, 20},
         {0, 100, 200, 300},
         {{0, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 200, 210, 220}}, {19, {290, 20}}},
         {}},
    };
    for (const CubicCase& c : cases) {
        const int32_t n = int32_t(c.levels.size());
        SpecBlock block(SpecSize16u(kPrimLutCubic, 1, &n));
        ASSERT_EQ(Build(c.levels, c.values, block), kPrimOk) << c.what;
        const uint16_t* t = block.table();
        EXPECT_EQ(block.spec()->id, kPrimLutIdCubicC1) << c.what;
        EXPECT_EQ(block.spec()->levelCounts[0], n) << c.what;
        // These literals do not depend on the model, so an error common to model and builder would
        // still be caught at the pinned entries.
        for (const auto& [from, want] : c.entries)
            for (size_t i = 0; i < want.size(); ++i)
                EXPECT_EQ(t[from + int32_t(i)], want[i]) << c.what << " entry " << from + int32_t(i);
        for (auto [x, sse, avx, fused] : c.byGroup)
            EXPECT_EQ(t[x], group() == LutGroup::kSse   ? sse
                            : group() == LutGroup::kAvx ? avx
                                                        : fused)
                << c.what << " entry " << x;
        // FirstDiff gives -1 when no entry differs, so this covers the whole table, including
        // cases that pin nothing.
        EXPECT_EQ(FirstDiff(t, ModelCubic(c.levels, c.values, group())), -1) << c.what;
        // 131072 bytes are 65536 entries of two bytes; nothing after them may be written.
        EXPECT_TRUE(block.untouchedFrom(block.tableOffset() + 131072)) << c.what;
    }
    // Points on the identity give the identity table.
    {
        // The same vector serves as levels and values. Entries from 300 on keep their index
        // anyway, so every entry must equal its position, with no rounding error showing in
        // between.
        const std::vector<int32_t> L = {0, 100, 200, 300};
        const int32_t n = 4;
        SpecBlock block(SpecSize16u(kPrimLutCubic, 1, &n));
        ASSERT_EQ(Build(L, L, block), kPrimOk);
        for (int32_t x = 0; x < 65536; ++x) ASSERT_EQ(block.table()[x], x);
    }
}

// The cubic through 0, 300, 100, 400 serves the whole range 0..399.
TEST_P(LutCubicTest, OneWindowForLevelsOutOfOrder) {
    const std::vector<int32_t> L = {0, 300, 100, 400}, V = {0, 1000, 300, 2000};
    const int32_t n = 4;
    SpecBlock block(SpecSize16u(kPrimLutCubic, 1, &n));
    ASSERT_EQ(Build(L, V, block), kPrimOk);
    // Exact values at the levels inside the range (half-up rounding of the points).
    EXPECT_EQ(block.table()[0], 0);
    // 100 and 300 are inner points of the cubic, so their values come out of the fitted curve, not
    // from the start of an interval filled on its own.
    EXPECT_EQ(block.table()[100], 300);
    EXPECT_EQ(block.table()[300], 1000);
    // Between 100 and 300 the same cubic continues: no step at 300's old interval.
    const uint16_t* t = block.table();
    // The curve is steepest just before 400, at under 14 per entry, so a limit of 20 lets it pass
    // but catches a jump between segments. The loop stops at 399 because entry 400 is outside the
    // range and holds its own index.
    for (int32_t x = 1; x < 400; ++x) EXPECT_LE(std::abs(int(t[x]) - int(t[x - 1])), 20) << x;
}

// Below four levels in any channel every table is linear, the id still cubic.
TEST_P(LutCubicTest, FewLevelsFallBackToLines) {
    const std::vector<int32_t> L3 = {100, 2000, 50000}, V3 = {7, 9000, 65000};
    {
        const int32_t n = 3;
        SpecBlock block(SpecSize16u(kPrimLutCubic, 1, &n));
        ASSERT_EQ(Build(L3, V3, block), kPrimOk);
        EXPECT_EQ(block.spec()->id, kPrimLutIdCubicC1);
        EXPECT_EQ(FirstDiff(block.table(), ModelLinear(L3, V3, group())), -1);
    }
    std::vector<int32_t> L10(10), V10(10);
    // The quadratic terms bend these points, so a cubic table would not match the linear model by
    // chance.
    for (int i = 0; i < 10; ++i) L10[size_t(i)] = 3000 * i + i * i, V10[size_t(i)] = 6000 * i - 77 * i * i;
    // Two channels have enough levels for a cubic; the third, with three, must turn all of them to
    // lines.
    const int32_t counts[3] = {10, 10, 3};
    const int32_t* lp[3] = {L10.data(), L10.data(), L3.data()};
    const int32_t* vp[3] = {V10.data(), V10.data(), V3.data()};
    SpecBlock block(SpecSize16u(kPrimLutCubic, 3, counts));
    ASSERT_EQ(PRIM_VARIANTS(primLutInit)[build()](kPrimLutCubic, 3, {1, 1}, vp, lp, counts, block.spec()), kPrimOk);
    EXPECT_EQ(block.spec()->id, kPrimLutIdCubicC3);
    // The counts are stored as given, even though the tables were filled by lines.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(block.spec()->levelCounts[c], counts[c]);
    EXPECT_EQ(FirstDiff(block.table(0), ModelLinear(L10, V10, group())), -1);
    EXPECT_EQ(FirstDiff(block.table(1), ModelLinear(L10, V10, group())), -1);
    EXPECT_EQ(FirstDiff(block.table(2), ModelLinear(L3, V3, group())), -1);
}

// Random ascending points with distinct and repeated levels, every channel
// code, against the model.
TEST_P(LutCubicTest, RandomPointsMatchTheModel) {
    std::mt19937 rng(99);
    // Levels and values pass the 16-bit range at both ends, and counts start at 4 so that the
    // linear fill is never taken.
    std::uniform_int_distribution<int32_t> level(-500, 66000), value(-2000, 68000), count(4, 60);
    // Twelve rounds pair each of the three channel codes once with repeated levels: round 3 with
    // code 4, round 7 with code 9 and round 11 with code 1.
    for (int round = 0; round < 12; ++round) {
        std::vector<std::vector<int32_t>> L(4), V(4);
        int32_t counts[4];
        for (int c = 0; c < 4; ++c) {
            counts[c] = count(rng);
            for (int32_t i = 0; i < counts[c]; ++i) {
                // Every fourth round cuts levels down to multiples of 2000, so 4321 becomes 4000.
                // Only 34 different levels remain, and equal neighbours become common after the
                // sort.
                L[size_t(c)].push_back(round % 4 == 3 ? level(rng) / 2000 * 2000 : level(rng));
                V[size_t(c)].push_back(value(rng));
            }
            std::sort(L[size_t(c)].begin(), L[size_t(c)].end());
        }
        const int32_t* lp[4] = {L[0].data(), L[1].data(), L[2].data(), L[3].data()};
        const int32_t* vp[4] = {V[0].data(), V[1].data(), V[2].data(), V[3].data()};
        const int32_t code = round % 3 == 0 ? 4 : round % 3 == 1 ? 9 : 1;
        // Code 9 fills three tables, so the data drawn for the fourth channel goes unchecked in
        // those rounds.
        const int32_t tables = code == 4 ? 4 : code == 9 ? 3 : 1;
        SpecBlock block(SpecSize16u(kPrimLutCubic, code, counts));
        ASSERT_EQ(PRIM_VARIANTS(primLutBuildCubic)[build()](code, {1, 1}, vp, lp, counts, block.spec()), kPrimOk);
        for (int c = 0; c < tables; ++c)
            ASSERT_EQ(FirstDiff(block.table(c), ModelCubic(L[size_t(c)], V[size_t(c)], group())), -1)
                << "round " << round << " channel " << c;
        // The tables lie one after another, so the first byte that must stay untouched moves with
        // their number.
        EXPECT_TRUE(block.untouchedFrom(block.tableOffset() + 131072 * size_t(tables)));
    }
}

TEST_P(LutCubicTest, Failures) {
    const std::vector<int32_t> L = {0, 10, 20, 30}, V = {1, 2, 3, 4};
    const int32_t four = 4;
    SpecBlock block(SpecSize16u(kPrimLutCubic, 1, &four));
    auto buildCubic = PRIM_VARIANTS(primLutBuildCubic)[build()];
    const int32_t* lp[1] = {L.data()};
    const int32_t* vp[1] = {V.data()};
    const int32_t one = 1;
    // Only `table` is written by a failure after the pointer tests.
    EXPECT_EQ(buildCubic(1, {1, 1}, vp, lp, &one, block.spec()), kPrimErrLutLevels);
    // The table pointer is set before the levels are checked, so it is already in place when the
    // call fails.
    EXPECT_EQ(block.spec()->table, block.table());
    EXPECT_EQ(buildCubic(2, {1, 1}, vp, lp, &four, block.spec()), kPrimErrChannelCount);
    // Together with the next check this leaves only bytes 8 to 15 free to change, over both failed
    // calls.
    EXPECT_TRUE(block.untouchedRange(0, 8));
    EXPECT_TRUE(block.untouchedFrom(16));
    // A new block is needed because the calls above have already written to the first one.
    SpecBlock fresh(SpecSize16u(kPrimLutCubic, 1, &four));
    // Every pointer is null here, yet the size is what gets reported, so it must be tested first.
    EXPECT_EQ(buildCubic(1, {0, 1}, nullptr, nullptr, nullptr, nullptr), kPrimErrSize);
    EXPECT_EQ(buildCubic(1, {0, 1}, vp, lp, &four, fresh.spec()), kPrimErrSize);
    EXPECT_EQ(buildCubic(1, {1, 1}, nullptr, lp, &four, fresh.spec()), kPrimErrNullPointer);
    // Refusals for size or null pointers come before any write, so not even the table pointer may
    // be set.
    EXPECT_TRUE(fresh.untouchedFrom(0));
}

PRIM_INSTANTIATE_BUILDS(LutCubicTest);

}  // namespace
