// Reads an strace of a run (`-f`, calls openat, fsync and the renames and
// links): whether each time a file was put in place by its name, the process
// that did it then opened the file's folder and synced it, before the name
// was placed again. A sync done before the rename keeps no name.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

inline bool FolderSyncedAfterEachPlacing(const std::string& trace, const std::filesystem::path& file) {
    const std::string name = "\"" + file.string() + "\"";
    const std::string folder = "\"" + file.parent_path().string() + "\"";
    std::istringstream in(trace);
    std::string pid, folderFd;
    bool pending = false, placedOnce = false;
    // A call another thread's call cut in two ("<unfinished ...>", then
    // "<... fsync resumed>") is read as one line, where it ended.
    std::map<std::string, std::string> unfinished;
    for (std::string line; std::getline(in, line);) {
        const std::string who = line.substr(0, line.find(' '));
        if (const size_t cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
            unfinished[who] = line.substr(0, cut);
            continue;
        }
        if (const size_t resumed = line.find(" resumed>"); resumed != std::string::npos && unfinished.count(who)) {
            // Its result comes padded: ")          = 0".
            std::string rest = line.substr(resumed + 9);
            rest.erase(std::unique(rest.begin(), rest.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                       rest.end());
            line = unfinished[who] + rest;
            unfinished.erase(who);
        }
        const bool renamed = line.find("rename") != std::string::npos || line.find("link(") != std::string::npos;
        const size_t at = line.find(name);
        // The name as the new one, not the one moved away.
        if (renamed && at != std::string::npos && at > line.find('"') && line.find(") = 0") != std::string::npos) {
            if (pending) return false;
            pending = placedOnce = true;
            pid = who;
            folderFd.clear();
        } else if (pending && who == pid && line.find("openat(") != std::string::npos &&
                   line.find(folder) != std::string::npos && line.find("O_DIRECTORY") != std::string::npos) {
            folderFd = line.substr(line.rfind("= ") + 2);
        } else if (pending && who == pid && !folderFd.empty() &&
                   line.find("fsync(" + folderFd + ")") != std::string::npos) {
            if (line.find("= 0") == std::string::npos) return false;
            pending = false;
        }
    }
    return placedOnce && !pending;
}
