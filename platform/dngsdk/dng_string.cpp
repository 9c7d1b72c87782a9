#include "platform/dngsdk/dng_string.h"

namespace {

// Length of the valid UTF-8 sequence at s, 0 when there is none.
size_t ValidSequence(const unsigned char* s, size_t left) {
    const unsigned char c = s[0];
    size_t n;
    uint32 cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

void dng_string::Set_ASCII(const char* s) { Set_UTF8(s); }

void dng_string::Set_UTF8(const char* s) {
    fText.clear();
    if (!s) return;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    size_t left = std::char_traits<char>::length(s);
    while (left) {
        const size_t n = ValidSequence(p, left);
        if (n) {
            fText.append(reinterpret_cast<const char*>(p), n);
            p += n;
            left -= n;
        } else {
            fText.push_back(char(0xC0 | (*p >> 6)));
            fText.push_back(char(0x80 | (*p & 0x3F)));
            ++p;
            --left;
        }
    }
}

bool dng_string::IsASCII() const {
    for (unsigned char c : fText)
        if (c >= 0x80) return false;
    return true;
}
