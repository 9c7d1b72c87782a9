// The tags of DNGs written from the fixture image, as exiftool reads them,
// for one change of the context or the options at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "dng/dng_negative_builder.h"
#include "tests/dng/dng_fixture_image.h"
#include "tests/dng/dng_readback.h"

namespace {

// Each row of the table loads the fixture image into a fresh context, lets the row's prepare
// function alter the context or these write options, and writes one DNG. The file is then read
// back once with exiftool, and the listed tags are compared as text. A row may add a check, which
// sees the context as the write left it, the parsed tags and the file's path. The values here are
// the baseline that FixtureBody pins down, so changing one of them changes what the other rows
// start from.
struct WriteArgs {
    // With 1 the profile name read back is the one FixtureBody lists. The rows that set 0 or 2
    // expect Adobe Standard, in the XMP and in IFD0 respectively.
    int32_t profileType = 1;
    // Handed to the writer separately from the depth at which the fixture is loaded. A row that
    // loads at 14, 10 or 8 bits therefore has to set the same number here in its prepare function.
    int32_t bits = 16;
    int32_t kind = 1;
    // A choice, not the tag's value: 1 reads back as BaselineSharpness 1.25, 9 as 2, and 0 leaves
    // the tag out.
    int32_t sharpness = 1;
    // Also a choice: 1 reads back as BaselineNoise 0.8, 3 as 0.75, and 0 leaves the tag out.
    int32_t noise = 1;
    int32_t noiseReductionApplied = 0;
    // Fills two arguments of the write call, so the rows cannot vary those two separately.
    bool embedXmp = false;
    bool keepMakernote = false;
};

using Tags = std::map<std::string, std::string>;

// The rows in Cases() fill these fields by position, so a new field belongs at the end or every
// row has to change. Tags that a row doesn't list are not compared, though exiftool's warnings
// about the file still fail it.
struct TagCase {
    const char* name;
    uint32_t depth;  // the fixture's output depth
    // Runs after the fixture is loaded, so that what it sets is not overwritten. It is called
    // without a test for empty and must be callable, unlike check, which may be nullptr.
    std::function<void(RawImageContext&, WriteArgs&)> prepare;
    std::vector<std::pair<const char*, const char*>> expected;  // tag, value or "<absent>"
    // Further checks on the context after writing and on the file.
    std::function<void(const RawImageContext&, const Tags&, const std::string& path)> check;
};

// GoogleTest finds this by argument type and prints the row's name in its messages; without it the
// parameter would appear as a dump of raw bytes.
void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

// Only the rdf, crs and dc prefixes (and x) are declared, so a body using another prefix would not
// be well-formed. The body is inserted as it is, without escaping.
std::string Packet(const std::string& body) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
           body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// Stops at the first text that is not a number, and gives an empty vector for empty text.
// ExpectTable therefore compares the count before it looks at the values.
std::vector<double> Numbers(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    double x;
    while (in >> x) v.push_back(x);
    return v;
}

// The context holds four levels and green fills two of them, entries 1 and 3, while the tag reads
// back as three values.
void SetWhites(RawImageContext& c, uint16_t r, uint16_t g, uint16_t b) {
    c.mWhiteLevels[0] = r;
    c.mWhiteLevels[1] = g;
    c.mWhiteLevels[2] = b;
    c.mWhiteLevels[3] = g;
}

// The table that undoes the bit-depth stage's curve, from the curve's
// published definition in double precision; the writer's single-precision
// entries may differ by one.
double LogCurveEntry(uint32_t i, uint32_t m) {
    // Spreads the entries evenly over codes 95 to 598. With m = 1023, entry 0 is code 95 and entry
    // 155, at about 171.212, is the first on the logarithmic branch below.
    const double code = 95.0 + double(i) * (598.0 - 95.0) / double(m);
    // The straight part and the logarithmic part meet at the break: both give about 0.01125 at
    // code 171.21, so the table has no step there.
    const double y = code >= 171.2102946929 ? std::pow(10.0, (code - 420.0) / 261.5) * 0.19 - 0.01
                                            : (code - 95.0) * 0.01125 / (171.2102946929 - 95.0);
    // A y of 0.9 is full scale and anything above it is clamped. Code 598 gives about 0.9008 and
    // so 65535, while 0.01125 scales to 819.19 and rounds to 819.
    return y >= 0.9 ? 65535.0 : std::floor(y * 65535.0 / 0.9 + 0.5);
}

// Reads the table through exiftool's binary output, because a long list is only summarised in the
// normal listing. The two ends must be exact, and the entries between them may be off by one.
void ExpectTable(const std::string& path, uint32_t entries, const std::function<double(uint32_t)>& model) {
    const std::vector<double> t = Numbers(ExiftoolValue(path, "IFD0:LinearizationTable"));
    // Has to stop here on a wrong count, since front() and back() are undefined on an empty
    // vector. It leaves only this function, not the calling test.
    ASSERT_EQ(t.size(), entries);
    EXPECT_EQ(t.front(), 0.0);
    EXPECT_EQ(t.back(), 65535.0);
    for (uint32_t i = 1; i < entries; ++i) {
        EXPECT_LE(t[i - 1], t[i]) << "at " << i;
        EXPECT_NEAR(t[i], model(i), 1.0) << "at " << i;
    }
}

// The expected values are compared as strings, so they must be spelled as exiftool prints them,
// with the same spacing and number of digits.
std::vector<TagCase> Cases() {
    // The test calls prepare unconditionally, so a row that changes nothing still needs a
    // callable.
    const auto none = [](RawImageContext&, WriteArgs&) {};
    return {
        {"FixtureBody",
         16,
         none,
         {{"IFD0:UniqueCameraModel", "Canon EOS 6D"},
          {"IFD0:LocalizedCameraModel", "<absent>"},
          {"IFD0:OriginalRawFileName", "IMG_0600.CR2"},
          {"IFD0:BaselineExposure", "0.25"},
          {"IFD0:ShadowScale", "1"},
          {"IFD0:BaselineSharpness", "1.25"},
          {"IFD0:BaselineNoise", "0.8"},
          {"IFD0:NoiseReductionApplied", "0"},
          {"IFD0:ChromaBlurRadius", "<absent>"},
          {"IFD0:DefaultUserCrop", "<absent>"},
          {"IFD0:ActiveArea", "<absent>"},
          {"IFD0:OriginalDefaultFinalSize", "<absent>"},
          {"IFD0:OriginalBestQualityFinalSize", "<absent>"},
          {"IFD0:OriginalDefaultCropSize", "<absent>"},
          {"IFD0:DNGPrivateData", "<absent>"},
          {"IFD0:ProfileName", "Zandrith Standard v2 (Canon 6D)"},
          {"IFD0:AsShotProfileName", "Zandrith Standard v2 (Canon 6D)"},
          {"IFD0:ProfileCalibrationSig", "com.adobe"},
          {"IFD0:CameraCalibrationSig", "com.adobe"},
          {"IFD0:AnalogBalance", "1 1 1"},
          {"IFD0:LinearResponseLimit", "1"},
          {"IFD0:BestQualityScale", "1"},
          {"IFD0:AntiAliasStrength", "1"},
          {"IFD0:DefaultScale", "1 1"},
          {"IFD0:DefaultCropOrigin", "0 0"},
          {"IFD0:DefaultCropSize", "600 400"},
          {"IFD0:Orientation", "1"},
          {"XMP-tiff:Orientation", "1"},
          {"XMP-crs:CameraProfile", "Zandrith Standard v2 (Canon 6D)"}},
         nullptr},
        {"MakeOverrideWithNormalisedModel",
         16,
         [](RawImageContext& c, WriteArgs&) {
             // The overriding make is joined to the normalised model, and no local name is
             // expected even though the stored model differs from the result.
             std::snprintf(c.mMakeOverride, sizeof c.mMakeOverride, "Studio");
             std::snprintf(c.mCameraName, sizeof c.mCameraName, "EOS 6D body");
         },
         {{"IFD0:UniqueCameraModel", "Studio EOS 6D body"}, {"IFD0:LocalizedCameraModel", "<absent>"}},
         nullptr},
        {"NormalisedModelKeepsTheStoredModelAsLocalName",
         16,
         [](RawImageContext& c, WriteArgs&) {
             // Here the make is not overridden. The unique name becomes Canon plus the normalised
             // model, and the differing stored model survives as the localised name.
             std::snprintf(c.mCameraModel, sizeof c.mCameraModel, "Canon EOS Kiss X");
             std::snprintf(c.mCameraName, sizeof c.mCameraName, "EOS 600D");
         },
         {{"IFD0:UniqueCameraModel", "Canon EOS 600D"}, {"IFD0:LocalizedCameraModel", "Canon EOS Kiss X"}},
         nullptr},
        {"ModelOverride",
         16,
         [](RawImageContext& c, WriteArgs&) { std::snprintf(c.mModelOverride, sizeof c.mModelOverride, "Mine"); },
         {{"IFD0:UniqueCameraModel", "Canon Mine"}, {"IFD0:LocalizedCameraModel", "<absent>"}},
         nullptr},
        {"AsShotNeutral",
         16,
         [](RawImageContext& c, WriteArgs&) {
             // The neutral is the reciprocal of each multiplier: 1 / 2.0 = 0.5, 1 / 1.0 = 1 and 1
             // / 1.5 = 0.666667.
             c.mAsShotWhiteBalance[0] = 2.0f;
             c.mAsShotWhiteBalance[1] = 1.0f;
             c.mAsShotWhiteBalance[2] = 1.5f;
         },
         {{"IFD0:AsShotNeutral", "0.5 1 0.666667"}},
         nullptr},
        {"AsShotNeutralZeroMultiplier",
         16,
         [](RawImageContext& c, WriteArgs&) {
             c.mAsShotWhiteBalance[0] = 2.0f;
             c.mAsShotWhiteBalance[1] = 1.0f;
             // Zero has no finite reciprocal, so this channel is expected to read back as a
             // neutral of 1.
             c.mAsShotWhiteBalance[2] = 0.0f;
         },
         {{"IFD0:AsShotNeutral", "0.5 1 1"}},
         [](const RawImageContext& c, const Tags&, const std::string&) {
             // The write repairs the caller's context as well: the zero entry becomes 1 while the
             // usable red multiplier keeps its value.
             EXPECT_EQ(c.mAsShotWhiteBalance[0], 2.0f);
             EXPECT_EQ(c.mAsShotWhiteBalance[2], 1.0f);
         }},
        {"AsShotNeutralNegativeMultiplier",
         16,
         [](RawImageContext& c, WriteArgs&) {
             c.mAsShotWhiteBalance[0] = -1.0f;
             c.mAsShotWhiteBalance[1] = 1.0f;
             c.mAsShotWhiteBalance[2] = 1.5f;
         },
         {{"IFD0:AsShotNeutral", "1 1 0.666667"}},
         [](const RawImageContext& c, const Tags&, const std::string&) { EXPECT_EQ(c.mAsShotWhiteBalance[0], 1.0f); }},
        {"AsShotNeutralNaNMultiplier",
         16,
         [](RawImageContext& c, WriteArgs&) {
             c.mAsShotWhiteBalance[0] = 2.0f;
             // NaN compares false with everything, so a test for "zero or less" would not catch
             // it. This row keeps that case apart from the zero and negative ones.
             c.mAsShotWhiteBalance[1] = std::nanf("");
             c.mAsShotWhiteBalance[2] = 1.5f;
         },
         {{"IFD0:AsShotNeutral", "0.5 1 0.666667"}},
         [](const RawImageContext& c, const Tags&, const std::string&) { EXPECT_EQ(c.mAsShotWhiteBalance[1], 1.0f); }},
        {"Levels14BitsOwnWhites",
         14,
         [](RawImageContext& c, WriteArgs& a) {
             a.bits = 14;
             // 16383 is the largest 14-bit value. The lower green level, and the three different
             // blacks below, would show channels that were swapped or filled from a single value.
             SetWhites(c, 16383, 15000, 16383);
             c.mBlackLevels[0] = 2;
             c.mBlackLevels[1] = 3;
             c.mBlackLevels[2] = 4;
         },
         {{"IFD0:WhiteLevel", "16383 15000 16383"},
          {"IFD0:BlackLevel", "2 3 4"},
          {"IFD0:BlackLevelRepeatDim", "1 1"},
          {"IFD0:LinearizationTable", "<absent>"}},
         nullptr},
        {"Levels14BitsFullWhites",
         14,
         [](RawImageContext& c, WriteArgs& a) {
             a.bits = 14;
             SetWhites(c, 16383, 16383, 16383);
         },
         {{"IFD0:WhiteLevel", "16383 16383 16383"}, {"IFD0:BlackLevel", "0 0 0"}},
         nullptr},
        {"Levels16BitsAllWhite",
         16,
         [](RawImageContext& c, WriteArgs&) { SetWhites(c, 65535, 65535, 65535); },
         {{"IFD0:WhiteLevel", "65535 65535 65535"}, {"IFD0:LinearizationTable", "<absent>"}},
         nullptr},
        {"Levels16BitsOwnWhites",
         16,
         [](RawImageContext& c, WriteArgs&) { SetWhites(c, 60000, 61000, 62000); },
         {{"IFD0:WhiteLevel", "60000 61000 62000"}},
         nullptr},
        {"LogCurveTable10Bits",
         10,
         [](RawImageContext&, WriteArgs& a) { a.bits = 10; },
         {{"IFD0:WhiteLevel", "65535 65535 65535"}},
         [](const RawImageContext&, const Tags&, const std::string& path) {
             // Ten bits give 1024 entries with indexes 0 to 1023, so the divisor is 1023 and the
             // last entry lands on the curve's end.
             ExpectTable(path, 1024, [](uint32_t i) { return LogCurveEntry(i, 1023); });
         }},
        {"SquareLawTable8Bits",
         8,
         [](RawImageContext& c, WriteArgs& a) {
             a.bits = 8;
             // Without a lookup table in the context the file is expected to carry a square-law
             // table in place of the log curve.
             c.mLutSize = 0;
         },
         {{"IFD0:WhiteLevel", "65535 65535 65535"}},
         [](const RawImageContext&, const Tags&, const std::string& path) {
             // Entry 51, for example, is (51 / 255)^2 * 65535 = 2621.4, which rounds to 2621.
             ExpectTable(path, 256, [](uint32_t i) { return std::floor(std::pow(i / 255.0, 2.0) * 65535.0 + 0.5); });
         }},
        {"Makernote",
         16,
         [](RawImageContext&, WriteArgs& a) { a.keepMakernote = true; },
         {},
         [](const RawImageContext& c, const Tags&, const std::string& path) {
             EXPECT_EQ(c.mMakernotePrefixLength, 20);
             const std::string data = Ifd0EntryBytes(path, 50740);
             // The size must be right before the block is cut up, because substr(20) throws on a
             // string shorter than 20 bytes.
             ASSERT_EQ(data.size(), c.mMakernoteLength + 20);
             // The stored count covers what follows it: two bytes of byte order, four of offset,
             // then the note itself.
             const uint64_t n = c.mMakernoteLength + 6;
             // The length is given because the text contains a zero byte, at which the plain
             // constructor would stop. The 20 bytes are 10 of text, 4 of count, 2 of byte order
             // and 4 of offset; count and offset are big-endian even though the mark between them
             // is II.
             const std::string head = std::string("Adobe\0MakN", 10) +
                                      std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + "II" +
                                      std::string{char(c.mMakernoteOffset >> 24), char(c.mMakernoteOffset >> 16),
                                                  char(c.mMakernoteOffset >> 8), char(c.mMakernoteOffset)};
             EXPECT_EQ(data.substr(0, 20), head);
             EXPECT_EQ(data.substr(20), std::string(reinterpret_cast<const char*>(c.mMakernote), c.mMakernoteLength));
         }},
        {"NoiseReductionAppliedWithChromaBlurOff",
         16,
         [](RawImageContext&, WriteArgs& a) { a.noiseReductionApplied = 150; },
         {{"IFD0:ChromaBlurRadius", "0"}, {"IFD0:NoiseReductionApplied", "0.49"}},
         nullptr},
        {"BaselineChoicesZero",
         16,
         [](RawImageContext&, WriteArgs& a) {
             a.sharpness = 0;
             a.noise = 0;
         },
         {{"IFD0:BaselineSharpness", "<absent>"}, {"IFD0:BaselineNoise", "<absent>"}},
         nullptr},
        {"BaselineChoicesFixed",
         16,
         [](RawImageContext&, WriteArgs& a) {
             a.sharpness = 9;
             a.noise = 3;
         },
         {{"IFD0:BaselineSharpness", "2"}, {"IFD0:BaselineNoise", "0.75"}},
         nullptr},
        {"AspectCrop",
         16,
         [](RawImageContext& c, WriteArgs&) {
             // The order is top, left, bottom, right in pixels of the 600 x 400 image, and the tag
             // holds fractions: 50 / 400 = 0.125, 0, 350 / 400 = 0.875 and 600 / 600 = 1.
             c.mAspectCrop[0] = 50;
             c.mAspectCrop[1] = 0;
             c.mAspectCrop[2] = 350;
             c.mAspectCrop[3] = 600;
         },
         {{"IFD0:DefaultUserCrop", "0.125 0 0.875 1"}},
         nullptr},
        {"UnknownOrientation",
         16,
         [](RawImageContext& c, WriteArgs&) { c.mOrientation = 9; },
         {{"IFD0:Orientation", "1"}, {"XMP-tiff:Orientation", "1"}},
         nullptr},
        {"Orientation",
         16,
         [](RawImageContext& c, WriteArgs&) { c.mOrientation = 6; },
         {{"IFD0:Orientation", "6"}, {"XMP-tiff:Orientation", "6"}},
         nullptr},
        {"AdobeProfileKeepsThePacketsProfile",
         16,
         [](RawImageContext& c, WriteArgs& a) {
             // The packet names no camera profile, and with this profile type none is added to it.
             // The packet's format is still rewritten to image/dng, and the context's packet is
             // empty afterwards.
             a.profileType = 2;
             a.embedXmp = true;
             c.mXmpPacket = Packet("<dc:format>image/x-canon-cr2</dc:format>");
         },
         {{"IFD0:ProfileName", "Adobe Standard"},
          {"XMP-crs:CameraProfile", "<absent>"},
          {"XMP-dc:Format", "image/dng"}},
         [](const RawImageContext& c, const Tags&, const std::string&) { EXPECT_TRUE(c.mXmpPacket.empty()); }},
        {"PacketsOwnProfileStays",
         16,
         [](RawImageContext& c, WriteArgs& a) {
             // A profile name already in the packet wins over the name of the profile written to
             // IFD0.
             a.embedXmp = true;
             c.mXmpPacket = Packet("<crs:CameraProfile>Portrait</crs:CameraProfile>");
         },
         {{"XMP-crs:CameraProfile", "Portrait"}},
         nullptr},
        {"ProfileNameReplacesTheDigest",
         16,
         [](RawImageContext& c, WriteArgs& a) {
             // The name that is added takes the place of the digest; both together could describe
             // two different profiles.
             a.profileType = 0;
             a.embedXmp = true;
             c.mXmpPacket = Packet("<crs:CameraProfileDigest>0123ABCD</crs:CameraProfileDigest>");
         },
         {{"XMP-crs:CameraProfile", "Adobe Standard"}, {"XMP-crs:CameraProfileDigest", "<absent>"}},
         nullptr},
        {"MetadataOff",
         16,
         [](RawImageContext& c, WriteArgs&) { c.mXmpPacket = Packet("<crs:Exposure2012>+1.0</crs:Exposure2012>"); },
         {{"XMP-crs:Exposure2012", "<absent>"},
          {"XMP-crs:CameraProfile", "Zandrith Standard v2 (Canon 6D)"},
          {"IFD0:Make", "Canon"},
          {"IFD0:Model", "Canon EOS 6D"},
          {"IFD0:ExifOffset", "<absent>"}},
         nullptr},
        {"Calibration",
         16,
         [](RawImageContext& c, WriteArgs&) {
             // Red and blue differ so that a swap would show. The matrices are listed row by row,
             // which puts red's factor first of the nine and blue's last.
             c.mWhiteBalance2[0] = 1.5f;
             c.mWhiteBalance2[1] = 1.0f;
             c.mWhiteBalance2[2] = 2.5f;
         },
         // 1.97652268 / 1.5 and 1.62499976 / 2.5 to four decimals
         {{"IFD0:CameraCalibration1", "1.3177 0 0 0 1 0 0 0 0.65"},
          {"IFD0:CameraCalibration2", "1.3177 0 0 0 1 0 0 0 0.65"},
          {"IFD0:CameraCalibrationSig", "com.adobe"}},
         nullptr},
        {"NoCalibrationWithoutMultipliers",
         16,
         [](RawImageContext& c, WriteArgs&) { c.mWhiteBalance2[2] = 0.0f; },
         {{"IFD0:CameraCalibration1", "<absent>"}, {"IFD0:CameraCalibrationSig", "<absent>"}},
         nullptr},
    };
}

class DngTagTableTest : public ::testing::TestWithParam<TagCase> {};

// Loading, preparing, writing and reading back happen in that order, and the first two use ASSERT
// or fixed calls so that a row never judges a file made from a half-loaded context.
TEST_P(DngTagTableTest, ReadsBack) {
    if (!HaveFixtureImage()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
    const TagCase& c = GetParam();
    RawImageContext context;
    ASSERT_EQ(LoadFixtureImage(context, c.depth), 0);
    WriteArgs a;
    c.prepare(context, a);

    TempFile out("IMG_0600.dng");
    wxString written = wxString::FromUTF8(out.Path().c_str());
    // A failed write ends the test here, before exiftool is run on a file that may not exist.
    ASSERT_EQ(BuildAndWriteDng(wxString::FromUTF8(FixtureCr2Path().c_str()), written, context, a.profileType, a.bits,
                               a.kind, false, false, false, a.sharpness, a.noise, a.noiseReductionApplied, a.embedXmp,
                               a.keepMakernote, a.embedXmp, 0, 0, false),
              0);
    const Tags tags = ReadDngTags(out.Path());
    // Checked for every row, so a file with the right tags still fails when exiftool finds a
    // structural problem in it.
    EXPECT_EQ(ExiftoolComplaints(tags), std::vector<std::string>{});
    // A missing tag becomes "<absent>", which lets one comparison cover both values and tags that
    // must not be there.
    for (const auto& [tag, value] : c.expected) EXPECT_EQ(TagOr(tags, tag), value) << tag;
    if (c.check) c.check(context, tags, out.Path());
}

// The row's name becomes part of the test's name, so names must be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DngTagTableTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
