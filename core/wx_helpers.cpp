/*
 * Turns wxWidgets file names and text into plain bytes for POSIX calls and std::string; empty
 * input gives false or an empty string.
 */
#include "core/wx_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

bool FileNameExists(const wxFileName& file) {
    const wxString path = file.GetFullPath();
    if (path.empty()) return false;
    const wxScopedCharBuffer bytes = path.utf8_str();
    // access() checks against the process's real user ID, not its effective one.
    return bytes.length() > 0 && access(bytes.data(), R_OK) == 0;
}

bool FileNameIsPresent(const wxFileName& file) {
    const wxString path = file.GetFullPath();
    if (path.empty()) return false;
    const wxScopedCharBuffer bytes = path.utf8_str();
    struct stat info;
    return bytes.length() > 0 && stat(bytes.data(), &info) == 0;
}

std::string WxStringToStdString(const wxString& text, const wxMBConv& converter) {
    if (text.empty()) return std::string();
    const wxScopedCharBuffer bytes = text.mb_str(converter);
    if (!bytes.data() || bytes.length() == 0) return std::string();
    // Passing the length keeps zero bytes inside the result, which a UTF-16 converter produces for
    // plain letters.
    return std::string(bytes.data(), bytes.length());
}
