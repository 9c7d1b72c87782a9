// The SSE4 build's own power kernels: those of slots 4, 9, 19 and 21. The
// kernels it shares with the SSSE3 block are compiled in the SSSE3 unit.
#include "prims/power/power_kernels_impl.h"

namespace PRIM_NS {
namespace {
constexpr Loop kNoHead8{0, 4, 2, 4};
constexpr Loop kHead8{16, 4, 2, 4};
constexpr Loop kHead16{16, 4, 4, 4};
}  // namespace
}  // namespace PRIM_NS

PRIM_POW_KERNEL(primVecPowMinusOneHighKernel32f_sse4, kNoHead8, MinusOneHigh)
PRIM_POW_CONST_KERNEL(primVecPowConstKernel32f_sse4, kHead16, kMedium)
PRIM_POW_CONST_KERNEL(primVecPowConstHighKernel32f_sse4, kHead8, kHigh)
PRIM_POW_CONST_KERNEL(primVecPowConstKernelC32f_sse4, kHead16, kLow)
PRIM_POW_KERNEL(primVecPowHalfHighKernel32f_sse4, kHead8, HalfHigh)
PRIM_POW_KERNEL(primVecPowThreeHalvesKernel32f_sse4, kHead8, ThreeHalvesMedium)
PRIM_POW_KERNEL(primVecPowTwoThirdsFastKernel32f_sse4, kHead16, TwoThirdsLow)
