/*
 * Checks how the table of setting keys, the settings file and the application's loaded options
 * agree. A typical test writes values through the fixture's store, launches the application over
 * that same store, and compares its members with what should have been loaded. The file itself is
 * then read back through a fresh UserDefaults object, so a value that exists only in memory does
 * not count as saved. Values have to be stored before the launch, because the launch is what loads
 * them. SettingKeys() drives the tests that cover whole groups, and the kRanges table feeds both
 * the check of single values and the warnings for stored ones.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "app/settings_loading.h"
#include "tests/app/shell_fixture.h"

namespace {

using namespace settings;

// A value of the key's type that differs from its registered default and
// that the key takes.
std::string NonDefault(const SettingKey& k) {
    // Booleans flip and strings take a text built from their key, so a value that lands in the
    // wrong member shows. Integers leave the switch for the search below, because a fixed offset
    // could fall outside a key's range.
    switch (k.type) {
        case SettingType::kBool: return std::string(k.registeredDefault) == "YES" ? "NO" : "YES";
        case SettingType::kString: return std::string("changed ") + k.key;
        case SettingType::kInteger: break;
    }
    // The first step that CheckSettingValue accepts wins. The lens corrections type has the
    // default 1 and the range 0 to 2: 1 + 2 = 3 is refused, so 1 + 1 = 2 is returned. The
    // compression option has the default 0 and takes a list: 2, 1, -1 and -2 are refused, and 25
    // is the step that reaches a listed value.
    for (int64_t step : {2, 1, -1, -2, 25}) {
        const std::string value = std::to_string(std::stoll(k.registeredDefault) + step);
        if (CheckSettingValue(k, value).empty()) return value;
    }
    // Reached when no step gives an accepted value. The result then equals the default, and a test
    // can no longer tell a changed key from an untouched one.
    return k.registeredDefault;
}

// Nothing is stored before the launch, so every value compared here comes from the registered
// defaults or from the record's own constructor.
TEST(SettingsTest, AnEmptyConfigurationReadsTheRegisteredDefaults) {
    ShellFixture f;
    // A record that no settings were loaded into, for comparison with the one the launch fills.
    const ZandrithConversionOptionsObject constructed;
    AppDelegate& app = f.launch();
    UserDefaults& d = f.store();

    std::map<SettingGroup, int> groupSizes;
    for (const SettingKey& k : SettingKeys()) {
        ++groupSizes[k.group];
        switch (k.type) {
            case SettingType::kInteger:
                // The registered default is text, so it is parsed here; std::stoll throws if an
                // integer key was registered with text that is not a number.
                EXPECT_EQ(d.integerForKey(k.key), std::stoll(k.registeredDefault)) << k.key;
                break;
            case SettingType::kBool:
                EXPECT_EQ(d.boolForKey(k.key), std::string(k.registeredDefault) == "YES") << k.key;
                break;
            case SettingType::kString: EXPECT_EQ(d.stringForKey(k.key), k.registeredDefault) << k.key; break;
        }
    }
    // The counts pin the table of keys: a key added, removed or moved to another group fails here
    // until its group's number is changed.
    EXPECT_EQ(groupSizes, (std::map<SettingGroup, int>{{SettingGroup::kRaw, 14},
                                                       {SettingGroup::kDng, 19},
                                                       {SettingGroup::kNaming, 11},
                                                       {SettingGroup::kSaveTo, 6},
                                                       {SettingGroup::kNone, 4}}));

    // Where a newly constructed record and the loaded one part ways.
    struct Field {
        const char* name;
        wxString constructed, loaded;
    };
    const ZandrithConversionOptionsObject& o = app.mConversionOptions;
    // Turns numbers into text so that numeric and text members fit the same table.
    auto n = [](int32_t v) { return wxString::Format("%d", v); };
    const Field fields[] = {
        {"lens corrections", n(constructed.mLensCorrectionsType), n(o.mLensCorrectionsType)},
        {"camera profile", n(constructed.mCameraProfileType), n(o.mCameraProfileType)},
        {"append keywords", n(constructed.mAppendXmpKeywords), n(o.mAppendXmpKeywords)},
        {"preview size", n(constructed.mPreviewSize), n(o.mPreviewSize)},
        {"make", constructed.mMake, o.mMake},
        {"model", constructed.mModel, o.mModel},
        {"date format", constructed.mDateFormatString, o.mDateFormatString},
        {"bits", n(constructed.mBitsPerSample), n(o.mBitsPerSample)},
        {"compression", n(constructed.mCompressionType), n(o.mCompressionType)},
    };
    // One pair for each row of the fields table, in the same order: the constructed value, then
    // the loaded one. The loop takes its bound from the fields table alone, so a row added there
    // needs its pair here.
    const char* expected[][2] = {{"0", "1"},     {"0", "1"},           {"1", "0"}, {"0", "1"}, {"", "generic"},
                                 {"", "camera"}, {"%Y%m%d", "%m%d%Y"}, {"0", "0"}, {"1", "1"}};
    for (size_t i = 0; i < std::size(fields); ++i) {
        EXPECT_EQ(fields[i].constructed, expected[i][0]) << fields[i].name;
        EXPECT_EQ(fields[i].loaded, expected[i][1]) << fields[i].name;
    }
    EXPECT_EQ(app.mFileNamePart1, "Original Name");
    EXPECT_EQ(app.mSaveToSubfolderName, "ZandrithExports");
    EXPECT_EQ(app.sequenceStart(), 1);
    // The migration stores nothing; the sequence start is stored back.
    EXPECT_EQ(f.storedText(kCompressionOption), "(none)");
    EXPECT_EQ(f.storedText(kSequenceStart), "1");
}

// A stored option that the key takes and that is not 0 decides alone: 60 gives 8 bits although the
// older bit depth 1 and compression type 1 would give 16. With the option at 0 or never stored,
// the two older keys are translated instead, so 0 with depth 1 and type 1 becomes the choice
// tagged 90.
TEST(SettingsTest, CompressionOptionAndTheMigrationOfOlderSettings) {
    struct Case {
        const char* option;  // nullptr: never stored
        const char* bitDepth;
        const char* compressionType;
        DngCompressionChoice expected;
    };
    // Expected values are the tag, the bits per sample and the compression type. The tag does not
    // settle the other two: depth 1 gives tag 100 with type 0 as well as with type 3, and the type
    // is carried through.
    const Case cases[] = {
        {"25", "2", "0", {25, 8, 4}},
        {"50", nullptr, nullptr, {50, 8, 3}},
        {"60", "1", "1", {60, 8, 1}},
        {"70", nullptr, nullptr, {70, 10, 1}},
        {"80", "3", "0", {80, 0, 1}},
        {"90", nullptr, nullptr, {90, 16, 1}},
        {"100", "0", "4", {100, 16, 0}},
        {"0", "0", "1", {80, 0, 1}},
        {nullptr, "0", "0", {80, 0, 1}},
        {"0", "1", "1", {90, 16, 1}},
        {"0", "1", "0", {100, 16, 0}},
        {"0", "2", "0", {70, 10, 1}},
        {"0", "3", "4", {60, 8, 1}},
        {"0", "1", "3", {100, 16, 3}},
        // Values the keys do not take read as their defaults (0, 0, 1).
        {"7", "1", "0", {100, 16, 0}},
        {"0", "9", "4", {80, 0, 1}},
        {"0", "1", "7", {90, 16, 1}},
        {nullptr, "-1", "3", {80, 0, 1}},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.option ? c.option : "-") + "/" + (c.bitDepth ? c.bitDepth : "-") + "/" +
                                  (c.compressionType ? c.compressionType : "-");
        ShellFixture f;
        // A null entry is skipped rather than stored as empty text, so the key is truly missing
        // from the file when the application loads.
        if (c.option) f.store().setString(kCompressionOption, c.option);
        if (c.bitDepth) f.store().setString(kBitDepth, c.bitDepth);
        if (c.compressionType) f.store().setString(kCompressionType, c.compressionType);
        AppDelegate& app = f.launch();
        EXPECT_EQ(app.mConversionOptions.mBitsPerSample, c.expected.bitsPerSample) << label;
        EXPECT_EQ(app.mConversionOptions.mCompressionType, c.expected.compressionType) << label;
        // The tag is checked on a direct call, fed with the integers as the store reads them. An
        // option of 7 therefore goes in as 0 and the older keys decide, which gives 100 for depth
        // 1 and type 0.
        const DngCompressionChoice choice =
            DngCompressionFromSettings(f.store().integerForKey(kCompressionOption), f.store().integerForKey(kBitDepth),
                                       f.store().integerForKey(kCompressionType));
        EXPECT_EQ(choice.tag, c.expected.tag) << label;
        // Loading stores nothing back for the compression.
        EXPECT_EQ(f.storedText(kCompressionOption), c.option ? c.option : "(none)") << label;
    }
}

// Each reset is run on a store where every key in the table holds a value other than its default,
// so a key removed by mistake and a key left behind both show.
TEST(SettingsTest, EachResetRemovesItsGroupAndReloadsEverything) {
    struct Case {
        const char* name;
        // A pointer to a member function, so that one loop body can run each of the resets.
        void (AppDelegate::*reset)();
        std::vector<SettingGroup> groups;
    };
    const Case cases[] = {
        {"raw", &AppDelegate::ResetRawOptionsEvt, {SettingGroup::kRaw}},
        {"dng", &AppDelegate::ResetDngOptionsEvt, {SettingGroup::kDng}},
        {"naming", &AppDelegate::ResetFileNamingEvt, {SettingGroup::kNaming}},
        {"saveto", &AppDelegate::ResetSaveToEvt, {SettingGroup::kSaveTo}},
        {"all",
         &AppDelegate::ResetAllEvt,
         {SettingGroup::kRaw, SettingGroup::kDng, SettingGroup::kNaming, SettingGroup::kSaveTo}},
    };
    for (const Case& c : cases) {
        ShellFixture f;
        for (const SettingKey& k : SettingKeys()) f.store().setString(k.key, NonDefault(k));
        // Belongs to none of the resets; it has to survive all of them, the reset of everything
        // included.
        f.store().setString(kLastOpenedImageDirectory, "/pictures/last");
        AppDelegate& app = f.launch();
        // Shows that the changed values were loaded before the reset, without which the checks
        // after it would prove little. The start is 3 because its default of 1 accepts the first
        // step of 2.
        EXPECT_EQ(app.sequenceStart(), 3) << c.name;
        EXPECT_EQ(app.mConversionOptions.mMake, "changed dngOptions_make") << c.name;
        (app.*c.reset)();

        for (const SettingKey& k : SettingKeys()) {
            // Keys of the group kNone are in no case's list, so even the reset of everything must
            // leave them stored.
            const bool inGroup = std::find(c.groups.begin(), c.groups.end(), k.group) != c.groups.end();
            std::string expected = inGroup ? "(none)" : NonDefault(k);
            // The reload stores the sequence start back.
            if (inGroup && std::string(k.key) == kSequenceStart) expected = "1";
            EXPECT_EQ(f.storedText(k.key), expected) << c.name << " " << k.key;
        }
        EXPECT_EQ(f.storedText(kLastOpenedImageDirectory), "/pictures/last") << c.name;

        // The whole panel was reloaded.
        const bool naming = c.groups.back() == SettingGroup::kNaming || c.groups.size() > 1;
        // A reset loads everything again, but what lies outside its group must come back with its
        // stored value. After a raw reset the start still reads 3, while a naming reset brings
        // back the default 1.
        EXPECT_EQ(app.sequenceStart(), naming ? 1 : 3) << c.name;
        EXPECT_EQ(app.mFileNamePart1, naming ? "Original Name" : "changed fileNameOptions_part1") << c.name;
        const bool dng = c.groups.size() > 1 || c.groups[0] == SettingGroup::kDng;
        EXPECT_EQ(app.mConversionOptions.mMake, dng ? "generic" : "changed dngOptions_make") << c.name;
        // The case for all groups lists kRaw first, so looking at the first entry covers both
        // resets that touch the raw options. The 2 expected otherwise is the changed value, as 3
        // is outside that key's range.
        const bool raw = c.groups[0] == SettingGroup::kRaw;
        EXPECT_EQ(app.mConversionOptions.mLensCorrectionsType, raw ? 1 : 2) << c.name;
    }
}

// A run opens the settings file, and another run rewrites it before the
// first loads its settings: the load takes every value from the file as it
// now stands, none from the older reading.
TEST(SettingsTest, ALoadTakesEverySettingFromOneReading) {
    ShellFixture f;
    // Creates the store before the file is written. The launch hands this same object to the
    // application, so the load has to notice that the file has changed since.
    f.store();
    {
        // Stands for the other run: a second object on the same path, which is gone again before
        // the launch. Its writes are grouped in one update.
        UserDefaults other(f.settingsFile);
        other.update([&] {
            for (const SettingKey& k : SettingKeys()) other.setString(k.key, NonDefault(k));
        });
    }
    AppDelegate& app = f.launch();
    // The members checked come from the naming, save-to, raw and DNG groups, so a load that mixed
    // the older reading with the new one would fail in at least one of them.
    EXPECT_EQ(app.mFileNamePart1.utf8_string(), "changed fileNameOptions_part1");
    EXPECT_EQ(app.mCaseFormat, 2);
    EXPECT_EQ(app.mExtFormat, 1);
    EXPECT_EQ(app.mSequenceDigits, 3);
    EXPECT_EQ(app.sequenceStart(), 3);
    EXPECT_EQ(app.mSaveToLocation, 2);
    EXPECT_EQ(app.mSaveToFolderPath.utf8_string(), "changed saveToOptions_folderPath");
    EXPECT_EQ(app.mConversionOptions.mLensCorrectionsType, 2);
    EXPECT_EQ(app.mConversionOptions.mMake, "changed dngOptions_make");
}

// The first value outside each integer key's range on either side, and the
// range's ends, which are taken.
struct KeyRange {
    // The values are text because that is how the file holds them, and because the value above the
    // sequence start's range, 9223372036854775808, is one more than a signed 64-bit integer can
    // hold.
    const char* key;
    const char* below;  // nullptr: no integer below is refused by the range
    const char* low;
    const char* high;
    const char* above;
};
// Rows give the ends of a range only. Keys that take a list with gaps have the values in between
// checked separately.
const KeyRange kRanges[] = {
    {kRawProcessType, "-1", "0", "1", "2"},
    {kSharpeningLevel, "-1", "0", "4", "5"},
    {kBaselineSharpnessFlag, "-1", "0", "6", "7"},
    {kLuminanceNoiseReductionLevel, "-1", "0", "4", "5"},
    {kColorNoiseReductionLevel, "-1", "0", "4", "5"},
    {kBaselineNoiseFlag, "-1", "0", "6", "7"},
    {kLensCorrectionsType, "-1", "0", "2", "3"},
    {kCameraProfileType, "-1", "0", "2", "3"},
    {kCompressionOption, "-1", "0", "100", "101"},
    {kBitDepth, "-1", "0", "3", "4"},
    {kCompressionType, "-1", "0", "4", "5"},
    {kPreviewSize, "-1", "0", "3", "4"},
    {kPreviewQuality, "-1", "0", "2", "3"},
    {kCaseFormat, "-1", "0", "2", "3"},
    {kExtFormat, "-1", "0", "1", "2"},
    {kDateFormat, "-1", "0", "11", "12"},
    {kSeparatorFormat, "-1", "0", "3", "4"},
    {kSequenceStart, "-1", "0", "9223372036854775807", "9223372036854775808"},
    {kSequenceIncrement, "0", "1", "2147483647", "2147483648"},
    {kSequenceDigits, "-1", "0", "7", "8"},
    {kSaveToLocation, "-1", "0", "2", "3"},
    {kSettingsTabViewItem, "-1", "0", "3", "4"},
};

TEST(SettingsTest, EveryIntegerKeyHasItsRange) {
    int integerKeys = 0;
    // Adds 1 for each integer key, since the comparison converts to 0 or 1.
    for (const SettingKey& k : SettingKeys()) integerKeys += k.type == SettingType::kInteger;
    EXPECT_EQ(integerKeys, static_cast<int>(std::size(kRanges)));  // a new key needs its row here
    for (const KeyRange& r : kRanges) {
        // The result is used without a null check, so every key named in the ranges table has to
        // be a registered one.
        const SettingKey& k = *FindSettingKey(r.key);
        EXPECT_EQ(k.type, SettingType::kInteger) << r.key;
        // The default is tried along with the ends, because it is what a refused value falls back
        // to and so must itself be accepted.
        for (const char* taken : {r.low, r.high, k.registeredDefault})
            EXPECT_EQ(CheckSettingValue(k, taken), "") << r.key << "=" << taken;
        // The whole text has to be a number: digits followed by a letter, and empty text, are
        // refused like a value out of range. The message is built from AllowedSettingValues, so
        // the two texts cannot drift apart.
        for (const char* refused : {r.below, r.above, "12x", ""})
            EXPECT_EQ(CheckSettingValue(k, refused), "must be " + AllowedSettingValues(k)) << r.key << "=" << refused;
    }
    // Keys with a list of values refuse what lies between them.
    struct Between {
        const char* key;
        std::vector<const char*> taken, refused;
    };
    // The refused values sit next to accepted ones or inside gaps: 24 and 26 around 25, 79 just
    // under 80, and the compression type 2 between 1 and 3.
    const Between lists[] = {
        {kCompressionOption, {"0", "25", "50", "60", "70", "80", "90", "100"}, {"1", "9", "24", "26", "79", "99"}},
        {kCompressionType, {"0", "1", "3", "4"}, {"2"}},
    };
    for (const Between& b : lists) {
        const SettingKey& k = *FindSettingKey(b.key);
        for (const char* v : b.taken) EXPECT_EQ(CheckSettingValue(k, v), "") << b.key << "=" << v;
        for (const char* v : b.refused) EXPECT_NE(CheckSettingValue(k, v), "") << b.key << "=" << v;
    }
    // Pins the exact wording for each kind of key: a list of numbers with their names, a range
    // open upwards, and the rules for text.
    EXPECT_EQ(AllowedSettingValues(*FindSettingKey(kCompressionOption)),
              "one of 0 (older-keys), 25 (8-bit-lossy-92), 50 (8-bit-lossy-97), 60 (8-bit-lossless), 70 "
              "(10-bit-lossless), 80 (original-lossless), 90 (16-bit-lossless) or 100 (16-bit-uncompressed)");
    EXPECT_EQ(AllowedSettingValues(*FindSettingKey(kSaveToLocation)), "one of 0 (beside), 1 (subfolder) or 2 (folder)");
    EXPECT_EQ(AllowedSettingValues(*FindSettingKey(kSequenceStart)), "an integer of 0 or more");
    EXPECT_EQ(AllowedSettingValues(*FindSettingKey(kFileNamePart3)), "UTF-8 text without a slash (/)");
    EXPECT_EQ(AllowedSettingValues(*FindSettingKey(kSaveToSubfolderName)),
              "a folder's name: UTF-8 text without a slash (/), other than . and ..");
}

TEST(SettingsTest, OtherValuesGivenFromOutside) {
    struct Case {
        const char* key;
        const char* value;
        bool accepted;
    };
    // Space around a value, upper case for a boolean and a plus sign before a number are accepted.
    // The byte 0xff can never occur in UTF-8, so it is refused even for a key that takes free
    // text.
    const Case cases[] = {
        {kCombinePixelShift, "no", true},
        {kCombinePixelShift, " TRUE ", true},
        {kCombinePixelShift, "maybe", false},
        {kMake, "", true},
        {kMake, "Größe", true},
        {kMake, "\xff", false},
        {kSaveToLocation, "+2", true},
        {kSaveToLocation, " 1 ", true},
        // A name is the command's to turn into its number: the file holds numbers.
        {kSaveToLocation, "folder", false},
        {kRawProcessType, "method-b", false},
        // A file-name part stays part of one name: no slash. A dot or two
        // are text like any other, the extension always follows them.
        {kFileNamePart1, "../../x", false},
        {kFileNamePart2, "a/b", false},
        {kFileNamePart3, "/", false},
        {kFileNamePart4, "x/", false},
        {kFileNamePart2, ".", true},
        {kFileNamePart3, "..", true},
        {kFileNamePart1, "Original Name", true},
        {kFileNamePart4, "", true},
        // The subfolder is one folder in the original's: no slash, and
        // neither that folder itself nor the one above it.
        {kSaveToSubfolderName, "../../sub", false},
        {kSaveToSubfolderName, "/tmp", false},
        {kSaveToSubfolderName, "a/b", false},
        {kSaveToSubfolderName, "..", false},
        {kSaveToSubfolderName, ".", false},
        {kSaveToSubfolderName, "...", true},
        {kSaveToSubfolderName, "..x", true},
        {kSaveToSubfolderName, ".hidden", true},
        {kSaveToSubfolderName, "", true},
        // Other text keys take a slash as text.
        {kMake, "a/b", true},
        {kSaveToFolderPath, "/home/someone/DNG", true},
    };
    // An empty message from CheckSettingValue means that the value is accepted.
    for (const Case& c : cases)
        EXPECT_EQ(CheckSettingValue(*FindSettingKey(c.key), c.value).empty(), c.accepted) << c.key << "=" << c.value;
}

// A value the key cannot take, in the file: the key reads as its default and
// the warning names the file, the line, the key and the default.
TEST(SettingsTest, StoredValuesOutsideTheirRangeReadAsTheDefaultWithAWarning) {
    for (const KeyRange& r : kRanges) {
        for (const char* wrong : {r.below, r.above}) {
            ShellFixture f;
            // The file is written directly here, not through the store, so its folder has to be
            // made first; opening the stream would not create it.
            mkdir((f.dir / "config").c_str(), 0700);
            std::ofstream(f.settingsFile) << "# kept\n" << r.key << "=" << wrong << "\n";
            const SettingKey& k = *FindSettingKey(r.key);
            // The warnings are asked for before the application is launched, so the test registers
            // the defaults itself.
            RegisterSettingDefaults(f.store());
            const std::vector<StoredSettingWarning> warnings = StoredSettingWarnings(f.store());
            ASSERT_EQ(warnings.size(), 1u) << r.key << "=" << wrong;
            // Compares addresses: the warning has to point at the table's own entry, the one
            // FindSettingKey returns, not at a copy.
            EXPECT_EQ(warnings[0].key, &k);
            EXPECT_EQ(warnings[0].text, "the settings file " + f.settingsFile + ", line 2: " + r.key + "=" + wrong +
                                            " cannot be used (it must be " + AllowedSettingValues(k) +
                                            "); the default " + k.registeredDefault + " is used instead");
            AppDelegate& app = f.launch();
            (void)app;
            EXPECT_EQ(f.store().integerForKey(r.key), std::stoll(k.registeredDefault)) << r.key << "=" << wrong;
        }
    }

    // What the application takes from such values.
    struct Case {
        const char* key;
        const char* stored;
        // Reads the loaded member back as a 64-bit integer, so that members of different types can
        // share one table.
        std::function<int64_t(AppDelegate&)> read;
        int64_t loaded;
        // What the file holds after the load. A refused value is left there as it was written; the
        // sequence start is the exception, being stored back.
        const char* storedAfter;
    };
    auto location = [](AppDelegate& a) { return int64_t{a.mSaveToLocation}; };
    auto start = [](AppDelegate& a) { return a.sequenceStart(); };
    auto increment = [](AppDelegate& a) { return int64_t{a.mSequenceIncrement}; };
    // Large numbers show whether a value is cut to 32 bits. 4294967297 is 2^32 + 1 and would
    // become 1, a valid case format, so the expected 0 proves that the whole number was judged.
    // 3000000000 is over the 32-bit signed limit and has to arrive intact as a sequence start.
    const Case cases[] = {
        {kSaveToLocation, "3", location, 0, "3"},
        {kSaveToLocation, "2", location, 2, "2"},
        {kSequenceStart, "-5", start, 1, "1"},  // the start is stored back at once
        {kSequenceStart, "3000000000", start, 3000000000LL, "3000000000"},
        {kSequenceStart, "+7", start, 7, "7"},
        {kSequenceIncrement, "0", increment, 1, "0"},
        {kCombinePixelShift, "maybe", [](AppDelegate& a) { return int64_t{a.mConversionOptions.mCombinePixelShift}; },
         1, "maybe"},
        {kSharpeningLevel, "-7", [](AppDelegate& a) { return int64_t{a.mConversionOptions.mSharpeningLevel}; }, 0,
         "-7"},
        {kCaseFormat, "4294967297", [](AppDelegate& a) { return int64_t{a.mCaseFormat}; }, 0, "4294967297"},
    };
    for (const Case& c : cases) {
        ShellFixture f;
        f.store().setString(c.key, c.stored);
        AppDelegate& app = f.launch();
        EXPECT_EQ(c.read(app), c.loaded) << c.key << "=" << c.stored;
        // The start +7 comes back as 7, because the number is written anew and not the text that
        // was read.
        EXPECT_EQ(f.storedText(c.key), c.storedAfter) << c.key << "=" << c.stored;
    }
}

// A reset repairs a file that cannot be read back: it moves it aside and
// starts a new one with the reset settings.
TEST(SettingsTest, AResetMovesAFileThatCannotBeReadBackAside) {
    ShellFixture f;
    mkdir((f.dir / "config").c_str(), 0700);
    // The first line is a valid setting and the second is not. The 7 must not be carried into the
    // new file, which is why a stored start of 1 is expected after the reset.
    const std::string broken = "fileNameOptions_sequenceStart=7\ngarbage\n";
    std::ofstream(f.settingsFile) << broken;
    AppDelegate& app = f.launch();
    // The launch goes through although the file cannot be read; the store reports the problem, and
    // it stays until the reset below.
    ASSERT_NE(f.store().problem(), "");
    app.ResetFileNamingEvt();
    EXPECT_EQ(f.store().problem(), "");
    EXPECT_EQ(f.store().movedAsideTo(), f.settingsFile + ".bad");
    std::ifstream aside(f.settingsFile + ".bad");
    // The file moved aside must hold every byte of the old one, so that nothing the user wrote is
    // lost.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), broken);
    EXPECT_EQ(f.storedText(kSequenceStart), "1");
    // From now on the settings are saved.
    app.OnFileNameCaseChange(2);
    EXPECT_EQ(f.storedText(kCaseFormat), "2");
}

// A start the launch held back is stored at the end from the file as it is
// then: a number another run took meanwhile stays, and numbers do not go
// back to ones already given out.
TEST(SettingsTest, AHeldStartIsStoredFromTheFileAsItIsThen) {
    struct Case {
        const char* name;
        const char* meanwhile;  // what another run stored as the start; null: nothing
        const char* after;
    };
    const Case cases[] = {
        {"nothing meanwhile", nullptr, "1"},
        {"another run took numbers", "5", "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the stores that work in it, so the folder is removed only after they
        // have been destroyed.
        TempFolder dir;
        const std::string file = dir / "zandrith.conf";
        // Opened before the other run writes, so the later store step starts from an object whose
        // reading is out of date.
        UserDefaults d(file);
        RegisterSettingDefaults(d);
        LoadedSettings loaded;
        ZandrithConversionOptionsObject options;
        // The callback LoadSettings is given; it does nothing, because the test looks at the file
        // instead.
        const auto keep = [](int64_t) {};
        // With true as the last argument the load does not write the start but marks it as held,
        // leaving it to the call below.
        LoadSettings(d, loaded, options, keep, true);
        EXPECT_TRUE(loaded.sequenceStartHeld);
        // A temporary object plays the other run and is gone at the end of the statement.
        if (c.meanwhile) UserDefaults(file).setString(kSequenceStart, c.meanwhile);
        // Writes a start only if the file holds none at this moment. With nothing stored meanwhile
        // the file gets 1; with 5 stored by the other run it keeps 5, where writing the held 1
        // would give out the same numbers twice.
        StoreSequenceStartWhereMissing(d);
        UserDefaults fresh(file);
        EXPECT_EQ(fresh.hasStoredValue(kSequenceStart) ? fresh.stringForKey(kSequenceStart) : "(none)", c.after);
    }
}

}  // namespace
