// Runs one function on several threads for the threaded stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

// What RunOnThreads returns when a thread could not be started; the engine's
// memory-error code, so a stage can hand it on as its own result.
inline constexpr int kRunOnThreadsStartFailed = -1;

// Runs share(i) for i = 0 .. n-1: shares 0 .. n-2 each at once on a thread
// of its own (one an earlier call left idle, or a new one), the last share
// on the calling thread, and waits for every share before it returns. n
// below 1 runs one share.
//
// Returns 0 when every share returned 0, otherwise the first non-zero result
// in share order. When a thread cannot be started, the shares already started
// are joined, the calling thread's share is not run, and the result is
// kRunOnThreadsStartFailed. An exception thrown by any share is caught on its
// thread and rethrown here once all threads are joined (the first in share
// order wins); nothing leaves a thread's function.
int RunOnThreads(int n, const std::function<int(int share)>& share);

// Tests make the thread after the first `started` new threads fail to start;
// a negative value removes the limit.
void SetRunOnThreadsStartLimitForTesting(int started);

// The size of the record a share's new thread is given before it starts, for
// tests that make that allocation fail.
size_t KeptThreadRecordBytesForTesting();

// How long a thread a call kept waits for another share before it ends
// (20 ms unless a test sets it).
void SetKeptThreadIdleLifeForTesting(int milliseconds);

// How many threads of a stage (RunOnThreads, the DNG host's area tasks) could
// not be started in this process so far: it only grows. Read before and after
// a job, a rise tells a file short of a task (a limit on processes) from one
// whose memory ran out. An AheadThread's work is optional, and not counted.
uint64_t ThreadStartFailures();

// Counts one thread of a stage that could not be started.
void NoteThreadStartFailure();

// Work started beside the caller's own and joined at the latest when this
// ends, however it ends. A thread that cannot start leaves the work undone,
// so it is only for work that prepares what others would otherwise do
// themselves (faulting pages in ahead of their writers).
class AheadThread {
public:
    AheadThread() = default;
    AheadThread(const AheadThread&) = delete;
    AheadThread& operator=(const AheadThread&) = delete;
    AheadThread(AheadThread&&) = delete;
    AheadThread& operator=(AheadThread&&) = delete;
    ~AheadThread() { join(); }

    // False where the thread could not start: the work was not done.
    template <class F>
    bool start(F&& work) {
        join();
        try {
            mThread = std::thread(std::forward<F>(work));
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    void join() {
        if (mThread.joinable()) mThread.join();
    }

private:
    std::thread mThread;
};
