// The two process-wide prefixed message streams of the float-plane stages,
// both bound to standard error. The stages report every failure through
// their status codes, so nothing writes to these streams: a batch run's
// standard error carries only what the parsers and the front end put there.
#pragma once

#include <ostream>
#include <string>

namespace Message {

class Warning_stream {
public:
    Warning_stream(bool fatal, bool enabled, std::string prefix, std::ostream* target)
        : mFatal(fatal), mEnabled(enabled), mPrefix(std::move(prefix)), mTarget(target) {}
    virtual ~Warning_stream() = default;
    Warning_stream(const Warning_stream&) = delete;
    Warning_stream& operator=(const Warning_stream&) = delete;

    bool fatal() const { return mFatal; }
    bool enabled() const { return mEnabled; }
    const std::string& prefix() const { return mPrefix; }
    std::ostream* target() const { return mTarget; }

private:
    bool mFatal;
    bool mEnabled;
    std::string mPrefix;
    std::ostream* mTarget;
};

// Constructed before main, warning stream first, and destroyed at exit.
extern Warning_stream gWarningStream;
extern Warning_stream gFatalErrorStream;

}  // namespace Message
