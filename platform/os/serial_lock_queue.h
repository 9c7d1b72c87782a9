// The serial lock queue: blocks run one at a time under one mutex. Both the
// synchronous blocks and the workers' credits run synchronously here, so a
// caller waits for the lock only, never for another thread's loop.
#pragma once

#include <mutex>
#include <string>
#include <utility>

class SerialLockQueue {
public:
    explicit SerialLockQueue(std::string label) : mLabel(std::move(label)) {}
    SerialLockQueue(const SerialLockQueue&) = delete;
    SerialLockQueue& operator=(const SerialLockQueue&) = delete;
    ~SerialLockQueue() = default;

    // Not reentrant: a block that calls Sync on its own queue deadlocks, as a
    // synchronous dispatch onto the current serial queue would.
    template <class Block>
    decltype(auto) Sync(Block&& block) {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::forward<Block>(block)();
    }

    const std::string& Label() const { return mLabel; }

private:
    std::mutex mMutex;
    std::string mLabel;
};
