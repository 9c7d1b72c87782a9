#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/file_attributes.h"
#include "platform/os/power_assertion.h"

namespace {

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/zandrith-attrs-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("chattr -R -i '" + mPath + "' 2>/dev/null; rm -rf '" + mPath + "'").c_str()); }
    std::string file(const std::string& name, const std::string& content = "x") const {
        const std::string p = mPath + "/" + name;
        std::ofstream(p) << content;
        return p;
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

bool UserAttributesWork(const std::string& path) {
    return setxattr(path.c_str(), "user.zandrith.probe", "1", 1, 0) == 0;
}

TEST(FileAttributesTest, TagsAreOneCommaSeparatedAttribute) {
    TempFolder dir;
    const std::string f = dir.file("out.dng");
    if (!UserAttributesWork(f)) GTEST_SKIP() << "no user attributes on this file system";
    ASSERT_TRUE(SetFileTags(f, {"a", "b c", "Größe"}));
    std::string stored;
    ASSERT_TRUE(GetFileTags(f, &stored));
    EXPECT_EQ(stored, "a,b c,Größe");
    EXPECT_FALSE(SetFileTags(dir.path() + "/missing", {"a"}));
}

TEST(FileAttributesTest, ModificationTimeIsCopiedAndAccessTimeKept) {
    TempFolder dir;
    const std::string from = dir.file("in.cr2"), to = dir.file("out.dng");
    struct timespec times[2] = {{1000000000, 5}, {1100000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    struct timespec toTimes[2] = {{1200000000, 0}, {1300000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), toTimes, 0), 0);

    ASSERT_TRUE(CopyModificationTime(from, to));
    struct stat s;
    ASSERT_EQ(stat(to.c_str(), &s), 0);
    EXPECT_EQ(s.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(s.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(s.st_atim.tv_sec, 1200000000);
    EXPECT_FALSE(CopyModificationTime(dir.path() + "/missing", to));
}

TEST(FileAttributesTest, ImmutableFlagWherePermitted) {
    TempFolder dir;
    const std::string f = dir.file("out.dng");
    if (!SetImmutableFlag(f, true)) GTEST_SKIP() << "the immutable flag is not permitted here";
    bool on = false;
    EXPECT_TRUE(GetImmutableFlag(f, &on));
    EXPECT_TRUE(on);
    EXPECT_NE(unlink(f.c_str()), 0);
    ASSERT_TRUE(SetImmutableFlag(f, false));
    EXPECT_TRUE(GetImmutableFlag(f, &on));
    EXPECT_FALSE(on);
}

// A program that writes its argument count and arguments (one per line) to
// the file named in its environment.
std::string RecorderProgram(const TempFolder& dir) {
    const std::string p =
        dir.file("recorder",
                 "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$RECORD_TO.tmp\"\n"
                 "mv \"$RECORD_TO.tmp\" \"$RECORD_TO\"\n");
    chmod(p.c_str(), 0755);
    return p;
}

std::vector<std::string> WaitForRecord(const std::string& path) {
    for (int i = 0; i < 500 && access(path.c_str(), R_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(FileAttributesTest, OpenWithGivesTheProgramExactlyTheAbsolutePath) {
    TempFolder dir;
    const std::string program = RecorderProgram(dir);
    const std::string names[] = {"with blank.dng", "quo\"te'.dng", "$(touch x).dng", "-lead.dng", "a;b|c&d.dng"};
    int n = 0;
    for (const std::string& name : names) {
        const std::string file = dir.file(name);
        const std::string record = dir.path() + "/record" + std::to_string(n++);
        setenv("RECORD_TO", record.c_str(), 1);
        ASSERT_TRUE(OpenFileWithApplication(program, file)) << name;
        EXPECT_EQ(WaitForRecord(record), (std::vector<std::string>{"1", file})) << name;
    }
    unsetenv("RECORD_TO");
    EXPECT_NE(access((dir.path() + "/x").c_str(), F_OK), 0);
    EXPECT_NE(access("x", F_OK), 0);
}

TEST(FileAttributesTest, OpenWithRefusesWhatIsNoProgramOrNoReadableFile) {
    TempFolder dir;
    const std::string file = dir.file("out.dng");
    const std::string plain = dir.file("not-executable");
    EXPECT_FALSE(OpenFileWithApplication(plain, file));
    EXPECT_FALSE(OpenFileWithApplication(dir.path(), file));  // a folder
    EXPECT_FALSE(OpenFileWithApplication(dir.path() + "/missing", file));
    EXPECT_FALSE(OpenFileWithApplication("", file));
    EXPECT_FALSE(OpenFileWithApplication(RecorderProgram(dir), dir.path() + "/missing.dng"));
}

TEST(PowerAssertionTest, OnlyTheNoIdleSleepKindAtLevel255) {
    PowerAssertionId id = 0;
    EXPECT_FALSE(PowerAssertionCreateWithName("PreventSystemSleep", 255, "why", &id));
    EXPECT_FALSE(PowerAssertionCreateWithName(kPowerAssertionNoIdleSleep, 0, "why", &id));
    // Whether logind grants it depends on the machine; a granted one is released.
    if (PowerAssertionCreateWithName(kPowerAssertionNoIdleSleep, 255, "Zandrith test", &id)) {
        EXPECT_NE(id, 0u);
        PowerAssertionRelease(id);
    }
    PowerAssertionRelease(987654);  // unknown: ignored
}

}  // namespace
