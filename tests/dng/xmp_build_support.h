// Calling the XMP builders as the raw loader does, from an options record or
// from explicit switches, on a raw file the test names.
#pragma once

#include <wx/string.h>

#include <cstdio>
#include <string>

#include "app/conversion_options.h"
#include "raw/xmp_metadata.h"
#include "raw/xmp_rewrite.h"
#include "core/raw_image_context.h"

struct XmpBuildSwitches {
    bool stripExif = false;
    wxString makeOverride, modelOverride;
    bool stripIptcXmp = false;
    bool stripCameraRawSettings = false;
    bool addKeywords = false;
    wxString keywords;
    bool zeroSharpness = false;
    bool zeroLuminanceSmoothing = false;
    bool zeroColorNoiseReduction = false;
    bool lateralCaApplied = false;
    bool vignetteApplied = false;
    bool profileFromPictureStyle = false;
};

// The loader's mapping from the options to the builders' arguments.
inline XmpBuildSwitches SwitchesFromOptions(const ZandrithConversionOptionsObject& o) {
    XmpBuildSwitches s;
    s.stripExif = !o.mPreserveExif;
    s.makeOverride = o.mOverwriteMake ? o.mMake : wxString();
    s.modelOverride = o.mOverwriteModel ? o.mModel : wxString();
    s.stripIptcXmp = !o.mPreserveIptcXmp;
    s.stripCameraRawSettings = !o.mPreserveAdobeCameraRawSettings;
    s.addKeywords = o.mAppendXmpKeywords && !o.mKeywords.empty();
    s.keywords = o.mAppendXmpKeywords ? o.mKeywords : wxString();
    s.zeroSharpness = o.mDisableLightroomSharpening;
    s.zeroLuminanceSmoothing = o.mDisableLightroomLuminanceNR;
    s.zeroColorNoiseReduction = o.mDisableLightroomColorNR;
    s.lateralCaApplied = o.mUseLensChromaticAberrationCorrection && o.mLensCorrectionsType != 2;
    s.vignetteApplied = o.mUseLensVignettingCorrection && o.mLensCorrectionsType != 2;
    s.profileFromPictureStyle = o.mTranslateFilmSimulationToCameraProfile;
    return s;
}

// The builder the loader would choose: the CMT blocks when CMT2 is recorded.
inline StatusCode BuildXmp(RawImageContext& c, const XmpBuildSwitches& s) {
    auto build = c.mCmt2Size != 0 ? BuildXmpFromCmtBlocks : BuildXmpFromTiffFile;
    return build(c, c.mXmpPacket, s.stripExif, s.makeOverride, s.modelOverride, s.stripIptcXmp,
                 s.stripCameraRawSettings, s.addKeywords, s.keywords, s.zeroSharpness, s.zeroLuminanceSmoothing,
                 s.zeroColorNoiseReduction, s.lateralCaApplied, s.vignetteApplied, s.profileFromPictureStyle);
}

// A context over the raw file at path, opened as the loader opens it.
class OpenRawFile {
public:
    explicit OpenRawFile(const std::string& path) {
        context.mPath = wxString::FromUTF8(path.c_str());
        context.mFile = std::fopen(path.c_str(), "rb");
        if (context.mFile) flockfile(context.mFile);
        if (context.mFile) bytes = FileBytes(context.mFile);
        context.mFileBytes = bytes.View();
    }
    ~OpenRawFile() {
        if (context.mFile) {
            funlockfile(context.mFile);
            std::fclose(context.mFile);
        }
    }
    OpenRawFile(const OpenRawFile&) = delete;
    OpenRawFile& operator=(const OpenRawFile&) = delete;

    FileBytes bytes;
    RawImageContext context;
};
