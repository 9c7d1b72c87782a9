/*
 * Defines which settings exist and which values each may have. kKeys holds every key with its type
 * and default, and kIntegerValues adds the range or the choices of the integer keys.
 * CheckSettingValue judges a value's text by these tables and words its refusal with
 * AllowedSettingValues, so the rule and its description come from the same rows.
 * RegisterSettingDefaults hands the defaults and that check to UserDefaults, and
 * StoredSettingWarnings applies the same check to what is stored. SettingValueFromName turns a
 * choice's name into the number that the check accepts.
 */
#include "app/settings_keys.h"

#include <wx/string.h>

#include <algorithm>
#include <limits>

#include "platform/os/shown_name.h"
#include "platform/os/user_defaults.h"

namespace {
using namespace settings;
// Short names that keep each row of the table below on one line.
constexpr SettingType I = SettingType::kInteger;
constexpr SettingType B = SettingType::kBool;
constexpr SettingType S = SettingType::kString;

// The two keys the compression choice replaced, read only by its migration.
constexpr char kOlderCompressionNote[] =
    "read only from older settings, while dngOptions_compressionOption is 0 (older-keys): "
    "dngOptions_compressionOption chooses the bit depth and compression";

// Defaults are given as text, in the form a stored value has, and should pass CheckSettingValue
// for their own key. An integer key also needs a row in kIntegerValues, or ValuesOf lets any
// 32-bit number through. The table is constant and lives as long as the program, so pointers into
// it, such as those FindSettingKey returns, stay valid.
const std::vector<SettingKey> kKeys = {
    {kRawProcessType, I, "0", SettingGroup::kRaw},
    {kCombinePixelShift, B, "YES", SettingGroup::kRaw},
    {kSharpeningLevel, I, "0", SettingGroup::kRaw},
    {kDisableLightroomSharpening, B, "YES", SettingGroup::kRaw},
    {kBaselineSharpnessFlag, I, "1", SettingGroup::kRaw},
    {kLuminanceNoiseReductionLevel, I, "0", SettingGroup::kRaw},
    {kDisableLightroomLuminanceNR, B, "YES", SettingGroup::kRaw},
    {kColorNoiseReductionLevel, I, "0", SettingGroup::kRaw},
    {kDisableLightroomColorNR, B, "YES", SettingGroup::kRaw},
    {kBaselineNoiseFlag, I, "1", SettingGroup::kRaw},
    {kLensCorrectionsType, I, "1", SettingGroup::kRaw},
    {kUseLensDistortionCorrection, B, "YES", SettingGroup::kRaw},
    {kUseLensChromaticAberrationCorrection, B, "YES", SettingGroup::kRaw},
    {kUseLensVignettingCorrection, B, "YES", SettingGroup::kRaw},

    {kCameraProfileType, I, "1", SettingGroup::kDng},
    {kCompressionOption, I, "0", SettingGroup::kDng},
    {kBitDepth, I, "0", SettingGroup::kDng, kOlderCompressionNote, true},
    {kCompressionType, I, "1", SettingGroup::kDng, kOlderCompressionNote, true},
    {kPreserveOriginalFileDate, B, "NO", SettingGroup::kDng},
    {kLockOutputFile, B, "NO", SettingGroup::kDng},
    {kPreserveExif, B, "YES", SettingGroup::kDng},
    {kOverwriteMake, B, "NO", SettingGroup::kDng},
    {kMake, S, "generic", SettingGroup::kDng},
    {kOverwriteModel, B, "NO", SettingGroup::kDng},
    {kModel, S, "camera", SettingGroup::kDng},
    {kPreserveMakernote, B, "YES", SettingGroup::kDng},
    {kTranslateFilmSimulationToCameraProfile, B, "NO", SettingGroup::kDng},
    {kPreserveIptcXmp, B, "YES", SettingGroup::kDng},
    {kPreserveAdobeCameraRawSettings, B, "YES", SettingGroup::kDng},
    {kAppendKeywords, B, "NO", SettingGroup::kDng},
    {kXmpKeywords, S, "", SettingGroup::kDng},
    {kPreviewSize, I, "1", SettingGroup::kDng},
    {kPreviewQuality, I, "0", SettingGroup::kDng},

    {kFileNamePart1, S, "Original Name", SettingGroup::kNaming},
    {kFileNamePart2, S, "", SettingGroup::kNaming},
    {kFileNamePart3, S, "", SettingGroup::kNaming},
    {kFileNamePart4, S, "", SettingGroup::kNaming},
    {kCaseFormat, I, "0", SettingGroup::kNaming},
    {kExtFormat, I, "0", SettingGroup::kNaming},
    {kDateFormat, I, "0", SettingGroup::kNaming},
    {kSeparatorFormat, I, "0", SettingGroup::kNaming},
    {kSequenceStart, I, "1", SettingGroup::kNaming},
    {kSequenceIncrement, I, "1", SettingGroup::kNaming},
    {kSequenceDigits, I, "1", SettingGroup::kNaming},

    {kSaveToLocation, I, "0", SettingGroup::kSaveTo},
    {kSaveToSubfolderName, S, "ZandrithExports", SettingGroup::kSaveTo},
    {kSaveToFolderPath, S, "", SettingGroup::kSaveTo},
    // The window shows it; no conversion reads it.
    {kPreserveSubfolders, B, "NO", SettingGroup::kSaveTo,
     "has no effect: a folder's subfolders are not made again in the save folder"},
    {kOpenWithApp, B, "NO", SettingGroup::kSaveTo},
    {kOpenWithAppPath, S, "", SettingGroup::kSaveTo},

    {kSettingsTabViewItem, I, "0", SettingGroup::kNone},
    {kSettingsTabViewShowing, B, "YES", SettingGroup::kNone},
    {kReduceProcessorUse, B, "NO", SettingGroup::kNone},
    {kBatchImagesOneByOne, B, "YES", SettingGroup::kNone},
};

// The values of each integer key: a range, or a list of choices, each with
// the name the command takes and what it does in the window's words (the
// pop-ups' items, the radio buttons, the tabs). The compression tags (0:
// none chosen yet), the older keys' values the migration knows, and the
// counters' bounds.
struct IntegerValues {
    const char* key;
    // Both ends are allowed values. They are tested even when there are choices, so they must
    // enclose every choice's number.
    int64_t low, high;
    std::vector<SettingChoice> choices;  // when not empty, these and no others
};
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// As an upper bound it also means that there is no limit to mention: AllowedSettingValues then
// says "or more" and names no maximum.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Must stay above kIntegerValues, which copies it during static initialisation; objects of one
// source file are initialised in the order of their definitions.
const std::vector<SettingChoice> kLevels = {
    {0, "default", "Default"}, {1, "off", "Off"}, {2, "low", "Low"}, {3, "medium", "Medium"}, {4, "high", "High"}};
// The numbers are what the settings store, so changing one gives existing settings another
// meaning. Some also serve as indexes elsewhere: the date format and the separator select the row
// and column of the naming code's format table. Numbers may have gaps: dngOptions_compressionType
// has no 2, which lies inside its range and is refused because it is not among the choices.
const IntegerValues kIntegerValues[] = {
    {kRawProcessType, 0, 1, {{0, "method-a", "Method A (default)"}, {1, "method-b", "Method B"}}},
    {kSharpeningLevel, 0, 4, kLevels},
    {kBaselineSharpnessFlag,
     0,
     6,
     {{0, "none", "None"},
      {1, "camera-default", "Camera default"},
      {2, "1.00", "1.00"},
      {3, "1.25", "1.25"},
      {4, "1.50", "1.50"},
      {5, "1.75", "1.75"},
      {6, "2.00", "2.00"}}},
    {kLuminanceNoiseReductionLevel, 0, 4, kLevels},
    {kColorNoiseReductionLevel, 0, 4, kLevels},
    {kBaselineNoiseFlag,
     0,
     6,
     {{0, "none", "None"},
      {1, "camera-default", "Camera default"},
      {2, "0.50", "0.50"},
      {3, "0.75", "0.75"},
      {4, "1.00", "1.00"},
      {5, "2.00", "2.00"},
      {6, "3.00", "3.00"}}},
    {kLensCorrectionsType,
     0,
     2,
     {{0, "opcodes", "Write as DNG opcodes"}, {1, "apply", "Apply during conversion"}, {2, "none", "None"}}},
    {kCameraProfileType,
     0,
     2,
     {{0, "adobe-standard", "Adobe Standard"},
      {1, "zandrith-standard", "Zandrith Standard"},
      {2, "adobe-standard-unnamed", "Adobe Standard (name not set in camera-raw settings)"}}},
    {kCompressionOption,
     0,
     100,
     {{0, "older-keys", "none chosen yet: dngOptions_bitDepth and dngOptions_compressionType decide"},
      {25, "8-bit-lossy-92", "8-bit lossy (quality 92)"},
      {50, "8-bit-lossy-97", "8-bit lossy (quality 97)"},
      {60, "8-bit-lossless", "8-bit lossless"},
      {70, "10-bit-lossless", "10-bit lossless"},
      {80, "original-lossless", "Original bit depth, lossless"},
      {90, "16-bit-lossless", "16-bit lossless"},
      {100, "16-bit-uncompressed", "16-bit uncompressed"}}},
    // Read only while dngOptions_compressionOption is 0.
    {kBitDepth,
     0,
     3,
     {{0, "original", "Original bit depth"}, {1, "16-bit", "16-bit"}, {2, "10-bit", "10-bit"}, {3, "8-bit", "8-bit"}}},
    {kCompressionType,
     0,
     4,
     {{0, "uncompressed", "Uncompressed"},
      {1, "lossless", "Lossless"},
      {3, "lossy-97", "Lossy (quality 97)"},
      {4, "lossy-92", "Lossy (quality 92)"}}},
    {kPreviewSize,
     0,
     3,
     {{0, "none", "None"}, {1, "1024px", "1024 pixels"}, {2, "1920px", "1920 pixels"}, {3, "full-size", "Full size"}}},
    {kPreviewQuality, 0, 2, {{0, "medium", "Medium"}, {1, "high", "High"}, {2, "maximum", "Maximum"}}},
    {kCaseFormat, 0, 2, {{0, "as-typed", "As typed"}, {1, "upper", "UPPER CASE"}, {2, "lower", "lower case"}}},
    {kExtFormat, 0, 1, {{0, "lower", ".dng"}, {1, "upper", ".DNG"}}},
    {kDateFormat,
     0,
     11,
     {{0, "mmddyyyy", "MMDDYYYY"},
      {1, "mmddyy", "MMDDYY"},
      {2, "yyyymmdd", "YYYYMMDD"},
      {3, "yymmdd", "YYMMDD"},
      {4, "ddmmyyyy", "DDMMYYYY"},
      {5, "ddmmyy", "DDMMYY"},
      {6, "mmyyyy", "MMYYYY"},
      {7, "mmyy", "MMYY"},
      {8, "yyyy", "YYYY"},
      {9, "yy", "YY"},
      {10, "mm", "MM"},
      {11, "dd", "DD"}}},
    {kSeparatorFormat,
     0,
     3,
     {{0, "none", "None"},
      {1, "underscore", "_ (underscore)"},
      {2, "full-stop", ". (full stop)"},
      {3, "hyphen", "- (hyphen)"}}},
    {kSequenceStart, 0, kInt64Max, {}},
    {kSequenceIncrement, 1, kInt32Max, {}},
    {kSequenceDigits,
     0,
     7,
     {{0, "no-padding", "No padding"},
      {1, "2-digits", "2 digits"},
      {2, "3-digits", "3 digits"},
      {3, "4-digits", "4 digits"},
      {4, "5-digits", "5 digits"},
      {5, "6-digits", "6 digits"},
      {6, "7-digits", "7 digits"},
      {7, "8-digits", "8 digits"}}},
    {kSaveToLocation,
     0,
     2,
     {{0, "beside", "Beside the original"},
      {1, "subfolder", "In a subfolder beside the original (saveToOptions_saveToSubfolderName)"},
      {2, "folder", "In this folder (saveToOptions_folderPath)"}}},
    {kSettingsTabViewItem,
     0,
     3,
     {{0, "raw", "the Raw tab"},
      {1, "dng", "the DNG tab"},
      {2, "naming", "the File Naming tab"},
      {3, "save-to", "the Save To tab"}}},
};

// Finds the row by the key's text, not by its address. The returned reference is to static data in
// either case, so callers may keep it.
const IntegerValues& ValuesOf(const SettingKey& key) {
    for (const IntegerValues& v : kIntegerValues)
        if (std::string(v.key) == key.key) return v;
    // A new integer key without its row takes any 32-bit value.
    static const IntegerValues any{"", std::numeric_limits<int32_t>::min(), kInt32Max, {}};
    return any;
}

// Names that become one name in a path: a file-name part, or the subfolder's
// name, which also must not be the folder itself or the one above it. A
// slash would put the DNG, or the folder made for it, wherever the value
// points: a shared or copied settings file would write where nobody chose.
enum class NameRule { kNone, kNamePart, kFolderName };
// Gives the rule for a key; all but the four name parts and the subfolder's name get kNone.
NameRule NameRuleOf(const SettingKey& key) {
    for (const char* part : {kFileNamePart1, kFileNamePart2, kFileNamePart3, kFileNamePart4})
        if (std::string(key.key) == part) return NameRule::kNamePart;
    return std::string(key.key) == kSaveToSubfolderName ? NameRule::kFolderName : NameRule::kNone;
}

// "a/b" is refused under both rules. ".." is refused only as the subfolder's name; a name part may
// hold it, since it is joined with the other parts and an extension. An empty value passes.
bool KeepsToOneName(NameRule rule, const std::string& value) {
    if (rule == NameRule::kNone) return true;
    if (value.find('/') != std::string::npos) return false;
    return rule != NameRule::kFolderName || (value != "." && value != "..");
}

// ASCII only: a locale's case rules (the Turkish dotless i) must not change
// which name matches.
bool SameNameIgnoringCase(const std::string& a, const char* b) {
    // Kept after the loop, because where it stopped decides the result.
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    // Both texts must end together: "OFF" matches "off", but "med" does not match "medium".
    return i == a.size() && b[i] == '\0';
}
}  // namespace

const std::vector<SettingKey>& SettingKeys() { return kKeys; }

// An exact, case-sensitive match; null for a key that is not in the table, which callers must test
// for.
const SettingKey* FindSettingKey(const std::string& key) {
    for (const SettingKey& k : kKeys)
        if (key == k.key) return &k;
    return nullptr;
}

const char* SettingTypeName(SettingType type) {
    // Has no default label, so that a compiler can warn when a new type is added without a name
    // here.
    switch (type) {
        case SettingType::kInteger: return "integer";
        case SettingType::kBool: return "bool";
        case SettingType::kString: return "string";
    }
    return "";
}

// Passes every default to `defaults` in one call and then installs the check that decides whether
// a value is usable.
void RegisterSettingDefaults(UserDefaults& defaults) {
    std::vector<std::pair<std::string, std::string>> all;
    all.reserve(kKeys.size());
    for (const SettingKey& k : kKeys) all.emplace_back(k.key, k.registeredDefault);
    defaults.registerDefaults(all);
    defaults.setValueCheck([](const std::string& key, const std::string& value) {
        const SettingKey* k = FindSettingKey(key);
        // A key outside the table has no rule to be judged by, so its value is accepted.
        return !k || CheckSettingValue(*k, value).empty();
    });
}

// The one key whose upper bound in kIntegerValues exceeds 32 bits. Another key given such a bound
// has to be added here as well.
bool IsWideIntegerKey(const std::string& key) { return key == kSequenceStart; }

// The text is a phrase that completes "must be", as CheckSettingValue uses it, so a new case
// should read well after those words.
std::string AllowedSettingValues(const SettingKey& key) {
    switch (key.type) {
        case SettingType::kBool: return "YES or NO";
        case SettingType::kString:
            // The wording has to match what KeepsToOneName refuses for the same rule.
            switch (NameRuleOf(key)) {
                case NameRule::kNamePart: return "UTF-8 text without a slash (/)";
                case NameRule::kFolderName:
                    return "a folder's name: UTF-8 text without a slash (/), other than . and ..";
                case NameRule::kNone: break;
            }
            return "UTF-8 text";
        case SettingType::kInteger: break;
    }
    const IntegerValues& v = ValuesOf(key);
    // Choices come before the range, since a range would promise numbers that the list leaves out.
    if (!v.choices.empty()) {
        std::string text = "one of ";
        // Puts commas between the choices and "or" before the last, as in "one of 0 (medium), 1
        // (high) or 2 (maximum)".
        for (size_t i = 0; i < v.choices.size(); ++i)
            text += (i == 0                      ? ""
                     : i + 1 == v.choices.size() ? " or "
                                                 : ", ") +
                    std::to_string(v.choices[i].number) + " (" + v.choices[i].name + ")";
        return text;
    }
    // The sequence start reads "an integer of 0 or more"; the increment, bounded at 32 bits, reads
    // "an integer from 1 to 2147483647".
    if (v.high == kInt64Max) return "an integer of " + std::to_string(v.low) + " or more";
    return "an integer from " + std::to_string(v.low) + " to " + std::to_string(v.high);
}

// An empty result means that the value can be used; otherwise it is the reason, starting with
// "must be". The value is expected in stored form: a choice's name such as "lossless" is refused
// here unless SettingValueFromName has turned it into its number.
std::string CheckSettingValue(const SettingKey& key, const std::string& value) {
    const std::string wrong = "must be " + AllowedSettingValues(key);
    switch (key.type) {
        case SettingType::kBool: {
            // Only the success of the parse counts, so whatever spellings ParseBool knows are
            // accepted; the parsed value itself is dropped.
            bool parsed = false;
            return UserDefaults::ParseBool(value, &parsed) ? std::string() : wrong;
        }
        // FromUTF8 gives an empty string for bytes that are not valid UTF-8. A value that is empty
        // to begin with would look the same, so it is let through by a test of its own.
        case SettingType::kString:
            // Text is stored and read as UTF-8.
            return (value.empty() || !wxString::FromUTF8(value).empty()) && KeepsToOneName(NameRuleOf(key), value)
                       ? std::string()
                       : wrong;
        case SettingType::kInteger: break;
    }
    const IntegerValues& v = ValuesOf(key);
    int64_t parsed = 0;
    // The parse is tested first, so `parsed` is compared with the bounds only when it holds the
    // value's number.
    if (!UserDefaults::ParseInteger(value, &parsed) || parsed < v.low || parsed > v.high) return wrong;
    // Catches numbers between the choices: 30 lies within 0 to 100 for
    // dngOptions_compressionOption but is none of its choices.
    if (!v.choices.empty() &&
        std::none_of(v.choices.begin(), v.choices.end(), [&](const SettingChoice& c) { return c.number == parsed; }))
        return wrong;
    return std::string();
}

// Empty for a key that is not an integer and for an integer key with only a range. The empty list
// is static because the function returns a reference.
const std::vector<SettingChoice>& SettingChoices(const SettingKey& key) {
    static const std::vector<SettingChoice> none;
    return key.type == SettingType::kInteger ? ValuesOf(key).choices : none;
}

// Names match in any ASCII case: "Lossless" becomes "1" for dngOptions_compressionType. Text that
// is no choice's name comes back unchanged, numbers included, and is left for CheckSettingValue to
// judge. Some names look like numbers: as a baseline sharpness "1.00" is the name of choice 2,
// while "1" matches no name and stays 1.
std::string SettingValueFromName(const SettingKey& key, const std::string& value) {
    for (const SettingChoice& c : SettingChoices(key))
        if (SameNameIgnoringCase(value, c.name)) return std::to_string(c.number);
    return value;
}

// Lists, in the table's order, the stored values that fail their check. Nothing is changed in
// `defaults`. Each warning points to its row in kKeys, which outlives the returned list.
std::vector<StoredSettingWarning> StoredSettingWarnings(const UserDefaults& defaults) {
    std::vector<StoredSettingWarning> warnings;
    for (const SettingKey& k : kKeys) {
        std::string stored;
        // A key that has a run value is passed over whatever is stored for it, and so is a key
        // with nothing stored.
        if (defaults.hasRunValue(k.key) || !defaults.storedValue(k.key, &stored)) continue;
        const std::string wrong = CheckSettingValue(k, stored);
        if (wrong.empty()) continue;
        std::string where = "the settings file " + ShownName(defaults.path());
        // The line is named only when lineOfKey gives a positive number.
        if (const int line = defaults.lineOfKey(k.key); line > 0) where += ", line " + std::to_string(line);
        // An empty default would leave a gap in the sentence, so it is shown as "(empty)".
        const std::string shownDefault = k.registeredDefault[0] == '\0' ? "(empty)" : k.registeredDefault;
        // The reason begins with "must be", so it follows "it" directly: a stored 9 for the
        // extension format reads "cannot be used (it must be one of 0 (lower) or 1 (upper)); the
        // default 0 is used instead".
        warnings.push_back({&k, where + ": " + k.key + "=" + ShownName(stored) + " cannot be used (it " + wrong +
                                    "); the default " + shownDefault + " is used instead"});
    }
    return warnings;
}
