// The owner of a 64-byte aligned block from the primitives' allocator: the
// block is released once, by primAlignedFree, on every way out of its scope.
#pragma once

#include <cstdint>
#include <memory>

#include "prims/core/prim_core.h"

struct AlignedFree {
    void operator()(void* block) const { primAlignedFree(block); }
};

template <typename T>
using AlignedBuffer = std::unique_ptr<T, AlignedFree>;

// Null when the allocator refuses.
template <typename T>
AlignedBuffer<T> AllocateAligned(int32_t bytes) {
    return AlignedBuffer<T>(static_cast<T*>(primAlignedMalloc(bytes)));
}
