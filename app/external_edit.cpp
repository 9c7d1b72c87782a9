#include "app/external_edit.h"

#include <wx/filename.h>

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "platform/os/shown_name.h"

namespace {
constexpr char kEditMarker[] = "-ZandrithEdit";
const char* const kRawExtensions[] = {"cr2", "CR2", "cr3", "CR3"};

bool IsRegularFile(const wxString& path) {
    struct stat info;
    return stat(path.utf8_str().data(), &info) == 0 && S_ISREG(info.st_mode);
}

wxString InFolder(const wxString& folder, const wxString& name) {
    return folder.empty() ? name : (folder == "/" ? folder + name : folder + "/" + name);
}

wxString LexicallyNormal(const wxString& path) {
    return wxString::FromUTF8(std::filesystem::path(path.utf8_string()).lexically_normal().string());
}

// The part of `name` before `separator`; first occurrences are searched
// from the second character on.
void AddBefore(std::vector<wxString>& bases, const wxString& name, const wxString& separator, bool last) {
    const size_t at = last ? name.rfind(separator) : name.find(separator, 1);
    if (at != wxString::npos && at > 0) bases.push_back(name.substr(0, at));
}
}  // namespace

std::optional<wxString> FindExternalEditRawFile(const wxString& editPath) {
    const wxFileName edit(editPath);
    const wxString folder = edit.GetPath();
    const wxString name = edit.GetName();
    const size_t marker = name.find(kEditMarker);
    const wxString cut = marker == wxString::npos ? name : name.substr(0, marker);

    for (int pair = 0; pair < 2; ++pair) {
        for (int letterCase = 0; letterCase < 2; ++letterCase) {
            const wxString ext = kRawExtensions[pair * 2 + letterCase];
            const wxString asReceived = InFolder(folder, cut + "." + ext);
            for (const wxString& candidate :
                 {asReceived, LexicallyNormal(asReceived), InFolder(folder, name + "." + ext)})
                if (IsRegularFile(candidate)) return candidate;
        }
    }

    std::vector<wxString> bases;
    AddBefore(bases, name, kEditMarker, false);
    AddBefore(bases, name, "-", false);
    AddBefore(bases, name, "-", true);
    AddBefore(bases, name, "_", false);
    AddBefore(bases, name, "_", true);
    AddBefore(bases, name, "--", false);
    AddBefore(bases, name, "__", false);
    AddBefore(bases, name, " -", false);
    const size_t lastGap = name.find_last_of("- ");
    if (lastGap != wxString::npos && lastGap > 0) bases.push_back(name.substr(0, lastGap));
    AddBefore(bases, name, " (", false);
    for (const wxString& base : bases)
        for (const char* ext : kRawExtensions) {
            const wxString candidate = InFolder(folder, base + "." + ext);
            if (IsRegularFile(candidate)) return candidate;
        }
    return std::nullopt;
}

bool ExternalEditQueuesAtOnce(const wxString& editPath, const wxString& rawPath) {
    const wxFileName edit(editPath), raw(rawPath);
    return edit.GetExt().CmpNoCase("dng") == 0 && edit.GetName() == raw.GetName() + kEditMarker &&
           LexicallyNormal(edit.GetPath()) == LexicallyNormal(raw.GetPath());
}

AlertSheet ExternalEditQuestion(const wxString& rawPath, const wxString& editPath) {
    AlertSheet alert;
    alert.title = "Overwrite External Edit Image";
    alert.message =
        "An associated CR2 was found for this TIFF image. Do you want to process the CR2 and overwrite this TIFF with "
        "the converted DNG?\n\nRaw file: " +
        ShownName(rawPath.utf8_string()) + "\nEdit file: " + ShownName(editPath.utf8_string());
    alert.buttons = {"Yes", "No"};
    alert.style = 1;
    return alert;
}

AlertSheet ExternalEditNotFoundAlert(const wxString& editPath) {
    return {"File Open Error",
            "Unable to find an associated CR2 file for external edit TIFF image.\n\nEdit file: " +
                ShownName(editPath.utf8_string()),
            {"OK"},
            0};
}

std::string ExternalEditDeclinedNotice(const wxString& editPath) {
    return ShownName(editPath.utf8_string()) + ": not converted; the edit file is left as it was";
}
