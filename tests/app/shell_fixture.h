// An application over a settings file in a temporary folder, launched
// without workers, so that the jobs it queues can be taken and examined.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/settings_keys.h"
#include "tests/app/app_harness.h"

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/zandrith-app-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("chmod -R u+rwx '" + mPath + "' 2>/dev/null; rm -rf '" + mPath + "'").c_str()); }
    const std::string& path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

    // A file (and its folders) holding some bytes.
    std::string file(const std::string& name) const {
        const std::string p = mPath + "/" + name;
        makeFolders(p);
        std::ofstream(p) << "raw";
        return p;
    }
    std::string folder(const std::string& name) const {
        const std::string p = mPath + "/" + name;
        makeFolders(p + "/x");
        return p;
    }

private:
    static void makeFolders(const std::string& path) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
    }
    std::string mPath;
};

inline wxString W(const std::string& utf8) { return wxString::FromUTF8(utf8); }

// The character locale (LC_CTYPE, as the front ends take it from the
// environment) for one scope; available() is false where the system lacks it.
class ScopedCharacterLocale {
public:
    explicit ScopedCharacterLocale(const char* name) : mOld(std::setlocale(LC_CTYPE, nullptr)) {
        mAvailable = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~ScopedCharacterLocale() { std::setlocale(LC_CTYPE, mOld.c_str()); }
    bool available() const { return mAvailable; }

private:
    std::string mOld;
    bool mAvailable = false;
};

// The locales whose names must agree: C and POSIX, whose character tables
// map no letter outside ASCII; C.UTF-8, which maps them by Unicode's
// defaults; and Turkish, whose i and I change case unlike any other
// letters. The first of them the system lacks, or empty;
// scripts/install-deps.sh generates tr_TR.UTF-8.
inline const char* const kNamingLocales[] = {"C", "POSIX", "C.UTF-8", "tr_TR.UTF-8"};
inline std::string MissingNamingLocale() {
    for (const char* name : kNamingLocales)
        if (!ScopedCharacterLocale(name).available()) return name;
    return std::string();
}

struct ShellFixture {
    TempFolder dir;
    std::string settingsFile = dir / "config/zandrith.conf";
    MainQueue mainQueue;
    NotificationCenter center;
    RecordingDisplay display;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppDelegate> app;
    uint64_t taken = 0;

    // The settings file as the application will find it.
    UserDefaults& store() {
        if (!defaults) defaults = std::make_unique<UserDefaults>(settingsFile);
        return *defaults;
    }

    // Launch step 1 and the settings of launch step 2; no workers. The
    // display is the recording one unless given.
    AppDelegate& launch(StatusDisplay* otherDisplay = nullptr) {
        AppServices s;
        s.mainQueue = &mainQueue;
        s.notificationCenter = &center;
        s.display = otherDisplay ? otherDisplay : &display;
        s.defaults = &store();
        s.libraries = NoLibraries();
        app = std::make_unique<AppDelegate>(s);
        app->applicationWillFinishLaunching();
        app->setupOptionsPanel();
        return *app;
    }

    // What a second launch would read from the file.
    std::string storedText(const std::string& key) {
        UserDefaults fresh(settingsFile);
        return fresh.hasStoredValue(key) ? fresh.stringForKey(key) : "(none)";
    }

    // The jobs queued since the last call, in queue order.
    std::vector<std::unique_ptr<ZandrithProcessingJob>> takeJobs() {
        std::vector<std::unique_ptr<ZandrithProcessingJob>> jobs;
        for (; taken < app->jobsQueuedInTotal(); ++taken) jobs.emplace_back(app->removeJobFromProcessingQueue());
        return jobs;
    }

    ~ShellFixture() {
        if (app) app->applicationWillTerminate();
        mainQueue.Drain();
    }
};
