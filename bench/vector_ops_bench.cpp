// The vector conversions, the two-sided threshold and the float arithmetic,
// each against a copy of the same traffic (bytes read plus written) timed in
// the same benchmark, step by step alternating with the operation. The
// counter vs_copy is the operation's bytes per second over the copy's; goals:
// at least 0.8 far above the last-level cache, at least 0.5 within L2.
//
// Every build the processor has runs (build -1 is the dispatched entry).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

#define BENCH_VARIANTS(name) (std::array{PRIM_VARIANT_NAMES_(name)})

using Clock = std::chrono::steady_clock;

struct Buffers {
    explicit Buffers(int64_t bytesA, int64_t bytesB)
        : a(static_cast<char*>(primAlignedMalloc(static_cast<int32_t>(bytesA)))),
          b(static_cast<char*>(primAlignedMalloc(static_cast<int32_t>(bytesB)))) {}
    ~Buffers() {
        primAlignedFree(a);
        primAlignedFree(b);
    }
    char* a;
    char* b;
};

// An operation on n elements: bytes read plus written per element, and the
// bytes per element of its two buffers (the second unused, 0, in place).
struct Op {
    std::string name;
    int64_t traffic, bytesA, bytesB;
    bool floatSource;
    std::function<void(int build, void* a, void* b, int32_t n)> run;
};

void RunAgainstCopy(benchmark::State& state, const Op& op, int build, int64_t totalTraffic) {
    const int32_t n = static_cast<int32_t>(totalTraffic / op.traffic);
    const int64_t bytes = int64_t{n} * op.traffic;
    Buffers ob(int64_t{n} * op.bytesA, op.bytesB ? int64_t{n} * op.bytesB : 64);
    Buffers cb(bytes / 2, bytes / 2);
    // Floats in [0, 1.2) or 16-bit samples.
    if (op.floatSource) {
        float* f = reinterpret_cast<float*>(ob.a);
        for (int64_t i = 0; i < int64_t{n} * op.bytesA / 4; ++i) f[i] = static_cast<float>(i % 1200) * 0.001f;
    } else {
        uint16_t* u = reinterpret_cast<uint16_t*>(ob.a);
        for (int64_t i = 0; i < int64_t{n} * op.bytesA / 2; ++i) u[i] = static_cast<uint16_t>(i * 7);
    }
    std::memset(ob.b, 0, static_cast<size_t>(op.bytesB ? int64_t{n} * op.bytesB : 64));
    std::memset(cb.a, 1, static_cast<size_t>(bytes / 2));
    std::memset(cb.b, 0, static_cast<size_t>(bytes / 2));
    double opSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(cb.b, cb.a, static_cast<size_t>(bytes / 2));
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        op.run(build, ob.a, ob.b, n);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        copySeconds += std::chrono::duration<double>(t1 - t0).count();
        const double sec = std::chrono::duration<double>(t2 - t1).count();
        opSeconds += sec;
        state.SetIterationTime(sec);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    state.counters["vs_copy"] = copySeconds / opSeconds;
}

template <class Fn>
Fn Pick(Fn dispatched, const std::array<Fn, 5>& variants, int build) {
    return build < 0 ? dispatched : variants[build];
}

std::vector<Op> Ops() {
    std::vector<Op> ops;
    ops.push_back({"Convert32fTo16u_HalfAway", 6, 4, 2, true, [](int b, void* s, void* d, int32_t n) {
                       Pick(&primVecConvert32fTo16u, BENCH_VARIANTS(primVecConvert32fTo16u), b)(
                           static_cast<const float*>(s), static_cast<uint16_t*>(d), n, kPrimRoundHalfAway, 0);
                   }});
    ops.push_back({"Convert32fTo16u_Nearest", 6, 4, 2, true, [](int b, void* s, void* d, int32_t n) {
                       Pick(&primVecConvert32fTo16u, BENCH_VARIANTS(primVecConvert32fTo16u), b)(
                           static_cast<const float*>(s), static_cast<uint16_t*>(d), n, kPrimRoundNearest, 0);
                   }});
    ops.push_back({"Convert16uTo32f", 6, 2, 4, false, [](int b, void* s, void* d, int32_t n) {
                       Pick(&primVecConvert16uTo32f, BENCH_VARIANTS(primVecConvert16uTo32f), b)(
                           static_cast<const uint16_t*>(s), static_cast<float*>(d), n);
                   }});
    ops.push_back({"ThresholdTwoSidedInPlace", 8, 4, 0, true, [](int b, void* s, void*, int32_t n) {
                       Pick(&primVecThresholdTwoSidedInPlace32f, BENCH_VARIANTS(primVecThresholdTwoSidedInPlace32f), b)(
                           static_cast<float*>(s), n, 0.0f, 0.0f, 1.0f, 1.0f);
                   }});
    ops.push_back({"MulConst", 8, 4, 4, true, [](int b, void* s, void* d, int32_t n) {
                       Pick(&primVecMulConst32f, BENCH_VARIANTS(primVecMulConst32f), b)(
                           static_cast<const float*>(s), static_cast<float*>(d), n, 1.0001f);
                   }});
    ops.push_back({"MulConstInPlace", 8, 4, 0, true, [](int b, void* s, void*, int32_t n) {
                       Pick(&primVecMulConstInPlace32f, BENCH_VARIANTS(primVecMulConstInPlace32f), b)(
                           static_cast<float*>(s), n, 1.0f - 1e-7f);
                   }});
    ops.push_back({"Add", 12, 8, 4, true, [](int b, void* s, void* d, int32_t n) {
                       const float* f = static_cast<const float*>(s);
                       Pick(&primVecAdd32f, BENCH_VARIANTS(primVecAdd32f), b)(f, f + n, static_cast<float*>(d), n);
                   }});
    ops.push_back({"AddInPlace", 12, 8, 0, true, [](int b, void* s, void*, int32_t n) {
                       float* f = static_cast<float*>(s);
                       Pick(&primVecAddInPlace32f, BENCH_VARIANTS(primVecAddInPlace32f), b)(f, f + n, n);
                   }});
    ops.push_back({"SubConstScaledInPlace16u", 4, 2, 0, false, [](int b, void* s, void*, int32_t n) {
                       Pick(&primVecSubConstScaledInPlace16u, BENCH_VARIANTS(primVecSubConstScaledInPlace16u), b)(
                           1, static_cast<uint16_t*>(s), n, 0);
                   }});
    return ops;
}

const bool kRegistered = [] {
    primCpuInit();
    const char* const names[] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
    const int64_t sizes[] = {512 << 10, 256 << 20};  // within L2; far above the last-level cache
    for (const Op& op : Ops())
        for (int build = -1; build < 5; ++build) {
            if (build >= 0 && !primTestBuildAvailable(build)) continue;
            const std::string tag = build < 0 ? "dispatched" : names[build];
            for (int64_t traffic : sizes)
                benchmark::RegisterBenchmark(
                    ("BM_" + op.name + "/" + tag + "/" + std::to_string(traffic >> 10) + "KiB").c_str(),
                    [op, build, traffic](benchmark::State& state) { RunAgainstCopy(state, op, build, traffic); })
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
        }
    return true;
}();

}  // namespace
