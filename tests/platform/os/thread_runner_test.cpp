#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/os/thread_runner.h"
#include "tests/support/as_user.h"

namespace {

// Every share runs once, side by side with the others (all of them meet
// before any ends), the last on the calling thread; calls one after another
// do the same on the threads the earlier ones kept.
TEST(RunOnThreadsTest, EveryShareRunsOnceSideBySideAndTheCallerTakesTheLast) {
    for (int n : {1, 2, 5, 16, 5, 16}) {
        std::mutex lock;
        std::condition_variable met;
        int arrived = 0;
        bool allMet = true;
        std::vector<int> counts(n, 0);
        std::set<std::thread::id> threads;
        std::thread::id lastShareThread;
        EXPECT_EQ(RunOnThreads(n,
                               [&](int share) {
                                   std::unique_lock<std::mutex> l(lock);
                                   ++counts[share];
                                   threads.insert(std::this_thread::get_id());
                                   if (share == n - 1) lastShareThread = std::this_thread::get_id();
                                   if (++arrived == n) met.notify_all();
                                   if (!met.wait_for(l, std::chrono::seconds(10), [&] { return arrived == n; }))
                                       allMet = false;
                                   return 0;
                               }),
                  0);
        EXPECT_EQ(counts, std::vector<int>(n, 1)) << n;
        EXPECT_TRUE(allMet) << n << ": a share waited for another to end";
        EXPECT_EQ(threads.size(), static_cast<size_t>(n)) << n;
        EXPECT_EQ(lastShareThread, std::this_thread::get_id()) << n;
    }
}

// The threads other than the caller's that ran a call of n shares, which
// all meet before any ends; empty where they did not meet.
std::set<pid_t> SharesThreads(int n) {
    std::mutex lock;
    std::condition_variable met;
    int arrived = 0;
    bool allMet = true;
    std::set<pid_t> threads;
    const pid_t caller = pid_t(syscall(SYS_gettid));
    RunOnThreads(n, [&](int) {
        std::unique_lock<std::mutex> l(lock);
        const pid_t self = pid_t(syscall(SYS_gettid));
        if (self != caller) threads.insert(self);
        if (++arrived == n) met.notify_all();
        if (!met.wait_for(l, std::chrono::seconds(10), [&] { return arrived == n; })) allMet = false;
        return 0;
    });
    return allMet ? threads : std::set<pid_t>{};
}

bool ThreadGone(pid_t tid) { return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0; }

// Whether every one of these threads ended within ten seconds.
bool AllEnd(const std::set<pid_t>& threads) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto allGone = [&] { return std::all_of(threads.begin(), threads.end(), ThreadGone); };
    while (!allGone() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return allGone();
}

// A call's threads wait for the next call's shares and serve them; idle for
// their time, they end, and the call after that starts threads anew.
TEST(RunOnThreadsTest, ThreadsServeTheNextCallAndEndOnceIdle) {
    SetKeptThreadIdleLifeForTesting(60'000);
    const std::set<pid_t> first = SharesThreads(4);
    const std::set<pid_t> second = SharesThreads(4);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(second, first) << "the next call started threads of its own";

    SetKeptThreadIdleLifeForTesting(1);
    const std::set<pid_t> third = SharesThreads(4);  // they now wait 1 ms
    ASSERT_EQ(third.size(), 3u);
    EXPECT_TRUE(AllEnd(third)) << "an idle thread did not end";
    EXPECT_EQ(SharesThreads(4).size(), 3u);
    SetKeptThreadIdleLifeForTesting(20);
}

// A child of fork has none of its parent's waiting threads: its calls start
// their own.
TEST(RunOnThreadsTest, AForkedChildStartsItsOwnThreads) {
    SetKeptThreadIdleLifeForTesting(60'000);
    ASSERT_EQ(SharesThreads(4).size(), 3u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(SharesThreads(4).size() == 3 ? 0 : 1);
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the child's call never ended";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    SetKeptThreadIdleLifeForTesting(20);
}

TEST(RunOnThreadsTest, ResultIsTheFirstFailureInShareOrder) {
    struct Case {
        std::vector<int> results;
        int expected;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 0},
        {{0, -5, 0, -9}, -5},
        {{0, 0, 0, -9}, -9},  // the calling thread's share
        {{3, -1, 0, 0}, 3},   // any non-zero value is a failure
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.results.size());
        EXPECT_EQ(RunOnThreads(n, [&](int share) { return c.results[share]; }), c.expected);
    }
}

TEST(RunOnThreadsTest, AnExceptionReachesTheCallerAfterEveryShareHasEnded) {
    for (int thrower : {0, 3}) {  // a new thread's share, the caller's share
        std::atomic<int> finished{0};
        bool caught = false;
        try {
            RunOnThreads(4, [&](int share) {
                if (share == thrower) throw std::runtime_error("share failed");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++finished;
                return 0;
            });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "share failed";
        }
        EXPECT_TRUE(caught) << thrower;
        EXPECT_EQ(finished.load(), 3) << thrower;
    }
}

TEST(RunOnThreadsTest, AThreadThatCannotStartIsReported) {
    std::atomic<int> ran{0};
    std::vector<int> shares;
    std::mutex lock;
    SetRunOnThreadsStartLimitForTesting(2);
    const int result = RunOnThreads(6, [&](int share) {
        std::lock_guard<std::mutex> l(lock);
        shares.push_back(share);
        ++ran;
        return 0;
    });
    SetRunOnThreadsStartLimitForTesting(-1);
    EXPECT_EQ(result, kRunOnThreadsStartFailed);
    std::sort(shares.begin(), shares.end());
    EXPECT_EQ(shares, (std::vector<int>{0, 1}));  // started, joined; the caller's share not run
}

// A thread that cannot start outranks a share's own failure: the caller
// takes the result as "run it serially", not as the work's error.
TEST(RunOnThreadsTest, AStartFailureOutranksAFailedShare) {
    SetRunOnThreadsStartLimitForTesting(1);
    const int result = RunOnThreads(4, [](int share) { return share == 0 ? -5 : 0; });
    SetRunOnThreadsStartLimitForTesting(-1);
    EXPECT_EQ(result, kRunOnThreadsStartFailed);
}

// Each call that finds a thread it cannot start adds one to the count of
// such threads; a call that starts all it needs, or needs none, adds nothing.
TEST(RunOnThreadsTest, ThreadsThatCannotStartAreCounted) {
    struct Case {
        const char* name;
        int threads;
        int startLimit;
        int result;
        uint64_t rise;
    };
    const Case cases[] = {
        {"the third of six", 6, 2, kRunOnThreadsStartFailed, 1},
        {"the first of two", 2, 0, kRunOnThreadsStartFailed, 1},
        {"all four started", 4, -1, 0, 0},
        {"one share, no thread to start", 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetRunOnThreadsStartLimitForTesting(c.startLimit);
        const uint64_t before = ThreadStartFailures();
        const int result = RunOnThreads(c.threads, [](int) { return 0; });
        const uint64_t after = ThreadStartFailures();
        SetRunOnThreadsStartLimitForTesting(-1);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(after - before, c.rise);
    }
}

// Under a limit on processes its user already runs as many as (ulimit -u,
// which counts threads), no thread starts: the call fails without running
// a share, and the count rises. As the unprivileged user, whom the limit
// binds (it does not bind root).
TEST(RunOnThreadsTest, AProcessLimitIsCounted) {
    EXPECT_TRUE(AsUnprivilegedUser([] {
        const rlimit none{1, 1};
        ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
        const uint64_t before = ThreadStartFailures();
        std::atomic<int> ran{0};
        EXPECT_EQ(RunOnThreads(4,
                               [&](int) {
                                   ++ran;
                                   return 0;
                               }),
                  kRunOnThreadsStartFailed);
        EXPECT_EQ(ran.load(), 0);
        EXPECT_EQ(ThreadStartFailures() - before, 1u);
    }));
}

// Left at their own idle life (this suite sets none), a call's threads end
// soon after it: a run waiting between files holds no thread a limit on
// processes would count.
TEST(KeptThreadsTest, IdleThreadsEndOfThemselves) {
    const std::set<pid_t> threads = SharesThreads(4);
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_TRUE(AllEnd(threads)) << "an idle thread stayed";
}

// A call that comes as a kept thread's idle life runs out: the thread runs
// the share it was handed (or the call would wait for it for ever), however
// near the two come.
TEST(KeptThreadsTest, AShareHandedAsTheIdleLifeEndsRuns) {
    SetKeptThreadIdleLifeForTesting(1);
    std::atomic<int> ran{0};
    for (int call = 0; call < 3000; ++call) {
        RunOnThreads(3, [&](int) {
            ran.fetch_add(1);
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(call % 2000));
    }
    SetKeptThreadIdleLifeForTesting(20);
    EXPECT_EQ(ran.load(), 3 * 3000);
}

// AheadThread::start tells whether the work runs: true and done by the
// join where a thread starts, false and not done under a limit on processes
// (as the unprivileged user, whom the limit binds).
TEST(AheadThreadTest, StartTellsWhetherTheWorkRuns) {
    const struct {
        const char* name;
        bool limited;
    } cases[] = {{"no limit", false}, {"a limit on processes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(AsUnprivilegedUser([&] {
            if (c.limited) {
                const rlimit none{1, 1};
                ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
            }
            std::atomic<bool> ran{false};
            AheadThread ahead;
            EXPECT_EQ(ahead.start([&] { ran = true; }), !c.limited);
            ahead.join();
            EXPECT_EQ(ran.load(), !c.limited);
        }));
    }
}

// Malloc arenas the process has, from the C library's own account.
int MallocArenas() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) return -1;
    malloc_info(0, out);
    std::fclose(out);
    int arenas = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++arenas;
    std::free(text);
    return arenas;
}

// Kept threads hold their arenas while they wait, so the threads started
// beside them would each make a fresh one, with fresh pages: however many
// threads allocate at once, the process keeps to two.
TEST(KeptThreadsTest, ThreadsAllocatingAtOnceShareTwoArenas) {
#if defined(ZANDRITH_SANITIZED) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator has no arenas";
#endif
    constexpr int kThreads = 8;
    std::mutex lock;
    std::condition_variable allIn;
    int in = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            void* block = std::malloc(64 << 10);
            std::unique_lock<std::mutex> hold(lock);
            ++in;
            allIn.notify_all();
            allIn.wait(hold, [&] { return in == kThreads; });
            std::free(block);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_LE(MallocArenas(), 2);
}

}  // namespace
