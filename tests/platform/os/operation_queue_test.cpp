#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/os/operation_queue.h"
#include "platform/os/semaphore.h"
#include "platform/os/serial_lock_queue.h"

namespace {

// Waits on the semaphore until cancelled, like a worker between jobs.
class WaitingOperation : public Operation {
public:
    WaitingOperation(Semaphore& s, std::atomic<int>& waiting, std::atomic<int>& wakes)
        : mSema(s), mWaiting(waiting), mWakes(wakes) {}
    void main() override {
        while (!isCancelled()) {
            ++mWaiting;
            mSema.Wait();
            ++mWakes;
        }
    }

private:
    Semaphore& mSema;
    std::atomic<int>& mWaiting;
    std::atomic<int>& mWakes;
};

class ThrowingOperation : public Operation {
public:
    void main() override { throw std::runtime_error("escapes main"); }
};

TEST(OperationQueueTest, CancelSignalAndWaitEndsEveryWaitingOperation) {
    Semaphore sema(0);
    std::atomic<int> waiting{0}, wakes{0};
    OperationQueue queue;
    std::vector<WaitingOperation*> ops;
    for (int i = 0; i < 3; ++i) {
        auto op = std::make_unique<WaitingOperation>(sema, waiting, wakes);
        ops.push_back(op.get());
        ASSERT_TRUE(queue.addOperation(std::move(op)));
    }
    EXPECT_EQ(queue.operations(), (std::vector<Operation*>{ops[0], ops[1], ops[2]}));
    EXPECT_EQ(queue.operationCount(), 3u);
    while (waiting.load() < 3) std::this_thread::yield();

    queue.cancelAllOperations();
    for (Operation* op : queue.operations()) EXPECT_TRUE(op->isCancelled());
    for (size_t i = 0; i < queue.operationCount(); ++i) sema.Signal();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, AnExceptionEndsOnlyItsOperation) {
    OperationQueue queue;
    ASSERT_TRUE(queue.addOperation(std::make_unique<ThrowingOperation>()));
    Operation* op = queue.operations().front();
    for (int i = 0; i < 1000 && !op->isFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(op->isFinished());
    queue.waitUntilAllOperationsAreFinished();
}

TEST(SerialLockQueueTest, SyncBlocksExcludeEachOtherAndReturnTheirValue) {
    SerialLockQueue lock("test.queue");
    EXPECT_EQ(lock.Label(), "test.queue");
    int64_t counter = 0;  // touched only inside Sync
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) lock.Sync([&] { ++counter; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(lock.Sync([&] { return counter; }), 80000);
}

}  // namespace
