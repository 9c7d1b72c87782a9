#include <gtest/gtest.h>

#include <wx/datetime.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "app/output_naming.h"
#include "core/raw_image_context.h"
#include "tests/app/shell_fixture.h"
#include "tests/support/as_user.h"

namespace {

using namespace settings;

// Dates are read and written in local time; the tests fix it.
class NamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

void SetDate(char (&field)[20], const char* text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text, std::min(std::strlen(text), sizeof field));
}

TEST_F(NamingTest, OutputNamesFromThePartsAndTheSequence) {
    struct Case {
        std::vector<std::string> parts;
        int32_t caseFormat, extFormat, digits;
        int64_t next;
        int32_t increment;
        std::string input, name;
        int64_t nextAfter;
    };
    const Case cases[] = {
        {{}, 0, 0, 1, 1, 1, "IMG_0001", "IMG_0001.dng", 2},
        {{"Original Name", "_", "Sequence Number"}, 0, 0, 3, 7, 5, "IMG_0001", "IMG_0001_0007.dng", 12},
        {{"Sequence Number"}, 0, 0, 0, 7, 1, "any", "7.dng", 8},
        {{"Sequence Number"}, 0, 0, 1, 123456789, 1, "any", "123456789.dng", 123456790},
        {{"Original Name", "Shot Date"}, 1, 0, 1, 1, 1, "IMG_0001", "IMG_0001Shot Date.dng", 2},
        {{"Original Name"}, 0, 1, 1, 1, 1, "img", "img.DNG", 2},
        {{"Sequence Number"}, 0, 0, 0, 2147483647, 1, "any", "2147483647.dng", 2147483648LL},
        {{"Original Name"}, 0, 0, 1, 1, 1, "a Sequence Number b", "a 01 b.dng", 2},
        {{"x", "", "Original Name", "Creation Time"}, 2, 0, 7, 3, 2, "MiXeD", "xmixedCreation Time.dng", 5},
        {{"Sequence Number", "-", "Sequence Number"}, 0, 0, 4, 42, -1, "in", "00042-00042.dng", 41},
    };
    for (const Case& c : cases) {
        ShellFixture f;
        AppDelegate& app = f.launch();
        wxString* parts[] = {&app.mFileNamePart1, &app.mFileNamePart2, &app.mFileNamePart3, &app.mFileNamePart4};
        for (int i = 0; i < 4; ++i) *parts[i] = i < static_cast<int>(c.parts.size()) ? W(c.parts[i]) : wxString();
        app.mCaseFormat = c.caseFormat;
        app.mExtFormat = c.extFormat;
        app.mSequenceDigits = c.digits;
        app.mSequenceIncrement = c.increment;
        app.setSequenceStart(c.next);

        EXPECT_EQ(app.getOutputName(W(c.input)).utf8_string(), c.name) << c.name;
        EXPECT_EQ(app.sequenceStart(), c.nextAfter) << c.name;
        EXPECT_EQ(f.storedText(kSequenceStart), std::to_string(c.nextAfter)) << c.name;
    }

    // The upper-cased name with its date filled in by the worker.
    RawImageContext context;
    SetDate(context.mDateTimeDigitized, "2024:01:02 10:20:30");
    EXPECT_EQ(FillDatePlaceholders("/out/IMG_0001Shot Date.dng", context, "%Y%m%d"), "/out/IMG_000120240102.dng");
}

// Letters change case by rules no locale tailors: the same names under every
// locale, ASCII letters as in C and others by Unicode's default mappings.
TEST_F(NamingTest, NamesAreTheSameUnderEveryLocale) {
    if (const std::string missing = MissingNamingLocale(); !missing.empty())
        GTEST_SKIP() << "the " << missing << " locale is not installed";
    struct Case {
        const char* input;
        int32_t caseFormat;
        const char* name;
    };
    const Case cases[] = {
        {"IMG_0001", 2, "img_0001.dng"},
        {"img_0002", 1, "IMG_0002.dng"},
        {"Größe été İzmir ırmak Ωmega Shot Date", 1, "GRÖßE ÉTÉ İZMIR IRMAK ΩMEGA Shot Date.dng"},
        {"GRÖSSE ÉTÉ İZMIR IRMAK ΩMEGA Shot Date", 2, "grösse été izmir irmak ωmega Shot Date.dng"},
    };
    for (const char* locale : kNamingLocales) {
        ScopedCharacterLocale inLocale(locale);
        for (const Case& c : cases) {
            ShellFixture f;
            AppDelegate& app = f.launch();
            app.mCaseFormat = c.caseFormat;
            EXPECT_EQ(app.getOutputName(W(c.input)).utf8_string(), c.name) << locale << ": " << c.input;
        }
    }
}

TEST_F(NamingTest, TheExampleNameTakesNoNumber) {
    ShellFixture f;
    AppDelegate& app = f.launch();
    app.mFileNamePart1.clear();
    EXPECT_EQ(app.updateFileNameExampleText(), ".dng");

    app.mFileNamePart1 = "Original Name";
    app.mFileNamePart2 = "_";
    app.mFileNamePart3 = "Sequence Number";
    app.mFileNamePart4 = "_Shot Date_Creation Time";
    app.mSequenceDigits = 3;
    app.mCaseFormat = 1;
    app.mDateFormat = 2;
    app.mSeparatorFormat = 3;
    app.setSequenceStart(7);
    const wxDateTime before = wxDateTime::Now();
    const wxString example = app.updateFileNameExampleText();
    const wxDateTime after = wxDateTime::Now();
    bool matched = false;
    for (const wxDateTime& t : {before, after})
        matched |= example == "MYIMAGENAME_0007_" + t.Format("%Y-%m-%d") + "_" + t.Format("%H.%M.%S") + ".dng";
    EXPECT_TRUE(matched) << example;
    EXPECT_EQ(app.mFileNameExampleText, example);
    EXPECT_EQ(app.mSequenceStartText, 7);
    EXPECT_EQ(app.sequenceStart(), 7);
    EXPECT_EQ(app.mConversionOptions.mDateFormatString, "%Y-%m-%d");
}

TEST_F(NamingTest, DateFormatsForEveryKey) {
    // Field orders of the twelve choices, joined by the separator.
    const std::vector<std::vector<const char*>> orders = {{"%m", "%d", "%Y"},
                                                          {"%m", "%d", "%y"},
                                                          {"%Y", "%m", "%d"},
                                                          {"%y", "%m", "%d"},
                                                          {"%d", "%m", "%Y"},
                                                          {"%d", "%m", "%y"},
                                                          {"%m", "%Y"},
                                                          {"%m", "%y"},
                                                          {"%Y"},
                                                          {"%y"},
                                                          {"%m"},
                                                          {"%d"}};
    const char* separators[] = {"", "_", ".", "-"};
    for (int64_t separator = 0; separator < 4; ++separator) {
        for (int64_t choice = 0; choice < 12; ++choice) {
            std::string expected;
            for (const char* field : orders[choice])
                expected += (expected.empty() ? "" : separators[separator]) + std::string(field);
            EXPECT_EQ(DateFormatForKey(separator * 100 + choice), expected) << separator << "/" << choice;
        }
    }
    struct Case {
        int64_t key;
        const char* format;
    };
    for (const Case& c : {Case{12, "%Y%m%d"}, {102, "%Y_%m_%d"}, {99, "%Y%m%d"}, {400, "%Y%m%d"}, {-98, "%Y%m%d"}})
        EXPECT_EQ(DateFormatForKey(c.key), c.format) << c.key;

    // The choices reach the record, also when their key would overflow 32
    // bits; a stored choice outside the pop-up reads as its default.
    ShellFixture f;
    f.store().setInteger(kSeparatorFormat, 2147483647);
    f.store().setInteger(kDateFormat, 5);
    AppDelegate& app = f.launch();
    EXPECT_EQ(app.mConversionOptions.mDateFormatString, "%d%m%y");
    app.OnFileNameDateSeparatorChange(2147483647);
    EXPECT_EQ(app.mConversionOptions.mDateFormatString, "%Y%m%d");
}

TEST_F(NamingTest, DatesFillOnlyTheFileName) {
    struct Case {
        const char* shot;
        const char* modified;
        const char* original;
        const char* path;
        const char* filled;
    };
    const Case cases[] = {
        {"2024:01:02 03:04:05", "2023:12:31 23:59:58", "2022:06:07 08:09:10",
         "/o/Shot Date Shot Time Modification Date Modification Time Creation Date Creation "
         "Time.dng",
         "/o/01022024 03.04.05 12312023 23.59.58 06072022 08.09.10.dng"},
        {"", "garbage", "2022:06:07 08:09:10", "/o/Shot Date-Modification Time-Creation Date.dng",
         "/o/Shot Date-Modification Time-06072022.dng"},
        {"2024:01:02 03:04:05x", "2024:02:30 00:00:00", "0000:00:00 00:00:00",
         "/o/Shot Time Modification Date Creation Time.dng", "/o/Shot Time Modification Date Creation Time.dng"},
        {"2024:01:02 03:04:05", "", "", "/photos/Shot Date/Shot Date/x Shot Date.dng",
         "/photos/Shot Date/Shot Date/x 01022024.dng"},
        {"2024:01:02 03:04:05", "", "", "Shot Date.dng", "01022024.dng"},
        {"2024:01:02 03:04:05", "", "", "/o/shot date SHOT DATE.dng", "/o/shot date SHOT DATE.dng"},
    };
    for (const Case& c : cases) {
        RawImageContext context;
        SetDate(context.mDateTimeDigitized, c.shot);
        SetDate(context.mDateTimeModified, c.modified);
        SetDate(context.mDateTimeOriginal, c.original);
        EXPECT_EQ(FillDatePlaceholders(W(c.path), context, "%m%d%Y").utf8_string(), c.filled) << c.path;
    }

    // A field filled to its last byte without a terminator is not read past.
    RawImageContext full;
    std::memset(full.mDateTimeDigitized, '1', sizeof full.mDateTimeDigitized);
    EXPECT_EQ(FillDatePlaceholders("/o/Shot Date.dng", full, "%Y"), "/o/Shot Date.dng");
}

TEST_F(NamingTest, NumbersStayUniqueWhileWorkersCreditUnits) {
    TempFolder dir;
    UserDefaults fileDefaults(dir / "zandrith.conf");
    StageScript script;
    script.hook = [](const std::string&, const std::string&) { std::this_thread::yield(); };
    Harness h(script);
    fileDefaults.setBool(kBatchImagesOneByOne, false);
    AppServices s = h.services(4);
    s.defaults = &fileDefaults;
    h.app = std::make_unique<CountingAppDelegate>(s);
    h.app->applicationWillFinishLaunching();
    ASSERT_TRUE(h.app->applicationDidFinishLaunching());
    AppDelegate& app = *h.app;
    app.mFileNamePart1 = "Sequence Number";
    app.mSequenceDigits = 0;

    for (int i = 0; i < 40; ++i) app.addJobToProcessingQueue(MakeJob("busy" + std::to_string(i)));
    std::set<int64_t> seen;
    for (int64_t expected = 1; expected <= 600; ++expected) {
        const wxString name = app.getOutputName("in");
        EXPECT_EQ(name, wxString::Format("%lld.dng", static_cast<long long>(expected)));
        EXPECT_EQ(fileDefaults.integerForKey(kSequenceStart), expected + 1);
        seen.insert(expected);
        if (expected % 100 == 0) h.mainQueue.Drain();
    }
    EXPECT_TRUE(h.runUntilIdle());
    EXPECT_EQ(UserDefaults(dir / "zandrith.conf").integerForKey(kSequenceStart), 601);
}

// A start given for the run only raises the stored number: below it, the
// run goes on from the stored number and says which; the example name shows
// the run's next number before any file takes it, and the next file gets
// that number.
TEST_F(NamingTest, ARunStartOnlyRaisesTheStoredNumber) {
    const struct {
        int64_t start;
        std::optional<int64_t> said;  // the stored number the run goes on from
        const char* next;             // the example's number and the next file's
        const char* storedAfter;      // once the next file took its number
    } cases[] = {
        {10, 50, "50", "51"},
        {50, std::nullopt, "50", "51"},
        {51, std::nullopt, "51", "52"},
        {1000, std::nullopt, "1000", "1001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        ShellFixture f;
        f.store().setInteger(kSequenceStart, 50);
        AppDelegate& app = f.launch();
        app.mFileNamePart1 = "Original Name";
        app.mFileNamePart2 = "_";
        app.mFileNamePart3 = "Sequence Number";
        app.mFileNamePart4.clear();
        app.mSequenceDigits = 0;

        EXPECT_EQ(app.raiseSequenceStart(c.start), c.said);
        EXPECT_EQ(std::to_string(app.sequenceStart()), c.next);
        EXPECT_EQ(app.mFileNameExampleText.utf8_string(), std::string("MyImageName_") + c.next + ".dng");
        EXPECT_EQ(f.storedText(kSequenceStart), c.next);
        EXPECT_EQ(app.getOutputName("IMG_0001").utf8_string(), std::string("IMG_0001_") + c.next + ".dng");
        EXPECT_EQ(f.storedText(kSequenceStart), c.storedAfter);
    }
}

// After the largest number the series starts again at 1, in the file too.
TEST_F(NamingTest, TheNumberAfterTheLargestIsOne) {
    for (const char* increment : {"1", "7"}) {
        SCOPED_TRACE(increment);
        ShellFixture f;
        f.store().setString(kSequenceStart, "9223372036854775806");
        f.store().setString(kSequenceIncrement, increment);
        AppDelegate& app = f.launch();
        EXPECT_EQ(app.getSequenceStartAndIncrement(), 9223372036854775806);
        if (std::string(increment) == "1") {
            EXPECT_EQ(app.getSequenceStartAndIncrement(), 9223372036854775807);
        }
        EXPECT_EQ(f.storedText(kSequenceStart), "1");
        EXPECT_EQ(app.getSequenceStartAndIncrement(), 1);
    }
}

// Names without the number, taken together, pass the largest one as a
// numbered name would: the next number counts on from 1.
TEST_F(NamingTest, NamesWithoutTheNumberPassTheLargestOneByOne) {
    struct Case {
        const char* increment;
        const char* next;  // the numbered name's, after three without
    };
    for (const Case& c : {Case{"1", "2"}, Case{"7", "15"}}) {
        SCOPED_TRACE(c.increment);
        ShellFixture f;
        f.store().setString(kSequenceStart, "9223372036854775806");
        f.store().setString(kSequenceIncrement, c.increment);
        AppDelegate& app = f.launch();
        app.mFileNamePart1 = W("Original Name");
        app.mSequenceDigits = 0;
        for (const char* input : {"a", "b", "c"})
            EXPECT_EQ(app.getOutputName(W(input)).utf8_string(), std::string(input) + ".dng");
        app.mFileNamePart2 = W("_Sequence Number");
        EXPECT_EQ(app.getOutputName(W("d")).utf8_string(), std::string("d_") + c.next + ".dng");
    }
}

TEST_F(NamingTest, NamingActionsStoreTheirValueAndRefreshTheExample) {
    struct Case {
        const char* key;
        std::function<void(AppDelegate&)> act;
        std::function<wxString(AppDelegate&)> field;
        const char* value;
        const char* example;
    };
    const Case cases[] = {
        {kFileNamePart1, [](AppDelegate& a) { a.OnFileNamePart1Selection("A"); },
         [](AppDelegate& a) { return a.mFileNamePart1; }, "A", "A.dng"},
        {kFileNamePart2, [](AppDelegate& a) { a.OnFileNamePart2Selection(W("Größe")); },
         [](AppDelegate& a) { return a.mFileNamePart2; }, "Größe", "MyImageNameGröße.dng"},
        {kFileNamePart3, [](AppDelegate& a) { a.OnFileNamePart3Selection("Sequence Number"); },
         [](AppDelegate& a) { return a.mFileNamePart3; }, "Sequence Number", "MyImageName01.dng"},
        {kFileNamePart4, [](AppDelegate& a) { a.OnFileNamePart4Selection("$x"); },
         [](AppDelegate& a) { return a.mFileNamePart4; }, "$x", "MyImageName$x.dng"},
        {kCaseFormat, [](AppDelegate& a) { a.OnFileNameCaseChange(2); },
         [](AppDelegate& a) { return wxString::Format("%d", a.mCaseFormat); }, "2", "myimagename.dng"},
        {kExtFormat, [](AppDelegate& a) { a.OnFileNameExtChange(1); },
         [](AppDelegate& a) { return wxString::Format("%d", a.mExtFormat); }, "1", "MyImageName.DNG"},
        {kDateFormat, [](AppDelegate& a) { a.OnFileNameDateFormatChange(8); },
         [](AppDelegate& a) { return a.mConversionOptions.mDateFormatString; }, "8", nullptr},
        {kSeparatorFormat, [](AppDelegate& a) { a.OnFileNameDateSeparatorChange(2); },
         [](AppDelegate& a) { return a.mConversionOptions.mDateFormatString; }, "2", nullptr},
        {kSequenceStart, [](AppDelegate& a) { a.OnFileNameSequenceStartChange(-4); },
         [](AppDelegate& a) { return wxString::Format("%lld", (long long)a.sequenceStart()); }, "-4",
         "MyImageName.dng"},
        {kSequenceIncrement, [](AppDelegate& a) { a.OnFileNameSequenceIncrementChange(0); },
         [](AppDelegate& a) { return wxString::Format("%d", a.mSequenceIncrement); }, "0", "MyImageName.dng"},
        {kSequenceDigits, [](AppDelegate& a) { a.OnFileNameSequenceDigitsChange(9); },
         [](AppDelegate& a) { return wxString::Format("%d", a.mSequenceDigits); }, "9", "MyImageName.dng"},
    };
    const char* formats[] = {"%Y", "%m.%d.%Y"};  // after the date and the separator change
    int formatIndex = 0;
    for (const Case& c : cases) {
        ShellFixture f;
        AppDelegate& app = f.launch();
        c.act(app);
        EXPECT_EQ(f.storedText(c.key), c.value) << c.key;
        if (c.example) {
            EXPECT_EQ(c.field(app).utf8_string(), c.value) << c.key;
            EXPECT_EQ(app.mFileNameExampleText.utf8_string(), c.example) << c.key;
        } else {
            EXPECT_EQ(c.field(app), formats[formatIndex++]) << c.key;
        }
    }
    // Numbers are stored as the actions give them; the live editing and
    // loading keep them in range.
    ShellFixture f;
    AppDelegate& app = f.launch();
    app.OnFileNameSequenceStartChange(5);
    app.OnFileNameSequenceIncrementChange(0);
    EXPECT_EQ(app.getOutputName("a"), "a.dng");
    EXPECT_EQ(app.sequenceStart(), 5);
}

// Without the settings lock (neither the lock file, a folder of mode 000 in
// its place, nor the settings folder, of mode 0333, can be opened) no
// number is taken: a name that asks for one, in a part or through the raw
// file's name, is not made, and the lock file and the reason come back
// instead; other names are made; the stored number stays as it was.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class NamingWithoutALockTest : public NamingTest {};

TEST_F(NamingWithoutALockTest, OnlyNamesThatNeedNoNumberAreMade) {
    AsUnprivilegedUser([] {
        ShellFixture f;
        const std::string folder = f.dir / "config", lock = f.settingsFile + ".lock";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::ofstream(f.settingsFile) << "fileNameOptions_sequenceStart=7\n";
        ASSERT_EQ(mkdir(lock.c_str(), 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0333), 0);
        AppDelegate& app = f.launch();
        const struct {
            const char* part2;
            const char* input;
            const char* name;  // empty: none made
        } cases[] = {
            {"", "IMG_0001", "IMG_0001.dng"},
            {"", "Party Sequence Number", ""},
            {"_Sequence Number", "IMG_0001", ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.part2) + " " + c.input);
            app.mFileNamePart2 = W(c.part2);
            NumberFailure noNumber;
            EXPECT_EQ(app.getOutputName(W(c.input), &noNumber).utf8_string(), c.name);
            EXPECT_EQ(noNumber.status, *c.name ? 0 : kStatusNoSequenceNumber);
            EXPECT_EQ(noNumber.file.path, *c.name ? "" : lock);
            EXPECT_EQ(noNumber.file.reason, *c.name ? "" : "Permission denied");
        }
        EXPECT_EQ(app.sequenceStart(), 7);
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(f.storedText(kSequenceStart), "7");
    });
}

// The settings file misses the write of the next number (its folder may no
// longer be written): the number is not given out, a name that asks for one
// is not made and the file and the reason come back instead, and the next
// number stays the stored one, for the later names too.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class NamingUnsavedTest : public NamingTest {};

namespace {
// The settings file holding the number 7 and its lock beside it, in a
// folder of their own (the test makes it read-only): the folder's path.
std::string SettingsAtSeven(ShellFixture& f) {
    const std::string folder = f.dir / "config";
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::ofstream(f.settingsFile) << "fileNameOptions_sequenceStart=7\n";
    std::ofstream(f.settingsFile + ".lock") << "";
    return folder;
}
}  // namespace

TEST_F(NamingUnsavedTest, ANumberWhoseSuccessorIsNotSavedIsNotGivenOut) {
    AsUnprivilegedUser([] {
        ShellFixture f;
        const std::string folder = SettingsAtSeven(f);
        AppDelegate& app = f.launch();
        app.mFileNamePart2 = W("_Sequence Number");
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        for (int name = 0; name < 2; ++name) {
            SCOPED_TRACE(name);
            NumberFailure noNumber;
            EXPECT_EQ(app.getOutputName(W("IMG_0001"), &noNumber).utf8_string(), "");
            EXPECT_EQ(noNumber.status, kStatusSequenceNumberNotSaved);
            EXPECT_EQ(noNumber.file.path, f.settingsFile);
            EXPECT_EQ(noNumber.file.reason, "Permission denied");
            EXPECT_EQ(app.sequenceStart(), 7);
        }
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(f.storedText(kSequenceStart), "7");
    });
}

// Names without the number whose takes do not reach the file leave the
// next number the stored one: it is not moved on in the run alone.
TEST_F(NamingUnsavedTest, TakesWithoutTheNumberThatAreNotSavedLeaveTheNextNumber) {
    AsUnprivilegedUser([] {
        ShellFixture f;
        const std::string folder = SettingsAtSeven(f);
        AppDelegate& app = f.launch();
        app.mFileNamePart1 = W("Original Name");
        app.mSequenceDigits = 0;
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        for (const char* input : {"a", "b", "c"})
            EXPECT_EQ(app.getOutputName(W(input)).utf8_string(), std::string(input) + ".dng");
        f.mainQueue.Drain();
        EXPECT_EQ(app.sequenceStart(), 7);
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(f.storedText(kSequenceStart), "7");
        app.mFileNamePart2 = W("_Sequence Number");
        EXPECT_EQ(app.updateFileNameExampleText().utf8_string(), "MyImageName_7.dng");
    });
}

// A start given for the run that does not reach the file (its folder may no
// longer be written) is not the run's either: the run's next number, and
// the example name, stay the stored one.
TEST_F(NamingUnsavedTest, ARunStartThatIsNotSavedLeavesTheNextNumber) {
    AsUnprivilegedUser([] {
        ShellFixture f;
        const std::string folder = SettingsAtSeven(f);
        AppDelegate& app = f.launch();
        app.mFileNamePart2 = W("_Sequence Number");
        app.mSequenceDigits = 0;
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        EXPECT_EQ(app.raiseSequenceStart(1000), std::nullopt);
        EXPECT_EQ(app.sequenceStart(), 7);
        EXPECT_EQ(app.updateFileNameExampleText().utf8_string(), "MyImageName_7.dng");
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(f.storedText(kSequenceStart), "7");
    });
}

// Two runs sharing one settings file take numbers at the same time: each
// number goes to one of them only, and none is skipped. So too where the
// lock file cannot be opened for writing (a folder in its place), and where
// one run is another user's, who may open the lock file the first user's
// run made (mode 0644) only for reading.
// A suite of its own, so ctest runs it in a process of its own: it forks, and
// the other cases leave worker threads behind, which a fork does not mix with.
struct SharedSettingsCase {
    const char* name;
    bool folderAsLockFile;
    bool othersLockFile;  // root's, of mode 0644; the second run another user's
};

void PrintTo(const SharedSettingsCase& c, std::ostream* os) { *os << c.name; }

// A forked run's part: the application on the settings file takes `count`
// numbers once the parent lets go (closes go's other end) and writes them to
// out, one a line (-1 for none, with the reason on standard error).
[[noreturn]] void TakeNumbersAndExit(const std::string& file, int count, int go, int out) {
    UserDefaults defaults(file);
    AppServices services;
    services.defaults = &defaults;
    services.libraries = NoLibraries();
    AppDelegate app(services);
    RegisterSettingDefaults(defaults);
    app.setupOptionsPanel();
    char start;
    if (read(go, &start, 1) != 0) _exit(2);
    std::string text;
    for (int i = 0; i < count; ++i) {
        const std::optional<int64_t> number = app.getSequenceStartAndIncrement();
        if (!number)
            std::fprintf(stderr, "a run gave no number: %s%s\n", defaults.unsavedReason().c_str(),
                         defaults.lockFailure().c_str());
        text += std::to_string(number.value_or(-1)) + "\n";
    }
    _exit(write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
}

class NamingAcrossProcessesTest : public ::testing::TestWithParam<SharedSettingsCase> {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_P(NamingAcrossProcessesTest, TwoProcessesNeverTakeTheSameNumber) {
    const SharedSettingsCase& c = GetParam();
    if (c.othersLockFile && geteuid() != 0) GTEST_SKIP() << "only root makes a lock file another user owns";
    TempFolder dir;
    GiveFolderToUnprivilegedUser(dir.path());
    const std::string folder = dir / "config", file = folder + "/zandrith.conf", lock = file + ".lock";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    GiveFolderToUnprivilegedUser(folder);
    std::ofstream(file) << "";
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);  // both users' settings
    if (c.folderAsLockFile) ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
    if (c.othersLockFile) {
        std::ofstream(lock) << "";
        ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    }
    constexpr int kEach = 250;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int results[2][2];
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        ASSERT_EQ(pipe(results[p]), 0);
        children[p] = fork();
        if (children[p] == 0) {
            close(go[1]);
            close(results[p][0]);
            if (c.othersLockFile && p == 1 && !BecomeUnprivilegedUser()) _exit(4);
            TakeNumbersAndExit(file, kEach, go[0], results[p][1]);
        }
        close(results[p][1]);
    }
    close(go[0]);
    close(go[1]);
    std::multiset<int64_t> numbers;
    for (int p = 0; p < 2; ++p) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(results[p][0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(results[p][0]);
        int status = 0;
        waitpid(children[p], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::istringstream lines(text);
        for (int64_t n; lines >> n;) numbers.insert(n);
    }
    ASSERT_EQ(numbers.size(), 2u * kEach);
    std::set<int64_t> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), numbers.size()) << "a number was taken twice";
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), 2 * kEach);
    EXPECT_EQ(UserDefaults(file).integerForKey(kSequenceStart), 2 * kEach + 1);
}

INSTANTIATE_TEST_SUITE_P(LockFiles, NamingAcrossProcessesTest,
                         ::testing::Values(SharedSettingsCase{"ALockFileOfItsOwn", false, false},
                                           SharedSettingsCase{"AFolderInTheLockFilesPlace", true, false},
                                           SharedSettingsCase{"AnotherUsersLockFileOfMode0644", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Four runs take numbers from one settings file while a cleaner removes its
// lock file again and again: no number goes to two of them, each run's
// numbers rise, and the file then holds the number after the largest.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class NamingLockFileRemovedTest : public NamingTest {};

TEST_F(NamingLockFileRemovedTest, RunsNeverTakeTheSameNumber) {
    TempFolder dir;
    const std::string file = dir / "zandrith.conf", lock = file + ".lock";
    std::ofstream(file) << "";
    constexpr int kRuns = 4, kEach = 50;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int results[kRuns][2];
    pid_t children[kRuns];
    for (int p = 0; p < kRuns; ++p) {
        ASSERT_EQ(pipe(results[p]), 0);
        children[p] = fork();
        if (children[p] == 0) {
            close(go[1]);
            close(results[p][0]);
            TakeNumbersAndExit(file, kEach, go[0], results[p][1]);
        }
        close(results[p][1]);
    }
    close(go[0]);
    close(go[1]);
    // The cleaner, until every run is done: every millisecond once a save
    // has landed since its last removal (or 20 ms went by without one), so
    // that a build whose save takes longer than a millisecond still makes
    // headway and each removal falls somewhere inside the runs' saves.
    int running = kRuns, removals = 0;
    int status[kRuns] = {};
    bool done[kRuns] = {};
    ino_t saved = 0;
    auto last = std::chrono::steady_clock::now();
    while (running > 0) {
        struct stat now = {};
        const bool landed = stat(file.c_str(), &now) == 0 && now.st_ino != saved;
        if (landed || std::chrono::steady_clock::now() - last > std::chrono::milliseconds(20)) {
            if (unlink(lock.c_str()) == 0) ++removals;
            saved = now.st_ino;
            last = std::chrono::steady_clock::now();
        }
        usleep(1000);
        for (int p = 0; p < kRuns; ++p)
            if (!done[p] && waitpid(children[p], &status[p], WNOHANG) == children[p]) {
                done[p] = true;
                --running;
            }
    }
    std::multiset<int64_t> numbers;
    size_t unsaved = 0;
    for (int p = 0; p < kRuns; ++p) {
        EXPECT_TRUE(WIFEXITED(status[p]) && WEXITSTATUS(status[p]) == 0) << status[p];
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(results[p][0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(results[p][0]);
        std::istringstream lines(text);
        int64_t last = 0;
        for (int64_t n; lines >> n;) {
            // A step that lost its lock 100 times gives none, by design; on
            // a slow build a 1 ms cleaner can win that often.
            if (n == -1) {
                ++unsaved;
                continue;
            }
            EXPECT_GT(n, last) << "run " << p;
            numbers.insert(n);
            last = n;
        }
    }
    ASSERT_EQ(numbers.size() + unsaved, size_t{kRuns} * kEach);
    ASSERT_FALSE(numbers.empty());
    const std::set<int64_t> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), numbers.size()) << "a number was taken twice (" << removals << " removals)";
    // A step given up may have saved a number it then did not give: a gap.
    if (unsaved == 0)
        EXPECT_EQ(UserDefaults(file).integerForKey(kSequenceStart), *distinct.rbegin() + 1);
    else
        EXPECT_GT(UserDefaults(file).integerForKey(kSequenceStart), *distinct.rbegin());
}

}  // namespace
