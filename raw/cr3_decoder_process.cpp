#include "raw/cr3_decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/thread_budget.h"
#include "raw/cr3_decode.h"

extern char** environ;

// Where the build put the program (raw/cr3_decoder_location.cpp).
extern const char* const kBuiltCr3DecoderPath;

namespace {

// The result file: this header, then the samples from kSamplesAt on.
constexpr uint32_t kResultMagic = 0x5a435233;  // "ZCR3"
constexpr uint64_t kSamplesAt = 4096;
struct ResultHeader {
    uint32_t magic;
    int32_t status;
    uint32_t width;
    uint32_t height;
};

// The descriptors the program finds its input and result on.
constexpr int kInputFd = 3;
constexpr int kResultFd = 4;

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

bool IsMemoryError(int error) { return error == ENOMEM || error == ENOSPC || error == EAGAIN; }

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

// ---- The program's side -------------------------------------------------------

namespace {

bool ParseNumber(const char* text, uint64_t most, uint64_t* value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > most || text[0] == '-') return false;
    *value = v;
    return true;
}

int Answer(int32_t status, uint32_t width, uint32_t height) {
    const ResultHeader header{kResultMagic, status, width, height};
    return pwrite(kResultFd, &header, sizeof header, 0) == ssize_t(sizeof header) ? 0 : 1;
}

}  // namespace

int Cr3DecoderMain(int argc, char** argv) {
    uint64_t width = 0, height = 0, parent = 0;
    if (argc != 5 || std::strcmp(argv[1], "--decode") != 0 || !ParseNumber(argv[2], 0xffff, &width) ||
        !ParseNumber(argv[3], 0xffff, &height) || !ParseNumber(argv[4], uint64_t(INT_MAX), &parent)) {
        static const char kUsage[] = "zandrith-cr3-decoder: decodes CR3 raw data for zandrith, which starts it\n";
        return write(STDERR_FILENO, kUsage, sizeof kUsage - 1) < 0 ? 2 : 2;
    }
    // Ends with the run that started it, should that end first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != pid_t(parent)) return 3;
    ShareMallocArenasUnderAddressSpaceLimit();

    struct stat info;
    if (fstat(kInputFd, &info) != 0 || info.st_size <= 0) return Answer(kStatusLibRawFailed, 0, 0);
    void* bytes = mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, kInputFd, 0);
    if (bytes == MAP_FAILED) return Answer(errno == ENOMEM ? kStatusOutOfMemory : kStatusLibRawFailed, 0, 0);

    RawImageContext c;
    c.mSensorWidth = uint32_t(width);
    c.mSensorHeight = uint32_t(height);
    // Written, not mapped: memory that runs out fails the write, where a
    // page of a mapping would end the process.
    const StatusCode status = DecodeCr3WithLibRaw(
        c, ByteView(static_cast<const uint8_t*>(bytes), uint64_t(info.st_size)),
        [](const uint16_t* samples, uint64_t size) {
            auto* from = reinterpret_cast<const uint8_t*>(samples);
            for (uint64_t done = 0; done < size;) {
                const ssize_t n = pwrite(kResultFd, from + done, size_t(std::min<uint64_t>(size - done, 1 << 30)),
                                         off_t(kSamplesAt + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return IsMemoryError(errno) ? kStatusOutOfMemory : kStatusLibRawFailed;
                done += uint64_t(n);
            }
            return StatusCode(0);
        });
    return Answer(status, uint32_t(width), uint32_t(height));
}
