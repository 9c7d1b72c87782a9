// The Wiener blend, the bordered Wiener filter and the adaptive 3 x 3
// smoothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "prims/deconv/prim_deconv_internal.h"
#include "prims/prims.h"
#include "stages/noise_reduction.h"
#include "stages/adaptive_smoothing.h"
#include "stages/wiener_denoise.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;

// A plane with room beyond its width in every row, so that writes past the
// last column would show.
struct Plane {
    std::vector<float> data;
    int32_t w, h, stride;
    Plane(int32_t width, int32_t height, float fill = 0.0f)
        : data(size_t(width + 5) * height, fill), w(width), h(height), stride(width + 5) {}
    float& at(int x, int y) { return data[size_t(y) * stride + x]; }
    PlaneView view() { return PlaneView{data.data(), uint64_t(w), uint64_t(h), stride * 4, false}; }
    float* ptr(int x, int y) { return &at(x, y); }
    void noise(uint32_t seed, float lo, float hi) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(lo, hi);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) at(x, y) = d(rng);
    }
};

// Two passes run straight on the primitive with a given noise, averaged.
std::vector<float> AveragedPasses(Plane& src, float noiseA, float noiseB) {
    const PrimSize roi{src.w - 4, src.h - 4};
    int32_t size = 0;
    EXPECT_EQ(primWienerGetBufferSize(roi, {2, 2}, 1, &size), 0);
    std::vector<uint8_t> buffer(size_t(std::max(size, 1)));
    Plane a(src.w, src.h), b(src.w, src.h);
    EXPECT_EQ(primWienerRun32fC1(src.ptr(2, 2), src.stride * 4, a.ptr(2, 2), a.stride * 4, roi, {2, 2}, {0, 0}, &noiseA,
                                 buffer.data()),
              0);
    EXPECT_EQ(primWienerRun32fC1(src.ptr(2, 2), src.stride * 4, b.ptr(2, 2), b.stride * 4, roi, {2, 2}, {1, 1}, &noiseB,
                                 buffer.data()),
              0);
    std::vector<float> out;
    for (int y = 2; y < src.h - 2; ++y)
        for (int x = 2; x < src.w - 2; ++x) out.push_back((b.at(x, y) + a.at(x, y)) * 0.5f);
    return out;
}

float Estimate(Plane& src) {
    const PrimSize roi{src.w - 4, src.h - 4};
    int32_t size = 0;
    primWienerGetBufferSize(roi, {2, 2}, 1, &size);
    std::vector<uint8_t> buffer(size_t(std::max(size, 1)));
    Plane scratch(src.w, src.h);
    float noise = 0.0f;
    EXPECT_EQ(primWienerRun32fC1(src.ptr(2, 2), src.stride * 4, scratch.ptr(2, 2), scratch.stride * 4, roi, {2, 2},
                                 {0, 0}, &noise, buffer.data()),
              0);
    return noise;
}

std::vector<float> Region(Plane& p, int inset) {
    std::vector<float> out;
    for (int y = inset; y < p.h - inset; ++y)
        for (int x = inset; x < p.w - inset; ++x) out.push_back(p.at(x, y));
    return out;
}

bool FrameEqual(Plane& a, Plane& b, int m) {
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x) {
            const bool frame = x < m || y < m || x >= a.w - m || y >= a.h - m;
            if (frame && Bits(a.at(x, y)) != Bits(b.at(x, y))) return false;
        }
    return true;
}

TEST(WienerBlendTest, NoiseEstimateScalingAndWeights) {
    Plane original(40, 30);
    original.noise(21, 0.3f, 0.5f);
    const float e = Estimate(original);
    ASSERT_GT(e, 0.0f);
    struct Case {
        const char* name;
        float noise, weight, k;
        float noiseA, noiseB;  // what the two passes must have used
        int budget = 0;        // threads (0: the machine's)
        int startLimit = -1;   // threads that may start (-1: any)
    } const cases[] = {
        {"estimate quartered", 0.0f, 1.0f, 0.25f, 0.25f * e, 0.25f * e},
        {"estimate unscaled", 0.0f, 1.0f, 1.0f, 0.0f, e},
        {"fixed noise", 0.02f, 1.0f, 0.25f, 0.02f, 0.02f, 4},
        {"fixed noise, one thread", 0.02f, 1.0f, 0.25f, 0.02f, 0.02f, 1},
        {"fixed noise, no thread starts", 0.02f, 1.0f, 0.25f, 0.02f, 0.02f, 4, 0},
        // So small that the first pass estimates it: the second takes that estimate.
        {"noise below the estimating threshold", 1e-8f, 1.0f, 0.25f, 1e-8f, e, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plane src = original, s1(40, 30, 9.0f), s2(40, 30, 9.0f);
        {
            ScopedBudget budget(c.budget);
            ScopedStartLimit limit(c.startLimit);
            ASSERT_EQ(WienerDenoiseBlend(src.view(), s1.view(), s2.view(), c.noise, c.weight, c.k), 0);
        }
        EXPECT_EQ(Region(src, 2), AveragedPasses(original, c.noiseA, c.noiseB));
        EXPECT_TRUE(FrameEqual(src, original, 2));
        // Scratch planes are written only inside the region.
        EXPECT_EQ(s1.at(1, 1), 9.0f);
        EXPECT_EQ(s2.at(39, 29), 9.0f);
    }
    // w = 0 keeps the source; w = 0.5 lies halfway.
    Plane keep = original, s1(40, 30), s2(40, 30);
    ASSERT_EQ(WienerDenoiseBlend(keep.view(), s1.view(), s2.view(), 0.0f, 0.0f, 0.25f), 0);
    EXPECT_EQ(Region(keep, 0), Region(original, 0));
    Plane half = original;
    ASSERT_EQ(WienerDenoiseBlend(half.view(), s1.view(), s2.view(), 0.0f, 0.5f, 0.25f), 0);
    const std::vector<float> avg = AveragedPasses(original, 0.25f * e, 0.25f * e);
    const std::vector<float> was = Region(original, 2), got = Region(half, 2);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], 0.5f * avg[i] + 0.5f * was[i], 1e-6f);
}

// A plane flat to within a few units in the last place (a clipped
// highlight): the float sums' rounding makes the estimate far more than any
// region's variance can be. Every estimating blend still filters, and keeps
// every value within the plane's range.
TEST(WienerBlendTest, AFlatPlaneEstimatesPastAnyNoiseAndStillBlends) {
    const float level = 0.9f;
    Plane original(64, 48);
    std::mt19937 rng(5);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            float v = level;
            for (uint32_t k = rng() % 4; k > 0; --k) v = std::nextafter(v, 2.0f);
            original.at(x, y) = v;
        }
    const std::vector<float> values = Region(original, 0);
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    ASSERT_GE(Estimate(original), 1.0f) << "no rounding to show";
    for (const float k : {1.0f, 0.5f, 0.25f}) {
        SCOPED_TRACE(k);
        Plane src = original, s1(64, 48), s2(64, 48);
        ASSERT_EQ(WienerDenoiseBlend(src.view(), s1.view(), s2.view(), 0.0f, 1.0f, k), 0);
        for (const float v : Region(src, 0)) ASSERT_TRUE(v >= *lo && v <= *hi) << v;
    }
}

TEST(WienerBlendTest, FailuresChangeNoPlane) {
    Plane original(40, 30);
    original.noise(4, 0.0f, 1.0f);
    struct Case {
        const char* name;
        int32_t width;
        float noise, k;
        StatusCode expected;
    } const cases[] = {
        // Nothing inside the two-pixel frame: nothing to denoise.
        {"four pixels wide", 4, 0.0f, 0.25f, 0},
        {"estimate times k of 1 or more", 40, 0.0f, 1.0e6f, kPrimErrNoiseValue},
        {"fixed noise of 1", 40, 1.0f, 0.25f, kPrimErrNoiseValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plane src = original, s1(40, 30, 9.0f), s2(40, 30, 9.0f);
        PlaneView v = src.view(), v1 = s1.view(), v2 = s2.view();
        v.mWidth = v1.mWidth = v2.mWidth = uint64_t(c.width);
        EXPECT_EQ(WienerDenoiseBlend(v, v1, v2, c.noise, 1.0f, c.k), c.expected);
        EXPECT_EQ(src.data, original.data);
        if (c.width == 4) {
            EXPECT_TRUE(std::all_of(s1.data.begin(), s1.data.end(), [](float f) { return f == 9.0f; }));
            EXPECT_TRUE(std::all_of(s2.data.begin(), s2.data.end(), [](float f) { return f == 9.0f; }));
        }
    }
}

TEST(WienerBorderTest, FrameIsCopiedAndInsideIsTheCentredFilter) {
    Plane src(30, 24);
    src.noise(8, 0.2f, 0.6f);
    for (int m : {3, 4}) {
        SCOPED_TRACE(m);
        Plane dst(30, 24, -1.0f);
        ASSERT_EQ(WienerFilterWithBorder(src.view(), dst.view(), m, 0.0f), 0);
        EXPECT_TRUE(FrameEqual(dst, src, m));
        // Inside: the primitive over the centred window.
        const PrimSize roi{30 - 2 * m, 24 - 2 * m};
        int32_t size = 0;
        ASSERT_EQ(primWienerGetBufferSize(roi, {m, m}, 1, &size), 0);
        std::vector<uint8_t> buffer(size_t(std::max(size, 1)));
        Plane ref(30, 24);
        float noise = 0.0f;
        const int a = (m - 1) / 2;
        ASSERT_EQ(primWienerRun32fC1(src.ptr(m, m), src.stride * 4, ref.ptr(m, m), ref.stride * 4, roi, {m, m}, {a, a},
                                     &noise, buffer.data()),
                  0);
        EXPECT_EQ(Region(dst, m), Region(ref, m));
        EXPECT_NE(Region(dst, m), Region(src, m));
    }
    // A noise the filter refuses: its status, and the whole plane the copy.
    Plane refused(30, 24, -1.0f);
    EXPECT_EQ(WienerFilterWithBorder(src.view(), refused.view(), 3, 1.0f), kPrimErrNoiseValue);
    EXPECT_EQ(Region(refused, 0), Region(src, 0));
    // Too small for the mask: nothing inside the frame, the copy.
    Plane small(6, 6);
    small.noise(2, 0.0f, 1.0f);
    Plane dst(6, 6, -1.0f);
    EXPECT_EQ(WienerFilterWithBorder(small.view(), dst.view(), 3, 0.0f), 0);
    EXPECT_EQ(Region(dst, 0), Region(small, 0));
}

// The plane-wide steps split their rows over the budget, the two passes of a
// blend run side by side: every budget gives the one-thread bits, on odd
// plane sizes, and so does a budget whose threads cannot start.
TEST(WienerBudgetTest, TheThreadBudgetDoesNotChangeTheResult) {
    struct Size {
        int32_t w, h;
    } const sizes[] = {{37, 211}, {131, 97}};
    for (const Size& size : sizes) {
        Plane original(size.w, size.h);
        original.noise(uint32_t(size.w), 0.1f, 0.9f);
        // Blends (estimate scaled, fixed noise, weight below 1) and bordered
        // filters (masks 3 and 4), each plane's bits at each budget.
        auto run = [&](int budget, int startLimit) {
            ScopedBudget pin(budget);
            ScopedStartLimit limit(startLimit);
            std::vector<std::vector<float>> out;
            // (noise, k): the estimate scaled, a fixed noise, and the first
            // pass estimating for the second.
            const float blends[][2] = {{0.0f, 0.25f}, {0.02f, 0.25f}, {0.0f, 1.0f}};
            for (const auto& [noise, k] : blends)
                for (float weight : {1.0f, 0.6f}) {
                    Plane src = original, s1(size.w, size.h), s2(size.w, size.h);
                    EXPECT_EQ(WienerDenoiseBlend(src.view(), s1.view(), s2.view(), noise, weight, k), 0);
                    out.push_back(src.data);
                }
            for (int m : {3, 4}) {
                Plane dst(size.w, size.h, -1.0f);
                EXPECT_EQ(WienerFilterWithBorder(original.view(), dst.view(), m, 0.0f), 0);
                // The image: its rows' padding may hold the estimate's work.
                out.push_back(Region(dst, 0));
            }
            return out;
        };
        const std::vector<std::vector<float>> one = run(1, -1);
        for (int budget : {2, 3, 8, 0}) {
            SCOPED_TRACE(testing::Message() << size.w << " x " << size.h << ", budget " << budget);
            const std::vector<std::vector<float>> got = budget ? run(budget, -1) : run(8, 0);
            ASSERT_EQ(got.size(), one.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].size(), one[i].size());
                for (size_t k = 0; k < got[i].size(); ++k)
                    ASSERT_EQ(Bits(got[i][k]), Bits(one[i][k])) << "call " << i << ", value " << k;
            }
        }
    }
}

// The widest split of the Wiener tasks since the last take: bands across.
std::atomic<int64_t> gBands{0};
void CountBands(int32_t kind, int64_t, int64_t band, int32_t end) {
    if (kind == 2 && !end) {
        int64_t seen = gBands.load();
        while (band + 1 > seen && !gBands.compare_exchange_weak(seen, band + 1)) {
        }
    }
}
int64_t TakeBands() { return gBands.exchange(0); }

// Passes side by side each split over half the budget, so that the two ask
// for no more threads than it holds; a pass alone (an estimate, or a pass
// after one) takes all of it, and so do colour's two planes, which run one
// after the other.
TEST(WienerBudgetTest, PassesSideBySideShareTheBudget) {
    // 1000 columns: with 16-column multiples, 8 threads take 8 bands, 4 take
    // 4 and 2 take 2.
    Plane original(1004, 60);
    original.noise(3, 0.1f, 0.9f);
    primTestSetWienerTaskHook(CountBands);
    for (int budget : {8, 4}) {
        SCOPED_TRACE(budget);
        ScopedBudget pin(budget);
        Plane src = original, s1(1004, 60), s2(1004, 60);
        TakeBands();
        ASSERT_EQ(WienerDenoiseBlend(src.view(), s1.view(), s2.view(), 0.02f, 1.0f, 0.25f), 0);
        EXPECT_EQ(TakeBands(), budget / 2) << "a known noise's two passes";
        ASSERT_EQ(WienerDenoiseBlend(src.view(), s1.view(), s2.view(), 0.0f, 1.0f, 1.0f), 0);
        EXPECT_EQ(TakeBands(), budget) << "an estimating pass, then the second";

        RawImageContext ctx;
        GivePlanes(ctx, 1008, 60);
        for (int p = 1; p <= 2; ++p)
            for (uint32_t y = 0; y < 60; ++y)
                for (uint32_t x = 0; x < 1008; ++x) At(ctx, ctx.mPlanesA[p], x, y) = float((x * 7 + y * 13 + p) % 17);
        ASSERT_EQ(ColorNoiseReduction(ctx, 1.0f, 4.0f), 0);
        EXPECT_EQ(TakeBands(), budget) << "colour's two planes";
        Plane dst(1008, 60);
        Plane one(1008, 60);
        one.noise(5, 0.1f, 0.9f);
        ASSERT_EQ(WienerFilterWithBorder(one.view(), dst.view(), 4, 0.0f), 0);
        EXPECT_EQ(TakeBands(), budget) << "a plane alone";
    }
    primTestSetWienerTaskHook(nullptr);
}

// The bordered filter's estimate works in the destination's memory and in no
// byte past it: planes about the size that just holds the estimate's rows,
// 16 bytes past a 64-byte boundary, their last row flush against memory that
// must stay as it was.
TEST(WienerBorderTest, TheEstimateStaysInsideTheDestination) {
    constexpr float kGuard = -3.0f;
    ScopedBudget pin(4);
    struct Shape {
        int32_t w, m;
    } const shapes[] = {{40, 3}, {44, 4}, {52, 3}, {61, 4}};
    for (const Shape& s : shapes)
        for (int32_t h = 100; h <= 200; ++h) {
            SCOPED_TRACE(testing::Message() << s.w << " x " << h << ", mask " << s.m);
            Plane src(s.w, h);
            src.noise(uint32_t(h), 0.2f, 0.6f);
            const int32_t stride = s.w + 5;
            std::vector<float> memory(size_t(stride) * h + 80, kGuard);
            const size_t first = (16 - reinterpret_cast<uintptr_t>(memory.data()) / 4 % 16) % 16 + 4;
            float* plane = memory.data() + first;
            const PlaneView dst{plane, uint64_t(s.w), uint64_t(h), stride * 4, false};
            ASSERT_EQ(WienerFilterWithBorder(src.view(), dst, s.m, 0.0f), 0);
            ASSERT_TRUE(std::all_of(memory.begin() + std::ptrdiff_t(first + size_t(stride) * h), memory.end(),
                                    [](float v) { return v == kGuard; }))
                << "written past the plane";
            const PrimSize roi{s.w - 2 * s.m, h - 2 * s.m};
            int32_t size = 0;
            ASSERT_EQ(primWienerGetBufferSize(roi, {s.m, s.m}, 1, &size), 0);
            std::vector<uint8_t> buffer(size_t(std::max(size, 1)));
            Plane ref = src;
            float noise = 0.0f;
            const int a = (s.m - 1) / 2;
            ASSERT_EQ(primWienerRun32fC1(src.ptr(s.m, s.m), src.stride * 4, ref.ptr(s.m, s.m), ref.stride * 4, roi,
                                         {s.m, s.m}, {a, a}, &noise, buffer.data()),
                      0);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < s.w; ++x)
                    ASSERT_EQ(Bits(plane[size_t(y) * stride + x]), Bits(ref.at(x, y))) << x << "," << y;
        }
}

// Threads that took a Wiener pass's range pieces: the first to start one
// holds it until another thread starts one too.
std::mutex gPieceMutex;
std::condition_variable gPieceStarted;
std::set<std::thread::id> gPieceThreads;
void HoldFirstPiece(int32_t kind, int64_t, int64_t, int32_t end) {
    if (kind != 0 || end) return;
    std::unique_lock<std::mutex> lock(gPieceMutex);
    const bool first = gPieceThreads.empty();
    gPieceThreads.insert(std::this_thread::get_id());
    gPieceStarted.notify_all();
    // Bounded, so that a pass on one thread fails instead of hanging.
    if (first) gPieceStarted.wait_for(lock, std::chrono::seconds(20), [] { return gPieceThreads.size() > 1; });
}

// A pass alone runs on the budget's threads, not on the calling one only:
// the bordered filter and a blend's estimating pass.
TEST(WienerBudgetTest, APassAloneRunsOnSeveralThreads) {
    Plane original(300, 120);
    original.noise(9, 0.1f, 0.9f);
    ScopedBudget pin(4);
    primTestSetWienerTaskHook(HoldFirstPiece);
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call == 0 ? "bordered filter" : "estimating blend");
        {
            std::lock_guard<std::mutex> lock(gPieceMutex);
            gPieceThreads.clear();
        }
        Plane src = original, s1(300, 120), s2(300, 120);
        const StatusCode st = call == 0 ? WienerFilterWithBorder(original.view(), s1.view(), 3, 0.0f)
                                        : WienerDenoiseBlend(src.view(), s1.view(), s2.view(), 0.0f, 1.0f, 1.0f);
        ASSERT_EQ(st, 0);
        std::lock_guard<std::mutex> lock(gPieceMutex);
        EXPECT_GT(gPieceThreads.size(), 1u);
    }
    primTestSetWienerTaskHook(nullptr);
}

// Straight from the formula, with exact divisions.
float SmoothModel(Plane& p, int x, int y, float s) {
    auto v = [&](int dx, int dy) { return p.at(std::clamp(x + dx, 0, p.w - 1), std::clamp(y + dy, 0, p.h - 1)); };
    auto middle3 = [](std::vector<float> a) {
        std::sort(a.begin(), a.end());
        return a[1] + a[2] + a[3];
    };
    const float C = v(0, 0);
    const float P = middle3({v(0, -1), v(-1, 0), C, v(1, 0), v(0, 1)});
    const float X = middle3({v(-1, -1), v(1, -1), C, v(-1, 1), v(1, 1)});
    const float I = ((4 * C + P * 0.6666667f) + X * 0.33333334f) * 0.14285715f;
    const float a[4] = {(v(-1, -1) + v(1, 1)) / 2, (v(0, -1) + v(0, 1)) / 2, (v(1, -1) + v(-1, 1)) / 2,
                        (v(-1, 0) + v(1, 0)) / 2};
    const float eps = 6.1038882e-5f;
    float q = 1 / (std::fabs(C - I) + eps), sum = q * C;
    for (float ak : a) {
        const float w = 1 / (std::fabs(ak - I) + eps);
        q += w;
        sum += w * ak;
    }
    const float out = C + std::min(s, 1.0f) * (sum / q - C);
    return out > 0 ? out : 0.0f;
}

void ExpectModel(Plane& src, Plane& dst, float s) {
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            const float m = SmoothModel(src, x, y, s);
            ASSERT_NEAR(dst.at(x, y), m, 1e-3f * std::max(std::fabs(m), 1e-3f)) << x << "," << y;
        }
}

TEST(AdaptiveSmoothTest, ConstantPlaneStaysForEveryStrength) {
    for (float s : {0.0f, 0.3f, 1.0f, 2.0f}) {
        Plane src(23, 9, 0.4375f), dst(23, 9, -5.0f);
        ASSERT_EQ(AdaptiveSmooth3x3(src.view(), dst.view(), s), 0);
        // Exact but for the approximate reciprocals.
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 23; ++x) ASSERT_NEAR(dst.at(x, y), 0.4375f, 0.4375f * 1e-6f) << s;
    }
}

TEST(AdaptiveSmoothTest, LoneOutlierIsPulledInAndItsNeighboursStay) {
    Plane src(9, 9), dst(9, 9, -1.0f);
    src.at(4, 4) = 1.0f;
    ASSERT_EQ(AdaptiveSmooth3x3(src.view(), dst.view(), 1.0f), 0);
    EXPECT_NEAR(dst.at(4, 4), 0.25f, 0.25e-3f);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (dx || dy) {
                // 0.5 / 65534 for the direct neighbours, less for the diagonal ones.
                EXPECT_LE(dst.at(4 + dx, 4 + dy), 1.53e-5f) << dx << "," << dy;
                EXPECT_NEAR(dst.at(4 + dx, 4 + dy), SmoothModel(src, 4 + dx, 4 + dy, 1.0f), 1.6e-8f);
            }
}

TEST(AdaptiveSmoothTest, StrengthZeroKeepsValuesAndClearsNegatives) {
    Plane src(13, 7), dst(13, 7), one(13, 7), two(13, 7);
    src.noise(6, -0.5f, 1.0f);
    ASSERT_EQ(AdaptiveSmooth3x3(src.view(), dst.view(), 0.0f), 0);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) ASSERT_EQ(dst.at(x, y), std::max(src.at(x, y), 0.0f));
    ASSERT_EQ(AdaptiveSmooth3x3(src.view(), one.view(), 1.0f), 0);
    ASSERT_EQ(AdaptiveSmooth3x3(src.view(), two.view(), 2.0f), 0);
    EXPECT_EQ(one.data, two.data);
}

TEST(AdaptiveSmoothTest, NaNBecomesZero) {
    Plane src(8, 8, 0.5f), dst(8, 8, -1.0f);
    src.at(3, 3) = NAN;
    ASSERT_EQ(AdaptiveSmooth3x3(src.view(), dst.view(), 1.0f), 0);
    EXPECT_EQ(dst.at(3, 3), 0.0f);
}

// Edges, corners, widths that are not a multiple of four, and strips of
// every kind, against the model.
TEST(AdaptiveSmoothTest, EdgesAndStripsFollowTheModel) {
    struct Case {
        int w, h, threads;
    } const cases[] = {{1, 1, 1}, {2, 5, 1}, {7, 3, 8}, {13, 11, 3}, {37, 20, 4}, {64, 9, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " on " << c.threads);
        ScopedBudget budget(c.threads);
        Plane src(c.w, c.h), dst(c.w, c.h, -7.0f);
        src.noise(uint32_t(c.w * 100 + c.h), 0.0f, 1.0f);
        for (int y = 0; y < c.h; ++y) src.at(c.w / 2, y) += 3.0f;  // an edge
        ASSERT_EQ(AdaptiveSmooth3x3(src.view(), dst.view(), 0.8f), 0);
        ExpectModel(src, dst, 0.8f);
        // The padding beyond the last column is not written.
        for (int y = 0; y < c.h; ++y) ASSERT_EQ(dst.at(c.w, y), -7.0f);
    }
}

TEST(AdaptiveSmoothTest, ThreadThatCannotStartGivesMinusOneAndTheLastStripIsDone) {
    ScopedBudget budget(4);
    ScopedStartLimit limit(1);
    Plane src(16, 16), dst(16, 16, -7.0f);
    src.noise(1, 0.0f, 1.0f);
    EXPECT_EQ(AdaptiveSmooth3x3(src.view(), dst.view(), 1.0f), kStatusOutOfMemory);
    for (int y = 12; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_NE(dst.at(x, y), -7.0f);
}

}  // namespace
