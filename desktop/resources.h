// The window's resources: `resources/` beside the executable in the build
// tree, else share/zandrith under the install prefix.
#pragma once

#include <wx/string.h>

// The path of the resource, or empty when it exists in neither place.
wxString ResourcePath(const wxString& name);
