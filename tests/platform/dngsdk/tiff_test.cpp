// Directories, tag encodings and the tile-size search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "platform/dngsdk/dng_ifd.h"
#include "platform/dngsdk/dng_tiff_directory.h"

namespace {

template <typename F>
void ExpectDngError(F&& f, int32 code, const char* message) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), code);
        EXPECT_EQ(e.Message(), message);
    }
}

// The directory as a reader sees it: entries with their values.
struct Entry {
    uint16 code, type;
    uint32 count;
    std::vector<uint8> value;
};

std::vector<Entry> ReadDirectory(dng_stream& s, uint64 at, uint64 base = 0) {
    std::vector<Entry> entries;
    s.SetReadPosition(at);
    const uint16 n = s.Get_uint16();
    for (uint16 i = 0; i < n; ++i) {
        Entry e;
        e.code = s.Get_uint16();
        e.type = s.Get_uint16();
        e.count = s.Get_uint32();
        const uint32 size = TagTypeSize(e.type) * e.count;
        e.value.resize(size);
        const uint64 next = s.Position() + 4;
        if (size > 4) s.SetReadPosition(base + s.Get_uint32());
        s.Get(e.value.data(), size);
        s.SetReadPosition(next);
        entries.push_back(e);
    }
    EXPECT_EQ(s.Get_uint32(), 0u);  // no chained directory
    return entries;
}

TEST(DngTiffDirectory, SortsPadsAndSizesExactly) {
    for (bool big : {false, true}) {
        dng_memory_stream s(DefaultMemoryAllocator());
        s.SetBigEndian(big);
        dng_tiff_directory dir;
        // Codes added out of order; odd-length values among them.
        const uint8 three[3] = {1, 2, 3};
        const uint16 shorts[5] = {10, 20, 30, 40, 50};
        dng_string text;
        text.Set_ASCII("odd");
        dir.Add(std::make_unique<tag_uint8_ptr>(900, three, 3));
        dir.Add(std::make_unique<tag_uint16_ptr>(300, shorts, 5));
        dir.Add(std::make_unique<tag_string>(500, text));
        dir.Add(std::make_unique<tag_uint32>(100, 0xCAFEBABE));
        dir.Add(std::make_unique<tag_urational>(700, dng_urational(3, 7)));
        for (uint16 code = 1000; dir.EntryCount() < 100; ++code) dir.Add(std::make_unique<tag_uint16>(code, code));
        ExpectDngError([&] { dir.Add(std::make_unique<tag_uint16>(2, 2)); }, 100000, "Too many tags in directory");

        s.SetWritePosition(6);
        dir.Put(s, 2);  // offsets counted from position 2
        EXPECT_EQ(s.Position() - 6, dir.Size());
        EXPECT_EQ(dir.Size(), 12u * 100 + 6 + 10 + 8);  // the 10-byte and 8-byte values

        const auto entries = ReadDirectory(s, 6, 2);
        ASSERT_EQ(entries.size(), 100u);
        for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].code, entries[i].code);
        EXPECT_EQ(entries[0].code, 100);
        EXPECT_EQ(entries[1].code, 300);
        EXPECT_EQ(entries[1].count, 5u);
        dng_memory_stream v(DefaultMemoryAllocator());
        v.SetBigEndian(big);
        v.Put(entries[1].value.data(), 10);
        v.SetReadPosition(8);
        EXPECT_EQ(v.Get_uint16(), 50);
        EXPECT_EQ(entries[2].code, 500);
        EXPECT_EQ(entries[2].type, ttAscii);
        EXPECT_EQ(std::string(entries[2].value.begin(), entries[2].value.end()), std::string("odd\0", 4));
        EXPECT_EQ(entries[4].code, 900);
        EXPECT_EQ(entries[4].value, std::vector<uint8>({1, 2, 3}));
    }
    EXPECT_EQ(dng_tiff_directory().Size(), 0u);
}

TEST(DngTiffTags, RealValueEncodings) {
    struct Case {
        const char* what;
        real64 v;
        dng_urational u6;     // ×10⁶ RATIONAL
        dng_srational s4;     // ×10⁴ SRATIONAL
        dng_urational black;  // with a zero black denominator
    };
    const real64 nan = std::numeric_limits<real64>::quiet_NaN();
    const Case cases[] = {
        {"neutral 0.5", 0.5, {500000, 1000000}, {5000, 10000}, {536870912, 1073741824}},
        {"neutral 1", 1.0, {1000000, 1000000}, {10000, 10000}, {32768, 32768}},
        {"neutral 0.75", 0.75, {750000, 1000000}, {7500, 10000}, {805306368, 1073741824}},
        {"matrix 0.33333", 0.33333, {333330, 1000000}, {3333, 10000}, {357910362, 1073741824}},
        {"matrix -0.00006", -0.00006, {0, 1000000}, {-1, 10000}, {0, 1073741824}},
        {"matrix 0.00004", 0.00004, {40, 1000000}, {0, 10000}, {42950, 1073741824}},
        {"black 2047.5", 2047.5, {2047500000, 1000000}, {20475000, 10000}, {67092480, 32768}},
        {"black 40000", 40000, {4294967295u, 1000000}, {400000000, 10000}, {40000, 1}},
        {"black 0.25", 0.25, {250000, 1000000}, {2500, 10000}, {268435456, 1073741824}},
        {"huge", 1e30, {4294967295u, 1000000}, {2147483647, 10000}, {4294967295u, 1}},
        {"NaN", nan, {0, 1000000}, {0, 10000}, {0, 1073741824}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dng_urational u;
        u.Set_real64(c.v, 1000000);
        EXPECT_EQ(u, c.u6);
        dng_matrix m(1, 1);
        m[0][0] = c.v;
        tag_matrix t(50721, m);
        dng_memory_stream s(DefaultMemoryAllocator());
        t.Put(s);
        s.SetReadPosition(0);
        EXPECT_EQ(t.Type(), ttSRational);
        EXPECT_EQ(s.Get_int32(), c.s4.n);
        EXPECT_EQ(s.Get_int32(), c.s4.d);
        EXPECT_EQ(EncodeBlackLevel(c.v, 0), c.black);
    }
    EXPECT_EQ(EncodeBlackLevel(2047.5, 4), dng_urational(8190, 4));  // the negative's own denominator
    EXPECT_EQ(EncodeBlackLevelDelta(-0.25, 0), dng_srational(-268435456, 1073741824));
}

TEST(DngTiffTags, StringsAndNoiseProfile) {
    dng_string plain, high;
    plain.Set_ASCII("Canon EOS 6D");
    high.Set_UTF8("Caf\xC3\xA9");
    EXPECT_EQ(tag_string(50936, plain, false).Type(), ttAscii);
    EXPECT_EQ(tag_string(50936, high, false).Type(), ttByte);  // ProfileName may turn BYTE
    EXPECT_EQ(tag_string(50708, high, true).Type(), ttAscii);  // UniqueCameraModel never does
    EXPECT_EQ(tag_string(50708, high).Count(), 6u);

    dng_noise_profile four(std::vector<dng_noise_function>(4, {1e-5, 1e-7}));
    tag_dng_noise_profile t(four);
    EXPECT_EQ(t.Count(), 8u);
    EXPECT_EQ(t.Type(), ttDouble);
    EXPECT_TRUE(four.IsValid());
    dng_noise_profile five(std::vector<dng_noise_function>(5, {1e-5, 1e-7}));
    ExpectDngError([&] { tag_dng_noise_profile x(five); }, 100000,
                   "Too many noise functions in tag_dng_noise_profile.");
    EXPECT_FALSE(dng_noise_profile({{0.0, 1.0}}).IsValid());
}

TEST(DngIfd, TileSizes) {
    struct Case {
        const char* what;
        uint32 width, height, compression, bits, sampleBytes;
        uint32 tileWidth, tileLength, across, down;
    };
    const Case cases[] = {
        {"lossy JPEG, 8-bit samples", 6000, 4000, ccLossyJPEG, 8, 1, 512, 512, 12, 8},
        {"lossless JPEG 16 bits", 6000, 4000, ccJPEG, 16, 2, 256, 256, 24, 16},
        // The search passes through 34 across and 24 down; tiles of 192 × 176
        // then take 32 × 23 to cover the image.
        {"lossless JPEG bits 8 from 16-bit samples", 6000, 4000, ccJPEG, 8, 2, 192, 176, 32, 23},
        {"narrow image", 100, 4000, ccJPEG, 16, 2, 112, 576, 1, 7},
        {"deflate 32-bit float", 6000, 4000, ccDeflate, 32, 4, 208, 208, 29, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dng_ifd ifd;
        ifd.fImageWidth = c.width;
        ifd.fImageLength = c.height;
        ifd.fSamplesPerPixel = 3;
        ifd.FindTileSize(dng_ifd::TilePixelBudget(c.compression, c.bits, 3, c.sampleBytes));
        EXPECT_EQ(ifd.fTileWidth, c.tileWidth);
        EXPECT_EQ(ifd.fTileLength, c.tileLength);
        EXPECT_EQ(ifd.TilesAcross(), c.across);
        EXPECT_EQ(ifd.TilesDown(), c.down);
    }
    dng_ifd empty;
    empty.fImageLength = 10;
    ExpectDngError([&] { empty.FindTileSize(65536); }, 100000, "Bad number of tiles across in dng_ifd::FindTileSize");
}

TEST(DngBasicTagSet, StructureTags) {
    struct Case {
        const char* what;
        uint32 bits;
        bool strip;
        uint32 predictor, sampleFormat;
        std::vector<uint16> codes;
    };
    const Case cases[] = {
        {"16-bit tiles", 16, false, 1, 1, {254, 256, 257, 258, 259, 262, 277, 284, 322, 323, 324, 325}},
        {"12-bit strip", 12, true, 1, 1, {254, 256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 284}},
        {"float deflate", 32, false, 3, 3, {254, 256, 257, 258, 259, 262, 277, 284, 317, 322, 323, 324, 325, 339}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dng_ifd ifd;
        ifd.fImageWidth = 600;
        ifd.fImageLength = 400;
        ifd.fSamplesPerPixel = 3;
        for (uint32 i = 0; i < 3; ++i) {
            ifd.fBitsPerSample[i] = c.bits;
            ifd.fSampleFormat[i] = c.sampleFormat;
        }
        ifd.fPredictor = c.predictor;
        if (c.strip)
            ifd.SetSingleStrip();
        else
            ifd.FindTileSize(65536);
        dng_tiff_directory dir;
        dng_basic_tag_set basic(dir, ifd);
        std::vector<uint16> codes;
        for (uint32 i = 0; i < dir.EntryCount(); ++i) codes.push_back(dir.Entry(i)->Code());
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(basic.TileCount(), ifd.TilesPerImage());
    }
}

}  // namespace
