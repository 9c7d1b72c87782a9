/*
 * Lets the user pick the program that opens saved DNG files, from a list of desktop applications
 * or from a file chooser. ChooseOpenWithApplication fills the dialog from ApplicationsFor, runs it
 * and turns its return code into a path or an empty string. Inside the dialog, the list's
 * selection is the only record of the choice: chosen() reads it back as a program path, and
 * selected() brings the program line and the Select button into step with it. Icons are drawn
 * through GTK functions looked up at run time, with a transparent image standing in when one
 * cannot be had.
 */
#include "desktop/open_with_dialog.h"

#include <dlfcn.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>

namespace {
// Used both for the theme lookup and for the image list, whose images all share one size.
constexpr int kIconSize = 24;

// Works as its namesake in open_with_apps.cpp: null for a name that is not loaded, and a signature
// the caller must get right.
template <typename Function>
Function Find(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

// The icon GIO wrote to `text`, as the desktop's icon theme draws it at
// kIconSize; a blank one where there is none.
wxImage IconImage(const std::string& text) {
    wxImage blank(kIconSize, kIconSize);
    blank.SetAlpha();
    // Zero alpha makes the image fully transparent, so a row without an icon keeps its text
    // aligned with the others.
    std::fill(blank.GetAlpha(), blank.GetAlpha() + kIconSize * kIconSize, 0);
    static const auto fromString = Find<void* (*)(const char*, void**)>("g_icon_new_for_string");
    static const auto theme = Find<void* (*)()>("gtk_icon_theme_get_default");
    static const auto lookUp = Find<void* (*)(void*, void*, int, int)>("gtk_icon_theme_lookup_by_gicon");
    static const auto load = Find<void* (*)(void*, void**)>("gtk_icon_info_load_icon");
    static const auto width = Find<int (*)(void*)>("gdk_pixbuf_get_width");
    static const auto height = Find<int (*)(void*)>("gdk_pixbuf_get_height");
    static const auto rowBytes = Find<int (*)(void*)>("gdk_pixbuf_get_rowstride");
    static const auto channels = Find<int (*)(void*)>("gdk_pixbuf_get_n_channels");
    static const auto bits = Find<int (*)(void*)>("gdk_pixbuf_get_bits_per_sample");
    static const auto pixels = Find<const unsigned char* (*)(void*)>("gdk_pixbuf_read_pixels");
    static const auto unref = Find<void (*)(void*)>("g_object_unref");
    static const auto freeError = Find<void (*)(void*)>("g_error_free");
    if (text.empty() || !fromString || !theme || !lookUp || !load || !width || !height || !rowBytes || !channels ||
        !bits || !pixels || !unref || !freeError)
        return blank;
    void* error = nullptr;
    void* icon = fromString(text.c_str(), &error);
    if (error) freeError(error);
    if (!icon) return blank;
    constexpr int kForceSize = 1 << 4;  // GTK_ICON_LOOKUP_FORCE_SIZE
    void* info = lookUp(theme(), icon, kIconSize, kForceSize);
    // The lookup result does not need the caller's reference to the icon, so it is dropped before
    // the result is tested; that way both outcomes release it.
    unref(icon);
    if (!info) return blank;
    error = nullptr;
    void* pixbuf = load(info, &error);
    if (error) freeError(error);
    unref(info);
    if (!pixbuf) return blank;
    // 8-bit RGB, with alpha or without, is what a theme's pixbufs hold.
    const int w = width(pixbuf), h = height(pixbuf), n = channels(pixbuf);
    wxImage image = blank;
    // The pixel loop reads three or four bytes for each pixel and writes into an image of fixed
    // size, so a pixbuf of another size or format is left unread and the blank image is returned.
    if (w == kIconSize && h == kIconSize && bits(pixbuf) == 8 && (n == 3 || n == 4)) {
        const unsigned char* data = pixels(pixbuf);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Rows can be padded, so the row offset comes from the stride: 24 RGB pixels take
                // 72 bytes, but the next row may start later than that.
                const unsigned char* p = data + size_t(y) * rowBytes(pixbuf) + size_t(x) * n;
                image.SetRGB(x, y, p[0], p[1], p[2]);
                image.SetAlpha(x, y, n == 4 ? p[3] : 255);
            }
    }
    unref(pixbuf);
    return image;
}
}  // namespace

// Row i of the list stands for mApplications[i], and chosen() depends on it: sorting or filtering
// the rows alone would make it return the wrong program.
OpenWithDialog::OpenWithDialog(wxWindow* parent, std::vector<DesktopApplication> applications, const wxString& current)
    : wxDialog(parent, wxID_ANY, "Select Application", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      mApplications(std::move(applications)) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(
        new wxStaticText(this, wxID_ANY,
                         mApplications.empty() ? "No application of the desktop opens DNG files: choose a program."
                                               : "Open every saved DNG with:"),
        0, wxALL, 12);
    mList = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(360, 200)),
                           wxLC_REPORT | wxLC_NO_HEADER | wxLC_SINGLE_SEL);
    auto* icons = new wxImageList(kIconSize, kIconSize, true, int(mApplications.size()));
    // The list control takes ownership of the image list here; the pointer stays usable for adding
    // the icons below.
    mList->AssignImageList(icons, wxIMAGE_LIST_SMALL);
    mList->InsertColumn(0, wxString());
    // The first row is the fallback when the stored program is not in the list; -1 means there is
    // no row to select.
    long select = mApplications.empty() ? -1 : 0;
    for (size_t i = 0; i < mApplications.size(); ++i) {
        const DesktopApplication& a = mApplications[i];
        const int image = icons->Add(wxBitmap(IconImage(a.icon)));
        mList->InsertItem(long(i), wxString::FromUTF8(a.name), image);
        if (wxString::FromUTF8(a.program) == current) select = long(i);
    }
    // Gives the column the width its texts need; once the layout is known it is widened if the
    // list has more room.
    mList->SetColumnWidth(0, wxLIST_AUTOSIZE);
    column->Add(mList, 1, wxEXPAND | wxLEFT | wxRIGHT, 12);
    // What the choice runs, which is what is stored.
    mProgram = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                wxST_ELLIPSIZE_MIDDLE | wxST_NO_AUTORESIZE);
    column->Add(mProgram, 0, wxEXPAND | wxALL, 12);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* other = new wxButton(this, kOtherProgram, "Other Program...");
    buttons->Add(other, 0, wxRIGHT, 24);
    buttons->AddStretchSpacer();
    auto* cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    auto* ok = new wxButton(this, wxID_OK, "Select");
    buttons->Add(cancel, 0, wxRIGHT, 8);
    buttons->Add(ok);
    ok->SetDefault();
    column->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    SetSizerAndFit(column);
    // A selection as wide as the list.
    mList->SetColumnWidth(0, std::max(mList->GetColumnWidth(0), mList->GetClientSize().x));

    // Cancel and Select need no handler, as wxDialog ends itself on their standard ids; this
    // button's own id has to be passed on by hand.
    other->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(kOtherProgram); });
    mList->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { selected(); });
    mList->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { selected(); });
    mList->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) {
        if (!chosen().empty()) EndModal(wxID_OK);
    });
    if (select >= 0) {
        mList->SetItemState(select, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                            wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        mList->EnsureVisible(select);
    }
    // With an empty list no selection event arrives, so this direct call is what disables Select
    // at the start.
    selected();
    (mApplications.empty() ? static_cast<wxWindow*>(other) : mList)->SetFocus();
    CentreOnParent();
}

wxString OpenWithDialog::chosen() const {
    // Starting from -1 searches from the first row; the result is -1 when no row is selected.
    const long item = mList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (item < 0 || size_t(item) >= mApplications.size()) return wxString();
    return wxString::FromUTF8(mApplications[size_t(item)].program);
}

void OpenWithDialog::selected() {
    const wxString program = chosen();
    mProgram->SetLabel(program.empty() ? wxString() : "Runs " + program);
    mProgram->SetToolTip(program);
    // Select is enabled just while a program is chosen, so wxID_OK goes with a path that is not
    // empty.
    FindWindow(wxID_OK)->Enable(!program.empty());
}

wxString ChooseOpenWithApplication(wxWindow* parent, const wxString& current) {
    OpenWithDialog dialog(parent, ApplicationsFor(), current);
    const int answer = dialog.ShowModal();
    // ShowModal hides the dialog without destroying it, so its list can still be read.
    if (answer == wxID_OK) return dialog.chosen();
    if (answer != OpenWithDialog::kOtherProgram) return wxString();
    wxFileDialog chooser(parent, "Select Application", "/usr/bin", wxString(), wxFileSelectorDefaultWildcardStr,
                         wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (chooser.ShowModal() != wxID_OK) return wxString();
    return chooser.GetPath();
}
