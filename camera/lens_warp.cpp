#include "camera/lens_warp.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/exception_status.h"
#include "camera/dng_abort_sniffer.h"
#include "camera/dng_buffer_image.h"
#include "camera/dng_host.h"
#include "camera/lens_view_images.h"
#include "camera/lens_warp_params.h"
#include "camera/lens_warp_task.h"

namespace {

real64 FarthestCorner(real64 cv, real64 ch, real64 height, real64 width) {
    real64 r = 0.0;
    for (const real64 v : {0.0, height})
        for (const real64 h : {0.0, width}) r = std::max(r, std::sqrt((v - cv) * (v - cv) + (h - ch) * (h - ch)));
    return r;
}

// An image side as the request gives it, truncated to an integer.
real64 WholePixels(real64 x) { return real64(SaturateToInt32(x)); }

// The focal radius rule: (first, second) radius for the task.
dng_point_real64 FocalRadii(const LensWarpRequest& request, real64 width, real64 height) {
    const real64 f = request.mLensScale > 0.0 ? request.mLensScale : 1.0;
    const real64 m = std::max(width, height);
    const real64 k = request.mReferenceFactor <= f ? 1.0 : request.mReferenceFactor / f;
    const real64 product = f * request.mLensScale35 / 35.0;
    const real64 q = product > 0.0 ? product : 1.0;
    const real64 r1 = request.mNormRadius[0] > 0.0 ? request.mNormRadius[0] : q;
    const real64 r0 = request.mNormRadius[1] > 0.0 ? request.mNormRadius[1] : r1;
    return dng_point_real64(r0 * k * m, r1 * k * m);
}

std::unique_ptr<dng_warp_params> MakeParams(bool fisheye, const dng_vector radial[3], const dng_vector tangential[3],
                                            const dng_point_real64& center) {
    if (fisheye) return std::make_unique<kv_lcp_warp_params_fisheye>(3, radial, center);
    return std::make_unique<kv_dng_warp_params_rectilinear>(3, radial, tangential, center);
}

// The request's coefficients as the six vectors of the warp; false for a
// plane count other than 1 and 3.
bool FillVectors(const LensWarpRequest& request, dng_vector radial[3], dng_vector tangential[3]) {
    if (request.mPlaneCount != 1 && request.mPlaneCount != 3) return false;
    for (uint32 p = 0; p < 3; ++p) {
        const uint32 from = request.mPlaneCount == 1 ? 0 : p;
        radial[p] = dng_vector(4);
        tangential[p] = dng_vector(2);
        for (uint32 i = 0; i < 4; ++i) radial[p][i] = request.mRadial[from][i];
        for (uint32 i = 0; i < 2; ++i) tangential[p][i] = request.mTangential[from][i];
    }
    return true;
}

StatusCode RunWarp(const dng_image& source, dng_image& destination, dng_host& host,
                   std::unique_ptr<dng_warp_params> params, const dng_point_real64& radii, const dng_vector radial[3],
                   const dng_vector tangential[3]) {
    if (params->IsRadNOPAll() && params->IsTanNOPAll()) return kStatusLensNothingDone;
    kv_lcp_filter_warp task(source, destination, params, radii.v, radii.h, radial, tangential);
    task.Initialize(host);
    host.PerformAreaTask(task, destination.Bounds());
    return 0;
}

}  // namespace

StatusCode ApplyLensWarp(const PlaneView* source, const PlaneView* destination, const LensWarpRequest* request,
                         bool keepScale, int32_t* cancelFlag) {
    if (!request) return kStatusLensFailed;
    kv_dng_abort_sniffer sniffer(cancelFlag);
    kv_dng_host host(nullptr, &sniffer);
    try {
        LensViewImages images(source, destination);

        dng_vector radial[3], tangential[3];
        if (!FillVectors(*request, radial, tangential)) return kStatusLensBadPlaneCount;

        if (keepScale) {
            const real64 W = WholePixels(request->mImageWidth);
            const real64 H = WholePixels(request->mImageHeight);
            dng_point_real64 radii;
            if (request->mNormRadius[0] < 0.0) {
                const real64 r = FarthestCorner(request->mWarpCenterY * H, request->mWarpCenterX * W, H, W);
                radii = dng_point_real64(r, r);
            } else {
                radii = FocalRadii(*request, W, H);
            }
            const dng_point_real64 center(request->mWarpCenterY, request->mWarpCenterX);
            return RunWarp(images.Source(), images.Destination(), host,
                           MakeParams(request->mKind == 2, radial, tangential, center), radii, radial, tangential);
        }

        // Fitted scale: only the two kinds the fit knows; any other keeps the source.
        if (request->mKind != 1 && request->mKind != 2) return kStatusLensNothingDone;
        const dng_rect bounds = images.Destination().Bounds();
        const real64 W = bounds.W();
        const real64 H = bounds.H();
        dng_point_real64 radii;
        if (request->mNormRadius[0] < 0.0) {
            const real64 r = FarthestCorner(request->mCenterY * H, request->mCenterX * W, H, W);
            radii = dng_point_real64(r, r);
        } else {
            radii = FocalRadii(*request, W, H);
        }
        const real64 s = FitWarpScale(*request, request->mKind == 1, W, H, std::max(radii.v, radii.h));
        for (uint32 p = 0; p < 3; ++p) radial[p][0] *= s;
        const dng_point_real64 center(request->mCenterY, request->mCenterX);
        return RunWarp(images.Source(), images.Destination(), host,
                       MakeParams(request->mKind == 2, radial, tangential, center), radii, radial, tangential);
    } catch (...) {
        return StatusOfCurrentException(kStatusLensFailed);
    }
}

double FitWarpScale(const LensWarpRequest& request, bool rectilinear, double width, double height, double normRadius) {
    const real64 D = 2.0 / std::min(width, height);
    real64 lo = 0.001, hi = 2.0;
    const dng_point_real64 center(request.mCenterY, request.mCenterX);
    const dng_point_real64 points[3] = {dng_point_real64(height, width), dng_point_real64(height * 0.5, width),
                                        dng_point_real64(height, width * 0.5)};
    // Bisection halves the interval every round; the bound only matters
    // when D is not a number.
    for (int round = 0; round < 200; ++round) {
        const real64 g = (hi + lo) * 0.5;
        dng_vector radial[3], tangential[3];
        for (uint32 p = 0; p < 3; ++p) {
            const uint32 from = request.mPlaneCount == 1 ? 0 : p;
            radial[p] = dng_vector(4);
            tangential[p] = dng_vector(2);
            radial[p][0] = g;
            for (uint32 i = 1; i < 4; ++i) radial[p][i] = request.mRadial[from][i];
            for (uint32 i = 0; i < 2; ++i) tangential[p][i] = request.mTangential[from][i];
        }
        const std::unique_ptr<dng_warp_params> params = MakeParams(!rectilinear, radial, tangential, center);
        bool outside = false;
        for (const dng_point_real64& point : points) {
            const dng_point_real64 s = WarpedImageExtent(*params, point, width, height, normRadius);
            if (s.v > height || s.h > width) outside = true;
        }
        if (outside) {
            if (g - lo <= D) break;
            hi = g;
        } else {
            lo = g;
            if (hi - g <= D) break;
        }
    }
    const real64 M = std::max(width, height);
    const real64 c = rectilinear ? -8.0 : -256.0;
    return lo * (M + c) / M;
}

dng_point_real64 WarpedImageExtent(const dng_warp_params& params, const dng_point_real64& point, double width,
                                   double height, double normRadius) {
    const real64 W = std::trunc(width);
    const real64 H = std::trunc(height);
    const real64 cv = params.fCenter.v * H;
    const real64 ch = params.fCenter.h * W;
    const real64 R = normRadius > 0.0 ? normRadius : FarthestCorner(cv, ch, H, W);
    const real64 dv = point.v - cv;
    const real64 dh = point.h - ch;
    const real64 nv = dv / R;
    const real64 nh = dh / R;
    const real64 r2 = nv * nv + nh * nh;
    if (params.IsTanNOP(0)) {
        const real64 ratio = params.EvaluateRatio(0, r2);
        return dng_point_real64(cv + dv * ratio, ch + dh * ratio);
    }
    const dng_point_real64 t =
        params.EvaluateTangential(0, r2, dng_point_real64(nv, nh), dng_point_real64(nv * nv, nh * nh));
    if (params.IsRadNOP(0)) return dng_point_real64(cv + dv + t.v * R, ch + dh + t.h * R);
    const real64 ratio = params.EvaluateRatio(0, r2);
    return dng_point_real64(cv + (nv * ratio + t.v) * R, ch + (nh * ratio + t.h) * R);
}
