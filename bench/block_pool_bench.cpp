// The block pool's page moves between buffers whose pages are all faulted:
// one 64 MiB block into one of the same size (one move of whole huge pages)
// and into sixteen 4 MiB blocks (sixteen moves of small pages). The time is
// the move's alone; the sources' pages are faulted again between moves with
// the timer stopped. Bytes per second are the bytes moved.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "prims/core/block_pool.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;

void Touch(void* block, size_t bytes) {
    auto* p = static_cast<volatile char*>(block);
    for (size_t at = 0; at < bytes; at += 4096) p[at] = 1;
}

void BM_MovePages(benchmark::State& state) {
    const size_t parts = size_t(state.range(0));
    const size_t whole = 64 * kMiB;
    void* from = prim_pool::Acquire(whole);
    std::vector<void*> to;
    for (size_t i = 0; i < parts; ++i) to.push_back(prim_pool::Acquire(whole / parts));
    for (void* block : to) Touch(block, whole / parts);
    size_t moved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Touch(from, whole);
        state.ResumeTiming();
        moved += prim_pool::MovePages(&from, 1, to.data(), int(to.size()));
    }
    state.SetBytesProcessed(int64_t(moved));
    prim_pool::Release(from);
    for (void* block : to) prim_pool::Release(block);
    prim_pool::Trim();
}

BENCHMARK(BM_MovePages)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace
