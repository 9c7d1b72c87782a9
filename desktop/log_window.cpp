#include "desktop/log_window.h"

#include <dlfcn.h>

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

// The toolkit's scrolling calls, looked up in the toolkit wx has loaded,
// whose headers the build lacks.
struct ScrollCalls {
    using GetAdjustment = void* (*)(void* scrolledWindow);
    using Get = double (*)(void* adjustment);
    using Set = void (*)(void* adjustment, double value);
    using Handler = void (*)(void* adjustment, void* data);
    using Connect = unsigned long (*)(void* instance, const char* signal, Handler handler, void* data, void* destroy,
                                      int flags);
    using Disconnect = void (*)(void* instance, unsigned long id);
    using Later = unsigned (*)(int priority, int (*call)(void* data), void* data, void* destroy);
    using Remove = int (*)(unsigned id);
    GetAdjustment vertical =
        reinterpret_cast<GetAdjustment>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_get_vadjustment"));
    Get value = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_value"));
    Get upper = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_upper"));
    Get page = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_page_size"));
    Set setValue = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "gtk_adjustment_set_value"));
    Connect connect = reinterpret_cast<Connect>(dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
    Disconnect disconnect = reinterpret_cast<Disconnect>(dlsym(RTLD_DEFAULT, "g_signal_handler_disconnect"));
    Later later = reinterpret_cast<Later>(dlsym(RTLD_DEFAULT, "g_idle_add_full"));
    Remove remove = reinterpret_cast<Remove>(dlsym(RTLD_DEFAULT, "g_source_remove"));
    bool complete() const {
        return vertical && value && upper && page && setValue && connect && disconnect && later && remove;
    }
};

// GLib's priority that runs before any event of the display is taken.
constexpr int kBeforeEvents = -100;

const ScrollCalls& Scrolling() {
    static const ScrollCalls calls;
    return calls;
}

LogColour AsLogColour(const wxColour& c) { return {c.Red(), c.Green(), c.Blue()}; }

wxTextCtrl* ReadOnlyText(wxFrame* frame) {
    auto* text = new wxTextCtrl(frame, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(text, 1, wxEXPAND);
    frame->SetSizer(sizer);
    // As a window manager frames it, the window passes through a size of
    // its decorations alone; the text, laid out at that, would be smaller
    // than its scroll bar and border. It keeps its size until the window
    // has room for them again.
    const wxSize least = text->GetSizeFromTextSize(text->GetCharWidth(), text->GetCharHeight());
    frame->Bind(wxEVT_SIZE, [frame, least](wxSizeEvent& event) {
        const wxSize client = frame->GetClientSize();
        if (client.x >= least.x && client.y >= least.y) event.Skip();
    });
    return text;
}
}  // namespace

LogWindow::LogWindow() : wxFrame(nullptr, wxID_ANY, "Log", wxDefaultPosition, wxSize(640, 360)) {
    mText = ReadOnlyText(this);
    HideOnClose(this);
    Bind(wxEVT_SYS_COLOUR_CHANGED, [this](wxSysColourChangedEvent& event) {
        redraw();
        event.Skip();
    });
    // The scroll range grows as the toolkit measures the lines, well after
    // they were added and after the window opened: whoever follows the end
    // moves with every change of it.
    const ScrollCalls& gtk = Scrolling();
    if (gtk.complete()) mAdjustment = gtk.vertical(mText->GetHandle());
    if (mAdjustment) {
        mRangeHandler = gtk.connect(
            mAdjustment, "changed", [](void*, void* self) { static_cast<LogWindow*>(self)->onScrollRangeChanged(); },
            this, nullptr, 0);
        mScrollHandler = gtk.connect(
            mAdjustment, "value-changed", [](void*, void* self) { static_cast<LogWindow*>(self)->onScrolled(); }, this,
            nullptr, 0);
    }
}

LogWindow::~LogWindow() {
    if (!mAdjustment) return;
    const ScrollCalls& gtk = Scrolling();
    gtk.disconnect(mAdjustment, mRangeHandler);
    gtk.disconnect(mAdjustment, mScrollHandler);
    if (mLayoutDone) gtk.remove(mLayoutDone);
}

void LogWindow::follow() {
    const ScrollCalls& gtk = Scrolling();
    const double end = gtk.upper(mAdjustment) - gtk.page(mAdjustment);
    if (gtk.value(mAdjustment) == end) return;
    mScrolling = true;
    gtk.setValue(mAdjustment, end);
    mScrolling = false;
}

void LogWindow::onScrollRangeChanged() {
    if (!mFollowing) return;
    follow();
    // The toolkit may still move the view in this pass, keeping a line in
    // place as it lays out lines it measured anew: the end is taken again
    // once the pass is over, before any input of the user's.
    if (!mLayoutDone) mLayoutDone = Scrolling().later(kBeforeEvents, &LogWindow::OnLaidOut, this, nullptr);
}

int LogWindow::OnLaidOut(void* self) {
    auto* window = static_cast<LogWindow*>(self);
    window->mLayoutDone = 0;
    if (window->mFollowing) window->follow();
    return 0;  // once
}

void LogWindow::onScrolled() {
    if (mScrolling) return;
    const ScrollCalls& gtk = Scrolling();
    if (gtk.value(mAdjustment) + gtk.page(mAdjustment) >= gtk.upper(mAdjustment) - 1) {
        // Back at the end, the view follows again.
        mFollowing = true;
    } else if (!mLayoutDone) {
        // The user's scrolling: the view stays where it is left.
        mFollowing = false;
    }
    // Otherwise the toolkit moved the view in the pass that changed the
    // range: it is taken back to the end once the pass is over, before the
    // user's next input is taken.
}

void LogWindow::append(const LogEntry& entry) {
    wxTextAttr style;
    const wxColour background = mText->GetDefaultAttributes().colBg;
    if (entry.colour && background.IsOk()) {
        const LogColour shown = ReadableOn(*entry.colour, AsLogColour(background));
        style.SetTextColour(wxColour(shown.red, shown.green, shown.blue));
    } else if (entry.colour) {
        style.SetTextColour(wxColour(entry.colour->red, entry.colour->green, entry.colour->blue));
    } else {
        style.SetTextColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    }
    mText->SetDefaultStyle(style);
    // Appending scrolls to the new line; scrolled up, the view is taken
    // back to the line it had at its top (the toolkit keeps the last
    // request only).
    long top = 0;
    const bool keep = !mFollowing && mText->HitTest(wxPoint(0, 0), &top) != wxTE_HT_UNKNOWN;
    mText->AppendText(wxString::FromUTF8(entry.text));
    if (keep) mText->ShowPosition(top);
}

void LogWindow::redraw() {
    mText->Clear();
    for (const LogEntry& entry : mModel.entries()) append(entry);
}

bool LogWindow::appendLine(const std::string& line, int32_t type, bool onlyErrors) {
    const LogModel::Outcome outcome = mModel.append(line, type, onlyErrors, IsShown());
    if (!outcome.appended) return false;
    append(mModel.entries().back());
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
        // It opens at its newest line, wherever it was left.
        mFollowing = true;
        if (mAdjustment) onScrollRangeChanged();
        ShowWithoutActivating();
    }
}

void LogWindow::OnClearLog() {
    mModel.clear();
    mText->Clear();
    // Nothing is left above to have scrolled up to: new lines are followed.
    mFollowing = true;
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
