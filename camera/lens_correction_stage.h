// The lens-correction stage: vignetting, then distortion with lateral
// chromatic aberration, on the context's interleaved 16-bit RGB image.
#pragma once

#include <cstdint>

#include "core/raw_image_context.h"
#include "core/status_codes.h"

// Switches are non-zero for on. The image moves between mRgb and one spare
// block of its size and ends in mRgb; no other block stays allocated.
// Results: 0 (done, or nothing to do); kStatusOutOfMemory (no mRgb, or no
// spare block); kStatusLensBadPlaneCount; kStatusLensFailed. A step that
// finds its model to be the identity changes nothing.
StatusCode ApplyLensCorrections(RawImageContext& context, int32_t distortion, int32_t chromaticAberration,
                                int32_t vignetting);
