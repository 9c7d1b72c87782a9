#include "app/settings_loading.h"

#include <limits>

#include "app/app_delegate.h"
#include "app/settings_keys.h"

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

int32_t AppDelegate::integerSetting(const char* key) {
    const int64_t value = mDefaults->integerForKey(key);
    if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
        return static_cast<int32_t>(value);
    int64_t fallback = 0;
    const SettingKey* k = FindSettingKey(key);
    if (k) UserDefaults::ParseInteger(k->registeredDefault, &fallback);
    return static_cast<int32_t>(fallback);
}

void AppDelegate::setupOptionsPanel() {
    using namespace settings;
    UserDefaults& d = *mDefaults;
    ZandrithConversionOptionsObject& o = mConversionOptions;
    auto text = [&](const char* key) { return wxString::FromUTF8(d.stringForKey(key)); };

    // Naming.
    mFileNamePart1 = text(kFileNamePart1);
    mFileNamePart2 = text(kFileNamePart2);
    mFileNamePart3 = text(kFileNamePart3);
    mFileNamePart4 = text(kFileNamePart4);
    mCaseFormat = integerSetting(kCaseFormat);
    mExtFormat = integerSetting(kExtFormat);
    mDateFormat = integerSetting(kDateFormat);
    mSeparatorFormat = integerSetting(kSeparatorFormat);
    o.mDateFormatString = getFileNameDateFormatString();
    // Numbers never go below 0, and the increment never below 1, so numbers
    // cannot repeat.
    int64_t start = d.integerForKey(kSequenceStart);
    if (start < 0) start = 0;
    setSequenceStart(start);
    mSequenceIncrement = integerSetting(kSequenceIncrement);
    if (mSequenceIncrement < 1) {
        mSequenceIncrement = 1;
        d.setInteger(kSequenceIncrement, mSequenceIncrement);
    }
    mSequenceDigits = integerSetting(kSequenceDigits);
    mSaveToLocation = integerSetting(kSaveToLocation);
    if (mSaveToLocation < 0 || mSaveToLocation > 2) {
        // Anything else would be taken as a chosen folder.
        mSaveToLocation = 0;
        d.setInteger(kSaveToLocation, mSaveToLocation);
    }

    // Save-to and open-with.
    mSaveToSubfolderName = text(kSaveToSubfolderName);
    mSaveToFolderPath = text(kSaveToFolderPath);
    mPreserveSubfolders = d.boolForKey(kPreserveSubfolders);
    mOpenWithApp = d.boolForKey(kOpenWithApp);
    o.mOpenWithApp = mOpenWithApp;
    mOpenWithAppPath = text(kOpenWithAppPath);
    o.mOpenWithAppPath = mOpenWithAppPath;

    // Raw processing.
    o.mRawProcessType = integerSetting(kRawProcessType);
    o.mCombinePixelShift = d.boolForKey(kCombinePixelShift);
    o.mSharpeningLevel = integerSetting(kSharpeningLevel);
    o.mDisableLightroomSharpening = d.boolForKey(kDisableLightroomSharpening);
    o.mBaselineSharpnessFlag = integerSetting(kBaselineSharpnessFlag);
    o.mLuminanceNoiseReductionLevel = integerSetting(kLuminanceNoiseReductionLevel);
    o.mDisableLightroomLuminanceNR = d.boolForKey(kDisableLightroomLuminanceNR);
    o.mColorNoiseReductionLevel = integerSetting(kColorNoiseReductionLevel);
    o.mDisableLightroomColorNR = d.boolForKey(kDisableLightroomColorNR);
    o.mBaselineNoiseFlag = integerSetting(kBaselineNoiseFlag);
    o.mLensCorrectionsType = integerSetting(kLensCorrectionsType);
    o.mUseLensDistortionCorrection = d.boolForKey(kUseLensDistortionCorrection);
    o.mUseLensChromaticAberrationCorrection = d.boolForKey(kUseLensChromaticAberrationCorrection);
    o.mUseLensVignettingCorrection = d.boolForKey(kUseLensVignettingCorrection);

    // DNG.
    o.mCameraProfileType = integerSetting(kCameraProfileType);
    const DngCompressionChoice compression = DngCompressionFromSettings(
        integerSetting(kCompressionOption), integerSetting(kBitDepth), integerSetting(kCompressionType));
    o.mBitsPerSample = compression.bitsPerSample;
    o.mCompressionType = compression.compressionType;
    o.mPreviewSize = integerSetting(kPreviewSize);
    o.mPreviewQuality = integerSetting(kPreviewQuality);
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

    updateFileNameExampleText();
}

void AppDelegate::removeKeysAndReload(std::initializer_list<SettingGroup> groups) {
    for (const SettingKey& k : SettingKeys())
        for (SettingGroup g : groups)
            if (k.group == g) mDefaults->removeObjectForKey(k.key);
    setupOptionsPanel();
}

void AppDelegate::ResetRawOptionsEvt() { removeKeysAndReload({SettingGroup::kRaw}); }
void AppDelegate::ResetDngOptionsEvt() { removeKeysAndReload({SettingGroup::kDng}); }
void AppDelegate::ResetFileNamingEvt() { removeKeysAndReload({SettingGroup::kNaming}); }
void AppDelegate::ResetSaveToEvt() { removeKeysAndReload({SettingGroup::kSaveTo}); }
void AppDelegate::ResetAllEvt() {
    removeKeysAndReload({SettingGroup::kRaw, SettingGroup::kDng, SettingGroup::kNaming, SettingGroup::kSaveTo});
}
