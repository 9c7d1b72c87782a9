// The Open panel's list: chosen folders searched for raw files, chosen files
// taken as they are. The front end hands its arguments over the same way.
#pragma once

#include <wx/string.h>

#include <string>
#include <vector>

// A path that is not opened, and the system's reason.
struct SkippedPath {
    std::string path;
    std::string reason;
};

struct OpenPanelList {
    std::vector<wxString> paths;  // for applicationOpenFiles, in order
    // Chosen paths (as given) that cannot be used: nothing there, a folder
    // that cannot be read, a file that cannot be read, or something that is
    // not a file (a FIFO, a socket, a device). Then, met in a folder's walk:
    // a subfolder that cannot be read or entries that cannot be examined, and
    // raw-named entries that cannot be read or are no regular files.
    std::vector<SkippedPath> unreadable;
    // Names that are not UTF-8 (chosen, or a raw file or folder met in a
    // walk): skipped rather than changed.
    std::vector<std::string> undecodable;
};

// A path given on a command line as the Open panel would hand it over:
// relative paths are taken from the current folder, as bytes (no name need
// be UTF-8); an empty one stays empty, so that it names nothing. When the
// current folder has no path (it was removed, or its path is too long), a
// relative name is kept unplaced: marked with the cause, never a path, so
// that no other process (a running window it is handed to) and no later
// step takes it from a folder of its own. UnplacedRefusal names it.
std::string AbsolutePath(const std::string& path);

// The line that refuses a name AbsolutePath kept unplaced ("\"NAME\": the
// current folder no longer exists"), or a relative one from elsewhere;
// empty for a path that is absolute or empty.
std::string UnplacedRefusal(const std::string& chosen);

// `chosen` holds file-system paths as bytes. A folder is resolved to its real
// path and walked depth first, each folder's entries in byte order of their
// names; names beginning with "." are skipped (folders not entered), links
// to folders are not followed, links to files are, and every regular file
// whose extension, lower-cased, is "cr2" or "cr3" is listed. Nothing is
// opened but folders: a FIFO named like a raw file is told by its type.
OpenPanelList BuildOpenPanelList(const std::vector<std::string>& chosen);

// Opening the chosen paths as the user is told of it: the paths to open, in
// order, and a line for each chosen path or entry that is not opened, worded
// as the command line words it and with names escaped ("PATH: cannot be read
// (REASON)", "PATH: the name is not valid UTF-8", "PATH: nothing to convert
// (no CR2 or CR3 file in the folder)", UnplacedRefusal's line). A path named
// there is not opened; a relative one is never taken from the current folder.
struct OpenedPaths {
    std::vector<wxString> paths;
    std::vector<std::string> refused;
};
OpenedPaths OpenChosenPaths(const std::vector<std::string>& chosen);
// The same for one chosen path, from its list as BuildOpenPanelList({chosen})
// makes it (for the user who opens it).
OpenedPaths OpenedOfList(const std::string& chosen, const OpenPanelList& list);
