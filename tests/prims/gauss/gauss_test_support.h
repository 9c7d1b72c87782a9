// Fixtures of the Gaussian-blur tests: inaccessible pages around source rows
// and blocks, weights in each build's layout, and the per-build entries.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"
#include "tests/support/prim_build_test.h"

namespace gauss_test {

constexpr int kLanes[5] = {1, 4, 8, 8, 8};

inline size_t PageSize() { return size_t(sysconf(_SC_PAGESIZE)); }

// Anonymous pages; any of them can be made inaccessible.
class Pages {
public:
    explicit Pages(size_t count) : count_(count), size_(count * PageSize()) {
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Pages() {
        if (base_) munmap(base_, size_);
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    bool ok() const { return base_ != nullptr; }
    uint8_t* page(size_t i) { return base_ + i * PageSize(); }
    void Guard(size_t i) { mprotect(page(i), PageSize(), PROT_NONE); }

private:
    size_t count_, size_;
    uint8_t* base_ = nullptr;
};

// A block of `bytes` starting `offset` bytes past a 16-byte boundary, with
// canary bytes after it up to an inaccessible page and before it from one.
class GuardedBlock {
public:
    GuardedBlock(size_t bytes, size_t offset) : pages_((bytes + 64 + PageSize() - 1) / PageSize() + 2), bytes_(bytes) {
        const size_t inner = (pages_count() - 2) * PageSize();
        pages_.Guard(0);
        pages_.Guard(pages_count() - 1);
        uint8_t* end = pages_.page(pages_count() - 1);
        // As close to the inaccessible page as the offset allows.
        const uintptr_t closest = reinterpret_cast<uintptr_t>(end) - bytes;
        data_ = reinterpret_cast<uint8_t*>(closest - ((closest - offset) & 15));
        first_ = pages_.page(1);
        std::memset(first_, 0xA5, inner);
    }
    uint8_t* data() { return data_; }
    // True when no byte outside the block has changed.
    bool CanariesIntact() const {
        const uint8_t* end = first_ + (pages_count() - 2) * PageSize();
        for (const uint8_t* p = first_; p < end; ++p)
            if ((p < data_ || p >= data_ + bytes_) && *p != 0xA5) return false;
        return true;
    }

private:
    size_t pages_count() const { return (bytes_ + 64 + PageSize() - 1) / PageSize() + 2; }
    Pages pages_;
    size_t bytes_;
    uint8_t* data_ = nullptr;
    uint8_t* first_ = nullptr;
};

// Source rows each in a page of their own between inaccessible pages. Rows
// -above .. h + below - 1 exist; every row has `left` readable pixels before
// it and `right` after it, and the rows sit at the end of their page
// (`atPageEnd`) or at its start. Every other byte of a row's page is NaN.
class GuardedImage {
public:
    GuardedImage(int w, int h, int above, int below, int left, int right, bool atPageEnd)
        : w_(w), above_(above), rows_(above + h + below), pages_(2 * size_t(above + h + below) + 1) {
        for (size_t i = 0; i < 2 * size_t(rows_) + 1; i += 2) pages_.Guard(i);
        for (int y = 0; y < rows_; ++y) {
            float* page = reinterpret_cast<float*>(pages_.page(2 * size_t(y) + 1));
            const size_t floats = PageSize() / 4;
            for (size_t i = 0; i < floats; ++i) page[i] = std::nanf("");
            starts_.push_back(atPageEnd ? page + floats - size_t(w + right) : page + left);
        }
    }
    float* row(int y) { return starts_[size_t(y + above_)]; }
    const float* region() { return row(0); }
    int32_t step() const { return int32_t(2 * PageSize()); }
    int width() const { return w_; }

private:
    int w_, above_, rows_;
    Pages pages_;
    std::vector<float*> starts_;
};

// A float buffer aligned to 64 bytes, from which callers take offsets.
struct Aligned {
    explicit Aligned(size_t floats) : raw(floats + 32) {}
    float* at(size_t offsetFloats) {
        uintptr_t p = reinterpret_cast<uintptr_t>(raw.data());
        p = (p + 63) & ~uintptr_t(63);
        return reinterpret_cast<float*>(p) + offsetFloats;
    }
    std::vector<float> raw;
};

// Weights in a build's layout, 32-byte aligned (or `offset` bytes past).
struct BuildWeights {
    BuildWeights(int build, const std::vector<float>& w, size_t offsetBytes = 0) : plain(w), store(w.size() * 8 + 16) {
        ptr = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(store.at(0)) + offsetBytes);
        for (size_t t = 0; t < w.size(); ++t)
            for (int l = 0; l < kLanes[build]; ++l) ptr[t * kLanes[build] + l] = w[t];
    }
    std::vector<float> plain;
    Aligned store;
    float* ptr;
};

// Sets the cache facts for a test and puts the processor's back afterwards.
class ScopedCacheFacts {
public:
    ScopedCacheFacts(int32_t size, int32_t status) { primTestSetCacheFacts(size, status); }
    ~ScopedCacheFacts() {
        primTestResetCpuState();
        primCpuInit();
    }
};

inline std::vector<float> RandomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Bit patterns, so that NaNs and signed zeros compare exactly.
inline uint32_t Bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// Gaussian weights from a build's own initialisation.
inline std::vector<float> InitWeights(int build, int k, float sigma) {
    int32_t specSize = 0, bufferSize = 0;
    PRIM_VARIANTS(primGaussBlurGetSize)[build](PrimSize{16, 16}, k, kPrimType32f, 1, &specSize, &bufferSize);
    Aligned spec(size_t(specSize) / 4 + 16);
    std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
    auto* s = reinterpret_cast<PrimGaussBlurSpec*>(spec.at(0));
    PRIM_VARIANTS(primGaussBlurInit)[build](PrimSize{16, 16}, k, sigma, 6, kPrimType32f, 1, s, buffer.data());
    const float* w = reinterpret_cast<const float*>(reinterpret_cast<uint8_t*>(s) + 32);
    std::vector<float> out(static_cast<size_t>(k));
    for (int t = 0; t < k; ++t) out[size_t(t)] = w[t * kLanes[build]];
    return out;
}

}  // namespace gauss_test
