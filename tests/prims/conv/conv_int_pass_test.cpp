// Integer passes and output stages of the border convolution, every build:
// exact against int64 models keeping the low 32 bits, with the last needed
// source byte before a guard page and canaries after the written sums.
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/prims/conv/conv_test_support.h"

namespace {

using convtest::Guarded;
using convtest::Rng;

// Written into sum slots that a pass must leave alone and compared afterwards, so a single stray
// store changes the value and fails the test.
constexpr int32_t kCanary = 0x5A5A5A5A;

// Tap-pair blocks of taps t (second word of an odd last block: garbage).
std::vector<int16_t, std::allocator<int16_t>> pairBlocks(const std::vector<int32_t>& t, int16_t spare) {
    // Rounds up so that an odd tap count still gets its last tap a block: 5 taps make 3 blocks,
    // the third holding t[4] and the spare word.
    const size_t pairs = (t.size() + 1) / 2;
    std::vector<int16_t> b(pairs * 8 + 8);
    for (size_t p = 0; p < pairs; ++p)
        for (int i = 0; i < 4; ++i) {
            // The pair is repeated four times, once per 32-bit lane, so each block is 8 words or
            // 16 bytes. Taps 1, 2 give the words 1 2 1 2 1 2 1 2.
            b[8 * p + 2 * i] = int16_t(t[2 * p]);
            // The caller passes a random spare in most tests, so a pass that lets the missing
            // partner tap contribute to a sum gives a wrong result instead of hiding behind a
            // zero.
            b[8 * p + 2 * i + 1] = 2 * p + 1 < t.size() ? int16_t(t[2 * p + 1]) : spare;
        }
    return b;
}

// 16-byte aligned copy of blocks (the passes load them aligned).
struct Aligned16 {
    // Eight extra words cover the alignment skip, which is at most 12 bytes because the vector's
    // data is already aligned for int32_t.
    std::vector<int32_t> raw;
    explicit Aligned16(size_t words) : raw(words + 8) {}
    // Rounds the start up to the next multiple of 16 on each call. The skip depends on where raw
    // lives, so a copy of a filled object may look for its data at a different offset; fill and
    // use the same object.
    int32_t* p() {
        auto a = reinterpret_cast<uintptr_t>(raw.data());
        return reinterpret_cast<int32_t*>((a + 15) & ~uintptr_t(15));
    }
};
struct Taps16 {
    std::vector<int16_t> raw;
    // The copy runs in the constructor body because p() needs raw to be allocated first. Eight
    // spare words are enough, as the skip to a 16-byte boundary is at most 7 words.
    explicit Taps16(const std::vector<int16_t>& b) : raw(b.size() + 8) { std::copy(b.begin(), b.end(), p()); }
    int16_t* p() {
        auto a = reinterpret_cast<uintptr_t>(raw.data());
        return reinterpret_cast<int16_t*>((a + 15) & ~uintptr_t(15));
    }
};

// Goes through unsigned types so the value is reduced modulo 2^32 and then read as signed:
// 2147483648 becomes -2147483648 and 4294967296 becomes 0. The models add up in 64 bits and wrap
// once, here.
int32_t low32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// The fixture's build() selects the entry of each PRIM_VARIANTS table, so every test below
// exercises the same build for all the functions it calls.
class IntPassTest : public PrimBuildTest {};

// Checks one row pass against the direct formula: sum e is the total of t[i] * src[e + C * i], so
// each tap steps one whole pixel and stays in its own channel. C must match the channel count of
// the pass, and is16 must match T, or the samples would cover only 0 to 255.
template <class T>
void checkRowPass(int build, void (*pass)(const T*, int32_t*, int32_t, const int16_t*, int32_t, int32_t), int C,
                  bool is16, const char* name) {
    // The seed depends on channels and sample width, so the six callers draw different but
    // repeatable data.
    Rng rng(uint64_t(C) * 7 + (is16 ? 3 : 1));
    // Counts sit on and around multiples of 4, 8 and 16, where a vector loop would hand over to
    // its remainder code.
    for (int count : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33}) {
        for (int kw = 1; kw <= 17; ++kw) {
            std::vector<int32_t> t(static_cast<size_t>(kw));
            // Draws from the full 16-bit range, -32768 to 32767, so sums may well pass 32 bits and
            // the wrapping is tested too.
            for (auto& v : t) v = int32_t(rng.next() % 65536) - 32768;
            Taps16 taps(pairBlocks(t, int16_t(rng.next())));
            // Count output pixels under kw taps touch count + kw - 1 source pixels. With count 3,
            // kw 5 and C 3 that is 21 samples: the last sum, e = 8, reads up to index 8 + 3 * 4 =
            // 20.
            const size_t need = size_t(count + kw - 1) * C;
            // Offset 0 puts the last needed sample right before the guard page.
            Guarded g((need + 3) * sizeof(T), true);
            T* const base = reinterpret_cast<T*>(g.data());
            // All samples are filled, including the three extra ones, so reading a wrong neighbour
            // yields a random value rather than a zero that would go unnoticed.
            for (size_t i = 0; i < need + 3; ++i) base[i] = is16 ? T(int16_t(rng.next())) : T(rng.next() & 0xFF);
            for (int flag : {0, 1}) {
                for (int off = 0; off < 4; ++off) {
                    // The three extra samples let the start move down by up to three elements.
                    // This varies the source alignment, while at offsets 1 to 3 that many samples
                    // remain between the last needed one and the guard.
                    const T* src = base + 3 - off;
                    Aligned16 sums(size_t(count) * C + 8);
                    int32_t* s = sums.p();
                    // Random starting sums separate the two flag values: with flag 0 the pass must
                    // overwrite them, with flag 1 it must add to them.
                    for (int i = 0; i < count * C; ++i) s[i] = int32_t(rng.next());
                    for (int i = 0; i < 8; ++i) s[count * C + i] = kCanary;
                    // A copy is needed because the pass changes s in place, and the model for flag
                    // 1 still has to start from the old values.
                    std::vector<int32_t> before(s, s + count * C);
                    pass(src, s, count, taps.p(), kw, flag);
                    for (int e = 0; e < count * C; ++e) {
                        // The old sum enters the 64-bit total before the wrap. Wrapping after each
                        // step would give the same low 32 bits, so the pass is free to add in any
                        // order.
                        int64_t v = flag ? before[size_t(e)] : 0;
                        for (int i = 0; i < kw; ++i) v += int64_t(t[size_t(i)]) * src[e + C * i];
                        ASSERT_EQ(s[e], low32(v)) << name << " " << PrimBuildSuffix(build) << " count " << count
                                                  << " kw " << kw << " flag " << flag << " e " << e;
                    }
                    for (int i = 0; i < 8; ++i) ASSERT_EQ(s[count * C + i], kCanary) << name;
                }
            }
        }
    }
}

// The six calls cover 1, 3 and 4 channels for both sample widths.
TEST_P(IntPassTest, RowPassesGiveTheFormula) {
    checkRowPass<uint8_t>(build(), PRIM_VARIANTS(primFilterRowInt8uC1)[build()], 1, false, "8uC1");
    checkRowPass<uint8_t>(build(), PRIM_VARIANTS(primFilterRowInt8uC3)[build()], 3, false, "8uC3");
    checkRowPass<uint8_t>(build(), PRIM_VARIANTS(primFilterRowInt8uC4)[build()], 4, false, "8uC4");
    checkRowPass<int16_t>(build(), PRIM_VARIANTS(primFilterRowInt16sC1)[build()], 1, true, "16sC1");
    checkRowPass<int16_t>(build(), PRIM_VARIANTS(primFilterRowInt16sC3)[build()], 3, true, "16sC3");
    checkRowPass<int16_t>(build(), PRIM_VARIANTS(primFilterRowInt16sC4)[build()], 4, true, "16sC4");
}

TEST_P(IntPassTest, SixteenBitExtremesWrap) {
    // Two taps of -32768 over -32768: each pair of products is 2^31, which
    // wraps; the sums are the low 32 bits of the exact value.
    auto pass = PRIM_VARIANTS(primFilterRowInt16sC1)[build()];
    // Even and odd tap counts both occur, so the extreme products meet full pairs as well as a
    // last pair with a zero partner.
    for (int kw : {2, 3, 4, 5}) {
        std::vector<int32_t> t(size_t(kw), -32768);
        Taps16 taps(pairBlocks(t, 0));
        std::vector<int16_t> src(40, -32768);
        Aligned16 sums(24);
        pass(src.data(), sums.p(), 16, taps.p(), kw, 0);
        // Each product is 2^30. Two taps give 2^31, read as -2147483648; three give -1073741824;
        // four give 2^32, read as 0; five give 2^30 again. A saturating addition would fail here.
        for (int e = 0; e < 16; ++e) EXPECT_EQ(sums.p()[e], low32(int64_t(kw) * 1073741824)) << "kw " << kw;
    }
}

// Rows of n bytes, step apart, the last row's n-th byte the last before a guard.
struct Rows {
    // Must stay declared before top, since members are initialised in declaration order and top
    // takes its address from g.
    Guarded g;
    int32_t step;
    uint8_t* top;
    Rows(int rows, int n, int pad, Rng& rng)
        : g(size_t(rows - 1) * (n + pad) + size_t(n), true), step(n + pad), top(g.data()) {
        // Padding bytes between rows get random values too, so a pass that strays past a row's
        // n-th byte into a sum is caught by the comparison.
        for (size_t i = 0; i < size_t(rows - 1) * step + size_t(n); ++i) top[i] = uint8_t(rng.next());
    }
    int at(int r, int e) const { return top[size_t(r) * step + size_t(e)]; }
};

TEST_P(IntPassTest, ColumnSinglePass) {
    auto pass = PRIM_VARIANTS(primFilterColumnInt8u)[build()];
    Rng rng(11);
    for (int n : {1, 3, 7, 8, 9, 16, 17, 33}) {
        // Kernel heights start at 3 and reach 17, with odd heights leaving a random spare word in
        // the last tap pair.
        for (int kh = 3; kh <= 17; ++kh) {
            std::vector<int32_t> t(static_cast<size_t>(kh));
            for (auto& v : t) v = int32_t(rng.next() % 65536) - 32768;
            Taps16 taps(pairBlocks(t, int16_t(rng.next())));
            Rows rows(kh, n, 5, rng);
            Aligned16 sums(size_t(n) + 8);
            for (int i = 0; i < n + 8; ++i) sums.p()[i] = kCanary;
            // The sixth argument is 7 here and 0 or 1 in ColumnPairPass; the expected sums do not
            // depend on it.
            pass(rows.top, sums.p(), n, taps.p(), kh, 7, rows.step);
            for (int e = 0; e < n; ++e) {
                int64_t v = 0;
                for (int i = 0; i < kh; ++i) v += int64_t(t[size_t(i)]) * rows.at(i, e);
                ASSERT_EQ(sums.p()[e], low32(v)) << "n " << n << " kh " << kh << " e " << e;
            }
            // This pass has to stop at exactly n sums, unlike the pair pass, which may fill up the
            // last group of four.
            for (int i = n; i < n + 8; ++i) ASSERT_EQ(sums.p()[i], kCanary) << "n " << n << " kh " << kh;
        }
    }
}

// The two-row layout written out sweep by sweep, independently of the
// builder's block-of-four walk.
std::vector<std::pair<int, int>> dualLayout(const std::vector<int32_t>& w) {
    // Splits the taps into sweeps of four, with a last sweep of 2, 3, 4 or 5 taps. A rest of 5 is
    // taken whole because 4 would leave a sweep of one tap. So 9 taps split as 4 + 5, 10 as 4 + 4
    // + 2, and 13 as 4 + 4 + 5.
    const int n = int(w.size());
    std::vector<int> len;
    if (n == 3 || n == 5) {
        len.push_back(n);
    } else {
        len.push_back(4);
        for (int r = n - 4; r > 0;) {
            if (r == 2 || r == 3 || r == 5) {
                len.push_back(r);
                break;
            }
            len.push_back(4);
            r -= 4;
        }
    }
    std::vector<std::pair<int, int>> out;
    int base = 0;
    for (size_t s = 0; s < len.size(); ++s) {
        const int m = len[s];
        // Only the last sweep can differ from four taps, so each earlier one has produced exactly
        // 5 pairs and sweep s starts at pair 5 * s.
        out.resize(size_t(5) * s);
        // A sweep of m taps gives m + 1 pairs. Pair i holds the weights that the sweep's row i has
        // in two vertically adjacent sums: the previous tap for the lower sum, the current tap for
        // the upper one. The first row has no part in the lower sum and the row after the last tap
        // none in the upper, hence the zeros at both ends.
        out.push_back({0, w[size_t(base)]});
        for (int i = 1; i < m; ++i) out.push_back({w[size_t(base + i - 1)], w[size_t(base + i)]});
        out.push_back({w[size_t(base + m - 1)], 0});
        base += 4;
    }
    return out;
}

TEST_P(IntPassTest, PairTapsLayout) {
    auto build16 = PRIM_VARIANTS(primFilterColumnIntPairTaps8u)[build()];
    for (int n = 3; n <= 13; ++n) {
        std::vector<int16_t> kernel(static_cast<size_t>(n));
        // Distinct values make any swapped or repeated tap visible. The layout expects them
        // reversed: for n = 3 the kernel 100, 101, 102 becomes w = 102, 101, 100.
        for (int i = 0; i < n; ++i) kernel[size_t(i)] = int16_t(100 + i);
        std::vector<int32_t> w(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) w[size_t(i)] = kernel[size_t(n - 1 - i)];
        // The table is larger than the layout needs, and -7 is neither a tap nor a padding zero,
        // so entries the builder did not write can be recognised.
        std::vector<int16_t> table(size_t(8) * 5 * n, int16_t(-7));
        EXPECT_EQ(build16(kernel.data(), n, table.data()), 1);
        std::vector<std::pair<int, int>> want = dualLayout(w);
        if (n == 3 || n == 5) {
            // The whole sweep: (0, a) ... (last, 0).
            want.clear();
            want.push_back({0, w[0]});
            for (int i = 1; i < n; ++i) want.push_back({w[size_t(i - 1)], w[size_t(i)]});
            want.push_back({w[size_t(n - 1)], 0});
        }
        for (size_t b = 0; b < want.size(); ++b)
            for (int i = 0; i < 4; ++i) {
                ASSERT_EQ(table[8 * b + 2 * i], want[b].first) << "n " << n << " block " << b;
                ASSERT_EQ(table[8 * b + 2 * i + 1], want[b].second) << "n " << n << " block " << b;
            }
        // Nothing may be written after the last block, so a caller can size its table from the
        // number of blocks.
        for (size_t i = 8 * want.size(); i < table.size(); ++i) ASSERT_EQ(table[i], -7) << "n " << n;
    }
    // kh = 9 written out: (0,t0) (t0,t1) (t1,t2) (t2,t3) (t3,0) (0,t4) ... (t7,t8) (t8,0).
    std::vector<int16_t> k9 = {9, 8, 7, 6, 5, 4, 3, 2, 1};  // t[i] = k9[8 - i] = i + 1
    // Nine taps form sweeps of 4 and 5, which take 5 + 6 = 11 blocks of 8 words.
    std::vector<int16_t> table(8 * 11);
    build16(k9.data(), 9, table.data());
    const int want9[11][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {0, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 0}};
    for (int b = 0; b < 11; ++b) {
        // Looking at the first pair of each block is enough here, since the loop above has already
        // compared all four copies for n = 9.
        EXPECT_EQ(table[size_t(8 * b)], want9[b][0]) << b;
        EXPECT_EQ(table[size_t(8 * b + 1)], want9[b][1]) << b;
    }
}

TEST_P(IntPassTest, ColumnPairPass) {
    auto pair = PRIM_VARIANTS(primFilterColumnIntPair8u)[build()];
    auto single = PRIM_VARIANTS(primFilterColumnInt8u)[build()];
    auto taps8u = PRIM_VARIANTS(primFilterColumnIntPairTaps8u)[build()];
    Rng rng(23);
    // Width 7 is the case where the pass must write nothing; the others start at 8 and mix
    // multiples of 4 and 16 with widths that leave a remainder.
    for (int n : {7, 8, 16, 17, 18, 19, 20, 23, 31, 33, 48, 65, 67}) {
        for (int kh = 3; kh <= 17; ++kh) {
            std::vector<int16_t> kernel(static_cast<size_t>(kh));
            for (auto& v : kernel) v = int16_t(rng.next());
            std::vector<int32_t> w(static_cast<size_t>(kh));
            // The builder reverses the kernel itself and so receives it unreversed, while the
            // model and the single pass need the reversed taps in w.
            for (int i = 0; i < kh; ++i) w[size_t(i)] = kernel[size_t(kh - 1 - i)];
            Taps16 table(std::vector<int16_t>(size_t(80) * kh / 2 + 64));
            taps8u(kernel.data(), kh, table.p());
            // Packed rows: the bytes past a row's n-th are the next row's.
            Rows rows(kh + 1, n, 0, rng);
            // One group of four sums more than a row can fill, so canaries separate the two output
            // rows. For n = 17 the stride is 96 bytes or 24 sums, of which 20 may be written and 4
            // must survive.
            const int stride = 16 * ((n + 3) / 4) + 16;  // bytes
            Aligned16 sums(size_t(2 * stride / 4) + 8);
            int32_t* A = sums.p();
            int32_t* B = A + stride / 4;
            for (int i = 0; i < 2 * stride / 4 + 4; ++i) A[i] = kCanary;
            pair(rows.top, A, n, table.p(), kh, 3, rows.step, stride);
            // From width 8 on, whole groups of four may be stored: n = 18 allows 20 sums. The
            // values in slots 18 and 19 are not checked, but everything from slot 20 to the stride
            // must remain untouched.
            const int written = n < 8 ? 0 : (n + 3) / 4 * 4;
            for (int e = 0; e < (n < 8 ? 0 : n); ++e) {
                int64_t a = 0, b = 0;
                for (int i = 0; i < kh; ++i) {
                    a += int64_t(w[size_t(i)]) * rows.at(i, e);
                    // The second output row uses the same taps one source row lower, which is why
                    // kh + 1 source rows are prepared.
                    b += int64_t(w[size_t(i)]) * rows.at(i + 1, e);
                }
                ASSERT_EQ(A[e], low32(a)) << "n " << n << " kh " << kh << " e " << e;
                ASSERT_EQ(B[e], low32(b)) << "n " << n << " kh " << kh << " e " << e;
            }
            for (int i = written; i < stride / 4; ++i) {
                ASSERT_EQ(A[i], kCanary) << "n " << n << " kh " << kh;
                ASSERT_EQ(B[i], kCanary) << "n " << n << " kh " << kh;
            }
            if (kh == 9 && n >= 8) {
                // Two single passes one row apart give the same two rows.
                Taps16 one(pairBlocks(w, 0));
                Aligned16 s1(size_t(n) + 8), s2(size_t(n) + 8);
                single(rows.top, s1.p(), n, one.p(), kh, 0, rows.step);
                single(rows.top + rows.step, s2.p(), n, one.p(), kh, 1, rows.step);
                for (int e = 0; e < n; ++e) {
                    ASSERT_EQ(A[e], s1.p()[e]);
                    ASSERT_EQ(B[e], s2.p()[e]);
                }
            }
        }
    }
}

// ---------------------------------------------------------------- output stages

// Runs f under an MXCSR rounding field (0 nearest, 0x6000 toward zero) and
// puts the caller's MXCSR back.
template <class F>
void underMode(uint32_t rc, F f) {
    const uint32_t saved = _mm_getcsr();
    // Clears both rounding bits before setting the new ones and keeps the other MXCSR bits, such
    // as exception masks, as they were.
    _mm_setcsr((saved & ~0x6000u) | rc);
    f();
    _mm_setcsr(saved);
}

// The order matters: StageCall::run treats everything up to kAc48u as an 8-bit stage by comparing
// values, so a 16-bit stage must not be inserted before it.
enum Stage {
    kOut8u,
    kNoOff8u,
    kAc48u,
    kOut16s,
    kRound8u,
    kRoundAc48u,
    kRound16u,
    kRoundAc416u,
    kRound16s,
    kRoundAc416s
};

// One call of a stage on its own buffers: returns the destination elements
// (as int64) from a destination pre-filled with `fill`.
struct StageCall {
    // Objects are built by listing values in braces, so the order of these fields is part of how
    // the tests use the struct.
    int build;
    Stage st;
    float factor;
    // The last value is the offset for kOut8u and the rounding code for the kRound stages.
    // kNoOff8u, kAc48u and kOut16s do not receive it.
    int32_t shift, modeOrOffset;
    bool nullFactor = false;  // pass no scale or value pointer at all
    std::vector<int64_t> run(const std::vector<double>& in, const std::vector<int64_t>& fill, int dstOffset = 0) const {
        const int n = int(in.size());
        Aligned16 sums(size_t(n) + 4);
        for (int i = 0; i < n; ++i) {
            // The two unsigned 16-bit rounding stages read float sums, the others int32. Both
            // types are 4 bytes wide, so one aligned buffer serves either.
            if (st == kRound16u || st == kRoundAc416u)
                reinterpret_cast<float*>(sums.p())[i] = float(in[size_t(i)]);
            else
                sums.p()[i] = int32_t(in[size_t(i)]);
        }
        const bool is8 = st <= kAc48u || st == kRound8u || st == kRoundAc48u;
        const size_t bytes = size_t(n + 40) * (is8 ? 1 : 2);
        std::vector<uint8_t> raw(bytes + 64);
        // Moves to a 64-byte boundary first and then by dstOffset elements, so the destination's
        // misalignment is known. The outer mask turns a skip of 64 into 0 when the data is already
        // aligned.
        uint8_t* base =
            raw.data() + ((64 - (reinterpret_cast<uintptr_t>(raw.data()) & 63)) & 63) + dstOffset * (is8 ? 1 : 2);
        auto put = [&](int i, int64_t v) {
            if (is8)
                base[i] = uint8_t(v);
            else
                reinterpret_cast<uint16_t*>(base)[i] = uint16_t(v);
        };
        // Sixteen elements beyond the row are filled as well and returned later, so callers can
        // see writes past the end. Where fill is too short, 0xA5 stands in.
        for (int i = 0; i < n + 16; ++i) put(i, i < int(fill.size()) ? fill[size_t(i)] : 0xA5);
        const int32_t* s = sums.p();
        const float* sf = reinterpret_cast<const float*>(sums.p());
        const float* fp = nullFactor ? nullptr : &factor;
        switch (st) {
            case kOut8u: PRIM_VARIANTS(primFilterOut32sTo8u)[build](s, n, base, fp, shift, modeOrOffset); break;
            case kNoOff8u: PRIM_VARIANTS(primFilterOutNoOffset32sTo8u)[build](s, n, base, fp, shift); break;
            case kAc48u: PRIM_VARIANTS(primFilterOut32sTo8uAC4)[build](s, n, base, fp, shift); break;
            case kOut16s:
                PRIM_VARIANTS(primFilterOut32sTo16s)[build](s, n, reinterpret_cast<int16_t*>(base), fp, shift);
                break;
            case kRound8u: PRIM_VARIANTS(primFilterOutRound32sTo8u)[build](s, n, base, fp, shift, modeOrOffset); break;
            case kRoundAc48u:
                PRIM_VARIANTS(primFilterOutRound32sTo8uAC4)[build](s, n, base, fp, shift, modeOrOffset);
                break;
            case kRound16u:
                PRIM_VARIANTS(primFilterOutRound32fTo16u)
                [build](sf, n, reinterpret_cast<uint16_t*>(base), fp, shift, modeOrOffset);
                break;
            case kRoundAc416u:
                PRIM_VARIANTS(primFilterOutRound32fTo16uAC4)
                [build](sf, n, reinterpret_cast<uint16_t*>(base), fp, shift, modeOrOffset);
                break;
            case kRound16s:
                PRIM_VARIANTS(primFilterOutRound32sTo16s)
                [build](s, n, reinterpret_cast<int16_t*>(base), fp, shift, modeOrOffset);
                break;
            case kRoundAc416s:
                PRIM_VARIANTS(primFilterOutRound32sTo16sAC4)
                [build](s, n, reinterpret_cast<int16_t*>(base), fp, shift, modeOrOffset);
                break;
        }
        std::vector<int64_t> out(size_t(n) + 16);
        for (int i = 0; i < n + 16; ++i) {
            // Reads back with the signedness of the stage: the bits 0x8000 must come out as -32768
            // for the 16s stages but as 32768 for the 16u ones.
            if (is8)
                out[size_t(i)] = base[i];
            else if (st == kOut16s || st == kRound16s || st == kRoundAc416s)
                out[size_t(i)] = reinterpret_cast<int16_t*>(base)[i];
            else
                out[size_t(i)] = reinterpret_cast<uint16_t*>(base)[i];
        }
        return out;
    }
};

constexpr uint32_t kNear = 0, kZero = 0x6000;

TEST_P(IntPassTest, StagesWorkedValues) {
    const double nan = std::nan(""), big = 3e9;
    struct Row {
        const char* what;
        Stage st;
        float factor;
        // The expected values show the codes: 0 truncates, 1 rounds ties to even, 2 rounds halves
        // away from zero. For 5 divided by 2 they give 2, 2 and 3; for 7 divided by 2 they give 3,
        // 4 and 4.
        int32_t shift, arg;  // arg: offset (kOut8u) or mode
        uint32_t rc;
        std::vector<double> in;
        std::vector<int64_t> want;
        // Needed for the AC4 rows, where every fourth element must keep its earlier value; the
        // other rows leave it empty.
        std::vector<int64_t> fill;
        bool nullFactor = false;
    };
    // In kOut8u the offset is added after rounding and before the clamp to 0..255: 10 / 4 = 2.5
    // rounds to 2, plus 10 is 12, and -20 + 30 gives 10. A scaled product is limited to 2147483647
    // first, so 4e9 with offset -2147483600 leaves 47. In the 16-bit rounding stages a zero shift
    // divides by the factor and a non-zero one multiplies.
    const Row rows[] = {
        {"shift 8 ties to even", kNoOff8u, 0, 8, 0, kZero, {383, 384, 640, 896, -384, 65408}, {1, 2, 2, 4, 0, 255}, {}},
        {"scale 0.5 nearest", kNoOff8u, 0.5f, 0, 0, kNear, {1, 3, 5, -7, 1000}, {0, 2, 2, 0, 255}, {}},
        {"scale 0.5 toward zero", kNoOff8u, 0.5f, 0, 0, kZero, {3}, {1}, {}},
        {"shift 2 offset 10", kOut8u, 0, 2, 10, kNear, {6, 10, 14, -100, 2000}, {12, 12, 14, 0, 255}, {}},
        {"shift 2 offset -5", kOut8u, 0, 2, -5, kNear, {16, 20, 22, 26}, {0, 0, 1, 1}, {}},
        {"scale offset nearest", kOut8u, 0.5f, 0, 1, kNear, {1, 3, 5, -7, 1000}, {1, 3, 3, 0, 255}, {}},
        {"scale offset toward zero", kOut8u, 0.5f, 0, 1, kZero, {1, 3, 5, -7, 1000}, {1, 2, 3, 0, 255}, {}},
        {"offset after rounding", kOut8u, 1.f, 0, 30, kNear, {-20}, {10}, {}},
        {"16s shift 1", kOut16s, 0, 1, 0, kZero, {5, 7, -5, -7, 100000, -100000}, {2, 4, -2, -4, 32767, -32768}, {}},
        {"16s shift 1 small", kOut16s, 0, 1, 0, kZero, {1, 3, 5, -1, -3, -5}, {0, 2, 2, 0, -2, -2}, {}},
        {"16s scale 0.25", kOut16s, 0.25f, 0, 0, kNear, {2, 6, 10, -6}, {0, 2, 2, -2}, {}},
        {"16s scale 0.5 toward zero", kOut16s, 0.5f, 0, 0, kZero, {5, 7, -5, -7}, {2, 3, -2, -3}, {}},
        {"8u AC4 shift 1",
         kAc48u,
         0,
         1,
         0,
         kNear,
         {5, 7, 9, 11, 300, -4, 2, 1000},
         {2, 4, 4, 40, 150, 0, 1, 80},
         {10, 20, 30, 40, 50, 60, 70, 80}},
        {"8u AC4 count 6",
         kAc48u,
         0,
         1,
         0,
         kNear,
         {5, 7, 9, 11, 300, -4},
         {2, 4, 4, 40, 50, 60},
         {10, 20, 30, 40, 50, 60}},
        {"round16s divide code 2", kRound16s, 2.f, 0, 2, kNear, {5, -5, 3, -3, 1, -1}, {3, -3, 2, -2, 1, -1}, {}},
        {"round16s divide code 1", kRound16s, 2.f, 0, 1, kNear, {5, -5, 7}, {2, -2, 4}, {}},
        {"round16s divide code 0", kRound16s, 2.f, 0, 0, kZero, {5, -5}, {2, -2}, {}},
        {"round16s multiply", kRound16s, 0.5f, 1, 2, kNear, {5, -5}, {3, -3}, {}},
        {"round16s multiply 0.25", kRound16s, 0.25f, 1, 2, kNear, {6, 2, -2, -6}, {2, 1, -1, -2}, {}},
        {"round16s factor 0.1 nearest", kRound16s, 0.1f, 0, 1, kNear, {10}, {100}, {}},
        {"round16s factor 0.1 toward zero", kRound16s, 0.1f, 0, 0, kZero, {10}, {99}, {}},
        {"round16s AC4",
         kRoundAc416s,
         2.f,
         0,
         2,
         kNear,
         {5, -5, 3, 1, 1, 1},
         {3, -3, 2, 77, 1, 1},
         {77, 77, 77, 77, 77, 77}},
        {"round8u shift 1 mode 0", kRound8u, 0, 1, 0, kNear, {5, 7, -9}, {2, 3, 0}, {}},
        {"round8u shift 1 mode 2", kRound8u, 0, 1, 2, kNear, {5, 7}, {3, 4}, {}},
        {"round8u shift 1 mode 1", kRound8u, 0, 1, 1, kNear, {5, 7, 6}, {2, 4, 3}, {}},
        {"round8u shift 2 mode 1", kRound8u, 0, 2, 1, kNear, {70000, 6, 10, 14}, {255, 2, 2, 4}, {}},
        {"round8u mode 7 as 1", kRound8u, 0, 1, 7, kNear, {5, 7}, {2, 4}, {}},
        {"round8u divide code 2", kRound8u, 2.f, 0, 2, kNear, {5, 3, -1, -3, 1000}, {3, 2, 0, 0, 255}, {}},
        {"round8u divide code 1", kRound8u, 2.f, 0, 1, kNear, {5, 7}, {2, 4}, {}},
        {"round8u divide code 0", kRound8u, 2.f, 0, 0, kZero, {7}, {3}, {}},
        {"round16u divide code 2", kRound16u, 4.f, 0, 2, kNear, {10, -10, 300000}, {3, 0, 65535}, {}},
        {"round16u multiply code 2", kRound16u, 0.5f, 1, 2, kNear, {5}, {3}, {}},
        {"round16u divide code 1", kRound16u, 4.f, 0, 1, kNear, {10, 14}, {2, 4}, {}},
        {"round16u AC4", kRoundAc416u, 4.f, 0, 2, kNear, {10, 10, 10, 10, 10}, {3, 3, 3, 9, 3}, {9, 9, 9, 9, 9}},
        // Saturation (no value wraps to the other sign).
        {"scale product beyond 2^31", kOut8u, 4.f, 0, 0, kNear, {1e9, -1e9}, {255, 0}, {}},
        {"scale beyond 2^31, large negative offset", kOut8u, 4.f, 0, -2147483600, kNear, {1e9}, {47}, {}},
        {"16s scale beyond 2^31", kOut16s, 4.f, 0, 0, kNear, {1e9, -1e9}, {32767, -32768}, {}},
        {"shift sum near the top", kOut8u, 0, 4, 0, kNear, {2147483647, 2147483640}, {255, 255}, {}},
        {"offset that would wrap", kOut8u, 0, 1, 2147483647, kNear, {100}, {255}, {}},
        {"16s shift near the top", kOut16s, 0, 3, 0, kNear, {2147483647, -2147483647 - 1}, {32767, -32768}, {}},
        {"16u -1e10 and NaN", kRound16u, 1.f, 1, 1, kNear, {-1e10, nan, big}, {0, 0, 65535}, {}},
        {"8u divide by zero", kRound8u, 0.f, 0, 1, kNear, {5, 0, -5}, {255, 0, 0}, {}},
        {"8u divide by zero code 2", kRound8u, 0.f, 0, 2, kNear, {5, 0, -5}, {255, 0, 0}, {}},
        {"16s divide by zero", kRound16s, 0.f, 0, 1, kNear, {5, 0, -5}, {32767, 0, -32768}, {}},
        // A non-zero shift reads no scale or value pointer in the 8u stages
        // and the plain 16s stage.
        {"shift 2 ties to even, no scale",
         kNoOff8u,
         0,
         2,
         0,
         kNear,
         {6, 10, 14, 7, 9, -6},
         {2, 2, 4, 2, 2, 0},
         {},
         true},
        {"shift 8 offset 128, no scale", kOut8u, 0, 8, 128, kNear, {-32768, 32512, 33000}, {0, 255, 255}, {}, true},
        {"8u AC4 no scale", kAc48u, 0, 1, 0, kNear, {5, 7, 9, 11}, {2, 4, 4, 40}, {10, 20, 30, 40}, true},
        {"round8u shift 2 code 0, no value", kRound8u, 0, 2, 0, kNear, {10, 7, -1}, {2, 1, 0}, {}, true},
        {"round8u shift 2 code 2, no value", kRound8u, 0, 2, 2, kNear, {10, 7, -1}, {3, 2, 0}, {}, true},
        {"round8u shift 2 code 1, no value", kRound8u, 0, 2, 1, kNear, {10, 7, -1}, {2, 2, 0}, {}, true},
        {"round8u AC4 shift 1, no value",
         kRoundAc48u,
         0,
         1,
         1,
         kNear,
         {5, 7, 9, 11},
         {2, 4, 4, 40},
         {10, 20, 30, 40},
         true},
        {"16s shift 1, no scale", kOut16s, 0, 1, 0, kNear, {5, 7, 3, 1, -1, -5, -7}, {2, 4, 2, 0, 0, -2, -4}, {}, true},
        {"16s shift 2, no scale", kOut16s, 0, 2, 0, kNear, {6, 10, 11, -10}, {2, 2, 3, -2}, {}, true},
        // Code 2 adds one half before truncating: 0.5 - 2^-25 + 0.5 rounds to 1.
        {"round8u code 2 just below a half", kRound8u, 33554432.f, 0, 2, kNear, {16777215}, {1}, {}},
        {"round16u shift 1 value 1 code 2",
         kRound16u,
         1.f,
         1,
         2,
         kNear,
         {-3, 0.5, 65535.4, 70000},
         {0, 1, 65535, 65535},
         {}},
        {"round16s code 2 toward zero", kRound16s, 2.f, 0, 2, kZero, {7, 5, -5}, {4, 3, -3}, {}},
        {"round16s code 1 nearest", kRound16s, 2.f, 0, 1, kNear, {7}, {4}, {}},
        {"round16s code 1 toward zero", kRound16s, 2.f, 0, 1, kZero, {5, -5}, {2, -2}, {}},
        {"round16s code 0 nearest", kRound16s, 2.f, 0, 0, kNear, {5, -5}, {2, -2}, {}},
        {"round16s code 0 toward zero", kRound16s, 2.f, 0, 0, kZero, {7}, {3}, {}},
    };
    for (const Row& r : rows) {
        StageCall call{build(), r.st, r.factor, r.shift, r.arg, r.nullFactor};
        std::vector<int64_t> got;
        // Only the stage call runs under the changed rounding mode; the comparisons happen after
        // the caller's mode is back.
        underMode(r.rc, [&] { got = call.run(r.in, r.fill); });
        for (size_t i = 0; i < r.want.size(); ++i)
            EXPECT_EQ(got[i], r.want[i]) << r.what << " element " << i << " " << PrimBuildSuffix(build());
    }
}

TEST_P(IntPassTest, StagesIndependentOfCountAndAlignment) {
    Rng rng(5);
    std::vector<double> longRow(64);
    for (auto& v : longRow) v = double(int32_t(rng.next() % 200000) - 100000);
    // Lists every Stage value by hand, so a new stage has to be added here as well as to the
    // switch in StageCall::run.
    const Stage stages[] = {kOut8u,      kNoOff8u,  kAc48u,       kOut16s,   kRound8u,
                            kRoundAc48u, kRound16u, kRoundAc416u, kRound16s, kRoundAc416s};
    std::vector<int64_t> fill(80);
    // The largest value is 79 * 3 + 1 = 238, which fits in a byte, so the same fill can be
    // compared unchanged for 8-bit and 16-bit stages.
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = int64_t(i * 3 + 1);
    for (Stage st : stages) {
        const bool ac4 = st == kAc48u || st == kRoundAc48u || st == kRoundAc416u || st == kRoundAc416s;
        for (int32_t shift : {0, 3}) {
            for (int32_t arg : {0, 1, 2}) {
                for (uint32_t rc : {kNear, kZero}) {
                    // For kOut8u the three arguments become the offsets -5, 2 and 9; for the
                    // rounding stages they stay the codes 0, 1 and 2.
                    StageCall call{build(), st, 37.f, shift, st == kOut8u ? arg * 7 - 5 : arg};
                    std::vector<int64_t> whole;
                    // One run over all 64 elements at an aligned destination is the reference;
                    // each shorter run below must reproduce its beginning.
                    underMode(rc, [&] { whole = call.run(longRow, fill); });
                    for (int count : {0, 1, 3, 4, 5, 8, 15, 16, 17, 29, 31, 45}) {
                        // Three elements of offset move the destination off its 64-byte boundary,
                        // by 3 bytes for 8-bit stages and 6 for 16-bit ones.
                        for (int off : {0, 3}) {
                            std::vector<double> part(longRow.begin(), longRow.begin() + count);
                            std::vector<int64_t> got;
                            underMode(rc, [&] { got = call.run(part, fill, off); });
                            // The 8u alpha stages leave a last partial pixel alone.
                            const int done = (st == kAc48u || st == kRoundAc48u) ? count & ~3 : count;
                            for (int i = 0; i < count + 16; ++i) {
                                const int64_t want = i < done ? whole[size_t(i)] : i < 80 ? fill[size_t(i)] : 0;
                                ASSERT_EQ(got[size_t(i)], want)
                                    << "stage " << st << " shift " << shift << " arg " << arg << " count " << count
                                    << " offset " << off << " element " << i;
                            }
                            if (ac4) {
                                // Compares with the fill directly. The loop above takes its
                                // expected values from the reference run, so it would miss an
                                // alpha that both runs overwrote in the same way.
                                for (int i = 3; i < count; i += 4) {
                                    ASSERT_EQ(got[size_t(i)], fill[size_t(i)]);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

PRIM_INSTANTIATE_BUILDS(IntPassTest);

}  // namespace
