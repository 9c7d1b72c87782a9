// Root reads and writes whatever a file's mode says, so a case about
// permissions (an unreadable file, a read-only folder, another user's file)
// proves nothing when the tests run as root. Such a case runs through these
// functions: in a forked child that, when this process is root, first
// becomes the unprivileged user, so that it means the same for root and for
// any user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// nobody and nogroup on Debian.
inline constexpr uid_t kUnprivilegedUser = 65534;
inline constexpr gid_t kUnprivilegedGroup = 65534;

// In a child of a test only: when this process is root, becomes the
// unprivileged user with only `groups` beside its own group. False when that
// failed (the child should end at once).
bool BecomeUnprivilegedUser(const std::vector<gid_t>& groups = {});

// Runs `body` in a forked child that becomes the unprivileged user first
// when this process is root (as any other user, it stays that user). Every
// failure the body's assertions report is reported as the calling test's
// own, with its file and line; a child that could not become the user,
// threw, crashed or did not end normally is a failure too. Whatever the body
// changes in memory stays in the child. True when the child ended with no
// failure.
bool AsUnprivilegedUser(const std::function<void()>& body, const std::vector<gid_t>& groups = {});

// As AsUnprivilegedUser; the text the body returns comes back to the caller
// (empty when the child failed).
std::string TextAsUnprivilegedUser(const std::function<std::string()>& body, const std::vector<gid_t>& groups = {});

// Lets the unprivileged user into a folder made by root for a case (a
// temporary folder is 0700): it becomes the user's, who can then read and
// write in it as a user in their own folder. Nothing changes for any other
// user, who made the folder themselves.
void GiveFolderToUnprivilegedUser(const std::string& folder);
