/*
 * Checks the job queue's counters, status text and cancel handling at two levels. Some tests
 * launch the app without workers and take, credit and finish jobs by hand, so every count follows
 * from explicit calls. The others launch real workers on scripted stages and use blocking hooks to
 * hold a worker at a known point while the test cancels, queues or reads the display. Worker
 * output reaches the display through the main queue, so it has to be drained or run until idle
 * before the results are read.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "app/job_processor.h"
#include "tests/app/app_harness.h"

namespace {

// A stage hook that stops at every call until the test lets it go on.
class Stepper {
public:
    // Takes a ticket number and blocks until that many releases have been given. Because both
    // sides count, a release that comes before its arrival is not lost: the later call finds
    // mReleases already high enough and passes straight through.
    void arrive() {
        std::unique_lock<std::mutex> lock(mLock);
        const int me = ++mArrivals;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mReleases >= me; });
    }
    // Gives up after 30 seconds and returns false, so a worker that never reaches its stage fails
    // the test instead of hanging it.
    bool waitArrivals(int n) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mArrivals >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mLock);
        ++mReleases;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    // Both are guarded by mLock and only grow. The call with ticket n may go on once mReleases is
    // at least n.
    int mArrivals = 0, mReleases = 0;
};

// Folds a status into one comparable string: "?" stands for an indeterminate bar, otherwise the
// percentage follows the text, as in "Processing image 1 of 3... 50". The idle and canceling texts
// are returned bare, so tests that care about their bar check those fields separately.
std::string Shown(const StatusDisplayState& s) {
    if (s.statusText == "Idle" || s.statusText == "Canceling...") return s.statusText;
    return s.statusText + (s.indeterminate ? " ?" : " " + std::to_string(s.percent));
}

// Launch step 1 only: the queue exists, no worker takes from it; the test
// plays the worker.
struct ManualQueue : Harness {
    ManualQueue() {
        app = std::make_unique<CountingAppDelegate>(services());
        app->applicationWillFinishLaunching();
    }
    // Calls the notification handler directly, since no worker is there to trigger it, and reads
    // the newest status it produced.
    std::string refresh() {
        app->jobProcessorStatusNotification(Notification());
        return Shown(display.statuses.back());
    }
};

TEST(QueueTest, OneJobCreditedUnitByUnit) {
    ManualQueue q;
    q.app->addJobToProcessingQueue(MakeJob("a.CR2"));
    EXPECT_EQ(q.refresh(), "Processing image 1 of 1... ?");
    EXPECT_TRUE(q.display.statuses.back().cancelEnabled);
    // The caller owns the job once it is taken from the queue, which is why the test deletes it at
    // the end.
    ZandrithProcessingJob* job = q.app->removeJobFromProcessingQueue();
    ASSERT_NE(job, nullptr);
    std::vector<int> percents;
    for (int unit = 0; unit < 12; ++unit) {
        q.app->updateProcessingJobTaskStatus(1, job->mGeneration);
        q.refresh();
        percents.push_back(q.display.statuses.back().percent);
        EXPECT_EQ(q.display.statuses.back().statusText, "Processing image 1 of 1...");
    }
    // Twelfths rounded to the nearest whole: 1/12 is 8.33 and gives 8, 2/12 is 16.67 and gives 17.
    EXPECT_EQ(percents, (std::vector<int>{8, 17, 25, 33, 42, 50, 58, 67, 75, 83, 92, 100}));
    // Credited units alone do not finish a job: at 100 percent the text still says image 1 of 1,
    // and only this call brings the display to Idle.
    q.app->updateProcessingJobStatus(job->mGeneration);
    delete job;
    EXPECT_EQ(q.refresh(), "Idle");
    EXPECT_FALSE(q.display.statuses.back().cancelEnabled);
    EXPECT_EQ(q.app->jobsInHand(), 0u);
}

TEST(QueueTest, ThreeJobsQueuedAtOnce) {
    ManualQueue q;
    for (const char* name : {"a.CR2", "b.CR2", "c.CR2"}) q.app->addJobToProcessingQueue(MakeJob(name));
    EXPECT_EQ(q.app->totalProcessingJobs(), 3u);
    EXPECT_EQ(q.refresh(), "Processing image 1 of 3... ?");

    std::vector<ZandrithProcessingJob*> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(q.app->removeJobFromProcessingQueue());
    EXPECT_EQ(jobs[0]->mInputFileName.GetFullName(), "a.CR2");
    EXPECT_EQ(jobs[2]->mInputFileName.GetFullName(), "c.CR2");
    // Three jobs make 3 * 12 = 36 units in one shared pool, so a single job may be credited with
    // 18 and the bar shows 50. The image number moves separately, with each finished job.
    q.app->updateProcessingJobTaskStatus(18, jobs[0]->mGeneration);  // half of 36
    EXPECT_EQ(q.refresh(), "Processing image 1 of 3... 50");
    q.app->updateProcessingJobStatus(jobs[0]->mGeneration);
    EXPECT_EQ(q.refresh(), "Processing image 2 of 3... 50");
    q.app->updateProcessingJobTaskStatus(18, jobs[1]->mGeneration);
    q.app->updateProcessingJobStatus(jobs[1]->mGeneration);
    EXPECT_EQ(q.refresh(), "Processing image 3 of 3... 100");
    q.app->updateProcessingJobStatus(jobs[2]->mGeneration);
    for (auto* j : jobs) delete j;

    int32_t percent = -1, completed = -1, total = -1;
    q.app->getProcessingStats(&percent, &completed, &total);
    // Finishing the last job empties the counters, so the stats read zero and not 100 percent with
    // three completed.
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(q.app->totalProcessingJobs(), 0u);
    EXPECT_EQ(q.refresh(), "Idle");
}

TEST(QueueTest, NoJobIsIdleAtZero) {
    ManualQueue q;
    int32_t percent = -1, completed = -1, total = -1;
    q.app->getProcessingStats(&percent, &completed, &total);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(q.refresh(), "Idle");
    EXPECT_FALSE(q.display.statuses.back().indeterminate);
    EXPECT_EQ(q.display.statuses.back().percent, 0);
}

TEST(QueueTest, CancelDeletesTheQueuedAndEndsTheRunningJob) {
    Gate gate;
    StageScript script;
    script.hook = [&](const std::string& stage, const std::string&) {
        if (stage == "DemosaicRawImage") gate.reached();
    };
    // Declared after the gate, so it is destroyed first: the hook holds a reference to the gate
    // and must not outlive it.
    Harness h(script);
    CountingAppDelegate& app = h.launch(1);
    for (const char* name : {"a.CR2", "b.CR2", "c.CR2"}) app.addJobToProcessingQueue(MakeJob(name));
    ASSERT_TRUE(gate.waitReached());
    app.cancelProcessing();
    EXPECT_EQ(Shown(h.display.statuses.back()), "Canceling...");
    EXPECT_TRUE(h.display.statuses.back().indeterminate);
    EXPECT_FALSE(h.display.statuses.back().cancelEnabled);
    EXPECT_EQ(app.jobsInHand(), 1u);  // the running one
    gate.open();
    ASSERT_TRUE(h.runUntilIdle());

    EXPECT_EQ(h.display.lines, (std::vector<LogLine>{
                                   {kLogTypeProgress, "[T1] a.CR2: Loading RAW image...\n"},
                                   {kLogTypeProgress, "[T1] a.CR2: RAW processing...\n"},
                                   {kLogTypeCanceled, "[T1] a.CR2: Canceled.\n"},
                               }));
    // The running stage is allowed to finish, but no later stage starts, and b and c never reach
    // the engine.
    EXPECT_EQ(h.engine.callNames(), (std::vector<std::string>{"LoadRawImage", "DemosaicRawImage"}));
    int32_t percent = -1, completed = -1, total = -1;
    app.getProcessingStats(&percent, &completed, &total);
    // The bitwise or is zero only if all three values are zero.
    EXPECT_EQ(percent | completed | total, 0);
    EXPECT_EQ(Shown(h.display.statuses.back()), "Idle");
}

TEST(QueueTest, AJobQueuedAfterACancelKeepsItsOwnProgress) {
    Gate gate;
    Stepper stepper;
    StageScript script;
    script.hook = [&](const std::string& stage, const std::string& input) {
        if (input == "a.CR2" && stage == "DemosaicRawImage") gate.reached();
        if (input == "d.CR2") stepper.arrive();
    };
    Harness h(script);
    CountingAppDelegate& app = h.launch(1);
    app.addJobToProcessingQueue(MakeJob("a.CR2"));
    ASSERT_TRUE(gate.waitReached());
    app.cancelProcessing();
    ZandrithConversionOptionsObject lensApplied;
    lensApplied.mLensCorrectionsType = 1;  // one stage for each of the 12 units
    app.addJobToProcessingQueue(MakeJob("d.CR2", lensApplied));
    gate.open();  // a now ends with its cancel line and all its units

    // At every stage of d, the display as the worker left it.
    std::vector<std::string> seen;
    for (int stage = 1; stage <= 12; ++stage) {
        ASSERT_TRUE(stepper.waitArrivals(stage));
        // The worker is blocked inside its stage here, so draining shows exactly what it had
        // posted up to this point and nothing can be added meanwhile.
        h.mainQueue.Drain();
        seen.push_back(Shown(h.display.statuses.back()));
        // Looks through the whole history, so even a brief Idle between the end of a and the start
        // of d would fail.
        for (const StatusDisplayState& s : h.display.statuses) EXPECT_NE(s.statusText, "Idle");
        stepper.release();
    }
    ASSERT_TRUE(h.runUntilIdle());
    const std::string p = "Processing image 1 of 1... ";
    // The first "?" shows that a's leftover units did not move d's bar. The steps are uneven
    // because the gamma step credits two units (33 to 50), the output conversion starts with no
    // credit since the previous call (83 twice), and the saving unit is credited before the write
    // begins (100).
    EXPECT_EQ(seen, (std::vector<std::string>{p + "?", p + "8", p + "17", p + "25", p + "33", p + "50", p + "58",
                                              p + "67", p + "75", p + "83", p + "83", p + "100"}));
    EXPECT_EQ(Shown(h.display.statuses.back()), "Idle");
    EXPECT_EQ(h.display.lines.back().text.find("[T1] d.CR2: Success."), 0u);
}

TEST(QueueTest, StopWithEveryWorkerIdleEndsThemAll) {
    Harness h;
    CountingAppDelegate& app = h.launch(3);
    EXPECT_EQ(app.workerNumbers(), (std::vector<int32_t>{1, 2, 3}));
    app.stopProcessingUI();
    app.stopProcessing();
    EXPECT_TRUE(app.workerNumbers().empty());
    EXPECT_EQ(app.totalProcessingJobs(), 0u);
}

// Four producers, many jobs, instant stages: every job is taken exactly
// once, each producer's jobs in its order, and the counters end at zero.
class QueueStressTest : public ::testing::TestWithParam<int> {};

TEST_P(QueueStressTest, FourProducersThousandJobs) {
    constexpr int kProducers = 4, kPerProducer = 250;
    Harness h;
    CountingAppDelegate& app = h.launch(GetParam());
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                app.addJobToProcessingQueue(MakeJob("p" + std::to_string(p) + "_" + std::to_string(i) + ".CR2"));
        });
    // All producers must be done before waiting for idle, as the queue could run empty for a
    // moment while jobs are still being added.
    for (auto& t : producers) t.join();
    ASSERT_TRUE(h.runUntilIdle(std::chrono::seconds(120)));

    const std::vector<std::string> taken = app.takenInputs();
    ASSERT_EQ(taken.size(), static_cast<size_t>(kProducers * kPerProducer));
    std::vector<int> next(kProducers, 0);
    for (const std::string& name : taken) {
        // Names look like "p2_17.CR2": the producer is the single digit at index 1, so kProducers
        // must stay at ten or below, and stoi stops at the dot.
        const int p = name[1] - '0';
        const int i = std::stoi(name.substr(3));
        EXPECT_EQ(i, next[p]) << name;  // in order, none twice, none skipped
        next[p] = i + 1;
    }
    size_t successes = 0;
    for (const LogLine& l : h.display.lines) successes += l.type == kLogTypeSuccess;
    EXPECT_EQ(successes, taken.size());
    EXPECT_EQ(app.unitsCredited(), static_cast<int64_t>(12 * taken.size()));
    int32_t percent = -1, completed = -1, total = -1;
    app.getProcessingStats(&percent, &completed, &total);
    EXPECT_EQ(percent | completed | total, 0);
    EXPECT_EQ(app.jobsInHand(), 0u);
    EXPECT_EQ(app.jobsQueuedInTotal(), taken.size());
}

// One worker, fewer workers than the four producers, and more.
INSTANTIATE_TEST_SUITE_P(Workers, QueueStressTest, ::testing::Values(1, 2, 8));

}  // namespace
