// Damaged, foreign and degenerate records: each costs at most its own models,
// never gives a non-finite coefficient or a model a lens could not have, and
// never reads outside the record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "raw/lens_fitting.h"
#include "raw/lens_model_check.h"
#include "raw/lens_records.h"
#include "tests/camera/lens_record_expect.h"
#include "tests/camera/lens_record_writer.h"
#include "tests/camera/lens_test_context.h"

namespace {

// An intact record and what it holds; rows damage it.
struct Case {
    // Empty until one of the Intact functions below stores a written record here.
    RecordBytes record{0, 0x4949};
    // The makernote is written in this order. It has to agree with the order of the record's own
    // words.
    std::uint16_t byteOrder = 0x4949;
    // Some record sizes stand for several layouts, and the model id then decides which one is
    // read. The builders of such records replace this default.
    std::uint32_t modelId = 0x80000250;
    LensTruth truth;
    // How the warp model is expected to follow from the truth: the number of planes, which colours
    // are fitted, and the rule for k0. Rows narrow it further in ExpectOutcome.
    WarpExpectation warp;
    // When true, the vignetting centre is expected where TestCenterX and TestCenterY put it for
    // the image size below; otherwise it is 0.5, 0.5.
    bool vignetteCentred = false;
    std::uint16_t width = 0, height = 0;
    // When false, mLensScale must still be exactly 1 after parsing.
    bool setsLensScale = false;
    std::vector<std::uint8_t> trailing;  // file bytes after the record
    long long cutAt = -1;                // the file ends this far into the record
};

// Red and blue are factors on green here, not displacements, so 1.001 and 0.999 move them by 0.1%
// to either side. The writer fills c.truth, which the expectations are later computed from.
Case Intact472() {
    Case c;
    Record472Spec spec;
    spec.target = SoundLensTruth(false);
    spec.target.red = {1.001, 0, 0, 0};
    spec.target.blue = {0.999, 0, 0, 0};
    c.record = WriteRecord472(spec, &c.truth);
    return c;
}

// Shares its spec with the 472-byte record but holds a distortion table only. The expected model
// therefore has a single plane and no fitted colours.
Case Intact66() {
    Case c;
    Record472Spec spec;
    spec.target = SoundLensTruth(false);
    c.record = WriteRecord66(spec, &c.truth);
    c.warp.planeCount = 1;
    c.warp.redFitted = c.warp.blueFitted = false;
    return c;
}

// Both layouts share one writer, and the model id has to change together with the layout, or the
// parser would read the tables at the wrong places. Only the second layout scales k0 by the image
// size, so only there does the expectation need the width and height.
Case IntactVariable(bool second) {
    Case c;
    VariableTablesSpec spec;
    spec.target = SoundLensTruth(false);
    spec.secondLayout = second;
    spec.modelId = second ? 0x80000421 : 0x805;
    // Seven radii, so the last one is entry 6. The row that zeroes the last vignetting radius
    // relies on this count.
    spec.vignetteRadii = RadiusGrid::Uniform(7, 600);
    if (second) spec.aberrationRadii = spec.distortionRadii = RadiusGrid::Uniform(10, 455);
    c.modelId = spec.modelId;
    c.record = WriteVariableTablesRecord(spec, &c.truth);
    if (second) {
        c.warp.rule = K0Rule::kScaled;
        c.warp.width = spec.width;
        c.warp.height = spec.height;
    }
    c.vignetteCentred = true;
    c.width = spec.width;
    c.height = spec.height;
    return c;
}

// Uses the same model id as the 472-byte and 66-byte entries of kEveryListedSize; here the size of
// 632 bytes tells the layouts apart.
Case IntactSixEntry632() {
    Case c;
    SixEntrySpec spec;
    spec.byteCount = 632;
    spec.target = SoundLensTruth(false);
    c.modelId = 0x412;
    c.record = WriteSixEntryRecord(spec, &c.truth);
    c.warp.rule = K0Rule::kScaled;
    c.warp.width = spec.width;
    c.warp.height = spec.height;
    c.vignetteCentred = true;
    c.width = spec.width;
    c.height = spec.height;
    return c;
}

// The three sizes hold the same kind of data at different offsets. Red and blue are displacements
// from green here, so the truth is asked for with true.
Case IntactWords32(std::uint32_t byteCount) {
    Case c;
    Words32Spec spec;
    spec.byteCount = byteCount;
    spec.target = SoundLensTruth(true);
    c.record = WriteWords32Record(spec, &c.truth);
    return c;
}

// The vignetting terms are divided by rising powers of 1.6² = 2.56. At r = 1.6 they come back to
// 0.15 + 0.06 + 0.03 + 0.01 + 0.005 = 0.255, so the largest sampled gain is 1.255.
Case IntactSmall(std::uint32_t byteCount, std::uint16_t formWord) {
    Case c;
    SmallTablesSpec spec;
    spec.byteCount = byteCount;
    spec.formWord = formWord;
    spec.target = SoundLensTruth(false);
    // The last radius 4095 normalises by 4095/1.6: samples reach r = 1.6.
    spec.target.vignette = {0.15 / 2.56, 0.06 / 6.5536, 0.03 / 16.777, 0.01 / 42.95, 0.005 / 109.95};
    c.record = WriteSmallTablesRecord(spec, &c.truth);
    c.warp.rule = K0Rule::kScaled;
    c.warp.width = spec.width;
    c.warp.height = spec.height;
    c.vignetteCentred = true;
    c.width = spec.width;
    c.height = spec.height;
    c.setsLensScale = true;
    return c;
}

enum class Warp {
    kIntact,          // the intact record's warp model
    kOnePlane,        // the distortion fit alone
    kIdentityG,       // the identity in G; R and B as the row says
    kUntouched,       // fresh: none; otherwise the earlier model as it was
    kAberrationOnly,  // only red and blue, around the G the context holds
};

// One kind of damage and what must survive it. The defaults describe a record that loses nothing,
// so a row names only its losses. ExpectOutcome reads these flags together with the expectation of
// the Case.
struct DamageRow {
    // Also becomes part of the test's name, so it must be unique and hold only characters that
    // GoogleTest allows there.
    const char* name;
    // Builds a new Case on every call, so no row can see the damage of another.
    std::function<Case()> build;
    Warp warp;
    // Combined by AND with the expectation of the Case: a colour that the intact record does not
    // fit stays unfitted whatever the row says.
    bool redFitted = true;
    bool blueFitted = true;
    bool vignette = true;              // intact vignetting model; otherwise untouched
    bool identityWhenNoModel = false;  // aberration alone installs the identity first

    // GoogleTest finds this function by argument lookup and prints the row's name with it;
    // otherwise it would dump the bytes of the struct.
    friend void PrintTo(const DamageRow& row, std::ostream* os) { *os << row.name; }
};

template <typename F>
std::function<Case()> Damage(Case (*intact)(), F patch) {
    // Both values are captured by copy, because the temporaries passed in by the table are gone
    // when the test calls the function. The intact record is written first and then patched, so
    // the truth keeps describing the undamaged lens.
    return [intact, patch] {
        Case c = intact();
        patch(c);
        return c;
    };
}

// Damage takes a plain function without arguments, so each parameter choice gets a function of its
// own.
Case Variable1() { return IntactVariable(false); }
Case Variable2() { return IntactVariable(true); }
Case Words968() { return IntactWords32(968); }
Case Words1004() { return IntactWords32(1004); }
Case Words1012() { return IntactWords32(1012); }
Case Small116() { return IntactSmall(116, 116); }
Case Small612() { return IntactSmall(612, 612); }

// 32-bit records: patch a header word by its position in that record.
template <typename F>
std::function<Case()> Damage32(Case (*intact)(), F patch) {
    // The offsets are looked up from the size of the record just built. The same patch can
    // therefore name a word without knowing which of the three sizes it lands in.
    return Damage(intact, [patch](Case& c) { patch(c, Words32OffsetsFor(c.record.Size())); });
}

// Zeroes four of six radii and keeps entries 3 and 5. The last radius, whose loss is covered by
// rows of its own, stays valid, so what is tested here is a table with too few usable radii.
const auto kNoSmallRadii = [](Case& c, std::uint32_t radii) {
    for (std::uint32_t i : {0u, 1u, 2u, 4u}) c.record.Put16(radii + 2 * i, 0);
};

// Each row patches one spot of an intact record and states the outcome. A damaged table may cost
// the model it feeds, while the other tables must still give theirs; the 66-byte record has a
// single table and so gives everything or nothing.
const DamageRow kDamageRows[] = {
    // 472 bytes
    {"Rec472ZeroValueScale", Damage(Intact472, [](Case& c) { c.record.Put16(36, 0); }), Warp::kIdentityG},
    {"Rec472ZeroRadiusNormaliser", Damage(Intact472, [](Case& c) { c.record.Put16(62, 0); }), Warp::kIdentityG},
    {"Rec472ThreeDistortionPairs", Damage(Intact472, [](Case& c) { c.record.Put16(34, 3); }), Warp::kIdentityG},
    {"Rec472ZeroRedScale", Damage(Intact472, [](Case& c) { c.record.Put16(100, 0); }), Warp::kIntact, false},
    {"Rec472ZeroRedValue", Damage(Intact472, [](Case& c) { c.record.Put16(104 + 6 * 3, 0); }), Warp::kIntact, false},
    {"Rec472ZeroAberrationNormaliser", Damage(Intact472, [](Case& c) { c.record.Put16(144, 0); }), Warp::kIntact, false,
     false},
    {"Rec472ZeroVignetteNormaliser", Damage(Intact472, [](Case& c) { c.record.Put16(248, 0); }), Warp::kIntact, true,
     true, false},
    {"Rec472ZeroReference", Damage(Intact472, [](Case& c) { c.record.Put16(202, 0); }), Warp::kIntact, true, true,
     false},
    {"Rec472Marker14", Damage(Intact472, [](Case& c) { c.record.Put16(200, 14); }), Warp::kIntact, true, true, false},
    {"Rec472DistortionCountBeyondRoom", Damage(Intact472, [](Case& c) { c.record.Put16(34, 65535); }),
     Warp::kIdentityG},
    {"Rec472LargestDistortionCountOutOfRoom", Damage(Intact472, [](Case& c) { c.record.Put16(34, 109); }),
     Warp::kIdentityG},
    {"Rec472AberrationCountBeyondRoom", Damage(Intact472, [](Case& c) { c.record.Put16(98, 65535); }), Warp::kIntact,
     false, false},
    {"Rec472AberrationCountJustOutOfRoom", Damage(Intact472, [](Case& c) { c.record.Put16(98, 31); }), Warp::kIntact,
     false, false},
    {"Rec472VignetteRadiiAllEqual",
     Damage(Intact472,
            [](Case& c) {
                // Radius and level alternate in 16-bit words, so the radii are 4 bytes apart and
                // the twelfth, at 204 + 44 = 248, is the normaliser. With all of them equal every
                // sample sits at one radius, which cannot determine a curve.
                for (int i = 0; i < 12; ++i) c.record.Put16(204 + 4 * i, 3300);
            }),
     Warp::kIntact, true, true, false},
    {"Rec472CutInVignetting", Damage(Intact472, [](Case& c) { c.cutAt = 230; }), Warp::kIntact, true, true, false},
    // 66 bytes: all or nothing
    {"Rec66ZeroRadiusNormaliser", Damage(Intact66, [](Case& c) { c.record.Put16(62, 0); }), Warp::kUntouched, true,
     true, false},
    {"Rec66FirstRadiusNotZero", Damage(Intact66, [](Case& c) { c.record.Put16(38, 5); }), Warp::kUntouched, true, true,
     false},
    {"Rec66ZeroValue", Damage(Intact66, [](Case& c) { c.record.Put16(40 + 4 * 5, 0); }), Warp::kUntouched, true, true,
     false},
    // Counted tables, first layout
    {"FirstLayoutNoVignetting", Damage(Variable1, [](Case& c) { c.record.Put16(120, 0); }), Warp::kIntact, true, true,
     false},
    {"FirstLayoutNoDistortion", Damage(Variable1, [](Case& c) { c.record.Put16(124, 0); }), Warp::kAberrationOnly},
    {"FirstLayoutCutInDistortion", Damage(Variable1, [](Case& c) { c.cutAt = 740; }), Warp::kAberrationOnly},
    // Counted tables, second layout
    // The 116th value would be the first radius, made non-zero so that only
    // the room stops the table.
    {"SecondLayoutVignetteCountBeyondRoom",
     Damage(Variable2,
            [](Case& c) {
                // The values take 2 bytes each, and the 116th lies at 356. The first is thus at
                // 356 − 2 · 115 = 126, and 115 values are all that fit before the radii begin.
                c.record.Put16(120, 116);
                c.record.Put16(356, 50);
            }),
     Warp::kIntact, true, true, false},
    // One entry past the room: the next array's first word (a radius, made
    // non-zero) would pass as a value.
    {"SecondLayoutAberrationCountBeyondRoom",
     Damage(Variable2,
            [](Case& c) {
                // The 24th entry would lie at 678, so the array starts at 678 − 2 · 23 = 632 and
                // has room for 23.
                c.record.Put16(122, 24);
                c.record.Put16(678, 7);
            }),
     Warp::kOnePlane},
    {"SecondLayoutDistortionCountBeyondRoom",
     Damage(Variable2,
            [](Case& c) {
                // The same by one entry for the distortion table: its 24th entry would be the word
                // at 770. Red and blue are still sound and can be placed around an earlier green.
                c.record.Put16(124, 24);
                c.record.Put16(770, 7);
            }),
     Warp::kAberrationOnly},
    {"SecondLayoutDistortionCountFarBeyondRoom", Damage(Variable2, [](Case& c) { c.record.Put16(124, 65535); }),
     Warp::kAberrationOnly},
    {"SecondLayoutZeroLastVignetteRadius", Damage(Variable2, [](Case& c) { c.record.Put16(356 + 2 * 6, 0); }),
     Warp::kIntact, true, true, false},
    {"SecondLayoutNoImageSize",
     Damage(Variable2,
            [](Case& c) {
                // These two words are the image size. The scaled k0 rule cannot work without it,
                // so the distortion is lost, while aberration and vignetting are still expected.
                c.record.Put16(26, 0);
                c.record.Put16(28, 0);
                // The expected vignetting centre is computed from these fields, so they must
                // follow the patched record.
                c.width = c.height = 0;
            }),
     Warp::kAberrationOnly},
    // Six-entry tables
    {"SixEntryZeroSixthVignetteRadius", Damage(IntactSixEntry632, [](Case& c) { c.record.Put16(52, 0); }),
     Warp::kIntact, true, true, false},
    {"SixEntryZeroSixthAberrationRadius", Damage(IntactSixEntry632, [](Case& c) { c.record.Put16(88, 0); }),
     Warp::kOnePlane},
    {"SixEntryZeroSixthDistortionRadius", Damage(IntactSixEntry632, [](Case& c) { c.record.Put16(112, 0); }),
     Warp::kAberrationOnly, true, true, true, true},
    {"SixEntryNoImageSize",
     Damage(IntactSixEntry632,
            [](Case& c) {
                // The same damage as in the second counted layout, but here the aberration
                // installs an identity when the context holds no model, hence the extra flag.
                c.record.Put16(26, 0);
                c.record.Put16(28, 0);
                c.width = c.height = 0;
            }),
     Warp::kAberrationOnly, true, true, true, true},
    {"SixEntryVignetteRadiiAllEqual",
     Damage(IntactSixEntry632,
            [](Case& c) {
                // The radii lie next to each other in this layout, 2 bytes apart, so the sixth is
                // at 42 + 10 = 52, the word that the row for a zero sixth radius clears.
                for (int i = 0; i < 6; ++i) c.record.Put16(42 + 2 * i, 4000);
            }),
     Warp::kIntact, true, true, false},
    {"SixEntryFourDistortionRadiiZero", Damage(IntactSixEntry632, [](Case& c) { kNoSmallRadii(c, 102); }),
     Warp::kAberrationOnly, true, true, true, true},
    {"SixEntryCutInDistortion", Damage(IntactSixEntry632, [](Case& c) { c.cutAt = 100; }), Warp::kAberrationOnly, true,
     true, true, true},
    // 32-bit words
    {"Words968ZeroDistortionNormaliser",
     Damage32(Words968, [](Case& c, Words32Offsets o) { c.record.Put32(o.p1 + 8 * 11, 0); }), Warp::kIdentityG},
    {"Words1004ZeroDistortionDenominator",
     Damage32(Words1004, [](Case& c, Words32Offsets o) { c.record.Put32(o.c1, 0); }), Warp::kIdentityG},
    {"Words1012ZeroAberrationNormaliser",
     Damage32(Words1012, [](Case& c, Words32Offsets o) { c.record.Put32(o.p2 + 8 * 9, 0); }), Warp::kIntact, false,
     false},
    {"Words968ZeroAberrationDenominator",
     Damage32(Words968, [](Case& c, Words32Offsets o) { c.record.Put32(o.c2, 0); }), Warp::kIntact, false, false},
    {"Words1004ZeroVignetteNormaliser",
     Damage32(Words1004, [](Case& c, Words32Offsets o) { c.record.Put32(o.p4 + 8 * 19, 0); }), Warp::kIntact, true,
     true, false},
    {"Words1012ZeroReferenceLevel", Damage32(Words1012, [](Case& c, Words32Offsets o) { c.record.Put32(o.v0, 0); }),
     Warp::kIntact, true, true, false},
    {"Words968ZeroLastLevel",
     Damage32(Words968, [](Case& c, Words32Offsets o) { c.record.Put32(o.p4 + 8 * 19 + 4, 0); }), Warp::kIntact, true,
     true, false},
    {"Words968DistortionCount37", Damage32(Words968, [](Case& c, Words32Offsets o) { c.record.Put32(o.n1, 37); }),
     Warp::kIdentityG},
    {"Words1004DistortionCount36", Damage32(Words1004, [](Case& c, Words32Offsets o) { c.record.Put32(o.n1, 36); }),
     Warp::kIdentityG},
    {"Words1012DistortionCountAllOnes",
     Damage32(Words1012, [](Case& c, Words32Offsets o) { c.record.Put32(o.n1, 0xFFFFFFFFll); }), Warp::kIdentityG},
    {"Words968NoDistortionPairs", Damage32(Words968, [](Case& c, Words32Offsets o) { c.record.Put32(o.n1, 0); }),
     Warp::kIdentityG},
    {"Words1004AberrationCount18", Damage32(Words1004, [](Case& c, Words32Offsets o) { c.record.Put32(o.n2, 18); }),
     Warp::kIntact, false, false},
    {"Words1012VignetteCount45", Damage32(Words1012, [](Case& c, Words32Offsets o) { c.record.Put32(o.m, 45); }),
     Warp::kIntact, true, true, false},
    {"Words968VignetteCountThree", Damage32(Words968, [](Case& c, Words32Offsets o) { c.record.Put32(o.m, 3); }),
     Warp::kIntact, true, true, false},
    {"Words968VignetteCountNegative",
     Damage32(Words968, [](Case& c, Words32Offsets o) { c.record.Put32(o.m, 0x80000001ll); }), Warp::kIntact, true,
     true, false},
    {"Words968CutInVignetting", Damage(Words968, [](Case& c) { c.cutAt = 800; }), Warp::kIntact, true, true, false},
    // Small records
    {"Small116ShiftedFormWord",
     Damage(Small116,
            [](Case& c) {
                // Read in the shifted form these two words would be the image size.
                c.record.Put16(2, 612);
                c.record.Put16(34, 3000);
                c.record.Put16(36, 2000);
                // With this form word nothing in the record may be used, so the scale has to keep
                // its initial value along with both models.
                c.setsLensScale = false;
            }),
     Warp::kUntouched, true, true, false},
    {"Small116MarksPastTheRecord",
     Damage(Small116,
            [](Case& c) {
                // The bytes that follow spell 15 three times in the record's byte order. They land
                // at offsets 116, 118 and 120, just behind the 116-byte record, and the intact
                // result shows that they were not taken for part of it.
                c.record.Put16(2, 200);
                c.trailing = c.byteOrder == 0x4d4d ? std::vector<std::uint8_t>{0, 15, 0, 15, 0, 15}
                                                   : std::vector<std::uint8_t>{15, 0, 15, 0, 15, 0};
            }),
     Warp::kIntact},
    {"Small116FourDistortionRadiiZero", Damage(Small116, [](Case& c) { kNoSmallRadii(c, 98); }), Warp::kAberrationOnly,
     true, true, true, true},
    {"Small116ZeroLastAberrationRadius", Damage(Small116, [](Case& c) { c.record.Put16(84, 0); }), Warp::kOnePlane},
    {"Small116ZeroImageSize",
     Damage(Small116,
            [](Case& c) {
                // The size words are cleared. Without a diagonal there is no ratio to the sensor
                // either, so the lens scale must stay at 1 as well.
                c.record.Put16(22, 0);
                c.record.Put16(24, 0);
                c.width = c.height = 0;
                c.setsLensScale = false;
            }),
     Warp::kAberrationOnly, true, true, true, true},
    {"Small612CutInDistortion", Damage(Small612, [](Case& c) { c.cutAt = 100; }), Warp::kAberrationOnly, true, true,
     true, true},
};

// Earlier models, as an earlier tag would have left them.
struct Seed {
    LensWarpModel warp;
    LensVignetteModel vignette;
    Seed() {
        // Clearing the whole struct also sets any padding, and Install copies whole structs. The
        // later memcmp can then compare every byte.
        std::memset(&warp, 0, sizeof warp);
        std::memset(&vignette, 0, sizeof vignette);
        // Red, green and blue differ, so a swapped or overwritten plane shows up. The values are
        // also sound in themselves, because the random test keeps them through a final check of
        // the model.
        const double planes[3][4] = {{0.972, -0.02, 0.004, 0}, {0.97, -0.02, 0.004, 0}, {0.968, -0.02, 0.004, 0}};
        std::memcpy(warp.mRadial, planes, sizeof planes);
        warp.mPlaneCount = 3;
        warp.mKind = 1;
        warp.mCenterX = warp.mCenterY = 0.5;
        const double v[5] = {0.1, 0.02, 0, 0, 0};
        std::memcpy(vignette.mParams, v, sizeof v);
        // Off centre on purpose: it differs from the 0.5 that some records give, so a replaced
        // centre is noticed.
        vignette.mCenterX = 0.45;
        vignette.mCenterY = 0.55;
    }
};

// Overwrites both pointers without looking at them, so the context must not hold any models yet.
void Install(LensTestContext* ctx, const Seed& seed) {
    ctx->mLensWarpModel = static_cast<LensWarpModel*>(std::malloc(sizeof(LensWarpModel)));
    ctx->mLensVignetteModel = static_cast<LensVignetteModel*>(std::malloc(sizeof(LensVignetteModel)));
    std::memcpy(ctx->mLensWarpModel, &seed.warp, sizeof seed.warp);
    std::memcpy(ctx->mLensVignetteModel, &seed.vignette, sizeof seed.vignette);
}

// Compares the context with what the row promises. A null seed means that the context started
// empty. The two seed pointers were taken before parsing, so a model replaced by an equal copy is
// told apart from one that was left alone.
void ExpectOutcome(const DamageRow& row, const Case& c, const LensTestContext& ctx, const Seed* seed,
                   const LensWarpModel* seedWarp, const LensVignetteModel* seedVignette) {
    const LensWarpModel* m = ctx.mLensWarpModel;
    ExpectFinite(m);
    ExpectFinite(ctx.mLensVignetteModel);
    // A copy, because the branches below narrow it for this row while the Case is used for both
    // passes.
    WarpExpectation e = c.warp;
    switch (row.warp) {
        case Warp::kIntact:
        case Warp::kIdentityG:
            // Both outcomes fit red and blue in the same way. They differ only in whether green
            // comes from the record or is the identity.
            e.identityG = row.warp == Warp::kIdentityG;
            e.redFitted = e.redFitted && row.redFitted;
            e.blueFitted = e.blueFitted && row.blueFitted;
            ExpectWarpMatches(m, c.truth, e);
            break;
        case Warp::kOnePlane:
            // Without usable aberration tables the distortion fit stands alone, and plane 0 serves
            // all colours.
            e.planeCount = 1;
            e.redFitted = e.blueFitted = false;
            ExpectWarpMatches(m, c.truth, e);
            break;
        case Warp::kUntouched:
            if (!seed) {
                EXPECT_EQ(m, nullptr);
            } else {
                // Stops here on a different pointer, since the model would then have been replaced
                // and not kept.
                ASSERT_EQ(m, seedWarp);
                EXPECT_EQ(std::memcmp(m, &seed->warp, sizeof seed->warp), 0);
            }
            break;
        case Warp::kAberrationOnly:
            if (seed) {
                // The earlier model is updated in place: the same allocation, with new red and
                // blue planes.
                ASSERT_EQ(m, seedWarp);
                EXPECT_EQ(m->mPlaneCount, 3);
                const double* g = m->mRadial[1];
                // Green is compared for exact equality, because this outcome must not recompute
                // it.
                for (int j = 0; j < 4; ++j) EXPECT_EQ(g[j], seed->warp.mRadial[1][j]);
                // Red and blue are rebuilt from the seed's green, not from the record's own
                // distortion, which was lost. The shift flag says whether the colour terms are
                // displacements or factors.
                const auto red = CombinePlane(g, c.truth.red, c.truth.shift);
                const auto blue = CombinePlane(g, c.truth.blue, c.truth.shift);
                ExpectPlaneNear(m->mRadial[0], red.data(), "R");
                ExpectPlaneNear(m->mRadial[2], blue.data(), "B");
            } else if (row.identityWhenNoModel) {
                // Nothing was installed before, so red and blue need a green to refer to, and the
                // identity takes that place. Layouts without this flag must leave the context
                // empty instead.
                e.identityG = true;
                ExpectWarpMatches(m, c.truth, e);
            } else {
                EXPECT_EQ(m, nullptr);
            }
            break;
    }
    if (row.vignette) {
        // The vignetting table is independent of the warp tables, so it is checked in full even
        // when the distortion was lost.
        ExpectVignetteMatches(ctx.mLensVignetteModel, c.truth, c.vignetteCentred ? TestCenterX(c.width) : 0.5,
                              c.vignetteCentred ? TestCenterY(c.height) : 0.5);
    } else if (!seed) {
        EXPECT_EQ(ctx.mLensVignetteModel, nullptr);
    } else {
        // As for the warp model, both the allocation and its bytes must be the earlier ones.
        ASSERT_EQ(ctx.mLensVignetteModel, seedVignette);
        EXPECT_EQ(std::memcmp(seedVignette, &seed->vignette, sizeof seed->vignette), 0);
    }
    // A record that sets the scale only has to move it off 1 here; the exact ratio is checked in
    // the pipeline test.
    if (c.setsLensScale)
        EXPECT_NE(ctx.mLensScale, 1.0f);
    else
        EXPECT_EQ(ctx.mLensScale, 1.0f);
}

class DamagedLensRecord : public ::testing::TestWithParam<DamageRow> {};

// Wraps the damaged record in a whole makernote and runs that, so finding the record, its size and
// its byte order are covered as well. Each row runs once on an empty context and once on one that
// already holds models.
TEST_P(DamagedLensRecord, CostsAtMostItsOwnModels) {
    const DamageRow& row = GetParam();
    const Case c = row.build();
    MakernoteWriter writer(c.byteOrder);
    writer.AddModelId(c.modelId);
    writer.AddLensRecord(c.record.Bytes(), 7, -1, c.trailing);
    MakernoteWriter::File file = writer.Build();
    // The file is shortened after it was built, so its directory still declares the full record
    // size. The parser must notice on its own that the last bytes are not there.
    if (c.cutAt >= 0) file.bytes.resize(file.recordStarts[0] + c.cutAt);

    for (bool seeded : {false, true}) {
        SCOPED_TRACE(seeded ? "with earlier models" : "fresh context");
        LensTestContext ctx;
        UseTestSensor(&ctx);
        const Seed seed;
        if (seeded) Install(&ctx, seed);
        // Taken after Install and before parsing; both are null in the first pass.
        const LensWarpModel* seedWarp = ctx.mLensWarpModel;
        const LensVignetteModel* seedVignette = ctx.mLensVignetteModel;
        // A damaged lens record must not make the makernote as a whole fail.
        ASSERT_TRUE(RunMakernote(file, &ctx));
        ExpectOutcome(row, c, ctx, seeded ? &seed : nullptr, seedWarp, seedVignette);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedLensRecord, ::testing::ValuesIn(kDamageRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Records of random words ------------------------------------------------

struct Dispatched {
    std::uint32_t byteCount;
    std::uint32_t modelId;
};

// Some sizes appear with several ids, such as 1334 bytes with three of them, because the id can
// change how the same bytes are read.
const Dispatched kEveryListedSize[] = {
    {472, 0x412},       {66, 0x412},        {1334, 0x805},     {1334, 0x80000421}, {1100, 0x80000424},
    {1500, 0x80000453}, {1334, 0x80000302}, {632, 0x412},      {632, 0x80000302},  {968, 0},
    {1004, 0},          {1012, 0},          {116, 0x80000213}, {452, 0x80000250},  {456, 0x80000281},
    {458, 0x80000250},  {460, 0x80000250},  {612, 0x80000213},
};

// Counts, scales and form words a layout reads, for steering random records
// towards tables that get fitted.
std::vector<std::uint32_t> InterestingOffsets(std::uint32_t size, std::uint32_t id) {
    // Asks the same selector as the parser, so the offsets fit the layout that will be read.
    // Layouts not named here get no steering and keep their random words.
    switch (SelectLensRecordLayout(size, id)) {
        case LensRecordLayout::kTables472: return {34, 36, 62, 98, 100, 200, 202};
        case LensRecordLayout::kDistortion66: return {34, 36, 38, 62};
        case LensRecordLayout::kVariableTablesFirst:
        case LensRecordLayout::kVariableTablesSecond: return {26, 28, 120, 122, 124};
        case LensRecordLayout::kWords32: {
            const Words32Offsets o = Words32OffsetsFor(size);
            return {o.n1, o.n2, o.m, o.c1, o.c2, o.v0};
        }
        // The last three offsets lie outside a 116-byte record; the caller skips those.
        case LensRecordLayout::kSmallTables: return {2, 116, 118, 120};
        default: return {};
    }
}

// Runs 400 rounds over 18 size and id pairs, 7200 records in all. No particular model is expected.
// The test only demands that nothing non-finite is kept and that every model left in the context
// passes the lens-model check.
TEST(RandomLensRecords, NeverCrashReadOutsideOrInstallNonFinite) {
    // A fixed seed, so a failing record can be produced again from its size and round.
    std::mt19937 rng(0x4015);
    std::uniform_int_distribution<int> byte(0, 255);
    const Seed seed;
    for (int round = 0; round < 400; ++round) {
        for (const Dispatched& d : kEveryListedSize) {
            // A block of exactly the record's size, so that any read past it is
            // caught by the sanitizer build.
            std::unique_ptr<std::uint8_t[]> record(new std::uint8_t[d.byteCount]);
            // Odd rounds start with earlier models and even ones without. Of the two modes with
            // small words, mode 1 therefore always meets earlier models and mode 2 an empty
            // context.
            const int mode = round % 4;
            for (std::uint32_t i = 0; i < d.byteCount; ++i) {
                // Outside mode 0 a byte at an odd position is cleared when it is below 224, which
                // is 7 times in 8. Read as little-endian that is the high byte, so most 16-bit
                // words stay below 256.
                const int b = byte(rng);
                // Modes 1 and 2 keep most words small, so tables pass their
                // checks and get fitted; mode 3 scatters zero words.
                record[i] = mode == 0 ? b : mode == 3 && b < 8 ? 0 : (i & 1) && b < 224 ? 0 : b;
            }
            const bool big = rng() & 1;
            for (std::uint32_t offset : InterestingOffsets(d.byteCount, d.modelId)) {
                // Mode 0 stays fully random. The second condition drops offsets beyond short
                // records, such as 116 in a record of 116 bytes.
                if (mode == 0 || offset + 2 > d.byteCount) continue;
                const std::uint32_t small = rng() % 48;
                // Steered words range from 0 to 47, or from 3 to 50 in the records with 32-bit
                // words, so the counts there are at least 3.
                const std::uint32_t value = d.byteCount >= 968 && d.byteCount <= 1012 ? small + 3 : small;
                const bool wide = d.byteCount >= 968 && d.byteCount <= 1012;
                for (int k = 0; k < (wide ? 4 : 2); ++k) {
                    // Writes the value in the chosen byte order. For 20 in a wide big-endian word
                    // the shifts are 24, 16, 8 and 0, which gives the bytes 0, 0, 0, 20; a narrow
                    // little-endian word gets 20, 0.
                    const int shift = 8 * (big ? (wide ? 3 : 1) - k : k);
                    record[offset + k] = static_cast<std::uint8_t>(value >> shift);
                }
            }
            LensTestContext ctx;
            UseTestSensor(&ctx);
            // Set by hand, because no makernote is run here to supply the id that selects the
            // layout.
            ctx.mCanonModelId = d.modelId;
            if (round & 1) Install(&ctx, seed);
            // Called directly on the exact-size block. Going through a makernote file would put
            // other bytes behind the record and hide a read past its end.
            ParseLensRecord(record.get(), d.byteCount, big ? 0x4d4d : 0x4949, ctx.Target());
            ExpectFinite(ctx.mLensWarpModel);
            ExpectFinite(ctx.mLensVignetteModel);
            EXPECT_TRUE(std::isfinite(ctx.mLensScale));
            // Whatever the words, the models kept are ones a lens could have.
            if (ctx.mLensWarpModel) {
                EXPECT_EQ(CheckLensWarpModel(*ctx.mLensWarpModel, LensRecordImage(ctx.Target())),
                          LensModelFault::kNone);
            }
            if (ctx.mLensVignetteModel) {
                EXPECT_EQ(CheckLensVignetteModel(*ctx.mLensVignetteModel), LensModelFault::kNone);
            }
            // Stops at the first bad record, so the message names the one that failed and later
            // rounds do not bury it.
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "record of " << d.byteCount << " bytes, round " << round;
                return;
            }
        }
    }
}

}  // namespace
