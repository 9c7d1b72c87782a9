// The way into the float planes: the demosaiced 16-bit RGB image becomes
// per-channel float planes with each channel's black at 0.0 and white at 1.0.
#pragma once

#include <cstdint>

#include "core/plane_view.h"
#include "core/raw_image_context.h"
#include "core/status_codes.h"

// One strip of the conversion: every view already cut to the strip's rows.
struct ConvertStripArgs {
    PlaneView mRgb;  // interleaved 16-bit red, green, blue
    PlaneView mRed;
    PlaneView mGreen;
    PlaneView mBlue;
    uint16_t mBlackRed = 0;
    uint16_t mBlackGreen = 0;
    uint16_t mBlackBlue = 0;
    uint16_t mWhiteRed = 0;
    uint16_t mWhiteGreen = 0;
    uint16_t mWhiteBlue = 0;
    float mFullScale = 1.0f;
    float mExponent = 1.0f;
    StatusCode mResult = 0;
};

// Allocates the six planes of the context (set B left undefined) and fills set
// A with normalised red, green and blue. With subtractBlack the black levels
// are subtracted and then cleared in the context. Uses the RGB rows it has
// read as scratch: the RGB buffer no longer holds the image afterwards.
// -1 without an RGB buffer or a plane of set A; kStatusUnsupportedModel, with
// nothing written, for a channel whose non-zero white is not above its black.
StatusCode ConvertRgbToFloatPlanes(RawImageContext& context, bool subtractBlack, float exponent);

// The conversion on views of equal size, in strips on several threads when
// `threaded`. Without black levels each value becomes (x * s)^exponent.
StatusCode ConvertRgb16ToFloatPlanes(const PlaneView& rgb, const PlaneView& red, const PlaneView& green,
                                     const PlaneView& blue, uint16_t blackRed, uint16_t blackGreen, uint16_t blackBlue,
                                     uint16_t whiteRed, uint16_t whiteGreen, uint16_t whiteBlue, float exponent,
                                     bool threaded);

// Thread entry: converts one strip and stores its result in args.mResult.
void ConvertRgb16ToFloatPlanesStrip(ConvertStripArgs& args);
