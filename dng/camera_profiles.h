// The camera colour profiles the program carries, chosen by Canon model id,
// with each model's values for the negative: BaselineExposure and ShadowScale
// by ISO, sharpness and noise, and the reference multipliers of its per-unit
// calibration. The files are made at build time (camera_profile_generator.cpp)
// from the table in camera_profile_models.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dng/camera_profile_models.h"
#include "core/status_codes.h"

class dng_negative;
class dng_stream;

// No profile for the model, or one that does not parse as a three-channel profile.
inline constexpr StatusCode kStatusNoCameraProfile = -1193;

// One DNG camera profile file, stored whole: "IIRC", the first directory at 8.
struct EmbeddedCameraProfile {
    const uint8_t* mData;
    uint32_t mSize;
};

// The profile files of one model id.
struct CameraProfileFiles {
    uint32_t mModelId;
    EmbeddedCameraProfile mOwn;  // mData null: the model has none
    EmbeddedCameraProfile mAdobe;
};
extern const CameraProfileFiles kCameraProfileFiles[];
extern const size_t kCameraProfileFileCount;

// The files of a model id, or null.
const CameraProfileFiles* FindCameraProfileFiles(uint32_t modelId);

// The values the negative takes; defaults for an id that sets nothing.
struct CameraProfileValues {
    double mBaselineExposure = 0.0;
    uint32_t mShadowScaleNumerator = 0;
    uint32_t mShadowScaleDenominator = 0;  // 0: no ShadowScale
    int32_t mSharpness = kDefaultModelSharpness;
    int32_t mNoise = kDefaultModelNoise;
    float mCalibrationR = 0.0f;  // reference multipliers; 0: no calibration
    float mCalibrationB = 0.0f;
};

// The profile choice: for a make beginning with "canon" (any case) and a
// known id, writes the file of the family the profile type asks for into the
// stream (0 and 2: Adobe; any other: the model's own where it has one, else
// Adobe) and returns the id's values at this ISO; anything else writes
// nothing and returns the defaults. The stream is flushed and rewound.
CameraProfileValues ChooseCameraProfile(const char* make, uint32_t modelId, uint32_t iso, int32_t profileType,
                                        dng_stream& stream);

// CameraCalibration1 and 2 as diag(refR / calR, 1 / calG, refB / calB), each
// quotient in single precision, to 4 decimals, with the calibration signature,
// when every reference and every context multiplier is above 0 and every
// quotient is finite and fits the ×10⁴ rational encoding; otherwise nothing.
void SetCameraCalibration(dng_negative& negative, const CameraProfileValues& values, const float calibration[3]);

// Parses the stream's profile, checks it for three channels, gives it the
// calibration signature and a fresh fingerprint, and makes it the negative's
// only profile and its AsShotProfileName. -1193 on failure.
StatusCode AddCameraProfile(dng_negative& negative, dng_stream& stream);
