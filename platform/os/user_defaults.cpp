#include "platform/os/user_defaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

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

bool IsPlainNameChar(wchar_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// Reads a whole regular file; false when it cannot be read. A missing file
// is reported through `missing`.
bool ReadWholeFile(const std::string& path, std::string* contents, bool* missing) {
    *missing = false;
    // Not blocking on a FIFO someone left at the path.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT;
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    contents->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        contents->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Every missing folder above `path`, made with mode 0700 as the base
// directory rules ask for folders that hold user settings.
bool MakeParentFolders(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string folder = path.substr(0, slash);
    struct stat info;
    if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    if (!MakeParentFolders(folder)) return false;
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

UserDefaults::UserDefaults(const std::string& path) : mPath(path) {
    // wxFileConfig reports through wxLog; this store reports through problem()
    // and saveFailed() instead.
    wxLogNull quiet;
    bool useFile = !mPath.empty();
    if (useFile) {
        std::string contents;
        bool missing = false;
        if (ReadWholeFile(mPath, &contents, &missing)) {
            if (!IsReadableSettingsText(contents)) {
                mProblem = "the settings file " + mPath +
                           " holds text that cannot be read back exactly; it is left as it is "
                           "and settings are not saved in this run";
                useFile = false;
            }
        } else if (!missing) {
            mProblem = "the settings file " + mPath + " cannot be read; settings are not saved in this run";
            useFile = false;
        }
    }
    if (useFile) {
        // The path is used as it is, never joined to a standard folder.
        mConfig = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, wxString::FromUTF8(mPath), wxEmptyString,
                                                 wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_RELATIVE_PATH, wxConvUTF8);
    } else {
        // No file at all: Flush has nothing to write to.
        mConfig =
            std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, wxEmptyString, wxEmptyString, 0, wxConvUTF8);
        if (!mPath.empty()) mPath.clear();
    }
    // A folder named "$2024" must come back as typed.
    mConfig->SetExpandEnvVars(false);
    mConfig->SetPath("/");
}

UserDefaults::~UserDefaults() {
    wxLogNull quiet;
    mConfig.reset();  // its destructor flushes once more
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

std::string UserDefaults::stringForKey(const std::string& key) const {
    auto run = mRunValues.find(key);
    if (run != mRunValues.end()) return run->second;
    wxString stored;
    if (mConfig->Read(wxString::FromUTF8("/" + key), &stored)) return stored.utf8_string();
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

bool UserDefaults::storeValue(const std::string& key, const std::string& value) {
    auto run = mRunValues.find(key);
    if (run != mRunValues.end()) {
        if (run->second == value) return true;
        mRunValues.erase(run);
    }
    const wxString text = wxString::FromUTF8(value);
    if (text.empty() && !value.empty()) return false;  // not UTF-8: nothing to store
    wxLogNull quiet;
    mConfig->Write(wxString::FromUTF8("/" + key), text);
    return flush();
}

bool UserDefaults::setString(const std::string& key, const std::string& value) { return storeValue(key, value); }

bool UserDefaults::setInteger(const std::string& key, int64_t value) { return storeValue(key, std::to_string(value)); }

bool UserDefaults::setBool(const std::string& key, bool value) { return storeValue(key, value ? "YES" : "NO"); }

bool UserDefaults::removeObjectForKey(const std::string& key) {
    wxLogNull quiet;
    const wxString name = wxString::FromUTF8("/" + key);
    if (!mConfig->HasEntry(name)) return true;
    mConfig->DeleteEntry(name, false);
    return flush();
}

void UserDefaults::setRunValue(const std::string& key, const std::string& value) { mRunValues[key] = value; }

bool UserDefaults::flush() {
    if (mPath.empty()) return true;
    wxLogNull quiet;
    if (!MakeParentFolders(mPath) || !mConfig->Flush()) {
        mSaveFailed = true;
        return false;
    }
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

bool UserDefaults::IsReadableSettingsText(const std::string& contents) {
    if (contents.empty()) return true;
    if (std::memchr(contents.data(), '\0', contents.size())) return false;
    // The converter wxFileConfig reads with.
    const wxString text(contents.data(), wxConvUTF8, contents.size());
    if (text.empty()) return false;

    const std::wstring all = text.ToStdWstring();
    size_t at = 0;
    while (at < all.size()) {
        // Lines end in \n, \r\n or a lone \r, as the text reader splits them.
        size_t end = at;
        while (end < all.size() && all[end] != L'\n' && all[end] != L'\r') ++end;
        const std::wstring line = all.substr(at, end - at);
        const bool crlf = end + 1 < all.size() && all[end] == L'\r' && all[end + 1] == L'\n';
        at = end + (crlf ? 2 : 1);

        size_t i = 0;
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i == line.size() || line[i] == L'#' || line[i] == L';') continue;
        if (line[i] == L'[') {
            size_t j = i + 1;
            while (j < line.size() && IsPlainNameChar(line[j])) ++j;
            if (j == i + 1 || j >= line.size() || line[j] != L']') return false;
            for (size_t k = j + 1; k < line.size(); ++k)
                if (line[k] != L' ' && line[k] != L'\t') return false;
            continue;
        }
        size_t j = i;
        while (j < line.size() && IsPlainNameChar(line[j])) ++j;
        if (j == i) return false;
        while (j < line.size() && (line[j] == L' ' || line[j] == L'\t')) ++j;
        if (j >= line.size() || line[j] != L'=') return false;
    }
    return true;
}
