// A file a step could not use, and why.
#pragma once

#include <string>

struct FileFailure {
    std::string path;
    // The system's text (strerror) or the check that failed; empty: nothing
    // failed.
    std::string reason;
};
