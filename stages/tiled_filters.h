// Four filters of the primitives library applied to whole float planes
// through the tile queue: Richardson-Lucy deconvolution, the bilateral filter,
// the Gaussian blur and a high-pass detail layer blended back in overlay mode.
// Source and destination are different planes of the same size. Each returns
// 0, -1 (empty source, failed plan, allocation or thread start) or the first
// failing primitive status of a worker.
#pragma once

#include <cstdint>

#include "core/plane_view.h"
#include "core/status_codes.h"
#include "stages/tile_queue.h"

// Kernel kernelWidth x kernelHeight floats, row by row (square: the
// deconvolution uses kernelHeight as its size). One thread deconvolves the
// whole plane as one tile.
StatusCode RunTiledDeconvolution(const PlaneView& source, const PlaneView& destination, const float* kernel,
                                 int32_t kernelWidth, int32_t kernelHeight, int32_t iterations);

// Window m = max(3, trunc(window)), radius and border m / 2 + 1; the window
// value itself is the position sigma. Constant border 0 around each tile.
StatusCode RunTiledBilateral(const PlaneView& source, const PlaneView& destination, float window, float valueSigma);

// kernelSize x kernelSize Gaussian, constant border 0 around each tile.
StatusCode RunTiledGaussianBlur(const PlaneView& source, const PlaneView& destination, int32_t kernelSize, float sigma);

// d = clamp((source - kernel * source) * amount + 0.5, 0, 1), then the
// overlay of d on the source: 2ds where d <= 0.5, else 1 - 2(1 - d)(1 - s).
StatusCode RunTiledHighPassOverlay(const PlaneView& source, const PlaneView& destination, const float* kernel,
                                   int32_t kernelWidth, int32_t kernelHeight, float amount);

// Thread entries: each prepares its filter state and runs the frame's worker.
StatusCode TiledDeconvolutionWorker(TiledFilterRun& run);
StatusCode TiledBilateralWorker(TiledFilterRun& run);
StatusCode TiledGaussianBlurWorker(TiledFilterRun& run);
StatusCode TiledHighPassOverlayWorker(TiledFilterRun& run);

// What each runner hands the tile queue: its border, its budget and the
// parameters its workers read.
struct TiledFilterSetup {
    int32_t mBorder = 0;
    uint64_t mBudget = 0;
    TiledFilterParams mParams;
};
TiledFilterSetup DeconvolutionSetup(const float* kernel, int32_t kernelWidth, int32_t kernelHeight, int32_t iterations);
TiledFilterSetup BilateralSetup(float window, float valueSigma);
TiledFilterSetup GaussianBlurSetup(int32_t kernelSize, float sigma);
TiledFilterSetup HighPassOverlaySetup(const float* kernel, int32_t kernelWidth, int32_t kernelHeight, float amount);

// The overlay of detail values d (clamped to [0, 1]) on source values s, in
// place on d; n values.
void OverlayBlendRow(const float* source, float* detail, int64_t n);
