#include "cli/stage_timing.h"

#include <wx/filename.h>

#include <chrono>
#include <cstdio>

#include "app/job_processor.h"
#include "core/wx_helpers.h"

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
}  // namespace

void StageTimingLog::begin(const std::string& input) {
    std::lock_guard<std::mutex> lock(mLock);
    mRecords[std::this_thread::get_id()].push_back(Record{input, {}});
}

void StageTimingLog::add(const char* stage, double seconds) {
    std::lock_guard<std::mutex> lock(mLock);
    std::deque<Record>& jobs = mRecords[std::this_thread::get_id()];
    if (!jobs.empty()) jobs.back().stages.emplace_back(stage, seconds);
}

EngineSeam StageTimingLog::Wrap(const EngineSeam& inner) {
    EngineSeam s = inner;
    auto stage = [this](const char* name) { return [this, name](double seconds) { add(name, seconds); }; };
    auto load = Timed(inner.LoadRawImage, stage("loading"));
    s.LoadRawImage = [this, load](const wxString& path, auto&&... rest) {
        begin(WxStringToStdString(wxFileName(path).GetFullName(), wxConvUTF8));
        return load(path, rest...);
    };
    s.DemosaicRawImage = Timed(inner.DemosaicRawImage, stage("demosaic"));
    s.ApplyLensCorrections = Timed(inner.ApplyLensCorrections, stage("lens correction"));
    s.ConvertRgbToFloatPlanes = Timed(inner.ConvertRgbToFloatPlanes, stage("float planes"));
    s.EncodeGammaColorDifference = Timed(inner.EncodeGammaColorDifference, stage("gamma and colour differences"));
    s.LuminanceNoiseReductionStage1 = Timed(inner.LuminanceNoiseReductionStage1, stage("luminance noise reduction 1"));
    s.ColorNoiseReduction = Timed(inner.ColorNoiseReduction, stage("colour noise reduction"));
    s.SharpenImage = Timed(inner.SharpenImage, stage("sharpening"));
    s.ApplyCaptureSharpening = Timed(inner.ApplyCaptureSharpening, stage("capture sharpening"));
    s.WienerDenoiseBlend = Timed(inner.WienerDenoiseBlend, stage("luminance noise reduction 2"));
    s.DecodeGammaColorDifference = Timed(inner.DecodeGammaColorDifference, stage("back to RGB"));
    s.ConvertToOutputBitDepth = Timed(inner.ConvertToOutputBitDepth, stage("output bit depth"));
    s.BuildAndWriteDng = Timed(inner.BuildAndWriteDng, stage("saving"));
    return s;
}

std::vector<std::string> StageTimingLog::TakeLines(const std::string& resultLine) {
    std::vector<std::string> lines;
    const size_t open = resultLine.find("] ");
    if (resultLine.rfind("[T", 0) != 0 || open == std::string::npos) return lines;
    const size_t nameAt = open + 2;
    std::lock_guard<std::mutex> lock(mLock);
    for (auto& [thread, jobs] : mRecords) {
        for (auto it = jobs.begin(); it != jobs.end(); ++it) {
            const std::string& input = it->input;
            if (resultLine.compare(nameAt, input.size() + 2, input + ": ") != 0) continue;
            const std::string prefix = resultLine.substr(0, nameAt + input.size());
            for (const auto& [name, seconds] : it->stages) {
                char figure[32];
                std::snprintf(figure, sizeof figure, "%.3f s", seconds);
                lines.push_back(prefix + ": time of " + name + ": " + figure);
            }
            // Older jobs of this worker ended with a line that named no file.
            jobs.erase(jobs.begin(), it + 1);
            return lines;
        }
    }
    return lines;
}
