// DNGs written with previews, read back with exiftool and libjpeg: the
// thumbnail in IFD0, the raw image and then the JPEG preview in the SubIFDs,
// the preview's size, quality and tags, and a file exiftool finds valid.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "dng/dng_levels.h"
#include "dng/dng_negative_builder.h"
#include "prims/core/prim_core.h"
#include "tests/dng/dng_fixture_image.h"
#include "tests/dng/dng_readback.h"
#include "tests/dng/jpeg_decode.h"
#include "core/version.h"

namespace {

// Runs two parameterized suites that write a DNG from the fixture's image and then judge the file
// with outside readers. Each test skips when its tools or sample are missing, loads the fixture
// into a RawImageContext, calls BuildAndWriteDng on it, and compares the tags and the extracted
// JPEG with the values in its case record. The first suite varies the preview size and quality,
// enlarging the fixture beforehand; the second varies the bit depth and also compares the decoded
// raw samples. The context's mRgb buffer is what the helpers fill or replace, so it must be in its
// final form before the write.
bool HaveExiftool() { return !RunCommand("exiftool -ver 2>/dev/null").empty(); }

// Tiles the fixture's RGB image to width × height so the preview sizes of
// a larger body can be reached from the small fixture.
bool EnlargeFixture(RawImageContext& context, uint32_t width, uint32_t height) {
    // An unchanged size keeps the loaded buffer and crop fields as they are.
    if (width == context.mOutputWidth && height == context.mOutputHeight) return true;
    const uint32_t w0 = context.mOutputWidth, h0 = context.mOutputHeight;
    // Six bytes a pixel are three 16-bit samples. The largest case, 2400 x 1600, needs 23,040,000
    // bytes, well inside the int32_t argument.
    auto* rgb = static_cast<uint16_t*>(primAlignedMalloc(int32_t(size_t(width) * height * 6)));
    if (!rgb) return false;
    for (uint32_t y = 0; y < height; ++y) {
        // Mirrored tiles, so the picture has no seams.
        const uint32_t ty = (y / h0) % 2 ? h0 - 1 - y % h0 : y % h0;
        for (uint32_t x = 0; x < width; ++x) {
            // Odd tiles run backwards. With w0 = 600, columns 599 and 600 both read source column
            // 599, and columns 1199 and 1200 both read column 0, so neighbours across a tile edge
            // are equal.
            const uint32_t tx = (x / w0) % 2 ? w0 - 1 - x % w0 : x % w0;
            std::memcpy(rgb + (size_t(y) * width + x) * 3, context.mRgb + (size_t(ty) * w0 + tx) * 3, 6);
        }
    }
    // The old buffer is the source of the copies above, so it can go only after the loops. A
    // failed allocation has returned earlier, with the context unchanged.
    primAlignedFree(context.mRgb);
    context.mRgb = rgb;
    context.mOutputWidth = width;
    context.mOutputHeight = height;
    // The crop loaded with the fixture refers to the small image; left alone, it would not cover
    // the enlarged one.
    context.mDefaultCropLeft = context.mDefaultCropTop = 0;
    context.mDefaultCropWidth = width;
    context.mDefaultCropHeight = height;
    std::fill(std::begin(context.mAspectCrop), std::end(context.mAspectCrop), 0u);
    return true;
}

// libjpeg's luminance table at a quality, sorted.
std::vector<int> LibJpegLumaTable(int quality) {
    // The compressor is set up only to have its table computed; no destination is set and no image
    // is compressed.
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager goes in before jpeg_create_compress, which already reports its errors
    // through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // jpeg_set_defaults chooses its settings from the input colour space, so that has to be set
    // first.
    c.in_color_space = JCS_RGB;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    // TRUE limits the table entries to 255, as baseline JPEG requires.
    jpeg_set_quality(&c, quality, TRUE);
    // The table belongs to the compressor and is freed with it, hence the copy before
    // jpeg_destroy_compress.
    std::vector<int> table(c.quant_tbl_ptrs[0]->quantval, c.quant_tbl_ptrs[0]->quantval + 64);
    jpeg_destroy_compress(&c);
    // Sorting makes the comparison depend on the values and not on the order they are stored in.
    std::sort(table.begin(), table.end());
    return table;
}

// One written file: the frame's dimensions, the size and quality choices handed to
// BuildAndWriteDng, and what must come back, namely the JPEG's dimensions and the libjpeg quality
// that yields the same luminance table.
struct PreviewCase {
    const char* name;
    uint32_t width, height;
    int32_t size, quality;
    uint32_t jpegWidth, jpegHeight;
    int libjpegQuality;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }

class PreviewReadbackTest : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(PreviewReadbackTest, WrittenPreviewsReadBack) {
    if (!HaveFixtureImage()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
    const PreviewCase& c = GetParam();

    RawImageContext context;
    ASSERT_EQ(LoadFixtureImage(context, 16), 0);
    ASSERT_TRUE(EnlargeFixture(context, c.width, c.height));
    TempFile out("IMG_0600.dng");
    wxString written = wxString::FromUTF8(out.Path().c_str());
    ASSERT_EQ(BuildAndWriteDng(wxString::FromUTF8(FixtureCr2Path().c_str()), written, context, 1, 16, 1, false, false,
                               false, 1, 1, 0, false, true, false, c.size, c.quality, false),
              0);

    const auto tags = ReadDngTags(out.Path());
    // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
    // the complaints themselves.
    EXPECT_EQ(ExiftoolComplaints(tags), std::vector<std::string>{});

    // IFD0: the thumbnail, longest side at most 256.
    const uint32_t longest = std::max(c.width, c.height);
    // Adding half the divisor rounds to nearest: for 2400 x 1600 the height is (1600 * 256 + 1200)
    // / 2400 = 171, where plain division would give 170.
    const uint32_t thumbW = (c.width * 256 + longest / 2) / longest, thumbH = (c.height * 256 + longest / 2) / longest;
    EXPECT_EQ(TagOr(tags, "IFD0:SubfileType"), "1");
    // A frame no longer than 256 keeps its own size; the formula alone would enlarge it.
    EXPECT_EQ(TagOr(tags, "IFD0:ImageWidth"), std::to_string(longest <= 256 ? c.width : thumbW));
    EXPECT_EQ(TagOr(tags, "IFD0:ImageHeight"), std::to_string(longest <= 256 ? c.height : thumbH));
    EXPECT_EQ(TagOr(tags, "IFD0:Compression"), "1");
    EXPECT_EQ(TagOr(tags, "IFD0:PhotometricInterpretation"), "2");
    // SubIFDs: the raw image, then the JPEG preview.
    EXPECT_EQ(TagOr(tags, "SubIFD:SubfileType"), "0");
    EXPECT_EQ(TagOr(tags, "SubIFD:ImageWidth"), std::to_string(c.width));
    // 34892 is LinearRaw: three demosaiced samples per pixel rather than a colour filter mosaic.
    EXPECT_EQ(TagOr(tags, "SubIFD:PhotometricInterpretation"), "34892");
    EXPECT_EQ(TagOr(tags, "SubIFD1:SubfileType"), "1");
    EXPECT_EQ(TagOr(tags, "SubIFD1:ImageWidth"), std::to_string(c.jpegWidth));
    EXPECT_EQ(TagOr(tags, "SubIFD1:ImageHeight"), std::to_string(c.jpegHeight));
    // Compression 7 is JPEG and photometric 6 is YCbCr; the subsampling of 1 1 means chroma is
    // kept at full resolution.
    EXPECT_EQ(TagOr(tags, "SubIFD1:Compression"), "7");
    EXPECT_EQ(TagOr(tags, "SubIFD1:PhotometricInterpretation"), "6");
    EXPECT_EQ(TagOr(tags, "SubIFD1:YCbCrSubSampling"), "1 1");
    EXPECT_EQ(TagOr(tags, "SubIFD1:YCbCrPositioning"), "2");
    // Nothing may follow the raw image and the JPEG, so a third SubIFD must be absent.
    EXPECT_EQ(TagOr(tags, "SubIFD2:SubfileType"), "<absent>");
    // The preview tags, in both preview directories.
    for (const char* ifd : {"IFD0", "SubIFD1"}) {
        const std::string g = ifd;
        EXPECT_EQ(TagOr(tags, g + ":PreviewApplicationName"), "Zandrith Quillmark") << ifd;
        EXPECT_EQ(TagOr(tags, g + ":PreviewApplicationVersion"), ZANDRITH_VERSION) << ifd;
        EXPECT_EQ(TagOr(tags, g + ":PreviewSettingsName"), "Default") << ifd;
        EXPECT_EQ(TagOr(tags, g + ":PreviewColorSpace"), "2") << ifd;  // sRGB
        // The time differs from run to run, so the form alone is checked, as exiftool prints it,
        // with the time zone optional.
        EXPECT_TRUE(std::regex_match(TagOr(tags, g + ":PreviewDateTime"),
                                     std::regex(R"(\d{4}:\d\d:\d\d \d\d:\d\d:\d\d([+-]\d\d:\d\d|Z)?)")))
            << ifd << " " << TagOr(tags, g + ":PreviewDateTime");
    }

    // The JPEG exiftool extracts: libjpeg decodes it at the preview's size,
    // with the tables of the quality chosen.
    const DecodedJpeg jpeg = DecodeJpeg(RunCommand("exiftool -b -PreviewImage " + Quoted(out.Path()) + " 2>/dev/null"));
    EXPECT_EQ(jpeg.width, c.jpegWidth);
    EXPECT_EQ(jpeg.height, c.jpegHeight);
    EXPECT_EQ(jpeg.components, 3);
    // The quantization table reveals the quality used, which the file's tags do not state.
    EXPECT_EQ(jpeg.lumaTable, LibJpegLumaTable(c.libjpegQuality));
}

// Size choices 1 and 2 cap the longest side at 1024 and 1920, and 3 keeps the frame: 1600 * 1024 /
// 2400 rounds to 683. The 600 x 400 frames stay as they are because a preview is not enlarged.
// Quality choices 0, 1 and 2 match libjpeg's 74, 82 and 90.
INSTANTIATE_TEST_SUITE_P(SizesAndQualities, PreviewReadbackTest,
                         ::testing::ValuesIn(std::vector<PreviewCase>{
                             {"size1", 2400, 1600, 1, 1, 1024, 683, 82},
                             {"size2", 2400, 1600, 2, 1, 1920, 1280, 82},
                             {"size3", 2400, 1600, 3, 1, 2400, 1600, 82},
                             {"size2SmallerImage", 600, 400, 2, 1, 600, 400, 82},
                             {"quality0", 600, 400, 1, 0, 600, 400, 74},
                             {"quality2", 600, 400, 1, 2, 600, 400, 90},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// Uncompressed images with previews: the previews are rendered from the
// 16-bit buffer first, then an image below 16 bits is packed, and LibRaw
// reads the samples back through the file's LinearizationTable.
struct PackingCase {
    const char* name;
    // Both the depth the fixture's samples are loaded at and the depth asked of the writer.
    uint32_t bits;
    int32_t lutSize;  // the context's output table size: the log curve or the square law
    const char* bitsPerSample;
    bool linearizationTable;
};

void PrintTo(const PackingCase& c, std::ostream* os) { *os << c.name; }

class PreviewPackingTest : public ::testing::TestWithParam<PackingCase> {};

TEST_P(PreviewPackingTest, SamplesReadBackAfterThePreviews) {
    if (!HaveFixtureImage()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
    const PackingCase& c = GetParam();

    RawImageContext context;
    ASSERT_EQ(LoadFixtureImage(context, c.bits), 0);
    context.mRawBitsPerSample = 14;
    context.mLutSize = c.lutSize;
    const size_t count = size_t(kFixtureWidth) * kFixtureHeight * 3;
    // The copy is taken before the write because packing reuses the context's buffer and would
    // overwrite the samples.
    std::vector<uint16_t> expected(context.mRgb, context.mRgb + count);

    TempFile out("IMG_0600.dng");
    wxString written = wxString::FromUTF8(out.Path().c_str());
    // The 0 after the bit depth asks for uncompressed data, which the Compression tag of 1 below
    // confirms; the preview size and quality are both choice 1.
    ASSERT_EQ(BuildAndWriteDng(wxString::FromUTF8(FixtureCr2Path().c_str()), written, context, 1, int32_t(c.bits), 0,
                               false, false, false, 1, 1, 0, false, true, false, 1, 1, false),
              0);

    const auto tags = ReadDngTags(out.Path());
    EXPECT_EQ(ExiftoolComplaints(tags), std::vector<std::string>{});
    EXPECT_EQ(TagOr(tags, "SubIFD:Compression"), "1");
    EXPECT_EQ(TagOr(tags, "SubIFD:BitsPerSample"), c.bitsPerSample);
    // Rows are padded to whole bytes before being multiplied by the height, and a single number
    // means the image is one strip. A row of 111 samples at 10 bits, for instance, is 1110 bits
    // and takes 139 bytes.
    EXPECT_EQ(TagOr(tags, "SubIFD:StripByteCounts"),
              std::to_string((uint64_t(kFixtureWidth) * 3 * c.bits + 7) / 8 * kFixtureHeight));
    EXPECT_EQ(TagOr(tags, "SubIFD:LinearizationTable") != "<absent>", c.linearizationTable);
    EXPECT_EQ(TagOr(tags, "SubIFD1:ImageWidth"), std::to_string(kFixtureWidth));
    const DecodedJpeg jpeg = DecodeJpeg(RunCommand("exiftool -b -PreviewImage " + Quoted(out.Path()) + " 2>/dev/null"));
    EXPECT_EQ(jpeg.width, kFixtureWidth);

    if (c.linearizationTable) {
        // One entry for each code: 1024 at 10 bits.
        std::vector<uint16_t> table(size_t(1) << c.bits);
        if (c.lutSize > 0) {
            FillLogCurveLinearization(table.data(), uint32_t(table.size()));
        } else {
            FillSquareLawLinearization(table.data(), uint32_t(table.size()));
        }
        // LibRaw returns samples already passed through the table, so the expected codes take the
        // same path. The mask keeps the index inside the table.
        for (uint16_t& s : expected) s = table[s & ((1u << c.bits) - 1)];
    }
    const DecodedDng decoded = DecodeWithDcrawEmu(out.Path());
    // The dimensions are asserted because the loop below indexes the decoded samples by the
    // fixture's count.
    ASSERT_EQ(decoded.width, kFixtureWidth);
    ASSERT_EQ(decoded.height, kFixtureHeight);
    size_t differ = 0;
    // Mismatches are counted so that a bad file gives one failure line and not one for each
    // sample.
    for (size_t i = 0; i < count; ++i) differ += decoded.samples[i] != expected[i];
    EXPECT_EQ(differ, 0u) << "of " << count;
}

INSTANTIATE_TEST_SUITE_P(Depths, PreviewPackingTest,
                         ::testing::ValuesIn(std::vector<PackingCase>{
                             {"packed10LogCurve", 10, 4096, "10 10 10", true},
                             {"packed10SquareLaw", 10, 0, "10 10 10", true},
                             {"unpacked16", 16, 0, "16 16 16", false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
