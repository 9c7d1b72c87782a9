/*
 * Keeps the log's lines with a colour by type and decides whether a new line opens or raises the
 * window. ReadableOn() adjusts a colour to its background using ContrastRatio(), which rests on
 * Luminance().
 */
#include "desktop/log_model.h"

#include <algorithm>
#include <cmath>

#include "app/job_processor.h"

namespace {
double Luminance(LogColour c) {
    auto channel = [](uint8_t v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red) + 0.7152 * channel(c.green) + 0.0722 * channel(c.blue);
}

constexpr double kReadableContrast = 4.5;
}  // namespace

std::optional<LogColour> LogColourForType(int32_t type) {
    switch (type) {
        case kLogTypeSuccess: return LogColour{64, 160, 28};
        case kLogTypeInfo: return LogColour{0, 122, 204};
        case kLogTypeError:
        case kLogTypeCanceled: return LogColour{230, 0, 18};
        default: return std::nullopt;
    }
}

LogModel::Outcome LogModel::append(const std::string& line, int32_t type, bool onlyErrors, bool windowVisible) {
    Outcome outcome;
    if (onlyErrors && type != kLogTypeError && type != kLogTypeCanceled) return outcome;
    mEntries.push_back({line, LogColourForType(type)});
    outcome.appended = true;
    // A cancellation passes the only-errors filter as an error does, but neither opens nor raises
    // the window.
    outcome.openWindow = type == kLogTypeError && !windowVisible;
    outcome.raiseWindow = type == kLogTypeError && windowVisible;
    return outcome;
}

double ContrastRatio(LogColour a, LogColour b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

LogColour ReadableOn(LogColour colour, LogColour background) {
    // Towards black or white, whichever the background is further from; at
    // the end of the way the contrast is at least 4.58:1 for any background.
    const LogColour black{0, 0, 0}, white{255, 255, 255};
    const LogColour target = ContrastRatio(background, black) >= ContrastRatio(background, white) ? black : white;
    LogColour mixed = colour;
    for (int step = 1; step <= 20 && ContrastRatio(mixed, background) < kReadableContrast; ++step) {
        auto mix = [step](uint8_t from, uint8_t to) {
            // Each step mixes from the original colour, so rounding does not add up. The success
            // green (64, 160, 28) on white has about 3.35:1; step 3 gives 4.48, still short, and
            // step 4 gives (51, 128, 22) at about 4.95, which ends the loop.
            return static_cast<uint8_t>(std::lround(from + (to - from) * step / 20.0));
        };
        mixed = {mix(colour.red, target.red), mix(colour.green, target.green), mix(colour.blue, target.blue)};
    }
    return mixed;
}
