// A stop (SIGTERM) is obeyed at once, whatever the run was started with: a
// mask that blocks it, or a standard error or output nobody reads. A stop is
// counted once however many signals its sender delivers, a person's second
// Ctrl-C still ends the run at once, and a stop the run was started with
// ignored stays ignored.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <pty.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/front_end.h"
#include "platform/os/memory_limits.h"
#include "app/job_processor_testing.h"
#include "app/stop_signals.h"
#include "platform/os/operation_queue.h"
#include "tests/app/scripted_engine.h"
#include "tests/support/children_of.h"
#include "tests/support/run_summary.h"

namespace {

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/zandrith-stop-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    std::string file(const std::string& name) const {
        const std::string p = mPath + "/" + name;
        std::ofstream(p) << "raw";
        return p;
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

struct StartedWith {
    bool termBlocked = false;
    // Standard error a pipe that is full and read by no one until the first
    // job has seen its cancel (or given up waiting for it).
    bool errorStalled = false;
    // Standard output (the log) so, likewise.
    bool outputStalled = false;
    // SIGTERM blocked and already pending when the run starts.
    bool termPending = false;
};

struct Outcome {
    int status = -1;
    std::string out, err;
    std::string firstJob;  // "canceled", or "not canceled" after 5 s
    size_t filled = 0;     // bytes in standard error's pipe before the run
    size_t outFilled = 0;  // and in standard output's
};

// The command run in this process with `args` and `config`, its status
// this process's own.
[[noreturn]] void ExitWithRun(std::vector<std::string> args, FrontEndConfig config) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = RunZandrith(int(args.size()), argv.data(), std::move(config));
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// In the child: the front end over the files with scripted stages, the
// first job's demosaic saying it started (`seen` + ".started"), then
// waiting for its cancel (5 s at most) and writing what it saw to `seen`.
[[noreturn]] void RunHere(const std::vector<std::string>& files, const std::string& configHome,
                          const std::string& seen) {
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    ScriptedEngine engine;
    EngineSeam seam = engine.seam();
    auto first = std::make_shared<std::atomic<bool>>(true);
    seam.DemosaicRawImage = [real = seam.DemosaicRawImage, first, seen](RawImageContext& c, int32_t method) {
        if (first->exchange(false)) {
            std::ofstream(seen + ".started") << "started";
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (c.mContinue && c.mContinue->load() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::ofstream(seen) << (c.mContinue && !c.mContinue->load() ? "canceled" : "not canceled");
        }
        return real(c, method);
    };
    QuietWorkerPlatform quiet;
    WorkerPlatform platform = quiet.platform();
    FrontEndConfig config;
    config.services.engine = &seam;
    config.services.workerPlatform = &platform;
    config.services.physicalCoreCount = [] { return 1; };
    config.services.libraries.initializeXmpToolkit = [] {};
    config.services.libraries.terminateXmpToolkit = [] {};
    config.services.libraries.initializeDngXmp = [](const char*) {};
    config.services.libraries.terminateDngXmp = [] {};
    std::vector<std::string> args = files;
    args.insert(args.begin(), "zandrith");
    ExitWithRun(args, config);
}

// A run of seven files, sent SIGTERM as its first file's demosaic starts.
Outcome StopARun(const StartedWith& start) {
    TempFolder dir;
    std::vector<std::string> files;
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) files.push_back(dir.file(std::string(name) + ".CR2"));
    const std::string config = dir.path() + "/config";
    const std::string seen = dir.path() + "/seen";
    Outcome o;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return o;
    // Full: the next write to it blocks.
    auto fill = [](int fd) {
        size_t filled = 0;
        fcntl(fd, F_SETPIPE_SZ, 4096);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        for (ssize_t n; (n = write(fd, filler.data(), filler.size())) > 0;) filled += size_t(n);
        fcntl(fd, F_SETFL, 0);
        return filled;
    };
    if (start.errorStalled) o.filled = fill(err[1]);
    if (start.outputStalled) o.outFilled = fill(out[1]);
    const pid_t child = fork();
    if (child == 0) {
        if (start.termBlocked) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            sigprocmask(SIG_BLOCK, &term, nullptr);
        }
        if (start.termPending) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            sigprocmask(SIG_BLOCK, &term, nullptr);
            kill(getpid(), SIGTERM);
        }
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        RunHere(files, config, seen);
    }
    close(out[1]);
    close(err[1]);
    bool sent = false, outOpen = true, errOpen = true;
    bool errRead = !start.errorStalled, outRead = !start.outputStalled;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < giveUp) {
        if (sent && !(errRead && outRead)) {
            // Read nothing of a stalled one until the first job knows.
            o.firstJob = Read(seen);
            errRead = outRead = !o.firstJob.empty();
        }
        pollfd fds[2] = {{out[0], short(outOpen && outRead ? POLLIN : 0), 0},
                         {err[0], short(errOpen && errRead ? POLLIN : 0), 0}};
        if (poll(fds, 2, 20) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? o.out : o.err).append(buffer, size_t(n));
            else
                (i == 0 ? outOpen : errOpen) = false;
        }
        if (!sent && start.termPending) sent = true;
        if (!sent && !Read(seen + ".started").empty()) {
            kill(child, SIGTERM);
            sent = true;
        }
    }
    if (outOpen || errOpen) kill(child, SIGKILL);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (o.firstJob.empty()) o.firstJob = Read(seen);
    return o;
}

struct StopCase {
    const char* name;
    StartedWith start;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// The running file ends with "Canceled.", the queued ones are dropped, and
// the run ends with status 1; the cancel reached the running job while the
// run had not yet said a word of it.
class Stopped : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stopped, CancelsEveryJobAtOnce) {
    const Outcome o = StopARun(GetParam().start);
    EXPECT_EQ(o.firstJob, "canceled");
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.out, std::string(o.outFilled, '.') +
                         "[T1] a.CR2: Loading RAW image...\n"
                         "[T1] a.CR2: RAW processing...\n"
                         "[T1] a.CR2: Canceled.\n");
    // The run's seven files, the running one among them.
    EXPECT_EQ(WithoutRunTime(o.err), std::string(o.filled, '.') + "Canceling...\n" + SummaryLine(0, 0, 7));
}

// A stop that comes before the first file is queued: no file converts (the
// first may be taken before the stop reaches the queue, and is canceled),
// and the run says it was stopped with status 1.
TEST(StoppedAtOnce, NoFileConvertsAndTheRunFails) {
    StartedWith start;
    start.termPending = true;
    const Outcome o = StopARun(start);
    EXPECT_EQ(o.firstJob, "");
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_TRUE(o.out.empty() || o.out == "[T1] a.CR2: Canceled.\n") << o.out;
    EXPECT_EQ(WithoutRunTime(o.err), "Canceling...\n" + SummaryLine(0, 0, 7));
}

INSTANTIATE_TEST_SUITE_P(Cases, Stopped,
                         ::testing::Values(StopCase{"started_with_term_blocked", {true, false, false}},
                                           StopCase{"standard_error_full_and_unread", {false, true, false}},
                                           StopCase{"both", {true, true, false}},
                                           StopCase{"standard_output_full_and_unread", {false, false, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The counting rule, as handlers see each signal: the same signal from the
// same sending process within the window is one stop; the terminal's keys
// (sent by the kernel, no sender) always count.
constexpr int64_t kMs = 1'000'000;
constexpr int kSame = StopCounter::kSameStop;

StopArrival Sent(pid_t sender, int signal, int64_t atNs, int code = SI_USER) { return {signal, code, sender, atNs}; }
StopArrival Typed(int64_t atNs) { return {SIGINT, SI_KERNEL, 0, atNs}; }

struct CountCase {
    const char* name;
    std::vector<StopArrival> arrivals;
    std::vector<int> counted;  // what arrive returns for each
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class StopCounting : public ::testing::TestWithParam<CountCase> {};

TEST_P(StopCounting, CountsASendersSignalsTogetherOnce) {
    StopCounter counter;
    std::vector<int> counted;
    for (const StopArrival& a : GetParam().arrivals) counted.push_back(counter.arrive(a));
    EXPECT_EQ(counted, GetParam().counted);
}

const int64_t kT = 5'000 * kMs;  // the handler's clock at the first
const int64_t kWindow = StopCounter::kSameStopWindowNs;
const int64_t kWrap = (int64_t(1) << 34) * kMs;  // the record's millisecond count wraps

INSTANTIATE_TEST_SUITE_P(
    Cases, StopCounting,
    ::testing::Values(
        CountCase{"program_then_group", {Sent(4242, SIGINT, kT), Sent(4242, SIGINT, kT + 20'000)}, {0, kSame}},
        CountCase{
            "term_to_program_then_group", {Sent(4242, SIGTERM, kT), Sent(4242, SIGTERM, kT + 20'000)}, {0, kSame}},
        CountCase{
            "queued_and_thread_directed",
            {Sent(7, SIGINT, kT, SI_QUEUE), Sent(7, SIGINT, kT + kMs, SI_QUEUE),
             Sent(7, SIGINT, kT + kWindow + 2 * kMs, SI_TKILL), Sent(7, SIGINT, kT + kWindow + 3 * kMs, SI_TKILL)},
            {0, kSame, 1, kSame}},
        CountCase{"second_handler_read_the_clock_first",
                  {Sent(4242, SIGINT, kT + 3 * kMs), Sent(4242, SIGINT, kT)},
                  {0, kSame}},
        CountCase{
            "just_within_the_window", {Sent(4242, SIGINT, kT), Sent(4242, SIGINT, kT + kWindow - kMs)}, {0, kSame}},
        CountCase{"the_window_apart", {Sent(4242, SIGINT, kT), Sent(4242, SIGINT, kT + kWindow)}, {0, 1}},
        CountCase{"the_window_apart_clock_read_out_of_order",
                  {Sent(4242, SIGINT, kT + kWindow), Sent(4242, SIGINT, kT)},
                  {0, 1}},
        CountCase{"across_the_wrap", {Sent(4242, SIGINT, kWrap - kMs), Sent(4242, SIGINT, kWrap + kMs)}, {0, kSame}},
        CountCase{"two_senders", {Sent(4242, SIGINT, kT), Sent(4243, SIGINT, kT + kMs)}, {0, 1}},
        CountCase{"two_signals", {Sent(4242, SIGTERM, kT), Sent(4242, SIGINT, kT + kMs)}, {0, 1}},
        CountCase{"ctrl_c_twice", {Typed(kT), Typed(kT + 300 * kMs)}, {0, 1}},
        CountCase{"ctrl_c_twice_at_once", {Typed(kT), Typed(kT)}, {0, 1}},
        CountCase{"no_sending_process", {Sent(0, SIGINT, kT), Sent(0, SIGINT, kT + kMs)}, {0, 1}},
        CountCase{"sent_by_the_kernel_with_a_pid",
                  {Sent(4242, SIGINT, kT, SI_KERNEL), Sent(4242, SIGINT, kT + kMs, SI_KERNEL)},
                  {0, 1}},
        CountCase{"kernel_then_a_process_of_that_pid",
                  {Sent(4242, SIGINT, kT, SI_KERNEL), Sent(4242, SIGINT, kT + kMs)},
                  {0, 1}},
        CountCase{"ctrl_c_then_the_pair",
                  {Typed(kT), Sent(4242, SIGINT, kT + kMs), Sent(4242, SIGINT, kT + 2 * kMs)},
                  {0, 1, kSame}},
        CountCase{"the_pair_then_ctrl_c",
                  {Sent(4242, SIGINT, kT), Sent(4242, SIGINT, kT), Typed(kT + 300 * kMs)},
                  {0, kSame, 1}},
        CountCase{"the_pair_then_the_sender_again",
                  {Sent(4242, SIGINT, kT), Sent(4242, SIGINT, kT + kMs), Sent(4242, SIGINT, kT + kWindow + kMs)},
                  {0, kSame, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Handlers on two threads at once, given one sender's pair: whichever comes
// first, exactly one counts.
TEST(StopCountingAtOnce, OneOfTwoHandlersCounts) {
    for (int round = 0; round < 2000; ++round) {
        StopCounter counter;
        std::atomic<int> ready{0};
        int results[2] = {};
        auto handler = [&](int i) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            results[i] = counter.arrive(Sent(4242, SIGINT, kT + i * kMs));
        };
        std::thread a(handler, 0), b(handler, 1);
        a.join();
        b.join();
        ASSERT_EQ(std::multiset<int>(results, results + 2), (std::multiset<int>{kSame, 0})) << "round " << round;
        ASSERT_EQ(counter.count(), 1);
    }
}

// ---- A watch that has ended.

volatile sig_atomic_t gCallersHandlerRan = 0;
void CallersHandler(int) { gCallersHandlerRan = 1; }

// A child that handles `signal` as given, starts and ends a watch, then
// raises it: its wait status.
int RaisedAfterAWatch(int signal, bool callersHandler) {
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction before = {};
        before.sa_handler = callersHandler ? CallersHandler : SIG_DFL;
        sigemptyset(&before.sa_mask);
        sigaction(signal, &before, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        { InterruptWatch watch(false); }
        raise(signal);
        _exit(gCallersHandlerRan ? 0 : 3);
    }
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Once the watch ends, each signal it took is handled as before it began:
// one left at its default ends the process again, one the caller handles
// reaches the caller's handler.
TEST(InterruptWatchEnded, GivesEachSignalBackAsItFoundIt) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        const int byDefault = RaisedAfterAWatch(signal, false);
        EXPECT_TRUE(WIFSIGNALED(byDefault) && WTERMSIG(byDefault) == signal) << "wait status " << byDefault;
        const int handled = RaisedAfterAWatch(signal, true);
        EXPECT_TRUE(WIFEXITED(handled) && WEXITSTATUS(handled) == 0) << "wait status " << handled;
    }
}

// ---- Stops taken from the program's start, before any watch.

struct FromStartCase {
    const char* name;
    int signal;
    bool ignoredAtStart, blockedAtStart;
    bool raisedBetweenCalls;  // between the two calls, as the program loads
    bool raisedAfterAWatch;   // once a first watch has ended
    bool taken;
};

void PrintTo(const FromStartCase& c, std::ostream* os) { *os << c.name; }

class TakenFromStart : public ::testing::TestWithParam<FromStartCase> {};

// A child takes the stops from its start twice (as the program's loading and
// its main do) and sends itself the signal where the case says, then makes a
// watch and says whether the watch holds a stop and woke for it: 10 both, 11
// neither, 12 only one, 13 the signal still pending before any watch. Killed
// by it, the stop was left to its default action.
TEST_P(TakenFromStart, HeldForTheWatchMadeLater) {
    const FromStartCase& c = GetParam();
    const pid_t pid = fork();
    if (pid == 0) {
        ::signal(c.signal, c.ignoredAtStart ? SIG_IGN : SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, c.signal);
        pthread_sigmask(c.blockedAtStart ? SIG_BLOCK : SIG_UNBLOCK, &only, nullptr);
        if (c.blockedAtStart) kill(getpid(), c.signal);  // pending as it starts
        TakeStopsFromStart();
        if (c.raisedBetweenCalls) kill(getpid(), c.signal);
        TakeStopsFromStart();
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, c.signal)) _exit(13);
        if (c.raisedAfterAWatch) {
            { InterruptWatch first(false); }
            kill(getpid(), c.signal);
        }
        InterruptWatch watch(false);
        pollfd wake{watch.fd(), POLLIN, 0};
        const bool woken = wake.fd >= 0 && poll(&wake, 1, 0) == 1;
        const bool taken = watch.takePending();
        _exit(taken && woken ? 10 : !taken && !woken ? 11 : 12);
    }
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.taken ? 10 : 11) << "12: the descriptor and the pending stop disagree";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakenFromStart,
    ::testing::Values(FromStartCase{"term_as_it_loads", SIGTERM, false, false, true, false, true},
                      FromStartCase{"hup_after_a_watch", SIGHUP, false, false, false, true, true},
                      FromStartCase{"term_blocked_and_pending", SIGTERM, false, true, false, false, true},
                      FromStartCase{"int_ignored_as_it_loads", SIGINT, true, false, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A watch that runs: each stop reaches it, whatever mask the program
// started with, and one ignored at the start stays ignored.

struct TakenCase {
    const char* name;
    int signal;
    bool ignoredAtStart, blockedAtStart, taken;
};

void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

class StopTaken : public ::testing::TestWithParam<TakenCase> {};

// A child starts a watch as given, sends itself the signal (delivered before
// kill returns: the child has one thread and the signal is unblocked), and
// says whether the watch holds a stop and its descriptor woke for it (what
// wakes the main loop): 12 where only one of them did. Killed by it, the
// watch missed it.
TEST_P(StopTaken, ByTheWatchOnlyWhenNotIgnoredAtStart) {
    const TakenCase& c = GetParam();
    const pid_t pid = fork();
    if (pid == 0) {
        ::signal(c.signal, c.ignoredAtStart ? SIG_IGN : SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, c.signal);
        pthread_sigmask(c.blockedAtStart ? SIG_BLOCK : SIG_UNBLOCK, &only, nullptr);
        InterruptWatch watch(false);
        kill(getpid(), c.signal);
        pollfd wake{watch.fd(), POLLIN, 0};
        const bool woken = wake.fd >= 0 && poll(&wake, 1, 0) == 1;
        const bool taken = watch.takePending();
        _exit(taken && woken ? 10 : !taken && !woken ? 11 : 12);
    }
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.taken ? 10 : 11) << "12: the descriptor and the pending stop disagree";
}

INSTANTIATE_TEST_SUITE_P(Cases, StopTaken,
                         ::testing::Values(TakenCase{"hup", SIGHUP, false, false, true},
                                           TakenCase{"int", SIGINT, false, false, true},
                                           TakenCase{"term", SIGTERM, false, false, true},
                                           TakenCase{"hup_blocked", SIGHUP, false, true, true},
                                           TakenCase{"int_blocked", SIGINT, false, true, true},
                                           TakenCase{"term_blocked", SIGTERM, false, true, true},
                                           TakenCase{"hup_ignored", SIGHUP, true, false, false},
                                           TakenCase{"int_ignored", SIGINT, true, false, false},
                                           TakenCase{"term_ignored", SIGTERM, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a second Ctrl-C ends the run at once: a second stop of another kind
// (a logout's SIGHUP, then the session's SIGTERM) lets the saves under way
// finish. The child stops itself twice and still ends as it chooses.
TEST(SecondStop, OtherThanCtrlCEndsNothingAtOnce) {
    const std::pair<int, int> pairs[] = {{SIGHUP, SIGTERM}, {SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGHUP}};
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        const pid_t pid = fork();
        if (pid == 0) {
            for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
            InterruptWatch watch(false);
            kill(getpid(), first);
            // Past the window in which one sender's repeat is the same stop.
            usleep(useconds_t(StopCounter::kSameStopWindowNs / 1000 + 50'000));
            kill(getpid(), second);
            _exit(watch.takePending() ? 10 : 11);
        }
        int status = -1;
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 10);
    }
}

// ---- Runs stopped from outside, held where the stop finds them.

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

void Mark(const std::string& path) { std::ofstream(path) << "x"; }

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The bits of a /proc/PID/status mask line ("SigIgn", "ShdPnd"...).
uint64_t Mask(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 16);
    return 0;
}

bool Has(uint64_t mask, int signal) { return (mask >> (signal - 1)) & 1; }

// Waits for `done` (a hang guard of 60 s); false when it never came.
bool WaitUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- The stop's own thread beside the main loop: each stop reaches both.

// The relay's wake as the stops' code calls it (these stand in for the C
// library's), so that a handler can be held just after its post until the
// relay has looked at the count: as when the woken relay runs at once on the
// core the handler ran on.
std::atomic<bool> gHoldNextPost{false};
std::atomic<int> gWaitsEntered{0};
std::atomic<int> gCancelsSeen{0};
using SemCall = int (*)(sem_t*);
const SemCall gRealPost = reinterpret_cast<SemCall>(dlsym(RTLD_NEXT, "sem_post"));
const SemCall gRealWait = reinterpret_cast<SemCall>(dlsym(RTLD_NEXT, "sem_wait"));

int64_t MonotonicNs() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct RelayCase {
    const char* name;
    int before;              // stops taken before the relay starts
    std::vector<int> stops;  // then each sent to the main thread, which empties the descriptor at once
    int cancels;             // the relay's cancels
    // The first stop's handler held after its wake until the relay has
    // canceled or gone back to its wait.
    bool wokenFirst = false;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class Relayed : public ::testing::TestWithParam<RelayCase> {};

// The relay thread asleep, not yet running: in the state a stop finds it.
bool RelayAsleep() {
    const std::string self = std::to_string(getpid());
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    bool asleep = false;
    for (dirent* task; (task = readdir(tasks));) {
        if (task->d_name[0] == '.' || self == task->d_name) continue;
        std::ifstream stat(std::string("/proc/self/task/") + task->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        asleep = close != std::string::npos && line.compare(close, 3, ") S") == 0;
    }
    closedir(tasks);
    return asleep;
}

// A child makes a watch and a relay, round after round: each stop is handed
// to the main thread, whose handler's wake it takes back at once as its loop
// does, before the relay's thread can run. The relay must cancel once, and
// the main loop see every stop: 10, or 20 + the round where the relay's
// cancels were not the case's, 80 + the round where the main loop missed
// one.
TEST_P(Relayed, CancelsOnceWhateverTheMainLoopTakes) {
    const RelayCase& c = GetParam();
    const pid_t pid = fork();
    if (pid == 0) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
        constexpr int kRounds = 40;
        for (int round = 0; round < kRounds; ++round) {
            InterruptWatch watch(false);
            std::mutex lock;
            std::condition_variable changed;
            int cancels = 0;
            for (int i = 0; i < c.before; ++i) kill(getpid(), SIGHUP);
            if (c.before > 0 && !watch.takePending()) _exit(80 + round);
            {
                StopRelay relay(watch, [&] {
                    gCancelsSeen.fetch_add(1);
                    std::lock_guard<std::mutex> hold(lock);
                    ++cancels;
                    changed.notify_all();
                });
                if (c.before == 0 && !WaitUntil(RelayAsleep)) _exit(79);
                for (size_t i = 0; i < c.stops.size(); ++i) {
                    gHoldNextPost.store(c.wokenFirst && i == 0);
                    // Each a stop of its own: the signals differ.
                    syscall(SYS_tgkill, getpid(), gettid(), c.stops[i]);
                    gHoldNextPost.store(false);
                    if (!watch.takePending()) _exit(80 + round);
                }
                std::unique_lock<std::mutex> held(lock);
                changed.wait_for(held, std::chrono::seconds(c.cancels > 0 ? 10 : 0),
                                 [&] { return cancels >= c.cancels; });
            }
            // The relay is gone: its count is final.
            if (cancels != c.cancels) _exit(20 + round);
        }
        _exit(10);
    }
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 10) << "20 + round: the relay's cancels; 80 + round: a stop the main loop missed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Relayed,
                         ::testing::Values(RelayCase{"none", 0, {}, 0}, RelayCase{"one", 0, {SIGTERM}, 1},
                                           RelayCase{"two_in_a_row", 0, {SIGTERM, SIGHUP}, 1},
                                           RelayCase{"woken_before_its_handler_returns", 0, {SIGTERM}, 1, true},
                                           RelayCase{"before_it_starts", 1, {}, 1},
                                           RelayCase{"before_it_starts_and_after", 1, {SIGTERM}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// In a child about to exec a run: the stops handled as in a terminal's
// foreground job, whatever this test was started with (a script's background
// job ignores SIGINT, and the run would keep it ignored).
void StopsAsInTheForeground() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
}

// A started program, its standard output and error read to their end
// meanwhile, standard input /dev/null.
class Child {
public:
    // `prepare` runs in the child before exec: async-signal-safe calls only.
    Child(std::vector<std::string> argv, const std::function<void()>& prepare = {},
          std::vector<std::string> environment = {}) {
        // Those given come first, and getenv finds them first.
        for (char** e = environ; *e; ++e) environment.push_back(*e);
        std::vector<char*> args, env;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (std::string& e : environment) env.push_back(e.data());
        env.push_back(nullptr);
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            StopsAsInTheForeground();
            if (prepare) prepare();
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        mReader = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
    }
    ~Child() {
        if (mPid > 0 && mStatus < 0) wait();
    }

    pid_t pid() const { return mPid; }
    bool ended() {
        int status = 0;
        if (mStatus < 0 && mPid > 0 && waitpid(mPid, &status, WNOHANG) == mPid) mStatus = Status(status);
        return mStatus >= 0;
    }
    // Its exit status, or 128 + the signal that ended it; killed after 60 s.
    int wait() {
        if (!WaitUntil([this] { return ended(); })) {
            kill(mPid, SIGKILL);
            int status = 0;
            waitpid(mPid, &status, 0);
            mStatus = Status(status);
        }
        if (mReader.joinable()) mReader.join();
        return mStatus;
    }
    std::string out() {
        std::lock_guard<std::mutex> lock(mLock);
        return mOut;
    }
    std::string err() {
        std::lock_guard<std::mutex> lock(mLock);
        return mErr;
    }

private:
    static int Status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
    void Read(int out, int err) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
            for (pollfd& f : fds) {
                if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[4096];
                const ssize_t n = read(f.fd, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mLock);
                    (&f == &fds[0] ? mOut : mErr).append(buffer, size_t(n));
                } else {
                    close(f.fd);
                    f.fd = -1;
                }
            }
        }
    }

    pid_t mPid = -1;
    int mStatus = -1;
    std::thread mReader;
    std::mutex mLock;
    std::string mOut, mErr;
};

// Seven files for the held run, and its state folder.
class HeldRunFolder {
public:
    HeldRunFolder() {
        for (const char* name : {"a", "b", "c", "d", "e", "f", "g"})
            mFiles.push_back(mDir.file(std::string(name) + ".CR2"));
        mkdir(state().c_str(), 0700);
    }
    std::string state() const { return mDir.path() + "/state"; }
    std::string marker(const std::string& name) const { return state() + "/" + name; }
    // The command line of the held run, after `before`.
    std::vector<std::string> command(std::vector<std::string> before = {}) const {
        before.push_back(HELD_RUN_EXECUTABLE);
        before.push_back(state());
        before.insert(before.end(), mFiles.begin(), mFiles.end());
        return before;
    }
    // The files whose jobs were held.
    std::set<std::string> held() const {
        std::set<std::string> names;
        DIR* dir = opendir(state().c_str());
        if (!dir) return names;
        const std::string suffix = ".held";
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.insert(name.substr(0, name.size() - suffix.size()));
        }
        closedir(dir);
        return names;
    }
    bool heldSawTheirCancel() const {
        const std::set<std::string> names = held();
        for (const std::string& name : names)
            if (!Exists(marker(name + ".canceled"))) return false;
        return !names.empty();
    }

private:
    TempFolder mDir;
    std::vector<std::string> mFiles;
};

// Each file's log lines, without the worker's tag and the name.
std::map<std::string, std::vector<std::string>> LinesByFile(const std::string& out) {
    std::map<std::string, std::vector<std::string>> files;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t tag = line.find("] "), name = line.find(": ");
        if (line.rfind("[T", 0) != 0 || tag == std::string::npos || name == std::string::npos || name < tag) {
            files["(not a log line)"].push_back(line);
            continue;
        }
        files[line.substr(tag + 2, name - tag - 2)].push_back(line.substr(name + 2));
    }
    return files;
}

// The held files end with "Canceled.", the queued ones are dropped without
// a word, the run says "Canceling..." once and ends with status 1.
void ExpectOneStop(const HeldRunFolder& run, int status, const std::string& out, const std::string& err) {
    EXPECT_EQ(status, kExitFailure) << out << err;
    const std::set<std::string> held = run.held();
    EXPECT_EQ(held.size(), 2u);
    std::map<std::string, std::vector<std::string>> expected;
    for (const std::string& name : held) expected[name] = {"Loading RAW image...", "RAW processing...", "Canceled."};
    EXPECT_EQ(LinesByFile(out), expected) << out;
    EXPECT_EQ(Count(err, "Canceling...\n"), 1u) << err;
    // Every one of the seven canceled, the dropped ones too.
    EXPECT_EQ(SummaryOf(err), SummaryLine(0, 0, 7)) << err;
}

enum class Sender {
    kTogether,  // group_stop: the program, then at once its group
    kApart,     // group_stop: the group once the first has been taken
    kTimeout,   // timeout itself, its time up
    kKillGroup  // one kill to the run's process group
};

struct SenderCase {
    const char* name;
    Sender sender;
    const char* signal;
};

void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.name; }

class StoppedByOneSender : public ::testing::TestWithParam<SenderCase> {};

TEST_P(StoppedByOneSender, CancelsTheRunningFilesOnce) {
    const SenderCase& c = GetParam();
    const char* timeout = "/usr/bin/timeout";
    if (c.sender == Sender::kTimeout && !Exists(timeout)) GTEST_SKIP() << "no " << timeout;
    const int signal = std::string(c.signal) == "INT" ? SIGINT : SIGTERM;
    HeldRunFolder run;
    const std::string ready = run.marker("ready"), release = run.marker("release");
    std::vector<std::string> command;
    std::function<void()> prepare;
    switch (c.sender) {
        case Sender::kTogether:
        case Sender::kApart:
            command = run.command({GROUP_STOP_EXECUTABLE, c.sender == Sender::kApart ? "apart" : "together", c.signal,
                                   ready, run.marker("sent")});
            break;
        case Sender::kTimeout: command = run.command({timeout, "--preserve-status", "-s", c.signal, "600"}); break;
        case Sender::kKillGroup:
            command = run.command();
            prepare = [] { setpgid(0, 0); };
            break;
    }
    Child child(command, prepare);
    ASSERT_TRUE(WaitUntil([&] { return Exists(ready) || child.ended(); }));
    // SIGALRM is timeout's own timer running out.
    if (c.sender == Sender::kTimeout) kill(child.pid(), SIGALRM);
    if (c.sender == Sender::kKillGroup) kill(-child.pid(), signal);
    // The held jobs go on once the cancel has reached them, and the sender
    // that can say so has sent its last.
    const bool saysSent = c.sender == Sender::kTogether || c.sender == Sender::kApart;
    WaitUntil([&] { return (run.heldSawTheirCancel() && (!saysSent || Exists(run.marker("sent")))) || child.ended(); });
    Mark(release);
    const int status = child.wait();
    ExpectOneStop(run, status, child.out(), child.err());
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedByOneSender,
                         ::testing::Values(SenderCase{"int_to_program_and_group", Sender::kTogether, "INT"},
                                           SenderCase{"int_to_group_after_the_first_was_taken", Sender::kApart, "INT"},
                                           SenderCase{"term_to_group_after_the_first_was_taken", Sender::kApart,
                                                      "TERM"},
                                           SenderCase{"timeout_int", Sender::kTimeout, "INT"},
                                           SenderCase{"timeout_term", Sender::kTimeout, "TERM"},
                                           SenderCase{"kill_int_to_the_process_group", Sender::kKillGroup, "INT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The real program, its stages and writer unscripted, stopped as timeout
// stops it while it converts the first of three files: each file that
// started ends canceled or saved, and only a saved one left a DNG; no
// temporary file is left.
TEST(StoppedByOneSenderForReal, LeavesOnlyTheDngsSaved) {
    if (!Exists(ZANDRITH_SAMPLE_CR2)) GTEST_SKIP() << "no " << ZANDRITH_SAMPLE_CR2;
    TempFolder dir;
    const std::string in = dir.path() + "/in";
    mkdir(in.c_str(), 0700);
    ASSERT_EQ(
        std::system((std::string(CR2_FIXTURE_EXECUTABLE) + " --body 'EOS 6D' '" + in + "/a.CR2' >/dev/null").c_str()),
        0);
    for (const char* copy : {"b", "c"})
        ASSERT_EQ(std::system(("cp '" + in + "/a.CR2' '" + in + "/" + copy + ".CR2'").c_str()), 0);
    const std::string started = dir.path() + "/started", sent = dir.path() + "/sent";
    Child child({GROUP_STOP_EXECUTABLE, "apart", "INT", started, sent, ZANDRITH_EXECUTABLE, in}, {},
                {"XDG_CONFIG_HOME=" + dir.path() + "/config"});
    ASSERT_TRUE(
        WaitUntil([&] { return child.out().find("Loading RAW image...") != std::string::npos || child.ended(); }));
    Mark(started);
    const int status = child.wait();
    const std::string out = child.out();
    std::set<std::string> saved;
    for (const auto& [name, lines] : LinesByFile(out)) {
        ASSERT_FALSE(lines.empty());
        const std::string& last = lines.back();
        EXPECT_TRUE(last == "Canceled." || last.rfind("Success. Saved to ", 0) == 0) << name << ": " << last;
        if (last != "Canceled.") saved.insert(name.substr(0, name.size() - 4) + ".dng");
    }
    EXPECT_EQ(status, saved.size() == 3 ? kExitSuccess : kExitFailure) << out << child.err();
    std::set<std::string> written;
    DIR* listing = opendir(in.c_str());
    ASSERT_NE(listing, nullptr);
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name.find(".CR2") == std::string::npos) written.insert(name);
    }
    closedir(listing);
    EXPECT_EQ(written, saved) << out;
}

// A person's second Ctrl-C, typed on the run's terminal (the kernel sends
// both), ends the run at once with status 130: the held files never get to
// say they were canceled.
TEST(CtrlCTwice, EndsTheRunAtOnce) {
    HeldRunFolder run;
    std::vector<std::string> command = run.command();
    std::vector<char*> args;
    for (std::string& a : command) args.push_back(a.data());
    args.push_back(nullptr);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        StopsAsInTheForeground();
        execv(args[0], args.data());
        _exit(127);
    }
    std::string shown;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) shown.append(buffer, size_t(n));
    });
    int status = -1;
    auto ended = [&] { return waitpid(child, &status, WNOHANG) == child; };
    bool gone = false;
    ASSERT_TRUE(WaitUntil([&] { return Exists(run.marker("ready")) || (gone = ended()); }));
    if (!gone) {
        const char interrupt = 3;  // the terminal's VINTR, Ctrl-C
        ASSERT_EQ(write(terminal, &interrupt, 1), 1);
        EXPECT_TRUE(WaitUntil([&] { return run.heldSawTheirCancel() || (gone = ended()); }));
        if (!gone) {
            ASSERT_EQ(write(terminal, &interrupt, 1), 1);
            // A second press that did not end it: its jobs go on after a while.
            if (!WaitUntil([&] { return (gone = ended()); })) Mark(run.marker("release"));
        }
    }
    if (!gone) waitpid(child, &status, 0);
    reader.join();
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitInterrupted) << status << "\n" << shown;
    EXPECT_EQ(Count(shown, "Canceled."), 0u) << shown;
}

// The run's children that share its memory.
std::vector<pid_t> SharingItsMemory(pid_t run) {
    std::vector<pid_t> sharing;
    for (const pid_t pid : ChildrenOf(run))
        if (syscall(SYS_kcmp, run, pid, KCMP_VM, 0, 0) == 0) sharing.push_back(pid);
    return sharing;
}

// A second SIGINT ends the run without waiting for its memory to be freed:
// with the run's main thread held at its end by a tracer (a stand-in for the
// kernel's slow freeing of a large run), a child sharing that memory is
// there to let it go, and the run ends with status 130 once released.
TEST(CtrlCTwice, EndsBeforeItsMemoryIsLetGo) {
    HeldRunFolder run;
    std::vector<std::string> command = run.command();
    std::vector<char*> args;
    for (std::string& a : command) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StopsAsInTheForeground();
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = -1;
    bool gone = false;
    auto ended = [&] { return waitpid(child, &status, WNOHANG) == child; };
    EXPECT_TRUE(WaitUntil([&] { return Exists(run.marker("ready")) || (gone = ended()); }));
    if (!gone) {
        kill(child, SIGINT);
        EXPECT_TRUE(WaitUntil([&] { return run.heldSawTheirCancel() || (gone = ended()); }));
    }
    if (gone) {
        ADD_FAILURE() << "the run ended before its second stop: " << status;
        return;
    }
    const bool traced = ptrace(PTRACE_SEIZE, child, nullptr, PTRACE_O_TRACEEXIT) == 0;
    EXPECT_TRUE(traced) << std::strerror(errno);
    // From another process: the same sender's again at once is the same stop.
    const pid_t sender = fork();
    if (sender == 0) _exit(kill(child, SIGINT) == 0 ? 0 : 1);
    waitpid(sender, nullptr, 0);
    bool heldAtItsEnd = false;
    std::vector<pid_t> sharing;
    while (waitpid(child, &status, __WALL) == child && WIFSTOPPED(status)) {
        int passed = 0;
        if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) {
            heldAtItsEnd = true;
            sharing = SharingItsMemory(child);
        } else if (status >> 16 == 0) {
            passed = WSTOPSIG(status);  // a signal on its way, passed on
        }
        ptrace(PTRACE_CONT, child, nullptr, passed);
    }
    if (!traced) Mark(run.marker("release"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitInterrupted) << status;
    EXPECT_TRUE(heldAtItsEnd);
    EXPECT_EQ(sharing.size(), 1u) << "a child sharing the run's memory lets it go";
}

// Built with a sanitizer, the command ends as a process does (the
// sanitizers report at exit).
#if defined(ZANDRITH_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A memory cgroup of the test's own with a hard limit (root only), or why
// not; removed when done.
class LimitedGroup {
public:
    LimitedGroup() {
        const std::string name = "zandrith-finished-" + std::to_string(getpid());
        struct Try {
            const char* folder;
            const char* limitFile;
        };
        for (const Try t :
             {Try{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"}, Try{"/sys/fs/cgroup", "memory.max"}}) {
            const std::string path = std::string(t.folder) + "/" + name;
            if (mkdir(path.c_str(), 0755) != 0) continue;
            if (Write(path + "/" + t.limitFile, std::to_string(uint64_t(8) << 30))) {
                mPath = path;
                return;
            }
            rmdir(path.c_str());
        }
        mWhyNot = "no memory cgroup can be made here";
    }
    ~LimitedGroup() {
        if (!mPath.empty()) rmdir(mPath.c_str());
    }
    LimitedGroup(const LimitedGroup&) = delete;
    LimitedGroup& operator=(const LimitedGroup&) = delete;
    const std::string& whyNot() const { return mWhyNot; }
    // Moves the calling process into the group.
    bool Join() const { return Write(mPath + "/cgroup.procs", std::to_string(getpid())); }

private:
    static bool Write(const std::string& file, const std::string& text) {
        const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool whole = write(fd, text.data(), text.size()) == ssize_t(text.size());
        close(fd);
        return whole;
    }
    std::string mPath, mWhyNot;
};

// A run that converts its files ends without waiting for its memory to be
// freed: a child of it outlives it to let that memory go. Under a memory
// cgroup's limit it frees the memory first, leaving none: a run started
// after it in the group finds the room. Run beneath a process that adopts
// what the run leaves, which counts them.
TEST(FinishedRun, EndsBeforeItsMemoryIsLetGoWhereNoLimitNeedsIt) {
    const bool limitedAlready = MemoryCgroupMayBind(ReadRunLimits());
    TempFolder dir;
    const std::string in = dir.path() + "/in";
    mkdir(in.c_str(), 0700);
    ASSERT_EQ(
        std::system((std::string(CR2_FIXTURE_EXECUTABLE) + " --body 'EOS 6D' '" + in + "/a.CR2' >/dev/null").c_str()),
        0);
    const std::string config = "XDG_CONFIG_HOME=" + dir.path() + "/config";
    std::string skipped;
    for (const bool inGroup : {false, true}) {
        SCOPED_TRACE(inGroup ? "in a memory cgroup with a limit" : "where nothing limits its memory");
        if (!inGroup && limitedAlready) {
            skipped += "a memory cgroup limits this run; ";
            continue;
        }
        std::unique_ptr<LimitedGroup> group;
        if (inGroup) {
            group = std::make_unique<LimitedGroup>();
            if (!group->whyNot().empty()) {
                skipped += group->whyNot() + "; ";
                continue;
            }
        }
        std::remove((in + "/a.dng").c_str());
        const pid_t reaper = fork();
        ASSERT_GE(reaper, 0);
        if (reaper == 0) {
            if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(100);
            const pid_t run = fork();
            if (run == 0) {
                if (group && !group->Join()) _exit(126);
                const int null = open("/dev/null", O_RDWR);
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
                putenv(const_cast<char*>(config.c_str()));
                execl(ZANDRITH_EXECUTABLE, ZANDRITH_EXECUTABLE, in.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            if (run < 0 || waitpid(run, &status, 0) != run) _exit(101);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != kExitSuccess) _exit(102);
            int left = 0;
            while (wait(nullptr) > 0) ++left;
            _exit(left);
        }
        int status = 0;
        ASSERT_EQ(waitpid(reaper, &status, 0), reaper);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_LT(WEXITSTATUS(status), 100) << "the run did not convert its file: " << WEXITSTATUS(status);
        EXPECT_EQ(WEXITSTATUS(status), inGroup || kSanitized ? 0 : 1) << "children the run left to free its memory";
        EXPECT_TRUE(Exists(in + "/a.dng"));
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A stop the run was started with ignored stays ignored (nohup's SIGHUP, the
// SIGINT and SIGQUIT a shell keeps from its background jobs): sent, it
// changes nothing. One only blocked is obeyed.
struct StartCase {
    const char* name;
    std::vector<int> ignored, blocked, sent;
    bool stops;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartedWithStops : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartedWithStops, IgnoredStayIgnoredBlockedAreObeyed) {
    const StartCase& c = GetParam();
    HeldRunFolder run;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : c.blocked) sigaddset(&blocked, signal);
    const std::vector<int> ignored = c.ignored;
    Child child(run.command(), [&] {
        for (int signal : ignored) ::signal(signal, SIG_IGN);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
    });
    ASSERT_TRUE(WaitUntil([&] { return Exists(run.marker("ready")) || child.ended(); }));
    // What the system says of the run's handling of each, its jobs running.
    const uint64_t ignoring = Mask(child.pid(), "SigIgn"), catching = Mask(child.pid(), "SigCgt");
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
        const bool ignoredAtStart = std::count(ignored.begin(), ignored.end(), signal) > 0;
        EXPECT_EQ(Has(ignoring, signal), ignoredAtStart) << strsignal(signal);
        EXPECT_EQ(Has(catching, signal), !ignoredAtStart) << strsignal(signal);
    }
    // Each sent once the one before has left the pending signals.
    for (int signal : c.sent) {
        kill(child.pid(), signal);
        WaitUntil([&] { return !Has(Mask(child.pid(), "ShdPnd"), signal) || child.ended(); });
    }
    if (c.stops) WaitUntil([&] { return run.heldSawTheirCancel() || child.ended(); });
    Mark(run.marker("release"));
    const int status = child.wait();
    if (c.stops) {
        ExpectOneStop(run, status, child.out(), child.err());
    } else {
        EXPECT_EQ(status, kExitSuccess) << child.out() << child.err();
        EXPECT_EQ(Count(child.out(), ": Success. Saved to "), 7u) << child.out();
        EXPECT_EQ(Count(child.err(), "Canceling..."), 0u) << child.err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartedWithStops,
    ::testing::Values(StartCase{"hup_and_int_ignored", {SIGHUP, SIGINT}, {}, {SIGHUP, SIGINT}, false},
                      StartCase{
                          "hup_and_int_ignored_term_stops", {SIGHUP, SIGINT}, {}, {SIGHUP, SIGINT, SIGTERM}, true},
                      StartCase{"all_three_ignored", {SIGHUP, SIGINT, SIGTERM}, {}, {SIGHUP, SIGINT, SIGTERM}, false},
                      StartCase{"int_ignored_and_blocked", {SIGINT}, {SIGINT}, {SIGINT}, false},
                      StartCase{"int_blocked", {}, {SIGINT}, {SIGINT}, true},
                      StartCase{"hup_blocked", {}, {SIGHUP, SIGTERM}, {SIGHUP}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Outside the namespace, in place of the C library's for the stops' code.
extern "C" int sem_post(sem_t* sem) {
    const int waits = gWaitsEntered.load(), cancels = gCancelsSeen.load();
    const int posted = gRealPost(sem);
    if (gHoldNextPost.exchange(false)) {
        // In the handler: atomics and the clock only. A hang guard of 10 s.
        const int64_t giveUp = MonotonicNs() + 10'000'000'000;
        while (gWaitsEntered.load() == waits && gCancelsSeen.load() == cancels && MonotonicNs() < giveUp) {
        }
    }
    return posted;
}

extern "C" int sem_wait(sem_t* sem) {
    gWaitsEntered.fetch_add(1);
    return gRealWait(sem);
}

namespace {
// ---- A file put back to be tried again alone as the stop comes.

// The flag a's first try ran by, its worker's: cleared once a stop's cancel
// reaches it.
std::atomic<const std::atomic<bool>*> gRetryGoesOn{nullptr};
thread_local bool tQueuedAgain = false;

void AwaitRetryCancel(const std::string& state) {
    Mark(state + "/retrying");
    WaitUntil([] {
        const std::atomic<bool>* goesOn = gRetryGoesOn.load();
        return goesOn && !goesOn->load();
    });
}

// In the child: the front end over a, b and c two at once; a runs out of
// memory beside b (held in its stages until canceled) and is to be tried
// again alone, its worker held until the stop's cancel reaches it: before
// it is queued again, or once it is.
[[noreturn]] void RunRetrying(const std::vector<std::string>& files, const std::string& state, bool queued) {
    setenv("XDG_CONFIG_HOME", (state + "/config").c_str(), 1);
    ScriptedEngine engine;
    static thread_local char input[256];
    engine.script().hook = [](const std::string& stage, const std::string& name) {
        if (stage == "LoadRawImage") std::snprintf(input, sizeof input, "%s", name.c_str());
    };
    EngineSeam seam = engine.seam();
    auto firstTry = std::make_shared<std::atomic<bool>>(true);
    seam.DemosaicRawImage = [real = seam.DemosaicRawImage, firstTry, state](RawImageContext& c, int32_t method) {
        const std::string name(input);
        if (name == "a.CR2" && firstTry->exchange(false)) {
            WaitUntil([&] { return Exists(state + "/b.held"); });
            gRetryGoesOn = c.mContinue;
            return StatusCode(kStatusOutOfMemory);
        }
        if (name == "b.CR2") {
            Mark(state + "/b.held");
            WaitUntil([&] { return c.mContinue && !c.mContinue->load(); });
        }
        return real(c, method);
    };
    static std::string held;
    held = state;
    JobProcessorSeam retry;
    retry.context = &queued;
    retry.beforeQueuedAgain = [](void* context, const Operation&) {
        if (*static_cast<bool*>(context))
            tQueuedAgain = true;
        else
            AwaitRetryCancel(held);
    };
    SetJobProcessorSeamForTesting(&retry);
    QuietWorkerPlatform quiet;
    WorkerPlatform platform = quiet.platform();
    platform.releasePowerAssertion = [release = platform.releasePowerAssertion](uint32_t id) {
        if (tQueuedAgain) {
            tQueuedAgain = false;
            AwaitRetryCancel(held);
        }
        if (release) release(id);
    };
    FrontEndConfig config;
    config.services.engine = &seam;
    config.services.workerPlatform = &platform;
    config.services.physicalCoreCount = [] { return 2; };
    config.services.runLimits = [] { return RunLimits(); };
    config.services.libraries.initializeXmpToolkit = [] {};
    config.services.libraries.terminateXmpToolkit = [] {};
    config.services.libraries.initializeDngXmp = [](const char*) {};
    config.services.libraries.terminateDngXmp = [] {};
    std::vector<std::string> args = {"zandrith", "--set", "batchImagesOneByOne=NO"};
    args.insert(args.end(), files.begin(), files.end());
    ExitWithRun(args, config);
}

// The command stopped (SIGTERM) while a file put back to be tried again
// alone is on its way to the queue, or in it with no worker free: that file
// ends with its "Canceled." line, as b beside it does, and c, never begun,
// is dropped without a word.
TEST(StoppedRetrying, EndsTheFileToBeTriedAgainWithItsLine) {
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "queued again, no worker free" : "before it is queued again");
        TempFolder dir;
        std::vector<std::string> files;
        for (const char* name : {"a", "b", "c"}) files.push_back(dir.file(std::string(name) + ".CR2"));
        const std::string state = dir.path();
        const std::string out = state + "/out", err = state + "/err";
        gRetryGoesOn = nullptr;
        const pid_t child = fork();
        if (child == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            RunRetrying(files, state, queued);
        }
        const bool retrying =
            WaitUntil([&] { return Exists(state + "/retrying") || waitpid(child, nullptr, WNOHANG); });
        kill(child, SIGTERM);
        int status = 0;
        if (!WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_TRUE(retrying) << Read(out) << Read(err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailure) << status;
        const std::string log = Read(out);
        std::map<std::string, std::vector<std::string>> lines = LinesByFile(log);
        ASSERT_FALSE(lines["a.CR2"].empty()) << log;
        EXPECT_EQ(Count(log, "a.CR2: memory ran out beside the other files converting; it is tried again alone"), 1u)
            << log;
        EXPECT_EQ(lines["a.CR2"].back(), "Canceled.") << log;
        EXPECT_EQ(Count(log, "a.CR2: Canceled."), 1u) << log;
        EXPECT_EQ(lines["b.CR2"].back(), "Canceled.") << log;
        EXPECT_EQ(lines.count("c.CR2"), 0u) << log;
    }
}

}  // namespace
