// Test seams of the demosaic stage. Only tests and benchmarks include this.
#pragma once

struct DemosaicBandJob;  // stages/demosaic.h

struct DemosaicDriverSeam {
    // When set, the drivers call this in place of every pass: once per pass
    // (0 to 5, in order) and band, on the thread that would run the pass.
    // Nothing touches the pixel buffers then.
    void (*recordPass)(void* context, int pass, const DemosaicBandJob& job) = nullptr;
    void* context = nullptr;
    // When set, the drivers call this first thing each time they copy the
    // seams for an in-place pass, on the copying thread: a test that holds
    // the copy here sees whether any band of the pass starts meanwhile.
    void (*copyingSeams)(void* context) = nullptr;
    // 0 to 4 runs that build's kernels (ssse3 to avx512) in place of the
    // dispatched ones, in the drivers and in the pass entry points; -1
    // dispatches.
    int build = -1;
};

// Installs a seam until it is called again; null removes it.
void SetDemosaicDriverSeamForTesting(const DemosaicDriverSeam* seam);

// The stage's and the drivers' allocations: the next `allowed` ones succeed,
// the one after fails, and then all succeed again. Negative: none fails.
void SetDemosaicAllocationFailureForTesting(int allowed);
