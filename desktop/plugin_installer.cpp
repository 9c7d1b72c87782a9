/*
 * Installs a plug-in folder by building a complete copy beside the destination and then renaming
 * it into place, so a copy that fails partway never touches what is installed. The copy walks the
 * resource tree recursively and stops at the first failure, and the temporary tree is removed
 * whether or not the install worked. The outcome is one enum value, which a separate function
 * turns into alert text. Another helper picks the folder the chooser opens in.
 */
#include "desktop/plugin_installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {
// Follows links, so a link to a folder counts as one; a path that can't be examined gives false.
bool IsFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The target must not exist yet, because O_EXCL refuses an existing name. A failure can leave a
// partial file behind, which InstallPlugin removes with the whole temporary tree.
bool CopyRegularFile(const std::string& from, const std::string& to, mode_t mode) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        ok = n > 0;
        // A write may take fewer bytes than asked, so the rest of the block is offered again from
        // where it stopped.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            ok = w > 0;
            if (ok) done += w;
        }
    }
    close(in);
    // Closing can report a write error that was delayed until then, so it counts as a failed copy.
    if (out >= 0 && close(out) != 0) ok = false;
    return ok;
}

// Folders and regular files only; links and anything else are not copied.
bool CopyTree(const std::string& from, const std::string& to, const InstallCopyHook& hook) {
    DIR* dir = opendir(from.c_str());
    if (!dir) return false;
    // The names are gathered and the folder closed before any recursion, so nested folders don't
    // hold a descriptor open per level.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        const std::string source = from + "/" + name, target = to + "/" + name;
        struct stat info;
        if (lstat(source.c_str(), &info) != 0) return false;
        if (S_ISDIR(info.st_mode)) {
            if (mkdir(target.c_str(), 0755) != 0 || !CopyTree(source, target, hook)) return false;
        } else if (S_ISREG(info.st_mode)) {
            if ((hook && !hook(source)) || !CopyRegularFile(source, target, info.st_mode)) return false;
        }
    }
    return true;
}

// A path that doesn't exist is no error, which is the case after a plain rename has moved the
// temporary folder away.
bool RemoveTree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return !error;
}
}  // namespace

InstallResult InstallPlugin(const std::string& resource, const std::string& chosenFolder, const InstallCopyHook& hook) {
    if (resource.empty() || !IsFolder(resource)) return InstallResult::kResourceFailure;
    const std::string destination = chosenFolder + "/" + kPluginFolderName;
    struct stat info;
    // lstat doesn't follow links, so a link at the destination is refused even when it leads to a
    // folder.
    const bool installed = lstat(destination.c_str(), &info) == 0;
    if (installed && !S_ISDIR(info.st_mode)) return InstallResult::kCopyFailure;
    if (!installed && errno != ENOENT) return InstallResult::kCopyFailure;

    // Made inside the chosen folder so that the rename stays on one file system; mkdtemp writes
    // the unique name over the X's in place.
    std::string pattern = chosenFolder + "/.ZandrithQuillmark-install-XXXXXX";
    if (!mkdtemp(pattern.data())) return InstallResult::kCopyFailure;
    const std::string temporary = pattern;
    // mkdtemp creates the folder for its owner alone, and the installed plug-in would keep that
    // mode.
    chmod(temporary.c_str(), 0755);
    bool ok = CopyTree(resource, temporary, hook);
    if (ok) {
        // A plain rename can't replace a folder that has contents, so an installed copy is swapped
        // with the new one in one step.
        if (installed)
            ok = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0;
        else
            ok = rename(temporary.c_str(), destination.c_str()) == 0;
    }
    // After an exchange the temporary name holds the old copy.
    if (!RemoveTree(temporary) && ok)
        std::fprintf(stderr, "zandrith-quillmark: the old plug-in copy %s could not be removed\n", temporary.c_str());
    return ok ? InstallResult::kInstalled : InstallResult::kCopyFailure;
}

AlertSheet InstallResultAlert(InstallResult result) {
    switch (result) {
        case InstallResult::kInstalled:
            return {"Lightroom Plug-in Installed.",
                    "Zandrith Quillmark commands will now be available from the \"Plug-In Extras\" item found in both "
                    "Lightroom's File and Library menus. You may need to quit and restart Lightroom if it was already "
                    "running for the items to appear.",
                    {"OK"},
                    1};
        case InstallResult::kCopyFailure:
            return {"Install Lightroom Plug-in Error.",
                    "Unable to copy the Lightroom plug-in data to Lightroom's plug-in folder. Make sure Lightroom 4 or "
                    "later is installed on your system prior to installing the plug-in.",
                    {"OK"},
                    0};
        case InstallResult::kResourceFailure:
        default:
            return {"Install Lightroom Plug-in Error.",
                    "Unable to load the Lightroom plug-in data from resources.",
                    {"OK"},
                    0};
    }
}

std::string InstallerStartFolder(const char* xdgDataHome, const std::string& home) {
    // A relative value such as "data" is ignored, giving home + "/.local/share".
    const std::string data = xdgDataHome && xdgDataHome[0] == '/' ? std::string(xdgDataHome) : home + "/.local/share";
    const std::string modules = data + "/Adobe/Lightroom/Modules";
    struct stat info;
    if (lstat(modules.c_str(), &info) != 0 && IsFolder(data + "/Adobe/Lightroom")) mkdir(modules.c_str(), 0755);
    return IsFolder(modules) ? modules : home;
}
