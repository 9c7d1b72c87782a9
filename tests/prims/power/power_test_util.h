// Helpers of the power-family tests: the kernels of a block by slot, bit
// patterns, distances in units of the last place, guarded buffers and guards
// that put the floating-point control words back.
#pragma once

#include <quadmath.h>
#include <xmmintrin.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "prims/core/prim_core.h"
#include "prims/core/prim_testing.h"
#include "prims/power/power_kernels.h"

namespace power_test {

using quad = __float128;

// Every slot of a block.
constexpr int32_t kBuiltSlots[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                   12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
constexpr int32_t kSlotOperation[24] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7, 7};
enum Operation {
    kCubeRoot = 0,
    kReciprocal = 1,
    kInverseSqrt = 2,
    kPower = 3,
    kTwoThirds = 4,
    kInverseCubeRoot = 5,
    kSqrt = 6,
    kThreeHalves = 7
};

inline uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float F32(uint32_t b) { return std::bit_cast<float>(b); }
inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

inline int64_t Ordinal(float f) {
    const int32_t b = std::bit_cast<int32_t>(f);
    return b < 0 ? -int64_t(b & 0x7FFFFFFF) : int64_t(b);
}
inline int64_t UlpDistance(float a, float b) { return std::llabs(Ordinal(a) - Ordinal(b)); }

// Relative error of a float against an exact value.
inline double RelativeError(float got, quad exact) { return double(fabsq((quad(got) - exact) / exact)); }

// A unary kernel of a build, or the x^c kernel with its exponent bound in.
struct Kernel {
    int build;
    int slot;
    PrimStatus operator()(const float* src, float* dst, int32_t length, float exponent = 2.2f) const {
        if (primPowSlotTakesExponent(slot)) return primPowSlotConstKernel(build, slot)(src, dst, length, exponent);
        return primPowSlotKernel(build, slot)(src, dst, length);
    }
};

// Every built kernel of every build this processor runs.
inline std::vector<Kernel> AvailableKernels() {
    std::vector<Kernel> out;
    for (int b = 0; b < 5; ++b)
        if (primTestBuildAvailable(b))
            for (int32_t slot : kBuiltSlots) out.push_back({b, slot});
    return out;
}

// MXCSR and the x87 control word are put back when the guard goes.
class FpGuard {
public:
    FpGuard() : mxcsr_(_mm_getcsr()), x87_(ReadX87()) {}
    ~FpGuard() {
        _mm_setcsr(mxcsr_);
        LoadX87(x87_);
    }
    FpGuard(const FpGuard&) = delete;
    FpGuard& operator=(const FpGuard&) = delete;
    static uint16_t ReadX87() {
        uint16_t v;
        __asm__ volatile("fnstcw %0" : "=m"(v));
        return v;
    }
    static void LoadX87(uint16_t v) { __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(v)); }
    // The exception, summary and busy bits of the x87 status word.
    static uint16_t X87Exceptions() {
        uint16_t v;
        __asm__ volatile("fnstsw %0" : "=m"(v));
        return v & 0x80FF;
    }
    // 0/0 on the x87 stack: with the invalid exception masked it leaves only its flag.
    static void RaiseX87Invalid() { __asm__ volatile("fldz\n\tfldz\n\tfdivrp\n\tfstp %%st(0)" : : : "memory"); }

private:
    uint32_t mxcsr_;
    uint16_t x87_;
};

// Floats at `offset` elements past a 64-byte boundary, with guard words
// before and after that nothing may touch.
class Guarded {
public:
    static constexpr int kGuardWords = 16;
    static constexpr uint32_t kGuard = 0x7FBADBADu;  // a NaN no kernel produces
    Guarded(int32_t length, int32_t offset) : length_(length) {
        const int32_t words = kGuardWords + offset + length + kGuardWords;
        block_ = static_cast<uint32_t*>(primAlignedMalloc(words * 4));
        for (int32_t i = 0; i < words; ++i) block_[i] = kGuard;
        data_ = reinterpret_cast<float*>(block_ + kGuardWords + offset);
        words_ = words;
    }
    ~Guarded() { primAlignedFree(block_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    float* data() { return data_; }
    bool Intact() const {
        const uint32_t* first = reinterpret_cast<const uint32_t*>(data_);
        for (const uint32_t* p = block_; p < first; ++p)
            if (*p != kGuard) return false;
        for (const uint32_t* p = first + length_; p < block_ + words_; ++p)
            if (*p != kGuard) return false;
        return true;
    }

private:
    uint32_t* block_;
    float* data_;
    int32_t length_;
    int32_t words_;
};

// A small deterministic generator for sweeps.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t Next() {
        s_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = s_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Uniform(double lo, double hi) { return lo + (hi - lo) * double(Next() >> 11) * 0x1p-53; }
    // A positive normal float, uniform over the bit patterns.
    float PositiveNormal() { return F32(0x00800000u + uint32_t(Next() % (0x7F7FFFFFu - 0x00800000u + 1))); }

private:
    uint64_t s_;
};

}  // namespace power_test
