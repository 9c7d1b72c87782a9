#include "desktop/quillmark_app.h"

#include <dlfcn.h>
#include <wx/dialog.h>
#include <wx/log.h>
#include <wx/modalhook.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/job_processor.h"
#include "app/open_panel_list.h"
#include "app/stop_signals.h"
#include "desktop/desktop_identity.h"
#include "desktop/main_queue_bridge.h"
#include "desktop/single_instance.h"
#include "desktop/window_models.h"
#include "platform/os/shown_name.h"
#include "platform/xmp/xmp_error.h"

namespace {
int gExitStatus = 0;

// The files and folders a start was given, as the bytes of its command line
// (a name need not be UTF-8) made absolute where this process is, so that a
// running window it hands them to never takes them from its own folder; a
// first "--" ends the options, and any later one is a name.
std::vector<std::string> ChosenArguments(int argc, char** argv) {
    std::vector<std::string> paths;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        if (!optionsEnded && std::strcmp(argv[i], "--") == 0) {
            optionsEnded = true;
            continue;
        }
        paths.push_back(AbsolutePath(argv[i]));
    }
    return paths;
}

// How often the main loop looks for a stop.
constexpr int kStopCheckMs = 100;
}  // namespace

// Every modal dialog shown, the alerts', the choosers' and the toolkit's own
// (the file and folder choosers are no top-level windows of wx's): a stop
// closes each unanswered, and once closed none is shown again.
class OpenDialogs : public wxModalDialogHook {
public:
    OpenDialogs() { Register(); }
    ~OpenDialogs() override { Unregister(); }
    OpenDialogs(const OpenDialogs&) = delete;
    OpenDialogs& operator=(const OpenDialogs&) = delete;

    // Ends the open ones with no answer; true while one is still open.
    bool closeAll() {
        mClosed = true;
        for (wxDialog* dialog : mOpen)
            if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
        return !mOpen.empty();
    }

private:
    int Enter(wxDialog* dialog) override {
        if (mClosed) return wxID_CANCEL;
        mOpen.push_back(dialog);
        return wxID_NONE;
    }
    void Exit(wxDialog* dialog) override { std::erase(mOpen, dialog); }

    std::vector<wxDialog*> mOpen;
    bool mClosed = false;
};

QuillmarkApp::QuillmarkApp(QuillmarkConfig config, std::vector<std::string> arguments)
    : mConfig(std::move(config)),
      mArguments(std::move(arguments)),
      mAlerts([](std::function<void()> block) { wxTheApp->CallAfter(std::move(block)); }, AlertQueue::Presenter()),
      mQuitPolicy(*this, mAlerts),
      mInterrupts(std::make_unique<InterruptWatch>(false)),
      mDialogs(std::make_unique<OpenDialogs>()) {
    if (mConfig.presenter)
        mAlerts.setPresenter(mConfig.presenter);
    else
        mAlerts.setPresenter([this](const AlertSheet& alert) { return ShowAlertDialog(mMainWindow, alert); });
}

QuillmarkApp::~QuillmarkApp() = default;

int QuillmarkApp::ExitStatus() { return gExitStatus; }

void QuillmarkApp::fatalAlert(const AlertSheet& alert) {
    gExitStatus = 1;
    // Application-modal, not through the queue: nothing else runs first.
    if (mConfig.presenter)
        mConfig.presenter(alert);
    else
        ShowAlertDialog(nullptr, alert);
}

bool QuillmarkApp::Initialize(int& argc, wxChar** argv) {
    bool started = false;
    {
        // wx would show the toolkit's failure in a message box, on the
        // display that could not be opened: the toolkit ends the process
        // with a trap there.
        wxLogNull quiet;
        // Before the display opens, which takes the names then.
        SetDesktopIdentity();
        started = wxApp::Initialize(argc, argv);
    }
    if (started) return true;
    gExitStatus = 1;
    using DefaultDisplay = void* (*)();
    const auto defaultDisplay = reinterpret_cast<DefaultDisplay>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
    if (defaultDisplay && defaultDisplay()) {
        std::fprintf(stderr, "zandrith-quillmark: the window toolkit could not start\n");
        return false;
    }
    gExitStatus = kExitNoDisplay;
    const char* display = std::getenv("DISPLAY");
    std::string tried = !display    ? "DISPLAY is not set"
                        : !*display ? "DISPLAY is empty"
                                    : "DISPLAY=\"" + ShownName(display) + "\"";
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) tried += ", WAYLAND_DISPLAY=\"" + ShownName(wayland) + "\"";
    std::fprintf(stderr, "zandrith-quillmark: the display could not be opened (%s)\n", tried.c_str());
    std::fflush(stderr);
    return false;
}

bool QuillmarkApp::OnInit() {
    SetAppName("zandrith");
    // The toolkit names each window's class (WM_CLASS) by the display name;
    // every title and caption the program shows names it itself.
    SetAppDisplayName(kDesktopId);
    SetWindowIcons();
    mLauncher = std::make_unique<LauncherEntry>(kDesktopAppUri);
    wxInitAllImageHandlers();

    AppServices services = mConfig.services;
    if (!services.defaults) {
        mOwnDefaults = std::make_unique<UserDefaults>(UserDefaults::StandardPath());
        services.defaults = mOwnDefaults.get();
    }
    if (!services.defaults->problem().empty())
        std::fprintf(stderr, "zandrith-quillmark: %s\n", services.defaults->problem().c_str());
    services.display = this;
    mApp = std::make_unique<AppDelegate>(services);

    try {
        mApp->applicationWillFinishLaunching();
    } catch (const XMP_Error& e) {
        const wxString text = wxString::Format("XMP toolkit error %d: %s", static_cast<int>(e.GetID()),
                                               wxString::FromUTF8(e.GetErrMsg()));
        std::fprintf(stderr, "%s\n", text.utf8_string().c_str());
        std::fflush(stderr);
        fatalAlert({"Fatal Error", text.utf8_string(), {"OK"}, 2});
        shutdown();  // OnExit does not run after a failed OnInit
        return false;
    }

    // Before the workers, so that the limits they are sized by count its
    // thread. The main thread may be held writing to a standard error no
    // one reads, and the jobs must not run on meanwhile.
    if (mConfig.stopRelay)
        mRelay = std::make_unique<StopRelay>(*mInterrupts, [this] {
            mRelayCanceled.store(true);
            std::lock_guard<std::mutex> lock(mStopLock);
            mStopDropped += cancelFromRelay();
        });

    // The stop is taken on the main loop: a question or chooser open runs a
    // loop of its own, where the timer runs too.
    mStopCheck = std::make_unique<wxTimer>();
    mStopCheck->Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
        if (mInterrupts->takePending()) stopOnSignal();
    });
    mStopCheck->Start(kStopCheckMs);

    mLogWindow = new LogWindow();
    mAckWindow = new AckWindow();
    mMainWindow = new KVPMainWindow(*mApp, mAlerts, *this);
    mBridge = std::make_unique<MainQueueBridge>(*services.mainQueue, *this, [this] {
        if (mMainWindow) mMainWindow->refreshNamingFields();
    });

    const bool started = mApp->applicationDidFinishLaunching();
    mMainWindow->loadControls();
    mMainWindow->applyLaunchState();
    if (!started) {
        fatalAlert({"Fatal Error", "Could not allocate threads for processing. Application will now exit.", {"OK"}, 2});
        terminate();
        shutdown();
        return false;
    }
    mMainWindow->Show();
    mMainWindow->Raise();

    // After launch, as files handed over at start arrive.
    if (!mArguments.empty()) openChosen(mArguments);
    if (mConfig.listener) {
        // Later starts' paths arrive as if given on this command line.
        mListenerThread = std::thread([this, listener = mConfig.listener] {
            while (!mStopListening.load()) {
                // Taken only while the stop has not closed the door: the stop
                // then opens what was taken, or the later start is told.
                bool taken = false;
                const auto take = [this, &taken](std::vector<std::string>& paths,
                                                 const InstanceListener::Reply& reply) {
                    std::lock_guard<std::mutex> lock(mHandOverLock);
                    taken = reply(!mHandOversClosed) && !mHandOversClosed;
                    if (taken) mHandOvers.push_back(std::move(paths));
                };
                listener->acceptOne(100, take);
                if (taken) CallAfter([this] { openHandOvers(); });
            }
        });
    }
    if (mConfig.started) mConfig.started(*this);
    return true;
}

int QuillmarkApp::OnExit() {
    shutdown();
    return gExitStatus;
}

void QuillmarkApp::shutdown() {
    mStopCheck.reset();
    // A later start from here on is told this program is stopping.
    if (mConfig.listener) mConfig.listener->answerStopping();
    mStopListening.store(true);
    if (mListenerThread.joinable()) mListenerThread.join();
    if (mRelay) mRelay->stop();  // before the queue objects go
    // Questions still waiting end unanswered, their files not converted.
    mAlerts.clear();
    mBridge.reset();
    if (mApp) mApp->applicationWillTerminate();
    mApp.reset();
    if (mConfig.ended) mConfig.ended();
    // The dock's progress hidden, whatever ended the program. (The object's
    // own end would send it too; here it goes before the toolkit's teardown.)
    mLauncher.reset();
}

void QuillmarkApp::stopOnSignal() {
    // Once: a second stop, taken while a dialog closed, finds the first done.
    if (mStopping || !mApp) return;
    if (!mStopTaken) {
        if (mConfig.stopping) mConfig.stopping();
        mStopTaken = true;
        {
            std::lock_guard<std::mutex> lock(mHandOverLock);
            mHandOversClosed = true;
        }
        // Told at once, whatever the listening thread is held by, and
        // after it has ended.
        if (mConfig.listener) mConfig.listener->answerStopping();
    }
    // The stop runs once the dialogs' own loops have returned.
    if (mDialogs->closeAll()) {
        CallAfter([this] { stopOnSignal(); });
        return;
    }
    mStopping = true;
    mStopCheck->Stop();
    // The jobs first: the notice may wait on a standard error no one reads.
    if (mApp->hasJobDataLockQueue()) {
        std::lock_guard<std::mutex> lock(mStopLock);
        mStopDropped += mApp->cancelJobs(true);
    }
    showNotice("stopped by a signal; canceling the batch");
    for (const std::string& line : mLinesBeforeStop) sayLine(line);
    mLinesBeforeStop.clear();
    mAlerts.clear();
    if (mApp->hasJobDataLockQueue()) {
        // What later starts handed over before the door closed is counted
        // with the queued files.
        openHandOvers();
        stopProcessingUI();
        repaint();
        // A file put back to be tried again alone, which no worker took
        // before they ended, is dropped with what is left of the queue.
        const uint64_t left = mApp->stopProcessing();
        {
            std::lock_guard<std::mutex> lock(mStopLock);
            mStopDropped += left;
        }
        // The closing lines of the files it ended, and the openings posted
        // before the stop, whose files the closed queue counts.
        mApp->mainQueue().Drain();
        reportNotConverted();
    }
    mStopDone = true;
    terminate();
}

void QuillmarkApp::openHandOvers() {
    std::vector<std::vector<std::string>> taken;
    {
        std::lock_guard<std::mutex> lock(mHandOverLock);
        taken.swap(mHandOvers);
    }
    for (const std::vector<std::string>& handed : taken) {
        bringForward();
        if (mApp && !handed.empty()) openChosen(handed);
        if (mConfig.handedOver) mConfig.handedOver();
    }
}

uint64_t QuillmarkApp::cancelFromRelay() {
    const uint64_t dropped = mApp->cancelJobs(true);
    if (mConfig.relayCanceled) mConfig.relayCanceled();
    return dropped;
}

void QuillmarkApp::reportNotConverted() {
    uint64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(mStopLock);
        total = mStopDropped + mApp->jobsRefusedClosed();
    }
    if (total <= mNotConvertedSaid) return;
    showLogLine(QueuedNotConvertedLine(total - mNotConvertedSaid), kLogTypeCanceled);
    mNotConvertedSaid = total;
}

void QuillmarkApp::requestQuit() {
    if (mQuitPolicy.applicationShouldTerminate([this] { terminate(); })) terminate();
}

bool QuillmarkApp::mainWindowClosing(bool canVeto) {
    if (canVeto && !mQuitPolicy.windowShouldClose([this] { terminate(); })) return false;
    // The last windows go with the main window, so the program ends.
    if (mLogWindow) mLogWindow->Destroy();
    if (mAckWindow) mAckWindow->Destroy();
    mLogWindow = nullptr;
    mAckWindow = nullptr;
    mMainWindow = nullptr;
    return true;
}

wxString QuillmarkApp::chooseFolder(const FolderRequest& request) {
    return mConfig.chooser ? mConfig.chooser(request) : ShowFolderChooser(mMainWindow, request);
}

std::vector<wxString> QuillmarkApp::chooseRawFiles(const FolderRequest& request, wxString* shown) {
    if (!mConfig.fileChooser) return ShowRawFileChooser(mMainWindow, request, shown);
    *shown = request.start;
    return mConfig.fileChooser(request);
}

bool QuillmarkApp::openChosen(const std::vector<std::string>& chosen) {
    const OpenedPaths opened = OpenChosenPaths(chosen);
    if (!opened.refused.empty()) {
        for (const std::string& line : opened.refused) showLogLine(line + "\n", kLogTypeInfo);
        // After a stop no one would answer it.
        if (!mStopTaken) mAlerts.post(RefusalAlert(opened.refused));
    }
    if (opened.paths.empty()) return false;
    mApp->applicationOpenFiles(opened.paths);
    // After the stop's count: the closed queue counts them now. No opening
    // known reaches here yet (the stop opens every hand-over taken), so no test
    // sees a second count's line.
    if (mStopDone && mApp->hasJobDataLockQueue()) {
        mApp->mainQueue().Drain();
        reportNotConverted();
    }
    return true;
}

void QuillmarkApp::cancelJobs() {
    if (const uint64_t dropped = mApp->cancelProcessing())
        showLogLine(QueuedNotConvertedLine(dropped), kLogTypeCanceled);
}

void QuillmarkApp::bringForward() {
    if (!mMainWindow) return;
    if (mMainWindow->IsIconized()) mMainWindow->Iconize(false);
    // Under Wayland the compositor may only mark the window as asking for
    // attention.
    mMainWindow->Raise();
}

void QuillmarkApp::terminate() {
    if (mMainWindow) {
        mMainWindow->Close(true);
    } else {
        if (mLogWindow) mLogWindow->Destroy();
        if (mAckWindow) mAckWindow->Destroy();
        mLogWindow = nullptr;
        mAckWindow = nullptr;
    }
}

bool QuillmarkApp::jobsRemain() { return mApp->hasJobDataLockQueue() && mApp->totalProcessingJobs() != 0; }

void QuillmarkApp::repaint() {
    if (mMainWindow) mMainWindow->Update();
}

void QuillmarkApp::showStatus(const StatusDisplayState& state) {
    if (mMainWindow) mMainWindow->showStatus(state);
    if (mLauncher) mLauncher->update(mDockProgress.follow(state));
}

void QuillmarkApp::showLogLine(const std::string& line, int32_t type) {
    if (mLogWindow) mLogWindow->appendLine(line, type, mApp->mLogOnlyErrors);
    // A stop may come with no one at the window (a logout, a service's stop).
    if (mStopping)
        sayLine(line);
    else if (mRelayCanceled.load())
        mLinesBeforeStop.push_back(line);
}

void QuillmarkApp::sayLine(const std::string& line) {
    std::fprintf(stderr, "%s%s", line.c_str(), !line.empty() && line.back() == '\n' ? "" : "\n");
    std::fflush(stderr);
}

void QuillmarkApp::showNotice(const std::string& text) {
    const std::string line = "zandrith-quillmark: " + text;
    // A question the stop closed ends as its dialog returns, before the
    // stop is said: its line waits for the stop's notice.
    if (mStopTaken && !mStopping) {
        mLinesBeforeStop.push_back(line);
        return;
    }
    sayLine(line);
}

int RunQuillmark(int argc, char** argv, QuillmarkConfig config) {
    gExitStatus = 0;
    // Every argument is a file or folder, taken here as bytes: the toolkit
    // would convert them through the locale and drop, with a dialog of its
    // own, any it cannot, and take some as options of its own.
    wxApp::SetInstance(new QuillmarkApp(std::move(config), ChosenArguments(argc, argv)));
    char name[] = "zandrith-quillmark";
    char* toolkitArgv[] = {name, nullptr};
    int toolkitArgc = 1;
    const int status = wxEntry(toolkitArgc, toolkitArgv);
    return gExitStatus != 0 ? gExitStatus : (status < 0 ? 1 : status);
}

int QuillmarkMain(int argc, char** argv, QuillmarkConfig config) {
    std::string problem;
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder =
        SingleInstanceFolder(std::getenv("XDG_RUNTIME_DIR"), tmp && tmp[0] == '/' ? tmp : "/tmp", &problem);
    if (!folder.empty()) {
        const std::string socketPath = folder + "/quillmark.socket";
        std::unique_ptr<InstanceListener> listener = InstanceListener::Claim(socketPath, &problem);
        if (!listener && problem.empty()) {
            bool stopping = false;
            if (HandOverPaths(socketPath, ChosenArguments(argc, argv), &stopping)) return 0;
            std::fprintf(stderr, stopping ? "zandrith-quillmark: the running program is stopping; the files were not "
                                            "converted\n"
                                          : "zandrith-quillmark: the running program did not take the files\n");
            return 1;
        }
        // Removed on the way out, a stop's included.
        config.listener = std::move(listener);
    }
    if (!problem.empty()) std::fprintf(stderr, "zandrith-quillmark: %s\n", problem.c_str());
    return RunQuillmark(argc, argv, std::move(config));
}
