// What a worker does to a DNG after a successful save.
#pragma once

#include <wx/string.h>

#include <vector>

#include "app/conversion_options.h"
#include "app/worker_platform.h"

// The keywords split at every ",", each piece trimmed of white space and line
// breaks, empty pieces dropped.
std::vector<wxString> SplitKeywordTags(const wxString& keywords);

// The post-save steps on the written file, in this order: tags (the keywords
// as file tags when keywords are appended), dates (the input's modification
// time; nothing for an external edit, whose creation date Linux cannot set),
// lock (the immutable flag, after the dates) and open with (the chosen
// program). Each step's failure, an exception included, is ignored.
void ApplyPostSaveSteps(const wxString& writtenPath, const wxString& inputPath,
                        const ZandrithConversionOptionsObject& options, bool isExternalEdit,
                        const WorkerPlatform& platform);
