// Output stages of the integer and float paths of the 8- and 16-bit border
// convolution. Included at the end of prim_conv_internal.h, whose
// declaration macros it uses.
#pragma once

#include <cstdint>

#include "prims/core/prim_types.h"

// One row of 32-bit sums to 8-bit pixels: scaleKind 0 keeps the sum, 1 shifts
// it right by `shift`, 2 divides it by `*divisor` (read only for kind 2), each
// under `rounding` (0 truncating, 1 halves to even, other halves up); then
// `offset` is added and the value clamped to 0..255. Any other kind, and a
// count below 1, writes nothing.
PRIM_CONV_DECLARE5(void, primFilterOutDiv32sTo8u,
                   (const int32_t* sums, int32_t count, uint8_t* dst, const float* divisor, int32_t shift,
                    int32_t rounding, int32_t offset, int32_t scaleKind))
// The divisor stage behind the common 8u stage signature (the scale unread).
PRIM_CONV_DECLARE5(void, primFilterOutDivEntry32sTo8u,
                   (const int32_t* sums, int32_t count, uint8_t* dst, const float* scale, const float* divisor,
                    int32_t shift, int32_t mode, int32_t offset, int32_t kind))

// One row of float sums to pixels in the thread's rounding mode, clamped in
// float first (NaN gives 32767, 0 and 255); the offset is converted once and
// added in float. Exactly count values are read and written.
PRIM_CONV_AVX3_DECLARE(void, primFilterOutSat32fTo16s, (const float* sums, int16_t* dst, int32_t count))
PRIM_CONV_AVX3_DECLARE(void, primFilterOutSat32fTo16u,
                       (const float* sums, uint16_t* dst, int32_t offset, int32_t count))
PRIM_CONV_AVX3_DECLARE(void, primFilterOutSat32fTo8u, (const float* sums, uint8_t* dst, int32_t count, int32_t offset))

// Separable float filters of the AVX builds. A driver takes byte steps and
// the kernel's last tap; tap t is kernelLast[-t] and meets the element t
// pixels right (row filters, C interleaved channels) or t rows down (column
// filters, width counted in elements). Tap kernel N applies N taps with
// element steps (bytes for 8u): direct filters every row, otherwise it
// finishes one row on the sums in sumRow. The 16s members take no offset.
typedef void (*PrimFilterSliceFn)(void);
#define PRIM_SEP_TAIL_OFFSET int32_t offset, float *sumRow
#define PRIM_SEP_TAIL_PLAIN float* sumRow
#define PRIM_SEP_TAPS_DECL(kind, name, T, B)                                                                       \
    void name##_##B(const T* src, int32_t srcStep, T* dst, int32_t dstStep, PrimSize roi, const float* kernelLast, \
                    int32_t kernelLength, int32_t direct, PRIM_SEP_TAIL_##kind);
#define PRIM_SEP_FAMILY_DECL(kind, name, T, B)                                                                  \
    extern "C" {                                                                                                \
    void name##_##B(const T* src, int32_t srcStep, PrimSize roi, const float* kernelLast, int32_t kernelLength, \
                    T* dst, int32_t dstStep, PRIM_SEP_TAIL_##kind);                                             \
    PRIM_SEP_TAPS_DECL(kind, name##Taps0, T, B)                                                                 \
    PRIM_SEP_TAPS_DECL(kind, name##Taps1, T, B)                                                                 \
    PRIM_SEP_TAPS_DECL(kind, name##Taps2, T, B)                                                                 \
    PRIM_SEP_TAPS_DECL(kind, name##Taps3, T, B)                                                                 \
    PRIM_SEP_TAPS_DECL(kind, name##Taps4, T, B)                                                                 \
    PRIM_SEP_TAPS_DECL(kind, name##Taps5, T, B)                                                                 \
    PRIM_SEP_TAPS_DECL(kind, name##Taps6, T, B)                                                                 \
    PRIM_SEP_TAPS_DECL(kind, name##Taps7, T, B)                                                                 \
    }
#define PRIM_SEP_BUILD_DECL(B)                                        \
    extern "C" const PrimFilterSliceFn primFilterSliceTable_##B[113]; \
    PRIM_SEP_FAMILY_DECL(OFFSET, primFilterColumn16u, uint16_t, B)    \
    PRIM_SEP_FAMILY_DECL(OFFSET, primFilterColumn8u, uint8_t, B)      \
    PRIM_SEP_FAMILY_DECL(OFFSET, primFilterRow16uC1, uint16_t, B)     \
    PRIM_SEP_FAMILY_DECL(OFFSET, primFilterRow16uC3, uint16_t, B)     \
    PRIM_SEP_FAMILY_DECL(OFFSET, primFilterRow16uC4, uint16_t, B)     \
    PRIM_SEP_FAMILY_DECL(OFFSET, primFilterRow8uC1, uint8_t, B)       \
    PRIM_SEP_FAMILY_DECL(OFFSET, primFilterRow8uC3, uint8_t, B)       \
    PRIM_SEP_FAMILY_DECL(OFFSET, primFilterRow8uC4, uint8_t, B)
PRIM_SEP_BUILD_DECL(avx)
PRIM_SEP_BUILD_DECL(avx2)
PRIM_SEP_BUILD_DECL(avx512)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterRow16sC1, int16_t, avx)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterRow16sC3, int16_t, avx)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterRow16sC4, int16_t, avx)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterRow16sC1, int16_t, avx2)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterRow16sC3, int16_t, avx2)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterRow16sC4, int16_t, avx2)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterRow16sC1, int16_t, avx512)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterRow16sC3, int16_t, avx512)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterRow16sC4, int16_t, avx512)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterColumn16s, int16_t, avx)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterColumn16s, int16_t, avx2)
PRIM_SEP_FAMILY_DECL(PLAIN, primFilterColumn16s, int16_t, avx512)
#undef PRIM_SEP_BUILD_DECL
#undef PRIM_SEP_FAMILY_DECL
#undef PRIM_SEP_TAIL_OFFSET
#undef PRIM_SEP_TAIL_PLAIN
#undef PRIM_SEP_TAPS_DECL
