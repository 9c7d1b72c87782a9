#include "raw/cr3_decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "platform/os/shown_name.h"

extern char** environ;

namespace {

using namespace cr3_decoder;
using Clock = std::chrono::steady_clock;

std::atomic<const char*> gProgramForTesting{nullptr};
std::atomic<int64_t> gTimeLimitForTesting{0};
std::atomic<void (*)(const char*, pid_t)> gStepForTesting{nullptr};
std::atomic<void (*)()> gHoldReapingForTesting{nullptr};

void Step(const char* what, pid_t pid) {
    if (const auto step = gStepForTesting.load()) step(what, pid);
}

// Of what the process writes to its standard error, the note keeps this
// much; the rest is read and dropped, so that it never waits on a full pipe.
constexpr size_t kErrorTextKept = 4096;
// A decoder ended by a signal that stops a run, while the run itself has
// not stopped yet: the same stop may be on its way to the run (a service
// manager or batch system signals each process of a job in turn).
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr int64_t kBaseTimeLimitMs = 30000;
constexpr int64_t kTimeLimitMsPerMegapixel = 3000;

StatusCode Failed(RawImageContext& c, const std::string& note) {
    c.mLogNotes.push_back(note);
    return kStatusLibRawFailed;
}

// The system's reason, for a note: memory wants the memory error's code.
StatusCode StartFailed(RawImageContext& c, const char* what, int error) {
    if (IsMemoryError(error)) return kStatusOutOfMemory;
    c.mShortOfResources = c.mShortOfResources || error == EAGAIN || error == EMFILE || error == ENFILE;
    // A process that cannot be made for want of memory is ENOMEM; EAGAIN is
    // a limit on processes (the user's, or the system's).
    const std::string reason =
        error == EAGAIN ? "the limit on the number of processes was reached" : std::strerror(error);
    return Failed(c, std::string("the raw library's process could not be started (") + what + ": " + reason + ")");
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

// A pipe with both ends above the program's descriptors, its reading end
// non-blocking; false with errno (the ends made so far given all the same).
bool PipeAbove(int* readEnd, int* writeEnd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    *readEnd = Above(ends[0]);
    const int error = errno;
    *writeEnd = Above(ends[1]);
    if (*readEnd < 0) errno = error;
    return *readEnd >= 0 && *writeEnd >= 0 && fcntl(*readEnd, F_SETFL, O_NONBLOCK) == 0;
}

// What came back through the pipe: the header, then (when it says the
// decode succeeded, at the image's size) the samples, straight into mCfa;
// anything more is counted and dropped. `fetched`: the samples were read
// out of the decoder's memory instead.
struct Reception {
    ResultHeader header{};
    uint64_t got = 0;  // bytes, the header's first
    uint64_t expected = sizeof(ResultHeader);
    uint64_t beyond = 0;  // bytes past the answer
    bool fetched = false;
};

// The decoder the samples may be read from: its id, and its pidfd (-1: none).
struct Sender {
    pid_t pid;
    int pidfd;
};

// How a run of the program ended.
struct Ending {
    bool canceled = false;
    bool timedOut = false;
    bool known = true;  // false: reaped elsewhere, nothing tells how
    bool signaled = false;
    int code = 0;  // the exit status, or the signal
};

// Its whole process group: whatever it started ends with it. The group's
// leader is still unreaped whenever this is called, so its id is no one
// else's.
void KillGroup(pid_t pid) {
    if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
}

// Whether the decoder is to be ended now, for the first time: the job was
// canceled, or its time is up (which, noted in ending).
bool Due(Clock::time_point deadline, const RawImageContext& c, Ending& ending) {
    if (ending.canceled || ending.timedOut) return false;
    if (c.mContinue && !c.mContinue->load())
        ending.canceled = true;
    else if (Clock::now() >= deadline)
        ending.timedOut = true;
    return ending.canceled || ending.timedOut;
}

// A read of the decoder's memory, on a thread of its own: the kernel may
// hold a read for as long as the process read likes (a region it serves by
// a userfaultfd, or a mapping of a file system of its own) and nothing but
// that process's end releases it; the waiting thread ends it.
struct MemoryRead {
    pid_t pid;
    uint64_t address;
    uint8_t* to;
    uint64_t size;
    int done;  // an eventfd, counted once the read has ended
    bool whole = false;
};

// The read's thread needs little stack, and under a limit of the address
// space the default one (8 MiB) counts.
constexpr size_t kMemoryReadStack = size_t(256) << 10;

void* ReadMemory(void* data) {
    auto* r = static_cast<MemoryRead*>(data);
    uint64_t done = 0;
    while (done < r->size) {
        const iovec local{r->to + done, size_t(r->size - done)};
        const iovec remote{reinterpret_cast<void*>(uintptr_t(r->address + done)), size_t(r->size - done)};
        const ssize_t n = process_vm_readv(r->pid, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        done += uint64_t(n);
    }
    r->whole = done == r->size;
    const uint64_t one = 1;
    while (write(r->done, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// The samples read straight out of the decoder's memory, at the address its
// header gives, while it waits on the full pipe: one copy, where the pipe
// makes two through pages it takes fresh for each turn. The read is bounded
// as the wait is: a canceled job or the time limit ends the decoder, and
// its end the read. Only a decoder still running after the copy is known to
// have been the one read (once it has ended, its id may be another
// process's); false otherwise, where the system refuses the read or no
// thread starts for it, and the pipe serves.
bool Fetch(Sender from, uint64_t address, void* to, uint64_t size, Clock::time_point deadline, const RawImageContext& c,
           Ending& ending) {
    if (from.pidfd < 0 || address == 0) return false;
    Step("fetch", from.pid);
    const Descriptor done(eventfd(0, EFD_CLOEXEC));
    if (done.get() < 0) return false;
    MemoryRead read{from.pid, address, static_cast<uint8_t*>(to), size, done.get()};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, kMemoryReadStack) == 0 &&
                         pthread_create(&thread, &attributes, ReadMemory, &read) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    for (;;) {
        // Its group only while it is unreaped: reaped elsewhere, its id may
        // be another's.
        siginfo_t info = {};
        if (Due(deadline, c, ending) && waitid(P_PID, id_t(from.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            KillGroup(from.pid);
        pollfd ended{done.get(), POLLIN, 0};
        if (poll(&ended, 1, 50) == 1) break;
    }
    pthread_join(thread, nullptr);
    // Once the run has ended it, a read that came out whole may have been
    // of pages its exit left bare (a userfaultfd's region turns plain once
    // the descriptor closes), and the run has no use for its samples.
    // No user can tell (the run reports its stop or its limit either way): it
    // keeps the wait on to the decoder's end, in a window no test makes at will.
    if (!read.whole || ending.canceled || ending.timedOut) return false;
    pollfd ended{from.pidfd, POLLIN, 0};
    return poll(&ended, 1, 0) == 0;
}

// Reads what the pipe holds now; false once it has ended, or the samples
// were fetched.
bool Receive(int fd, RawImageContext& c, Reception& r, Sender from, Clock::time_point deadline, Ending& ending) {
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
        if (to == spill) {
            r.beyond += uint64_t(n);
            continue;
        }
        r.got += uint64_t(n);
        const ResultHeader& h = r.header;
        if (r.got == sizeof h && h.magic == kResultMagic && h.status == 0 && h.width == c.mSensorWidth &&
            h.height == c.mSensorHeight) {
            const uint64_t samples = uint64_t(c.mSensorWidth) * c.mSensorHeight * 2;
            r.expected += samples;
            if (Fetch(from, h.address, c.mCfa, samples, deadline, c, ending)) {
                r.got = r.expected;
                r.fetched = true;
                return false;
            }
        }
    }
}

// What the process writes to its standard error: the first bytes kept.
struct ErrorText {
    std::string kept;
    uint64_t dropped = 0;

    // Reads what the pipe holds now; false once it has ended.
    bool Take(int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n == 0) return false;
            if (n < 0) return errno == EINTR || errno == EAGAIN;
            const size_t keep = std::min(size_t(n), kErrorTextKept - kept.size());
            kept.append(buffer, keep);
            dropped += uint64_t(n) - keep;
        }
    }

    // One line: controls shown as spaces, lines joined by " / ", and what a
    // name would show escaped (bytes that are not UTF-8, C1 controls,
    // bidirectional formatting) shown so, never lost and never raw.
    std::string Note() const {
        std::string_view said = kept;
        uint64_t more = dropped;
        // A character the cut went through goes with the bytes dropped.
        if (dropped > 0) {
            const size_t cut = CutCharacter(said);
            said.remove_suffix(cut);
            more += cut;
        }
        std::string text;
        for (char ch : said) {
            const bool control = static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
            if (ch == '\n') {
                while (!text.empty() && text.back() == ' ') text.pop_back();
                if (!text.empty() && text.back() != '/') text += " / ";
            } else {
                text += control ? ' ' : ch;
            }
        }
        while (!text.empty() && (text.back() == ' ' || text.back() == '/')) text.pop_back();
        if (text.empty() && more == 0) return {};
        std::string note = "the raw library's process wrote: " + (text.empty() ? text : ShownName(text));
        if (more > 0) note += " (and " + std::to_string(more) + " bytes more)";
        return note;
    }

    // The first bytes of a character at the end of text, cut off after them.
    static size_t CutCharacter(std::string_view text) {
        size_t continuation = 0;
        while (continuation < 3 && continuation < text.size() &&
               (static_cast<uint8_t>(text[text.size() - 1 - continuation]) & 0xC0) == 0x80)
            ++continuation;
        if (continuation == text.size()) return 0;
        const uint8_t lead = static_cast<uint8_t>(text[text.size() - 1 - continuation]);
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        return length > continuation + 1 ? continuation + 1 : 0;
    }
};

// An ignored SIGCHLD (kept across exec from whatever started this program)
// has the kernel reap the decoder, and how it ended with it.
void KeepChildrenToReap() {
    struct sigaction now = {};
    if (sigaction(SIGCHLD, nullptr, &now) != 0) return;
    if (now.sa_handler != SIG_IGN && !(now.sa_flags & SA_NOCLDWAIT)) return;
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    sigaction(SIGCHLD, &deflt, nullptr);
}

// Starts the program over the file and the pipes' writing ends: its pid, or
// 0 with the error.
pid_t Spawn(const std::string& program, int input, int pipeWrite, int null, int errorWrite, const RawImageContext& c,
            int threads, int* error) {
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
    // What it says on standard error comes here, never to a terminal, which
    // could stop a process group not its own for writing to it.
    posix_spawn_file_actions_adddup2(&actions, null, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorWrite, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, kResultFd + 1);
    // A process group of its own, so that Ctrl-C reaches the run, which
    // cancels, not the decode, and so that a kill of the group takes what it
    // started; signals the worker blocks it takes.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    // The decode's buffers in the pages the system's setting gives: asked
    // for huge pages, a fresh process faulted its 100 MB of buffers at a
    // quarter of the rate of small ones where the host takes freed memory
    // back (docs/performance.md).
    std::vector<std::string> variables;
    const std::string threadsName = std::string(kThreadsVariable) + "=";
    for (char** v = environ; v && *v; ++v) {
        if (std::string_view(*v).starts_with(threadsName)) continue;
        variables.emplace_back(*v);
    }
    variables.push_back(threadsName + std::to_string(std::clamp(threads, 1, kMostThreads)));
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    *error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return *error == 0 ? pid : 0;
}

// The pipes a run reads and the pidfd it waits on.
struct Watched {
    int results, errors, pidfd;
};

// Takes in what the program sends until it has ended, or its samples were
// fetched and it was then killed, polling the job's flag and the clock: a
// canceled job stops it, and so does its time limit. It is left unreaped.
void WaitFor(pid_t pid, Watched fds, Clock::time_point deadline, RawImageContext& c, Reception& reception,
             ErrorText& text, Ending& ending) {
    bool results = true, errors = true;
    for (;;) {
        Step("look", pid);
        // Ended, and not yet reaped: its group is still its own.
        siginfo_t info = {};
        const bool ended =
            waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 ? info.si_pid == pid : errno != EINTR;
        if (ended) {
            Step("ended", pid);  // still unreaped
            ending.known = info.si_pid == pid;
            ending.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
            ending.code = ending.known ? info.si_status : 255;
            // What it sent before it ended is in the pipes; whatever it
            // started goes first, so that nothing more is added.
            if (ending.known) KillGroup(pid);
            // Nothing read out of its memory: it has ended, and its id may
            // be another's by the time it would be read.
            if (results) Receive(fds.results, c, reception, {pid, -1}, deadline, ending);
            if (errors) text.Take(fds.errors);
            return;
        }
        // Fetched and ended by the kill: nothing more is to come, and the
        // system frees its memory whether or not this waits.
        if (reception.fetched) {
            if (errors) text.Take(fds.errors);
            return;
        }
        if (Due(deadline, c, ending)) KillGroup(pid);
        if (results) {
            results = Receive(fds.results, c, reception, {pid, fds.pidfd}, deadline, ending);
            // Fetched: it waits on the pipe, for nothing more.
            if (reception.fetched) KillGroup(pid);
        }
        if (errors) errors = text.Take(fds.errors);
        if (reception.fetched) continue;  // to the look, not to its end
        pollfd waits[3] = {
            {results ? fds.results : -1, POLLIN, 0}, {errors ? fds.errors : -1, POLLIN, 0}, {fds.pidfd, POLLIN, 0}};
        // Without a pidfd (an older kernel), its end is seen by the turn.
        poll(waits, 3, fds.pidfd >= 0 ? 50 : 5);
    }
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

// The file's bytes into the memory file, at their offsets: only what the
// copy fetched (all LibRaw reads), the rest left zeros. The copy's other
// pages hold whatever the pool's pages held before, another photo's bytes or
// pixels, which a decoder a hostile file took over could send back as ours.
bool WriteFetched(int fd, const ByteView& file) {
    if (ftruncate(fd, off_t(file.Size())) != 0) return false;
    for (const auto& [offset, length] : file.FetchedParts())
        if (lseek(fd, off_t(offset), SEEK_SET) < 0 || !WriteAll(fd, file.Data() + offset, length)) return false;
    return true;
}

// Runs handed to reaping threads and not yet gone. Never destroyed: a
// reaping thread may outlive the statics at the program's exit.
struct Reapers {
    std::mutex lock;
    std::condition_variable gone;
    int pending = 0;
};
Reapers& PendingReaps() {
    static Reapers* const reapers = new Reapers;
    return *reapers;
}

void ReapingEnded() {
    Reapers& r = PendingReaps();
    std::lock_guard<std::mutex> hold(r.lock);
    if (--r.pending == 0) r.gone.notify_all();
}

void* ReapRun(void* data) {
    if (const auto hold = gHoldReapingForTesting.load()) hold();
    delete static_cast<Cr3DecoderRun*>(data);
    ReapingEnded();
    return nullptr;
}

}  // namespace

void ReapCr3DecoderBeside(std::unique_ptr<Cr3DecoderRun> run) {
    if (!run) return;
    {
        Reapers& r = PendingReaps();
        std::lock_guard<std::mutex> hold(r.lock);
        ++r.pending;
    }
    Cr3DecoderRun* const owned = run.release();  // the reaping's from here on
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_t thread;
        started = pthread_attr_setstacksize(&attributes, kMemoryReadStack) == 0 &&
                  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&thread, &attributes, ReapRun, owned) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) ReapRun(owned);
}

void WaitForCr3DecodersReaped() {
    Reapers& r = PendingReaps();
    std::unique_lock<std::mutex> hold(r.lock);
    r.gone.wait(hold, [&r] { return r.pending == 0; });
}

bool cr3_decoder::IsMemoryError(int error) { return error == ENOMEM || error == ENOSPC; }

int64_t cr3_decoder::TimeLimitMilliseconds(uint32_t width, uint32_t height) {
    if (const int64_t forTesting = gTimeLimitForTesting.load()) return forTesting;
    return kBaseTimeLimitMs + int64_t(uint64_t(width) * height * kTimeLimitMsPerMegapixel / 1000000);
}

void UseCr3DecoderProgramForTesting(const char* path) { gProgramForTesting.store(path); }
void LimitCr3DecoderTimeForTesting(int64_t milliseconds) { gTimeLimitForTesting.store(milliseconds); }
void WatchCr3DecoderStepsForTesting(void (*step)(const char*, pid_t)) { gStepForTesting.store(step); }
void HoldCr3DecoderReapingForTesting(void (*hold)()) { gHoldReapingForTesting.store(hold); }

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

Cr3DecoderRun::Cr3DecoderRun(RawImageContext& c, const ByteView& file, int threads) : mContext(c) {
    if (!c.mCfa || !file.Data() || file.Size() == 0) return;
    const Descriptor input(Above(memfd_create("zandrith-cr3-bytes", MFD_CLOEXEC)));
    if (input.get() < 0 || !WriteFetched(input.get(), file)) {
        Fail("memory file", errno);
        return;
    }
    // The samples come back through a pipe, read straight into mCfa: no
    // memory of the size of the image in between.
    int writeEnd = -1;
    bool made = PipeAbove(&mPipe, &writeEnd);
    const Descriptor pipeWrite(writeEnd);
    if (!made) {
        Fail("pipe", errno);
        return;
    }
    fcntl(mPipe, F_SETPIPE_SZ, 1 << 20);  // fewer turns; the default serves too
    Step("answer-pipe", -1);
    made = PipeAbove(&mErrors, &writeEnd);
    const Descriptor errorWrite(writeEnd);
    if (!made) {
        Fail("pipe", errno);
        return;
    }
    const Descriptor null(Above(open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (null.get() < 0) {
        Fail("/dev/null", errno);
        return;
    }

    KeepChildrenToReap();
    const char* forTesting = gProgramForTesting.load();
    const std::string program = forTesting ? std::string(forTesting) : Cr3DecoderPath();
    int error = 0;
    mPid = Spawn(program, input.get(), pipeWrite.get(), null.get(), errorWrite.get(), c, threads, &error);
    if (!mPid) {
        Fail(program.c_str(), error);
        return;
    }
    mStarted = Clock::now();
    mPidfd = Above(int(syscall(SYS_pidfd_open, mPid, 0)));  // close-on-exec, as every pidfd
    // The file and the pipes' writing ends are the program's alone now: its
    // end ends the pipes.
}

void Cr3DecoderRun::Fail(const char* what, int error) {
    mStartWhat = what;
    mStartError = error ? error : EINVAL;
}

// Kills the process and what it started, and reaps it.
void Cr3DecoderRun::Stop() {
    if (mPid <= 0) return;
    KillGroup(mPid);
    while (waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
    }
    mPid = -1;
}

Cr3DecoderRun::~Cr3DecoderRun() {
    Stop();
    for (int fd : {mPipe, mErrors, mPidfd})
        if (fd >= 0) close(fd);
}

StatusCode Cr3DecoderRun::Finish(Reaping reaping) {
    RawImageContext& c = mContext;
    if (!c.mCfa) return kStatusLibRawFailed;
    if (mStartError) return StartFailed(c, mStartWhat.c_str(), mStartError);
    if (mPid <= 0) return kStatusLibRawFailed;  // no bytes to decode
    Reception reception;
    ErrorText text;
    Ending ending;
    const Clock::time_point deadline =
        mStarted + std::chrono::milliseconds(TimeLimitMilliseconds(c.mSensorWidth, c.mSensorHeight));
    WaitFor(mPid, {mPipe, mErrors, mPidfd}, deadline, c, reception, text, ending);
    if (!ending.known) mPid = -1;  // its id may be another's by now
    // Only a decoder killed once fetched may still be freeing its memory;
    // one that ended by itself is reaped now, before the run waits on any
    // stop.
    if (reaping == Reaping::kLater && reception.fetched && mPid > 0)
        KillGroup(mPid);  // unreaped until the destructor: its id still its own
    else
        Stop();

    const ResultHeader& header = reception.header;
    // A decoder whose samples were fetched was ended here, as it waited.
    const bool fetched = reception.fetched;
    const bool whole = reception.got == reception.expected && reception.beyond == 0 && ending.known &&
                       (fetched || (!ending.signaled && ending.code == 0)) && !ending.canceled && !ending.timedOut;
    const auto stopping = [&c] { return c.mContinue && !c.mContinue->load(); };
    // A process that ended while the run is stopping ended by the stop.
    if (ending.canceled || (!whole && stopping())) return kStatusCanceled;
    if (!whole && ending.signaled && (ending.code == SIGTERM || ending.code == SIGINT || ending.code == SIGHUP)) {
        const Clock::time_point until = Clock::now() + kStopGrace;
        while (!stopping() && Clock::now() < until) usleep(10000);
        if (stopping()) return kStatusCanceled;
    }
    if (const std::string said = text.Note(); !said.empty()) c.mLogNotes.push_back(said);

    const std::string exit = "exit status " + std::to_string(ending.code);
    const std::string asked = std::to_string(c.mSensorWidth) + " × " + std::to_string(c.mSensorHeight);
    if (ending.timedOut)
        return Failed(c, "the raw library (LibRaw) took longer than " +
                             std::to_string(TimeLimitMilliseconds(c.mSensorWidth, c.mSensorHeight) / 1000) +
                             " s to decode; it was stopped");
    if (ending.signaled && !fetched)
        return Failed(c, "the raw library (LibRaw) stopped with " + SignalName(ending.code) + " while decoding");
    if (!ending.known) return Failed(c, "the raw library's process was reaped elsewhere: how it ended is not known");
    if (reception.got == 0) return Failed(c, "the raw library (LibRaw) ended without a result (" + exit + ")");
    if (reception.got < sizeof header)
        return Failed(c, "the raw library's answer was cut short: " + std::to_string(reception.got) + " of its " +
                             std::to_string(sizeof header) + " header bytes (" + exit + ")");
    if (header.magic != kResultMagic)
        return Failed(c, "the raw library's process answered with something other than a result (" + exit + ")");
    if (header.status != 0 && header.status != kStatusOutOfMemory && header.status != kStatusLibRawFailed)
        return Failed(c, "the raw library's answer has an unknown status " + std::to_string(header.status));
    // A failure's answer carries no image, so its size says nothing (out of
    // memory, the decoder may not know the size at all).
    if (header.status == 0 && (header.width != c.mSensorWidth || header.height != c.mSensorHeight))
        return Failed(c, "the raw library's answer is for an image of another size: " + std::to_string(header.width) +
                             " × " + std::to_string(header.height) + ", not " + asked);
    if (reception.got < reception.expected)
        return Failed(c, "the raw library's samples fell short by " +
                             std::to_string(reception.expected - reception.got) + " bytes (" + exit + ")");
    if (reception.beyond > 0)
        return Failed(c, "the raw library's process sent " + std::to_string(reception.beyond) +
                             " bytes past the end of its answer");
    if (ending.code != 0 && !fetched)
        return Failed(c, "the raw library's process ended with " + exit + " after its answer");
    return header.status;  // 0, or LibRaw's failure or want of memory
}
