// The SSE builds' float-path row accumulators and generic 2-D 32f kernels,
// bit for bit against scalar models of their addition orders, with guard
// pages after the last sample they may read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/prims/conv/conv_test_support.h"

namespace {

using namespace convtest;

// Fixture for every test here. The function tables below have two build rows, index 0 for the
// _ssse3 names and 1 for the _sse4 names, so a test may index them with build() only because SetUp
// skips larger values.
class FsumSseTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        // The base SetUp may already have skipped, so build() is consulted only when it has not. A
        // skip raised in SetUp keeps the test body from running, which keeps build() inside the
        // two-row tables.
        if (!IsSkipped() && build() > 1) GTEST_SKIP() << "an SSE-build routine";
    }
};

// Results are compared as integers because float equality would treat -0 and +0 as equal and a NaN
// as unequal to itself. memcpy reads the bits without breaking aliasing rules.
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float fromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// ---------------------------------------------------------------- accumulators

template <class T>
using AccFn = void (*)(const T*, float*, int64_t, const float*, int32_t, int32_t);
// One source row feeds two sum rows, each with its own lane-expanded kernel row. The last two
// arguments are the kernel width and the mode, as in AccFn.
template <class T>
using PairFn = void (*)(const T*, float*, float*, int64_t, const float*, const float*, int32_t, int32_t);

template <class T>
struct AccSet {
    // The channel index is a position, not the channel count: 0, 1, 2 stand for C 1, 3, 4. It must
    // stay in step with the channels array in sweepAccumulators.
    AccFn<T> single[2][3];  // [build][C 1, 3, 4]
    PairFn<T> pair[2][3];
};
// Builds one AccSet by pasting the type part into the function names. The initializers are
// positional, so their order has to match [build][channel], with the single table before the pair
// table.
#define ACC_SET(name)                                                                                            \
    {                                                                                                            \
        {{primFilterRowAcc##name##C1_ssse3, primFilterRowAcc##name##C3_ssse3, primFilterRowAcc##name##C4_ssse3}, \
         {primFilterRowAcc##name##C1_sse4, primFilterRowAcc##name##C3_sse4, primFilterRowAcc##name##C4_sse4}},   \
        {                                                                                                        \
            {primFilterRowAccPair##name##C1_ssse3, primFilterRowAccPair##name##C3_ssse3,                         \
             primFilterRowAccPair##name##C4_ssse3},                                                              \
            {                                                                                                    \
                primFilterRowAccPair##name##C1_sse4, primFilterRowAccPair##name##C3_sse4,                        \
                    primFilterRowAccPair##name##C4_sse4                                                          \
            }                                                                                                    \
        }                                                                                                        \
    }
const AccSet<uint8_t> kAcc8u = ACC_SET(8uTo32f);
const AccSet<int16_t> kAcc16s = ACC_SET(16sTo32f);
const AccSet<uint16_t> kAcc16u = ACC_SET(16uTo32f);
#undef ACC_SET

// Declared without a body, so using a sample type that has no specialization below fails at link
// time instead of picking a wrong table.
template <class T>
const AccSet<T>& accSet();
template <>
const AccSet<uint8_t>& accSet() {
    return kAcc8u;
}
template <>
const AccSet<int16_t>& accSet() {
    return kAcc16s;
}
template <>
const AccSet<uint16_t>& accSet() {
    return kAcc16u;
}

// The value a sample enters the products with.
template <class T>
float widened(T v) {
    // The factor is undone by the 2^-16 scale laneRow puts on the 16s taps. Both are powers of two
    // and a 16-bit value fits a float's 24-bit significand, so neither scaling rounds: -32768
    // enters as exactly -2^31.
    return std::is_same<T, int16_t>::value ? float(v) * 65536.f : float(v);
}

float addf(float a, float b) {
    // The volatile store rounds the sum to a 32-bit float at once. Without it the compiler could
    // keep extra precision or fuse this add with the product from mulf, and the model would no
    // longer match bit for bit.
    volatile float s = a + b;
    return s;
}
float mulf(float a, float b) {
    volatile float p = a * b;
    return p;
}

// The block plan: 3 and 5 alone; otherwise fours, ending with 2, 3 or 5.
std::vector<std::pair<int, int>> blockPlan(int W) {
    std::vector<std::pair<int, int>> plan;
    // These widths cannot start with a four: 3 is too short and 5 would leave a single tap over.
    if (W == 3 || W == 5) return {{0, W}};
    int f = 0;
    // Needs W of at least 3, since the loop ends only on a remainder of 0, 2, 3 or 5. W 6 gives
    // 4+2, W 8 gives 4+4, W 11 gives 4+4+3 and W 13 gives 4+4+5. A remainder of 1 cannot occur
    // because a remainder of 5 is taken whole first.
    for (;;) {
        plan.push_back({f, 4});
        f += 4;
        const int R = W - f;
        if (R == 0) break;
        if (R == 2 || R == 3 || R == 5) {
            plan.push_back({f, R});
            break;
        }
    }
    return plan;
}

// One sum of a row (single: paired = false) in the order table's order.
// `store` for the row the call writes; paired adding blocks of five bring the
// prior value in after the third product.
template <class T>
float accModel(const T* src, int64_t s, int64_t count, int C, const float* lanes, int W, bool store, bool paired,
               float prior) {
    // Sums below G follow the block order, those from G on the tail order. With count 7, G is 4,
    // so sums 0 to 3 are grouped and 4 to 6 are tail.
    const int64_t G = count & ~int64_t(3);
    // Tap j reads the sample C*j elements further on, which is the same channel of a later pixel.
    // The four lanes of a tap are equal, so lane 0 serves for all.
    auto p = [&](int j) { return mulf(widened(src[s + int64_t(C) * j]), lanes[4 * j]); };
    if (s >= G) {
        // The tail forms the whole product sum from +0 and adds the prior value last, so its
        // rounding can differ from the grouped path, where the prior value is in the chain
        // earlier.
        float t = 0.f;
        for (int j = 0; j < W; ++j) t = addf(t, p(j));
        return store ? t : addf(t, prior);
    }
    float v = prior;
    bool first = true;
    for (auto [f, B] : blockPlan(W)) {
        // Only the first block of a storing row replaces the prior value. Later blocks add to what
        // that block wrote, even in a storing call.
        const bool writes = first && store;
        first = false;
        if (writes) {
            // Starts from the first product itself, not from zero, so a chain of -0 products stays
            // -0 here, whereas the tail's +0 start would turn it into +0.
            v = p(f);
            for (int t = 1; t < B; ++t) v = addf(v, p(f + t));
        } else if (paired && B == 5) {
            // The order is ((p0+p1+p2)+v)+p3+p4. For W 9 the plan is 4+5, so v here already holds
            // the first four products. A storing row with W 5 does not get here, as its only block
            // is the writing one.
            v = addf(addf(addf(addf(addf(p(f), p(f + 1)), p(f + 2)), v), p(f + 3)), p(f + 4));
        } else {
            for (int t = 0; t < B; ++t) v = addf(v, p(f + t));
        }
    }
    return v;
}

// Covers the full range of T from the low bits of the generator. For int16_t the upper half
// becomes negative, for instance 0x8000 becomes -32768.
template <class T>
T randomSample(Rng& rng) {
    if (std::is_same<T, uint8_t>::value) return T(rng.next() & 0xFF);
    return T(rng.next() & 0xFFFF);
}

// Lane-expanded kernel rows, 16s taps scaled by 2^-16.
template <class T>
std::vector<float, std::allocator<float>> laneRow(Rng& rng, int W) {
    std::vector<float> l(size_t(4 * W));
    // Counterpart of widened(): the 16s samples are scaled up by 65536, so the taps are scaled
    // down by the same amount and the products keep their plain size.
    const float scale = std::is_same<T, int16_t>::value ? 1.f / 65536.f : 1.f;
    for (int j = 0; j < W; ++j) {
        const float t = rng.uniform(-2.f, 2.f) * scale;
        for (int k = 0; k < 4; ++k) l[size_t(4 * j + k)] = t;
    }
    return l;
}

// 16-byte aligned float storage.
struct Aligned {
    // Owns the storage that p points into. A copied Aligned would keep p aimed at the source
    // object's buffer, so use it in place.
    std::vector<float> raw;
    float* p;
    explicit Aligned(size_t n) : raw(n + 8) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(raw.data());
        // Moves up to the next 16-byte boundary in whole floats. An address 4 past a boundary
        // gives (16-4)/4 = 3 floats, the largest shift, which the 8 spare floats cover.
        p = raw.data() + ((16 - (a & 15)) & 15) / 4;
    }
};

// Compares each accumulator with accModel over all combinations of channel count, kernel width,
// row length, mode and single or paired call. The caller must pass a build of 0 or 1.
template <class T>
void sweepAccumulators(int build) {
    const int b = build;
    const float kNan = std::numeric_limits<float>::quiet_NaN();
    const float kCanary = -777.25f;
    Rng rng(9100 + sizeof(T));
    std::vector<int64_t> counts;
    // Lengths 4 to 20 give every remainder modulo 4 after one or more full groups. 33 adds a
    // longer row with a tail of one.
    for (int64_t n = 4; n <= 20; ++n) counts.push_back(n);
    counts.push_back(33);
    const int channels[3] = {1, 3, 4};
    for (int ci = 0; ci < 3; ++ci) {
        const int C = channels[ci];
        for (int W = 3; W <= 13; ++W) {
            const std::vector<float> la = laneRow<T>(rng, W), lb = laneRow<T>(rng, W);
            // The lane rows are copied because a std::vector<float> does not promise the 16-byte
            // alignment that Aligned provides.
            Aligned ka(la.size()), kb(lb.size());
            std::memcpy(ka.p, la.data(), la.size() * 4);
            std::memcpy(kb.p, lb.data(), lb.size() * 4);
            for (int64_t count : counts) {
                // The last sum reads element count-1+C*(W-1), so this is the exact number of
                // samples needed. For count 4, C 3 and W 5 it is 16, with 15 the last index read.
                // A larger size would hide an overread from the guard page.
                const int64_t need = count + int64_t(C) * (W - 1);
                Guarded src(size_t(need) * sizeof(T), true);
                T* s = reinterpret_cast<T*>(src.data());
                for (int64_t i = 0; i < need; ++i) s[i] = randomSample<T>(rng);
                // For a single call mode 0 stores and the others add. For a paired call row A
                // always adds and row B stores only in mode 1. Modes 2 and -1 check that other
                // values simply add.
                for (int mode : {0, 1, 2, -1}) {
                    for (bool pair : {false, true}) {
                        Aligned A(size_t(count) + 4), B(size_t(count) + 4);
                        std::vector<float> priorA(static_cast<size_t>(count)), priorB(static_cast<size_t>(count));
                        for (int64_t i = 0; i < count; ++i) {
                            // NaN where the call must write, values where it adds.
                            priorA[size_t(i)] = rng.uniform(-300.f, 300.f);
                            priorB[size_t(i)] = rng.uniform(-300.f, 300.f);
                            // If a storing call took the old contents into its sum, the NaN would
                            // carry through to the result and the bit comparison would fail.
                            A.p[i] = (!pair && mode == 0) ? kNan : priorA[size_t(i)];
                            B.p[i] = mode == 1 ? kNan : priorB[size_t(i)];
                        }
                        // Four floats is one full SSE vector, so a vector store that runs over the
                        // end of the row lands on the canaries.
                        for (int i = 0; i < 4; ++i) A.p[count + i] = B.p[count + i] = kCanary;
                        if (pair)
                            accSet<T>().pair[b][ci](s, A.p, B.p, count, ka.p, kb.p, W, mode);
                        else
                            accSet<T>().single[b][ci](s, A.p, count, ka.p, W, mode);
                        for (int64_t i = 0; i < count; ++i) {
                            // The prior values come from the separate copies, because the call has
                            // overwritten A and B by now.
                            const float wantA =
                                pair ? accModel(s, i, count, C, ka.p, W, false, true, priorA[size_t(i)])
                                     : accModel(s, i, count, C, ka.p, W, mode == 0, false, priorA[size_t(i)]);
                            ASSERT_EQ(bitsOf(A.p[i]), bitsOf(wantA))
                                << "C " << C << " W " << W << " n " << count << " mode " << mode << " pair " << pair
                                << " at " << i;
                            if (pair) {
                                const float wantB =
                                    accModel(s, i, count, C, kb.p, W, mode == 1, true, priorB[size_t(i)]);
                                ASSERT_EQ(bitsOf(B.p[i]), bitsOf(wantB)) << "row B, C " << C << " W " << W << " n "
                                                                         << count << " mode " << mode << " at " << i;
                            }
                        }
                        for (int i = 0; i < 4; ++i) {
                            ASSERT_EQ(bitsOf(A.p[count + i]), bitsOf(kCanary)) << "written past the row";
                            ASSERT_EQ(bitsOf(B.p[count + i]), bitsOf(kCanary)) << "written past the row";
                        }
                    }
                }
            }
        }
    }
}

TEST_P(FsumSseTest, AccumulatorsFollowTheOrderTable) {
    sweepAccumulators<uint8_t>(build());
    sweepAccumulators<int16_t>(build());
    sweepAccumulators<uint16_t>(build());
}

// Products of 1 and 0 over sums of 2^24: each +1 is lost against 2^24 unless
// 3 is formed first, which the paired five-tap block and the tail do.
template <class T>
void fiveTapOrder(int b) {
    // With a 16s sample of 1, widened gives 65536 and this tap brings the product back to exactly
    // 1, so the expected numbers hold for all three types.
    const float one = std::is_same<T, int16_t>::value ? 1.f / 65536.f : 1.f;
    alignas(16) float k[20];
    const float taps[5] = {one, one, one, 0.f, 0.f};
    for (int j = 0; j < 5; ++j)
        for (int l = 0; l < 4; ++l) k[4 * j + l] = taps[j];
    // Six sums of a five-tap kernel with C 1 need 6+4 samples. They are all 1, so each sum sees
    // the same products and only the order of addition can make results differ.
    std::vector<T> src(6 + 4, T(1));
    // Floats are 2 apart from 2^24 upward. 2^24+1 is a tie that rounds back to 2^24, so three
    // single steps change nothing, while 2^24+3 is a tie that rounds to 2^24+4.
    const float big = 16777216.f;
    alignas(16) float A[8], B[8];
    struct Case {
        bool pair;
        int mode;
        // group is expected for sums 0 to 3 and tail for sums 4 and 5. The single call loses all
        // three ones in the group but keeps them in the tail. In the last case row B stores, so
        // the old 2^24 vanishes and plain 3 remains.
        float group, tail, groupB, tailB;
    } cases[] = {
        {false, 1, big, big + 4, 0, 0},
        {true, 2, big + 4, big + 4, big + 4, big + 4},
        {true, 1, big + 4, big + 4, 3.f, 3.f},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 8; ++i) A[i] = B[i] = big;
        if (c.pair)
            accSet<T>().pair[b][0](src.data(), A, B, 6, k, k, 5, c.mode);
        else
            accSet<T>().single[b][0](src.data(), A, 6, k, 5, c.mode);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(A[i], i < 4 ? c.group : c.tail) << "pair " << c.pair << " mode " << c.mode << " at " << i;
            if (c.pair) {
                EXPECT_EQ(B[i], i < 4 ? c.groupB : c.tailB) << "row B, mode " << c.mode << " at " << i;
            }
        }
    }
}

TEST_P(FsumSseTest, SingleAndPairedFiveTapBlocksDiffer) {
    fiveTapOrder<uint8_t>(build());
    fiveTapOrder<int16_t>(build());
    fiveTapOrder<uint16_t>(build());
}

// The extremes of each type enter with their value: 16s scaled both ways
// gives the unscaled product; 255 and 65535 stay positive.
TEST_P(FsumSseTest, ExtremeSamplesGiveTheirProducts) {
    const float coefs[] = {1.f, 0.7f, -3.1f, 1e-3f};
    for (float t : coefs) {
        // Only the first of the three taps is nonzero, so each sum equals its first product. The
        // zero products can at most affect the sign of a zero, which EXPECT_EQ on floats ignores.
        alignas(16) float k[12] = {};
        alignas(16) float k16[12] = {};
        for (int l = 0; l < 4; ++l) {
            k[l] = t;
            k16[l] = t / 65536.f;
        }
        // Left uninitialized on purpose: mode 0 has the single accumulators store, so old contents
        // must not matter.
        alignas(16) float sums[8];
        // Four sums with three taps need six samples. The last two meet only zero taps.
        const int16_t s16[6] = {-32768, 32767, -32768, 32767, 0, 0};
        kAcc16s.single[build()][0](s16, sums, 4, k16, 3, 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(sums[i], float(s16[i]) * t) << "16s tap " << t << " at " << i;
        // A kernel that widened these as signed values would see -1 and produce -t. The same holds
        // for 255 in the 8u case below.
        const uint16_t s16u[6] = {65535, 65535, 65535, 65535, 0, 0};
        kAcc16u.single[build()][0](s16u, sums, 4, k, 3, 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(sums[i], 65535.f * t) << "16u tap " << t;
        const uint8_t s8[6] = {255, 255, 255, 255, 0, 0};
        kAcc8u.single[build()][0](s8, sums, 4, k, 3, 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(sums[i], 255.f * t) << "8u tap " << t;
    }
}

// ---------------------------------------------------------------- generic 2-D 32f

typedef int64_t (*GenericFn)(const float*, intptr_t, float*, intptr_t, int32_t, int32_t, const float*, int32_t, int32_t,
                             float*);
// [build][C1, C3, C4, AC4]
const GenericFn kGeneric[2][4] = {{primFilter2DGeneric32fC1_ssse3, primFilter2DGeneric32fC3_ssse3,
                                   primFilter2DGeneric32fC4_ssse3, primFilter2DGeneric32fAC4_ssse3},
                                  {primFilter2DGeneric32fC1_sse4, primFilter2DGeneric32fC3_sse4,
                                   primFilter2DGeneric32fC4_sse4, primFilter2DGeneric32fAC4_sse4}};
// AC4 also advances four floats per pixel. What sets it apart is the kind index 3, which
// checkGeneric uses to expect an untouched fourth channel.
const int kGenericC[4] = {1, 3, 4, 4};

// The strict order: from +0, kernel rows of the turned kernel, each tap in turn.
float genericModel(const uint8_t* src, ptrdiff_t step, int o, int C, const float* K, int kw, int kh) {
    // K points at the first tap and the index runs backwards: for kw 3 and kh 2 the first sample
    // meets K[5] and the last K[0]. The offset o counts floats, so it carries the channel as well
    // as the pixel.
    float s = 0.f;
    for (int r = 0; r < kh; ++r)
        for (int c = 0; c < kw; ++c) {
            float x;
            // memcpy is needed because some cases place the source off a 4-byte boundary.
            std::memcpy(&x, src + r * step + 4 * (o + c * C), 4);
            s = addf(s, mulf(K[(kh - 1 - r) * kw + (kw - 1 - c)], x));
        }
    return s;
}

// The alpha patterns the AC4 member must keep: -0, a signalling NaN, a NaN
// with a payload, an ordinary value.
const uint32_t kAlphas[4] = {0x80000000u, 0x7F800001u, 0xFFC12345u, 0x3F800000u};

// checkGeneric uses srcByteOffset and stepExtra only in its failure message, as the caller has
// already laid out the source. dstFloatOffset does move the destination.
struct GenericCase {
    int kind, kw, kh, width, height;
    int srcByteOffset;  // from a 16-byte boundary
    int stepExtra;      // bytes added to a multiple-of-16 step
    int dstFloatOffset;
};

// Runs one case over src laid out at `base` (already positioned) and checks
// every written float against the model and every other float untouched.
void checkGeneric(int b, const GenericCase& g, const uint8_t* srcAt, intptr_t srcStep, const float* K) {
    const int C = kGenericC[g.kind];
    const int R = g.width * C;
    // Five floats of gap follow each row, so writes past the row's end show up as changed floats.
    const intptr_t dstStep = 4 * (R + 5);
    // The 16 extra floats leave room for the alignment shift of at most 3 and the destination
    // offset, with some left after the last row to catch overruns.
    std::vector<float> dstRaw(size_t(dstStep / 4) * g.height + 16);
    const uintptr_t a = reinterpret_cast<uintptr_t>(dstRaw.data());
    float* dst = dstRaw.data() + ((16 - (a & 15)) & 15) / 4 + g.dstFloatOffset;
    // The XOR flips one low bit in two of every three entries, so the fill repeats only every 12
    // floats. Entry 1 becomes 0x7F800011, which is still a signalling NaN.
    for (size_t i = 0; i < dstRaw.size(); ++i) dstRaw[i] = fromBits(kAlphas[i % 4] ^ (i % 3 == 0 ? 0u : 0x10u));
    const std::vector<float> before = dstRaw;
    Aligned taps(size_t(4 * g.kw * g.kh));
    // The kernel pointer is the last tap, matching the backwards index in genericModel. The final
    // argument is a 16-byte aligned buffer with four floats per tap.
    const int64_t r = kGeneric[b][g.kind](reinterpret_cast<const float*>(srcAt), srcStep, dst, dstStep, g.width,
                                          g.height, K + g.kw * g.kh - 1, g.kw, g.kh, taps.p);
    ASSERT_EQ(r, 1) << "kind " << g.kind << " kw " << g.kw << " kh " << g.kh;
    for (size_t i = 0; i < dstRaw.size(); ++i) {
        const ptrdiff_t off = &dstRaw[i] - dst;
        // Floats before dst are marked -1 explicitly. Integer division truncates toward zero, so
        // an offset of -2 would otherwise count as row 0.
        const ptrdiff_t y = off >= 0 ? off / (dstStep / 4) : -1, o = off >= 0 ? off % (dstStep / 4) : -1;
        const bool inside = off >= 0 && y < g.height && o < R;
        const bool alpha = g.kind == 3 && o % 4 == 3;
        if (!inside || alpha) {
            ASSERT_EQ(bitsOf(dstRaw[i]), bitsOf(before[i]))
                << "kind " << g.kind << " float " << off << (alpha ? " (alpha)" : " (outside)");
            continue;
        }
        const float want = genericModel(srcAt + y * srcStep, srcStep, int(o), C, K, g.kw, g.kh);
        ASSERT_EQ(bitsOf(dstRaw[i]), bitsOf(want))
            << "kind " << g.kind << " kw " << g.kw << " kh " << g.kh << " width " << g.width << " src+"
            << g.srcByteOffset << " step+" << g.stepExtra << " dst+" << g.dstFloatOffset << " at " << y << "," << o;
    }
}

TEST_P(FsumSseTest, GenericKernelsKeepTheStrictOrder) {
    Rng rng(9200);
    const int widthsC1[] = {3, 4, 5, 9, 13};
    const int widthsC[] = {1, 2, 3, 5};
    for (int kind = 0; kind < 4; ++kind)
        for (int kw = 3; kw <= 8; ++kw)
            for (int kh = 1; kh <= 4; ++kh) {
                std::vector<float> K(size_t(kw * kh));
                for (float& v : K) v = rng.uniform(-1.f, 1.f);
                const int C = kGenericC[kind];
                for (int width : (kind == 0 ? std::vector<int>(std::begin(widthsC1), std::end(widthsC1))
                                            : std::vector<int>(std::begin(widthsC), std::end(widthsC))))
                    for (int srcOff : {0, 4, 8, 12})
                        for (int stepExtra : {0, 4, 12}) {
                            // The destination offset becomes 0, 1, 2, 0 floats for source offsets
                            // 0, 4, 8, 12, so source and destination alignment vary in different
                            // ways.
                            const GenericCase g{kind, kw, kh, width, 3, srcOff, stepExtra, (srcOff / 4) % 3};
                            const int rowFloats = (width + kw - 1) * C;
                            // Rounds the row up to a multiple of 16 and adds a 16-byte gap: 5
                            // floats are 20 bytes, which become 32+16 = 48. A nonzero stepExtra
                            // then shifts the alignment from one row to the next.
                            const intptr_t step = ((4 * rowFloats + 15) & ~15) + 16 + stepExtra;
                            // Each output row reads kh source rows, so height rows of output need
                            // kh-1 rows more than height.
                            const int rows = g.height + kh - 1;
                            std::vector<uint8_t> raw(size_t(step) * rows + 64);
                            const uintptr_t a = reinterpret_cast<uintptr_t>(raw.data());
                            uint8_t* base = raw.data() + ((16 - (a & 15)) & 15) + srcOff;
                            for (int y = 0; y < rows; ++y)
                                for (int i = 0; i < rowFloats; ++i) {
                                    const float v = rng.uniform(-4.f, 4.f);
                                    std::memcpy(base + y * step + 4 * i, &v, 4);
                                }
                            // A failed ASSERT inside checkGeneric leaves only that function, so
                            // the loops go on to the remaining cases.
                            checkGeneric(build(), g, base, step, K.data());
                        }
            }
}

// With the window's last float flush against an inaccessible page, nothing
// past it is read; misaligned sources filter in C4 and AC4.
TEST_P(FsumSseTest, GenericKernelsReadOnlyTheWindow) {
    Rng rng(9201);
    for (int kind = 0; kind < 4; ++kind)
        for (int kw : {3, 4, 7, 8})
            for (int kh : {1, 3})
                for (int width : {3, 4, 11})
                    for (int byteShift : {0, 1, 2, 3}) {
                        // C1 and C3 return 0 for sources or steps that are not whole floats, as
                        // GenericKernelsRefuseWithoutWriting checks, so byte shifts apply only to
                        // C4 and AC4.
                        if (byteShift != 0 && kind < 2) continue;
                        const int C = kGenericC[kind];
                        const int rowFloats = (width + kw - 1) * C;
                        // Widths 3, 4 and 11 add 0, 4 and 8 bytes of row padding. The byte shift
                        // is part of the step, so successive rows start at different
                        // misalignments.
                        const intptr_t step = 4 * rowFloats + 4 * (width % 3) + (kind >= 2 ? byteShift : 0);
                        const int height = 2, rows = height + kh - 1;
                        // The last row counts only its floats, without step padding, so that the
                        // buffer ends exactly at the last float the window may read.
                        const size_t bytes = size_t(step) * (rows - 1) + size_t(4 * rowFloats);
                        Guarded src(bytes, true);
                        // Fills the padding between rows with arbitrary bytes, so a kernel that
                        // lets them into a sum will most likely miss the model.
                        for (size_t i = 0; i < bytes; ++i) src.data()[i] = uint8_t(rng.next());
                        // Finite floats only, so the comparison is of values.
                        for (int y = 0; y < rows; ++y)
                            for (int i = 0; i < rowFloats; ++i) {
                                const float v = rng.uniform(-4.f, 4.f);
                                std::memcpy(src.data() + y * step + 4 * i, &v, 4);
                            }
                        std::vector<float> K(size_t(kw * kh));
                        for (float& v : K) v = rng.uniform(-1.f, 1.f);
                        checkGeneric(build(), GenericCase{kind, kw, kh, width, height, 0, 0, 1}, src.data(), step,
                                     K.data());
                    }
}

// Kernel widths below 3 touch nothing; C1 and C3 refuse sources or steps off
// whole floats before writing any row.
TEST_P(FsumSseTest, GenericKernelsRefuseWithoutWriting) {
    std::vector<float> K(64, 0.5f);
    std::vector<uint8_t> raw(4096, 0);
    const uintptr_t a = reinterpret_cast<uintptr_t>(raw.data());
    uint8_t* base = raw.data() + ((16 - (a & 15)) & 15);
    // The result column is the expected return value: 1 when the kernel filtered, 0 when it
    // refused.
    struct Case {
        int kind, kw, srcShift, stepShift;
        int64_t result;
    } cases[] = {
        {0, 1, 0, 0, 0}, {0, 2, 0, 0, 0}, {1, 2, 0, 0, 0}, {2, 1, 0, 0, 0}, {3, 2, 0, 0, 0},  // narrow kernels
        {0, 3, 1, 0, 0}, {0, 3, 2, 0, 0}, {0, 3, 3, 0, 0}, {1, 5, 2, 0, 0}, {1, 3, 1, 0, 0},  // source off
        {0, 3, 0, 2, 0}, {1, 3, 0, 2, 0}, {0, 4, 0, 1, 0}, {1, 6, 0, 3, 0},                   // step off
        {2, 3, 1, 0, 1}, {3, 3, 2, 0, 1}, {2, 4, 0, 2, 1}, {3, 5, 3, 1, 1},                   // C4, AC4 filter
    };
    for (const Case& c : cases) {
        const int kh = 2, width = 5, height = 3;
        // 160 bytes hold 40 floats, enough for the widest row here: C 4 with kw 5 and width 5
        // reads (5+4)*4 = 36.
        const intptr_t step = 160 + c.stepShift;
        std::vector<float> dst(size_t(64 * height), 3.25f);
        alignas(16) float taps[4 * 64];
        for (float& t : taps) t = -9.5f;
        const int64_t r = kGeneric[build()][c.kind](reinterpret_cast<const float*>(base + c.srcShift), step, dst.data(),
                                                    256, width, height, K.data() + c.kw * kh - 1, c.kw, kh, taps);
        EXPECT_EQ(r, c.result) << "kind " << c.kind << " kw " << c.kw << " src+" << c.srcShift << " step+"
                               << c.stepShift;
        if (c.result == 0) {
            for (float v : dst) ASSERT_EQ(v, 3.25f) << "kind " << c.kind << " kw " << c.kw;
            // For narrow kernels the tap buffer has to stay untouched too. The alignment refusals
            // are held only to leaving the destination alone.
            if (c.kw < 3) {
                for (float t : taps) ASSERT_EQ(t, -9.5f) << "tap buffer written, kw " << c.kw;
            }
        }
    }
}

// TEST_P bodies run only for instantiated parameters. Builds above 1 that come in through this are
// skipped in SetUp.
PRIM_INSTANTIATE_BUILDS(FsumSseTest);

}  // namespace
