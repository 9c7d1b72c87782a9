/*
 * Puts a run's log lines, status line, alerts and questions on two stdio streams and tallies the
 * outcomes as they pass. The status line is one row on the error stream, drawn only when that is a
 * terminal. One flag tells whether the row is on screen and a string keeps its text, so output
 * that would collide with it wipes it, prints, and draws it back. Once finish() has dropped both,
 * nothing is redrawn until a new status arrives.
 */
#include "cli/terminal_display.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "app/job_processor.h"

namespace {
constexpr int kBarWidth = 30;
constexpr char kClearLine[] = "\r\x1b[K";

// A failed fstat counts as different, so log lines then leave the status line alone.
bool SameDevice(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
}  // namespace

TerminalDisplay::TerminalDisplay(std::FILE* out, std::FILE* err, std::FILE* in, bool quiet)
    : mOut(out), mErr(err), mQuiet(quiet) {
    // A file or a pipe is not taken as a source of answers.
    if (in && isatty(fileno(in)) == 1) mInFd = fileno(in);
    mErrIsTerminal = isatty(fileno(err)) == 1;
    mSameTerminal = mErrIsTerminal && isatty(fileno(out)) == 1 && SameDevice(fileno(out), fileno(err));
}

std::string TerminalDisplay::RenderStatus(const StatusDisplayState& state, int columns) {
    std::string bar;
    if (state.indeterminate) {
        // No share is known yet: a marker instead of a percentage.
        bar = " [" + std::string(kBarWidth, '.') + "]";
    } else {
        // The clamp keeps both repeat counts below from going negative. The division rounds down:
        // 99 gives 2970 / 100 = 29 marks, so the bar is full only at 100.
        const int percent = state.percent < 0 ? 0 : (state.percent > 100 ? 100 : state.percent);
        const int filled = percent * kBarWidth / 100;
        bar = " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " + std::to_string(percent) +
              "%";
    }
    std::string line = state.statusText + bar;
    // kClearLine wipes only the cursor's row, so a wrapped line would leave its first part behind.
    // At 80 columns, 80 bytes are cut to 79.
    if (columns > 1 && static_cast<int>(line.size()) >= columns)
        line.resize(static_cast<size_t>(columns - 1));  // never wrap onto a second line
    return line;
}

int TerminalDisplay::terminalColumns() const {
    struct winsize size;
    // A terminal may report zero columns, which is treated like a failed call.
    if (ioctl(fileno(mErr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void TerminalDisplay::clearStatusLine() {
    if (!mDrawn) return;
    std::fputs(kClearLine, mErr);
    std::fflush(mErr);
    // The text stays in mStatusLine, so that drawStatusLine() can bring the same row back.
    mDrawn = false;
}

void TerminalDisplay::drawStatusLine() {
    if (mStatusLine.empty()) return;
    std::fputs(kClearLine, mErr);
    std::fputs(mStatusLine.c_str(), mErr);
    std::fflush(mErr);
    mDrawn = true;
}

void TerminalDisplay::showStatus(const StatusDisplayState& state) {
    if (mQuiet) return;
    if (!mErrIsTerminal) {
        // Only the cancel is worth a plain line.
        if (state.statusText == "Canceling..." && mLastPlainStatus != state.statusText) {
            std::fputs("Canceling...\n", mErr);
            std::fflush(mErr);
        }
        // Kept for every state, so that repeated cancel states print a single line.
        mLastPlainStatus = state.statusText;
        return;
    }
    const std::string line = RenderStatus(state, terminalColumns());
    // The text alone is not enough: a row that was wiped must be drawn again even when unchanged.
    if (mDrawn && line == mStatusLine) return;
    mStatusLine = line;
    drawStatusLine();
}

void TerminalDisplay::showLogLine(const std::string& line, int32_t type) {
    // Counted before the quiet and closed-output checks, so the tallies include lines that are not
    // printed.
    if (type == kLogTypeSuccess) ++mSuccessLines;
    if (type == kLogTypeError || type == kLogTypeCanceled) ++mFailureLines;
    if (type == kLogTypeError) {
        writeOnErr(line);
        return;
    }
    if (mOutputClosed || mQuiet) return;
    const bool redraw = mDrawn && mSameTerminal;
    if (redraw) clearStatusLine();
    // The flush reports EPIPE only because InterruptWatch ignores SIGPIPE; otherwise the signal
    // would end the process here.
    std::fwrite(line.data(), 1, line.size(), mOut);
    // EPIPE: the log's reader is gone (`zandrith ... | head`).
    if (std::fflush(mOut) != 0 && errno == EPIPE) mOutputClosed = true;
    if (redraw) drawStatusLine();
}

void TerminalDisplay::showResultLine(const std::string& line, int32_t type) {
    // Jobs are tallied apart from lines: a converted job adds to mJobsConverted here and to
    // mSuccessLines in showLogLine().
    if (type == kLogTypeSuccess) ++mJobsConverted;
    if (type == kLogTypeError) ++mJobsFailed;
    showLogLine(line, type);
}

void TerminalDisplay::writeOnErr(const std::string& text) {
    const bool redraw = mDrawn;
    if (redraw) clearStatusLine();
    std::fwrite(text.data(), 1, text.size(), mErr);
    std::fflush(mErr);
    if (redraw) drawStatusLine();
}

void TerminalDisplay::showStageTimes(const std::string& lines) { writeOnErr(lines); }

void TerminalDisplay::showProblem(const std::string& line) {
    ++mProblemLines;
    writeOnErr(line + "\n");
}

void TerminalDisplay::showAlert(const AlertSheet& alert) {
    // One line a problem: the message's paragraphs (a file's name after the
    // text) are joined with a space.
    std::string message;
    // A run of newlines becomes one space and leading ones vanish: "a\n\nb" gives "a b".
    for (char c : alert.message) {
        if (c != '\n')
            message += c;
        else if (!message.empty() && message.back() != ' ')
            message += ' ';
    }
    showProblem(alert.title + ": " + message);
}

void TerminalDisplay::showNotice(const std::string& text) { showProblem(text); }

// Returns the line without its newline, possibly empty, or nullopt on an interrupt, a failure or
// an end of input before the newline. Reading single bytes takes nothing beyond that newline.
std::optional<std::string> TerminalDisplay::readAnswer() {
    std::string line;
    for (;;) {
        struct pollfd fds[2] = {{mInFd, POLLIN, 0}, {mInterruptFd, POLLIN, 0}};
        const int ready = poll(fds, mInterruptFd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // The interrupt stays pending for the main loop, which cancels.
        if (mInterruptFd >= 0 && (fds[1].revents & POLLIN)) return std::nullopt;
        char c;
        const ssize_t n = read(mInFd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

void TerminalDisplay::askAlert(const AlertSheet& alert, std::function<void(int32_t)> end) {
    if (alert.buttons.size() != 2) {
        StatusDisplay::askAlert(alert, std::move(end));
        return;
    }
    const bool redraw = mDrawn;
    if (redraw) clearStatusLine();
    std::fputs((alert.title + ": " + alert.message + "\n[y/N] ").c_str(), mErr);
    if (mInFd < 0) {
        // Nobody to ask: the answer is No, and it is shown.
        std::fputs("No (standard input is not a terminal)\n", mErr);
        std::fflush(mErr);
        ++mProblemLines;
        if (redraw) drawStatusLine();
        end(1001);
        return;
    }
    std::fflush(mErr);
    std::optional<std::string> answer = readAnswer();
    if (!answer) {
        std::fputc('\n', mErr);  // the prompt's line ends here
        std::fflush(mErr);
    }
    std::string word = answer.value_or("");
    // On an all-blank answer the first erase empties the word, and npos + 1 wraps to 0 in the
    // second. " Yes\r" ends up as "yes".
    word.erase(0, word.find_first_not_of(" \t\r"));
    word.erase(word.find_last_not_of(" \t\r") + 1);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool yes = word == "y" || word == "yes";
    // An unanswered question counts as No, and every No counts as a problem.
    if (!yes) ++mProblemLines;
    if (redraw) drawStatusLine();
    end(yes ? 1000 : 1001);
}

void TerminalDisplay::finish() {
    clearStatusLine();
    // With the text gone, drawStatusLine() does nothing.
    mStatusLine.clear();
}
