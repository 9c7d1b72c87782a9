#include "platform/os/thread_budget.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

std::atomic<bool> gReduceProcessorUse{false};

namespace {
std::atomic<int> gOverride{0};
std::atomic<int> gCap{0};
std::atomic<int> gJobsAtOnce{1};
std::atomic<bool> gOneThreadHelpers{false};

int AffinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}
}  // namespace

int GetThreadBudget() {
    // A pinned budget stands for the processors: the cap still holds.
    int n = gOverride.load(std::memory_order_relaxed);
    if (n <= 0) {
        n = AffinityCount();
        if (gReduceProcessorUse.load(std::memory_order_relaxed)) n = n / 2 > 0 ? n / 2 : 1;
    }
    const int cap = gCap.load(std::memory_order_relaxed);
    return cap > 0 && n > cap ? cap : n;
}

void CapThreadBudget(int threads) { gCap.store(threads > 0 ? threads : 0, std::memory_order_relaxed); }

void ShareThreadBudgetAmongJobs(int jobs) { gJobsAtOnce.store(jobs > 1 ? jobs : 1, std::memory_order_relaxed); }

void KeepHelperProcessesToOneThread(bool one) { gOneThreadHelpers.store(one, std::memory_order_relaxed); }

int HelperProcessThreads(int most) {
    if (gCap.load(std::memory_order_relaxed) > 0 || gOneThreadHelpers.load(std::memory_order_relaxed)) return 1;
    const int share = GetThreadBudget() / gJobsAtOnce.load(std::memory_order_relaxed);
    return std::max(std::min(share, most), 1);
}

void SetThreadBudgetOverrideForTesting(int threads) {
    gOverride.store(threads > 0 ? threads : 0, std::memory_order_relaxed);
}

bool AddressSpaceLimited() {
    rlimit space{};
    return getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
}

void ShareMallocArenasUnderAddressSpaceLimit() {
    if (AddressSpaceLimited()) mallopt(M_ARENA_MAX, 1);
}

void KeepOpenMpTeamsOnThisThread() {
    // Looked up rather than linked: a LibRaw built without OpenMP loads no
    // runtime, and then there is nothing to set.
    using SetNumThreads = void (*)(int);
    static const auto setNumThreads = reinterpret_cast<SetNumThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (setNumThreads) setNumThreads(1);
}

int StartOpenMpTeam(int threads) {
    using SetNumThreads = void (*)(int);
    using GetNumThreads = int (*)();
    using Parallel = void (*)(void (*)(void*), void*, unsigned, unsigned);
    const auto setNumThreads = reinterpret_cast<SetNumThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    const auto getNumThreads = reinterpret_cast<GetNumThreads>(dlsym(RTLD_DEFAULT, "omp_get_num_threads"));
    const auto parallel = reinterpret_cast<Parallel>(dlsym(RTLD_DEFAULT, "GOMP_parallel"));
    if (!setNumThreads || !getNumThreads || !parallel) return 1;
    struct Team {
        GetNumThreads size;
        std::atomic<int> made{1};
    } team{getNumThreads};
    if (threads > 1)
        parallel(
            [](void* data) {
                auto* t = static_cast<Team*>(data);
                t->made.store(t->size(), std::memory_order_relaxed);
            },
            &team, unsigned(threads), 0);
    // The runtime may make fewer (a limit of its own): later regions ask
    // for no more than it made.
    const int made = team.made.load(std::memory_order_relaxed);
    setNumThreads(made);
    return made;
}
