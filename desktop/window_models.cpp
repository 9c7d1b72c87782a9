#include "desktop/window_models.h"

#include <dlfcn.h>

#include <wx/filename.h>

#include <algorithm>

#include "app/app_delegate.h"

bool IsRawFileName(const wxString& name) {
    const wxString ext = wxFileName(name).GetExt().Lower();
    return ext == "cr2" || ext == "cr3";
}

std::vector<wxString> OpenedOfDrop(const std::vector<wxString>& names,
                                   const std::function<bool(const wxString&)>& isFolder) {
    std::vector<wxString> opened;
    for (const wxString& name : names)
        if (IsRawFileName(name) || isFolder(name)) opened.push_back(name);
    return opened;
}

AlertSheet RefusalAlert(const std::vector<std::string>& refused) {
    // A short alert; the log has every line.
    constexpr size_t kShown = 12;
    std::string message;
    for (size_t i = 0; i < refused.size() && i < kShown; ++i) message += (i ? "\n" : "") + refused[i];
    if (refused.size() > kShown)
        message += "\n... and " + std::to_string(refused.size() - kShown) + " more; the log lists them all.";
    const std::string title = refused.size() == 1
                                  ? "One file or folder was not opened."
                                  : std::to_string(refused.size()) + " files or folders were not opened.";
    return {title, message, {"OK"}, 0};
}

std::vector<wxString> WrapText(const wxString& text, int width, const std::function<int(const wxString&)>& measure) {
    std::vector<wxString> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        wxString rest = text.substr(start, end == wxString::npos ? wxString::npos : end - start);
        do {
            // The longest start of the rest that fits: measured a few times
            // a line, not once a character.
            size_t fits = 1, over = rest.length() + 1;
            while (fits + 1 < over) {
                const size_t middle = (fits + over) / 2;
                (measure(rest.substr(0, middle)) <= width ? fits : over) = middle;
            }
            size_t cut = std::min(fits, rest.length()), skip = 0;
            if (cut < rest.length()) {
                // The later of the last space that fits (dropped) and the
                // last "/" that fits (kept on this line).
                const size_t space = rest.find_last_of(' ', cut), slash = rest.find_last_of('/', cut - 1);
                const size_t afterSpace = space == wxString::npos ? 0 : space;
                const size_t afterSlash = slash == wxString::npos ? 0 : slash + 1;
                if (afterSpace > 0 && afterSpace >= afterSlash) {
                    cut = afterSpace;
                    skip = 1;
                } else if (afterSlash > 1) {
                    cut = afterSlash;
                }
            }
            lines.push_back(rest.substr(0, cut));
            rest = rest.substr(cut + skip);
        } while (!rest.empty());
        if (end == wxString::npos) break;
        start = end + 1;
    }
    return lines;
}

namespace {
constexpr wchar_t kLeftToRightMark = 0x200E, kLeftToRightIsolate = 0x2066, kPopIsolate = 0x2069,
                  kZeroWidthSpace = 0x200B;

// Letters written right to left, and the marks that turn text so.
bool TurnsRightToLeft(wxUniChar c) {
    const uint32_t u = c.GetValue();
    return (u >= 0x0590 && u <= 0x08FF) || (u >= 0xFB1D && u <= 0xFDFF) || (u >= 0xFE70 && u <= 0xFEFF) ||
           (u >= 0x10800 && u <= 0x10FFF) || (u >= 0x1E800 && u <= 0x1EFFF) || u == 0x200F || u == 0x202B ||
           u == 0x202E || u == 0x2067 || u == 0x2068;
}

bool HoldsRightToLeft(const wxString& text) {
    return std::any_of(text.begin(), text.end(), [](wxUniChar c) { return TurnsRightToLeft(c); });
}

bool IsSpace(wxUniChar c) { return c == ' ' || c == '\t'; }

// Pango's facts about the place before a character, its bit fields as
// laid out in one word.
struct PangoLogAttr {
    unsigned bits;
};
constexpr unsigned kCursorPosition = 1u << 4;

// A virama that joins the consonants either side into one conjunct
// (Devanagari, Bengali, Gujarati, Oriya, Telugu, Malayalam): the toolkit's
// segmentation, older than the rule that keeps a conjunct whole, would
// part them there.
bool LinksConsonants(wxUniChar c) {
    const uint32_t u = c.GetValue();
    return u == 0x094D || u == 0x09CD || u == 0x0ACD || u == 0x0B4D || u == 0x0C4D || u == 0x0D4D;
}

// Where each character of `text` starts a grapheme cluster (a base with its
// marks, a letter with its joined vowel signs, an emoji with its modifiers),
// as the toolkit that draws the text segments it. None where the toolkit's
// text library cannot be had.
std::vector<bool> ClusterStarts(const wxString& text) {
    using LogAttrs = void (*)(const char*, int, int, void*, PangoLogAttr*, int);
    using Language = void* (*)();
    // Loaded already with the toolkit; kept for the process's life.
    static void* const pango = dlopen("libpango-1.0.so.0", RTLD_LAZY);
    static const auto logAttrs = pango ? reinterpret_cast<LogAttrs>(dlsym(pango, "pango_get_log_attrs")) : nullptr;
    static const auto language =
        pango ? reinterpret_cast<Language>(dlsym(pango, "pango_language_get_default")) : nullptr;
    std::vector<bool> starts(text.length(), false);
    if (!logAttrs || !language || text.empty()) return starts;
    const wxScopedCharBuffer utf8 = text.utf8_str();
    std::vector<PangoLogAttr> attrs(text.length() + 1);
    logAttrs(utf8.data(), static_cast<int>(utf8.length()), -1, language(), attrs.data(),
             static_cast<int>(attrs.size()));
    for (size_t i = 0; i < text.length(); ++i)
        starts[i] = (attrs[i].bits & kCursorPosition) && !(i > 0 && LinksConsonants(text[i - 1]));
    return starts;
}

// Where a zero-width space goes before a character of `line`: into each
// name (between spaces and "/") wider than `width`, before each of its
// grapheme clusters but the first, and before the name itself after a
// "/"; a name beside it keeps whole.
std::vector<bool> BreaksOf(const wxString& line, int width, const std::function<int(const wxString&)>& measure) {
    std::vector<bool> before(line.length(), false), starts;
    size_t start = 0;
    for (size_t i = 0; i <= line.length(); ++i) {
        if (i < line.length() && !IsSpace(line[i]) && line[i] != '/') continue;
        if (i - start > 1 && measure(line.substr(start, i - start)) > width) {
            if (starts.empty()) starts = ClusterStarts(line);
            for (size_t k = start + 1; k < i; ++k) before[k] = starts[k];
            if (start > 0 && line[start - 1] == '/') before[start] = true;
        }
        start = i + 1;
    }
    return before;
}
}  // namespace

wxString ReadableText::own(size_t from, size_t to) const {
    wxString copied;
    for (size_t i = from; i < std::min(to, added.size()); ++i)
        if (!added[i]) copied += shown[i];
    return copied;
}

ReadableText ReadableNames(const wxString& text, int width, const std::function<int(const wxString&)>& measure) {
    ReadableText readable;
    const auto put = [&](wxUniChar c, bool added) {
        readable.shown += c;
        readable.added.push_back(added);
    };
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        const wxString line = text.substr(start, end == wxString::npos ? wxString::npos : end - start);
        const std::vector<bool> breaks = BreaksOf(line, width, measure);
        const bool turns = HoldsRightToLeft(line);
        if (turns) put(kLeftToRightMark, true);
        for (size_t from = 0;;) {
            const size_t slash = line.find('/', from);
            const size_t nameEnd = slash == wxString::npos ? line.length() : slash;
            const bool isolated = turns && HoldsRightToLeft(line.substr(from, nameEnd - from));
            for (size_t k = from; k < nameEnd; ++k) {
                if (breaks[k]) put(kZeroWidthSpace, true);
                if (isolated && k == from) put(kLeftToRightIsolate, true);
                put(line[k], false);
            }
            if (isolated) put(kPopIsolate, true);
            if (slash == wxString::npos) break;
            if (breaks[slash]) put(kZeroWidthSpace, true);
            put('/', false);
            from = slash + 1;
        }
        if (end == wxString::npos) break;
        put('\n', false);
        start = end + 1;
    }
    return readable;
}

std::string QueuedNotConvertedLine(uint64_t count) {
    return "Canceled: " + std::to_string(count) + (count == 1 ? " queued file was" : " queued files were") +
           " not converted.\n";
}

std::optional<BannerImage> BannerState::layout(bool appearanceIsDark) {
    if (appearanceIsDark == mDark) return std::nullopt;
    mDark = appearanceIsDark;
    return mDark ? BannerImage::kDark : BannerImage::kLight;
}

std::string WindowPositionText(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

std::optional<std::pair<int, int>> ParseWindowPosition(const std::string& text) {
    // The settings file is anyone's to edit: short decimal numbers only.
    constexpr long kLimit = 1000000;
    long values[2] = {0, 0};
    size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        if (i == 1) {
            if (at >= text.size() || text[at] != ',') return std::nullopt;
            ++at;
        }
        const bool negative = at < text.size() && text[at] == '-';
        if (negative) ++at;
        const size_t start = at;
        long value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 8)
            value = value * 10 + (text[at++] - '0');
        if (at == start || value > kLimit) return std::nullopt;
        values[i] = negative ? -value : value;
    }
    if (at != text.size()) return std::nullopt;
    return std::make_pair(static_cast<int>(values[0]), static_cast<int>(values[1]));
}

bool WindowTopOnDisplays(const WindowFrame& frame, const std::vector<WindowFrame>& displays) {
    // The strip a title bar would take, and enough of it to grab.
    constexpr int kStrip = 32, kGrab = 64;
    for (const WindowFrame& d : displays) {
        const int left = std::max(frame.x, d.x), right = std::min(frame.x + frame.width, d.x + d.width);
        const int top = std::max(frame.y, d.y), bottom = std::min(frame.y + kStrip, d.y + d.height);
        if (right - left >= std::min(kGrab, frame.width) && bottom > top) return true;
    }
    return false;
}

WindowFrame FitFrameInArea(const WindowFrame& frame, const WindowFrame& area) {
    WindowFrame fitted = frame;
    fitted.width = std::min(frame.width, area.width);
    fitted.height = std::min(frame.height, area.height);
    fitted.x = std::clamp(frame.x, area.x, area.x + area.width - fitted.width);
    fitted.y = std::clamp(frame.y, area.y, area.y + area.height - fitted.height);
    return fitted;
}

int SettingsTabToSelect(int64_t stored, int tabCount) {
    return stored >= 0 && stored < tabCount ? static_cast<int>(stored) : 0;
}

std::optional<ProgressTitle> ProgressTitleFor(const StatusDisplayState& state) {
    // Processing below 1 %: the Dock tile is left alone.
    if (state.cancelEnabled && state.indeterminate) return std::nullopt;
    if (state.cancelEnabled) {
        const std::string percent = std::to_string(state.percent) + "%";
        return ProgressTitle{std::string(kApplicationName) + " (" + percent + ")", percent};
    }
    // Idle or canceling: the Dock bar is hidden or transparent.
    return ProgressTitle{kApplicationName, ""};
}

const LauncherProgress& DockProgress::follow(const StatusDisplayState& state) {
    if (!state.cancelEnabled) {
        mShown = LauncherProgress();
        return mShown;
    }
    if (!state.indeterminate) {
        mShown.progressVisible = true;
        mShown.progress = state.percent / 100.0;
    }
    mShown.countVisible = state.filesLeft > 0;
    mShown.count = state.filesLeft;
    return mShown;
}

AlertSheet NoBrowserAlert(const std::string& address) {
    return {"No web browser is set up to open " + address + ".",
            "Set a default web browser for your desktop, or open the address in a browser yourself.",
            {"OK"},
            0};
}
