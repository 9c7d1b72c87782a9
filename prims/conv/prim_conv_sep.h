// Output stages of the integer and float paths of the 8- and 16-bit border
// convolution. Included from prim_conv_internal.h.
#pragma once

#include <cstdint>

#include "prims/core/prim_types.h"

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

// Separable float filters of the AVX builds. A driver takes byte steps and
// the kernel's last tap; tap t is kernelLast[-t] and meets the element t
// pixels right (row filters, C interleaved channels) or t rows down (column
// filters, width counted in elements). Tap kernel N applies N taps with
// element steps (bytes for 8u): direct filters every row, otherwise it
// finishes one row on the sums in sumRow. The 16s members take no offset.
typedef void (*PrimFilterSliceFn)(void);
#define PRIM_SEP_TAPS_DECL(name, T, B)                                                                             \
    void name##_##B(const T* src, int32_t srcStep, T* dst, int32_t dstStep, PrimSize roi, const float* kernelLast, \
                    int32_t kernelLength, int32_t direct, int32_t offset, float* sumRow);
#define PRIM_SEP_TAPS16S_DECL(name, B)                                                                \
    void name##_##B(const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep, PrimSize roi, \
                    const float* kernelLast, int32_t kernelLength, int32_t direct, float* sumRow);
#define PRIM_SEP_FAMILY_DECL(name, T, B)                                                                        \
    extern "C" {                                                                                                \
    void name##_##B(const T* src, int32_t srcStep, PrimSize roi, const float* kernelLast, int32_t kernelLength, \
                    T* dst, int32_t dstStep, int32_t offset, float* sumRow);                                    \
    PRIM_SEP_TAPS_DECL(name##Taps0, T, B)                                                                       \
    PRIM_SEP_TAPS_DECL(name##Taps1, T, B)                                                                       \
    PRIM_SEP_TAPS_DECL(name##Taps2, T, B)                                                                       \
    PRIM_SEP_TAPS_DECL(name##Taps3, T, B)                                                                       \
    PRIM_SEP_TAPS_DECL(name##Taps4, T, B)                                                                       \
    PRIM_SEP_TAPS_DECL(name##Taps5, T, B)                                                                       \
    PRIM_SEP_TAPS_DECL(name##Taps6, T, B)                                                                       \
    PRIM_SEP_TAPS_DECL(name##Taps7, T, B)                                                                       \
    }
#define PRIM_SEP_FAMILY16S_DECL(name, B)                                                                              \
    extern "C" {                                                                                                      \
    void name##_##B(const int16_t* src, int32_t srcStep, PrimSize roi, const float* kernelLast, int32_t kernelLength, \
                    int16_t* dst, int32_t dstStep, float* sumRow);                                                    \
    PRIM_SEP_TAPS16S_DECL(name##Taps0, B)                                                                             \
    PRIM_SEP_TAPS16S_DECL(name##Taps1, B)                                                                             \
    PRIM_SEP_TAPS16S_DECL(name##Taps2, B)                                                                             \
    PRIM_SEP_TAPS16S_DECL(name##Taps3, B)                                                                             \
    PRIM_SEP_TAPS16S_DECL(name##Taps4, B)                                                                             \
    PRIM_SEP_TAPS16S_DECL(name##Taps5, B)                                                                             \
    PRIM_SEP_TAPS16S_DECL(name##Taps6, B)                                                                             \
    PRIM_SEP_TAPS16S_DECL(name##Taps7, B)                                                                             \
    }
#define PRIM_SEP_BUILD_DECL(B)                                        \
    extern "C" const PrimFilterSliceFn primFilterSliceTable_##B[113]; \
    PRIM_SEP_FAMILY_DECL(primFilterColumn16u, uint16_t, B)            \
    PRIM_SEP_FAMILY_DECL(primFilterColumn8u, uint8_t, B)              \
    PRIM_SEP_FAMILY_DECL(primFilterRow16uC1, uint16_t, B)             \
    PRIM_SEP_FAMILY_DECL(primFilterRow16uC3, uint16_t, B)             \
    PRIM_SEP_FAMILY_DECL(primFilterRow16uC4, uint16_t, B)             \
    PRIM_SEP_FAMILY_DECL(primFilterRow8uC1, uint8_t, B)               \
    PRIM_SEP_FAMILY_DECL(primFilterRow8uC3, uint8_t, B)               \
    PRIM_SEP_FAMILY_DECL(primFilterRow8uC4, uint8_t, B)
PRIM_SEP_BUILD_DECL(avx)
PRIM_SEP_BUILD_DECL(avx2)
PRIM_SEP_BUILD_DECL(avx512)
PRIM_SEP_FAMILY16S_DECL(primFilterRow16sC1, avx2)
PRIM_SEP_FAMILY16S_DECL(primFilterRow16sC3, avx2)
PRIM_SEP_FAMILY16S_DECL(primFilterRow16sC4, avx2)
PRIM_SEP_FAMILY16S_DECL(primFilterRow16sC1, avx512)
PRIM_SEP_FAMILY16S_DECL(primFilterRow16sC3, avx512)
PRIM_SEP_FAMILY16S_DECL(primFilterRow16sC4, avx512)
PRIM_SEP_FAMILY16S_DECL(primFilterColumn16s, avx)
PRIM_SEP_FAMILY16S_DECL(primFilterColumn16s, avx2)
PRIM_SEP_FAMILY16S_DECL(primFilterColumn16s, avx512)
#undef PRIM_SEP_BUILD_DECL
#undef PRIM_SEP_FAMILY16S_DECL
#undef PRIM_SEP_FAMILY_DECL
#undef PRIM_SEP_TAPS16S_DECL
#undef PRIM_SEP_TAPS_DECL
