// Checks of the desktop tests that run under a display: failures counted and
// printed, a screenshot of the screen, the main window's controls inside
// its content.
#pragma once

#include <wx/frame.h>
#include <wx/image.h>
#include <wx/utils.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/dng/dng_readback.h"  // Quoted

inline int gFailures = 0;
// Where failures are written at once: standard error, or where it was
// while a scenario keeps it aside.
inline int gFailuresTo = 2;

inline bool Check(bool ok, const std::string& what) {
    if (!ok) {
        dprintf(gFailuresTo, "FAILED: %s\n", what.c_str());
        ++gFailures;
    }
    return ok;
}

// ImageMagick takes the screen (wx's own screen and client DCs are not
// reliable on GTK 3): a PNG of the screen's size whose rectangle `window`
// holds more than one colour. `scale` is the toolkit's pixels per wx pixel
// (GDK_SCALE), by which the screen's pixels are counted.
inline void CheckScreenshot(const std::string& path, wxRect window, int scale = 1) {
    const int status = std::system(("import -window root " + Quoted(path) + " 2>&1").c_str());
    Check(status == 0, "import -window root writes " + path + " (the install step adds imagemagick)");
    if (status != 0) return;
    wxImage image;
    Check(image.LoadFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG), "the screenshot loads");
    if (!image.IsOk()) return;
    Check(image.GetSize() == wxGetDisplaySize() * scale, "the screenshot has the screen's size");
    window = wxRect(window.GetPosition() * scale, window.GetSize() * scale);
    const wxRect inside = window.Intersect(wxRect(image.GetSize()));
    Check(!inside.IsEmpty(), "the window lies on the screen");
    std::set<uint32_t> colours;
    for (int y = inside.GetTop(); y <= inside.GetBottom() && colours.size() < 2; ++y)
        for (int x = inside.GetLeft(); x <= inside.GetRight() && colours.size() < 2; ++x)
            colours.insert(uint32_t(image.GetRed(x, y)) << 16 | uint32_t(image.GetGreen(x, y)) << 8 |
                           image.GetBlue(x, y));
    Check(colours.size() > 1, "the window's rectangle is not blank");
}

// Every control lies whole inside the frame's content and has at least the
// size it asks for: neither cut off at an edge nor squeezed by the layout.
inline void CheckControlsFit(const wxFrame& frame, const std::vector<const wxWindow*>& controls,
                             const std::string& when) {
    const wxRect content(frame.ClientToScreen(wxPoint(0, 0)), frame.GetClientSize());
    for (const wxWindow* control : controls) {
        const wxRect r = control->GetScreenRect();
        const wxSize best = control->GetBestSize();
        const std::string what = wxString(control->GetClassInfo()->GetClassName()).utf8_string() + " \"" +
                                 control->GetLabel().utf8_string() + "\" " + when;
        Check(control->IsShown(), what + ": shown");
        Check(content.Contains(r), what + ": inside the content (" + std::to_string(r.x) + "," + std::to_string(r.y) +
                                       " " + std::to_string(r.width) + "x" + std::to_string(r.height) + " in " +
                                       std::to_string(content.x) + "," + std::to_string(content.y) + " " +
                                       std::to_string(content.width) + "x" + std::to_string(content.height) + ")");
        Check(r.height >= best.y && r.width >= best.x, what + ": not squeezed (" + std::to_string(r.width) + "x" +
                                                           std::to_string(r.height) + ", asks " +
                                                           std::to_string(best.x) + "x" + std::to_string(best.y) + ")");
    }
}
