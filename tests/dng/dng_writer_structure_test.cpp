// The writer's file structure on small test negatives: IFD0 and SubIFDs with
// and without previews, the thumbnail choice, versions raised by opcodes and
// masks, the 4 GiB limit, a white level beyond 16 bits, and its failures.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "camera/dng_host.h"
#include "dng/dng_writer.h"
#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_metadata.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/dng_opcodes.h"
#include "platform/os/thread_budget.h"
#include "tests/dng/dng_readback.h"

namespace {

constexpr uint32 kWidth = 96;
// The expected strings in Cases() and the raw-identify check spell out 96 and 64, so they have to
// change together with these constants.
constexpr uint32 kHeight = 64;

// An 8-bit RGB preview stored uncompressed, as a small rendered preview is.
class test_image_preview : public dng_preview {
public:
    // The candidate flag is what ThumbnailPixelCount returns; false keeps the preview from being
    // offered as the thumbnail, however small it is.
    test_image_preview(uint32 width, uint32 height, bool candidate = true)
        : fImage(dng_rect(int32(height), int32(width)), 3, ttByte, DefaultMemoryAllocator()), fCandidate(candidate) {
        // The pattern varies along both axes and between channels, and the mask wraps it to a
        // byte: row 31, column 47, channel 2 gives 468, stored as 212.
        for (uint32 r = 0; r < height; ++r)
            for (uint32 c = 0; c < width; ++c)
                for (uint32 p = 0; p < 3; ++p)
                    *fImage.Buffer().DirtyPixel_uint8(int32(r), int32(c), p) = uint8((r * 3 + c * 5 + p * 70) & 0xFF);
        // This text comes back as PreviewApplicationName in the ThumbnailAndPreview case.
        fInfo.fApplicationName.Set_ASCII("Test");
        fIFD.fNewSubFileType = 1;
        fIFD.fImageWidth = width;
        fIFD.fImageLength = height;
        fIFD.fSamplesPerPixel = 3;
        for (uint32 i = 0; i < 3; ++i) fIFD.fBitsPerSample[i] = 8;
        fIFD.fPhotometricInterpretation = 2;  // RGB
        // Comes after the width and length, because the single strip takes its size from them.
        fIFD.SetSingleStrip();
    }
    // The directory entries are made before any pixels are written. The writer hands the same set
    // back to WriteData, where WriteImage can fill in the position and size of the strip.
    std::unique_ptr<preview_tag_set> AddTagSet(dng_tiff_directory& directory) const override {
        return std::make_unique<preview_tag_set>(directory, fInfo, fIFD);
    }
    void WriteData(dng_host& host, dng_image_writer& writer, preview_tag_set& tags, dng_stream& stream) const override {
        writer.WriteImage(host, fIFD, tags.Basic(), stream, fImage);
    }
    // Reports the size through the argument and, by its result, whether this preview may be the
    // thumbnail at all. The product is formed in 64 bits so that it cannot overflow.
    bool ThumbnailPixelCount(uint64& pixels) const override {
        pixels = uint64(fIFD.fImageWidth) * fIFD.fImageLength;
        return fCandidate;
    }

protected:
    dng_simple_image fImage;
    dng_ifd fIFD;
    bool fCandidate;
};

// A preview whose data reach 4 GiB past where it starts.
class huge_preview : public test_image_preview {
public:
    // At 64 pixels it would be smaller than the 16 x 16 preview it is paired with, so it declares
    // itself no candidate and stays an ordinary preview.
    huge_preview() : test_image_preview(8, 8, false) {}
    void WriteData(dng_host& host, dng_image_writer& writer, preview_tag_set& tags, dng_stream& stream) const override {
        test_image_preview::WriteData(host, writer, tags, stream);
        // Moves only the position, so no 4 GiB of data has to be produced. Whatever is written
        // next starts at an offset that 32 bits cannot hold.
        stream.Skip(uint64(1) << 32);
    }
};

// Keeps nothing: records how far the writes went and whether the header came.
class measuring_stream : public dng_stream {
public:
    bool fHeaderWritten = false;
    uint64 fEnd = 0;

protected:
    // The length is the furthest end reached so far, since no bytes are kept to measure.
    uint64 DoGetLength() override { return fEnd; }
    void DoWrite(const void*, uint32 count, uint64 offset) override {
        // A TIFF header takes the first 8 bytes: byte order, magic number and the offset of the
        // first IFD. A write that starts below 8 therefore touches it.
        if (offset < 8) fHeaderWritten = true;
        // Takes the maximum because a writer may go back to fill in earlier bytes, which must not
        // shorten the recorded length.
        fEnd = std::max(fEnd, offset + count);
    }
};

// A small linear raw negative with a profile, and its metadata.
struct TestNegative {
    // Declared first so that it is destroyed last, after the negative and the metadata that it
    // made.
    kv_dng_host host;
    std::unique_ptr<dng_negative> negative;
    std::unique_ptr<dng_metadata> metadata;

    // Passing false leaves out only the raw image; the model, crop, neutral and profile are set
    // all the same, so the failure test sees that one omission alone.
    explicit TestNegative(bool withImage = true) {
        negative = host.Make_dng_negative();
        negative->Initialize();
        metadata = host.Make_dng_metadata();
        if (withImage) {
            auto image = std::make_unique<dng_simple_image>(dng_rect(int32(kHeight), int32(kWidth)), 3, ttShort,
                                                            DefaultMemoryAllocator());
            // The largest sample is 63 * 500 + 95 * 40 + 2 * 9 = 35318, so the ramps fit in 16
            // bits without wrapping.
            for (uint32 r = 0; r < kHeight; ++r)
                for (uint32 c = 0; c < kWidth; ++c)
                    for (uint32 p = 0; p < 3; ++p)
                        *image->Buffer().DirtyPixel_uint16(int32(r), int32(c), p) = uint16(r * 500 + c * 40 + p * 9);
            negative->SetStage1Image(std::move(image));
        }
        negative->SetModelName("Test Camera");
        negative->SetColorChannels(3);
        negative->SetDefaultCropSize(dng_urational(kWidth, 1), dng_urational(kHeight, 1));
        negative->SetBlackLevel(0.0);
        negative->SetCameraNeutral(dng_vector_3(0.5, 1.0, 0.7));
        auto profile = std::make_unique<dng_camera_profile>();
        dng_matrix m(3, 3);
        const double cm[3][3] = {{0.7, -0.08, -0.1}, {-0.44, 1.26, 0.2}, {-0.09, 0.2, 0.58}};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m[r][c] = cm[r][c];
        profile->SetColorMatrix1(m);
        profile->SetCalibrationIlluminant1(21);
        profile->SetName("Test Profile");
        // The profile is handed over last, because the local pointer is empty after the move and
        // can no longer be filled in.
        negative->AddProfile(std::move(profile));
    }

    // Builds a three-entry vector for the neutral; dng_vector itself takes only a length here, so
    // the entries are set one by one.
    static dng_vector dng_vector_3(double a, double b, double c) {
        dng_vector v(3);
        v[0] = a;
        v[1] = b;
        v[2] = c;
        return v;
    }

    // Lossless 16-bit tiles, written to a file.
    void Write(const std::string& path, const dng_preview_list* previews) {
        // The DNG is built in memory first, and the file is written only once the writer has
        // returned without an exception.
        dng_memory_stream stream(DefaultMemoryAllocator());
        // A plain negative reads back the first version passed here, 1.1, as its backward version;
        // a required opcode or a mask raises it. The null pointer and zero count at the end mean
        // that no ready-made strip is supplied.
        kv_dng_image_writer().WriteDngFile(host, stream, *negative, *metadata, previews, dngVersion_1_1_0_0,
                                           dngVersion_1_4_0_0, false, 16, 1, nullptr, 0);
        auto block = stream.AsMemoryBlock(DefaultMemoryAllocator());
        // The length is passed explicitly because the data contain zero bytes.
        std::ofstream(path, std::ios::binary).write(block->Buffer_char(), block->LogicalSize());
    }
};

// Takes the first value of a list, so for tile offsets it gives the first tile's. Text without a
// number gives 0.
uint64_t Number(const std::string& text) {
    std::istringstream in(text);
    uint64_t x = 0;
    in >> x;
    return x;
}

// One row of the structure table. prepare is called unconditionally and must be callable, while
// check may be nullptr.
struct StructureCase {
    const char* name;
    std::function<void(TestNegative&, dng_preview_list&)> prepare;
    // Separates passing no list at all from passing an empty one; the NoPreviews and
    // EmptyPreviewList rows expect the raw image in IFD0 either way.
    bool passList;
    std::vector<std::pair<const char*, const char*>> expected;
    std::function<void(const std::map<std::string, std::string>&, const std::string& path)> check;
};

void PrintTo(const StructureCase& c, std::ostream* os) { *os << c.name; }

// The first radial coefficient is 1 and the others stay 0, so each point maps to itself about the
// centre of the image. The opcode matters here only for its effect on the file's version.
dng_warp_params_rectilinear IdentityWarp() {
    dng_vector radial(4), tangential(2);
    radial[0] = 1.0;
    return dng_warp_params_rectilinear(1, &radial, &tangential, dng_point_real64(0.5, 0.5));
}

// Without previews the raw image sits in IFD0. With them, IFD0 holds the thumbnail, exiftool's
// SubIFD group is the raw image and SubIFD1 is the next preview.
std::vector<StructureCase> Cases() {
    return {
        {"NoPreviews",
         [](TestNegative&, dng_preview_list&) {},
         false,
         {{"IFD0:SubfileType", "0"},
          {"IFD0:ImageWidth", "96"},
          {"IFD0:Compression", "7"},
          {"IFD0:SubIFDs", "<absent>"},
          {"SubIFD:SubfileType", "<absent>"},
          {"IFD0:DNGBackwardVersion", "1 1 0 0"},
          {"IFD0:DNGVersion", "1 5 0 0"},
          {"IFD0:WhiteLevel", "65535 65535 65535"}},
         nullptr},
        {"ThumbnailAndPreview",
         [](TestNegative&, dng_preview_list& list) {
             // 48 x 32 is 1536 pixels against 4800 for the other one, so this preview becomes the
             // thumbnail in IFD0.
             list.Append(std::make_unique<test_image_preview>(48, 32));
             list.Append(std::make_unique<test_image_preview>(80, 60));
         },
         true,
         {{"IFD0:SubfileType", "1"},
          {"IFD0:ImageWidth", "48"},
          {"IFD0:PreviewApplicationName", "Test"},
          {"SubIFD:SubfileType", "0"},
          {"SubIFD:ImageWidth", "96"},
          {"SubIFD:Compression", "7"},
          {"SubIFD1:SubfileType", "1"},
          {"SubIFD1:ImageWidth", "80"}},
         [](const std::map<std::string, std::string>& tags, const std::string& path) {
             const uint64_t thumbnail = Number(TagOr(tags, "IFD0:StripOffsets", "0"));
             const uint64_t preview = Number(TagOr(tags, "SubIFD1:StripOffsets", "0"));
             // Fetched by name in exiftool's binary form, since a list with one offset for each
             // tile may only be summarised in the normal listing.
             const uint64_t raw = Number(ExiftoolValue(path, "SubIFD:TileOffsets"));
             // Together with the next line this fixes the order of the data: thumbnail, then the
             // other preview, then the raw tiles. A reader that wants a quick picture finds it
             // near the start.
             EXPECT_LT(thumbnail, preview);
             EXPECT_LT(preview, raw);
         }},
        {"LargerPreviewFirst",
         [](TestNegative&, dng_preview_list& list) {
             // The same two previews in the opposite order must give the same layout, which shows
             // that the size decides and not the position in the list.
             list.Append(std::make_unique<test_image_preview>(80, 60));
             list.Append(std::make_unique<test_image_preview>(48, 32));
         },
         true,
         {{"IFD0:ImageWidth", "48"}, {"SubIFD:ImageWidth", "96"}, {"SubIFD1:ImageWidth", "80"}},
         nullptr},
        {"EqualPreviewsFirstIsThumbnail",
         [](TestNegative&, dng_preview_list& list) {
             // Both have 1200 pixels, so this is a tie and the earlier one must win. Their widths,
             // 40 and 30, tell them apart in the tags.
             list.Append(std::make_unique<test_image_preview>(40, 30));
             list.Append(std::make_unique<test_image_preview>(30, 40));
         },
         true,
         {{"IFD0:ImageWidth", "40"}, {"SubIFD1:ImageWidth", "30"}},
         nullptr},
        {"EmptyPreviewList",
         [](TestNegative&, dng_preview_list&) {},
         true,
         {{"IFD0:SubfileType", "0"}, {"IFD0:SubIFDs", "<absent>"}},
         nullptr},
        {"RequiredOpcodeRaisesTheBackwardVersion",
         [](TestNegative& t, dng_preview_list&) {
             // The flags are 0, so the opcode is not optional and a reader has to understand it.
             // That lifts the backward version from 1.1 to 1.3.
             t.negative->OpcodeList3().Append(std::make_unique<dng_opcode_WarpRectilinear>(IdentityWarp(), 0));
         },
         false,
         {{"IFD0:DNGBackwardVersion", "1 3 0 0"}, {"IFD0:DNGVersion", "1 5 0 0"}},
         nullptr},
        {"OptionalOpcodeDoesNot",
         [](TestNegative& t, dng_preview_list&) {
             // A reader may skip an optional opcode, so older readers can still open the file and
             // the backward version stays at 1.1.
             t.negative->OpcodeList3().Append(
                 std::make_unique<dng_opcode_WarpRectilinear>(IdentityWarp(), dng_opcode::kFlag_Optional));
         },
         false,
         {{"IFD0:DNGBackwardVersion", "1 1 0 0"}},
         nullptr},
        {"TransparencyMask",
         [](TestNegative& t, dng_preview_list&) {
             // One 8-bit channel with the same bounds as the raw image. The mask goes into a
             // SubIFD of its own while the raw image stays in IFD0.
             auto mask = std::make_unique<dng_simple_image>(dng_rect(int32(kHeight), int32(kWidth)), 1, ttByte,
                                                            DefaultMemoryAllocator());
             // Columns 0 to 49 are opaque and the remaining 46 transparent, so the mask is not one
             // flat value.
             for (uint32 r = 0; r < kHeight; ++r)
                 for (uint32 c = 0; c < kWidth; ++c)
                     *mask->Buffer().DirtyPixel_uint8(int32(r), int32(c)) = c < 50 ? 255 : 0;
             t.negative->SetTransparencyMask(std::move(mask));
         },
         false,
         {{"IFD0:SubfileType", "0"},
          {"IFD0:DNGBackwardVersion", "1 4 0 0"},
          {"SubIFD:SubfileType", "4"},
          {"SubIFD:PhotometricInterpretation", "4"},
          {"SubIFD:Compression", "8"},
          {"SubIFD:Predictor", "2"},
          {"SubIFD:BitsPerSample", "8"},
          {"SubIFD:ImageWidth", "96"},
          {"SubIFD:TileWidth", "96"}},
         nullptr},
        {"WhiteLevelBeyondSixteenBits",
         [](TestNegative& t, dng_preview_list&) { t.negative->SetWhiteLevel(70000, 1); },
         false,
         {{"IFD0:WhiteLevel", "65535 70000 65535"}},
         [](const std::map<std::string, std::string>&, const std::string& path) {
             // The size shows the type: three values of 4 bytes make 12, where SHORT values would
             // make 6. One level above 65535 widens the whole entry, including the two that would
             // fit.
             EXPECT_EQ(Ifd0EntryBytes(path, 50717).size(), 12u) << "three LONG values";
         }},
    };
}

class DngWriterStructureTest : public ::testing::TestWithParam<StructureCase> {};

// The negative, the list and the file are new for each row, so a row's opcodes, mask or white
// level cannot reach the next one.
TEST_P(DngWriterStructureTest, ReadsBack) {
    if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
    const StructureCase& c = GetParam();
    TestNegative t;
    dng_preview_list list;
    c.prepare(t, list);
    TempFile out("structure.dng");
    t.Write(out.Path(), c.passList ? &list : nullptr);
    const auto tags = ReadDngTags(out.Path());
    // exiftool's validation runs for every row, so a wrong structure is caught even where the row
    // lists only a few tags.
    EXPECT_EQ(ExiftoolComplaints(tags), std::vector<std::string>{});
    for (const auto& [tag, value] : c.expected) EXPECT_EQ(TagOr(tags, tag), value) << tag;
    if (c.check) c.check(tags, out.Path());
    // Holds for every row, with or without previews and masks: LibRaw must pick the raw image as
    // the main one and not a preview.
    EXPECT_EQ(RawIdentifySize(out.Path()), "96 x 64");
}

INSTANTIATE_TEST_SUITE_P(Cases, DngWriterStructureTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit has to be noticed before the header goes out. The header is what makes the data a TIFF
// file, so a failed write then leaves nothing that looks complete.
TEST(DngWriterFailures, FileReachingFourGiBFailsBeforeTheHeader) {
    TestNegative t;
    dng_preview_list list;
    // This one becomes the thumbnail, which leaves the huge one to be written as a later preview.
    list.Append(std::make_unique<test_image_preview>(16, 16));
    list.Append(std::make_unique<huge_preview>());
    // Stores nothing, so the test needs neither the memory nor the disk space for 4 GiB.
    measuring_stream stream;
    try {
        kv_dng_image_writer().WriteDngFile(t.host, stream, *t.negative, *t.metadata, &list, dngVersion_1_1_0_0,
                                           dngVersion_1_4_0_0, false, 16, 1, nullptr, 0);
        // Reached only when the writer returns normally, which would otherwise let the test pass
        // without checking a thing.
        ADD_FAILURE() << "no exception";
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), kDngErrorTooBigForDng);
    }
    EXPECT_FALSE(stream.fHeaderWritten);
}

TEST(DngWriterFailures, NegativeWithoutRawImage) {
    TestNegative t(false);
    dng_memory_stream stream(DefaultMemoryAllocator());
    try {
        kv_dng_image_writer().WriteDngFile(t.host, stream, *t.negative, *t.metadata, nullptr, dngVersion_1_1_0_0,
                                           dngVersion_1_4_0_0, false, 16, 1, nullptr, 0);
        ADD_FAILURE() << "no exception";
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), kDngErrorGeneral);
        // The general code is shared with other failures, such as the strip of the wrong size
        // below, so the message is compared too.
        EXPECT_EQ(e.Message(), "dng_negative::RawImage with no raw image");
    }
}

// The uncompressed strip is the caller's bytes; a count that is not the
// image's would make a file whose strip readers misread.
TEST(DngWriterFailures, UncompressedStripOfTheWrongSize) {
    TestNegative t;
    std::vector<uint16_t> bytes(kWidth * kHeight * 3);
    // The right count is 96 * 64 * 3 samples of 2 bytes, 36864. The loop tries one sample less and
    // one more, 36862 and 36866.
    for (uint32 count : {uint32(bytes.size() * 2 - 2), uint32(bytes.size() * 2 + 2)}) {
        dng_memory_stream stream(DefaultMemoryAllocator());
        // One sample larger than the image, so that the longer count still describes memory that
        // exists.
        std::vector<uint16_t> room(bytes.size() + 1);
        try {
            // Here the uncompressed flag is true and the strip comes from the caller, unlike the
            // other calls, which pass a null pointer and a count of 0.
            kv_dng_image_writer().WriteDngFile(t.host, stream, *t.negative, *t.metadata, nullptr, dngVersion_1_1_0_0,
                                               dngVersion_1_4_0_0, true, 16, 0, room.data(), count);
            ADD_FAILURE() << "no exception for " << count;
        } catch (const dng_exception& e) {
            EXPECT_EQ(e.ErrorCode(), kDngErrorGeneral);
        }
    }
}

// The engine's host counts the threads it starts.
class CountingHost : public kv_dng_host {
public:
    uint32 fStarted = 0;

protected:
    // Counts each attempt and then starts the thread as the base class would, so the encoding
    // itself is unchanged.
    int CreateThread(uint32 index, pthread_t* thread, void* (*body)(void*), void* arg) override {
        ++fStarted;
        return kv_dng_host::CreateThread(index, thread, body, arg);
    }
};

// A one-tile thumbnail written first leaves the host's thread count at 1;
// the raw tiles must still be encoded on the whole budget, and the file's
// bytes must not depend on how many threads encoded them.
TEST(DngWriterThreads, RawTilesAfterAOneTileThumbnailUseTheBudget) {
    constexpr uint32 kWide = 640, kTall = 416;  // several tiles of lossless 16-bit RGB
    // Writes the same image under the given budget and returns the file's bytes; the number of
    // threads started comes back through the reference.
    auto write = [&](int budget, uint32& started) {
        SetThreadBudgetOverrideForTesting(budget);
        // Passed to the writer in place of the negative's own host, so that the threads started
        // for the encoding are counted here.
        CountingHost host;
        TestNegative t;
        auto image = std::make_unique<dng_simple_image>(dng_rect(int32(kTall), int32(kWide)), 3, ttShort,
                                                        DefaultMemoryAllocator());
        // The products exceed 16 bits and the cast wraps them. That is harmless, since both runs
        // compute the same samples.
        for (uint32 r = 0; r < kTall; ++r)
            for (uint32 c = 0; c < kWide; ++c)
                for (uint32 p = 0; p < 3; ++p)
                    *image->Buffer().DirtyPixel_uint16(int32(r), int32(c), p) = uint16((r * 131 + c * 17 + p) * 7);
        // Replaces the 96 x 64 image from the constructor, so the default crop has to be set again
        // to match.
        t.negative->SetStage1Image(std::move(image));
        t.negative->SetDefaultCropSize(dng_urational(kWide, 1), dng_urational(kTall, 1));
        dng_preview_list list;
        list.Append(std::make_unique<test_image_preview>(16, 16));
        dng_memory_stream stream(DefaultMemoryAllocator());
        kv_dng_image_writer().WriteDngFile(host, stream, *t.negative, *t.metadata, &list, dngVersion_1_1_0_0,
                                           dngVersion_1_4_0_0, false, 16, 1, nullptr, 0);
        // Put back to 0 so that this run's budget does not stay set for whatever runs next.
        SetThreadBudgetOverrideForTesting(0);
        started = host.fStarted;
        auto block = stream.AsMemoryBlock(DefaultMemoryAllocator());
        return std::string(block->Buffer_char(), block->LogicalSize());
    };
    uint32 alone = 0, shared = 0;
    const std::string one = write(1, alone);
    const std::string four = write(4, shared);
    // With a budget of 1 the calling thread does all the work, so no thread may be started.
    EXPECT_EQ(alone, 0u);
    // More than one started thread shows that the raw tiles were shared out, although the
    // thumbnail before them needed no helpers.
    EXPECT_GT(shared, 1u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files in full when they
    // differ.
    EXPECT_TRUE(one == four) << "the DNG's bytes depend on the thread budget";
}

}  // namespace
