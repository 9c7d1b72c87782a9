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
#include <wx/clipbrd.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/display.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stopwatch.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings_keys.h"
#include "desktop/alert_dialog.h"
#include "desktop/desktop_identity.h"
#include "desktop/open_with_dialog.h"
#include "desktop/quillmark_app.h"
#include "desktop/quit_policy.h"
#include "desktop/window_models.h"
#include "desktop/single_instance.h"
#include "platform/os/file_attributes.h"
#include "platform/os/shown_name.h"
#include "tests/app/app_harness.h"
#include "tests/app/shell_fixture.h"
#include "tests/desktop/display_checks.h"
#include "tests/desktop/fatal_signal_report.h"
#include "tests/desktop/x11_probe.h"

extern char** environ;

namespace {
X11Probe* gProbe = nullptr;
std::string gOutput;
std::string gSuffix;  // "-wm" under a window manager

std::string OutputFile(const std::string& stem) { return gOutput + "/" + stem + gSuffix + ".png"; }

// Runs the application's events until `done`. No limit of its own: a
// scenario that never gets there is ended by ctest's.
void WaitFor(const std::function<bool()>& done) {
    while (!done()) PumpEvents(2);
}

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
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stage == "LoadRawImage") loaded.push_back(input);
            }
            if (onStage) onStage(stage, input);
        };
    }
    StageScript script;
    // Runs on the worker after the stage is recorded.
    std::function<void(const std::string& stage, const std::string& input)> onStage;
    std::mutex lock;
    std::vector<std::string> loaded;
    UserDefaults defaults;
    std::vector<AlertSheet> alerts;
    std::function<wxString(const FolderRequest&)> chooser;
    std::function<std::vector<wxString>(const FolderRequest&)> fileChooser;
    std::function<int32_t(const AlertSheet&)> presenter;
    std::function<int()> physicalCoreCount;
    std::shared_ptr<InstanceListener> listener;
    // Whether the next file loads while the one before is in its stages.
    bool loadAhead = true;
    // The command line's files and folders.
    std::vector<std::string> arguments;
    int handOvers = 0;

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
        config.services.loadAhead = loadAhead;
        config.presenter = [this](const AlertSheet& alert) {
            alerts.push_back(alert);
            return presenter ? presenter(alert) : kAlertFirstButtonReturn;
        };
        config.chooser = chooser;
        config.fileChooser = fileChooser;
        config.services.physicalCoreCount = physicalCoreCount;
        config.listener = listener;
        config.handedOver = [this] { ++handOvers; };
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
        std::vector<char*> argv{name};
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        Check(RunQuillmark(static_cast<int>(argv.size()) - 1, argv.data(), config) == 0,
              "the application exits with status 0");
    }
};

// The loading of one file, held on the worker until released.
class HeldLoad {
public:
    explicit HeldLoad(AppStart& start, std::string name) : mName(std::move(name)) {
        start.onStage = [this](const std::string& stage, const std::string& input) {
            if (stage != "LoadRawImage" || input != mName) return;
            std::unique_lock<std::mutex> guard(mLock);
            mLoading = true;
            mChanged.wait(guard, [&] { return mReleased; });
        };
    }
    bool loading() {
        std::lock_guard<std::mutex> guard(mLock);
        return mLoading;
    }
    void release() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mReleased = true;
        }
        mChanged.notify_all();
    }

private:
    std::string mName;
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mLoading = false, mReleased = false;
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

// Everything asked of the application so far has been done: the blocks on
// its main queue, the events queued behind them, the toolkit's idle work
// (measuring a text's lines among it) and what it asked of the X server.
void Settle(QuillmarkApp& app) {
    bool drained = false;
    app.appDelegate().mainQueue().Post([&] { drained = true; });
    WaitFor([&] { return drained; });
    bool reached = false;
    app.CallAfter([&] { reached = true; });
    WaitFor([&] { return reached; });
    for (int round = 0; round < 2; ++round) {
        X11Probe::SyncApplication();
        while (wxTheApp->Pending()) wxTheApp->Dispatch();
    }
}

std::string Text(const wxRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

// A menu item as the menu sends it.
bool SendMenu(KVPMainWindow& window, const char* menu, const char* item) {
    wxMenuBar* bar = window.GetMenuBar();
    const int index = bar->FindMenu(menu);
    wxMenu* m = index == wxNOT_FOUND ? nullptr : bar->GetMenu(static_cast<size_t>(index));
    const int id = m ? m->FindItem(item) : wxNOT_FOUND;
    if (!Check(id != wxNOT_FOUND, std::string("the ") + menu + " menu has " + item)) return false;
    return m->SendEvent(id);
}

// The log's lines holding `text`.
size_t LogLinesWith(LogWindow& log, const std::string& text) {
    size_t n = 0;
    for (const LogEntry& e : log.model().entries())
        if (e.text.find(text) != std::string::npos) ++n;
    return n;
}

// This process's environment without the variables named, and with those
// given as "NAME=VALUE".
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& without,
                                         const std::vector<std::string>& with) {
    std::vector<std::string> kept;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const std::string& n : without) dropped = dropped || n == name;
        for (const std::string& w : with) dropped = dropped || w.substr(0, w.find('=')) == name;
        if (!dropped) kept.push_back(entry);
    }
    kept.insert(kept.end(), with.begin(), with.end());
    return kept;
}

// Where and how a start of the program itself is made.
struct Launch {
    std::string folder;          // its current folder; empty: this process's
    bool folderRemoved = false;  // `folder` removed once the start is in it
    std::vector<std::string> environment = EnvironmentWith({}, {});
    int errorOutput = -1;  // standard error; -1: this process's
};

// A start of the program itself (a later one, or a first that fails)
// with `args`; its wait status.
int StartProgram(const std::vector<std::string>& args, const Launch& launch = Launch()) {
    std::vector<char*> argv{const_cast<char*>(QUILLMARK_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : launch.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* folder = launch.folder.empty() ? nullptr : launch.folder.c_str();
    const pid_t child = fork();
    if (child == 0) {
        // Only calls that are safe in the child of a process with threads.
        if (folder && (chdir(folder) != 0 || (launch.folderRemoved && rmdir(folder) != 0))) _exit(126);
        if (launch.errorOutput >= 0) dup2(launch.errorOutput, STDERR_FILENO);
        execve(QUILLMARK_PROGRAM, argv.data(), envp.data());
        _exit(127);
    }
    if (child < 0) return -1;
    int status = -1;
    // The running program, if any, answers from the event loop's thread of
    // listening.
    if (wxTheApp)
        WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    else
        waitpid(child, &status, 0);
    return status;
}

// How a child's wait status reads in a failure: "exited 1", "killed by SIGSEGV".
std::string Ended(int status) {
    if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
    const char* name = WIFSIGNALED(status) ? sigabbrev_np(WTERMSIG(status)) : nullptr;
    if (name) return std::string("killed by SIG") + name;
    return "wait status " + std::to_string(status);
}

// The first start's listener in a runtime folder of the scenario's own,
// where later starts of the program look for it.
std::shared_ptr<InstanceListener> ListenIn(const std::string& runtime) {
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::string problem;
    const std::string folder = SingleInstanceFolder(runtime.c_str(), "/tmp", &problem);
    std::shared_ptr<InstanceListener> listener = InstanceListener::Claim(folder + "/quillmark.socket", &problem);
    Check(listener != nullptr, "the first start listens: " + problem);
    return listener;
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
            // The user widens the collapsed window: showing the panel only
            // moves the bottom edge.
            const int wide = w.GetClientSize().x + 120;
            const wxRect x11 = gProbe->screenRect(X11Probe::WindowId(w));
            gProbe->resize(X11Probe::WindowId(w), x11.width + 120, x11.height);
            WaitFor([&] { return w.GetClientSize().x == wide; });
            ClickSettingsToggle(w);
            CheckStatusRowFits(w, "after showing the panel again");
            CheckPosition(w, place, "after showing the panel again");
            Check(w.GetClientSize().x == wide,
                  "showing the panel keeps the collapsed window's width: " + std::to_string(wide) + ", now " +
                      std::to_string(w.GetClientSize().x));
        });
    } else if (start == 4) {
        // Stored on a monitor since unplugged.
        app.defaults.setString(kMainWindowPositionKey, "5000,5000");
        app.run([&](QuillmarkApp& a) {
            KVPMainWindow& w = *a.mainWindow();
            const wxRect screen(wxGetDisplaySize());
            Check(screen.Contains(w.GetPosition()) && screen.Intersects(w.GetRect()),
                  "a place on no screen is dropped: the window is at " + std::to_string(w.GetPosition().x) + "," +
                      std::to_string(w.GetPosition().y));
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

// This test program again, in a process of its own, with `args`: whether it
// ended with status 0.
bool RunInOwnProcess(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("desktop_window")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    int status = -1;
    return posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) == 0 &&
           waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Restart() {
    TempFolder dir;
    const std::string settings = dir / "config/zandrith.conf";
    for (int start = 1; start <= 4; ++start) {
        const std::string number = std::to_string(start);
        Check(RunInOwnProcess({"restart-start", number, settings, gOutput, gSuffix}),
              "start " + number + " of the restart scenario");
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
                if (e.colour == LogColourForType(3) && e.text.find("bad.CR2: ERROR") != std::string::npos) ++n;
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
    // `answer`: the dialogs are answered so, and not shown, unless it is
    // wxID_NONE.
    explicit ModalWatch(int answer = wxID_NONE) : mAnswer(answer) { Register(); }
    ~ModalWatch() override { Unregister(); }
    wxDialog* shown = nullptr;
    int entered = 0;
    // The texts of the message dialogs met.
    std::vector<std::string> messages;

protected:
    int Enter(wxDialog* dialog) override {
        ++entered;
        if (const auto* message = dynamic_cast<wxMessageDialogBase*>(dialog))
            messages.push_back((message->GetMessage() + " " + message->GetExtendedMessage()).utf8_string());
        if (mAnswer != wxID_NONE) return mAnswer;
        shown = dialog;
        return wxID_NONE;
    }
    void Exit(wxDialog*) override { shown = nullptr; }

private:
    int mAnswer;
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

// Alt and a letter reach every menu and every item in it: each has a
// mnemonic, none taken twice in the menu bar or in one menu.
void CheckMnemonics(wxMenuBar& bar) {
    auto letter = [](const wxString& label) {
        const int at = label.Find('&');
        return at == wxNOT_FOUND || static_cast<size_t>(at) + 1 >= label.length() ? wxString()
                                                                                  : label.Mid(at + 1, 1).Lower();
    };
    std::set<wxString> titles;
    for (size_t i = 0; i < bar.GetMenuCount(); ++i) {
        const wxString title = bar.GetMenuLabel(i);
        Check(!letter(title).empty() && titles.insert(letter(title)).second,
              "the menu " + title.utf8_string() + " has a mnemonic of its own");
        std::set<wxString> items;
        for (const wxMenuItem* item : bar.GetMenu(i)->GetMenuItems()) {
            if (item->IsSeparator()) continue;
            const wxString label = item->GetItemLabel();
            Check(!letter(label).empty() && items.insert(letter(label)).second,
                  title.utf8_string() + " > " + label.utf8_string() + " has a mnemonic of its own");
        }
    }
}

void HelpLinks() {
    TempFolder dir;
    // A desktop without a browser: no launcher on the path, no handler for
    // web addresses in the desktop's data folders.
    const std::string empty = dir.folder("empty");
    // The MIME database stays: the toolkit needs it to draw its theme.
    Check(symlink("/usr/share/mime", (empty + "/mime").c_str()) == 0, "the MIME database linked");
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
        setenv(name, empty.c_str(), 1);
    unsetenv("BROWSER");
    unsetenv("XDG_CURRENT_DESKTOP");
    AppStart start(dir / "config/zandrith.conf");
    start.run([&](QuillmarkApp& app) {
        RecordingLog log;
        wxLog* previous = wxLog::SetActiveTarget(&log);
        wxMenuBar* bar = app.mainWindow()->GetMenuBar();
        CheckMnemonics(*bar);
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

// One way in: the one alert it gives (none: no lines), the lines it names in
// the log, and the files it loads.
void ExpectOpening(AppStart& start, QuillmarkApp& app, const std::string& way, const std::vector<std::string>& lines,
                   const std::vector<std::string>& loads, const std::function<void()>& act) {
    LogWindow& log = *app.logWindow();
    const size_t alerts = start.alerts.size(), loaded = start.loadedFiles().size();
    std::vector<size_t> logged;
    for (const std::string& line : lines) logged.push_back(LogLinesWith(log, line + "\n"));
    act();
    Settle(app);
    WaitFor([&] { return app.appDelegate().jobsInHand() == 0; });
    Settle(app);
    std::string message;
    for (size_t i = 0; i < lines.size(); ++i) {
        message += (message.empty() ? "" : "\n") + lines[i];
        Check(LogLinesWith(log, lines[i] + "\n") == logged[i] + 1, way + ": the log names " + lines[i]);
    }
    if (Check(start.alerts.size() == alerts + (lines.empty() ? 0 : 1), way + ": one alert") && !lines.empty())
        Check(start.alerts.back().message == message,
              way + ": the alert lists the paths and causes: " + start.alerts.back().message);
    const std::vector<std::string> now = start.loadedFiles();
    std::string shown;
    for (auto it = now.begin() + static_cast<long>(loaded); it != now.end(); ++it) shown += " " + ShownName(*it);
    Check(std::vector<std::string>(now.begin() + static_cast<long>(loaded), now.end()) == loads,
          way + ": loads what it could take; loaded" + shown);
}

// A call of the toolkit wx has loaded, whose headers the build lacks.
template <typename Call>
Call Toolkit(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_DEFAULT, name));
}

// What the toolkit shows of an alert's text, read from its own text view:
// where a character lies in the laid-out text, the part of it in view, the
// scroll position, and where the scroll bar lies.
class ShownText {
public:
    explicit ShownText(const wxTextCtrl& text) : mScrolled(text.GetHandle()) {
        mView = Toolkit<void* (*)(void*)>("gtk_bin_get_child")(mScrolled);
    }
    // The character at `pos`, in the laid-out text's coordinates.
    wxRect character(long pos) const {
        Iter iter = at(pos);
        int r[4] = {};
        static const auto location = Toolkit<void (*)(void*, void*, int*)>("gtk_text_view_get_iter_location");
        location(mView, iter.data(), r);
        return {r[0], r[1], r[2], r[3]};
    }
    // Whether the toolkit starts a line it laid out at `pos`.
    bool startsLine(long pos) const {
        Iter iter = at(pos);
        static const auto starts = Toolkit<int (*)(void*, void*)>("gtk_text_view_starts_display_line");
        return starts(mView, iter.data());
    }
    wxRect visible() const {
        int r[4] = {};
        Toolkit<void (*)(void*, int*)>("gtk_text_view_get_visible_rect")(mView, r);
        return {r[0], r[1], r[2], r[3]};
    }
    // Whether the scroll position is at the end of the laid-out height.
    bool atEnd() const { return value() + page() >= upper() - 1; }
    bool scrolls() const { return upper() > page() + 1; }
    std::string position() const {
        return "scrolled to " + std::to_string(value()) + " + " + std::to_string(page()) + " of " +
               std::to_string(upper());
    }
    // Where the scroll bar lies from the text's left edge, and the text's width.
    int scrollBarAt() const {
        void* bar = Toolkit<void* (*)(void*)>("gtk_scrolled_window_get_vscrollbar")(mScrolled);
        int x = -1, y = -1;
        using Translate = int (*)(void*, void*, int, int, int*, int*);
        return bar && Toolkit<Translate>("gtk_widget_translate_coordinates")(bar, mView, 0, 0, &x, &y) ? x : -1;
    }
    int width() const { return Toolkit<int (*)(void*)>("gtk_widget_get_allocated_width")(mView); }
    // The keyboard is in the text and shows there: its cursor drawn.
    bool focusShown() const {
        return Toolkit<int (*)(void*)>("gtk_widget_has_focus")(mView) &&
               Toolkit<int (*)(void*)>("gtk_text_view_get_cursor_visible")(mView);
    }

private:
    struct alignas(16) Iter {  // a GtkTextIter, larger than one
        unsigned char bytes[256];
        void* data() { return bytes; }
    };
    Iter at(long pos) const {
        Iter iter = {};
        static const auto buffer = Toolkit<void* (*)(void*)>("gtk_text_view_get_buffer");
        static const auto to = Toolkit<void (*)(void*, void*, int)>("gtk_text_buffer_get_iter_at_offset");
        to(buffer(mView), iter.data(), static_cast<int>(pos));
        return iter;
    }
    double adjustment(const char* what) const {
        void* a = Toolkit<void* (*)(void*)>("gtk_scrolled_window_get_vadjustment")(mScrolled);
        return Toolkit<double (*)(void*)>(what)(a);
    }
    double value() const { return adjustment("gtk_adjustment_get_value"); }
    double upper() const { return adjustment("gtk_adjustment_get_upper"); }
    double page() const { return adjustment("gtk_adjustment_get_page_size"); }
    void* mScrolled;
    void* mView = nullptr;
};

// Pango's facts about the place before each character of `text` (and after
// its last), its bit fields as laid out in one word: the toolkit's own
// segmentation, and whether it draws a hyphen when it breaks a line there.
constexpr unsigned kCursorPosition = 1u << 4, kBreakInsertsHyphen = 1u << 13, kBreakRemovesPreceding = 1u << 14;
std::vector<unsigned> LogAttrs(const wxString& text) {
    using LogAttrsCall = void (*)(const char*, int, int, void*, unsigned*, int);
    static const auto logAttrs = Toolkit<LogAttrsCall>("pango_get_log_attrs");
    static const auto language = Toolkit<void* (*)()>("pango_language_get_default");
    std::vector<unsigned> attrs(text.length() + 1, 0);
    const wxScopedCharBuffer utf8 = text.utf8_str();
    logAttrs(utf8.data(), static_cast<int>(utf8.length()), -1, language(), attrs.data(),
             static_cast<int>(attrs.size()));
    return attrs;
}

// The keyboard is on the control and the toolkit draws that it is.
bool FocusShownOn(const wxWindow& control) {
    return wxWindow::FindFocus() == &control &&
           Toolkit<int (*)(void*)>("gtk_widget_has_visible_focus")(control.GetHandle());
}

// The X server, and the application after it, have handled what was sent.
void Pump() {
    for (int round = 0; round < 2; ++round) {
        X11Probe::SyncApplication();
        PumpEvents(20);
    }
}

// The alert being shown, once the X server (and a window manager, if one
// runs) has placed it and the application has done what that asked of it.
AlertDialog& ShownAlert(const ModalWatch& watch) {
    WaitFor([&] { return watch.shown && gProbe->viewable(X11Probe::WindowId(*watch.shown)); });
    for (int round = 0; round < 2; ++round) {
        gProbe->managerRoundTrip();
        X11Probe::SyncApplication();
        PumpEvents(20);
    }
    return dynamic_cast<AlertDialog&>(*watch.shown);
}

// The alert lies in the work area with its buttons in view, as `what` says;
// its first button is then pressed with the mouse, as the user would. One
// that does not fit is closed unanswered.
void CheckAlertFitsAndClickFirst(AlertDialog& alert, const std::string& what) {
    const wxRect area = wxDisplay(0u).GetClientArea();
    bool fits = Check(area.Contains(alert.GetRect()),
                      what + ": the alert inside the work area: " + Text(alert.GetRect()) + " in " + Text(area));
    for (const wxButton* button : alert.buttons())
        fits = Check(button->IsShownOnScreen() && area.Contains(button->GetScreenRect()),
                     what + ": the button \"" + button->GetLabelText().utf8_string() +
                         "\" in view: " + Text(button->GetScreenRect()) + " in " + Text(area)) &&
               fits;
    Check(WaitUntil([&] { return wxWindow::FindFocus() == alert.buttons().front(); }, 10000),
          what + ": the keyboard is on the first button (Return)");
    if (!fits) {
        alert.EndModal(wxID_CANCEL);
        return;
    }
    const wxRect first = alert.buttons().front()->GetScreenRect();
    const int scale = static_cast<int>(alert.GetContentScaleFactor());
    gProbe->click((first.x + first.width / 2) * scale, (first.y + first.height / 2) * scale);
}

// How an alert is answered, as the user does it: its buttons clicked, each
// with its label, or Return on the first; Escape and the title bar's close
// answer neither button and close it all the same. Before that, each is
// dragged to its smallest, its buttons staying whole.
void AlertAnswers() {
    TempFolder dir;
    AppStart start(dir / "config/zandrith.conf");
    // The first file is held in loading until the quit question is answered.
    HeldLoad held(start, "held.CR2");
    QuillmarkApp* running = nullptr;
    start.presenter = [&](const AlertSheet& alert) {
        const int32_t code = ShowAlertDialog(running->mainWindow(), alert);
        // Quitting cancels the held job, which must end for the program to.
        if (code == kAlertFirstButtonReturn) held.release();
        return code;
    };
    start.run([&](QuillmarkApp& app) {
        running = &app;
        const AlertSheet question = QuitPolicy::JobsRemainAlert();
        AlertSheet worded = question;
        worded.buttons = {"Quit Anyway", "Keep Converting"};
        const AlertSheet notice = RefusalAlert({"/a.CR2: cannot be read (Permission denied)"});
        enum class Act { kReturn, kEscape, kClose, kClickFirst, kClickSecond, kTabReturn, kTabAround, kReturnInText };
        struct Case {
            std::string what;
            const AlertSheet& alert;
            Act act;
            int32_t code;
        };
        const Case cases[] = {
            {"Return on a question", question, Act::kReturn, kAlertFirstButtonReturn},
            {"its first button clicked", question, Act::kClickFirst, kAlertFirstButtonReturn},
            {"its second button clicked", question, Act::kClickSecond, kAlertSecondButtonReturn},
            {"Escape on a question", question, Act::kEscape, 0},
            {"the title bar's close on a question", question, Act::kClose, 0},
            {"a second button of its own words clicked", worded, Act::kClickSecond, kAlertSecondButtonReturn},
            {"Return on a notice", notice, Act::kReturn, kAlertFirstButtonReturn},
            {"Escape on a notice", notice, Act::kEscape, 0},
            {"the title bar's close on a notice", notice, Act::kClose, 0},
            // The keyboard moves on to the button it shows itself on, which Return answers.
            {"Tab, then Return, on a question", question, Act::kTabReturn, kAlertSecondButtonReturn},
            {"Tab around a question, then Escape", question, Act::kTabAround, 0},
            {"Tab around a notice, then Escape", notice, Act::kTabAround, 0},
            {"Return in the text of a question", question, Act::kReturnInText, kAlertFirstButtonReturn},
            {"Return in the text of a notice", notice, Act::kReturnInText, kAlertFirstButtonReturn},
        };
        bool keyboard = true;
        for (const Case& c : cases) {
            ModalWatch watch;
            bool closed = false;
            wxTheApp->CallAfter([&] {
                AlertDialog& shown = ShownAlert(watch);
                const unsigned long id = X11Probe::WindowId(shown);
                keyboard = Check(
                    WaitUntil([&] { return gProbe->focusWithin(id) && wxWindow::FindFocus() == shown.buttons()[0]; },
                              10000),
                    c.what + ": the keyboard is on the first button");
                if (!keyboard) {  // nothing further to be seen from the keyboard
                    shown.EndModal(wxID_ABORT);
                    return;
                }
                // Without a manager, where the program put it: over the
                // middle of the main window (a manager places it by its own rule).
                const wxRect over = app.mainWindow()->GetRect();
                if (!gProbe->managerRunning())
                    Check(
                        std::abs(2 * (shown.GetRect().GetX() - over.x) + shown.GetRect().width - over.width) <= 1 &&
                            std::abs(2 * (shown.GetRect().GetY() - over.y) + shown.GetRect().height - over.height) <= 1,
                        c.what + ": centred over the main window: " + Text(shown.GetRect()) + " over " + Text(over));
                const std::vector<wxButton*>& buttons = shown.buttons();
                // Dragged as small as it goes (without a manager, to the
                // smallest it asks for, as one would), its buttons stay whole.
                int width = 40, height = 20, smallestWidth = 0, smallestHeight = 0;
                if (!gProbe->managerRunning() && gProbe->minimumSize(id, &smallestWidth, &smallestHeight)) {
                    width = std::max(width, smallestWidth);
                    height = std::max(height, smallestHeight);
                }
                gProbe->resize(id, width, height);
                gProbe->managerRoundTrip();
                for (int round = 0; round < 2; ++round) {
                    X11Probe::SyncApplication();
                    PumpEvents(20);
                }
                const wxRect content(shown.ClientToScreen(wxPoint(0, 0)), shown.GetClientSize());
                for (const wxButton* b : buttons)
                    Check(content.Contains(b->GetScreenRect()) && b->GetSize().x >= b->GetBestSize().x,
                          c.what + ": dragged to its smallest, \"" + b->GetLabelText().utf8_string() +
                              "\" whole: " + Text(b->GetScreenRect()) + " in " + Text(content));
                std::string labels;
                for (const wxButton* b : buttons) labels += " \"" + b->GetLabelText().utf8_string() + "\"";
                Check(buttons.size() == c.alert.buttons.size() &&
                          std::equal(buttons.begin(), buttons.end(), c.alert.buttons.begin(),
                                     [](const wxButton* b, const std::string& l) { return b->GetLabelText() == l; }),
                      c.what + ": the buttons say what the alert asks:" + labels);
                auto click = [&](size_t i) {
                    if (!Check(i < buttons.size(), c.what + ": the button is there")) return;
                    const wxRect r = buttons[i]->GetScreenRect();
                    gProbe->click(r.x + r.width / 2, r.y + r.height / 2);
                };
                // Where the keyboard is, and that it shows there: on a
                // button, or in the text with its cursor.
                const ShownText text(*shown.messageArea());
                auto focusShown = [&](std::string* where) {
                    const wxWindow* focus = wxWindow::FindFocus();
                    for (size_t i = 0; i < buttons.size(); ++i)
                        if (focus == buttons[i]) {
                            *where = "button " + std::to_string(i);
                            return FocusShownOn(*buttons[i]);
                        }
                    *where = focus == shown.messageArea() ? "the text" : "nothing of the alert";
                    return focus == shown.messageArea() && text.focusShown();
                };
                std::string where;
                switch (c.act) {
                    case Act::kTabReturn: {
                        gProbe->key("Tab", false);
                        Pump();
                        const wxWindow* focus = wxWindow::FindFocus();
                        Check(focusShown(&where) && focus != buttons.front(),
                              c.what + ": Tab moves to the next button, its focus shown: " + where);
                        const auto at = std::find(buttons.begin(), buttons.end(), focus);
                        Check(at == buttons.end() || c.code == kAlertFirstButtonReturn + (at - buttons.begin()),
                              c.what + ": the case answers the button Tab reaches");
                        gProbe->key("Return", false);
                        break;
                    }
                    case Act::kTabAround: {
                        std::set<std::string> stops;
                        for (size_t i = 0; i <= buttons.size(); ++i) {
                            gProbe->key("Tab", false);
                            Pump();
                            Check(focusShown(&where),
                                  c.what + ": Tab " + std::to_string(i + 1) + " lands where it shows: on " + where);
                            stops.insert(where);
                        }
                        Check(stops.size() == buttons.size() + 1 && where == "button 0",
                              c.what + ": Tab stops at each button and the text, then the first again");
                        gProbe->key("Escape", false);
                        break;
                    }
                    case Act::kReturnInText: {
                        const wxRect r = shown.messageArea()->GetScreenRect();
                        gProbe->click(r.x + r.width / 2, r.y + r.height / 2);
                        Pump();
                        Check(focusShown(&where) && where == "the text",
                              c.what + ": a click puts the keyboard in the text, shown: " + where);
                        gProbe->key("Return", false);
                        break;
                    }
                    case Act::kReturn: gProbe->key("Return", false); break;
                    case Act::kEscape: gProbe->key("Escape", false); break;
                    case Act::kClose: gProbe->askToClose(id); break;
                    case Act::kClickFirst: click(0); break;
                    case Act::kClickSecond: click(1); break;
                }
                for (int round = 0; round < 2; ++round) {
                    X11Probe::SyncApplication();
                    PumpEvents(20);
                }
                closed = !shown.IsModal();
                if (!closed) shown.EndModal(wxID_ABORT);
            });
            const int32_t code = ShowAlertDialog(app.mainWindow(), c.alert);
            if (!keyboard) break;
            Check(closed, c.what + ": closes the alert");
            Check(code == c.code, c.what + ": answers " + std::to_string(c.code) + ", not " + std::to_string(code));
            Settle(app);
        }

        // Quitting while converting, from the keyboard alone: Tab to No and
        // Return leave the program converting.
        app.appDelegate().applicationOpenFiles({W(dir.file("held.CR2")), W(dir.file("next.CR2"))});
        WaitFor([&] { return held.loading(); });
        ModalWatch watch;
        bool asked = false;
        app.requestQuit();
        wxTheApp->CallAfter([&] {
            AlertDialog& shown = ShownAlert(watch);
            asked = true;
            const std::vector<wxButton*>& buttons = shown.buttons();
            const unsigned long id = X11Probe::WindowId(shown);
            Check(WaitUntil([&] { return gProbe->focusWithin(id) && wxWindow::FindFocus() == buttons.front(); }, 10000),
                  "the quit question while converting has the keyboard, on its first button");
            gProbe->key("Tab", false);
            Pump();
            Check(buttons.size() == 2 && FocusShownOn(*buttons.back()),
                  "the quit question: Tab moves to \"" + buttons.back()->GetLabelText().utf8_string() +
                      "\", its focus shown");
            gProbe->key("Return", false);
            Pump();
            if (!Check(!shown.IsModal(), "the quit question: Return answers it")) shown.EndModal(wxID_ABORT);
        });
        WaitFor([&] { return asked && !watch.shown; });
        Settle(app);
        Check(app.mainWindow() && app.appDelegate().jobsInHand() == 2,
              "Tab to No, then Return, leaves the program converting: " +
                  std::to_string(app.appDelegate().jobsInHand()) + " jobs in hand");
        held.release();
        WaitFor([&] { return app.appDelegate().jobsInHand() == 0; });
        Check(start.loadedFiles() == std::vector<std::string>({"held.CR2", "next.CR2"}),
              "both files converted after the quit question was answered No");
    });
}

std::string FileText(const std::string& path);

// "Open the DNG with", its chooser as the user meets it: the desktop's
// applications for DNG files (here a private XDG_DATA_DIRS holding this
// test's entries beside the system's share folder without its own), less
// those the open-with step cannot start with the file alone (one more
// argument, a terminal) and those of other types. A click on one and
// Select stores its program's path, which the open-with step then starts
// with the DNG; the stored one is selected when the chooser opens again;
// Cancel, and "Other Program..." then cancelled, store nothing; the
// keyboard chooses too.
// The first line of text a window shows (its first static text).
std::string FirstLabel(wxWindow& window) {
    for (wxWindow* child : window.GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child)) return text->GetLabel().utf8_string();
    return std::string();
}

void OpenWith() {
    TempFolder dir;
    const std::string bin = dir.folder("bin");
    auto recorder = [&](const std::string& name) {
        const std::string path = bin + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir / (name + ".opened") << "'\n";
        chmod(path.c_str(), 0755);
        return path;
    };
    const std::string viewer = recorder("dng-viewer"), other = recorder("other-viewer");
    const std::string applications = dir.folder("data/applications");
    auto entry = [&](const std::string& id, const std::string& lines) {
        std::ofstream(applications + "/" + id + ".desktop") << "[Desktop Entry]\nType=Application\n" << lines;
    };
    // Found on PATH by its name, and with an icon of the theme's.
    entry("zandrith-test-viewer",
          "Name=Test DNG Viewer\nExec=dng-viewer %U\nIcon=zandrith-test-viewer\nMimeType=image/x-adobe-dng;\n");
    // The window's own 24-pixel icon, beside this program as the build put it.
    const std::filesystem::path resources = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "resources";
    std::filesystem::copy_file(resources / "icons/hicolor/24x24/apps" / (std::string(kDesktopId) + ".png"),
                               dir.folder("data/icons/hicolor/24x24/apps") + "/zandrith-test-viewer.png");
    entry("zandrith-test-other",
          "Name=Another DNG Viewer\nExec=" + other + " %f\nMimeType=image/tiff;image/x-adobe-dng;\n");
    // Each left out has a program of its own, which nothing else lists.
    entry("zandrith-test-tool",
          "Name=Test DNG Tool\nExec=" + recorder("tool") + " --batch %F\nMimeType=image/x-adobe-dng;\n");
    entry("zandrith-test-terminal",
          "Name=Test DNG Terminal\nExec=" + recorder("terminal") + " %f\nTerminal=true\nMimeType=image/x-adobe-dng;\n");
    entry("zandrith-test-jpeg", "Name=Test JPEG Viewer\nExec=" + recorder("jpeg") + " %f\nMimeType=image/jpeg;\n");
    // As an install does: GIO finds an application by its type through the
    // folder's cache.
    Check(std::system(("update-desktop-database " + Quoted(applications)).c_str()) == 0,
          "update-desktop-database indexes the test's entries");
    // The toolkit's themes, schemas and MIME data, without the system's
    // applications.
    const std::string share = dir.folder("share");
    for (const auto& e : std::filesystem::directory_iterator("/usr/share"))
        if (e.path().filename() != "applications")
            std::filesystem::create_directory_symlink(e.path(), share + "/" + e.path().filename().string());
    setenv("XDG_DATA_DIRS", (dir / "data:" + share).c_str(), 1);
    setenv("XDG_DATA_HOME", dir.folder("home-data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", dir.folder("config-dirs").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.folder("config-home").c_str(), 1);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);

    AppStart start(dir / "config/zandrith.conf");
    start.run([&](QuillmarkApp& app) {
        KVPMainWindow& w = *app.mainWindow();
        w.openWithEnabledCheckbox->SetValue(true);
        wxCommandEvent on(wxEVT_CHECKBOX, w.openWithEnabledCheckbox->GetId());
        on.SetEventObject(w.openWithEnabledCheckbox);
        on.SetInt(1);
        w.openWithEnabledCheckbox->HandleWindowEvent(on);
        Check(w.selectOpenWithAppButton->IsEnabled(), "the switch enables the chooser's button");
        // The chooser opened from its button; `act` runs in it once it is
        // shown and placed, and `files` in the program-file chooser, if one
        // opens after it, which is then cancelled.
        auto choose = [&](const std::string& what, const std::function<void(OpenWithDialog&)>& act,
                          const std::function<void(wxFileDialog&)>& files = nullptr) {
            ModalWatch watch;
            bool acted = false, filesShown = false;
            wxTimer wait, fileWait;
            wait.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                auto* dialog = dynamic_cast<OpenWithDialog*>(watch.shown);
                if (!dialog || !gProbe->viewable(X11Probe::WindowId(*dialog))) {
                    wait.StartOnce(50);
                    return;
                }
                for (int round = 0; round < 2; ++round) {
                    gProbe->managerRoundTrip();
                    Pump();
                }
                acted = true;
                act(*dialog);
                if (files) fileWait.StartOnce(50);
            });
            fileWait.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                auto* chooser = dynamic_cast<wxFileDialog*>(watch.shown);
                if (!chooser) {
                    fileWait.StartOnce(50);
                    return;
                }
                filesShown = true;
                files(*chooser);
                chooser->EndModal(wxID_CANCEL);
            });
            wait.StartOnce(50);
            wxCommandEvent click(wxEVT_BUTTON, w.selectOpenWithAppButton->GetId());
            click.SetEventObject(w.selectOpenWithAppButton);
            w.selectOpenWithAppButton->GetEventHandler()->ProcessEvent(click);
            Check(acted, what + ": the chooser was shown");
            Check(!files || filesShown, what + ": the program-file chooser was shown");
        };
        auto names = [](OpenWithDialog& d) {
            std::set<std::string> listed;
            for (int i = 0; i < d.list()->GetItemCount(); ++i) listed.insert(d.list()->GetItemText(i).utf8_string());
            return listed;
        };
        auto row = [](OpenWithDialog& d, const std::string& name) {
            for (int i = 0; i < d.list()->GetItemCount(); ++i)
                if (d.list()->GetItemText(i).utf8_string() == name) return long(i);
            return -1L;
        };
        // Whether the row shows an icon (a quarter of its pixels drawn).
        auto iconShown = [](OpenWithDialog& d, long item) {
            wxListItem info;
            info.SetId(item);
            info.SetMask(wxLIST_MASK_IMAGE);
            if (item < 0 || !d.list()->GetItem(info) || info.GetImage() < 0) return false;
            const wxImage image =
                d.list()->GetImageList(wxIMAGE_LIST_SMALL)->GetBitmap(info.GetImage()).ConvertToImage();
            int drawn = 0;
            for (int y = 0; y < image.GetHeight(); ++y)
                for (int x = 0; x < image.GetWidth(); ++x) drawn += !image.HasAlpha() || image.GetAlpha(x, y) > 128;
            return drawn * 4 >= image.GetWidth() * image.GetHeight();
        };
        auto clickAt = [](const wxWindow& window, const wxRect& r) {
            const int scale = static_cast<int>(window.GetContentScaleFactor());
            gProbe->click((r.x + r.width / 2) * scale, (r.y + r.height / 2) * scale);
            Pump();
        };
        auto clickButton = [&](OpenWithDialog& d, int id) { clickAt(d, d.FindWindow(id)->GetScreenRect()); };
        auto stored = [&] { return app.appDelegate().userDefaults().stringForKey(settings::kOpenWithAppPath); };

        choose("a click and Select", [&](OpenWithDialog& d) {
            std::string listed;
            for (const std::string& name : names(d)) listed += " \"" + name + "\"";
            Check(names(d) == std::set<std::string>{"Test DNG Viewer", "Another DNG Viewer"},
                  "the DNG applications the open-with step can start, and only those:" + listed);
            CheckScreenshot(OutputFile("openwith"), gProbe->screenRect(X11Probe::WindowId(d)));
            Check(iconShown(d, row(d, "Test DNG Viewer")) && !iconShown(d, row(d, "Another DNG Viewer")),
                  "each shows the icon its entry names, the one that names none a blank");
            const long item = row(d, "Test DNG Viewer");
            wxRect r;
            if (!Check(item >= 0 && d.list()->GetItemRect(item, r), "the viewer's row is there")) return;
            clickAt(d, wxRect(d.list()->ClientToScreen(r.GetTopLeft()), r.GetSize()));
            Check(d.chosen() == W(viewer), "the click selects the viewer: " + d.chosen().utf8_string());
            Check(d.programLine()->GetLabel() == W("Runs " + viewer),
                  "the chooser says what it runs: " + d.programLine()->GetLabel().utf8_string());
            clickButton(d, wxID_OK);
        });
        Check(stored() == viewer, "Select stores the viewer's program: " + stored());
        Check(w.openWithAppPathText->GetValue() == W(viewer), "the field shows it");

        choose("opened again, cancelled", [&](OpenWithDialog& d) {
            Check(d.chosen() == W(viewer), "the stored program is selected: " + d.chosen().utf8_string());
            clickButton(d, wxID_CANCEL);
        });
        Check(stored() == viewer, "Cancel stores nothing");

        choose(
            "a program file asked for, then cancelled",
            [&](OpenWithDialog& d) { clickButton(d, OpenWithDialog::kOtherProgram); },
            [&](wxFileDialog& chooser) {
                Check(chooser.GetMessage() == "Select Application" && chooser.GetDirectory() == "/usr/bin",
                      "\"Other Program...\" opens the program-file chooser in /usr/bin: " +
                          chooser.GetMessage().utf8_string() + " " + chooser.GetDirectory().utf8_string());
                PumpEvents(200);
            });
        Check(stored() == viewer, "a program-file chooser cancelled stores nothing");

        choose("the keyboard", [&](OpenWithDialog& d) {
            const long item = row(d, "Another DNG Viewer");
            Check(WaitUntil(
                      [&] {
                          return wxWindow::FindFocus() == d.list() ||
                                 (wxWindow::FindFocus() && wxWindow::FindFocus()->GetParent() == d.list());
                      },
                      10000),
                  "the keyboard is in the list");
            gProbe->key(item < row(d, "Test DNG Viewer") ? "Up" : "Down", false);
            Pump();
            Check(d.chosen() == W(other), "the arrow key selects the other one: " + d.chosen().utf8_string());
            gProbe->key("Return", false);
            Pump();
        });
        Check(stored() == other, "Return stores the other one: " + stored());

        // Where the desktop has none: the chooser says so, and only a
        // program file can be chosen.
        {
            OpenWithDialog none(&w, {}, wxString());
            Check(none.list()->GetItemCount() == 0 && !none.FindWindow(wxID_OK)->IsEnabled() &&
                      none.FindWindow(OpenWithDialog::kOtherProgram)->IsEnabled(),
                  "without an application, Select is off and Other Program... on");
            Check(FirstLabel(none) == "No application of the desktop opens DNG files: choose a program.",
                  "without an application the chooser says so: " + FirstLabel(none));
        }
        // As it opens: the stored program selected where it is listed, else
        // the first application.
        {
            struct Case {
                wxString current, selected;
            };
            const Case cases[] = {
                {wxString(), "/opt/first"}, {"/opt/second", "/opt/second"}, {"/opt/elsewhere/viewer", "/opt/first"}};
            for (const Case& c : cases) {
                OpenWithDialog two(&w, {{"First", "/opt/first", ""}, {"Second", "/opt/second", ""}}, c.current);
                Check(two.chosen() == c.selected && two.FindWindow(wxID_OK)->IsEnabled(),
                      "with \"" + c.current.utf8_string() + "\" stored, " + c.selected.utf8_string() +
                          " is selected: " + two.chosen().utf8_string());
                Check(FirstLabel(two) == "Open every saved DNG with:", "the chooser asks: " + FirstLabel(two));
            }
        }
        // An icon file of RGB pixels, and one of RGBA: each row draws its
        // file's pixels, and what the file leaves clear stays clear.
        {
            wxImage opaque(24, 24), clear(24, 24);
            clear.SetAlpha();
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 24; ++x) {
                    const bool left = x < 12;
                    opaque.SetRGB(x, y, left ? 255 : 0, 0, left ? 0 : 255);
                    clear.SetRGB(x, y, left ? 255 : 0, 0, left ? 0 : 255);
                    clear.SetAlpha(x, y, y < 12 ? 0 : 255);
                }
            const std::string rgb = dir / "rgb.png", rgba = dir / "rgba.png";
            Check(opaque.SaveFile(W(rgb), wxBITMAP_TYPE_PNG) && clear.SaveFile(W(rgba), wxBITMAP_TYPE_PNG),
                  "the icon files are written");
            OpenWithDialog icons(&w, {{"RGB", "/opt/rgb", rgb}, {"RGBA", "/opt/rgba", rgba}}, wxString());
            auto pixel = [&](long item, int x, int y) {
                wxListItem info;
                info.SetId(item);
                info.SetMask(wxLIST_MASK_IMAGE);
                if (!icons.list()->GetItem(info) || info.GetImage() < 0) return std::string("none");
                const wxImage image =
                    icons.list()->GetImageList(wxIMAGE_LIST_SMALL)->GetBitmap(info.GetImage()).ConvertToImage();
                const int alpha = image.HasAlpha() ? image.GetAlpha(x, y) : 255;
                return std::to_string(image.GetRed(x, y)) + "," + std::to_string(image.GetGreen(x, y)) + "," +
                       std::to_string(image.GetBlue(x, y)) + "," + std::to_string(alpha);
            };
            const std::pair<std::string, std::string> seen[] = {
                {pixel(0, 3, 3), "255,0,0,255"},   {pixel(0, 20, 3), "0,0,255,255"},  {pixel(0, 3, 20), "255,0,0,255"},
                {pixel(0, 20, 20), "0,0,255,255"}, {pixel(1, 20, 20), "0,0,255,255"}, {pixel(1, 3, 20), "255,0,0,255"},
            };
            for (const auto& [shown, expected] : seen)
                Check(shown == expected, "an icon's pixel is its file's: " + shown + ", not " + expected);
            for (const auto& [x, y] : {std::pair{3, 3}, std::pair{20, 5}}) {
                const std::string shown = pixel(1, x, y);
                Check(shown.ends_with(",0"), "a clear pixel of the file stays clear: " + shown);
            }
        }
    });

    // The open-with step runs what was stored, the DNG its one argument.
    const std::string chosen = UserDefaults(dir / "config/zandrith.conf").stringForKey(settings::kOpenWithAppPath);
    Check(chosen == other, "the settings file holds the program chosen: " + chosen);
    const std::string dng = dir.file("out/IMG_0001.dng");
    Check(OpenFileWithApplication(chosen, dng), "the open-with step starts it");
    // The window is gone: no events to run meanwhile.
    for (int wait = 0; wait < 500 && FileText(dir / "other-viewer.opened") != dng + "\n"; ++wait) usleep(20000);
    Check(FileText(dir / "other-viewer.opened") == dng + "\n",
          "it was given the DNG: " + FileText(dir / "other-viewer.opened"));
}

// What the window cannot take, through each way in: File > Open...,
// File > Open Folder..., a drop, and a second start.
void Refuse() {
    TempFolder dir;
    const std::string good = dir.file("good.CR2");
    const std::string broken = dir / "broken.cr2", pipe = dir / "pipe.CR3";
    Check(symlink((dir / "missing.CR2").c_str(), broken.c_str()) == 0 && mkfifo(pipe.c_str(), 0644) == 0,
          "the fixture's link and FIFO");
    const std::string empty = dir.folder("empty");
    dir.file("empty/notes.txt");
    const std::string shoot = dir.folder("shoot");
    dir.file("shoot/a.CR2");
    Check(symlink((dir / "shoot/missing.cr2").c_str(), (dir / "shoot/gone.cr2").c_str()) == 0, "the folder's link");
    const std::string dropped = dir.folder("dropped");
    dir.file("dropped/b.CR2");
    dir.file("dropped/sub/c.cr3");
    const std::string handed = dir.folder("handed");
    dir.file("handed/d.CR2");

    AppStart start(dir / "config/zandrith.conf");
    start.listener = ListenIn(dir.folder("runtime"));
    std::vector<wxString> files;
    wxString folder;
    start.fileChooser = [&](const FolderRequest&) { return files; };
    start.chooser = [&](const FolderRequest&) { return folder; };
    // The first refusal as the user sees it, then its OK pressed.
    bool shown = false;
    start.presenter = [&](const AlertSheet& alert) {
        if (shown) return kAlertFirstButtonReturn;
        shown = true;
        ModalWatch watch;
        wxTheApp->CallAfter([&] {
            AlertDialog& shownAlert = ShownAlert(watch);
            CheckScreenshot(OutputFile("refusal-alert"), gProbe->screenRect(X11Probe::WindowId(shownAlert)));
            CheckAlertFitsAndClickFirst(shownAlert, "the refusal alert");
        });
        const int32_t code = ShowAlertDialog(wxTheApp->GetTopWindow(), alert);
        Check(code == kAlertFirstButtonReturn, "the refusal alert's OK, clicked, answers it");
        return code;
    };
    const std::string unreadable = " cannot be read (No such file or directory)";
    const std::string nothing = ": nothing to convert (no CR2 or CR3 file in the folder)";
    start.run([&](QuillmarkApp& app) {
        KVPMainWindow& window = *app.mainWindow();
        auto expect = [&](const std::string& way, const std::vector<std::string>& lines,
                          const std::vector<std::string>& loads,
                          const std::function<void()>& act) { ExpectOpening(start, app, way, lines, loads, act); };

        files = {W(good), W(broken), W(pipe)};
        expect("File > Open...", {broken + ":" + unreadable, pipe + ": cannot be read (not a regular file)"},
               {"good.CR2"}, [&] { SendMenu(window, "File", "Open..."); });
        folder = W(empty);
        expect("File > Open Folder... without raw files", {empty + nothing}, {},
               [&] { SendMenu(window, "File", "Open Folder..."); });
        folder = W(shoot);
        expect("File > Open Folder...", {shoot + "/gone.cr2:" + unreadable}, {"a.CR2"},
               [&] { SendMenu(window, "File", "Open Folder..."); });

        const unsigned long target = X11Probe::WindowId(window);
        const wxRect status = window.statusText->GetScreenRect();
        auto drop = [&](const std::vector<std::string>& paths, bool succeeds, const std::string& what) {
            std::vector<std::string> uris;
            for (const std::string& p : paths) uris.push_back("file://" + p);
            const X11Probe::DropResult r = gProbe->drag(
                target, status.x + status.width / 2, status.y + status.height / 2, uris, "copy", [] { PumpEvents(5); });
            Check(r.finished && r.succeeded == succeeds, what + (succeeds ? ": taken" : ": answered no"));
        };
        expect("a dropped folder", {}, {"b.CR2", "c.cr3"}, [&] { drop({dropped}, true, "a dropped folder"); });
        expect("a dropped folder without raw files", {empty + nothing}, {},
               [&] { drop({empty}, false, "a dropped folder without raw files"); });
        expect("a drop with a broken link", {broken + ":" + unreadable}, {"good.CR2"}, [&] {
            drop({broken, good}, true, "a drop with a broken link");
        });

        expect("a second start with a folder", {}, {"d.CR2"}, [&] {
            const int status = StartProgram({handed});
            Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the second start exits 0; it " + Ended(status));
            WaitFor([&] { return start.handOvers == 1; });
        });
        expect("a second start with a folder without raw files", {empty + nothing}, {}, [&] {
            StartProgram({empty});
            WaitFor([&] { return start.handOvers == 2; });
        });
        for (const AlertSheet& a : start.alerts)
            Check(a.title != "Unsupported Image File Type", "no folder is an unsupported file: " + a.message);
    });
    Check(shown, "the refusal alert was shown");
}

// A name that is not UTF-8 and an empty argument, given to the first start
// and handed over by later ones, all run from a folder holding a raw file:
// each is refused in the alert and the log, and nothing is converted.
void RefuseArguments() {
    TempFolder dir;
    const std::string here = dir.folder("here");
    dir.file("here/here.CR2");
    const std::string odd = "caf\xe9.CR2";
    dir.file("here/" + odd);
    struct Case {
        std::string what, argument, refusal;
    };
    const Case cases[] = {
        {"a name that is not UTF-8", odd, here + "/caf\\xe9.CR2: the name is not valid UTF-8"},
        {"an empty argument", "", "\"\": cannot be read (No such file or directory)"},
    };
    AppStart start(dir / "config/zandrith.conf");
    start.listener = ListenIn(dir.folder("runtime"));
    for (const Case& c : cases) start.arguments.push_back(c.argument);
    // The presenter answers the application's alerts: any dialog is the
    // toolkit's own.
    ModalWatch dialogs(wxID_OK);
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(here);
    start.run([&](QuillmarkApp& app) {
        LogWindow& log = *app.logWindow();
        auto logged = [&](const std::string& line) {
            size_t n = 0;
            for (const LogEntry& e : log.model().entries()) n += e.text == line + "\n";
            return n;
        };
        // Each way in converts no file of the current folder.
        auto settle = [&](const std::string& way) {
            Settle(app);
            WaitFor([&] { return app.appDelegate().jobsInHand() == 0; });
            Settle(app);
            std::string loaded;
            for (const std::string& name : start.loadedFiles()) loaded += " " + ShownName(name);
            Check(loaded.empty(), way + ": converts nothing; converted" + loaded);
            std::lock_guard<std::mutex> guard(start.lock);
            start.loaded.clear();
        };
        settle("the first start");
        Check(start.alerts.size() == 1 && start.alerts[0].message == cases[0].refusal + "\n" + cases[1].refusal,
              "the first start's alert lists both refusals");
        for (const Case& c : cases) Check(logged(c.refusal) == 1, "the first start's log: " + c.refusal);

        for (const Case& c : cases) {
            const std::string way = "a second start with " + c.what;
            const size_t alerts = start.alerts.size(), lines = logged(c.refusal);
            const int handOvers = start.handOvers;
            const int status = StartProgram({c.argument});
            Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, way + ": exits 0");
            WaitFor([&] { return start.handOvers == handOvers + 1; });
            settle(way);
            Check(start.alerts.size() == alerts + 1 && start.alerts.back().message == c.refusal,
                  way + ": the alert says " + c.refusal);
            Check(logged(c.refusal) == lines + 1, way + ": the log says " + c.refusal);
        }
    });
    std::filesystem::current_path(was);
    std::string shown;
    for (const std::string& m : dialogs.messages) shown += " \"" + m + "\"";
    Check(dialogs.entered == 0, "no dialog of the toolkit's was shown:" + shown);
}

// Names relative to the folder a start was made in, taken there and never
// in the running window's folder (a card's, full of raw files). From a
// folder since removed, "." and a relative name are refused with that
// cause, at the first start and at a second, while an absolute name still
// opens; a second start without a display still hands over. From "/" a
// relative name shows as "/NAME". A "--" after "--" is a name.
void RelativeNames() {
    TempFolder dir;
    const std::string card = dir.folder("card/DCIM");
    for (const char* name : {"IMG_0001.CR2", "IMG_0002.CR2", "--/dash.CR2"}) dir.file("card/DCIM/" + std::string(name));
    const std::string kept = dir.file("elsewhere/kept.CR2");
    const std::string missing = dir / "elsewhere/missing.CR2";
    const std::string gone = ": the current folder no longer exists";
    AppStart start(dir / "config/zandrith.conf");
    start.listener = ListenIn(dir.folder("runtime"));
    // The first start is made in a folder removed before it starts.
    const std::string first = dir.folder("first");
    Check(chdir(first.c_str()) == 0 && rmdir(first.c_str()) == 0, "the first start's folder is removed");
    start.arguments = {"--", ".", "--", "IMG_0001.CR2", kept};
    start.run([&](QuillmarkApp& app) {
        Settle(app);
        WaitFor([&] { return app.appDelegate().jobsInHand() == 0; });
        Settle(app);
        const std::vector<std::string> lines = {"\".\"" + gone, "\"--\"" + gone, "\"IMG_0001.CR2\"" + gone};
        std::string message;
        for (const std::string& line : lines) {
            message += (message.empty() ? "" : "\n") + line;
            Check(LogLinesWith(*app.logWindow(), line + "\n") == 1, "the first start's log: " + line);
        }
        Check(start.alerts.size() == 1 && start.alerts[0].message == message,
              "the first start's alert names each relative name and the cause");
        Check(start.loadedFiles() == std::vector<std::string>{"kept.CR2"}, "the first start loads kept.CR2 alone");

        // From now on the window's folder is the card's.
        Check(chdir(card.c_str()) == 0, "the window moves to the card's folder");
        struct Case {
            std::string way;
            std::vector<std::string> args;
            Launch launch;
            std::vector<std::string> lines, loads;
        };
        Launch removed, root, inCard, noDisplay;
        removed.folder = dir.folder("second");
        removed.folderRemoved = true;
        root.folder = "/";
        inCard.folder = card;
        noDisplay.folder = dir.folder("third");
        noDisplay.folderRemoved = true;
        noDisplay.environment = EnvironmentWith({"DISPLAY", "WAYLAND_DISPLAY"}, {});
        const Case cases[] = {
            {"a second start from a removed folder",
             {".", "IMG_0002.CR2", kept},
             removed,
             {"\".\"" + gone, "\"IMG_0002.CR2\"" + gone},
             {"kept.CR2"}},
            {"a second start from a removed folder without a display",
             {"IMG_0001.CR2", "."},
             noDisplay,
             {"\"IMG_0001.CR2\"" + gone, "\".\"" + gone},
             {}},
            {"a second start from /",
             {missing.substr(1)},
             root,
             {missing + ": cannot be read (No such file or directory)"},
             {}},
            {"a second start with -- --", {"--", "--"}, inCard, {}, {"dash.CR2"}},
        };
        for (const Case& c : cases)
            ExpectOpening(start, app, c.way, c.lines, c.loads, [&] {
                const int handOvers = start.handOvers;
                const int status = StartProgram(c.args, c.launch);
                Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.way + ": exits 0");
                WaitFor([&] { return start.handOvers == handOvers + 1; });
            });
    });
}

// Without a display to open, the program ends by itself with its own status
// and one line that names the DISPLAY (and a WAYLAND_DISPLAY) it tried: no
// signal, no core.
void NoDisplay() {
    TempFolder dir;
    // A display number no server answers at, on the disk or in the abstract
    // namespace.
    int number = 4711;
    for (;; ++number) {
        const std::string socketPath = "/tmp/.X11-unix/X" + std::to_string(number);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, socketPath.c_str(), socketPath.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answers =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address),
                               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketPath.size())) == 0;
        if (fd >= 0) close(fd);
        if (!answers && access(socketPath.c_str(), F_OK) != 0) break;
    }
    const std::string display = ":" + std::to_string(number);
    struct Case {
        std::string what;
        std::vector<std::string> set;
        std::string line;
    };
    const Case cases[] = {
        {"DISPLAY unset", {}, "zandrith-quillmark: the display could not be opened (DISPLAY is not set)\n"},
        {"DISPLAY empty", {"DISPLAY="}, "zandrith-quillmark: the display could not be opened (DISPLAY is empty)\n"},
        {"DISPLAY naming no server",
         {"DISPLAY=" + display},
         "zandrith-quillmark: the display could not be opened (DISPLAY=\"" + display + "\")\n"},
        // Escaped: the line stays one line.
        {"DISPLAY holding a line break",
         {"DISPLAY=" + display + "\nx"},
         "zandrith-quillmark: the display could not be opened (DISPLAY=\"" + display + "\\nx\")\n"},
        // The toolkit tries Wayland first where it is named.
        {"WAYLAND_DISPLAY naming no server",
         {"WAYLAND_DISPLAY=wayland-" + display.substr(1) + "\nx"},
         "zandrith-quillmark: the display could not be opened (DISPLAY is not set, WAYLAND_DISPLAY=\"wayland-" +
             display.substr(1) + "\\nx\")\n"},
        {"WAYLAND_DISPLAY empty",
         {"DISPLAY=" + display, "WAYLAND_DISPLAY="},
         "zandrith-quillmark: the display could not be opened (DISPLAY=\"" + display + "\")\n"},
    };
    for (const Case& c : cases) {
        TempFolder run;
        std::vector<std::string> set = c.set;
        // A runtime folder of its own: no running program to hand over to.
        set.push_back("XDG_RUNTIME_DIR=" + run.folder("runtime"));
        set.push_back("XDG_CONFIG_HOME=" + run.folder("config"));
        Launch launch;
        launch.environment = EnvironmentWith({"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"}, set);
        const std::string errors = run / "stderr";
        launch.errorOutput = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int status = StartProgram({dir.file("a.CR2")}, launch);
        close(launch.errorOutput);
        std::ifstream in(errors);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // 3, as documented for scripts that start the program.
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 3,
              c.what + ": exits with 3, not " +
                  (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                       : "status " + std::to_string(WEXITSTATUS(status))));
        Check(written == c.line, c.what + ": standard error says " + c.line + ", not " + written);
    }
}

// Cancel right after a file finished: the log says how many queued files
// were not converted.
void CancelCount() {
    TempFolder dir;
    std::vector<wxString> files;
    for (int i = 0; i < 27; ++i) files.push_back(W(dir.file(wxString::Format("f%02d.CR2", i).utf8_string())));
    AppStart start(dir / "config/zandrith.conf");
    // One worker (files go one by one by default); the second file is held
    // in loading until Cancel was pressed, loaded in its turn once the
    // first has finished (not ahead of it, where a Cancel counts it among
    // the queued files).
    start.loadAhead = false;
    HeldLoad held(start, "f01.CR2");
    start.run([&](QuillmarkApp& app) {
        KVPMainWindow& window = *app.mainWindow();
        app.appDelegate().applicationOpenFiles(files);
        WaitFor([&] { return held.loading() && window.cancelJobsButton->IsEnabled(); });
        wxCommandEvent click(wxEVT_BUTTON, window.cancelJobsButton->GetId());
        click.SetEventObject(window.cancelJobsButton);
        window.cancelJobsButton->HandleWindowEvent(click);
        held.release();
        WaitFor([&] { return app.appDelegate().jobsInHand() == 0; });
        Settle(app);
        Check(LogLinesWith(*app.logWindow(), "Canceled: 25 queued files were not converted.\n") == 1,
              "the log says 25 queued files were not converted");
        Check(start.loadedFiles() == std::vector<std::string>({"f00.CR2", "f01.CR2"}), "two files were loaded");
    });
}

// The loadings of some files, each held on the worker until released.
class HeldLoads {
public:
    explicit HeldLoads(AppStart& start, std::set<std::string> names) : mHeld(std::move(names)) {
        start.onStage = [this](const std::string& stage, const std::string& input) {
            std::unique_lock<std::mutex> guard(mLock);
            if (stage != "LoadRawImage" || !mHeld.count(input)) return;
            mLoading.insert(input);
            mChanged.wait(guard, [&] { return mReleased.count(input) != 0; });
        };
    }
    bool loading(const std::string& name) {
        std::lock_guard<std::mutex> guard(mLock);
        return mLoading.count(name) != 0;
    }
    void release(const std::string& name) {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mReleased.insert(name);
        }
        mChanged.notify_all();
    }

private:
    std::set<std::string> mHeld, mLoading, mReleased;
    std::mutex mLock;
    std::condition_variable mChanged;
};

// One launcher-entry update as dbus-monitor printed it.
struct LauncherUpdate {
    double time = 0;
    std::string app;
    bool progressVisible = false;
    double progress = -1;
    bool countVisible = false;
    long count = -1;
    // Each property's name and type, as the signal carried them.
    std::string types;
    std::string text() const {
        return (progressVisible ? "bar " : "no bar ") + std::to_string(progress) +
               (countVisible ? ", count " : ", no count ") + std::to_string(count);
    }
    bool hidden() const { return !progressVisible && progress == 0 && !countVisible && count == 0; }
};

std::vector<LauncherUpdate> LauncherUpdates(const std::string& monitorOutput) {
    std::vector<LauncherUpdate> updates;
    std::ifstream in(monitorOutput);
    std::string key;
    for (std::string line; std::getline(in, line);) {
        if (line.find("member=Update") != std::string::npos) {
            updates.emplace_back();
            const size_t at = line.find("time=");
            if (at != std::string::npos) updates.back().time = std::atof(line.c_str() + at + 5);
            key = "app";
            continue;
        }
        if (updates.empty()) continue;
        LauncherUpdate& u = updates.back();
        const size_t quote = line.find("string \"");
        if (quote != std::string::npos) {
            const std::string value = line.substr(quote + 8, line.rfind('"') - quote - 8);
            if (key == "app") {
                u.app = value;
                key.clear();
            } else {
                key = value;
            }
            continue;
        }
        if (line.find("variant") == std::string::npos) continue;
        const size_t valueAt = line.find_last_of(' ');
        const std::string value = line.substr(valueAt + 1);
        const size_t typeAt = line.find_last_of(' ', valueAt - 1);
        u.types += (u.types.empty() ? "" : ", ") + key + " " + line.substr(typeAt + 1, valueAt - typeAt - 1);
        if (key == "progress") u.progress = std::atof(value.c_str());
        if (key == "progress-visible") u.progressVisible = value == "true";
        if (key == "count") u.count = std::atol(value.c_str());
        if (key == "count-visible") u.countVisible = value == "true";
    }
    return updates;
}

std::string UpdatesText(const std::vector<LauncherUpdate>& updates) {
    std::string text;
    for (const LauncherUpdate& u : updates) text += "\n  " + u.text();
    return text;
}

// The dock's progress on a private session bus, as dbus-monitor sees it: a
// batch shows the bar and the count, and hides them when it ends; a Cancel
// hides them at once; so does quitting with a batch in hand, the window's
// last update.
void DockProgressOnTheBus() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::puts("skipped: no session bus (run under dbus-run-session)");
        std::exit(77);
    }
    TempFolder dir;
    const std::string monitorOutput = dir.path() + "/monitor.txt";
    pid_t monitor = -1;
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, monitorOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string args[] = {"dbus-monitor", "--session",
                              "type='signal',interface='com.canonical.Unity.LauncherEntry'"};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
        const int spawned = posix_spawnp(&monitor, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        Check(spawned == 0, "dbus-monitor starts");
        if (spawned != 0) return;
    }
    auto monitorSays = [&](const char* what) {
        std::ifstream in(monitorOutput);
        std::stringstream s;
        s << in.rdbuf();
        return s.str().find(what) != std::string::npos;
    };
    // No application runs yet, nor after it: no events to pump.
    auto waitOutside = [](const std::function<bool()>& done) {
        while (!done()) usleep(2000);
    };
    waitOutside([&] { return monitorSays("NameAcquired"); });

    std::vector<wxString> files;
    for (int i = 0; i < 7; ++i) files.push_back(W(dir.file(wxString::Format("f%d.CR2", i).utf8_string())));
    AppStart start(dir / "config/zandrith.conf");
    // One worker: each batch's first file is done as its second loads.
    start.physicalCoreCount = [] { return 1; };
    // Each batch's first file waits until the whole batch is queued (it
    // could be done before the rest came).
    HeldLoads held(start, {"f0.CR2", "f1.CR2", "f2.CR2", "f3.CR2", "f6.CR2"});
    start.presenter = [&](const AlertSheet&) {
        held.release("f6.CR2");
        return kAlertFirstButtonReturn;
    };
    size_t batchEnd = 0, secondShown = 0, cancelEnd = 0, shownBeforeQuit = 0;
    // The window's own bar, its value determinate, with the files left of a
    // batch of `files` (the one done may not be counted yet).
    KVPMainWindow* shown = nullptr;
    // Waits for an update past `from` that `wanted` takes; its index.
    bool running = false;
    auto updateAfter = [&](size_t from, const std::function<bool(const LauncherUpdate&)>& wanted) {
        size_t found = 0;
        (running ? WaitFor : waitOutside)([&] {
            const std::vector<LauncherUpdate> updates = LauncherUpdates(monitorOutput);
            for (size_t i = from; i < updates.size(); ++i)
                if (wanted(updates[i])) {
                    found = i + 1;
                    return true;
                }
            return false;
        });
        return found;
    };
    auto bar = [&](long files) {
        return [&, files](const LauncherUpdate& u) {
            return u.progressVisible && u.progress > 0 && u.progress < 1 &&
                   std::fabs(u.progress * 100 - shown->statusProgressBar->GetValue()) < 1e-6 && u.countVisible &&
                   u.count >= files - 1 && u.count <= files;
        };
    };
    const auto hidden = [](const LauncherUpdate& u) { return u.hidden(); };
    start.run([&](QuillmarkApp& app) {
        running = true;
        KVPMainWindow& window = *app.mainWindow();
        shown = &window;
        // A batch of two: half done while the second loads, then done.
        app.appDelegate().applicationOpenFiles({files[0], files[1]});
        WaitFor([&] { return held.loading("f0.CR2") && app.appDelegate().jobsInHand() == 2; });
        held.release("f0.CR2");
        WaitFor([&] { return held.loading("f1.CR2"); });
        const size_t half = updateAfter(0, bar(2));
        held.release("f1.CR2");
        batchEnd = updateAfter(half, hidden);
        // A batch of three, canceled while its second file loads.
        app.appDelegate().applicationOpenFiles({files[2], files[3], files[4]});
        WaitFor([&] { return held.loading("f2.CR2") && app.appDelegate().jobsInHand() == 3; });
        held.release("f2.CR2");
        WaitFor([&] { return held.loading("f3.CR2"); });
        secondShown = updateAfter(batchEnd, bar(3));
        wxCommandEvent click(wxEVT_BUTTON, window.cancelJobsButton->GetId());
        click.SetEventObject(window.cancelJobsButton);
        window.cancelJobsButton->HandleWindowEvent(click);
        cancelEnd = updateAfter(secondShown, hidden);
        held.release("f3.CR2");
        WaitFor([&] { return app.appDelegate().jobsInHand() == 0; });
        Settle(app);
        // A file in hand as the window quits: below 1 % the bar stays
        // hidden, the count shows.
        app.appDelegate().applicationOpenFiles({files[6]});
        WaitFor([&] { return held.loading("f6.CR2"); });
        shownBeforeQuit = updateAfter(
            cancelEnd, [](const LauncherUpdate& u) { return !u.progressVisible && u.countVisible && u.count == 1; });
        running = false;
    });
    // The window's last word arrives.
    const size_t last = updateAfter(shownBeforeQuit, hidden);
    kill(monitor, SIGTERM);
    waitpid(monitor, nullptr, 0);
    const std::vector<LauncherUpdate> updates = LauncherUpdates(monitorOutput);
    // The quit's cancel may hide them a moment before the last word does.
    bool hiddenToTheEnd = last > 0;
    for (size_t i = last; i < updates.size(); ++i) hiddenToTheEnd = hiddenToTheEnd && updates[i].hidden();
    Check(hiddenToTheEnd, "the last update hides the bar and the count:" + UpdatesText(updates));
    // No bar between a batch's end and the next batch's bar (its first file
    // done), nor after the cancel.
    for (size_t i = batchEnd; i + 1 < secondShown; ++i)
        Check(!updates[i].progressVisible, "a bar between batches:" + UpdatesText(updates));
    for (size_t i = cancelEnd; i < updates.size(); ++i)
        Check(!updates[i].progressVisible, "a bar after the cancel:" + UpdatesText(updates));
    // (Their pacing is the pacer's, tested on a clock of its own: the bus's
    // times of arrival would measure the machine's load too.)
    // Docks take the properties by these types alone.
    for (const LauncherUpdate& u : updates) {
        Check(u.app == "application://org.zandrith.Quillmark.desktop", "update for " + u.app);
        Check(u.types == "progress double, progress-visible boolean, count int64, count-visible boolean",
              "the properties' types: " + u.types);
    }
}

// A second start without files while the window is minimised (under a
// window manager) or covered (without one) brings it forward.
void SecondStartSeen() {
    TempFolder dir;
    AppStart start(dir / "config/zandrith.conf");
    start.listener = ListenIn(dir.folder("runtime"));
    start.run([&](QuillmarkApp& app) {
        KVPMainWindow& w = *app.mainWindow();
        const unsigned long id = X11Probe::WindowId(w);
        gProbe->cover(true);
        WaitFor([&] { return gProbe->stackedAbove(gProbe->coverId(), id); });
        const bool manager = gProbe->managerRunning();
        if (manager) {
            w.Iconize(true);
            WaitFor([&] { return gProbe->iconic(id) && !gProbe->viewable(id); });
        }
        const int status = StartProgram({});
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the second start exits 0; it " + Ended(status));
        WaitFor([&] { return start.handOvers == 1; });
        Settle(app);
        gProbe->managerRoundTrip();
        Settle(app);
        Check(gProbe->viewable(id) && !gProbe->iconic(id),
              manager ? "the minimised window is shown again" : "the window is shown");
        Check(gProbe->stackedAbove(id, gProbe->coverId()), "the window is in front of the other client's");
        CheckScreenshot(OutputFile("second-start"), w.GetScreenRect());
        gProbe->cover(false);
    });
}

// Which of the log's lines are in view.
struct LogView {
    wxTextCtrl& text;
    // The line at a height of the text's visible part (0 the top).
    long rowAt(int y) const {
        long column = 0, row = -1;
        text.HitTest(wxPoint(4, y), &column, &row);
        return row;
    }
    long top() const { return rowAt(4); }
    long bottom() const { return rowAt(text.GetClientSize().y - 4); }
    // The last line ends with a line end: an empty line follows it.
    long last() const { return static_cast<long>(text.GetNumberOfLines()) - 2; }
    bool atEnd() const { return bottom() >= last(); }
    std::string rows() const {
        return " (the bottom shows line " + std::to_string(bottom()) + " of " + std::to_string(last()) + ")";
    }
};

// The toolkit moving the log's view itself, as it does while it lays out
// lines it has measured anew (it keeps a line in place): once armed, right
// after the next change of the scroll range, the view is set some lines
// above the end, with no input of the user's.
class ToolkitMove {
public:
    explicit ToolkitMove(wxTextCtrl& text) {
        if (Calls().complete()) mAdjustment = Calls().vertical(text.GetHandle());
        if (mAdjustment) mHandler = Calls().connect(mAdjustment, "changed", &OnRangeChanged, this, nullptr, 0);
    }
    ~ToolkitMove() {
        if (mHandler) Calls().disconnect(mAdjustment, mHandler);
    }
    ToolkitMove(const ToolkitMove&) = delete;
    ToolkitMove& operator=(const ToolkitMove&) = delete;

    // Every change of the range moves the view, until disarmed.
    void arm(bool every = false) {
        mArmed = true;
        mEvery = every;
    }
    void disarm() { mArmed = false; }
    bool moved() const { return mMoved; }
    // A change of the range as the toolkit signals it, with no later one to
    // take the end again: the pass goes on until the events run.
    void rangeChanged() { Calls().emit(mAdjustment, "changed"); }
    bool atEnd() const {
        return Calls().value(mAdjustment) + Calls().page(mAdjustment) >= Calls().upper(mAdjustment) - 1;
    }
    // The view left `fromEnd` pixels above the end, as by the scroll bar.
    void drag(double fromEnd) {
        Calls().setValue(mAdjustment, Calls().upper(mAdjustment) - Calls().page(mAdjustment) - fromEnd);
    }

private:
    struct Gtk {
        using GetAdjustment = void* (*)(void*);
        using Get = double (*)(void*);
        using Set = void (*)(void*, double);
        using Handler = void (*)(void*, void*);
        using Connect = unsigned long (*)(void*, const char*, Handler, void*, void*, int);
        using Disconnect = void (*)(void*, unsigned long);
        GetAdjustment vertical =
            reinterpret_cast<GetAdjustment>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_get_vadjustment"));
        Get value = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_value"));
        Get page = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_page_size"));
        Set setValue = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "gtk_adjustment_set_value"));
        Connect connect = reinterpret_cast<Connect>(dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
        Disconnect disconnect = reinterpret_cast<Disconnect>(dlsym(RTLD_DEFAULT, "g_signal_handler_disconnect"));
        Get upper = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_upper"));
        using Emit = void (*)(void*, const char*, ...);
        Emit emit = reinterpret_cast<Emit>(dlsym(RTLD_DEFAULT, "g_signal_emit_by_name"));
        bool complete() const {
            return vertical && value && page && setValue && connect && disconnect && upper && emit;
        }
    };
    static const Gtk& Calls() {
        static const Gtk calls;
        return calls;
    }
    // After the log's own handler, as the toolkit's move comes after the
    // range's change.
    static void OnRangeChanged(void* adjustment, void* self) {
        auto* move = static_cast<ToolkitMove*>(self);
        if (!move->mArmed) return;
        move->mArmed = move->mEvery;
        move->mMoved = true;
        Calls().setValue(adjustment, std::max(0.0, Calls().value(adjustment) - 2 * Calls().page(adjustment)));
    }

    void* mAdjustment = nullptr;
    unsigned long mHandler = 0;
    bool mArmed = false, mEvery = false, mMoved = false;
};

// The log opens at its newest line and follows new ones, unless the user
// has scrolled up: the toolkit's own moves of the view are not the user's.
void LogEnd() {
    TempFolder dir;
    AppStart start(dir / "config/zandrith.conf");
    start.run([&](QuillmarkApp& app) {
        KVPMainWindow& main = *app.mainWindow();
        LogWindow& log = *app.logWindow();
        wxTextCtrl& text = *log.logText();
        const LogView view{text};
        int next = 0;
        auto convert = [&](int count) {
            std::vector<wxString> files;
            for (int i = 0; i < count; ++i)
                files.push_back(W(dir.file(wxString::Format("f%03d.CR2", next++).utf8_string())));
            const size_t before = start.loadedFiles().size();
            app.appDelegate().applicationOpenFiles(files);
            WaitFor([&] {
                return start.loadedFiles().size() == before + static_cast<size_t>(count) &&
                       app.appDelegate().jobsInHand() == 0;
            });
            Settle(app);
        };

        convert(40);
        SendMenu(main, "Log", "Show");
        WaitFor([&] { return gProbe->viewable(X11Probe::WindowId(log)); });
        // In front, so that the wheel turns over it.
        log.Raise();
        gProbe->managerRoundTrip();
        Settle(app);
        WaitFor([&] { return gProbe->stackedAbove(X11Probe::WindowId(log), X11Probe::WindowId(main)); });
        Check(view.atEnd(), "the log opens at its newest line" + view.rows());
        CheckScreenshot(OutputFile("log-end"), log.GetScreenRect());
        convert(10);
        Check(view.atEnd(), "the open log follows new lines" + view.rows());

        const wxRect r = text.GetScreenRect();
        const int scale = static_cast<int>(log.GetContentScaleFactor());
        gProbe->wheel((r.x + r.width / 2) * scale, (r.y + r.height / 2) * scale, true, 15);
        Settle(app);
        const long top = view.top();
        Check(view.bottom() < view.last(), "the wheel scrolled the log up" + view.rows());
        convert(10);
        Check(view.top() == top, "scrolled up, the log stays where the user left it: line " +
                                     std::to_string(view.top()) + ", was " + std::to_string(top));
        gProbe->wheel((r.x + r.width / 2) * scale, (r.y + r.height / 2) * scale, false, 400);
        Settle(app);
        convert(10);
        Check(view.atEnd(), "back at the end, the log follows again" + view.rows());
        {
            // Made taller, as by a window manager; the toolkit moves the view
            // as the new height is laid out.
            ToolkitMove move(text);
            move.arm();
            const wxSize size = log.GetClientSize();
            gProbe->resize(X11Probe::WindowId(log), size.x * scale, (size.y + 60) * scale);
            WaitFor([&] {
                Settle(app);
                return move.moved();
            });
            Settle(app);
            Check(view.atEnd(), "the view is back at its end once the toolkit laid out the new height" + view.rows());
            convert(10);
            Check(view.atEnd(), "the log follows on after the toolkit moved the view itself" + view.rows());
        }
        const wxPoint centre((r.x + r.width / 2) * scale, (r.y + r.height / 2) * scale);
        {
            ToolkitMove move(text);
            move.arm();
            move.rangeChanged();
            Check(!move.atEnd(), "the toolkit moved the view above the end");
            move.rangeChanged();
            Check(move.atEnd(), "a change of the range within the pass takes the end at once");
            // However the toolkit goes on, the last move is the toolkit's.
            move.arm(true);
            move.rangeChanged();
            Settle(app);
            move.disarm();
            Check(view.atEnd(), "the end is taken again once the pass is over" + view.rows());
            // The wheel turned while the pass runs is taken after it.
            move.arm();
            move.rangeChanged();
            gProbe->wheel(centre.x, centre.y, true, 15);
            Settle(app);
            Check(!view.atEnd(), "the wheel turned during the pass scrolls the log up" + view.rows());
            // Within a pixel of the end counts as the end.
            const struct {
                int fromEnd;
                bool follows;
            } drags[] = {{1, true}, {2, false}, {0, true}};
            for (const auto& d : drags) {
                move.drag(d.fromEnd);
                log.appendLine("dragged " + std::to_string(d.fromEnd) + "\n", kLogTypeInfo, false);
                Settle(app);
                Check(move.atEnd() == d.follows, "left " + std::to_string(d.fromEnd) +
                                                     " pixels above the end, the log " +
                                                     (d.follows ? "follows" : "stays") + view.rows());
            }
        }
        {
            // A log window destroyed within a pass leaves no call behind to
            // run on it.
            using Find = void* (*)(void* context, void* data);
            static const auto find =
                reinterpret_cast<Find>(dlsym(RTLD_DEFAULT, "g_main_context_find_source_by_user_data"));
            auto* other = new LogWindow();
            void* const key = other;
            {
                ToolkitMove move(*other->logText());
                move.rangeChanged();
                move.rangeChanged();
            }
            Check(find(nullptr, key) != nullptr, "the pass has its call to come");
            delete other;
            Check(find(nullptr, key) == nullptr, "the destroyed log window has no call to come");
        }
        // Ctrl+Home typed as lines arrive: the toolkit scrolls to the first
        // line as it lays the new ones out, and it is the user's scrolling.
        log.Raise();
        text.SetFocus();
        WaitFor([&] { return log.IsActive() && gProbe->focusWithin(X11Probe::WindowId(log)); });
        for (int i = 0; i < 40; ++i) log.appendLine("arriving " + std::to_string(i) + "\n", kLogTypeInfo, false);
        gProbe->key("Home", true);
        Check(WaitUntil(
                  [&] {
                      Settle(app);
                      return view.top() == 0;
                  },
                  10000),
              "Ctrl+Home as lines arrive shows the log's first line" + view.rows());
    });
}

// Scrolled to its top and cleared, closed from its title bar first or left
// open, the log shows its newest line when a handed-over folder's error opens
// it or brings it forward, and follows that batch to its end.
void LogReopened() {
    TempFolder dir;
    // Each batch: four folders of ten files, the last file of each failing,
    // the batch's last among them.
    const char* batches[] = {"first", "closed", "open"};
    for (const char* batch : batches)
        for (int i = 0; i < 40; ++i)
            dir.file(wxString::Format("%s/%s%d/%s", batch, batch, i / 10,
                                      i % 10 == 9 ? "z.CR2" : wxString::Format("c%d.CR2", i % 10))
                         .utf8_string());
    AppStart start(dir / "config/zandrith.conf");
    start.listener = ListenIn(dir.folder("runtime"));
    start.script.results["LoadRawImage"] = kStatusUnsupportedModel;
    start.script.onlyInput = "z.CR2";
    start.chooser = [&](const FolderRequest&) { return W(dir / "first"); };
    start.run([&](QuillmarkApp& app) {
        LogWindow& log = *app.logWindow();
        wxTextCtrl& text = *log.logText();
        const LogView view{text};
        // The toolkit makes the log's X window when it first shows it.
        auto id = [&] { return X11Probe::WindowId(log); };
        auto convert = [&](const std::function<void()>& open) {
            const size_t before = start.loadedFiles().size();
            open();
            WaitFor([&] { return start.loadedFiles().size() == before + 40 && app.appDelegate().jobsInHand() == 0; });
            Settle(app);
        };

        convert([&] { SendMenu(*app.mainWindow(), "File", "Open Folder..."); });
        WaitFor([&] { return gProbe->viewable(id()); });
        Check(view.atEnd(), "the first error opens the log at its newest line" + view.rows());

        std::string previous = batches[0];
        for (const bool closed : {true, false}) {
            const std::string batch = closed ? "closed" : "open";
            const std::string when = closed ? " (closed, then cleared)" : " (cleared while open)";
            // Ctrl+Home in the log, as the user types it.
            log.Raise();
            text.SetFocus();
            WaitFor([&] { return log.IsActive() && gProbe->focusWithin(id()); });
            gProbe->key("Home", true);
            WaitFor([&] {
                Settle(app);
                return view.top() == 0;
            });
            Check(!view.atEnd(), "Ctrl+Home shows the log's first line" + view.rows());
            if (closed) {
                gProbe->askToClose(id());
                WaitFor([&] { return !gProbe->viewable(id()); });
            }
            SendMenu(*app.mainWindow(), "Log", "Clear");
            Settle(app);

            convert([&] {
                const size_t handOvers = static_cast<size_t>(start.handOvers);
                const int status = StartProgram({dir / batch});
                Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the second start exits 0; it " + Ended(status));
                WaitFor([&] { return static_cast<size_t>(start.handOvers) == handOvers + 1; });
            });
            // Mapped by the window manager, if one runs, by now.
            gProbe->managerRoundTrip();
            Settle(app);
            Check(gProbe->viewable(id()), "the log is open after the batch" + when);
            Check(LogLinesWith(log, batch + "3/z.CR2") > 0 && LogLinesWith(log, previous) == 0,
                  "the log holds the handed-over batch only" + when);
            Check(view.atEnd(), "the log shows the batch's last line" + view.rows() + when);
            CheckScreenshot(OutputFile("log-reopened-" + batch), log.GetScreenRect());
            previous = batch;
        }
    });
}

// The screen's size in its own pixels, "1024x400".
// With the scale where it is not 1: the screenshots of two screens of the
// same pixels, taken by tests running at once, must not share a file.
std::string ScreenSize() {
    const wxRect screen = wxDisplay(0u).GetGeometry();
    const int scale = static_cast<int>(wxDisplay(0u).GetScaleFactor());
    return std::to_string(screen.width * scale) + "x" + std::to_string(screen.height * scale) +
           (scale != 1 ? "-scale" + std::to_string(scale) : "");
}

// The alerts whose text must all be shown: lists of refusals short and long,
// right-to-left folders, a long name without a "/" and the quit question.
struct AlertCase {
    std::string name;  // for the screenshot
    AlertSheet alert;
    // Parts of a line that read left to right in this order on screen.
    std::vector<std::string> inOrder = {};
    // Names no wider than the text that sit beside a long one: never broken.
    std::vector<std::string> whole = {};
};

std::string Times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
// A thumb with its skin tone, and a family of three joined into one.
constexpr char kThumbAndFamily[] =
    "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";

std::vector<AlertCase> AlertSet() {
    const std::string folder =
        "/media/photographer/EOS_DIGITAL/DCIM/Wedding_2024-06-15_Ceremony_and_Reception_Second_Shooter_Card_B/"
        "Copied_from_the_backup_drive_before_formatting";
    const std::string gone = ": the current folder no longer exists";
    std::vector<std::string> twenty, many;
    for (int i = 0; i < 20; ++i)
        twenty.push_back(folder + "/IMG_" + std::to_string(4100 + i) + ".CR2: cannot be read (Permission denied)");
    for (int i = 0; i < 300; ++i)
        many.push_back(folder + "/IMG_" + std::to_string(5000 + i) +
                       ".CR2: cannot be read (No such file or directory)");
    return {
        {"two", RefusalAlert({"\".\"" + gone, "\"IMG_0002.CR2\"" + gone})},
        {"twenty", RefusalAlert(twenty)},
        {"many", RefusalAlert(many)},
        {"rtl",
         RefusalAlert({"/tmp/\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d/\xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d/IMG_0001.CR2: cannot be "
                       "read (No such file or directory)"}),
         {"/tmp/", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d", "IMG_0001.CR2"}},
        {"empty", RefusalAlert({"\"\": cannot be read (No such file or directory)"})},
        {"unbroken", RefusalAlert({"/" + std::string(300, 'W') + ": cannot be read (No such file or directory)"})},
        {"quit", QuitPolicy::JobsRemainAlert()},
        // A name wider than the text in each script, of characters a base
        // and its marks, or joined, or of several code points; and a short
        // name before a long one that starts with an emoji or a digit.
        {"scripts",
         RefusalAlert({"/tmp/" + Times("e\xcc\x81", 120) + ": accents apart",
                       "/tmp/" + Times("o\xcc\xa3\xcc\x82", 120) + ": Vietnamese",
                       "/tmp/" + Times("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", 30) + "/IMG_0001.CR2: Arabic",
                       "/tmp/" + Times("\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87", 30) +
                           ": Devanagari",
                       "/tmp/" + Times(kThumbAndFamily, 40) + ": emoji",
                       "/tmp/" + Times("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 40) + ": ideographs",
                       "/tmp/wedding/" + Times(kThumbAndFamily, 40) + ".CR2: an emoji after a short name",
                       "/tmp/wedding/" + Times("2024", 40) + ".CR2: a digit after a short name"}),
         {},
         {"/tmp/wedding/"}},
    };
}

// Every line of the alert's text is shown whole, within the text's width,
// the title first; Page Down, End and the wheel each bring its last line
// into view, Home its first; then, the whole text selected, Return in the
// text answers the default button.
void CheckAlertText(AlertDialog& alert, const AlertCase& c, const std::string& what, const std::string& shot) {
    const AlertSheet& sheet = c.alert;
    wxTextCtrl& text = *alert.messageArea();
    const ShownText shown(text);
    const wxString all = text.GetValue();
    const wxString title = wxString::FromUTF8(sheet.title), message = wxString::FromUTF8(sheet.message);
    const long last = text.GetLastPosition() - 1;
    const wxString exact = title + "\n" + message;
    // From the keyboard alone: Tab past the buttons into the text, Ctrl+A
    // and Ctrl+C. What another client pastes from the primary selection (a
    // middle click) and from the clipboard is then the title and the message
    // as they are, without what was put in to show them.
    const unsigned long id = X11Probe::WindowId(alert);
    Check(gProbe->focusWithin(id), what + ": the alert has the keyboard");
    for (size_t i = 0; i < alert.buttons().size(); ++i) gProbe->key("Tab", false);
    Pump();
    Check(WaitUntil([&] { return wxWindow::FindFocus() == &text && shown.focusShown(); }),
          what + ": Tab past the buttons puts the keyboard in the text, its cursor shown");
    const auto pasted = [&](const char* selection, const std::string& how) {
        const std::string got = gProbe->selection(selection, [] { PumpEvents(10); });
        Check(wxString::FromUTF8(got) == exact,
              what + ": " + how + " is the title and the message as they are: " + got.substr(0, 80) + " (" +
                  std::to_string(got.size()) + " bytes of " + std::to_string(exact.utf8_str().length()) + ")");
    };
    gProbe->key("a", true);
    Pump();
    pasted("PRIMARY", "the primary selection after Ctrl+A");
    gProbe->key("c", true);
    Pump();
    pasted("CLIPBOARD", "the clipboard after Ctrl+C");
    text.SetSelection(0, 0);
    // Where the toolkit starts each line: where the text's own characters
    // break between two grapheme clusters, and where the toolkit by its own
    // rule draws no hyphen the text does not have.
    std::vector<size_t> ownBefore(all.length() + 1, 0);  // the text's own characters before each shown one
    for (size_t i = 0, j = 0; i <= all.length(); ++i) {
        ownBefore[i] = j;
        if (i < all.length() && j < exact.length() && all[i] == exact[j]) ++j;
    }
    const std::vector<unsigned> ownAttrs = LogAttrs(exact), shownAttrs = LogAttrs(all);
    long split = -1, hyphened = -1, wordBroken = -1;
    std::vector<bool> lineStarts(all.length() + 1, false);
    for (long pos = 1; pos <= last; ++pos) {
        if (!shown.startsLine(pos)) continue;
        lineStarts[static_cast<size_t>(pos)] = true;
        const size_t at = static_cast<size_t>(pos);
        if (split < 0 && !(ownAttrs[ownBefore[at]] & kCursorPosition)) split = pos;
        if (hyphened < 0 && (shownAttrs[at] & (kBreakInsertsHyphen | kBreakRemovesPreceding))) hyphened = pos;
        // At a space, after a "/" or a "-", or at a break put in for a long name.
        const wxUniChar before = all[at - 1];
        if (wordBroken < 0 && before != '\n' && before != ' ' && before != '/' && before != '-' &&
            before != wxUniChar(0x200B))
            wordBroken = pos;
    }
    const auto around = [&](long pos) {
        return pos < 0
                   ? std::string()
                   : (all.Mid(static_cast<size_t>(std::max(0L, pos - 12)), static_cast<size_t>(std::min(12L, pos))) +
                      "|" + all.Mid(static_cast<size_t>(pos), 12))
                         .utf8_string();
    };
    Check(split < 0, what + ": no line starts inside a grapheme cluster: " + around(split));
    Check(hyphened < 0, what + ": no line ends in a hyphen the toolkit draws: " + around(hyphened));
    Check(wordBroken < 0, what + ": no line broken inside a word: " + around(wordBroken));
    // A short name beside a long one keeps whole: no break put in, none made.
    for (const std::string& part : c.whole) {
        const wxString name = wxString::FromUTF8(part);
        const auto count = [&](const wxString& in, const std::function<void(size_t)>& each) {
            size_t n = 0;
            for (size_t at = in.find(name); at != wxString::npos; at = in.find(name, at + 1), ++n) each(at);
            return n;
        };
        const size_t shownWhole = count(all, [&](size_t at) {
            for (size_t k = at + 1; k < at + name.length(); ++k)
                Check(!lineStarts[k], what + ": " + part + " is not broken: " + around(static_cast<long>(k)));
        });
        Check(shownWhole == count(message, [](size_t) {}),
              what + ": " + part + " shown without a break put in, " + std::to_string(shownWhole) + " times");
    }
    // No character past the text's right edge: the toolkit broke each line
    // before it, inside a name where it has no "/".
    const int width = shown.visible().width;
    long cut = -1;
    for (long pos = 0; pos <= last && cut < 0; ++pos)
        if (all[static_cast<size_t>(pos)] != '\n' && shown.character(pos).GetRight() >= width) cut = pos;
    Check(cut < 0, what + ": no character past the right edge of " + std::to_string(width) + ": " +
                       (cut < 0 ? "" : Text(shown.character(cut)) + " at " + std::to_string(cut)));
    // A path's parts in its order, whatever their scripts.
    size_t from = 0;
    int rightOfPrevious = -1;
    for (const std::string& part : c.inOrder) {
        const size_t at = all.find(wxString::FromUTF8(part), from);
        if (!Check(at != wxString::npos, what + ": the text holds " + part)) break;
        const wxString name = wxString::FromUTF8(part);
        int left = INT32_MAX, right = -1;
        for (size_t i = 0; i < name.length(); ++i) {
            const wxRect r = shown.character(static_cast<long>(at + i));
            left = std::min(left, r.GetLeft());
            right = std::max(right, r.GetRight());
        }
        Check(left > rightOfPrevious, what + ": " + part + " reads after the part before it: from " +
                                          std::to_string(left) + ", the part before to " +
                                          std::to_string(rightOfPrevious));
        rightOfPrevious = right;
        from = at + name.length();
    }
    // Where the work area has room, the whole text without scrolling.
    const wxRect area = wxDisplay(0u).GetClientArea();
    Check(!shown.scrolls() || alert.GetSize().y + 2 * text.GetCharHeight() > area.height,
          what + ": the text scrolls only in an alert as tall as the work area: " + Text(alert.GetRect()) + ", " +
              shown.position());
    const auto inView = [&](long pos) { return shown.visible().Contains(shown.character(pos)); };
    Check(inView(0) && inView(static_cast<long>(title.length()) - 1),
          what + ": the title whole in view at the start: " + shown.position());
    if (shown.scrolls()) {
        const int bar = shown.scrollBarAt();
        Check(bar >= shown.width(), what + ": the scroll bar beside the lines, not over their ends: at " +
                                        std::to_string(bar) + " of " + std::to_string(shown.width()));
    }
    // The keyboard into the text, as the user puts it there with the mouse.
    const int scale = static_cast<int>(alert.GetContentScaleFactor());
    const wxRect r = text.GetScreenRect();
    gProbe->click((r.x + r.width / 2) * scale, (r.y + r.height / 2) * scale);
    Pump();
    Check(WaitUntil([&] { return wxWindow::FindFocus() == &text && shown.focusShown(); }),
          what + ": a click puts the keyboard in the text, its cursor shown");
    const auto lastShown = [&](const std::string& how) {
        Check(WaitUntil([&] { return inView(last) && shown.atEnd(); }, 2000),
              what + ": " + how + " brings the last line into view: " + Text(shown.character(last)) + " in " +
                  Text(shown.visible()) + ", " + shown.position());
    };
    const auto key = [&](const char* name, int times) {
        for (int i = 0; i < times; ++i) gProbe->key(name, false);
        Pump();
    };
    key("End", 1);
    lastShown("End");
    key("Home", 1);
    Check(WaitUntil([&] { return inView(0); }, 2000), what + ": Home brings the title back: " + shown.position());
    const wxRect before = shown.visible();
    key("Page_Down", 1);
    if (shown.scrolls())
        Check(WaitUntil([&] { return shown.visible().y > before.y; }, 2000),
              what + ": Page Down scrolls: " + shown.position());
    key("Page_Down", 40);
    lastShown("Page Down");
    key("Home", 1);
    gProbe->wheel((r.x + r.width / 2) * scale, (r.y + r.height / 2) * scale, false, 60);
    Pump();
    lastShown("the wheel");
    CheckScreenshot(OutputFile(shot + "-end"), alert.GetRect(), scale);
    // Closed with the whole text selected and scrolled as the wheel left it:
    // tearing the text down, after the alert itself is gone, the toolkit
    // scrolls it back and so moves its marks (see CheckLeftOnPrimary).
    gProbe->key("a", true);
    Pump();
    gProbe->key("Return", false);
    Pump();
}

// Once an alert closed with its whole text selected is gone (its text torn
// down scrolled, where it scrolls), a middle click still pastes the title
// and the message as they are.
void CheckLeftOnPrimary(const AlertSheet& sheet, const std::string& what) {
    const std::string got = gProbe->selection("PRIMARY", [] { PumpEvents(10); });
    const wxString exact = wxString::FromUTF8(sheet.title) + "\n" + wxString::FromUTF8(sheet.message);
    Check(wxString::FromUTF8(got) == exact,
          what + ": once it is closed, the primary selection is still its text: " + got.substr(0, 80) + " (" +
              std::to_string(got.size()) + " bytes of " + std::to_string(exact.utf8_str().length()) + ")");
}

// Each alert of the set over `parent`, in the work area with its buttons in
// view and the keyboard on the first, its text all shown, and answered from
// the text by Return as its first button.
void CheckAlertSet(wxWindow* parent, const std::string& when, const std::string& only = "",
                   const std::set<std::string>& without = {}) {
    bool keyboard = true;
    for (const AlertCase& c : AlertSet()) {
        if ((!only.empty() && c.name != only) || without.count(c.name)) continue;
        const std::string what = "the alert \"" + c.name + "\" " + when;
        ModalWatch watch;
        bool answered = false;
        wxTheApp->CallAfter([&] {
            AlertDialog& shown = ShownAlert(watch);
            const int scale = static_cast<int>(shown.GetContentScaleFactor());
            const std::string shot = "alert-" + c.name + "-" + ScreenSize();
            CheckScreenshot(OutputFile(shot), shown.GetRect(), scale);
            const wxRect area = wxDisplay(0u).GetClientArea();
            bool fits =
                Check(area.Contains(shown.GetRect()),
                      what + ": the alert inside the work area: " + Text(shown.GetRect()) + " in " + Text(area));
            // And as the X server has it, to the screen's own pixel.
            const wxRect frame = gProbe->frameRect(X11Probe::WindowId(shown));
            const wxRect device(area.GetPosition() * scale, area.GetSize() * scale);
            fits = Check(device.Contains(frame), what + ": its frame inside the work area in the screen's pixels: " +
                                                     Text(frame) + " in " + Text(device)) &&
                   fits;
            for (const wxButton* b : shown.buttons())
                fits = Check(b->IsShownOnScreen() && area.Contains(b->GetScreenRect()),
                             what + ": the button \"" + b->GetLabelText().utf8_string() + "\" in view") &&
                       fits;
            // The alert takes the keyboard itself, with a window manager or without.
            const unsigned long id = X11Probe::WindowId(shown);
            keyboard = Check(
                WaitUntil([&] { return gProbe->focusWithin(id) && wxWindow::FindFocus() == shown.buttons().front(); },
                          10000),
                what + ": the keyboard on the first button");
            if (fits && keyboard) CheckAlertText(shown, c, what, shot);
            answered = !shown.IsModal();
            if (!answered) shown.EndModal(wxID_ABORT);
        });
        const int32_t code = ShowAlertDialog(parent, c.alert);
        if (!keyboard) break;  // nothing further to be seen from the keyboard
        Check(answered && code == kAlertFirstButtonReturn,
              what + ": Return in the text answers the first button: " + std::to_string(code));
        if (answered) CheckLeftOnPrimary(c.alert, what);
    }
}

// The long alert as the first window of a process, as a first start's
// refusals may come before the window manager has framed any window: its
// frame's decorations are not known when it is laid out. With no parent
// and no window manager, the program centres it on the screen.
class FirstAlertApp : public wxApp {
    bool OnInit() override {
        wxInitAllImageHandlers();
        CallAfter([this] {
            const std::string what = "the long alert shown first on " + ScreenSize();
            const AlertCase twenty = AlertSet()[1];
            ModalWatch watch;
            wxTheApp->CallAfter([&] {
                AlertDialog& shown = ShownAlert(watch);
                const wxRect area = wxDisplay(0u).GetClientArea(), at = shown.GetRect();
                if (!gProbe->managerRunning()) {
                    Check(std::abs(2 * (at.x - area.x) + at.width - area.width) <= 1,
                          what + ": centred across the screen: " + Text(at) + " in " + Text(area));
                }
                Check(area.Contains(at), what + ": inside the work area: " + Text(at) + " in " + Text(area));
                CheckAlertText(shown, twenty, what, "long-alert-" + ScreenSize() + "-first");
                if (shown.IsModal()) shown.EndModal(wxID_ABORT);
            });
            Check(ShowAlertDialog(nullptr, twenty.alert) == kAlertFirstButtonReturn, what + ": answered by Return");
            CheckLeftOnPrimary(twenty.alert, what);
            ExitMainLoop();
        });
        return true;
    }
};

// The alerts on their own, over no window: for screens too narrow for the
// main window. `only`: the one alert of the set of that name.
class AlertSetApp : public wxApp {
public:
    explicit AlertSetApp(std::string only = "") : mOnly(std::move(only)) {}

private:
    bool OnInit() override {
        wxInitAllImageHandlers();
        CallAfter([this] {
            CheckAlertSet(nullptr, "over no window on " + ScreenSize(), mOnly);
            ExitMainLoop();
        });
        return true;
    }
    std::string mOnly;
};

// On a screen too short for the buttons and two lines of text, the long
// alert keeps two lines of its text in view, scrolling, and End still
// reaches its last line.
class ShortestScreenApp : public wxApp {
    bool OnInit() override {
        CallAfter([this] {
            const std::string what = "the long alert on the " + ScreenSize() + " screen";
            ModalWatch watch;
            wxTheApp->CallAfter([&] {
                AlertDialog& shown = ShownAlert(watch);
                wxTextCtrl& text = *shown.messageArea();
                Check(text.GetSize().y >= 2 * text.GetCharHeight(),
                      what + ": two lines of the text in view: " + std::to_string(text.GetSize().y) + " high, lines " +
                          std::to_string(text.GetCharHeight()));
                const ShownText view(text);
                const long last = text.GetLastPosition() - 1;
                for (size_t i = 0; i < shown.buttons().size(); ++i) gProbe->key("Tab", false);
                gProbe->key("End", false);
                Pump();
                Check(WaitUntil([&] { return view.visible().Contains(view.character(last)); }, 2000),
                      what + ": End brings the last line into view: " + view.position());
                if (shown.IsModal()) shown.EndModal(wxID_ABORT);
            });
            ShowAlertDialog(nullptr, AlertSet()[1].alert);
            ExitMainLoop();
        });
        return true;
    }
};

void RunApp(wxApp* app, const std::string& what) {
    wxApp::SetInstance(app);
    char name[] = "desktop_window";
    char* toolkitArgv[] = {name, nullptr};
    int toolkitArgc = 1;
    Check(wxEntry(toolkitArgc, toolkitArgv) == 0, what + ": the application exits with status 0");
}

void AlertsAlone() { RunApp(new AlertSetApp(), "the alerts"); }
void LongAlertAlone() { RunApp(new AlertSetApp("twenty"), "the long alert"); }
void ShortestScreen() { RunApp(new ShortestScreenApp(), "the shortest screen"); }

// Standard error, this process's and its children's, kept in a file while a
// scenario runs, then passed on: the toolkit's complaints about a layout it
// was given (a critical, a negative size) go there.
class ToolkitComplaints {
public:
    ToolkitComplaints() {
        std::fflush(stderr);
        mSaved = dup(2);
        mFile = std::tmpfile();
        if (mFile) dup2(fileno(mFile), 2);
        gFailuresTo = mSaved;
        if (mFile) fatal_signal_report::gKeptAside = fileno(mFile);
    }
    ~ToolkitComplaints() {
        std::fflush(stderr);
        fatal_signal_report::gKeptAside = -1;
        gFailuresTo = 2;
        dup2(mSaved, 2);
        close(mSaved);
        if (!mFile) return;
        std::string text;
        std::rewind(mFile);
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, mFile)) > 0;) text.append(chunk, n);
        std::fclose(mFile);
        std::fputs(text.c_str(), stderr);
        for (const char* complaint : {"Gtk-CRITICAL", "Negative content", "Gtk-WARNING"})
            Check(text.find(complaint) == std::string::npos,
                  std::string("standard error holds no ") + complaint + " from the toolkit");
    }

private:
    int mSaved = -1;
    std::FILE* mFile = nullptr;
};

// A small screen: the window inside the work area with every control of
// its bottom rows, the settings page scrolling to its last option, maximised
// and collapsed alike; a place kept from a taller screen is moved up.
void SmallScreen() {
    TempFolder dir;
    AppStart start(dir / "config/zandrith.conf");
    start.defaults.setString(kMainWindowPositionKey, "100,300");
    start.run([&](QuillmarkApp& app) {
        KVPMainWindow& w = *app.mainWindow();
        gProbe->managerRoundTrip();
        Settle(app);
        const wxRect screen = wxDisplay(0u).GetGeometry(), area = wxDisplay(0u).GetClientArea();
        const int scale = static_cast<int>(w.GetContentScaleFactor());
        const std::string size = std::to_string(screen.width * scale) + "x" + std::to_string(screen.height * scale);
        auto onScreen = [&](const std::string& when) {
            CheckStatusRowFits(w, when);
            const std::vector<const wxWindow*> bottom = {w.statusText, w.statusProgressBar, w.cancelJobsButton,
                                                         w.showHideSettingsButton};
            for (const wxWindow* c : bottom)
                Check(screen.Contains(c->GetScreenRect()),
                      c->GetLabel().utf8_string() + " inside the " + size + " screen " + when);
            // Maximised, the manager may put the frame's border past the edge.
            const wxRect content(w.ClientToScreen(wxPoint(0, 0)), w.GetClientSize());
            const wxRect frame = w.IsMaximized() ? content : w.GetRect();
            Check(area.Contains(frame),
                  "the window inside the work area " + when + ": " + Text(frame) + " in " + Text(area));
            const wxSize minimum = w.GetMinClientSize() + (w.GetSize() - w.GetClientSize());
            Check(minimum.x <= area.width && minimum.y <= area.height, "the minimum size " + std::to_string(minimum.x) +
                                                                           "x" + std::to_string(minimum.y) +
                                                                           " fits the work area " + when);
        };
        onScreen("at the start");
        CheckScreenshot(OutputFile("small-screen-" + size), w.GetScreenRect(), scale);
        // The names of every script break alike at every width; the alerts
        // alone show them on a narrow and a wide work area.
        CheckAlertSet(&w, "over the window on " + size, "", {"scripts"});
        Settle(app);  // the alert gone from the screen
        Check(RunInOwnProcess({"first-alert", gOutput, gSuffix}), "the long alert shown first in a process");

        // The Raw page's last option, brought into view with the wheel.
        wxWindow* page = w.settingsTabView->GetCurrentPage();
        const wxRect visible = page->GetScreenRect();
        Check(!visible.Contains(w.lensVignettingCheckbox->GetScreenRect()), "the page is shorter than its options");
        // Over the page's margin: the wheel over a choice would change it.
        gProbe->wheel((visible.x + 4) * scale, (visible.y + visible.height / 2) * scale, false, 40);
        Settle(app);
        Check(visible.Contains(w.lensVignettingCheckbox->GetScreenRect()),
              "the page scrolls to its last option, Vignetting");

        if (gProbe->managerRunning()) {
            w.Maximize(true);
            WaitFor([&] { return w.IsMaximized(); });
            gProbe->managerRoundTrip();
            Settle(app);
            onScreen("maximised");
            w.Maximize(false);
            WaitFor([&] { return !w.IsMaximized(); });
            gProbe->managerRoundTrip();
            Settle(app);
        }
        ClickSettingsToggle(w);
        Settle(app);
        onScreen("with the settings hidden");
        ClickSettingsToggle(w);
        Settle(app);
        onScreen("with the settings shown again");
    });
}

// Another run advances the shared sequence counter: the window shows the
// stored number when it is activated and when the file changes, and stores
// nothing back.
void SequenceField() {
    TempFolder dir;
    dir.folder("config");
    const std::string settings = dir / "config/zandrith.conf";
    AppStart start(settings);
    start.run([&](QuillmarkApp& app) {
        KVPMainWindow& w = *app.mainWindow();
        auto stored = [&] { return UserDefaults(settings).integerForKey(settings::kSequenceStart); };
        UserDefaults other(settings);
        other.setInteger(settings::kSequenceStart, 504);
        wxActivateEvent activate(wxEVT_ACTIVATE, true, w.GetId());
        activate.SetEventObject(&w);
        w.HandleWindowEvent(activate);
        Check(w.sequenceStartText->GetValue() == "504",
              "activated, the window shows the stored 504: " + w.sequenceStartText->GetValue().utf8_string());
        other.setInteger(settings::kSequenceStart, 600);
        WaitFor([&] { return w.sequenceStartText->GetValue() == "600"; });
        Settle(app);
        Check(stored() == 600, "the window stored nothing back: " + std::to_string(stored()));
    });
}

// Typed into the naming fields, as the user types it: a slash in a file-name
// part is dropped at once, the cursor staying among the characters typed,
// and the part and the example name hold the rest; the subfolder's field
// drops one too, and while it holds . or .. nothing is stored and the
// folder in use stays, until the name goes on.
void NameFields() {
    TempFolder dir;
    dir.folder("config");
    const std::string settings = dir / "config/zandrith.conf";
    UserDefaults(settings).setInteger(settings::kSaveToLocation, 1);
    AppStart start(settings);
    start.run([&](QuillmarkApp& app) {
        KVPMainWindow& w = *app.mainWindow();
        auto stored = [&](const char* key) { return UserDefaults(settings).stringForKey(key); };
        // The keys typed into the field, its text all selected first unless
        // the typing goes `onward` where it was.
        auto type = [&](wxWindow& field, std::initializer_list<const char*> keys, bool onward = false) {
            if (!onward) {
                w.Raise();
                field.SetFocus();
                WaitFor([&] { return w.IsActive() && gProbe->focusWithin(X11Probe::WindowId(w)); });
                Settle(app);
                gProbe->key("a", true);
            }
            for (const char* key : keys) gProbe->key(key, false);
            Settle(app);
        };
        w.settingsTabView->SetSelection(2);  // File Naming
        Settle(app);
        type(*w.fileNamePart1, {"a", "b", "Left", "slash", "c"});
        Check(w.fileNamePart1->GetValue() == "acb",
              "the part drops the slash, the cursor where it was: " + w.fileNamePart1->GetValue().utf8_string());
        Check(stored(settings::kFileNamePart1) == "acb", "the part is stored without it");
        Check(w.fileNameExampleText->GetValue() == "acb.dng",
              "the example follows: " + w.fileNameExampleText->GetValue().utf8_string());

        w.settingsTabView->SetSelection(3);  // Save To
        Settle(app);
        type(*w.saveToSubfolderNameText, {"period", "period", "slash"});
        Check(w.saveToSubfolderNameText->GetValue() == "..",
              "the subfolder's field drops the slash: " + w.saveToSubfolderNameText->GetValue().utf8_string());
        Check(!UserDefaults(settings).hasStoredValue(settings::kSaveToSubfolderName) &&
                  app.appDelegate().mSaveToSubfolderName == "ZandrithExports",
              "while it holds .., the folder in use stays: " + app.appDelegate().mSaveToSubfolderName.utf8_string());
        type(*w.saveToSubfolderNameText, {"x"}, true);
        Check(stored(settings::kSaveToSubfolderName) == "..x" && app.appDelegate().mSaveToSubfolderName == "..x",
              "a name that goes on is stored: " + stored(settings::kSaveToSubfolderName));
    });
}

// ---- The program stopped by a signal, its first file's DNG held
// half-written (held_save).

bool PathExists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The bits of a /proc/PID/status mask line ("SigIgn", "SigCgt", "ShdPnd").
uint64_t SignalMask(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 16);
    return 0;
}

bool InMask(uint64_t mask, int signal) { return (mask >> (signal - 1)) & 1; }

// Polls `done` every 2 ms for `seconds` (a hang guard); false when it never
// came.
bool PollUntil(const std::function<bool()>& done, int seconds = 60) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        usleep(2000);
    }
    return true;
}

// How a start of held_save is made.
struct HeldSaveStart {
    std::vector<int> ignored;  // signals ignored as it starts
    bool dialogs = false;      // alerts shown
    bool unsupported = false;  // two files it does not convert given first
    bool files = true;         // a, b and c given; none: idle
    std::string act;           // HELD_SAVE_ACT
    bool noRelay = false;      // the main loop alone cancels
    bool holdStop = false;     // the main thread held as it takes the stop
    // A file of in/ opened as it takes the stop, the first save finished.
    std::string openAtStop;
    bool openAfterStop = false;  // File > Open chosen as it takes the stop
    bool stopAtEnd = false;      // SIGTERM as it ends, its core gone
    // The first file's decode ends canceled, its closing line on the main
    // loop before the stop is taken there.
    bool cancelDecoding = false;
    // These signals blocked as it starts and already pending: they arrive as
    // its first line unblocks them.
    std::vector<int> pending;
    int errorOutput = -1;  // standard error; -1: STATE/err
    // Two at once, a to be tried again alone beside b's save and held
    // "before" it is queued again or once "queued".
    std::string retry;
    bool holdEnd = false;     // held as it ends, its core gone
    bool holdClosed = false;  // held as the first dialog a stop closes returns
    // Lightroom edit files given after the files, each beside its raw file.
    std::vector<std::string> editFiles;
    bool holdSettings = false;  // the stop's first settings save held before its rename
    int ballastMib = 0;         // memory the first save holds, every page written
};

// A child of the test's: reaped once, killed if it is still running when
// its owner goes.
struct ChildRun {
    pid_t pid = -1;
    int status = -1;
    bool done = false;
    ChildRun() = default;
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    ~ChildRun() {
        if (pid > 0 && !ended()) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    bool ended() {
        if (!done) done = waitpid(pid, &status, WNOHANG) == pid;
        return done;
    }
    // Its wait status once it ended within `seconds`, else -1 (and killed).
    int waitEnd(int seconds) {
        if (PollUntil([&] { return ended(); }, seconds)) return status;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        done = true;
        return -1;
    }
};

// A start of held_save over three files (a, b and c), with the signals
// given ignored as it starts (the others at their defaults, as in a
// terminal's foreground job).
class HeldSave {
public:
    // `dialogs`: alerts shown, and two files of a kind it does not convert
    // given first, so that one is, the other's queued behind it.
    explicit HeldSave(const std::vector<int>& ignored = {}, bool dialogs = false) : HeldSave(Shown(ignored, dialogs)) {}
    static HeldSaveStart Shown(const std::vector<int>& ignored, bool dialogs) {
        HeldSaveStart start;
        start.ignored = ignored;
        start.dialogs = start.unsupported = dialogs;
        return start;
    }
    // `prepare` is given the settings file before the start.
    explicit HeldSave(const HeldSaveStart& start, const std::function<void(const std::string&)>& prepare = {}) {
        mkdir(state().c_str(), 0700);
        mkdir(runtime().c_str(), 0700);
        if (prepare) {
            std::filesystem::create_directories(state() + "/config/zandrith");
            prepare(state() + "/config/zandrith/zandrith.conf");
        }
        std::vector<std::string> args = {HELD_SAVE_PROGRAM, state()};
        if (start.unsupported)
            for (const char* name : {"in/picture.png", "in/picture2.png"}) args.push_back(mDir.file(name));
        if (start.files)
            for (const char* name : {"a", "b", "c"}) args.push_back(mDir.file(std::string("in/") + name + ".CR2"));
        for (const std::string& edit : start.editFiles) {
            mDir.file("in/" + edit.substr(0, edit.rfind('.')) + ".CR2");
            args.push_back(mDir.file("in/" + edit));
        }
        std::vector<std::string> settings = {"XDG_RUNTIME_DIR=" + runtime()};
        if (start.dialogs) settings.push_back("HELD_SAVE_DIALOGS=1");
        if (!start.act.empty()) settings.push_back("HELD_SAVE_ACT=" + start.act);
        if (start.noRelay) settings.push_back("HELD_SAVE_NO_RELAY=1");
        if (start.holdStop) settings.push_back("HELD_SAVE_HOLD_STOP=1");
        if (start.openAfterStop) settings.push_back("HELD_SAVE_OPEN_AFTER_STOP=1");
        if (start.stopAtEnd) settings.push_back("HELD_SAVE_STOP_AT_END=1");
        if (start.cancelDecoding) settings.push_back("HELD_SAVE_CANCEL_DECODING=1");
        if (!start.retry.empty()) settings.push_back("HELD_SAVE_RETRY=" + start.retry);
        if (start.holdEnd) settings.push_back("HELD_SAVE_HOLD_END=1");
        if (start.holdClosed) settings.push_back("HELD_SAVE_HOLD_CLOSED=1");
        if (start.holdSettings) settings.push_back("HELD_SAVE_HOLD_SETTINGS=1");
        if (start.ballastMib) settings.push_back("HELD_SAVE_BALLAST_MIB=" + std::to_string(start.ballastMib));
        if (!start.openAtStop.empty())
            settings.push_back("HELD_SAVE_OPEN_AT_STOP=" + mDir.file("in/" + start.openAtStop));
        const std::vector<std::string> environment = EnvironmentWith({}, settings);
        std::vector<char*> argv, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int err = start.errorOutput >= 0
                            ? dup(start.errorOutput)
                            : open((state() + "/err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::vector<int> ignored = start.ignored, pending = start.pending;
        mRun.pid = fork();
        if (mRun.pid == 0) {
            for (int signal : {SIGHUP, SIGINT, SIGTERM}) ::signal(signal, SIG_DFL);
            for (int signal : ignored) ::signal(signal, SIG_IGN);
            sigset_t mask;
            sigemptyset(&mask);
            for (int signal : pending) sigaddset(&mask, signal);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            for (int signal : pending) raise(signal);
            dup2(err, STDERR_FILENO);
            execve(HELD_SAVE_PROGRAM, argv.data(), envp.data());
            _exit(127);
        }
        close(err);
    }
    pid_t pid() const { return mRun.pid; }
    std::string state() const { return mDir / "state"; }
    std::string runtime() const { return mDir / "runtime"; }
    std::string socket() const { return runtime() + "/zandrith/quillmark.socket"; }
    std::string saveFolder() const { return state() + "/out"; }
    // A file of the fixture's input folder, made.
    std::string input(const std::string& name) { return mDir.file("in/" + name); }
    std::string err() const { return FileText(state() + "/err"); }
    bool saving() const { return PathExists(state() + "/saving"); }
    bool asking() const { return PathExists(state() + "/dialog"); }
    void release() const { std::ofstream(state() + "/release") << "x"; }
    bool ended() { return mRun.ended(); }
    // Its wait status once it ended within `seconds`, else -1 (and killed).
    int waitEnd(int seconds) { return mRun.waitEnd(seconds); }
    // The save folder's entries.
    std::set<std::string> saved() const {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(saveFolder(), error))
            names.insert(entry.path().filename().string());
        return names;
    }

private:
    TempFolder mDir;
    // Last: the child goes before its folder.
    ChildRun mRun;
};

bool HoldsTemporaryFile(const std::set<std::string>& names) {
    for (const std::string& name : names)
        if (name.rfind(".zandrith-", 0) == 0) return true;
    return false;
}

std::string Listed(const std::set<std::string>& names) {
    std::string all;
    for (const std::string& name : names) all += " " + name;
    return all;
}

constexpr char kStopNotice[] = "stopped by a signal; canceling the batch";

// SIGTERM, SIGHUP and SIGINT while the first DNG is being written: the
// window ends as Quit with "Yes" ends it (the save under way finishes, the
// queued files are dropped with a line on standard error, the window's
// place is stored, the socket goes), and leaves no temporary file. A
// second SIGINT, from another process, while it ends ends it at once, its
// temporary file removed.
void StopWhileSaving() {
    struct StopCase {
        const char* name;
        int signal;
        bool secondInterrupt;
    };
    for (const StopCase& c : {StopCase{"SIGTERM", SIGTERM, false}, StopCase{"SIGHUP", SIGHUP, false},
                              StopCase{"SIGINT", SIGINT, false}, StopCase{"SIGINT twice", SIGINT, true}}) {
        const std::string when = std::string(" (") + c.name + ")";
        HeldSave run;
        if (!Check(PollUntil([&] { return run.saving() || run.ended(); }) && !run.ended(),
                   "the first DNG is being saved" + when + ": " + run.err()))
            continue;
        Check(PathExists(run.socket()), "the program listens for later starts" + when);
        const auto sent = std::chrono::steady_clock::now();
        kill(run.pid(), c.signal);
        Check(PollUntil([&] { return run.err().find(kStopNotice) != std::string::npos || run.ended(); }, 20),
              "the stop is taken" + when + ": " + run.err());
        // A logout waits a few seconds at most; the check runs ten times a
        // second.
        const auto taken = std::chrono::steady_clock::now() - sent;
        Check(taken < std::chrono::seconds(5),
              "the stop is taken within seconds" + when + ": " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(taken).count()) + " ms");
        int status = -1;
        if (c.secondInterrupt) {
            // From another process: the same sender's signals close together
            // count once.
            const pid_t sender = fork();
            if (sender == 0) {
                kill(run.pid(), SIGINT);
                _exit(0);
            }
            waitpid(sender, nullptr, 0);
            status = run.waitEnd(20);
            run.release();
            Check(WIFEXITED(status) && WEXITSTATUS(status) == 130,
                  "a second SIGINT ends it at once with status 130" + when + ": " + std::to_string(status));
            Check(run.saved().empty(), "nothing is left in the save folder" + when + ":" + Listed(run.saved()));
            // Standard error is no terminal here: no status line to wipe.
            Check(run.err().find('\x1b') == std::string::npos,
                  "no terminal control is written to standard error" + when + ": " + run.err());
            continue;
        }
        run.release();
        status = run.waitEnd(20);
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "the window ends with status 0" + when + ": " + std::to_string(status) + "\n" + run.err());
        const std::set<std::string> saved = run.saved();
        Check(!HoldsTemporaryFile(saved), "no temporary DNG is left" + when + ":" + Listed(saved));
        Check(saved == std::set<std::string>{"a.dng"},
              "the save under way finished, no other" + when + ":" + Listed(saved));
        const std::string err = run.err();
        Check(Occurrences(err, kStopNotice) == 1, "the stop is said once on standard error" + when + ": " + err);
        // b and c: dropped from the queue, or canceled as they started.
        const size_t counted = err.find("Canceled: 2 queued files were not converted.") != std::string::npos ? 2
                               : err.find("Canceled: 1 queued file was not converted.") != std::string::npos ? 1
                                                                                                             : 0;
        Check(counted + Occurrences(err, ".CR2: Canceled.") == 2,
              "standard error says what the stop ended" + when + ": " + err);
        // A line each, none run together nor doubled.
        size_t ended = 0;
        for (size_t at = 0, next; at < err.size(); at = next + 1) {
            next = std::min(err.find('\n', at), err.size());
            const std::string line = err.substr(at, next - at);
            const auto endsWith = [&line](const std::string& tail) {
                return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
            };
            if (endsWith(".CR2: Canceled.") || endsWith(" were not converted.") || endsWith(" was not converted."))
                ++ended;
        }
        Check(ended == (counted > 0 ? 1 : 0) + Occurrences(err, ".CR2: Canceled.") &&
                  err.find("Canceled.\n\n") == std::string::npos && err.find("converted.\n\n") == std::string::npos,
              "each closing line on a line of its own" + when + ": " + err);
        Check(!PathExists(run.socket()), "the single-instance socket is removed" + when);
        UserDefaults settings(run.state() + "/config/zandrith/zandrith.conf");
        Check(settings.problem().empty() && !settings.stringForKey(kMainWindowPositionKey).empty() &&
                  settings.stringForKey(settings::kSaveToFolderPath) == run.saveFolder(),
              "the settings are saved whole, the window's place with them" + when + ": " + settings.problem());
    }
}

// SIGTERM while an alert is open, nobody at the window to answer it: the
// alert ends unanswered and the window ends as above.
void StopWhileAsking() {
    HeldSave run({}, true);
    if (!Check(PollUntil([&] { return run.asking() || run.ended(); }) && !run.ended(),
               "an alert is shown: " + run.err()))
        return;
    kill(run.pid(), SIGTERM);
    Check(PollUntil([&] { return run.err().find(kStopNotice) != std::string::npos || run.ended(); }, 20),
          "the stop is taken, an alert open: " + run.err());
    // Closed with no button, so that a stop never says yes to a question.
    Check(run.err().find("alert answered: 0\n") != std::string::npos &&
              run.err().find("alert answered: " + std::to_string(kAlertFirstButtonReturn)) == std::string::npos,
          "the alert is closed unanswered: " + run.err());
    run.release();  // a's save, if it began
    const int status = run.waitEnd(20);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the window ends with status 0, its alert open: " + std::to_string(status) + "\n" + run.err());
    Check(!HoldsTemporaryFile(run.saved()), "no temporary DNG is left, an alert open:" + Listed(run.saved()));
    Check(!PathExists(run.socket()), "the single-instance socket is removed, an alert open");
    // The queued one is never shown: no one would close it.
    Check(Occurrences(run.err(), "alert: ") == 1, "only the open alert is shown: " + run.err());
}

// Started with SIGHUP, or SIGINT, ignored (nohup, a script's background
// job), then sent it while saving: it is not taken, and every file of the
// batch converts; SIGTERM still ends it.
void StopIgnoredAtStart() {
    for (const int signal : {SIGHUP, SIGINT}) {
        const std::string when = std::string(" (") + strsignal(signal) + " ignored)";
        HeldSave run({signal});
        if (!Check(PollUntil([&] { return run.saving() || run.ended(); }) && !run.ended(),
                   "the first DNG is being saved" + when + ": " + run.err()))
            continue;
        const uint64_t ignoring = SignalMask(run.pid(), "SigIgn"), catching = SignalMask(run.pid(), "SigCgt");
        for (const int stop : {SIGHUP, SIGINT, SIGTERM}) {
            Check(InMask(ignoring, stop) == (stop == signal), std::string("ignores ") + strsignal(stop) + when);
            Check(InMask(catching, stop) == (stop != signal), std::string("handles ") + strsignal(stop) + when);
        }
        kill(run.pid(), signal);
        PollUntil([&] { return !InMask(SignalMask(run.pid(), "ShdPnd"), signal) || run.ended(); });
        run.release();
        const std::set<std::string> all = {"a.dng", "b.dng", "c.dng"};
        Check(PollUntil([&] { return run.saved() == all || run.ended(); }, 20) && !run.ended(),
              "every file converts" + when + ":" + Listed(run.saved()) + "\n" + run.err());
        Check(run.err().find(kStopNotice) == std::string::npos, "no stop is said" + when + ": " + run.err());
        kill(run.pid(), SIGTERM);
        const int status = run.waitEnd(20);
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "SIGTERM ends it with status 0" + when + ": " + std::to_string(status));
        Check(run.saved() == all, "the DNGs stay" + when + ":" + Listed(run.saved()));
    }
}

// ---- Every state of the window against every stop --------------------------

struct StopKind {
    const char* name;
    int signal;
    bool secondInterrupt;  // then a second SIGINT from another process
    int second = 0;        // or a second stop of this other kind so
};
constexpr StopKind kStops[] = {{"SIGTERM", SIGTERM, false},
                               {"SIGHUP", SIGHUP, false},
                               {"SIGINT", SIGINT, false},
                               {"SIGINT twice", SIGINT, true},
                               {"SIGTERM, then SIGHUP", SIGTERM, false, SIGHUP}};

// `signal` sent to `pid` from a process of its own.
void SendFromAnother(pid_t pid, int signal) {
    const pid_t sender = fork();
    if (sender == 0) {
        kill(pid, signal);
        _exit(0);
    }
    waitpid(sender, nullptr, 0);
}

// A later start of the program handing `paths` to the run; its wait status
// and standard error.
std::pair<int, std::string> HandOverTo(HeldSave& run, const std::vector<std::string>& paths) {
    TempFolder dir;
    const std::string errPath = dir / "err";
    Launch launch;
    launch.environment = EnvironmentWith({}, {"XDG_RUNTIME_DIR=" + run.runtime()});
    launch.errorOutput = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int status = StartProgram(paths, launch);
    close(launch.errorOutput);
    return {status, FileText(errPath)};
}

// Standard error a full pipe no one reads until `drain` starts reading it.
class BlockedOutput {
public:
    BlockedOutput() {
        if (pipe2(mFds, O_CLOEXEC) != 0) return;
        const int flags = fcntl(mFds[1], F_GETFL);
        fcntl(mFds[1], F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, '.');
        while (write(mFds[1], filler.data(), filler.size()) > 0) {
        }
        // Its own writes block, as a full pipe's do.
        fcntl(mFds[1], F_SETFL, flags);
    }
    ~BlockedOutput() {
        if (mReader.joinable()) mReader.join();
        for (int fd : mFds)
            if (fd >= 0) close(fd);
    }
    BlockedOutput(const BlockedOutput&) = delete;
    BlockedOutput& operator=(const BlockedOutput&) = delete;
    int writer() const { return mFds[1]; }
    // Reads on till the run's end; the writer's end here closed.
    void drain() {
        close(mFds[1]);
        mFds[1] = -1;
        mReader = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = read(mFds[0], buffer, sizeof buffer)) > 0;) {
                std::lock_guard<std::mutex> lock(mLock);
                mText.append(buffer, size_t(n));
            }
        });
    }
    std::string text() {
        if (mReader.joinable()) mReader.join();
        return mText;
    }

private:
    int mFds[2] = {-1, -1};
    std::mutex mLock;
    std::string mText;
    std::thread mReader;
};

// How many of `names` standard error counts as not converted: a Canceled
// line each, or among "Canceled: N queued files were not converted."
size_t CountedAsNotConverted(const std::string& err) {
    size_t counted = 0;
    for (size_t at = err.find("Canceled: "); at != std::string::npos; at = err.find("Canceled: ", at + 1))
        counted += std::strtoul(err.c_str() + at + 10, nullptr, 10);
    return counted + Occurrences(err, ".CR2: Canceled.");
}

// A state of the window a stop meets: how the run starts, how it is brought
// there, what is done once the stop is taken, and the files it must account
// for.
struct StopState {
    StopState(const char* shown, HeldSaveStart how) : name(shown), start(std::move(how)) {}
    const char* name;
    HeldSaveStart start;
    bool waitForSave = true;     // the first DNG held half-written
    bool waitForDialog = false;  // and a dialog open
    bool waitForDecode = false;  // the first file decoding until a cancel
    bool waitForRetry = false;   // a held on its way to be tried again alone
    size_t files = 3;            // files handed to it in all
    // Hand-overs before the stop, and once it is taken; and those taken
    // while the main thread is held as it takes the stop, before it has
    // opened them.
    std::vector<std::string> handedBefore, handedAfter, handedAsItStops;
    bool blockedOutput = false;
    // The main thread held writing to the full standard error (an alert's
    // line) when the stop comes.
    bool heldWriting = false;
    // Only the file being saved as the stop came converts, and none begins.
    bool nothingBegins = false;
    // The files the stop cancels as they convert, each said canceled once
    // after its notice, and the number of queued files its count says.
    std::vector<std::string> canceled;
    size_t queuedNotConverted = 0;
};

// A file of /proc: read by hand, since a read fails once its process has
// ended, which a stream would throw for.
std::string ProcText(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    close(fd);
    return text;
}

// Whether the process's main thread is in write(2, ...).
bool WritingToErrorOutput(pid_t pid) {
    const std::string call = ProcText("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind("1 0x2 ", 0) == 0;
}

// What a hand-over of `name` gives: a file of the fixture's input folder,
// made, or under missing/ a name that is not there.
std::string HandedPath(HeldSave& run, const std::string& name) {
    return name.rfind("missing/", 0) == 0 ? run.state() + "/" + name : run.input(name);
}

void StopCell(const StopState& state, const StopKind& stop) {
    const std::string when = std::string(" (") + state.name + ", " + stop.name + ")";
    std::unique_ptr<BlockedOutput> blocked;
    HeldSaveStart start = state.start;
    if (state.blockedOutput) {
        blocked = std::make_unique<BlockedOutput>();
        start.errorOutput = blocked->writer();
    }
    const bool pendingAtStart = !start.pending.empty();
    if (pendingAtStart) start.pending = {stop.signal};
    HeldSave run(start);
    const auto err = [&] { return blocked ? std::string() : run.err(); };
    if (state.waitForSave && !Check(PollUntil([&] { return run.saving() || run.ended(); }, 30) && !run.ended(),
                                    "the first DNG is being saved" + when + ": " + err()))
        return;
    if (!state.waitForSave && !pendingAtStart &&
        !Check(PollUntil([&] { return PathExists(run.socket()) || run.ended(); }, 30) && !run.ended(),
               "the window listens" + when + ": " + err()))
        return;
    if (state.waitForDecode &&
        !Check(PollUntil([&] { return PathExists(run.state() + "/decoding") || run.ended(); }, 30) && !run.ended(),
               "the first file decodes" + when + ": " + err()))
        return;
    if (state.waitForDialog && !Check(PollUntil([&] { return run.asking() || run.ended(); }, 30) && !run.ended(),
                                      "a dialog is open" + when + ": " + err()))
        return;
    if (state.waitForRetry &&
        !Check(PollUntil([&] { return PathExists(run.state() + "/retrying") || run.ended(); }, 30) && !run.ended(),
               "a file is on its way to be tried again alone" + when + ": " + err()))
        return;
    for (const std::string& name : state.handedBefore) {
        const bool missing = name.rfind("missing/", 0) == 0;
        const auto [status, said] = HandOverTo(run, {HandedPath(run, name)});
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the hand-over before the stop is taken" + when + said);
        // Refused before the stop: its alert is out.
        if (missing)
            Check(PollUntil([&] { return err().find("alert: ") != std::string::npos || run.ended(); }, 20),
                  "the name that cannot be read is refused before the stop" + when + ": " + err());
    }
    if (state.heldWriting &&
        !Check(PollUntil([&] { return WritingToErrorOutput(run.pid()) || run.ended(); }, 30) && !run.ended(),
               "the window is held writing to standard error" + when))
        return;
    if (!pendingAtStart) kill(run.pid(), stop.signal);
    // Taken once the handler has run: caught, and no longer pending.
    PollUntil([&] {
        return run.ended() || (InMask(SignalMask(run.pid(), "SigCgt"), stop.signal) &&
                               !InMask(SignalMask(run.pid(), "ShdPnd"), stop.signal) &&
                               !InMask(SignalMask(run.pid(), "SigPnd"), stop.signal) &&
                               !InMask(SignalMask(run.pid(), "SigBlk"), stop.signal));
    });
    if (!state.handedAsItStops.empty()) {
        Check(PollUntil([&] { return PathExists(run.state() + "/stopping") || run.ended(); }, 20) && !run.ended(),
              "the main thread takes the stop" + when);
        for (const std::string& name : state.handedAsItStops) {
            const auto [status, said] = HandOverTo(run, {HandedPath(run, name)});
            Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                  "a hand-over before the stop closes the door is taken" + when + said);
        }
        std::ofstream(run.state() + "/stop") << "x";
    }
    // A second stop of another kind, before the first is said: it ends
    // nothing at once, and the first is said once.
    if (stop.second) SendFromAnother(run.pid(), stop.second);
    if (!blocked)
        Check(PollUntil([&] { return run.err().find(kStopNotice) != std::string::npos || run.ended(); }, 20),
              "the stop is taken" + when + ": " + run.err());
    size_t refused = 0;
    for (const std::string& name : state.handedAfter) {
        const auto [status, said] = HandOverTo(run, {HandedPath(run, name)});
        // Refused in the command's words, or taken and counted below: taken
        // only while the stop may not yet be said, standard error full.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            Check(blocked != nullptr, "a hand-over once the stop is said is refused" + when + said);
            continue;
        }
        ++refused;
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 1 &&
                  said.find("the running program is stopping; the files were not converted") != std::string::npos,
              "a hand-over during the stop is refused with a word" + when + ": " + std::to_string(status) + " " + said);
    }
    if (blocked) {
        // The cancel waits on no output: the queued files are dropped while
        // standard error is still full, and nothing else starts.
        Check(PollUntil([&] { return PathExists(run.state() + "/dropped") || run.ended(); }, 10) && !run.ended(),
              "the stop cancels, standard error full" + when);
        run.release();
        Check(PollUntil([&] { return run.saved().count("a.dng") || run.ended(); }, 20) &&
                  run.saved() == std::set<std::string>{"a.dng"},
              "nothing starts after the stop, standard error full" + when + ":" + Listed(run.saved()) +
                  (run.ended() ? " (ended)" : ""));
        if (!stop.secondInterrupt) blocked->drain();
    }
    if (stop.secondInterrupt) {
        SendFromAnother(run.pid(), SIGINT);
        const int status = run.waitEnd(20);
        run.release();
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 130,
              "a second SIGINT ends it at once with status 130" + when + ": " + std::to_string(status));
        Check(!HoldsTemporaryFile(run.saved()), "no temporary DNG is left" + when + ":" + Listed(run.saved()));
        Check(!PathExists(run.socket()), "the single-instance socket is removed" + when);
        if (blocked) blocked->drain();
        return;
    }
    run.release();
    const int status = run.waitEnd(20);
    const std::string said = blocked ? blocked->text() : run.err();
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the window ends with status 0" + when + ": " + std::to_string(status) + "\n" + said);
    const std::set<std::string> saved = run.saved();
    Check(!HoldsTemporaryFile(saved), "no temporary DNG is left" + when + ":" + Listed(saved));
    Check(!PathExists(run.socket()), "the single-instance socket is removed" + when);
    Check(Occurrences(said, kStopNotice) == 1, "the stop is said once" + when + ": " + said);
    // Every file handed over: converted, or said to be not.
    Check(saved.size() + CountedAsNotConverted(said) + refused == state.files,
          "every file is converted or counted" + when + ":" + Listed(saved) + "\n" + said);
    Check(said.find("alert answered: " + std::to_string(kAlertFirstButtonReturn)) == std::string::npos,
          "no dialog is answered by the stop" + when + ": " + said);
    Check(said.find("Canceled: 0 ") == std::string::npos, "no count of no files is said" + when + ": " + said);
    Check(Occurrences(said, " queued file") <= 1,
          "the files not converted are counted in one line" + when + ": " + said);
    if (state.nothingBegins)
        Check(saved == std::set<std::string>{"a.dng"} && said.find(".CR2: Canceled.") == std::string::npos,
              "no file begins once the stop is taken" + when + ":" + Listed(saved) + "\n" + said);
    // No one would answer it.
    const size_t stopSaid = said.find(kStopNotice);
    Check(stopSaid == std::string::npos || said.find("alert: ", stopSaid) == std::string::npos,
          "no alert is shown once the stop is taken" + when + ": " + said);
    // Its lines held until the notice is out, whenever they reached the main
    // loop, and said once.
    for (const std::string& name : state.canceled)
        Check(Occurrences(said, name + ": Canceled.") == 1 && stopSaid != std::string::npos &&
                  said.find(name + ": Canceled.") > stopSaid,
              "the file the stop canceled is said canceled once, after the stop" + when + ": " + said);
    if (state.queuedNotConverted)
        Check(Occurrences(said, "Canceled: " + std::to_string(state.queuedNotConverted) +
                                    " queued files were not converted.") == 1,
              "the queued files are counted as not converted" + when + ": " + said);
    // Said in the window's log before the stop, not again by it.
    for (const std::string& name : state.handedBefore)
        if (name.rfind("missing/", 0) == 0)
            Check(stopSaid == std::string::npos ||
                      said.find(name.substr(8) + ": cannot be read", stopSaid) == std::string::npos,
                  "a line logged before the stop is not said by it" + when + ": " + said);
    // Each question the stop closed, showing or waiting, ends with its line
    // after the stop's, unanswered.
    for (const std::string& name : start.editFiles) {
        const std::string line = "/in/" + name + ": not converted; the edit file is left as it was";
        Check(Occurrences(said, line) == 1 && stopSaid != std::string::npos && said.find(line) > stopSaid,
              "the edit file whose question the stop closed is said once, after the stop" + when + ": " + said);
    }
    for (const std::string& name : state.handedAsItStops) {
        if (name.rfind("missing/", 0) == 0)
            Check(said.find(name.substr(8) + ": cannot be read") != std::string::npos,
                  "the name that cannot be read is said" + when + ": " + said);
        // Its question unasked, the edit file is said to be left.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tif") == 0)
            Check(said.find(name + ": not converted; the edit file is left as it was") != std::string::npos,
                  "the edit file handed over is said" + when + ": " + said);
    }
}

void StopStates(const std::vector<StopState>& states) {
    for (const StopState& state : states)
        for (const StopKind& stop : kStops) StopCell(state, stop);
}

HeldSaveStart Act(const std::string& act) {
    HeldSaveStart start;
    start.dialogs = true;
    start.act = act;
    return start;
}

void StopStarting() {
    HeldSaveStart pending;
    pending.pending = {SIGTERM};  // the cell's own stop
    HeldSaveStart idle;
    idle.files = false;
    StopState starting{"its stop arriving with its first line", pending};
    starting.waitForSave = false;
    StopState idleState{"idle", idle};
    idleState.waitForSave = false;
    idleState.files = 0;
    StopStates({starting, idleState});
}

// Quit with "Yes", and a stop as the program ends once its core is gone: the
// stop's own thread has gone before it, and the program ends as the quit
// ends it.
void StopAsItEnds() {
    HeldSaveStart start = Act("quit");
    start.dialogs = false;
    start.stopAtEnd = true;
    HeldSave run(start);
    if (!Check(PollUntil([&] { return run.saving() || run.ended(); }, 30) && !run.ended(),
               "the first DNG is being saved, the quit asked: " + run.err()))
        return;
    run.release();
    const int status = run.waitEnd(30);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "a stop as the quit ends it ends nothing else: " + std::to_string(status) + "\n" + run.err());
    Check(run.err().find(kStopNotice) == std::string::npos, "no stop is said as it ends: " + run.err());
    Check(!PathExists(run.socket()), "the single-instance socket is removed, a stop as it ends");
}

void StopSaving() {
    StopState saving{"saving", HeldSaveStart()};
    StopState blocked{"saving, standard error full", HeldSaveStart()};
    blocked.blockedOutput = true;
    // Without the stop's own thread the main loop cancels before it says a
    // word, and counts what it dropped.
    HeldSaveStart alone;
    alone.noRelay = true;
    StopState mainAlone{"saving, standard error full, the main loop alone cancelling", alone};
    mainAlone.blockedOutput = true;
    // Only the stop's own thread can cancel: the main thread is held on its
    // way to the later start's file, d, and takes the stop after it.
    StopState held{"saving, the main thread held by a full standard error", HeldSaveStart()};
    held.blockedOutput = held.heldWriting = true;
    held.handedBefore = {"picture.png", "d.CR2"};
    held.files = 4;
    // A file opened once the stop's thread has closed the queue, before the
    // main loop takes the stop, the worker free: refused and counted, never
    // begun.
    HeldSaveStart opening;
    opening.openAtStop = "d.CR2";
    StopState openedLate{"a file opened as the stop is taken, the worker free", opening};
    openedLate.files = 4;
    openedLate.nothingBegins = true;
    // File > Open chosen as the stop is taken, handled after it: no chooser
    // opens, which no one would close.
    HeldSaveStart choosing;
    choosing.openAfterStop = true;
    StopState chosenLate{"File > Open chosen as the stop is taken", choosing};
    StopStates({saving, blocked, mainAlone, held, openedLate, chosenLate});
    StopAsItEnds();
}

// A file decoding as the stop's own thread cancels it: its closing line
// reaches the main loop before the stop is taken there, and is said after
// the stop's notice, with the count of the queued files dropped.
void StopCanceling() {
    HeldSaveStart decoding;
    decoding.cancelDecoding = true;
    StopState lineFirst{"a file decoding, its closing line on the main loop before the stop", decoding};
    lineFirst.waitForSave = false;
    lineFirst.waitForDecode = true;
    lineFirst.canceled = {"a.CR2"};
    lineFirst.queuedNotConverted = 2;
    StopStates({lineFirst});
}

void StopAsking() {
    HeldSaveStart alert;
    alert.dialogs = alert.unsupported = true;
    StopState alertState{"an alert", alert};
    alertState.waitForSave = false;
    alertState.waitForDialog = true;
    StopState quit{"the quit question", Act("quit")};
    quit.waitForDialog = true;
    // A's question showing, B's waiting behind it.
    HeldSaveStart edits;
    edits.dialogs = true;
    edits.editFiles = {"A.tif", "B.tif"};
    StopState questions{"two edit-file questions, one showing", edits};
    questions.waitForDialog = true;
    StopStates({alertState, quit, questions});
}

void StopChoosing() {
    std::vector<StopState> states;
    for (const char* act : {"open", "folder", "application"}) {
        StopState state{act, Act(act)};
        state.waitForDialog = true;
        states.push_back(state);
    }
    states[0].name = "File > Open's chooser";
    states[1].name = "the save folder's chooser";
    states[2].name = "the Select Application chooser";
    StopStates(states);
}

// A file put back to be tried again alone (it ran out of memory beside
// the one being saved), when the stop finds its worker on its way to queue
// it again, or finds it queued again with no worker free: it is counted
// with the queued files.
void StopRetrying() {
    std::vector<StopState> states;
    for (const char* where : {"before", "queued"}) {
        HeldSaveStart start;
        start.retry = where;
        StopState state{"", start};
        state.waitForRetry = true;
        states.push_back(state);
    }
    states[0].name = "a file to be tried again alone, its worker before queuing it again";
    states[1].name = "a file queued again to be tried alone, no worker free";
    StopStates(states);
}

void StopHandedOver() {
    StopState before{"a hand-over before the stop", HeldSaveStart()};
    before.handedBefore = {"d.CR2"};
    before.files = 4;
    StopState during{"a hand-over during the stop", HeldSaveStart()};
    during.handedAfter = {"d.CR2"};
    during.files = 4;
    HeldSaveStart shown;
    shown.dialogs = true;
    StopState unreadable{"a hand-over of a name that cannot be read during the stop", shown};
    unreadable.handedAfter = {"missing/e.CR2"};
    unreadable.files = 4;
    StopState unreadableBefore{"a hand-over of a name that cannot be read before the stop", shown};
    unreadableBefore.handedBefore = {"missing/e.CR2"};
    // Taken before the door closed, opened by the stop: d counted with the
    // queued files, the picture, the missing name and b's edit file (whose
    // raw file is b.CR2) refused without an alert or a question.
    HeldSaveStart held;
    held.holdStop = true;
    StopState asItStops{"hand-overs taken as the stop is taken, not yet opened", held};
    asItStops.handedAsItStops = {"d.CR2", "picture.png", "missing/e.CR2", "b.tif"};
    asItStops.files = 4;
    StopStates({before, during, unreadable, unreadableBefore, asItStops});
}

// A stop while either program is still setting its locale, its first work:
// its locale file a FIFO that holds it there until the test lets it go. The
// stop is taken, not the signal's default action: the window ends with
// status 0, the command cancels and says it converted nothing.
void StopAtTheFirstLine() {
    struct Program {
        const char* name;
        const char* path;
        bool window;
    };
    for (const Program& program :
         {Program{"the window", QUILLMARK_PROGRAM, true}, Program{"the command", ZANDRITH_EXECUTABLE, false}}) {
        for (const StopKind& stop : kStops) {
            if (stop.secondInterrupt || stop.second) continue;
            const std::string when = std::string(" (") + program.name + ", " + stop.name + ")";
            TempFolder dir;
            std::vector<std::string> fifos;
            for (const char* name : {"zz_ZZ.UTF-8", "zz_ZZ.utf8"}) {
                dir.folder(std::string("locale/") + name);
                fifos.push_back(dir / (std::string("locale/") + name + "/LC_CTYPE"));
                mkfifo(fifos.back().c_str(), 0600);
            }
            const std::string input = dir.file("in/a.CR2");
            const std::string runtime = dir.folder("runtime");
            chmod(runtime.c_str(), 0700);
            const std::vector<std::string> environment = EnvironmentWith(
                {"LANG", "LC_CTYPE"}, {"LOCPATH=" + (dir / "locale"), "LC_ALL=zz_ZZ.UTF-8",
                                       "XDG_RUNTIME_DIR=" + runtime, "XDG_CONFIG_HOME=" + dir.folder("config")});
            std::vector<std::string> args = {program.path, input};
            std::vector<char*> argv, envp;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            const std::string errPath = dir / "err";
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const pid_t pid = fork();
            if (pid == 0) {
                for (int signal : {SIGHUP, SIGINT, SIGTERM}) ::signal(signal, SIG_DFL);
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                dup2(err, STDERR_FILENO);
                dup2(err, STDOUT_FILENO);
                execve(program.path, argv.data(), envp.data());
                _exit(127);
            }
            close(err);
            // A FIFO opens for writing without waiting only once it has a
            // reader: the program is in its locale.
            int writer = -1;
            const bool held = PollUntil(
                [&] {
                    for (const std::string& fifo : fifos)
                        if ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0) return true;
                    return waitpid(pid, nullptr, WNOHANG) == pid;
                },
                20);
            Check(held && writer >= 0, "the program is held setting its locale" + when);
            kill(pid, stop.signal);
            PollUntil([&] {
                return !InMask(SignalMask(pid, "ShdPnd"), stop.signal) &&
                       !InMask(SignalMask(pid, "SigPnd"), stop.signal);
            });
            // Later locale loads find an empty file and go on; one opening
            // a FIFO meanwhile finds a writer, kept till the end, and waits
            // for none.
            std::vector<int> writers = {writer};
            for (const std::string& fifo : fifos) writers.push_back(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
            for (const std::string& fifo : fifos) {
                const std::string empty = fifo + ".empty";
                close(open(empty.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                rename(empty.c_str(), fifo.c_str());
            }
            int status = -1;
            if (!PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30)) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            for (const int fd : writers)
                if (fd >= 0) close(fd);
            const std::string said = FileText(errPath);
            Check(!WIFSIGNALED(status),
                  "the stop is taken, not the signal's default" + when + ": " + std::to_string(status) + " " + said);
            if (program.window)
                Check(
                    WIFEXITED(status) && WEXITSTATUS(status) == 0 && said.find(kStopNotice) != std::string::npos,
                    "the window ends with status 0, the stop said" + when + ": " + std::to_string(status) + " " + said);
            else
                Check(WIFEXITED(status) && WEXITSTATUS(status) == 1 && !PathExists(dir / "in/a.dng"),
                      "the command converts nothing and ends with status 1" + when + ": " + std::to_string(status) +
                          " " + said);
            Check(!PathExists(runtime + "/zandrith/quillmark.socket"), "the socket is removed" + when);
        }
    }
}

// A later start of the program handing `paths` to the run, as HandOverTo;
// killed when it has not ended within `seconds` (its status then -1).
std::pair<int, std::string> HandOverWithin(HeldSave& run, const std::vector<std::string>& paths, int seconds) {
    TempFolder dir;
    const std::string errPath = dir / "err";
    const std::vector<std::string> environment = EnvironmentWith({}, {"XDG_RUNTIME_DIR=" + run.runtime()});
    std::vector<char*> argv{const_cast<char*>(QUILLMARK_PROGRAM)}, envp;
    for (const std::string& a : paths) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildRun later;
    later.pid = fork();
    if (later.pid == 0) {
        dup2(err, STDERR_FILENO);
        execve(QUILLMARK_PROGRAM, argv.data(), envp.data());
        _exit(127);
    }
    close(err);
    const int status = later.waitEnd(seconds);
    return {status, FileText(errPath)};
}

// Connections to the socket that send and read nothing, held open.
class SilentPeers {
public:
    SilentPeers(const std::string& socketPath, int count) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                mFds.push_back(fd);
            else
                close(fd);
        }
    }
    ~SilentPeers() {
        for (int fd : mFds) close(fd);
    }
    SilentPeers(const SilentPeers&) = delete;
    SilentPeers& operator=(const SilentPeers&) = delete;
    size_t count() const { return mFds.size(); }

private:
    std::vector<int> mFds;
};

// A later start is told the window is stopping for as long as the window
// holds its socket: while the stop waits for the save under way, and once
// the window's thread of listening has ended, the socket not yet removed;
// so too as Quit ends it. Nine silent peers ahead of it change nothing.
void StopLate() {
    struct LateCase {
        const char* name;
        bool quit;   // Quit with "Yes" ends it, no stop
        bool ended;  // the thread of listening ended
        int silent;  // peers ahead of it that send nothing
    };
    const char kStopping[] = "zandrith-quillmark: the running program is stopping; the files were not converted\n";
    for (const LateCase& c : {LateCase{"the stop waiting for the save", false, false, 0},
                              LateCase{"the stop waiting for the save, nine silent peers ahead", false, false, 9},
                              LateCase{"the stop's listening ended", false, true, 0},
                              LateCase{"the stop's listening ended, nine silent peers ahead", false, true, 9},
                              LateCase{"Quit's listening ended, nine silent peers ahead", true, true, 9}}) {
        const std::string when = std::string(" (") + c.name + ")";
        HeldSaveStart start = c.quit ? Act("quit") : HeldSaveStart();
        start.dialogs = false;
        start.holdEnd = true;
        HeldSave run(start);
        if (!Check(PollUntil([&] { return run.saving() || run.ended(); }, 30) && !run.ended(),
                   "the first DNG is being saved" + when + ": " + run.err()))
            continue;
        if (!c.quit) {
            kill(run.pid(), SIGTERM);
            Check(PollUntil([&] { return run.err().find(kStopNotice) != std::string::npos || run.ended(); }, 20),
                  "the stop is taken" + when + ": " + run.err());
        }
        Check(PollUntil([&] { return PathExists(run.state() + "/dropped") || run.ended(); }, 20) && !run.ended(),
              "the queued files are dropped" + when + ": " + run.err());
        if (c.ended) {
            run.release();
            Check(PollUntil([&] { return PathExists(run.state() + "/ending") || run.ended(); }, 30) && !run.ended(),
                  "the window ends, its socket still there" + when + ": " + run.err());
            Check(PathExists(run.socket()), "the socket is still there as it ends" + when);
        }
        {
            const SilentPeers silent(run.socket(), c.silent);
            Check(silent.count() == size_t(c.silent), "the silent peers are connected" + when);
            const auto [status, said] = HandOverWithin(run, {run.input("d.CR2")}, 20);
            Check(WIFEXITED(status) && WEXITSTATUS(status) == 1 && said == kStopping,
                  "a later start is told the window is stopping" + when + ": " + std::to_string(status) + " " + said);
        }
        if (!c.ended) run.release();
        std::ofstream(run.state() + "/end") << "x";
        const int status = run.waitEnd(30);
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "the window ends with status 0" + when + ": " + std::to_string(status) + "\n" + run.err());
        Check(!PathExists(run.socket()), "the single-instance socket is removed" + when);
        Check(run.saved() == std::set<std::string>{"a.dng"},
              "the save under way finished, nothing handed over late converts" + when + ":" + Listed(run.saved()));
    }
}

// Two stops from two senders, the second taken as the dialog the first
// closed returns (a logout's SIGHUP and SIGTERM, a chooser open): the stop
// is run once, its lines said once.
void StopTwice() {
    for (const char* act : {"open", "folder", "application"}) {
        for (const auto& [first, second] : {std::pair{SIGHUP, SIGTERM}, std::pair{SIGTERM, SIGHUP}}) {
            const std::string when =
                std::string(" (") + act + "'s chooser, " + strsignal(first) + " then " + strsignal(second) + ")";
            HeldSaveStart start = Act(act);
            start.holdClosed = true;
            HeldSave run(start);
            if (!Check(PollUntil([&] { return run.asking() || run.ended(); }, 30) && !run.ended(),
                       "a chooser is open" + when + ": " + run.err()))
                continue;
            SendFromAnother(run.pid(), first);
            if (!Check(
                    PollUntil([&] { return PathExists(run.state() + "/closed") || run.ended(); }, 20) && !run.ended(),
                    "the stop closes the chooser" + when + ": " + run.err()))
                continue;
            SendFromAnother(run.pid(), second);
            PollUntil([&] {
                return run.ended() || (!InMask(SignalMask(run.pid(), "ShdPnd"), second) &&
                                       !InMask(SignalMask(run.pid(), "SigPnd"), second));
            });
            std::ofstream(run.state() + "/second") << "x";
            run.release();
            const int status = run.waitEnd(30);
            const std::string said = run.err();
            Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                  "the window ends with status 0" + when + ": " + std::to_string(status) + "\n" + said);
            Check(Occurrences(said, kStopNotice) == 1, "the stop is said once" + when + ": " + said);
            Check(Occurrences(said, "Canceled: ") == 1 && Occurrences(said, ".CR2: Canceled.") == 0,
                  "what it ended is said once" + when + ": " + said);
            Check(run.saved().size() + CountedAsNotConverted(said) == 3,
                  "every file is converted or counted once" + when + ":" + Listed(run.saved()) + "\n" + said);
            Check(!PathExists(run.socket()), "the single-instance socket is removed" + when);
        }
    }
}

// A stop as the window first shows, under a window manager: a place the
// manager has not yet given (the window reads as where it was made, 0,0) is
// not stored, over the stored one or as the first.
void StopBeforePlaced() {
    for (const char* stored : {"", "200,150"}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::string when =
                std::string(" (") + (*stored ? stored : "none") + " stored, stop " + std::to_string(attempt + 1) + ")";
            HeldSaveStart start;
            start.files = false;
            HeldSave run(start, [&](const std::string& settingsPath) {
                if (*stored) UserDefaults(settingsPath).setString(kMainWindowPositionKey, stored);
            });
            if (!Check(PollUntil([&] { return PathExists(run.socket()) || run.ended(); }, 30) && !run.ended(),
                       "the window listens" + when + ": " + run.err()))
                continue;
            kill(run.pid(), SIGTERM);
            const int status = run.waitEnd(20);
            Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the window ends with status 0" + when);
            const std::string place =
                UserDefaults(run.state() + "/config/zandrith/zandrith.conf").stringForKey(kMainWindowPositionKey);
            if (*stored)
                Check(place == stored, "the stored place stays" + when + ": " + place);
            else
                Check(place != "0,0", "no place before the manager's is stored" + when + ": " + place);
        }
    }
}

// ---- A CR3 decoding when the stop comes ------------------------------------

// A process as /proc shows it; `started` tells it from a later one given
// the same id.
struct ProcessSeen {
    pid_t pid = 0, parent = 0, group = 0;
    char state = 0;
    unsigned long long started = 0;
    std::string name;
};

std::optional<ProcessSeen> SeenProcess(pid_t pid) {
    const std::string at = "/proc/" + std::to_string(pid);
    const std::string stat = ProcText(at + "/stat");
    const size_t named = stat.rfind(')');
    if (named == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(named + 1));
    ProcessSeen p;
    p.pid = pid;
    fields >> p.state >> p.parent >> p.group;
    // Fields 6 to 21, then the start time.
    std::string skipped;
    for (int field = 6; field < 22; ++field) fields >> skipped;
    fields >> p.started;
    if (!fields) return std::nullopt;
    p.name = ProcText(at + "/comm");
    if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    return p;
}

std::vector<ProcessSeen> Processes() {
    std::vector<ProcessSeen> all;
    // Processes end as they are listed: the listing must not throw.
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (const std::optional<ProcessSeen> p = SeenProcess(pid_t(std::stol(name)))) all.push_back(*p);
    }
    return all;
}

// Still the same process, and not ended (a zombie has: only a wait is left
// of it).
bool StillRunning(const ProcessSeen& p) {
    const std::optional<ProcessSeen> now = SeenProcess(p.pid);
    return now && now->started == p.started && now->state != 'Z' && now->state != 'X';
}

// What runs of the decoder's process group, its leader and what it started.
std::string LeftOf(const ProcessSeen& decoder) {
    std::string left;
    for (const ProcessSeen& p : Processes())
        if (p.group == decoder.pid && p.state != 'Z' && p.state != 'X')
            left += " " + std::to_string(p.pid) + " (" + p.name + ")";
    return left;
}

// The decoder's program as the window runs it: a link, or a copy, of
// `from` at `to`.
bool Place(const std::string& from, const std::string& to) {
    std::error_code error;
    return link(from.c_str(), to.c_str()) == 0 || std::filesystem::copy_file(from, to, error);
}

// The window program with the stand-in decoder beside it, in a folder of
// their own (the window runs the decoder beside its own file), the window's
// resources with them.
class StandInBeside {
public:
    StandInBeside() {
        const std::string bin = mDir.folder("bin");
        mPlaced = Place(QUILLMARK_PROGRAM, program()) && Place(CR3_DECODER_STAND_IN, bin + "/zandrith-cr3-decoder") &&
                  symlink((std::filesystem::path(QUILLMARK_PROGRAM).parent_path() / "resources").c_str(),
                          (bin + "/resources").c_str()) == 0;
    }
    bool placed() const { return mPlaced; }
    std::string program() const { return mDir / "bin/zandrith-quillmark"; }

private:
    TempFolder mDir;
    bool mPlaced = false;
};

// A CR3 at `path` from the fixture tool, with `options`.
bool MakeCr3(const std::string& path, std::vector<std::string> options) {
    options.insert(options.begin(), {CR2_FIXTURE, "--format", "cr3"});
    options.push_back(path);
    std::vector<char*> argv;
    for (std::string& o : options) argv.push_back(o.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int status = -1;
    const bool ran = posix_spawn(&child, CR2_FIXTURE, &actions, nullptr, argv.data(), environ) == 0 &&
                     waitpid(child, &status, 0) == child;
    posix_spawn_file_actions_destroy(&actions);
    return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0 && PathExists(path);
}

// A start of the window program over a, b and c (copies of the CR3s given),
// converted one at a time into a save folder, `environment` added.
class DecodingRun {
public:
    DecodingRun(const std::string& program, const std::vector<std::string>& cr3s,
                const std::vector<std::string>& environment, int errorOutput = -1) {
        const std::string runtime = mDir.folder("runtime");
        chmod(runtime.c_str(), 0700);
        mDir.folder("out");
        {
            UserDefaults settings(mDir.folder("config/zandrith") + "/zandrith.conf");
            settings.setInteger(settings::kSaveToLocation, 2);
            settings.setString(settings::kSaveToFolderPath, saveFolder());
            settings.setBool(settings::kBatchImagesOneByOne, true);
        }
        std::vector<std::string> args = {program};
        const char* names[] = {"a.CR3", "b.CR3", "c.CR3"};
        for (size_t i = 0; i < cr3s.size() && i < std::size(names); ++i) {
            const std::string input = mDir.folder("in") + "/" + names[i];
            std::error_code error;
            std::filesystem::copy_file(cr3s[i], input, error);
            args.push_back(input);
        }
        std::vector<std::string> settings = {"XDG_RUNTIME_DIR=" + runtime, "XDG_CONFIG_HOME=" + (mDir / "config")};
        settings.insert(settings.end(), environment.begin(), environment.end());
        const std::vector<std::string> env = EnvironmentWith({"ZANDRITH_STAND_IN"}, settings);
        std::vector<char*> argv, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int err = errorOutput >= 0
                            ? dup(errorOutput)
                            : open((mDir / "err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        mRun.pid = fork();
        if (mRun.pid == 0) {
            for (int signal : {SIGHUP, SIGINT, SIGTERM}) ::signal(signal, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(err, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(err);
    }
    DecodingRun(const DecodingRun&) = delete;
    DecodingRun& operator=(const DecodingRun&) = delete;

    pid_t pid() const { return mRun.pid; }
    std::string err() const { return FileText(mDir / "err"); }
    std::string socket() const { return mDir / "runtime/zandrith/quillmark.socket"; }
    std::string saveFolder() const { return mDir / "out"; }
    std::set<std::string> saved() const {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(saveFolder(), error))
            names.insert(entry.path().filename().string());
        return names;
    }
    bool ended() { return mRun.ended(); }
    // Its wait status once it ended within `seconds`, else -1 (and killed).
    int waitEnd(int seconds) { return mRun.waitEnd(seconds); }
    // The decoder's process the window runs, and the child it started
    // (`withChild`), once there.
    bool decoding(ProcessSeen* decoder, ProcessSeen* child, bool withChild) {
        const std::vector<ProcessSeen> all = Processes();
        for (const ProcessSeen& d : all) {
            // Its name once it runs the decoder's program, not while it is
            // still the window's fork.
            if (d.parent != mRun.pid || d.name != "zandrith-cr3-de" || d.state == 'Z') continue;
            *decoder = d;
            if (!withChild) return true;
            for (const ProcessSeen& c : all)
                if (c.parent == d.pid && c.state != 'Z') {
                    *child = c;
                    return true;
                }
        }
        return false;
    }

private:
    TempFolder mDir;
    // Last: the child goes before its folder.
    ChildRun mRun;
};

// What the window said of the files a stop ended while a decoded: a
// canceled, b and c counted as not converted, nothing converted.
void CheckDecodingEnded(const std::string& said, const std::set<std::string>& saved, const std::string& when) {
    Check(Occurrences(said, kStopNotice) == 1, "the stop is said once" + when + ": " + said);
    // After the notice, though the cancel may end it before the stop is
    // taken on the main loop.
    Check(Occurrences(said, "a.CR3: Canceled.") == 1 && said.find("a.CR3: Canceled.") > said.find(kStopNotice),
          "the file decoding is canceled, said after the stop" + when + ": " + said);
    Check(Occurrences(said, "Canceled: 2 queued files were not converted.") == 1 &&
              said.find("b.CR3") == std::string::npos && said.find("c.CR3") == std::string::npos,
          "the queued files are counted as not converted" + when + ": " + said);
    Check(saved.empty() && said.find("Success") == std::string::npos,
          "nothing is converted, no temporary DNG left" + when + ":" + Listed(saved));
}

// A stop while a CR3 decodes: a, of three CR3s, in the decoder's process
// (the stand-in, which has started a child of its own), b and c queued
// behind it. The stop kills the decoder and what it started before the
// window ends. A second SIGINT comes while the window is held by a full
// standard error, after the first stop's cancel, which waits on no output,
// has killed them.
void StopDecodingCell(const StandInBeside& beside, const std::string& cr3, const StopKind& stop) {
    const std::string when = std::string(" (decoding a CR3, ") + stop.name + ")";
    std::unique_ptr<BlockedOutput> blocked;
    if (stop.secondInterrupt) blocked = std::make_unique<BlockedOutput>();
    DecodingRun run(beside.program(), {cr3, cr3, cr3}, {"ZANDRITH_STAND_IN=sleep-child"},
                    blocked ? blocked->writer() : -1);
    const auto err = [&] { return blocked ? std::string() : run.err(); };
    ProcessSeen decoder, child;
    if (!Check(PollUntil([&] { return run.decoding(&decoder, &child, true) || run.ended(); }, 60) && !run.ended(),
               "a.CR3 decodes, the decoder's child started" + when + ": " + err()))
        return;
    Check(PathExists(run.socket()), "the window listens" + when);
    kill(run.pid(), stop.signal);
    const auto decoderGone = [&] { return !StillRunning(decoder) && !StillRunning(child); };
    if (stop.secondInterrupt) {
        Check(PollUntil([&] { return decoderGone() || run.ended(); }, 10) && !run.ended(),
              "the stop kills the decoder and its child, standard error full" + when + ":" + LeftOf(decoder));
        const pid_t sender = fork();
        if (sender == 0) {
            kill(run.pid(), SIGINT);
            _exit(0);
        }
        waitpid(sender, nullptr, 0);
        const int status = run.waitEnd(20);
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 130,
              "a second SIGINT ends it at once with status 130" + when + ": " + std::to_string(status));
        blocked->drain();
    } else {
        const int status = run.waitEnd(20);
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "the window ends with status 0" + when + ": " + std::to_string(status) + "\n" + run.err());
        CheckDecodingEnded(run.err(), run.saved(), when);
    }
    Check(decoderGone() && LeftOf(decoder).empty(),
          "no process of the decoder's is left once the window has ended" + when + ":" + LeftOf(decoder) +
              (StillRunning(child) ? " child " + std::to_string(child.pid) : ""));
    Check(!HoldsTemporaryFile(run.saved()), "no temporary DNG is left" + when + ":" + Listed(run.saved()));
    Check(!PathExists(run.socket()), "the single-instance socket is removed" + when);
}

// SIGTERM while the real decoder decodes a large CR3.
void StopRealDecodeCell(const std::string& large, const std::string& small) {
    const std::string when = " (the real decoder decoding a large CR3, SIGTERM)";
    DecodingRun run(QUILLMARK_PROGRAM, {large, small, small}, {});
    ProcessSeen decoder, none;
    if (!Check(PollUntil([&] { return run.decoding(&decoder, &none, false) || run.ended(); }, 60) && !run.ended(),
               "a.CR3 decodes" + when + ": " + run.err()))
        return;
    kill(run.pid(), SIGTERM);
    Check(StillRunning(decoder), "the stop meets the decoder decoding" + when);
    const int status = run.waitEnd(20);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the window ends with status 0" + when + ": " + std::to_string(status) + "\n" + run.err());
    CheckDecodingEnded(run.err(), run.saved(), when);
    Check(!StillRunning(decoder) && LeftOf(decoder).empty(),
          "no process of the decoder's is left once the window has ended" + when + ":" + LeftOf(decoder));
    Check(!PathExists(run.socket()), "the single-instance socket is removed" + when);
}

void StopDecoding() {
    TempFolder dir;
    const std::string small = dir / "small.CR3", large = dir / "large.CR3";
    if (!Check(MakeCr3(small, {"--body", "EOS R", "--width", "960", "--height", "640"}), "a small CR3 is made")) return;
    const StandInBeside beside;
    if (!Check(beside.placed(), "the window is placed with the stand-in decoder beside it")) return;
    for (const StopKind& stop : kStops) StopDecodingCell(beside, small, stop);
    if (Check(MakeCr3(large, {"--body", "EOS R5", "--iso", "800", "--repeat-width", "8352", "--repeat-height", "5586",
                              "--tile-width", "4176"}),
              "a large CR3 is made"))
        StopRealDecodeCell(large, small);
}

// ---- A second SIGINT ends it at once ------------------------------------------

// Standard error a pipe read to its end, and when the end came.
class TimedOutput {
public:
    TimedOutput() {
        if (pipe2(mFds, O_CLOEXEC) != 0) return;
        mReader = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = read(mFds[0], buffer, sizeof buffer)) > 0;) {
                std::lock_guard<std::mutex> lock(mLock);
                mText.append(buffer, size_t(n));
            }
            std::lock_guard<std::mutex> lock(mLock);
            mEnd = std::chrono::steady_clock::now();
        });
    }
    ~TimedOutput() {
        if (mFds[1] >= 0) close(mFds[1]);
        if (mReader.joinable()) mReader.join();
        if (mFds[0] >= 0) close(mFds[0]);
    }
    TimedOutput(const TimedOutput&) = delete;
    TimedOutput& operator=(const TimedOutput&) = delete;
    // The writer's end, for the run; here closed once the run has its own.
    int writer() const { return mFds[1]; }
    void given() {
        close(mFds[1]);
        mFds[1] = -1;
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mLock);
        return mText;
    }
    // When the run's last writer went, once it has (within `seconds`).
    std::optional<std::chrono::steady_clock::time_point> end(int seconds) {
        PollUntil([&] { return ended(); }, seconds);
        std::lock_guard<std::mutex> lock(mLock);
        return mEnd;
    }

private:
    bool ended() {
        std::lock_guard<std::mutex> lock(mLock);
        return mEnd.has_value();
    }
    int mFds[2] = {-1, -1};
    std::mutex mLock;
    std::string mText;
    std::optional<std::chrono::steady_clock::time_point> mEnd;
    std::thread mReader;
};

long long MsSince(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Every process a run left to this one (a subreaper) ends by itself within
// seconds; those still running then are named and killed.
std::string LeftRunning() {
    std::string left;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended < 0) return left;  // no child any more
        if (ended > 0) continue;
        if (std::chrono::steady_clock::now() > giveUp) break;
        usleep(2000);
    }
    for (const auto& task : std::filesystem::directory_iterator("/proc")) {
        const std::string name = task.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        std::istringstream rest(close == std::string::npos ? std::string() : line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != getpid()) continue;
        left += " " + name + " (" + line.substr(0, close + 1) + ")";
        kill(pid_t(std::stol(name)), SIGKILL);
        waitpid(pid_t(std::stol(name)), nullptr, 0);
    }
    return left;
}

// A second SIGINT from another process, once the first stop is under way:
// the window ends within 100 ms, with status 130, however much memory its
// conversion holds (1.5 GiB here: the kernel takes about 130 ms a GiB to
// free it, which the end must not wait for), standard error's reader sees
// its end as soon, and no temporary file is left: not the DNG being
// written, nor the settings file the stop was saving. What is freed after
// the end is freed by itself: no process of the run's is left running.
void StopAtOnce() {
    // The run's orphans become this process's children.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct Case {
        const char* name;
        bool duringSettingsSave;  // else while the first DNG is written
        int ballastMib;
    };
    constexpr long long kBoundMs = 100;
    for (const Case& c :
         {Case{"while a large DNG is written", false, 1536}, Case{"while the stop saves the settings", true, 0}}) {
        const std::string when = std::string(" (") + c.name + ")";
        TimedOutput err;
        HeldSaveStart start;
        start.errorOutput = err.writer();
        start.holdSettings = c.duringSettingsSave;
        start.ballastMib = c.ballastMib;
        HeldSave run(start);
        err.given();
        if (!Check(PollUntil([&] { return run.saving() || run.ended(); }, 30) && !run.ended(),
                   "the first DNG is being saved" + when + ": " + err.text()))
            continue;
        kill(run.pid(), SIGINT);
        if (!Check(PollUntil([&] { return err.text().find(kStopNotice) != std::string::npos || run.ended(); }, 20) &&
                       !run.ended(),
                   "the stop is taken" + when + ": " + err.text()))
            continue;
        const std::string settingsHeld = run.state() + "/settings-held";
        if (c.duringSettingsSave) {
            run.release();  // the save under way finishes, then the window closes
            // Its name is in it once it is written whole.
            if (!Check(PollUntil([&] { return !FileText(settingsHeld).empty() || run.ended(); }, 20) && !run.ended(),
                       "the stop saves the settings" + when + ": " + err.text()))
                continue;
            Check(PathExists(FileText(settingsHeld)), "the settings' temporary file is being written" + when);
        }
        const auto sent = std::chrono::steady_clock::now();
        SendFromAnother(run.pid(), SIGINT);
        const int status = run.waitEnd(20);
        const auto ended = std::chrono::steady_clock::now();
        const std::optional<std::chrono::steady_clock::time_point> eof = err.end(20);
        run.release();
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 130,
              "a second SIGINT ends it with status 130" + when + ": " + std::to_string(status));
        Check(MsSince(sent, ended) < kBoundMs, "it ends within " + std::to_string(kBoundMs) + " ms" + when + ": " +
                                                   std::to_string(MsSince(sent, ended)) + " ms");
        Check(eof && MsSince(sent, *eof) < kBoundMs,
              "standard error's reader sees its end as soon" + when + ": " +
                  (eof ? std::to_string(MsSince(sent, *eof)) + " ms" : std::string("not within 20 s")));
        Check(!HoldsTemporaryFile(run.saved()), "no temporary DNG is left" + when + ":" + Listed(run.saved()));
        std::set<std::string> settingsFolder;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(run.state() + "/config/zandrith", error))
            settingsFolder.insert(entry.path().filename().string());
        Check(settingsFolder == std::set<std::string>{"zandrith.conf", "zandrith.conf.lock"},
              "no temporary settings file is left" + when + ":" + Listed(settingsFolder));
        UserDefaults settings(run.state() + "/config/zandrith/zandrith.conf");
        Check(settings.problem().empty() && settings.stringForKey(settings::kSaveToFolderPath) == run.saveFolder(),
              "the settings file is whole" + when + ": " + settings.problem());
        Check(!PathExists(run.socket()), "the single-instance socket is removed" + when);
        const std::string left = LeftRunning();
        Check(left.empty(), "no process of the run's is left running" + when + ":" + left);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string named = "desktop_window";
    for (int i = 1; i < argc; ++i) named += std::string(" ") + argv[i];
    fatal_signal_report::Install(named);
    if (argc == 4 && std::string(argv[1]) == "first-alert") {
        std::unique_ptr<X11Probe> probe = X11Probe::Open();
        if (!probe) return 1;
        gProbe = probe.get();
        gOutput = argv[2];
        gSuffix = argv[3];
        wxApp::SetInstance(new FirstAlertApp());
        char name[] = "desktop_window";
        char* toolkitArgv[] = {name, nullptr};
        int toolkitArgc = 1;
        return wxEntry(toolkitArgc, toolkitArgv) == 0 && gFailures == 0 ? 0 : 1;
    }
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
    if (scenario == "nodisplay") {
        NoDisplay();
        if (gFailures == 0) std::printf("desktop window nodisplay: passed\n");
        return gFailures == 0 ? 0 : 1;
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

    const std::map<std::string, void (*)()> scenarios = {{"restart", Restart},
                                                         {"drop", Drop},
                                                         {"log", LogForward},
                                                         {"plugin", Plugin},
                                                         {"openwith", OpenWith},
                                                         {"help", HelpLinks},
                                                         {"refuse", Refuse},
                                                         {"cancel", CancelCount},
                                                         {"second", SecondStartSeen},
                                                         {"dock", DockProgressOnTheBus},
                                                         {"logend", LogEnd},
                                                         {"small", SmallScreen},
                                                         {"sequence", SequenceField},
                                                         {"names", NameFields},
                                                         {"logreopen", LogReopened},
                                                         {"arguments", RefuseArguments},
                                                         {"relative", RelativeNames},
                                                         {"answers", AlertAnswers},
                                                         {"alerts", AlertsAlone},
                                                         {"longalert", LongAlertAlone},
                                                         {"shortest", ShortestScreen},
                                                         {"stop", StopWhileSaving},
                                                         {"stopasking", StopWhileAsking},
                                                         {"stopignored", StopIgnoredAtStart},
                                                         {"stopstarting", StopStarting},
                                                         {"stopsaving", StopSaving},
                                                         {"stopcanceling", StopCanceling},
                                                         {"stopquestions", StopAsking},
                                                         {"stopchoosers", StopChoosing},
                                                         {"stophandover", StopHandedOver},
                                                         {"stopretrying", StopRetrying},
                                                         {"stoplate", StopLate},
                                                         {"stoptwice", StopTwice},
                                                         {"stopfirstline", StopAtTheFirstLine},
                                                         {"stopplace", StopBeforePlaced},
                                                         {"stopdecoding", StopDecoding},
                                                         {"stopatonce", StopAtOnce}};
    const auto found = scenarios.find(scenario);
    if (found == scenarios.end()) {
        std::fprintf(
            stderr,
            "usage: desktop_window "
            "restart|drop|log|plugin|openwith|help|refuse|answers|alerts|longalert|shortest|arguments|relative|cancel|"
            "second|"
            "logend|logreopen|small|sequence|stop|stopasking|stopignored|stopstarting|stopsaving|stopcanceling|"
            "stopquestions|"
            "stopchoosers|stophandover|stopretrying|stoplate|stoptwice|stopfirstline|stopplace|stopdecoding|dock|"
            "nodisplay "
            "[--wm PROGRAM] [OUTPUT-FOLDER]\n");
        return 2;
    }
    {
        // Every window of the program keeps the toolkit quiet.
        ToolkitComplaints complaints;
        found->second();
    }
    if (gFailures == 0) std::printf("desktop window %s%s: passed\n", scenario.c_str(), gSuffix.c_str());
    return gFailures == 0 ? 0 : 1;
}
