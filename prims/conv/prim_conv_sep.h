// Output stages of the integer and float paths of the 8- and 16-bit border
// convolution. Included from prim_conv_internal.h.
#pragma once

#include <cstdint>

#define PRIM_SEP_DECLARE5(ret, name, params) \
    extern "C" {                             \
    ret name##_ssse3 params;                 \
    ret name##_sse4 params;                  \
    ret name##_avx params;                   \
    ret name##_avx2 params;                  \
    ret name##_avx512 params;                \
    }
#define PRIM_SEP_DECLARE_AVX(ret, name, params) \
    extern "C" {                                \
    ret name##_avx params;                      \
    ret name##_avx2 params;                     \
    ret name##_avx512 params;                   \
    }

// One row of 32-bit sums to 8-bit pixels: scaleKind 0 keeps the sum, 1 shifts
// it right by `shift`, 2 divides it by `*divisor` (read only for kind 2), each
// under `rounding` (0 truncating, 1 halves to even, other halves up); then
// `offset` is added and the value clamped to 0..255. Any other kind, and a
// count below 1, writes nothing.
PRIM_SEP_DECLARE5(void, primFilterOutDiv32sTo8u,
                  (const int32_t* sums, int32_t count, uint8_t* dst, const float* divisor, int32_t shift,
                   int32_t rounding, int32_t offset, int32_t scaleKind))

// One row of float sums to pixels in the thread's rounding mode, clamped in
// float first (NaN gives 32767, 0 and 255); the offset is converted once and
// added in float. Exactly count values are read and written.
PRIM_SEP_DECLARE_AVX(void, primFilterOutSat32fTo16s, (const float* sums, int16_t* dst, int32_t count))
PRIM_SEP_DECLARE_AVX(void, primFilterOutSat32fTo16u, (const float* sums, uint16_t* dst, int32_t offset, int32_t count))
PRIM_SEP_DECLARE_AVX(void, primFilterOutSat32fTo8u, (const float* sums, uint8_t* dst, int32_t count, int32_t offset))
