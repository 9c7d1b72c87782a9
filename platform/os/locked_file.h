// The settings file as a file several processes share: its lock, the
// replace by rename that readers never see half done, the sweep of what
// killed writers left, and the moves a reset makes. The store in
// user_defaults.cpp is its only user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace settingsfile {

enum class ReadResult { kRead, kMissing, kFailed, kTooLarge };

// Reads a whole regular file of at most `most` bytes; `why` gets the
// system's reason when it cannot be read.
ReadResult ReadSettingsFile(const std::string& path, std::string* contents, std::string* why, uint64_t most);

// Every missing folder above `path`, made with mode 0700 as the base
// directory rules ask for folders that hold user settings. False with errno
// set when one cannot be made.
bool MakeParentFolders(const std::string& path);

// kLockLost: the lock file is no longer the one this writer locked.
// kTemporaryRemoved: its temporary file went before the rename, as another
// run's sweep removes it. kWrittenMeanwhile: the file is not the one the
// step read. Nothing was replaced in any of these, and the step is to be
// done again.
enum class ReplaceResult { kReplaced, kFailed, kLockLost, kTemporaryRemoved, kWrittenMeanwhile };

// How often one step is done again because its lock file was removed while
// it saved (or its temporary file, or another run wrote the file): a
// cleaner at work now and then costs a retry, one that never stops must not
// hold the run for ever.
constexpr int kMostLostLocks = 100;

// Puts `bytes` at `path` so that a reader finds the old file or the new one,
// whole, and never nothing: a temporary file beside it, synced, then renamed
// over it. The file keeps its permission bits; a new one gets 0666 less the
// umask. `why` gets the system's reason on failure. `stillLocked` is asked
// before the rename: a writer whose lock file was removed meanwhile may no
// longer be the only one, and renames nothing. `unchanged` is asked last,
// right before the rename: a writer that lost its lock unseen must not put
// back a file older than the one another run saved meanwhile.
ReplaceResult ReplaceFile(const std::string& path, const std::string& bytes, const std::function<bool()>& stillLocked,
                          const std::function<bool()>& unchanged, std::string* why);

// Removes the temporary files killed writers left beside `path`: its name
// with ".tmp-" and anything after it, regular files only. Only a writer
// holding the lock calls this, and writers write only under it, so none of
// them is still being written.
void RemoveLeftTemporaryFiles(const std::string& path);

// The first of `path` with ".bad", ".bad-2", ".bad-3", ... appended that
// nothing is at.
std::string FreeAsideName(const std::string& path, int* tried = nullptr);

// Moves the file at `path` to the first free name FreeAsideName gives, never
// over a file there, however many runs do the same at once. False with
// errno set when it cannot be moved.
bool MoveAside(const std::string& path, std::string* aside);

// The settings file's lock for one scope: an flock on its lock file (the
// file's name with ".lock" beside it, made with mode 0666 less the umask).
// It is the one lock of every run and every user: a run that may only read
// the lock file locks it all the same (flock asks only for a descriptor),
// and a run that cannot open it has no lock, whatever else it could lock,
// so that no two runs ever hold locks that share nothing. The lock file is
// opened for writing where the run may: an NFS server takes an exclusive
// lock only on such a descriptor.
class FileLock {
public:
    explicit FileLock(const std::string& settingsFile);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return mFd >= 0; }
    // The lock file, and why the lock could not be had.
    const std::string& path() const { return mPath; }
    const std::string& failure() const { return mFailure; }

    // Whether the locked file is still the one at the lock's path (not
    // removed, nor replaced): while it is, no other run holds a lock.
    bool stillAtItsPath() const;

private:
    enum class Taken { kHeld, kFailed, kGone };

    // Opens the lock file and waits for its lock; kFailed or kGone (the
    // lock file or its folder not there to be opened), with the reason,
    // when either fails.
    Taken take(const std::string& settingsFile);

    std::string mPath;
    std::string mFailure;
    int mFd = -1;
};

}  // namespace settingsfile
