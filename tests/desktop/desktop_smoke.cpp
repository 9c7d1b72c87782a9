// Starts the desktop application with a scripted engine under a display,
// drops files on the main window and on the banner, runs the event loop
// until the queue is idle, and checks what reached the engine and the log;
// then hides the settings panel, quits and starts again collapsed. Exits 77
// (skipped) when no display can be had.
#include <wx/timer.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/quillmark_app.h"
#include "tests/app/app_harness.h"
#include "tests/app/shell_fixture.h"
#include "tests/desktop/display_checks.h"

// Two runs of the application share this one process, one config and one settings object, so the
// second run meets the state the first one left. Each RunQuillmark call blocks in the event loop,
// and the checks inside it run from the started callback and from timers that callback arms. In
// the first run a repeating timer waits for the jobs, checks the results and arms a one-shot
// timer, whose requestQuit lets the call return. A failed check does not end the test: the exit
// status comes from gFailures at the end.
int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::puts("skipped: no display (run under xvfb-run -a)");
        return 77;
    }
    TempFolder dir;
    // The screenshot's file: the only argument, else one in the temporary
    // folder; the restart's beside it. The application gets no arguments.
    const std::string screenshot = argc > 1 ? argv[1] : dir / "screenshot.png";
    const size_t dot = screenshot.rfind('.');
    // Only a dot in the last path component counts as an extension. For "out.d/shot" the dot is at
    // 3 and the component starts at 6, so the whole name is kept and gives
    // "out.d/shot-collapsed-restart.png". Without a slash, npos + 1 wraps to 0, and "shot.png"
    // gives "shot-collapsed-restart.png".
    const std::string collapsedShot =
        (dot == std::string::npos || dot < screenshot.rfind('/') + 1 ? screenshot : screenshot.substr(0, dot)) +
        "-collapsed-restart.png";
    argc = 1;
    const std::string x = dir.file("x.jpg"), y = dir.file("y.CR2"), z = dir.file("z.cr3"), w = dir.file("w.cr2");

    // Guards loaded, which the engine's hook fills while jobs run and the timer handler below
    // reads.
    std::mutex lock;
    std::vector<std::string> loaded;
    StageScript script;
    script.hook = [&](const std::string& stage, const std::string& input) {
        std::lock_guard<std::mutex> guard(lock);
        if (stage == "LoadRawImage") loaded.push_back(input);
    };
    ScriptedEngine engine(script);
    EngineSeam seam = engine.seam();
    QuietWorkerPlatform quiet;
    WorkerPlatform platform = quiet.platform();
    UserDefaults defaults(dir / "config/zandrith.conf");

    QuillmarkConfig config;
    // The config holds the addresses of these locals, so they must outlive both runs.
    config.services.engine = &seam;
    config.services.workerPlatform = &platform;
    config.services.defaults = &defaults;
    config.services.libraries = NoLibraries();
    std::vector<AlertSheet> alerts;
    // Answers each alert at once with its first button, so nothing waits for a user; the recorded
    // alerts make the emptiness checks after each run fail.
    config.presenter = [&](const AlertSheet& alert) {
        alerts.push_back(alert);
        return kAlertFirstButtonReturn;
    };
    // Both timers must outlive the callback that creates them, so main owns them and frees them
    // after the event loop has ended.
    wxTimer* poll = nullptr;
    wxTimer* shot = nullptr;
    int ticks = 0;
    config.started = [&](QuillmarkApp& app) {
        KVPMainWindow* window = app.mainWindow();
        // Loading set the controls and stored nothing.
        Check(!defaults.hasStoredValue("rawOptions_sharpeningLevel") && !defaults.hasStoredValue("dngOptions_make") &&
                  !defaults.hasStoredValue("settingsTabViewShowing"),
              "loading the controls stores nothing");
        Check(window->compressionPopup->GetStringSelection() == "Original bit depth, lossless",
              "the compression pop-up shows tag 80");
        Check(window->makeText->GetValue() == "generic" && !window->makeText->IsEnabled(),
              "the make field shows its default, disabled");
        Check(window->showHideSettingsButton->GetValue() && window->settingsTabView->IsShown(),
              "the settings panel is shown");
        Check(window->processImagesOneByOneMenuItem->IsChecked(), "one by one is checked by default");
        wxArrayString drop;
        for (const std::string& p : {x, y, z}) drop.Add(wxString::FromUTF8(p));
        Check(window->dropTarget()->OnDropFiles(0, 0, drop), "the window accepts a drop with raw files");
        wxArrayString banner;
        banner.Add(wxString::FromUTF8(w));
        Check(!window->bannerDropTarget()->OnDropFiles(0, 0, banner), "the banner answers false");
        wxArrayString none;
        none.Add(wxString::FromUTF8(x));
        Check(!window->dropTarget()->OnDropFiles(0, 0, none), "a drop without raw files is refused");

        poll = new wxTimer();
        // This handler runs after the started callback has returned, so it reaches the window
        // through app; the local variable window is gone by then.
        poll->Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            ++ticks;
            AppDelegate& core = app.appDelegate();
            // Three jobs are y and z from the window's drop and w from the banner's; x.jpg adds
            // none, either beside them or alone.
            const bool idle = core.jobsQueuedInTotal() == 3 && core.jobsInHand() == 0;
            // Every job's result line and the last status have arrived.
            size_t results = 0;
            for (const LogEntry& e : app.logWindow()->model().entries())
                if (e.colour == LogColourForType(1)) ++results;
            const bool idleShown = app.mainWindow()->statusText->GetLabel() == "Idle";
            // Gives up waiting at tick 400, about 10 seconds at 25 ms a tick. The handler then
            // goes on to the checks, so a stuck job is reported as a failure and does not hang the
            // test.
            if ((!idle || results < 3 || !idleShown) && ticks < 400) return;
            // Stopped before anything else, since another tick would repeat the checks and replace
            // the shot timer.
            poll->Stop();
            Check(idle, "three jobs queued and ended");
            {
                std::lock_guard<std::mutex> guard(lock);
                Check(loaded == std::vector<std::string>({"y.CR2", "z.cr3", "w.cr2"}),
                      "the engine loaded y.CR2, z.cr3, w.cr2 in that order");
            }
            std::string log;
            for (const LogEntry& e : app.logWindow()->model().entries()) log += e.text;
            for (const char* name : {"y.CR2", "z.cr3", "w.cr2"})
                Check(log.find(name) != std::string::npos, std::string("the log names ") + name);
            // Has to come before OnShowLog, which opens the window this expects to be hidden.
            Check(!app.logWindow()->IsShown(), "the log window stays hidden without an error");
            app.logWindow()->OnShowLog();
            Check(app.logWindow()->IsShown(), "the log window opens");
            Check(app.mainWindow()->statusText->GetLabel() == "Idle", "the status line is idle");
            Check(app.mainWindow()->GetTitle() == kApplicationName, "the title shows no progress");
            // Hiding the panel keeps the top edge and shrinks the window; showing
            // it again gives the first height back.
            const wxRect shown = app.mainWindow()->GetRect();
            app.mainWindow()->toggleSettingsPanel(false, false);
            const wxRect hidden = app.mainWindow()->GetRect();
            Check(hidden.y == shown.y && hidden.x == shown.x && hidden.height < shown.height,
                  "hiding keeps the top-left corner and shrinks the window");
            // Nothing was stored under this key when the controls were loaded, so the "NO" comes
            // from the toggle just made.
            Check(defaults.stringForKey("settingsTabViewShowing") == "NO", "hiding is stored");
            app.mainWindow()->toggleSettingsPanel(true, false);
            Check(app.mainWindow()->GetRect() == shown, "showing restores the frame");
            // Let both windows paint before the screen is taken; quit collapsed.
            shot = new wxTimer();
            shot->Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                CheckScreenshot(screenshot, app.mainWindow()->GetScreenRect());
                // The panel was shown again above, so it is hidden once more before quitting: the
                // second run reads this state from the same defaults.
                app.mainWindow()->toggleSettingsPanel(false, false);
                app.requestQuit();
            });
            shot->StartOnce(500);
        });
        poll->Start(25);
    };
    const int status = RunQuillmark(argc, argv, config);
    // Freed only here because shot asks for the quit from inside its own handler. It is still null
    // if the polling never got as far as creating it.
    delete poll;
    delete shot;
    Check(status == 0, "exit status 0");
    Check(alerts.empty(), "no alert was shown");

    // Started again, the window comes up collapsed with its status row whole.
    config.started = [&](QuillmarkApp& app) {
        shot = new wxTimer();
        shot->Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            // Within this handler w is the window and hides the outer path string of the same
            // name.
            KVPMainWindow& w = *app.mainWindow();
            Check(!w.settingsTabView->IsShown() && !w.showHideSettingsButton->GetValue(),
                  "the restart keeps the panel collapsed");
            CheckControlsFit(w, {w.showHideSettingsButton, w.statusText, w.statusProgressBar, w.cancelJobsButton},
                             "after the restart");
            CheckScreenshot(collapsedShot, w.GetScreenRect());
            app.requestQuit();
        });
        shot->StartOnce(700);
    };
    Check(RunQuillmark(argc, argv, config) == 0, "the restart exits with status 0");
    delete shot;
    Check(alerts.empty(), "no alert was shown after the restart");
    if (gFailures == 0) std::puts("desktop smoke: passed");
    return gFailures == 0 ? 0 : 1;
}
