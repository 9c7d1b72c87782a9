// Uniform random generator: a subtract-with-borrow sequence (modulus 2^32 - 18,
// lags 2 and 3) added to a 32-bit linear congruential one, mapped linearly
// onto the interval between two bounds. No dispatcher: every build has the six
// functions under its suffix, and callers use the member of their own build.
//
// Ask the size, allocate it, initialise, then generate as often as needed;
// each call continues the sequence where the previous one stopped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prims/core/prim_types.h"
#include "prims/vector/prim_vector_ops.h"

// The two kinds share the layout; only the tag and the bounds differ.
struct PrimRandUniformState {
    int32_t tag;    // 36 for a 16s state, 37 for a 32f state
    uint32_t seed;  // as given; never read again
    union {
        struct {
            int16_t low, high;
        } i16;
        struct {
            float low, high;
        } f32;
    } bounds;
    double mean;   // (low + high) / 2
    double scale;  // (high - low) * 2^-32
    uint32_t lcg;  // congruential word
    uint32_t w1;   // newest subtract-with-borrow value
    uint32_t w2;
    uint32_t w3;
    int32_t borrow;  // 0 or -1
    uint32_t reserved;
};
static_assert(sizeof(PrimRandUniformState) == 56, "the size the get-size functions report");
static_assert(offsetof(PrimRandUniformState, mean) == 16 && offsetof(PrimRandUniformState, borrow) == 48,
              "fields in their fixed order");

enum : int32_t {
    kPrimRandUniformTag16s = 36,
    kPrimRandUniformTag32f = 37,
};

PRIM_OPS_DECLARE_ALL(PrimStatus, primRandUniformGetSize16s, (int32_t * size))
PRIM_OPS_DECLARE_ALL(PrimStatus, primRandUniformGetSize32f, (int32_t * size))
PRIM_OPS_DECLARE_ALL(PrimStatus, primRandUniformInit16s,
                     (PrimRandUniformState * state, int16_t low, int16_t high, uint32_t seed))
PRIM_OPS_DECLARE_ALL(PrimStatus, primRandUniformInit32f,
                     (PrimRandUniformState * state, float low, float high, uint32_t seed))
// Each value is r * scale + mean in double, r the signed 32-bit combination;
// the SSSE3, SSE4 and AVX builds round the product and the sum, the AVX2 and
// AVX-512 builds fuse them. It is stored under the caller's rounding control
// (16s: the low 16 bits of its 32-bit conversion). Nothing is written on an
// error, the state included.
PRIM_OPS_DECLARE_ALL(PrimStatus, primRandUniformGen16s, (int16_t * dst, int32_t len, PrimRandUniformState* state))
PRIM_OPS_DECLARE_ALL(PrimStatus, primRandUniformGen32f, (float* dst, int32_t len, PrimRandUniformState* state))
