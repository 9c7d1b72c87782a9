/*
 * Builds the texts in which the command describes itself and returns them as strings without
 * printing: terminal help, roff source for two manual pages and a bash completion script. The
 * option and exit status tables of the command are held here, while the settings keys, the
 * window's options and the error causes come from other modules. Functions loop over these tables,
 * so a new row reaches the texts built from it. For the manual, plain text is escaped once and
 * markup is joined around it afterwards; the two pages share their settings, environment and files
 * sections.
 */
#include "cli/command_text.h"

#include <cctype>

#include "app/settings_keys.h"
#include "app/status_causes.h"
#include "app/usage_text.h"
#include "cli/exit_status.h"
#include "core/status_codes.h"
#include "core/version.h"
#include "dng/camera_profiles.h"
#include "dng/previews.h"
#include "raw/xmp_metadata.h"

namespace {
// Column at which the help of an option begins. Two spaces must stay free before it, so the
// longest label that shares its line with the help has 17 characters, indent included.
constexpr size_t kHelpColumn = 19;

const char kSynopsis[] = "zandrith [options] FILE-OR-FOLDER...";
const char kSummary[] =
    "Converts Canon CR2 and CR3 raw files to DNG files; folders are searched for them, subfolders included.";

// One row of the exit status list. The phrase in "when" carries no closing full stop, because the
// usage text and the manual page add their own punctuation.
struct ExitStatus {
    int status;
    const char* when;
};
// The order of the rows is the order of printing, in --help and in the manual.
const ExitStatus kExitStatuses[] = {
    {kExitSuccess, "every file converted (--reset alone: the reset settings were saved)"},
    {kExitFailure,
     "a file failed, was cancelled, could not be read or was refused, there was nothing to convert, start-up "
     "failed, or the settings could not be saved"},
    {kExitUsage,
     "a usage error: an unknown option, key or group, a value the key does not take, an output folder that "
     "cannot be used, no file or folder"},
    {kExitInterrupted, "a second Ctrl-C"},
};

// The codes a job's error line ends with, for the manual's list.
const StatusCode kErrorCodes[] = {
    kStatusOutOfMemory,
    kStatusFileMissing,
    kStatusXmpNoMemory,
    kStatusXmpToolkitFailed,
    kStatusOpenFailed,
    kStatusUnsupportedModel,
    kStatusShortRawRead,
    kStatusUnsupportedBits,
    kStatusUnsupportedCompression,
    kStatusDamagedStructure,
    kStatusOutputWriteFailed,
    kStatusOutputCreateFailed,
    kStatusNoSequenceNumber,
    kStatusSequenceNumberNotSaved,
    kStatusNoCameraProfile,
    kStatusLjpegNoInputBuffer,
    kStatusLjpegBadFrame,
    kStatusLjpegBadScan,
    kStatusLjpegNoTable,
    kStatusLjpegBadData,
    kStatusPreviewFailed,
    kStatusNeedsProcessedRaw,
    kStatusStageNotBuilt,
    kStatusStageException,
    kStatusLibRawFailed,
    kStatusCrxDataDamaged,
    kStatusCrxKindUnsupported,
    kStatusLensNothingDone,
    kStatusLensBadPlaneCount,
    kStatusLensFailed,
    kStatusUnsupportedCfa,
    kStatusDemosaicBadInput,
};

// Builds the label of an option for --help, with the argument repeated after both names: "-o DIR,
// --output DIR". An option with no short name gives just "--set KEY=VALUE", and one with no
// argument "-q, --quiet".
std::string OptionLabel(const CommandOption& o) {
    std::string label;
    if (o.shortName) label = std::string(o.shortName) + (o.argument ? std::string(" ") + o.argument : "") + ", ";
    label += o.longName;
    if (o.argument) label += std::string(" ") + o.argument;
    return label;
}

// The default as a reader should see it. A default that is the number of a named choice is shown
// with that name, so "2" with a choice 2 called "folder" gives "2 (folder)"; a default that
// matches no choice is returned unchanged.
std::string ShownDefault(const SettingKey& k) {
    if (k.registeredDefault[0] == '\0') return "(empty)";
    // The numbers are compared as text, so a default matches only in the plain decimal form that
    // std::to_string gives: "2" would match, "02" would not.
    for (const SettingChoice& c : SettingChoices(k))
        if (std::to_string(c.number) == k.registeredDefault)
            return std::string(k.registeredDefault) + " (" + c.name + ")";
    return k.registeredDefault;
}

// Text for roff: a backslash printed as one, a minus that stays a minus (so
// that names copied from the page work), and no line taken for a request.
std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Escaping works on single characters of plain text. A string that already holds markup
        // must not come here, since the backslash of a font change would be printed instead of
        // obeyed.
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // A dot or an apostrophe at the start of a line makes roff read a request; the zero-width \&
    // in front prevents that. Only the start of the whole text is guarded, so a text of several
    // lines must not begin a later line with either character. The continued lines of the examples
    // begin with spaces.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// A help phrase as a sentence of its own.
std::string Sentence(const std::string& phrase) {
    std::string out = phrase;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char above 127 can be. "show the version" becomes "Show the
    // version."; the phrase must come without its own full stop, and an empty one gives just ".".
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out + ".";
}

// Escapes the text first and adds the font changes after, so the result can be joined to other
// markup but not passed to Roff() again. The closing \fR goes back to roman, whatever font was in
// use before.
std::string Bold(const std::string& text) { return "\\fB" + Roff(text) + "\\fR"; }
std::string Italic(const std::string& text) { return "\\fI" + Roff(text) + "\\fR"; }

// The SETTINGS section, the same on both pages. It goes through the key table as
// SettingsKeysText() does for the terminal, so a new fact about a key has to be added in both
// functions.
std::string RoffSettings() {
    std::string out =
        ".SH SETTINGS\n"
        "Every setting of the window is a key of the settings file, read at the start of each run and shared by "
        "both programs. Each entry below gives the key, its type, its default and the values it takes. "
        "A value with a name may be given to " +
        Bold("--set") + " by that name, in any case, or by its number; the file stores the number.\n";
    for (const SettingKey& k : SettingKeys()) {
        const std::vector<SettingChoice>& choices = SettingChoices(k);
        out += ".TP\n" + Bold(k.key) + "\n";
        // The joined line is escaped in one call, after its parts are put together, so minus signs
        // in defaults and notes are covered too. A key with choices says "one of" here and leaves
        // the values to the nested list below.
        out +=
            Roff(std::string(SettingTypeName(k.type)) + "; default " + ShownDefault(k) + "; " +
                 (choices.empty() ? AllowedSettingValues(k) : "one of") + (k.note ? std::string("; ") + k.note : "")) +
            "\n";
        // Without choices the allowed values are already in the line above, and an empty indented
        // block is avoided.
        if (choices.empty()) continue;
        // .RS indents the list of values under its key and .PD 0 takes out the space between its
        // entries. Both last until they are undone, so the .PD and .RE after the loop must stay
        // paired with them; otherwise the following keys would be set closer together and further
        // to the right.
        out += ".RS\n.PD 0\n";
        for (const SettingChoice& c : choices)
            out += ".TP 24\n" + Bold(c.name) + " (" + std::to_string(c.number) + ")\n" + Roff(c.words) + "\n";
        out += ".PD\n.RE\n";
    }
    return out;
}

// The ENVIRONMENT section. The variables for the settings folder and the image primitives go on
// both pages; those for the display and the socket between windows only on the window's.
std::string RoffEnvironment(ManualProgram program) {
    std::string out =
        ".SH ENVIRONMENT\n"
        ".TP\n.B XDG_CONFIG_HOME\n"
        "The settings are kept in " +
        Italic("$XDG_CONFIG_HOME/zandrith/zandrith.conf") + " when it is an absolute path, else in " +
        Italic("$HOME/.config/zandrith/zandrith.conf") +
        ".\n"
        ".TP\n.B HOME\nThe home folder the settings fall back to.\n";
    if (program == ManualProgram::kWindow)
        out += ".TP\n.B XDG_RUNTIME_DIR\n" +
               Roff(
                   "One window runs per user: a second start hands its files over a socket in "
                   "$XDG_RUNTIME_DIR/zandrith/ (else in a folder of this user in TMPDIR or /tmp) to the running "
                   "window and ends.") +
               "\n.TP\n.BR DISPLAY \", \" WAYLAND_DISPLAY\nThe display the window opens on.\n";
    out += ".TP\n.B ZANDRITH_PRIMS_BUILD\n" +
           Roff(
               "ssse3, sse4, avx, avx2 or avx512: lowers the build of the image primitives to that one; a build "
               "above what the processor allows, or another word, is ignored with a warning.") +
           "\n";
    return out;
}

std::string RoffFiles() {
    return ".SH FILES\n.TP\n" + Italic("~/.config/zandrith/zandrith.conf") + "\n" +
           Roff(
               "The settings, one KEY=VALUE a line; replaced only by renaming a new file over it. Beside it "
               "zandrith.conf.lock, the lock runs take to give out sequence numbers.") +
           "\n";
}

std::string RoffCommandPage() {
    // ZANDRITH_VERSION has to be a string literal, as it is joined to its neighbours at compile
    // time. .nh turns hyphenation off, so that long keys and options are not split with a hyphen
    // that is not theirs, and .ad l leaves the right margin ragged instead of stretching the
    // spaces.
    std::string out = ".TH ZANDRITH 1 \"\" \"Zandrith " ZANDRITH_VERSION "\" \"User Commands\"\n.nh\n.ad l\n";
    out += ".SH NAME\nzandrith \\- convert Canon CR2 and CR3 raw files to DNG files\n";
    out += ".SH SYNOPSIS\n.B zandrith\n[" + Italic("options") + "] " + Italic("FILE-OR-FOLDER") + "...\n";
    out += ".SH DESCRIPTION\n" +
           Roff(
               "Every CR2 or CR3 file given becomes one conversion job; a folder is searched for them, subfolders "
               "included. Each file is converted to one DNG file, named and placed as the settings say (beside "
               "the original by default); an existing file is never replaced: a taken name gets \"-2\" and so "
               "on. The progress and success lines are printed on standard output as they arrive, the lines that "
               "say a file failed and why on standard error; when standard error is a terminal a status line with "
               "a progress bar is drawn there. The run ends with one line on standard error, \"N converted, N "
               "failed, N canceled in S s\": failed counts the files whose job failed and every file or folder "
               "named there as not taken, canceled the files a cancel stopped or dropped. Ctrl-C cancels: queued "
               "files are dropped and the running ones stop; a second Ctrl-C exits at once.") +
           "\n.PP\n" +
           Roff(
               "The settings are those of the window, zandrith-quillmark(1), key for key: read from the "
               "settings file, and changed for one run with --set.") +
           "\n";
    out += ".SH OPTIONS\n";
    for (const CommandOption& o : CommandOptions()) {
        out += ".TP\n";
        // .TP takes the next input line as its tag, so both names and their arguments must stay on
        // one line, and the help starts on the line after.
        if (o.shortName) out += Bold(o.shortName) + (o.argument ? " " + Italic(o.argument) : "") + ", ";
        out += Bold(o.longName) + (o.argument ? " " + Italic(o.argument) : "") + "\n" + Roff(o.help) + "\n";
    }
    out += RoffSettings();
    out += RoffEnvironment(ManualProgram::kCommand);
    out += RoffFiles();
    out += ".SH EXIT STATUS\n";
    // These phrases are printed with a small first letter and a full stop added here; the window's
    // page passes its own through Sentence() instead.
    for (const ExitStatus& e : kExitStatuses)
        out += ".TP\n.B " + std::to_string(e.status) + "\n" + Roff(e.when) + ".\n";
    out += ".SH ERRORS\n" +
           Roff(
               "A job that fails ends with the line \"NAME: ERROR: MESSAGE (err=CODE).\" on standard error, the "
               "line before it naming the cause. The codes:") +
           "\n";
    // Listed in the order of kErrorCodes, with the wording of StatusCause(). A new status code
    // appears in the manual only once it is added to that array.
    for (StatusCode code : kErrorCodes)
        out += ".TP\n.B " + Roff(std::to_string(code)) + "\n" + Roff(StatusCause(code)) + ".\n";
    out += ".SH EXAMPLES\n";
    struct Example {
        const char* what;
        const char* command;
    };
    // Commands are written as typed in a shell. A command over several lines ends each line but
    // the last with a backslash, which Roff() turns into \e so that the reader sees it.
    const Example examples[] = {
        {"Convert one file; the DNG is written beside it:", "zandrith IMG_0001.CR3"},
        {"Convert a card's folder, subfolders included, into a folder of its own:",
         "zandrith -o ~/Pictures/dng /media/EOS_DIGITAL/DCIM"},
        {"Convert a folder, each DNG beside its raw file:", "zandrith ~/Pictures/2024-06-01"},
        {"Convert several files side by side, one per processor core:",
         "zandrith --set batchImagesOneByOne=NO ~/Pictures/shoot"},
        {"Name the DNGs with the shot date and a sequence number of four digits (the number goes on from the one "
         "stored; --reset naming starts it at 1 again):",
         "zandrith --set \"fileNameOptions_part1=Shot Date\" \\\n"
         "    --set \"fileNameOptions_part2=Sequence Number\" \\\n"
         "    --set fileNameOptions_sequenceDigits=4-digits ~/Pictures/shoot"},
        {"Apply the lens corrections to the pixels and write no preview:",
         "zandrith --set rawOptions_lensCorrectionsType=apply \\\n"
         "    --set dngOptions_previewSize=none IMG_0001.CR3"},
    };
    // .nf stops roff from filling lines, without which a command of several lines would be run
    // together into one; .fi turns filling on again for the text that follows.
    for (const Example& e : examples)
        out += ".PP\n" + Roff(e.what) + "\n.PP\n.RS\n.nf\n" + Roff(e.command) + "\n.fi\n.RE\n";
    out += ".SH SEE ALSO\n.BR zandrith\\-quillmark (1)\n";
    return out;
}

// The window's page follows the order of the command's, without an ERRORS section. Its options and
// exit statuses come from WindowOptions() and WindowExitStatuses(), whose phrases Sentence() turns
// into sentences.
std::string RoffWindowPage() {
    std::string out =
        ".TH ZANDRITH\\-QUILLMARK 1 \"\" \"Zandrith " ZANDRITH_VERSION "\" \"User Commands\"\n.nh\n.ad l\n";
    out += ".SH NAME\nzandrith\\-quillmark \\- the Zandrith window: convert Canon CR2 and CR3 raw files to DNG files\n";
    // Literal markup like this skips Roff(), so its minus signs are escaped by hand; a plain "-"
    // may come out as a hyphen, which breaks a copied option.
    out += ".SH SYNOPSIS\n.B zandrith\\-quillmark\n[" + Italic("FILE-OR-FOLDER") + "...]\n.br\n" +
           ".B zandrith\\-quillmark \\-\\-version\n.br\n.B zandrith\\-quillmark \\-\\-help\n";
    out += ".SH DESCRIPTION\n" +
           Roff(
               "The window holds the settings in four tabs (Raw, DNG, File Naming, Save To), the queue's progress "
               "and the log. Files and folders given, dropped on it or opened from the File menu become "
               "conversion jobs, as with zandrith(1). One window runs per user: a second start hands its files "
               "to the running window and ends.") +
           "\n";
    out += ".SH OPTIONS\n";
    for (const WindowOption& o : WindowOptions()) {
        // The window's options are shown without an argument, as names only: "-h, --help".
        const std::string names = (o.shortName ? Bold(o.shortName) + ", " : "") + Bold(o.longName);
        out += ".TP\n" + names + "\n" + Roff(Sentence(o.help)) + "\n";
    }
    out += RoffSettings();
    out += RoffEnvironment(ManualProgram::kWindow);
    out += RoffFiles();
    out += ".SH EXIT STATUS\n";
    for (const WindowExitStatus& e : WindowExitStatuses())
        out += ".TP\n.B " + std::to_string(e.status) + "\n" + Roff(Sentence(e.when)) + "\n";
    out += ".SH EXAMPLES\n.PP\nOpen the window with a card's folder queued:\n.PP\n.RS\n.nf\n" +
           Roff("zandrith-quillmark /media/EOS_DIGITAL/DCIM") + "\n.fi\n.RE\n";
    out += ".SH SEE ALSO\n.BR zandrith (1)\n";
    return out;
}

// A bash word list, each word quoted.
std::string Words(const std::vector<std::string>& words) {
    std::string out;
    // Gives 'raw' 'dng' for raw and dng, and an empty string for no words. The quotes keep a name
    // with a space, such as Shot Date, in one piece. A quote inside a word is not escaped, so no
    // word may contain an apostrophe.
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + ("'" + w + "'");
    return out;
}
}  // namespace

// The table behind --help, the command's manual page and the completion. It is built on the first
// call and lives until the program ends, so the reference may be kept. Adding a row documents an
// option but does not make it work: Parse() in cli/front_end.cpp recognises the names on its own.
const std::vector<CommandOption>& CommandOptions() {
    static const std::vector<CommandOption> options = {
        {"-o", "--output", "DIR",
         "write this run's DNGs into DIR, which must exist and be writable, as the save-to folder setting does "
         "(saveToOptions_saveToLocation=folder with saveToOptions_folderPath=DIR), for this run only"},
        {nullptr, "--set", "KEY=VALUE",
         "use VALUE for the settings key KEY in this run only; a value with a name may be given by it, in any "
         "case (--set rawOptions_lensCorrectionsType=apply)"},
        {nullptr, "--reset", "GROUP",
         "reset the settings of GROUP (raw, dng, naming, saveto or all) to their defaults and save them; with "
         "no file given the run ends there"},
        {nullptr, "--timing", nullptr,
         "after each file's result line, show on standard error the wall time of every stage it went through"},
        {"-q", "--quiet", nullptr,
         "print only the lines that say a file failed and why, the other problems and the summary line, all on "
         "standard error, and nothing on standard output (--timing still shows its times)"},
        {nullptr, "--version", nullptr, "show the version and the LibRaw version this program runs"},
        {"-h", "--help", nullptr, "show this text and every settings key with its default and the values it takes"},
    };
    return options;
}

std::string UsageText() {
    std::string out = std::string("Usage: ") + kSynopsis + "\n" + WrappedText(kSummary, 0, 0) + "\nOptions:\n";
    for (const CommandOption& o : CommandOptions()) {
        std::string label = "  " + OptionLabel(o);
        // The label needs two spaces after it to stay on the line of its help. "  --set KEY=VALUE"
        // has 17 characters, and 17 + 2 = 19 just fits, so it is padded to 19. "  -o DIR, --output
        // DIR" has 22 and does not fit, so the help starts on a new line behind 19 spaces.
        if (label.size() + 2 <= kHelpColumn)
            label.resize(kHelpColumn, ' ');
        else
            label += "\n" + std::string(kHelpColumn, ' ');
        out += label + WrappedText(o.help, kHelpColumn, kHelpColumn);
    }
    std::string statuses = "Exit status:";
    // Joins the rows into one paragraph, with ";" between them and "." after the last, and leaves
    // the line breaks to WrappedText().
    for (size_t i = 0; i < std::size(kExitStatuses); ++i)
        statuses += std::string(" ") + std::to_string(kExitStatuses[i].status) + " " + kExitStatuses[i].when +
                    (i + 1 == std::size(kExitStatuses) ? "." : ";");
    return out + "\n" + WrappedText(statuses, 0, 0);
}

// The part of --help after the usage. The path is printed as given, so the caller may pass words
// instead of a path, as it does when no home folder is known.
std::string SettingsKeysText(const std::string& settingsPath) {
    std::string out = "\nSettings are kept in " + settingsPath + ".\n";
    out += "\n" + WrappedText(
                      "Settings keys (type, registered default, values taken); a value with a name may be "
                      "given by it, in any case:",
                      0, 0);
    for (const SettingKey& k : SettingKeys()) {
        const std::vector<SettingChoice>& choices = SettingChoices(k);
        out += std::string("  ") + k.key + "  " + SettingTypeName(k.type) + "  " + ShownDefault(k) + "  " +
               (choices.empty() ? AllowedSettingValues(k) : "a name below or its number") +
               (k.note ? std::string("; ") + k.note : "") + "\n";
        // The names and numbers of a key are measured first, so that its values line up in
        // columns. The widths start afresh for each key; for a key without choices they stay 0 and
        // neither loop runs.
        size_t width = 0, numberWidth = 0;
        for (const SettingChoice& c : choices) {
            width = std::max(width, std::string(c.name).size());
            numberWidth = std::max(numberWidth, std::to_string(c.number).size());
        }
        for (const SettingChoice& c : choices) {
            std::string name = c.name, number = std::to_string(c.number);
            // Since width is the longest name, resize() only ever pads and cuts nothing: beside
            // "apply", "none" gets one space. The lengths are counted in bytes, which match
            // columns only for ASCII names.
            name.resize(width, ' ');
            number.resize(numberWidth, ' ');
            out += "      " + name + "  " + number + "  " + c.words + "\n";
        }
    }
    return out;
}

// The one way to the manual pages from outside; any value other than kCommand gives the window's
// page.
std::string ManualPage(ManualProgram program) {
    return program == ManualProgram::kCommand ? RoffCommandPage() : RoffWindowPage();
}

// Collects the words from the tables first, then writes them into a fixed script. The script holds
// its words itself, so it has to be generated again after a table changes.
std::string BashCompletionScript() {
    std::vector<std::string> options, keys;
    for (const CommandOption& o : CommandOptions()) {
        if (o.shortName) options.push_back(o.shortName);
        options.push_back(o.longName);
    }
    std::string valueCases;
    for (const SettingKey& k : SettingKeys()) {
        // Such keys are still accepted by --set but not offered.
        if (k.olderSettingsOnly) continue;
        keys.push_back(k.key);
        std::vector<std::string> names;
        for (const SettingChoice& c : SettingChoices(k)) names.push_back(c.name);
        // Replaces the names from the choice table, if a boolean key has any, so that just these
        // two words are offered.
        if (k.type == SettingType::kBool) names = {"YES", "NO"};
        // Each key with names becomes one branch of the shell's case statement. A key without them
        // gets no branch, so the script finds no candidate for its value.
        if (!names.empty()) valueCases += std::string("        ") + k.key + ") values=(" + Words(names) + ") ;;\n";
    }
    std::string out;
    out += "# bash completion for zandrith and zandrith-quillmark (made by the build)\n";
    // The values are printed one a line, and the callers set IFS to a newline, so that a name with
    // a space stays one candidate.
    out += "_zandrith_values() {\n    local values=()\n    case \"$1\" in\n" + valueCases +
           "    esac\n    printf '%s\\n' \"${values[@]}\"\n}\n\n";
    // Handles three forms of KEY=VALUE: the cursor on the "=", a value after a split "=", and a
    // word left whole. For "--set KEY = ap" the words before the cursor are "=", KEY and --set, so
    // the key is two back and --set three back. A whole word is replaced entirely, so compgen -P
    // puts "KEY=" back in front. A single matching key gets "=" and no space, ready for its value.
    // The groups after --reset are spelled out here and must agree with ResetForGroup() in
    // cli/front_end.cpp.
    out +=
        "_zandrith() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
        "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    local key=\n"
        "    COMPREPLY=()\n"
        "    # bash splits KEY=VALUE at \"=\" (COMP_WORDBREAKS); a word list of its own may not.\n"
        "    if [[ $cur == \"=\" ]] && ((COMP_CWORD >= 2)); then\n"
        "        key=$prev; cur=\n"
        "        [[ ${COMP_WORDS[COMP_CWORD-2]} == --set ]] || key=\n"
        "    elif [[ $prev == \"=\" ]] && ((COMP_CWORD >= 3)) && [[ ${COMP_WORDS[COMP_CWORD-3]} == --set ]]; then\n"
        "        key=${COMP_WORDS[COMP_CWORD-2]}\n"
        "    elif [[ $prev == --set && $cur == *=* ]]; then\n"
        "        key=${cur%%=*}; cur=${cur#*=}\n"
        "        local IFS=$'\\n'\n"
        "        COMPREPLY=($(compgen -P \"$key=\" -W \"$(_zandrith_values \"$key\")\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    if [[ -n $key ]]; then\n"
        "        local IFS=$'\\n'\n"
        "        COMPREPLY=($(compgen -W \"$(_zandrith_values \"$key\")\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    case \"$prev\" in\n"
        "        --set)\n"
        "            COMPREPLY=($(compgen -W \"" +
        Words(keys) +
        "\" -- \"$cur\"))\n"
        "            [[ ${#COMPREPLY[@]} == 1 ]] && COMPREPLY[0]+==\n"
        "            compopt -o nospace 2>/dev/null || :\n"
        "            return ;;\n"
        "        --reset)\n"
        "            COMPREPLY=($(compgen -W \"raw dng naming saveto all\" -- \"$cur\"))\n"
        "            return ;;\n"
        "        -o|--output)\n"
        "            # One folder a line, quoted and ended with \"/\" by readline.\n"
        "            local IFS=$'\\n'\n"
        "            compopt -o filenames 2>/dev/null || :\n"
        "            COMPREPLY=($(compgen -d -- \"$cur\"))\n"
        "            return ;;\n"
        "    esac\n"
        "    if [[ $cur == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"" +
        Words(options) +
        "\" -- \"$cur\"))\n"
        "    fi\n"
        "}\n\n";
    // Offers options for the first word only. The list is written out here, not taken from
    // WindowOptions(), so a new window option must be added in both places.
    out +=
        "_zandrith_quillmark() {\n"
        "    COMPREPLY=()\n"
        "    if ((COMP_CWORD == 1)) && [[ ${COMP_WORDS[1]} == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"-h --help --version --\" -- \"${COMP_WORDS[1]}\"))\n"
        "    fi\n"
        "}\n\n";
    // With -o default, bash falls back to file names when the function leaves COMPREPLY empty;
    // this is how the files and folders to convert are completed.
    out += "complete -o default -F _zandrith zandrith\n";
    out += "complete -o default -F _zandrith_quillmark zandrith-quillmark\n";
    return out;
}
