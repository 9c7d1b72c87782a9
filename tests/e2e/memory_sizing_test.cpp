// A batch converted side by side (`batchImagesOneByOne=NO`, a file per
// physical core) under the limits batch jobs run under: a memory cgroup (a
// container's `--memory`, systemd's `MemoryMax`, Slurm's `--mem`), an
// address-space limit (`ulimit -v`), a limit of the user's processes
// (`ulimit -u`) and of descriptors (`ulimit -n`). Each limit holds the batch
// one file at a time; side by side on six processors it does not. The run
// must size itself to what it may have and convert every file, exit 0.
//
// The batch: the 30D sample re-wrapped as `make demo` does it, 4 EOS R CR3s
// and 4 EOS 6D CR2s (8.5 MP each: a converter's peak of about 217 MiB; a
// CR3's decoder, 30 MiB, is done before it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fixture_support.h"
#include "tests/support/as_user.h"
#include "tests/support/job_log.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMB = 1000 * 1000;
constexpr int kProcessors = 6;

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Put(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return bool(out.flush());
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The first six processors this process may use, or all of them where it
// has fewer: the run takes a worker per physical core of those.
cpu_set_t SixProcessors(int* count) {
    cpu_set_t all, six;
    CPU_ZERO(&all);
    CPU_ZERO(&six);
    *count = 0;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return all;
    for (int cpu = 0; cpu < CPU_SETSIZE && *count < kProcessors; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &six);
            ++*count;
        }
    return six;
}

// A memory cgroup of the test's own, made as root under the hierarchy's
// root as this process sees it (cgroup v1's memory controller, or v2 where
// it has the memory controller), removed with the object.
class MemoryCgroup {
public:
    explicit MemoryCgroup(uint64_t limit) {
        const std::string name = "zandrith-test-" + std::to_string(getpid());
        std::istringstream mounts(Contents("/proc/self/mounts"));
        std::string v1, v2;
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string device, point, type, options;
            fields >> device >> point >> type >> options;
            if (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) v1 = point;
            if (type == "cgroup2" && Contents(point + "/cgroup.controllers").find("memory") != std::string::npos)
                v2 = point;
        }
        if (!v1.empty()) {
            mV1 = true;
            mPath = v1 + "/" + name;
        } else if (!v2.empty()) {
            // The root's children get the controller only where the root
            // hands it down.
            Put(v2 + "/cgroup.subtree_control", "+memory");
            mPath = v2 + "/" + name;
        } else {
            mWhyNot = "no memory cgroup controller is mounted";
            return;
        }
        if (mkdir(mPath.c_str(), 0755) != 0) {
            mWhyNot = "cannot make " + mPath + ": " + std::strerror(errno);
            mPath.clear();
            return;
        }
        const std::string bytes = std::to_string(limit);
        const bool limited = mV1 ? Put(mPath + "/memory.limit_in_bytes", bytes) : Put(mPath + "/memory.max", bytes);
        // No swap to spill into either, where the machine has it.
        if (mV1 && fs::exists(mPath + "/memory.memsw.limit_in_bytes"))
            Put(mPath + "/memory.memsw.limit_in_bytes", bytes);
        if (!mV1 && fs::exists(mPath + "/memory.swap.max")) Put(mPath + "/memory.swap.max", "0");
        if (!limited) mWhyNot = "cannot limit " + mPath;
    }
    ~MemoryCgroup() {
        // Its last process may still be on its way out of it.
        for (int i = 0; !mPath.empty() && i < 100 && rmdir(mPath.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    // Empty when the cgroup is there and limited.
    const std::string& whyNot() const { return mWhyNot; }
    bool Take(pid_t pid) const { return Put(mPath + "/cgroup.procs", std::to_string(pid)); }
    // How it went: the peak and the processes the kernel killed in it.
    std::string Report() const {
        const std::string events = Contents(mPath + (mV1 ? "/memory.oom_control" : "/memory.events"));
        const size_t at = events.find("oom_kill ");
        const std::string kills = at == std::string::npos ? "?" : events.substr(at + 9, events.find('\n', at) - at - 9);
        const std::string peak = Contents(mPath + (mV1 ? "/memory.max_usage_in_bytes" : "/memory.peak"));
        return "cgroup " + mPath + ": peak " + (peak.empty() ? "?" : std::to_string(std::stoull(peak) / kMB)) +
               " MB, processes killed for memory: " + kills;
    }

private:
    bool mV1 = false;
    std::string mPath;
    std::string mWhyNot;
};

// One limit of a case: RLIMIT_* and its value (soft and hard).
struct Limit {
    int resource;
    rlim_t value;
};

struct SizingCase {
    const char* name;
    uint64_t cgroupLimit;  // bytes; 0: no cgroup
    std::vector<Limit> limits;
    bool asUser;  // as the unprivileged user (root's processes are not counted)
};

void PrintTo(const SizingCase& c, std::ostream* os) { *os << c.name; }

struct BatchRun {
    bool exited = false;
    int status = -1;  // the exit status, or the signal that ended it
    std::string out;
};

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

// `zandrith --set batchImagesOneByOne=NO` on the files of folder, on the
// processors, with fresh settings, under the case's limits (in cgroup when
// there is one); its DNGs go beside the files.
BatchRun RunSideBySide(const fs::path& folder, const std::vector<std::string>& files, const cpu_set_t& processors,
                       const SizingCase& c, const MemoryCgroup* cgroup) {
    const fs::path outPath = folder / "out.txt", errPath = folder / "err.txt";
    // Everything the child needs is made before the fork: between the fork
    // and the exec it only calls what is safe there.
    std::vector<std::string> args = {ZANDRITH_EXECUTABLE, "--set", "batchImagesOneByOne=NO"};
    for (const std::string& f : files) args.push_back((folder / f).string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string config = "XDG_CONFIG_HOME=" + (folder / "config").string();
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {config.data(), path.data(), nullptr};
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) return {};

    const pid_t pid = fork();
    if (pid == 0) {
        // Into the cgroup first (the parent moves it), then the limits.
        char byte = 0;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) _exit(125);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err, STDERR_FILENO) < 0 || sched_setaffinity(0, sizeof processors, &processors) != 0)
            _exit(126);
        close(in);
        // The user before its limits: a limit of processes lowered first
        // would hold against the change of user.
        if (c.asUser && !BecomeUnprivilegedUser()) _exit(126);
        for (const Limit& l : c.limits) {
            const rlimit limit{l.value, l.value};
            if (setrlimit(l.resource, &limit) != 0) _exit(126);
        }
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    close(go[0]);
    const bool placed = pid > 0 && (!cgroup || cgroup->Take(pid));
    EXPECT_TRUE(placed) << "the run could not be started or put into its cgroup";
    if (placed && write(go[1], "g", 1) != 1) ADD_FAILURE() << "the run could not be let go";
    close(go[1]);
    BatchRun run;
    if (pid <= 0) return run;
    // A run that hangs is stopped, so that its cgroup can go.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, WNOHANG)) == 0 || (waited < 0 && errno == EINTR)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the run took over four minutes";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) {
        run.exited = true;
        run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.status = WTERMSIG(status);
    }
    run.out = Contents(outPath) + Contents(errPath);
    return run;
}

TEST_P(MemorySizingTest, EveryFileOfABatchSideBySideConverts) {
    const SizingCase& c = GetParam();
#if defined(ZANDRITH_SANITIZED)
    GTEST_SKIP() << "the address sanitizer's own memory and address space are more than any such limit";
#endif
    if (sBatch.empty() || sFiles.size() != 8) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (c.asUser && geteuid() != 0) GTEST_SKIP() << "a limit of processes for a user needs root to become that user";
    int count = 0;
    const cpu_set_t processors = SixProcessors(&count);
    ASSERT_GT(count, 0);
    std::unique_ptr<MemoryCgroup> cgroup;
    if (c.cgroupLimit) {
        if (geteuid() != 0) GTEST_SKIP() << "only root can make a memory cgroup";
        // Two or three files side by side (CI's two processors) fit in
        // 700 MB; 400 MB still holds one at a time and not two.
        cgroup = std::make_unique<MemoryCgroup>(count == 2 || count == 3 ? 400 * kMB : c.cgroupLimit);
        if (!cgroup->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << cgroup->whyNot();
    }

    const fs::path folder = sBatch / c.name;
    fs::create_directories(folder / "config");
    for (const std::string& f : sFiles) fs::copy_file(sBatch / f, folder / f, fs::copy_options::overwrite_existing);
    if (c.asUser) {
        GiveFolderToUnprivilegedUser(sBatch.string());
        GiveFolderToUnprivilegedUser(folder.string());
        GiveFolderToUnprivilegedUser((folder / "config").string());
    }
    const BatchRun run = RunSideBySide(folder, sFiles, processors, c, cgroup.get());
    const std::string how = (run.exited ? "exit status " : "ended by signal ") + std::to_string(run.status) +
                            (cgroup ? "; " + cgroup->Report() : std::string());
    int converted = 0;
    std::string failures;
    for (const std::string& name : sFiles) {
        const fs::path dng = folder / (fs::path(name).stem().string() + ".dng");
        const bool saved = run.out.find("] " + name + ": Success. Saved to ") != std::string::npos;
        if (saved && fs::exists(dng) && fs::file_size(dng) > 0) {
            ++converted;
        } else {
            std::istringstream in(run.out);
            std::string error = name + ": no result line";
            for (std::string line; std::getline(in, line);)
                if (line.find("] " + name + ": ERROR: ") != std::string::npos) error = line;
            failures += "  " + error + "\n";
        }
    }
    EXPECT_TRUE(run.exited && run.status == 0) << how << "\n" << run.out;
    EXPECT_EQ(converted, 8) << converted << " of 8 files converted (" << how << "):\n" << failures;
    EXPECT_EQ(ErrorsWithoutCause(run.out), std::vector<std::string>{}) << run.out;
    fs::remove_all(folder);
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
};

INSTANTIATE_TEST_SUITE_P(Limits, MemorySizingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SizingCase>& info) { return std::string(info.param.name); });

}  // namespace
