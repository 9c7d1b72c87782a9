#include "app/settings_keys.h"

#include <wx/string.h>

#include <algorithm>
#include <limits>

#include "platform/os/shown_name.h"
#include "platform/os/user_defaults.h"

namespace {
using namespace settings;
constexpr SettingType I = SettingType::kInteger;
constexpr SettingType B = SettingType::kBool;
constexpr SettingType S = SettingType::kString;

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
    {kBitDepth, I, "0", SettingGroup::kDng},
    {kCompressionType, I, "1", SettingGroup::kDng},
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

// The values of each integer key: a range, or a list. The pop-ups' items,
// the compression tags (0: none chosen yet), the older keys' values the
// migration knows, and the counters' bounds.
struct IntegerValues {
    const char* key;
    int64_t low, high;
    std::vector<int64_t> only;  // when not empty, these and no others
};
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
const IntegerValues kIntegerValues[] = {
    {kRawProcessType, 0, 1, {}},
    {kSharpeningLevel, 0, 4, {}},
    {kBaselineSharpnessFlag, 0, 6, {}},
    {kLuminanceNoiseReductionLevel, 0, 4, {}},
    {kColorNoiseReductionLevel, 0, 4, {}},
    {kBaselineNoiseFlag, 0, 6, {}},
    {kLensCorrectionsType, 0, 2, {}},
    {kCameraProfileType, 0, 2, {}},
    {kCompressionOption, 0, 100, {0, 25, 50, 60, 70, 80, 90, 100}},
    {kBitDepth, 0, 3, {}},
    {kCompressionType, 0, 4, {0, 1, 3, 4}},
    {kPreviewSize, 0, 3, {}},
    {kPreviewQuality, 0, 2, {}},
    {kCaseFormat, 0, 2, {}},
    {kExtFormat, 0, 1, {}},
    {kDateFormat, 0, 11, {}},
    {kSeparatorFormat, 0, 3, {}},
    {kSequenceStart, 0, kInt64Max, {}},
    {kSequenceIncrement, 1, kInt32Max, {}},
    {kSequenceDigits, 0, 7, {}},
    {kSaveToLocation, 0, 2, {}},
    {kSettingsTabViewItem, 0, 3, {}},
};

const IntegerValues& ValuesOf(const SettingKey& key) {
    for (const IntegerValues& v : kIntegerValues)
        if (std::string(v.key) == key.key) return v;
    // A new integer key without its row takes any 32-bit value.
    static const IntegerValues any{"", std::numeric_limits<int32_t>::min(), kInt32Max, {}};
    return any;
}
}  // namespace

const std::vector<SettingKey>& SettingKeys() { return kKeys; }

const SettingKey* FindSettingKey(const std::string& key) {
    for (const SettingKey& k : kKeys)
        if (key == k.key) return &k;
    return nullptr;
}

const char* SettingTypeName(SettingType type) {
    switch (type) {
        case SettingType::kInteger: return "integer";
        case SettingType::kBool: return "bool";
        case SettingType::kString: return "string";
    }
    return "";
}

void RegisterSettingDefaults(UserDefaults& defaults) {
    std::vector<std::pair<std::string, std::string>> all;
    all.reserve(kKeys.size());
    for (const SettingKey& k : kKeys) all.emplace_back(k.key, k.registeredDefault);
    defaults.registerDefaults(all);
    defaults.setValueCheck([](const std::string& key, const std::string& value) {
        const SettingKey* k = FindSettingKey(key);
        return !k || CheckSettingValue(*k, value).empty();
    });
}

bool IsWideIntegerKey(const std::string& key) { return key == kSequenceStart; }

std::string AllowedSettingValues(const SettingKey& key) {
    switch (key.type) {
        case SettingType::kBool: return "YES or NO";
        case SettingType::kString: return "UTF-8 text";
        case SettingType::kInteger: break;
    }
    const IntegerValues& v = ValuesOf(key);
    if (!v.only.empty()) {
        std::string text = "one of ";
        for (size_t i = 0; i < v.only.size(); ++i)
            text += (i == 0 ? "" : i + 1 == v.only.size() ? " or " : ", ") + std::to_string(v.only[i]);
        return text;
    }
    if (v.high == kInt64Max) return "an integer of " + std::to_string(v.low) + " or more";
    return "an integer from " + std::to_string(v.low) + " to " + std::to_string(v.high);
}

std::string CheckSettingValue(const SettingKey& key, const std::string& value) {
    const std::string wrong = "must be " + AllowedSettingValues(key);
    switch (key.type) {
        case SettingType::kBool: {
            bool parsed = false;
            return UserDefaults::ParseBool(value, &parsed) ? std::string() : wrong;
        }
        case SettingType::kString:
            // Text is stored and read as UTF-8.
            return value.empty() || !wxString::FromUTF8(value).empty() ? std::string() : wrong;
        case SettingType::kInteger: break;
    }
    const IntegerValues& v = ValuesOf(key);
    int64_t parsed = 0;
    if (!UserDefaults::ParseInteger(value, &parsed) || parsed < v.low || parsed > v.high) return wrong;
    if (!v.only.empty() && std::find(v.only.begin(), v.only.end(), parsed) == v.only.end()) return wrong;
    return std::string();
}

std::vector<StoredSettingWarning> StoredSettingWarnings(const UserDefaults& defaults) {
    std::vector<StoredSettingWarning> warnings;
    for (const SettingKey& k : kKeys) {
        std::string stored;
        if (defaults.hasRunValue(k.key) || !defaults.storedValue(k.key, &stored)) continue;
        const std::string wrong = CheckSettingValue(k, stored);
        if (wrong.empty()) continue;
        std::string where = "the settings file " + ShownName(defaults.path());
        if (const int line = defaults.lineOfKey(k.key); line > 0) where += ", line " + std::to_string(line);
        const std::string shownDefault = k.registeredDefault[0] == '\0' ? "(empty)" : k.registeredDefault;
        warnings.push_back({&k, where + ": " + k.key + "=" + ShownName(stored) + " cannot be used (it " + wrong +
                                    "); the default " + shownDefault + " is used instead"});
    }
    return warnings;
}
