// The interpolation kernel of the lens warp: a sinc of support 3 windowed by
// a jinc (J1(πt)/t) stretched by 3.
#pragma once

#include "platform/dngsdk/dng_resample.h"

class kv_dng_resample_ginseng : public dng_resample_function {
public:
    ~kv_dng_resample_ginseng() override = default;
    real64 Extent() const override { return 3.0; }
    // 1 at 0; sinc(|x|)·EvaluateJinc(|x|/3) elsewhere, with no cut-off.
    real64 Evaluate(real64 x) const override;
};

// J1(π·t)/t, π/2 at t = 0: a rational approximation of J1 below |πt| = 8,
// the asymptotic form above.
real64 EvaluateJinc(real64 t);

// The process-wide kernel: created once, thread-safely, on first use and
// never destroyed.
const kv_dng_resample_ginseng& LensResampleKernel();
