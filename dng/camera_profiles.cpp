#include "dng/camera_profiles.h"

#include <strings.h>

#include <cmath>
#include <memory>

#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/dng_stream.h"

const CameraProfileFiles* FindCameraProfileFiles(uint32_t modelId) {
    for (size_t i = 0; i < kCameraProfileFileCount; ++i)
        if (kCameraProfileFiles[i].mModelId == modelId) return &kCameraProfileFiles[i];
    return nullptr;
}

CameraProfileValues ChooseCameraProfile(const char* make, uint32_t modelId, uint32_t iso, int32_t profileType,
                                        dng_stream& stream) {
    CameraProfileValues values;
    if (make && strncasecmp(make, "canon", 5) == 0) {
        const CameraModelRecord* model = FindCameraModelRecord(modelId);
        const CameraProfileFiles* files = FindCameraProfileFiles(modelId);
        if (model && files) {
            const bool adobe = profileType == 0 || profileType == 2 || !files->mOwn.mData;
            const EmbeddedCameraProfile& file = adobe ? files->mAdobe : files->mOwn;
            if (file.mData) stream.Put(file.mData, file.mSize);
            values.mBaselineExposure = ExposureAtIso(*model, iso);
            const uint32_t numerator = ShadowNumeratorAtIso(*model, iso);
            if (numerator) {
                values.mShadowScaleNumerator = numerator;
                values.mShadowScaleDenominator = kShadowScaleDenominator;
            }
            values.mSharpness = model->sharpness;
            values.mNoise = model->noise;
            if (model->hasCalibration) {
                values.mCalibrationR = model->calibrationR;
                values.mCalibrationB = model->calibrationB;
            }
        }
    }
    stream.Flush();
    stream.SetReadPosition(0);
    return values;
}

void SetCameraCalibration(dng_negative& negative, const CameraProfileValues& values, const float calibration[3]) {
    const float refR = values.mCalibrationR, refG = 1.0f, refB = values.mCalibrationB;
    if (!(refR > 0.0f && refG > 0.0f && refB > 0.0f)) return;
    if (!(calibration[0] > 0.0f && calibration[1] > 0.0f && calibration[2] > 0.0f)) return;
    const float q[3] = {refR / calibration[0], refG / calibration[1], refB / calibration[2]};
    // A damaged file's tiny multiplier gives a quotient that is not finite or
    // does not fit the tag's numerator over 10000: no calibration then.
    for (float x : q)
        if (!std::isfinite(x) || std::fabs(double(x) * 10000.0) + 0.5 > 2147483647.0) return;
    const dng_matrix_3by3 m(q[0], q[1], q[2]);
    negative.SetCameraCalibrationSignature(kAdobeCalibrationSignature);
    negative.SetCameraCalibration1(m);
    negative.SetCameraCalibration2(m);
}

StatusCode AddCameraProfile(dng_negative& negative, dng_stream& stream) {
    auto profile = std::make_unique<dng_camera_profile>();
    if (!profile->ParseExtended(stream) || !profile->IsValid(3)) return kStatusNoCameraProfile;
    // The own files carry no signature; both families then take the calibration.
    profile->SetProfileCalibrationSignature(kAdobeCalibrationSignature);
    profile->ClearFingerprint();
    const dng_string name = profile->Name();
    negative.ClearProfiles();
    negative.AddProfile(std::move(profile));
    negative.SetAsShotProfileName(name.Get());
    return 0;
}
