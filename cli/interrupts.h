// Ctrl-C, SIGTERM and SIGHUP for the front end. The first one is handed to
// the main loop through a descriptor; a second Ctrl-C removes the running
// jobs' temporary files and ends the process at once with status 130.
// SIGPIPE and SIGXFSZ are ignored while the watch lives, so that such a
// failing write takes its error path. The three stops are unblocked in the
// thread that makes the watch (before any worker starts), whatever mask the
// program was started with.
#pragma once

class InterruptWatch {
public:
    // Installs the handlers; `clearTerminal` says whether the status line on
    // standard error must be wiped before an immediate exit.
    explicit InterruptWatch(bool clearTerminal);
    // Restores the handlers that were there before.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Readable once an interrupt has arrived; -1 when no pipe could be made
    // (pending() still works).
    int fd() const;
    // True once per arrived interrupt batch; empties the descriptor.
    bool takePending();
};
