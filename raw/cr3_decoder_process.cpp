#include "raw/cr3_decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/descriptor.h"

extern char** environ;

namespace {

using namespace cr3_decoder;

StatusCode Failed(RawImageContext& c, const std::string& note) {
    c.mLogNotes.push_back(note);
    return kStatusLibRawFailed;
}

// The system's reason, for a note: memory wants the memory error's code.
StatusCode StartFailed(RawImageContext& c, const char* what, int error) {
    if (IsMemoryError(error)) return kStatusOutOfMemory;
    return Failed(
        c, std::string("the raw library's process could not be started (") + what + ": " + std::strerror(error) + ")");
}

// A descriptor above those the program's are copied to, so that copying
// one can never overwrite the other (or -1, errno set).
int Above(int fd) {
    if (fd < 0 || fd > kResultFd) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kResultFd + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// What came back through the pipe: the header, then (when it says the
// decode succeeded, at the image's size) the samples, straight into mCfa.
struct Reception {
    ResultHeader header{};
    uint64_t got = 0;  // bytes, the header's first
    uint64_t expected = sizeof(ResultHeader);
    bool tooMuch = false;

    bool Complete() const { return got == expected && !tooMuch; }
};

// Reads what the pipe holds now; false once it has ended.
bool Receive(int fd, RawImageContext& c, Reception& r) {
    uint8_t spill[4096];
    for (;;) {
        uint8_t* to = spill;
        uint64_t room = sizeof spill;
        if (r.got < sizeof r.header) {
            to = reinterpret_cast<uint8_t*>(&r.header) + r.got;
            room = sizeof r.header - r.got;
        } else if (r.got < r.expected) {
            to = reinterpret_cast<uint8_t*>(c.mCfa) + (r.got - sizeof r.header);
            room = r.expected - r.got;
        }
        const ssize_t n = read(fd, to, size_t(std::min<uint64_t>(room, uint64_t(1) << 20)));
        if (n == 0) return false;
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (to == spill) r.tooMuch = true;
        r.got += uint64_t(n);
        const ResultHeader& h = r.header;
        if (r.got == sizeof h && h.magic == kResultMagic && h.status == 0 && h.width == c.mSensorWidth &&
            h.height == c.mSensorHeight)
            r.expected += uint64_t(c.mSensorWidth) * c.mSensorHeight * 2;
    }
}

// How a run of the program ended.
struct Ending {
    bool canceled = false;
    bool signaled = false;
    int code = 0;  // the exit status, or the signal
};

// Takes in what the program sends until it has ended, polling the job's
// flag: a canceled job stops it.
void WaitFor(pid_t pid, int pipe, RawImageContext& c, Reception& reception, Ending* ending) {
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    bool open = true, exited = false;
    for (;;) {
        if (!exited) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
            } else if (done < 0 && errno != EINTR) {
                // Reaped elsewhere: nothing tells how it ended.
                exited = true;
                status = 255 << 8;
            }
        }
        if (c.mContinue && !c.mContinue->load() && !ending->canceled && !exited) {
            kill(pid, SIGKILL);
            ending->canceled = true;
        }
        // Once it has ended, what it sent is all there is.
        if (open) open = Receive(pipe, c, reception) && !exited;
        if (!open && exited) break;
        pollfd waits[2] = {{open ? pipe : -1, POLLIN, 0}, {exited ? -1 : pidfd, POLLIN, 0}};
        if (pidfd >= 0 || open) {
            poll(waits, 2, 50);
        } else {
            usleep(5000);
        }
    }
    if (pidfd >= 0) close(pidfd);
    if (WIFSIGNALED(status)) {
        ending->signaled = true;
        ending->code = WTERMSIG(status);
    } else {
        ending->code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    }
}

// Starts the program over the file and the pipe's writing end: its pid, or
// 0 with the error.
pid_t Spawn(const std::string& program, int input, int pipeWrite, const RawImageContext& c, int* error) {
    std::string args[] = {program, "--decode", std::to_string(c.mSensorWidth), std::to_string(c.mSensorHeight),
                          std::to_string(getpid())};
    char* argv[std::size(args) + 1] = {};
    for (size_t i = 0; i < std::size(args); ++i) argv[i] = args[i].data();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input, kInputFd);
    posix_spawn_file_actions_adddup2(&actions, pipeWrite, kResultFd);
    // Standard output is the log: nothing of the library's may reach it.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, kResultFd + 1);
    // A process group of its own, so that Ctrl-C reaches the run, which
    // cancels, not the decode; signals the worker blocks it takes.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    // The decode's buffers in huge pages where the system has them: a
    // fresh process faults in every page it touches, some thousands a file.
    std::vector<std::string> variables;
    bool tuned = false;
    for (char** v = environ; v && *v; ++v) {
        variables.emplace_back(*v);
        if (variables.back().rfind("GLIBC_TUNABLES=", 0) == 0) {
            variables.back() += ":glibc.malloc.hugetlb=1";
            tuned = true;
        }
    }
    if (!tuned) variables.emplace_back("GLIBC_TUNABLES=glibc.malloc.hugetlb=1");
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    *error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return *error == 0 ? pid : 0;
}

std::string SignalName(int signal) {
    const char* name = sigdescr_np(signal);
    return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : std::string());
}

// The program beside the one running (its file, links resolved), as an
// install and the build tree lay them out, and nowhere else: a copy of
// `zandrith` runs the decoder beside the copy or none.
std::string Cr3DecoderPath() {
    static const std::string path = [] {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
        // A path cut short may name another folder; with none, a path that
        // runs nothing, for the line that names it.
        std::string folder = n > 0 && size_t(n) < sizeof self ? std::string(self, size_t(n)) : "/proc/self/exe/";
        folder.erase(folder.rfind('/') + 1);
        return folder + "zandrith-cr3-decoder";
    }();
    return path;
}

}  // namespace

bool cr3_decoder::IsMemoryError(int error) { return error == ENOMEM || error == ENOSPC || error == EAGAIN; }

bool cr3_decoder::WriteAll(int fd, const void* data, uint64_t size) {
    const auto* from = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, from, size_t(std::min<uint64_t>(size, uint64_t(1) << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        from += n;
        size -= uint64_t(n);
    }
    return true;
}

Cr3DecoderRun::Cr3DecoderRun(RawImageContext& c, const ByteView& file) : mContext(c) {
    if (!c.mCfa || !file.Data() || file.Size() == 0) return;
    const Descriptor input(Above(memfd_create("zandrith-cr3-bytes", MFD_CLOEXEC)));
    if (input.get() < 0 || !WriteAll(input.get(), file.Data(), file.Size())) {
        Fail("memory file", errno);
        return;
    }
    // The samples come back through a pipe, read straight into mCfa: no
    // memory of the size of the image in between.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        Fail("pipe", errno);
        return;
    }
    mPipe = Above(ends[0]);
    const Descriptor pipeWrite(Above(ends[1]));
    if (mPipe < 0 || pipeWrite.get() < 0) {
        Fail("pipe", errno);
        return;
    }
    fcntl(mPipe, F_SETFL, O_NONBLOCK);
    fcntl(mPipe, F_SETPIPE_SZ, 1 << 20);  // fewer turns; the default serves too

    const std::string program = Cr3DecoderPath();
    int error = 0;
    mPid = Spawn(program, input.get(), pipeWrite.get(), c, &error);
    if (!mPid) Fail(program.c_str(), error);
    // The file and the pipe's writing end are the program's alone now: its
    // end ends the pipe.
}

void Cr3DecoderRun::Fail(const char* what, int error) {
    mStartWhat = what;
    mStartError = error ? error : EINVAL;
}

Cr3DecoderRun::~Cr3DecoderRun() {
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (mPipe >= 0) close(mPipe);
}

StatusCode Cr3DecoderRun::Finish() {
    RawImageContext& c = mContext;
    if (!c.mCfa) return kStatusLibRawFailed;
    if (mStartError) return StartFailed(c, mStartWhat.c_str(), mStartError);
    if (mPid <= 0) return kStatusLibRawFailed;  // no bytes to decode
    Reception reception;
    Ending ending;
    WaitFor(mPid, mPipe, c, reception, &ending);
    mPid = -1;

    if (ending.canceled) return kStatusCanceled;
    if (ending.signaled)
        return Failed(c, "the raw library (LibRaw) stopped with " + SignalName(ending.code) + " while decoding");
    const ResultHeader& header = reception.header;
    if (ending.code != 0 || reception.got < sizeof header || header.magic != kResultMagic)
        return Failed(
            c, "the raw library (LibRaw) ended without a result (exit status " + std::to_string(ending.code) + ")");
    if (header.status == kStatusOutOfMemory) return kStatusOutOfMemory;
    if (header.status != 0 || !reception.Complete()) return kStatusLibRawFailed;
    return 0;
}
