// The file layer's TIFF handler over generated TIFFs: what it imports, in
// both byte orders, and what damaged files make of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/xmp/memory_buffer_xmp_io.h"
#include "platform/xmp/xmp_files.h"
#include "platform/xmp/xmp_packet_check.h"
#include "tests/platform/xmp/tiff_fixture.h"
#include "tests/platform/xmp/xmp_test_support.h"

namespace {

using Properties = std::map<std::string, std::string>;
// Marks a missing property both in the expected tables and in what Value returns, so presence and
// absence go through the same EXPECT_EQ.
constexpr char kAbsent[] = "<absent>";

// The whole file as one memory window.
struct MemoryFile {
    // Copies the bytes and lets io point into that copy. The vector keeps ownership, hence
    // mOwnsBuffer is false, and data must not be resized afterwards or mBuffer would dangle.
    explicit MemoryFile(const std::vector<uint8_t>& bytes) : data(bytes) {
        io.mOwnsBuffer = false;
        io.mBuffer = data.data();
        io.mPosition = 0;
        io.mBaseOffset = 0;
        io.mLength = int64_t(data.size());
    }
    // Declared before io so that it is destroyed after it.
    std::vector<uint8_t> data;
    KV_MemoryBuffer_XMP_IO io;
};

// Opens the bytes with the shared files object: whether it opened, and the
// metadata it delivered.
bool Import(SXMPFiles& files, const std::vector<uint8_t>& bytes, Properties& out, bool* found = nullptr) {
    MemoryFile f(bytes);
    // On failure out and found keep their values, so a caller that passes an empty map sees every
    // property as absent.
    if (!files.OpenFile(&f.io, kXmpTiffFile, kXmpOpenForRead)) return false;
    // The object starts with a property that the fixtures do not contain, which shows whether
    // GetXMP replaces the contents or merges into them.
    SXMPMeta meta = ParsePacket(XmpPacket("<dc:format>stale</dc:format>"));
    const bool any = files.GetXMP(&meta);
    if (found) *found = any;
    // The files object outlives this call while f does not, so the file is closed before f.io goes
    // out of scope.
    files.CloseFile(0);
    out = PropertyMap(meta);
    return true;
}

std::string Value(const Properties& p, const std::string& path) {
    const auto it = p.find(path);
    return it == p.end() ? kAbsent : it->second;
}

TiffFixture FullFixture(bool bigEndian) {
    TiffFixture t(bigEndian);
    // Twelve tags, to which Build adds the Exif and GPS pointers. The resulting 14 entries are
    // what ShortFuzzRun counts on for its structure size. The packet in tag 700 disagrees with the
    // tags on Make and creator and alone holds a Rating, so the expected table can tell which
    // source won.
    t.ifd0 = {t.Ascii(271, "Canon"),
              t.Ascii(272, "Canon EOS Test"),
              t.Short(274, {6}),
              t.Rational(282, {{72, 1}}),
              t.Rational(283, {{72, 1}}),
              t.Short(296, {2}),
              t.Ascii(270, "A scene"),
              t.Ascii(315, "Ann Author"),
              t.Ascii(33432, "(c) Ann"),
              t.Ascii(305, "Firmware 1.0"),
              t.Ascii(306, "2018:02:21 12:08:56"),
              t.Bytes(700, 7,
                      XmpPacket("<tiff:Make>PacketMake</tiff:Make><xmp:Rating>3</xmp:Rating>"
                                "<dc:creator><rdf:Seq><rdf:li>Packet Person</rdf:li></rdf:Seq></dc:creator>"))};
    // Each date is spread over three tags: 0x9003 has the seconds, 0x9291 the fraction and 0x9011
    // the zone, which together give 12:08:56.21+00:00. The fraction 0x9290 and zone 0x9010 belong
    // to tag 306 in IFD0. The pattern in 0xA302 begins with two 16-bit sizes, so its raw bytes
    // depend on the byte order. Strings with embedded NULs are given their length explicitly, as
    // they would otherwise end at the first one.
    t.exif = {t.Rational(0x829A, {{1, 80}}),
              t.Rational(0x829D, {{35, 10}}),
              t.Short(0x8822, {3}),
              t.Short(0x8827, {12800}),
              t.Short(0x8830, {2}),
              t.Long(0x8832, {12800}),
              t.Bytes(0x9000, 7, "0231"),
              t.Ascii(0x9003, "2018:02:21 12:08:56"),
              t.Ascii(0x9291, "21"),
              t.Ascii(0x9011, "+00:00"),
              t.Ascii(0x9004, "2018:02:21 12:08:57"),
              t.Ascii(0x9292, "5"),
              t.Ascii(0x9012, "+01:00"),
              t.Ascii(0x9290, "33"),
              t.Ascii(0x9010, "-05:30"),
              t.Rational(0x9201, {{6321, 1000}}, true),
              t.Rational(0x9202, {{3625, 1000}}),
              t.Rational(0x9204, {{uint32_t(-1), 3}}, true),
              t.Short(0x9207, {5}),
              t.Short(0x9209, {0x19}),
              t.Rational(0x920A, {{15, 1}}),
              t.Short(0xA001, {1}),
              t.Long(0xA002, {6000}),
              t.Bytes(0x9101, 7, std::string("\x01\x02\x03\x00", 4)),
              t.Bytes(0xA302, 7,
                      bigEndian ? std::string("\x00\x02\x00\x02\x00\x01\x01\x02", 8)
                                : std::string("\x02\x00\x02\x00\x00\x01\x01\x02", 8)),
              t.Bytes(0x9286, 7, std::string("ASCII\0\0\0hello there   ", 22)),
              t.Ascii(0xA430, "Owner"),
              t.Ascii(0xA431, "613040000565"),
              t.Ascii(0xA433, "Canon"),
              t.Ascii(0xA434, "EF-M15-45mm f/3.5-6.3 IS STM"),
              t.Ascii(0xA435, "0000000000"),
              t.Rational(0xA432, {{15, 1}, {45, 1}, {0, 0}, {0, 0}})};
    // The latitude has whole seconds and stays 48,51,30N. The longitude has 12.34 seconds, which
    // are folded into the minutes: 17 + 12.34 / 60 = 17.20566667. The time in tag 7 has no date of
    // its own and takes it from tag 29.
    t.gps = {t.Bytes(0, 1, std::string("\x02\x03\x00\x00", 4)),
             t.Ascii(1, "N"),
             t.Rational(2, {{48, 1}, {51, 1}, {30, 1}}),
             t.Ascii(3, "E"),
             t.Rational(4, {{2, 1}, {17, 1}, {1234, 100}}),
             t.Bytes(5, 1, std::string("\x00", 1)),
             t.Rational(6, {{35, 1}}),
             t.Rational(7, {{12, 1}, {8, 1}, {565, 10}}),
             t.Ascii(29, "2018:02:21"),
             t.Ascii(18, "WGS-84")};
    return t;
}

// Holds for both byte orders. Only the listed paths are compared, so an additional property does
// not fail the test. The absent dc:creator[2] shows that the tag replaces the packet's list
// instead of adding to it. Flash 0x19 is binary 0011001: bit 0 is Fired, bits 1 and 2 are Return
// 0, bits 3 and 4 are Mode 3, and the two bits above are Function and RedEyeMode, both clear.
const Properties kFullExpected = {
    {"tiff:Make", "Canon"},  // the tag beats the packet
    {"tiff:Model", "Canon EOS Test"},
    {"tiff:Orientation", "6"},
    {"tiff:XResolution", "72/1"},
    {"tiff:ResolutionUnit", "2"},
    {"dc:description[1]", "A scene"},
    {"dc:description[1]/?xml:lang", "x-default"},
    {"dc:creator[1]", "Ann Author"},
    {"dc:creator[2]", kAbsent},
    {"dc:rights[1]", "(c) Ann"},
    {"xmp:CreatorTool", "Firmware 1.0"},
    {"xmp:Rating", "3"},  // only in the packet
    {"xmp:ModifyDate", "2018-02-21T12:08:56.33-05:30"},
    {"exif:DateTimeOriginal", "2018-02-21T12:08:56.21+00:00"},
    {"photoshop:DateCreated", "2018-02-21T12:08:56.21+00:00"},
    {"xmp:CreateDate", "2018-02-21T12:08:57.5+01:00"},
    {"exif:ExposureTime", "1/80"},
    {"exif:FNumber", "35/10"},
    {"exif:ExposureProgram", "3"},
    {"exif:ShutterSpeedValue", "6321/1000"},
    {"exif:ApertureValue", "3625/1000"},
    {"exif:ExposureBiasValue", "-1/3"},
    {"exif:MeteringMode", "5"},
    {"exif:Flash/exif:Fired", "True"},
    {"exif:Flash/exif:Return", "0"},
    {"exif:Flash/exif:Mode", "3"},
    {"exif:Flash/exif:Function", "False"},
    {"exif:Flash/exif:RedEyeMode", "False"},
    {"exif:FocalLength", "15/1"},
    {"exif:ColorSpace", "1"},
    {"exif:PixelXDimension", "6000"},
    {"exif:ExifVersion", "0231"},
    {"exif:ComponentsConfiguration[3]", "3"},
    {"exif:CFAPattern/exif:Columns", "2"},
    {"exif:CFAPattern/exif:Values[4]", "2"},
    {"exif:UserComment[1]", "hello there"},
    {"exif:ISOSpeedRatings", "<1536>"},
    {"exif:ISOSpeedRatings[1]", "12800"},
    {"exifEX:PhotographicSensitivity", "12800"},
    {"exifEX:SensitivityType", "2"},
    {"exifEX:RecommendedExposureIndex", "12800"},
    {"exifEX:CameraOwnerName", "Owner"},
    {"exifEX:BodySerialNumber", "613040000565"},
    {"exifEX:LensMake", "Canon"},
    {"exifEX:LensModel", "EF-M15-45mm f/3.5-6.3 IS STM"},
    {"exifEX:LensSerialNumber", "0000000000"},
    {"exifEX:LensSpecification", "15/1 45/1 0/0 0/0"},
    {"exif:GPSVersionID", "2.3.0.0"},
    {"exif:GPSLatitude", "48,51,30N"},
    {"exif:GPSLongitude", "2,17.20566667E"},
    {"exif:GPSAltitudeRef", "0"},
    {"exif:GPSAltitude", "35/1"},
    {"exif:GPSTimeStamp", "2018-02-21T12:08:56.5Z"},
    {"exif:GPSMapDatum", "WGS-84"},
};

TEST(TiffImport, ImportsTheTableInBothByteOrders) {
    SXMPFiles files;  // one object for every file in turn
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "MM" : "II");
        Properties p;
        bool found = false;
        // An ASSERT, because without an opened file every comparison below would fail and hide the
        // cause.
        ASSERT_TRUE(Import(files, FullFixture(bigEndian).Build(), p, &found));
        EXPECT_TRUE(found);
        for (const auto& [path, value] : kFullExpected) EXPECT_EQ(Value(p, path), value) << path;
        EXPECT_EQ(Value(p, "dc:format"), kAbsent);  // GetXMP emptied the object first
    }
}

TEST(TiffImport, DamagedFilesOpenOrNotButNeverReadOutside) {
    const std::vector<uint8_t> good = FullFixture(false).Build();
    // Writes little-endian, which matches good; a big-endian fixture would need the opposite
    // order.
    auto u32At = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    // IFD0 of the little-endian fixture: 8 + 2 + 12 i for the i-th tag in order.
    const size_t makeEntry = 8 + 2 + 12 * 1;  // 270 sorts first, then 271
    // Make falls back to the packet's value when its own cannot be read. "Canon" takes 6 bytes, so
    // an offset of size - 2 leaves four of them beyond the end. The cut after five entries keeps
    // 270, 271, 272, 274 and 282 plus 5 bytes of the sixth: Orientation survives because its value
    // is inline, while Make and XResolution lose theirs with the data area.
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool opens;
        Properties expected;
    } cases[] = {
        {"empty stream", [](auto& b) { b.clear(); }, false, {}},
        {"header only", [](auto& b) { b.resize(7); }, false, {}},
        {"no byte order mark", [](auto& b) { b[0] = 'X'; }, false, {}},
        {"wrong magic", [](auto& b) { b[2] = 43; }, false, {}},
        {"first directory past the end", [&](auto& b) { u32At(b, 4, uint32_t(b.size())); }, false, {}},
        {"first directory inside the header", [&](auto& b) { u32At(b, 4, 2); }, false, {}},
        {"Exif directory is IFD0 itself",
         [&](auto& b) {
             TiffFixture t;
             t.ifd0 = {t.Ascii(271, "Canon"), t.Long(0x8769, {8}), t.Long(0x8825, {8})};
             b = t.Build();
         },
         true,
         {{"tiff:Make", "Canon"}, {"exif:ExposureTime", kAbsent}}},
        {"0xFFFF entries in IFD0",
         [](auto& b) {
             // Bytes 8 and 9 are the entry count of IFD0. 65535 entries would need 786420 bytes,
             // far more than the file has, yet the real entries at the front must still be
             // imported.
             b[8] = 0xFF;
             b[9] = 0xFF;
         },
         true,
         {{"tiff:Make", "Canon"}}},
        {"Make's value offset past the end",
         [&](auto& b) { u32At(b, makeEntry + 8, uint32_t(b.size()) - 2); },
         true,
         {{"tiff:Make", "PacketMake"}, {"tiff:Model", "Canon EOS Test"}, {"exif:FNumber", "35/10"}}},
        {"a count of 2^31",
         [&](auto& b) { u32At(b, makeEntry + 4, 0x80000000u); },
         true,
         {{"tiff:Make", "PacketMake"}, {"tiff:Model", "Canon EOS Test"}}},
        {"IFD0 cut after five entries",
         [](auto& b) { b.resize(8 + 2 + 12 * 5 + 5); },
         true,
         {{"tiff:Orientation", "6"}, {"tiff:Make", kAbsent}, {"tiff:XResolution", kAbsent}}},
        {"damaged packet",
         [](auto& b) {
             // Overwrites the opening bracket of the packet's outer element in place, so no length
             // or offset changes and only the packet is damaged. The packet has to contain this
             // text, as the result of the search is written through directly.
             const std::string key = "<x:xmpmeta";
             auto at = std::search(b.begin(), b.end(), key.begin(), key.end());
             *at = '?';
         },
         true,
         {{"tiff:Make", "Canon"}, {"xmp:Rating", kAbsent}}},
    };
    // Shared by all cases, so a file that fails to open must not disturb the ones after it.
    SXMPFiles files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        Properties p;
        // An EXPECT lets the remaining cases run. Cases that do not open have an empty expected
        // map, which leaves the loop below with nothing to compare.
        EXPECT_EQ(Import(files, bytes, p), c.opens);
        for (const auto& [path, value] : c.expected) EXPECT_EQ(Value(p, path), value) << path;
    }
}

TEST(TiffImport, WrongTypesAndBadTextContributeNothingHarmful) {
    TiffFixture t;
    // There is no packet in this file, so a rejected tag cannot be covered by a value from
    // elsewhere and has to show up as absent.
    t.ifd0 = {t.Short(271, {7}),                       // Make as a number
              t.Ascii(272, "   "),                     // blank
              t.Ascii(315, "Andr\xe9 L\xf6we"),        // Latin-1
              t.Ascii(305, ""),                        // empty
              t.Ascii(306, "0000:00:00 00:00:00"),     // no date
              t.Rational(274, {{1, 1}})};              // Orientation as a rational
    // The 16 zero bytes of the comment are an 8-byte character code and 8 bytes of text, all
    // unset. The 40 sensitivities are more than the import keeps.
    t.exif = {t.Ascii(0x829A, "1/80"),                 // ExposureTime as text
              t.Rational(0x9209, {{1, 1}}),            // Flash as a rational
              t.Ascii(0x9003, "2018:13:01 10:00:00"),  // month 13
              t.Short(0x8827, std::vector<uint16_t>(40, 100)),
              t.Bytes(0x9286, 7, std::string(16, '\0')),  // an unset comment
              t.Rational(0xA432, {{15, 1}, {45, 1}})};    // two of four
    SXMPFiles files;
    Properties p;
    ASSERT_TRUE(Import(files, t.Build(), p));
    // Text that is not valid UTF-8 is taken as Latin-1 here: the byte E9 becomes C3 A9, and F6
    // becomes C3 B6.
    EXPECT_EQ(Value(p, "dc:creator[1]"), "Andr\xc3\xa9 L\xc3\xb6we");
    for (const char* path : {"tiff:Make", "tiff:Model", "tiff:Orientation", "xmp:CreatorTool", "xmp:ModifyDate",
                             "exif:ExposureTime", "exif:Flash", "exif:DateTimeOriginal", "exif:UserComment",
                             "exifEX:LensSpecification", "exif:ISOSpeedRatings[17]"})
        EXPECT_EQ(Value(p, path), kAbsent) << path;
    // Together with the absent [17] above this pins the cut-off: the first 16 of the 40 values are
    // kept and the rest dropped, instead of the whole tag being refused.
    EXPECT_EQ(Value(p, "exif:ISOSpeedRatings[16]"), "100");
}

// The packet is checked before the toolkit sees it: one past a limit is left
// out with the limit named, and of one longer than the size limit no more
// than one byte past it is read. A damaged packet is left out and named too.
// The tags come across all the same.
TEST(TiffImport, APacketPastALimitIsLeftOutAndNamed) {
    // Adds up the bytes actually delivered, not those requested, so a large request that comes
    // back short is not counted in full.
    struct CountingIO : KV_MemoryBuffer_XMP_IO {
        uint32_t Read(void* buffer, uint32_t count, bool readAll) override {
            const uint32_t n = KV_MemoryBuffer_XMP_IO::Read(buffer, count, readAll);
            read += n;
            return n;
        }
        uint64_t read = 0;
    };
    std::string deep = "<xmp:Rating>3</xmp:Rating>";
    // The 61 wrappers and xmp:Rating make 62 levels. The case needs 65, so the elements that
    // XmpPacket puts around its content have to supply the other three; a change there shifts this
    // count.
    for (int i = 0; i < 61; ++i) deep = "<xmp:S rdf:parseType=\"Resource\">" + deep + "</xmp:S>";
    // An empty skipped means that the packet was accepted. Rating occurs only in the packet, so it
    // shows whether the packet was used, while Make comes from its tag in every case. The large
    // packet has a 6 MiB label against the 4 MiB named in the message, and its Rating comes first,
    // so a partial import would be noticed.
    const struct {
        const char* what;
        std::string packet;
        const char* skipped;
        const char* rating;  // from the packet
    } cases[] = {
        {"within the limits", XmpPacket("<xmp:Rating>3</xmp:Rating>"), "", "3"},
        {"nested 65 deep", XmpPacket(deep), "elements nested deeper than 64", kAbsent},
        {"larger than the limit",
         XmpPacket("<xmp:Rating>3</xmp:Rating><xmp:Label>" + std::string(6 << 20, 'x') + "</xmp:Label>"),
         "larger than 4 MiB", kAbsent},
        {"damaged", XmpPacket("<xmp:Rating>3</xmp:Ratin>"), "XMP packet could not be parsed", kAbsent},
        {"with a DOCTYPE", "<!DOCTYPE x:xmpmeta>" + XmpPacket("<xmp:Rating>3</xmp:Rating>"),
         "a DOCTYPE, which XMP does not allow", kAbsent},
    };
    SXMPFiles files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TiffFixture t;
        t.ifd0 = {t.Ascii(271, "Canon"), t.Bytes(700, 7, c.packet)};
        std::vector<uint8_t> bytes = t.Build();
        CountingIO io;
        io.mBuffer = bytes.data();
        io.mLength = int64_t(bytes.size());
        ASSERT_TRUE(files.OpenFile(&io, kXmpTiffFile, kXmpOpenForRead));
        // The reason is available as soon as the file is open, before GetXMP is called.
        EXPECT_EQ(files.SkippedPacket(), c.skipped);
        // The 4096 bytes are room for the header, the directory and the short values. Reading the
        // 6 MiB packet in full would go well past this bound.
        EXPECT_LT(io.read, kXmpPacketLimits.bytes + 4096);
        SXMPMeta meta;
        files.GetXMP(&meta);
        const Properties p = PropertyMap(meta);
        EXPECT_EQ(Value(p, "tiff:Make"), "Canon");
        EXPECT_EQ(Value(p, "xmp:Rating"), c.rating);
        files.CloseFile(0);
        // Closing clears the reason, so with the shared files object one case cannot pass its
        // message on to the next.
        EXPECT_EQ(files.SkippedPacket(), "");
    }
}

// Random damage of a complete file: the handler opens it or not, imports
// what it finds, and never reads or writes out of bounds.
TEST(TiffImport, ShortFuzzRun) {
    SXMPFiles files;
    // The fixed seed makes every run produce the same files. The standard defines the output of
    // mt19937 exactly, and taking remainders avoids the distributions, whose results differ
    // between libraries.
    std::mt19937 random(20240611);
    for (bool bigEndian : {false, true}) {
        const std::vector<uint8_t> good = FullFixture(bigEndian).Build();
        // This is 178 bytes: the header, the entry count and the 14 entries. It has to follow the
        // number of IFD0 tags in FullFixture.
        const size_t structure = 8 + 2 + 12 * 14;  // header and IFD0, where damage hurts most
        for (int round = 0; round < 1500; ++round) {
            std::vector<uint8_t> bytes = good;
            const int edits = 1 + int(random() % 6);
            for (int e = 0; e < edits; ++e) {
                // About a third of the edits may land anywhere, the others stay within the
                // structure. Spread evenly, most would only change characters of values and the
                // packet.
                const size_t span = (random() % 3 == 0) ? bytes.size() : std::min(structure, bytes.size());
                bytes[random() % span] = uint8_t(random());
            }
            // About one file in eight is cut to a random length, possibly zero. This comes after
            // the edits, since an empty vector would make span zero and the remainder above
            // undefined.
            if (random() % 8 == 0) bytes.resize(random() % bytes.size());
            Properties p;
            // The result is ignored because either outcome is allowed. The run fails only through
            // a crash, an uncaught exception or the report of a memory checker.
            Import(files, bytes, p);
        }
    }
}

}  // namespace
