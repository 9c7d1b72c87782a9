// The front end's display: every log line to standard output as it arrives,
// and, when standard error is a terminal, one status line redrawn there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/status_display.h"

class TerminalDisplay : public StatusDisplay {
public:
    TerminalDisplay(std::FILE* out, std::FILE* err);

    void showStatus(const StatusDisplayState& state) override;
    void showLogLine(const std::string& line, int32_t type) override;
    // "TITLE: MESSAGE" and notices, one line each on standard error.
    void showAlert(const AlertSheet& alert) override;
    void showNotice(const std::string& text) override;
    // On standard error.
    void showStageTimes(const std::string& lines) override;

    // Clears the status line for good.
    void finish();

    bool statusIsTerminal() const { return mErrIsTerminal; }
    int successLines() const { return mSuccessLines; }
    int failureLines() const { return mFailureLines; }  // errors and cancels
    int problemLines() const { return mProblemLines; }  // alerts and notices

    // The status line for a state, without the terminal's control codes.
    static std::string RenderStatus(const StatusDisplayState& state, int columns);

private:
    void clearStatusLine();
    void drawStatusLine();
    void showProblem(const std::string& line);
    int terminalColumns() const;

    std::FILE* mOut;
    std::FILE* mErr;
    bool mErrIsTerminal = false;
    bool mSameTerminal = false;  // log lines and status share one terminal
    bool mDrawn = false;
    std::string mStatusLine;  // what is (or would be) on the terminal
    std::string mLastPlainStatus;
    int mSuccessLines = 0;
    int mFailureLines = 0;
    int mProblemLines = 0;
};
