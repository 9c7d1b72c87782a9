// The SSSE3 build of the power kernels. It compiles the SSE4 block's kernels
// that the SSSE3 block shares (they keep their SSE4 names), so that no SSE4.1
// instruction reaches an SSSE3 processor through either block, and its own
// kernels of slots 4, 9, 19 and 21.
#include "prims/power/power_kernels_impl.h"

namespace PRIM_NS {
namespace {
constexpr Loop kNoHead8{0, 4, 2, 4};
constexpr Loop kHead8{16, 4, 2, 4};
constexpr Loop kHead16{16, 4, 4, 4};
}  // namespace
}  // namespace PRIM_NS

PRIM_POW_KERNEL(primVecPowMinusOneKernel32f_sse4, kNoHead8, MinusOneMedium)
PRIM_POW_KERNEL(primVecPowMinusOneHighKernel32f_ssse3, kNoHead8, MinusOneHigh)
PRIM_POW_KERNEL(primVecPowMinusOneKernelC32f_sse4, kNoHead8, MinusOneLow)
PRIM_POW_KERNEL(primVecPowMinusHalfKernel32f_sse4, kHead16, MinusHalfMedium)
PRIM_POW_KERNEL(primVecPowMinusHalfKernelB32f_sse4, kHead16, MinusHalfHigh)
// The low member of this block repeats the medium one.
PRIM_POW_KERNEL(primVecPowMinusHalfKernelC32f_sse4, kHead16, MinusHalfMedium)
PRIM_POW_CONST_KERNEL(primVecPowConstKernel32f_ssse3, kHead16, kMedium)
PRIM_POW_CONST_KERNEL(primVecPowConstKernelB32f_ssse3, kHead8, kHigh)
PRIM_POW_CONST_KERNEL(primVecPowConstKernelC32f_ssse3, kHead16, kLow)
PRIM_POW_KERNEL(primVecPowHalfKernel32f_sse4, kHead8, HalfMedium)
PRIM_POW_KERNEL(primVecPowHalfHighKernel32f_ssse3, kHead8, HalfHigh)
PRIM_POW_KERNEL(primVecPowHalfFastKernel32f_sse4, kHead16, HalfLow)
PRIM_POW_KERNEL(primVecPowThreeHalvesKernel32f_ssse3, kHead16, ThreeHalvesMedium)
PRIM_POW_KERNEL(primVecPowThreeHalvesHighKernel32f_sse4, kHead16, ThreeHalvesHigh)
PRIM_POW_KERNEL(primVecPowThreeHalvesFastKernel32f_sse4, kHead16, ThreeHalvesLow)
PRIM_POW_KERNEL(primVecPowThirdKernel32f_sse4, kHead16, CubeRootMedium)
PRIM_POW_KERNEL(primVecPowOneThirdHighKernel32f_sse4, kHead8, CubeRootHigh)
PRIM_POW_KERNEL(primVecPowOneThirdFastKernel32f_sse4, kHead16, CubeRootLow)
PRIM_POW_KERNEL(primVecPowTwoThirdsKernel32f_sse4, kHead16, TwoThirdsMedium)
PRIM_POW_KERNEL(primVecPowTwoThirdsHighKernel32f_sse4, kHead16, TwoThirdsHigh)
PRIM_POW_KERNEL(primVecPowMinusThirdKernel32f_sse4, kHead16, InverseCubeRootMedium)
PRIM_POW_KERNEL(primVecPowMinusThirdKernelB32f_sse4, kHead16, InverseCubeRootHigh)
PRIM_POW_KERNEL(primVecPowMinusOneThirdFastKernel32f_sse4, kHead16, InverseCubeRootLow)
