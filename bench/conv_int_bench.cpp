// The 8u one-channel integer driver of the border convolution on a
// 24-megapixel image with a 5x5 kernel and shift 8, each build the processor
// has: its vector path (row accumulation, or the 2-D kernel in AVX2 and
// AVX-512) against its direct loop (fast path off; in AVX2 and AVX-512 one tap
// of 32767, which the 2-D kernel refuses), and each against the same build's
// copy of the same bytes, timed in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "prims/conv/prim_conv_internal.h"
#include "prims/core/prim_testing.h"
#include "prims/prims.h"
#include "tests/prims/conv/conv_int_spec.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kPad = 2, kK = 5;
const char* const kBuildNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};
const PrimFilterDriverFn kDriver[5] = {PRIM_VARIANT_NAMES_(primFilterDriverInt8uC1)};
typedef PrimStatus (*CopyFn)(const uint8_t*, int32_t, uint8_t*, int32_t, PrimSize);
const CopyFn kCopy[5] = {PRIM_VARIANT_NAMES_(primCopy8uC1)};

struct Images {
    int srcStep = kWidth + 2 * kPad;
    std::vector<uint8_t> src, dst, copy, work;
    Images()
        : src(size_t(kWidth + 2 * kPad) * (kHeight + 2 * kPad)),
          dst(size_t(kWidth) * kHeight),
          copy(size_t(kWidth) * kHeight),
          work(size_t(1) << 20) {
        uint32_t s = 777;
        for (uint8_t& v : src) {
            s = s * 1664525u + 1013904223u;
            v = uint8_t(s >> 24);
        }
    }
    const uint8_t* roi() const { return src.data() + size_t(kPad) * srcStep + kPad; }
    uint8_t* area() { return work.data() + ((64 - (reinterpret_cast<uintptr_t>(work.data()) & 63)) & 63); }
};

Images& images() {
    static Images im;
    return im;
}

void BM_ConvInt(benchmark::State& state, int build, bool vectorPath) {
    std::vector<int16_t> K(kK * kK);
    for (size_t i = 0; i < K.size(); ++i) K[i] = int16_t(4 + 3 * (i % 5));
    if (!vectorPath && build >= 3) K[0] = 32767;
    convtest::IntSpec is;
    if (!is.make(build, K, kK, kK, kPrimType8u, 1, 1, 8, 0, 0, vectorPath || build >= 3)) {
        state.SkipWithError("spec refused");
        return;
    }
    Images& im = images();
    double conv = 0, copy = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        kDriver[build](im.roi(), im.srcStep, im.dst.data(), kWidth, kWidth, kHeight, is.spec, im.area());
        const auto t1 = std::chrono::steady_clock::now();
        kCopy[build](im.dst.data(), kWidth, im.copy.data(), kWidth, {kWidth, kHeight});
        const auto t2 = std::chrono::steady_clock::now();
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
        for (bool vec : {true, false}) {
            const std::string name = std::string("BM_ConvInt8u5x5/") + (vec ? "vector/" : "direct/") + kBuildNames[b];
            benchmark::RegisterBenchmark(name.c_str(), BM_ConvInt, b, vec)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
