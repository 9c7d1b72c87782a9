#include "cli/interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "dng/dng_output_file.h"

namespace {
int gPipe[2] = {-1, -1};
std::atomic<int> gInterrupts{0};
std::atomic<int> gTaken{0};
volatile sig_atomic_t gClearTerminal = 0;
struct sigaction gOldInt, gOldTerm, gOldHup, gOldPipe, gOldFileSize;

void OnInterrupt(int signal) {
    const int saved = errno;
    const int before = gInterrupts.fetch_add(1);
    if (signal == SIGINT && before >= 1) {
        // The running jobs' half-written DNGs go with the process.
        RemoveTemporaryFilesAtExit();
        if (gClearTerminal) {
            static const char clear[] = "\r\x1b[K";
            ssize_t ignored = write(STDERR_FILENO, clear, sizeof clear - 1);
            (void)ignored;
        }
        _exit(130);
    }
    if (gPipe[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(gPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}
}  // namespace

InterruptWatch::InterruptWatch(bool clearTerminal) {
    gInterrupts.store(0);
    gTaken.store(0);
    gClearTerminal = clearTerminal ? 1 : 0;
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &gOldInt);
    sigaction(SIGTERM, &action, &gOldTerm);
    // A closed terminal asks to stop as SIGTERM does.
    sigaction(SIGHUP, &action, &gOldHup);
    // A write to a closed log stream or past the file size limit fails with
    // EPIPE or EFBIG instead of ending the process: the job's error path then
    // removes its temporary file, and a closed log cancels the run.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &gOldPipe);
    sigaction(SIGXFSZ, &ignore, &gOldFileSize);
    // A mask blocking them survives exec, and some launchers leave one: a
    // service manager's stop would then wait for its SIGKILL. Unblocked once
    // handled, so that one already pending cancels too.
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
    sigaction(SIGHUP, &gOldHup, nullptr);
    sigaction(SIGPIPE, &gOldPipe, nullptr);
    sigaction(SIGXFSZ, &gOldFileSize, nullptr);
    for (int& fd : gPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

StopRelay::StopRelay(const InterruptWatch& watch, std::function<void()> cancelJobs)
    : mFd(watch.fd()), mCancel(std::move(cancelJobs)) {
    // The watch's own descriptor, only looked at: the main loop empties it,
    // and a process under a tight limit of open files has none to spare.
    if (mFd < 0) return;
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
    while (!relay->mQuit.load()) {
        if (gInterrupts.load() > 0) {
            relay->mCancel();
            break;  // one cancel is all a run takes
        }
        struct pollfd ready = {relay->mFd, POLLIN, 0};
        poll(&ready, 1, -1);
    }
    return nullptr;
}

StopRelay::~StopRelay() { stop(); }

void StopRelay::stop() {
    if (!mStarted) return;
    mStarted = false;
    mQuit.store(true);
    // Wakes the thread; the main loop, which alone empties the descriptor,
    // is here and not reading it.
    const char byte = 1;
    ssize_t ignored = write(gPipe[1], &byte, 1);
    (void)ignored;
    pthread_join(mThread, nullptr);
}

int InterruptWatch::fd() const { return gPipe[0]; }

bool InterruptWatch::takePending() {
    if (gPipe[0] >= 0) {
        char buffer[64];
        while (read(gPipe[0], buffer, sizeof buffer) > 0) {
        }
    }
    const int arrived = gInterrupts.load();
    if (arrived > gTaken.load()) {
        gTaken.store(arrived);
        return true;
    }
    return false;
}
