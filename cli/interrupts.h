// Ctrl-C, SIGTERM and SIGHUP for the front end. The first one is handed to
// the main loop through a descriptor; a second Ctrl-C removes the running
// jobs' temporary files and ends the process at once with status 130.
// SIGPIPE and SIGXFSZ are ignored while the watch lives, so that such a
// failing write takes its error path. The three stops are unblocked in the
// thread that makes the watch (before any worker starts), whatever mask the
// program was started with.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>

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

// Hands the first stop to the jobs from a thread of its own: the main thread
// may be held writing a line to an output no one reads, and the jobs must
// not run on meanwhile. Without a thread (none could be started) the main
// loop's cancel is the only one.
class StopRelay {
public:
    StopRelay(const InterruptWatch& watch, std::function<void()> cancelJobs);
    // Ends the thread; after it the function is never called again.
    ~StopRelay();
    StopRelay(const StopRelay&) = delete;
    StopRelay& operator=(const StopRelay&) = delete;
    void stop();

private:
    static void* Run(void* self);

    int mFd = -1;
    std::function<void()> mCancel;
    std::atomic<bool> mQuit{false};
    bool mStarted = false;
    pthread_t mThread{};
};
