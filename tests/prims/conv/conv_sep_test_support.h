// Shared pieces of the output-stage and separable-filter tests.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace septest {

constexpr uint32_t kNearest = 0x1F80;
constexpr uint32_t kTowardZero = 0x7F80;

// Sets the thread's MXCSR for a scope and puts the caller's back.
class Mxcsr {
public:
    explicit Mxcsr(uint32_t v) : saved_(_mm_getcsr()) { _mm_setcsr(v); }
    ~Mxcsr() { _mm_setcsr(saved_); }
    Mxcsr(const Mxcsr&) = delete;
    Mxcsr& operator=(const Mxcsr&) = delete;

private:
    uint32_t saved_;
};

// The rounding and masking bits, without the sticky exception flags.
inline uint32_t controlBits() { return _mm_getcsr() & ~0x3Fu; }

}  // namespace septest
