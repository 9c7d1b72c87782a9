// How many files run at once under a limit, and a file that ran short
// beside others tried again alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "app/job_processor.h"
#include "core/job_warnings.h"
#include "prims/core/block_pool.h"
#include "prims/core/prim_core.h"
#include "raw/raw_loader.h"
#include "tests/fixtures/cr2_writer.h"
#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "tests/app/app_harness.h"

namespace {

using namespace std::chrono_literals;

// The jobs inside their stages at each moment: from the load to the save.
struct Overlap {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> inside;  // by file: the jobs inside while it was
    int now = 0;
    int most = 0;
    // Where set, a file stays inside until this many are (or a second
    // passes), so that a loaded machine still shows how many may start.
    int awaited = 0;

    void hook(const std::string& stage, const std::string& input) {
        if (stage == "LoadRawImage") {
            std::lock_guard<std::mutex> l(lock);
            most = std::max(most, ++now);
            changed.notify_all();
        } else if (stage == "DemosaicRawImage") {
            std::unique_lock<std::mutex> l(lock);
            if (awaited > 0)
                changed.wait_for(l, 1s, [&] { return now >= awaited; });
            else
                changed.wait_for(l, 30ms, [] { return false; });  // room for the others to start
            inside[input] = std::max(inside[input], now);
        } else if (stage == "BuildAndWriteDng") {
            std::lock_guard<std::mutex> l(lock);
            --now;
        }
    }
};

int Count(const std::vector<LogLine>& lines, int32_t type, const std::string& text) {
    return int(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) {
        return l.type == type && l.text.find(text) != std::string::npos;
    }));
}

// Each file's need against what its conversion was measured to take
// (docs/performance.md): the fixture writer's frames of the sample and of
// today's bodies, at default options and with a lens correction and every
// stage on, on 1, 2 and 8 processors. Memory: the peak of the run's memory
// cgroup; address space: the least limit under which it converted, with
// threads of 8 MiB stacks. A need never under a peak, and within a tenth
// above it.
TEST(SizingTest, EachFilesNeedHoldsItsMeasuredPeakWithinATenth) {
    struct Point {
        const char* name;
        bool cr3;
        uint32_t width, height;
        int threads;
        uint64_t memory, memoryWithLens;  // MiB
        uint64_t space, spaceWithLens;    // MiB
    };
    const Point points[] = {
        {"cr2 5ds", false, 8896, 5920, 1, 2470, 2472, 2773, 2874},
        {"cr2 5ds", false, 8896, 5920, 2, 1264, 1365, 1866, 1670},
        {"cr2 5ds", false, 8896, 5920, 8, 1285, 1386, 1878, 1731},
        {"cr2 6d", false, 5568, 3708, 1, 971, 971, 1127, 1167},
        {"cr2 6d", false, 5568, 3708, 2, 504, 545, 770, 701},
        {"cr2 6d", false, 5568, 3708, 8, 509, 549, 779, 750},
        {"cr2 sample", false, 3596, 2360, 1, 404, 404, 503, 520},
        {"cr2 sample", false, 3596, 2360, 2, 208, 238, 353, 336},
        {"cr2 sample", false, 3596, 2360, 8, 223, 242, 370, 402},
        {"cr3 r", true, 6888, 4546, 1, 1464, 1466, 1660, 1724},
        {"cr3 r", true, 6888, 4546, 2, 764, 820, 1130, 1017},
        {"cr3 r", true, 6888, 4546, 8, 765, 826, 1142, 1081},
        {"cr3 r5", true, 8352, 5586, 1, 2191, 2198, 2457, 2548},
        {"cr3 r5", true, 8352, 5586, 2, 1130, 1217, 1663, 1483},
        {"cr3 r5", true, 8352, 5586, 8, 1135, 1221, 1673, 1541},
        {"cr3 sample", true, 3596, 2360, 1, 404, 403, 495, 511},
        {"cr3 sample", true, 3596, 2360, 2, 209, 238, 355, 328},
        {"cr3 sample", true, 3596, 2360, 8, 217, 242, 369, 400},
        {"craw r", true, 6888, 4546, 1, 1456, 1458, 1660, 1724},
        {"craw r", true, 6888, 4546, 2, 752, 812, 1130, 1017},
        {"craw r", true, 6888, 4546, 8, 756, 819, 1142, 1079},
        {"craw r5", true, 8352, 5586, 1, 2180, 2185, 2457, 2548},
        {"craw r5", true, 8352, 5586, 2, 1118, 1204, 1663, 1483},
        {"craw r5", true, 8352, 5586, 8, 1122, 1210, 1673, 1542},
        {"craw sample", true, 3596, 2360, 1, 401, 401, 495, 510},
        {"craw sample", true, 3596, 2360, 2, 209, 241, 355, 334},
        {"craw sample", true, 3596, 2360, 8, 214, 245, 373, 405},
    };
    for (const Point& p : points) {
        SCOPED_TRACE(std::string(p.name) + " on " + std::to_string(p.threads) + " threads");
        for (const bool lens : {false, true}) {
            const JobNeed need = NeedOfFile(p.cr3, lens, p.width, p.height, p.threads, 8 << 20);
            const uint64_t memory = (lens ? p.memoryWithLens : p.memory) << 20;
            EXPECT_GE(need.memory, memory) << (lens ? "with lens" : "default");
            EXPECT_LE(need.memory, memory + memory / 10) << (lens ? "with lens" : "default");
            // The options do not change the address space's need.
            const uint64_t space = std::max(p.space, p.spaceWithLens) << 20;
            EXPECT_GE(need.addressSpace, space);
            EXPECT_LE(need.addressSpace, space + space / 10);
        }
    }
    // The most a file may need is the largest frame's with a lens
    // correction, of the kind that needs more; a file that claims no frame
    // (its load refuses it before any image) needs nothing, so that a
    // damaged file is never refused for memory.
    for (const int threads : {1, 2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const JobNeed most = LargestNeed(threads, 8 << 20);
        for (const bool cr3 : {false, true}) {
            const JobNeed largest = NeedOfFile(cr3, true, 8896, 5920, threads, 8 << 20);
            EXPECT_GE(most.memory, largest.memory);
            EXPECT_GE(most.alone, largest.alone);
            EXPECT_GE(most.addressSpace, largest.addressSpace);
            const JobNeed none = NeedOfFile(cr3, true, 0, 0, threads, 8 << 20);
            EXPECT_EQ(none.memory + none.alone + none.addressSpace, 0u);
        }
    }
}

// What a file takes before a kill: the least memory cgroup limit under
// which it converted alone (its kill floor), found to 8 MiB with a kill 8
// MiB below (docs/performance.md), at default options (a file without lens
// data) and with a lens correction applied and every stage on (the largest
// floor of ISO 800, 3200 and 12800); on two processors, on two with
// `reduceProcessorUse` (one thread) and on eight. A
// file let in must never be killed: it is let in only where the room is
// over its kill floor, with a margin; and a file refused would come close
// to a kill: what the run holds idle (4 MiB) and the need within 5 % of the
// floor from 20 MP up on one and two threads, within a tenth elsewhere.
TEST(SizingTest, AFileIsLetInOnlyOverItsKillFloorAndRefusedCloseAboveIt) {
    struct Point {
        const char* name;
        bool cr3;
        uint32_t width, height;
        int threads;
        bool lens;
        uint64_t floor;  // MiB
    };
    const Point points[] = {
        {"cr2 sample", false, 3596, 2360, 2, false, 199}, {"cr2 sample", false, 3596, 2360, 2, true, 199},
        {"cr2 7d2", false, 5568, 3708, 2, false, 485},    {"cr2 7d2", false, 5568, 3708, 2, true, 475},
        {"cr2 5ds", false, 8896, 5920, 2, false, 1218},   {"cr2 5ds", false, 8896, 5920, 2, true, 1212},
        {"cr3 sample", true, 3596, 2360, 2, false, 200},  {"cr3 sample", true, 3596, 2360, 2, true, 200},
        {"cr3 r6", true, 5568, 3708, 2, false, 485},      {"cr3 r6", true, 5568, 3708, 2, true, 484},
        {"cr3 r5", true, 8352, 5586, 2, false, 1083},     {"cr3 r5", true, 8352, 5586, 2, true, 1081},
        {"cr2 sample", false, 3596, 2360, 1, false, 397}, {"cr2 sample", false, 3596, 2360, 1, true, 393},
        {"cr2 7d2", false, 5568, 3708, 1, false, 950},    {"cr2 7d2", false, 5568, 3708, 1, true, 948},
        {"cr2 5ds", false, 8896, 5920, 1, false, 2424},   {"cr2 5ds", false, 8896, 5920, 1, true, 2421},
        {"cr3 sample", true, 3596, 2360, 1, false, 395},  {"cr3 sample", true, 3596, 2360, 1, true, 393},
        {"cr3 r6", true, 5568, 3708, 1, false, 950},      {"cr3 r6", true, 5568, 3708, 1, true, 948},
        {"cr3 r5", true, 8352, 5586, 1, false, 2143},     {"cr3 r5", true, 8352, 5586, 1, true, 2149},
        {"cr2 sample", false, 3596, 2360, 8, false, 212}, {"cr2 sample", false, 3596, 2360, 8, true, 205},
        {"cr2 5ds", false, 8896, 5920, 8, false, 1236},   {"cr2 5ds", false, 8896, 5920, 8, true, 1229},
        {"cr3 sample", true, 3596, 2360, 8, false, 204},  {"cr3 sample", true, 3596, 2360, 8, true, 205},
        {"cr3 r5", true, 8352, 5586, 8, false, 1094},     {"cr3 r5", true, 8352, 5586, 8, true, 1079},
        {"cr2 6d", false, 5568, 3708, 8, false, 487},     {"cr2 6d", false, 5568, 3708, 8, true, 482},
        {"cr3 r", true, 6888, 4546, 8, false, 740},       {"cr3 r", true, 6888, 4546, 8, true, 732},
        {"craw sample", true, 3596, 2360, 8, false, 208}, {"craw sample", true, 3596, 2360, 8, true, 205},
        {"craw r", true, 6888, 4546, 8, false, 739},      {"craw r", true, 6888, 4546, 8, true, 723},
    };
    for (const Point& p : points) {
        SCOPED_TRACE(std::string(p.name) + (p.lens ? " with lens" : "") + " on " + std::to_string(p.threads) +
                     " threads");
        const JobNeed need = NeedOfFile(p.cr3, p.lens, p.width, p.height, p.threads, 8 << 20);
        const uint64_t floor = p.floor << 20;
        EXPECT_GE(need.alone, floor + floor * 15 / 1000) << "let in where the kernel may kill it";
        const bool close = uint64_t(p.width) * p.height >= 20000000 && p.threads <= 2;
        EXPECT_LE(need.alone + (4 << 20), floor + floor / (close ? 20 : 10)) << "refused far over its kill floor";
        EXPECT_LE(need.alone, need.memory);
    }
}

// The need a file alone is let in by, in whole MiB, for the frames above
// on each thread budget and past it: a fixed part, MiB a megapixel and
// 2 MiB a stage thread. Each stands a few MiB over its kill floor, so a
// row's term a MiB or two short, or a thread's buffers counted in MB, lets
// a file in that much nearer a kill. Where the side-by-side need is the
// less (the small frames on many threads), it is the need.
TEST(SizingTest, TheNeedAFileIsLetInByOnEachThreadBudget) {
    struct Case {
        const char* name;
        uint32_t width, height;
        bool lens;
        uint64_t mib[4];  // on 1, 2, 8 and 16 threads
    };
    const Case cases[] = {
        {"5ds", 8896, 5920, false, {2476, 1252, 1264, 1280}}, {"5ds", 8896, 5920, true, {2476, 1249, 1261, 1277}},
        {"r5", 8352, 5586, false, {2195, 1109, 1121, 1137}},  {"r5", 8352, 5586, true, {2195, 1108, 1120, 1136}},
        {"7d2", 5568, 3708, false, {978, 493, 505, 521}},     {"7d2", 5568, 3708, true, {978, 494, 506, 522}},
        {"sample", 3596, 2360, false, {408, 205, 217, 228}},  {"sample", 3596, 2360, true, {409, 207, 219, 235}},
    };
    const int threads[] = {1, 2, 8, 16};
    for (const Case& c : cases)
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(std::string(c.name) + (c.lens ? " with lens" : "") + " on " + std::to_string(threads[i]) +
                         " threads");
            for (const bool cr3 : {false, true})
                EXPECT_EQ(NeedOfFile(cr3, c.lens, c.width, c.height, threads[i], 8 << 20).alone >> 20, c.mib[i]);
        }
}

TEST(SizingTest, FilesStartSideBySideOnlyWhileTheirNeedsFitTheRoom) {
    const int threads = 8;
    const uint64_t stack = DefaultStackBytes();
    const JobNeed small = NeedOfFile(false, false, 3596, 2360, threads, stack);
    const JobNeed large = NeedOfFile(true, false, 8896, 5920, threads, stack);
    ASSERT_GT(large.memory, 2 * small.memory);
    struct Case {
        const char* name;
        bool addressSpace;  // the limit is the address space's, else memory's
        double smallFilesThatFit;
        bool probed;  // the engine reads the files' sizes
        int most;     // jobs at once at most
    };
    const Case cases[] = {
        {"memory for two and a half", false, 2.5, true, 2},
        {"address space for three", true, 3.2, true, 3},
        {"memory for one and a half", false, 1.5, true, 1},
        // Files whose headers claim no frame, which their loads refuse
        // before any image is made: nothing to wait for.
        {"sizes not known", false, 2.5, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto overlap = std::make_shared<Overlap>();
        overlap->awaited = c.most;
        StageScript script;
        script.hook = [overlap](const std::string& stage, const std::string& input) { overlap->hook(stage, input); };
        if (c.probed)
            script.probe = [](const std::string& input) {
                // A file larger than the whole room runs all the same, alone.
                return input == "huge.CR3" ? RawFileProbe{true, 8896, 5920} : RawFileProbe{false, 3596, 2360};
            };
        Harness h(script);
        const uint64_t room =
            uint64_t(double(c.addressSpace ? small.addressSpace : small.memory) * c.smallFilesThatFit);
        (c.addressSpace ? h.limits.addressSpaceRoom : h.limits.memoryRoom) = room;
        ASSERT_LT(room, c.addressSpace ? large.addressSpace : large.memory);
        SetThreadBudgetOverrideForTesting(threads);
        h.launch(4);
        SetThreadBudgetOverrideForTesting(0);
        for (const char* name : {"a.CR2", "b.CR2", "huge.CR3", "c.CR2", "d.CR2", "e.CR2", "f.CR2"})
            h.app->addJobToProcessingQueue(MakeJob(name));
        ASSERT_TRUE(h.runUntilIdle());
        EXPECT_EQ(Count(h.display.lines, kLogTypeSuccess, "Success."), 7);
        EXPECT_EQ(overlap->most, c.most);
        EXPECT_EQ(h.app->mostJobsAtOnce(), c.most);
        // Known to be huge, it ran alone.
        if (c.probed) {
            EXPECT_EQ(overlap->inside["huge.CR3"], 1);
        }
    }
}

TEST(SizingTest, WithoutALimitEveryWorkerRunsAFileAndNoFileIsProbed) {
    auto overlap = std::make_shared<Overlap>();
    overlap->awaited = 3;
    auto probes = std::make_shared<std::atomic<int>>(0);
    StageScript script;
    script.hook = [overlap](const std::string& stage, const std::string& input) { overlap->hook(stage, input); };
    script.probe = [probes](const std::string&) {
        ++*probes;
        return RawFileProbe{true, 8736, 5856};
    };
    Harness h(script);
    h.limits.memoryRoom = uint64_t(64) << 30;  // room for every worker's largest file
    h.launch(3);
    for (const char* name : {"a.CR2", "b.CR2", "c.CR2", "d.CR2", "e.CR2", "f.CR2"})
        h.app->addJobToProcessingQueue(MakeJob(name));
    ASSERT_TRUE(h.runUntilIdle());
    EXPECT_EQ(overlap->most, 3);
    EXPECT_EQ(probes->load(), 0);
}

// Where the room holds a file of the largest sensor but not one for each
// worker (a 4 GB cgroup on six cores), the files are read for their size.
TEST(SizingTest, WhereTheRoomHoldsTheLargestFileButNotOnePerWorkerTheFilesAreReadForTheirSize) {
    auto overlap = std::make_shared<Overlap>();
    overlap->awaited = 4;
    auto probes = std::make_shared<std::atomic<int>>(0);
    StageScript script;
    script.hook = [overlap](const std::string& stage, const std::string& input) { overlap->hook(stage, input); };
    script.probe = [probes](const std::string&) {
        ++*probes;
        return RawFileProbe{false, 3596, 2360};
    };
    Harness h(script);
    SetThreadBudgetOverrideForTesting(2);
    const JobNeed largest = LargestNeed(2, DefaultStackBytes());
    h.limits.memoryRoom = largest.memory * 5 / 2;
    h.launch(4);
    SetThreadBudgetOverrideForTesting(0);
    for (const char* name : {"a.CR2", "b.CR2", "c.CR2", "d.CR2", "e.CR2", "f.CR2"})
        h.app->addJobToProcessingQueue(MakeJob(name));
    ASSERT_TRUE(h.runUntilIdle());
    EXPECT_GT(probes->load(), 0);
    EXPECT_EQ(overlap->most, 4);
}

TEST(SizingTest, TheProcessAndDescriptorLimitsBoundTheWorkersAndTheFirstLineSaysWhy) {
    const uint64_t tasks = TasksOfJob(4);  // a worker, its file's four stage threads and as many beside them
    struct Case {
        const char* name;
        bool oneByOne;
        uint64_t processRoom, descriptorRoom, memoryRoom;
        int32_t workers;
        const char* line;
        // The most stage threads a file then takes (0: the processors').
        int stageThreads = 0;
        ProcessBound processBound = ProcessBound::kUserLimit;
        MemoryBound memoryBound = MemoryBound::kCgroup;
        // Why no memory limit was read where the hierarchy is mounted.
        const char* memoryUnknown = "";
    };
    const Case cases[] = {
        {"nothing limits", false, kNoLimit, kNoLimit, kNoLimit, 6,
         "zandrith: up to 6 files at once (a worker per physical core)"},
        {"processes for three", false, 3 * tasks + 1, kNoLimit, kNoLimit, 3,
         "zandrith: up to 3 files at once (the limit of 100 processes, ulimit -u)"},
        {"descriptors for two", false, kNoLimit, 2 * kDescriptorsPerJob, kNoLimit, 2,
         "zandrith: up to 2 files at once (the limit of 16 open files, ulimit -n)"},
        {"descriptors for none", false, 4 * tasks, 3, kNoLimit, 1,
         "zandrith: 1 file at once (the limit of 16 open files, ulimit -n)"},
        {"memory for fewer than a file each", false, kNoLimit, kNoLimit, 700 << 20, 6,
         "zandrith: up to 6 files at once (a worker per physical core), as many as fit in 700 MiB of memory (the "
         "memory "
         "cgroup's limit of 800 MiB)"},
        {"processes for less than a file", false, 5, kNoLimit, kNoLimit, 1,
         "zandrith: 1 file at once (the limit of 100 processes, ulimit -u)", 2},
        {"one by one, whatever limits", true, 1, 1, 1, 1, "", 1},
        // Beside three stage threads a file takes as many more.
        {"processes for a file on three threads", false, 8, kNoLimit, kNoLimit, 1,
         "zandrith: 1 file at once (the limit of 100 processes, ulimit -u)", 3},
        // Each file's tasks count its worker's own thread: two files' and
        // six of a third's.
        {"processes for two files and most of a third", false, 3 * tasks - 1, kNoLimit, kNoLimit, 2,
         "zandrith: up to 2 files at once (the limit of 100 processes, ulimit -u)"},
        {"a cgroup's tasks", false, 2 * tasks, kNoLimit, kNoLimit, 2,
         "zandrith: up to 2 files at once (the cgroup's limit of 100 tasks, pids.max)", 0, ProcessBound::kCgroupPids},
        {"a cgroup's memory.high", false, kNoLimit, kNoLimit, 700 << 20, 6,
         "zandrith: up to 6 files at once (a worker per physical core), as many as fit in 700 MiB of memory (the "
         "memory cgroup's memory.high of 800 MiB)",
         0, ProcessBound::kUserLimit, MemoryBound::kCgroupHigh},
        {"what the system has available", false, kNoLimit, kNoLimit, 700 << 20, 6,
         "zandrith: up to 6 files at once (a worker per physical core), as many as fit in 700 MiB of memory (what the "
         "system has available)",
         0, ProcessBound::kUserLimit, MemoryBound::kAvailable},
        // A limit may hold that the run could not read: no file is refused,
        // and the kernel may kill the run; said one by one too.
        {"no limit read, side by side", false, kNoLimit, kNoLimit, kNoLimit, 6,
         "zandrith: up to 6 files at once (a worker per physical core); no memory limit was found (no group under "
         "/sys/fs/cgroup/memory lists its process id 7), so no file is refused for memory",
         0, ProcessBound::kUserLimit, MemoryBound::kNone,
         "no group under /sys/fs/cgroup/memory lists its process id 7"},
        {"no limit read, one by one", true, kNoLimit, kNoLimit, kNoLimit, 1,
         "zandrith: 1 file at once (one by one); no memory limit was found (the search for its group under "
         "/sys/fs/cgroup/memory gave up after 4096 folders), so no file is refused for memory",
         0, ProcessBound::kUserLimit, MemoryBound::kNone,
         "the search for its group under /sys/fs/cgroup/memory gave up after 4096 folders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.limits.processRoom = c.processRoom;
        h.limits.processLimit = 100;
        h.limits.processBound = c.processBound;
        h.limits.descriptorRoom = c.descriptorRoom;
        h.limits.descriptorLimit = 16;
        h.limits.memoryRoom = c.memoryRoom;
        h.limits.memoryLimit = 800 << 20;
        h.limits.memoryBound = c.memoryBound;
        h.limits.memoryUnknown = c.memoryUnknown;
        SetThreadBudgetOverrideForTesting(4);
        h.defaults.setBool("batchImagesOneByOne", c.oneByOne);
        h.app = std::make_unique<CountingAppDelegate>(h.services(6));
        h.app->applicationWillFinishLaunching();
        EXPECT_TRUE(h.app->applicationDidFinishLaunching());
        EXPECT_EQ(h.app->workerCount(), c.workers);
        EXPECT_EQ(h.app->sizingLine(), c.line);
        // A thread a step cannot start fails its file.
        if (c.stageThreads > 0) {
            EXPECT_LE(GetThreadBudget(), c.stageThreads);
        }
    }
}

TEST(SizingTest, AFileOverAllTheRoomBeforeAKillIsToldAndTheOthersConvert) {
    for (const int workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        auto overlap = std::make_shared<Overlap>();
        StageScript script;
        script.hook = [overlap](const std::string& stage, const std::string& input) { overlap->hook(stage, input); };
        // huge.CR3 carries a vignetting model.
        script.probe = [](const std::string& input) {
            return input == "huge.CR3" ? RawFileProbe{true, 8896, 5920, false, true} : RawFileProbe{false, 3596, 2360};
        };
        Harness h(script);
        h.limits.killRoom = h.limits.memoryRoom = 665 << 20;
        h.limits.killLimit = h.limits.memoryLimit = 700 << 20;
        h.limits.memoryBound = MemoryBound::kCgroup;
        SetThreadBudgetOverrideForTesting(2);
        h.launch(workers);
        SetThreadBudgetOverrideForTesting(0);
        // Its lens correction applied to the pixels, which takes more.
        ZandrithConversionOptionsObject lens;
        lens.mLensCorrectionsType = 1;
        lens.mUseLensVignettingCorrection = true;
        for (const char* name : {"a.CR2", "huge.CR3", "b.CR2"}) h.app->addJobToProcessingQueue(MakeJob(name, lens));
        ASSERT_TRUE(h.runUntilIdle());
        const JobNeed need = NeedOfFile(true, true, 8896, 5920, 2, DefaultStackBytes());
        char gib[16];
        std::snprintf(gib, sizeof gib, "%.1f", double(need.alone) / double(1 << 30));
        std::vector<std::string> huge;
        for (const LogLine& l : h.display.lines)
            if (l.text.find("huge.CR3") != std::string::npos) huge.push_back(l.text);
        ASSERT_EQ(huge.size(), 1u);
        EXPECT_NE(huge[0].find("] huge.CR3: needs about " + std::string(gib) +
                               " GiB of memory; the memory cgroup's limit of 700 MiB leaves 665 MiB; it is not "
                               "converted\n"),
                  std::string::npos)
            << huge[0];
        EXPECT_EQ(Count(h.display.lines, kLogTypeError, "huge.CR3: needs about"), 1);
        EXPECT_EQ(Count(h.display.lines, kLogTypeSuccess, "Success."), 2);
        EXPECT_EQ(overlap->inside.count("huge.CR3"), 0u);
        EXPECT_EQ(h.app->unitsCredited(), 36);
        EXPECT_EQ(h.app->jobsInHand(), 0u);
    }
}

// "a.CR2" runs short at its demosaic while "b.CR2" runs (b holds on until a
// has failed); then, or again, alone.
TEST(SizingTest, AFileThatRanShortBesideOthersIsTriedAgainAloneAndReportedOnce) {
    struct Case {
        const char* name;
        int workers;
        StatusCode status;  // of a's first try of its stage
        bool shortOfProcesses;
        bool shortOfThreads;
        bool failsAgain;
        int tries;  // of a's stage
        bool converted;
        const char* stage = "DemosaicRawImage";
    };
    const Case cases[] = {
        {"memory, beside another", 2, kStatusOutOfMemory, false, false, false, 2, true},
        {"a process, beside another", 2, kStatusLibRawFailed, true, false, false, 2, true},
        {"a thread, beside another", 2, kStatusOutOfMemory, false, true, false, 2, true},
        {"memory, again alone", 2, kStatusOutOfMemory, false, false, true, 2, false},
        {"a thread, again alone", 2, kStatusOutOfMemory, false, true, true, 2, false},
        {"memory, alone from the start", 1, kStatusOutOfMemory, false, false, false, 1, false},
        {"another failure, beside another", 2, kStatusLjpegBadData, false, false, false, 1, false},
        {"memory at the load, beside another", 2, kStatusOutOfMemory, false, false, false, 2, true, "LoadRawImage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Shared {
            std::mutex lock;
            std::condition_variable changed;
            bool bLoaded = false, aFailed = false, bDone = false, bDoneBeforeRetry = false;
            int aTries = 0;
        };
        auto shared = std::make_shared<Shared>();
        StageScript script;
        script.onlyInput = "a.CR2";
        script.results[c.stage] = c.status;
        // What loading assumed is said once, however often a is tried.
        script.loadNotes = {"no white balance in the file: neutral used"};
        Harness* harness = nullptr;
        script.hook = [shared, c, &harness](const std::string& stage, const std::string& input) {
            std::unique_lock<std::mutex> l(shared->lock);
            if (input == "b.CR2" && stage == "LoadRawImage") {
                shared->bLoaded = true;
                shared->changed.notify_all();
                shared->changed.wait_for(l, 10s, [&] { return shared->aFailed; });
            } else if (input == "b.CR2" && stage == "BuildAndWriteDng") {
                shared->bDone = true;
            } else if (input == "a.CR2" && stage == c.stage) {
                if (c.workers > 1) shared->changed.wait_for(l, 10s, [&] { return shared->bLoaded; });
                // A load that failed part of the way said less than the load
                // that goes through: what the retry says counts.
                if (++shared->aTries == 1 && std::string(c.stage) == "LoadRawImage")
                    harness->engine.script().loadNotes.push_back("no lens data in the file: nothing is corrected");
                if (shared->aTries == 2) {
                    shared->bDoneBeforeRetry = shared->bDone;
                    if (!c.failsAgain) harness->engine.script().results.clear();
                }
            }
        };
        Harness h(script);
        harness = &h;
        if (c.shortOfProcesses || c.shortOfThreads) {
            // Loading marks the want of a process on the context; a stage
            // that cannot start a thread counts it.
            EngineSeam& seam = h.seam;
            const auto demosaic = seam.DemosaicRawImage;
            seam.DemosaicRawImage = [demosaic, c](RawImageContext& context, int32_t method) {
                const StatusCode s = demosaic(context, method);
                if (s != 0 && c.shortOfProcesses) context.mShortOfResources = true;
                if (s != 0 && c.shortOfThreads) NoteThreadStartFailure();
                return s;
            };
        }
        h.launch(c.workers);
        h.app->addJobToProcessingQueue(MakeJob("a.CR2"));
        h.app->addJobToProcessingQueue(MakeJob("b.CR2"));
        // b goes on once a has ended its try.
        ASSERT_TRUE(h.drainUntil([&] {
            const bool ended = Count(h.display.lines, kLogTypeInfo, "a.CR2: ") > 0 ||
                               Count(h.display.lines, kLogTypeError, "a.CR2: ") > 0 ||
                               Count(h.display.lines, kLogTypeSuccess, "a.CR2: ") > 0 || c.workers == 1;
            if (ended) {
                std::lock_guard<std::mutex> l(shared->lock);
                shared->aFailed = true;
                shared->changed.notify_all();
            }
            return ended;
        }));
        ASSERT_TRUE(h.runUntilIdle());
        const std::vector<LogLine>& lines = h.display.lines;
        EXPECT_EQ(shared->aTries, c.tries);
        if (c.tries == 2) {
            EXPECT_TRUE(shared->bDoneBeforeRetry) << "the retry ran beside b";
        }
        EXPECT_EQ(Count(lines, kLogTypeInfo,
                        "a.CR2: " +
                            std::string(c.shortOfThreads     ? "a thread could not be started"
                                        : c.shortOfProcesses ? "a process or a descriptor could not be had"
                                                             : "memory ran out") +
                            " beside the other files converting; it is tried again alone"),
                  c.tries - 1);
        EXPECT_EQ(Count(lines, kLogTypeInfo, "a.CR2: no white balance in the file: neutral used"), 1);
        EXPECT_EQ(Count(lines, kLogTypeInfo, "a.CR2: no lens data in the file: nothing is corrected"),
                  std::string(c.stage) == "LoadRawImage" ? 1 : 0);
        // Alone, the thread is the cause its error line follows.
        EXPECT_EQ(Count(lines, kLogTypeError, "a.CR2: a thread to work on the image could not be started"),
                  c.shortOfThreads && !c.converted ? 1 : 0);
        EXPECT_EQ(Count(lines, kLogTypeError, "a.CR2: memory ran out"),
                  !c.shortOfThreads && !c.converted && c.status == kStatusOutOfMemory ? 1 : 0);
        // One result line for each file, and only a's error lines if it failed.
        EXPECT_EQ(Count(lines, kLogTypeSuccess, "a.CR2: Success."), c.converted ? 1 : 0);
        EXPECT_EQ(Count(lines, kLogTypeError, "a.CR2: ERROR: "), c.converted ? 0 : 1);
        if (c.converted) {
            EXPECT_EQ(Count(lines, kLogTypeError, ""), 0);
        }
        EXPECT_EQ(Count(lines, kLogTypeSuccess, "b.CR2: Success."), 1);
        // Every unit once, both jobs counted once.
        EXPECT_EQ(h.app->unitsCredited(), 24);
        EXPECT_EQ(h.app->jobsInHand(), 0u);
        EXPECT_EQ(h.app->totalProcessingJobs(), 0u);
        EXPECT_EQ(h.display.statuses.back().statusText, "Idle");
    }
}

// "a.CR2" runs short at its load beside "b.CR2", and a Cancel comes as it
// is about to be tried again: it ends canceled, and what its load assumed,
// held back for the retry, is still a note.
TEST(SizingTest, ALoadThatRanShortThenCanceledSaysItsNotesAsNotes) {
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        bool bLoaded = false, aFailed = false;
    };
    auto shared = std::make_shared<Shared>();
    StageScript script;
    script.onlyInput = "a.CR2";
    script.results["LoadRawImage"] = kStatusOutOfMemory;
    script.loadNotes = {"no white balance in the file: neutral used"};
    script.hook = [shared](const std::string& stage, const std::string& input) {
        if (stage != "LoadRawImage") return;
        std::unique_lock<std::mutex> l(shared->lock);
        if (input == "b.CR2") {
            shared->bLoaded = true;
            shared->changed.notify_all();
            shared->changed.wait_for(l, 10s, [&] { return shared->aFailed; });
        } else {
            shared->changed.wait_for(l, 10s, [&] { return shared->bLoaded; });
        }
    };
    Harness h(script);
    h.launch(2);
    // Asked once a has failed beside b: the Cancel comes then.
    h.app->ranBesideOthersSaid = [&h, shared] {
        h.app->cancelJobs();
        std::lock_guard<std::mutex> l(shared->lock);
        shared->aFailed = true;
        shared->changed.notify_all();
    };
    h.app->addJobToProcessingQueue(MakeJob("a.CR2"));
    h.app->addJobToProcessingQueue(MakeJob("b.CR2"));
    ASSERT_TRUE(h.runUntilIdle());
    const std::vector<LogLine>& lines = h.display.lines;
    EXPECT_EQ(Count(lines, kLogTypeInfo, "a.CR2: no white balance in the file: neutral used"), 1);
    EXPECT_EQ(Count(lines, kLogTypeCanceled, "a.CR2: Canceled."), 1);
    EXPECT_EQ(Count(lines, kLogTypeError, "a.CR2: "), 0);
    EXPECT_EQ(Count(lines, kLogTypeInfo, "a.CR2: memory ran out beside the other files"), 0);
}

// Launched on four processors under a limit of 100 processes that leaves
// `room` tasks, side by side, with `cores` physical cores.
void LaunchUnderProcessRoom(Harness& h, uint64_t room, int cores) {
    h.limits.processRoom = room;
    h.limits.processLimit = 100;
    h.defaults.setBool("batchImagesOneByOne", false);
    SetThreadBudgetOverrideForTesting(4);
    h.app = std::make_unique<CountingAppDelegate>(h.services(cores));
    h.app->applicationWillFinishLaunching();
    EXPECT_TRUE(h.app->applicationDidFinishLaunching());
}

// Under a limit of processes, the workers and each file's stage threads:
// a file takes its worker, its stage threads and beside them two tasks, or
// as many as its stage threads where they are more.
TEST(SizingTest, UnderAProcessLimitEachFileHasTheStageThreadsItsShareLeaves) {
    struct Case {
        uint64_t processRoom;
        int32_t workers;
        int stageThreads;  // 0: the budget's, not capped
    };
    const Case cases[] = {
        // Four threads take 1 + 4 + 4 tasks: two files in 21, not three.
        {21, 2, 0},
        {18, 2, 0},
        {17, 1, 0},
        // One file: 7 tasks hold three threads, 5 and 6 two, 4 one.
        {8, 1, 3},
        {7, 1, 3},
        {6, 1, 2},
        {5, 1, 2},
        {4, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.processRoom) + " tasks");
        Harness h;
        LaunchUnderProcessRoom(h, c.processRoom, 6);
        EXPECT_EQ(h.app->workerCount(), c.workers);
        EXPECT_EQ(h.app->sizingLine(), c.workers == 1
                                           ? "zandrith: 1 file at once (the limit of 100 processes, ulimit -u)"
                                           : "zandrith: up to " + std::to_string(c.workers) +
                                                 " files at once (the limit of 100 processes, ulimit -u)");
        // Read with the four processors still pinned, whatever this
        // machine has.
        EXPECT_EQ(GetThreadBudget(), c.stageThreads > 0 ? c.stageThreads : 4);
        SetThreadBudgetOverrideForTesting(0);
    }
}

// A CR3's decoder keeps to one thread only where each file's share of the
// process room would not hold its stage threads with a whole decoder team
// beside them (four threads: 9 tasks and 4 more); a user's limit far out of
// reach leaves it its team.
TEST(SizingTest, UnderAProcessLimitTheCr3DecoderKeepsToOneThreadOnlyWhereTheRoomIsShort) {
    struct Case {
        uint64_t processRoom;
        int32_t workers;
        bool oneThread;
    };
    const Case cases[] = {
        {12, 1, true},
        {13, 1, false},
        {96000, 1, false},
        // Two files: each share is half the room.
        {21, 2, true},
        {26, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.processRoom) + " tasks");
        Harness h;
        LaunchUnderProcessRoom(h, c.processRoom, c.workers);
        EXPECT_EQ(h.app->workerCount(), c.workers);
        EXPECT_EQ(GetThreadBudget(), 4);
        EXPECT_EQ(HelperProcessThreads(4) == 1, c.oneThread) << HelperProcessThreads(4);
        SetThreadBudgetOverrideForTesting(0);
    }
}

// A CR3 takes more address space than a CR2 of the same frame: under a
// limit that holds two CR2s, two CR3s of that frame run one at a time.
TEST(SizingTest, ACr3NeedsMoreAddressSpaceThanACr2OfItsFrame) {
    const int threads = 4;
    const uint64_t stack = DefaultStackBytes();
    const JobNeed cr2 = NeedOfFile(false, false, 6000, 4000, threads, stack);
    for (const bool cr3 : {false, true}) {
        SCOPED_TRACE(cr3 ? "CR3s" : "CR2s");
        const std::string a = cr3 ? "a.CR3" : "a.CR2", b = cr3 ? "b.CR3" : "b.CR2";
        // The first loaded holds on until the other has loaded too, or
        // for a while.
        struct Shared {
            std::mutex lock;
            std::condition_variable changed;
            int loaded = 0;
        };
        auto shared = std::make_shared<Shared>();
        StageScript script;
        script.hook = [shared](const std::string& stage, const std::string&) {
            if (stage != "LoadRawImage") return;
            std::unique_lock<std::mutex> l(shared->lock);
            ++shared->loaded;
            shared->changed.notify_all();
            shared->changed.wait_for(l, 3s, [&] { return shared->loaded >= 2; });
        };
        script.probe = [cr3](const std::string&) { return RawFileProbe{cr3, 6000, 4000}; };
        Harness h(script);
        h.limits.addressSpaceRoom = 2 * cr2.addressSpace;
        SetThreadBudgetOverrideForTesting(threads);
        h.launch(2);
        SetThreadBudgetOverrideForTesting(0);
        h.app->addJobToProcessingQueue(MakeJob(a));
        h.app->addJobToProcessingQueue(MakeJob(b));
        ASSERT_TRUE(h.runUntilIdle());
        EXPECT_EQ(Count(h.display.lines, kLogTypeSuccess, "Success."), 2);
        EXPECT_EQ(h.app->mostJobsAtOnce(), cr3 ? 1 : 2);
    }
}

// A lens correction takes more only where it is applied to the pixels and
// the file holds the model it asks for (most files hold none): alone in a
// cgroup that holds the file without that share, it converts.
TEST(SizingTest, OnlyALensCorrectionAppliedToThePixelsWithItsModelIsSizedIn) {
    struct Case {
        const char* name;
        int32_t lensType;
        bool distortion, vignetting;    // asked for
        bool warpModel, vignetteModel;  // in the file
        bool converted;
    };
    const Case cases[] = {
        {"vignetting applied, its model in the file", 1, false, true, false, true, false},
        {"distortion applied, its model in the file", 1, true, false, true, false, false},
        {"every correction asked, no lens data in the file", 1, true, true, false, false, true},
        {"vignetting asked, only a distortion model in the file", 1, false, true, true, false, true},
        {"written for the reader to apply", 0, true, true, true, true, true},
        {"none asked for", 1, false, false, true, true, true},
    };
    const JobNeed plain = NeedOfFile(false, false, 6000, 4000, 2, DefaultStackBytes());
    const JobNeed lens = NeedOfFile(false, true, 6000, 4000, 2, DefaultStackBytes());
    ASSERT_LT(plain.alone, lens.alone);
    ASSERT_LT(plain.memory, lens.memory);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StageScript script;
        script.probe = [c](const std::string&) {
            return RawFileProbe{false, 6000, 4000, c.warpModel, c.vignetteModel};
        };
        Harness h(script);
        h.limits.killRoom = h.limits.memoryRoom = (plain.alone + lens.alone) / 2;
        h.limits.killLimit = h.limits.memoryLimit = lens.alone;
        h.limits.memoryBound = MemoryBound::kCgroup;
        SetThreadBudgetOverrideForTesting(2);
        h.launch(1);
        SetThreadBudgetOverrideForTesting(0);
        ZandrithConversionOptionsObject o;
        o.mLensCorrectionsType = c.lensType;
        o.mUseLensDistortionCorrection = c.distortion;
        o.mUseLensChromaticAberrationCorrection = false;
        o.mUseLensVignettingCorrection = c.vignetting;
        h.app->addJobToProcessingQueue(MakeJob("a.CR2", o));
        ASSERT_TRUE(h.runUntilIdle());
        EXPECT_EQ(Count(h.display.lines, kLogTypeSuccess, "a.CR2: Success."), c.converted ? 1 : 0);
        EXPECT_EQ(Count(h.display.lines, kLogTypeError, "a.CR2: needs about"), c.converted ? 0 : 1);
    }
}

// One at a time, a file keeps none of the pages the files before it left
// beyond what it faults itself, queued files or not: its peak is then its
// own. a leaves a large block cached; b's load (through the real loader,
// whose hook trims the pool) must find the pool trimmed.
TEST(SizingTest, OneAtATimeAFileLoadsWithThePoolTrimmedToWhatItFaults) {
    Mosaic mosaic;
    mosaic.width = 128;
    mosaic.height = 64;
    mosaic.samples.assign(size_t(mosaic.width) * mosaic.height, 3000);
    const std::string path = ::testing::TempDir() + "pool_trim_fixture.CR2";
    ASSERT_TRUE(WriteCr2(SpecForBody(Cr2Bodies()[0], mosaic)).Save(path));
    constexpr size_t kLeft = size_t(64) << 20;
    auto cachedAtLoad = std::make_shared<std::map<std::string, size_t>>();
    StageScript script;
    script.hook = [](const std::string& stage, const std::string& input) {
        if (input != "a.CR2" || stage != "BuildAndWriteDng") return;
        // A stage's large block, freed into the pool's cache.
        void* block = primAlignedMalloc(int32_t(kLeft));
        std::memset(block, 1, kLeft);
        primFree(block);
    };
    Harness h(script);
    const auto scripted = h.seam.LoadRawImage;
    h.seam.LoadRawImage = [scripted, path, cachedAtLoad](const wxString& input, RawImageContext& c, bool a1, bool a2,
                                                         bool a3, const wxString& a4, const wxString& a5, bool a6,
                                                         bool a7, bool a8, const wxString& a9, bool a10, bool a11,
                                                         bool a12, bool a13, bool a14, bool a15, bool a16, bool a17) {
        // The real load runs the job's hook before its decode.
        RawImageContext real;
        LoadRawImage(wxString::FromUTF8(path), real, false, false, false, wxString(), wxString(), false, false, false,
                     wxString(), true, false, false, false, false, false, false, false);
        (*cachedAtLoad)[wxFileName(input).GetFullName().utf8_string()] = prim_pool::GetFigures().cachedBytes;
        return scripted(input, c, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17);
    };
    h.launch(1);
    for (const char* name : {"a.CR2", "b.CR2", "c.CR2"}) h.app->addJobToProcessingQueue(MakeJob(name));
    ASSERT_TRUE(h.runUntilIdle());
    EXPECT_EQ(Count(h.display.lines, kLogTypeSuccess, "Success."), 3);
    ASSERT_EQ(cachedAtLoad->count("b.CR2"), 1u);
    EXPECT_LT((*cachedAtLoad)["b.CR2"], kLeft / 2) << "b kept the pages a left";
    std::remove(path.c_str());
}

// A file tried again alone is the next to run: the files queued after it
// wait for it. b holds on until a has been taken again (each file is read
// for its size as it is taken), so that a free worker takes what comes next.
TEST(SizingTest, AFileTriedAgainAloneIsTakenBeforeTheFilesQueuedAfterIt) {
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        bool bLoaded = false;
        bool aRetaken = false;
        int aTries = 0;
        std::vector<std::string> taken;  // in the order the workers took them
    };
    auto shared = std::make_shared<Shared>();
    StageScript script;
    script.onlyInput = "a.CR2";
    script.results["DemosaicRawImage"] = kStatusOutOfMemory;
    script.probe = [shared](const std::string& input) {
        std::lock_guard<std::mutex> l(shared->lock);
        shared->taken.push_back(input);
        // Taken again: after its first try's stage.
        if (input.find("a.CR2") != std::string::npos && shared->aTries > 0) shared->aRetaken = true;
        shared->changed.notify_all();
        return RawFileProbe{false, 3596, 2360};
    };
    Harness* harness = nullptr;
    script.hook = [shared, &harness](const std::string& stage, const std::string& input) {
        std::unique_lock<std::mutex> l(shared->lock);
        if (input == "b.CR2" && stage == "LoadRawImage") {
            shared->bLoaded = true;
            shared->changed.notify_all();
            shared->changed.wait_for(l, 10s, [&] { return shared->aRetaken; });
        } else if (input == "a.CR2" && stage == "DemosaicRawImage") {
            shared->changed.wait_for(l, 10s, [&] { return shared->bLoaded; });
            if (++shared->aTries == 2) harness->engine.script().results.clear();
        }
    };
    Harness h(script);
    harness = &h;
    // Room for two of these files, not for two of the largest sensor's.
    h.limits.memoryRoom = uint64_t(2) << 30;
    h.launch(2);
    for (const char* name : {"a.CR2", "b.CR2", "c.CR2", "d.CR2", "e.CR2"})
        h.app->addJobToProcessingQueue(MakeJob(name));
    ASSERT_TRUE(h.runUntilIdle());
    EXPECT_EQ(shared->aTries, 2);
    EXPECT_EQ(Count(h.display.lines, kLogTypeInfo, "a.CR2: memory ran out beside the other files converting"), 1);
    EXPECT_EQ(Count(h.display.lines, kLogTypeSuccess, "Success."), 5);
    // a is taken again before anything queued after it.
    std::vector<std::string> before;
    int as = 0;
    for (const std::string& f : shared->taken) {
        if (f == "a.CR2" && ++as == 2) break;
        if (f != "a.CR2" && f != "b.CR2") before.push_back(f);
    }
    EXPECT_EQ(as, 2);
    std::string all;
    for (const std::string& f : shared->taken) all += f + " ";
    EXPECT_TRUE(before.empty()) << "taken: " << all;
}

// The pool's cached blocks are held by no file: a give-back returns them.
// Each case sets what the process holds and caches while a runs (its load
// reached), and b is judged against it. a's freed blocks cached: a holds
// little of its need, and what it has yet to take leaves b no room. The
// cache the run started with taken by a: a has most of its need, and b
// fits beside it.
TEST(SizingTest, WhatThePoolCachesCountsAsHeldByNoFile) {
    const JobNeed need = NeedOfFile(false, false, 3596, 2360, 2, DefaultStackBytes());
    const uint64_t base = uint64_t(300) << 20;
    // The resident memory, or the address space, bounds the run.
    struct Case {
        const char* name;
        bool space;
        uint64_t idleUse, idleCached, runningUse, runningCached;
        int most;
    };
    const uint64_t m = need.memory, a = need.addressSpace;
    const Case cases[] = {
        {"a's freed blocks cached", false, base, 0, base + m, m * 9 / 10, 1},
        {"the cache the run started with taken by a", false, base + m * 8 / 10, m * 8 / 10, base + m * 8 / 10, 0, 2},
        {"a's freed blocks cached, in the address space", true, base, 0, base + a, a * 9 / 10, 1},
        {"the cache the run started with taken by a, in the address space", true, base + a * 8 / 10, a * 8 / 10,
         base + a * 8 / 10, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto figures = [&c](uint64_t use, uint64_t cached) {
            return OwnFigures{c.space ? OwnUse{0, use} : OwnUse{use, 0}, cached};
        };
        struct Shared {
            std::mutex lock;
            std::condition_variable changed;
            OwnFigures figures;
            bool running = false;      // the figures are those while a runs
            bool seenRunning = false;  // by the last measure
            bool bInside = false, bWaited = false;
        };
        auto shared = std::make_shared<Shared>();
        shared->figures = figures(c.idleUse, c.idleCached);
        StageScript script;
        // b is read for its size, and judged, once a runs.
        script.probe = [shared](const std::string& input) {
            std::unique_lock<std::mutex> l(shared->lock);
            if (input == "b.CR2") shared->changed.wait_for(l, 20s, [&] { return shared->running; });
            return RawFileProbe{false, 3596, 2360};
        };
        script.hook = [shared, running = figures(c.runningUse, c.runningCached)](const std::string& stage,
                                                                                 const std::string& input) {
            if (stage != "LoadRawImage") return;
            std::unique_lock<std::mutex> l(shared->lock);
            if (input == "b.CR2") {
                shared->bInside = true;
                shared->changed.notify_all();
                return;
            }
            shared->figures = running;
            shared->running = true;
            shared->changed.notify_all();
            // b started, or measured these figures and went to wait.
            shared->changed.wait_for(l, 20s, [&] { return shared->bInside || shared->bWaited; });
        };
        Harness h(script);
        (c.space ? h.limits.addressSpaceRoom : h.limits.memoryRoom) = (c.space ? a : m) * 3 / 2;
        AppServices services = h.services(2);
        services.ownFigures = [shared] {
            std::lock_guard<std::mutex> l(shared->lock);
            shared->seenRunning = shared->running;
            return shared->figures;
        };
        SetThreadBudgetOverrideForTesting(2);
        h.defaults.setBool("batchImagesOneByOne", false);
        h.app = std::make_unique<CountingAppDelegate>(services);
        h.app->applicationWillFinishLaunching();
        ASSERT_TRUE(h.app->applicationDidFinishLaunching());
        SetThreadBudgetOverrideForTesting(0);
        h.app->admissionForTesting().setWaitHookForTesting([shared] {
            std::lock_guard<std::mutex> l(shared->lock);
            if (!shared->seenRunning) return;
            shared->bWaited = true;
            shared->changed.notify_all();
        });
        h.app->addJobToProcessingQueue(MakeJob("a.CR2"));
        h.app->addJobToProcessingQueue(MakeJob("b.CR2"));
        ASSERT_TRUE(h.runUntilIdle());
        EXPECT_EQ(Count(h.display.lines, kLogTypeSuccess, "Success."), 2);
        EXPECT_EQ(h.app->mostJobsAtOnce(), c.most);
    }
}

// a's "Success." line is said, then the line after it (a warning its save
// gave) finds no memory while b runs beside it: its DNG is written and
// that line stays its one result; it is not converted again.
class NoMemoryForTheLineAfterASuccess : public CountingAppDelegate {
public:
    using CountingAppDelegate::CountingAppDelegate;
    // The worker thread that armed it; its second line from then throws.
    std::atomic<std::thread::id> armed{};
    std::atomic<int> posts{0};
    MainQueue& mainQueue() override {
        if (armed.load() == std::this_thread::get_id() && ++posts == 2) {
            armed.store(std::thread::id());
            throw std::bad_alloc();
        }
        return CountingAppDelegate::mainQueue();
    }
};

TEST(SizingTest, AFileWhoseSuccessWasSaidIsNotConvertedAgain) {
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        bool bLoaded = false, aSaved = false;
        int aSaves = 0;
    };
    auto shared = std::make_shared<Shared>();
    NoMemoryForTheLineAfterASuccess* app = nullptr;
    StageScript script;
    script.hook = [shared, &app](const std::string& stage, const std::string& input) {
        std::unique_lock<std::mutex> l(shared->lock);
        if (input == "b.CR2" && stage == "LoadRawImage") {
            shared->bLoaded = true;
            shared->changed.notify_all();
            shared->changed.wait_for(l, 20s, [&] { return shared->aSaved; });
        } else if (input == "a.CR2" && stage == "BuildAndWriteDng") {
            shared->changed.wait_for(l, 20s, [&] { return shared->bLoaded; });
            if (++shared->aSaves == 1) {
                AddJobWarning("the sidecar was left as it was");
                app->armed.store(std::this_thread::get_id());
            }
            shared->aSaved = true;
            shared->changed.notify_all();
        }
    };
    Harness h(script);
    h.defaults.setBool("batchImagesOneByOne", false);
    auto owned = std::make_unique<NoMemoryForTheLineAfterASuccess>(h.services(2));
    app = owned.get();
    h.app = std::move(owned);
    h.app->applicationWillFinishLaunching();
    ASSERT_TRUE(h.app->applicationDidFinishLaunching());
    h.app->addJobToProcessingQueue(MakeJob("a.CR2"));
    h.app->addJobToProcessingQueue(MakeJob("b.CR2"));
    ASSERT_TRUE(h.runUntilIdle());
    EXPECT_EQ(shared->aSaves, 1);
    EXPECT_EQ(app->armed.load(), std::thread::id()) << "the line after a's success was never posted";
    EXPECT_EQ(Count(h.display.lines, kLogTypeSuccess, "a.CR2: Success."), 1);
    EXPECT_EQ(Count(h.display.lines, kLogTypeError, "a.CR2: "), 0);
    EXPECT_EQ(Count(h.display.lines, kLogTypeInfo, "a.CR2: memory ran out"), 0);
    EXPECT_EQ(Count(h.display.lines, kLogTypeSuccess, "b.CR2: Success."), 1);
}

}  // namespace

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

JobNeed Need(uint64_t memoryMiB, uint64_t spaceMiB = 0) {
    return JobNeed{memoryMiB * kMiB, spaceMiB * kMiB, memoryMiB * kMiB};
}

// The room the admission measures, as a test sets it; a give-back frees
// what is cached into the room.
struct FakeRoom {
    std::mutex lock;
    RoomNow now;
    std::atomic<int> givenBack{0};
    // What a give-back leaves cached (pages still in use elsewhere).
    uint64_t keptCached = 0;
    // Each time a file goes to wait.
    std::atomic<int> waits{0};

    void set(const RoomNow& r) {
        std::lock_guard<std::mutex> l(lock);
        now = r;
    }
    void attach(JobAdmission& admission) {
        admission.setMeasure(
            [this] {
                std::lock_guard<std::mutex> l(lock);
                return now;
            },
            [this] {
                std::lock_guard<std::mutex> l(lock);
                ++givenBack;
                const uint64_t freed = now.cached - std::min(now.cached, keptCached);
                now.memory = now.memory == kNoLimit ? kNoLimit : now.memory + freed;
                now.killRoom = now.killRoom == kNoLimit ? kNoLimit : now.killRoom + freed;
                now.cached -= freed;
            });
        admission.setWaitHookForTesting([this] { ++waits; });
    }
    // Until files have gone to wait n times in all.
    bool waitedTimes(int n) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (waits.load() < n)
            if (std::chrono::steady_clock::now() > end)
                return false;
            else
                std::this_thread::sleep_for(1ms);
        return true;
    }
};

RoomNow Room(uint64_t memoryMiB, uint64_t heldMiB, uint64_t cachedMiB = 0, uint64_t spaceMiB = 0,
             uint64_t heldSpaceMiB = 0) {
    RoomNow r;
    r.memory = memoryMiB * kMiB;
    r.heldMemory = heldMiB * kMiB;
    r.cached = cachedMiB * kMiB;
    r.addressSpace = spaceMiB ? spaceMiB * kMiB : kNoLimit;
    r.heldAddressSpace = heldSpaceMiB * kMiB;
    return r;
}

// Admits without waiting: a file that would wait is stopped at its first
// wait instead.
struct Tried {
    bool started = false;
    bool waited = false;
};
Tried TryAdmit(JobAdmission& admission, FakeRoom& room, const JobNeed& need, bool alone = false) {
    const int before = room.waits.load();
    const JobAdmission::Ticket t = admission.admit(need, alone, [&] { return room.waits.load() > before; });
    const bool waited = room.waits.load() > before;
    if (!waited && !t.refused) admission.release(t.id);
    return Tried{!t.refused && !waited, waited};
}

TEST(AdmissionTest, TheRoomIsMeasuredAfreshAndWhatRunningFilesHaveYetToTakeIsHeldForThem) {
    // Nothing runs: the process holds 100 MiB. Then a file of 400 MiB runs
    // beside the one tried; each case measures anew.
    struct Case {
        const char* name;
        RoomNow now;
        JobNeed need;
        bool starts;
        int givenBack;
    };
    const Case cases[] = {
        {"it took 200 of its 400: 200 held for it", Room(800, 300), Need(500), true, 0},
        {"one over what is held for it", Room(800, 300), Need(601), false, 0},
        {"another process took memory", Room(500, 300), Need(301), false, 0},
        {"room for what is held and the file", Room(500, 300), Need(300), true, 0},
        {"it took more than its need: nothing held", Room(800, 700), Need(800), true, 0},
        {"the address space holds for it too", Room(5000, 300, 0, 900, 300), Need(10, 701), false, 0},
        {"address space to spare", Room(5000, 300, 0, 900, 300), Need(10, 700), true, 0},
        {"the caches count as held, and go back when the file does not fit", Room(500, 300, 200), Need(400), true, 1},
        {"what the caches give back is still too little", Room(300, 300, 50), Need(400), false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobAdmission admission;
        FakeRoom room;
        room.attach(admission);
        RoomNow idle = Room(2000, 100);
        idle.addressSpace = 10000 * kMiB;
        idle.heldAddressSpace = 100 * kMiB;
        room.set(idle);
        const uint64_t running = admission.admit(Need(400, 400), false, nullptr).id;
        ASSERT_NE(running, 0u);
        room.set(c.now);
        const Tried t = TryAdmit(admission, room, c.need);
        EXPECT_EQ(t.started, c.starts);
        EXPECT_EQ(room.givenBack, c.givenBack);
        admission.release(running);
    }
}

TEST(AdmissionTest, AFileOverAllTheRoomBeforeAKillIsRefusedOnceTheCachesAreGivenBack) {
    struct Case {
        const char* name;
        uint64_t killRoomMiB;  // 0: no cgroup limit
        uint64_t cachedMiB;
        uint64_t availableMiB;
        bool refused;
        int givenBack;
    };
    const Case cases[] = {
        {"over the cgroup's room", 665, 0, 5000, true, 0},
        {"within it", 1500, 0, 5000, false, 0},
        {"exactly the cgroup's room", 1400, 0, 5000, false, 0},
        {"within it once the caches are given back", 700, 800, 5000, false, 1},
        {"over it with the caches given back", 665, 100, 5000, true, 1},
        // What the system has available never refuses: swap and other
        // programs change it.
        {"over what the system has available", 0, 0, 300, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobAdmission admission;
        FakeRoom room;
        room.attach(admission);
        RoomNow now = Room(c.availableMiB, 20, c.cachedMiB);
        now.killRoom = c.killRoomMiB ? c.killRoomMiB * kMiB : kNoLimit;
        now.killLimit = 700 * kMiB;
        room.set(now);
        const JobAdmission::Ticket t = admission.admit(Need(1400), false, nullptr);
        EXPECT_EQ(t.refused, c.refused);
        EXPECT_EQ(room.givenBack, c.givenBack);
        if (c.refused) {
            EXPECT_EQ(t.killLimit, 700 * kMiB);
            EXPECT_EQ(t.killRoom, (c.killRoomMiB + c.cachedMiB) * kMiB);
            EXPECT_EQ(admission.mostAtOnce(), 0);
        } else {
            EXPECT_EQ(admission.mostAtOnce(), 1);
        }
    }
    // Beside a file running, a file over the room waits for it instead.
    JobAdmission admission;
    FakeRoom room;
    room.attach(admission);
    RoomNow now = Room(1000, 20);
    now.killRoom = 1000 * kMiB;
    room.set(now);
    const uint64_t running = admission.admit(Need(100), false, nullptr).id;
    now.memory = now.killRoom = 600 * kMiB;
    room.set(now);
    const Tried t = TryAdmit(admission, room, Need(1400));
    EXPECT_TRUE(t.waited);
    admission.release(running);
}

// A file to be tried alone: nothing starts beside it, nothing starts while
// it waits for the files running to end, and after it the files go on.
TEST(AdmissionTest, AFileTriedAloneRunsWithNothingBesideItAndTheBatchGoesOnAfter) {
    JobAdmission admission;
    FakeRoom room;
    room.attach(admission);
    room.set(Room(10000, 10));
    const uint64_t first = admission.admit(Need(100), false, nullptr).id;
    // The retry waits for the first file; a file queued after it waits too,
    // although the room holds it.
    std::vector<std::string> order;
    std::mutex orderLock;
    auto admitted = [&](const char* name) {
        std::lock_guard<std::mutex> l(orderLock);
        order.push_back(name);
    };
    std::atomic<bool> laterStarted{false};
    std::thread retry([&] {
        const uint64_t t = admission.admit(Need(100), true, nullptr).id;
        admitted("retry");
        // Held until the later file has looked again (it looks every half
        // second) and either waited or started beside it.
        const int waits = room.waits.load();
        EXPECT_TRUE(room.waitedTimes(waits + 1) || laterStarted.load());
        EXPECT_EQ(admission.mostAtOnce(), 1);
        admission.release(t);
    });
    ASSERT_TRUE(room.waitedTimes(1));
    std::thread later([&] {
        const uint64_t t = admission.admit(Need(100), false, nullptr).id;
        laterStarted = true;
        admitted("later");
        admission.release(t);
    });
    ASSERT_TRUE(room.waitedTimes(2));
    EXPECT_TRUE(order.empty());
    admission.release(first);
    retry.join();
    later.join();
    EXPECT_EQ(order, (std::vector<std::string>{"retry", "later"}));
    // After a retry, files start side by side again.
    const uint64_t a = admission.admit(Need(100), false, nullptr).id;
    const Tried b = TryAdmit(admission, room, Need(100));
    EXPECT_TRUE(b.started);
    admission.release(a);
    EXPECT_EQ(admission.mostAtOnce(), 2);
}

// Files waiting for room look again now and then: a limit raised, or
// memory another process gave back, is used without a file ending.
TEST(AdmissionTest, ARoomThatGrowsWhileFilesWaitIsUsed) {
    JobAdmission admission;
    FakeRoom room;
    room.attach(admission);
    room.set(Room(1000, 10));
    const uint64_t first = admission.admit(Need(600), false, nullptr).id;
    std::atomic<bool> started{false};
    std::thread second([&] {
        const uint64_t t = admission.admit(Need(600), false, nullptr).id;
        started = true;
        admission.release(t);
    });
    ASSERT_TRUE(room.waitedTimes(1));
    EXPECT_FALSE(started.load());
    room.set(Room(2000, 10));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!started.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(started.load()) << "the second file waited for the first to end";
    admission.release(first);
    second.join();
}

// Where a give-back leaves pages cached (in use elsewhere), the caches go
// back once at a look: then a file still over the room waits beside a file
// running, and with nothing running is refused.
TEST(AdmissionTest, WhatIsStillOverTheRoomAfterOneGiveBackWaitsOrIsRefused) {
    enum Outcome { kStarted, kWaited, kRefused, kKeptGivingBack };
    struct Case {
        const char* name;
        bool besideARunningFile;
        uint64_t killRoomMiB;  // 0: no cgroup limit
        JobNeed need;
        Outcome outcome;
    };
    const Case cases[] = {
        {"alone, over the room before a kill", false, 665, Need(1400), kRefused},
        {"alone, within it once given back", false, 1300, Need(1400), kStarted},
        {"beside a running file, over the room", true, 0, Need(600), kWaited},
        {"beside a running file, within it once given back", true, 0, Need(350), kStarted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobAdmission admission;
        // A file that waits looks again soon, and then sees its stop.
        admission.setLookAgainForTesting(20ms);
        FakeRoom room;
        room.attach(admission);
        room.set(Room(2000, 100));
        const uint64_t running = c.besideARunningFile ? admission.admit(Need(100), false, nullptr).id : 0;
        // 200 MiB cached, of which a give-back frees 150.
        RoomNow now = Room(300, 100, 200);
        now.killRoom = c.killRoomMiB ? c.killRoomMiB * kMiB : kNoLimit;
        room.keptCached = 50 * kMiB;
        room.set(now);
        const int before = room.waits.load();
        const JobAdmission::Ticket t =
            admission.admit(c.need, false, [&] { return room.waits.load() > before || room.givenBack.load() > 3; });
        const Outcome outcome = room.givenBack.load() > 3    ? kKeptGivingBack
                                : t.refused                  ? kRefused
                                : room.waits.load() > before ? kWaited
                                                             : kStarted;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(room.givenBack.load(), 1);
        if (t.id != 0) admission.release(t.id);
        if (running != 0) admission.release(running);
    }
}

// A file waiting for room gives the caches back again at each look: what
// filled them while it waited goes back too.
TEST(AdmissionTest, AWaitingFileGivesTheCachesBackAtEachLook) {
    JobAdmission admission;
    admission.setLookAgainForTesting(1h);
    FakeRoom room;
    room.attach(admission);
    room.set(Room(2000, 100));
    const uint64_t running = admission.admit(Need(100), false, nullptr).id;
    room.set(Room(300, 100, 50));
    JobAdmission::Ticket t;
    std::thread waiting([&] { t = admission.admit(Need(600), false, [&] { return room.waits.load() >= 2; }); });
    ASSERT_TRUE(room.waitedTimes(1));
    EXPECT_EQ(room.givenBack.load(), 1);
    // Another file's pages cached meanwhile.
    room.set(Room(350, 100, 50));
    admission.wake();
    ASSERT_TRUE(room.waitedTimes(2));
    admission.wake();
    waiting.join();
    EXPECT_EQ(room.givenBack.load(), 2);
    EXPECT_FALSE(t.refused);
    admission.release(t.id);
    admission.release(running);
}

// Whether every worker's file of a need fits in all the room the run has:
// the room now and what the files running took of theirs, short of a kill.
TEST(AdmissionTest, RoomForCountsWhatTheFilesRunningTookAndStopsShortOfAKill) {
    // Nothing runs: the process holds 100 MiB; then a file of 400 MiB runs.
    struct Case {
        const char* name;
        RoomNow now;
        JobNeed need;
        uint64_t files;
        bool fits;
    };
    RoomNow noMemoryLimit = Room(0, 300, 0, 10000, 100);
    noMemoryLimit.memory = kNoLimit;
    RoomNow overAKill = Room(900, 300);
    overAKill.killRoom = 1000 * kMiB;
    const Case cases[] = {
        {"it took 200: the room is 700", Room(500, 300), Need(350), 2, true},
        {"over that", Room(500, 300), Need(351), 2, false},
        {"it took nothing: exactly the room", Room(600, 100), Need(300), 2, true},
        {"no memory limit, the address space's room", noMemoryLimit, Need(400, 5000), 2, true},
        {"no memory limit, over the address space's room", noMemoryLimit, Need(400, 5001), 2, false},
        {"within the room but over what a kill leaves", overAKill, Need(1050), 1, false},
        {"within the room and what a kill leaves", overAKill, Need(1000), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobAdmission admission;
        FakeRoom room;
        room.attach(admission);
        RoomNow idle = Room(2000, 100);
        idle.addressSpace = 10000 * kMiB;
        idle.heldAddressSpace = 100 * kMiB;
        room.set(idle);
        const uint64_t running = admission.admit(Need(400, 400), false, nullptr).id;
        room.set(c.now);
        EXPECT_EQ(admission.roomFor(c.need, c.files), c.fits);
        admission.release(running);
    }
}

}  // namespace
