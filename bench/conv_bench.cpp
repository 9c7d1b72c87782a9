// Border convolution of a 24-megapixel 32f plane on one thread, each build the
// processor has, called by its suffixed name: megapixels per second, and the
// 5x5 run against a copy of the same plane timed in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "prims/conv/prim_conv_internal.h"
#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;
// The source plane sits inside a larger one, as a tile does.
constexpr int kPad = 16;

constexpr int kBorder = 6;  // the constant border, as the sharpening runs it

typedef PrimStatus (*GetSizeFn)(PrimSize, PrimSize, PrimDataType, PrimDataType, int32_t, int32_t*, int32_t*);
typedef PrimStatus (*InitFn)(const float*, PrimSize, PrimDataType, int32_t, int32_t, uint8_t*);
typedef PrimStatus (*RunFn)(const float*, int32_t, float*, int32_t, PrimSize, PrimBorderType, const float*,
                            const uint8_t*, uint8_t*);
const GetSizeFn kGetSize[5] = {PRIM_VARIANT_NAMES_(primFilterBorderGetSize)};
const InitFn kInit[5] = {PRIM_VARIANT_NAMES_(primFilterBorderInit)};
const RunFn kRun[5] = {PRIM_VARIANT_NAMES_(primFilterBorderRun32fC1)};
typedef PrimStatus (*CopyFn)(const float*, int32_t, float*, int32_t, PrimSize);
const CopyFn kCopy[5] = {PRIM_VARIANT_NAMES_(primCopy32fC1)};
const char* const kBuildNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};

struct Planes {
    int srcStep = kWidth + 2 * kPad;  // floats
    std::vector<float> src, dst, copy;
    Planes()
        : src(size_t(kWidth + 2 * kPad) * (kHeight + 2 * kPad)),
          dst(size_t(kWidth) * kHeight),
          copy(size_t(kWidth) * kHeight) {
        uint32_t s = 12345;
        for (float& v : src) {
            s = s * 1664525u + 1013904223u;
            v = float(s >> 8) / 16777216.f;
        }
    }
    const float* roi() const { return src.data() + size_t(kPad) * srcStep + kPad; }
};

Planes& planes() {
    static Planes p;
    return p;
}

struct Setup {
    std::vector<uint8_t> spec, buffer;
    Setup(int build, int k) {
        std::vector<float> K(size_t(k) * k);
        for (size_t i = 0; i < K.size(); ++i) K[i] = 1.f / float(K.size()) * float(1 + (i % 3));
        int32_t specSize = 0, bufferSize = 0;
        kGetSize[build]({k, k}, {kWidth, kHeight}, 13, 13, 1, &specSize, &bufferSize);
        spec.resize(size_t(specSize));
        buffer.resize(size_t(bufferSize));
        kInit[build](K.data(), {k, k}, 13, 1, 1, spec.data());
    }
};

// Seconds of one run, or a negative value when the run refused its arguments.
double runOnce(int build, Setup& s) {
    Planes& p = planes();
    const float value = 0.f;
    const auto t0 = std::chrono::steady_clock::now();
    const PrimStatus st = kRun[build](p.roi(), p.srcStep * 4, p.dst.data(), kWidth * 4, {kWidth, kHeight}, kBorder,
                                      &value, s.spec.data(), s.buffer.data());
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return st == kPrimOk ? t : -1.0;
}

// The same build's image copy of the output plane to another plane.
double copyOnce(int build) {
    Planes& p = planes();
    const auto t0 = std::chrono::steady_clock::now();
    kCopy[build](p.dst.data(), kWidth * 4, p.copy.data(), kWidth * 4, {kWidth, kHeight});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Conv(benchmark::State& state, int build, int k) {
    Setup s(build, k);
    double conv = 0, copy = 0;
    for (auto _ : state) {
        const double c = runOnce(build, s);
        if (c < 0) {
            state.SkipWithError("the run refused its arguments");
            break;
        }
        const double m = copyOnce(build);
        state.SetIterationTime(c);
        conv += c;
        copy += m;
    }
    const double mp = double(kWidth) * kHeight * 1e-6 * double(state.iterations());
    state.counters["MPix/s/core"] = mp / conv;
    state.counters["vsCopy"] = conv / copy;
}

const bool kRegistered = [] {
    for (int b = 0; b < 5; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        for (int k : {5, 31}) {
            const std::string name = "BM_Conv" + std::to_string(k) + "x" + std::to_string(k) + "/" + kBuildNames[b];
            benchmark::RegisterBenchmark(name.c_str(), BM_Conv, b, k)->UseManualTime()->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
