// What the programs say of their command lines: a paragraph wrapped for
// --help, and the window's options and exit statuses, for its --help and
// its manual page, so that the two say the same.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// `text` broken into lines of at most 79 columns, the first starting after
// `first` columns (already written), the others indented by `indent`; ends
// with a line end.
std::string WrappedText(const std::string& text, size_t first, size_t indent);

struct WindowOption {
    const char* shortName;  // "-h", or nullptr
    const char* longName;   // "--help"
    const char* help;
};

// The window's options; every other argument is a file or folder.
const std::vector<WindowOption>& WindowOptions();

struct WindowExitStatus {
    int status;
    const char* when;
};
const std::vector<WindowExitStatus>& WindowExitStatuses();

// What `zandrith-quillmark --help` prints.
std::string WindowUsageText();
