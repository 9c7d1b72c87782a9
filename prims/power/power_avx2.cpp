// The AVX2 build of the power kernels: 8 lanes with the fused steps each
// operation names; one kernel fills slots 6 and 8.
#include "prims/power/power_kernels_impl.h"

namespace PRIM_NS {
namespace {
// One pass covers 8 lanes times 4 vectors, 32 elements. The unnamed namespace gives these
// constants internal linkage, so they can be retuned here without touching another build's
// constants of the same name.
constexpr Loop kNoHead32{0, 8, 4, 8};
// Passes of 2 vectors, 16 elements, taken by all three cube roots but by only two of the inverse
// cube roots: InverseCubeRootHigh uses kHead32.
constexpr Loop kHead16{32, 8, 2, 8};
constexpr Loop kHead32{32, 8, 4, 8};
}  // namespace
}  // namespace PRIM_NS

// The shape belongs to the pairing of build and operation, not to the accuracy level, so don't
// copy it from another build. CubeRootHigh, for example, runs 16 elements a pass here and 32 in
// the AVX build, while HalfHigh runs 32 here and 16 there.
PRIM_POW_KERNEL(primVecPowMinusOneKernel32f_avx2, kNoHead32, MinusOneMedium)
PRIM_POW_KERNEL(primVecPowMinusOneHighKernel32f_avx2, kNoHead32, MinusOneHigh)
PRIM_POW_KERNEL(primVecPowMinusOneKernelC32f_avx2, kNoHead32, MinusOneLow)
PRIM_POW_KERNEL(primVecPowMinusHalfKernel32f_avx2, kHead32, MinusHalfMedium)
PRIM_POW_KERNEL(primVecPowMinusHalfKernelB32f_avx2, kHead32, MinusHalfHigh)
PRIM_POW_CONST_KERNEL(primVecPowConstKernel32f_avx2, kHead32, kMedium)
PRIM_POW_CONST_KERNEL(primVecPowConstHighKernel32f_avx2, kHead16, kHigh)
PRIM_POW_CONST_KERNEL(primVecPowConstKernelC32f_avx2, kHead32, kLow)
PRIM_POW_KERNEL(primVecPowHalfKernel32f_avx2, kHead32, HalfMedium)
PRIM_POW_KERNEL(primVecPowHalfHighKernel32f_avx2, kHead32, HalfHigh)
PRIM_POW_KERNEL(primVecPowHalfKernelC32f_avx2, kHead32, HalfLow)
PRIM_POW_KERNEL(primVecPowThreeHalvesKernel32f_avx2, kHead32, ThreeHalvesMedium)
PRIM_POW_KERNEL(primVecPowThreeHalvesKernelB32f_avx2, kHead16, ThreeHalvesHigh)
PRIM_POW_KERNEL(primVecPowThreeHalvesFastKernel32f_avx2, kHead32, ThreeHalvesLow)
PRIM_POW_KERNEL(primVecPowOneThirdKernel32f_avx2, kHead16, CubeRootMedium)
PRIM_POW_KERNEL(primVecPowOneThirdHighKernel32f_avx2, kHead16, CubeRootHigh)
PRIM_POW_KERNEL(primVecPowThirdKernelC32f_avx2, kHead16, CubeRootLow)
PRIM_POW_KERNEL(primVecPowTwoThirdsKernel32f_avx2, kHead32, TwoThirdsMedium)
PRIM_POW_KERNEL(primVecPowTwoThirdsHighKernel32f_avx2, kHead32, TwoThirdsHigh)
PRIM_POW_KERNEL(primVecPowTwoThirdsFastKernel32f_avx2, kHead32, TwoThirdsLow)
PRIM_POW_KERNEL(primVecPowMinusThirdKernel32f_avx2, kHead16, InverseCubeRootMedium)
PRIM_POW_KERNEL(primVecPowMinusThirdKernelB32f_avx2, kHead32, InverseCubeRootHigh)
PRIM_POW_KERNEL(primVecPowMinusThirdKernelC32f_avx2, kHead16, InverseCubeRootLow)
