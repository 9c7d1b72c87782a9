#include "desktop/window_stacking.h"

#include <dlfcn.h>

void RaiseWithoutActivating(wxTopLevelWindow& window) {
    // The toolkit's own restacking call; wx wraps it only for child windows.
    // Looked up in the toolkit wx has loaded, whose headers the build lacks.
    using GetWindow = void* (*)(void* widget);
    using RaiseWindow = void (*)(void* window);
    static const auto getWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static const auto raise = reinterpret_cast<RaiseWindow>(dlsym(RTLD_DEFAULT, "gdk_window_raise"));
    if (!getWindow || !raise || !window.IsShown()) return;
    if (void* native = getWindow(window.GetHandle())) raise(native);
}
