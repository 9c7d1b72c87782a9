// The AVX build of the power kernels: 8 lanes without fused steps; the
// division kernel and the low square root run their main loops on 128-bit
// vectors.
#include "prims/power/power_kernels_impl.h"

namespace PRIM_NS {
namespace {
// The second and third fields multiply to the elements of one main-loop pass: 8 lanes times 4
// vectors is the 32 in the name. The zero in the first field means no head, and only the three
// minus-one kernels take such a shape.
constexpr Loop kNoHead32{0, 8, 4, 8};
// Four 32-bit lanes make one 128-bit vector, so a pass handles 4 elements; only MinusOneHigh uses
// this shape.
constexpr Loop kQuarter{0, 4, 1, 8};
// Two vectors of 8 lanes give 16 elements a pass, half of what kHead32 takes.
constexpr Loop kHead16{32, 8, 2, 8};
constexpr Loop kHead32{32, 8, 4, 8};
// The shape of kQuarter with a head, used by HalfLow alone.
constexpr Loop kHeadQuarter{32, 4, 1, 8};
}  // namespace
}  // namespace PRIM_NS

// Each line binds an exported name to a loop shape and an operation, so changing the shape leaves
// the choice of operation alone. MinusHalfMedium is bound twice with kHead32, under the plain and
// the Fast name, so a change to that operation reaches both.
PRIM_POW_KERNEL(primVecPowMinusOneKernel32f_avx, kNoHead32, MinusOneMedium)
PRIM_POW_KERNEL(primVecPowMinusOneHighKernel32f_avx, kQuarter, MinusOneHigh)
PRIM_POW_KERNEL(primVecPowMinusOneFastKernel32f_avx, kNoHead32, MinusOneLow)
PRIM_POW_KERNEL(primVecPowMinusHalfKernel32f_avx, kHead32, MinusHalfMedium)
PRIM_POW_KERNEL(primVecPowMinusHalfKernelB32f_avx, kHead16, MinusHalfHigh)
PRIM_POW_KERNEL(primVecPowMinusHalfFastKernel32f_avx, kHead32, MinusHalfMedium)
PRIM_POW_CONST_KERNEL(primVecPowConstKernel32f_avx, kHead32, kMedium)
PRIM_POW_CONST_KERNEL(primVecPowConstHighKernel32f_avx, kHead16, kHigh)
PRIM_POW_CONST_KERNEL(primVecPowConstKernelC32f_avx, kHead32, kLow)
PRIM_POW_KERNEL(primVecPowHalfKernel32f_avx, kHead32, HalfMedium)
PRIM_POW_KERNEL(primVecPowHalfHighKernel32f_avx, kHead16, HalfHigh)
PRIM_POW_KERNEL(primVecPowHalfKernelC32f_avx, kHeadQuarter, HalfLow)
PRIM_POW_KERNEL(primVecPowThreeHalvesKernel32f_avx, kHead16, ThreeHalvesMedium)
PRIM_POW_KERNEL(primVecPowThreeHalvesHighKernel32f_avx, kHead16, ThreeHalvesHigh)
PRIM_POW_KERNEL(primVecPowThreeHalvesKernelC32f_avx, kHead32, ThreeHalvesLow)
PRIM_POW_KERNEL(primVecPowThirdKernel32f_avx, kHead16, CubeRootMedium)
PRIM_POW_KERNEL(primVecPowThirdKernelB32f_avx, kHead32, CubeRootHigh)
PRIM_POW_KERNEL(primVecPowThirdKernelC32f_avx, kHead32, CubeRootLow)
PRIM_POW_KERNEL(primVecPowTwoThirdsKernel32f_avx, kHead32, TwoThirdsMedium)
PRIM_POW_KERNEL(primVecPowTwoThirdsKernelB32f_avx, kHead32, TwoThirdsHigh)
PRIM_POW_KERNEL(primVecPowTwoThirdsKernelC32f_avx, kHead32, TwoThirdsLow)
PRIM_POW_KERNEL(primVecPowMinusOneThirdKernel32f_avx, kHead32, InverseCubeRootMedium)
PRIM_POW_KERNEL(primVecPowMinusOneThirdHighKernel32f_avx, kHead32, InverseCubeRootHigh)
PRIM_POW_KERNEL(primVecPowMinusThirdKernelC32f_avx, kHead32, InverseCubeRootLow)
