// Small TIFF files for the XMP tests: IFD0 with optional Exif and GPS
// directories, in either byte order. Header, IFD0, Exif, GPS, then the
// values that do not fit in an entry, in that order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One directory entry before layout. Build writes count as it stands but picks inline or separate
// storage from bytes.size(), so whoever fills the struct has to keep the two consistent.
struct TiffFixtureTag {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::vector<uint8_t> bytes;  // in the file's byte order
};

class TiffFixture {
public:
    explicit TiffFixture(bool bigEndian = false) : mBig(bigEndian) {}

    // Entries may be listed in any order, since Build sorts a copy. An empty exif or gps gets
    // neither a directory nor a pointer; for a non-empty one Build adds the pointer to IFD0
    // itself.
    std::vector<TiffFixtureTag> ifd0, exif, gps;

    // The count includes the terminating NUL: "N" has a count of 2, and an empty string a count of
    // 1.
    TiffFixtureTag Ascii(uint16_t tag, const std::string& text) const {
        std::vector<uint8_t> b(text.begin(), text.end());
        b.push_back(0);
        return {tag, 2, uint32_t(b.size()), b};
    }
    // Fits types with one byte per element only, because count is the byte length. Wider values
    // inside raw must already be in the file's byte order.
    TiffFixtureTag Bytes(uint16_t tag, uint16_t type, const std::string& raw) const {
        return {tag, type, uint32_t(raw.size()), std::vector<uint8_t>(raw.begin(), raw.end())};
    }
    TiffFixtureTag Short(uint16_t tag, std::vector<uint16_t> values) const {
        TiffFixtureTag t{tag, 3, uint32_t(values.size()), {}};
        for (uint16_t v : values) Put16(t.bytes, v);
        return t;
    }
    TiffFixtureTag Long(uint16_t tag, std::vector<uint32_t> values) const {
        TiffFixtureTag t{tag, 4, uint32_t(values.size()), {}};
        for (uint32_t v : values) Put32(t.bytes, v);
        return t;
    }
    // The count is in pairs of 8 bytes, so even a single rational is stored outside its entry.
    // isSigned changes only the type; a negative number is passed as its 32-bit pattern, such as
    // uint32_t(-1).
    TiffFixtureTag Rational(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> values,
                            bool isSigned = false) const {
        TiffFixtureTag t{tag, uint16_t(isSigned ? 10 : 5), uint32_t(values.size()), {}};
        for (auto [n, d] : values) {
            Put32(t.bytes, n);
            Put32(t.bytes, d);
        }
        return t;
    }

    std::vector<uint8_t> Build() const {
        std::vector<TiffFixtureTag> d0 = ifd0;
        const bool withExif = !exif.empty(), withGps = !gps.empty();
        // The zero offsets are placeholders. The entries must exist before d0.size() is used
        // below, or every later offset would be 12 bytes short for each pointer.
        if (withExif) d0.push_back(Long(0x8769, {0}));
        if (withGps) d0.push_back(Long(0x8825, {0}));
        // A two-byte entry count, 12 bytes per entry and the four-byte offset of the next
        // directory.
        auto dirSize = [](size_t n) { return uint32_t(2 + 12 * n + 4); };
        const uint32_t exifAt = 8 + dirSize(d0.size());
        const uint32_t gpsAt = exifAt + (withExif ? dirSize(exif.size()) : 0);
        // With 14, 32 and 10 entries the directories start at 8, 182 and 572, and the values at
        // 698.
        uint32_t dataAt = gpsAt + (withGps ? dirSize(gps.size()) : 0);
        for (auto& t : d0) {
            if (t.tag == 0x8769) t = Long(0x8769, {exifAt});
            if (t.tag == 0x8825) t = Long(0x8825, {gpsAt});
        }
        std::vector<uint8_t> out;
        out.push_back(mBig ? 'M' : 'I');
        out.push_back(mBig ? 'M' : 'I');
        Put16(out, 42);
        Put32(out, 8);
        std::vector<uint8_t> data;
        auto directory = [&](std::vector<TiffFixtureTag> tags) {
            std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
            Put16(out, uint16_t(tags.size()));
            for (const auto& t : tags) {
                Put16(out, t.tag);
                Put16(out, t.type);
                Put32(out, t.count);
                // TIFF keeps values of up to four bytes in the entry itself, left-aligned: a SHORT
                // of 6 becomes 00 06 00 00 in big-endian order and 06 00 00 00 in little-endian.
                if (t.bytes.size() <= 4) {
                    std::vector<uint8_t> v = t.bytes;
                    v.resize(4, 0);
                    out.insert(out.end(), v.begin(), v.end());
                } else {
                    Put32(out, dataAt + uint32_t(data.size()));
                    data.insert(data.end(), t.bytes.begin(), t.bytes.end());
                    // TIFF wants value offsets to be even. dataAt is even already, so padding each
                    // odd value is enough.
                    if (data.size() & 1) data.push_back(0);
                }
            }
            Put32(out, 0);
        };
        // The calls must follow the order in which exifAt and gpsAt were computed, and data goes
        // last because dataAt lies behind all directories.
        directory(d0);
        if (withExif) directory(exif);
        if (withGps) directory(gps);
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }

    void Put16(std::vector<uint8_t>& b, uint16_t v) const {
        if (mBig) {
            b.push_back(uint8_t(v >> 8));
            b.push_back(uint8_t(v));
        } else {
            b.push_back(uint8_t(v));
            b.push_back(uint8_t(v >> 8));
        }
    }
    void Put32(std::vector<uint8_t>& b, uint32_t v) const {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (mBig ? 24 - 8 * i : 8 * i)));
    }

private:
    bool mBig;
};
