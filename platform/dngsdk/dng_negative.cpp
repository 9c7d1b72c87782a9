#include "platform/dngsdk/dng_negative.h"

#include <algorithm>
#include <cmath>

#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_metadata.h"

dng_negative::dng_negative(dng_host& host) : fHost(host) {}

dng_negative::~dng_negative() = default;

void dng_negative::Initialize() {}

void dng_negative::SetStage1Image(std::unique_ptr<dng_image> image) {
    fStage1Image = std::move(image);
    if (fLinearizationInfo && fStage1Image) fLinearizationInfo->fActiveArea = fStage1Image->Bounds();
}

const dng_image& dng_negative::RawImage() const {
    if (!fStage1Image) ThrowDngError(kDngErrorGeneral, "dng_negative::RawImage with no raw image");
    return *fStage1Image;
}

void dng_negative::SetColorChannels(uint32 channels) {
    if (channels < 1 || channels > kMaxColorPlanes) ThrowDngError(kDngErrorGeneral, "Bad colour channel count");
    fColorChannels = channels;
}

void dng_negative::SetColorKeys(ColorKeyCode c0, ColorKeyCode c1, ColorKeyCode c2, ColorKeyCode c3) {
    fColorKeys[0] = c0;
    fColorKeys[1] = c1;
    fColorKeys[2] = c2;
    fColorKeys[3] = c3;
}

void dng_negative::SetDefaultScale(const dng_urational& h, const dng_urational& v) {
    fDefaultScaleH = h;
    fDefaultScaleV = v;
    UpdateDerivedSizes();
}

void dng_negative::SetBestQualityScale(const dng_urational& scale) {
    fBestQualityScale = scale;
    UpdateDerivedSizes();
}

void dng_negative::SetDefaultCropOrigin(const dng_urational& h, const dng_urational& v) {
    fDefaultCropOriginH = h;
    fDefaultCropOriginV = v;
}

void dng_negative::SetDefaultCropSize(const dng_urational& h, const dng_urational& v) {
    fDefaultCropSizeH = h;
    fDefaultCropSizeV = v;
    UpdateDerivedSizes();
}

void dng_negative::SetDefaultUserCrop(const dng_urational& t, const dng_urational& l, const dng_urational& b,
                                      const dng_urational& r) {
    fDefaultUserCrop[0] = t;
    fDefaultUserCrop[1] = l;
    fDefaultUserCrop[2] = b;
    fDefaultUserCrop[3] = r;
}

namespace {

// Add 0.5 and truncate; negatives (and NaN) give 0.
int32 RoundSize(real64 x) { return int32(std::min<uint32>(RoundHalfUpToUint32(x), 0x7FFFFFFF)); }

}  // namespace

void dng_negative::UpdateDerivedSizes() {
    // The readers' original-size formulas, evaluated in the same order, so
    // that the stored originals equal what they compute and none is written.
    const real64 cropH = fDefaultCropSizeH.As_real64();
    const real64 cropV = fDefaultCropSizeV.As_real64();
    const real64 scaleH = fDefaultScaleH.As_real64();
    const real64 scaleV = fDefaultScaleV.As_real64();
    const real64 q = fBestQualityScale.As_real64();
    const int32 finalH = RoundSize(cropH * scaleH);
    const int32 finalV = RoundSize(cropV * scaleH * scaleV / scaleH);
    const int32 bestH = RoundSize(q * scaleH * cropH);
    const int32 bestV = RoundSize(q * scaleH * cropV * scaleV / scaleH);
    fDefaultFinalSize = dng_point(finalV, finalH);
    fBestQualityFinalSize = dng_point(bestV, bestH);
    fOriginalDefaultFinalSize = fDefaultFinalSize;
    fOriginalBestQualityFinalSize = fBestQualityFinalSize;
    fOriginalDefaultCropSizeH = fDefaultCropSizeH;
    fOriginalDefaultCropSizeV = fDefaultCropSizeV;
}

dng_linearization_info& dng_negative::NeedLinearizationInfo() {
    if (!fLinearizationInfo) {
        fLinearizationInfo = std::make_unique<dng_linearization_info>();
        if (fStage1Image) fLinearizationInfo->fActiveArea = fStage1Image->Bounds();
    }
    return *fLinearizationInfo;
}

void dng_negative::SetBlackLevel(real64 black, int32 plane) {
    dng_linearization_info& info = NeedLinearizationInfo();
    info.fBlackLevelRepeatRows = 1;
    info.fBlackLevelRepeatCols = 1;
    for (uint32 p = 0; p < kMaxColorPlanes; ++p)
        if (plane < 0 || uint32(plane) == p) info.fBlackLevel[0][0][p] = black;
}

void dng_negative::SetWhiteLevel(uint32 white, int32 plane) {
    dng_linearization_info& info = NeedLinearizationInfo();
    for (uint32 p = 0; p < kMaxColorPlanes; ++p)
        if (plane < 0 || uint32(plane) == p) info.fWhiteLevel[p] = white;
}

void dng_negative::SetLinearization(std::unique_ptr<dng_memory_block> table) {
    NeedLinearizationInfo().fLinearizationTable = std::move(table);
}

void dng_negative::SetCameraNeutral(const dng_vector& neutral) {
    const real64 largest = neutral.MaxEntry();
    if (neutral.IsEmpty() || !(largest > 0.0)) {
        fCameraNeutral.Clear();
        return;
    }
    dng_vector n = neutral;
    n.Scale(1.0 / largest);
    n.Round(6);
    fCameraNeutral = n;
}

void dng_negative::SetAnalogBalance(const dng_vector& balance) {
    const real64 smallest = balance.MinEntry();
    if (balance.IsEmpty() || !(smallest > 0.0)) {
        fAnalogBalance.Clear();
        return;
    }
    dng_vector b = balance;
    b.Scale(1.0 / smallest);
    b.Round(6);
    fAnalogBalance = b;
}

real64 dng_negative::AnalogBalance(uint32 channel) const {
    return channel < fAnalogBalance.Count() ? fAnalogBalance[channel] : 1.0;
}

void dng_negative::SetCameraCalibration1(const dng_matrix& m) {
    fCameraCalibration1 = m;
    fCameraCalibration1.Round(4);
}

void dng_negative::SetCameraCalibration2(const dng_matrix& m) {
    fCameraCalibration2 = m;
    fCameraCalibration2.Round(4);
}

void dng_negative::ClearProfiles() { fProfiles.clear(); }

void dng_negative::AddProfile(std::unique_ptr<dng_camera_profile> profile) {
    if (profile) fProfiles.push_back(std::move(profile));
}

const dng_camera_profile* dng_negative::CameraProfileToEmbed(const dng_metadata&) const {
    if (fProfiles.empty()) return nullptr;
    for (const auto& p : fProfiles)
        if (fAsShotProfileName.NotEmpty() && p->Name() == fAsShotProfileName) return p.get();
    return fProfiles.front().get();
}

dng_orientation dng_negative::ComputeOrientation(const dng_metadata& metadata) const {
    return metadata.BaseOrientation();
}

void dng_negative::SetTransparencyMask(std::unique_ptr<dng_image> mask, uint32 bitDepth) {
    fTransparencyMask = std::move(mask);
    fTransparencyMaskBitDepth = bitDepth;
}
