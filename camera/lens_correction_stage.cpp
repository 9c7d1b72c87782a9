#include "camera/lens_correction_stage.h"

#include <cstring>
#include <utility>

#include "core/lens_models.h"
#include "camera/lens_vignette.h"
#include "camera/lens_warp.h"
#include "core/aligned_buffer.h"
#include "core/raw_image_context.h"
#include "prims/prims.h"

namespace {

LensWarpRequest MakeRequest(const RawImageContext& context, const LensWarpModel& model) {
    LensWarpRequest r;
    r.mPlaneCount = model.mPlaneCount;
    r.mKind = model.mKind;
    r.mLensScale = context.mLensScale;
    r.mImageWidth = context.mOutputWidth;
    r.mImageHeight = context.mOutputHeight;
    r.mLensScale35 = 35.0 * r.mLensScale;
    for (int p = 0; p < 3; ++p) {
        const int from = model.mPlaneCount == 1 ? 0 : p;
        std::memcpy(r.mRadial[p], model.mRadial[from], sizeof r.mRadial[p]);
        std::memcpy(r.mTangential[p], model.mTangential[from], sizeof r.mTangential[p]);
    }
    r.mCenterX = model.mCenterX;
    r.mCenterY = model.mCenterY;
    r.mWarpCenterX = 0.5;
    r.mWarpCenterY = 0.5;
    r.mNormRadius[0] = -1.0;
    r.mNormRadius[1] = -1.0;
    r.mReferenceFactor = 0.0;
    return r;
}

}  // namespace

StatusCode ApplyLensCorrections(RawImageContext& context, int32_t distortion, int32_t chromaticAberration,
                                int32_t vignetting) {
    if (distortion == 0 && chromaticAberration == 0 && (vignetting & 0xFF) == 0) return 0;
    // Lens correction is never interrupted: a cancel waits for the next stage.
    int32_t cancel = 0;
    if (!context.mRgb) return kStatusOutOfMemory;

    const bool vignette = (vignetting & 0xFF) != 0 && context.mLensVignetteModel;
    const bool warp = ((distortion | chromaticAberration) & 0xFF) != 0 && context.mLensWarpModel;
    // The spare block only when some requested correction has a model.
    if (!vignette && !warp) return 0;
    const int64_t bytes = int64_t(context.mOutputHeight) * int64_t(context.mRgbStep);
    if (bytes <= 0 || bytes > INT32_MAX) return kStatusOutOfMemory;
    AlignedBuffer<uint16_t> spare = AllocateAligned<uint16_t>(int32_t(bytes));
    if (!spare) return kStatusOutOfMemory;

    PlaneView a, b;
    a.mData = context.mRgb;
    b.mData = spare.get();
    a.mWidth = b.mWidth = context.mOutputWidth;
    a.mHeight = b.mHeight = context.mOutputHeight;
    a.mStep = b.mStep = context.mRgbStep;
    bool flip = false;
    StatusCode result = 0;

    if (vignette) {
        const LensVignetteModel model = *context.mLensVignetteModel;
        const StatusCode r = ApplyLensVignetting(&a, &b, &model, 0, &cancel);
        if (r != 0 && r != kStatusLensNothingDone) return r;
        if (r == 0) {
            std::swap(a.mData, b.mData);
            flip = true;
        }
    }
    if (warp) {
        const LensWarpRequest request = MakeRequest(context, *context.mLensWarpModel);
        const StatusCode r = ApplyLensWarp(&a, &b, &request, true, &cancel);
        if (r == 0)
            flip = !flip;
        else if (r != kStatusLensNothingDone)
            result = r;
    }

    if (flip && result == 0) ReplaceRgb(context, spare.release());
    return result;
}
