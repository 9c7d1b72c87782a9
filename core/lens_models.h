// The two lens models fitted from the camera's correction data, applied by the
// lens-correction stage and written as DNG opcodes. Both are plain records
// allocated zero-filled with the C allocator (calloc) and released with free().
#pragma once

#include <cstdint>

struct LensWarpModel {
    // 1: plane 0 of mRadial/mTangential serves every colour; 3: R, G, B each.
    std::uint8_t mPlaneCount;
    // 1 rectilinear (the only kind the makernote fits write), 2 fisheye.
    std::uint8_t mKind;
    // Per plane R, G, B: source radius = r·(k0 + k1·r² + k2·r⁴ + k3·r⁶).
    double mRadial[3][4];
    double mTangential[3][2];
    // Optical centre as fractions of the image width and height.
    double mCenterX;
    double mCenterY;
};

struct LensVignetteModel {
    // Gain 1 + k0·r² + k1·r⁴ + k2·r⁶ + k3·r⁸ + k4·r¹⁰.
    double mParams[5];
    double mCenterX;
    double mCenterY;
};
