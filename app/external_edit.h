// Lightroom's external editing: the raw file an edit file was made from, and
// whether its conversion may replace the edit file without a question.
#pragma once

#include <wx/string.h>

#include <optional>

#include "app/status_display.h"

// The raw file beside the edit file: the name with the edit marker cut (in
// the file name only), the whole name, then the bases before the usual
// separators; each with "cr2", "CR2", "cr3", "CR3". Only the edit file's own
// folder is searched. The path of the regular file found, as tried.
std::optional<wxString> FindExternalEditRawFile(const wxString& editPath);

// Without a question only a DNG named exactly as the raw file followed by
// "-ZandrithEdit", in the same folder.
bool ExternalEditQueuesAtOnce(const wxString& editPath, const wxString& rawPath);

// The overwrite question, naming both files.
AlertSheet ExternalEditQuestion(const wxString& rawPath, const wxString& editPath);
AlertSheet ExternalEditNotFoundAlert();
