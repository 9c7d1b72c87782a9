#include "desktop/alert_dialog.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/stockitem.h>

#include <algorithm>

#include "app/app_delegate.h"
#include "desktop/alert_queue.h"
#include "desktop/window_models.h"

namespace {
constexpr int kMargin = 12;
// Lines about as long as one reads at a glance.
constexpr int kTextColumns = 64;

wxRect WorkAreaOf(const wxWindow* window) {
    const int display = window ? wxDisplay::GetFromWindow(window) : wxNOT_FOUND;
    return wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
}

// The label's text broken to `width`, measured as the toolkit lays it out
// in the label (wx's own measure of a text can be narrower, and the toolkit
// would then break a line again, past the height the dialog gave it).
void SetWrappedText(wxStaticText& label, const wxString& text, int width) {
    const auto measure = [&](const wxString& s) {
        label.SetLabelText(s);
        return label.GetBestSize().x - 1;  // wx's best width is the toolkit's and one
    };
    wxString wrapped;
    bool first = true;
    for (const wxString& line : WrapText(text, width, measure)) {
        wrapped += (first ? "" : "\n") + line;
        first = false;
    }
    label.SetLabelText(wrapped);
}

wxArtID IconOf(int32_t style) { return style == 0 ? wxART_WARNING : style == 1 ? wxART_INFORMATION : wxART_ERROR; }
}  // namespace

AlertDialog::AlertDialog(wxWindow* parent, const AlertSheet& alert)
    : wxDialog(parent, wxID_ANY, kApplicationName, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      mTitleText(wxString::FromUTF8(alert.title)),
      mMessageText(wxString::FromUTF8(alert.message)) {
    auto* topRow = new wxBoxSizer(wxHORIZONTAL);
    const wxBitmapBundle icon = wxArtProvider::GetBitmapBundle(IconOf(alert.style), wxART_MESSAGE_BOX);
    if (icon.IsOk()) {
        auto* bitmap = new wxStaticBitmap(this, wxID_ANY, icon);
        topRow->Add(bitmap, 0, wxALIGN_TOP | wxRIGHT, kMargin);
        mIconWidth = bitmap->GetBestSize().x + kMargin;
    }
    auto* column = new wxBoxSizer(wxVERTICAL);
    mTitle = new wxStaticText(this, wxID_ANY, wxEmptyString);
    mTitle->SetFont(mTitle->GetFont().Bold().Larger());
    column->Add(mTitle, 0, wxBOTTOM, kMargin / 2);

    mMessageArea = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxBORDER_NONE);
    mMessage = new wxStaticText(mMessageArea, wxID_ANY, wxEmptyString);
    auto* inner = new wxBoxSizer(wxVERTICAL);
    // Room for the scroll bar beside the text.
    inner->Add(mMessage, 0, wxRIGHT, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this));
    mMessageArea->SetSizer(inner);
    mMessageArea->SetScrollRate(0, mMessage->GetCharHeight());
    mMessageArea->Show(!alert.message.empty());
    column->Add(mMessageArea, 1, wxEXPAND);
    topRow->Add(column, 1, wxEXPAND);

    auto* buttonRow = new wxStdDialogButtonSizer();
    const std::vector<std::string> labels = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    for (size_t i = 0; i < labels.size() && i < 2; ++i) {
        const int id = labels.size() == 1 ? wxID_OK : i == 0 ? wxID_YES : wxID_NO;
        const wxString label = wxString::FromUTF8(labels[i]);
        auto* button = new wxButton(this, id);
        // The stock label where it is the same word, for its mnemonic.
        if (label != wxGetStockLabel(id, wxSTOCK_NOFLAGS)) button->SetLabelText(label);
        Bind(
            wxEVT_BUTTON, [this, id](wxCommandEvent&) { EndModal(id); }, id);
        buttonRow->AddButton(button);
        mButtons.push_back(button);
    }
    buttonRow->Realize();

    auto* root = new wxBoxSizer(wxVERTICAL);
    root->Add(topRow, 1, wxEXPAND | wxALL, kMargin);
    root->Add(buttonRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kMargin);
    SetSizer(root);

    mButtons.front()->SetDefault();
    mButtons.front()->SetFocus();
    SetAffirmativeId(mButtons.front()->GetId());
    // Escape and the title bar's close choose no button.
    SetEscapeId(wxID_NONE);
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_ESCAPE)
            EndModal(wxID_CANCEL);
        else
            event.Skip();
    });

    fitToWorkArea();
    // Once the window manager's decorations are known (a first window of the
    // program may come before), the frame may no longer fit; the toolkit,
    // after this event, sizes the window again to the client size it had.
    mDecorations = GetSize() - GetClientSize();
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        const wxSize decorations = GetSize() - GetClientSize();
        if (decorations != mDecorations) {
            mDecorations = decorations;
            CallAfter([this] { fitToWorkArea(); });
        }
        event.Skip();
    });
}

void AlertDialog::fitToWorkArea() {
    const wxRect area = WorkAreaOf(this);
    const wxSize decorations = GetSize() - GetClientSize();
    // The text a few words wide at least, and never wider than the area.
    const int scrollBar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    const int room = area.width - decorations.x - 2 * kMargin - mIconWidth - scrollBar;
    const int textWidth = std::max(GetCharWidth() * 12, std::min(GetCharWidth() * kTextColumns, room));
    SetWrappedText(*mTitle, mTitleText, textWidth);
    SetWrappedText(*mMessage, mMessageText, textWidth);
    const wxSize message = mMessageArea->GetSizer()->CalcMin();

    // The whole message where it fits; else as much as leaves the title and
    // the buttons in view, and at least a line of it, scrolling.
    mMessageArea->SetMinSize(message);
    wxSize client = GetSizer()->CalcMin();
    const int height = area.height - decorations.y;
    if (client.y > height) {
        mMessageArea->SetMinSize(
            wxSize(message.x, std::max(mMessage->GetCharHeight(), message.y - (client.y - height))));
        client = GetSizer()->CalcMin();
    }
    SetMinClientSize(wxSize(-1, -1));
    SetClientSize(client);
    SetMinClientSize(client);
    Layout();
    mMessageArea->FitInside();
    if (!IsShown()) CentreOnParent();
    const wxRect frame(GetPosition(), client + decorations);
    const WindowFrame fitted =
        FitFrameInArea({frame.x, frame.y, frame.width, frame.height}, {area.x, area.y, area.width, area.height});
    if (fitted.x != frame.x || fitted.y != frame.y) Move(fitted.x, fitted.y);
}

int32_t AlertDialog::showModalForCode() {
    switch (ShowModal()) {
        case wxID_OK:
        case wxID_YES: return kAlertFirstButtonReturn;
        case wxID_NO: return kAlertSecondButtonReturn;
        default: return 0;
    }
}

int32_t ShowAlertDialog(wxWindow* parent, const AlertSheet& alert) {
    AlertDialog dialog(parent, alert);
    return dialog.showModalForCode();
}
