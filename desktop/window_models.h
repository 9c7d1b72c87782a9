// The main window's rules that need no display: the drag test and the drop
// filter, the banner's light and dark state, the settings panel's geometry
// and the progress shown in the title and the status bar.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <string>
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

// The frame for the settings panel shown (content height hMax) or hidden
// (hMin). `decoration` is the frame's height beyond its content. A toggle
// keeps the top edge of a window at its other height; at launch the top edge
// goes where the shown window's would be over the current bottom edge.
WindowFrame SettingsPanelFrame(const WindowFrame& current, int decoration, int hMin, int hMax, bool show,
                               bool atLaunch);

// A stored tab index outside the notebook selects the first tab.
int SettingsTabToSelect(int64_t stored, int tabCount);

// The progress the Dock tile would show, as the window title and the status
// bar's text; none when the display leaves them as they are.
struct ProgressTitle {
    std::string title;
    std::string statusBar;
};
std::optional<ProgressTitle> ProgressTitleFor(const StatusDisplayState& state);
