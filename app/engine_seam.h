// The one table through which the worker reaches every stage. The program
// fills it with the engine's functions (app/engine_functions.cpp); tests fill
// it with scripted stages.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>

#include "core/plane_view.h"
#include "core/raw_image_context.h"
#include "core/status_codes.h"
#include "raw/raw_loader.h"

struct EngineSeam {
    // The file's kind and sensor size from its header, for sizing how many
    // files run at once; none: every file's need is unknown.
    std::function<RawFileProbe(const wxString& path)> ProbeRawFile;

    std::function<StatusCode(const wxString& path, RawImageContext& context, bool needMetadata, bool keepMakernote,
                             bool preserveExif, const wxString& makeOverride, const wxString& modelOverride,
                             bool preserveIptcXmp, bool preserveCameraRawSettings, bool appendKeywords,
                             const wxString& keywords, bool normaliseLevels, bool shiftTo16Bits,
                             bool disableLightroomSharpening, bool disableLightroomLuminanceNR,
                             bool disableLightroomColorNR, bool chromaticAberrationCorrection,
                             bool vignettingCorrection, bool translateFilmSimulation)>
        LoadRawImage;

    // method 1 the second demosaic variant, any other value the first
    std::function<StatusCode(RawImageContext& context, int32_t method)> DemosaicRawImage;

    // switches: non-zero means on
    std::function<StatusCode(RawImageContext& context, int32_t distortion, int32_t chromaticAberration,
                             int32_t vignetting)>
        ApplyLensCorrections;

    std::function<StatusCode(RawImageContext& context, bool subtractBlack, float scale)> ConvertRgbToFloatPlanes;

    std::function<StatusCode(RawImageContext& context, float exponent, float red, float green, float blue)>
        EncodeGammaColorDifference;

    std::function<StatusCode(RawImageContext& context, uint32_t iso, float strength)> LuminanceNoiseReductionStage1;

    std::function<StatusCode(RawImageContext& context, float strength, float radius)> ColorNoiseReduction;

    std::function<StatusCode(RawImageContext& context, int32_t level, uint32_t iso)> SharpenImage;

    std::function<StatusCode(RawImageContext& context, uint32_t iso)> ApplyCaptureSharpening;

    // noise 0 means: estimate it
    std::function<StatusCode(const PlaneView& source, const PlaneView& scratch1, const PlaneView& scratch2, float noise,
                             float weight, float noiseFactor)>
        WienerDenoiseBlend;

    std::function<StatusCode(RawImageContext& context, float exponent, float red, float green, float blue)>
        DecodeGammaColorDifference;

    std::function<StatusCode(RawImageContext& context, int32_t bitsPerSample)> ConvertToOutputBitDepth;

    // outputPath: in, the wanted path; out, the path actually written.
    // noiseReductionApplied: 1 when both Lightroom noise reductions are
    // switched off, else 0.
    std::function<StatusCode(const wxString& inputPath, wxString& outputPath, RawImageContext& context,
                             int32_t cameraProfileType, int32_t bitsPerSample, int32_t compressionType,
                             bool distortionOpcode, bool chromaticAberrationOpcode, bool vignettingOpcode,
                             int32_t baselineSharpnessFlag, int32_t baselineNoiseFlag, int32_t noiseReductionApplied,
                             bool preserveExif, bool keepMakernote, bool keepXmp, int32_t previewSize,
                             int32_t previewQuality, bool overwrite)>
        BuildAndWriteDng;

    // The output path with the date placeholders filled from the image's
    // dates, formatted with the job's date format.
    std::function<wxString(const wxString& outputPath, const RawImageContext& context, const wxString& dateFormat)>
        FillDatePlaceholders;
};

// The engine's own functions, as the program runs them.
const EngineSeam& EngineFunctions();
