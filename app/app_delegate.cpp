#include "app/app_delegate.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "app/job_processor.h"
#include "app/settings_loading.h"
#include "platform/dngsdk/dng_xmp_init.h"
#include "platform/os/memory_limits.h"
#include "platform/os/processor_count.h"
#include "platform/os/shown_name.h"
#include "platform/os/thread_budget.h"
#include "platform/xmp/xmp_init.h"
#include "prims/core/block_pool.h"
#include "prims/core/prim_core.h"
#include "raw/cr3_decoder_process.h"

const LaunchLibraries& SystemLaunchLibraries() {
    static const LaunchLibraries libraries{InitializeXmpToolkit, TerminateXmpToolkit, DngXmpInitialize,
                                           DngXmpTerminate};
    return libraries;
}

namespace {
// The pool's cached blocks and what malloc's arenas keep free go back to the
// system.
void GiveBackCachedMemory() {
    primReleaseCachedMemory();
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer the heap is the sanitizer's, and glibc's
    // own arenas, which it never set up, fault when trimmed.
    malloc_trim(0);
#endif
}

constexpr uint64_t kMiB = uint64_t(1) << 20;

std::string Mib(uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

// A need, which is a measure's round figure: "1.4 GiB", "230 MiB".
std::string Size(uint64_t bytes) {
    if (bytes < 1024 * kMiB) return Mib(bytes);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(1024 * kMiB));
    return text;
}
}  // namespace

int32_t ComputeWorkerCount(bool batchImagesOneByOne, int physicalCores) {
    if (batchImagesOneByOne || physicalCores < 1) return 1;
    return physicalCores;
}

AppDelegate::AppDelegate(AppServices services)
    : mServices(std::move(services)), mSelf(std::make_shared<AppDelegate*>(this)) {
    if (mServices.defaults) {
        mDefaults = mServices.defaults;
    } else {
        mOwnDefaults = std::make_unique<UserDefaults>(UserDefaults::StandardPath());
        mDefaults = mOwnDefaults.get();
    }
}

AppDelegate::~AppDelegate() {
    applicationWillTerminate();
    *mSelf = nullptr;
}

void AppDelegate::applicationWillFinishLaunching() {
    // No idle thread: POSIX threads need no framework switched to
    // multi-threaded mode first.
    primCpuInit();  // its status (a warning at most) does not stop start-up
    // Blocks from the pool's size up come from the pool. Below it, malloc
    // keeps what its arenas free, up to 64 MiB, instead of handing back
    // pages that the next tile or stage would fault in again; an idle
    // worker returns them.
    mallopt(M_MMAP_THRESHOLD, int(prim_pool::kPooledBytes));
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ShareMallocArenasUnderAddressSpaceLimit();

    const LaunchLibraries& lib = mServices.libraries;
    if (lib.initializeXmpToolkit) lib.initializeXmpToolkit();
    mXmpStarted = true;
    try {
        if (lib.initializeDngXmp) lib.initializeDngXmp(kApplicationName);
        mDngXmpStarted = true;
    } catch (...) {
        if (lib.terminateXmpToolkit) lib.terminateXmpToolkit();
        mXmpStarted = false;
        throw;
    }

    RegisterSettingDefaults(*mDefaults);
    createQueueObjects();
}

bool AppDelegate::createQueueObjects() {
    mJobQueueSema.reset(new (std::nothrow) Semaphore(0));
    mJobDataLockQueue.reset(new (std::nothrow) SerialLockQueue(kJobDataLockQueueLabel));
    mJobProcessorQueue.reset(new (std::nothrow) OperationQueue());
    return mJobQueueSema && mJobDataLockQueue && mJobProcessorQueue;
}

bool AppDelegate::applicationDidFinishLaunching() {
    loadOptions(mServices.holdSequenceStartStore);

    mLogOnlyErrors = false;
    // No worker exists yet, so no lock is needed.
    mTotalJobs = mJobsCompleted = mTotalTasks = mTasksCompleted = 0;

    mReduceProcessorUseItem = mDefaults->boolForKey(settings::kReduceProcessorUse);
    gReduceProcessorUse.store(mReduceProcessorUseItem);

    const int cores = mServices.physicalCoreCount ? mServices.physicalCoreCount() : GetPhysicalCoreCount();
    mBatchImagesOneByOneItem = mDefaults->boolForKey(settings::kBatchImagesOneByOne);
    // Fewer workers where the process or descriptor limit would not let
    // each run a file.
    mStageThreads = std::max(GetThreadBudget(), 1);
    mStackBytes = DefaultStackBytes();
    const RunLimits limits = readLimits();
    mEndsWithLastJob = mServices.endsWithLastJob && !MemoryCgroupMayBind(limits);
    const WorkerSizing sizing = SizeWorkers(mBatchImagesOneByOneItem, cores, limits, mStageThreads);
    const int32_t workers = std::min(ComputeWorkerCount(mBatchImagesOneByOneItem, cores), sizing.workers);
    // Under a limit of processes, each worker's file takes no more stage
    // threads than its share of the room leaves beside the worker, its
    // thread that runs ahead and its decoder: a thread a step cannot start
    // fails its file.
    CapThreadBudget(0);
    // A helper keeps to one thread only where the room left would not hold
    // each worker's file with a helper's whole team beside it: a user's own
    // limit (ulimit -u) is there on every system, mostly far out of reach.
    KeepHelperProcessesToOneThread(limits.processRoom != kNoLimit &&
                                   limits.processRoom / uint64_t(std::max(workers, 1)) <
                                       TasksOfJob(mStageThreads) + uint64_t(cr3_decoder::kMostThreads));
    if (limits.processRoom != kNoLimit) {
        // The limit sizes the workers so that each share holds a file at the
        // budget's threads: the cap binds with one worker only.
        const int most = MostStageThreads(limits.processRoom / uint64_t(std::max(workers, 1)));
        if (most < mStageThreads) {
            CapThreadBudget(most);
            mStageThreads = most;
        }
    }

    if (mObservers.empty()) {
        NotificationCenter& center = notificationCenter();
        mObservers.push_back(center.addObserver(kJobProcessorStatusNotification,
                                                [this](const Notification& n) { jobProcessorStatusNotification(n); }));
        mObservers.push_back(center.addObserver(kJobProcessorLogNotification,
                                                [this](const Notification& n) { jobProcessorLogNotification(n); }));
    }

    // A worker that cannot start (no memory for it or its thread's stack
    // under a memory limit, say) leaves the jobs to those that did: the run
    // goes on with fewer, and fails only without any.
    int32_t started = 0;
    if (mJobQueueSema && mJobDataLockQueue && mJobProcessorQueue) {
        try {
            for (; started < workers; ++started) {
                std::unique_ptr<JobProcessorOperation> worker = JobProcessorOperation::initWithApp(this);
                worker->setThreadNumber(started + 1);
                if (!mJobProcessorQueue->addOperation(std::move(worker))) break;
            }
        } catch (const std::bad_alloc&) {
        }
    }
    if (started == 0) {
        std::fprintf(stderr,
                     "Fatal Error: Could not allocate threads for processing. Application will "
                     "now exit.\n");
        std::fflush(stderr);
        mWorkerCount = 0;
        return false;
    }
    mWorkerCount = started;
    // (The started ones: the planned would only give a decoder fewer threads.)
    ShareThreadBudgetAmongJobs(started);
    WorkerSizing shown = sizing;
    shown.workers = started;
    if (started < sizing.workers) {
        shown.reason = "as many workers as could be started";
        shown.limited = true;
    }
    // Memory and address space as the workers left them; the processes are
    // not counted again.
    mSizingLine = SizingLine(shown, mServices.runLimits ? mServices.runLimits() : ReadMemoryRoom(),
                             LargestNeed(mStageThreads, mStackBytes));
    const uint64_t tasks = TasksOfJob(mStageThreads);
    mLoadAhead = mServices.loadAhead && started == 1 && workers == 1 &&
                 (limits.processRoom == kNoLimit || limits.processRoom / tasks >= 2) &&
                 (limits.descriptorRoom == kNoLimit || limits.descriptorRoom / kDescriptorsPerJob >= 2);
    mAdmission.setMeasure([this] { return measureRoom(); }, GiveBackCachedMemory);
    return true;
}

RunLimits AppDelegate::readLimits() const { return mServices.runLimits ? mServices.runLimits() : ReadRunLimits(); }

RoomNow AppDelegate::measureRoom() const {
    const RunLimits limits = mServices.runLimits ? mServices.runLimits() : ReadMemoryRoom();
    RoomNow room;
    if (mServices.held) {
        room = mServices.held();
    } else if (mServices.ownFigures || !mServices.runLimits) {
        // What the pool caches counts as held by no file: a give-back
        // returns it.
        const OwnFigures figures = mServices.ownFigures ? mServices.ownFigures()
                                                        : OwnFigures{ReadOwnUse(), prim_pool::GetFigures().cachedBytes};
        const OwnUse& own = figures.own;
        room.cached = figures.cached;
        room.heldMemory = own.resident - std::min(own.resident, room.cached);
        room.heldAddressSpace = own.addressSpace - std::min(own.addressSpace, room.cached);
    }
    room.memory = limits.memoryRoom;
    room.addressSpace = limits.addressSpaceRoom;
    room.killRoom = limits.killRoom;
    room.killLimit = limits.killLimit;
    return room;
}

JobNeed AppDelegate::needOfJob(const ZandrithProcessingJob& job, uint64_t files, bool* ample) {
    const JobNeed largest = LargestNeed(mStageThreads, mStackBytes);
    // Where every file of the largest sensor fits, no file is read for its
    // size.
    *ample = mAdmission.roomFor(largest, files);
    JobNeed need = largest;
    if (!*ample) {
        RawFileProbe probe;
        if (engine().ProbeRawFile) probe = engine().ProbeRawFile(job.mInputFileName.GetFullPath());
        // A lens correction applied to the pixels takes more: one asked for
        // whose model the file holds (most files carry none).
        const ZandrithConversionOptionsObject& o = job.mOptions;
        const bool pixels = o.mLensCorrectionsType == 1;
        const bool lens =
            pixels &&
            (((o.mUseLensDistortionCorrection || o.mUseLensChromaticAberrationCorrection) && probe.lensWarp) ||
             (o.mUseLensVignettingCorrection && probe.lensVignette));
        need = NeedOfFile(probe.cr3, lens, probe.sensorWidth, probe.sensorHeight, mStageThreads, mStackBytes);
    }
    return need;
}

WorkerHost::Admission AppDelegate::admitJob(const ZandrithProcessingJob& job, const std::function<bool()>& stop) {
    const uint64_t workers = uint64_t(std::max(mWorkerCount, 1));
    // Side by side, where every worker's file of the largest sensor fits, a
    // job keeps the pages it frees for the next.
    bool ample = false;
    const JobNeed need = needOfJob(job, workers, &ample);
    mKeepPagesForQueued.store(workers > 1 && ample);
    const JobAdmission::Ticket ticket = mAdmission.admit(need, job.mRetryAlone, stop);
    Admission admission{ticket.id, {}};
    if (ticket.refused)
        admission.refusal = "needs about " + Size(need.alone) + " of memory; the memory cgroup's limit of " +
                            Mib(ticket.killLimit) + " leaves " + Mib(ticket.killRoom) + "; it is not converted";
    return admission;
}

bool AppDelegate::ranBesideOthers(uint64_t ticket) { return mAdmission.ranBesideOthers(ticket); }

void AppDelegate::jobEnded(uint64_t ticket) { mAdmission.release(ticket); }

void AppDelegate::retryJobAlone(ZandrithProcessingJob* job) {
    std::unique_ptr<ZandrithProcessingJob> owned(job);
    // Queued whatever came meanwhile, the queue closed or not: the job has
    // started, and after a Cancel or Stop the worker that takes it ends it
    // with its closing line, its generation stale.
    mJobDataLockQueue->Sync([&] { mProcessingQueue.push_front(std::move(owned)); });
    mJobQueueSema->Signal();
}

WorkerHost::JobAhead AppDelegate::takeJobToLoadAhead() {
    if (!mLoadAhead) return {};
    // What its need is read from, copied: a Cancel may drop the job meanwhile.
    ZandrithProcessingJob front;
    const ZandrithProcessingJob* seen = nullptr;
    uint64_t generation = 0;
    mJobDataLockQueue->Sync([&] {
        if (mProcessingQueue.empty() || mProcessingQueue.front()->mRetryAlone) return;
        seen = mProcessingQueue.front().get();
        generation = mGeneration;
        front.mInputFileName = seen->mInputFileName;
        front.mOptions = seen->mOptions;
    });
    if (!seen) return {};
    // Its whole need, beside what the running job has yet to take of its own.
    bool ample = false;
    const uint64_t ticket = mAdmission.admitBesideNow(needOfJob(front, 2, &ample));
    if (ticket == 0) return {};
    ZandrithProcessingJob* taken = nullptr;
    mJobDataLockQueue->Sync([&] {
        if (mProcessingQueue.empty() || mProcessingQueue.front().get() != seen || generation != mGeneration ||
            mProcessingQueue.front()->mRetryAlone)
            return;
        taken = mProcessingQueue.front().release();
        mProcessingQueue.pop_front();
        mJobsAhead += 1;
        jobTaken(*taken);
    });
    if (!taken) {
        mAdmission.release(ticket);
        return {};
    }
    mJobQueueSema->TryWait();  // its signal, which no worker waits for now
    return {taken, ticket};
}

bool AppDelegate::beginJobLoadedAhead(const ZandrithProcessingJob& job) {
    return mJobDataLockQueue->Sync([&] {
        // A Cancel or Stop since it was queued counted it as dropped.
        if (job.mGeneration != mGeneration) return false;
        mJobsAhead -= std::min<uint64_t>(mJobsAhead, 1);
        return true;
    });
}

void AppDelegate::returnJobLoadedAhead(ZandrithProcessingJob* job) {
    std::unique_ptr<ZandrithProcessingJob> owned(job);
    bool queued = false;
    mJobDataLockQueue->Sync([&] {
        if (owned->mGeneration != mGeneration) return;
        mJobsAhead -= std::min<uint64_t>(mJobsAhead, 1);
        mProcessingQueue.push_front(std::move(owned));
        queued = true;
    });
    if (queued) mJobQueueSema->Signal();
}

void AppDelegate::applicationWillTerminate() {
    if (mJobDataLockQueue) stopProcessing();
    takeDeferredSequenceNumbers();
    storeHeldSequenceStart();
    CapThreadBudget(0);
    // (For what decodes after the run, tests alone: a launch sets both again.)
    ShareThreadBudgetAmongJobs(1);
    KeepHelperProcessesToOneThread(false);
    for (NotificationCenter::Token token : mObservers) notificationCenter().removeObserver(token);
    mObservers.clear();
    mJobProcessorQueue.reset();
    mJobDataLockQueue.reset();
    mJobQueueSema.reset();

    const LaunchLibraries& lib = mServices.libraries;
    if (mDngXmpStarted) {
        mDngXmpStarted = false;
        try {
            if (lib.terminateDngXmp) lib.terminateDngXmp();
        } catch (...) {
            // Shutdown goes on whatever the DNG layer throws.
        }
    }
    if (mXmpStarted) {
        mXmpStarted = false;
        if (lib.terminateXmpToolkit) lib.terminateXmpToolkit();
    }
}

void AppDelegate::addJobToProcessingQueue(ZandrithProcessingJob* job) {
    std::unique_ptr<ZandrithProcessingJob> owned(job);  // the queue's from here on
    if (!owned) return;
    if (!mJobDataLockQueue || !mJobQueueSema) return;  // no queue to own it
    // Its options came from the defaults, not from the file: its log says so.
    if (!mDefaults->unusableFile().empty())
        owned->mSettingsNote = "the settings file \"" + ShownName(mDefaults->givenPath()) + "\" " +
                               mDefaults->unusableFile() + "; this run uses the default settings";
    bool closed = false;
    mJobDataLockQueue->Sync([&] {
        mJobsQueuedInTotal += 1;
        // Dropped as a cancel drops a queued job: handed over, never run.
        closed = mQueueClosed;
        if (closed) {
            mJobsRefusedClosed += 1;
            return;
        }
        mTotalJobs += 1;
        mTotalTasks += kTasksPerJob;
        owned->mGeneration = mGeneration;
        mJobsInHand += 1;
        mProcessingQueue.push_back(std::move(owned));
    });
    if (closed) return;
    NotificationCenter* center = &notificationCenter();
    const void* sender = this;
    mainQueue().Post([center, sender] {
        Notification n;
        n.name = kJobProcessorStatusNotification;
        n.object = sender;
        center->post(n);
    });
    mJobQueueSema->Signal();
}

ZandrithProcessingJob* AppDelegate::removeJobFromProcessingQueue() {
    // A worker with nothing queued goes idle. The last one to do so gives the
    // memory the pool keeps back to the system: until then the other
    // workers' jobs take their blocks from it.
    if (!mJobQueueSema->TryWait()) {
        if (!mEndsWithLastJob && mJobDataLockQueue->Sync([&] { return mJobsInHand == 0; })) GiveBackCachedMemory();
        mJobQueueSema->Wait();
    }
    return mJobDataLockQueue->Sync([&]() -> ZandrithProcessingJob* {
        if (mProcessingQueue.empty()) return nullptr;
        std::unique_ptr<ZandrithProcessingJob> job = std::move(mProcessingQueue.front());
        mProcessingQueue.pop_front();
        jobTaken(*job);
        return job.release();  // the worker's from here on
    });
}

WorkerHost::OtherJobs AppDelegate::otherJobs() {
    return mJobDataLockQueue->Sync([&] {
        // Jobs in hand are the queued ones and those running, the caller's among them.
        const uint64_t queued = mProcessingQueue.size();
        return OtherJobs{queued > 0, mJobsInHand > queued + 1, mKeepPagesForQueued.load()};
    });
}

void AppDelegate::updateProcessingJobTaskStatus(int32_t units, uint64_t generation) {
    mJobDataLockQueue->Sync([&] {
        if (generation == mGeneration && units > 0) mTasksCompleted += static_cast<uint64_t>(units);
    });
}

void AppDelegate::updateProcessingJobStatus(uint64_t generation) {
    mJobDataLockQueue->Sync([&] {
        if (mJobsInHand > 0) mJobsInHand -= 1;
        if (generation != mGeneration) return;
        mJobsCompleted += 1;
        if (mJobsCompleted >= mTotalJobs) mTotalJobs = mJobsCompleted = mTotalTasks = mTasksCompleted = 0;
    });
}

bool AppDelegate::isCurrentGeneration(uint64_t generation) {
    return mJobDataLockQueue->Sync([&] { return generation == mGeneration; });
}

uint64_t AppDelegate::totalProcessingJobs() {
    return mJobDataLockQueue->Sync([&] { return mTotalJobs; });
}

uint64_t AppDelegate::jobsInHand() {
    if (!mJobDataLockQueue) return 0;
    return mJobDataLockQueue->Sync([&] { return mJobsInHand; });
}

uint64_t AppDelegate::jobsRefusedClosed() {
    if (!mJobDataLockQueue) return 0;
    return mJobDataLockQueue->Sync([&] { return mJobsRefusedClosed; });
}

uint64_t AppDelegate::jobsQueuedInTotal() {
    if (!mJobDataLockQueue) return 0;
    return mJobDataLockQueue->Sync([&] { return mJobsQueuedInTotal; });
}

void AppDelegate::getProcessingStats(int32_t* percent, int32_t* completed, int32_t* total) {
    mJobDataLockQueue->Sync([&] {
        int32_t p = 0;
        // Idle and just after a Cancel there is nothing to divide by.
        if (mTotalTasks > 0) {
            const double value =
                std::round(static_cast<double>(mTasksCompleted) * 100.0 / static_cast<double>(mTotalTasks));
            p = value > 100.0 ? 100 : static_cast<int32_t>(value);
        }
        *percent = p;
        *completed = static_cast<int32_t>(mJobsCompleted);
        *total = static_cast<int32_t>(mTotalJobs);
    });
}

void AppDelegate::showStatus(const StatusDisplayState& state) {
    if (mServices.display) mServices.display->showStatus(state);
}

void AppDelegate::jobProcessorStatusNotification(const Notification&) {
    int32_t percent = 0, completed = 0, total = 0;
    getProcessingStats(&percent, &completed, &total);
    StatusDisplayState state;
    if (total < 1) {
        state.statusText = "Idle";
        state.percent = 0;
        state.cancelEnabled = false;
    } else {
        state.statusText = wxString::Format("Processing image %d of %d...", completed + 1, total).ToStdString();
        state.cancelEnabled = true;
        state.filesLeft = total - completed;
        if (percent < 1)
            state.indeterminate = true;
        else
            state.percent = percent;
    }
    showStatus(state);
}

void AppDelegate::jobProcessorLogNotification(const Notification& notification) {
    if (!mServices.display) return;
    const std::string line = notification.stringValue(kLogMessage);
    const auto type = static_cast<int32_t>(notification.integerValue(kLogMessageType));
    if (notification.integerValue(kLogResultLine) != 0)
        mServices.display->showResultLine(line, type);
    else
        mServices.display->showLogLine(line, type);
    const std::string times = notification.stringValue(kLogStageTimes);
    if (!times.empty()) mServices.display->showStageTimes(times);
}

void AppDelegate::stopProcessingUI() {
    StatusDisplayState state;
    state.statusText = "Canceling...";
    state.indeterminate = true;
    state.cancelEnabled = false;
    showStatus(state);
}

bool AppDelegate::reloadSequenceStart() {
    int64_t stored = -1;
    // Read from the file's latest contents; nothing is written.
    mDefaults->update([&] { stored = mDefaults->integerForKey(settings::kSequenceStart); });
    if (stored < 0) return false;
    bool changed = false;
    auto keep = [&] {
        changed = mSequenceStart != stored;
        mSequenceStart = stored;
    };
    if (mJobDataLockQueue)
        mJobDataLockQueue->Sync(keep);
    else
        keep();
    if (changed) updateFileNameExampleText();
    return changed;
}

uint64_t AppDelegate::cancelProcessing() {
    // The jobs first: showing the cancel may wait on a stalled output (a log
    // reader that reads nothing), and the jobs must not run on meanwhile.
    const uint64_t dropped = cancelJobs();
    stopProcessingUI();
    return dropped;
}

uint64_t AppDelegate::cancelJobs(bool closeQueue) {
    if (!mJobDataLockQueue) return 0;
    uint64_t dropped = 0;
    mJobDataLockQueue->Sync([&] {
        mQueueClosed = mQueueClosed || closeQueue;
        // A job queued again to be tried alone has started: it stays for a
        // worker to end with its line.
        dropped = std::erase_if(mProcessingQueue, [](const auto& job) { return !job->mRetryAlone; });
        // Those taken to load ahead, whose turn has not come, with them.
        dropped += mJobsAhead;
        mJobsAhead = 0;
        mJobsInHand -= std::min<uint64_t>(mJobsInHand, dropped);
        mTotalJobs = mJobsCompleted = mTotalTasks = mTasksCompleted = 0;
        mGeneration += 1;
    });
    if (mJobProcessorQueue)
        for (Operation* op : mJobProcessorQueue->operations())
            if (auto* worker = dynamic_cast<JobProcessorOperation*>(op)) worker->cancelCurrentJob();
    mAdmission.wake();
    return dropped;
}

uint64_t AppDelegate::stopProcessing() {
    uint64_t dropped = 0;
    auto dropQueued = [&] {
        const uint64_t queued = mProcessingQueue.size() + mJobsAhead;
        mJobsInHand -= std::min<uint64_t>(mJobsInHand, queued);
        dropped += queued;
        mProcessingQueue.clear();
        mJobsAhead = 0;
    };
    mJobDataLockQueue->Sync([&] {
        dropQueued();
        mTotalJobs = mJobsCompleted = mTotalTasks = mTasksCompleted = 0;
        mGeneration += 1;
    });
    if (!mJobProcessorQueue || !mJobQueueSema) return dropped;
    mJobProcessorQueue->cancelAllOperations();
    mAdmission.wake();
    for (size_t i = 0, n = mJobProcessorQueue->operationCount(); i < n; ++i) mJobQueueSema->Signal();
    mJobProcessorQueue->waitUntilAllOperationsAreFinished();
    // A job a worker queued again to be tried alone as the stop came: no
    // worker is left to take it.
    mJobDataLockQueue->Sync(dropQueued);
    return dropped;
}

void AppDelegate::ReduceProcessorUseEvt() {
    const bool on = !mReduceProcessorUseItem;
    mReduceProcessorUseItem = on;
    mDefaults->setBool(settings::kReduceProcessorUse, on);
    gReduceProcessorUse.store(on);
}

void AppDelegate::BatchOneByOneEvt() {
    mBatchImagesOneByOneItem = !mBatchImagesOneByOneItem;
    mDefaults->setBool(settings::kBatchImagesOneByOne, mBatchImagesOneByOneItem);
}

std::vector<int32_t> AppDelegate::workerNumbers() const {
    std::vector<int32_t> numbers;
    if (!mJobProcessorQueue) return numbers;
    for (Operation* op : mJobProcessorQueue->operations())
        if (auto* worker = dynamic_cast<JobProcessorOperation*>(op)) numbers.push_back(worker->threadNumber());
    return numbers;
}

void AppDelegate::showAlertSheet(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& buttons, int32_t style) {
    if (!mServices.display) return;
    AlertSheet alert;
    alert.title = title;
    alert.message = message;
    alert.buttons = buttons;
    alert.style = style;
    mServices.display->showAlert(alert);
}

void AppDelegate::setupOptionsPanel() { loadOptions(false); }

void AppDelegate::storeHeldSequenceStart() {
    if (!mSequenceStartHeld) return;
    mSequenceStartHeld = false;
    StoreSequenceStartWhereMissing(*mDefaults);
}

void AppDelegate::loadOptions(bool holdStartStore) {
    LoadedSettings s;
    // The load stores the start when it must; here it is only kept.
    LoadSettings(
        *mDefaults, s, mConversionOptions,
        [this](int64_t start) {
            auto keep = [this, start] { mSequenceStart = start; };
            if (mJobDataLockQueue)
                mJobDataLockQueue->Sync(keep);
            else
                keep();
        },
        holdStartStore);
    mSequenceStartHeld = s.sequenceStartHeld;
    mFileNamePart1 = s.fileNamePart1;
    mFileNamePart2 = s.fileNamePart2;
    mFileNamePart3 = s.fileNamePart3;
    mFileNamePart4 = s.fileNamePart4;
    mCaseFormat = s.caseFormat;
    mExtFormat = s.extFormat;
    mDateFormat = s.dateFormat;
    mSeparatorFormat = s.separatorFormat;
    getFileNameDateFormatString();  // into the record
    mSequenceIncrement = s.sequenceIncrement;
    mSequenceDigits = s.sequenceDigits;
    mSaveToLocation = s.saveToLocation;
    mSaveToSubfolderName = s.saveToSubfolderName;
    mSaveToFolderPath = s.saveToFolderPath;
    mPreserveSubfolders = s.preserveSubfolders;
    mOpenWithApp = s.openWithApp;
    mOpenWithAppPath = s.openWithAppPath;
    updateFileNameExampleText();
}

void AppDelegate::removeKeysAndReload(std::initializer_list<SettingGroup> groups) {
    // A settings file that cannot be read back gives way: it is moved aside
    // and the reset settings start a new one.
    mDefaults->moveAsideUnusableFile();
    mSequenceStartReset.reset();
    // One step: the number said to start again is the one this reset left,
    // whatever runs take meanwhile.
    mDefaults->update([&] {
        for (const SettingKey& k : SettingKeys())
            for (SettingGroup g : groups) {
                if (k.group != g) continue;
                const bool counter = std::string(k.key) == settings::kSequenceStart;
                const int64_t before = counter ? mDefaults->integerForKey(k.key) : 0;
                mDefaults->removeObjectForKey(k.key);
                const int64_t after = counter ? mDefaults->integerForKey(k.key) : 0;
                if (counter && before != after) mSequenceStartReset = after;
            }
    });
    setupOptionsPanel();
}

void AppDelegate::ResetRawOptionsEvt() { removeKeysAndReload({SettingGroup::kRaw}); }
void AppDelegate::ResetDngOptionsEvt() { removeKeysAndReload({SettingGroup::kDng}); }
void AppDelegate::ResetFileNamingEvt() { removeKeysAndReload({SettingGroup::kNaming}); }
void AppDelegate::ResetSaveToEvt() { removeKeysAndReload({SettingGroup::kSaveTo}); }
void AppDelegate::ResetAllEvt() {
    removeKeysAndReload({SettingGroup::kRaw, SettingGroup::kDng, SettingGroup::kNaming, SettingGroup::kSaveTo});
}
