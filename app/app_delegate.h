// The application object: start-up and shutdown, the job queue with its lock,
// semaphore and workers, the four progress counters and the status display.
#pragma once

#include <wx/string.h>

#include <wx/filename.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "app/conversion_options.h"
#include "app/settings_keys.h"
#include "app/status_display.h"
#include "app/engine_seam.h"
#include "app/job_processor.h"
#include "app/job_sizing.h"
#include "app/processing_job.h"
#include "app/worker_platform.h"
#include "platform/os/main_queue.h"
#include "platform/os/notification_center.h"
#include "platform/os/operation_queue.h"
#include "platform/os/semaphore.h"
#include "platform/os/serial_lock_queue.h"
#include "platform/os/user_defaults.h"

// Progress units of one job.
inline constexpr uint64_t kTasksPerJob = 12;

inline constexpr char kApplicationName[] = "Zandrith Quillmark";
inline constexpr char kJobDataLockQueueLabel[] = "org.zandrith.quillmark.jobqueue";

// The process-wide libraries that launch step 1 starts and shutdown ends.
struct LaunchLibraries {
    std::function<void()> initializeXmpToolkit;  // may throw XMP_Error
    std::function<void()> terminateXmpToolkit;
    std::function<void(const char* applicationName)> initializeDngXmp;  // may throw XMP_Error
    std::function<void()> terminateDngXmp;
};
const LaunchLibraries& SystemLaunchLibraries();

// What the application runs on; the defaults are the real ones.
// What the process holds, and what of it the pool caches.
struct OwnFigures {
    OwnUse own;
    uint64_t cached = 0;
};

struct AppServices {
    MainQueue* mainQueue = &MainQueue::Main();
    NotificationCenter* notificationCenter = &NotificationCenter::Default();
    StatusDisplay* display = nullptr;  // none: nothing is shown
    UserDefaults* defaults = nullptr;  // none: the user's settings file
    const EngineSeam* engine = &EngineFunctions();
    const WorkerPlatform* workerPlatform = &SystemWorkerPlatform();
    LaunchLibraries libraries = SystemLaunchLibraries();
    std::function<int()> physicalCoreCount;  // none: the machine's
    // What the run may have of memory, processes and descriptors; none:
    // the system's limits (platform/os/memory_limits.h), read at launch and
    // their memory part again before each file starts.
    std::function<RunLimits()> runLimits;
    // What the process holds and caches, before each file starts; none:
    // its own figures where the system's limits are read, else nothing.
    std::function<RoomNow()> held;
    // Where `held` is not set: the process's own figures, read in place of
    // /proc and the pool's (tests set them beside the limits).
    std::function<OwnFigures()> ownFigures;
    // One file at a time, the next file loads while the one before is in
    // its stages, where both fit in the room; false: each waits its turn.
    bool loadAhead = true;
    // The command line: the sequence start the launch would store back
    // (where the file holds no number that reads as it) goes with the run's
    // first number, which writes the file anyway; a run that takes none
    // stores it as it shuts down. The launch then writes nothing.
    bool holdSequenceStartStore = false;
    // The command line: the process ends once no job is left, and where no
    // memory cgroup limits it, its end frees the memory after the caller
    // has seen it (cli/main.cpp), so the last job gives nothing back beside
    // its save or as its worker idles.
    bool endsWithLastJob = false;
};

// One worker when images go one by one or the core count is below 1, else one
// per physical core.
int32_t ComputeWorkerCount(bool batchImagesOneByOne, int physicalCores);

class AppDelegate : public WorkerHost {
public:
    explicit AppDelegate(AppServices services = AppServices());
    virtual ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Launch step 1: processor dispatch, the XMP libraries, the registered
    // defaults, the semaphore, the lock and the operation queue. Throws
    // XMP_Error when the XMP libraries cannot start, after ending those that
    // did; nothing else is made then.
    void applicationWillFinishLaunching();

    // Launch step 2: settings, counters, processor use, the worker count, the
    // two observers and the workers. False after the start-up failure, which
    // it reports on standard error ("Fatal Error"); no worker runs then.
    bool applicationDidFinishLaunching();

    // Stops the workers, releases the queue objects and ends the libraries.
    void applicationWillTerminate();

    // The queue. The main thread queues, reads and cancels; workers take jobs
    // and credit units.
    void addJobToProcessingQueue(ZandrithProcessingJob* job);
    ZandrithProcessingJob* removeJobFromProcessingQueue() override;  // waits for a signal
    // Credits from workers: `generation` is the job's, so the credits of a job
    // queued before a Cancel or Stop change no counter.
    void updateProcessingJobTaskStatus(int32_t units, uint64_t generation) override;
    void updateProcessingJobStatus(uint64_t generation) override;
    // Whether a job of that generation still counts: false once a Cancel or
    // Stop came after it was queued.
    bool isCurrentGeneration(uint64_t generation) override;
    OtherJobs otherJobs() override;
    // Asked for, and no memory cgroup limits the run: a run started after it
    // in the same group would find the memory it leaves still held.
    bool endsWithLastJob() override { return mEndsWithLastJob; }
    Admission admitJob(const ZandrithProcessingJob& job, const std::function<bool()>& stop) override;
    bool ranBesideOthers(uint64_t ticket) override;
    void jobEnded(uint64_t ticket) override;
    void retryJobAlone(ZandrithProcessingJob* job) override;
    JobAhead takeJobToLoadAhead() override;
    bool beginJobLoadedAhead(const ZandrithProcessingJob& job) override;
    void returnJobLoadedAhead(ZandrithProcessingJob* job) override;
    // How many files the run converts at once and why, when more than one
    // (empty otherwise): the front end's first line.
    const std::string& sizingLine() const { return mSizingLine; }
    // The most jobs that ran at once so far.
    int32_t mostJobsAtOnce() { return mAdmission.mostAtOnce(); }
    // Tests hold files waiting for room through it.
    JobAdmission& admissionForTesting() { return mAdmission; }
    uint64_t totalProcessingJobs();
    // Whether launch step 1 made the job-data lock queue (totalProcessingJobs
    // needs it).
    bool hasJobDataLockQueue() const { return mJobDataLockQueue != nullptr; }
    void getProcessingStats(int32_t* percent, int32_t* completed, int32_t* total);

    void jobProcessorStatusNotification(const Notification& notification);
    void jobProcessorLogNotification(const Notification& notification);

    // The sequence start as the settings file holds it now (another run may
    // have advanced it), kept without being stored again; true when it
    // changed, and the example name with it.
    bool reloadSequenceStart();
    // Returns how many queued jobs it dropped (the running ones, and those
    // queued again to be tried alone, end with their own line).
    uint64_t cancelProcessing();
    // The jobs' half of it, without a word on the display: safe from any
    // thread while the queue objects live. With `closeQueue`, for a run that
    // stops for good, no job queued after it is taken.
    uint64_t cancelJobs(bool closeQueue = false);
    // Jobs handed to the queue after it closed, never run: a stop counts
    // them with those it dropped.
    uint64_t jobsRefusedClosed();
    void stopProcessingUI();
    // Drops the queued jobs, cancels every worker and waits for them all;
    // returns how many queued jobs it dropped, those queued again to be
    // tried alone as the workers ended among them.
    uint64_t stopProcessing();

    // The two processing choices of the menu (no sheets without a window).
    void ReduceProcessorUseEvt();
    void BatchOneByOneEvt();

    // Settings: every stored option into this object and mConversionOptions
    // (launch and after every reset), and the four reset groups and all.
    void setupOptionsPanel();
    void ResetRawOptionsEvt();
    void ResetDngOptionsEvt();
    void ResetFileNamingEvt();
    void ResetSaveToEvt();
    void ResetAllEvt();
    // The number the last reset of the naming put the series back to, when
    // that changed it; none otherwise.
    std::optional<int64_t> sequenceStartReset() const { return mSequenceStartReset; }
    // The start the launch held back, stored now where the file still holds
    // no number that reads as it (a number taken since wrote one). Shutdown
    // does this.
    void storeHeldSequenceStart();

    // Output naming. Main thread; the sequence number is read and changed
    // under the job-data lock, and stored from inside it, under the settings
    // file's lock. getOutputName takes one number; when the name asks for
    // one and none can be given out, it returns an empty name and
    // `noNumber` gives the job's code, the file and why.
    wxString getOutputName(const wxString& inputName, NumberFailure* noNumber = nullptr);
    // None unless the next number is in the settings file, written under
    // its lock: a number given out otherwise could be another run's too.
    std::optional<int64_t> getSequenceStartAndIncrement();
    // The numbers of files whose names hold none, taken since and not yet
    // stored: every number, and the reads and stores of the series, wait
    // for these first.
    void takeDeferredSequenceNumbers();
    int64_t sequenceStart();
    void setSequenceStart(int64_t n);
    // A run's start: the stored number becomes at least `start`, under the
    // settings file's lock, and numbers go on from there like any run's.
    // The stored number when it stood higher (nothing changes then); none
    // otherwise, and when the file cannot be locked or written.
    std::optional<int64_t> raiseSequenceStart(int64_t start);
    // Also stores the format into mConversionOptions.
    wxString getFileNameDateFormatString();
    // The example name, kept in mFileNameExampleText for the window to show.
    wxString updateFileNameExampleText();

    // The file-naming controls' actions: each stores its value unchanged into
    // its variable and key, then refreshes the example.
    void OnFileNamePart1Selection(const wxString& text);
    void OnFileNamePart2Selection(const wxString& text);
    void OnFileNamePart3Selection(const wxString& text);
    void OnFileNamePart4Selection(const wxString& text);
    void OnFileNameCaseChange(int32_t index);
    void OnFileNameExtChange(int32_t index);
    void OnFileNameDateFormatChange(int32_t index);
    void OnFileNameDateSeparatorChange(int32_t index);
    void OnFileNameSequenceStartChange(int64_t value);
    void OnFileNameSequenceIncrementChange(int32_t value);
    void OnFileNameSequenceDigitsChange(int32_t index);

    // Opening: schedules applicationOpenOnMain on the main queue and returns.
    void applicationOpenFiles(const std::vector<wxString>& paths);
    void applicationOpenOnMain(const std::vector<wxString>& paths);
    // Each path in order becomes at most one job. Only the filtered form
    // with no leading folders to drop (true, -1) is built.
    void openFiles(const std::vector<wxString>& paths, bool filterByExt, int32_t trimDirs);
    // A DNG or TIFF file handed over: Lightroom's external editing.
    virtual void openExternalEditFile(const wxString& path, const wxFileName& file);
    // An alert sheet on the main window; headless, the display's.
    void showAlertSheet(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                        int32_t style);
    // A question; headless, or without a display, it is answered No (1001).
    void askAlertSheet(const AlertSheet& alert, std::function<void(int32_t)> end);

    // Jobs queued and not yet completed or deleted, whatever Cancel did to
    // the display counters; the front end runs until this is 0.
    uint64_t jobsInHand();
    // Every job ever queued in this process.
    uint64_t jobsQueuedInTotal();
    // Files handed over that became no job, each told by an alert or a
    // notice (without a save folder one alert tells it for every raw file
    // it refuses, each counted). Main thread.
    uint64_t filesRefused() const { return mFilesRefused; }
    // Workers created at launch (0 before, and after a start-up failure).
    int32_t workerCount() const { return mWorkerCount; }
    // The workers' numbers, in the order they were added.
    std::vector<int32_t> workerNumbers() const;

    MainQueue& mainQueue() override { return *mServices.mainQueue; }
    NotificationCenter& notificationCenter() override { return *mServices.notificationCenter; }
    const EngineSeam& engine() const override { return *mServices.engine; }
    const WorkerPlatform& workerPlatform() const override { return *mServices.workerPlatform; }
    UserDefaults& userDefaults() { return *mDefaults; }

    // Main thread only, like every field below.
    ZandrithConversionOptionsObject mConversionOptions;
    wxString mFileNamePart1, mFileNamePart2, mFileNamePart3, mFileNamePart4;
    int32_t mCaseFormat = 0, mExtFormat = 0, mDateFormat = 0, mSeparatorFormat = 0;
    int64_t mSequenceStart = 0;  // under mJobDataLockQueue once it exists
    int64_t mDeferredTakes = 0;  // main thread
    int32_t mSequenceIncrement = 0, mSequenceDigits = 0;
    int32_t mSaveToLocation = 0;
    wxString mSaveToSubfolderName, mSaveToFolderPath;
    bool mPreserveSubfolders = false;
    bool mOpenWithApp = false;
    wxString mOpenWithAppPath;
    bool mLogOnlyErrors = false;
    // States of the two processing menu items.
    bool mReduceProcessorUseItem = false;
    bool mBatchImagesOneByOneItem = false;
    // What the naming controls' example and sequence-start fields show.
    wxString mFileNameExampleText;
    int64_t mSequenceStartText = 0;
    std::optional<int64_t> mSequenceStartReset;

protected:
    // Launch step 1's semaphore, lock queue and operation queue; false when
    // one cannot be made.
    virtual bool createQueueObjects();
    // Called under the lock as a worker takes a job; tests watch the order.
    virtual void jobTaken(const ZandrithProcessingJob&) {}

private:
    void showStatus(const StatusDisplayState& state);
    void removeKeysAndReload(std::initializer_list<SettingGroup> groups);
    // setupOptionsPanel, the launch's store of the start held back or not.
    void loadOptions(bool holdStartStore);

    AppServices mServices;
    // The launch held the start's store back (main thread).
    bool mSequenceStartHeld = false;
    std::unique_ptr<UserDefaults> mOwnDefaults;
    UserDefaults* mDefaults = nullptr;
    // Blocks posted to the main queue hold this weakly, so they do nothing
    // once the object is gone.
    std::shared_ptr<AppDelegate*> mSelf;

    std::deque<std::unique_ptr<ZandrithProcessingJob>> mProcessingQueue;
    std::unique_ptr<Semaphore> mJobQueueSema;
    std::unique_ptr<SerialLockQueue> mJobDataLockQueue;
    std::unique_ptr<OperationQueue> mJobProcessorQueue;
    // Under mJobDataLockQueue.
    uint64_t mTotalJobs = 0;
    uint64_t mJobsCompleted = 0;
    uint64_t mTotalTasks = 0;
    uint64_t mTasksCompleted = 0;
    uint64_t mGeneration = 0;  // a new one at every Cancel and Stop
    uint64_t mJobsInHand = 0;
    uint64_t mJobsQueuedInTotal = 0;
    uint64_t mJobsRefusedClosed = 0;
    bool mQueueClosed = false;
    // Jobs taken to load ahead whose turn has not come: still queued to a
    // Cancel or Stop.
    uint64_t mJobsAhead = 0;

    uint64_t mFilesRefused = 0;  // main thread

    bool mXmpStarted = false;
    bool mDngXmpStarted = false;
    int32_t mWorkerCount = 0;
    std::vector<NotificationCenter::Token> mObservers;

    // Sizing: the limits at launch; the room before each file starts, and
    // a file's size read only where the largest sensor's need would not
    // start.
    RunLimits readLimits() const;
    RoomNow measureRoom() const;
    // The need the job is admitted with where `files` files run at once.
    JobNeed needOfJob(const ZandrithProcessingJob& job, uint64_t files, bool* ample);
    // Whether jobs load ahead: one worker, and room for two files' tasks
    // and descriptors.
    bool mLoadAhead = false;
    bool mEndsWithLastJob = false;
    JobAdmission mAdmission;
    // Whether the pages a job frees are kept for the jobs queued after it:
    // side by side, while the room holds every worker's largest file.
    std::atomic<bool> mKeepPagesForQueued{false};
    int mStageThreads = 1;
    uint64_t mStackBytes = 0;
    std::string mSizingLine;
};
