// Threshold kernels on 24-megapixel images and 24 Mi-element vectors, per
// build: bytes per second (source bytes) and the ratio to a copy of the same
// bytes timed in the same loop (goal: at least 0.6x the copy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

constexpr int32_t kWidth = 6000, kHeight = 4000;
constexpr int32_t kLength = 24 << 20;

// Times `run` against a copy of `bytes` from src to dst, alternating.
void Measure(benchmark::State& state, size_t bytes, const std::function<void(const uint8_t*, uint8_t*)>& run) {
    uint8_t* src = static_cast<uint8_t*>(primAlignedMalloc(int32_t(bytes)));
    uint8_t* dst = static_cast<uint8_t*>(primAlignedMalloc(int32_t(bytes)));
    std::mt19937 rng(5);
    for (size_t i = 0; i < bytes; ++i) src[i] = uint8_t(rng());
    std::memset(dst, 0, bytes);
    double runSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(dst, src, bytes);
        benchmark::ClobberMemory();
        copySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
        t0 = std::chrono::steady_clock::now();
        run(src, dst);
        benchmark::ClobberMemory();
        runSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["vs_copy"] = copySeconds / runSeconds;
    primAlignedFree(src);
    primAlignedFree(dst);
}

using ToValue8uC3 = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t, const uint8_t*,
                             const uint8_t*, int32_t);
const ToValue8uC3 kToValue8uC3[5] = {primThresholdToValueKernel8uC3_ssse3, primThresholdValueKernel8uC3_sse4,
                                     primThresholdValueKernel8uC3_avx, primThresholdToValueKernel8uC3_avx2,
                                     primThresholdToValueKernel8uC3_avx512};
using TwoSided16sAC4 = void (*)(const int16_t*, int32_t, int16_t*, int32_t, int32_t, int32_t, const int16_t*,
                                const int16_t*, const int16_t*, const int16_t*);
const TwoSided16sAC4 kTwoSided16sAC4[5] = {
    primThresholdTwoSidedKernel16sAC4_ssse3, primThresholdTwoSidedKernel16sAC4_sse4,
    primThresholdTwoSidedKernel16sAC4_avx, primThresholdTwoSidedKernel16sAC4_avx2,
    primThresholdTwoSidedKernel16sAC4_avx512};
using Clamp16s = void (*)(const int16_t*, int16_t*, int32_t, int32_t);
const Clamp16s kClamp16s[5] = {
    primVecThresholdMagnitudeAboveCopyKernel16s_ssse3, primVecThresholdMagnitudeAboveCopyKernel16s_sse4,
    primVecThresholdMagnitudeAboveCopyKernel16s_avx, primVecThresholdMagnitudeAboveCopyKernel16s_avx2,
    primVecThresholdMagnitudeAboveCopyKernel16s_avx512};
using TwoSided32s = void (*)(const int32_t*, int32_t*, int32_t, int32_t, int32_t, int32_t, int32_t);
const TwoSided32s kTwoSided32s[5] = {
    primVecThresholdTwoSidedCopyKernel32s_ssse3, primVecThresholdTwoSidedCopyKernel32s_sse4,
    primVecThresholdTwoSidedCopyKernel32s_avx, primVecThresholdTwoSidedCopyKernel32s_avx2,
    primVecThresholdTwoSidedCopyKernel32s_avx512};

void BM_ToValue8uC3(benchmark::State& state, int b) {
    const uint8_t level[3] = {100, 120, 140}, value[3] = {1, 2, 3};
    const int32_t step = kWidth * 3;
    Measure(state, size_t(step) * kHeight,
            [&](const uint8_t* s, uint8_t* d) { kToValue8uC3[b](s, step, d, step, kWidth, kHeight, level, value, 1); });
}
void BM_TwoSided16sAC4(benchmark::State& state, int b) {
    const int16_t lgt[3] = {20000, 20000, 20000}, vgt[3] = {1, 2, 3}, llt[3] = {-20000, -20000, -20000},
                  vlt[3] = {4, 5, 6};
    const int32_t step = kWidth * 8;
    Measure(state, size_t(step) * kHeight, [&](const uint8_t* s, uint8_t* d) {
        kTwoSided16sAC4[b](reinterpret_cast<const int16_t*>(s), step, reinterpret_cast<int16_t*>(d), step, kWidth,
                           kHeight, lgt, vgt, llt, vlt);
    });
}
void BM_Clamp16s(benchmark::State& state, int b) {
    Measure(state, size_t(kLength) * 2, [&](const uint8_t* s, uint8_t* d) {
        kClamp16s[b](reinterpret_cast<const int16_t*>(s), reinterpret_cast<int16_t*>(d), kLength, 10000);
    });
}
void BM_TwoSided32s(benchmark::State& state, int b) {
    Measure(state, size_t(kLength) * 4, [&](const uint8_t* s, uint8_t* d) {
        kTwoSided32s[b](reinterpret_cast<const int32_t*>(s), reinterpret_cast<int32_t*>(d), kLength, -1 << 30, 0,
                        1 << 30, 1);
    });
}

const bool kRegistered = [] {
    primCpuInit();
    static const char* const kNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
    const struct {
        const char* name;
        void (*fn)(benchmark::State&, int);
    } kBenches[] = {{"BM_ThresholdToValueKernel8uC3", BM_ToValue8uC3},
                    {"BM_ThresholdTwoSidedKernel16sAC4", BM_TwoSided16sAC4},
                    {"BM_VecThresholdMagnitudeAboveCopyKernel16s", BM_Clamp16s},
                    {"BM_VecThresholdTwoSidedCopyKernel32s", BM_TwoSided32s}};
    for (const auto& bench : kBenches) {
        for (int b = 0; b < 5; ++b) {
            if (!primTestBuildAvailable(b)) continue;
            std::string name = std::string(bench.name) + "/" + kNames[b];
            if (b == gPrimTargetIndex.load()) name += "/dispatched";
            benchmark::RegisterBenchmark(name.c_str(), bench.fn, b)->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
