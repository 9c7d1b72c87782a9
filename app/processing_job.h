// One conversion: a copy of the options, the raw file and the output file.
// Owned by the queue while it waits, then by the worker that took it.
#pragma once

#include <wx/filename.h>

#include <cstdint>
#include <string>

#include "app/conversion_options.h"
#include "core/file_failure.h"
#include "core/status_codes.h"

// A name that asks for a sequence number none was given out for: the job's
// code (kStatusNoSequenceNumber: the settings lock could not be had, `file`
// the lock file; kStatusSequenceNumberNotSaved: the counter's next value
// could not be written, `file` the settings file) and why; status 0: a
// number was given, or none was asked for.
struct NumberFailure {
    StatusCode status = 0;
    FileFailure file;
};

struct ZandrithProcessingJob {
    ZandrithConversionOptionsObject mOptions;
    wxFileName mInputFileName;
    // The input as the log names it, when its file name alone is not enough
    // (another input of the same name was opened with it); empty: the file
    // name.
    std::string mShownInput;
    // The chosen folder and base name; may still hold date placeholders.
    wxFileName mOutputFileName;
    // Set when the name asks for a sequence number and none could be given
    // out. The job then ends with its error before anything is read.
    NumberFailure mNumberFailure;
    // What the job's log says first: the settings file could not be used,
    // so the run has the default settings; empty when it could.
    std::string mSettingsNote;
    // Lightroom external editing: the output is an edit file to overwrite.
    bool mIsExternalEdit = false;
    // The output folder is the subfolder beside the original: made when the
    // DNG is about to be written, not before.
    bool mCreateOutputFolder = false;

    // Set by the queue: the counter generation the job was queued in. Credits
    // of a job queued before a Cancel or Stop touch no counter.
    uint64_t mGeneration = 0;
    // Set when a first try failed for want of memory, a process or a
    // descriptor beside other files: it runs again with nothing beside it,
    // crediting only the units the first try left.
    bool mRetryAlone = false;
    int32_t mUnitsLeft = -1;  // -1: all of them
    // What loading skipped or assumed was said by a try before: the retry
    // does not say it again.
    bool mLoadNotesShown = false;
};
