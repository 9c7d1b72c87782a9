#include "platform/os/user_defaults.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/strconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/os/locked_file.h"
#include "platform/os/shown_name.h"

namespace {

using namespace settingsfile;

std::string TrimBlanks(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(begin, end - begin);
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool IsPlainNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// The file a path names once the links in its last part are followed, up to
// the kernel's limit of 40; a dangling link gives the name it points to, so
// that the file is made there.
std::string FollowLinks(std::string path) {
    for (int i = 0; i < 40; ++i) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) return path;
        std::string next(target, static_cast<size_t>(n));
        if (next[0] != '/') {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
        }
        path = next;
    }
    return path;
}

// The lines of a settings text as the text reader splits them: at \n, \r\n
// and a lone \r.
template <class Visit>
void ForEachLine(const std::string& contents, Visit visit) {
    size_t at = 0;
    for (int number = 1; at < contents.size(); ++number) {
        size_t end = at;
        while (end < contents.size() && contents[end] != '\n' && contents[end] != '\r') ++end;
        const bool crlf = end + 1 < contents.size() && contents[end] == '\r' && contents[end + 1] == '\n';
        if (!visit(number, contents.substr(at, end - at))) return;
        at = end + (crlf ? 2 : 1);
    }
}

// Whether wxFileConfig keeps the line as it is.
bool IsReadableLine(const std::string& line) {
    if (line.find('\0') != std::string::npos) return false;
    // The converter wxFileConfig reads with.
    if (!line.empty() && wxString(line.data(), wxConvUTF8, line.size()).empty()) return false;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == ';') return true;
    if (line[i] == '[') {
        size_t j = i + 1;
        while (j < line.size() && IsPlainNameChar(line[j])) ++j;
        if (j == i + 1 || j >= line.size() || line[j] != ']') return false;
        for (size_t k = j + 1; k < line.size(); ++k)
            if (line[k] != ' ' && line[k] != '\t') return false;
        return true;
    }
    size_t j = i;
    while (j < line.size() && IsPlainNameChar(line[j])) ++j;
    if (j == i) return false;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    return j < line.size() && line[j] == '=';
}

// The line of each key outside any [group]; the last where a key is
// written twice, the one wxFileConfig reads.
std::unordered_map<std::string, int> KeyLines(const std::string& contents) {
    std::unordered_map<std::string, int> lines;
    ForEachLine(contents, [&](int number, const std::string& line) {
        const std::string text = TrimBlanks(line);
        if (!text.empty() && text[0] == '[') return false;  // the root group ends here
        const size_t eq = text.find('=');
        if (text.empty() || text[0] == '#' || text[0] == ';' || eq == std::string::npos) return true;
        lines[TrimBlanks(text.substr(0, eq))] = number;
        return true;
    });
    return lines;
}

// Why a step was done again until it gave up: what was removed, or
// written, how often.
std::string RetriesReason(const std::string& file, const std::string& lock, int lostLocks, int removedTemporaries,
                          int writes) {
    std::string reason;
    auto add = [&](int times, const std::string& what) {
        if (times == 0) return;
        if (!reason.empty()) reason += ", ";
        reason += what + " " + std::to_string(times) + (times == 1 ? " time" : " times");
    };
    add(lostLocks, "its lock file (" + ShownName(lock) + ") was removed");
    add(removedTemporaries, "its temporary file (" + ShownName(file) + ".tmp-...) was removed by someone else");
    add(writes, "the file was written by a run that did not hold the lock");
    return reason + " while it was saved";
}

// The lines of `contents` that read back exactly, each ended by "\n", at
// most UserDefaults::kMaxFileBytes of them: when they are more, the longest
// are left out (a settings line takes a few bytes, a stray one may take
// the whole file) and named in `longLines`; the lines that do not read
// back go to `dropped`.
std::string KeptLines(const std::string& contents, std::vector<std::pair<int, std::string>>* dropped,
                      std::vector<UserDefaults::LongLine>* longLines) {
    std::vector<std::pair<int, std::string>> readable;
    uint64_t total = 0;
    ForEachLine(contents, [&](int number, const std::string& line) {
        if (IsReadableLine(line)) {
            readable.emplace_back(number, line);
            total += line.size() + 1;
        } else {
            dropped->emplace_back(number, line);
        }
        return true;
    });
    std::vector<size_t> longestFirst(readable.size());
    for (size_t i = 0; i < longestFirst.size(); ++i) longestFirst[i] = i;
    std::stable_sort(longestFirst.begin(), longestFirst.end(),
                     [&](size_t a, size_t b) { return readable[a].second.size() > readable[b].second.size(); });
    std::vector<bool> left(readable.size(), false);
    for (size_t i = 0; i < longestFirst.size() && total > UserDefaults::kMaxFileBytes; ++i) {
        const auto& [number, line] = readable[longestFirst[i]];
        left[longestFirst[i]] = true;
        total -= line.size() + 1;
        longLines->push_back({number, line.size(), line.substr(0, 60)});
    }
    std::string kept;
    for (size_t i = 0; i < readable.size(); ++i)
        if (!left[i]) kept += readable[i].second + "\n";
    return kept;
}

}  // namespace

UserDefaults::UserDefaults(const std::string& path) : mGivenPath(path) {
    // wxFileConfig reports through wxLog; this store reports through problem()
    // and saveFailed() instead.
    wxLogNull quiet;
    if (!mGivenPath.empty()) {
        mFilePath = FollowLinks(mGivenPath);
        std::string why;
        if (loadFile(&why) == FileState::kUnusable) {
            mUnusableFile = why;
            mProblem = "the settings file " + ShownName(mGivenPath) + " " + why +
                       "; this run uses the default settings, saves none and gives out no sequence number (a reset "
                       "moves it aside to " +
                       ShownName(FreeAsideName(mFilePath)) + " and saves the reset settings)";
        }
    }
    if (!mConfig) {
        // No file at all: Flush has nothing to write to.
        mConfig =
            std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, wxEmptyString, wxEmptyString, 0, wxConvUTF8);
        mConfig->SetExpandEnvVars(false);
        mConfig->SetPath("/");
    } else {
        mPath = mGivenPath;
    }
}

UserDefaults::~UserDefaults() {
    wxLogNull quiet;
    mConfig.reset();
}

bool UserDefaults::stampFile(FileStamp* stamp) const {
    struct stat info;
    if (stat(mFilePath.c_str(), &info) != 0) return false;
    *stamp = {uint64_t(info.st_dev), uint64_t(info.st_ino), uint64_t(info.st_size), int64_t(info.st_mtim.tv_sec),
              int64_t(info.st_mtim.tv_nsec)};
    return true;
}

UserDefaults::FileState UserDefaults::loadFile(std::string* why) {
    // Stamped before it is read: a write in between makes the next look
    // read it again.
    mStamped = stampFile(&mStamp);
    std::string contents, reason;
    switch (ReadSettingsFile(mFilePath, &contents, &reason, kMaxFileBytes)) {
        case ReadResult::kMissing: useEmptyFile(); return FileState::kMissing;
        case ReadResult::kFailed: *why = "cannot be read (" + reason + ")"; return FileState::kUnusable;
        case ReadResult::kTooLarge: *why = "is larger than 1 MiB; it is left as it is"; return FileState::kUnusable;
        case ReadResult::kRead: break;
    }
    if (const int line = FirstUnreadableLine(contents); line > 0) {
        std::string text;
        ForEachLine(contents, [&](int number, const std::string& l) {
            if (number == line) text = l.substr(0, 60);
            return number < line;
        });
        *why = "holds text that cannot be read back exactly (line " + std::to_string(line) + ": \"" + ShownName(text) +
               "\"); it is left as it is";
        return FileState::kUnusable;
    }
    // The path is used as it is, never joined to a standard folder.
    mConfig = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, wxString::FromUTF8(mFilePath), wxEmptyString,
                                             wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_RELATIVE_PATH, wxConvUTF8);
    // Every change is flushed when it is made; the destructor must not write
    // a store that stopped saving.
    mConfig->DisableAutoSave();
    // A folder named "$2024" must come back as typed.
    mConfig->SetExpandEnvVars(false);
    mConfig->SetPath("/");
    mKeyLines = KeyLines(contents);
    return FileState::kUsable;
}

void UserDefaults::useEmptyFile() {
    // wxFileConfig starts empty when nothing is at the path.
    mConfig = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, wxString::FromUTF8(mFilePath), wxEmptyString,
                                             wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_RELATIVE_PATH, wxConvUTF8);
    mConfig->DisableAutoSave();
    mConfig->SetExpandEnvVars(false);
    mConfig->SetPath("/");
    mKeyLines.clear();
}

std::string UserDefaults::StandardPath() {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        base = WithoutTrailingSlashes(xdg);
    } else {
        const char* home = std::getenv("HOME");
        std::string homeFolder;
        if (home && home[0] == '/') {
            homeFolder = home;
        } else {
            struct passwd entry;
            struct passwd* found = nullptr;
            char buffer[4096];
            if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
                found->pw_dir[0] == '/')
                homeFolder = found->pw_dir;
        }
        if (homeFolder.empty()) return std::string();
        homeFolder = WithoutTrailingSlashes(homeFolder);
        base = (homeFolder == "/" ? std::string() : homeFolder) + "/.config";
    }
    if (base == "/") base.clear();
    return base + "/zandrith/zandrith.conf";
}

void UserDefaults::registerDefaults(const std::vector<std::pair<std::string, std::string>>& defaults) {
    for (const auto& [key, value] : defaults) mRegistered[key] = value;
}

bool UserDefaults::hasStoredValue(const std::string& key) const {
    return mConfig->HasEntry(wxString::FromUTF8("/" + key));
}

bool UserDefaults::storedValue(const std::string& key, std::string* value) const {
    wxString stored;
    if (!mConfig->Read(wxString::FromUTF8("/" + key), &stored)) return false;
    *value = stored.utf8_string();
    return true;
}

int UserDefaults::lineOfKey(const std::string& key) const {
    auto line = mKeyLines.find(key);
    return line == mKeyLines.end() ? 0 : line->second;
}

std::string UserDefaults::stringForKey(const std::string& key) const {
    auto run = mRunValues.find(key);
    if (run != mRunValues.end()) return run->second;
    std::string stored;
    if (storedValue(key, &stored) && (!mValueCheck || mValueCheck(key, stored))) return stored;
    auto registered = mRegistered.find(key);
    return registered == mRegistered.end() ? std::string() : registered->second;
}

int64_t UserDefaults::integerForKey(const std::string& key) const {
    int64_t value = 0;
    if (ParseInteger(stringForKey(key), &value)) return value;
    auto registered = mRegistered.find(key);
    if (registered != mRegistered.end() && ParseInteger(registered->second, &value)) return value;
    return 0;
}

bool UserDefaults::boolForKey(const std::string& key) const {
    bool value = false;
    if (ParseBool(stringForKey(key), &value)) return value;
    auto registered = mRegistered.find(key);
    if (registered != mRegistered.end() && ParseBool(registered->second, &value)) return value;
    return false;
}

void UserDefaults::update(const std::function<void()>& change) { runUpdate(change, false); }

bool UserDefaults::updateUnderLock(const std::function<void()>& change) { return runUpdate(change, true); }

bool UserDefaults::runUpdate(const std::function<void()>& change, bool onlyUnderLock) {
    if (mUpdateDepth > 0) {
        change();
        return true;
    }
    // A number counts only once the file holds the next one: a store that
    // does not use its file, or whose file missed a write, gives out none.
    if (onlyUnderLock && !mGivenPath.empty()) {
        if (lockFailed()) return false;
        if (!mProblem.empty()) {
            mUnsavedReason = "it " + mUnusableFile;
            return false;
        }
        if (mSaveFailed) {
            mUnsavedReason = mSaveFailure;
            return false;
        }
    }
    wxLogNull quiet;
    // Again from the file's latest contents whenever the lock file was
    // removed before the step's write was known to be the only one; a lock
    // file removed again and again at that moment ends it unsaved, not
    // never. The reason names what was removed, or written.
    int lostLocks = 0, removedTemporaries = 0, writes = 0;
    for (int lost = 0;; ++lost) {
        // Memory only, or memory ahead of a file that missed a write: nothing
        // to lock or read.
        const bool shared = !mPath.empty() && !mSaveFailed;
        std::unique_ptr<FileLock> lock;
        if (shared) {
            lock = std::make_unique<FileLock>(mFilePath);
            if (!lock->held()) {
                // Not written unlocked: another run's write could fall between
                // this one's read and write.
                mLockPath = lock->path();
                mLockFailure = lock->failure();
                mSaveFailed = true;
                mSaveFailure = "no lock could be taken (" + ShownName(mLockPath) + ": " + mLockFailure + ")";
                if (onlyUnderLock) return false;
            } else {
                std::string why;
                // Another process may have written since: its values count. A
                // file broken meanwhile is not written over.
                FileStamp now;
                const bool unchanged = mStamped && stampFile(&now) && now == mStamp;
                if (!unchanged && loadFile(&why) == FileState::kUnusable) {
                    mSaveFailed = true;
                    mSaveFailure = "it " + why;
                    if (onlyUnderLock) {
                        mUnsavedReason = mSaveFailure;
                        return false;
                    }
                }
            }
        }
        ++mUpdateDepth;
        try {
            change();
        } catch (...) {
            --mUpdateDepth;
            throw;
        }
        --mUpdateDepth;
        if (!mDirty) return true;
        const auto stillLocked = [&] { return lock && lock->stillAtItsPath(); };
        const SaveResult saved = flush(stillLocked);
        // A run that made a new lock file may have read the file before this
        // write reached it: what the step did counts only once it is done
        // again under a lock that is the only one.
        const bool lockLost = saved == SaveResult::kLockLost || (saved == SaveResult::kSaved && lock && !stillLocked());
        const bool again = lockLost || saved == SaveResult::kTemporaryRemoved || saved == SaveResult::kWrittenMeanwhile;
        if (again && lost < kMostLostLocks) {
            ++(lockLost ? lostLocks : saved == SaveResult::kTemporaryRemoved ? removedTemporaries : writes);
            mStamped = false;
            continue;
        }
        if (again) {
            mSaveFailed = true;
            mSaveFailure = RetriesReason(mFilePath, lock->path(), lostLocks, removedTemporaries, writes);
        }
        if ((saved == SaveResult::kFailed || again) && onlyUnderLock && !mGivenPath.empty()) {
            mUnsavedReason = mSaveFailure;
            return false;
        }
        return true;
    }
}

bool UserDefaults::storeValue(const std::string& key, const std::string& value) {
    auto run = mRunValues.find(key);
    if (run != mRunValues.end()) {
        if (run->second == value) return true;
        mRunValues.erase(run);
    }
    const wxString text = wxString::FromUTF8(value);
    if (text.empty() && !value.empty()) return false;  // not UTF-8: nothing to store
    update([&] {
        wxLogNull quiet;
        mConfig->Write(wxString::FromUTF8("/" + key), text);
        mKeyLines.erase(key);
        mDirty = true;
    });
    return mUpdateDepth > 0 || mPath.empty() || !mSaveFailed;
}

bool UserDefaults::setString(const std::string& key, const std::string& value) { return storeValue(key, value); }

bool UserDefaults::setInteger(const std::string& key, int64_t value) { return storeValue(key, std::to_string(value)); }

bool UserDefaults::setBool(const std::string& key, bool value) { return storeValue(key, value ? "YES" : "NO"); }

bool UserDefaults::removeObjectForKey(const std::string& key) {
    update([&] {
        wxLogNull quiet;
        const wxString name = wxString::FromUTF8("/" + key);
        if (!mConfig->HasEntry(name)) return;
        mConfig->DeleteEntry(name, false);
        mKeyLines.erase(key);
        mDirty = true;
    });
    return mUpdateDepth > 0 || mPath.empty() || !mSaveFailed;
}

void UserDefaults::setRunValue(const std::string& key, const std::string& value) { mRunValues[key] = value; }

UserDefaults::SaveResult UserDefaults::flush(const std::function<bool()>& stillLocked) {
    mDirty = false;
    if (mPath.empty()) return SaveResult::kSaved;
    if (mSaveFailed) return SaveResult::kFailed;
    wxLogNull quiet;
    // The text wxFileConfig would write, put in place by a rename.
    wxMemoryOutputStream text;
    std::string bytes, why;
    if (mConfig->Save(text, wxConvUTF8)) {
        bytes.resize(text.GetLength());
        text.CopyTo(bytes.data(), bytes.size());
    } else {
        why = "the settings text could not be made";
    }
    if (why.empty() && !MakeParentFolders(mFilePath)) why = std::strerror(errno);
    if (why.empty()) {
        // Writes happen only under the lock: a temporary file found now is a
        // killed writer's.
        if (stillLocked()) RemoveLeftTemporaryFiles(mFilePath);
        // The file as this step read it (or wrote it last), or still none.
        const auto unchanged = [&] {
            FileStamp now;
            const bool there = stampFile(&now);
            return there == mStamped && (!there || now == mStamp);
        };
        switch (ReplaceFile(mFilePath, bytes, stillLocked, unchanged, &why)) {
            case ReplaceResult::kReplaced: mStamped = stampFile(&mStamp); return SaveResult::kSaved;
            case ReplaceResult::kLockLost: return SaveResult::kLockLost;
            case ReplaceResult::kTemporaryRemoved: return SaveResult::kTemporaryRemoved;
            case ReplaceResult::kWrittenMeanwhile: return SaveResult::kWrittenMeanwhile;
            case ReplaceResult::kFailed: break;
        }
    }
    mSaveFailed = true;
    mSaveFailure = why;
    return SaveResult::kFailed;
}

bool UserDefaults::moveAsideUnusableFile() {
    if (mGivenPath.empty() || mProblem.empty()) return false;
    wxLogNull quiet;
    FileLock lock(mFilePath);
    // Not moved unlocked: another run could be writing the file meanwhile.
    if (!lock.held()) {
        mMoveAsideFailure = "no lock could be taken (" + ShownName(lock.path()) + ": " + lock.failure() + ")";
        return false;
    }
    const auto usable = [&] {
        mPath = mGivenPath;
        mProblem.clear();
        mUnusableFile.clear();
        mMoveAsideFailure.clear();
    };
    // Another run's reset may have put a new file in its place since this
    // run read it: moving that one aside would bury the original under it.
    std::string why;
    if (loadFile(&why) != FileState::kUnusable) {
        usable();
        mFoundRepaired = true;
        return true;
    }
    // Every line that reads back exactly goes on in the new file: a reset
    // changes only its own settings. The others are dropped, and named.
    std::string contents, kept, unread;
    std::vector<std::pair<int, std::string>> dropped;
    std::vector<LongLine> longLines;
    switch (ReadSettingsFile(mFilePath, &contents, &unread, kMaxResetBytes)) {
        case ReadResult::kTooLarge:
            mMoveAsideFailure = "it is larger than " + std::to_string(kMaxResetBytes >> 20) +
                                " MiB, too large for its lines to be sorted out";
            return false;
        case ReadResult::kRead: kept = KeptLines(contents, &dropped, &longLines); break;
        case ReadResult::kMissing: unread = std::strerror(ENOENT); break;
        case ReadResult::kFailed: break;
    }
    std::string aside;
    if (!MoveAside(mFilePath, &aside)) {
        mMoveAsideFailure = std::strerror(errno);
        return false;
    }
    useEmptyFile();
    usable();
    mMovedAsideTo = aside;
    mMovedAsideUnread = unread;
    mDroppedLines = std::move(dropped);
    mLongLines = std::move(longLines);
    if (kept.empty()) return true;
    const auto stillLocked = [&] { return lock.stillAtItsPath(); };
    // The file was just moved: anything at its name now another run wrote.
    const auto nothingThere = [&] {
        struct stat info;
        return lstat(mFilePath.c_str(), &info) != 0;
    };
    switch (ReplaceFile(mFilePath, kept, stillLocked, nothingThere, &why)) {
        case ReplaceResult::kReplaced:
            if (loadFile(&why) != FileState::kUnusable) return true;
            break;
        case ReplaceResult::kLockLost: why = "the lock file " + ShownName(lock.path()) + " was removed"; break;
        case ReplaceResult::kTemporaryRemoved:
            why = "its temporary file (" + ShownName(mFilePath) + ".tmp-...) was removed by someone else";
            break;
        case ReplaceResult::kWrittenMeanwhile: why = "a run that did not hold the lock wrote the file"; break;
        case ReplaceResult::kFailed: break;
    }
    // The kept lines are then in the moved file only.
    mSaveFailed = true;
    mSaveFailure = why;
    return true;
}

bool UserDefaults::ParseInteger(const std::string& text, int64_t* value) {
    std::string t = TrimBlanks(text);
    if (!t.empty() && t[0] == '+') {
        t.erase(0, 1);
        if (!t.empty() && t[0] == '-') return false;
    }
    if (t.empty()) return false;
    int64_t parsed = 0;
    const char* end = t.data() + t.size();
    const auto [ptr, error] = std::from_chars(t.data(), end, parsed);
    if (error != std::errc() || ptr != end) return false;
    *value = parsed;
    return true;
}

bool UserDefaults::ParseBool(const std::string& text, bool* value) {
    const std::string t = TrimBlanks(text);
    for (const char* yes : {"YES", "true", "1"})
        if (strcasecmp(t.c_str(), yes) == 0) return *value = true, true;
    for (const char* no : {"NO", "false", "0"})
        if (strcasecmp(t.c_str(), no) == 0) return *value = false, true;
    return false;
}

int UserDefaults::FirstUnreadableLine(const std::string& contents) {
    int bad = 0;
    ForEachLine(contents, [&](int number, const std::string& line) {
        if (IsReadableLine(line)) return true;
        bad = number;
        return false;
    });
    return bad;
}

bool UserDefaults::IsReadableSettingsText(const std::string& contents) { return FirstUnreadableLine(contents) == 0; }
