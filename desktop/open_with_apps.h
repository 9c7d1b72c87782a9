// The applications the desktop offers for DNG files (GIO's list for
// image/x-adobe-dng), as the open-with step can start one: by its program's
// path, with the DNG as its one argument. That path is what the open-with
// setting stores, as when a program file is chosen.
#pragma once

#include <functional>
#include <string>
#include <vector>

inline constexpr char kDngContentType[] = "image/x-adobe-dng";

struct DesktopApplication {
    std::string name;     // as the desktop names it
    std::string program;  // its program's absolute path
    std::string icon;     // the icon, as GIO writes one to a string; may be empty
};

// The program a desktop entry's command line (its Exec) starts a file with:
// the line must be a program and one file field code (%f, %F, %u or %U), the
// program found by `find` (a name on PATH, or a path; empty when there is
// none). Empty for any other line: the open-with step passes no other
// argument, so an application that needs one (a flatpak's, a terminal's
// wrapper) cannot be started that way.
std::string ProgramOfCommandLine(const std::string& commandLine,
                                 const std::function<std::string(const std::string&)>& find);

// The program `name` names, found as GLib finds it (on PATH, or the path
// itself when executable), as an absolute path; empty when there is none.
std::string FindProgram(const std::string& name);

// The desktop's applications for the content type that can be started so,
// in GIO's order, each program once; none where GIO cannot be had.
// Applications run in a terminal are left out too.
std::vector<DesktopApplication> ApplicationsFor(const char* contentType = kDngContentType);
