// Lightroom's external editing: the raw file an edit file was made from, and
// whether its conversion may replace the edit file without a question.
#pragma once

#include <wx/string.h>

#include <optional>
#include <string>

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
// No raw file beside the edit file, naming it.
AlertSheet ExternalEditNotFoundAlert(const wxString& editPath);
// The result line of an edit file whose question was not answered Yes.
std::string ExternalEditDeclinedNotice(const wxString& editPath);
