#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/wx_helpers.h"
#include "app/input_names.h"
#include "app/open_panel_list.h"
#include "platform/os/shown_name.h"
#include "tests/app/shell_fixture.h"
#include "tests/support/as_user.h"

namespace {

using namespace settings;

std::vector<wxString> Paths(const std::vector<std::string>& paths) {
    std::vector<wxString> result;
    for (const std::string& p : paths) result.push_back(W(p));
    return result;
}

std::string Output(const ZandrithProcessingJob& job) { return job.mOutputFileName.GetFullPath().utf8_string(); }

TEST(OpeningTest, EachPathByItsType) {
    ShellFixture f;
    const TempFolder& d = f.dir;
    AppDelegate& app = f.launch();
    app.mFileNamePart1 = "Original Name";
    app.mFileNamePart2 = "_Sequence Number";
    app.mSequenceDigits = 0;

    struct Case {
        std::vector<std::string> paths;
        std::vector<std::pair<std::string, std::string>> jobs;  // input, output
        std::vector<std::string> notices;
        std::vector<std::string> alerts;
    };
    const Case cases[] = {
        {{d.file("IMG.CR2"), d.file("in/a.Cr3")},
         {{d / "IMG.CR2", d / "IMG_1.dng"}, {d / "in/a.Cr3", d / "in/a_2.dng"}},
         {},
         {}},
        // Edit files without a raw file beside them.
        {{d.file("x.DNG"), d.file("y.TIFF")}, {}, {}, {"File Open Error", "File Open Error"}},
        {{d.file("photo.XMP"), d.file("LaunchHelper.TXT"), d.file("notes.exv")}, {}, {}, {}},
        {{d.file("noext"), d.file("file.cr2x"), d.folder("folder.d")},
         {},
         {},
         {"Unsupported Image File Type", "Unsupported Image File Type", "Unsupported Image File Type"}},
        {{d / "missing.CR2", d.file("b.cr2")}, {{d / "b.cr2", d / "b_3.dng"}}, {}, {}},
    };
    for (const Case& c : cases) {
        f.display.notices.clear();
        f.display.alerts.clear();
        app.openFiles(Paths(c.paths), true, -1);
        std::vector<std::pair<std::string, std::string>> jobs;
        for (const auto& job : f.takeJobs()) {
            jobs.emplace_back(job->mInputFileName.GetFullPath().utf8_string(), Output(*job));
            EXPECT_FALSE(job->mIsExternalEdit);
        }
        EXPECT_EQ(jobs, c.jobs) << c.paths[0];
        EXPECT_EQ(f.display.notices, c.notices) << c.paths[0];
        std::vector<std::string> titles;
        for (size_t i = 0; i < f.display.alerts.size(); ++i) {
            const AlertSheet& a = f.display.alerts[i];
            titles.push_back(a.title);
            // Each names its file.
            EXPECT_EQ(
                a.message,
                a.title == "File Open Error"
                    ? "Unable to find an associated CR2 file for external edit TIFF image.\n\nEdit file: " + c.paths[i]
                    : "Images must either be CR2 or CR3 file format.\n\nFile: " + c.paths[i]);
            EXPECT_EQ(a.buttons, std::vector<std::string>{"OK"});
            EXPECT_EQ(a.style, 0);
        }
        EXPECT_EQ(titles, c.alerts) << c.paths[0];
    }
    EXPECT_EQ(app.sequenceStart(), 4);  // only raw files take numbers
}

// File types by their extension in any letter case, under every locale: an
// edit file, companion files skipped without a word.
TEST(OpeningTest, TypesDoNotDependOnTheLocale) {
    if (const std::string missing = MissingNamingLocale(); !missing.empty())
        GTEST_SKIP() << "the " << missing << " locale is not installed";
    for (const char* locale : kNamingLocales) {
        ScopedCharacterLocale inLocale(locale);
        ShellFixture f;
        const TempFolder& d = f.dir;
        AppDelegate& app = f.launch();
        const std::string edit = d.file("x.TIF");
        app.openFiles(Paths({edit, d.file("p.EXIF"), d.file("q.MIE"), d.file("LAUNCHHELPER.TXT"), d.file("r.CR2")}),
                      true, -1);
        const auto jobs = f.takeJobs();
        ASSERT_EQ(jobs.size(), 1u) << locale;
        EXPECT_EQ(Output(*jobs[0]), d / "r.dng") << locale;
        ASSERT_EQ(f.display.alerts.size(), 1u) << locale;
        EXPECT_EQ(f.display.alerts[0].title, "File Open Error") << locale;
        EXPECT_NE(f.display.alerts[0].message.find(edit), std::string::npos) << locale;
    }
}

TEST(OpeningTest, OutputFoldersByTheSaveToLocation) {
    ShellFixture f;
    const TempFolder& d = f.dir;
    AppDelegate& app = f.launch();
    const std::string first = d.file("shoot/A.CR2"), second = d.file("shoot/B.CR3");

    // Beside the input, then in a subfolder, which the job makes when it
    // writes its DNG: opening makes no folder.
    app.openFiles(Paths({first}), true, -1);
    app.mSaveToLocation = 1;
    app.mSaveToSubfolderName = "Exports $1";
    app.openFiles(Paths({first, second}), true, -1);
    std::vector<std::string> outputs;
    for (const auto& job : f.takeJobs())
        outputs.push_back(Output(*job) + (job->mCreateOutputFolder ? " (made when saved)" : ""));
    EXPECT_EQ(outputs, (std::vector<std::string>{d / "shoot/A.dng", d / "shoot/Exports $1/A.dng (made when saved)",
                                                 d / "shoot/Exports $1/B.dng (made when saved)"}));
    struct stat info;
    EXPECT_NE(stat((d / "shoot/Exports $1").c_str(), &info), 0);

    // A subfolder that cannot be made is left to the job.
    d.file("blocked/C.CR2");
    d.file("blocked/Exports $1");
    app.openFiles(Paths({d / "blocked/C.CR2"}), true, -1);
    auto blocked = f.takeJobs();
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(Output(*blocked[0]), d / "blocked/Exports $1/C.dng");

    // A chosen folder, with and without a trailing slash.
    app.mSaveToLocation = 2;
    for (const std::string& chosen : {d / "out", d / "out/"}) {
        app.mSaveToFolderPath = W(chosen);
        app.openFiles(Paths({first}), true, -1);
        auto jobs = f.takeJobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(Output(*jobs[0]), d / "out/A.dng");
    }

    // No chosen folder: no job, no number, one alert for the batch.
    const int64_t next = app.sequenceStart();
    app.mSaveToFolderPath.clear();
    app.openFiles(Paths({first, second}), true, -1);
    EXPECT_TRUE(f.takeJobs().empty());
    EXPECT_EQ(app.sequenceStart(), next);
    ASSERT_EQ(f.display.alerts.size(), 1u);
    EXPECT_EQ(f.display.alerts[0].title, "No Save Folder");
    EXPECT_EQ(f.display.alerts[0].message, "Choose a folder to save to, or save beside the original.");
    EXPECT_EQ(f.display.alerts[0].style, 0);
}

// Two raw files of one name opened together are named in the log by as
// much of their paths as tells them apart; a name of its own stays as it is.
TEST(OpeningTest, InputsOfOneNameAreToldApartByTheirPaths) {
    struct Case {
        std::vector<std::string> paths, names;
    };
    const Case cases[] = {
        {{"/s/card1/IMG.CR2", "/s/card2/IMG.CR2", "/s/card1/A.CR2"}, {"card1/IMG.CR2", "card2/IMG.CR2", "A.CR2"}},
        // Each as deep as it needs.
        {{"/a/x/day/IMG.CR2", "/b/x/day/IMG.CR2", "/c/day/IMG.CR2"},
         {"a/x/day/IMG.CR2", "b/x/day/IMG.CR2", "c/day/IMG.CR2"}},
        {{"/s/IMG.CR2", "/s/t/IMG.CR2"}, {"s/IMG.CR2", "t/IMG.CR2"}},
        {{"IMG.CR2", "d/IMG.CR2"}, {"IMG.CR2", "d/IMG.CR2"}},
        // Nothing tells one path given twice from itself.
        {{"/s/IMG.CR2", "/s/IMG.CR2"}, {"/s/IMG.CR2", "/s/IMG.CR2"}},
        // Names are compared byte for byte.
        {{"/a/IMG.CR2", "/b/img.cr2"}, {"IMG.CR2", "img.cr2"}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(DistinctInputNames(c.paths), c.names) << ::testing::PrintToString(c.paths);

    // Opening gives the jobs of a shared name theirs; a name of its own is
    // the file name, as it was.
    ShellFixture f;
    const TempFolder& d = f.dir;
    AppDelegate& app = f.launch();
    app.openFiles(Paths({d.file("card1/IMG_0001.CR2"), d.file("card1/notes.txt"), d.file("card2/IMG_0001.CR2"),
                         d.file("card2/IMG_0002.CR2")}),
                  true, -1);
    std::vector<std::string> shown;
    for (const auto& job : f.takeJobs()) shown.push_back(job->mShownInput);
    EXPECT_EQ(shown, (std::vector<std::string>{"card1/IMG_0001.CR2", "card2/IMG_0001.CR2", ""}));
}

TEST(OpeningTest, NumbersFollowTheListWithSidecarsIgnored) {
    ShellFixture f;
    const TempFolder& d = f.dir;
    AppDelegate& app = f.launch();
    app.mFileNamePart1 = "Sequence Number";
    app.mSequenceDigits = 0;
    app.applicationOpenFiles(
        Paths({d.file("c.CR2"), d.file("c.xmp"), d.file("a.CR2"), d.file("a.XMP"), d.file("b.cr3")}));
    EXPECT_EQ(app.jobsQueuedInTotal(), 0u);  // opened on the main queue, later
    f.mainQueue.Drain();
    std::vector<std::string> outputs;
    for (const auto& job : f.takeJobs())
        outputs.push_back(job->mInputFileName.GetFullName().utf8_string() + " " +
                          job->mOutputFileName.GetFullName().utf8_string());
    EXPECT_EQ(outputs, (std::vector<std::string>{"c.CR2 1.dng", "a.CR2 2.dng", "b.cr3 3.dng"}));
    EXPECT_TRUE(f.display.alerts.empty());
    EXPECT_EQ(f.storedText(kSequenceStart), "4");
}

// A name without the number takes one for each file all the same; its
// store, a synced write of the settings file, waits until the files' jobs
// are queued, and comes before any later number, read or store of the
// series, and before the end.
TEST(OpeningTest, NamesWithoutTheNumberStoreTheirsOnceTheJobsAreQueued) {
    struct Case {
        const char* name;
        std::function<std::string(ShellFixture&, AppDelegate&)> then;
        const char* gives;
        const char* stored;  // the file's number after it
    };
    const Case cases[] = {
        {"the main queue's turn",
         [](ShellFixture& f, AppDelegate& app) {
             f.mainQueue.Drain();
             return std::to_string(app.mSequenceStartText);
         },
         "8", "8"},
        {"a name with the number",
         [](ShellFixture&, AppDelegate& app) {
             app.mFileNamePart2 = "_Sequence Number";
             return app.getOutputName("in").utf8_string();
         },
         "in_8.dng", "9"},
        {"the next number read", [](ShellFixture&, AppDelegate& app) { return std::to_string(app.sequenceStart()); },
         "8", "8"},
        {"a start set",
         [](ShellFixture& f, AppDelegate& app) {
             app.setSequenceStart(100);
             f.mainQueue.Drain();
             return std::to_string(app.sequenceStart());
         },
         "100", "100"},
        {"a run's start below the series",
         [](ShellFixture&, AppDelegate& app) { return std::to_string(app.raiseSequenceStart(6).value_or(0)); }, "8",
         "8"},
        {"the end",
         [](ShellFixture&, AppDelegate& app) {
             app.applicationWillTerminate();
             return std::string();
         },
         "", "8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellFixture f;
        const TempFolder& d = f.dir;
        f.store().setInteger(kSequenceStart, 5);
        AppDelegate& app = f.launch();
        app.mFileNamePart1 = "Original Name";
        app.mSequenceDigits = 0;
        app.openFiles(Paths({d.file("a.CR2"), d.file("b.cr3"), d.file("c.CR2")}), true, -1);
        std::vector<std::string> outputs;
        for (const auto& job : f.takeJobs()) outputs.push_back(job->mOutputFileName.GetFullName().utf8_string());
        EXPECT_EQ(outputs, (std::vector<std::string>{"a.dng", "b.dng", "c.dng"}));
        EXPECT_EQ(f.storedText(kSequenceStart), "5") << "stored before the jobs could start";
        EXPECT_EQ(c.then(f, app), c.gives);
        EXPECT_EQ(f.storedText(kSequenceStart), c.stored);
    }
}

TEST(OpeningTest, AQueuedJobKeepsTheOptionsOfItsMoment) {
    ShellFixture f;
    AppDelegate& app = f.launch();
    app.mConversionOptions.mMake = "Before";
    app.mConversionOptions.mKeywords = "one, two";
    app.mConversionOptions.mSharpeningLevel = 3;
    app.openFiles(Paths({f.dir.file("a.CR2")}), true, -1);
    app.mConversionOptions.mMake = "After";
    app.mConversionOptions.mKeywords.clear();
    app.mConversionOptions.mSharpeningLevel = 1;
    app.mConversionOptions.mDateFormatString = "%Y";
    auto jobs = f.takeJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->mOptions.mMake, "Before");
    EXPECT_EQ(jobs[0]->mOptions.mKeywords, "one, two");
    EXPECT_EQ(jobs[0]->mOptions.mSharpeningLevel, 3);
    EXPECT_EQ(jobs[0]->mOptions.mDateFormatString, "%m%d%Y");
}

// A FIFO, socket or device named like a raw or edit file is never opened
// (that could block for ever) and makes no job.
TEST(OpeningTest, NothingButFilesAndFoldersIsOpened) {
    ShellFixture f;
    const TempFolder& d = f.dir;
    AppDelegate& app = f.launch();
    ASSERT_EQ(mkfifo((d / "pipe.CR2").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((d / "pipe.dng").c_str(), 0644), 0);
    d.file("pipe.cr3");  // a raw file an edit file could be matched with
    app.openFiles(Paths({d / "pipe.CR2", d / "pipe.dng", "/dev/null"}), true, -1);
    EXPECT_TRUE(f.takeJobs().empty());
    EXPECT_TRUE(f.display.alerts.empty());
    EXPECT_EQ(app.sequenceStart(), 1);
}

TEST(OpeningTest, FileNameExistsForReadableFilesAndFolders) {
    TempFolder d;
    EXPECT_TRUE(FileNameExists(wxFileName(W(d.file("a.CR2")))));
    EXPECT_TRUE(FileNameExists(wxFileName::DirName(W(d.folder("f")))));
    EXPECT_TRUE(FileNameExists(wxFileName(W(d.folder("g")))));
    EXPECT_FALSE(FileNameExists(wxFileName(W(d / "missing.CR2"))));
    EXPECT_FALSE(FileNameExists(wxFileName()));
}

// Runs `walk` as an unprivileged user when this process is root, so that
// folders without read permission are unreadable to it.
OpenPanelList WalkAsUser(const std::vector<std::string>& chosen) {
    const std::string text = TextAsUnprivilegedUser([&] {
        const OpenPanelList list = BuildOpenPanelList(chosen);
        std::string lines;
        for (const wxString& p : list.paths) lines += "P" + p.utf8_string() + '\n';
        for (const SkippedPath& p : list.unreadable) lines += "R" + p.path + " (" + p.reason + ")" + '\n';
        for (const std::string& p : list.undecodable) lines += "U" + p + '\n';
        return lines;
    });
    OpenPanelList list;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at + 1, end - at - 1);
        switch (text[at]) {
            case 'P': list.paths.push_back(W(line)); break;
            case 'R': {
                const size_t open = line.rfind(" (");
                list.unreadable.push_back({line.substr(0, open), line.substr(open + 2, line.size() - open - 3)});
                break;
            }
            case 'U': list.undecodable.push_back(line); break;
        }
        at = end + 1;
    }
    return list;
}

TEST(OpeningTest, TheFolderWalk) {
    TempFolder d;
    GiveFolderToUnprivilegedUser(d.path());  // the walk may run as another user
    d.file("tree/b.CR2");
    d.file("tree/a.cr3");
    d.file("tree/a.jpg");
    d.file("tree/Z.CR2");
    d.file("tree/sub/c.cr2");
    d.file("tree/sub/deeper/d.Cr3");
    d.file("tree/sub/deeper/d.xmp");
    d.file("tree/sub2/e.CR2");
    d.file("tree/.hidden.cr2");
    d.file("tree/.hiddenfolder/f.cr2");
    d.file("tree/closed/g.cr2");
    d.file("tree/notes.txt");
    d.file("tree/x.cr2x");
    d.file("elsewhere/linked.CR2");
    d.file("tree/bad\xff.cr2");
    d.file("tree/bad\xfe/h.cr2");
    ASSERT_EQ(symlink("..", (d / "tree/sub/up").c_str()), 0);
    ASSERT_EQ(symlink((d / "elsewhere").c_str(), (d / "tree/folderlink").c_str()), 0);
    ASSERT_EQ(symlink((d / "elsewhere/linked.CR2").c_str(), (d / "tree/y.cr2").c_str()), 0);
    ASSERT_EQ(symlink((d / "gone.cr2").c_str(), (d / "tree/broken.cr2").c_str()), 0);
    ASSERT_EQ(mkfifo((d / "tree/pipe.cr2").c_str(), 0644), 0);
    ASSERT_EQ(chmod((d / "tree/closed").c_str(), 0), 0);
    d.file("tree/locked.CR2");
    ASSERT_EQ(chmod((d / "tree/locked.CR2").c_str(), 0), 0);
    d.file("tree/unsearchable/i.CR2");
    ASSERT_EQ(chmod((d / "tree/unsearchable").c_str(), 0444), 0);  // listed, not entered
    ASSERT_EQ(symlink((d / "tree").c_str(), (d / "treelink").c_str()), 0);

    const OpenPanelList list = WalkAsUser({d / "treelink", d / "missing", d / "elsewhere/linked.CR2"});
    std::vector<std::string> paths;
    for (const wxString& p : list.paths) paths.push_back(p.utf8_string());
    // The link to the chosen folder is resolved; entries in byte order,
    // depth first.
    const std::string t = d / "tree";
    EXPECT_EQ(paths, (std::vector<std::string>{t + "/Z.CR2", t + "/a.cr3", t + "/b.CR2", t + "/sub/c.cr2",
                                               t + "/sub/deeper/d.Cr3", t + "/sub2/e.CR2", t + "/y.cr2",
                                               d / "elsewhere/linked.CR2"}));
    // Every entry skipped for what it is, with the system's reason: raw
    // files that cannot be read or are no files, and folders that cannot be
    // read or searched; other files are no concern.
    std::vector<std::string> unreadable;
    for (const SkippedPath& p : list.unreadable) unreadable.push_back(p.path + ": " + p.reason);
    EXPECT_EQ(unreadable, (std::vector<std::string>{
                              t + "/broken.cr2: No such file or directory", t + "/closed: Permission denied",
                              t + "/locked.CR2: Permission denied", t + "/pipe.cr2: not a regular file",
                              t + "/unsearchable: Permission denied", d / "missing: No such file or directory"}));
    EXPECT_EQ(list.undecodable, (std::vector<std::string>{t + "/bad\xfe", t + "/bad\xff.cr2"}));

    // A chosen folder that cannot be read is reported, not walked; a chosen
    // FIFO is reported and not listed.
    const OpenPanelList closed = WalkAsUser({d / "tree/closed", d / "tree/pipe.cr2"});
    EXPECT_TRUE(closed.paths.empty());
    ASSERT_EQ(closed.unreadable.size(), 2u);
    EXPECT_EQ(closed.unreadable[0].path, d / "tree/closed");
    EXPECT_EQ(closed.unreadable[1].path, d / "tree/pipe.cr2");
    EXPECT_EQ(closed.unreadable[1].reason, "not a regular file");
}

// A raw file chosen by itself that the user cannot read is named, not opened.
TEST(OpeningTest, AChosenFileThatCannotBeReadIsNotOpened) {
    TempFolder d;
    chmod(d.path().c_str(), 0755);  // listed as another user
    const std::string locked = d.file("locked.CR2");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    const OpenedPaths opened = OpenedOfList(locked, WalkAsUser({locked}));
    EXPECT_TRUE(opened.paths.empty());
    EXPECT_EQ(opened.refused, std::vector<std::string>{locked + ": cannot be read (Permission denied)"});
}

// What the window tells of an opening, worded as the command line words it.
TEST(OpeningTest, ChosenPathsNameWhatIsNotOpened) {
    TempFolder d;
    const std::string good = d.file("good.CR2");
    d.file("shoot/a.CR2");
    d.file("empty/notes.txt");
    ASSERT_EQ(symlink((d / "gone.cr2").c_str(), (d / "broken.cr2").c_str()), 0);
    ASSERT_EQ(symlink((d / "gone.cr2").c_str(), (d / "shoot/lost.cr2").c_str()), 0);
    ASSERT_EQ(mkfifo((d / "pipe.CR3").c_str(), 0644), 0);
    d.file("bad\xff.CR2");

    const OpenedPaths opened = OpenChosenPaths(
        {good, d / "broken.cr2", d / "pipe.CR3", d / "empty", d / "shoot", d / "bad\xff.CR2", d / "nl\n.cr2"});
    std::vector<std::string> paths;
    for (const wxString& p : opened.paths) paths.push_back(p.utf8_string());
    EXPECT_EQ(paths, (std::vector<std::string>{good, d / "shoot/a.CR2"}));
    EXPECT_EQ(opened.refused, (std::vector<std::string>{
                                  d / "broken.cr2: cannot be read (No such file or directory)",
                                  d / "pipe.CR3: cannot be read (not a regular file)",
                                  d / "empty: nothing to convert (no CR2 or CR3 file in the folder)",
                                  d / "shoot/lost.cr2: cannot be read (No such file or directory)",
                                  d / "bad\\xff.CR2: the name is not valid UTF-8",
                                  d / "nl\\n.cr2: cannot be read (No such file or directory)",
                              }));
}

// The current folder for one scope: `folder`, removed once entered when
// `removed`, or `depth` folders of long names made below it one in the other
// (a path too long to be named).
class CurrentFolder {
public:
    CurrentFolder(const std::string& folder, bool removed, int depth = 0)
        : mWas(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_EQ(chdir(folder.c_str()), 0) << folder;
        for (int i = 0; i < depth; ++i) {
            const std::string name(200, static_cast<char>('a' + i % 26));
            EXPECT_EQ(mkdir(name.c_str(), 0755), 0);
            EXPECT_EQ(chdir(name.c_str()), 0);
        }
        if (removed) EXPECT_EQ(rmdir(folder.c_str()), 0);
    }
    ~CurrentFolder() {
        EXPECT_EQ(fchdir(mWas), 0);
        close(mWas);
    }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    int mWas;
};

// A relative name is made absolute where it was given: from "/" with one
// slash, from a folder below it. Where that folder has no path (removed, or
// too deep to name), the name is kept with the cause, and refused by it.
TEST(OpeningTest, ANameIsMadeAbsoluteWhereItIsGivenOrRefusedWithTheCause) {
    TempFolder d;
    const std::string here = d.folder("here");
    const std::string gone = ": the current folder no longer exists";
    struct Case {
        std::string what, folder;
        bool removed;
        int depth;
        std::string name, absolute, refusal;
    };
    const Case cases[] = {
        {"from /", "/", false, 0, "tmp", "/tmp", ""},
        {"from a folder", here, false, 0, "a/b.CR2", here + "/a/b.CR2", ""},
        {"an absolute name", here, false, 0, d.path(), d.path(), ""},
        {"an empty name", here, false, 0, "", "", ""},
        {"an absolute name from a removed folder", d.folder("gone1"), true, 0, here, here, ""},
        {"\".\" from a removed folder", d.folder("gone2"), true, 0, ".", "", "\".\"" + gone},
        {"a name from a removed folder", d.folder("gone3"), true, 0, "IMG_0001.CR2", "", "\"IMG_0001.CR2\"" + gone},
        {"a name not UTF-8 from a removed folder", d.folder("gone4"), true, 0, "caf\xe9.CR2", "",
         "\"caf\\xe9.CR2\"" + gone},
        {"a name from a folder too deep to name", here, false, 24, "x.CR2", "",
         "\"x.CR2\": the path of the current folder is too long"},
    };
    for (const Case& c : cases) {
        CurrentFolder in(c.folder, c.removed, c.depth);
        const std::string chosen = AbsolutePath(c.name);
        EXPECT_EQ(UnplacedRefusal(chosen), c.refusal) << c.what;
        if (c.refusal.empty()) EXPECT_EQ(chosen, c.absolute) << c.what;
    }
}

// Past the length the system names directly, the C library climbs the
// folders above to name the current one: one the user cannot read stops it,
// and the refusal gives the system's reason.
TEST(OpeningTest, ANameFromAFolderNamedThroughOneTheUserCannotReadIsRefusedWithTheReason) {
    TempFolder d;
    chmod(d.path().c_str(), 0755);  // entered as another user
    CurrentFolder in(d.folder("deep"), false, 24);
    ASSERT_EQ(chmod("..", 0111), 0);  // entered, not read
    EXPECT_EQ(TextAsUnprivilegedUser([] { return UnplacedRefusal(AbsolutePath("x.CR2")); }),
              "\"x.CR2\": the current folder cannot be found (Permission denied)");
}

// A relative name is refused by the cause its mark gives only where the mark
// is whole: one cut short, with a number too long to be one, or a name that
// merely begins with digits and a colon is refused as given, unplaced.
TEST(OpeningTest, ARelativeNameIsRefusedByTheCauseOfAWholeMarkOnly) {
    TempFolder d;
    std::string mark;  // what AbsolutePath puts before the error number
    {
        CurrentFolder gone(d.folder("gone"), true);
        const std::string unplaced = AbsolutePath("a.CR2");
        mark = unplaced.substr(0, unplaced.rfind(std::to_string(ENOENT) + ":a.CR2"));
    }
    ASSERT_FALSE(mark.empty());
    struct Case {
        std::string chosen, refusal;  // refusal empty: refused as given, unplaced
    };
    const Case cases[] = {
        {mark + std::to_string(ENOENT) + ":a.CR2", "\"a.CR2\": the current folder no longer exists"},
        {mark + std::to_string(ERANGE) + ":a.CR2", "\"a.CR2\": the path of the current folder is too long"},
        {mark + std::to_string(ENAMETOOLONG) + ":a.CR2", "\"a.CR2\": the path of the current folder is too long"},
        {mark + std::to_string(EACCES) + ":a:b.CR2",
         "\"a:b.CR2\": the current folder cannot be found (Permission denied)"},
        {"10:30 IMG_0001.CR2", ""},
        {mark + ":a.CR2", ""},
        {mark + "2", ""},
        {mark + "2x:a.CR2", ""},
        {mark + "9999999999:a.CR2", ""},  // past an int
    };
    for (const Case& c : cases) {
        const std::string refusal = c.refusal.empty() ? "\"" + ShownName(c.chosen) +
                                                            "\": not an absolute path, and the folder it was given "
                                                            "in is not known"
                                                      : c.refusal;
        EXPECT_EQ(UnplacedRefusal(c.chosen), refusal) << ShownName(c.chosen);
    }
}

// A name kept unplaced, handed to a program elsewhere, is refused there and
// never taken from that program's folder; so is a relative name from a
// start that did not make it absolute.
TEST(OpeningTest, ANameNotMadeAbsoluteIsNeverTakenFromTheOpeningFolder) {
    TempFolder d;
    const std::string card = d.folder("card");
    d.file("card/IMG_0001.CR2");
    d.file("card/IMG_0002.CR2");
    std::vector<std::string> chosen;
    {
        CurrentFolder gone(d.folder("gone"), true);
        for (const char* name : {".", "IMG_0001.CR2"}) chosen.push_back(AbsolutePath(name));
    }
    chosen.push_back("IMG_0002.CR2");
    CurrentFolder in(card, false);
    const OpenedPaths opened = OpenChosenPaths(chosen);
    EXPECT_TRUE(opened.paths.empty());
    EXPECT_EQ(opened.refused,
              (std::vector<std::string>{
                  "\".\": the current folder no longer exists", "\"IMG_0001.CR2\": the current folder no longer exists",
                  "\"IMG_0002.CR2\": not an absolute path, and the folder it was given in is not known"}));
}

// A folder whose only raw file is skipped is named once, for that file: it
// did hold one, so "nothing to convert" would be wrong.
TEST(OpeningTest, AFolderWhoseOnlyRawFileIsSkippedIsNamedForThatFileAlone) {
    TempFolder d;
    chmod(d.path().c_str(), 0755);  // walked as another user
    d.file("locked/locked.CR2");
    ASSERT_EQ(chmod((d / "locked/locked.CR2").c_str(), 0), 0);
    d.folder("pipe");
    ASSERT_EQ(mkfifo((d / "pipe/pipe.cr3").c_str(), 0644), 0);
    d.folder("broken");
    ASSERT_EQ(symlink((d / "missing.CR2").c_str(), (d / "broken/gone.cr2").c_str()), 0);
    d.file("odd/caf\xe9.CR2");
    struct Case {
        std::string folder, line;
    };
    const Case cases[] = {
        {d / "locked", d / "locked/locked.CR2: cannot be read (Permission denied)"},
        {d / "pipe", d / "pipe/pipe.cr3: cannot be read (not a regular file)"},
        {d / "broken", d / "broken/gone.cr2: cannot be read (No such file or directory)"},
        {d / "odd", d / "odd/caf\\xe9.CR2: the name is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        const OpenedPaths opened = OpenedOfList(c.folder, WalkAsUser({c.folder}));
        EXPECT_TRUE(opened.paths.empty()) << c.folder;
        EXPECT_EQ(opened.refused, std::vector<std::string>{c.line}) << c.folder;
    }
}

}  // namespace
