// The BT.709 curves on three 4096 x 4096 planes against the power entry with
// 0.45 on the same number of elements, one thread, every build the processor
// has. Items per second are elements per second; the goal is at least 0.7 of
// the power's rate for the build the dispatcher selects.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

constexpr int32_t kSide = 4096;
constexpr int64_t kPlane = int64_t(kSide) * kSide;
constexpr int64_t kElements = 3 * kPlane;

using CurveFn = PrimStatus (*)(const float* const*, int32_t, float* const*, int32_t, PrimSize, float, float);
using PowFn = PrimStatus (*)(const float*, float*, int32_t, float);
const CurveFn kEncode[5] = {PRIM_VARIANT_NAMES_(primGammaEncode32fP3)};
const CurveFn kDecode[5] = {PRIM_VARIANT_NAMES_(primGammaDecode32fP3)};
const PowFn kPow[5] = {PRIM_VARIANT_NAMES_(primVecPowConst32f)};
const char* const kBuildNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};

// Linear values over [0, 1], so both branches of the curves are taken.
struct Data {
    float* src;
    float* dst;
    Data() {
        src = static_cast<float*>(primAlignedMalloc(int32_t(kElements * 4)));
        dst = static_cast<float*>(primAlignedMalloc(int32_t(kElements * 4)));
        uint32_t s = 12345;
        for (int64_t i = 0; i < kElements; ++i) {
            s = s * 1664525u + 1013904223u;
            src[i] = float(s >> 8) * 0x1p-24f;
        }
        std::memset(dst, 0, size_t(kElements) * 4);
    }
    ~Data() {
        primAlignedFree(src);
        primAlignedFree(dst);
    }
};

Data& SharedData() {
    static Data data;
    return data;
}

void BM_Curve(benchmark::State& state, const CurveFn* fns, int build) {
    Data& d = SharedData();
    const float* src[3] = {d.src, d.src + kPlane, d.src + 2 * kPlane};
    float* const dst[3] = {d.dst, d.dst + kPlane, d.dst + 2 * kPlane};
    for (auto _ : state) {
        benchmark::DoNotOptimize(fns[build](src, kSide * 4, dst, kSide * 4, PrimSize{kSide, kSide}, 0.0f, 1.0f));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kElements);
}

void BM_Pow(benchmark::State& state, int build) {
    Data& d = SharedData();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kPow[build](d.src, d.dst, int32_t(kElements), 0.45f));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kElements);
}

// The power as the curves call it: one call per block of 384 elements, so the
// kernel's per-call setup shows against the whole-array figure.
void BM_PowBlocks(benchmark::State& state, int build) {
    Data& d = SharedData();
    constexpr int32_t kBlock = 384;
    for (auto _ : state) {
        for (int64_t i = 0; i < kElements; i += kBlock)
            benchmark::DoNotOptimize(
                kPow[build](d.src + i, d.dst + i, int32_t(std::min<int64_t>(kBlock, kElements - i)), 0.45f));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kElements);
}

const bool kRegistered = [] {
    for (int b = 0; b < 5; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        char name[64];
        std::snprintf(name, sizeof name, "VecPowConst32f/%s/0.45", kBuildNames[b]);
        benchmark::RegisterBenchmark(name, BM_Pow, b)->Unit(benchmark::kMillisecond);
        std::snprintf(name, sizeof name, "VecPowConst32f/%s/0.45/blocks of 384", kBuildNames[b]);
        benchmark::RegisterBenchmark(name, BM_PowBlocks, b)->Unit(benchmark::kMillisecond);
        std::snprintf(name, sizeof name, "GammaEncode32fP3/%s", kBuildNames[b]);
        benchmark::RegisterBenchmark(name, BM_Curve, kEncode, b)->Unit(benchmark::kMillisecond);
        std::snprintf(name, sizeof name, "GammaDecode32fP3/%s", kBuildNames[b]);
        benchmark::RegisterBenchmark(name, BM_Curve, kDecode, b)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
