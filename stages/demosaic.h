// The demosaic stage: the Bayer mosaic of the image context's CFA buffer
// becomes interleaved 16-bit red, green and blue over the crop, by one of two
// methods that share four of their six passes. Each method's driver cuts the
// inner area into horizontal bands and runs every pass on all bands at once.
#pragma once

#include <cstdint>

#include "core/raw_image_context.h"
#include "core/status_codes.h"

// Method 1 runs DemosaicBayerB, every other value DemosaicBayerA. Returns 0,
// -1 (no CFA buffer, no memory, no band), -9902 (not a Bayer pattern word) or
// -9903 (a crop not at least 2 pixels inside the raw image, an empty crop, or
// a white level of 0). From the checks on, the CFA buffer is released whatever
// the result; after -9902 and -9903 there is no RGB buffer either.
StatusCode DemosaicRawImage(RawImageContext& context, int32_t method);

// The two drivers: 0 on success, -1 when there is no band (fewer than 32
// inner rows) or an allocation fails. rawRowBytes is not used.
int32_t DemosaicBayerA(int32_t rawWidth, int32_t rawHeight, int32_t rawRowBytes, int32_t cropTop, int32_t cropLeft,
                       int32_t cropBottom, int32_t cropRight, uint32_t cfaPattern, uint16_t white, const uint16_t* raw,
                       uint16_t* rgb, int32_t threadCount);
int32_t DemosaicBayerB(int32_t rawWidth, int32_t rawHeight, int32_t rawRowBytes, int32_t cropTop, int32_t cropLeft,
                       int32_t cropBottom, int32_t cropRight, uint32_t cfaPattern, uint16_t white, const uint16_t* raw,
                       uint16_t* rgb, int32_t threadCount);

// One band of one run; every band of a run shares all fields but the rows.
struct DemosaicBandJob {
    int32_t mRawWidth;    // samples per raw row, also the CFA buffer's row stride
    int32_t mRawHeight;   // carried, not used by the passes
    int32_t mInnerWidth;  // also the RGB buffer's pixels per row
    int32_t mInnerHeight;
    int32_t mLeftMargin;   // first raw column of the inner area
    int32_t mTopMargin;    // first raw row of the inner area
    int32_t mFirstRow;     // first raw row of this band
    int32_t mEndRow;       // raw row after this band
    int32_t mFirstColumn;  // the left margin
    int32_t mEndColumn;    // raw width - right margin
    uint32_t mCfaPattern;
    const uint16_t* mRaw;
    uint16_t* mOutput;
    uint16_t mWhite;  // largest of the four white levels
};

// The passes, each over exactly one band (a DemosaicBandJob), usable as
// thread start routines; they return null. Called on their own they read the
// rows next to the band straight from the RGB buffer, and they leave the band
// as it is when their work lines cannot be allocated.
void* DemosaicGreenPassA(void* job);
void* DemosaicGreenPassB(void* job);
void* DemosaicGradientPass(void* job);
void* DemosaicGreenRefinePassA(void* job);
void* DemosaicGreenRefinePassB(void* job);
void* DemosaicDiagonalPass(void* job);
void* DemosaicAxialPass(void* job);
void* DemosaicFinalPass(void* job);
