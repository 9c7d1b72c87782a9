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

// Memory running out as a share's thread is made is not a thread that could
// not start: the count that tells a job short of threads from one short of
// memory does not rise, and no share runs. (This program has made no thread
// before, so none is kept for the share.)
TEST(RunOnThreadsOutOfMemoryTest, AThreadsRecordNotHadIsNotAThreadThatCannotStart) {
    std::atomic<int> ran{0};
    const uint64_t before = ThreadStartFailures();
    tFailingSize = KeptThreadRecordBytesForTesting();
    const int result = RunOnThreads(2, [&](int) {
        ++ran;
        return 0;
    });
    const bool recordFailed = tFailingSize == 0;
    tFailingSize = 0;
    ASSERT_TRUE(recordFailed) << "no allocation of the record's size";
    EXPECT_EQ(result, kRunOnThreadsStartFailed);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(ThreadStartFailures(), before);
}

}  // namespace
