// The settings keys: every option's user-defaults key with its type,
// registered default and reset group, and the checks a value given from
// outside (the command line) must pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class UserDefaults;

enum class SettingType { kInteger, kBool, kString };
enum class SettingGroup { kRaw, kDng, kNaming, kSaveTo, kNone };

struct SettingKey {
    const char* key;
    SettingType type;
    const char* registeredDefault;  // "YES"/"NO" for bools, decimal for integers
    SettingGroup group;
    const char* note = nullptr;  // what the key list adds about it
    // Read only when older settings are carried over: never offered for a
    // run to set, and a run that sets it is told which key chooses.
    bool olderSettingsOnly = false;
};

// The 54 registered keys, in registration order.
const std::vector<SettingKey>& SettingKeys();
const SettingKey* FindSettingKey(const std::string& key);
const char* SettingTypeName(SettingType type);

// Launch step 1: every key's registered default, and the check that makes a
// stored value the key cannot take read as that default.
void RegisterSettingDefaults(UserDefaults& defaults);

// Keys whose stored text is held as a signed 64-bit value; every other
// integer key is held as a signed 32-bit one.
bool IsWideIntegerKey(const std::string& key);

// A value of a key with a choice of values: the number stored, the name the
// command takes for it, and what it does in the window's words.
struct SettingChoice {
    int64_t number;
    const char* name;  // lower case, one word: "method-a", "1024px"
    const char* words;
};

// The choices of an integer key, by number; empty where the values are a
// range (the sequence counters), text or YES and NO.
const std::vector<SettingChoice>& SettingChoices(const SettingKey& key);

// A value given on the command line: a choice's name, in any case, becomes
// its number; any other text is left as it is, for CheckSettingValue.
std::string SettingValueFromName(const SettingKey& key, const std::string& value);

// The values a key can take, as a phrase: "YES or NO", "an integer of 0 or
// more", "one of 0 (method-a) or 1 (method-b)", "UTF-8 text", and for the
// file-name parts and the subfolder's name, which stay one name in a path,
// text without a slash.
std::string AllowedSettingValues(const SettingKey& key);

// A value for `key` from outside (the command line, the settings file):
// empty when it is one the key can take, else what is wrong with it
// ("must be " and the allowed values). Unknown keys are the caller's to
// reject.
std::string CheckSettingValue(const SettingKey& key, const std::string& value);

// A warning for every stored value of a registered key that the key cannot
// take and that this run does not replace, naming the file, the line, the
// key and value, and the default used instead.
struct StoredSettingWarning {
    const SettingKey* key;
    std::string text;
};
std::vector<StoredSettingWarning> StoredSettingWarnings(const UserDefaults& defaults);

// The key names.
namespace settings {
inline constexpr char kRawProcessType[] = "rawOptions_rawProcessType";
inline constexpr char kCombinePixelShift[] = "rawOptions_combinePixelShift";
inline constexpr char kSharpeningLevel[] = "rawOptions_sharpeningLevel";
inline constexpr char kDisableLightroomSharpening[] = "rawOptions_disableLightroomSharpening";
inline constexpr char kBaselineSharpnessFlag[] = "rawOptions_baselineSharpnessFlag";
inline constexpr char kLuminanceNoiseReductionLevel[] = "rawOptions_luminanceNoiseReductionLevel";
inline constexpr char kDisableLightroomLuminanceNR[] = "rawOptions_disableLightroomLuminanceNR";
inline constexpr char kColorNoiseReductionLevel[] = "rawOptions_colorNoiseReductionLevel";
inline constexpr char kDisableLightroomColorNR[] = "rawOptions_disableLightroomColorNR";
inline constexpr char kBaselineNoiseFlag[] = "rawOptions_baselineNoiseFlag";
inline constexpr char kLensCorrectionsType[] = "rawOptions_lensCorrectionsType";
inline constexpr char kUseLensDistortionCorrection[] = "rawOptions_useLensDistortionCorrection";
inline constexpr char kUseLensChromaticAberrationCorrection[] = "rawOptions_useLensChromaticAberrationCorrection";
inline constexpr char kUseLensVignettingCorrection[] = "rawOptions_useLensVignettingCorrection";

inline constexpr char kCameraProfileType[] = "dngOptions_cameraProfileType";
inline constexpr char kCompressionOption[] = "dngOptions_compressionOption";
inline constexpr char kBitDepth[] = "dngOptions_bitDepth";
inline constexpr char kCompressionType[] = "dngOptions_compressionType";
inline constexpr char kPreserveOriginalFileDate[] = "dngOptions_preserveOriginalFileDate";
inline constexpr char kLockOutputFile[] = "dngOptions_lockOutputFile";
inline constexpr char kPreserveExif[] = "dngOptions_preserveExif";
inline constexpr char kOverwriteMake[] = "dngOptions_overwriteMake";
inline constexpr char kMake[] = "dngOptions_make";
inline constexpr char kOverwriteModel[] = "dngOptions_overwriteModel";
inline constexpr char kModel[] = "dngOptions_model";
inline constexpr char kPreserveMakernote[] = "dngOptions_preserveMakernote";
inline constexpr char kTranslateFilmSimulationToCameraProfile[] = "dngOptions_translateFilmSimulationToCameraProfile";
inline constexpr char kPreserveIptcXmp[] = "dngOptions_preserveIptcXmp";
inline constexpr char kPreserveAdobeCameraRawSettings[] = "dngOptions_preserveAdobeCameraRawSettings";
inline constexpr char kAppendKeywords[] = "dngOptions_appendKeywords";
inline constexpr char kXmpKeywords[] = "dngOptions_xmpKeywords";
inline constexpr char kPreviewSize[] = "dngOptions_previewSize";
inline constexpr char kPreviewQuality[] = "dngOptions_previewQuality";

inline constexpr char kFileNamePart1[] = "fileNameOptions_part1";
inline constexpr char kFileNamePart2[] = "fileNameOptions_part2";
inline constexpr char kFileNamePart3[] = "fileNameOptions_part3";
inline constexpr char kFileNamePart4[] = "fileNameOptions_part4";
inline constexpr char kCaseFormat[] = "fileNameOptions_caseFormat";
inline constexpr char kExtFormat[] = "fileNameOptions_extFormat";
inline constexpr char kDateFormat[] = "fileNameOptions_dateFormat";
inline constexpr char kSeparatorFormat[] = "fileNameOptions_separatorFormat";
inline constexpr char kSequenceStart[] = "fileNameOptions_sequenceStart";
inline constexpr char kSequenceIncrement[] = "fileNameOptions_sequenceIncrement";
inline constexpr char kSequenceDigits[] = "fileNameOptions_sequenceDigits";

inline constexpr char kSaveToLocation[] = "saveToOptions_saveToLocation";
inline constexpr char kSaveToSubfolderName[] = "saveToOptions_saveToSubfolderName";
inline constexpr char kSaveToFolderPath[] = "saveToOptions_folderPath";
inline constexpr char kPreserveSubfolders[] = "saveToOptions_preserveSubfolders";
inline constexpr char kOpenWithApp[] = "saveToOptions_openWithApp";
inline constexpr char kOpenWithAppPath[] = "saveToOptions_openWithAppPath";

inline constexpr char kSettingsTabViewItem[] = "settingsTabViewItem";
inline constexpr char kSettingsTabViewShowing[] = "settingsTabViewShowing";
inline constexpr char kReduceProcessorUse[] = "reduceProcessorUse";
inline constexpr char kBatchImagesOneByOne[] = "batchImagesOneByOne";

// Written and read by the Open panel, never registered and never reset.
inline constexpr char kLastOpenedImageDirectory[] = "lastOpenedImageDirectory";
}  // namespace settings
