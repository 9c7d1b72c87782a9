// What an immediate exit (a second Ctrl-C) removes: the settings' temporary
// file being written, and the other files being written beside it (a DNG),
// however many saves went before, and nothing a save gave up. Each case runs
// in a child of its own, since a process that has removed its files is one
// that ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/immediate_exit.h"
#include "platform/os/locked_file.h"
#include "platform/os/user_defaults_testing.h"
#include "tests/support/children_of.h"

namespace fs = std::filesystem;

namespace {

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/zandrith-exit-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(mPath); }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// More saves than the exit has room to remember at once, were a save not to
// give its room back.
constexpr int kSaves = 300;

struct SaveCase {
    const char* name;
    // One save before the held one, in the child; `pid` is the child's.
    std::function<void(const std::string& file, pid_t pid)> save;
    // What stands beside the settings file afterwards besides it.
    std::function<std::vector<std::string>(pid_t pid)> left;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

const auto kAlways = [] { return true; };
const auto kNever = [] { return false; };
const auto kNothingLeft = [](pid_t) { return std::vector<std::string>{}; };

const SaveCase kSaveCases[] = {
    {"saved",
     [](const std::string& file, pid_t) {
         std::string why;
         settingsfile::ReplaceFile(file, "n=1\n", kAlways, kAlways, &why);
     },
     kNothingLeft},
    // Nothing is renamed: another run wrote the file meanwhile.
    {"written_meanwhile",
     [](const std::string& file, pid_t) {
         std::string why;
         settingsfile::ReplaceFile(file, "n=1\n", kAlways, kNever, &why);
     },
     kNothingLeft},
    // A killed writer of the same process id left its temporary name: the
    // save takes the next one, and the exit leaves that file alone.
    {"name_taken",
     [](const std::string& file, pid_t pid) {
         std::ofstream(file + ".tmp-" + std::to_string(pid) + "-0") << "a killed writer's";
         std::string why;
         settingsfile::ReplaceFile(file, "n=1\n", kAlways, kAlways, &why);
     },
     [](pid_t pid) { return std::vector<std::string>{"zandrith.conf.tmp-" + std::to_string(pid) + "-0"}; }},
};

class ImmediateExitRemovesTheSettingsSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(ImmediateExitRemovesTheSettingsSave, HoweverManySavesWentBefore) {
    const SaveCase& c = GetParam();
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    std::ofstream(file) << "n=0\n";
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < kSaves; ++i) c.save(file, getpid());
        // Every save gave its room back: a file of another kind is held too.
        const std::string other = fs::path(file).parent_path() / "being-written";
        std::ofstream(other) << "x";
        if (HoldForImmediateExit(other) < 0) _exit(5);
        // The last save held between its sync and its rename, where the
        // exit comes.
        UserDefaultsSeam seam;
        seam.beforeRename = [](void*, const std::string& temporary) {
            const bool there = fs::exists(temporary);
            RemoveHeldAtImmediateExit();
            _exit(there ? 0 : 3);
        };
        SetUserDefaultsSeamForTesting(&seam);
        std::string why;
        settingsfile::ReplaceFile(file, "n=2\n", kAlways, kAlways, &why);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> expected = c.left(child);
    expected.push_back("zandrith.conf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImmediateExitRemovesTheSettingsSave, ::testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the files still held go: one given up stays, as does one whose path
// could not be held.
TEST(ImmediateExitRemoves, OnlyWhatIsStillHeld) {
    TempFolder dir;
    const std::string held = dir.path() + "/held", released = dir.path() + "/released";
    const std::string tooLong = dir.path() + "/" + std::string(255, 'x');
    const pid_t child = fork();
    if (child == 0) {
        for (const std::string& path : {held, released}) std::ofstream(path) << "x";
        if (HoldForImmediateExit(held) < 0) _exit(3);
        const int slot = HoldForImmediateExit(released);
        if (slot < 0) _exit(4);
        ReleaseForImmediateExit(slot);
        if (HoldForImmediateExit(tooLong + "/" + std::string(4096, 'y')) != -1) _exit(5);
        ReleaseForImmediateExit(-1);
        RemoveHeldAtImmediateExit();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"released"});
}

// A process's first child found in /proc, or -1.
pid_t ChildOf(pid_t parent) {
    const std::vector<pid_t> children = ChildrenOf(parent);
    return children.empty() ? -1 : children.front();
}

// What a process is doing: 'W' waiting out a sleep, 'Z' or 'X' ended (or
// gone), 'R' anything else.
char Doing(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 'X';
    const char state = line[line.rfind(')') + 2];
    if (state == 'Z' || state == 'X') return state;
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (call >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep)) return 'W';
    return 'R';
}

bool Closed(int reader) {
    pollfd p{reader, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// Ends a traced process left held, however the test ends.
struct Reaped {
    pid_t pid = -1;
    ~Reaped() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        // A kill does not move one held at its exit.
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        waitpid(pid, nullptr, __WALL);
    }
};

// The end held at its last step by a tracer, a stand-in for the kernel's
// slow freeing of a large process's memory and files: meanwhile a child
// sharing both waits for it to be gone, its output still open; whoever
// waits for the process sees it end with its status while that child
// lives, and the child has closed the output before it ends in turn.
TEST(ImmediateExitEnds, BeforeItsMemoryAndFilesAreLetGo) {
    int output[2], go[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    Reaped ending, holder;
    ending.pid = fork();
    if (ending.pid == 0) {
        close(output[0]);
        close(go[1]);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        EndProcessAtOnce(130);
    }
    close(output[1]);
    close(go[0]);
    ASSERT_EQ(ptrace(PTRACE_SEIZE, ending.pid, nullptr, PTRACE_O_TRACEEXIT), 0) << std::strerror(errno);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(ending.pid, &status, 0), ending.pid);
    ASSERT_TRUE(WIFSTOPPED(status) && status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) << status;

    holder.pid = ChildOf(ending.pid);
    ASSERT_GT(holder.pid, 0) << "no child takes the end over";
    EXPECT_EQ(syscall(SYS_kcmp, ending.pid, holder.pid, KCMP_VM, 0, 0), 0) << "the child has memory of its own";
    EXPECT_EQ(syscall(SYS_kcmp, ending.pid, holder.pid, KCMP_FILES, 0, 0), 0) << "the child has descriptors of its own";
    // It comes to wait, or ends too early: either is seen in time.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char doing = 'R';
    while ((doing = Doing(holder.pid)) == 'R' && !Closed(output[0]) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(doing, 'W') << "the child does not wait for the end";
    EXPECT_FALSE(Closed(output[0])) << "the output is closed before the process has ended";
    ASSERT_EQ(ptrace(PTRACE_SEIZE, holder.pid, nullptr, PTRACE_O_TRACEEXIT), 0) << std::strerror(errno);

    ASSERT_EQ(ptrace(PTRACE_CONT, ending.pid, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(ending.pid, &status, 0), ending.pid);
    ending.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;

    ASSERT_EQ(waitpid(holder.pid, &status, __WALL), holder.pid);
    ASSERT_TRUE(WIFSTOPPED(status) && status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) << status;
    EXPECT_TRUE(Closed(output[0])) << "the output is still open as the child ends";
    ASSERT_EQ(ptrace(PTRACE_CONT, holder.pid, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(holder.pid, &status, __WALL), holder.pid);
    holder.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(output[0]);
}

// The signals a process's status line shows blocked.
uint64_t BlockedSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

size_t DescriptorsOf(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// A run that has done its work ends as the second Ctrl-C does, held at its
// last step the same way, but for its files: the child that frees its
// memory keeps none of its descriptors and takes no signal of the
// terminal's, so whoever reads the output sees its end with the process's,
// while that child still lives.
TEST(FinishedProcessEnds, BeforeItsMemoryIsLetGo) {
    int output[2], go[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    Reaped ending, holder;
    ending.pid = fork();
    if (ending.pid == 0) {
        close(output[0]);
        close(go[1]);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        EndProcessLeavingItsMemory(7);
    }
    close(output[1]);
    close(go[0]);
    ASSERT_EQ(ptrace(PTRACE_SEIZE, ending.pid, nullptr, PTRACE_O_TRACEEXIT), 0) << std::strerror(errno);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(ending.pid, &status, 0), ending.pid);
    ASSERT_TRUE(WIFSTOPPED(status) && status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) << status;

    holder.pid = ChildOf(ending.pid);
    ASSERT_GT(holder.pid, 0) << "no child takes the freeing over";
    EXPECT_EQ(syscall(SYS_kcmp, ending.pid, holder.pid, KCMP_VM, 0, 0), 0) << "the child has memory of its own";
    EXPECT_NE(syscall(SYS_kcmp, ending.pid, holder.pid, KCMP_FILES, 0, 0), 0) << "the child shares the descriptors";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char doing = 'R';
    while ((doing = Doing(holder.pid)) == 'R' && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(doing, 'W') << "the child does not wait for the end";
    EXPECT_EQ(DescriptorsOf(holder.pid), 0u) << "the child keeps descriptors";
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        EXPECT_TRUE(BlockedSignals(holder.pid) >> (signal - 1) & 1) << "the child takes " << strsignal(signal);
    ASSERT_EQ(ptrace(PTRACE_SEIZE, holder.pid, nullptr, PTRACE_O_TRACEEXIT), 0) << std::strerror(errno);

    ASSERT_EQ(ptrace(PTRACE_CONT, ending.pid, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(ending.pid, &status, 0), ending.pid);
    ending.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    EXPECT_TRUE(Closed(output[0])) << "the output stays open after the process has ended";

    ASSERT_EQ(waitpid(holder.pid, &status, __WALL), holder.pid);
    ASSERT_TRUE(WIFSTOPPED(status) && status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) << status;
    ASSERT_EQ(ptrace(PTRACE_CONT, holder.pid, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(holder.pid, &status, __WALL), holder.pid);
    holder.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(output[0]);
}

}  // namespace
