// Helpers over wxWidgets strings and file names that every layer uses.
#pragma once

#include <wx/filename.h>
#include <wx/strconv.h>
#include <wx/string.h>

#include <string>

// True when the file or folder at the name's full path can be opened for
// reading.
bool FileNameExists(const wxFileName& file);

// True when anything is at the name's full path (a link counts as what it
// points to), whether or not this process may read it: a file that is there
// but cannot be read can then be named with the reason its open gives.
bool FileNameIsPresent(const wxFileName& file);

// The text in the converter's encoding; empty when it cannot be converted.
std::string WxStringToStdString(const wxString& text, const wxMBConv& converter);
