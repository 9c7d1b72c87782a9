#include <gtest/gtest.h>

#include <algorithm>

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

TEST(DropRule, DropOpensRawFilesAndFoldersInDropOrder) {
    // Folders here are the names without an extension.
    const auto isFolder = [](const wxString& name) { return !name.AfterLast('/').Contains("."); };
    struct Case {
        std::vector<wxString> names, opened;
    };
    const Case cases[] = {
        {Names({"/p/IMG_0001.CR2"}), Names({"/p/IMG_0001.CR2"})},
        {Names({"/p/a.jpg", "/p/b.Cr3", "/p/shoot", "/p/c.cr2"}), Names({"/p/b.Cr3", "/p/shoot", "/p/c.cr2"})},
        {Names({"/p/x.DNG", "/p/y.tif", "/p/file.cr2x", "/p/z.jpg"}), {}},
        {Names({"/p/cr2"}), Names({"/p/cr2"})},  // a folder named so
        {{}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OpenedOfDrop(c.names, isFolder), c.opened) << (c.names.empty() ? "(none)" : c.names[0]);
}

TEST(RefusalAlert, OneAlertNamesEachPathAndCauseAndKeepsItsButtonOnScreen) {
    const AlertSheet one = RefusalAlert({"/p/b.CR2: cannot be read (Permission denied)"});
    EXPECT_EQ(one.title, "One file or folder was not opened.");
    EXPECT_EQ(one.message, "/p/b.CR2: cannot be read (Permission denied)");
    EXPECT_EQ(one.buttons, std::vector<std::string>{"OK"});

    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i) many.push_back("/p/" + std::to_string(i) + ".CR2: cannot be read (Permission denied)");
    const AlertSheet all = RefusalAlert(many);
    EXPECT_EQ(all.title, "30 files or folders were not opened.");
    EXPECT_NE(all.message.find("/p/11.CR2"), std::string::npos);
    EXPECT_EQ(all.message.find("/p/12.CR2"), std::string::npos);
    EXPECT_NE(all.message.find("... and 18 more; the log lists them all."), std::string::npos);
}

// Twelve refusals are shown whole; past them the rest are counted.
TEST(RefusalAlert, TheLinesLeftOutAreCountedPastTwelve) {
    struct Case {
        size_t refused;
        size_t lines;      // in the message
        std::string last;  // the message's last line
    };
    const Case cases[] = {
        {11, 11, "/p/10.CR2: cannot be read (Permission denied)"},
        {12, 12, "/p/11.CR2: cannot be read (Permission denied)"},
        {13, 13, "... and 1 more; the log lists them all."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> refused;
        for (size_t i = 0; i < c.refused; ++i)
            refused.push_back("/p/" + std::to_string(i) + ".CR2: cannot be read (Permission denied)");
        const std::string message = RefusalAlert(refused).message;
        EXPECT_EQ(static_cast<size_t>(std::count(message.begin(), message.end(), '\n')) + 1, c.lines)
            << c.refused << " refused";
        EXPECT_EQ(message.substr(message.rfind('\n') + 1), c.last) << c.refused << " refused";
    }
}

// An alert's text is broken to its width: after a space (dropped) or a "/"
// (kept) where one fits, else inside a word, so that a long path never runs
// past the edge; every line of the text stays a line of its own.
TEST(WrapText, NoLineIsWiderThanTheWidth) {
    // Ten units a character.
    const auto measure = [](const wxString& s) { return static_cast<int>(s.length()) * 10; };
    struct Case {
        const char* text;
        int width;
        std::vector<wxString> lines;
    };
    const Case cases[] = {
        {"fits as it is", 130, Names({"fits as it is"})},
        {"two words", 50, Names({"two", "words"})},
        {"/media/card/DCIM/IMG_0001.CR2", 120, Names({"/media/card/", "DCIM/", "IMG_0001.CR2"})},
        {"/a/b.CR2: cannot be read", 100, Names({"/a/b.CR2:", "cannot be", "read"})},
        // The later break wins: the "/" after the space.
        {"at /media/card", 100, Names({"at /media/", "card"})},
        {"IMG_0001_without_any_break.CR2", 100, Names({"IMG_0001_w", "ithout_any", "_break.CR2"})},
        // A space just past the width, and a text one character too long.
        {"cannot be read", 60, Names({"cannot", "be", "read"})},
        {"two words", 80, Names({"two", "words"})},
        // A space right after a "/": dropped, never starting the next line.
        {"/a/ and /b/", 40, Names({"/a/", "and", "/b/"})},
        // A "/" that begins the line is no break; a second one is.
        {"/IMG_0001_without_break", 100, Names({"/IMG_0001_", "without_br", "eak"})},
        {"~/IMG_0001_without_break", 100, Names({"~/", "IMG_0001_w", "ithout_bre", "ak"})},
        {"first\n\nthird", 100, Names({"first", "", "third"})},
        // Narrower than a character: one a line.
        {"/x/y", 5, Names({"/", "x", "/", "y"})},
        {"", 100, Names({""})},
    };
    for (const Case& c : cases) {
        const std::vector<wxString> lines = WrapText(wxString::FromUTF8(c.text), c.width, measure);
        EXPECT_EQ(lines, c.lines) << c.text;
        for (const wxString& line : lines)
            if (line.length() > 1) EXPECT_LE(measure(line), c.width) << c.text << ": " << line;
    }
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

TEST(WindowPosition, FittedInsideTheWorkAreaMovingAsLittleAsItTakes) {
    const WindowFrame area{0, 24, 1024, 576};
    struct Case {
        WindowFrame frame, fitted;
    };
    const Case cases[] = {
        {{137, 91, 568, 400}, {137, 91, 568, 400}},    // inside: as it was
        {{137, 91, 568, 811}, {137, 24, 568, 576}},    // too tall: the area's height, from its top
        {{137, 400, 568, 500}, {137, 100, 568, 500}},  // below the bottom: moved up
        {{900, 0, 568, 300}, {456, 24, 568, 300}},     // past the right and above the top
        {{-50, 30, 1200, 300}, {0, 30, 1024, 300}},    // too wide
    };
    for (const Case& c : cases) EXPECT_EQ(FitFrameInArea(c.frame, area), c.fitted) << c.frame.x << "," << c.frame.y;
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

// The dock's bar and count through the application: the bar from 1 %, with
// the window bar's value, left as it was while below 1 % (also when more
// files came), hidden when idle and while canceling and not brought back
// until 1 % again; the count the files left.
TEST(StatusDisplay, DockProgressFollowsTheQueue) {
    ShellFixture f;
    AppDelegate& app = f.launch();
    DockProgress dock;
    auto shown = [&] {
        app.jobProcessorStatusNotification(Notification());
        return dock.follow(f.display.statuses.back());
    };
    auto job = [] { return new ZandrithProcessingJob(); };
    auto expect = [](const LauncherProgress& got, const LauncherProgress& want, const char* what) {
        EXPECT_EQ(got.progressVisible, want.progressVisible) << what;
        EXPECT_DOUBLE_EQ(got.progress, want.progress) << what;
        EXPECT_EQ(got.countVisible, want.countVisible) << what;
        EXPECT_EQ(got.count, want.count) << what;
    };
    expect(shown(), {false, 0, false, 0}, "no job");
    app.addJobToProcessingQueue(job());
    expect(shown(), {false, 0, true, 1}, "one job, 0 units");
    app.updateProcessingJobTaskStatus(1, 0);
    expect(shown(), {true, 0.08, true, 1}, "1 unit of 12");
    for (int i = 0; i < 100; ++i) app.addJobToProcessingQueue(job());
    expect(shown(), {true, 0.08, true, 101}, "below 1 % with 100 more");
    app.updateProcessingJobTaskStatus(11, 0);
    expect(shown(), {true, 0.01, true, 101}, "1 %");
    app.updateProcessingJobStatus(0);
    expect(shown(), {true, 0.01, true, 100}, "one done");
    for (int i = 0; i < 100; ++i) {
        app.updateProcessingJobTaskStatus(12, 0);
        app.updateProcessingJobStatus(0);
    }
    expect(shown(), {false, 0, false, 0}, "all done: idle");

    app.addJobToProcessingQueue(job());
    app.addJobToProcessingQueue(job());
    app.updateProcessingJobTaskStatus(12, 0);
    expect(shown(), {true, 0.5, true, 2}, "half of two");
    app.cancelProcessing();
    expect(dock.follow(f.display.statuses.back()), {false, 0, false, 0}, "canceling");
    app.addJobToProcessingQueue(job());
    expect(shown(), {false, 0, true, 1}, "queued after the cancel, 0 units");
    app.updateProcessingJobTaskStatus(6, 1);
    expect(shown(), {true, 0.5, true, 1}, "half, after the cancel");
}

// A line with right-to-left names starts left to right and isolates each of
// them between its "/"; a name wider than the width may break before it and
// between any two of its grapheme clusters, whatever its script, and a name
// beside it keeps whole. Copied, the text is the path again, whatever part
// of it is selected.
TEST(ReadableNames, NamesReadInTheirOrderAndBreakWithoutAHyphenAndCopyAsTheyAre) {
    const wxString lrm(wchar_t(0x200E)), lri(wchar_t(0x2066)), pdi(wchar_t(0x2069)), zw(wchar_t(0x200B));
    const wxString shalom = wxString::FromUTF8("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d");
    const wxString olam = wxString::FromUTF8("\xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d");
    const wxString salam = wxString::FromUTF8("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85");  // its letters join
    const auto sep = [&](const wxString& s) {  // a break between each two characters
        wxString out;
        for (size_t i = 0; i < s.length(); ++i) out += (i ? zw : wxString()) + s[i];
        return out;
    };
    // A break between each two grapheme clusters, each given whole.
    const auto between = [&](const std::vector<const char*>& clusters, int times = 1) {
        wxString out;
        for (int t = 0; t < times; ++t)
            for (const char* c : clusters) out += (out.empty() ? wxString() : zw) + wxString::FromUTF8(c);
        return out;
    };
    const auto whole = [](const std::vector<const char*>& clusters, int times = 1) {
        std::string out;
        for (int t = 0; t < times; ++t)
            for (const char* c : clusters) out += c;
        return wxString::FromUTF8(out);
    };
    // A base with its accent, a letter with two (Vietnamese), a consonant
    // cluster with its vowel sign (Devanagari), a thumb with its skin tone, a
    // family joined into one, ideographs, and a Thai tone mark left on a
    // digit (the toolkit would break a line before it, yet draws the two as
    // one).
    const std::vector<const char*> decomposed = {"e\xcc\x81", "e\xcc\x81"},
                                   vietnamese = {"o\xcc\xa3\xcc\x82", "V", "\xe1\xbb\x87"},
                                   devanagari = {"\xe0\xa4\xa8", "\xe0\xa4\xae",
                                                 "\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87"},
                                   emoji = {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
                                            "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
                                   cjk = {"\xe6\x97\xa5", "\xe6\x9c\xac", "\xe8\xaa\x9e"},
                                   toneOnDigit = {"2", "0", "2", "4\xe0\xb9\x88", "1", "5"};
    struct Case {
        wxString text;
        int width;
        wxString shown;
    };
    const Case cases[] = {
        {"/a/b.CR2: cannot be read", 100, "/a/b.CR2: cannot be read"},
        {"/tmp/" + shalom + "/" + olam + "/x.CR2: gone", 100,
         lrm + "/tmp/" + lri + shalom + pdi + "/" + lri + olam + pdi + "/x.CR2: gone"},
        // Each line on its own; a name with no "/" is the whole line.
        {"/a\n\"" + shalom + ".CR2\": gone", 100, "/a\n" + lrm + lri + "\"" + shalom + ".CR2\": gone" + pdi},
        // A mark that turns text round is kept inside its name.
        {wxString("/") + wchar_t(0x202E) + "2RC.x", 100, lrm + "/" + lri + wchar_t(0x202E) + "2RC.x" + pdi},
        {"", 1, ""},
        // Only a name wider than the width breaks: before it and inside it.
        {"/WWWWWWWWWW: gone", 10, "/" + zw + sep("WWWWWWWWWW:") + " gone"},
        {"/abc/defghi: gone", 6, "/abc/" + zw + sep("defghi:") + " gone"},
        {"/abc/defghi: gone", 7, "/abc/defghi: gone"},
        {"WWWWW x", 4, sep("WWWWW") + " x"},
        // A short name before a long one that starts with a digit or an emoji.
        {"/wedding/2024061512: gone", 8, "/wedding/" + zw + sep("2024061512:") + " gone"},
        {"/wedding/" + whole(emoji, 3) + ".CR2", 8, "/wedding/" + zw + between(emoji, 3) + zw + sep(".CR2")},
        // Between grapheme clusters only, in every script.
        {"/" + whole(decomposed, 3), 4, "/" + zw + between(decomposed, 3)},
        {"/" + whole(vietnamese, 2), 4, "/" + zw + between(vietnamese, 2)},
        {"/" + whole(devanagari, 2), 4, "/" + zw + between(devanagari, 2)},
        {"/" + whole(cjk, 2), 4, "/" + zw + between(cjk, 2)},
        {"/" + whole(toneOnDigit), 4, "/" + zw + between(toneOnDigit)},
        {"/" + salam + salam, 3, lrm + "/" + zw + lri + sep(salam + salam) + pdi},
        {"/" + shalom, 3, lrm + "/" + zw + lri + sep(shalom) + pdi},
    };
    const auto length = [](const wxString& s) { return static_cast<int>(s.length()); };
    for (const Case& c : cases) {
        const ReadableText readable = ReadableNames(c.text, c.width, length);
        EXPECT_EQ(readable.shown, c.shown) << c.text;
        ASSERT_EQ(readable.added.size(), readable.shown.length()) << c.text;
        EXPECT_EQ(readable.own(0, readable.shown.length()), c.text) << c.text;
    }
    // A part selected copies as that part of the text.
    const ReadableText readable = ReadableNames("/tmp/" + shalom + "/WWWWWWWWWW", 5, length);
    const size_t name = readable.shown.find(shalom[0]);
    EXPECT_EQ(readable.own(name, readable.shown.length()), shalom + "/WWWWWWWWWW");
    EXPECT_EQ(readable.own(name, readable.shown.length() + 5), shalom + "/WWWWWWWWWW");
}
