#include "desktop/alert_dialog.h"

#include <dlfcn.h>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/display.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stockitem.h>
#include <wx/textctrl.h>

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

// A call of the toolkit wx has loaded, whose headers the build lacks.
template <typename Call>
Call Toolkit(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_DEFAULT, name));
}

// The text view inside the text control's scrolled window.
void* TextViewOf(const wxTextCtrl& text) {
    static const auto child = Toolkit<void* (*)(void*)>("gtk_bin_get_child");
    return child ? child(text.GetHandle()) : nullptr;
}

// The scroll bar beside the lines, not drawn over their ends.
void KeepScrollBarBeside(const wxTextCtrl& text) {
    static const auto overlay = Toolkit<void (*)(void*, int)>("gtk_scrolled_window_set_overlay_scrolling");
    if (overlay) overlay(text.GetHandle(), 0);
}

// The lines `text` takes in `font` at `width`, as a first measure before
// the toolkit has laid them out.
int MeasuredHeight(const wxWindow& window, const wxString& text, const wxFont& font, int width) {
    if (text.empty()) return 0;
    const auto measure = [&](const wxString& s) {
        int x = 0, y = 0;
        window.GetTextExtent(s, &x, &y, nullptr, nullptr, &font);
        return x;
    };
    int x = 0, line = 0;
    window.GetTextExtent("Ag", &x, &line, nullptr, nullptr, &font);
    return static_cast<int>(WrapText(text, width, measure).size()) * line;
}

wxArtID IconOf(int32_t style) { return style == 0 ? wxART_WARNING : style == 1 ? wxART_INFORMATION : wxART_ERROR; }
}  // namespace

AlertDialog::AlertDialog(wxWindow* parent, const AlertSheet& alert)
    : wxDialog(parent, wxID_ANY, kApplicationName, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* topRow = new wxBoxSizer(wxHORIZONTAL);
    const wxBitmapBundle icon = wxArtProvider::GetBitmapBundle(IconOf(alert.style), wxART_MESSAGE_BOX);
    if (icon.IsOk()) {
        auto* bitmap = new wxStaticBitmap(this, wxID_ANY, icon);
        topRow->Add(bitmap, 0, wxALIGN_TOP | wxRIGHT, kMargin);
        mIconWidth = bitmap->GetBestSize().x + kMargin;
    }
    // One text for the title and the message: the toolkit wraps it at the
    // width it is shown at and scrolls it, and nothing of it can be cut off.
    mText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                           wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxTE_BESTWRAP | wxBORDER_NONE);
    mText->SetBackgroundColour(GetBackgroundColour());
    KeepScrollBarBeside(*mText);
    const wxString title = wxString::FromUTF8(alert.title), message = wxString::FromUTF8(alert.message);
    wxTextAttr heading;
    heading.SetFont(mText->GetFont().Bold().Larger());
    const auto measureIn = [this](const wxFont& font) {
        return [this, font](const wxString& s) {
            int x = 0, y = 0;
            GetTextExtent(s, &x, &y, nullptr, nullptr, &font);
            return x;
        };
    };
    // A name wider than the text can be at its narrowest (less a little,
    // for the frame's edges may not be known yet) may break anywhere.
    const int breakWidth = std::max(GetCharWidth() * 12, widthRoom()) - 2 * GetCharWidth();
    mShown = ReadableNames(title, breakWidth, measureIn(heading.GetFont()));
    const long titleLength = static_cast<long>(mShown.shown.length());
    const ReadableText shownMessage = ReadableNames(message, breakWidth, measureIn(mText->GetFont()));
    if (!title.empty() && !message.empty()) {
        mShown.shown += '\n';
        mShown.added.push_back(false);
    }
    mShown.shown += shownMessage.shown;
    mShown.added.insert(mShown.added.end(), shownMessage.added.begin(), shownMessage.added.end());
    mText->SetValue(mShown.shown);
    mText->SetStyle(0, titleLength, heading);
    mText->SetInsertionPoint(0);
    // The names as they are, without the marks put in to show them.
    mText->Bind(wxEVT_TEXT_COPY, [this](wxClipboardTextEvent&) {
        long from = 0, to = 0;
        mText->GetSelection(&from, &to);
        if (from >= to || !wxTheClipboard->Open()) return;
        wxTheClipboard->SetData(new wxTextDataObject(mShown.own(static_cast<size_t>(from), static_cast<size_t>(to))));
        wxTheClipboard->Close();
    });
    topRow->Add(mText, 1, wxEXPAND);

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
    // Tab goes from button to button, then into the text.
    mText->MoveAfterInTabOrder(mButtons.back());

    auto* root = new wxBoxSizer(wxVERTICAL);
    root->Add(topRow, 1, wxEXPAND | wxALL, kMargin);
    root->Add(buttonRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kMargin);
    SetSizer(root);

    mButtons.front()->SetDefault();
    mButtons.front()->SetFocus();
    SetAffirmativeId(mButtons.front()->GetId());
    // Escape and the title bar's close choose no button. Return answers the
    // button the keyboard is on (the toolkit would answer the default one),
    // and in the text the default button. There Home and End go to the
    // text's ends (not its line's: it is read, not edited).
    SetEscapeId(wxID_NONE);
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        if (key == WXK_ESCAPE) {
            EndModal(wxID_CANCEL);
            return;
        }
        const wxWindow* focus = FindFocus();
        if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !event.HasAnyModifiers()) {
            const auto* button = focus == mText ? wxDynamicCast(GetDefaultItem(), wxButton) : nullptr;
            for (const wxButton* b : mButtons)
                if (focus == b) button = b;
            if (button) {
                EndModal(button->GetId());
                return;
            }
        }
        if (focus == mText && !event.HasAnyModifiers()) {
            if (key == WXK_HOME || key == WXK_END) {
                const long to = key == WXK_HOME ? 0 : mText->GetLastPosition();
                mText->SetInsertionPoint(to);
                mText->ShowPosition(to);
                return;
            }
        }
        event.Skip();
    });

    // No wider than its longest line: a short alert stays small.
    const wxString shownText = mText->GetValue();
    for (size_t start = 0, end = 0; end != wxString::npos; start = end + 1) {
        end = shownText.find('\n', start);
        int x = 0, y = 0;
        const wxFont font = start == 0 ? heading.GetFont() : mText->GetFont();
        GetTextExtent(shownText.substr(start, end == wxString::npos ? end : end - start), &x, &y, nullptr, nullptr,
                      &font);
        // A little more, for the toolkit's measure may differ from wx's.
        mWidest = std::max(mWidest, x + 2 * GetCharWidth());
    }
    fitToWorkArea(0);
    // Once the window manager's decorations are known (a first window of the
    // program may come before), the frame may no longer fit; the toolkit,
    // after this event, sizes the window again to the client size it had.
    mDecorations = GetSize() - GetClientSize();
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        const wxSize decorations = GetSize() - GetClientSize();
        if (decorations != mDecorations) {
            mDecorations = decorations;
            CallAfter([this] { fitToWorkArea(mTextHeight); });
        }
        event.Skip();
    });
    // Once the toolkit has laid the text out, the alert takes its height.
    Bind(wxEVT_IDLE, [this](wxIdleEvent& event) {
        const int height = laidOutHeight();
        if (height > 0 && height != mTextHeight) fitToWorkArea(height);
        event.Skip();
    });
}

int AlertDialog::laidOutHeight() const {
    using Height = void (*)(void* widget, int* minimum, int* natural);
    static const auto preferred = Toolkit<Height>("gtk_widget_get_preferred_height");
    void* view = TextViewOf(*mText);
    if (!preferred || !view || !mText->IsShownOnScreen()) return 0;
    int minimum = 0, natural = 0;
    preferred(view, &minimum, &natural);
    return natural;
}

int AlertDialog::widthRoom() const {
    const wxSize decorations = GetSize() - GetClientSize();
    const int scrollBar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    const int room = WorkAreaOf(this).width - decorations.x - 2 * kMargin - mIconWidth - scrollBar;
    return std::min(GetCharWidth() * kTextColumns, room);
}

void AlertDialog::fitToWorkArea(int textHeight) {
    const wxRect area = WorkAreaOf(this);
    const wxSize decorations = GetSize() - GetClientSize();
    // The text a few words wide at least, and never wider than the area
    // with room for its scroll bar.
    const int scrollBar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    mTextWidth = std::max(GetCharWidth() * 12, std::min(widthRoom(), mWidest));
    if (textHeight <= 0) {
        const size_t titleEnd = mText->GetValue().find('\n');
        const wxString text = mText->GetValue();
        const wxFont font = mText->GetFont();
        textHeight =
            MeasuredHeight(*this, text.substr(0, titleEnd), font.Bold().Larger(), mTextWidth) +
            (titleEnd == wxString::npos ? 0 : MeasuredHeight(*this, text.substr(titleEnd + 1), font, mTextWidth));
    }
    mTextHeight = textHeight;

    // The whole text where it fits; else as much as leaves the buttons in
    // view, and at least a line of it, scrolling.
    const wxSize shown(mTextWidth + scrollBar, textHeight);
    mText->SetMinSize(shown);
    wxSize client = GetSizer()->CalcMin();
    const int height = area.height - decorations.y;
    if (client.y > height) {
        mText->SetMinSize(wxSize(shown.x, std::max(2 * mText->GetCharHeight(), shown.y - (client.y - height))));
        client = GetSizer()->CalcMin();
    }
    const wxRect before = GetRect();
    SetMinClientSize(wxSize(-1, -1));
    SetClientSize(client);
    SetMinClientSize(client);
    Layout();
    wxRect frame(GetPosition(), client + decorations);
    if (!IsShown()) {
        CentreOnParent();
        frame.SetPosition(GetPosition());
    } else {
        // Its middle kept where it was shown.
        frame.y = before.y + (before.height - frame.height) / 2;
    }
    const WindowFrame fitted =
        FitFrameInArea({frame.x, frame.y, frame.width, frame.height}, {area.x, area.y, area.width, area.height});
    if (fitted.x != before.x || fitted.y != before.y) Move(fitted.x, fitted.y);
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
