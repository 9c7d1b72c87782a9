// Per-build members of the border convolution below the public entries: the
// size helpers, the internal run and its strip builders, the driver table and
// drivers, and the kernels the drivers call. A build calls its own members by
// name; tests and other families of the same build reach them here.
#pragma once

#include <cstdint>

#include "prims/conv/prim_conv.h"

// Every slot of the driver table: the source at the pixel under the anchor of
// output (0, 0), byte steps, the block size, the spec and the driver area.
typedef PrimStatus (*PrimFilterDriverFn)(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width,
                                         int32_t height, const PrimFilterBorderSpec* spec, uint8_t* work);

#define PRIM_CONV_DECLARE5(ret, name, params) \
    extern "C" {                              \
    ret name##_ssse3 params;                  \
    ret name##_sse4 params;                   \
    ret name##_avx params;                    \
    ret name##_avx2 params;                   \
    ret name##_avx512 params;                 \
    }

// The integer path's members.
#include "prims/conv/prim_conv_int.h"

// Sizes.
PRIM_CONV_DECLARE5(int32_t, primFilterBorderBufferSize,
                   (int32_t kw, int32_t kh, int32_t roiWidth, PrimDataType dataType, PrimDataType kernelType,
                    int32_t channels))
extern "C" {
// The 64f size query reports through the size pointer and returns a status, whereas
// primFilterBorderBufferSize returns an int32_t directly. The SSE4 member is called BufferSize64f
// where the other four are called WorkSize64f, so a name built from the build suffix alone does
// not reach it.
PrimStatus primFilterBorderBufferSize64f_sse4(PrimSize kernelSize, int32_t roiWidth, int32_t* size);
// These four share the parameter list of the SSE4 member but not its base name, which is why the
// group is written out instead of going through PRIM_CONV_DECLARE5: that macro pastes one base
// name onto all five suffixes.
PrimStatus primFilterBorderWorkSize64f_ssse3(PrimSize kernelSize, int32_t roiWidth, int32_t* size);
PrimStatus primFilterBorderWorkSize64f_avx(PrimSize kernelSize, int32_t roiWidth, int32_t* size);
PrimStatus primFilterBorderWorkSize64f_avx2(PrimSize kernelSize, int32_t roiWidth, int32_t* size);
PrimStatus primFilterBorderWorkSize64f_avx512(PrimSize kernelSize, int32_t roiWidth, int32_t* size);
}

// Internal run and strips.
PRIM_CONV_DECLARE5(PrimStatus, primFilterBorderRunInternal,
                   (const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize roi, PrimSize kernelSize,
                    PrimBorderType border, const void* borderValue, const PrimFilterBorderSpec* spec, uint8_t* buffer,
                    uint8_t* driverArea, PrimDataType dataType, int32_t channels, int32_t path))
PRIM_CONV_DECLARE5(PrimStatus, primFilterBorderTopStrip,
                   (const void* src, int32_t srcStep, uint8_t* strip, PrimSize roi, PrimSize kernelSize,
                    const void* borderValue, int32_t sideFlags, int32_t borderKind, int32_t pixelClass,
                    int32_t pixelBytes))
PRIM_CONV_DECLARE5(PrimStatus, primFilterBorderBottomStrip,
                   (const void* src, int32_t srcStep, uint8_t* strip, PrimSize block, PrimSize kernelSize,
                    const void* borderValue, int32_t sideFlags, int32_t borderKind, int32_t pixelClass,
                    int32_t pixelBytes))

// Driver table (33 slots: path * 16 + type base + channel slot; 32 is 64f) and
// the float drivers.
extern "C" {
// Path 0 covers slots 0 to 15 and path 1 slots 16 to 31, so the same type and channel slot lies 16
// entries further on in the other path: slot 4, the 16s one-channel integer driver, has its path 1
// counterpart at 4 + 16 = 20. Slot 32 stands outside the formula's two paths. A wrong index is not
// caught by the compiler, because the drivers take void pointers and would read the samples as
// another type.
extern const PrimFilterDriverFn primFilterDriverTable_ssse3[33];
extern const PrimFilterDriverFn primFilterDriverTable_sse4[33];
extern const PrimFilterDriverFn primFilterDriverTable_avx[33];
extern const PrimFilterDriverFn primFilterDriverTable_avx2[33];
// The five tables have the same length and element type, so an index worked out for one build is
// valid in the others. The extern keyword matters: a const array at namespace scope has internal
// linkage in C++ unless it is declared extern, and the definition must see such a declaration to
// be reachable from here.
extern const PrimFilterDriverFn primFilterDriverTable_avx512[33];
}
// The parameter list repeats PrimFilterDriverFn exactly, so these functions can fill table slots
// without a cast. Keep both in step when either changes. The pixel type is known only to the
// driver itself, so the steps are in bytes and src and dst have to be converted to float pointers
// inside it.
PRIM_CONV_DECLARE5(PrimStatus, primFilterDriver32fC1,
                   (const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height,
                    const PrimFilterBorderSpec* spec, uint8_t* work))
PRIM_CONV_DECLARE5(PrimStatus, primFilterDriver32fC3,
                   (const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height,
                    const PrimFilterBorderSpec* spec, uint8_t* work))
PRIM_CONV_DECLARE5(PrimStatus, primFilterDriver32fC4,
                   (const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height,
                    const PrimFilterBorderSpec* spec, uint8_t* work))

// Two-dimensional kernels of the SSE builds, C = 1, 3 or 4 interleaved
// channels. `kernel` addresses the fourth-last float of the reversed kernel;
// the taps of kernel row r are read backwards from kernel + 3 - r * kernelStep.
#define PRIM_CONV_SSE_DECLARE(ret, name, params) \
    extern "C" {                                 \
    ret name##_ssse3 params;                     \
    ret name##_sse4 params;                      \
    }
#define PRIM_CONV_SSE_NARROW(w, C)                                                                            \
    PRIM_CONV_SSE_DECLARE(void, primFilter2DFullW##w##Kernel32fC##C##A,                                       \
                          (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,      \
                           const float* kernel, int32_t kernelStep, PrimSize kernelSize, int32_t storeFirst)) \
    PRIM_CONV_SSE_DECLARE(void, primFilter2DFullW##w##Kernel32fC##C##U,                                       \
                          (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,      \
                           const float* kernel, int32_t kernelStep, PrimSize kernelSize, int32_t storeFirst))
#define PRIM_CONV_SSE_SET(C)                                                                                         \
    PRIM_CONV_SSE_NARROW(1, C)                                                                                       \
    PRIM_CONV_SSE_NARROW(2, C)                                                                                       \
    PRIM_CONV_SSE_NARROW(3, C)                                                                                       \
    PRIM_CONV_SSE_NARROW(4, C)                                                                                       \
    PRIM_CONV_SSE_NARROW(5, C)                                                                                       \
    PRIM_CONV_SSE_NARROW(6, C)                                                                                       \
    PRIM_CONV_SSE_NARROW(7, C)                                                                                       \
    PRIM_CONV_SSE_DECLARE(void, primFilter2DFullBlock8Kernel32fC##C##A,                                              \
                          (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,             \
                           const float* kernel, int32_t kernelStep, PrimSize kernelSize))                            \
    PRIM_CONV_SSE_DECLARE(void, primFilter2DFullBlock8Kernel32fC##C##U,                                              \
                          (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,             \
                           const float* kernel, int32_t kernelStep, PrimSize kernelSize))                            \
    PRIM_CONV_SSE_DECLARE(void, primFilter2DFull32fC##C,                                                             \
                          (const float* src, int32_t srcStep, PrimSize roi, const float* kernel, int32_t kernelStep, \
                           PrimSize kernelSize, float* dst, int32_t dstStep))
PRIM_CONV_SSE_SET(1)
PRIM_CONV_SSE_SET(3)
PRIM_CONV_SSE_SET(4)
#undef PRIM_CONV_SSE_SET
#undef PRIM_CONV_SSE_NARROW

// Two-dimensional one-channel drivers of the AVX builds (byte steps;
// `kernelLast` the last reversed tap).
extern "C" {
// Steps are bytes here but floats in the kernels declared below, so a row distance of 256 becomes
// 64 on the way down. A byte step that is not a multiple of 4, such as 258, has no float
// equivalent. The argument order changes as well: the driver takes the destination last, the
// kernels take it right after the source.
void primFilter2DFull32fC1_avx(const float* src, int32_t srcStep, PrimSize roi, const float* kernelLast,
                               int32_t kernelStride, PrimSize kernelSize, float* dst, int32_t dstStep);
// Same parameters as the AVX driver. The AVX-512 one that follows takes no kernelStride and a
// differently laid out kernel, so the three cannot share a function pointer type or one declaring
// macro, as the three- and four-channel drivers do.
void primFilter2DFull32fC1_avx2(const float* src, int32_t srcStep, PrimSize roi, const float* kernelLast,
                                int32_t kernelStride, PrimSize kernelSize, float* dst, int32_t dstStep);
// Every shape and width, from the 16-lane kernel of the spec.
void primFilter2DFull32fC1_avx512(const float* src, int32_t srcStep, PrimSize roi, const float* laneKernel,
                                  PrimSize kernelSize, float* dst, int32_t dstStep);
}

// Two-dimensional kernels of the AVX and AVX2 builds (float steps), one, three
// and four channels, and the three- and four-channel drivers (byte steps).
#define PRIM_CONV_AVX_DECLARE(ret, name, params) \
    extern "C" {                                 \
    ret name##_avx params;                       \
    ret name##_avx2 params;                      \
    }
// The macro takes the tap count first and the channels second, while the function name has them
// the other way round: (4, 3) declares primFilter2DFullKernel32fC3W4. Since both 3 and 4 are valid
// in either place, swapped arguments still name an existing function, just the wrong one.
#define PRIM_CONV_AVX_NARROW(w, C)                                                                       \
    PRIM_CONV_AVX_DECLARE(void, primFilter2DFullKernel32fC##C##W##w,                                     \
                          (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, \
                           const float* kernelLast, int32_t kernelStride, PrimSize kernelSize, int32_t initDst))
// Gives the seven narrow members and the block member for C channels, eight functions in each of
// two builds. The block member has no initDst, so its signature is one argument shorter and it
// cannot share a pointer type with the narrow ones. No driver is declared here: the one-channel
// drivers stand above, and those for three and four channels come from PRIM_CONV_AVX512_SET, which
// covers AVX and AVX2 too despite its name.
#define PRIM_CONV_AVX_SET(C)                                                                             \
    PRIM_CONV_AVX_NARROW(1, C)                                                                           \
    PRIM_CONV_AVX_NARROW(2, C)                                                                           \
    PRIM_CONV_AVX_NARROW(3, C)                                                                           \
    PRIM_CONV_AVX_NARROW(4, C)                                                                           \
    PRIM_CONV_AVX_NARROW(5, C)                                                                           \
    PRIM_CONV_AVX_NARROW(6, C)                                                                           \
    PRIM_CONV_AVX_NARROW(7, C)                                                                           \
    PRIM_CONV_AVX_DECLARE(void, primFilter2DFullBlockKernel32fC##C,                                      \
                          (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, \
                           const float* kernelLast, int32_t kernelStride, PrimSize kernelSize))
// Three expansions of sixteen prototypes, 48 in total. The channel counts must be literal 1, 3 and
// 4 because they are pasted into the names; an expression such as 2 + 1 would not form an
// identifier.
PRIM_CONV_AVX_SET(1)
PRIM_CONV_AVX_SET(3)
PRIM_CONV_AVX_SET(4)
#undef PRIM_CONV_AVX_SET
#undef PRIM_CONV_AVX_NARROW

// Three- and four-channel drivers of the AVX builds and their AVX-512
// column-group kernels (float steps; firstPass nonzero stores kernel row 0).
#define PRIM_CONV_AVX3_DECLARE(ret, name, params) \
    extern "C" {                                  \
    ret name##_avx params;                        \
    ret name##_avx2 params;                       \
    ret name##_avx512 params;                     \
    }
#define PRIM_CONV_AVX512_NARROW(w, C)                                                                              \
    extern "C" void primFilter2DCols##w##Kernel32fC##C##_avx512(                                                   \
        const float* src, int32_t srcStride, float* dst, int32_t dstStride, PrimSize roi, const float* kernelLast, \
        int32_t kernelStride, PrimSize kernelSize, int32_t firstPass);
#define PRIM_CONV_AVX512_SET(C)                                                                                    \
    PRIM_CONV_AVX512_NARROW(1, C)                                                                                  \
    PRIM_CONV_AVX512_NARROW(2, C)                                                                                  \
    PRIM_CONV_AVX512_NARROW(3, C)                                                                                  \
    PRIM_CONV_AVX512_NARROW(4, C)                                                                                  \
    PRIM_CONV_AVX512_NARROW(5, C)                                                                                  \
    PRIM_CONV_AVX512_NARROW(6, C)                                                                                  \
    PRIM_CONV_AVX512_NARROW(7, C)                                                                                  \
    extern "C" void primFilter2DCols8BlockKernel32fC##C##_avx512(                                                  \
        const float* src, int32_t srcStride, float* dst, int32_t dstStride, PrimSize roi, const float* kernelLast, \
        int32_t kernelStride, PrimSize kernelSize);                                                                \
    PRIM_CONV_AVX3_DECLARE(void, primFilter2DFull32fC##C,                                                          \
                           (const float* src, int32_t srcStep, PrimSize roi, const float* kernelLast,              \
                            int32_t kernelStride, PrimSize kernelSize, float* dst, int32_t dstStep))
PRIM_CONV_AVX512_SET(3)
PRIM_CONV_AVX512_SET(4)
#undef PRIM_CONV_AVX512_SET
#undef PRIM_CONV_AVX512_NARROW

// Column filter (AVX builds): dst[y][i] = sum over r < kh of kernel[-r] * src[y + r][i].
typedef void (*PrimFilterColumnKernelFn)(const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi,
                                         const float* kernel, int32_t storeFlag);
extern "C" {
// The kernel pointer addresses the tap for the first source row and is read downwards, so
// kernel[-(kh - 1)] to kernel[0] must be readable. With taps {1, 2, 3}, kernel pointing at the 3
// and column samples 10, 20, 30, the output is 3 * 10 + 2 * 20 + 1 * 30 = 100. An output row y
// needs source rows y to y + kh - 1, so a region of height 8 with kh 3 needs 10 source rows.
void primFilterColumn32f_avx(const float* src, int32_t srcStep, PrimSize roi, const float* kernel, int32_t kh,
                             float* dst, int32_t dstStep);
void primFilterColumn32f_avx2(const float* src, int32_t srcStep, PrimSize roi, const float* kernel, int32_t kh,
                              float* dst, int32_t dstStep);
// The column filter exists in all three AVX builds, unlike the one-channel row filter, which has
// no AVX-512 member. For one channel that build has primFilter2DFull32fC1_avx512, which takes
// every kernel shape.
void primFilterColumn32f_avx512(const float* src, int32_t srcStep, PrimSize roi, const float* kernel, int32_t kh,
                                float* dst, int32_t dstStep);
// PrimFilterColumnKernelFn has no kh argument, so a kernel taken from the table cannot be told its
// tap count: the choice of entry has to settle it. An index must lie in 0 to 7, and a larger kh
// must not be used as one directly.
extern const PrimFilterColumnKernelFn primFilterColumn32fTable_avx[8];
extern const PrimFilterColumnKernelFn primFilterColumn32fTable_avx2[8];
extern const PrimFilterColumnKernelFn primFilterColumn32fTable_avx512[8];
}

// One-channel row filter (AVX and AVX2): dst[y][x] = sum over k < kw of
// kernel[-k] * src[y][x + k].
typedef int32_t (*PrimFilterRowKernelFn)(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                         int32_t height, const float* kernel, int32_t unused0, int32_t unused1);
extern "C" {
// The kernel pointer addresses the tap that meets the leftmost sample and is read backwards, as in
// the column filter. Each output row reads width + kw - 1 floats of its source row: width 8 with
// kw 5 touches 12, so the caller must provide 4 readable floats beyond the last output position.
PrimStatus primFilterRow32fC1_avx(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                  int32_t height, const float* kernel, int32_t kw);
PrimStatus primFilterRow32fC1_avx2(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                   int32_t height, const float* kernel, int32_t kw);
// The signature matches PrimFilterRowKernelFn, but the last two arguments, which that type calls
// unused0 and unused1, are the tap counts here. In place of one kw the length arrives in two
// parts, so a caller going through the common pointer type must still fill both in for this
// function.
int32_t primFilterRowLong32fC1_avx(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                   int32_t height, const float* kernel, int32_t blockTaps, int32_t remainderTaps);
int32_t primFilterRowLong32fC1_avx2(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                    int32_t height, const float* kernel, int32_t blockTaps, int32_t remainderTaps);
// The pointer type has no working tap count, its last two arguments being named unused, so the
// entry picked must fit the kernel length. Reaching past index 7 reads beyond the array; longer
// kernels have the RowLong function.
extern const PrimFilterRowKernelFn primFilterRow32fC1Table_avx[8];
extern const PrimFilterRowKernelFn primFilterRow32fC1Table_avx2[8];
// The remainder tables have the same type and length as the main ones, so the compiler does not
// notice if one is used in place of the other. Choose the table and the index together.
extern const PrimFilterRowKernelFn primFilterRowRemainder32fC1Table_avx[8];
extern const PrimFilterRowKernelFn primFilterRowRemainder32fC1Table_avx2[8];
}

// Three- and four-channel row filters (AVX, AVX2, AVX-512): dst[y][i] = sum
// over k < kw of kernel[-k] * src[y][i + C * k], C * width floats a row.
#define PRIM_CONV_ROW_DECLARE(C, B)                                                                               \
    extern "C" {                                                                                                  \
    PrimStatus primFilterRow32fC##C##_##B(const float* src, int32_t srcStep, float* dst, int32_t dstStep,         \
                                          int32_t width, int32_t height, const float* kernel, int32_t kw);        \
    int32_t primFilterRowLong32fC##C##_##B(const float* src, int32_t srcStep, float* dst, int32_t dstStep,        \
                                           int32_t width, int32_t height, const float* kernel, int32_t blockTaps, \
                                           int32_t remainderTaps);                                                \
    extern const PrimFilterRowKernelFn primFilterRow32fC##C##Table_##B[8];                                        \
    extern const PrimFilterRowKernelFn primFilterRowRemainder32fC##C##Table_##B[8];                               \
    }
// Taps step by whole pixels, so channels never mix: with C = 3 and kw = 3, output float 4, channel
// 1 of pixel 1, is built from source floats 4, 7 and 10. A row of width 4 then reads 3 * (4 + 3 -
// 1) = 18 floats. The kernel type is the same as for one channel and carries no channel count, so
// a table must be picked by C as well as by build.
PRIM_CONV_ROW_DECLARE(3, avx)
PRIM_CONV_ROW_DECLARE(3, avx2)
PRIM_CONV_ROW_DECLARE(3, avx512)
PRIM_CONV_ROW_DECLARE(4, avx)
PRIM_CONV_ROW_DECLARE(4, avx2)
PRIM_CONV_ROW_DECLARE(4, avx512)
#undef PRIM_CONV_ROW_DECLARE

// 64f tap-group 2-D kernels (SSSE3, SSE4, AVX, AVX2): `src` is the window's
// top-left element of output (0, 0), `kernel` the whole kw x kh double kernel
// (applied turned by 180 degrees), n the taps of each kernel row covered.
typedef int32_t (*PrimFilter2DTap64fFn)(const double* src, int32_t srcStep, double* dst, int32_t dstStep, int32_t width,
                                        int32_t height, const double* kernel, int32_t n, int32_t kh, int32_t kw);
// The kernel is the full array, so kw is also the distance between its rows and is needed even
// when a group covers only n of the taps. For kw 5 and kh 3 the window sample in row 0, column 1
// meets kernel[2 * 5 + 3] = kernel[13]. The last three arguments are all int32_t, with the height
// kh before the width kw, so a swapped pair compiles unnoticed.
#define PRIM_CONV_F64_TAPS(name)                                                                                  \
    int32_t name(const double* src, int32_t srcStep, double* dst, int32_t dstStep, int32_t width, int32_t height, \
                 const double* kernel, int32_t n, int32_t kh, int32_t kw);
// Store and Add members share one table of ten entries in these builds, while SSE4 keeps its Set
// and Add functions in two tables of five. Index arithmetic written for one layout does not carry
// over to the other.
#define PRIM_CONV_F64_TABLE(B)                       \
    PRIM_CONV_F64_TAPS(primFilter2DStore1Tap64f_##B) \
    PRIM_CONV_F64_TAPS(primFilter2DStore3Tap64f_##B) \
    PRIM_CONV_F64_TAPS(primFilter2DStore4Tap64f_##B) \
    PRIM_CONV_F64_TAPS(primFilter2DStore5Tap64f_##B) \
    PRIM_CONV_F64_TAPS(primFilter2DAdd1Tap64f_##B)   \
    PRIM_CONV_F64_TAPS(primFilter2DAdd3Tap64f_##B)   \
    PRIM_CONV_F64_TAPS(primFilter2DAdd4Tap64f_##B)   \
    PRIM_CONV_F64_TAPS(primFilter2DAdd5Tap64f_##B)   \
    extern const PrimFilter2DTap64fFn primFilter2D64fTable_##B[10];
// The two column functions differ in more than speed: the first takes a PrimSize and the kernel,
// the fast one separate width and height and kernelEnd. Both kernel arguments are const double
// pointers, so the compiler does not tell a start from an end. Work is a caller-supplied byte area
// in both.
#define PRIM_CONV_F64_COLUMN(B)                                                                                        \
    PrimStatus primFilterColumn64f_##B(const double* src, int32_t srcStep, double* dst, int32_t dstStep, PrimSize roi, \
                                       const double* kernel, int32_t kh, uint8_t* work);                               \
    int32_t primFilterColumnFast64f_##B(const double* src, int32_t srcStep, double* dst, int32_t dstStep,              \
                                        int32_t width, int32_t height, const double* kernelEnd, int32_t kh,            \
                                        uint8_t* work);
extern "C" {
// SSE4 is left out of the macro because its members carry other names, Taps1Set where these have
// Store1Tap; they are listed singly below. There is no AVX-512 tap group either, since
// primFilter2DFull64fC1_avx512 handles every shape and width itself.
PRIM_CONV_F64_TABLE(ssse3)
PRIM_CONV_F64_TABLE(avx)
PRIM_CONV_F64_TABLE(avx2)
PRIM_CONV_F64_TAPS(primFilter2DTaps1Set64f_sse4)
PRIM_CONV_F64_TAPS(primFilter2DTaps3Set64f_sse4)
PRIM_CONV_F64_TAPS(primFilter2DTaps4Set64f_sse4)
PRIM_CONV_F64_TAPS(primFilter2DTaps5Set64f_sse4)
PRIM_CONV_F64_TAPS(primFilter2DTaps1Add64f_sse4)
PRIM_CONV_F64_TAPS(primFilter2DTaps3Add64f_sse4)
PRIM_CONV_F64_TAPS(primFilter2DTaps4Add64f_sse4)
PRIM_CONV_F64_TAPS(primFilter2DTaps5Add64f_sse4)
extern const PrimFilter2DTap64fFn primFilter2DSetTable64f_sse4[5];
// Same length and type as the Set table, with valid indices 0 to 4. An index into the ten-entry
// table of the other builds can run past the end of either.
extern const PrimFilter2DTap64fFn primFilter2DAddTable64f_sse4[5];
PRIM_CONV_F64_COLUMN(ssse3)
PRIM_CONV_F64_COLUMN(sse4)
PRIM_CONV_F64_COLUMN(avx)
PRIM_CONV_F64_COLUMN(avx2)
}
#undef PRIM_CONV_F64_TABLE
#undef PRIM_CONV_F64_COLUMN
#undef PRIM_CONV_F64_TAPS

// 64f row filter (SSSE3, SSE4, AVX, AVX2): dst(x, y) = sum over m < L of
// kernel[L - 1 - m] * src(x + m, y); table entries 0-15 the aligned set for
// lengths 1-16, 16-31 the any-alignment set.
typedef int32_t (*PrimFilterRow64fKernelFn)(const double* src, int64_t srcStep, double* dst, int64_t dstStep,
                                            int32_t width, int32_t height, const double* kernel, int32_t L);
// Unlike in the 32f row filters, kernel here is the first tap: taps {1, 2, 3} on samples 10, 20,
// 30 give 3 * 10 + 2 * 20 + 1 * 30 = 100 with the pointer at the 1. Length L has its aligned entry
// at L - 1 and its any-alignment entry at L + 15, so L = 5 uses 4 and 20. L = 17 must not be
// looked up: 16 is the any-alignment entry for length 1.
#define PRIM_CONV_F64_ROW(B)                                                                                        \
    PrimStatus primFilterRow64f_##B(const double* src, int32_t srcStep, double* dst, int32_t dstStep, PrimSize roi, \
                                    const double* kernel, int32_t L);                                               \
    extern const PrimFilterRow64fKernelFn primFilterRow64fTable_##B[32];
extern "C" {
// Each output row reads width + L - 1 doubles of source. The entries take 32-bit steps while the
// table's kernels take 64-bit ones, so a kernel cannot be called through a pointer type built from
// the entry's signature.
PRIM_CONV_F64_ROW(ssse3)
PRIM_CONV_F64_ROW(sse4)
PRIM_CONV_F64_ROW(avx)
PRIM_CONV_F64_ROW(avx2)
}
#undef PRIM_CONV_F64_ROW

// 64f runs and drivers: `src` the element the
// kernel's far corner reaches from, anchor {ax, ay}.
#define PRIM_CONV_F64_RUN(name)                                                                     \
    PrimStatus name(const double* src, int32_t srcStep, double* dst, int32_t dstStep, PrimSize roi, \
                    const double* kernel, PrimSize kernelSize, PrimSize anchor, uint8_t* work);
// This parameter list has to stay equal to PrimFilterDriverFn, because the 64f driver sits in slot
// 32 of the same table as the others. It takes the spec, where the run below takes kernel, size
// and anchor separately.
#define PRIM_CONV_F64_DRIVER(B)                                                                                       \
    PrimStatus primFilterDriver64fC1_##B(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, \
                                         int32_t height, const PrimFilterBorderSpec* spec, uint8_t* work);
extern "C" {
// The anchor travels in a PrimSize, ax in its first member and ay in its second. It follows
// kernelSize, which has the same type, so exchanging the two compiles. The SSE4 run is named
// primFilter2D64fC1, the other four primFilter64fC1, so the suffix alone does not select it.
PRIM_CONV_F64_RUN(primFilter64fC1_ssse3)
PRIM_CONV_F64_RUN(primFilter2D64fC1_sse4)
PRIM_CONV_F64_RUN(primFilter64fC1_avx)
PRIM_CONV_F64_RUN(primFilter64fC1_avx2)
PRIM_CONV_F64_RUN(primFilter64fC1_avx512)
PRIM_CONV_F64_DRIVER(ssse3)
PRIM_CONV_F64_DRIVER(sse4)
PRIM_CONV_F64_DRIVER(avx)
PRIM_CONV_F64_DRIVER(avx2)
PRIM_CONV_F64_DRIVER(avx512)
// Every shape and width; the taps expanded into `workBuffer` (W x H x 8).
void primFilter2DFull64fC1_avx512(const double* src, int32_t srcStep, PrimSize roi, const double* kernel64f,
                                  PrimSize kernelSize, double* dst, int32_t dstStep, double* workBuffer);
}
#undef PRIM_CONV_F64_RUN
#undef PRIM_CONV_F64_DRIVER

#include "prims/conv/prim_conv_fsum.h"
#include "prims/conv/prim_conv_sep.h"
#include "prims/conv/prim_conv_2d.h"
