// The CR3 box walk on crafted box trees (sizes of every form, right and
// wrong, nesting, tracks and their chunks, the makernote records) and on the
// real EOS M50 file, two files at once, and seeded mutations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libraw/libraw.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "core/byte_view_testing.h"
#include "raw/cr3_parser.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/cr3_writer.h"
#include "tests/fixtures/fixture_support.h"

namespace {

constexpr uint16_t kCallerByteOrder = 0x4949;

// The walk over bytes as the loader runs it: from the end of the 24-byte
// "ftyp" box to the end of the file, with the caller's byte order checked on
// return.
void Parse(const std::vector<uint8_t>& bytes, RawImageContext& c, bool keepMakernote = false) {
    c.mFileBytes = ByteView(bytes.data(), bytes.size());
    c.mFileSize = int64_t(bytes.size());
    c.mIsCr3 = true;
    c.mKeepMakernote = keepMakernote;
    c.mByteOrder = kCallerByteOrder;
    ParseCr3Boxes(c, 24, bytes.size());
    EXPECT_EQ(c.mByteOrder, kCallerByteOrder);
    c.mFileBytes = ByteView();
}

// A makernote holding only its model id: as CMT3 holds it, and as a
// timed-metadata record holds it (offsets from its directory).
std::vector<uint8_t> Cmt3(uint32_t modelId) { return TiffBlock({LongEntry(0x10, modelId)}); }
std::vector<uint8_t> RecordMakernote(uint32_t modelId) { return TiffBlock({LongEntry(0x10, modelId)}); }
std::vector<uint8_t> RecordColour(uint16_t red) {
    const uint16_t asShot[4] = {red, 1024, 1024, 2048}, second[4] = {1024, 1024, 1024, 1024};
    const uint16_t black[4] = {256, 256, 256, 256};
    return TiffBlock({ColourData1820(asShot, second, black, 4000)});
}

Cr3Box Moov(std::vector<Cr3Box> children) { return Box("moov", {}, std::move(children)); }
Cr3Box WithSize(Cr3Box box, Cr3SizeForm form, std::optional<uint64_t> declared = {}) {
    box.form = form;
    box.declaredSize = declared;
    return box;
}

// Track 4 as a timed-metadata track over records laid in mdat; sampleSize 0
// leaves the "stsz" box out.
std::vector<uint8_t> CtmdFile(const std::vector<std::vector<uint8_t>>& records, std::vector<Cr3Box> before = {},
                              uint32_t sampleSize = 0, const char* format = "CTMD") {
    std::vector<uint8_t> mdat;
    for (const auto& r : records) mdat.insert(mdat.end(), r.begin(), r.end());
    std::vector<Cr3Box> table = {SampleDescription(format)};
    if (sampleSize) table.push_back(SampleSize(sampleSize));
    table.push_back(ChunkOffset(kCr3MdatData));
    before.push_back(Track(4, table));
    return WriteCr3({Moov(before)}, mdat);
}

uint32_t Length(const std::vector<std::vector<uint8_t>>& records) {
    size_t n = 0;
    for (const auto& r : records) n += r.size();
    return uint32_t(n);
}

// ---- Crafted box trees -----------------------------------------------------------

TEST(Cr3Boxes, CraftedTrees) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> file;
        bool keepMakernote;
        std::function<void(const RawImageContext&)> check;
    };
    auto modelId = [](uint32_t id) { return [id](const RawImageContext& c) { EXPECT_EQ(c.mCanonModelId, id); }; };
    // A box that ends the walk of its level between two makernotes, with a
    // later sibling of the parent that must still be read.
    auto levelEndsAt = [](Cr3Box bad) {
        return [bad] {
            return WriteCr3({Moov({CanonMetadata({Box("CMT3", Cmt3(0x412)), bad, Box("CMT3", Cmt3(0x80000001))}),
                                   CanonMetadata({Box("CMT2", TiffBlock({ShortsEntry(0x8827, {3200})}))})}),
                             Box("free", std::vector<uint8_t>(8000))});
        };
    };
    auto firstKeptAndSiblingRead = [](const RawImageContext& c) {
        EXPECT_EQ(c.mCanonModelId, 0x412u);
        EXPECT_EQ(c.mIso, 3200u);
    };
    auto rawAt = [](uint64_t offset) {
        return [offset](const RawImageContext& c) {
            EXPECT_EQ(c.mRawDataOffset, offset);
            EXPECT_EQ(c.mCompression, offset ? 39321 : 0);
        };
    };
    auto nested = [](int moovs) {
        Cr3Box inner = CanonMetadata({Box("CMT3", Cmt3(0x412))});
        for (int i = 0; i < moovs; ++i) inner = Moov({inner});
        return WriteCr3({inner});
    };
    auto tenThousandMoovs = [] {
        // Written by hand: the writer itself would recurse as deep.
        const uint32_t n = 10000;
        const std::vector<uint8_t> inner = SerialiseBoxes({CanonMetadata({Box("CMT3", Cmt3(0x412))})});
        std::vector<uint8_t> body(size_t(n) * 8);
        for (uint32_t i = 0; i < n; ++i) {
            PutBe32(body, 8 * i, uint32_t((n - i) * 8 + inner.size()));
            std::memcpy(body.data() + 8 * i + 4, "moov", 4);
        }
        body.insert(body.end(), inner.begin(), inner.end());
        std::vector<uint8_t> file = WriteCr3({});
        file.insert(file.end(), body.begin(), body.end());
        return file;
    };
    const std::vector<uint8_t> recordA = CtmdRecord(8, {RecordMakernote(0x412), RecordColour(3072)});
    const std::vector<uint8_t> recordB = CtmdRecord(9, {RecordMakernote(0x80000421)});
    const std::vector<uint8_t> recordC = CtmdRecord(8, {RecordMakernote(0x80000453)});
    std::vector<uint8_t> page(992);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 7 + 3);
    const std::vector<uint8_t> head = Cmt3(0x412);
    std::copy(head.begin(), head.end(), page.begin());

    // A CMT2 block whose ISO values lie just past its box, in the next box:
    // the block's reader does not reach them.
    auto isoPastTheBlock = [] {
        const std::vector<uint8_t> block = {'I', 'I', 42, 0, 8, 0,  0, 0, 1, 0, 0x27, 0x88, 3,
                                            0,   3,   0,  0, 0, 34, 0, 0, 0, 0, 0,    0,    0};
        const std::vector<uint8_t> values = {0x80, 0x0c, 0x80, 0x0c, 0x80, 0x0c, 0, 0};
        return WriteCr3({Moov({CanonMetadata({Box("CMT2", block), Box("free", values)})})});
    };
    const std::vector<Case> cases = {
        {"a value past its metadata block is not read", isoPastTheBlock, false,
         [](const RawImageContext& c) {
             EXPECT_EQ(c.mCmt2Size, 34u);
             EXPECT_EQ(c.mIso, 0u);
         }},
        {"a top-level box of size 0 runs to the end of the file",
         [] { return WriteCr3({WithSize(Moov({CanonMetadata({Box("CMT3", Cmt3(0x412))})}), Cr3SizeForm::kToEnd)}); },
         false, modelId(0x412)},
        {"a nested box of size 0 runs past its parent",
         [] {
             return WriteCr3({Moov({WithSize(CanonMetadata({Box("CMT3", Cmt3(0x412))}), Cr3SizeForm::kToEnd)}),
                              Box("free", std::vector<uint8_t>(16))});
         },
         false, modelId(0)},
        {"a 64-bit size is followed",
         [] {
             return WriteCr3({WithSize(Moov({WithSize(CanonMetadata({Box("CMT3", Cmt3(0x412))}), Cr3SizeForm::k64)}),
                                       Cr3SizeForm::k64)});
         },
         false, modelId(0x412)},
        {"size 3 ends its level", levelEndsAt(WithSize(Box("free"), Cr3SizeForm::k32, 3)), false,
         firstKeptAndSiblingRead},
        {"size 7 ends its level", levelEndsAt(WithSize(Box("free"), Cr3SizeForm::k32, 7)), false,
         firstKeptAndSiblingRead},
        {"a 64-bit size of 0 ends its level", levelEndsAt(WithSize(Box("free"), Cr3SizeForm::k64, 0)), false,
         firstKeptAndSiblingRead},
        {"a 64-bit size of 12 ends its level",
         levelEndsAt(WithSize(Box("free", std::vector<uint8_t>(8)), Cr3SizeForm::k64, 12)), false,
         firstKeptAndSiblingRead},
        {"a child running past its parent ends that level", levelEndsAt(WithSize(Box("free"), Cr3SizeForm::k32, 4000)),
         false, firstKeptAndSiblingRead},
        {"a box running past the end of the file",
         [] {
             return WriteCr3({Moov({CanonMetadata({Box("CMT3", Cmt3(0x412))})}),
                              WithSize(Moov({CanonMetadata({Box("CMT3", Cmt3(0x80000001))})}), Cr3SizeForm::k64,
                                       uint64_t(1) << 62)});
         },
         false, modelId(0x412)},
        {"10,000 nested moov boxes", tenThousandMoovs, false, modelId(0)},
        {"boxes at the eighth level are read", [&] { return nested(6); }, false, modelId(0x412)},
        {"boxes below the eighth level are skipped", [&] { return nested(7); }, false, modelId(0)},
        {"a uuid box of another identifier is not entered",
         [] { return WriteCr3({Moov({Box("uuid", std::vector<uint8_t>(16, 0x85), {Box("CMT3", Cmt3(0x412))})})}); },
         false, modelId(0)},
        {"co64 of track 3", [] { return WriteCr3({Moov({Track(3, {ChunkOffset(11466)})})}); }, false, rawAt(11466)},
        {"co64 of track 3 with the high 32 bits set",
         [] { return WriteCr3({Moov({Track(3, {ChunkOffset(0x100002ccaull)})})}); }, false, rawAt(0x100002ccaull)},
        {"co64 of track 1", [] { return WriteCr3({Moov({Track(1, {ChunkOffset(11466)})})}); }, false, rawAt(0)},
        {"tkhd version 1 naming track 3", [] { return WriteCr3({Moov({Track(3, {ChunkOffset(4242)}, 1)})}); }, false,
         rawAt(4242)},
        {"co64 before any track header", [] { return WriteCr3({Moov({ChunkOffset(4242)})}); }, false, rawAt(0)},
        {"20,000 sample tables naming one chunk of 65,536 sub-entries",
         [] {
             // Each table would walk the whole chunk again: hours of reading
             // for a 3 MB file.
             const std::vector<std::vector<uint8_t>> fillers(65536, {'I', 'I', 42, 0, 8, 0, 0, 0});
             std::vector<uint8_t> mdat = CtmdRecord(8, {RecordMakernote(0x412)});
             const std::vector<uint8_t> many = CtmdRecord(8, fillers, 1);
             mdat.insert(mdat.end(), many.begin(), many.end());
             std::vector<Cr3Box> table;
             for (int i = 0; i < 20000; ++i) {
                 table.push_back(SampleDescription("CTMD"));
                 table.push_back(ChunkOffset(kCr3MdatData));
             }
             return WriteCr3({Moov({Track(4, table)})}, mdat);
         },
         false, modelId(0x412)},
        {"stsz covering two makernote records: both read, the later wins",
         [&] {
             return CtmdFile({recordA, recordB, recordC}, {}, Length({recordA, recordB}));
         },
         false,
         [&](const RawImageContext& c) {
             EXPECT_EQ(c.mCanonModelId, 0x80000421u);
             EXPECT_EQ(c.mAsShotWhiteBalance[0], 3.0f);
             EXPECT_EQ(c.mBlackLevels[3], 256);
         }},
        {"without stsz the chunk runs to the end of the file",
         [&] {
             return CtmdFile({recordA, recordB, recordC});
         },
         false, modelId(0x80000453)},
        {"a CTMD makernote after CMT3 overwrites it",
         [&] { return CtmdFile({recordB}, {CanonMetadata({Box("CMT3", Cmt3(0x412))})}); }, false, modelId(0x80000421)},
        {"a track whose stsd is not CTMD is not walked", [&] { return CtmdFile({recordA}, {}, 0, "CRAW"); }, false,
         modelId(0)},
        {"a record of type 7 is skipped by its size",
         [&] {
             return CtmdFile({CtmdRecord(8, {RecordMakernote(0x412)}), CtmdRecord(7, {RecordMakernote(0x80000453)}),
                              CtmdRecord(9, {RecordColour(3072)})});
         },
         false,
         [](const RawImageContext& c) {
             EXPECT_EQ(c.mCanonModelId, 0x412u);
             EXPECT_EQ(c.mAsShotWhiteBalance[0], 3.0f);
         }},
        {"a record of size 0 ends the chunk",
         [&] {
             std::vector<uint8_t> zero = recordB;
             PutLe32(zero, 0, 0);
             return CtmdFile({CtmdRecord(8, {RecordMakernote(0x412)}), zero, recordC});
         },
         false, modelId(0x412)},
        {"a sub-entry of length 0 ends the chunk",
         [&] {
             std::vector<uint8_t> r = CtmdRecord(8, {RecordMakernote(0x412), RecordMakernote(0x80000421)});
             PutLe32(r, 12 + 8 + RecordMakernote(0x412).size(), 0);
             return CtmdFile({r, recordC});
         },
         false, modelId(0x412)},
        {"a sub-entry running past its record ends the chunk",
         [&] {
             std::vector<uint8_t> r = CtmdRecord(8, {RecordMakernote(0x412)});
             PutLe32(r, 12, uint32_t(r.size()));
             return CtmdFile({r, recordC});
         },
         false, modelId(0)},
        {"a record past the chunk ends it",
         [&] {
             std::vector<uint8_t> longer = recordB;
             PutLe32(longer, 0, uint32_t(recordB.size() + 4));
             return CtmdFile({recordA, longer, recordC}, {}, Length({recordA, recordB}));
         },
         false, modelId(0x412)},
        {"a chunk offset past the end of the file",
         [&] {
             return WriteCr3({Moov({Track(4, {SampleDescription("CTMD"), ChunkOffset(1u << 30)})})});
         },
         false, modelId(0)},
        {"a CMT3 of 8 bytes is neither parsed nor copied",
         [] { return WriteCr3({Moov({CanonMetadata({Box("CMT3")})})}); }, true,
         [](const RawImageContext& c) {
             EXPECT_EQ(c.mMakernote, nullptr);
             EXPECT_EQ(c.mMakernoteLength, 0u);
             EXPECT_EQ(c.mMakernoteByteOrder, 0);
         }},
        {"a CMT3 of 1000 bytes is parsed and copied",
         [&] { return WriteCr3({Moov({CanonMetadata({Box("CMT3", page)})})}); }, true,
         [&](const RawImageContext& c) {
             EXPECT_EQ(c.mCanonModelId, 0x412u);
             EXPECT_EQ(c.mMakernoteByteOrder, 0x4949);
             ASSERT_EQ(c.mMakernoteLength, 984u);
             EXPECT_EQ(c.mMakernoteOffset, 8u);
             ASSERT_NE(c.mMakernote, nullptr);
             EXPECT_EQ(std::memcmp(c.mMakernote, page.data() + 8, 984), 0);
         }},
        {"CMT1, CMT2 and CMT4 places and contents",
         [] {
             return WriteCr3({Moov({CanonMetadata(
                 {Box("CMT1", TiffBlock({AsciiEntry(271, "Canon"), AsciiEntry(272, "Canon EOS R")})),
                  Box("CMT2", TiffBlock({ShortsEntry(0x8827, {6400}), AsciiEntry(0x9003, "2020:01:02 03:04:05")})),
                  Box("CMT4", TiffBlock({LongEntry(0, 1)}))})})});
         },
         false,
         [](const RawImageContext& c) {
             EXPECT_STREQ(c.mCameraMake, "Canon");
             EXPECT_STREQ(c.mCameraModel, "Canon EOS R");
             EXPECT_EQ(c.mIso, 6400u);
             EXPECT_STREQ(c.mDateTimeOriginal, "2020:01:02 03:04:05");
             // ftyp 24, mdat 8, moov 8, uuid 8 + 16: CMT1's payload at 72.
             EXPECT_EQ(c.mCmt1Offset, 72u);
             EXPECT_EQ(c.mCmt2Offset, c.mCmt1Offset + c.mCmt1Size);
             EXPECT_EQ(c.mCmt4Offset, c.mCmt2Offset + c.mCmt2Size);
             EXPECT_EQ(c.mCmt4Size, 8u + TiffBlock({LongEntry(0, 1)}).size());
         }},
        {"200 makernote blocks: only the first 64 are parsed",
         [] {
             std::vector<Cr3Box> blocks;
             for (uint32_t i = 1; i <= 200; ++i) blocks.push_back(Box("CMT3", Cmt3(i)));
             return WriteCr3({Moov({CanonMetadata(blocks)})});
         },
         false, modelId(kMaxCr3MetadataPasses)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RawImageContext c;
        Parse(k.file(), c, k.keepMakernote);
        k.check(c);
    }
}

// ---- The tree as LibRaw walks it ------------------------------------------------------

// Every box of every level LibRaw enters must fit, wherever loading itself
// reads; the tree ends before a top-level box that is no CR3's.
TEST(Cr3Boxes, TheTreeLibRawWalks) {
    const std::vector<uint8_t> sound = WriteCr3File(Cr3Spec{});
    auto withTail = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> file = sound;
        file.insert(file.end(), tail.begin(), tail.end());
        return file;
    };
    auto inMoov = [](Cr3Box bad) {
        return WriteCr3(
            {Moov({CanonMetadata({Box("CMT3", Cmt3(0x412)), bad})}), Box("free", std::vector<uint8_t>(64))});
    };
    auto nestedMoovs = [](uint32_t n) {
        std::vector<uint8_t> body(size_t(n) * 8);
        for (uint32_t i = 0; i < n; ++i) {
            PutBe32(body, 8 * i, (n - i) * 8);
            std::memcpy(body.data() + 8 * i + 4, "moov", 4);
        }
        std::vector<uint8_t> file = WriteCr3({});
        file.insert(file.end(), body.begin(), body.end());
        return file;
    };
    // Nested moov boxes down to the level given, where the innermost one
    // runs 8 bytes past its parent.
    auto overrunAtLevel = [&](uint32_t level) {
        std::vector<uint8_t> file = nestedMoovs(level + 1);
        PutBe32(file, file.size() - 8, 16);
        return file;
    };
    std::vector<Cr3Box> frees(70, Box("free"));
    const uint64_t all = ~uint64_t(0);  // the whole file
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool fits;
        uint64_t end;
        bool cut = false;  // the file ends before its boxes do
    };
    const Case cases[] = {
        {"a file as the bodies write it", sound, true, all},
        {"a tail of zeros", withTail(std::vector<uint8_t>(4096)), true, sound.size()},
        {"a tail of bytes that are no box", withTail({0, 0, 0x20, 0, 'j', 'u', 'n', 'k', 1, 2, 3}), true, sound.size()},
        {"a top-level box of size 0 runs to the end",
         WriteCr3({WithSize(Moov({CanonMetadata({Box("CMT3", Cmt3(0x412))})}), Cr3SizeForm::kToEnd)}), true, all},
        {"64 top-level boxes at most", WriteCr3(frees), true, 24 + 8 + 62 * 8},
        {"a top-level 64-bit size of 0", WriteCr3({WithSize(Moov({}), Cr3SizeForm::k64, 0)}), false, 32},
        {"a top-level box past the end of the file", WriteCr3({WithSize(Moov({}), Cr3SizeForm::k64, 1ull << 40)}),
         false, 32, true},
        {"a file cut inside a 64-bit box header", withTail({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}), false, sound.size(),
         true},
        {"a file that ends before its moov box", WriteCr3({}), true, all, true},
        {"a nested size of 0", inMoov(WithSize(Box("free", std::vector<uint8_t>(16)), Cr3SizeForm::kToEnd)), false,
         all},
        {"a nested size of 4", inMoov(WithSize(Box("free"), Cr3SizeForm::k32, 4)), false, all},
        {"a nested 64-bit size of 0", inMoov(WithSize(Box("free"), Cr3SizeForm::k64, 0)), false, all},
        {"a nested 64-bit size of 12", inMoov(WithSize(Box("free", std::vector<uint8_t>(8)), Cr3SizeForm::k64, 12)),
         false, all},
        {"a nested box past its parent", inMoov(WithSize(Box("free"), Cr3SizeForm::k32, 40)), false, all},
        {"in a box only LibRaw enters",
         WriteCr3({Moov({Box("trak", {}, {Box("edts", {}, {WithSize(Box("elst"), Cr3SizeForm::k64, 0)})})})}), false,
         all},
        {"in a sample entry, past its fields",
         WriteCr3({Moov({Track(
             3, {SampleDescriptions(CanonSampleEntry(64, 48, {WithSize(Box("CMP1"), Cr3SizeForm::k64, 0)}))})})}),
         false, all},
        {"in a uuid box LibRaw does not enter",
         WriteCr3({Moov({Box("uuid", std::vector<uint8_t>(16, 0x85), {WithSize(Box("free"), Cr3SizeForm::k64, 0)})})}),
         true, all},
        {"10,000 nested moov boxes", nestedMoovs(10000), true, all},
        {"a box past its parent at level 31, the deepest LibRaw walks", overrunAtLevel(31), false, all},
        {"a box past its parent at level 32, where LibRaw does not go", overrunAtLevel(32), true, all},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Cr3BoxTree tree = CheckCr3BoxTree(ByteView(k.bytes.data(), k.bytes.size()));
        EXPECT_EQ(tree.fits, k.fits);
        EXPECT_EQ(tree.end, k.end == all ? k.bytes.size() : k.end);
        EXPECT_EQ(tree.cut, k.cut);
    }
}

// How many bytes of the file at path the check of its box tree reads into
// the file's copy; the tree must fit.
uint64_t BytesTheCheckReads(const std::string& path) {
    std::atomic<uint64_t> read{0};
    const FileBytesSeam seam{0, nullptr, nullptr, &read};
    SetFileBytesSeamForTesting(&seam);
    std::FILE* in = std::fopen(path.c_str(), "rb");
    EXPECT_NE(in, nullptr);
    if (in) {
        {
            const FileBytes copy(in);
            EXPECT_TRUE(CheckCr3BoxTree(copy.View()).fits);
        }
        std::fclose(in);
    }
    SetFileBytesSeamForTesting(nullptr);
    return read.load();
}

// LibRaw reads the copy of the file, not the file: every box it may parse
// (thumbnail, preview, version and offset boxes beside the metadata blocks)
// is read into the copy by the check, and the image data is not.
TEST(Cr3Boxes, TheCheckReadsWhatLibRawMayParseAndNotTheImage) {
    const std::vector<uint8_t> page(8192, 0x5a);
    const std::vector<uint8_t> image(1 << 20, 0x3c);
    const std::vector<uint8_t> bytes = WriteCr3(
        {Moov({CanonMetadata({Box("CNCV", page), Box("CMT3", Cmt3(0x412)), Box("THMB", page), Box("CTBO", page)})}),
         Box("uuid", page), Box("free", image)},
        image);
    TempFile file("boxes.CR3");
    ASSERT_TRUE(file.Write(bytes));
    const uint64_t read = BytesTheCheckReads(file.Path());
    // Four boxes of two pages each and the metadata, in whole pages; neither
    // megabyte of image data or padding.
    EXPECT_GE(read, 5 * page.size());
    EXPECT_LT(read, image.size());
}

// What the check reads of the boxes LibRaw parses is bounded, whatever they
// declare: of a sparse file whose "moov" holds eight boxes of 16 MiB, at
// most 64 MiB is read, and a few pages.
TEST(Cr3Boxes, TheCheckReadsAtMost64MiBOfParsedBoxes) {
    constexpr uint64_t kBoxSize = uint64_t(16) << 20;
    std::vector<uint8_t> head = WriteCr3({});
    head.resize(24);  // "ftyp"
    AppendBe32(head, uint32_t(8 + 8 * kBoxSize));
    head.insert(head.end(), {'m', 'o', 'o', 'v'});
    TempFile file("sparse.CR3");
    ASSERT_TRUE(file.Write(head));
    const int fd = open(file.Path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (uint64_t k = 0; k < 8; ++k) {
        std::vector<uint8_t> box;
        AppendBe32(box, uint32_t(kBoxSize));
        box.insert(box.end(), {'u', 'd', 't', 'a'});
        ASSERT_EQ(pwrite(fd, box.data(), box.size(), off_t(head.size() + k * kBoxSize)), ssize_t(box.size()));
    }
    ASSERT_EQ(ftruncate(fd, off_t(head.size() + 8 * kBoxSize)), 0);
    close(fd);
    EXPECT_LE(BytesTheCheckReads(file.Path()), (uint64_t(64) << 20) + 4 * 4096);
}

// The track id and the sample table belong to one file: a file without
// track 3 never takes another file's.
TEST(Cr3Boxes, TwoFilesOnTwoThreads) {
    const std::vector<uint8_t> withRaw =
        WriteCr3({Moov({Track(3, {ChunkOffset(4242)}), Track(3, {ChunkOffset(4242)})})});
    // Its chunk offsets come before any track header, or under tracks 1 and 2.
    const std::vector<uint8_t> without = WriteCr3(
        {Moov({ChunkOffset(777), Track(1, {ChunkOffset(777)}), Track(2, {ChunkOffset(777)}), ChunkOffset(777)})});
    auto run = [](const std::vector<uint8_t>& bytes, uint64_t expected, int* wrong) {
        for (int i = 0; i < 300; ++i) {
            RawImageContext c;
            Parse(bytes, c);
            *wrong += c.mRawDataOffset != expected;
        }
    };
    int wrongA = 0, wrongB = 0;
    std::thread a(run, std::cref(withRaw), 4242, &wrongA);
    std::thread b(run, std::cref(without), 0, &wrongB);
    a.join();
    b.join();
    EXPECT_EQ(wrongA, 0);
    EXPECT_EQ(wrongB, 0);
}

// ---- The timed-metadata records as LibRaw walks them -------------------------------

// "hdlr" naming its handler type where LibRaw reads it, at payload byte 8.
Cr3Box Handler(const char* type) {
    std::vector<uint8_t> f(8, 0);
    f.insert(f.end(), type, type + 4);
    f.resize(f.size() + 13, 0);
    return Box("hdlr", f);
}

// A track as the bodies write their timed-metadata track, with a handler
// (none where null) and the sample table's boxes.
Cr3Box MetaTrack(std::vector<Cr3Box> table, const char* handler = "meta") {
    std::vector<Cr3Box> media = {Box("mdhd", std::vector<uint8_t>(24, 0))};
    if (handler) media.push_back(Handler(handler));
    media.push_back(Box("minf", {}, {Box("stbl", {}, std::move(table))}));
    return Box("trak", {}, {TrackHeader(4), Box("mdia", {}, std::move(media))});
}

// The sample table of a chunk of `size` bytes at offset.
std::vector<Cr3Box> CtmdTable(uint32_t size, uint64_t offset = kCr3MdatData) {
    return {SampleDescription("CTMD"), SampleSize(size), ChunkOffset(offset)};
}

struct Entry {
    uint32_t tag;
    std::vector<uint8_t> data;
};

// A record: size, type, six bytes, then its entries, each of a length, a
// tag and its data.
std::vector<uint8_t> Record(uint16_t type, const std::vector<Entry>& entries = {}, size_t padding = 0) {
    std::vector<uint8_t> r(12, 0);
    r[4] = uint8_t(type);
    r[5] = uint8_t(type >> 8);
    for (const Entry& e : entries) {
        const size_t at = r.size();
        r.resize(at + 8);
        PutLe32(r, at, uint32_t(8 + e.data.size()));
        PutLe32(r, at + 4, e.tag);
        r.insert(r.end(), e.data.begin(), e.data.end());
    }
    r.resize(r.size() + padding, 0);
    PutLe32(r, 0, uint32_t(r.size()));
    return r;
}

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The records a body writes, of every type the real files hold: time, two
// of settings, exposure, then the EXIF and makernote of type 7, the colour
// data's makernote of type 8 and the lens record's of type 9.
std::vector<uint8_t> RecordsAsBodiesWrite() {
    return Joined({Record(1, {}, 12), Record(3, {}, 4), Record(4, {}, 12), Record(5, {}, 28),
                   Record(7, {{0x8769, TiffBlock({LongEntry(0x829a, 1)})}, {0x927c, RecordMakernote(0x412)}}),
                   Record(8, {{0x927c, RecordColour(3072)}}), Record(9, {{0x927c, RecordMakernote(0x412)}})});
}

// A file whose "meta" track's chunk of `size` bytes (the records' own
// length when 0) holds the records, in mdat.
std::vector<uint8_t> CtmdChunkFile(const std::vector<uint8_t>& records, uint32_t size = 0) {
    return WriteCr3({Moov({MetaTrack(CtmdTable(size ? size : uint32_t(records.size())))})}, records);
}

// A file whose boxes end with `tail`, the last of a "free" box at the top,
// and whose "meta" track's chunk of `size` bytes starts `back` bytes before
// the boxes' end; after them bytes that are no box, which LibRaw is not
// given.
std::vector<uint8_t> CtmdAtTheEnd(const std::vector<uint8_t>& tail, uint32_t size, uint64_t back) {
    const auto file = [&](uint64_t offset) {
        return WriteCr3({Moov({MetaTrack(CtmdTable(size, offset))}), Box("free", tail)});
    };
    std::vector<uint8_t> bytes = file(file(0).size() - back);
    const std::vector<uint8_t> junk = {0, 0, 0, 0x20, 'j', 'u', 'n', 'k', 21, 0, 0, 0,
                                       8, 0, 0, 0,    8,   0,   0,   0,   0,  0, 0, 0};
    bytes.insert(bytes.end(), junk.begin(), junk.end());
    return bytes;
}

// Where a chunk written at kCr3MdatData lies in the file: its byte at.
std::string At(uint64_t relative) { return std::to_string(kCr3MdatData + relative); }

const std::string kRecordAt = "the CR3's timed-metadata record at byte ";
const std::string kBack = "which would take the raw library (LibRaw 0.20) back to byte ";

// LibRaw's own open of the first `size` bytes, in a child bounded by a
// minute: whether it ended, whatever it made of them.
bool LibRawOpensAndEnds(const std::vector<uint8_t>& bytes, uint64_t size) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        libraw_data_t* raw = libraw_init(0);
        if (raw) libraw_open_buffer(raw, const_cast<uint8_t*>(bytes.data()), size_t(size));
        _exit(0);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every chunk of records LibRaw walks as it opens the file is walked as it
// walks it, in its 32-bit arithmetic: a record or entry that would take it
// back round the chunk for ever, or one it refuses (of no size, shorter than
// its header, past its chunk or record or past the file's boxes), and more
// records and entries than any camera writes, make the tree one that does
// not fit, saying which; the records the bodies write, and every chunk
// LibRaw never walks, fit. LibRaw ends its own open of every tree that fits.
TEST(Cr3Boxes, TheTimedMetadataLibRawWalks) {
    const std::vector<uint8_t> body = RecordsAsBodiesWrite();
    const uint64_t L = body.size();
    const std::vector<uint8_t> colour = Record(8, {{0x927c, RecordColour(3072)}});
    const uint64_t C = colour.size();
    // A record of no size, which LibRaw refuses: a bad chunk for the tables
    // below, of whose walk it tells.
    const std::vector<uint8_t> zero = Joined({colour, std::vector<uint8_t>(12, 0)});
    const std::string zeroCause = kRecordAt + At(C) + " gives a size of 0";
    const auto withWord = [](std::vector<uint8_t> bytes, size_t at, uint32_t value) {
        PutLe32(bytes, at, value);
        return bytes;
    };
    const auto records = [](size_t n) { return Joined(std::vector<std::vector<uint8_t>>(n, Record(0, {}, 0))); };
    const auto tracks = [&](int n) {
        std::vector<Cr3Box> all(size_t(n), Box("trak", {}, {TrackHeader(1)}));
        all.push_back(MetaTrack(CtmdTable(uint32_t(zero.size()))));
        return WriteCr3({Moov(all)}, zero);
    };
    const auto sizes = [](std::vector<uint32_t> words) {
        std::vector<uint8_t> payload(4, 0);
        for (uint32_t w : words) AppendBe32(payload, w);
        return Box("stsz", payload);
    };
    const std::vector<uint8_t> R9 = Record(9, {{0x927c, RecordMakernote(0x412)}});
    const auto deep = [&](int levels) {
        Cr3Box chain = Box("free");
        for (int i = 0; i < levels; ++i) chain = Moov({chain});
        return WriteCr3({Moov({chain, MetaTrack(CtmdTable(uint32_t(zero.size())))})}, zero);
    };
    // The colour record's only entry, 12 bytes into it; a record of each
    // type whose entry is shorter than its header.
    const size_t entry = 12;
    const auto shortEntry = [&](uint16_t type) {
        return CtmdChunkFile(withWord(Record(type, {{0x927c, RecordColour(3072)}}), entry, 7));
    };
    const std::string shortCause =
        kRecordAt + At(0) + " holds an entry at byte " + At(entry) + " of 7 bytes, shorter than its 8-byte header";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string cause;  // empty: the tree fits
    };
    const Case cases[] = {
        {"the records the bodies write", CtmdChunkFile(body), ""},
        {"six bytes after the last record", CtmdChunkFile(Joined({body, std::vector<uint8_t>(6, 0)})), ""},
        {"seven bytes after the last record, read as one of no size",
         CtmdChunkFile(Joined({body, std::vector<uint8_t>(7, 0)})), kRecordAt + At(L) + " gives a size of 0"},
        {"the first record of no size", CtmdChunkFile(withWord(body, 0, 0)), kRecordAt + At(0) + " gives a size of 0"},
        {"a record after the colour record's, back to it (the fuzzer's find)",
         CtmdChunkFile(Joined({colour, withWord(Record(0, {}, 244), 0, 256), withWord(Record(0), 0, 0xffffff00)})),
         kRecordAt + At(C + 256) + " gives a size of 4294967040 bytes, " + kBack + At(C) +
             ", round its records for ever"},
        {"a record of the largest size, at the start", CtmdChunkFile(withWord(body, 0, 0xffffffff)),
         kRecordAt + At(0) + " gives a size of 4294967295 bytes, past the end of its chunk at byte " + At(L)},
        {"a record of the largest size, past the start",
         CtmdChunkFile(Joined({Record(1), withWord(body, 0, 0xffffffff)})),
         kRecordAt + At(12) + " gives a size of 4294967295 bytes, " + kBack + At(11) + ", round its records for ever"},
        {"the last record to one byte past its chunk", CtmdChunkFile(body, uint32_t(L - 1)),
         kRecordAt + At(L - R9.size()) + " gives a size of " + std::to_string(R9.size()) +
             " bytes, past the end of its chunk at byte " + At(L - 1)},
        {"an entry of its header alone", CtmdChunkFile(Record(8, {{0x1111, {}}, {0x927c, RecordColour(3072)}})), ""},
        {"an entry shorter than its header, in a record of type 7", shortEntry(7), shortCause},
        {"an entry shorter than its header, in a record of type 8", shortEntry(8), shortCause},
        {"an entry shorter than its header, in a record of type 9", shortEntry(9), shortCause},
        {"an entry back before its record", CtmdChunkFile(withWord(colour, entry, 0xfffffff8)),
         kRecordAt + At(0) + " holds an entry at byte " + At(entry) + " of 4294967288 bytes, " + kBack + At(entry - 8) +
             ", round its entries for ever"},
        {"an entry to one byte past its record", CtmdChunkFile(withWord(colour, entry, uint32_t(C - entry + 1))),
         kRecordAt + At(0) + " holds an entry at byte " + At(entry) + " of " + std::to_string(C - entry + 1) +
             " bytes, past the end of its record at byte " + At(C)},
        {"an entry to one byte past its record, inside its chunk",
         CtmdChunkFile(Joined({withWord(colour, entry, uint32_t(C - entry + 1)), Record(1, {}, 12)})),
         kRecordAt + At(0) + " holds an entry at byte " + At(entry) + " of " + std::to_string(C - entry + 1) +
             " bytes, past the end of its record at byte " + At(C)},
        {"eight bytes after the last entry", CtmdChunkFile(Record(8, {{0x927c, RecordColour(3072)}}, 8)), ""},
        {"nine bytes after the last entry, read as one of no length",
         CtmdChunkFile(Record(8, {{0x927c, RecordColour(3072)}}, 9)),
         kRecordAt + At(0) + " holds an entry at byte " + At(C) + " of 0 bytes, shorter than its 8-byte header"},
        {"entries of types other than 7 to 9 not walked", CtmdChunkFile(withWord(Record(6, {{0, {}}}, 1), 12, 0)), ""},
        // A record whose head ends where the file does; one byte further.
        {"a record's head at the end of the boxes", CtmdAtTheEnd({1, 0, 0, 0, 0, 0}, 7, 6), ""},
        {"a record's head past the end of the boxes", CtmdAtTheEnd({1, 0, 0, 0, 0, 0}, 7, 5), "past"},
        // A record of 21 bytes whose entry's head ends where the file does
        // (the record's last byte past it); one byte further.
        {"an entry's head at the end of the boxes",
         CtmdAtTheEnd({21, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}, 21, 20), ""},
        {"an entry's head past the end of the boxes",
         CtmdAtTheEnd({21, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0}, 21, 19), "past"},
        {"a chunk in the bytes after the boxes", CtmdAtTheEnd({}, 24, 0), "past"},
        {"16,384 records", CtmdChunkFile(records(16384)), ""},
        {"16,384 records and an entry", CtmdChunkFile(Joined({records(16383), Record(8, {{0, {}}}, 1)})),
         "the CR3's timed-metadata chunks hold more than 16384 records and entries as the raw library (LibRaw "
         "0.20) walks them"},
        // Which chunks LibRaw walks.
        {"a track of another handler", WriteCr3({Moov({MetaTrack(CtmdTable(uint32_t(zero.size())), "vide")})}, zero),
         ""},
        {"a track without a handler", WriteCr3({Moov({MetaTrack(CtmdTable(uint32_t(zero.size())), nullptr)})}, zero),
         ""},
        {"a track without a handler after a meta track",
         WriteCr3({Moov({MetaTrack({}), MetaTrack(CtmdTable(uint32_t(zero.size())), nullptr)})}, zero), ""},
        {"a sample description of 16 bytes",
         WriteCr3({Moov({MetaTrack({Box("stsd", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 8, 'C', 'T', 'M', 'D'}),
                                    SampleSize(uint32_t(zero.size())), ChunkOffset(kCr3MdatData)})})},
                  zero),
         zeroCause},
        {"two chunks that do not hold, the first LibRaw walks named",
         WriteCr3({Moov({MetaTrack(CtmdTable(uint32_t(zero.size()))), MetaTrack(CtmdTable(uint32_t(C - 1)))})}, zero),
         zeroCause},
        {"a sample entry of another format",
         WriteCr3({Moov({MetaTrack(
                      {SampleDescription("CTMX"), SampleSize(uint32_t(zero.size())), ChunkOffset(kCr3MdatData)})})},
                  zero),
         ""},
        {"a table of one sample size",
         WriteCr3({Moov({MetaTrack(
                      {SampleDescription("CTMD"), sizes({0, 1, uint32_t(zero.size())}), ChunkOffset(kCr3MdatData)})})},
                  zero),
         zeroCause},
        {"a table of two sample sizes",
         WriteCr3(
             {Moov({MetaTrack({SampleDescription("CTMD"), sizes({0, 2, uint32_t(zero.size()), uint32_t(zero.size())}),
                               ChunkOffset(kCr3MdatData)})})},
             zero),
         ""},
        {"no sample size", WriteCr3({Moov({MetaTrack({SampleDescription("CTMD"), ChunkOffset(kCr3MdatData)})})}, zero),
         ""},
        {"a sample size of another track's",
         WriteCr3({Moov({MetaTrack({SampleSize(uint32_t(zero.size()))}, "vide"),
                         MetaTrack({SampleDescription("CTMD"), ChunkOffset(kCr3MdatData)})})},
                  zero),
         ""},
        {"two chunk offsets",
         WriteCr3({Moov({MetaTrack({SampleDescription("CTMD"), SampleSize(uint32_t(zero.size())),
                                    Box("co64", Joined({{0, 0, 0, 0, 0, 0, 0, 2},
                                                        {0, 0, 0, 0, 0, 0, 0, 32},
                                                        {0, 0, 0, 0, 0, 0, 0, 32}}))})})},
                  zero),
         ""},
        {"a chunk at offset 0", WriteCr3({Moov({MetaTrack(CtmdTable(uint32_t(zero.size()), 0))})}, zero), ""},
        {"a box after the chunk offset, the table's last",
         WriteCr3({Moov({MetaTrack({SampleDescription("CTMD"), SampleSize(uint32_t(zero.size())),
                                    ChunkOffset(kCr3MdatData), Box("free")})})},
                  zero),
         zeroCause},
        {"the sample entry the table's last",
         WriteCr3({Moov({MetaTrack(
                      {SampleSize(uint32_t(zero.size())), ChunkOffset(kCr3MdatData), SampleDescription("CTMD")})})},
                  zero),
         zeroCause},
        // LibRaw looks at the last box of a level only.
        {"a table whose boxes end before it does",
         WriteCr3(
             {Moov({MetaTrack({SampleDescription("CTMD"), SampleSize(uint32_t(zero.size())), ChunkOffset(kCr3MdatData),
                               WithSize(Box("free", {0, 0, 0, 0}), Cr3SizeForm::k32, 8)})})},
             zero),
         ""},
        {"15 tracks before it, the last LibRaw keeps", tracks(15), zeroCause},
        {"16 tracks before it", tracks(16), ""},
        {"after a level as deep as LibRaw goes", deep(30), zeroCause},
        {"after a level deeper than LibRaw goes", deep(31), ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Cr3BoxTree tree = CheckCr3BoxTree(ByteView(k.bytes.data(), k.bytes.size()));
        EXPECT_EQ(tree.fits, k.cause.empty()) << tree.cause;
        if (k.cause == "past") {
            EXPECT_NE(tree.cause.find(" past the end of the file's boxes (byte "), std::string::npos) << tree.cause;
        } else {
            EXPECT_EQ(tree.cause, k.cause);
        }
        if (tree.fits) {
            EXPECT_TRUE(LibRawOpensAndEnds(k.bytes, tree.end)) << "LibRaw walked a tree that fits for ever";
        }
    }
}

// The records as every listed body writes them (a lens record's too) fit;
// the real M50 file's too (below).
TEST(Cr3Boxes, TheRecordsOfEveryBodyFit) {
    for (const Cr3Body& b : Cr3Bodies()) {
        SCOPED_TRACE(b.name);
        Cr3RawSpec spec = Cr3SpecForBody(b, TestMosaic(192, 128));
        spec.recordExtra = {LongEntry(0x10, b.modelId), UndefinedEntry(0x4019, std::vector<uint8_t>(64, 1))};
        const Cr3RawFile file = WriteCr3Raw(spec);
        const Cr3BoxTree tree = CheckCr3BoxTree(ByteView(file.bytes.data(), file.bytes.size()));
        EXPECT_TRUE(tree.fits) << tree.cause;
    }
}

// The records of a chunk, their sizes and lengths, types and tags written
// over with values at and around LibRaw's bounds: LibRaw ends its open of
// every tree the check lets through.
TEST(Cr3Boxes, SeededRecordsLibRawEndsWhereTheyFit) {
    const std::vector<uint8_t> records = RecordsAsBodiesWrite();
    const std::vector<uint8_t> base = CtmdChunkFile(records);
    // Each record's and entry's head, walked as the fixture wrote them.
    std::vector<size_t> words;
    for (size_t r = 0; r + 12 <= records.size();) {
        words.push_back(r);
        words.push_back(r + 4);
        const uint32_t size = LoadLittleEndian32(records.data() + r);
        const uint16_t type = LoadLittleEndian16(records.data() + r + 4);
        for (size_t e = r + 12; type >= 7 && type <= 9 && e + 8 <= r + size;
             e += LoadLittleEndian32(records.data() + e)) {
            words.push_back(e);
            words.push_back(e + 4);
        }
        r += size;
    }
    std::mt19937 rng(13);
    const uint32_t values[] = {0, 1, 5, 6, 7, 8, 9, 12, 16, 0x927c, 0xffffff00u, 0xfffffff8u, 0xffffffffu};
    int fitted = 0, refused = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes = base;
        for (int e = 1 + int(rng() % 3); e > 0; --e) {
            const size_t at = kCr3MdatData + words[rng() % words.size()];
            PutLe32(bytes, at, rng() % 3 ? values[rng() % std::size(values)] : uint32_t(rng() % 4096));
        }
        const Cr3BoxTree tree = CheckCr3BoxTree(ByteView(bytes.data(), bytes.size()));
        (tree.fits ? fitted : refused) += 1;
        if (tree.fits) {
            ASSERT_TRUE(LibRawOpensAndEnds(bytes, tree.end)) << "round " << round;
        }
    }
    // The seeds reach both sides of the rule.
    EXPECT_GT(fitted, 0);
    EXPECT_GT(refused, 0);
}

// What LibRaw reads of the records, and of the makernotes of types 7 and 8
// it parses, is read into the file's copy by the check; the blocks of other
// entries, which it skips, are not.
TEST(Cr3Boxes, TheCheckReadsTheRecordsLibRawParses) {
    const std::vector<uint8_t> page(8192, 0x5a);
    std::vector<uint8_t> records;
    for (const auto& [type, tag] :
         std::vector<std::pair<uint16_t, uint32_t>>{{7, 0x927c}, {8, 0x927c}, {9, 0x927c}, {7, 0x8769}, {8, 0x8769}})
        records = Joined({records, Record(type, {{tag, page}}), Record(0, {}, 4096 - 20 - 12)});
    const std::vector<uint8_t> bytes = CtmdChunkFile(records);
    TempFile file("records.CR3");
    ASSERT_TRUE(file.Write(bytes));
    std::FILE* in = std::fopen(file.Path().c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<std::pair<uint64_t, uint64_t>> fetched;
    {
        const FileBytes copy(in);
        const Cr3BoxTree tree = CheckCr3BoxTree(copy.View());
        EXPECT_TRUE(tree.fits) << tree.cause;
        fetched = copy.View().FetchedParts();
    }
    std::fclose(in);
    const auto read = [&](uint64_t at) {
        for (const auto& [offset, length] : fetched)
            if (at >= offset && at - offset < length) return true;
        return false;
    };
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE("record " + std::to_string(k));
        const uint64_t record = kCr3MdatData + k * (12 + 8 + page.size() + 4096 - 20);
        EXPECT_TRUE(read(record));
        EXPECT_TRUE(read(record + 12));
        // A page of the block's own, which no other read reaches.
        EXPECT_EQ(read(record + 20 + page.size() / 2), k < 2) << "its block";
    }
}

// ---- Seeded mutations ----------------------------------------------------------------

// Random bytes, and sizes written over box and record headers, of a file with
// every kind of box; the walk must end and touch nothing outside the file.
TEST(Cr3Boxes, SeededMutationsEnd) {
    std::vector<uint8_t> base = WriteCr3File(Cr3Spec{});
    std::vector<size_t> headers;
    for (const char* t : {"moov", "uuid", "CMT1", "CMT2", "CMT3", "CMT4", "trak", "tkhd", "mdia", "minf", "stbl",
                          "stsd", "stsz", "co64"})
        for (size_t at = 4; at + 4 <= base.size(); ++at)
            if (std::memcmp(base.data() + at, t, 4) == 0) headers.push_back(at - 4);
    ASSERT_GT(headers.size(), 20u);
    std::mt19937 rng(14);
    const uint32_t sizes[] = {0, 1, 3, 7, 8, 12, 15, 16, 0xffffffffu};
    for (int round = 0; round < 1500; ++round) {
        std::vector<uint8_t> bytes = base;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
                case 0: bytes[rng() % bytes.size()] = uint8_t(rng()); break;
                case 1: {
                    const size_t at = headers[rng() % headers.size()];
                    const uint32_t size = rng() % 2 ? sizes[rng() % 9] : uint32_t(rng() % 4096);
                    PutBe32(bytes, at, size);
                    break;
                }
                case 2: {  // a word of a record or sub-entry header in mdat
                    const size_t at = kCr3MdatData + 256 + (rng() % 6) * 4;
                    PutLe32(bytes, at, rng() % 2 ? uint32_t(rng() % 64) : uint32_t(rng()));
                    break;
                }
                default: bytes.resize(24 + rng() % (bytes.size() - 24)); break;
            }
            if (bytes.size() < base.size()) break;  // cut: the offsets above are gone
        }
        RawImageContext c;
        Parse(bytes, c, true);
        if (c.mMakernote) {
            ASSERT_LE(c.mMakernoteLength + 8, bytes.size());
        }
    }
}

// ---- The real EOS M50 file -------------------------------------------------------

TEST(Cr3Boxes, TheM50FilesBlocksAndRecords) {
    const std::string path = std::string(ZANDRITH_TESTDATA_DIR) + "/metadata-only-EOS-M50.CR3";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) GTEST_SKIP() << "no real CR3 file here";
    std::vector<uint8_t> bytes(52502);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ASSERT_EQ(got, bytes.size());
    // Its tree fits, its seven kinds of records too, as LibRaw walks them.
    const Cr3BoxTree tree = CheckCr3BoxTree(ByteView(bytes.data(), bytes.size()));
    EXPECT_TRUE(tree.fits) << tree.cause;
    EXPECT_EQ(tree.end, bytes.size());
    RawImageContext c;
    Parse(bytes, c, true);
    EXPECT_EQ(c.mCanonModelId, 0x412u);
    EXPECT_EQ(c.mRawDataOffset, 11466u);
    EXPECT_EQ(c.mCompression, 39321);
    // The colour data come from the sixth record alone (CMT3 has none).
    EXPECT_EQ(c.mAsShotWhiteBalance[0], 1.078125f);
    EXPECT_EQ(c.mWhiteLevels[0], 14338);
}

}  // namespace
