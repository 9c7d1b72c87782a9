// The window's alert: an icon, the title and the message, and its buttons,
// never larger than the work area of the screen it is on. The title and the
// message are one read-only text the toolkit wraps and scrolls at the size
// it shows it, so every line of it can be brought into view, by the wheel
// or from the keyboard, and selected and copied.
#pragma once

#include <wx/dialog.h>

#include <cstdint>
#include <vector>

#include "app/status_display.h"
#include "desktop/window_models.h"

class wxButton;
class wxTextCtrl;

class AlertDialog : public wxDialog {
public:
    AlertDialog(wxWindow* parent, const AlertSheet& alert);
    ~AlertDialog() override;
    AlertDialog(const AlertDialog&) = delete;
    AlertDialog& operator=(const AlertDialog&) = delete;
    AlertDialog(AlertDialog&&) = delete;
    AlertDialog& operator=(AlertDialog&&) = delete;

    // The buttons in the alert's order (the toolkit may lay them out the
    // other way round): the first is the default (Return), and Escape or
    // the title bar's close answers none of them.
    const std::vector<wxButton*>& buttons() const { return mButtons; }
    // The title, then the message, as shown.
    wxTextCtrl* messageArea() const { return mText; }

    // The code of the button chosen (kAlertFirstButtonReturn, ...), or 0.
    int32_t showModalForCode();

private:
    // As tall as its text laid out (`textHeight`, else a first measure of
    // it), no larger than the work area with the frame's decorations as now
    // known; over its parent until shown, and moved whole onto the area.
    void fitToWorkArea(int textHeight);
    // The height the toolkit has laid the text out in at its width; 0
    // before it has.
    int laidOutHeight() const;
    // The text's width at most: a line as long as one reads at a glance,
    // or the work area's with room for the icon and the scroll bar.
    int widthRoom() const;
    // The selected part of the text, its own characters, on the primary
    // selection.
    void offerSelection();

    wxTextCtrl* mText = nullptr;
    ReadableText mShown;  // the text as shown
    int mIconWidth = 0;
    int mWidest = 0;  // its longest line
    int mTextWidth = 0;
    int mTextHeight = 0;  // the height fitted to
    std::vector<wxButton*> mButtons;
    wxSize mDecorations;  // the frame's, as last seen
    unsigned long mSelectionHandler = 0;
};

// The alert as a dialog over `parent` (none: over no window); the code of
// the button chosen.
int32_t ShowAlertDialog(wxWindow* parent, const AlertSheet& alert);
