// Linear tables: the builders of every build against the model of their
// arithmetic group, and the entries the construction pins down.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/prims/lut/lut_model.h"
#include "tests/support/prim_build_test.h"

namespace {

// Builds tables of 65536 16-bit entries from level and value points with the linear builder of the
// build under test, and compares them with a model that follows the same build's arithmetic group.
// Each test sizes a SpecBlock from the channel code and counts it then hands to the builder. Some
// entries are also written out as plain numbers, so they do not lean on the model. The block can
// tell which of its bytes were left alone, which catches writes past the tables.
class LutLinearTest : public PrimBuildTest {
protected:
    LutGroup group() const { return GroupOfBuild(build()); }
    // One channel built by this build's builder into a fresh block.
    PrimStatus Build(const std::vector<int32_t>& L, const std::vector<int32_t>& V, SpecBlock& block) {
        // Only the length of L is passed on, so V needs at least as many elements, and the block
        // must have been sized for channel code 1 and this same count.
        const int32_t* lp[1] = {L.data()};
        const int32_t* vp[1] = {V.data()};
        const int32_t n = int32_t(L.size());
        return PRIM_VARIANTS(primLutBuildLinear)[build()](1, {1, 1}, vp, lp, &n, block.spec());
    }
};

// One channel's points, levels and values paired by index, with a few of the entries they must
// give.
struct LinearCase {
    const char* what;
    std::vector<int32_t> levels, values;
    std::vector<std::pair<int32_t, int32_t>> entries;  // entry, expected in every build
};

TEST_P(LutLinearTest, PinnedEntries) {
    // A segment covers its start level but not its end, and an entry in no segment holds its own
    // index: from {10, 20} to {100, 200}, entry 11 is 100 + 1 * 10 = 110 and entry 20 stays 20.
    // Segments are cut to the table: {-1, 1} leaves only entry 0, which takes the start value 0
    // and not the line's 50, and a start at 70000 lands on entry 65535. In the 8-bit case the
    // slope is 1/257, so 128 gives 0.498 and 129 gives 0.502, hence 0 and 1.
    const LinearCase cases[] = {
        {"last value never an entry", {10, 20}, {100, 200}, {{9, 9}, {10, 100}, {11, 110}, {19, 190}, {20, 20}}},
        {"halves round up", {0, 2}, {0, 1}, {{0, 0}, {1, 1}, {2, 2}}},
        {"negative values clamp to 0", {0, 10}, {-5, 5}, {{0, 0}, {5, 0}, {6, 1}, {9, 4}}},
        {"values beyond 65535 clamp",
         {0, 10},
         {65530, 65550},
         {{0, 65530}, {1, 65532}, {2, 65534}, {3, 65535}, {9, 65535}}},
        {"one-entry segment takes its start value", {-1, 1}, {0, 100}, {{0, 0}, {1, 1}}},
        {"a segment beyond the table", {0, 100000, 200000}, {0, 50000, 0}, {{65534, 32767}, {65535, 50000}}},
        {"levels above the table", {70000, 80000}, {123, 456}, {{0, 0}, {65534, 65534}, {65535, 123}}},
        {"reversed levels", {200, 100}, {5, 6}, {{100, 100}, {150, 150}, {200, 200}}},
        {"equal levels", {10, 10, 20}, {1, 2, 3}, {{9, 9}, {10, 2}, {11, 2}, {15, 3}, {19, 3}, {20, 20}}},
        {"the whole range to 8 bits", {0, 65535}, {0, 255}, {{128, 0}, {129, 1}, {65534, 255}, {65535, 65535}}},
    };
    for (const LinearCase& c : cases) {
        const int32_t n = int32_t(c.levels.size());
        SpecBlock block(SpecSize16u(kPrimLutLinear, 1, &n));
        ASSERT_EQ(Build(c.levels, c.values, block), kPrimOk) << c.what;
        EXPECT_EQ(block.spec()->id, kPrimLutIdLinearC1) << c.what;
        for (auto [x, want] : c.entries) EXPECT_EQ(block.table()[x], want) << c.what << " entry " << x;
        EXPECT_EQ(FirstDiff(block.table(), ModelLinear(c.levels, c.values, group())), -1) << c.what;
        // One table is 65536 entries of 2 bytes, 131072 bytes, so whatever lies beyond belongs to
        // no channel here.
        EXPECT_TRUE(block.untouchedFrom(block.tableOffset() + 131072)) << c.what;
    }
}

// Where the exact line lands on an integer the two arithmetic groups differ,
// and neither is always the higher.
TEST_P(LutLinearTest, RoundingGroups) {
    const bool fused = group() == LutGroup::kFused;
    // At entry 7 both lines are exactly halfway: 0 + 3 * (1/6) and 1 - 3 * (1/6) are 0.5. The
    // slope 1/6 has no exact binary form, so rounding inside the arithmetic decides on which side
    // of the half the result falls. The halves case of PinnedEntries has the exact slope 1/2, and
    // there the groups agree.
    for (auto [v0, v1, rounded, fusedEntry] : {std::tuple{0, 1, 0, 1}, std::tuple{1, 0, 1, 0}}) {
        const std::vector<int32_t> L = {4, 10}, V = {v0, v1};
        const int32_t n = 2;
        SpecBlock block(SpecSize16u(kPrimLutLinear, 1, &n));
        ASSERT_EQ(Build(L, V, block), kPrimOk);
        EXPECT_EQ(block.table()[7], fused ? fusedEntry : rounded) << v0 << "->" << v1;
        EXPECT_EQ(FirstDiff(block.table(), ModelLinear(L, V, group())), -1);
    }
}

// Random points, ascending or not, every entry against the model; code 4
// builds four tables and codes 3 and 9 the same three.
TEST_P(LutLinearTest, RandomPointsMatchTheModel) {
    std::mt19937 rng(1234);
    // Levels and values reach past both ends of 0..65535, so cutting and clamping are exercised
    // too; two points are the fewest the builder accepts.
    std::uniform_int_distribution<int32_t> level(-3000, 70000), value(-5000, 70000), count(2, 40);
    for (int round = 0; round < 12; ++round) {
        std::vector<std::vector<int32_t>> L(4), V(4);
        int32_t counts[4];
        for (int c = 0; c < 4; ++c) {
            counts[c] = count(rng);
            for (int32_t i = 0; i < counts[c]; ++i) {
                L[size_t(c)].push_back(level(rng));
                V[size_t(c)].push_back(value(rng));
            }
            // Sorting on even rounds while the code changes every round modulo 3 gives each of the
            // six pairings twice in 12 rounds.
            if (round % 2 == 0) std::sort(L[size_t(c)].begin(), L[size_t(c)].end());
        }
        // The pointers are taken once the vectors are full, as push_back may move their storage.
        const int32_t* lp[4] = {L[0].data(), L[1].data(), L[2].data(), L[3].data()};
        const int32_t* vp[4] = {V[0].data(), V[1].data(), V[2].data(), V[3].data()};
        const int32_t code = round % 3 == 0 ? 4 : round % 3 == 1 ? 3 : 9;
        const int32_t tables = code == 4 ? 4 : 3;
        SpecBlock block(SpecSize16u(kPrimLutLinear, code, counts));
        ASSERT_EQ(PRIM_VARIANTS(primLutBuildLinear)[build()](code, {1, 1}, vp, lp, counts, block.spec()), kPrimOk);
        EXPECT_EQ(block.spec()->id, code == 4   ? kPrimLutIdLinearC4
                                    : code == 3 ? kPrimLutIdLinearC3
                                                : kPrimLutIdLinearAC4);
        for (int c = 0; c < tables; ++c)
            ASSERT_EQ(FirstDiff(block.table(c), ModelLinear(L[size_t(c)], V[size_t(c)], group())), -1)
                << "round " << round << " channel " << c;
        // The fourth channel's points are passed for codes 3 and 9 as well, so this also shows
        // that no fourth table is built from them.
        EXPECT_TRUE(block.untouchedFrom(block.tableOffset() + 131072 * size_t(tables)));
        EXPECT_TRUE(block.untouchedRange(16, sizeof(PrimLutSpec))) << "copies or counts written";
    }
}

// The output curve: 4096 levels over 0..65535 keep entry 65535 as its own
// index; with the last level at 65536 the last segment covers it instead.
TEST_P(LutLinearTest, TheLastLevel) {
    for (int bits : {8, 10, 11}) {
        const int32_t top = (1 << bits) - 1;
        for (int32_t last : {65535, 65536}) {
            std::vector<int32_t> L(4096), V(4096);
            for (int i = 0; i < 4096; ++i) {
                // Adding 2047 before dividing by 4095 rounds to nearest and keeps both ends exact:
                // index 0 gives 0 and index 4095 gives last.
                L[size_t(i)] = int32_t((int64_t(i) * last + 2047) / 4095);
                V[size_t(i)] = int32_t((int64_t(i) * top + 2047) / 4095);
            }
            const int32_t n = 4096;
            SpecBlock block(SpecSize16u(kPrimLutLinear, 1, &n));
            ASSERT_EQ(Build(L, V, block), kPrimOk);
            const uint16_t* t = block.table();
            // Entry 65535 is left out because its value depends on the last level. At 65536 the
            // last segment runs from 65520 up to 65536 and so includes it.
            for (int32_t x = 0; x < 65535; ++x) ASSERT_LE(t[x], top) << bits << " bits, entry " << x;
            if (last == 65535)
                EXPECT_EQ(t[65535], 65535) << bits;
            else
                EXPECT_LE(t[65535], top) << bits;
            EXPECT_EQ(FirstDiff(t, ModelLinear(L, V, group())), -1) << bits;
        }
    }
}

TEST_P(LutLinearTest, FailuresKeepTablesAndId) {
    const std::vector<int32_t> L = {0, 100, 30000}, V = {5, 600, 7};
    const int32_t counts[3] = {3, 3, 3};
    SpecBlock block(SpecSize16u(kPrimLutLinear, 3, counts));
    const int32_t* lp[3] = {L.data(), L.data(), L.data()};
    const int32_t* vp[3] = {V.data(), V.data(), V.data()};
    auto buildLinear = PRIM_VARIANTS(primLutBuildLinear)[build()];
    ASSERT_EQ(buildLinear(3, {1, 1}, vp, lp, counts, block.spec()), kPrimOk);
    // The snapshot follows a successful build, so a failing call that cleared the id or began a
    // table would show.
    const std::vector<uint8_t> before(block.bytes(), block.bytes() + block.size());

    // The short count sits in the first channel and the null pointer in the last. Passing both
    // must report the null, so the pointers of all channels are checked before any count. Likewise
    // a zero height wins over null arrays.
    const int32_t one[3] = {1, 3, 3};
    const int32_t* lpMissing[3] = {L.data(), L.data(), nullptr};
    EXPECT_EQ(buildLinear(2, {1, 1}, vp, lp, counts, block.spec()), kPrimErrChannelCount);
    EXPECT_EQ(buildLinear(3, {1, 1}, vp, lp, one, block.spec()), kPrimErrLutLevels);
    EXPECT_EQ(buildLinear(1, {1, 0}, nullptr, nullptr, nullptr, nullptr), kPrimErrSize);
    EXPECT_EQ(buildLinear(3, {1, 1}, vp, lpMissing, one, block.spec()), kPrimErrNullPointer);
    // Through primLutInit, which hands kind 2 over unchanged.
    EXPECT_EQ(PRIM_VARIANTS(primLutInit)[build()](kPrimLutLinear, 3, {0, 1}, nullptr, nullptr, nullptr, nullptr),
              kPrimErrSize);
    EXPECT_EQ(std::vector<uint8_t>(block.bytes(), block.bytes() + block.size()), before);

    // A fresh block is needed here, since the first one already holds these tables and would match
    // even if primLutInit wrote nothing.
    SpecBlock viaInit(SpecSize16u(kPrimLutLinear, 3, counts));
    ASSERT_EQ(PRIM_VARIANTS(primLutInit)[build()](kPrimLutLinear, 3, {1, 1}, vp, lp, counts, viaInit.spec()), kPrimOk);
    EXPECT_EQ(viaInit.spec()->id, kPrimLutIdLinearC3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(FirstDiff(viaInit.table(c), ModelLinear(L, V, group())), -1);
}

PRIM_INSTANTIATE_BUILDS(LutLinearTest);

}  // namespace
