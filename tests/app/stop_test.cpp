// A stop at each point of a file's way through a retry alone: "a.CR2" runs
// out of memory beside "b.CR2" and is tried again alone. Wherever the stop
// finds it, each file ends with one closing line, no worker waits for ever
// and the run comes back to nothing in hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "app/job_processor.h"
#include "tests/app/app_harness.h"

namespace {

using namespace std::chrono_literals;

// The job the worker thread took last, and which take of that file it was.
thread_local std::string tTaken;
thread_local int tTake = 0;

class StopApp : public CountingAppDelegate {
public:
    using CountingAppDelegate::CountingAppDelegate;

    // On the worker, before the job is queued again to be tried alone.
    std::function<void()> beforeQueuedAgain;
    void retryJobAlone(ZandrithProcessingJob* job) override {
        if (beforeQueuedAgain) beforeQueuedAgain();
        CountingAppDelegate::retryJobAlone(job);
    }

protected:
    void jobTaken(const ZandrithProcessingJob& job) override {
        CountingAppDelegate::jobTaken(job);
        tTaken = job.mInputFileName.GetFullName().utf8_string();
        tTake = ++mTakes[tTaken];  // under the queue's lock
    }

private:
    std::map<std::string, int> mTakes;
};

// Where the stop finds a.
enum class Point {
    kFailing,         // its first try failing for memory beside b
    kBeforeQueued,    // its retry said, not yet queued again
    kQueued,          // queued again, no worker free to take it
    kWaitingForRoom,  // taken again, waiting for b to end; c waits behind it
    kTaken,           // taken again, before the job starts
    kTriedAlone,      // being tried alone, b done
};

int Count(const std::vector<LogLine>& lines, int32_t type, const std::string& text) {
    return int(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) {
        return l.type == type && l.text.find(text) != std::string::npos;
    }));
}

// Success, Canceled and the error code's line: what ends a file.
int ClosingLines(const std::vector<LogLine>& lines, const std::string& file) {
    return Count(lines, kLogTypeSuccess, file + ": ") + Count(lines, kLogTypeCanceled, file + ": ") +
           Count(lines, kLogTypeError, file + ": ERROR:");
}

const char kRetryLine[] = "a.CR2: memory ran out beside the other files converting; it is tried again alone";

struct RetryRun {
    Harness h;
    StopApp* app = nullptr;
    Point point;
    std::string failAt;  // a's first try's stage that runs out of memory
    Gate at;             // holds a where the stop finds it
    Gate bHeld;          // b's load, until the test lets it go
    std::mutex lock;
    std::condition_variable changed;
    bool bLoaded = false;
    std::set<std::string> waiting;  // files that went to wait for room
    std::atomic<int> aLoads{0};
    // The flags a's first worker and b's run by: false once a stop reaches them.
    std::atomic<const std::atomic<bool>*> aGoesOn{nullptr}, bGoesOn{nullptr};

    RetryRun(Point p, int workers, std::string failStage = "DemosaicRawImage")
        : point(p), failAt(std::move(failStage)) {
        h.engine.script().hook = [this](const std::string& stage, const std::string& input) { onStage(stage, input); };
        const auto load = h.seam.LoadRawImage;
        h.seam.LoadRawImage = [this, load](const wxString& path, RawImageContext& context, auto&&... rest) {
            if (tTaken == "b.CR2") bGoesOn = context.mContinue;
            return load(path, context, rest...);
        };
        // a's first try runs out of memory at `failAt`.
        const auto demosaic = h.seam.DemosaicRawImage;
        h.seam.DemosaicRawImage = [this, demosaic](RawImageContext& context, int32_t method) {
            const StatusCode s = demosaic(context, method);
            if (tTaken != "a.CR2" || tTake != 1) return s;
            aGoesOn = context.mContinue;
            return failAt == "DemosaicRawImage" ? StatusCode(kStatusOutOfMemory) : s;
        };
        const auto save = h.seam.BuildAndWriteDng;
        h.seam.BuildAndWriteDng = [this, save](auto&&... arguments) {
            const StatusCode s = save(arguments...);
            const bool fails = tTaken == "a.CR2" && tTake == 1 && failAt == "BuildAndWriteDng";
            return fails ? StatusCode(kStatusOutOfMemory) : s;
        };
        const auto create = h.platform.createPowerAssertion;
        h.platform.createPowerAssertion = [this, create](const char* type, int level, const char* name, uint32_t* id) {
            if (tTaken == "a.CR2" && tTake == 2) hold(Point::kTaken);
            return create(type, level, name, id);
        };
        // Released once the job is queued again.
        const auto release = h.platform.releasePowerAssertion;
        h.platform.releasePowerAssertion = [this, release](uint32_t id) {
            if (tTaken == "a.CR2" && tTake == 1) hold(Point::kQueued);
            release(id);
        };
        h.defaults.setBool("batchImagesOneByOne", false);
        auto owned = std::make_unique<StopApp>(h.services(workers));
        app = owned.get();
        h.app = std::move(owned);
        app->beforeQueuedAgain = [this] { hold(Point::kBeforeQueued); };
        // Only a wake ends a wait for room within the test.
        app->admissionForTesting().setLookAgainForTesting(std::chrono::hours(1));
        app->admissionForTesting().setWaitHookForTesting([this] {
            std::lock_guard<std::mutex> l(lock);
            waiting.insert(tTaken);
            changed.notify_all();
        });
        app->applicationWillFinishLaunching();
        EXPECT_TRUE(app->applicationDidFinishLaunching());
    }

    void onStage(const std::string& stage, const std::string& input) {
        if (input == "b.CR2" && stage == "LoadRawImage") {
            {
                std::lock_guard<std::mutex> l(lock);
                bLoaded = true;
                changed.notify_all();
            }
            bHeld.reached();
        } else if (input == "a.CR2" && stage == "LoadRawImage") {
            ++aLoads;
        } else if (input == "a.CR2" && stage == failAt && tTake == 1) {
            // b runs beside a when a fails.
            std::unique_lock<std::mutex> l(lock);
            changed.wait_for(l, 30s, [&] { return bLoaded; });
            l.unlock();
            hold(Point::kFailing);
        } else if (input == "a.CR2" && stage == "DemosaicRawImage" && tTake == 2) {
            hold(Point::kTriedAlone);
        }
    }

    // Whatever a failed check left waiting goes on, so the workers end.
    ~RetryRun() {
        at.open();
        bHeld.open();
        // The workers end before the gates and hooks they use go.
        if (h.app) h.app->applicationWillTerminate();
    }

    void hold(Point p) {
        if (p == point) at.reached();
    }

    bool waitingForRoom(const std::set<std::string>& files) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, 30s, [&] {
            return std::all_of(files.begin(), files.end(), [&](const std::string& f) { return waiting.count(f); });
        });
    }

    // As the command line waits: woken only by what the workers post.
    bool untilNothingInHand(std::chrono::seconds bound = 60s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            h.mainQueue.Drain();
            if (app->jobsInHand() == 0) {
                h.mainQueue.Drain();
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            h.mainQueue.WaitForBlocks(int(left.count()));
        }
    }
};

TEST(StopTest, AStopAtEachPointOfARetryEndsEveryFileWithOneLine) {
    enum class Stop { kWindow, kCommandLine };
    struct Case {
        const char* name;
        Point point;
        Stop stop;
        // At its save a has no progress left to credit; its stop still has its line.
        const char* failAt = "DemosaicRawImage";
    };
    const Case cases[] = {
        {"failing beside b, window", Point::kFailing, Stop::kWindow},
        {"failing beside b, command line", Point::kFailing, Stop::kCommandLine},
        {"retry said, not queued, window", Point::kBeforeQueued, Stop::kWindow},
        {"retry said, not queued, command line", Point::kBeforeQueued, Stop::kCommandLine},
        {"queued to be tried alone, window", Point::kQueued, Stop::kWindow},
        {"queued to be tried alone, command line", Point::kQueued, Stop::kCommandLine},
        {"waiting for room, window", Point::kWaitingForRoom, Stop::kWindow},
        {"waiting for room, command line", Point::kWaitingForRoom, Stop::kCommandLine},
        {"taken, not started, window", Point::kTaken, Stop::kWindow},
        {"taken, not started, command line", Point::kTaken, Stop::kCommandLine},
        {"tried alone, window", Point::kTriedAlone, Stop::kWindow},
        {"tried alone, command line", Point::kTriedAlone, Stop::kCommandLine},
        {"failed at its save, retry said, not queued", Point::kBeforeQueued, Stop::kWindow, "BuildAndWriteDng"},
        {"failed at its save, queued to be tried alone", Point::kQueued, Stop::kCommandLine, "BuildAndWriteDng"},
    };
    // Each case on its own: a failed check ends only its case.
    auto stopAt = [](const Case& c) {
        // Two workers: none is free to take a while b runs. A third takes c.
        const bool withC = c.point == Point::kWaitingForRoom;
        // d, queued behind, is still queued when the stop comes where both
        // workers hold on: dropped, never started.
        const bool withD = !withC && c.point != Point::kTriedAlone;
        RetryRun run(c.point, withC ? 3 : 2, c.failAt);
        StopApp& app = *run.app;
        const std::vector<LogLine>& lines = run.h.display.lines;
        app.addJobToProcessingQueue(MakeJob("a.CR2"));
        app.addJobToProcessingQueue(MakeJob("b.CR2"));
        if (withD) app.addJobToProcessingQueue(MakeJob("d.CR2"));

        if (c.point == Point::kWaitingForRoom) {
            // a waits for b to end; c, queued after, waits for a.
            ASSERT_TRUE(run.waitingForRoom({"a.CR2"}));
            app.addJobToProcessingQueue(MakeJob("c.CR2"));
            ASSERT_TRUE(run.waitingForRoom({"c.CR2"}));
        } else if (c.point == Point::kTriedAlone) {
            ASSERT_TRUE(run.h.drainUntil([&] { return Count(lines, kLogTypeInfo, kRetryLine) == 1; }));
            run.bHeld.open();
            ASSERT_TRUE(run.at.waitReached());
        } else {
            ASSERT_TRUE(run.at.waitReached());
        }

        if (c.stop == Stop::kCommandLine) {
            // The relay's stop, then the main thread's.
            app.cancelJobs(true);
            app.cancelProcessing();
        } else {
            app.cancelProcessing();
        }
        // a, and b unless it is done, held where they are, stay in hand to
        // end with their line.
        if (!withC) {
            EXPECT_EQ(app.jobsInHand(), c.point == Point::kTriedAlone ? 1u : 2u);
        }
        run.at.open();

        // a and c end while b still holds on: the stop, not b, ends their wait.
        ASSERT_TRUE(run.h.drainUntil(
            [&] { return ClosingLines(lines, "a.CR2") > 0 && (!withC || ClosingLines(lines, "c.CR2") > 0); }, 20s))
            << "a or c still waits after the stop";
        run.bHeld.open();
        ASSERT_TRUE(run.untilNothingInHand()) << "the run hangs";

        EXPECT_EQ(ClosingLines(lines, "a.CR2"), 1);
        EXPECT_EQ(Count(lines, kLogTypeCanceled, "a.CR2: Canceled."), 1);
        EXPECT_EQ(ClosingLines(lines, "b.CR2"), 1);
        EXPECT_EQ(Count(lines, c.point == Point::kTriedAlone ? kLogTypeSuccess : kLogTypeCanceled, "b.CR2: "), 1);
        EXPECT_EQ(ClosingLines(lines, "c.CR2"), withC ? 1 : 0);
        EXPECT_EQ(Count(lines, kLogTypeCanceled, "c.CR2: Canceled."), withC ? 1 : 0);
        EXPECT_EQ(Count(lines, kLogTypeProgress, "d.CR2") + Count(lines, kLogTypeCanceled, "d.CR2"), 0);
        const std::vector<std::string> taken = app.takenInputs();
        EXPECT_EQ(std::count(taken.begin(), taken.end(), "d.CR2"), 0);
        // A file failing as the stop came is not tried again.
        EXPECT_EQ(Count(lines, kLogTypeInfo, kRetryLine), c.point == Point::kFailing ? 0 : 1);
        EXPECT_EQ(Count(lines, kLogTypeError, ""), 0);
        // Stopped before its retry loaded anything, a is loaded once.
        EXPECT_EQ(run.aLoads.load(), c.point == Point::kTriedAlone ? 2 : 1);
        EXPECT_EQ(app.jobsInHand(), 0u);
        EXPECT_EQ(app.totalProcessingJobs(), 0u);
        // The last file's status comes just after it left the hand.
        EXPECT_TRUE(run.h.drainUntil([&] { return run.h.display.statuses.back().statusText == "Idle"; }, 5s));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stopAt(c);
    }
}

// The final stop (the workers cancelled and joined) as a's worker queues it
// again: the stop ends, and a is not left in hand.
TEST(StopTest, TheFinalStopAsAFileIsQueuedAgainEndsWithNothingInHand) {
    RetryRun run(Point::kBeforeQueued, 2);
    StopApp& app = *run.app;
    app.addJobToProcessingQueue(MakeJob("a.CR2"));
    app.addJobToProcessingQueue(MakeJob("b.CR2"));
    ASSERT_TRUE(run.at.waitReached());
    auto stopped = std::async(std::launch::async, [&] { app.stopProcessing(); });
    // Before the stop is waited for, whatever a failed check left.
    struct Open {
        RetryRun& run;
        ~Open() {
            run.at.open();
            run.bHeld.open();
        }
    } open{run};
    // a's worker queues a once the stop has cancelled both workers: neither
    // takes a job after.
    for (const std::atomic<bool>* goesOn : {run.aGoesOn.load(), run.bGoesOn.load()}) {
        ASSERT_NE(goesOn, nullptr);
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (goesOn->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(goesOn->load());
    }
    run.at.open();
    run.bHeld.open();
    if (stopped.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "the final stop hangs\n");
        std::_Exit(1);
    }
    EXPECT_TRUE(app.workerNumbers().empty());
    EXPECT_EQ(app.jobsInHand(), 0u);
}

// A file handed over after the run stopped for good is neither run nor
// counted, and nothing is shown of it.
TEST(StopTest, AFileQueuedAfterTheFinalStopIsNotRun) {
    Harness h;
    CountingAppDelegate& app = h.launch(2);
    app.cancelJobs(true);
    app.stopProcessingUI();
    app.addJobToProcessingQueue(MakeJob("late.CR2"));
    EXPECT_EQ(app.jobsInHand(), 0u);
    EXPECT_EQ(app.jobsQueuedInTotal(), 1u);
    ASSERT_TRUE(h.runUntilIdle());
    app.stopProcessing();  // every worker joined: none is still to take it
    h.mainQueue.Drain();
    EXPECT_TRUE(h.engine.calls().empty());
    EXPECT_TRUE(h.display.lines.empty());
    EXPECT_EQ(h.display.statuses.back().statusText, "Canceling...");
}

}  // namespace
