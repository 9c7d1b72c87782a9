// One file at a time, the next file loads while the one before is in its
// stages: what the run says and converts stays as without it, a Cancel or
// Stop finds the file loading ahead wherever it is, and without room for
// both files nothing loads ahead.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/job_sizing.h"
#include "platform/os/thread_budget.h"
#include "tests/app/app_harness.h"

namespace {

using namespace std::chrono_literals;

// `cached`: what the pool keeps, which a give-back would return.
CountingAppDelegate& LaunchOneByOne(Harness& h, bool loadAhead, uint64_t cached = 0) {
    h.defaults.setBool("batchImagesOneByOne", true);
    AppServices services = h.services(1);
    services.loadAhead = loadAhead;
    if (cached > 0) services.ownFigures = [cached] { return OwnFigures{OwnUse{cached, cached}, cached}; };
    h.app = std::make_unique<CountingAppDelegate>(services);
    h.app->applicationWillFinishLaunching();
    EXPECT_TRUE(h.app->applicationDidFinishLaunching());
    return *h.app;
}

// Which loads have begun and ended, and the files waited for; a deadlock
// guard bounds every wait, which a sound run never meets.
struct Loads {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> begun, ended;
    bool queued = false;  // every file of the run is in the queue

    // a's load waits for the others to be queued, as a folder's files are
    // before the first converts.
    void allQueued() {
        std::lock_guard<std::mutex> l(lock);
        queued = true;
        changed.notify_all();
    }
    bool waitQueued() {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, 20s, [&] { return queued; });
    }

    void mark(std::set<std::string>& into, const std::string& input) {
        std::lock_guard<std::mutex> l(lock);
        into.insert(input);
        changed.notify_all();
    }
    bool waitBegun(const std::string& input) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, 20s, [&] { return begun.count(input) > 0; });
    }
    bool waitEnded(const std::string& input) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, 20s, [&] { return ended.count(input) > 0; });
    }
    bool hasBegun(const std::string& input) {
        std::lock_guard<std::mutex> l(lock);
        return begun.count(input) > 0;
    }
};

// Lines of any type that hold the text.
int Count(const std::vector<LogLine>& lines, const std::string& text) {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const LogLine& l) { return l.text.find(text) != std::string::npos; }));
}

// Until the job's flag is cleared (a Cancel or Stop reached it).
bool WaitForStop(const RawImageContext& c) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (c.mContinue && c.mContinue->load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The file whose job runs on this thread: a job's steps run on one thread.
thread_local std::string tInput;

struct RunOutcome {
    std::vector<LogLine> lines;
    std::vector<std::string> loadOrder;  // inputs, in the order their loads began
    int64_t units = 0;
    int32_t mostAtOnce = 0;
    bool overlapped = false;  // b's load began while a was in its stages
};

// The three files a, b and c converted one at a time under the script.
// With `awaitOverlap`, a's stages wait for b's load to have ended.
// `setUpThrows`: the job whose set-up (its power assertion, the n-th made)
// throws, as an allocation there would; b's counts as its load for the wait.
RunOutcome RunThree(const StageScript& script, bool loadAhead, bool awaitOverlap, const RunLimits& limits = {},
                    uint64_t cached = 0, int setUpThrows = 0) {
    Harness h(script);
    h.limits = limits;
    Loads loads;
    RunOutcome outcome;
    std::atomic<int> setUps{0};
    h.quiet.onCreate = [&] {
        if (++setUps != setUpThrows) return;
        loads.mark(loads.begun, "b.CR3");
        loads.mark(loads.ended, "b.CR3");
        throw std::runtime_error("set-up failed");
    };
    const auto load = h.seam.LoadRawImage;
    h.seam.LoadRawImage = [&, load](const wxString& path, RawImageContext& c, auto&&... rest) {
        const std::string input = wxFileName(path).GetFullName().utf8_string();
        tInput = input;
        {
            std::lock_guard<std::mutex> l(loads.lock);
            outcome.loadOrder.push_back(input);
        }
        loads.mark(loads.begun, input);
        EXPECT_TRUE(loads.waitQueued());
        const StatusCode status = load(path, c, rest...);
        loads.mark(loads.ended, input);
        return status;
    };
    // a's colour noise reduction: a stage after b's load begins that every
    // case where a has its stages reaches.
    const auto colour = h.seam.ColorNoiseReduction;
    h.seam.ColorNoiseReduction = [&, colour](RawImageContext& c, float strength, float radius) {
        if (tInput == "a.CR3") {
            if (awaitOverlap) {
                EXPECT_TRUE(loads.waitEnded("b.CR3"));
            }
            outcome.overlapped = loads.hasBegun("b.CR3");
        }
        return colour(c, strength, radius);
    };
    CountingAppDelegate& app = LaunchOneByOne(h, loadAhead, cached);
    for (const char* name : {"a.CR3", "b.CR3", "c.CR3"}) app.addJobToProcessingQueue(MakeJob(name));
    loads.allQueued();
    EXPECT_TRUE(h.runUntilIdle());
    outcome.lines = h.display.lines;
    // The seconds a file took vary from run to run.
    for (LogLine& line : outcome.lines)
        if (const size_t at = line.text.find("s total)."); at != std::string::npos)
            line.text.replace(line.text.rfind('(', at), at - line.text.rfind('(', at), "(T");
    outcome.units = app.unitsCredited();
    outcome.mostAtOnce = app.mostJobsAtOnce();
    return outcome;
}

// Every line in its order and every unit as without the load ahead, for
// files that convert and files that fail before, at and after their load.
TEST(LoadAheadTest, SaysAndCreditsWhatTheRunSaysWithoutIt) {
    struct Case {
        const char* name;
        const char* only;  // the file the results are for
        std::vector<std::pair<std::string, StatusCode>> results;
        std::vector<std::string> notes;
        bool causeNoted;
        bool overlaps;  // b loads during a's stages
        int bLoads;     // how often b's load runs with the load ahead
        int setUpThrows = 0;
    };
    const Case cases[] = {
        {"every file converts", "", {}, {"no white balance in the file: neutral used"}, false, true, 1},
        {"the next file is refused at its load",
         "b.CR3",
         {{"LoadRawImage", kStatusUnsupportedModel}},
         {"its picture is 10 x 10 pixels"},
         true,
         true,
         1},
        {"the next file's raw data is damaged", "b.CR3", {{"LoadRawImage", kStatusLjpegBadData}}, {}, false, true, 1},
        // Short of memory beside a, b is loaded again in its turn: it then
        // fails as it would have alone.
        {"the next file's load runs out of memory",
         "b.CR3",
         {{"LoadRawImage", kStatusOutOfMemory}},
         {},
         false,
         true,
         2},
        {"the next file's save fails", "b.CR3", {{"BuildAndWriteDng", kStatusOutputWriteFailed}}, {}, false, true, 1},
        // What escapes b's set-up ahead is said in b's turn, after a's line.
        {"the next file's set-up throws", "", {}, {}, false, true, 0, 2},
        // Its room given back all the same: c, alone, is not tried again.
        {"the next file's set-up throws, the one after runs out of memory in its stages",
         "c.CR3",
         {{"ColorNoiseReduction", kStatusOutOfMemory}},
         {},
         false,
         true,
         0,
         2},
        // Its turn come, b's stages run alone: a failure for memory there is
        // not tried again.
        {"the next file runs out of memory in its stages",
         "b.CR3",
         {{"ColorNoiseReduction", kStatusOutOfMemory}},
         {},
         false,
         true,
         1},
        // a ends before its stages: nothing loads beside it.
        {"the file before fails at its load", "a.CR3", {{"LoadRawImage", kStatusLjpegBadData}}, {}, false, false, 1},
        {"the file before fails in its stages",
         "a.CR3",
         {{"ColorNoiseReduction", kStatusOutOfMemory}},
         {},
         false,
         true,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StageScript script;
        script.onlyInput = c.only;
        for (const auto& [stage, status] : c.results) script.results[stage] = status;
        script.loadNotes = c.notes;
        script.loadCauseNoted = c.causeNoted;
        const RunOutcome without = RunThree(script, false, false, {}, 0, c.setUpThrows);
        const RunOutcome with = RunThree(script, true, c.overlaps, {}, 0, c.setUpThrows);
        EXPECT_EQ(with.lines, without.lines);
        EXPECT_EQ(with.units, without.units);
        EXPECT_EQ(with.overlapped, c.overlaps);
        EXPECT_FALSE(without.overlapped);
        EXPECT_EQ(std::count(with.loadOrder.begin(), with.loadOrder.end(), "b.CR3"), c.bLoads);
        EXPECT_EQ(std::count(with.loadOrder.begin(), with.loadOrder.end(), "c.CR3"), 1);
        // c loads during b's stages wherever b gets to them.
        EXPECT_EQ(with.mostAtOnce, 2);
    }
}

// Room for one file and not two (memory, address space, processes or
// descriptors): nothing loads ahead, and the run says what it says without
// the load ahead; with room for both, b loads ahead.
TEST(LoadAheadTest, WaitsItsTurnWhereTheRoomHoldsOneFile) {
    StageScript script;
    script.probe = [](const std::string&) {
        RawFileProbe probe;
        probe.cr3 = true;
        probe.sensorWidth = 8352;
        probe.sensorHeight = 5586;
        return probe;
    };
    const JobNeed largest = LargestNeed(std::max(GetThreadBudget(), 1), DefaultStackBytes());
    const JobNeed file = NeedOfFile(true, false, 8352, 5586, std::max(GetThreadBudget(), 1), DefaultStackBytes());
    const uint64_t tasks = TasksOfJob(std::max(GetThreadBudget(), 1));
    struct Case {
        const char* name;
        uint64_t memoryRoom, addressSpaceRoom;
        uint64_t processRoom = kNoLimit, descriptorRoom = kNoLimit;
        bool overlaps = false;
        uint64_t cached = 0;  // what the pool keeps: no room until given back
    };
    const Case cases[] = {
        {"memory for one", largest.memory + file.memory / 2, kNoLimit},
        {"address space for one", kNoLimit, largest.addressSpace + file.addressSpace / 2},
        {"memory for both, just", largest.memory + file.memory, kNoLimit, kNoLimit, kNoLimit, true},
        {"memory for both, one byte short", largest.memory + file.memory - 1, kNoLimit},
        {"memory for one, the pool keeping some", largest.memory + file.memory / 2, kNoLimit, kNoLimit, kNoLimit, false,
         file.memory},
        // Each file's tasks and descriptors, as the workers are sized by.
        {"processes for one", kNoLimit, kNoLimit, tasks * 3 / 2},
        {"processes for both", kNoLimit, kNoLimit, tasks * 2, kNoLimit, true},
        {"descriptors for one", kNoLimit, kNoLimit, kNoLimit, kDescriptorsPerJob * 2 - 1},
        {"descriptors for both", kNoLimit, kNoLimit, kNoLimit, kDescriptorsPerJob * 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunLimits limits;
        limits.memoryRoom = c.memoryRoom;
        limits.addressSpaceRoom = c.addressSpaceRoom;
        limits.processRoom = c.processRoom;
        limits.processLimit = c.processRoom;
        limits.processBound = ProcessBound::kUserLimit;
        limits.descriptorRoom = c.descriptorRoom;
        limits.descriptorLimit = c.descriptorRoom;
        const RunOutcome without = RunThree(script, false, false, limits, c.cached);
        const RunOutcome with = RunThree(script, true, c.overlaps, limits, c.cached);
        EXPECT_EQ(with.lines, without.lines);
        EXPECT_EQ(with.overlapped, c.overlaps);
        EXPECT_EQ(with.mostAtOnce, c.overlaps ? 2 : 1);
        const std::vector<std::string> inOrder = {"a.CR3", "b.CR3", "c.CR3"};
        EXPECT_EQ(with.loadOrder, inOrder);
    }
}

// A Cancel or Stop while b loads ahead (its load running, or done and
// waiting for a to end) or once b has its turn: a load ahead stops at its
// flag, a file whose turn has not come ends unsaid and is counted with the
// queued files dropped, one in its stages ends "Canceled.".
TEST(LoadAheadTest, StopOrCancelFindsTheFileLoadingAhead) {
    enum class Where { kLoading, kWaitingItsTurn, kInItsStages };
    enum class Event { kCancel, kStop };
    struct Case {
        const char* name;
        Where where;
        Event event;
    };
    const Case cases[] = {
        {"cancel, loading", Where::kLoading, Event::kCancel},
        {"cancel, waiting its turn", Where::kWaitingItsTurn, Event::kCancel},
        {"cancel, in its stages", Where::kInItsStages, Event::kCancel},
        {"stop, loading", Where::kLoading, Event::kStop},
        {"stop, waiting its turn", Where::kWaitingItsTurn, Event::kStop},
        {"stop, in its stages", Where::kInItsStages, Event::kStop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Loads loads;
        std::atomic<bool> bStopped{false};
        const auto load = h.seam.LoadRawImage;
        h.seam.LoadRawImage = [&, load](const wxString& path, RawImageContext& ctx, auto&&... rest) {
            const std::string input = wxFileName(path).GetFullName().utf8_string();
            tInput = input;
            loads.mark(loads.begun, input);
            EXPECT_TRUE(loads.waitQueued());
            StatusCode status = load(path, ctx, rest...);
            // A decoder held until the stop reaches it, which then ends it.
            if (input == "b.CR3" && c.where == Where::kLoading) {
                bStopped = WaitForStop(ctx);
                status = kStatusCanceled;
            }
            loads.mark(loads.ended, input);
            return status;
        };
        // a is held in its sharpening (after the demosaic, where b's load
        // starts), b in its demosaic; each until the stop reaches it.
        const auto sharpen = h.seam.SharpenImage;
        h.seam.SharpenImage = [&, sharpen](RawImageContext& ctx, int32_t level, uint32_t iso) {
            const StatusCode status = sharpen(ctx, level, iso);
            if (c.where != Where::kInItsStages && tInput == "a.CR3") {
                EXPECT_TRUE(WaitForStop(ctx));
            }
            return status;
        };
        const auto demosaic = h.seam.DemosaicRawImage;
        h.seam.DemosaicRawImage = [&, demosaic](RawImageContext& ctx, int32_t method) {
            const StatusCode status = demosaic(ctx, method);
            if (c.where == Where::kInItsStages && tInput == "b.CR3") bStopped = WaitForStop(ctx);
            return status;
        };
        CountingAppDelegate& app = LaunchOneByOne(h, true);
        ZandrithConversionOptionsObject sharpening;
        sharpening.mSharpeningLevel = 3;
        for (const char* name : {"a.CR3", "b.CR3", "c.CR3"}) app.addJobToProcessingQueue(MakeJob(name, sharpening));
        loads.allQueued();
        // Where b is: loading (held at its flag), done (a held), or in its
        // demosaic (a saved; c waits for b's stages).
        ASSERT_TRUE(loads.waitBegun("b.CR3"));
        if (c.where == Where::kWaitingItsTurn) {
            ASSERT_TRUE(loads.waitEnded("b.CR3"));
        }
        if (c.where == Where::kInItsStages) {
            ASSERT_TRUE(h.drainUntil([&] { return Count(h.display.lines, "b.CR3: RAW processing") > 0; }));
        }
        uint64_t dropped = 0;
        if (c.event == Event::kCancel) {
            dropped = app.cancelProcessing();
            EXPECT_TRUE(h.runUntilIdle());
        } else {
            app.stopProcessing();
            h.mainQueue.Drain();
            EXPECT_EQ(app.jobsInHand(), 0u);
        }
        // b's thread has ended its load (a file dropped unsaid may still be
        // ending when the run is idle).
        EXPECT_TRUE(loads.waitEnded("b.CR3"));
        const std::vector<LogLine>& lines = h.display.lines;
        if (c.where == Where::kInItsStages) {
            EXPECT_EQ(Count(lines, "a.CR3: Success."), 1);
            EXPECT_EQ(Count(lines, "b.CR3: Canceled."), 1);
            EXPECT_TRUE(bStopped.load());
            if (c.event == Event::kCancel) {
                EXPECT_EQ(dropped, 1u);  // c, queued
            }
        } else {
            EXPECT_EQ(Count(lines, "a.CR3: Canceled."), 1);
            // b had not begun as far as anyone was told.
            EXPECT_EQ(Count(lines, "b.CR3"), 0);
            if (c.where == Where::kLoading) {
                EXPECT_TRUE(bStopped.load());
            }
            if (c.event == Event::kCancel) {
                EXPECT_EQ(dropped, 2u);  // b, loaded ahead, and c
            }
        }
        EXPECT_EQ(Count(lines, "c.CR3"), 0);
        EXPECT_FALSE(loads.hasBegun("c.CR3"));
        // After a cancel the run goes on: a file queued now converts.
        if (c.event == Event::kCancel) {
            app.addJobToProcessingQueue(MakeJob("d.CR3"));
            EXPECT_TRUE(h.runUntilIdle());
            EXPECT_EQ(Count(h.display.lines, "d.CR3: Success."), 1);
        }
    }
}

// A Cancel counts each file it drops once, and none of them converts after
// it: b short of memory beside a goes back to the queue, where a Cancel
// before its turn drops it and one after it does not count it again; a
// second Cancel counts only the files of its own run.
TEST(LoadAheadTest, ACancelCountsEachFileItDropsOnce) {
    // One Cancel: the files queued for it, the file held in its stages (in
    // its sharpening) and the one held in its load until the Cancel reaches
    // them, and what the Cancel drops and leaves said.
    struct Round {
        std::vector<std::string> files;
        std::string inStages, loading;
        // The load that has ended when the Cancel comes (b's, short of
        // memory, waiting for a's end).
        std::string loaded;
        // The files in hand as the Cancel comes: b back in the queue is
        // not yet ended.
        uint64_t inHand;
        uint64_t dropped;
        std::vector<std::string> converted;
        std::string canceled;
        std::vector<std::string> unsaid;
    };
    struct Case {
        const char* name;
        std::set<std::string> shortOnce;  // whose first load runs out of memory
        std::vector<Round> rounds;
    };
    const Case cases[] = {
        {"b back in the queue before its turn",
         {"b.CR3"},
         {{{"a.CR3", "b.CR3", "c.CR3", "d.CR3"},
           "a.CR3",
           "",
           "b.CR3",
           4,
           3,
           {},
           "a.CR3",
           {"b.CR3", "c.CR3", "d.CR3"}}}},
        {"b back in the queue, loaded again in its turn",
         {"b.CR3"},
         {{{"a.CR3", "b.CR3", "c.CR3", "d.CR3"}, "b.CR3", "c.CR3", "", 3, 2, {"a.CR3"}, "b.CR3", {"c.CR3", "d.CR3"}}}},
        {"a second Cancel",
         {},
         {{{"a.CR3", "b.CR3", "c.CR3"}, "a.CR3", "", "b.CR3", 3, 2, {}, "a.CR3", {"b.CR3", "c.CR3"}},
          {{"d.CR3", "e.CR3", "f.CR3"}, "d.CR3", "e.CR3", "", 3, 2, {}, "d.CR3", {"e.CR3", "f.CR3"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Loads loads;
        std::mutex roundLock;
        const Round* round = nullptr;
        auto current = [&] {
            std::lock_guard<std::mutex> l(roundLock);
            return round;
        };
        std::set<std::string> shortOnce = c.shortOnce;
        const auto load = h.seam.LoadRawImage;
        h.seam.LoadRawImage = [&, load](const wxString& path, RawImageContext& ctx, auto&&... rest) {
            const std::string input = wxFileName(path).GetFullName().utf8_string();
            tInput = input;
            loads.mark(loads.begun, input);
            EXPECT_TRUE(loads.waitQueued());
            StatusCode status = load(path, ctx, rest...);
            {
                std::lock_guard<std::mutex> l(loads.lock);
                if (shortOnce.erase(input) > 0) status = kStatusOutOfMemory;
            }
            if (input == current()->loading) {
                EXPECT_TRUE(WaitForStop(ctx));
                status = kStatusCanceled;
            }
            loads.mark(loads.ended, input);
            return status;
        };
        const auto sharpen = h.seam.SharpenImage;
        h.seam.SharpenImage = [&, sharpen](RawImageContext& ctx, int32_t level, uint32_t iso) {
            const StatusCode status = sharpen(ctx, level, iso);
            if (tInput == current()->inStages) {
                loads.mark(loads.begun, "stages of " + tInput);
                EXPECT_TRUE(WaitForStop(ctx));
            }
            return status;
        };
        CountingAppDelegate& app = LaunchOneByOne(h, true);
        ZandrithConversionOptionsObject sharpening;
        sharpening.mSharpeningLevel = 3;
        for (const Round& r : c.rounds) {
            {
                std::lock_guard<std::mutex> l(roundLock);
                round = &r;
            }
            {
                std::lock_guard<std::mutex> l(loads.lock);
                loads.queued = false;
            }
            const size_t before = h.display.lines.size();
            for (const std::string& name : r.files) app.addJobToProcessingQueue(MakeJob(name, sharpening));
            loads.allQueued();
            ASSERT_TRUE(loads.waitBegun("stages of " + r.inStages));
            if (!r.loading.empty()) {
                ASSERT_TRUE(loads.waitBegun(r.loading));
            }
            if (!r.loaded.empty()) {
                ASSERT_TRUE(loads.waitEnded(r.loaded));
            }
            EXPECT_EQ(app.jobsInHand(), r.inHand);
            EXPECT_EQ(app.cancelProcessing(), r.dropped);
            EXPECT_TRUE(h.runUntilIdle());
            const std::vector<LogLine> lines(h.display.lines.begin() + long(before), h.display.lines.end());
            for (const std::string& name : r.converted) EXPECT_EQ(Count(lines, name + ": Success."), 1) << name;
            EXPECT_EQ(Count(lines, r.canceled + ": Canceled."), 1);
            for (const std::string& name : r.unsaid) EXPECT_EQ(Count(lines, name), 0) << name;
        }
        // The run goes on, with nothing in hand: a file queued now converts.
        app.addJobToProcessingQueue(MakeJob("z.CR3"));
        EXPECT_TRUE(h.runUntilIdle());
        EXPECT_EQ(Count(h.display.lines, "z.CR3: Success."), 1);
        for (const Round& r : c.rounds)
            for (const std::string& name : r.unsaid) EXPECT_EQ(Count(h.display.lines, name), 0) << name;
    }
}

// The room holds the file loading ahead and the one in its stages, and so
// on down the run: the next file is taken ahead only where it fits beside
// the one before, whose need counts as long as it runs, and a Cancel that
// comes between the look at the next file and its taking leaves the room as
// it was.
TEST(LoadAheadTest, TheRoomCountsEachFileTakenAhead) {
    const int threads = std::max(GetThreadBudget(), 1);
    const JobNeed small = NeedOfFile(true, false, 2000, 1334, threads, DefaultStackBytes());
    const JobNeed big = NeedOfFile(true, false, 6000, 4000, threads, DefaultStackBytes());
    const JobNeed largest = LargestNeed(threads, DefaultStackBytes());
    // Under the largest sensor's need every file is read for its size.
    ASSERT_LT(small.memory + big.memory, largest.memory);
    struct Case {
        const char* name;
        std::set<std::string> big;  // the others are small
        uint64_t memoryRoom;
        bool cancelAtTheLook;  // at b's, while a is in its stages
        // Files queued after the first ones have ended.
        std::vector<std::string> after;
        // Each file whose next file is taken by its stages (its colour
        // noise reduction), and whether it is.
        std::vector<std::pair<std::string, bool>> nextTaken;
    };
    const Case cases[] = {
        {"room for a and b, and for b and c", {}, small.memory * 2, false, {}, {{"a.CR3", true}, {"b.CR3", true}}},
        {"room for a and b, not for b and c",
         {"b.CR3", "c.CR3"},
         small.memory + big.memory,
         false,
         {},
         {{"a.CR3", true}, {"b.CR3", false}}},
        {"a Cancel between the look at b and its taking",
         {},
         small.memory * 2,
         true,
         {"d.CR3", "e.CR3"},
         {{"d.CR3", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StageScript script;
        CountingAppDelegate* app = nullptr;
        std::atomic<bool> cancelPending{c.cancelAtTheLook};
        std::atomic<uint64_t> dropped{0};
        script.probe = [&](const std::string& input) {
            RawFileProbe probe;
            probe.cr3 = true;
            probe.sensorWidth = c.big.count(input) ? 6000 : 2000;
            probe.sensorHeight = c.big.count(input) ? 4000 : 1334;
            if (input == "b.CR3" && cancelPending.exchange(false)) dropped = app->cancelJobs();
            return probe;
        };
        Harness h(script);
        h.limits.memoryRoom = c.memoryRoom;
        Loads loads;
        std::mutex takenLock;
        std::map<std::string, std::vector<std::string>> takenBy;  // by each file's stages
        const auto load = h.seam.LoadRawImage;
        h.seam.LoadRawImage = [&, load](const wxString& path, RawImageContext& ctx, auto&&... rest) {
            tInput = wxFileName(path).GetFullName().utf8_string();
            EXPECT_TRUE(loads.waitQueued());
            return load(path, ctx, rest...);
        };
        const auto colour = h.seam.ColorNoiseReduction;
        h.seam.ColorNoiseReduction = [&, colour](RawImageContext& ctx, float strength, float radius) {
            std::lock_guard<std::mutex> l(takenLock);
            takenBy[tInput] = app->takenInputs();
            return colour(ctx, strength, radius);
        };
        app = &LaunchOneByOne(h, true);
        for (const char* name : {"a.CR3", "b.CR3", "c.CR3"}) app->addJobToProcessingQueue(MakeJob(name));
        loads.allQueued();
        EXPECT_TRUE(h.runUntilIdle());
        if (c.cancelAtTheLook) {
            EXPECT_EQ(dropped.load(), 2u);  // b and c
            EXPECT_EQ(Count(h.display.lines, "a.CR3: Canceled."), 1);
        }
        for (const std::string& name : c.after) app->addJobToProcessingQueue(MakeJob(name));
        EXPECT_TRUE(h.runUntilIdle());
        const std::vector<std::string> files = [&] {
            std::vector<std::string> all = c.cancelAtTheLook ? std::vector<std::string>{"a.CR3"}
                                                             : std::vector<std::string>{"a.CR3", "b.CR3", "c.CR3"};
            all.insert(all.end(), c.after.begin(), c.after.end());
            return all;
        }();
        for (const auto& [file, taken] : c.nextTaken) {
            SCOPED_TRACE(file);
            const auto at = std::find(files.begin(), files.end(), file);
            ASSERT_NE(at + 1, files.end());
            std::lock_guard<std::mutex> l(takenLock);
            const std::vector<std::string>& seen = takenBy[file];
            EXPECT_EQ(std::find(seen.begin(), seen.end(), *(at + 1)) != seen.end(), taken);
        }
        for (const std::string& name : files) {
            if (name == "a.CR3" && c.cancelAtTheLook) continue;
            EXPECT_EQ(Count(h.display.lines, name + ": Success."), 1) << name;
        }
    }
}

// The file loaded ahead says the time of its own work: its wait for its turn
// (here a's stages held for 1.5 s once b's load has ended) is left out.
TEST(LoadAheadTest, TheFileLoadedAheadTimesItsOwnWork) {
    Harness h;
    Loads loads;
    const auto load = h.seam.LoadRawImage;
    h.seam.LoadRawImage = [&, load](const wxString& path, RawImageContext& ctx, auto&&... rest) {
        const std::string input = wxFileName(path).GetFullName().utf8_string();
        tInput = input;
        EXPECT_TRUE(loads.waitQueued());
        const StatusCode status = load(path, ctx, rest...);
        loads.mark(loads.ended, input);
        return status;
    };
    const auto colour = h.seam.ColorNoiseReduction;
    h.seam.ColorNoiseReduction = [&, colour](RawImageContext& ctx, float strength, float radius) {
        if (tInput == "a.CR3") {
            EXPECT_TRUE(loads.waitEnded("b.CR3"));
            std::this_thread::sleep_for(1500ms);
        }
        return colour(ctx, strength, radius);
    };
    CountingAppDelegate& app = LaunchOneByOne(h, true);
    for (const char* name : {"a.CR3", "b.CR3"}) app.addJobToProcessingQueue(MakeJob(name));
    loads.allQueued();
    EXPECT_TRUE(h.runUntilIdle());
    auto seconds = [&](const std::string& input) {
        for (const LogLine& line : h.display.lines)
            if (line.text.find(input + ": Success.") != std::string::npos) {
                const size_t at = line.text.rfind('(');
                return at == std::string::npos ? -1.0 : std::atof(line.text.c_str() + at + 1);
            }
        return -1.0;
    };
    EXPECT_GE(seconds("a.CR3"), 1.5);
    EXPECT_GE(seconds("b.CR3"), 0.0);
    EXPECT_LT(seconds("b.CR3"), 1.0);
}

// A file whose thread to load ahead cannot start (no task left: the
// processes a limit allows) waits in the queue for its turn, with the room
// it was given back: each file then converts in its turn, and the next is
// still looked at for the load ahead (memory for the largest file and one
// of these). In a process of its own, which drops root to be held to the
// limit.
TEST(LoadAheadTest, AFileWhoseThreadCannotStartWaitsItsTurn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        StageScript script;
        script.probe = [](const std::string&) {
            RawFileProbe probe;
            probe.cr3 = true;
            probe.sensorWidth = 8352;
            probe.sensorHeight = 5586;
            return probe;
        };
        const int threads = std::max(GetThreadBudget(), 1);
        const JobNeed largest = LargestNeed(threads, DefaultStackBytes());
        const JobNeed file = NeedOfFile(true, false, 8352, 5586, threads, DefaultStackBytes());
        Harness h(script);
        h.limits.memoryRoom = largest.memory + file.memory;
        Loads loads;
        const auto load = h.seam.LoadRawImage;
        h.seam.LoadRawImage = [&, load](const wxString& path, RawImageContext& ctx, auto&&... rest) {
            if (!loads.waitQueued()) _exit(2);
            return load(path, ctx, rest...);
        };
        // From a's demosaic on, no thread starts.
        std::atomic<bool> held{false};
        const auto demosaic = h.seam.DemosaicRawImage;
        h.seam.DemosaicRawImage = [&, demosaic](RawImageContext& ctx, int32_t method) {
            if (!held.exchange(true)) {
                const rlimit none{1, 1};
                if (setrlimit(RLIMIT_NPROC, &none) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
            }
            return demosaic(ctx, method);
        };
        CountingAppDelegate& app = LaunchOneByOne(h, true);
        for (const char* name : {"a.CR3", "b.CR3", "c.CR3"}) app.addJobToProcessingQueue(MakeJob(name));
        loads.allQueued();
        if (!h.runUntilIdle(std::chrono::seconds(20))) _exit(4);
        for (const char* name : {"a.CR3", "b.CR3", "c.CR3"})
            if (Count(h.display.lines, std::string(name) + ": Success.") != 1) _exit(5);
        // b taken ahead and given back, then c the same way during b's stages.
        const std::vector<std::string> taken = app.takenInputs();
        if (std::count(taken.begin(), taken.end(), "c.CR3") != 2) _exit(6);
        _exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
