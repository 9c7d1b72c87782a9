/*
 * Asks GIO, through functions looked up by name at run time, which applications open a content
 * type, and keeps those that can be started with a program path and one file. ApplicationsFor
 * walks GIO's list and gives each command line to ProgramOfCommandLine, which splits it with Words
 * and has FindProgram turn the first word into an absolute path. A function that cannot be found
 * leads to an empty result, so the pointers are tested before they are called.
 */
#include "desktop/open_with_apps.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>

namespace {
// GLib's and GIO's own calls, found in the process (the toolkit has loaded
// them) rather than linked, as for the toolkit's.
template <typename Function>
Function Find(const char* name) {
    // Nothing checks this cast, so the signature given by the caller must match the C function
    // exactly. A name the process has not loaded gives null.
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

// Has the layout of GLib's GList, since GIO's list is walked through it directly: the order of the
// fields must stay.
struct List {
    void* data;
    List* next;
    List* prev;
};

// The words of a command line as GIO splits an Exec (shell quoting); none
// when it does not parse.
std::vector<std::string> Words(const std::string& commandLine) {
    const auto parse = Find<int (*)(const char*, int*, char***, void**)>("g_shell_parse_argv");
    const auto freeWords = Find<void (*)(char**)>("g_strfreev");
    const auto freeError = Find<void (*)(void*)>("g_error_free");
    std::vector<std::string> words;
    if (!parse || !freeWords || !freeError) return words;
    int count = 0;
    char** argv = nullptr;
    void* error = nullptr;
    if (parse(commandLine.c_str(), &count, &argv, &error)) {
        for (int i = 0; i < count; ++i) words.emplace_back(argv[i]);
        // Frees the strings along with the array, which is why the words are copied first.
        freeWords(argv);
    }
    if (error) freeError(error);
    return words;
}

bool IsFileCode(const std::string& word) { return word == "%f" || word == "%F" || word == "%u" || word == "%U"; }

// Takes over a string GLib allocated: copies it, then releases it with g_free. Null becomes an
// empty string.
std::string Owned(char* text) {
    static const auto freeText = Find<void (*)(void*)>("g_free");
    if (!text) return std::string();
    std::string copy = text;
    if (freeText) freeText(text);
    return copy;
}
}  // namespace

std::string ProgramOfCommandLine(const std::string& commandLine,
                                 const std::function<std::string(const std::string&)>& find) {
    const std::vector<std::string> words = Words(commandLine);
    // "viewer %f" passes with two words; "viewer --new %f" has three and is refused, as is
    // "viewer" alone.
    if (words.size() != 2 || !IsFileCode(words[1]) || words[0].empty()) return std::string();
    return find(words[0]);
}

std::string FindProgram(const std::string& name) {
    static const auto findInPath = Find<char* (*)(const char*)>("g_find_program_in_path");
    if (!findInPath || name.empty()) return std::string();
    // Absolute, as GLib makes it (a relative path, from the current folder).
    return Owned(findInPath(name.c_str()));
}

std::vector<DesktopApplication> ApplicationsFor(const char* contentType) {
    const auto allForType = Find<List* (*)(const char*)>("g_app_info_get_all_for_type");
    const auto displayName = Find<const char* (*)(void*)>("g_app_info_get_display_name");
    const auto commandLine = Find<const char* (*)(void*)>("g_app_info_get_commandline");
    const auto icon = Find<void* (*)(void*)>("g_app_info_get_icon");
    const auto iconText = Find<char* (*)(void*)>("g_icon_to_string");
    const auto desktopType = Find<size_t (*)()>("g_desktop_app_info_get_type");
    const auto isA = Find<int (*)(void*, size_t)>("g_type_check_instance_is_a");
    const auto boolean = Find<int (*)(void*, const char*)>("g_desktop_app_info_get_boolean");
    const auto unref = Find<void (*)(void*)>("g_object_unref");
    const auto freeList = Find<void (*)(List*)>("g_list_free");
    std::vector<DesktopApplication> found;
    if (!allForType || !displayName || !commandLine || !icon || !iconText || !desktopType || !isA || !boolean ||
        !unref || !freeList)
        return found;
    List* all = allForType(contentType);
    for (List* link = all; link; link = link->next) {
        void* info = link->data;
        const char* line = commandLine(info);
        // Started by the open-with step without a terminal.
        const bool inTerminal = isA(info, desktopType()) && boolean(info, "Terminal");
        // An empty program marks an entry to leave out, whether for its missing line, its terminal
        // or its arguments.
        const std::string program = line && !inTerminal ? ProgramOfCommandLine(line, FindProgram) : std::string();
        const bool seen =
            std::any_of(found.begin(), found.end(), [&](const DesktopApplication& a) { return a.program == program; });
        if (!program.empty() && !seen) {
            const char* name = displayName(info);
            void* image = icon(info);
            found.push_back({name ? name : program, program, image ? Owned(iconText(image)) : std::string()});
        }
        // The caller owns a reference to each entry, and g_list_free releases only the links. The
        // name and the command line belong to the entry, so this comes after their last use.
        unref(info);
    }
    freeList(all);
    return found;
}
