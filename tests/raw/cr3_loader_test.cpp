// Loading CR3 files: the "ftyp" recognition, the raw data through LibRaw (the
// real library on the M50 file, whose image data is gone, and a stand-in for
// every way LibRaw can fail), patched copies of the M50 file, and seeded
// mutations through the whole loader.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "core/byte_view_testing.h"
#include "core/lens_models.h"
#include "raw/lens_records.h"
#include "raw/cr3_decode.h"
#include "raw/cr3_decoder_process.h"
#include "raw/cr3_parser.h"
#include "platform/os/thread_runner.h"
#include "raw/raw_loader.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/cr3_writer.h"
#include "tests/fixtures/crx_encoder.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/as_user.h"

namespace {

StatusCode Load(const std::string& path, RawImageContext& c, bool metadata = false, bool keepMakernote = false,
                bool normalise = true) {
    return LoadRawImage(path, c, metadata, keepMakernote, true, "", "", true, true, false, "", normalise, false, false,
                        false, false, false, false, false);
}

const std::string kM50 = std::string(ZANDRITH_TESTDATA_DIR) + "/metadata-only-EOS-M50.CR3";

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- A stand-in for LibRaw ------------------------------------------------------

// What the stand-in does on this thread, and what it saw.
struct FakeLibRaw {
    bool initFails = false;
    int openResult = 0;
    int unpackResult = 0;
    bool reportDataError = false;
    // errno as a failed allocation leaves it, where open, unpack or the
    // data error report fails.
    int failureErrno = 0;
    bool nullImage = false;
    uint16_t width = 64, height = 48;
    uint32_t pitch = 128;
    std::vector<uint16_t> image;

    int inits = 0, closes = 0;
    size_t openedSize = 0;  // of the buffer LibRaw was given
    data_callback onDataError = nullptr;
    void* dataErrorContext = nullptr;
};
thread_local FakeLibRaw* tFake = nullptr;

libraw_data_t* FakeInit(unsigned int) {
    if (tFake->initFails) return nullptr;
    ++tFake->inits;
    return static_cast<libraw_data_t*>(std::calloc(1, sizeof(libraw_data_t)));
}
void FakeSetMemoryError(libraw_data_t*, memory_callback, void*) {}
void FakeSetExifParser(libraw_data_t*, exif_parser_callback, void*) {}
void FakeSetDataError(libraw_data_t*, data_callback f, void* d) {
    tFake->onDataError = f;
    tFake->dataErrorContext = d;
}
void FakeSetProgress(libraw_data_t*, progress_callback, void*) {}
int FakeOpen(libraw_data_t*, void*, size_t size) {
    tFake->openedSize = size;
    if (tFake->openResult != 0 && tFake->failureErrno) errno = tFake->failureErrno;
    return tFake->openResult;
}
int FakeUnpack(libraw_data_t* raw) {
    FakeLibRaw& f = *tFake;
    if ((f.reportDataError || f.unpackResult != 0) && f.failureErrno) errno = f.failureErrno;
    if (f.reportDataError && f.onDataError) f.onDataError(f.dataErrorContext, "IMG.CR3", 11466);
    // What LibRaw does after a report leaves errno as it likes.
    if (f.reportDataError) errno = 0;
    raw->sizes.raw_width = f.width;
    raw->sizes.raw_height = f.height;
    raw->sizes.raw_pitch = f.pitch;
    f.image.resize(size_t(f.pitch / 2) * f.height + 64);
    for (size_t i = 0; i < f.image.size(); ++i) f.image[i] = uint16_t(i * 2654435761u >> 16);
    raw->rawdata.raw_image = f.nullImage ? nullptr : f.image.data();
    return f.unpackResult;
}
void FakeClose(libraw_data_t* raw) {
    ++tFake->closes;
    std::free(raw);
}
constexpr LibRawCalls kFakeCalls = {FakeInit,        FakeSetMemoryError, FakeSetExifParser, FakeSetDataError,
                                    FakeSetProgress, FakeOpen,           FakeUnpack,        FakeClose};

// Puts the stand-in in LibRaw's place for the life of the object.
class FakeLibRawScope {
public:
    explicit FakeLibRawScope(FakeLibRaw& fake) {
        tFake = &fake;
        UseLibRawCallsForTesting(&kFakeCalls);
    }
    ~FakeLibRawScope() {
        UseLibRawCallsForTesting(nullptr);
        tFake = nullptr;
    }
};

// The real LibRaw with its results and its data-error reports noted.
struct LibRawSpy {
    int inits = 0, closes = 0;
    int openResult = -1, unpackResult = -1;
    int dataErrors = 0;
    data_callback inner = nullptr;
    void* innerData = nullptr;
};
thread_local LibRawSpy* tSpy = nullptr;

libraw_data_t* SpyInit(unsigned int flags) {
    libraw_data_t* raw = libraw_init(flags);
    tSpy->inits += raw != nullptr;
    return raw;
}
void SpyOnDataError(void* data, const char* file, const int offset) {
    ++tSpy->dataErrors;
    if (tSpy->inner) tSpy->inner(tSpy->innerData, file, offset);
}
void SpySetDataError(libraw_data_t* raw, data_callback f, void* d) {
    tSpy->inner = f;
    tSpy->innerData = d;
    libraw_set_dataerror_handler(raw, SpyOnDataError, nullptr);
}
int SpyOpen(libraw_data_t* raw, void* buffer, size_t size) {
    return tSpy->openResult = libraw_open_buffer(raw, buffer, size);
}
int SpyUnpack(libraw_data_t* raw) { return tSpy->unpackResult = libraw_unpack(raw); }
void SpyClose(libraw_data_t* raw) {
    ++tSpy->closes;
    libraw_close(raw);
}
constexpr LibRawCalls kSpyCalls = {SpyInit,
                                   libraw_set_memerror_handler,
                                   libraw_set_exifparser_handler,
                                   SpySetDataError,
                                   libraw_set_progress_handler,
                                   SpyOpen,
                                   SpyUnpack,
                                   SpyClose};

// ---- Recognition and the decode through the stand-in ----------------------------------

TEST(LoadCr3, FtypRecognition) {
    const std::vector<uint8_t> good = WriteCr3File(Cr3Spec{});
    auto withFtyp = [&](std::vector<uint8_t> ftyp) {
        std::vector<uint8_t> file = ftyp;
        file.insert(file.end(), good.begin() + 24, good.end());
        return file;
    };
    std::vector<uint8_t> wide = {0,   0,   0,   1,   'f', 't', 'y', 'p', 0,   0,   0,   0,   0,   0,   0,   32,
                                 'c', 'r', 'x', ' ', 0,   0,   0,   1,   'c', 'r', 'x', ' ', 'i', 's', 'o', 'm'};
    std::vector<uint8_t> noIsom(good.begin(), good.begin() + 24);
    std::memcpy(noIsom.data() + 20, "mp41", 4);
    std::vector<uint8_t> otherMajor(good.begin(), good.begin() + 24);
    std::memcpy(otherMajor.data() + 8, "isom", 4);
    std::vector<uint8_t> pastTheEnd(good.begin(), good.begin() + 24);
    PutBe32(pastTheEnd, 0, 0x7fffffff);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        StatusCode expected;
        bool cr3;
    };
    const std::vector<Case> cases = {
        {"crx and isom", good, 0, true},
        // Recognised; its offsets, written for the shorter box, then miss the
        // colour data and the raw data's headers by 8 bytes: no levels.
        {"a 64-bit ftyp with both brands in the first 32 bytes", withFtyp(wide), kStatusUnsupportedModel, true},
        {"crx without isom", withFtyp(noIsom), kStatusUnsupportedModel, false},
        {"another major brand", withFtyp(otherMajor), kStatusUnsupportedModel, false},
        // The file ends before the box does: cut short.
        {"an ftyp box past the end of the file", withFtyp(pastTheEnd), kStatusShortRawRead, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempFile out("IMG_0001.CR3");
        ASSERT_TRUE(out.Write(k.bytes));
        FakeLibRaw fake;
        FakeLibRawScope scope(fake);
        RawImageContext c;
        EXPECT_EQ(Load(out.Path(), c), k.expected);
        EXPECT_EQ(c.mIsCr3, k.cr3);
        EXPECT_EQ(c.mFile, nullptr);
        EXPECT_EQ(fake.inits, fake.closes);
    }
}

// Each way LibRaw fails ends the job with no image: with the memory error
// where an allocation failed inside it (its handle not made; a
// std::bad_alloc it turns into an I/O or data error; its CRX decoder's
// malloc returning null, reported as damaged data), else with its own code.
TEST(LoadCr3, EveryLibRawFailureCopiesNothing) {
    struct Case {
        const char* name;
        std::function<void(FakeLibRaw&)> arrange;
        StatusCode expected;
    };
    const std::vector<Case> cases = {
        {"init returns null", [](FakeLibRaw& f) { f.initFails = true; }, kStatusOutOfMemory},
        {"open fails", [](FakeLibRaw& f) { f.openResult = LIBRAW_FILE_UNSUPPORTED; }, kStatusLibRawFailed},
        {"open fails where an allocation failed",
         [](FakeLibRaw& f) {
             f.openResult = LIBRAW_IO_ERROR;
             f.failureErrno = ENOMEM;
         },
         kStatusOutOfMemory},
        {"open fails for want of memory", [](FakeLibRaw& f) { f.openResult = LIBRAW_UNSUFFICIENT_MEMORY; },
         kStatusOutOfMemory},
        {"unpack fails", [](FakeLibRaw& f) { f.unpackResult = LIBRAW_DATA_ERROR; }, kStatusLibRawFailed},
        {"unpack fails where an allocation failed",
         [](FakeLibRaw& f) {
             f.unpackResult = LIBRAW_IO_ERROR;
             f.failureErrno = ENOMEM;
         },
         kStatusOutOfMemory},
        {"a data error is reported", [](FakeLibRaw& f) { f.reportDataError = true; }, kStatusLibRawFailed},
        {"a data error is reported where an allocation failed",
         [](FakeLibRaw& f) {
             f.reportDataError = true;
             f.failureErrno = ENOMEM;
         },
         kStatusOutOfMemory},
        {"a data error is reported after another failure",
         [](FakeLibRaw& f) {
             f.reportDataError = true;
             f.failureErrno = EINVAL;
         },
         kStatusLibRawFailed},
        {"the raw image is null", [](FakeLibRaw& f) { f.nullImage = true; }, kStatusLibRawFailed},
        {"the pitch is not twice the width", [](FakeLibRaw& f) { f.pitch = 192; }, kStatusLibRawFailed},
        {"the height differs", [](FakeLibRaw& f) { f.height = 50; }, kStatusLibRawFailed},
        {"the width differs",
         [](FakeLibRaw& f) {
             f.width = 72;
             f.pitch = 144;
         },
         kStatusLibRawFailed},
    };
    TempFile out("IMG_0001.CR3");
    ASSERT_TRUE(out.Write(WriteCr3File(Cr3Spec{})));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeLibRaw fake;
        k.arrange(fake);
        FakeLibRawScope scope(fake);
        RawImageContext c;
        EXPECT_EQ(Load(out.Path(), c, false, false, false), k.expected);
        EXPECT_EQ(c.mLastError, k.expected);
        EXPECT_EQ(c.mCfa, nullptr);
        EXPECT_EQ(c.mFile, nullptr);
        EXPECT_EQ(fake.inits, fake.closes);
    }

    // With everything in order the mosaic is LibRaw's, sample for sample, and
    // LibRaw was given the whole file's bytes.
    FakeLibRaw fake;
    FakeLibRawScope scope(fake);
    RawImageContext c;
    ASSERT_EQ(Load(out.Path(), c, false, false, false), 0);
    EXPECT_EQ(fake.openedSize, WriteCr3File(Cr3Spec{}).size());
    EXPECT_EQ(fake.inits, 1);
    EXPECT_EQ(fake.closes, 1);
    ASSERT_NE(c.mCfa, nullptr);
    EXPECT_EQ(c.mCfaStep, 128);
    EXPECT_EQ(std::memcmp(c.mCfa, fake.image.data(), 64 * 48 * 2), 0);

    // Normalised with the record's levels (black 512, white 15000).
    RawImageContext n;
    ASSERT_EQ(Load(out.Path(), n), 0);
    EXPECT_EQ(n.mBlackLevels[0], 0);
    EXPECT_EQ(n.mWhiteLevels[3], 65535);
    const uint16_t s = fake.image[100];
    const float f = float(65535.0 / (15000 - 512));
    const float v = float(s > 512 ? s - 512 : 0) * f;
    EXPECT_EQ(n.mCfa[100], uint16_t(v + 0.5f > 65535.0f ? 65535.0f : v + 0.5f));
}

// LibRaw's handle, made impossible by a limit of the address space at what
// is in use, its free blocks of a page or more taken first: the memory
// error, not LibRaw's failure (the other ways an allocation fails inside
// LibRaw are the stand-in's rows above).
libraw_data_t* InitUnderLimit(unsigned int flags) {
    rlimit before{};
    getrlimit(RLIMIT_AS, &before);
    // The list first: made under the limit it could fail, leaving the limit.
    std::vector<void*> taken;
    taken.reserve(1 << 20);
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    const rlimit tight{rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)), before.rlim_max};
    if (setrlimit(RLIMIT_AS, &tight) != 0) return nullptr;
    for (void* block; taken.size() < taken.capacity() && (block = std::malloc(4096)) != nullptr;)
        taken.push_back(block);
    libraw_data_t* raw = libraw_init(flags);
    for (void* block : taken) std::free(block);
    setrlimit(RLIMIT_AS, &before);
    return raw;
}
constexpr LibRawCalls kInitUnderLimitCalls = {InitUnderLimit,
                                              libraw_set_memerror_handler,
                                              libraw_set_exifparser_handler,
                                              libraw_set_dataerror_handler,
                                              libraw_set_progress_handler,
                                              libraw_open_buffer,
                                              libraw_unpack,
                                              libraw_close};

TEST(LoadCr3, LibRawWithoutMemoryEndsWithTheMemoryError) {
#if defined(ZANDRITH_SANITIZED)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any such limit";
#endif
    TempFile out("IMG_0001.CR3");
    ASSERT_TRUE(out.Write(WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128))).bytes));
    // Memory another thread gives back while the limit holds (the metadata
    // built beside the decode, a thread ending) would reach LibRaw: the load
    // runs on this thread alone, and no thread ends meanwhile.
    SetKeptThreadIdleLifeForTesting(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SetKeptThreadIdleLifeForTesting(600'000);
    SetRunOnThreadsStartLimitForTesting(0);
    UseLibRawCallsForTesting(&kInitUnderLimitCalls);
    RawImageContext c;
    const StatusCode result = Load(out.Path(), c, false, false, false);
    UseLibRawCallsForTesting(nullptr);
    SetRunOnThreadsStartLimitForTesting(-1);
    SetKeptThreadIdleLifeForTesting(20);
    EXPECT_EQ(result, kStatusOutOfMemory);
    EXPECT_EQ(c.mCfa, nullptr);
}

// A file of a supported body through the whole loader with random damage:
// every result is a status with the file closed, and a success has LibRaw's
// mosaic of the makernote's size.
TEST(LoadCr3, SeededMutationsThroughTheLoader) {
    const std::vector<uint8_t> base = WriteCr3File(Cr3Spec{});
    std::mt19937 rng(0xc3);
    TempFile out("IMG_0001.CR3");
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes = base;
        for (int e = 1 + int(rng() % 6); e > 0; --e) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 3) {
                case 0: bytes[at] = uint8_t(rng()); break;
                case 1: bytes[at] ^= uint8_t(1u << (rng() % 8)); break;
                default: bytes.resize(at + 1); break;
            }
        }
        ASSERT_TRUE(out.Write(bytes));
        FakeLibRaw fake;
        FakeLibRawScope scope(fake);
        RawImageContext c;
        const StatusCode code = Load(out.Path(), c, false, true);
        ASSERT_EQ(c.mFile, nullptr);
        ASSERT_EQ(fake.inits, fake.closes);
        if (code == 0) {
            ASSERT_NE(c.mCfa, nullptr);
            ASSERT_EQ(c.mSensorWidth, 64u);
            ASSERT_EQ(c.mSensorHeight, 48u);
        }
    }
}

// ---- The real EOS M50 file -------------------------------------------------------------

// The M50 with the raw track's sample size ("stsz" of the third track) cut
// to what the file holds of it.
std::vector<uint8_t> M50WithSampleInTheFile(std::vector<uint8_t> bytes) {
    const size_t sampleSize = 10505 + 12, sample = 11466;
    EXPECT_EQ(LoadBigEndian32(bytes.data() + sampleSize), 32328960u);
    PutBe32(bytes, sampleSize, uint32_t(bytes.size() - sample));
    return bytes;
}

TEST(LoadCr3, TheM50ParsesFullyAndItsMissingDataIsRefused) {
    if (!std::ifstream(kM50)) GTEST_SKIP() << "no real CR3 file here";
    LibRawSpy spy;
    tSpy = &spy;
    UseLibRawCallsForTesting(&kSpyCalls);
    RawImageContext c;
    const StatusCode result = Load(kM50, c, false, true);
    UseLibRawCallsForTesting(nullptr);
    tSpy = nullptr;
    // Its raw sample runs past the end of the file, as in a file cut short:
    // refused before LibRaw, which would unpack it with success and only
    // report a data error.
    EXPECT_EQ(result, kStatusShortRawRead);
    EXPECT_EQ(c.mLastError, kStatusShortRawRead);
    EXPECT_EQ(c.mFile, nullptr);
    EXPECT_EQ(c.mCfa, nullptr);
    EXPECT_EQ(spy.inits, 0);
    EXPECT_EQ(c.mRawDataLength, 32328960u);
    EXPECT_EQ(c.mCrxHeaderOffset, 10315u + 8);
    EXPECT_EQ(c.mCrxHeaderSize, 52u);

    EXPECT_TRUE(c.mIsCr3);
    EXPECT_EQ(c.mCompression, 39321);
    EXPECT_EQ(c.mRawDataOffset, 11466u);
    EXPECT_STREQ(c.mCameraMake, "Canon");
    EXPECT_STREQ(c.mCameraModel, "Canon EOS M50");
    EXPECT_STREQ(c.mCameraName, "EOS M50");
    EXPECT_EQ(c.mCanonModelId, 0x412u);
    EXPECT_EQ(c.mCfaPattern, 0x94949494u);
    EXPECT_EQ(c.mIso, 12800u);
    for (const char* date : {c.mDateTimeOriginal, c.mDateTimeDigitized, c.mDateTimeModified})
        EXPECT_STREQ(date, "2018:02:21 12:08:56");
    EXPECT_EQ(c.mCmt1Offset, 296u);
    EXPECT_EQ(c.mCmt1Size, 392u);
    EXPECT_EQ(c.mCmt2Offset, 688u);
    EXPECT_EQ(c.mCmt2Size, 1064u);
    EXPECT_EQ(c.mCmt4Offset, 6928u);
    EXPECT_EQ(c.mCmt4Size, 1816u);

    // The makernote copy is CMT3's payload from its byte 8.
    const std::vector<uint8_t> file = ReadAll(kM50);
    EXPECT_EQ(c.mMakernoteOffset, 8u);
    ASSERT_EQ(c.mMakernoteLength, 5160u);
    ASSERT_NE(c.mMakernote, nullptr);
    EXPECT_EQ(std::memcmp(c.mMakernote, file.data() + 1752 + 8, 5160), 0);
    EXPECT_EQ(c.mMakernoteByteOrder, 0x4949);

    EXPECT_EQ(c.mSensorWidth, 6288u);
    EXPECT_EQ(c.mSensorHeight, 4056u);
    EXPECT_EQ(c.mCropTop, 42u);
    EXPECT_EQ(c.mCropLeft, 266u);
    EXPECT_EQ(c.mCropBottom, 4054u);
    EXPECT_EQ(c.mCropRight, 6286u);
    EXPECT_EQ(c.mDefaultCropLeft, 10u);
    EXPECT_EQ(c.mDefaultCropTop, 6u);
    EXPECT_EQ(c.mDefaultCropWidth, 6000u);
    EXPECT_EQ(c.mDefaultCropHeight, 4000u);
    for (uint32_t v : c.mAspectCrop) EXPECT_EQ(v, 0u);
    EXPECT_EQ(c.mPictureStyle, 0);
    EXPECT_EQ(c.mLensScale, 1.0f);

    const float asShot[3] = {1.078125f, 1.0f, 1.7470703125f};
    const float second[3] = {1.5126953125f, 1.0f, 1.28515625f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.mAsShotWhiteBalance[i], asShot[i]);
        EXPECT_EQ(c.mWhiteBalance2[i], second[i]);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.mBlackLevels[i], 2047);
        EXPECT_EQ(c.mWhiteLevels[i], 14338);
    }
    EXPECT_EQ(c.mRawBitsPerSample, 14);

    // Its one lens record (632 bytes, in the seventh record) holds no table
    // the fits can use; see the patched copy below.
    EXPECT_EQ(c.mLensWarpModel, nullptr);
    EXPECT_EQ(c.mLensVignetteModel, nullptr);
}

// Its metadata built from its blocks, once its raw sample is made to fit
// the file: the pass over the raw data then finds it damaged.
TEST(LoadCr3, TheM50WithItsMetadata) {
    if (!std::ifstream(kM50)) GTEST_SKIP() << "no real CR3 file here";
    TempFile out("IMG_0001.CR3");
    ASSERT_TRUE(out.Write(M50WithSampleInTheFile(ReadAll(kM50))));
    RawImageContext c;
    EXPECT_EQ(Load(out.Path(), c, true), kStatusCrxDataDamaged);
    EXPECT_NE(c.mXmpPacket.find("Canon EOS M50"), std::string::npos) << c.mXmpPacket;
    EXPECT_EQ(c.mFile, nullptr);
}

TEST(LoadCr3, PatchedCopiesOfTheM50) {
    if (!std::ifstream(kM50)) GTEST_SKIP() << "no real CR3 file here";
    const std::vector<uint8_t> original = ReadAll(kM50);
    // CMT3's payload starts at 1752; its directory at 1760. The model id is
    // the value of entry 7 (tag 0x10); the sensor width element 1 of tag
    // 0xe0's data at payload offset 3706.
    const size_t modelId = 1760 + 2 + 12 * 7 + 8, sensorWidth = 1752 + 3706 + 2;
    ASSERT_EQ(original[modelId] | original[modelId + 1] << 8, 0x412);
    ASSERT_EQ(original[sensorWidth] | original[sensorWidth + 1] << 8, 6288);

    {
        std::vector<uint8_t> bytes = original;
        PutLe32(bytes, modelId, 0x80000001);
        TempFile out("IMG_0001.CR3");
        ASSERT_TRUE(out.Write(bytes));
        FakeLibRaw fake;
        FakeLibRawScope scope(fake);
        RawImageContext c;
        EXPECT_EQ(Load(out.Path(), c), kStatusUnsupportedModel);
        EXPECT_EQ(c.mCanonModelId, 0x80000001u);
        EXPECT_EQ(fake.inits, 0);
        EXPECT_EQ(c.mFile, nullptr);
    }
    {
        std::vector<uint8_t> bytes = M50WithSampleInTheFile(original);
        bytes[sensorWidth] = 6280 & 0xff;
        bytes[sensorWidth + 1] = 6280 >> 8;
        TempFile out("IMG_0001.CR3");
        ASSERT_TRUE(out.Write(bytes));
        RawImageContext c;
        EXPECT_EQ(Load(out.Path(), c), kStatusCrxDataDamaged);
        EXPECT_EQ(c.mSensorWidth, 6280u);
        EXPECT_EQ(c.mCfa, nullptr);
        EXPECT_EQ(c.mFile, nullptr);

        // The compression header's width disagrees with the makernote's: no
        // LibRaw is asked, not even one that would unpack without complaint.
        FakeLibRaw fake;
        fake.width = 6288;
        fake.height = 4056;
        fake.pitch = 2 * 6288;
        FakeLibRawScope scope(fake);
        RawImageContext d;
        EXPECT_EQ(Load(out.Path(), d), kStatusCrxDataDamaged);
        EXPECT_EQ(d.mCfa, nullptr);
        EXPECT_EQ(fake.inits, 0);
    }
    {
        // The seventh record's lens record (makernote block at 51030, tag
        // 0x4015 at 46 from it) given vignetting tables: the models loading
        // fits equal those of that record read on its own for this body.
        std::vector<uint8_t> bytes = M50WithSampleInTheFile(original);
        const size_t record = 51030 + 46;
        ASSERT_EQ(bytes[record + 2] | bytes[record + 3] << 8, 632);  // the record's own length
        const uint16_t values[6] = {1000, 990, 960, 910, 840, 750};
        for (int i = 0; i < 6; ++i) {
            bytes[record + 30 + 2 * i] = uint8_t(values[i]);
            bytes[record + 30 + 2 * i + 1] = uint8_t(values[i] >> 8);
            bytes[record + 42 + 2 * i] = uint8_t((i + 1) * 500);
            bytes[record + 42 + 2 * i + 1] = uint8_t((i + 1) * 500 >> 8);
        }
        TempFile out("IMG_0001.CR3");
        ASSERT_TRUE(out.Write(bytes));
        RawImageContext c;
        EXPECT_EQ(Load(out.Path(), c), kStatusCrxDataDamaged);
        ASSERT_NE(c.mLensVignetteModel, nullptr);

        RawImageContext own;
        HandleLensCorrectionTag(
            ByteView(bytes.data(), bytes.size()).From(51030), 7, 632, 46, 0x4949,
            LensRecordTarget{0x412, c.mSensorWidth, c.mSensorHeight, c.mCropLeft, c.mCropTop, &own.mLensWarpModel,
                             &own.mLensVignetteModel, &own.mLensScale, c.mCropRight, c.mCropBottom});
        ASSERT_NE(own.mLensVignetteModel, nullptr);
        EXPECT_EQ(std::memcmp(c.mLensVignetteModel, own.mLensVignetteModel, sizeof(LensVignetteModel)), 0);
        EXPECT_EQ(c.mLensWarpModel, nullptr);
    }
}

// Each load has a LibRaw handle of its own: two workers decode a complete
// CR3 at once, to the same mosaic.
TEST(LoadCr3, TwoWorkersDecodeAtOnce) {
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(480, 320));
    spec.crx.tileWidth = 240;
    TempFile out("IMG_0001.CR3");
    ASSERT_TRUE(out.Write(WriteCr3Raw(spec).bytes));
    StatusCode results[2] = {-1, -1};
    RawImageContext contexts[2];
    auto load = [&](int i) { results[i] = Load(out.Path(), contexts[i], false, false, false); };
    std::thread a(load, 0), b(load, 1);
    a.join();
    b.join();
    ASSERT_EQ(results[0], 0);
    ASSERT_EQ(results[1], 0);
    for (const RawImageContext& c : contexts) {
        ASSERT_NE(c.mCfa, nullptr);
        ASSERT_EQ(c.mCfaStep, 2 * 480u);
        for (uint32_t y = 0; y < 320; ++y)
            ASSERT_EQ(std::memcmp(c.mCfa + size_t(y) * 480, spec.mosaic.samples.data() + size_t(y) * 480, 2 * 480), 0)
                << y;
    }
}

// A job canceled while LibRaw decodes stops LibRaw's process: loading ends
// with the cancel's code and no note (the job's line is "Canceled."), keeps
// no image, and leaves no process behind.
TEST(LoadCr3, ACanceledJobStopsTheDecode) {
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), CrxTestMosaic(2400, 1600, 14, 'f'));
    spec.crx.tileWidth = 1200;
    TempFile out("IMG_0001.CR3");
    ASSERT_TRUE(out.Write(WriteCr3Raw(spec).bytes));
    const std::atomic<bool> canceled{false};
    RawImageContext c;
    c.mContinue = &canceled;
    EXPECT_EQ(Load(out.Path(), c), kStatusCanceled);
    EXPECT_EQ(c.mCfa, nullptr);
    EXPECT_EQ(c.mLogNotes, std::vector<std::string>{});
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

std::atomic<bool> gDecoderStarted{false};

// After the colour data's record, one of 256 bytes and one of 0xffffff00,
// which would take LibRaw's walk back to the first of them for ever (a
// fuzzer's find): refused before the decoder starts, with a note that
// names the record and says the cause, where LibRaw would have decoded
// until its time limit.
TEST(LoadCr3, ARecordLibRawWouldWalkRoundIsRefusedBeforeTheDecode) {
    Cr3RawFile file = WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128)));
    const uint64_t first = file.bytes.size();
    std::vector<uint8_t> records(256 + 12, 0);
    PutLe32(records, 0, 256);
    PutLe32(records, 256, 0xffffff00);
    AppendCtmdRecords(file, records);
    TempFile out("IMG_0001.CR3");
    ASSERT_TRUE(out.Write(file.bytes));
    gDecoderStarted.store(false);
    WatchCr3DecoderStepsForTesting([](const char* what, pid_t) {
        if (std::string(what) == "answer-pipe") gDecoderStarted.store(true);
    });
    LimitCr3DecoderTimeForTesting(5000);
    RawImageContext c;
    EXPECT_EQ(Load(out.Path(), c), kStatusLibRawFailed);
    LimitCr3DecoderTimeForTesting(0);
    WatchCr3DecoderStepsForTesting(nullptr);
    EXPECT_FALSE(gDecoderStarted.load()) << "the decoder was started";
    EXPECT_EQ(c.mCfa, nullptr);
    EXPECT_EQ(c.mLogNotes,
              std::vector<std::string>{"the CR3's timed-metadata record at byte " + std::to_string(first + 256) +
                                       " gives a size of 4294967040 bytes, which would take the raw "
                                       "library (LibRaw 0.20) back to byte " +
                                       std::to_string(first) + ", round its records for ever"});
    EXPECT_TRUE(c.mCauseNoted);
}

// The file cut while LibRaw decodes it, or before LibRaw opens it, or
// before the decode: LibRaw reads loading's copy, whole, and decodes the
// file as it was. A file cut while that copy is read is refused. Never an
// exception out of the reader or a crash.
thread_local std::string tCutPath;
thread_local off_t tCutTo = 0;
int CutThenOpen(libraw_data_t* raw, void* buffer, size_t size) {
    if (truncate(tCutPath.c_str(), tCutTo) != 0) return LIBRAW_IO_ERROR;
    return libraw_open_buffer(raw, buffer, size);
}
int CutThenUnpack(libraw_data_t* raw) {
    if (truncate(tCutPath.c_str(), tCutTo) != 0) return LIBRAW_IO_ERROR;
    return libraw_unpack(raw);
}
void CutBetweenReads(void*, int) { truncate(tCutPath.c_str(), tCutTo); }
constexpr LibRawCalls kCutBeforeOpen = {libraw_init,
                                        libraw_set_memerror_handler,
                                        libraw_set_exifparser_handler,
                                        libraw_set_dataerror_handler,
                                        libraw_set_progress_handler,
                                        CutThenOpen,
                                        libraw_unpack,
                                        libraw_close};
constexpr LibRawCalls kCutBeforeUnpack = {libraw_init,
                                          libraw_set_memerror_handler,
                                          libraw_set_exifparser_handler,
                                          libraw_set_dataerror_handler,
                                          libraw_set_progress_handler,
                                          libraw_open_buffer,
                                          CutThenUnpack,
                                          libraw_close};

TEST(LoadCr3, AFileCutWhileItLoads) {
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(480, 320));
    spec.crx.tileWidth = 240;
    const Cr3RawFile whole = WriteCr3Raw(spec);
    enum class When { kBetweenReads, kBeforeDecode, kBeforeOpen, kBeforeUnpack };
    struct Case {
        const char* name;
        When when;
        size_t cutTo;
        StatusCode expected;
    };
    const Case cases[] = {
        {"between two reads of loading's copy", When::kBetweenReads, whole.At("raw.data") + 100, kStatusShortRawRead},
        {"before the decode, at the raw data's headers", When::kBeforeDecode, whole.At("raw") + 8, 0},
        {"before LibRaw's open, inside the raw data", When::kBeforeOpen, whole.At("raw.data") + 100, 0},
        {"before LibRaw's unpack, to nothing", When::kBeforeUnpack, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempFile out("IMG_0001.CR3");
        ASSERT_TRUE(out.Write(whole.bytes));
        tCutPath = out.Path();
        tCutTo = off_t(k.cutTo);
        const FileBytesSeam seam{4096, CutBetweenReads, nullptr};
        if (k.when == When::kBetweenReads) SetFileBytesSeamForTesting(&seam);
        if (k.when == When::kBeforeDecode)
            CallBeforeDecodeInNextLoad([](const RawImageContext&) { truncate(tCutPath.c_str(), tCutTo); });
        if (k.when == When::kBeforeOpen) UseLibRawCallsForTesting(&kCutBeforeOpen);
        if (k.when == When::kBeforeUnpack) UseLibRawCallsForTesting(&kCutBeforeUnpack);
        RawImageContext c;
        const StatusCode code = Load(out.Path(), c, false, false, false);
        UseLibRawCallsForTesting(nullptr);
        SetFileBytesSeamForTesting(nullptr);
        EXPECT_EQ(code, k.expected);
        EXPECT_EQ(c.mFile, nullptr);
        if (k.expected != 0) {
            EXPECT_EQ(c.mCfa, nullptr);
            continue;
        }
        ASSERT_NE(c.mCfa, nullptr);
        for (uint32_t y = 0; y < 320; ++y)
            ASSERT_EQ(std::memcmp(c.mCfa + size_t(y) * 480, spec.mosaic.samples.data() + size_t(y) * 480, 2 * 480), 0)
                << y;
    }
}

// What the decoder could not be started for, in a child: the user's limit
// on processes reached, or every descriptor taken (the next fails with
// EMFILE), or neither.
enum class Short { kProcess, kDescriptor, kNothing };

void MakeShortOf(Short what) {
    if (what == Short::kProcess) {
        // As many processes as this user runs already, or fewer: none more.
        const rlimit none{1, 1};
        ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
    } else if (what == Short::kDescriptor) {
        const rlimit few{64, 64};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
        while (dup(STDERR_FILENO) >= 0) {
        }
        ASSERT_EQ(errno, EMFILE);
    }
}

// A decoder that cannot be started for want of a process (EAGAIN: the
// user's limit on processes) or of a descriptor for the file's bytes
// (EMFILE) leaves the file short of resources, so that the worker tries it
// again alone, and its note names what was wanting; one that cannot be
// started for another reason (no program where it is looked for) is short
// of nothing. Made short just before the decode, after the file is open and
// read; as the unprivileged user, whom a limit on processes binds.
TEST(LoadCr3, ADecoderThatCannotStart) {
    TempFile out("IMG_0001.CR3");
    ASSERT_TRUE(out.Write(WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128))).bytes));
    GiveFolderToUnprivilegedUser(out.Path().substr(0, out.Path().rfind('/')));
    const std::string started = "the raw library's process could not be started (";
    struct Case {
        const char* name;
        Short what;
        const char* program;  // null: the decoder beside this program
        std::string noteEnd;
        bool shortOfResources;
    };
    const Case cases[] = {
        {"no process left", Short::kProcess, nullptr,
         "/zandrith-cr3-decoder: the limit on the number of processes was reached)", true},
        {"no descriptor left", Short::kDescriptor, nullptr, "memory file: Too many open files)", true},
        {"no program there", Short::kNothing, "/nonexistent/zandrith-cr3-decoder",
         "/nonexistent/zandrith-cr3-decoder: No such file or directory)", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(AsUnprivilegedUser([&] {
#if defined(ZANDRITH_SANITIZED)
            // The sanitizer checks an object's dynamic type through a pipe
            // the first time it meets the type: the same load once before,
            // with descriptors to spare, leaves it none to meet.
            RawImageContext before;
            Load(out.Path(), before);
#endif
            UseCr3DecoderProgramForTesting(k.program);
            CallBeforeDecodeInNextLoad([&](const RawImageContext&) { MakeShortOf(k.what); });
            RawImageContext c;
            EXPECT_EQ(Load(out.Path(), c), kStatusLibRawFailed);
            EXPECT_EQ(c.mCfa, nullptr);
            ASSERT_EQ(c.mLogNotes.size(), 1u);
            const std::string& note = c.mLogNotes[0];
            EXPECT_EQ(note.rfind(started, 0), 0u) << note;
            EXPECT_TRUE(note.size() >= k.noteEnd.size() &&
                        note.compare(note.size() - k.noteEnd.size(), k.noteEnd.size(), k.noteEnd) == 0)
                << note;
            EXPECT_EQ(c.mShortOfResources, k.shortOfResources);
        }));
    }
}

}  // namespace
