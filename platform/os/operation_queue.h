// Operations and the queue that runs them: each operation gets a thread of its
// own that lives until its main() returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Operation {
public:
    virtual ~Operation() = default;

    // The operation's work, on its own thread. Whatever it throws is dropped
    // there: an exception never leaves the thread.
    virtual void main() = 0;

    // Marks the operation cancelled; main() decides when to look.
    virtual void cancel() { mCancelled.store(true); }
    bool isCancelled() const { return mCancelled.load(); }
    bool isFinished() const { return mFinished.load(); }

private:
    friend class OperationQueue;
    std::atomic<bool> mCancelled{false};
    std::atomic<bool> mFinished{false};
};

// Tests make every operation's thread after the next `started` fail to
// start, in any queue; a negative value removes the limit.
void SetOperationThreadStartLimitForTesting(int started);

class OperationQueue {
public:
    OperationQueue() = default;
    // Waits for every operation: cancel and wake them first.
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // Starts the operation on a new thread; false (and the operation
    // destroyed) when the thread cannot be started.
    bool addOperation(std::unique_ptr<Operation> operation);

    // The operations not yet waited for, in the order they were added.
    std::vector<Operation*> operations() const;
    size_t operationCount() const;

    void cancelAllOperations();

    // Joins every operation's thread, then forgets the operations.
    void waitUntilAllOperationsAreFinished();

private:
    struct Entry {
        std::unique_ptr<Operation> operation;
        std::thread thread;
    };
    mutable std::mutex mLock;
    std::vector<Entry> mEntries;
};
