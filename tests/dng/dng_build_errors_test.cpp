// How a conversion's last step fails: each refusal leaves no file behind,
// and depths the packing, the table or the encoders cannot serve are
// refused before anything is touched. Also the row packing itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "dng/camera_profiles.h"
#include "dng/dng_negative_builder.h"
#include "dng/rgb_packing.h"
#include "prims/core/prim_core.h"
#include "tests/dng/dng_fixture_image.h"
#include "tests/fixtures/fixture_support.h"

namespace fs = std::filesystem;

namespace {

// One conversion scenario. `prepare` alters the loaded context or the folder, the builder then
// runs with `bits` and `kind`, and the result is judged by the returned code, the output name and
// the folder's contents.
struct ErrorCase {
    const char* name;
    // Zero defers to the context's raw depth, so the same 0 is refused in RawDepthZero, where that
    // depth is 0 too, and accepted in RawDepth.
    int32_t bits;
    int32_t kind;
    std::function<void(RawImageContext&, const fs::path& folder)> prepare;
    StatusCode expected;
    const char* written;  // the DNG's name afterwards; null: no file
};

// googletest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Leaves the context and folder as loaded, so the outcome of such a row comes from its bits and
// kind alone.
const auto kNone = [](RawImageContext&, const fs::path&) {};

const ErrorCase kErrorCases[] = {
    {"NoRgbBuffer", 16, 1,
     [](RawImageContext& c, const fs::path&) {
         // The pointer must be nulled along with the free, because the test copies the image from
         // `mRgb` whenever it is not null.
         primAlignedFree(c.mRgb);
         c.mRgb = nullptr;
     },
     kStatusOutOfMemory, nullptr},
    {"ModelWithoutProfile", 16, 1, [](RawImageContext& c, const fs::path&) { c.mCanonModelId = 0x80000288; },
     kStatusNoCameraProfile, nullptr},
    {"RawDepthZero", 0, 1, [](RawImageContext& c, const fs::path&) { c.mRawBitsPerSample = 0; }, kStatusUnsupportedBits,
     nullptr},
    {"Bits17", 17, 1, kNone, kStatusUnsupportedBits, nullptr},
    {"Bits20Uncompressed", 20, 0, kNone, kStatusUnsupportedBits, nullptr},
    {"Lossy10Bits", 10, 3, kNone, kStatusUnsupportedBits, nullptr},
    {"Lossy12Bits", 12, 4, kNone, kStatusUnsupportedBits, nullptr},
    {"TakenNameGivesTheNextOne", 16, 1,
     [](RawImageContext&, const fs::path& folder) { std::ofstream(folder / "IMG_1.DNG") << "taken"; }, 0,
     "IMG_1-2.DNG"},
    {"RawDepth", 0, 0, kNone, 0, "IMG_1.DNG"},
};

class DngBuildErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DngBuildErrorTest, Result) {
    if (!HaveFixtureImage()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    const ErrorCase& c = GetParam();
    RawImageContext context;
    ASSERT_EQ(LoadFixtureImage(context), 0);
    TempFile place("folder");
    const fs::path folder = fs::path(place.Path()).parent_path();
    c.prepare(context, folder);
    // The listing is taken after `prepare`, so the file that TakenNameGivesTheNextOne plants
    // counts as already there. A success must then add exactly one entry and a refusal none.
    std::vector<fs::path> before;
    for (const auto& e : fs::directory_iterator(folder)) before.push_back(e.path());
    const std::vector<uint16_t> rgb =
        context.mRgb ? std::vector<uint16_t>(context.mRgb, context.mRgb + size_t(kFixtureWidth) * kFixtureHeight * 3)
                     : std::vector<uint16_t>();

    // The builder takes `output` by reference and may change it: with IMG_1.DNG taken it comes
    // back as IMG_1-2.DNG. `asked` keeps the request, to show that a refusal leaves the name
    // alone.
    wxString output = wxString::FromUTF8((folder / "IMG_1.DNG").c_str());
    const wxString asked = output;
    EXPECT_EQ(BuildAndWriteDng(wxString::FromUTF8(FixtureCr2Path().c_str()), output, context, 1, c.bits, c.kind, false,
                               false, false, 1, 1, 0, false, false, false, 0, 0, false),
              c.expected);

    std::vector<fs::path> after;
    for (const auto& e : fs::directory_iterator(folder)) after.push_back(e.path());
    if (c.written) {
        EXPECT_EQ(output.utf8_string(), (folder / c.written).string());
        EXPECT_EQ(after.size(), before.size() + 1);
        EXPECT_TRUE(fs::is_regular_file(folder / c.written));
    } else {
        EXPECT_EQ(output.utf8_string(), asked.utf8_string());
        EXPECT_EQ(after, before);
    }
    // Only an unsupported depth promises an untouched image. The null check is an ASSERT because
    // `std::equal` would otherwise read through a null pointer.
    if (c.expected == kStatusUnsupportedBits) {
        ASSERT_NE(context.mRgb, nullptr);
        EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), context.mRgb)) << "the image was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DngBuildErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Row packing against a bit-by-bit model: fields most significant bit first,
// only the low bits of a sample, each row from a byte boundary and its last
// byte padded with zeros.
struct PackCase {
    // The width is in pixels of three samples, so a row holds width * 3 * bits bits before
    // padding.
    uint32_t width, height, bits;
};

class PackRgbRowsTest : public ::testing::TestWithParam<PackCase> {};

// Packs pseudo-random samples and compares the bytes with a slow model that sets one bit at a time
// from a separate copy of the input.
TEST_P(PackRgbRowsTest, MatchesBitModel) {
    const PackCase& c = GetParam();
    const size_t samples = size_t(c.width) * 3 * c.height;
    auto* rgb = static_cast<uint16_t*>(primAlignedMalloc(int32_t(samples * 2)));
    ASSERT_NE(rgb, nullptr);
    std::vector<uint16_t> source(samples);
    // A fixed seed makes each run use the same samples, and the unsigned arithmetic wraps by
    // definition.
    uint32_t seed = 12345;
    for (size_t i = 0; i < samples; ++i) {
        seed = seed * 1103515245u + 12345u;
        source[i] = uint16_t(seed >> 13);  // high bits set above `bits` too
        rgb[i] = source[i];
    }
    const uint64_t rowBytes = PackedRowBytes(c.width, c.bits);
    // Rounds up to whole bytes: 3 pixels at 12 bits are 108 bits, and (108 + 7) / 8 gives 14.
    EXPECT_EQ(rowBytes, (uint64_t(c.width) * 3 * c.bits + 7) / 8);

    std::vector<uint8_t> expected(rowBytes * c.height, 0);
    for (uint32_t r = 0; r < c.height; ++r) {
        uint64_t bit = 0;
        for (uint32_t s = 0; s < c.width * 3; ++s) {
            const uint16_t v = source[size_t(r) * c.width * 3 + s];
            // `bit` counts from the start of the row, k from the sample's top kept bit down. At 12
            // bits the second sample starts at bit 12, which is byte 1 with mask 0x80 >> 4 = 0x08.
            for (int k = int(c.bits) - 1; k >= 0; --k, ++bit)
                if (v >> k & 1) expected[r * rowBytes + bit / 8] |= uint8_t(0x80 >> (bit % 8));
        }
    }

    // Packing works in place: the packed rows are read back from the start of the same buffer,
    // closed up without gaps. That is why the model needed its own copy in `source`.
    ASSERT_EQ(PackRgbRows(rgb, c.width, c.height, c.bits), 0);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(rgb), reinterpret_cast<uint8_t*>(rgb) + expected.size()),
              expected);
    primAlignedFree(rgb);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PackRgbRowsTest,
                         ::testing::Values(PackCase{3, 4, 12},  // odd width: 13.5 bytes a row
                                           PackCase{1, 3, 10},  // 30 bits a row
                                           PackCase{7, 2, 1},   // 21 bits a row
                                           PackCase{5, 3, 15},
                                           PackCase{11, 3, 8},  // whole bytes, the vector path's tail
                                           PackCase{40, 2, 8},  // the vector path
                                           PackCase{9, 3, 14}),
                         [](const auto& info) {
                             // Yields names such as 3x4_12bits, built only from characters
                             // googletest accepts; two equal shapes would clash.
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "_" +
                                    std::to_string(info.param.bits) + "bits";
                         });

}  // namespace
