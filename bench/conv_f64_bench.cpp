// Border convolution of a 12-megapixel 64f one-channel image through the
// internal run, 5x5 kernel, constant border, one thread, each build the
// processor has: megapixels per second, and the run against a copy of the
// same bytes timed in the same iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "prims/conv/prim_conv_internal.h"
#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

// Each benchmark asks its build for the spec and buffer sizes, initialises a 32f spec, attaches a
// double kernel to it, and then times the internal 64f run and a copy of its output in turn. One
// build number indexes all the function tables and the names, and kRegistered passes in only the
// builds the processor has. The image is a static that the builds share, so it is filled once and
// later runs overwrite the same destination.
constexpr int kWidth = 4000, kHeight = 3000, kPad = 16, kTaps = 5;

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
// The order has to match that of the variant tables and the numbering of primTestBuildAvailable,
// since one number selects from all of them.
const char* const kBuildNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};

struct Image {
    int srcStep = kWidth + 2 * kPad, dstStep = kWidth;  // doubles
    std::vector<double> src, dst, copy;
    // Members are initialised in declaration order, so the steps must stay ahead of the vectors,
    // and dst ahead of copy, which takes its size from it.
    Image() : src(size_t(srcStep) * (kHeight + 2 * kPad)), dst(size_t(dstStep) * kHeight), copy(dst.size()) {
        uint32_t s = 12345;
        for (double& v : src) {
            s = s * 1664525u + 1013904223u;
            // The shift leaves 24 bits and the divisor is 2^24, so values lie in [0, 1).
            v = double(s >> 8) / 16777216.0;
        }
    }
    const double* roi() const { return src.data() + size_t(kPad) * srcStep + kPad; }
};

void BM_Conv64f(benchmark::State& state, int build) {
    static Image img;
    std::vector<float> K(size_t(kTaps) * kTaps);
    // The weights cycle through 1/25, 2/25 and 3/25. The kernel is therefore not symmetric (K[1]
    // is 2/25, K[23] is 3/25), and its order matters.
    for (size_t i = 0; i < K.size(); ++i) K[i] = 1.f / float(K.size()) * float(1 + (i % 3));
    int32_t specSize = 0, bufferSize = 0, spec32 = 0, buffer32 = 0;
    kGetSize[build]({kTaps, kTaps}, {kWidth, kHeight}, kPrimType64f, kPrimType64f, 1, &specSize, &bufferSize);
    // The spec is initialised as 32f but run as 64f, so both sizes are asked for and the larger
    // one is allocated.
    kGetSize[build]({kTaps, kTaps}, {kWidth, kHeight}, kPrimType32f, kPrimType32f, 1, &spec32, &buffer32);
    std::vector<uint8_t> spec(size_t(std::max(specSize, spec32)) + 64), buffer(static_cast<size_t>(bufferSize)),
        area(4096);
    const uintptr_t a = reinterpret_cast<uintptr_t>(spec.data());
    // Moves up to the next multiple of 64: an address 16 past a boundary moves by 48, and the
    // outer mask makes an aligned one move by 0 instead of 64. The 64 spare bytes above cover
    // this.
    auto* aligned = reinterpret_cast<PrimFilterBorderSpec*>(spec.data() + ((64 - (a & 63)) & 63));
    kInit[build](K.data(), {kTaps, kTaps}, kPrimType32f, 1, 1, reinterpret_cast<uint8_t*>(aligned));
    // The double kernel stored reversed, as the float kernel is.
    std::vector<double> kernel64(K.rbegin(), K.rend());
    // The spec holds only a pointer, so kernel64 has to outlive the loop.
    aligned->kernel64f = kernel64.data();
    const double value = 0.0;
    double conv = 0, copy = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const PrimStatus st =
            kRun[build](img.roi(), img.srcStep * 8, img.dst.data(), img.dstStep * 8, {kWidth, kHeight}, {kTaps, kTaps},
                        6, &value, aligned, buffer.data(), area.data() + 64, kPrimType64f, 1, 0);
        const auto t1 = std::chrono::steady_clock::now();
        // Each double is copied as two floats, so 2 * 4000 floats are the same 32000 bytes per
        // row.
        kCopy[build](reinterpret_cast<const float*>(img.dst.data()), img.dstStep * 8,
                     reinterpret_cast<float*>(img.copy.data()), img.dstStep * 8, {2 * kWidth, kHeight});
        const auto t2 = std::chrono::steady_clock::now();
        if (st != kPrimOk) {
            state.SkipWithError("the run refused its arguments");
            break;
        }
        const double c = std::chrono::duration<double>(t1 - t0).count();
        // Only the convolution counts as the iteration's time; the copy goes into its own sum.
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
        const std::string name = std::string("BM_Conv64fC1_5x5/") + kBuildNames[b];
        benchmark::RegisterBenchmark(name.c_str(), BM_Conv64f, b)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
