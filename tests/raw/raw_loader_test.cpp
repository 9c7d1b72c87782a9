// Loading CR2 files end to end: the real EOS 30D and 350D files, a fixture of
// every supported body, the other raw data layouts, and damaged files.
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/byte_view_testing.h"
#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "raw/lossless_jpeg.h"
#include "raw/lossless_jpeg_testing.h"
#include "raw/raw_loader.h"
#include "raw/raw_loader_testing.h"
#include "prims/core/prim_core.h"
#include "tests/fixtures/cr2_writer.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/as_user.h"
#include "tests/support/resident_bytes.h"

namespace {

StatusCode Load(const std::string& path, RawImageContext& c, bool normalise = false, bool shift = false,
                bool metadata = false, bool keepMakernote = false) {
    return LoadRawImage(path, c, metadata, keepMakernote, true, "", "", true, true, false, "", normalise, shift, false,
                        false, false, false, false, false);
}

// The scalar form of the level normalisation: subtract, scale by the
// single-precision factor, round half away from zero, saturate.
uint16_t NormalisedSample(uint16_t s, uint16_t black, uint16_t white) {
    const float f = float(65535.0 / double(white - black));
    const float v = float(s > black ? s - black : 0) * f;
    const float r = std::floor(v + 0.5f);
    return uint16_t(r > 65535.0f ? 65535.0f : r);
}

size_t CountDifferences(const uint16_t* a, const uint16_t* b, size_t n) {
    size_t d = 0;
    for (size_t i = 0; i < n; ++i) d += a[i] != b[i];
    return d;
}

// ---- The real files --------------------------------------------------------

TEST(RealCr2, TheEos30dParsesFullyAndIsRefused) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "no sample CR2";
    RawImageContext c;
    EXPECT_EQ(Load(ZANDRITH_SAMPLE_CR2, c, true, true), kStatusUnsupportedModel);
    EXPECT_EQ(c.mFile, nullptr);
    EXPECT_STREQ(c.mCameraMake, "Canon");
    EXPECT_STREQ(c.mCameraModel, "Canon EOS 30D");
    EXPECT_STREQ(c.mCameraName, "EOS 30D");
    EXPECT_EQ(c.mCanonModelId, 0x80000234u);
    EXPECT_EQ(c.mIso, 640u);
    EXPECT_EQ(c.mOrientation, 1);
    for (const char* date : {c.mDateTimeOriginal, c.mDateTimeDigitized, c.mDateTimeModified})
        EXPECT_STREQ(date, "2009:07:21 13:03:20");
    EXPECT_EQ(c.mIfdCount, 4);
    EXPECT_EQ(c.mRawDataOffset, 751441u);
    EXPECT_EQ(c.mRawDataLength, 6771845u);
    EXPECT_EQ(c.mCompression, 34714);
    EXPECT_EQ(c.mRawBitsPerSample, 14);
    EXPECT_EQ(c.mSamplesPerPixel, 1);
    EXPECT_EQ(c.mCfaPattern, 0x94949494u);
    EXPECT_EQ(c.mCr2Slices[0], 1);
    EXPECT_EQ(c.mCr2Slices[1], 1798);
    EXPECT_EQ(c.mCr2Slices[2], 1798);
    EXPECT_EQ(c.mSensorWidth, 3596u);
    EXPECT_EQ(c.mSensorHeight, 2360u);
    EXPECT_EQ(c.mCropTop, 16u);
    EXPECT_EQ(c.mCropLeft, 78u);
    EXPECT_EQ(c.mCropBottom, 2358u);
    EXPECT_EQ(c.mCropRight, 3594u);
    EXPECT_EQ(c.mDefaultCropLeft, 6u);
    EXPECT_EQ(c.mDefaultCropTop, 3u);
    EXPECT_EQ(c.mDefaultCropWidth, 3504u);
    EXPECT_EQ(c.mDefaultCropHeight, 2336u);
    EXPECT_EQ(c.mAsShotWhiteBalance[0], 2.173828125f);
    EXPECT_EQ(c.mAsShotWhiteBalance[1], 1.0f);
    EXPECT_EQ(c.mAsShotWhiteBalance[2], 1.4501953125f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.mBlackLevels[i], 128);
        EXPECT_EQ(c.mWhiteLevels[i], 16383);
    }
    EXPECT_EQ(c.mPictureStyle, 1);
    EXPECT_EQ(c.mLensScale, 1.0f);
    EXPECT_EQ(c.mCfa, nullptr);
}

TEST(RealCr2, TheEos30dDecodesAsLibRawUnpacksIt) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "no sample CR2";
    libraw_data_t* raw = libraw_init(0);
    ASSERT_EQ(libraw_open_file(raw, ZANDRITH_SAMPLE_CR2), 0);
    ASSERT_EQ(libraw_unpack(raw), 0);
    ASSERT_EQ(raw->sizes.raw_width, 3596);
    ASSERT_EQ(raw->sizes.raw_height, 2360);
    const uint16_t* reference = raw->rawdata.raw_image;
    const size_t n = size_t(3596) * 2360;

    for (bool general : {false, true}) {
        SCOPED_TRACE(general ? "general path" : "two-component path");
        const LosslessJpegSeam seam{general};
        SetLosslessJpegSeamForTesting(&seam);
        RawImageContext c;
        AcceptModelIdsForNextLoad({0x80000234});
        const StatusCode code = Load(ZANDRITH_SAMPLE_CR2, c);
        SetLosslessJpegSeamForTesting(nullptr);
        ASSERT_EQ(code, 0);
        EXPECT_EQ(c.mCfaStep, 2 * 3596);
        EXPECT_EQ(CountDifferences(c.mCfa, reference, n), 0u);
    }

    // Channel 0's levels (black 128, white 16383) normalise every colour.
    RawImageContext c;
    AcceptModelIdsForNextLoad({0x80000234});
    ASSERT_EQ(Load(ZANDRITH_SAMPLE_CR2, c, true, true), 0);
    size_t differ = 0;
    for (size_t i = 0; i < n; ++i) differ += c.mCfa[i] != NormalisedSample(reference[i], 128, 16383);
    EXPECT_EQ(differ, 0u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.mBlackLevels[i], 0);
        EXPECT_EQ(c.mWhiteLevels[i], 65535);
    }
    libraw_close(raw);

    // The seam lasts one call.
    RawImageContext again;
    EXPECT_EQ(Load(ZANDRITH_SAMPLE_CR2, again), kStatusUnsupportedModel);
}

TEST(RealCr2, TheEos350dMetadataFile) {
    const std::string path = std::string(ZANDRITH_TESTDATA_DIR) + "/metadata-only-EOS-350D.CR2";
    if (!std::ifstream(path).good()) GTEST_SKIP() << "no shared test data";
    RawImageContext c;
    EXPECT_EQ(Load(path, c, true, true), kStatusUnsupportedModel);
    EXPECT_EQ(c.mFile, nullptr);
    EXPECT_EQ(c.mCanonModelId, 0x80000189u);
    EXPECT_STREQ(c.mCameraName, "EOS 350D DIGITAL");
    EXPECT_EQ(c.mIso, 400u);
    EXPECT_FLOAT_EQ(c.mAsShotWhiteBalance[0], 1.6894515f);
    EXPECT_EQ(c.mAsShotWhiteBalance[1], 1.0f);
    EXPECT_FLOAT_EQ(c.mAsShotWhiteBalance[2], 1.9915754f);
    EXPECT_EQ(c.mCropTop, 16u);
    EXPECT_EQ(c.mCropLeft, 46u);
    EXPECT_EQ(c.mCropBottom, 2326u);
    EXPECT_EQ(c.mCropRight, 3514u);
    EXPECT_EQ(c.mDefaultCropLeft, 6u);
    EXPECT_EQ(c.mDefaultCropTop, 3u);
    EXPECT_EQ(c.mDefaultCropWidth, 3456u);
    EXPECT_EQ(c.mDefaultCropHeight, 2304u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.mBlackLevels[i], 0);
        EXPECT_EQ(c.mWhiteLevels[i], 16383);
    }
}

// ---- Fixtures of the supported bodies ----------------------------------------

class BodyFixture : public ::testing::TestWithParam<Cr2Body> {};

TEST_P(BodyFixture, LoadsTheWrittenSamplesAndLevels) {
    const Cr2Body& body = GetParam();
    Cr2Spec spec = SpecForBody(body, TestMosaic(192, 128));
    // Greens that differ: red goes over the first, blue over the second.
    const uint16_t levels[4] = {2000, 1000, 1024, 1500};
    std::copy(levels, levels + 4, spec.asShot);
    TempFile file("body.CR2");
    ASSERT_TRUE(file.Write(WriteCr2(spec).bytes));
    const std::string expectedName = std::string(body.modelText).substr(6);
    const uint16_t black = body.layout == 'H' ? 512 : 512;
    const uint16_t white = body.layout == 'H' ? 15871 : 15000;

    RawImageContext c;
    ASSERT_EQ(Load(file.Path(), c), 0);
    EXPECT_EQ(c.mFile, nullptr);
    const bool renamed = expectedName != body.name;
    EXPECT_STREQ(c.mCameraName, body.name) << (renamed ? "renamed by id" : "from the model text");
    EXPECT_EQ(c.mCanonModelId, body.modelId);
    EXPECT_EQ(c.mBlackLevels[0], black);
    EXPECT_EQ(c.mWhiteLevels[3], white);
    EXPECT_EQ(c.mCfaPattern, 0x94949494u);
    EXPECT_EQ(c.mCropLeft, 42u);
    EXPECT_EQ(c.mCropTop, 14u);
    EXPECT_EQ(c.mCropRight, 190u);
    EXPECT_EQ(c.mCropBottom, 126u);
    EXPECT_EQ(c.mOutputWidth, 148u);
    EXPECT_EQ(std::vector<float>(c.mAsShotWhiteBalance, c.mAsShotWhiteBalance + 3),
              (std::vector<float>{2.0f, 1.0f, 1.46484375f}));
    EXPECT_EQ(CountDifferences(c.mCfa, spec.mosaic.samples.data(), spec.mosaic.samples.size()), 0u);

    RawImageContext n;
    ASSERT_EQ(Load(file.Path(), n, true, true), 0);
    size_t differ = 0;
    for (size_t i = 0; i < spec.mosaic.samples.size(); ++i)
        differ += n.mCfa[i] != NormalisedSample(spec.mosaic.samples[i], black, white);
    EXPECT_EQ(differ, 0u);
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyFixture, ::testing::ValuesIn(Cr2Bodies()), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

struct LayoutCase {
    const char* name;
    Cr2Data data;
    int bits;
    int components;
    int predictor;
    int restart;
    StatusCode expected;
    int rowsPerFrameRow = 1;
    bool sliced = true;
};

class RawLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RawLayouts, DecodeToTheWrittenSamples) {
    const LayoutCase& lc = GetParam();
    const int shift = lc.data == Cr2Data::kPacked ? (lc.bits == 8 ? -4 : 0) : lc.bits - 12;
    Cr2Spec spec = SpecForBody(Cr2Bodies()[0], TestMosaic(128, 64, shift < 0 ? 0 : shift));
    if (shift < 0)
        for (uint16_t& s : spec.mosaic.samples) s >>= -shift;
    spec.data = lc.data;
    spec.bits = lc.bits;
    spec.components = lc.components;
    spec.predictor = lc.predictor;
    spec.restartInterval = lc.restart;
    spec.rowsPerFrameRow = lc.rowsPerFrameRow;
    spec.sliced = lc.sliced;
    TempFile file("layout.CR2");
    ASSERT_TRUE(file.Write(WriteCr2(spec).bytes));
    RawImageContext c;
    ASSERT_EQ(Load(file.Path(), c), lc.expected);
    if (lc.expected != 0) return;
    EXPECT_EQ(CountDifferences(c.mCfa, spec.mosaic.samples.data(), spec.mosaic.samples.size()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RawLayouts,
    ::testing::Values(LayoutCase{"uncompressed_16", Cr2Data::kUncompressed16, 16, 2, 1, 0, 0},
                      LayoutCase{"packed_12", Cr2Data::kPacked, 12, 2, 1, 0, 0},
                      LayoutCase{"packed_8_refused", Cr2Data::kPacked, 8, 2, 1, 0, kStatusUnsupportedModel},
                      LayoutCase{"packed_14_refused", Cr2Data::kPacked, 14, 2, 1, 0, kStatusUnsupportedModel},
                      LayoutCase{"four_components", Cr2Data::kLosslessJpeg, 14, 4, 1, 0, 0},
                      LayoutCase{"predictor_4", Cr2Data::kLosslessJpeg, 14, 2, 4, 0, 0},
                      LayoutCase{"predictor_7", Cr2Data::kLosslessJpeg, 14, 2, 7, 0, 0},
                      LayoutCase{"restarts_every_two_rows", Cr2Data::kLosslessJpeg, 14, 2, 1, 128, 0},
                      LayoutCase{"restarts_every_row_with_wrap", Cr2Data::kLosslessJpeg, 12, 4, 6, 32, 0},
                      LayoutCase{"frame_rows_of_two_sensor_rows", Cr2Data::kLosslessJpeg, 14, 2, 1, 0, 0, 2},
                      LayoutCase{"no_slices", Cr2Data::kLosslessJpeg, 14, 2, 1, 0, 0, 1, false},
                      LayoutCase{"no_slices_four_components", Cr2Data::kLosslessJpeg, 12, 4, 1, 0, 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Real bodies write slices whose last one differs in width from the others;
// each slice lands at its own column, j times the first width.
TEST(Cr2Slices, UnequalLastSliceLandsAtItsColumn) {
    const std::array<uint16_t, 3> layouts[] = {{1, 64, 64}, {2, 52, 24}, {3, 28, 44}, {4, 24, 32}};
    // The slices are laid out in bands of rows, one per thread: one band, a
    // split that leaves bands of unequal height, and a thread that cannot start.
    const struct { int budget, startLimit; } splits[] = {{1, -1}, {3, -1}, {4, 1}};
    for (const auto& slices : layouts) {
        Cr2Spec spec = SpecForBody(Cr2Bodies()[0], TestMosaic(128, 64));
        spec.slices = slices;
        TempFile file("slices.CR2");
        ASSERT_TRUE(file.Write(WriteCr2(spec).bytes));
        for (const auto& split : splits) {
            SCOPED_TRACE(::testing::Message() << slices[0] << " x " << slices[1] << " + " << slices[2] << ", "
                                              << split.budget << " threads");
            SetThreadBudgetOverrideForTesting(split.budget);
            SetRunOnThreadsStartLimitForTesting(split.startLimit);
            RawImageContext c;
            const StatusCode loaded = Load(file.Path(), c);
            SetRunOnThreadsStartLimitForTesting(-1);
            SetThreadBudgetOverrideForTesting(0);
            ASSERT_EQ(loaded, 0);
            EXPECT_EQ(c.mCr2Slices[2], slices[2]);
            EXPECT_EQ(CountDifferences(c.mCfa, spec.mosaic.samples.data(), spec.mosaic.samples.size()), 0u);
        }
    }
}

// The pages of a large strip are faulted in on the budget's threads before
// the strip is read: the parser's reads inside it (a lossless-JPEG stream's
// header) stay, and the samples come out whole whatever the budget.
TEST(LargeStrips, DecodeToTheWrittenSamplesAtEveryBudget) {
    const struct {
        const char* name;
        Cr2Data data;
    } kinds[] = {{"uncompressed", Cr2Data::kUncompressed16}, {"lossless JPEG", Cr2Data::kLosslessJpeg}};
    for (const auto& kind : kinds) {
        Cr2Spec spec = SpecForBody(Cr2Bodies()[0], TestMosaic(2048, 1280));
        spec.data = kind.data;
        TempFile file("large.CR2");
        const std::vector<uint8_t> bytes = WriteCr2(spec).bytes;
        ASSERT_GT(bytes.size(), size_t(5) << 19) << kind.name;  // room for two shares or more
        ASSERT_TRUE(file.Write(bytes));
        for (const int budget : {1, 2, 3, 5}) {
            SCOPED_TRACE(::testing::Message() << kind.name << ", " << budget << " threads");
            SetThreadBudgetOverrideForTesting(budget);
            RawImageContext c;
            const StatusCode loaded = Load(file.Path(), c);
            SetThreadBudgetOverrideForTesting(0);
            ASSERT_EQ(loaded, 0);
            EXPECT_EQ(CountDifferences(c.mCfa, spec.mosaic.samples.data(), spec.mosaic.samples.size()), 0u);
        }
    }
}

// A mapping of its own, none of whose pages is in memory until written, in
// pages of the base size (a huge page would bring in its neighbours).
class UntouchedPages {
public:
    explicit UntouchedPages(size_t bytes) : mBytes(bytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mData = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        if (mData) madvise(mData, bytes, MADV_NOHUGEPAGE);
    }
    ~UntouchedPages() {
        if (mData) munmap(mData, mBytes);
    }
    uint8_t* Data() const { return mData; }

private:
    uint8_t* mData = nullptr;
    size_t mBytes;
};

// A finite limit on the address space, far above what the test takes, for
// the life of the object.
class AddressSpaceLimit {
public:
    AddressSpaceLimit() {
        getrlimit(RLIMIT_AS, &mBefore);
        rlimit limited = mBefore;
        limited.rlim_cur = std::min<rlim_t>(mBefore.rlim_max, rlim_t(1) << 40);
        mSet = setrlimit(RLIMIT_AS, &limited) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &mBefore); }
    bool Set() const { return mSet; }

private:
    rlimit mBefore{};
    bool mSet = false;
};

// Before the read, the whole pages of the raw data's part of the file's copy
// are brought into memory on the budget's threads, every share of them, and
// what a page held already (a part the parser fetched) stays. A budget of
// one thread, a part too small for two shares, and a limit on the address
// space (where the threads' stacks would take room the image needs) leave
// the pages to the read.
TEST(FaultingAhead, ThePagesUnderThePartAreInMemoryBeforeTheRead) {
    if (AddressSpaceLimited()) GTEST_SKIP() << "the address space is limited already";
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t kept = 4 * page;  // written before, at the part's start and in its middle
    struct Case {
        const char* name;
        int budget;
        size_t bytes;
        bool limitAddressSpace;
        bool faultedIn;
    };
    const Case cases[] = {
        {"8 MiB on four threads", 4, size_t(8) << 20, false, true},
        {"unequal shares on three threads", 3, (size_t(5) << 20) + 12345, false, true},
        {"two shares, just", 2, (size_t(2) << 20) + 2 * page, false, true},
        {"a budget of one thread", 1, size_t(8) << 20, false, false},
        {"under two shares", 4, (size_t(2) << 20) - 1, false, false},
        {"under a limit on the address space", 4, size_t(8) << 20, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
#if defined(ZANDRITH_SANITIZED)
        if (k.limitAddressSpace) continue;  // the sanitizer reserves more address space than any such limit
#endif
        UntouchedPages mapping(k.bytes + 2 * page);
        ASSERT_NE(mapping.Data(), nullptr);
        // The part starts and ends inside a page, as a strip does.
        uint8_t* const part = mapping.Data() + 100;
        uint8_t* const first = mapping.Data() + page;
        uint8_t* const last = mapping.Data() + (100 + k.bytes) / page * page;
        // Not at the part's end, whose pages a share's bound that is off
        // would leave out.
        uint8_t* const middle = first + (last - first) / 2 / page * page;
        ASSERT_EQ(ResidentBytes(mapping.Data(), k.bytes + 2 * page), 0u);
        for (size_t i = 0; i < kept; ++i) {
            first[i] = uint8_t(i * 7 + 1);
            middle[i] = uint8_t(i * 13 + 5);
        }
        {
            std::unique_ptr<AddressSpaceLimit> limit;
            if (k.limitAddressSpace) {
                limit = std::make_unique<AddressSpaceLimit>();
                ASSERT_TRUE(limit->Set());
            }
            SetThreadBudgetOverrideForTesting(k.budget);
            FaultInCopyPagesForTesting(ByteView(part, k.bytes));
            SetThreadBudgetOverrideForTesting(0);
        }
        const size_t whole = size_t(last - first);
        EXPECT_EQ(ResidentBytes(first, whole), k.faultedIn ? whole : 2 * kept);
        size_t changed = 0;
        for (size_t i = 0; i < kept; ++i) changed += first[i] != uint8_t(i * 7 + 1) || middle[i] != uint8_t(i * 13 + 5);
        EXPECT_EQ(changed, 0u) << "bytes written before were lost";
    }
}

// What each load asked to have faulted in of its file, as offsets and lengths.
std::vector<std::pair<uint64_t, uint64_t>> gFaultedRanges;

// A load brings in the raw data's pages ahead of its read, for a CR3's tiles
// as for a CR2's strip: the range it asks for runs from the raw data's first
// byte to its last.
TEST(FaultingAhead, ALoadAsksForItsRawData) {
    const Cr2File cr2 = WriteCr2(SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(640, 480)));
    const Cr3RawFile cr3 = WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(480, 320)));
    const struct {
        const char* name;
        const char* file;
        const std::vector<uint8_t>& bytes;
        uint64_t from, to;
    } cases[] = {
        {"a CR2's strip", "IMG_0001.CR2", cr2.bytes, cr2.At("stream"), cr2.bytes.size()},  // the last part
        {"a CR3's tiles", "IMG_0001.CR3", cr3.bytes, cr3.At("raw"), cr3.At("raw") + cr3.At("raw.size")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempFile out(k.file);
        ASSERT_TRUE(out.Write(k.bytes));
        gFaultedRanges.clear();
        WatchCopyFaultingForTesting(
            [](uint64_t offset, uint64_t bytes) { gFaultedRanges.emplace_back(offset, bytes); });
        RawImageContext c;
        const StatusCode loaded = Load(out.Path(), c);
        WatchCopyFaultingForTesting(nullptr);
        ASSERT_EQ(loaded, 0);
        ASSERT_EQ(gFaultedRanges.size(), 1u);
        EXPECT_EQ(gFaultedRanges[0].first, k.from);
        EXPECT_EQ(gFaultedRanges[0].first + gFaultedRanges[0].second, k.to);
    }
}

// The colour LibRaw gives each site of the 2x2 tile (0 red, 1 green, 2 blue);
// false when LibRaw cannot open the file.
bool LibRawTile(const std::string& path, int (&colors)[4]) {
    libraw_data_t* raw = libraw_init(0);
    const bool opened = libraw_open_file(raw, path.c_str()) == 0;
    if (opened)
        for (int k = 0; k < 4; ++k) {
            const int color = libraw_COLOR(raw, k / 2, k % 2);
            colors[k] = color == 3 ? 1 : color;
        }
    libraw_close(raw);
    return opened;
}

// Tag 50656 of the raw IFD names the colour layout by a number: every value
// (a swap of two of them shows in the pattern). LibRaw reads every Canon
// body as red first, whatever the tag says, so the layout of value 1 is the
// one it can confirm.
TEST(Cr2CfaLayout, EveryValueOfTheLayoutTag) {
    const Cr2Body* body = nullptr;
    for (const Cr2Body& b : Cr2Bodies())
        if (const SupportedCanonModel* m = FindSupportedCanonModel(b.modelId); m && !m->mForceRggb) body = &b;
    ASSERT_NE(body, nullptr);
    const struct {
        uint32_t value;
        uint32_t pattern;
        int colors[4];  // red 0, green 1, blue 2 at (0,0), (0,1), (1,0), (1,1)
    } kCases[] = {
        {0, kCfaPatternNone, {}},           {1, kCfaPatternRggb, {0, 1, 1, 2}}, {2, kCfaPatternBggr, {2, 1, 1, 0}},
        {3, kCfaPatternGbrg, {1, 2, 0, 1}}, {4, kCfaPatternGrbg, {1, 0, 2, 1}}, {5, kCfaPatternNone, {}},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(::testing::Message() << "value " << k.value);
        Cr2Spec spec = SpecForBody(*body, TestMosaic(128, 64));
        spec.cfaLayout = k.value;
        TempFile file("layout.CR2");
        ASSERT_TRUE(file.Write(WriteCr2(spec).bytes));
        RawImageContext c;
        ASSERT_EQ(Load(file.Path(), c), 0);
        EXPECT_EQ(c.mCfaPattern, k.pattern);
        if (k.pattern != kCfaPatternNone) {
            for (int site = 0; site < 4; ++site)
                EXPECT_EQ(CfaColorAt(c.mCfaPattern, uint32_t(site / 2), uint32_t(site % 2)), k.colors[site]) << site;
        }
        if (k.value != 1) continue;
        int libraw[4];
        ASSERT_TRUE(LibRawTile(file.Path(), libraw));
        for (int site = 0; site < 4; ++site) EXPECT_EQ(libraw[site], k.colors[site]) << site;
    }
}

// ---- Level normalisation -------------------------------------------------------

// Every block once, whatever the split over threads: one thread, shares of
// unequal blocks, more threads than blocks, and a thread that cannot start
// (its share runs on the calling thread, the others not again). Every
// thread of the budget is asked for, up to one a block and 64 at most: a
// thread fails to start only where fewer may start than that.
TEST(NormaliseRawLevels, MapsTheLevelsAndRunsEveryBlock) {
    struct Case {
        uint32_t width;
        uint32_t height;
    };
    constexpr int kMostThreads = 64;
    const struct {
        int budget, startLimit;
    } splits[] = {{1, -1}, {2, 0}, {3, -1}, {16, -1}, {4, 1}, {100, kMostThreads - 1}};
    for (const Case& size : {Case{128, 64}, Case{8193, 1}, Case{1000, 29}, Case{640, 480}})
        for (const auto& split : splits) {
            SCOPED_TRACE(::testing::Message() << size.width * size.height << " samples, " << split.budget
                                              << " threads, " << split.startLimit << " started");
            RawImageContext c;
            c.mSensorWidth = size.width;
            c.mSensorHeight = size.height;
            const size_t n = size_t(size.width) * size.height;
            c.mCfa = static_cast<uint16_t*>(primAlignedMalloc(int32_t(2 * n)));
            std::vector<uint16_t> before(n);
            for (size_t i = 0; i < n; ++i) before[i] = c.mCfa[i] = uint16_t((i * 37) % 17000);
            const uint16_t fixed[][2] = {{0, 0}, {2048, 0}, {8524, 32768}, {15000, 65535}, {16999, 65535}};
            for (size_t k = 0; k < 5; ++k) before[n - 1 - k] = c.mCfa[n - 1 - k] = fixed[k][0];
            for (int i = 0; i < 4; ++i) {
                c.mBlackLevels[i] = 2048;
                c.mWhiteLevels[i] = 15000;
            }
            const uint64_t blocks = (n + 4095) / 4096;
            const int threads = int(std::min<uint64_t>({uint64_t(split.budget), blocks, kMostThreads}));
            const bool startFails = split.startLimit >= 0 && split.startLimit < threads - 1;
            const uint64_t failuresBefore = ThreadStartFailures();
            SetThreadBudgetOverrideForTesting(split.budget);
            SetRunOnThreadsStartLimitForTesting(split.startLimit);
            const StatusCode normalised = NormaliseRawLevels(c);
            SetRunOnThreadsStartLimitForTesting(-1);
            SetThreadBudgetOverrideForTesting(0);
            ASSERT_EQ(normalised, 0);
            EXPECT_EQ(ThreadStartFailures() - failuresBefore, startFails ? 1u : 0u);
            for (size_t k = 0; k < 5; ++k) EXPECT_EQ(c.mCfa[n - 1 - k], fixed[k][1]);
            size_t differ = 0;
            for (size_t i = 0; i < n; ++i) differ += c.mCfa[i] != NormalisedSample(before[i], 2048, 15000);
            EXPECT_EQ(differ, 0u);
            EXPECT_EQ(c.mBlackLevels[2], 0);
            EXPECT_EQ(c.mWhiteLevels[1], 65535);
        }
}

// ---- Damaged and foreign files -----------------------------------------------

struct Damage {
    const char* name;
    std::function<void(Cr2Spec&)> spec;
    std::function<void(Cr2File&)> patch;
    StatusCode expected;
    std::function<void(const RawImageContext&)> check = nullptr;
};

void SetDhtCounts(Cr2File& f, const std::function<void(uint8_t*)>& change) {
    change(&f.bytes[f.At("stream.dht") + 5]);  // counts of lengths 1 to 16
}

std::vector<Damage> Damages() {
    const auto none = [](Cr2Spec&) {};
    const auto uncompressed = [](Cr2Spec& s) { s.data = Cr2Data::kUncompressed16; };
    // One black for every channel, as the levels' check takes it.
    const auto stepsAboveBlack = [](uint16_t steps) {
        return [steps](Cr2Spec& s) {
            for (uint16_t& black : s.black) black = 512;
            s.white = uint16_t(512 + steps);
        };
    };
    const auto rawIfdLastCutBy = [](size_t cut) {
        return [cut](Cr2File& f) {
            const size_t from = f.At("raw"), to = f.bytes.size();
            const std::vector<uint8_t> table(f.bytes.begin() + long(from),
                                             f.bytes.begin() + long(f.At("raw.next") + 4));
            f.bytes.insert(f.bytes.end(), table.begin(), table.end());
            f.Put32(f.At("ifd2.next"), uint32_t(to));
            f.Put32(12, uint32_t(to));  // where the header names the raw IFD
            f.bytes.resize(f.bytes.size() - cut);
        };
    };
    return {
        {"cut_inside_the_tiff_header", none, [](Cr2File& f) { f.bytes.resize(5); }, kStatusUnsupportedModel},
        {"make_nikon", none, [](Cr2File& f) { std::memcpy(&f.bytes[f.At("ifd0.271.data")], "Nikon", 5); },
         kStatusUnsupportedModel},
        {"unsupported_id", none, [](Cr2File& f) { f.Put32(f.At("makernote.16") + 8, 0x80000234); },
         kStatusUnsupportedModel},
        {"ifd0_next_points_to_itself", none, [](Cr2File& f) { f.Put32(f.At("ifd0.next"), uint32_t(f.At("ifd0"))); },
         kStatusDamagedStructure, [](const RawImageContext& c) { EXPECT_EQ(c.mIfdCount, 1); }},
        // The raw IFD read, but holding nothing loading decodes: not damage.
        {"raw_ifd_without_its_layout_tag", none, [](Cr2File& f) { f.Put16(f.At("raw.50656"), 50657); },
         kStatusUnsupportedCompression},
        {"subifd_count_of_a_billion", none,
         [](Cr2File& f) {
             const size_t e = f.At("ifd0.282");
             f.Put16(e, 330);
             f.Put16(e + 2, 4);
             f.Put32(e + 4, 1000000000);
         },
         0},
        {"ifd0_entry_count_ffff", none, [](Cr2File& f) { f.Put16(f.At("ifd0"), 0xFFFF); }, kStatusDamagedStructure,
         [](const RawImageContext& c) { EXPECT_STREQ(c.mCameraMake, ""); }},
        {"strip_offsets_count_of_a_billion", none, [](Cr2File& f) { f.Put32(f.At("raw.273") + 4, 1000000000); },
         kStatusLjpegBadFrame},
        {"date_counts_0_and_21", none,
         [](Cr2File& f) {
             f.Put32(f.At("exif.36867") + 4, 0);
             f.Put32(f.At("exif.36868") + 4, 21);
         },
         0,
         [](const RawImageContext& c) {
             EXPECT_STREQ(c.mDateTimeOriginal, "");
             EXPECT_STREQ(c.mDateTimeDigitized, "");
         }},
        // The file ends before the EXIF IFD, or the makernote: cut short.
        {"exif_ifd_past_the_end", none, [](Cr2File& f) { f.Put32(f.At("ifd0.34665") + 8, uint32_t(f.bytes.size())); },
         kStatusShortRawRead},
        {"makernote_past_the_end", none, [](Cr2File& f) { f.Put32(f.At("exif.37500") + 4, uint32_t(f.bytes.size())); },
         kStatusShortRawRead, [](const RawImageContext& c) { EXPECT_EQ(c.mMakernote, nullptr); }},
        // The raw IFD last in the file, its values where they were: the file
        // ends with its next link, and one cut two bytes into that link ends
        // before the IFD does.
        {"raw_ifd_last_in_the_file", none, rawIfdLastCutBy(0), 0},
        {"raw_ifd_last_cut_two_bytes_into_its_link", none, rawIfdLastCutBy(2), kStatusShortRawRead},
        {"borders_outside_the_sensor",
         [](Cr2Spec& s) { s.borders[0] = 42, s.borders[1] = 14, s.borders[2] = 128, s.borders[3] = 61; }, nullptr,
         kStatusUnsupportedModel},
        {"sensor_70000_wide", uncompressed, [](Cr2File& f) { f.Put32(f.At("raw.256") + 8, 70000); },
         kStatusUnsupportedModel},
        {"left_not_below_right",
         [](Cr2Spec& s) { s.borders[0] = 80, s.borders[1] = 14, s.borders[2] = 60, s.borders[3] = 61; }, nullptr,
         kStatusUnsupportedModel},
        {"slices_not_adding_up", none, [](Cr2File& f) { f.Put16(f.At("raw.50752.data") + 4, 62); },
         kStatusLjpegBadFrame},
        {"frame_smaller_than_the_cfa", none, [](Cr2File& f) { f.bytes[f.At("stream.sof") + 6] -= 1; },
         kStatusLjpegBadFrame},
        {"frame_larger_than_the_cfa", none, [](Cr2File& f) { f.bytes[f.At("stream.sof") + 6] += 1; },
         kStatusFileMissing},
        {"component_listed_twice", none, [](Cr2File& f) { f.bytes[f.At("stream.sos") + 7] = 1; }, kStatusLjpegBadScan},
        {"over_subscribed_table", none,
         [](Cr2File& f) {
             SetDhtCounts(f, [](uint8_t* counts) {
                 for (int l = 15; l >= 1; --l)
                     if (counts[l] >= 3) {
                         counts[l] -= 3;
                         counts[0] += 3;
                         return;
                     }
             });
         },
         kStatusLjpegNoTable},
        {"table_length_not_a_sum_of_tables", none, [](Cr2File& f) { f.bytes[f.At("stream.dht") + 3] += 1; },
         kStatusLjpegBadFrame},
        {"category_17", none,
         [](Cr2File& f) {
             const size_t t = f.At("stream.dht") + 4;
             int total = 0;
             for (int l = 1; l <= 16; ++l) total += f.bytes[t + l];
             for (int i = 0; i < total; ++i) f.bytes[t + 17 + i] = 17;
         },
         kStatusLjpegBadData},
        {"wrong_restart_marker", [](Cr2Spec& s) { s.restartInterval = 64; },
         [](Cr2File& f) { f.bytes[f.At("stream.rst0") + 1] = 0xD3; }, kStatusLjpegBadData},
        {"stream_cut_inside_its_data", none,
         [](Cr2File& f) { f.bytes.resize((f.At("stream.data") + f.At("stream.end")) / 2); }, kStatusShortRawRead},
        {"uncompressed_short_in_the_file", uncompressed, [](Cr2File& f) { f.bytes.resize(f.bytes.size() - 100); },
         kStatusShortRawRead},
        {"uncompressed_length_of_neither_layout", uncompressed,
         [](Cr2File& f) { f.Put32(f.At("raw.279") + 8, 2 * 64 * 64 - 2); }, kStatusShortRawRead},
        {"white_not_above_black", [](Cr2Spec& s) { s.white = 500; }, nullptr, kStatusUnsupportedModel},

        // Damaged raw data decodes to no picture at all.
        {"predictor_0", none, [](Cr2File& f) { f.bytes[f.At("stream.sos") + 9] = 0; }, kStatusLjpegBadScan},
        {"predictor_8", none, [](Cr2File& f) { f.bytes[f.At("stream.sos") + 9] = 8; }, kStatusLjpegBadScan},
        {"precision_above_the_bodys_bits", none, [](Cr2File& f) { f.bytes[f.At("stream.sof") + 4] = 16; },
         kStatusLjpegBadFrame},
        {"precision_below_the_samples", none, [](Cr2File& f) { f.bytes[f.At("stream.sof") + 4] = 12; },
         kStatusLjpegBadData},
        // 128 rows of 16 × 2 samples: as many samples, rows of half the sensor.
        {"frame_rows_half_a_sensor_row", none,
         [](Cr2File& f) {
             const size_t sof = f.At("stream.sof");
             f.bytes[sof + 5] = 0, f.bytes[sof + 6] = 128, f.bytes[sof + 7] = 0, f.bytes[sof + 8] = 16;
         },
         kStatusLjpegBadFrame},
        {"data_zeroed_after_the_scan_header", none,
         [](Cr2File& f) {
             std::fill(f.bytes.begin() + long(f.At("stream.data")), f.bytes.begin() + long(f.At("stream.end")), 0);
         },
         kStatusLjpegBadData},
        {"data_and_eoi_zeroed", none,
         [](Cr2File& f) {
             std::fill(f.bytes.begin() + long(f.At("stream.data")), f.bytes.begin() + long(f.At("stream.end") + 2), 0);
         },
         kStatusLjpegBadData},
        {"a_table_symbol_changed", none, [](Cr2File& f) { f.bytes[f.At("stream.dht") + 4 + 17] += 1; },
         kStatusLjpegBadData},
        {"eoi_replaced_by_another_marker", none, [](Cr2File& f) { f.bytes[f.At("stream.end") + 1] = 0xD8; },
         kStatusLjpegBadData},
        {"slice_tag_zeroed", none,
         [](Cr2File& f) {
             for (int k = 0; k < 6; ++k) f.bytes[f.At("raw.50752.data") + k] = 0;
         },
         kStatusLjpegBadFrame},
        {"a_slice_of_width_0", none,
         [](Cr2File& f) {
             f.Put16(f.At("raw.50752.data") + 2, 0);
             f.Put16(f.At("raw.50752.data") + 4, 64);
         },
         kStatusLjpegBadFrame},

        // Levels no sensor has; a white balance the file lacks is neutral and
        // said so.
        {"white_a_few_steps_above_black", [](Cr2Spec& s) { s.white = 700; }, nullptr, kStatusUnsupportedModel},
        // The least span a sensor has: 256 steps.
        {"white_255_steps_above_black", stepsAboveBlack(255), nullptr, kStatusUnsupportedModel},
        {"white_256_steps_above_black", stepsAboveBlack(256), nullptr, 0},
        {"white_above_the_bodys_bits", [](Cr2Spec& s) { s.white = 20000; }, nullptr, kStatusUnsupportedModel},
        {"no_colour_data", none, [](Cr2File& f) { f.Put32(f.At("makernote.16385") + 4, 0); }, kStatusUnsupportedModel},
        {"no_white_balance", none,
         [](Cr2File& f) {
             for (int k = 0; k < 8; ++k) f.bytes[f.At("makernote.16385.data") + Cr2Bodies()[0].asShotAt + k] = 0;
         },
         0,
         [](const RawImageContext& c) {
             EXPECT_EQ(c.mAsShotWhiteBalance[0], 1.0f);
             EXPECT_EQ(c.mAsShotWhiteBalance[2], 1.0f);
             EXPECT_EQ(c.mLogNotes, std::vector<std::string>{"no white balance in the file: neutral used"});
         }},
    };
}

class DamagedFiles : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFiles, EndWithTheirCode) {
    const Damage& d = GetParam();
    Cr2Spec spec = SpecForBody(Cr2Bodies()[0], TestMosaic(64, 64));
    d.spec(spec);
    Cr2File file = WriteCr2(spec);
    if (d.patch) d.patch(file);
    TempFile out("damaged.CR2");
    ASSERT_TRUE(out.Write(file.bytes));
    RawImageContext c;
    EXPECT_EQ(Load(out.Path(), c, true, true, false, true), d.expected);
    EXPECT_EQ(c.mFile, nullptr);
    if (d.check) d.check(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFiles, ::testing::ValuesIn(Damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// A CR2 and a CR3 of one sensor's data, each written once: where its first
// bytes, those that tell its format, end; where its raw data starts; and the
// places its structure points at or that start one of its parts.
struct FormatFixture {
    const char* name;
    bool cr3;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> samples;
    size_t header;
    size_t rawData;
    std::vector<size_t> places;
};

const std::vector<FormatFixture>& Formats() {
    static const std::vector<FormatFixture> formats = [] {
        const Mosaic mosaic = TestMosaic(192, 128);
        const Cr2Spec cr2 = SpecForBody(Cr2Bodies()[1], mosaic);
        const Cr2File cr2File = WriteCr2(cr2);
        FormatFixture a{"CR2", false, cr2File.bytes, cr2.mosaic.samples, 8, cr2File.At("stream.data"), {}};
        for (const auto& [part, at] : cr2File.where) a.places.push_back(at);

        const Cr3RawSpec cr3 = Cr3SpecForBody(*FindCr3Body("EOS R"), mosaic);
        const Cr3RawFile cr3File = WriteCr3Raw(cr3);
        FormatFixture b{"CR3", true, cr3File.bytes, cr3.mosaic.samples, 24, cr3File.At("raw.data"), {}};
        for (const auto& [part, at] : cr3File.where)
            if (part.find(".size") == std::string::npos) b.places.push_back(at);
        // The top-level boxes, each with a 64-bit size or a 32-bit one.
        for (uint64_t at = 0; at + 16 <= b.bytes.size();) {
            b.places.push_back(at);
            const uint8_t* head = b.bytes.data() + at;
            const uint64_t size = LoadBigEndian32(head) != 1
                                      ? LoadBigEndian32(head)
                                      : uint64_t(LoadBigEndian32(head + 8)) << 32 | LoadBigEndian32(head + 12);
            if (size < 8) break;
            at += size;
        }
        return std::vector<FormatFixture>{a, b};
    }();
    return formats;
}

// A file cut anywhere, or still being copied when it is opened. Within its
// first bytes, before they tell a CR2 or a CR3, it is no raw file (-1030).
// Past them the file ends before a range its structure points at (an IFD
// with its next link, the makernote, the raw strip; a top-level box, the
// timed-metadata records, the raw sample, or the "moov" box a CR3 must
// hold): the load ends with the truncated-file error, never with the
// unsupported-model one. Only the whole file loads, to its samples, also in
// the context that loaded the last cut.
TEST(DamagedFiles, CutFilesEndWithTheTruncatedFileError) {
    for (const FormatFixture& f : Formats()) {
        auto c = std::make_unique<RawImageContext>();
        std::set<size_t> cuts = {0, f.header / 2, f.header - 1, f.bytes.size()};
        for (size_t place : f.places)
            for (size_t d : {0, 1, 2}) {
                cuts.insert(place + d);
                if (place >= d) cuts.insert(place - d);
            }
        for (size_t k = 0; k < 64; ++k) cuts.insert(f.bytes.size() * k / 64 + k % 7);
        for (size_t cut : cuts) {
            if (cut > f.bytes.size()) continue;
            SCOPED_TRACE(::testing::Message() << f.name << " cut at " << cut << " of " << f.bytes.size());
            TempFile out(std::string("IMG_0001.") + f.name);
            ASSERT_TRUE(out.Write(std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + long(cut))));
            if (cut < f.bytes.size()) {
                // As the worker loads: levels normalised, metadata built.
                c = std::make_unique<RawImageContext>();
                EXPECT_EQ(Load(out.Path(), *c, true, true, true),
                          cut < f.header ? kStatusUnsupportedModel : kStatusShortRawRead);
                EXPECT_EQ(c->mFile, nullptr);
                EXPECT_EQ(c->mCfa, nullptr);
                continue;
            }
            ASSERT_EQ(Load(out.Path(), *c, false, false, true), 0);
            EXPECT_EQ(CountDifferences(c->mCfa, f.samples.data(), f.samples.size()), 0u);
        }
    }
}

// Random damage anywhere in small files: every load ends with a code and the
// file closed. Cases that once failed stay in the table above.
TEST(DamagedFiles, SeededMutationsNeverCrash) {
    std::mt19937 rng(20260508);
    const Cr2File base = WriteCr2(SpecForBody(Cr2Bodies()[8], TestMosaic(32, 24)));
    const Cr2File restarts = [] {
        Cr2Spec s = SpecForBody(Cr2Bodies()[2], TestMosaic(32, 24));
        s.restartInterval = 16;
        s.components = 4;
        return WriteCr2(s);
    }();
    TempFile out("mutated.CR2");
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes = (round % 2 ? restarts : base).bytes;
        const int edits = 1 + int(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 4) {
                case 0: bytes[at] = uint8_t(rng()); break;
                case 1: bytes[at] ^= uint8_t(1u << (rng() % 8)); break;
                case 2: bytes[at] = 0xFF; break;
                default: bytes.resize(at + 1); break;
            }
        }
        ASSERT_TRUE(out.Write(bytes));
        RawImageContext c;
        const StatusCode code = Load(out.Path(), c, true, true, false, true);
        ASSERT_EQ(c.mFile, nullptr);
        if (code == 0) {
            ASSERT_NE(c.mCfa, nullptr);
        }
    }
}

// ---- Paths, containers and the metadata step ------------------------------------

TEST(LoadRawImage, PathsAndContainers) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        StatusCode expected;
    };
    auto ftyp = [](const char* major, const char* brands) {
        std::vector<uint8_t> b = {0, 0, 0, 24, 'f', 't', 'y', 'p'};
        b.insert(b.end(), major, major + 4);
        b.insert(b.end(), {0, 0, 0, 1});
        b.insert(b.end(), brands, brands + 8);
        b.resize(64, 0);
        return b;
    };
    const std::vector<Case> cases = {
        {"cr3_without_metadata", ftyp("crx ", "crx isom"), kStatusUnsupportedModel},
        {"crx_without_isom", ftyp("crx ", "crx mp41"), kStatusUnsupportedModel},
        {"other_brand", ftyp("isom", "crx isom"), kStatusUnsupportedModel},
        {"tiff_magic_below_42", {'I', 'I', 41, 0, 8, 0, 0, 0, 0, 0}, kStatusUnsupportedModel},
        {"empty", {}, kStatusUnsupportedModel},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempFile out("container.CR2");
        ASSERT_TRUE(out.Write(k.bytes));
        RawImageContext c;
        EXPECT_EQ(Load(out.Path(), c), k.expected);
        EXPECT_EQ(c.mFile, nullptr);
    }
    RawImageContext missing;
    EXPECT_EQ(Load("/nonexistent/zandrith/IMG_0001.CR2", missing), kStatusFileMissing);
}

// Nothing but a regular file is opened for reading: a FIFO would block the
// open (and the read) for ever, a device would be read without end.
TEST(LoadRawImage, OnlyARegularFileIsRead) {
    TempFile place("IMG_0001.CR2");
    const std::string folder = place.Path().substr(0, place.Path().rfind('/'));
    const std::string fifo = folder + "/FIFO.CR2", device = folder + "/DEVICE.CR2";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
    for (const std::string& path : {fifo, device, folder}) {
        SCOPED_TRACE(path);
        RawImageContext c;
        EXPECT_EQ(Load(path, c), kStatusOpenFailed);
        EXPECT_EQ(c.mFile, nullptr);
        // Said after the job's error line.
        EXPECT_EQ(c.mFileFailure.path + ": " + c.mFileFailure.reason, path + ": not a regular file");
    }
    unlink(fifo.c_str());
    unlink(device.c_str());
}

// Every descriptor this process may have taken: the next open fails with
// EMFILE. In a child only.
void TakeEveryDescriptor() {
    const rlimit few{64, 64};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    while (dup(STDERR_FILENO) >= 0) {
    }
    ASSERT_EQ(errno, EMFILE);
}

// A file that cannot be opened for want of a descriptor ends with the
// open's failure and the system's reason, and the load is short of
// resources: the worker tries it again alone. A file the open refuses for
// another reason, and one missing or unreadable (found so before it is
// opened), are short of nothing. As the unprivileged user, for whom the
// unreadable file is unreadable.
TEST(LoadRawImage, AFileWithoutADescriptorIsShortOfResources) {
    TempFile place("IMG_0001.CR2");
    ASSERT_TRUE(place.Write(WriteCr2(SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(192, 128))).bytes));
    const std::string folder = place.Path().substr(0, place.Path().rfind('/'));
    const std::string unreadable = folder + "/IMG_0002.CR2", socketPath = folder + "/IMG_0003.CR2";
    ASSERT_TRUE(std::filesystem::copy_file(place.Path(), unreadable));
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
    GiveFolderToUnprivilegedUser(folder);

    struct Case {
        const char* name;
        std::string path;
        bool noDescriptor;
        StatusCode status;
        const char* reason;  // with an open's failure
        bool shortOfResources;
    };
    const Case cases[] = {
        {"no descriptor left", place.Path(), true, kStatusOpenFailed, "Too many open files", true},
        {"a socket, which no open reads", socketPath, false, kStatusOpenFailed, "No such device or address", false},
        {"missing", folder + "/IMG_0004.CR2", false, kStatusFileMissing, nullptr, false},
        {"unreadable", unreadable, false, kStatusFileMissing, nullptr, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(AsUnprivilegedUser([&] {
#if defined(ZANDRITH_SANITIZED)
            // The sanitizer checks an object's dynamic type through a pipe
            // the first time it meets the type: the same load once before,
            // with descriptors to spare, leaves it none to meet.
            RawImageContext before;
            Load(k.path, before);
#endif
            if (k.noDescriptor) TakeEveryDescriptor();
            RawImageContext c;
            EXPECT_EQ(Load(k.path, c), k.status);
            EXPECT_EQ(c.mFile, nullptr);
            if (k.reason) {
                EXPECT_EQ(c.mFileFailure.path + ": " + c.mFileFailure.reason, k.path + ": " + k.reason);
            }
            EXPECT_EQ(c.mShortOfResources, k.shortOfResources);
        }));
    }
    close(listening);
}

// ---- A file cut or changed while it loads -------------------------------------------

enum class Change { kRead, kTouched, kRewritten, kRestamped, kReplaced, kMovedAway, kFolderReplaced, kGrown, kCut };

struct ChangeWhileLoading {
    std::string path;
    const FormatFixture* format;
    Change change;
    bool done;
};

// The modification time every file starts with: a change made in the same
// clock tick as the write still shows.
constexpr timespec kOldTime = {1000000000, 0};

void SetModified(const std::string& path, timespec modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Bytes after the fixture's own that loading never reads, as a file may
// carry: a "free" box after a CR3's boxes, zeros after a CR2's data.
void AppendUnreadTail(std::vector<uint8_t>& bytes, bool cr3, size_t length) {
    const size_t at = bytes.size();
    bytes.resize(at + length, 0);
    if (!cr3) return;
    const uint32_t size = uint32_t(length);
    const uint8_t head[8] = {
        uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 'f', 'r', 'e', 'e'};
    std::copy(head, head + 8, bytes.begin() + long(at));
}

constexpr size_t kUnreadTail = 64 << 10;

void MakeChange(ChangeWhileLoading& w) {
    if (w.done) return;
    w.done = true;
    const FormatFixture& f = *w.format;
    switch (w.change) {
        case Change::kRead: {
            std::ifstream in(w.path, std::ios::binary);
            std::vector<char> all(f.bytes.size());
            in.read(all.data(), long(all.size()));
            ASSERT_EQ(size_t(in.gcount()), all.size());
            break;
        }
        case Change::kTouched: SetModified(w.path, {kOldTime.tv_sec, 1}); break;
        case Change::kRewritten: {
            std::vector<uint8_t> other(f.bytes.begin() + long(f.rawData), f.bytes.begin() + long(f.rawData) + 64);
            for (uint8_t& b : other) b = uint8_t(~b);
            const int fd = open(w.path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, other.data(), other.size(), off_t(f.rawData)), ssize_t(other.size()));
            close(fd);
            break;
        }
        case Change::kRestamped: {
            // As a copy that keeps times does: the same size, bytes that
            // loading never reads rewritten, the modification time put back.
            // Only the change time differs, once the clock has ticked (a
            // few milliseconds at most).
            const int fd = open(w.path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            struct stat before {
            }, after{};
            ASSERT_EQ(fstat(fd, &before), 0);
            const std::vector<uint8_t> other(16, 0xa5);
            do {
                ASSERT_EQ(pwrite(fd, other.data(), other.size(), off_t(f.bytes.size() - other.size())),
                          ssize_t(other.size()));
                SetModified(w.path, kOldTime);
                ASSERT_EQ(fstat(fd, &after), 0);
            } while (SameTime(after.st_ctim, before.st_ctim));
            close(fd);
            break;
        }
        case Change::kMovedAway: ASSERT_EQ(rename(w.path.c_str(), (w.path + ".moved").c_str()), 0); break;
        case Change::kReplaced: {
            // The same bytes, in another file put in its place.
            const std::string next = w.path + ".new";
            std::ofstream(next, std::ios::binary)
                .write(reinterpret_cast<const char*>(f.bytes.data()), long(f.bytes.size()));
            ASSERT_EQ(rename(next.c_str(), w.path.c_str()), 0);
            break;
        }
        case Change::kFolderReplaced: {
            // The file itself untouched: its folder moved away, and another
            // in its place holding the same bytes under the same name.
            const std::string folder = w.path.substr(0, w.path.rfind('/'));
            ASSERT_EQ(rename(folder.c_str(), (folder + ".old").c_str()), 0);
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            std::ofstream(w.path, std::ios::binary)
                .write(reinterpret_cast<const char*>(f.bytes.data()), long(f.bytes.size()));
            break;
        }
        case Change::kGrown: std::ofstream(w.path, std::ios::binary | std::ios::app).write("tail", 4); break;
        case Change::kCut: ASSERT_EQ(truncate(w.path.c_str(), off_t(f.rawData + 16)), 0); break;
    }
}

void ChangeBetweenReads(void* context, int) { MakeChange(*static_cast<ChangeWhileLoading*>(context)); }

// Between two reads of loading's copy, or before the decode (once the copy
// holds all LibRaw reads of a CR3): a file written, touched, rewritten where
// loading never reads with its modification time put back (only its change
// time tells), replaced by another under its name, moved away, still growing
// or cut ends with the truncated-file error, since its copy may hold parts
// of two versions. A CR2 is settled only once its decode is done, which may
// read further; a CR3 once LibRaw's bytes are read, and then converts as it
// was. A file only read loads. Each file ends in a tail nothing points at.
TEST(LoadRawImage, AFileCutOrChangedWhileItLoads) {
    enum class When { kBetweenReads, kBeforeDecode };
    const struct {
        const char* name;
        Change change;
        When when;
        StatusCode cr2, cr3;
    } kCases[] = {
        {"read by another program", Change::kRead, When::kBetweenReads, 0, 0},
        {"its modification time moved by a nanosecond", Change::kTouched, When::kBetweenReads, kStatusShortRawRead,
         kStatusShortRawRead},
        {"rewritten in place, its size kept", Change::kRewritten, When::kBetweenReads, kStatusShortRawRead,
         kStatusShortRawRead},
        {"rewritten where loading never reads, its modification time put back", Change::kRestamped, When::kBetweenReads,
         kStatusShortRawRead, kStatusShortRawRead},
        {"the same bytes renamed over it", Change::kReplaced, When::kBetweenReads, kStatusShortRawRead,
         kStatusShortRawRead},
        {"moved away to another name", Change::kMovedAway, When::kBetweenReads, kStatusShortRawRead,
         kStatusShortRawRead},
        {"its folder replaced by one holding the same bytes", Change::kFolderReplaced, When::kBetweenReads,
         kStatusShortRawRead, kStatusShortRawRead},
        {"still growing", Change::kGrown, When::kBetweenReads, kStatusShortRawRead, kStatusShortRawRead},
        {"cut inside the raw data", Change::kCut, When::kBetweenReads, kStatusShortRawRead, kStatusShortRawRead},
        {"touched before the decode", Change::kTouched, When::kBeforeDecode, kStatusShortRawRead, 0},
        {"rewritten before the decode", Change::kRewritten, When::kBeforeDecode, kStatusShortRawRead, 0},
        {"rewritten unread before the decode, its time put back", Change::kRestamped, When::kBeforeDecode,
         kStatusShortRawRead, 0},
        {"moved away before the decode", Change::kMovedAway, When::kBeforeDecode, kStatusShortRawRead, 0},
        {"cut before the decode", Change::kCut, When::kBeforeDecode, kStatusShortRawRead, 0},
        {"read before the decode", Change::kRead, When::kBeforeDecode, 0, 0},
    };
    for (FormatFixture f : Formats()) {
        AppendUnreadTail(f.bytes, f.cr3, kUnreadTail);
        for (const auto& k : kCases) {
            SCOPED_TRACE(::testing::Message() << f.name << ": " << k.name);
            TempFile out(std::string("IMG_0001.") + f.name);
            ASSERT_TRUE(out.Write(f.bytes));
            SetModified(out.Path(), kOldTime);
            ChangeWhileLoading w{out.Path(), &f, k.change, false};
            const FileBytesSeam seam{4096, ChangeBetweenReads, &w};
            if (k.when == When::kBetweenReads) SetFileBytesSeamForTesting(&seam);
            if (k.when == When::kBeforeDecode)
                CallBeforeDecodeInNextLoad([&w](const RawImageContext&) { MakeChange(w); });
            RawImageContext c;
            const StatusCode code = Load(out.Path(), c, false, false, true);
            SetFileBytesSeamForTesting(nullptr);
            std::error_code ignored;
            std::filesystem::remove_all(out.Path().substr(0, out.Path().rfind('/')) + ".old", ignored);
            EXPECT_TRUE(w.done);
            EXPECT_EQ(code, f.cr3 ? k.cr3 : k.cr2);
            EXPECT_EQ(c.mFile, nullptr);
            if (code != 0) {
                EXPECT_EQ(c.mCfa, nullptr);
                continue;
            }
            EXPECT_EQ(CountDifferences(c.mCfa, f.samples.data(), f.samples.size()), 0u);
        }
    }
}

// ---- A file written through a shared mapping while it loads ----------------------

// One state of a file: its bytes, the samples and ISO speed loading gives.
struct FileVersion {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> samples;
    uint32_t iso;
};

// An old and a new version of one picture, of one size (a write through a
// mapping cannot change it): other samples (the mosaic mirrored, in pairs of
// columns so that the colours stay), another ISO speed, both with a tail
// nothing reads to make up the size.
struct TwoVersions {
    const char* name;
    FileVersion old, next;
};

const std::vector<TwoVersions>& Versions() {
    static const std::vector<TwoVersions> versions = [] {
        const Mosaic mosaic = TestMosaic(192, 128);
        Mosaic mirrored = mosaic;
        for (uint32_t y = 0; y < mosaic.height; ++y)
            for (uint32_t x = 0; x < mosaic.width; ++x)
                mirrored.samples[size_t(y) * mosaic.width + x] =
                    mosaic.samples[size_t(y) * mosaic.width + (mosaic.width - 2 - (x & ~1u) + (x & 1u))];
        auto cr2 = [](const Mosaic& m, uint32_t iso) {
            Cr2Spec spec = SpecForBody(Cr2Bodies()[1], m);
            spec.iso = iso;
            return FileVersion{WriteCr2(spec).bytes, m.samples, iso};
        };
        auto cr3 = [](const Mosaic& m, uint32_t iso) {
            Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), m);
            spec.iso = iso;
            return FileVersion{WriteCr3Raw(spec).bytes, m.samples, iso};
        };
        std::vector<TwoVersions> all = {{"CR2", cr2(mosaic, 400), cr2(mirrored, 1600)},
                                        {"CR3", cr3(mosaic, 400), cr3(mirrored, 1600)}};
        for (TwoVersions& v : all) {
            const size_t size = std::max(v.old.bytes.size(), v.next.bytes.size()) + kUnreadTail;
            const bool cr3 = v.name == std::string("CR3");
            AppendUnreadTail(v.old.bytes, cr3, size - v.old.bytes.size());
            AppendUnreadTail(v.next.bytes, cr3, size - v.next.bytes.size());
        }
        return all;
    }();
    return versions;
}

// The file mapped shared and writable, each of its pages written once with
// its own bytes: that write moves the file's times, and later writes to the
// pages, already dirty, move nothing stat shows (no size, time or inode).
class SharedMapping {
public:
    explicit SharedMapping(const std::string& path) : mFd(open(path.c_str(), O_RDWR)) {
        struct stat info {};
        if (mFd < 0 || fstat(mFd, &info) != 0 || info.st_size <= 0) return;
        void* map = mmap(nullptr, size_t(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
        if (map == MAP_FAILED) return;
        mBytes = static_cast<volatile uint8_t*>(map);
        mSize = size_t(info.st_size);
        for (size_t at = 0; at < mSize; at += 4096) mBytes[at] = mBytes[at];
    }
    ~SharedMapping() {
        if (mBytes) munmap(const_cast<uint8_t*>(mBytes), mSize);
        if (mFd >= 0) close(mFd);
    }
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;

    bool Mapped() const { return mBytes != nullptr; }
    // Writes bytes over the file (as far as it goes), its first page first:
    // nothing after that page shows before it does.
    void Write(const std::vector<uint8_t>& bytes) const {
        const size_t size = std::min(bytes.size(), mSize), first = std::min<size_t>(4096, size);
        for (size_t i = 0; i < first; ++i) mBytes[i] = bytes[i];
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (size_t i = first; i < size; ++i) mBytes[i] = bytes[i];
    }
    // What stat tells of the file: device, inode, size and both times.
    std::vector<int64_t> Identity() const {
        struct stat info {};
        EXPECT_EQ(fstat(mFd, &info), 0);
        return {int64_t(info.st_dev),         int64_t(info.st_ino),          int64_t(info.st_size),
                int64_t(info.st_mtim.tv_sec), int64_t(info.st_mtim.tv_nsec), int64_t(info.st_ctim.tv_sec),
                int64_t(info.st_ctim.tv_nsec)};
    }

private:
    int mFd;
    volatile uint8_t* mBytes = nullptr;
    size_t mSize = 0;
};

// Whether the load gave exactly this version's samples and ISO speed.
bool LoadedAs(const RawImageContext& c, const FileVersion& v) {
    return c.mCfa && c.mIso == v.iso && CountDifferences(c.mCfa, v.samples.data(), v.samples.size()) == 0;
}

// A file rewritten with another version through a shared mapping, which
// changes neither its size nor its times nor its inode: between two reads
// of loading's copy (the first page read old, the rest new), or just before
// the decode. Only the bytes the copy read, read again, show it: the load
// ends with the truncated-file error and no image, except a CR3 rewritten
// once everything LibRaw reads was read and found unchanged, which converts
// as it was.
TEST(LoadRawImage, AFileRewrittenThroughASharedMapping) {
    enum class When { kBetweenReads, kBeforeDecode };
    const struct {
        const char* name;
        When when;
        StatusCode cr2, cr3;
    } kCases[] = {
        {"between two reads", When::kBetweenReads, kStatusShortRawRead, kStatusShortRawRead},
        {"before the decode", When::kBeforeDecode, kStatusShortRawRead, 0},
    };
    for (const TwoVersions& v : Versions())
        for (const auto& k : kCases) {
            SCOPED_TRACE(::testing::Message() << v.name << ", " << k.name);
            TempFile out(std::string("IMG_0001.") + v.name);
            ASSERT_TRUE(out.Write(v.old.bytes));
            const SharedMapping map(out.Path());
            ASSERT_TRUE(map.Mapped());
            const std::vector<int64_t> identity = map.Identity();
            struct Rewrite {
                const SharedMapping* map;
                const std::vector<uint8_t>* bytes;
                bool done;
            } rewrite{&map, &v.next.bytes, false};
            const auto once = [](void* context, int) {
                auto* r = static_cast<Rewrite*>(context);
                if (!r->done) r->map->Write(*r->bytes);
                r->done = true;
            };
            const FileBytesSeam seam{4096, once, &rewrite};
            if (k.when == When::kBetweenReads) SetFileBytesSeamForTesting(&seam);
            if (k.when == When::kBeforeDecode)
                CallBeforeDecodeInNextLoad([&](const RawImageContext&) { once(&rewrite, -1); });
            RawImageContext c;
            const StatusCode code = Load(out.Path(), c, false, false, true);
            SetFileBytesSeamForTesting(nullptr);
            ASSERT_TRUE(rewrite.done);
            // Only the bytes tell the versions apart: stat shows nothing.
            ASSERT_EQ(map.Identity(), identity) << "the write through the mapping showed in stat";
            EXPECT_EQ(code, v.name == std::string("CR3") ? k.cr3 : k.cr2);
            EXPECT_EQ(c.mFile, nullptr);
            if (code != 0) {
                EXPECT_EQ(c.mCfa, nullptr);
                continue;
            }
            EXPECT_TRUE(LoadedAs(c, v.old));
        }
}

// Another thread rewrites the file through a shared mapping from some read
// of loading's copy on (each read of the load in turn), while loading goes
// on reading: whenever it lands, the load gives exactly one version (its
// samples and ISO speed) or ends with the truncated-file error and no
// image, never parts of both.
TEST(LoadRawImage, AFileRewrittenByAnotherThreadWhileItLoads) {
    for (const TwoVersions& v : Versions()) {
        // The versions differ in the first page, which loading reads first.
        const auto differ = std::mismatch(v.old.bytes.begin(), v.old.bytes.end(), v.next.bytes.begin());
        ASSERT_LT(differ.first - v.old.bytes.begin(), 4096) << v.name;
        for (int startAt = 1;; ++startAt) {
            SCOPED_TRACE(::testing::Message() << v.name << ", from read " << startAt);
            TempFile out(std::string("IMG_0001.") + v.name);
            ASSERT_TRUE(out.Write(v.old.bytes));
            const SharedMapping map(out.Path());
            ASSERT_TRUE(map.Mapped());
            // The writer waits, ready, for the read it starts after; loading
            // goes on once it has started.
            struct Race {
                int startAt;
                int reads = 0;
                std::atomic<bool> go{false}, writing{false}, loaded{false};
            } race{startAt};
            std::thread writer([&] {
                while (!race.go && !race.loaded) {
                }
                if (!race.go) return;
                race.writing = true;
                map.Write(v.next.bytes);
            });
            const FileBytesSeam seam{4096,
                                     [](void* context, int) {
                                         auto* r = static_cast<Race*>(context);
                                         if (++r->reads != r->startAt) return;
                                         r->go = true;
                                         while (!r->writing) {
                                         }
                                     },
                                     &race};
            SetFileBytesSeamForTesting(&seam);
            RawImageContext c;
            const StatusCode code = Load(out.Path(), c, false, false, true);
            SetFileBytesSeamForTesting(nullptr);
            race.loaded = true;
            writer.join();
            EXPECT_EQ(c.mFile, nullptr);
            if (code == kStatusShortRawRead) {
                EXPECT_EQ(c.mCfa, nullptr);
            } else {
                EXPECT_EQ(code, 0);
                EXPECT_TRUE(LoadedAs(c, v.old) || LoadedAs(c, v.next)) << "a picture of neither version";
            }
            // The last run's writer found the load done before its read.
            if (race.reads < startAt) break;
        }
    }
}

TEST(LoadRawImage, TheMetadataStepFillsThePacket) {
    TempFile out("meta.CR2");
    ASSERT_TRUE(out.Write(WriteCr2(SpecForBody(Cr2Bodies()[0], TestMosaic(64, 32))).bytes));
    RawImageContext c;
    ASSERT_EQ(Load(out.Path(), c, true, true, true), 0);
    EXPECT_NE(c.mXmpPacket.find("Canon"), std::string::npos) << c.mXmpPacket;
    EXPECT_NE(c.mXmpPacket.find("Zandrith Quillmark"), std::string::npos);
}

TEST(LoadRawImage, TheDecodeBesideTheMetadataAndTheHookBeforeIt) {
    const Cr2Spec spec = SpecForBody(Cr2Bodies()[3], TestMosaic(96, 64));
    const Cr2File whole = WriteCr2(spec);
    TempFile out("beside.CR2");
    ASSERT_TRUE(out.Write(whole.bytes));
    // The hook sees the settled geometry before any sample is decoded.
    int calls = 0;
    CallBeforeDecodeInNextLoad([&calls](const RawImageContext& c) {
        ++calls;
        EXPECT_EQ(c.mCfa, nullptr);
        EXPECT_EQ(c.mOutputWidth, 96u - 42u - 2u);
        EXPECT_GT(c.mOutputHeight, 0u);
    });
    RawImageContext c;
    ASSERT_EQ(Load(out.Path(), c, false, false, true), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(c.mXmpPacket.find("Canon"), std::string::npos);
    EXPECT_EQ(CountDifferences(c.mCfa, spec.mosaic.samples.data(), spec.mosaic.samples.size()), 0u);
    // It served that load only.
    RawImageContext again;
    ASSERT_EQ(Load(out.Path(), again, false, false, true), 0);
    EXPECT_EQ(calls, 1);

    // A stream cut short: the decode's failure, the packet built beside it.
    std::vector<uint8_t> cut(whole.bytes.begin(), whole.bytes.begin() + long(whole.At("stream.end") - 40));
    TempFile shortFile("beside-cut.CR2");
    ASSERT_TRUE(shortFile.Write(cut));
    RawImageContext s;
    EXPECT_NE(Load(shortFile.Path(), s, false, false, true), 0);
    EXPECT_EQ(s.mFile, nullptr);

    // A load refused before the decode never calls it, and drops it.
    CallBeforeDecodeInNextLoad([&calls](const RawImageContext&) { ++calls; });
    RawImageContext folder;
    EXPECT_EQ(Load("/tmp", folder), kStatusOpenFailed);
    ASSERT_EQ(Load(out.Path(), again, false, false, true), 0);
    EXPECT_EQ(calls, 1);
}

TEST(LoadRawImage, ShiftTo16BitsWithoutNormalising) {
    Cr2Spec spec = SpecForBody(Cr2Bodies()[0], TestMosaic(64, 32, 0));
    spec.bits = 12;
    TempFile out("shift.CR2");
    ASSERT_TRUE(out.Write(WriteCr2(spec).bytes));
    RawImageContext c;
    ASSERT_EQ(Load(out.Path(), c, false, true), 0);
    // The raw IFD carries no bits per sample: a CR2 raw IFD says 14.
    ASSERT_EQ(c.mRawBitsPerSample, 14);
    size_t differ = 0;
    for (size_t i = 0; i < spec.mosaic.samples.size(); ++i)
        differ += c.mCfa[i] != uint16_t(spec.mosaic.samples[i] << 2);
    EXPECT_EQ(differ, 0u);
}

}  // namespace

namespace {

// The header's sensor size is the one loading finds, read without the raw
// data; a file whose header cannot be read gives none.
TEST(RawFileProbeTest, TheSensorSizeLoadingFindsOrNone) {
    const Cr2File cr2 = WriteCr2(SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(640, 480)));
    const Cr3RawFile cr3 = WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128)));
    // A body no supported one is, and another maker's: the load refuses
    // either before its image, so neither claims a frame.
    Cr2Body other = *FindCr2Body("EOS 6D");
    other.modelId = 0x80000999;
    const Cr2File otherBody = WriteCr2(SpecForBody(other, TestMosaic(640, 480)));
    // A visible area the width of the sensor leaves no crop inside it.
    Cr2Spec wide = SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(640, 480));
    const uint16_t whole[4] = {0, 14, 639, 477};
    std::copy(whole, whole + 4, wide.borders);
    const Cr2File noCrop = WriteCr2(wide);
    // A CR3 whose last box is shorter than its own header: LibRaw would
    // walk a tree that does not hold, which the load refuses.
    std::vector<uint8_t> shortBox = cr3.bytes;
    shortBox.insert(shortBox.end(), {0, 0, 0, 4, 'f', 'r', 'e', 'e'});
    std::vector<uint8_t> otherMakeCr3 = cr3.bytes;
    for (size_t at = 0; at + 5 <= otherMakeCr3.size(); ++at)
        if (std::memcmp(otherMakeCr3.data() + at, "Canon", 5) == 0) std::memcpy(otherMakeCr3.data() + at, "Nikon", 5);
    // Another maker's file with a supported body's id.
    std::vector<uint8_t> otherMake = cr2.bytes;
    for (size_t at = 0; at + 5 <= otherMake.size(); ++at)
        if (std::memcmp(otherMake.data() + at, "Canon", 5) == 0) std::memcpy(otherMake.data() + at, "Nikon", 5);
    std::vector<uint8_t> noRawIfd = cr2.bytes;
    std::fill(noRawIfd.begin() + 12, noRawIfd.begin() + 16, uint8_t(0x10));
    // Levels no sensor has: white below black.
    Cr2Spec darkWhite = SpecForBody(*FindCr2Body("EOS 6D"), TestMosaic(640, 480));
    darkWhite.white = 400;
    const Cr2File noLevels = WriteCr2(darkWhite);
    // An "mdat" shorter than its data, its 64-bit size 1000 or half its
    // data: the top level ends inside it, before the tiles and the records
    // of the colour data, which the load then lacks.
    const auto mdatOf = [&](uint64_t size) {
        std::vector<uint8_t> bytes = cr3.bytes;
        const size_t at = cr3.At("jpeg") - 16;
        PutBe32(bytes, at + 8, uint32_t(size >> 32));
        PutBe32(bytes, at + 12, uint32_t(size));
        return bytes;
    };
    const uint64_t mdatData = cr3.bytes.size() - cr3.At("jpeg");
    // Its colour data read, its raw sample running past the "mdat" into a
    // tail that holds no box: tiles past the box tree.
    std::vector<uint8_t> tilesPastTree = cr3.bytes;
    tilesPastTree.resize(tilesPastTree.size() + 65536, 0xa5);
    PutBe32(tilesPastTree, cr3.At("raw.sample"), uint32_t(cr3.At("raw.size") + 4096));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool cr3;
        bool sized;
    };
    const Case cases[] = {
        {"IMG_0001.CR2", cr2.bytes, false, true},
        {"IMG_0002.CR3", cr3.bytes, true, true},
        {"cut.CR2", std::vector<uint8_t>(cr2.bytes.begin(), cr2.bytes.begin() + 64), false, false},
        {"text.CR2", std::vector<uint8_t>(100, 'x'), false, false},
        {"other.CR2", otherBody.bytes, false, false},
        {"nocrop.CR2", noCrop.bytes, false, false},
        {"nikon.CR3", otherMakeCr3, true, false},
        {"shortbox.CR3", shortBox, true, false},
        {"nikon.CR2", otherMake, false, false},
        {"cut.CR3", std::vector<uint8_t>(cr3.bytes.begin(), cr3.bytes.begin() + cr3.bytes.size() / 2), true, false},
        // Its body and frame read, its header naming a raw IFD the walk
        // never meets: damaged, refused by the parse that read them.
        {"noraw.CR2", noRawIfd, false, false},
        // Whole but for the end of its raw data, as a file still being copied.
        {"cutraw.CR2", std::vector<uint8_t>(cr2.bytes.begin(), cr2.bytes.end() - 4096), false, false},
        {"nolevels.CR2", noLevels.bytes, false, false},
        {"mdat1000.CR3", mdatOf(1000), true, false},
        {"halfmdat.CR3", mdatOf(16 + mdatData / 2), true, false},
        {"tilespast.CR3", tilesPastTree, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.name);
        ASSERT_TRUE(file.Write(c.bytes));
        const RawFileProbe probe = ProbeRawFile(wxString::FromUTF8(file.Path()));
        RawImageContext context;
        const StatusCode loaded =
            LoadRawImage(wxString::FromUTF8(file.Path()), context, false, false, false, "", "", false, false, false, "",
                         true, true, false, false, false, false, false, false);
        if (!c.sized) {
            EXPECT_EQ(probe.sensorWidth, 0u);
            EXPECT_EQ(probe.sensorHeight, 0u);
            EXPECT_NE(loaded, 0) << "a file that claims no frame is one the load refuses";
            EXPECT_EQ(context.mCfa, nullptr);
            continue;
        }
        ASSERT_EQ(loaded, 0);
        EXPECT_EQ(probe.cr3, c.cr3);
        EXPECT_EQ(probe.sensorWidth, context.mSensorWidth);
        EXPECT_EQ(probe.sensorHeight, context.mSensorHeight);
        EXPECT_GT(probe.sensorWidth, 0u);
    }
    EXPECT_EQ(ProbeRawFile("/nonexistent/IMG_0003.CR2").sensorWidth, 0u);
}

// The lens correction data the header holds is the load's: a CR2 with the
// record in its makernote, a CR3 with it in its timed metadata, and each
// without.
TEST(RawFileProbeTest, TheLensModelsLoadingFits) {
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Both models, and a distortion model alone.
    const std::string both = ZANDRITH_LENS_RECORD;
    const std::vector<uint8_t> record = read(both);
    const std::vector<uint8_t> warpOnly = read(both.substr(0, both.rfind('/')) + "/rec66-sound.bin");
    ASSERT_FALSE(record.empty()) << both;
    ASSERT_FALSE(warpOnly.empty());
    const auto cr2 = [&](const std::vector<uint8_t>* lens) {
        Cr2Spec spec = SpecForBody(*FindCr2Body("EOS 5DS"), TestMosaic(640, 480));
        if (lens) spec.makernoteExtra.push_back({0x4015, 7, uint32_t(lens->size()), *lens});
        return WriteCr2(spec).bytes;
    };
    const auto cr3 = [&](const std::vector<uint8_t>* lens) {
        Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R5"), TestMosaic(192, 128));
        if (lens) spec.recordExtra.push_back(UndefinedEntry(0x4015, *lens));
        return WriteCr3Raw(spec).bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool warp, vignette;
    };
    const Case cases[] = {
        {"IMG_0001.CR2", cr2(&record), true, true},    {"IMG_0002.CR2", cr2(nullptr), false, false},
        {"IMG_0003.CR3", cr3(&record), true, true},    {"IMG_0004.CR3", cr3(nullptr), false, false},
        {"IMG_0005.CR2", cr2(&warpOnly), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.name);
        ASSERT_TRUE(file.Write(c.bytes));
        const RawFileProbe probe = ProbeRawFile(wxString::FromUTF8(file.Path()));
        RawImageContext context;
        ASSERT_EQ(LoadRawImage(wxString::FromUTF8(file.Path()), context, false, false, false, "", "", false, false,
                               false, "", true, true, false, false, false, false, false, false),
                  0);
        EXPECT_EQ(probe.lensWarp, context.mLensWarpModel != nullptr);
        EXPECT_EQ(probe.lensVignette, context.mLensVignetteModel != nullptr);
        EXPECT_EQ(probe.lensWarp, c.warp);
        EXPECT_EQ(probe.lensVignette, c.vignette);
    }
}

// A flat mosaic of width × height: only the header matters to the probe, and
// flat samples code fast.
Mosaic Flat(uint32_t width, uint32_t height) {
    Mosaic m;
    m.width = width;
    m.height = height;
    m.samples.assign(size_t(width) * height, 2048);
    return m;
}

// The frames of today's bodies, most far past 16 megapixels, are sized as
// they are: 8.5 MP, the EOS 5DS's 8736 × 5856 (51 MP) and the EOS R5's
// 8352 × 5586 (47 MP). The same files with a damaged header are sized as
// unknown.
TEST(RawFileProbeTest, TheFramesOfTodaysBodies) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> write;
        bool cr3;
        uint32_t width, height;
        size_t damagedAt;  // a header byte that, zeroed, leaves no kind the probe reads
    };
    const Case cases[] = {
        {"IMG_0001.CR2", [] { return WriteCr2(SpecForBody(*FindCr2Body("EOS 7D"), Flat(3596, 2360))).bytes; }, false,
         3596, 2360, 2},
        {"IMG_0002.CR2", [] { return WriteCr2(SpecForBody(*FindCr2Body("EOS 5DS"), Flat(8736, 5856))).bytes; }, false,
         8736, 5856, 2},
        {"IMG_0003.CR3", [] { return WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R5"), Flat(8352, 5586))).bytes; },
         true, 8352, 5586, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.name);
        std::vector<uint8_t> bytes = c.write();
        ASSERT_TRUE(file.Write(bytes));
        const RawFileProbe probe = ProbeRawFile(wxString::FromUTF8(file.Path()));
        EXPECT_EQ(probe.cr3, c.cr3);
        EXPECT_EQ(probe.sensorWidth, c.width);
        EXPECT_EQ(probe.sensorHeight, c.height);

        bytes[c.damagedAt] = 0;
        ASSERT_TRUE(file.Write(bytes));
        const RawFileProbe damaged = ProbeRawFile(wxString::FromUTF8(file.Path()));
        EXPECT_EQ(damaged.sensorWidth, 0u);
        EXPECT_EQ(damaged.sensorHeight, 0u);
    }
}

}  // namespace
