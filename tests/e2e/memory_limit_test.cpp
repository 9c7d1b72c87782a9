// A batch under a limit of the process's address space (`ulimit -v`, as batch
// scripts set it): the built `zandrith` on a CR3 and two CR2s, at limits from
// where nothing fits to where everything does. Whatever a file cannot get,
// memory or a thread, ends that file with the memory error and the batch
// goes on: each file has its result line and the process exits by itself,
// never by a signal or an abort.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/cr2_writer.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/crx_encoder.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/job_log.h"

namespace fs = std::filesystem;

namespace {

constexpr rlim_t kMiB = rlim_t(1) << 20;

class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/zandrith-memory-limit-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~Folder() { fs::remove_all(mPath); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

bool Save(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out.flush());
}

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Small images at ISO 400, so that every stage runs and each run is quick.
std::vector<std::string> WriteBatch(const fs::path& folder) {
    Cr3RawSpec cr3 = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128));
    cr3.iso = 400;
    EXPECT_TRUE(Save(folder / "IMG_0001.CR3", WriteCr3Raw(cr3).bytes));
    const Cr2File cr2 = WriteCr2(SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(192, 128)));
    EXPECT_TRUE(Save(folder / "IMG_0002.CR2", cr2.bytes));
    EXPECT_TRUE(Save(folder / "IMG_0003.CR2", cr2.bytes));
    return {"IMG_0001.CR3", "IMG_0002.CR2", "IMG_0003.CR2"};
}

struct LimitedRun {
    bool exited = false;
    int status = -1;  // the exit status, or the signal that ended it
    std::string out;
};

// `zandrith` on the files in a child whose address space is limited to
// bytes; its settings are fresh and its DNGs go beside the files. With
// processors, the child runs on those alone; options come before the files.
LimitedRun RunUnderLimit(const fs::path& folder, const std::vector<std::string>& files, rlim_t bytes,
                         const cpu_set_t* processors = nullptr, const std::vector<std::string>& options = {}) {
    const fs::path outPath = folder / "out.txt", errPath = folder / "err.txt";
    fs::create_directories(folder / "config");
    // Everything the child needs is made before the fork: between the fork
    // and the exec it only calls what is safe there.
    std::vector<std::string> args = {ZANDRITH_EXECUTABLE};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string& f : files) args.push_back((folder / f).string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string config = "XDG_CONFIG_HOME=" + (folder / "config").string();
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {config.data(), path.data(), nullptr};
    const rlimit limit{bytes, bytes};

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err, STDERR_FILENO) < 0 || setrlimit(RLIMIT_AS, &limit) != 0 ||
            (processors && sched_setaffinity(0, sizeof *processors, processors) != 0))
            _exit(126);
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    LimitedRun run;
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid > 0 && WIFEXITED(status)) {
        run.exited = true;
        run.status = WEXITSTATUS(status);
    } else if (pid > 0 && WIFSIGNALED(status)) {
        run.status = WTERMSIG(status);
    }
    run.out = Contents(outPath) + Contents(errPath);
    EXPECT_EQ(ErrorsWithoutCause(run.out), std::vector<std::string>{}) << run.out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".dng") fs::remove(e.path());
    return run;
}

// The file's result lines: its success or error lines.
std::vector<std::string> ResultLines(const std::string& log, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("] " + name + ": Success. Saved to ") != std::string::npos ||
            line.find("] " + name + ": ERROR: ") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// The run ended by itself (every file converted, or some not), never by a
// signal.
void ExpectEndedByItself(const LimitedRun& run) {
    EXPECT_TRUE(run.exited && (run.status == 0 || run.status == 1))
        << (run.exited ? "exit status " : "signal ") << run.status << "\n"
        << run.out;
}

// Each file converted, with one result line.
void ExpectConverted(const LimitedRun& run, const std::vector<std::string>& files) {
    for (const std::string& name : files) {
        const std::vector<std::string> lines = ResultLines(run.out, name);
        ASSERT_EQ(lines.size(), 1u) << name << "\n" << run.out;
        EXPECT_NE(lines[0].find(": Success. Saved to "), std::string::npos) << lines[0];
    }
}

// Enough for the batch on any machine: room for the program and its
// libraries, and for two default stacks of every thread the budget allows.
rlim_t GenerousLimit() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
    size_t stack = 8 * kMiB;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }
    return 512 * kMiB + rlim_t(processors + 2) * 2 * std::max<rlim_t>(stack, 8 * kMiB);
}

TEST(MemoryLimit, EveryFileOfABatchEndsWithItsLine) {
#if defined(ZANDRITH_SANITIZED)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any such limit";
#endif
    Folder folder;
    const std::vector<std::string> files = WriteBatch(folder.path());
    const std::string memoryError = ": ERROR: Memory error, could not allocate required memory buffer (err=-1).";
    for (const rlim_t mib : {100, 150, 200, 250, 300, 350}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const LimitedRun run = RunUnderLimit(folder.path(), files, mib * kMiB);
        ExpectEndedByItself(run);
        for (const std::string& name : files) {
            const std::vector<std::string> lines = ResultLines(run.out, name);
            ASSERT_EQ(lines.size(), 1u) << name << "\n" << run.out;
            if (lines[0].find(": ERROR: ") != std::string::npos) {
                EXPECT_NE(lines[0].find(name + memoryError), std::string::npos) << lines[0];
            }
        }
    }
    const LimitedRun generous = RunUnderLimit(folder.path(), files, GenerousLimit());
    EXPECT_TRUE(generous.exited && generous.status == 0) << generous.status << "\n" << generous.out;
    ExpectConverted(generous, files);
}

// A file that fails for memory leaves the files after it the room they
// would have had first: a full-size file that no limit here can hold, then
// small ones that convert alone under each. One worker on one processor, so
// that the threads' stacks, and with them the room, are the same on any
// machine.
TEST(MemoryLimit, AFileThatFailsForMemoryLeavesTheNextTheirRoom) {
#if defined(ZANDRITH_SANITIZED)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any such limit";
#endif
    Folder folder;
    const Cr2Body& body = *FindCr2Body("EOS 6D");
    ASSERT_TRUE(
        Save(folder.path() / "IMG_0001.CR2", WriteCr2(SpecForBody(body, TestMosaic(3596, 2360, 2, 0, 0))).bytes));
    const Cr2File small = WriteCr2(SpecForBody(body, TestMosaic(640, 480)));
    ASSERT_TRUE(Save(folder.path() / "IMG_0002.CR2", small.bytes));
    ASSERT_TRUE(Save(folder.path() / "IMG_0003.CR2", small.bytes));
    cpu_set_t all, one;
    CPU_ZERO(&all);
    CPU_ZERO(&one);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    // Where the large file fails varies with the limit, and with it what
    // its blocks would leave to the next file.
    for (const rlim_t mib : {96, 104, 112}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const LimitedRun run =
            RunUnderLimit(folder.path(), {"IMG_0001.CR2", "IMG_0002.CR2", "IMG_0003.CR2"}, mib * kMiB, &one);
        EXPECT_TRUE(run.exited && run.status == 1) << (run.exited ? "exit status " : "signal ") << run.status << "\n"
                                                   << run.out;
        const std::vector<std::string> large = ResultLines(run.out, "IMG_0001.CR2");
        ASSERT_EQ(large.size(), 1u) << run.out;
        EXPECT_NE(large[0].find(": ERROR: Memory error, could not allocate required memory buffer (err=-1)."),
                  std::string::npos)
            << large[0];
        ExpectConverted(run, {"IMG_0002.CR2", "IMG_0003.CR2"});
    }
}

// A raw-burst CR3 (encoding type 3) of 6000 × 4000 under limits that
// straddle the window in which LibRaw, refused a buffer, decodes on into
// it and crashes (in its own process, under the same limit): every run
// ends by itself, each file with its line (the memory error, or the raw
// library's code after the line saying how LibRaw ended), one file with
// one worker and four with a worker per core.
TEST(MemoryLimit, ARawBurstCr3EndsWithItsLineAtEveryLimit) {
#if defined(ZANDRITH_SANITIZED)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any such limit";
#endif
    Folder folder;
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), CrxTestMosaic(6000, 4000, 14, 'f'));
    spec.crx.encodingType = 3;
    spec.crx.tileWidth = 3000;
    const std::vector<uint8_t> bytes = WriteCr3Raw(spec).bytes;
    const std::vector<std::string> four = {"IMG_0001.CR3", "IMG_0002.CR3", "IMG_0003.CR3", "IMG_0004.CR3"};
    for (const std::string& name : four) ASSERT_TRUE(Save(folder.path() / name, bytes));
    const std::vector<std::string> fast = {"--set=rawOptions_luminanceNoiseReductionLevel=1",
                                           "--set=rawOptions_colorNoiseReductionLevel=1",
                                           "--set=rawOptions_sharpeningLevel=1"};
    std::vector<std::string> perCore = fast;
    perCore.push_back("--set=batchImagesOneByOne=NO");
    const std::string memoryError = ": ERROR: Memory error, could not allocate required memory buffer (err=-1).";
    const std::string libRawError = ": ERROR: Unknown error occurred while processing (err=-9292).";
    bool crashSeen = false;
    // The window is some MiB wide (from 97 to 111 MiB here, on one
    // processor or eight, for one file): one file is tried at every MiB
    // around it, four at every other.
    for (rlim_t mib = 96; mib <= 124; ++mib) {
        for (const bool batch : {false, true}) {
            if (batch && mib % 2) continue;
            SCOPED_TRACE(std::to_string(mib) + " MiB, " + (batch ? "four files" : "one file"));
            const std::vector<std::string> files = batch ? four : std::vector<std::string>{four[0]};
            const LimitedRun run = RunUnderLimit(folder.path(), files, mib * kMiB, nullptr, batch ? perCore : fast);
            ExpectEndedByItself(run);
            for (const std::string& name : files) {
                const std::vector<std::string> lines = ResultLines(run.out, name);
                ASSERT_EQ(lines.size(), 1u) << name << "\n" << run.out;
                const bool crashed = lines[0].find(name + libRawError) != std::string::npos;
                EXPECT_TRUE(crashed || lines[0].find(name + memoryError) != std::string::npos ||
                            lines[0].find(name + ": Success. Saved to ") != std::string::npos)
                    << lines[0];
                if (crashed) {
                    EXPECT_NE(run.out.find(name + ": the raw library (LibRaw) stopped with signal "), std::string::npos)
                        << run.out;
                }
                crashSeen = crashSeen || crashed;
            }
        }
    }
    EXPECT_TRUE(crashSeen) << "no limit reached the window in which LibRaw crashes";
}

}  // namespace
