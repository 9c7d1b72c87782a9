#include "desktop/log_window.h"

#include <wx/ffile.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include "desktop/resources.h"
#include "desktop/window_stacking.h"

namespace {
// Closing hides; the application destroys the window when it ends.
void HideOnClose(wxFrame* frame) {
    frame->Bind(wxEVT_CLOSE_WINDOW, [frame](wxCloseEvent& event) {
        if (!event.CanVeto()) {
            event.Skip();
            return;
        }
        event.Veto();
        frame->Hide();
    });
}

wxTextCtrl* ReadOnlyText(wxFrame* frame) {
    auto* text = new wxTextCtrl(frame, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(text, 1, wxEXPAND);
    frame->SetSizer(sizer);
    return text;
}
}  // namespace

LogWindow::LogWindow() : wxFrame(nullptr, wxID_ANY, "Log", wxDefaultPosition, wxSize(640, 360)) {
    mText = ReadOnlyText(this);
    HideOnClose(this);
}

bool LogWindow::appendLine(const std::string& line, int32_t type, bool onlyErrors) {
    const LogModel::Outcome outcome = mModel.append(line, type, onlyErrors, IsShown());
    if (!outcome.appended) return false;
    const LogEntry& entry = mModel.entries().back();
    wxTextAttr style;
    if (entry.colour)
        style.SetTextColour(wxColour(entry.colour->red, entry.colour->green, entry.colour->blue));
    else
        style.SetTextColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    mText->SetDefaultStyle(style);
    mText->AppendText(wxString::FromUTF8(entry.text));
    mText->ShowPosition(mText->GetLastPosition());
    if (outcome.openWindow)
        OnShowLog();
    else if (outcome.raiseWindow)
        RaiseWithoutActivating(*this);
    return true;
}

void LogWindow::OnShowLog() {
    if (IsShown()) {
        Close();
    } else {
        ShowWithoutActivating();
    }
}

void LogWindow::OnClearLog() {
    mModel.clear();
    mText->Clear();
}

AckWindow::AckWindow() : wxFrame(nullptr, wxID_ANY, "Acknowledgments", wxDefaultPosition, wxSize(560, 420)) {
    mText = ReadOnlyText(this);
    HideOnClose(this);
}

void AckWindow::OnAcknowledgments() {
    if (!mLoaded) {
        mLoaded = true;
        wxString text;
        const wxString path = ResourcePath("AckWindowText.txt");
        if (!path.empty()) {
            wxFFile file(path, "rb");
            if (file.IsOpened()) file.ReadAll(&text, wxConvUTF8);
        }
        mText->ChangeValue(text);
    }
    Show();
    Raise();
}
