// One at a time, a file's load after a file that left its blocks in the
// pool: the pool trimmed to what the load faults ahead (the loader's hook in
// app/job_processor.cpp) against emptied first, then the load's prefault
// and the stage blocks it serves (the demosaic's 16-bit RGB image and set
// A's three float planes), each written once.
//
// Arguments: {thousands of pixels, 1 trimmed to the load / 0 emptied}.
// Reports the time of the trim, the prefault and the writes together.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "prims/core/block_pool.h"
#include "prims/prims.h"

namespace {

// The blocks a file of that many pixels takes at its peak, written: its RGB
// image and six float planes.
std::vector<void*> Blocks(size_t pixels, int planes) {
    std::vector<void*> blocks;
    blocks.push_back(primAlignedMalloc(int32_t(pixels * 6)));
    for (int i = 0; i < planes; ++i) blocks.push_back(primAlignedMalloc(int32_t(pixels * 4)));
    return blocks;
}

void Write(const std::vector<void*>& blocks, size_t pixels) {
    std::memset(blocks[0], 1, pixels * 6);
    for (size_t i = 1; i < blocks.size(); ++i) std::memset(blocks[i], 1, pixels * 4);
}

void Free(const std::vector<void*>& blocks) {
    for (void* b : blocks) primAlignedFree(b);
}

void BM_NextLoad(benchmark::State& state) {
    const size_t pixels = size_t(state.range(0)) * 1000;
    const bool trimmed = state.range(1) != 0;
    const size_t faulted = pixels * (6 + 3 * 4);
    for (auto _ : state) {
        state.PauseTiming();
        // What the file before left cached.
        const std::vector<void*> before = Blocks(pixels, 6);
        Write(before, pixels);
        Free(before);
        state.ResumeTiming();

        primTrimCachedMemory(trimmed ? faulted : 0);
        primPrefaultMemory(faulted, nullptr);
        const std::vector<void*> next = Blocks(pixels, 3);
        Write(next, pixels);

        state.PauseTiming();
        Free(next);
        primReleaseCachedMemory();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(faulted));
}

// The sample's 8.49 MP and the EOS 6D's 20.65 MP frames.
BENCHMARK(BM_NextLoad)
    ->ArgsProduct({{8487, 20646}, {1, 0}})
    ->ArgNames({"kpixels", "trimmed"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
