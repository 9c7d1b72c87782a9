// Wiener filter and Richardson-Lucy deconvolution on a 6000 x 4000 float
// plane of photo-like data (smooth gradients plus noise of sigma 0.01 in
// [0, 1]), megapixels per second on the thread budget, each build the
// processor has, called by its suffixed name.
//
// Wiener 3x3 and 5x5 centred, with a given noise and with the estimate: the
// plane cut into one band per thread, each with its own work buffer, against
// an all-core primCopy32fC1 of the same bands timed in the same loop
// (goals: at least 0.5x the copy given, 0.3x estimating); and one call over
// the whole plane on one thread, as the noise-reduction stages make it,
// beside a one-thread copy of the plane.
//
// Richardson-Lucy, 5 iterations of a 5x5 Gaussian (sigma 1), threshold
// 7.6295109e-06: 512 x 512 tiles from a shared counter, each thread with its
// own state, against one 5x5 border convolution of the same tiles (goal: at
// least 1/15 of the convolution's megapixels per second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/thread_budget.h"
#include "prims/conv/prim_conv.h"
#include "prims/core/prim_testing.h"
#include "prims/deconv/prim_deconv.h"
#include "prims/prims.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;
constexpr int kPad = 8;                     // readable pixels around the plane for the windows
constexpr int kStride = kWidth + 2 * kPad;  // floats
constexpr int kTile = 512;
constexpr float kThreshold = 7.6295109e-06f;
const char* const kBuildNames[5] = {"ssse3", "sse4", "avx", "avx2", "avx512"};

typedef PrimStatus (*CopyFn)(const float*, int32_t, float*, int32_t, PrimSize);
typedef PrimStatus (*WienerSizeFn)(PrimSize, PrimSize, int32_t, int32_t*);
typedef PrimStatus (*WienerRunFn)(const float*, int32_t, float*, int32_t, PrimSize, PrimSize, PrimPoint, float*,
                                  uint8_t*);
typedef PrimStatus (*RlSizeFn)(int32_t, int32_t, PrimSize, int32_t*);
typedef PrimStatus (*RlInitFn)(PrimRichardsonLucyState*, const float*, int32_t, PrimSize, float);
typedef PrimStatus (*RlRunFn)(const float*, int32_t, float*, int32_t, PrimSize, int32_t, PrimRichardsonLucyState*);
typedef PrimStatus (*ConvSizeFn)(PrimSize, PrimSize, PrimDataType, PrimDataType, int32_t, int32_t*, int32_t*);
typedef PrimStatus (*ConvInitFn)(const float*, PrimSize, PrimDataType, int32_t, int32_t, uint8_t*);
typedef PrimStatus (*ConvRunFn)(const float*, int32_t, float*, int32_t, PrimSize, PrimBorderType, const float*,
                                const uint8_t*, uint8_t*);
const CopyFn kCopy[5] = {PRIM_VARIANT_NAMES_(primCopy32fC1)};
const WienerSizeFn kWienerSize[5] = {PRIM_VARIANT_NAMES_(primWienerGetBufferSize)};
const WienerRunFn kWienerRun[5] = {PRIM_VARIANT_NAMES_(primWienerRun32fC1)};
const RlSizeFn kRlSize[5] = {PRIM_VARIANT_NAMES_(primRichardsonLucyGetSize)};
const RlInitFn kRlInit[5] = {PRIM_VARIANT_NAMES_(primRichardsonLucyInit)};
const RlRunFn kRlRun[5] = {PRIM_VARIANT_NAMES_(primRichardsonLucyRun32fC1)};
const ConvSizeFn kConvSize[5] = {PRIM_VARIANT_NAMES_(primFilterBorderGetSize)};
const ConvInitFn kConvInit[5] = {PRIM_VARIANT_NAMES_(primFilterBorderInit)};
const ConvRunFn kConvRun[5] = {PRIM_VARIANT_NAMES_(primFilterBorderRun32fC1)};

// The source plane with kPad readable pixels around it, and a destination.
struct Planes {
    float* src = nullptr;
    float* dst = nullptr;
    Planes() {
        src = static_cast<float*>(primAlignedMalloc(int32_t(size_t(kStride) * (kHeight + 2 * kPad) * 4)));
        dst = static_cast<float*>(primAlignedMalloc(int32_t(size_t(kWidth) * kHeight * 4)));
        uint64_t s = 0x2545F4914F6CDD1Dull;
        auto uniform = [&]() {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            return (double(s >> 11) + 0.5) / 9007199254740992.0;
        };
        for (int y = 0; y < kHeight + 2 * kPad; ++y)
            for (int x = 0; x < kStride; ++x) {
                const double smooth = 0.45 + 0.25 * std::sin(x / 611.0) * std::cos(y / 377.0) +
                                      0.2 * (double(x) / kStride - 0.5) + 0.1 * (double(y) / kHeight - 0.5);
                const double noise =
                    0.01 * std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
                src[size_t(y) * kStride + x] = float(std::fmin(1.0, std::fmax(0.0, smooth + noise)));
            }
    }
    ~Planes() {
        primAlignedFree(src);
        primAlignedFree(dst);
    }
    const float* at(int x, int y) const { return src + size_t(y + kPad) * kStride + kPad + x; }
    float* out(int x, int y) const { return dst + size_t(y) * kWidth + x; }
};

Planes& planes() {
    static Planes p;
    return p;
}

// Runs job(thread) on `threads` threads (the caller taking one share) and
// returns the wall time in seconds.
double onThreads(int threads, const std::function<void(int)>& job) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back(job, i);
    job(0);
    for (std::thread& t : pool) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Band {
    int y0, rows;
};
std::vector<Band> bands(int threads) {
    std::vector<Band> b;
    for (int i = 0; i < threads; ++i) {
        const int y0 = int(int64_t(kHeight) * i / threads), y1 = int(int64_t(kHeight) * (i + 1) / threads);
        b.push_back({y0, y1 - y0});
    }
    return b;
}

void BM_WienerBands(benchmark::State& state, int build, int k, bool estimate) {
    const Planes& p = planes();
    const int threads = GetThreadBudget();
    const std::vector<Band> parts = bands(threads);
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        int32_t size = 0;
        kWienerSize[build]({kWidth, parts[size_t(i)].rows}, {k, k}, 1, &size);
        buffers[size_t(i)].resize(size_t(size));
    }
    std::atomic<int> failed{0};
    double filterSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const double f = onThreads(threads, [&](int i) {
            const Band& b = parts[size_t(i)];
            float noise = estimate ? 0.f : 0.002f;
            if (kWienerRun[build](p.at(0, b.y0), kStride * 4, p.out(0, b.y0), kWidth * 4, {kWidth, b.rows}, {k, k},
                                  {(k - 1) / 2, (k - 1) / 2}, &noise, buffers[size_t(i)].data()) != kPrimOk)
                failed = 1;
        });
        const double c = onThreads(threads, [&](int i) {
            const Band& b = parts[size_t(i)];
            kCopy[build](p.at(0, b.y0), kStride * 4, p.out(0, b.y0), kWidth * 4, {kWidth, b.rows});
        });
        state.SetIterationTime(f);
        filterSeconds += f;
        copySeconds += c;
    }
    if (failed) state.SkipWithError("the filter refused its arguments");
    const double mp = double(kWidth) * kHeight * 1e-6 * double(state.iterations());
    state.counters["MPix/s"] = mp / filterSeconds;
    state.counters["copyMPix/s"] = mp / copySeconds;
    state.counters["vsCopy"] = copySeconds / filterSeconds;
    state.counters["threads"] = threads;
}

void BM_WienerWholePlane(benchmark::State& state, int build, int k, bool estimate) {
    const Planes& p = planes();
    int32_t size = 0;
    kWienerSize[build]({kWidth, kHeight}, {k, k}, 1, &size);
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    double filterSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        float noise = estimate ? 0.f : 0.002f;
        auto t0 = std::chrono::steady_clock::now();
        const PrimStatus st = kWienerRun[build](p.at(0, 0), kStride * 4, p.out(0, 0), kWidth * 4, {kWidth, kHeight},
                                                {k, k}, {(k - 1) / 2, (k - 1) / 2}, &noise, buffer.data());
        const double f = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (st != kPrimOk) {
            state.SkipWithError("the filter refused its arguments");
            break;
        }
        t0 = std::chrono::steady_clock::now();
        kCopy[build](p.at(0, 0), kStride * 4, p.out(0, 0), kWidth * 4, {kWidth, kHeight});
        copySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(f);
        filterSeconds += f;
    }
    const double mp = double(kWidth) * kHeight * 1e-6 * double(state.iterations());
    state.counters["MPix/s"] = mp / filterSeconds;
    state.counters["copyMPix/s"] = mp / copySeconds;
    state.counters["vsCopy"] = copySeconds / filterSeconds;
}

// A 5x5 Gaussian of sigma 1, normalised.
std::vector<float> gaussian5() {
    std::vector<float> g(25);
    double sum = 0;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i)
            sum += g[size_t(j) * 5 + i] = float(std::exp(-((j - 2) * (j - 2) + (i - 2) * (i - 2)) / 2.0));
    for (float& v : g) v = float(v / sum);
    return g;
}

struct Tile {
    int x, y, w, h;
};
std::vector<Tile> tiles() {
    std::vector<Tile> t;
    for (int y = 0; y < kHeight; y += kTile)
        for (int x = 0; x < kWidth; x += kTile)
            t.push_back({x, y, std::min(kTile, kWidth - x), std::min(kTile, kHeight - y)});
    return t;
}

void BM_RichardsonLucyTiles(benchmark::State& state, int build) {
    constexpr int K = 5, kIterations = 5;
    const Planes& p = planes();
    const int threads = GetThreadBudget();
    const std::vector<Tile> all = tiles();
    const std::vector<float> kernel = gaussian5();
    const PrimSize maxRoi{kTile + K - 1, kTile + K - 1};
    int32_t stateSize = 0, specSize = 0, bufferSize = 0;
    kRlSize[build](1, K, maxRoi, &stateSize);
    kConvSize[build]({K, K}, {kTile, kTile}, 13, 13, 1, &specSize, &bufferSize);
    struct PerThread {
        std::vector<uint8_t> state, spec, buffer;
    };
    std::vector<PerThread> own(static_cast<size_t>(threads));
    for (PerThread& t : own) {
        t.state.resize(size_t(stateSize));
        t.spec.resize(size_t(specSize));
        t.buffer.resize(size_t(bufferSize));
        kRlInit[build](reinterpret_cast<PrimRichardsonLucyState*>(t.state.data()), kernel.data(), K, maxRoi,
                       kThreshold);
        kConvInit[build](kernel.data(), {K, K}, 13, 1, 1, t.spec.data());
    }
    std::atomic<int> failed{0};
    const float zero = 0.f;
    double rlSeconds = 0, convSeconds = 0;
    for (auto _ : state) {
        std::atomic<size_t> next{0};
        const double r = onThreads(threads, [&](int i) {
            auto* s = reinterpret_cast<PrimRichardsonLucyState*>(own[size_t(i)].state.data());
            for (size_t n; (n = next.fetch_add(1)) < all.size();) {
                const Tile& t = all[n];
                if (kRlRun[build](p.at(t.x, t.y), kStride * 4, p.out(t.x, t.y), kWidth * 4, {t.w, t.h}, kIterations,
                                  s) != kPrimOk)
                    failed = 1;
            }
        });
        next = 0;
        const double c = onThreads(threads, [&](int i) {
            PerThread& o = own[size_t(i)];
            for (size_t n; (n = next.fetch_add(1)) < all.size();) {
                const Tile& t = all[n];
                kConvRun[build](p.at(t.x, t.y), kStride * 4, p.out(t.x, t.y), kWidth * 4, {t.w, t.h},
                                kPrimBorderInMemAll, &zero, o.spec.data(), o.buffer.data());
            }
        });
        state.SetIterationTime(r);
        rlSeconds += r;
        convSeconds += c;
    }
    if (failed) state.SkipWithError("the deconvolution refused its arguments");
    const double mp = double(kWidth) * kHeight * 1e-6 * double(state.iterations());
    state.counters["MPix/s"] = mp / rlSeconds;
    state.counters["convMPix/s"] = mp / convSeconds;
    state.counters["vsConv"] = convSeconds / rlSeconds;
    state.counters["threads"] = threads;
}

const bool kRegistered = [] {
    primCpuInit();
    for (int b = 0; b < 5; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        std::string suffix = std::string("/") + kBuildNames[b];
        if (b == gPrimTargetIndex.load()) suffix += "/dispatched";
        for (int k : {3, 5})
            for (bool estimate : {false, true}) {
                const std::string what =
                    std::to_string(k) + "x" + std::to_string(k) + (estimate ? "Estimate" : "Given");
                benchmark::RegisterBenchmark(("BM_WienerBands" + what + suffix).c_str(), BM_WienerBands, b, k, estimate)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(("BM_WienerWholePlane" + what + suffix).c_str(), BM_WienerWholePlane, b, k,
                                             estimate)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        benchmark::RegisterBenchmark(("BM_RichardsonLucyTiles5x5" + suffix).c_str(), BM_RichardsonLucyTiles, b)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
