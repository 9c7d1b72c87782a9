// Bringing a window forward without taking the keyboard from the window the
// user is typing in: wx's Raise also activates the window.
#pragma once

#include <wx/toplevel.h>

// Raises the shown window above the others, leaving the focus where it is.
// Does nothing where the windowing system lets no program restack its
// windows (Wayland).
void RaiseWithoutActivating(wxTopLevelWindow& window);
