// The "Open the DNG with" application chooser: the desktop's applications
// for DNG files, each with its name and icon, and "Other Program..." for a
// program file as before.
#pragma once

#include <wx/dialog.h>

#include <vector>

#include "desktop/open_with_apps.h"

class wxListCtrl;
class wxListEvent;
class wxStaticText;

class OpenWithDialog : public wxDialog {
public:
    // What ShowModal returns for "Other Program...".
    static constexpr int kOtherProgram = wxID_HIGHEST + 100;

    // `current`: the program stored now, selected when it is one of them.
    OpenWithDialog(wxWindow* parent, std::vector<DesktopApplication> applications, const wxString& current);

    // The program of the application selected; empty when none is.
    wxString chosen() const;

    // Its parts, for a test to find and click.
    wxListCtrl* list() const { return mList; }
    wxStaticText* programLine() const { return mProgram; }

private:
    void selected();

    std::vector<DesktopApplication> mApplications;
    wxListCtrl* mList = nullptr;
    wxStaticText* mProgram = nullptr;
};

// Shows the chooser, then the program-file chooser when the user asks for it;
// the program to store, or empty when nothing was chosen.
wxString ChooseOpenWithApplication(wxWindow* parent, const wxString& current);
