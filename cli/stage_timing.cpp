#include "cli/stage_timing.h"

#include <chrono>
#include <functional>
#include <utility>

namespace {
// Times one call of `entry` and hands the seconds to `done`, also when the
// call throws.
template <typename Fn, typename Done>
auto Timed(const std::function<Fn>& entry, Done done) {
    return [entry, done](auto&&... args) {
        const auto start = std::chrono::steady_clock::now();
        struct Stop {
            Stop(std::chrono::steady_clock::time_point s, const Done& d) : start(s), done(d) {}
            std::chrono::steady_clock::time_point start;
            const Done& done;
            ~Stop() { done(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()); }
            Stop(const Stop&) = delete;
            Stop& operator=(const Stop&) = delete;
            Stop(Stop&&) = delete;
            Stop& operator=(Stop&&) = delete;
        } stop{start, done};
        return entry(std::forward<decltype(args)>(args)...);
    };
}

// The record of the job this worker thread runs: set by every entry that
// takes it, read by the one that does not (the Wiener blend, which sees only
// planes and always runs after the job's loading on the same thread).
thread_local RawImageContext* tJobRecord = nullptr;

auto Into(const char* stage) {
    return [stage](double seconds) {
        if (tJobRecord) tJobRecord->mStageTimes.push_back(StageTime{stage, seconds});
    };
}

// `entry` timed into the record it is given.
template <typename Fn>
std::function<Fn> TimedOnRecord(const std::function<Fn>& entry, const char* stage) {
    auto timed = Timed(entry, Into(stage));
    return [timed](RawImageContext& context, auto&&... rest) {
        tJobRecord = &context;
        return timed(context, rest...);
    };
}
}  // namespace

EngineSeam TimedEngine(const EngineSeam& inner) {
    EngineSeam s = inner;
    auto load = Timed(inner.LoadRawImage, Into("loading"));
    s.LoadRawImage = [load](const wxString& path, RawImageContext& context, auto&&... rest) {
        tJobRecord = &context;
        return load(path, context, rest...);
    };
    s.DemosaicRawImage = TimedOnRecord(inner.DemosaicRawImage, "demosaic");
    s.ApplyLensCorrections = TimedOnRecord(inner.ApplyLensCorrections, "lens correction");
    s.ConvertRgbToFloatPlanes = TimedOnRecord(inner.ConvertRgbToFloatPlanes, "float planes");
    s.EncodeGammaColorDifference = TimedOnRecord(inner.EncodeGammaColorDifference, "gamma and colour differences");
    s.LuminanceNoiseReductionStage1 = TimedOnRecord(inner.LuminanceNoiseReductionStage1, "luminance noise reduction 1");
    s.ColorNoiseReduction = TimedOnRecord(inner.ColorNoiseReduction, "colour noise reduction");
    s.SharpenImage = TimedOnRecord(inner.SharpenImage, "sharpening");
    s.ApplyCaptureSharpening = TimedOnRecord(inner.ApplyCaptureSharpening, "capture sharpening");
    s.WienerDenoiseBlend = Timed(inner.WienerDenoiseBlend, Into("luminance noise reduction 2"));
    s.DecodeGammaColorDifference = TimedOnRecord(inner.DecodeGammaColorDifference, "back to RGB");
    s.ConvertToOutputBitDepth = TimedOnRecord(inner.ConvertToOutputBitDepth, "output bit depth");
    s.BuildAndWriteDng = [save = Timed(inner.BuildAndWriteDng, Into("saving"))](
                             const wxString& inputPath, wxString& outputPath, RawImageContext& context,
                             auto&&... rest) {
        tJobRecord = &context;
        return save(inputPath, outputPath, context, rest...);
    };
    return s;
}
