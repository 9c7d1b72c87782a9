// The float-sum path of the border convolution on a 24-megapixel 16u
// three-channel image, 3x3 kernel, one thread: the SSE builds' row-pair path
// (the driver on a block with its frame in memory), megapixels per second and
// the time against a copy of the same bytes, timed in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "prims/conv/prim_conv_internal.h"
#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

// Each iteration calls the 16u three-channel driver once and then the same build's 8u copy of the
// result. The spec comes from that build's size and init functions, and both the spec and the work
// area are placed on 64-byte boundaries inside larger vectors. The driver is given the first pixel
// inside the frame, so the kernel's neighbours at the edges are real memory.
constexpr int kWidth = 6000, kHeight = 4000, kC = 3;
constexpr int kPad = 8;  // pixels of frame on every side

typedef PrimStatus (*GetSizeFn)(PrimSize, PrimSize, PrimDataType, PrimDataType, int32_t, int32_t*, int32_t*);
typedef PrimStatus (*InitFn)(const float*, PrimSize, PrimDataType, int32_t, int32_t, uint8_t*);
typedef PrimStatus (*CopyFn)(const uint8_t*, int32_t, uint8_t*, int32_t, PrimSize);
const GetSizeFn kGetSize[2] = {primFilterBorderGetSize_ssse3, primFilterBorderGetSize_sse4};
const InitFn kInit[2] = {primFilterBorderInit_ssse3, primFilterBorderInit_sse4};
const PrimFilterDriverFn kDriver[2] = {primFilterDriverFloat16uC3_ssse3, primFilterDriverFloat16uC3_sse4};
const CopyFn kCopy[2] = {primCopy8uC1_ssse3, primCopy8uC1_sse4};
const char* const kBuildNames[2] = {"ssse3", "sse4"};

struct Images {
    // 3 * 6016 = 18048 samples; the driver is passed twice that, in bytes.
    int srcStep = kC * (kWidth + 2 * kPad);  // samples
    std::vector<uint16_t> src, dst, copy;
    Images()
        : src(size_t(kC) * (kWidth + 2 * kPad) * (kHeight + 2 * kPad)),
          dst(size_t(kC) * kWidth * kHeight),
          copy(size_t(kC) * kWidth * kHeight) {
        uint32_t s = 777;
        for (uint16_t& v : src) {
            s = s * 1664525u + 1013904223u;
            // Takes the top half of the state, because the low bits of a generator modulo 2^32
            // repeat after short periods.
            v = uint16_t(s >> 16);
        }
    }
    // Eight rows down and 24 samples in, while a 3x3 kernel reaches only one pixel past each edge.
    const uint16_t* roi() const { return src.data() + size_t(kPad) * srcStep + size_t(kC * kPad); }
};

// Built on the first call, so the memory is taken only if one of these benchmarks runs, and both
// builds then work on the same data.
Images& images() {
    static Images i;
    return i;
}

void BM_RowPair(benchmark::State& state, int build) {
    // The weights sum to 1 (4 * 0.0625 + 4 * 0.125 + 0.25), and each is a power of two, so float
    // holds them exactly.
    const std::vector<float> K = {0.0625f, 0.125f, 0.0625f, 0.125f, 0.25f, 0.125f, 0.0625f, 0.125f, 0.0625f};
    int32_t specSize = 0, bufferSize = 0;
    kGetSize[build]({3, 3}, {kWidth, kHeight}, kPrimType16u, kPrimType32f, kC, &specSize, &bufferSize);
    std::vector<uint8_t> spec(size_t(specSize) + 64);
    kInit[build](K.data(), {3, 3}, kPrimType16u, kC, 1, spec.data());
    const uintptr_t a = reinterpret_cast<uintptr_t>(spec.data());
    // Init was handed the vector's start, yet the spec is read from the next 64-byte boundary.
    // This relies on init rounding the address up in the same way.
    const auto* s = reinterpret_cast<const PrimFilterBorderSpec*>(spec.data() + ((64 - (a & 63)) & 63));
    // Room for two rows of 18000 floats, plus 256 bytes of which the alignment below uses at most
    // 63.
    std::vector<float> work(size_t(2) * kC * kWidth + 64);
    const uintptr_t w = reinterpret_cast<uintptr_t>(work.data());
    uint8_t* area = reinterpret_cast<uint8_t*>(work.data()) + ((64 - (w & 63)) & 63);
    Images& im = images();
    // 3 * 6000 samples of two bytes make 36000. The copy takes this as its width too, since it
    // sees each row as single bytes.
    const int rowBytes = kC * kWidth * 2;
    double conv = 0, copy = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        kDriver[build](im.roi(), im.srcStep * 2, im.dst.data(), rowBytes, kWidth, kHeight, s, area);
        const auto t1 = std::chrono::steady_clock::now();
        kCopy[build](reinterpret_cast<const uint8_t*>(im.dst.data()), rowBytes,
                     reinterpret_cast<uint8_t*>(im.copy.data()), rowBytes, {rowBytes, kHeight});
        const auto t2 = std::chrono::steady_clock::now();
        const double c = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(c);
        conv += c;
        copy += std::chrono::duration<double>(t2 - t1).count();
    }
    const double mp = double(kWidth) * kHeight * 1e-6 * double(state.iterations());
    state.counters["MPix/s/core"] = mp / conv;
    // Both sums cover the same iterations, so their ratio is that of the mean times: 30 ms against
    // 20 ms gives 1.5.
    state.counters["vsCopy"] = conv / copy;
}

const bool kRegistered = [] {
    for (int b = 0; b < 2; ++b) {
        // The tables hold the first two builds, so b is both the table index and the build number.
        if (!primTestBuildAvailable(b)) continue;
        const std::string name = std::string("BM_Float16uC3RowPair3x3/") + kBuildNames[b];
        benchmark::RegisterBenchmark(name.c_str(), BM_RowPair, b)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
