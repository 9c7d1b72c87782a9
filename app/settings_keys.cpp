#include "app/settings_keys.h"

#include <wx/string.h>

#include <limits>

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
    {kPreserveSubfolders, B, "NO", SettingGroup::kSaveTo},
    {kOpenWithApp, B, "NO", SettingGroup::kSaveTo},
    {kOpenWithAppPath, S, "", SettingGroup::kSaveTo},

    {kSettingsTabViewItem, I, "0", SettingGroup::kNone},
    {kSettingsTabViewShowing, B, "YES", SettingGroup::kNone},
    {kReduceProcessorUse, B, "NO", SettingGroup::kNone},
    {kBatchImagesOneByOne, B, "YES", SettingGroup::kNone},
};

std::string RangeText(int64_t low, int64_t high) {
    if (high == std::numeric_limits<int64_t>::max()) return "an integer of " + std::to_string(low) + " or more";
    return "an integer from " + std::to_string(low) + " to " + std::to_string(high);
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
}

bool IsWideIntegerKey(const std::string& key) { return key == kSequenceStart; }

std::string CheckSettingValue(const SettingKey& key, const std::string& value) {
    switch (key.type) {
        case SettingType::kBool: {
            bool parsed = false;
            return UserDefaults::ParseBool(value, &parsed) ? std::string() : "must be YES or NO";
        }
        case SettingType::kString:
            // Text is stored and read as UTF-8.
            return value.empty() || !wxString::FromUTF8(value).empty() ? std::string() : "must be UTF-8 text";
        case SettingType::kInteger: break;
    }
    int64_t low = std::numeric_limits<int32_t>::min();
    int64_t high = std::numeric_limits<int32_t>::max();
    if (IsWideIntegerKey(key.key)) {
        low = std::numeric_limits<int64_t>::min();
        high = std::numeric_limits<int64_t>::max();
    }
    // The ranges the loading corrects to; any other value means something.
    const std::string name = key.key;
    if (name == kSaveToLocation) low = 0, high = 2;
    if (name == kSequenceStart) low = 0;
    if (name == kSequenceIncrement) low = 1;
    int64_t parsed = 0;
    if (!UserDefaults::ParseInteger(value, &parsed) || parsed < low || parsed > high)
        return "must be " + RangeText(low, high);
    return std::string();
}
