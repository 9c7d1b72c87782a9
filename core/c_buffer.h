// The owner of a block from the C allocator (malloc, calloc): released once,
// by free, on every way out of its scope. For the records whose layout gives
// their buffers that allocator.
#pragma once

#include <cstdlib>
#include <memory>

struct CFree {
    void operator()(void* block) const { std::free(block); }
};

template <typename T>
using CBuffer = std::unique_ptr<T, CFree>;

// A zero-filled array of count elements; null when the allocator refuses.
template <typename T>
CBuffer<T[]> AllocateZeroed(size_t count) {
    return CBuffer<T[]>(static_cast<T*>(std::calloc(count, sizeof(T))));
}
