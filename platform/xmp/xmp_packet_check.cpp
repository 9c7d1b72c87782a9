#include "platform/xmp/xmp_packet_check.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Expat gives a name in a namespace as its URI, this separator and the local
// name. The toolkit's separator, so that both split names alike.
constexpr char kSeparator = '@';
constexpr char kRdfRdf[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#@RDF";
constexpr char kRdfLi[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#@li";
constexpr char kRdfAbout[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#@about";
constexpr char kRdfDescription[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#@Description";

constexpr char kUnwritable[] = "a namespace or rdf:about holding <, &, \" or a tab or line break";
// Why the toolkit would not read a packet, where that can be told.
constexpr char kDoctype[] = "a DOCTYPE, which XMP does not allow";
constexpr char kUtf32[] = "text in UTF-32";
constexpr char kWrongEncoding[] = "an encoding declaration its bytes do not match";
constexpr char kUnknownEncoding[] = "an encoding other than UTF-8, UTF-16, ISO-8859-1 or US-ASCII";

// What the toolkit writes back unescaped must hold none of these.
bool Writable(const char* text) { return std::strpbrk(text, "<&\"\t\n\r") == nullptr; }

// Windows-1252 for the bytes 0x80 to 0x9F that are no UTF-8; the five it
// leaves undefined become a space, as does every control character.
constexpr uint16_t kWindows1252[32] = {0x20AC, 0x20,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x20,   0x017D, 0x20,
                                       0x20,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x20,   0x017E, 0x0178};

bool IsHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

uint32_t HexValue(uint8_t c) { return c <= '9' ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10); }

// The length of the UTF-8 sequence at p as the toolkit counts it (its lead
// byte's high bits, then that many continuation bytes); 0 when there is none.
size_t Utf8Length(const uint8_t* p, const uint8_t* end) {
    if ((*p & 0xC0) != 0xC0) return 0;
    size_t n = 2;
    for (auto b = uint8_t(*p << 2); b & 0x80; b = uint8_t(b << 1)) ++n;
    if (n > size_t(end - p)) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

// The length of a numeric reference at p that the toolkit replaces with a
// space: "&#x", one or two hex digits and ";", of any value but tab, line
// feed and carriage return. 0 for anything else.
size_t ReplacedReference(const uint8_t* p, const uint8_t* end) {
    if (end - p < 5 || std::memcmp(p, "&#x", 3) != 0) return 0;
    const uint8_t* q = p + 3;
    uint32_t value = 0;
    for (int digits = 0; digits < 2 && q < end && IsHexDigit(*q); ++digits, ++q) value = value * 16 + HexValue(*q);
    if (q == end || *q != ';' || q - p < 4) return 0;
    if (value == '\t' || value == '\n' || value == '\r') return 0;
    return size_t(q - p + 1);
}

// The first four bytes of UTF-32 text: a byte order mark, or a character
// below 0x100 in either order. No UTF-8 or UTF-16 text starts so.
bool LooksLikeUtf32(const uint8_t* p, size_t size) {
    if (size < 4) return false;
    const bool bigEndian = p[0] == 0 && p[1] == 0 && (p[2] == 0 ? p[3] != 0 : p[2] == 0xFE && p[3] == 0xFF);
    const bool littleEndian = p[2] == 0 && p[3] == 0 && (p[1] == 0 ? p[0] != 0 : p[0] == 0xFF && p[1] == 0xFE);
    return bigEndian || littleEndian;
}

std::string Bytes(size_t n) {
    return n % (1 << 20) == 0 ? std::to_string(n >> 20) + " MiB" : std::to_string(n) + " bytes";
}

class Check {
public:
    Check(const XmpPacketLimits& limits, XmpPacketCheck& result)
        : mLimits(limits), mResult(result), mParser(XML_ParserCreateNS(nullptr, kSeparator), XML_ParserFree) {}

    void Run(const uint8_t* p, size_t size) {
        if (!mParser) return Stop("no memory to check it");
        if (LooksLikeUtf32(p, size)) return NotWellFormed(kUtf32);
        XML_SetUserData(mParser.get(), this);
        XML_SetElementHandler(mParser.get(), StartElement, EndElement);
        XML_SetCharacterDataHandler(mParser.get(), Text);
        XML_SetProcessingInstructionHandler(mParser.get(), Instruction);
        XML_SetStartNamespaceDeclHandler(mParser.get(), StartNamespace);
        XML_SetStartDoctypeDeclHandler(mParser.get(), StartDoctype);
        // UTF-8 unless the first bytes say UTF-16 or UTF-32, which go to
        // expat as they are.
        if (size < 2 || p[0] == 0xEF || (p[0] != 0 && p[0] < 0x80 && p[1] != 0)) {
            FeedUtf8(p, size);
            Feed(reinterpret_cast<const uint8_t*>(" "), 1, true);
        } else {
            Feed(p, size, true);
        }
    }

private:
    struct Level {
        bool rdfRoot;   // an rdf:RDF element
        bool topLevel;  // directly under one: its properties count with the others there
        uint32_t properties = 0;
    };

    void Feed(const uint8_t* p, size_t n, bool last = false) {
        if (mResult.verdict != XmpPacketVerdict::kFits || (n == 0 && !last)) return;
        if (XML_Parse(mParser.get(), reinterpret_cast<const char*>(p), int(n), last) == XML_STATUS_OK ||
            mResult.verdict != XmpPacketVerdict::kFits)
            return;
        const XML_Error error = XML_GetErrorCode(mParser.get());
        NotWellFormed(error == XML_ERROR_INCORRECT_ENCODING ? kWrongEncoding
                      : error == XML_ERROR_UNKNOWN_ENCODING ? kUnknownEncoding
                                                            : "");
    }

    void NotWellFormed(const char* why) {
        mResult.verdict = XmpPacketVerdict::kNotWellFormed;
        mResult.reason = why;
    }

    void FeedCodePoint(uint32_t c) {
        uint8_t u[3];
        size_t n = 0;
        if (c < 0x80) {
            u[n++] = uint8_t(c);
        } else if (c < 0x800) {
            u[n++] = uint8_t(0xC0 | c >> 6);
            u[n++] = uint8_t(0x80 | (c & 0x3F));
        } else {
            u[n++] = uint8_t(0xE0 | c >> 12);
            u[n++] = uint8_t(0x80 | (c >> 6 & 0x3F));
            u[n++] = uint8_t(0x80 | (c & 0x3F));
        }
        Feed(u, n);
    }

    // Spans the toolkit passes on as they are go to expat whole; a
    // replaced byte or reference goes as its replacement.
    void FeedUtf8(const uint8_t* p, size_t size) {
        const uint8_t* const end = p + size;
        const uint8_t* span = p;
        const uint8_t* q = p;
        while (q < end && mResult.verdict == XmpPacketVerdict::kFits) {
            const uint8_t b = *q;
            size_t n = 0;
            if ((b >= 0x20 && b < 0x7F && b != '&') || b == '\t' || b == '\n' || b == '\r') {
                ++q;
            } else if (b >= 0x80 && (n = Utf8Length(q, end)) != 0) {
                q += n;
            } else if (b == '&' && (n = ReplacedReference(q, end)) == 0) {
                ++q;
            } else {
                Feed(span, size_t(q - span));
                FeedCodePoint(b >= 0xA0 ? b : b >= 0x80 ? kWindows1252[b - 0x80] : ' ');
                span = q += n ? n : 1;
            }
        }
        Feed(span, size_t(end - span));
    }

    void Stop(const std::string& why) {
        if (mResult.verdict == XmpPacketVerdict::kFits) {
            mResult.verdict = XmpPacketVerdict::kRefused;
            mResult.reason = why;
        }
        if (mParser) XML_StopParser(mParser.get(), XML_FALSE);
    }

    bool Count(uint32_t& counter, uint32_t n, uint32_t limit, const char* what) {
        counter += n;
        if (counter <= limit) return true;
        Stop("more than " + std::to_string(limit) + " " + what);
        return false;
    }

    bool CountProperties(Level& level, uint32_t n) {
        if (level.topLevel) return Count(mTopLevel, n, mLimits.topLevel, "properties at the top level");
        return Count(level.properties, n, mLimits.properties, "properties in one element");
    }

    bool CountTextBreaks(const char* text, size_t n, uint32_t pieces) {
        for (size_t i = 0; i < n; ++i) {
            const char ch = text[i];
            pieces += ch == '\t' || ch == '\n' || ch == '\r' || ch == '<' || ch == '>' || ch == '&';
        }
        return Count(mTextBreaks, pieces, mLimits.textBreaks, "line breaks, tabs and markup characters in its text");
    }

    static Check& Of(void* user) { return *static_cast<Check*>(user); }

    static void StartElement(void* user, const char* name, const char** attributes) {
        Check& c = Of(user);
        if (c.mResult.verdict != XmpPacketVerdict::kFits) return;
        if (c.mLevels.size() >= c.mLimits.depth) {
            c.Stop("elements nested deeper than " + std::to_string(c.mLimits.depth));
            return;
        }
        uint32_t count = 0;
        for (; attributes[2 * count]; ++count) {
            const char* attribute = attributes[2 * count];
            const char* value = attributes[2 * count + 1];
            if (!c.CountTextBreaks(value, std::strlen(value), 0)) return;
            // The toolkit takes a bare "about" of an rdf:Description for
            // rdf:about.
            const bool about = std::strcmp(attribute, kRdfAbout) == 0 ||
                               (std::strcmp(attribute, "about") == 0 && std::strcmp(name, kRdfDescription) == 0);
            if (about && !Writable(value)) return c.Stop(kUnwritable);
        }
        if (!c.Count(c.mNodes, 1 + count, c.mLimits.nodes, "elements and attributes")) return;
        // The nodes under an rdf:RDF are no properties; list items are
        // found by their place, not looked up among their siblings.
        bool topLevel = false;
        if (!c.mLevels.empty()) {
            Level& parent = c.mLevels.back();
            topLevel = parent.rdfRoot;
            if (!topLevel && std::strcmp(name, kRdfLi) != 0 && !c.CountProperties(parent, 1)) return;
        }
        c.mLevels.push_back(Level{std::strcmp(name, kRdfRdf) == 0, topLevel});
        c.CountProperties(c.mLevels.back(), count);
    }

    static void EndElement(void* user, const char*) {
        Check& c = Of(user);
        if (!c.mLevels.empty()) c.mLevels.pop_back();
    }

    static void Text(void* user, const char* text, int n) {
        Check& c = Of(user);
        if (c.mResult.verdict == XmpPacketVerdict::kFits) c.CountTextBreaks(text, size_t(n), 1);
    }

    static void Instruction(void* user, const char*, const char*) { Text(user, "", 0); }

    static void StartNamespace(void* user, const char*, const char* uri) {
        Check& c = Of(user);
        if (c.mResult.verdict != XmpPacketVerdict::kFits ||
            !c.Count(c.mNodes, 1, c.mLimits.nodes, "elements and attributes") || !uri)
            return;
        if (!Writable(uri)) return c.Stop(kUnwritable);
        std::vector<std::string>& declared = c.mResult.namespaces;
        for (const std::string& known : declared)
            if (known == uri) return;
        if (declared.size() >= c.mLimits.namespaces) {
            c.Stop("more than " + std::to_string(c.mLimits.namespaces) + " namespaces");
            return;
        }
        declared.emplace_back(uri);
    }

    // The toolkit refuses any DOCTYPE, and with it every entity of one: the
    // check stops before expat reads a declaration.
    static void StartDoctype(void* user, const char*, const char*, const char*, int) {
        Check& c = Of(user);
        if (c.mResult.verdict == XmpPacketVerdict::kFits) c.NotWellFormed(kDoctype);
        XML_StopParser(c.mParser.get(), XML_FALSE);
    }

    const XmpPacketLimits& mLimits;
    XmpPacketCheck& mResult;
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> mParser;
    std::vector<Level> mLevels;
    uint32_t mNodes = 0;
    uint32_t mTopLevel = 0;
    uint32_t mTextBreaks = 0;
};

}  // namespace

XmpPacketCheck CheckXmpPacket(const char* data, size_t size, const XmpPacketLimits& limits) {
    XmpPacketCheck result;
    if (size > limits.bytes || size > size_t(INT_MAX)) {
        result.verdict = XmpPacketVerdict::kRefused;
        result.reason = "larger than " + Bytes(limits.bytes);
    } else if (size > 0) {
        Check(limits, result).Run(reinterpret_cast<const uint8_t*>(data), size);
    }
    return result;
}
