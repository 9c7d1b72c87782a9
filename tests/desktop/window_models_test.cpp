#include <gtest/gtest.h>

#include "app/job_processor.h"
#include "desktop/window_models.h"
#include "tests/app/shell_fixture.h"

namespace {
std::vector<wxString> Names(std::initializer_list<const char*> names) {
    std::vector<wxString> out;
    for (const char* n : names) out.push_back(wxString::FromUTF8(n));
    return out;
}
}  // namespace

TEST(DropRule, RawFileTestAnswersLinkOnlyForCanonRawNames) {
    struct Case {
        std::vector<wxString> names;
        int32_t answer;
    };
    const Case cases[] = {
        {Names({"/p/IMG_0001.CR2"}), kDragOperationLink}, {Names({"/p/a.jpg", "/p/b.Cr3"}), kDragOperationLink},
        {Names({"/p/folder"}), kDragOperationNone},       {Names({"/p/x.DNG"}), kDragOperationNone},
        {Names({"/p/y.tif"}), kDragOperationNone},        {Names({"/p/file.cr2x"}), kDragOperationNone},
        {Names({"/p/cr2"}), kDragOperationNone},          {Names({}), kDragOperationNone},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RawFileDragTest(c.names), c.answer) << (c.names.empty() ? "(none)" : c.names[0]);
        // A drop the test refuses opens nothing.
        if (c.answer == kDragOperationNone) {
            EXPECT_TRUE(RawFilesOfDrop(c.names).empty());
        }
    }
}

TEST(DropRule, DropKeepsRawFilesInDropOrder) {
    EXPECT_EQ(RawFilesOfDrop(Names({"/p/x.jpg", "/p/y.CR2", "/p/z.cr3"})), Names({"/p/y.CR2", "/p/z.cr3"}));
}

TEST(BannerState, ImageChangesOnlyWhenTheAppearanceChangesSides) {
    BannerState banner;
    EXPECT_EQ(banner.layout(false), std::nullopt);  // light, not dark
    EXPECT_EQ(banner.layout(true), BannerImage::kDark);
    EXPECT_EQ(banner.layout(true), std::nullopt);  // dark, dark
    EXPECT_EQ(banner.layout(false), BannerImage::kLight);
    // The caller may fail to find the image; the state has changed anyway.
    EXPECT_FALSE(banner.dark());
    banner.layout(true);
    EXPECT_TRUE(banner.dark());
}

TEST(WindowPosition, StoredTextReadsBackAndAnythingElseIsIgnored) {
    EXPECT_EQ(ParseWindowPosition(WindowPositionText(137, 91)), std::make_pair(137, 91));
    EXPECT_EQ(ParseWindowPosition(WindowPositionText(-1920, 0)), std::make_pair(-1920, 0));
    for (const char* bad : {"", "137", "137,", ",91", "137;91", "137,91,5", " 137,91", "137, 91", "1e3,4", "0x10,4",
                            "--1,2", "99999999,0", "1000001,0", "12345678901234567890,1", "137,91\n"})
        EXPECT_EQ(ParseWindowPosition(bad), std::nullopt) << bad;
}

TEST(WindowPosition, KeptOnlyWhereItsTopEdgeCanStillBeGrabbed) {
    const std::vector<WindowFrame> displays = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        WindowFrame frame;
        bool kept;
    };
    const Case cases[] = {
        {{137, 91, 600, 200}, true},       {{2000, 500, 600, 200}, true},  // the second display
        {{1890, 10, 600, 200}, true},                                      // across both
        {{-560, 10, 600, 200}, false},      // 40 px left on a display: too little to grab
        {{-500, 10, 600, 200}, true},       // 100 px
        {{100, -20, 600, 200}, true},       // the top strip's last 12 px on screen
        {{100, -40, 600, 200}, false},      // its top strip above every display
        {{3300, 100, 600, 200}, false},     // a display that has gone
        {{100, 1080 + 5, 600, 200}, false}  // below the first, left of nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowTopOnDisplays(c.frame, displays), c.kept) << c.frame.x << "," << c.frame.y;
}

TEST(SettingsPanelGeometry, StoredTabOutsideTheNotebookSelectsTheFirst) {
    EXPECT_EQ(SettingsTabToSelect(2, 4), 2);
    EXPECT_EQ(SettingsTabToSelect(7, 4), 0);
    EXPECT_EQ(SettingsTabToSelect(-1, 4), 0);
}

// The queue's display values through the application, then the title and
// the status bar the window shows for them.
TEST(StatusDisplay, StatusLineTitleAndStatusBarFollowTheQueue) {
    ShellFixture f;
    AppDelegate& app = f.launch();
    auto show = [&] {
        app.jobProcessorStatusNotification(Notification());
        return f.display.statuses.back();
    };
    struct Expect {
        std::string text;
        bool indeterminate;
        int percent;
        bool cancel;
        std::optional<std::string> title, bar;
    };
    auto check = [](const StatusDisplayState& s, const Expect& e, const char* what) {
        EXPECT_EQ(s.statusText, e.text) << what;
        EXPECT_EQ(s.indeterminate, e.indeterminate) << what;
        if (!s.indeterminate) {
            EXPECT_EQ(s.percent, e.percent) << what;
        }
        EXPECT_EQ(s.cancelEnabled, e.cancel) << what;
        const std::optional<ProgressTitle> t = ProgressTitleFor(s);
        EXPECT_EQ(t.has_value(), e.title.has_value()) << what;
        if (t && e.title) {
            EXPECT_EQ(t->title, *e.title) << what;
            EXPECT_EQ(t->statusBar, *e.bar) << what;
        }
    };
    check(show(), {"Idle", false, 0, false, "Zandrith Quillmark", ""}, "no job");

    auto job = [] { return new ZandrithProcessingJob(); };
    app.addJobToProcessingQueue(job());
    check(show(), {"Processing image 1 of 1...", true, 0, true, std::nullopt, std::nullopt}, "one job, 0 units");
    app.updateProcessingJobTaskStatus(1, 0);
    check(show(), {"Processing image 1 of 1...", false, 8, true, "Zandrith Quillmark (8%)", "8%"}, "1 unit");
    app.updateProcessingJobTaskStatus(11, 0);
    check(show(), {"Processing image 1 of 1...", false, 100, true, "Zandrith Quillmark (100%)", "100%"}, "12 units");

    app.addJobToProcessingQueue(job());
    app.addJobToProcessingQueue(job());
    app.updateProcessingJobStatus(0);
    check(show(), {"Processing image 2 of 3...", false, 33, true, "Zandrith Quillmark (33%)", "33%"}, "three jobs");

    app.cancelProcessing();
    check(f.display.statuses.back(), {"Canceling...", true, 0, false, "Zandrith Quillmark", ""}, "canceling");
}
