// zandrith-cr3-decoder: LibRaw's decode of one CR3, in a process of its own,
// for the converter that starts it (raw/cr3_decoder_process.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/os/thread_budget.h"
#include "raw/cr3_decode.h"
#include "raw/cr3_decoder_confinement.h"
#include "raw/cr3_decoder_process.h"

using namespace cr3_decoder;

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

// The header, and out: nothing of this process is left to tidy.
[[noreturn]] void Answer(int32_t status, uint32_t width, uint32_t height) {
    const ResultHeader header{kResultMagic, status, width, height, 0};
    _exit(WriteAll(kResultFd, &header, sizeof header) ? 0 : 1);
}

// The threads asked for, at most kMostThreads; 1 under a limit of the
// address space, which the sizing of a job counts one thread of it in (a
// thread the runtime cannot start ends the process).
int DecodeThreads() {
    uint64_t threads = 1;
    const char* asked = std::getenv(kThreadsVariable);
    if (!asked || !ParseNumber(asked, uint64_t(kMostThreads), &threads) || threads < 1) return 1;
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) return 1;
    return int(threads);
}

#ifdef ZANDRITH_CR3_DECODER_ESCAPING
// The tests' build of this program: once confined, it tries what
// ZANDRITH_CR3_DECODER_ESCAPE names, as a fault in the decode might; or
// ends with the C library's fatal message ("fatal-message").
void Attempt(const char* how, pid_t parent) {
    const std::string_view escape(how);
    if (escape == "thread") {
        pthread_t thread;
        if (pthread_create(
                &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
            pthread_join(thread, nullptr);
    }
    if (escape.starts_with("open:")) close(open(how + 5, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (escape == "executable-memory" &&
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
        return;
    if (escape == "standard-output" && write(STDOUT_FILENO, "escaped\n", 8) < 0) return;
    if (escape == "run-a-program") execl("/bin/true", "true", nullptr);
    if (escape == "network") close(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (escape == "make-executable") {
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED || mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) return;
    }
    // getpid by another architecture's numbers: x32's (the x32 bit set),
    // and i386's through int 0x80, which clobbers r8 to r11 here.
    if (escape == "x32-call" && syscall(0x40000000L | SYS_getpid) != 0) return;
    if (escape == "i386-call") {
        long result = 20;  // i386's getpid
        asm volatile("int $0x80" : "+a"(result) : : "r8", "r9", "r10", "r11", "memory");
    }
    // Signal 0: harmless, should the filter let it through.
    if (escape == "signal-the-run" && syscall(SYS_tgkill, parent, parent, 0) != 0) return;
    if (escape == "fatal-message") {
        // A copy the C library's checked copy takes for one past its
        // buffer (told the buffer is half its size, so that nothing is
        // overwritten): "buffer overflow detected", then abort.
        char to[16];
        const char from[16] = "a little long";
        volatile size_t size = sizeof from, room = sizeof to / 2;
        __builtin___memcpy_chk(to, from, size, room);
        [[maybe_unused]] volatile char kept = to[0];
    }
}

// "team:" and an attempt: the attempt made on the second thread of the
// decode's team (the threads started before the filter), as a fault in a
// plane's decode would.
void TryToEscape(pid_t parent) {
    const char* how = std::getenv("ZANDRITH_CR3_DECODER_ESCAPE");
    if (!how) return;
    if (std::strncmp(how, "team:", 5) != 0) return Attempt(how, parent);
    using Parallel = void (*)(void (*)(void*), void*, unsigned, unsigned);
    const auto parallel = reinterpret_cast<Parallel>(dlsym(RTLD_DEFAULT, "GOMP_parallel"));
    static const auto threadNumber = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_thread_num"));
    static const char* onTeam = how + 5;
    static pid_t run = parent;
    if (!parallel || !threadNumber) return;
    parallel(
        [](void*) {
            if (threadNumber() == 1) Attempt(onTeam, run);
        },
        nullptr, 0, 0);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    uint64_t width = 0, height = 0, parent = 0;
    if (argc != 5 || std::strcmp(argv[1], "--decode") != 0 || !ParseNumber(argv[2], 0xffff, &width) ||
        !ParseNumber(argv[3], 0xffff, &height) || !ParseNumber(argv[4], uint64_t(INT_MAX), &parent)) {
        static const char kUsage[] = "zandrith-cr3-decoder: decodes CR3 raw data for zandrith, which starts it\n";
        [[maybe_unused]] const ssize_t shown = write(STDERR_FILENO, kUsage, sizeof kUsage - 1);
        _exit(2);
    }
    // Ends with the run that started it, should that end first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != pid_t(parent)) _exit(3);
    ShareMallocArenasUnderAddressSpaceLimit();
    // The decode's threads, started before the filter, which lets none
    // start after it. They allocate from one arena: the C library reads a
    // file of the system's when it first shrinks an arena of a thread's,
    // and the filter opens none.
    const int threads = DecodeThreads();
    if (threads > 1) mallopt(M_ARENA_MAX, 1);
    const int team = StartOpenMpTeam(threads);

    struct stat info;
    if (fstat(kInputFd, &info) != 0 || info.st_size <= 0) Answer(kStatusLibRawFailed, 0, 0);
    void* bytes = mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, kInputFd, 0);
    if (bytes == MAP_FAILED) Answer(errno == ENOMEM ? kStatusOutOfMemory : kStatusLibRawFailed, 0, 0);
    // The bytes are mapped: from here on the decode reaches nothing but
    // them, memory and its pipes. Never decoded unconfined.
    if (const int error = ConfineToDecoding(kResultFd)) {
        dprintf(STDERR_FILENO, "zandrith-cr3-decoder: the decode cannot be confined (%s)\n", std::strerror(error));
        _exit(4);
    }
#ifdef ZANDRITH_CR3_DECODER_ESCAPING
    TryToEscape(pid_t(parent));
#endif

    RawImageContext c;
    c.mSensorWidth = uint32_t(width);
    c.mSensorHeight = uint32_t(height);
    bool sent = false;
    const StatusCode status = DecodeCr3WithLibRaw(
        c, ByteView(static_cast<const uint8_t*>(bytes), uint64_t(info.st_size)),
        [&](const uint16_t* samples, uint64_t size) {
            // The run may read the samples at their address while this waits
            // on the full pipe, and then ends it.
            const ResultHeader header{kResultMagic, 0, uint32_t(width), uint32_t(height),
                                      uint64_t(reinterpret_cast<uintptr_t>(samples))};
            sent = true;
            // Sent: the run waits for the end of the process, and LibRaw's
            // buffers go with it faster than they are freed one by one.
            if (WriteAll(kResultFd, &header, sizeof header) && WriteAll(kResultFd, samples, size)) _exit(0);
            return kStatusLibRawFailed;
        },
        team > 1);
    // A send that was begun and failed: the answer cannot follow it. No one
    // reads this status: the pipe fails only once the run stopped reading it
    // (stopped, or out of time), and the run reports that instead.
    if (sent) _exit(1);
    Answer(status, uint32_t(width), uint32_t(height));
}
