#include "cli/terminal_display.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "app/job_processor.h"

namespace {

// Everything written to the terminal's other end so far.
std::string Drain(int master) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    return text;
}

}  // namespace

// A line written on standard error under the status line: the status line
// is cleared first and drawn again below it, so that it is never left off
// the screen until the next update comes.
TEST(TerminalDisplayTest, TheStatusLineIsDrawnAgainBelowWhatIsWrittenUnderIt) {
    struct Case {
        const char* what;
        std::function<void(TerminalDisplay&)> write;
        std::string text;
    };
    const Case cases[] = {
        {"an error line", [](TerminalDisplay& d) { d.showLogLine("[T1] a.CR2: ERROR: bad\n", kLogTypeError); },
         "[T1] a.CR2: ERROR: bad\n"},
        {"stage times", [](TerminalDisplay& d) { d.showStageTimes("[T1] a.CR2: time of loading: 0.010 s\n"); },
         "[T1] a.CR2: time of loading: 0.010 s\n"},
        {"a notice", [](TerminalDisplay& d) { d.showNotice("a.DNG: nothing was done"); }, "a.DNG: nothing was done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // Line ends as written, and nothing blocks once all is read.
        termios mode;
        ASSERT_EQ(tcgetattr(slave, &mode), 0);
        mode.c_oflag &= ~tcflag_t(OPOST);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        std::FILE* err = fdopen(slave, "w");
        std::FILE* out = std::tmpfile();
        ASSERT_TRUE(err && out);
        {
            TerminalDisplay display(out, err);
            StatusDisplayState state;
            state.statusText = "Processing image 1 of 2...";
            state.percent = 50;
            display.showStatus(state);
            const std::string status = Drain(master);
            ASSERT_NE(status.find("Processing image 1 of 2..."), std::string::npos) << status;
            c.write(display);
            const std::string shown = Drain(master);
            EXPECT_EQ(shown, "\r\x1b[K" + c.text + "\r\x1b[K" + TerminalDisplay::RenderStatus(state, 80)) << shown;
        }
        std::fclose(err);
        std::fclose(out);
        close(master);
    }
}
