#include "app/job_sizing.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace {
constexpr uint64_t kMiB = uint64_t(1) << 20;

// The peak of a file's stages, measured on the fixture writer's EOS 6D CR2
// and EOS R CR3 of 1 and 8.5 megapixels at default options (full noise
// reduction and sharpening), over what the idle run holds. Memory is the
// converter's resident peak with the file's page cache (the raw file and
// the DNG), and for a CR3 its decoder process (its samples and LibRaw's
// buffers); address space is the converter's peak under an address-space
// limit, where its threads share one malloc arena, less the stage threads'
// stacks, which are added by their number.
struct NeedRow {
    bool cr3;
    uint64_t memoryPerMegapixel;
    uint64_t memoryFixed;
    uint64_t addressPerMegapixel;
    uint64_t addressFixed;
};
constexpr NeedRow kNeeds[] = {
    {false, 27 * kMiB, 8 * kMiB, 32 * kMiB, 24 * kMiB},
    {true, 31 * kMiB, 24 * kMiB, 32 * kMiB, 56 * kMiB},
};

// The largest sensor of a supported body (EOS 5DS): the need of a file whose
// size cannot be read.
constexpr uint32_t kLargestSensorWidth = 8736;
constexpr uint32_t kLargestSensorHeight = 5856;

std::string Mib(uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }
}  // namespace

JobNeed NeedOfFile(bool cr3, uint32_t width, uint32_t height, int threads, uint64_t stackBytes) {
    if (width == 0 || height == 0) {
        width = kLargestSensorWidth;
        height = kLargestSensorHeight;
        cr3 = true;  // the larger of the two
    }
    const NeedRow& row = kNeeds[cr3 ? 1 : 0];
    const uint64_t pixels = uint64_t(width) * height;
    JobNeed need;
    need.memory = row.memoryFixed + pixels * row.memoryPerMegapixel / 1000000;
    need.addressSpace =
        row.addressFixed + pixels * row.addressPerMegapixel / 1000000 + uint64_t(std::max(threads, 1)) * stackBytes;
    return need;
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

WorkerSizing SizeWorkers(bool oneByOne, int physicalCores, const RunLimits& limits, int stageThreads) {
    WorkerSizing s;
    if (oneByOne || physicalCores <= 1) {
        s.reason = oneByOne ? "one by one" : "one core";
        return s;
    }
    s.workers = physicalCores;
    s.reason = "a worker per physical core";
    const uint64_t tasks = 1 + uint64_t(std::max(stageThreads, 1)) + kTasksPerJobBesideStages;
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
    // Said where the run was asked for files side by side.
    if (sizing.workers <= 1 && !sizing.limited) return {};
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
    return line;
}

namespace {
// A limit raised, or memory another process gave back, while files wait is
// seen within this; a file ending is seen at once.
constexpr auto kLookAgain = std::chrono::milliseconds(500);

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
        if (need.memory <= m.killRoom) return Verdict::kStart;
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
        mChanged.wait_for(lock, kLookAgain);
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

bool JobAdmission::roomFor(const JobNeed& need, uint64_t files) {
    std::lock_guard<std::mutex> lock(mLock);
    const RoomNow m = mMeasure ? mMeasure() : RoomNow();
    const bool idle = mRunning.empty();
    const uint64_t memory = idle ? m.memory : Plus(m.memory, Less(m.heldMemory, mIdleMemory));
    const uint64_t space = idle ? m.addressSpace : Plus(m.addressSpace, Less(m.heldAddressSpace, mIdleAddressSpace));
    const auto fit = [files](uint64_t one, uint64_t room) { return room == kNoLimit || one <= room / files; };
    return files > 0 && need.memory <= m.killRoom && fit(need.memory, memory) && fit(need.addressSpace, space);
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
