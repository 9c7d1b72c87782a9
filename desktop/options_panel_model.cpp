/*
 * Holds the option panel's logic apart from its widgets: what the pop-ups offer, which setting
 * each control edits, and what a change does. Two static tables describe the pop-ups and the plain
 * option controls, and the Find functions look entries up by outlet name. A change generally goes
 * two ways at once, into the AppDelegate's live values and into its UserDefaults under a settings
 * key, and the two must be kept equal. Functions that affect other controls return the state the
 * window should then show.
 */
#include "desktop/options_panel_model.h"

#include <limits>
#include <stdexcept>

#include "app/app_delegate.h"
#include "app/settings_keys.h"
#include "app/settings_loading.h"

using O = ZandrithConversionOptionsObject;

// A pop-up without tags stores its row number, so reordering its titles changes the meaning of
// values already stored. With tags, row i stores tags[i], and the two lists must stay the same
// length: row 0 of cameraProfilePopup stores 1, and row 0 of compressionPopup stores 80.
const std::vector<PopupItems>& OptionPopups() {
    static const std::vector<const char*> levels = {"Default", "Off", "Low", "Medium", "High"};
    // Static, so the references FindPopup hands out stay valid while the program runs.
    static const std::vector<PopupItems> popups = {
        {"rawProcessPopupMenu", {"Method A (default)", "Method B"}, {}},
        {"sharpeningPopupMenu", levels, {}},
        {"dngBaselineSharpnessPopupMenu", {"None", "Camera default", "1.00", "1.25", "1.50", "1.75", "2.00"}, {}},
        {"luminanceNoiseReductionPopupMenu", levels, {}},
        {"colorNoiseReductionPopupMenu", levels, {}},
        {"dngBaselineNoisePopupMenu", {"None", "Camera default", "0.50", "0.75", "1.00", "2.00", "3.00"}, {}},
        {"lensCorrectionsPopupMenu", {"Write as DNG opcodes", "Apply during conversion", "None"}, {}},
        {"cameraProfilePopup",
         {"Zandrith Standard", "Adobe Standard", "Adobe Standard (name not set in camera-raw settings)"},
         {1, 0, 2}},
        {"compressionPopup",
         {"Original bit depth, lossless", "16-bit lossless", "16-bit uncompressed", "10-bit lossless", "8-bit lossless",
          "8-bit lossy (quality 97)", "8-bit lossy (quality 92)"},
         {80, 90, 100, 70, 60, 50, 25}},
        {"previewSizePopup", {"None", "1024 pixels", "1920 pixels", "Full size"}, {}},
        {"previewQualityPopup", {"Medium", "High", "Maximum"}, {}},
        {"fileNameCasePopup", {"As typed", "UPPER CASE", "lower case"}, {}},
        {"fileNameExtPopup", {".dng", ".DNG"}, {}},
        {"dateFormatPopup",
         {"MMDDYYYY", "MMDDYY", "YYYYMMDD", "YYMMDD", "DDMMYYYY", "DDMMYY", "MMYYYY", "MMYY", "YYYY", "YY", "MM", "DD"},
         {}},
        {"dateSeparatorPopup", {"None", "_ (underscore)", ". (full stop)", "- (hyphen)"}, {}},
        {"sequenceDigitsPopup",
         {"No padding", "2 digits", "3 digits", "4 digits", "5 digits", "6 digits", "7 digits", "8 digits"},
         {}},
    };
    return popups;
}

// Throws for an unknown name, since a misspelt outlet is a programming error and not something a
// user can cause.
const PopupItems& FindPopup(const std::string& outlet) {
    for (const PopupItems& p : OptionPopups())
        if (outlet == p.outlet) return p;
    throw std::invalid_argument("no pop-up " + outlet);
}

const std::vector<const char*>& FileNamePartItems() {
    static const std::vector<const char*> items = {"Original Name", "Sequence Number",   "Shot Date",
                                                   "Shot Time",     "Modification Date", "Modification Time",
                                                   "Creation Date", "Creation Time"};
    return items;
}

// Turns a stored value into a row, or -1 when no row stands for it. In compressionPopup 25 gives
// row 6 and 30 gives -1; in the untagged sharpeningPopupMenu, with five titles, 4 gives row 4 and
// 5 gives -1.
int PopupSelectionForValue(const PopupItems& popup, int64_t stored) {
    if (popup.tags.empty())
        return stored >= 0 && stored < static_cast<int64_t>(popup.titles.size()) ? static_cast<int>(stored) : -1;
    for (size_t i = 0; i < popup.tags.size(); ++i)
        if (popup.tags[i] == stored) return static_cast<int>(i);
    return -1;
}

// The reverse of PopupSelectionForValue: row 2 of compressionPopup gives 100. Without tags, or for
// a row outside them, the selection comes back unchanged, so -1 for no selection stays -1.
int32_t PopupValueForSelection(const PopupItems& popup, int selection) {
    if (popup.tags.empty() || selection < 0 || selection >= static_cast<int>(popup.tags.size())) return selection;
    return popup.tags[selection];
}

// Ties each outlet to its action, settings key and option member. A pop-up fills the number
// pointer and a checkbox the flag pointer, with the other null; the functions below follow the
// pointer the kind calls for without testing it. The camera profile and compression pop-ups are
// not here, because they store tags and have handlers of their own.
const std::vector<OptionControl>& OptionControls() {
    using namespace settings;
    constexpr OptionKind P = OptionKind::kPopup;
    constexpr OptionKind C = OptionKind::kCheckbox;
    static const std::vector<OptionControl> controls = {
        {"rawProcessPopupMenu", "OnChooseRawProcess", P, kRawProcessType, &O::mRawProcessType, nullptr},
        {"combinePixelShiftCheckbox", "OnCombinePixelShift", C, kCombinePixelShift, nullptr, &O::mCombinePixelShift},
        {"sharpeningPopupMenu", "OnChooseSharpening", P, kSharpeningLevel, &O::mSharpeningLevel, nullptr},
        {"disableLightroomSharpeningCheckbox", "OnDisableLightroomSharpening", C, kDisableLightroomSharpening, nullptr,
         &O::mDisableLightroomSharpening},
        {"dngBaselineSharpnessPopupMenu", "OnChooseBaselineSharpness", P, kBaselineSharpnessFlag,
         &O::mBaselineSharpnessFlag, nullptr},
        {"luminanceNoiseReductionPopupMenu", "OnChooseLuminanceNoiseReduction", P, kLuminanceNoiseReductionLevel,
         &O::mLuminanceNoiseReductionLevel, nullptr},
        {"disableLightroomLuminanceNRCheckbox", "OnDisableLightroomLuminanceNR", C, kDisableLightroomLuminanceNR,
         nullptr, &O::mDisableLightroomLuminanceNR},
        {"colorNoiseReductionPopupMenu", "OnChooseColorNoiseReduction", P, kColorNoiseReductionLevel,
         &O::mColorNoiseReductionLevel, nullptr},
        {"disableLightroomColorNRCheckbox", "OnDisableLightroomColorNR", C, kDisableLightroomColorNR, nullptr,
         &O::mDisableLightroomColorNR},
        {"dngBaselineNoisePopupMenu", "OnChooseBaselineNoise", P, kBaselineNoiseFlag, &O::mBaselineNoiseFlag, nullptr},
        {"lensCorrectionsPopupMenu", "OnChooseLensCorrections", P, kLensCorrectionsType, &O::mLensCorrectionsType,
         nullptr},
        {"lensDistortionCheckbox", "OnLensDistortionChange", C, kUseLensDistortionCorrection, nullptr,
         &O::mUseLensDistortionCorrection},
        {"lensChromaticAberrationCheckbox", "OnLensChromaticAberrationChange", C, kUseLensChromaticAberrationCorrection,
         nullptr, &O::mUseLensChromaticAberrationCorrection},
        {"lensVignettingCheckbox", "OnLensVignettingChange", C, kUseLensVignettingCorrection, nullptr,
         &O::mUseLensVignettingCorrection},
        {"previewSizePopup", "OnPreviewSizeChange", P, kPreviewSize, &O::mPreviewSize, nullptr},
        {"previewQualityPopup", "OnPreviewQualityChange", P, kPreviewQuality, &O::mPreviewQuality, nullptr},
        {"preserveOriginalFileDate", "OnPreserveOriginalFileDateChange", C, kPreserveOriginalFileDate, nullptr,
         &O::mPreserveOriginalFileDate},
        {"lockDngCheckbox", "OnLockDngChange", C, kLockOutputFile, nullptr, &O::mLockOutputFile},
        {"exifCheckbox", "OnDngExifChange", C, kPreserveExif, nullptr, &O::mPreserveExif},
        {"overwriteMakeCheckbox", "OnDngOverwriteMakeChange", C, kOverwriteMake, nullptr, &O::mOverwriteMake},
        {"overwriteModelCheckbox", "OnDngOverwriteModelChange", C, kOverwriteModel, nullptr, &O::mOverwriteModel},
        {"makernoteCheckbox", "OnDngMakernoteChange", C, kPreserveMakernote, nullptr, &O::mPreserveMakernote},
        {"translateFilmSimCheckbox", "OnDngTranslateFilmSimChange", C, kTranslateFilmSimulationToCameraProfile, nullptr,
         &O::mTranslateFilmSimulationToCameraProfile},
        {"iptcXmpCheckbox", "OnDngIptcXmpChange", C, kPreserveIptcXmp, nullptr, &O::mPreserveIptcXmp},
        {"acrSettingsCheckbox", "OnAcrSettingsChange", C, kPreserveAdobeCameraRawSettings, nullptr,
         &O::mPreserveAdobeCameraRawSettings},
        {"xmpKeywordsCheckbox", "OnDngXmpKeywordsChange", C, kAppendKeywords, nullptr, &O::mAppendXmpKeywords},
    };
    return controls;
}

// Like FindPopup, throws for a name the table does not have.
const OptionControl& FindOptionControl(const std::string& outlet) {
    for (const OptionControl& c : OptionControls())
        if (outlet == c.outlet) return c;
    throw std::invalid_argument("no control " + outlet);
}

// Puts both kinds into one integer form, with a checkbox as 1 or 0, which ApplyOptionControl takes
// back.
int32_t OptionControlValue(const AppDelegate& app, const OptionControl& control) {
    const O& o = app.mConversionOptions;
    return control.kind == OptionKind::kPopup ? o.*control.number : (o.*control.flag ? 1 : 0);
}

// Changes the live option and the stored setting together. A pop-up's value is written as given,
// with no range check, so the caller must pass one the pop-up offers.
void ApplyOptionControl(AppDelegate& app, const OptionControl& control, int32_t value) {
    O& o = app.mConversionOptions;
    if (control.kind == OptionKind::kPopup) {
        o.*control.number = value;
        app.userDefaults().setInteger(control.key, value);
    } else {
        // Just 1 counts as checked; any other value clears the flag.
        o.*control.flag = value == 1;
        app.userDefaults().setBool(control.key, value == 1);
    }
}

// Takes the tag and not the row: choosing row 0, "Zandrith Standard", has to arrive here as 1.
void OnDngCameraProfileChange(AppDelegate& app, int32_t tag) {
    app.mConversionOptions.mCameraProfileType = tag;
    app.userDefaults().setInteger(settings::kCameraProfileType, tag);
}

// One tag decides both the bit depth and the compression type of the live options, while only the
// tag itself is written to the settings.
void OnDngCompressionOptionChange(AppDelegate& app, int32_t tag) {
    const DngCompressionChoice choice = CompressionForTag(tag);
    app.mConversionOptions.mBitsPerSample = choice.bitsPerSample;
    app.mConversionOptions.mCompressionType = choice.compressionType;
    app.userDefaults().setInteger(settings::kCompressionOption, tag);
}

// Finds the tag to select from three stored settings, the option tag, the bit depth and the
// compression type, and leaves it to DngCompressionFromSettings to weigh them.
int32_t CompressionTagToShow(AppDelegate& app) {
    UserDefaults& d = app.userDefaults();
    auto read32 = [&](const char* key) {
        const int64_t v = d.integerForKey(key);
        // A stored number that does not fit 32 bits reads as 0. A bare cast could turn it into a
        // valid tag: 4294967376 would become 80.
        return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()
                   ? static_cast<int32_t>(v)
                   : 0;
    };
    return DngCompressionFromSettings(read32(settings::kCompressionOption), read32(settings::kBitDepth),
                                      read32(settings::kCompressionType))
        .tag;
}

// The flags are matched to the result by position: make, model, keywords. Each text field follows
// the checkbox it belongs to.
DngTextEnables DngTextEnablesFor(const ZandrithConversionOptionsObject& options) {
    return {options.mOverwriteMake, options.mOverwriteModel, options.mAppendXmpKeywords};
}

// Leads with the location in force, followed by the flags for the controls that go with it. Any
// location other than 1 or 2 is treated as 0, with all flags off.
SaveToControls SaveToControlsFor(int32_t location) {
    if (location == 1) return {1, true, false, false, false};
    if (location == 2) return {2, false, true, true, true};
    return {0, false, false, false, false};
}

SaveToControls OnSelectSaveToFolder(AppDelegate& app, int row) {
    // Brought into range before it is stored, so a row of -1 is saved as 0 and the settings agree
    // with the controls returned.
    const int32_t location = row == 1 || row == 2 ? row : 0;
    app.mSaveToLocation = location;
    app.userDefaults().setInteger(settings::kSaveToLocation, location);
    return SaveToControlsFor(location);
}

void OnPreserveSubfoldersChange(AppDelegate& app, bool on) {
    app.mPreserveSubfolders = on;
    app.userDefaults().setBool(settings::kPreserveSubfolders, on);
}

// The switch is held by the application and again in its conversion options; both copies have to
// change together. The returned value is the new state.
bool OnOpenWithChange(AppDelegate& app, bool on) {
    app.mOpenWithApp = on;
    app.mConversionOptions.mOpenWithApp = on;
    app.userDefaults().setBool(settings::kOpenWithApp, on);
    return on;
}

// Unlike the open-with path below, this one has no copy in the conversion options. The setting is
// stored as UTF-8.
void SetSaveToFolderPath(AppDelegate& app, const wxString& path) {
    app.mSaveToFolderPath = path;
    app.userDefaults().setString(settings::kSaveToFolderPath, path.utf8_string());
}

// Updates both live copies, as OnOpenWithChange does for the switch, and then the stored setting.
void SetOpenWithAppPath(AppDelegate& app, const wxString& path) {
    app.mOpenWithAppPath = path;
    app.mConversionOptions.mOpenWithAppPath = path;
    app.userDefaults().setString(settings::kOpenWithAppPath, path.utf8_string());
}

// Handles a choice from a part's list, where checkKeyDown handles typed text. Fields that are not
// file-name parts are ignored.
void OnFileNamePartSelection(AppDelegate& app, TextField field, const wxString& text) {
    switch (field) {
        case TextField::kFileNamePart1: app.OnFileNamePart1Selection(text); break;
        case TextField::kFileNamePart2: app.OnFileNamePart2Selection(text); break;
        case TextField::kFileNamePart3: app.OnFileNamePart3Selection(text); break;
        case TextField::kFileNamePart4: app.OnFileNamePart4Selection(text); break;
        default: break;
    }
}

// An unknown outlet does nothing here, where FindPopup would throw, so a new naming pop-up needs
// its own branch.
void OnNamingPopupChange(AppDelegate& app, const std::string& outlet, int32_t index) {
    if (outlet == "fileNameCasePopup")
        app.OnFileNameCaseChange(index);
    else if (outlet == "fileNameExtPopup")
        app.OnFileNameExtChange(index);
    else if (outlet == "dateFormatPopup")
        app.OnFileNameDateFormatChange(index);
    else if (outlet == "dateSeparatorPopup")
        app.OnFileNameDateSeparatorChange(index);
    else if (outlet == "sequenceDigitsPopup")
        app.OnFileNameSequenceDigitsChange(index);
}

// Reads the whole number at the start of the text and stops at the first character that is not a
// digit: " 42abc" gives 42, "-5" gives -5, and an empty text or "abc" gives 0.
int64_t SequenceFieldValue(const wxString& text) {
    size_t i = 0;
    while (i < text.length() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.length() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Beyond 64 bits the value stays at the limit.
    uint64_t magnitude = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; i < text.length() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i].GetValue() - '0');
        // Tests before multiplying, so the product cannot overflow. With 922337203685477580 read
        // so far, a 7 still fits and gives exactly the limit, 9223372036854775807, while an 8 is
        // over it and clamps. Once at the limit, further digits leave it there.
        magnitude = magnitude > (kLimit - digit) / 10 ? kLimit : magnitude * 10 + digit;
    }
    // The magnitude is at most the int64_t maximum, so neither the cast nor the negation can
    // overflow.
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

// Takes a field's whole text after an edit and stores what it stands for. The result is the text
// the field must show instead, or no value when what the user typed can stay.
std::optional<wxString> checkKeyDown(AppDelegate& app, TextField field, const wxString& text) {
    using namespace settings;
    UserDefaults& d = app.userDefaults();
    O& o = app.mConversionOptions;
    std::optional<wxString> shown;
    auto store = [&](wxString& into, const char* key) {
        into = text;
        d.setString(key, text.utf8_string());
    };
    // A file-name part or the subfolder's name takes no slash: the field
    // drops it at once. A subfolder named . or .. while it is typed is not
    // stored, and the name stored last stays in use.
    auto storeName = [&](wxString& into, const char* key) {
        // Works on a copy: "a/b" becomes "ab", which is both shown and stored. The corrected text
        // is set before the check, so a refused name still loses its slash on screen: "../" shows
        // as ".." in the subfolder field, and the stored name stays. The key must be one
        // FindSettingKey knows, as its result is dereferenced untested.
        wxString name = text;
        if (name.Replace("/", "") > 0) shown = name;
        if (!CheckSettingValue(*FindSettingKey(key), name.utf8_string()).empty()) return;
        into = name;
        d.setString(key, name.utf8_string());
    };
    switch (field) {
        case TextField::kModel: store(o.mModel, kModel); break;
        case TextField::kMake: store(o.mMake, kMake); break;
        case TextField::kKeywords: store(o.mKeywords, kXmpKeywords); break;
        case TextField::kFileNamePart1: storeName(app.mFileNamePart1, kFileNamePart1); break;
        case TextField::kFileNamePart2: storeName(app.mFileNamePart2, kFileNamePart2); break;
        case TextField::kFileNamePart3: storeName(app.mFileNamePart3, kFileNamePart3); break;
        case TextField::kFileNamePart4: storeName(app.mFileNamePart4, kFileNamePart4); break;
        case TextField::kSaveToSubfolderName: storeName(app.mSaveToSubfolderName, kSaveToSubfolderName); break;
        case TextField::kSequenceStart: {
            int64_t n = SequenceFieldValue(text);
            // Zero is the lowest start: an empty field, "0" or "-3" stores 0 and shows it.
            if (n < 1) {
                n = 0;
                shown = wxString("0");
            }
            app.setSequenceStart(n);
            break;
        }
        case TextField::kSequenceIncrement: {
            const int64_t n = SequenceFieldValue(text);
            // A step below 1 would repeat numbers or count backwards, so it becomes 1 and the
            // field shows that.
            if (n < 1) {
                app.mSequenceIncrement = 1;
                shown = wxString("1");
            } else {
                // The member has 32 bits, so a larger number is capped: 3000000000 becomes
                // 2147483647.
                app.mSequenceIncrement =
                    static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
            }
            // Stores the member and not the parsed number, so the setting gets the corrected
            // value.
            d.setInteger(kSequenceIncrement, app.mSequenceIncrement);
            break;
        }
        case TextField::kOther: break;
    }
    // Comes after the switch, so the example is built from the values just stored.
    app.updateFileNameExampleText();
    return shown;
}
