// Applying the lens warp model to the interleaved 16-bit RGB image: distortion
// and lateral chromatic aberration in one resampling, on the host's threads.
#pragma once

#include <cstdint>

#include "core/plane_view.h"
#include "core/status_codes.h"
#include "platform/dngsdk/dng_warp_params.h"

// What the lens-correction stage hands to ApplyLensWarp.
struct LensWarpRequest {
    // 1: plane 0's coefficients serve all three planes; 3: one set per plane.
    uint8_t mPlaneCount = 0;
    // 2 fisheye; any other kind rectilinear (the fitted-scale mode takes 1 and 2 only).
    uint8_t mKind = 0;
    // Lens-size factor of the focal radius rule (0 or less counts as 1).
    double mLensScale = 0.0;
    double mImageWidth = 0.0;
    double mImageHeight = 0.0;
    // Focal term of the focal radius rule: 35 × mLensScale from the stage.
    double mLensScale35 = 0.0;
    double mRadial[3][4] = {};
    double mTangential[3][2] = {};
    // Optical centre of the model (fitted-scale mode), fractions of width and height.
    double mCenterX = 0.0;
    double mCenterY = 0.0;
    // Optical centre of the kept-scale mode, fractions of width and height.
    double mWarpCenterX = 0.5;
    double mWarpCenterY = 0.5;
    // Radius requests: mNormRadius[0] below 0 means the farthest-corner
    // radius, otherwise the focal radius rule applies.
    double mNormRadius[2] = {-1.0, -1.0};
    // Reference factor of the focal radius rule.
    double mReferenceFactor = 0.0;
};

// Resamples source into destination through the request's warp. keepScale
// applies the coefficients as they are, centred at the warp centre; without
// it every plane's k0 is first rescaled by FitWarpScale about the model
// centre. Results: 0 done; kStatusLensNothingDone (the identity, or the
// fitted-scale mode with a kind other than 1 and 2; destination untouched);
// kStatusLensBadPlaneCount (plane count neither 1 nor 3); kStatusLensFailed
// (no request, views that do not describe two images of one size, or any
// exception, a cancel included; the destination may be partly written).
// The source is never written.
StatusCode ApplyLensWarp(const PlaneView* source, const PlaneView* destination, const LensWarpRequest* request,
                         bool keepScale, int32_t* cancelFlag);

// The common k0 of all planes, found by bisection, that keeps the corner and
// the right and bottom edge midpoints of a width × height image inside the
// source, times (M + c)/M with M the larger side and c −8 (rectilinear) or
// −256 (fisheye).
double FitWarpScale(const LensWarpRequest& request, bool rectilinear, double width, double height, double normRadius);

// The source point (vertical, horizontal) of plane 0 for a destination
// point, as the warp filter computes it, with the centre at the parameters'
// fractions of the width and height truncated to integers; a radius of 0 or
// less means the farthest-corner radius.
dng_point_real64 WarpedImageExtent(const dng_warp_params& params, const dng_point_real64& point, double width,
                                   double height, double normRadius);
