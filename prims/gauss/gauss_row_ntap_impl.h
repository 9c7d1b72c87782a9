// The N-tap row pass of the builds with an interior routine (SSE4, AVX, AVX2,
// AVX-512): the row frame around the build's own dot product (the ends and
// narrow rows) and its interior routine (rows wider than 32 and than the
// kernel). Included by each of those units after its namespace
// gauss::local, which holds the build's Dot.
#pragma once

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_types.h"
#include "prims/gauss/gauss_row_frame_impl.h"
#include "prims/gauss/prim_gauss.h"

extern "C" PrimStatus PRIM_FN(primGaussBlurRowPassNTap32fC1)(const float* src, int32_t step, float* const* dstRows,
                                                             float* work, PrimSize size, const float* weights,
                                                             float borderValue, int32_t kernelSize, int32_t anchor,
                                                             int32_t borderType) {
    using namespace PRIM_NS::gauss;
    using namespace PRIM_NS::gauss::local;
    const int64_t k = kernelSize;
    const bool wide = size.width > 32 && size.width > kernelSize;
    RowFrame(
        src, step, dstRows, work, size, kernelSize, anchor, borderType, borderValue,
        PRIM_FN(primGaussBlurRowEndsNTap32f), [&](const float* x) { return Dot(x, weights, k); },
        [&](const float* s, float* d, int64_t n) {
            if (wide) {
                // The count is a row's width at most; the SSE4 routine takes it in 64 bits, the others in 32.
                PRIM_FN(primGaussBlurRowInteriorNTap32f)(s, d, n, weights, k);
                return;
            }
            for (int64_t m = 0; m < n; ++m) d[m] = Dot(s + m, weights, k);
        });
    return kPrimOk;
}
