#include "desktop/log_model.h"

#include "app/job_processor.h"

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
    outcome.openWindow = type == kLogTypeError && !windowVisible;
    outcome.raiseWindow = type == kLogTypeError && windowVisible;
    return outcome;
}
