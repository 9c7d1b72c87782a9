/*
 * Compares what SaveFolderProblem says of a folder before a job with what SaveFailureReason says
 * after a failed save, using real files and limits. Both give a SaveProblem, a path and the
 * system's reason for it, which is empty when nothing is wrong with the folder. Permission cases
 * go through ProblemAsUser, since root may write to a folder whatever its mode.
 */
#include "app/output_folder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/as_user.h"

namespace {

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/zandrith-save-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    // The chmod comes first so that rm can enter and empty folders whose write permission a test
    // took away.
    ~TempFolder() { std::system(("chmod -R u+rwx '" + mPath + "'; rm -rf '" + mPath + "'").c_str()); }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// What a folder the process cannot write says, as an unprivileged user when
// the test runs as root.
std::string ProblemAsUser(const std::string& folder, bool mayCreate) {
    return TextAsUnprivilegedUser([&] { return SaveFolderProblem(folder, mayCreate).reason; });
}

TEST(SaveFolderTest, WhatTheSystemSaysOfTheFolderBeforeAJobIsLoaded) {
    TempFolder d;
    GiveFolderToUnprivilegedUser(d.path());
    std::ofstream(d / "file") << "x";
    mkdir((d / "readonly").c_str(), 0555);
    struct Case {
        std::string folder;
        bool mayCreate;
        SaveProblem expected;
    };
    // With mayCreate only the last folder may be missing: "missing" passes, but "missing/deeper"
    // is refused and names "missing", the parent that is not there.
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
        // Path and reason are joined so that one comparison covers both; no problem reads as ": ".
        EXPECT_EQ(p.path + ": " + p.reason, c.expected.path + ": " + c.expected.reason) << c.folder;
    }
    EXPECT_EQ(ProblemAsUser(d / "readonly", false), "Permission denied");
    // The folder "sub" does not exist, so the refusal comes from its parent, where it would have
    // to be made.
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
    // Only the soft limit is lowered, so the saved one can be put back without privileges. The 1
    // MiB asked for below is well past 4096 bytes.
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
        // The whole size of the file system plus 64 MiB cannot fit, however empty it is.
        const SaveProblem full = SaveFailureReason("/dev/shm/zandrith-full-test.dng", total + (64 << 20));
        EXPECT_EQ(full.reason, "No space left on device");
        EXPECT_EQ(full.path, "/dev/shm/zandrith-full-test.dng");
    }
    // With the limit restored and only 1000 bytes asked for, no cause is left to find.
    EXPECT_EQ(SaveFailureReason(d / "a.dng", 1000).reason, "the system gave no reason");
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + d.path() + "')\"").c_str()), 0) << "a probe was left behind";
}

}  // namespace
