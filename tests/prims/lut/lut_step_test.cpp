// Step tables built by primLutInit itself, and what it leaves in the spec.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/prims/lut/lut_model.h"
#include "tests/support/prim_build_test.h"

namespace {

// Runs primLutInit for step tables in guarded blocks and compares the result with ModelStep entry
// by entry. Init turns per-channel vectors into the pointer arrays the library takes; the tests
// then inspect the header, the tables, the level and value copies, and the bytes that must stay at
// the fill pattern. Successful layouts are covered for channel codes 1, 3, 4 and 9. The failure
// test checks which error wins and how much of the block has been written by then.
class LutStepTest : public PrimBuildTest {
protected:
    // The number of entries passed comes from L.size(), not from channels, and V must have at
    // least as many. An empty vector becomes a null pointer, and an empty L[c] also gives a count
    // of 0.
    PrimStatus Init(int32_t kind, int32_t channels, PrimSize roi, const std::vector<std::vector<int32_t>>& L,
                    const std::vector<std::vector<int32_t>>& V, SpecBlock& block) {
        std::vector<const int32_t*> lp, vp;
        std::vector<int32_t> counts;
        for (size_t c = 0; c < L.size(); ++c) {
            lp.push_back(L[c].empty() ? nullptr : L[c].data());
            vp.push_back(V[c].empty() ? nullptr : V[c].data());
            counts.push_back(int32_t(L[c].size()));
        }
        // Values go before levels in this call, the reverse of Init's own parameter order.
        return PRIM_VARIANTS(primLutInit)[build()](kind, channels, roi, vp.data(), lp.data(), counts.data(),
                                                   block.spec());
    }
};

struct StepCase {
    const char* what;
    std::vector<int32_t> levels, values;
};

// One-channel step tables against the model, with the copies the apply's
// search reads, and nothing written outside the block.
TEST_P(LutStepTest, OneChannelTables) {
    // Each value fills from its level up to the next, so the last value never reaches the table.
    // In the repeated-level case the interval from 10 to 10 is empty: 0 to 9 hold 1, 10 to 19 hold
    // 3, the value 2 appears nowhere, and identity starts at 20.
    const StepCase cases[] = {
        {"ascending", {100, 200, 300}, {7, 8, 9}},
        {"levels spanning the table", {0, 65536}, {123, 5}},
        {"repeated level", {0, 10, 10, 20}, {1, 2, 3, 4}},
        {"levels above the table", {70000, 80000}, {1, 2}},
        {"levels below the table", {-100, -50}, {1, 2}},
        {"not ascending", {0, 300, 100, 200}, {1, 2, 3, 4}},
        {"values clamped", {5, 9, 12}, {-5, 70000, 3}},
        {"a long ascending run", {3, 17, 18, 1000, 40000, 65535}, {9, 8, 7, 6, 5, 4}},
    };
    for (const StepCase& c : cases) {
        const int32_t n = int32_t(c.levels.size());
        // The offset of 8 puts the block off a 64-byte boundary, so the table has to start 248
        // bytes in. An initialiser that assumed an aligned block would fail the pointer check
        // below.
        SpecBlock block(SpecSize16u(kPrimLutStep, 1, &n), 8);
        ASSERT_EQ(Init(kPrimLutStep, 1, {3, 2}, {c.levels}, {c.values}, block), kPrimOk) << c.what;
        const PrimLutSpec* s = block.spec();
        EXPECT_EQ(s->id, kPrimLutIdStepC1) << c.what;
        EXPECT_EQ(s->table, block.table()) << c.what;
        EXPECT_EQ(FirstDiff(s->table, ModelStep(c.levels, c.values)), -1) << c.what;
        EXPECT_EQ(s->levelCounts[0], n) << c.what;
        // These two are assertions because the vectors below read through the pointers; a wrong
        // address must stop the test first.
        ASSERT_EQ(s->values[0], reinterpret_cast<const int32_t*>(s->table + 65536)) << c.what;
        ASSERT_EQ(s->levels[0], s->values[0] + n) << c.what;
        EXPECT_EQ(std::vector<int32_t>(s->values[0], s->values[0] + n), c.values) << c.what;
        EXPECT_EQ(std::vector<int32_t>(s->levels[0], s->levels[0] + n), c.levels) << c.what;
        EXPECT_TRUE(block.untouchedRange(sizeof(PrimLutSpec), block.tableOffset())) << c.what;
        // The table takes 131072 bytes, followed by n values and n levels of four bytes each,
        // hence 8 * n. The check runs on through the guard.
        EXPECT_TRUE(block.untouchedFrom(block.tableOffset() + 131072 + 8 * size_t(n))) << c.what;
    }
}

// Code 3 keeps copies ahead of its tables; code 9 builds the same tables at
// the table area without copies; code 4 four tables.
TEST_P(LutStepTest, ChannelCodes) {
    // The fourth channel is used only by code 4. The values -1 and 70000 check clamping in the
    // tables to 0 and 65535, while the copies must keep them unclamped.
    const std::vector<std::vector<int32_t>> L = {{100, 200, 300}, {0, 5}, {7, 8, 9, 10, 11}, {1, 2}};
    const std::vector<std::vector<int32_t>> V = {{7, 8, 9}, {-1, 3}, {70000, 2, 3, 4, 5}, {9, 9}};

    {
        const int32_t counts[3] = {3, 2, 5};
        SpecBlock block(SpecSize16u(kPrimLutStep, 3, counts));
        ASSERT_EQ(Init(kPrimLutStep, 3, {1, 1}, {L[0], L[1], L[2]}, {V[0], V[1], V[2]}, block), kPrimOk);
        const PrimLutSpec* s = block.spec();
        EXPECT_EQ(s->id, kPrimLutIdStepC3);
        const int32_t* area = reinterpret_cast<const int32_t*>(block.bytes() + block.tableOffset());
        // Walks the copies in the expected order: a channel's values, then its levels, then the
        // next channel. Counts 3, 2 and 5 make the channels start at integers 0, 6 and 10.
        const int32_t* cursor = area;
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(s->levelCounts[c], counts[c]);
            EXPECT_EQ(s->values[c], cursor);
            EXPECT_EQ(s->levels[c], cursor + counts[c]);
            EXPECT_EQ(std::vector<int32_t>(cursor, cursor + counts[c]), V[size_t(c)]);
            EXPECT_EQ(std::vector<int32_t>(cursor + counts[c], cursor + 2 * counts[c]), L[size_t(c)]);
            cursor += 2 * counts[c];
        }
        // 20 integers of copies: the tables start at the next 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(s->table), block.bytes() + block.tableOffset() + 128);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(FirstDiff(s->table + 65536 * c, ModelStep(L[size_t(c)], V[size_t(c)])), -1) << c;
    }
    {
        const int32_t counts[3] = {3, 2, 5};
        SpecBlock block(SpecSize16u(kPrimLutStep, 9, counts));
        ASSERT_EQ(Init(kPrimLutStep, 9, {1, 1}, {L[0], L[1], L[2]}, {V[0], V[1], V[2]}, block), kPrimOk);
        const PrimLutSpec* s = block.spec();
        EXPECT_EQ(s->id, kPrimLutIdStepAC4);
        EXPECT_EQ(s->table, block.table());
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(FirstDiff(s->table + 65536 * c, ModelStep(L[size_t(c)], V[size_t(c)])), -1) << c;
        // No copies and no counts: the header keeps what the block held.
        EXPECT_TRUE(block.untouchedRange(16, sizeof(PrimLutSpec)));
        // Three tables of 131072 bytes end the written area; nothing may follow them, not even
        // copies.
        EXPECT_TRUE(block.untouchedFrom(block.tableOffset() + 3 * 131072));
    }
    {
        const int32_t counts[4] = {3, 2, 5, 2};
        SpecBlock block(SpecSize16u(kPrimLutStep, 4, counts));
        ASSERT_EQ(Init(kPrimLutStep, 4, {1, 1}, L, V, block), kPrimOk);
        EXPECT_EQ(block.spec()->id, kPrimLutIdStepC4);
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(FirstDiff(block.table(c), ModelStep(L[size_t(c)], V[size_t(c)])), -1) << c;
        // Ends right after the fourth table, so this layout has no trailing copies either.
        EXPECT_TRUE(block.untouchedFrom(block.tableOffset() + 4 * 131072));
    }
}

// The id bytes must still hold the fill pattern after every failure, even one that occurs after
// part of the spec has been built.
TEST_P(LutStepTest, FailuresLeaveTheIdAlone) {
    const std::vector<int32_t> L = {1, 2, 3}, V = {4, 5, 6};
    const int32_t counts[4] = {3, 3, 3, 3};
    SpecBlock block(SpecSize16u(kPrimLutStep, 4, counts));
    // Channel 1's level table missing: channel 0 is already built.
    EXPECT_EQ(Init(kPrimLutStep, 4, {1, 1}, {L, {}, L, L}, {V, V, V, V}, block), kPrimErrNullPointer);
    // The table pointer and channel 0's table are already in place when channel 1 fails, so a
    // failed call does not leave the block as it was.
    EXPECT_EQ(block.spec()->table, block.table());
    EXPECT_EQ(FirstDiff(block.table(0), ModelStep(L, V)), -1);
    EXPECT_TRUE(block.untouchedRange(0, 4)) << "id written";
    // Everything from the second table on is unchanged: work stops at the failing channel, and
    // channels 2 and 3 are not built despite their valid input.
    EXPECT_TRUE(block.untouchedFrom(block.tableOffset() + 131072));

    auto init = PRIM_VARIANTS(primLutInit)[build()];
    // With every pointer null, this and the next call show that the kind and the roi are tested
    // before any pointer.
    EXPECT_EQ(init(5, 1, {1, 1}, nullptr, nullptr, nullptr, nullptr), kPrimErrInterpolation);
    EXPECT_EQ(init(kPrimLutStep, 1, {1, 0}, nullptr, nullptr, nullptr, nullptr), kPrimErrSize);
    const int32_t* lp[1] = {L.data()};
    const int32_t* vp[1] = {V.data()};
    SpecBlock fresh(SpecSize16u(kPrimLutStep, 1, counts));
    EXPECT_EQ(init(kPrimLutStep, 1, {1, 1}, vp, lp, nullptr, fresh.spec()), kPrimErrNullPointer);
    // lp and vp hold a single pointer here, so the channel code has to be rejected before a second
    // channel is looked up.
    EXPECT_EQ(init(kPrimLutStep, 2, {1, 1}, vp, lp, counts, fresh.spec()), kPrimErrChannelCount);
    const int32_t one = 1;
    // A step table needs two levels to form an interval, so a count of 1 is refused even with
    // valid pointers.
    EXPECT_EQ(init(kPrimLutStep, 1, {1, 1}, vp, lp, &one, fresh.spec()), kPrimErrLutLevels);
    EXPECT_TRUE(fresh.untouchedRange(0, 4));
    // The checks cover the id and everything behind the header; header bytes from 4 on are left
    // out, so these failures may alter them without failing the test.
    EXPECT_TRUE(fresh.untouchedFrom(sizeof(PrimLutSpec)));
}

PRIM_INSTANTIATE_BUILDS(LutStepTest);

}  // namespace
