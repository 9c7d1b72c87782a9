/*
 * Sharpens the luminance plane with 3 x 3 kernels built afresh for each call. The deconvolution
 * sigma comes from a level setting or from the sensor size and is multiplied by an ISO factor; a
 * product of 0 switches the deconvolution off. Each filter reads one plane and writes another, so
 * B[0] serves as the second plane, and the result returns to A[0] either through a second filter
 * or through a pointer swap.
 */
#include "stages/sharpening.h"

#include <cmath>
#include <utility>

#include "prims/prims.h"
#include "stages/tiled_filters.h"

namespace {

PlaneView ViewOf(const RawImageContext& c, float* plane) {
    return PlaneView{plane, c.mOutputWidth, c.mOutputHeight, c.mPlaneStep, false};
}

// Reaches 1 at a width of 4000 with a lens scale of 1; a width of 6000 gives 1.5.
float SizeMeasure(uint32_t sensorWidth, float lensScale) { return float(sensorWidth) * 0.00025f * lensScale; }

// A kernel block for one call, released on every way out.
struct KernelBlock {
    float* p = primVecMalloc32f(9);
    KernelBlock() = default;
    // A copy would free the same block a second time.
    KernelBlock(const KernelBlock&) = delete;
    KernelBlock& operator=(const KernelBlock&) = delete;
    ~KernelBlock() { primVecFree(p); }
};

}  // namespace

const SharpeningFilters& DefaultSharpeningFilters() {
    static const SharpeningFilters filters{RunTiledDeconvolution, RunTiledHighPassOverlay};
    return filters;
}

SharpeningLevel SharpeningLevelSettings(int32_t level) {
    // The values are, in field order, deconvolution sigma, iterations, overlay amount and overlay
    // sigma.
    switch (level) {
        case 2: return {0.42f, 3, 0.5f, 0.405f};
        case 3: return {0.5f, 5, 1.0f, 0.525f};
        case 4: return {0.58f, 8, 2.0f, 0.6f};
        default: return {0.5f, 5, 1.25f, 0.575f};
    }
}

float SharpeningIsoFactor(int32_t iso) {
    if (iso < 1600) return 1.0f;
    // 1600 has a step of its own; 1601 already takes the next one, 0.74.
    if (iso == 1600) return 0.86f;
    if (iso <= 3200) return 0.74f;
    if (iso <= 6400) return 0.64f;
    if (iso <= 12800) return 0.55f;
    return 0.0f;
}

float SharpeningSizeFactor(uint32_t sensorWidth, float lensScale) {
    const float hs = SizeMeasure(sensorWidth, lensScale);
    // Both branches meet at 1.0 when hs is 1, so there is no jump; hs = 1.5 gives about 1.11.
    return hs > 1.0f ? 0.5f + 0.5f * std::sqrt(hs) : 1.0f;
}

float CaptureSharpeningSigma(uint32_t sensorWidth, float lensScale) {
    const float hs = SizeMeasure(sensorWidth, lensScale);
    return hs > 1.0f ? 0.175f + 0.175f * std::sqrt(hs) : 0.35f;
}

void FillGaussianKernel3x3(float s, float k[9]) {
    // The weight is exp(-d^2 / 2s^2): side neighbours have d^2 = 1 and corners 2, hence the
    // doubled exponent. For s = 0.5 they are 0.135 and 0.018 against 1 in the centre.
    const float a = 1.0f / (-2.0f * (s * s));
    const float axial = std::exp(a), corner = std::exp(2.0f * a);
    // Dividing by the sum makes the nine weights add up to 1, so a flat area keeps its level.
    const float n = (1.0f + 4.0f * axial) + 4.0f * corner;
    const float c = 1.0f / n, e = axial / n, d = corner / n;
    const float weights[9] = {d, e, d, e, c, e, d, e, d};
    for (int i = 0; i < 9; ++i) k[i] = weights[i];
}

void FillOverlayKernel3x3(float t, float k[9]) {
    float wide[9], narrow[9];
    FillGaussianKernel3x3(t, wide);
    FillGaussianKernel3x3(t / 4.0f, narrow);
    for (int i = 0; i < 9; ++i) k[i] = wide[i] - narrow[i];
    // The two Gaussians each sum to 1 and cancel out, so the added 1 makes the whole kernel sum to
    // 1.
    k[4] = (wide[4] + 1.0f) - narrow[4];
}

StatusCode SharpenImage(RawImageContext& context, int32_t level, int32_t iso) {
    return SharpenImage(context, level, iso, DefaultSharpeningFilters());
}

StatusCode SharpenImage(RawImageContext& context, int32_t level, int32_t iso, const SharpeningFilters& filters) {
    if (!context.mPlanesA[0] || !context.mPlanesB[0]) return kStatusOutOfMemory;
    const SharpeningLevel settings = SharpeningLevelSettings(level);
    // Level 3 at ISO 1600 with hs up to 1 gives 0.5 * 1.0 * 0.86 = 0.43.
    const float s = settings.mDeconvolutionSigma * SharpeningSizeFactor(context.mSensorWidth, context.mLensScale) *
                    SharpeningIsoFactor(iso);
    const PlaneView a = ViewOf(context, context.mPlanesA[0]);
    const PlaneView b = ViewOf(context, context.mPlanesB[0]);
    const bool deconvolve = s > 0.0f;
    {
        // The inner scope frees this kernel before the overlay's kernel is allocated.
        KernelBlock kernel;
        if (!kernel.p) return kStatusOutOfMemory;
        if (deconvolve) {
            FillGaussianKernel3x3(s, kernel.p);
            const StatusCode st = filters.mDeconvolution(a, b, kernel.p, 3, 3, settings.mIterations);
            if (st != 0) return st;
        }
    }
    KernelBlock kernel;
    if (!kernel.p) return kStatusOutOfMemory;
    FillOverlayKernel3x3(settings.mOverlaySigma, kernel.p);
    // After the deconvolution the overlay goes from B[0] back into A[0];
    // without it, from A[0] into B[0] and a swap brings the result home.
    const StatusCode st = deconvolve ? filters.mOverlay(b, a, kernel.p, 3, 3, settings.mAmount)
                                     : filters.mOverlay(a, b, kernel.p, 3, 3, settings.mAmount);
    // The swap also happens when the overlay failed; the status is returned either way.
    if (!deconvolve) std::swap(context.mPlanesA[0], context.mPlanesB[0]);
    return st;
}

StatusCode ApplyCaptureSharpening(RawImageContext& context, int32_t iso) {
    return ApplyCaptureSharpening(context, iso, DefaultSharpeningFilters());
}

StatusCode ApplyCaptureSharpening(RawImageContext& context, int32_t iso, const SharpeningFilters& filters) {
    if (!context.mPlanesA[0] || !context.mPlanesB[0]) return kStatusOutOfMemory;
    KernelBlock kernel;
    if (!kernel.p) return kStatusOutOfMemory;
    const float s = CaptureSharpeningSigma(context.mSensorWidth, context.mLensScale) * SharpeningIsoFactor(iso);
    // With an ISO factor of 0 nothing is filtered, and a swap would put scratch into A[0], so the
    // function leaves before both.
    if (!(s > 0.0f)) return 0;
    FillGaussianKernel3x3(s, kernel.p);
    const StatusCode st = filters.mDeconvolution(ViewOf(context, context.mPlanesA[0]),
                                                 ViewOf(context, context.mPlanesB[0]), kernel.p, 3, 3, 2);
    std::swap(context.mPlanesA[0], context.mPlanesB[0]);
    return st;
}
