// Crop factor of a Canon body and the lens scale a lens-correction record sets.
#pragma once

#include <cstdint>

struct CropFactorEntry {
    std::uint32_t mModelId;
    double mCropFactor;
};

// The bodies whose crop factor is not 1.6; every other id takes 1.6.
extern const CropFactorEntry kCropFactorByModelId[24];

double LookupCropFactor(std::uint32_t canonModelId);

// Sets *lensScale to the diagonal of the record's image over the sensor's
// diagonal, in single precision, when that is below 1 and both are non-zero;
// otherwise leaves it as it is.
void SetLensScaleFromLensData(std::uint16_t width, std::uint16_t height, std::uint32_t sensorWidth,
                              std::uint32_t sensorHeight, float* lensScale);
