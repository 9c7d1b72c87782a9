// Every option that shapes one conversion, as one flat value record. The
// application keeps the current one; every job gets its own copy.
#pragma once

#include <wx/string.h>

#include <cstdint>

struct ZandrithConversionOptionsObject {
    int32_t mRawProcessType = 0;  // 1 the second demosaic method, else the first
    bool mCombinePixelShift = true;
    int32_t mSharpeningLevel = 0;  // 1 off; 2, 3, 4 the strength rows; else the default row
    bool mDisableLightroomSharpening = true;
    int32_t mBaselineSharpnessFlag = 1;
    int32_t mLuminanceNoiseReductionLevel = 0;  // 1 off, 2 low, 0 and 3 medium, 4 high
    bool mDisableLightroomLuminanceNR = true;
    int32_t mColorNoiseReductionLevel = 0;  // as the luminance level
    bool mDisableLightroomColorNR = true;
    int32_t mBaselineNoiseFlag = 1;
    int32_t mLensCorrectionsType = 0;  // 0 opcodes for the reader, 1 applied here, 2 none
    bool mUseLensDistortionCorrection = true;
    bool mUseLensChromaticAberrationCorrection = true;
    bool mUseLensVignettingCorrection = true;
    int32_t mCameraProfileType = 0;
    int32_t mBitsPerSample = 0;    // 8, 10 or 16; 0 keeps the raw file's depth
    int32_t mCompressionType = 1;  // 0 none, 1 lossless JPEG, 3 and 4 lossy
    bool mPreserveOriginalFileDate = false;
    bool mLockOutputFile = false;
    bool mPreserveExif = true;
    bool mOverwriteMake = false;
    wxString mMake;
    bool mOverwriteModel = false;
    wxString mModel;
    bool mPreserveMakernote = true;
    bool mTranslateFilmSimulationToCameraProfile = false;
    bool mPreserveIptcXmp = true;
    bool mPreserveAdobeCameraRawSettings = true;
    bool mAppendXmpKeywords = true;
    wxString mKeywords;        // comma-separated
    int32_t mPreviewSize = 0;  // 0 none, 1 1024 px, 2 1920 px, 3 full size
    int32_t mPreviewQuality = 0;
    bool mOpenWithApp = false;
    wxString mOpenWithAppPath;
    wxString mDateFormatString = wxString("%Y%m%d");
};
