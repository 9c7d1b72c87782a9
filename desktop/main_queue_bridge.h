// Drains the application's main queue in the wx event loop: a watcher thread
// waits for posted blocks and asks the loop (CallAfter) to run them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class MainQueue;
class wxEvtHandler;

class MainQueueBridge {
public:
    // `afterDrain` runs on the main thread after each drain.
    MainQueueBridge(MainQueue& queue, wxEvtHandler& loop, std::function<void()> afterDrain);
    ~MainQueueBridge();  // stops the watcher; blocks left wait unrun
    MainQueueBridge(const MainQueueBridge&) = delete;
    MainQueueBridge& operator=(const MainQueueBridge&) = delete;

private:
    void watch();
    void drainOnMain();

    MainQueue& mQueue;
    wxEvtHandler& mLoop;
    std::function<void()> mAfterDrain;
    std::mutex mLock;
    std::condition_variable mDrained;
    bool mRequested = false;
    std::atomic<bool> mStop{false};
    // A drain requested before the bridge went does nothing.
    std::shared_ptr<MainQueueBridge*> mSelf;
    std::thread mThread;
};
