// Three- and four-channel 32f border convolution: the 2-D kernels against the
// tree model, the drivers' routes and own loops, the row filters against the
// model of their order, and whole internal runs against the double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "tests/prims/conv/conv_test_support.h"

namespace {

using namespace convtest;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------- tree model

// Forms of a row product per channel count and taps: 0 store, 1 add (every
// float but those named by 2), 2 add at the last pixel of an odd-width
// three-channel row.
const OrderExpr& chTree(int C, int taps, int form) {
    static const char* const kStore3[8] = {"P0",
                                           "P0 + P1",
                                           "(P1 + P2) + P0",
                                           "(P0 + P3) + (P1 + P2)",
                                           "((P0 + P4) + P3) + (P1 + P2)",
                                           "(((P0 + P3) + (P1 + P2)) + P4) + P5",
                                           "((((P0 + P3) + (P1 + P2)) + P4) + P5) + P6",
                                           "((((P0 + P3) + (P1 + P2)) + P4) + P5) + (P6 + P7)"};
    static const char* const kAdd3[8] = {"D + P0",
                                         "(D + P0) + P1",
                                         "(P1 + P2) + (D + P0)",
                                         "((D + P0) + P3) + (P1 + P2)",
                                         "(((D + P0) + P4) + P3) + (P1 + P2)",
                                         "((((D + P0) + P3) + (P1 + P2)) + P4) + P5",
                                         "(((((D + P0) + P3) + (P1 + P2)) + P4) + P5) + P6",
                                         "(((((D + P0) + P3) + (P1 + P2)) + P4) + P5) + (P6 + P7)"};
    static const char* const kStore4[8] = {"P0",
                                           "P0 + P1",
                                           "(P0 + P1) + P2",
                                           "(P0 + P1) + (P2 + P3)",
                                           "((P0 + P1) + (P2 + P3)) + P4",
                                           "((P0 + P1) + (P2 + P3)) + (P4 + P5)",
                                           "(((P0 + P1) + (P2 + P3)) + P6) + (P4 + P5)",
                                           "((((P0 + P1) + (P2 + P3)) + P7) + P6) + (P4 + P5)"};
    static const char* const kAdd4[8] = {"P0 + D",
                                         "(D + P0) + P1",
                                         "((D + P0) + P1) + P2",
                                         "((D + P0) + P1) + (P2 + P3)",
                                         "(((P0 + P1) + (P2 + P3)) + D) + P4",
                                         "(((P0 + P1) + (P2 + P3)) + D) + (P4 + P5)",
                                         "((((P0 + P1) + (P2 + P3)) + D) + P6) + (P4 + P5)",
                                         "(((((P0 + P1) + (P2 + P3)) + D) + P7) + P6) + (P4 + P5)"};
    static const std::vector<OrderExpr> trees = [] {
        std::vector<OrderExpr> v;
        for (int i = 0; i < 8; ++i) {
            v.emplace_back(kStore3[i]);
            v.emplace_back(kAdd3[i]);
            v.emplace_back(std::string("D + (") + kStore3[i] + ")");
            v.emplace_back(kStore4[i]);
            v.emplace_back(kAdd4[i]);
        }
        return v;
    }();
    return trees[size_t(5 * (taps - 1) + (C == 3 ? form : 3 + form))];
}

// The fused builds' form of a row product, the same in every float: one
// chain from the rounded first product (store) or from D, each further
// product fused into it in tap order.
const OrderExpr& chChain(int taps, bool first) {
    static const std::vector<OrderExpr> chains = [] {
        std::vector<OrderExpr> v;
        for (int w = 1; w <= 8; ++w)
            for (bool store : {true, false}) {
                std::string e = store ? "P0" : "f(0, D)";
                for (int t = 1; t < w; ++t) e = "f(" + std::to_string(t) + ", " + e + ")";
                v.emplace_back(e);
            }
        return v;
    }();
    return chains[size_t(2 * (taps - 1) + (first ? 0 : 1))];
}

// One output float of the 2-D kernels: `win` is the float of the window's
// top-left pixel in the output's channel. lastOdd: the float lies in the last
// pixel of an odd-width row; fuse: the products are fused (AVX2, AVX-512).
float chModel(int C, const float* K, int kw, int kh, const float* win, ptrdiff_t step, bool store, float prior,
              bool lastOdd, bool fuse) {
    auto tree = [&](int w, bool first) -> const OrderExpr& {
        if (fuse) return chChain(w, first);
        return chTree(C, w, first ? 0 : C == 3 && lastOdd ? 2 : 1);
    };
    return rsModelWith(tree, C, K, kw, kh, win, step, store, prior);
}

// ---------------------------------------------------------------- members by build

typedef void (*Full2DFn)(const float*, int32_t, PrimSize, const float*, int32_t, PrimSize, float*, int32_t);
typedef void (*NarrowFn)(const float*, int32_t, float*, int32_t, PrimSize, const float*, int32_t, PrimSize, int32_t);

const Full2DFn kFull2D[2][5] = {{PRIM_VARIANT_NAMES_(primFilter2DFull32fC3)},
                                {PRIM_VARIANT_NAMES_(primFilter2DFull32fC4)}};

#define CH_SSE_ROW(C, set, b)                                                                            \
    {                                                                                                    \
        nullptr, primFilter2DFullW1Kernel32fC##C##set##_##b, primFilter2DFullW2Kernel32fC##C##set##_##b, \
            primFilter2DFullW3Kernel32fC##C##set##_##b, primFilter2DFullW4Kernel32fC##C##set##_##b,      \
            primFilter2DFullW5Kernel32fC##C##set##_##b, primFilter2DFullW6Kernel32fC##C##set##_##b,      \
            primFilter2DFullW7Kernel32fC##C##set##_##b                                                   \
    }
#define CH_AVX_ROW(C, b)                                                                       \
    {                                                                                          \
        nullptr, primFilter2DFullKernel32fC##C##W1_##b, primFilter2DFullKernel32fC##C##W2_##b, \
            primFilter2DFullKernel32fC##C##W3_##b, primFilter2DFullKernel32fC##C##W4_##b,      \
            primFilter2DFullKernel32fC##C##W5_##b, primFilter2DFullKernel32fC##C##W6_##b,      \
            primFilter2DFullKernel32fC##C##W7_##b                                              \
    }
#define CH_512_ROW(C)                                                                              \
    {                                                                                              \
        nullptr, primFilter2DCols1Kernel32fC##C##_avx512, primFilter2DCols2Kernel32fC##C##_avx512, \
            primFilter2DCols3Kernel32fC##C##_avx512, primFilter2DCols4Kernel32fC##C##_avx512,      \
            primFilter2DCols5Kernel32fC##C##_avx512, primFilter2DCols6Kernel32fC##C##_avx512,      \
            primFilter2DCols7Kernel32fC##C##_avx512                                                \
    }
// [channels 3, 4][build][taps]: the any-alignment set in the SSE builds.
const NarrowFn kNarrow[2][5][8] = {
    {CH_SSE_ROW(3, U, ssse3), CH_SSE_ROW(3, U, sse4), CH_AVX_ROW(3, avx), CH_AVX_ROW(3, avx2), CH_512_ROW(3)},
    {CH_SSE_ROW(4, U, ssse3), CH_SSE_ROW(4, U, sse4), CH_AVX_ROW(4, avx), CH_AVX_ROW(4, avx2), CH_512_ROW(4)}};
const NarrowFn kNarrowA[2][2][8] = {{CH_SSE_ROW(3, A, ssse3), CH_SSE_ROW(3, A, sse4)},
                                    {CH_SSE_ROW(4, A, ssse3), CH_SSE_ROW(4, A, sse4)}};
#undef CH_SSE_ROW
#undef CH_AVX_ROW
#undef CH_512_ROW

// The caller's kernel stored reversed, with NaN before it (a kernel of fewer
// than four taps is addressed from its fourth-last element).
struct Reversed {
    std::vector<float> store;
    const float* rev;
    int n;
    explicit Reversed(const std::vector<float>& K) : store(K.size() + 4, kNaN), n(int(K.size())) {
        for (int i = 0; i < n; ++i) store[size_t(4 + i)] = K[size_t(n - 1 - i)];
        rev = store.data() + 4;
    }
    // What the build's kernels take: the fourth-last tap (SSE) or the last.
    const float* forBuild(int build) const { return build <= kPrimTargetSse4 ? rev + n - 4 : rev + n - 1; }
};

std::vector<float> randomKernel(int n, Rng& rng) {
    std::vector<float> K(static_cast<size_t>(n));
    for (float& k : K) k = rng.uniform(-1.f, 1.f);
    return K;
}

// A window of `cols` floats by `rows` rows (step `step` floats) in guarded
// memory, flush against the page after it (atEnd) or the one before it; the
// floats between rows are NaN, so a read there shows.
struct ChWindow {
    Guarded mem;
    float* origin;
    int step;
    ChWindow(int cols, int rows, int s, bool atEnd, Rng& rng)
        : mem((size_t(rows - 1) * size_t(s) + size_t(cols)) * 4, atEnd), step(s) {
        origin = mem.floats();
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < (y == rows - 1 ? cols : s); ++x)
                origin[size_t(y) * s + x] = x < cols ? rng.uniform(-2.f, 2.f) : kNaN;
    }
};

// A destination of W pixels of C floats by H rows with canary floats around.
struct ChDst {
    CanaryDst d;
    ChDst(int C, int W, int H) : d(C * W, H, 4) {}
    float* roi() { return d.roi(); }
    float& at(int i, int y) { return d.roi()[ptrdiff_t(y) * d.step + i]; }
};

class ChannelKernelTest : public PrimBuildTest {};

// Every driver of the 2-D kernels in store mode over a NaN destination, with
// the window flush against a guard page, held to the tree model.
TEST_P(ChannelKernelTest, DriversMatchTheTreeModel) {
    const bool fuse = build() >= kPrimTargetAvx2;
    const int kws[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 24};
    // 53: three or four full groups of the widest step, whose neighbours
    // share their one-row passes, then a masked tail.
    const int widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 23, 24, 31, 53};
    Rng rng(351);
    int flip = 0;
    for (int C : {3, 4})
        for (int kw : kws)
            for (int kh : {1, 2, 3, 5}) {
                const std::vector<float> K = randomKernel(kw * kh, rng);
                const Reversed R(K);
                for (int H : {1, 2, kh, kh + 3})
                    for (int W : widths) {
                        const bool atEnd = (flip & 1) == 0, tight = (flip & 2) == 0;
                        ++flip;
                        const int cols = C * (W + kw - 1);
                        ChWindow win(cols, H + kh - 1, tight ? cols : cols + 3, atEnd, rng);
                        ChDst dst(C, W, H);
                        for (int y = 0; y < H; ++y)
                            for (int i = 0; i < C * W; ++i) dst.at(i, y) = kNaN;
                        kFull2D[C - 3][build()](win.origin, win.step * 4, PrimSize{W, H}, R.forBuild(build()), kw,
                                                PrimSize{kw, kh}, dst.roi(), dst.d.stepBytes());
                        ASSERT_TRUE(dst.d.frameIntact())
                            << "C" << C << " " << kw << "x" << kh << " on " << W << "x" << H;
                        for (int y = 0; y < H; ++y)
                            for (int i = 0; i < C * W; ++i) {
                                const float want =
                                    chModel(C, K.data(), kw, kh, win.origin + ptrdiff_t(y) * win.step + i, win.step,
                                            true, 0.f, (W & 1) && i >= C * (W - 1), fuse);
                                ASSERT_TRUE(sameBits(dst.at(i, y), want))
                                    << "C" << C << " kernel " << kw << "x" << kh << " roi " << W << "x" << H
                                    << " float " << i << " row " << y << ": " << dst.at(i, y) << " vs " << want;
                            }
                    }
            }
}

// The narrow kernels in accumulate mode onto random values; in the SSE builds
// the aligned set equals the any-alignment set on aligned rows. On this data
// the last pixel's d + R differs from the chain somewhere, so the unfused
// model's forms are told apart.
TEST_P(ChannelKernelTest, NarrowKernelsAccumulateAndSetsAgree) {
    const bool sse = build() <= kPrimTargetSse4;
    const bool fuse = build() >= kPrimTargetAvx2;
    Rng rng(352);
    int formsDiffer = 0;
    for (int C : {3, 4})
        for (int kw = 1; kw <= 7; ++kw)
            for (int kh : {1, 2, 3, 5}) {
                const std::vector<float> K = randomKernel(kw * kh, rng);
                const Reversed R(K);
                for (int H : {1, 2, kh + 3})
                    for (int W : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 23, 31, 40, 53}) {
                        // Rows of a multiple of 16 bytes, from a 64-byte boundary.
                        const int step = (C * (W + kw - 1) + 3) & ~3, dstep = (C * W + 3) & ~3;
                        std::vector<float> srcStore(size_t(step) * (H + kh - 1) + 16);
                        float* src =
                            srcStore.data() + ((64 - (reinterpret_cast<uintptr_t>(srcStore.data()) & 63)) & 63) / 4;
                        for (int i = 0; i < step * (H + kh - 1); ++i) src[i] = rng.uniform(-2.f, 2.f);
                        std::vector<float> prior(size_t(dstep) * H);
                        for (float& v : prior) v = rng.uniform(-4.f, 4.f);
                        std::vector<float> outStore(prior.size() + 16);
                        float* out =
                            outStore.data() + ((64 - (reinterpret_cast<uintptr_t>(outStore.data()) & 63)) & 63) / 4;
                        std::copy(prior.begin(), prior.end(), out);
                        kNarrow[C - 3][build()][kw](src, step, out, dstep, PrimSize{W, H}, R.forBuild(build()), kw,
                                                    PrimSize{kw, kh}, 0);
                        for (int y = 0; y < H; ++y)
                            for (int i = 0; i < C * W; ++i) {
                                const bool lastOdd = (W & 1) && i >= C * (W - 1);
                                const float* win = src + ptrdiff_t(y) * step + i;
                                const float p = prior[size_t(y) * dstep + i];
                                const float want = chModel(C, K.data(), kw, kh, win, step, false, p, lastOdd, fuse);
                                ASSERT_TRUE(sameBits(out[ptrdiff_t(y) * dstep + i], want))
                                    << "C" << C << " kw " << kw << " kh " << kh << " roi " << W << "x" << H << " float "
                                    << i << " row " << y;
                                if (C == 3 && lastOdd && kw > 1 &&
                                    !sameBits(want, chModel(C, K.data(), kw, kh, win, step, false, p, false, fuse)))
                                    ++formsDiffer;
                            }
                        if (!sse) continue;
                        std::vector<float> viaA(prior);
                        float* outA = outStore.data() + (out - outStore.data());
                        std::copy(prior.begin(), prior.end(), outA);
                        kNarrowA[C - 3][build()][kw](src, step, outA, dstep, PrimSize{W, H}, R.forBuild(build()), kw,
                                                     PrimSize{kw, kh}, 1);
                        std::copy(outA, outA + viaA.size(), viaA.begin());
                        std::copy(prior.begin(), prior.end(), out);
                        kNarrow[C - 3][build()][kw](src, step, out, dstep, PrimSize{W, H}, R.forBuild(build()), kw,
                                                    PrimSize{kw, kh}, 1);
                        for (size_t j = 0; j < viaA.size(); ++j) ASSERT_TRUE(sameBits(viaA[j], out[j]));
                    }
            }
    if (!fuse) {
        EXPECT_GT(formsDiffer, 0);
    }
}

// Where a four-channel row product's old value joins, in both modes: every tap
// 1.0; store: source pixel 0 at 2^24, the rest 1.0; accumulate: all sources
// 1.0 onto 2^24. The fused chain adds each 1.0 to 2^24 alone, which rounds
// back to 2^24.
TEST_P(ChannelKernelTest, FourChannelGrouping) {
    const float big = 16777216.f;
    const bool fuse = build() >= kPrimTargetAvx2;
    const float want[8] = {0, big, big, big, fuse ? big : big + 2, fuse ? big : big + 4, 0, 0};
    for (int kw = 1; kw <= 5; ++kw) {
        const std::vector<float> K(size_t(kw), 1.f);
        const Reversed R(K);
        for (int W : {1, 2, 3, 4, 5}) {
            for (bool store : {true, false}) {
                std::vector<float> src(size_t(4) * (W + kw - 1), 1.f), out(size_t(4) * W, store ? kNaN : big);
                if (store) src[0] = src[1] = src[2] = src[3] = big;
                kNarrow[1][build()][kw](src.data(), int32_t(src.size()), out.data(), int32_t(out.size()),
                                        PrimSize{W, 1}, R.forBuild(build()), kw, PrimSize{kw, 1}, store ? 1 : 0);
                for (int c = 0; c < 4; ++c) EXPECT_EQ(out[size_t(c)], want[kw]) << "kw " << kw << " W " << W;
                if (store) {
                    for (size_t i = 4; i < out.size(); ++i) EXPECT_EQ(out[i], float(kw));
                }
            }
        }
    }
}

// Sums of negative zeros stay -0 in store mode: the first product starts each
// sum as it is, in the trees and in the fused chains alike.
TEST_P(ChannelKernelTest, NegativeZeroSurvivesTheStart) {
    for (int C : {3, 4})
        for (int kw : {1, 2, 9})
            for (int kh : {1, 2}) {
                const std::vector<float> K(size_t(kw * kh), 1.f);
                const Reversed R(K);
                const int W = 5, H = 3, cols = C * (W + kw - 1);
                std::vector<float> src(size_t(cols) * (H + kh - 1), -0.f);
                ChDst dst(C, W, H);
                kFull2D[C - 3][build()](src.data(), cols * 4, PrimSize{W, H}, R.forBuild(build()), kw, PrimSize{kw, kh},
                                        dst.roi(), dst.d.stepBytes());
                for (int y = 0; y < H; ++y)
                    for (int i = 0; i < C * W; ++i)
                        ASSERT_TRUE(sameBits(dst.at(i, y), -0.f))
                            << "C" << C << " " << kw << "x" << kh << " float " << i;
            }
}

// Kernels without taps call nothing in every build and channel count.
TEST_P(ChannelKernelTest, KernelsWithoutTapsWriteNothing) {
    typedef void (*Full2DC1Fn)(const float*, int32_t, PrimSize, const float*, int32_t, PrimSize, float*, int32_t);
    const Full2DC1Fn c1[4] = {primFilter2DFull32fC1_ssse3, primFilter2DFull32fC1_sse4, primFilter2DFull32fC1_avx,
                              primFilter2DFull32fC1_avx2};
    const std::vector<float> K(16, 1.f);
    const Reversed R(K);
    std::vector<float> src(4096, 1.f);
    for (PrimSize ks : {PrimSize{0, 3}, PrimSize{-1, 3}, PrimSize{3, 0}, PrimSize{3, -1}, PrimSize{0, 0}})
        for (int C : {1, 3, 4}) {
            if (C == 1 && build() == kPrimTargetAvx512) continue;
            ChDst dst(C, 9, 3);
            const float* k = R.forBuild(build());
            if (C == 1)
                c1[build()](src.data() + 64, 256, PrimSize{9, 3}, k, ks.width, ks, dst.roi(), dst.d.stepBytes());
            else
                kFull2D[C - 3][build()](src.data() + 64, 256, PrimSize{9, 3}, k, ks.width, ks, dst.roi(),
                                        dst.d.stepBytes());
            for (int y = 0; y < 3; ++y)
                for (int i = 0; i < C * 9; ++i)
                    ASSERT_EQ(dst.at(i, y), CanaryDst::kCanary) << ks.width << "x" << ks.height;
        }
}

PRIM_INSTANTIATE_BUILDS(ChannelKernelTest);

// ---------------------------------------------------------------- row filters

typedef PrimStatus (*RowFn)(const float*, int32_t, float*, int32_t, int32_t, int32_t, const float*, int32_t);
const RowFn kRow[2][3] = {{primFilterRow32fC3_avx, primFilterRow32fC3_avx2, primFilterRow32fC3_avx512},
                          {primFilterRow32fC4_avx, primFilterRow32fC4_avx2, primFilterRow32fC4_avx512}};

// Our order: a storing pass from its first product, then each tap added; each
// adding pass (taps 8p .. 8p + 7, then the remainder) from the destination's
// value. Fused after the first product in AVX2 and AVX-512.
float rowChModel(const float* K, int kw, const float* x, int C, bool fused) {
    auto madd = [&](int j, float s) {
        if (fused) return std::fma(K[j], x[C * j], s);
        volatile float p = K[j] * x[C * j];
        volatile float r = s + p;
        return float(r);
    };
    volatile float s = K[0] * x[0];
    float v = s;
    const int first = kw < 8 ? kw : 8;
    for (int j = 1; j < first; ++j) v = madd(j, v);
    for (int j = 8; j < kw; ++j) v = madd(j, v);
    return v;
}

class ChannelRowTest : public PrimBuildTest {
protected:
    void SetUp() override {
        PrimBuildTest::SetUp();
        if (build() < kPrimTargetAvx) GTEST_SKIP() << "the SSE builds have no row filter for 32f";
    }
};

TEST_P(ChannelRowTest, RowFiltersFollowTheirOrder) {
    const bool fused = build() >= kPrimTargetAvx2;
    Rng rng(353);
    int flip = 0;
    for (int C : {3, 4})
        for (int kw : {1, 7, 8, 9, 16, 17})
            for (int W : {1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 23})
                for (int H : {0, 1, 3}) {
                    const std::vector<float> K = randomKernel(kw, rng);
                    const Reversed R(K);
                    const int cols = C * (W + kw - 1);
                    const bool tight = (flip++ & 1) == 0;
                    ChWindow win(cols, H > 0 ? H : 1, tight ? cols : cols + 5, true, rng);
                    ChDst dst(C, W, H > 0 ? H : 1);
                    const PrimStatus st = kRow[C - 3][build() - kPrimTargetAvx](
                        win.origin, win.step * 4, dst.roi(), dst.d.stepBytes(), W, H, R.rev + kw - 1, kw);
                    ASSERT_EQ(st, kPrimOk);
                    ASSERT_TRUE(dst.d.frameIntact()) << "C" << C << " kw " << kw << " W " << W;
                    for (int y = 0; y < H; ++y)
                        for (int i = 0; i < C * W; ++i) {
                            const float* x = win.origin + ptrdiff_t(y) * win.step + i;
                            const float want = rowChModel(K.data(), kw, x, C, fused);
                            ASSERT_TRUE(sameBits(dst.at(i, y), want))
                                << "C" << C << " kw " << kw << " W " << W << " float " << i << " row " << y;
                            double mag = 0, exact = 0;
                            for (int j = 0; j < kw; ++j) {
                                exact += double(K[size_t(j)]) * x[C * j];
                                mag += std::fabs(double(K[size_t(j)]) * x[C * j]);
                            }
                            EXPECT_LE(std::fabs(dst.at(i, y) - exact), (kw + 1) * 0x1p-23 * mag);
                        }
                    if (H == 0) {
                        for (int i = 0; i < C * W; ++i) ASSERT_EQ(dst.at(i, 0), CanaryDst::kCanary);
                    }
                }
}

PRIM_INSTANTIATE_BUILDS(ChannelRowTest);

// ---------------------------------------------------------------- drivers

// The own loop of each build for one output float: x the window's top-left
// float in the output's channel, pixels C floats apart, rows `step` apart.
float ownModel(int build, int C, const float* K, int kw, int kh, const float* x, ptrdiff_t step) {
    auto mul = [](float a, float b) {
        volatile float p = a * b;
        return float(p);
    };
    auto fold8 = [](const float* v) { return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7])); };
    float s = 0.f;
    for (int r = 0; r < kh; ++r) {
        const float* k = K + r * kw;
        const float* row = x + r * step;
        auto px = [&](int j) { return row[C * j]; };
        int j = 0;
        switch (build) {
            case kPrimTargetSse4:
                if (kw >= 4) {
                    float v[4] = {s, 0, 0, 0};
                    for (; j + 4 <= kw; j += 4)
                        for (int l = 0; l < 4; ++l) v[l] = v[l] + mul(k[j + l], px(j + l));
                    s = (v[0] + v[2]) + (v[1] + v[3]);
                }
                for (; j < kw; ++j) s = s + mul(k[j], px(j));
                break;
            case kPrimTargetSsse3:
                if (C == 3) {
                    float odd = 0.f;
                    for (; j + 2 <= kw; j += 2) {
                        s = s + mul(k[j], px(j));
                        odd = odd + mul(k[j + 1], px(j + 1));
                    }
                    s = s + odd;
                }
                for (; j < kw; ++j) s = s + mul(k[j], px(j));
                break;
            case kPrimTargetAvx:
            case kPrimTargetAvx2: {
                const bool f = build == kPrimTargetAvx2;
                if (kw >= 8) {
                    float v[8] = {s, 0, 0, 0, 0, 0, 0, 0};
                    for (; j + 8 <= kw; j += 8)
                        for (int l = 0; l < 8; ++l)
                            v[l] = f ? std::fma(k[j + l], px(j + l), v[l]) : v[l] + mul(k[j + l], px(j + l));
                    s = fold8(v);
                }
                for (; j < kw; ++j) s = f ? std::fma(k[j], px(j), s) : s + mul(k[j], px(j));
                break;
            }
            default: {
                float v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                for (; j + 8 <= kw; j += 8)
                    for (int l = 0; l < 8; ++l) v[l] = std::fma(k[j + l], px(j + l), v[l]);
                for (int l = 0; j + l < kw; ++l) v[l] = v[l] + mul(k[j + l], px(j + l));
                s = s + fold8(v);
            }
        }
    }
    return s;
}

typedef void (*ColumnFn)(const float*, int32_t, PrimSize, const float*, int32_t, float*, int32_t);
const ColumnFn kColumn[3] = {primFilterColumn32f_avx, primFilterColumn32f_avx2, primFilterColumn32f_avx512};

typedef PrimStatus (*DriverFn)(const void*, int32_t, void*, int32_t, int32_t, int32_t, const PrimFilterBorderSpec*,
                               uint8_t*);
const DriverFn kDriver[2][5] = {{PRIM_VARIANT_NAMES_(primFilterDriver32fC3)},
                                {PRIM_VARIANT_NAMES_(primFilterDriver32fC4)}};

class ChannelDriverTest : public PrimBuildTest {};

// Which route a block takes, shown by bit-equality with the route's model:
// the own loop, the 2-D tree, or the row or column filter called directly.
TEST_P(ChannelDriverTest, RoutesAndOwnLoops) {
    enum Route { kOwn, kTree, kRowF, kColF };
    const bool sse = build() <= kPrimTargetSse4, fused = build() >= kPrimTargetAvx2;
    struct Case {
        int C, kw, kh, width;
    };
    std::vector<Case> cases;
    const std::vector<int> ownKws = build() == kPrimTargetSse4    ? std::vector<int>{3, 4, 5, 9}
                                    : build() == kPrimTargetSsse3 ? std::vector<int>{2, 3, 4}
                                                                  : std::vector<int>{3, 8, 9, 17, 24};
    for (int kw : ownKws)
        for (int C : {3, 4}) {
            if (sse) {
                cases.push_back({C, kw, 2, kw});
                cases.push_back({C, kw, 2, kw + 1});
            } else {
                cases.push_back({C, kw, 2, 7});
                cases.push_back({C, kw, 2, 8});
            }
        }
    for (int C : {3, 4}) {
        cases.push_back({C, 5, 1, 9});
        cases.push_back({C, 1, 5, 9});
        cases.push_back({C, 1, 1, 9});
        cases.push_back({C, 3, 3, 1});
    }
    Rng rng(354);
    for (const Case& c : cases) {
        Route route;
        if (sse)
            route = c.width > c.kw ? kTree : kOwn;
        else if (c.C == 3 && c.width < 8)
            route = kOwn;
        else
            route = c.kh == 1 ? kRowF : c.kw == 1 ? kColF : kTree;
        const std::vector<float> K = randomKernel(c.kw * c.kh, rng);
        Conv spec(build(), K, c.kw, c.kh, PrimSize{64, 64}, c.C);
        ASSERT_EQ(spec.status, kPrimOk);
        const int H = 3, cols = c.C * (c.width + c.kw - 1), step = cols + 5;
        std::vector<float> src(size_t(step) * (H + c.kh - 1));
        for (float& v : src) v = rng.uniform(-2.f, 2.f);
        ChDst dst(c.C, c.width, H);
        const int ax = (c.kw - 1) / 2, ay = (c.kh - 1) / 2;
        ASSERT_EQ(kDriver[c.C - 3][build()](src.data() + ay * step + c.C * ax, step * 4, dst.roi(), dst.d.stepBytes(),
                                            c.width, H, spec.aligned(), nullptr),
                  kPrimOk);
        ASSERT_TRUE(dst.d.frameIntact());
        // The row and column filters' own results, for their routes.
        ChDst viaFilter(c.C, c.width, H);
        const Reversed R(K);
        if (route == kRowF)
            kRow[c.C - 3][build() - kPrimTargetAvx](src.data(), step * 4, viaFilter.roi(), viaFilter.d.stepBytes(),
                                                    c.width, H, R.rev + c.kw * c.kh - 1, c.kw);
        if (route == kColF)
            kColumn[build() - kPrimTargetAvx](src.data(), step * 4, PrimSize{c.C * c.width, H}, R.rev + c.kw * c.kh - 1,
                                              c.kh, viaFilter.roi(), viaFilter.d.stepBytes());
        for (int y = 0; y < H; ++y)
            for (int i = 0; i < c.C * c.width; ++i) {
                const float* win = src.data() + ptrdiff_t(y) * step + i;
                float want = 0.f;
                switch (route) {
                    case kOwn: want = ownModel(build(), c.C, K.data(), c.kw, c.kh, win, step); break;
                    case kTree:
                        want = chModel(c.C, K.data(), c.kw, c.kh, win, step, true, 0.f,
                                       (c.width & 1) && i >= c.C * (c.width - 1), fused);
                        break;
                    default: want = viaFilter.at(i, y);
                }
                ASSERT_TRUE(sameBits(dst.at(i, y), want)) << "C" << c.C << " kernel " << c.kw << "x" << c.kh
                                                          << " width " << c.width << " float " << i << " row " << y;
            }
    }
}

PRIM_INSTANTIATE_BUILDS(ChannelDriverTest);

}  // namespace
