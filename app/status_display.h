// Where the application shows the queue's status, the log and its alerts:
// the front end's terminal now, the window later.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct StatusDisplayState {
    std::string statusText;  // "Idle", "Processing image 1 of 3...", "Canceling..."
    bool indeterminate = false;
    int32_t percent = 0;  // meaningful when not indeterminate
    bool cancelEnabled = false;
    int32_t filesLeft = 0;  // queued and running, not yet completed
};

// An alert: a sheet on the main window in the desktop application.
struct AlertSheet {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // left to right
    int32_t style = 0;                 // 0 warning, 1 informational, 2 critical
};

class StatusDisplay {
public:
    virtual ~StatusDisplay() = default;
    virtual void showStatus(const StatusDisplayState& state) = 0;
    // One log line exactly as posted (UTF-8, with its line end) and its type.
    virtual void showLogLine(const std::string& line, int32_t type) = 0;
    // A job's result line, the one that ends it: shown as any other line
    // unless the display counts them.
    virtual void showResultLine(const std::string& line, int32_t type) { showLogLine(line, type); }
    // Right after a result line, its job's stage times when they were timed:
    // lines "[Tn] NAME: time of STAGE: S.SSS s", each with its line end.
    virtual void showStageTimes(const std::string& lines) {}
    // An alert that needs no answer.
    virtual void showAlert(const AlertSheet& alert) {}
    // A question: `end` runs with the answer (1000 the first button, 1001
    // the second). A display that cannot ask shows it and answers the second.
    virtual void askAlert(const AlertSheet& alert, std::function<void(int32_t)> end) {
        showAlert(alert);
        end(1001);
    }
    // A file the application was handed and could not take (one line, no
    // line end).
    virtual void showNotice(const std::string& text) {}
};
