// Progress as the user sees it: on every road a job can take, which units
// arrive after which log line. Only the order tells whether a road credits its
// units where its stages run, or leaves them to the top-up at the end.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/job_processor.h"
#include "tests/app/app_harness.h"

namespace {

const std::string kJob = "IMG_0001.CR2";

// Log lines by a short name; anything else keeps its text.
std::string Token(const std::string& line) {
    static const std::pair<const char*, const char*> kNames[] = {
        {": Loading RAW image...\n", "Load"},
        {": RAW processing...\n", "Raw"},
        {": Lens correction...\n", "Lens"},
        {": Bit depth conversion...\n", "Bits"},
        {": Luminance noise reduction stage 1...\n", "Luma1"},
        {": Color noise reduction...\n", "Color"},
        {": Sharpening...\n", "Sharpen"},
        {": Luminance noise reduction stage 2 ...\n", "Luma2"},
        {": Saving...\n", "Save"},
        {": Success.", "Success"},
        {": Canceled.\n", "Canceled"},
        {": ERROR:", "Error"},
    };
    const std::string prefix = "[T1] " + kJob;
    if (line.compare(0, prefix.size(), prefix) != 0) return line;
    const std::string rest = line.substr(prefix.size());
    for (const auto& [text, name] : kNames)
        if (rest.compare(0, std::string(text).size(), text) == 0) return name;
    return line;
}

// The display of a user who watches both the log and the bar.
class WatchingDisplay : public StatusDisplay {
public:
    void showStatus(const StatusDisplayState& state) override {
        if (state.indeterminate || state.statusText.rfind("Processing", 0) != 0) return;
        if (state.percent < lastPercent) barWentBack = true;
        if (state.percent > 100) barOverfull = true;
        lastPercent = state.percent;
    }
    // An error line that is not the job's result line names its cause.
    void showLogLine(const std::string& line, int32_t type) override {
        const std::string token = Token(line);
        events.push_back(type == kLogTypeError && token == line ? "Cause" : token);
    }

    std::vector<std::string> events;
    std::vector<int32_t> bar;  // after each credit
    int32_t lastPercent = 0;
    bool barWentBack = false, barOverfull = false;
};

// Each credit is posted to the main queue from the worker's own thread as it
// is made, so it lands between the log lines exactly where the worker made it.
class WatchedApp : public CountingAppDelegate {
public:
    WatchedApp(AppServices services, WatchingDisplay* display)
        : CountingAppDelegate(std::move(services)), mDisplay(display) {}

    void updateProcessingJobTaskStatus(int32_t units, uint64_t generation) override {
        WatchingDisplay* display = mDisplay;
        mainQueue().Post([display, units] { display->events.push_back("+" + std::to_string(units)); });
        CountingAppDelegate::updateProcessingJobTaskStatus(units, generation);
        // The bar as it stands right after this credit.
        int32_t percent = 0, completed = 0, total = 0;
        getProcessingStats(&percent, &completed, &total);
        mainQueue().Post([display, percent] { display->bar.push_back(percent); });
    }

private:
    WatchingDisplay* mDisplay;
};

struct Road {
    const char* name;
    std::function<void(ZandrithConversionOptionsObject&)> options;
    std::function<void(StageScript&)> script;
    std::string cancelAt;  // a stage's call, or "setup"; empty: no cancel
    const char* sequence;
};

std::function<void(ZandrithConversionOptionsObject&)> Levels(int luma, int color, int sharpen, int bits = 16) {
    return [=](ZandrithConversionOptionsObject& o) {
        o.mLuminanceNoiseReductionLevel = luma;
        o.mColorNoiseReductionLevel = color;
        o.mSharpeningLevel = sharpen;
        o.mBitsPerSample = bits;
    };
}
std::function<void(StageScript&)> Iso(uint32_t iso) {
    return [=](StageScript& s) { s.iso = iso; };
}
std::function<void(StageScript&)> Failing(const char* stage, uint32_t iso = 800) {
    return [=](StageScript& s) {
        s.iso = iso;
        s.results[stage] = -5;
    };
}

// The full road's head: loading, raw processing, lens correction, the float
// planes and the two units of the gamma step.
#define HEAD "Load +1 Raw +1 Lens +1 +1 +1 +1 "

const Road kRoads[] = {
    // Roads that run to the end.
    {"full", nullptr, nullptr, "", HEAD "Luma1 +1 Color +1 Sharpen +1 Luma2 +1 +1 Save +1 Success"},
    {"short_16_bits", Levels(1, 1, 1), Iso(12800), "", "Load +1 Raw +1 Lens +1 +8 Save +1 Success"},
    {"short_8_bits", Levels(1, 1, 1, 8), Iso(12800), "", "Load +1 Raw +1 Lens +1 Bits +8 Save +1 Success"},
    {"all_off_below_12800", Levels(1, 1, 1), Iso(12799), "", HEAD "+1 +1 +1 +1 +1 Save +1 Success"},
    {"luminance_off", Levels(1, 0, 0), nullptr, "", HEAD "+1 Color +1 Sharpen +1 +1 +1 Save +1 Success"},
    {"colour_off", Levels(0, 1, 0), nullptr, "", HEAD "Luma1 +1 +1 Sharpen +1 Luma2 +1 +1 Save +1 Success"},
    {"sharpening_off", Levels(0, 0, 1), nullptr, "", HEAD "Luma1 +1 Color +1 +1 Luma2 +1 +1 Save +1 Success"},
    {"lens_left_to_the_reader", [](ZandrithConversionOptionsObject& o) { o.mLensCorrectionsType = 0; }, nullptr, "",
     "Load +1 Raw +1 +1 +1 +1 +1 Luma1 +1 Color +1 Sharpen +1 Luma2 +1 +1 Save +1 Success"},
    {"no_luminance_strength", Levels(5, 0, 0), nullptr, "",
     HEAD "Luma1 +1 Color +1 Sharpen +1 Luma2 +1 +1 Save +1 Success"},

    // A failure at each stage: the stage's unit, then what is left, then the
    // line naming the cause and the error line.
    {"fail_loading", nullptr, Failing("LoadRawImage"), "", "Load +1 +11 Cause Error"},
    {"fail_raw_processing", nullptr, Failing("DemosaicRawImage"), "", "Load +1 Raw +1 +10 Cause Error"},
    {"fail_lens", nullptr, Failing("ApplyLensCorrections"), "", "Load +1 Raw +1 Lens +1 +9 Cause Error"},
    {"fail_float_planes", nullptr, Failing("ConvertRgbToFloatPlanes"), "", "Load +1 Raw +1 Lens +1 +1 +8 Cause Error"},
    {"fail_gamma", nullptr, Failing("EncodeGammaColorDifference"), "", HEAD "+6 Cause Error"},
    {"fail_luminance_1", nullptr, Failing("LuminanceNoiseReductionStage1"), "", HEAD "Luma1 +1 +5 Cause Error"},
    {"fail_colour", nullptr, Failing("ColorNoiseReduction"), "", HEAD "Luma1 +1 Color +1 +4 Cause Error"},
    {"fail_sharpening", nullptr, Failing("SharpenImage"), "", HEAD "Luma1 +1 Color +1 Sharpen +1 +3 Cause Error"},
    {"fail_capture_sharpening", Levels(1, 1, 1), Failing("ApplyCaptureSharpening", 12799), "",
     HEAD "+1 +1 +1 +3 Cause Error"},
    {"fail_luminance_2", nullptr, Failing("WienerDenoiseBlend"), "",
     HEAD "Luma1 +1 Color +1 Sharpen +1 Luma2 +1 +2 Cause Error"},
    {"fail_back_to_rgb", nullptr, Failing("DecodeGammaColorDifference"), "",
     HEAD "Luma1 +1 Color +1 Sharpen +1 Luma2 +1 +1 +1 Cause Error"},
    {"fail_output_bits", nullptr, Failing("ConvertToOutputBitDepth"), "",
     HEAD "Luma1 +1 Color +1 Sharpen +1 Luma2 +1 +1 +1 Cause Error"},
    {"fail_saving", nullptr, Failing("BuildAndWriteDng"), "",
     HEAD "Luma1 +1 Color +1 Sharpen +1 Luma2 +1 +1 Save +1 Cause Error"},
    {"fail_short_raw_processing", Levels(1, 1, 1), Failing("DemosaicRawImage", 12800), "",
     "Load +1 Raw +1 +10 Cause Error"},
    {"fail_short_bit_depth", Levels(1, 1, 1, 8), Failing("ConvertToOutputBitDepth", 12800), "",
     "Load +1 Raw +1 Lens +1 Bits +8 +1 Cause Error"},
    {"fail_short_saving", Levels(1, 1, 1), Failing("BuildAndWriteDng", 12800), "",
     "Load +1 Raw +1 Lens +1 +8 Save +1 Cause Error"},

    // A cancel while each stage runs: the stage ends and credits its unit,
    // then what is left arrives with the cancel line. Once saving has begun
    // the job ends as a success.
    {"cancel_before_loading", nullptr, nullptr, "setup", "+12 Canceled"},
    {"cancel_loading", nullptr, nullptr, "LoadRawImage", "Load +1 +11 Canceled"},
    {"cancel_raw_processing", nullptr, nullptr, "DemosaicRawImage", "Load +1 Raw +1 +10 Canceled"},
    {"cancel_lens", nullptr, nullptr, "ApplyLensCorrections", "Load +1 Raw +1 Lens +1 +9 Canceled"},
    {"cancel_float_planes", nullptr, nullptr, "ConvertRgbToFloatPlanes", "Load +1 Raw +1 Lens +1 +1 +8 Canceled"},
    // The gamma step's second unit is credited only while the job goes on.
    {"cancel_gamma", nullptr, nullptr, "EncodeGammaColorDifference", "Load +1 Raw +1 Lens +1 +1 +1 +7 Canceled"},
    {"cancel_luminance_1", nullptr, nullptr, "LuminanceNoiseReductionStage1", HEAD "Luma1 +1 +5 Canceled"},
    {"cancel_colour", nullptr, nullptr, "ColorNoiseReduction", HEAD "Luma1 +1 Color +1 +4 Canceled"},
    {"cancel_sharpening", nullptr, nullptr, "SharpenImage", HEAD "Luma1 +1 Color +1 Sharpen +1 +3 Canceled"},
    {"cancel_luminance_2", nullptr, nullptr, "WienerDenoiseBlend",
     HEAD "Luma1 +1 Color +1 Sharpen +1 Luma2 +1 +2 Canceled"},
    {"cancel_back_to_rgb", nullptr, nullptr, "DecodeGammaColorDifference",
     HEAD "Luma1 +1 Color +1 Sharpen +1 Luma2 +1 +1 +1 Canceled"},
    {"cancel_saving", nullptr, nullptr, "BuildAndWriteDng",
     HEAD "Luma1 +1 Color +1 Sharpen +1 Luma2 +1 +1 Save +1 Success"},
    {"cancel_short_raw_processing", Levels(1, 1, 1), Iso(12800), "DemosaicRawImage", "Load +1 Raw +1 +10 Canceled"},
    {"cancel_short_bit_depth", Levels(1, 1, 1, 8), Iso(12800), "ConvertRgbToFloatPlanes",
     "Load +1 Raw +1 Lens +1 Bits +8 +1 Canceled"},
    {"cancel_short_saving", Levels(1, 1, 1), Iso(12800), "BuildAndWriteDng",
     "Load +1 Raw +1 Lens +1 +8 Save +1 Success"},
};

#undef HEAD

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

std::string Joined(const std::vector<std::string>& events) {
    std::ostringstream out;
    for (size_t i = 0; i < events.size(); ++i) out << (i ? " " : "") << events[i];
    return out.str();
}

class ProgressSequenceTest : public ::testing::TestWithParam<Road> {};

TEST_P(ProgressSequenceTest, UnitsArriveAfterTheirLines) {
    const Road& road = GetParam();
    Gate gate;
    WatchingDisplay display;  // outlives the harness, which drains the main queue last
    StageScript script;
    if (road.script) road.script(script);
    if (!road.cancelAt.empty() && road.cancelAt != "setup") {
        const std::string stage = road.cancelAt;
        script.hook = [&gate, stage](const std::string& s, const std::string&) {
            if (s == stage) gate.reached();
        };
    }
    Harness h(script);
    if (road.cancelAt == "setup") h.quiet.onCreate = [&gate] { gate.reached(); };

    AppServices services = h.services(1);
    services.display = &display;
    h.defaults.setBool("batchImagesOneByOne", true);
    h.app = std::make_unique<WatchedApp>(services, &display);
    h.app->applicationWillFinishLaunching();
    ASSERT_TRUE(h.app->applicationDidFinishLaunching());

    ZandrithConversionOptionsObject options;
    options.mLensCorrectionsType = 1;
    options.mBitsPerSample = 16;
    if (road.options) road.options(options);
    h.app->addJobToProcessingQueue(MakeJob(kJob, options));
    if (!road.cancelAt.empty()) {
        ASSERT_TRUE(gate.waitReached());
        h.app->cancelProcessing();
        gate.open();
    }
    ASSERT_TRUE(h.runUntilIdle());

    EXPECT_EQ(Joined(display.events), road.sequence);
    // Never more than the job's twelve units, none of them negative.
    int32_t total = 0;
    for (const std::string& e : display.events) {
        if (e[0] != '+') continue;
        const int32_t units = std::stoi(e.substr(1));
        EXPECT_GT(units, 0) << e;
        total += units;
        EXPECT_LE(total, 12) << Joined(display.events);
    }
    EXPECT_EQ(total, 12);
    // A Cancel empties the counters, so only a job that nobody cancelled
    // shows its whole bar: rising with each credit to 100 at the last.
    if (road.cancelAt.empty()) {
        ASSERT_FALSE(display.bar.empty());
        for (size_t i = 1; i < display.bar.size(); ++i) EXPECT_GE(display.bar[i], display.bar[i - 1]);
        EXPECT_EQ(display.bar.back(), 100);
    }
    for (int32_t percent : display.bar) EXPECT_LE(percent, 100);
    EXPECT_FALSE(display.barWentBack);
    EXPECT_FALSE(display.barOverfull);
}

INSTANTIATE_TEST_SUITE_P(Roads, ProgressSequenceTest, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
