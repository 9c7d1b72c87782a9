// What an immediate exit (a second Ctrl-C) removes: the settings' temporary
// file being written, and the other files being written beside it (a DNG),
// however many saves went before, and nothing a save gave up. Each case runs
// in a child of its own, since a process that has removed its files is one
// that ends.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/immediate_exit.h"
#include "platform/os/locked_file.h"
#include "platform/os/user_defaults_testing.h"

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

}  // namespace
