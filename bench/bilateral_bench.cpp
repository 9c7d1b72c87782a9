// The bilateral filter of every build the processor has.
//
// Throughput: primBilateralRun32fC1 over a 6000 x 4000 plane of photo-like
// data (smooth gradients plus noise of sigma 0.01 in [0, 1]) cut into tiles
// of 256 x 256 or 512 x 512 that the threads of the budget take from a shared
// counter, each thread with its own spec and work buffer, a constant border of
// 0 and the sigmas the luminance stage passes (value 7.63e-6, position 5).
// Megapixels per second, and as a ratio to an all-core copy of the same tiles
// with the build's primCopy32fC1 timed in the same run.
//
// Vectorisation: the wide kernel against the narrow kernel of the same build
// on the same bordered block with a value sigma of 1 (every value weight
// taken). Goal: the wide kernel at least 4x the narrow one in the AVX, AVX2
// and AVX-512 builds and at least 2x in SSE4.
//
// 8-bit data: the wide 8u one-channel kernel of a build (radius 1, 2, 3)
// against the wide 32f one of the same build on the same values (the bytes
// as floats, the same sigmas), one thread. Goal: at least 0.8x the 32f
// kernel in the AVX2 and AVX-512 builds (gathered lookups); the others
// reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/thread_budget.h"
#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array kGetSize = {PRIM_VARIANT_NAMES_(primBilateralGetSize)};
constexpr std::array kInit = {PRIM_VARIANT_NAMES_(primBilateralInit)};
constexpr std::array kRun = {PRIM_VARIANT_NAMES_(primBilateralRun32fC1)};
constexpr std::array kCopy = {PRIM_VARIANT_NAMES_(primCopy32fC1)};
const char* const kBuildNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};

constexpr int kPlaneW = 6000, kPlaneH = 4000;
constexpr float kSigmaValue = 7.63e-6f, kSigmaPosition = 5.0f;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Plane {
    Plane(int w, int h) : w(w), h(h) {
        const int bytes = w * h * 4;
        src = static_cast<float*>(primAlignedMalloc(bytes));
        dst = static_cast<float*>(primAlignedMalloc(bytes));
        uint32_t x = 2024;
        for (int y = 0; y < h; ++y)
            for (int i = 0; i < w; ++i) {
                // Sum of uniforms: noise of about sigma 0.01.
                float n = 0.0f;
                for (int k = 0; k < 4; ++k) {
                    x = x * 1664525u + 1013904223u;
                    n += float(x >> 8) * 0x1p-24f - 0.5f;
                }
                const float base = 0.5f + 0.35f * std::sin(0.0013f * float(i) + 0.0021f * float(y)) *
                                              std::cos(0.0007f * float(i * y % 5000));
                src[int64_t(y) * w + i] = std::clamp(base + 0.0173f * n, 0.0f, 1.0f);
            }
        std::fill(dst, dst + int64_t(w) * h, 0.0f);
    }
    ~Plane() {
        primAlignedFree(src);
        primAlignedFree(dst);
    }
    int w, h;
    float* src;
    float* dst;
};

Plane& SharedPlane() {
    static Plane plane(kPlaneW, kPlaneH);
    return plane;
}

// Every tile of the plane once, on `threads` threads taking tiles from a
// shared counter; filter or copy.
double TiledSeconds(int build, int tile, int radius, int threads, bool copy) {
    Plane& p = SharedPlane();
    const int across = (p.w + tile - 1) / tile, down = (p.h + tile - 1) / tile;
    std::atomic<int> next{0};
    auto worker = [&] {
        int32_t specSize = 0, bufferSize = 0;
        uint8_t* spec = nullptr;
        uint8_t* buffer = nullptr;
        if (!copy) {
            kGetSize[size_t(build)](100, PrimSize{tile, tile}, radius, kPrimType32f, 1, 2, &specSize, &bufferSize);
            spec = static_cast<uint8_t*>(primAlignedMalloc(specSize));
            buffer = static_cast<uint8_t*>(primAlignedMalloc(bufferSize));
            kInit[size_t(build)](100, PrimSize{tile, tile}, radius, kPrimType32f, 1, 2, kSigmaValue, kSigmaPosition,
                                 spec);
        }
        const float zero = 0.0f;
        for (int t = next++; t < across * down; t = next++) {
            const int x = (t % across) * tile, y = (t / across) * tile;
            const PrimSize size{std::min(tile, p.w - x), std::min(tile, p.h - y)};
            const float* s = p.src + int64_t(y) * p.w + x;
            float* d = p.dst + int64_t(y) * p.w + x;
            if (copy)
                kCopy[size_t(build)](s, 4 * p.w, d, 4 * p.w, size);
            else
                kRun[size_t(build)](s, 4 * p.w, d, 4 * p.w, size, 6, &zero, spec, buffer);
        }
        primAlignedFree(spec);
        primAlignedFree(buffer);
    };
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    for (auto& th : pool) th.join();
    return Seconds(Clock::now() - t0);
}

void BM_Tiles(benchmark::State& state, int build, int tile, int radius) {
    if (!primTestBuildAvailable(build)) {
        state.SkipWithError("build not available on this processor");
        return;
    }
    const int threads = GetThreadBudget();
    double copy = 1e30;
    for (int i = 0; i < 5; ++i) copy = std::min(copy, TiledSeconds(build, tile, radius, threads, true));
    for (auto _ : state) {
        const double s = TiledSeconds(build, tile, radius, threads, false);
        state.SetIterationTime(s);
        benchmark::ClobberMemory();
    }
    const double mp = double(kPlaneW) * kPlaneH / 1e6;
    state.counters["threads"] = threads;
    state.counters["MP/s"] = benchmark::Counter(mp * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["copy_MP/s"] = mp / copy;
}

typedef void (*Kernel)(const void*, int32_t, void*, int32_t, PrimSize, int32_t, const float*, uint8_t*);
const Kernel kWide[3][5] = {{PRIM_VARIANT_NAMES_(primBilateralKernel32fC1R1)},
                            {PRIM_VARIANT_NAMES_(primBilateralKernel32fC1R2)},
                            {PRIM_VARIANT_NAMES_(primBilateralKernel32fC1Disc)}};

// One bordered block, the wide kernel or the narrow one of a build.
void BM_Kernel(benchmark::State& state, int build, int radius, bool wide) {
    if (!primTestBuildAvailable(build)) {
        state.SkipWithError("build not available on this processor");
        return;
    }
    static const Kernel kNarrow[3][5] = {
        {nullptr, primBilateralKernel32fC1R1Narrow_sse4, primBilateralKernel32fC1R1Narrow_avx,
         primBilateralKernel32fC1R1Narrow_avx2, primBilateralKernel32fC1R1Narrow_avx512},
        {nullptr, primBilateralKernel32fC1R2Narrow_sse4, primBilateralKernel32fC1R2Narrow_avx,
         primBilateralKernel32fC1R2Narrow_avx2, primBilateralKernel32fC1R2Narrow_avx512},
        {nullptr, primBilateralKernel32fC1DiscNarrow_sse4, primBilateralKernel32fC1DiscNarrow_avx,
         primBilateralKernel32fC1DiscNarrow_avx2, primBilateralKernel32fC1DiscNarrow_avx512}};
    const int w = 256, h = 64, r = radius, stride = w + 2 * r;
    std::vector<float> src(size_t(stride * (h + 2 * r)));
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = 0.5f + 0.25f * std::sin(0.37f * float(i % size_t(stride))) + 0.01f * float(i % 7);
    std::vector<float> dst(size_t(w * h));
    int32_t specSize = 0, bufferSize = 0;
    kGetSize[size_t(build)](100, PrimSize{w, h}, r, kPrimType32f, 1, 2, &specSize, &bufferSize);
    std::vector<uint8_t> spec(static_cast<size_t>(specSize)), work(static_cast<size_t>(bufferSize));
    kInit[size_t(build)](100, PrimSize{w, h}, r, kPrimType32f, 1, 2, 1.0f, kSigmaPosition, spec.data());
    const float* tables = reinterpret_cast<const float*>(spec.data() + spec[0] + 32);
    const size_t c = size_t(std::min(r, 3) - 1);
    const Kernel k = wide ? kWide[c][size_t(build)] : kNarrow[c][size_t(build)];
    for (auto _ : state) {
        k(src.data() + r * stride + r, 4 * stride, dst.data(), 4 * w, PrimSize{w, h}, r, tables, work.data());
        benchmark::ClobberMemory();
    }
    state.counters["MP/s"] =
        benchmark::Counter(double(w) * h * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// The wide 8u kernel; the counter vs_32f is its speed over the 32f wide
// kernel's on the same block, timed in the same run.
void BM_Kernel8u(benchmark::State& state, int build, int radius) {
    if (!primTestBuildAvailable(build)) {
        state.SkipWithError("build not available on this processor");
        return;
    }
    static const Kernel k8u[3][5] = {{PRIM_VARIANT_NAMES_(primBilateralKernel8uC1R1)},
                                     {PRIM_VARIANT_NAMES_(primBilateralKernel8uC1R2)},
                                     {PRIM_VARIANT_NAMES_(primBilateralKernel8uC1Disc)}};
    const int w = 256, h = 64, r = radius, stride = w + 2 * r;
    std::vector<uint8_t> bytes(size_t(stride * (h + 2 * r)));
    std::vector<float> floats(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        const float x = 0.5f + 0.25f * std::sin(0.37f * float(i % size_t(stride))) + 0.01f * float(i % 7);
        bytes[i] = uint8_t(std::lround(255.0f * std::clamp(x, 0.0f, 1.0f)));
        floats[i] = float(bytes[i]);
    }
    std::vector<uint8_t> dst8(size_t(w * h));
    std::vector<float> dst32(size_t(w * h));
    auto tables = [&](PrimDataType type, std::vector<uint8_t>& spec, std::vector<uint8_t>& work) {
        int32_t specSize = 0, bufferSize = 0;
        kGetSize[size_t(build)](100, PrimSize{w, h}, r, type, 1, 2, &specSize, &bufferSize);
        spec.resize(size_t(specSize));
        work.resize(size_t(bufferSize));
        kInit[size_t(build)](100, PrimSize{w, h}, r, type, 1, 2, 300.0f, kSigmaPosition, spec.data());
        return reinterpret_cast<const float*>(spec.data() + spec[0] + 32);
    };
    std::vector<uint8_t> spec8, work8, spec32, work32;
    const float* t8 = tables(kPrimType8u, spec8, work8);
    const float* t32 = tables(kPrimType32f, spec32, work32);
    const size_t c = size_t(std::min(r, 3) - 1);
    const Kernel f8 = k8u[c][size_t(build)], f32 = kWide[c][size_t(build)];
    double best32 = 1e30;
    for (int rep = 0; rep < 20; ++rep) {
        const auto t0 = Clock::now();
        f32(floats.data() + r * stride + r, 4 * stride, dst32.data(), 4 * w, PrimSize{w, h}, r, t32, work32.data());
        best32 = std::min(best32, Seconds(Clock::now() - t0));
    }
    double best8 = 1e30;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        f8(bytes.data() + r * stride + r, stride, dst8.data(), w, PrimSize{w, h}, r, t8, work8.data());
        best8 = std::min(best8, Seconds(Clock::now() - t0));
        benchmark::ClobberMemory();
    }
    state.counters["MP/s"] =
        benchmark::Counter(double(w) * h * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["32f_MP/s"] = double(w) * h / 1e6 / best32;
    state.counters["vs_32f"] = best32 / best8;
}

const bool kRegistered = [] {
    primCpuInit();
    // The build the dispatcher selects first, then the others.
    std::vector<int> builds = {gPrimTargetIndex.load()};
    for (int b = 4; b >= 0; --b)
        if (b != builds[0]) builds.push_back(b);
    for (int b : builds) {
        for (int tile : {256, 512})
            for (int r : {1, 2, 3, 4})
                benchmark::RegisterBenchmark((std::string("BM_Tiles/") + kBuildNames[b] + "/tile" +
                                              std::to_string(tile) + "/r" + std::to_string(r))
                                                 .c_str(),
                                             BM_Tiles, b, tile, r)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.5);
        if (b == 0) continue;
        for (int r : {1, 2, 3})
            for (bool wide : {true, false})
                benchmark::RegisterBenchmark((std::string("BM_Kernel/") + kBuildNames[b] + "/r" + std::to_string(r) +
                                              (wide ? "/wide" : "/narrow"))
                                                 .c_str(),
                                             BM_Kernel, b, r, wide)
                    ->Unit(benchmark::kMicrosecond);
    }
    for (int b : builds) {
        for (int r : {1, 2, 3})
            benchmark::RegisterBenchmark(
                (std::string("BM_Kernel8u/") + kBuildNames[b] + "/r" + std::to_string(r) + "/wide").c_str(),
                BM_Kernel8u, b, r)
                ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
