#include "app/engine_seam.h"

#include "app/output_naming.h"
#include "dng/dng_negative_builder.h"
#include "camera/lens_correction_stage.h"
#include "raw/raw_loader.h"
#include "stages/demosaic.h"
#include "stages/float_planes.h"
#include "stages/gamma_color_difference.h"
#include "stages/noise_reduction.h"
#include "stages/output_bit_depth.h"
#include "stages/sharpening.h"
#include "stages/wiener_denoise.h"

namespace {
int32_t SignedIso(uint32_t iso) { return iso > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(iso); }

EngineSeam MakeEngineFunctions() {
    EngineSeam s;
    s.ProbeRawFile = ProbeRawFile;
    s.LoadRawImage = LoadRawImage;
    s.DemosaicRawImage = DemosaicRawImage;
    s.ApplyLensCorrections = ApplyLensCorrections;
    s.ConvertRgbToFloatPlanes = ::ConvertRgbToFloatPlanes;
    s.EncodeGammaColorDifference = ::EncodeGammaColorDifference;
    // The stages take the ISO speed as a signed number.
    s.LuminanceNoiseReductionStage1 = [](RawImageContext& context, uint32_t iso, float strength) {
        return ::LuminanceNoiseReductionStage1(context, SignedIso(iso), strength, 0.0f);
    };
    s.ColorNoiseReduction = [](RawImageContext& context, float strength, float radius) {
        return ::ColorNoiseReduction(context, strength, radius);
    };
    s.SharpenImage = [](RawImageContext& context, int32_t level, uint32_t iso) {
        return ::SharpenImage(context, level, SignedIso(iso));
    };
    s.ApplyCaptureSharpening = [](RawImageContext& context, uint32_t iso) {
        return ::ApplyCaptureSharpening(context, SignedIso(iso));
    };
    s.WienerDenoiseBlend = ::WienerDenoiseBlend;
    s.DecodeGammaColorDifference = ::DecodeGammaColorDifference;
    s.ConvertToOutputBitDepth = ::ConvertToOutputBitDepth;
    s.BuildAndWriteDng = BuildAndWriteDng;
    s.FillDatePlaceholders = FillDatePlaceholders;
    return s;
}
}  // namespace

const EngineSeam& EngineFunctions() {
    static const EngineSeam seam = MakeEngineFunctions();
    return seam;
}
