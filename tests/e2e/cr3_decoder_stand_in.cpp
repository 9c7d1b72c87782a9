// A stand-in for zandrith-cr3-decoder, started as it is
// (`--decode WIDTH HEIGHT PARENT-PID`, the file on descriptor 3, the answer
// on 4). ZANDRITH_STAND_IN names what it does:
//   sleep         sleeps (until SIGALRM ends it, kLifetime later)
//   sleep-child   starts a child that sleeps, names it on standard error
//                 ("child PID"), and sleeps
//   say           writes ZANDRITH_STAND_IN_TEXT to standard error, then
//   say-a-lot     writes 1 MiB to standard error, then
//   descriptors   names its open descriptors on standard error, then
//   threads       names the threads it was given (its environment's
//                 ZANDRITH_CR3_DECODER_THREADS) on standard error, then
//   real          runs the real decoder, ZANDRITH_STAND_IN_REAL
//   keep-input    copies the file's bytes it was given (all of descriptor
//                 3) to a file of its own in ZANDRITH_STAND_IN_FOLDER
//                 (input-PID), then runs the real decoder
//   whole         answers status 0 and the samples (all 0x5a5a)
//   fetch         answers as whole, but gives the address of samples of its
//                 own (each its index times 7, plus 1) and waits to be ended
//   fetch-unmapped  answers as whole, giving an address no read reaches
//   fetch-part    answers as whole, giving the address of samples as fetch
//                 has, their last page out of a read's reach
//   fetch-held    answers as whole, giving the address of samples the kernel
//                 holds every read of (a region registered with a
//                 userfaultfd that serves no fault), and waits to be ended
//   fetch-at      answers as whole, giving the address ZANDRITH_STAND_IN_ADDRESS
//                 (each fetch mode with ZANDRITH_STAND_IN_PIPE set first
//                 shrinks its answer's pipe to that many bytes, so that it
//                 waits on the full pipe as the decoder does on a large image)
//   short         answers status 0 and 100 bytes fewer than the samples
//   long          answers status 0, the samples and 100 bytes more
//   other-size    answers status 0 for width + 2, with no samples
//   no-samples    answers status 0 at the size asked, with no samples
//   exit-3        answers whole, then ends with exit status 3
//   no-memory     answers that memory ran out
//   segv          ends by SIGSEGV
//   real-in-little-memory  runs the real decoder, ZANDRITH_STAND_IN_REAL, with
//                 its address space limited to ZANDRITH_STAND_IN_LIMIT bytes
//                 and the file's bytes grown past it (zeros after them)
//   libraw-failed-no-size  answers LibRaw's failure, for an image of 0 × 0
//   wrong-magic   answers status 0 at the size asked under another magic
//   unknown-status  answers status 7 at the size asked
//   core-dump     ends by SIGQUIT with a core dump, written in the folder
//                 ZANDRITH_STAND_IN_FOLDER
//   streams       names what its standard input and output are, then
//   no-seccomp    runs the real decoder where no system-call filter can be
//                 loaded (as in a container or kernel without them)
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/userfaultfd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "raw/cr3_decoder_process.h"

using namespace cr3_decoder;

namespace {

// Long past every wait the tests allow a decoder, but bounded: a run that
// failed to kill its decoder then ends with a wrong line, or late, where a
// test can say so, not by the suite's time-out. Not across exec: the real
// decoder keeps its own time.
constexpr unsigned kLifetime = 30;

[[noreturn]] void SleepForEver() {
    alarm(kLifetime);  // not inherited by fork's child: each sets its own
    for (;;) pause();
}

void Answer(uint32_t width, uint32_t height, uint64_t samples, uint64_t address = 0) {
    const ResultHeader header{kResultMagic, 0, width, height, address};
    const std::vector<uint8_t> bytes(samples, 0x5a);
    if (!WriteAll(kResultFd, &header, sizeof header) || !WriteAll(kResultFd, bytes.data(), bytes.size())) _exit(1);
}

void Say(const std::string& text) { [[maybe_unused]] const bool ignored = WriteAll(2, text.data(), text.size()); }

std::string Descriptors() {
    std::string names = "descriptors";
    DIR* d = opendir("/proc/self/fd");
    if (!d) return names + " unknown";
    std::vector<int> fds;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) fds.push_back(std::atoi(e->d_name));
    closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) names += " " + std::to_string(fd);
    return names + "\n";
}

// What descriptors 0 and 1 are.
std::string Streams() {
    std::string names;
    for (const char* fd : {"0", "1"}) {
        char target[256] = {};
        const ssize_t n = readlink((std::string("/proc/self/fd/") + fd).c_str(), target, sizeof target - 1);
        names += std::string(names.empty() ? "" : " ") + fd + " " + (n > 0 ? target : "closed");
    }
    return names + "\n";
}

// Every later attempt to load a system-call filter fails with ENOSYS, as
// where the kernel has none; all else is allowed.
bool RefuseFilters() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 2, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        // prctl: only its filter's option is refused.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// All of descriptor 3, from its start, into a new file at path.
bool CopyInput(const std::string& path) {
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return false;
    std::vector<uint8_t> chunk(1 << 20);
    bool ok = true;
    for (off_t at = 0;;) {
        const ssize_t n = pread(kInputFd, chunk.data(), chunk.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!WriteAll(out, chunk.data(), uint64_t(n))) {
            ok = false;
            break;
        }
        at += n;
    }
    return close(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = std::getenv("ZANDRITH_STAND_IN");
    if (argc != 5 || !mode) return 2;
    const std::string m = mode;
    const uint32_t width = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const uint32_t height = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const uint64_t samples = uint64_t(width) * height * 2;
    if (m == "sleep") SleepForEver();
    if (m == "sleep-child") {
        const pid_t child = fork();
        if (child == 0) SleepForEver();
        Say("child " + std::to_string(child) + "\n");
        SleepForEver();
    }
    if (m == "say" || m == "say-a-lot" || m == "descriptors" || m == "real" || m == "streams" || m == "no-seccomp" ||
        m == "keep-input" || m == "threads") {
        if (m == "keep-input") {
            const char* folder = std::getenv("ZANDRITH_STAND_IN_FOLDER");
            if (!folder || !CopyInput(std::string(folder) + "/input-" + std::to_string(getpid()))) return 2;
        }
        if (m == "say") Say(std::getenv("ZANDRITH_STAND_IN_TEXT") ? std::getenv("ZANDRITH_STAND_IN_TEXT") : "");
        if (m == "threads") {
            const char* threads = std::getenv(cr3_decoder::kThreadsVariable);
            Say(std::string("threads ") + (threads ? threads : "(none)") + "\n");
        }
        if (m == "say-a-lot") Say(std::string(1 << 20, 'x'));
        if (m == "descriptors") Say(Descriptors());
        if (m == "streams") Say(Streams());
        if (m == "no-seccomp" && !RefuseFilters()) return 2;
        const char* real = std::getenv("ZANDRITH_STAND_IN_REAL");
        if (!real) return 2;
        argv[0] = const_cast<char*>(real);
        execv(real, argv);
        return 2;
    }
    if (m != "say" && m != "say-a-lot" && m != "descriptors" && m != "real") alarm(kLifetime);
    if (m == "whole") Answer(width, height, samples);
    if (m == "short") Answer(width, height, samples - 100);
    if (m == "long") Answer(width, height, samples + 100);
    if (m == "other-size") Answer(width + 2, height, 0);
    if (m == "no-samples") Answer(width, height, 0);
    if (const char* pipe = std::getenv("ZANDRITH_STAND_IN_PIPE");
        pipe && m.starts_with("fetch") && fcntl(kResultFd, F_SETPIPE_SZ, std::atoi(pipe)) < 0)
        return 2;
    if (m == "fetch" || m == "fetch-unmapped" || m == "fetch-part") {
        void* held = mmap(nullptr, samples, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (held == MAP_FAILED) return 2;
        auto* values = static_cast<uint16_t*>(held);
        for (uint64_t i = 0; i < samples / 2; ++i) values[i] = uint16_t(i * 7 + 1);
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        // Out of reach, not unmapped: whatever this process maps next (the
        // sanitizers' runtime does) could take an unmapped hole.
        if (m == "fetch-unmapped" && mprotect(held, samples, PROT_NONE) != 0) return 2;
        if (m == "fetch-part" &&
            (samples < 2 * page || mprotect(values + (samples / page - 1) * page / 2, page, PROT_NONE) != 0))
            return 2;
        Answer(width, height, samples, reinterpret_cast<uintptr_t>(held));
        if (m == "fetch") SleepForEver();
    }
    if (m == "fetch-held") {
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        const uint64_t length = (samples + page - 1) / page * page;
        const int held = int(syscall(SYS_userfaultfd, O_CLOEXEC));
        uffdio_api api{UFFD_API, 0, 0};
        void* region = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (held < 0 || ioctl(held, UFFDIO_API, &api) != 0 || region == MAP_FAILED) return 2;
        uffdio_register range{{uint64_t(reinterpret_cast<uintptr_t>(region)), length}, UFFDIO_REGISTER_MODE_MISSING, 0};
        if (ioctl(held, UFFDIO_REGISTER, &range) != 0) return 2;
        Answer(width, height, samples, reinterpret_cast<uintptr_t>(region));
        SleepForEver();
    }
    if (m == "fetch-at") {
        const char* at = std::getenv("ZANDRITH_STAND_IN_ADDRESS");
        if (!at) return 2;
        Answer(width, height, samples, std::strtoull(at, nullptr, 16));
    }
    if (m == "exit-3") {
        Answer(width, height, samples);
        return 3;
    }
    if (m == "no-memory") {
        const ResultHeader header{kResultMagic, kStatusOutOfMemory, width, height, 0};
        return WriteAll(kResultFd, &header, sizeof header) ? 0 : 1;
    }
    if (m == "segv") {
        // Its own, not a sanitizer's handler.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (m == "real-in-little-memory") {
        alarm(0);  // the real decoder keeps its own time
        const char* real = std::getenv("ZANDRITH_STAND_IN_REAL");
        const char* limit = std::getenv("ZANDRITH_STAND_IN_LIMIT");
        if (!real || !limit) return 2;
        const rlim_t bytes = std::strtoull(limit, nullptr, 10);
        const rlimit little{bytes, bytes};
        if (ftruncate(kInputFd, off_t(bytes) * 4) != 0 || setrlimit(RLIMIT_AS, &little) != 0) return 2;
        argv[0] = const_cast<char*>(real);
        execv(real, argv);
        return 2;
    }
    if (m == "libraw-failed-no-size") {
        const ResultHeader header{kResultMagic, kStatusLibRawFailed, 0, 0, 0};
        return WriteAll(kResultFd, &header, sizeof header) ? 0 : 1;
    }
    if (m == "wrong-magic" || m == "unknown-status") {
        const ResultHeader header{m == "wrong-magic" ? kResultMagic ^ 0x20u : kResultMagic, m == "wrong-magic" ? 0 : 7,
                                  width, height, 0};
        return WriteAll(kResultFd, &header, sizeof header) ? 0 : 1;
    }
    if (m == "core-dump") {
        // Written where the test clears it up, whatever this process's
        // limit was (the sanitizers' runtime sets it to 0).
        const char* folder = std::getenv("ZANDRITH_STAND_IN_FOLDER");
        const rlimit core{RLIM_INFINITY, RLIM_INFINITY};
        if (!folder || chdir(folder) != 0 || setrlimit(RLIMIT_CORE, &core) != 0) return 2;
        prctl(PR_SET_DUMPABLE, 1);
        signal(SIGQUIT, SIG_DFL);
        raise(SIGQUIT);
    }
    return 0;
}
