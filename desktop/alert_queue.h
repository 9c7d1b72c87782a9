// Every alert of the window goes through one queue on the main thread and is
// shown one at a time, so whoever posts one never waits for its answer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "app/status_display.h"

// Return codes of the buttons, left to right.
inline constexpr int32_t kAlertFirstButtonReturn = 1000;
inline constexpr int32_t kAlertSecondButtonReturn = 1001;

class AlertQueue {
public:
    // Shows one alert and answers with the code of the button chosen.
    using Presenter = std::function<int32_t(const AlertSheet&)>;
    // Runs a block later on the main thread.
    using Scheduler = std::function<void(std::function<void()>)>;
    using End = std::function<void(int32_t returnCode)>;

    AlertQueue(Scheduler schedule, Presenter present);

    // Stands in for the dialog (tests).
    void setPresenter(Presenter present) { mPresent = std::move(present); }

    // Queues the alert; `end` runs with the answer once it has been shown.
    void post(AlertSheet alert, End end = End());

    size_t waiting() const { return mWaiting.size(); }
    bool showing() const { return mShowing; }
    // Ends the waiting alerts unanswered: each end runs with 0, as for one
    // closed with no button, in the order they were posted, so that what
    // it holds is said. The one showing ends when it returns.
    void clear();

private:
    void scheduleNext();
    void showNext();

    Scheduler mSchedule;
    Presenter mPresent;
    std::deque<std::pair<AlertSheet, End>> mWaiting;
    bool mShowing = false;
    bool mScheduled = false;
};
