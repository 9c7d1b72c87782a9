// The per-model table of the embedded camera profiles: for every supported
// Canon model id its two profiles (the product's own, where the model has one,
// and the Adobe-family one), the bodies whose colour matrices they are made
// from, and the values a reader applies (baseline exposure and shadow scale by
// ISO, sharpness, noise, calibration reference). The profile generator and the
// profile choice both read it.
#pragma once

#include <cstddef>
#include <cstdint>

// One step of a function of the ISO: `value` up to and including `lastIso`.
// The steps of a function rise in lastIso; the last one ends at UINT32_MAX.
struct IsoStepValue {
    uint32_t lastIso;
    double value;
};
struct IsoStepNumerator {
    uint32_t lastIso;
    uint32_t numerator;  // over 2^30; 0: no ShadowScale in this range
};

constexpr int kMaxIsoSteps = 7;

struct CameraModelRecord {
    uint32_t modelId;
    // The body whose colour matrix the Adobe-family profile is made from.
    const char* adobeBody;
    const char* adobeProfileName;
    // The own profile: name and UniqueCameraModel ("Canon " + body); null
    // when the model has none. Its matrix is the profile camera's.
    const char* ownProfileName;
    const char* ownProfileCamera;
    int exposureSteps;
    IsoStepValue exposure[kMaxIsoSteps];
    int shadowSteps;  // 0: no ShadowScale at any ISO
    IsoStepNumerator shadow[kMaxIsoSteps];
    int32_t sharpness;  // hundredths
    int32_t noise;      // hundredths
    bool hasCalibration;
    float calibrationR;
    float calibrationB;
};

// The table, in rising model id.
extern const CameraModelRecord kCameraModelRecords[];
extern const size_t kCameraModelRecordCount;

// The record of a model id, or null.
const CameraModelRecord* FindCameraModelRecord(uint32_t modelId);

// The value of a step function at an ISO.
double ExposureAtIso(const CameraModelRecord& record, uint32_t iso);
uint32_t ShadowNumeratorAtIso(const CameraModelRecord& record, uint32_t iso);

// The defaults of a model that sets nothing.
constexpr int32_t kDefaultModelSharpness = 133;
constexpr int32_t kDefaultModelNoise = 100;
// Denominator of the ShadowScale numerators.
constexpr uint32_t kShadowScaleDenominator = 1u << 30;
// The calibration signature of the Adobe-family profiles, which every parsed
// profile and every camera calibration takes.
inline constexpr char kAdobeCalibrationSignature[] = "com.adobe";
// ProfileEmbedPolicy of the own profiles and of the Adobe-family ones.
constexpr uint32_t kOwnProfileEmbedPolicy = 1;
constexpr uint32_t kAdobeProfileEmbedPolicy = 0;
