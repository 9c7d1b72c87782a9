// The front end's display: the log's lines as they arrive, those that say a
// file failed and why on standard error and the others on standard output,
// and, when standard error is a terminal, one status line redrawn there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "app/status_display.h"

class TerminalDisplay : public StatusDisplay {
public:
    // `in`: where a question is answered, when it is a terminal. `quiet`:
    // only the error lines, the alerts, notices and questions, and the stage
    // times; no status line and nothing on standard output.
    TerminalDisplay(std::FILE* out, std::FILE* err, std::FILE* in = nullptr, bool quiet = false);

    void showStatus(const StatusDisplayState& state) override;
    // Error lines on standard error, the others on standard output.
    void showLogLine(const std::string& line, int32_t type) override;
    void showResultLine(const std::string& line, int32_t type) override;
    // "TITLE: MESSAGE" (the message's lines joined) and notices, one line
    // each on standard error.
    void showAlert(const AlertSheet& alert) override;
    void showNotice(const std::string& text) override;
    // A two-button question: the alert, then "[y/N] " on standard error;
    // "y" or "yes" typed on the terminal answers the first button. Otherwise,
    // and on an empty line, the end of input or an interrupt, the second;
    // without a terminal to ask on, "No" is shown as the answer. A refusal
    // counts as a problem.
    void askAlert(const AlertSheet& alert, std::function<void(int32_t)> end) override;
    // Readable once an interrupt has arrived: a pending question gives up.
    void setInterruptFd(int fd) { mInterruptFd = fd; }
    // On standard error.
    void showStageTimes(const std::string& lines) override;

    // Clears the status line for good.
    void finish();

    bool statusIsTerminal() const { return mErrIsTerminal; }
    // True once a log line met a closed standard output (EPIPE); no line is
    // written after it.
    bool outputClosed() const { return mOutputClosed; }
    int successLines() const { return mSuccessLines; }
    int failureLines() const { return mFailureLines; }  // errors and cancels
    int problemLines() const { return mProblemLines; }  // alerts and notices
    // Jobs whose result line says they converted, and failed.
    int jobsConverted() const { return mJobsConverted; }
    int jobsFailed() const { return mJobsFailed; }

    // The status line for a state, without the terminal's control codes.
    static std::string RenderStatus(const StatusDisplayState& state, int columns);

private:
    void clearStatusLine();
    void drawStatusLine();
    void showProblem(const std::string& line);
    // `text` (whole lines) on standard error, the status line kept below it.
    void writeOnErr(const std::string& text);
    int terminalColumns() const;

    // The answer line, or nothing at the end of input or an interrupt.
    std::optional<std::string> readAnswer();

    std::FILE* mOut;
    std::FILE* mErr;
    int mInFd = -1;  // a terminal, or -1
    int mInterruptFd = -1;
    bool mQuiet = false;
    bool mErrIsTerminal = false;
    bool mSameTerminal = false;  // log lines and status share one terminal
    bool mDrawn = false;
    std::string mStatusLine;  // what is (or would be) on the terminal
    std::string mLastPlainStatus;
    int mSuccessLines = 0;
    int mFailureLines = 0;
    int mProblemLines = 0;
    int mJobsConverted = 0;
    int mJobsFailed = 0;
    bool mOutputClosed = false;
};
