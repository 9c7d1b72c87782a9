#include "desktop/window_models.h"

#include <wx/filename.h>

#include "app/app_delegate.h"

bool IsRawFileName(const wxString& name) {
    const wxString ext = wxFileName(name).GetExt().Lower();
    return ext == "cr2" || ext == "cr3";
}

int32_t RawFileDragTest(const std::vector<wxString>& names) {
    for (const wxString& name : names)
        if (IsRawFileName(name)) return kDragOperationLink;
    return kDragOperationNone;
}

std::vector<wxString> RawFilesOfDrop(const std::vector<wxString>& names) {
    std::vector<wxString> raw;
    for (const wxString& name : names)
        if (IsRawFileName(name)) raw.push_back(name);
    return raw;
}

std::optional<BannerImage> BannerState::layout(bool appearanceIsDark) {
    if (appearanceIsDark == mDark) return std::nullopt;
    mDark = appearanceIsDark;
    return mDark ? BannerImage::kDark : BannerImage::kLight;
}

WindowFrame SettingsPanelFrame(const WindowFrame& current, int decoration, int hMin, int hMax, bool show,
                               bool atLaunch) {
    // The shift moves the bottom edge (the origin of an upward axis).
    int shift;
    if (show)
        shift = atLaunch ? 0 : hMin - hMax;
    else
        shift = hMax - hMin;
    const int bottom = current.y + current.height - shift;
    WindowFrame frame = current;
    frame.height = (show ? hMax : hMin) + decoration;
    frame.y = bottom - frame.height;
    return frame;
}

int SettingsTabToSelect(int64_t stored, int tabCount) {
    return stored >= 0 && stored < tabCount ? static_cast<int>(stored) : 0;
}

std::optional<ProgressTitle> ProgressTitleFor(const StatusDisplayState& state) {
    // Processing below 1 %: the Dock tile is left alone.
    if (state.cancelEnabled && state.indeterminate) return std::nullopt;
    if (state.cancelEnabled) {
        const std::string percent = std::to_string(state.percent) + "%";
        return ProgressTitle{std::string(kApplicationName) + " (" + percent + ")", percent};
    }
    // Idle or canceling: the Dock bar is hidden or transparent.
    return ProgressTitle{kApplicationName, ""};
}
