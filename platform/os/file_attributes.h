// Attributes of an output file after it has been written, and opening it in a
// program of the user's choice.
#pragma once

#include <string>
#include <vector>

// Writes the tags as the `user.xdg.tags` extended attribute, comma-separated.
// False where the file system keeps no user attributes or the write fails.
bool SetFileTags(const std::string& path, const std::vector<std::string>& tags);

// Reads the `user.xdg.tags` attribute back as it is stored; false when absent.
bool GetFileTags(const std::string& path, std::string* tags);

// Syncs the folder holding `path` once a file has been renamed into it: the
// file's own sync keeps its data, not its new name, through a power cut.
// False where the folder cannot be opened or synced.
bool SyncFolderOf(const std::string& path);

// Sets the modification time of `to` to that of `from` (the access time is
// left alone). Linux cannot set a creation date, so there is none to copy.
bool CopyModificationTime(const std::string& from, const std::string& to);

// The immutable flag; works only where the file system and the process's
// rights allow it.
bool SetImmutableFlag(const std::string& path, bool on);
bool GetImmutableFlag(const std::string& path, bool* on);

// Starts the program with exactly one argument, the file's absolute path:
// no shell, so blanks, quotes, "$(...)" or a leading "-" in the name stay
// part of the one argument. The program must be a regular executable file and
// the file readable. The child is reaped in the background. False when the
// checks fail or the program cannot be started.
bool OpenFileWithApplication(const std::string& program, const std::string& file);
