// Two-dimensional float convolution of the AVX builds on a 24-megapixel
// image: a 5 x 5 kernel through the 16u and 16s one-channel and the 8u
// three-channel entries of each build the processor has, one thread, against
// the benchmarks' copy of the same bytes (source plus destination) timed in
// the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/copy_reference.h"
#include "prims/conv/prim_conv_internal.h"
#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kK = 5;
const char* const kBuildNames[3] = {"avx", "avx2", "avx512"};

typedef void (*Entry16uFn)(const uint16_t*, int32_t, PrimSize, const float*, int32_t, PrimSize, uint16_t*, int32_t,
                           int32_t, float*);
typedef void (*Entry16sFn)(const int16_t*, int32_t, PrimSize, const float*, int32_t, PrimSize, int16_t*, int32_t,
                           float*);
typedef void (*Entry8uFn)(const uint8_t*, int32_t, PrimSize, const float*, int32_t, PrimSize, uint8_t*, int32_t,
                          int32_t, float*);
const Entry16uFn k16u[3] = {primFilter2DFull16uC1_avx, primFilter2DFull16uC1_avx2, primFilter2DFull16uC1_avx512};
const Entry16sFn k16s[3] = {primFilter2DFull16sC1_avx, primFilter2DFull16sC1_avx2, primFilter2DFull16sC1_avx512};
const Entry8uFn k8u[3] = {primFilter2DFull8uC3_avx, primFilter2DFull8uC3_avx2, primFilter2DFull8uC3_avx512};

// A smoothing kernel, stored as the front end passes it: taps from the last.
const std::vector<float>& kernel() {
    static const std::vector<float> k(kK * kK, 1.f / float(kK * kK));
    return k;
}

// Source with the kernel's apron, destination and row buffer of one image.
template <class T>
struct Image {
    int C, srcStep;  // elements
    std::vector<T> src, dst;
    std::vector<float> rowBuffer;
    explicit Image(int channels)
        : C(channels),
          srcStep(C * (kWidth + kK - 1)),
          src(size_t(srcStep) * (kHeight + kK - 1)),
          dst(size_t(C) * kWidth * kHeight),
          rowBuffer(size_t(C) * kWidth) {
        uint32_t s = 39;
        for (T& v : src) {
            s = s * 1664525u + 1013904223u;
            v = T(s >> 20);
        }
    }
    size_t traffic() const { return (src.size() + dst.size()) * sizeof(T); }
    int32_t srcBytes() const { return srcStep * int32_t(sizeof(T)); }
    int32_t dstBytes() const { return C * kWidth * int32_t(sizeof(T)); }
};

void report(benchmark::State& state) {
    state.counters["MPix/s"] =
        benchmark::Counter(double(kWidth) * kHeight * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_16uC1(benchmark::State& state, int b) {
    static Image<uint16_t> img(1);
    const float* last = kernel().data() + kK * kK - 1;
    bench_copy::TimeAgainstCopy(state, img.traffic(), [&] {
        k16u[b](img.src.data(), img.srcBytes(), {kWidth, kHeight}, last, kK, {kK, kK}, img.dst.data(), img.dstBytes(),
                0, img.rowBuffer.data());
    });
    report(state);
}

void BM_16sC1(benchmark::State& state, int b) {
    static Image<int16_t> img(1);
    const float* last = kernel().data() + kK * kK - 1;
    bench_copy::TimeAgainstCopy(state, img.traffic(), [&] {
        k16s[b](img.src.data(), img.srcBytes(), {kWidth, kHeight}, last, kK, {kK, kK}, img.dst.data(), img.dstBytes(),
                img.rowBuffer.data());
    });
    report(state);
}

void BM_8uC3(benchmark::State& state, int b) {
    static Image<uint8_t> img(3);
    const float* last = kernel().data() + kK * kK - 1;
    bench_copy::TimeAgainstCopy(state, img.traffic(), [&] {
        k8u[b](img.src.data(), img.srcBytes(), {kWidth, kHeight}, last, kK, {kK, kK}, img.dst.data(), img.dstBytes(), 0,
               img.rowBuffer.data());
    });
    report(state);
}

const bool kRegistered = [] {
    for (int b = 0; b < 3; ++b) {
        if (!primTestBuildAvailable(kPrimTargetAvx + b)) continue;
        const std::string suffix = std::string("_5x5/") + kBuildNames[b];
        benchmark::RegisterBenchmark(("BM_Filter2DFull16uC1" + suffix).c_str(), BM_16uC1, b)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Filter2DFull16sC1" + suffix).c_str(), BM_16sC1, b)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Filter2DFull8uC3" + suffix).c_str(), BM_8uC3, b)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
