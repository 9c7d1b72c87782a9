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
#include "tests/fixtures/fixture_support.h"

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
// bytes; its settings are fresh and its DNGs go beside the files.
LimitedRun RunUnderLimit(const fs::path& folder, const std::vector<std::string>& files, rlim_t bytes) {
    const fs::path outPath = folder / "out.txt", errPath = folder / "err.txt";
    fs::create_directories(folder / "config");
    // Everything the child needs is made before the fork: between the fork
    // and the exec it only calls what is safe there.
    std::vector<std::string> args = {ZANDRITH_EXECUTABLE};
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
            dup2(err, STDERR_FILENO) < 0 || setrlimit(RLIMIT_AS, &limit) != 0)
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
        EXPECT_TRUE(run.exited && (run.status == 0 || run.status == 1))
            << (run.exited ? "exit status " : "signal ") << run.status << "\n"
            << run.out;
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
    for (const std::string& name : files) {
        const std::vector<std::string> lines = ResultLines(generous.out, name);
        ASSERT_EQ(lines.size(), 1u) << name << "\n" << generous.out;
        EXPECT_NE(lines[0].find(": Success. Saved to "), std::string::npos) << lines[0];
    }
}

}  // namespace
