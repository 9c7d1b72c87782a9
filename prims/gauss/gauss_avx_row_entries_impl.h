// The 3- and 5-tap row passes of the AVX and AVX2 builds: the row frame, the
// build's own sums at the ends (Sum3, Sum5) and its eight-output kernels in
// the interior (Row3, Row5). Included by each of those units after its
// namespace gauss::local.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_types.h"
#include "prims/gauss/gauss_avx_common_impl.h"
#include "prims/gauss/gauss_row_frame_impl.h"
#include "prims/gauss/prim_gauss.h"

extern "C" void PRIM_FN(primGaussBlurRowPass3Tap32fC1)(const float* src, int32_t step, float* const* dstRows,
                                                       float* work, PrimSize size, const float* weights,
                                                       float borderValue, int32_t anchor, int32_t borderType) {
    using namespace PRIM_NS::gauss;
    using namespace PRIM_NS::gauss::local;
    const __m256 v[3] = {W(weights, 0), W(weights, 1), W(weights, 2)};
    RowFrame(
        src, step, dstRows, work, size, 3, anchor, borderType, borderValue, PRIM_FN(primGaussBlurRowEnds3Tap32f),
        [&](const float* x) { return Sum3(x, weights); },
        [&](const float* s, float* d, int64_t n) {
            avx::Interior8<3>(s, d, n, [&](const __m256* x) { return Row3(v, x); });
        });
}

extern "C" void PRIM_FN(primGaussBlurRowPass5Tap32fC1)(const float* src, int32_t step, float* const* dstRows,
                                                       float* work, PrimSize size, const float* weights,
                                                       float borderValue, int32_t anchor, int32_t borderType) {
    using namespace PRIM_NS::gauss;
    using namespace PRIM_NS::gauss::local;
    __m256 v[5];
#pragma GCC unroll 16
    for (int t = 0; t < 5; ++t) v[t] = W(weights, t);
    RowFrame(
        src, step, dstRows, work, size, 5, anchor, borderType, borderValue, PRIM_FN(primGaussBlurRowEnds5Tap32f),
        [&](const float* x) { return Sum5(x, weights); },
        [&](const float* s, float* d, int64_t n) {
            avx::Interior8<5>(s, d, n, [&](const __m256* x) { return Row5(v, x); });
        });
}
