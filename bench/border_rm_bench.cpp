// Replicate and mirror borders of a 32f one-channel plane, per build: a
// 6000 x 4000 image into a 6032 x 4032 destination (a 16-pixel frame on every
// side). Bytes are the destination's; vs_copy is a memcpy of the same number
// of bytes timed in the same loop divided by the border's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

using BorderFn = PrimStatus (*)(const float*, int32_t, PrimSize, float*, int32_t, PrimSize, int32_t, int32_t);

constexpr int32_t kWidth = 6000, kHeight = 4000, kReach = 16;

void BM_Border32fC1(benchmark::State& state, BorderFn border) {
    const int32_t dstWidth = kWidth + 2 * kReach, dstHeight = kHeight + 2 * kReach;
    int32_t srcStep = 0, dstStep = 0, refStep = 0;
    float* src = primMalloc32fC1(kWidth, kHeight, &srcStep);
    float* dst = primMalloc32fC1(dstWidth, dstHeight, &dstStep);
    float* ref = primMalloc32fC1(dstWidth, dstHeight, &refStep);
    const size_t bytes = size_t(dstWidth) * 4 * size_t(dstHeight);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) primRow(src, srcStep, y)[x] = float(x ^ y);
    std::memset(dst, 0, size_t(dstStep) * size_t(dstHeight));
    std::memset(ref, 0, size_t(refStep) * size_t(dstHeight));

    double borderSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        border(src, srcStep, {kWidth, kHeight}, dst, dstStep, {dstWidth, dstHeight}, kReach, kReach);
        benchmark::ClobberMemory();
        borderSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        t0 = std::chrono::steady_clock::now();
        std::memcpy(ref, dst, bytes);
        benchmark::ClobberMemory();
        copySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["vs_copy"] = copySeconds / borderSeconds;
    primFree(src);
    primFree(dst);
    primFree(ref);
}

const bool kRegistered = [] {
    primCpuInit();
    static const char* const kNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
    static const BorderFn kReplicate[5] = {PRIM_VARIANT_NAMES_(primBorderReplicate32fC1)};
    static const BorderFn kMirror[5] = {PRIM_VARIANT_NAMES_(primBorderMirror32fC1)};
    for (int kind = 0; kind < 2; ++kind) {
        for (int b = 0; b < 5; ++b) {
            if (!primTestBuildAvailable(b)) continue;
            std::string name =
                std::string(kind ? "BM_BorderMirror32fC1/" : "BM_BorderReplicate32fC1/") + "6000x4000+16/" + kNames[b];
            if (b == gPrimTargetIndex.load()) name += "/dispatched";
            benchmark::RegisterBenchmark(name.c_str(), BM_Border32fC1, kind ? kMirror[b] : kReplicate[b])
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
