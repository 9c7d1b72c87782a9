// The constant border of 32f one-channel images, the one the conversion's
// filters frame every strip with, per build: a bordered strip that stays in
// the cache and a whole plane that does not. Bytes are the destination's; the
// ratio is to a memcpy of the same number of bytes timed in the same loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

using ConstFn = PrimStatus (*)(const float*, int32_t, PrimSize, float*, int32_t, PrimSize, int32_t, int32_t, float);

void BM_BorderConst32fC1(benchmark::State& state, int build, int32_t width, int32_t height, int32_t reach) {
    static const ConstFn kMembers[5] = {PRIM_VARIANT_NAMES_(primBorderConst32fC1)};
    const ConstFn border = kMembers[build];
    const int32_t dstWidth = width + 2 * reach, dstHeight = height + 2 * reach;
    int32_t srcStep = 0, dstStep = 0;
    float* src = primMalloc32fC1(width, height, &srcStep);
    float* dst = primMalloc32fC1(dstWidth, dstHeight, &dstStep);
    float* ref = primMalloc32fC1(dstWidth, dstHeight, &dstStep);
    const size_t bytes = size_t(dstWidth) * 4 * size_t(dstHeight);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) primRow(src, srcStep, y)[x] = float(x ^ y);
    std::memset(dst, 0, size_t(dstStep) * size_t(dstHeight));
    std::memset(ref, 0, size_t(dstStep) * size_t(dstHeight));

    double borderSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        border(src, srcStep, {width, height}, dst, dstStep, {dstWidth, dstHeight}, reach, reach, 0.5f);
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
    struct Shape {
        const char* name;
        int32_t width, height, reach;
    };
    const Shape shapes[] = {{"strip2048x64", 2048, 64, 8}, {"plane4096x4096", 4096, 4096, 16}};
    for (const Shape& s : shapes) {
        for (int b = 0; b < 5; ++b) {
            if (!primTestBuildAvailable(b)) continue;
            std::string name = std::string("BM_BorderConst32fC1/") + s.name + "/" + kNames[b];
            if (b == gPrimTargetIndex.load()) name += "/dispatched";
            benchmark::RegisterBenchmark(name.c_str(), BM_BorderConst32fC1, b, s.width, s.height, s.reach)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace
