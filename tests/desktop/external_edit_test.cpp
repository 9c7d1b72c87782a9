/*
 * Opens edit files through the application and checks which raw file is found beside each and
 * whether the user is asked before the edit is overwritten. A scripted display answers the
 * question while openFiles is still running, so the queued jobs can be taken as soon as it
 * returns. Each queued job must read the raw file and write over the edit's own path. The last
 * test calls the raw file search directly, without launching the application.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/external_edit.h"
#include "tests/app/shell_fixture.h"

namespace {
// Questions are kept apart from the inherited alerts, so a test can tell a choice put to the user
// from a plain error. The answer is passed to end before askAlert returns.
struct AnsweringDisplay : RecordingDisplay {
    // 1000 picks the first button, Yes here; 1001 picks No.
    int32_t answer = 1000;
    std::vector<AlertSheet> questions;
    void askAlert(const AlertSheet& alert, std::function<void(int32_t)> end) override {
        questions.push_back(alert);
        end(answer);
    }
};

struct EditFixture : ShellFixture {
    AnsweringDisplay answering;
    AppDelegate& launchAnswering() { return launch(&answering); }
};

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as empty.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

enum class Outcome { kAtOnce, kAsked, kNotFound };
}  // namespace

TEST(ExternalEdit, SearchAndDecisionByTable) {
    struct Case {
        std::vector<std::string> present;
        std::string edit;
        std::string raw;  // expected input, "" when none is found
        Outcome outcome;
    };
    // Only a .dng whose name ends in the marker goes ahead at once: the same marker on a .tif, or
    // followed by "-2", asks first.
    const Case cases[] = {
        {{"IMG_0001.CR3"}, "IMG_0001-ZandrithEdit.dng", "IMG_0001.CR3", Outcome::kAtOnce},
        {{"IMG_0001.CR2"}, "IMG_0001-ZandrithEdit.tif", "IMG_0001.CR2", Outcome::kAsked},
        {{"IMG_0001.cr2"}, "IMG_0001.dng", "IMG_0001.cr2", Outcome::kAsked},
        {{"IMG_0001.CR2"}, "IMG_0001-Edit.tif", "IMG_0001.CR2", Outcome::kAsked},
        {{"IMG_0001.CR2"}, "IMG_0001 (2).tif", "IMG_0001.CR2", Outcome::kAsked},
        {{"My Photo.cr3"}, "My Photo - edit.tif", "My Photo.cr3", Outcome::kAsked},
        {{"IMG_0001.CR2"}, "IMG_0001-ZandrithEdit-2.dng", "IMG_0001.CR2", Outcome::kAsked},
        // The marker in a folder's name leads nowhere outside the edit's folder.
        {{"Shoot.cr2"}, "Shoot-ZandrithEdit/IMG_0001.dng", "", Outcome::kNotFound},
        {{}, "lone.tif", "", Outcome::kNotFound},
    };
    for (const Case& c : cases) {
        // A new fixture for each case, so that no raw file, question or job carries over into the
        // next.
        EditFixture f;
        for (const std::string& name : c.present) f.dir.file(name);
        const std::string edit = f.dir.file(c.edit);
        AppDelegate& app = f.launchAnswering();
        const int64_t sequence = app.sequenceStart();
        app.openFiles({wxString::FromUTF8(edit)}, true, -1);
        std::vector<std::unique_ptr<ZandrithProcessingJob>> jobs = f.takeJobs();

        EXPECT_EQ(app.sequenceStart(), sequence) << c.edit;  // no number taken
        // Asserted, not just expected, because questions[0] is read below.
        ASSERT_EQ(f.answering.questions.size(), c.outcome == Outcome::kAsked ? 1u : 0u) << c.edit;
        if (c.outcome == Outcome::kNotFound) {
            EXPECT_TRUE(jobs.empty()) << c.edit;
            ASSERT_EQ(f.answering.alerts.size(), 1u) << c.edit;
            EXPECT_EQ(f.answering.alerts[0].title, "File Open Error");
            continue;
        }
        EXPECT_TRUE(f.answering.alerts.empty()) << c.edit;
        ASSERT_EQ(jobs.size(), 1u) << c.edit;
        EXPECT_EQ(jobs[0]->mInputFileName.GetFullPath().utf8_string(), f.dir / c.raw) << c.edit;
        EXPECT_EQ(jobs[0]->mOutputFileName.GetFullPath().utf8_string(), edit) << c.edit;
        EXPECT_TRUE(jobs[0]->mIsExternalEdit);
        if (c.outcome == Outcome::kAsked) {
            const AlertSheet& q = f.answering.questions[0];
            EXPECT_EQ(q.title, "Overwrite External Edit Image");
            // The slash binds tighter than the plus, so the folder and name are joined before the
            // label is put in front.
            EXPECT_NE(q.message.find("Raw file: " + f.dir / c.raw), std::string::npos) << q.message;
            EXPECT_NE(q.message.find("Edit file: " + edit), std::string::npos) << q.message;
            EXPECT_EQ(q.buttons, (std::vector<std::string>{"Yes", "No"}));
            EXPECT_EQ(q.style, 1);
        }
    }
}

TEST(ExternalEdit, NoQueuesNothingAndLeavesTheEditFile) {
    EditFixture f;
    f.dir.file("IMG_0001.CR2");
    const std::string edit = f.dir.file("IMG_0001-ZandrithEdit.tif");
    const std::string before = Contents(edit);
    AppDelegate& app = f.launchAnswering();
    f.answering.answer = 1001;
    app.openFiles({wxString::FromUTF8(edit)}, true, -1);
    EXPECT_EQ(f.answering.questions.size(), 1u);
    EXPECT_TRUE(f.takeJobs().empty());
    EXPECT_EQ(Contents(edit), before);
}

TEST(ExternalEdit, UpperCaseRawExtensionFoundAfterLowerCase) {
    TempFolder dir;
    dir.file("a.CR3");
    const std::string lower = dir.file("b.cr2");
    // Needs a file system that tells case apart; otherwise this is b.cr2 again.
    dir.file("b.CR2");
    EXPECT_EQ(FindExternalEditRawFile(wxString::FromUTF8(dir / "a-ZandrithEdit.dng")),
              wxString::FromUTF8(dir / "a.CR3"));
    EXPECT_EQ(FindExternalEditRawFile(wxString::FromUTF8(dir / "b.tif")), wxString::FromUTF8(lower));
}
