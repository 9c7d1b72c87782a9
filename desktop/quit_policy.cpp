/*
 * Lets a quit or close go ahead at once when no job remains; otherwise posts a question whose
 * "Yes" stops the jobs, then runs the caller's action.
 */
#include "desktop/quit_policy.h"

#include <utility>

AlertSheet QuitPolicy::JobsRemainAlert() {
    AlertSheet alert;
    alert.title = "Processing jobs remain in queue.";
    alert.message = "Cancel all processing and quit?";
    alert.buttons = {"Yes", "No"};
    alert.style = 1;
    return alert;
}

bool QuitPolicy::askUnlessIdle(std::function<void()> then) {
    if (!mQueue.jobsRemain()) return true;
    // The handler holds the queue's address, not this policy, so the queue must outlive the posted
    // question.
    QuitQueue* queue = &mQueue;
    mAlerts.post(JobsRemainAlert(), [queue, then = std::move(then)](int32_t code) {
        if (code != kAlertFirstButtonReturn) return;
        queue->stopProcessingUI();
        queue->repaint();
        queue->stopProcessing();
        // Runs last, after the stop; an empty callback is allowed.
        if (then) then();
    });
    return false;
}

bool QuitPolicy::applicationShouldTerminate(std::function<void()> terminate) {
    return askUnlessIdle(std::move(terminate));
}

bool QuitPolicy::windowShouldClose(std::function<void()> close) { return askUnlessIdle(std::move(close)); }
