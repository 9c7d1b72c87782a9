// RunOnThreads when memory runs out before any thread starts: through an
// operator new of this program's own, in a program of its own so that no
// other test allocates through it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "platform/os/thread_runner.h"
#include "tests/support/failing_new.h"

namespace {

// The list of threads not had is memory running out, not a thread that could
// not start: the count that tells a job short of threads from one short of
// memory does not rise, and no share runs.
TEST(RunOnThreadsOutOfMemoryTest, TheThreadListNotHadIsNotAThreadThatCannotStart) {
    constexpr int kShares = 1000;  // the list's size is then no other allocation's in the call
    std::atomic<int> ran{0};
    const uint64_t before = ThreadStartFailures();
    tFailingSize = (kShares - 1) * sizeof(std::thread);
    const int result = RunOnThreads(kShares, [&](int) {
        ++ran;
        return 0;
    });
    const bool listFailed = tFailingSize == 0;
    tFailingSize = 0;
    ASSERT_TRUE(listFailed) << "no allocation of the thread list's size";
    EXPECT_EQ(result, kRunOnThreadsStartFailed);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(ThreadStartFailures(), before);
}

}  // namespace
