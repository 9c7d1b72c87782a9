/*
 * Builds the main window, its menus, four settings pages and status row, and keeps the controls in
 * step with the AppDelegate. A control's handler passes the user's change to the delegate;
 * loadControls() goes the other way with setters that raise no event, so showing a value does not
 * store it again. Jobs, choosers and quitting go through the MainWindowHost, and messages through
 * the AlertQueue. Sizes start in toggleSettingsPanel(), which measures the content, and end in
 * fitToWorkArea(), which cuts them to the screen. The launch state is applied separately from
 * construction, by applyLaunchState().
 */
#include "desktop/main_window.h"

#include <dlfcn.h>
#include <wx/dirdlg.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/app_delegate.h"
#include "app/settings_keys.h"
#include "desktop/alert_queue.h"
#include "desktop/log_window.h"
#include "desktop/open_with_dialog.h"
#include "desktop/plugin_installer.h"
#include "desktop/resources.h"

namespace {
// The IDs start above wxID_HIGHEST, so none can equal a stock ID such as wxID_OPEN, nor
// kShowLogItemId, whose 1100 lies far below. buildMenus() ties each item to its handler by this
// number alone, so two items must not share one.
enum MenuId {
    kOpenFolderId = wxID_HIGHEST + 1,
    kReduceProcessorUseId,
    kBatchOneByOneId,
    kResetRawId,
    kResetDngId,
    kResetNamingId,
    kResetSaveToId,
    kResetAllId,
    kOnlyErrorsId,
    kClearLogId,
    kTechnicalSupportId,
    kCheckForUpdateId,
    kOnlineId,
    kAcknowledgmentsId,
    kInstallPluginId,
};

constexpr char kTechnicalSupportAddress[] = "https://zandrith.example/support";
constexpr char kDownloadAddress[] = "https://zandrith.example/download";
constexpr char kHomeAddress[] = "https://zandrith.example/";

constexpr char kReduceText[] =
    "This option will slow processing times significantly, but will allow your system to remain more responsive "
    "while running large batch jobs which may take a long time to complete. After completing work in other software "
    "you can switch this option off to return to full speed operation.";
constexpr char kBatchAcrossText[] =
    "Changing this option requires a quit and relaunch of the application to take effect.\n\nMultiple images will "
    "now be loaded and saved asynchronously.";
constexpr char kBatchOneByOneText[] =
    "Changing this option requires a quit and relaunch of the application to take effect.\n\nThis option may slow "
    "processing times, but should allow your system to remain more responsive while processing multiple images, "
    "especially for disk access. With this option enabled images will be processed singly, one after another, "
    "rather than having multiple images process simultaneously across available processor cores. Each image will "
    "still take full advantage of multiple cores for processing, but multiple images will no longer be loaded or "
    "saved asynchronously.";

// A chooser's path shown in its read-only field.
void ShowPath(wxTextCtrl* field, const wxString& path) {
    // ChangeValue() raises no text event, so showing a path does not look like an edit. The
    // tooltip gives the whole path where the field is too narrow for it.
    field->ChangeValue(path);
    field->SetToolTip(path);
}

// The folder an Open panel starts in: the one shown last, else Pictures,
// else the panel's own default (empty).
wxString OpenPanelStartFolder(UserDefaults& defaults) {
    wxString start = wxString::FromUTF8(defaults.stringForKey(settings::kLastOpenedImageDirectory));
    if (start.empty() || !wxDirExists(start)) start = wxStandardPaths::Get().GetUserDir(wxStandardPaths::Dir_Pictures);
    return wxDirExists(start) ? start : wxString();
}

std::vector<wxString> ToVector(const wxArrayString& names) { return std::vector<wxString>(names.begin(), names.end()); }

void AddRow(wxFlexGridSizer* grid, wxWindow* parent, const wxString& label, wxWindow* control) {
    grid->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(control, 0, wxEXPAND);
}

// Two columns, with 4 pixels between rows and 8 between columns. The second column, the controls,
// takes the extra width when the window is widened, while the labels keep their own.
wxFlexGridSizer* Grid() {
    auto* grid = new wxFlexGridSizer(2, 4, 8);
    grid->AddGrowableCol(1);
    return grid;
}

// A settings page scrolls when the screen is too short for all of it.
wxScrolledWindow* NewPage(wxNotebook* notebook) {
    return new wxScrolledWindow(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
}

// Completes a page once its rows are in the grid. FitInside() takes the scrolled area from the
// sizer's minimum, so it has to follow SetSizer(). The horizontal rate of 0 means a page cannot
// scroll sideways, so the window has to stay wide enough for the widest page.
wxPanel* Page(wxScrolledWindow* page, wxSizer* content) {
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(content, 1, wxEXPAND | wxALL, 10);
    page->SetSizer(outer);
    page->FitInside();
    page->SetScrollRate(0, 10);
    return page;
}

// The height of a settings page that scrolls: a few rows.
constexpr int kScrolledPageHeight = 120;

WindowFrame Frame(const wxRect& r) { return {r.x, r.y, r.width, r.height}; }

// Whether a window manager places the windows on this X display; without one
// a window stands where it was made from the start.
bool WindowManagerPlaces() {
    using DefaultScreen = void* (*)();
    using ManagerName = const char* (*)(void*);
    // Looked up in the running process, so the calls may be missing, and there may be no screen
    // either. Each result is tested before the next call uses it.
    const auto screen = reinterpret_cast<DefaultScreen>(dlsym(RTLD_DEFAULT, "gdk_screen_get_default"));
    const auto name = reinterpret_cast<ManagerName>(dlsym(RTLD_DEFAULT, "gdk_x11_screen_get_window_manager_name"));
    void* shown = screen ? screen() : nullptr;
    const char* manager = shown && name ? name(shown) : nullptr;
    // No name at all counts as a manager being there, which is the cautious answer:
    // storePosition() then waits for a move event before it takes the window's position as its
    // real one. The name "unknown" is what the toolkit gives when it finds no manager.
    return !manager || std::strcmp(manager, "unknown") != 0;
}

// The text the live handler answers in place of what the field holds, the
// cursor kept among the characters that stay.
void ShowInstead(wxTextEntry& field, const std::optional<wxString>& shown) {
    const wxString held = field.GetValue();
    // No answer means the text stands as typed. Text that already matches is not written again,
    // which would disturb the cursor for nothing.
    if (!shown || *shown == held) return;
    // The cursor moves back by the number of characters dropped, as if they stood before it, where
    // typing puts them. With "12a3" held, the cursor at 3 and "123" to show, one is removed and
    // the cursor lands at 2, still before the "3". A longer replacement makes the number negative
    // and moves the cursor forward; the clamp keeps it inside the new text.
    const long removed = long(held.length()) - long(shown->length());
    const long at = std::clamp(field.GetInsertionPoint() - removed, 0L, long(shown->length()));
    // SetValue() would raise wxEVT_TEXT and run the handler that called this once more;
    // ChangeValue() does not.
    field.ChangeValue(*shown);
    field.SetInsertionPoint(at);
}
}  // namespace

wxDragResult RawFileDropTarget::HoverAnswer(wxDragResult proposed) {
    // A source proposing none of the three (it asks, or keeps its own) gets
    // copy; wx refuses it when the source does not offer copy either.
    return proposed == wxDragCopy || proposed == wxDragMove || proposed == wxDragLink ? proposed : wxDragCopy;
}

// A cancelled chooser gives an empty string, so a caller tests the path alone.
wxString ShowFolderChooser(wxWindow* parent, const FolderRequest& request) {
    wxDirDialog chooser(parent, request.title, request.start, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    return chooser.ShowModal() == wxID_OK ? chooser.GetPath() : wxString();
}

// `shown` must not be null: it is written before the answer is looked at, so that a cancelled
// chooser still tells the caller which folder the user had gone to.
std::vector<wxString> ShowRawFileChooser(wxWindow* parent, const FolderRequest& request, wxString* shown) {
    // The bracketed letters make the pattern take either case where matching is case-sensitive:
    // both IMG_1.CR2 and img_1.cr3 are listed.
    wxFileDialog panel(parent, request.title, request.start, wxString(), "Canon raw files|*.[cC][rR]2;*.[cC][rR]3",
                       wxFD_OPEN | wxFD_MULTIPLE | wxFD_FILE_MUST_EXIST);
    const int answer = panel.ShowModal();
    *shown = panel.GetDirectory();
    if (answer != wxID_OK) return {};
    wxArrayString chosen;
    panel.GetPaths(chosen);
    return ToVector(chosen);
}

// A drop on the banner is opened just as one on the rest of the window, but it answers false
// whatever came of it. The window's own target passes on the result of performDragOperation().
bool RawFileDropTarget::OnDropFiles(wxCoord, wxCoord, const wxArrayString& names) {
    const bool answer = mWindow.performDragOperation(ToVector(names));
    return mBanner ? false : answer;
}

KVPImageBanner::KVPImageBanner(wxWindow* parent) : wxStaticBitmap(parent, wxID_ANY, wxNullBitmap) {
    // A picture is loaded at once, so that the banner has its size when the main window's
    // constructor fits the frame around it. A missing or unreadable file leaves the banner empty
    // and the window still opens.
    const wxString path = ResourcePath(wxString(kBannerImageName) + ".png");
    wxImage image;
    if (!path.empty() && image.LoadFile(path, wxBITMAP_TYPE_PNG)) SetBitmap(wxBitmap(image));
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        layout();
        event.Skip();
    });
    Bind(wxEVT_SYS_COLOUR_CHANGED, [this](wxSysColourChangedEvent& event) {
        layout();
        event.Skip();
    });
}

// Runs on every size event and on a change of the system colours. When mState.layout() names no
// picture there is nothing to change, and the file is not read again during a resize.
void KVPImageBanner::layout() {
    const std::optional<BannerImage> change = mState.layout(wxSystemSettings::GetAppearance().IsDark());
    if (!change) return;
    const wxString path =
        ResourcePath(wxString(*change == BannerImage::kDark ? kBannerDarkImageName : kBannerImageName) + ".png");
    wxImage image;
    if (!path.empty() && image.LoadFile(path, wxBITMAP_TYPE_PNG)) SetBitmap(wxBitmap(image));
}

// The order matters: the pages have to exist before their sizes are gathered in mWholePage, and
// the frame needs its sizer before it can be fitted. The controls are left without the delegate's
// values here; loadControls() puts them in.
KVPMainWindow::KVPMainWindow(AppDelegate& app, AlertQueue& alerts, MainWindowHost& host)
    : wxFrame(nullptr, wxID_ANY, kApplicationName), mApp(app), mAlerts(alerts), mHost(host), mPulseTimer(this) {
    buildMenus();
    CreateStatusBar();

    auto* root = mRoot = new wxPanel(this);
    auto* column = new wxBoxSizer(wxVERTICAL);
    banner = new KVPImageBanner(root);
    column->Add(banner, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 4);

    settingsTabView = new wxNotebook(root, wxID_ANY);
    settingsTabView->AddPage(buildRawPage(), "Raw");
    settingsTabView->AddPage(buildDngPage(), "DNG");
    settingsTabView->AddPage(buildNamingPage(), "File Naming");
    settingsTabView->AddPage(buildSaveToPage(), "Save To");
    // Bound after the pages are added, so that no change of page while they are being added can
    // overwrite the stored tab.
    settingsTabView->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& event) {
        mApp.userDefaults().setInteger(settings::kSettingsTabViewItem, event.GetSelection());
        event.Skip();
    });
    column->Add(settingsTabView, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);

    auto* toggleRow = new wxBoxSizer(wxHORIZONTAL);
    showHideSettingsButton = new wxToggleButton(root, wxID_ANY, "Settings");
    showHideSettingsText = new wxStaticText(root, wxID_ANY, "Hide settings");
    toggleRow->Add(showHideSettingsButton, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 8);
    toggleRow->Add(showHideSettingsText, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(toggleRow, 0, wxALL, 8);
    showHideSettingsButton->Bind(wxEVT_TOGGLEBUTTON, [this](wxCommandEvent&) {
        toggleSettingsPanel(showHideSettingsButton->GetValue(), false);
    });

    auto* statusRow = new wxBoxSizer(wxHORIZONTAL);
    // A fixed width with no automatic resizing: the status text changes often, and the progress
    // bar beside it would otherwise shift with the length of each message.
    statusText = new wxStaticText(root, wxID_ANY, "Idle", wxDefaultPosition, wxSize(220, -1), wxST_NO_AUTORESIZE);
    statusProgressBar = new wxGauge(root, wxID_ANY, 100);
    cancelJobsButton = new wxButton(root, wxID_ANY, "Cancel");
    // There is nothing to cancel yet; showStatus() enables the button from the state it is given.
    cancelJobsButton->Disable();
    cancelJobsButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { mHost.cancelJobs(); });
    statusRow->Add(statusText, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    statusRow->Add(statusProgressBar, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    statusRow->Add(cancelJobsButton, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(statusRow, 0, wxEXPAND | wxALL, 8);

    root->SetSizer(column);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(root, 1, wxEXPAND);
    SetSizerAndFit(frameSizer);

    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { statusProgressBar->Pulse(); });
    // The pages' whole size, with room for a scroll bar beside the widest.
    for (size_t i = 0; i < settingsTabView->GetPageCount(); ++i)
        mWholePage.IncTo(settingsTabView->GetPage(i)->GetSizer()->CalcMin());
    mWholePage.x += wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);

    // wx keeps a minimum as a frame size; once the window manager's real
    // decorations are known, that frame size may no longer hold the content,
    // nor the frame fit the screen.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        // Until toggleSettingsPanel() has set a minimum there is nothing to keep. After that, a
        // change in the decorations calls for a full refit, put off until this event is over. With
        // the same decorations, a different minimum, as on a move to a smaller screen, is just set
        // anew. Both are compared first, so that a size event caused by these calls does not start
        // another round.
        if (mMinimumClientSize != wxDefaultSize) {
            const wxSize decorations = GetSize() - GetClientSize();
            if (decorations != mDecorations) {
                mDecorations = decorations;
                // The toolkit, after this event, sizes the window again to
                // the client size it had before the decorations were known.
                CallAfter([this] { fitToWorkArea(); });
            } else if (GetMinClientSize() != minimumOnScreen()) {
                SetMinClientSize(minimumOnScreen());
            }
        }
        event.Skip();
    });

    // Another run may have moved the sequence on while this window was in the background, so the
    // stored start is looked up again whenever the user comes back to it.
    Bind(wxEVT_ACTIVATE, [this](wxActivateEvent& event) {
        if (event.GetActive()) showStoredSequenceStart();
        event.Skip();
    });
    // The settings file is replaced by a rename when any run stores into it;
    // a watcher needs the running event loop.
    const wxString settingsFile = wxString::FromUTF8(mApp.userDefaults().path());
    if (!settingsFile.empty())
        CallAfter([this, settingsFile] {
            mSettingsWatcher = std::make_unique<wxFileSystemWatcher>();
            mSettingsWatcher->SetOwner(this);
            const wxFileName file(settingsFile);
            Bind(wxEVT_FSWATCHER, [this, file](wxFileSystemWatcherEvent& event) {
                // For a rename the event's path is the old name and its new path the new one. A
                // temporary file renamed onto the settings file therefore matches by its new name,
                // while a plain write matches by either. Other files in the same folder are
                // ignored.
                if (event.GetNewPath().GetFullName() == file.GetFullName() ||
                    event.GetPath().GetFullName() == file.GetFullName())
                    showStoredSequenceStart();
            });
            wxLogNull quiet;  // a folder that cannot be watched leaves activation
            // The folder is watched and not the file itself: a watch on the file would stay with
            // the one that was replaced and miss every later store.
            mSettingsWatcher->Add(wxFileName::DirName(file.GetPath()),
                                  wxFSW_EVENT_CREATE | wxFSW_EVENT_RENAME | wxFSW_EVENT_MODIFY);
        });

    // SetDropTarget() hands each target over to its window, which deletes it, so these pointers
    // must not be deleted here. The banner has a target of its own, and a drop on it does not
    // reach the frame's.
    mDropTarget = new RawFileDropTarget(*this, false);
    SetDropTarget(mDropTarget);
    mBannerDropTarget = new RawFileDropTarget(*this, true);
    banner->SetDropTarget(mBannerDropTarget);

    // The host is asked first and told whether the close can still be refused. The position is
    // stored after it agrees and while the window is still on screen, because storePosition()
    // skips a hidden one. Skip() then lets wx go on to destroy the frame.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        if (!mHost.mainWindowClosing(event.CanVeto())) {
            event.Veto();
            return;
        }
        storePosition();
        event.Skip();
    });
    // A move event shows that the window has been given a place; without one, storePosition() may
    // be looking at where the window was merely made.
    Bind(wxEVT_MOVE, [this](wxMoveEvent& event) {
        mPlaced = true;
        event.Skip();
    });
}

// Items and handlers are joined through the frame by ID, so an item added here does nothing until
// a Bind() below names its ID. The part of a label after the tab is the shortcut.
void KVPMainWindow::buildMenus() {
    auto* file = new wxMenu;
    file->Append(wxID_OPEN, "&Open...\tCtrl-O");
    file->Append(kOpenFolderId, "Open &Folder...\tCtrl-Shift-O");
    file->AppendSeparator();
    file->Append(wxID_EXIT, "&Quit\tCtrl-Q");

    auto* processing = new wxMenu;
    // Both check items are kept as members because their ticks are set from the delegate, at
    // launch and after each choice.
    reduceProcessorUtilizationMenuItem =
        processing->AppendCheckItem(kReduceProcessorUseId, "&Reduce Processor Utilization");
    processImagesOneByOneMenuItem = processing->AppendCheckItem(kBatchOneByOneId, "Process Images &One by One");
    processing->AppendSeparator();
    processing->Append(kResetRawId, "Reset Ra&w Options");
    processing->Append(kResetDngId, "Reset &DNG Options");
    processing->Append(kResetNamingId, "Reset File &Naming Options");
    processing->Append(kResetSaveToId, "Reset &Save To Options");
    processing->Append(kResetAllId, "Reset &All Options");

    auto* log = new wxMenu;
    log->Append(kShowLogItemId, "&Show");
    log->AppendCheckItem(kOnlyErrorsId, "Only &Errors");
    log->Append(kClearLogId, "&Clear");

    auto* help = new wxMenu;
    help->Append(kTechnicalSupportId, "&Technical Support");
    help->Append(kCheckForUpdateId, "Check for &Update");
    help->Append(kOnlineId, "Zandrith Digital &Online");
    help->AppendSeparator();
    help->Append(kAcknowledgmentsId, "&Acknowledgments");
    help->Append(kInstallPluginId, "&Install Lightroom Plug-in...");

    auto* bar = new wxMenuBar;
    bar->Append(file, "&File");
    bar->Append(processing, "&Processing");
    bar->Append(log, "&Log");
    bar->Append(help, "&Help");
    SetMenuBar(bar);

    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { openDocument(); }, wxID_OPEN);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { openFolder(); }, kOpenFolderId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { mHost.requestQuit(); }, wxID_EXIT);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { onReduceProcessorUse(); }, kReduceProcessorUseId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { onBatchOneByOne(); }, kBatchOneByOneId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { reset(&AppDelegate::ResetRawOptionsEvt); }, kResetRawId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { reset(&AppDelegate::ResetDngOptionsEvt); }, kResetDngId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { reset(&AppDelegate::ResetFileNamingEvt); }, kResetNamingId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { reset(&AppDelegate::ResetSaveToEvt); }, kResetSaveToId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { reset(&AppDelegate::ResetAllEvt); }, kResetAllId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { mHost.showLogWindow(); }, kShowLogItemId);
    // wx asks for this text as it refreshes the menus, so the item is right even when the log
    // window was opened by an error line or closed from its title bar, neither of which goes
    // through the menu.
    Bind(
        wxEVT_UPDATE_UI, [this](wxUpdateUIEvent& event) { event.SetText(mHost.logWindowShown() ? "&Hide" : "&Show"); },
        kShowLogItemId);
    // wx flips a check item before it sends the event, so IsChecked() is already the new state.
    Bind(
        wxEVT_MENU, [this](wxCommandEvent& event) { mApp.mLogOnlyErrors = event.IsChecked(); }, kOnlyErrorsId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { mHost.clearLog(); }, kClearLogId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { openWebPage(kTechnicalSupportAddress); }, kTechnicalSupportId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { openWebPage(kDownloadAddress); }, kCheckForUpdateId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { openWebPage(kHomeAddress); }, kOnlineId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { mHost.showAcknowledgments(); }, kAcknowledgmentsId);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { OnInstallLightroomPlugIn(); }, kInstallPluginId);
}

// The outlet name is the key to two tables: the popup's titles and, where there is one, the option
// it sets. The maps and the handler hold pointers and references into those tables, so their
// entries must stay in place as long as the window lives. A popup without an option control gets
// no handler here; the caller binds one, as namingPopup() does.
wxChoice* KVPMainWindow::popup(wxWindow* parent, const char* outlet) {
    const PopupItems& items = FindPopup(outlet);
    wxArrayString titles;
    for (const char* t : items.titles) titles.Add(wxString::FromUTF8(t));
    auto* choice = new wxChoice(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, titles);
    choice->SetName(outlet);
    mPopups[choice] = &items;
    for (const OptionControl& c : OptionControls()) {
        if (std::string(c.outlet) != outlet) continue;
        mOptionControls[choice] = &c;
        choice->Bind(wxEVT_CHOICE,
                     [this, choice, &c](wxCommandEvent&) { ApplyOptionControl(mApp, c, choice->GetSelection()); });
    }
    return choice;
}

// Like popup(), but a box is stored as 1 or 0 and can switch other controls: the text fields for
// make, model and keywords depend on the options, so applyEnables() runs after each change. A box
// whose outlet has no option control is returned without a handler.
wxCheckBox* KVPMainWindow::checkbox(wxWindow* parent, const char* outlet, const wxString& label) {
    auto* box = new wxCheckBox(parent, wxID_ANY, label);
    box->SetName(outlet);
    const OptionControl* control = nullptr;
    for (const OptionControl& c : OptionControls())
        if (std::string(c.outlet) == outlet) control = &c;
    if (control) {
        mOptionControls[box] = control;
        box->Bind(wxEVT_CHECKBOX, [this, box, control](wxCommandEvent&) {
            ApplyOptionControl(mApp, *control, box->GetValue() ? 1 : 0);
            applyEnables();
        });
    }
    return box;
}

wxTextCtrl* KVPMainWindow::textField(wxWindow* parent, TextField field, long style) {
    auto* text = new wxTextCtrl(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, style);
    // Each keystroke goes to the delegate through checkKeyDown(), whose answer, if it has one,
    // replaces the text. The fields on the DNG page write the example too, though it is made
    // later, by buildNamingPage(); none of them may raise a text event before that.
    text->Bind(wxEVT_TEXT, [this, text, field](wxCommandEvent&) {
        ShowInstead(*text, checkKeyDown(mApp, field, text->GetValue()));
        fileNameExampleText->ChangeValue(mApp.mFileNameExampleText);
    });
    return text;
}

// A part can be picked from the list or typed, and the two take different ways into the delegate:
// a picked item through OnFileNamePartSelection(), typed text through checkKeyDown(), which may
// replace it. `field` tells which of the four parts is meant, and both ways refresh the example.
wxComboBox* KVPMainWindow::partCombo(wxWindow* parent, TextField field) {
    wxArrayString items;
    for (const char* t : FileNamePartItems()) items.Add(t);
    auto* combo = new wxComboBox(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, items);
    combo->Bind(wxEVT_COMBOBOX, [this, combo, field](wxCommandEvent&) {
        OnFileNamePartSelection(mApp, field, combo->GetStringSelection());
        fileNameExampleText->ChangeValue(mApp.mFileNameExampleText);
    });
    combo->Bind(wxEVT_TEXT, [this, combo, field](wxCommandEvent&) {
        ShowInstead(*combo, checkKeyDown(mApp, field, combo->GetValue()));
        fileNameExampleText->ChangeValue(mApp.mFileNameExampleText);
    });
    return combo;
}

// One handler serves all the naming popups. It tells them apart by the window name that popup()
// gave them, so that name must stay the one OnNamingPopupChange() expects.
void KVPMainWindow::namingPopup(wxChoice* choice) {
    choice->Bind(wxEVT_CHOICE, [this, choice](wxCommandEvent&) {
        OnNamingPopupChange(mApp, choice->GetName().utf8_string(), choice->GetSelection());
        fileNameExampleText->ChangeValue(mApp.mFileNameExampleText);
    });
}

// Each row makes its control and keeps the pointer in one expression. A checkbox carries its own
// text, so its row has an empty label and the box lines up with the other controls. The handlers
// come from popup() and checkbox().
wxWindow* KVPMainWindow::buildRawPage() {
    auto* page = NewPage(settingsTabView);
    auto* grid = Grid();
    AddRow(grid, page, "Raw processing:", rawProcessPopupMenu = popup(page, "rawProcessPopupMenu"));
    AddRow(grid, page, "",
           combinePixelShiftCheckbox = checkbox(page, "combinePixelShiftCheckbox", "Combine pixel-shift frames"));
    AddRow(grid, page, "Sharpening:", sharpeningPopupMenu = popup(page, "sharpeningPopupMenu"));
    AddRow(grid, page, "",
           disableLightroomSharpeningCheckbox =
               checkbox(page, "disableLightroomSharpeningCheckbox", "Disable Lightroom sharpening"));
    AddRow(grid, page,
           "Baseline sharpness:", dngBaselineSharpnessPopupMenu = popup(page, "dngBaselineSharpnessPopupMenu"));
    AddRow(grid, page, "Luminance noise reduction:",
           luminanceNoiseReductionPopupMenu = popup(page, "luminanceNoiseReductionPopupMenu"));
    AddRow(grid, page, "",
           disableLightroomLuminanceNRCheckbox =
               checkbox(page, "disableLightroomLuminanceNRCheckbox", "Disable Lightroom luminance noise reduction"));
    AddRow(grid, page,
           "Colour noise reduction:", colorNoiseReductionPopupMenu = popup(page, "colorNoiseReductionPopupMenu"));
    AddRow(grid, page, "",
           disableLightroomColorNRCheckbox =
               checkbox(page, "disableLightroomColorNRCheckbox", "Disable Lightroom colour noise reduction"));
    AddRow(grid, page, "Baseline noise:", dngBaselineNoisePopupMenu = popup(page, "dngBaselineNoisePopupMenu"));
    AddRow(grid, page, "Lens corrections:", lensCorrectionsPopupMenu = popup(page, "lensCorrectionsPopupMenu"));
    AddRow(grid, page, "", lensDistortionCheckbox = checkbox(page, "lensDistortionCheckbox", "Distortion"));
    AddRow(grid, page, "",
           lensChromaticAberrationCheckbox = checkbox(page, "lensChromaticAberrationCheckbox", "Chromatic aberration"));
    AddRow(grid, page, "", lensVignettingCheckbox = checkbox(page, "lensVignettingCheckbox", "Vignetting"));
    return Page(page, grid);
}

wxWindow* KVPMainWindow::buildDngPage() {
    auto* page = NewPage(settingsTabView);
    auto* grid = Grid();
    AddRow(grid, page, "Camera profile:", cameraProfilePopup = popup(page, "cameraProfilePopup"));
    // The control knows just the index of the item picked; the popup's table turns it into the
    // option's value. loadControls() makes the opposite step, so both have to use the same table.
    cameraProfilePopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
        OnDngCameraProfileChange(
            mApp, PopupValueForSelection(FindPopup("cameraProfilePopup"), cameraProfilePopup->GetSelection()));
    });
    AddRow(grid, page, "Compression:", compressionPopup = popup(page, "compressionPopup"));
    compressionPopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
        OnDngCompressionOptionChange(
            mApp, PopupValueForSelection(FindPopup("compressionPopup"), compressionPopup->GetSelection()));
    });
    AddRow(grid, page, "Preview size:", previewSizePopup = popup(page, "previewSizePopup"));
    AddRow(grid, page, "Preview quality:", previewQualityPopup = popup(page, "previewQualityPopup"));
    AddRow(
        grid, page, "",
        preserveOriginalFileDate = checkbox(page, "preserveOriginalFileDate", "Keep the raw file's modification date"));
    AddRow(grid, page, "", lockDngCheckbox = checkbox(page, "lockDngCheckbox", "Make the DNG read-only"));
    AddRow(grid, page, "", exifCheckbox = checkbox(page, "exifCheckbox", "Keep EXIF"));
    AddRow(grid, page, "", overwriteMakeCheckbox = checkbox(page, "overwriteMakeCheckbox", "Set make:"));
    AddRow(grid, page, "Make:", makeText = textField(page, TextField::kMake));
    AddRow(grid, page, "", overwriteModelCheckbox = checkbox(page, "overwriteModelCheckbox", "Set model:"));
    AddRow(grid, page, "Model:", modelText = textField(page, TextField::kModel));
    AddRow(grid, page, "", makernoteCheckbox = checkbox(page, "makernoteCheckbox", "Keep the makernote"));
    AddRow(grid, page, "",
           translateFilmSimCheckbox = checkbox(page, "translateFilmSimCheckbox", "Film simulation as camera profile"));
    AddRow(grid, page, "", iptcXmpCheckbox = checkbox(page, "iptcXmpCheckbox", "Keep IPTC and XMP"));
    AddRow(grid, page, "", acrSettingsCheckbox = checkbox(page, "acrSettingsCheckbox", "Keep camera-raw settings"));
    AddRow(grid, page, "", xmpKeywordsCheckbox = checkbox(page, "xmpKeywordsCheckbox", "Add keywords:"));
    AddRow(grid, page, "Keywords:", xmpKeywordsText = textField(page, TextField::kKeywords));
    return Page(page, grid);
}

wxWindow* KVPMainWindow::buildNamingPage() {
    auto* page = NewPage(settingsTabView);
    auto* grid = Grid();
    // Built before the fields whose handlers write it.
    fileNameExampleText = new wxTextCtrl(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    AddRow(grid, page, "Part 1:", fileNamePart1 = partCombo(page, TextField::kFileNamePart1));
    AddRow(grid, page, "Part 2:", fileNamePart2 = partCombo(page, TextField::kFileNamePart2));
    AddRow(grid, page, "Part 3:", fileNamePart3 = partCombo(page, TextField::kFileNamePart3));
    AddRow(grid, page, "Part 4:", fileNamePart4 = partCombo(page, TextField::kFileNamePart4));
    AddRow(grid, page, "Case:", fileNameCasePopup = popup(page, "fileNameCasePopup"));
    namingPopup(fileNameCasePopup);
    AddRow(grid, page, "Extension:", fileNameExtPopup = popup(page, "fileNameExtPopup"));
    namingPopup(fileNameExtPopup);
    AddRow(grid, page, "Date format:", dateFormatPopup = popup(page, "dateFormatPopup"));
    namingPopup(dateFormatPopup);
    AddRow(grid, page, "Date separator:", dateSeparatorPopup = popup(page, "dateSeparatorPopup"));
    namingPopup(dateSeparatorPopup);
    AddRow(grid, page, "Sequence start:", sequenceStartText = textField(page, TextField::kSequenceStart));
    AddRow(grid, page, "Sequence increment:", sequenceIncrementText = textField(page, TextField::kSequenceIncrement));
    AddRow(grid, page, "Sequence digits:", sequenceDigitsPopup = popup(page, "sequenceDigitsPopup"));
    namingPopup(sequenceDigitsPopup);
    // Made first but added last: the grid places its rows in the order they are added, not the
    // order the controls were made.
    AddRow(grid, page, "Example:", fileNameExampleText);
    return Page(page, grid);
}

wxWindow* KVPMainWindow::buildSaveToPage() {
    auto* page = NewPage(settingsTabView);
    auto* grid = Grid();
    // wxRB_GROUP opens the group and the next two buttons join it, so they have to be created
    // directly after this one for the three to exclude each other.
    saveToOriginalRadio =
        new wxRadioButton(page, wxID_ANY, "Beside the original", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    saveToSubfolderWithOriginalRadio = new wxRadioButton(page, wxID_ANY, "In a subfolder beside the original:");
    saveToFolderRadio = new wxRadioButton(page, wxID_ANY, "In this folder:");
    const wxRadioButton* radios[] = {saveToOriginalRadio, saveToSubfolderWithOriginalRadio, saveToFolderRadio};
    // The row number is the choice itself: 0 beside the original, 1 in a subfolder, 2 in the
    // chosen folder. applySaveTo() compares the same numbers, so the order of this array must
    // match it.
    for (int row = 0; row < 3; ++row)
        const_cast<wxRadioButton*>(radios[row])->Bind(wxEVT_RADIOBUTTON, [this, row](wxCommandEvent&) {
            applySaveTo(OnSelectSaveToFolder(mApp, row));
        });
    AddRow(grid, page, "", saveToOriginalRadio);
    AddRow(grid, page, "", saveToSubfolderWithOriginalRadio);
    AddRow(grid, page, "Subfolder:", saveToSubfolderNameText = textField(page, TextField::kSaveToSubfolderName));
    AddRow(grid, page, "", saveToFolderRadio);
    // Only the chooser sets the path.
    saveToFolderPathText = new wxTextCtrl(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    AddRow(grid, page, "Folder:", saveToFolderPathText);
    selectSaveToFolderButton = new wxButton(page, wxID_ANY, "Choose...");
    AddRow(grid, page, "", selectSaveToFolderButton);
    selectSaveToFolderButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        wxDirDialog chooser(this, "Select Folder", wxString(), wxDD_DEFAULT_STYLE);
        // A cancelled chooser leaves both the field and the delegate's path as they were.
        if (chooser.ShowModal() != wxID_OK || chooser.GetPath().empty()) return;
        ShowPath(saveToFolderPathText, chooser.GetPath());
        SetSaveToFolderPath(mApp, chooser.GetPath());
    });
    preserveSubfoldersCheckbox = new wxCheckBox(page, wxID_ANY, "Keep subfolders");
    preserveSubfoldersCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
        OnPreserveSubfoldersChange(mApp, preserveSubfoldersCheckbox->GetValue());
    });
    AddRow(grid, page, "", preserveSubfoldersCheckbox);
    openWithEnabledCheckbox = new wxCheckBox(page, wxID_ANY, "Open the DNG with:");
    openWithEnabledCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
        // The field and the button follow the delegate's answer and not the tick itself.
        const bool on = OnOpenWithChange(mApp, openWithEnabledCheckbox->GetValue());
        openWithAppPathText->Enable(on);
        selectOpenWithAppButton->Enable(on);
    });
    AddRow(grid, page, "", openWithEnabledCheckbox);
    openWithAppPathText = new wxTextCtrl(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    AddRow(grid, page, "Application:", openWithAppPathText);
    selectOpenWithAppButton = new wxButton(page, wxID_ANY, "Choose...");
    AddRow(grid, page, "", selectOpenWithAppButton);
    selectOpenWithAppButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        const wxString program = ChooseOpenWithApplication(this, mApp.mOpenWithAppPath);
        if (program.empty()) return;
        ShowPath(openWithAppPathText, program);
        SetOpenWithAppPath(mApp, program);
    });
    return Page(page, grid);
}

// Enables the make, model and keywords fields by the conversion options alone. It has to run after
// any change to those options, whether by a checkbox or by loadControls() after a reset.
void KVPMainWindow::applyEnables() {
    const DngTextEnables e = DngTextEnablesFor(mApp.mConversionOptions);
    makeText->Enable(e.make);
    modelText->Enable(e.model);
    xmpKeywordsText->Enable(e.keywords);
}

// Shows a save location in full: the radio button and which of the fields beside it can be used.
// SetValue() on a radio button raises no event, so this does not run the handler that may have
// called it.
void KVPMainWindow::applySaveTo(const SaveToControls& c) {
    saveToOriginalRadio->SetValue(c.radio == 0);
    saveToSubfolderWithOriginalRadio->SetValue(c.radio == 1);
    saveToFolderRadio->SetValue(c.radio == 2);
    saveToSubfolderNameText->Enable(c.subfolderName);
    saveToFolderPathText->Enable(c.folderPath);
    selectSaveToFolderButton->Enable(c.selectFolder);
    preserveSubfoldersCheckbox->Enable(c.preserveSubfolders);
}

// Copies the delegate's values into the controls and has to be called again whenever they change
// other than through a control, as reset() does. None of the setters used here raises an event, so
// nothing is stored and no field's text is checked on the way.
void KVPMainWindow::loadControls() {
    for (const auto& [window, control] : mOptionControls) {
        const int32_t value = OptionControlValue(mApp, *control);
        // popup() and checkbox() fill the same map, so the kind of control is found by the cast.
        // Each choice in this map is in mPopups too, as popup() enters both. A box is ticked for
        // exactly 1, and any other value shows it clear.
        if (auto* choice = dynamic_cast<wxChoice*>(window))
            choice->SetSelection(PopupSelectionForValue(*mPopups[window], value));
        else if (auto* box = dynamic_cast<wxCheckBox*>(window))
            box->SetValue(value == 1);
    }
    cameraProfilePopup->SetSelection(
        PopupSelectionForValue(FindPopup("cameraProfilePopup"), mApp.mConversionOptions.mCameraProfileType));
    compressionPopup->SetSelection(PopupSelectionForValue(FindPopup("compressionPopup"), CompressionTagToShow(mApp)));
    applyEnables();
    makeText->ChangeValue(mApp.mConversionOptions.mMake);
    modelText->ChangeValue(mApp.mConversionOptions.mModel);
    xmpKeywordsText->ChangeValue(mApp.mConversionOptions.mKeywords);

    fileNamePart1->ChangeValue(mApp.mFileNamePart1);
    fileNamePart2->ChangeValue(mApp.mFileNamePart2);
    fileNamePart3->ChangeValue(mApp.mFileNamePart3);
    fileNamePart4->ChangeValue(mApp.mFileNamePart4);
    // For choices made by popup(), which enters them in mPopups; any other would find no table
    // there.
    auto select = [&](wxChoice* choice, int64_t value) {
        choice->SetSelection(PopupSelectionForValue(*mPopups[choice], value));
    };
    select(fileNameCasePopup, mApp.mCaseFormat);
    select(fileNameExtPopup, mApp.mExtFormat);
    select(dateFormatPopup, mApp.mDateFormat);
    select(dateSeparatorPopup, mApp.mSeparatorFormat);
    select(sequenceDigitsPopup, mApp.mSequenceDigits);
    sequenceStartText->ChangeValue(wxString::Format("%lld", static_cast<long long>(mApp.sequenceStart())));
    sequenceIncrementText->ChangeValue(wxString::Format("%d", mApp.mSequenceIncrement));
    // Worked out again before it is shown, so that the example belongs to the values just loaded.
    mApp.updateFileNameExampleText();
    fileNameExampleText->ChangeValue(mApp.mFileNameExampleText);

    applySaveTo(SaveToControlsFor(mApp.mSaveToLocation));
    saveToSubfolderNameText->ChangeValue(mApp.mSaveToSubfolderName);
    ShowPath(saveToFolderPathText, mApp.mSaveToFolderPath);
    preserveSubfoldersCheckbox->SetValue(mApp.mPreserveSubfolders);
    openWithEnabledCheckbox->SetValue(mApp.mOpenWithApp);
    openWithAppPathText->Enable(mApp.mOpenWithApp);
    selectOpenWithAppButton->Enable(mApp.mOpenWithApp);
    ShowPath(openWithAppPathText, mApp.mOpenWithAppPath);
}

void KVPMainWindow::refreshNamingFields() {
    // Written when different and left alone otherwise: setting the same text again could move the
    // cursor or drop a selection the user has made.
    if (fileNameExampleText->GetValue() != mApp.mFileNameExampleText)
        fileNameExampleText->ChangeValue(mApp.mFileNameExampleText);
    // Compared as a number and not as text, so a field that already reads as the same value keeps
    // what the user typed and where the cursor is.
    if (SequenceFieldValue(sequenceStartText->GetValue()) != mApp.mSequenceStartText)
        sequenceStartText->ChangeValue(wxString::Format("%lld", static_cast<long long>(mApp.mSequenceStartText)));
}

void KVPMainWindow::showStoredSequenceStart() {
    // Shown, never stored: a value stored from here could be one the file
    // no longer holds.
    if (mApp.reloadSequenceStart()) refreshNamingFields();
}

// The panel is sized before the position is restored, because restorePosition() fits the window's
// present size onto a display; the other way round it would fit a height that is about to change.
// ChangeSelection() raises no page event, so showing the stored tab does not store it again.
void KVPMainWindow::applyLaunchState() {
    UserDefaults& d = mApp.userDefaults();
    settingsTabView->ChangeSelection(SettingsTabToSelect(d.integerForKey(settings::kSettingsTabViewItem),
                                                         static_cast<int>(settingsTabView->GetPageCount())));
    const bool showing = d.boolForKey(settings::kSettingsTabViewShowing);
    showHideSettingsButton->SetValue(showing);
    toggleSettingsPanel(showing, true);
    restorePosition();
    reduceProcessorUtilizationMenuItem->Check(mApp.mReduceProcessorUseItem);
    processImagesOneByOneMenuItem->Check(mApp.mBatchImagesOneByOneItem);
}

void KVPMainWindow::toggleSettingsPanel(bool show, bool atLaunch) {
    // At launch the value has just been read from the settings, so there is nothing to store.
    if (!atLaunch) mApp.userDefaults().setBool(settings::kSettingsTabViewShowing, show);
    showHideSettingsText->SetLabel(show ? "Hide settings" : "Show settings");
    wxSizer* content = mRoot->GetSizer();
    // A sizer leaves hidden windows out of its minimum, so the notebook is shown for both
    // measurements even when it is about to be hidden.
    settingsTabView->Show(true);
    // Every option in view, and the least the panel takes with its pages
    // scrolling; the notebook keeps the latter as its minimum.
    settingsTabView->SetMinSize(settingsTabView->CalcSizeFromPage(mWholePage));
    const wxSize whole = content->CalcMin();
    // Measured a second time with low pages. If the pages need 560 pixels, `whole` comes out 440
    // taller than `shown`, which counts 120 for them: the window opens at the first height and can
    // be shrunk to the second, where the pages scroll.
    settingsTabView->SetMinSize(settingsTabView->CalcSizeFromPage(wxSize(mWholePage.x, kScrolledPageHeight)));
    const wxSize shown = content->CalcMin();
    settingsTabView->Show(show);
    // With the panel hidden the content is measured once more, now without the notebook.
    const wxSize minimum = show ? shown : content->CalcMin();
    mMinimumClientSize = minimum;
    // Client sizes, not frame sizes: before the window is first shown wx
    // only guesses the frame's decorations, and a size set from that guess
    // leaves the content short once the real ones are known.
    SetMinClientSize(wxSize(-1, -1));
    // At launch the width is what the content needs; later a window the user has widened stays so:
    // at 900 with 600 needed it keeps 900, at 500 it grows to 600. The height is set afresh each
    // time, so hiding the panel shrinks the window. The former minimum is lifted just before,
    // since that of the open panel would hold the window at its height.
    SetClientSize(std::max(atLaunch ? 0 : GetClientSize().x, shown.x), show ? whole.y : minimum.y);
    fitToWorkArea();
    // If the size comes out as it was, no size event follows, and the panel shown or hidden would
    // not be laid out.
    Layout();
}

// The part of the window's screen that docks and bars leave free. It is empty when the window is
// on no display, and callers must test for that before they reckon with it.
wxRect KVPMainWindow::workArea() const {
    const int display = wxDisplay::GetFromWindow(this);
    return display == wxNOT_FOUND ? wxRect() : wxDisplay(static_cast<unsigned>(display)).GetClientArea();
}

wxSize KVPMainWindow::minimumOnScreen() const {
    const wxRect area = workArea();
    if (area.IsEmpty()) return mMinimumClientSize;
    // The room for the content is the work area less the frame's decorations. With an area of 1366
    // by 728 and decorations of 2 by 38 there are 1364 by 690 left, so a minimum of 700 by 800
    // becomes 700 by 690.
    const wxSize room = area.GetSize() - (GetSize() - GetClientSize());
    return wxSize(std::min(mMinimumClientSize.x, room.x), std::min(mMinimumClientSize.y, room.y));
}

void KVPMainWindow::fitToWorkArea() {
    // The minimum comes first: one taller than the screen would keep the window from being shrunk
    // below.
    SetMinClientSize(minimumOnScreen());
    // A window put on no display stays where it was put.
    const wxRect area = workArea();
    if (area.IsEmpty()) return;
    const wxRect frame = GetRect();
    const WindowFrame fitted = FitFrameInArea(Frame(frame), Frame(area));
    // The frame's excess is taken off the client size, as the decorations stay the same: a frame
    // 800 high fitted to 728 makes the content 72 lower.
    if (fitted.width != frame.width || fitted.height != frame.height)
        SetClientSize(GetClientSize() - wxSize(frame.width - fitted.width, frame.height - fitted.height));
    // Moved after the resize, and just when the fitted place differs, so a window that already
    // fits stays where it is.
    if (fitted.x != frame.x || fitted.y != frame.y) Move(fitted.x, fitted.y);
}

// Shows one state of the jobs in the text, the button and the progress bar. It can be called as
// often as the state changes, since a repeated state leaves the timer as it was.
void KVPMainWindow::showStatus(const StatusDisplayState& state) {
    statusText->SetLabel(wxString::FromUTF8(state.statusText));
    cancelJobsButton->Enable(state.cancelEnabled);
    if (state.indeterminate) {
        statusProgressBar->Pulse();
        // Each Pulse() moves the bar one step, so the timer keeps it moving between states.
        // Starting a timer that runs would begin its 100 ms again, and states arriving faster than
        // that would hold off its ticks.
        if (!mPulseTimer.IsRunning()) mPulseTimer.Start(100);
    } else {
        // Stopped before the value is set, or the next tick would turn the bar back into a moving
        // one.
        mPulseTimer.Stop();
        statusProgressBar->SetValue(state.percent);
    }
    // Where the state gives no title, the title and the status bar keep what they last showed.
    if (const std::optional<ProgressTitle> title = ProgressTitleFor(state)) {
        SetTitle(wxString::FromUTF8(title->title));
        SetStatusText(wxString::FromUTF8(title->statusBar));
    }
}

// OpenedOfDrop() picks the names to open, with the folder test passed in as a function. When it
// picks none, the answer is false and the host is not called.
bool KVPMainWindow::performDragOperation(const std::vector<wxString>& names) {
    std::vector<std::string> chosen;
    for (const wxString& name : OpenedOfDrop(names, [](const wxString& n) { return wxDirExists(n); }))
        chosen.push_back(name.utf8_string());
    return !chosen.empty() && mHost.openChosen(chosen);
}

void KVPMainWindow::openDocument() {
    UserDefaults& d = mApp.userDefaults();
    const wxString start = OpenPanelStartFolder(d);
    wxString shown;
    const std::vector<wxString> chosen = mHost.chooseRawFiles({"Open", start}, &shown);
    // Stored even when nothing was chosen: the folder the user went to is where the next panel
    // starts. An empty one is skipped, so the folder stored before is kept.
    if (!shown.empty()) d.setString(settings::kLastOpenedImageDirectory, shown.utf8_string());
    std::vector<std::string> paths;
    for (const wxString& p : chosen) paths.push_back(p.utf8_string());
    if (!paths.empty()) mHost.openChosen(paths);
}

void KVPMainWindow::openFolder() {
    UserDefaults& d = mApp.userDefaults();
    const wxString start = OpenPanelStartFolder(d);
    const wxString chosen = mHost.chooseFolder({"Open Folder", start});
    // The folder the panel showed last: the chosen one, else where it started.
    const wxString shown = chosen.empty() ? start : chosen;
    // Cancelling therefore stores the starting folder, which may be Pictures, taken because the
    // one stored before was gone.
    if (!shown.empty()) d.setString(settings::kLastOpenedImageDirectory, shown.utf8_string());
    if (!chosen.empty()) mHost.openChosen({chosen.utf8_string()});
}

void KVPMainWindow::onReduceProcessorUse() {
    mApp.ReduceProcessorUseEvt();
    // The tick is set from the delegate and not left as wx flipped it, so the menu shows the
    // option as it really is. The explanation appears on switching it on, not off.
    reduceProcessorUtilizationMenuItem->Check(mApp.mReduceProcessorUseItem);
    if (mApp.mReduceProcessorUseItem) mAlerts.post({"Reduce Processor Utilization", kReduceText, {"OK"}, 1});
}

// Unlike onReduceProcessorUse(), this explains both directions, as either one takes effect after a
// relaunch.
void KVPMainWindow::onBatchOneByOne() {
    mApp.BatchOneByOneEvt();
    processImagesOneByOneMenuItem->Check(mApp.mBatchImagesOneByOneItem);
    if (mApp.mBatchImagesOneByOneItem)
        mAlerts.post({"Batch Images One by One", kBatchOneByOneText, {"OK"}, 1});
    else
        mAlerts.post({"Batch Images Across All Processors", kBatchAcrossText, {"OK"}, 1});
}

// `action` changes the delegate's values behind the controls, so all of them are loaded again,
// whichever group was reset.
void KVPMainWindow::reset(void (AppDelegate::*action)()) {
    (mApp.*action)();
    loadControls();
}

void KVPMainWindow::OnInstallLightroomPlugIn() {
    // XDG_DATA_HOME may be unset, and getenv() then gives null, which is passed on as it is
    // together with the home folder.
    const std::string start = InstallerStartFolder(std::getenv("XDG_DATA_HOME"), wxGetHomeDir().utf8_string());
    // Choosing the folder is the user's confirmation.
    const wxString chosen = mHost.chooseFolder({"Select Folder", wxString::FromUTF8(start)});
    if (chosen.empty()) return;
    // Success and failure both come back as a result and not as an exception handled here, and
    // either one is told in an alert.
    const InstallResult result = InstallPlugin(ResourcePath(kPluginFolderName).utf8_string(), chosen.utf8_string());
    mAlerts.post(InstallResultAlert(result));
}

void KVPMainWindow::openWebPage(const char* address) {
    // wx reports each launcher it tried as a raw system error; one alert that
    // says what is missing is of more use.
    bool opened;
    {
        // Quiet just within these braces: the log speaks again before the alert is posted.
        wxLogNull quiet;
        opened = wxLaunchDefaultBrowser(address);
    }
    if (!opened) mAlerts.post(NoBrowserAlert(address));
}

// Puts the window back where storePosition() left it, if the text stored can be read. It uses the
// window's present size, so the size has to be settled first.
void KVPMainWindow::restorePosition() {
    if (wxGetDisplayInfo().type != wxDisplayX11) return;
    const std::optional<std::pair<int, int>> stored =
        ParseWindowPosition(mApp.userDefaults().stringForKey(kMainWindowPositionKey));
    if (!stored) return;
    std::vector<WindowFrame> displays;
    for (unsigned int i = 0; i < wxDisplay::GetCount(); ++i) {
        const wxRect area = wxDisplay(i).GetClientArea();
        displays.push_back({area.x, area.y, area.width, area.height});
    }
    const wxSize size = GetSize();
    const WindowFrame frame{stored->first, stored->second, size.x, size.y};
    // Kept on the display its top edge lies on, and whole on it.
    for (const WindowFrame& display : displays) {
        // Each display is tried on its own to find the one that has the window's top edge, and the
        // first match is taken. When none matches, as with a place on a screen since unplugged, no
        // position is set and the window manager's choice stands.
        if (!WindowTopOnDisplays(frame, {display})) continue;
        const WindowFrame fitted = FitFrameInArea(frame, display);
        SetPosition(wxPoint(fitted.x, fitted.y));
        // Its place, moved or not: one the manager leaves as it is differs
        // from the stored one only where fitted, which the next start does
        // again on the same screen.
        mPlaced = true;
        return;
    }
}

void KVPMainWindow::storePosition() {
    // Wayland tells no program where its windows are.
    // Not where the window was made before the window manager placed it.
    if (!mPlaced && !WindowManagerPlaces()) mPlaced = true;
    // A minimised, maximised or full-screen window does not stand where the user put it, so the
    // place stored earlier is kept. The same goes for a hidden window and for one whose place was
    // never learnt.
    if (wxGetDisplayInfo().type != wxDisplayX11 || !mPlaced || !IsShown() || IsIconized() || IsMaximized() ||
        IsFullScreen())
        return;
    const wxPoint position = GetPosition();
    mApp.userDefaults().setString(kMainWindowPositionKey, WindowPositionText(position.x, position.y));
}
