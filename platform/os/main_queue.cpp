#include "platform/os/main_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

MainQueue::MainQueue() { mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

MainQueue::~MainQueue() {
    if (mWakeFd >= 0) close(mWakeFd);
}

MainQueue& MainQueue::Main() {
    static MainQueue queue;
    return queue;
}

void MainQueue::Post(std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mBlocks.push_back(std::move(block));
    }
    mPosted.notify_all();
    if (mWakeFd >= 0) {
        const uint64_t one = 1;
        // A full counter still leaves the descriptor readable.
        ssize_t ignored = write(mWakeFd, &one, sizeof one);
        (void)ignored;
    }
}

size_t MainQueue::Drain() {
    if (mWakeFd >= 0) {
        // Reset before taking the blocks: a post after this point wakes again.
        uint64_t count = 0;
        ssize_t ignored = read(mWakeFd, &count, sizeof count);
        (void)ignored;
    }
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mLock);
        batch.swap(mBlocks);
    }
    size_t ran = 0;
    while (!batch.empty()) {
        std::function<void()> block = std::move(batch.front());
        batch.pop_front();
        ++ran;
        if (block) block();
    }
    return ran;
}

bool MainQueue::WaitForBlocks(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mLock);
    if (timeoutMs < 0) {
        mPosted.wait(lock, [this] { return !mBlocks.empty(); });
        return true;
    }
    return mPosted.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !mBlocks.empty(); });
}
