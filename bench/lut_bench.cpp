// The look-up of the output curve: the conversion's linear 4096-level spec
// applied in place to a 24-megapixel 16-bit plane, per build, as bytes per
// second and as a ratio to a copy of the same bytes timed in the same loop
// (goal: at least 0.5x the copy). The plane holds photograph-like samples
// (smooth fields with noise, so neighbouring lookups share table lines); the
// Noise variant draws every sample at random over the whole table.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

constexpr int32_t kWidth = 6000, kHeight = 4000;
constexpr size_t kBytes = size_t(kWidth) * kHeight * 2;

struct Plane {
    uint16_t* data;
    std::vector<uint16_t> original;
    explicit Plane(bool noise)
        : data(static_cast<uint16_t*>(primAlignedMalloc(int32_t(kBytes)))), original(kBytes / 2) {
        std::mt19937 rng(7);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const double v =
                    32768 + 30000 * std::sin(x / 700.0) * std::cos(y / 500.0) + double(int(rng() % 1024) - 512);
                original[size_t(y) * kWidth + size_t(x)] = noise ? uint16_t(rng()) : uint16_t(v);
            }
    }
    ~Plane() { primAlignedFree(data); }
};

void BM_LutApply(benchmark::State& state, int build, bool noise) {
    const int32_t n = 4096;
    std::vector<int32_t> levels(n), values(n);
    for (int i = 0; i < n; ++i) {
        levels[size_t(i)] = int32_t((int64_t(i) * 65535 + 2047) / 4095);
        values[size_t(i)] = int32_t((int64_t(i) * 2047 + 2047) / 4095);
    }
    int32_t size = 0;
    primLutGetSpecSize(kPrimLutLinear, kPrimType16u, 1, {n, 1}, &n, &size);
    PrimLutSpec* spec = static_cast<PrimLutSpec*>(primAlignedMalloc(size));
    const int32_t* lp[1] = {levels.data()};
    const int32_t* vp[1] = {values.data()};
    primLutInit(kPrimLutLinear, 1, {n, 1}, vp, lp, &n, spec);
    using ApplyFn = PrimStatus (*)(uint16_t*, int32_t, PrimSize, const PrimLutSpec*);
    static const ApplyFn kApply[5] = {PRIM_VARIANT_NAMES_(primLutApplyInPlace16uC1)};
    const ApplyFn apply = kApply[build];

    Plane plane(noise);
    // Each pass starts from the original samples again; that copy of the
    // same bytes, timed beside the look-up, is the reference.
    double lutSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(plane.data, plane.original.data(), kBytes);
        benchmark::ClobberMemory();
        copySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
        t0 = std::chrono::steady_clock::now();
        apply(plane.data, kWidth * 2, {kWidth, kHeight}, spec);
        benchmark::ClobberMemory();
        lutSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
    state.counters["vs_copy"] = copySeconds / lutSeconds;
    primAlignedFree(spec);
}

const bool kRegistered = [] {
    primCpuInit();
    for (int b = 0; b < 5; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        static const char* const kNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
        for (bool noise : {false, true}) {
            std::string name = std::string(noise ? "BM_LutApplyNoise/" : "BM_LutApply/") + kNames[b];
            if (b == gPrimTargetIndex.load()) name += "/dispatched";
            benchmark::RegisterBenchmark(name.c_str(), BM_LutApply, b, noise)->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
