#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/os/thread_budget.h"

namespace {

int AffinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return CPU_COUNT(&set);
}

class ThreadBudgetTest : public ::testing::Test {
protected:
    void TearDown() override {
        gReduceProcessorUse = false;
        SetThreadBudgetOverrideForTesting(0);
        CapThreadBudget(0);
        ShareThreadBudgetAmongJobs(1);
        KeepHelperProcessesToOneThread(false);
    }
};

// The budget on a thread of its own that may run on the first `processors`
// of this process's processors (the test process keeps its mask); 0 when
// there are fewer.
int BudgetOnProcessors(int processors) {
    int budget = 0;
    std::thread t([&] {
        cpu_set_t all, some;
        CPU_ZERO(&some);
        if (sched_getaffinity(0, sizeof all, &all) != 0) return;
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < processors; ++c)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &some);
                ++taken;
            }
        if (taken == processors && sched_setaffinity(0, sizeof some, &some) == 0) budget = GetThreadBudget();
    });
    t.join();
    return budget;
}

TEST_F(ThreadBudgetTest, FollowsAffinityAndTheReduceFlag) {
    const int n = AffinityCount();
    EXPECT_EQ(GetThreadBudget(), n);
    gReduceProcessorUse = true;  // takes effect at the next call
    EXPECT_EQ(GetThreadBudget(), n / 2 > 0 ? n / 2 : 1);
    gReduceProcessorUse = false;
    EXPECT_EQ(GetThreadBudget(), n);
}

TEST_F(ThreadBudgetTest, OneProcessorThreadGetsOne) {
    // In a thread of its own, so the test process keeps its mask.
    int plain = 0, reduced = 0;
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_set_t all;
        sched_getaffinity(0, sizeof all, &all);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);
        plain = GetThreadBudget();
        gReduceProcessorUse = true;
        reduced = GetThreadBudget();
    });
    t.join();
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(reduced, 1);
}

// The processors the thread may run on, halved while the flag is set, then
// the cap where it is lower: a cap below lowers the budget, one above it
// (a limit on processes that leaves room for more threads than there are
// processors) never raises it.
TEST_F(ThreadBudgetTest, TheCapOnlyLowersIt) {
    struct Case {
        int processors;
        bool reduce;
        int cap;  // 0: none
        int budget;
    };
    const Case cases[] = {
        {4, false, 0, 4}, {4, false, 3, 3}, {4, false, 4, 4}, {4, false, 5, 4}, {4, false, 64, 4},
        {4, true, 0, 2},  {4, true, 1, 1},  {4, true, 2, 2},  {4, true, 3, 2},  {2, true, 2, 1},
        {1, false, 1, 1}, {1, false, 2, 1}, {1, true, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.processors << " processors, " << (c.reduce ? "reduced, " : "") << "cap "
                                        << c.cap);
        // A smaller machine leaves out the cases it has not the processors
        // for; those of one processor still hold a cap above the budget.
        if (c.processors > AffinityCount()) continue;
        gReduceProcessorUse = c.reduce;
        CapThreadBudget(c.cap);
        EXPECT_EQ(BudgetOnProcessors(c.processors), c.budget);
    }
}

// A job's helper process takes the budget shared among the jobs at once,
// at least one thread and no more than it can use; under a cap or a limit on
// processes (which sized each job for a helper of one thread) one.
TEST_F(ThreadBudgetTest, AHelperTakesItsJobsShare) {
    struct Case {
        int budget, jobs, cap, most;
        bool limited;
        int threads;
    };
    const Case cases[] = {
        {6, 1, 0, 4, false, 4}, {2, 1, 0, 4, false, 2},  {1, 1, 0, 4, false, 1}, {6, 6, 0, 4, false, 1},
        {6, 2, 0, 4, false, 3}, {12, 2, 0, 4, false, 4}, {6, 7, 0, 4, false, 1}, {6, 0, 0, 4, false, 4},
        {6, 1, 5, 4, false, 1}, {6, 1, 0, 1, false, 1},  {6, 1, 0, 0, false, 1}, {6, 1, 0, 4, true, 1},
        {12, 2, 0, 4, true, 1}, {6, 4, 0, 4, false, 1},  {5, 2, 0, 4, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "budget " << c.budget << ", " << c.jobs << " jobs, cap " << c.cap
                                        << ", most " << c.most << (c.limited ? ", processes limited" : ""));
        SetThreadBudgetOverrideForTesting(c.budget);
        ShareThreadBudgetAmongJobs(c.jobs);
        CapThreadBudget(c.cap);
        KeepHelperProcessesToOneThread(c.limited);
        EXPECT_EQ(HelperProcessThreads(c.most), c.threads);
    }
}

TEST_F(ThreadBudgetTest, OverridePins) {
    SetThreadBudgetOverrideForTesting(3);
    EXPECT_EQ(GetThreadBudget(), 3);
    gReduceProcessorUse = true;
    EXPECT_EQ(GetThreadBudget(), 3);
}

// The OpenMP runtime LibRaw loads, loaded here: its entry points, null
// where it cannot be.
struct OpenMp {
    void (*parallel)(void (*)(void*), void*, unsigned, unsigned) = nullptr;
    int (*maxThreads)() = nullptr;
    int (*teamSize)() = nullptr;
    int (*threadNumber)() = nullptr;
};
OpenMp LoadOpenMp() {
    OpenMp omp;
    if (!dlopen("libgomp.so.1", RTLD_NOW | RTLD_GLOBAL)) return omp;
    omp.parallel = reinterpret_cast<decltype(omp.parallel)>(dlsym(RTLD_DEFAULT, "GOMP_parallel"));
    omp.maxThreads = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_max_threads"));
    omp.teamSize = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_num_threads"));
    omp.threadNumber = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_thread_num"));
    return omp;
}

// The team is started with the threads asked for, and later regions of the
// thread take no more than it has: where the runtime makes fewer (here one,
// the team started inside a region of two, which nests none), no more
// either, as a thread started once the decoder is confined ends it. On a
// thread of its own, whose teams the tests' process keeps no more.
TEST(OpenMpTeam, LaterRegionsTakeNoMoreThanTheTeamHas) {
    static const OpenMp omp = LoadOpenMp();
    if (!omp.parallel || !omp.maxThreads || !omp.teamSize || !omp.threadNumber)
        GTEST_SKIP() << "no OpenMP runtime to load";
    struct Case {
        int asked;
        bool nested;  // started inside a region of two threads
        int made;
    };
    const Case cases[] = {{1, false, 1}, {2, false, 2}, {3, false, 3}, {4, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.asked << " asked" << (c.nested ? ", nested" : ""));
        struct Seen {
            int asked, made = 0, later = 0;
            std::atomic<int> laterTeam{0};
        } seen{c.asked};
        const auto start = [](void* data) {
            auto* s = static_cast<Seen*>(data);
            if (omp.threadNumber() != 0) return;
            s->made = StartOpenMpTeam(s->asked);
            s->later = omp.maxThreads();
            // A region as LibRaw's, of the threads the runtime chooses.
            omp.parallel([](void* team) { static_cast<std::atomic<int>*>(team)->fetch_add(1); }, &s->laterTeam, 0, 0);
        };
        std::thread([&] {
            if (c.nested)
                omp.parallel(start, &seen, 2, 0);
            else
                start(&seen);
        }).join();
        EXPECT_EQ(seen.made, c.made);
        EXPECT_EQ(seen.later, c.made);
        EXPECT_EQ(seen.laterTeam.load(), c.made);
    }
}

// The process's address space in bytes (VmSize), 0 when it cannot be read.
size_t AddressSpace() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    size_t kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
    std::fclose(status);
    return kib << 10;
}

// Under a limit of the address space, threads that allocate share one
// arena: eight of them, each holding a small block, add little more than
// their stacks to it (an arena of their own would add 64 MiB each). In a
// child, which the limit and the arena setting leave the tests' process as
// it was.
TEST(ThreadCosts, ThreadsShareOneArenaUnderAnAddressSpaceLimit) {
#if defined(ZANDRITH_SANITIZED)
    GTEST_SKIP() << "the address sanitizer allocates without arenas and reserves more than any such limit";
#endif
    constexpr int kThreads = 8;
    const pid_t pid = fork();
    if (pid == 0) {
        const size_t before = AddressSpace();
        const rlimit limit{before + (size_t(4) << 30), before + (size_t(4) << 30)};
        if (before == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        ShareMallocArenasUnderAddressSpaceLimit();
        size_t stack = 0;
        pthread_attr_t attributes;
        if (pthread_getattr_default_np(&attributes) != 0) _exit(2);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        std::barrier allocated(kThreads + 1), measured(kThreads + 1);
        std::vector<void*> blocks(kThreads, nullptr);  // seen from outside, so no allocation is left out
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                blocks[size_t(i)] = std::malloc(64);
                allocated.arrive_and_wait();
                measured.arrive_and_wait();
                std::free(blocks[size_t(i)]);
            });
        allocated.arrive_and_wait();
        const size_t growth = AddressSpace() - before;
        measured.arrive_and_wait();
        for (std::thread& t : threads) t.join();
        _exit(growth <= kThreads * (stack + (size_t(16) << 20)) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the threads took more address space than their stacks";
}

// A limit of the address space is the soft one the kernel holds the process
// to (`ulimit -Sv` sets it alone): set, whatever the hard one is, the
// process is limited. In a child, which keeps the tests' process as it was.
TEST(ThreadCosts, AnAddressSpaceLimitIsItsSoftValue) {
    rlimit outer{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &outer), 0);
    if (outer.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the tests run under a hard limit of the address space";
    struct Case {
        const char* name;
        bool soft, hard;  // whether each is set
        bool limited;
    };
    const Case cases[] = {
        {"no limit", false, false, false},
        {"a soft limit alone", true, false, true},
        {"both", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = fork();
        if (pid == 0) {
            const rlim_t some = rlim_t(64) << 30;
            const rlimit limit{c.soft ? some : RLIM_INFINITY, c.hard ? some : RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
            _exit(AddressSpaceLimited() ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.limited ? 1 : 0);
    }
}

}  // namespace
