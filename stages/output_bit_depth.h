// The way out of the float planes: set A back into the interleaved 16-bit RGB
// buffer with 2^bits - 1 as the largest code, linearly above 11 bits and
// through a logarithmic curve, kept as a node table pair for the DNG writer's
// linearisation table, at 11 bits or fewer.
#pragma once

#include <cstdint>

#include "core/plane_view.h"
#include "core/raw_image_context.h"
#include "core/status_codes.h"

// Nodes of the output curve's table pair.
inline constexpr int32_t kOutputCurveNodes = 4096;

// One strip: pointers already advanced to the strip's first row.
struct OutputStripArgs {
    int32_t mWidth = 0;
    int32_t mRows = 0;
    int32_t mPlaneStep = 0;  // bytes, all three planes
    int32_t mRgbStep = 0;    // bytes
    const float* mPlanes[3] = {};
    uint16_t* mRgb = nullptr;
    float mMaximum = 0.0f;   // largest output code
    int32_t mNodeCount = 0;  // 0 without tables
    const int32_t* mLevels = nullptr;
    const int32_t* mValues = nullptr;
    StatusCode mResult = 0;
};

// Writes every RGB sample from set A, sets the white levels to the largest code
// and rescales the black levels. At 11 bits or fewer it first replaces the
// context's node tables (mOutputLuts, mLutSize 4096); above, they stay as
// they were. -1 without the RGB buffer or a plane of set A or when memory runs
// out; kStatusUnsupportedModel for a depth outside 1..16. The levels change
// only on success.
StatusCode ConvertToOutputBitDepth(RawImageContext& context, int32_t bits);

// Clamps to [0, 1] and quantises to 0..maximum (linear without tables), or to
// 16 bits and then through the curve given by the node tables.
StatusCode ConvertFloatPlanesToRgb16(const PlaneView& red, const PlaneView& green, const PlaneView& blue,
                                     const PlaneView& rgb, uint16_t maximum, int32_t nodeCount, const int32_t* levels,
                                     const int32_t* values);

// Thread entry: converts one strip and stores its result in args.mResult.
void ConvertFloatPlanesToRgb16Strip(OutputStripArgs& args);
