// The desktop window under a display, as a photographer meets it, one
// scenario per run:
//
//   desktop_window SCENARIO [--wm PROGRAM] [OUTPUT-FOLDER]
//
// restart: restarts with the settings panel shown and collapsed (the status
//   row whole, the minimum size, the position kept); drop: drags from
//   another client offering copy, move or link; log: an error line brings
//   the open log window forward, leaving the focus; plugin: Help > Install
//   Lightroom Plug-in... through the menu; help: the Help links without a
//   browser. With --wm the display gets that window manager first.
// Screenshots go to OUTPUT-FOLDER (else a temporary folder). Exits 77
// (skipped) when no display, or not the window manager, can be had.
#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/sizer.h>
#include <wx/stopwatch.h>
#include <wx/timer.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/quillmark_app.h"
#include "tests/app/app_harness.h"
#include "tests/app/shell_fixture.h"
#include "tests/desktop/display_checks.h"
#include "tests/desktop/x11_probe.h"

extern char** environ;

namespace {
X11Probe* gProbe = nullptr;
std::string gOutput;
std::string gSuffix;  // "-wm" under a window manager

std::string OutputFile(const std::string& stem) { return gOutput + "/" + stem + gSuffix + ".png"; }

bool WaitUntil(const std::function<bool()>& done, int ms = 3000) {
    wxStopWatch clock;
    while (!done()) {
        if (clock.Time() > ms) return false;
        PumpEvents(10);
    }
    return true;
}

// One start of the application over the given settings file, with a
// scripted engine; `body` runs once the event loop runs, then it quits.
struct AppStart {
    explicit AppStart(const std::string& settings) : defaults(settings) {
        script.hook = [this](const std::string& stage, const std::string& input) {
            std::lock_guard<std::mutex> guard(lock);
            if (stage == "LoadRawImage") loaded.push_back(input);
        };
    }
    StageScript script;
    std::mutex lock;
    std::vector<std::string> loaded;
    UserDefaults defaults;
    std::vector<AlertSheet> alerts;
    std::function<wxString(const FolderRequest&)> chooser;

    std::vector<std::string> loadedFiles() {
        std::lock_guard<std::mutex> guard(lock);
        return loaded;
    }

    void run(const std::function<void(QuillmarkApp&)>& body) {
        ScriptedEngine engine(script);
        EngineSeam seam = engine.seam();
        QuietWorkerPlatform quiet;
        WorkerPlatform platform = quiet.platform();
        QuillmarkConfig config;
        config.services.engine = &seam;
        config.services.workerPlatform = &platform;
        config.services.defaults = &defaults;
        config.services.libraries = NoLibraries();
        config.presenter = [this](const AlertSheet& alert) {
            alerts.push_back(alert);
            return kAlertFirstButtonReturn;
        };
        config.chooser = chooser;
        config.started = [&body](QuillmarkApp& app) {
            app.CallAfter([&app, &body] {
                // Shown, and placed and decorated by a window manager if one runs.
                WaitUntil([&] { return app.mainWindow()->IsShownOnScreen(); });
                PumpEvents(400);
                body(app);
                if (app.mainWindow()) app.requestQuit();
            });
        };
        char name[] = "zandrith-quillmark";
        char* argv[] = {name, nullptr};
        Check(RunQuillmark(1, argv, config) == 0, "the application exits with status 0");
    }
};

void ClickSettingsToggle(KVPMainWindow& window) {
    wxToggleButton* button = window.showHideSettingsButton;
    button->SetValue(!button->GetValue());
    wxCommandEvent click(wxEVT_TOGGLEBUTTON, button->GetId());
    click.SetEventObject(button);
    click.SetInt(button->GetValue());
    button->HandleWindowEvent(click);
    PumpEvents(400);
}

// The rows under the settings panel: what must stay whole in both states.
void CheckStatusRowFits(KVPMainWindow& w, const std::string& when) {
    CheckControlsFit(
        w, {w.showHideSettingsButton, w.showHideSettingsText, w.statusText, w.statusProgressBar, w.cancelJobsButton},
        when);
}

// The minimum is the content's minimum in the current state, and holds when
// the window is dragged as small as it goes.
void CheckMinimumSize(KVPMainWindow& w, const std::string& when) {
    const wxSize content = w.GetSizer()->CalcMin();
    Check(w.GetMinClientSize() == content, "the minimum is the content's minimum " + when);
    const unsigned long id = X11Probe::WindowId(w);
    int width = 210, height = 25;
    // A window manager keeps a window at its minimum; without one, do as it would.
    if (!gProbe->managerRunning()) {
        int minWidth = 0, minHeight = 0;
        gProbe->minimumSize(id, &minWidth, &minHeight);
        width = std::max(width, minWidth);
        height = std::max(height, minHeight);
    }
    const wxSize before = w.GetSize();
    gProbe->resize(id, width, height);
    PumpEvents(400);
    CheckStatusRowFits(w, "dragged to its smallest " + when);
    w.SetSize(before);
    PumpEvents(200);
}

void CheckPosition(KVPMainWindow& w, const wxPoint& expected, const std::string& when) {
    const wxPoint at = w.GetPosition();
    Check(at == expected, "the window's position " + when + ": " + std::to_string(at.x) + "," + std::to_string(at.y) +
                              ", expected " + std::to_string(expected.x) + "," + std::to_string(expected.y));
}

// One start of the restart scenario, in a process of its own: a window
// toolkit remembers the window manager's decorations for later windows of
// the same process, and a photographer's restart is a new process.
void RestartStart(int start, const std::string& settings) {
    const wxPoint place(137, 91);
    AppStart app(settings);
    if (start == 1) {
        app.run([&](QuillmarkApp& a) {
            KVPMainWindow& w = *a.mainWindow();
            Check(w.settingsTabView->IsShown(), "the first start shows the settings panel");
            CheckStatusRowFits(w, "at the first start");
            w.Move(place);
            WaitUntil([&] { return w.GetPosition() == place; });
            ClickSettingsToggle(w);
            Check(!w.settingsTabView->IsShown(), "the toggle hides the panel");
            CheckStatusRowFits(w, "after hiding the panel");
            CheckPosition(w, place, "after hiding the panel");
        });
    } else if (start == 2) {
        app.run([&](QuillmarkApp& a) {
            KVPMainWindow& w = *a.mainWindow();
            Check(!w.settingsTabView->IsShown() && !w.showHideSettingsButton->GetValue(),
                  "a restart keeps the panel collapsed");
            CheckStatusRowFits(w, "after a restart collapsed");
            CheckPosition(w, place, "after a restart collapsed");
            CheckScreenshot(OutputFile("collapsed-restart"), w.GetScreenRect());
            CheckMinimumSize(w, "collapsed");
            ClickSettingsToggle(w);
            CheckStatusRowFits(w, "after showing the panel again");
            CheckPosition(w, place, "after showing the panel again");
        });
    } else {
        app.run([&](QuillmarkApp& a) {
            KVPMainWindow& w = *a.mainWindow();
            Check(w.settingsTabView->IsShown(), "a restart keeps the panel shown");
            CheckStatusRowFits(w, "after a restart shown");
            CheckPosition(w, place, "after a restart shown");
            CheckMinimumSize(w, "shown");
        });
    }
}

void Restart() {
    TempFolder dir;
    const std::string settings = dir / "config/zandrith.conf";
    for (int start = 1; start <= 3; ++start) {
        const std::string number = std::to_string(start);
        std::vector<char*> args{const_cast<char*>("desktop_window"),
                                const_cast<char*>("restart-start"),
                                const_cast<char*>(number.c_str()),
                                const_cast<char*>(settings.c_str()),
                                const_cast<char*>(gOutput.c_str()),
                                const_cast<char*>(gSuffix.c_str()),
                                nullptr};
        pid_t child = 0;
        int status = -1;
        const bool ran = posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args.data(), environ) == 0 &&
                         waitpid(child, &status, 0) == child;
        Check(ran && WIFEXITED(status) && WEXITSTATUS(status) == 0, "start " + number + " of the restart scenario");
    }
}

void Drop() {
    TempFolder dir;
    const std::string x = dir.file("x.jpg"), y = dir.file("y.CR2"), z = dir.file("z.cr3"), w = dir.file("w.cr2"),
                      v = dir.file("v.CR3");
    auto uri = [](const std::string& path) { return "file://" + path; };
    AppStart start(dir / "config/zandrith.conf");
    start.run([&](QuillmarkApp& app) {
        KVPMainWindow& window = *app.mainWindow();
        const unsigned long target = X11Probe::WindowId(window);
        const wxRect status = window.statusText->GetScreenRect();
        const wxRect banner = window.banner->GetScreenRect();
        struct Case {
            std::string action;
            std::vector<std::string> uris;
            wxRect over;
            bool succeeds;
            std::string what;
        };
        const Case cases[] = {
            {"copy", {uri(x), uri(y)}, status, true, "a copy drag of x.jpg and y.CR2 on the window"},
            {"move", {uri(z)}, status, true, "a move drag of z.cr3 on the window"},
            {"link", {uri(w)}, status, true, "a link drag of w.cr2 on the window"},
            // The banner opens the files and answers no to the source.
            {"copy", {uri(v)}, banner, false, "a copy drag of v.CR3 on the banner"},
            // The names are known only at the drop, where the window refuses.
            {"copy", {uri(x)}, status, false, "a copy drag of x.jpg alone"},
        };
        for (const Case& c : cases) {
            const wxPoint at(c.over.x + c.over.width / 2, c.over.y + c.over.height / 2);
            const X11Probe::DropResult r = gProbe->drag(target, at.x, at.y, c.uris, c.action, [] { PumpEvents(5); });
            const std::string expected = c.action == "copy"   ? "XdndActionCopy"
                                         : c.action == "move" ? "XdndActionMove"
                                                              : "XdndActionLink";
            Check(r.statusSeen && r.accepted, c.what + ": accepted while it hovers");
            Check(r.acceptedAction == expected, c.what + ": answered " + r.acceptedAction + ", the action offered");
            Check(r.dataRequested && r.finished, c.what + ": dropped and finished");
            Check(r.succeeded == c.succeeds, c.what + (c.succeeds ? ": succeeds" : ": answered no"));
        }
        WaitUntil([&] { return start.loadedFiles().size() >= 4 && app.appDelegate().jobsInHand() == 0; });
    });
    Check(start.loadedFiles() == std::vector<std::string>({"y.CR2", "z.cr3", "w.cr2", "v.CR3"}),
          "the engine loaded y.CR2, z.cr3, w.cr2, v.CR3 in that order");
}

void LogForward() {
    TempFolder dir;
    const std::string good = dir.file("good.CR2"), bad = dir.file("bad.CR2");
    AppStart start(dir / "config/zandrith.conf");
    start.script.results["LoadRawImage"] = kStatusUnsupportedModel;
    start.script.onlyInput = "bad.CR2";
    start.run([&](QuillmarkApp& app) {
        KVPMainWindow& main = *app.mainWindow();
        LogWindow& log = *app.logWindow();
        auto errors = [&] {
            size_t n = 0;
            for (const LogEntry& e : log.model().entries())
                if (e.colour == LogColourForType(3) && e.text.find("bad.CR2") != std::string::npos) ++n;
            return n;
        };
        const unsigned long mainId = X11Probe::WindowId(main);
        // The log is open from a first error, and the user goes back to the
        // main window, which covers it.
        app.appDelegate().applicationOpenFiles({W(bad)});
        Check(WaitUntil([&] { return errors() == 1 && log.IsShownOnScreen(); }), "the first error opens the log");
        PumpEvents(300);
        main.Raise();
        Check(WaitUntil([&] {
                  return main.IsActive() && gProbe->focusWithin(mainId) &&
                         gProbe->stackedAbove(mainId, X11Probe::WindowId(log));
              }),
              "the main window is in front and has the keyboard");

        app.appDelegate().applicationOpenFiles({W(good)});
        WaitUntil([&] { return app.appDelegate().jobsInHand() == 0 && start.loadedFiles().size() == 2; });
        PumpEvents(300);
        Check(gProbe->stackedAbove(mainId, X11Probe::WindowId(log)), "a success line leaves the log behind");

        app.appDelegate().applicationOpenFiles({W(bad)});
        Check(WaitUntil([&] { return errors() == 2; }), "the second error reaches the log");
        const bool forward = WaitUntil([&] { return gProbe->stackedAbove(X11Probe::WindowId(log), mainId); }, 1500);
        Check(forward, "the second error brings the open log in front of the main window");
        PumpEvents(300);
        Check(gProbe->focusWithin(mainId) && main.IsActive() && !log.IsActive(),
              "the keyboard stays with the main window");
    });
}

// The modal dialog being shown.
class ModalWatch : public wxModalDialogHook {
public:
    ModalWatch() { Register(); }
    ~ModalWatch() override { Unregister(); }
    wxDialog* shown = nullptr;
    int entered = 0;

protected:
    int Enter(wxDialog* dialog) override {
        shown = dialog;
        ++entered;
        return wxID_NONE;
    }
    void Exit(wxDialog*) override { shown = nullptr; }
};

void Plugin() {
    TempFolder dir;
    // The documented start: Modules under $XDG_DATA_HOME/Adobe/Lightroom.
    const std::string data = dir.folder("data");
    dir.folder("data/Adobe/Lightroom");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    const std::string modules = data + "/Adobe/Lightroom/Modules";
    const std::string chosen = dir.folder("chosen");

    AppStart start(dir / "config/zandrith.conf");
    std::vector<FolderRequest> requests;
    start.chooser = [&](const FolderRequest& request) {
        requests.push_back(request);
        // The real chooser as the user sees it, screenshot, then cancelled;
        // the answer is the folder the test chose.
        ModalWatch watch;
        wxTimer shot;
        shot.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (!watch.shown) {
                shot.StartOnce(100);
                return;
            }
            PumpEvents(300);
            // A native dialog: wx does not know its place, the X server does.
            CheckScreenshot(OutputFile("plugin-chooser"), gProbe->screenRect(X11Probe::WindowId(*watch.shown)));
            watch.shown->EndModal(wxID_CANCEL);
        });
        shot.StartOnce(300);
        const wxString cancelled = ShowFolderChooser(wxTheApp->GetTopWindow(), request);
        Check(watch.entered == 1 && cancelled.empty(), "the chooser was shown and cancelled");
        return W(chosen);
    };
    start.run([&](QuillmarkApp& app) {
        // Help > Install Lightroom Plug-in..., as the menu sends it.
        wxMenuBar* bar = app.mainWindow()->GetMenuBar();
        wxMenu* help = bar->GetMenu(bar->FindMenu("Help"));
        const int item = help ? help->FindItem("Install Lightroom Plug-in...") : wxNOT_FOUND;
        if (!Check(item != wxNOT_FOUND, "the Help menu has Install Lightroom Plug-in...")) return;
        help->SendEvent(item);
        WaitUntil([&] { return !start.alerts.empty(); });
    });
    Check(requests.size() == 1, "the menu command asks for one folder");
    if (!requests.empty()) {
        Check(requests[0].start == W(modules),
              "the chooser starts at " + modules + ", not " + requests[0].start.utf8_string());
        Check(requests[0].title == "Select Folder", "the chooser's title");
    }
    Check(start.alerts.size() == 1 && start.alerts[0].title == "Lightroom Plug-in Installed.",
          "the installer reports the plug-in installed");
    Check(std::filesystem::exists(chosen + "/ZandrithQuillmark.lrplugin/Info.lua"),
          "the plug-in is installed in the chosen folder");
}

// Records what wx would have shown as error dialogs.
class RecordingLog : public wxLog {
public:
    std::vector<std::string> errors;

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override {
        if (level <= wxLOG_Warning) errors.push_back(text.utf8_string());
    }
};

void HelpLinks() {
    TempFolder dir;
    // A desktop without a browser: no launcher on the path, no handler for
    // web addresses in the desktop's data folders.
    const std::string empty = dir.folder("empty");
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
        setenv(name, empty.c_str(), 1);
    unsetenv("BROWSER");
    unsetenv("XDG_CURRENT_DESKTOP");
    AppStart start(dir / "config/zandrith.conf");
    start.run([&](QuillmarkApp& app) {
        RecordingLog log;
        wxLog* previous = wxLog::SetActiveTarget(&log);
        wxMenuBar* bar = app.mainWindow()->GetMenuBar();
        wxMenu* help = bar->GetMenu(bar->FindMenu("Help"));
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        const std::pair<const char*, const char*> links[] = {
            {"Technical Support", "https://zandrith.example/support"},
            {"Check for Update", "https://zandrith.example/download"},
            {"Zandrith Digital Online", "https://zandrith.example/"},
        };
        for (const auto& [label, address] : links) {
            const size_t before = start.alerts.size();
            setenv("PATH", empty.c_str(), 1);
            help->SendEvent(help->FindItem(label));
            setenv("PATH", path.c_str(), 1);
            WaitUntil([&] { return start.alerts.size() > before; }, 1000);
            PumpEvents(200);
            Check(start.alerts.size() == before + 1, std::string(label) + ": one alert");
            if (start.alerts.size() > before)
                Check(start.alerts[before].title == std::string("No web browser is set up to open ") + address + ".",
                      std::string(label) + ": the alert names the address: " + start.alerts[before].title);
        }
        wxLog::SetActiveTarget(previous);
        for (const std::string& e : log.errors) Check(false, "no raw system error: " + e);
    });
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "restart-start") {
        std::unique_ptr<X11Probe> probe = X11Probe::Open();
        if (!probe) return 1;
        gProbe = probe.get();
        gOutput = argv[4];
        gSuffix = argv[5];
        RestartStart(std::atoi(argv[2]), argv[3]);
        return gFailures == 0 ? 0 : 1;
    }
    std::string scenario, manager;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--wm" && i + 1 < argc)
            manager = argv[++i];
        else if (scenario.empty())
            scenario = arg;
        else
            gOutput = arg;
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::puts("skipped: no display (run under xvfb-run -a)");
        return 77;
    }
    std::unique_ptr<X11Probe> probe = X11Probe::Open();
    if (!probe) {
        std::puts("skipped: the display cannot be opened");
        return 77;
    }
    gProbe = probe.get();
    if (!manager.empty()) {
        if (!probe->startManager(manager)) {
            std::printf("skipped: no window manager %s (the install step adds it)\n", manager.c_str());
            return 77;
        }
        gSuffix = "-wm";
    }
    TempFolder scratch;
    if (gOutput.empty()) gOutput = scratch.path();
    std::filesystem::create_directories(gOutput);

    const std::map<std::string, void (*)()> scenarios = {
        {"restart", Restart}, {"drop", Drop}, {"log", LogForward}, {"plugin", Plugin}, {"help", HelpLinks}};
    const auto found = scenarios.find(scenario);
    if (found == scenarios.end()) {
        std::fprintf(stderr, "usage: desktop_window restart|drop|log|plugin|help [--wm PROGRAM] [OUTPUT-FOLDER]\n");
        return 2;
    }
    found->second();
    if (gFailures == 0) std::printf("desktop window %s%s: passed\n", scenario.c_str(), gSuffix.c_str());
    return gFailures == 0 ? 0 : 1;
}
