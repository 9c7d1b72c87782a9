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

extern char** environ;

// Where the build put the program (raw/cr3_decoder_location.cpp).
extern const char* const kBuiltCr3DecoderPath;

namespace {

using namespace cr3_decoder;

class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) close(mFd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&&) = delete;
    Fd& operator=(Fd&&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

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

// A memory file, above the descriptors the program's are copied to, so
// that copying one can never overwrite the other.
int MemoryFile(const char* name) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0 || fd > kResultFd) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kResultFd + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

bool WriteAll(int fd, const uint8_t* data, uint64_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size_t(std::min<uint64_t>(size, uint64_t(1) << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= uint64_t(n);
    }
    return true;
}

bool ReadAllAt(int fd, void* to, uint64_t size, uint64_t at) {
    auto* out = static_cast<uint8_t*>(to);
    while (size > 0) {
        const ssize_t n = pread(fd, out, size_t(std::min<uint64_t>(size, uint64_t(1) << 30)), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= uint64_t(n);
        at += uint64_t(n);
    }
    return true;
}

// How a run of the program ended.
struct Ending {
    int startError = 0;  // posix_spawn's error; then nothing ran
    bool canceled = false;
    bool signaled = false;
    int code = 0;  // the exit status, or the signal
};

// Waits for the program, polling the job's flag: a canceled job stops it.
void WaitFor(pid_t pid, const RawImageContext& c, Ending* ending) {
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            // Reaped elsewhere: nothing came back.
            ending->code = 255;
            if (pidfd >= 0) close(pidfd);
            return;
        }
        if (c.mContinue && !c.mContinue->load() && !ending->canceled) {
            kill(pid, SIGKILL);
            ending->canceled = true;
        }
        if (pidfd >= 0) {
            pollfd wait{pidfd, POLLIN, 0};
            poll(&wait, 1, 50);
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

// One run of the program over the two files.
Ending RunDecoder(const std::string& program, int input, int result, const RawImageContext& c) {
    Ending ending;
    std::string args[] = {program, "--decode", std::to_string(c.mSensorWidth), std::to_string(c.mSensorHeight),
                          std::to_string(getpid())};
    char* argv[std::size(args) + 1] = {};
    for (size_t i = 0; i < std::size(args); ++i) argv[i] = args[i].data();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input, kInputFd);
    posix_spawn_file_actions_adddup2(&actions, result, kResultFd);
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
    ending.startError = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (ending.startError == 0) WaitFor(pid, c, &ending);
    return ending;
}

std::string SignalName(int signal) {
    const char* name = sigdescr_np(signal);
    return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : std::string());
}

}  // namespace

bool cr3_decoder::IsMemoryError(int error) { return error == ENOMEM || error == ENOSPC || error == EAGAIN; }

std::string Cr3DecoderPath() {
    static const std::string path = [] {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string beside(self, size_t(n));
            beside.erase(beside.rfind('/') + 1);
            beside += "zandrith-cr3-decoder";
            if (access(beside.c_str(), X_OK) == 0) return beside;
        }
        return std::string(kBuiltCr3DecoderPath);
    }();
    return path;
}

StatusCode DecodeCr3InDecoderProcess(RawImageContext& c, const ByteView& file) {
    if (!c.mCfa || !file.Data() || file.Size() == 0) return kStatusLibRawFailed;
    const uint64_t samplesBytes = uint64_t(c.mSensorWidth) * c.mSensorHeight * 2;

    const Fd input(MemoryFile("zandrith-cr3-bytes"));
    if (input.get() < 0) return StartFailed(c, "memory file", errno);
    if (!WriteAll(input.get(), file.Data(), file.Size())) return StartFailed(c, "memory file", errno);
    const Fd result(MemoryFile("zandrith-cr3-samples"));
    if (result.get() < 0) return StartFailed(c, "memory file", errno);

    const std::string program = Cr3DecoderPath();
    const Ending ending = RunDecoder(program, input.get(), result.get(), c);

    if (ending.startError) return StartFailed(c, program.c_str(), ending.startError);
    if (ending.canceled) return kStatusCanceled;
    if (ending.signaled)
        return Failed(c, "the raw library (LibRaw) stopped with " + SignalName(ending.code) + " while decoding");
    ResultHeader header{};
    if (ending.code != 0 || !ReadAllAt(result.get(), &header, sizeof header, 0) || header.magic != kResultMagic)
        return Failed(
            c, "the raw library (LibRaw) ended without a result (exit status " + std::to_string(ending.code) + ")");
    if (header.status == kStatusOutOfMemory) return kStatusOutOfMemory;
    if (header.status != 0) return kStatusLibRawFailed;
    if (header.width != c.mSensorWidth || header.height != c.mSensorHeight) return kStatusLibRawFailed;
    if (!ReadAllAt(result.get(), c.mCfa, samplesBytes, kSamplesAt)) return kStatusLibRawFailed;
    return 0;
}
