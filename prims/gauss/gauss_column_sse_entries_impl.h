// The column-pass entries of the SSSE3 and SSE4 builds, over the shared
// column passes: Build::kLanes floats per weight, and aligned moves for
// aligned rows where Build::kAlignedColumnMoves says so. Included at the end
// of each of those units.
#pragma once

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_core.h"
#include "prims/core/prim_types.h"
#include "prims/gauss/gauss_column_sse_impl.h"
#include "prims/gauss/prim_gauss.h"

extern "C" PrimStatus PRIM_FN(primGaussBlurColumnPass3Tap32f)(const float* const* rows, float* dst, int32_t dstStep,
                                                              PrimSize size, const float* weights) {
    using B = PRIM_NS::gauss::Build;
    return PRIM_NS::gauss::column::Pass3<B::kLanes, B::kAlignedColumnMoves>(rows, dst, dstStep, size, weights);
}

extern "C" PrimStatus PRIM_FN(primGaussBlurColumnPass5Tap32f)(const float* const* rows, float* dst, int32_t dstStep,
                                                              PrimSize size, const float* weights) {
    using B = PRIM_NS::gauss::Build;
    return PRIM_NS::gauss::column::Pass5<B::kLanes, B::kAlignedColumnMoves>(rows, dst, dstStep, size, weights);
}

extern "C" PrimStatus PRIM_FN(primGaussBlurColumnPassNTap32f)(const float* const* rows, float* dst, int32_t dstStep,
                                                              PrimSize size, const float* weights, int32_t kernelSize) {
    using B = PRIM_NS::gauss::Build;
    const bool misaligned = size.height >= 1 && PRIM_FN(primPtrsMisaligned16)(rows, size.height + kernelSize - 1) != 0;
    return PRIM_NS::gauss::column::PassN<B::kLanes, B::kAlignedColumnMoves>(rows, dst, dstStep, size, weights,
                                                                            kernelSize, misaligned);
}
