// The kernel table of the power family, its hook and the public entry, whose
// dispatch table is entries 72 to 77 of the kernel table.
#include <atomic>

#include "prims/core/prim_dispatch.h"
#include "prims/power/power_kernels.h"

// For a kernel whose exponent is built in, so its callers pass none. Naming the member lets the
// compiler reject a function of another signature, but two kernels of the same kind in each
// other's slots still compile, so their order has to be checked by hand.
#define K(fn) \
    { .unary = fn }
// For a function that takes the exponent as an argument: slots 9 to 11 of each build's block, and
// the six entries 72 to 77, which are variants of the whole public entry rather than kernels. An
// entry has to be called through the member it was filled with here.
#define C(fn) \
    { .withExponent = fn }

// Position is the only key. The five blocks of 24 share one slot order: three slots (medium, high,
// low accuracy) for each of 1/3, -1, -1/2, a given exponent, 2/3, -1/3, 1/2 and 3/2. The
// high-accuracy square root is slot 19, so its AVX2 kernel is entry 48 + 19 = 67. A line added or
// dropped shifts every later entry, and a short list still compiles, with zeroed entries at its
// end. Slot 14 of the SSSE3 block holds the medium kernel because the low one is compiled in the
// SSE4 unit. The extern gives this const array external linkage.
extern "C" const PrimPowKernelEntry PrimPowKernelTable[kPrimPowTableEntries] = {
    // 0-23: SSE4
    K(primVecPowThirdKernel32f_sse4),
    K(primVecPowOneThirdHighKernel32f_sse4),
    K(primVecPowOneThirdFastKernel32f_sse4),
    K(primVecPowMinusOneKernel32f_sse4),
    K(primVecPowMinusOneHighKernel32f_sse4),
    K(primVecPowMinusOneKernelC32f_sse4),
    K(primVecPowMinusHalfKernel32f_sse4),
    K(primVecPowMinusHalfKernelB32f_sse4),
    K(primVecPowMinusHalfKernelC32f_sse4),
    C(primVecPowConstKernel32f_sse4),
    C(primVecPowConstHighKernel32f_sse4),
    C(primVecPowConstKernelC32f_sse4),
    K(primVecPowTwoThirdsKernel32f_sse4),
    K(primVecPowTwoThirdsHighKernel32f_sse4),
    K(primVecPowTwoThirdsFastKernel32f_sse4),
    K(primVecPowMinusThirdKernel32f_sse4),
    K(primVecPowMinusThirdKernelB32f_sse4),
    K(primVecPowMinusOneThirdFastKernel32f_sse4),
    K(primVecPowHalfKernel32f_sse4),
    K(primVecPowHalfHighKernel32f_sse4),
    K(primVecPowHalfFastKernel32f_sse4),
    K(primVecPowThreeHalvesKernel32f_sse4),
    K(primVecPowThreeHalvesHighKernel32f_sse4),
    K(primVecPowThreeHalvesFastKernel32f_sse4),
    // 24-47: AVX
    K(primVecPowThirdKernel32f_avx),
    K(primVecPowThirdKernelB32f_avx),
    K(primVecPowThirdKernelC32f_avx),
    K(primVecPowMinusOneKernel32f_avx),
    K(primVecPowMinusOneHighKernel32f_avx),
    K(primVecPowMinusOneFastKernel32f_avx),
    K(primVecPowMinusHalfKernel32f_avx),
    K(primVecPowMinusHalfKernelB32f_avx),
    K(primVecPowMinusHalfFastKernel32f_avx),
    C(primVecPowConstKernel32f_avx),
    C(primVecPowConstHighKernel32f_avx),
    C(primVecPowConstKernelC32f_avx),
    K(primVecPowTwoThirdsKernel32f_avx),
    K(primVecPowTwoThirdsKernelB32f_avx),
    K(primVecPowTwoThirdsKernelC32f_avx),
    K(primVecPowMinusOneThirdKernel32f_avx),
    K(primVecPowMinusOneThirdHighKernel32f_avx),
    K(primVecPowMinusThirdKernelC32f_avx),
    K(primVecPowHalfKernel32f_avx),
    K(primVecPowHalfHighKernel32f_avx),
    K(primVecPowHalfKernelC32f_avx),
    K(primVecPowThreeHalvesKernel32f_avx),
    K(primVecPowThreeHalvesHighKernel32f_avx),
    K(primVecPowThreeHalvesKernelC32f_avx),
    // 48-71: AVX2 (slots 6 and 8 one kernel)
    K(primVecPowOneThirdKernel32f_avx2),
    K(primVecPowOneThirdHighKernel32f_avx2),
    K(primVecPowThirdKernelC32f_avx2),
    K(primVecPowMinusOneKernel32f_avx2),
    K(primVecPowMinusOneHighKernel32f_avx2),
    K(primVecPowMinusOneKernelC32f_avx2),
    K(primVecPowMinusHalfKernel32f_avx2),
    K(primVecPowMinusHalfKernelB32f_avx2),
    K(primVecPowMinusHalfKernel32f_avx2),
    C(primVecPowConstKernel32f_avx2),
    C(primVecPowConstHighKernel32f_avx2),
    C(primVecPowConstKernelC32f_avx2),
    K(primVecPowTwoThirdsKernel32f_avx2),
    K(primVecPowTwoThirdsHighKernel32f_avx2),
    K(primVecPowTwoThirdsFastKernel32f_avx2),
    K(primVecPowMinusThirdKernel32f_avx2),
    K(primVecPowMinusThirdKernelB32f_avx2),
    K(primVecPowMinusThirdKernelC32f_avx2),
    K(primVecPowHalfKernel32f_avx2),
    K(primVecPowHalfHighKernel32f_avx2),
    K(primVecPowHalfKernelC32f_avx2),
    K(primVecPowThreeHalvesKernel32f_avx2),
    K(primVecPowThreeHalvesKernelB32f_avx2),
    K(primVecPowThreeHalvesFastKernel32f_avx2),
    // 72-77: the dispatch table of primVecPowConst32f
    C(primVecPowConst32f_stub),
    C(primVecPowConst32f_ssse3),
    C(primVecPowConst32f_sse4),
    C(primVecPowConst32f_avx),
    C(primVecPowConst32f_avx2),
    C(primVecPowConst32f_avx512),
    // 78-101: SSSE3, the SSE4 kernels except in slots 4, 9, 10, 11, 14, 19 and 21
    K(primVecPowThirdKernel32f_sse4),
    K(primVecPowOneThirdHighKernel32f_sse4),
    K(primVecPowOneThirdFastKernel32f_sse4),
    K(primVecPowMinusOneKernel32f_sse4),
    K(primVecPowMinusOneHighKernel32f_ssse3),
    K(primVecPowMinusOneKernelC32f_sse4),
    K(primVecPowMinusHalfKernel32f_sse4),
    K(primVecPowMinusHalfKernelB32f_sse4),
    K(primVecPowMinusHalfKernelC32f_sse4),
    C(primVecPowConstKernel32f_ssse3),
    C(primVecPowConstKernelB32f_ssse3),
    C(primVecPowConstKernelC32f_ssse3),
    K(primVecPowTwoThirdsKernel32f_sse4),
    K(primVecPowTwoThirdsHighKernel32f_sse4),
    K(primVecPowTwoThirdsKernel32f_sse4),
    K(primVecPowMinusThirdKernel32f_sse4),
    K(primVecPowMinusThirdKernelB32f_sse4),
    K(primVecPowMinusOneThirdFastKernel32f_sse4),
    K(primVecPowHalfKernel32f_sse4),
    K(primVecPowHalfHighKernel32f_ssse3),
    K(primVecPowHalfFastKernel32f_sse4),
    K(primVecPowThreeHalvesKernel32f_ssse3),
    K(primVecPowThreeHalvesHighKernel32f_sse4),
    K(primVecPowThreeHalvesFastKernel32f_sse4),
    // 102-125: AVX-512 (slots 3 and 4 one kernel)
    K(primVecPowThirdKernel32f_avx512),
    K(primVecPowThirdKernelB32f_avx512),
    K(primVecPowThirdKernelC32f_avx512),
    K(primVecPowMinusOneKernel32f_avx512),
    K(primVecPowMinusOneKernel32f_avx512),
    K(primVecPowMinusOneFastKernel32f_avx512),
    K(primVecPowMinusHalfKernel32f_avx512),
    K(primVecPowMinusHalfHighKernel32f_avx512),
    K(primVecPowMinusHalfFastKernel32f_avx512),
    C(primVecPowConstKernel32f_avx512),
    C(primVecPowConstKernelB32f_avx512),
    C(primVecPowConstKernelC32f_avx512),
    K(primVecPowTwoThirdsKernel32f_avx512),
    K(primVecPowTwoThirdsHighKernel32f_avx512),
    K(primVecPowTwoThirdsKernelC32f_avx512),
    K(primVecPowMinusOneThirdKernel32f_avx512),
    K(primVecPowMinusThirdKernelB32f_avx512),
    K(primVecPowMinusOneThirdFastKernel32f_avx512),
    K(primVecPowHalfKernel32f_avx512),
    K(primVecPowHalfKernelB32f_avx512),
    K(primVecPowHalfKernelC32f_avx512),
    K(primVecPowThreeHalvesKernel32f_avx512),
    K(primVecPowThreeHalvesKernelB32f_avx512),
    K(primVecPowThreeHalvesFastKernel32f_avx512),
};

extern "C" {

// The empty body reads no argument and writes nothing, so null pointers will do here and whatever
// the two writable buffers held before the call stays in them.
void primPowHookNop(int32_t, int32_t, const float*, const float*, float*, float*, PrimPowHookContext*) noexcept {}

// The dispatcher reads the build index and jumps to entry 73 + index; index -1
// reaches the stub at entry 72.
PrimStatus primVecPowConst32f(const float* src, float* dst, int32_t length, float exponent) {
    // The index is read anew on every call, so once it is set calls go straight to a build's
    // variant; index 3, for example, selects entry 76, the AVX2 one. Acquire order makes the
    // writes that came before a release store of the index visible to the thread that reads it.
    // The arguments are not tested here, and the status is the variant's own.
    return primPowDispatchVariant(gPrimTargetIndex.load(std::memory_order_acquire))(src, dst, length, exponent);
}

// Runs while the index is still -1. It goes back through the public entry instead of picking a
// variant itself, so the choice is made in one place. Threads that make their first calls together
// can all arrive here, and each then calls the initialiser.
PrimStatus primVecPowConst32f_stub(const float* src, float* dst, int32_t length, float exponent) {
    // This has to come first and leave an index of 0 or more: with -1 still in place, the call
    // below would come straight back to this stub and recurse without end.
    primDispatchInit();
    return primVecPowConst32f(src, dst, length, exponent);
}

}  // extern "C"
