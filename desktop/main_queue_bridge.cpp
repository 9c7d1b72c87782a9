/*
 * The watcher thread and the main thread take turns: watch() posts one drain through CallAfter and
 * sleeps on mDrained until drainOnMain() has drained the queue, run the callback and cleared
 * mRequested.
 */
#include "desktop/main_queue_bridge.h"

#include <wx/event.h>

#include "platform/os/main_queue.h"

MainQueueBridge::MainQueueBridge(MainQueue& queue, wxEvtHandler& loop, std::function<void()> afterDrain)
    : mQueue(queue), mLoop(loop), mAfterDrain(std::move(afterDrain)), mSelf(std::make_shared<MainQueueBridge*>(this)) {
    mThread = std::thread([this] { watch(); });
}

MainQueueBridge::~MainQueueBridge() {
    // Set before the lock is taken, so that the watcher, once woken, finds it and leaves its loop.
    // The thread is joined before mSelf is reset, because watch() reads mSelf.
    mStop.store(true);
    {
        std::lock_guard<std::mutex> lock(mLock);
        mRequested = false;
    }
    mDrained.notify_all();
    mThread.join();
    mSelf.reset();
}

void MainQueueBridge::watch() {
    while (!mStop.load()) {
        // The time-out only lets the thread see mStop.
        if (!mQueue.WaitForBlocks(100)) continue;
        std::unique_lock<std::mutex> lock(mLock);
        mRequested = true;
        std::weak_ptr<MainQueueBridge*> self = mSelf;
        mLoop.CallAfter([self] {
            if (auto alive = self.lock()) (*alive)->drainOnMain();
        });
        // One request at a time: blocks waiting now are drained by it.
        mDrained.wait(lock, [this] { return !mRequested || mStop.load(); });
    }
}

void MainQueueBridge::drainOnMain() {
    if (mStop.load()) return;
    mQueue.Drain();
    if (mAfterDrain) mAfterDrain();
    {
        std::lock_guard<std::mutex> lock(mLock);
        mRequested = false;
    }
    mDrained.notify_all();
}
