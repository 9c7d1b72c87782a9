// Shared pieces of the output-stage and separable-filter tests.
#pragma once

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "prims/conv/prim_conv_internal.h"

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

// The float-sum output stages of the AVX builds behind one signature, by
// element type and build (0 AVX, 1 AVX2, 2 AVX-512).
enum Type { k8u, k16u, k16s };
inline size_t typeBytes(Type t) { return t == k8u ? 1 : 2; }
typedef void (*Stage)(const float*, void*, int32_t, int32_t);
template <auto F>
void stage16s(const float* a, void* d, int32_t n, int32_t) {
    F(a, static_cast<int16_t*>(d), n);
}
template <auto F>
void stage16u(const float* a, void* d, int32_t n, int32_t off) {
    F(a, static_cast<uint16_t*>(d), off, n);
}
template <auto F>
void stage8u(const float* a, void* d, int32_t n, int32_t off) {
    F(a, static_cast<uint8_t*>(d), n, off);
}
inline Stage stageOf(Type t, int b) {
    static const Stage s8[3] = {stage8u<primFilterOutSat32fTo8u_avx>, stage8u<primFilterOutSat32fTo8u_avx2>,
                                stage8u<primFilterOutSat32fTo8u_avx512>};
    static const Stage s16u[3] = {stage16u<primFilterOutSat32fTo16u_avx>, stage16u<primFilterOutSat32fTo16u_avx2>,
                                  stage16u<primFilterOutSat32fTo16u_avx512>};
    static const Stage s16s[3] = {stage16s<primFilterOutSat32fTo16s_avx>, stage16s<primFilterOutSat32fTo16s_avx2>,
                                  stage16s<primFilterOutSat32fTo16s_avx512>};
    return t == k8u ? s8[b] : t == k16u ? s16u[b] : s16s[b];
}

}  // namespace septest
