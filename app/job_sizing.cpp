#include "app/job_sizing.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace {
constexpr uint64_t kMiB = uint64_t(1) << 20;

// The peak of a file's stages, measured on the fixture writer's CR2s, CR3s and
// C-RAW CR3s of 8.5 to 52.7 megapixels (the sample's frame and full frames of
// today's bodies) on 1, 2 and 8 processors, at default options and with every
// stage on (docs/performance.md), each row at or above every point it covers
// and within a tenth of it. Memory is the peak of the run's memory cgroup: the
// converter with the file's page cache and, for a CR3, its decoder process; the
// kind hardly matters there, the thread budget does (on one thread some stages
// take the image whole) and so does a lens correction applied to the pixels (on
// one thread most at ISO 12800, 4 % over ISO 800). Address space is the least
// limit under which the file converts, less the stage threads' stacks, which
// are added by their number.
struct MemoryRow {
    bool oneThread;
    bool lensApplied;
    uint64_t perMegapixel;
    uint64_t fixed;
};
constexpr MemoryRow kMemory[] = {
    {false, false, 25 * kMiB, 16 * kMiB},
    {false, true, 26 * kMiB, 30 * kMiB},
    {true, false, 47 * kMiB, 10 * kMiB},
    {true, true, 50 * kMiB, 10 * kMiB},
};
// The least limit of a memory cgroup under which the file converted alone (its
// kill floor), found by bisection to 8 MiB with real kills 8 MiB below it, on
// the same kinds and frames, two threads, one (`reduceProcessorUse`) and eight,
// with and without a lens correction, at ISO 800 and 12800 (docs/performance.md):
// each row at least 1.5 % over every floor it covers and within 5 % of it from
// 20 MP up, so that a file let in is never killed and one refused would come
// close to a kill. It is the converter's anonymous peak and its decoder's,
// without the page cache a limit takes back, and grows with the stage threads'
// own buffers. With a lens correction applied the floors lie within a few MiB
// of those without.
constexpr MemoryRow kAlone[] = {
    {false, false, kMiB * 237 / 10, 0},
    {false, true, kMiB * 236 / 10, 3 * kMiB},
    {true, false, kMiB * 468 / 10, 10 * kMiB},
    {true, true, kMiB * 468 / 10, 10 * kMiB},
};
constexpr uint64_t kAlonePerThread = 2 * kMiB;
struct AddressRow {
    bool oneThread;
    bool cr3;
    uint64_t perMegapixel;
    uint64_t fixed;
};
constexpr AddressRow kAddress[] = {
    {false, false, 35 * kMiB, 49 * kMiB},
    {false, true, 35 * kMiB, 52 * kMiB},
    {true, false, 55 * kMiB, 56 * kMiB},
    {true, true, 55 * kMiB, 47 * kMiB},
};

// The largest frame a supported body's header gives (EOS 5DS).
constexpr uint32_t kLargestSensorWidth = 8896;
constexpr uint32_t kLargestSensorHeight = 5920;

template <class Row, class Match>
const Row& RowOf(const Row (&rows)[4], Match match) {
    for (const Row& r : rows)
        if (match(r)) return r;
    return rows[0];
}

uint64_t Of(uint64_t pixels, uint64_t perMegapixel, uint64_t fixed) { return fixed + pixels * perMegapixel / 1000000; }

std::string Mib(uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }
}  // namespace

JobNeed NeedOfFile(bool cr3, bool lensApplied, uint32_t width, uint32_t height, int threads, uint64_t stackBytes) {
    if (width == 0 || height == 0) return {};
    const bool one = threads <= 1;
    const uint64_t pixels = uint64_t(width) * height;
    const auto memoryRow = [&](const MemoryRow& r) { return r.oneThread == one && r.lensApplied == lensApplied; };
    const MemoryRow& m = RowOf(kMemory, memoryRow);
    const MemoryRow& alone = RowOf(kAlone, memoryRow);
    const AddressRow& a = RowOf(kAddress, [&](const AddressRow& r) { return r.oneThread == one && r.cr3 == cr3; });
    JobNeed need;
    need.memory = Of(pixels, m.perMegapixel, m.fixed);
    need.alone = std::min(
        need.memory, Of(pixels, alone.perMegapixel, alone.fixed) + uint64_t(std::max(threads, 1)) * kAlonePerThread);
    need.addressSpace = Of(pixels, a.perMegapixel, a.fixed) + uint64_t(std::max(threads, 1)) * stackBytes;
    return need;
}

JobNeed LargestNeed(int threads, uint64_t stackBytes) {
    const JobNeed cr2 = NeedOfFile(false, true, kLargestSensorWidth, kLargestSensorHeight, threads, stackBytes);
    const JobNeed cr3 = NeedOfFile(true, true, kLargestSensorWidth, kLargestSensorHeight, threads, stackBytes);
    return {std::max(cr2.memory, cr3.memory), std::max(cr2.addressSpace, cr3.addressSpace),
            std::max(cr2.alone, cr3.alone)};
}

uint64_t DefaultStackBytes() {
    size_t stack = 8 * kMiB;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }
    return std::max<uint64_t>(stack, 8 * kMiB);
}

uint64_t TasksOfJob(int stageThreads) {
    const uint64_t threads = uint64_t(std::max(stageThreads, 1));
    return 1 + threads + std::max(kTasksBesideStages, threads);
}

int MostStageThreads(uint64_t tasks) {
    // 1 + t + max(2, t) tasks: up to two threads, three more; from three
    // on, one more than twice as many.
    if (tasks >= 7) return int(std::min<uint64_t>((tasks - 1) / 2, 1024));
    return tasks >= 5 ? 2 : 1;
}

WorkerSizing SizeWorkers(bool oneByOne, int physicalCores, const RunLimits& limits, int stageThreads) {
    WorkerSizing s;
    if (oneByOne || physicalCores <= 1) {
        s.reason = oneByOne ? "one by one" : "one core";
        return s;
    }
    s.workers = physicalCores;
    s.reason = "a worker per physical core";
    const uint64_t tasks = TasksOfJob(stageThreads);
    if (limits.processRoom != kNoLimit && limits.processRoom / tasks < uint64_t(s.workers)) {
        s.workers = int32_t(std::max<uint64_t>(limits.processRoom / tasks, 1));
        s.reason = limits.processBound == ProcessBound::kCgroupPids
                       ? "the cgroup's limit of " + std::to_string(limits.processLimit) + " tasks, pids.max"
                       : "the limit of " + std::to_string(limits.processLimit) + " processes, ulimit -u";
        s.limited = true;
    }
    if (limits.descriptorRoom != kNoLimit && limits.descriptorRoom / kDescriptorsPerJob < uint64_t(s.workers)) {
        s.workers = int32_t(std::max<uint64_t>(limits.descriptorRoom / kDescriptorsPerJob, 1));
        s.reason = "the limit of " + std::to_string(limits.descriptorLimit) + " open files, ulimit -n";
        s.limited = true;
    }
    return s;
}

std::string SizingLine(const WorkerSizing& sizing, const RunLimits& limits, const JobNeed& largest) {
    // Said where the run was asked for files side by side, or where a
    // memory limit may hold that could not be read: then no file is refused
    // and the kernel may kill the run.
    const std::string unknown = limits.memoryUnknown.empty() ? std::string()
                                                             : "; no memory limit was found (" + limits.memoryUnknown +
                                                                   "), so no file is refused for memory";
    if (sizing.workers <= 1 && !sizing.limited && unknown.empty()) return {};
    std::string line = sizing.workers == 1 ? "zandrith: 1 file at once ("
                                           : "zandrith: up to " + std::to_string(sizing.workers) + " files at once (";
    line += sizing.reason + ")";
    const uint64_t n = uint64_t(sizing.workers);
    std::string memory;
    if (limits.addressSpaceRoom != kNoLimit && limits.addressSpaceRoom / n < largest.addressSpace)
        memory = Mib(limits.addressSpaceRoom) + " of address space (the limit of " + Mib(limits.addressSpaceLimit) +
                 ", ulimit -v)";
    if (limits.memoryRoom != kNoLimit && limits.memoryRoom / n < largest.memory &&
        (memory.empty() || limits.memoryRoom < limits.addressSpaceRoom)) {
        memory = Mib(limits.memoryRoom) + " of memory (" +
                 (limits.memoryBound == MemoryBound::kCgroup ? "the memory cgroup's limit of " + Mib(limits.memoryLimit)
                  : limits.memoryBound == MemoryBound::kCgroupHigh
                      ? "the memory cgroup's memory.high of " + Mib(limits.memoryLimit)
                      : std::string("what the system has available")) +
                 ")";
    }
    if (!memory.empty() && sizing.workers > 1) line += ", as many as fit in " + memory;
    return line + unknown;
}

namespace {
uint64_t Less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t Plus(uint64_t a, uint64_t b) { return a > kNoLimit - b ? kNoLimit : a + b; }
}  // namespace

void JobAdmission::setMeasure(std::function<RoomNow()> measure, std::function<void()> giveBack) {
    std::lock_guard<std::mutex> lock(mLock);
    mMeasure = std::move(measure);
    mGiveBack = std::move(giveBack);
    mChanged.notify_all();
}

JobAdmission::Verdict JobAdmission::judge(const JobNeed& need, RoomNow* measured) {
    const RoomNow m = mMeasure ? mMeasure() : RoomNow();
    *measured = m;
    if (mRunning.empty()) {
        mIdleMemory = m.heldMemory;
        mIdleAddressSpace = m.heldAddressSpace;
        // Alone, a file always starts unless the kernel would certainly
        // kill it; the caches go first.
        if (need.alone <= m.killRoom) return Verdict::kStart;
        return m.cached > 0 ? Verdict::kGiveBack : Verdict::kRefuse;
    }
    // What the files running have yet to take of their needs: the room
    // measured now already holds what they took.
    JobNeed wanted;
    for (const Running& r : mRunning) {
        if (r.alone) return Verdict::kWait;
        wanted.memory = Plus(wanted.memory, r.need.memory);
        wanted.addressSpace = Plus(wanted.addressSpace, r.need.addressSpace);
    }
    const uint64_t memory = Less(wanted.memory, Less(m.heldMemory, mIdleMemory));
    const uint64_t space = Less(wanted.addressSpace, Less(m.heldAddressSpace, mIdleAddressSpace));
    if (Plus(need.memory, memory) <= m.memory && Plus(need.addressSpace, space) <= m.addressSpace)
        return Verdict::kStart;
    return m.cached > 0 ? Verdict::kGiveBack : Verdict::kWait;
}

JobAdmission::Ticket JobAdmission::admit(const JobNeed& need, bool alone, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(mLock);
    Ticket ticket;
    if (alone) ++mAloneWaiting;
    // The caches are given back once at each look; what is still over the
    // room after that waits, or with nothing running is refused.
    bool gaveBack = false;
    for (;;) {
        if (stop && stop()) break;
        // A file waiting to run alone keeps the others from starting, so
        // that the files running end and leave it the room.
        const bool turn = alone ? mRunning.empty() : mAloneWaiting == 0;
        if (turn) {
            RoomNow m;
            Verdict v = judge(need, &m);
            if (v == Verdict::kGiveBack && !gaveBack && mGiveBack) {
                mGiveBack();
                gaveBack = true;
                continue;
            }
            if (v == Verdict::kGiveBack) v = mRunning.empty() ? Verdict::kRefuse : Verdict::kWait;
            if (v == Verdict::kStart) break;
            if (v == Verdict::kRefuse) {
                ticket.refused = true;
                ticket.killRoom = m.killRoom;
                ticket.killLimit = m.killLimit;
                break;
            }
        }
        if (mWaitHook) mWaitHook();
        mChanged.wait_for(lock, mLookAgain);
        gaveBack = false;
    }
    if (alone) --mAloneWaiting;
    if (ticket.refused) return ticket;
    const bool beside = !mRunning.empty();
    for (Running& r : mRunning) r.beside = true;
    mRunning.push_back(Running{mNextTicket, need, alone, beside});
    mMostAtOnce = std::max(mMostAtOnce, int32_t(mRunning.size()));
    ticket.id = mNextTicket++;
    return ticket;
}

uint64_t JobAdmission::admitBesideNow(const JobNeed& need) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mRunning.empty() || mAloneWaiting > 0) return 0;
    RoomNow m;
    if (judge(need, &m) != Verdict::kStart) return 0;
    // The room holds both whole: a file that runs short beside it is not
    // tried again for it.
    mRunning.push_back(Running{mNextTicket, need, false, false});
    mMostAtOnce = std::max(mMostAtOnce, int32_t(mRunning.size()));
    return mNextTicket++;
}

bool JobAdmission::roomFor(const JobNeed& need, uint64_t files) {
    std::lock_guard<std::mutex> lock(mLock);
    const RoomNow m = mMeasure ? mMeasure() : RoomNow();
    const bool idle = mRunning.empty();
    const uint64_t memory = idle ? m.memory : Plus(m.memory, Less(m.heldMemory, mIdleMemory));
    const uint64_t space = idle ? m.addressSpace : Plus(m.addressSpace, Less(m.heldAddressSpace, mIdleAddressSpace));
    const auto fit = [files](uint64_t one, uint64_t room) { return room == kNoLimit || one <= room / files; };
    // With need.memory in place of need.alone only the header reads and the
    // pool's keeping would change: the room is never above the kill room.
    return files > 0 && need.alone <= m.killRoom && fit(need.memory, memory) && fit(need.addressSpace, space);
}

bool JobAdmission::ranBesideOthers(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mLock);
    for (const Running& r : mRunning)
        if (r.ticket == ticket) return r.beside;
    return false;
}

void JobAdmission::release(uint64_t ticket) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mRunning.remove_if([ticket](const Running& r) { return r.ticket == ticket; });
    }
    mChanged.notify_all();
}

void JobAdmission::wake() {
    { std::lock_guard<std::mutex> lock(mLock); }
    mChanged.notify_all();
}

int32_t JobAdmission::mostAtOnce() {
    std::lock_guard<std::mutex> lock(mLock);
    return mMostAtOnce;
}

void JobAdmission::setWaitHookForTesting(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mLock);
    mWaitHook = std::move(hook);
}

void JobAdmission::setLookAgainForTesting(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(mLock);
    mLookAgain = interval;
}
