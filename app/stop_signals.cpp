#include "app/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/os/immediate_exit.h"

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the stop count is kept by a signal handler");

namespace {
// StopCounter's record: signal in bits 0-6, sender in 7-29 (0: none, or
// not a process; the kernel keeps pids below 2^22), and in 30-63 the
// handler's millisecond, whose count wraps there and is compared modulo 2^34.
constexpr int kSenderShift = 7;
constexpr int kTimeShift = 30;
constexpr uint64_t kKeyMask = (uint64_t(1) << kTimeShift) - 1;
constexpr uint64_t kTimeMask = (uint64_t(1) << (64 - kTimeShift)) - 1;
constexpr uint64_t kSameStopWindowMs = uint64_t(StopCounter::kSameStopWindowNs / 1'000'000);
}  // namespace

int StopCounter::arrive(const StopArrival& arrival) {
    // A process's kill, sigqueue or tgkill; the terminal's keys and a
    // sender in another pid namespace come with no sender.
    const bool byProcess =
        (arrival.code == SI_USER || arrival.code == SI_QUEUE || arrival.code == SI_TKILL) && arrival.sender > 0;
    const uint64_t key = uint64_t(arrival.signal) | (uint64_t(byProcess ? arrival.sender : 0) << kSenderShift);
    const uint64_t ms = uint64_t(arrival.atNs / 1'000'000);
    const uint64_t record = key | (ms << kTimeShift);
    uint64_t last = mLast.load();
    for (;;) {
        if (byProcess && (last & kKeyMask) == key) {
            // Either of two handlers running at once may have read the
            // clock first.
            const uint64_t lastMs = last >> kTimeShift;
            const uint64_t after = (ms - lastMs) & kTimeMask, before = (lastMs - ms) & kTimeMask;
            if (after < kSameStopWindowMs || before < kSameStopWindowMs) return kSameStop;
        }
        if (mLast.compare_exchange_weak(last, record)) break;
    }
    return mCount.fetch_add(1);
}

void StopCounter::reset() {
    mLast.store(0);
    mCount.store(0);
}

namespace {
// The main loop's wake: a pipe only it empties.
int gPipe[2] = {-1, -1};
// The relay's own wake, posted by the handler beside the pipe's byte: with
// one wake for both, the one that took it first would leave the other
// asleep.
sem_t gRelayWake;
std::atomic<bool> gRelayWakeMade{false};
StopCounter gStops;
std::atomic<int> gTaken{0};
volatile sig_atomic_t gClearTerminal = 0;
struct Watched {
    int signal;
    struct sigaction old;
};
Watched gWatched[] = {{SIGINT, {}}, {SIGTERM, {}}, {SIGHUP, {}}};
struct sigaction gOldPipe, gOldFileSize;
// Set once TakeStopsFromStart has put the handlers in place for good.
bool gFromStart = false;

// RemoveAtImmediateExit's path: written only while 1, read by the handler
// only while 2.
std::atomic<int> gExitPathState{0};
char gExitPath[PATH_MAX] = {};

// Safe in a handler: the clock, the counter's atomics, write, unlink and the
// immediate exit.
void OnInterrupt(int signal, siginfo_t* info, void*) {
    const int saved = errno;
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    StopArrival arrival;
    arrival.signal = signal;
    arrival.code = info ? info->si_code : SI_KERNEL;
    arrival.sender = info ? info->si_pid : 0;
    arrival.atNs = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const int before = gStops.arrive(arrival);
    if (before == StopCounter::kSameStop) {
        errno = saved;
        return;
    }
    if (signal == SIGINT && before >= 1) {
        // The half-written DNGs and settings go with the process.
        RemoveHeldAtImmediateExit();
        int held = 2;
        if (gExitPathState.compare_exchange_strong(held, 3)) unlink(gExitPath);
        if (gClearTerminal) {
            static const char clear[] = "\r\x1b[K";
            ssize_t ignored = write(STDERR_FILENO, clear, sizeof clear - 1);
            (void)ignored;
        }
        EndProcessAtOnce(130);
    }
    if (gPipe[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(gPipe[1], &byte, 1);
        (void)ignored;
    }
    if (gRelayWakeMade.load()) sem_post(&gRelayWake);
    errno = saved;
}

// The stops' handlers and the pipe they write to.
void InstallStopHandlers() {
    // Once for the process: a relay may be waiting on it.
    if (!gRelayWakeMade.load()) gRelayWakeMade.store(sem_init(&gRelayWake, 0, 0) == 0);
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
    struct sigaction action = {};
    action.sa_sigaction = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    // A closed terminal asks to stop as SIGTERM does. One ignored as the run
    // starts stays ignored, as whoever started it meant.
    for (Watched& w : gWatched) {
        if (sigaction(w.signal, nullptr, &w.old) != 0) continue;
        if (!(w.old.sa_flags & SA_SIGINFO) && w.old.sa_handler == SIG_IGN) continue;
        sigaction(w.signal, &action, nullptr);
    }
}

// A mask blocking them survives exec, and some launchers leave one: a
// service manager's stop would then wait for its SIGKILL. Unblocked once
// handled, so that one already pending cancels too.
void UnblockStops() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const Watched& w : gWatched) sigaddset(&stops, w.signal);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}
}  // namespace

void TakeStopsFromStart() {
    if (gFromStart) return;
    gFromStart = true;
    gStops.reset();
    gTaken.store(0);
    InstallStopHandlers();
    UnblockStops();
}

void RemoveAtImmediateExit(const char* path) {
    ForgetAtImmediateExit();
    const size_t length = std::strlen(path);
    if (length >= sizeof gExitPath) return;
    int free = 0;
    if (!gExitPathState.compare_exchange_strong(free, 1)) return;
    std::memcpy(gExitPath, path, length + 1);
    gExitPathState.store(2);
}

void ForgetAtImmediateExit() {
    int held = 2;
    gExitPathState.compare_exchange_strong(held, 0);
}

InterruptWatch::InterruptWatch(bool clearTerminal) {
    gClearTerminal = clearTerminal ? 1 : 0;
    // Taken from the start, the handlers stay and what arrived is kept.
    if (!gFromStart) {
        gStops.reset();
        gTaken.store(0);
        InstallStopHandlers();
    }
    // A write to a closed log stream or past the file size limit fails with
    // EPIPE or EFBIG instead of ending the process: the job's error path then
    // removes its temporary file, and a closed log cancels the run.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &gOldPipe);
    sigaction(SIGXFSZ, &ignore, &gOldFileSize);
    UnblockStops();
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGPIPE, &gOldPipe, nullptr);
    sigaction(SIGXFSZ, &gOldFileSize, nullptr);
    if (gFromStart) return;
    for (const Watched& w : gWatched) sigaction(w.signal, &w.old, nullptr);
    for (int& fd : gPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

StopRelay::StopRelay(const InterruptWatch&, std::function<void()> cancelJobs) : mCancel(std::move(cancelJobs)) {
    if (!gRelayWakeMade.load()) return;
    // A small stack: under an address-space limit every thread's stack
    // counts, and this one only passes the stop on.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, 256 << 10);
    mStarted = pthread_create(&mThread, &attr, &StopRelay::Run, this) == 0;
    pthread_attr_destroy(&attr);
}

void* StopRelay::Run(void* self) {
    auto* relay = static_cast<StopRelay*>(self);
    // Told apart among the process's threads.
    pthread_setname_np(pthread_self(), "zandrith-stop");
    while (!relay->mQuit.load()) {
        if (gStops.count() > 0) {
            relay->mCancel();
            break;  // one cancel is all a run takes
        }
        // Every stop posts once, after counting: a wake left over from an
        // earlier run only looks at the count again.
        while (sem_wait(&gRelayWake) != 0 && errno == EINTR) {
        }
    }
    return nullptr;
}

StopRelay::~StopRelay() { stop(); }

void StopRelay::stop() {
    if (!mStarted) return;
    mStarted = false;
    mQuit.store(true);
    sem_post(&gRelayWake);
    pthread_join(mThread, nullptr);
}

int InterruptWatch::fd() const { return gPipe[0]; }

bool InterruptWatch::takePending() {
    if (gPipe[0] >= 0) {
        char buffer[64];
        while (read(gPipe[0], buffer, sizeof buffer) > 0) {
        }
    }
    const int arrived = gStops.count();
    if (arrived > gTaken.load()) {
        gTaken.store(arrived);
        return true;
    }
    return false;
}
