// The TIFF and EXIF walk on small hand-built files, and the lens scale of a
// CR2 whose makernote carries a small lens record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "raw/tiff_parser.h"
#include "tests/camera/lens_record_writer.h"
#include "tests/fixtures/cr2_writer.h"
#include "tests/fixtures/fixture_support.h"

namespace {

// A little-endian TIFF: IFDs appended one after the other, each with its
// out-of-line data right behind it.
class Tiff {
public:
    // One directory entry as it is to be written. Add never compares count with the size of data,
    // so a test can make them disagree.
    struct E {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> data;  // > 4 bytes: stored out of line
    };
    // The header gives 8 as the first IFD's offset, which is where the first Add lands, so that
    // call must write IFD0.
    Tiff() : bytes{'I', 'I', 42, 0, 8, 0, 0, 0} {}

    // Appends an IFD and returns its offset; next is its next-IFD link.
    uint32_t Add(const std::vector<E>& entries, uint32_t next = 0) {
        const uint32_t at = uint32_t(bytes.size());
        // Out-of-line data starts behind the entry count, the 12-byte entries and the next link:
        // one entry at offset 8 puts it at 8 + 2 + 12 + 4 = 26.
        uint32_t data = at + 2 + 12 * uint32_t(entries.size()) + 4;
        P16(uint32_t(entries.size()));
        std::vector<uint8_t> tail;
        for (const E& e : entries) {
            P16(e.tag), P16(e.type), P32(e.count);
            if (e.data.size() <= 4) {
                std::vector<uint8_t> v = e.data;
                v.resize(4, 0);
                bytes.insert(bytes.end(), v.begin(), v.end());
            } else {
                P32(data + uint32_t(tail.size()));
                tail.insert(tail.end(), e.data.begin(), e.data.end());
            }
        }
        // The link goes in before the tail because data already counts these four bytes.
        P32(next);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return at;
    }
    // Finds the link through the entry count stored in the bytes, so it must run before a test
    // spoils that count.
    void Link(uint32_t ifd, uint32_t next) {
        const uint16_t n = uint16_t(bytes[ifd] | bytes[ifd + 1] << 8);
        for (int i = 0; i < 4; ++i) bytes[ifd + 2 + 12 * n + i] = uint8_t(next >> (8 * i));
    }
    void P16(uint32_t v) { bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)}); }
    void P32(uint32_t v) { P16(v & 0xffff), P16(v >> 16); }
    std::vector<uint8_t> bytes;
};

// Packs each value low byte first and drops what does not fit: with size 2, 0x12345 becomes 45 23.
std::vector<uint8_t> Le(std::initializer_list<uint32_t> values, int size) {
    std::vector<uint8_t> b;
    for (uint32_t v : values)
        for (int i = 0; i < size; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}
Tiff::E Short(uint16_t tag, uint32_t v) { return {tag, 3, 1, Le({v}, 2)}; }
Tiff::E Long(uint16_t tag, uint32_t v) { return {tag, 4, 1, Le({v}, 4)}; }
Tiff::E Text(uint16_t tag, const std::string& s, uint32_t count) {
    return {tag, 2, count, std::vector<uint8_t>(s.begin(), s.end())};
}

// Parses the first IFD (and its chain, as loading does) of the bytes.
void Walk(std::vector<uint8_t> bytes, RawImageContext& c) {
    // The view borrows this function's own copy of the bytes, so it is cleared below before that
    // copy goes away.
    c.mFileBytes = ByteView(bytes.data(), bytes.size());
    c.mFileSize = int64_t(bytes.size());
    c.mByteOrder = 0x4949;
    const uint32_t first = uint32_t(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24);
    uint32_t next = ParseTiffIfd(0, first, c);
    // An offset of 0 ends the chain; the cap keeps a looping one from hanging the test.
    for (int k = 0; next != 0 && k < 10; ++k) next = ParseTiffIfd(0, next, c);
    c.mFileBytes = ByteView();
}

TEST(TiffParser, RawIfdAndItsDescription) {
    struct Case {
        const char* name;
        bool subfileType;
        uint16_t photometric;  // 0: none
    };
    for (const Case& k :
         {Case{"canon_raw_ifd", false, 0}, Case{"tag_254_present", true, 0}, Case{"cfa_photometric", false, 32803}}) {
        SCOPED_TRACE(k.name);
        Tiff t;
        std::vector<Tiff::E> raw = {Short(259, 6), Long(273, 4000), Long(279, 1234), Long(50656, 1)};
        if (k.subfileType) raw.push_back(Long(254, 0));
        if (k.photometric) {
            raw.push_back(Short(262, k.photometric));
            raw.push_back(Long(256, 300));
            raw.push_back(Long(257, 200));
            raw.push_back(Short(258, 16));
            raw.push_back(Short(277, 1));
        }
        t.Add(raw);
        RawImageContext c;
        Walk(t.bytes, c);
        EXPECT_EQ(c.mCfaPattern, 0x94949494u);
        if (k.subfileType) {
            // With tag 254 present, neither the stored compression of 6 nor the offset 4000
            // reaches the context.
            EXPECT_EQ(c.mCompression, 0);
            EXPECT_EQ(c.mRawDataOffset, 0u);
        } else if (k.photometric) {
            EXPECT_EQ(c.mCompression, 6);
            EXPECT_EQ(c.mSensorWidth, 300u);
            EXPECT_EQ(c.mRawBitsPerSample, 16);
            EXPECT_EQ(c.mRawDataOffset, 4000u);
        } else {
            // The stored compression of 6 becomes 34714 here, and 14 bits and one sample are set
            // although the file has no 258 or 277.
            EXPECT_EQ(c.mCompression, 34714);
            EXPECT_EQ(c.mRawBitsPerSample, 14);
            EXPECT_EQ(c.mSamplesPerPixel, 1);
            EXPECT_EQ(c.mRawDataOffset, 4000u);
            EXPECT_EQ(c.mRawDataLength, 1234u);
        }
    }
}

TEST(TiffParser, MakeModelAndDates) {
    Tiff t;
    const uint32_t exif = 8 + 2 + 12 * 4 + 4 + 64;  // after IFD0 and its text
    // The model claims 11 bytes but stores 10, so the eleventh is the '2' of the date stored next.
    // Neither it nor the trailing spaces may show up in the name.
    t.Add({Text(271, std::string("Canon\0", 6), 6), Text(272, "EOS 77D   ", 11),
           Text(306, std::string("2001:02:03 04:05:06\0", 20), 20), Long(34665, exif)});
    // The text ends at 62 + 36 = 98; zeros fill up to 126 so that the next Add lands on the offset
    // written in tag 34665.
    t.bytes.resize(exif, 0);
    t.Add({Text(0x9003, std::string("2001:02:03 04:05:06\0x", 21), 21),
           Text(0x9004, std::string("2009:07:21 13:03:20\0", 20), 20)});
    RawImageContext c;
    Walk(t.bytes, c);
    EXPECT_STREQ(c.mCameraMake, "Canon");
    EXPECT_STREQ(c.mCameraModel, "EOS 77D");
    EXPECT_STREQ(c.mDateTimeModified, "2001:02:03 04:05:06");
    // A date with its NUL is 20 bytes. This entry counts 21, so the field stays empty although the
    // first 20 are well formed.
    EXPECT_STREQ(c.mDateTimeOriginal, "");
    EXPECT_STREQ(c.mDateTimeDigitized, "2009:07:21 13:03:20");

    Tiff shortMake;
    // Four bytes fit inside the entry, so this make is stored without a NUL.
    shortMake.Add({Text(271, "Leic", 4), Text(272, "M", 2)});
    RawImageContext s;
    Walk(shortMake.bytes, s);
    EXPECT_STREQ(s.mCameraMake, "Leic");
    EXPECT_STREQ(s.mCameraModel, "M");
}

TEST(TiffParser, SubIfdChainsStopAtTheTenthRecord) {
    Tiff t;
    // IFD0 lists one SubIFD whose chain is twelve IFDs long.
    const uint32_t first = 8 + 2 + 12 + 4;
    t.Add({Long(330, first)});
    std::vector<uint32_t> chain;
    for (int i = 0; i < 12; ++i) chain.push_back(t.Add({Short(274, uint32_t(i + 1))}));
    for (int i = 0; i + 1 < 12; ++i) t.Link(chain[i], chain[i + 1]);
    RawImageContext c;
    Walk(t.bytes, c);
    // IFD0 takes one of the ten records, which leaves nine for the chain; the ninth carries
    // orientation 9.
    EXPECT_EQ(c.mIfdCount, 10);
    EXPECT_EQ(c.mOrientation, 9);
}

// A chain or SubIFD link back to an IFD already read, or an IFD that does
// not fit the file, marks the walk damaged; each IFD is read once.
TEST(TiffParser, LoopsAndOverrunsMarkTheWalkDamaged) {
    struct Case {
        const char* name;
        std::function<void(Tiff&, uint32_t ifd0, uint32_t ifd1)> change;
        // Expected mIfdCount. An IFD that does not fit is counted too, so a link past the end
        // gives 3.
        int records;
        bool damaged;
    };
    const Case cases[] = {
        {"sound", [](Tiff&, uint32_t, uint32_t) {}, 2, false},
        {"next_to_itself", [](Tiff& t, uint32_t ifd0, uint32_t) { t.Link(ifd0, ifd0); }, 1, true},
        {"next_to_an_earlier_ifd", [](Tiff& t, uint32_t ifd0, uint32_t ifd1) { t.Link(ifd1, ifd0); }, 2, true},
        {"subifd_to_the_first", [](Tiff& t, uint32_t ifd0, uint32_t ifd1) { t.Link(ifd1, t.Add({Long(330, ifd0)})); },
         3, true},
        {"entry_count_past_the_end",
         [](Tiff& t, uint32_t, uint32_t ifd1) {
             // 0x01ff means 511 entries, or 6132 bytes, in a file of 44.
             t.bytes[ifd1] = 0xff;
             t.bytes[ifd1 + 1] = 0x01;
         },
         2, true},
        {"next_past_the_end", [](Tiff& t, uint32_t, uint32_t ifd1) { t.Link(ifd1, uint32_t(t.bytes.size())); }, 3,
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Tiff t;
        const uint32_t ifd0 = t.Add({Short(274, 1)});
        const uint32_t ifd1 = t.Add({Short(274, 2)});
        t.Link(ifd0, ifd1);
        k.change(t, ifd0, ifd1);
        RawImageContext c;
        Walk(t.bytes, c);
        EXPECT_EQ(c.mIfdCount, k.records);
        EXPECT_EQ(c.mTiffStructureDamaged, k.damaged);
    }
}

TEST(TiffParser, FocalLengthsSetTheLensScale) {
    struct Case {
        uint32_t numerator, denominator, focal35;
        float scale;
    };
    // 80 / 50 gives 1.6; 0/0 or no 35 mm value leaves 1.0. 65586 acts as its low 16 bits, 50.
    for (const Case& k :
         {Case{50, 1, 80, 1.6f}, Case{0, 0, 80, 1.0f}, Case{50, 1, 0, 1.0f}, Case{65536 + 50, 1, 80, 1.6f}}) {
        Tiff t;
        const uint32_t exif = 8 + 2 + 12 + 4;
        t.Add({Long(34665, exif)});
        std::vector<Tiff::E> e = {{0x920a, 5, 1, Le({k.numerator, k.denominator}, 4)}};
        if (k.focal35) e.push_back(Short(0xa405, k.focal35));
        t.Add(e);
        RawImageContext c;
        Walk(t.bytes, c);
        EXPECT_EQ(c.mLensScale, k.scale) << k.numerator << "/" << k.denominator << " " << k.focal35;
    }
}

// A 116-byte lens record of a 5472 × 3648 image on a 5568 × 3708 sensor sets
// its diagonal ratio; the EXIF focal lengths, read after the makernote,
// replace it when both are there.
TEST(TiffParser, LensRecordThenExifRuleInACr2) {
    for (uint16_t focal35 : {uint16_t(80), uint16_t(0)}) {
        SmallTablesSpec small;
        LensTruth truth;
        const RecordBytes record = WriteSmallTablesRecord(small, &truth);
        Cr2Spec spec = SpecForBody(Cr2Bodies()[0], TestMosaic(64, 32));
        spec.focal35 = focal35;
        spec.makernoteExtra.push_back({0x4015, 7, 116, record.Bytes()});
        Cr2File file = WriteCr2(spec);
        // An IFD entry keeps its value 8 bytes in, behind tag, type and count.
        file.Put32(file.At("makernote.16") + 8, 0x80000213);
        // The sensor size is patched into the second and third 16-bit words, since the mosaic
        // written is only 64 x 32.
        file.Put16(file.At("makernote.224.data") + 2, 5568);
        file.Put16(file.At("makernote.224.data") + 4, 3708);
        file.Put16(file.At("makernote.224.data") + 14, 5555);
        file.Put16(file.At("makernote.224.data") + 16, 3697);
        RawImageContext c;
        Walk(file.bytes, c);
        EXPECT_EQ(c.mSensorWidth, 5568u);
        if (focal35) {
            // The EXIF scale replaces the record's ratio instead of multiplying it, which would
            // give about 1.573.
            EXPECT_EQ(c.mLensScale, 1.6f);
        } else {
            // The diagonals are about 6576.5 and 6689.7, and 6576.5 / 6689.7 = 0.98308.
            EXPECT_NEAR(c.mLensScale, 0.98308, 1e-5);
        }
    }
}

}  // namespace
