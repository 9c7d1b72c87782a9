// The main window's rules that need no display: the drag test and the drop
// filter, the banner's light and dark state, the window's kept position, the
// progress shown in the title and the status bar, and the alert for a web
// page no browser can open.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/status_display.h"

// Drag answers.
inline constexpr int32_t kDragOperationNone = 0;
inline constexpr int32_t kDragOperationLink = 2;

// Whether the name's extension, lower-cased, is "cr2" or "cr3".
bool IsRawFileName(const wxString& name);
// Link when some name is a raw file's, else None.
int32_t RawFileDragTest(const std::vector<wxString>& names);
// The raw files' names of a drop, in drop order.
std::vector<wxString> RawFilesOfDrop(const std::vector<wxString>& names);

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

// A stored tab index outside the notebook selects the first tab.
int SettingsTabToSelect(int64_t stored, int tabCount);

// The progress the Dock tile would show, as the window title and the status
// bar's text; none when the display leaves them as they are.
struct ProgressTitle {
    std::string title;
    std::string statusBar;
};
std::optional<ProgressTitle> ProgressTitleFor(const StatusDisplayState& state);

// The one alert shown when no browser could be started for a Help link.
AlertSheet NoBrowserAlert(const std::string& address);
