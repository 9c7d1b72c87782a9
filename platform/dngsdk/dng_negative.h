// The negative: the stage-1 image and everything the writer needs to describe
// it (camera identity, crop, levels, colour, baseline values, profiles,
// opcodes, private data).
#pragma once

#include <memory>
#include <vector>

#include "platform/dngsdk/dng_image.h"
#include "platform/dngsdk/dng_matrix.h"
#include "platform/dngsdk/dng_opcodes.h"
#include "platform/dngsdk/dng_orientation.h"
#include "platform/dngsdk/dng_string.h"
#include "platform/dngsdk/dng_tiff_tags.h"

class dng_camera_profile;
class dng_host;
class dng_metadata;

// CFA colours of the colour keys.
enum ColorKeyCode : uint8 {
    colorKeyRed = 0,
    colorKeyGreen = 1,
    colorKeyBlue = 2,
    colorKeyCyan = 3,
    colorKeyMagenta = 4,
    colorKeyYellow = 5,
    colorKeyWhite = 6,
};

// Linearisation and levels of the stage-1 image.
class dng_linearization_info {
public:
    static constexpr uint32 kMaxBlackPattern = 8;

    dng_rect fActiveArea;
    uint32 fMaskedAreaCount = 0;
    dng_rect fMaskedArea[4];
    std::unique_ptr<dng_memory_block> fLinearizationTable;  // 16-bit entries
    uint32 fBlackLevelRepeatRows = 1;
    uint32 fBlackLevelRepeatCols = 1;
    // The denominator black levels are written with; 0 chooses one per value.
    uint32 fBlackDenom = 0;
    real64 fBlackLevel[kMaxBlackPattern][kMaxBlackPattern][kMaxColorPlanes] = {};
    std::vector<real64> fBlackDeltaH;
    std::vector<real64> fBlackDeltaV;
    real64 fWhiteLevel[kMaxColorPlanes] = {65535.0, 65535.0, 65535.0, 65535.0};
};

// The CFA layout of mosaic data; the program's negatives have none.
class dng_mosaic_info {
public:
    dng_point fCFAPatternSize;
    uint8 fCFAPattern[8][8] = {};
    uint32 fColorPlanes = 3;
    uint8 fCFAPlaneColor[kMaxColorPlanes] = {0, 1, 2, 3};
    uint32 fCFALayout = 1;
    uint32 fBayerGreenSplit = 0;
};

enum RawImageStageEnum : uint32 {
    rawImageStageNone = 0,
    rawImageStagePreOpcode1,
    rawImageStagePostOpcode1,
    rawImageStagePostOpcode2,
    rawImageStagePreOpcode3,
    rawImageStagePostOpcode3,
};

class dng_negative {
public:
    // Made by dng_host::Make_dng_negative; Initialize before use.
    explicit dng_negative(dng_host& host);
    dng_negative(const dng_negative&) = delete;
    dng_negative& operator=(const dng_negative&) = delete;
    virtual ~dng_negative();

    virtual void Initialize();
    dng_host& Host() const { return fHost; }

    // The stage-1 image; the negative owns it.
    void SetStage1Image(std::unique_ptr<dng_image> image);
    const dng_image* Stage1Image() const { return fStage1Image.get(); }
    // The image the writer stores: the stage-1 image. Without one: 100000
    // "dng_negative::RawImage with no raw image".
    const dng_image& RawImage() const;
    // Stage 2: the stage-1 image through the LinearizationTable, the black
    // level subtracted and scaled by the white level to 16 bits, as an area
    // task on the host. Unsigned 8 or 16-bit stage-1 data with a 1 x 1 black
    // level and no black deltas; anything else throws 100000.
    void BuildStage2Image(dng_host& host);
    const dng_image* Stage2Image() const { return fStage2Image.get(); }
    // Stage 3 from the stage-2 image: linear raw data need no demosaic, so it
    // is stage 2 itself (srcPlane -1: every plane). Mosaic data or a missing
    // stage 2 throw 100000.
    void BuildStage3Image(dng_host& host, int32 srcPlane = -1);
    const dng_image* Stage3Image() const { return fStage3Image; }
    // Whether processed raw data would have to be saved: none, as the stage-1
    // image is the stored one. A test hook makes it answer otherwise.
    RawImageStageEnum RawImageStage() const { return fRawImageStage; }
    void SetRawImageStageForTesting(RawImageStageEnum stage) { fRawImageStage = stage; }

    // Camera identity.
    void SetModelName(const char* name) { fModelName.Set_ASCII(name); }
    const dng_string& ModelName() const { return fModelName; }
    void SetLocalName(const char* name) { fLocalName.Set_UTF8(name); }
    const dng_string& LocalName() const { return fLocalName; }
    void SetOriginalRawFileName(const char* name) { fOriginalRawFileName.Set_UTF8(name); }
    const dng_string& OriginalRawFileName() const { return fOriginalRawFileName; }

    // Colour layout.
    void SetColorChannels(uint32 channels);
    uint32 ColorChannels() const { return fColorChannels; }
    void SetColorKeys(ColorKeyCode c0, ColorKeyCode c1, ColorKeyCode c2, ColorKeyCode c3 = colorKeyWhite);
    ColorKeyCode ColorKey(uint32 i) const { return fColorKeys[i]; }

    // Scale and crop; every change re-derives the default final size, the
    // best-quality size and the three original sizes, so that none of the
    // original-size tags differs from what a reader computes.
    void SetDefaultScale(const dng_urational& h, const dng_urational& v);
    const dng_urational& DefaultScaleH() const { return fDefaultScaleH; }
    const dng_urational& DefaultScaleV() const { return fDefaultScaleV; }
    void SetBestQualityScale(const dng_urational& scale);
    const dng_urational& BestQualityScale() const { return fBestQualityScale; }
    void SetDefaultCropOrigin(const dng_urational& h, const dng_urational& v);
    const dng_urational& DefaultCropOriginH() const { return fDefaultCropOriginH; }
    const dng_urational& DefaultCropOriginV() const { return fDefaultCropOriginV; }
    void SetDefaultCropSize(const dng_urational& h, const dng_urational& v);
    const dng_urational& DefaultCropSizeH() const { return fDefaultCropSizeH; }
    const dng_urational& DefaultCropSizeV() const { return fDefaultCropSizeV; }
    // Fractions of the default crop: top, left, bottom, right.
    void SetDefaultUserCrop(const dng_urational& t, const dng_urational& l, const dng_urational& b,
                            const dng_urational& r);
    const dng_urational* DefaultUserCrop() const { return fDefaultUserCrop; }

    // Derived sizes (width, height) and the stored original sizes.
    dng_point DefaultFinalSize() const { return fDefaultFinalSize; }
    dng_point BestQualityFinalSize() const { return fBestQualityFinalSize; }
    dng_point OriginalDefaultFinalSize() const { return fOriginalDefaultFinalSize; }
    dng_point OriginalBestQualityFinalSize() const { return fOriginalBestQualityFinalSize; }
    const dng_urational& OriginalDefaultCropSizeH() const { return fOriginalDefaultCropSizeH; }
    const dng_urational& OriginalDefaultCropSizeV() const { return fOriginalDefaultCropSizeV; }
    void SetOriginalDefaultFinalSize(const dng_point& size) { fOriginalDefaultFinalSize = size; }
    void SetOriginalBestQualityFinalSize(const dng_point& size) { fOriginalBestQualityFinalSize = size; }
    void SetOriginalDefaultCropSize(const dng_urational& h, const dng_urational& v) {
        fOriginalDefaultCropSizeH = h;
        fOriginalDefaultCropSizeV = v;
    }

    // Levels and linearisation. Plane -1 sets every plane.
    void SetBlackLevel(real64 black, int32 plane = -1);
    void SetWhiteLevel(uint32 white, int32 plane = -1);
    void SetLinearization(std::unique_ptr<dng_memory_block> table);
    const dng_linearization_info* GetLinearizationInfo() const { return fLinearizationInfo.get(); }
    dng_linearization_info& NeedLinearizationInfo();

    // Scaled so that the largest entry is 1, rounded to 6 decimals (half away
    // from zero); cleared when the largest entry is not positive.
    void SetCameraNeutral(const dng_vector& neutral);
    void ClearCameraNeutral() { fCameraNeutral.Clear(); }
    bool HasCameraNeutral() const { return fCameraNeutral.NotEmpty(); }
    const dng_vector& CameraNeutral() const { return fCameraNeutral; }
    void SetCameraWhiteXY(const dng_point_real64& xy) { fCameraWhiteXY = xy; }
    const dng_point_real64& CameraWhiteXY() const { return fCameraWhiteXY; }

    // Scaled so that the smallest entry is 1, rounded to 6 decimals; cleared
    // when the smallest entry is not positive.
    void SetAnalogBalance(const dng_vector& balance);
    const dng_vector& AnalogBalance() const { return fAnalogBalance; }
    // 1 for channels beyond the balance's own count.
    real64 AnalogBalance(uint32 channel) const;

    // Rounded to 4 decimals.
    void SetCameraCalibration1(const dng_matrix& m);
    void SetCameraCalibration2(const dng_matrix& m);
    const dng_matrix& CameraCalibration1() const { return fCameraCalibration1; }
    const dng_matrix& CameraCalibration2() const { return fCameraCalibration2; }
    void SetCameraCalibrationSignature(const char* s) { fCameraCalibrationSignature.Set_UTF8(s); }
    const dng_string& CameraCalibrationSignature() const { return fCameraCalibrationSignature; }

    // Baseline values, as rationals.
    void SetBaselineExposure(const dng_srational& x) { fBaselineExposure = x; }
    const dng_srational& BaselineExposureR() const { return fBaselineExposure; }
    void SetShadowScale(const dng_urational& x) { fShadowScale = x; }
    const dng_urational& ShadowScaleR() const { return fShadowScale; }
    void SetBaselineSharpness(const dng_urational& x) { fBaselineSharpness = x; }
    const dng_urational& BaselineSharpnessR() const { return fBaselineSharpness; }
    void SetBaselineNoise(const dng_urational& x) { fBaselineNoise = x; }
    const dng_urational& BaselineNoiseR() const { return fBaselineNoise; }
    void SetAntiAliasStrength(const dng_urational& x) { fAntiAliasStrength = x; }
    const dng_urational& AntiAliasStrengthR() const { return fAntiAliasStrength; }
    void SetLinearResponseLimit(const dng_urational& x) { fLinearResponseLimit = x; }
    const dng_urational& LinearResponseLimitR() const { return fLinearResponseLimit; }
    void SetChromaBlurRadius(const dng_urational& x) { fChromaBlurRadius = x; }
    const dng_urational& ChromaBlurRadiusR() const { return fChromaBlurRadius; }
    void SetNoiseReductionApplied(const dng_urational& x) { fNoiseReductionApplied = x; }
    const dng_urational& NoiseReductionAppliedR() const { return fNoiseReductionApplied; }
    void SetNoiseProfile(const dng_noise_profile& p) { fNoiseProfile = p; }
    const dng_noise_profile& NoiseProfile() const { return fNoiseProfile; }
    void SetColorimetricReference(uint32 x) { fColorimetricReference = x; }
    uint32 ColorimetricReference() const { return fColorimetricReference; }

    // Camera profiles; the negative owns them.
    void ClearProfiles();
    void AddProfile(std::unique_ptr<dng_camera_profile> profile);
    uint32 ProfileCount() const { return uint32(fProfiles.size()); }
    const dng_camera_profile& ProfileByIndex(uint32 i) const { return *fProfiles[i]; }
    // The profile to embed: the one named by AsShotProfileName, else the
    // first; null without profiles. Our metadata never names another.
    const dng_camera_profile* CameraProfileToEmbed(const dng_metadata& metadata) const;
    void SetAsShotProfileName(const char* name) { fAsShotProfileName.Set_UTF8(name); }
    const dng_string& AsShotProfileName() const { return fAsShotProfileName; }

    // DNGPrivateData, owned.
    void SetPrivateData(std::unique_ptr<dng_memory_block> block) { fPrivateData = std::move(block); }
    const dng_memory_block* PrivateData() const { return fPrivateData.get(); }

    dng_opcode_list& OpcodeList1() { return fOpcodeList1; }
    dng_opcode_list& OpcodeList2() { return fOpcodeList2; }
    dng_opcode_list& OpcodeList3() { return fOpcodeList3; }
    const dng_opcode_list& OpcodeList1() const { return fOpcodeList1; }
    const dng_opcode_list& OpcodeList2() const { return fOpcodeList2; }
    const dng_opcode_list& OpcodeList3() const { return fOpcodeList3; }

    // The metadata's base orientation: the negative adds none of its own.
    dng_orientation ComputeOrientation(const dng_metadata& metadata) const;

    // Test hooks: the program sets neither a transparency mask nor mosaic data.
    void SetTransparencyMask(std::unique_ptr<dng_image> mask, uint32 bitDepth = 0);
    const dng_image* TransparencyMask() const { return fTransparencyMask.get(); }
    const dng_image* RawTransparencyMask() const { return fTransparencyMask.get(); }
    uint32 RawTransparencyMaskBitDepth() const { return fTransparencyMaskBitDepth; }
    void SetMosaicInfo(std::unique_ptr<dng_mosaic_info> info) { fMosaicInfo = std::move(info); }
    const dng_mosaic_info* GetMosaicInfo() const { return fMosaicInfo.get(); }
    // Bits of 32-bit float raw data as stored (16, 24 or 32); 0 when unknown.
    uint32 RawFloatBitDepth() const { return fRawFloatBitDepth; }
    void SetRawFloatBitDepth(uint32 bits) { fRawFloatBitDepth = bits; }

private:
    void UpdateDerivedSizes();

    dng_host& fHost;
    std::unique_ptr<dng_image> fStage1Image;
    std::unique_ptr<dng_image> fStage2Image;
    const dng_image* fStage3Image = nullptr;  // the stage-2 image, not owned twice
    RawImageStageEnum fRawImageStage = rawImageStageNone;

    dng_string fModelName;
    dng_string fLocalName;
    dng_string fOriginalRawFileName;

    uint32 fColorChannels = 1;
    ColorKeyCode fColorKeys[kMaxColorPlanes] = {colorKeyRed, colorKeyGreen, colorKeyBlue, colorKeyWhite};

    dng_urational fDefaultScaleH{1, 1};
    dng_urational fDefaultScaleV{1, 1};
    dng_urational fBestQualityScale{1, 1};
    dng_urational fDefaultCropOriginH{0, 1};
    dng_urational fDefaultCropOriginV{0, 1};
    dng_urational fDefaultCropSizeH;
    dng_urational fDefaultCropSizeV;
    dng_urational fDefaultUserCrop[4] = {{0, 1}, {0, 1}, {1, 1}, {1, 1}};
    dng_point fDefaultFinalSize;
    dng_point fBestQualityFinalSize;
    dng_point fOriginalDefaultFinalSize;
    dng_point fOriginalBestQualityFinalSize;
    dng_urational fOriginalDefaultCropSizeH;
    dng_urational fOriginalDefaultCropSizeV;

    std::unique_ptr<dng_linearization_info> fLinearizationInfo;

    dng_vector fCameraNeutral;
    dng_point_real64 fCameraWhiteXY;
    dng_vector fAnalogBalance;
    dng_matrix fCameraCalibration1;
    dng_matrix fCameraCalibration2;
    dng_string fCameraCalibrationSignature;

    dng_srational fBaselineExposure{0, 100};
    dng_urational fShadowScale{1, 1};
    dng_urational fBaselineSharpness{1, 1};
    dng_urational fBaselineNoise{1, 1};
    dng_urational fAntiAliasStrength{1, 1};
    dng_urational fLinearResponseLimit{1, 1};
    dng_urational fChromaBlurRadius;
    dng_urational fNoiseReductionApplied;
    dng_noise_profile fNoiseProfile;
    uint32 fColorimetricReference = 0;

    std::vector<std::unique_ptr<dng_camera_profile>> fProfiles;
    dng_string fAsShotProfileName;
    std::unique_ptr<dng_memory_block> fPrivateData;

    dng_opcode_list fOpcodeList1;
    dng_opcode_list fOpcodeList2;
    dng_opcode_list fOpcodeList3;

    std::unique_ptr<dng_image> fTransparencyMask;
    uint32 fTransparencyMaskBitDepth = 0;
    std::unique_ptr<dng_mosaic_info> fMosaicInfo;
    uint32 fRawFloatBitDepth = 0;
};
