// The Gaussian blur of every build the processor has, through each build's
// member, on one core: a 6000 x 4000 float plane and noise-reduction tiles,
// in megapixels per second and as a ratio to a one-core copy of the same
// bytes (primCopy32fC1 of the same build) timed in the same run.
// Goal for SSE4 to AVX-512: at least 0.5x the copy at sigma 1 (k 7) and
// 0.25x at sigma 3 (k 19) on the plane.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array kGetSize = {PRIM_VARIANT_NAMES_(primGaussBlurGetSize)};
constexpr std::array kInit = {PRIM_VARIANT_NAMES_(primGaussBlurInit)};
constexpr std::array kRun = {PRIM_VARIANT_NAMES_(primGaussBlurRun32fC1)};
constexpr std::array kCopy = {PRIM_VARIANT_NAMES_(primCopy32fC1)};
const char* const kBuildNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};

struct Plane {
    Plane(int w, int h) : w(w), h(h) {
        const int bytes = w * h * 4;
        src = static_cast<float*>(primAlignedMalloc(bytes));
        dst = static_cast<float*>(primAlignedMalloc(bytes));
        uint32_t x = 12345;
        for (int64_t i = 0; i < int64_t(w) * h; ++i) {
            x = x * 1664525u + 1013904223u;
            src[i] = float(x >> 8) * 0x1p-24f;
        }
        std::memset(dst, 0, size_t(bytes));
    }
    ~Plane() {
        primAlignedFree(src);
        primAlignedFree(dst);
    }
    int w, h;
    float* src;
    float* dst;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of a few copies of the plane with the build's copy, or with memcpy.
double CopySeconds(int build, Plane& p) {
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        if (build < 0)
            std::memcpy(p.dst, p.src, size_t(p.w) * size_t(p.h) * 4);
        else
            kCopy[size_t(build)](p.src, p.w * 4, p.dst, p.w * 4, PrimSize{p.w, p.h});
        benchmark::ClobberMemory();
        best = std::min(best, Seconds(Clock::now() - t0));
    }
    return best;
}

void BM_Gauss(benchmark::State& state, int build, int w, int h, int k, float sigma) {
    if (!primTestBuildAvailable(build)) {
        state.SkipWithError("build not available on this processor");
        return;
    }
    Plane p(w, h);
    int32_t specSize = 0, bufferSize = 0;
    kGetSize[size_t(build)](PrimSize{w, h}, k, kPrimType32f, 1, &specSize, &bufferSize);
    auto* spec = static_cast<PrimGaussBlurSpec*>(primAlignedMalloc(specSize));
    auto* buffer = static_cast<uint8_t*>(primAlignedMalloc(bufferSize));
    kInit[size_t(build)](PrimSize{w, h}, k, sigma, 6, kPrimType32f, 1, spec, buffer);
    const double copy = CopySeconds(build, p), memcpyTime = CopySeconds(-1, p);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        kRun[size_t(build)](p.src, w * 4, p.dst, w * 4, PrimSize{w, h}, 0.0f, spec, buffer);
        total += Seconds(Clock::now() - t0);
        benchmark::ClobberMemory();
    }
    const double perCall = total / double(state.iterations());
    state.counters["MP/s"] = double(w) * h / perCall / 1e6;
    state.counters["copy_MP/s"] = double(w) * h / copy / 1e6;
    state.counters["x_copy"] = copy / perCall;
    state.counters["x_memcpy"] = memcpyTime / perCall;
    primAlignedFree(spec);
    primAlignedFree(buffer);
}

struct Shape {
    const char* name;
    int w, h, k;
    float sigma;
};

const bool kRegistered = [] {
    const Shape plane[] = {{"plane6000x4000/s1_k7", 6000, 4000, 7, 1.0f},
                           {"plane6000x4000/s3_k19", 6000, 4000, 19, 3.0f},
                           {"plane6000x4000/s0.44_k3", 6000, 4000, 3, 0.44f}};
    const Shape tiles[] = {{"tile512/s0.44_k3", 512, 512, 3, 0.44f},
                           {"tile512/s1_k7", 512, 512, 7, 1.0f},
                           {"tile512/s3_k19", 512, 512, 19, 3.0f},
                           {"tile256/s1_k7", 256, 256, 7, 1.0f}};
    for (int b = 0; b < 5; ++b) {
        for (const Shape& s : plane)
            benchmark::RegisterBenchmark((std::string("BM_Gauss/") + kBuildNames[b] + "/" + s.name).c_str(), BM_Gauss,
                                         b, s.w, s.h, s.k, s.sigma)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0);
        for (const Shape& s : tiles)
            benchmark::RegisterBenchmark((std::string("BM_Gauss/") + kBuildNames[b] + "/" + s.name).c_str(), BM_Gauss,
                                         b, s.w, s.h, s.k, s.sigma)
                ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
