#include "platform/os/shown_name.h"

#include <cstdint>

namespace {
// The length of the well-formed UTF-8 sequence at `at`, or 0; its
// character in `code`.
size_t Utf8Length(std::string_view s, size_t at, uint32_t& code) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b = byte(at);
    size_t length = 0;
    code = b;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        code = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        code = b & 0x07;
    } else {
        return 0;
    }
    if (at + length > s.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Characters that reorder the text around them (the bidirectional marks,
// embeddings, overrides and isolates) or end a line to some readers: a name
// with one could show as another, or split its line.
bool Reorders(uint32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

void AppendHex(std::string& out, uint8_t b) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
}
}  // namespace

std::string ShownName(std::string_view bytes) {
    // An empty name would leave a line that starts with its colon.
    if (bytes.empty()) return "\"\"";
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        const uint8_t b = static_cast<uint8_t>(bytes[at]);
        uint32_t code = 0;
        const size_t length = Utf8Length(bytes, at, code);
        if (length == 0) {
            AppendHex(out, b);
            ++at;
            continue;
        }
        if (length == 1) {
            switch (b) {
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\v': out += "\\v"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (b < 0x20 || b == 0x7F)
                        AppendHex(out, b);
                    else
                        out += static_cast<char>(b);
            }
            ++at;
            continue;
        }
        // U+0080 to U+009F: the C1 controls, which some terminals obey.
        if (code < 0xA0 || Reorders(code)) {
            for (size_t i = 0; i < length; ++i) AppendHex(out, static_cast<uint8_t>(bytes[at + i]));
        } else {
            out.append(bytes.substr(at, length));
        }
        at += length;
    }
    return out;
}
