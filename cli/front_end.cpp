#include "cli/front_end.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/open_panel_list.h"
#include "app/program_version.h"
#include "app/settings_keys.h"
#include "app/stop_signals.h"
#include "cli/command_text.h"
#include "cli/stage_timing.h"
#include "cli/terminal_display.h"
#include "platform/os/shown_name.h"
#include "platform/xmp/xmp_error.h"

namespace {
struct Arguments {
    bool help = false;
    bool version = false;
    std::optional<std::string> output;
    bool timing = false;
    bool quiet = false;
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
        } else if (a == "--version") {
            args.version = true;
        } else if (a == "-o" || a == "--output") {
            if (i + 1 >= argc)
                args.problem = a + " needs a folder";
            else
                args.output = argv[++i];
        } else if (a.rfind("--output=", 0) == 0) {
            args.output = a.substr(9);
        } else if (a == "--timing") {
            args.timing = true;
        } else if (a == "-q" || a == "--quiet") {
            args.quiet = true;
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
    std::fputs(SettingsKeysText(path.empty() ? "memory only (no home folder is known)" : ShownName(path)).c_str(), out);
}

// Why DIR cannot take this run's DNGs, in the system's words; empty when it
// can. Checked before any file is opened, so that a mistyped folder fails the
// run at once rather than every job.
std::string OutputFolderProblem(const std::string& dir) {
    struct stat info;
    if (stat(dir.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
    // access() answers for the real user, as the run writes; it also sees a
    // read-only mount, which mode bits do not show (root ignores those).
    if (access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return std::string();
}

// The run's last line: how its files ended, and the time it took.
std::string SummaryLine(uint64_t converted, uint64_t failed, uint64_t canceled, double seconds) {
    char line[128];
    std::snprintf(line, sizeof line, "%llu converted, %llu failed, %llu canceled in %.1f s\n",
                  static_cast<unsigned long long>(converted), static_cast<unsigned long long>(failed),
                  static_cast<unsigned long long>(canceled), seconds);
    return line;
}

int UsageError(const std::string& problem) {
    std::fprintf(stderr, "zandrith: %s\n\n%s", ShownName(problem).c_str(), UsageText().c_str());
    std::fflush(stderr);
    return kExitUsage;
}
}  // namespace

int RunZandrith(int argc, char** argv, FrontEndConfig config) {
    const auto started = std::chrono::steady_clock::now();
    const Arguments args = Parse(argc, argv);
    if (!args.problem.empty()) return UsageError(args.problem);
    if (args.version) {
        std::fputs(ProgramVersionText("zandrith").c_str(), stdout);
        std::fflush(stdout);
        return kExitSuccess;
    }
    if (args.help) {
        std::fputs(UsageText().c_str(), stdout);
        PrintKeys(stdout);
        std::fflush(stdout);
        return kExitSuccess;
    }
    // Names become the numbers the settings store.
    std::vector<std::pair<std::string, std::string>> settingValues;
    for (const auto& [key, given] : args.settings) {
        const SettingKey* k = FindSettingKey(key);
        if (!k) return UsageError("unknown settings key \"" + key + "\"");
        const std::string value = SettingValueFromName(*k, given);
        const std::string wrong = CheckSettingValue(*k, value);
        if (!wrong.empty())
            return UsageError("bad value \"" + given + "\" for settings key \"" + key + "\" (" + wrong + ")");
        // Taken as given, for the carry-over that reads it.
        if (k->olderSettingsOnly) std::fprintf(stderr, "zandrith: %s is %s\n", k->key, k->note);
        settingValues.emplace_back(key, value);
    }
    if (args.output) {
        const std::string problem = OutputFolderProblem(*args.output);
        if (!problem.empty())
            return UsageError("the output folder \"" + *args.output + "\" cannot be used: " + problem);
        // After the --set values, so that -o wins over them.
        settingValues.emplace_back(settings::kSaveToLocation, "2");
        settingValues.emplace_back(settings::kSaveToFolderPath, AbsolutePath(*args.output));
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

    // The run's first number writes the settings file: the launch does not
    // write it before.
    config.services.holdSequenceStartStore = true;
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
    for (const auto& [key, value] : settingValues) {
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

    TerminalDisplay display(stdout, stderr, stdin, args.quiet);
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
    if (!args.paths.empty() && !app.sizingLine().empty() && !args.quiet) {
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
    if (app.sequenceStartReset() && !defaults.saveFailed() && defaults.problem().empty() && !args.quiet)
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
    uint64_t refused = 0;  // paths named as not taken
    std::vector<wxString> paths;
    for (const std::string& argument : args.paths) {
        const std::string absolute = AbsolutePath(argument);
        const std::string unplaced = UnplacedRefusal(absolute);
        if (!unplaced.empty()) {
            std::fprintf(stderr, "%s\n", unplaced.c_str());
            ++reported;
            ++refused;
            continue;
        }
        OpenPanelList list = BuildOpenPanelList({absolute});
        // Every path that is skipped is named, with the system's reason.
        for (const SkippedPath& skipped : list.unreadable) {
            const std::string& shown = skipped.path == absolute ? argument : skipped.path;
            std::fprintf(stderr, "%s: cannot be read (%s)\n", ShownName(shown).c_str(), skipped.reason.c_str());
            ++reported;
            ++refused;
        }
        for (const std::string& name : list.undecodable) {
            std::fprintf(stderr, "%s: the name is not valid UTF-8\n", ShownName(name).c_str());
            ++reported;
            ++refused;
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
    const uint64_t filesRefused = app.filesRefused();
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
    // Every job queued ended converted, failed or canceled (a Cancel drops
    // the queued ones without a line).
    const uint64_t converted = static_cast<uint64_t>(display.jobsConverted());
    const uint64_t failedJobs = static_cast<uint64_t>(display.jobsFailed());
    const uint64_t canceled = queued > converted + failedJobs ? queued - converted - failedJobs : 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fputs(SummaryLine(converted, failedJobs + refused + filesRefused, canceled, seconds).c_str(), stderr);
    std::fflush(stderr);

    if (config.endLeavesMemory) *config.endLeavesMemory = app.endsWithLastJob();
    const bool allSucceeded = reported == 0 && display.problemLines() == 0 && display.failureLines() == 0 &&
                              static_cast<uint64_t>(display.successLines()) == queued;
    return allSucceeded ? kExitSuccess : kExitFailure;
}
