// The lens steps on a 24-megapixel RGB image: the warp through its shared-
// planes path (distortion only) and its per-plane path (distortion with
// aberration), and the vignetting, on one thread and on the whole budget;
// beside them memcpy over the image's size and the tests' double-precision
// reference warp on one thread.
#include <benchmark/benchmark.h>

#include <cstring>

#include "camera/lens_vignette.h"
#include "camera/lens_warp.h"
#include "platform/os/thread_budget.h"
#include "tests/camera/lens_warp_reference.h"

namespace {

constexpr uint32_t kWidth = 6000, kHeight = 4000;

const RgbImage& Source() {
    static const RgbImage* const image = [] {
        auto* i = new RgbImage(kWidth, kHeight);
        FillTexture(*i, 3);
        return i;
    }();
    return *image;
}

int Threads(const benchmark::State& state) { return state.range(0) > 0 ? int(state.range(0)) : GetThreadBudget(); }

void Report(benchmark::State& state, uint64_t pixels, int threads) {
    state.counters["threads"] = threads;
    state.counters["MP/s"] = benchmark::Counter(double(pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

LensWarpRequest Request(bool aberration) {
    LensWarpRequest r;
    r.mPlaneCount = 3;
    r.mKind = 1;
    r.mImageWidth = kWidth;
    r.mImageHeight = kHeight;
    r.mLensScale = 1.0;
    r.mLensScale35 = 35.0;
    const double k[4] = {1.0, -0.06, 0.02, -0.004};
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 4; ++i) r.mRadial[p][i] = k[i];
    if (aberration) {
        r.mRadial[0][0] = 1.0008;
        r.mRadial[2][0] = 0.9993;
    }
    return r;
}

void Warp(benchmark::State& state, bool aberration) {
    const int threads = Threads(state);
    PinnedBudget pin(threads);
    RgbImage out(kWidth, kHeight);
    const PlaneView src = Source().View(), dst = out.View();
    const LensWarpRequest request = Request(aberration);
    int32_t cancel = 0;
    out.CopyFrom(Source());  // the destination's pages exist before the clock runs
    for (auto _ : state)
        if (ApplyLensWarp(&src, &dst, &request, true, &cancel) != 0) state.SkipWithError("warp failed");
    Report(state, uint64_t(kWidth) * kHeight, threads);
}

void BM_LensWarpSharedPlanes(benchmark::State& state) { Warp(state, false); }
BENCHMARK(BM_LensWarpSharedPlanes)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LensWarpPerPlane(benchmark::State& state) { Warp(state, true); }
BENCHMARK(BM_LensWarpPerPlane)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LensVignetting(benchmark::State& state) {
    const int threads = Threads(state);
    PinnedBudget pin(threads);
    RgbImage out(kWidth, kHeight);
    const PlaneView src = Source().View(), dst = out.View();
    LensVignetteModel model{{0.35, 0.1, 0.02, 0.0, 0.0}, 0.5, 0.5};
    int32_t cancel = 0;
    out.CopyFrom(Source());
    for (auto _ : state)
        if (ApplyLensVignetting(&src, &dst, &model, 0, &cancel) != 0) state.SkipWithError("vignetting failed");
    Report(state, uint64_t(kWidth) * kHeight, threads);
}
BENCHMARK(BM_LensVignetting)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// memcpy over the image's bytes, reported in the same pixels per second.
void BM_LensImageMemcpy(benchmark::State& state) {
    RgbImage out(kWidth, kHeight);
    out.CopyFrom(Source());
    for (auto _ : state) {
        std::memcpy(out.samples(), Source().samples(), Source().count() * 2);
        benchmark::ClobberMemory();
    }
    Report(state, uint64_t(kWidth) * kHeight, 1);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Source().count() * 2));
}
BENCHMARK(BM_LensImageMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference is slow: it runs on a strip of the image's width.
void BM_LensReferenceWarp(benchmark::State& state) {
    const uint32_t rows = 200;
    RgbImage strip(kWidth, rows), out(kWidth, rows);
    std::memcpy(strip.samples(), Source().samples(), strip.count() * 2);
    ReferenceWarpModel m;
    const LensWarpRequest r = Request(true);
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 4; ++i) m.radial[p][i] = r.mRadial[p][i];
    for (auto _ : state) ReferenceWarp(strip, m, out);
    Report(state, uint64_t(kWidth) * rows, 1);
}
BENCHMARK(BM_LensReferenceWarp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
