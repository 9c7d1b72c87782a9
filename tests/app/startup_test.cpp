/*
 * Drives the application delegate through launch and shutdown and checks what each leaves behind:
 * the workers running, the XMP libraries started and ended, and the text on standard error. A test
 * adjusts the services or stored defaults of a Harness first, then builds the delegate and calls
 * applicationWillFinishLaunching before applicationDidFinishLaunching. A launch can fail in two
 * ways, by an XMP_Error thrown or by false returned, and both are covered. Further tests look at
 * malloc's heaps after a launch, at log lines posted from several threads and at the choices the
 * user can flip.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/job_processor.h"
#include "platform/dngsdk/dng_xmp_init.h"
#include "platform/os/operation_queue.h"
#include "platform/os/processor_count.h"
#include "platform/os/thread_budget.h"
#include "platform/xmp/xmp_error.h"
#include "tests/app/app_harness.h"

namespace {

TEST(StartupTest, WorkerCountFromOneByOneAndCores) {
    struct Case {
        bool oneByOne;
        std::function<int()> cores;
        std::vector<int32_t> workers;
    };
    // The path does not exist, so no core layout can be read from it; the launch must still end up
    // with one worker.
    auto unreadable = [] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        CPU_SET(0, &mask);
        return CountPhysicalCores("/nonexistent/cpu", mask);
    };
    // Ten cores give workers 1 to 10, unless images go one by one, which gives a single worker.
    // Counts of 0 and -4 are raised to 1, since a launch without workers would leave jobs lying in
    // the queue.
    const Case cases[] = {
        {true, [] { return 10; }, {1}},  {false, [] { return 10; }, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {false, unreadable, {1}},        {false, [] { return 0; }, {1}},
        {false, [] { return -4; }, {1}},
    };
    for (const Case& c : cases) {
        Harness h;
        // Stored before the launch, because the worker count is settled there and a later change
        // does not alter it.
        h.defaults.setBool("batchImagesOneByOne", c.oneByOne);
        AppServices s = h.services();
        s.physicalCoreCount = c.cores;
        h.app = std::make_unique<CountingAppDelegate>(s);
        h.app->applicationWillFinishLaunching();
        ASSERT_TRUE(h.app->applicationDidFinishLaunching());
        EXPECT_EQ(h.app->workerNumbers(), c.workers);
        EXPECT_EQ(h.app->workerCount(), static_cast<int32_t>(c.workers.size()));
        EXPECT_EQ(h.app->mBatchImagesOneByOneItem, c.oneByOne);
    }
    EXPECT_EQ(ComputeWorkerCount(true, 10), 1);
    EXPECT_EQ(ComputeWorkerCount(false, 10), 10);
    EXPECT_EQ(ComputeWorkerCount(false, 0), 1);
}

struct LibraryLog {
    std::vector<std::string> calls;
    LaunchLibraries libraries(bool failXmp = false, bool failDng = false, bool failDngEnd = false) {
        LaunchLibraries l;
        l.initializeXmpToolkit = [this, failXmp] {
            // Noted before the throw, so a start that fails is in the log as well.
            calls.push_back("xmp init");
            if (failXmp) throw XMP_Error(-3, "no XMP core");
        };
        l.terminateXmpToolkit = [this] { calls.push_back("xmp end"); };
        l.initializeDngXmp = [this, failDng](const char* name) {
            calls.push_back(std::string("dng init ") + name);
            if (failDng) throw XMP_Error(-9, "no DNG XMP");
        };
        l.terminateDngXmp = [this, failDngEnd] {
            calls.push_back("dng end");
            if (failDngEnd) throw XMP_Error(-1, "ending failed");
        };
        return l;
    }
};

// Only a layer that started is ended. When the DNG layer fails, the log has "xmp end" but no "dng
// end"; when the toolkit itself fails, nothing is ended at all.
TEST(StartupTest, XmpLibrariesStartInOrderAndEndInReverse) {
    struct Case {
        bool failXmp, failDng, failDngEnd;
        bool launches;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {false, false, false, true, {"xmp init", "dng init Zandrith Quillmark", "dng end", "xmp end"}},
        {false,
         false,
         true,
         true,  // the DNG layer's exception is swallowed
         {"xmp init", "dng init Zandrith Quillmark", "dng end", "xmp end"}},
        {true, false, false, false, {"xmp init"}},
        {false, true, false, false, {"xmp init", "dng init Zandrith Quillmark", "xmp end"}},
    };
    for (const Case& c : cases) {
        LibraryLog log;
        Harness h;
        AppServices s = h.services();
        s.libraries = log.libraries(c.failXmp, c.failDng, c.failDngEnd);
        h.app = std::make_unique<CountingAppDelegate>(s);
        bool threw = false;
        try {
            h.app->applicationWillFinishLaunching();
            EXPECT_TRUE(h.app->applicationDidFinishLaunching());
            EXPECT_EQ(h.app->workerCount(), 1);
        } catch (const XMP_Error& e) {
            threw = true;
            EXPECT_STRNE(e.GetErrMsg(), "");
            EXPECT_EQ(h.app->jobsInHand(), 0u);  // no queue objects exist
        }
        EXPECT_EQ(threw, !c.launches);
        h.app->applicationWillTerminate();
        h.app->applicationWillTerminate();  // a second shutdown ends nothing twice
        // Compared after both shutdowns, so a layer ended twice would show up as an extra entry.
        EXPECT_EQ(log.calls, c.calls);
    }
}

TEST(StartupTest, RealXmpLibrariesStartAndEnd) {
    Harness h;
    AppServices s = h.services();
    s.libraries = SystemLaunchLibraries();
    h.app = std::make_unique<CountingAppDelegate>(s);
    h.app->applicationWillFinishLaunching();
    // The name is already set before applicationDidFinishLaunching runs, so the libraries must be
    // started in the earlier step. Shutdown empties it again.
    EXPECT_EQ(DngXmpApplicationName(), "Zandrith Quillmark");
    EXPECT_TRUE(h.app->applicationDidFinishLaunching());
    h.app->applicationWillTerminate();
    EXPECT_EQ(DngXmpApplicationName(), "");
}

// Makes the launch take its failure path without having to exhaust any real resource.
class NoQueueObjects : public CountingAppDelegate {
public:
    using CountingAppDelegate::CountingAppDelegate;

protected:
    bool createQueueObjects() override { return false; }
};

TEST(StartupTest, MissingQueueObjectsAreAFatalErrorWithoutWorkers) {
    Harness h;
    NoQueueObjects app(h.services());
    app.applicationWillFinishLaunching();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(app.applicationDidFinishLaunching());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Fatal Error: Could not allocate threads for processing. Application will now "
              "exit.\n");
    EXPECT_EQ(app.workerCount(), 0);
    EXPECT_TRUE(app.workerNumbers().empty());
    app.applicationWillTerminate();
}

// A worker whose thread cannot start leaves the jobs to those that did; the
// launch fails only when none starts.
TEST(StartupTest, WorkersThatCannotStartLeaveTheJobsToTheOthers) {
    const struct {
        int starts;
        std::vector<int32_t> workers;
    } cases[] = {{4, {1, 2, 3, 4}}, {2, {1, 2}}, {1, {1}}, {0, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starts);
        Harness h;
        h.defaults.setBool("batchImagesOneByOne", false);
        h.app = std::make_unique<CountingAppDelegate>(h.services(4));
        h.app->applicationWillFinishLaunching();
        // The limit covers the launch alone and is set back before the first check, so a failed
        // ASSERT cannot leave it in force for later tests.
        SetOperationThreadStartLimitForTesting(c.starts);
        ::testing::internal::CaptureStderr();
        const bool launched = h.app->applicationDidFinishLaunching();
        const std::string err = ::testing::internal::GetCapturedStderr();
        SetOperationThreadStartLimitForTesting(-1);
        EXPECT_EQ(launched, !c.workers.empty());
        EXPECT_EQ(h.app->workerNumbers(), c.workers);
        EXPECT_EQ(h.app->workerCount(), int32_t(c.workers.size()));
        if (!launched) {
            EXPECT_EQ(err, "Fatal Error: Could not allocate threads for processing. Application will now exit.\n");
            // With no worker started, jobs added now would have nobody to run them.
            continue;
        }
        EXPECT_EQ(err, "");
        // Eight jobs are more than the workers in any case; with a limit of 1, worker 1 has to
        // finish all eight by itself.
        for (int i = 0; i < 8; ++i) h.app->addJobToProcessingQueue(MakeJob("j" + std::to_string(i) + ".CR2"));
        ASSERT_TRUE(h.runUntilIdle());
        size_t successes = 0;
        for (const LogLine& l : h.display.lines) successes += l.type == kLogTypeSuccess;
        EXPECT_EQ(successes, 8u);
    }
}

// Launches under a finite limit of the address space, then lets four
// threads allocate at once; ends the process with 0 when malloc then holds
// one heap, and says how many on standard error.
[[noreturn]] void LaunchUnderALimitAndAllocate() {
    constexpr int kThreads = 4;
    const rlimit limit{rlim_t(64) << 30, rlim_t(64) << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    Harness h;
    h.app = std::make_unique<CountingAppDelegate>(h.services());
    h.app->applicationWillFinishLaunching();
    // The main thread is the fifth party at both barriers. The first waits until every thread has
    // allocated; the second keeps the threads alive while the heaps are counted, since an arena
    // given back by a finished thread can be reused by the next, which would make the count too
    // low.
    std::barrier allocated(kThreads + 1), counted(kThreads + 1);
    std::vector<void*> blocks(kThreads, nullptr);  // seen from outside, so that no allocation is left out
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            blocks[size_t(i)] = std::malloc(64);
            allocated.arrive_and_wait();
            counted.arrive_and_wait();
            std::free(blocks[size_t(i)]);
        });
    allocated.arrive_and_wait();
    char* text = nullptr;
    size_t size = 0;
    FILE* info = open_memstream(&text, &size);
    if (!info || malloc_info(0, info) != 0) _exit(3);
    // The stream's text is complete and ends in a zero only once it is flushed or closed, so this
    // comes before the search.
    std::fclose(info);
    int heaps = 0;
    // Stepping one character past a match keeps strstr from finding the same heap again.
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
    std::free(text);
    counted.arrive_and_wait();
    for (std::thread& t : threads) t.join();
    std::fprintf(stderr, "%d heaps\n", heaps);
    std::fflush(stderr);
    // Leaves without running destructors or exit handlers, so the delegate's shutdown plays no
    // part in the status.
    _exit(heaps == 1 ? 0 : 1);
}

// Under a limit of the address space, where every malloc arena reserves
// 64 MiB of it, the launch makes every thread share one: threads that
// allocate at once after it leave one heap. In a process started afresh,
// which no thread has allocated in before the launch.
TEST(StartupUnderALimitTest, ThreadsThatAllocateShareOneHeap) {
#if defined(ZANDRITH_SANITIZED)
    GTEST_SKIP() << "the address sanitizer allocates without malloc's arenas";
#endif
    // This style runs the test binary again for the child. The fast style only forks, and the
    // child would inherit the malloc state left by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LaunchUnderALimitAndAllocate(), ::testing::ExitedWithCode(0), "heaps");
}

// The operations are never put on a queue; plain threads call postLogEvent on them directly. The
// 200 trailing letters make lines long enough for a mixed one to be noticed.
TEST(StartupTest, LinesFromFourWorkersArriveWholeAndInEachWorkersOrder) {
    Harness h;
    CountingAppDelegate& app = h.launch(1);
    std::vector<std::unique_ptr<JobProcessorOperation>> workers;
    for (int n = 1; n <= 4; ++n) {
        workers.push_back(JobProcessorOperation::initWithApp(&app));
        workers.back()->setThreadNumber(n);
    }
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back([&w] {
            for (int i = 0; i < 100; ++i)
                w->postLogEvent("[T" + std::to_string(w->threadNumber()) + "] line " + std::to_string(i) + " " +
                                    std::string(200, 'x') + "\n",
                                kLogTypeProgress);
        });
    for (auto& t : threads) t.join();
    // Posted lines reach the display through the main queue, so it is drained after the joins and
    // before counting.
    h.mainQueue.Drain();

    ASSERT_EQ(h.display.lines.size(), 400u);
    std::vector<int> next(5, 0);
    for (const LogLine& l : h.display.lines) {
        int worker = 0, index = 0;
        ASSERT_EQ(std::sscanf(l.text.c_str(), "[T%d] line %d", &worker, &index), 2) << l.text;
        EXPECT_EQ(index, next[worker]++);
        EXPECT_EQ(l.text, "[T" + std::to_string(worker) + "] line " + std::to_string(index) + " " +
                              std::string(200, 'x') + "\n");
        EXPECT_EQ(l.type, kLogTypeProgress);
    }
    EXPECT_EQ(next, (std::vector<int>{0, 100, 100, 100, 100}));
}

TEST(StartupTest, ProcessingChoicesFlipStoreAndReachTheFlag) {
    Harness h;
    h.defaults.setBool("reduceProcessorUse", true);
    CountingAppDelegate& app = h.launch(1);
    // The launch copies the stored choice into the global flag; each event then has to change
    // both.
    EXPECT_TRUE(gReduceProcessorUse.load());
    EXPECT_TRUE(app.mReduceProcessorUseItem);

    app.ReduceProcessorUseEvt();
    EXPECT_FALSE(gReduceProcessorUse.load());
    EXPECT_FALSE(h.defaults.boolForKey("reduceProcessorUse"));
    app.ReduceProcessorUseEvt();
    EXPECT_TRUE(gReduceProcessorUse.load());
    EXPECT_TRUE(h.defaults.boolForKey("reduceProcessorUse"));
    // The flag is global to the process and would otherwise stay true for the tests that follow.
    gReduceProcessorUse = false;

    EXPECT_TRUE(app.mBatchImagesOneByOneItem);
    app.BatchOneByOneEvt();
    EXPECT_FALSE(h.defaults.boolForKey("batchImagesOneByOne"));
    EXPECT_EQ(app.workerCount(), 1);  // counts from the next launch
    app.BatchOneByOneEvt();
    EXPECT_TRUE(h.defaults.boolForKey("batchImagesOneByOne"));
}

}  // namespace
