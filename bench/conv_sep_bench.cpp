// Separable float filters of the AVX builds on a 24-megapixel image, one
// thread, each build the processor has, called by suffixed name: megapixels
// per second and the time against a copy of the same bytes (source plus
// destination) timed in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "prims/conv/prim_conv_internal.h"
#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

// A row filter on 8u and column filters on 16u and 16s share one seven-tap kernel. Each benchmark
// wraps its call in a lambda and hands it to run, which times it against a memcpy and sets the
// counters. Every image carries the six extra columns or rows that the taps need, so no border is
// made here.
constexpr int kWidth = 6000, kHeight = 4000, kTaps = 7;
const char* const kBuildNames[3] = {"avx", "avx2", "avx512"};

typedef void (*Row8uFn)(const uint8_t*, int32_t, PrimSize, const float*, int32_t, uint8_t*, int32_t, int32_t, float*);
typedef void (*Col16uFn)(const uint16_t*, int32_t, PrimSize, const float*, int32_t, uint16_t*, int32_t, int32_t,
                         float*);
// Has one int32_t fewer than the 8u and 16u types, which take a further value after the
// destination step.
typedef void (*Col16sFn)(const int16_t*, int32_t, PrimSize, const float*, int32_t, int16_t*, int32_t, float*);
const Row8uFn kRow8u[3] = {primFilterRow8uC1_avx, primFilterRow8uC1_avx2, primFilterRow8uC1_avx512};
const Col16uFn kCol16u[3] = {primFilterColumn16u_avx, primFilterColumn16u_avx2, primFilterColumn16u_avx512};
const Col16sFn kCol16s[3] = {primFilterColumn16s_avx, primFilterColumn16s_avx2, primFilterColumn16s_avx512};

// The weights sum to 1 up to rounding. They are symmetric, so the direction in which the taps are
// read does not change the result.
const float kKernel[kTaps] = {0.05f, 0.1f, 0.2f, 0.3f, 0.2f, 0.1f, 0.05f};

template <class T>
struct Image {
    // Declared ahead of the vectors because src is sized from them, and copy from src in turn.
    int srcStep, srcRows;  // elements, rows
    std::vector<T> src, dst, copy;
    std::vector<float> sumRow;
    Image(int extraCols, int extraRows)
        : srcStep(kWidth + extraCols),
          srcRows(kHeight + extraRows),
          src(size_t(srcStep) * size_t(srcRows)),
          dst(size_t(kWidth) * kHeight),
          copy(src.size()),
          sumRow(size_t(kWidth)) {
        uint32_t s = 2024;
        for (T& v : src) {
            s = s * 1664525u + 1013904223u;
            // The 8u image keeps bits 16 to 23 of the state and the 16u image bits 16 to 31. The
            // 16s image reads those same 16 bits as signed, so it has negative samples as well.
            v = T(s >> 16);
        }
    }
};

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The filter call and a copy of the source bytes plus the destination bytes.
template <class T, class Call>
void run(benchmark::State& state, Image<T>& img, Call call) {
    double filter = 0, copy = 0;
    // A memcpy reads and writes each byte, so half the filter's traffic is copied: for 8u,
    // (24024000 + 24000000) / 2 = 24012000 bytes. As dst is never larger than src, this fits both
    // src and copy.
    const size_t bytes = (img.src.size() + img.dst.size()) * sizeof(T) / 2;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        call();
        const double f = seconds(t0);
        t0 = std::chrono::steady_clock::now();
        std::memcpy(img.copy.data(), img.src.data(), bytes);
        // Without this the compiler could drop the memcpy, whose result nobody reads.
        benchmark::ClobberMemory();
        const double c = seconds(t0);
        state.SetIterationTime(f);
        filter += f;
        copy += c;
    }
    const double mp = double(kWidth) * kHeight * 1e-6 * double(state.iterations());
    state.counters["MPix/s/core"] = mp / filter;
    state.counters["vsCopy"] = filter / copy;
}

void BM_Row8uC1(benchmark::State& state, int b) {
    // Built before run starts a clock, and kept for the other builds.
    static Image<uint8_t> img(kTaps - 1, 0);
    run(state, img, [&] {
        // Each output pixel needs seven source columns, hence a source step of 6006 for a width of
        // 6000. The kernel pointer is the address of the last tap.
        kRow8u[b](img.src.data(), img.srcStep, {kWidth, kHeight}, kKernel + kTaps - 1, kTaps, img.dst.data(), kWidth, 0,
                  img.sumRow.data());
    });
}

void BM_Column16u(benchmark::State& state, int b) {
    static Image<uint16_t> img(0, kTaps - 1);
    run(state, img, [&] {
        // The extra samples are rows here, 4006 of them, and steps are in bytes: 6000 samples make
        // 12000.
        kCol16u[b](img.src.data(), img.srcStep * 2, {kWidth, kHeight}, kKernel + kTaps - 1, kTaps, img.dst.data(),
                   kWidth * 2, 0, img.sumRow.data());
    });
}

void BM_Column16s(benchmark::State& state, int b) {
    static Image<int16_t> img(0, kTaps - 1);
    run(state, img, [&] {
        kCol16s[b](img.src.data(), img.srcStep * 2, {kWidth, kHeight}, kKernel + kTaps - 1, kTaps, img.dst.data(),
                   kWidth * 2, img.sumRow.data());
    });
}

const bool kRegistered = [] {
    for (int b = 0; b < 3; ++b) {
        // The tables start at avx while the build numbers start earlier, so the index has to be
        // shifted.
        if (!primTestBuildAvailable(kPrimTargetAvx + b)) continue;
        const std::string suffix = std::string("/") + kBuildNames[b];
        benchmark::RegisterBenchmark(("BM_Row8uC1_7taps" + suffix).c_str(), BM_Row8uC1, b)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Column16u_7taps" + suffix).c_str(), BM_Column16u, b)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Column16s_7taps" + suffix).c_str(), BM_Column16s, b)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
