// Image minimum, maximum and sum of every build, and the extremum, position,
// search and per-channel sum kernels of the SSE builds.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tests/prims/vector/mem_test_util.h"
#include "tests/support/prim_build_test.h"

namespace {

constexpr float kMaxF = FLT_MAX;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A float image in a buffer with room around it: rows at any step (zero and
// negative included), the first row `offset` bytes past a 64-byte boundary.
struct FloatImage {
    std::vector<float> storage;
    const float* origin;
    int32_t step;
    FloatImage(int32_t w, int32_t h, int32_t stepBytes, size_t offset, const std::vector<float>& values)
        : step(stepBytes) {
        const int64_t reach = stepBytes < 0 ? -int64_t(stepBytes) : stepBytes;
        const size_t floats = size_t(reach * (h - 1) / 4 + w + 64 + offset / 4);
        storage.assign(floats + 32, kNaN);
        uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
        base = (base + 63) & ~uintptr_t(63);
        char* o = reinterpret_cast<char*>(base) + offset + (stepBytes < 0 ? reach * (h - 1) : 0);
        origin = reinterpret_cast<const float*>(o);
        for (int32_t r = 0; r < (stepBytes == 0 ? 1 : h); ++r)
            for (int32_t x = 0; x < w; ++x)
                std::memcpy(o + int64_t(r) * stepBytes + 4 * x, &values[size_t(r) * size_t(w) + size_t(x)], 4);
    }
    const float* row(int32_t r) const {
        return reinterpret_cast<const float*>(reinterpret_cast<const char*>(origin) + int64_t(r) * step);
    }
};

std::vector<float> RandomFloats(size_t n, uint32_t seed, float lo = -1000.0f, float hi = 1000.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// ---- Scalar models of the SSE design ---------------------------------------

// The accurate sum: even and odd positions, groups of sixteen in four even
// partials (the first starting from E) and one odd partial.
double ModelAccurateSse(const FloatImage& img, int32_t w, int32_t h) {
    double e = 0, o = 0;
    const int32_t m = w / 2, groups = m / 8;
    for (int32_t r = 0; r < h; ++r) {
        const float* f = img.row(r);
        if (groups > 0) {
            double p[4][2] = {{e, 0}, {0, 0}, {0, 0}, {0, 0}}, q[2] = {o, 0};
            for (int32_t g = 0; g < groups; ++g, f += 16) {
                for (int j = 0; j < 4; ++j) {
                    p[j][0] += double(f[4 * j]);
                    p[j][1] += double(f[4 * j + 2]);
                }
                for (int lane = 0; lane < 2; ++lane)
                    q[lane] =
                        (((q[lane] + double(f[1 + 2 * lane])) + double(f[5 + 2 * lane])) + double(f[9 + 2 * lane])) +
                        double(f[13 + 2 * lane]);
            }
            double t[2];
            for (int lane = 0; lane < 2; ++lane) t[lane] = (p[0][lane] + p[1][lane]) + (p[2][lane] + p[3][lane]);
            e = t[0] + t[1];
            o = q[0] + q[1];
        }
        for (int32_t j = 8 * groups; j < m; ++j, f += 2) {
            e += double(f[0]);
            o += double(f[1]);
        }
        if (w & 1) e += double(f[0]);
    }
    return o + e;
}

// The fast sum: four 4-lane float partials per row (the peel of a 4-byte
// aligned row puts two elements into A1 and one into A2), folded as
// (A1 + A2) + (A3 + A4), the halves added into two doubles.
double ModelFastSse(const FloatImage& img, int32_t w, int32_t h) {
    double d0 = 0, d1 = 0;
    for (int32_t r = 0; r < h; ++r) {
        const float* p = img.row(r);
        float a[4][4] = {};
        int32_t i = 0;
        const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
        auto add = [&](int part, int lane, int32_t idx) { a[part][lane] += p[idx]; };
        if (addr % 4 != 0) {
            for (; w - i >= 4; i += 4)
                for (int l = 0; l < 4; ++l) add(0, l, i + l);
        } else {
            if (addr % 16 != 0) {
                const int32_t k = int32_t(16 - addr % 16) / 4;
                if (w >= k) {
                    if (k >= 2) {
                        add(0, 0, i);
                        add(0, 1, i + 1);
                        i += 2;
                    }
                    if (k & 1) add(1, 0, i++);
                }
            }
            for (; w - i >= 16; i += 16)
                for (int part = 0; part < 4; ++part)
                    for (int l = 0; l < 4; ++l) add(part, l, i + 4 * part + l);
            if (w - i >= 8) {
                for (int l = 0; l < 4; ++l) add(0, l, i + l);
                for (int l = 0; l < 4; ++l) add(1, l, i + 4 + l);
                i += 8;
            }
            if (w - i >= 4) {
                for (int l = 0; l < 4; ++l) add(2, l, i + l);
                i += 4;
            }
        }
        if (w - i >= 2) {
            add(3, 0, i);
            add(3, 1, i + 1);
            i += 2;
        }
        if (w - i >= 1) add(2, 0, i);
        float s[4];
        for (int l = 0; l < 4; ++l) s[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
        d0 += double(s[0] + s[2]);
        d1 += double(s[1] + s[3]);
    }
    return d0 + d1;
}

uint64_t Bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}

class StatsTest : public PrimBuildTest {
protected:
    bool sseDesign() const { return build() <= 1; }
};

TEST_P(StatsTest, MinMaxOfFiniteDataEqualsAPlainScan) {
    auto minmax = PRIM_VARIANTS(primMinMax32fC1)[build()];
    for (int32_t w = 1; w <= 40; ++w) {
        // Byte offsets 1 to 3 put the row off the 4-byte grid.
        for (size_t off = 0; off < 64; off += off < 4 ? 1 : 4) {
            for (int stepKind = 0; stepKind < 3; ++stepKind) {
                const int32_t h = 4;
                const std::vector<float> v = RandomFloats(size_t(w) * h, uint32_t(w * 100 + off));
                const int32_t step = stepKind == 0 ? 4 * w + 12 : stepKind == 1 ? 0 : -(4 * w + 4);
                FloatImage img(w, h, step, off, v);
                float want[2] = {kInf, -kInf};
                for (int32_t r = 0; r < (stepKind == 1 ? 1 : h); ++r)
                    for (int32_t x = 0; x < w; ++x) {
                        want[0] = std::min(want[0], v[size_t(r * w + x)]);
                        want[1] = std::max(want[1], v[size_t(r * w + x)]);
                    }
                float mn = 0, mx = 0;
                ASSERT_EQ(minmax(img.origin, step, PrimSize{w, h}, &mn, &mx), kPrimOk);
                ASSERT_EQ(mn, want[0]) << "w " << w << " +" << off << " step " << step;
                ASSERT_EQ(mx, want[1]) << "w " << w << " +" << off << " step " << step;
            }
        }
    }
}

// The differences between the designs (SSE: SSSE3, SSE4; AVX: AVX, AVX2,
// AVX-512) at infinities and NaN.
TEST_P(StatsTest, MinMaxInfinityAndNaNByDesign) {
    auto minmax = PRIM_VARIANTS(primMinMax32fC1)[build()];
    auto run = [&](int32_t w, int32_t h, const std::vector<float>& v, float* mn, float* mx) {
        FloatImage img(w, h, 4 * w, 0, v);
        ASSERT_EQ(minmax(img.origin, 4 * w, PrimSize{w, h}, mn, mx), kPrimOk);
    };
    float mn, mx;
    for (int32_t w : {5, 10, 11, 40}) {
        run(w, 2, std::vector<float>(size_t(2 * w), kInf), &mn, &mx);
        EXPECT_EQ(mx, kInf);
        EXPECT_EQ(mn, sseDesign() || w >= 11 ? kMaxF : kInf) << w;
        run(w, 2, std::vector<float>(size_t(2 * w), -kInf), &mn, &mx);
        EXPECT_EQ(mn, -kInf);
        EXPECT_EQ(mx, sseDesign() || w >= 11 ? -kMaxF : -kInf) << w;
    }
    // The extremes reach -MAXF and +MAXF in the first row: the AVX design stops
    // reading there, the SSE design still meets the second row's -inf.
    for (int32_t w : {4, 16}) {
        std::vector<float> v(size_t(2 * w), 1.0f);
        v[0] = -kMaxF;
        v[1] = kMaxF;
        v[size_t(w) + 2] = -kInf;
        run(w, 2, v, &mn, &mx);
        EXPECT_EQ(mn, sseDesign() ? -kInf : -kMaxF) << w;
        EXPECT_EQ(mx, kMaxF);
    }
    // A 1x1 NaN: the seeds in the SSE design, NaN in the AVX design.
    run(1, 1, {kNaN}, &mn, &mx);
    if (sseDesign()) {
        EXPECT_EQ(mn, kMaxF);
        EXPECT_EQ(mx, -kMaxF);
    } else {
        EXPECT_TRUE(std::isnan(mn) && std::isnan(mx));
        // A NaN first element of any image gives NaN for both.
        std::vector<float> v = RandomFloats(60, 3);
        v[0] = kNaN;
        run(20, 3, v, &mn, &mx);
        EXPECT_TRUE(std::isnan(mn) && std::isnan(mx));
        // Elsewhere a NaN is never a result.
        for (size_t at : {1, 7, 15, 31, 59}) {
            v = RandomFloats(60, 4);
            v[at] = kNaN;
            for (int32_t w : {6, 12, 20}) {
                run(w, int32_t(60 / size_t(w)), v, &mn, &mx);
                EXPECT_FALSE(std::isnan(mn) || std::isnan(mx)) << at << " " << w;
            }
        }
    }
}

TEST_P(StatsTest, ChecksWriteNothing) {
    auto minmax = PRIM_VARIANTS(primMinMax32fC1)[build()];
    auto sum = PRIM_VARIANTS(primSum32fC1)[build()];
    const float one = 1.0f;
    float mn = 7, mx = 7;
    double s = 7;
    EXPECT_EQ(minmax(nullptr, 4, PrimSize{0, 1}, &mn, &mx), kPrimErrNullPointer);
    EXPECT_EQ(minmax(&one, 4, PrimSize{1, 1}, nullptr, &mx), kPrimErrNullPointer);
    EXPECT_EQ(minmax(&one, 4, PrimSize{1, 1}, &mn, nullptr), kPrimErrNullPointer);
    EXPECT_EQ(minmax(&one, 4, PrimSize{0, 1}, &mn, &mx), kPrimErrSize);
    EXPECT_EQ(minmax(&one, 4, PrimSize{1, -1}, &mn, &mx), kPrimErrSize);
    EXPECT_EQ(sum(nullptr, 4, PrimSize{0, 1}, &s, 1), kPrimErrNullPointer);
    EXPECT_EQ(sum(&one, 4, PrimSize{1, 1}, nullptr, 2), kPrimErrNullPointer);
    EXPECT_EQ(sum(&one, 4, PrimSize{1, 0}, &s, 2), kPrimErrSize);
    EXPECT_EQ(mn, 7);
    EXPECT_EQ(mx, 7);
    EXPECT_EQ(s, 7);
}

TEST_P(StatsTest, SumEdges) {
    auto sum = PRIM_VARIANTS(primSum32fC1)[build()];
    double s = 0;
    const float x = 2.75f;
    for (int hint : {1, 2}) {
        ASSERT_EQ(sum(&x, 4, PrimSize{1, 1}, &s, hint), kPrimOk);
        EXPECT_EQ(s, 2.75);
    }
    // 32 x 2e38 in one row: about 6.4e39 in double, +inf in single precision.
    const std::vector<float> big(32, 2e38f);
    ASSERT_EQ(sum(big.data(), 128, PrimSize{32, 1}, &s, 2), kPrimOk);
    EXPECT_NEAR(s, 6.4e39, 1e33);
    ASSERT_EQ(sum(big.data(), 128, PrimSize{32, 1}, &s, 1), kPrimOk);
    EXPECT_EQ(s, std::numeric_limits<double>::infinity());
    // A NaN anywhere gives NaN for both hints.
    for (size_t at : {0, 5, 17, 99}) {
        std::vector<float> v = RandomFloats(100, 8);
        v[at] = kNaN;
        for (int hint : {1, 2}) {
            for (int32_t w : {10, 20, 100}) {
                ASSERT_EQ(sum(v.data(), 4 * w, PrimSize{w, 100 / w}, &s, hint), kPrimOk);
                EXPECT_TRUE(std::isnan(s)) << at << " hint " << hint << " w " << w;
            }
        }
    }
    // Any hint but 2 is the fast method.
    const std::vector<float> v = RandomFloats(37 * 5, 9);
    double fast = 0;
    ASSERT_EQ(sum(v.data(), 4 * 37, PrimSize{37, 5}, &fast, 1), kPrimOk);
    for (int hint : {0, 3, -1, 1000}) {
        ASSERT_EQ(sum(v.data(), 4 * 37, PrimSize{37, 5}, &s, hint), kPrimOk);
        EXPECT_EQ(Bits(s), Bits(fast)) << hint;
    }
}

// More than 2^24 ones: the accurate sum counts them exactly.
TEST_P(StatsTest, AccurateSumOfManyOnesIsExact) {
    auto sum = PRIM_VARIANTS(primSum32fC1)[build()];
    const int32_t w = 4099, h = 4099;
    const std::vector<float> ones(size_t(w) * h, 1.0f);
    double s = 0;
    ASSERT_EQ(sum(ones.data(), 4 * w, PrimSize{w, h}, &s, 2), kPrimOk);
    EXPECT_EQ(s, double(w) * h);
}

// The SSE design bit for bit against the scalar models; the AVX design within
// a bound of the exact sum, and exactly on small integers.
TEST_P(StatsTest, SumsAgainstModelsAndBounds) {
    auto sum = PRIM_VARIANTS(primSum32fC1)[build()];
    for (int32_t w : {1, 2, 3, 5, 8, 15, 16, 17, 18, 31, 32, 33, 47, 64, 100, 257}) {
        for (size_t off = 0; off < 64; off += 4) {
            for (int32_t step : {4 * w + 36, 0, -(4 * w + 8)}) {
                const int32_t h = 5;
                const std::vector<float> v = RandomFloats(size_t(w) * h, uint32_t(w * 7 + off), -1.0f, 3.0f);
                FloatImage img(w, h, step, off, v);
                long double exact = 0, magnitude = 0;
                for (int32_t r = 0; r < h; ++r)
                    for (int32_t x = 0; x < w; ++x) {
                        exact += img.row(r)[x];
                        magnitude += std::fabs(img.row(r)[x]);
                    }
                double fast = 0, accurate = 0;
                ASSERT_EQ(sum(img.origin, step, PrimSize{w, h}, &fast, 1), kPrimOk);
                ASSERT_EQ(sum(img.origin, step, PrimSize{w, h}, &accurate, 2), kPrimOk);
                if (sseDesign()) {
                    ASSERT_EQ(Bits(fast), Bits(ModelFastSse(img, w, h)))
                        << "w " << w << " +" << off << " step " << step;
                    ASSERT_EQ(Bits(accurate), Bits(ModelAccurateSse(img, w, h))) << "w " << w << " +" << off;
                } else {
                    const double n = double(w) * h;
                    ASSERT_LE(std::fabs(double(accurate - exact)), n * 0x1p-52 * double(magnitude)) << w;
                    const double fastBound = w <= 16 ? n * 0x1p-52 : n * 0x1p-23;
                    ASSERT_LE(std::fabs(double(fast - exact)), fastBound * double(magnitude)) << w << " +" << off;
                }
            }
        }
    }
    // Small integers: every order of addition is exact; rows off the 4-byte
    // grid too.
    for (int32_t w : {7, 16, 17, 40, 333}) {
        for (size_t off : {0, 4, 12, 28, 1, 6}) {
            std::vector<float> v(size_t(w) * 6);
            double want = 0;
            for (size_t i = 0; i < v.size(); ++i) {
                v[i] = float(int(i % 17) - 8);
                want += v[i];
            }
            FloatImage img(w, 6, 4 * w + 4, off, v);
            for (int hint : {1, 2}) {
                double s = 0;
                ASSERT_EQ(sum(img.origin, img.step, PrimSize{w, 6}, &s, hint), kPrimOk);
                EXPECT_EQ(s, want) << w << " +" << off << " hint " << hint;
            }
        }
    }
}

PRIM_INSTANTIATE_BUILDS(StatsTest);

TEST(StatsEntry, DispatchedSum) {
    const std::vector<float> v = {1, 2, 3, 4};
    double s = 0;
    EXPECT_EQ(primSum32fC1(v.data(), 8, PrimSize{2, 2}, &s, 2), kPrimOk);
    EXPECT_EQ(s, 10.0);
}

// ---- The SSE builds' extremum, position, search and channel-sum kernels -----

struct SseStats {
    int build;
    decltype(&primMinKernel32fC3_ssse3) minC3, maxC3, minC4, maxC4, minAC4, maxAC4;
    decltype(&primMinMaxKernel32fC3_ssse3) minmaxC3, minmaxC4, minmaxAC4;
    decltype(&primMinIndexKernel32fC1_ssse3) minIndex, maxIndex;
    decltype(&primRowMinKernel32fC3_ssse3) rowMinC3, rowMaxC3, rowMinC4, rowMaxC4, rowMinAC4, rowMaxAC4;
    decltype(&primFindEqualKernel32f_ssse3) find;
    decltype(&primFindEqualKernel32fC3_ssse3) findC3, findC4;
    decltype(&primSumKernel32fC3_ssse3) sumC3, sumC4, sumAC4;
    decltype(&primMinKernel32fC1_ssse3) minC1, maxC1;
};

#define PRIM_SSE_STATS(sfx, b)                                                                                     \
    SseStats {                                                                                                     \
        b, primMinKernel32fC3_##sfx, primMaxKernel32fC3_##sfx, primMinKernel32fC4_##sfx, primMaxKernel32fC4_##sfx, \
            primMinKernel32fAC4_##sfx, primMaxKernel32fAC4_##sfx, primMinMaxKernel32fC3_##sfx,                     \
            primMinMaxKernel32fC4_##sfx, primMinMaxKernel32fAC4_##sfx, primMinIndexKernel32fC1_##sfx,              \
            primMaxIndexKernel32fC1_##sfx, primRowMinKernel32fC3_##sfx, primRowMaxKernel32fC3_##sfx,               \
            primRowMinKernel32fC4_##sfx, primRowMaxKernel32fC4_##sfx, primRowMinKernel32fAC4_##sfx,                \
            primRowMaxKernel32fAC4_##sfx, primFindEqualKernel32f_##sfx, primFindEqualKernel32fC3_##sfx,            \
            primFindEqualKernel32fC4_##sfx, primSumKernel32fC3_##sfx, primSumKernel32fC4_##sfx,                    \
            primSumKernel32fAC4_##sfx, primMinKernel32fC1_##sfx, primMaxKernel32fC1_##sfx                          \
    }

class SseStatsTest : public ::testing::TestWithParam<SseStats> {
protected:
    void SetUp() override {
        if (!primTestBuildAvailable(GetParam().build)) GTEST_SKIP();
    }
};

TEST_P(SseStatsTest, ChannelExtremesAndSumsEqualAPlainScan) {
    const SseStats& k = GetParam();
    for (int channels : {3, 4}) {
        for (int alpha = 0; alpha < (channels == 4 ? 2 : 1); ++alpha) {
            const int out = alpha ? 3 : channels;
            for (int32_t w = 1; w <= (channels == 3 ? 5 : 3); ++w) {
                for (size_t off = 0; off < 16; off += 4) {
                    const int32_t h = 3, rowFloats = channels * w;
                    // Small integers so that the channel sums are exact; an
                    // AC4 alpha of NaN or infinity must never count.
                    std::vector<float> v(size_t(rowFloats) * h);
                    for (size_t i = 0; i < v.size(); ++i) {
                        v[i] = float(int((i * 37 + off) % 23) - 11);
                        if (alpha && i % 4 == 3) v[i] = (i / 4) % 2 ? kNaN : -kInf;
                    }
                    FloatImage img(rowFloats, h, 4 * rowFloats + 8, off, v);
                    float wantMin[4] = {kInf, kInf, kInf, kInf}, wantMax[4] = {-kInf, -kInf, -kInf, -kInf};
                    double wantSum[4] = {0, 0, 0, 0};
                    for (int32_t r = 0; r < h; ++r)
                        for (int32_t x = 0; x < w; ++x)
                            for (int c = 0; c < out; ++c) {
                                const float e = img.row(r)[channels * x + c];
                                wantMin[c] = std::min(wantMin[c], e);
                                wantMax[c] = std::max(wantMax[c], e);
                                wantSum[c] += e;
                            }
                    float mn[4] = {}, mx[4] = {}, mn2[4] = {}, mx2[4] = {}, rmn[4] = {}, rmx[4] = {};
                    double s[4] = {};
                    if (channels == 3) {
                        k.minC3(img.origin, img.step, w, h, mn);
                        k.maxC3(img.origin, img.step, w, h, mx);
                        k.minmaxC3(img.origin, img.step, w, h, mn2, mx2);
                        k.sumC3(img.origin, img.step, w, h, s);
                        k.rowMinC3(img.origin, w, rmn);
                        k.rowMaxC3(img.origin, w, rmx);
                    } else {
                        (alpha ? k.minAC4 : k.minC4)(img.origin, img.step, w, h, mn);
                        (alpha ? k.maxAC4 : k.maxC4)(img.origin, img.step, w, h, mx);
                        (alpha ? k.minmaxAC4 : k.minmaxC4)(img.origin, img.step, w, h, mn2, mx2);
                        (alpha ? k.sumAC4 : k.sumC4)(img.origin, img.step, w, h, s);
                        (alpha ? k.rowMinAC4 : k.rowMinC4)(img.origin, w, rmn);
                        (alpha ? k.rowMaxAC4 : k.rowMaxC4)(img.origin, w, rmx);
                    }
                    for (int c = 0; c < out; ++c) {
                        ASSERT_EQ(mn[c], wantMin[c])
                            << channels << (alpha ? "A" : "") << " w " << w << " +" << off << " c" << c;
                        ASSERT_EQ(mx[c], wantMax[c]);
                        ASSERT_EQ(mn2[c], wantMin[c]);
                        ASSERT_EQ(mx2[c], wantMax[c]);
                        ASSERT_EQ(s[c], wantSum[c]);
                        float rowMin = kInf, rowMax = -kInf;
                        for (int32_t x = 0; x < w; ++x) {
                            rowMin = std::min(rowMin, img.row(0)[channels * x + c]);
                            rowMax = std::max(rowMax, img.row(0)[channels * x + c]);
                        }
                        ASSERT_EQ(rmn[c], rowMin);
                        ASSERT_EQ(rmx[c], rowMax);
                    }
                }
            }
        }
    }
}

TEST_P(SseStatsTest, WidthZeroLeavesSeedsAndZeroSums) {
    const SseStats& k = GetParam();
    const float data[16] = {};
    float mn[4], mx[4];
    double s[4] = {9, 9, 9, 9};
    k.minmaxC4(data, 64, 0, 2, mn, mx);
    k.sumC3(data, 64, 0, 2, s);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(mn[c], kMaxF);
        EXPECT_EQ(mx[c], -kMaxF);
    }
    for (int c = 0; c < 3; ++c) EXPECT_EQ(s[c], 0.0);
    float one;
    k.minC1(data, 64, 0, 1, &one);
    EXPECT_EQ(one, kMaxF);
}

TEST_P(SseStatsTest, PositionsOfTheExtremes) {
    const SseStats& k = GetParam();
    const int32_t w = 13, h = 7;
    std::vector<float> v = RandomFloats(size_t(w) * h, 12, 0.0f, 100.0f);
    v[3 * w + 9] = -5.0f;  // equal minima in rows 3 and 5: the topmost wins
    v[5 * w + 2] = -5.0f;
    v[4 * w + 1] = 200.0f;  // equal maxima in one row: the leftmost wins
    v[4 * w + 11] = 200.0f;
    for (size_t off : {0, 4, 8, 12}) {
        FloatImage img(w, h, 4 * w + 4, off, v);
        float value = 0;
        int32_t x = -1, y = -1;
        k.minIndex(img.origin, img.step, w, h, &value, &x, &y);
        EXPECT_EQ(value, -5.0f);
        EXPECT_EQ(y, 3);
        EXPECT_EQ(x, 9);
        k.maxIndex(img.origin, img.step, w, h, &value, &x, &y);
        EXPECT_EQ(value, 200.0f);
        EXPECT_EQ(y, 4);
        EXPECT_EQ(x, 1);
    }
    // +inf only: no element holds the seed, so x is the width.
    const std::vector<float> inf(size_t(w) * 2, kInf);
    FloatImage img(w, 2, 4 * w, 0, inf);
    float value = 0;
    int32_t x = -1, y = -1;
    k.minIndex(img.origin, img.step, w, 2, &value, &x, &y);
    EXPECT_EQ(value, kMaxF);
    EXPECT_EQ(x, w);
    EXPECT_EQ(y, 0);
}

TEST_P(SseStatsTest, FindEqual) {
    const SseStats& k = GetParam();
    std::vector<float> row(64);
    for (int i = 0; i < 64; ++i) row[size_t(i)] = float(i);
    row[0] = -0.0f;
    row[40] = kNaN;
    for (int start = 0; start < 8; ++start) {
        const float* p = row.data() + start;
        const int32_t n = 50 - start;
        EXPECT_EQ(k.find(p, n, 33.0f), 33 - start);
        EXPECT_EQ(k.find(p, n, 1000.0f), n);
        EXPECT_EQ(k.find(p, n, kNaN), n);
        if (start == 0) {
            EXPECT_EQ(k.find(p, n, 0.0f), 0);  // -0 matches +0
        }
        int32_t idx = -1;
        const float target = float(3 * 5 + start), nan = kNaN, zero = 0.0f;
        k.findC3(p, 16, &target, &idx);
        EXPECT_EQ(idx, 5);
        k.findC4(p, 12, &nan, &idx);
        EXPECT_EQ(idx, 12);
        k.findC3(row.data(), 10, &zero, &idx);
        EXPECT_EQ(idx, 0);
        k.findC4(p, 0, &target, &idx);
        EXPECT_EQ(idx, 0);
    }
}

// All-1.0 rows of up to 2^22 pixels sum exactly in every channel.
TEST_P(SseStatsTest, LongRowsOfOnesSumExactly) {
    const SseStats& k = GetParam();
    for (int channels : {3, 4}) {
        const int32_t w = 1 << 22, h = 2;
        std::vector<float> v(size_t(channels) * size_t(w) * h, 1.0f);
        double s[4] = {};
        (channels == 3 ? k.sumC3 : k.sumC4)(v.data(), 4 * channels * w, w, h, s);
        for (int c = 0; c < channels; ++c) EXPECT_EQ(s[c], double(w) * h) << channels;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, SseStatsTest, ::testing::Values(PRIM_SSE_STATS(ssse3, 0), PRIM_SSE_STATS(sse4, 1)),
                         [](const ::testing::TestParamInfo<SseStats>& i) {
                             return std::string(PrimBuildSuffix(i.param.build));
                         });

}  // namespace
