// A batch converted side by side (`batchImagesOneByOne=NO`, a file per
// physical core) under the limits batch jobs run under: a memory cgroup (a
// container's `--memory`, systemd's `MemoryMax`, Slurm's `--mem`), an
// address-space limit (`ulimit -v`), a limit of the user's processes
// (`ulimit -u`), of descriptors (`ulimit -n`) and of a cgroup's tasks
// (`pids.max`: Docker's `--pids-limit`, systemd's `TasksMax`). Each limit
// holds the batch one file at a time; side by side on six processors it
// does not. The run must size itself to what it may have and convert every
// file, exit 0.
//
// The batch: the 30D sample re-wrapped as `make demo` does it, 4 EOS R CR3s
// and 4 EOS 6D CR2s (8.5 MP each: a converter's peak of about 217 MiB; a
// CR3's decoder, 30 MiB, is done before it).
//
// Then the full frames of today's largest bodies (an EOS 5DS CR2, 51 MP,
// and an EOS R5 CR3, 45 MP: well over a GiB each) in memory cgroups of
// their own, in both modes: what a finished file leaves is not the next
// one's to lose, a file the group cannot hold is told and not started, the
// group is found from inside a cgroup namespace, and a room that shrinks
// during the run is obeyed.
#include "tests/e2e/memory_runs.h"

namespace {

struct SizingCase {
    const char* name;
    uint64_t cgroupLimit;  // bytes; 0: no memory cgroup
    std::vector<Limit> limits;
    bool asUser;           // as a user of its own (root's processes are not counted)
    uint64_t pidsMax = 0;  // a pids cgroup's limit; 0: none
    // What the run's first line names (where the case checks it).
    const char* firstLineNames = nullptr;
};

void PrintTo(const SizingCase& c, std::ostream* os) { *os << c.name; }

// The batch's files, written once for the test program: the sample as
// `make demo` re-wraps it, as a CR3 and as a CR2, each four times.
class MemorySizingTest : public ::testing::TestWithParam<SizingCase> {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/zandrith-memory-sizing-XXXXXX";
        if (!mkdtemp(pattern) || !HaveSampleCr2()) return;
        sBatch = pattern;
        const std::string fixture = std::string(CR2_FIXTURE_EXECUTABLE) + " --source " + ZANDRITH_SAMPLE_CR2;
        const fs::path cr3 = sBatch / "sample.CR3", cr2 = sBatch / "sample.CR2";
        if (RunStatus(fixture + " --format cr3 --body 'EOS R' --iso 12800 " + Quoted(cr3) + " >/dev/null").exitStatus !=
                0 ||
            RunStatus(fixture + " --body 'EOS 6D' --iso 12800 " + Quoted(cr2) + " >/dev/null").exitStatus != 0)
            return;
        for (int i = 1; i <= 8; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "IMG_%04d.%s", i, i <= 4 ? "CR3" : "CR2");
            fs::copy_file(i <= 4 ? cr3 : cr2, sBatch / name);
            sFiles.push_back(name);
        }
        fs::remove(cr3);
        fs::remove(cr2);
    }
    static void TearDownTestSuite() {
        if (!sBatch.empty()) fs::remove_all(sBatch);
        sBatch.clear();
        sFiles.clear();
    }

    static fs::path sBatch;
    static std::vector<std::string> sFiles;
};

fs::path MemorySizingTest::sBatch;
std::vector<std::string> MemorySizingTest::sFiles;

TEST_P(MemorySizingTest, EveryFileOfABatchSideBySideConverts) {
    const SizingCase& c = GetParam();
#if defined(ZANDRITH_SANITIZED)
    GTEST_SKIP() << "the address sanitizer's own memory and address space are "
                    "more than any such limit";
#endif
    if (sBatch.empty() || sFiles.size() != 8) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (c.asUser && geteuid() != 0) GTEST_SKIP() << "a limit of processes for a user needs root to become that user";
    int count = 0;
    RunSpec spec;
    spec.processors = FirstProcessors(kProcessors, &count);
    ASSERT_GT(count, 0);
    std::unique_ptr<Cgroup> cgroup, tasks;
    if (c.cgroupLimit) {
        if (geteuid() != 0) GTEST_SKIP() << "only root can make a memory cgroup";
        // Two or three files side by side (CI's two processors) fit in
        // 700 MB; 400 MB still holds one at a time and not two.
        cgroup = std::make_unique<Cgroup>("memory");
        if (cgroup->whyNot().empty()) cgroup->LimitMemory(count == 2 || count == 3 ? 400 * kMB : c.cgroupLimit);
        if (!cgroup->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << cgroup->whyNot();
        spec.groups.push_back(cgroup.get());
    }
    if (c.pidsMax) {
        if (geteuid() != 0) GTEST_SKIP() << "only root can make a pids cgroup";
        tasks = std::make_unique<Cgroup>("pids");
        if (tasks->whyNot().empty()) tasks->LimitTasks(c.pidsMax);
        if (!tasks->whyNot().empty()) GTEST_SKIP() << "no pids cgroup for the test: " << tasks->whyNot();
        spec.groups.push_back(tasks.get());
    }

    spec.folder = sBatch / c.name;
    fs::create_directories(spec.folder);
    for (const std::string& f : sFiles)
        fs::copy_file(sBatch / f, spec.folder / f, fs::copy_options::overwrite_existing);
    if (c.asUser) GiveToOwnUser(sBatch);
    spec.files = sFiles;
    spec.sideBySide = true;
    spec.limits = c.limits;
    spec.asUser = c.asUser;
    const BatchRun run = RunZandrith(spec);
    const std::string how = run.How() + (cgroup ? "; " + cgroup->Report() : std::string());
    int converted = 0;
    for (const std::string& name : sFiles) converted += Converted(run, spec.folder, name);
    EXPECT_TRUE(run.exited && run.status == 0) << how << "\n" << run.out;
    EXPECT_EQ(converted, 8) << converted << " of 8 files converted (" << how << "):\n"
                            << NotConverted(run, spec.folder, sFiles);
    EXPECT_EQ(ErrorsWithoutCause(run.out), std::vector<std::string>{}) << run.out;
    if (c.firstLineNames) {
        EXPECT_NE(run.firstLine.find(c.firstLineNames), std::string::npos) << run.out;
    }
    fs::remove_all(spec.folder);
}

// Each limit holds the batch one file at a time (peak 438 MB in the cgroup,
// page cache and all; the least address space for one file 370 MiB).
const SizingCase kCases[] = {
    // About 1.45 GB side by side on six processors.
    {"MemoryCgroupOf700MB", 700 * kMB, {}, false},
    {"AddressSpaceOf600000KiB", 0, {{RLIMIT_AS, rlim_t(600000) * 1024}}, false},
    // Every thread of the user's counts, the run's own among them.
    {"EightProcessesOfAUser", 0, {{RLIMIT_NPROC, 8}}, true},
    {"SixteenDescriptors", 0, {{RLIMIT_NOFILE, 16}}, false},
    // Root too: each file's worker, its stage threads and a CR3's decoder.
    {"CgroupOfEightTasks", 0, {}, false, 8, "the cgroup's limit of 8 tasks, pids.max"},
};

INSTANTIATE_TEST_SUITE_P(Limits, MemorySizingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SizingCase>& info) { return std::string(info.param.name); });

// One at a time (the default): the 5DS and then the R5, each alone and the
// two in one run, each in a fresh group. What the first file leaves behind
// (its blocks kept for a next one, the allocator's arenas) is the run's
// still, and under the limit the second file's peak on top of it is a
// kill; the run's peak must be the larger file's: the converter's resident
// peak, and the group's less the pages of the first file's raw file and
// DNG, which the kernel leaves there until the group needs them (then it
// takes them back, and the run counts them as room).
using BigPairOneAtATime = BigBodies;

TEST_F(BigPairOneAtATime, PeaksAtTheLargerFileAlone) {
    if (const std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    int count = 0;
    RunSpec spec;
    spec.processors = FirstProcessors(CPU_SETSIZE, &count);
    if (count < 2)
        GTEST_SKIP() << "on one processor a file's stages take the image whole (47 "
                        "MiB a megapixel): neither big "
                        "file fits 1.5 GB";
    const std::vector<std::pair<std::string, fs::path>> first = {{"IMG_0001.CR2", s5ds}},
                                                        second = {{"IMG_0002.CR3", sR5}},
                                                        pair = {{"IMG_0001.CR2", s5ds}, {"IMG_0002.CR3", sR5}};
    const std::unique_ptr<Cgroup> groupFirst = MemoryGroup(kPairRoom), groupSecond = MemoryGroup(kPairRoom),
                                  groupPair = MemoryGroup(kPairRoom);
    for (const Cgroup* g : {groupFirst.get(), groupSecond.get(), groupPair.get()})
        if (!g->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << g->whyNot();

    const auto runIn = [&](const char* name, const std::vector<std::pair<std::string, fs::path>>& files,
                           const Cgroup& group, std::function<void(pid_t, const std::string&)> during = {}) {
        RunSpec s = spec;
        s.folder = Folder(name, files);
        s.files = Names(files);
        s.groups = {&group};
        s.during = std::move(during);
        const BatchRun run = RunZandrith(s);
        EXPECT_TRUE(run.exited && run.status == 0) << name << ": " << run.How() << "; " << group.Report() << "\n"
                                                   << run.out;
        for (const std::string& f : s.files)
            EXPECT_TRUE(Converted(run, s.folder, f))
                << name << ": " << NotConverted(run, s.folder, {f}) << run.How() << "; " << group.Report();
        return run;
    };
    // One after the other: side by side they would share the processors
    // and the disk, not what a peak is made of.
    const BatchRun alone1 = runIn("first", first, *groupFirst);
    const BatchRun alone2 = runIn("second", second, *groupSecond);
    // The R5's part of the pair's run on its own too: from its first line
    // on (the 5DS given back by then), beside what the 5DS left.
    uint64_t firstPart = 0;
    bool split = false;
    const BatchRun both = runIn("pair", pair, *groupPair, [&](pid_t, const std::string& out) {
        if (split || out.find("] IMG_0002.CR3: ") == std::string::npos) return;
        firstPart = groupPair->Peak();
        split = groupPair->ResetPeak();
    });
    const uint64_t larger = std::max(groupFirst->Peak(), groupSecond->Peak());
    const uint64_t secondPart = groupPair->Peak();
    const uint64_t peak = std::max(firstPart, secondPart);
    std::error_code e;
    const uint64_t firstFiles =
        fs::file_size(sRoot / "pair" / "IMG_0001.CR2", e) + fs::file_size(sRoot / "pair" / "IMG_0001.dng", e);
    std::printf(
        "peaks one at a time (group; converter resident): 5DS alone %s; %s (%.0f s), R5 alone %s; %s (%.0f s), the "
        "two %s; %s (%.0f s), the R5's part of it %s\n",
        Mb(groupFirst->Peak()).c_str(), Mb(alone1.resident).c_str(), alone1.seconds, Mb(groupSecond->Peak()).c_str(),
        Mb(alone2.resident).c_str(), alone2.seconds, Mb(peak).c_str(), Mb(both.resident).c_str(), both.seconds,
        split ? Mb(secondPart).c_str() : "?");
    // The R5 beside what the 5DS left: its own peak alone and the 5DS's
    // pages, nothing of the converter's.
    if (split) {
        EXPECT_LE(secondPart, groupSecond->Peak() + groupSecond->Peak() / 20 + firstFiles)
            << "the R5 after the 5DS peaks at " << Mb(secondPart) << " (" << Mb(firstFiles)
            << " of it may be the 5DS's files), alone at " << Mb(groupSecond->Peak());
    }
    EXPECT_LE(peak, larger + larger / 20 + firstFiles)
        << "the 5DS then the R5 peak at " << Mb(peak) << " (" << Mb(firstFiles) << " of it the 5DS's files); alone, "
        << "the 5DS at " << Mb(groupFirst->Peak()) << " and the R5 at " << Mb(groupSecond->Peak());
    EXPECT_TRUE(groupPair->NoneKilled()) << groupPair->Report();
}

// Side by side on two processors under 1.5 GB: the second file waits for
// the room the first leaves. In a group of its own at the hierarchy's
// root; and in a group inside one that has the limit, from a cgroup
// namespace made there without a mount of its own (`unshare --cgroup`, as
// a container runtime does), where the run's group is "/" to it and the
// limit is found only through the mount.
struct PairCase {
    const char* name;
    bool inNamespace;
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class BigPairSideBySide : public BigBodies, public ::testing::WithParamInterface<PairCase> {};

TEST_P(BigPairSideBySide, BothConvertOnTwoCores) {
    const PairCase& c = GetParam();
    if (const std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const std::unique_ptr<Cgroup> limited = MemoryGroup(kPairRoom);
    if (!limited->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << limited->whyNot();
    const std::unique_ptr<Cgroup> inner = c.inNamespace ? MemoryGroup(0, limited.get()) : nullptr;
    if (inner && !inner->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << inner->whyNot();

    const std::vector<std::pair<std::string, fs::path>> files = {{"IMG_0001.CR2", s5ds}, {"IMG_0002.CR3", sR5}};
    int count = 0;
    RunSpec spec;
    spec.processors = FirstProcessors(2, &count);
    if (count < 2) GTEST_SKIP() << "side by side needs two processors, this process may use " << count;
    spec.folder = Folder(c.name, files);
    spec.files = Names(files);
    spec.sideBySide = true;
    spec.groups = {inner ? inner.get() : limited.get()};
    spec.ownCgroupNamespace = c.inNamespace;
    const BatchRun run = RunZandrith(spec);
    std::printf("peak side by side on two processors: %s (%.0f s)\n", Mb(limited->Peak()).c_str(), run.seconds);
    EXPECT_TRUE(run.exited && run.status == 0) << run.How() << "; " << limited->Report() << "\n" << run.out;
    EXPECT_EQ(NotConverted(run, spec.folder, spec.files), "") << run.How() << "; " << limited->Report();
    EXPECT_NE(run.firstLine.find("of memory (the memory cgroup's limit of 1430 MiB)"), std::string::npos) << run.out;
    EXPECT_TRUE(limited->NoneKilled()) << limited->Report();
}

const PairCase kPairCases[] = {
    {"InAGroup", false},
    {"InACgroupNamespace", true},
};

INSTANTIATE_TEST_SUITE_P(Groups, BigPairSideBySide, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// A 5DS among 8.5 MP files under 700 MB, in both modes: started, the kernel
// would kill the run and every file after it. It ends with its line, the
// others convert, and the run ends with the failure status.
struct ModeCase {
    const char* name;
    bool sideBySide;  // on two processors
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class FileOverTheLimit : public BigBodies, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FileOverTheLimit, IsToldAndTheOthersConvert) {
    const ModeCase& c = GetParam();
    if (const std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const std::unique_ptr<Cgroup> group = MemoryGroup(kSmallRoom);
    if (!group->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << group->whyNot();
    std::string big;
    const auto files = BatchWithBigFile(s5ds, sSmallCr3, sSmallCr2, 2, 2, &big);
    int count = 0;
    RunSpec spec;
    spec.processors = FirstProcessors(c.sideBySide ? 2 : CPU_SETSIZE, &count);
    spec.folder = Folder(c.name, files);
    spec.files = Names(files);
    spec.sideBySide = c.sideBySide;
    spec.groups = {group.get()};
    const BatchRun run = RunZandrith(spec);
    EXPECT_TRUE(run.exited && run.status == 1) << run.How() << "; " << group->Report() << "\n" << run.out;
    EXPECT_TRUE(Refused(run, big, "667 MiB")) << run.out;
    std::vector<std::string> small = spec.files;
    small.erase(std::find(small.begin(), small.end(), big));
    EXPECT_EQ(NotConverted(run, spec.folder, small), "") << run.How() << "; " << group->Report();
    EXPECT_TRUE(group->NoneKilled()) << group->Report();
    EXPECT_EQ(ErrorsWithoutCause(run.out), std::vector<std::string>{}) << run.out;
}

const ModeCase kModeCases[] = {
    {"OneAtATime", false},
    {"SideBySide", true},
};

INSTANTIATE_TEST_SUITE_P(Modes, FileOverTheLimit, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// The room shrinks once the first file has converted: the group's limit
// lowered from 1.5 GB to 700 MB, or 600 MB of it taken by another program.
// What runs then fits still; every file after it is measured against what
// is left: the 8.5 MP ones convert, the 5DS at the end is told. The run is
// held still while the room changes (the kernel may take its time to
// reclaim what the change needs), so that no file starts meanwhile.
struct ChangeCase {
    const char* name;
    bool sideBySide;    // on two processors
    uint64_t lowerTo;   // the limit lowered to; or
    uint64_t taken;     // memory taken by another program
    const char* limit;  // what the 5DS's line names
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// Whether the process is stopped, waiting a while for it.
bool Stopped(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        const std::string stat = Contents("/proc/" + std::to_string(pid) + "/stat");
        const size_t name = stat.rfind(')');
        if (name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'T') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class RoomShrinksDuringTheRun : public BigBodies, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(RoomShrinksDuringTheRun, EveryFileConvertsOrIsTold) {
    const ChangeCase& c = GetParam();
    if (const std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const std::unique_ptr<Cgroup> group = MemoryGroup(kPairRoom);
    if (!group->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << group->whyNot();
    std::string big;
    const auto files = BatchWithBigFile(s5ds, sSmallCr3, sSmallCr2, 4, 0, &big);
    int count = 0;
    RunSpec spec;
    spec.processors = FirstProcessors(c.sideBySide ? 2 : CPU_SETSIZE, &count);
    spec.folder = Folder(c.name, files);
    spec.files = Names(files);
    spec.sideBySide = c.sideBySide;
    spec.groups = {group.get()};
    std::unique_ptr<MemoryTaker> taker;
    bool changed = false, inTime = false;
    spec.during = [&](pid_t pid, const std::string& out) {
        if (changed || out.find("] IMG_0001.CR3: Success. Saved to ") == std::string::npos) return;
        changed = true;
        const bool stopped = kill(pid, SIGSTOP) == 0 && Stopped(pid);
        EXPECT_TRUE(stopped) << "the run could not be held";
        // The big file is the last: a case whose change came after it
        // started shows nothing.
        inTime = stopped && LinesOf(Contents(spec.folder / "out.txt"), big).empty();
        if (c.lowerTo) {
            EXPECT_TRUE(group->LimitMemory(c.lowerTo)) << group->whyNot();
        } else {
            taker = std::make_unique<MemoryTaker>(*group, c.taken);
            EXPECT_TRUE(taker->holds()) << "the other program could not take its memory";
        }
        kill(pid, SIGCONT);
    };
    const BatchRun run = RunZandrith(spec);
    ASSERT_TRUE(changed) << "the first file did not convert: " << run.How() << "\n" << run.out;
    EXPECT_TRUE(inTime) << "the room changed only after the big file had started\n" << run.out;
    EXPECT_TRUE(run.exited && run.status == 1) << run.How() << "; " << group->Report() << "\n" << run.out;
    uint64_t leaves = 0;
    EXPECT_TRUE(Refused(run, big, c.limit, &leaves)) << run.out;
    // What the other program holds is not the run's to have.
    EXPECT_LE(leaves + c.taken / kMiB, kPairRoom / kMiB) << run.out;
    std::vector<std::string> small = spec.files;
    small.erase(std::find(small.begin(), small.end(), big));
    EXPECT_EQ(NotConverted(run, spec.folder, small), "") << run.How() << "; " << group->Report();
    EXPECT_TRUE(group->NoneKilled()) << group->Report();
    EXPECT_EQ(ErrorsWithoutCause(run.out), std::vector<std::string>{}) << run.out;
}

const ChangeCase kChangeCases[] = {
    {"LimitLoweredOneAtATime", false, kSmallRoom, 0, "667 MiB"},
    {"LimitLoweredSideBySide", true, kSmallRoom, 0, "667 MiB"},
    // Beside two 8.5 MP files at their peaks, and what the run keeps.
    {"MemoryTakenOneAtATime", false, 0, 600 * kMB, "1430 MiB"},
    {"MemoryTakenSideBySide", true, 0, 600 * kMB, "1430 MiB"},
};

INSTANTIATE_TEST_SUITE_P(Changes, RoomShrinksDuringTheRun, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A limit on a group above the one a container's mount shows (a pod's over
// its containers, a slice's over its services): the run in an unlimited
// group inside a 700 MB one, from a cgroup and mount namespace that mounted
// the hierarchy again, where its group is the mount's root and the limit is
// seen only in its memory.stat. Started, the 5DS would be killed with every
// file after it; it is told, the others convert.
class LimitAboveTheContainersMount : public BigBodies {};

TEST_F(LimitAboveTheContainersMount, IsFoundAndTheFileOverItTold) {
    if (const std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    std::string point;
    std::istringstream mounts(Contents("/proc/self/mounts"));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device, at, type, options;
        fields >> device >> at >> type >> options;
        if (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) point = at;
    }
    if (point.empty()) GTEST_SKIP() << "no cgroup v1 memory hierarchy is mounted here";
    // Whether this machine lets a process make the namespaces and mount.
    const pid_t probe = fork();
    if (probe == 0) _exit(RemountV1(point, "memory") ? 0 : 1);
    int status = 0;
    while (probe > 0 && waitpid(probe, &status, 0) < 0 && errno == EINTR) {
    }
    if (probe < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "no cgroup and mount namespace with the memory hierarchy mounted again here";

    const std::unique_ptr<Cgroup> limited = MemoryGroup(kSmallRoom);
    if (!limited->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << limited->whyNot();
    const std::unique_ptr<Cgroup> inner = MemoryGroup(0, limited.get());
    if (!inner->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << inner->whyNot();
    std::string big;
    const auto files = BatchWithBigFile(s5ds, sSmallCr3, sSmallCr2, 1, 1, &big);
    int count = 0;
    RunSpec spec;
    spec.processors = FirstProcessors(2, &count);
    spec.folder = Folder("above-the-mount", files);
    spec.files = Names(files);
    spec.sideBySide = true;
    spec.groups = {inner.get()};
    spec.remountV1 = point;
    const BatchRun run = RunZandrith(spec);
    EXPECT_TRUE(run.exited && run.status == 1) << run.How() << "; " << limited->Report() << "\n" << run.out;
    EXPECT_TRUE(Refused(run, big, "667 MiB")) << run.out;
    std::vector<std::string> small = spec.files;
    small.erase(std::find(small.begin(), small.end(), big));
    EXPECT_EQ(NotConverted(run, spec.folder, small), "") << run.How() << "; " << limited->Report();
    // On one processor the run converts one file at a time and has no
    // first line.
    if (count >= 2) {
        EXPECT_NE(run.firstLine.find("of memory (the memory cgroup's limit of 667 MiB)"), std::string::npos) << run.out;
    }
    EXPECT_TRUE(limited->NoneKilled() && inner->NoneKilled()) << limited->Report() << "; " << inner->Report();
    EXPECT_EQ(ErrorsWithoutCause(run.out), std::vector<std::string>{}) << run.out;
}

// --- Today's largest files alone, at default options ---------------------

// Alone in a group that holds what it takes before a kill, a file without
// lens data is let in and converts, though the default options ask for
// lens corrections: the R5 in 1200 MB (1144 MiB), the 5DS in 1350 MB (1287
// MiB). Each was refused there while every file was sized with a lens
// correction's share.
struct AloneCase {
    const char* name;
    bool r5;  // else the 5DS
    uint64_t limit;
};
void PrintTo(const AloneCase& c, std::ostream* os) { *os << c.name; }

class BigFileAlone : public BigBodies, public ::testing::WithParamInterface<AloneCase> {};

TEST_P(BigFileAlone, ConvertsInAGroupThatHoldsIt) {
    const AloneCase& c = GetParam();
    if (const std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    int count = 0;
    RunSpec spec;
    spec.processors = FirstProcessors(CPU_SETSIZE, &count);
    if (count < 2)
        GTEST_SKIP() << "on one processor a file's stages take the image whole (47 MiB a megapixel): neither big "
                        "file fits these limits";
    const std::unique_ptr<Cgroup> group = MemoryGroup(c.limit);
    if (!group->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << group->whyNot();
    const std::vector<std::pair<std::string, fs::path>> files = {
        {c.r5 ? "IMG_0001.CR3" : "IMG_0001.CR2", c.r5 ? sR5 : s5ds}};
    spec.folder = Folder(c.name, files);
    spec.files = Names(files);
    spec.groups = {group.get()};
    const BatchRun run = RunZandrith(spec);
    std::printf("%s alone in %s: peak %s, converter resident %s (%.0f s)\n", c.r5 ? "R5" : "5DS", Mb(c.limit).c_str(),
                Mb(group->Peak()).c_str(), Mb(run.resident).c_str(), run.seconds);
    EXPECT_TRUE(run.exited && run.status == 0) << run.How() << "; " << group->Report() << "\n" << run.out;
    EXPECT_EQ(NotConverted(run, spec.folder, spec.files), "") << run.How() << "; " << group->Report();
    EXPECT_TRUE(group->NoneKilled()) << group->Report();
}

const AloneCase kAloneCases[] = {
    {"R5In1200MB", true, 1200 * kMB},
    {"FiveDsIn1350MB", false, 1350 * kMB},
};

INSTANTIATE_TEST_SUITE_P(Limits, BigFileAlone, ::testing::ValuesIn(kAloneCases),
                         [](const ::testing::TestParamInfo<AloneCase>& info) { return std::string(info.param.name); });

// --- The sample's frame at the edge of its limit ---------------------------

// The sample's 8.5 MP frame as it was measured, without lens data at ISO
// 800 and with the lens record at ISO 12800; the same rule as the full
// frames' (in test-large), small.
const Fixture kSampleCr2{"EOS_6D-800.CR2", "--format cr2 --body 'EOS 6D' --iso 800"};
const Fixture kSampleCr2Lens{"EOS_6D-12800-lens.CR2",
                             "--format cr2 --body 'EOS 6D' --iso 12800 --lens-record " ZANDRITH_LENS_RECORD};
const Fixture kSampleCr3{"EOS_R-800.CR3", "--format cr3 --body 'EOS R' --iso 800"};
const Fixture kSampleCr3Lens{"EOS_R-12800-lens.CR3",
                             "--format cr3 --body 'EOS R' --iso 12800 --lens-record " ZANDRITH_LENS_RECORD};

const EdgeCase kSampleEdges[] = {
    {"Cr2", kSampleCr2, false, false, 199},         {"Cr2WithLens", kSampleCr2Lens, true, false, 199},
    {"Cr3", kSampleCr3, false, false, 200},         {"Cr3WithLens", kSampleCr3Lens, true, false, 200},
    {"Cr2OneThread", kSampleCr2, false, true, 397}, {"Cr2WithLensOneThread", kSampleCr2Lens, true, true, 393},
    {"Cr3OneThread", kSampleCr3, false, true, 395}, {"Cr3WithLensOneThread", kSampleCr3Lens, true, true, 393},
};

INSTANTIATE_TEST_SUITE_P(Sample, AtTheEdge, ::testing::ValuesIn(kSampleEdges),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// --- A file whose header claims no frame ----------------------------------

// Three megabytes of random bytes named as a CR2, and an EOS R5 CR3 cut at
// 64 KiB, under 900 MB (858 MiB, below what the largest frame takes): each
// is opened as any file is and ends with its own cause, never refused for
// memory; the 8.5 MP file beside them converts.
class UnsizedFile : public BigBodies, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(UnsizedFile, EndsWithItsOwnCause) {
    const ModeCase& c = GetParam();
    if (const std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const std::unique_ptr<Cgroup> group = MemoryGroup(900 * kMB);
    if (!group->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << group->whyNot();
    const fs::path made = sRoot / (std::string("unsized-") + c.name);
    fs::create_directories(made);
    std::vector<uint8_t> bytes(3 * 1000 * 1000);
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (uint8_t& b : bytes) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        b = uint8_t(state >> 56);
    }
    std::ofstream(made / "garbage.CR2", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string r5 = Contents(sR5);
    ASSERT_GT(r5.size(), 65536u);
    std::ofstream(made / "cut.CR3", std::ios::binary) << r5.substr(0, 65536);
    const std::vector<std::pair<std::string, fs::path>> files = {
        {"garbage.CR2", made / "garbage.CR2"}, {"cut.CR3", made / "cut.CR3"}, {"IMG_0001.CR2", sSmallCr2}};
    int count = 0;
    RunSpec spec;
    spec.processors = FirstProcessors(c.sideBySide ? 2 : CPU_SETSIZE, &count);
    spec.folder = Folder(c.name, files);
    spec.files = Names(files);
    spec.sideBySide = c.sideBySide;
    spec.groups = {group.get()};
    const BatchRun run = RunZandrith(spec);
    EXPECT_TRUE(run.exited && run.status == 1) << run.How() << "; " << group->Report() << "\n" << run.out;
    EXPECT_EQ(run.out.find("needs about"), std::string::npos) << run.out;
    for (const char* name : {"garbage.CR2", "cut.CR3"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> lines = LinesOf(run.out, name);
        ASSERT_FALSE(lines.empty()) << run.out;
        EXPECT_NE(run.out.find(std::string("] ") + name + ": the file ends before its own structure says it does"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(lines.back().find("ERROR: Unknown error occurred while processing (err=-1035)"), std::string::npos)
            << lines.back();
    }
    EXPECT_EQ(NotConverted(run, spec.folder, {"IMG_0001.CR2"}), "") << run.How() << "; " << group->Report();
    EXPECT_TRUE(group->NoneKilled()) << group->Report();
    EXPECT_EQ(ErrorsWithoutCause(run.out), std::vector<std::string>{}) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Modes, UnsizedFile, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// --- A CR3 whose "mdat" is shorter than its data ----------------------------

// The file with its top-level "mdat" box's 64-bit size (as the bodies write
// it) set to what `size` makes of the box's true size; empty where it has
// none.
std::string WithMdatSize(std::string bytes, const std::function<uint64_t(uint64_t)>& size) {
    const auto be = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(bytes[at + i]);
        return v;
    };
    for (size_t at = 0; at + 16 <= bytes.size();) {
        uint64_t box = be(at, 4);
        const bool large = box == 1;
        if (large) box = be(at + 8, 8);
        if (bytes.compare(at + 4, 4, "mdat") == 0) {
            if (!large) return {};
            const uint64_t made = size(box);
            for (int i = 0; i < 8; ++i) bytes[at + 8 + i] = char(made >> (56 - 8 * i));
            return bytes;
        }
        if (box < 8) return {};
        at += box;
    }
    return {};
}

// What the log says of the file, without the worker's tag.
std::vector<std::string> UntaggedLinesOf(const std::string& log, const std::string& name) {
    std::vector<std::string> lines = LinesOf(log, name);
    for (std::string& line : lines) line.erase(0, line.find("] "));
    return lines;
}

// The EOS R5 CR3 with its "mdat" box's size 1000, and half its data: its
// box tree ends inside the box, before the tiles and the records of the
// colour data. Under 300 MB (286 MiB, far below what the frame would take)
// each ends as it does without a limit, with its own cause, never refused
// for memory; the 8.5 MP file beside them converts.
class ShortMdat : public BigBodies, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ShortMdat, EndsWithItsOwnCauseUnderAnyLimit) {
    const ModeCase& c = GetParam();
    if (const std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const std::unique_ptr<Cgroup> group = MemoryGroup(300 * kMB);
    if (!group->whyNot().empty()) GTEST_SKIP() << "no memory cgroup for the test: " << group->whyNot();
    const fs::path made = sRoot / (std::string("short-mdat-") + c.name);
    fs::create_directories(made);
    const std::string r5 = Contents(sR5);
    const std::string of1000 = WithMdatSize(r5, [](uint64_t) { return 1000; });
    const std::string halved = WithMdatSize(r5, [](uint64_t box) { return 16 + (box - 16) / 2; });
    ASSERT_FALSE(of1000.empty() || halved.empty()) << "no 64-bit mdat box in " << sR5;
    std::ofstream(made / "mdat1000.CR3", std::ios::binary) << of1000;
    std::ofstream(made / "halfmdat.CR3", std::ios::binary) << halved;
    const std::vector<std::pair<std::string, fs::path>> files = {
        {"mdat1000.CR3", made / "mdat1000.CR3"}, {"halfmdat.CR3", made / "halfmdat.CR3"}, {"IMG_0001.CR2", sSmallCr2}};
    int count = 0;
    RunSpec spec;
    spec.processors = FirstProcessors(c.sideBySide ? 2 : CPU_SETSIZE, &count);
    spec.files = Names(files);
    spec.sideBySide = c.sideBySide;
    spec.folder = Folder(std::string(c.name) + "-free", files);
    const BatchRun free = RunZandrith(spec);
    spec.folder = Folder(c.name, files);
    spec.groups = {group.get()};
    const BatchRun limited = RunZandrith(spec);
    for (const BatchRun* run : {&free, &limited}) {
        EXPECT_TRUE(run->exited && run->status == 1) << run->How() << "; " << group->Report() << "\n" << run->out;
        EXPECT_EQ(run->out.find("needs about"), std::string::npos) << run->out;
        EXPECT_EQ(ErrorsWithoutCause(run->out), std::vector<std::string>{}) << run->out;
    }
    for (const char* name : {"mdat1000.CR3", "halfmdat.CR3"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> own = UntaggedLinesOf(free.out, name);
        ASSERT_FALSE(own.empty()) << free.out;
        EXPECT_NE(own.back().find(": ERROR: "), std::string::npos) << free.out;
        EXPECT_EQ(UntaggedLinesOf(limited.out, name), own) << limited.out;
    }
    EXPECT_EQ(NotConverted(limited, spec.folder, {"IMG_0001.CR2"}), "") << limited.How() << "; " << group->Report();
    EXPECT_TRUE(group->NoneKilled()) << group->Report();
}

INSTANTIATE_TEST_SUITE_P(Modes, ShortMdat, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

}  // namespace
