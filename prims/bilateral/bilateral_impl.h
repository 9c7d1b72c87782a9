// The bilateral filter of one build, after the build's traits (Build): sizes
// and initialisation, the exponentials, the kernels and the run.
#pragma once

#include "prims/bilateral/bilateral_common_impl.h"
#include "prims/bilateral/bilateral_scalar_impl.h"
#include "prims/bilateral/bilateral_spec_impl.h"
#if PRIM_TARGET != PRIM_TARGET_SSSE3
#include "prims/bilateral/bilateral_c3_impl.h"
#include "prims/bilateral/bilateral_exp_impl.h"
#include "prims/bilateral/bilateral_wide_impl.h"
#endif

// One signature for every kernel lets a single function-pointer table hold them all; a body that
// needs no radius or workBuffer leaves it unread.
#define PRIM_BILATERAL_KERNEL_(name)                                                                          \
    extern "C" void PRIM_FN(name)(const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize roi, \
                                  int32_t radius, const float* tables, uint8_t* workBuffer)
// Works only inside a body opened by the kernel macro, because it picks up that macro's parameter
// names.
#define PRIM_BILATERAL_BLOCK_ PRIM_NS::bilateral::MakeBlock(src, srcStep, dst, dstStep, roi)

#if PRIM_TARGET == PRIM_TARGET_SSSE3

// The base build's kernels are scalar for every width, with the raster
// three-channel disc.
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC1R1) { PRIM_NS::bilateral::ScalarR1<1>(PRIM_BILATERAL_BLOCK_, tables); }
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC1R2) { PRIM_NS::bilateral::ScalarR2<1>(PRIM_BILATERAL_BLOCK_, tables); }
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC1Disc) {
    PRIM_NS::bilateral::ScalarDisc<1>(PRIM_BILATERAL_BLOCK_, radius, tables);
}
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC3R1) { PRIM_NS::bilateral::ScalarR1<3>(PRIM_BILATERAL_BLOCK_, tables); }
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC3R2) { PRIM_NS::bilateral::ScalarR2<3>(PRIM_BILATERAL_BLOCK_, tables); }
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC3Disc) {
    PRIM_NS::bilateral::ScalarDisc<3>(PRIM_BILATERAL_BLOCK_, radius, tables);
}

#else

// The pair-weight rows live at the start of workBuffer: for w = 16, ScratchBytes gives (128 + 70)
// & ~63 = 192 bytes.
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC1R1) {
    PRIM_NS::bilateral::WideR1(PRIM_BILATERAL_BLOCK_, tables, workBuffer);
}
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC1R2) {
    PRIM_NS::bilateral::WideR2(PRIM_BILATERAL_BLOCK_, tables, workBuffer);
}
// The disc kernel takes no workBuffer, which is why the run sets no scratch aside for radii above
// 2.
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC1Disc) {
    PRIM_NS::bilateral::WideDisc(PRIM_BILATERAL_BLOCK_, radius, tables);
}
// The run uses the narrow kernels for ROIs under 16 pixels wide, for the left and right strips and
// for whole-image frames.
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC1R1Narrow) {
    PRIM_NS::bilateral::ScalarR1<1>(PRIM_BILATERAL_BLOCK_, tables);
}
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC1R2Narrow) {
    PRIM_NS::bilateral::ScalarR2<1>(PRIM_BILATERAL_BLOCK_, tables);
}
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC1DiscNarrow) {
    PRIM_NS::bilateral::ScalarDisc<1>(PRIM_BILATERAL_BLOCK_, radius, tables);
}
// The three-channel kernels have no narrow twin: the table lists these same functions again in its
// narrow slots.
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC3R1) {
    using namespace PRIM_NS::bilateral;
    C3Kernel<kC3R1>(PRIM_BILATERAL_BLOCK_, radius, tables);
}
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC3R2) {
    using namespace PRIM_NS::bilateral;
    C3Kernel<kC3R2>(PRIM_BILATERAL_BLOCK_, radius, tables);
}
PRIM_BILATERAL_KERNEL_(primBilateralKernel32fC3Disc) {
    using namespace PRIM_NS::bilateral;
    C3Kernel<kC3Disc>(PRIM_BILATERAL_BLOCK_, radius, tables);
}

#endif

#undef PRIM_BILATERAL_BLOCK_
#undef PRIM_BILATERAL_KERNEL_

#include "prims/bilateral/bilateral_8u_impl.h"
#include "prims/bilateral/bilateral_run_impl.h"
