// The sharpening stages on the luminance plane A[0]: a Richardson-Lucy
// deconvolution with a small Gaussian point-spread function followed by a
// band of fine detail blended back in overlay mode (the user's sharpening), or
// the light deconvolution alone (capture sharpening, when sharpening is off).
// Both leave their result in A[0].
#pragma once

#include <cstdint>
#include <functional>

#include "core/plane_view.h"
#include "core/raw_image_context.h"
#include "core/status_codes.h"

// The tiled filters the stages call; tests put recording stand-ins in their
// place.
struct SharpeningFilters {
    std::function<StatusCode(const PlaneView& source, const PlaneView& destination, const float* kernel,
                             int32_t kernelWidth, int32_t kernelHeight, int32_t iterations)>
        mDeconvolution;
    std::function<StatusCode(const PlaneView& source, const PlaneView& destination, const float* kernel,
                             int32_t kernelWidth, int32_t kernelHeight, float amount)>
        mOverlay;
};

const SharpeningFilters& DefaultSharpeningFilters();

// level: the sharpening option (2 low, 3 medium, 4 high, anything else the
// default); iso: the ISO speed.
StatusCode SharpenImage(RawImageContext& context, int32_t level, int32_t iso);
StatusCode SharpenImage(RawImageContext& context, int32_t level, int32_t iso, const SharpeningFilters& filters);

// Two deconvolution iterations; nothing changes from ISO 12801 up.
StatusCode ApplyCaptureSharpening(RawImageContext& context, int32_t iso);
StatusCode ApplyCaptureSharpening(RawImageContext& context, int32_t iso, const SharpeningFilters& filters);

// The settings of one sharpening level.
struct SharpeningLevel {
    float mDeconvolutionSigma;
    int32_t mIterations;
    float mAmount;
    float mOverlaySigma;
};
SharpeningLevel SharpeningLevelSettings(int32_t level);

// The ISO factor of both stages: 1.0 below 1600 down to 0 from 12801 up.
float SharpeningIsoFactor(int32_t iso);

// 1.0, or 0.5 + 0.5 sqrt(hs) for images wider than hs = 1 (hs = sensor width
// x 0.00025 x lens scale).
float SharpeningSizeFactor(uint32_t sensorWidth, float lensScale);

// The deconvolution sigma of capture sharpening before the ISO factor.
float CaptureSharpeningSigma(uint32_t sensorWidth, float lensScale);

// 3 x 3 kernels, row by row: the normalised Gaussian K(s), and the overlay's
// identity plus difference of Gaussians delta + K(t) - K(t / 4).
void FillGaussianKernel3x3(float sigma, float kernel[9]);
void FillOverlayKernel3x3(float sigma, float kernel[9]);
