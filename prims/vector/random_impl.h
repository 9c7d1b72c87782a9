// Uniform random generator, one algorithm for every build; only the step that
// maps the 32-bit value onto the interval differs (fused in AVX2 and AVX-512).
//
// The unit is compiled with -frounding-math: the stores round under the
// caller's control, so GCC must not fold the conversions.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/vector/prim_vector_random.h"

namespace PRIM_NS {
namespace {

constexpr uint32_t kRuLcgMul = 69069u;
constexpr uint32_t kRuLcgAdd = 1013904243u;
constexpr uint32_t kRuLcgStart = 0x436CBAE9u;
constexpr double kRuTwoToMinus32 = 1.0 / 4294967296.0;

inline void RuSeed(PrimRandUniformState* s, int32_t tag, uint32_t seed) {
    s->tag = tag;
    s->seed = seed;
    s->lcg = kRuLcgStart;
    s->w1 = seed;
    s->w2 = seed * kRuLcgMul + kRuLcgAdd;
    s->w3 = s->w2 * kRuLcgMul + kRuLcgAdd;
    s->borrow = -1;
    s->reserved = 0;
}

// The five generator words, kept in registers for a call.
struct RuWords {
    uint32_t lcg, w1, w2, w3;
    int32_t borrow;
};

// The next signed 32-bit combination.
inline int32_t RuNext(RuWords& g) {
    g.lcg = g.lcg * kRuLcgMul + kRuLcgAdd;
    uint32_t t = g.w2 - g.w3 + static_cast<uint32_t>(g.borrow);
    if (static_cast<int32_t>(t) < 0) {
        t -= 18u;
        g.borrow = -1;
    } else {
        g.borrow = 0;
    }
    g.w3 = g.w2;
    g.w2 = g.w1;
    g.w1 = t;
    return static_cast<int32_t>(t + g.lcg);
}

inline __m128d RuValue(int32_t r, __m128d scale, __m128d mean) {
    const __m128d x = _mm_cvtsi32_sd(_mm_setzero_pd(), r);
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    return _mm_fmadd_sd(x, scale, mean);
#else
    return _mm_add_sd(_mm_mul_sd(x, scale), mean);
#endif
}

inline RuWords RuLoad(const PrimRandUniformState* s) { return {s->lcg, s->w1, s->w2, s->w3, s->borrow}; }
inline void RuStore(PrimRandUniformState* s, const RuWords& g) {
    s->lcg = g.lcg;
    s->w1 = g.w1;
    s->w2 = g.w2;
    s->w3 = g.w3;
    s->borrow = g.borrow;
}

inline PrimStatus RuCheck(const void* dst, int32_t len, const PrimRandUniformState* s, int32_t tag) {
    if (!dst || !s) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
    if (s->tag != tag) return kPrimErrSpecMismatch;
    return kPrimOk;
}

// The checks, then len values in order, each stored under the caller's
// rounding control; the state written back once at the end.
template <class T>
inline PrimStatus RuGenerate(T* dst, int32_t len, PrimRandUniformState* state, int32_t tag) {
    const PrimStatus st = RuCheck(dst, len, state, tag);
    if (st != kPrimOk) return st;
    RuWords g = RuLoad(state);
    const __m128d scale = _mm_set_sd(state->scale), mean = _mm_set_sd(state->mean);
    for (int64_t i = 0; i < len; ++i) {
        const __m128d v = RuValue(RuNext(g), scale, mean);
        if constexpr (sizeof(T) == 2)
            dst[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(_mm_cvtsd_si32(v))));
        else
            dst[i] = _mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), v));
    }
    RuStore(state, g);
    return kPrimOk;
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primRandUniformGetSize16s)(int32_t* size) {
    if (!size) return kPrimErrNullPointer;
    *size = static_cast<int32_t>(sizeof(PrimRandUniformState));
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primRandUniformGetSize32f)(int32_t* size) {
    return PRIM_FN(primRandUniformGetSize16s)(size);
}

extern "C" PrimStatus PRIM_FN(primRandUniformInit16s)(PrimRandUniformState* state, int16_t low, int16_t high,
                                                      uint32_t seed) {
    if (!state) return kPrimErrNullPointer;
    PRIM_NS::RuSeed(state, kPrimRandUniformTag16s, seed);
    state->bounds.f32.high = 0.0f;  // clears the two bytes past the 16-bit bounds
    state->bounds.i16.low = low;
    state->bounds.i16.high = high;
    state->mean = static_cast<double>(int32_t{low} + int32_t{high}) * 0.5;
    state->scale = static_cast<double>(int32_t{high} - int32_t{low}) * PRIM_NS::kRuTwoToMinus32;
    return kPrimOk;
}

// The sum and the difference are rounded to float first; where that overflows
// (bounds beyond about 1.7e38) they are taken from the exact bounds in double,
// so that extreme bounds still give finite values between them.
extern "C" PrimStatus PRIM_FN(primRandUniformInit32f)(PrimRandUniformState* state, float low, float high,
                                                      uint32_t seed) {
    if (!state) return kPrimErrNullPointer;
    PRIM_NS::RuSeed(state, kPrimRandUniformTag32f, seed);
    state->bounds.f32.low = low;
    state->bounds.f32.high = high;
    const float sum = low + high, diff = high - low;
    const double lo = low, hi = high;
    const double s = __builtin_isfinite(sum) ? static_cast<double>(sum) : lo + hi;
    const double d = __builtin_isfinite(diff) ? static_cast<double>(diff) : hi - lo;
    state->mean = s * 0.5;
    state->scale = d * PRIM_NS::kRuTwoToMinus32;
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primRandUniformGen16s)(int16_t* dst, int32_t len, PrimRandUniformState* state) {
    return PRIM_NS::RuGenerate(dst, len, state, kPrimRandUniformTag16s);
}

extern "C" PrimStatus PRIM_FN(primRandUniformGen32f)(float* dst, int32_t len, PrimRandUniformState* state) {
    return PRIM_NS::RuGenerate(dst, len, state, kPrimRandUniformTag32f);
}
