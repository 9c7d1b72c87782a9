// The hook a save calls once the image's rows are in the file: it runs once,
// before the file has its name, and nothing the save writes afterwards reads
// the image, so a caller may take its memory there. A save that fails before
// writing never calls it, and no later save calls a hook set for an earlier
// one.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "dng/dng_negative_builder.h"
#include "prims/core/block_pool.h"
#include "prims/core/prim_core.h"
#include "tests/dng/dng_fixture_image.h"
#include "tests/fixtures/fixture_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The writing times ("2024-01-02T03:04:05" and "2024:01:02 03:04:05") as
// zeros: two saves a second apart differ there only.
void MaskTimes(std::vector<uint8_t>& bytes) {
    for (const char* shape : {"dddd-dd-ddTdd:dd:dd", "dddd:dd:dd dd:dd:dd"}) {
        const size_t n = std::strlen(shape);
        for (size_t i = 0; i + n <= bytes.size(); ++i) {
            bool match = true;
            for (size_t k = 0; k < n && match; ++k)
                match =
                    shape[k] == 'd' ? bytes[i + k] >= '0' && bytes[i + k] <= '9' : bytes[i + k] == uint8_t(shape[k]);
            if (!match) continue;
            for (size_t k = 0; k < n; ++k)
                if (shape[k] == 'd') bytes[i + k] = '0';
        }
    }
}

StatusCode Save(RawImageContext& context, const fs::path& path, int32_t bits, int32_t kind, int32_t previewSize) {
    wxString output = wxString::FromUTF8(path.c_str());
    return BuildAndWriteDng(wxString::FromUTF8(FixtureCr2Path().c_str()), output, context, 1, bits, kind, false, false,
                            false, 1, 1, 0, true, true, true, previewSize, 0, false);
}

struct WrittenCase {
    const char* name;
    int32_t bits;
    int32_t kind;
    int32_t previewSize;
};

// Lossless with previews; the rows packed in place (12 bits, uncompressed,
// no previews); lossy JPEG.
const WrittenCase kWrittenCases[] = {
    {"LosslessWithPreviews", 16, 1, 1},
    {"PackedInPlace", 12, 0, 0},
    {"LossyJpeg", 8, 4, 1},
};

class DngImageWrittenTest : public ::testing::TestWithParam<WrittenCase> {};

void PrintTo(const WrittenCase& c, std::ostream* os) { *os << c.name; }

// The hook overwrites the whole image: the DNG is the one a save without it
// writes. What the writer held of the image (its copy, the previews) is
// back in the pool by then.
TEST_P(DngImageWrittenTest, OnceBeforeTheNameAndNothingReadsTheImageAfter) {
    if (!HaveFixtureImage()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    const WrittenCase& c = GetParam();
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    const uint32_t bits = c.bits;

    RawImageContext plain;
    ASSERT_EQ(LoadFixtureImage(plain, bits < 16 ? bits : 16), 0);
    ASSERT_EQ(Save(plain, folder / "plain.dng", c.bits, c.kind, c.previewSize), 0);

    RawImageContext hooked;
    ASSERT_EQ(LoadFixtureImage(hooked, bits < 16 ? bits : 16), 0);
    const fs::path wanted = folder / "hooked.dng";
    int calls = 0;
    bool namedAtCall = true;
    size_t filesAtCall = 0;
    prim_pool::Trim();
    size_t cachedAtCall = 0;
    CallOnceImageWrittenInNextSave([&] {
        ++calls;
        cachedAtCall = prim_pool::GetFigures().cachedBytes;
        namedAtCall = fs::exists(wanted);
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename() != "plain.dng" && e.path() != fs::path(place.Path())) ++filesAtCall;
        std::memset(hooked.mRgb, 0x5A, size_t(kFixtureWidth) * kFixtureHeight * 3 * sizeof(uint16_t));
    });
    ASSERT_EQ(Save(hooked, wanted, c.bits, c.kind, c.previewSize), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, cachedAtCall)
        << "the writer's copy of the image went after the hook";
    EXPECT_FALSE(namedAtCall) << "the file had its name before the hook";
    EXPECT_EQ(filesAtCall, 1u) << "the temporary file should be there";

    std::vector<uint8_t> a = ReadAll(folder / "plain.dng"), b = ReadAll(wanted);
    MaskTimes(a);
    MaskTimes(b);
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "the image was read after the hook";

    // Gone with that save: the next one calls nothing.
    RawImageContext again;
    ASSERT_EQ(LoadFixtureImage(again), 0);
    ASSERT_EQ(Save(again, folder / "again.dng", 16, 1, 0), 0);
    EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DngImageWrittenTest, ::testing::ValuesIn(kWrittenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures before the rows are written: refused depths, no image, a folder
// the file cannot be made in. None calls the hook, and none leaves it for
// the next save.
TEST(DngImageWrittenFailures, ASaveThatWritesNoRowsNeverCallsIt) {
    if (!HaveFixtureImage()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    struct Case {
        const char* name;
        int32_t bits;
        bool dropImage;
        fs::path output;
    };
    const Case cases[] = {
        {"Bits17", 17, false, folder / "a.dng"},
        {"NoImage", 16, true, folder / "b.dng"},
        {"NoFolder", 16, false, folder / "missing" / "c.dng"},
    };
    for (const Case& k : cases) {
        RawImageContext context;
        ASSERT_EQ(LoadFixtureImage(context), 0) << k.name;
        if (k.dropImage) {
            primAlignedFree(context.mRgb);
            context.mRgb = nullptr;
        }
        int calls = 0;
        CallOnceImageWrittenInNextSave([&] { ++calls; });
        EXPECT_NE(Save(context, k.output, k.bits, 1, 0), 0) << k.name;
        EXPECT_EQ(calls, 0) << k.name;

        RawImageContext next;
        ASSERT_EQ(LoadFixtureImage(next), 0) << k.name;
        ASSERT_EQ(Save(next, folder / (std::string(k.name) + "-next.dng"), 16, 1, 0), 0) << k.name;
        EXPECT_EQ(calls, 0) << k.name << ": a failed save's hook ran in the next";
    }
}

// The hook is its thread's: a save on another thread meanwhile neither runs
// it nor takes it, and the thread's own next save runs it.
TEST(DngImageWrittenThreads, AHookWaitsForItsOwnThreadsSave) {
    if (!HaveFixtureImage()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    int calls = 0;
    CallOnceImageWrittenInNextSave([&] { ++calls; });
    std::thread other([&] {
        RawImageContext context;
        ASSERT_EQ(LoadFixtureImage(context), 0);
        ASSERT_EQ(Save(context, folder / "other.dng", 16, 1, 0), 0);
    });
    other.join();
    EXPECT_EQ(calls, 0) << "another thread's save ran the hook";
    RawImageContext own;
    ASSERT_EQ(LoadFixtureImage(own), 0);
    ASSERT_EQ(Save(own, folder / "own.dng", 16, 1, 0), 0);
    EXPECT_EQ(calls, 1) << "the thread's own save did not run it";
}

}  // namespace
