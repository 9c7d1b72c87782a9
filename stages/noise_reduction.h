// The luminance and colour noise-reduction stages: the strengths the worker
// chose become filter settings on the context's planes. Set A holds the image
// (A[0] luminance, A[1] and A[2] colour differences), set B is scratch; a
// filter that writes set B is followed by a swap of the two plane pointers, so
// the result is always in set A.
#pragma once

#include <cstdint>
#include <functional>

#include "core/plane_view.h"
#include "core/raw_image_context.h"
#include "core/status_codes.h"

// The filters the stages call; tests put recording stand-ins in their place.
struct NoiseReductionFilters {
    std::function<StatusCode(const PlaneView& source, const PlaneView& destination, float strength)> mSmooth;
    std::function<StatusCode(const PlaneView& source, const PlaneView& destination, int32_t kernelSize, float sigma)>
        mGaussianBlur;
    std::function<StatusCode(const PlaneView& source, const PlaneView& scratch1, const PlaneView& scratch2, float noise,
                             float weight, float noiseFactor)>
        mWienerBlend;
    std::function<StatusCode(const PlaneView& source, const PlaneView& destination, float window, float valueSigma)>
        mBilateral;
    std::function<StatusCode(const PlaneView& source, const PlaneView& destination, int32_t maskSize, float noise)>
        mWienerWithBorder;
    std::function<StatusCode(const PlaneView& source, const PlaneView& destination, float spatialSigma,
                             float rangeSigma)>
        mBilateralGrid;
};

// The engine's own filters.
const NoiseReductionFilters& DefaultNoiseReductionFilters();

// First luminance stage at an ISO speed and strength s (the gain is not
// used): smoothing, then Gaussian blur, Wiener blend and bilateral filter as
// the ISO and s ask. s not above 0 changes nothing. The first failing
// filter's status is returned.
StatusCode LuminanceNoiseReductionStage1(RawImageContext& context, int32_t iso, float strength, float gain);
StatusCode LuminanceNoiseReductionStage1(RawImageContext& context, int32_t iso, float strength, float gain,
                                         const NoiseReductionFilters& filters);

// Colour stage on both colour-difference planes: an optional Wiener
// pre-filter (radius b above 0, mask max(3, trunc(b))) and the bilateral
// grid with spatial sigma 3a + 11 and range sigma 0.0025a + 0.0005. a not
// above 0 changes nothing.
StatusCode ColorNoiseReduction(RawImageContext& context, float strength, float radius);
StatusCode ColorNoiseReduction(RawImageContext& context, float strength, float radius,
                               const NoiseReductionFilters& filters);

// The bilateral window of the luminance stage: trunc(2s) + 1, made odd,
// between 3 and 7.
int32_t LuminanceBilateralWindow(float strength);
