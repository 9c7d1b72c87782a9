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

TEST(SettingsPanelGeometry, TopEdgeStaysAndLaunchAlignsToTheShownWindow) {
    const int hMin = 300, hMax = 700, deco = 30;
    struct Case {
        const char* name;
        WindowFrame current;
        bool show, atLaunch;
        WindowFrame expected;
    };
    const Case cases[] = {
        {"show", {100, 50, 600, hMin + deco}, true, false, {100, 50, 600, hMax + deco}},
        {"hide", {100, 50, 600, hMax + deco}, false, false, {100, 50, 600, hMin + deco}},
        {"launch shown", {100, 50, 600, hMax + deco}, true, true, {100, 50, 600, hMax + deco}},
        // The top edge where the shown window's would be over the same bottom.
        {"launch hidden", {100, 50, 600, hMax + deco}, false, true, {100, 50, 600, hMin + deco}},
        {"launch shown from a short frame", {100, 500, 600, hMin + deco}, true, true, {100, 100, 600, hMax + deco}},
    };
    for (const Case& c : cases) {
        const WindowFrame f = SettingsPanelFrame(c.current, deco, hMin, hMax, c.show, c.atLaunch);
        EXPECT_TRUE(f == c.expected) << c.name << ": " << f.x << "," << f.y << " " << f.width << "x" << f.height;
    }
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
