/*
 * Hands out memory blocks drawn from the primitives' pool; each block gives its memory back when
 * destroyed, so the unique_ptr is the only thing a caller has to keep.
 */
#include "platform/dngsdk/dng_memory.h"

#include "prims/core/block_pool.h"

#include <cstdlib>
#include <cstring>

namespace {

class aligned_block final : public dng_memory_block {
public:
    aligned_block(void* p, uint32 size) : dng_memory_block(p, size) {}
    aligned_block(const aligned_block&) = delete;
    aligned_block& operator=(const aligned_block&) = delete;
    ~aligned_block() override { prim_pool::Release(Buffer()); }
};

}  // namespace

dng_memory_block::~dng_memory_block() = default;

std::unique_ptr<dng_memory_block> dng_memory_allocator::Allocate(uint32 size) {
    // Rounded up to whole cache lines so that vector loops may read the tail;
    // large blocks are recycled by the primitives' pool.
    const size_t bytes = (size_t(size) + 63) & ~size_t(63);
    // A size of 100 takes 128 bytes and a size of 0 takes 64, while the block is still told the
    // size asked for.
    void* p = prim_pool::Acquire(bytes ? bytes : 64);
    if (!p) ThrowDngError(kDngErrorMemory);
    try {
        return std::make_unique<aligned_block>(p, size);
    } catch (const std::bad_alloc&) {
        // No block owns p yet, so it has to be given back by hand.
        prim_pool::Release(p);
        ThrowDngError(kDngErrorMemory);
    }
}

dng_memory_allocator& DefaultMemoryAllocator() {
    static dng_memory_allocator allocator;
    return allocator;
}

std::unique_ptr<dng_memory_block> CloneToBlock(dng_memory_allocator& allocator, const void* data, uint32 size) {
    auto block = allocator.Allocate(size);
    // With size 0 the data pointer is not touched and may be null.
    if (size) std::memcpy(block->Buffer(), data, size);
    return block;
}
