// Which layout reads a tag 0x4015, the tag's own rules, the lens scale that
// small records set, and the real camera files.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "raw/crop_factor.h"
#include "raw/lens_records.h"
#include "tests/camera/lens_record_expect.h"
#include "tests/camera/lens_record_writer.h"
#include "tests/camera/lens_test_context.h"

namespace {

using L = LensRecordLayout;

// The layout depends on both the byte count and the camera's model id, so each row pairs the two
// with the one layout expected for them.
struct SelectCase {
    std::uint32_t byteCount;
    std::uint32_t modelId;
    LensRecordLayout layout;
};

// Three sizes are shared between layouts and need the id to settle them. At 1334 bytes the ids
// 0x804, 0x805 and 0x808 give the first variable layout, 0x80000421 the second, and 0x412 the
// six-entry one. At 632 bytes 0x412 gives six-entry tables but 0x80000302 small ones. The rows for
// 453 to 459 pin the gaps between accepted sizes, so a range check in place of exact sizes would
// fail here.
const SelectCase kSelectCases[] = {
    {472, 0x412, L::kTables472},
    {472, 0x80000421, L::kTables472},
    {66, 0x805, L::kDistortion66},
    {1334, 0x804, L::kVariableTablesFirst},
    {1334, 0x805, L::kVariableTablesFirst},
    {1334, 0x808, L::kVariableTablesFirst},
    {1334, 0x80000421, L::kVariableTablesSecond},
    {1100, 0x80000424, L::kVariableTablesSecond},
    {1500, 0x80000428, L::kVariableTablesSecond},
    {1334, 0x80000433, L::kVariableTablesSecond},
    {1100, 0x80000453, L::kVariableTablesSecond},
    {1100, 0x80000302, L::kIgnored},
    {1500, 0x804, L::kIgnored},
    {1334, 0x412, L::kSixEntryTables},
    {1334, 0x80000302, L::kSixEntryTables},
    {632, 0x412, L::kSixEntryTables},
    {632, 0x80000302, L::kSmallTables},
    {968, 0x805, L::kWords32},
    {1004, 0, L::kWords32},
    {1012, 0x80000421, L::kWords32},
    {116, 0, L::kSmallTables},
    {452, 0x412, L::kSmallTables},
    {456, 0, L::kSmallTables},
    {458, 0, L::kSmallTables},
    {460, 0, L::kSmallTables},
    {612, 0, L::kSmallTables},
    {453, 0, L::kIgnored},
    {454, 0, L::kIgnored},
    {455, 0, L::kIgnored},
    {457, 0, L::kIgnored},
    {459, 0, L::kIgnored},
    {4, 0, L::kIgnored},
    {5, 0, L::kIgnored},
    {0, 0, L::kIgnored},
};

TEST(LensRecordDispatch, SelectsByByteCountThenBody) {
    // The id is printed in hex, as the table writes it, so a failing row can be searched for
    // directly.
    for (const SelectCase& c : kSelectCases)
        EXPECT_EQ(SelectLensRecordLayout(c.byteCount, c.modelId), c.layout)
            << c.byteCount << " bytes, id 0x" << std::hex << c.modelId;
}

// A record written for one layout gives its models only when read as that
// layout.
struct Written {
    const char* name;
    RecordBytes record;
    // Filled in by the record writer through a pointer; it holds the coefficients the finished
    // record stands for, which the tests compare with what was read.
    LensTruth truth;
};

// The red and blue terms come in two forms. With shift set they are small offsets around 0, such
// as 0.0005; otherwise they are ratios around 1, such as 1 + 0.001 in the second term. Distortion
// and vignetting are the same in both forms.
LensTruth PlainTarget(bool shift) {
    LensTruth t;
    t.distortion = {1, -0.05, 0.01, 0};
    t.shift = shift;
    t.red = shift ? std::array<double, 4>{0.0005, 0, 0, 0} : std::array<double, 4>{1, 0.001, 0, 0};
    t.blue = shift ? std::array<double, 4>{-0.0005, 0, 0, 0} : std::array<double, 4>{1, -0.001, 0, 0};
    t.vignette = {0.1, 0.03, 0.01, 0, 0};
    return t;
}

Written ForFirstLayout(std::uint32_t byteCount) {
    VariableTablesSpec spec;
    spec.byteCount = byteCount;
    spec.target = PlainTarget(false);
    spec.vignetteRadii = RadiusGrid::Uniform(7, 600);
    // The struct is built first with an empty record so that the writer on the next line can store
    // the truth straight into it; the empty record is then replaced.
    Written w{"first layout", RecordBytes(0, 0x4949), {}};
    w.record = WriteVariableTablesRecord(spec, &w.truth);
    return w;
}

Written ForSecondLayout(std::uint32_t byteCount) {
    VariableTablesSpec spec;
    spec.byteCount = byteCount;
    spec.secondLayout = true;
    spec.target = PlainTarget(false);
    spec.vignetteRadii = RadiusGrid::Uniform(7, 600);
    // The second layout is given its own radii for aberration and distortion as well as for
    // vignetting; the first-layout helper sets only the vignetting radii.
    spec.aberrationRadii = spec.distortionRadii = RadiusGrid::Uniform(10, 455);
    Written w{"second layout", RecordBytes(0, 0x4949), {}};
    w.record = WriteVariableTablesRecord(spec, &w.truth);
    return w;
}

Written ForSixEntry(std::uint32_t byteCount) {
    SixEntrySpec spec;
    spec.byteCount = byteCount;
    spec.target = PlainTarget(false);
    Written w{"six-entry tables", RecordBytes(0, 0x4949), {}};
    w.record = WriteSixEntryRecord(spec, &w.truth);
    return w;
}

Written ForSmall(std::uint32_t byteCount, std::uint16_t formWord) {
    SmallTablesSpec spec;
    spec.byteCount = byteCount;
    spec.formWord = formWord;
    // A last radius other than 4095 normalises alike on every body.
    spec.vignetteRadii = spec.aberrationRadii = spec.distortionRadii = RadiusGrid::Uniform(6, 800);
    spec.target = PlainTarget(false);
    Written w{"small tables", RecordBytes(0, 0x4949), {}};
    w.record = WriteSmallTablesRecord(spec, &w.truth);
    return w;
}

Written For472(std::uint16_t byteOrder = 0x4949) {
    Record472Spec spec;
    spec.byteOrder = byteOrder;
    spec.target = PlainTarget(false);
    // The ratio targets of PlainTarget are replaced by constants, 1.001 and 0.999 with no higher
    // terms, so in this record red and blue differ from green by a plain scale.
    spec.target.red = {1.001, 0, 0, 0};
    spec.target.blue = {0.999, 0, 0, 0};
    Written w{"472", RecordBytes(0, byteOrder), {}};
    w.record = WriteRecord472(spec, &w.truth);
    return w;
}

Written ForWords32(std::uint32_t byteCount, std::uint16_t byteOrder = 0x4949) {
    Words32Spec spec;
    spec.byteCount = byteCount;
    spec.byteOrder = byteOrder;
    // This is the one helper that asks for the shift form, where the red and blue terms are
    // offsets around 0 instead of ratios around 1.
    spec.target = PlainTarget(true);
    Written w{"32-bit words", RecordBytes(0, byteOrder), {}};
    w.record = WriteWords32Record(spec, &w.truth);
    return w;
}

// The distortion's higher terms and the vignetting as written.
bool ReadAsWritten(const LensTestContext& ctx, const LensTruth& truth) {
    // A missing model counts as not matching, so a false result covers both an ignored record and
    // one read with wrong numbers. Callers that care which it was must check the pointers
    // themselves.
    if (!ctx.mLensWarpModel || !ctx.mLensVignetteModel) return false;
    // The loop starts at 1, leaving out the constant term, and looks at plane 1 alone; the red and
    // blue targets are not compared here.
    for (int j = 1; j < 4; ++j)
        if (std::fabs(ctx.mLensWarpModel->mRadial[1][j] - truth.distortion[j]) > kCoefficientTolerance) return false;
    for (int j = 0; j < 5; ++j)
        if (std::fabs(ctx.mLensVignetteModel->mParams[j] - truth.vignette[j]) > kCoefficientTolerance) return false;
    return true;
}

struct CrossCase {
    // A plain function pointer suffices because the table's lambdas capture nothing. The record is
    // written only when its case runs.
    Written (*write)();
    std::uint32_t readAs;
    bool matches;  // false: read by another layout, or ignored when nothing appears
    bool ignored;
};

// Many rows reuse one record under several ids, so only the id changes between a match and a
// mismatch. The 1334-byte first-layout record, for instance, matches as 0x805 but not as
// 0x80000421, which selects the second layout, nor as 0x412, which selects six-entry tables.
const CrossCase kCrossCases[] = {
    {[] { return ForFirstLayout(1334); }, 0x805, true, false},
    {[] { return ForFirstLayout(1334); }, 0x808, false, false},  // another normaliser
    {[] { return ForFirstLayout(1334); }, 0x80000421, false, false},
    {[] { return ForFirstLayout(1334); }, 0x412, false, false},
    {[] { return ForSecondLayout(1334); }, 0x80000428, true, false},
    {[] { return ForSecondLayout(1334); }, 0x805, false, false},
    {[] { return ForSecondLayout(1334); }, 0x80000302, false, false},
    {[] { return ForSecondLayout(1100); }, 0x80000433, true, false},
    {[] { return ForSecondLayout(1100); }, 0x80000302, false, true},
    {[] { return ForSecondLayout(1500); }, 0x80000424, true, false},
    {[] { return ForSecondLayout(1500); }, 0x804, false, true},
    {[] { return ForSixEntry(1334); }, 0x412, true, false},
    {[] { return ForSixEntry(1334); }, 0x80000302, true, false},
    {[] { return ForSixEntry(1334); }, 0x804, false, false},
    {[] { return ForSixEntry(632); }, 0x412, true, false},
    {[] { return ForSmall(632, 632); }, 0x80000302, true, false},
    {[] { return ForSmall(632, 632); }, 0x412, false, false},
    {[] { return ForSmall(452, 100); }, 0x412, true, false},
    {[] { return ForSmall(453, 100); }, 0x412, false, true},
    {[] { return ForSmall(459, 100); }, 0x412, false, true},
    {[] { return For472(); }, 0x805, true, false},
    {[] { return ForWords32(1012); }, 0x412, true, false},
};

TEST(LensRecordDispatch, RecordGivesItsModelsOnlyAsItsOwnLayout) {
    for (const CrossCase& c : kCrossCases) {
        const Written w = c.write();
        SCOPED_TRACE(std::string(w.name) + " of " + std::to_string(w.record.Size()) + " bytes read for id " +
                     std::to_string(c.readAs));
        LensTestContext ctx;
        UseTestSensor(&ctx);
        // The fixed 0x4949 order fits every row, since the writers in the table are called with
        // their default byte order.
        ASSERT_TRUE(RunRecord(&ctx, c.readAs, w.record.Bytes(), 0x4949));
        // Comparing with the flag, not just expecting true, makes a mismatch row fail if the wrong
        // layout happens to give the written coefficients.
        EXPECT_EQ(ReadAsWritten(ctx, w.truth), c.matches);
        // Reading a record by the wrong layout may give wrong numbers, but they must still be
        // finite.
        ExpectFinite(ctx.mLensWarpModel);
        ExpectFinite(ctx.mLensVignetteModel);
        // ReadAsWritten is false for misread records too, so the ignored rows also check that no
        // model was made and that the scale kept its starting value of 1.
        if (c.ignored) {
            EXPECT_EQ(ctx.mLensWarpModel, nullptr);
            EXPECT_EQ(ctx.mLensVignetteModel, nullptr);
            EXPECT_EQ(ctx.mLensScale, 1.0f);
        }
    }
}

TEST(LensRecordDispatch, TagNeedsTypeSevenAndAtLeastFiveBytes) {
    const Written w = For472();
    struct TagCase {
        std::uint16_t type;
        long long count;
        bool taken;
    };
    // Only the type or the count changes from row to row; the record bytes stay those of a valid
    // 472-byte record. A count of 5 is not taken either, because no layout has that size, as
    // kSelectCases also lists.
    for (const TagCase& t : {TagCase{7, 472, true}, TagCase{1, 472, false}, TagCase{2, 472, false},
                             TagCase{4, 472, false}, TagCase{7, 4, false}, TagCase{7, 5, false}}) {
        SCOPED_TRACE("type " + std::to_string(t.type) + ", count " + std::to_string(t.count));
        MakernoteWriter writer(0x4949);
        writer.AddModelId(0x412);
        writer.AddLensRecord(w.record.Bytes(), t.type, t.count);
        LensTestContext ctx;
        ASSERT_TRUE(RunMakernote(writer.Build(), &ctx));
        EXPECT_EQ(ctx.mLensWarpModel != nullptr, t.taken);
        EXPECT_EQ(ctx.mLensVignetteModel != nullptr, t.taken);
    }
}

// The second accepted tag replaces both models (the first ones are released:
// the sanitizer build's leak check), and every entry after each tag is read
// from where it stands.
TEST(LensRecordDispatch, LaterTagReplacesModelsAndEntriesFollowOn) {
    // Both byte orders are run, and the records are written in the same order as the makernote
    // around them.
    for (std::uint16_t order : {0x4949, 0x4d4d}) {
        const Written first = For472(order);
        const Written second = ForWords32(968, order);
        MakernoteWriter writer(order);
        writer.AddModelId(0x412);
        writer.AddLensRecord(first.record.Bytes());
        // An unrelated entry and a new model id follow the first record. The final check on
        // mCanonModelId sees 0x80000302 only if the walk carried on correctly after that record.
        writer.AddEntry(0x4001, 7, 4, 0);
        writer.AddModelId(0x80000302);
        writer.AddLensRecord(second.record.Bytes());
        writer.AddEntry(0xe0, 3, 1, 0);
        LensTestContext ctx;
        ASSERT_TRUE(RunMakernote(writer.Build(), &ctx));
        EXPECT_EQ(ctx.mCanonModelId, 0x80000302u);
        EXPECT_TRUE(ReadAsWritten(ctx, second.truth));
    }
}

// A record that lies past the end of the file reads as zero words; a 472-byte
// record of zeros abandons its distortion table and so gives the identity.
TEST(LensRecordDispatch, OffsetsBeyondTheFileReadZeroWords) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fputs("0123456789", file);
    // The bases probe different limits when combined with the offset 0xFFFFFFF0. The first is
    // simply far past the ten bytes of the file. Adding the offset to UINT64_MAX - 100 wraps
    // around 64 bits to 4294967179, and adding it to INT64_MAX goes beyond what a signed file
    // position can hold.
    for (std::uint64_t base : {std::uint64_t{1} << 40, UINT64_MAX - 100, std::uint64_t{INT64_MAX}}) {
        // The position is set to 3 before the call and checked after it, because the handler must
        // leave the caller's file position as it found it.
        ASSERT_EQ(fseeko(file, 3, SEEK_SET), 0);
        LensTestContext ctx;
        HandleLensCorrectionTag(FileBytes(file).View().From(base), 7, 472, 0xFFFFFFF0u, 0x4949, ctx.Target());
        EXPECT_EQ(ftello(file), 3);
        // A zeroed record still produces a warp model, with 1, 0, 0, 0 in each of the three
        // planes, but no vignetting model.
        ASSERT_NE(ctx.mLensWarpModel, nullptr);
        for (int p = 0; p < 3; ++p)
            for (int j = 0; j < 4; ++j) EXPECT_EQ(ctx.mLensWarpModel->mRadial[p][j], j == 0 ? 1.0 : 0.0);
        EXPECT_EQ(ctx.mLensVignetteModel, nullptr);
    }
    std::fclose(file);
}

// ---- Crop factor and lens scale ---------------------------------------------

TEST(CropFactor, ListedBodiesAndEveryOtherId) {
    // This loop takes its expected values from the table itself, so it checks the search but not
    // the numbers. The literal checks below pin some of the numbers, along with ids such as 0.
    for (const CropFactorEntry& e : kCropFactorByModelId)
        EXPECT_EQ(LookupCropFactor(e.mModelId), e.mCropFactor) << std::hex << e.mModelId;
    EXPECT_EQ(LookupCropFactor(0x80000281), 1.3);
    EXPECT_EQ(LookupCropFactor(0x80000285), 1.0);
    EXPECT_EQ(LookupCropFactor(0x80000286), 1.6);
    EXPECT_EQ(LookupCropFactor(0x412), 1.6);
    EXPECT_EQ(LookupCropFactor(0), 1.6);
}

struct ScaleCase {
    const char* name;
    // Image sizes are 16-bit as in the record, so the largest case, 40000 by 30000, still fits;
    // the sensor sizes come from the context and are 32-bit.
    std::uint16_t width, height;
    std::uint32_t sensorWidth, sensorHeight;
    float before;
    float after;

    // GoogleTest finds this friend by argument lookup and prints the case name in place of the
    // struct's raw bytes.
    friend void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }
};

// The expected value is the image diagonal over the sensor diagonal. For 5472 by 3648 on 5568 by
// 3708 that is about 6576.5 / 6689.7 = 0.98308. An earlier 1.6 is replaced, not multiplied. An
// image of 6000 by 4000 would give about 1.078, yet 1 is expected, and a missing size on either
// side also leaves 1.
const ScaleCase kScaleCases[] = {
    {"CroppedImage", 5472, 3648, 5568, 3708, 1.0f, 0.98308f},
    {"ReplacesAnEarlierWriter", 5472, 3648, 5568, 3708, 1.6f, 0.98308f},
    {"ImageAsLargeAsSensor", 5568, 3708, 5568, 3708, 1.0f, 1.0f},
    {"ImageLargerThanSensor", 6000, 4000, 5568, 3708, 1.0f, 1.0f},
    {"NoImageSize", 0, 0, 5568, 3708, 1.0f, 1.0f},
    {"NoSensorSize", 5472, 3648, 0, 0, 1.0f, 1.0f},
    // Squares of the sensor's sides above 46340 overflow 32 bits.
    {"LargeSizes", 40000, 30000, 50000, 40000, 1.0f, 0.780869f},
};

class LensScaleFromRecord : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(LensScaleFromRecord, DiagonalRatioInSinglePrecision) {
    const ScaleCase& c = GetParam();
    SmallTablesSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    LensTruth truth;
    RecordBytes record = WriteSmallTablesRecord(spec, &truth);
    // Zeroing these words leaves the record without usable tables, so the scale must be set even
    // though no model is made, as the last two checks confirm.
    for (std::uint32_t offset = 26; offset < 110; offset += 2) record.Put16(offset, 0);  // whatever the tables hold

    LensTestContext ctx;
    ctx.mSensorWidth = c.sensorWidth;
    ctx.mSensorHeight = c.sensorHeight;
    ctx.mLensScale = c.before;
    ASSERT_TRUE(RunRecord(&ctx, 0x80000250, record.Bytes(), 0x4949));
    EXPECT_NEAR(ctx.mLensScale, c.after, 1e-5);
    // Rows that change the scale are also compared exactly. The others are left out because their
    // expected value is not the ratio: the larger image gives 1, and a zero sensor size would
    // divide by zero.
    if (c.after != c.before) {
        // Doubles hold these squares exactly, and the result is rounded to float only at the end;
        // a handler that computed in float throughout could differ in the last bit.
        const double w = c.width, h = c.height, sw = c.sensorWidth, sh = c.sensorHeight;
        EXPECT_EQ(ctx.mLensScale, static_cast<float>(std::sqrt(w * w + h * h) / std::sqrt(sw * sw + sh * sh)));
    }
    EXPECT_EQ(ctx.mLensWarpModel, nullptr);
    EXPECT_EQ(ctx.mLensVignetteModel, nullptr);
}

// GoogleTest requires parameter names to be unique and made of letters, digits and underscores, so
// the names in kScaleCases must contain no spaces.
INSTANTIATE_TEST_SUITE_P(Sizes, LensScaleFromRecord, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LensScale, OnlySmallRecordsWriteIt) {
    for (const Written& w : {For472(), ForWords32(1004), ForSixEntry(632), ForSecondLayout(1100)}) {
        LensTestContext ctx;
        UseTestSensor(&ctx);
        // A preset of 1.25 differs from the starting value of 1, so both a reset to 1 and a newly
        // computed ratio would show up.
        ctx.mLensScale = 1.25f;
        // The id matters for the 632-byte record: 0x412 has it read as six-entry tables, whereas
        // 0x80000302 would have it read as small tables, which do write the scale.
        ASSERT_TRUE(RunRecord(&ctx, 0x412, w.record.Bytes(), 0x4949));
        EXPECT_EQ(ctx.mLensScale, 1.25f) << w.name;
    }
}

// ---- Real camera files ------------------------------------------------------

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, because the iterator is then at its end
    // from the start.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes past the end of the data count as zero, so a truncated file yields small or zero values
// and no read out of range. The bytes 12 34 with size 2 give 0x1234 when big is set and 0x3412
// otherwise. The size must not exceed 4.
std::uint32_t Word(const std::vector<std::uint8_t>& d, std::size_t at, int size, bool big) {
    std::uint32_t v = 0;
    for (int i = 0; i < size && at + i < d.size(); ++i) v |= std::uint32_t{d[at + i]} << (8 * (big ? size - 1 - i : i));
    return v;
}

// The value of `tag` in the TIFF IFD at `ifd`, or 0.
std::uint32_t TagValue(const std::vector<std::uint8_t>& d, std::size_t base, std::size_t ifd, std::uint16_t tag,
                       bool big) {
    const std::uint32_t count = Word(d, base + ifd, 2, big);
    for (std::uint32_t e = 0; e < count; ++e) {
        // An IFD is a two-byte count followed by twelve-byte entries, each with its tag at 0 and
        // its value or offset at 8; entry 2 therefore starts 26 bytes into the IFD.
        const std::size_t at = base + ifd + 2 + 12 * e;
        if (Word(d, at, 2, big) == tag) return Word(d, at + 8, 4, big);
    }
    return 0;
}

// Walks a file's makernote with the lens records' handler and returns the
// context it leaves.
void WalkRealMakernote(const std::string& path, std::uint64_t base, std::uint32_t ifdOffset, std::uint16_t byteOrder,
                       LensTestContext* ctx) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // An ASSERT leaves only this function, and it needs a void return type, which is why the
    // context comes back through a pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(WalkMakernoteLensTags(f, base, ifdOffset, byteOrder, ctx));
    std::fclose(f);
}

void ExpectNoLensModels(const LensTestContext& ctx) {
    EXPECT_EQ(ctx.mLensWarpModel, nullptr);
    EXPECT_EQ(ctx.mLensVignetteModel, nullptr);
    EXPECT_EQ(ctx.mLensScale, 1.0f);
}

TEST(RealFiles, Cr2MakernotesCarryNoLensRecord) {
    // Counts the files really checked, so the test is reported as skipped when none exists instead
    // of passing without having looked at anything.
    int walked = 0;
    for (const std::string& path :
         {std::string(ZANDRITH_TESTDATA_DIR) + "/metadata-only-EOS-350D.CR2", std::string(ZANDRITH_SAMPLE_CR2)}) {
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(path);
        const std::vector<std::uint8_t> d = ReadFile(path);
        // A TIFF header starts with MM for big-endian data and II for little-endian; the size
        // check keeps the index valid for an empty file.
        const bool big = d.size() > 2 && d[0] == 'M';
        // The path runs from the first IFD, whose offset is at byte 4, through the Exif IFD
        // pointer 0x8769 to the makernote entry 0x927c, whose value is the makernote's offset in
        // the file.
        const std::uint32_t exif = TagValue(d, 0, Word(d, 4, 4, big), 0x8769, big);
        const std::uint32_t makernote = TagValue(d, 0, exif, 0x927c, big);
        ASSERT_NE(makernote, 0u);
        LensTestContext ctx;
        WalkRealMakernote(path, 0, makernote, big ? 0x4d4d : 0x4949, &ctx);
        // A model id must have been found; otherwise a walk that read no entries would also leave
        // no models and pass the next check.
        EXPECT_NE(ctx.mCanonModelId, 0u);
        ExpectNoLensModels(ctx);
        ++walked;
    }
    if (walked == 0) GTEST_SKIP() << "no real CR2 files here";
}

// The CR3 makernote is the CMT3 box inside the Canon uuid box of moov.
TEST(RealFiles, Cr3MakernoteCarriesNoLensRecord) {
    const std::string path = std::string(ZANDRITH_TESTDATA_DIR) + "/metadata-only-EOS-M50.CR3";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no real CR3 file here";
    const std::vector<std::uint8_t> d = ReadFile(path);
    static const std::uint8_t kCanonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                                0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
    // Zero means not found, which cannot clash with a real result because a payload starts at
    // least 8 bytes into the file, after its box header.
    std::size_t payload = 0;
    // Boxes: 32-bit size, type; moov and the Canon uuid hold boxes.
    std::function<void(std::size_t, std::size_t)> walk = [&](std::size_t at, std::size_t end) {
        while (at + 8 <= end && payload == 0) {
            const std::size_t size = Word(d, at, 4, true);
            // Sizes below 8 include 0 and 1, which the box format reserves for a box running to
            // the end and for a 64-bit size; neither is handled, and the walk of this level stops.
            // The check also guarantees that each step moves forward by at least 8 bytes.
            if (size < 8 || at + size > end) return;
            const char* type = reinterpret_cast<const char*>(&d[at + 4]);
            if (!std::memcmp(type, "CMT3", 4)) payload = at + 8;
            if (!std::memcmp(type, "moov", 4)) walk(at + 8, at + size);
            // A uuid box has its 16-byte identifier after the 8-byte header, so its inner boxes
            // begin at 24, not at 8 as in moov. The bounds check comes before the comparison so
            // that the identifier is read only when it fits.
            if (!std::memcmp(type, "uuid", 4) && at + 24 <= end && !std::memcmp(&d[at + 8], kCanonUuid, 16))
                walk(at + 24, at + size);
            at += size;
        }
    };
    walk(0, d.size());
    ASSERT_NE(payload, 0u);
    LensTestContext ctx;
    // The box payload is a TIFF block of its own, so it serves as the base for offsets; its header
    // takes 8 bytes and the IFD follows at 8. The first letter gives the byte order, as in the CR2
    // files.
    WalkRealMakernote(path, payload, 8, d[payload] == 'M' ? 0x4d4d : 0x4949, &ctx);
    EXPECT_EQ(ctx.mCanonModelId, 0x412u);
    ExpectNoLensModels(ctx);
}

}  // namespace
