// Shared pieces of the Wiener and Richardson-Lucy tests: guarded memory,
// seeded data and bit comparisons.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "prims/deconv/prim_deconv_internal.h"
#include "prims/prims.h"
#include "tests/support/prim_build_test.h"

namespace deconvtest {

// Readable bytes between two inaccessible pages, flush against the upper
// guard (atEnd) or the lower one. The rest of the readable pages holds a
// canary pattern, so writes next to the bytes show up too.
class Guarded {
public:
    static constexpr uint8_t kCanary = 0xA5;
    Guarded(size_t bytes, bool atEnd) : bytes_(bytes) {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        inner_ = (bytes + page_ - 1) / page_ * page_;
        if (inner_ == 0) inner_ = page_;
        total_ = inner_ + 2 * page_;
        void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<uint8_t*>(m);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + page_ + inner_, page_, PROT_NONE);
        std::memset(base_ + page_, kCanary, inner_);
        data_ = atEnd ? base_ + page_ + inner_ - bytes : base_ + page_;
    }
    ~Guarded() { munmap(base_, total_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    uint8_t* data() { return data_; }
    float* floats() { return reinterpret_cast<float*>(data_); }
    // Whether every readable byte outside [data, data + bytes) still holds the canary.
    bool outsideIntact() const {
        for (uint8_t* p = base_ + page_; p < base_ + page_ + inner_; ++p)
            if ((p < data_ || p >= data_ + bytes_) && *p != kCanary) return false;
        return true;
    }

private:
    size_t page_ = 0, inner_ = 0, total_ = 0, bytes_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// A reproducible generator.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return uint32_t(s_ >> 16);
    }
    float uniform(float lo, float hi) { return lo + (hi - lo) * float(next() & 0xFFFFFF) / 16777216.f; }

private:
    uint64_t s_;
};

inline uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}
// Equal bits, or both NaN.
inline bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b); }

// Row r of an image with a byte step.
inline float* rowOf(float* base, int64_t step, int64_t r) {
    return reinterpret_cast<float*>(reinterpret_cast<char*>(base) + step * r);
}
inline const float* rowOf(const float* base, int64_t step, int64_t r) {
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(base) + step * r);
}
inline float loadAt(const float* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace deconvtest
