// How many files the run converts at once: what each file needs, from its
// kind and sensor size, against what the run may have of memory, address
// space, processes and descriptors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "platform/os/memory_limits.h"

// What one file's conversion takes at its peak.
struct JobNeed {
    // Resident memory, the CR3 decoder's process included (it counts against
    // the memory cgroup and the system's memory).
    uint64_t memory = 0;
    // The converter's own address space (the decoder has its own).
    uint64_t addressSpace = 0;
    // The least memory limit the file converts under alone: less than
    // `memory`, which holds the page cache of its raw file and DNG that the
    // kernel takes back at a limit. Over the room before a kill, the file is
    // refused.
    uint64_t alone = 0;
};

// The need of a file of that kind and sensor size whose stages run on
// `threads` threads of `stackBytes` stacks, and which has a lens correction
// applied to its pixels (asked for, and its model in the file) or not. A
// size of 0 × 0 is a file whose header claims no frame a supported body
// writes: its load refuses it before any image is made, so it needs
// nothing.
JobNeed NeedOfFile(bool cr3, bool lensApplied, uint32_t sensorWidth, uint32_t sensorHeight, int threads,
                   uint64_t stackBytes);
// The most any file may need: the largest frame of a supported body, with a
// lens correction, of the kind that needs more.
JobNeed LargestNeed(int threads, uint64_t stackBytes);

// A thread's stack as the system gives it to new threads.
uint64_t DefaultStackBytes();

// Tasks a file's conversion takes with its worker: its stage threads, and
// beside them the thread that faults pages in ahead and a CR3's decoder
// process, or a stage's two passes side by side each on the stage threads
// but one, whichever is more.
inline constexpr uint64_t kTasksBesideStages = 2;
uint64_t TasksOfJob(int stageThreads);
// The most stage threads a file may take where it may have `tasks` tasks
// (at least 1).
int MostStageThreads(uint64_t tasks);
// Descriptors a file holds at most: its raw file, the decoder's memory
// file, pipes, /dev/null and pidfd, and the DNG being written (8 for a CR3,
// 3 for a CR2), with room to spare.
inline constexpr uint64_t kDescriptorsPerJob = 12;

struct WorkerSizing {
    int32_t workers = 1;
    // Why not more: the cores, or the process or descriptor limit.
    std::string reason;
    bool limited = false;  // by one of the limits
};

// One worker when files go one by one, else one per physical core, fewer
// where the limits on processes or descriptors would not let that many
// files run at once (each worker and its file's tasks and descriptors).
WorkerSizing SizeWorkers(bool oneByOne, int physicalCores, const RunLimits& limits, int stageThreads);

// The run's first line where it was asked to convert files side by side:
// how many at once, and what bounds them.
std::string SizingLine(const WorkerSizing& sizing, const RunLimits& limits, const JobNeed& largest);

// What the run may have and what it holds, measured before a file starts.
struct RoomNow {
    // Room for files side by side, and before the kernel kills (RunLimits).
    uint64_t memory = kNoLimit;
    uint64_t addressSpace = kNoLimit;
    uint64_t killRoom = kNoLimit;
    uint64_t killLimit = kNoLimit;
    // What the process holds (resident, and address space), less what its
    // caches hold, which a give-back returns to the system.
    uint64_t heldMemory = 0;
    uint64_t heldAddressSpace = 0;
    uint64_t cached = 0;
};

// Files start side by side only while their needs fit in the room the
// limits leave now, beside what the files running have yet to take of
// theirs; one starts whenever nothing runs, unless its need is over all the
// room a kill leaves it. A file to be tried alone waits until nothing runs,
// and nothing starts beside it.
class JobAdmission {
public:
    // How the room is measured and the caches given back; without a
    // measure nothing limits.
    void setMeasure(std::function<RoomNow()> measure, std::function<void()> giveBack);

    struct Ticket {
        uint64_t id = 0;
        // Not started: its need is over the room before a kill, with
        // nothing else converting and the caches given back.
        bool refused = false;
        uint64_t killRoom = 0, killLimit = 0;
    };
    // Waits until the need fits (or `stop` holds: then it starts at once).
    Ticket admit(const JobNeed& need, bool alone, const std::function<bool()>& stop);
    // Starts a file beside those running only if its need fits now: its
    // ticket, or 0 (nothing running, a file running or waiting to run
    // alone, or no room; nothing is given back). Neither it nor those
    // running count as having run beside another for it.
    uint64_t admitBesideNow(const JobNeed& need);
    // Whether `files` files of that need fit in all the room the run has
    // (the room now and what the files running took of it), short of a
    // kill: the caller reads a file's size only where the largest sensor's
    // do not.
    bool roomFor(const JobNeed& need, uint64_t files);
    // Whether another file ran beside the ticket's at any moment since it
    // started.
    bool ranBesideOthers(uint64_t ticket);
    void release(uint64_t ticket);
    // Waiting files look at their stop again.
    void wake();

    // The most files that ran at once (tests watch it).
    int32_t mostAtOnce();
    // Called, under the admission's lock, each time a file goes to wait
    // (tests watch it).
    void setWaitHookForTesting(std::function<void()> hook);
    // How long a waiting file sleeps before it measures the room again
    // unwoken; tests set it long, so that only a wake ends a wait.
    void setLookAgainForTesting(std::chrono::milliseconds interval);

private:
    struct Running {
        uint64_t ticket;
        JobNeed need;
        bool alone;
        bool beside;
    };
    enum class Verdict : uint8_t { kStart, kWait, kGiveBack, kRefuse };
    Verdict judge(const JobNeed& need, RoomNow* measured);

    std::mutex mLock;
    std::condition_variable mChanged;
    std::function<RoomNow()> mMeasure;
    std::function<void()> mGiveBack;
    std::function<void()> mWaitHook;
    // A limit raised, or memory another process gave back, while files
    // wait is seen within this; a file ending is seen at once.
    std::chrono::milliseconds mLookAgain{500};
    // What the process held, less its caches, when nothing last ran.
    uint64_t mIdleMemory = 0;
    uint64_t mIdleAddressSpace = 0;
    std::list<Running> mRunning;
    uint64_t mNextTicket = 1;
    int32_t mAloneWaiting = 0;
    int32_t mMostAtOnce = 0;
};
