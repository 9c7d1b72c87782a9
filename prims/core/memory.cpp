// Aligned memory and padded float images.
#include <atomic>
#include <cstdint>

#include "prims/core/block_pool.h"
#include "prims/core/prim_core.h"
#include "prims/core/prim_testing.h"

namespace {

// Allocations left before the one a test makes fail; -1: none fails.
std::atomic<int32_t> gAllocationsBeforeFailure{-1};

bool TestFailsThisAllocation() {
    int32_t left = gAllocationsBeforeFailure.load(std::memory_order_relaxed);
    while (left >= 0)
        if (gAllocationsBeforeFailure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 0;
    return false;
}

}  // namespace

extern "C" {

// Large blocks are recycled by the pool beneath.
void* primAlignedMalloc(int32_t length) {
    if (length <= 0 || length >= 0x7FFFFFB8) return nullptr;
    if (TestFailsThisAllocation()) return nullptr;
    return prim_pool::Acquire(size_t(length));
}

void primTestFailAlignedMallocAfter(int32_t allowed) {
    gAllocationsBeforeFailure.store(allowed < 0 ? -1 : allowed, std::memory_order_relaxed);
}

int32_t primTestAlignedMallocFailurePending(void) {
    return gAllocationsBeforeFailure.load(std::memory_order_relaxed) >= 0 ? 1 : 0;
}

void primAlignedFree(void* block) { prim_pool::Release(block); }

}  // extern "C"

namespace {

float* Malloc32fC1(int32_t width, int32_t height, int32_t* step) {
    if (!step) return nullptr;
    if (width < 1 || height < 1) {
        *step = 0;
        return nullptr;
    }
    // In 64 bits: a padded step beyond the int range is refused, never wrapped.
    const int64_t padded = (int64_t(width) * 4 + 63) & ~int64_t(63);
    if (padded > 0x7FFFFFFF) {
        *step = 0;
        return nullptr;
    }
    *step = int32_t(padded);
    const int64_t total = padded * height;
    if (total > 0x7FFFFFFF) return nullptr;
    return static_cast<float*>(primAlignedMalloc(int32_t(total)));
}

}  // namespace

// One implementation for every build: nothing here depends on the instruction set.
#define PRIM_MEMORY_VARIANTS(sfx)                                                                                    \
    extern "C" float* primMalloc32fC1_##sfx(int32_t w, int32_t h, int32_t* step) { return Malloc32fC1(w, h, step); } \
    extern "C" void primFree_##sfx(void* image) { primAlignedFree(image); }

PRIM_MEMORY_VARIANTS(ssse3)
PRIM_MEMORY_VARIANTS(sse4)
PRIM_MEMORY_VARIANTS(avx)
PRIM_MEMORY_VARIANTS(avx2)
PRIM_MEMORY_VARIANTS(avx512)

PRIM_DEFINE_ENTRY(float*, primMalloc32fC1, (int32_t width, int32_t height, int32_t* step), (width, height, step))
PRIM_DEFINE_ENTRY(void, primFree, (void* image), (image))
