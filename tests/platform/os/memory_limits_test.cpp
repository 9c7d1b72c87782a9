#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/memory_limits.h"
#include "tests/support/as_user.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t Mi(uint64_t mib) { return mib * kMiB; }
std::string Str(uint64_t mib) { return std::to_string(mib * kMiB); }

// The process's id in the fake /proc; the groups that hold it list it.
constexpr char kPid[] = "4242";
const std::string kUnlimitedV1 = "9223372036854771712";

// A file of a fake tree, or a link where `linkTo` is set (relative to the
// tree's root).
struct File {
    File(std::string p, std::string t, std::string l = {})
        : path(std::move(p)), text(std::move(t)), linkTo(std::move(l)) {}
    std::string path, text, linkTo;
};
using Tree = std::vector<File>;
Tree operator+(Tree a, const Tree& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A v1 memory group: its limit, usage and file pages (inactive, which the
// kernel drops first, and active), in MiB, and more lines of its
// memory.stat.
Tree V1(const std::string& folder, const std::string& limit, uint64_t usage = 0, uint64_t inactive = 0,
        uint64_t active = 0, const std::string& moreStat = {}) {
    const std::string at = "sys/fs/cgroup/memory" + folder;
    return {{at + "/memory.limit_in_bytes", limit + "\n"},
            {at + "/memory.soft_limit_in_bytes", Str(1) + "\n"},  // limits nothing
            {at + "/memory.usage_in_bytes", Str(usage) + "\n"},
            {at + "/memory.stat", "cache 0\nrss 0\ninactive_file 0\nactive_file 0\n" + moreStat +
                                      "total_cache 0\ntotal_inactive_file " + Str(inactive) + "\ntotal_active_file " +
                                      Str(active) + "\n"}};
}
// The lines of a v1 group's memory.stat that give the least limits of its
// whole path, of memory and of memory+swap.
std::string Least(const std::string& memory, const std::string& memsw = "9223372036854771712") {
    return "hierarchical_memory_limit " + memory + "\nhierarchical_memsw_limit " + memsw + "\n";
}
// A v1 group's swap accounting: its memory+swap limit and usage.
Tree Memsw(const std::string& folder, const std::string& limit, uint64_t usage) {
    const std::string at = "sys/fs/cgroup/memory" + folder;
    return {{at + "/memory.memsw.limit_in_bytes", limit + "\n"}, {at + "/memory.memsw.usage_in_bytes", Str(usage)}};
}
// A v2 group under /sys/fs/cgroup: memory.max, current, inactive file pages,
// memory.high and active file pages.
Tree V2(const std::string& folder, const std::string& max, uint64_t current = 0, uint64_t inactive = 0,
        const std::string& high = "max", uint64_t active = 0) {
    const std::string at = "sys/fs/cgroup" + folder;
    return {{at + "/memory.max", max + "\n"},
            {at + "/memory.high", high + "\n"},
            {at + "/memory.current", Str(current) + "\n"},
            {at + "/memory.stat",
             "anon 0\nfile 0\nactive_file " + Str(active) + "\ninactive_file " + Str(inactive) + "\n"}};
}
Tree Swap2(const std::string& folder, const std::string& max, uint64_t current) {
    const std::string at = "sys/fs/cgroup" + folder;
    return {{at + "/memory.swap.max", max + "\n"}, {at + "/memory.swap.current", Str(current) + "\n"}};
}
// A pids group (`folder` from the hierarchy's mount point under /sys).
Tree Pids(const std::string& folder, const std::string& max, const std::string& current) {
    return {{"sys/fs/cgroup" + folder + "/pids.max", max + "\n"},
            {"sys/fs/cgroup" + folder + "/pids.current", current + "\n"}};
}
// The processes of a group (`folder` from /sys/fs/cgroup).
Tree Procs(const std::string& folder, const std::string& pids) {
    return {{"sys/fs/cgroup" + folder + "/cgroup.procs", pids}};
}
Tree Put(const std::string& path, const std::string& text) { return {{path, text}}; }
Tree Link(const std::string& path, const std::string& to) { return {{path, "", to}}; }

// A /proc and a /sys of the test's own.
class FakeSystem {
public:
    explicit FakeSystem(const std::string& under = "/tmp") {
        std::string pattern = under + "/zandrith-limits-XXXXXX";
        mRoot = mkdtemp(pattern.data());
        fs::create_directories(mRoot / "proc/self/fd");
        fs::create_directories(mRoot / "sys");
        write("proc/self/status", std::string("Name:\tzandrith\nPid:\t") + kPid + "\nVmSize:\t  102400 kB\n");
    }
    ~FakeSystem() { fs::remove_all(mRoot); }

    void write(const std::string& path, const std::string& text) {
        fs::create_directories((mRoot / path).parent_path());
        std::ofstream(mRoot / path) << text;
    }
    void add(const Tree& tree) {
        for (const File& f : tree) {
            if (f.linkTo.empty()) {
                write(f.path, f.text);
                continue;
            }
            fs::create_directories((mRoot / f.path).parent_path());
            fs::create_directory_symlink(mRoot / f.linkTo, mRoot / f.path);
        }
    }
    // A process of the user with this many threads.
    void task(int pid, uid_t uid, int threads) {
        write("proc/" + std::to_string(pid) + "/status", "Name:\tx\nUid:\t" + std::to_string(uid) + "\t" +
                                                             std::to_string(uid) + "\t0\t0\nThreads:\t" +
                                                             std::to_string(threads) + "\n");
    }
    const fs::path& root() const { return mRoot; }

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

constexpr char kV1Mounts[] =
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:14 - cgroup cgroup rw,memory\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "40 31 0:37 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n";
constexpr char kV2Mounts[] = "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// What `unshare --cgroup` leaves: the mount's root above the namespace's.
constexpr char kV1UpOne[] = "36 32 0:33 /.. /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr char kV1UpTwo[] = "36 32 0:33 /../.. /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr char kV1UpThree[] = "36 32 0:33 /../../.. /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr char kV1InContainer[] = "35 31 0:32 /docker/c1 /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
constexpr char kHybrid[] =
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

constexpr uint64_t kAvailable = Mi(64 * 1024);
const std::string kMeminfo = "MemTotal: 99999999 kB\nMemAvailable: " + std::to_string(kAvailable / 1024) +
                             " kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
std::string Meminfo(uint64_t swapFreeMiB) {
    return "MemAvailable: " + std::to_string(kAvailable / 1024) +
           " kB\nSwapFree: " + std::to_string(swapFreeMiB * 1024) + " kB\n";
}

// The memory fields a case expects (room and limit in bytes).
struct Memory {
    uint64_t room = kAvailable, limit = kAvailable;
    MemoryBound bound = MemoryBound::kAvailable;
    uint64_t killRoom = kNoLimit, killLimit = kNoLimit;
};
Memory Hard(uint64_t roomMiB, uint64_t limitMiB) {
    return {Mi(roomMiB), Mi(limitMiB), MemoryBound::kCgroup, Mi(roomMiB), Mi(limitMiB)};
}

struct MemoryCase {
    const char* name;
    std::string mountinfo, cgroup;
    Tree tree;
    Memory want;
    std::string meminfo = kMeminfo;
};

void ExpectMemory(const RunLimits& r, const Memory& want) {
    EXPECT_EQ(r.memoryRoom, want.room);
    EXPECT_EQ(r.memoryLimit, want.limit);
    EXPECT_EQ(int(r.memoryBound), int(want.bound));
    EXPECT_EQ(r.killRoom, want.killRoom);
    EXPECT_EQ(r.killLimit, want.killLimit);
}

void RunMemoryCases(const std::vector<MemoryCase>& cases) {
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        sys.write("proc/self/mountinfo", c.mountinfo);
        sys.write("proc/self/cgroup", c.cgroup);
        sys.write("proc/meminfo", c.meminfo);
        sys.add(c.tree);
        {
            SCOPED_TRACE("at the run's start");
            ExpectMemory(ReadRunLimits(sys.sources()), c.want);
        }
        {
            SCOPED_TRACE("before a file starts");
            ExpectMemory(ReadMemoryRoom(sys.sources()), c.want);
        }
    }
}

TEST(MemoryLimitsTest, TheLeastRoomOnThePathToTheMountWhereverTheGroupIsMounted) {
    RunMemoryCases({
        {"v1, the group's own limit", kV1Mounts, "5:cpuset:/\n4:memory:/a/b\n0::/\n",
         V1("", kUnlimitedV1, 5000) + V1("/a", kUnlimitedV1) + V1("/a/b", Str(700), 100, 40), Hard(640, 700)},
        {"v1 nested, the lower limit inside", kV1Mounts, "4:memory:/a/b\n",
         V1("", kUnlimitedV1) + V1("/a", Str(1000), 300) + V1("/a/b", Str(500), 100), Hard(400, 500)},
        {"v1 nested, the lower limit outside", kV1Mounts, "4:memory:/a/b\n",
         V1("", kUnlimitedV1) + V1("/a", Str(500), 300) + V1("/a/b", Str(700), 100), Hard(200, 500)},
        {"v1 nested, the higher limit with the less room left", kV1Mounts, "4:memory:/a/b\n",
         V1("", kUnlimitedV1) + V1("/a", Str(1000), 950) + V1("/a/b", Str(700), 100), Hard(50, 1000)},
        {"v1, no limit anywhere",
         kV1Mounts,
         "4:memory:/a/b\n",
         V1("", kUnlimitedV1) + V1("/a", kUnlimitedV1) + V1("/a/b", kUnlimitedV1),
         {}},
        {"v1, usage over the limit leaves no room", kV1Mounts, "4:memory:/a/b\n", V1("/a/b", Str(300), 400),
         Hard(0, 300)},
        // Every file page goes back before a kill; files side by side count
        // only on the inactive ones.
        {"v1, active file pages count before a kill only",
         kV1Mounts,
         "4:memory:/a/b\n",
         V1("/a/b", Str(700), 500, 100, 200),
         {Mi(300), Mi(700), MemoryBound::kCgroup, Mi(500), Mi(700)}},
        {"v2, active file pages count before a kill only",
         kV2Mounts,
         "0::/a\n",
         V2("/a", Str(700), 500, 100, "max", 200),
         {Mi(300), Mi(700), MemoryBound::kCgroup, Mi(500), Mi(700)}},
        {"v1 in a container whose mount's root is its own group, a lower limit inside", kV1InContainer,
         "4:memory:/docker/c1/job\n", V1("", Str(2048), 48) + V1("/job", Str(1024), 24), Hard(1000, 1024)},
        {"v1 in a container, its own group leaves the least", kV1InContainer, "4:memory:/docker/c1/job\n",
         V1("", Str(2048), 1500) + V1("/job", Str(1024), 24), Hard(548, 2048)},
        {"v1 in a container whose mount's root is its own group, the run in that group", kV1InContainer,
         "4:memory:/docker/c1\n", V1("", Str(2048), 48), Hard(2000, 2048)},
        // A container with a cgroup namespace of its own: its group is "/",
        // the root of what its mount shows.
        {"v2 in a container's cgroup namespace, the run in its group", kV2Mounts, "0::/\n", V2("", Str(1024), 24),
         Hard(1000, 1024)},
        {"v1, a group beside the container's is not reached through its mount",
         kV1InContainer,
         "4:memory:/docker/c10/job\n",
         V1("", Str(2048), 48) + V1("/job", Str(1024), 24),
         {}},
        {"v1, a group above the container's is not reached through its mount",
         kV1InContainer,
         "4:memory:/docker\n",
         V1("", Str(2048), 48),
         {}},
        {"v1 in a cgroup namespace one level below the mount's root: found by its processes", kV1UpOne, "4:memory:/\n",
         V1("", kUnlimitedV1) + V1("/a-decoy", Str(100)) + Procs("/memory/a-decoy", "1\n77\n42420\n") +
             V1("/zt", Str(700), 100) + Procs("/memory/zt", "17\n4242\n") +
             // A link to a group elsewhere that holds the process is not followed.
             Put("sys/fs/cgroup/elsewhere/memory.limit_in_bytes", Str(50)) + Procs("/elsewhere", "4242\n") +
             Link("sys/fs/cgroup/memory/b-link", "sys/fs/cgroup/elsewhere"),
         Hard(600, 700)},
        {"v1 in a cgroup namespace two levels below, an ancestor it cannot see with the less room", kV1UpTwo,
         "4:memory:/\n",
         V1("/a", Str(100)) + V1("/a/zt", Str(100)) + Procs("/memory/a/zt", "1\n") + V1("/p", Str(650), 100) +
             V1("/p/a-decoy", Str(100)) + Procs("/memory/p/a-decoy", "5\n") + V1("/p/zt", Str(700), 50) +
             Procs("/memory/p/zt", "4242\n"),
         Hard(550, 650)},
        {"v1 in a cgroup namespace, the process's id from stat where status has none", kV1UpOne, "4:memory:/\n",
         V1("/a", Str(100)) + Procs("/memory/a", "1\n") + V1("/zt", Str(700), 100) + Procs("/memory/zt", "4242\n") +
             Put("proc/self/status", "Name:\tzandrith\n") + Put("proc/self/stat", "4242 (zandrith) S 1 4242\n"),
         Hard(600, 700)},
        // `unshare --cgroup --pid --fork` without a /proc of its own: /proc
        // is the host's, whose Pid is not the id cgroup.procs lists to the
        // process (its own namespace's, NSpid's last), which on the host is
        // another process's.
        {"v1 in a cgroup and pid namespace that kept the host's /proc", kV1UpOne, "4:memory:/\n",
         V1("/a-host", Str(100)) + Procs("/memory/a-host", "4242\n") + V1("/zt", Str(700), 100) +
             Procs("/memory/zt", "1\n7\n") +
             Put("proc/self/status", "Name:\tzandrith\nPid:\t4242\nNSpid:\t4242\t7\nVmSize:\t  102400 kB\n"),
         Hard(600, 700)},
        {"v1 in a cgroup namespace, NSpid of the one namespace", kV1UpOne, "4:memory:/\n",
         V1("/a", Str(100)) + Procs("/memory/a", "1\n") + V1("/zt", Str(700), 100) + Procs("/memory/zt", "4242\n") +
             Put("proc/self/status", "Name:\tzandrith\nPid:\t4242\nNSpid:\t4242\n"),
         Hard(600, 700)},
        {"v1 moved to a group below its namespace's root", kV1UpOne, "4:memory:/sub\n",
         V1("/a", Str(100)) + V1("/a/sub", Str(100)) + Procs("/memory/a/sub", "1\n") + V1("/zt", Str(900)) +
             V1("/zt/sub", Str(700), 100) + Procs("/memory/zt/sub", "4242\n"),
         Hard(600, 700)},
        // A namespace made in /p/q/ns, the process then moved to /p/q/x: its
        // group is two levels below the mount point.
        {"v1 moved to a group beside its namespace's root", kV1UpThree, "4:memory:/../x\n",
         V1("/p", Str(900)) + V1("/p/q", Str(900)) + V1("/p/q/ns", Str(100)) + Procs("/memory/p/q/ns", "1\n") +
             V1("/p/q/x", Str(700), 100) + Procs("/memory/p/q/x", "4242\n") + V1("/a/b/x", Str(100)) +
             Procs("/memory/a/b/x", "5\n"),
         Hard(600, 700)},
        {"v1 in a cgroup namespace, no group lists the process",
         kV1UpOne,
         "4:memory:/\n",
         V1("/a", Str(100)) + Procs("/memory/a", "1\n") + V1("/zt", Str(700)) + Procs("/memory/zt", "4243\n"),
         {}},
        {"v1 in a cgroup namespace, the process's id unknown",
         kV1UpOne,
         "4:memory:/\n",
         V1("/a", Str(100)) + Procs("/memory/a", "\n\n1\n") + Put("proc/self/status", "Name:\tzandrith\nPid:\tx\n") +
             Put("proc/self/stat", "(zandrith) S 1\n"),
         {}},
        {"v2, a limited parent", kV2Mounts, "0::/a/b\n", V2("/a", Str(1024), 24) + V2("/a/b", "max"), Hard(1000, 1024)},
        {"v2, memory.high below memory.max, reclaimable pages given back",
         kV2Mounts,
         "0::/a/b\n",
         V2("/a", "max") + V2("/a/b", Str(1024), 300, 250, Str(400)),
         {Mi(350), Mi(400), MemoryBound::kCgroupHigh, Mi(974), Mi(1024)}},
        {"v2 nested, an ancestor's memory.high leaves the least",
         kV2Mounts,
         "0::/a/b\n",
         V2("/a", Str(2048), 1500, 0, Str(1600)) + V2("/a/b", Str(1024), 100),
         {Mi(100), Mi(1600), MemoryBound::kCgroupHigh, Mi(548), Mi(2048)}},
        {"v1 and v2 both mounted: the least of both", kHybrid, "4:memory:/a\n0::/b\n",
         V1("/a", Str(700), 100) + V2("/unified/b", Str(500)), Hard(500, 500)},
        {"v1 and v2 both mounted, the memory controller only in v1", kHybrid, "4:memory:/a\n0::/b\n",
         V1("/a", Str(700), 100) + Put("sys/fs/cgroup/unified/b/cgroup.procs", "4242\n"), Hard(600, 700)},
    });
}

// A container's group is the root of its own mount (`unshare --cgroup
// --mount` and a mount of the hierarchy again, as runtimes make it): the
// limit of a pod or a slice above it is seen only in the group's
// memory.stat. And a limit on a group two levels up the path.
constexpr char kV1OwnMount[] = "54 50 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

TEST(MemoryLimitsTest, TheLeastLimitOfTheWholePathAlsoAboveTheMountsRoot) {
    RunMemoryCases({
        {"v1 in a container's own mount, the limit above it", kV1OwnMount, "4:memory:/\n",
         V1("", kUnlimitedV1, 100, 40, 0, Least(Str(1000))), Hard(940, 1000)},
        // The container's group holds what its other processes hold too.
        {"v1 in a container's own mount, the run in a group inside it", kV1OwnMount, "4:memory:/job\n",
         V1("", kUnlimitedV1, 300, 40) + V1("/job", kUnlimitedV1, 100, 40, 0, Least(Str(1000))), Hard(740, 1000)},
        {"v1 in a container's own mount, a lower limit of its own inside", kV1OwnMount, "4:memory:/job\n",
         V1("", kUnlimitedV1, 300) + V1("/job", Str(500), 100, 0, 0, Least(Str(500))), Hard(400, 500)},
        {"v1 in a container's own mount, memory+swap limited above it",
         kV1OwnMount,
         "4:memory:/job\n",
         V1("", kUnlimitedV1, 100, 40) + Memsw("", kUnlimitedV1, 150) +
             V1("/job", kUnlimitedV1, 50, 0, 0, Least(Str(1000), Str(1200))) + Memsw("/job", kUnlimitedV1, 60),
         {Mi(940), Mi(1000), MemoryBound::kCgroup, Mi(1090), Mi(1000)},
         Meminfo(4096)},
        {"v1 in a container's own mount, no limit above it: v1's no-limit and larger",
         kV1OwnMount,
         "4:memory:/\n",
         V1("", kUnlimitedV1, 100, 0, 0, Least("4611686018427387904", "4611686018427387904")),
         {},
         Meminfo(4096)},
        {"v1 in a container's own mount, a limit above it of no number",
         kV1OwnMount,
         "4:memory:/\n",
         V1("", kUnlimitedV1, 100, 0, 0, Least("-1", "lots")),
         {}},
        // The group that sets the limit on the path: what it holds, not what
        // the run's group holds.
        {"v1, a limit two levels up", kV1Mounts, "4:memory:/a/b/c\n",
         V1("", kUnlimitedV1, 5000) + V1("/a", Str(1000), 600) + V1("/a/b", kUnlimitedV1, 200) +
             V1("/a/b/c", kUnlimitedV1, 100, 0, 0, Least(Str(1000))),
         Hard(400, 1000)},
        {"v2, a limit two levels up", kV2Mounts, "0::/a/b/c\n",
         V2("", "max", 5000) + V2("/a", Str(1000), 600) + V2("/a/b", "max", 200) + V2("/a/b/c", "max", 100),
         Hard(400, 1000)},
    });
}

TEST(MemoryLimitsTest, WhatTheGroupMayStillSwapCountsOnlyBeforeAKill) {
    RunMemoryCases({
        {"v1, its memory+swap limit less the swap it uses",
         kV1Mounts,
         "4:memory:/job\n",
         V1("", kUnlimitedV1, 2000) + Memsw("", kUnlimitedV1, 2000) + V1("/job", Str(700), 100) +
             Memsw("/job", Str(1000), 150),
         {Mi(600), Mi(700), MemoryBound::kCgroup, Mi(850), Mi(700)},
         Meminfo(4096)},
        {"v1, its own memory+swap limit the least of the path, swap used above it aside",
         kV1Mounts,
         "4:memory:/job\n",
         V1("", kUnlimitedV1, 2000) + Memsw("", kUnlimitedV1, 2200) +
             V1("/job", Str(700), 100, 0, 0, Least(Str(700), Str(1000))) + Memsw("/job", Str(1000), 150),
         {Mi(600), Mi(700), MemoryBound::kCgroup, Mi(850), Mi(700)},
         Meminfo(4096)},
        {"v1 without swap accounting: the system's free swap",
         kV1Mounts,
         "4:memory:/job\n",
         V1("/job", Str(700), 100),
         {Mi(600), Mi(700), MemoryBound::kCgroup, Mi(800), Mi(700)},
         Meminfo(200)},
        {"v1 with swappiness 0 keeps its pages in memory", kV1Mounts, "4:memory:/job\n",
         V1("/job", Str(700), 100) + Memsw("/job", Str(1000), 150) +
             Put("sys/fs/cgroup/memory/job/memory.swappiness", "0\n"),
         Hard(600, 700), Meminfo(4096)},
        {"v1, no more than the system's free swap",
         kV1Mounts,
         "4:memory:/job\n",
         V1("/job", Str(700), 100) + Memsw("/job", Str(1000), 150) +
             Put("sys/fs/cgroup/memory/job/memory.swappiness", "60\n"),
         {Mi(600), Mi(700), MemoryBound::kCgroup, Mi(700), Mi(700)},
         Meminfo(100)},
        {"v2, memory.swap.max less memory.swap.current",
         kV2Mounts,
         "0::/a/b\n",
         V2("/a", "max") + V2("/a/b", Str(700), 100) + Swap2("/a/b", Str(300), 100),
         {Mi(600), Mi(700), MemoryBound::kCgroup, Mi(800), Mi(700)},
         Meminfo(4096)},
        {"v2, memory.swap.max unbounded: the system's free swap",
         kV2Mounts,
         "0::/a/b\n",
         V2("/a/b", Str(700), 100) + Swap2("/a/b", "max", 0),
         {Mi(600), Mi(700), MemoryBound::kCgroup, Mi(900), Mi(700)},
         Meminfo(300)},
        {"v2, an ancestor's swap limit holds for the group's pages",
         kV2Mounts,
         "0::/a/b\n",
         V2("/a", "max") + Swap2("/a", Str(80), 30) + V2("/a/b", Str(700), 100) + Swap2("/a/b", "max", 30),
         {Mi(600), Mi(700), MemoryBound::kCgroup, Mi(650), Mi(700)},
         Meminfo(4096)},
        {"v2, memory.high's room is not a kill's",
         kV2Mounts,
         "0::/a\n",
         V2("/a", "max", 100, 0, Str(300)) + Swap2("/a", "max", 0),
         {Mi(200), Mi(300), MemoryBound::kCgroupHigh, kNoLimit, kNoLimit},
         Meminfo(4096)},
    });
}

TEST(MemoryLimitsTest, GarbageInTheFilesLimitsNothingAndWrapsNothing) {
    RunMemoryCases({
        {"a limit with a unit, usage not a number",
         kV1Mounts,
         "4:memory:/job\n",
         Put("sys/fs/cgroup/memory/job/memory.limit_in_bytes", "700M\n") +
             Put("sys/fs/cgroup/memory/job/memory.usage_in_bytes", "lots\n"),
         {}},
        {"a negative limit, a limit past the largest number (2^64 + 100 MiB), a stat file of junk",
         kV2Mounts,
         "0::/a\n",
         Put("sys/fs/cgroup/a/memory.max", "-1\n") + Put("sys/fs/cgroup/a/memory.high", "18446744073814409216\n") +
             Put("sys/fs/cgroup/a/memory.current", "5\n") + Put("sys/fs/cgroup/a/memory.stat", "\n\ninactive_file\n"),
         {}},
        {"usage not a number: nothing held", kV2Mounts, "0::/a\n",
         Put("sys/fs/cgroup/a/memory.max", Str(700)) + Put("sys/fs/cgroup/a/memory.current", "0x10\n"), Hard(700, 700)},
        {"reclaimable pages above the usage: nothing held, no wrap", kV2Mounts, "0::/a\n",
         V2("/a", Str(700), 100, 5000), Hard(700, 700)},
        {"memory+swap below the memory limit, swap use above it: no swap, no wrap", kV1Mounts, "4:memory:/job\n",
         V1("/job", Str(700), 100) + Memsw("/job", Str(500), 50), Hard(600, 700), Meminfo(4096)},
        {"swap.current above swap.max", kV2Mounts, "0::/a\n", V2("/a", Str(700), 100) + Swap2("/a", Str(10), 20),
         Hard(600, 700), Meminfo(4096)},
        {"meminfo in other units and out of range",
         kV2Mounts,
         "0::/a\n",
         V2("/a", Str(700), 100),
         {Mi(600), Mi(700), MemoryBound::kCgroup, Mi(600), Mi(700)},
         "MemAvailable: 300 MB\nSwapFree: 18014398509481985 kB\n"},
        {"the system's free swap as large as a size can be: no wrap",
         kV2Mounts,
         "0::/a\n",
         V2("/a", Str(700), 100),
         {Mi(600), Mi(700), MemoryBound::kCgroup, kNoLimit - 1, Mi(700)},
         "MemAvailable: 300 MB\nSwapFree: 18014398509481983 kB\n"},
        {"lines of no cgroup and mounts of no shape",
         "garbage\n- cgroup\n1 2 3 4 - cgroup2\n\n36 32 0:33 / /sys/fs/cgroup/memory - cgroup cgroup\n" +
             std::string(kV1Mounts),
         "nonsense\n::\n4:memory\n4:memory:/job\n", V1("/job", Str(700), 100), Hard(600, 700)},
        {"no cgroup file, no mounts", "", "", V1("/job", Str(700)), {}},
    });
}

// A search that could walk a huge tree gives up after a few thousand
// folders, and finds the group within them.
TEST(MemoryLimitsTest, TheSearchForTheGroupIsBounded) {
    constexpr int kSearched = 4096;
    // Thousands of folders are made and removed at once in memory.
    FakeSystem sys(fs::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    sys.write("proc/self/mountinfo", kV1UpOne);
    sys.write("proc/self/cgroup", "4:memory:/\n");
    sys.write("proc/meminfo", kMeminfo);
    sys.add(V1("/zt", Str(700), 100) + Procs("/memory/zt", "4242\n"));
    for (int i = 0; i < kSearched - 1; ++i)
        fs::create_directory(sys.root() / "sys/fs/cgroup/memory" / std::to_string(i));
    EXPECT_EQ(ReadMemoryRoom(sys.sources()).memoryLimit, Mi(700)) << "the group among as many folders as are searched";
    EXPECT_EQ(ReadRunLimits(sys.sources()).memoryUnknown, "");
    fs::create_directory(sys.root() / "sys/fs/cgroup/memory/more");
    EXPECT_EQ(ReadMemoryRoom(sys.sources()).memoryLimit, kAvailable) << "one folder more than are searched";
    EXPECT_EQ(ReadRunLimits(sys.sources()).memoryUnknown, "the search for its group under " +
                                                              (sys.root() / "sys/fs/cgroup/memory").string() +
                                                              " gave up after 4096 folders");

    // Past the budget the search gives up however far it got: a group in
    // the part already listed is not taken either, so a tree too large to
    // search gives no limit whatever the order of its names.
    FakeSystem deep(sys.root().parent_path().string());
    deep.write("proc/self/mountinfo", kV1UpTwo);
    deep.write("proc/self/cgroup", "4:memory:/\n");
    deep.write("proc/meminfo", kMeminfo);
    deep.add(V1("/a/zt", Str(700), 100) + Procs("/memory/a/zt", "4242\n"));
    for (int i = 0; i < kSearched; ++i)
        fs::create_directories(deep.root() / "sys/fs/cgroup/memory/b" / std::to_string(i));
    EXPECT_EQ(ReadMemoryRoom(deep.sources()).memoryLimit, kAvailable) << "the group listed before the budget ran out";
}

// A folder on the way down that cannot be opened (a group removed as the
// search passes, one the user may not read) is passed over: the group is
// still found beside it.
TEST(MemoryLimitsTest, TheSearchPassesOverAFolderItCannotOpen) {
    FakeSystem sys;
    sys.write("proc/self/mountinfo", kV1UpTwo);
    sys.write("proc/self/cgroup", "4:memory:/\n");
    sys.write("proc/meminfo", kMeminfo);
    sys.add(V1("/a-locked/zt", Str(100)) + Procs("/memory/a-locked/zt", "1\n") + V1("/p", Str(900)) +
            V1("/p/zt", Str(700), 100) + Procs("/memory/p/zt", "4242\n"));
    ASSERT_EQ(chmod((sys.root() / "sys/fs/cgroup/memory/a-locked").c_str(), 0), 0);
    GiveFolderToUnprivilegedUser(sys.root().string());
    EXPECT_TRUE(AsUnprivilegedUser([&] {
        ASSERT_NE(access((sys.root() / "sys/fs/cgroup/memory/a-locked").c_str(), R_OK), 0);
        ExpectMemory(ReadMemoryRoom(sys.sources()), Hard(600, 700));
    }));
}

// Where the memory hierarchy is mounted and no limit of the run's group is
// read, the run says why; where its group is read and limits nothing, or
// where no memory hierarchy is mounted, there is nothing to say.
TEST(MemoryLimitsTest, WhereNoLimitIsReadThoughTheHierarchyIsMountedItSaysWhy) {
    struct Case {
        const char* name;
        std::string mountinfo, cgroup;
        Tree tree;
        std::string why;  // "MEMORY" stands for the mount point in the fake tree
    };
    const Case cases[] = {
        {"no group lists the process", kV1UpOne, "4:memory:/\n",
         V1("/a", Str(100)) + Procs("/memory/a", "1\n") + V1("/zt", Str(700)) + Procs("/memory/zt", "4243\n"),
         "no group under MEMORY lists its process id 4242"},
        {"the process's id unknown", kV1UpOne, "4:memory:/\n",
         V1("/a", Str(100)) + Procs("/memory/a", "1\n") + Put("proc/self/status", "Name:\tzandrith\nPid:\tx\n"),
         "its process id could not be read from PROC/self/status"},
        {"an NSpid of no number", kV1UpOne, "4:memory:/\n",
         V1("/zt", Str(700)) + Procs("/memory/zt", "4242\n") +
             Put("proc/self/status", "Name:\tzandrith\nPid:\t4242\nNSpid:\t4242\tx\n"),
         "its process id could not be read from PROC/self/status"},
        {"a group beside the container's mount", kV1InContainer, "4:memory:/docker/c10/job\n",
         V1("", Str(2048), 48) + V1("/job", Str(1024), 24), "its group /docker/c10/job is not under MEMORY"},
        {"a limit file of no number", kV1Mounts, "4:memory:/job\n",
         Put("sys/fs/cgroup/memory/job/memory.limit_in_bytes", "700M\n"),
         "its group's limit could not be read from MEMORY/job/memory.limit_in_bytes"},
        {"a group without its limit file", kV1Mounts, "4:memory:/job\n",
         Put("sys/fs/cgroup/memory/job/memory.usage_in_bytes", Str(5)),
         "its group's limit could not be read from MEMORY/job/memory.limit_in_bytes"},
        {"v2, a group not under the mount where the root hands memory out",
         "29 23 0:26 /x /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/y\n",
         Put("sys/fs/cgroup/cgroup.controllers", "cpu io memory pids\n"), "its group /y is not under V2"},
        {"v2, the same where the root has no memory controller",
         "29 23 0:26 /x /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/y\n",
         Put("sys/fs/cgroup/cgroup.controllers", "cpu io pids\n"), ""},
        {"v2, the hierarchy's root", kV2Mounts, "0::/\n", Put("sys/fs/cgroup/cgroup.controllers", "memory\n"), ""},
        {"v1, a group that limits nothing", kV1Mounts, "4:memory:/a/b\n",
         V1("", kUnlimitedV1) + V1("/a", kUnlimitedV1) + V1("/a/b", kUnlimitedV1), ""},
        {"v1, a limit read", kV1UpOne, "4:memory:/\n", V1("/zt", Str(700)) + Procs("/memory/zt", "4242\n"), ""},
        {"v1's limit read, v2's group not found",
         kHybrid + std::string("43 32 0:40 /x /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"),
         "4:memory:/a\n0::/y\n", V1("/a", Str(700), 100) + Put("sys/fs/cgroup/unified/cgroup.controllers", "memory\n"),
         ""},
        // A mount that does not reach the group says nothing where another
        // mount of the same hierarchy reaches it, nor where the other
        // hierarchy's group holds a memory.high.
        {"v1 mounted twice, the group reached through the second and limiting nothing",
         kV1InContainer + std::string("37 31 0:32 / /sys/fs/cgroup/memory2 rw - cgroup cgroup rw,memory\n"),
         "4:memory:/docker/c10/job\n", V1("2/docker/c10/job", kUnlimitedV1), ""},
        {"v1's group not under its mount, v2's with only a memory.high",
         kV1InContainer + std::string("42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"),
         "4:memory:/docker/c10/job\n0::/b\n", V2("/unified/b", "max", 100, 0, Str(400)), ""},
        {"no memory hierarchy mounted", "40 31 0:37 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n", "8:pids:/a\n",
         Pids("/pids/a", "10", "1"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        sys.write("proc/self/mountinfo", c.mountinfo);
        sys.write("proc/self/cgroup", c.cgroup);
        sys.write("proc/meminfo", kMeminfo);
        sys.add(c.tree);
        // The marks are read from the text as written: a path put in may
        // itself hold a mark's letters (the fake root's random name).
        const std::pair<std::string, fs::path> marks[] = {{"MEMORY", sys.root() / "sys/fs/cgroup/memory"},
                                                          {"V2", sys.root() / "sys/fs/cgroup"},
                                                          {"PROC", sys.root() / "proc"}};
        std::string why;
        for (size_t i = 0; i < c.why.size();) {
            const auto* mark = std::find_if(std::begin(marks), std::end(marks), [&](const auto& m) {
                return c.why.compare(i, m.first.size(), m.first) == 0;
            });
            if (mark == std::end(marks)) {
                why += c.why[i++];
            } else {
                why += mark->second.string();
                i += mark->first.size();
            }
        }
        const RunLimits r = ReadRunLimits(sys.sources());
        EXPECT_EQ(r.memoryUnknown, why);
        if (!why.empty()) {
            EXPECT_EQ(r.killLimit, kNoLimit);
        }
    }
}

TEST(MemoryLimitsTest, ProcessesLeftByTheUsersLimitAndEveryPidsGroupOnThePath) {
    struct Case {
        const char* name;
        std::string mountinfo, cgroup;
        Tree tree;
        uid_t user;
        rlim_t userLimit;
        uint64_t room, limit;
        ProcessBound bound;
    };
    const Case cases[] = {
        {"v1, the group's own", kV1Mounts, "8:pids:/a/b\n4:memory:/\n",
         Pids("/pids/a", "max", "40") + Pids("/pids/a/b", "100", "30"), 1000, RLIM_INFINITY, 70, 100,
         ProcessBound::kCgroupPids},
        {"v1, an ancestor's with fewer left", kV1Mounts, "8:pids:/a/b\n",
         Pids("/pids", "max", "400") + Pids("/pids/a", "50", "45") + Pids("/pids/a/b", "100", "30"), 1000,
         RLIM_INFINITY, 5, 50, ProcessBound::kCgroupPids},
        {"root is held to pids.max", kV1Mounts, "8:pids:/a/b\n",
         Pids("/pids/a", "max", "40") + Pids("/pids/a/b", "100", "30"), 0, 20, 70, 100, ProcessBound::kCgroupPids},
        {"root is not held to the user's limit", kV1Mounts, "8:pids:/a/b\n", Pids("/pids/a/b", "max", "30"), 0, 20,
         kNoLimit, kNoLimit, ProcessBound::kNone},
        {"a user is held to both: the user's limit leaves fewer", kV1Mounts, "8:pids:/a/b\n",
         Pids("/pids/a/b", "100", "30"), 1000, 20, 13, 20, ProcessBound::kUserLimit},
        {"a user is held to both: the group leaves fewer", kV1Mounts, "8:pids:/a/b\n", Pids("/pids/a/b", "100", "30"),
         1000, 200, 70, 100, ProcessBound::kCgroupPids},
        {"v2, along the path", kV2Mounts, "0::/a/b\n",
         Pids("/a", "40", "10") + Pids("/a/b", "max", "5") + Pids("/a/b/c", "1", "0"), 0, RLIM_INFINITY, 30, 40,
         ProcessBound::kCgroupPids},
        {"v2 in a cgroup namespace", "29 23 0:26 /.. /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n", "0::/\n",
         Pids("/a-decoy", "1", "0") + Procs("/a-decoy", "1\n") + Pids("/b", "40", "10") + Procs("/b", "4242\n"), 0,
         RLIM_INFINITY, 30, 40, ProcessBound::kCgroupPids},
        {"v2 in a container's cgroup namespace, the run in its group", kV2Mounts, "0::/\n", Pids("", "64", "4"), 0,
         RLIM_INFINITY, 60, 64, ProcessBound::kCgroupPids},
        // The kernel counts a user's tasks by real uid: a setuid program the
        // user started is theirs, one another user started set to theirs is not.
        {"a user's tasks by their real uid", kV1Mounts, "8:pids:/a/b\n",
         Pids("/pids/a/b", "100", "30") + Put("proc/13/status", "Name:\tsu\nUid:\t1000\t0\t0\t0\nThreads:\t2\n") +
             Put("proc/14/status", "Name:\tx\nUid:\t0\t1000\t1000\t1000\nThreads:\t6\n"),
         1000, 20, 11, 20, ProcessBound::kUserLimit},
        // Far above every task the system runs, the user's limit leaves room
        // above them all, uncounted; nearer, the user's own are counted.
        {"a user's limit far above every task the system runs", kV1Mounts, "8:pids:/a/b\n",
         Put("proc/loadavg", "0.00 0.01 0.05 2/5000 4242\n"), 1000, 100000, 95000, 100000, ProcessBound::kUserLimit},
        {"a user's limit near what the system runs", kV1Mounts, "8:pids:/a/b\n",
         Put("proc/loadavg", "0.00 0.01 0.05 2/5000 4242\n"), 1000, 9000, 8993, 9000, ProcessBound::kUserLimit},
        {"a user's limit just far enough above every task the system runs", kV1Mounts, "8:pids:/a/b\n",
         Put("proc/loadavg", "0.00 0.01 0.05 2/5000 4242\n"), 1000, 9096, 4096, 9096, ProcessBound::kUserLimit},
        {"a user's limit below every task the system runs", kV1Mounts, "8:pids:/a/b\n",
         Put("proc/loadavg", "0.00 0.01 0.05 2/5000 4242\n"), 1000, 3000, 2993, 3000, ProcessBound::kUserLimit},
        {"max everywhere", kV1Mounts, "8:pids:/a/b\n",
         Pids("/pids", "max", "4000") + Pids("/pids/a", "max", "40") + Pids("/pids/a/b", "max", "30"), 1000,
         RLIM_INFINITY, kNoLimit, kNoLimit, ProcessBound::kNone},
        {"garbage: a limit with a unit, a count not a number", kV1Mounts, "8:pids:/a/b\n",
         Pids("/pids/a", "1e3", "0") + Pids("/pids/a/b", "100", "many"), 1000, RLIM_INFINITY, 100, 100,
         ProcessBound::kCgroupPids},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        sys.write("proc/self/mountinfo", c.mountinfo);
        sys.write("proc/self/cgroup", c.cgroup);
        sys.add(c.tree);
        sys.task(10, 1000, 3);
        sys.task(11, 1000, 4);
        sys.task(12, 0, 50);  // another user's
        LimitSources s = sys.sources();
        s.user = c.user;
        s.processes = rlimit{c.userLimit, c.userLimit};
        const RunLimits r = ReadRunLimits(s);
        EXPECT_EQ(r.processRoom, c.room);
        EXPECT_EQ(r.processLimit, c.limit);
        EXPECT_EQ(int(r.processBound), int(c.bound));
    }
}

TEST(MemoryLimitsTest, TheRunsRoomIsTheLeastOfItsLimitsLessWhatIsInUse) {
    FakeSystem sys;
    sys.write("proc/self/mountinfo", kV1Mounts);
    sys.write("proc/self/cgroup", "4:memory:/job\n");
    sys.add(V1("/job", Str(700), 100));
    sys.write("proc/meminfo", "MemTotal:  16000000 kB\nMemFree:  100 kB\nMemAvailable:  8000000 kB\n");
    sys.write(
        "proc/self/status",
        "Name:\tzandrith\nPid:\t4242\nVmPeak:\t  900000 kB\nVmSize:\t  102400 kB\nVmRSS:\t  51200 kB\nThreads:\t3\n");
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
    EXPECT_EQ(r.processBound, ProcessBound::kUserLimit);
    EXPECT_EQ(r.descriptorRoom, 11u);
    EXPECT_EQ(r.descriptorLimit, 16u);

    // Before each file: the memory and the address space alone.
    const RunLimits before = ReadMemoryRoom(s);
    EXPECT_EQ(before.memoryRoom, 600 * kMiB);
    EXPECT_EQ(before.addressSpaceRoom, 500 * kMiB);
    EXPECT_EQ(before.processRoom, kNoLimit);
    EXPECT_EQ(before.descriptorRoom, kNoLimit);
    const OwnUse own = ReadOwnUse(s);
    EXPECT_EQ(own.resident, 50 * kMiB);
    EXPECT_EQ(own.addressSpace, 100 * kMiB);

    // Less available than the group allows; root is not held to the
    // process limit; a limit the user already reached leaves no room.
    sys.write("proc/meminfo", "MemAvailable:  307200 kB\n");
    s.user = 0;
    s.descriptors = rlimit{4, 4};
    r = ReadRunLimits(s);
    EXPECT_EQ(r.memoryRoom, 300 * kMiB);
    EXPECT_EQ(r.memoryBound, MemoryBound::kAvailable);
    EXPECT_EQ(r.killRoom, 600 * kMiB);
    EXPECT_EQ(r.processRoom, kNoLimit);
    EXPECT_EQ(r.descriptorRoom, 0u);

    // Nothing to read at all.
    FakeSystem empty;
    std::filesystem::remove(empty.root() / "proc/self/status");
    r = ReadRunLimits(empty.sources());
    EXPECT_EQ(r.memoryRoom, kNoLimit);
    EXPECT_EQ(r.memoryBound, MemoryBound::kNone);
    EXPECT_EQ(r.killRoom, kNoLimit);
    EXPECT_EQ(ReadOwnUse(empty.sources()).resident, 0u);
}

TEST(MemoryLimitsTest, TheSystemsOwnLimitsReadWithoutFault) {
    const RunLimits r = ReadRunLimits();
    // Every machine has some memory available and descriptors left.
    EXPECT_GT(r.memoryRoom, 0u);
    EXPECT_GT(r.descriptorRoom, 0u);
    EXPECT_LE(r.memoryRoom, r.memoryLimit);
    EXPECT_GT(ReadOwnUse().resident, 0u);
}

// A cgroup of this machine's, two levels deep (outer/inner) so that a
// namespace made in inner sees the mount's root at "/../..": in the v1
// hierarchy with the controller, else in v2 where the root hands it down.
class ScratchCgroup {
public:
    ScratchCgroup(const std::string& controller, const std::string& v1File, const std::string& v2File,
                  const std::string& value) {
        if (geteuid() != 0) {
            mWhyNot = "only root may make cgroups";
            return;
        }
        std::ifstream mounts("/proc/self/mounts");
        std::string v1, v2;
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string device, point, type, options;
            fields >> device >> point >> type >> options;
            if (type == "cgroup" && ("," + options + ",").find("," + controller + ",") != std::string::npos) v1 = point;
            if (type == "cgroup2" && Contents(point + "/cgroup.controllers").find(controller) != std::string::npos)
                v2 = point;
        }
        if (v1.empty() && v2.empty()) {
            mWhyNot = "no " + controller + " cgroup controller is mounted";
            return;
        }
        const std::string outer = (v1.empty() ? v2 : v1) + "/zandrith-limits-" + std::to_string(getpid());
        if (mkdir(outer.c_str(), 0755) != 0) {
            mWhyNot = "cannot make " + outer + ": " + std::strerror(errno);
            return;
        }
        mFolders.push_back(outer);
        mV1 = !v1.empty();
        if (v1.empty()) {
            Write(v2 + "/cgroup.subtree_control", "+" + controller);
            Write(outer + "/cgroup.subtree_control", "+" + controller);
        }
        if (mkdir((outer + "/inner").c_str(), 0755) != 0) {
            mWhyNot = "cannot make " + outer + "/inner: " + std::strerror(errno);
            return;
        }
        mFolders.push_back(outer + "/inner");
        const std::string file = outer + "/" + (v1.empty() ? v2File : v1File);
        if (!Write(file, value)) mWhyNot = "cannot write " + value + " to " + file + ": " + std::strerror(errno);
    }
    ~ScratchCgroup() {
        // Its last process may still be on its way out of it.
        for (auto f = mFolders.rbegin(); f != mFolders.rend(); ++f)
            for (int i = 0; i < 100 && rmdir(f->c_str()) != 0 && errno == EBUSY; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ScratchCgroup(const ScratchCgroup&) = delete;
    ScratchCgroup& operator=(const ScratchCgroup&) = delete;

    const std::string& whyNot() const { return mWhyNot; }
    bool v1() const { return mV1; }
    std::string procs() const { return mFolders.back() + "/cgroup.procs"; }

    static bool Write(const std::string& path, const std::string& text) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        close(fd);
        return written;
    }
    static std::string Contents(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    bool mV1 = false;
    std::vector<std::string> mFolders;
    std::string mWhyNot;
};

// What a child in the cgroup, in a cgroup namespace of its own (and where
// asked, in a pid namespace of its own with the host's /proc), read.
struct ChildSaw {
    int step = 0;  // 3: all done; before: where it stopped
    int error = 0;
    uint64_t killRoom = 0, killLimit = 0, memoryLimit = 0, processRoom = 0, processLimit = 0;
    MemoryBound memoryBound = MemoryBound::kNone;
    ProcessBound processBound = ProcessBound::kNone;
    char cgroup[2048] = {};  // its /proc/self/cgroup
};

// In the process that reads: the limits, and its cgroup file.
void ReadInto(ChildSaw& saw) {
    const RunLimits r = ReadRunLimits();
    saw.killRoom = r.killRoom;
    saw.killLimit = r.killLimit;
    saw.memoryLimit = r.memoryLimit;
    saw.memoryBound = r.memoryBound;
    saw.processRoom = r.processRoom;
    saw.processLimit = r.processLimit;
    saw.processBound = r.processBound;
    const int in = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    if (in >= 0 && read(in, saw.cgroup, sizeof saw.cgroup - 1) < 0) saw.cgroup[0] = 0;
    if (in >= 0) close(in);
}

ChildSaw ReadInCgroupNamespace(const ScratchCgroup& group, bool pidNamespace) {
    int fds[2];
    ChildSaw saw;
    if (pipe(fds) != 0) return saw;
    const std::string procs = group.procs();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ChildSaw child;
        child.step = 1;
        if (ScratchCgroup::Write(procs, std::to_string(getpid()))) {
            child.step = 2;
            if (unshare(CLONE_NEWCGROUP | (pidNamespace ? CLONE_NEWPID : 0)) == 0) {
                child.step = 3;
                // In a new pid namespace only the next child is in it.
                const pid_t reader = pidNamespace ? fork() : 0;
                if (reader == 0) ReadInto(child);
                if (reader < 0) child.step = 2;
                if (reader > 0) {
                    int status = 0;
                    while (waitpid(reader, &status, 0) < 0 && errno == EINTR) {
                    }
                    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
                }
            }
        }
        child.error = errno;
        const bool whole = write(fds[1], &child, sizeof child) == ssize_t(sizeof child);
        _exit(whole ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
        size_t got = 0;
        for (ssize_t n;
             got < sizeof saw && (n = read(fds[0], reinterpret_cast<char*>(&saw) + got, sizeof saw - got)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            got += size_t(n);
        }
        if (got != sizeof saw) saw = ChildSaw();
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(fds[0]);
    return saw;
}

// This machine's own cgroups: a child moved into a limited group, then into
// a cgroup namespace there (its group is "/" to it, the mount's root
// "/../.."), still finds the group's limit; also from a pid namespace of
// its own that kept the host's /proc (`unshare --cgroup --pid --fork`).
TEST(MemoryLimitsOnThisSystemTest, AChildInACgroupNamespaceSeesItsGroupsLimits) {
    struct Case {
        const char* controller;
        const char* v1File;
        const char* v2File;
        uint64_t value;
        bool pidNamespace;
    };
    const Case cases[] = {{"memory", "memory.limit_in_bytes", "memory.max", Mi(256), false},
                          {"pids", "pids.max", "pids.max", 64, false},
                          {"memory", "memory.limit_in_bytes", "memory.max", Mi(256), true},
                          {"pids", "pids.max", "pids.max", 64, true}};
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.controller) + (c.pidNamespace ? ", in a pid namespace" : ""));
        const ScratchCgroup group(c.controller, c.v1File, c.v2File, std::to_string(c.value));
        if (!group.whyNot().empty()) {
            skipped += group.whyNot() + "; ";
            continue;
        }
        const ChildSaw saw = ReadInCgroupNamespace(group, c.pidNamespace);
        if (saw.step == 2 && (saw.error == EPERM || saw.error == EINVAL)) {
            skipped += std::string("no cgroup or pid namespace here: ") + std::strerror(saw.error) + "; ";
            continue;
        }
        ASSERT_EQ(saw.step, 3) << "the child stopped: " << std::strerror(saw.error);
        EXPECT_NE(std::string(saw.cgroup).find(group.v1() ? std::string(c.controller) + ":/\n" : "0::/\n"),
                  std::string::npos)
            << "the namespace shows the group as\n"
            << saw.cgroup;
        const ChildSaw& r = saw;
        if (std::string(c.controller) == "memory") {
            EXPECT_EQ(r.killLimit, c.value);
            EXPECT_LE(r.killRoom, c.value);
            EXPECT_EQ(r.memoryLimit, c.value);
            EXPECT_EQ(int(r.memoryBound), int(MemoryBound::kCgroup));
        } else {
            EXPECT_EQ(r.processLimit, c.value);
            EXPECT_EQ(int(r.processBound), int(ProcessBound::kCgroupPids));
            EXPECT_LT(r.processRoom, c.value);  // the child itself counts
            EXPECT_GT(r.processRoom, c.value / 2);
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
