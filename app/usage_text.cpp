/*
 * Builds the window program's help text from two constant tables, one of options and one of exit
 * statuses, set between fixed paragraphs. Running text passes through one greedy word wrapper,
 * which is told how much of the first line is already taken.
 */
#include "app/usage_text.h"

namespace {
constexpr size_t kWidth = 79;
// The longest label, "  -h, --help", takes 12 columns, which leaves three spaces before the help.
constexpr size_t kHelpColumn = 15;
}  // namespace

// Widths are counted in bytes, so a multi-byte character counts as several columns. Runs of spaces
// shrink to one, and empty text gives a bare line end.
std::string WrappedText(const std::string& text, size_t first, size_t indent) {
    std::string out;
    size_t column = first;
    size_t i = 0;
    bool lineStart = true;
    while (i < text.size()) {
        const size_t end = text.find(' ', i);
        const std::string word = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? text.size() : end + 1;
        if (word.empty()) continue;
        // The 1 is the joining space: at column 70 a word of 8 ends at 79 and stays, one of 9
        // wraps. A line's first word is never tested, so one too long for any line runs over
        // instead of leaving an empty line.
        if (!lineStart && column + 1 + word.size() > kWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            lineStart = true;
        }
        if (!lineStart) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineStart = false;
    }
    return out + "\n";
}

const std::vector<WindowOption>& WindowOptions() {
    static const std::vector<WindowOption> options = {
        {"-h", "--help", "as the first argument: show this text and exit; no display is needed"},
        {nullptr, "--version",
         "as the first argument: show the version and the LibRaw version it runs, and exit; no display is needed"},
        {nullptr, "--", "every argument after it is a file or folder; so is every other argument"},
    };
    return options;
}

const std::vector<WindowExitStatus>& WindowExitStatuses() {
    static const std::vector<WindowExitStatus> statuses = {
        {0, "the window was closed, or the files were handed to the running window"},
        {1, "start-up failed, or the running window did not take the files"},
        {3, "no display could be opened; one line on standard error names the DISPLAY it tried"},
    };
    return statuses;
}

std::string WindowUsageText() {
    std::string out = "Usage: zandrith-quillmark [FILE-OR-FOLDER...]\n" +
                      WrappedText(
                          "Opens the Zandrith window with the CR2 and CR3 files given queued for "
                          "conversion to DNG files; folders are searched for them, subfolders included. "
                          "One window runs per user: a second start hands its files to the running window "
                          "and ends.",
                          0, 0) +
                      "\nOptions:\n";
    for (const WindowOption& o : WindowOptions()) {
        // The null test must come first, as a std::string cannot be made from a null pointer.
        std::string label = std::string("  ") + (o.shortName ? std::string(o.shortName) + ", " : "") + o.longName;
        // This pads a short label but would cut one longer than 15 characters.
        label.resize(kHelpColumn, ' ');
        out += label + WrappedText(o.help, kHelpColumn, kHelpColumn);
    }
    out += "\n" + WrappedText("The settings are those of zandrith(1): \"zandrith --help\" lists every key.", 0, 0);
    std::string statuses = "Exit status:";
    // The last entry is found by its address, so the loop must take references into the same
    // static vector; copies would never match and the list would end in a semicolon.
    for (const WindowExitStatus& e : WindowExitStatuses())
        statuses += " " + std::to_string(e.status) + " " + e.when + (&e == &WindowExitStatuses().back() ? "." : ";");
    return out + "\n" + WrappedText(statuses, 0, 0);
}
