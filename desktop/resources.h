// The window's resources: `resources/` beside the executable in the build
// tree, else under the installed tree the executable lies in (its bin/
// folder's parent): share/zandrith, and the icon in share/icons.
#pragma once

#include <wx/string.h>

// The path of the resource, or empty when it exists in neither place.
wxString ResourcePath(const wxString& name);

// The PNG of the named icon at that size (a square) in the hicolor theme,
// or empty when there is none.
wxString IconPath(const wxString& icon, int size);
