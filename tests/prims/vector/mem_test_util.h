// Fixtures of the memory-engine tests: guarded buffers, injected cache facts
// and path counters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"
#include "prims/vector/memory_seams.h"

// The test's own code is not instrumented, so the runtime is called by name.
#if defined(ZANDRITH_SANITIZED)
#include <sanitizer/asan_interface.h>
#define MEMTEST_POISON(p, n) __asan_poison_memory_region(p, n)
#define MEMTEST_UNPOISON(p, n) __asan_unpoison_memory_region(p, n)
#else
#define MEMTEST_POISON(p, n) ((void)(p), (void)(n))
#define MEMTEST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace memtest {

// A range of `size` bytes that starts `offset` bytes past a 4096-byte
// boundary, between two guard bands of canary bytes. Under AddressSanitizer
// the guard bands are poisoned, so a stray read is reported too.
class Guarded {
public:
    static constexpr size_t kGuard = 256;

    // `slack` lets the range move later to any offset up to offset + slack.
    Guarded(size_t size, size_t offset, uint8_t seed = 0x5A, size_t slack = 0)
        : size_(size), offset_(offset), raw_(size + offset + slack + 2 * kGuard + 4096) {
        uintptr_t base = reinterpret_cast<uintptr_t>(raw_.data()) + kGuard;
        base = (base + 4095) & ~uintptr_t(4095);
        page_ = reinterpret_cast<uint8_t*>(base);
        data_ = page_ + offset;
        uint32_t x = uint32_t(seed) * 2654435761u + 1u;
        for (auto& b : raw_) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = uint8_t(x >> 7);
        }
        canary_ = raw_;
        Poison();
    }
    ~Guarded() { Unpoison(); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    uint8_t* data() { return data_; }
    // Puts every byte back to its canary and moves the range to a new offset
    // past the page boundary.
    uint8_t* Move(size_t offset) {
        Unpoison();
        raw_ = canary_;
        offset_ = offset;
        data_ = page_ + offset;
        Poison();
        return data_;
    }
    size_t size() const { return size_; }
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(data_);
    }

    // True when no byte outside [data, data + size) has changed.
    bool GuardsIntact() {
        Unpoison();
        const size_t start = size_t(data_ - raw_.data());
        bool ok =
            std::memcmp(raw_.data(), canary_.data(), start) == 0 &&
            std::memcmp(raw_.data() + start + size_, canary_.data() + start + size_, raw_.size() - start - size_) == 0;
        Poison();
        return ok;
    }
    // True when no byte outside the given sub-ranges (offsets from data) has changed.
    bool OnlyTouched(const std::vector<std::pair<size_t, size_t>>& ranges) {
        Unpoison();
        std::vector<uint8_t> expect = canary_;
        const size_t start = size_t(data_ - raw_.data());
        for (auto [off, len] : ranges) std::memcpy(expect.data() + start + off, raw_.data() + start + off, len);
        const bool ok = expect == raw_;
        Poison();
        return ok;
    }
    // The canary byte that sits at offset i of the range before any write.
    uint8_t Original(size_t i) const { return canary_[size_t(data_ - raw_.data()) + i]; }

private:
    void Poison() {
        MEMTEST_POISON(raw_.data(), size_t(data_ - raw_.data()));
        MEMTEST_POISON(data_ + size_, raw_.size() - size_t(data_ - raw_.data()) - size_);
    }
    void Unpoison() { MEMTEST_UNPOISON(raw_.data(), raw_.size()); }

    size_t size_, offset_;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> canary_;
    uint8_t* page_;
    uint8_t* data_;
};

// Injects the answer of primGetMaxCacheSize for the lifetime of the object.
class ScopedCache {
public:
    ScopedCache(int32_t size, PrimStatus status = kPrimOk) { primTestSetCacheFacts(size, status); }
    ~ScopedCache() {
        primTestResetCpuState();
        (void)primCpuInit();
    }
};

// Lowers the memory limits for the lifetime of the object.
class ScopedLimits {
public:
    explicit ScopedLimits(const PrimMemLimits& l) { primTestSetMemLimits(&l); }
    ~ScopedLimits() { primTestSetMemLimits(nullptr); }
};

// Counts the uses of one path between construction and Count().
class PathProbe {
public:
    PathProbe() { primTestResetMemPaths(); }
    uint64_t operator()(int32_t path) const { return primTestMemPathCount(path); }
};

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// Runs fn with the direction flag set and returns whether it is still set on
// return. Nothing but fn runs with the flag set.
inline bool CallWithDirectionFlag(void (*fn)(void*), void* arg) {
    uint64_t flags;
    __asm__ volatile(
        "movq %%rsp, %%rbx\n\t"
        "andq $-16, %%rsp\n\t"
        "subq $128, %%rsp\n\t"
        "std\n\t"
        "call *%[fn]\n\t"
        "pushfq\n\t"
        "popq %%rax\n\t"
        "cld\n\t"
        "movq %%rbx, %%rsp\n\t"
        "movq %%rax, %[flags]"
        : [flags] "=m"(flags), "+D"(arg)
        : [fn] "r"(fn)
        : "rax", "rbx", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3",
          "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    return (flags & 0x400) != 0;
}

}  // namespace memtest
