/*
 * Runs jobs through an application made by Harness, with scripted stages in place of the real
 * ones, and checks what reaches the display, which stages were called and what became of the
 * planes' memory. One table of scenarios drives the parameterised test; the later tests wrap
 * single stages of the engine seam to look at a job in mid-run. Script, seam and platform are
 * changed before launch; then jobs are queued and the main queue is drained, since the display is
 * filled on the draining thread only.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/job_processor.h"
#include "app/job_processor_testing.h"
#include "app/status_causes.h"
#include "core/job_warnings.h"
#include "core/wx_helpers.h"
#include "prims/core/block_pool.h"
#include "prims/prims.h"
#include "tests/app/app_harness.h"
#include "tests/support/as_user.h"
#include "tests/support/resident_bytes.h"

namespace {

const std::string kJob = "IMG_0001.CR2";
const std::string kNext = "IMG_0002.CR2";

// The prefix names the worker: with one worker started, a job's lines carry T1.
LogLine P(const std::string& text, const std::string& job = kJob) { return {kLogTypeProgress, "[T1] " + job + text}; }
// The name is cut at its first dot, so IMG_0001.CR2 is expected as IMG_0001.dng. "Xs" stands where
// Normalised puts it in the recorded line.
LogLine Success(const std::string& job = kJob) {
    const std::string name = job.substr(0, job.find('.')) + ".dng";
    return {kLogTypeSuccess, "[T1] " + job + ": Success. Saved to \"/tmp/zandrith-jobs/" + name + "\" (Xs total).\n"};
}
LogLine Error(const std::string& text) { return {kLogTypeError, "[T1] " + kJob + text}; }
// The line naming what stopped the job, before its error line.
LogLine Cause(StatusCode status) { return Error(": " + StatusCause(status) + "\n"); }
// Built from kJob, so it has to stay below it: the constants of one file are initialised from top
// to bottom.
const LogLine kCanceled{kLogTypeCanceled, "[T1] " + kJob + ": Canceled.\n"};

const std::string kLoad = ": Loading RAW image...\n";
const std::string kRaw = ": RAW processing...\n";
const std::string kLens = ": Lens correction...\n";
const std::string kLuma1 = ": Luminance noise reduction stage 1...\n";
const std::string kColor = ": Color noise reduction...\n";
const std::string kSharpen = ": Sharpening...\n";
// The space before the dots belongs to the expected text, unlike in stage 1's line; lines are
// compared whole.
const std::string kLuma2 = ": Luminance noise reduction stage 2 ...\n";
const std::string kBits = ": Bit depth conversion...\n";
const std::string kSave = ": Saving...\n";
const std::string kMemoryError = ": ERROR: Memory error, could not allocate required memory buffer (err=-1).\n";

// The elapsed time of a success line varies.
std::vector<LogLine> Normalised(std::vector<LogLine> lines) {
    // Matches one or more digits, a dot and exactly two digits, so "(0.07s total)" becomes "(Xs
    // total)". A time printed with another number of decimals stays as it is and fails the
    // comparison.
    static const std::regex time("\\(\\d+\\.\\d\\ds total\\)");
    for (LogLine& l : lines) l.text = std::regex_replace(l.text, time, "(Xs total)");
    return lines;
}

// The bit depth's conversion has no line here although kFullCalls holds its call; the one row that
// expects its line is the short path at 8 bits.
std::vector<LogLine> FullPath(const std::string& job = kJob) {
    return {P(kLoad, job),    P(kRaw, job),   P(kLens, job), P(kLuma1, job), P(kColor, job),
            P(kSharpen, job), P(kLuma2, job), P(kSave, job), Success(job)};
}

// A row of the table, filled by position, so a new field has to go where the existing rows still
// match. A function given as nullptr is empty and is skipped by the test.
struct Scenario {
    const char* name;
    // Runs on options that already hold lens corrections type 1 and 16 bits, so a row states only
    // what differs.
    std::function<void(ZandrithConversionOptionsObject&)> options;
    // Runs before the harness is built, since the harness takes the script over in its
    // constructor.
    std::function<void(StageScript&)> script;
    std::function<void(Harness&)> prepare;  // before launch
    std::string cancelAt;                   // a stage, or "setup"; the test cancels there
    std::vector<LogLine> lines;
    // Calls in order: a full "Name(arguments)" is compared whole, a bare
    // name by name only.
    std::vector<std::string> calls;
    // Shows that the worker outlives what happened to the first job.
    bool secondJob = false;  // a plain job follows and must succeed
};

const std::vector<std::string> kFullCalls = {
    "LoadRawImage(111,,,110,,11,111,11,0)",
    "DemosaicRawImage(0)",
    "ApplyLensCorrections(1,1,1)",
    "ConvertRgbToFloatPlanes(1,1)",
    "EncodeGammaColorDifference(0.454545438,2,1,1.5)",
    "LuminanceNoiseReductionStage1(800,0.150000006)",
    "ColorNoiseReduction(0.886666715,4)",
    "SharpenImage(0,800)",
    "WienerDenoiseBlend(64,48,256,000,0,0.396000028,0.200000003)",
    "DecodeGammaColorDifference(2.20000005,2,1,1.5)",
    "ConvertToOutputBitDepth(16)",
    "BuildAndWriteDng(0,16,1,000,1,1,1,111,0,0,0)",
};

// Turns whole calls into bare names, for rows that care about the order of stages but not their
// arguments. An entry without a bracket stays whole, as find then gives npos.
std::vector<std::string> Names(std::vector<std::string> calls) {
    for (std::string& c : calls) c = c.substr(0, c.find('('));
    return calls;
}

// Builds the table afresh on each call; the test, the range of its parameters and its naming
// function all call it, so the rows must come out in the same order and number.
std::vector<Scenario> Scenarios() {
    // The inner function captures by value, because it runs long after this call's arguments are
    // gone.
    auto levels = [](int luma, int color, int sharpen) {
        return [=](ZandrithConversionOptionsObject& o) {
            o.mLuminanceNoiseReductionLevel = luma;
            o.mColorNoiseReductionLevel = color;
            o.mSharpeningLevel = sharpen;
        };
    };
    auto iso = [](uint32_t value) { return [=](StageScript& s) { s.iso = value; }; };
    // A generic function, so that the same name fits both the options column and the script
    // column.
    auto none = [](auto&) {};
    return {
        {"full path at ISO 800", none, none, nullptr, "", FullPath(), kFullCalls},
        {"short path at 16 bits",
         levels(1, 1, 1),
         iso(12800),
         nullptr,
         "",
         {P(kLoad), P(kRaw), P(kLens), P(kSave), Success()},
         {"LoadRawImage", "DemosaicRawImage", "ApplyLensCorrections", "BuildAndWriteDng(0,16,1,000,1,1,1,111,0,0,0)"}},
        {"short path at 8 bits",
         [&](ZandrithConversionOptionsObject& o) {
             levels(1, 1, 1)(o);
             o.mBitsPerSample = 8;
         },
         iso(12800),
         nullptr,
         "",
         {P(kLoad), P(kRaw), P(kLens), P(kBits), P(kSave), Success()},
         {"LoadRawImage", "DemosaicRawImage", "ApplyLensCorrections", "ConvertRgbToFloatPlanes(1,1)",
          "ConvertToOutputBitDepth(8)", "BuildAndWriteDng(0,8,1,000,1,1,1,111,0,0,0)"}},
        {"all off just below ISO 12800",
         levels(1, 1, 1),
         iso(12799),
         nullptr,
         "",
         {P(kLoad), P(kRaw), P(kLens), P(kSave), Success()},
         {"LoadRawImage", "DemosaicRawImage", "ApplyLensCorrections", "ConvertRgbToFloatPlanes",
          "EncodeGammaColorDifference", "ApplyCaptureSharpening(12799)", "DecodeGammaColorDifference",
          "ConvertToOutputBitDepth(16)", "BuildAndWriteDng"}},
        {"luminance off",
         levels(1, 0, 0),
         none,
         nullptr,
         "",
         {P(kLoad), P(kRaw), P(kLens), P(kColor), P(kSharpen), P(kSave), Success()},
         {"LoadRawImage", "DemosaicRawImage", "ApplyLensCorrections", "ConvertRgbToFloatPlanes",
          "EncodeGammaColorDifference", "ColorNoiseReduction", "SharpenImage", "DecodeGammaColorDifference",
          "ConvertToOutputBitDepth", "BuildAndWriteDng"}},
        {"lens opcodes for the reader",
         [](ZandrithConversionOptionsObject& o) { o.mLensCorrectionsType = 0; },
         none,
         nullptr,
         "",
         {P(kLoad), P(kRaw), P(kLuma1), P(kColor), P(kSharpen), P(kLuma2), P(kSave), Success()},
         {"LoadRawImage(111,,,110,,11,111,11,0)", "DemosaicRawImage", "ConvertRgbToFloatPlanes",
          "EncodeGammaColorDifference", "LuminanceNoiseReductionStage1", "ColorNoiseReduction", "SharpenImage",
          "WienerDenoiseBlend", "DecodeGammaColorDifference", "ConvertToOutputBitDepth",
          "BuildAndWriteDng(0,16,1,111,1,1,1,111,0,0,0)"}},
        {"no lens corrections",
         [](ZandrithConversionOptionsObject& o) { o.mLensCorrectionsType = 2; },
         none,
         nullptr,
         "",
         {P(kLoad), P(kRaw), P(kLuma1), P(kColor), P(kSharpen), P(kLuma2), P(kSave), Success()},
         {"LoadRawImage(111,,,110,,11,111,00,0)", "DemosaicRawImage", "ConvertRgbToFloatPlanes",
          "EncodeGammaColorDifference", "LuminanceNoiseReductionStage1", "ColorNoiseReduction", "SharpenImage",
          "WienerDenoiseBlend", "DecodeGammaColorDifference", "ConvertToOutputBitDepth",
          "BuildAndWriteDng(0,16,1,000,1,1,1,111,0,0,0)"}},
        {"raw bit depth kept",
         [](ZandrithConversionOptionsObject& o) { o.mBitsPerSample = 0; },
         [](StageScript& s) { s.rawBits = 14; },
         nullptr,
         "",
         FullPath(),
         {"LoadRawImage", "DemosaicRawImage", "ApplyLensCorrections", "ConvertRgbToFloatPlanes",
          "EncodeGammaColorDifference", "LuminanceNoiseReductionStage1", "ColorNoiseReduction", "SharpenImage",
          "WienerDenoiseBlend", "DecodeGammaColorDifference", "ConvertToOutputBitDepth(14)",
          "BuildAndWriteDng(0,14,1,000,1,1,1,111,0,0,0)"}},
        {"unsupported model",
         none,
         [](StageScript& s) { s.results["LoadRawImage"] = kStatusUnsupportedModel; },
         nullptr,
         "",
         {P(kLoad), Cause(kStatusUnsupportedModel), Error(": ERROR: Unsupported model or file format (err=-1030).\n")},
         {"LoadRawImage"}},
        // The loader's own note says what stopped it, in more detail than
        // the general cause would: it stands alone before the error line,
        // an error line itself; a note before it of what loading assumed
        // on its way stays a note.
        {"damaged raw data named by the loader's note",
         none,
         [](StageScript& s) {
             // The failing status alone would bring a Cause line; the two settings below tell that
             // a note has already named the cause.
             s.results["LoadRawImage"] = kStatusCrxDataDamaged;
             s.loadNotes = {"no white balance in the file: neutral used",
                            "the raw data is damaged: tile 1 of 2, plane 3, subband 1: no subband header"};
             s.loadCauseNoted = true;
             // The index of the first note that names the cause: note 0 is expected as an info
             // line, note 1 as an error line, and no Cause line comes after it.
             s.loadCauseNotesFrom = 1;
         },
         nullptr,
         "",
         {P(kLoad),
          {kLogTypeInfo, "[T1] " + kJob + ": no white balance in the file: neutral used\n"},
          {kLogTypeError,
           "[T1] " + kJob + ": the raw data is damaged: tile 1 of 2, plane 3, subband 1: no subband header\n"},
          Error(": ERROR: Unknown error occurred while processing (err=-9293).\n")},
         {"LoadRawImage"}},
        // A note of something else the loader assumed leaves the cause to
        // its own line.
        {"a loader's note that is not the cause",
         none,
         [](StageScript& s) {
             // The failure comes a stage after loading and no note is marked as its cause, so the
             // note stays an info line under the load line and a Cause line is expected as well.
             s.results["DemosaicRawImage"] = kStatusUnsupportedCfa;
             s.loadNotes = {"no white balance in the file: neutral used"};
         },
         nullptr,
         "",
         {P(kLoad),
          {kLogTypeInfo, "[T1] " + kJob + ": no white balance in the file: neutral used\n"},
          P(kRaw),
          Cause(kStatusUnsupportedCfa),
          Error(": ERROR: Unknown error occurred while processing (err=-9902).\n")},
         {"LoadRawImage", "DemosaicRawImage"}},
        {"output cannot be created",
         none,
         [](StageScript& s) { s.results["BuildAndWriteDng"] = kStatusOutputCreateFailed; },
         nullptr,
         "",
         {P(kLoad), P(kRaw), P(kLens), P(kLuma1), P(kColor), P(kSharpen), P(kLuma2), P(kSave),
          Cause(kStatusOutputCreateFailed),
          Error(": ERROR: File save failed. Check disk space, permissions and ensure save to "
                "location exists (err=-1095).\n")},
         kFullCalls},
        {"a folder that cannot take the DNG ends the job before loading",
         none,
         none,
         [](Harness& h) {
             // A problem reported here ends the job with no stage called, hence the row's empty
             // list of calls.
             h.platform.saveFolderProblem = [](const std::string& folder, bool mayCreate) {
                 // The suffix gives away the second argument: the expected line has the folder
                 // without "(made)", so the check whose answer is shown must have been asked with
                 // mayCreate false.
                 return SaveProblem{folder + (mayCreate ? " (made)" : ""), "No such file or directory"};
             };
         },
         "",
         {Cause(kStatusOutputCreateFailed),
          Error(": ERROR: File save failed. Check disk space, permissions and ensure save to "
                "location exists (err=-1095).\n"),
          Error(": Cannot save to \"/tmp/zandrith-jobs\": No such file or directory.\n")},
         {}},
        {"a failed save says where and why",
         none,
         [](StageScript& s) { s.results["BuildAndWriteDng"] = kStatusOutputWriteFailed; },
         [](Harness& h) {
             // The folder itself raises no problem, so the job gets as far as the write, which
             // then fails.
             h.platform.saveFolderProblem = [](const std::string&, bool) { return SaveProblem{}; };
             // The answer depends on the size asked about: 64 x 48 x 6 = 18432 bytes gives the
             // expected reason, while another size puts "wrong size" into the line and fails the
             // row.
             h.platform.saveFailureReason = [](const std::string& path, uint64_t bytes) {
                 // The scripted image: 64 x 48 samples of three 16-bit channels.
                 return SaveProblem{path, bytes == 64 * 48 * 6 ? "No space left on device" : "wrong size"};
             };
         },
         "",
         {P(kLoad), P(kRaw), P(kLens), P(kLuma1), P(kColor), P(kSharpen), P(kLuma2), P(kSave),
          Cause(kStatusOutputWriteFailed),
          Error(": ERROR: File save failed. Check disk space, permissions and ensure save to "
                "location exists (err=-1090).\n"),
          Error(": Cannot save to \"/tmp/zandrith-jobs/IMG_0001.dng\": No space left on device.\n")},
         kFullCalls},
        {"a warning of a step follows its line",
         none,
         [](StageScript& s) {
             s.hook = [](const std::string& stage, const std::string&) {
                 // The hook is called for other stages too; without the test of the name, the
                 // warning would be added again at later steps, while the row expects it once,
                 // between the load line and the RAW line.
                 if (stage == "LoadRawImage") AddJobWarning("the XMP sidecar \"a\nb.xmp\" was skipped");
             };
         },
         nullptr,
         "",
         {P(kLoad),
          {kLogTypeInfo, "[T1] " + kJob + ": WARNING: the XMP sidecar \"a\nb.xmp\" was skipped\n"},
          P(kRaw),
          P(kLens),
          P(kLuma1),
          P(kColor),
          P(kSharpen),
          P(kLuma2),
          P(kSave),
          Success()},
         Names(kFullCalls)},
        {"a stage not built",
         none,
         [](StageScript& s) { s.results["WienerDenoiseBlend"] = kStatusStageNotBuilt; },
         nullptr,
         "",
         {P(kLoad), P(kRaw), P(kLens), P(kLuma1), P(kColor), P(kSharpen), P(kLuma2), Cause(kStatusStageNotBuilt),
          Error(": ERROR: Unknown error occurred while processing (err=-7000).\n")},
         std::vector<std::string>(kFullCalls.begin(), kFullCalls.begin() + 9)},
        {"cancel before loading", none, none, nullptr, "setup", {kCanceled}, {}},
        {"cancel during demosaic",
         none,
         none,
         nullptr,
         "DemosaicRawImage",
         {P(kLoad), P(kRaw), kCanceled},
         {"LoadRawImage", "DemosaicRawImage"}},
        // One closing line: a stage that fails once the job is canceled
        // failed by the cancel.
        {"memory error after a cancel",
         none,
         [](StageScript& s) { s.results["DemosaicRawImage"] = kStatusOutOfMemory; },
         nullptr,
         "DemosaicRawImage",
         {P(kLoad), P(kRaw), kCanceled},
         {"LoadRawImage", "DemosaicRawImage"}},
        {"a stage throws",
         none,
         [](StageScript& s) {
             s.throwing.insert("LuminanceNoiseReductionStage1");
             // Keeps the throw to the first job, since the second one has to run the full path on
             // the same worker.
             s.onlyInput = kJob;
         },
         nullptr,
         "",
         {P(kLoad), P(kRaw), P(kLens), P(kLuma1), Cause(kStatusStageException),
          Error(": ERROR: Unknown error occurred while processing (err=-8899).\n")},
         {"LoadRawImage", "DemosaicRawImage", "ApplyLensCorrections", "ConvertRgbToFloatPlanes",
          "EncodeGammaColorDifference", "LuminanceNoiseReductionStage1"},
         true},
        {"set-up throws",
         none,
         none,
         [](Harness& h) {
             // Shared, because a std::function may be copied and the copies have to see one flag.
             auto first = std::make_shared<std::atomic<bool>>(true);
             h.quiet.onCreate = [first] {
                 // exchange gives true the first time only, so the first job's set-up throws and
                 // the second's goes through. The first job has logged nothing by then, and its
                 // one error line carries no file name.
                 if (first->exchange(false)) throw std::runtime_error("no assertion");
             };
         },
         "",
         {{kLogTypeError, "[T1]: ERROR: Unknown exception thrown during image processing.\n"}},
         {},
         true},
        {"a post-save step throws", [](ZandrithConversionOptionsObject& o) { o.mKeywords = "a,b"; }, none,
         [](Harness& h) {
             // The row's keywords give the job tags to set once the DNG is saved. The throw must
             // cost neither the success line nor the job after it, so the row expects the full
             // path.
             h.platform.setFileTags = [](const std::string&, const std::vector<std::string>&) -> bool {
                 throw std::runtime_error("no tags");
             };
         },
         "", FullPath(), Names(kFullCalls), true},
    };
}

// The parameter is an index into Scenarios(), not the row itself.
class WorkerScenarioTest : public ::testing::TestWithParam<size_t> {};

// Runs one row from script to shutdown. The row's parts are put in place first, the job is queued
// and, where asked, canceled at a known point; then the lines, the result lines, the calls, the
// credited units and the counters are compared.
TEST_P(WorkerScenarioTest, LinesCallsAndUnits) {
    // A copy, since the table returned here is gone at the end of the statement.
    const Scenario row = Scenarios()[GetParam()];
    SCOPED_TRACE(row.name);

    // Declared before the harness and so destroyed after it, when the workers that may wait at it
    // have ended.
    Gate gate;
    StageScript script;
    if (row.script) row.script(script);
    if (!row.cancelAt.empty() && row.cancelAt != "setup") {
        // The row's own hook is kept and called first, so a row can both script a stage and be
        // canceled there.
        auto inner = script.hook;
        const std::string stage = row.cancelAt;
        // The stage name and the inner hook are captured by value because this block ends before
        // the hook runs; the gate outlives it and goes by reference.
        script.hook = [&gate, stage, inner](const std::string& s, const std::string& input) {
            if (inner) inner(s, input);
            if (s == stage) gate.reached();
        };
    }
    Harness h(script);
    // Stops the job while the worker's platform is being set up, before the first stage. A prepare
    // function that sets onCreate would replace this, so a row must not use both.
    if (row.cancelAt == "setup") h.quiet.onCreate = [&gate] { gate.reached(); };
    if (row.prepare) row.prepare(h);

    ZandrithConversionOptionsObject options;
    options.mLensCorrectionsType = 1;
    options.mBitsPerSample = 16;
    if (row.options) row.options(options);

    ::testing::internal::CaptureStderr();
    CountingAppDelegate& app = h.launch(1);
    app.addJobToProcessingQueue(MakeJob(kJob, options));
    if (!row.cancelAt.empty()) {
        // Once the worker is known to stand at the gate, the cancel falls inside that stage in
        // every run. Opening the gate before canceling would let the job run on and perhaps
        // finish.
        ASSERT_TRUE(gate.waitReached());
        app.cancelProcessing();
        gate.open();
    }
    if (row.secondJob) {
        // The first job has to be over before the second is queued, so that the second starts on a
        // worker that has already been through the failure.
        ASSERT_TRUE(h.drainUntil([&] { return app.jobsInHand() == 0; }));
        app.addJobToProcessingQueue(MakeJob(kNext, options));
    }
    // The harness drains once more after the last job ends, so the closing lines are on the
    // display when they are compared.
    ASSERT_TRUE(h.runUntilIdle());
    (void)::testing::internal::GetCapturedStderr();

    std::vector<LogLine> expected = row.lines;
    // The second job runs with the same options and is expected to give the full path's lines
    // under its own name, right after the first job's.
    if (row.secondJob) {
        const std::vector<LogLine> next = FullPath(kNext);
        expected.insert(expected.end(), next.begin(), next.end());
    }
    EXPECT_EQ(Normalised(h.display.lines), expected);
    // Each job's line that ends it is marked so: its success, its error
    // line (not the lines of why around it) or its cancel.
    std::vector<LogLine> results;
    // In the failed save's row three error lines are expected, but only one holds ": ERROR: ", so
    // one result line is expected. The text of the failed set-up holds it as well, although no
    // file name stands before it.
    for (const LogLine& l : expected)
        if (l.text.find(": ERROR: ") != std::string::npos || l.text.find(": Success. Saved to ") != std::string::npos ||
            l.text.find(": Canceled.") != std::string::npos)
            results.push_back(l);
    EXPECT_EQ(Normalised(h.display.results), results);

    std::vector<std::string> calls = h.engine.calls();
    // The second job's calls follow the first's and are cut off; only the first job's are
    // compared. The min keeps resize from padding a short list with empty strings, which would
    // hide missing calls from the size check.
    if (row.secondJob) calls.resize(std::min(calls.size(), row.calls.size()));
    // Stops the test here on a mismatch, as the loop below indexes both lists by the same number.
    ASSERT_EQ(calls.size(), row.calls.size()) << ::testing::PrintToString(calls);
    for (size_t i = 0; i < calls.size(); ++i) {
        const std::string& want = row.calls[i];
        // An expected entry with a bracket is compared with its arguments, one without is compared
        // with the part of the call before its bracket.
        EXPECT_EQ(want.find('(') == std::string::npos ? calls[i].substr(0, calls[i].find('(')) : calls[i], want);
    }

    const int jobs = row.secondJob ? 2 : 1;
    // A job credits 12 units in total however it ends, canceled and failed rows included, so that
    // the progress of a batch still adds up.
    EXPECT_EQ(app.unitsCredited(), 12 * jobs);
    int32_t percent = -1, completed = -1, total = -1;
    app.getProcessingStats(&percent, &completed, &total);
    // The OR is 0 only if all three are 0; a value that was not filled in is still -1 and makes
    // the result -1.
    EXPECT_EQ(percent | completed | total, 0);
    EXPECT_EQ(app.totalProcessingJobs(), 0u);
    app.applicationWillTerminate();  // the workers have ended their jobs
    // The two counts have to match in the canceled and the throwing rows as well.
    EXPECT_EQ(h.quiet.created, h.quiet.released);
}

// The range leaves out its end, so the indices run from 0 to size - 1, and a row added to the
// table becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(Scenarios, WorkerScenarioTest, ::testing::Range<size_t>(0, Scenarios().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string n = Scenarios()[info.param].name;
                             // Test names may hold only letters, digits and underscores: "full
                             // path at ISO 800" becomes "full_path_at_ISO_800". Two row names that
                             // differ only in other characters would collide.
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// The make has 40 x 2 = 80 bytes and is stored as its first 62, which are 31 whole characters.
TEST(WorkerTest, OverridesAreCutAfterTheLastWholeCharacter) {
    Harness h;
    ZandrithConversionOptionsObject options;
    options.mOverwriteMake = true;
    std::string umlauts;
    for (int i = 0; i < 40; ++i) umlauts += "Ü";  // two bytes each
    options.mMake = wxString::FromUTF8(umlauts);
    options.mOverwriteModel = true;
    options.mModel = wxString::FromUTF8("a" + umlauts);  // the cut falls inside a character
    h.launch(1);
    h.app->addJobToProcessingQueue(MakeJob(kJob, options));
    ASSERT_TRUE(h.runUntilIdle());
    const std::string stored = h.engine.lastMakeOverride();
    EXPECT_EQ(stored, umlauts.substr(0, 62));
    // FromUTF8 gives an empty string for invalid input, so half a character at the end would make
    // the two sides differ.
    EXPECT_TRUE(wxString::FromUTF8(stored.c_str()).utf8_string() == stored);  // valid UTF-8
    // The make and model texts reach loading as they are.
    EXPECT_NE(h.engine.calls().front().find(umlauts), std::string::npos);
}

// No name can split a line or move the terminal's cursor: the input's and
// the output's names are shown escaped; the file written keeps its name.
TEST(WorkerTest, NamesAreShownWithTheirControlCharactersEscaped) {
    Harness h;
    std::string written;
    // A copy taken before the stage is replaced: the wrapper calls through it, whereas a call
    // through h.seam would reach the wrapper itself again.
    const EngineSeam scripted = h.seam;
    h.seam.BuildAndWriteDng = [&written, scripted](const wxString& in, wxString& out, RawImageContext& c, int32_t a,
                                                   int32_t b, int32_t d, bool e, bool f, bool g, int32_t i, int32_t j,
                                                   int32_t k, bool l, bool m, bool n, int32_t o, int32_t p, bool q) {
        // Notes the path as the job hands it to the save, before the scripted stage gets hold of
        // it.
        written = out.utf8_string();
        return scripted.BuildAndWriteDng(in, out, c, a, b, d, e, f, g, i, j, k, l, m, n, o, p, q);
    };
    h.launch(1);
    h.app->addJobToProcessingQueue(MakeJob("a\nb\x1b[2J.CR2"));
    ASSERT_TRUE(h.runUntilIdle());
    const std::vector<LogLine> lines = Normalised(h.display.lines);
    ASSERT_FALSE(lines.empty());
    // The expected text holds a backslash and an n, and a backslash, x, 1 and b, in place of the
    // two control characters.
    EXPECT_EQ(lines.front().text, "[T1] a\\nb\\x1b[2J.CR2: Loading RAW image...\n");
    EXPECT_EQ(lines.back().text,
              "[T1] a\\nb\\x1b[2J.CR2: Success. Saved to \"/tmp/zandrith-jobs/a\\nb\\x1b[2J.dng\" (Xs total).\n");
    // Only escape and carriage return are looked for, since a line's own closing line feed is
    // allowed.
    for (const LogLine& l : lines) EXPECT_EQ(l.text.find_first_of("\x1b\r"), std::string::npos) << l.text;
    // Here the control characters are real ones: the escaping is for display and does not reach
    // the path.
    EXPECT_EQ(written, "/tmp/zandrith-jobs/a\nb\x1b[2J.dng");
}

// The subfolder beside the original is made when the DNG is written, and a
// failed save leaves no empty folder behind; one the user had before stays,
// empty or not.
TEST(WorkerTest, TheSubfolderIsMadeForTheSaveAndRemovedWhenItFailsEmpty) {
    // A writable array, because mkdtemp puts the name it has made into it.
    char pattern[] = "/tmp/zandrith-subfolder-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    struct Case {
        StatusCode result;
        bool there;  // an empty folder of that name before the run
    };
    // The three cases are a failed save that made the folder, a successful save, and a failed save
    // into a folder that was there before.
    for (const Case c : {Case{kStatusOutputWriteFailed, false}, Case{0, false}, Case{kStatusOutputWriteFailed, true}}) {
        const StatusCode result = c.result;
        SCOPED_TRACE(c.there ? "the user's folder" : "made by the run");
        StageScript script;
        script.results["BuildAndWriteDng"] = result;
        bool existedAtSave = false;
        const std::string folder = dir + "/ZandrithExports";
        if (c.there) {
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        }
        // The hook runs on the worker and looks at the disk at two moments: at loading the folder
        // may exist only if the case made it, and by the save it has to be there.
        script.hook = [&](const std::string& stage, const std::string&) {
            struct stat info;
            const bool exists = stat(folder.c_str(), &info) == 0;
            if (stage == "BuildAndWriteDng") existedAtSave = exists;
            if (stage == "LoadRawImage") {
                EXPECT_EQ(exists, c.there);  // nothing made before the save
            }
        };
        Harness h(script);
        // The system's check takes the place of the quiet platform's, as this test watches a real
        // folder on disk.
        h.platform.saveFolderProblem = SystemWorkerPlatform().saveFolderProblem;
        h.launch(1);
        ZandrithProcessingJob* job = MakeJob(kJob);
        job->mOutputFileName = wxFileName(wxString::FromUTF8(folder + "/IMG_0001.dng"));
        // Allows the job to make the missing folder; the output path above points into it instead
        // of the folder MakeJob chose.
        job->mCreateOutputFolder = true;
        h.app->addJobToProcessingQueue(job);
        ASSERT_TRUE(h.runUntilIdle());
        EXPECT_TRUE(existedAtSave) << result;
        struct stat info;
        // By case: failed and made by the run, gone; saved, there; failed but there before, there.
        EXPECT_EQ(stat(folder.c_str(), &info) == 0, result == 0 || c.there) << result;
        EXPECT_EQ(h.display.lines.back().type, result == 0 ? kLogTypeSuccess : kLogTypeError);
        // Clears the folder for the next case, whose mkdir must succeed. Where the run has already
        // removed it, the call fails without effect.
        rmdir(folder.c_str());
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Six float planes of width x height in the pool's blocks, every page
// written, as the float planes' stage leaves them; false where one could not
// be had.
bool WriteSixPlanes(RawImageContext& c, int32_t width, int32_t height) {
    // Goes through both sets, so that six blocks exist at once. On a failed allocation the planes
    // made before it stay in the context's fields.
    for (float** set : {c.mPlanesA, c.mPlanesB})
        for (int i = 0; i < 3; ++i) {
            set[i] = primMalloc32fC1(width, height, &c.mPlaneStep);
            if (!set[i]) return false;
            // A fresh mapping holds no memory until it is written; filling the planes makes their
            // pages count as resident, which the tests below measure.
            std::memset(set[i], 0x3F, size_t(width) * height * sizeof(float));
        }
    return true;
}

// The float planes a stage writes again after a stage that does not need
// them lend their pages meanwhile and have them back, there before the
// stage that writes them starts, instead of faulting as many afresh; what
// the pool caches once the planes are taken goes back to the system.
TEST(WorkerTest, PlanesWrittenAgainHaveTheirPagesBackBeforeTheirWriter) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool moves no pages";
    // 2048 x 1280 x 4 bytes are 10 MiB, or five huge pages of 2 MiB.
    constexpr int32_t kWidth = 2048, kHeight = 1280;  // 10 MiB a plane: huge pages
    const size_t planeBytes = size_t(kWidth) * kHeight * sizeof(float);
    // Kept from the planes' stage for the Wiener stage, which is handed views and no context.
    RawImageContext* context = nullptr;
    // What the wrapped stages saw. Figures expected to be large start at 0 and those expected to
    // be small start at SIZE_MAX, so a stage that did not run fails its check.
    struct Seen {
        size_t cachedAtGamma = SIZE_MAX;
        size_t lentAtColor = 0, firstAtColor = SIZE_MAX;
        size_t firstAtLuma2 = 0, takenBackAtLuma2 = 0;
        size_t thirdAtLuma2 = SIZE_MAX, thirdAtDecode = 0;
        bool wrotePlanes = false;
    } seen;
    // Empties the pool of what earlier tests left cached, as the cache is expected to be at 0
    // bytes later on.
    prim_pool::Trim();
    // The baseline for the lent and taken-back bytes, which are compared as differences from it.
    const prim_pool::Figures start = prim_pool::GetFigures();
    Harness h;
    const EngineSeam scripted = h.seam;
    h.seam.ConvertRgbToFloatPlanes = [&](RawImageContext& c, bool subtract, float scale) {
        if (!WriteSixPlanes(c, kWidth, kHeight)) return kStatusOutOfMemory;
        // A scratch buffer of the stage's, left cached with its pages.
        void* scratch = prim_pool::Acquire(size_t(1) << 20);
        if (!scratch) return kStatusOutOfMemory;
        // The buffer is written so that it holds pages when it is released; without it the cache
        // might be empty anyway and the check for 0 bytes would show nothing.
        std::memset(scratch, 1, size_t(1) << 20);
        prim_pool::Release(scratch);
        seen.wrotePlanes = true;
        context = &c;
        return scripted.ConvertRgbToFloatPlanes(c, subtract, scale);
    };
    h.seam.EncodeGammaColorDifference = [&](RawImageContext& c, float e, float r, float g, float b) {
        seen.cachedAtGamma = prim_pool::GetFigures().cachedBytes;
        return scripted.EncodeGammaColorDifference(c, e, r, g, b);
    };
    h.seam.ColorNoiseReduction = [&](RawImageContext& c, float strength, float radius) {
        seen.lentAtColor = prim_pool::GetFigures().lentBytes - start.lentBytes;
        // Measured before the scripted stage is called: the lending has to be done by the time the
        // colour stage starts.
        seen.firstAtColor = ResidentBytes(c.mPlanesB[0], planeBytes);
        return scripted.ColorNoiseReduction(c, strength, radius);
    };
    h.seam.WienerDenoiseBlend = [&](const PlaneView& a, const PlaneView& b, const PlaneView& t, float noise,
                                    float weight, float factor) {
        // The second view is the pass's first scratch plane; the checks below treat it as set B's
        // first plane.
        seen.firstAtLuma2 = ResidentBytes(b.mData, planeBytes);
        seen.takenBackAtLuma2 = prim_pool::GetFigures().takenBackBytes - start.takenBackBytes;
        seen.thirdAtLuma2 = ResidentBytes(context->mPlanesB[2], planeBytes);
        return scripted.WienerDenoiseBlend(a, b, t, noise, weight, factor);
    };
    h.seam.DecodeGammaColorDifference = [&](RawImageContext& c, float e, float r, float g, float b) {
        seen.thirdAtDecode = ResidentBytes(c.mPlanesB[2], planeBytes);
        return scripted.DecodeGammaColorDifference(c, e, r, g, b);
    };
    h.launch(1);
    h.app->addJobToProcessingQueue(MakeJob(kJob));
    ASSERT_TRUE(h.runUntilIdle());
    // Separates planes that could not be allocated from the checks of pages below, which would
    // then fail for a reason that has nothing to do with lending.
    ASSERT_TRUE(seen.wrotePlanes);
    EXPECT_EQ(h.display.lines.back().type, kLogTypeSuccess);
    EXPECT_EQ(seen.cachedAtGamma, 0u) << "the cache was kept beside the six planes";
    // Set B's first plane lends all but its first huge page to the colour
    // stage's buffers, and has them back before the second luminance stage
    // writes it; the third lends its pages to that stage's buffers and has
    // them back before the decode back to RGB writes it.
    const size_t huge = size_t(2) << 20;
    // At least 10 - 2 = 8 MiB are lent, and at most the 2 MiB kept stay resident in the plane.
    EXPECT_GE(seen.lentAtColor, planeBytes - huge);
    EXPECT_LE(seen.firstAtColor, huge);
    EXPECT_GE(seen.firstAtLuma2, planeBytes - huge) << "the plane faults its pages afresh";
    // One huge page looser than the lending check: 10 - 4 = 6 MiB.
    EXPECT_GE(seen.takenBackAtLuma2, planeBytes - 2 * huge);
    EXPECT_LE(seen.thirdAtLuma2, huge);
    EXPECT_GE(seen.thirdAtDecode, planeBytes - huge) << "the plane faults its pages afresh";
}

// A job's set B of 10 MiB planes (huge pages), the decode's to write, and
// how many of its bytes hold pages.
struct SetBPages {
    static constexpr int32_t kWidth = 2048, kHeight = 1280;
    static constexpr size_t kPlaneBytes = size_t(kWidth) * kHeight * sizeof(float);
    // Each block keeps its first huge page.
    static constexpr size_t kKept = 3 * (size_t(2) << 20);
    float* planes[3] = {};

    // Writes set B as the decode does.
    void write(const RawImageContext& c) {
        for (int i = 0; i < 3; ++i) {
            // The addresses are kept so that resident() can be asked from other stages and other
            // threads without the context.
            planes[i] = c.mPlanesB[i];
            // After this the three planes hold 3 x 10 = 30 MiB, against the 6 MiB of kKept that
            // may remain once the pages are given back.
            std::memset(planes[i], 0x3F, kPlaneBytes);
        }
    }
    // Use it only after write(), which fills in the addresses.
    size_t resident() const {
        size_t n = 0;
        for (float* plane : planes) n += ResidentBytes(plane, kPlaneBytes);
        return n;
    }
    // The float planes' stage writing six planes; the decode writing set B,
    // then calling `then`.
    static auto sixPlanes(const EngineSeam& scripted) {
        // The stage is called long after this function has returned, so it holds its own copy of
        // the scripted seam.
        return [scripted](RawImageContext& c, bool subtract, float scale) {
            if (!WriteSixPlanes(c, kWidth, kHeight)) return kStatusOutOfMemory;
            return scripted.ConvertRgbToFloatPlanes(c, subtract, scale);
        };
    }
    template <class Then>
    auto decode(const EngineSeam& scripted, Then then) {
        // Holds a pointer to this object, which therefore has to outlive the harness whose seam
        // keeps the function; the tests declare it first. The pages are written before `then`
        // runs, so `then` can measure them.
        return [this, scripted, then](RawImageContext& c, float e, float r, float g, float b) {
            write(c);
            then();
            return scripted.DecodeGammaColorDifference(c, e, r, g, b);
        };
    }
};

// Nothing reads set B once the image is decoded back to RGB: its pages go
// back to the system while the bit depth's conversion runs, not after it.
// The conversion here waits for them to go.
TEST(WorkerTest, SetBGivesItsPagesBackBesideTheBitDepthConversion) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool gives no pages back";
    SetBPages setB;
    size_t atDecode = 0, atConversion = SIZE_MAX;
    prim_pool::Trim();
    Harness h;
    const EngineSeam scripted = h.seam;
    h.seam.ConvertRgbToFloatPlanes = SetBPages::sixPlanes(scripted);
    // Measured straight after the write, as proof that there were pages to give back.
    h.seam.DecodeGammaColorDifference = setB.decode(scripted, [&] { atDecode = setB.resident(); });
    h.seam.ConvertToOutputBitDepth = [&](RawImageContext& c, int32_t bits) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The conversion does not go on until the pages are gone or 10 seconds have passed. If
        // they were given back only after the conversion, the wait would run out with the last
        // figure still above kKept, and the check below would fail.
        while ((atConversion = setB.resident()) > SetBPages::kKept && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return scripted.ConvertToOutputBitDepth(c, bits);
    };
    h.launch(1);
    h.app->addJobToProcessingQueue(MakeJob(kJob));
    ASSERT_TRUE(h.runUntilIdle());
    EXPECT_EQ(h.display.lines.back().type, kLogTypeSuccess);
    // At least 30 - 6 = 24 MiB were resident after the decode.
    EXPECT_GE(atDecode, 3 * SetBPages::kPlaneBytes - SetBPages::kKept);
    EXPECT_LE(atConversion, SetBPages::kKept) << "set B kept its pages through the conversion";
}

// Set B's blocks go back to the pool only once their pages are given back:
// a block taken again from the pool meanwhile would lose what it is written
// to that discard. The discard here is held up, long after the conversion,
// on a thread beside it, and on the worker where no thread can start (a
// limit on processes, as the unprivileged user, whom it binds).
TEST(WorkerTest, SetBGoesBackToThePoolOnlyOnceItsPagesAre) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool gives no pages back";
    // Atomic, because the worker sets the baseline while the discard may run on a thread of its
    // own.
    struct Held {
        std::atomic<size_t> cachedAtDecode{0};
        std::atomic<int> discards{0};
        std::atomic<bool> pooledMeanwhile{false};
    };
    // Runs one job with its discard held up. An ASSERT in here leaves only this function, so the
    // seam and the limits are put back before the ones that follow the run.
    auto run = [](bool threadStarts) {
        SetBPages setB;
        Held held;
        rlimit processes{};
        // Read first, so that the job can restore exactly these limits before its save.
        ASSERT_EQ(getrlimit(RLIMIT_NPROC, &processes), 0);
        JobProcessorSeam seam;
        seam.context = &held;
        // Called as the discard begins. It gets its state through the context pointer, as a
        // function without captures has no other way to it.
        seam.discardingSetB = [](void* context) {
            auto& held = *static_cast<Held*>(context);
            held.discards.fetch_add(1);
            // Keeps the discard open for 300 ms, a window in which blocks handed back too early
            // would show in the pool's cache.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < until) {
                // Set B has three blocks of 10 MiB, so even one of them pooled early lifts the
                // cache to this mark.
                if (prim_pool::GetFigures().cachedBytes >= held.cachedAtDecode + SetBPages::kPlaneBytes) {
                    held.pooledMeanwhile = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        prim_pool::Trim();
        Harness h;
        const EngineSeam scripted = h.seam;
        h.seam.ConvertRgbToFloatPlanes = SetBPages::sixPlanes(scripted);
        h.seam.DecodeGammaColorDifference = setB.decode(scripted, [&] {
            // Taken before the discard starts, as the mark is measured from here.
            held.cachedAtDecode = prim_pool::GetFigures().cachedBytes;
            // From here to the conversion's end no thread starts.
            const rlimit none{1, processes.rlim_max};
            // Only the soft limit falls to 1. The hard limit stays, since a user without
            // privileges could not raise it again.
            if (!threadStarts) {
                EXPECT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
            }
        });
        // Restores the limits in both runs; where none were lowered, this changes nothing. The
        // arguments are passed on by name, so the scripted stage gets the same output name and
        // context objects as the wrapper.
        h.seam.BuildAndWriteDng = [&](auto&&... arguments) {
            EXPECT_EQ(setrlimit(RLIMIT_NPROC, &processes), 0);
            return scripted.BuildAndWriteDng(arguments...);
        };
        SetJobProcessorSeamForTesting(&seam);
        h.launch(1);
        h.app->addJobToProcessingQueue(MakeJob(kJob));
        // Kept in a variable and checked only after the seam is cleared: a failed ASSERT returns
        // at once and would leave the seam pointing at locals that no longer exist.
        const bool idle = h.runUntilIdle();
        SetJobProcessorSeamForTesting(nullptr);
        ASSERT_TRUE(idle);
        EXPECT_EQ(h.display.lines.back().type, kLogTypeSuccess);
        // One discard is expected either way, whether it runs on its own thread or on the worker.
        EXPECT_EQ(held.discards.load(), 1);
        EXPECT_FALSE(held.pooledMeanwhile.load()) << "set B's blocks were pooled while their pages were given back";
    };
    {
        // The trace names the first run only; its block ends before the second run begins.
        SCOPED_TRACE("a thread beside the conversion");
        run(true);
    }
    SCOPED_TRACE("no thread can start");
    EXPECT_TRUE(AsUnprivilegedUser([&] { run(false); }));
}

// A job started beside another keeps the pages it frees, for the jobs
// beside it: set B's stay with its blocks through the save.
TEST(WorkerTest, SetBKeepsItsPagesWhereTheJobKeepsThem) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool gives no pages back";
    SetBPages setB;
    // The first job waits in its planes' stage until the second, started
    // beside it, has saved.
    std::mutex lock;
    // Counts arrivals at the planes' stage under the lock. The first job is the one that arrives
    // first, not the one queued first.
    int planesCalls = 0;
    // Later read without the lock: the second job's own worker wrote it, and the first job reads
    // it only after passing the gate, which the second opens.
    const RawImageContext* second = nullptr;
    Gate firstWaits;
    size_t atSave = 0;
    prim_pool::Trim();
    Harness h;
    const EngineSeam scripted = h.seam;
    h.seam.ConvertRgbToFloatPlanes = [&](RawImageContext& c, bool subtract, float scale) {
        bool first = false;
        {
            std::lock_guard<std::mutex> l(lock);
            first = planesCalls++ == 0;
            if (!first) second = &c;
        }
        // Waits outside the lock; holding it here would keep the second job from getting through,
        // and it is the second that opens the gate.
        if (first) firstWaits.reached();
        return SetBPages::sixPlanes(scripted)(c, subtract, scale);
    };
    h.seam.DecodeGammaColorDifference = [&](RawImageContext& c, float e, float r, float g, float b) {
        // Only the second job's planes are written and recorded, as it is the one started beside
        // another.
        if (&c == second) setB.write(c);
        return scripted.DecodeGammaColorDifference(c, e, r, g, b);
    };
    h.seam.BuildAndWriteDng = [&](const wxString& input, wxString& output, RawImageContext& c, auto&&... rest) {
        if (&c == second) {
            // Measured before the gate opens, while the first job still stands in its planes'
            // stage and cannot disturb the figure.
            atSave = setB.resident();
            firstWaits.open();
        }
        return scripted.BuildAndWriteDng(input, output, c, rest...);
    };
    // Two workers, so that the second job can start while the first one waits.
    h.launch(2);
    h.app->addJobToProcessingQueue(MakeJob("a.CR2"));
    h.app->addJobToProcessingQueue(MakeJob("b.CR2"));
    ASSERT_TRUE(h.runUntilIdle());
    firstWaits.open();
    ASSERT_NE(second, nullptr);
    // At least 24 of the 30 MiB are still resident, where a job that gives its pages back would be
    // left with at most 6.
    EXPECT_GE(atSave, 3 * SetBPages::kPlaneBytes - SetBPages::kKept)
        << "the job beside another gave set B's pages back";
}

// Where no thread can start beside the conversion (a limit on processes),
// set B's pages still go back before the save, on the worker. As the
// unprivileged user, whom the limit binds.
TEST(WorkerTest, SetBGivesItsPagesBackWhereNoThreadCanStart) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool gives no pages back";
    EXPECT_TRUE(AsUnprivilegedUser([] {
        SetBPages setB;
        rlimit processes{};
        ASSERT_EQ(getrlimit(RLIMIT_NPROC, &processes), 0);
        // Starting values that fail their checks if the stage that sets them does not run.
        size_t atConversion = 0, atSave = SIZE_MAX;
        prim_pool::Trim();
        Harness h;
        const EngineSeam scripted = h.seam;
        h.seam.ConvertRgbToFloatPlanes = SetBPages::sixPlanes(scripted);
        // From the decode to the conversion no thread starts.
        h.seam.DecodeGammaColorDifference = setB.decode(scripted, [&] {
            // Takes effect just before the job would start its thread beside the conversion.
            const rlimit none{1, processes.rlim_max};
            EXPECT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
        });
        h.seam.ConvertToOutputBitDepth = [&](RawImageContext& c, int32_t bits) {
            EXPECT_EQ(setrlimit(RLIMIT_NPROC, &processes), 0);
            // The pages are still there at this point: with no thread to do it, the giving back
            // waits until the worker has finished the conversion.
            atConversion = setB.resident();
            return scripted.ConvertToOutputBitDepth(c, bits);
        };
        h.seam.BuildAndWriteDng = [&](auto&&... arguments) {
            // Measured before the scripted save, by which time the worker must have given the
            // pages back itself.
            atSave = setB.resident();
            return scripted.BuildAndWriteDng(arguments...);
        };
        h.launch(1);
        h.app->addJobToProcessingQueue(MakeJob(kJob));
        ASSERT_TRUE(h.runUntilIdle());
        EXPECT_EQ(h.display.lines.back().type, kLogTypeSuccess);
        EXPECT_GE(atConversion, 3 * SetBPages::kPlaneBytes - SetBPages::kKept) << "a thread started under the limit";
        EXPECT_LE(atSave, SetBPages::kKept) << "set B kept its pages to the save";
    }));
}

// The first plain move refused once its destination is unmapped, and the
// first mapping again refused: the next take-back of lent pages is left
// with a hole. Every call after those is the system's.
std::atomic<int> gHolesToMake{0};
// Lets moves marked MREMAP_DONTUNMAP through, so pages can still be lent, and refuses plain ones
// while a hole is wanted. It leaves the counter alone: HolingMap clears it, so that the mapping
// meant to repair the range is refused as well.
void* HolingRemap(void* from, size_t bytes, int flags, void* to) {
    if (!(flags & MREMAP_DONTUNMAP) && gHolesToMake > 0) {
        // Takes the destination away before reporting the failure, so that the range is really
        // unmapped and not merely unmoved.
        munmap(to, bytes);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return mremap(from, bytes, bytes, flags, to);
}
void* HolingMap(void* at, size_t bytes) {
    // exchange clears the counter as it reads it, so one mapping is refused and later ones reach
    // the system.
    if (gHolesToMake.exchange(0) > 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // MAP_FIXED_NOREPLACE asks for exactly this address and fails if something is mapped there,
    // instead of replacing it.
    return mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}
const prim_pool::KernelCalls kHolingCalls{HolingRemap, HolingMap, nullptr};

// A plane that cannot have its lent pages back ends the job as out of
// memory before any stage writes it.
TEST(WorkerTest, APlaneLeftWithAHoleEndsTheJobAsOutOfMemory) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool moves no pages";
    constexpr int32_t kWidth = 2048, kHeight = 1280;  // 10 MiB a plane: huge pages
    prim_pool::Trim();
    bool wroteAgain = false;
    Harness h;
    const EngineSeam scripted = h.seam;
    h.seam.ConvertRgbToFloatPlanes = [&](RawImageContext& c, bool subtract, float scale) {
        if (!WriteSixPlanes(c, kWidth, kHeight)) return kStatusOutOfMemory;
        return scripted.ConvertRgbToFloatPlanes(c, subtract, scale);
    };
    h.seam.ColorNoiseReduction = [&](RawImageContext& c, float strength, float radius) {
        // Installed in the colour stage, when the planes are written and before the second
        // luminance stage, whose plane would need its pages back.
        prim_pool::SetKernelCallsForTesting(&kHolingCalls);
        gHolesToMake = 1;
        return scripted.ColorNoiseReduction(c, strength, radius);
    };
    h.seam.WienerDenoiseBlend = [&](const PlaneView& a, const PlaneView& b, const PlaneView& t, float noise,
                                    float weight, float factor) {
        wroteAgain = true;
        return scripted.WienerDenoiseBlend(a, b, t, noise, weight, factor);
    };
    h.launch(1);
    h.app->addJobToProcessingQueue(MakeJob(kJob));
    const bool idle = h.runUntilIdle();
    // Put back before the first ASSERT, so that a failure here does not leave the pool with the
    // refusing calls for the tests after it.
    prim_pool::SetKernelCallsForTesting(nullptr);
    ASSERT_TRUE(idle);
    // The counter is cleared only by a refused mapping, so 0 shows that the hole was really made.
    EXPECT_EQ(gHolesToMake, 0) << "no take-back was refused";
    // The second luminance stage must not have been entered at all.
    EXPECT_FALSE(wroteAgain) << "the holed plane was written";
    ASSERT_FALSE(h.display.lines.empty());
    EXPECT_EQ(h.display.lines.back().type, kLogTypeError);
    // Error() adds the prefix and the job's name, so the closing line is compared whole, its
    // status of -1 included.
    EXPECT_EQ(h.display.lines.back().text, Error(kMemoryError).text);
}

TEST(WorkerTest, WxStringToStdStringGivesEmptyTextWhenItCannotConvert) {
    EXPECT_EQ(WxStringToStdString(wxString::FromUTF8("Größe"), wxConvUTF8), "Größe");
    // The expected literal is split because an e straight after \xdf would be read as another hex
    // digit.
    EXPECT_EQ(WxStringToStdString(wxString::FromUTF8("Größe"), wxConvISO8859_1),
              "Gr\xf6\xdf"
              "e");
    // These characters do not exist in ISO 8859-1, so the whole text is dropped rather than cut or
    // filled with substitutes.
    EXPECT_EQ(WxStringToStdString(wxString::FromUTF8("日本"), wxConvISO8859_1), "");
    // An empty input gives the same result as a failed conversion; a caller that must tell them
    // apart has to look at the input.
    EXPECT_EQ(WxStringToStdString(wxString(), wxConvUTF8), "");
}

}  // namespace
