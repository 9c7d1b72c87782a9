// Lightroom's external editing with the real engine: an edit file beside a
// fixture CR2 of a supported body becomes the converted DNG in place, a
// damaged raw file leaves the edit file as it was, and `zandrith` converts an
// edit DNG at once but answers No for a TIFF when it cannot ask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_delegate.h"
#include "tests/dng/dng_readback.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/folder_sync_trace.h"
#include "tests/support/job_log.h"

namespace fs = std::filesystem;

namespace {

// The options that keep every float-plane stage off, as the conversion test's.
const std::pair<const char*, const char*> kRoadOptions[] = {
    {"rawOptions_lensCorrectionsType", "2"},
    {"rawOptions_luminanceNoiseReductionLevel", "1"},
    {"rawOptions_colorNoiseReductionLevel", "1"},
    {"rawOptions_sharpeningLevel", "1"},
};
const char kEditBytes[] = "II*\0 an edit made elsewhere";

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Answers every question with its first button and keeps what it was shown.
class YesDisplay : public StatusDisplay {
public:
    void showStatus(const StatusDisplayState&) override {}
    void showLogLine(const std::string& line, int32_t) override { log += line; }
    void showAlert(const AlertSheet& alert) override { alerts.push_back(alert.title); }
    void askAlert(const AlertSheet& alert, std::function<void(int32_t)> end) override {
        questions.push_back(alert.message);
        end(1000);
    }
    std::string log;
    std::vector<std::string> alerts, questions;
};

class ExternalEditE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
        if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
        raw = fs::path(place.Path());
        folder = raw.parent_path();
        ASSERT_EQ(RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --body 'EOS 6D' --iso 12800 " + Quoted(raw) +
                            " >/dev/null")
                      .exitStatus,
                  0);
    }

    fs::path writeEdit(const std::string& name) {
        const fs::path edit = folder / name;
        std::ofstream(edit, std::ios::binary).write(kEditBytes, sizeof kEditBytes - 1);
        return edit;
    }

    // The application in this process with the real engine, one worker,
    // settings in memory; runs until every job has ended.
    void openInApplication(const fs::path& edit) {
        MainQueue mainQueue;
        NotificationCenter center;
        UserDefaults defaults{std::string()};
        for (const auto& [key, value] : kRoadOptions) defaults.setRunValue(key, value);
        AppServices services;
        services.mainQueue = &mainQueue;
        services.notificationCenter = &center;
        services.display = &display;
        services.defaults = &defaults;
        services.physicalCoreCount = [] { return 1; };
        AppDelegate app(services);
        app.applicationWillFinishLaunching();
        ASSERT_TRUE(app.applicationDidFinishLaunching());
        app.applicationOpenFiles({wxString::FromUTF8(edit.string())});
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        // As the front end's loop: the queue's blocks first, then the count.
        for (;;) {
            mainQueue.Drain();
            if (app.jobsInHand() == 0 || std::chrono::steady_clock::now() > giveUp) break;
            mainQueue.WaitForBlocks(100);
        }
        mainQueue.Drain();  // the lines of the last job
        EXPECT_EQ(app.jobsInHand(), 0u);
        app.applicationWillTerminate();
        mainQueue.Drain();
    }

    // With `trace`, under strace, which writes there the calls that name and
    // sync files.
    CommandRun runZandrith(const fs::path& edit, const fs::path& trace = {}) {
        const fs::path config = folder / "config";
        fs::create_directories(config);
        std::string command = "XDG_CONFIG_HOME=" + Quoted(config) + " ";
        if (!trace.empty()) {
#ifdef ZANDRITH_SANITIZED
            // The leak check at exit stops the threads by ptrace, which strace
            // holds already.
            const char* options = getenv("ASAN_OPTIONS");
            command += "ASAN_OPTIONS=" + Quoted(std::string(options ? options : "") + ":detect_leaks=0") + " ";
#endif
            command += "/usr/bin/strace -f -qq -e trace=openat,fsync,rename,renameat,renameat2,link,linkat -o " +
                       Quoted(trace) + " ";
        }
        command += ZANDRITH_EXECUTABLE;
        for (const auto& [key, value] : kRoadOptions) command += std::string(" --set ") + key + "=" + value;
        const CommandRun run = RunStatus(command + " " + Quoted(edit) + " </dev/null 2>&1");
        fs::remove_all(config);
        return run;
    }

    // A DNG the independent readers open, of the fixture's body; read from a
    // copy named .dng, since exiftool also judges the extension.
    static void ExpectDng(const fs::path& written) {
        TempFile copy("readback.dng");
        const fs::path path = copy.Path();
        fs::copy_file(written, path);
        const auto tags = ReadDngTags(path.string());
        EXPECT_EQ(ExiftoolComplaints(tags), std::vector<std::string>{});
        EXPECT_EQ(TagOr(tags, "IFD0:UniqueCameraModel"), "Canon EOS 6D");
        EXPECT_EQ(TagOr(tags, "IFD0:DNGVersion"), "1 5 0 0");
        EXPECT_NE(RawIdentifySize(path.string()), "");
    }

    TempFile place{"IMG_0001.CR2"};
    fs::path raw, folder;
    YesDisplay display;
};

TEST_F(ExternalEditE2e, AnsweredYesTheEditTiffBecomesTheDng) {
    const fs::path edit = writeEdit("IMG_0001-ZandrithEdit.tif");
    openInApplication(edit);
    ASSERT_EQ(display.questions.size(), 1u);
    EXPECT_NE(display.questions[0].find("Raw file: " + raw.string() + "\nEdit file: " + edit.string()),
              std::string::npos);
    EXPECT_NE(display.log.find("IMG_0001.CR2: Success. Saved to \"" + edit.string() + "\""), std::string::npos)
        << display.log;
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"IMG_0001-ZandrithEdit.tif", "IMG_0001.CR2"}));
    ExpectDng(edit);
}

TEST_F(ExternalEditE2e, ADamagedRawFileLeavesTheEditFileAsItWas) {
    // The header and the start of the image data, the rest cut off.
    fs::resize_file(raw, fs::file_size(raw) / 3);
    const fs::path edit = writeEdit("IMG_0001-ZandrithEdit.tif");
    openInApplication(edit);
    ASSERT_EQ(display.questions.size(), 1u);
    EXPECT_NE(display.log.find("IMG_0001.CR2: ERROR: "), std::string::npos) << display.log;
    EXPECT_EQ(ErrorsWithoutCause(display.log), std::vector<std::string>{}) << display.log;
    EXPECT_EQ(display.log.find("Success"), std::string::npos) << display.log;
    EXPECT_EQ(Contents(edit), std::string(kEditBytes, sizeof kEditBytes - 1));
    // No temporary file is left beside it.
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"IMG_0001-ZandrithEdit.tif", "IMG_0001.CR2"}));
}

// The edit file's folder is synced once the DNG has replaced it, so that a
// power cut after the run cannot bring the old edit back under its name.
TEST_F(ExternalEditE2e, TheEditFileReplacedIsSyncedInItsFolder) {
    const fs::path dng = writeEdit("IMG_0001-ZandrithEdit.dng");
    TempFile trace("trace.txt");
    const CommandRun run = runZandrith(dng, trace.Path());
    EXPECT_NE(run.output.find("Saved to \"" + dng.string() + "\""), std::string::npos) << run.output;
    const std::string calls = Contents(trace.Path());
    EXPECT_TRUE(FolderSyncedAfterEachPlacing(calls, dng)) << calls;
}

TEST_F(ExternalEditE2e, TheCommandConvertsAnEditDngAndRefusesATiffItCannotAskAbout) {
    const fs::path dng = writeEdit("IMG_0001-ZandrithEdit.dng");
    CommandRun run = runZandrith(dng);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("IMG_0001.CR2: Success. Saved to \"" + dng.string() + "\""), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Overwrite External Edit Image"), std::string::npos) << run.output;
    ExpectDng(dng);
    fs::remove(dng);

    const fs::path tiff = writeEdit("IMG_0001-ZandrithEdit.tif");
    run = runZandrith(tiff);
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_NE(run.output.find("Overwrite External Edit Image: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Raw file: " + raw.string() + "\nEdit file: " + tiff.string()), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Success"), std::string::npos) << run.output;
    EXPECT_EQ(Contents(tiff), std::string(kEditBytes, sizeof kEditBytes - 1));
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"IMG_0001-ZandrithEdit.tif", "IMG_0001.CR2"}));
}

}  // namespace
