// Copy, fill, split and merge throughput of every build against memcpy and
// memset of the same bytes in the same run.
//
// Arguments: {build index, bytes}. Copies and fills report the bytes of the
// destination per second, as the memcpy/memset references do; split and merge
// report bytes read plus written, and their memcpy reference moves the same
// traffic (half of it read, half written).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

#define VARIANTS(name) (std::array{PRIM_VARIANT_NAMES_(name)})

namespace {

// In-cache sizes and sizes well above the 32 MiB last-level cache of the
// machine the figures were taken on (its cache query does not answer).
const std::vector<int64_t> kSizes = {256 << 10, 4 << 20, 256 << 20};

struct Buffer {
    void* p;
    explicit Buffer(int64_t n) : p(primAlignedMalloc(int32_t(n))) { std::memset(p, 1, size_t(n)); }
    ~Buffer() { primAlignedFree(p); }
    template <typename T>
    T* as() const {
        return static_cast<T*>(p);
    }
};

bool Available(benchmark::State& state) {
    if (primTestBuildAvailable(int(state.range(0)))) return true;
    state.SkipWithError("build not available on this processor");
    return false;
}

void Finish(benchmark::State& state, int64_t bytes) { state.SetBytesProcessed(int64_t(state.iterations()) * bytes); }

void BM_Memcpy(benchmark::State& state) {
    const int64_t n = state.range(1);
    Buffer src(n), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.p, src.p, size_t(n));
        benchmark::ClobberMemory();
    }
    Finish(state, n);
}

void BM_Memset(benchmark::State& state) {
    const int64_t n = state.range(1);
    Buffer dst(n);
    for (auto _ : state) {
        std::memset(dst.p, int(state.iterations() & 0xFF), size_t(n));
        benchmark::ClobberMemory();
    }
    Finish(state, n);
}

void BM_VecCopy8u(benchmark::State& state) {
    if (!Available(state)) return;
    const int64_t n = state.range(1);
    Buffer src(n), dst(n);
    auto copy = VARIANTS(primVecCopy8u)[size_t(state.range(0))];
    for (auto _ : state) {
        copy(src.as<uint8_t>(), dst.as<uint8_t>(), int32_t(n));
        benchmark::ClobberMemory();
    }
    Finish(state, n);
}

// A contiguous image: 4096-byte rows.
void BM_Copy32fC1(benchmark::State& state) {
    if (!Available(state)) return;
    const int64_t n = state.range(1);
    Buffer src(n), dst(n);
    auto copy = VARIANTS(primCopy32fC1)[size_t(state.range(0))];
    const PrimSize roi{1024, int32_t(n / 4096)};
    for (auto _ : state) {
        copy(src.as<float>(), 4096, dst.as<float>(), 4096, roi);
        benchmark::ClobberMemory();
    }
    Finish(state, n);
}

void BM_VecSet32f(benchmark::State& state) {
    if (!Available(state)) return;
    const int64_t n = state.range(1);
    Buffer dst(n);
    auto set = VARIANTS(primVecSet32f)[size_t(state.range(0))];
    for (auto _ : state) {
        set(float(state.iterations() & 7), dst.as<float>(), int32_t(n / 4));
        benchmark::ClobberMemory();
    }
    Finish(state, n);
}

void BM_VecZero8u(benchmark::State& state) {
    if (!Available(state)) return;
    const int64_t n = state.range(1);
    Buffer dst(n);
    auto zero = VARIANTS(primVecZero8u)[size_t(state.range(0))];
    for (auto _ : state) {
        zero(dst.as<uint8_t>(), int32_t(n));
        benchmark::ClobberMemory();
    }
    Finish(state, n);
}

// Split and merge move 12 (16-bit) or 24 (float) bytes of traffic a pixel; the
// size argument is that traffic. Contiguous images of 1024-pixel rows.
void BM_Split16uC3(benchmark::State& state) {
    if (!Available(state)) return;
    const int64_t traffic = state.range(1), pixels = traffic / 12;
    Buffer src(pixels * 6), p0(pixels * 2), p1(pixels * 2), p2(pixels * 2);
    uint16_t* const planes[3] = {p0.as<uint16_t>(), p1.as<uint16_t>(), p2.as<uint16_t>()};
    auto split = VARIANTS(primSplitChannels16uC3)[size_t(state.range(0))];
    const PrimSize roi{1024, int32_t(pixels / 1024)};
    for (auto _ : state) {
        split(src.as<uint16_t>(), 6 * 1024, planes, 2 * 1024, roi);
        benchmark::ClobberMemory();
    }
    Finish(state, traffic);
}

void BM_Merge32fC3(benchmark::State& state) {
    if (!Available(state)) return;
    const int64_t traffic = state.range(1), pixels = traffic / 24;
    Buffer p0(pixels * 4), p1(pixels * 4), p2(pixels * 4), dst(pixels * 12);
    const float* const planes[3] = {p0.as<float>(), p1.as<float>(), p2.as<float>()};
    auto merge = VARIANTS(primMergeChannels32fC3)[size_t(state.range(0))];
    const PrimSize roi{1024, int32_t(pixels / 1024)};
    for (auto _ : state) {
        merge(planes, 4 * 1024, dst.as<float>(), 12 * 1024, roi);
        benchmark::ClobberMemory();
    }
    Finish(state, traffic);
}

// memcpy moving the same traffic: traffic / 2 bytes copied.
void BM_MemcpyTraffic(benchmark::State& state) {
    const int64_t traffic = state.range(1), n = traffic / 2;
    Buffer src(n), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.p, src.p, size_t(n));
        benchmark::ClobberMemory();
    }
    Finish(state, traffic);
}

// The same with the largest cache reported as 32 MiB, as on a processor whose
// cache query answers: the AVX builds' streaming paths then run.
template <void (*Body)(benchmark::State&)>
void WithCache32M(benchmark::State& state) {
    primTestSetCacheFacts(32 << 20, kPrimOk);
    Body(state);
    primTestResetCpuState();
    (void)primCpuInit();
}

void Builds(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes)
        for (int64_t build = 0; build < 5; ++build) b->Args({build, size});
}
void Reference(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes) b->Args({-1, size});
}
void AvxBuildsLarge(benchmark::internal::Benchmark* b) {
    for (int64_t build = 2; build < 5; ++build) b->Args({build, kSizes.back()});
}

BENCHMARK(BM_Memcpy)->Apply(Reference);
BENCHMARK(BM_VecCopy8u)->Apply(Builds);
BENCHMARK(BM_Copy32fC1)->Apply(Builds);
BENCHMARK(BM_Memset)->Apply(Reference);
BENCHMARK(BM_VecSet32f)->Apply(Builds);
BENCHMARK(BM_VecZero8u)->Apply(Builds);
BENCHMARK(BM_MemcpyTraffic)->Apply(Reference);
BENCHMARK(BM_Split16uC3)->Apply(Builds);
BENCHMARK(BM_Merge32fC3)->Apply(Builds);
BENCHMARK(WithCache32M<BM_VecCopy8u>)->Name("BM_VecCopy8u_cache32M")->Apply(AvxBuildsLarge);
BENCHMARK(WithCache32M<BM_Copy32fC1>)->Name("BM_Copy32fC1_cache32M")->Apply(AvxBuildsLarge);
BENCHMARK(WithCache32M<BM_VecSet32f>)->Name("BM_VecSet32f_cache32M")->Apply(AvxBuildsLarge);
BENCHMARK(WithCache32M<BM_Split16uC3>)->Name("BM_Split16uC3_cache32M")->Apply(AvxBuildsLarge);
BENCHMARK(WithCache32M<BM_Merge32fC3>)->Name("BM_Merge32fC3_cache32M")->Apply(AvxBuildsLarge);

}  // namespace
