// The last stage of a conversion: the finished RGB image of the context
// becomes a DNG negative (camera identity, crop, levels, colour, baseline
// values, camera profile, metadata, lens opcodes, previews), which the
// program's writer puts into the output file.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/raw_image_context.h"
#include "core/status_codes.h"

// The inputs in the worker's order:
//   inputPath, outputPath   the raw file; the wanted output, which on success
//                           holds the path actually written
//   profileType             0 Adobe, 2 Adobe and the XMP's profile name left
//                           alone, other values the model's own profile
//   bits                    output bits; 0: the context's raw bit depth.
//                           Only 1 to 16 are accepted (else -1036)
//   compressionKind         0 uncompressed, 1 lossless JPEG, 3 and 4 lossy
//                           JPEG (8 bits, or 16 which stays lossless; other
//                           depths -1036)
//   distortion-, chromaticAberration-, vignettingOpcode
//                           lens models as opcodes for the reader
//   sharpnessChoice, noiseChoice
//                           BaselineSharpness, BaselineNoise (1: the model's)
//   noiseReductionApplied   percent; 101 and more also switch chroma blur off
//   embedXmpExif, keepMakernote, embedXmpIptc
//   previewSize, previewQuality
//   overwrite               the output is a Lightroom edit file to replace
// Returns 0, -1 (no RGB buffer, no memory), -1036, -1193 (no camera
// profile), -4433, -2929, -1095 (the file cannot be created) or -1090 (it
// could not be written, or not given its name: that name and the system's
// reason are then in context.mFileFailure). Nothing is left on disk after a
// failure.
StatusCode BuildAndWriteDng(const wxString& inputPath, wxString& outputPath, RawImageContext& context,
                            int32_t profileType, int32_t bits, int32_t compressionKind, bool distortionOpcode,
                            bool chromaticAberrationOpcode, bool vignettingOpcode, int32_t sharpnessChoice,
                            int32_t noiseChoice, int32_t noiseReductionApplied, bool embedXmpExif, bool keepMakernote,
                            bool embedXmpIptc, int32_t previewSize, int32_t previewQuality, bool overwrite);

// The next BuildAndWriteDng on this thread calls hook once the image's rows
// are in the file, before the file is synced and given its name: from then
// on nothing reads context.mRgb, and its memory can go while the disk
// catches up. A save that fails earlier never calls it; either way the hook
// is gone after that save.
void CallOnceImageWrittenInNextSave(std::function<void()> hook);

// UniqueCameraModel and LocalizedCameraModel (empty: none) from the names
// and overrides of the context.
struct DngCameraNames {
    std::string mModel;
    std::string mLocal;
};
DngCameraNames ChooseDngCameraNames(const RawImageContext& context);
