// The log window and the acknowledgments window. Both only hide when closed;
// the application destroys them when it ends.
#pragma once

#include <wx/frame.h>
#include <wx/textctrl.h>

#include <string>

#include "desktop/log_model.h"

// The show/hide item of the Log menu.
inline constexpr int kShowLogItemId = 1100;

class LogWindow : public wxFrame {
public:
    LogWindow();

    // One line of the log notification; false in only-errors mode for a line
    // that is dropped.
    bool appendLine(const std::string& line, int32_t type, bool onlyErrors);
    // Shows the window in front without taking the focus, or hides it.
    void OnShowLog();
    void OnClearLog();

    const LogModel& model() const { return mModel; }
    wxTextCtrl* logText() const { return mText; }

private:
    LogModel mModel;
    wxTextCtrl* mText;
};

class AckWindow : public wxFrame {
public:
    AckWindow();
    // The text is read once per process, on the first call.
    void OnAcknowledgments();

private:
    wxTextCtrl* mText;
    bool mLoaded = false;
};
