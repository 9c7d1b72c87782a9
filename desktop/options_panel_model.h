// The options panel without its controls: the pop-ups' items, the raw and
// DNG controls with their keys and record fields, each control's action, the
// enabling rules, the live text handler and the two choosers' results. The
// window only shows what these say.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/conversion_options.h"

class AppDelegate;

struct PopupItems {
    const char* outlet;
    std::vector<const char*> titles;  // in index order
    std::vector<int32_t> tags;        // empty: the pop-up stores its index
};

// Every pop-up of the panel.
const std::vector<PopupItems>& OptionPopups();
const PopupItems& FindPopup(const std::string& outlet);
// The items of the four file-name combo boxes.
const std::vector<const char*>& FileNamePartItems();

// The selection for a stored value: the item at the index, or the item with
// the tag; none (-1) when no item fits. The record keeps the stored value.
int PopupSelectionForValue(const PopupItems& popup, int64_t stored);
// The value a selection stores: the index, or the item's tag.
int32_t PopupValueForSelection(const PopupItems& popup, int selection);

enum class OptionKind { kPopup, kCheckbox };

// A raw or DNG control that stores one value under its key and into one
// record field.
struct OptionControl {
    const char* outlet;
    const char* action;
    OptionKind kind;
    const char* key;
    int32_t ZandrithConversionOptionsObject::*number;  // pop-ups
    bool ZandrithConversionOptionsObject::*flag;       // checkboxes
};

// The raw table, then the DNG pop-ups and checkboxes by index or state
// (the camera profile and the compression stand apart: they store tags).
const std::vector<OptionControl>& OptionControls();
const OptionControl& FindOptionControl(const std::string& outlet);

// The control's value as loaded: the record's field.
int32_t OptionControlValue(const AppDelegate& app, const OptionControl& control);
// The control's action: the value into its key and its record field.
void ApplyOptionControl(AppDelegate& app, const OptionControl& control, int32_t value);

// The two tag pop-ups' actions.
void OnDngCameraProfileChange(AppDelegate& app, int32_t tag);
void OnDngCompressionOptionChange(AppDelegate& app, int32_t tag);
// The compression tag the pop-up shows for the stored settings (0 for none).
int32_t CompressionTagToShow(AppDelegate& app);

// The text fields enabled by their switches.
struct DngTextEnables {
    bool make, model, keywords;
};
DngTextEnables DngTextEnablesFor(const ZandrithConversionOptionsObject& options);

// The save-to radios and the four controls they enable.
struct SaveToControls {
    int radio;  // 0 original folder, 1 subfolder, 2 chosen folder
    bool subfolderName, folderPath, selectFolder, preserveSubfolders;
};
SaveToControls SaveToControlsFor(int32_t location);

// The radio row's action: the location into the application and its key.
SaveToControls OnSelectSaveToFolder(AppDelegate& app, int row);
void OnPreserveSubfoldersChange(AppDelegate& app, bool on);
// The open-with switch; true enables the path field and its button.
bool OnOpenWithChange(AppDelegate& app, bool on);
// The choosers' confirmed paths; neither changes the location or the switch.
void SetSaveToFolderPath(AppDelegate& app, const wxString& path);
void SetOpenWithAppPath(AppDelegate& app, const wxString& path);

// The text fields the live handler knows, in the order it compares them.
enum class TextField {
    kModel,
    kMake,
    kKeywords,
    kFileNamePart1,
    kFileNamePart2,
    kFileNamePart3,
    kFileNamePart4,
    kSequenceStart,
    kSequenceIncrement,
    kSaveToSubfolderName,
    kOther,
};

// Choosing an item of a file-name combo box: its naming action.
void OnFileNamePartSelection(AppDelegate& app, TextField field, const wxString& text);
// A naming pop-up's action by its outlet (case, extension, date format,
// separator, sequence digits).
void OnNamingPopupChange(AppDelegate& app, const std::string& outlet, int32_t index);

// A sequence field's integer: its leading sign and digits, 0 when there are
// none ("12abc" 12, "-" 0, "" 0), held within 64 bits.
int64_t SequenceFieldValue(const wxString& text);

// The live text handler for a field whose text changed: stores the text, or
// the number, under the field's key and into its variable, then refreshes the
// example name. Answers the text the field must show instead, if any.
std::optional<wxString> checkKeyDown(AppDelegate& app, TextField field, const wxString& text);
