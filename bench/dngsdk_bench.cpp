// The DNG layer's hot paths: the lossless-JPEG tile encoder, and area tasks
// spread over threads by the engine's host (the in-place vignette pass and
// the tile writer), on one thread and on the whole budget.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "camera/dng_buffer_image.h"
#include "camera/dng_host.h"
#include "platform/dngsdk/dng_image_writer.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/lossless_jpeg_encoder.h"
#include "platform/os/thread_budget.h"

namespace {

// A photograph-like field: smooth gradients with some texture and noise.
std::vector<uint16> Field(uint32 w, uint32 h, uint32 bits) {
    std::vector<uint16> v(size_t(w) * h * 3);
    uint32 seed = 1;
    const double top = double((1u << bits) - 1);
    for (uint32 y = 0; y < h; ++y)
        for (uint32 x = 0; x < w; ++x)
            for (uint32 p = 0; p < 3; ++p) {
                seed = seed * 1664525u + 1013904223u;
                const double s = 0.45 + 0.3 * std::sin(y * 0.013 + p) * std::cos(x * 0.011) +
                                 0.05 * std::sin((x + y) * 0.2) + (seed >> 24) / 255.0 * 0.01;
                v[(size_t(y) * w + x) * 3 + p] = uint16(std::clamp(s, 0.0, 1.0) * top);
            }
    return v;
}

void BM_LosslessJpegTile(benchmark::State& state) {
    const uint32 bits = uint32(state.range(0));
    const std::vector<uint16> tile = Field(256, 256, bits);
    std::vector<uint8> out;
    for (auto _ : state) {
        EncodeLosslessJPEG(tile.data(), 256, 256, 3, 256 * 3, bits, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tile.size() * 2));
    state.counters["ratio"] = double(tile.size() * 2) / double(out.size());
}
BENCHMARK(BM_LosslessJpegTile)->Arg(16)->Arg(14)->Arg(12)->Arg(8);

// The in-place vignette pass as the lens step runs it: float tiles of at most
// 128 × 128, per-thread buffers, bands over the host's threads.
class VignetteTask : public dng_area_task {
public:
    VignetteTask(dng_opcode_FixVignetteRadial& op, dng_negative& negative, dng_image& image)
        : dng_area_task("vignette"), fOp(op), fNegative(negative), fImage(image) {
        fMaxThreads = 128;
        fMinTaskArea = 4096;
        fMaxTileSize = dng_point(128, 128);
    }
    void Start(uint32 threadCount, const dng_rect&, const dng_point& tile, dng_memory_allocator* allocator,
               dng_abort_sniffer*) override {
        fBuffers.clear();
        for (uint32 i = 0; i < threadCount; ++i)
            fBuffers.push_back(allocator->Allocate(ComputeBufferSize(ttFloat, tile, fImage.Planes())));
        fOp.Prepare(fNegative, threadCount, tile, fImage.Bounds(), fImage.Planes(), ttFloat, *allocator);
    }
    void Process(uint32 index, const dng_rect& tile, dng_abort_sniffer*) override {
        dng_pixel_buffer b(tile, 0, fImage.Planes(), ttFloat, pcRowInterleavedAlign16, fBuffers[index]->Buffer());
        fImage.Get(b);
        fOp.ProcessArea(fNegative, index, b, tile, fImage.Bounds());
        fImage.Put(b);
    }

private:
    dng_opcode_FixVignetteRadial& fOp;
    dng_negative& fNegative;
    dng_image& fImage;
    std::vector<std::unique_ptr<dng_memory_block>> fBuffers;
};

int Threads(const benchmark::State& state) { return state.range(0) > 0 ? int(state.range(0)) : GetThreadBudget(); }

void BM_HostVignette(benchmark::State& state) {
    const uint32 w = 6000, h = 4000;
    std::vector<uint16> rgb = Field(w, h, 14);
    kv_dng_buffer_image image(dng_rect(0, 0, int32(h), int32(w)), 3, ttShort, rgb.data(), 0, false);
    const int threads = Threads(state);
    SetThreadBudgetOverrideForTesting(threads);
    kv_dng_host host;
    auto negative = host.Make_dng_negative();
    dng_opcode_FixVignetteRadial op(dng_vignette_radial_params({0.2, 0.05, 0.0, 0.0, 0.0}, dng_point_real64(0.5, 0.5)),
                                    0);
    for (auto _ : state) {
        VignetteTask task(op, *negative, image);
        host.PerformAreaTask(task, image.Bounds());
    }
    SetThreadBudgetOverrideForTesting(0);
    state.counters["threads"] = threads;
    state.counters["MP/s"] = benchmark::Counter(double(w) * h * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rgb.size() * 2));
}
BENCHMARK(BM_HostVignette)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostTileWriter(benchmark::State& state) {
    const uint32 w = 6000, h = 4000;
    std::vector<uint16> rgb = Field(w, h, 16);
    kv_dng_buffer_image image(dng_rect(0, 0, int32(h), int32(w)), 3, ttShort, rgb.data(), 0, false);
    const int threads = Threads(state);
    SetThreadBudgetOverrideForTesting(threads);
    kv_dng_host host;
    dng_ifd ifd;
    ifd.fImageWidth = w;
    ifd.fImageLength = h;
    ifd.fSamplesPerPixel = 3;
    for (uint32 i = 0; i < 3; ++i) ifd.fBitsPerSample[i] = 16;
    ifd.fCompression = ccJPEG;
    ifd.FindTileSize(dng_ifd::TilePixelBudget(ccJPEG, 16, 3, 2));
    for (auto _ : state) {
        dng_tiff_directory dir;
        dng_basic_tag_set basic(dir, ifd);
        dng_memory_stream stream(DefaultMemoryAllocator());
        dng_image_writer().WriteImage(host, ifd, basic, stream, image);
        benchmark::DoNotOptimize(stream.Length());
    }
    SetThreadBudgetOverrideForTesting(0);
    state.counters["threads"] = threads;
    state.counters["MP/s"] = benchmark::Counter(double(w) * h * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rgb.size() * 2));
}
BENCHMARK(BM_HostTileWriter)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
