// One conversion: a copy of the options, the raw file and the output file.
// Owned by the queue while it waits, then by the worker that took it.
#pragma once

#include <wx/filename.h>

#include <cstdint>
#include <string>

#include "app/conversion_options.h"
#include "core/file_failure.h"

struct ZandrithProcessingJob {
    ZandrithConversionOptionsObject mOptions;
    wxFileName mInputFileName;
    // The input as the log names it, when its file name alone is not enough
    // (another input of the same name was opened with it); empty: the file
    // name.
    std::string mShownInput;
    // The chosen folder and base name; may still hold date placeholders.
    wxFileName mOutputFileName;
    // Set when the name asks for a sequence number and none could be taken:
    // the settings lock file and why it could not be had. The job then ends
    // with its error before anything is read.
    FileFailure mNumberFailure;
    // Lightroom external editing: the output is an edit file to overwrite.
    bool mIsExternalEdit = false;
    // The output folder is the subfolder beside the original: made when the
    // DNG is about to be written, not before.
    bool mCreateOutputFolder = false;

    // Set by the queue: the counter generation the job was queued in. Credits
    // of a job queued before a Cancel or Stop touch no counter.
    uint64_t mGeneration = 0;
};
