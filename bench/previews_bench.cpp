// Rendering a 24-megapixel negative on every core within the thread budget:
// to the 1024-pixel JPEG preview's size and to full size, with the stage-2
// image built in the timing of the full-size render (a reader starts from the
// stored image too); beside it LibRaw turning a linear DNG of the same values
// into 8-bit sRGB with as many OpenMP threads.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "camera/dng_buffer_image.h"
#include "camera/dng_host.h"
#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_color_math.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/dng_render.h"
#include "platform/os/thread_budget.h"
#include "tests/support/linear_dng.h"

namespace {

constexpr uint32 kWidth = 6000;
constexpr uint32 kHeight = 4000;

// A photograph-like field in camera values below the white level.
std::vector<uint16> Field(uint32 w, uint32 h) {
    std::vector<uint16> v(size_t(w) * h * 3);
    uint32 seed = 1;
    for (uint32 y = 0; y < h; ++y)
        for (uint32 x = 0; x < w; ++x)
            for (uint32 p = 0; p < 3; ++p) {
                seed = seed * 1664525u + 1013904223u;
                const double s = 0.35 + 0.3 * std::sin(y * 0.013 + p) * std::cos(x * 0.011) +
                                 0.05 * std::sin((x + y) * 0.2) + (seed >> 24) / 255.0 * 0.01;
                v[(size_t(y) * w + x) * 3 + p] = uint16(std::clamp(s, 0.0, 1.0) * 15000.0 + 1024.0);
            }
    return v;
}

struct Fixture {
    std::vector<uint16> pixels = Field(kWidth, kHeight);
    kv_dng_host host;
    std::unique_ptr<dng_negative> negative;

    Fixture() {
        negative = host.Make_dng_negative();
        negative->Initialize();
        negative->SetStage1Image(std::make_unique<kv_dng_buffer_image>(
            dng_rect(int32(0), int32(0), int32(kHeight), int32(kWidth)), 3, ttShort, pixels.data(), 0, false));
        negative->SetColorChannels(3);
        negative->SetBlackLevel(1024.0);
        negative->SetWhiteLevel(16383);
        negative->SetDefaultCropSize(dng_urational(kWidth, 1), dng_urational(kHeight, 1));
        negative->SetCameraNeutral(MakeVector3(0.48, 1.0, 0.66));
        negative->SetBaselineExposure(dng_srational(25, 100));
        const dng_matrix_3by3 cm(0.7034, -0.0804, -0.1014, -0.4420, 1.2564, 0.2058, -0.0851, 0.1994, 0.5758);
        auto profile = std::make_unique<dng_camera_profile>();
        profile->SetName("Bench");
        profile->SetCalibrationIlluminant1(17);
        profile->SetCalibrationIlluminant2(21);
        profile->SetColorMatrix1(cm);
        profile->SetColorMatrix2(cm);
        const dng_matrix fm = ForwardMatrixFromColorMatrix(cm, D65_xy());
        profile->SetForwardMatrix1(fm);
        profile->SetForwardMatrix2(fm);
        negative->AddProfile(std::move(profile));
    }

    std::unique_ptr<dng_image> Render(uint32 side) {
        dng_render render(host, *negative);
        render.SetFinalSpace(dng_space_sRGB::Get());
        render.SetFinalPixelType(ttByte);
        render.SetMaximumSize(side);
        return render.Render();
    }
};

Fixture& Shared() {
    static Fixture f;
    return f;
}

void SetRates(benchmark::State& state) {
    const double megapixels = double(kWidth) * kHeight / 1e6;
    state.counters["MP/s"] = benchmark::Counter(megapixels * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = GetThreadBudget();
}

void BM_RenderPreview1024(benchmark::State& state) {
    Fixture& f = Shared();
    f.negative->BuildStage2Image(f.host);
    f.negative->BuildStage3Image(f.host, -1);
    for (auto _ : state) benchmark::DoNotOptimize(f.Render(1024).get());
    SetRates(state);
}
BENCHMARK(BM_RenderPreview1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderFullSize(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        f.negative->BuildStage2Image(f.host);
        f.negative->BuildStage3Image(f.host, -1);
        benchmark::DoNotOptimize(f.Render(0).get());
    }
    SetRates(state);
}
BENCHMARK(BM_RenderFullSize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stage2Only(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) f.negative->BuildStage2Image(f.host);
    SetRates(state);
}
BENCHMARK(BM_Stage2Only)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RenderOnly(benchmark::State& state) {
    Fixture& f = Shared();
    f.negative->BuildStage2Image(f.host);
    f.negative->BuildStage3Image(f.host, -1);
    for (auto _ : state) benchmark::DoNotOptimize(f.Render(0).get());
    SetRates(state);
}
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// LibRaw's processing of a linear DNG of the fixture's values to 8-bit sRGB: camera white balance, the
// sRGB curve, no auto-brightening, brightness 2^BaselineExposure; timed from
// dcraw_process to the memory image, after one unpack.
void BM_LibRawFullSize(benchmark::State& state) {
    LinearDngFacts facts;
    facts.width = kWidth;
    facts.height = kHeight;
    facts.pixels = Shared().pixels.data();
    facts.black = 1024;
    facts.white = 16383;
    const double cm[9] = {0.7034, -0.0804, -0.1014, -0.4420, 1.2564, 0.2058, -0.0851, 0.1994, 0.5758};
    std::copy(cm, cm + 9, facts.colorMatrix);
    facts.neutral[0] = 0.48;
    facts.neutral[2] = 0.66;
    facts.baselineExposure = 0.25;
    std::vector<uint8_t> file = LinearDngFile(facts);
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_buffer(file.data(), file.size()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS) {
        state.SkipWithError("LibRaw does not open the DNG");
        return;
    }
    libraw_output_params_t& p = raw->imgdata.params;
    p.use_camera_wb = 1;
    p.output_color = 1;
    p.gamm[0] = 1.0 / 2.4;
    p.gamm[1] = 12.92;
    p.no_auto_bright = 1;
    p.bright = float(std::exp2(0.25));
    p.output_bps = 8;
    const int threads = GetThreadBudget();
    omp_set_num_threads(threads);
    for (auto _ : state) {
        if (raw->dcraw_process() != LIBRAW_SUCCESS) {
            state.SkipWithError("dcraw_process failed");
            break;
        }
        int rc = 0;
        libraw_processed_image_t* image = raw->dcraw_make_mem_image(&rc);
        if (!image || image->width != kWidth || image->height != kHeight) {
            LibRaw::dcraw_clear_mem(image);
            state.SkipWithError("dcraw_make_mem_image gave no full-size image");
            break;
        }
        benchmark::DoNotOptimize(image->data);
        LibRaw::dcraw_clear_mem(image);
    }
    SetRates(state);
}
BENCHMARK(BM_LibRawFullSize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
