// White balance and gamma: linear red, green and blue planes become a
// gamma-encoded luminance plane and two colour-difference planes centred on
// 0.5, on which noise reduction and sharpening work; the decoder undoes both.
#pragma once

#include <cstdint>

#include "core/raw_image_context.h"
#include "core/status_codes.h"

// One strip: pointers already advanced to the strip's first row. The encoder
// reads mFirst (set A) and writes mSecond (set B); the decoder writes mFirst
// (set B) and reads mSecond (set A). Each strip normalises the multipliers.
struct GammaStripArgs {
    int32_t mWidth = 0;
    int32_t mRows = 0;
    int32_t mStep = 0;  // bytes, every plane
    float mGamma = 1.0f;
    float mMultipliers[3] = {1.0f, 1.0f, 1.0f};
    float* mFirst[3] = {};
    float* mSecond[3] = {};
};

// Set A: linear red, green, blue -> G', (R' - G') / 2 + 0.5, (B' - G') / 2 + 0.5,
// with the multipliers normalised to their largest and the channels clamped to
// [0, 1] before the gamma. Gamma exactly 1.0 means no transfer function.
// -1 when a plane of either set is missing; kStatusUnsupportedModel when a
// multiplier is not a finite number above 0; nothing is touched then.
StatusCode EncodeGammaColorDifference(RawImageContext& context, float gamma, float multiplierRed, float multiplierGreen,
                                      float multiplierBlue);

// The inverse: set A back to linear red, green and blue.
StatusCode DecodeGammaColorDifference(RawImageContext& context, float gamma, float multiplierRed, float multiplierGreen,
                                      float multiplierBlue);

// Thread entries. A gamma of 0 or below (the BT.709 curve) is not in this
// build: such a strip leaves its rows as they are.
void EncodeGammaColorDifferenceStrip(GammaStripArgs& args);
void DecodeGammaColorDifferenceStrip(GammaStripArgs& args);
