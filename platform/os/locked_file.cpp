#include "platform/os/locked_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os/file_attributes.h"
#include "platform/os/immediate_exit.h"
#include "platform/os/user_defaults_testing.h"

namespace {

std::atomic<const UserDefaultsSeam*> gSeam{nullptr};

const UserDefaultsSeam* Seam() { return gSeam.load(std::memory_order_acquire); }

// The file's data on the disk before its name: a power cut after the rename
// would otherwise leave an empty file under it.
bool SyncFile(int fd, const std::string& path) {
    if (fsync(fd) != 0) return false;
    if (const UserDefaultsSeam* seam = Seam(); seam && seam->synced) seam->synced(seam->context, path);
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void SetUserDefaultsSeamForTesting(const UserDefaultsSeam* seam) { gSeam.store(seam, std::memory_order_release); }

namespace settingsfile {

ReadResult ReadSettingsFile(const std::string& path, std::string* contents, std::string* why, uint64_t most) {
    // Not blocking on a FIFO someone left at the path.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::kMissing;
        *why = std::strerror(errno);
        return ReadResult::kFailed;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        close(fd);
        return ReadResult::kFailed;
    }
    if (static_cast<uint64_t>(info.st_size) > most) {
        close(fd);
        return ReadResult::kTooLarge;
    }
    contents->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::strerror(errno);
            close(fd);
            return ReadResult::kFailed;
        }
        if (n == 0) break;
        contents->append(buffer, static_cast<size_t>(n));
        // It grew while it was read.
        if (contents->size() > most) {
            close(fd);
            return ReadResult::kTooLarge;
        }
    }
    close(fd);
    return ReadResult::kRead;
}

bool MakeParentFolders(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string folder = path.substr(0, slash);
    struct stat info;
    if (stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (!MakeParentFolders(folder)) return false;
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

ReplaceResult ReplaceFile(const std::string& path, const std::string& bytes, const std::function<bool()>& stillLocked,
                          const std::function<bool()>& unchanged, std::string* why) {
    struct stat old;
    const bool replacing = stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::string temporary;
    int fd = -1, held = -1;
    // Writers take turns under the lock; a name still there is what a killed
    // writer left.
    for (int n = 0; fd < 0 && n < 100; ++n) {
        temporary = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(n);
        // Known before it exists, so that a second Ctrl-C at any moment
        // removes it.
        held = HoldForImmediateExit(temporary);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replacing ? 0600 : 0666);
        if (fd >= 0) break;
        const int error = errno;
        ReleaseForImmediateExit(held);
        errno = error;
        if (error != EEXIST) break;
    }
    if (fd < 0) {
        *why = std::strerror(errno);
        return stillLocked() ? ReplaceResult::kFailed : ReplaceResult::kLockLost;
    }
    bool ok = (!replacing || fchmod(fd, old.st_mode & 07777) == 0) && WriteAll(fd, bytes) && SyncFile(fd, temporary);
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    bool lost = false, written = false;
    if (ok) {
        const UserDefaultsSeam* seam = Seam();
        if (seam && seam->beforeRename) seam->beforeRename(seam->context, temporary);
        lost = !stillLocked();
        if (!lost && seam && seam->lockChecked) seam->lockChecked(seam->context, temporary);
        written = !lost && !unchanged();
        ok = !lost && !written && rename(temporary.c_str(), path.c_str()) == 0;
        error = errno;
    }
    if (ok) {
        ReleaseForImmediateExit(held);
        SyncFolderOf(path);
        return ReplaceResult::kReplaced;
    }
    // A run whose lock file was removed after it looked may have taken the
    // temporary file for a killed writer's: nothing was replaced, and the
    // step is done again.
    struct stat left;
    const bool removed = lstat(temporary.c_str(), &left) != 0 && errno == ENOENT;
    unlink(temporary.c_str());
    ReleaseForImmediateExit(held);
    *why = std::strerror(error);
    if (lost || !stillLocked()) return ReplaceResult::kLockLost;
    if (written) return ReplaceResult::kWrittenMeanwhile;
    return removed ? ReplaceResult::kTemporaryRemoved : ReplaceResult::kFailed;
}

void RemoveLeftTemporaryFiles(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const int dirFd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        struct stat info;
        // A link is never followed, nor removed.
        if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            unlinkat(dirFd, entry->d_name, 0);
    }
    closedir(dir);
}

std::string FreeAsideName(const std::string& path, int* tried) {
    for (int n = tried ? *tried + 1 : 1;; ++n) {
        std::string name = path + ".bad" + (n == 1 ? std::string() : "-" + std::to_string(n));
        struct stat info;
        if (tried) *tried = n;
        if (lstat(name.c_str(), &info) != 0 || n >= 1000) return name;
    }
}

bool MoveAside(const std::string& path, std::string* aside) {
    for (int tried = 0; tried < 1000;) {
        *aside = FreeAsideName(path, &tried);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside->c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
        // A file system that cannot rename without replacing: a new name,
        // then the old one let go.
        if (link(path.c_str(), aside->c_str()) == 0) return unlink(path.c_str()) == 0;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

FileLock::FileLock(const std::string& settingsFile) : mPath(settingsFile + ".lock") {
    // A lock file removed (by a cleaner) while this run waited for its
    // lock is no one's lock any more: a run that comes later makes a new
    // one. Only the file at the lock's path counts. One gone before it
    // could be opened, or its folder, is looked for again: a cleaner, or
    // a folder moved and made again, must not cost the run its lock.
    for (int gone = 0;; ++gone) {
        const Taken taken = take(settingsFile);
        if (taken == Taken::kHeld && stillAtItsPath()) return;
        if (taken == Taken::kHeld) {
            close(mFd);
            mFd = -1;
            gone = 0;
            continue;
        }
        if (taken == Taken::kFailed || gone >= kMostLostLocks) return;
        // Another run may make it meanwhile, or the folder come back.
        if (const UserDefaultsSeam* seam = Seam(); seam && seam->lockGone) seam->lockGone(seam->context);
        usleep(1000);
    }
}

FileLock::~FileLock() {
    // Closing lets the lock go.
    if (mFd >= 0) close(mFd);
}

bool FileLock::stillAtItsPath() const {
    struct stat open, named;
    return mFd >= 0 && fstat(mFd, &open) == 0 && open.st_nlink > 0 && lstat(mPath.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

FileLock::Taken FileLock::take(const std::string& settingsFile) {
    if (!MakeParentFolders(settingsFile)) {
        mFailure = std::strerror(errno);
        // A folder that may come back: one this run may not make again.
        struct stat info;
        const std::string folder = settingsFile.substr(0, settingsFile.rfind('/'));
        return stat(folder.c_str(), &info) != 0 && errno == ENOENT ? Taken::kGone : Taken::kFailed;
    }
    // Not blocking on a FIFO someone left at the name; not made, nor
    // opened, through a link someone left there.
    mFd = open(mPath.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (mFd < 0) {
        const int made = errno;
        if (const UserDefaultsSeam* seam = Seam(); seam && seam->betweenOpens) seam->betweenOpens(seam->context, mPath);
        mFd = open(mPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        // Not there to be read: why it could not be made says more.
        if (mFd < 0) {
            const int error = errno;
            mFailure = std::strerror(error == ENOENT ? made : error);
            return error == ENOENT ? Taken::kGone : Taken::kFailed;
        }
    }
    int error = flock(mFd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (error == EWOULDBLOCK) {
        if (const UserDefaultsSeam* seam = Seam(); seam && seam->lockBusy) seam->lockBusy(seam->context);
        do {
            error = flock(mFd, LOCK_EX) == 0 ? 0 : errno;
        } while (error == EINTR);
    }
    if (error == 0) return Taken::kHeld;
    mFailure = std::strerror(error);
    close(mFd);
    mFd = -1;
    return Taken::kFailed;
}

}  // namespace settingsfile
