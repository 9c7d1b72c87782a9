// Every compression kind and bit depth of the DNG over the fixture image:
// the raw directory's structure as exiftool reads it, and the pixels as
// LibRaw decodes them, exactly or (lossy) within a PSNR.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "dng/dng_levels.h"
#include "dng/dng_negative_builder.h"
#include "tests/dng/dng_fixture_image.h"
#include "tests/dng/dng_readback.h"

namespace {

// How the decoded pixels are judged: equal to the samples passed in, equal after the linearization
// table, or within 35 or 30 dB of the sRGB-decoded codes.
enum class Readback { kEqual, kThroughTable, kPsnr35, kPsnr30 };

// One setting of the builder with the tags and pixels it must give. The text fields are compared
// literally with exiftool's values, with <absent> standing for a tag that was not found.
struct CompressionCase {
    const char* name;
    int32_t kind;
    int32_t bits;       // as passed; 0: the raw depth
    uint16_t rawDepth;  // the context's raw bit depth
    // Also selects the curve the test expects for table cases: above 0 the log curve, 0 the square
    // law.
    int32_t lutSize;    // the context's output table size when writing
    const char* compression;
    const char* bitsPerSample;
    const char* fillOrder;
    // The grid must cover the 600 x 400 image, so the edge tiles may reach past it: 3 tiles of 208
    // span 624 columns and 2 span 416 rows.
    uint32_t tileWidth, tileLength, across, down;  // 0: one strip
    const char* backward;
    Readback readback;
    // Zero skips the comparison of quantisation tables.
    int jpegQuality;  // lossy only
};

void PrintTo(const CompressionCase& c, std::ostream* os) { *os << c.name; }

std::vector<CompressionCase> Cases() {
    return {
        {"uncompressed16", 0, 16, 14, 0, "1", "16 16 16", "<absent>", 0, 0, 0, 0, "1 1 0 0", Readback::kEqual, 0},
        {"uncompressed12packed", 0, 12, 14, 0, "1", "12 12 12", "1", 0, 0, 0, 0, "1 1 0 0", Readback::kEqual, 0},
        {"lossless16", 1, 16, 14, 0, "7", "16 16 16", "<absent>", 208, 208, 3, 2, "1 1 0 0", Readback::kEqual, 0},
        {"losslessRawDepth14", 1, 0, 14, 0, "7", "14 14 14", "1", 208, 208, 3, 2, "1 1 0 0", Readback::kEqual, 0},
        {"losslessRawDepth12", 1, 0, 12, 0, "7", "12 12 12", "1", 208, 208, 3, 2, "1 1 0 0", Readback::kEqual, 0},
        {"lossless10LogCurve", 1, 10, 14, 4096, "7", "10 10 10", "1", 208, 208, 3, 2, "1 1 0 0",
         Readback::kThroughTable, 0},
        {"lossless10SquareLaw", 1, 10, 14, 0, "7", "10 10 10", "1", 208, 208, 3, 2, "1 1 0 0", Readback::kThroughTable,
         0},
        {"lossless8LogCurve", 1, 8, 14, 4096, "7", "8 8 8", "<absent>", 160, 208, 4, 2, "1 1 0 0",
         Readback::kThroughTable, 0},
        {"lossless8SquareLaw", 1, 8, 14, 0, "7", "8 8 8", "<absent>", 160, 208, 4, 2, "1 1 0 0",
         Readback::kThroughTable, 0},
        {"lossy97LogCurve", 3, 8, 14, 4096, "34892", "8 8 8", "<absent>", 304, 400, 2, 1, "1 4 0 0", Readback::kPsnr35,
         97},
        {"lossy97SquareLaw", 3, 8, 14, 0, "34892", "8 8 8", "<absent>", 304, 400, 2, 1, "1 4 0 0", Readback::kPsnr35,
         97},
        {"lossy92LogCurve", 4, 8, 14, 4096, "34892", "8 8 8", "<absent>", 304, 400, 2, 1, "1 4 0 0", Readback::kPsnr30,
         92},
        {"lossy92SquareLaw", 4, 8, 14, 0, "34892", "8 8 8", "<absent>", 304, 400, 2, 1, "1 4 0 0", Readback::kPsnr30,
         92},
    };
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Splits a space-separated list of values; reading stops at the first token that is not a number,
// so a missing tag gives an empty list.
std::vector<uint64_t> Numbers(const std::string& text) {
    std::vector<uint64_t> v;
    std::istringstream in(text);
    uint64_t x;
    while (in >> x) v.push_back(x);
    return v;
}

// The luminance quantisation table of the JPEG stream at `data`, sorted.
std::vector<int> StreamQuantTable(const uint8_t* data, size_t size) {
    // Starts after the two-byte start-of-image marker and looks for FF DB. Two length bytes follow
    // it, then a byte with precision and table number, then 64 entries from i + 5. A first table
    // that is cut short, has 16-bit entries or is not number 0 gives an empty result, which cannot
    // match libjpeg's.
    for (size_t i = 2; i + 4 < size; ++i) {
        if (data[i] != 0xFF || data[i + 1] != 0xDB) continue;
        if (i + 5 + 64 > size || (data[i + 4] & 0x0F) != 0 || (data[i + 4] >> 4) != 0) return {};
        std::vector<int> table(data + i + 5, data + i + 5 + 64);
        // The stream stores entries in zigzag order while libjpeg's struct holds them in natural
        // order; sorting both sides makes them comparable without a reordering table.
        std::sort(table.begin(), table.end());
        return table;
    }
    return {};
}

// libjpeg's luminance table at a quality, sorted.
std::vector<int> LibJpegQuantTable(int quality) {
    // Nothing is compressed: the struct is set up only so that libjpeg computes its table. The
    // order matters, since jpeg_set_defaults needs the input colour space and itself installs a
    // default quality, which jpeg_set_quality then replaces. TRUE limits entries to 255, so they
    // fit the 8-bit form read from the stream.
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.in_color_space = JCS_RGB;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    std::vector<int> table(c.quant_tbl_ptrs[0]->quantval, c.quant_tbl_ptrs[0]->quantval + 64);
    jpeg_destroy_compress(&c);
    std::sort(table.begin(), table.end());
    return table;
}

class DngCompressionTest : public ::testing::TestWithParam<CompressionCase> {};

// Converts the fixture at the case's depth, then checks three things in turn: the tags, the strip
// or tile layout in the file, and the pixels LibRaw decodes.
TEST_P(DngCompressionTest, WritesAndReadsBack) {
    if (!HaveFixtureImage()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
    const CompressionCase& c = GetParam();
    // The depth really stored: losslessRawDepth12 passes 0 bits and so gets 12 from the raw depth.
    const uint32_t depth = c.bits ? uint32_t(c.bits) : c.rawDepth;

    RawImageContext context;
    ASSERT_EQ(LoadFixtureImage(context, depth), 0);
    ASSERT_EQ(context.mOutputWidth, kFixtureWidth);
    ASSERT_EQ(context.mOutputHeight, kFixtureHeight);
    context.mRawBitsPerSample = c.rawDepth;
    context.mLutSize = c.lutSize;
    const size_t count = size_t(kFixtureWidth) * kFixtureHeight * 3;
    // Copied before the conversion, so that the reference does not depend on what the builder does
    // to the context's buffer.
    const std::vector<uint16_t> samples(context.mRgb, context.mRgb + count);

    TempFile out("IMG_0600.dng");
    wxString written = wxString::FromUTF8(out.Path().c_str());
    ASSERT_EQ(BuildAndWriteDng(wxString::FromUTF8(FixtureCr2Path().c_str()), written, context, 1, c.bits, c.kind, false,
                               false, false, 1, 1, 0, false, true, false, 0, 0, false),
              0);
    // The requested name was free, so the builder must not have switched to another.
    ASSERT_EQ(written.utf8_string(), out.Path());

    const auto tags = ReadDngTags(out.Path());
    EXPECT_EQ(ExiftoolComplaints(tags), std::vector<std::string>{});
    EXPECT_EQ(TagOr(tags, "IFD0:DNGVersion"), "1 5 0 0");
    EXPECT_EQ(TagOr(tags, "IFD0:DNGBackwardVersion"), c.backward);
    EXPECT_EQ(TagOr(tags, "IFD0:Compression"), c.compression);
    EXPECT_EQ(TagOr(tags, "IFD0:PhotometricInterpretation"), "34892");
    EXPECT_EQ(TagOr(tags, "IFD0:BitsPerSample"), c.bitsPerSample);
    EXPECT_EQ(TagOr(tags, "IFD0:FillOrder"), c.fillOrder);
    EXPECT_EQ(RawIdentifySize(out.Path()), "600 x 400");

    const std::vector<uint8_t> file = FileBytes(out.Path());
    // A single strip holds all 400 rows, each padded to a whole byte: at 12 bits a row is 600 * 3
    // * 12 / 8 = 2700 bytes and the strip 1080000.
    if (c.tileWidth == 0) {
        EXPECT_EQ(TagOr(tags, "IFD0:RowsPerStrip"), "400");
        EXPECT_EQ(TagOr(tags, "IFD0:TileWidth"), "<absent>");
        const uint64_t rowBytes = (uint64_t(kFixtureWidth) * 3 * depth + 7) / 8;
        EXPECT_EQ(TagOr(tags, "IFD0:StripByteCounts"), std::to_string(rowBytes * kFixtureHeight));
    } else {
        EXPECT_EQ(TagOr(tags, "IFD0:TileWidth"), std::to_string(c.tileWidth));
        EXPECT_EQ(TagOr(tags, "IFD0:TileLength"), std::to_string(c.tileLength));
        const std::vector<uint64_t> offsets = Numbers(ExiftoolValue(out.Path(), "IFD0:TileOffsets"));
        const std::vector<uint64_t> sizes = Numbers(ExiftoolValue(out.Path(), "IFD0:TileByteCounts"));
        EXPECT_EQ(offsets.size(), size_t(c.across) * c.down);
        ASSERT_EQ(sizes.size(), offsets.size());
        // Only the first tile's table is compared. The bounds test keeps the scan inside the bytes
        // read from the file.
        if (c.jpegQuality && !offsets.empty() && offsets[0] + sizes[0] <= file.size()) {
            EXPECT_EQ(StreamQuantTable(file.data() + offsets[0], sizes[0]), LibJpegQuantTable(c.jpegQuality));
        }
    }

    // What LibRaw makes of the pixels. Lossy-JPEG tiles it reads as sRGB
    // codes whatever the LinearizationTable says, so for those the expected
    // values are the codes through the sRGB curve.
    std::vector<uint16_t> expected = samples;
    if (c.readback == Readback::kThroughTable) {
        // One entry per code, 1024 at 10 bits. The samples index it directly, so they must lie
        // below 1 << depth, which is why the image was loaded at that depth.
        std::vector<uint16_t> table(size_t(1) << depth);
        if (c.lutSize > 0) {
            FillLogCurveLinearization(table.data(), uint32_t(table.size()));
        } else {
            FillSquareLawLinearization(table.data(), uint32_t(table.size()));
        }
        for (uint16_t& s : expected) s = table[s];
    } else if (c.readback != Readback::kEqual) {
        for (uint16_t& s : expected) {
            // Turns an 8-bit code into linear 16-bit light. Code 10 is 0.0392, below the
            // threshold, so it is divided by 12.92 and becomes 198; code 255 reaches 65536 and is
            // clamped to 65535.
            const double r = s / 255.0;
            const double linear = r <= 0.04045 ? r / 12.92 : std::pow((r + 0.055) / 1.055, 2.4);
            s = uint16_t(std::min(65535.0, std::floor(linear * 65536.0)));
        }
    }
    // The sizes are asserted first because the loops below index the decoded samples by `count`.
    const DecodedDng decoded = DecodeWithDcrawEmu(out.Path());
    ASSERT_EQ(decoded.width, kFixtureWidth);
    ASSERT_EQ(decoded.height, kFixtureHeight);
    if (c.readback == Readback::kEqual || c.readback == Readback::kThroughTable) {
        size_t differ = 0;
        // Counts mismatches rather than expecting each sample, so a bad decode gives one message
        // instead of up to 720000.
        for (size_t i = 0; i < count; ++i) differ += decoded.samples[i] != expected[i];
        EXPECT_EQ(differ, 0u) << "of " << count;
    } else {
        double squares = 0.0;
        for (size_t i = 0; i < count; ++i) {
            const double d = double(decoded.samples[i]) - double(expected[i]);
            squares += d * d;
        }
        // The peak is 65535, so 35 dB allows a root mean square error of about 1165 and 30 dB
        // about 2072. A perfect match divides by zero, which gives infinity and passes.
        const double psnr = 10.0 * std::log10(65535.0 * 65535.0 / (squares / double(count)));
        EXPECT_GE(psnr, c.readback == Readback::kPsnr35 ? 35.0 : 30.0);
    }
}

INSTANTIATE_TEST_SUITE_P(KindsAndDepths, DngCompressionTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Quality 92 gives a smaller file than 97 of the same image.
TEST(DngCompression, LowerLossyQualityGivesSmallerFile) {
    if (!HaveFixtureImage()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    uint64_t sizes[2] = {};
    // Pass 0 writes kind 3 (quality 97) and pass 1 kind 4 (quality 92). Each pass loads a fresh
    // context, so the second does not depend on what the first conversion left behind.
    for (int k = 0; k < 2; ++k) {
        RawImageContext context;
        ASSERT_EQ(LoadFixtureImage(context, 8), 0);
        TempFile out("IMG_0600.dng");
        wxString written = wxString::FromUTF8(out.Path().c_str());
        ASSERT_EQ(BuildAndWriteDng(wxString::FromUTF8(FixtureCr2Path().c_str()), written, context, 1, 8, k ? 4 : 3,
                                   false, false, false, 1, 1, 0, false, false, false, 0, 0, false),
                  0);
        sizes[k] = FileBytes(out.Path()).size();
    }
    EXPECT_LT(sizes[1], sizes[0]);
}

}  // namespace
