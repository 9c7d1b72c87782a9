// Quitting and closing the main window while jobs remain: the question, and
// what each answer does.
#pragma once

#include <cstdint>
#include <functional>

#include "desktop/alert_queue.h"

// What quitting needs of the queue and the window.
class QuitQueue {
public:
    virtual ~QuitQueue() = default;
    // False without the job-data lock queue or when no job is queued or running.
    virtual bool jobsRemain() = 0;
    virtual void stopProcessingUI() = 0;
    // One repaint, so the canceling state shows while stopProcessing blocks.
    virtual void repaint() = 0;
    virtual void stopProcessing() = 0;
};

class QuitPolicy {
public:
    QuitPolicy(QuitQueue& queue, AlertQueue& alerts) : mQueue(queue), mAlerts(alerts) {}

    // True: terminate now. False: the question is asked, and "Yes" stops the
    // processing and runs `terminate`.
    bool applicationShouldTerminate(std::function<void()> terminate);
    // True: close now. False: the question is asked, and "Yes" stops the
    // processing and runs `close`, which then finds no job left.
    bool windowShouldClose(std::function<void()> close);

    static AlertSheet JobsRemainAlert();

private:
    bool askUnlessIdle(std::function<void()> then);

    QuitQueue& mQueue;
    AlertQueue& mAlerts;
};
