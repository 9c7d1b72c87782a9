#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <regex>
#include <set>
#include <thread>

#include <libraw/libraw.h>

#include "app/settings_keys.h"
#include "app/worker_platform.h"
#include "app/status_causes.h"
#include "app/usage_text.h"
#include "cli/front_end.h"
#include "core/version.h"
#include "platform/os/user_defaults.h"
#include "platform/os/user_defaults_testing.h"
#include "platform/xmp/xmp_error.h"
#include "tests/app/scripted_engine.h"
#include "tests/support/as_user.h"
#include "tests/support/run_summary.h"

namespace {

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/zandrith-cli-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    // A file, with the folders it needs.
    std::string file(const std::string& name) const {
        const std::string p = mPath + "/" + name;
        for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1))
            mkdir(p.substr(0, slash).c_str(), 0755);
        std::ofstream(p) << "raw";
        return p;
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

struct ChildSetup {
    // XDG_CONFIG_HOME of the child; a fresh folder when empty.
    std::string configHome;
    StageScript script;
    bool failXmp = false;
    bool errOnTerminal = false;
    // Standard input a pseudo-terminal (else /dev/null), and what is typed
    // there once "[y/N] " shows on standard error; nullopt ends the input.
    bool inOnTerminal = false;
    std::optional<std::string> typed;
    // The physical cores the application sees; 0: the machine's.
    int cores = 0;
    // The system's checks of the save folder (else none), and the child run
    // as an unprivileged user when the test runs as root, so that modes
    // count; that user's groups besides its own.
    bool saveChecks = false;
    bool asNobody = false;
    std::vector<gid_t> groups;
    // Sees the output so far; may signal the child. Returns nothing.
    std::function<void(pid_t, const std::string& out, const std::string& err)> watch;
    // The settings store's seam in the child.
    const UserDefaultsSeam* settingsSeam = nullptr;
    // The child's current folder (else this process's), removed once the
    // child is in it when `folderRemoved`.
    std::string folder;
    bool folderRemoved = false;
    // Runs in the child as the application launches: the settings are read,
    // no reset has been done.
    std::function<void()> atLaunch;
    // Runs in the child after the run, given the settings it ran with.
    std::function<void(const UserDefaults&)> afterRun;
};

std::string ReadTextOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// In a forked child: the front end with scripted stages, as the user the
// setup asks for; ends the child with the run's exit status.
[[noreturn]] void RunFrontEndHere(const std::vector<std::string>& args, const ChildSetup& setup,
                                  const std::string& configHome) {
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    if (!setup.folder.empty() &&
        (chdir(setup.folder.c_str()) != 0 || (setup.folderRemoved && rmdir(setup.folder.c_str()) != 0)))
        _exit(98);
    if (setup.asNobody && !BecomeUnprivilegedUser(setup.groups)) _exit(99);
    if (setup.settingsSeam) SetUserDefaultsSeamForTesting(setup.settingsSeam);
    ScriptedEngine engine(setup.script);
    const EngineSeam seam = engine.seam();
    QuietWorkerPlatform quiet;
    WorkerPlatform platform = quiet.platform();
    if (setup.saveChecks) {
        platform.saveFolderProblem = SystemWorkerPlatform().saveFolderProblem;
        platform.saveFailureReason = SystemWorkerPlatform().saveFailureReason;
    }
    FrontEndConfig config;
    std::unique_ptr<UserDefaults> defaults;
    if (setup.afterRun) {
        defaults = std::make_unique<UserDefaults>(UserDefaults::StandardPath());
        config.services.defaults = defaults.get();
    }
    config.services.engine = &seam;
    config.services.workerPlatform = &platform;
    if (setup.cores > 0) config.services.physicalCoreCount = [n = setup.cores] { return n; };
    config.services.libraries.initializeXmpToolkit = [fail = setup.failXmp, atLaunch = setup.atLaunch] {
        if (atLaunch) atLaunch();
        if (fail) throw XMP_Error(-3, "no XMP core");
    };
    config.services.libraries.terminateXmpToolkit = [] {};
    config.services.libraries.initializeDngXmp = [](const char*) {};
    config.services.libraries.terminateDngXmp = [] {};
    std::vector<char*> argv;
    std::vector<std::string> storage = args;
    storage.insert(storage.begin(), "zandrith");
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = RunZandrith(static_cast<int>(storage.size()), argv.data(), config);
    if (setup.afterRun) setup.afterRun(*defaults);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// Runs the front end in a forked child with scripted stages; its standard
// output is a pipe, its standard error a pipe or a pseudo-terminal.
Outcome RunFrontEnd(const std::vector<std::string>& args, ChildSetup setup) {
    TempFolder freshConfig;
    const std::string configHome = setup.configHome.empty() ? freshConfig.path() : setup.configHome;
    int out[2], err[2];
    if (pipe(out) != 0) return {};
    if (setup.errOnTerminal) {
        if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) return {};
    } else if (pipe(err) != 0) {
        return {};
    }
    int in[2] = {-1, -1};  // terminal side, program side
    if (setup.inOnTerminal && openpty(&in[0], &in[1], nullptr, nullptr, nullptr) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (setup.inOnTerminal) {
            dup2(in[1], STDIN_FILENO);
            for (int fd : in) close(fd);
        } else {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            close(null);
        }
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        RunFrontEndHere(args, setup, configHome);
    }
    close(out[1]);
    close(err[1]);
    if (in[1] >= 0) close(in[1]);
    Outcome result;
    bool prompted = false;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        struct pollfd fds[2] = {{out[0], static_cast<short>(outOpen ? POLLIN : 0), 0},
                                {err[0], static_cast<short>(errOpen ? POLLIN : 0), 0}};
        if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            else
                (i == 0 ? outOpen : errOpen) = false;  // end, or EIO from a closed terminal
        }
        if (setup.inOnTerminal && !prompted && result.err.find("[y/N] ") != std::string::npos) {
            prompted = true;
            if (setup.typed) {
                const ssize_t ignored = write(in[0], setup.typed->data(), setup.typed->size());
                (void)ignored;
            } else {
                close(in[0]);
                in[0] = -1;
            }
        }
        if (setup.watch) setup.watch(pid, result.out, result.err);
    }
    if (in[0] >= 0) close(in[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Runs the front end in a forked child for each run at once: every child
// starts, then all are let go together. Each run's setup names its
// configuration folder; standard output and error go to files, standard
// input is /dev/null.
std::vector<Outcome> RunFrontEndsAtOnce(const std::vector<std::pair<std::vector<std::string>, ChildSetup>>& runs) {
    TempFolder logs;
    int go[2];
    if (pipe(go) != 0) return {};
    std::vector<pid_t> pids;
    for (size_t i = 0; i < runs.size(); ++i) {
        const std::string log = logs.path() + "/" + std::to_string(i);
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            const int out = open((log + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int err = open((log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (out < 0 || err < 0 || null < 0) _exit(98);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            dup2(null, STDIN_FILENO);
            char start;
            if (read(go[0], &start, 1) != 0) _exit(97);  // until the parent lets go
            RunFrontEndHere(runs[i].first, runs[i].second, runs[i].second.configHome);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < pids.size(); ++i) {
        Outcome o;
        int status = 0;
        if (pids[i] > 0) waitpid(pids[i], &status, 0);
        o.status = pids[i] <= 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        for (const auto& [name, text] : {std::pair{".out", &o.out}, std::pair{".err", &o.err}}) {
            std::ifstream in(logs.path() + "/" + std::to_string(i) + name, std::ios::binary);
            std::stringstream all;
            all << in.rdbuf();
            *text = all.str();
        }
        outcomes.push_back(o);
    }
    return outcomes;
}

std::string WithoutTimes(const std::string& text) {
    static const std::regex time("\\(\\d+\\.\\d\\ds total\\)");
    return std::regex_replace(text, time, "(Xs total)");
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(FrontEndTest, ExitStatusFollowsTheResultLines) {
    TempFolder dir;
    const std::vector<std::string> files = {dir.file("a.CR2"), dir.file("b.CR2"), dir.file("c.CR2")};

    const Outcome ok = RunFrontEnd(files, {});
    EXPECT_EQ(ok.status, kExitSuccess) << ok.err;
    EXPECT_EQ(Count(ok.out, ": Success. Saved to "), 3u);
    EXPECT_EQ(WithoutRunTime(ok.err), SummaryLine(3, 0, 0));

    ChildSetup oneFails;
    oneFails.script.results["LoadRawImage"] = kStatusUnsupportedModel;
    oneFails.script.onlyInput = "b.CR2";
    const Outcome failed = RunFrontEnd(files, oneFails);
    EXPECT_EQ(failed.status, kExitFailure);
    EXPECT_EQ(Count(failed.out, ": Success. Saved to "), 2u);
    EXPECT_NE(failed.err.find("[T1] b.CR2: ERROR: Unsupported model or file format (err=-1030).\n"), std::string::npos);

    // An argument that cannot be read fails the run once the others are done.
    const Outcome missing = RunFrontEnd({files[0], dir.file("x") + ".missing"}, {});
    EXPECT_EQ(missing.status, kExitFailure);
    EXPECT_EQ(Count(missing.out, ": Success. Saved to "), 1u);
}

TEST(FrontEndTest, AnInterruptCancelsLikeTheCancelButton) {
    for (int signal : {SIGINT, SIGTERM}) {
        TempFolder dir;
        const std::vector<std::string> files = {dir.file("a.CR2"), dir.file("b.CR2"), dir.file("c.CR2")};
        ChildSetup slow;
        slow.script.hook = [](const std::string& stage, const std::string&) {
            if (stage == "DemosaicRawImage") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        };
        bool sent = false;
        slow.watch = [&](pid_t child, const std::string& out, const std::string&) {
            if (!sent && out.find("a.CR2: RAW processing") != std::string::npos) {
                kill(child, signal);
                sent = true;
            }
        };
        const Outcome o = RunFrontEnd(files, slow);
        EXPECT_EQ(o.status, kExitFailure) << signal;
        // b and c were dropped from the queue.
        EXPECT_EQ(WithoutRunTime(o.err), "Canceling...\n" + SummaryLine(0, 0, 3)) << signal;
        EXPECT_EQ(o.out,
                  "[T1] a.CR2: Loading RAW image...\n"
                  "[T1] a.CR2: RAW processing...\n"
                  "[T1] a.CR2: Canceled.\n")
            << signal;
    }
}

TEST(FrontEndTest, ASecondCtrlCExitsAtOnceWith130) {
    TempFolder dir;
    ChildSetup stuck;
    stuck.script.hook = [](const std::string& stage, const std::string&) {
        if (stage == "DemosaicRawImage") std::this_thread::sleep_for(std::chrono::seconds(30));
    };
    int sent = 0;
    stuck.watch = [&](pid_t child, const std::string& out, const std::string& err) {
        if (sent == 0 && out.find("RAW processing") != std::string::npos) {
            kill(child, SIGINT);
            sent = 1;
        } else if (sent == 1 && err.find("Canceling...") != std::string::npos) {
            // From another process: one process's SIGINTs close together
            // are one stop.
            if (const pid_t other = fork(); other == 0) {
                kill(child, SIGINT);
                _exit(0);
            } else if (other > 0) {
                waitpid(other, nullptr, 0);
            }
            sent = 2;
        }
    };
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = RunFrontEnd({dir.file("a.CR2")}, stuck);
    EXPECT_EQ(o.status, kExitInterrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(FrontEndTest, StatusLineOnlyOnATerminalAndTheSameLogEitherWay) {
    TempFolder dir;
    const std::vector<std::string> files = {dir.file("a.CR2"), dir.file("b.CR2")};
    ChildSetup paced;
    paced.script.hook = [](const std::string&, const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    };
    const Outcome plain = RunFrontEnd(files, paced);
    paced.errOnTerminal = true;
    const Outcome terminal = RunFrontEnd(files, paced);

    EXPECT_EQ(plain.status, kExitSuccess);
    EXPECT_EQ(terminal.status, kExitSuccess);
    EXPECT_EQ(WithoutRunTime(plain.err), SummaryLine(2, 0, 0));
    // The terminal ends a line with "\r\n".
    const std::string err = std::regex_replace(terminal.err, std::regex("\r\n"), "\n");
    const std::string status = BeforeSummary(err);
    EXPECT_NE(status.find("Processing image 1 of 2..."), std::string::npos);
    EXPECT_NE(status.find("Processing image 2 of 2..."), std::string::npos);
    EXPECT_NE(status.find("%"), std::string::npos);
    EXPECT_NE(status.find("\r\x1b[K"), std::string::npos);
    EXPECT_EQ(status.find('\n'), std::string::npos);  // redrawn in place
    // The summary on a line of its own, the status line cleared before it.
    EXPECT_TRUE(status.ends_with("\r\x1b[K")) << terminal.err;
    EXPECT_EQ(SummaryOf(err), SummaryLine(2, 0, 0)) << terminal.err;
    EXPECT_EQ(WithoutTimes(plain.out), WithoutTimes(terminal.out));
    EXPECT_EQ(Count(plain.out, "\n"), 18u);  // nine lines a job with the registered defaults
}

// What a terminal shows of `text` once written: "\r" goes back to the
// line's start, "\x1b[K" clears to its end, "\n" starts a new line.
std::string Screen(const std::string& text) {
    std::string shown, line;
    size_t column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            column = 0;
        } else if (text[i] == '\n') {
            shown += line + "\n";
            line.clear();
            column = 0;
        } else if (text.compare(i, 3, "\x1b[K") == 0) {
            line.resize(column);
            i += 2;
        } else {
            if (column < line.size())
                line[column] = text[i];
            else
                line.push_back(text[i]);
            ++column;
        }
    }
    return shown + line;
}

// Three files, the second failing: its cause and error lines go to standard
// error, whole lines clear of the status line, and the run ends there with
// its summary; --quiet leaves standard output empty and draws no status
// line, --timing's times still shown.
TEST(FrontEndTest, FailuresAreOnStandardErrorAndTheRunEndsWithItsSummary) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool errOnTerminal;
    };
    const Case cases[] = {
        {"plain", {}, false},
        {"quiet", {"--quiet"}, false},
        {"a terminal", {}, true},
        {"quiet on a terminal", {"-q"}, true},
        {"quiet with times", {"-q", "--timing"}, false},
    };
    const std::string failure = "[T1] b.CR2: " + StatusCause(kStatusUnsupportedModel) +
                                "\n[T1] b.CR2: ERROR: Unsupported model or file format (err=-1030).\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        std::vector<std::string> args = c.options;
        for (const char* name : {"a.CR2", "b.CR2", "c.CR2"}) args.push_back(dir.file(name));
        ChildSetup setup;
        setup.script.results["LoadRawImage"] = kStatusUnsupportedModel;
        setup.script.onlyInput = "b.CR2";
        setup.errOnTerminal = c.errOnTerminal;
        setup.script.hook = [](const std::string&, const std::string&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        };
        const Outcome o = RunFrontEnd(args, setup);
        EXPECT_EQ(o.status, kExitFailure);
        const bool quiet = c.options.size() > 0 && c.options[0] != "--timing";
        if (quiet) {
            EXPECT_EQ(o.out, "");
        } else {
            // Nine lines a file converted; of b only its first.
            EXPECT_EQ(Count(o.out, "\n"), 19u) << o.out;
            EXPECT_EQ(Count(o.out, "[T1] b.CR2: "), 1u) << o.out;
            EXPECT_NE(o.out.find("[T1] b.CR2: Loading RAW image...\n"), std::string::npos) << o.out;
        }
        const std::string err = std::regex_replace(o.err, std::regex("\r\n"), "\n");
        if (!c.errOnTerminal) {
            // The times, where asked for, beside the failure and the summary.
            std::string rest;
            size_t times = 0;
            std::istringstream lines(err);
            for (std::string line; std::getline(lines, line);)
                (line.find(": time of ") != std::string::npos ? ++times : (rest += line + "\n", times));
            EXPECT_EQ(times, c.options.size() == 2 ? 25u : 0u) << err;
            EXPECT_EQ(WithoutRunTime(rest), failure + SummaryLine(2, 1, 0));
        } else if (quiet) {
            EXPECT_EQ(WithoutRunTime(err), failure + SummaryLine(2, 1, 0));
        } else {
            EXPECT_NE(err.find("Processing image 3 of 3..."), std::string::npos) << err;
            EXPECT_EQ(WithoutRunTime(Screen(err)), failure + SummaryLine(2, 1, 0)) << err;
        }
    }
}

// What -q leaves out beside the log: how many files run at once and the
// sequence number a reset set again; a stored value the run cannot use is
// still named.
TEST(FrontEndTest, QuietLeavesOnlyWhatWentWrong) {
    TempFolder dir, config;
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    mkdir((config.path() + "/zandrith").c_str(), 0700);
    const std::string warning = "zandrith: the settings file " + settingsFile +
                                ", line 2: saveToOptions_saveToLocation=3 cannot be used (it must be one of 0 "
                                "(beside), 1 (subfolder) or 2 (folder)); the default 0 is used instead\n";
    const std::string files[] = {dir.file("a.CR2"), dir.file("b.CR2")};
    struct Case {
        std::vector<std::string> args;
        std::string loud;  // what standard error says between them without -q
    };
    const Case cases[] = {
        {{"--set", "batchImagesOneByOne=NO", files[0], files[1]}, "zandrith: up to 2 files at once"},
        {{"--reset", "naming", files[0], files[1]},
         "zandrith: the sequence number starts again at 1 (fileNameOptions_sequenceStart)\n"},
    };
    for (const Case& c : cases) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(c.args[0] + (quiet ? " -q" : ""));
            std::ofstream(settingsFile) << "fileNameOptions_sequenceStart=4\nsaveToOptions_saveToLocation=3\n";
            ChildSetup setup;
            setup.configHome = config.path();
            setup.cores = 2;
            std::vector<std::string> args = c.args;
            if (quiet) args.insert(args.begin(), "-q");
            const Outcome o = RunFrontEnd(args, setup);
            EXPECT_EQ(o.status, kExitSuccess) << o.err;
            EXPECT_EQ(o.out.empty(), quiet) << o.out;
            // The stored value's warning first, the summary last.
            const std::string err = WithoutRunTime(o.err), summary = SummaryLine(2, 0, 0);
            ASSERT_TRUE(err.starts_with(warning) && err.ends_with(summary)) << err;
            const std::string between = err.substr(warning.size(), err.size() - warning.size() - summary.size());
            if (quiet) {
                EXPECT_EQ(between, "");
            } else {
                EXPECT_TRUE(between.starts_with(c.loud)) << between;
            }
        }
    }
}

TEST(FrontEndTest, TimingListsEachJobsStagesOnStandardErrorOnly) {
    TempFolder dir;
    const std::vector<std::string> files = {dir.file("a.CR2"), dir.file("b.CR2"), dir.file("c.CR2")};
    ChildSetup setup;
    setup.script.results["DemosaicRawImage"] = kStatusUnsupportedModel;
    setup.script.onlyInput = "b.CR2";
    const Outcome plain = RunFrontEnd(files, setup);
    std::vector<std::string> timedArgs = files;
    timedArgs.insert(timedArgs.begin(), "--timing");
    const Outcome timed = RunFrontEnd(timedArgs, setup);

    EXPECT_EQ(timed.status, plain.status);
    EXPECT_EQ(timed.status, kExitFailure);
    EXPECT_EQ(WithoutTimes(timed.out), WithoutTimes(plain.out));
    EXPECT_EQ(WithoutRunTime(plain.err), "[T1] b.CR2: " + StatusCause(kStatusUnsupportedModel) +
                                             "\n[T1] b.CR2: ERROR: Unsupported model or file format (err=-1030).\n" +
                                             SummaryLine(2, 1, 0));

    // Each job's lines come together, in the order its stages ran.
    const std::vector<std::string> whole = {"loading",
                                            "demosaic",
                                            "lens correction",
                                            "float planes",
                                            "gamma and colour differences",
                                            "luminance noise reduction 1",
                                            "colour noise reduction",
                                            "sharpening",
                                            "luminance noise reduction 2",
                                            "back to RGB",
                                            "output bit depth",
                                            "saving"};
    const std::map<std::string, std::vector<std::string>> expected = {
        {"a.CR2", whole}, {"b.CR2", {"loading", "demosaic"}}, {"c.CR2", whole}};
    std::map<std::string, std::vector<std::string>> seen;
    std::string previous;
    static const std::regex line("\\[T\\d+\\] (\\w\\.CR2): time of ([a-zA-Z0-9 ]+): \\d+\\.\\d{3} s");
    // The times, and besides them what the run says without --timing.
    std::string untimed;
    std::istringstream err(timed.err);
    for (std::string text; std::getline(err, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            untimed += text + "\n";
            continue;
        }
        if (m[1] != previous) {
            EXPECT_EQ(seen.count(m[1]), 0u) << "split block: " << text;
        }
        previous = m[1];
        seen[m[1]].push_back(m[2]);
    }
    EXPECT_EQ(seen, expected) << timed.err;
    EXPECT_EQ(WithoutRunTime(untimed), WithoutRunTime(plain.err));
}

// Two files of one name in two folders, converted at once when there are two
// workers: one fails in demosaicing while the other is still running; each
// result line is followed by its own job's times.
TEST(FrontEndTest, TimingKeepsTheTimesOfSameNamedJobsApart) {
    TempFolder dir;
    const std::vector<std::string> files = {"--timing", "--set", "batchImagesOneByOne=NO", dir.file("x/a.CR2"),
                                            dir.file("y/a.CR2")};
    struct Pairing {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::thread::id> loaded;
        bool failed = false;
    };
    auto pairing = std::make_shared<Pairing>();
    ChildSetup setup;
    setup.cores = 2;
    setup.script.hook = [pairing](const std::string& stage, const std::string&) {
        using namespace std::chrono_literals;
        std::unique_lock<std::mutex> lock(pairing->lock);
        const std::thread::id self = std::this_thread::get_id();
        if (stage == "LoadRawImage") {
            pairing->loaded.push_back(self);
            pairing->changed.notify_all();
            pairing->changed.wait_for(lock, 5s, [&] { return pairing->loaded.size() >= 2; });
        } else if (stage == "DemosaicRawImage" && !pairing->failed &&
                   self == *std::max_element(pairing->loaded.begin(), pairing->loaded.end())) {
            pairing->failed = true;
            throw std::runtime_error("scripted failure");
        } else if (stage == "BuildAndWriteDng") {
            // Still running when the other job's failure is shown.
            lock.unlock();
            std::this_thread::sleep_for(300ms);
        }
    };
    const Outcome o = RunFrontEnd(files, setup);
    EXPECT_EQ(o.status, kExitFailure);

    // Result lines by worker, the success on standard output and the error
    // on standard error, then each worker's block of times.
    static const std::regex result("(\\[T\\d+\\]) [xy]/a\\.CR2: (Success|ERROR).*");
    std::map<std::string, std::string> outcomes;
    std::istringstream out(o.out);
    for (std::string text; std::getline(out, text);) {
        std::smatch m;
        if (std::regex_match(text, m, result)) outcomes[m[1]] += m[2];
    }
    static const std::regex time("(\\[T\\d+\\]) [xy]/a\\.CR2: time of ([a-zA-Z0-9 ]+): \\d+\\.\\d{3} s");
    // The failed job's cause and error lines.
    static const std::regex failure("(\\[T\\d+\\]) [xy]/a\\.CR2: (ERROR: )?.*");
    std::vector<std::pair<std::string, std::vector<std::string>>> blocks;
    EXPECT_EQ(SummaryOf(o.err), SummaryLine(1, 1, 0)) << o.err;
    std::istringstream err(BeforeSummary(o.err));
    std::string text0;
    std::getline(err, text0);  // the run's first line: how many files at once
    EXPECT_EQ(text0.rfind("zandrith: up to 2 files at once (", 0), 0u) << text0;
    for (std::string text; std::getline(err, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, time)) {
            ASSERT_TRUE(std::regex_match(text, m, failure)) << text;
            if (m[2].matched) outcomes[m[1]] += "ERROR";
            continue;
        }
        if (m[2] == "loading") blocks.push_back({m[1], {}});
        ASSERT_FALSE(blocks.empty()) << o.err;
        EXPECT_EQ(blocks.back().first, m[1]) << o.err;
        blocks.back().second.push_back(m[2]);
    }
    ASSERT_EQ(blocks.size(), 2u) << o.err;
    int failures = 0;
    for (const auto& [worker, stages] : blocks) {
        const std::string& outcome = outcomes[worker];
        if (stages.size() == 2) {
            ++failures;
            EXPECT_EQ(stages, (std::vector<std::string>{"loading", "demosaic"}));
            EXPECT_NE(outcome.find("ERROR"), std::string::npos) << worker << "\n" << o.out;
        } else {
            ASSERT_EQ(stages.size(), 12u) << o.err;
            EXPECT_EQ(stages.back(), "saving");
            EXPECT_NE(outcome.find("Success"), std::string::npos) << worker << "\n" << o.out;
        }
    }
    EXPECT_EQ(failures, 1) << o.err;
}

// Files of one name from two cards: every line of each, its times too,
// names it with its folder, so the one that failed is known; a name of its
// own stays as it is.
TEST(FrontEndTest, SameNamedFilesAreToldApartInEveryLine) {
    TempFolder dir;
    ChildSetup setup;
    setup.script.results["DemosaicRawImage"] = kStatusUnsupportedModel;
    setup.script.onlyInput = "card2/IMG_0001.CR2";
    const Outcome o = RunFrontEnd(
        {"--timing", dir.file("card1/IMG_0001.CR2"), dir.file("card2/IMG_0001.CR2"), dir.file("card2/IMG_0002.CR2")},
        setup);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_NE(o.err.find("[T1] card2/IMG_0001.CR2: ERROR: Unsupported model or file format (err=-1030).\n"),
              std::string::npos)
        << o.err;
    // Lines on standard output; times, and the failure's lines, on standard
    // error; by name.
    using Counts = std::map<std::string, size_t>;
    Counts lines, times, failures;
    static const std::regex line("\\[T1\\] ([^:]+): (time of )?.*");
    for (const std::string* text : {&o.out, &o.err}) {
        std::istringstream in(text == &o.err ? BeforeSummary(*text) : *text);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            ++(text == &o.out ? lines : m[2].matched ? times : failures)[m[1]];
        }
    }
    EXPECT_EQ(lines, (Counts{{"card1/IMG_0001.CR2", 9}, {"card2/IMG_0001.CR2", 2}, {"IMG_0002.CR2", 9}})) << o.out;
    EXPECT_EQ(failures, (Counts{{"card2/IMG_0001.CR2", 2}})) << o.err;
    EXPECT_EQ(times, (Counts{{"card1/IMG_0001.CR2", 12}, {"card2/IMG_0001.CR2", 2}, {"IMG_0002.CR2", 12}})) << o.err;
}

TEST(FrontEndTest, XmpFailureAtStartUpEndsWithItsMessage) {
    TempFolder dir;
    ChildSetup broken;
    broken.failXmp = true;
    const Outcome o = RunFrontEnd({dir.file("a.CR2")}, broken);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.err, "XMP toolkit error -3: no XMP core\n");
    EXPECT_EQ(o.out, "");
}

// The installed command, as a process of its own, with its settings in
// `configHome` (a fresh folder when empty) and further environment changes
// (nullopt: unset).
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
Outcome RunCommand(const std::vector<std::string>& args, const std::string& configHome = {}, const EnvChanges& env = {},
                   const std::string& program = ZANDRITH_EXECUTABLE) {
    TempFolder freshConfig;
    const std::string home = configHome.empty() ? freshConfig.path() : configHome;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        alarm(120);  // a run that hangs ends as killed by SIGALRM
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        for (const auto& [name, value] : env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Outcome o;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) o.out.append(buffer, n);
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) o.err.append(buffer, n);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

TEST(CommandTest, UsageErrorsGiveStatusTwoWithTheUsage) {
    TempFolder dir;
    const std::string file = dir.file("a.CR2");
    struct Case {
        std::vector<std::string> args;
        const char* problem;
    };
    const Case cases[] = {
        {{}, "no file or folder given"},
        {{"--set", "noSuchKey=1", file}, "unknown settings key \"noSuchKey\""},
        {{"--set", "reduceProcessorUse=maybe", file}, "bad value \"maybe\""},
        {{"--set", "reduceProcessorUse", file}, "--set needs KEY=VALUE"},
        {{"--frobnicate", file}, "unknown option \"--frobnicate\""},
        {{"--set", "nosuchkey=1", file}, "unknown settings key \"nosuchkey\""},
        {{"--set", "saveToOptions_saveToLocation=5", file},
         "bad value \"5\" for settings key \"saveToOptions_saveToLocation\" (must be one of 0 (beside), 1 "
         "(subfolder) or 2 (folder))"},
        {{"--set", "fileNameOptions_sequenceStart=-1", file},
         "\"fileNameOptions_sequenceStart\" (must be an integer of 0 or more)"},
        {{"--set", "fileNameOptions_sequenceIncrement=0", file}, "\"fileNameOptions_sequenceIncrement\""},
        {{"--set", "dngOptions_compressionOption=9", file},
         "bad value \"9\" for settings key \"dngOptions_compressionOption\" (must be one of 0 (older-keys), 25 "
         "(8-bit-lossy-92), 50 (8-bit-lossy-97), 60 (8-bit-lossless), 70 (10-bit-lossless), 80 (original-lossless), "
         "90 (16-bit-lossless) or 100 (16-bit-uncompressed))"},
        {{"--set", "saveToOptions_saveToLocation=3", file}, "(must be one of 0 (beside), 1 (subfolder) or 2 (folder))"},
        {{"--set", "rawOptions_sharpeningLevel=-1", file},
         "(must be one of 0 (default), 1 (off), 2 (low), 3 (medium) or 4 (high))"},
        // A name that is no value's, or a part of one.
        {{"--set", "rawOptions_lensCorrectionsType=applied", file},
         "bad value \"applied\" for settings key \"rawOptions_lensCorrectionsType\" (must be one of 0 (opcodes), 1 "
         "(apply) or 2 (none))"},
        {{"--set", "dngOptions_previewSize=1024", file}, "\"dngOptions_previewSize\" (must be one of 0 (none)"},
        {{"--set", "fileNameOptions_dateFormat=method-a", file}, "\"fileNameOptions_dateFormat\" (must be one of"},
        {{"--set", "fileNameOptions_sequenceStart=none", file}, "(must be an integer of 0 or more)"},
        {{"--set", "rawOptions_lensCorrectionsType=app", file}, "bad value \"app\" for settings key"},
        {{"--set", "rawOptions_rawProcessType=method", file}, "bad value \"method\" for settings key"},
        {{"--set", "rawOptions_rawProcessType=", file}, "bad value \"\" for settings key"},
        {{"-o"}, "-o needs a folder"},
        {{file, "--output"}, "--output needs a folder"},
        {{"--set=rawOptions_sharpeningLevel=12x", file}, "\"rawOptions_sharpeningLevel\""},
        {{"--reset", "everything", file}, "unknown settings group \"everything\""},
        {{"--reset"}, "--reset needs a group"},
        {{"--set", "reduceProcessorUse=YES"}, "no file or folder given"},
    };
    for (const Case& c : cases) {
        TempFolder config;
        const Outcome o = RunCommand(c.args, config.path());
        EXPECT_EQ(o.status, kExitUsage) << c.problem;
        EXPECT_NE(o.err.find(c.problem), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("Usage: zandrith [options] FILE-OR-FOLDER..."), std::string::npos);
        EXPECT_EQ(o.out, "");
        // Nothing was read or written.
        EXPECT_NE(access((config.path() + "/zandrith").c_str(), F_OK), 0) << c.problem;
    }
}

TEST(CommandTest, HelpListsEveryKeyWithItsTypeAndDefault) {
    TempFolder config;
    const Outcome o = RunCommand({"--help"}, config.path());
    EXPECT_EQ(o.status, kExitSuccess);
    EXPECT_NE(o.out.find("Usage: zandrith [options] FILE-OR-FOLDER..."), std::string::npos);
    EXPECT_NE(o.out.find("  --reset GROUP "), std::string::npos);
    EXPECT_NE(o.out.find("  --timing "), std::string::npos);
    EXPECT_NE(o.out.find("  -o DIR, --output DIR\n"), std::string::npos);
    EXPECT_NE(o.out.find("  --version "), std::string::npos);
    EXPECT_NE(o.out.find("Settings are kept in " + config.path() + "/zandrith/zandrith.conf.\n"), std::string::npos);
    for (const SettingKey& k : SettingKeys()) {
        if (!SettingChoices(k).empty()) continue;
        const std::string shown = k.registeredDefault[0] ? k.registeredDefault : "(empty)";
        EXPECT_NE(o.out.find(std::string("  ") + k.key + "  " + SettingTypeName(k.type) + "  " + shown + "  " +
                             AllowedSettingValues(k) + (k.note ? std::string("; ") + k.note : "") + "\n"),
                  std::string::npos)
            << k.key;
    }
    EXPECT_NE(o.out.find("  saveToOptions_preserveSubfolders  bool  NO  YES or NO; has no effect"), std::string::npos);
    // Each value of a key with a choice: its name, its number and the window's words.
    EXPECT_NE(o.out.find("  rawOptions_lensCorrectionsType  integer  1 (apply)  a name below or its number\n"
                         "      opcodes  0  Write as DNG opcodes\n"
                         "      apply    1  Apply during conversion\n"
                         "      none     2  None\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("  dngOptions_compressionOption  integer  0 (older-keys)  a name below or its number\n"),
              std::string::npos);
    EXPECT_NE(o.out.find("      8-bit-lossy-97       50   8-bit lossy (quality 97)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("      method-a  0  Method A (default)\n"), std::string::npos);
    // The keys no pop-up shows, in words of their own.
    for (const char* lines :
         {"  saveToOptions_saveToLocation  integer  0 (beside)  a name below or its number\n"
          "      beside     0  Beside the original\n"
          "      subfolder  1  In a subfolder beside the original (saveToOptions_saveToSubfolderName)\n"
          "      folder     2  In this folder (saveToOptions_folderPath)\n",
          // The keys the compression choice replaced say so.
          "  dngOptions_bitDepth  integer  0 (original)  a name below or its number; read only from older settings, "
          "while dngOptions_compressionOption is 0 (older-keys): dngOptions_compressionOption chooses the bit depth "
          "and compression\n"
          "      original  0  Original bit depth\n"
          "      16-bit    1  16-bit\n"
          "      10-bit    2  10-bit\n"
          "      8-bit     3  8-bit\n",
          "  dngOptions_compressionType  integer  1 (lossless)  a name below or its number; read only from older "
          "settings, while dngOptions_compressionOption is 0 (older-keys): dngOptions_compressionOption chooses the "
          "bit depth and compression\n"
          "      uncompressed  0  Uncompressed\n"
          "      lossless      1  Lossless\n"
          "      lossy-97      3  Lossy (quality 97)\n"
          "      lossy-92      4  Lossy (quality 92)\n",
          "      older-keys           0    none chosen yet: dngOptions_bitDepth and dngOptions_compressionType "
          "decide\n",
          "  settingsTabViewItem  integer  0 (raw)  a name below or its number\n"
          "      raw      0  the Raw tab\n"
          "      dng      1  the DNG tab\n"
          "      naming   2  the File Naming tab\n"
          "      save-to  3  the Save To tab\n"})
        EXPECT_NE(o.out.find(lines), std::string::npos) << lines;

    // The usage's lines fit a terminal, wrapped between words.
    const std::string usage = o.out.substr(0, o.out.find("\nSettings are kept"));
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
    EXPECT_NE(usage.find("  --set KEY=VALUE  use VALUE for the settings key KEY in this run only; a value\n"
                         "                   with a name may be given by it, in any case (--set\n"
                         "                   rawOptions_lensCorrectionsType=apply)\n"),
              std::string::npos)
        << usage;
    EXPECT_NE(usage.find("Exit status: 0 every file converted"), std::string::npos) << usage;
    EXPECT_NE(usage.find("; 2\na usage error: "), std::string::npos) << usage;
    EXPECT_NE(usage.find("; 130 a second Ctrl-C.\n"), std::string::npos) << usage;

    // -h is --help.
    const Outcome h = RunCommand({"-h"}, config.path());
    EXPECT_EQ(h.status, kExitSuccess);
    EXPECT_EQ(h.out, o.out);
}

// The window's usage, asked for first, with no display to open: status 0,
// nothing read or written.
TEST(CommandTest, TheWindowsHelpNeedsNoDisplay) {
    for (const char* option : {"--help", "-h"}) {
        TempFolder config;
        const Outcome o =
            RunCommand({option}, config.path(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                       QUILLMARK_EXECUTABLE);
        EXPECT_EQ(o.status, kExitSuccess) << option << o.err;
        EXPECT_EQ(o.out, WindowUsageText()) << option;
        EXPECT_EQ(o.err, "") << option;
        EXPECT_NE(access((config.path() + "/zandrith").c_str(), F_OK), 0) << option;
    }
    const std::string usage = WindowUsageText();
    for (const char* said :
         {"Usage: zandrith-quillmark [FILE-OR-FOLDER...]\n", "\n  -h, --help   as the first argument: show this text",
          "\n  --version    as the first argument: show the version", "\n  --           every argument after it",
          "Exit status: 0 the window was closed"})
        EXPECT_NE(usage.find(said), std::string::npos) << said;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
}

// A run that sets a key only older settings hold takes the value as
// before, for the carry-over that reads it, and is told which key chooses;
// the key that chooses says nothing of the kind.
TEST(FrontEndTest, SettingAKeyOfOlderSettingsNamesTheKeyThatChooses) {
    const std::string chooses =
        " is read only from older settings, while dngOptions_compressionOption is 0 (older-keys): "
        "dngOptions_compressionOption chooses the bit depth and compression\n";
    struct Case {
        std::string key, value, number;
        bool warned;
    };
    const Case cases[] = {
        {"dngOptions_compressionType", "lossy-92", "4", true},
        {"dngOptions_bitDepth", "8-bit", "3", true},
        {"dngOptions_compressionOption", "8-bit-lossy-92", "25", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        TempFolder dir;
        ChildSetup setup;
        setup.afterRun = [key = c.key](const UserDefaults& d) {
            std::printf("%s=%s\n", key.c_str(), d.stringForKey(key).c_str());
        };
        const Outcome o = RunFrontEnd({"--set", c.key + "=" + c.value, dir.file("a.CR2")}, setup);
        EXPECT_EQ(o.status, kExitSuccess) << o.err;
        EXPECT_EQ(WithoutRunTime(o.err), (c.warned ? "zandrith: " + c.key + chooses : "") + SummaryLine(1, 0, 0));
        EXPECT_TRUE(o.out.ends_with("\n" + c.key + "=" + c.number + "\n")) << o.out;
    }
}

// Both programs name themselves, the project's version and the LibRaw they
// run; the window needs no display for it.
TEST(CommandTest, VersionNamesTheProgramItsVersionAndTheLibRawItRuns) {
    struct Case {
        std::string program, name;
    };
    const Case cases[] = {{ZANDRITH_EXECUTABLE, "zandrith"}, {QUILLMARK_EXECUTABLE, "zandrith-quillmark"}};
    for (const Case& c : cases) {
        TempFolder config;
        const Outcome o = RunCommand({"--version"}, config.path(),
                                     {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, c.program);
        EXPECT_EQ(o.status, kExitSuccess) << c.name << o.err;
        EXPECT_EQ(o.out, c.name + " " ZANDRITH_VERSION "\nLibRaw " + std::string(libraw_version()) + "\n");
        EXPECT_EQ(o.err, "");
        EXPECT_NE(access((config.path() + "/zandrith").c_str(), F_OK), 0) << c.name;
    }
}

// Every name of every key's values, in its own case and in upper case, is
// taken and run as its number; the settings file keeps what it held.
// The names a user's scripts may use, with the numbers the window and older
// runs read.
const std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> kValueNames = {
    {"rawOptions_rawProcessType", {{"method-a", 0}, {"method-b", 1}}},
    {"rawOptions_sharpeningLevel", {{"default", 0}, {"off", 1}, {"low", 2}, {"medium", 3}, {"high", 4}}},
    {"rawOptions_baselineSharpnessFlag",
     {{"none", 0}, {"camera-default", 1}, {"1.00", 2}, {"1.25", 3}, {"1.50", 4}, {"1.75", 5}, {"2.00", 6}}},
    {"rawOptions_luminanceNoiseReductionLevel", {{"default", 0}, {"off", 1}, {"low", 2}, {"medium", 3}, {"high", 4}}},
    {"rawOptions_colorNoiseReductionLevel", {{"default", 0}, {"off", 1}, {"low", 2}, {"medium", 3}, {"high", 4}}},
    {"rawOptions_baselineNoiseFlag",
     {{"none", 0}, {"camera-default", 1}, {"0.50", 2}, {"0.75", 3}, {"1.00", 4}, {"2.00", 5}, {"3.00", 6}}},
    {"rawOptions_lensCorrectionsType", {{"opcodes", 0}, {"apply", 1}, {"none", 2}}},
    {"dngOptions_cameraProfileType", {{"adobe-standard", 0}, {"zandrith-standard", 1}, {"adobe-standard-unnamed", 2}}},
    {"dngOptions_compressionOption",
     {{"older-keys", 0},
      {"8-bit-lossy-92", 25},
      {"8-bit-lossy-97", 50},
      {"8-bit-lossless", 60},
      {"10-bit-lossless", 70},
      {"original-lossless", 80},
      {"16-bit-lossless", 90},
      {"16-bit-uncompressed", 100}}},
    {"dngOptions_bitDepth", {{"original", 0}, {"16-bit", 1}, {"10-bit", 2}, {"8-bit", 3}}},
    {"dngOptions_compressionType", {{"uncompressed", 0}, {"lossless", 1}, {"lossy-97", 3}, {"lossy-92", 4}}},
    {"dngOptions_previewSize", {{"none", 0}, {"1024px", 1}, {"1920px", 2}, {"full-size", 3}}},
    {"dngOptions_previewQuality", {{"medium", 0}, {"high", 1}, {"maximum", 2}}},
    {"fileNameOptions_caseFormat", {{"as-typed", 0}, {"upper", 1}, {"lower", 2}}},
    {"fileNameOptions_extFormat", {{"lower", 0}, {"upper", 1}}},
    {"fileNameOptions_dateFormat",
     {{"mmddyyyy", 0},
      {"mmddyy", 1},
      {"yyyymmdd", 2},
      {"yymmdd", 3},
      {"ddmmyyyy", 4},
      {"ddmmyy", 5},
      {"mmyyyy", 6},
      {"mmyy", 7},
      {"yyyy", 8},
      {"yy", 9},
      {"mm", 10},
      {"dd", 11}}},
    {"fileNameOptions_separatorFormat", {{"none", 0}, {"underscore", 1}, {"full-stop", 2}, {"hyphen", 3}}},
    {"fileNameOptions_sequenceDigits",
     {{"no-padding", 0},
      {"2-digits", 1},
      {"3-digits", 2},
      {"4-digits", 3},
      {"5-digits", 4},
      {"6-digits", 5},
      {"7-digits", 6},
      {"8-digits", 7}}},
    {"saveToOptions_saveToLocation", {{"beside", 0}, {"subfolder", 1}, {"folder", 2}}},
    {"settingsTabViewItem", {{"raw", 0}, {"dng", 1}, {"naming", 2}, {"save-to", 3}}},
};

// Every name of every key's values, as written and in upper case, is taken
// and run as its number; the settings file keeps what it held.
TEST(FrontEndTest, EveryValueNameIsTakenAsItsNumber) {
    TempFolder dir;
    const std::string file = dir.file("a.CR2");
    // No key has names beyond these.
    for (const SettingKey& k : SettingKeys()) {
        size_t listed = 0;
        for (const auto& [key, names] : kValueNames)
            if (key == k.key) listed = names.size();
        EXPECT_EQ(SettingChoices(k).size(), listed) << k.key;
    }
    size_t most = 0;
    for (const auto& [key, names] : kValueNames) most = std::max(most, names.size());
    for (bool upper : {false, true}) {
        for (size_t round = 0; round < most; ++round) {
            // Every key with a choice at its round-th value, in one run.
            std::vector<std::string> args;
            std::map<std::string, std::string> expected;
            for (const auto& [key, names] : kValueNames) {
                if (round >= names.size()) continue;
                std::string name = names[round].first;
                if (upper)
                    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                args.insert(args.end(), {"--set", key + "=" + name});
                expected[key] = std::to_string(names[round].second);
            }
            args.push_back(file);
            TempFolder config;
            const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
            mkdir((config.path() + "/zandrith").c_str(), 0755);
            std::ofstream(settingsFile) << "rawOptions_lensCorrectionsType=2\n";
            ChildSetup setup;
            setup.configHome = config.path();
            setup.afterRun = [](const UserDefaults& d) {
                for (const SettingKey& k : SettingKeys()) std::printf("%s=%s\n", k.key, d.stringForKey(k.key).c_str());
            };
            const Outcome o = RunFrontEnd(args, setup);
            // Some rounds' values refuse the file (a save folder with no path): still no usage error.
            EXPECT_NE(o.status, kExitUsage) << o.err;
            for (const auto& [key, number] : expected)
                EXPECT_NE(o.out.find("\n" + key + "=" + number + "\n"), std::string::npos)
                    << key << " round " << round << (upper ? " upper" : "") << "\n"
                    << o.out;
            // The run's values stay the run's.
            const std::string after = "\n" + ReadTextOf(settingsFile);
            EXPECT_NE(after.find("\nrawOptions_lensCorrectionsType=2\n"), std::string::npos) << after;
            for (const auto& [key, number] : expected)
                if (key != settings::kLensCorrectionsType)
                    EXPECT_EQ(after.find("\n" + key + "="), std::string::npos) << key << after;
        }
    }
}

// -o DIR saves this run's DNGs into DIR as the save-to folder does; a folder
// that is missing or cannot be written is refused, with the system's cause,
// before anything is read.
TEST(CommandTest, AnOutputFolderThatCannotBeUsedIsRefusedWithItsCause) {
    TempFolder dir;
    const std::string file = dir.file("a.CR2");
    const std::string aFile = dir.file("plain");
    const std::string readOnly = dir.path() + "/ro";
    ASSERT_EQ(mkdir(readOnly.c_str(), 0755), 0);
    // Root ignores mode bits: a read-only mount is what refuses root.
    const bool mounted =
        std::system(("mount --bind -o ro '" + readOnly + "' '" + readOnly + "' 2>/dev/null").c_str()) == 0;
    struct Case {
        std::string dir;
        const char* cause;
    };
    std::vector<Case> cases = {
        {dir.path() + "/new", "No such file or directory"},
        {dir.path() + "/new/deeper", "No such file or directory"},
        {aFile, "Not a directory"},
        // A file on the way to the folder: the system's own cause, not a guess.
        {aFile + "/inside", "Not a directory"},
        {"", "No such file or directory"},
    };
    if (mounted) cases.push_back({readOnly, "Read-only file system"});
    for (const Case& c : cases) {
        const std::vector<std::vector<std::string>> forms = {{"-o", c.dir}, {"--output", c.dir}, {"--output=" + c.dir}};
        for (std::vector<std::string> args : forms) {
            TempFolder config;
            args.push_back(file);
            const Outcome o = RunCommand(args, config.path());
            EXPECT_EQ(o.status, kExitUsage) << c.dir;
            EXPECT_NE(o.err.find("zandrith: the output folder \"" + c.dir + "\" cannot be used: " + c.cause + "\n"),
                      std::string::npos)
                << o.err;
            EXPECT_EQ(o.out, "");
            EXPECT_NE(access((config.path() + "/zandrith").c_str(), F_OK), 0) << c.dir;
        }
    }
    EXPECT_NE(access((dir.path() + "/new").c_str(), F_OK), 0);
    if (mounted) std::system(("umount '" + readOnly + "'").c_str());
    if (!mounted) GTEST_SKIP() << "no read-only bind mount could be made; the other folders were checked";
}

TEST(FrontEndTest, AnOutputFolderWithoutWritePermissionIsRefused) {
    TempFolder dir;
    const std::string file = dir.file("a.CR2");
    const std::string closed = dir.path() + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ChildSetup setup;
    setup.asNobody = true;
    TempFolder config;
    ASSERT_EQ(chmod(config.path().c_str(), 0777), 0);
    setup.configHome = config.path();
    const Outcome o = RunFrontEnd({"-o", closed, file}, setup);
    EXPECT_EQ(o.status, kExitUsage);
    EXPECT_NE(o.err.find("the output folder \"" + closed + "\" cannot be used: Permission denied\n"), std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
}

// A folder named through a link is the folder the link leads to.
TEST(FrontEndTest, AnOutputFolderGivenThroughALinkIsTaken) {
    TempFolder dir, out;
    const std::string file = dir.file("a.CR2");
    const std::string link = dir.path() + "/dng";
    ASSERT_EQ(symlink(out.path().c_str(), link.c_str()), 0);
    ChildSetup setup;
    setup.saveChecks = true;
    const Outcome o = RunFrontEnd({"-o", link, file}, setup);
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_EQ(o.err.find("cannot be used"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("a.CR2: Success. Saved to \""), std::string::npos) << o.out;
}

// The DNGs go into the folder given (relative to the current one), named as
// the settings say; the stored save-to setting is neither used nor changed.
TEST(FrontEndTest, OutputFolderTakesTheRunsDngsAndLeavesTheSettingsAlone) {
    TempFolder dir, config, out;
    const std::string a = dir.file("card/a.CR2"), b = dir.file("card/sub/b.CR2");
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    mkdir((config.path() + "/zandrith").c_str(), 0755);
    const std::string stored =
        "fileNameOptions_caseFormat=1\nsaveToOptions_saveToLocation=1\nsaveToOptions_folderPath=/nowhere\n";
    std::ofstream(settingsFile) << stored;
    ChildSetup setup;
    setup.configHome = config.path();
    setup.saveChecks = true;
    setup.folder = out.path() + "/..";
    const std::string relative = out.path().substr(out.path().rfind('/') + 1);
    // A --set of the save-to keys gives way to -o.
    const Outcome o =
        RunFrontEnd({"--set", "saveToOptions_saveToLocation=beside", "-o", relative, dir.path() + "/card"}, setup);
    EXPECT_EQ(o.status, kExitSuccess) << o.err << o.out;
    EXPECT_NE(o.out.find("a.CR2: Success. Saved to \"" + out.path() + "/A.dng\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("b.CR2: Success. Saved to \"" + out.path() + "/B.dng\""), std::string::npos) << o.out;
    EXPECT_NE(access((dir.path() + "/card/ZandrithExports").c_str(), F_OK), 0);
    // Only the sequence number advances, as in every run.
    std::string after = ReadTextOf(settingsFile);
    const size_t counter = after.find("fileNameOptions_sequenceStart=");
    if (counter != std::string::npos) after.erase(counter, after.find('\n', counter) + 1 - counter);
    EXPECT_EQ(after, stored);
}

std::string RunToText(const std::string& command) {
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
        pclose(p);
    }
    return text;
}

// A key as a listing shows it: its type, default and values taken, and its
// values' names, numbers and words.
struct ListedKey {
    std::string type, shownDefault, values;
    std::vector<std::string> choices;  // "NAME NUMBER WORDS"
    bool operator==(const ListedKey&) const = default;
};

std::map<std::string, ListedKey> KeysOfHelp(const std::string& help) {
    std::map<std::string, ListedKey> keys;
    const std::regex keyLine(R"(^  ([A-Za-z_0-9]+)  (integer|bool|string)  (.+?)  (.*)$)");
    const std::regex choiceLine(R"(^      (\S+) +(\d+) +(.*)$)");
    std::istringstream in(help.substr(help.find("\nSettings keys")));
    std::string line, current;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, keyLine)) {
            current = m[1];
            keys[current] = {m[2], m[3], m[4], {}};
            std::string& values = keys[current].values;
            if (values.starts_with("a name below or its number"))
                values.replace(0, std::strlen("a name below or its number"), "one of");
        } else if (std::regex_match(line, m, choiceLine) && !current.empty()) {
            keys[current].choices.push_back(std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[3]));
        }
    }
    return keys;
}

std::map<std::string, ListedKey> KeysOfManual(const std::string& page) {
    std::map<std::string, ListedKey> keys;
    const size_t start = page.find("\nSETTINGS\n"), end = page.find("\nENVIRONMENT\n");
    if (start == std::string::npos || end == std::string::npos) return keys;
    const std::regex keyLine(R"(^       ([A-Za-z_0-9]+)$)");
    const std::regex typeLine(R"(^              (integer|bool|string); default (.+?); (.*)$)");
    const std::regex choiceLine(R"(^              (\S+) \((\d+)\)( +(.*))?$)");
    std::istringstream in(page.substr(start, end - start));
    std::string line, current;
    std::smatch m;
    bool wantWords = false;
    while (std::getline(in, line)) {
        if (wantWords) {
            keys[current].choices.back() += line.substr(line.find_first_not_of(' '));
            wantWords = false;
        } else if (std::regex_match(line, m, keyLine)) {
            current = m[1];
        } else if (!current.empty() && std::regex_match(line, m, typeLine)) {
            keys[current] = {m[1], m[2], m[3], {}};
        } else if (!current.empty() && std::regex_match(line, m, choiceLine)) {
            keys[current].choices.push_back(std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[4]));
            wantWords = !m[3].matched;  // the words go on the next line under a long name
        }
    }
    return keys;
}

// The manual pages list what --help lists: every key with its type, default
// and values, each value's name, number and words (read from both outputs).
TEST(CommandTest, TheManualPagesListWhatHelpLists) {
    TempFolder config;
    const Outcome help = RunCommand({"--help"}, config.path());
    ASSERT_EQ(help.status, kExitSuccess);
    const std::map<std::string, ListedKey> fromHelp = KeysOfHelp(help.out);
    EXPECT_EQ(fromHelp.size(), SettingKeys().size());
    EXPECT_EQ(fromHelp.at("rawOptions_lensCorrectionsType").choices.at(1), "apply 1 Apply during conversion");
    for (const char* page : {"zandrith.1", "zandrith-quillmark.1"}) {
        const std::string text =
            RunToText("MANWIDTH=250 MANPAGER=cat man -l '" ZANDRITH_DOCS_DIR "/" + std::string(page) + "' 2>/dev/null");
        const std::map<std::string, ListedKey> fromManual = KeysOfManual(text);
        EXPECT_EQ(fromManual.size(), fromHelp.size()) << page;
        for (const auto& [key, listed] : fromHelp) {
            const auto found = fromManual.find(key);
            ASSERT_NE(found, fromManual.end()) << page << " " << key;
            EXPECT_EQ(found->second.type, listed.type) << page << " " << key;
            EXPECT_EQ(found->second.shownDefault, listed.shownDefault) << page << " " << key;
            EXPECT_EQ(found->second.values, listed.values) << page << " " << key;
            EXPECT_EQ(found->second.choices, listed.choices) << page << " " << key;
        }
    }
    // Every option of the command is in its page.
    const std::string command =
        RunToText("MANWIDTH=250 MANPAGER=cat man -l '" ZANDRITH_DOCS_DIR "/zandrith.1' 2>/dev/null");
    for (const char* option :
         {"-o DIR, --output DIR", "--set KEY=VALUE", "--reset GROUP", "--timing", "--version", "-h, --help"})
        EXPECT_NE(command.find("\n       " + std::string(option) + "\n"), std::string::npos) << option;
    for (const char* section : {"\nENVIRONMENT\n", "XDG_CONFIG_HOME", "ZANDRITH_PRIMS_BUILD", "\nEXIT STATUS\n",
                                "\nERRORS\n", "-1095", "\nEXAMPLES\n", "zandrith -o "})
        EXPECT_NE(command.find(section), std::string::npos) << section;
    const std::string window =
        RunToText("MANWIDTH=250 MANPAGER=cat man -l '" ZANDRITH_DOCS_DIR "/zandrith-quillmark.1' 2>/dev/null");
    EXPECT_NE(window.find("XDG_RUNTIME_DIR"), std::string::npos);
    EXPECT_NE(window.find("\n       --version\n"), std::string::npos);
    EXPECT_NE(window.find("\n       -h, --help\n"), std::string::npos);
    EXPECT_NE(window.find("\n       zandrith-quillmark --help\n"), std::string::npos);
    for (const char* status : {"\n       0      The window was closed", "\n       1      Start-up failed",
                               "\n       3      No display could be opened"})
        EXPECT_NE(window.find(status), std::string::npos) << status;
    EXPECT_EQ(command.find("XDG_RUNTIME_DIR"), std::string::npos);  // the command reads none
    // The exit statuses and the codes a job ends with, each with its cause.
    const std::string exits = command.substr(command.find("\nEXIT STATUS\n"));
    for (const char* status :
         {"0      every file converted", "1      a file failed", "2      a usage error", "130    a second Ctrl-C"})
        EXPECT_NE(exits.find("\n       " + std::string(status)), std::string::npos) << status;
    const std::string errors = command.substr(command.find("\nERRORS\n"));
    for (StatusCode code : {-1,    -99,   -530,  -540,  -1010, -1030, -1035, -1036, -1037, -1038, -1090,
                            -1095, -1097, -1098, -1193, -2003, -2004, -2005, -2006, -2007, -2929, -4433,
                            -7000, -8899, -9292, -9293, -9294, -9900, -9901, -9999, -9902, -9903}) {
        std::string code5 = std::to_string(code);
        code5.resize(7, ' ');
        EXPECT_NE(errors.find("\n       " + code5 + StatusCause(code) + ".\n"), std::string::npos) << code;
    }
    // A minus in the page's text is a minus, so that a name or option copied from it works.
    for (const char* page : {"zandrith.1", "zandrith-quillmark.1"}) {
        std::istringstream source(ReadTextOf(ZANDRITH_DOCS_DIR "/" + std::string(page)));
        for (std::string line; std::getline(source, line);) {
            for (size_t at = line.find('-'); at != std::string::npos; at = line.find('-', at + 1))
                EXPECT_TRUE(at > 0 && line[at - 1] == '\\') << page << ": " << line;
        }
    }
    // The examples' continued lines keep their backslashes.
    EXPECT_NE(command.find("--set \"fileNameOptions_part1=Shot Date\" \\\n"), std::string::npos);
}

TEST(CommandTest, TheManualPagesRenderWithoutWarnings) {
    for (const char* page : {"zandrith.1", "zandrith-quillmark.1"}) {
        // What man says on standard error, warnings included; the page itself is dropped.
        const std::string said = RunToText("MANWIDTH=80 man --warnings -l '" ZANDRITH_DOCS_DIR "/" + std::string(page) +
                                           "' 2>&1 >/dev/null; echo \"status $?\"");
        EXPECT_EQ(said, "status 0\n") << page;
    }
}

// The build stops when the pages or the completion cannot be written, rather
// than installing what an older build left.
TEST(CommandTest, MakingTheDocsIntoAFolderThatCannotTakeThemFails) {
    TempFolder dir;
    const std::string missing = dir.path() + "/missing";
    EXPECT_EQ(RunToText("'" MAKE_DOCS_EXECUTABLE "' '" + missing + "' 2>&1; echo \"status $?\""),
              "make_docs: " + missing + "/zandrith.1 could not be written\nstatus 1\n");
}

// The completion, sourced by bash and called as bash calls it: the words as
// bash splits them ("=" a word of its own) or as one.
TEST(CommandTest, BashCompletesOptionsKeysAndValueNames) {
    struct Case {
        const char* function;
        std::vector<std::string> words;  // the last one is being completed
        std::string offered;             // one a line
    };
    const Case cases[] = {
        {"_zandrith",
         {"zandrith", "-"},
         "-o\n--output\n--set\n--reset\n--timing\n-q\n--quiet\n--version\n-h\n--help\n"},
        {"_zandrith", {"zandrith", "--out"}, "--output\n"},
        {"_zandrith", {"zandrith", "--ver"}, "--version\n"},
        {"_zandrith", {"zandrith", "--set", "rawOptions_lens"}, "rawOptions_lensCorrectionsType=\n"},
        // The keys only older settings hold are not offered.
        {"_zandrith",
         {"zandrith", "--set", "dngOptions_c"},
         "dngOptions_cameraProfileType\ndngOptions_compressionOption\n"},
        {"_zandrith", {"zandrith", "--set", "dngOptions_b"}, ""},
        {"_zandrith",
         {"zandrith", "--set", "rawOptions_useLens"},
         "rawOptions_useLensDistortionCorrection\nrawOptions_useLensChromaticAberrationCorrection\n"
         "rawOptions_useLensVignettingCorrection\n"},
        {"_zandrith", {"zandrith", "--set", "rawOptions_lensCorrectionsType", "=", "ap"}, "apply\n"},
        {"_zandrith", {"zandrith", "--set", "rawOptions_lensCorrectionsType", "="}, "opcodes\napply\nnone\n"},
        {"_zandrith",
         {"zandrith", "--set", "dngOptions_previewSize=1"},
         "dngOptions_previewSize=1024px\ndngOptions_previewSize=1920px\n"},
        {"_zandrith", {"zandrith", "--set", "dngOptions_lockOutputFile", "=", ""}, "YES\nNO\n"},
        {"_zandrith", {"zandrith", "--reset", "n"}, "naming\n"},
        // A key's name not after --set is a file's.
        {"_zandrith", {"zandrith", "rawOptions_lensCorrectionsType", "=", "ap"}, ""},
        {"_zandrith", {"zandrith", "rawOptions_lensCorrectionsType", "="}, ""},
        {"_zandrith", {"zandrith", "-o", ZANDRITH_DOCS_DIR}, ZANDRITH_DOCS_DIR "\n"},
        {"_zandrith", {"zandrith", "--output", ZANDRITH_DOCS_DIR "/zandrith"}, ""},  // files are not folders
        {"_zandrith_quillmark", {"zandrith-quillmark", "--v"}, "--version\n"},
        {"_zandrith_quillmark", {"zandrith-quillmark", "-"}, "-h\n--help\n--version\n--\n"},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& w : c.words) words += " '" + w + "'";
        const std::string script = "source '" ZANDRITH_DOCS_DIR "/zandrith.bash' && COMP_WORDS=(" + words +
                                   ") && COMP_CWORD=" + std::to_string(c.words.size() - 1) + " && " + c.function +
                                   "; printf '%s\\n' \"${COMPREPLY[@]}\" | grep -v '^$'";
        TempFolder dir;
        std::ofstream(dir.path() + "/case.sh") << script << "\n";
        EXPECT_EQ(RunToText("bash '" + dir.path() + "/case.sh' 2>&1"), c.offered) << words;
    }
    // Both programs are registered.
    EXPECT_EQ(RunToText("bash -c \"source '" ZANDRITH_DOCS_DIR "/zandrith.bash' && complete -p zandrith "
                        "zandrith-quillmark\""),
              "complete -o default -F _zandrith zandrith\ncomplete -o default -F _zandrith_quillmark "
              "zandrith-quillmark\n");
}

// Bash itself on a terminal of its own, the completion sourced and both
// programs stood in for by functions that print the words they get, one
// "<WORD>" a line: a line typed with a Tab in it, as bash shows it once
// completed and as the program then gets it.
class TerminalBash {
public:
    explicit TerminalBash(const std::string& folder) {
        const std::string inputrc = folder + "/.inputrc";
        std::ofstream(inputrc) << "set enable-bracketed-paste off\nset bell-style none\n";
        std::vector<std::string> environment = {"PS1=PROMPT> ", "INPUTRC=" + inputrc, "TERM=dumb", "HOME=" + folder,
                                                "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        mPid = forkpty(&mTerminal, nullptr, nullptr, nullptr);
        if (mPid == 0) {
            if (chdir(folder.c_str()) != 0) _exit(126);
            char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("--norc"), const_cast<char*>("--noprofile"),
                            const_cast<char*>("-i"), nullptr};
            execve("/bin/bash", argv, envp.data());
            _exit(127);
        }
        readUntil("PROMPT> ");
        const std::string standIn = "() { printf '<%s>\\n' \"$@\"; echo $((6*7))done; }; ";
        send("source '" ZANDRITH_DOCS_DIR "/zandrith.bash'; zandrith" + standIn + "zandrith-quillmark" + standIn +
             "\n");
        readUntil("PROMPT> ");
    }
    ~TerminalBash() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mTerminal >= 0) close(mTerminal);
    }
    TerminalBash(const TerminalBash&) = delete;
    TerminalBash& operator=(const TerminalBash&) = delete;

    struct Run {
        std::string shown;  // the line once completed
        std::vector<std::string> words;
    };
    Run type(const std::string& typed) {
        send(typed + "\n");
        const std::string said = readUntil("42done\r\n");
        readUntil("PROMPT> ");
        Run run;
        size_t at = 0;
        for (size_t end; (end = said.find("\r\n", at)) != std::string::npos; at = end + 2) {
            const std::string line = said.substr(at, end - at);
            if (at == 0)
                run.shown = line;
            else if (line.size() >= 2 && line.front() == '<' && line.back() == '>')
                run.words.push_back(line.substr(1, line.size() - 2));
        }
        return run;
    }

private:
    void send(const std::string& text) { ASSERT_EQ(write(mTerminal, text.data(), text.size()), ssize_t(text.size())); }
    // What the terminal shows up to and with `marker` (everything, when it
    // never comes within 20 s).
    std::string readUntil(const std::string& marker) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (mPending.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd fd{mTerminal, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(mTerminal, buffer, sizeof buffer);
            if (n <= 0) break;
            mPending.append(buffer, size_t(n));
        }
        const size_t end = mPending.find(marker);
        const size_t taken = end == std::string::npos ? mPending.size() : end + marker.size();
        const std::string text = mPending.substr(0, taken);
        mPending.erase(0, taken);
        return text;
    }

    pid_t mPid = -1;
    int mTerminal = -1;
    std::string mPending;
};

// A folder's name with a space completes as one word, quoted, ended with
// "/", after -o and as a file argument of either program; -o offers
// folders only.
TEST(CommandTest, BashQuotesSpacesAndEndsFoldersWithASlash) {
    TempFolder dir;
    dir.file("my dng/IMG 1.CR2");
    dir.file("card/IMG_0001.CR2");
    dir.file("cardfile.txt");
    struct Case {
        std::string typed, shown;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"zandrith -o my\t", "zandrith -o my\\ dng/", {"-o", "my dng/"}},
        {"zandrith --output my\t", "zandrith --output my\\ dng/", {"--output", "my dng/"}},
        {"zandrith -o car\t", "zandrith -o card/", {"-o", "card/"}},
        {"zandrith my\t", "zandrith my\\ dng/", {"my dng/"}},
        {"zandrith my\\ dng/IM\t", "zandrith my\\ dng/IMG\\ 1.CR2 ", {"my dng/IMG 1.CR2"}},
        {"zandrith-quillmark my\t", "zandrith-quillmark my\\ dng/", {"my dng/"}},
    };
    TerminalBash bash(dir.path());
    for (const Case& c : cases) {
        const TerminalBash::Run run = bash.type(c.typed);
        EXPECT_EQ(run.shown, c.shown) << c.typed;
        EXPECT_EQ(run.words, c.words) << c.typed;
    }
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CommandTest, SettingsLiveInTheConfigurationFolder) {
    TempFolder home;
    struct Case {
        std::optional<std::string> xdg;
        std::string file;
    };
    const Case cases[] = {
        {home.path() + "/cfg", home.path() + "/cfg/zandrith/zandrith.conf"},
        {"relative/cfg", home.path() + "/.config/zandrith/zandrith.conf"},
        {"", home.path() + "/.config/zandrith/zandrith.conf"},
        {std::nullopt, home.path() + "/.config/zandrith/zandrith.conf"},
    };
    for (const Case& c : cases) {
        std::remove(c.file.c_str());
        const Outcome o = RunCommand({"--reset", "naming"}, {}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", c.xdg}});
        EXPECT_EQ(o.status, kExitSuccess) << o.err;
        EXPECT_EQ(o.out + o.err, "");  // a new file's number is at its start already
        EXPECT_EQ(ReadText(c.file), "fileNameOptions_sequenceStart=1\n") << c.xdg.value_or("unset");
    }
}

// The loader is real: a file that is no raw file of a supported camera ends
// its job with the loader's code.
TEST(CommandTest, AFileOfNoSupportedCameraFailsTheJob) {
    TempFolder dir;
    // One worker per core here; any of them may take the job.
    const Outcome o = RunCommand({"--set", "batchImagesOneByOne=NO", dir.file("a.CR2")});
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(std::regex_replace(o.out, std::regex("\\[T[1-9][0-9]*\\]"), "[T]"), "[T] a.CR2: Loading RAW image...\n");
    // How many files run at once, where more than one does; the failure;
    // the summary.
    const std::string err = WithoutRunTime(std::regex_replace(o.err, std::regex("\\[T[1-9][0-9]*\\]"), "[T]"));
    const std::string said =
        "[T] a.CR2: not a raw file of a supported camera, or its levels or white balance cannot be what a camera "
        "wrote\n"
        "[T] a.CR2: ERROR: Unsupported model or file format (err=-1030).\n" +
        SummaryLine(0, 1, 0);
    EXPECT_TRUE(err == said || std::regex_match(err.substr(0, err.find('\n') + 1),
                                                std::regex("zandrith: up to [0-9]+ files at once \\(.*\\)\n")) &&
                                   err.substr(err.find('\n') + 1) == said)
        << o.err;
}

TEST(FrontEndTest, SetIsForThisRunWhileNumbersAdvanceInTheFile) {
    TempFolder dir, config;
    const std::string a = dir.file("a.CR2"), b = dir.file("b.CR2");
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    ChildSetup setup;
    setup.configHome = config.path();
    auto saved = [&](const std::string& name) { return "Success. Saved to \"" + dir.path() + "/" + name + "\""; };

    Outcome o = RunFrontEnd(
        {"--set", "fileNameOptions_part1=Sequence Number", "--set", "fileNameOptions_sequenceDigits=0", a, b}, setup);
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_NE(o.out.find(saved("1.dng")), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(saved("2.dng")), std::string::npos) << o.out;
    std::string text = ReadText(settingsFile);
    EXPECT_NE(text.find("fileNameOptions_sequenceStart=3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("fileNameOptions_part1"), std::string::npos) << text;

    o = RunFrontEnd({a}, setup);
    EXPECT_NE(o.out.find(saved("a.dng")), std::string::npos) << o.out;
    EXPECT_NE(ReadText(settingsFile).find("fileNameOptions_sequenceStart=4\n"), std::string::npos);

    o = RunFrontEnd(
        {"--set", "fileNameOptions_sequenceStart=100", "--set", "fileNameOptions_part2=_Sequence Number", a}, setup);
    EXPECT_NE(o.out.find(saved("a_100.dng")), std::string::npos) << o.out;
    EXPECT_NE(ReadText(settingsFile).find("fileNameOptions_sequenceStart=101\n"), std::string::npos);

    o = RunFrontEnd({"--reset", "naming"}, setup);
    EXPECT_EQ(o.status, kExitSuccess);
    EXPECT_EQ(o.out + o.err, "zandrith: the sequence number starts again at 1 (fileNameOptions_sequenceStart)\n");
    EXPECT_EQ(ReadText(settingsFile), "fileNameOptions_sequenceStart=1\n");
}

// Where the settings file holds no number yet (none at all, or only other
// keys), the launch writes nothing: the run's first number writes the file,
// once, and a run that takes none stores the start as it ends. Either way
// the file then holds what a store at the launch would have left.
std::string gSyncsSeen;

TEST(FrontEndTest, TheSettingsAreWrittenOnceARunTakesItsFirstNumber) {
    struct Case {
        const char* name;
        const char* before;  // the file's text; null: no file
        bool convert;        // a raw file, else an empty folder
        const char* after;
    };
    const Case cases[] = {
        {"no file, a file converted", nullptr, true, "fileNameOptions_sequenceStart=2\n"},
        {"no file, nothing to convert", nullptr, false, "fileNameOptions_sequenceStart=1\n"},
        {"other keys, a file converted", "fileNameOptions_caseFormat=2\n", true,
         "fileNameOptions_caseFormat=2\nfileNameOptions_sequenceStart=2\n"},
        {"other keys, nothing to convert", "fileNameOptions_caseFormat=2\n", false,
         "fileNameOptions_caseFormat=2\nfileNameOptions_sequenceStart=1\n"},
        {"a start the key cannot take", "fileNameOptions_sequenceStart=-4\n", true,
         "fileNameOptions_sequenceStart=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir, config;
        const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
        if (c.before) {
            mkdir((config.path() + "/zandrith").c_str(), 0700);
            std::ofstream(settingsFile) << c.before;
        }
        const std::string input = c.convert ? dir.file("a.CR2") : dir.path() + "/empty";
        if (!c.convert) mkdir(input.c_str(), 0755);
        gSyncsSeen = dir.path() + "/syncs";
        UserDefaultsSeam seam;
        seam.synced = [](void*, const std::string&) { std::ofstream(gSyncsSeen, std::ios::app) << "synced\n"; };
        ChildSetup setup;
        setup.configHome = config.path();
        setup.settingsSeam = &seam;
        const Outcome o = RunFrontEnd({input}, setup);
        EXPECT_EQ(o.status, c.convert ? kExitSuccess : kExitFailure) << o.err;
        EXPECT_EQ(ReadText(gSyncsSeen), "synced\n");
        EXPECT_EQ(ReadText(settingsFile), c.after);
    }
}

// A start given with --set only raises the stored number, under the lock,
// before the run's first number; the run then takes numbers from the file
// like any other. A start below the stored number changes nothing and is
// said once.
TEST(FrontEndTest, ASetStartOnlyRaisesTheSeries) {
    const std::string below =
        "zandrith: fileNameOptions_sequenceStart=10 is below the stored sequence number: the series is at 50 and goes "
        "on from there (--reset naming starts it again)\n";
    const struct {
        const char* start;
        int files;
        std::vector<std::string> names;  // the DNGs, in order
        const char* storedAfter;
        std::string err;
    } cases[] = {
        {"10", 2, {"a_50.dng", "b_51.dng"}, "52", below},
        {"50", 1, {"a_50.dng"}, "51", ""},
        {"51", 1, {"a_51.dng"}, "52", ""},
        {"1000", 3, {"a_1000.dng", "b_1001.dng", "c_1002.dng"}, "1003", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("start ") + c.start + ", " + std::to_string(c.files) + " files");
        TempFolder dir, config;
        const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
        mkdir((config.path() + "/zandrith").c_str(), 0700);
        std::ofstream(settingsFile) << "fileNameOptions_part2=_Sequence Number\nfileNameOptions_sequenceStart=50\n";
        ChildSetup setup;
        setup.configHome = config.path();
        std::vector<std::string> args = {"--set", std::string("fileNameOptions_sequenceStart=") + c.start};
        for (int f = 0; f < c.files; ++f) args.push_back(dir.file(std::string(1, char('a' + f)) + ".CR2"));
        const Outcome o = RunFrontEnd(args, setup);
        EXPECT_EQ(o.status, kExitSuccess) << o.err;
        EXPECT_EQ(WithoutRunTime(o.err), c.err + SummaryLine(c.files, 0, 0));
        size_t at = 0;
        for (const std::string& name : c.names) {
            at = o.out.find("Success. Saved to \"" + dir.path() + "/" + name + "\"", at);
            EXPECT_NE(at, std::string::npos) << name << "\n" << o.out;
        }
        EXPECT_EQ(ReadText(settingsFile),
                  std::string("fileNameOptions_part2=_Sequence Number\nfileNameOptions_sequenceStart=") +
                      c.storedAfter + "\n");
    }
}

// The numbers of the DNGs a run saved, in the order of its output.
std::vector<int64_t> SavedNumbers(const std::string& out) {
    std::vector<int64_t> numbers;
    const std::regex saved("Success\\. Saved to \"[^\"]*_(\\d+)\\.dng\"");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), saved); it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stoll((*it)[1]));
    return numbers;
}

// Runs given the same start share one series: two at once, each with the
// start 10 under a stored 50, give six different numbers from 50 on, each
// run's rising.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class SharedStartTest : public ::testing::Test {};

TEST_F(SharedStartTest, RunsGivenTheSameStartShareOneSeries) {
    TempFolder config, raws;
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    mkdir((config.path() + "/zandrith").c_str(), 0700);
    std::ofstream(settingsFile) << "fileNameOptions_part2=_Sequence Number\nfileNameOptions_sequenceStart=50\n";
    std::vector<std::pair<std::vector<std::string>, ChildSetup>> runs;
    for (const char* run : {"x", "y"}) {
        ChildSetup setup;
        setup.configHome = config.path();
        std::vector<std::string> args = {"--set", "fileNameOptions_sequenceStart=10"};
        for (const char* f : {"a", "b", "c"}) args.push_back(raws.file(std::string(run) + "/" + f + ".CR2"));
        runs.emplace_back(args, setup);
    }
    const std::vector<Outcome> outcomes = RunFrontEndsAtOnce(runs);
    ASSERT_EQ(outcomes.size(), 2u);
    std::set<int64_t> all;
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.status, kExitSuccess) << o.err;
        const std::vector<int64_t> numbers = SavedNumbers(o.out);
        EXPECT_EQ(numbers.size(), 3u) << o.out;
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << o.out;
        for (int64_t n : numbers) EXPECT_GE(n, 50) << o.out;
        all.insert(numbers.begin(), numbers.end());
    }
    EXPECT_EQ(all.size(), 6u) << "a number went to two DNGs";
    EXPECT_EQ(ReadText(settingsFile), "fileNameOptions_part2=_Sequence Number\nfileNameOptions_sequenceStart=56\n");
}

// The lock file removed while the start is saved: the save is done again,
// with the run's start.
struct LockRemovedOnce {
    std::string lock;
    int renames = 0;
};
LockRemovedOnce gLockRemovedOnce;

TEST(FrontEndTest, AStartSavedAgainIsTheRunsStart) {
    TempFolder dir, config;
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    mkdir((config.path() + "/zandrith").c_str(), 0700);
    std::ofstream(settingsFile) << "fileNameOptions_part2=_Sequence Number\nfileNameOptions_sequenceStart=5\n";
    gLockRemovedOnce.lock = settingsFile + ".lock";
    UserDefaultsSeam seam;
    seam.beforeRename = [](void*, const std::string&) {
        if (++gLockRemovedOnce.renames == 1) unlink(gLockRemovedOnce.lock.c_str());
    };
    ChildSetup setup;
    setup.configHome = config.path();
    setup.settingsSeam = &seam;
    const Outcome o = RunFrontEnd({"--set", "fileNameOptions_sequenceStart=1000", dir.file("a.CR2")}, setup);
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_EQ(WithoutRunTime(o.err), SummaryLine(1, 0, 0));
    EXPECT_NE(o.out.find("Success. Saved to \"" + dir.path() + "/a_1000.dng\""), std::string::npos) << o.out;
    EXPECT_EQ(ReadText(settingsFile), "fileNameOptions_part2=_Sequence Number\nfileNameOptions_sequenceStart=1001\n");
}

// A run that may only read the lock file (root's, of mode 0644) finds it
// gone between its two opens: it makes a new one, as the folder lets it,
// and both numbered jobs convert.
std::string gLockGoneBetweenOpens;

TEST(FrontEndTest, ALockFileGoneBetweenARunsOpensIsMadeAgain) {
    TempFolder config, raws;
    GiveFolderToUnprivilegedUser(config.path());
    GiveFolderToUnprivilegedUser(raws.path());
    const std::string folder = config.path() + "/zandrith", file = folder + "/zandrith.conf", lock = file + ".lock";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    std::ofstream(file) << "fileNameOptions_sequenceStart=50\n";
    std::ofstream(lock) << "";
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    gLockGoneBetweenOpens = lock;
    UserDefaultsSeam seam;
    seam.betweenOpens = [](void*, const std::string&) {
        if (!gLockGoneBetweenOpens.empty()) unlink(gLockGoneBetweenOpens.c_str());
        gLockGoneBetweenOpens.clear();
    };
    ChildSetup setup;
    setup.configHome = config.path();
    setup.asNobody = true;
    setup.settingsSeam = &seam;
    const std::string a = raws.file("Sequence Number 1.CR2"), b = raws.file("Sequence Number 2.CR2");
    const Outcome o = RunFrontEnd({a, b}, setup);
    EXPECT_EQ(o.status, kExitSuccess) << o.out << o.err;
    EXPECT_EQ(WithoutRunTime(o.err), SummaryLine(2, 0, 0));
    EXPECT_NE(o.out.find("Success. Saved to \"" + raws.path() + "/50 1.dng\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Success. Saved to \"" + raws.path() + "/51 2.dng\""), std::string::npos) << o.out;
    EXPECT_EQ(ReadText(file), "fileNameOptions_sequenceStart=52\n");
}

// A reset of a settings file over 1 MiB, its counter of 500 beside one line
// longer than any setting: the counter stays, and the line is named.
TEST(FrontEndTest, AResetOfAFileOverOneMiBKeepsItsCounter) {
    TempFolder dir, config;
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    mkdir((config.path() + "/zandrith").c_str(), 0700);
    const std::string longLine = "stray=" + std::string(1100 * 1024, 'x');
    const std::string contents = "rawOptions_sharpeningLevel=3\n" + longLine + "\nfileNameOptions_sequenceStart=500\n";
    std::ofstream(settingsFile) << contents;
    ChildSetup setup;
    setup.configHome = config.path();
    const Outcome o = RunFrontEnd({"--reset", "raw", dir.file("Sequence Number.CR2")}, setup);
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_NE(o.out.find("Success. Saved to \"" + dir.path() + "/500.dng\""), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("zandrith: the settings file that could not be read back was moved to " + settingsFile +
                         ".bad; the new one keeps every line of it that reads back, less the settings reset\n"
                         "zandrith: line 2 of it (" +
                         std::to_string(longLine.size()) + " bytes) was dropped to keep the new one within 1 MiB: \"" +
                         longLine.substr(0, 60) + "...\"\n"),
              std::string::npos)
        << o.err.substr(0, 2000);
    EXPECT_EQ(o.err.find("starts again"), std::string::npos);
    EXPECT_EQ(ReadText(settingsFile), "fileNameOptions_sequenceStart=501\n");
    EXPECT_EQ(ReadText(settingsFile + ".bad"), contents);
}

// A reset of one group on a settings file with a line that cannot be read
// back: the new file keeps every line of the other groups and the sequence
// number, drops the bad line and names it; the old file is kept as .bad.
// A reset of the naming says that the number starts again.
TEST(FrontEndTest, AResetOnAFileWithABadLineTouchesOnlyItsGroup) {
    const std::vector<std::string> lines = {
        "rawOptions_sharpeningLevel=3",           "dngOptions_previewSize=2",
        "fileNameOptions_part1=Original Name_",   "fileNameOptions_sequenceStart=500",
        "saveToOptions_saveToSubfolderName=DNGs", "reduceProcessorUse=YES",
    };
    const struct {
        const char* group;
        std::vector<std::string> reset;  // the lines it removes
        const char* start;               // the number after it
    } cases[] = {
        {"raw", {"rawOptions_sharpeningLevel=3"}, "500"},
        {"dng", {"dngOptions_previewSize=2"}, "500"},
        {"saveto", {"saveToOptions_saveToSubfolderName=DNGs"}, "500"},
        {"naming", {"fileNameOptions_part1=Original Name_", "fileNameOptions_sequenceStart=500"}, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        TempFolder config;
        const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
        mkdir((config.path() + "/zandrith").c_str(), 0700);
        std::string contents;
        for (size_t i = 0; i < lines.size(); ++i) contents += (i == 2 ? "garbage line\n" : "") + lines[i] + "\n";
        std::ofstream(settingsFile) << contents;
        ChildSetup setup;
        setup.configHome = config.path();
        const Outcome o = RunFrontEnd({"--reset", c.group}, setup);
        EXPECT_EQ(o.status, kExitSuccess) << o.err;
        std::string err = "zandrith: the settings file " + settingsFile +
                          " holds text that cannot be read back exactly (line 3: \"garbage line\"); it is left as "
                          "it is; this run uses the default settings, saves none and gives out no sequence number "
                          "(a reset moves it aside to " +
                          settingsFile +
                          ".bad and saves the reset settings)\n"
                          "zandrith: the settings file that could not be read back was moved to " +
                          settingsFile +
                          ".bad; the new one keeps every line of it that reads back, less the settings reset\n"
                          "zandrith: line 3 of it could not be read back and was dropped: \"garbage line\"\n";
        if (std::string(c.group) == "naming")
            err += "zandrith: the sequence number starts again at 1 (fileNameOptions_sequenceStart)\n";
        EXPECT_EQ(o.err, err);
        EXPECT_EQ(ReadText(settingsFile + ".bad"), contents);
        const std::string text = ReadText(settingsFile);
        for (const std::string& line : lines) {
            const bool reset = std::find(c.reset.begin(), c.reset.end(), line) != c.reset.end();
            EXPECT_EQ(text.find(line + "\n") == std::string::npos, reset) << line << " in\n" << text;
        }
        EXPECT_EQ(text.find("garbage"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("fileNameOptions_sequenceStart=") + c.start + "\n"), std::string::npos) << text;
    }
}

TEST(FrontEndTest, ArgumentsOpenAsTheOpenPanelHandsThemOver) {
    TempFolder dir;
    dir.file("shoot/b.CR2");
    dir.file("shoot/a.cr3");
    dir.file("shoot/sub/c.CR2");
    dir.file("shoot/.hidden/d.cr2");
    dir.file("shoot/notes.txt");
    const std::string edit = dir.file("x.DNG"), other = dir.file("noext");
    const std::string missing = dir.path() + "/missing.CR2";
    const Outcome o = RunFrontEnd({dir.path() + "/shoot", edit, other, missing, dir.file("photo.xmp")}, {});
    EXPECT_EQ(o.status, kExitFailure);
    std::vector<std::string> converted;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(": Success. Saved to ") != std::string::npos) converted.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(converted, (std::vector<std::string>{"[T1] a.cr3", "[T1] b.CR2", "[T1] c.CR2"}));
    // The missing file, the edit file without its raw file and the file of
    // no raw type failed; the sidecar is passed over.
    EXPECT_EQ(WithoutRunTime(o.err), missing +
                                         ": cannot be read (No such file or directory)\n"
                                         "File Open Error: Unable to find an associated CR2 file for external edit "
                                         "TIFF image. Edit file: " +
                                         edit +
                                         "\n"
                                         "Unsupported Image File Type: Images must either be CR2 or CR3 file format. "
                                         "File: " +
                                         other + "\n" + SummaryLine(3, 3, 0));
}

TEST(FrontEndTest, AnEditFileIsConvertedInPlaceOrAskedAboutOnTheTerminal) {
    const std::string question =
        "Overwrite External Edit Image: An associated CR2 was found for this TIFF image. Do you want to process the "
        "CR2 and overwrite this TIFF with the converted DNG?\n\nRaw file: ";
    struct Case {
        const char* edit;
        bool inOnTerminal;
        std::optional<std::string> typed;
        bool interrupt;
        bool converted;
    };
    const Case cases[] = {
        {"IMG_0001-ZandrithEdit.dng", false, std::nullopt, false, true},  // no question
        {"IMG_0001-ZandrithEdit.tif", false, std::nullopt, false, false},
        {"IMG_0001-ZandrithEdit.tif", true, "y\n", false, true},
        {"IMG_0001-ZandrithEdit.tif", true, " YES \n", false, true},
        {"IMG_0001-ZandrithEdit.tif", true, "n\n", false, false},
        {"IMG_0001-ZandrithEdit.tif", true, "\n", false, false},
        {"IMG_0001-ZandrithEdit.tif", true, "yep\n", false, false},
        {"IMG_0001-ZandrithEdit.tif", true, std::nullopt, false, false},  // end of input
        {"IMG_0001-ZandrithEdit.tif", true, "", true, false},             // Ctrl-C at the prompt
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.edit) + (c.inOnTerminal ? " on a terminal: " + c.typed.value_or("<end>") : ""));
        TempFolder dir;
        const std::string raw = dir.file("IMG_0001.CR2"), edit = dir.file(c.edit);
        ChildSetup setup;
        setup.inOnTerminal = c.inOnTerminal;
        setup.typed = c.typed;
        bool sent = false;
        if (c.interrupt)
            setup.watch = [&](pid_t child, const std::string&, const std::string& err) {
                if (!sent && err.find("[y/N] ") != std::string::npos) {
                    kill(child, SIGINT);
                    sent = true;
                }
            };
        const Outcome o = RunFrontEnd({edit}, setup);
        EXPECT_EQ(o.status, c.converted ? kExitSuccess : kExitFailure) << o.err;
        EXPECT_EQ(Count(o.out, "[T1] IMG_0001.CR2: Success. Saved to \"" + edit + "\""), c.converted ? 1u : 0u)
            << o.out;
        if (!c.converted) {
            EXPECT_EQ(o.out, "");
        }
        // An edit file kept is a file not converted.
        const std::string summary = c.converted ? SummaryLine(1, 0, 0) : SummaryLine(0, 1, 0);
        if (std::string(c.edit).find(".dng") != std::string::npos) {
            EXPECT_EQ(WithoutRunTime(o.err), summary);
            continue;
        }
        const std::string asked = question + raw + "\nEdit file: " + edit + "\n";
        EXPECT_EQ(o.err.substr(0, asked.size()), asked);
        // The answer, then the edit file's own result line when it is kept.
        const std::string kept = c.converted ? "" : edit + ": not converted; the edit file is left as it was\n";
        const std::string after = !c.inOnTerminal ? "[y/N] No (standard input is not a terminal)\n" + kept
                                  : c.interrupt   ? "[y/N] \n" + kept + "Canceling...\n"
                                  : c.typed       ? "[y/N] " + kept
                                                  : "[y/N] \n" + kept;
        EXPECT_EQ(WithoutRunTime(o.err.substr(asked.size())), after + summary);
        // The scripted engine writes nothing: the edit file is as it was.
        EXPECT_EQ(ReadText(edit), "raw");
    }
}

TEST(FrontEndTest, NoSaveFolderRefusesTheRawFiles) {
    TempFolder dir, config;
    const std::string a = dir.file("a.CR2"), b = dir.file("b.CR2");
    ChildSetup setup;
    setup.configHome = config.path();
    Outcome o = RunFrontEnd({"--set", "saveToOptions_saveToLocation=2", a, b}, setup);
    EXPECT_EQ(o.status, kExitFailure);
    // One alert for both files, each not converted.
    EXPECT_EQ(WithoutRunTime(o.err),
              "No Save Folder: Choose a folder to save to, or save beside the original.\n" + SummaryLine(0, 2, 0));
    EXPECT_EQ(o.out, "");
    EXPECT_NE(ReadText(config.path() + "/zandrith/zandrith.conf").find("fileNameOptions_sequenceStart=1\n"),
              std::string::npos);

    o = RunFrontEnd(
        {"--set", "saveToOptions_saveToLocation=2", "--set", "saveToOptions_folderPath=" + dir.path() + "/out $1", a},
        setup);
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_NE(o.out.find("Saved to \"" + dir.path() + "/out $1/a.dng\""), std::string::npos) << o.out;
}

TEST(FrontEndTest, ASettingsFileThatCannotBeReadBackIsLeftAloneUntilAReset) {
    TempFolder dir, config;
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    mkdir((config.path() + "/zandrith").c_str(), 0700);
    const std::string contents = "fileNameOptions_sequenceStart=7\ngarbage\n";
    std::ofstream(settingsFile) << contents;
    ChildSetup setup;
    setup.configHome = config.path();

    Outcome o = RunFrontEnd({dir.file("a.CR2")}, setup);
    EXPECT_EQ(o.status, kExitSuccess);
    EXPECT_EQ(WithoutRunTime(o.err),
              "zandrith: the settings file " + settingsFile +
                  " holds text that cannot be read back exactly (line 2: \"garbage\"); it is left as it is; this run "
                  "uses the default settings, saves none and gives out no sequence number (a reset moves it aside to " +
                  settingsFile + ".bad and saves the reset settings)\n" + SummaryLine(1, 0, 0));
    EXPECT_EQ(ReadText(settingsFile), contents);

    // The reset moves it aside and writes the reset settings.
    o = RunFrontEnd({"--reset", "all"}, setup);
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_NE(o.err.find("moved to " + settingsFile + ".bad"), std::string::npos) << o.err;
    EXPECT_EQ(ReadText(settingsFile + ".bad"), contents);
    EXPECT_EQ(ReadText(settingsFile), "fileNameOptions_sequenceStart=1\n");

    // A reset in a run that converts: its jobs have the new file's settings,
    // say nothing of the old one, and take their numbers from the new file.
    std::ofstream(settingsFile) << contents;
    o = RunFrontEnd({"--reset", "naming", dir.file("b.CR2")}, setup);
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_NE(o.out.find("b.CR2: Success. Saved to \"" + dir.path() + "/b.dng\""), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("WARNING"), std::string::npos) << o.out;
    EXPECT_EQ(ReadText(settingsFile + ".bad"), contents);
    EXPECT_EQ(ReadText(settingsFile), "fileNameOptions_sequenceStart=2\n");
}

// Two runs with a reset read the same settings file that cannot be read
// back; one of them, held at its launch, resets only after the other moved
// the file aside and saved the new one: it finds the file put right, says
// so, and uses it as it is, moving nothing more aside.
TEST(FrontEndTest, AResetAfterAnotherRunsUsesTheFileItPutRight) {
    TempFolder config;
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    mkdir((config.path() + "/zandrith").c_str(), 0700);
    const std::string contents = "fileNameOptions_sequenceStart=7\ngarbage\n";
    std::ofstream(settingsFile) << contents;
    int launched[2], letGo[2];
    ASSERT_EQ(pipe(launched), 0);
    ASSERT_EQ(pipe(letGo), 0);
    ChildSetup setup;
    setup.configHome = config.path();
    setup.atLaunch = [said = launched[1], heard = letGo[0]] {
        char byte = 'l';
        if (write(said, &byte, 1) != 1 || read(heard, &byte, 1) != 1) _exit(97);
    };
    std::optional<Outcome> other;
    setup.watch = [&](pid_t, const std::string&, const std::string&) {
        struct pollfd ready = {launched[0], POLLIN, 0};
        if (other || poll(&ready, 1, 0) != 1) return;
        char byte;
        if (read(launched[0], &byte, 1) != 1) return;
        ChildSetup first;
        first.configHome = config.path();
        other = RunFrontEnd({"--reset", "all"}, first);
        byte = 'g';
        if (write(letGo[1], &byte, 1) != 1) ADD_FAILURE() << "the held run is gone";
    };
    const Outcome o = RunFrontEnd({"--reset", "dng"}, setup);
    for (int fd : {launched[0], launched[1], letGo[0], letGo[1]}) close(fd);
    ASSERT_TRUE(other) << "the run was not held at its launch: " << o.status << "\n" << o.err;

    const std::string unreadable = "zandrith: the settings file " + settingsFile +
                                   " holds text that cannot be read back exactly (line 2: \"garbage\"); it is left as "
                                   "it is; this run uses the default settings, saves none and gives out no sequence "
                                   "number (a reset moves it aside to " +
                                   settingsFile + ".bad and saves the reset settings)\n";
    EXPECT_EQ(other->status, kExitSuccess) << other->err;
    EXPECT_NE(other->err.find("moved to " + settingsFile + ".bad"), std::string::npos) << other->err;
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_EQ(o.err, unreadable + "zandrith: the settings file " + settingsFile +
                         " was put right by another run meanwhile; it is used as it is\n");
    EXPECT_EQ(ReadText(settingsFile + ".bad"), contents);
    EXPECT_EQ(access((settingsFile + ".bad-2").c_str(), F_OK), -1);
    EXPECT_EQ(ReadText(settingsFile), "fileNameOptions_sequenceStart=1\n");
}

TEST(FrontEndTest, ASettingsFileLargerThanOneMebibyteIsNotRead) {
    TempFolder dir, config;
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    mkdir((config.path() + "/zandrith").c_str(), 0700);
    const std::string contents = "dngOptions_make=" + std::string(2 << 20, 'x') + "\n";
    std::ofstream(settingsFile) << contents;
    ChildSetup setup;
    setup.configHome = config.path();
    const Outcome o = RunFrontEnd({dir.file("a.CR2")}, setup);
    EXPECT_EQ(o.status, kExitSuccess);
    EXPECT_NE(o.err.find(settingsFile + " is larger than 1 MiB"), std::string::npos) << o.err.substr(0, 300);
    EXPECT_NE(o.out.find("Success. Saved to \"" + dir.path() + "/a.dng\""), std::string::npos) << o.out;
    EXPECT_EQ(ReadText(settingsFile).size(), contents.size());
}

TEST(FrontEndTest, AStoredValueOutsideItsRangeIsNamedAndTheDefaultUsed) {
    TempFolder dir, config;
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    mkdir((config.path() + "/zandrith").c_str(), 0700);
    std::ofstream(settingsFile) << "fileNameOptions_sequenceStart=4\nsaveToOptions_saveToLocation=3\n";
    ChildSetup setup;
    setup.configHome = config.path();
    const Outcome o = RunFrontEnd({dir.file("a.CR2")}, setup);
    EXPECT_EQ(o.status, kExitSuccess);
    EXPECT_EQ(WithoutRunTime(o.err), "zandrith: the settings file " + settingsFile +
                                         ", line 2: saveToOptions_saveToLocation=3 cannot be used (it must be one of "
                                         "0 (beside), 1 (subfolder) or 2 (folder)); the default 0 is used instead\n" +
                                         SummaryLine(1, 0, 0));
    // Beside the original, as the default says.
    EXPECT_NE(o.out.find("Success. Saved to \"" + dir.path() + "/a.dng\""), std::string::npos) << o.out;
}

// No setting places a DNG or a folder outside the folder chosen: a name part
// holding a slash, or a subfolder name holding one or naming the folder
// itself or the one above, is refused where it is given. On the command line
// the run ends at once with the usage, naming the key, and nothing is
// converted or made.
TEST(CommandTest, ANameThatWouldLeaveTheFolderIsRefusedWithItsKey) {
    struct Case {
        std::vector<std::string> set;
        bool toOut;  // -o OUT; else the original's folder
        const char* problem;
    };
    const Case cases[] = {
        {{"fileNameOptions_part1=../../x"},
         true,
         "bad value \"../../x\" for settings key \"fileNameOptions_part1\" (must be UTF-8 text without a slash (/))"},
        {{"saveToOptions_saveToLocation=subfolder", "saveToOptions_saveToSubfolderName=../../sub"},
         false,
         "bad value \"../../sub\" for settings key \"saveToOptions_saveToSubfolderName\" (must be a folder's name: "
         "UTF-8 text without a slash (/), other than . and ..)"},
        {{"saveToOptions_saveToLocation=subfolder", "saveToOptions_saveToSubfolderName=.."},
         false,
         "bad value \"..\" for settings key \"saveToOptions_saveToSubfolderName\""},
        {{"fileNameOptions_part4=/tmp/x"}, true, "bad value \"/tmp/x\" for settings key \"fileNameOptions_part4\""},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        const std::string out = dir.path() + "/top/OUT";
        mkdir((dir.path() + "/top").c_str(), 0755);
        mkdir(out.c_str(), 0755);
        const std::string raw = dir.file("top/IN/deep/er/a.CR2");
        std::vector<std::string> args;
        for (const std::string& s : c.set) args.insert(args.end(), {"--set", s});
        if (c.toOut) args.insert(args.end(), {"-o", out});
        args.push_back(raw);
        const std::string before = ReadTextOf(raw);
        const Outcome o = RunCommand(args);
        EXPECT_EQ(o.status, kExitUsage) << c.problem << "\n" << o.out << o.err;
        EXPECT_NE(o.err.find(c.problem), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
        // Nothing made anywhere: the folders hold what they held.
        std::vector<std::string> made;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
            made.push_back(e.path().string().substr(dir.path().size()));
        std::sort(made.begin(), made.end());
        EXPECT_EQ(made, (std::vector<std::string>{"/top", "/top/IN", "/top/IN/deep", "/top/IN/deep/er",
                                                  "/top/IN/deep/er/a.CR2", "/top/OUT"}))
            << c.problem;
        EXPECT_EQ(ReadTextOf(raw), before);
    }
}

// Such a value in the settings file is named with its line, and the key's
// default is used: the DNG is named and placed as if it were not there.
TEST(FrontEndTest, AStoredNameThatWouldLeaveTheFolderIsNamedAndTheDefaultUsed) {
    TempFolder dir, config;
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    mkdir((config.path() + "/zandrith").c_str(), 0700);
    std::ofstream(settingsFile) << "fileNameOptions_part1=../../x\nsaveToOptions_saveToLocation=1\n"
                                   "saveToOptions_saveToSubfolderName=../../sub\nfileNameOptions_part2=/y\n";
    ChildSetup setup;
    setup.configHome = config.path();
    const Outcome o = RunFrontEnd({dir.file("IN/deep/er/a.CR2")}, setup);
    EXPECT_EQ(o.status, kExitSuccess) << o.out << o.err;
    const std::string where = "zandrith: the settings file " + settingsFile + ", line ";
    EXPECT_EQ(WithoutRunTime(o.err),
              where +
                  "1: fileNameOptions_part1=../../x cannot be used (it must be UTF-8 text without a slash "
                  "(/)); the default Original Name is used instead\n" +
                  where +
                  "4: fileNameOptions_part2=/y cannot be used (it must be UTF-8 text without a slash (/)); "
                  "the default (empty) is used instead\n" +
                  where +
                  "3: saveToOptions_saveToSubfolderName=../../sub cannot be used (it must be a folder's "
                  "name: UTF-8 text without a slash (/), other than . and ..); the default ZandrithExports is "
                  "used instead\n" +
                  SummaryLine(1, 0, 0));
    EXPECT_NE(o.out.find("Success. Saved to \"" + dir.path() + "/IN/deep/er/ZandrithExports/a.dng\""),
              std::string::npos)
        << o.out;
}

// Every entry skipped is named with the system's reason and fails the run;
// the other files are converted.
TEST(FrontEndTest, EveryEntryThatCannotBeReadIsNamed) {
    TempFolder dir, config;
    GiveFolderToUnprivilegedUser(dir.path());
    GiveFolderToUnprivilegedUser(config.path());
    const std::string shoot = dir.path() + "/shoot";
    dir.file("shoot/a.CR2");
    dir.file("shoot/locked.CR2");
    chmod((shoot + "/locked.CR2").c_str(), 0);
    dir.file("shoot/closed/b.CR2");
    chmod((shoot + "/closed").c_str(), 0);
    dir.file("listed/c.CR2");
    chmod((dir.path() + "/listed").c_str(), 0444);  // listed, not searched
    ChildSetup setup;
    setup.configHome = config.path();
    setup.asNobody = true;
    const Outcome o = RunFrontEnd({shoot, dir.path() + "/listed"}, setup);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(WithoutRunTime(o.err), shoot + "/closed: cannot be read (Permission denied)\n" + shoot +
                                         "/locked.CR2: cannot be read (Permission denied)\n" + dir.path() +
                                         "/listed: cannot be read (Permission denied)\n" + SummaryLine(1, 3, 0));
    EXPECT_EQ(Count(o.out, ": Success. Saved to "), 1u);
    EXPECT_NE(o.out.find("[T1] a.CR2: Success"), std::string::npos) << o.out;
    chmod((shoot + "/closed").c_str(), 0755);
    chmod((dir.path() + "/listed").c_str(), 0755);
}

// A name that is not UTF-8, given or met in a folder, is named and skipped,
// as is an empty argument (never taken for the current folder), and each
// fails the run though every other file converts.
TEST(FrontEndTest, ANameThatIsNotUtf8OrEmptyFailsTheRun) {
    TempFolder dir;
    dir.file("shoot/a.CR2");
    dir.file("shoot/b\xff.CR2");
    const std::string given = dir.file("c\xfe.CR2");
    const Outcome o = RunFrontEnd({dir.path() + "/shoot", given, ""}, {});
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(WithoutRunTime(o.err), dir.path() + "/shoot/b\\xff.CR2: the name is not valid UTF-8\n" + dir.path() +
                                         "/c\\xfe.CR2: the name is not valid UTF-8\n"
                                         "\"\": cannot be read (No such file or directory)\n" +
                                         SummaryLine(1, 3, 0));
    EXPECT_EQ(Count(o.out, ": Success. Saved to "), 1u) << o.out;
}

// A relative name is taken from the current folder: from "/" with one
// slash. From a folder since removed, "." and a relative name are refused
// with that cause and fail the run; an absolute name still converts.
TEST(FrontEndTest, RelativeNamesAreTakenFromTheCurrentFolderOrRefusedWithTheCause) {
    TempFolder dir;
    const std::string kept = dir.file("kept/a.CR2");
    mkdir((dir.path() + "/gone").c_str(), 0755);
    ChildSetup removed;
    removed.folder = dir.path() + "/gone";
    removed.folderRemoved = true;
    Outcome o = RunFrontEnd({".", "IMG_0001.CR2", kept}, removed);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(WithoutRunTime(o.err),
              "\".\": the current folder no longer exists\n"
              "\"IMG_0001.CR2\": the current folder no longer exists\n" +
                  SummaryLine(1, 2, 0));
    EXPECT_EQ(Count(o.out, ": Success. Saved to "), 1u) << o.out;

    ChildSetup root;
    root.folder = "/";
    o = RunFrontEnd({kept.substr(1)}, root);
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_NE(o.out.find("Success. Saved to \"" + dir.path() + "/kept/a.dng\""), std::string::npos) << o.out;
}

TEST(FrontEndTest, NothingToConvertIsSaid) {
    TempFolder dir;
    mkdir((dir.path() + "/empty").c_str(), 0755);
    dir.file("others/notes.txt");
    dir.file("others/IMG_0001.xmp");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{dir.path() + "/empty"},
         "zandrith: " + dir.path() + "/empty: nothing to convert (no CR2 or CR3 file in the folder)\n"},
        {{dir.path() + "/others"},
         "zandrith: " + dir.path() + "/others: nothing to convert (no CR2 or CR3 file in the folder)\n"},
        {{dir.path() + "/others/IMG_0001.xmp"},
         "zandrith: nothing to convert (no CR2 or CR3 file in " + dir.path() + "/others/IMG_0001.xmp)\n"},
    };
    for (const Case& c : cases) {
        const Outcome o = RunFrontEnd(c.args, {});
        EXPECT_EQ(o.status, kExitFailure) << c.args[0];
        // No file: none failed.
        EXPECT_EQ(WithoutRunTime(o.err), c.err + SummaryLine(0, 0, 0));
        EXPECT_EQ(o.out, "");
    }
}

// A FIFO named like a raw file, given or met in a folder, is refused before
// anything opens it: the run ends at once.
TEST(CommandTest, AFifoGivenOrInAFolderIsRefusedAtOnce) {
    TempFolder dir;
    const std::string given = dir.path() + "/given.CR2";
    ASSERT_EQ(mkfifo(given.c_str(), 0644), 0);
    dir.file("shoot/.keep");
    ASSERT_EQ(mkfifo((dir.path() + "/shoot/found.cr3").c_str(), 0644), 0);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = RunCommand({given, dir.path() + "/shoot"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(WithoutRunTime(o.err), given + ": cannot be read (not a regular file)\n" + dir.path() +
                                         "/shoot/found.cr3: cannot be read (not a regular file)\n" +
                                         SummaryLine(0, 2, 0));
    EXPECT_EQ(o.out, "");
}

// A name cannot split a line or drive the terminal: log lines and messages
// show control characters escaped.
TEST(FrontEndTest, NamesCannotForgeLines) {
    TempFolder dir;
    const std::string forged = dir.file("a\n[T1] x.CR2: Success. Saved to \"y.dng\" (0.01s total).CR2");
    const std::string clearing = dir.file("\x1b[2J\x1b[H.CR2");
    const std::string odd = dir.file("odd\x1b]0;title\x07.jpg");
    const Outcome o = RunFrontEnd({forged, clearing, odd}, {});
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(Count(o.out, "\n"), 18u) << o.out;  // nine lines a job
    EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
    EXPECT_NE(o.out.find("[T1] a\\n[T1] x.CR2: Success. Saved to \"y.dng\" (0.01s total).CR2: Loading RAW image...\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("[T1] \\x1b[2J\\x1b[H.CR2: Success. Saved to \"" + dir.path() + "/\\x1b[2J\\x1b[H.dng\""),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.err.find("File: " + dir.path() + "/odd\\x1b]0;title\\a.jpg\n"), std::string::npos) << o.err;
}

// The save folder is checked before a file is loaded, and a subfolder beside
// the original is made only for a DNG: a failed job leaves none behind.
TEST(FrontEndTest, TheSaveFolderIsCheckedFirstAndNoEmptySubfolderIsLeft) {
    TempFolder dir;
    const std::string a = dir.file("a.CR2"), b = dir.file("b.CR2");
    ChildSetup setup;
    setup.saveChecks = true;
    Outcome o = RunFrontEnd(
        {"--set", "saveToOptions_saveToLocation=2", "--set", "saveToOptions_folderPath=" + dir.path() + "/gone", a, b},
        setup);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(WithoutRunTime(o.err),
              "[T1] a.CR2: the DNG could not be created in its folder\n"
              "[T1] a.CR2: ERROR: File save failed. Check disk space, permissions and ensure save to location exists "
              "(err=-1095).\n"
              "[T1] a.CR2: Cannot save to \"" +
                  dir.path() +
                  "/gone\": No such file or directory.\n"
                  "[T1] b.CR2: the DNG could not be created in its folder\n"
                  "[T1] b.CR2: ERROR: File save failed. Check disk space, permissions and ensure save to location "
                  "exists (err=-1095).\n"
                  "[T1] b.CR2: Cannot save to \"" +
                  dir.path() + "/gone\": No such file or directory.\n" + SummaryLine(0, 2, 0));

    // A file where the subfolder should be.
    dir.file("ZandrithExports");
    o = RunFrontEnd({"--set", "saveToOptions_saveToLocation=1", a}, setup);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_NE(o.err.find("[T1] a.CR2: Cannot save to \"" + dir.path() + "/ZandrithExports\": Not a directory.\n"),
              std::string::npos)
        << o.err;
    std::remove((dir.path() + "/ZandrithExports").c_str());

    // A job that fails makes no subfolder.
    setup.script.results["LoadRawImage"] = kStatusUnsupportedModel;
    o = RunFrontEnd({"--set", "saveToOptions_saveToLocation=1", a}, setup);
    EXPECT_EQ(o.status, kExitFailure);
    struct stat info;
    EXPECT_NE(stat((dir.path() + "/ZandrithExports").c_str(), &info), 0);
}

// A run starts while another rewrites the settings file: the writer is held
// after writing its temporary file, before renaming it over the settings, and
// let go only when the run waits for the file's lock. The run names every
// file by the stored naming and saves it where the settings say.
TEST(FrontEndTest, ARunStartingWhileAnotherRewritesTheSettingsUsesAllOfThem) {
    TempFolder dir, config, out;
    const std::string a = dir.file("a.CR2"), b = dir.file("b.CR2");
    const std::string settingsFile = config.path() + "/zandrith/zandrith.conf";
    {
        UserDefaults stored(settingsFile);
        stored.update([&] {
            stored.setString(settings::kFileNamePart1, "Sequence Number");
            stored.setString(settings::kFileNamePart2, "_Original Name");
            stored.setInteger(settings::kCaseFormat, 1);
            stored.setInteger(settings::kExtFormat, 1);
            stored.setInteger(settings::kSequenceDigits, 0);
            stored.setInteger(settings::kSaveToLocation, 2);
            stored.setString(settings::kSaveToFolderPath, out.path());
        });
    }
    int atRename[2], letGo[2];
    ASSERT_EQ(pipe(atRename), 0);
    ASSERT_EQ(pipe(letGo), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        close(atRename[0]);
        close(letGo[1]);
        struct Hold {
            int atRename, letGo;
        } hold{atRename[1], letGo[0]};
        UserDefaultsSeam seam;
        seam.beforeRename = [](void* context, const std::string&) {
            const Hold& h = *static_cast<Hold*>(context);
            char byte = 'r';
            if (write(h.atRename, &byte, 1) != 1 || read(h.letGo, &byte, 1) < 0) _exit(2);
        };
        seam.context = &hold;
        SetUserDefaultsSeamForTesting(&seam);
        // Another run taking a number.
        UserDefaults other(settingsFile);
        _exit(other.setInteger(settings::kSequenceStart, 500) ? 0 : 1);
    }
    close(atRename[1]);
    close(letGo[0]);
    char byte;
    ASSERT_EQ(read(atRename[0], &byte, 1), 1);

    UserDefaultsSeam letWriterGo;
    letWriterGo.lockBusy = [](void* fd) {
        const char go = 'g';
        ssize_t ignored = write(*static_cast<int*>(fd), &go, 1);  // the writer may be gone already
        (void)ignored;
    };
    letWriterGo.context = &letGo[1];
    ChildSetup setup;
    setup.configHome = config.path();
    setup.settingsSeam = &letWriterGo;
    const Outcome o = RunFrontEnd({a, b}, setup);
    close(letGo[1]);  // the writer goes on in any case
    close(atRename[0]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_EQ(WithoutRunTime(o.err), SummaryLine(2, 0, 0));
    EXPECT_NE(o.out.find("a.CR2: Success. Saved to \"" + out.path() + "/500_A.DNG\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("b.CR2: Success. Saved to \"" + out.path() + "/501_B.DNG\""), std::string::npos) << o.out;
    EXPECT_EQ(UserDefaults(settingsFile).integerForKey(settings::kSequenceStart), 502);
}

// The settings could not be saved (the lock could be taken, the lock file
// being there to be read): the message gives the system's reason.
TEST(FrontEndTest, SettingsThatCannotBeSavedAreReportedWithTheReason) {
    TempFolder config;
    const std::string folder = config.path() + "/zandrith";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::ofstream(folder + "/zandrith.conf") << "fileNameOptions_sequenceStart=7\n";
    std::ofstream(folder + "/zandrith.conf.lock") << "";
    GiveFolderToUnprivilegedUser(config.path());
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    ChildSetup setup;
    setup.configHome = config.path();
    setup.asNobody = true;
    const Outcome o = RunFrontEnd({"--reset", "naming"}, setup);
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.err, "zandrith: the settings could not be saved to " + folder + "/zandrith.conf: Permission denied\n");
    EXPECT_EQ(ReadText(folder + "/zandrith.conf"), "fileNameOptions_sequenceStart=7\n");
}

// No lock can be had on the settings (the lock file cannot be opened: a
// folder of mode 000 stands in its place): no sequence number is given
// out. A job whose name asks for one (here through its raw file's name)
// ends with its error and a line naming the lock file and the reason; the
// others convert. The settings file stays as it was, and standard error
// says why it was not written.
TEST(FrontEndTest, WithoutTheSettingsLockNoSequenceNumberIsGivenOut) {
    TempFolder dir, config;
    GiveFolderToUnprivilegedUser(dir.path());
    GiveFolderToUnprivilegedUser(config.path());
    const std::string plain = dir.file("a.CR2"), numbered = dir.file("Party Sequence Number.CR2");
    const std::string folder = config.path() + "/zandrith", file = folder + "/zandrith.conf", lock = file + ".lock";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::ofstream(file) << "fileNameOptions_sequenceStart=7\n";
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(mkdir(lock.c_str(), 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0333), 0);
    ChildSetup setup;
    setup.configHome = config.path();
    setup.asNobody = true;
    const Outcome o = RunFrontEnd({plain, numbered}, setup);
    chmod(folder.c_str(), 0755);
    chmod(lock.c_str(), 0755);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_NE(o.out.find("[T1] a.CR2: Success. Saved to \"" + dir.path() + "/a.dng\""), std::string::npos) << o.out;
    EXPECT_EQ(Count(o.out, ": Success. Saved to "), 1u);
    EXPECT_EQ(o.out.find("ERROR"), std::string::npos) << o.out;
    EXPECT_EQ(WithoutRunTime(o.err),
              "[T1] Party Sequence Number.CR2: " + StatusCause(kStatusNoSequenceNumber) +
                  "\n[T1] Party Sequence Number.CR2: ERROR: Unknown error occurred while processing "
                  "(err=-1097).\n[T1] Party Sequence Number.CR2: Cannot lock \"" +
                  lock +
                  "\": Permission denied.\n"
                  "zandrith: the settings could not be saved to " +
                  file + ": no lock could be taken (" + lock + ": Permission denied)\n" + SummaryLine(1, 1, 0));
    EXPECT_EQ(ReadText(file), "fileNameOptions_sequenceStart=7\n");
}

// A reset moves a settings file that cannot be read back aside only under
// the settings lock: without it (a folder of mode 000 in the lock file's
// place) the file stays where it is, though its folder may be written, and
// the run says why.
TEST(FrontEndTest, AResetWithoutTheLockLeavesTheFileWhereItIs) {
    TempFolder config;
    GiveFolderToUnprivilegedUser(config.path());
    const std::string folder = config.path() + "/zandrith", file = folder + "/zandrith.conf", lock = file + ".lock";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    GiveFolderToUnprivilegedUser(folder);
    const std::string contents = "fileNameOptions_sequenceStart=7\ngarbage\n";
    std::ofstream(file) << contents;
    ASSERT_EQ(mkdir(lock.c_str(), 0), 0);
    ChildSetup setup;
    setup.configHome = config.path();
    setup.asNobody = true;
    const Outcome o = RunFrontEnd({"--reset", "all"}, setup);
    chmod(lock.c_str(), 0755);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_NE(o.err.find("zandrith: the settings file " + file +
                         " that could not be read back was not moved aside: no lock could be taken (" + lock +
                         ": Permission denied)\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(ReadText(file), contents);
    EXPECT_EQ(access((file + ".bad").c_str(), F_OK), -1);
}

// Runs sharing one settings folder convert at once, each from a folder of
// its own: kNumbered files whose names ask for a number ("Sequence Number
// 1.CR2", ...: the default naming puts the number where the name has it),
// then "plain.CR2", whose name asks for none. Whatever keeps some of the runs
// from giving out numbers, no number goes to two DNGs, the plain files
// convert, and every numbered job of a run that gives none ends with its
// code and the line naming the file and why.
constexpr int kNumbered = 6;

struct SharingRun {
    // The unprivileged user's groups besides its own.
    std::vector<gid_t> groups;
    // 0: the run gives out numbers; else the code of its numbered jobs, and
    // the line after it.
    StatusCode code = 0;
    std::string line;
    // Its whole standard error; a warning every job of the run gives first.
    std::string err;
    std::string note;
};

// Runs them over the settings in `configHome` as the unprivileged user;
// the numbers the DNGs got, in no order.
std::vector<int64_t> RunSharing(const std::string& configHome, const std::vector<SharingRun>& runs) {
    TempFolder raws;
    GiveFolderToUnprivilegedUser(raws.path());
    std::vector<std::pair<std::vector<std::string>, ChildSetup>> starts;
    std::vector<std::string> folders;
    for (size_t r = 0; r < runs.size(); ++r) {
        const std::string folder = "run" + std::to_string(r);
        std::vector<std::string> files;
        for (int j = 1; j <= kNumbered; ++j)
            files.push_back(raws.file(folder + "/Sequence Number " + std::to_string(j) + ".CR2"));
        files.push_back(raws.file(folder + "/plain.CR2"));  // last: the first number goes to a name
        GiveFolderToUnprivilegedUser(raws.path() + "/" + folder);
        folders.push_back(raws.path() + "/" + folder);
        ChildSetup setup;
        setup.configHome = configHome;
        setup.asNobody = true;
        setup.groups = runs[r].groups;
        starts.emplace_back(files, setup);
    }
    const std::vector<Outcome> outcomes = RunFrontEndsAtOnce(starts);
    std::vector<int64_t> numbers;
    if (outcomes.size() != runs.size()) {
        ADD_FAILURE() << "the runs did not start";
        return numbers;
    }
    for (size_t r = 0; r < runs.size(); ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        const SharingRun& run = runs[r];
        const Outcome& o = outcomes[r];
        EXPECT_EQ(o.status, run.code == 0 ? kExitSuccess : kExitFailure) << o.out << o.err;
        // The numbered jobs' failures, and the run's own lines.
        std::string jobLines, runLines;
        std::istringstream err(o.err);
        for (std::string line; std::getline(err, line);)
            (line.starts_with("[T1] ") ? jobLines : runLines) += line + "\n";
        const int converted = run.code == 0 ? kNumbered + 1 : 1;
        EXPECT_EQ(WithoutRunTime(runLines), run.err + SummaryLine(converted, kNumbered + 1 - converted, 0));
        EXPECT_EQ(o.out.find("ERROR"), std::string::npos) << o.out;
        if (run.code == 0) EXPECT_EQ(jobLines, "");
        EXPECT_NE(o.out.find("[T1] plain.CR2: Success. Saved to \"" + folders[r] + "/plain.dng\""), std::string::npos)
            << o.out;
        EXPECT_EQ(Count(o.out, ": WARNING: " + run.note + "\n"), run.note.empty() ? 0u : kNumbered + 1u) << o.out;
        for (int j = 1; j <= kNumbered; ++j) {
            const std::string job = "[T1] Sequence Number " + std::to_string(j) + ".CR2: ";
            if (run.code != 0) {
                EXPECT_NE(jobLines.find(job + StatusCause(run.code) + "\n" + job +
                                        "ERROR: Unknown error occurred while processing (err=" +
                                        std::to_string(run.code) + ").\n" + job + run.line + "\n"),
                          std::string::npos)
                    << o.err;
                continue;
            }
            std::smatch saved;
            const std::regex pattern(std::regex_replace(job, std::regex(R"([\[\].])"), R"(\$&)") +
                                     "Success\\. Saved to \"[^\"]*/(\\d+) " + std::to_string(j) + "\\.dng\"");
            if (!std::regex_search(o.out, saved, pattern)) {
                ADD_FAILURE() << job << "saved no DNG:\n" << o.out;
                continue;
            }
            numbers.push_back(std::stoll(saved[1]));
        }
    }
    return numbers;
}

// A suite of its own, so ctest runs it in a process of its own: it forks.
class SharedSettingsTest : public ::testing::Test {};

// The settings folder may not be written (the issue's trial: root's, of
// mode 0755, the settings file 0666, the runs another user's): the counter
// cannot be saved, so no run gives out a number, and it stays as it was.
TEST_F(SharedSettingsTest, AFolderTheRunsMayNotWriteGivesOutNoNumber) {
    TempFolder config;
    GiveFolderToUnprivilegedUser(config.path());
    const std::string folder = config.path() + "/zandrith", file = folder + "/zandrith.conf";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::ofstream(file) << "fileNameOptions_sequenceStart=50\n";
    std::ofstream(file + ".lock") << "";
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod((file + ".lock").c_str(), 0644), 0);
    GiveFolderToUnprivilegedUser(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    SharingRun run;
    run.code = kStatusSequenceNumberNotSaved;
    run.line = "Cannot save the sequence number to \"" + file + "\": Permission denied.";
    run.err = "zandrith: the settings could not be saved to " + file + ": Permission denied\n";
    const std::vector<int64_t> numbers = RunSharing(config.path(), std::vector<SharingRun>(4, run));
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(numbers, std::vector<int64_t>{});
    EXPECT_EQ(ReadText(file), "fileNameOptions_sequenceStart=50\n");
}

// The settings file holds a line that cannot be read back: every job says
// that the run has the default settings, and none takes a number (the
// stored 50 cannot be read, and 1 could be another run's); the file stays.
TEST_F(SharedSettingsTest, ASettingsFileWithALineThatCannotBeReadGivesOutNoNumber) {
    TempFolder config;
    GiveFolderToUnprivilegedUser(config.path());
    const std::string folder = config.path() + "/zandrith", file = folder + "/zandrith.conf";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    GiveFolderToUnprivilegedUser(folder);
    const std::string contents = "fileNameOptions_sequenceStart=50\ngarbage\n";
    std::ofstream(file) << contents;
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    const std::string why = "holds text that cannot be read back exactly (line 2: \"garbage\"); it is left as it is";
    SharingRun run;
    run.code = kStatusSequenceNumberNotSaved;
    run.line = "Cannot save the sequence number to \"" + file + "\": it " + why + ".";
    run.err = "zandrith: the settings file " + file + " " + why +
              "; this run uses the default settings, saves none and gives out no sequence number (a reset moves it "
              "aside to " +
              file + ".bad and saves the reset settings)\n";
    run.note = "the settings file \"" + file + "\" " + why + "; this run uses the default settings";
    const std::vector<int64_t> numbers = RunSharing(config.path(), std::vector<SharingRun>(4, run));
    EXPECT_EQ(numbers, std::vector<int64_t>{});
    EXPECT_EQ(ReadText(file), contents);
}

// Two kinds of runs whose locks would share nothing: half of them may open
// the lock file (its group's, of mode 0660) but not read the settings folder,
// the other half may read the folder (its group's, of mode 0773) but not
// open the lock file. The lock file decides: the first give out numbers,
// each once, and the counter holds them all; the others give out none.
TEST_F(SharedSettingsTest, RunsThatCannotTakeTheLockFileGiveOutNoNumber) {
    if (geteuid() != 0) GTEST_SKIP() << "only root gives the runs groups of their own";
    constexpr gid_t kLockGroup = 64101, kFolderGroup = 64102;
    TempFolder config;
    GiveFolderToUnprivilegedUser(config.path());
    const std::string folder = config.path() + "/zandrith", file = folder + "/zandrith.conf", lock = file + ".lock";
    ASSERT_EQ(mkdir(folder.c_str(), 0773), 0);
    ASSERT_EQ(chown(folder.c_str(), 0, kFolderGroup), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0773), 0);
    std::ofstream(file) << "fileNameOptions_sequenceStart=50\n";
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    std::ofstream(lock) << "";
    ASSERT_EQ(chown(lock.c_str(), 0, kLockGroup), 0);
    ASSERT_EQ(chmod(lock.c_str(), 0660), 0);
    SharingRun locking, reading;
    locking.groups = {kLockGroup};
    reading.groups = {kFolderGroup};
    reading.code = kStatusNoSequenceNumber;
    reading.line = "Cannot lock \"" + lock + "\": Permission denied.";
    reading.err = "zandrith: the settings could not be saved to " + file + ": no lock could be taken (" + lock +
                  ": Permission denied)\n";
    const std::vector<int64_t> numbers = RunSharing(config.path(), {locking, reading, locking, reading});
    // Every file of a locking run takes one, the plain ones too.
    constexpr int64_t kTaken = 2 * (kNumbered + 1);
    EXPECT_EQ(numbers.size(), 2u * kNumbered);
    EXPECT_EQ(std::set<int64_t>(numbers.begin(), numbers.end()).size(), numbers.size()) << "a number went to two DNGs";
    for (int64_t n : numbers) EXPECT_TRUE(n >= 50 && n < 50 + kTaken) << n;
    EXPECT_EQ(UserDefaults(file).integerForKey(settings::kSequenceStart), 50 + kTaken);
}

}  // namespace
