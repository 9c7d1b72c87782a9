// An application with its own main queue, notification centre and display,
// scripted stages and quiet platform services, for the queue, worker and
// start-up tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_delegate.h"
#include "tests/app/scripted_engine.h"

struct LogLine {
    int32_t type;
    std::string text;
    bool operator==(const LogLine& o) const { return type == o.type && text == o.text; }
};
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << "(" << l.type << ", \"" << l.text << "\")";
}

// Runs on the draining thread only.
class RecordingDisplay : public StatusDisplay {
public:
    void showStatus(const StatusDisplayState& state) override { statuses.push_back(state); }
    void showLogLine(const std::string& line, int32_t type) override { lines.push_back({type, line}); }
    void showResultLine(const std::string& line, int32_t type) override {
        results.push_back({type, line});
        showLogLine(line, type);
    }
    void showAlert(const AlertSheet& alert) override { alerts.push_back(alert); }
    void showNotice(const std::string& text) override { notices.push_back(text); }
    std::vector<StatusDisplayState> statuses;
    std::vector<LogLine> lines;
    std::vector<LogLine> results;  // each job's one result line, also in `lines`
    std::vector<AlertSheet> alerts;
    std::vector<std::string> notices;
};

// Counts every unit a job credits, by job, and the order of taking.
class CountingAppDelegate : public AppDelegate {
public:
    using AppDelegate::AppDelegate;

    void updateProcessingJobTaskStatus(int32_t units, uint64_t generation) override {
        {
            std::lock_guard<std::mutex> lock(mCountLock);
            mUnitsCredited += units;
        }
        AppDelegate::updateProcessingJobTaskStatus(units, generation);
    }
    int64_t unitsCredited() {
        std::lock_guard<std::mutex> lock(mCountLock);
        return mUnitsCredited;
    }
    std::vector<std::string> takenInputs() {
        std::lock_guard<std::mutex> lock(mCountLock);
        return mTaken;
    }
    // Runs on the worker each time a job asks whether it ran beside others
    // and it did (set before the launch).
    std::function<void()> ranBesideOthersSaid;
    bool ranBesideOthers(uint64_t ticket) override {
        const bool beside = AppDelegate::ranBesideOthers(ticket);
        if (beside && ranBesideOthersSaid) ranBesideOthersSaid();
        return beside;
    }

protected:
    void jobTaken(const ZandrithProcessingJob& job) override {
        std::lock_guard<std::mutex> lock(mCountLock);
        mTaken.push_back(job.mInputFileName.GetFullName().utf8_string());
    }

private:
    std::mutex mCountLock;
    int64_t mUnitsCredited = 0;
    std::vector<std::string> mTaken;
};

inline LaunchLibraries NoLibraries() {
    LaunchLibraries l;
    l.initializeXmpToolkit = [] {};
    l.terminateXmpToolkit = [] {};
    l.initializeDngXmp = [](const char*) {};
    l.terminateDngXmp = [] {};
    return l;
}

inline ZandrithProcessingJob* MakeJob(const std::string& name, const ZandrithConversionOptionsObject& options = {}) {
    auto* job = new ZandrithProcessingJob;
    job->mOptions = options;
    job->mInputFileName = wxFileName(wxString::FromUTF8("/tmp/zandrith-jobs/" + name));
    job->mOutputFileName = wxFileName(wxString::FromUTF8("/tmp/zandrith-jobs"), job->mInputFileName.GetName() + ".dng");
    return job;
}

struct Harness {
    MainQueue mainQueue;
    NotificationCenter center;
    RecordingDisplay display;
    ScriptedEngine engine;
    EngineSeam seam;
    QuietWorkerPlatform quiet;
    WorkerPlatform platform;
    UserDefaults defaults{std::string()};  // in memory
    RunLimits limits;
    std::unique_ptr<CountingAppDelegate> app;

    explicit Harness(StageScript script = StageScript()) : engine(std::move(script)) {
        seam = engine.seam();
        platform = quiet.platform();
    }

    AppServices services(int cores = 1) {
        AppServices s;
        s.mainQueue = &mainQueue;
        s.notificationCenter = &center;
        s.display = &display;
        s.defaults = &defaults;
        s.engine = &seam;
        s.workerPlatform = &platform;
        s.libraries = NoLibraries();
        s.physicalCoreCount = [cores] { return cores; };
        // Nothing limits the run unless a test says so.
        s.runLimits = [this] { return limits; };
        return s;
    }

    // Both launch steps with the given number of workers.
    CountingAppDelegate& launch(int workers = 1) {
        defaults.setBool("batchImagesOneByOne", workers == 1);
        app = std::make_unique<CountingAppDelegate>(services(workers));
        app->applicationWillFinishLaunching();
        EXPECT_TRUE(app->applicationDidFinishLaunching());
        return *app;
    }

    // Drains the main queue until every job in hand has ended.
    bool runUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            mainQueue.Drain();
            if (app->jobsInHand() == 0) {
                mainQueue.Drain();
                return true;
            }
            mainQueue.WaitForBlocks(20);
        }
        return false;
    }

    // Drains until the predicate holds.
    template <class Predicate>
    bool drainUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            mainQueue.Drain();
            if (done()) return true;
            mainQueue.WaitForBlocks(20);
        }
        return false;
    }

    ~Harness() {
        if (app) app->applicationWillTerminate();
        mainQueue.Drain();
    }
};

// A gate a scripted stage waits at until the test opens it.
class Gate {
public:
    void reached() {
        std::unique_lock<std::mutex> lock(mLock);
        mReached = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mOpen; });
    }
    bool waitReached(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, limit, [this] { return mReached; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mReached = false;
    bool mOpen = false;
};
