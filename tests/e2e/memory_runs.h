// What the memory tests of whole runs share: memory and pids cgroups of a
// test's own, another program that takes memory, runs of the built
// `zandrith` under limits and in namespaces, what their logs say of each
// file, and the big bodies' files.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fixture_support.h"
#include "tests/support/job_log.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMB = 1000 * 1000;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kProcessors = 6;

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// False with errno set where the file did not take the text (a cgroup file
// says no at the write).
bool Put(const fs::path& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    const int error = errno;
    close(fd);
    errno = error;
    return written;
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The first `most` processors this process may use, or all of them where it
// has fewer: the run takes a worker per physical core of those.
cpu_set_t FirstProcessors(int most, int* count) {
    cpu_set_t all, first;
    CPU_ZERO(&all);
    CPU_ZERO(&first);
    *count = 0;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return all;
    for (int cpu = 0; cpu < CPU_SETSIZE && *count < most; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &first);
            ++*count;
        }
    return first;
}

// The user a run held to a limit of a user's processes runs as: one of this
// test program's own, which no account and no other test has, so that the
// processes counted against it are this run's alone, whatever else runs
// beside it (the same program included).
uid_t OwnUser() { return uid_t(0x5A000000u + uint32_t(getpid())); }

void GiveToOwnUser(const fs::path& path) {
    EXPECT_EQ(chown(path.c_str(), OwnUser(), gid_t(OwnUser())), 0) << path << ": " << std::strerror(errno);
}

// A cgroup of the test's own, made as root in the hierarchy of one
// controller ("memory" or "pids"; cgroup v1, or v2 where it has the
// controller): under the hierarchy's root as this process sees it, or
// inside another of them. Its name is the test program's and the group's
// own, so that tests running at once never share one; it is removed with
// the object, and any a killed test program left is removed by the next.
class Cgroup {
public:
    explicit Cgroup(const std::string& controller, const Cgroup* inside = nullptr) : mController(controller) {
        std::string root;
        if (inside) {
            mV1 = inside->mV1;
            root = inside->mPath;
            if (root.empty()) {
                mWhyNot = inside->mWhyNot;
                return;
            }
        } else {
            std::string v1, v2;
            std::istringstream mounts(Contents("/proc/self/mounts"));
            for (std::string line; std::getline(mounts, line);) {
                std::istringstream fields(line);
                std::string device, point, type, options;
                fields >> device >> point >> type >> options;
                if (type == "cgroup" && ("," + options + ",").find("," + controller + ",") != std::string::npos)
                    v1 = point;
                if (type == "cgroup2" && Contents(point + "/cgroup.controllers").find(controller) != std::string::npos)
                    v2 = point;
            }
            if (v1.empty() && v2.empty()) {
                mWhyNot = "no " + controller + " cgroup controller is mounted";
                return;
            }
            mV1 = !v1.empty();
            root = mV1 ? v1 : v2;
            RemoveLeftBehind(root);
        }
        // A v2 group's children get the controller only where it hands it
        // down.
        if (!mV1) Put(root + "/cgroup.subtree_control", "+" + controller);
        static std::atomic<int> made{0};
        mPath = root + "/zandrith-sizing-" + std::to_string(getpid()) + "-" + std::to_string(++made);
        if (mkdir(mPath.c_str(), 0755) != 0) {
            mWhyNot = "cannot make " + mPath + ": " + std::strerror(errno);
            mPath.clear();
        }
    }
    ~Cgroup() {
        // Its last process may still be on its way out of it.
        for (int i = 0; !mPath.empty() && i < 500 && rmdir(mPath.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Cgroup(const Cgroup&) = delete;
    Cgroup& operator=(const Cgroup&) = delete;

    // Empty when the group is there.
    const std::string& whyNot() const { return mWhyNot; }

    // Its memory limit, swap left none beyond it; lowered below what the
    // group holds, the kernel first takes back what it can, which may take
    // a while under load.
    bool LimitMemory(uint64_t bytes) {
        const std::string value = std::to_string(bytes);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool limited = false;
        while (!(limited = Put(mPath + (mV1 ? "/memory.limit_in_bytes" : "/memory.max"), value)) && errno == EBUSY &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (mV1 && fs::exists(mPath + "/memory.memsw.limit_in_bytes"))
            Put(mPath + "/memory.memsw.limit_in_bytes", value);
        if (!mV1 && fs::exists(mPath + "/memory.swap.max")) Put(mPath + "/memory.swap.max", "0");
        if (!limited) mWhyNot = "cannot limit " + mPath + ": " + std::strerror(errno);
        return limited;
    }
    bool LimitTasks(uint64_t tasks) {
        const bool limited = Put(mPath + "/pids.max", std::to_string(tasks));
        if (!limited) mWhyNot = "cannot limit " + mPath + "'s tasks: " + std::strerror(errno);
        return limited;
    }
    bool Take(pid_t pid) const { return Put(mPath + "/cgroup.procs", std::to_string(pid)); }

    // The most memory the group has held, page cache included.
    uint64_t Peak() const {
        const std::string peak = Contents(mPath + (mV1 ? "/memory.max_usage_in_bytes" : "/memory.peak"));
        return peak.empty() ? 0 : std::stoull(peak);
    }
    // The processes the kernel killed in it for want of memory ("?" where
    // it does not count them: the run's status still shows its own kill).
    std::string Kills() const {
        const std::string events = Contents(mPath + (mV1 ? "/memory.oom_control" : "/memory.events"));
        const size_t at = events.find("oom_kill ");
        return at == std::string::npos ? "?" : events.substr(at + 9, events.find('\n', at) - at - 9);
    }
    // From now on; false where the group's peak cannot be reset for every
    // reader (cgroup v2 resets it only for the file it was written to).
    bool ResetPeak() const { return mV1 && Put(mPath + "/memory.max_usage_in_bytes", "0"); }
    bool NoneKilled() const { return Kills() == "0" || Kills() == "?"; }
    std::string Report() const {
        if (mController != "memory") return "cgroup " + mPath;
        return "cgroup " + mPath + ": peak " + std::to_string(Peak() / kMB) +
               " MB, processes killed for memory: " + Kills();
    }

private:
    // The groups of test programs that were killed before they could
    // remove them, with the groups inside them.
    static void RemoveLeftBehind(const std::string& root) {
        std::error_code e;
        for (const fs::directory_entry& entry : fs::directory_iterator(root, e)) {
            const std::string name = entry.path().filename().string();
            const std::string prefix = "zandrith-sizing-";
            if (name.rfind(prefix, 0) != 0 || !entry.is_directory(e)) continue;
            const pid_t owner = pid_t(std::atoi(name.c_str() + prefix.size()));
            if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) continue;
            RemoveGroup(entry.path());
        }
    }
    static void RemoveGroup(const fs::path& group) {
        std::error_code e;
        for (const fs::directory_entry& entry : fs::directory_iterator(group, e))
            if (entry.is_directory(e)) RemoveGroup(entry.path());
        rmdir(group.c_str());
    }

    std::string mController;
    bool mV1 = false;
    std::string mPath;
    std::string mWhyNot;
};

// Another program in a group: it takes its memory, touched, and holds it
// until the object goes.
class MemoryTaker {
public:
    MemoryTaker(const Cgroup& group, uint64_t bytes) {
        int go[2], ready[2];
        if (pipe2(go, O_CLOEXEC) != 0) return;
        if (pipe2(ready, O_CLOEXEC) != 0) {
            close(go[0]);
            close(go[1]);
            return;
        }
        mPid = fork();
        if (mPid == 0) {
            char byte = 0;
            close(go[1]);
            close(ready[0]);
            if (read(go[0], &byte, 1) != 1) _exit(125);
            void* taken =
                mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (taken == MAP_FAILED) _exit(126);
            std::memset(taken, 1, bytes);
            if (write(ready[1], "r", 1) != 1) _exit(126);
            for (;;) pause();
        }
        close(go[0]);
        close(ready[1]);
        if (mPid > 0 && group.Take(mPid) && write(go[1], "g", 1) == 1) {
            pollfd wait{ready[0], POLLIN, 0};
            char byte = 0;
            mHolds = poll(&wait, 1, 60000) == 1 && read(ready[0], &byte, 1) == 1;
        }
        close(go[1]);
        close(ready[0]);
    }
    ~MemoryTaker() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        while (waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    MemoryTaker(const MemoryTaker&) = delete;
    MemoryTaker& operator=(const MemoryTaker&) = delete;

    bool holds() const { return mHolds; }

private:
    pid_t mPid = -1;
    bool mHolds = false;
};

// One limit of a run: RLIMIT_* and its value (soft and hard).
struct Limit {
    int resource;
    rlim_t value;
};

// A run of `zandrith` on files of one folder, with fresh settings; its DNGs
// go beside the files.
struct RunSpec {
    fs::path folder;
    std::vector<std::string> files;
    bool sideBySide = false;            // batchImagesOneByOne=NO
    std::vector<std::string> settings;  // more KEY=VALUE, each given with --set
    cpu_set_t processors;
    std::vector<Limit> limits;
    bool asUser = false;  // as the test program's own user (root's processes are
                          // not counted)
    std::vector<const Cgroup*> groups;
    // In a cgroup namespace of its own, made once it is in its groups
    // (`unshare --cgroup`): /proc/self/cgroup then says "/".
    bool ownCgroupNamespace = false;
    // And a mount namespace of its own in which the v1 hierarchy mounted
    // here is mounted again (`unshare --cgroup --mount` and a mount, as a
    // container runtime makes it): its group is then the mount's root.
    std::string remountV1;
    // Called now and then while it runs, with its id and what it has
    // printed so far.
    std::function<void(pid_t pid, const std::string& out)> during;
};

struct BatchRun {
    bool exited = false;
    int status = -1;        // the exit status, or the signal that ended it
    std::string out;        // standard output, then standard error
    std::string firstLine;  // standard error's
    double seconds = 0;
    uint64_t resident = 0;  // the most of its memory resident at once
    std::string How() const {
        return (exited ? "exit status " : "ended by signal ") + std::to_string(status) + " after " +
               std::to_string(int(seconds)) + " s";
    }
};

// In a cgroup and a mount namespace of the process's own, the v1 hierarchy
// of the controller mounted again at its mount point. Only system calls:
// the process may be between a fork and an exec.
bool RemountV1(const std::string& point, const char* controller) {
    return unshare(CLONE_NEWCGROUP | CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && umount2(point.c_str(), MNT_DETACH) == 0 &&
           mount("cgroup", point.c_str(), "cgroup", 0, controller) == 0;
}

BatchRun RunZandrith(const RunSpec& spec) {
    const fs::path outPath = spec.folder / "out.txt", errPath = spec.folder / "err.txt";
    fs::create_directories(spec.folder / "config");
    if (spec.asUser) {
        GiveToOwnUser(spec.folder);
        GiveToOwnUser(spec.folder / "config");
    }
    // Everything the child needs is made before the fork: between the fork
    // and the exec it only calls what is safe there.
    std::vector<std::string> args = {ZANDRITH_EXECUTABLE, "--set",
                                     spec.sideBySide ? "batchImagesOneByOne=NO" : "batchImagesOneByOne=YES"};
    for (const std::string& setting : spec.settings) {
        args.emplace_back("--set");
        args.push_back(setting);
    }
    for (const std::string& f : spec.files) args.push_back((spec.folder / f).string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string config = "XDG_CONFIG_HOME=" + (spec.folder / "config").string();
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {config.data(), path.data(), nullptr};
    const uid_t user = OwnUser();
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) return {};

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Into its groups first (the parent moves it), then the rest.
        char byte = 0;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) _exit(125);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err, STDERR_FILENO) < 0 || sched_setaffinity(0, sizeof spec.processors, &spec.processors) != 0)
            _exit(126);
        // Nothing the test program was given or opened: the run's
        // descriptors are the three a shell gives it, wherever the test runs.
        if (close_range(3, ~0U, 0) != 0) _exit(126);
        if (spec.ownCgroupNamespace && unshare(CLONE_NEWCGROUP) != 0) _exit(126);
        if (!spec.remountV1.empty() && !RemountV1(spec.remountV1, "memory")) _exit(126);
        // The user before its limits: a limit of processes lowered first
        // would hold against the change of user.
        if (spec.asUser && (setgroups(0, nullptr) != 0 || setgid(gid_t(user)) != 0 || setuid(user) != 0)) _exit(126);
        for (const Limit& l : spec.limits) {
            const rlimit limit{l.value, l.value};
            if (setrlimit(l.resource, &limit) != 0) _exit(126);
        }
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    close(go[0]);
    bool placed = pid > 0;
    for (const Cgroup* group : spec.groups) placed = placed && group->Take(pid);
    EXPECT_TRUE(placed) << "the run could not be started or put into its cgroups";
    if (placed && write(go[1], "g", 1) != 1) ADD_FAILURE() << "the run could not be let go";
    close(go[1]);
    BatchRun run;
    if (pid <= 0) return run;
    // A run that hangs is stopped, so that its cgroups can go.
    int status = 0;
    rusage usage{};
    const auto deadline = started + std::chrono::minutes(10);
    pid_t waited = 0;
    while ((waited = wait4(pid, &status, WNOHANG, &usage)) == 0 || (waited < 0 && errno == EINTR)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the run took over ten minutes";
        }
        if (spec.during) spec.during(pid, Contents(outPath));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.resident = uint64_t(usage.ru_maxrss) * 1024;
    if (WIFEXITED(status)) {
        run.exited = true;
        run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.status = WTERMSIG(status);
    }
    const std::string err = Contents(errPath);
    run.out = Contents(outPath) + err;
    run.firstLine = err.substr(0, err.find('\n'));
    return run;
}

// Whether the file converted: its result line and its DNG.
bool Converted(const BatchRun& run, const fs::path& folder, const std::string& name) {
    const fs::path dng = folder / (fs::path(name).stem().string() + ".dng");
    return run.out.find("] " + name + ": Success. Saved to ") != std::string::npos && fs::exists(dng) &&
           fs::file_size(dng) > 0;
}

// The log's lines about the file.
std::vector<std::string> LinesOf(const std::string& log, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("] " + name + ": ") != std::string::npos) lines.push_back(line);
    return lines;
}

// Of the files that did not convert, what the log said last of each.
std::string NotConverted(const BatchRun& run, const fs::path& folder, const std::vector<std::string>& names) {
    std::string failures;
    for (const std::string& name : names) {
        if (Converted(run, folder, name)) continue;
        const std::vector<std::string> lines = LinesOf(run.out, name);
        failures += "  " + (lines.empty() ? name + ": no line" : lines.back()) + "\n";
    }
    return failures;
}

// --- The full frames of today's largest bodies ---------------------------

// A file the fixture writer makes from the sample: its name in the shared
// folder and the writer's options.
struct Fixture {
    const char* name;
    const char* options;
};
// 52.7 MP as the body's header gives it; its need about 1.3 GiB.
const Fixture kEos5ds{"EOS_5DS.CR2",
                      "--format cr2 --body 'EOS 5DS' --iso 800 --repeat-width "
                      "8896 --repeat-height 5920"};
// 46.7 MP, in two tiles across as the body writes it; about 1.2 GiB.
const Fixture kEosR5{"EOS_R5.CR3",
                     "--format cr3 --body 'EOS R5' --iso 800 --repeat-width "
                     "8352 --repeat-height 5586 --tile-width 4176"};
// The sample's 8.5 MP frame; about 230 MiB.
const Fixture kEosR{"EOS_R.CR3", "--format cr3 --body 'EOS R' --iso 12800"};
const Fixture kEos6d{"EOS_6D.CR2", "--format cr2 --body 'EOS 6D' --iso 12800"};

// The fixture, written once for the build by whichever test program wants
// it first (the others wait for it) and again when the writer is rebuilt;
// empty where it could not be written.
fs::path MadeFixture(const Fixture& f) {
    const fs::path folder = SIZING_FIXTURES, file = folder / f.name;
    std::error_code e;
    fs::create_directories(folder, e);
    const int lock = open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return {};
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    const fs::file_time_type writer = fs::last_write_time(CR2_FIXTURE_EXECUTABLE, e);
    bool made = fs::exists(file, e) && fs::last_write_time(file, e) >= writer;
    if (!made) {
        const fs::path part = folder / (std::string(f.name) + ".part");
        made = RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --source " + ZANDRITH_SAMPLE_CR2 + " " + f.options +
                         " " + Quoted(part) + " >/dev/null")
                       .exitStatus == 0 &&
               rename(part.c_str(), file.c_str()) == 0;
    }
    close(lock);
    return made ? file : fs::path();
}

// A copy of a fixture for one run, its pages dropped: the run reads it
// from the disk, so that its group is charged for it as for a file a user
// converts, whatever ran before.
bool Place(const fs::path& from, const fs::path& to) {
    std::error_code e;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, e)) return false;
    const int fd = open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool dropped = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return dropped;
}

// The small files of a batch with one big file among them.
inline std::vector<std::pair<std::string, fs::path>> BatchWithBigFile(const fs::path& big, const fs::path& smallCr3,
                                                                      const fs::path& smallCr2, int smallBefore,
                                                                      int smallAfter, std::string* bigName) {
    std::vector<std::pair<std::string, fs::path>> files;
    const auto add = [&](const fs::path& from) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d%s", int(files.size()) + 1, from.extension().c_str());
        files.emplace_back(name, from);
    };
    for (int i = 0; i < smallBefore; ++i) add(i % 2 ? smallCr2 : smallCr3);
    add(big);
    *bigName = files.back().first;
    for (int i = 0; i < smallAfter; ++i) add(i % 2 ? smallCr3 : smallCr2);
    return files;
}

// Whether the file ended with one line, that of a file refused for the
// group's limit; what that line says the limit leaves, in MiB.
bool Refused(const BatchRun& run, const std::string& name, const std::string& limit, uint64_t* leaves = nullptr) {
    const std::vector<std::string> lines = LinesOf(run.out, name);
    const std::regex refusal("\\] " + name + ": needs about [0-9.]+ [GM]iB of memory; the memory cgroup's limit of " +
                             limit + " leaves ([0-9]+) MiB; it is not converted$");
    std::smatch match;
    if (lines.size() != 1 || !std::regex_search(lines[0], match, refusal)) return false;
    if (leaves) *leaves = std::stoull(match[1]);
    return true;
}

// The big bodies' cases: root's memory cgroups (cgroup v1 or v2), each of
// its case's own. Not in the sanitizer's configuration: the sanitizer's
// own memory is more than any such limit, and these files add only time.
class BigBodies : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/zandrith-big-bodies-XXXXXX";
        if (!HaveSampleCr2() || !mkdtemp(pattern)) return;
        sRoot = pattern;
        s5ds = MadeFixture(kEos5ds);
        sR5 = MadeFixture(kEosR5);
        sSmallCr3 = MadeFixture(kEosR);
        sSmallCr2 = MadeFixture(kEos6d);
    }
    static void TearDownTestSuite() {
        if (!sRoot.empty()) fs::remove_all(sRoot);
        sRoot.clear();
    }

    // Why the case cannot run here; empty where it can.
    static std::string WhyNot() {
#if defined(ZANDRITH_SANITIZED)
        return "the address sanitizer's own memory is more than any such limit";
#endif
        if (!HaveSampleCr2()) return "the EOS 30D sample file is missing";
        if (geteuid() != 0) return "only root can make a memory cgroup (run the tests as root)";
        if (sRoot.empty() || s5ds.empty() || sR5.empty() || sSmallCr3.empty() || sSmallCr2.empty())
            return "the fixture writer could not write the big bodies' files";
        return {};
    }

    // A memory cgroup limited to `bytes`; null after a skip where there is
    // none to be had.
    static std::unique_ptr<Cgroup> MemoryGroup(uint64_t bytes, const Cgroup* inside = nullptr) {
        auto group = std::make_unique<Cgroup>("memory", inside);
        if (group->whyNot().empty() && bytes) group->LimitMemory(bytes);
        return group;
    }

    // A fresh folder for a run with the files (name, fixture) in it.
    static fs::path Folder(const std::string& name, const std::vector<std::pair<std::string, fs::path>>& files) {
        const fs::path folder = sRoot / name;
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& [file, from] : files) EXPECT_TRUE(Place(from, folder / file)) << file;
        return folder;
    }

    static std::vector<std::string> Names(const std::vector<std::pair<std::string, fs::path>>& files) {
        std::vector<std::string> names;
        for (const auto& f : files) names.push_back(f.first);
        return names;
    }

    // The file alone at the edge of its limit, on the processors given: in
    // a fresh group at each limit from `fromMiB` up, a MiB at a time, it is
    // refused at once until the run lets it in; let in, it must convert
    // with no process killed, at no more than `mostMiB`. The limit it was
    // let in at, or 0.
    static uint64_t ConvertsWhereLetIn(const fs::path& file, const std::vector<std::string>& settings,
                                       const cpu_set_t& processors, uint64_t fromMiB, uint64_t mostMiB) {
        const std::string name = "IMG_0001" + file.extension().string();
        RunSpec spec;
        spec.folder = Folder("edge", {{name, file}});
        spec.files = {name};
        spec.settings = settings;
        spec.processors = processors;
        for (uint64_t mib = fromMiB; mib <= mostMiB; ++mib) {
            const std::unique_ptr<Cgroup> group = MemoryGroup(mib * kMiB);
            if (!group->whyNot().empty()) {
                ADD_FAILURE() << "no memory cgroup for the test: " << group->whyNot();
                return 0;
            }
            spec.groups = {group.get()};
            const BatchRun run = RunZandrith(spec);
            if (Refused(run, name, std::to_string(mib) + " MiB")) continue;
            std::printf("let in at %llu MiB: peak %s (%.0f s)\n", static_cast<unsigned long long>(mib),
                        std::to_string(group->Peak() / kMiB).c_str(), run.seconds);
            EXPECT_TRUE(run.exited && run.status == 0)
                << "let in at " << mib << " MiB: " << run.How() << "; " << group->Report() << "\n"
                << run.out;
            EXPECT_EQ(NotConverted(run, spec.folder, spec.files), "") << group->Report();
            EXPECT_TRUE(group->NoneKilled()) << "let in at " << mib << " MiB: " << group->Report();
            return mib;
        }
        ADD_FAILURE() << "refused at every limit up to " << mostMiB << " MiB";
        return 0;
    }

    static fs::path sRoot, s5ds, sR5, sSmallCr3, sSmallCr2;
};

fs::path BigBodies::sRoot, BigBodies::s5ds, BigBodies::sR5, BigBodies::sSmallCr3, BigBodies::sSmallCr2;

// 1.5 GB (1430 MiB): either file alone fits, not the two at once.
constexpr uint64_t kPairRoom = 1500 * kMB;
// 700 MB (667 MiB): an 8.5 MP file fits, neither big one.
constexpr uint64_t kSmallRoom = 700 * kMB;

inline std::string Mb(uint64_t bytes) { return std::to_string(bytes / kMB) + " MB"; }

// --- A file at the edge of its limit ---------------------------------------

// The settings of a lens correction applied to the pixels with every stage
// on, for a file that holds the lens record (its models).
const std::vector<std::string> kLensAndEveryStage = {"rawOptions_lensCorrectionsType=1",
                                                     "rawOptions_useLensDistortionCorrection=YES",
                                                     "rawOptions_useLensChromaticAberrationCorrection=YES",
                                                     "rawOptions_useLensVignettingCorrection=YES",
                                                     "rawOptions_luminanceNoiseReductionLevel=4",
                                                     "rawOptions_colorNoiseReductionLevel=4",
                                                     "rawOptions_sharpeningLevel=4"};

// A file alone in a group, on two processors: at default options or with
// `kLensAndEveryStage`, on two stage threads or on one
// (`reduceProcessorUse`); and the least limit it was measured to convert
// under (its kill floor, docs/performance.md), in MiB.
struct EdgeCase {
    const char* name;
    Fixture fixture;
    bool lens;
    bool oneThread;
    uint64_t floorMiB;
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// At the least limit the run lets it in under, found from 16 MiB below its
// kill floor up, the file converts and no process is killed; and it is let
// in at most a little over its floor (within 8 %, and 8 MiB for the small
// frames' spread), not refused where it would convert.
class AtTheEdge : public BigBodies, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(AtTheEdge, ConvertsAtTheLeastLimitItIsLetInUnder) {
    const EdgeCase& c = GetParam();
    if (const std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    int count = 0;
    const cpu_set_t processors = FirstProcessors(2, &count);
    if (count < 2) GTEST_SKIP() << "two processors for its stage threads, this process may use " << count;
    const fs::path file = MadeFixture(c.fixture);
    ASSERT_FALSE(file.empty()) << "the fixture writer could not write " << c.fixture.name;
    std::vector<std::string> settings = c.lens ? kLensAndEveryStage : std::vector<std::string>();
    if (c.oneThread) settings.emplace_back("reduceProcessorUse=YES");
    const uint64_t most = c.floorMiB + c.floorMiB * 8 / 100 + 8;
    const uint64_t letIn = ConvertsWhereLetIn(file, settings, processors, c.floorMiB - 16, most);
    if (letIn != 0) {
        EXPECT_GE(letIn, c.floorMiB) << "let in below where it was measured to convert";
    }
}
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AtTheEdge);

}  // namespace
