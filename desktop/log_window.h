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
    ~LogWindow() override;
    LogWindow(const LogWindow&) = delete;
    LogWindow& operator=(const LogWindow&) = delete;

    // One line of the log notification; false in only-errors mode for a line
    // that is dropped.
    bool appendLine(const std::string& line, int32_t type, bool onlyErrors);
    // Shows the window in front without taking the focus, or hides it.
    void OnShowLog();
    void OnClearLog();

    const LogModel& model() const { return mModel; }
    wxTextCtrl* logText() const { return mText; }

private:
    // Draws the entries again in colours readable on the current background.
    void redraw();
    void append(const LogEntry& entry);
    // The text's vertical scrolling: at the end it follows new lines, as it
    // does from the moment the window opens; scrolled up, it stays.
    void onScrollRangeChanged();
    void onScrolled();
    static int OnLaidOut(void* self);
    void follow();

    LogModel mModel;
    wxTextCtrl* mText;
    void* mAdjustment = nullptr;
    unsigned long mRangeHandler = 0, mScrollHandler = 0;
    // The call still to come at the end of the layout pass that changed the
    // scroll range.
    unsigned mLayoutDone = 0;
    bool mFollowing = true;
    bool mScrolling = false;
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
