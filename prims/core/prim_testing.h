// Test seams of the primitives library. Only tests and benchmarks include this.
#pragma once

#include <cstdint>

#include "prims/core/prim_core.h"

enum PrimProbeKind : int32_t {
    kPrimProbeCpuid = 0,   // leaf, subleaf -> the four registers
    kPrimProbeXgetbv = 1,  // leaf = register number -> eax (low), edx (high)
};

// Every reader of processor facts (CPUID of any leaf, XGETBV) goes through this.
typedef void (*PrimCpuProbeFn)(PrimProbeKind kind, uint32_t leaf, uint32_t subleaf, PrimCpuidRegs* out);

extern "C" {
// Replaces the probe; null puts the real instructions back.
void primTestSetCpuProbe(PrimCpuProbeFn probe);
// Forgets the detected mask, the cache facts and the build index, and puts the
// enabled mask back to its initial 7.
void primTestResetCpuState(void);
// Publishes a cache size and status as if a probe had found them.
void primTestSetCacheFacts(int32_t size, int32_t status);
// Number of times a first-call stub has run the dispatch initialisation.
uint64_t primTestStubCalls(void);
// The real processor, whatever probe is installed.
void primTestRealCpuid(uint32_t leaf, uint32_t subleaf, PrimCpuidRegs* out);
// primAlignedMalloc (and every allocator over it): the next `allowed` calls
// succeed, the one after returns null, then all succeed again. Negative: none
// fails.
void primTestFailAlignedMallocAfter(int32_t allowed);
// 1 while the failure set above has not happened yet.
int32_t primTestAlignedMallocFailurePending(void);
}

// The features a build needs to run, by build index.
constexpr uint64_t kPrimBuildRequirements[5] = {
    0x1F,                                // SSSE3
    0xDF,                                // SSE4.2
    0x1DF | 0x200,                       // AVX with OS state
    0x81DF | 0x200,                      // AVX2 bundle
    0x73081DF | 0x200 | 0x200000000ull,  // AVX-512 F, CD, BW, DQ, VL with OS state
};

// Whether the real processor (and OS) can run build `index`.
bool primTestBuildAvailable(int index);
