// A counting semaphore: Wait blocks without a time-out until a Signal is there.
#pragma once

#include <cstddef>
#include <semaphore>

class Semaphore {
public:
    explicit Semaphore(std::ptrdiff_t initialCount) : mCount(initialCount) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore() = default;

    void Wait() { mCount.acquire(); }
    // Takes a signal that is already there; false at once when none is.
    bool TryWait() { return mCount.try_acquire(); }
    void Signal() { mCount.release(); }

private:
    std::counting_semaphore<> mCount;
};
