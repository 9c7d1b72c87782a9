// How many files run at once under a limit, and a file that ran short
// beside others tried again alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "app/job_processor.h"
#include "platform/os/thread_budget.h"
#include "tests/app/app_harness.h"

namespace {

using namespace std::chrono_literals;

// The jobs inside their stages at each moment: from the load to the save.
struct Overlap {
    std::mutex lock;
    std::map<std::string, int> inside;  // by file: the jobs inside while it was
    int now = 0;
    int most = 0;

    void hook(const std::string& stage, const std::string& input) {
        if (stage == "LoadRawImage") {
            std::lock_guard<std::mutex> l(lock);
            most = std::max(most, ++now);
        } else if (stage == "DemosaicRawImage") {
            std::this_thread::sleep_for(30ms);  // room for the others to start
            std::lock_guard<std::mutex> l(lock);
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

TEST(SizingTest, FilesStartSideBySideOnlyWhileTheirNeedsFitTheRoom) {
    const int threads = 8;
    const uint64_t stack = DefaultStackBytes();
    const JobNeed small = NeedOfFile(false, 3596, 2360, threads, stack);
    const JobNeed large = NeedOfFile(true, 8736, 5856, threads, stack);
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
        {"sizes not known: each the largest sensor's", false, 2.5, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto overlap = std::make_shared<Overlap>();
        StageScript script;
        script.hook = [overlap](const std::string& stage, const std::string& input) { overlap->hook(stage, input); };
        if (c.probed)
            script.probe = [](const std::string& input) {
                // A file larger than the whole room runs all the same, alone.
                return input == "huge.CR3" ? RawFileProbe{true, 8736, 5856} : RawFileProbe{false, 3596, 2360};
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
        EXPECT_EQ(overlap->inside["huge.CR3"], 1);
    }
}

TEST(SizingTest, WithoutALimitEveryWorkerRunsAFileAndNoFileIsProbed) {
    auto overlap = std::make_shared<Overlap>();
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

TEST(SizingTest, TheProcessAndDescriptorLimitsBoundTheWorkersAndTheFirstLineSaysWhy) {
    const uint64_t tasks = 1 + 4 + kTasksPerJobBesideStages;  // a worker, its file's four stage threads and more
    struct Case {
        const char* name;
        bool oneByOne;
        uint64_t processRoom, descriptorRoom, memoryRoom;
        int32_t workers;
        const char* line;
        // The most stage threads a file then takes (0: the processors').
        int stageThreads = 0;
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.limits.processRoom = c.processRoom;
        h.limits.processLimit = 100;
        h.limits.descriptorRoom = c.descriptorRoom;
        h.limits.descriptorLimit = 16;
        h.limits.memoryRoom = c.memoryRoom;
        h.limits.memoryLimit = 800 << 20;
        h.limits.memoryBound = MemoryBound::kCgroup;
        SetThreadBudgetOverrideForTesting(4);
        h.defaults.setBool("batchImagesOneByOne", c.oneByOne);
        h.app = std::make_unique<CountingAppDelegate>(h.services(6));
        h.app->applicationWillFinishLaunching();
        EXPECT_TRUE(h.app->applicationDidFinishLaunching());
        SetThreadBudgetOverrideForTesting(0);
        EXPECT_EQ(h.app->workerCount(), c.workers);
        EXPECT_EQ(h.app->sizingLine(), c.line);
        // A thread a step cannot start fails its file.
        if (c.stageThreads > 0) {
            EXPECT_LE(GetThreadBudget(), c.stageThreads);
        }
    }
}

// "a.CR2" runs short at its demosaic while "b.CR2" runs (b holds on until a
// has failed); then, or again, alone.
TEST(SizingTest, AFileThatRanShortBesideOthersIsTriedAgainAloneAndReportedOnce) {
    struct Case {
        const char* name;
        int workers;
        StatusCode status;  // of a's first demosaic
        bool shortOfProcesses;
        bool failsAgain;
        int demosaics;  // of a
        bool converted;
    };
    const Case cases[] = {
        {"memory, beside another", 2, kStatusOutOfMemory, false, false, 2, true},
        {"a process, beside another", 2, kStatusLibRawFailed, true, false, 2, true},
        {"memory, again alone", 2, kStatusOutOfMemory, false, true, 2, false},
        {"memory, alone from the start", 1, kStatusOutOfMemory, false, false, 1, false},
        {"another failure, beside another", 2, kStatusLjpegBadData, false, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Shared {
            std::mutex lock;
            std::condition_variable changed;
            bool bLoaded = false, aFailed = false, bDone = false, bDoneBeforeRetry = false;
            int aDemosaics = 0;
        };
        auto shared = std::make_shared<Shared>();
        StageScript script;
        script.onlyInput = "a.CR2";
        script.results["DemosaicRawImage"] = c.status;
        Harness* harness = nullptr;
        script.hook = [shared, c, &harness](const std::string& stage, const std::string& input) {
            std::unique_lock<std::mutex> l(shared->lock);
            if (input == "b.CR2" && stage == "LoadRawImage") {
                shared->bLoaded = true;
                shared->changed.notify_all();
                shared->changed.wait_for(l, 10s, [&] { return shared->aFailed; });
            } else if (input == "b.CR2" && stage == "BuildAndWriteDng") {
                shared->bDone = true;
            } else if (input == "a.CR2" && stage == "DemosaicRawImage") {
                if (c.workers > 1) shared->changed.wait_for(l, 10s, [&] { return shared->bLoaded; });
                if (++shared->aDemosaics == 2) {
                    shared->bDoneBeforeRetry = shared->bDone;
                    if (!c.failsAgain) harness->engine.script().results.clear();
                }
            }
        };
        Harness h(script);
        harness = &h;
        if (c.shortOfProcesses) {
            // Loading marks the want of a process on the context.
            EngineSeam& seam = h.seam;
            const auto demosaic = seam.DemosaicRawImage;
            seam.DemosaicRawImage = [demosaic](RawImageContext& context, int32_t method) {
                const StatusCode s = demosaic(context, method);
                if (s != 0) context.mShortOfResources = true;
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
        EXPECT_EQ(shared->aDemosaics, c.demosaics);
        if (c.demosaics == 2) {
            EXPECT_TRUE(shared->bDoneBeforeRetry) << "the retry ran beside b";
        }
        EXPECT_EQ(Count(lines, kLogTypeInfo,
                        "a.CR2: " +
                            std::string(c.shortOfProcesses ? "a process or a descriptor could not be had"
                                                           : "memory ran out") +
                            " beside the other files converting; it is tried again alone"),
                  c.demosaics - 1);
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

}  // namespace
