/*
 * Thin wrappers over Linux file calls, each reporting failure as a plain false. They keep no state
 * between calls, and every descriptor opened here is closed before its function returns. Starting
 * a program is the exception to that short life: the child runs on after the call, and a detached
 * thread waits for it.
 */
#include "platform/os/file_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace {
constexpr char kTagsAttribute[] = "user.xdg.tags";

// Falls back to the path as given when the working directory can't be read.
std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd;
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer)) cwd = buffer;
    if (cwd.empty()) return path;
    return cwd + "/" + path;
}
}  // namespace

bool SetFileTags(const std::string& path, const std::vector<std::string>& tags) {
    std::string value;
    for (size_t i = 0; i < tags.size(); ++i) {
        if (i) value += ',';
        value += tags[i];
    }
    // With flags 0 the attribute is created or replaced. An empty list stores an empty value and
    // does not remove the attribute.
    return setxattr(path.c_str(), kTagsAttribute, value.data(), value.size(), 0) == 0;
}

bool GetFileTags(const std::string& path, std::string* tags) {
    // A size of 0 asks only for the value's length, which then sizes the buffer.
    const ssize_t size = getxattr(path.c_str(), kTagsAttribute, nullptr, 0);
    if (size < 0) return false;
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t got = getxattr(path.c_str(), kTagsAttribute, value.data(), value.size());
    if (got < 0) return false;
    // The value may have become shorter between the two calls, so the second length counts.
    value.resize(static_cast<size_t>(got));
    *tags = value;
    return true;
}

bool SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a.dng" gives ".", "/a.dng" gives "/", and "/x/a.dng" gives "/x".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // A file system that keeps no folder to sync says EINVAL: nothing to do.
    const bool ok = fsync(fd) == 0 || errno == EINVAL;
    close(fd);
    return ok;
}

bool CopyModificationTime(const std::string& from, const std::string& to) {
    struct stat source;
    if (stat(from.c_str(), &source) != 0) return false;
    struct timespec times[2];
    times[0].tv_sec = 0;
    // The kernel leaves the access time alone and ignores the seconds beside this marker.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = source.st_mtim;
    return utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
}

bool GetImmutableFlag(const std::string& path, bool* on) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    // On failure the caller's value stays untouched.
    if (ok) *on = (flags & FS_IMMUTABLE_FL) != 0;
    return ok;
}

bool SetImmutableFlag(const std::string& path, bool on) {
    // Read-only on purpose: a file already immutable refuses to be opened for writing, so the flag
    // could not be cleared.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // FS_IOC_SETFLAGS replaces the whole set, so the other flags read above must go back with
        // it.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

bool OpenFileWithApplication(const std::string& program, const std::string& file) {
    struct stat info;
    if (program.empty() || stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        access(program.c_str(), X_OK) != 0)
        return false;
    const std::string target = AbsolutePath(file);
    if (access(target.c_str(), R_OK) != 0) return false;

    // argv takes pointers to writable characters, hence the copies.
    std::string programArg = program;
    std::string fileArg = target;
    char* argv[] = {programArg.data(), fileArg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    try {
        // The program may run for hours; the worker must not wait for it.
        std::thread([pid] {
            int status = 0;
            // A signal may interrupt the wait; giving up then would leave a zombie once the
            // program ends.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread for the reaper: reap it if it already ended, never block.
        int status = 0;
        waitpid(pid, &status, WNOHANG);
    }
    return true;
}
