/*
 * Carries out the optional steps on a DNG that has already been saved. Each step runs in its own
 * Attempt, so an exception ends that step and the next one still starts. A step acts only when its
 * option is set and the platform supplies the function for it. The order matters: the immutable
 * flag follows the tags and the modification time, since Linux refuses such changes to an
 * immutable file.
 */
#include "app/post_save.h"

#include <wx/filename.h>

#include <string>

namespace {
bool IsBlank(wxUniChar c) {
    const wxUniChar::value_type v = c.GetValue();
    // White space and line breaks, the Unicode ones included.
    return v == ' ' || v == '\t' || v == '\n' || v == '\r' || v == 0x0b || v == 0x0c || v == 0x85 || v == 0xa0 ||
           v == 0x1680 || (v >= 0x2000 && v <= 0x200a) || v == 0x2028 || v == 0x2029 || v == 0x202f || v == 0x205f ||
           v == 0x3000;
}

// In a string of blanks alone `begin` reaches `end`, the second loop does not run, and the result
// is empty.
wxString Trimmed(const wxString& s) {
    size_t begin = 0, end = s.length();
    while (begin < end && IsBlank(s[begin])) ++begin;
    while (end > begin && IsBlank(s[end - 1])) --end;
    return s.Mid(begin, end - begin);
}

// Paths and tags reach the file system as UTF-8.
std::string Utf8(const wxString& s) {
    const wxScopedCharBuffer bytes = s.utf8_str();
    return bytes.data() ? std::string(bytes.data(), bytes.length()) : std::string();
}

// Calls the step at once and reports nothing back, so a caller cannot tell a failed step from a
// skipped one.
template <class Step>
void Attempt(Step&& step) {
    try {
        step();
    } catch (...) {
        // A failing post-save step is ignored; the job has succeeded.
    }
}
}  // namespace

std::vector<wxString> SplitKeywordTags(const wxString& keywords) {
    std::vector<wxString> tags;
    size_t start = 0;
    // With <= the piece after a final comma is looked at too. "a, b,," yields "a", " b" and two
    // empty pieces, so two tags remain.
    while (start <= keywords.length()) {
        size_t comma = keywords.find(',', start);
        if (comma == wxString::npos) comma = keywords.length();
        wxString piece = Trimmed(keywords.Mid(start, comma - start));
        if (!piece.empty()) tags.push_back(piece);
        // When no comma was left this is one past the length, which ends the loop.
        start = comma + 1;
    }
    return tags;
}

void ApplyPostSaveSteps(const wxString& writtenPath, const wxString& inputPath,
                        const ZandrithConversionOptionsObject& options, bool isExternalEdit,
                        const WorkerPlatform& platform) {
    const std::string written = Utf8(writtenPath);

    Attempt([&] {
        // A return inside a step leaves that step only, not the whole function.
        if (!options.mAppendXmpKeywords || options.mKeywords.empty()) return;
        std::vector<std::string> tags;
        for (const wxString& tag : SplitKeywordTags(options.mKeywords)) tags.push_back(Utf8(tag));
        // Keywords made up of commas and blanks give no tags, and the platform is then not called.
        if (!tags.empty() && platform.setFileTags) platform.setFileTags(written, tags);
    });

    Attempt([&] {
        // An external edit would take the creation date only, which Linux
        // cannot set.
        if (!options.mPreserveOriginalFileDate || isExternalEdit) return;
        if (platform.copyModificationTime) platform.copyModificationTime(Utf8(inputPath), written);
    });

    Attempt([&] {
        if (options.mLockOutputFile && platform.setImmutableFlag) platform.setImmutableFlag(written, true);
    });

    Attempt([&] {
        if (!options.mOpenWithApp || !platform.openFileWithApplication) return;
        // The program gets a full path, so it does not depend on sharing this process's working
        // directory.
        wxFileName absolute(writtenPath);
        absolute.MakeAbsolute();
        platform.openFileWithApplication(Utf8(options.mOpenWithAppPath), Utf8(absolute.GetFullPath()));
    });
}
