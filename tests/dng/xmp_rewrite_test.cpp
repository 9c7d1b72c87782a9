// The CR2 builder end to end on small generated files: the rewrite of the
// metadata for a DNG, driven by the options, and its failures.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/dng/xmp_build_support.h"
#include "tests/platform/xmp/tiff_fixture.h"
#include "tests/platform/xmp/xmp_test_support.h"

namespace {

using Properties = std::map<std::string, std::string>;
// Marks a path that is not in the packet, so expected values and expected absences can stand in
// the same table.
constexpr char kAbsent[] = "<absent>";

std::string Value(const Properties& p, const std::string& path) {
    const auto it = p.find(path);
    return it == p.end() ? kAbsent : it->second;
}

// One generated file with its options and what must come of it. The defaults describe an ordinary
// file that builds with status 0, so a case names only what differs. Designated initialisers must
// follow the order in which the fields are declared here.
struct RewriteCase {
    const char* what;
    std::string packet = {};                      // RDF body of the file's own packet; empty: none
    std::function<void(TiffFixture&)> tags = {};  // tags beyond Make, Model and ExposureTime
    uint32_t iso = 0;
    uint16_t pictureStyle = 0;
    std::function<void(XmpBuildSwitches&)> options = {};
    StatusCode status = 0;
    Properties expected = {};
    // Properties of a prefix allowed to remain (all others of it must be gone).
    std::map<std::string, std::set<std::string>> onlyThese = {};
};

// Builds the packet of a generated CR2: the status, and the packet's nodes.
StatusCode BuildCase(const ScratchDir& dir, const RewriteCase& c, Properties& nodes, std::string& packet) {
    TiffFixture t;
    // Tags 274 and 282 are in every file so that the thinning of the tiff: properties has
    // something to remove even when a case adds nothing itself.
    t.ifd0 = {t.Ascii(271, "Canon"), t.Ascii(272, "Canon EOS 5D Mark IV"), t.Short(274, {1}),
              t.Rational(282, {{72, 1}})};
    t.exif = {t.Rational(0x829A, {{1, 80}})};
    // With an empty body the tag is left out altogether, so such a file has no packet at all,
    // which differs from having an empty one.
    if (!c.packet.empty()) t.ifd0.push_back(t.Bytes(700, 1, XmpPacket(c.packet)));
    // Runs after both directories have been assigned, so a case can append to them, and before
    // Build, which turns them into bytes.
    if (c.tags) c.tags(t);
    // Every call writes the same name, so a directory shared between cases always holds just the
    // current file.
    OpenRawFile raw(dir.Write("IMG_0001.CR2", t.Build()));
    raw.context.mIso = c.iso;
    raw.context.mPictureStyle = c.pictureStyle;
    // Lets the caller see whether a failed build touched the packet.
    raw.context.mXmpPacket = "previous";
    XmpBuildSwitches s;
    // The callback gets default switches and changes only those its case is about.
    if (c.options) c.options(s);
    const StatusCode status = BuildXmp(raw.context, s);
    // The text is handed out whatever the status, since the failure cases check it. The nodes are
    // filled only on success and stay empty otherwise.
    packet = raw.context.mXmpPacket;
    nodes.clear();
    if (status == 0) nodes = PropertyMap(ParsePacket(packet));
    return status;
}

// Checks single values first, then whole prefixes. The first part cannot see leftovers nobody
// thought to list, and the second part catches those.
void Check(const RewriteCase& c, const Properties& nodes) {
    for (const auto& [path, value] : c.expected) EXPECT_EQ(Value(nodes, path), value) << path;
    // An empty set of allowed names means that nothing with the prefix may remain.
    for (const auto& [prefix, allowed] : c.onlyThese)
        for (const auto& [path, value] : nodes)
            if (path.rfind(prefix, 0) == 0) {
                // Nested nodes and array items are judged by the property they belong to. Whole
                // names are compared, so allowing "tiff:Make" does not let "tiff:MakeAndMore"
                // through; that one needs its own entry.
                const std::string top = path.substr(0, path.find_first_of("/["));
                EXPECT_TRUE(allowed.count(top)) << path << " should be gone";
            }
}

TEST(XmpRewrite, CasesOverSmallPackets) {
    // The three ISO cases sit around 65535, the largest number 16 bits can hold. At 65534 nothing
    // is added. From 65535 on, exif:ISO stays at 65535 while exif:ISOSpeed carries the real value,
    // so 102400 gives 65535 and 102400. The sensitivity and lens cases follow one pattern: a value
    // moves to the kept name if that is free, and the duplicate disappears either way.
    const RewriteCase cases[] = {
        {.what = "raw file without XMP",
         .expected = {{"xmp:CreatorTool", kXmpCreatorTool},
                      {"dc:format", "image/dng"},
                      {"crs:ProcessVersion", "99.0"},
                      {"crs:AutoLateralCA", "1"},
                      {"tiff:Make", "Canon"},
                      {"exif:ExposureTime", "1/80"}}},
        {.what = "ISO 65535 in the context",
         .iso = 65535,
         .expected = {{"exif:ISO", "65535"}, {"exif:ISOSpeed", "65535"}, {"exif:SensitivityType", "2"}}},
        {.what = "ISO above 65535",
         .iso = 102400,
         .expected = {{"exif:ISO", "65535"}, {"exif:ISOSpeed", "102400"}, {"exif:SensitivityType", "2"}}},
        {.what = "ISO below 65535", .iso = 65534, .expected = {{"exif:ISO", kAbsent}, {"exif:ISOSpeed", kAbsent}}},
        {.what = "exifEX:SensitivityType that is no integer",
         .packet = "<exifEX:SensitivityType>abc</exifEX:SensitivityType>",
         .status = kStatusXmpToolkitFailed},
        {.what = "sensitivity moved from exifEX",
         .tags =
             [](TiffFixture& t) {
                 // Both values come in as plain Exif tags here. They must end up under exif:, with
                 // no trace left under the exifEX names.
                 t.exif.push_back(t.Short(0x8830, {2}));
                 t.exif.push_back(t.Short(0x8827, {3200}));
             },
         .expected = {{"exif:SensitivityType", "2"},
                      {"exifEX:SensitivityType", kAbsent},
                      {"exifEX:PhotographicSensitivity", kAbsent},
                      {"exif:ISOSpeedRatings[1]", "3200"}}},
        {.what = "sensitivity already in exif",
         .packet = "<exif:SensitivityType>3</exif:SensitivityType><exifEX:SensitivityType>2</exifEX:SensitivityType>",
         .expected = {{"exif:SensitivityType", "3"}, {"exifEX:SensitivityType", kAbsent}}},
        {.what = "lens specification",
         .packet = "<exifEX:LensSpecification>24/1 70/1 0/0 0/0</exifEX:LensSpecification>",
         .expected = {{"aux:LensInfo", "<1536>"},
                      {"aux:LensInfo[1]", "24/1"},
                      {"aux:LensInfo[2]", "70/1"},
                      {"aux:LensInfo[3]", "0/0"},
                      {"aux:LensInfo[4]", "0/0"},
                      {"aux:LensInfo[5]", kAbsent},
                      {"exifEX:LensSpecification", kAbsent}}},
        {.what = "lens specification with two spaces in a row",
         .packet = "<exifEX:LensSpecification>24/1  70/1 0/0 0/0 </exifEX:LensSpecification>",
         .expected = {{"aux:LensInfo[2]", "70/1"}, {"aux:LensInfo[4]", "0/0"}, {"aux:LensInfo[5]", kAbsent}}},
        {.what = "lens information already present",
         .packet = "<aux:LensInfo>10/1 20/1 4/1 4/1</aux:LensInfo>"
                   "<exifEX:LensSpecification>24/1 70/1 0/0 0/0</exifEX:LensSpecification>",
         .expected = {{"aux:LensInfo", "10/1 20/1 4/1 4/1"}, {"exifEX:LensSpecification", kAbsent}}},
        {.what = "duplicates moved to the kept properties",
         .tags =
             [](TiffFixture& t) {
                 // Five text tags that must each arrive under the kept name shown below, while the
                 // empty set for "exifEX:" demands that no duplicate stays behind. The serial
                 // numbers start with zeros, which would be lost if they were treated as numbers.
                 t.exif.push_back(t.Ascii(0xA430, "Owner"));
                 t.exif.push_back(t.Ascii(0xA431, "0123456789"));
                 t.exif.push_back(t.Ascii(0xA433, "Canon"));
                 t.exif.push_back(t.Ascii(0xA434, "EF24-70mm f/2.8L II USM"));
                 t.exif.push_back(t.Ascii(0xA435, "0000c1234"));
             },
         .expected = {{"aux:OwnerName", "Owner"},
                      {"aux:SerialNumber", "0123456789"},
                      {"exif:LensMake", "Canon"},
                      {"aux:Lens", "EF24-70mm f/2.8L II USM"},
                      {"aux:LensSerialNumber", "0000c1234"}},
         .onlyThese = {{"exifEX:", {}}}},
        {.what = "kept properties win over duplicates",
         .packet = "<aux:SerialNumber>kept</aux:SerialNumber><aux:Lens>kept lens</aux:Lens>",
         .tags =
             [](TiffFixture& t) {
                 // The packet already holds both kept properties, so these tags must neither
                 // replace them nor survive as duplicates.
                 t.exif.push_back(t.Ascii(0xA431, "dup"));
                 t.exif.push_back(t.Ascii(0xA434, "dup lens"));
             },
         .expected = {{"aux:SerialNumber", "kept"}, {"aux:Lens", "kept lens"}},
         .onlyThese = {{"exifEX:", {}}}},
        {.what = "TIFF properties thinned",
         .packet = "<tiff:MakeAndMore>stays</tiff:MakeAndMore><tiff:ImageWidth>6000</tiff:ImageWidth>",
         .tags = [](TiffFixture& t) { t.ifd0.push_back(t.Ascii(270, "described")); },
         .expected = {{"tiff:Make", "Canon"},
                      {"tiff:Model", "Canon EOS 5D Mark IV"},
                      {"tiff:MakeAndMore", "stays"},
                      {"dc:description[1]", "described"}},
         .onlyThese = {{"tiff:", {"tiff:Make", "tiff:Model", "tiff:MakeAndMore"}}}},
        {.what = "image structure removed",
         .tags =
             [](TiffFixture& t) {
                 // Facts about the raw file's own image that do not carry over to the DNG. The
                 // exposure time among the expected values shows that the rest of exif: is left
                 // alone.
                 t.exif.push_back(t.Short(0xA001, {1}));
                 t.exif.push_back(t.Long(0xA002, {6000}));
                 t.exif.push_back(t.Long(0xA003, {4000}));
                 t.exif.push_back(t.Bytes(0xA000, 7, "0100"));
                 // The explicit length keeps the final zero byte, which a string made from the
                 // bare literal would lose.
                 t.exif.push_back(t.Bytes(0x9101, 7, std::string("\1\2\3\0", 4)));
             },
         .expected = {{"exif:ColorSpace", kAbsent},
                      {"exif:PixelXDimension", kAbsent},
                      {"exif:PixelYDimension", kAbsent},
                      {"exif:FlashpixVersion", kAbsent},
                      {"exif:ComponentsConfiguration", kAbsent},
                      {"exif:ExposureTime", "1/80"}}},
        {.what = "creation dates completed both ways",
         .packet = "<photoshop:DateCreated>2019-05-01T10:00:00</photoshop:DateCreated>",
         .expected = {{"xmp:CreateDate", "2019-05-01T10:00:00"}, {"photoshop:DateCreated", "2019-05-01T10:00:00"}}},
        {.what = "digitised date becomes the creation date",
         .tags = [](TiffFixture& t) { t.exif.push_back(t.Ascii(0x9004, "2019:05:01 10:00:00")); },
         .expected = {{"xmp:CreateDate", "2019-05-01T10:00:00"}, {"photoshop:DateCreated", "2019-05-01T10:00:00"}}},
        {.what = "stripCameraRawSettings",
         .packet = "<crs:Exposure2012>+1.00</crs:Exposure2012><crs:ProcessVersion>11.0</crs:ProcessVersion>"
                   "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li></rdf:Seq></crs:ToneCurvePV2012>",
         .options =
             [](XmpBuildSwitches& s) {
                 // Stripping comes before the defaults are set: the file's ProcessVersion of 11.0
                 // turns into 99.0 here, whereas the next case, without stripping, keeps 11.0.
                 s.stripCameraRawSettings = true;
                 // The three zeros asked for must be present although all crs: properties were
                 // stripped, so they too are written after the stripping.
                 s.zeroSharpness = s.zeroLuminanceSmoothing = s.zeroColorNoiseReduction = true;
             },
         .expected = {{"crs:ProcessVersion", "99.0"},
                      {"crs:AutoLateralCA", "1"},
                      {"crs:Sharpness", "0"},
                      {"crs:LuminanceSmoothing", "0"},
                      {"crs:ColorNoiseReduction", "0"}},
         .onlyThese = {{"crs:",
                        {"crs:ProcessVersion", "crs:AutoLateralCA", "crs:Sharpness", "crs:LuminanceSmoothing",
                         "crs:ColorNoiseReduction"}}}},
        {.what = "camera raw settings kept",
         .packet = "<crs:Exposure2012>+1.00</crs:Exposure2012><crs:ProcessVersion>11.0</crs:ProcessVersion>",
         .expected = {{"crs:Exposure2012", "+1.00"}, {"crs:ProcessVersion", "11.0"}, {"crs:Sharpness", kAbsent}}},
        {.what = "stripIptcXmp",
         .packet = "<xmp:Rating>4</xmp:Rating><xmp:Identifier><rdf:Bag><rdf:li>id</rdf:li></rdf:Bag></xmp:Identifier>"
                   "<Iptc4xmpCore:Location>Here</Iptc4xmpCore:Location>"
                   "<Iptc4xmpExt:Event><rdf:Alt><rdf:li xml:lang=\"x-default\">E</rdf:li></rdf:Alt></Iptc4xmpExt:Event>"
                   "<photoshop:City>Bern</photoshop:City>",
         .tags = [](TiffFixture& t) { t.exif.push_back(t.Ascii(0x9003, "2019:05:01 10:00:00")); },
         .options = [](XmpBuildSwitches& s) { s.stripIptcXmp = true; },
         .expected = {{"photoshop:City", "Bern"},
                      {"photoshop:DateCreated", kAbsent},
                      {"exif:DateTimeOriginal", "2019-05-01T10:00:00"},
                      {"dc:format", "image/dng"}},
         .onlyThese = {{"xmp:", {}}, {"Iptc4xmpCore:", {}}, {"Iptc4xmpExt:", {}}}},
        {.what = "stripExif ignores the make and model overrides",
         .packet = "<xmp:CreateDate>2019-05-01T10:00:00</xmp:CreateDate><aux:Firmware>1.0</aux:Firmware>",
         .tags = [](TiffFixture& t) { t.exif.push_back(t.Ascii(0xA434, "lens")); },
         .options =
             [](XmpBuildSwitches& s) {
                 // With stripExif the overrides have no effect, and the file's own make and model
                 // stay. Without it, the next case shows overrides replacing them. The creation
                 // dates go along with the Exif data, but xmp:CreatorTool is still written.
                 s.stripExif = true;
                 s.makeOverride = "Other";
                 s.modelOverride = "Other Model";
             },
         .expected = {{"tiff:Make", "Canon"},
                      {"tiff:Model", "Canon EOS 5D Mark IV"},
                      {"xmp:CreateDate", kAbsent},
                      {"photoshop:DateCreated", kAbsent},
                      {"xmp:CreatorTool", kXmpCreatorTool}},
         .onlyThese = {{"exif:", {}}, {"exifEX:", {}}, {"aux:", {}}}},
        {.what = "make and model overrides",
         .options =
             [](XmpBuildSwitches& s) {
                 // The letter ñ takes two bytes in UTF-8. It is converted explicitly and must come
                 // back as the same two bytes.
                 s.makeOverride = wxString::FromUTF8("Ca\xc3\xb1on");
                 s.modelOverride = "EOS Special";
             },
         .expected = {{"tiff:Make", "Ca\xc3\xb1on"}, {"tiff:Model", "EOS Special"}}},
        {.what = "lens corrections already applied",
         .options = [](XmpBuildSwitches& s) { s.lateralCaApplied = s.vignetteApplied = true; },
         .expected = {{"aux:LateralChromaticAberrationCorrectionAlreadyApplied", "True"},
                      {"aux:VignetteCorrectionAlreadyApplied", "True"}}},
        {.what = "lens corrections left to the reader",
         .expected = {{"aux:LateralChromaticAberrationCorrectionAlreadyApplied", kAbsent},
                      {"aux:VignetteCorrectionAlreadyApplied", kAbsent}}},
    };
    ScratchDir dir;
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        Properties nodes;
        std::string packet;
        const StatusCode status = BuildCase(dir, c, nodes, packet);
        // Ends the whole test on a wrong status, because the branches below rely on knowing
        // whether the build succeeded.
        ASSERT_EQ(status, c.status);
        if (status != 0) {
            EXPECT_EQ(packet, "previous");  // a failed build leaves the packet alone
            continue;
        }
        // The closing "r" marks the packet as read-only, telling other programs not to edit it in
        // place. It is looked up in the text because the wrapper is not part of the parsed
        // properties.
        EXPECT_NE(packet.find("<?xpacket end=\"r\"?>"), std::string::npos);
        Check(c, nodes);
    }
}

TEST(XmpRewrite, CameraProfileFromPictureStyle) {
    // Indexed by the picture style. Styles 1 to 6 have a profile; 0 and 7 are the values just
    // outside that range and give none.
    const char* const profiles[] = {kAbsent,          "Camera Standard", "Camera Portrait",   "Camera Landscape",
                                    "Camera Neutral", "Camera Faithful", "Camera Monochrome", kAbsent};
    ScratchDir dir;
    for (uint16_t style = 0; style <= 7; ++style) {
        // Runs every style with and without stripping, because stripIptcXmp is expected to switch
        // the profile off as well.
        for (bool strip : {false, true}) {
            SCOPED_TRACE(testing::Message() << "style " << style << (strip ? ", IPTC and XMP stripped" : ""));
            // The packet starts with a digest but no profile name, so the test can see both
            // whether a profile is written and whether the digest is removed.
            RewriteCase c{.what = "",
                          .packet = "<crs:CameraProfileDigest>ABCDEF</crs:CameraProfileDigest>",
                          .pictureStyle = style,
                          .options = [strip](XmpBuildSwitches& s) {
                              s.profileFromPictureStyle = true;
                              s.stripIptcXmp = strip;
                          }};
            Properties nodes;
            std::string packet;
            ASSERT_EQ(BuildCase(dir, c, nodes, packet), 0);
            // Style 7 counts as applying although it has no profile: its table entry is kAbsent,
            // so no profile is expected, yet the digest must be gone. With style 0, or with
            // stripping, the digest "ABCDEF" stays as it was.
            const bool applies = style > 0 && !strip;
            EXPECT_EQ(Value(nodes, "crs:CameraProfile"), applies ? profiles[style] : kAbsent);
            EXPECT_EQ(Value(nodes, "crs:CameraProfileDigest"), applies ? kAbsent : "ABCDEF");
        }
    }
}

// Keywords split as wxWidgets' tokenizer does, converted as UTF-8 under the
// C locale of a service.
TEST(XmpRewrite, Keywords) {
    // An empty keyword at the start or in the middle is kept, but empty ones at the end are
    // dropped: "a,,b" gives three items and "a,," just one. A lone comma gives one empty item.
    // Blanks are not trimmed, so "a, b" yields " b" with its space.
    const struct {
        const char* keywords;  // UTF-8
        std::vector<std::string> items;
    } cases[] = {
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,", {"a"}},
        {"a,,", {"a"}},
        {",", {""}},
        {"a, b", {"a", " b"}},
        {"Z\xc3\xbcrich", {"Z\xc3\xbcrich"}},
        {"Alps,Z\xc3\xbcrich,\xe6\x9d\xb1\xe4\xba\xac,snow",
         {"Alps", "Z\xc3\xbcrich", "\xe6\x9d\xb1\xe4\xba\xac", "snow"}},
    };
    // The text is copied at once, because the string returned by setlocale may be overwritten by
    // the next call to it.
    const std::string savedLocale = std::setlocale(LC_ALL, nullptr);
    // Under the C locale, a conversion that depended on the locale would lose the letters beyond
    // ASCII, and the last two cases would notice.
    std::setlocale(LC_ALL, "C");
    ScratchDir dir;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.keywords);
        RewriteCase c{.what = "",
                      .packet = "<dc:subject><rdf:Bag><rdf:li>a</rdf:li></rdf:Bag></dc:subject>",
                      .options = [&](XmpBuildSwitches& s) {
                          s.addKeywords = true;
                          // FromUTF8 makes the input independent of the locale as well, so a
                          // failure points at the builder's own conversion.
                          s.keywords = wxString::FromUTF8(k.keywords);
                      }};
        Properties nodes;
        std::string packet;
        ASSERT_EQ(BuildCase(dir, c, nodes, packet), 0);
        // The bare path stands for the array itself and the items follow from [1]. This value
        // shows that the keywords were added to the file's existing list and did not replace it.
        EXPECT_EQ(Value(nodes, "dc:subject"), "<512>");
        EXPECT_EQ(Value(nodes, "dc:subject[1]"), "a");  // the file's own keyword first
        // XMP items count from 1 and the first is the file's own, so keyword i is found at i + 2.
        // A keyword equal to the file's is appended all the same: "a,,b" makes the list a, a, an
        // empty item and b.
        for (size_t i = 0; i < k.items.size(); ++i)
            EXPECT_EQ(Value(nodes, "dc:subject[" + std::to_string(i + 2) + "]"), k.items[i]);
        // Looks one place past the last expected item. For "a,," that is [3], which must be
        // missing because the trailing empty keywords were dropped.
        EXPECT_EQ(Value(nodes, "dc:subject[" + std::to_string(k.items.size() + 2) + "]"), kAbsent);
    }
    std::setlocale(LC_ALL, savedLocale.c_str());
}

TEST(XmpRewrite, FilesThatDoNotOpen) {
    ScratchDir dir;
    {  // no TIFF: nothing happens, not even the sidecar merge
        // The sidecar is named after the raw file, so a merge would find it. Its rating makes an
        // unwanted merge visible.
        dir.Write("IMG_0002.CR2.xmp", XmpPacket("<xmp:Rating>5</xmp:Rating>"));
        OpenRawFile raw(dir.Write("IMG_0002.CR2", std::string("not a tiff file at all")));
        // A file that is no TIFF counts as success with nothing to do: the status is 0 and the
        // packet stays empty.
        EXPECT_EQ(BuildXmp(raw.context, XmpBuildSwitches{}), 0);
        EXPECT_EQ(raw.context.mXmpPacket, "");
    }
    {  // no stream at all: the I/O object refuses it
        // This context is never connected to a file. Unlike the unreadable content above, that is
        // an error, and the earlier packet has to survive it.
        RawImageContext context;
        context.mXmpPacket = "previous";
        EXPECT_EQ(BuildXmp(context, XmpBuildSwitches{}), kStatusXmpToolkitFailed);
        EXPECT_EQ(context.mXmpPacket, "previous");
    }
}

}  // namespace
