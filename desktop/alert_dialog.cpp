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
#include <cmath>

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

using Connect = unsigned long (*)(void* instance, const char* signal, void* handler, void* data, void* destroy,
                                  int flags);
constexpr int kConnectAfter = 1;
void* const kPrimarySelection = reinterpret_cast<void*>(1);  // GDK_SELECTION_PRIMARY

unsigned long ConnectSignal(void* instance, const char* signal, void* handler, void* data, int flags = 0) {
    static const auto connect = Toolkit<Connect>("g_signal_connect_data");
    return connect && instance ? connect(instance, signal, handler, data, nullptr, flags) : 0;
}

// Shown, the window takes the keyboard: the toolkit asks a window manager to
// give it the input focus, and where none runs sets it itself.
int TakeKeyboard(void* window, void*, void*) {
    static const auto gdkWindow = Toolkit<void* (*)(void*)>("gtk_widget_get_window");
    static const auto focus = Toolkit<void (*)(void*, uint32_t)>("gdk_window_focus");
    if (void* shown = gdkWindow && focus ? gdkWindow(window) : nullptr) focus(shown, 0);
    return 0;
}

// The buffer of the text view, and the primary selection it puts its
// selected text on.
void* BufferOf(void* view) {
    static const auto buffer = Toolkit<void* (*)(void*)>("gtk_text_view_get_buffer");
    return buffer && view ? buffer(view) : nullptr;
}
void* PrimaryOf(void* view) {
    static const auto clipboard = Toolkit<void* (*)(void*, void*)>("gtk_widget_get_clipboard");
    return clipboard && view ? clipboard(view, kPrimarySelection) : nullptr;
}

// The view puts the selected text, as shown, on the primary selection from
// when it is realized until it is unrealized; the alert puts the text's own
// characters there in its place.
void ShownTextOffPrimary(void* view, void* = nullptr) {
    static const auto remove = Toolkit<void (*)(void*, void*)>("gtk_text_buffer_remove_selection_clipboard");
    if (remove && BufferOf(view) && PrimaryOf(view)) remove(BufferOf(view), PrimaryOf(view));
}
void ShownTextBackOnPrimary(void* view, void* = nullptr) {
    // The view takes it off itself as it is unrealized.
    static const auto add = Toolkit<void (*)(void*, void*)>("gtk_text_buffer_add_selection_clipboard");
    if (add && BufferOf(view) && PrimaryOf(view)) add(BufferOf(view), PrimaryOf(view));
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

// The frame's decorations, in whole pixels of the window's own. A window
// manager's, in the screen's pixels, may take up to one of them more on
// each side at a scale above one: allowed for, the frame stays whole on
// the screen.
wxSize FrameDecorations(const wxWindow& window) {
    const wxSize decorations = window.GetSize() - window.GetClientSize();
    const int scale = std::max(1, static_cast<int>(std::lround(window.GetContentScaleFactor())));
    const int rounding = (2 * (scale - 1) + scale - 1) / scale;
    return decorations == wxSize(0, 0) ? decorations : decorations + wxSize(rounding, rounding);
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
    if (void* view = TextViewOf(*mText)) {
        static const auto realized = Toolkit<int (*)(void*)>("gtk_widget_get_realized");
        // Never realized yet here (wx realizes the window as it is shown); were it, "realize" would not come.
        if (realized && realized(view)) ShownTextOffPrimary(view);
        ConnectSignal(view, "realize", reinterpret_cast<void*>(+[](void* v, void*) { ShownTextOffPrimary(v); }),
                      nullptr, kConnectAfter);
        ConnectSignal(view, "unrealize", reinterpret_cast<void*>(+[](void* v, void*) { ShownTextBackOnPrimary(v); }),
                      nullptr);
        mSelectionHandler =
            ConnectSignal(BufferOf(view), "mark-set", reinterpret_cast<void*>(+[](void*, void*, void*, void* self) {
                              static_cast<AlertDialog*>(self)->offerSelection();
                          }),
                          this, kConnectAfter);
    }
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
    ConnectSignal(GetHandle(), "map-event", reinterpret_cast<void*>(TakeKeyboard), nullptr);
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

AlertDialog::~AlertDialog() {
    static const auto disconnect = Toolkit<void (*)(void*, unsigned long)>("g_signal_handler_disconnect");
    if (mSelectionHandler && disconnect) disconnect(BufferOf(TextViewOf(*mText)), mSelectionHandler);
}

void AlertDialog::offerSelection() {
    static const auto bounds = Toolkit<int (*)(void*, void*, void*)>("gtk_text_buffer_get_selection_bounds");
    static const auto offset = Toolkit<int (*)(const void*)>("gtk_text_iter_get_offset");
    static const auto setText = Toolkit<void (*)(void*, const char*, int)>("gtk_clipboard_set_text");
    struct alignas(16) Iter {  // a GtkTextIter, larger than one
        unsigned char bytes[256];
    } start = {}, end = {};
    void* view = TextViewOf(*mText);
    if (!bounds || !offset || !setText || !bounds(BufferOf(view), start.bytes, end.bytes)) return;
    const wxString own = mShown.own(static_cast<size_t>(offset(start.bytes)), static_cast<size_t>(offset(end.bytes)));
    if (void* primary = PrimaryOf(view)) setText(primary, own.utf8_str().data(), -1);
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
    const wxSize decorations = FrameDecorations(*this);
    const int scrollBar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    const int room = WorkAreaOf(this).width - decorations.x - 2 * kMargin - mIconWidth - scrollBar;
    return std::min(GetCharWidth() * kTextColumns, room);
}

void AlertDialog::fitToWorkArea(int textHeight) {
    const wxRect area = WorkAreaOf(this);
    const wxSize decorations = FrameDecorations(*this);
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
