// Border convolution of a 24-megapixel 32f image of three and four channels
// through the internal run, 5x5 kernel, constant border, one thread, each build
// the processor has: megapixels per second, and the run against a copy of the
// same bytes timed in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "prims/conv/prim_conv_internal.h"
#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kPad = 16, kTaps = 5;

typedef PrimStatus (*GetSizeFn)(PrimSize, PrimSize, PrimDataType, PrimDataType, int32_t, int32_t*, int32_t*);
typedef PrimStatus (*InitFn)(const float*, PrimSize, PrimDataType, int32_t, int32_t, uint8_t*);
typedef PrimStatus (*RunInternalFn)(const void*, int32_t, void*, int32_t, PrimSize, PrimSize, PrimBorderType,
                                    const void*, const PrimFilterBorderSpec*, uint8_t*, uint8_t*, PrimDataType, int32_t,
                                    int32_t);
typedef PrimStatus (*CopyFn)(const float*, int32_t, float*, int32_t, PrimSize);
const GetSizeFn kGetSize[5] = {PRIM_VARIANT_NAMES_(primFilterBorderGetSize)};
const InitFn kInit[5] = {PRIM_VARIANT_NAMES_(primFilterBorderInit)};
const RunInternalFn kRun[5] = {PRIM_VARIANT_NAMES_(primFilterBorderRunInternal)};
const CopyFn kCopy[5] = {PRIM_VARIANT_NAMES_(primCopy32fC1)};
const char* const kBuildNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};

struct Image {
    int C, srcStep, dstStep;  // floats
    std::vector<float> src, dst, copy;
    explicit Image(int c)
        : C(c),
          srcStep(c * (kWidth + 2 * kPad)),
          dstStep(c * kWidth),
          src(size_t(srcStep) * (kHeight + 2 * kPad)),
          dst(size_t(dstStep) * kHeight),
          copy(size_t(dstStep) * kHeight) {
        uint32_t s = 12345;
        for (float& v : src) {
            s = s * 1664525u + 1013904223u;
            v = float(s >> 8) / 16777216.f;
        }
    }
    const float* roi() const { return src.data() + size_t(kPad) * srcStep + size_t(C) * kPad; }
};

Image& image(int C) {
    static Image three(3), four(4);
    return C == 3 ? three : four;
}

void BM_ConvChannels(benchmark::State& state, int build, int C) {
    Image& img = image(C);
    std::vector<float> K(size_t(kTaps) * kTaps);
    for (size_t i = 0; i < K.size(); ++i) K[i] = 1.f / float(K.size()) * float(1 + (i % 3));
    int32_t specSize = 0, bufferSize = 0;
    kGetSize[build]({kTaps, kTaps}, {kWidth, kHeight}, kPrimType32f, kPrimType32f, C, &specSize, &bufferSize);
    std::vector<uint8_t> spec(static_cast<size_t>(specSize)), buffer(static_cast<size_t>(bufferSize)), area(256);
    kInit[build](K.data(), {kTaps, kTaps}, kPrimType32f, C, 1, spec.data());
    const uintptr_t a = reinterpret_cast<uintptr_t>(spec.data());
    const auto* aligned = reinterpret_cast<const PrimFilterBorderSpec*>(spec.data() + ((64 - (a & 63)) & 63));
    const float value[4] = {0.f, 0.f, 0.f, 0.f};
    double conv = 0, copy = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const PrimStatus st =
            kRun[build](img.roi(), img.srcStep * 4, img.dst.data(), img.dstStep * 4, {kWidth, kHeight}, {kTaps, kTaps},
                        6, value, aligned, buffer.data(), area.data() + 64, kPrimType32f, C, 0);
        const auto t1 = std::chrono::steady_clock::now();
        kCopy[build](img.dst.data(), img.dstStep * 4, img.copy.data(), img.dstStep * 4, {C * kWidth, kHeight});
        const auto t2 = std::chrono::steady_clock::now();
        if (st != kPrimOk) {
            state.SkipWithError("the run refused its arguments");
            break;
        }
        const double c = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(c);
        conv += c;
        copy += std::chrono::duration<double>(t2 - t1).count();
    }
    const double mp = double(kWidth) * kHeight * 1e-6 * double(state.iterations());
    state.counters["MPix/s/core"] = mp / conv;
    state.counters["vsCopy"] = conv / copy;
}

const bool kRegistered = [] {
    for (int b = 0; b < 5; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        for (int C : {3, 4}) {
            const std::string name = "BM_Conv32fC" + std::to_string(C) + "_5x5/" + kBuildNames[b];
            benchmark::RegisterBenchmark(name.c_str(), BM_ConvChannels, b, C)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
