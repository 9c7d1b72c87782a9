// The lens-model check: which models a lens could have, and what a record
// whose fit fails it leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "raw/lens_model_check.h"
#include "raw/lens_records.h"
#include "tests/camera/lens_record_writer.h"
#include "tests/camera/lens_test_context.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const LensModelImage kLandscape{640, 480};  // half-sides 0.8 and 0.6 of the half-diagonal
// Zero width and height, so no aspect ratio is known. The wider half-side may then approach the
// whole half-diagonal, and the limit on a uniform scale drops from 1 + 0.5/0.8 = 1.625 to 1 +
// 0.5/1 = 1.5. The two rows that use this size, 1.45 and 1.55, lie on either side of it.
const LensModelImage kUnknown{};

// Every row is checked about the image centre (0.5, 0.5). Some rows break several rules at once
// and so fix which fault is reported first: a scale of 2.1 also leaves the image, yet it must come
// back as too steep, and the oscillating record must come back as not increasing. The overflowing
// row has finite coefficients, so kNotFinite is not confined to NaN or infinite input.
TEST(LensModelCheck, Distortion) {
    struct Row {
        const char* name;
        // With s = r², a radius r maps to r·(k0 + k1·s + k2·s² + k3·s³), so the slope is k0 +
        // 3·k1·s + 5·k2·s² + 7·k3·s³. That is why the narrow-dip rows divide by 3 and 5. At the
        // rim (s = 1) the slope of {1, -0.4, 0, 0} is 1 − 1.2 = −0.2, and that of {1, 0, 0, 0.2}
        // is 1 + 1.4 = 2.4.
        double k[4];
        LensModelImage image;
        LensModelFault want;
    };
    const Row rows[] = {
        {"identity", {1, 0, 0, 0}, kLandscape, LensModelFault::kNone},
        {"barrel", {0.98, -0.05, 0.008, 0}, kLandscape, LensModelFault::kNone},
        {"pincushion", {0.95, 0.08, -0.01, 0.002}, kLandscape, LensModelFault::kNone},
        // The record of the report: it turns back and maps far outside.
        {"oscillating", {-711.9, 6076.9, -21741.9, 16864.7}, kLandscape, LensModelFault::kNotIncreasing},
        {"negative scale", {-1, 0, 0, 0}, kLandscape, LensModelFault::kNotIncreasing},
        {"turns back at the rim", {1, -0.4, 0, 0}, kLandscape, LensModelFault::kNotIncreasing},
        // Slope 1 − 4.004·s + 4.004·s² (s = r²) dips to −0.001 at s = 0.5
        // only; 0.999 in place of 1.001 keeps it above 0.
        {"narrow dip", {1, -4.004 / 3, 4.004 / 5, 0}, kLandscape, LensModelFault::kNotIncreasing},
        {"narrow dip just above", {1, -3.996 / 3, 3.996 / 5, 0}, kLandscape, LensModelFault::kNone},
        {"steep", {2.1, 0, 0, 0}, kLandscape, LensModelFault::kTooSteep},
        {"steep at the rim only", {1, 0, 0, 0.2}, kLandscape, LensModelFault::kTooSteep},
        // A corner of the landscape image may go to 1 + 0.5/0.8 = 1.625 of its
        // radius, an edge midpoint half a half-diagonal beyond itself.
        {"corner within the margin", {1.6, 0, 0, 0}, kLandscape, LensModelFault::kNone},
        {"corner beyond the margin", {1.65, 0, 0, 0}, kLandscape, LensModelFault::kOutsideImage},
        {"no size: every aspect", {1.55, 0, 0, 0}, kUnknown, LensModelFault::kOutsideImage},
        {"no size, within", {1.45, 0, 0, 0}, kUnknown, LensModelFault::kNone},
        {"NaN", {1, kNaN, 0, 0}, kLandscape, LensModelFault::kNotFinite},
        {"infinite", {1, 0, std::numeric_limits<double>::infinity(), 0}, kLandscape, LensModelFault::kNotFinite},
        {"overflowing", {1, 1e300, 1e300, 1e300}, kLandscape, LensModelFault::kNotFinite},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The names are compared, not the enum values, so that a failure prints words.
        EXPECT_EQ(LensModelFaultName(CheckLensDistortion(row.k, row.image, 0.5, 0.5)), LensModelFaultName(row.want));
    }
}

TEST(LensModelCheck, WarpModelPlanesAndCentre) {
    // Builds a model that passes the check, with the same curve in all three planes and zero
    // tangential terms. Each row then changes one thing, and the fault it gets can come from that
    // change alone.
    auto model = [](int planes, double redScale, double centerX) {
        LensWarpModel m{};
        m.mPlaneCount = std::uint8_t(planes);
        m.mKind = 1;
        // These are the coefficients of the barrel row in the Distortion test, which is expected
        // to pass.
        const double g[4] = {0.98, -0.05, 0.008, 0};
        for (int p = 0; p < 3; ++p)
            for (int j = 0; j < 4; ++j) m.mRadial[p][j] = g[j];
        // Scaling all four coefficients scales the mapped radius by the same factor at every r.
        // Red therefore leaves green by a fixed share, 4.9% for 1.049 and 5.1% for 1.051, and the
        // rows bracket the aberration bound without depending on the radius.
        for (int j = 0; j < 4; ++j) m.mRadial[0][j] *= redScale;
        m.mCenterX = centerX;
        m.mCenterY = 0.5;
        return m;
    };
    struct Row {
        const char* name;
        LensWarpModel m;
        LensModelFault want;
    };
    LensWarpModel tangentialNaN = model(3, 1.0, 0.5);
    // The radial part stays sound and the NaN sits in the last plane, so the row passes only if
    // the tangential terms are examined beyond the first plane.
    tangentialNaN.mTangential[2][1] = kNaN;
    // The one-plane rows still carry the unscaled curve in planes 1 and 2. Red at 1.2 would break
    // the aberration bound in a three-plane model, so accepting it shows that the unused planes
    // are not compared. At 2.2 the slope in the centre is 2.2 · 0.98 = 2.156, which is too steep.
    const Row rows[] = {
        {"three planes", model(3, 1.004, 0.5), LensModelFault::kNone},
        {"red 4.9% larger", model(3, 1.049, 0.5), LensModelFault::kNone},
        {"red 5.1% larger", model(3, 1.051, 0.5), LensModelFault::kAberrationTooLarge},
        {"red 5.1% smaller", model(3, 0.949, 0.5), LensModelFault::kAberrationTooLarge},
        // Plane 0 serves every colour of a one-plane model.
        {"one plane", model(1, 1.2, 0.5), LensModelFault::kNone},
        {"one plane, steep", model(1, 2.2, 0.5), LensModelFault::kTooSteep},
        {"two planes", model(2, 1.0, 0.5), LensModelFault::kBadPlaneCount},
        {"centre outside", model(3, 1.0, 1.01), LensModelFault::kCentreOutside},
        {"tangential NaN", tangentialNaN, LensModelFault::kNotFinite},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LensModelFaultName(CheckLensWarpModel(row.m, kLandscape)), LensModelFaultName(row.want));
    }
}

TEST(LensModelCheck, Vignetting) {
    struct Row {
        const char* name;
        // The gain is 1 + p0·s + p1·s² + … + p4·s⁵ with s running from 0 at the centre to 1 at the
        // farthest corner. The real fall-off reaches 1 + 0.41 − 0.12 + 0.05 − 0.01 + 0.002 = 1.332
        // there.
        LensVignetteModel m;
        LensModelFault want;
    };
    // A gain of exactly 16 passes, while a gain of 0 is refused like a negative one. The hump
    // reaches 1 + 30.1 − 15.05 = 16.05 halfway out and returns to 1 at the corner, so a test of
    // the end points alone would miss it. Centres are allowed on the border itself, 0 and 1
    // included.
    const Row rows[] = {
        {"none", {{0, 0, 0, 0, 0}, 0.5, 0.5}, LensModelFault::kNone},
        {"a real fall-off", {{0.41, -0.12, 0.05, -0.01, 0.002}, 0.505, 0.495}, LensModelFault::kNone},
        {"gain 16 at the corner", {{15, 0, 0, 0, 0}, 0.5, 0.5}, LensModelFault::kNone},
        {"gain 17 at the corner", {{16, 0, 0, 0, 0}, 0.5, 0.5}, LensModelFault::kGainOutOfRange},
        // 1 + 60·s − 60·s²: 16 at s = 0.5 only, 1 at both ends.
        {"a hump inside", {{60.2, -60.2, 0, 0, 0}, 0.5, 0.5}, LensModelFault::kGainOutOfRange},
        {"darkens to black", {{-1, 0, 0, 0, 0}, 0.5, 0.5}, LensModelFault::kGainOutOfRange},
        {"negative", {{-3, 1, 0, 0, 0}, 0.5, 0.5}, LensModelFault::kGainOutOfRange},
        {"NaN", {{0.1, kNaN, 0, 0, 0}, 0.5, 0.5}, LensModelFault::kNotFinite},
        {"centre outside", {{0.1, 0, 0, 0, 0}, 0.5, -0.01}, LensModelFault::kCentreOutside},
        {"centre on the edge", {{0.1, 0, 0, 0, 0}, 1.0, 0.0}, LensModelFault::kNone},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LensModelFaultName(CheckLensVignetteModel(row.m)), LensModelFaultName(row.want));
    }
}

// ---- Records whose fits fail ----------------------------------------------------

// A 968-byte record: the words of a sound lens, then rows change one model.
struct Record968 {
    // Empty until the constructor stores the written record. 0x4949 is the TIFF mark for
    // little-endian data, and the test passes the same mark to the parser.
    RecordBytes bytes{0, 0x4949};
    // Must belong to the size that the constructor writes, or the rows would patch the wrong
    // words.
    Words32Offsets at = Words32OffsetsFor(968);
    Record968() {
        Words32Spec spec;
        spec.target.distortion = {1, -0.05, 0.008, 0};
        spec.target.shift = true;
        spec.target.red = {0.0008, 0.0004, 0, 0};
        spec.target.blue = {-0.0006, -0.0004, 0, 0};
        spec.target.vignette = {0.3, 0.06, 0, 0, 0};
        LensTruth truth;
        bytes = WriteWords32Record(spec, &truth);
    }
};

// Earlier models, as an earlier record would have left them.
void InstallEarlier(LensTestContext* ctx) {
    // The memory is zeroed, so only the fields that matter are set below; the higher radial
    // coefficients and the tangential terms stay 0.
    ctx->mLensWarpModel = static_cast<LensWarpModel*>(std::calloc(1, sizeof(LensWarpModel)));
    ctx->mLensVignetteModel = static_cast<LensVignetteModel*>(std::calloc(1, sizeof(LensVignetteModel)));
    LensWarpModel& w = *ctx->mLensWarpModel;
    w.mPlaneCount = 3;
    w.mKind = 1;
    // Gives 0.970, 0.971 and 0.972: well inside every bound, and unlike anything the record fits,
    // so a model left in place can be told from a new one.
    for (int p = 0; p < 3; ++p) w.mRadial[p][0] = 0.97 + 0.001 * p;
    w.mCenterX = w.mCenterY = 0.5;
    ctx->mLensVignetteModel->mParams[0] = 0.1;
    ctx->mLensVignetteModel->mCenterX = ctx->mLensVignetteModel->mCenterY = 0.5;
}

// Each damaged record is read twice. FitLensRecord fills a second context without the check, which
// shows what the fit alone gives; ParseLensRecord then fills the context under test. The result
// must be the fitted model where it is sound and the earlier state where it is not.
TEST(LensModelCheck, RecordsWhoseFitsFailLeaveTheModelsInPlace) {
    struct Row {
        const char* name;
        void (*damage)(Record968& r);
        // The first flag means that the whole warp model is refused, the second that only red and
        // blue are given up and follow green. The vignetting model is judged on its own, so its
        // flag is independent of the other two.
        bool warpRefused, aberrationDropped, vignetteRefused;
    };
    const Row rows[] = {
        {"sound", [](Record968&) {}, false, false, false},
        // A linear-term adjustment of 2000 thousandths makes k0 negative.
        {"distortion turns back", [](Record968& r) { r.bytes.Put32(r.at.a, 2000); }, true, false, false},
        // Red displacements 300 times as large: red leaves green by far more
        // than the bound, green stays sound.
        {"red far from green",
         [](Record968& r) {
             for (std::uint32_t i = 0; i < 10; ++i) {
                 // A pair takes 8 bytes and its displacement is the second word, hence the + 4.
                 // For i = 3 the offset is 28 bytes past the start of the pairs.
                 const std::uint32_t at = r.at.p2 + 8 * i + 4;
                 // The word is read unsigned, so the cast restores the sign of a negative
                 // displacement. The ll suffix makes the product 64 bits wide, so it cannot
                 // overflow before it is stored.
                 r.bytes.PutS32(at, static_cast<std::int32_t>(r.bytes.Get32(at)) * 300ll);
             }
         },
         false, true, false},
        // A reference level of 1 makes every level a deep negative gain.
        {"gain below zero", [](Record968& r) { r.bytes.Put32(r.at.v0, 1); }, false, false, true},
    };
    for (const Row& row : rows) {
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (earlier ? ", with earlier models" : ", fresh"));
            Record968 r;
            row.damage(r);
            LensTestContext ctx;
            UseTestSensor(&ctx);
            if (earlier) InstallEarlier(&ctx);
            LensWarpModel warpBefore{};
            LensVignetteModel vignetteBefore{};
            if (earlier) {
                warpBefore = *ctx.mLensWarpModel;
                vignetteBefore = *ctx.mLensVignetteModel;
            }

            // Unchecked, the record's fits are what the row says.
            LensTestContext fitted;
            // Both contexts need the same sensor, because the fits are compared byte for byte
            // further down.
            UseTestSensor(&fitted);
            FitLensRecord(r.bytes.Bytes().data(), r.bytes.Size(), 0x4949, fitted.Target());
            // The warp fit must exist in every row. A missing model after ParseLensRecord is then
            // due to the check and not to a fit that never came about.
            ASSERT_NE(fitted.mLensWarpModel, nullptr);
            const LensModelImage image = LensRecordImage(fitted.Target());
            // Confirms that the damage really produces a faulty fit. Without this, a row whose
            // patch had no effect would test nothing.
            EXPECT_EQ(CheckLensWarpModel(*fitted.mLensWarpModel, image) != LensModelFault::kNone,
                      row.warpRefused || row.aberrationDropped);
            // A vignetting fit may fail by giving no model at all or by giving one that the check
            // rejects. Both count as refused, since both leave the earlier state in place.
            EXPECT_EQ(!fitted.mLensVignetteModel ||
                          CheckLensVignetteModel(*fitted.mLensVignetteModel) != LensModelFault::kNone,
                      row.vignetteRefused);

            ParseLensRecord(r.bytes.Bytes().data(), r.bytes.Size(), 0x4949, ctx.Target());
            if (row.warpRefused) {
                if (earlier) {
                    ASSERT_NE(ctx.mLensWarpModel, nullptr);
                    // A refused fit must not touch the earlier model, not even in part.
                    EXPECT_EQ(std::memcmp(ctx.mLensWarpModel, &warpBefore, sizeof warpBefore), 0);
                } else {
                    EXPECT_EQ(ctx.mLensWarpModel, nullptr);
                }
            } else {
                ASSERT_NE(ctx.mLensWarpModel, nullptr);
                const LensWarpModel& m = *ctx.mLensWarpModel;
                // Green comes from the fit whether or not the aberration was dropped.
                EXPECT_EQ(std::memcmp(m.mRadial[1], fitted.mLensWarpModel->mRadial[1], sizeof m.mRadial[1]), 0);
                for (const int p : {0, 2}) {
                    // When the aberration is dropped both planes become copies of green, blue
                    // included, although only the red displacements were damaged.
                    const double* want = row.aberrationDropped ? m.mRadial[1] : fitted.mLensWarpModel->mRadial[p];
                    EXPECT_EQ(std::memcmp(m.mRadial[p], want, sizeof m.mRadial[p]), 0) << p;
                }
                // Whatever is kept has to pass the same check that rejected the raw fit.
                EXPECT_EQ(CheckLensWarpModel(m, image), LensModelFault::kNone);
            }
            if (row.vignetteRefused) {
                if (earlier) {
                    ASSERT_NE(ctx.mLensVignetteModel, nullptr);
                    EXPECT_EQ(std::memcmp(ctx.mLensVignetteModel, &vignetteBefore, sizeof vignetteBefore), 0);
                } else {
                    EXPECT_EQ(ctx.mLensVignetteModel, nullptr);
                }
            } else {
                ASSERT_NE(ctx.mLensVignetteModel, nullptr);
                EXPECT_EQ(std::memcmp(ctx.mLensVignetteModel, fitted.mLensVignetteModel, sizeof(LensVignetteModel)), 0);
            }
        }
    }
}

}  // namespace
