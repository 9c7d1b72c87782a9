// Wiener row pairs, one thread, megapixels per second: the 8u and 16s
// one-channel statistics and output kernels against the 32f pair of the same
// build on the same 6000 x 4000 image with a 7 x 7 mask (a width that carries
// its correction along every row). Beside them the whole 32f run with the
// converter's 2 x 2 mask, with a given noise and with the estimate, and the
// dispatched run on 1 to 6 worker threads.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "prims/core/prim_testing.h"
#include "prims/deconv/prim_deconv_internal.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kMask = 7;
constexpr int kCols = kWidth + kMask - 1, kRows = kHeight + kMask - 1;

template <class T>
using StatsFn = void (*)(const T*, int32_t, const PrimSize*, float*, float*, int32_t, const PrimSize*, int32_t,
                         const float*, const float*);
template <class T>
using ApplyFn = void (*)(const T*, const float*, const float*, T*, const float*, int32_t);

// The same pseudo-random image in each type.
template <class T>
const std::vector<T>& image() {
    static const std::vector<T> img = [] {
        std::vector<T> v(size_t(kCols) * kRows);
        uint32_t s = 12345;
        for (T& x : v) {
            s = s * 1664525u + 1013904223u;
            x = T((s >> 24) & 0xFF);
        }
        return v;
    }();
    return img;
}

template <class T>
void BM_WienerRows(benchmark::State& state, StatsFn<T> stats, ApplyFn<T> apply) {
    const std::vector<T>& src = image<T>();
    std::vector<T> dst(static_cast<size_t>(kWidth));
    const int64_t L = (kWidth + kMask + 6) & ~3;
    std::vector<float> areas(size_t(4 * L + 4));
    float* base = areas.data() + ((16 - (reinterpret_cast<uintptr_t>(areas.data()) & 15)) & 15) / 4;
    const PrimSize mask{kMask, kMask}, roi{kWidth, kHeight};
    const float invN = 1.f / float(kMask * kMask), P = 500.f;
    for (auto _ : state) {
        float* sum = base;
        float* sq = base + 2 * L;
        int32_t off = int32_t(4 * L);
        for (int r = 0; r < kHeight; ++r) {
            stats(src.data() + int64_t(r) * kCols, int32_t(kCols * sizeof(T)), &mask, sum, sq, off, &roi, r, &invN, &P);
            apply(src.data() + int64_t(r + kMask / 2) * kCols + kMask / 2, sum, sq, dst.data(), &P, kWidth);
            sum = reinterpret_cast<float*>(reinterpret_cast<char*>(sum) + off);
            sq = reinterpret_cast<float*>(reinterpret_cast<char*>(sq) + off);
            off = -off;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["MPix/s"] =
        benchmark::Counter(double(kWidth) * kHeight * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

using RunFn = PrimStatus (*)(const float*, int32_t, float*, int32_t, PrimSize, PrimSize, PrimPoint, float*, uint8_t*);

void BM_WienerRun2x2(benchmark::State& state, RunFn run, bool estimate) {
    const std::vector<float>& src = image<float>();
    std::vector<float> dst(size_t(kWidth) * kHeight);
    // The buffer size the query gives for a 2 x 2 mask.
    std::vector<uint8_t> buffer(size_t(16 * ((kWidth + 2 + 6) & ~3) + 15));
    for (auto _ : state) {
        float noise = estimate ? 0.f : 0.002f;
        if (run(src.data(), int32_t(kCols * sizeof(float)), dst.data(), int32_t(kWidth * sizeof(float)),
                {kWidth, kHeight}, {2, 2}, {1, 1}, &noise, buffer.data()) != kPrimOk)
            state.SkipWithError("run failed");
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["MPix/s"] =
        benchmark::Counter(double(kWidth) * kHeight * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Runs work on `workers` threads, the calling thread among them.
void RunOnStdThreads(void*, int32_t workers, PrimWorkFn work, void* arg) {
    std::vector<std::thread> threads;
    for (int i = 1; i < workers; ++i) threads.emplace_back(work, arg);
    work(arg);
    for (std::thread& t : threads) t.join();
}

// The dispatched run on a number of workers (its argument).
void BM_WienerRunWorkers2x2(benchmark::State& state, bool estimate) {
    const std::vector<float>& src = image<float>();
    std::vector<float> dst(size_t(kWidth) * kHeight);
    std::vector<uint8_t> buffer(size_t(16 * ((kWidth + 2 + 6) & ~3) + 15));
    const int32_t workers = int32_t(state.range(0));
    for (auto _ : state) {
        float noise = estimate ? 0.f : 0.002f;
        if (primWienerRunWorkers32fC1(src.data(), int32_t(kCols * sizeof(float)), dst.data(),
                                      int32_t(kWidth * sizeof(float)), {kWidth, kHeight}, {2, 2}, {1, 1}, &noise,
                                      buffer.data(), workers, RunOnStdThreads, nullptr, nullptr, 0) != kPrimOk)
            state.SkipWithError("run failed");
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["MPix/s"] =
        benchmark::Counter(double(kWidth) * kHeight * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

const bool kRegistered = [] {
    for (bool estimate : {false, true})
        benchmark::RegisterBenchmark(estimate ? "BM_WienerRunWorkers2x2/estimate" : "BM_WienerRunWorkers2x2/given",
                                     BM_WienerRunWorkers2x2, estimate)
            ->Arg(1)
            ->Arg(2)
            ->Arg(3)
            ->Arg(6)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    const char* const names[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
    const auto s32 = std::array{PRIM_VARIANT_NAMES_(primWienerRowStats32fC1)};
    const auto a32 = std::array{PRIM_VARIANT_NAMES_(primWienerRowApply32fC1)};
    const auto s8 = std::array{PRIM_VARIANT_NAMES_(primWienerRowStats8uC1)};
    const auto a8 = std::array{PRIM_VARIANT_NAMES_(primWienerRowApply8uC1)};
    const auto s16 = std::array{PRIM_VARIANT_NAMES_(primWienerRowStats16sC1)};
    const auto a16 = std::array{PRIM_VARIANT_NAMES_(primWienerRowApply16sC1)};
    const auto run = std::array{PRIM_VARIANT_NAMES_(primWienerRun32fC1)};
    for (int b = 0; b < 5; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        const std::string suffix = std::string("/") + names[b];
        benchmark::RegisterBenchmark(("BM_WienerRows32fC1" + suffix).c_str(), BM_WienerRows<float>, s32[b], a32[b])
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_WienerRows8uC1" + suffix).c_str(), BM_WienerRows<uint8_t>, s8[b], a8[b])
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_WienerRows16sC1" + suffix).c_str(), BM_WienerRows<int16_t>, s16[b], a16[b])
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_WienerRun2x2/given" + suffix).c_str(), BM_WienerRun2x2, run[b], false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_WienerRun2x2/estimate" + suffix).c_str(), BM_WienerRun2x2, run[b], true)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
