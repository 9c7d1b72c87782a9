#include "desktop/resources.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>

namespace {
// Beside the executable (links resolved), else at `installed` under the
// tree it was installed into; never a fixed prefix, which would be another
// install's.
wxString Found(const wxString& beside, const wxString& installed) {
    const wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
    const wxString here = exe.GetPath() + "/resources/" + beside;
    if (wxFileName::Exists(here)) return here;
    wxFileName prefix = wxFileName::DirName(exe.GetPath());
    prefix.RemoveLastDir();
    const wxString there = prefix.GetPath() + "/share/" + installed;
    if (wxFileName::Exists(there)) return there;
    return wxString();
}
}  // namespace

wxString ResourcePath(const wxString& name) { return Found(name, "zandrith/" + name); }

wxString IconPath(const wxString& icon, int size) {
    const wxString file = wxString::Format("icons/hicolor/%dx%d/apps/%s.png", size, size, icon);
    return Found(file, file);
}
