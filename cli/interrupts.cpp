#include "cli/interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "dng/dng_output_file.h"

namespace {
int gPipe[2] = {-1, -1};
int gStopPipe[2] = {-1, -1};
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
    const char byte = 1;
    for (int fd : {gPipe[1], gStopPipe[1]})
        if (fd >= 0) {
            ssize_t ignored = write(fd, &byte, 1);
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
    if (pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) gStopPipe[0] = gStopPipe[1] = -1;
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
    for (int* pipe : {gPipe, gStopPipe})
        for (int i = 0; i < 2; ++i) {
            if (pipe[i] >= 0) close(pipe[i]);
            pipe[i] = -1;
        }
}

int InterruptWatch::stopFd() const { return gStopPipe[0]; }

StopRelay::StopRelay(int stopFd, std::function<void()> cancelJobs) {
    if (stopFd < 0 || pipe2(mQuit, O_CLOEXEC) != 0) return;
    try {
        mThread = std::thread([stopFd, quit = mQuit[0], cancel = std::move(cancelJobs)] {
            for (;;) {
                struct pollfd fds[2] = {{stopFd, POLLIN, 0}, {quit, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents) return;
                if (fds[0].revents) {
                    cancel();
                    return;  // one cancel is all a run takes
                }
            }
        });
    } catch (const std::system_error&) {
    }
}

StopRelay::~StopRelay() {
    stop();
    for (int& fd : mQuit) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void StopRelay::stop() {
    if (!mThread.joinable()) return;
    const char byte = 1;
    ssize_t ignored = write(mQuit[1], &byte, 1);
    (void)ignored;
    mThread.join();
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
