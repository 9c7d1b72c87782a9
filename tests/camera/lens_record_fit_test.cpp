// Every record layout, written from known models with exact words, gives back
// those models when read through the makernote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "tests/camera/lens_record_expect.h"
#include "tests/camera/lens_record_writer.h"
#include "tests/camera/lens_test_context.h"

namespace {

// The bend ExpectShape looks for in the distortion the writer reports. kIdentity does more:
// TargetFor also gives such a set neutral red and blue and no vignetting, so the whole record
// describes a lens without faults.
enum class Shape { kBarrel, kPincushion, kMoustache, kIdentity, kAnyShape };

// One distortion to write through every layout that can hold it. TargetFor adds red, blue and
// vignetting to it, since those depend on the layout.
struct CoefficientSet {
    const char* name;
    std::array<double, 4> distortion;
    Shape shape;
    bool strongVignetting;
    bool needsAbsoluteLayout;  // k0 off 1 or a k3 term
};

// The four entries of a set multiply r, r³, r⁵ and r⁷. The last set alone has k0 off 1 and an r⁷
// term, so the rows with relative aberration skip it.
const CoefficientSet kSets[] = {
    {"Barrel", {1, -0.05, 0, 0}, Shape::kBarrel, false, false},
    {"Pincushion", {1, 0.04, 0, 0}, Shape::kPincushion, true, false},
    {"Moustache", {1, -0.06, 0.035, 0}, Shape::kMoustache, false, false},
    {"Identity", {1, 0, 0, 0}, Shape::kIdentity, false, false},
    {"SeventhPower", {0.99, -0.04, 0.02, -0.01}, Shape::kAnyShape, true, true},
};

// How a layout carries red and blue, and how strong a vignetting it can hold
// (its level factor caps the gain excess).
enum class Aberration { kNone, kConstant, kRelative, kShift };

// What a row hands to the test. The fit is compared with the truth the writer fills in, not with
// the target the row was asked for. Width and height matter only when vignetteCentred is set and
// stay 0 otherwise.
struct Built {
    RecordBytes record;
    std::uint16_t byteOrder;
    LensTruth truth;
    std::uint32_t modelId;
    WarpExpectation warp;
    bool vignette = true;
    bool vignetteCentred = false;  // from crop and sensor rather than 0.5
    std::uint16_t width = 0, height = 0;
};

// One layout variant under test. The vignetteCap and reach of a row only shape the target in
// TargetFor; the record itself comes from build, so both must agree with the spec that build sets
// up.
struct FitRow {
    const char* name;
    Aberration aberration;
    double vignetteCap;
    std::function<Built(const LensTruth&)> build;
    double reach = 1.0;   // largest normalised radius of the tables
    bool coarse = false;  // words too coarse for the moustache's r⁴ term

    // GoogleTest finds this by argument-dependent lookup and prints the row's name in failures,
    // where it would otherwise dump the bytes of the struct.
    friend void PrintTo(const FitRow& row, std::ostream* os) { *os << row.name; }
};

// Joins a distortion set with red, blue and vignetting of the kind and strength the row can carry.
// Everything stays neutral for the identity set.
LensTruth TargetFor(const CoefficientSet& set, const FitRow& row) {
    LensTruth t;
    t.distortion = set.distortion;
    const bool identity = set.shape == Shape::kIdentity;
    switch (row.aberration) {
        case Aberration::kNone: break;
        case Aberration::kConstant:
            t.red = {identity ? 1.0 : 1.001, 0, 0, 0};
            t.blue = {identity ? 1.0 : 0.999, 0, 0, 0};
            break;
        case Aberration::kRelative:
            t.red = {1, identity ? 0.0 : 0.001, 0, 0};
            t.blue = {1, identity ? 0.0 : -0.001, 0, 0};
            break;
        // Displacements add to green instead of multiplying it, so their neutral value is all
        // zeros, while the magnifications above have a neutral k0 of 1. CombinePlane needs the
        // shift flag to tell the two apart.
        case Aberration::kShift:
            t.shift = true;
            t.red = identity ? std::array<double, 4>{} : std::array<double, 4>{0.0008, 0.0004, 0, 0};
            t.blue = identity ? std::array<double, 4>{} : std::array<double, 4>{-0.0006, -0.0004, 0, 0};
            break;
    }
    // Falloffs to a corner gain of about 1.25, or as near 2 as the layout holds.
    const std::array<double, 5> mild{0.15, 0.06, 0.03, 0.01, 0.005};
    // These add up to 0.97, the gain excess at r = 1, and the scale below brings that to 90% of
    // the cap: a cap of 0.7 gives 0.9 · 0.7 / 0.97 ≈ 0.65 and an excess of 0.63. The mild set adds
    // up to 0.255, below the smallest cap of a row with vignetting (0.4), so it needs no scaling.
    const std::array<double, 5> strong{0.5, 0.25, 0.12, 0.06, 0.04};
    // The falloff reaches its corner gain at the farthest sample.
    const double scale = std::min(1.0, 0.9 * row.vignetteCap / 0.97);
    // Term j grows with r to the power 2(j + 1), so it is divided by that power of the reach. With
    // a reach of 1.6 the divisors run 2.56, 6.55, 16.8 and so on, and the excess at r = 1.6 is
    // what it would be at r = 1 undivided.
    double stretch = 1.0;
    for (int j = 0; j < 5; ++j) {
        stretch *= row.reach * row.reach;
        t.vignette[j] = identity ? 0.0 : (set.strongVignetting ? strong[j] * scale : mild[j]) / stretch;
    }
    return t;
}

// Run on the truth from the writer, before any reading. If writing had flattened the bend, the fit
// could still match the truth and the set would no longer test what its name says.
void ExpectShape(const LensTruth& truth, Shape shape) {
    const auto& k = truth.distortion;
    switch (shape) {
        case Shape::kBarrel: EXPECT_LT(k[1], 0); break;
        case Shape::kPincushion: EXPECT_GT(k[1], 0); break;
        case Shape::kMoustache:
            EXPECT_LT(k[1], 0);
            EXPECT_GT(k[2], 0);
            break;
        case Shape::kIdentity:
            EXPECT_EQ(k[0], 1);
            EXPECT_EQ(k[1], 0);
            EXPECT_EQ(k[2], 0);
            EXPECT_EQ(k[3], 0);
            break;
        case Shape::kAnyShape: break;
    }
}

// With this rule ExpectWarpMatches ignores the written k0 and compares the installed one with
// ScaleBound for this image size, so w and h must be the ones in the record.
WarpExpectation Scaled(std::uint16_t w, std::uint16_t h) {
    WarpExpectation e;
    e.rule = K0Rule::kScaled;
    e.width = w;
    e.height = h;
    return e;
}

// The factor on k0 is 1 − a/1000: a = 20 turns a written 0.99 into 0.99 · 0.98 = 0.9702, and a = 0
// leaves it alone.
WarpExpectation Adjusted(std::uint32_t a) {
    WarpExpectation e;
    e.rule = K0Rule::kAdjusted;
    e.adjustment = a;
    return e;
}

Built Record472(const LensTruth& t, std::uint16_t order, std::uint32_t id) {
    Record472Spec spec;
    spec.byteOrder = order;
    spec.target = t;
    Built b{RecordBytes(0, order), order, {}, id, {}};
    b.record = WriteRecord472(spec, &b.truth);
    return b;
}

// Takes the spec by value and fills in target and body, so a row sets only sizes, byte order and
// radii. The second layout alone replaces k0 by the scale step; the vignetting centre follows the
// image size in both.
Built Variable(const LensTruth& t, VariableTablesSpec spec, std::uint32_t id) {
    spec.target = t;
    spec.modelId = id;
    Built b{RecordBytes(0, spec.byteOrder), spec.byteOrder, {}, id, {}};
    b.record = WriteVariableTablesRecord(spec, &b.truth);
    b.warp = spec.secondLayout ? Scaled(spec.width, spec.height) : WarpExpectation{};
    b.vignetteCentred = true;
    b.width = spec.width;
    b.height = spec.height;
    return b;
}

// The body id goes only to the reader here, not to the writer.
Built SixEntry(const LensTruth& t, SixEntrySpec spec, std::uint32_t id) {
    spec.target = t;
    Built b{RecordBytes(0, spec.byteOrder), spec.byteOrder, {}, id, Scaled(spec.width, spec.height)};
    b.record = WriteSixEntryRecord(spec, &b.truth);
    b.vignetteCentred = true;
    b.width = spec.width;
    b.height = spec.height;
    return b;
}

// The caller passes the expectation because the sizes differ: 968 and 1012 bytes carry the
// adjustment word, 1004 bytes do not.
Built Words32(const LensTruth& t, Words32Spec spec, WarpExpectation e) {
    spec.target = t;
    Built b{RecordBytes(0, spec.byteOrder), spec.byteOrder, {}, 0x80000250, e};
    b.record = WriteWords32Record(spec, &b.truth);
    return b;
}

// The writer takes the crop factor from the spec, while the reader is given just the body id. A
// row must therefore pair an id with the crop factor of that body, or the radii of the two sides
// differ.
Built Small(const LensTruth& t, SmallTablesSpec spec, std::uint32_t id) {
    spec.target = t;
    Built b{RecordBytes(0, spec.byteOrder), spec.byteOrder, {}, id, Scaled(spec.width, spec.height)};
    b.record = WriteSmallTablesRecord(spec, &b.truth);
    b.vignetteCentred = true;
    b.width = spec.width;
    b.height = spec.height;
    return b;
}

RadiusGrid Grid(std::vector<int> index, int step) { return RadiusGrid{std::move(index), step}; }

const FitRow kRows[] = {
    {"Record472LittleEndian", Aberration::kConstant, 0.7,
     [](const LensTruth& t) { return Record472(t, 0x4949, 0x80000250); }},
    {"Record472BigEndian", Aberration::kConstant, 0.7, [](const LensTruth& t) { return Record472(t, 0x4d4d, 0x412); }},
    {"Record66", Aberration::kNone, 0.0,
     [](const LensTruth& t) {
         Record472Spec spec;
         spec.target = t;
         // This record has no tables for red and blue, so one plane is expected. ExpectWarpMatches
         // still looks at all three slots and wants R and B to equal G exactly, not just within
         // the tolerance.
         WarpExpectation e;
         e.planeCount = 1;
         e.redFitted = e.blueFitted = false;
         Built b{RecordBytes(0, 0x4949), 0x4949, {}, 0x80000250, e};
         b.record = WriteRecord66(spec, &b.truth);
         b.vignette = false;
         return b;
     }},
    {"FirstLayout1334Of805", Aberration::kRelative, 0.4,
     [](const LensTruth& t) {
         VariableTablesSpec spec;
         // Twelve entries on six radii: repeated radii are no harm.
         spec.vignetteRadii = Grid({0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5}, 700);
         return Variable(t, spec, 0x805);
     }},
    {"FirstLayout1334Of804BigEndian", Aberration::kRelative, 0.7,
     [](const LensTruth& t) {
         VariableTablesSpec spec;
         spec.byteOrder = 0x4d4d;
         spec.vignetteRadii = RadiusGrid::Uniform(7, 600);
         spec.aberrationRadii = RadiusGrid::Uniform(8, 187);
         spec.distortionRadii = RadiusGrid::Uniform(8, 187);
         return Variable(t, spec, 0x804);
     }},
    {"SecondLayout1100Of421", Aberration::kRelative, 1.0,
     [](const LensTruth& t) {
         VariableTablesSpec spec;
         spec.byteCount = 1100;
         spec.secondLayout = true;
         spec.width = 6000;
         spec.height = 4000;
         spec.vignetteRadii = RadiusGrid::Uniform(6, 800);
         spec.aberrationRadii = RadiusGrid::Uniform(10, 455);
         spec.distortionRadii = RadiusGrid::Uniform(10, 455);
         return Variable(t, spec, 0x80000421);
     }},
    {"SecondLayout1334Of453BigEndian", Aberration::kRelative, 1.0,
     [](const LensTruth& t) {
         VariableTablesSpec spec;
         spec.byteOrder = 0x4d4d;
         spec.secondLayout = true;
         // Tables may differ in count and step within one record. Here aberration ends at 7 · 585
         // and distortion at 5 · 819, both 4095, while vignetting stops at 6 · 585 = 3510.
         spec.vignetteRadii = RadiusGrid::Uniform(7, 585);
         spec.aberrationRadii = RadiusGrid::Uniform(8, 585);
         spec.distortionRadii = RadiusGrid::Uniform(6, 819);
         return Variable(t, spec, 0x80000453);
     }},
    {"SecondLayout1500Portrait", Aberration::kRelative, 1.0,
     [](const LensTruth& t) {
         VariableTablesSpec spec;
         spec.byteCount = 1500;
         spec.secondLayout = true;
         // Height exceeds width here, so a reader that took the longer side for the width would
         // miss both the scale bound and the vignetting centre.
         spec.width = 4000;
         spec.height = 6000;
         spec.vignetteRadii = RadiusGrid::Uniform(6, 819);
         spec.aberrationRadii = RadiusGrid::Uniform(10, 455);
         spec.distortionRadii = RadiusGrid::Uniform(10, 455);
         return Variable(t, spec, 0x80000421);
     }},
    {"SixEntry1334SixthRadius4000", Aberration::kRelative, 1.0,
     [](const LensTruth& t) { return SixEntry(t, SixEntrySpec{}, 0x80000302); }},
    {"SixEntry632SixthRadius4095", Aberration::kRelative, 1.0,
     [](const LensTruth& t) {
         SixEntrySpec spec;
         spec.byteCount = 632;
         spec.byteOrder = 0x4d4d;
         spec.width = 6000;
         spec.height = 4000;
         // The sixth radius is 5 · 819 = 4095. For this body the row gives a reach of 1.6, so
         // TargetFor shrinks the vignetting terms to keep the gain within the cap at the last
         // sample.
         spec.vignetteStep = spec.aberrationStep = spec.distortionStep = 819;
         return SixEntry(t, spec, 0x412);
     },
     1.6},
    {"Words968", Aberration::kShift, 0.7, [](const LensTruth& t) { return Words32(t, Words32Spec{}, Adjusted(0)); }},
    {"Words968AdjustedBy20", Aberration::kShift, 0.7,
     [](const LensTruth& t) {
         Words32Spec spec;
         // The same number has to go into the record and into Adjusted below, since the expected
         // k0 is computed from the latter.
         spec.adjustment = 20;
         return Words32(t, spec, Adjusted(20));
     }},
    {"Words1012BigEndian", Aberration::kShift, 0.7,
     [](const LensTruth& t) {
         Words32Spec spec;
         spec.byteCount = 1012;
         spec.byteOrder = 0x4d4d;
         spec.adjustment = 7;
         spec.distortionRadii = RadiusGrid::Uniform(36, 300);
         spec.vignetteRadii = RadiusGrid::Uniform(41, 100);
         return Words32(t, spec, Adjusted(7));
     }},
    {"Words1004", Aberration::kShift, 0.7,
     [](const LensTruth& t) {
         Words32Spec spec;
         spec.byteCount = 1004;
         spec.distortionRadii = RadiusGrid::Uniform(35, 300);
         spec.aberrationRadii = RadiusGrid::Uniform(17, 500);
         // Without an adjustment word k0 must come back as written, so the default expectation
         // applies.
         return Words32(t, spec, WarpExpectation{});
     }},
    {"Small116ShortOnCropped", Aberration::kRelative, 0.6,
     [](const LensTruth& t) { return Small(t, SmallTablesSpec{}, 0x80000250); }, 1.6},
    {"Small612ShiftedOnFullFrame", Aberration::kRelative, 0.6,
     [](const LensTruth& t) {
         SmallTablesSpec spec;
         spec.byteCount = 612;
         spec.formWord = 612;
         spec.cropFactor = 1.0;
         spec.byteOrder = 0x4d4d;
         return Small(t, spec, 0x80000213);
     }},
    {"Small460Long", Aberration::kRelative, 1.0,
     [](const LensTruth& t) {
         SmallTablesSpec spec;
         spec.byteCount = 460;
         spec.formWord = 460;
         spec.cropFactor = 1.3;
         // Fifteen entries on eight radii keep the index range small enough
         // for 16-bit words to hold every term.
         spec.vignetteRadii = spec.aberrationRadii = spec.distortionRadii =
             Grid({0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}, 584);
         return Small(t, spec, 0x80000281);
     }},
    {"Small460UnmarkedIsShortOn13Crop", Aberration::kRelative, 0.6,
     [](const LensTruth& t) {
         SmallTablesSpec spec;
         spec.byteCount = 460;
         spec.formWord = 460;
         // Size and form word equal those of the row above; only the third mark differs from 15.
         // That is enough for the short form to be expected, with its lower vignetting cap and a
         // reach of 1.3 instead of 1.
         spec.marks = {15, 15, 14};
         spec.cropFactor = 1.3;
         return Small(t, spec, 0x80000281);
     },
     1.3},
    {"Small452LastRadius4094", Aberration::kRelative, 0.6,
     [](const LensTruth& t) {
         SmallTablesSpec spec;
         spec.byteCount = 452;
         spec.formWord = 100;
         // The last radius is 23 · 178 = 4094. Indices this uneven and large are what makes the
         // words coarse, hence the flag that leaves out the moustache set.
         spec.vignetteRadii = spec.aberrationRadii = spec.distortionRadii = Grid({0, 5, 10, 15, 20, 23}, 178);
         return Small(t, spec, 0x80000250);
     },
     1.0, true},
    {"Small632NotOf412", Aberration::kRelative, 0.6,
     [](const LensTruth& t) {
         SmallTablesSpec spec;
         // The same size as the six-entry row of body 0x412. With another body the record must be
         // read as small tables, so the id decides between the two layouts.
         spec.byteCount = 632;
         spec.formWord = 632;
         spec.cropFactor = 1.0;
         return Small(t, spec, 0x80000302);
     }},
};

class LensRecordFit : public ::testing::TestWithParam<FitRow> {};

TEST_P(LensRecordFit, RecoversTheWrittenModels) {
    const FitRow& row = GetParam();
    // Rows without aberration count as absolute too: only relative tables rule out the set with k0
    // off 1 and an r⁷ term.
    const bool absolute = row.aberration != Aberration::kRelative;
    for (const CoefficientSet& set : kSets) {
        if (set.needsAbsoluteLayout && !absolute) continue;
        if (row.coarse && set.shape == Shape::kMoustache) continue;
        // All sets of a row run inside one test, so the trace is what names the failing set.
        SCOPED_TRACE(set.name);
        const Built b = row.build(TargetFor(set, row));
        ExpectShape(b.truth, set.shape);

        // A fresh context for each set keeps a model left by the previous one from passing for
        // this one's result. The sensor is set before the read because some layouts derive the
        // vignetting centre from it.
        LensTestContext ctx;
        UseTestSensor(&ctx);
        // A failed read ends the whole test and the remaining sets do not run. A failure inside
        // the Expect helpers leaves only the helper, and the loop goes on.
        ASSERT_TRUE(RunRecord(&ctx, b.modelId, b.record.Bytes(), b.byteOrder));
        ExpectWarpMatches(ctx.mLensWarpModel, b.truth, b.warp);
        if (!b.vignette) {
            EXPECT_EQ(ctx.mLensVignetteModel, nullptr);
            continue;
        }
        ExpectVignetteMatches(ctx.mLensVignetteModel, b.truth, b.vignetteCentred ? TestCenterX(b.width) : 0.5,
                              b.vignetteCentred ? TestCenterY(b.height) : 0.5);
    }
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, LensRecordFit, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Models two reads must share bit for bit.
void ExpectSameModels(const LensTestContext& a, const LensTestContext& b) {
    // The null checks come first because an ASSERT returns from this function, which keeps memcmp
    // from reading through a null pointer.
    ASSERT_NE(a.mLensWarpModel, nullptr);
    ASSERT_NE(b.mLensWarpModel, nullptr);
    // Stricter than comparing coefficients: 0.0 and −0.0 count as different, and so would
    // differing padding bytes.
    EXPECT_EQ(std::memcmp(a.mLensWarpModel, b.mLensWarpModel, sizeof(LensWarpModel)), 0);
    ASSERT_NE(a.mLensVignetteModel, nullptr);
    ASSERT_NE(b.mLensVignetteModel, nullptr);
    EXPECT_EQ(std::memcmp(a.mLensVignetteModel, b.mLensVignetteModel, sizeof(LensVignetteModel)), 0);
}

// Keeps k0 at 1 and k3 at 0 so that the relative layouts can hold it. Red and blue are
// magnifications here; a layout with displacements has to replace them.
LensTruth SomeTarget() {
    LensTruth t;
    t.distortion = {1, -0.05, 0.02, 0};
    t.red = {1, 0.001, 0, 0};
    t.blue = {1, -0.001, 0, 0};
    t.vignette = {0.15, 0.06, 0.03, 0.01, 0.005};
    return t;
}

// In the first counted layout a vignetting value of 1 repeats the value the
// entry before used: 100, 1, 1, 90 reads as 100, 100, 100, 90.
TEST(LensRecordFitDetails, FirstLayoutValueOneRepeatsThePrevious) {
    VariableTablesSpec spec;
    spec.target = SomeTarget();
    spec.vignetteRadii = RadiusGrid::Uniform(7, 600);
    LensTruth truth;
    RecordBytes marked = WriteVariableTablesRecord(spec, &truth);
    RecordBytes spelled = marked;
    // These overwrite the seven vignetting values in place, so the grid above must keep seven
    // entries. The 1 at index 4 repeats 90, not 100, which shows that the entry just before counts
    // and not the first one.
    const int marks[7] = {100, 1, 1, 90, 1, 70, 60};
    const int values[7] = {100, 100, 100, 90, 90, 70, 60};
    for (int i = 0; i < 7; ++i) {
        marked.Put16(126 + 2 * i, marks[i]);
        spelled.Put16(126 + 2 * i, values[i]);
    }
    LensTestContext a, b;
    UseTestSensor(&a);
    UseTestSensor(&b);
    ASSERT_TRUE(RunRecord(&a, 0x805, marked.Bytes(), 0x4949));
    ASSERT_TRUE(RunRecord(&b, 0x805, spelled.Bytes(), 0x4949));
    // Equality would also hold if both reads gave no falloff at all; the last check rules that
    // out.
    ExpectSameModels(a, b);
    // 0.4·(1 − v/100) at the written radii: a first value of 1 is no marker.
    EXPECT_NE(a.mLensVignetteModel->mParams[0], 0.0);
}

// A 632-byte record of body 0x412 reads its first 114 bytes as the 1334-byte
// layout of other bodies does.
TEST(LensRecordFitDetails, SixEntry632MatchesTheFirstBytesOf1334) {
    SixEntrySpec spec;
    spec.target = SomeTarget();
    LensTruth truth;
    const RecordBytes full = WriteSixEntryRecord(spec, &truth);
    // The filler makes any use of a byte past the first 114 show up, because the full record holds
    // other data there and the models would then differ.
    std::vector<std::uint8_t> short632(632, 0x3C);
    std::copy(full.Bytes().begin(), full.Bytes().begin() + 114, short632.begin());
    LensTestContext a, b;
    UseTestSensor(&a);
    UseTestSensor(&b);
    ASSERT_TRUE(RunRecord(&a, 0x80000302, full.Bytes(), 0x4949));
    ASSERT_TRUE(RunRecord(&b, 0x412, short632, 0x4949));
    ExpectSameModels(a, b);
}

// The 1004-byte record is the 1012-byte one without the A word: the same
// tables give what 1012 bytes give with A = 0.
TEST(LensRecordFitDetails, Words1004MatchesWords1012WithoutAdjustment) {
    for (std::uint16_t order : {0x4949, 0x4d4d}) {
        Words32Spec spec;
        spec.byteOrder = order;
        spec.target = SomeTarget();
        // SomeTarget gives magnifications near 1, which this layout would take as huge
        // displacements, so red and blue are replaced along with the flag.
        spec.target.shift = true;
        spec.target.red = {0.0008, 0.0004, 0, 0};
        spec.target.blue = {-0.0006, -0.0004, 0, 0};
        spec.distortionRadii = RadiusGrid::Uniform(35, 300);
        spec.aberrationRadii = RadiusGrid::Uniform(17, 500);
        LensTruth truth;
        // Only the size changes between the two writes. The adjustment stays at its default of 0,
        // so the longer record carries the word without effect.
        spec.byteCount = 1012;
        const RecordBytes r1012 = WriteWords32Record(spec, &truth);
        spec.byteCount = 1004;
        const RecordBytes r1004 = WriteWords32Record(spec, &truth);
        // No test sensor is set up here: the vignetting centre of these records is 0.5 whatever
        // the sensor.
        LensTestContext a, b;
        ASSERT_TRUE(RunRecord(&a, 0x412, r1012.Bytes(), order));
        ASSERT_TRUE(RunRecord(&b, 0x412, r1004.Bytes(), order));
        ExpectSameModels(a, b);
    }
}

}  // namespace
