// The sharpening's clamp: the two-sided threshold with (0, 0, 1, 1) in place
// on 16 Mi floats, about half of them outside [0, 1], per build; bytes per
// second and the ratio to a copy of the same bytes timed in the same loop
// (goal: at least 0.8x the copy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

constexpr int32_t kSide = 4096;
constexpr size_t kBytes = size_t(kSide) * kSide * 4;

using ThresholdFn = PrimStatus (*)(float*, int32_t, PrimSize, float, float, float, float);

void BM_ThresholdTwoSided(benchmark::State& state, int build) {
    static const ThresholdFn kVariants[5] = {PRIM_VARIANT_NAMES_(primThresholdTwoSidedInPlace32fC1)};
    const ThresholdFn threshold = kVariants[build];
    std::vector<float> original(kBytes / 4);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-0.5f, 1.5f);
    for (auto& v : original) v = value(rng);
    float* image = static_cast<float*>(primAlignedMalloc(int32_t(kBytes)));

    // Each pass starts from the original values; that copy, timed beside the
    // threshold, is the reference.
    double thresholdSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(image, original.data(), kBytes);
        benchmark::ClobberMemory();
        copySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
        t0 = std::chrono::steady_clock::now();
        threshold(image, kSide * 4, {kSide, kSide}, 0.f, 0.f, 1.f, 1.f);
        benchmark::ClobberMemory();
        thresholdSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
    state.counters["vs_copy"] = copySeconds / thresholdSeconds;
    primAlignedFree(image);
}

const bool kRegistered = [] {
    primCpuInit();
    static const char* const kNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
    for (int b = 0; b < 5; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        std::string name = std::string("BM_ThresholdTwoSided/") + kNames[b];
        if (b == gPrimTargetIndex.load()) name += "/dispatched";
        benchmark::RegisterBenchmark(name.c_str(), BM_ThresholdTwoSided, b)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
