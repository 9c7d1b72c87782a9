// Dispatchers of the Wiener filter and the Richardson-Lucy deconvolution.
#include <emmintrin.h>

#include <atomic>
#include <chrono>

#include "prims/deconv/prim_deconv.h"
#include "prims/deconv/prim_deconv_internal.h"

namespace {
// Holds the parts of the deconvolution family that are built once for all builds: the public
// entries, a task hook for tests, and the counter that Wiener workers synchronise on. A worker
// finishing a step calls primWienerDone, which raises a shared counter and wakes the waiters; a
// worker needing that step calls primWienerWaitFor, which spins briefly and then blocks. The hook
// sits in one process-wide atomic, null when none is set.
std::atomic<PrimWienerTaskHook> gWienerTaskHook{nullptr};
}  // namespace

extern "C" void primTestSetWienerTaskHook(PrimWienerTaskHook hook) { gWienerTaskHook.store(hook); }
// The relaxed load orders nothing but the pointer itself, so data the hook uses must reach the
// workers by other means, such as being set before they start.
extern "C" PrimWienerTaskHook primWienerTaskHook(void) { return gWienerTaskHook.load(std::memory_order_relaxed); }

// Returns at once if the counter is already at or past the value, so the counter must not fall
// while anyone waits.
extern "C" void primWienerWaitFor(std::atomic<int32_t>* counter, int32_t value) {
    // The wait is for a task another thread is running, often of a few tens
    // of microseconds on an 8-megapixel frame: a sleep and its wake-up cost
    // as much, so the first 100 microseconds are spent spinning.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    // The clock is read only after 64 probes, which keeps its cost out of the inner loop.
    do {
        for (int i = 0; i < 64; ++i) {
            // Acquire orders the neighbour's rows first; relaxed compiles alike on x86, so no test would see it.
            if (counter->load(std::memory_order_acquire) >= value) return;
            _mm_pause();
        }
    } while (std::chrono::steady_clock::now() < until);
    // wait blocks only while the counter still equals seen, so a step between load and wait is not
    // lost. Waiting for 3 with seen 1, a step to 2 wakes the thread, which loops and waits again
    // on 2.
    int32_t seen;
    while ((seen = counter->load(std::memory_order_acquire)) < value) counter->wait(seen, std::memory_order_acquire);
}

extern "C" void primWienerDone(std::atomic<int32_t>* counter) {
    // The release half publishes the finished task's writes to whoever acquires the new count.
    counter->fetch_add(1, std::memory_order_acq_rel);
    // Waiters may want different values, so waking just one could leave a ready one asleep. The
    // add must come first, or a woken thread could see the old count and block again.
    counter->notify_all();
}

PRIM_DEFINE_ENTRY(PrimStatus, primWienerGetBufferSize, (PrimSize roi, PrimSize mask, int32_t channels, int32_t* size),
                  (roi, mask, channels, size))

PRIM_DEFINE_ENTRY(PrimStatus, primWienerRun32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, PrimSize mask,
                   PrimPoint anchor, float* noise, uint8_t* buffer),
                  (src, srcStep, dst, dstStep, roi, mask, anchor, noise, buffer))

PRIM_DEFINE_ENTRY(PrimStatus, primWienerEstimateNoise32fC1,
                  (const float* src, int32_t srcStep, PrimSize roi, PrimSize mask, PrimPoint anchor, float* noise,
                   uint8_t* buffer),
                  (src, srcStep, roi, mask, anchor, noise, buffer))

PRIM_DEFINE_ENTRY(PrimStatus, primWienerRunWorkers32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, PrimSize mask,
                   PrimPoint anchor, float* noise, uint8_t* buffer, int32_t workers, PrimRunWorkers run,
                   void* runnerArg, void* scratch, int64_t scratchBytes),
                  (src, srcStep, dst, dstStep, roi, mask, anchor, noise, buffer, workers, run, runnerArg, scratch,
                   scratchBytes))

PRIM_DEFINE_ENTRY(PrimStatus, primWienerEstimateNoiseWorkers32fC1,
                  (const float* src, int32_t srcStep, PrimSize roi, PrimSize mask, PrimPoint anchor, float* noise,
                   uint8_t* buffer, int32_t workers, PrimRunWorkers run, void* runnerArg, void* scratch,
                   int64_t scratchBytes),
                  (src, srcStep, roi, mask, anchor, noise, buffer, workers, run, runnerArg, scratch, scratchBytes))

PRIM_DEFINE_ENTRY(PrimStatus, primRichardsonLucyGetSize,
                  (int32_t channels, int32_t kernelSize, PrimSize maxRoi, int32_t* size),
                  (channels, kernelSize, maxRoi, size))

PRIM_DEFINE_ENTRY(PrimStatus, primRichardsonLucyInit,
                  (PrimRichardsonLucyState * state, const float* kernel, int32_t kernelSize, PrimSize maxRoi,
                   float zeroThreshold),
                  (state, kernel, kernelSize, maxRoi, zeroThreshold))

PRIM_DEFINE_ENTRY(PrimStatus, primRichardsonLucyRun32fC1,
                  (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, int32_t iterations,
                   PrimRichardsonLucyState* state),
                  (src, srcStep, dst, dstStep, roi, iterations, state))
