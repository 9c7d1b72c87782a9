// Memory blocks of the DNG layer: 64-byte aligned, owned through unique_ptr.
#pragma once

#include <memory>

#include "platform/dngsdk/dng_types.h"

class dng_memory_block {
public:
    dng_memory_block(const dng_memory_block&) = delete;
    dng_memory_block& operator=(const dng_memory_block&) = delete;
    virtual ~dng_memory_block();

    uint32 LogicalSize() const { return fLogicalSize; }

    void* Buffer() { return fBuffer; }
    const void* Buffer() const { return fBuffer; }
    uint8* Buffer_uint8() { return static_cast<uint8*>(fBuffer); }
    const uint8* Buffer_uint8() const { return static_cast<const uint8*>(fBuffer); }
    uint16* Buffer_uint16() { return static_cast<uint16*>(fBuffer); }
    const uint16* Buffer_uint16() const { return static_cast<const uint16*>(fBuffer); }
    uint32* Buffer_uint32() { return static_cast<uint32*>(fBuffer); }
    real32* Buffer_real32() { return static_cast<real32*>(fBuffer); }
    const real32* Buffer_real32() const { return static_cast<const real32*>(fBuffer); }
    char* Buffer_char() { return static_cast<char*>(fBuffer); }
    const char* Buffer_char() const { return static_cast<const char*>(fBuffer); }

protected:
    dng_memory_block(void* buffer, uint32 size) : fBuffer(buffer), fLogicalSize(size) {}

private:
    void* fBuffer;
    uint32 fLogicalSize;
};

class dng_memory_allocator {
public:
    virtual ~dng_memory_allocator() = default;
    // A block of `size` bytes aligned to 64 bytes (not cleared); failure
    // throws 100005.
    virtual std::unique_ptr<dng_memory_block> Allocate(uint32 size);
};

// The allocator used wherever none is given.
dng_memory_allocator& DefaultMemoryAllocator();

// A copy of `size` bytes in a new block.
std::unique_ptr<dng_memory_block> CloneToBlock(dng_memory_allocator& allocator, const void* data, uint32 size);
