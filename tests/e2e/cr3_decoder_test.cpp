// The CR3 decoder program as it is found and as it runs: a copy of
// `zandrith` runs only the decoder beside it, an install runs its own, and
// the decoder decodes under a system-call filter that any other call ends
// it by (the tests' build of it tries one).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "raw/cr3_decoder_process.h"
#include "tests/fixtures/cr2_writer.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/folder_sync_trace.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/zandrith-cr3-decoder-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~Folder() { fs::remove_all(mPath); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    fs::path operator/(const std::string& name) const { return mPath / name; }

private:
    fs::path mPath;
};

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Save(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out.flush());
}

// A small CR3 and a CR2 in the folder.
void WriteBatch(const Folder& folder) {
    ASSERT_TRUE(
        Save(folder / "IMG_0001.CR3", WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128))).bytes));
    ASSERT_TRUE(
        Save(folder / "IMG_0002.CR2", WriteCr2(SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(192, 128))).bytes));
}

// This process's environment with `variables` (NAME=value, or empty) set.
std::vector<std::string> Environment(const std::vector<std::string>& variables) {
    std::vector<std::string> env;
    for (const std::string& v : variables)
        if (!v.empty()) env.push_back(v);
    const size_t set = env.size();
    for (char** v = environ; *v; ++v) {
        const std::string inherited = *v;
        bool replaced = false;
        for (size_t i = 0; i < set; ++i)
            replaced = replaced || inherited.rfind(env[i].substr(0, env[i].find('=') + 1), 0) == 0;
        if (!replaced) env.push_back(inherited);
    }
    return env;
}

// `program` (a zandrith) on the batch, with fresh settings and `variable`
// (NAME=value) added to this process's environment: its output. With
// `trace`, under strace, which writes there the calls named by `calls`
// (the programs it ran).
std::string Convert(const fs::path& program, const Folder& folder, const std::string& variable = "",
                    const fs::path& trace = {}, const std::string& calls = "execve") {
    fs::create_directories(folder / "config");
    std::vector<std::string> variables = {"XDG_CONFIG_HOME=" + (folder / "config").string(), variable};
    std::vector<std::string> args;
    if (!trace.empty()) {
        args = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=" + calls, "-o", trace.string()};
#ifdef ZANDRITH_SANITIZED
        // The leak check at exit stops the threads by ptrace, which strace
        // holds already.
        const char* options = getenv("ASAN_OPTIONS");
        variables.push_back("ASAN_OPTIONS=" + std::string(options ? options : "") + ":detect_leaks=0");
#endif
    }
    std::vector<std::string> env = Environment(variables);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (const std::string& a :
         {program.string(), (folder / "IMG_0001.CR3").string(), (folder / "IMG_0002.CR2").string()})
        args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path out = folder / "out.txt";

    const pid_t pid = fork();
    if (pid == 0) {
        const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) < 126) << status;
    for (const char* dng : {"IMG_0001.dng", "IMG_0002.dng"}) fs::remove(folder / dng);
    return Contents(out);
}

// A line of the log about `file` that holds `words`.
bool SaysOf(const std::string& log, const std::string& file, const std::string& words) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + file + ": ") != std::string::npos && line.find(words) != std::string::npos) return true;
    return false;
}

void ExpectBothConverted(const std::string& log) {
    EXPECT_TRUE(SaysOf(log, "IMG_0001.CR3", "Success. Saved to ")) << log;
    EXPECT_TRUE(SaysOf(log, "IMG_0002.CR2", "Success. Saved to ")) << log;
}

// The CR3 ends for want of its decoder, with a line naming the path looked
// at; the CR2 converts.
void ExpectNoDecoderAt(const std::string& log, const fs::path& decoder) {
    EXPECT_TRUE(SaysOf(log, "IMG_0001.CR3", decoder.string() + ": No such file or directory")) << log;
    EXPECT_TRUE(SaysOf(log, "IMG_0001.CR3", "ERROR: ")) << log;
    EXPECT_FALSE(SaysOf(log, "IMG_0001.CR3", "Success.")) << log;
    EXPECT_TRUE(SaysOf(log, "IMG_0002.CR2", "Success. Saved to ")) << log;
}

void CopyProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    ASSERT_TRUE(fs::copy_file(from, to)) << to;
}

// A copy of the built `zandrith` in the folder's bin/, with a copy of
// `decoder` beside it when given.
fs::path CopyOfZandrith(const Folder& folder, const char* decoder = nullptr) {
    const fs::path copy = folder / "bin/zandrith";
    CopyProgram(ZANDRITH_EXECUTABLE, copy);
    if (decoder) CopyProgram(decoder, folder / "bin/zandrith-cr3-decoder");
    return copy;
}

// The program holds no path inside the build tree.
void ExpectNoBuildTreePath(const fs::path& program) {
    const std::string bytes = Contents(program);
    ASSERT_FALSE(bytes.empty()) << program;
    EXPECT_EQ(bytes.find(ZANDRITH_BUILD_DIR), std::string::npos) << program << " names " << ZANDRITH_BUILD_DIR;
}

// The programs a trace shows were run, or failed to run.
std::vector<std::string> ProgramsRun(const fs::path& trace) {
    std::vector<std::string> programs;
    std::istringstream in(Contents(trace));
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" execve(\"");
        if (at != std::string::npos) programs.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
    }
    return programs;
}

// A copy of `zandrith` elsewhere runs the decoder beside it or none, never
// the build's (traced); run through a link, the decoder beside the file it
// links to.
TEST(DecoderPlacement, ACopyOfTheProgramRunsOnlyTheDecoderBesideIt) {
    Folder folder;
    WriteBatch(folder);
    const fs::path copy = CopyOfZandrith(folder);
    ExpectNoBuildTreePath(copy);
    const fs::path decoder = folder / "bin/zandrith-cr3-decoder";
    ExpectNoDecoderAt(Convert(copy, folder, "", folder / "trace.txt"), decoder);
    EXPECT_EQ(ProgramsRun(folder / "trace.txt"), (std::vector<std::string>{copy.string(), decoder.string()}))
        << Contents(folder / "trace.txt");

    CopyProgram(ZANDRITH_CR3_DECODER, decoder);
    ExpectBothConverted(Convert(copy, folder));
    fs::create_directories(folder / "elsewhere");
    fs::create_symlink(copy, folder / "elsewhere/zandrith");
    ExpectBothConverted(Convert(folder / "elsewhere/zandrith", folder));
}

// Each DNG's name and the settings' new name are on the disk before the run
// says the file is done: the folder is synced once the file is in it, not
// only the file's data, so a power cut cannot take a saved name away.
TEST(OutputDurability, EachNamePlacedIsSyncedInItsFolder) {
    Folder folder;
    WriteBatch(folder);
    const fs::path trace = folder / "trace.txt";
    ExpectBothConverted(
        Convert(ZANDRITH_EXECUTABLE, folder, "", trace, "openat,fsync,rename,renameat,renameat2,link,linkat"));
    const std::string calls = Contents(trace);
    for (const fs::path& placed :
         {folder / "IMG_0001.dng", folder / "IMG_0002.dng", folder / "config/zandrith/zandrith.conf"})
        EXPECT_TRUE(FolderSyncedAfterEachPlacing(calls, placed)) << placed << "\n" << calls;
}

// A raw file in the root folder: its DNG's name is synced in "/" itself.
// The root is a copy-on-write view of this one, seen by the program alone.
TEST(OutputDurability, ANameInTheRootFolderIsSyncedThere) {
    if (geteuid() != 0 || RunStatus("unshare -m true 2>/dev/null").exitStatus != 0)
        GTEST_SKIP() << "a root of its own for the program needs root and a mount namespace";
    Folder folder;
    fs::create_directories(folder / "view");
    ASSERT_TRUE(
        Save(folder / "IMG_0002.CR2", WriteCr2(SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(192, 128))).bytes));
    const std::string view = (folder / "view").string(), root = view + "/root";
    std::string script = "mount -t tmpfs none " + view + " && mkdir " + view + "/upper " + view + "/work " + root +
                         " && mount -t overlay overlay -o lowerdir=/,upperdir=" + view + "/upper,workdir=" + view +
                         "/work " + root + " && mount -t proc proc " + root + "/proc && cp " +
                         (folder / "IMG_0002.CR2").string() + " " + root +
                         "/ && XDG_CONFIG_HOME=" + (folder / "config").string();
#ifdef ZANDRITH_SANITIZED
    const char* options = getenv("ASAN_OPTIONS");
    script += " ASAN_OPTIONS=" + std::string(options ? options : "") + ":detect_leaks=0";
#endif
    script += " chroot " + root +
              " /usr/bin/strace -f -qq -e trace=openat,fsync,rename,renameat,renameat2,link,linkat" +
              " -o /trace.txt " + ZANDRITH_EXECUTABLE + " /IMG_0002.CR2 </dev/null && cp " + root + "/trace.txt " +
              (folder / "trace.txt").string();
    const CommandRun run = RunStatus("unshare -m sh -c '" + script + "' 2>&1");
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(SaysOf(run.output, "IMG_0002.CR2", "Success. Saved to \"/IMG_0002.dng\"")) << run.output;
    const std::string calls = Contents(folder / "trace.txt");
    EXPECT_TRUE(FolderSyncedAfterEachPlacing(calls, "/IMG_0002.dng")) << calls;
}

// `cmake --install` into a folder: the programs installed hold no path of
// the build tree, and `zandrith` runs the decoder installed beside it.
TEST(DecoderPlacement, AnInstallRunsItsOwnDecoder) {
    Folder folder;
    WriteBatch(folder);
    const std::string install = std::string(CMAKE_COMMAND) + " --install " + ZANDRITH_BUILD_DIR + " --prefix " +
                                (folder / "prefix").string() + " >" + (folder / "install.txt").string() + " 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << Contents(folder / "install.txt");
    const fs::path bin = folder / "prefix/bin";
    for (const char* program : {"zandrith", "zandrith-cr3-decoder", "zandrith-quillmark"})
        ExpectNoBuildTreePath(bin / program);

    ExpectBothConverted(Convert(bin / "zandrith", folder));
    fs::remove(bin / "zandrith-cr3-decoder");
    ExpectNoDecoderAt(Convert(bin / "zandrith", folder), bin / "zandrith-cr3-decoder");
}

// The decoder started as the converter starts it, on a file's bytes, the
// pipe of its answer left unread: once it has decoded it waits on the full
// pipe, and is killed and reaped when done with.
class Decoder {
public:
    // With `variable` and `more` (NAME=value) added to its environment, and
    // under `space` as its limit of address space.
    Decoder(const char* program, const std::vector<uint8_t>& bytes, uint32_t width, uint32_t height,
            const std::string& variable = "", const std::string& more = "", const rlimit* space = nullptr) {
        const int input = fcntl(memfd_create("cr3", MFD_CLOEXEC), F_DUPFD_CLOEXEC, 10);
        int ends[2] = {-1, -1};
        if (input < 0 || write(input, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
            pipe2(ends, O_CLOEXEC) != 0)
            return;
        mAnswer = fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
        const int answer = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
        close(ends[0]);
        close(ends[1]);
        std::string args[] = {program, "--decode", std::to_string(width), std::to_string(height),
                              std::to_string(getpid())};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
        std::vector<std::string> env = Environment({variable, more});
        std::vector<char*> envp;
        for (std::string& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        mPid = fork();
        if (mPid == 0) {
            if (dup2(input, cr3_decoder::kInputFd) < 0 || dup2(answer, cr3_decoder::kResultFd) < 0) _exit(126);
            if (space && setrlimit(RLIMIT_AS, space) != 0) _exit(126);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(input);
        close(answer);
    }
    ~Decoder() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            End();
        }
        if (mAnswer >= 0) close(mAnswer);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    pid_t pid() const { return mPid; }

    // Its answer has begun (within a bound no decode here comes near).
    bool Answering() {
        pollfd wait{mAnswer, POLLIN, 0};
        return mAnswer >= 0 && mPid > 0 && poll(&wait, 1, 60000) == 1 && (wait.revents & POLLIN);
    }
    // The first `size` bytes it sends (fewer where it ends first).
    std::string Take(size_t size) {
        std::string first(size, '\0');
        size_t got = 0;
        while (got < size) {
            const ssize_t n = read(mAnswer, first.data() + got, size - got);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
            if (n > 0) got += size_t(n);
        }
        first.resize(got);
        return first;
    }
    // All it sends, until it ends.
    std::string Answer() {
        std::string all;
        char chunk[65536];
        for (ssize_t n; (n = read(mAnswer, chunk, sizeof chunk)) != 0;)
            if (n > 0)
                all.append(chunk, size_t(n));
            else if (errno != EINTR)
                break;
        return all;
    }
    // How it ended, as waitpid tells.
    int End() {
        int status = 0;
        while (mPid > 0 && waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
        return status;
    }

private:
    pid_t mPid = -1;
    int mAnswer = -1;
};

// While it decodes (and answers), the decoder is under its filter, with no
// new privileges to gain, and its answer under the filter is whole.
TEST(DecoderConfinement, ItDecodesUnderItsFilterWithoutNewPrivileges) {
    const Cr3RawFile file = WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(1024, 768)));
    Decoder decoder(ZANDRITH_CR3_DECODER, file.bytes, 1024, 768);
    ASSERT_TRUE(decoder.Answering());
    const std::string status = Contents("/proc/" + std::to_string(decoder.pid()) + "/status");
    EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;

    const std::string answer = decoder.Answer();
    const int ended = decoder.End();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
    cr3_decoder::ResultHeader header{};
    ASSERT_EQ(answer.size(), sizeof header + 1024 * 768 * 2);
    std::memcpy(&header, answer.data(), sizeof header);
    EXPECT_EQ(header.magic, cr3_decoder::kResultMagic);
    EXPECT_EQ(header.status, 0);
}

// Waiting on the full pipe (its 64 KiB hold a small part of the samples),
// the decoder holds its samples at the address its header gives: what is
// read there is what the pipe then brings.
TEST(DecoderConfinement, ItsSamplesAreAtTheAddressItsHeaderGivesWhileItWaits) {
    const Cr3RawFile file = WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(1024, 768)));
    Decoder decoder(ZANDRITH_CR3_DECODER, file.bytes, 1024, 768);
    ASSERT_TRUE(decoder.Answering());
    cr3_decoder::ResultHeader header{};
    const std::string first = decoder.Take(sizeof header);
    ASSERT_EQ(first.size(), sizeof header);
    std::memcpy(&header, first.data(), sizeof header);
    ASSERT_EQ(header.status, 0);
    ASSERT_NE(header.address, 0u);
    std::string held(size_t(1024) * 768 * 2, '\0');
    const iovec local{held.data(), held.size()};
    const iovec remote{reinterpret_cast<void*>(uintptr_t(header.address)), held.size()};
    EXPECT_EQ(process_vm_readv(decoder.pid(), &local, 1, &remote, 1, 0), ssize_t(held.size())) << std::strerror(errno);
    EXPECT_TRUE(decoder.Answer() == held);
    const int ended = decoder.End();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

// The threads of its process, each under the filter: "" when one is not.
std::string ConfinedThreads(pid_t pid) {
    std::string threads;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const fs::directory_entry& task : fs::directory_iterator(tasks, error)) {
        const std::string status = Contents(task.path() / "status");
        if (status.find("\nSeccomp:\t2\n") == std::string::npos) return "";
        threads += task.path().filename().string() + " ";
    }
    return threads;
}

// An answer's samples: its header gives their address in its process too,
// which differs from run to run.
std::string Samples(const std::string& answer) {
    return answer.size() < sizeof(cr3_decoder::ResultHeader) ? answer
                                                             : answer.substr(sizeof(cr3_decoder::ResultHeader));
}

size_t Words(const std::string& text) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string word; in >> word;) ++n;
    return n;
}

// Told the threads it may take, the decoder decodes the planes on as many
// (started before its filter, each thread under it, up to the four planes),
// and answers the same samples as on one, run after run: a race between
// the planes' threads would show as another answer.
TEST(DecoderConfinement, ItDecodesThePlanesOnTheThreadsItIsGiven) {
    // 4 × 3 tiles, each plane's buffers taken and freed while the others'
    // are.
    Cr3RawSpec tiled = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(1024, 768));
    tiled.crx.tileWidth = 256;
    tiled.crx.tileHeight = 256;
    const Cr3RawFile file = WriteCr3Raw(tiled);
    const auto decode = [&](const std::string& threads, size_t* seen) {
        Decoder decoder(ZANDRITH_CR3_DECODER, file.bytes, 1024, 768,
                        threads.empty() ? "" : std::string(cr3_decoder::kThreadsVariable) + "=" + threads);
        if (!decoder.Answering()) return std::string("(no answer)");
        *seen = Words(ConfinedThreads(decoder.pid()));
        std::string answer = decoder.Answer();
        const int ended = decoder.End();
        return WIFEXITED(ended) && WEXITSTATUS(ended) == 0 ? answer : "(ended " + std::to_string(ended) + ")";
    };
    size_t seen = 0;
    const std::string one = decode("1", &seen);
    ASSERT_EQ(one.size(), sizeof(cr3_decoder::ResultHeader) + 1024 * 768 * 2) << one.substr(0, 40);
    EXPECT_EQ(seen, 1u);

    struct Case {
        const char* threads;  // "": none asked
        size_t seen;
    };
    const Case cases[] = {{"", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 1}, {"0", 1}, {"two", 1}, {"-4", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("threads ") + c.threads);
        const std::string answer = decode(c.threads, &seen);
        EXPECT_EQ(seen, c.seen);
        EXPECT_TRUE(Samples(answer) == Samples(one)) << answer.substr(0, 40);
    }
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string answer = decode("4", &seen);
        ASSERT_EQ(seen, 4u);
        ASSERT_TRUE(Samples(answer) == Samples(one)) << answer.substr(0, 40);
    }
}

// Under a limit of its address space (the soft one alone too), the decoder
// decodes on one thread whatever it is told: a job's sizing counts it as
// one, and a thread its runtime cannot start would end it.
TEST(DecoderConfinement, UnderALimitOfItsAddressSpaceItDecodesOnOneThread) {
#ifdef ZANDRITH_SANITIZED
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    const Cr3RawFile file = WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(1024, 768)));
    const std::string four = std::string(cr3_decoder::kThreadsVariable) + "=4";
    std::string one;
    {
        Decoder decoder(ZANDRITH_CR3_DECODER, file.bytes, 1024, 768, four);
        one = decoder.Answer();
        ASSERT_EQ(one.size(), sizeof(cr3_decoder::ResultHeader) + 1024 * 768 * 2);
    }
    constexpr rlim_t kSpace = rlim_t(4) << 30;
    struct Case {
        const char* name;
        rlimit space;
        size_t seen;
    };
    const Case cases[] = {{"none", {RLIM_INFINITY, RLIM_INFINITY}, 4},
                          {"soft and hard", {kSpace, kSpace}, 1},
                          {"soft only", {kSpace, RLIM_INFINITY}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder decoder(ZANDRITH_CR3_DECODER, file.bytes, 1024, 768, four, "", &c.space);
        ASSERT_TRUE(decoder.Answering());
        EXPECT_EQ(Words(ConfinedThreads(decoder.pid())), c.seen);
        EXPECT_TRUE(Samples(decoder.Answer()) == Samples(one));
        const int ended = decoder.End();
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
    }
}

// The time each thread of its process has run, by thread.
std::vector<uint64_t> RunTimes(pid_t pid) {
    std::vector<uint64_t> times;
    std::error_code error;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream in(Contents(task.path() / "schedstat"));
        uint64_t nanoseconds = 0;
        if (in >> nanoseconds) times.push_back(nanoseconds);
    }
    return times;
}

// The planes are decoded on the team, not beside it: once the decode is
// done, each thread of the team has run for a share of the decode's time
// (idle threads sleeping at once, as the runtime lets them).
TEST(DecoderConfinement, ItsTeamDecodesThePlanes) {
    const Cr3RawFile file = WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(2048, 1536)));
    for (const char* threads : {"2", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        Decoder decoder(ZANDRITH_CR3_DECODER, file.bytes, 2048, 1536,
                        std::string(cr3_decoder::kThreadsVariable) + "=" + threads, "OMP_WAIT_POLICY=passive");
        ASSERT_TRUE(decoder.Answering());
        const std::vector<uint64_t> times = RunTimes(decoder.pid());
        ASSERT_EQ(times.size(), size_t(std::atoi(threads)));
        const uint64_t most = *std::max_element(times.begin(), times.end());
        for (uint64_t t : times) EXPECT_GE(t * 10, most) << t << " ns of " << most;
    }
}

// A CR3 of 8 × 8 tiles, more than LibRaw's memory pool holds: the library
// aborts, and under the filter the abort still ends the decoder by SIGABRT.
TEST(DecoderConfinement, LibRawsAbortStillEndsItByItsSignal) {
    Cr3RawSpec tiled = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(512, 384));
    tiled.crx.tileWidth = 64;
    tiled.crx.tileHeight = 48;
    Decoder decoder(ZANDRITH_CR3_DECODER, WriteCr3Raw(tiled).bytes, 512, 384);
    const std::string answer = decoder.Answer();
    const int ended = decoder.End();
    EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGABRT) << ended;
    EXPECT_EQ(answer, "");
}

// The tests' build of the decoder, once confined, tries what a fault in
// the decode might: each attempt ends it by SIGSYS, with nothing done.
class DecoderEscape : public ::testing::TestWithParam<const char*> {};

TEST_P(DecoderEscape, EndsItBySigsys) {
    Folder folder;
    std::string escape = GetParam();
    if (escape.ends_with("open:")) escape += (folder / "escaped").string();
    const Cr3RawFile file = WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128)));
    // Decoding on a team of threads, the attempts on one of them as well.
    Decoder decoder(ZANDRITH_CR3_DECODER_ESCAPING, file.bytes, 192, 128, "ZANDRITH_CR3_DECODER_ESCAPE=" + escape,
                    escape.starts_with("team:") ? std::string(cr3_decoder::kThreadsVariable) + "=4" : "");
    const std::string answer = decoder.Answer();
    const int ended = decoder.End();
    EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGSYS) << ended;
    EXPECT_EQ(answer, "");
    EXPECT_FALSE(fs::exists(folder / "escaped"));
}

INSTANTIATE_TEST_SUITE_P(Attempts, DecoderEscape,
                         ::testing::Values("open:", "executable-memory", "standard-output", "run-a-program", "network",
                                           "thread", "team:open:", "team:run-a-program", "team:network",
                                           "team:executable-memory", "team:thread"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string name = p.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Through `zandrith`, a decoder ended by its filter ends only its file, with
// the line naming the signal, and the batch's CR2 converts.
TEST(DecoderConfinement, ACallOutsideItsFilterEndsItsFileWithItsLine) {
    Folder folder;
    WriteBatch(folder);
    const fs::path copy = CopyOfZandrith(folder, ZANDRITH_CR3_DECODER_ESCAPING);
    const fs::path escaped = folder / "escaped";
    const std::string log = Convert(copy, folder, "ZANDRITH_CR3_DECODER_ESCAPE=open:" + escaped.string());
    EXPECT_TRUE(SaysOf(log, "IMG_0001.CR3", "signal 31 (Bad system call)")) << log;
    EXPECT_TRUE(SaysOf(log, "IMG_0001.CR3", "ERROR: ")) << log;
    EXPECT_FALSE(fs::exists(escaped));
    EXPECT_TRUE(SaysOf(log, "IMG_0002.CR2", "Success. Saved to ")) << log;
}

// ---- The bytes the decoder is handed ----------------------------------------

// `program` on `args` with `variables` (NAME=value) added to this process's
// environment and fresh settings, on the processors `cpus` (all of this
// process's when empty): its standard output and error.
std::string RunOn(const fs::path& program, const Folder& folder, const std::vector<std::string>& args,
                  const std::vector<std::string>& variables, const std::vector<int>& cpus) {
    fs::create_directories(folder / "config");
    std::vector<std::string> all = variables;
    all.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    std::vector<std::string> env = Environment(all);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const fs::path out = folder / "out.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) _exit(126);
        if (!cpus.empty() && sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) < 126) << status;
    return Contents(out);
}

// The first and the last processor this process may run on.
std::vector<int> TwoProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    if (cpus.size() > 2) cpus.erase(cpus.begin() + 1, cpus.end() - 1);
    return cpus;
}

constexpr size_t kPage = 4096;

// Where the memory file differs from the file, page by page: a page of the
// file's own, or all zeros (a range loading never read), is right; the
// first others are named with the file's part they lie in.
std::string Stray(const std::string& given, const Cr3RawFile& file) {
    std::string stray;
    size_t pages = 0;
    for (size_t at = 0; at < given.size(); at += kPage) {
        const size_t n = std::min(kPage, given.size() - at);
        if (std::memcmp(given.data() + at, file.bytes.data() + at, n) == 0) continue;
        if (std::all_of(given.begin() + long(at), given.begin() + long(at + n), [](char b) { return b == 0; }))
            continue;
        const char* part = at >= file.At("raw") ? "raw data or after" : at >= file.At("jpeg") ? "JPEG" : "boxes";
        if (++pages <= 8) stray += " " + std::to_string(at) + " (" + part + ")";
    }
    return pages > 8 ? stray + " and " + std::to_string(pages - 8) + " pages more" : stray;
}

struct InputCase {
    const char* name;
    bool sideBySide;
};
void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

// The memory file a CR3's decoder is handed holds that file's bytes and
// nothing else, after other files of the same run (the block pool hands
// their pages on to the copy of the file): every page is the file's own, or
// zeros where loading never read it (inside the full-size JPEG), one at a
// time and side by side. The decoder it is handed to (a stand-in keeping
// it, then the real one) still decodes every file.
class DecoderInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(DecoderInput, HoldsOnlyTheFilesBytes) {
    const InputCase& t = GetParam();
    Folder folder;
    fs::create_directories(folder / "inputs");
    std::vector<std::string> args = {"--set", std::string("batchImagesOneByOne=") + (t.sideBySide ? "NO" : "YES")};
    std::map<size_t, Cr3RawFile> cr3s;  // by size, each its own
    for (int i = 0; i < 4; ++i) {
        const std::string cr2 = (folder / ("IMG_" + std::to_string(2 * i) + ".CR2")).string();
        ASSERT_TRUE(Save(cr2, WriteCr2(SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(1024, 768))).bytes));
        args.push_back(cr2);
        if (i == 0) continue;
        Cr3RawFile cr3 = WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(960 + 64 * i, 640)));
        // Pages of the JPEG's own that loading needs not read, and a tail
        // it needs not read either: padding after the image data.
        ASSERT_GT(cr3.At("raw") - cr3.At("jpeg"), 3 * kPage);
        const std::vector<uint8_t> padding = SerialiseBoxes({Box("free", std::vector<uint8_t>(3 * kPage, 0x77))});
        cr3.bytes.insert(cr3.bytes.end(), padding.begin(), padding.end());
        const std::string path = (folder / ("IMG_" + std::to_string(2 * i + 1) + ".CR3")).string();
        ASSERT_TRUE(cr3.Save(path));
        args.push_back(path);
        ASSERT_TRUE(cr3s.emplace(cr3.bytes.size(), std::move(cr3)).second);
    }
    const fs::path copy = CopyOfZandrith(folder, CR3_DECODER_STAND_IN);
    const std::string log = RunOn(copy, folder, args,
                                  {"ZANDRITH_STAND_IN=keep-input", "ZANDRITH_STAND_IN_REAL=" ZANDRITH_CR3_DECODER,
                                   "ZANDRITH_STAND_IN_FOLDER=" + (folder / "inputs").string()},
                                  t.sideBySide ? TwoProcessors() : std::vector<int>{});
    if (t.sideBySide) ASSERT_NE(log.find("zandrith: up to 2 files at once"), std::string::npos) << log;
    for (size_t i = 2; i < args.size(); ++i)
        EXPECT_TRUE(SaysOf(log, fs::path(args[i]).filename().string(), "Success. Saved to ")) << log;

    size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(folder / "inputs")) {
        const std::string given = Contents(entry.path());
        const auto file = cr3s.find(given.size());
        ASSERT_NE(file, cr3s.end()) << entry.path() << ": " << given.size() << " bytes, no file's size";
        EXPECT_EQ(Stray(given, file->second), "")
            << "pages of neither the file nor zeros, for the CR3 of " << given.size() << " bytes";
        ++seen;
    }
    EXPECT_EQ(seen, cr3s.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, DecoderInput,
                         ::testing::Values(InputCase{"OneAtATime", false}, InputCase{"SideBySide", true}),
                         [](const ::testing::TestParamInfo<InputCase>& p) { return std::string(p.param.name); });

}  // namespace
