// A replacement operator new whose one allocation of a chosen size fails,
// for a test program of its own (include it in one file of the program):
// set tFailingSize on the thread whose allocation must fail.
#pragma once

#include <cstdlib>
#include <new>

namespace {
// The size of the one allocation on this thread that fails; 0: none.
thread_local size_t tFailingSize = 0;
// Out of line: inlined into a caller, free looks to the compiler as if it
// were given what operator new returned.
[[gnu::noinline]] void Release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(size_t size) {
    if (size != 0 && size == tFailingSize) {
        tFailingSize = 0;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& n) noexcept { return ::operator new(size, n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
