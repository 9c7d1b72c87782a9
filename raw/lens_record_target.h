// Where a lens-correction record's parsers read the image's geometry and put
// the models they fit; shared by the dispatch and the layout parsers.
#pragma once

#include <cstdint>

#include "core/lens_models.h"

// What a record reads from the per-image record and where its results go.
struct LensRecordTarget {
    std::uint32_t mCanonModelId;
    std::uint32_t mSensorWidth;
    std::uint32_t mSensorHeight;
    std::uint32_t mCropLeft;
    std::uint32_t mCropTop;
    LensWarpModel** mLensWarpModel;
    LensVignetteModel** mLensVignetteModel;
    float* mLensScale;
    // Right and bottom of the crop (exclusive): with the left and top, the
    // image the models will serve. 0 when not known.
    std::uint32_t mCropRight;
    std::uint32_t mCropBottom;
};
