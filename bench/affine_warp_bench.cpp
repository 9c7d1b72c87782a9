// The affine warp with cubic interpolation on a 6000 × 4000 plane, one
// thread, per build: a 10° rotation about the centre with the constant border
// and (B, C) = (0, 0.5), a 2× upscale of the plane's top-left quarter,
// which takes the two-pass separable path (separable = 1), and a shift by
// whole pixels (1500, 1000) with the replicate border, a copy of the covered
// block and the nearest edge pixel everywhere else. Megapixels are the
// destination's; vs_copy is the time of a memcpy of the destination's bytes
// timed in the same loop over the warp's time; load1 is the one-minute load
// average at the end, as the machine may be shared.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"
#include "prims/warp/prim_warp.h"

namespace {

constexpr int32_t kWidth = 6000, kHeight = 4000;

void BM_AffineWarpCubic(benchmark::State& state, int build, const double* coeffs, int32_t borderType) {
    static const decltype(&primAffineWarpCubicGetSize) kSize[5] = {PRIM_VARIANT_NAMES_(primAffineWarpCubicGetSize)};
    static const decltype(&primAffineWarpCubicInit) kInit[5] = {PRIM_VARIANT_NAMES_(primAffineWarpCubicInit)};
    static const decltype(&primAffineWarpCubicGetBufferSize) kBuffer[5] = {
        PRIM_VARIANT_NAMES_(primAffineWarpCubicGetBufferSize)};
    static const decltype(&primAffineWarpCubicRun) kRun[5] = {PRIM_VARIANT_NAMES_(primAffineWarpCubicRun)};
    const auto getSize = kSize[build];
    const auto init = kInit[build];
    const auto bufferSize = kBuffer[build];
    const auto run = kRun[build];
    const PrimSize size{kWidth, kHeight};
    int32_t specSize = 0, initSize = 0, bufSize = 0;
    if (getSize(size, size, 13, coeffs, 6, 0, borderType, &specSize, &initSize) < 0) {
        state.SkipWithError("size query refused");
        return;
    }
    std::vector<uint8_t> specBlock(size_t(specSize) + 64), initBuffer(size_t(initSize) + 1);
    auto* spec =
        reinterpret_cast<PrimAffineWarpSpec*>((reinterpret_cast<uintptr_t>(specBlock.data()) + 63) & ~uintptr_t(63));
    const double border[4] = {0.25, 0, 0, 0};
    if (init(size, size, 13, coeffs, 0, 1, 0, 0.5, borderType, border, 0, spec, initBuffer.data()) != 0 ||
        bufferSize(spec, size, &bufSize) != 0) {
        state.SkipWithError("init refused");
        return;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(bufSize));
    int32_t srcStep = 0, dstStep = 0;
    float* src = primMalloc32fC1(kWidth, kHeight, &srcStep);
    float* dst = primMalloc32fC1(kWidth, kHeight, &dstStep);
    float* ref = primMalloc32fC1(kWidth, kHeight, &dstStep);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) primRow(src, srcStep, y)[x] = float((x * 7 + y * 3) % 251) / 251.0f;
    const size_t bytes = size_t(dstStep) * kHeight;
    std::memset(dst, 0, bytes);
    std::memset(ref, 0, bytes);
    double warpSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        run(src, srcStep, dst, dstStep, {0, 0}, size, spec, buffer.data());
        benchmark::ClobberMemory();
        warpSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        t0 = std::chrono::steady_clock::now();
        std::memcpy(ref, dst, bytes);
        benchmark::ClobberMemory();
        copySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
    }
    state.counters["MP/s"] =
        benchmark::Counter(double(kWidth) * kHeight * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["vs_copy"] = copySeconds / warpSeconds;
    state.counters["separable"] = spec->separableTables ? 1 : 0;
    state.counters["shift"] = spec->integerMap ? 1 : 0;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
    primFree(src);
    primFree(dst);
    primFree(ref);
}

const bool kRegistered = [] {
    primCpuInit();
    static const char* const kNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
    const double r = 10 * M_PI / 180, cs = std::cos(r), sn = std::sin(r);
    const double cx = kWidth / 2.0, cy = kHeight / 2.0;
    static const double kRotation[6] = {cs, -sn, cx - (cs * cx - sn * cy), sn, cs, cy - (sn * cx + cs * cy)};
    static const double kUpscale[6] = {2, 0, 0, 0, 2, 0};
    static const double kShift[6] = {1, 0, 1500, 0, 1, 1000};
    const struct {
        const char* name;
        const double* coeffs;
        int32_t border;
    } cases[] = {{"rotate10", kRotation, 6}, {"upscale2", kUpscale, 6}, {"shift", kShift, 1}};
    for (const auto& c : cases)
        for (int b = 0; b < 5; ++b) {
            if (!primTestBuildAvailable(b)) continue;
            std::string name = std::string("BM_AffineWarpCubic/") + c.name + "/" + kNames[b];
            if (b == gPrimTargetIndex.load()) name += "/dispatched";
            benchmark::RegisterBenchmark(name.c_str(), BM_AffineWarpCubic, b, c.coeffs, c.border)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(2);
        }
    return true;
}();

}  // namespace
