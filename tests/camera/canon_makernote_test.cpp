// The Canon makernote and its colour data on small hand-built makernotes.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "raw/canon_makernote.h"

namespace {

// A little-endian makernote IFD at offset 0 with its data after it.
class Makernote {
public:
    // The count is written as given and not checked against the data, so a case can declare 16
    // items while supplying 17 words. Data passed here goes after the directory with its offset in
    // the entry, even when it would fit in the entry's own four bytes.
    void Entry(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint16_t> data) {
        mEntries.push_back({tag, type, count, std::move(data), 0});
    }
    // The data stays empty, which is how Bytes knows to write the value itself into the entry and
    // not an offset.
    void Value(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        mEntries.push_back({tag, type, count, {}, value});
    }
    // Each 32-bit value becomes two words, low half first, to match the little-endian output:
    // 0x00012345 is stored as 0x2345, 0x0001. The count is that of the 32-bit values, half the
    // number of words.
    void Longs(uint16_t tag, std::vector<uint32_t> values) {
        std::vector<uint16_t> words;
        for (uint32_t v : values) words.insert(words.end(), {uint16_t(v), uint16_t(v >> 16)});
        mEntries.push_back({tag, 4, uint32_t(values.size()), words, 0});
    }
    // Works in two passes over the entries: the first writes the directory and hands out data
    // offsets, the second appends the data. Both must go in the same order, or the offsets would
    // point at another entry's words. With two entries the data starts at 2 + 24 + 4 = 30.
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b;
        auto p16 = [&](uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
        auto p32 = [&](uint32_t v) { p16(v & 0xffff), p16(v >> 16); };
        p16(uint32_t(mEntries.size()));
        uint32_t data = uint32_t(2 + 12 * mEntries.size() + 4);
        for (const auto& e : mEntries) {
            p16(e.tag), p16(e.type), p32(e.count);
            if (e.data.empty()) {
                p32(e.value);
            } else {
                p32(data);
                data += uint32_t(2 * e.data.size());
            }
        }
        // The link to a next directory, zero for none. Its four bytes are already counted in the
        // starting data offset, so leaving it out would shift all the data by four.
        p32(0);
        for (const auto& e : mEntries)
            for (uint16_t w : e.data) p16(w);
        return b;
    }

private:
    struct E {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint16_t> data;
        uint32_t value;
    };
    std::vector<E> mEntries;
};

// The context is not reset first, so a test can preset fields, or parse twice into one context,
// and see which values the parser leaves alone.
void Parse(const Makernote& m, RawImageContext& c) {
    std::vector<uint8_t> bytes = m.Bytes();
    c.mFileBytes = ByteView(bytes.data(), bytes.size());
    c.mFileSize = int64_t(bytes.size());
    ParseCanonMakernote(0, 0, 0x4949, c);
    // The bytes die when this function returns, so the context must not go on pointing at them.
    c.mFileBytes = ByteView();
}

// The edges are inclusive: left 84 and right 5555 make 5555 - 84 + 1 = 5472 columns, top 50 and
// bottom 3697 make 3648 rows.
std::vector<uint16_t> SensorInfo(uint16_t w, uint16_t h, uint16_t l, uint16_t t, uint16_t r, uint16_t b) {
    return {34, w, h, 0, 0, l, t, r, b, 0, 0, 0, 0, 0, 0, 0, 0};
}

// The three rectangles use different orders, so numbers can't be copied from one to another
// without rearranging them. An array given as {} is all zeros, the expected result when the entry
// is ignored.
struct Geometry {
    const char* name;
    std::function<void(Makernote&)> make;
    uint32_t crop[4];         // top, left, bottom, right
    uint32_t defaultCrop[4];  // left, top, width, height
    uint32_t aspect[4];
};

TEST(CanonMakernote, SensorBordersAndAspectFrames) {
    // The expected crop keeps a margin of 10 columns and 8 rows around the borders: left 84 - 10 =
    // 74, top 50 - 8 = 42, right 5556 + 10 = 5566, bottom 3698 + 8 = 3706. The default crop then
    // starts at 10, 8 inside it.
    const auto sensor = [](Makernote& m) { m.Entry(0xe0, 3, 17, SensorInfo(5568, 3708, 84, 50, 5555, 3697)); };
    const std::vector<Geometry> cases = {
        {"borders", sensor, {42, 74, 3706, 5566}, {10, 8, 5472, 3648}, {}},
        {"right_border_at_the_edge",
         [](Makernote& m) { m.Entry(0xe0, 3, 17, SensorInfo(100, 80, 10, 10, 99, 69)); },
         {2, 8, 78, 98},
         {0, 8, 90, 60},
         {}},
        {"count_16_skipped",
         [](Makernote& m) { m.Entry(0xe0, 3, 16, SensorInfo(5568, 3708, 84, 50, 5555, 3697)); },
         {},
         {},
         {}},
        {"borders_outside_the_sensor_ignored",
         [](Makernote& m) { m.Entry(0xe0, 3, 17, SensorInfo(100, 80, 10, 10, 100, 69)); },
         {},
         {},
         {}},
        {"frame_as_wide_as_the_visible_area",
         [&](Makernote& m) {
             // The words after the first are width, height, left and top. This frame spans all
             // 5472 columns and is centred vertically (288 + 3072 + 288 = 3648), yet no aspect
             // crop is expected from it.
             sensor(m), m.Longs(0x9a, {1, 5472, 3072, 0, 288});
         },
         {42, 74, 3706, 5566},
         {10, 8, 5472, 3648},
         {}},
        {"frame_as_high_as_the_visible_area",
         [&](Makernote& m) {
             // The same for full height: 304 + 4864 + 304 = 5472 columns, all 3648 rows.
             sensor(m), m.Longs(0x9a, {1, 4864, 3648, 304, 0});
         },
         {42, 74, 3706, 5566},
         {10, 8, 5472, 3648},
         {}},
        {"frame_inside",
         [&](Makernote& m) {
             // Smaller in both directions, so it is kept, as top, left, bottom, right: 324 + 3000
             // = 3324 and 736 + 4000 = 4736. The offsets count from the visible area, not from the
             // sensor's corner.
             sensor(m), m.Longs(0x9a, {1, 4000, 3000, 736, 324});
         },
         {42, 74, 3706, 5566},
         {10, 8, 5472, 3648},
         {324, 736, 3324, 4736}},
        {"frame_reaching_outside",
         [&](Makernote& m) {
             // 2000 + 4000 = 6000 passes the 5472 visible columns, so the frame is dropped whole
             // and not clipped.
             sensor(m), m.Longs(0x9a, {1, 4000, 3000, 2000, 324});
         },
         {42, 74, 3706, 5566},
         {10, 8, 5472, 3648},
         {}},
    };
    for (const Geometry& g : cases) {
        SCOPED_TRACE(g.name);
        Makernote m;
        g.make(m);
        RawImageContext c;
        Parse(m, c);
        EXPECT_EQ((std::vector<uint32_t>{c.mCropTop, c.mCropLeft, c.mCropBottom, c.mCropRight}),
                  std::vector<uint32_t>(g.crop, g.crop + 4));
        EXPECT_EQ(
            (std::vector<uint32_t>{c.mDefaultCropLeft, c.mDefaultCropTop, c.mDefaultCropWidth, c.mDefaultCropHeight}),
            std::vector<uint32_t>(g.defaultCrop, g.defaultCrop + 4));
        EXPECT_EQ(std::vector<uint32_t>(c.mAspectCrop, c.mAspectCrop + 4),
                  std::vector<uint32_t>(g.aspect, g.aspect + 4));
    }
}

TEST(CanonMakernote, ModelPictureStyleAndEmptyNotes) {
    RawImageContext c;
    // A style set beforehand, to show that the value 0x87 parsed below does not replace it.
    c.mPictureStyle = 3;
    Makernote odd;
    std::vector<uint16_t> processing(14, 0);
    processing[10] = 0x87;
    odd.Value(0x10, 4, 1, 0x80000250);
    odd.Entry(0xa0, 3, 14, processing);
    Parse(odd, c);
    EXPECT_EQ(c.mCanonModelId, 0x80000250u);
    EXPECT_EQ(c.mPictureStyle, 3);
    Makernote portrait;
    processing[10] = 2;
    portrait.Entry(0xa0, 3, 14, processing);
    // Parsed into the same context as before, so the change from 3 to 2 comes from this note
    // alone.
    Parse(portrait, c);
    EXPECT_EQ(c.mPictureStyle, 2);

    RawImageContext empty;
    empty.mAsShotWhiteBalance[0] = 2.0f;
    empty.mAsShotWhiteBalance[1] = 1.0f;
    empty.mAsShotWhiteBalance[2] = 3.0f;
    empty.mWhiteBalance2[0] = empty.mWhiteBalance2[1] = empty.mWhiteBalance2[2] = 1.0f;
    // A directory of zero entries followed by a zero link. It reads the same in either byte order,
    // so the 0x4d4d passed below can only be seen in the recorded byte order.
    std::vector<uint8_t> bytes = {0, 0, 0, 0, 0, 0};
    empty.mFileBytes = ByteView(bytes.data(), bytes.size());
    empty.mFileSize = 6;
    ParseCanonMakernote(0, 0, 0x4d4d, empty);
    empty.mFileBytes = ByteView();
    EXPECT_EQ(empty.mMakernoteByteOrder, 0x4d4d);
    EXPECT_EQ(empty.mAsShotWhiteBalance[2], 3.0f);
    EXPECT_EQ(empty.mWhiteLevels[0], 65535);
}

// ---- Colour data -------------------------------------------------------------

struct Block {
    const char* name;
    uint32_t count;
    int16_t version;
    uint32_t asShotAt;  // byte positions; 0: none
    uint32_t secondAt;
    // Four blacks, one further word, then the white level, which therefore sits 10 bytes after
    // this position.
    uint32_t levelsAt;     // a level block, or
    uint32_t blackOnlyAt;  // four blacks alone
    uint16_t white;        // what the parser must give
    uint16_t bits;         // 0: unchanged
    std::function<void(std::vector<uint16_t>&)> extra = nullptr;
    uint16_t black = 1234;  // what the parser must give
};

// Takes a byte position, as the table gives it, and halves it to index words. Words that would
// fall past the end are dropped, so a count too small for its layout does not write outside the
// vector.
void PutWords(std::vector<uint16_t>& w, uint32_t byteAt, std::initializer_list<uint16_t> v) {
    uint32_t i = byteAt / 2;
    for (uint16_t x : v)
        if (i < w.size()) w[i++] = x;
}

TEST(CanonColorData, EveryLayoutAndVersion) {
    const std::vector<Block> blocks = {
        {"A", 2000, 0, 142, 272, 1584, 0, 15000, 14},
        {"A_above_2023", 2024, 0, 170, 300, 1612, 0, 15000, 14},
        {"A_white_4095", 3656, 0, 170, 300, 1612, 0, 4095, 12},
        {"A_white_4096", 1816, 0, 142, 272, 1584, 0, 4096, 14},
        {"A_white_255", 1816, 0, 142, 272, 1584, 0, 255, 8},
        {"A_white_16384", 1816, 0, 142, 272, 1584, 0, 16384, 16},
        {"B", 582, 0, 50, 70, 0, 0, 16383, 0, nullptr, 0},
        {"C", 653, 0, 68, 78, 0, 0, 16383, 0, nullptr, 0},
        {"D", 796, 0, 126, 156, 0, 392, 16383, 0},
        {"E_10", 1312, 10, 126, 256, 1008, 0, 15000, 0},
        {"E_11", 1506, 11, 126, 256, 1456, 0, 15000, 0},
        {"E_12", 1560, 12, 126, 266, 1556, 0, 15000, 0},
        {"E_13", 1592, 13, 126, 266, 1556, 0, 15000, 0},
        {"E_14", 1353, 14, 126, 266, 1112, 0, 15000, 0},
        {"E_15", 1602, 15, 126, 266, 1556, 0, 15000, 0},
        {"E_other", 1316, 9, 126, 256, 0, 0, 16383, 0, nullptr, 0},
        {"F", 1275, 0, 126, 206, 958, 0, 15000, 0},
        {"G_4", 1227, 4, 126, 166, 1384, 0, 15000, 0},
        {"G_5", 1250, 5, 126, 166, 1384, 0, 15000, 0},
        {"G_6", 1251, 6, 126, 166, 1430, 0, 15000, 0},
        {"G_7", 1337, 7, 126, 166, 1430, 0, 15000, 0},
        {"G_8_black_only", 674, 8, 126, 166, 0, 462, 16383, 0},
        {"G_9", 1346, 9, 126, 166, 1438, 0, 15000, 0},
        {"H", 5120, -3, 142, 172, 0, 528, 15871, 0, [](std::vector<uint16_t>& w) { PutWords(w, 150, {5200}); }},
        {"H_second_entry_at_190", 5120, -3, 142, 190, 0, 528, 15871, 0,
         [](std::vector<uint16_t>& w) { PutWords(w, 150, {1999}); }},
        {"H_black_4095", 5120, -3, 142, 172, 0, 0, 15871, 0,
         [](std::vector<uint16_t>& w) {
             // A first black of 4095 is not taken as a level: all four channels must come out as
             // 2048.
             PutWords(w, 528, {4095, 1, 1, 1});
         },
         2048},
        {"H_black_after_the_skip", 5120, -4, 142, 172, 0, 0, 15871, 0,
         [](std::vector<uint16_t>& w) {
             // A first word of 5000 at byte 528 must not be used as black either; here the levels
             // are expected from byte 666.
             PutWords(w, 528, {5000});
             PutWords(w, 666, {1024, 1024, 1024, 1024});
         },
         1024},
        {"unlisted_count", 1000, 0, 0, 0, 0, 0, 16383, 0, nullptr, 0},
    };
    for (const Block& b : blocks) {
        SCOPED_TRACE(b.name);
        // Zeros everywhere else, so a parser reading at a wrong position gets values that fail the
        // checks below.
        std::vector<uint16_t> w(b.count, 0);
        // The version is the first word. The cast keeps the bits of a negative one: -3 is stored
        // as 65533.
        w[0] = uint16_t(b.version);
        // The two greens differ, so that a ratio over the wrong green shows.
        if (b.asShotAt) PutWords(w, b.asShotAt, {2000, 1000, 1024, 1500, 5000});
        // Red over first green is 1200 / 1000 = 1.2, blue over second green 2000 / 800 = 2.5. Both
        // differ from the as-shot ratios, so swapped sets would show.
        if (b.secondAt) PutWords(w, b.secondAt, {1200, 1000, 800, 2000, 6000});
        // 1233, 1235, 1234, 1234: the rounded mean is 1234.
        if (b.levelsAt) PutWords(w, b.levelsAt, {1233, 1235, 1234, 1234, 1, b.white});
        // No white level is supplied here, so the expected 16383 or 15871 must come from the
        // parser itself.
        if (b.blackOnlyAt) PutWords(w, b.blackOnlyAt, {1233, 1235, 1234, 1234});
        // Runs last because it may overwrite words placed above. Byte 150 is the fifth as-shot
        // word (142 + 8): with 5200, or the 5000 already there, the second set is expected at 172,
        // with 1999 at 190.
        if (b.extra) b.extra(w);
        Makernote m;
        m.Entry(0x4001, 3, b.count, w);
        RawImageContext c;
        // No layout yields 99 bits, so finding it afterwards proves that the parser left the field
        // alone.
        c.mRawBitsPerSample = 99;
        c.mAsShotWhiteBalance[0] = 3.0f;
        c.mAsShotWhiteBalance[1] = 1.0f;
        c.mAsShotWhiteBalance[2] = 5.0f;
        Parse(m, c);
        // R / G1 and B / G2.
        const float asShot[3] = {b.asShotAt ? 2.0f : 3.0f, 1.0f, b.asShotAt ? 1.46484375f : 5.0f};
        EXPECT_EQ(std::vector<float>(c.mAsShotWhiteBalance, c.mAsShotWhiteBalance + 3),
                  std::vector<float>(asShot, asShot + 3));
        if (b.secondAt) {
            EXPECT_EQ(std::vector<float>(c.mWhiteBalance2, c.mWhiteBalance2 + 3),
                      (std::vector<float>{1.2f, 1.0f, 2.5f}));
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(c.mBlackLevels[i], b.black);
            EXPECT_EQ(c.mWhiteLevels[i], b.white);
        }
        // The depth follows the white level in the A layouts: 4095 gives 12, but 4096 already
        // gives 14, and 16384 gives 16.
        EXPECT_EQ(c.mRawBitsPerSample, b.bits ? b.bits : 99);
    }
}

TEST(CanonColorData, ShortCountsAndUnusableRatios) {
    Makernote four;
    four.Entry(0x4001, 3, 4, {1, 2, 3, 4});
    RawImageContext c;
    c.mBlackLevels[0] = 7;
    c.mAsShotWhiteBalance[0] = 2.0f, c.mAsShotWhiteBalance[1] = 1.0f, c.mAsShotWhiteBalance[2] = 2.0f;
    Parse(four, c);
    EXPECT_EQ(c.mBlackLevels[0], 7);
    // Not the 16383 that an unlisted count of 1000 gets: four words are too few for even the
    // fallback levels to be set.
    EXPECT_EQ(c.mWhiteLevels[0], 65535);
    EXPECT_EQ(c.mAsShotWhiteBalance[0], 2.0f);

    // A first green of 0 and a red of 0 would be infinite or zero ratios.
    for (std::initializer_list<uint16_t> levels :
         {std::initializer_list<uint16_t>{2000, 0, 1024, 1500}, std::initializer_list<uint16_t>{0, 1024, 1024, 1500}}) {
        std::vector<uint16_t> w(582, 0);
        // A count of 582 selects the layout with the as-shot levels at byte 50. The second set at
        // byte 70 stays all zero and is just as unusable.
        PutWords(w, 50, levels);
        Makernote m;
        m.Entry(0x4001, 3, 582, w);
        RawImageContext z;
        Parse(m, z);
        // With {2000, 0, 1024, 1500} the blue ratio 1500 / 1024 would be usable by itself, but one
        // bad ratio rejects the whole set.
        EXPECT_EQ(std::vector<float>(z.mAsShotWhiteBalance, z.mAsShotWhiteBalance + 3),
                  (std::vector<float>{1.0f, 1.0f, 1.0f}));
        EXPECT_EQ(std::vector<float>(z.mWhiteBalance2, z.mWhiteBalance2 + 3), (std::vector<float>{1.0f, 1.0f, 1.0f}));
    }
}

}  // namespace
