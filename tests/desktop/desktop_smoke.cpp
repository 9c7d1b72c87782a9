// Starts the desktop application with a scripted engine under a display,
// drops files on the main window and on the banner, runs the event loop
// until the queue is idle, and checks what reached the engine and the log.
// Exits 77 (skipped) when no display can be had.
#include <wx/image.h>
#include <wx/timer.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/quillmark_app.h"
#include "tests/app/app_harness.h"
#include "tests/app/shell_fixture.h"
#include "tests/dng/dng_readback.h"  // Quoted

namespace {
int gFailures = 0;
void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++gFailures;
    }
}

// ImageMagick takes the screen (wx's own screen and client DCs are not
// reliable on GTK 3): a PNG of the screen's size whose main-window rectangle
// holds more than one colour.
void CheckScreenshot(const std::string& path, const wxRect& window) {
    const int status = std::system(("import -window root " + Quoted(path) + " 2>&1").c_str());
    Check(status == 0, "import -window root writes " + path + " (the install step adds imagemagick)");
    if (status != 0) return;
    wxImage image;
    Check(image.LoadFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG), "the screenshot loads");
    if (!image.IsOk()) return;
    Check(image.GetSize() == wxGetDisplaySize(), "the screenshot has the screen's size");
    const wxRect inside = window.Intersect(wxRect(image.GetSize()));
    Check(!inside.IsEmpty(), "the main window lies on the screen");
    std::set<uint32_t> colours;
    for (int y = inside.GetTop(); y <= inside.GetBottom() && colours.size() < 2; ++y)
        for (int x = inside.GetLeft(); x <= inside.GetRight() && colours.size() < 2; ++x)
            colours.insert(uint32_t(image.GetRed(x, y)) << 16 | uint32_t(image.GetGreen(x, y)) << 8 |
                           image.GetBlue(x, y));
    Check(colours.size() > 1, "the main window's rectangle is not blank");
}
}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::puts("skipped: no display (run under xvfb-run -a)");
        return 77;
    }
    TempFolder dir;
    // The screenshot's file: the only argument, else one in the temporary
    // folder. The application gets no arguments.
    const std::string screenshot = argc > 1 ? argv[1] : dir / "screenshot.png";
    argc = 1;
    const std::string x = dir.file("x.jpg"), y = dir.file("y.CR2"), z = dir.file("z.cr3"), w = dir.file("w.cr2");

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
    config.services.engine = &seam;
    config.services.workerPlatform = &platform;
    config.services.defaults = &defaults;
    config.services.libraries = NoLibraries();
    std::vector<AlertSheet> alerts;
    config.presenter = [&](const AlertSheet& alert) {
        alerts.push_back(alert);
        return kAlertFirstButtonReturn;
    };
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
        poll->Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            ++ticks;
            AppDelegate& core = app.appDelegate();
            const bool idle = core.jobsQueuedInTotal() == 3 && core.jobsInHand() == 0;
            // Every job's result line and the last status have arrived.
            size_t results = 0;
            for (const LogEntry& e : app.logWindow()->model().entries())
                if (e.colour == LogColourForType(1)) ++results;
            const bool idleShown = app.mainWindow()->statusText->GetLabel() == "Idle";
            if ((!idle || results < 3 || !idleShown) && ticks < 400) return;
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
            Check(defaults.stringForKey("settingsTabViewShowing") == "NO", "hiding is stored");
            app.mainWindow()->toggleSettingsPanel(true, false);
            Check(app.mainWindow()->GetRect() == shown, "showing restores the frame");
            // Let both windows paint before the screen is taken.
            shot = new wxTimer();
            shot->Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                CheckScreenshot(screenshot, app.mainWindow()->GetScreenRect());
                app.requestQuit();
            });
            shot->StartOnce(500);
        });
        poll->Start(25);
    };
    const int status = RunQuillmark(argc, argv, config);
    delete poll;
    delete shot;
    Check(status == 0, "exit status 0");
    Check(alerts.empty(), "no alert was shown");
    if (gFailures == 0) std::puts("desktop smoke: passed");
    return gFailures == 0 ? 0 : 1;
}
