// The main window's rules that need no display: what a drop opens, the alert
// for what an opening could not take, the line for a Cancel's dropped files,
// the banner's light and dark state, the window's kept position and its fit
// on a display, the progress shown in the title and the status bar, and the
// alert for a web page no browser can open.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/status_display.h"
#include "platform/os/launcher_entry.h"

// Whether the name's extension, lower-cased, is "cr2" or "cr3".
bool IsRawFileName(const wxString& name);
// What a drop opens, in drop order: its raw files' names and its folders
// (searched as Open Folder... searches them); other files are ignored.
std::vector<wxString> OpenedOfDrop(const std::vector<wxString>& names,
                                   const std::function<bool(const wxString&)>& isFolder);

// The one alert for what an opening could not take: a line for each path
// and its cause, the first few when there are many (the log has them all).
AlertSheet RefusalAlert(const std::vector<std::string>& refused);

// The text broken into lines no wider than `width` as `measure` measures
// them: each of its own lines, broken after a space or a "/" where one
// fits, else between two characters, so that no word (a long path) runs
// past the width. A line keeps at least one character.
std::vector<wxString> WrapText(const wxString& text, int width, const std::function<int(const wxString&)>& measure);

// The text as an alert shows it, and which of its characters were put in
// only for the showing.
struct ReadableText {
    wxString shown;
    std::vector<bool> added;
    // The text's own characters of shown[from, to), as they are copied.
    wxString own(size_t from, size_t to) const;
};

// The text shown as it is read whatever scripts its names hold and however
// long they are. A line with right-to-left letters (or marks) starts left
// to right, and each name of it between "/" that holds them is isolated, so
// that a path's parts keep their order and a name cannot turn the rest of
// its line round. A name (between spaces and "/") wider than `width` (as
// `measure` measures it) may break before it and between any two of its
// grapheme clusters, in every script, at a zero-width space: the toolkit
// breaks it there, without the hyphen it draws when it breaks inside a
// word, which the name does not have. A name no wider keeps whole.
ReadableText ReadableNames(const wxString& text, int width, const std::function<int(const wxString&)>& measure);

// The log's line for the queued files a Cancel dropped.
std::string QueuedNotConvertedLine(uint64_t count);

enum class BannerImage { kLight, kDark };
inline constexpr char kBannerImageName[] = "ZandrithQuillmarkBanner";
inline constexpr char kBannerDarkImageName[] = "ZandrithQuillmarkBannerDark";

// The remembered banner state; it starts light.
class BannerState {
public:
    // On every layout: the image to set when the appearance changed sides.
    // The state follows the appearance whether or not the image can be set.
    std::optional<BannerImage> layout(bool appearanceIsDark);
    bool dark() const { return mDark; }

private:
    bool mDark = false;
};

// A window frame, y growing downwards.
struct WindowFrame {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowFrame& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// The main window's top-left corner between starts, kept where the windowing
// system lets a program place its windows (X11; Wayland does not). Not a
// setting: never registered, never reset.
inline constexpr char kMainWindowPositionKey[] = "mainWindowPosition";
std::string WindowPositionText(int x, int y);
// None for anything but two integers "x,y" a screen could hold.
std::optional<std::pair<int, int>> ParseWindowPosition(const std::string& text);
// Whether a window at `frame` could still be grabbed by its top edge: a part
// of its top strip lies on one of the displays (one may have gone since).
bool WindowTopOnDisplays(const WindowFrame& frame, const std::vector<WindowFrame>& displays);

// The window's frame made to lie inside a display's work area: no larger
// than the area, and moved as little as that takes.
WindowFrame FitFrameInArea(const WindowFrame& frame, const WindowFrame& area);

// A stored tab index outside the notebook selects the first tab.
int SettingsTabToSelect(int64_t stored, int tabCount);

// The progress the Dock tile would show, as the window title and the status
// bar's text; none when the display leaves them as they are.
struct ProgressTitle {
    std::string title;
    std::string statusBar;
};
std::optional<ProgressTitle> ProgressTitleFor(const StatusDisplayState& state);

// The progress and count on the application's icon in the dock: the bar
// shown from 1 %, with the window bar's value, left as it was below 1 %, and
// hidden when idle and while canceling; the count the files left while
// processing.
class DockProgress {
public:
    const LauncherProgress& follow(const StatusDisplayState& state);

private:
    LauncherProgress mShown;
};

// The one alert shown when no browser could be started for a Help link.
AlertSheet NoBrowserAlert(const std::string& address);
