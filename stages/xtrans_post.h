// Smoothing and re-sharpening of the float planes of an image demosaiced from
// an X-Trans colour filter: a small Gaussian blur of the luminance and the two
// colour-difference planes (the latter a little wider), and a short
// Richardson-Lucy deconvolution of the luminance with a Gaussian spread.
// Planes share width, height and row step (bytes); sizes and flags are
// signed 32-bit as the callers pass them, `reserved` is not used. Both return
// -1 for a null plane, an empty size or a row step below 4 x width (before
// any allocation or filter call), else the first failing filter's status.
#pragma once

#include <cstdint>
#include <functional>

#include "core/plane_view.h"
#include "core/status_codes.h"

// The tiled filters and the kernel allocation the functions use; tests put
// recording or failing stand-ins in their place.
struct XTransFilters {
    std::function<StatusCode(const PlaneView& source, const PlaneView& destination, int32_t kernelSize, float sigma)>
        mGaussianBlur;
    std::function<StatusCode(const PlaneView& source, const PlaneView& destination, const float* kernel,
                             int32_t kernelWidth, int32_t kernelHeight, int32_t iterations)>
        mDeconvolution;
    // A block for the deconvolution kernel, released with primAlignedFree.
    std::function<void*(int32_t bytes)> mAllocate;
};

const XTransFilters& DefaultXTransFilters();

StatusCode XTransBlurPlanes(float* const source[3], float* const destination[3], int32_t width, int32_t height,
                            int32_t rowStep, int32_t boost, int32_t reserved, int32_t method);
StatusCode XTransBlurPlanes(float* const source[3], float* const destination[3], int32_t width, int32_t height,
                            int32_t rowStep, int32_t boost, int32_t reserved, int32_t method,
                            const XTransFilters& filters);

StatusCode XTransDeconvolvePlanes(float* source, float* destination, int32_t width, int32_t height, int32_t rowStep,
                                  int32_t boost, int32_t reserved, int32_t method);
StatusCode XTransDeconvolvePlanes(float* source, float* destination, int32_t width, int32_t height, int32_t rowStep,
                                  int32_t boost, int32_t reserved, int32_t method, const XTransFilters& filters);

// The blur's luminance sigma: 0.4 for a method of 0 or below, 0.48 above,
// times 1.3 with boost.
float XTransBlurSigma(int32_t boost, int32_t method);

// The deconvolution's sigma: the blur sigma, times 1.5 for a method of 0 or
// below.
float XTransDeconvolutionSigma(int32_t boost, int32_t method);

// The colour-difference planes' sigma: 1.2 x the luminance sigma.
float XTransColorSigma(float sigma);

// The odd kernel side that holds the Gaussian down to 1/1000 of its peak:
// n = ceil(sigma x sqrt(2 ln 1000)), then n + 1 or n + 2, at least 3.
int32_t XTransKernelSide(float sigma);

// side x side normalised Gaussian weights, row by row.
void FillXTransKernel(float sigma, int32_t side, float* kernel);
