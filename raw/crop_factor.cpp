/*
 * Finds a body's crop factor by a linear scan of a fixed table, and separately derives a lens
 * scale from two image diagonals; the two functions share no state.
 */
#include "raw/crop_factor.h"

#include <cmath>

const CropFactorEntry kCropFactorByModelId[24] = {
    {0x80000167, 1.0}, {0x80000188, 1.0}, {0x80000213, 1.0}, {0x80000215, 1.0}, {0x80000218, 1.0}, {0x80000269, 1.0},
    {0x80000285, 1.0}, {0x80000302, 1.0}, {0x80000324, 1.0}, {0x80000328, 1.0}, {0x80000349, 1.0}, {0x80000382, 1.0},
    {0x80000401, 1.0}, {0x80000406, 1.0}, {0x80000421, 1.0}, {0x80000424, 1.0}, {0x80000428, 1.0}, {0x80000433, 1.0},
    {0x80000453, 1.0}, {0x80000001, 1.3}, {0x80000169, 1.3}, {0x80000174, 1.3}, {0x80000232, 1.3}, {0x80000281, 1.3},
};

double LookupCropFactor(std::uint32_t canonModelId) {
    for (const CropFactorEntry& entry : kCropFactorByModelId)
        if (entry.mModelId == canonModelId) return entry.mCropFactor;
    return 1.6;
}

void SetLensScaleFromLensData(std::uint16_t width, std::uint16_t height, std::uint32_t sensorWidth,
                              std::uint32_t sensorHeight, float* lensScale) {
    // Sums of squares in double: the sensor's overflow 32 bits above 46340 pixels.
    const double w = width, h = height;
    const double sw = sensorWidth, sh = sensorHeight;
    const double lensDiagonal = std::sqrt(w * w + h * h);
    const double sensorDiagonal = std::sqrt(sw * sw + sh * sh);
    // A 3000 x 2000 record on a 6000 x 4000 sensor gives 0.5; equal diagonals leave the caller's
    // value. A diagonal is zero only when both sides are.
    if (lensDiagonal < sensorDiagonal && lensDiagonal > 0.0 && sensorDiagonal > 0.0)
        *lensScale = static_cast<float>(lensDiagonal / sensorDiagonal);
}
