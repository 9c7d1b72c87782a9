#include "app/settings_loading.h"

#include <algorithm>
#include <limits>
#include <string>

#include "app/settings_keys.h"
#include "platform/os/user_defaults.h"

DngCompressionChoice CompressionForTag(int32_t tag) {
    switch (tag) {
        case 25: return {25, 8, 4};
        case 50: return {50, 8, 3};
        case 60: return {60, 8, 1};
        case 70: return {70, 10, 1};
        case 90: return {90, 16, 1};
        case 100: return {100, 16, 0};
        default: return {80, 0, 1};
    }
}

DngCompressionChoice DngCompressionFromSettings(int32_t compressionOption, int32_t bitDepth, int32_t compressionType) {
    if (compressionOption != 0) return CompressionForTag(compressionOption);
    // Settings of older versions: nothing is stored, so this runs at every
    // load until a compression is chosen.
    DngCompressionChoice choice;
    switch (bitDepth) {
        case 0: choice = {80, 0, 1}; break;
        case 1:
            choice =
                compressionType == 1 ? DngCompressionChoice{90, 16, 1} : DngCompressionChoice{100, 16, compressionType};
            break;
        case 2: choice = {70, 10, 1}; break;
        case 3: choice = {60, 8, 1}; break;
        default: choice = {0, 0, compressionType}; break;
    }
    const int32_t c = choice.compressionType;
    if (c != 0 && c != 1 && c != 3 && c != 4) choice.compressionType = 1;
    return choice;
}

int32_t IntegerSetting(const UserDefaults& defaults, const char* key) {
    const int64_t value = defaults.integerForKey(key);
    if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
        return static_cast<int32_t>(value);
    int64_t fallback = 0;
    const SettingKey* k = FindSettingKey(key);
    if (k) UserDefaults::ParseInteger(k->registeredDefault, &fallback);
    return static_cast<int32_t>(fallback);
}

namespace {
// Whether the file holds a number that reads as the start.
bool StartStored(const UserDefaults& d, int64_t start) {
    std::string stored;
    return d.hasRunValue(settings::kSequenceStart) ||
           (d.storedValue(settings::kSequenceStart, &stored) && stored == std::to_string(start));
}

int64_t StartInFile(const UserDefaults& d) { return std::max<int64_t>(d.integerForKey(settings::kSequenceStart), 0); }

// LoadSettings' reads, inside the store's update; returns the sequence start.
int64_t ReadSettings(UserDefaults& d, LoadedSettings& s, ZandrithConversionOptionsObject& o, bool holdStartStore) {
    using namespace settings;
    auto text = [&](const char* key) { return wxString::FromUTF8(d.stringForKey(key)); };
    auto integer = [&](const char* key) { return IntegerSetting(d, key); };

    // Naming.
    s.fileNamePart1 = text(kFileNamePart1);
    s.fileNamePart2 = text(kFileNamePart2);
    s.fileNamePart3 = text(kFileNamePart3);
    s.fileNamePart4 = text(kFileNamePart4);
    s.caseFormat = integer(kCaseFormat);
    s.extFormat = integer(kExtFormat);
    s.dateFormat = integer(kDateFormat);
    s.separatorFormat = integer(kSeparatorFormat);
    // Numbers never go below 0, and the increment never below 1, so numbers
    // cannot repeat; a stored value outside that reads as the default.
    const int64_t start = StartInFile(d);
    s.sequenceStartHeld = holdStartStore && !StartStored(d, start);
    if (!holdStartStore) StoreSequenceStartWhereMissing(d);
    s.sequenceStart = start;
    s.sequenceIncrement = std::max(integer(kSequenceIncrement), 1);
    s.sequenceDigits = integer(kSequenceDigits);
    s.saveToLocation = integer(kSaveToLocation);
    // Anything else would be taken as a chosen folder.
    if (s.saveToLocation < 0 || s.saveToLocation > 2) s.saveToLocation = 0;

    // Save-to and open-with.
    s.saveToSubfolderName = text(kSaveToSubfolderName);
    s.saveToFolderPath = text(kSaveToFolderPath);
    s.preserveSubfolders = d.boolForKey(kPreserveSubfolders);
    s.openWithApp = d.boolForKey(kOpenWithApp);
    o.mOpenWithApp = s.openWithApp;
    s.openWithAppPath = text(kOpenWithAppPath);
    o.mOpenWithAppPath = s.openWithAppPath;

    // Raw processing.
    o.mRawProcessType = integer(kRawProcessType);
    o.mCombinePixelShift = d.boolForKey(kCombinePixelShift);
    o.mSharpeningLevel = integer(kSharpeningLevel);
    o.mDisableLightroomSharpening = d.boolForKey(kDisableLightroomSharpening);
    o.mBaselineSharpnessFlag = integer(kBaselineSharpnessFlag);
    o.mLuminanceNoiseReductionLevel = integer(kLuminanceNoiseReductionLevel);
    o.mDisableLightroomLuminanceNR = d.boolForKey(kDisableLightroomLuminanceNR);
    o.mColorNoiseReductionLevel = integer(kColorNoiseReductionLevel);
    o.mDisableLightroomColorNR = d.boolForKey(kDisableLightroomColorNR);
    o.mBaselineNoiseFlag = integer(kBaselineNoiseFlag);
    o.mLensCorrectionsType = integer(kLensCorrectionsType);
    o.mUseLensDistortionCorrection = d.boolForKey(kUseLensDistortionCorrection);
    o.mUseLensChromaticAberrationCorrection = d.boolForKey(kUseLensChromaticAberrationCorrection);
    o.mUseLensVignettingCorrection = d.boolForKey(kUseLensVignettingCorrection);

    // DNG.
    o.mCameraProfileType = integer(kCameraProfileType);
    const DngCompressionChoice compression =
        DngCompressionFromSettings(integer(kCompressionOption), integer(kBitDepth), integer(kCompressionType));
    o.mBitsPerSample = compression.bitsPerSample;
    o.mCompressionType = compression.compressionType;
    o.mPreviewSize = integer(kPreviewSize);
    o.mPreviewQuality = integer(kPreviewQuality);
    o.mPreserveOriginalFileDate = d.boolForKey(kPreserveOriginalFileDate);
    o.mLockOutputFile = d.boolForKey(kLockOutputFile);
    o.mPreserveExif = d.boolForKey(kPreserveExif);
    o.mOverwriteMake = d.boolForKey(kOverwriteMake);
    o.mOverwriteModel = d.boolForKey(kOverwriteModel);
    o.mPreserveMakernote = d.boolForKey(kPreserveMakernote);
    o.mTranslateFilmSimulationToCameraProfile = d.boolForKey(kTranslateFilmSimulationToCameraProfile);
    o.mPreserveIptcXmp = d.boolForKey(kPreserveIptcXmp);
    o.mPreserveAdobeCameraRawSettings = d.boolForKey(kPreserveAdobeCameraRawSettings);
    o.mAppendXmpKeywords = d.boolForKey(kAppendKeywords);
    o.mKeywords = text(kXmpKeywords);
    o.mMake = text(kMake);
    o.mModel = text(kModel);
    return start;
}
}  // namespace

void LoadSettings(UserDefaults& d, LoadedSettings& s, ZandrithConversionOptionsObject& o,
                  const std::function<void(int64_t)>& keepSequenceStart, bool holdStartStore) {
    // Every value from one reading of the file, taken under its lock: a run
    // starting while another rewrites the file gets all of one version.
    int64_t start = 0;
    d.update([&] { start = ReadSettings(d, s, o, holdStartStore); });
    keepSequenceStart(start);
}

void StoreSequenceStartWhereMissing(UserDefaults& d) {
    d.update([&] {
        const int64_t start = StartInFile(d);
        if (!StartStored(d, start)) d.setInteger(settings::kSequenceStart, start);
    });
}
