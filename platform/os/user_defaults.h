// The user-defaults store: one text value per key in a settings file written
// by wxFileConfig, registered defaults held in memory, and values given for
// one run only. Main thread only; several processes may share the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class wxFileConfig;

class UserDefaults {
public:
    // A larger settings file is not read: the keys and values of every
    // option take a few kilobytes.
    static constexpr uint64_t kMaxFileBytes = 1024 * 1024;

    // The settings file at `path`; an empty path keeps everything in memory.
    // A path that is a symbolic link is read and written where the link
    // points. A file that exists but cannot be read back exactly (unreadable,
    // not a regular file, larger than kMaxFileBytes, not UTF-8, lines the
    // format does not allow) is left untouched: the store then works in
    // memory and problem() says why, naming the file and the line.
    explicit UserDefaults(const std::string& path);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // $XDG_CONFIG_HOME/zandrith/zandrith.conf, with $HOME/.config when
    // XDG_CONFIG_HOME is unset, empty or not absolute; empty when no home
    // folder is known either.
    static std::string StandardPath();

    // Held in memory, never written.
    void registerDefaults(const std::vector<std::pair<std::string, std::string>>& defaults);
    // Which stored values are used: a stored value that fails the check
    // reads as the registered default.
    using ValueCheck = std::function<bool(const std::string& key, const std::string& value)>;
    void setValueCheck(ValueCheck check) { mValueCheck = std::move(check); }

    // The run's value, else the stored one, else the registered default, else
    // empty (UTF-8).
    std::string stringForKey(const std::string& key) const;
    // As stringForKey, read as the type; a text that is not one reads as the
    // registered default, and as 0 or NO when that is not one either.
    int64_t integerForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;

    // Store at once. A key given for this run keeps its run value when the
    // same value is stored; any other value replaces it and is stored. False
    // when the file could not be written.
    bool setString(const std::string& key, const std::string& value);
    bool setInteger(const std::string& key, int64_t value);
    bool setBool(const std::string& key, bool value);
    // Removes the stored value (the key then reads as its default); a run
    // value stays.
    bool removeObjectForKey(const std::string& key);

    // Runs `change` on the file's latest contents, under the file's lock,
    // and writes what it stored before the lock is let go: no other
    // process's read and write falls in between. The lock is one for every
    // store of the same file, whoever runs it: an flock on the file's name
    // with ".lock" beside it, opened for reading where a user may not write
    // it. Every store above is one such step of its own; inside `change`
    // they join it, and every read inside it comes from that one reading.
    // The lock is the file at that name: one removed or replaced while a
    // store waits for it, or before its write is done, is let go and the
    // step is done again under the file found there. The file is replaced
    // by renaming a synced temporary file over it, so a store opened
    // meanwhile reads the old file or the new one, whole; the temporary
    // files killed writers left beside it (its name with ".tmp-" and any
    // ending; regular files only) go before each write. The step is done
    // again too when its temporary file goes before the rename, or another
    // run wrote the file since the step read it (nothing older is put back
    // over it). When the lock cannot be had, nothing is written to the file
    // from then on (saveFailure() says why) and `change` works in memory
    // only.
    void update(const std::function<void()>& change);
    // As update, for what no two processes sharing the file may both do
    // (take the same number): true only when what `change` stored is in
    // the file (synced and renamed) under its lock. False when the lock
    // could not be had (lockFailed()), or the file cannot be used, read
    // back or written (unsavedReason() says why); `change` then does not
    // run, or what it stored stays in memory. From the first failure on,
    // every later call fails alike. A store without a file runs it.
    bool updateUnderLock(const std::function<void()>& change);
    // Why the last updateUnderLock that failed without lockFailed() did not
    // reach the file: the system's reason ("Permission denied"), or what is
    // wrong with the file ("it holds text that cannot be read back exactly
    // (line 2: ...)").
    const std::string& unsavedReason() const { return mUnsavedReason; }

    // A value for this run only, never written.
    void setRunValue(const std::string& key, const std::string& value);
    bool hasRunValue(const std::string& key) const { return mRunValues.count(key) > 0; }

    // Whether a value is stored in the file (run values aside), and that
    // value as it stands there, checked or not.
    bool hasStoredValue(const std::string& key) const;
    bool storedValue(const std::string& key, std::string* value) const;
    // The line of the file that holds the key's stored value; 0 when not
    // known (not read from the file, or stored since).
    int lineOfKey(const std::string& key) const;

    // The path given; empty when the file is not used.
    const std::string& path() const { return mPath; }
    // The path given, whether or not the file is used.
    const std::string& givenPath() const { return mGivenPath; }
    // Why the file is not used, or empty; unusableFile() says only what is
    // wrong with the file ("holds text that cannot be read back exactly
    // (line 2: ...); it is left as it is").
    const std::string& problem() const { return mProblem; }
    const std::string& unusableFile() const { return mUnusableFile; }
    // True once a write did not reach the file; saveFailure() then says why
    // (the system's reason).
    bool saveFailed() const { return mSaveFailed; }
    const std::string& saveFailure() const { return mSaveFailure; }
    // True once the file's lock could not be had; the lock file's path and
    // the system's reason.
    bool lockFailed() const { return !mLockFailure.empty(); }
    const std::string& lockPath() const { return mLockPath; }
    const std::string& lockFailure() const { return mLockFailure; }

    // When the file could not be used (problem() not empty): under the
    // file's lock, moves it aside to its name with ".bad" appended (".bad-2",
    // ".bad-3", ... when that is taken: no file moved aside is ever
    // replaced), and goes on with a new file at its place that holds every
    // line of the old one that reads back exactly (none when it could not be
    // read at all); droppedLines() gives the others, longLinesDropped() those
    // left out to keep the new file within kMaxFileBytes, longest first. A
    // file another run repaired meanwhile is used as it is (foundRepaired()).
    // False when there is no such file, or it cannot be moved:
    // moveAsideFailure() then says why (no lock could be had, the file is
    // larger than kMaxResetBytes, the rename failed). A new file that cannot
    // be written is a save failure (saveFailure()).
    static constexpr uint64_t kMaxResetBytes = 64 * 1024 * 1024;
    bool moveAsideUnusableFile();
    // Where the file was moved, or empty; why it was not, or empty.
    const std::string& movedAsideTo() const { return mMovedAsideTo; }
    const std::string& moveAsideFailure() const { return mMoveAsideFailure; }
    // Why none of the moved file's lines could be read, or empty.
    const std::string& movedAsideUnread() const { return mMovedAsideUnread; }
    bool foundRepaired() const { return mFoundRepaired; }
    // The lines the move left out of the new file: their numbers in the old
    // one and their text.
    const std::vector<std::pair<int, std::string>>& droppedLines() const { return mDroppedLines; }
    // Lines that read back but were left out for their length: the number,
    // the length in bytes and the first 60 bytes.
    struct LongLine {
        int number;
        uint64_t bytes;
        std::string start;
        bool operator==(const LongLine&) const = default;
    };
    const std::vector<LongLine>& longLinesDropped() const { return mLongLines; }

    // The text forms: integers in decimal with an optional sign, bools as
    // YES/NO, true/false or 1/0 in any case; blanks around are allowed.
    static bool ParseInteger(const std::string& text, int64_t* value);
    static bool ParseBool(const std::string& text, bool* value);

    // Whether wxFileConfig reads `contents` without losing a line: UTF-8
    // without NUL, and every line blank, a comment, a [group] or key=value
    // with a plain key. FirstUnreadableLine gives the first line (from 1)
    // that breaks this, or 0.
    static bool IsReadableSettingsText(const std::string& contents);
    static int FirstUnreadableLine(const std::string& contents);

private:
    enum class FileState { kMissing, kUsable, kUnusable };
    // Reads the file into a new configuration object; on kUnusable `why`
    // says what is wrong and nothing changes.
    FileState loadFile(std::string* why);
    void useEmptyFile();
    bool runUpdate(const std::function<void()>& change, bool onlyUnderLock);
    bool storeValue(const std::string& key, const std::string& value);
    // kLockLost: the lock file was removed before the rename, which did not
    // happen; the step is to be done again under a new lock. So too when its
    // temporary file was removed, or the file written by another run, before
    // the rename.
    enum class SaveResult { kSaved, kFailed, kLockLost, kTemporaryRemoved, kWrittenMeanwhile };
    SaveResult flush(const std::function<bool()>& stillLocked);

    std::string mGivenPath;  // as given, for messages
    std::string mFilePath;   // where the link points; what is read and written
    std::string mPath;       // mGivenPath while the file is used, else empty
    std::string mProblem, mUnusableFile;
    std::string mMovedAsideTo, mMoveAsideFailure;
    std::vector<std::pair<int, std::string>> mDroppedLines;
    std::vector<LongLine> mLongLines;
    std::string mMovedAsideUnread;
    bool mFoundRepaired = false;
    std::string mSaveFailure, mUnsavedReason;
    bool mSaveFailed = false;
    std::string mLockPath, mLockFailure;
    int mUpdateDepth = 0;
    bool mDirty = false;
    // The file as it stood when last read or written: the same inode, size
    // and time mean nobody wrote it since, and it need not be read again.
    struct FileStamp {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t seconds = 0, nanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };
    bool stampFile(FileStamp* stamp) const;
    FileStamp mStamp;
    bool mStamped = false;
    std::unique_ptr<wxFileConfig> mConfig;
    std::unordered_map<std::string, int> mKeyLines;
    std::unordered_map<std::string, std::string> mRegistered;
    std::unordered_map<std::string, std::string> mRunValues;
    ValueCheck mValueCheck;
};
