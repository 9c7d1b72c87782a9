/*
 * Turns chosen paths into the files to open and a worded refusal for what is skipped.
 * OpenChosenPaths takes the paths one at a time: UnplacedRefusal stops relative names before the
 * file system is asked, BuildOpenPanelList sorts the rest into openable, unreadable and
 * undecodable, and OpenedOfList words the last two as refusals. Folders go through ReadFolder and
 * WalkFolder, which appends to the same list. AbsolutePath belongs before all this: it encodes a
 * failure to find the current folder into the name itself, and UnplacedRefusal decodes it.
 */
#include "app/open_panel_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/os/shown_name.h"

namespace {

bool IsUtf8(const std::string& bytes) {
    // FromUTF8 gives an empty string for invalid bytes, so an empty input, which is valid, has to
    // be told apart first.
    return bytes.empty() || !wxString::FromUTF8(bytes.data(), bytes.size()).empty();
}

bool HasRawExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    // The 4 counts the dot: in "a.CR2" the dot is at 1 and 5 - 1 = 4. A name that is only an
    // extension, ".cr2", is refused by dot == 0.
    if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == "cr2" || ext == "cr3";
}

std::string Child(const std::string& folder, const std::string& name) {
    return folder == "/" ? folder + name : folder + "/" + name;
}

constexpr char kNotAFile[] = "not a regular file";

// Begins a name AbsolutePath could not place, before the error number and a
// colon: no path begins with it.
constexpr char kUnplacedMark = '\x01';

std::string SystemReason(int error) { return std::strerror(error); }

// The entries of a folder, sorted by name as bytes; false, with the reason,
// when it cannot be read, or be searched (its entries listed but none of
// them examined).
bool ReadFolder(const std::string& folder, std::vector<std::string>* names, std::string* why) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    // The || stops at the first failure, so errno belongs to whichever call failed.
    if (!dir || access(folder.c_str(), X_OK) != 0) {
        *why = SystemReason(errno);
        return false;
    }
    names->clear();
    while (const struct dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    std::sort(names->begin(), names->end());
    return true;
}

// One folder of the walk in progress: `next` indexes the first name not yet examined, and device
// with inode identify the folder however its path is spelled.
struct Frame {
    std::string folder;
    std::vector<std::string> names;
    size_t next = 0;
    dev_t device;
    ino_t inode;
};

// Depth first on an explicit stack, so deep nesting does not use up the call stack. A subfolder's
// files land where its name sorts: with "a.cr2", "b" and "c.cr2", those inside b come between the
// other two.
void WalkFolder(Frame root, OpenPanelList* list) {
    std::vector<Frame> stack;
    stack.push_back(std::move(root));
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            stack.pop_back();
            continue;
        }
        // A copy, with the index advanced first, so that every `continue` below moves on to the
        // next entry.
        const std::string name = frame.names[frame.next++];
        if (name[0] == '.') continue;
        const std::string path = Child(frame.folder, name);
        struct stat info;
        // Reported whatever the name, since without lstat it is not known whether this is a
        // folder.
        if (lstat(path.c_str(), &info) != 0) {
            list->unreadable.push_back({path, SystemReason(errno)});
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            // Links to files count; links to folders are not followed, so
            // no walk can loop.
            if (stat(path.c_str(), &info) != 0) {
                // A dangling link is reported only when its name promises a raw file; others are
                // passed over silently.
                if (HasRawExtension(name)) list->unreadable.push_back({path, SystemReason(errno)});
                continue;
            }
            if (S_ISDIR(info.st_mode)) continue;
        }
        if (S_ISDIR(info.st_mode)) {
            if (!IsUtf8(name)) {
                list->undecodable.push_back(path);
                continue;
            }
            // A folder mounted inside itself would loop as a link would.
            const bool onStack = std::any_of(stack.begin(), stack.end(), [&](const Frame& f) {
                return f.device == info.st_dev && f.inode == info.st_ino;
            });
            if (onStack) continue;
            Frame inner{path, {}, 0, info.st_dev, info.st_ino};
            std::string why;
            if (!ReadFolder(path, &inner.names, &why)) {
                list->unreadable.push_back({path, why});
                continue;
            }
            // This may move the stack's elements and leave `frame` dangling, so nothing may use it
            // between here and the next turn of the loop.
            stack.push_back(std::move(inner));
            continue;
        }
        // Tested before the encoding, so that an unrelated file with an undecodable name is not
        // reported.
        if (!HasRawExtension(name)) continue;
        if (!IsUtf8(name)) {
            list->undecodable.push_back(path);
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            list->unreadable.push_back({path, kNotAFile});
            continue;
        }
        if (access(path.c_str(), R_OK) != 0) {
            list->unreadable.push_back({path, SystemReason(errno)});
            continue;
        }
        list->paths.push_back(wxString::FromUTF8(path.data(), path.size()));
    }
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    // A path that does not fit the buffer fails with ERANGE, which UnplacedRefusal words as too
    // long.
    const char* found = getcwd(cwd, sizeof cwd);
    if (!found || cwd[0] != '/') {
        // Older C libraries name a folder outside the process's root "(unreachable)/...".
        const int error = found ? ENOENT : errno;
        // With ENOENT being 2, "a.cr2" becomes the mark followed by "2:a.cr2".
        return kUnplacedMark + std::to_string(error) + ':' + path;
    }
    const std::string folder = cwd;
    return folder == "/" ? folder + path : folder + "/" + path;
}

std::string UnplacedRefusal(const std::string& chosen) {
    if (chosen.empty() || chosen[0] == '/') return std::string();
    // Quoted: the name as typed, which may be "." or hold a colon.
    int error = 0;
    std::string name = chosen;
    const size_t colon = chosen.find_first_not_of("0123456789", 1);
    // At least one digit and at most six, so stoi can neither throw nor overflow. For the mark and
    // "2:a.cr2" the colon is at 2, giving error 2 and name "a.cr2". Any other relative name keeps
    // error 0 and is quoted whole.
    if (chosen[0] == kUnplacedMark && colon > 1 && colon < 8 && chosen[colon] == ':') {
        error = std::stoi(chosen.substr(1, colon - 1));
        name = chosen.substr(colon + 1);
    }
    std::string cause;
    switch (error) {
        case 0: cause = "not an absolute path, and the folder it was given in is not known"; break;
        case ENOENT: cause = "the current folder no longer exists"; break;
        case ERANGE:
        case ENAMETOOLONG: cause = "the path of the current folder is too long"; break;
        default: cause = "the current folder cannot be found (" + SystemReason(error) + ")";
    }
    return "\"" + ShownName(name) + "\": " + cause;
}

OpenPanelList BuildOpenPanelList(const std::vector<std::string>& chosen) {
    OpenPanelList list;
    for (const std::string& path : chosen) {
        struct stat info;
        if (path.empty() || stat(path.c_str(), &info) != 0) {
            // For an empty path stat was never called and errno would be stale, hence the fixed
            // ENOENT.
            list.unreadable.push_back({path, SystemReason(path.empty() ? ENOENT : errno)});
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            // A file chosen directly is taken whatever its extension; HasRawExtension applies only
            // to entries met in a walk.
            if (!IsUtf8(path)) {
                list.undecodable.push_back(path);
                continue;
            }
            if (!S_ISREG(info.st_mode)) {
                list.unreadable.push_back({path, kNotAFile});
                continue;
            }
            // Listed all the same: opening it skips it as the panel would.
            if (access(path.c_str(), R_OK) != 0) list.unreadable.push_back({path, SystemReason(errno)});
            list.paths.push_back(wxString::FromUTF8(path.data(), path.size()));
            continue;
        }
        // Resolving follows a chosen link to a folder, unlike links met in the walk. A chosen
        // folder whose own name begins with "." is walked too.
        char* resolved = realpath(path.c_str(), nullptr);
        if (!resolved) {
            list.unreadable.push_back({path, SystemReason(errno)});
            continue;
        }
        const std::string root = resolved;
        std::free(resolved);
        // Every path listed below starts with the root, so it must be decodable itself. The
        // refusal still shows the path as chosen.
        if (!IsUtf8(root)) {
            list.undecodable.push_back(path);
            continue;
        }
        Frame top{root, {}, 0, 0, 0};
        std::string why;
        if (stat(root.c_str(), &info) != 0) {
            list.unreadable.push_back({path, SystemReason(errno)});
            continue;
        }
        if (!ReadFolder(root, &top.names, &why)) {
            list.unreadable.push_back({path, why});
            continue;
        }
        // Needed before the walk: they let it recognise the root mounted again somewhere inside
        // itself.
        top.device = info.st_dev;
        top.inode = info.st_ino;
        WalkFolder(std::move(top), &list);
    }
    return list;
}

OpenedPaths OpenedOfList(const std::string& chosen, const OpenPanelList& list) {
    OpenedPaths opened;
    for (const SkippedPath& skipped : list.unreadable)
        opened.refused.push_back(ShownName(skipped.path) + ": cannot be read (" + skipped.reason + ")");
    for (const std::string& name : list.undecodable)
        opened.refused.push_back(ShownName(name) + ": the name is not valid UTF-8");
    for (const wxString& p : list.paths) {
        const std::string bytes = p.utf8_string();
        // A chosen file without read permission is in both `paths` and `unreadable`; here it is
        // dropped from those to open, leaving only its refusal.
        const bool skipped = std::any_of(list.unreadable.begin(), list.unreadable.end(),
                                         [&](const SkippedPath& s) { return s.path == bytes; });
        if (!skipped) opened.paths.push_back(p);
    }
    // Said only when all three lists are empty: a folder whose sole raw file is unreadable already
    // has a line.
    struct stat info;
    if (list.paths.empty() && list.unreadable.empty() && list.undecodable.empty() && stat(chosen.c_str(), &info) == 0 &&
        S_ISDIR(info.st_mode))
        opened.refused.push_back(ShownName(chosen) + ": nothing to convert (no CR2 or CR3 file in the folder)");
    return opened;
}

OpenedPaths OpenChosenPaths(const std::vector<std::string>& chosen) {
    OpenedPaths opened;
    for (const std::string& path : chosen) {
        const std::string unplaced = UnplacedRefusal(path);
        if (!unplaced.empty()) {
            opened.refused.push_back(unplaced);
            continue;
        }
        // A list for each path keeps the refusals in the order chosen and lets each empty folder
        // get its own line. An empty path passes the check above and is refused here as not
        // existing.
        const OpenedPaths one = OpenedOfList(path, BuildOpenPanelList({path}));
        opened.paths.insert(opened.paths.end(), one.paths.begin(), one.paths.end());
        opened.refused.insert(opened.refused.end(), one.refused.begin(), one.refused.end());
    }
    return opened;
}
