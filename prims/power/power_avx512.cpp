// The AVX-512 build of the power kernels: 16 lanes, 14-bit estimates, class
// tests, no head, and the x87 control word touched only when a call meets its
// first special element. One kernel fills slots 3 and 4.
// GCC 12 reports its own AVX-512 intrinsics' undefined-vector idiom as
// maybe-uninitialized once they are inlined this deep; the code is sound.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "prims/power/power_kernels_impl.h"

namespace PRIM_NS {
namespace {
constexpr Loop kOne{0, 16, 1, 16};
constexpr Loop kTwo{0, 16, 2, 16};
}  // namespace
}  // namespace PRIM_NS

extern "C" int32_t primFpuMaskAllExceptions_avx512(uint16_t* saved, uint16_t* scratch) noexcept {
    __asm__ volatile("fnstcw %0" : "=m"(*saved) : : "memory");
    if ((*saved & 0x3F) == 0x3F) return 0;
    *scratch = uint16_t(*saved | 0x3F);
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(*scratch) : "memory");
    return 1;
}

PRIM_POW_KERNEL(primVecPowMinusOneKernel32f_avx512, kOne, MinusOneMedium)
PRIM_POW_KERNEL(primVecPowMinusOneFastKernel32f_avx512, kTwo, MinusOneLow)
PRIM_POW_KERNEL(primVecPowMinusHalfKernel32f_avx512, kOne, MinusHalfMedium)
PRIM_POW_KERNEL(primVecPowMinusHalfHighKernel32f_avx512, kOne, MinusHalfHigh)
PRIM_POW_KERNEL(primVecPowMinusHalfFastKernel32f_avx512, kOne, MinusHalfLow)
PRIM_POW_CONST_KERNEL(primVecPowConstKernel32f_avx512, kOne)
PRIM_POW_KERNEL(primVecPowHalfKernel32f_avx512, kOne, HalfMedium)
PRIM_POW_KERNEL(primVecPowHalfKernelB32f_avx512, kOne, HalfHigh)
PRIM_POW_KERNEL(primVecPowHalfKernelC32f_avx512, kTwo, HalfLow)
PRIM_POW_KERNEL(primVecPowThreeHalvesKernel32f_avx512, kOne, ThreeHalvesMedium)
PRIM_POW_KERNEL(primVecPowThreeHalvesKernelB32f_avx512, kOne, ThreeHalvesHigh)
PRIM_POW_KERNEL(primVecPowThreeHalvesFastKernel32f_avx512, kOne, ThreeHalvesLow)
