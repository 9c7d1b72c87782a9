// The log window's contents: the lines kept, each with its type's colour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LogColour {
    uint8_t red, green, blue;
    bool operator==(const LogColour& o) const { return red == o.red && green == o.green && blue == o.blue; }
};

// Success green, type 2 blue, errors and cancellations red, others none.
std::optional<LogColour> LogColourForType(int32_t type);

// The contrast of two colours as the readability guidelines for text measure
// it, 1 to 21.
double ContrastRatio(LogColour a, LogColour b);
// The colour drawn on `background`: its own where it reads well, else
// darkened (on a light background) or lightened (on a dark one) just enough
// for a contrast of 4.5:1.
LogColour ReadableOn(LogColour colour, LogColour background);

struct LogEntry {
    std::string text;  // as posted, with its line end
    std::optional<LogColour> colour;
};

class LogModel {
public:
    struct Outcome {
        bool appended = false;
        // An error line while the window is hidden opens it; while it is
        // shown, perhaps behind other windows, it brings it forward.
        bool openWindow = false;
        bool raiseWindow = false;
    };

    // In only-errors mode every line but errors and cancellations is dropped
    // and not kept anywhere.
    Outcome append(const std::string& line, int32_t type, bool onlyErrors, bool windowVisible);
    void clear() { mEntries.clear(); }
    const std::vector<LogEntry>& entries() const { return mEntries; }

private:
    std::vector<LogEntry> mEntries;
};
