#include "desktop/desktop_identity.h"

#include <dlfcn.h>

#include "desktop/resources.h"

namespace {
// The toolkit's own calls, found in the process (wx has loaded them) rather
// than linked, as wx hides them.
template <typename Function>
Function Find(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}
}  // namespace

void SetDesktopIdentity() {
    // The instance part of WM_CLASS and the Wayland application ID.
    if (auto setName = Find<void (*)(const char*)>("g_set_prgname")) setName(kDesktopId);
    // The class part, which the toolkit would otherwise derive by
    // capitalising the name.
    if (auto setClass = Find<void (*)(const char*)>("gdk_set_program_class")) setClass(kDesktopId);
}

bool SetWindowIcons() {
    const auto fromFile = Find<void* (*)(const char*, void**)>("gdk_pixbuf_new_from_file");
    const auto append = Find<void* (*)(void*, void*)>("g_list_append");
    const auto setDefault = Find<void (*)(void*)>("gtk_window_set_default_icon_list");
    const auto unref = Find<void (*)(void*)>("g_object_unref");
    const auto freeList = Find<void (*)(void*)>("g_list_free");
    const auto freeError = Find<void (*)(void*)>("g_error_free");
    if (!fromFile || !append || !setDefault || !unref || !freeList || !freeError) return false;
    void* list = nullptr;
    for (int size : kIconSizes) {
        const wxString path = IconPath(kDesktopId, size);
        if (path.empty()) continue;
        void* error = nullptr;
        void* image = fromFile(path.fn_str(), &error);
        if (error) freeError(error);
        if (image) list = append(list, image);
    }
    if (!list) return false;
    // The toolkit keeps its own references.
    setDefault(list);
    for (void** link = static_cast<void**>(list); link; link = static_cast<void**>(link[1])) unref(link[0]);
    freeList(list);
    return true;
}
