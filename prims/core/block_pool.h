// The process's pool of large memory blocks beneath the aligned allocators.
//
// A conversion takes and releases the same plane sizes stage after stage and
// job after job; fresh pages cost a kernel fault each, so released large
// blocks are kept and handed out again for a request of their size (the
// smallest that fits, if at most twice the request). Blocks of 8 MiB and more are mapped on 2 MiB boundaries
// and offered to transparent huge pages. What the pool has mapped stays
// within an eighth above the most in use at once since the last trim: a
// request it cannot serve that would pass that first returns cached blocks
// to the system. Small blocks go to malloc.
//
// Callers see malloc's contract: a block's content is undefined when taken.
#pragma once

#include <cstddef>
#include <cstdint>

namespace prim_pool {

// Blocks of at least this many bytes are pooled.
inline constexpr size_t kPooledBytes = size_t(1) << 18;

// A 64-byte aligned block of at least bytes bytes; null when the system
// refuses. The system block's address is kept in the 8 bytes below.
void* Acquire(size_t bytes);

// Takes back a block from Acquire; null is ignored.
void Release(void* block);

// Returns every cached block to the system (a worker going idle).
void Trim();

// Bytes of the blocks the pool holds for reuse, and how many requests it
// served from them (for tests).
struct Figures {
    size_t cachedBytes;
    uint64_t reused;
};
Figures GetFigures();

}  // namespace prim_pool

extern "C" {
// Returns the pool's cached blocks to the system.
void primReleaseCachedMemory(void);
}
