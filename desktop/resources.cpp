#include "desktop/resources.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>

wxString ResourcePath(const wxString& name) {
    const wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
    const wxString beside = exe.GetPath() + "/resources/" + name;
    if (wxFileName::Exists(beside)) return beside;
    const wxString installed = wxStandardPaths::Get().GetInstallPrefix() + "/share/zandrith/" + name;
    if (wxFileName::Exists(installed)) return installed;
    return wxString();
}
