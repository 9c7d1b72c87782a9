// How the engine lets a test stand in for part of itself.
//
// - One seam per subsystem: a struct of function pointers (and the context
//   they need), declared in the subsystem's `<unit>_testing.h`, which only
//   tests and benchmarks include.
// - The subsystem holds it in a TestSeamSlot; a test installs it with
//   `Set<Subsystem>SeamForTesting(&seam)` before any worker starts and
//   restores null after the workers are done. Null means the real code.
// - Code reads the slot once per call, outside its loops, with Get() (an
//   acquire load that pairs with Set's release store), and keeps the pointer
//   for the rest of the call.
// - No plain global flag that a test flips: a test that must steer a
//   decision without a function (a path to force, a count of allocations to
//   allow) keeps it in a std::atomic read the same way.
#pragma once

#include <atomic>

template <typename Seam>
class TestSeamSlot {
public:
    void Set(const Seam* seam) { mSeam.store(seam, std::memory_order_release); }
    const Seam* Get() const { return mSeam.load(std::memory_order_acquire); }

private:
    std::atomic<const Seam*> mSeam{nullptr};
};
