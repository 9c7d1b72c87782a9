// The `zandrith` command: launches the application without a window, opens
// its arguments into jobs, shows the log and the progress, and exits when
// every job it opened has been completed or deleted.
#pragma once

#include <wx/string.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "app/app_delegate.h"
#include "cli/exit_status.h"

struct FrontEndConfig {
    // The display is always the front end's own; the settings are the user's
    // settings file unless set here.
    AppServices services;
    // Set at the end of a conversion: whether the process may end leaving
    // its memory to be freed after (AppServices::endsWithLastJob).
    bool* endLeavesMemory = nullptr;
};

// Log lines go to standard output, but for the error lines; those, the
// status line, alerts ("TITLE: MESSAGE"), every path skipped ("PATH: cannot
// be read (REASON)"), settings warnings, other messages and the closing
// summary ("N converted, N failed, N canceled in S s") to standard error,
// names shown escaped. Returns the exit status.
int RunZandrith(int argc, char** argv, FrontEndConfig config = FrontEndConfig());
