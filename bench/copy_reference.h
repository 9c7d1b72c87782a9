// The yardstick of the kernel benchmarks: a memcpy of a kernel's traffic
// (the bytes it reads plus the bytes it writes: half of them read, half
// written) on one thread, timed alternately with the kernel in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace bench_copy {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `kernel` once per iteration and the copy of `traffic` bytes beside it,
// then reports `x_copy` (the kernel's time over the copy's: 1.0 would be a
// kernel as fast as copying its data), the kernel's traffic per second and
// the copy's.
template <class Kernel>
void TimeAgainstCopy(benchmark::State& state, size_t traffic, Kernel&& kernel) {
    const size_t half = traffic / 2 > 0 ? traffic / 2 : 1;
    std::vector<char> from(half, 1), to(half, 0);
    double kernelSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        kernel();
        benchmark::ClobberMemory();
        kernelSeconds += Since(t0);
        state.PauseTiming();
        t0 = Clock::now();
        std::memcpy(to.data(), from.data(), half);
        benchmark::ClobberMemory();
        copySeconds += Since(t0);
        state.ResumeTiming();
    }
    const double bytes = double(traffic) * double(state.iterations());
    state.counters["x_copy"] = copySeconds > 0 ? kernelSeconds / copySeconds : 0.0;
    state.counters["GBps"] = kernelSeconds > 0 ? bytes / kernelSeconds / 1e9 : 0.0;
    state.counters["copy_GBps"] =
        copySeconds > 0 ? 2.0 * double(half) * double(state.iterations()) / copySeconds / 1e9 : 0.0;
}

}  // namespace bench_copy
