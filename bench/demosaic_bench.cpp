// The demosaic stage on the EOS 30D's real sensor data (8.2 megapixels), each
// method on one thread and on every core, beside LibRaw's AHD interpolation
// of the same file with as many OpenMP threads.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <omp.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "core/raw_image_context.h"
#include "platform/os/thread_budget.h"
#include "prims/prims.h"
#include "stages/demosaic.h"

namespace {

// The camera's CFA as LibRaw unpacks it, black subtracted and scaled to
// 0..65535 as the loader leaves it, with the crop two pixels in from the
// raw edge wherever the visible area reaches it.
struct Sensor {
    bool ok = false;
    int32_t width = 0, height = 0;
    uint32_t top = 0, left = 0, bottom = 0, right = 0;
    uint32_t word = 0;
    std::vector<uint16_t> cfa;
};

const Sensor& Sensor30D() {
    static const Sensor sensor = [] {
        Sensor s;
        auto raw = std::make_unique<LibRaw>();
        if (raw->open_file(ZANDRITH_SAMPLE_CR2) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
            !raw->imgdata.rawdata.raw_image)
            return s;
        const libraw_image_sizes_t& z = raw->imgdata.sizes;
        s.width = z.raw_width;
        s.height = z.raw_height;
        s.top = std::max<uint32_t>(z.top_margin, 2);
        s.left = std::max<uint32_t>(z.left_margin, 2);
        s.bottom = std::min<uint32_t>(z.top_margin + z.height, z.raw_height - 2);
        s.right = std::min<uint32_t>(z.left_margin + z.width, z.raw_width - 2);
        static constexpr uint32_t kWords[4] = {kCfaPatternRggb, kCfaPatternGrbg, kCfaPatternGbrg, kCfaPatternBggr};
        // LibRaw's colours are relative to the visible area; 3 is the second green.
        const int rowParity = z.top_margin & 1, columnParity = z.left_margin & 1;
        const int c00 = raw->COLOR(rowParity, columnParity);
        const int c01 = raw->COLOR(rowParity, columnParity ^ 1);
        s.word = c00 == 0 ? kWords[0] : c00 == 2 ? kWords[3] : c01 == 0 ? kWords[1] : kWords[2];
        const float black = static_cast<float>(raw->imgdata.color.black);
        const float scale = 65535.0f / (static_cast<float>(raw->imgdata.color.maximum) - black);
        s.cfa.resize(static_cast<size_t>(s.width) * s.height);
        for (int32_t y = 0; y < s.height; ++y)
            for (int32_t x = 0; x < s.width; ++x) {
                const float v =
                    (raw->imgdata.rawdata.raw_image[static_cast<size_t>(y) * (z.raw_pitch / 2) + x] - black) * scale;
                s.cfa[static_cast<size_t>(y) * s.width + x] =
                    static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v + 0.5f));
            }
        s.ok = true;
        return s;
    }();
    return sensor;
}

int AllCores() {
    SetThreadBudgetOverrideForTesting(0);
    return GetThreadBudget();
}

// Arguments: method, threads (0: every core).
void BM_DemosaicRawImage(benchmark::State& state) {
    const Sensor& s = Sensor30D();
    if (!s.ok) {
        state.SkipWithError("the EOS 30D sample is not installed");
        return;
    }
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : AllCores();
    SetThreadBudgetOverrideForTesting(threads);
    const size_t bytes = s.cfa.size() * 2;
    for (auto _ : state) {
        // The stage consumes its CFA buffer: a fresh copy each time, untimed.
        state.PauseTiming();
        auto c = std::make_unique<RawImageContext>();
        c->mCfa = static_cast<uint16_t*>(primAlignedMalloc(static_cast<int32_t>(bytes)));
        std::memcpy(c->mCfa, s.cfa.data(), bytes);
        c->mSensorWidth = static_cast<uint32_t>(s.width);
        c->mSensorHeight = static_cast<uint32_t>(s.height);
        c->mCropTop = s.top;
        c->mCropLeft = s.left;
        c->mCropBottom = s.bottom;
        c->mCropRight = s.right;
        c->mCfaPattern = s.word;
        state.ResumeTiming();
        const StatusCode rc = DemosaicRawImage(*c, static_cast<int32_t>(state.range(0)));
        benchmark::DoNotOptimize(c->mRgb);
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
        if (rc != 0) {
            state.SkipWithError("the demosaic failed");
            break;
        }
    }
    SetThreadBudgetOverrideForTesting(0);
    const double pixels = double(s.bottom - s.top) * double(s.right - s.left);
    state.counters["threads"] = threads;
    state.counters["MP/s"] =
        benchmark::Counter(pixels * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// LibRaw's AHD alone: dcraw_process with interpolation quality 3 minus the
// same with interpolation off, both after one unpack, on unit white balance
// in the raw colour space with no brightening, stretching or flipping.
void BM_LibRawAhd(benchmark::State& state) {
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : AllCores();
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_file(ZANDRITH_SAMPLE_CR2) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS) {
        state.SkipWithError("the EOS 30D sample is not installed");
        return;
    }
    libraw_output_params_t& p = raw->imgdata.params;
    p.output_bps = 16;
    p.gamm[0] = p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    p.output_color = 0;
    for (int i = 0; i < 4; ++i) p.user_mul[i] = 1.0f;
    p.adjust_maximum_thr = 0.0f;
    p.use_fuji_rotate = 0;
    p.user_flip = 0;
    p.user_qual = 3;
    omp_set_num_threads(threads);
    auto timed = [&](int noInterpolation) {
        p.no_interpolation = noInterpolation;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = raw->dcraw_process();
        const auto t1 = std::chrono::steady_clock::now();
        return rc == LIBRAW_SUCCESS ? std::chrono::duration<double>(t1 - t0).count() : -1.0;
    };
    for (auto _ : state) {
        const double full = timed(0);
        const double without = timed(1);
        if (full < 0 || without < 0) {
            state.SkipWithError("dcraw_process failed");
            break;
        }
        state.SetIterationTime(full > without ? full - without : 1e-9);
    }
    const double pixels = double(raw->imgdata.sizes.width) * double(raw->imgdata.sizes.height);
    state.counters["threads"] = threads;
    state.counters["MP/s"] =
        benchmark::Counter(pixels * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DemosaicRawImage)
    ->ArgNames({"method", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LibRawAhd)->ArgNames({"threads"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
