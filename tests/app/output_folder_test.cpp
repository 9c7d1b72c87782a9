#include "app/output_folder.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/zandrith-save-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("chmod -R u+rwx '" + mPath + "'; rm -rf '" + mPath + "'").c_str()); }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// What a folder the process cannot write says, as an unprivileged user when
// the test runs as root.
std::string ProblemAsUser(const std::string& folder, bool mayCreate) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        const std::string reason = SaveFolderProblem(folder, mayCreate).reason;
        const bool written = write(fds[1], reason.data(), reason.size()) == static_cast<ssize_t>(reason.size());
        _exit(written ? 0 : 4);
    }
    close(fds[1]);
    std::string reason;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) reason.append(buffer, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return reason;
}

TEST(SaveFolderTest, WhatTheSystemSaysOfTheFolderBeforeAJobIsLoaded) {
    TempFolder d;
    chmod(d.path().c_str(), 0755);
    std::ofstream(d / "file") << "x";
    mkdir((d / "readonly").c_str(), 0555);
    struct Case {
        std::string folder;
        bool mayCreate;
        SaveProblem expected;
    };
    const Case cases[] = {
        {d.path(), false, {}},
        {d / "missing", false, {d / "missing", "No such file or directory"}},
        {d / "missing", true, {}},  // made when the DNG is written
        {d / "missing/deeper", true, {d / "missing", "No such file or directory"}},
        {d / "file", true, {d / "file", "Not a directory"}},
        {d / "file/sub", true, {d / "file/sub", "Not a directory"}},
    };
    for (const Case& c : cases) {
        const SaveProblem p = SaveFolderProblem(c.folder, c.mayCreate);
        EXPECT_EQ(p.path + ": " + p.reason, c.expected.path + ": " + c.expected.reason) << c.folder;
    }
    EXPECT_EQ(ProblemAsUser(d / "readonly", false), "Permission denied");
    EXPECT_EQ(ProblemAsUser(d / "readonly/sub", true), "Permission denied");
}

TEST(SaveFolderTest, WhyASaveFailedAsTheSystemSaysAfterwards) {
    TempFolder d;
    // A name longer than the folder takes.
    const std::string longName = d / (std::string(300, 'x') + ".dng");
    EXPECT_EQ(SaveFailureReason(longName, 1000).reason, "File name too long");
    EXPECT_EQ(SaveFailureReason(d / "gone/a.dng", 1000).path, d / "gone");

    // Below the process's file-size limit.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const SaveProblem tooLarge = SaveFailureReason(d / "a.dng", 1 << 20);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(tooLarge.reason, "File too large");

    // More than the file system holds: asked for beside the file, and the
    // probe is gone again.
    struct statvfs shm;
    if (statvfs("/dev/shm", &shm) == 0 && access("/dev/shm", W_OK) == 0) {
        const uint64_t total = uint64_t(shm.f_blocks) * shm.f_frsize;
        const SaveProblem full = SaveFailureReason("/dev/shm/zandrith-full-test.dng", total + (64 << 20));
        EXPECT_EQ(full.reason, "No space left on device");
        EXPECT_EQ(full.path, "/dev/shm/zandrith-full-test.dng");
    }
    EXPECT_EQ(SaveFailureReason(d / "a.dng", 1000).reason, "the system gave no reason");
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + d.path() + "')\"").c_str()), 0) << "a probe was left behind";
}

}  // namespace
