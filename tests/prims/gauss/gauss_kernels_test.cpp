// The base build's hand-scheduled row kernels and fixed-coefficient row
// passes, called directly: which outputs take which order, the border rules
// at both ends, and no access beyond the row or the outputs.
#include <cmath>
#include <limits>
#include <set>

#include "tests/prims/gauss/gauss_test_support.h"

namespace {

using namespace gauss_test;

// This is a NaN pattern, so as a float it never compares equal, not even to itself. Canaries are
// therefore written with memcpy and compared through Bits.
constexpr uint32_t kCanary = 0x7FC0F00Du;

class GaussKernelsTest : public ::testing::Test {
protected:
    // The tests call the routines by name with no dispatch in front of them, so every test is
    // skipped when build 0 is reported unavailable.
    void SetUp() override {
        if (!primTestBuildAvailable(0)) GTEST_SKIP() << "needs the base build";
    }
};

// Outputs [first, last] in block order, the rest single.
struct Split {
    // Counts outputs, not source pixels: a kernel of k taps is given count + k - 1 source floats.
    int64_t count;
    // Non-zero starts the blocks at output 0. Zero first writes single outputs until the
    // destination reaches a 16-byte boundary: an offset of 1 float needs 3 of them, so blocks
    // start at output 3.
    int fits;
    int dstOffsetFloats;
    // With -1 in both fields the test i >= firstBlock && i <= lastBlock fails for each output, so
    // the whole row is expected in the single order.
    int firstBlock, lastBlock;  // -1 when no output takes the block order
};

// Source of `n` floats whose last one ends at an inaccessible page, and a
// destination with canaries around it.
struct KernelRows {
    // `n` is the number of source floats, while CanariesIntact takes the number of outputs. The 64
    // spare floats in dst hold the offset and the canaries on both sides of the outputs.
    KernelRows(int64_t n, int dstOffset, uint32_t seed)
        : src(int(n), 1, 0, 0, 0, 0, true), dst(size_t(n) + 64), offset(dstOffset) {
        const std::vector<float> v = RandomFloats(size_t(n), seed);
        std::copy(v.begin(), v.end(), src.row(0));
        // The canaries fill raw as a whole, not just the part from d() on, so a write in front of
        // the first output is noticed too.
        for (auto& f : dst.raw) std::memcpy(&f, &kCanary, 4);
    }
    const float* s() { return src.row(0); }
    float* d() { return dst.at(size_t(offset)); }
    bool CanariesIntact(int64_t n) {
        for (size_t i = 0; i < dst.raw.size(); ++i) {
            // Positions are measured from d(), not from the start of raw, so j is negative in
            // front of the outputs and the check follows any destination offset.
            const int64_t j = reinterpret_cast<float*>(&dst.raw[i]) - d();
            if ((j < 0 || j >= n) && Bits(dst.raw[i]) != kCanary) return false;
        }
        return true;
    }
    GuardedImage src;
    Aligned dst;
    int offset;
};

// Blocks need at least 12 outputs, and another block of four starts only while eight or more
// outputs are left. For {13, 0, 3, 1, 8} one single output reaches the boundary, blocks start at 1
// and 5, and at 9 only four outputs are left, so 9 to 12 are single.
TEST_F(GaussKernelsTest, Direct3KernelTakesBlockOrderOnlyWhereDue) {
    const Split cases[] = {
        {11, 1, 0, -1, -1}, {11, 0, 1, -1, -1}, {12, 1, 0, 0, 7},  {12, 1, 1, 0, 7},  {12, 0, 0, 0, 7},
        {12, 0, 1, 3, 6},   {12, 0, 2, 2, 5},   {12, 0, 3, 1, 4},  {13, 1, 2, 0, 7},  {13, 0, 2, 2, 5},
        {13, 0, 3, 1, 8},   {40, 0, 1, 3, 34},  {1, 0, 0, -1, -1}, {0, 0, 0, -1, -1},
    };
    // Equal outer weights do not make the two orders the same: adding the outer products first can
    // still round differently from adding left to right.
    const float w[3] = {0.2731f, 0.4538f, 0.2731f};
    for (const Split& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.count << " fits " << c.fits << " dst +" << 4 * c.dstOffsetFloats);
        // The kernel may read s[0 .. n + 1] and nothing more.
        KernelRows rows(c.count + 2, c.dstOffsetFloats, uint32_t(c.count));
        primGauss3Kernel_ssse3(rows.s(), rows.d(), c.count, w, c.fits);
        const float* s = rows.s();
        for (int64_t i = 0; i < c.count; ++i) {
            const bool block = i >= c.firstBlock && i <= c.lastBlock;
            const float expected = block ? (w[0] * s[i] + w[2] * s[i + 2]) + w[1] * s[i + 1]
                                         : (w[0] * s[i] + w[1] * s[i + 1]) + w[2] * s[i + 2];
            // The comparison is exact. A result one rounding step away means the wrong order was
            // used, and +0.0 and -0.0 count as different.
            ASSERT_EQ(Bits(expected), Bits(rows.d()[i])) << "output " << i;
        }
        EXPECT_TRUE(rows.CanariesIntact(std::max<int64_t>(c.count, 0)));
    }
}

TEST_F(GaussKernelsTest, Direct5KernelsTakeTheirOrders) {
    // The 5-tap kernels take each weight repeated four times, tap t in floats 4t to 4t + 3, unlike
    // the 3-tap kernel, which takes three plain weights.
    alignas(16) float block[20];
    const float w[5] = {0.06f, 0.24f, 0.4f, 0.25f, 0.05f};
    for (int t = 0; t < 5; ++t)
        for (int l = 0; l < 4; ++l) block[4 * t + l] = w[t];
    // General weights: order V in blocks, order S elsewhere; fewer outputs
    // than a block needs finish singly.
    const Split cases[] = {
        {13, 1, 0, 0, 7}, {13, 0, 2, 2, 5},  {13, 0, 0, 0, 7},  {20, 0, 1, 3, 14}, {17, 1, 3, 0, 11},
        {8, 1, 0, 0, 3},  {7, 1, 0, -1, -1}, {5, 0, 1, -1, -1}, {1, 1, 0, -1, -1},
    };
    for (const Split& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.count << " fits " << c.fits << " dst +" << 4 * c.dstOffsetFloats);
        KernelRows rows(c.count + 4, c.dstOffsetFloats, uint32_t(c.count + 1));
        primGauss5Kernel_ssse3(rows.s(), rows.d(), c.count, block, c.fits);
        const float* s = rows.s();
        for (int64_t i = 0; i < c.count; ++i) {
            const float* p = s + i;
            const bool inBlock = i >= c.firstBlock && i <= c.lastBlock;
            const float expected = inBlock ? ((w[0] * p[0] + w[3] * p[3]) + w[4] * p[4]) + (w[1] * p[1] + w[2] * p[2])
                                           : (w[2] * p[2] + w[3] * p[3]) + ((w[0] * p[0] + w[1] * p[1]) + w[4] * p[4]);
            ASSERT_EQ(Bits(expected), Bits(rows.d()[i])) << "output " << i;
        }
        EXPECT_TRUE(rows.CanariesIntact(c.count));
    }
    // Symmetric weights: one order for every output, whatever the split.
    const float sw[5] = {0.06f, 0.24f, 0.4f, 0.24f, 0.06f};
    for (int t = 0; t < 5; ++t)
        for (int l = 0; l < 4; ++l) block[4 * t + l] = sw[t];
    // The counts leave one or two outputs over after groups of four, and 3 is shorter than a
    // single group.
    for (int64_t n : {13, 14, 21, 3}) {
        for (int fits : {0, 1}) {
            for (int offset : {0, 1, 2, 3}) {
                KernelRows rows(n + 4, offset, uint32_t(n));
                primGauss5SymKernel_ssse3(rows.s(), rows.d(), n, block, fits);
                const float* s = rows.s();
                for (int64_t i = 0; i < n; ++i)
                    ASSERT_EQ(Bits((sw[4] * (s[i] + s[i + 4]) + sw[3] * (s[i + 1] + s[i + 3])) + sw[2] * s[i + 2]),
                              Bits(rows.d()[i]))
                        << "n " << n << " output " << i;
                EXPECT_TRUE(rows.CanariesIntact(n));
            }
        }
    }
}

// With 7 taps the sum runs +0, then w0 s0, then (w1 s1 + w2 s2), the same again for taps 3 to 5,
// and tap 6 alone at the end. One or two taps form no group, and with no taps the outputs stay +0.
TEST_F(GaussKernelsTest, AnyTapKernelAddsGroupsOfThreeFromPositiveZero) {
    for (int taps : {0, 1, 2, 3, 5, 7}) {
        std::vector<float> w = RandomFloats(size_t(taps), uint32_t(taps), 0.05f, 0.4f);
        // The weight has to be positive for the sign check below: it keeps the product with a -0.0
        // pixel at -0.0, so only the +0 start of the sum can turn the output into +0.
        if (taps == 1) w[0] = 0.5f;
        Aligned block(size_t(4 * taps) + 16);
        for (int t = 0; t < taps; ++t)
            for (int l = 0; l < 4; ++l) block.at(0)[4 * t + l] = w[size_t(t)];
        for (int64_t n : {1, 7, 8, 9, 16, 19}) {
            SCOPED_TRACE(testing::Message() << taps << " taps, " << n << " outputs");
            // The max matters for zero taps, where taps - 1 would make the source one float
            // shorter than the row of outputs.
            KernelRows rows(n + std::max(taps - 1, 0), 1, uint32_t(n));
            if (taps <= 1) rows.src.row(0)[0] = -0.0f;  // a negative-zero product still gives +0
            primGaussNKernel_ssse3(rows.s(), rows.d(), n, block.at(0), taps);
            const float* s = rows.s();
            for (int64_t i = 0; i < n; ++i) {
                float acc = 0.0f;
                int t = 0;
                for (; taps - t >= 3; t += 3) {
                    acc = acc + w[size_t(t)] * s[i + t];
                    acc = acc + (w[size_t(t + 1)] * s[i + t + 1] + w[size_t(t + 2)] * s[i + t + 2]);
                }
                for (; t < taps; ++t) acc = acc + w[size_t(t)] * s[i + t];
                ASSERT_EQ(Bits(acc), Bits(rows.d()[i])) << "output " << i;
            }
            // Output 0 is the one that sees the -0.0 pixel. Bits of 0 means +0.0, as -0.0 has its
            // sign bit set.
            if (taps <= 1) {
                EXPECT_EQ(0u, Bits(rows.d()[0]));
            }
            EXPECT_TRUE(rows.CanariesIntact(n));
        }
    }
}

// The outside pixels of a row by border index:
// e[-2], e[-1], e[w], e[w+1].
struct Outside {
    float l2, l1, r1, r2;
};
// For a row a b c d the pairs left and right of it are: rule 2 c d and a b, rule 3 c b and c b,
// rule 4 b a and d c. Rule 0 gives v and rule 1 the end pixels. Rule 3 reads s[2] and s[w - 3], so
// it needs a width of at least 3.
Outside RuleOf(int rule, const float* s, int64_t w, float v) {
    switch (rule) {
        case 0: return {v, v, v, v};
        case 1: return {s[0], s[0], s[w - 1], s[w - 1]};
        case 2: return {s[w - 2], s[w - 1], s[0], s[1]};
        case 3: return {s[2], s[1], s[w - 2], s[w - 3]};
        default: return {s[1], s[0], s[w - 1], s[w - 2]};
    }
}

// Rows of a strip `gap` bytes apart, each `offset` floats off a 16-byte
// boundary alternately, with destination rows the same way.
struct Strip {
    Strip(int64_t w, int rows, int64_t gapBytes, bool alternate, uint32_t seed)
        : w(w), rows(rows), gap(gapBytes), store(size_t((w + 8) * (rows + 2)) + 64) {
        // With `alternate` set the first source row starts one float past the aligned position.
        // Where later rows fall then depends on width and gap together.
        src = store.at(alternate ? 1 : 0);
        const std::vector<float> v = RandomFloats(store.raw.size(), seed);
        // Copying 40 values fewer than raw holds leaves room for at(0) lying some floats into raw.
        std::copy(v.begin(), v.begin() + int64_t(store.raw.size() - 40), store.at(0));
        for (int r = 0; r < rows; ++r) {
            dstStore.emplace_back(size_t(w) + 32);
            float* d = dstStore.back().at(alternate && r % 2 ? 3 : 0);
            for (auto& f : dstStore.back().raw) std::memcpy(&f, &kCanary, 4);
            // The pointers are taken while dstStore is still growing, so this relies on an Aligned
            // keeping its buffer when the vector moves it.
            dst.push_back(d);
        }
    }
    const float* row(int r) const {
        // The gap is in bytes and counts from the end of one row to the start of the next, so the
        // stride is 4 * w + gap.
        return reinterpret_cast<const float*>(reinterpret_cast<const char*>(src) + r * (4 * w + gap));
    }
    bool CanariesIntact() {
        for (int r = 0; r < rows; ++r)
            for (auto& f : dstStore[size_t(r)].raw) {
                const int64_t j = &f - dst[size_t(r)];
                if ((j < 0 || j >= w) && Bits(f) != kCanary) return false;
            }
        return true;
    }
    int64_t w;
    int rows;
    int64_t gap;
    Aligned store;
    float* src;
    std::vector<Aligned> dstStore;
    std::vector<float*> dst;
};

// The table holds three groups of five entries, one entry per border rule: 3 taps, 5 general taps,
// 5 symmetric taps. So entry % 5 is the rule and entry < 5 marks the 3-tap group. The expected
// order is the same for all outputs of a row, whatever the alignment or `fits`.
TEST_F(GaussKernelsTest, BorderKernelsApplyTheirRuleAtBothEnds) {
    const float w3[3] = {0.21f, 0.55f, 0.24f};
    alignas(16) float block[20];
    for (bool sym : {false, true}) {
        const float w5[5] = {0.07f, 0.23f, 0.4f, sym ? 0.23f : 0.21f, sym ? 0.07f : 0.09f};
        for (int t = 0; t < 5; ++t)
            for (int l = 0; l < 4; ++l) block[4 * t + l] = w5[t];
        for (int entry = 0; entry < 15; ++entry) {
            // Entries 5 to 9 run only with the general weights and 10 to 14 only with the
            // symmetric ones, since each group has its own order. The 3-tap entries do not use w5
            // and run in both rounds.
            if ((entry >= 10) != sym && entry >= 5) continue;
            const int rule = entry % 5;
            const bool taps3 = entry < 5;
            for (int64_t width : {3, 4, 5, 6, 11, 17, 40}) {
                if (width < (rule == 3 ? 4 : 3)) continue;
                // With a gap of 0 the pixel after a row is the first of the next row, so a kernel
                // that read on instead of applying its rule would pick up a different random
                // value.
                for (int64_t gap : {0, 4, 12}) {
                    for (bool alternate : {false, true}) {
                        for (int fits : {0, 1}) {
                            SCOPED_TRACE(testing::Message() << "entry " << entry << " width " << width << " gap " << gap
                                                            << (alternate ? " unaligned" : "") << " fits " << fits);
                            Strip strip(width, 4, gap, alternate, uint32_t(entry * 100 + width));
                            // The border value is passed by address for each entry, although only
                            // rule 0 uses it in the expected outputs.
                            const float value = -3.5f;
                            primGaussRowKernelTable_ssse3[entry](strip.src, strip.dst.data(), width - (taps3 ? 1 : 2),
                                                                 4, gap, &value, taps3 ? w3 : block, fits);
                            for (int r = 0; r < 4; ++r) {
                                const float* s = strip.row(r);
                                // Rule 4 of the 3-tap group is the replicate rule.
                                const Outside o = RuleOf(taps3 && rule == 4 ? 1 : rule, s, width, value);
                                // With 3 taps only e(-1) and e(width) are needed, and there rules
                                // 1 and 4 agree: both give s[0] and s[width - 1].
                                auto e = [&](int64_t p) {
                                    return p == -2          ? o.l2
                                           : p == -1        ? o.l1
                                           : p == width     ? o.r1
                                           : p == width + 1 ? o.r2
                                                            : s[p];
                                };
                                for (int64_t x = 0; x < width; ++x) {
                                    float expected;
                                    if (taps3)
                                        expected = (w3[0] * e(x - 1) + w3[1] * e(x)) + w3[2] * e(x + 1);
                                    else if (sym)
                                        expected = (w5[0] * (e(x - 2) + e(x + 2)) + w5[2] * e(x)) +
                                                   w5[1] * (e(x - 1) + e(x + 1));
                                    else
                                        expected = ((w5[0] * e(x - 2) + w5[2] * e(x)) + w5[4] * e(x + 2)) +
                                                   (w5[1] * e(x - 1) + w5[3] * e(x + 1));
                                    ASSERT_EQ(Bits(expected), Bits(strip.dst[size_t(r)][x]))
                                        << "row " << r << " x " << x;
                                }
                            }
                            EXPECT_TRUE(strip.CanariesIntact());
                        }
                    }
                }
            }
        }
    }
    // No rows, nothing written.
    Strip strip(11, 1, 0, false, 1);
    const float value = 0.0f;
    // Entry 8 is rule 3 with general 5-tap weights. The 9 is the width 11 less the two pixels
    // right of the centre, the same argument as in the loop above.
    primGaussRowKernelTable_ssse3[8](strip.src, strip.dst.data(), 9, 0, 0, &value, block, 1);
    EXPECT_EQ(kCanary, Bits(strip.dst[0][0]));
}

// ---- fixed-coefficient passes ----------------------------------------------

enum FixedSet {
    kDiff3,
    kNegDiff3,
    kScharr3,
    kBinomial3,
    kBinomial5,
    kNegDiff5,
    kSecond3,
    kSecond5,
    kBox3,
    kBox5,
    // Used only for the neighbour sums: it has no entry in kFixed and takes the default branch of
    // FixedFormula.
    kNeighbour
};

// The parentheses are part of the expected result, because the passes are compared bit by bit. The
// 3-tap formulas leave l2 and r2 alone, and kSecond5 uses neither l1 nor r1.
float FixedFormula(FixedSet set, float l2, float l1, float c, float r1, float r2) {
    switch (set) {
        case kDiff3: return r1 - l1;
        case kNegDiff3: return l1 - r1;
        case kScharr3: return (3.0f * (r1 + l1)) + (10.0f * c);
        case kBinomial3: return (r1 + l1) + (c + c);
        case kBinomial5: return ((l2 + r2) + 6.0f * c) + 4.0f * (l1 + r1);
        case kNegDiff5: return (l2 - r2) + 2.0f * (l1 - r1);
        case kSecond3: return (r1 + l1) - 2.0f * c;
        case kSecond5: return (l2 + r2) - 2.0f * c;
        case kBox3: return (r1 + l1) + c;
        case kBox5: return ((l2 + r2) + c) + (l1 + r1);
        default: return r1 + l1;
    }
}

struct FixedRoutine {
    const char* name;
    FixedSet set;
    int rule;
    PrimFixedRowPass fn;
};

// Builds the name shown in failures and the function symbol from the same tokens, so the rule has
// to be a literal digit and cannot be a variable or an expression.
#define FIXED_(set, id, rule) \
    { #set "Kernel" #rule, id, rule, set##Kernel##rule##_ssse3 }
// With one neighbour on each side rule 4 would pick the same pixels as rule 1; only the 5-tap sets
// list it, through FIXED5_.
#define FIXED4_(set, id) FIXED_(set, id, 0), FIXED_(set, id, 1), FIXED_(set, id, 2), FIXED_(set, id, 3)
#define FIXED5_(set, id) FIXED4_(set, id), FIXED_(set, id, 4)
const FixedRoutine kFixed[] = {
    FIXED4_(primFixedDiff3, kDiff3),
    FIXED4_(primFixedNegDiff3, kNegDiff3),
    FIXED4_(primFixedScharrSmooth3, kScharr3),
    FIXED4_(primFixedBinomial3, kBinomial3),
    FIXED5_(primFixedBinomial5, kBinomial5),
    FIXED5_(primFixedNegDiff5, kNegDiff5),
    FIXED4_(primFixedSecondDiff3, kSecond3),
    FIXED5_(primFixedSecondDiff5, kSecond5),
    FIXED4_(primFixedBox3, kBox3),
    FIXED5_(primFixedBox5, kBox5),
};
#undef FIXED5_
#undef FIXED4_
#undef FIXED_
// Indexed by border rule, so the order of the entries must follow RuleOf.
const PrimFixedRowPass2 kNeighbourSum[4] = {
    primFixedNeighbourSumCentre8Kernel0_ssse3, primFixedNeighbourSumCentre8Kernel1_ssse3,
    primFixedNeighbourSumCentre8Kernel2_ssse3, primFixedNeighbourSumCentre8Kernel3_ssse3};

// Decides two things that must agree: whether second neighbours enter the formula, and whether a
// pass is given the width less 2 or less 1.
bool FiveTaps(FixedSet s) { return s == kBinomial5 || s == kNegDiff5 || s == kSecond5 || s == kBox5; }

// Expected outputs of one row by the formulas and the rule table; `flags`
// takes a side from the memory beside the row.
std::vector<float> FixedExpected(FixedSet set, int rule, const float* s, int64_t w, float v, int flags) {
    const Outside o = RuleOf(rule, s, w, v);
    // A side whose flag is set is read straight from memory, up to two floats beside the row, so
    // callers must keep those floats readable.
    auto e = [&](int64_t p) {
        if (p < 0) return flags & 0x40 ? s[p] : p == -1 ? o.l1 : o.l2;
        if (p >= w) return flags & 0x80 ? s[p] : p == w ? o.r1 : o.r2;
        return s[p];
    };
    // The 3-tap sets have no second neighbours: nothing is read for them.
    const bool five = FiveTaps(set);
    std::vector<float> d;
    for (int64_t x = 0; x < w; ++x)
        d.push_back(FixedFormula(set, five ? e(x - 2) : 0.0f, e(x - 1), e(x), e(x + 1), five ? e(x + 2) : 0.0f));
    // The mirrored neighbours of the difference sets cancel at the right end.
    if ((set == kDiff3 || set == kNegDiff3) && rule == 3 && !(flags & 0x80)) d[size_t(w - 1)] = 0.0f;
    return d;
}

TEST_F(GaussKernelsTest, FixedPassesComputeTheirFormulas) {
    for (const FixedRoutine& f : kFixed) {
        const bool five = FiveTaps(f.set);
        // Not a lower limit for the loop, which also runs widths 3 and 4 for each routine.
        const int64_t minimum = f.set == kDiff3 || f.set == kNegDiff3 ? 9 : five ? 6 : 5;
        for (int64_t w : {minimum, int64_t(11), int64_t(12), int64_t(17), int64_t(3), int64_t(4)}) {
            for (int flags : {0x00, 0x40, 0x80, 0xC0}) {
                // These are 2 and 5 floats, so even the smaller gap leaves a row two pixels of its
                // own to read on a flagged side.
                for (int64_t gap : {int64_t(8), int64_t(20)}) {
                    SCOPED_TRACE(testing::Message()
                                 << f.name << " width " << w << " flags " << flags << " gap " << gap);
                    // Rows with two readable pixels on each side.
                    Aligned src(size_t((w + gap / 4) * 5) + 32);
                    const std::vector<float> v = RandomFloats(src.raw.size(), uint32_t(w + flags));
                    std::copy(v.begin(), v.begin() + int64_t(src.raw.size() - 20), src.at(0));
                    // Starting at least two floats in keeps s[-2] of the first row inside the
                    // filled buffer. Odd widths start one float later, which varies the alignment.
                    const float* first = src.at(2 + size_t(w % 2));
                    std::vector<Aligned> dstStore;
                    std::vector<float*> dst;
                    for (int r = 0; r < 3; ++r) {
                        dstStore.emplace_back(size_t(w) + 16);
                        for (auto& x : dstStore.back().raw) std::memcpy(&x, &kCanary, 4);
                        dst.push_back(dstStore.back().at(0));
                    }
                    const float value = 0.375f;
                    // Bits other than the side flags change nothing.
                    f.fn(first, dst.data(), w - (five ? 2 : 1), 3, gap, &value, flags | 0x35);
                    for (int r = 0; r < 3; ++r) {
                        const float* s =
                            reinterpret_cast<const float*>(reinterpret_cast<const char*>(first) + r * (4 * w + gap));
                        const std::vector<float> expected = FixedExpected(f.set, f.rule, s, w, value, flags);
                        for (int64_t x = 0; x < w; ++x)
                            ASSERT_EQ(Bits(expected[size_t(x)]), Bits(dst[size_t(r)][x])) << "row " << r << " x " << x;
                        for (auto& x : dstStore[size_t(r)].raw) {
                            const int64_t j = &x - dst[size_t(r)];
                            if (j < 0 || j >= w) {
                                ASSERT_EQ(kCanary, Bits(x)) << "row " << r << " at " << j;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST_F(GaussKernelsTest, NeighbourSumWritesBothResults) {
    for (int rule = 0; rule < 4; ++rule) {
        for (int64_t w : {5, 11, 17}) {
            for (int flags : {0x00, 0xC0}) {
                SCOPED_TRACE(testing::Message() << "rule " << rule << " width " << w << " flags " << flags);
                Aligned src(size_t(w) * 3 + 32);
                const std::vector<float> v = RandomFloats(src.raw.size(), uint32_t(w));
                std::copy(v.begin(), v.begin() + int64_t(src.raw.size() - 20), src.at(0));
                const float* first = src.at(1);
                // Each output row takes 64 floats: sums from 0, canaries up to 32, eight times the
                // centre from 32, canaries again to the end. The widths have to stay below 32 or
                // the two results would overlap.
                const int64_t second = 4 * 32;  // bytes from each row to its second row
                Aligned out(size_t(2 * 64 + 64));
                for (auto& x : out.raw) std::memcpy(&x, &kCanary, 4);
                float* rows[2] = {out.at(0), out.at(64)};
                const float value = 2.0f;
                // The rows lie back to back here, so with both flags set the left neighbour of row
                // 1 is the last pixel of row 0. Starting at at(1) gives row 0 a left neighbour as
                // well.
                kNeighbourSum[rule](first, rows, w - 1, 2, 0, second, &value, flags);
                for (int r = 0; r < 2; ++r) {
                    const float* s = first + r * w;
                    const std::vector<float> expected = FixedExpected(kNeighbour, rule, s, w, value, flags);
                    for (int64_t x = 0; x < w; ++x) {
                        ASSERT_EQ(Bits(expected[size_t(x)]), Bits(rows[r][x])) << x;
                        ASSERT_EQ(Bits(8.0f * s[x]), Bits(rows[r][32 + x])) << x;
                    }
                    for (int64_t x = w; x < 32; ++x) ASSERT_EQ(kCanary, Bits(rows[r][x]));
                    for (int64_t x = 32 + w; x < 64; ++x) ASSERT_EQ(kCanary, Bits(rows[r][x]));
                }
            }
        }
    }
}

TEST_F(GaussKernelsTest, FixedPassEdgeValues) {
    // Flat rows of ones with the replicate rule, ends included.
    const std::pair<PrimFixedRowPass, float> flat[] = {
        {primFixedDiff3Kernel1_ssse3, 0.0f},       {primFixedNegDiff3Kernel1_ssse3, 0.0f},
        {primFixedBinomial3Kernel1_ssse3, 4.0f},   {primFixedScharrSmooth3Kernel1_ssse3, 16.0f},
        {primFixedBinomial5Kernel1_ssse3, 16.0f},  {primFixedNegDiff5Kernel1_ssse3, 0.0f},
        {primFixedSecondDiff3Kernel1_ssse3, 0.0f}, {primFixedSecondDiff5Kernel1_ssse3, 0.0f},
        {primFixedBox3Kernel1_ssse3, 3.0f},        {primFixedBox5Kernel1_ssse3, 5.0f},
    };
    // On ones each pass yields the sum of its weights: 3 + 10 + 3 = 16 for the Scharr smoothing, 1
    // + 4 + 6 + 4 + 1 = 16 for the 5-tap binomial and 0 for the differences.
    alignas(16) float ones[32];
    std::fill(std::begin(ones), std::end(ones), 1.0f);
    for (const auto& [fn, expected] : flat) {
        alignas(16) float out[16];
        float* rows[1] = {out};
        const float v = 0.0f;
        const bool five = fn == primFixedBinomial5Kernel1_ssse3 || fn == primFixedNegDiff5Kernel1_ssse3 ||
                          fn == primFixedSecondDiff5Kernel1_ssse3 || fn == primFixedBox5Kernel1_ssse3;
        fn(ones, rows, five ? 10 : 11, 1, 0, &v, 0);
        for (int x = 0; x < 12; ++x) EXPECT_EQ(expected, out[x]) << x;
    }
    // Mirror differences: +0.0 at the right end whatever is there; the left
    // end still sees an infinity.
    alignas(16) float s[12] = {1, std::numeric_limits<float>::infinity(), 2, 3, 4, 5, 6, 7,
                               8, std::numeric_limits<float>::infinity(), 9, 10};
    for (PrimFixedRowPass fn : {primFixedDiff3Kernel3_ssse3, primFixedNegDiff3Kernel3_ssse3}) {
        alignas(16) float out[12];
        float* rows[1] = {out};
        const float v = 0.0f;
        // Passing 10 to a 3-tap pass means a width of 11, so the row is s[0] to s[10] and s[11]
        // lies outside it.
        fn(s, rows, 10, 1, 0, &v, 0);
        // Both neighbours of the last pixel are s[9], an infinity, and subtracting them would give
        // NaN. The pass must write +0.0 there without looking at them.
        EXPECT_EQ(0u, Bits(out[10]));
        // At the left end both neighbours are s[1], also an infinity, and here the subtraction is
        // really done, so NaN is expected.
        EXPECT_TRUE(std::isnan(out[0]));
    }
}

}  // namespace
