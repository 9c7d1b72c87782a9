// A batch converted side by side (`batchImagesOneByOne=NO`, a file per
// physical core) under the limits batch jobs run under: a memory cgroup (a
// container's `--memory`, systemd's `MemoryMax`, Slurm's `--mem`), an
// address-space limit (`ulimit -v`), a limit of the user's processes
// (`ulimit -u`), of descriptors (`ulimit -n`) and of a cgroup's tasks
// (`pids.max`: Docker's `--pids-limit`, systemd's `TasksMax`). Each limit
// holds the batch one file at a time; side by side on six processors it
// does not. The run must size itself to what it may have and convert every
// file, exit 0.
//
// The batch: the 30D sample re-wrapped as `make demo` does it, 4 EOS R CR3s
// and 4 EOS 6D CR2s (8.5 MP each: a converter's peak of about 217 MiB; a
// CR3's decoder, 30 MiB, is done before it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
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
#include <future>
#include <grp.h>
#include <memory>
#include <mutex>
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
    // The processes the kernel killed in it for want of memory.
    std::string Kills() const {
        const std::string events = Contents(mPath + (mV1 ? "/memory.oom_control" : "/memory.events"));
        const size_t at = events.find("oom_kill ");
        return at == std::string::npos ? "?" : events.substr(at + 9, events.find('\n', at) - at - 9);
    }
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
    bool sideBySide = false;  // batchImagesOneByOne=NO
    cpu_set_t processors;
    std::vector<Limit> limits;
    bool asUser = false;  // as the test program's own user (root's processes are not counted)
    std::vector<const Cgroup*> groups;
    // In a cgroup namespace of its own, made once it is in its groups
    // (`unshare --cgroup`): /proc/self/cgroup then says "/".
    bool ownCgroupNamespace = false;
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

struct SizingCase {
    const char* name;
    uint64_t cgroupLimit;  // bytes; 0: no memory cgroup
    std::vector<Limit> limits;
    bool asUser;           // as a user of its own (root's processes are not counted)
    uint64_t pidsMax = 0;  // a pids cgroup's limit; 0: none
    // What the run's first line names (where the case checks it).
    const char* firstLineNames = nullptr;
};

void PrintTo(const SizingCase& c, std::ostream* os) { *os << c.name; }

// The batch's files, written once for the test program: the sample as
// `make demo` re-wraps it, as a CR3 and as a CR2, each four times.
class MemorySizingTest : public ::testing::TestWithParam<SizingCase> {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/zandrith-memory-sizing-XXXXXX";
        if (!mkdtemp(pattern) || !HaveSampleCr2()) return;
        sBatch = pattern;
        const std::string fixture = std::string(CR2_FIXTURE_EXECUTABLE) + " --source " + ZANDRITH_SAMPLE_CR2;
        const fs::path cr3 = sBatch / "sample.CR3", cr2 = sBatch / "sample.CR2";
        if (RunStatus(fixture + " --format cr3 --body 'EOS R' --iso 12800 " + Quoted(cr3) + " >/dev/null").exitStatus !=
                0 ||
            RunStatus(fixture + " --body 'EOS 6D' --iso 12800 " + Quoted(cr2) + " >/dev/null").exitStatus != 0)
            return;
        for (int i = 1; i <= 8; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "IMG_%04d.%s", i, i <= 4 ? "CR3" : "CR2");
            fs::copy_file(i <= 4 ? cr3 : cr2, sBatch / name);
            sFiles.push_back(name);
        }
        fs::remove(cr3);
        fs::remove(cr2);
    }
    static void TearDownTestSuite() {
        if (!sBatch.empty()) fs::remove_all(sBatch);
        sBatch.clear();
        sFiles.clear();
    }

    static fs::path sBatch;
    static std::vector<std::string> sFiles;
};

fs::path MemorySizingTest::sBatch;
std::vector<std::string> MemorySizingTest::sFiles;

TEST_P(MemorySizingTest, EveryFileOfABatchSideBySideConverts) {
    const SizingCase& c = GetParam();
#if defined(ZANDRITH_SANITIZED)
    GTEST_SKIP() << "the address sanitizer's own memory and address space are more than any such limit";
#endif
    if (sBatch.empty() || sFiles.size() != 8) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (c.asUser && geteuid() != 0) GTEST_SKIP() << "a limit of processes for a user needs root to become that user";
    int count = 0;
    RunSpec spec;
    spec.processors = FirstProcessors(kProcessors, &count);
    ASSERT_GT(count, 0);
    std::unique_ptr<Cgroup> cgroup, tasks;
    if (c.cgroupLimit) {
        if (geteuid() != 0) GTEST_SKIP() << "only root can make a memory cgroup";
        // Two or three files side by side (CI's two processors) fit in
        // 700 MB; 400 MB still holds one at a time and not two.
        cgroup = std::make_unique<Cgroup>("memory");
        if (cgroup->whyNot().empty()) cgroup->LimitMemory(count == 2 || count == 3 ? 400 * kMB : c.cgroupLimit);
        if (!cgroup->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << cgroup->whyNot();
        spec.groups.push_back(cgroup.get());
    }
    if (c.pidsMax) {
        if (geteuid() != 0) GTEST_SKIP() << "only root can make a pids cgroup";
        tasks = std::make_unique<Cgroup>("pids");
        if (tasks->whyNot().empty()) tasks->LimitTasks(c.pidsMax);
        if (!tasks->whyNot().empty()) GTEST_SKIP() << "no pids cgroup for the test: " << tasks->whyNot();
        spec.groups.push_back(tasks.get());
    }

    spec.folder = sBatch / c.name;
    fs::create_directories(spec.folder);
    for (const std::string& f : sFiles)
        fs::copy_file(sBatch / f, spec.folder / f, fs::copy_options::overwrite_existing);
    if (c.asUser) GiveToOwnUser(sBatch);
    spec.files = sFiles;
    spec.sideBySide = true;
    spec.limits = c.limits;
    spec.asUser = c.asUser;
    const BatchRun run = RunZandrith(spec);
    const std::string how = run.How() + (cgroup ? "; " + cgroup->Report() : std::string());
    int converted = 0;
    for (const std::string& name : sFiles) converted += Converted(run, spec.folder, name);
    EXPECT_TRUE(run.exited && run.status == 0) << how << "\n" << run.out;
    EXPECT_EQ(converted, 8) << converted << " of 8 files converted (" << how << "):\n"
                            << NotConverted(run, spec.folder, sFiles);
    EXPECT_EQ(ErrorsWithoutCause(run.out), std::vector<std::string>{}) << run.out;
    if (c.firstLineNames) {
        EXPECT_NE(run.firstLine.find(c.firstLineNames), std::string::npos) << run.out;
    }
    fs::remove_all(spec.folder);
}

// Each limit holds the batch one file at a time (peak 438 MB in the cgroup,
// page cache and all; the least address space for one file 370 MiB).
const SizingCase kCases[] = {
    // About 1.45 GB side by side on six processors.
    {"MemoryCgroupOf700MB", 700 * kMB, {}, false},
    {"AddressSpaceOf600000KiB", 0, {{RLIMIT_AS, rlim_t(600000) * 1024}}, false},
    // Every thread of the user's counts, the run's own among them.
    {"EightProcessesOfAUser", 0, {{RLIMIT_NPROC, 8}}, true},
    {"SixteenDescriptors", 0, {{RLIMIT_NOFILE, 16}}, false},
    // Root too: each file's worker, its stage threads and a CR3's decoder.
    {"CgroupOfEightTasks", 0, {}, false, 8, "the cgroup's limit of 8 tasks, pids.max"},
};

INSTANTIATE_TEST_SUITE_P(Limits, MemorySizingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SizingCase>& info) { return std::string(info.param.name); });

}  // namespace
