// What the command says about itself: its options, its settings keys with
// every value's name and meaning, in --help, in the manual pages and in the
// shell's completion, all from the option table here and the key table of
// the settings, so that none of them can say otherwise than the others.
#pragma once

#include <string>
#include <vector>

struct CommandOption {
    const char* shortName;  // "-o", or nullptr
    const char* longName;   // "--output"
    const char* argument;   // "DIR", or nullptr
    const char* help;       // one paragraph, unwrapped
};

const std::vector<CommandOption>& CommandOptions();

// The usage, the options and the exit status, as --help and a usage error
// print them.
std::string UsageText();

// Where the settings are kept, then every settings key: its type, default and
// values taken, and for a key with a choice of values one line per value
// with its name, number and meaning.
std::string SettingsKeysText(const std::string& settingsPath);

enum class ManualProgram { kCommand, kWindow };

// The manual page of `zandrith` or `zandrith-quillmark`, in roff.
std::string ManualPage(ManualProgram program);

// A bash completion script for both programs: options, the keys after --set,
// the names of a key's values after "=".
std::string BashCompletionScript();
