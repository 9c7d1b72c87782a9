/*
 * Drives the options panel's logic without its window, through the functions that its controls
 * call. Each test launches an app on a fixture's settings file, with values stored before the
 * launch where loading is under test, then calls a handler and compares the app's fields with the
 * file. The stored text is read through a new UserDefaults each time, so a handler that changed
 * only the memory would fail. The last test needs no app: it compares the pop-ups' titles with the
 * words the settings keys take.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/settings_keys.h"
#include "desktop/options_panel_model.h"
#include "tests/app/shell_fixture.h"

namespace {
// The settings file read back as the next launch would.
std::string StoredText(ShellFixture& f, const char* key) { return UserDefaults(f.settingsFile).stringForKey(key); }
}  // namespace

TEST(OptionsPanelLoading, SaveToLocationSetsRadioAndEnables) {
    struct Case {
        int64_t stored;
        SaveToControls expected;
    };
    // Location 0 enables nothing, 1 the subfolder's name, 2 the folder's path, its chooser and the
    // switch for keeping subfolders. The stored 5 is outside the range and loads as 0, so the
    // panel still has a radio button selected.
    const Case cases[] = {
        {0, {0, false, false, false, false}},
        {1, {1, true, false, false, false}},
        {2, {2, false, true, true, true}},
        {5, {0, false, false, false, false}},
    };
    for (const Case& c : cases) {
        ShellFixture f;
        // Stored before launch, since what is tested is how the launch reads it.
        f.store().setInteger(settings::kSaveToLocation, c.stored);
        AppDelegate& app = f.launch();
        const SaveToControls s = SaveToControlsFor(app.mSaveToLocation);
        EXPECT_EQ(s.radio, c.expected.radio) << c.stored;
        EXPECT_EQ(s.subfolderName, c.expected.subfolderName) << c.stored;
        EXPECT_EQ(s.folderPath, c.expected.folderPath) << c.stored;
        EXPECT_EQ(s.selectFolder, c.expected.selectFolder) << c.stored;
        EXPECT_EQ(s.preserveSubfolders, c.expected.preserveSubfolders) << c.stored;
    }
}

// A switch decides only whether its field is enabled. Turning it off must leave the text in the
// record and in the file, so that turning it on again finds the text as it was.
TEST(OptionsPanelLoading, SwitchesEnableTheirFieldsAndOffKeepsTheText) {
    ShellFixture f;
    f.store().setBool(settings::kOverwriteMake, true);
    f.store().setString(settings::kMake, "Maker");
    f.store().setBool(settings::kAppendKeywords, true);
    f.store().setBool(settings::kOpenWithApp, true);
    AppDelegate& app = f.launch();
    DngTextEnables e = DngTextEnablesFor(app.mConversionOptions);
    EXPECT_TRUE(e.make);
    // The model's switch was not stored, so its field is disabled while its neighbours are
    // enabled.
    EXPECT_FALSE(e.model);
    EXPECT_TRUE(e.keywords);
    EXPECT_TRUE(app.mOpenWithApp);

    ApplyOptionControl(app, FindOptionControl("overwriteMakeCheckbox"), 0);
    e = DngTextEnablesFor(app.mConversionOptions);
    EXPECT_FALSE(e.make);
    EXPECT_EQ(app.mConversionOptions.mMake, "Maker");
    EXPECT_EQ(StoredText(f, settings::kMake), "Maker");
    EXPECT_FALSE(OnOpenWithChange(app, false));
    EXPECT_FALSE(app.mConversionOptions.mOpenWithApp);
    // Switches are stored as the words YES and NO, not as 1 and 0.
    EXPECT_EQ(StoredText(f, settings::kOpenWithApp), "NO");
}

TEST(OptionsPanelLoading, PopupsShowStoredValuesOrNothing) {
    struct Case {
        int64_t compression;
        int32_t tag;
    };
    // 25 is a tag the pop-up has and is shown as it is. 0, where none is chosen yet, and 77, which
    // no item has, both show 80.
    for (const Case c : {Case{0, 80}, Case{25, 25}, Case{77, 80}}) {
        ShellFixture f;
        f.store().setInteger(settings::kCompressionOption, c.compression);
        f.launch();
        const int32_t tag = CompressionTagToShow(*f.app);
        EXPECT_EQ(tag, c.tag) << c.compression;
        const PopupItems& popup = FindPopup("compressionPopup");
        // The tag goes to an item's index and back again. A tag without an item would be lost on
        // the way, so this also proves that the pop-up has an item for it.
        EXPECT_EQ(PopupValueForSelection(popup, PopupSelectionForValue(popup, tag)), c.tag);
    }
    ShellFixture f;
    f.store().setInteger(settings::kSharpeningLevel, 9);
    AppDelegate& app = f.launch();
    const OptionControl& sharpening = FindOptionControl("sharpeningPopupMenu");
    EXPECT_EQ(OptionControlValue(app, sharpening), 0);  // a stored value outside the pop-up reads as its default
    // The search itself does not fall back: it answers -1 for a value no item has. The default of
    // 0 above comes from OptionControlValue.
    EXPECT_EQ(PopupSelectionForValue(FindPopup("sharpeningPopupMenu"), 9), -1);
    EXPECT_EQ(PopupSelectionForValue(FindPopup("cameraProfilePopup"), 2), 2);
    EXPECT_EQ(PopupSelectionForValue(FindPopup("cameraProfilePopup"), 5), -1);
}

// Walks the whole table of controls, so a control added there is covered without a change here.
// Each must change the value the panel reads back and the text stored under its own key.
TEST(OptionsPanelActions, EveryControlStoresItsKeyAndRecordField) {
    ShellFixture f;
    AppDelegate& app = f.launch();
    for (const OptionControl& c : OptionControls()) {
        // A value unlike the default: the other state, or index 2.
        const int32_t before = OptionControlValue(app, c);
        // A checkbox flips, 0 to 1 or 1 to 0. A pop-up takes 2, or 1 if it already stands at 2, so
        // the value always differs from the one before and a handler that does nothing fails.
        const int32_t value = c.kind == OptionKind::kCheckbox ? 1 - before : (before == 2 ? 1 : 2);
        ApplyOptionControl(app, c, value);
        EXPECT_EQ(OptionControlValue(app, c), value) << c.outlet;
        const std::string expected = c.kind == OptionKind::kCheckbox ? (value ? "YES" : "NO") : std::to_string(value);
        EXPECT_EQ(StoredText(f, c.key), expected) << c.outlet;
    }
    OnDngCameraProfileChange(app, 2);
    EXPECT_EQ(app.mConversionOptions.mCameraProfileType, 2);
    EXPECT_EQ(StoredText(f, settings::kCameraProfileType), "2");
}

TEST(OptionsPanelActions, CompressionTagsAndSaveToRows) {
    ShellFixture f;
    AppDelegate& app = f.launch();
    struct Compression {
        int32_t tag, bits, type;
    };
    // Tag 25 gives 8 bits and type 4, tag 80 gives 0 bits and type 1. The unknown 77 sets the
    // record as 80 does, yet is stored unchanged as 77; it is the loading that later shows it as
    // 80.
    for (const Compression c : {Compression{25, 8, 4}, Compression{80, 0, 1}, Compression{77, 0, 1}}) {
        OnDngCompressionOptionChange(app, c.tag);
        EXPECT_EQ(app.mConversionOptions.mBitsPerSample, c.bits) << c.tag;
        EXPECT_EQ(app.mConversionOptions.mCompressionType, c.type) << c.tag;
        EXPECT_EQ(StoredText(f, settings::kCompressionOption), std::to_string(c.tag));
    }
    struct Row {
        int row, location;
    };
    // Row 3 is past the last location and falls back to 0, in the app, in the radio button and in
    // the file alike.
    for (const Row r : {Row{0, 0}, Row{1, 1}, Row{2, 2}, Row{3, 0}}) {
        const SaveToControls s = OnSelectSaveToFolder(app, r.row);
        EXPECT_EQ(app.mSaveToLocation, r.location) << r.row;
        EXPECT_EQ(s.radio, r.location) << r.row;
        EXPECT_EQ(StoredText(f, settings::kSaveToLocation), std::to_string(r.location));
    }
    // The choosers change neither the location nor the switch.
    OnSelectSaveToFolder(app, 1);
    // Location 1 is selected first because a chooser that switched to the folder, location 2,
    // would then be noticed.
    SetSaveToFolderPath(app, W("/photos/out"));
    SetOpenWithAppPath(app, W("/usr/bin/viewer"));
    EXPECT_EQ(app.mSaveToLocation, 1);
    EXPECT_FALSE(app.mOpenWithApp);
    EXPECT_EQ(StoredText(f, settings::kSaveToFolderPath), "/photos/out");
    EXPECT_EQ(app.mConversionOptions.mOpenWithAppPath, "/usr/bin/viewer");
    EXPECT_EQ(StoredText(f, settings::kOpenWithAppPath), "/usr/bin/viewer");
}

// checkKeyDown returns the text to put in the field, or nullopt to leave alone what was typed. The
// number stored and the text shown can therefore differ for a while.
TEST(OptionsPanelLiveText, SequenceFieldsFollowTheirRules) {
    struct Case {
        const char* text;
        int64_t stored;
        std::optional<wxString> shown;
    };
    // Leading digits count and the rest is ignored: "12abc" stores 12 and stays in the field. Text
    // without a leading number, and a negative one such as "-5", stores 0 and the field is
    // rewritten to "0".
    const Case cases[] = {
        {"12", 12, std::nullopt},  {"-", 0, wxString("0")},     {"", 0, wxString("0")},
        {"abc", 0, wxString("0")}, {"12abc", 12, std::nullopt}, {"-5", 0, wxString("0")},
    };
    ShellFixture f;
    AppDelegate& app = f.launch();
    for (const Case& c : cases) {
        EXPECT_EQ(checkKeyDown(app, TextField::kSequenceStart, c.text), c.shown) << c.text;
        EXPECT_EQ(app.sequenceStart(), c.stored) << c.text;
        EXPECT_EQ(StoredText(f, settings::kSequenceStart), std::to_string(c.stored)) << c.text;
        EXPECT_EQ(app.mSequenceStartText, c.stored) << c.text;  // the example follows
    }
    // The increment's lowest value is 1, where the start's is 0, so a typed "0" is replaced by
    // "1".
    EXPECT_EQ(checkKeyDown(app, TextField::kSequenceIncrement, "0"), wxString("1"));
    EXPECT_EQ(app.mSequenceIncrement, 1);
    EXPECT_EQ(checkKeyDown(app, TextField::kSequenceIncrement, "3"), std::nullopt);
    EXPECT_EQ(StoredText(f, settings::kSequenceIncrement), "3");
    // More digits than an int64_t can hold give the largest value instead of overflowing.
    EXPECT_EQ(SequenceFieldValue("99999999999999999999999"), INT64_MAX);
}

// Every call stands for one change of the text, and the file must hold the new text after each,
// without waiting for the field to lose the focus or the panel to close.
TEST(OptionsPanelLiveText, EachTextChangeIsStored) {
    ShellFixture f;
    AppDelegate& app = f.launch();
    checkKeyDown(app, TextField::kMake, "A");
    EXPECT_EQ(StoredText(f, settings::kMake), "A");
    checkKeyDown(app, TextField::kMake, "Ab");
    EXPECT_EQ(StoredText(f, settings::kMake), "Ab");
    EXPECT_EQ(app.mConversionOptions.mMake, "Ab");
    checkKeyDown(app, TextField::kFileNamePart2, W("Sequence Number"));
    EXPECT_EQ(app.mFileNamePart2, "Sequence Number");
    EXPECT_EQ(StoredText(f, settings::kFileNamePart2), "Sequence Number");
    // A letter outside ASCII must come back from the settings file unchanged.
    checkKeyDown(app, TextField::kSaveToSubfolderName, W("Ausgabe ü"));
    EXPECT_EQ(StoredText(f, settings::kSaveToSubfolderName), "Ausgabe ü");
}

// A file-name part and the subfolder's name take no slash: typed or pasted,
// it is dropped at once, and the field shows and stores the rest. A
// subfolder named . or .., on its way to a longer name, is not stored: the
// name stored last stays in use. A stored value that would leave the folder
// loads as the key's default, in the window as in the command.
TEST(OptionsPanelLiveText, NamesKeepToTheFolder) {
    struct Case {
        TextField field;
        const char* key;
        const char* typed;
        std::optional<wxString> shown;
        const char* stored;
    };
    // The rows run in order on one app, and the subfolder's depend on it: "Exports/" stores
    // "Exports", which must then outlast ".", ".." and "../". For "../" the slash is dropped and
    // the field shows "..", but that is not stored either. A file-name part may be "..", as its
    // row shows.
    const Case cases[] = {
        {TextField::kFileNamePart1, settings::kFileNamePart1, "../../x", wxString("....x"), "....x"},
        {TextField::kFileNamePart2, settings::kFileNamePart2, "a/", wxString("a"), "a"},
        {TextField::kFileNamePart3, settings::kFileNamePart3, "/", wxString(""), ""},
        {TextField::kFileNamePart4, settings::kFileNamePart4, "..", std::nullopt, ".."},
        {TextField::kFileNamePart4, settings::kFileNamePart4, "../b", wxString("..b"), "..b"},
        {TextField::kSaveToSubfolderName, settings::kSaveToSubfolderName, "../../sub", wxString("....sub"), "....sub"},
        {TextField::kSaveToSubfolderName, settings::kSaveToSubfolderName, "Exports/", wxString("Exports"), "Exports"},
        {TextField::kSaveToSubfolderName, settings::kSaveToSubfolderName, ".", std::nullopt, "Exports"},
        {TextField::kSaveToSubfolderName, settings::kSaveToSubfolderName, "..", std::nullopt, "Exports"},
        {TextField::kSaveToSubfolderName, settings::kSaveToSubfolderName, "../", wxString(".."), "Exports"},
        {TextField::kSaveToSubfolderName, settings::kSaveToSubfolderName, "..x", std::nullopt, "..x"},
    };
    ShellFixture f;
    AppDelegate& app = f.launch();
    for (const Case& c : cases) {
        EXPECT_EQ(checkKeyDown(app, c.field, c.typed), c.shown) << c.typed;
        EXPECT_EQ(StoredText(f, c.key), c.stored) << c.typed;
    }
    EXPECT_EQ(app.mFileNamePart1, "....x");
    EXPECT_EQ(app.mFileNamePart4, "..b");
    EXPECT_EQ(app.mSaveToSubfolderName, "..x");

    // A second fixture with a settings file of its own, filled before launch, since these values
    // could not be stored by typing.
    ShellFixture stored;
    stored.store().setString(settings::kFileNamePart1, "../../x");
    stored.store().setString(settings::kSaveToSubfolderName, "..");
    AppDelegate& loaded = stored.launch();
    EXPECT_EQ(loaded.mFileNamePart1, "Original Name");
    EXPECT_EQ(loaded.mSaveToSubfolderName, "ZandrithExports");
}

TEST(OptionsPanelActions, NamingControlsRunTheirNamingActions) {
    ShellFixture f;
    AppDelegate& app = f.launch();
    OnNamingPopupChange(app, "dateFormatPopup", 2);
    OnNamingPopupChange(app, "dateSeparatorPopup", 3);
    // The format and the separator are two pop-ups but make one pattern, so this is checked after
    // both have run. The file keeps the pop-up's number, not the pattern.
    EXPECT_EQ(app.mConversionOptions.mDateFormatString, "%Y-%m-%d");
    EXPECT_EQ(StoredText(f, settings::kDateFormat), "2");
    OnNamingPopupChange(app, "sequenceDigitsPopup", 3);
    EXPECT_EQ(StoredText(f, settings::kSequenceDigits), "3");
    // Choosing a part from the field's list must store it under the same key as typing it does.
    OnFileNamePartSelection(app, TextField::kFileNamePart3, "Shot Date");
    EXPECT_EQ(app.mFileNamePart3, "Shot Date");
    EXPECT_EQ(StoredText(f, settings::kFileNamePart3), "Shot Date");
}

// The command's names and words for a key's values are the window's: each
// pop-up item's title is the words of the value it stores, and the key takes
// no value the pop-up does not show (the compression's 0, none chosen yet, aside).
TEST(OptionsPanelWords, EveryPopupItemIsTheCommandsWordsForItsValue) {
    using namespace settings;
    const std::pair<const char*, const char*> popups[] = {
        {"rawProcessPopupMenu", kRawProcessType},
        {"sharpeningPopupMenu", kSharpeningLevel},
        {"dngBaselineSharpnessPopupMenu", kBaselineSharpnessFlag},
        {"luminanceNoiseReductionPopupMenu", kLuminanceNoiseReductionLevel},
        {"colorNoiseReductionPopupMenu", kColorNoiseReductionLevel},
        {"dngBaselineNoisePopupMenu", kBaselineNoiseFlag},
        {"lensCorrectionsPopupMenu", kLensCorrectionsType},
        {"cameraProfilePopup", kCameraProfileType},
        {"compressionPopup", kCompressionOption},
        {"previewSizePopup", kPreviewSize},
        {"previewQualityPopup", kPreviewQuality},
        {"fileNameCasePopup", kCaseFormat},
        {"fileNameExtPopup", kExtFormat},
        {"dateFormatPopup", kDateFormat},
        {"dateSeparatorPopup", kSeparatorFormat},
        {"sequenceDigitsPopup", kSequenceDigits},
    };
    for (const auto& [outlet, key] : popups) {
        const PopupItems& popup = FindPopup(outlet);
        const std::vector<SettingChoice>& choices = SettingChoices(*FindSettingKey(key));
        std::map<int64_t, std::string> words;
        // Starts with all values the key takes. Each pop-up item then removes its own, and what is
        // left at the end has no item.
        for (const SettingChoice& c : choices) words[c.number] = c.words;
        for (size_t i = 0; i < popup.titles.size(); ++i) {
            const int64_t value = PopupValueForSelection(popup, static_cast<int>(i));
            // An assertion that stops the test, because words[value] below would add an empty
            // entry for a missing value. Two items with the same value fail here too, as the first
            // has already removed it.
            ASSERT_EQ(words.count(value), 1u) << outlet << " item " << i;
            EXPECT_EQ(words[value], popup.titles[i]) << outlet << " item " << i;
            words.erase(value);
        }
        if (std::string(key) == kCompressionOption) words.erase(0);
        EXPECT_TRUE(words.empty()) << key << " has a value no item shows";
    }
}
