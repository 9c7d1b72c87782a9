/*
 * Alerts wait in a deque and reach the presenter one per scheduled turn: post() adds one,
 * showNext() presents the front one, runs its end and schedules another turn while any wait.
 */
#include "desktop/alert_queue.h"

AlertQueue::AlertQueue(Scheduler schedule, Presenter present)
    : mSchedule(std::move(schedule)), mPresent(std::move(present)) {}

void AlertQueue::post(AlertSheet alert, End end) {
    mWaiting.emplace_back(std::move(alert), std::move(end));
    scheduleNext();
}

void AlertQueue::clear() {
    // Taken out first: an end may post another.
    std::deque<std::pair<AlertSheet, End>> waiting;
    waiting.swap(mWaiting);
    for (std::pair<AlertSheet, End>& alert : waiting)
        if (alert.second) alert.second(0);
}

void AlertQueue::scheduleNext() {
    if (mShowing || mScheduled || mWaiting.empty()) return;
    mScheduled = true;
    mSchedule([this] {
        mScheduled = false;
        showNext();
    });
}

void AlertQueue::showNext() {
    // A modal dialog runs the event loop, which may come back here.
    if (mShowing || mWaiting.empty()) return;
    // Moved out and popped before it is presented, since a post() or clear() made while the dialog
    // runs changes the deque.
    std::pair<AlertSheet, End> next = std::move(mWaiting.front());
    mWaiting.pop_front();
    mShowing = true;
    const int32_t code = mPresent ? mPresent(next.first) : 0;
    mShowing = false;
    if (next.second) next.second(code);
    scheduleNext();
}
