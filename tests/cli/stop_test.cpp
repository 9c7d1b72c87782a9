// A stop (SIGTERM) is obeyed at once, whatever the run was started with: a
// mask that blocks it, or a standard error or output nobody reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/front_end.h"
#include "tests/app/scripted_engine.h"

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
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = RunZandrith(int(args.size()), argv.data(), config);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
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
    EXPECT_EQ(o.err, std::string(o.filled, '.') + "Canceling...\n");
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
    EXPECT_EQ(o.err, "Canceling...\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, Stopped,
                         ::testing::Values(StopCase{"started_with_term_blocked", {true, false, false}},
                                           StopCase{"standard_error_full_and_unread", {false, true, false}},
                                           StopCase{"both", {true, true, false}},
                                           StopCase{"standard_output_full_and_unread", {false, false, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
