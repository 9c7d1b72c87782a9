#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/memory_limits.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// A /proc and a /sys of the test's own.
class FakeSystem {
public:
    FakeSystem() {
        char pattern[] = "/tmp/zandrith-limits-XXXXXX";
        mRoot = mkdtemp(pattern);
        fs::create_directories(mRoot / "proc/self/fd");
        fs::create_directories(mRoot / "sys");
    }
    ~FakeSystem() { fs::remove_all(mRoot); }

    void write(const std::string& path, const std::string& text) {
        fs::create_directories((mRoot / path).parent_path());
        std::ofstream(mRoot / path) << text;
    }
    // A v1 group's limit, usage and reclaimable file pages, in MiB.
    void v1Group(const std::string& folder, const std::string& limit, uint64_t usage = 0, uint64_t inactive = 0) {
        write("sys/fs/cgroup/memory" + folder + "/memory.limit_in_bytes", limit + "\n");
        write("sys/fs/cgroup/memory" + folder + "/memory.usage_in_bytes", std::to_string(usage * kMiB) + "\n");
        write("sys/fs/cgroup/memory" + folder + "/memory.stat",
              "cache 0\nrss 0\ninactive_file 0\ntotal_cache 0\ntotal_inactive_file " + std::to_string(inactive * kMiB) +
                  "\n");
    }
    void v2Group(const std::string& folder, const std::string& max, uint64_t current = 0, uint64_t inactive = 0) {
        write("sys/fs/cgroup" + folder + "/memory.max", max + "\n");
        write("sys/fs/cgroup" + folder + "/memory.current", std::to_string(current * kMiB) + "\n");
        write("sys/fs/cgroup" + folder + "/memory.stat",
              "anon 0\nfile 0\nactive_file 999999999\ninactive_file " + std::to_string(inactive * kMiB) + "\n");
    }
    // A process of the user with this many threads.
    void task(int pid, uid_t uid, int threads) {
        write("proc/" + std::to_string(pid) + "/status", "Name:\tx\nUid:\t" + std::to_string(uid) + "\t" +
                                                             std::to_string(uid) + "\t0\t0\nThreads:\t" +
                                                             std::to_string(threads) + "\n");
    }

    LimitSources sources() const {
        LimitSources s;
        s.proc = (mRoot / "proc").string();
        s.sys = (mRoot / "sys").string();
        s.addressSpace = s.processes = s.descriptors = rlimit{RLIM_INFINITY, RLIM_INFINITY};
        s.user = 1000;
        return s;
    }

private:
    fs::path mRoot;
};

std::string Str(uint64_t mib) { return std::to_string(mib * kMiB); }

constexpr char kV1Mounts[] =
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
constexpr char kV2Mounts[] = "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(MemoryLimitsTest, TheLeastCgroupLimitOnThePathToTheRootWithTheLeastRoom) {
    struct Case {
        const char* name;
        bool v2;
        // The groups from the root down: limit ("max" or MiB), usage, inactive file pages.
        std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>> groups;
        uint64_t limitMiB;  // 0: none
        uint64_t roomMiB;
    };
    const std::string unlimitedV1 = "9223372036854771712";
    const Case cases[] = {
        {"v1, the group's own limit",
         false,
         {{"", unlimitedV1, 5000, 0}, {"/a", unlimitedV1, 0, 0}, {"/a/b", Str(700), 100, 40}},
         700,
         640},
        {"v1, an ancestor's lower limit",
         false,
         {{"", unlimitedV1, 0, 0}, {"/a", Str(500), 300, 0}, {"/a/b", Str(700), 100, 0}},
         500,
         200},
        {"v1, the lower limit leaves more room than its parent's",
         false,
         {{"", unlimitedV1, 0, 0}, {"/a", Str(1000), 950, 0}, {"/a/b", Str(700), 100, 0}},
         700,
         50},
        {"v1, no limit anywhere",
         false,
         {{"", unlimitedV1, 0, 0}, {"/a", unlimitedV1, 0, 0}, {"/a/b", unlimitedV1, 0, 0}},
         0,
         0},
        {"v1, usage over the limit leaves no room",
         false,
         {{"", unlimitedV1, 0, 0}, {"/a", unlimitedV1, 0, 0}, {"/a/b", Str(300), 400, 0}},
         300,
         0},
        {"v2, max and a limited parent", true, {{"/a", Str(1024), 24, 0}, {"/a/b", "max", 0, 0}}, 1024, 1000},
        {"v2, the group's own limit, reclaimable pages given back",
         true,
         {{"/a", "max", 0, 0}, {"/a/b", Str(400), 300, 250}},
         400,
         350},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        sys.write("proc/self/mountinfo", c.v2 ? kV2Mounts : kV1Mounts);
        sys.write("proc/self/cgroup", c.v2 ? "0::/a/b\n" : "5:cpuset:/\n4:memory:/a/b\n0::/\n");
        for (const auto& [folder, limit, usage, inactive] : c.groups) {
            if (c.v2)
                sys.v2Group(folder, limit, usage, inactive);
            else
                sys.v1Group(folder, limit, usage, inactive);
        }
        const CgroupMemory memory = ReadCgroupMemory(sys.sources());
        EXPECT_EQ(memory.limit, c.limitMiB ? c.limitMiB * kMiB : kNoLimit);
        EXPECT_EQ(memory.room, c.limitMiB ? c.roomMiB * kMiB : kNoLimit);
    }
}

TEST(MemoryLimitsTest, AContainersMountOfPartOfTheTreeAndMissingFiles) {
    {
        SCOPED_TRACE("the mount's root is the container's group");
        FakeSystem sys;
        sys.write("proc/self/mountinfo", "35 31 0:32 /docker/c1 /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
        sys.write("proc/self/cgroup", "4:memory:/docker/c1/job\n");
        sys.v1Group("", Str(2048), 48);
        sys.v1Group("/job", Str(4096));
        const CgroupMemory memory = ReadCgroupMemory(sys.sources());
        EXPECT_EQ(memory.limit, 2048 * kMiB);
        EXPECT_EQ(memory.room, 2000 * kMiB);
    }
    {
        SCOPED_TRACE("a group without its files, no mount, no cgroup file");
        FakeSystem sys;
        sys.write("proc/self/mountinfo", kV1Mounts);
        sys.write("proc/self/cgroup", "4:memory:/gone\n");
        EXPECT_EQ(ReadCgroupMemory(sys.sources()).limit, kNoLimit);
        sys.write("proc/self/mountinfo", "");
        sys.v1Group("/gone", Str(100));
        EXPECT_EQ(ReadCgroupMemory(sys.sources()).limit, kNoLimit);
        FakeSystem empty;
        const RunLimits limits = ReadRunLimits(empty.sources());
        EXPECT_EQ(limits.memoryRoom, kNoLimit);
        EXPECT_EQ(limits.memoryBound, MemoryBound::kNone);
    }
}

TEST(MemoryLimitsTest, TheRunsRoomIsTheLeastOfItsLimitsLessWhatIsInUse) {
    FakeSystem sys;
    sys.write("proc/self/mountinfo", kV1Mounts);
    sys.write("proc/self/cgroup", "4:memory:/job\n");
    sys.v1Group("/job", Str(700), 100);
    sys.write("proc/meminfo", "MemTotal:  16000000 kB\nMemFree:  100 kB\nMemAvailable:  8000000 kB\n");
    sys.write("proc/self/status", "Name:\tzandrith\nVmPeak:\t  900000 kB\nVmSize:\t  102400 kB\nThreads:\t3\n");
    for (int fd = 0; fd < 5; ++fd) sys.write("proc/self/fd/" + std::to_string(fd), "");
    sys.task(10, 1000, 3);
    sys.task(11, 1000, 4);
    sys.task(12, 0, 50);  // another user's

    LimitSources s = sys.sources();
    s.addressSpace = rlimit{600 * kMiB, RLIM_INFINITY};
    s.processes = rlimit{20, 20};
    s.descriptors = rlimit{16, 4096};
    RunLimits r = ReadRunLimits(s);
    EXPECT_EQ(r.memoryRoom, 600 * kMiB);
    EXPECT_EQ(r.memoryLimit, 700 * kMiB);
    EXPECT_EQ(r.memoryBound, MemoryBound::kCgroup);
    EXPECT_EQ(r.addressSpaceRoom, 500 * kMiB);
    EXPECT_EQ(r.addressSpaceLimit, 600 * kMiB);
    EXPECT_EQ(r.processRoom, 13u);
    EXPECT_EQ(r.processLimit, 20u);
    EXPECT_EQ(r.descriptorRoom, 11u);
    EXPECT_EQ(r.descriptorLimit, 16u);

    // Less available than the group allows; root is not held to the
    // process limit; a limit the user already reached leaves no room.
    sys.write("proc/meminfo", "MemAvailable:  307200 kB\n");
    s.user = 0;
    s.descriptors = rlimit{4, 4};
    r = ReadRunLimits(s);
    EXPECT_EQ(r.memoryRoom, 300 * kMiB);
    EXPECT_EQ(r.memoryBound, MemoryBound::kAvailable);
    EXPECT_EQ(r.processRoom, kNoLimit);
    EXPECT_EQ(r.descriptorRoom, 0u);
}

TEST(MemoryLimitsTest, TheSystemsOwnLimitsReadWithoutFault) {
    const RunLimits r = ReadRunLimits();
    // Every machine has some memory available and descriptors left.
    EXPECT_GT(r.memoryRoom, 0u);
    EXPECT_GT(r.descriptorRoom, 0u);
    EXPECT_LE(r.memoryRoom, r.memoryLimit);
}

}  // namespace
