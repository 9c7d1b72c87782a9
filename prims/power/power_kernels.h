// The power family's kernel table and the kernels, scalar routines and hook
// behind it. Only the family itself and its tests include this; the public
// entry is in prim_power.h.
//
// PrimPowKernelTable, 126 entries fixed at load:
//   0-23 SSE4 block, 24-47 AVX block, 48-71 AVX2 block,
//   72-77 the dispatch table of primVecPowConst32f (stub, then builds 0-4),
//   78-101 SSSE3 block, 102-125 AVX-512 block.
// Slot = 3 * operation + member (0 medium, 1 high, 2 low); operations in order
// x^(1/3), 1/x, x^-0.5, x^c, x^(2/3), x^(-1/3), x^0.5, x^1.5. Slots 9-11 and the
// dispatch entries take the exponent as a fourth argument. No entry is null.
#pragma once

#include <cstdint>

#include "prims/core/prim_types.h"
#include "prims/power/prim_power.h"

// The library never throws; saying so keeps unwinding tables out of the kernels.
typedef PrimStatus (*PrimPowKernelFn)(const float* src, float* dst, int32_t length) noexcept;
typedef PrimStatus (*PrimPowConstKernelFn)(const float* src, float* dst, int32_t length, float exponent);

union PrimPowKernelEntry {
    PrimPowKernelFn unary;
    PrimPowConstKernelFn withExponent;
};

// One word per kernel, zero and never written; the hook receives its address.
struct PrimPowHookContext {
    int32_t word;
};

enum : int32_t {
    kPrimPowTableEntries = 126,
    kPrimPowDispatchEntry = 72,  // the stub; the variant of build b is at 73 + b
    kPrimPowSlotsPerBlock = 24,
};

// First entry of each build's block, by build index.
constexpr int32_t kPrimPowBlockBase[5] = {78, 0, 24, 48, 102};

constexpr bool primPowSlotTakesExponent(int32_t slot) { return slot >= 9 && slot <= 11; }

extern "C" {

extern const PrimPowKernelEntry PrimPowKernelTable[kPrimPowTableEntries];

// The empty report of an element whose scalar routine returned a code.
void primPowHookNop(int32_t code, int32_t index, const float* src, const float* src2, float* dst, float* dst2,
                    PrimPowHookContext* context) noexcept;

// Masks the x87 exceptions for an AVX-512 kernel at its first special element:
// stores the control word in *saved and, when a mask bit was clear, loads the
// word with all six set (kept in *scratch) and returns 1.
int32_t primFpuMaskAllExceptions_avx512(uint16_t* saved, uint16_t* scratch) noexcept;

}  // extern "C"

// Typed reads of the table: slots 9-11 and the dispatch entries hold kernels
// with an exponent, every other slot one without.
static inline PrimPowKernelFn primPowSlotKernel(int32_t build, int32_t slot) {
    return PrimPowKernelTable[kPrimPowBlockBase[build] + slot].unary;
}
static inline PrimPowConstKernelFn primPowSlotConstKernel(int32_t build, int32_t slot) {
    return PrimPowKernelTable[kPrimPowBlockBase[build] + slot].withExponent;
}
// index -1 is the first-call stub.
static inline PrimPowConstKernelFn primPowDispatchVariant(int32_t index) {
    return PrimPowKernelTable[kPrimPowDispatchEntry + 1 + index].withExponent;
}

#define PRIM_POW_DECLARE_(ret, name, params) extern "C" ret name params noexcept;

#define PRIM_POW_UNARY_(name) PRIM_POW_DECLARE_(PrimStatus, name, (const float* src, float* dst, int32_t length))

// Kernels by block; the SSSE3 block shares the SSE4 kernels except where it
// has its own (_ssse3).
PRIM_POW_UNARY_(primVecPowMinusOneKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowMinusOneKernel32f_avx)
PRIM_POW_UNARY_(primVecPowMinusOneKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowMinusOneKernel32f_avx512)
PRIM_POW_UNARY_(primVecPowMinusOneHighKernel32f_ssse3)
PRIM_POW_UNARY_(primVecPowMinusOneHighKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowMinusOneHighKernel32f_avx)
PRIM_POW_UNARY_(primVecPowMinusOneHighKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowMinusOneKernelC32f_sse4)
PRIM_POW_UNARY_(primVecPowMinusOneFastKernel32f_avx)
PRIM_POW_UNARY_(primVecPowMinusOneKernelC32f_avx2)
PRIM_POW_UNARY_(primVecPowMinusOneFastKernel32f_avx512)

PRIM_POW_UNARY_(primVecPowMinusHalfKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowMinusHalfKernel32f_avx)
PRIM_POW_UNARY_(primVecPowMinusHalfKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowMinusHalfKernel32f_avx512)
PRIM_POW_UNARY_(primVecPowMinusHalfKernelB32f_sse4)
PRIM_POW_UNARY_(primVecPowMinusHalfKernelB32f_avx)
PRIM_POW_UNARY_(primVecPowMinusHalfKernelB32f_avx2)
PRIM_POW_UNARY_(primVecPowMinusHalfHighKernel32f_avx512)
PRIM_POW_UNARY_(primVecPowMinusHalfKernelC32f_sse4)
PRIM_POW_UNARY_(primVecPowMinusHalfFastKernel32f_avx)
PRIM_POW_UNARY_(primVecPowMinusHalfFastKernel32f_avx512)

PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernel32f_ssse3,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernel32f_sse4,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernel32f_avx,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernel32f_avx2,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernel32f_avx512,
                  (const float* src, float* dst, int32_t length, float exponent))

PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernelB32f_ssse3,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernelC32f_ssse3,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstHighKernel32f_sse4,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernelC32f_sse4,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstHighKernel32f_avx,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernelC32f_avx,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstHighKernel32f_avx2,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernelC32f_avx2,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernelB32f_avx512,
                  (const float* src, float* dst, int32_t length, float exponent))
PRIM_POW_DECLARE_(PrimStatus, primVecPowConstKernelC32f_avx512,
                  (const float* src, float* dst, int32_t length, float exponent))

PRIM_POW_UNARY_(primVecPowHalfKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowHalfKernel32f_avx)
PRIM_POW_UNARY_(primVecPowHalfKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowHalfKernel32f_avx512)
PRIM_POW_UNARY_(primVecPowHalfHighKernel32f_ssse3)
PRIM_POW_UNARY_(primVecPowHalfHighKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowHalfHighKernel32f_avx)
PRIM_POW_UNARY_(primVecPowHalfHighKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowHalfKernelB32f_avx512)
PRIM_POW_UNARY_(primVecPowHalfFastKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowHalfKernelC32f_avx)
PRIM_POW_UNARY_(primVecPowHalfKernelC32f_avx2)
PRIM_POW_UNARY_(primVecPowHalfKernelC32f_avx512)

PRIM_POW_UNARY_(primVecPowThreeHalvesKernel32f_ssse3)
PRIM_POW_UNARY_(primVecPowThreeHalvesKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowThreeHalvesKernel32f_avx)
PRIM_POW_UNARY_(primVecPowThreeHalvesKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowThreeHalvesKernel32f_avx512)
PRIM_POW_UNARY_(primVecPowThreeHalvesHighKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowThreeHalvesHighKernel32f_avx)
PRIM_POW_UNARY_(primVecPowThreeHalvesKernelB32f_avx2)
PRIM_POW_UNARY_(primVecPowThreeHalvesKernelB32f_avx512)
PRIM_POW_UNARY_(primVecPowThreeHalvesFastKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowThreeHalvesKernelC32f_avx)
PRIM_POW_UNARY_(primVecPowThreeHalvesFastKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowThreeHalvesFastKernel32f_avx512)

// The roots: x^(1/3), x^(2/3) and x^(-1/3).
PRIM_POW_UNARY_(primVecPowThirdKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowOneThirdHighKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowOneThirdFastKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowTwoThirdsKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowTwoThirdsHighKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowMinusThirdKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowMinusThirdKernelB32f_sse4)
PRIM_POW_UNARY_(primVecPowMinusOneThirdFastKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowTwoThirdsFastKernel32f_sse4)
PRIM_POW_UNARY_(primVecPowThirdKernel32f_avx)
PRIM_POW_UNARY_(primVecPowThirdKernelB32f_avx)
PRIM_POW_UNARY_(primVecPowThirdKernelC32f_avx)
PRIM_POW_UNARY_(primVecPowTwoThirdsKernel32f_avx)
PRIM_POW_UNARY_(primVecPowTwoThirdsKernelB32f_avx)
PRIM_POW_UNARY_(primVecPowTwoThirdsKernelC32f_avx)
PRIM_POW_UNARY_(primVecPowMinusOneThirdKernel32f_avx)
PRIM_POW_UNARY_(primVecPowMinusOneThirdHighKernel32f_avx)
PRIM_POW_UNARY_(primVecPowMinusThirdKernelC32f_avx)
PRIM_POW_UNARY_(primVecPowOneThirdKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowOneThirdHighKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowThirdKernelC32f_avx2)
PRIM_POW_UNARY_(primVecPowTwoThirdsKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowTwoThirdsHighKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowTwoThirdsFastKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowMinusThirdKernel32f_avx2)
PRIM_POW_UNARY_(primVecPowMinusThirdKernelB32f_avx2)
PRIM_POW_UNARY_(primVecPowMinusThirdKernelC32f_avx2)
PRIM_POW_UNARY_(primVecPowThirdKernel32f_avx512)
PRIM_POW_UNARY_(primVecPowThirdKernelB32f_avx512)
PRIM_POW_UNARY_(primVecPowThirdKernelC32f_avx512)
PRIM_POW_UNARY_(primVecPowTwoThirdsKernel32f_avx512)
PRIM_POW_UNARY_(primVecPowTwoThirdsHighKernel32f_avx512)
PRIM_POW_UNARY_(primVecPowTwoThirdsKernelC32f_avx512)
PRIM_POW_UNARY_(primVecPowMinusOneThirdKernel32f_avx512)
PRIM_POW_UNARY_(primVecPowMinusThirdKernelB32f_avx512)
PRIM_POW_UNARY_(primVecPowMinusOneThirdFastKernel32f_avx512)

// Scalar routines, one per operation and build: (element, result) -> code.
#define PRIM_POW_SCALAR_(name)                                                \
    PRIM_POW_DECLARE_(int32_t, name##_ssse3, (const float* x, float* result)) \
    PRIM_POW_DECLARE_(int32_t, name##_sse4, (const float* x, float* result))  \
    PRIM_POW_DECLARE_(int32_t, name##_avx, (const float* x, float* result))   \
    PRIM_POW_DECLARE_(int32_t, name##_avx2, (const float* x, float* result))  \
    PRIM_POW_DECLARE_(int32_t, name##_avx512, (const float* x, float* result))
PRIM_POW_SCALAR_(primPowHalfSpecialLane32f)
PRIM_POW_SCALAR_(primPowMinusHalfSpecialLane32f)
PRIM_POW_SCALAR_(primPowThreeHalvesSpecialLane32f)
PRIM_POW_SCALAR_(primPowOneThirdSpecialLane32f)
PRIM_POW_SCALAR_(primPowTwoThirdsSpecialLane32f)
PRIM_POW_SCALAR_(primPowMinusOneThirdSpecialLane32f)
#undef PRIM_POW_SCALAR_

// x^y of one element in double precision with every special case: (x, y, result) -> code.
#define PRIM_POW_SPECIAL_(b) \
    PRIM_POW_DECLARE_(int32_t, primPowSpecialLane32f_##b, (const float* x, const float* y, float* result))
PRIM_POW_SPECIAL_(ssse3)
PRIM_POW_SPECIAL_(sse4)
PRIM_POW_SPECIAL_(avx)
PRIM_POW_SPECIAL_(avx2)
PRIM_POW_SPECIAL_(avx512)
#undef PRIM_POW_SPECIAL_

#undef PRIM_POW_UNARY_
#undef PRIM_POW_DECLARE_
