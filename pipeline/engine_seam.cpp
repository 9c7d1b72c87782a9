/*
 * Fills one table with the functions that carry out the stages of a conversion, so that callers
 * reach each stage through the table rather than by name. Entries are either real stage functions
 * or small lambdas that take the same arguments, ignore them, print their name and return
 * kStatusStageNotBuilt. A caller therefore handles such an entry like any other stage that failed.
 */
#include "pipeline/engine_seam.h"

#include <cstdio>

#include "app/output_naming.h"
#include "dng/dng_negative_builder.h"
#include "camera/lens_correction_stage.h"
#include "pipeline/raw_loader.h"
#include "stages/demosaic.h"
#include "stages/float_planes.h"
#include "stages/gamma_color_difference.h"
#include "stages/output_bit_depth.h"

namespace {
StatusCode NotBuilt(const char* function) {
    std::fprintf(stderr, "%s: not built yet\n", function);
    // Flushed at once so the line is out before the caller acts on the status.
    std::fflush(stderr);
    return kStatusStageNotBuilt;
}

EngineSeam MakeEngineFunctions() {
    EngineSeam s;
    s.LoadRawImage = LoadRawImage;
    s.DemosaicRawImage = DemosaicRawImage;
    s.ApplyLensCorrections = ApplyLensCorrections;
    s.ConvertRgbToFloatPlanes = ::ConvertRgbToFloatPlanes;
    s.EncodeGammaColorDifference = ::EncodeGammaColorDifference;
    s.LuminanceNoiseReductionStage1 = [](RawImageContext&, uint32_t, float) {
        return NotBuilt("LuminanceNoiseReductionStage1");
    };
    s.ColorNoiseReduction = [](RawImageContext&, float, float) {
        return NotBuilt("ColorNoiseReduction");
    };
    s.SharpenImage = [](RawImageContext&, int32_t, uint32_t) { return NotBuilt("SharpenImage"); };
    s.ApplyCaptureSharpening = [](RawImageContext&, uint32_t) {
        return NotBuilt("ApplyCaptureSharpening");
    };
    s.WienerDenoiseBlend = [](const PlaneView&, const PlaneView&, const PlaneView&, float, float,
                              float) { return NotBuilt("WienerDenoiseBlend"); };
    s.DecodeGammaColorDifference = ::DecodeGammaColorDifference;
    s.ConvertToOutputBitDepth = ::ConvertToOutputBitDepth;
    s.BuildAndWriteDng = BuildAndWriteDng;
    s.FillDatePlaceholders = FillDatePlaceholders;
    return s;
}
}  // namespace

// The table is built on the first call; the language makes that initialization happen once even
// when several threads arrive together. The reference stays valid until the program's static
// objects are destroyed.
const EngineSeam& EngineFunctions() {
    static const EngineSeam seam = MakeEngineFunctions();
    return seam;
}
