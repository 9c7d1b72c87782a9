// The main window: the banner, the settings notebook with the options panel,
// the status line and the show/hide control, the menus and the drop rule.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dnd.h>
#include <wx/frame.h>
#include <wx/fswatcher.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/timer.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/status_display.h"
#include "desktop/options_panel_model.h"
#include "desktop/window_models.h"

class AppDelegate;
class AlertQueue;
class KVPMainWindow;

// The window's and the banner's file-drop rule.
class RawFileDropTarget : public wxFileDropTarget {
public:
    RawFileDropTarget(KVPMainWindow& window, bool banner) : mWindow(window), mBanner(banner) {}
    // wx hands over the names only at the drop, so the raw-file test runs on
    // them there. While a file drag hovers, the answer is the action the
    // source proposes, copy, move or link alike: the files are only read.
    wxDragResult OnEnter(wxCoord, wxCoord, wxDragResult proposed) override { return HoverAnswer(proposed); }
    wxDragResult OnDragOver(wxCoord, wxCoord, wxDragResult proposed) override { return HoverAnswer(proposed); }
    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& names) override;

private:
    static wxDragResult HoverAnswer(wxDragResult proposed);
    KVPMainWindow& mWindow;
    bool mBanner;
};

class KVPImageBanner : public wxStaticBitmap {
public:
    explicit KVPImageBanner(wxWindow* parent);
    // Chooses the image for the current appearance.
    void layout();

private:
    BannerState mState;
};

// A folder chooser's question: its title and the folder it starts in.
struct FolderRequest {
    wxString title;
    wxString start;
};

// The platform's folder chooser over `parent`; empty when cancelled.
wxString ShowFolderChooser(wxWindow* parent, const FolderRequest& request);
// The platform's Open panel for raw files over `parent`: the chosen files,
// none when cancelled, and the folder it showed last.
std::vector<wxString> ShowRawFileChooser(wxWindow* parent, const FolderRequest& request, wxString* shown);

// What the window asks of the application around it.
class MainWindowHost {
public:
    virtual ~MainWindowHost() = default;
    virtual void requestQuit() = 0;
    // Closing the main window: false keeps it open; true closes the other
    // windows with it.
    virtual bool mainWindowClosing(bool canVeto) = 0;
    virtual void showLogWindow() = 0;
    virtual bool logWindowShown() = 0;
    virtual void clearLog() = 0;
    virtual void showAcknowledgments() = 0;
    // The chosen folder, or empty when the chooser was cancelled.
    virtual wxString chooseFolder(const FolderRequest& request) = 0;
    // The raw files chosen in the Open panel, none when it was cancelled;
    // `shown` is the folder it showed last.
    virtual std::vector<wxString> chooseRawFiles(const FolderRequest& request, wxString* shown) = 0;
    // Opens the chosen files and folders, naming in one alert and in the
    // log what cannot be opened; false when nothing was queued.
    virtual bool openChosen(const std::vector<std::string>& chosen) = 0;
    // The Cancel button.
    virtual void cancelJobs() = 0;
};

class KVPMainWindow : public wxFrame {
public:
    KVPMainWindow(AppDelegate& app, AlertQueue& alerts, MainWindowHost& host);

    // The drop on the window; the banner's drop comes here too.
    bool performDragOperation(const std::vector<wxString>& names);
    RawFileDropTarget* dropTarget() const { return mDropTarget; }
    RawFileDropTarget* bannerDropTarget() const { return mBannerDropTarget; }

    // Every control from the application's loaded values, firing no action.
    void loadControls();
    // Launch: the stored tab, the panel's visibility, the kept position, the
    // menu checks.
    void applyLaunchState();
    // The example name and the sequence start as the application has them.
    void refreshNamingFields();
    // The sequence start as the settings file has it, which another run of
    // the program may have advanced: on activation and when the file changes.
    void showStoredSequenceStart();

    void showStatus(const StatusDisplayState& state);
    // The window's content gets the panel's minimum size in the new state,
    // and that size is the window's minimum: the width of the shown panel or
    // more, so a toggle only moves the bottom edge.
    void toggleSettingsPanel(bool show, bool atLaunch);

    // Outlets.
    wxChoice *rawProcessPopupMenu, *sharpeningPopupMenu, *dngBaselineSharpnessPopupMenu,
        *luminanceNoiseReductionPopupMenu, *colorNoiseReductionPopupMenu, *dngBaselineNoisePopupMenu,
        *lensCorrectionsPopupMenu;
    wxCheckBox *combinePixelShiftCheckbox, *disableLightroomSharpeningCheckbox, *disableLightroomLuminanceNRCheckbox,
        *disableLightroomColorNRCheckbox, *lensDistortionCheckbox, *lensChromaticAberrationCheckbox,
        *lensVignettingCheckbox;
    wxChoice *cameraProfilePopup, *compressionPopup, *previewSizePopup, *previewQualityPopup;
    wxCheckBox *preserveOriginalFileDate, *lockDngCheckbox, *exifCheckbox, *overwriteMakeCheckbox,
        *overwriteModelCheckbox, *makernoteCheckbox, *translateFilmSimCheckbox, *iptcXmpCheckbox, *acrSettingsCheckbox,
        *xmpKeywordsCheckbox;
    wxTextCtrl *makeText, *modelText, *xmpKeywordsText;
    wxComboBox *fileNamePart1, *fileNamePart2, *fileNamePart3, *fileNamePart4;
    wxChoice *fileNameCasePopup, *fileNameExtPopup, *dateFormatPopup, *dateSeparatorPopup, *sequenceDigitsPopup;
    wxTextCtrl *sequenceStartText, *sequenceIncrementText, *fileNameExampleText;
    wxRadioButton *saveToOriginalRadio, *saveToSubfolderWithOriginalRadio, *saveToFolderRadio;
    wxTextCtrl *saveToSubfolderNameText, *saveToFolderPathText;
    wxButton* selectSaveToFolderButton;
    wxCheckBox *preserveSubfoldersCheckbox, *openWithEnabledCheckbox;
    wxTextCtrl* openWithAppPathText;
    wxButton* selectOpenWithAppButton;
    wxStaticText* statusText;
    wxGauge* statusProgressBar;
    wxButton* cancelJobsButton;
    wxNotebook* settingsTabView;
    wxToggleButton* showHideSettingsButton;
    wxStaticText* showHideSettingsText;
    wxMenuItem *reduceProcessorUtilizationMenuItem, *processImagesOneByOneMenuItem;
    KVPImageBanner* banner;

private:
    void buildMenus();
    wxWindow* buildRawPage();
    wxWindow* buildDngPage();
    wxWindow* buildNamingPage();
    wxWindow* buildSaveToPage();
    wxChoice* popup(wxWindow* parent, const char* outlet);
    wxCheckBox* checkbox(wxWindow* parent, const char* outlet, const wxString& label);
    wxTextCtrl* textField(wxWindow* parent, TextField field, long style = 0);
    wxComboBox* partCombo(wxWindow* parent, TextField field);
    void namingPopup(wxChoice* choice);
    void applyEnables();
    void applySaveTo(const SaveToControls& controls);

    void openDocument();
    void openFolder();
    void onReduceProcessorUse();
    void onBatchOneByOne();
    void reset(void (AppDelegate::*action)());
    void OnInstallLightroomPlugIn();
    void openWebPage(const char* address);
    // The position kept between starts, where the windowing system allows it.
    void restorePosition();
    void storePosition();
    // The work area of the display the window is on; empty when on none.
    wxRect workArea() const;
    // The content's minimum, no larger than the work area leaves room for.
    wxSize minimumOnScreen() const;
    // Size and place made to lie inside the work area, the minimum with them.
    void fitToWorkArea();

    wxPanel* mRoot;
    AppDelegate& mApp;
    AlertQueue& mAlerts;
    MainWindowHost& mHost;
    RawFileDropTarget* mDropTarget;
    RawFileDropTarget* mBannerDropTarget;
    std::map<wxWindow*, const OptionControl*> mOptionControls;
    std::map<wxWindow*, const PopupItems*> mPopups;
    wxSize mMinimumClientSize = wxDefaultSize;
    wxSize mWholePage;
    wxSize mDecorations;
    wxTimer mPulseTimer;
    std::unique_ptr<wxFileSystemWatcher> mSettingsWatcher;
    bool mPulsing = false;
    // Whether the window stands where the window manager (or the stored
    // place) put it: before that its place reads as where it was made.
    bool mPlaced = false;
};
