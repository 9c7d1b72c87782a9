#include "cli/front_end.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/open_panel_list.h"
#include "app/settings_keys.h"
#include "app/stop_signals.h"
#include "cli/stage_timing.h"
#include "cli/terminal_display.h"
#include "platform/os/shown_name.h"
#include "platform/xmp/xmp_error.h"

namespace {
constexpr char kUsage[] =
    "Usage: zandrith [options] FILE-OR-FOLDER...\n"
    "Converts Canon CR2 and CR3 raw files to DNG files; folders are searched for\n"
    "them, subfolders included.\n"
    "\n"
    "Options:\n"
    "  --set KEY=VALUE  use VALUE for the settings key KEY in this run only\n"
    "  --reset GROUP    reset the settings of GROUP (raw, dng, naming, saveto or\n"
    "                   all) to their defaults and save them; with no file given\n"
    "                   the run ends there\n"
    "  --timing         after each file's result line, show on standard error the\n"
    "                   wall time of every stage it went through\n"
    "  --help           show this text and every settings key with its default\n"
    "                   and the values it takes\n"
    "\n"
    "Exit status: 0 every file converted; 1 a file failed, was cancelled, could\n"
    "not be read or was refused, or there was nothing to convert; 2 a usage\n"
    "error; 130 a second Ctrl-C.\n";

struct Arguments {
    bool help = false;
    bool timing = false;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> resets;
    std::vector<std::string> paths;
    std::string problem;  // a usage error
};

Arguments Parse(int argc, char** argv) {
    Arguments args;
    bool optionsEnded = false;
    auto addSetting = [&](const std::string& text) {
        const size_t eq = text.find('=');
        if (eq == std::string::npos || eq == 0) {
            args.problem = "--set needs KEY=VALUE, not \"" + text + "\"";
            return;
        }
        args.settings.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    };
    for (int i = 1; i < argc && args.problem.empty(); ++i) {
        const std::string a = argv[i];
        if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
            args.paths.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--help" || a == "-h") {
            args.help = true;
        } else if (a == "--timing") {
            args.timing = true;
        } else if (a == "--set") {
            if (i + 1 >= argc)
                args.problem = "--set needs KEY=VALUE";
            else
                addSetting(argv[++i]);
        } else if (a.rfind("--set=", 0) == 0) {
            addSetting(a.substr(6));
        } else if (a == "--reset") {
            if (i + 1 >= argc)
                args.problem = "--reset needs a group";
            else
                args.resets.push_back(argv[++i]);
        } else if (a.rfind("--reset=", 0) == 0) {
            args.resets.push_back(a.substr(8));
        } else {
            args.problem = "unknown option \"" + a + "\"";
        }
    }
    return args;
}

using ResetAction = void (AppDelegate::*)();

SettingGroup GroupOfReset(const std::string& group) {
    if (group == "raw") return SettingGroup::kRaw;
    if (group == "dng") return SettingGroup::kDng;
    if (group == "naming") return SettingGroup::kNaming;
    if (group == "saveto") return SettingGroup::kSaveTo;
    return SettingGroup::kNone;  // all
}

bool IsReset(const std::vector<SettingGroup>& resets, SettingGroup group) {
    for (SettingGroup r : resets)
        if ((r == SettingGroup::kNone && group != SettingGroup::kNone) || r == group) return true;
    return false;
}

ResetAction ResetForGroup(const std::string& group) {
    if (group == "raw") return &AppDelegate::ResetRawOptionsEvt;
    if (group == "dng") return &AppDelegate::ResetDngOptionsEvt;
    if (group == "naming") return &AppDelegate::ResetFileNamingEvt;
    if (group == "saveto") return &AppDelegate::ResetSaveToEvt;
    if (group == "all") return &AppDelegate::ResetAllEvt;
    return nullptr;
}

void PrintKeys(std::FILE* out) {
    const std::string path = UserDefaults::StandardPath();
    std::fprintf(out, "\nSettings are kept in %s.\n",
                 path.empty() ? "memory only (no home folder is known)" : ShownName(path).c_str());
    std::fputs("\nSettings keys (type, registered default, values taken):\n", out);
    for (const SettingKey& k : SettingKeys())
        std::fprintf(out, "  %s  %s  %s  %s%s%s\n", k.key, SettingTypeName(k.type),
                     k.registeredDefault[0] == '\0' ? "(empty)" : k.registeredDefault, AllowedSettingValues(k).c_str(),
                     k.note ? "; " : "", k.note ? k.note : "");
}

int UsageError(const std::string& problem) {
    std::fprintf(stderr, "zandrith: %s\n\n%s", ShownName(problem).c_str(), kUsage);
    std::fflush(stderr);
    return kExitUsage;
}
}  // namespace

int RunZandrith(int argc, char** argv, FrontEndConfig config) {
    const Arguments args = Parse(argc, argv);
    if (!args.problem.empty()) return UsageError(args.problem);
    if (args.help) {
        std::fputs(kUsage, stdout);
        PrintKeys(stdout);
        std::fflush(stdout);
        return kExitSuccess;
    }
    for (const auto& [key, value] : args.settings) {
        const SettingKey* k = FindSettingKey(key);
        if (!k) return UsageError("unknown settings key \"" + key + "\"");
        const std::string wrong = CheckSettingValue(*k, value);
        if (!wrong.empty())
            return UsageError("bad value \"" + value + "\" for settings key \"" + key + "\" (" + wrong + ")");
    }
    std::vector<ResetAction> resets;
    std::vector<SettingGroup> resetGroups;
    for (const std::string& group : args.resets) {
        const ResetAction reset = ResetForGroup(group);
        if (!reset) return UsageError("unknown settings group \"" + group + "\" (raw, dng, naming, saveto or all)");
        resets.push_back(reset);
        resetGroups.push_back(GroupOfReset(group));
    }
    if (args.paths.empty() && resets.empty()) return UsageError("no file or folder given");

    std::unique_ptr<UserDefaults> ownDefaults;
    if (!config.services.defaults) {
        ownDefaults = std::make_unique<UserDefaults>(UserDefaults::StandardPath());
        config.services.defaults = ownDefaults.get();
    }
    UserDefaults& defaults = *config.services.defaults;
    if (!defaults.problem().empty()) std::fprintf(stderr, "zandrith: %s\n", defaults.problem().c_str());
    // A start given for the run only raises the stored number, which every
    // run sharing the file takes from (see below); any other value is the
    // run's own.
    std::optional<int64_t> runStart;
    for (const auto& [key, value] : args.settings) {
        int64_t start = 0;
        if (key == settings::kSequenceStart && UserDefaults::ParseInteger(value, &start))
            runStart = start;
        else
            defaults.setRunValue(key, value);
    }
    // Values the keys cannot take, read before the load stores anything;
    // those a reset of this run removes need no word.
    for (const StoredSettingWarning& warning : StoredSettingWarnings(defaults))
        if (!IsReset(resetGroups, warning.key->group)) std::fprintf(stderr, "zandrith: %s\n", warning.text.c_str());

    TerminalDisplay display(stdout, stderr, stdin);
    config.services.display = &display;
    // Declared before the application, so its workers are gone before it.
    EngineSeam timedEngine;
    if (args.timing) {
        timedEngine = TimedEngine(*config.services.engine);
        config.services.engine = &timedEngine;
    }
    InterruptWatch interrupts(display.statusIsTerminal());
    display.setInterruptFd(interrupts.fd());
    MainQueue& mainQueue = *config.services.mainQueue;

    AppDelegate app(config.services);
    try {
        app.applicationWillFinishLaunching();
    } catch (const XMP_Error& e) {
        std::fprintf(stderr, "XMP toolkit error %d: %s\n", static_cast<int>(e.GetID()), e.GetErrMsg());
        std::fflush(stderr);
        app.applicationWillTerminate();
        return kExitFailure;
    }
    // Started before the workers, so that the limits they are sized by
    // count its thread.
    StopRelay relay(interrupts, [&app] { app.cancelJobs(true); });
    if (!app.applicationDidFinishLaunching()) {
        relay.stop();
        app.applicationWillTerminate();
        return kExitFailure;
    }
    // More than one file at once: how many, and what bounds them.
    if (!args.paths.empty() && !app.sizingLine().empty()) {
        std::fprintf(stderr, "%s\n", app.sizingLine().c_str());
        std::fflush(stderr);
    }
    for (ResetAction reset : resets) (app.*reset)();
    const std::string aside = ShownName(defaults.movedAsideTo());
    if (defaults.foundRepaired()) {
        std::fprintf(stderr,
                     "zandrith: the settings file %s was put right by another run meanwhile; it is used as it is\n",
                     ShownName(defaults.givenPath()).c_str());
    } else if (!defaults.movedAsideTo().empty() && !defaults.movedAsideUnread().empty()) {
        std::fprintf(stderr,
                     "zandrith: the settings file that could not be read was moved to %s (%s); the new one "
                     "has none of its lines\n",
                     aside.c_str(), defaults.movedAsideUnread().c_str());
    } else if (!defaults.movedAsideTo().empty()) {
        if (defaults.saveFailed())
            std::fprintf(stderr,
                         "zandrith: the settings file that could not be read back was moved to %s; the "
                         "lines of it that read back could not be saved to a new one and are there only\n",
                         aside.c_str());
        else
            std::fprintf(stderr,
                         "zandrith: the settings file that could not be read back was moved to %s; the new "
                         "one keeps every line of it that reads back, less the settings reset\n",
                         aside.c_str());
        for (const auto& [line, text] : defaults.droppedLines())
            std::fprintf(stderr, "zandrith: line %d of it could not be read back and was dropped: \"%s\"\n", line,
                         ShownName(text).c_str());
        for (const UserDefaults::LongLine& line : defaults.longLinesDropped())
            std::fprintf(stderr,
                         "zandrith: line %d of it (%llu bytes) was dropped to keep the new one within 1 MiB: "
                         "\"%s...\"\n",
                         line.number, static_cast<unsigned long long>(line.bytes), ShownName(line.start).c_str());
    } else if (!defaults.moveAsideFailure().empty()) {
        std::fprintf(stderr, "zandrith: the settings file %s that could not be read back was not moved aside: %s\n",
                     ShownName(defaults.givenPath()).c_str(), defaults.moveAsideFailure().c_str());
    }
    // The one stored value a reset takes back that runs keep advancing,
    // said only when the reset changed it; a reset that was not saved took
    // nothing back, and says so below.
    if (app.sequenceStartReset() && !defaults.saveFailed() && defaults.problem().empty())
        std::fprintf(stderr, "zandrith: the sequence number starts again at %lld (%s)\n",
                     static_cast<long long>(*app.sequenceStartReset()), settings::kSequenceStart);
    if (runStart) {
        if (const std::optional<int64_t> held = app.raiseSequenceStart(*runStart))
            std::fprintf(stderr,
                         "zandrith: %s=%lld is below the stored sequence number: the series is at %lld and goes on "
                         "from there (--reset naming starts it again)\n",
                         settings::kSequenceStart, static_cast<long long>(*runStart), static_cast<long long>(*held));
    }

    auto reportSaveFailure = [&] {
        if (!defaults.saveFailed()) return false;
        std::fprintf(stderr, "zandrith: the settings could not be saved to %s: %s\n",
                     ShownName(defaults.path()).c_str(), defaults.saveFailure().c_str());
        std::fflush(stderr);
        return true;
    };
    if (args.paths.empty()) {
        relay.stop();
        app.applicationWillTerminate();
        // A reset that could not be stored did not happen.
        const bool saved = !reportSaveFailure() && defaults.problem().empty();
        return saved ? kExitSuccess : kExitFailure;
    }

    int reported = 0;
    std::vector<wxString> paths;
    for (const std::string& argument : args.paths) {
        const std::string absolute = AbsolutePath(argument);
        const std::string unplaced = UnplacedRefusal(absolute);
        if (!unplaced.empty()) {
            std::fprintf(stderr, "%s\n", unplaced.c_str());
            ++reported;
            continue;
        }
        OpenPanelList list = BuildOpenPanelList({absolute});
        // Every path that is skipped is named, with the system's reason.
        for (const SkippedPath& skipped : list.unreadable) {
            const std::string& shown = skipped.path == absolute ? argument : skipped.path;
            std::fprintf(stderr, "%s: cannot be read (%s)\n", ShownName(shown).c_str(), skipped.reason.c_str());
            ++reported;
        }
        for (const std::string& name : list.undecodable) {
            std::fprintf(stderr, "%s: the name is not valid UTF-8\n", ShownName(name).c_str());
            ++reported;
        }
        struct stat info;
        if (list.paths.empty() && list.unreadable.empty() && list.undecodable.empty() &&
            stat(absolute.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            std::fprintf(stderr, "zandrith: %s: nothing to convert (no CR2 or CR3 file in the folder)\n",
                         ShownName(argument).c_str());
            ++reported;
        }
        paths.insert(paths.end(), list.paths.begin(), list.paths.end());
    }
    std::fflush(stderr);
    app.applicationOpenFiles(paths);

    bool cancelled = false;
    for (;;) {
        mainQueue.Drain();
        // A closed log stream cancels like Ctrl-C.
        const bool interrupted = interrupts.takePending();
        if ((interrupted || display.outputClosed()) && !cancelled) {
            cancelled = true;
            app.cancelProcessing();
        }
        if (app.jobsInHand() == 0) {
            mainQueue.Drain();  // the lines of the last job
            break;
        }
        struct pollfd fds[2];
        nfds_t count = 0;
        if (mainQueue.WakeFd() >= 0) fds[count++] = {mainQueue.WakeFd(), POLLIN, 0};
        if (interrupts.fd() >= 0) fds[count++] = {interrupts.fd(), POLLIN, 0};
        // Without both descriptors, look again now and then.
        poll(fds, count, count == 2 ? -1 : 50);
    }
    relay.stop();  // before the queue objects go

    const uint64_t queued = app.jobsQueuedInTotal();
    app.applicationWillTerminate();
    display.finish();
    reportSaveFailure();
    if (queued == 0 && reported == 0 && display.problemLines() == 0) {
        // Only companion files (sidecars and the like), which are skipped
        // without a word: say that nothing was done.
        std::string names;
        for (const std::string& argument : args.paths) names += (names.empty() ? "" : ", ") + ShownName(argument);
        std::fprintf(stderr, "zandrith: nothing to convert (no CR2 or CR3 file in %s)\n", names.c_str());
        std::fflush(stderr);
        ++reported;
    }

    const bool allSucceeded = reported == 0 && display.problemLines() == 0 && display.failureLines() == 0 &&
                              static_cast<uint64_t>(display.successLines()) == queued;
    return allSucceeded ? kExitSuccess : kExitFailure;
}
