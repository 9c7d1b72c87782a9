// WriteDngFile for a 24-megapixel (6000 × 4000) 16-bit three-plane image into
// a memory stream: lossless-JPEG tiles on one thread and on the whole thread
// budget, the uncompressed strip (one write of the caller's buffer), and
// memcpy of the same byte count as the reference for the latter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/dng_buffer_image.h"
#include "camera/dng_host.h"
#include "dng/dng_writer.h"
#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_metadata.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/os/thread_budget.h"
#include "prims/prims.h"

namespace {

constexpr uint32 kWidth = 6000;
constexpr uint32 kHeight = 4000;
constexpr size_t kBytes = size_t(kWidth) * kHeight * 3 * 2;

// A photograph-like field: smooth gradients with some texture and noise.
uint16* Field() {
    static uint16* field = [] {
        auto* v = static_cast<uint16*>(primAlignedMalloc(int32(kBytes)));
        uint32 seed = 1;
        for (uint32 y = 0; y < kHeight; ++y)
            for (uint32 x = 0; x < kWidth; ++x)
                for (uint32 p = 0; p < 3; ++p) {
                    seed = seed * 1664525u + 1013904223u;
                    const double s = 0.45 + 0.3 * std::sin(y * 0.013 + p) * std::cos(x * 0.011) +
                                     0.05 * std::sin((x + y) * 0.2) + (seed >> 24) / 255.0 * 0.01;
                    v[(size_t(y) * kWidth + x) * 3 + p] = uint16(std::clamp(s, 0.0, 1.0) * 65535.0);
                }
        return v;
    }();
    return field;
}

// A linear raw negative over the field, with a profile, as a conversion
// builds it.
struct BenchNegative {
    kv_dng_host host;
    std::unique_ptr<dng_negative> negative;
    std::unique_ptr<dng_metadata> metadata;

    BenchNegative() {
        negative = host.Make_dng_negative();
        negative->Initialize();
        metadata = host.Make_dng_metadata();
        negative->SetStage1Image(std::make_unique<kv_dng_buffer_image>(dng_rect(int32(kHeight), int32(kWidth)), 3,
                                                                       ttShort, Field(), 0, false));
        negative->SetModelName("Bench Camera");
        negative->SetColorChannels(3);
        negative->SetDefaultCropSize(dng_urational(kWidth, 1), dng_urational(kHeight, 1));
        dng_vector neutral(3);
        neutral[0] = 0.5;
        neutral[1] = 1.0;
        neutral[2] = 0.7;
        negative->SetCameraNeutral(neutral);
        auto profile = std::make_unique<dng_camera_profile>();
        dng_matrix m(3, 3);
        const double cm[3][3] = {{0.7, -0.08, -0.1}, {-0.44, 1.26, 0.2}, {-0.09, 0.2, 0.58}};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m[r][c] = cm[r][c];
        profile->SetColorMatrix1(m);
        profile->SetCalibrationIlluminant1(21);
        profile->SetName("Bench Profile");
        negative->AddProfile(std::move(profile));
    }

    uint64 Write(bool uncompressed) {
        dng_memory_stream stream(DefaultMemoryAllocator());
        return Write(uncompressed, stream);
    }

    uint64 Write(bool uncompressed, dng_memory_stream& stream) {
        stream.SetWritePosition(0);
        kv_dng_image_writer().WriteDngFile(host, stream, *negative, *metadata, nullptr, dngVersion_1_1_0_0,
                                           dngVersion_1_4_0_0, uncompressed, 16, uncompressed ? 0 : 1, Field(),
                                           uint32(kBytes));
        return stream.Length();
    }
};

void Report(benchmark::State& state, int threads) {
    state.counters["threads"] = threads;
    state.counters["MP/s"] =
        benchmark::Counter(double(kWidth) * kHeight * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// Arg: threads, 0 for the whole budget.
void BM_WriteDngLossless(benchmark::State& state) {
    const int threads = state.range(0) > 0 ? int(state.range(0)) : GetThreadBudget();
    SetThreadBudgetOverrideForTesting(threads);
    BenchNegative b;
    uint64 length = 0;
    for (auto _ : state) benchmark::DoNotOptimize(length = b.Write(false));
    SetThreadBudgetOverrideForTesting(0);
    state.counters["ratio"] = double(kBytes) / double(length);
    Report(state, threads);
}
BENCHMARK(BM_WriteDngLossless)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: a fresh memory stream each time (its pages are allocated and
// cleared as the data arrive); 1: one stream written over again, so only the
// copy into it is left beside the writer's own work.
void BM_WriteDngUncompressed(benchmark::State& state) {
    BenchNegative b;
    dng_memory_stream reused(DefaultMemoryAllocator());
    for (auto _ : state) benchmark::DoNotOptimize(state.range(0) ? b.Write(true, reused) : b.Write(true));
    Report(state, 1);
}
BENCHMARK(BM_WriteDngUncompressed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: memcpy of the image's bytes into a fresh buffer, as the
// memory stream's is each time.
void BM_MemcpySameBytesFresh(benchmark::State& state) {
    for (auto _ : state) {
        auto* dst = static_cast<char*>(primAlignedMalloc(int32(kBytes)));
        std::memcpy(dst, Field(), kBytes);
        benchmark::ClobberMemory();
        primAlignedFree(dst);
    }
    Report(state, 1);
}
BENCHMARK(BM_MemcpySameBytesFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// memcpy of the same bytes between warm buffers, as bench_reference times it.
void BM_MemcpySameBytesWarm(benchmark::State& state) {
    auto* dst = static_cast<char*>(primAlignedMalloc(int32(kBytes)));
    std::memset(dst, 0, kBytes);
    for (auto _ : state) {
        std::memcpy(dst, Field(), kBytes);
        benchmark::ClobberMemory();
    }
    primAlignedFree(dst);
    Report(state, 1);
}
BENCHMARK(BM_MemcpySameBytesWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
