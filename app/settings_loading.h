// Loading the stored options and the DNG compression choice they select.
// Needs only the store and the keys, so it builds apart from the engine.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>

#include "app/conversion_options.h"

class UserDefaults;

// The compression pop-up's item (its tag; 0 when no item is selected) with
// the record's bit depth and compression kind.
struct DngCompressionChoice {
    int32_t tag;
    int32_t bitsPerSample;
    int32_t compressionType;
};

// The compression table: tags 25 to 100, any other non-zero tag as 80.
DngCompressionChoice CompressionForTag(int32_t tag);

// The stored compression option, or, when it is 0, the older bit-depth and
// compression keys. A compression kind from the older keys that the writer
// does not know becomes lossless JPEG.
DngCompressionChoice DngCompressionFromSettings(int32_t compressionOption, int32_t bitDepth, int32_t compressionType);

// Reads a 32-bit integer key; a stored value outside 32 bits reads as the
// registered default.
int32_t IntegerSetting(const UserDefaults& defaults, const char* key);

// What the load gives the application object besides the options record.
struct LoadedSettings {
    wxString fileNamePart1, fileNamePart2, fileNamePart3, fileNamePart4;
    int32_t caseFormat = 0, extFormat = 0, dateFormat = 0, separatorFormat = 0;
    int64_t sequenceStart = 0;
    int32_t sequenceIncrement = 0, sequenceDigits = 0;
    int32_t saveToLocation = 0;
    wxString saveToSubfolderName, saveToFolderPath;
    bool preserveSubfolders = false;
    bool openWithApp = false;
    wxString openWithAppPath;
    // The file holds no number that reads as the start, and the load was
    // asked to hold its store back.
    bool sequenceStartHeld = false;
};

// Every stored option into `loaded` and `options` (all but the date format
// string, which the naming gives), with the compression table and the
// migration of older keys, all from one reading of the settings file under
// its lock. A stored value a key cannot take reads as its default (the check
// RegisterSettingDefaults installs). The sequence start goes to
// `keepSequenceStart`; it is stored back here only when the file holds no
// number that reads as it, unless `holdStartStore`, which leaves that to
// StoreSequenceStartWhereMissing.
void LoadSettings(UserDefaults& defaults, LoadedSettings& loaded, ZandrithConversionOptionsObject& options,
                  const std::function<void(int64_t)>& keepSequenceStart, bool holdStartStore = false);

// The sequence start as the file holds it (never below 0) stored back
// where the file holds no number that reads as it: another run may be
// taking numbers from the file meanwhile. Inside the store's update it
// joins it; else it is an update of its own.
void StoreSequenceStartWhereMissing(UserDefaults& defaults);
