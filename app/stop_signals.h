// Ctrl-C, SIGTERM and SIGHUP for both front ends, the command line and the
// window. The first one is handed to the main loop through a descriptor; a
// second Ctrl-C removes the running jobs' temporary files and ends the
// process at once with status 130.
// SIGPIPE and SIGXFSZ are ignored while the watch lives, so that such a
// failing write takes its error path. The three stops are unblocked in the
// thread that makes the watch (before any worker starts), whatever mask the
// program was started with; one the program was started with ignored stays
// ignored (nohup's SIGHUP, the SIGINT a shell keeps from its background jobs).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>

// A stop signal as its handler saw it: siginfo's si_code and si_pid, and
// when the handler ran (CLOCK_MONOTONIC).
struct StopArrival {
    int signal = 0;
    int code = 0;
    pid_t sender = 0;
    int64_t atNs = 0;
};

// Counts the stops a run is asked for. A process that signals the program and
// then its own process group (timeout does) delivers one signal twice within
// microseconds: the same signal from the same sending process within the
// window of the one counted last is that stop again. The terminal's Ctrl-C
// comes from the kernel, with no sender, and always counts: a second press is
// a person asking twice. Lock free and safe in a signal handler; handlers on
// several threads may arrive at once.
class StopCounter {
public:
    static constexpr int64_t kSameStopWindowNs = 200'000'000;
    static constexpr int kSameStop = -1;

    // The number of stops counted before this one, or kSameStop.
    int arrive(const StopArrival& arrival);
    int count() const { return mCount.load(); }
    void reset();

private:
    // The stop counted last: signal, sender and millisecond packed in one
    // word, so that a handler compares and claims it in one step.
    std::atomic<uint64_t> mLast{0};
    std::atomic<int> mCount{0};
};

// Takes the three stops from here to the process's end, before any watch
// exists: called first in main, so that a stop sent while the program starts
// (its libraries, its window) is held for the watch made later instead of
// ending it by the signal's default action. One ignored stays ignored; the
// stops are unblocked. A watch made after it keeps what arrived meanwhile.
void TakeStopsFromStart();

// A path an immediate exit (a second Ctrl-C) removes with the temporary
// files: the single-instance socket. One at a time; Forget before the
// path is removed or given up, so that the exit never removes another's.
void RemoveAtImmediateExit(const char* path);
void ForgetAtImmediateExit();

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
    // (takePending() still works).
    int fd() const;
    // True once per arrived interrupt batch; empties the descriptor.
    bool takePending();
};

// Hands the first stop to the jobs from a thread of its own: the main thread
// may be held writing a line to an output no one reads, and the jobs must
// not run on meanwhile. It has a wake of its own, so that the main loop
// emptying the watch's descriptor never leaves it asleep. Without a thread
// (none could be started) the main loop's cancel is the only one.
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

    std::function<void()> mCancel;
    std::atomic<bool> mQuit{false};
    bool mStarted = false;
    pthread_t mThread{};
};
