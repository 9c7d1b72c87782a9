// The float-plane stages on a 24-megapixel image (6000 x 4000) on all cores:
// into the planes, the gamma encoder and decoder, and back to 16-bit RGB at 16
// bits (linear) and at 10 bits (through the curve). Each figure is the bytes
// a stage must read and write per second (its source and its result, once
// each) over the rate of an all-core memcpy, timed in the same loop, that
// reads and writes as many bytes; `vs_copy` 1.0 would mean the stage moves
// its data as fast as a copy.
//
// The conversion into the planes allocates six new planes on every call. With
// the C library's default, blocks that large are fresh mappings, so the
// `fresh` runs include the operating system's first touch of 288 MB of new
// pages; the `reused` runs keep freed memory in the process, as a worker
// converting file after file can, and show the stages' own work.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/raw_image_context.h"
#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "prims/prims.h"
#include "stages/float_planes.h"
#include "stages/gamma_color_difference.h"
#include "stages/output_bit_depth.h"

namespace {

constexpr uint32_t kWidth = 6000, kHeight = 4000;
constexpr double kRgbBytes = double(kWidth) * kHeight * 6;
constexpr double kPlaneBytes = double(kWidth) * kHeight * 12;  // three planes
constexpr size_t kCopyBytes = size_t(kWidth) * kHeight * 9;    // half of RGB + planes

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The reference: memcpy of kCopyBytes split over the thread budget.
struct CopyReference {
    char* src = static_cast<char*>(primAlignedMalloc(int32_t(kCopyBytes)));
    char* dst = static_cast<char*>(primAlignedMalloc(int32_t(kCopyBytes)));
    CopyReference() {
        std::memset(src, 1, kCopyBytes);
        std::memset(dst, 0, kCopyBytes);
    }
    ~CopyReference() {
        primAlignedFree(src);
        primAlignedFree(dst);
    }
    // Seconds per byte read and written.
    double Time() {
        const int n = GetThreadBudget();
        const size_t piece = (kCopyBytes / size_t(n) + 63) & ~size_t(63);
        const auto t0 = Clock::now();
        RunOnThreads(n, [&](int i) {
            const size_t begin = piece * size_t(i);
            if (begin < kCopyBytes) std::memcpy(dst + begin, src + begin, std::min(piece, kCopyBytes - begin));
            return 0;
        });
        benchmark::ClobberMemory();
        return Seconds(t0) / (2.0 * double(kCopyBytes));
    }
};

// A photograph-like RGB16 image: smooth fields with noise, black 0.
struct Image {
    RawImageContext context;
    std::vector<uint16_t> original;
    Image() : original(size_t(kWidth) * kHeight * 3) {
        context.mOutputWidth = kWidth;
        context.mOutputHeight = kHeight;
        context.mRgbStep = int32_t(kWidth * 6);
        context.mRgb = static_cast<uint16_t*>(primAlignedMalloc(int32_t(kRgbBytes)));
        std::mt19937 rng(9);
        for (size_t y = 0, i = 0; y < kHeight; ++y)
            for (size_t x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c, ++i) {
                    const double v = 20000 +
                                     15000 * std::sin(double(x) / (500.0 + 90 * c)) * std::cos(double(y) / 400.0) +
                                     double(int(rng() % 2048) - 1024);
                    original[i] = uint16_t(v);
                }
        Restore();
    }
    void Restore() { std::memcpy(context.mRgb, original.data(), original.size() * 2); }
};

void Report(benchmark::State& state, const char* name, double bytes, double stageSeconds, double copySecondsPerByte) {
    const double rate = bytes / stageSeconds;
    state.counters[std::string(name) + "_GBps"] = rate / 1e9;
    state.counters[std::string(name) + "_vs_copy"] = rate * copySecondsPerByte;
}

// Keeps freed memory in the process for the life of one benchmark.
class ReusedMemory {
public:
    explicit ReusedMemory(bool on) : mOn(on) {
        if (mOn) mallopt(M_MMAP_MAX, 0), mallopt(M_TRIM_THRESHOLD, INT_MAX);
    }
    ~ReusedMemory() {
        if (mOn) mallopt(M_MMAP_MAX, 65536), mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    }

private:
    bool mOn;
};

// Into the planes and back, as the short road does. Arguments: bits, and 1
// for reused memory.
void BM_RoundTrip(benchmark::State& state) {
    const int32_t bits = int32_t(state.range(0));
    ReusedMemory reuse(state.range(1) != 0);
    Image image;
    CopyReference copy;
    double stage = 0, into = 0, outOf = 0, perByte = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        image.Restore();
        state.ResumeTiming();
        auto t0 = Clock::now();
        if (ConvertRgbToFloatPlanes(image.context, true, 1.0f) != 0) state.SkipWithError("planes");
        const double a = Seconds(t0);
        t0 = Clock::now();
        if (ConvertToOutputBitDepth(image.context, bits) != 0) state.SkipWithError("output");
        const double b = Seconds(t0);
        state.PauseTiming();
        into += a;
        outOf += b;
        stage += a + b;
        perByte += copy.Time();
        ++runs;
        state.ResumeTiming();
    }
    perByte /= double(runs);
    const double oneWay = kRgbBytes + kPlaneBytes;
    Report(state, "both", 2 * oneWay * double(runs), stage, perByte);
    Report(state, "into", oneWay * double(runs), into, perByte);
    Report(state, "out", oneWay * double(runs), outOf, perByte);
    state.counters["copy_GBps"] = 1e-9 / perByte;
}

void BM_GammaStages(benchmark::State& state) {
    Image image;
    CopyReference copy;
    if (ConvertRgbToFloatPlanes(image.context, true, 1.0f) != 0) state.SkipWithError("planes");
    double encode = 0, decode = 0, perByte = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (EncodeGammaColorDifference(image.context, 1.0f / 2.2f, 2.0f, 1.0f, 1.5f) != 0)
            state.SkipWithError("encode");
        const double a = Seconds(t0);
        t0 = Clock::now();
        if (DecodeGammaColorDifference(image.context, 2.2f, 2.0f, 1.0f, 1.5f) != 0) state.SkipWithError("decode");
        const double b = Seconds(t0);
        state.PauseTiming();
        encode += a;
        decode += b;
        perByte += copy.Time();
        ++runs;
        state.ResumeTiming();
    }
    perByte /= double(runs);
    Report(state, "encode", 2 * kPlaneBytes * double(runs), encode, perByte);
    Report(state, "decode", 2 * kPlaneBytes * double(runs), decode, perByte);
    state.counters["copy_GBps"] = 1e-9 / perByte;
}

BENCHMARK(BM_RoundTrip)
    ->ArgNames({"bits", "reused"})
    ->Args({16, 0})
    ->Args({10, 0})
    ->Args({16, 1})
    ->Args({10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_GammaStages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
