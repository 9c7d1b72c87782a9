// Shared by the affine warp tests: one build's entries and the cubic in double.
#pragma once

#include <cmath>

#include "prims/warp/prim_warp.h"
#include "tests/support/prim_build_test.h"

struct AffineWarpEntries {
    decltype(&primAffineWarpCubicGetSize_ssse3) getSize;
    decltype(&primAffineWarpCubicInit_ssse3) init;
    decltype(&primAffineWarpCubicGetBufferSize_ssse3) bufferSize;
    decltype(&primAffineWarpCubicRun_ssse3) run;
    explicit AffineWarpEntries(int b)
        : getSize(PRIM_VARIANTS(primAffineWarpCubicGetSize)[b]),
          init(PRIM_VARIANTS(primAffineWarpCubicInit)[b]),
          bufferSize(PRIM_VARIANTS(primAffineWarpCubicGetBufferSize)[b]),
          run(PRIM_VARIANTS(primAffineWarpCubicRun)[b]) {}
};

// The (B, C) cubic at distance x.
inline double AffineWarpCubic(double x, double B, double C) {
    x = std::fabs(x);
    if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
    if (x < 2)
        return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6;
    return 0;
}
