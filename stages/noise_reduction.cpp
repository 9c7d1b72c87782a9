#include "stages/noise_reduction.h"

#include <algorithm>
#include <utility>

#include "stages/adaptive_smoothing.h"
#include "stages/bilateral_grid.h"
#include "stages/tiled_filters.h"
#include "stages/wiener_denoise.h"

namespace {

// The luminance constants, as single-precision values.
constexpr float kStrengthScale = 0.14545456f;
// 1/65535 and 0.25/65535: the bilateral value sigma per unit of strength.
constexpr float kHighIsoValueSigma = 1.5259022e-5f;
constexpr float kValueSigma = 3.8147555e-6f;

PlaneView ViewOf(const RawImageContext& c, float* plane) {
    return PlaneView{plane, c.mOutputWidth, c.mOutputHeight, c.mPlaneStep, false};
}

}  // namespace

const NoiseReductionFilters& DefaultNoiseReductionFilters() {
    static const NoiseReductionFilters filters{AdaptiveSmooth3x3, RunTiledGaussianBlur,   WienerDenoiseBlend,
                                               RunTiledBilateral, WienerFilterWithBorder, BilateralGridFilter};
    return filters;
}

int32_t LuminanceBilateralWindow(float strength) {
    const float twice = 2.0f * strength;
    int32_t m = twice >= 8.0f ? 9 : twice >= 0.0f ? int32_t(twice) + 1 : 1;
    m = std::max(m, 3);
    if (m % 2 == 0) ++m;
    return std::min(m, 7);
}

StatusCode LuminanceNoiseReductionStage1(RawImageContext& context, int32_t iso, float strength, float gain) {
    return LuminanceNoiseReductionStage1(context, iso, strength, gain, DefaultNoiseReductionFilters());
}

StatusCode LuminanceNoiseReductionStage1(RawImageContext& context, int32_t iso, float s, float /*gain*/,
                                         const NoiseReductionFilters& f) {
    if (!(s > 0.0f)) return 0;
    if (!context.mPlanesA[0] || !context.mPlanesB[0] || !context.mPlanesB[1]) return kStatusOutOfMemory;
    const PlaneView L = ViewOf(context, context.mPlanesA[0]);
    const PlaneView S = ViewOf(context, context.mPlanesB[0]);
    const PlaneView T = ViewOf(context, context.mPlanesB[1]);
    const float window = float(LuminanceBilateralWindow(s));

    // Every filter's result is looked at: a smoothing strip or a blur tile
    // that was never written must not become part of the picture.
    StatusCode st;
    if (iso >= 10000) {
        const float c = kStrengthScale * s;
        if ((st = f.mSmooth(L, S, c + 0.15f)) != 0) return st;
        if ((st = f.mGaussianBlur(S, L, 3, c + 0.3f)) != 0) return st;
        if ((st = f.mWienerBlend(L, S, T, 0.0f, 1.0f, 0.25f)) != 0) return st;
        st = f.mBilateral(L, S, window, s * kHighIsoValueSigma);
        std::swap(context.mPlanesA[0], context.mPlanesB[0]);
        return st;
    }

    const float strength = kStrengthScale * s + 0.15f;
    const float weight = std::min(3.0f * strength, 1.0f);
    const float noiseFactor = std::min(0.5f * strength, 1.0f);
    if ((st = f.mSmooth(L, S, strength)) != 0) return st;
    if (strength > 0.33f) {
        if ((st = f.mGaussianBlur(S, L, 3, strength)) != 0) return st;
        if ((st = f.mWienerBlend(L, S, T, 0.0f, weight, noiseFactor)) != 0) return st;
        st = f.mBilateral(L, S, window, s * kValueSigma);
        std::swap(context.mPlanesA[0], context.mPlanesB[0]);
        return st;
    }
    // The smoothed plane is denoised in place with L as scratch, and the
    // bilateral filter brings it back into A[0].
    if ((st = f.mWienerBlend(S, L, T, 0.0f, weight, noiseFactor)) != 0) return st;
    return f.mBilateral(S, L, window, s * kValueSigma);
}

StatusCode ColorNoiseReduction(RawImageContext& context, float strength, float radius) {
    return ColorNoiseReduction(context, strength, radius, DefaultNoiseReductionFilters());
}

StatusCode ColorNoiseReduction(RawImageContext& context, float a, float b, const NoiseReductionFilters& f) {
    if (!(a > 0.0f)) return 0;
    for (int i = 1; i <= 2; ++i)
        if (!context.mPlanesA[i] || !context.mPlanesB[i]) return kStatusOutOfMemory;

    if (b > 0.0f) {
        const int32_t mask = b >= 2147483520.0f ? INT32_MAX : std::max(3, int32_t(b));
        // One plane after the other, each on the whole budget: side by side
        // on half of it each, the two took longer (bench/noise_sharpening).
        // The second runs only after the first succeeded.
        StatusCode results[3] = {0, 0, 0};
        auto preFilter = [&](int i) {
            return results[i] = f.mWienerWithBorder(ViewOf(context, context.mPlanesA[i]),
                                                    ViewOf(context, context.mPlanesB[i]), mask, 0.0f);
        };
        if (preFilter(1) == 0) preFilter(2);
        for (int i = 1; i <= 2; ++i) {
            std::swap(context.mPlanesA[i], context.mPlanesB[i]);
            if (results[i] != 0) return results[i];
        }
    }
    const float spatialSigma = 3.0f * a + 11.0f;
    const float rangeSigma = a * 0.0025f + 0.0005f;
    for (int i = 1; i <= 2; ++i) {
        const StatusCode st = f.mBilateralGrid(ViewOf(context, context.mPlanesA[i]),
                                               ViewOf(context, context.mPlanesB[i]), spatialSigma, rangeSigma);
        std::swap(context.mPlanesA[i], context.mPlanesB[i]);
        if (st != 0) return st;
    }
    return 0;
}
