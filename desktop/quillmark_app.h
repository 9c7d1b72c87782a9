// The desktop application: the wx application object around the application
// core, its windows, the alert queue and quitting.
#pragma once

#include <wx/app.h>
#include <wx/timer.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "desktop/alert_dialog.h"
#include "desktop/alert_queue.h"
#include "desktop/log_window.h"
#include "desktop/main_window.h"
#include "desktop/quit_policy.h"
#include "desktop/window_models.h"
#include "platform/os/launcher_entry.h"

class InstanceListener;
class InterruptWatch;
class MainQueueBridge;
class OpenDialogs;
class StopRelay;
class QuillmarkApp;

struct QuillmarkConfig {
    // The display is the window's; the settings are the user's unless set.
    AppServices services;
    // Answers in place of the dialogs and the folder chooser (tests).
    AlertQueue::Presenter presenter;
    std::function<wxString(const FolderRequest&)> chooser;
    std::function<std::vector<wxString>(const FolderRequest&)> fileChooser;
    // Runs at the end of start-up (tests).
    std::function<void(QuillmarkApp&)> started;
    // Where later starts hand over their paths; none: this program runs alone.
    std::shared_ptr<InstanceListener> listener;
    // Runs once a later start's hand-over has been acted on (tests).
    std::function<void()> handedOver;
    // Off: no thread of its own takes the stop, as where none could be
    // started; the main loop alone cancels (tests).
    bool stopRelay = true;
    // Runs on the main thread as it takes a stop, before anything of the
    // stop is done (tests).
    std::function<void()> stopping;
    // Runs on the stop's own thread once its cancel is made, before what it
    // dropped is counted (tests).
    std::function<void()> relayCanceled;
    // Runs as the program ends, once the application core is gone (tests).
    std::function<void()> ended;
};

class QuillmarkApp : public wxApp, private MainWindowHost, private QuitQueue, private StatusDisplay {
public:
    // `arguments`: the files and folders of the command line, as bytes.
    explicit QuillmarkApp(QuillmarkConfig config, std::vector<std::string> arguments = {});
    ~QuillmarkApp() override;
    QuillmarkApp(const QuillmarkApp&) = delete;
    QuillmarkApp& operator=(const QuillmarkApp&) = delete;
    QuillmarkApp(QuillmarkApp&&) = delete;
    QuillmarkApp& operator=(QuillmarkApp&&) = delete;

    // Without a display to open, says so on standard error and fails.
    bool Initialize(int& argc, wxChar** argv) override;
    bool OnInit() override;
    int OnExit() override;

    AppDelegate& appDelegate() { return *mApp; }
    KVPMainWindow* mainWindow() { return mMainWindow; }
    LogWindow* logWindow() { return mLogWindow; }
    AlertQueue& alerts() { return mAlerts; }
    // Quit, as the menu's Quit does.
    void requestQuit() override;

    // The process's exit status: 1 after a failed start-up, kExitNoDisplay
    // when no display could be opened.
    static int ExitStatus();

private:
    // MainWindowHost.
    bool mainWindowClosing(bool canVeto) override;
    void showLogWindow() override { mLogWindow->OnShowLog(); }
    bool logWindowShown() override { return mLogWindow && mLogWindow->IsShown(); }
    void clearLog() override { mLogWindow->OnClearLog(); }
    void showAcknowledgments() override { mAckWindow->OnAcknowledgments(); }
    wxString chooseFolder(const FolderRequest& request) override;
    std::vector<wxString> chooseRawFiles(const FolderRequest& request, wxString* shown) override;
    bool openChosen(const std::vector<std::string>& chosen) override;
    void cancelJobs() override;
    // A later start was seen: the main window comes forward, out of the
    // task bar if it was minimised.
    void bringForward();
    // QuitQueue.
    bool jobsRemain() override;
    void stopProcessingUI() override { mApp->stopProcessingUI(); }
    void repaint() override;
    void stopProcessing() override { mApp->stopProcessing(); }
    // StatusDisplay.
    void showStatus(const StatusDisplayState& state) override;
    void showLogLine(const std::string& line, int32_t type) override;
    // After a stop none is shown: no one would answer it.
    void showAlert(const AlertSheet& alert) override {
        if (!mStopTaken) mAlerts.post(alert);
    }
    // A question after it ends unanswered at once, so that what it holds
    // is said.
    void askAlert(const AlertSheet& alert, std::function<void(int32_t)> end) override {
        if (!mStopTaken)
            mAlerts.post(alert, std::move(end));
        else
            end(0);
    }
    void showNotice(const std::string& text) override;
    // A log line on standard error, as a stop says it.
    void sayLine(const std::string& line);

    void fatalAlert(const AlertSheet& alert);
    void terminate();
    void shutdown();
    // SIGTERM, SIGINT or SIGHUP: what Quit with "Yes" does, without the
    // question, its log on standard error.
    void stopOnSignal();
    // The later starts' hand-overs taken and not yet opened.
    void openHandOvers();
    // Says how many files the stop ended unconverted beyond those said.
    void reportNotConverted();
    // The stop's own thread's cancel: how many queued jobs it dropped.
    uint64_t cancelFromRelay();

    QuillmarkConfig mConfig;
    std::vector<std::string> mArguments;
    AlertQueue mAlerts;
    QuitPolicy mQuitPolicy;
    // Made before the toolkit starts its threads, so that they too take the
    // stops unblocked.
    std::unique_ptr<InterruptWatch> mInterrupts;
    std::unique_ptr<wxTimer> mStopCheck;
    // Every modal dialog open, to be closed by a stop; none opens after it.
    std::unique_ptr<OpenDialogs> mDialogs;
    // Cancels the jobs at once, whatever the main thread is held by.
    std::unique_ptr<StopRelay> mRelay;
    // Taken: no dialog or hand-over is taken any more. Stopping: the
    // batch is being ended.
    bool mStopTaken = false;
    bool mStopping = false;
    bool mStopDone = false;
    // The jobs the stop's cancels dropped, and how many not converted were
    // said; the relay's thread adds to the first.
    std::mutex mStopLock;
    uint64_t mStopDropped = 0;
    uint64_t mNotConvertedSaid = 0;
    // Set by the relay's cancel: the lines of the files it ended may reach
    // the main loop before the stop does, and are held for standard error
    // until the stop's notice is out, as are those of the questions the
    // stop closes.
    std::atomic<bool> mRelayCanceled{false};
    std::vector<std::string> mLinesBeforeStop;
    // Hand-overs acknowledged and waiting for the main loop; closed at the
    // stop, after which a later start is told it is not taken.
    std::mutex mHandOverLock;
    bool mHandOversClosed = false;
    std::vector<std::vector<std::string>> mHandOvers;
    std::unique_ptr<UserDefaults> mOwnDefaults;
    std::unique_ptr<AppDelegate> mApp;
    std::unique_ptr<MainQueueBridge> mBridge;
    std::atomic<bool> mStopListening{false};
    std::thread mListenerThread;
    KVPMainWindow* mMainWindow = nullptr;
    LogWindow* mLogWindow = nullptr;
    AckWindow* mAckWindow = nullptr;
    // The progress on the application's icon in the dock.
    DockProgress mDockProgress;
    std::unique_ptr<LauncherEntry> mLauncher;
};

// The exit status when no display could be opened.
inline constexpr int kExitNoDisplay = 3;

// Runs the application; returns the exit status.
int RunQuillmark(int argc, char** argv, QuillmarkConfig config = QuillmarkConfig());

// The program: hands its paths to a running program of this user and ends,
// or runs the application listening for later starts. `config` without a
// listener (tests give stages of their own).
int QuillmarkMain(int argc, char** argv, QuillmarkConfig config = QuillmarkConfig());
