#include <gtest/gtest.h>

#include <map>

#include "app/settings_loading.h"
#include "tests/app/shell_fixture.h"

namespace {

using namespace settings;

// A value of the key's type that differs from its registered default and
// that loading keeps as it is.
std::string NonDefault(const SettingKey& k) {
    switch (k.type) {
        case SettingType::kBool: return std::string(k.registeredDefault) == "YES" ? "NO" : "YES";
        case SettingType::kString: return std::string("changed ") + k.key;
        case SettingType::kInteger: break;
    }
    return std::to_string(std::stoll(k.registeredDefault) + 2);
}

TEST(SettingsTest, AnEmptyConfigurationReadsTheRegisteredDefaults) {
    ShellFixture f;
    const ZandrithConversionOptionsObject constructed;
    AppDelegate& app = f.launch();
    UserDefaults& d = f.store();

    std::map<SettingGroup, int> groupSizes;
    for (const SettingKey& k : SettingKeys()) {
        ++groupSizes[k.group];
        switch (k.type) {
            case SettingType::kInteger:
                EXPECT_EQ(d.integerForKey(k.key), std::stoll(k.registeredDefault)) << k.key;
                break;
            case SettingType::kBool:
                EXPECT_EQ(d.boolForKey(k.key), std::string(k.registeredDefault) == "YES") << k.key;
                break;
            case SettingType::kString: EXPECT_EQ(d.stringForKey(k.key), k.registeredDefault) << k.key; break;
        }
    }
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

TEST(SettingsTest, CompressionOptionAndTheMigrationOfOlderSettings) {
    struct Case {
        const char* option;  // nullptr: never stored
        const char* bitDepth;
        const char* compressionType;
        DngCompressionChoice expected;
    };
    const Case cases[] = {
        {"25", "2", "0", {25, 8, 4}},    {"50", nullptr, nullptr, {50, 8, 3}},
        {"60", "1", "1", {60, 8, 1}},    {"70", nullptr, nullptr, {70, 10, 1}},
        {"80", "3", "0", {80, 0, 1}},    {"90", nullptr, nullptr, {90, 16, 1}},
        {"100", "0", "4", {100, 16, 0}}, {"7", "1", "0", {80, 0, 1}},
        {"0", "0", "1", {80, 0, 1}},     {nullptr, "0", "0", {80, 0, 1}},
        {"0", "1", "1", {90, 16, 1}},    {"0", "1", "0", {100, 16, 0}},
        {"0", "2", "0", {70, 10, 1}},    {"0", "3", "4", {60, 8, 1}},
        {"0", "9", "4", {0, 0, 4}},      {"0", "9", "7", {0, 0, 1}},
        {"0", "1", "7", {100, 16, 1}},   {nullptr, "-1", "3", {0, 0, 3}},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.option ? c.option : "-") + "/" + (c.bitDepth ? c.bitDepth : "-") + "/" +
                                  (c.compressionType ? c.compressionType : "-");
        ShellFixture f;
        if (c.option) f.store().setString(kCompressionOption, c.option);
        if (c.bitDepth) f.store().setString(kBitDepth, c.bitDepth);
        if (c.compressionType) f.store().setString(kCompressionType, c.compressionType);
        AppDelegate& app = f.launch();
        EXPECT_EQ(app.mConversionOptions.mBitsPerSample, c.expected.bitsPerSample) << label;
        EXPECT_EQ(app.mConversionOptions.mCompressionType, c.expected.compressionType) << label;
        const DngCompressionChoice choice =
            DngCompressionFromSettings(f.store().integerForKey(kCompressionOption), f.store().integerForKey(kBitDepth),
                                       f.store().integerForKey(kCompressionType));
        EXPECT_EQ(choice.tag, c.expected.tag) << label;
        // Loading stores nothing back for the compression.
        EXPECT_EQ(f.storedText(kCompressionOption), c.option ? c.option : "(none)") << label;
    }
}

TEST(SettingsTest, EachResetRemovesItsGroupAndReloadsEverything) {
    struct Case {
        const char* name;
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
        f.store().setString(kLastOpenedImageDirectory, "/pictures/last");
        AppDelegate& app = f.launch();
        EXPECT_EQ(app.sequenceStart(), 3) << c.name;
        EXPECT_EQ(app.mConversionOptions.mMake, "changed dngOptions_make") << c.name;
        (app.*c.reset)();

        for (const SettingKey& k : SettingKeys()) {
            const bool inGroup = std::find(c.groups.begin(), c.groups.end(), k.group) != c.groups.end();
            std::string expected = inGroup ? "(none)" : NonDefault(k);
            // The reload stores the sequence start back.
            if (inGroup && std::string(k.key) == kSequenceStart) expected = "1";
            EXPECT_EQ(f.storedText(k.key), expected) << c.name << " " << k.key;
        }
        EXPECT_EQ(f.storedText(kLastOpenedImageDirectory), "/pictures/last") << c.name;

        // The whole panel was reloaded.
        const bool naming = c.groups.back() == SettingGroup::kNaming || c.groups.size() > 1;
        EXPECT_EQ(app.sequenceStart(), naming ? 1 : 3) << c.name;
        EXPECT_EQ(app.mFileNamePart1, naming ? "Original Name" : "changed fileNameOptions_part1") << c.name;
        const bool dng = c.groups.size() > 1 || c.groups[0] == SettingGroup::kDng;
        EXPECT_EQ(app.mConversionOptions.mMake, dng ? "generic" : "changed dngOptions_make") << c.name;
        const bool raw = c.groups[0] == SettingGroup::kRaw;
        EXPECT_EQ(app.mConversionOptions.mLensCorrectionsType, raw ? 1 : 3) << c.name;
    }
}

TEST(SettingsTest, StoredValuesOutsideTheirRangeOrTypeAreCorrected) {
    struct Case {
        const char* key;
        const char* stored;
        std::function<int64_t(AppDelegate&)> read;
        int64_t loaded;
        const char* storedAfter;
    };
    auto location = [](AppDelegate& a) { return int64_t{a.mSaveToLocation}; };
    auto start = [](AppDelegate& a) { return a.sequenceStart(); };
    auto increment = [](AppDelegate& a) { return int64_t{a.mSequenceIncrement}; };
    const Case cases[] = {
        {kSaveToLocation, "5", location, 0, "0"},
        {kSaveToLocation, "-1", location, 0, "0"},
        {kSaveToLocation, "2", location, 2, "2"},
        {kSequenceStart, "-5", start, 0, "0"},
        {kSequenceStart, "3000000000", start, 3000000000LL, "3000000000"},
        {kSequenceStart, "12x", start, 1, "1"},
        {kSequenceIncrement, "0", increment, 1, "1"},
        {kSequenceIncrement, "-3", increment, 1, "1"},
        {kCombinePixelShift, "maybe", [](AppDelegate& a) { return int64_t{a.mConversionOptions.mCombinePixelShift}; },
         1, "maybe"},
        {kSharpeningLevel, "12x", [](AppDelegate& a) { return int64_t{a.mConversionOptions.mSharpeningLevel}; }, 0,
         "12x"},
        {kCaseFormat, "4294967297", [](AppDelegate& a) { return int64_t{a.mCaseFormat}; }, 0, "4294967297"},
        {kSharpeningLevel, "-7", [](AppDelegate& a) { return int64_t{a.mConversionOptions.mSharpeningLevel}; }, -7,
         "-7"},
    };
    for (const Case& c : cases) {
        ShellFixture f;
        f.store().setString(c.key, c.stored);
        AppDelegate& app = f.launch();
        EXPECT_EQ(c.read(app), c.loaded) << c.key << "=" << c.stored;
        EXPECT_EQ(f.storedText(c.key), c.storedAfter) << c.key << "=" << c.stored;
    }
}

TEST(SettingsTest, CheckingValuesGivenFromOutside) {
    struct Case {
        const char* key;
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {kSaveToLocation, "2", true},
        {kSaveToLocation, "5", false},
        {kSaveToLocation, "-1", false},
        {kSequenceStart, "0", true},
        {kSequenceStart, "9223372036854775807", true},
        {kSequenceStart, "-1", false},
        {kSequenceIncrement, "0", false},
        {kSequenceIncrement, "1", true},
        {kSharpeningLevel, "-7", true},
        {kSharpeningLevel, "2147483648", false},
        {kSharpeningLevel, "12x", false},
        {kCombinePixelShift, "no", true},
        {kCombinePixelShift, "maybe", false},
        {kMake, "", true},
        {kMake, "Größe", true},
        {kMake, "\xff", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckSettingValue(*FindSettingKey(c.key), c.value).empty(), c.accepted) << c.key << "=" << c.value;
}

}  // namespace
