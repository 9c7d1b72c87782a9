// The CR3 builder over synthetic CMT blocks: which blocks count, which wins,
// and what damaged lengths, offsets and reads do.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/dng/xmp_build_support.h"
#include "tests/platform/xmp/tiff_fixture.h"
#include "tests/platform/xmp/xmp_test_support.h"

namespace {

using Properties = std::map<std::string, std::string>;
// Stands in for a property the packet lacks, so one string comparison can check both presence and
// absence. A property that is present but empty reads as "" and stays distinct from it.
constexpr char kAbsent[] = "<absent>";

std::string Value(const Properties& p, const std::string& path) {
    const auto it = p.find(path);
    return it == p.end() ? kAbsent : it->second;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// IFD0 of the CR3: names, a date and a packet of its own.
std::string Cmt1(const std::string& packetBody) {
    // The block carries native tags and, in tag 700, an XMP packet. The tests can therefore tell
    // what came from IFD0 itself (tiff:Make) from what came from its packet (xmp:Rating).
    TiffFixture t;
    t.ifd0 = {t.Ascii(271, "Canon"), t.Ascii(272, "Canon EOS R"), t.Ascii(306, "2020:01:02 03:04:05"),
              t.Bytes(700, 1, XmpPacket(packetBody))};
    return Bytes(t.Build());
}

// A bare Exif directory at offset 8, in either byte order.
std::string Cmt2(bool bigEndian) {
    // The exposure of 1/80 differs on purpose from the 1/10 in CMT1's default packet, so the value
    // in the result shows which block won.
    TiffFixture t(bigEndian);
    t.ifd0 = {t.Rational(0x829A, {{1, 80}}), t.Rational(0x829D, {{4, 1}}), t.Short(0x8827, {800}),
              t.Ascii(0x9003, "2020:01:02 03:04:05")};
    return Bytes(t.Build());
}

// A bare GPS directory at offset 8.
std::string Cmt4() {
    TiffFixture t;
    // The length of 4 is needed because the version bytes end in zeros; a string made from the
    // bare literal would stop after the second byte. The three rationals and "S" are expected back
    // as "33,52,4S".
    t.ifd0 = {t.Bytes(0, 1, std::string("\2\3\0\0", 4)), t.Ascii(1, "S"), t.Rational(2, {{33, 1}, {52, 1}, {4, 1}})};
    return Bytes(t.Build());
}

// Describes one synthetic file. The defaults give a sound file with all three blocks, and a case
// changes only what it is about. In both arrays index 0 is CMT1, 1 is CMT2 and 2 is CMT4.
struct Layout {
    std::string cmt1 = Cmt1("<exif:ExposureTime>1/10</exif:ExposureTime><xmp:Rating>2</xmp:Rating>");
    std::string cmt2 = Cmt2(false);
    std::string cmt4 = Cmt4();
    // Recorded lengths and offsets; -1: as laid out.
    int64_t size[3] = {-1, -1, -1};
    int64_t offset[3] = {-1, -1, -1};
    int64_t sparseLength = 0;  // grow the file to this length
    std::string sidecar;
    int64_t readableOfCmt2 = -1;  // the bytes to be had end this far into CMT2
};

// Writes the file, opens it, fills in the block positions and runs the builder. On success nodes
// holds the parsed packet; on failure it holds the raw packet text under the single key "packet",
// so a case can check that too.
StatusCode BuildCr3(const ScratchDir& dir, const Layout& l, Properties& nodes) {
    // The box text is mere filler here: the builder learns where the blocks are from the context
    // fields set below.
    std::string file = "....ftypcrx ....moov....uuid";
    const std::string* blocks[3] = {&l.cmt1, &l.cmt2, &l.cmt4};
    uint64_t offsets[3];
    for (int i = 0; i < 3; ++i) {
        file += "CMTx";
        // Taken after the four-letter tag is appended, so the offset points at the first byte of
        // the block's TIFF header.
        offsets[i] = file.size();
        file += *blocks[i];
    }
    file += "trailing box";
    const std::string path = dir.Write("IMG_0001.CR3", file);
    // Growing with truncate fills the new range with zeros without writing them. It has to happen
    // before the file is opened below.
    if (l.sparseLength && truncate(path.c_str(), l.sparseLength) != 0) ADD_FAILURE() << "no sparse file";
    if (!l.sidecar.empty()) dir.Write("IMG_0001.CR3.xmp", XmpPacket(l.sidecar));

    OpenRawFile raw(path);
    RawImageContext& c = raw.context;
    // Cuts the readable bytes at a point inside CMT2: CMT1 stays whole, CMT2 keeps its first
    // readableOfCmt2 bytes, and CMT4, which lies behind it, is out of reach altogether.
    if (l.readableOfCmt2 >= 0)
        c.mFileBytes = ByteView(reinterpret_cast<const uint8_t*>(file.data()), offsets[1] + l.readableOfCmt2);
    uint64_t* offsetFields[3] = {&c.mCmt1Offset, &c.mCmt2Offset, &c.mCmt4Offset};
    uint32_t* sizeFields[3] = {&c.mCmt1Size, &c.mCmt2Size, &c.mCmt4Size};
    // Only negative entries fall back to the real layout. Zero is a genuine override, which is how
    // a case records a block as missing.
    for (int i = 0; i < 3; ++i) {
        *offsetFields[i] = l.offset[i] >= 0 ? uint64_t(l.offset[i]) : offsets[i];
        *sizeFields[i] = l.size[i] >= 0 ? uint32_t(l.size[i]) : uint32_t(blocks[i]->size());
    }
    // A marker to recognise afterwards: a build that fails must leave this text in place.
    c.mXmpPacket = "previous";
    const StatusCode status = BuildXmpFromCmtBlocks(c, c.mXmpPacket, false, "", "", false, false, false, "", false,
                                                    false, false, false, false, false);
    nodes = status == 0 ? PropertyMap(ParsePacket(c.mXmpPacket)) : Properties{{"packet", c.mXmpPacket}};
    return status;
}

TEST(XmpCr3Blocks, BlocksLengthsAndDamage) {
    // One byte over the limit: 64 * 1048576 + 1 = 67108865.
    const uint32_t kTooLarge = (64u << 20) + 1;
    // Each expected map names just the properties that matter to its case; other properties in the
    // packet are not looked at. Apart from the toolkit failure, damage to a block is expected to
    // cost that block alone, with status 0 and the other readable blocks still merged.
    const struct {
        const char* what;
        std::function<void(Layout&)> setup;
        StatusCode status;
        Properties expected;
    } cases[] = {
        {"all three blocks",
         [](Layout&) {},
         0,
         {{"tiff:Make", "Canon"},
          {"xmp:ModifyDate", "2020-01-02T03:04:05"},
          {"exif:ExposureTime", "1/80"},  // CMT2's value over CMT1's packet
          {"exif:FNumber", "4/1"},
          {"exif:ISOSpeedRatings[1]", "800"},
          {"xmp:Rating", "2"},
          {"exif:GPSVersionID", "2.3.0.0"},
          {"exif:GPSLatitude", "33,52,4S"},
          {"xmp:CreatorTool", kXmpCreatorTool}}},
        {"CMT1 shorter than 9 bytes",
         [](Layout& l) { l.size[0] = 8; },
         0,
         {{"tiff:Make", kAbsent}, {"xmp:Rating", kAbsent}, {"exif:ExposureTime", "1/80"}}},
        {"a sidecar beats every block",
         [](Layout& l) { l.sidecar = "<exif:ExposureTime>1/2</exif:ExposureTime><xmp:Rating>5</xmp:Rating>"; },
         0,
         {{"exif:ExposureTime", "1/2"}, {"xmp:Rating", "5"}, {"tiff:Make", "Canon"}}},
        {"no CMT4",
         [](Layout& l) {
             // Both fields are set to 0 explicitly, since leaving them at -1 would record the real
             // CMT4.
             l.size[2] = 0;
             l.offset[2] = 0;
         },
         0,
         {{"exif:GPSVersionID", kAbsent}, {"exif:FNumber", "4/1"}}},
        {"CMT2 shorter than a TIFF header",
         [](Layout& l) { l.size[1] = 7; },
         0,
         {{"exif:ExposureTime", "1/10"}, {"exif:GPSVersionID", "2.3.0.0"}}},
        {"CMT2 longer than the file",
         [](Layout& l) { l.size[1] = 0xFFFFFFF0u; },
         0,
         {{"exif:ExposureTime", "1/10"}, {"exif:FNumber", kAbsent}, {"exif:GPSLatitude", "33,52,4S"}}},
        {"CMT2 beyond 64 MiB inside the file",
         [&](Layout& l) {
             l.size[1] = kTooLarge;
             // The extra 4096 bytes leave room for what precedes CMT2, so the recorded range ends
             // within the file and its size is the reason to leave it out.
             l.sparseLength = int64_t(kTooLarge) + 4096;
         },
         0,
         {{"exif:FNumber", kAbsent}, {"tiff:Make", "Canon"}}},
        {"CMT4 offset past the end",
         [](Layout& l) { l.offset[2] = 1 << 30; },
         0,
         {{"exif:GPSVersionID", kAbsent}, {"exif:FNumber", "4/1"}}},
        {"the bytes ending inside CMT2",
         [](Layout& l) { l.readableOfCmt2 = 20; },
         0,
         {{"tiff:Make", "Canon"}, {"exif:FNumber", kAbsent}, {"exif:GPSVersionID", kAbsent}}},
        {"a big-endian CMT2",
         [](Layout& l) { l.cmt2 = Cmt2(true); },
         0,
         {{"exif:ExposureTime", "1/80"}, {"exif:ISOSpeedRatings[1]", "800"}}},
        {"a toolkit failure in the rewrite",
         [](Layout& l) { l.cmt1 = Cmt1("<exifEX:SensitivityType>abc</exifEX:SensitivityType>"); },
         kStatusXmpToolkitFailed,
         {{"packet", "previous"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, because the file name is the same every time and a
        // sidecar left by one case would be picked up by the next.
        ScratchDir dir;
        Layout layout;
        c.setup(layout);
        Properties nodes;
        // A wrong status ends the test here, as the nodes would then hold something other than
        // what the expectations are written for.
        ASSERT_EQ(BuildCr3(dir, layout, nodes), c.status);
        for (const auto& [path, value] : c.expected) EXPECT_EQ(Value(nodes, path), value) << path;
    }
}

}  // namespace
