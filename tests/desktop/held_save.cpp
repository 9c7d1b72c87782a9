// The window program with scripted stages, one file at a time, the first
// file's DNG held half-written in the save folder until the test lets it
// go, so that a stop always finds a save in progress:
//
//   held_save STATE FILE...
//
// The settings are STATE/config's, the DNGs go to STATE/out. "STATE/saving"
// appears once the first file's temporary DNG holds its first bytes; the
// save goes on once "STATE/release" exists (or after 60 s, a hang guard),
// "STATE/dropped" appearing meanwhile once a cancel has dropped the files
// queued behind it.
// The single-instance socket is under $XDG_RUNTIME_DIR, as the program's.
// Alerts are named on standard error and answered with their first button;
// with HELD_SAVE_DIALOGS set they are shown, "STATE/dialog" appearing once
// one is open, and their answer ("alert answered: N", 0 for none) said.
// HELD_SAVE_ACT names what the window does once the first save has begun:
// "open" (File > Open's chooser), "folder" (the save folder's chooser),
// "application" (the "Select Application" chooser) or "quit" (Quit, which
// asks); "STATE/dialog" appears once any dialog, the toolkit's own choosers
// included, is open. With HELD_SAVE_NO_RELAY set no thread of its own takes
// the stop: the main loop alone cancels. With HELD_SAVE_HOLD_STOP set the
// main thread, as it takes a stop, makes "STATE/stopping" and waits for
// "STATE/stop" (60 s at most) before doing anything of it. With
// HELD_SAVE_OPEN_AT_STOP naming a file, the main thread instead, as it takes
// a stop, waits for the stop's own thread to drop the queued files, lets the
// first save finish and opens that file, then waits until
// its conversion has begun or the closed queue has refused it. With
// HELD_SAVE_OPEN_AFTER_STOP set, File > Open is chosen as the main thread
// takes a stop, its event handled after the stop. With HELD_SAVE_STOP_AT_END
// set it sends itself SIGTERM as it ends, once the application core is gone,
// and waits while the stop's own thread ("zandrith-stop") is still there.
// With HELD_SAVE_CANCEL_DECODING set the first file's decode waits for a
// cancel and ends canceled ("STATE/decoding" appears once it waits); the
// stop's own thread, once it has canceled, waits until that file's closing
// line has reached the window's log, and the main thread, as it takes the
// stop, drains the main queue until then and until that thread has ended:
// the line always reaches the main loop before the stop does.
// With HELD_SAVE_RETRY set the files run two at once: the first file ("a")
// runs out of memory beside the one being saved ("b", held as above) and
// is to be tried again alone; its worker makes "STATE/retrying" and waits
// until it is cancelled (60 s at most): with "before", before the file is
// queued again, with "queued", once it is queued again.
// With HELD_SAVE_HOLD_END set the program, as it ends once its core is
// gone (its thread of listening ended, the socket still there), makes
// "STATE/ending" and waits for "STATE/end" (60 s at most).
// With HELD_SAVE_HOLD_CLOSED set, what HELD_SAVE_ACT asks is done from a
// timer, as a menu's choice is, not from the main loop's queue of calls;
// once its dialog has returned, "STATE/closed" appears and it waits for
// "STATE/second" (60 s at most), then a while longer, so that the window's
// look for stops is due when the main loop turns again.
// With HELD_SAVE_HOLD_SETTINGS set, the first settings save after a stop is
// taken is held between its sync and its rename ("STATE/settings-held" then
// names its temporary file) for 60 s at most. With HELD_SAVE_BALLAST_MIB=N
// the first save holds N MiB of memory, every page of it written, as a
// large conversion's buffers are, from before "STATE/saving" appears.
// Ends with the program's status.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/modalhook.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/job_processor_testing.h"
#include "app/settings_keys.h"
#include "app/stop_signals.h"
#include "desktop/alert_dialog.h"
#include "desktop/log_window.h"
#include "desktop/main_window.h"
#include "desktop/quillmark_app.h"
#include "dng/dng_output_file.h"
#include "platform/os/user_defaults_testing.h"
#include "tests/app/app_harness.h"
#include "tests/app/scripted_engine.h"

namespace {
bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Says, from the dialog's own loop, that a dialog is open.
class DialogSeen : public wxModalDialogHook {
public:
    explicit DialogSeen(std::string state) : mState(std::move(state)) { Register(); }
    ~DialogSeen() override { Unregister(); }
    DialogSeen(const DialogSeen&) = delete;
    DialogSeen& operator=(const DialogSeen&) = delete;

private:
    int Enter(wxDialog* dialog) override {
        const std::string title = dialog->GetTitle().utf8_string();
        std::fprintf(stderr, "dialog: %s\n", title.c_str());
        std::fflush(stderr);
        wxTheApp->CallAfter([state = mState, title] { std::ofstream(state + "/dialog") << title; });
        return wxID_NONE;
    }
    std::string mState;
};

// Whether a thread of this process is the stop's own.
bool StopThreadRuns() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "zandrith-stop") return true;
    }
    return false;
}

// Whether the window's log holds a file's "Canceled." line.
bool LogHoldsCanceled(QuillmarkApp& app) {
    if (!app.logWindow()) return false;
    for (const LogEntry& entry : app.logWindow()->model().entries())
        if (entry.text.find(".CR2: Canceled.") != std::string::npos) return true;
    return false;
}

// Waits until `done` holds, 60 s at most (a hang guard).
void Await(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// HELD_SAVE_RETRY's worker, held where the file to be tried again alone is.
struct RetryHold {
    std::string state;
    bool queued = false;  // held once queued again, else before
};
thread_local const Operation* tRetrying = nullptr;

void HoldRetry(const RetryHold& hold, const Operation& worker) {
    std::ofstream(hold.state + "/retrying") << "x";
    Await([&] { return worker.isCancelled(); });
}

// What HELD_SAVE_ACT asks of the window.
void Act(QuillmarkApp& app, const std::string& act) {
    KVPMainWindow* window = app.mainWindow();
    if (!window) return;
    if (act == "quit") {
        app.requestQuit();
    } else if (act == "open") {
        wxCommandEvent open(wxEVT_MENU, wxID_OPEN);
        window->GetEventHandler()->ProcessEvent(open);
    } else if (act == "folder" || act == "application") {
        wxButton* button = act == "folder" ? window->selectSaveToFolderButton : window->selectOpenWithAppButton;
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(click);
    }
}

// Act from a timer's event; held once its dialog has returned.
void ActFromTimer(std::atomic<QuillmarkApp*>& shown, const std::string& act, const std::string& state) {
    auto* timer = new wxTimer();
    timer->Bind(wxEVT_TIMER, [&shown, act, state, timer](wxTimerEvent&) {
        if (QuillmarkApp* app = shown.load()) Act(*app, act);
        std::ofstream(state + "/closed") << "x";
        Await([&] { return Exists(state + "/second"); });
        // Past the window's next look for stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        wxTheApp->CallAfter([timer] { delete timer; });
    });
    timer->StartOnce(1);
}
}  // namespace

int main(int argc, char** argv) {
    TakeStopsFromStart();
    if (argc < 2) {
        std::fputs("usage: held_save STATE FILE...\n", stderr);
        return 2;
    }
    const std::string state = argv[1];
    const std::string release = state + "/release";
    setenv("XDG_CONFIG_HOME", (state + "/config").c_str(), 1);
    {
        UserDefaults settings(UserDefaults::StandardPath());
        settings.setInteger(settings::kSaveToLocation, 2);
        settings.setString(settings::kSaveToFolderPath, state + "/out");
        settings.setBool(settings::kBatchImagesOneByOne, std::getenv("HELD_SAVE_RETRY") == nullptr);
    }
    mkdir((state + "/out").c_str(), 0700);

    ScriptedEngine engine;
    // The file each worker thread loaded last (a plain array: a worker may
    // outlive main's return).
    static thread_local char input[256];
    engine.script().hook = [](const std::string& stage, const std::string& name) {
        if (stage == "LoadRawImage") std::snprintf(input, sizeof input, "%s", name.c_str());
    };
    EngineSeam seam = engine.seam();
    std::atomic<bool> first{true};
    const char* actEnv = std::getenv("HELD_SAVE_ACT");
    const std::string act = actEnv ? actEnv : "";
    std::atomic<QuillmarkApp*> shown{nullptr};
    // Conversions begun, and the first save committed.
    std::atomic<int> begun{0};
    std::atomic<bool> firstSaved{false};
    const bool cancelDecoding = std::getenv("HELD_SAVE_CANCEL_DECODING") != nullptr;
    std::atomic<bool> firstDecode{true};
    const char* retryEnv = std::getenv("HELD_SAVE_RETRY");
    const RetryHold retry{state, retryEnv && std::string(retryEnv) == "queued"};
    std::atomic<bool> firstTry{true};
    seam.DemosaicRawImage = [real = seam.DemosaicRawImage, &begun, &firstDecode, &firstTry, cancelDecoding, retryEnv,
                             state](RawImageContext& c, int32_t method) -> StatusCode {
        begun += 1;
        // a, beside b's save: its first try wants memory.
        if (retryEnv && std::string(input) == "a.CR2" && firstTry.exchange(false)) {
            Await([&] { return Exists(state + "/saving"); });
            return kStatusOutOfMemory;
        }
        if (cancelDecoding && firstDecode.exchange(false)) {
            std::ofstream(state + "/decoding") << "x";
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (c.mContinue && c.mContinue->load() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return kStatusCanceled;
        }
        return real(c, method);
    };
    const uint64_t files = uint64_t(argc - 2);
    const bool holdClosed = std::getenv("HELD_SAVE_HOLD_CLOSED") != nullptr;
    const char* ballastEnv = std::getenv("HELD_SAVE_BALLAST_MIB");
    const size_t ballastBytes = size_t(ballastEnv ? std::strtoul(ballastEnv, nullptr, 10) : 0) << 20;
    seam.BuildAndWriteDng = [&first, &shown, &firstSaved, act, holdClosed, files, state, release, ballastBytes](
                                const wxString&, wxString& output, RawImageContext&, int32_t, int32_t, int32_t, bool,
                                bool, bool, int32_t, int32_t, int32_t, bool, bool, bool, int32_t, int32_t,
                                bool overwrite) -> StatusCode {
        DngOutputFile file;
        if (const StatusCode created = file.Create(output.utf8_string(), overwrite)) return created;
        static const char kStart[] = "II*\0 the first bytes of a DNG";
        file.Stream().Put(kStart, sizeof kStart);
        file.Stream().Flush();
        // Kept to the end: a stop's exit finds it.
        static std::vector<char> ballast;
        if (ballastBytes && ballast.empty()) ballast.assign(ballastBytes, 1);
        if (first.exchange(false)) {
            if (!act.empty() && holdClosed)
                wxTheApp->CallAfter([&shown, act, state] { ActFromTimer(shown, act, state); });
            else if (!act.empty())
                wxTheApp->CallAfter([&shown, act] {
                    if (QuillmarkApp* app = shown.load()) Act(*app, act);
                });
            std::ofstream(state + "/saving") << file.TemporaryPath();
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // "STATE/dropped" once a cancel has dropped the queued files.
            bool dropped = false;
            while (!Exists(release) && std::chrono::steady_clock::now() < giveUp) {
                QuillmarkApp* app = shown.load();
                // Every file given queued (or refused by a closed queue),
                // and all but this one gone.
                if (!dropped && app && app->appDelegate().jobsQueuedInTotal() >= files &&
                    app->appDelegate().jobsInHand() <= 1) {
                    dropped = true;
                    std::ofstream(state + "/dropped") << "x";
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        std::string placed;
        const StatusCode committed = file.Commit(placed);
        if (committed == 0) output = wxString::FromUTF8(placed);
        firstSaved.store(true);
        return committed;
    };
    QuietWorkerPlatform quiet;
    WorkerPlatform platform = quiet.platform();
    JobProcessorSeam retrySeam;
    retrySeam.context = const_cast<RetryHold*>(&retry);
    retrySeam.beforeQueuedAgain = [](void* context, const Operation& worker) {
        const RetryHold& hold = *static_cast<const RetryHold*>(context);
        if (hold.queued)
            tRetrying = &worker;
        else
            HoldRetry(hold, worker);
    };
    if (retryEnv) {
        SetJobProcessorSeamForTesting(&retrySeam);
        platform.releasePowerAssertion = [release = platform.releasePowerAssertion, &retry](uint32_t id) {
            if (const Operation* worker = tRetrying) {
                tRetrying = nullptr;
                HoldRetry(retry, *worker);
            }
            if (release) release(id);
        };
    }
    QuillmarkConfig config;
    config.services.engine = &seam;
    config.services.workerPlatform = &platform;
    config.services.physicalCoreCount = [] { return 2; };
    config.services.runLimits = [] { return RunLimits(); };
    config.services.libraries = NoLibraries();
    const bool dialogs = std::getenv("HELD_SAVE_DIALOGS") != nullptr;
    config.presenter = [dialogs, state](const AlertSheet& alert) {
        std::fprintf(stderr, "alert: %s %s\n", alert.title.c_str(), alert.message.c_str());
        std::fflush(stderr);
        if (!dialogs) return kAlertFirstButtonReturn;
        // Said from the dialog's own loop, so that a stop finds it open.
        wxTheApp->CallAfter([state, title = alert.title] { std::ofstream(state + "/dialog") << title; });
        const int32_t answer = ShowAlertDialog(wxTheApp->GetTopWindow(), alert);
        std::fprintf(stderr, "alert answered: %d\n", int(answer));
        std::fflush(stderr);
        return answer;
    };
    config.started = [&shown](QuillmarkApp& app) { shown.store(&app); };
    config.stopRelay = std::getenv("HELD_SAVE_NO_RELAY") == nullptr;
    if (const char* late = std::getenv("HELD_SAVE_OPEN_AT_STOP"))
        config.stopping = [&shown, &begun, &firstSaved, release, path = std::string(late)] {
            AppDelegate& app = shown.load()->appDelegate();
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // The stop's own thread has dropped the queued files.
            while (app.jobsInHand() > 1 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::ofstream(release) << "x";
            while (!firstSaved.load() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const int before = begun.load();
            app.applicationOpenOnMain({wxString::FromUTF8(path)});
            while (begun.load() == before && app.jobsRefusedClosed() == 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
    if (std::getenv("HELD_SAVE_OPEN_AFTER_STOP"))
        config.stopping = [&shown] {
            wxCommandEvent open(wxEVT_MENU, wxID_OPEN);
            if (KVPMainWindow* window = shown.load()->mainWindow()) window->GetEventHandler()->AddPendingEvent(open);
        };
    if (std::getenv("HELD_SAVE_STOP_AT_END"))
        config.ended = [] {
            kill(getpid(), SIGTERM);
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (StopThreadRuns() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
    if (std::getenv("HELD_SAVE_HOLD_END"))
        config.ended = [state] {
            std::ofstream(state + "/ending") << "x";
            Await([&] { return Exists(state + "/end"); });
        };
    if (std::getenv("HELD_SAVE_HOLD_STOP"))
        config.stopping = [state] {
            std::ofstream(state + "/stopping") << "x";
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!Exists(state + "/stop") && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
    // Set on the main thread once the canceled file's line is in the log.
    std::atomic<bool> canceledLogged{false};
    if (cancelDecoding) {
        config.relayCanceled = [&canceledLogged] {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!canceledLogged.load() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        config.stopping = [&shown, &canceledLogged] {
            QuillmarkApp& app = *shown.load();
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < giveUp) {
                app.appDelegate().mainQueue().Drain();
                if (LogHoldsCanceled(app)) canceledLogged.store(true);
                if (canceledLogged.load() && !StopThreadRuns()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        };
    }
    // Held once the stop is taken: the first settings save after it is the
    // stop's own.
    UserDefaultsSeam settingsHold;
    settingsHold.context = const_cast<std::string*>(&state);
    settingsHold.beforeRename = [](void* context, const std::string& temporary) {
        static std::atomic<bool> once{false};
        if (once.exchange(true)) return;
        const std::string& at = *static_cast<const std::string*>(context);
        std::ofstream(at + "/settings-held") << temporary;
        std::this_thread::sleep_for(std::chrono::seconds(60));
    };
    if (std::getenv("HELD_SAVE_HOLD_SETTINGS"))
        config.stopping = [before = config.stopping, &settingsHold] {
            SetUserDefaultsSeamForTesting(&settingsHold);
            if (before) before();
        };
    std::unique_ptr<DialogSeen> seen;
    if (!act.empty()) seen = std::make_unique<DialogSeen>(state);
    std::vector<char*> args = {argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    const int status = QuillmarkMain(int(args.size()) - 1, args.data(), std::move(config));
    SetJobProcessorSeamForTesting(nullptr);
    std::fflush(stderr);
    return status;
}
