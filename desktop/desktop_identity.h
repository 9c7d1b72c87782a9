// How the desktop knows the window: by one ID, the name of its desktop entry
// and of its icon, and the window's WM_CLASS (and Wayland application ID),
// so that a dock or task bar matches the window to its entry.
#pragma once

#include <array>

inline constexpr char kDesktopId[] = "org.zandrith.Quillmark";
// The launcher-entry signal's name for the application.
inline constexpr char kDesktopAppUri[] = "application://org.zandrith.Quillmark.desktop";

// The sizes the icon is rendered at (desktop/CMakeLists.txt renders the same).
inline constexpr std::array<int, 7> kIconSizes = {16, 24, 32, 48, 64, 128, 256};

// Names the program by the ID to the toolkit; before any window is made.
void SetDesktopIdentity();

// The icon at each size found, made the one of every window the toolkit
// opens (the main window, the log, alerts, the file choosers). False when
// none was found or the toolkit could not take it.
bool SetWindowIcons();
