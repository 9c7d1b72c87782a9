#include "dng/dng_negative_builder.h"

#include <strings.h>
#include <wx/filename.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "core/exception_status.h"
#include "camera/dng_buffer_image.h"
#include "camera/dng_host.h"
#include "dng/camera_profiles.h"
#include "dng/dng_levels.h"
#include "dng/dng_output_file.h"
#include "dng/dng_writer.h"
#include "platform/dngsdk/dng_metadata.h"
#include "platform/dngsdk/dng_negative.h"
#include "dng/previews.h"
#include "dng/rgb_packing.h"
#include "platform/dngsdk/dng_preview.h"
#include "prims/core/prim_core.h"

#include "dng/lens_opcodes.h"

namespace {

thread_local std::function<void()> tImageWritten;

// Lens models as opcodes for the reading application.
void AddLensOpcodeStep(dng_negative& negative, const RawImageContext& context, bool distortion,
                       bool chromaticAberration, bool vignetting) {
    AddLensOpcodes(negative, context.mLensWarpModel, context.mLensVignetteModel, distortion, chromaticAberration,
                   vignetting, LensModelImage{context.mOutputWidth, context.mOutputHeight});
}

void PutBig32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The makernote as DNGPrivateData: "Adobe", "MakN", its length + 6, its
// byte order and its offset in the raw file, then the bytes.
std::unique_ptr<dng_memory_block> MakernoteBlock(dng_host& host, const RawImageContext& context) {
    const uint64_t length = context.mMakernoteLength;
    if (length > 0xFFFFFFFFull - 20) return nullptr;
    std::unique_ptr<dng_memory_block> block;
    try {
        block = host.Allocate(uint32_t(length + 20));
    } catch (...) {
        return nullptr;
    }
    if (!block || !block->Buffer()) return nullptr;
    uint8_t* p = block->Buffer_uint8();
    std::memcpy(p, "Adobe", 6);
    std::memcpy(p + 6, "MakN", 4);
    PutBig32(p + 10, uint32_t(length + 6));
    std::memcpy(p + 14, &context.mMakernoteByteOrder, 2);
    PutBig32(p + 16, uint32_t(context.mMakernoteOffset));
    std::memcpy(p + 20, context.mMakernote, length);
    return block;
}

dng_urational Hundredths(int32_t v) { return dng_urational(uint32_t(v < 0 ? 0 : v), 100); }

int32_t SharpnessFromChoice(int32_t choice, int32_t model) {
    switch (choice) {
        case 1: return model;
        case 2: return 100;
        case 3: return 125;
        case 4: return 150;
        case 5: return 175;
        default: return choice <= 0 ? 0 : 200;
    }
}

int32_t NoiseFromChoice(int32_t choice, int32_t model) {
    switch (choice) {
        case 1: return model;
        case 2: return 50;
        case 3: return 75;
        case 4: return 100;
        case 5: return 200;
        default: return choice <= 0 ? 0 : 300;
    }
}

}  // namespace

DngCameraNames ChooseDngCameraNames(const RawImageContext& context) {
    DngCameraNames names;
    char name[128] = {};
    const char* model = context.mCameraModel;
    const char* normalised = context.mCameraName;
    const char* modelOverride = context.mModelOverride;
    if (context.mMakeOverride[0]) {
        const char* m = modelOverride[0] ? modelOverride : normalised[0] ? normalised : model;
        std::snprintf(name, sizeof name, "%s %s", context.mMakeOverride, m);
    } else if (strncasecmp(context.mCameraMake, "canon", 5) == 0) {
        if (modelOverride[0]) {
            std::snprintf(name, sizeof name, "Canon %s", modelOverride);
        } else if (normalised[0]) {
            std::snprintf(name, sizeof name, "Canon %s", normalised);
            names.mLocal = model;
        } else {
            std::snprintf(name, sizeof name, "Canon %s", model);
        }
    }
    names.mModel = name;
    if (names.mLocal == names.mModel) names.mLocal.clear();
    return names;
}

namespace {

// No abort sniffer: a cancel never interrupts the writing of a DNG.
void ConfigureWriterHost(kv_dng_host& host) {
    host.SetNeedsMeta(true);
    host.SetNeedsImage(true);
    host.SetForPreview(false);
    host.SetMinimumSize(0);
    host.SetPreferredSize(0);
    host.SetMaximumSize(0);
    host.SetCropFactor(1.0);
    host.SetSaveDNGVersion(dngVersion_1_4_0_0);
    host.SetSaveLinearDNG(false);
    host.SetKeepOriginalFile(false);
}

// The stage-1 image over the engine's buffer (packed bytes or 16-bit
// samples), and the negative that holds it.
std::unique_ptr<dng_negative> MakeNegative(dng_host& host, const RawImageContext& context, bool packed,
                                           uint64_t rowBytes) {
    const dng_rect bounds{int64(context.mOutputHeight), int64(context.mOutputWidth)};
    std::unique_ptr<dng_image> stage1;
    if (packed) {
        stage1 = std::make_unique<kv_dng_buffer_image>(bounds, 3, ttByte, context.mRgb, int32(rowBytes), false);
    } else {
        stage1 = std::make_unique<kv_dng_buffer_image>(bounds, 3, ttShort, context.mRgb, 0, false);
    }
    std::unique_ptr<dng_negative> negative = host.Make_dng_negative();
    negative->Initialize();
    negative->SetStage1Image(std::move(stage1));
    return negative;
}

// Camera identity, the raw file's name, the colour layout and the crops.
void SetIdentityAndCrop(dng_negative& negative, const RawImageContext& context, const wxFileName& input) {
    const DngCameraNames names = ChooseDngCameraNames(context);
    negative.SetModelName(names.mModel.c_str());
    if (!names.mLocal.empty()) negative.SetLocalName(names.mLocal.c_str());
    negative.SetOriginalRawFileName(input.GetFullName().utf8_string().c_str());

    negative.SetColorChannels(3);
    negative.SetColorKeys(colorKeyRed, colorKeyGreen, colorKeyBlue);
    negative.SetDefaultScale(dng_urational(1, 1), dng_urational(1, 1));
    negative.SetDefaultCropOrigin(dng_urational(context.mDefaultCropLeft, 1),
                                  dng_urational(context.mDefaultCropTop, 1));
    negative.SetDefaultCropSize(dng_urational(context.mDefaultCropWidth, 1),
                                dng_urational(context.mDefaultCropHeight, 1));
    const uint32_t* aspect = context.mAspectCrop;  // top, left, bottom, right
    if (aspect[2] != 0 && aspect[3] != 0) {
        const uint32_t h = context.mDefaultCropHeight, w = context.mDefaultCropWidth;
        negative.SetDefaultUserCrop(dng_urational(aspect[0], h), dng_urational(aspect[1], w),
                                    dng_urational(aspect[2], h), dng_urational(aspect[3], w));
    }
}

// AsShotNeutral. A multiplier that is not finite and positive would write a
// neutral that readers divide by.
void SetAsShotNeutral(dng_negative& negative, RawImageContext& context) {
    dng_vector neutral(3);
    for (uint32_t i = 0; i < 3; ++i) {
        float& m = context.mAsShotWhiteBalance[i];
        if (!(std::isfinite(m) && m > 0.0f)) m = 1.0f;
        neutral[i] = real64(1.0f / m);
    }
    negative.SetCameraNeutral(neutral);
}

// The camera profile, calibration and the baseline values.
StatusCode SetProfileAndBaselines(dng_host& host, dng_negative& negative, const RawImageContext& context,
                                  int32_t profileType, int32_t sharpnessChoice, int32_t noiseChoice,
                                  int32_t noiseReductionApplied) {
    dng_memory_stream profileStream(host.Allocator(), nullptr, 64 * 1024);
    const CameraProfileValues values =
        ChooseCameraProfile(context.mCameraMake, context.mCanonModelId, context.mIso, profileType, profileStream);
    SetCameraCalibration(negative, values, context.mWhiteBalance2);
    dng_vector balance(3);
    for (uint32_t i = 0; i < 3; ++i) balance[i] = context.mAnalogBalance[i];
    negative.SetAnalogBalance(balance);
    negative.SetBaselineExposure(dng_srational(RoundHalfAwayToInt32(100.0 * values.mBaselineExposure), 100));
    if (values.mShadowScaleDenominator != 0) {
        const real64 ratio = real64(values.mShadowScaleNumerator) / real64(values.mShadowScaleDenominator);
        if (ratio > 0.0 && ratio <= 1.0)
            negative.SetShadowScale(dng_urational(values.mShadowScaleNumerator, values.mShadowScaleDenominator));
    }
    negative.SetBaselineSharpness(Hundredths(SharpnessFromChoice(sharpnessChoice, values.mSharpness)));
    negative.SetBaselineNoise(Hundredths(NoiseFromChoice(noiseChoice, values.mNoise)));
    negative.SetBestQualityScale(dng_urational(1, 1));
    negative.SetAntiAliasStrength(dng_urational(1, 1));
    negative.SetLinearResponseLimit(dng_urational(100, 100));
    int32_t applied = noiseReductionApplied;
    if (applied >= 101) {
        negative.SetChromaBlurRadius(dng_urational(0, 1));
        applied -= 101;
    } else {
        negative.SetChromaBlurRadius(dng_urational(0, 0));
    }
    negative.SetNoiseReductionApplied(applied > 0 ? dng_urational(uint32_t(applied), 100) : dng_urational(0, 100));
    return AddCameraProfile(negative, profileStream);
}

// The embedded XMP (the packet is released once handed over), the camera
// profile's name, the makernote and the orientation.
std::unique_ptr<dng_metadata> MakeMetadata(dng_host& host, dng_negative& negative, RawImageContext& context,
                                           int32_t profileType, bool embedXmp,
                                           std::unique_ptr<dng_memory_block> privateData) {
    std::unique_ptr<dng_metadata> metadata = host.Make_dng_metadata();
    if (embedXmp && !context.mXmpPacket.empty() && context.mXmpPacket.size() <= 0xFFFFFFFFu)
        metadata->SetEmbeddedXMP(context.mXmpPacket.data(), uint32_t(context.mXmpPacket.size()));
    dng_xmp& xmp = metadata->GetXMP();
    if (profileType != 2 && !xmp.Exists(XMP_NS_CRS, "CameraProfile")) {
        xmp.Remove(XMP_NS_CRS, "CameraProfileDigest");
        xmp.SetString(XMP_NS_CRS, "CameraProfile", negative.AsShotProfileName());
    }
    // Make and Model identify the camera to every reader (UniqueCameraModel
    // alone does not), so they stay when the metadata options drop the rest.
    if (!xmp.Exists(XMP_NS_TIFF, "Make") && context.mCameraMake[0]) {
        dng_string make, model;
        make.Set_SystemEncoding(context.mCameraMake);
        model.Set_SystemEncoding(context.mCameraModel);
        xmp.SetString(XMP_NS_TIFF, "Make", make);
        if (!xmp.Exists(XMP_NS_TIFF, "Model") && model.NotEmpty()) xmp.SetString(XMP_NS_TIFF, "Model", model);
    }
    context.mXmpPacket.clear();
    context.mXmpPacket.shrink_to_fit();
    if (privateData) negative.SetPrivateData(std::move(privateData));

    const uint32_t v = context.mOrientation;
    const uint32_t orientation = v >= 1 && v <= 8 ? v : 1;
    metadata->SetBaseOrientation(dng_orientation::TIFFtoDNG(orientation));
    dng_string orientationText;
    orientationText.Set_ASCII(std::to_string(orientation).c_str());
    xmp.SetString(XMP_NS_TIFF, "Orientation", orientationText);
    return metadata;
}

// The file, written under a temporary name and given its own only when
// complete; outputPath becomes the name written. Between the two, written
// runs: nothing here reads the negative, the metadata or the previews after
// it.
StatusCode WriteAndCommit(dng_host& host, const wxFileName& output, bool overwrite, const dng_negative& negative,
                          const dng_metadata& metadata, const dng_preview_list* previewList, uint32_t kind,
                          uint32_t bits, RawImageContext& context, uint64_t byteCount, wxString& outputPath,
                          const std::function<void()>& written) {
    DngOutputFile file;
    if (const StatusCode status = file.Create(output.GetFullPath().utf8_string(), overwrite); status != 0)
        return status;
    try {
        kv_dng_image_writer writer;
        writer.WriteDngFile(host, file.Stream(), negative, metadata, previewList, dngVersion_1_1_0_0,
                            dngVersion_1_4_0_0, kind == 0, uint8(bits), uint8(kind), context.mRgb, uint32(byteCount));
    } catch (...) {
        return StatusOfCurrentException(kStatusOutputWriteFailed);
    }
    written();
    std::string name;
    if (const StatusCode status = file.Commit(name); status != 0) {
        if (file.FailedNameError() != 0)
            context.mFileFailure = {file.FailedName(), std::strerror(file.FailedNameError())};
        return status;
    }
    outputPath = wxString::FromUTF8(name.c_str());
    return 0;
}

}  // namespace

StatusCode BuildAndWriteDng(const wxString& inputPath, wxString& outputPath, RawImageContext& context,
                            int32_t profileType, int32_t bits, int32_t compressionKind, bool distortionOpcode,
                            bool chromaticAberrationOpcode, bool vignettingOpcode, int32_t sharpnessChoice,
                            int32_t noiseChoice, int32_t noiseReductionApplied, bool embedXmpExif, bool keepMakernote,
                            bool embedXmpIptc, int32_t previewSize, int32_t previewQuality, bool overwrite) {
    std::function<void()> imageWritten;
    imageWritten.swap(tImageWritten);
    if (!context.mRgb) return kStatusOutOfMemory;

    // The depth decides the packing, the table and the encoders: anything
    // they cannot all serve is refused before a file is touched.
    uint32_t b = uint32_t(bits) & 0xFF;
    if (b == 0) b = context.mRawBitsPerSample;
    const uint32_t kind = uint32_t(compressionKind) & 0xFF;
    if (b < 1 || b > 16) return kStatusUnsupportedBits;
    if ((kind == 3 || kind == 4) && b != 8 && b != 16) return kStatusUnsupportedBits;
    const int32_t previews = previewSize;

    // Absolute paths.
    wxFileName input(inputPath);
    input.MakeAbsolute();
    wxFileName output(outputPath);
    output.MakeAbsolute();

    kv_dng_host host;
    ConfigureWriterHost(host);

    // The makernote.
    std::unique_ptr<dng_memory_block> privateData;
    if (keepMakernote && context.mMakernoteOffset > 0 && context.mMakernoteLength != 0 && context.mMakernote) {
        context.mMakernotePrefixLength = 20;
        privateData = MakernoteBlock(host, context);
        if (!privateData) return kStatusOutOfMemory;
    }

    // Row bytes, in 64 bits: an image the writer's 32-bit count cannot
    // hold would make a file of 4 GiB or more.
    const uint32_t width = context.mOutputWidth;
    const uint32_t height = context.mOutputHeight;
    const uint64_t rowBytes = PackedRowBytes(width, b);
    const uint64_t byteCount = rowBytes * height;
    if (byteCount > 0xFFFFFFFFull) return kStatusOutputWriteFailed;

    // Packing, where the previews do not need the 16-bit image.
    bool packed = false;
    if ((kind == 0 || kind == 3 || kind == 4) && b <= 15 && (previews == 0 || b == 8)) {
        const StatusCode status = PackRgbRows(context.mRgb, width, height, b);
        if (status != 0) return status;
        packed = true;
    }

    std::unique_ptr<dng_negative> negative = MakeNegative(host, context, packed, rowBytes);
    SetIdentityAndCrop(*negative, context, input);
    if (const StatusCode status = SetDngLevels(*negative, context, b); status != 0) return status;
    SetAsShotNeutral(*negative, context);
    if (const StatusCode status = SetProfileAndBaselines(host, *negative, context, profileType, sharpnessChoice,
                                                         noiseChoice, noiseReductionApplied);
        status != 0)
        return status;
    std::unique_ptr<dng_metadata> metadata =
        MakeMetadata(host, *negative, context, profileType, embedXmpExif || embedXmpIptc, std::move(privateData));

    // Lens opcodes and previews.
    AddLensOpcodeStep(*negative, context, distortionOpcode, chromaticAberrationOpcode, vignettingOpcode);
    std::unique_ptr<dng_preview_list> previewList;
    if (previews != 0) {
        previewList = std::make_unique<dng_preview_list>();
        if (const StatusCode status =
                BuildDngPreviews(host, *negative, context, previewSize, previewQuality, int32_t(kind), b, *previewList);
            status != 0)
            return status;
    }

    // Once the rows are in the file, the negative's copy of the image, its
    // previews and its metadata go while the file is synced, and so may
    // whatever the caller hooked on.
    const auto written = [&] {
        previewList.reset();
        metadata.reset();
        negative.reset();
        if (imageWritten) imageWritten();
    };
    return WriteAndCommit(host, output, overwrite, *negative, *metadata, previewList.get(), kind, b, context, byteCount,
                          outputPath, written);
}

void CallOnceImageWrittenInNextSave(std::function<void()> hook) { tImageWritten = std::move(hook); }
