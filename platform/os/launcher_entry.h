// The application's progress and count on its icon in the dock or task bar:
// the launcher-entry signal on the session bus, which docks and task bars
// read by the application's desktop entry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct LauncherProgress {
    bool progressVisible = false;
    double progress = 0;  // 0 to 1
    bool countVisible = false;
    int64_t count = 0;
    bool operator==(const LauncherProgress&) const = default;
};

// When each state is sent: the first change at once, then no more than one
// in each interval, the latest state of the interval at its end (the states
// between are never sent). A state equal to the last one sent is not sent.
class LauncherPacer {
public:
    using Clock = std::chrono::steady_clock;
    explicit LauncherPacer(Clock::duration interval) : mInterval(interval) {}
    // What to send now, if anything.
    std::optional<LauncherProgress> update(const LauncherProgress& state, Clock::time_point now);
    // When a state held back is due; none when none is held.
    std::optional<Clock::time_point> dueAt() const;
    // The state held back, once it is due.
    std::optional<LauncherProgress> due(Clock::time_point now);

private:
    Clock::duration mInterval;
    LauncherProgress take(const LauncherProgress& state, Clock::time_point now);

    LauncherProgress mSent;  // the dock shows nothing until told
    std::optional<Clock::time_point> mSentAt;
    std::optional<LauncherProgress> mHeld;
};

// The signal's sender for one application ("application://ID.desktop"). It
// sends from a thread of its own, paced (four states a second at most), and
// the last state, everything hidden, when finished. Without a session bus it
// sends nothing and says nothing.
class LauncherEntry {
public:
    using Send = std::function<void(const LauncherProgress&)>;
    static constexpr std::chrono::milliseconds kInterval{250};

    explicit LauncherEntry(const std::string& appUri);
    // Tests: `send` in place of the bus.
    LauncherEntry(Send send, LauncherPacer::Clock::duration interval);
    ~LauncherEntry();
    LauncherEntry(const LauncherEntry&) = delete;
    LauncherEntry& operator=(const LauncherEntry&) = delete;

    void update(const LauncherProgress& state);
    // Sends everything hidden, at once, and returns once it is sent; later
    // updates are never sent.
    void finish();

    // The launcher-entry object path for the application.
    static std::string ObjectPath(const std::string& appUri);

private:
    void run(const std::function<bool()>& open);

    Send mSend;
    std::mutex mLock;
    std::condition_variable mWake;
    LauncherPacer mPacer;
    std::optional<LauncherProgress> mLatest;
    bool mFinishing = false;
    std::thread mThread;
};
