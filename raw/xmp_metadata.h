// The XMP packet a DNG carries, built while the raw file loads: the raw
// file's own metadata (a CR2 through the XMP file layer, or the CMT blocks of
// a CR3), the sidecar beside it, and what the conversion options add or
// remove, serialised into the image context.
#pragma once

#include <wx/string.h>

#include <string>

#include "core/raw_image_context.h"
#include "core/status_codes.h"

// A toolkit failure that the rewrite does not swallow.
inline constexpr StatusCode kStatusXmpToolkitFailed = -540;
// No memory for the CR3 metadata block buffer.
inline constexpr StatusCode kStatusXmpNoMemory = -530;

// Both builders take the same arguments; the raw loader passes:
//   packet                  context.mXmpPacket
//   stripExif               !mPreserveExif
//   makeOverride            mMake when mOverwriteMake, else empty
//   modelOverride           mModel when mOverwriteModel, else empty
//   stripIptcXmp            !mPreserveIptcXmp
//   stripCameraRawSettings  !mPreserveAdobeCameraRawSettings
//   addKeywords             mAppendXmpKeywords && !mKeywords.empty()
//   keywords                mKeywords when mAppendXmpKeywords, else empty
//   zeroSharpness           mDisableLightroomSharpening
//   zeroLuminanceSmoothing  mDisableLightroomLuminanceNR
//   zeroColorNoiseReduction mDisableLightroomColorNR
//   lateralCaApplied        mUseLensChromaticAberrationCorrection && mLensCorrectionsType != 2
//   vignetteApplied         mUseLensVignettingCorrection && mLensCorrectionsType != 2
//   profileFromPictureStyle mTranslateFilmSimulationToCameraProfile
// The loader calls one of them once per file, after the container and the
// makernote are parsed and the model accepted, only when mPreserveExif,
// mPreserveIptcXmp or addKeywords is set: BuildXmpFromCmtBlocks when
// context.mCmt2Size is not 0, else BuildXmpFromTiffFile. A non-zero result
// makes the load fail (-1030). The raw file stays open and its position is
// undefined afterwards.

// A CR2 (TIFF-structured) file read from offset 0 of context.mFile. A file
// that does not open as TIFF gives 0 and leaves the packet empty.
// Returns 0 or kStatusXmpToolkitFailed.
StatusCode BuildXmpFromTiffFile(RawImageContext& context, std::string& packet, bool stripExif,
                                const wxString& makeOverride, const wxString& modelOverride, bool stripIptcXmp,
                                bool stripCameraRawSettings, bool addKeywords, const wxString& keywords,
                                bool zeroSharpness, bool zeroLuminanceSmoothing, bool zeroColorNoiseReduction,
                                bool lateralCaApplied, bool vignetteApplied, bool profileFromPictureStyle);

// A CR3 file's CMT1, CMT2 and CMT4 blocks (context.mCmt*Offset / mCmt*Size)
// read from context.mFileBytes, later blocks over earlier ones.
// Returns 0, kStatusXmpToolkitFailed or kStatusXmpNoMemory.
StatusCode BuildXmpFromCmtBlocks(RawImageContext& context, std::string& packet, bool stripExif,
                                 const wxString& makeOverride, const wxString& modelOverride, bool stripIptcXmp,
                                 bool stripCameraRawSettings, bool addKeywords, const wxString& keywords,
                                 bool zeroSharpness, bool zeroLuminanceSmoothing, bool zeroColorNoiseReduction,
                                 bool lateralCaApplied, bool vignetteApplied, bool profileFromPictureStyle);
