// The kernels that lead a default conversion's profile, each on one thread
// over the unit of work the engine hands it, as a ratio to a one-thread copy
// of the bytes it reads and writes (bench/copy_reference.h): the power
// kernel of the gamma steps, the bilateral grid tile of the colour noise
// reduction, the stage-2 image the previews are rendered from, the
// lossless-JPEG tile encoder, the 16u-to-32f conversion and the channel split
// into the float planes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/copy_reference.h"
#include "camera/dng_buffer_image.h"
#include "camera/dng_host.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/lossless_jpeg_encoder.h"
#include "platform/os/thread_budget.h"
#include "prims/prims.h"
#include "stages/bilateral_grid.h"

namespace {

using bench_copy::TimeAgainstCopy;

// The output of the 30D sample as an EOS 6D file: the planes' size.
constexpr uint32_t kImageWidth = 3520, kImageHeight = 2346;
// Rows of a strip the float-plane stages hand each call.
constexpr uint32_t kStripRows = 64;

// Photograph-like values in [0, 1]: smooth fields, texture and a little noise.
double Field(uint32_t x, uint32_t y, uint32_t channel, uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    const double v = 0.45 + 0.3 * std::sin(y * 0.013 + channel) * std::cos(x * 0.011) + 0.05 * std::sin((x + y) * 0.2) +
                     (seed >> 24) / 255.0 * 0.01;
    return std::fmin(std::fmax(v, 0.0), 1.0);
}

std::vector<uint16_t> Rgb16(uint32_t width, uint32_t height) {
    std::vector<uint16_t> v(size_t(width) * height * 3);
    uint32_t seed = 1;
    for (uint32_t y = 0, i = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c, ++i) v[i] = uint16_t(Field(x, y, c, seed) * 65535.0);
    return v;
}

// The gamma steps raise whole strips of a plane to 1/2.2 and back to 2.2.
void BM_PowerKernel(benchmark::State& state, float exponent) {
    const int32_t n = int32_t(kImageWidth * kStripRows);
    std::vector<float> src(static_cast<size_t>(n)), dst(static_cast<size_t>(n));
    uint32_t seed = 7;
    for (int32_t i = 0; i < n; ++i)
        src[size_t(i)] = float(Field(uint32_t(i) % kImageWidth, uint32_t(i) / kImageWidth, 0, seed));
    TimeAgainstCopy(state, size_t(n) * 8, [&] { primVecPowConst32f(src.data(), dst.data(), n, exponent); });
}

// One tile of the colour noise reduction's grid at the default strength, as
// the plan cuts the planes.
void BM_BilateralGridTile(benchmark::State& state) {
    const float a = 1.0f;  // the default strength
    const float spatial = 3.0f * a + 11.0f, range = a * 0.0025f + 0.0005f;
    const BilateralGridPlan plan = PlanBilateralGridTiles(kImageWidth, kImageHeight, spatial);
    if (plan.mTileCount == 0) return state.SkipWithError("no plan");
    const int64_t w = int64_t(plan.mTileWidth), h = int64_t(plan.mTileHeight);
    std::vector<float> input(size_t(w * h)), result(size_t(w * h));
    uint32_t seed = 3;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            input[size_t(y * w + x)] = float(0.2 * (Field(uint32_t(x), uint32_t(y), 1, seed) - 0.45));
    StatusCode st = 0;
    TimeAgainstCopy(state, size_t(w * h) * 12, [&] {
        st = BilateralGridFilterTile(input.data(), input.data(), w, w, h, result.data(), spatial, range);
    });
    if (st != 0) state.SkipWithError("tile failed");
    state.counters["tile_w"] = double(w);
    state.counters["tile_h"] = double(h);
}

// The stage-2 image of a 16-bit RGB negative, on one thread.
void BM_Stage2Render(benchmark::State& state) {
    constexpr uint32_t w = 1024, h = 768;
    std::vector<uint16_t> pixels = Rgb16(w, h);
    SetThreadBudgetOverrideForTesting(1);
    kv_dng_host host;
    std::unique_ptr<dng_negative> negative = host.Make_dng_negative();
    negative->Initialize();
    negative->SetStage1Image(std::make_unique<kv_dng_buffer_image>(dng_rect(int32(0), int32(0), int32(h), int32(w)), 3,
                                                                   ttShort, pixels.data(), 0, false));
    negative->SetColorChannels(3);
    negative->SetBlackLevel(0.0);
    negative->SetWhiteLevel(65535);
    negative->BuildStage2Image(host);
    const dng_image* stage2 = negative->Stage2Image();
    const size_t written = stage2 ? size_t(w) * h * stage2->Planes() * stage2->PixelSize() : 0;
    TimeAgainstCopy(state, size_t(w) * h * 6 + written, [&] { negative->BuildStage2Image(host); });
    SetThreadBudgetOverrideForTesting(0);
}

// One raw tile of the DNG as the writer cuts the sample's output: 256 x 240,
// three 16-bit samples a pixel.
void BM_LosslessJpegTile(benchmark::State& state) {
    constexpr uint32_t w = 256, h = 240;
    const std::vector<uint16_t> tile = Rgb16(w, h);
    std::vector<uint8_t> out;
    EncodeLosslessJPEG(tile.data(), w, h, 3, int64(w) * 3, 16, out);
    TimeAgainstCopy(state, tile.size() * 2 + out.size(),
                    [&] { EncodeLosslessJPEG(tile.data(), w, h, 3, int64(w) * 3, 16, out); });
}

// The conversion of a strip of interleaved RGB16 samples to float.
void BM_Convert16uTo32f(benchmark::State& state) {
    const std::vector<uint16_t> src = Rgb16(kImageWidth, kStripRows);
    std::vector<float> dst(src.size());
    const int32_t n = int32_t(src.size());
    TimeAgainstCopy(state, src.size() * 6, [&] { primVecConvert16uTo32f(src.data(), dst.data(), n); });
}

// The split of a strip of RGB16 into three planes.
void BM_ChannelSplit(benchmark::State& state) {
    const std::vector<uint16_t> src = Rgb16(kImageWidth, kStripRows);
    std::vector<uint16_t> planes(src.size());
    uint16_t* const dst[3] = {planes.data(), planes.data() + src.size() / 3, planes.data() + 2 * src.size() / 3};
    const PrimSize roi{int32_t(kImageWidth), int32_t(kStripRows)};
    TimeAgainstCopy(state, src.size() * 4, [&] {
        primSplitChannels16uC3(src.data(), int32_t(kImageWidth * 6), dst, int32_t(kImageWidth * 2), roi);
    });
}

BENCHMARK_CAPTURE(BM_PowerKernel, encode, 1.0f / 2.2f)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PowerKernel, decode, 2.2f)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BilateralGridTile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Stage2Render)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LosslessJpegTile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Convert16uTo32f)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ChannelSplit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
