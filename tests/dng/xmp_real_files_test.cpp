// Real camera files given to their builder with the default options. What
// the packet must hold is derived from exiftool's reading of the same file
// through the import table and the rewrite.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dng/exiftool_json.h"
#include "tests/dng/real_cr3_blocks.h"
#include "tests/dng/xmp_build_support.h"
#include "tests/platform/xmp/xmp_test_support.h"

namespace {

using Properties = std::map<std::string, std::string>;

// How a value from exiftool is compared with the packet's text. Text and Integer must match
// exactly, Number is compared by value, Dotted swaps spaces for dots, and the two Apex forms undo
// a logarithm first.
enum class Form { Text, Integer, Number, ApexTime, ApexAperture, Dotted };

struct Mapping {
    const char* tag;   // exiftool's group:name
    const char* path;  // where the packet holds it after the rewrite
    Form form;
};

// Each row ties one raw tag to one property. It works both ways: a tag that is present must arrive
// at the path, and a tag that is absent means the path must be absent too. Flash, LensInfo and the
// dates are handled separately below, because one tag gives several values or several tags give
// one.
const Mapping kMappings[] = {
    {"IFD0:Make", "tiff:Make", Form::Text},
    {"IFD0:Model", "tiff:Model", Form::Text},
    {"IFD0:Artist", "dc:creator[1]", Form::Text},
    {"IFD0:Copyright", "dc:rights[1]", Form::Text},
    {"IFD0:ImageDescription", "dc:description[1]", Form::Text},
    {"ExifIFD:ExposureTime", "exif:ExposureTime", Form::Number},
    {"ExifIFD:FNumber", "exif:FNumber", Form::Number},
    {"ExifIFD:ExposureProgram", "exif:ExposureProgram", Form::Integer},
    {"ExifIFD:ISO", "exif:ISOSpeedRatings[1]", Form::Integer},
    {"ExifIFD:SensitivityType", "exif:SensitivityType", Form::Integer},
    {"ExifIFD:RecommendedExposureIndex", "exifEX:RecommendedExposureIndex", Form::Integer},
    {"ExifIFD:ISOSpeed", "exifEX:ISOSpeed", Form::Integer},
    {"ExifIFD:ExifVersion", "exif:ExifVersion", Form::Text},
    {"ExifIFD:ShutterSpeedValue", "exif:ShutterSpeedValue", Form::ApexTime},
    {"ExifIFD:ApertureValue", "exif:ApertureValue", Form::ApexAperture},
    {"ExifIFD:MaxApertureValue", "exif:MaxApertureValue", Form::ApexAperture},
    {"ExifIFD:ExposureCompensation", "exif:ExposureBiasValue", Form::Number},
    {"ExifIFD:SubjectDistance", "exif:SubjectDistance", Form::Number},
    {"ExifIFD:MeteringMode", "exif:MeteringMode", Form::Integer},
    {"ExifIFD:FocalLength", "exif:FocalLength", Form::Number},
    {"ExifIFD:UserComment", "exif:UserComment[1]", Form::Text},
    {"ExifIFD:FocalPlaneXResolution", "exif:FocalPlaneXResolution", Form::Number},
    {"ExifIFD:FocalPlaneYResolution", "exif:FocalPlaneYResolution", Form::Number},
    {"ExifIFD:FocalPlaneResolutionUnit", "exif:FocalPlaneResolutionUnit", Form::Integer},
    {"ExifIFD:CustomRendered", "exif:CustomRendered", Form::Integer},
    {"ExifIFD:ExposureMode", "exif:ExposureMode", Form::Integer},
    {"ExifIFD:WhiteBalance", "exif:WhiteBalance", Form::Integer},
    {"ExifIFD:FocalLengthIn35mmFormat", "exif:FocalLengthIn35mmFilm", Form::Integer},
    {"ExifIFD:SceneCaptureType", "exif:SceneCaptureType", Form::Integer},
    {"ExifIFD:OwnerName", "aux:OwnerName", Form::Text},
    {"ExifIFD:SerialNumber", "aux:SerialNumber", Form::Text},
    {"ExifIFD:LensMake", "exif:LensMake", Form::Text},
    {"ExifIFD:LensModel", "aux:Lens", Form::Text},
    {"ExifIFD:LensSerialNumber", "aux:LensSerialNumber", Form::Text},
    {"GPS:GPSVersionID", "exif:GPSVersionID", Form::Dotted},
    {"GPS:GPSAltitudeRef", "exif:GPSAltitudeRef", Form::Integer},
    {"GPS:GPSAltitude", "exif:GPSAltitude", Form::Number},
};

// Accepts "1/80" as well as a plain number. A denominator of zero gives 0, not infinity or NaN, so
// the comparisons always have a finite number.
double RationalValue(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return std::stod(text);
    const double d = std::stod(text.substr(slash + 1));
    return d == 0 ? 0 : std::stod(text.substr(0, slash)) / d;
}

// Joins up to three tags into one XMP date: "2018:02:21 12:08:56", "21" and "+00:00" become
// "2018-02-21T12:08:56.21+00:00". Sub-seconds and zone are left off when their tags are absent. A
// missing or too short date gives "", which the caller reads as "must not be in the packet".
std::string IsoDate(const ExiftoolTags& t, const char* date, const char* subSec, const char* offset) {
    const auto d = t.find(date);
    if (d == t.end() || d->second.size() < 19) return "";
    std::string iso = d->second.substr(0, 10) + "T" + d->second.substr(11, 8);
    iso[4] = iso[7] = '-';
    if (t.count(subSec)) iso += "." + t.at(subSec);
    if (t.count(offset)) iso += t.at(offset);
    return iso;
}

// True for an empty string as well. Text tags with nothing but spaces are expected to be left out
// of the packet, so they are treated like missing ones.
bool Blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// Compares the packet with exiftool's reading of the raw file, property by
// property, and checks that nothing else arrived. In a CR3, IFD0 and the
// Exif directory are separate blocks, so IFD0's date has no sub-seconds or
// zone to join.
void ExpectPacketMatchesExiftool(const std::string& packet, const ExiftoolTags& t, bool separateBlocks = false) {
    const Properties p = PropertyMap(ParsePacket(packet));
    // Collects the top-level name of every property found where it was expected, for the check at
    // the end that nothing else is in the packet.
    std::set<std::string> explained;
    auto has = [&](const std::string& path, const std::string& value) {
        const auto it = p.find(path);
        if (it == p.end()) {
            ADD_FAILURE() << path << " is missing; expected " << value;
            return false;
        }
        // Cuts at the first bracket or slash, so "aux:LensInfo[2]" and "exif:Flash/exif:Fired"
        // count for their whole property. It is done before the value is compared, so a wrong
        // value is not reported a second time as an unexpected property.
        explained.insert(path.substr(0, path.find_first_of("[/")));
        return true;
    };
    auto expectEqual = [&](const std::string& path, const std::string& value) {
        if (has(path, value)) {
            EXPECT_EQ(p.at(path), value) << path;
        }
    };

    for (const Mapping& m : kMappings) {
        SCOPED_TRACE(m.tag);
        const auto it = t.find(m.tag);
        // A blank text falls into this branch too: the tag exists in the file, yet the packet must
        // not carry it.
        if (it == t.end() || (m.form == Form::Text && Blank(it->second))) {
            EXPECT_EQ(p.count(m.path), 0u) << m.path << " has no source";
            continue;
        }
        const std::string& v = it->second;
        if (!has(m.path, v)) continue;
        const std::string& x = p.at(m.path);
        switch (m.form) {
            case Form::Text:
            case Form::Integer: EXPECT_EQ(x, v) << m.path; break;
            case Form::Dotted: {
                std::string dotted = v;
                for (char& c : dotted) c = c == ' ' ? '.' : c;
                EXPECT_EQ(x, dotted);
                break;
            }
            // The tolerance is relative to the value, so it shrinks to 0 when exiftool reads 0,
            // and the packet must then hold exactly 0.
            case Form::Number: EXPECT_NEAR(RationalValue(x), std::stod(v), 1e-6 * std::fabs(std::stod(v))); break;
            // The packet keeps the APEX value, Tv = -log2(t), while exiftool gives seconds. For
            // 1/80 s, Tv is about 6.3219, and 2 to the power of -6.3219 is 0.0125 again.
            case Form::ApexTime:
                EXPECT_NEAR(std::pow(2.0, -RationalValue(x)), std::stod(v), 1e-6 * std::stod(v));
                break;
            // Here the APEX value is Av = 2 * log2(N), so half of it is the exponent. For f/3.5,
            // Av is about 3.6147, and 2 to the power of 1.8074 gives 3.5.
            case Form::ApexAperture:
                EXPECT_NEAR(std::pow(2.0, RationalValue(x) / 2), std::stod(v), 1e-6 * std::stod(v));
                break;
        }
    }
    if (t.count("ExifIFD:Flash")) {
        // One number packs five fields: bit 0 fired, bits 1 and 2 return, bits 3 and 4 mode, bit 5
        // function, bit 6 red-eye. A value of 16 gives Fired False, Return 0, Mode 2, Function
        // False and RedEyeMode False. The shifts bind tighter than the masks, so no parentheses
        // are needed.
        const int f = std::stoi(t.at("ExifIFD:Flash"));
        const char* truth[] = {"False", "True"};
        expectEqual("exif:Flash/exif:Fired", truth[f & 1]);
        expectEqual("exif:Flash/exif:Return", std::to_string(f >> 1 & 3));
        expectEqual("exif:Flash/exif:Mode", std::to_string(f >> 3 & 3));
        expectEqual("exif:Flash/exif:Function", truth[f >> 5 & 1]);
        expectEqual("exif:Flash/exif:RedEyeMode", truth[f >> 6 & 1]);
    }
    if (t.count("ExifIFD:LensInfo")) {
        std::istringstream in(t.at("ExifIFD:LensInfo"));
        double v;
        // Reads the numbers in order and pairs each with the item of the same position, counted
        // from 1 as in XMP. Reading stops at the first word that is not a number.
        for (int i = 1; in >> v; ++i) {
            const std::string path = "aux:LensInfo[" + std::to_string(i) + "]";
            if (has(path, std::to_string(v))) {
                EXPECT_NEAR(RationalValue(p.at(path)), v, 1e-9) << path;
            }
        }
    }
    // DateTimeOriginal feeds two properties, its own and photoshop:DateCreated, while
    // xmp:CreateDate comes from the digitised date. In a CR3, empty names are passed for IFD0's
    // sub-seconds and zone; they match no tag, so nothing is appended.
    const struct {
        const char* path;
        std::string value;
    } dates[] = {
        {"xmp:ModifyDate", separateBlocks ? IsoDate(t, "IFD0:ModifyDate", "", "")
                                          : IsoDate(t, "IFD0:ModifyDate", "ExifIFD:SubSecTime", "ExifIFD:OffsetTime")},
        {"exif:DateTimeOriginal",
         IsoDate(t, "ExifIFD:DateTimeOriginal", "ExifIFD:SubSecTimeOriginal", "ExifIFD:OffsetTimeOriginal")},
        {"photoshop:DateCreated",
         IsoDate(t, "ExifIFD:DateTimeOriginal", "ExifIFD:SubSecTimeOriginal", "ExifIFD:OffsetTimeOriginal")},
        {"xmp:CreateDate",
         IsoDate(t, "ExifIFD:CreateDate", "ExifIFD:SubSecTimeDigitized", "ExifIFD:OffsetTimeDigitized")},
    };
    // An empty expected date demands that the property be absent, so a date made up from nothing
    // fails as well.
    for (const auto& d : dates) {
        if (!d.value.empty())
            expectEqual(d.path, d.value);
        else
            EXPECT_EQ(p.count(d.path), 0u) << d.path;
    }
    // The rewrite's own values under the default options.
    const Properties fixed = {{"xmp:CreatorTool", kXmpCreatorTool},
                              {"dc:format", "image/dng"},
                              {"crs:ProcessVersion", "99.0"},
                              {"crs:AutoLateralCA", "1"},
                              {"crs:Sharpness", "0"},
                              {"crs:LuminanceSmoothing", "0"},
                              {"crs:ColorNoiseReduction", "0"},
                              {"aux:LateralChromaticAberrationCorrectionAlreadyApplied", "True"},
                              {"aux:VignetteCorrectionAlreadyApplied", "True"}};
    // These properties have no source in the raw file. Passing them through expectEqual also
    // enters them in explained; otherwise the last loop would report them.
    for (const auto& [path, value] : fixed) expectEqual(path, value);
    // Nothing else: no image structure, no exifEX duplicates, no other tiff:.
    for (const auto& [path, value] : p) {
        const std::string top = path.substr(0, path.find_first_of("[/"));
        // Works only after all checks above have run, since each adds its names to explained. A
        // new property in the rewrite needs an expectation above, or it fails here.
        EXPECT_TRUE(explained.count(top)) << "unexpected " << path << " = " << value;
    }
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

TEST(XmpRealFiles, Cr2FilesThroughTheirBuilder) {
    if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
    const std::string files[] = {std::string(ZANDRITH_TESTDATA_DIR) + "/metadata-only-EOS-350D.CR2",
                                 ZANDRITH_SAMPLE_CR2};
    // Counts the files really compared, so a run in which none was found is reported as skipped
    // and not as passed.
    int tested = 0;
    for (const std::string& path : files) {
        if (!Exists(path)) continue;
        SCOPED_TRACE(path);
        ++tested;
        const ExiftoolTags tags = ReadWithExiftool(path);
        // Stops early when exiftool could not read the file. With no tags, the comparison would
        // expect nearly everything to be absent and report a flood of misleading failures.
        ASSERT_TRUE(tags.count("IFD0:Make"));
        OpenRawFile raw(path);
        // The context's ISO is filled in by hand, as the rewrite looks at it besides the file's
        // own tags. It must be set before BuildXmp.
        raw.context.mIso = uint32_t(std::stoul(tags.at("ExifIFD:ISO")));
        ASSERT_EQ(BuildXmp(raw.context, SwitchesFromOptions(ZandrithConversionOptionsObject{})), 0);
        ExpectPacketMatchesExiftool(raw.context.mXmpPacket, tags);
    }
    if (tested == 0) GTEST_SKIP() << "no real CR2 file here";
}

TEST(XmpRealFiles, Cr3BlocksThroughTheirBuilder) {
    const std::string path = std::string(ZANDRITH_TESTDATA_DIR) + "/metadata-only-EOS-M50.CR3";
    if (!Exists(path)) GTEST_SKIP() << "no real CR3 file here";
    if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
    const ExiftoolTags tags = ReadWithExiftool(path);
    OpenRawFile raw(path);
    ASSERT_TRUE(LocateCmtBlocks(raw.context));
    // Without CMT2 there would be no Exif block to merge, and this states the cause more clearly
    // than a list of missing properties.
    ASSERT_NE(raw.context.mCmt2Size, 0u);
    raw.context.mIso = uint32_t(std::stoul(tags.at("ExifIFD:ISO")));
    ASSERT_EQ(BuildXmp(raw.context, SwitchesFromOptions(ZandrithConversionOptionsObject{})), 0);
    // The last argument says that IFD0 and Exif came as separate blocks, so xmp:ModifyDate is
    // expected without sub-seconds and zone.
    ExpectPacketMatchesExiftool(raw.context.mXmpPacket, tags, true);

    // The values the M50 is known for.
    const Properties p = PropertyMap(ParsePacket(raw.context.mXmpPacket));
    // Literal values, independent of exiftool, so a misreading shared by exiftool's output and the
    // mapping table would still be noticed.
    EXPECT_EQ(p.at("tiff:Make"), "Canon");
    EXPECT_EQ(p.at("tiff:Model"), "Canon EOS M50");
    EXPECT_EQ(p.at("exif:ExposureTime"), "1/80");
    // Compared by value, because 35/10 and 7/2 would be equally right spellings of the same
    // aperture.
    EXPECT_NEAR(RationalValue(p.at("exif:FNumber")), 3.5, 1e-9);
    EXPECT_EQ(p.at("exif:ISOSpeedRatings[1]"), "12800");
    // The sensitivity must be one item. Appending it again instead of setting it would show up as
    // a second.
    EXPECT_EQ(p.count("exif:ISOSpeedRatings[2]"), 0u);
    EXPECT_EQ(p.at("exif:SensitivityType"), "2");
    EXPECT_EQ(p.at("aux:SerialNumber"), "613040000565");
    EXPECT_EQ(p.at("aux:Lens"), "EF-M15-45mm f/3.5-6.3 IS STM");
    EXPECT_EQ(p.at("aux:LensInfo[1]"), "15/1");
    EXPECT_EQ(p.at("aux:LensInfo[2]"), "45/1");
    EXPECT_EQ(p.at("exif:DateTimeOriginal"), "2018-02-21T12:08:56.21+00:00");
    // These must be gone after the rewrite: they either describe the raw file's own image
    // structure or repeat, under an exifEX name, what is kept under exif or aux.
    for (const char* gone : {"exif:ColorSpace", "exif:PixelXDimension", "exifEX:BodySerialNumber", "exifEX:LensModel",
                             "exifEX:SensitivityType", "exifEX:LensSpecification"})
        EXPECT_EQ(p.count(gone), 0u) << gone;
}

}  // namespace
