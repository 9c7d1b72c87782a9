// Memory fenced by inaccessible pages: the block's last byte sits just below
// one and another lies below its first, so a read or write past either end
// faults at once, whatever instruction makes it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>

class FencedBlock {
public:
    explicit FencedBlock(std::size_t bytes) : mBytes(bytes) {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        const std::size_t body = (bytes + page - 1) / page * page;
        mMapBytes = body + 2 * page;
        mMap = mmap(nullptr, mMapBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mMap == MAP_FAILED) throw std::runtime_error("mmap failed");
        auto* first = static_cast<unsigned char*>(mMap) + page;
        if (body && mprotect(first, body, PROT_READ | PROT_WRITE) != 0) {
            munmap(mMap, mMapBytes);
            throw std::runtime_error("mprotect failed");
        }
        mData = first + (body - bytes);
    }
    ~FencedBlock() { munmap(mMap, mMapBytes); }
    FencedBlock(const FencedBlock&) = delete;
    FencedBlock& operator=(const FencedBlock&) = delete;

    void* data() const { return mData; }
    std::size_t size() const { return mBytes; }
    template <typename T>
    T* as() const {
        return static_cast<T*>(mData);
    }

private:
    void* mMap = nullptr;
    std::size_t mMapBytes = 0;
    void* mData = nullptr;
    std::size_t mBytes = 0;
};
