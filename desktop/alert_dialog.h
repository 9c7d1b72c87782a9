// The window's alert: an icon, the title, the message and its buttons, never
// larger than the work area of the screen it is on. A message too tall for
// it scrolls, and one too wide wraps, so the buttons always stay in view.
#pragma once

#include <wx/dialog.h>

#include <cstdint>
#include <vector>

#include "app/status_display.h"

class wxButton;
class wxScrolledWindow;
class wxStaticText;

class AlertDialog : public wxDialog {
public:
    AlertDialog(wxWindow* parent, const AlertSheet& alert);

    // The buttons in the alert's order (the toolkit may lay them out the
    // other way round): the first is the default (Return), and Escape or
    // the title bar's close answers none of them.
    const std::vector<wxButton*>& buttons() const { return mButtons; }
    wxScrolledWindow* messageArea() const { return mMessageArea; }

    // The code of the button chosen (kAlertFirstButtonReturn, ...), or 0.
    int32_t showModalForCode();

private:
    // Its text wrapped and sized to its content, no larger than the work
    // area with the frame's decorations as now known; over its parent until
    // shown, and moved whole onto the area.
    void fitToWorkArea();

    wxString mTitleText, mMessageText;
    wxStaticText* mTitle = nullptr;
    wxStaticText* mMessage = nullptr;
    wxScrolledWindow* mMessageArea = nullptr;
    int mIconWidth = 0;
    std::vector<wxButton*> mButtons;
    wxSize mDecorations;  // the frame's, as last seen
};

// The alert as a dialog over `parent` (none: over no window); the code of
// the button chosen.
int32_t ShowAlertDialog(wxWindow* parent, const AlertSheet& alert);
