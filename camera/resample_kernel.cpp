/*
 * Gives the lens warp its interpolation weights. Evaluate() multiplies a sinc by a jinc window,
 * which EvaluateJinc() works out from one of two approximations of J1, chosen by the size of its
 * argument. Both functions keep no state, and callers share one kernel object through
 * LensResampleKernel().
 */
#include "camera/resample_kernel.h"

#include <cmath>

namespace {

constexpr real64 kPi = 3.141592653589793;

}  // namespace

real64 kv_dng_resample_ginseng::Evaluate(real64 x) const {
    // Handled apart because sin(pa) / pa would be 0/0, a NaN.
    if (x == 0.0) return 1.0;
    const real64 a = std::fabs(x);
    const real64 pa = kPi * a;
    // The scale of 1/3 brings the extent of 3 to a jinc argument of 1. For x = -1.5, a is 1.5, the
    // sinc is -0.2122, EvaluateJinc(0.5) is about 1.1336 and the weight about -0.2406.
    return std::sin(pa) / pa * EvaluateJinc(a * (1.0 / 3.0));
}

real64 EvaluateJinc(real64 t) {
    if (t == 0.0) return 1.5707963267948966;
    const real64 z = kPi * t;
    if (z == 0.0) return 0.0 / t;
    real64 j1;
    // Within the kernel's extent |t| is at most 1 and |z| at most π, so those calls take this
    // branch.
    if (std::fabs(z) < 8.0) {
        const real64 s = z * z;
        const real64 p =
            ((((((((2701.1227108923235 * s - 4695753.530642996) * s + 3413234182.3017006) * s - 1322983480332.1265) *
                     s +
                 290879526383477.56) *
                    s -
                35888175699101060.0) *
                   s +
               2.3164335806340024e18) *
                  s -
              6.672106568924916e19) *
                 s +
             5.811993540016061e20);
        const real64 q = ((((((((s + 1606.9315734814877) * s + 1501793.5949985855) * s + 1013863514.358674) * s +
                              524371026216.76495) *
                                 s +
                             208166122130760.75) *
                                s +
                            60920613989175220.0) *
                               s +
                           1.185770712190321e19) *
                              s +
                          1.1623987080032122e21);
        // The constant terms of p and q have the ratio 0.5, so a small z gives z/2. The factor z
        // also carries the sign.
        j1 = z * p / q;
    } else {
        const real64 y = std::fabs(z);
        // At least 8 for y keeps c in (0, 1]; y = 16 gives 0.25.
        const real64 c = (8.0 / y) * (8.0 / y);
        const real64 S = std::sin(y);
        const real64 C = std::cos(z);
        const real64 p1 =
            (((((1.2571716929145342 * c + 211.15291828539623) * c + 4985.4832060594335) * c + 31353.963110915956) * c +
              62758.84524716128) *
                 c +
             35224.66491336798) /
            (((((c + 203.07751891347593) * c + 4930.396490181089) * c + 31240.406381904104) * c + 62694.34695935605) *
                 c +
             35224.66491336798);
        const real64 q1 =
            (((((0.03532840052740124 * c + 4.568171629551227) * c + 83.18989576738508) * c + 425.98730116544425) * c +
              721.0391804904475) *
                 c +
             351.17519143035526) /
            (((((c + 103.81875854621337) * c + 1811.1867005523513) * c + 9152.231701516992) * c + 15414.177339265098) *
                 c +
             7491.737417180912);
        j1 = ((S + C) * 5.65685424949238 * q1 / y + (S - C) * 0.7071067811865475 * p1) *
             std::sqrt(0.6366197723675814 / y);
        // J1 is odd and the formula used y = |z|, so the sign is put back here; dividing by a
        // negative t then makes the result even.
        if (z < 0.0) j1 = -j1;
    }
    return j1 / t;
}

const kv_dng_resample_ginseng& LensResampleKernel() {
    // Deliberately never destroyed: workers may still warp while the process ends.
    static const kv_dng_resample_ginseng* const kernel = new kv_dng_resample_ginseng();
    return *kernel;
}
