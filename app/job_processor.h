// The worker: takes one job at a time from the queue, drives it through the
// stages in their fixed order, reports progress units and log lines to the
// main queue, applies the post-save steps and deletes the job.
#pragma once

#include <wx/strconv.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/operation_queue.h"

class MainQueue;
class NotificationCenter;
struct EngineSeam;
struct WorkerPlatform;
struct ZandrithProcessingJob;
struct RawImageContext;

// LogMessageType values.
inline constexpr int32_t kLogTypeProgress = 0;
inline constexpr int32_t kLogTypeSuccess = 1;
inline constexpr int32_t kLogTypeInfo = 2;  // what loading skipped or assumed
inline constexpr int32_t kLogTypeError = 3;
inline constexpr int32_t kLogTypeCanceled = 4;

// Notification names and the log notification's user-info keys.
inline constexpr char kJobProcessorStatusNotification[] = "JobProcessorStatusNotification";
inline constexpr char kJobProcessorLogNotification[] = "JobProcessorLogNotification";
inline constexpr char kLogMessage[] = "LogMessage";
inline constexpr char kLogMessageType[] = "LogMessageType";
// With a result line: the job's stage times, when its stages were timed, one
// line each "[Tn] NAME: time of STAGE: S.SSS s\n" in the order they ran.
inline constexpr char kLogStageTimes[] = "LogStageTimes";
// Set (1) on a job's result line: the one line that ends it, a success, an
// error or a cancel. A job dropped from the queue by a Cancel has none.
inline constexpr char kLogResultLine[] = "LogResultLine";

inline constexpr char kPowerAssertionName[] = "Zandrith Quillmark processing images.";

// What a worker needs of the application that starts it: the queue it takes
// jobs from, the counters it credits, where it posts, and what it runs on.
// The application object implements it.
class WorkerHost {
public:
    // Waits for a signal; null when woken without a job.
    virtual ZandrithProcessingJob* removeJobFromProcessingQueue() = 0;
    virtual void updateProcessingJobTaskStatus(int32_t units, uint64_t generation) = 0;
    virtual void updateProcessingJobStatus(uint64_t generation) = 0;
    virtual bool isCurrentGeneration(uint64_t generation) = 0;
    // Whether jobs other than the caller's are queued, and running, and
    // whether a job keeps the pages it frees for those queued.
    struct OtherJobs {
        bool queued = false;
        bool running = false;
        bool keepPagesForQueued = false;
    };
    virtual OtherJobs otherJobs() { return {}; }
    // Whether the process ends once no job is left (see AppServices).
    virtual bool endsWithLastJob() { return false; }
    // Waits until the job may start beside the jobs running (or `stop`
    // holds). Its ticket, for the two calls after; or why it is not
    // converted at all (its need over all the room it could have).
    struct Admission {
        uint64_t ticket = 0;
        std::string refusal;
    };
    virtual Admission admitJob(const ZandrithProcessingJob&, const std::function<bool()>& /*stop*/) { return {}; }
    // Whether another job ran beside the ticket's since it started.
    virtual bool ranBesideOthers(uint64_t /*ticket*/) { return false; }
    virtual void jobEnded(uint64_t /*ticket*/) {}
    // Queues the job again, ahead of the others, to be tried alone.
    virtual void retryJobAlone(ZandrithProcessingJob* job) = 0;
    // The next queued job, to be loaded while the caller's job is in its
    // stages: where files go one at a time and its need fits beside the
    // caller's now, taken from the queue with a ticket of its own; else
    // none. A Cancel or Stop still counts it among the queued jobs it drops
    // until it begins.
    struct JobAhead {
        ZandrithProcessingJob* job = nullptr;
        uint64_t ticket = 0;
    };
    virtual JobAhead takeJobToLoadAhead() { return {}; }
    // The job taken ahead begins, as the one before it has ended: false
    // when a Cancel or Stop dropped it meanwhile (it then ends unsaid).
    virtual bool beginJobLoadedAhead(const ZandrithProcessingJob& /*job*/) { return true; }
    // The job taken ahead goes back to the front of the queue as it was
    // (deleted where a Cancel or Stop dropped it); its ticket is ended first.
    virtual void returnJobLoadedAhead(ZandrithProcessingJob* job) = 0;
    virtual MainQueue& mainQueue() = 0;
    virtual NotificationCenter& notificationCenter() = 0;
    virtual const EngineSeam& engine() const = 0;
    virtual const WorkerPlatform& workerPlatform() const = 0;

protected:
    ~WorkerHost() = default;
};

class JobProcessorOperation : public Operation {
public:
    // A worker of the application: mContinueJob true, mThreadNumber 0.
    static std::unique_ptr<JobProcessorOperation> initWithApp(WorkerHost* app);

    void setThreadNumber(int32_t number) { mThreadNumber = number; }
    int32_t threadNumber() const { return mThreadNumber; }

    // The job in hand, and the one loading ahead of its turn, stop before
    // their next step; a running step finishes.
    void cancelCurrentJob();
    void cancel() override;

    // Both post to the main queue and return at once.
    void postStatusUpdateEvent();
    void postLogEvent(const std::string& line, int32_t type, const std::string& stageTimes = std::string(),
                      bool result = false);

    // The worker loop: until cancelled, wait for a job and run it.
    void main() override;

private:
    explicit JobProcessorOperation(WorkerHost* app) : appDelegate(app) {}

    // A job taken while the one before it is in its stages, run on a thread
    // of its own; what it says waits for its turn.
    struct Ahead;
    // Runs the job (`ahead`: taken ahead, on its own thread); returns the
    // job it took ahead in turn, whose turn comes once it returns.
    std::unique_ptr<Ahead> runJob(ZandrithProcessingJob* job, Ahead* ahead);
    std::unique_ptr<Ahead> startAhead();
    // Gives the job its turn, or has it go back to the queue, and waits
    // for its thread to end.
    void endAhead(Ahead& ahead, bool turn);

    std::atomic<bool> mContinueJob{true};
    int32_t mThreadNumber = 0;
    std::atomic<bool> mRanAJob{false};
    WorkerHost* appDelegate;  // not owned
    // The continue flags of the jobs taken ahead.
    std::mutex mAheadLock;
    std::vector<std::atomic<bool>*> mAheadFlags;
};
