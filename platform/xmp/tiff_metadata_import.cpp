/*
 * Turns the tags of a TIFF stream into XMP properties. ImportTiffMetadata has TiffReader check the
 * header and load the first directory, then follows two pointer tags to the Exif and GPS
 * directories. It parses an embedded XMP packet into the meta object first and lets Importer write
 * the tags over it, so a readable tag wins over the packet. Directories record just where values
 * lie; their bytes are fetched when a property is built, in the byte order the header set. A
 * missing or mistyped tag leaves whatever the packet said.
 */
#include "platform/xmp/tiff_metadata_import.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/xmp/xmp_packet_check.h"

namespace {

// No metadata value of a raw file comes near this; a larger one is damage.
constexpr uint64_t kMaxValueBytes = uint64_t(64) << 20;
// ISO speeds of one shot: the Exif tag allows several, cameras write one.
constexpr size_t kMaxIsoItems = 16;

// These are the type numbers stored in the file, compared directly with an entry's raw 16-bit
// type, so they can't be renumbered.
enum TiffType : uint16_t {
    kByte = 1,
    kAscii = 2,
    kShort = 3,
    kLong = 4,
    kRational = 5,
    kSByte = 6,
    kUndefined = 7,
    kSShort = 8,
    kSLong = 9,
    kSRational = 10,
    kFloat = 11,
    kDouble = 12,
    kIfd = 13,
};

// Zero marks an unknown type. ReadDirectory drops such entries, because without a unit size
// neither the value's length nor its place can be worked out.
uint32_t TypeSize(uint16_t type) {
    switch (type) {
        case kByte:
        case kAscii:
        case kSByte:
        case kUndefined: return 1;
        case kShort:
        case kSShort: return 2;
        case kLong:
        case kSLong:
        case kFloat:
        case kIfd: return 4;
        case kRational:
        case kSRational:
        case kDouble: return 8;
        default: return 0;
    }
}

// Locates a value without holding its bytes. Count and size are the file's own claims, not checked
// against the stream until Value reads them; helpers that need a few items copy the entry and
// shrink both first.
struct Entry {
    uint16_t type;
    uint32_t count;
    uint64_t size;  // bytes of the value
    uint64_t at;    // stream offset of the value
};

using Directory = std::map<uint16_t, Entry>;

// Bounds-checked access to the stream. ReadHeader has to come first, since it sets the byte order
// that U16 and U32 use for everything read later.
class TiffReader {
public:
    // A negative length counts as 0. Otherwise its unsigned form in the bounds checks would be
    // enormous and let any offset through.
    explicit TiffReader(XMP_IO& io) : mIO(io), mLength(std::max<int64_t>(io.Length(), 0)) {}

    // The first directory's offset; false when the stream is no TIFF.
    bool ReadHeader(uint64_t& ifd0) {
        std::string h;
        if (!Bytes(0, 8, h)) return false;
        if (h[0] == 'I' && h[1] == 'I')
            mBigEndian = false;
        else if (h[0] == 'M' && h[1] == 'M')
            mBigEndian = true;
        else
            return false;
        const auto* p = reinterpret_cast<const uint8_t*>(h.data());
        // The magic number is read in the order just chosen, so it also confirms the mark: bytes
        // 2A 00 give 42 after "II" but 10752 after "MM".
        if (U16(p + 2) != 42) return false;
        ifd0 = U32(p + 4);
        return true;
    }

    // The entries of the directory at offset; nullopt when it lies outside
    // the stream. A table that runs past the end keeps the entries inside.
    std::optional<Directory> ReadDirectory(uint64_t offset) {
        std::string raw;
        // An offset below 8 would lie inside the header, which also rules out a zero pointer.
        if (offset < 8 || !Bytes(offset, 2, raw)) return std::nullopt;
        // The two count bytes were just read, so this subtraction can't wrap. In a 100-byte stream
        // with the directory at 8, (100 - 10) / 12 leaves room for 7 entries, and a claimed 20 is
        // cut to 7.
        const uint64_t room = (uint64_t(mLength) - offset - 2) / 12;
        const uint64_t n = std::min<uint64_t>(U16(reinterpret_cast<const uint8_t*>(raw.data())), room);
        Directory d;
        if (n == 0 || !Bytes(offset + 2, n * 12, raw)) return d;
        for (uint64_t i = 0; i < n; ++i) {
            const auto* e = reinterpret_cast<const uint8_t*>(raw.data()) + i * 12;
            const uint16_t tag = U16(e), type = U16(e + 2);
            const uint32_t count = U32(e + 4), unit = TypeSize(type);
            // The first usable entry of a tag wins. One with an unknown type is skipped before it
            // is stored, so it doesn't block a later entry of the same tag.
            if (unit == 0 || d.count(tag)) continue;
            // Widened before multiplying: a 32-bit count times 8 can exceed 32 bits, and a wrapped
            // size would pass for a small value.
            const uint64_t size = uint64_t(count) * unit;
            // A value of up to four bytes sits in the entry itself, 8 bytes in; a longer one is
            // found through the offset stored there. For entry 2 of a directory at 8 the inline
            // place is 8 + 2 + 24 + 8 = 42.
            const uint64_t at = size <= 4 ? offset + 2 + i * 12 + 8 : U32(e + 8);
            d.emplace(tag, Entry{type, count, size, at});
        }
        return d;
    }

    // The value's bytes; false when they lie outside the stream or are absurdly many.
    bool Value(const Entry& e, std::string& out) { return e.size <= kMaxValueBytes && Bytes(e.at, e.size, out); }

    // Putting the number together from single bytes works at any alignment and on a host of either
    // byte order.
    uint16_t U16(const uint8_t* p) const {
        return mBigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    }
    uint32_t U32(const uint8_t* p) const {
        return mBigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                          : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    bool BigEndian() const { return mBigEndian; }

private:
    bool Bytes(uint64_t offset, uint64_t n, std::string& out) {
        // The room left is found by subtracting, after the offset has been checked, so a huge n
        // can't wrap a sum and slip past the test.
        if (offset > uint64_t(mLength) || n > uint64_t(mLength) - offset) return false;
        out.assign(n, '\0');
        if (n == 0) return true;
        mIO.Seek(int64_t(offset), XMP_IO::kSeekFromStart);
        uint64_t done = 0;
        // A read may deliver less than was asked, so pieces are gathered until n bytes are there.
        // A read of 0 bytes ends the loop as a failure, which also keeps it from spinning forever.
        while (done < n) {
            // Read takes a 32-bit count, so one request is capped at 1 GiB.
            const uint32_t want = uint32_t(std::min<uint64_t>(n - done, uint64_t(1) << 30));
            const uint32_t got = mIO.Read(out.data() + done, want);
            if (got == 0) return false;
            done += got;
        }
        return true;
    }

    XMP_IO& mIO;
    int64_t mLength;
    bool mBigEndian = false;
};

// ------------------------------------------------------------------- text

bool IsUtf8(const std::string& s) {
    // A strict check, because CleanText uses the answer to choose between keeping the bytes and
    // converting them from Latin-1. Plain ASCII and the empty string pass.
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 are left out because they could only start overlong forms of ASCII; lead bytes
        // above F4 would go past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else
            return false;
        // The index of the sequence's last byte must exist, so text cut in the middle of a
        // character fails here before anything is read past the end.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = cp << 6 | (t & 0x3F);
        }
        // The bytes E0 80 80 decode to 0, which is below 0x800 and therefore overlong. Two-byte
        // forms need no such test, since a lead of C2 already gives at least 0x80.
        const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
        if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += extra + 1;
    }
    return true;
}

// The caller must not pass surrogates, as they would be encoded without complaint. U+00E9 becomes
// C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Up to the first NUL, trailing blanks dropped; text that is not UTF-8 is
// taken as Latin-1. Empty when nothing but blanks remains.
std::string CleanText(const std::string& raw) {
    // Without a NUL, find gives npos and substr keeps the whole string, so an unterminated value
    // is fine.
    std::string s = raw.substr(0, raw.find('\0'));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
    if (s.find_first_not_of(" \t\r\n") == std::string::npos) return std::string();
    if (IsUtf8(s)) return s;
    std::string latin;
    // A Latin-1 byte is its own code point. The cast to unsigned matters: a negative char would
    // widen to a huge number instead of 0x80 to 0xFF.
    for (char c : s) AppendUtf8(latin, static_cast<unsigned char>(c));
    return latin;
}

// The fraction is kept as stored, neither divided nor reduced: 10/600 stays "10/600", so no
// precision is lost.
std::string RationalText(uint32_t n, uint32_t d) { return std::to_string(n) + "/" + std::to_string(d); }
std::string SRationalText(int32_t n, int32_t d) { return std::to_string(n) + "/" + std::to_string(d); }

// Reads exactly n decimal digits, with no sign or blank accepted. On failure v may hold a partial
// number, so it counts only when the result is true.
bool Digits(const std::string& s, size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

// "YYYY:MM:DD HH:MM:SS" with its sub-seconds and "+HH:MM" zone as ISO 8601;
// empty when the date is blank, zero or malformed.
std::string IsoDate(const std::string& dateTime, const std::string& subSec, const std::string& offset) {
    const std::string d = CleanText(dateTime);
    int y, mo, da, h, mi, se;
    // The length test comes first and makes the fixed positions below it valid to index. Text
    // after the 19th character is ignored.
    if (d.size() < 19 || !Digits(d, 0, 4, y) || d[4] != ':' || !Digits(d, 5, 2, mo) || d[7] != ':' ||
        !Digits(d, 8, 2, da) || (d[10] != ' ' && d[10] != 'T') || !Digits(d, 11, 2, h) || d[13] != ':' ||
        !Digits(d, 14, 2, mi) || d[16] != ':' || !Digits(d, 17, 2, se))
        return std::string();
    // An all-zero date has the right shape and falls out here on its month. Second 60 is let
    // through for leap seconds.
    if (mo < 1 || mo > 12 || da < 1 || da > 31 || h > 23 || mi > 59 || se > 60) return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, da, h, mi, se);
    std::string iso = buf;
    std::string fraction = CleanText(subSec);
    while (!fraction.empty() && fraction.front() == ' ') fraction.erase(fraction.begin());
    // An unusable fraction is dropped while the date is kept; the same goes for the zone below.
    // "2021:03:04 05:06:07" with "25" and "+02:00" gives 2021-03-04T05:06:07.25+02:00.
    if (!fraction.empty() && fraction.size() <= 9 && fraction.find_first_not_of("0123456789") == std::string::npos)
        iso += "." + fraction;
    const std::string z = CleanText(offset);
    int zh, zm;
    if (z.size() == 6 && (z[0] == '+' || z[0] == '-') && Digits(z, 1, 2, zh) && z[3] == ':' && Digits(z, 4, 2, zm) &&
        zh <= 23 && zm <= 59)
        iso += z;
    return iso;
}

// ---------------------------------------------------------------- import

const char* const kTrue = "True";
const char* const kFalse = "False";

// Writes tags into the meta object. The helpers look a tag up, check its type, read its bytes
// through the reader and set the property inside Guard. It keeps references, so reader and meta
// must outlive it.
class Importer {
public:
    Importer(TiffReader& reader, SXMPMeta& meta) : r(reader), m(meta) {}

    // The Exif directory is passed along because the sub-seconds and the zone of the date in tag
    // 306 are looked up there.
    void Ifd0(const Directory& d0, const Directory& exif) {
        Text(d0, 271, kXmpNsTiff, "Make");
        Text(d0, 272, kXmpNsTiff, "Model");
        Integer(d0, 274, kXmpNsTiff, "Orientation");
        Rational(d0, 282, kXmpNsTiff, "XResolution");
        Rational(d0, 283, kXmpNsTiff, "YResolution");
        Integer(d0, 296, kXmpNsTiff, "ResolutionUnit");
        std::string s;
        if (TextOf(d0, 270, s))
            Guard([&] {
                // Deleting first clears any other language versions the packet brought, so the
                // tag's text ends up as the sole entry.
                m.DeleteProperty(kXmpNsDC, "description");
                m.SetLocalizedText(kXmpNsDC, "description", "", "x-default", s.c_str());
            });
        if (TextOf(d0, 315, s))
            Guard([&] {
                // Without the delete, the append would add this name after those from the packet.
                m.DeleteProperty(kXmpNsDC, "creator");
                m.AppendArrayItem(kXmpNsDC, "creator", kXmpArrayOrdered, s.c_str());
            });
        if (TextOf(d0, 33432, s))
            Guard([&] {
                m.DeleteProperty(kXmpNsDC, "rights");
                m.SetLocalizedText(kXmpNsDC, "rights", "", "x-default", s.c_str());
            });
        Text(d0, 305, kXmpNsXmp, "CreatorTool");
        Date(d0, 306, exif, 0x9290, 0x9010, {{kXmpNsXmp, "ModifyDate"}});
    }

    void Exif(const Directory& e) {
        // The flag picks the helper: Rational takes RATIONAL and SRATIONAL, Integer takes BYTE,
        // SHORT and LONG. A tag stored as another type is skipped, so a wrong flag here silently
        // loses the property.
        static const struct {
            uint16_t tag;
            const char* name;
            bool rational;
        } kPlain[] = {
            {0x829A, "ExposureTime", true},
            {0x829D, "FNumber", true},
            {0x8822, "ExposureProgram", false},
            {0x9201, "ShutterSpeedValue", true},
            {0x9202, "ApertureValue", true},
            {0x9204, "ExposureBiasValue", true},
            {0x9205, "MaxApertureValue", true},
            {0x9206, "SubjectDistance", true},
            {0x9207, "MeteringMode", false},
            {0x920A, "FocalLength", true},
            {0xA20E, "FocalPlaneXResolution", true},
            {0xA20F, "FocalPlaneYResolution", true},
            {0xA210, "FocalPlaneResolutionUnit", false},
            {0xA401, "CustomRendered", false},
            {0xA402, "ExposureMode", false},
            {0xA403, "WhiteBalance", false},
            {0xA405, "FocalLengthIn35mmFilm", false},
            {0xA406, "SceneCaptureType", false},
            {0xA001, "ColorSpace", false},
            {0x9102, "CompressedBitsPerPixel", true},
            {0xA002, "PixelXDimension", false},
            {0xA003, "PixelYDimension", false},
        };
        for (const auto& p : kPlain) {
            if (p.rational)
                Rational(e, p.tag, kXmpNsExif, p.name);
            else
                Integer(e, p.tag, kXmpNsExif, p.name);
        }
        VersionText(e, 0x9000, "ExifVersion");
        VersionText(e, 0xA000, "FlashpixVersion");
        Flash(e);
        UserComment(e);
        ComponentsConfiguration(e);
        CfaPattern(e);
        Iso(e);
        Integer(e, 0x8830, kXmpNsExifEX, "SensitivityType");
        Integer(e, 0x8832, kXmpNsExifEX, "RecommendedExposureIndex");
        Integer(e, 0x8833, kXmpNsExifEX, "ISOSpeed");
        Text(e, 0xA430, kXmpNsExifEX, "CameraOwnerName");
        Text(e, 0xA431, kXmpNsExifEX, "BodySerialNumber");
        Text(e, 0xA433, kXmpNsExifEX, "LensMake");
        Text(e, 0xA434, kXmpNsExifEX, "LensModel");
        Text(e, 0xA435, kXmpNsExifEX, "LensSerialNumber");
        LensSpecification(e);
        Date(e, 0x9003, e, 0x9291, 0x9011, {{kXmpNsExif, "DateTimeOriginal"}, {kXmpNsPhotoshop, "DateCreated"}});
        Date(e, 0x9004, e, 0x9292, 0x9012, {{kXmpNsXmp, "CreateDate"}});
    }

    void Gps(const Directory& g) {
        std::vector<uint32_t> v;
        if (Unsigned(g, 0, v, 4) && v.size() == 4 && Found(g, 0)->type == kByte) {
            const std::string version = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) +
                                        "." + std::to_string(v[3]);
            Set(kXmpNsExif, "GPSVersionID", version);
        }
        Coordinate(g, 1, 2, "NS", "GPSLatitude");
        Coordinate(g, 3, 4, "EW", "GPSLongitude");
        Integer(g, 5, kXmpNsExif, "GPSAltitudeRef");
        Rational(g, 6, kXmpNsExif, "GPSAltitude");
        TimeStamp(g);
        static const struct {
            uint16_t tag;
            const char* name;
            char form;  // t text, r rational, i integer
        } kPlain[] = {
            {8, "GPSSatellites", 't'},    {9, "GPSStatus", 't'},           {10, "GPSMeasureMode", 't'},
            {11, "GPSDOP", 'r'},          {12, "GPSSpeedRef", 't'},        {13, "GPSSpeed", 'r'},
            {14, "GPSTrackRef", 't'},     {15, "GPSTrack", 'r'},           {16, "GPSImgDirectionRef", 't'},
            {17, "GPSImgDirection", 'r'}, {18, "GPSMapDatum", 't'},        {23, "GPSDestBearingRef", 't'},
            {24, "GPSDestBearing", 'r'},  {25, "GPSDestDistanceRef", 't'}, {26, "GPSDestDistance", 'r'},
            {30, "GPSDifferential", 'i'},
        };
        for (const auto& p : kPlain) {
            if (p.form == 't')
                Text(g, p.tag, kXmpNsExif, p.name);
            else if (p.form == 'r')
                Rational(g, p.tag, kXmpNsExif, p.name);
            else
                Integer(g, p.tag, kXmpNsExif, p.name);
        }
        Coordinate(g, 19, 20, "NS", "GPSDestLatitude");
        Coordinate(g, 21, 22, "EW", "GPSDestLongitude");
    }

private:
    // One property's failure costs that property only.
    template <class F>
    void Guard(F f) {
        // Steps finished before the throw stay done, so a property that was deleted and then
        // failed to be set is left absent. Exceptions of other types pass through.
        try {
            f();
        } catch (const XMP_Error&) {
        }
    }

    void Set(const char* ns, const char* name, const std::string& value) {
        Guard([&] {
            // The packet may hold the same name as an array or a struct; removing it first lets
            // the plain value be set in its place.
            m.DeleteProperty(ns, name);
            m.SetProperty(ns, name, value);
        });
    }

    // The result points into the directory's map and is valid as long as that directory lives
    // unchanged.
    const Entry* Found(const Directory& d, uint16_t tag) const {
        const auto it = d.find(tag);
        return it == d.end() ? nullptr : &it->second;
    }

    bool TextOf(const Directory& d, uint16_t tag, std::string& out) {
        const Entry* e = Found(d, tag);
        std::string raw;
        if (!e || e->type != kAscii || !r.Value(*e, raw)) return false;
        out = CleanText(raw);
        return !out.empty();
    }

    // Up to max values of a BYTE, SHORT or LONG tag.
    bool Unsigned(const Directory& d, uint16_t tag, std::vector<uint32_t>& out, size_t max) {
        const Entry* e = Found(d, tag);
        if (!e || e->count == 0 || (e->type != kByte && e->type != kShort && e->type != kLong)) return false;
        // A shortened copy is read, so an absurd count doesn't sink the tag: of 1000 SHORTs with a
        // max of 16, just 32 bytes are fetched. The place was settled by the full size in
        // ReadDirectory and must not be worked out again from the short one.
        Entry first = *e;
        first.count = uint32_t(std::min<uint64_t>(e->count, max));
        first.size = uint64_t(first.count) * TypeSize(e->type);
        std::string raw;
        if (!r.Value(first, raw)) return false;
        out.clear();
        const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
        for (uint32_t i = 0; i < first.count; ++i)
            out.push_back(e->type == kByte ? p[i] : e->type == kShort ? r.U16(p + 2 * i) : r.U32(p + 4 * i));
        return true;
    }

    // Up to max rationals of a RATIONAL or SRATIONAL tag, as "n/d" texts.
    bool Rationals(const Directory& d, uint16_t tag, std::vector<std::string>& out, size_t max,
                   std::vector<std::pair<uint32_t, uint32_t>>* raw = nullptr) {
        const Entry* e = Found(d, tag);
        if (!e || e->count == 0 || (e->type != kRational && e->type != kSRational)) return false;
        Entry first = *e;
        first.count = uint32_t(std::min<uint64_t>(e->count, max));
        first.size = uint64_t(first.count) * 8;
        std::string bytes;
        if (!r.Value(first, bytes)) return false;
        out.clear();
        // The optional pairs match the texts by index and hold the unsigned bits even for
        // SRATIONAL, so a caller that calculates with them has to check the type.
        if (raw) raw->clear();
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        for (uint32_t i = 0; i < first.count; ++i) {
            const uint32_t n = r.U32(p + 8 * i), dn = r.U32(p + 8 * i + 4);
            // The bits are reinterpreted for the signed type: FFFFFFFF over 3 becomes "-1/3".
            out.push_back(e->type == kRational ? RationalText(n, dn) : SRationalText(int32_t(n), int32_t(dn)));
            if (raw) raw->emplace_back(n, dn);
        }
        return true;
    }

    void Text(const Directory& d, uint16_t tag, const char* ns, const char* name) {
        std::string s;
        if (TextOf(d, tag, s)) Set(ns, name, s);
    }

    void Integer(const Directory& d, uint16_t tag, const char* ns, const char* name) {
        std::vector<uint32_t> v;
        if (Unsigned(d, tag, v, 1)) Set(ns, name, std::to_string(v[0]));
    }

    void Rational(const Directory& d, uint16_t tag, const char* ns, const char* name) {
        std::vector<std::string> v;
        if (Rationals(d, tag, v, 1)) Set(ns, name, v[0]);
    }

    void VersionText(const Directory& d, uint16_t tag, const char* name) {
        const Entry* e = Found(d, tag);
        std::string raw;
        // The four characters come without a terminating NUL, so they are taken whole and must be
        // digits, as in "0230".
        if (!e || (e->type != kUndefined && e->type != kAscii && e->type != kByte) || e->count != 4 ||
            !r.Value(*e, raw))
            return;
        for (char c : raw)
            if (c < '0' || c > '9') return;
        Set(kXmpNsExif, name, raw);
    }

    void Date(const Directory& d, uint16_t tag, const Directory& e, uint16_t subSecTag, uint16_t offsetTag,
              std::initializer_list<std::pair<const char*, const char*>> targets) {
        const Entry* date = Found(d, tag);
        std::string raw, subSec, offset;
        if (!date || date->type != kAscii || !r.Value(*date, raw)) return;
        const Entry* s = Found(e, subSecTag);
        // Sub-seconds and zone are extras. When they are missing or of another type their strings
        // stay empty, and the date is written without them.
        if (s && s->type == kAscii) r.Value(*s, subSec);
        const Entry* o = Found(e, offsetTag);
        if (o && o->type == kAscii) r.Value(*o, offset);
        const std::string iso = IsoDate(raw, subSec, offset);
        if (iso.empty()) return;
        for (const auto& [ns, name] : targets) Set(ns, name, iso);
    }

    void Flash(const Directory& e) {
        std::vector<uint32_t> v;
        if (!Unsigned(e, 0x9209, v, 1)) return;
        const uint32_t f = v[0];
        // The value is split into bit fields: 0x19 gives Fired True, Return 0, Mode 3, Function
        // False and RedEyeMode False. The struct has to exist before its fields are set, and one
        // Guard spans the group.
        Guard([&] {
            m.DeleteProperty(kXmpNsExif, "Flash");
            m.SetProperty(kXmpNsExif, "Flash", "", kXmpValueIsStruct);
            m.SetProperty(kXmpNsExif, "Flash/exif:Fired", (f & 1) ? kTrue : kFalse);
            m.SetProperty(kXmpNsExif, "Flash/exif:Return", std::to_string(f >> 1 & 3));
            m.SetProperty(kXmpNsExif, "Flash/exif:Mode", std::to_string(f >> 3 & 3));
            m.SetProperty(kXmpNsExif, "Flash/exif:Function", (f & 0x20) ? kTrue : kFalse);
            m.SetProperty(kXmpNsExif, "Flash/exif:RedEyeMode", (f & 0x40) ? kTrue : kFalse);
        });
    }

    void UserComment(const Directory& e) {
        const Entry* c = Found(e, 0x9286);
        std::string raw;
        if (!c || c->type != kUndefined || c->count < 8 || !r.Value(*c, raw)) return;
        // The first eight bytes name the character code and the rest is the text; the count test
        // above makes both cuts valid.
        const std::string code = raw.substr(0, 8), body = raw.substr(8);
        std::string text;
        // The length is given explicitly because the codes contain NULs. A blank code is treated
        // like ASCII, and CleanText copes with bytes beyond it. Any unlisted code leaves the text
        // empty, so nothing is written.
        if (code == std::string("ASCII\0\0\0", 8) || code == std::string(8, '\0')) {
            text = CleanText(body);
        } else if (code == std::string("UNICODE\0", 8)) {
            std::string utf8;
            const auto* p = reinterpret_cast<const uint8_t*>(body.data());
            // Two-byte units are read in the file's byte order up to the first zero unit; an odd
            // last byte is ignored.
            for (size_t i = 0; i + 1 < body.size(); i += 2) {
                uint32_t u = r.U16(p + i);
                if (u == 0) break;
                if (u >= 0xD800 && u <= 0xDBFF && i + 3 < body.size()) {
                    const uint32_t lo = r.U16(p + i + 2);
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                        // U+1F600. The extra step of 2 skips the low half.
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        i += 2;
                    }
                }
                // A lone surrogate is replaced because its encoding would fail IsUtf8, and
                // CleanText would then convert the whole comment as if it were Latin-1.
                if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
                AppendUtf8(utf8, u);
            }
            text = CleanText(utf8);
        }
        if (text.empty()) return;
        Guard([&] {
            m.DeleteProperty(kXmpNsExif, "UserComment");
            m.SetLocalizedText(kXmpNsExif, "UserComment", "", "x-default", text.c_str());
        });
    }

    void ComponentsConfiguration(const Directory& e) {
        const Entry* c = Found(e, 0x9101);
        std::string raw;
        if (!c || (c->type != kUndefined && c->type != kByte) || c->count != 4 || !r.Value(*c, raw)) return;
        Guard([&] {
            m.DeleteProperty(kXmpNsExif, "ComponentsConfiguration");
            // One array item per byte, in stored order: 1, 2, 3, 0 become "1", "2", "3", "0". The
            // old array is deleted first so the items don't pile up behind the packet's.
            for (char b : raw)
                m.AppendArrayItem(kXmpNsExif, "ComponentsConfiguration", kXmpArrayOrdered,
                                  std::to_string(static_cast<unsigned char>(b)).c_str());
        });
    }

    void CfaPattern(const Directory& e) {
        const Entry* c = Found(e, 0xA302);
        std::string raw;
        // At least 4 bytes are needed for the two dimensions, and at most 64 cells are accepted.
        if (!c || c->type != kUndefined || c->count < 4 || c->count > 4 + 64 || !r.Value(*c, raw)) return;
        const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
        uint32_t cols = r.U16(p), rows = r.U16(p + 2);
        // The count shows whether the dimensions were read in the right order. Bytes 00 02 00 02
        // in a little-endian file read as 512 by 512, which can't match a count of 8; swapped they
        // give 2 by 2, and 4 + 4 = 8 fits. Two 16-bit factors can't overflow the 32-bit product.
        if (4 + cols * rows != c->count) {  // written in the other byte order
            cols = uint32_t(r.BigEndian() ? p[1] << 8 | p[0] : p[0] << 8 | p[1]);
            rows = uint32_t(r.BigEndian() ? p[3] << 8 | p[2] : p[2] << 8 | p[3]);
            if (4 + cols * rows != c->count) return;
        }
        Guard([&] {
            m.DeleteProperty(kXmpNsExif, "CFAPattern");
            m.SetProperty(kXmpNsExif, "CFAPattern", "", kXmpValueIsStruct);
            m.SetProperty(kXmpNsExif, "CFAPattern/exif:Columns", std::to_string(cols));
            m.SetProperty(kXmpNsExif, "CFAPattern/exif:Rows", std::to_string(rows));
            // The match between dimensions and count keeps p[4 + i] inside the value.
            for (uint32_t i = 0; i < cols * rows; ++i)
                m.AppendArrayItem(kXmpNsExif, "CFAPattern/exif:Values", kXmpArrayOrdered,
                                  std::to_string(p[4 + i]).c_str());
        });
    }

    void Iso(const Directory& e) {
        std::vector<uint32_t> v;
        if (!Unsigned(e, 0x8827, v, kMaxIsoItems)) return;
        Guard([&] {
            m.DeleteProperty(kXmpNsExif, "ISOSpeedRatings");
            for (uint32_t iso : v)
                m.AppendArrayItem(kXmpNsExif, "ISOSpeedRatings", kXmpArrayOrdered, std::to_string(iso).c_str());
        });
        // The first speed also goes out as a single value. v[0] exists because Unsigned refuses a
        // count of 0.
        Set(kXmpNsExifEX, "PhotographicSensitivity", std::to_string(v[0]));
    }

    void LensSpecification(const Directory& e) {
        std::vector<std::string> v;
        // The four fractions are written together, separated by spaces, or not at all.
        if (!Rationals(e, 0xA432, v, 4) || v.size() != 4) return;
        Set(kXmpNsExifEX, "LensSpecification", v[0] + " " + v[1] + " " + v[2] + " " + v[3]);
    }

    // "DDD,MM,SSk" when degrees, minutes and seconds are whole, else "DDD,MM.mmk".
    void Coordinate(const Directory& g, uint16_t refTag, uint16_t valueTag, const char* refs, const char* name) {
        std::string ref;
        std::vector<std::string> texts;
        std::vector<std::pair<uint32_t, uint32_t>> v;
        // The numbers are used as unsigned below, so SRATIONAL is refused although Rationals
        // accepts it.
        if (!TextOf(g, refTag, ref) || !Rationals(g, valueTag, texts, 3, &v) || v.size() != 3 ||
            Found(g, valueTag)->type != kRational)
            return;
        // TextOf succeeds just for non-empty text, so ref[0] exists. Lower case is accepted, and a
        // letter that isn't one of the two in refs drops the coordinate.
        const char k = char(std::toupper(static_cast<unsigned char>(ref[0])));
        if (k != refs[0] && k != refs[1]) return;
        // Zero denominators must be gone before the remainders and divisions below.
        for (const auto& [n, d] : v)
            if (d == 0) return;
        char buf[64];
        // 48/1, 30/1, 15/1 with N takes this branch and gives "48,30,15N".
        if (v[0].first % v[0].second == 0 && v[1].first % v[1].second == 0 && v[2].first % v[2].second == 0) {
            std::snprintf(buf, sizeof buf, "%u,%u,%u%c", v[0].first / v[0].second, v[1].first / v[1].second,
                          v[2].first / v[2].second, k);
        } else {
            const double degrees = double(v[0].first) / v[0].second;
            const double whole = std::floor(degrees);
            // A fraction of a degree is carried into the minutes, and seconds are added as
            // sixtieths. 97/2, 0/1, 0/1 gives 48 whole degrees and 30 minutes; 48/1, 3025/100, 0/1
            // gives "48,30.25000000N".
            const double minutes =
                (degrees - whole) * 60.0 + double(v[1].first) / v[1].second + double(v[2].first) / v[2].second / 60.0;
            std::snprintf(buf, sizeof buf, "%.0f,%.8f%c", whole, minutes, k);
        }
        Set(kXmpNsExif, name, buf);
    }

    void TimeStamp(const Directory& g) {
        std::vector<std::string> texts;
        std::vector<std::pair<uint32_t, uint32_t>> t;
        std::string date;
        int y, mo, d;
        // Tag 7 holds the time of day and tag 29 the date. Neither makes a timestamp alone, so
        // both must be present and well formed.
        if (!Rationals(g, 7, texts, 3, &t) || t.size() != 3 || !TextOf(g, 29, date) || date.size() != 10 ||
            !Digits(date, 0, 4, y) || date[4] != ':' || !Digits(date, 5, 2, mo) || date[7] != ':' ||
            !Digits(date, 8, 2, d) || mo < 1 || mo > 12 || d < 1 || d > 31)
            return;
        for (const auto& [n, dn] : t)
            if (dn == 0) return;
        // Hours and minutes must be whole; a fraction is accepted in the seconds alone.
        if (t[0].first % t[0].second || t[1].first % t[1].second) return;
        const uint32_t h = t[0].first / t[0].second, mi = t[1].first / t[1].second, s = t[2].first / t[2].second;
        if (h > 23 || mi > 59 || s > 60) return;
        char buf[48];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02u:%02u:%02u", y, mo, d, h, mi, s);
        std::string iso = buf;
        if (const uint32_t rest = t[2].first % t[2].second) {
            // The product needs 64 bits, since a 32-bit remainder times 1000 can overflow. The
            // result is cut, not rounded: 1/3 gives ".333". Trailing zeros go, but one digit
            // stays, so ".500" becomes ".5".
            std::snprintf(buf, sizeof buf, ".%03u", uint32_t(uint64_t(rest) * 1000 / t[2].second));
            std::string fraction = buf;
            while (fraction.size() > 2 && fraction.back() == '0') fraction.pop_back();
            iso += fraction;
        }
        // GPS time tags are in UTC, hence the fixed "Z".
        Set(kXmpNsExif, "GPSTimeStamp", iso + "Z");
    }

    TiffReader& r;
    SXMPMeta& m;
};

// Reads a directory offset from a LONG or IFD tag. When the tag lists several, the first is used.
// The offset itself isn't checked here; ReadDirectory does that.
std::optional<uint64_t> Pointer(TiffReader& r, const Directory& d, uint16_t tag) {
    const auto it = d.find(tag);
    if (it == d.end() || it->second.count < 1 || (it->second.type != kLong && it->second.type != kIfd))
        return std::nullopt;
    Entry first = it->second;
    first.count = 1;
    first.size = 4;
    std::string raw;
    if (!r.Value(first, raw)) return std::nullopt;
    return r.U32(reinterpret_cast<const uint8_t*>(raw.data()));
}

}  // namespace

// False means the stream isn't a TIFF or its first directory is out of reach, and meta is then
// untouched. Once past that point its old content is erased. The skipped text is written just when
// the packet fails to parse, which still counts as success.
bool ImportTiffMetadata(XMP_IO& io, SXMPMeta& meta, std::string* skipped) {
    TiffReader r(io);
    uint64_t ifd0Offset = 0;
    if (!r.ReadHeader(ifd0Offset)) return false;
    const std::optional<Directory> ifd0 = r.ReadDirectory(ifd0Offset);
    if (!ifd0) return false;

    // A pointer back to a directory already read would only read it again.
    std::set<uint64_t> seen{ifd0Offset};
    // A missing pointer, a repeated one or one outside the stream yields an empty directory, so
    // the importer finds no tags there and needs no special case.
    auto sub = [&](uint16_t tag) {
        const std::optional<uint64_t> at = Pointer(r, *ifd0, tag);
        if (!at || !seen.insert(*at).second) return Directory();
        return r.ReadDirectory(*at).value_or(Directory());
    };
    // Exif is resolved first, so if both pointers name the same offset, the GPS directory is the
    // one left empty.
    const Directory exif = sub(0x8769), gps = sub(0x8825);

    meta.Erase();
    const auto packet = ifd0->find(700);
    std::string bytes;
    if (packet != ifd0->end() && (packet->second.type == kByte || packet->second.type == kUndefined)) {
        // No more than one byte past the size limit is read: what is longer
        // is refused as such.
        Entry e = packet->second;
        e.size = std::min<uint64_t>(e.size, kXmpPacketLimits.bytes + 1);
        if (r.Value(e, bytes)) {
            try {
                meta.ParseFromBuffer(bytes.data(), uint32_t(bytes.size()));
            } catch (const XMP_Error& error) {
                // Named with the reason, whatever it was; the tags still
                // come across.
                if (skipped) *skipped = error.GetErrMsg();
                // A parse that threw may have left part of the packet behind; the tags start from
                // an empty object instead.
                meta.Erase();
            }
        }
    }
    // This has to follow the packet: parsing later would bring back the values the tags are meant
    // to replace.
    Importer importer(r, meta);
    importer.Ifd0(*ifd0, exif);
    importer.Exif(exif);
    importer.Gps(gps);
    return true;
}
