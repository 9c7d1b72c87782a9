// Records of 116, 452, 456, 458, 460, 612 and 632 bytes: seven tables in one
// of three forms, 16-bit words. They also carry the size of the image their
// radii refer to, which sets the lens scale.
#include <cstdint>

#include "raw/crop_factor.h"
#include "raw/lens_record_layouts.h"

namespace {

constexpr int kTables = 7;
// Bounds the second dimension of the local table array, so no form may have more entries than
// this.
constexpr int kMaxEntries = 15;

// Where one form keeps its tables and how its levels are scaled. Table number t starts at
// mFirstTable + t·mTableStride, and the stride may exceed the entries read: the long form reads 30
// of every 46 bytes.
struct LensTableForm {
    int mEntries;
    std::uint64_t mImageSize;  // offset of W, then H
    std::uint64_t mFirstTable;
    std::uint64_t mTableStride;
    double mVignetteScale;
    double mAberrationFactor;
};

// kLensTableForm: short, shifted, long.
constexpr LensTableForm kLensTableForm[] = {
    {6, 22, 26, 12, 0.6, 0.01},
    {6, 34, 38, 12, 0.6, 0.01},
    {15, 22, 122, 46, 1.0, 0.02},
};
// These values index kLensTableForm, so they must follow the order of its rows.
enum : int { kShortForm, kShiftedForm, kLongForm };

constexpr std::uint64_t kFormWord = 2;
constexpr std::uint64_t kLongFormMarks = 116;

// The order of the tables in the record: each value is multiplied by the stride to find its table
// and also indexes the local copies.
enum : int {
    kVignetteLevels,
    kVignetteRadii,
    kRedLevels,
    kBlueLevels,
    kAberrationRadii,
    kDistortionRatios,
    kDistortionRadii,
};

// LensTableRadiusScale: the last radius, except that 4095 on a smaller sensor
// means the full-frame corner and is divided by the crop factor.
double LensTableRadiusScale(std::uint16_t last, double cropFactor) {
    // A crop factor of 1.6 gives 0.625 and turns 4095 into 2559.375; a factor of 1 or less leaves
    // 4095 alone.
    const double inverse = 1.0 / cropFactor;
    return last == 4095 && inverse < 1.0 ? last * inverse : static_cast<double>(last);
}

// The form word decides first: 612 and 632 are shifted and values below 117 are short. Larger
// values are long only if the three words at 116, 118 and 120 are all 15, and short otherwise.
int SelectForm(const LensRecordWords& words) {
    const std::uint16_t f = words.U16(kFormWord);
    if (f == 612 || f == 632) return kShiftedForm;
    if (f < 117) return kShortForm;
    // The long form's marks are read only where the record has them.
    if (words.Holds(kLongFormMarks, 6) && words.U16(kLongFormMarks) == 15 && words.U16(kLongFormMarks + 2) == 15 &&
        words.U16(kLongFormMarks + 4) == 15)
        return kLongForm;
    return kShortForm;
}

bool FitMagnifiedPlane(const std::uint16_t* levels, const std::uint16_t* radii, int n, double invR, double a,
                       const double g[4], double k[4]) {
    const double first = levels[0];
    const double invFirst = 1.0 / first;
    RadialSampleTable table;
    for (int i = 0; i < n; ++i) {
        const double r = radii[i] * invR;
        // A level equal to the first leaves the distortion radius unchanged. With first = 1000,
        // level = 1100 and a = 0.02 the factor is 1.002. The first level must be non-zero, which
        // the caller has checked.
        table.Add(r, (((levels[i] - first) * a) * invFirst + 1.0) * EvaluateWarpPolynomial(g, r));
    }
    return FitWarpCoefficients(table, k);
}

}  // namespace

void ParseSmallTablesRecord(const LensRecordWords& words, const LensRecordTarget& target) {
    const LensTableForm& form = kLensTableForm[SelectForm(words)];
    const int n = form.mEntries;
    // The last table needs only its entries, not a full stride: the short form must reach byte
    // 110, the long form 428. Failing here leaves the target untouched, lens scale included.
    if (!words.Holds(form.mFirstTable, form.mTableStride * (kTables - 1) + 2ull * n)) return;

    const std::uint16_t width = words.U16(form.mImageSize);
    const std::uint16_t height = words.U16(form.mImageSize + 2);
    // Runs before the fits and does not depend on them, so a record with unusable tables still
    // passes its image size on.
    SetLensScaleFromLensData(width, height, target.mSensorWidth, target.mSensorHeight, target.mLensScale);

    std::uint16_t t[kTables][kMaxEntries];
    // Flags are gathered for all seven tables but consulted only for levels and ratios. A zero
    // radius is acceptable, being the image centre.
    bool anyZero[kTables] = {};
    for (int table = 0; table < kTables; ++table)
        for (int i = 0; i < n; ++i) {
            t[table][i] = words.U16(form.mFirstTable + form.mTableStride * table + 2ull * i);
            anyZero[table] = anyZero[table] || t[table][i] == 0;
        }
    const double cropFactor = LookupCropFactor(target.mCanonModelId);
    const LensModelSlots slots = SlotsOf(target);

    const double vignetteScale = LensTableRadiusScale(t[kVignetteRadii][n - 1], cropFactor);
    if (!anyZero[kVignetteLevels] && vignetteScale != 0.0) {
        const double invR = 1.0 / vignetteScale;
        const double invFirst = 1.0 / t[kVignetteLevels][0];
        RadialSampleTable table;
        // A level of 900 after a first level of 1000 gives 0.1, which the short and shifted forms
        // reduce to 0.06 and the long form keeps.
        for (int i = 0; i < n; ++i)
            table.Add(t[kVignetteRadii][i] * invR, (1.0 - t[kVignetteLevels][i] * invFirst) * form.mVignetteScale);
        double k[5];
        if (FitVignetteCoefficients(table, k)) {
            double cx, cy;
            LensVignetteCenter(target, width, height, &cx, &cy);
            InstallVignetteModel(slots, k, cx, cy);
        }
    }

    const double distortionScale = LensTableRadiusScale(t[kDistortionRadii][n - 1], cropFactor);
    if (!anyZero[kDistortionRatios] && distortionScale != 0.0) {
        const double invR = 1.0 / distortionScale;
        const double invFirst = 1.0 / t[kDistortionRatios][0];
        RadialSampleTable table;
        for (int i = 0; i < n; ++i) {
            const double r = t[kDistortionRadii][i] * invR;
            // The ratio to the first entry scales the radius: 980 after 1000 at r = 0.5 gives a
            // source radius of 0.49.
            table.Add(r, (t[kDistortionRatios][i] * r) * invFirst);
        }
        double k[4];
        if (FitWarpCoefficients(table, k) && FitDistortionScale(k, width, height)) InstallWarpModel(slots, 1, k);
    }

    // This step must stay after the distortion step, whose model supplies g. If that step
    // installed nothing, a model already in the slot is used.
    const double aberrationScale = LensTableRadiusScale(t[kAberrationRadii][n - 1], cropFactor);
    if (!anyZero[kRedLevels] && !anyZero[kBlueLevels] && aberrationScale != 0.0) {
        // Without a warp model the planes are fitted around G(r) = r, and the
        // identity is installed only when both fits hold.
        double g[4] = {1.0, 0.0, 0.0, 0.0};
        if (const LensWarpModel* model = *target.mLensWarpModel)
            for (int j = 0; j < 4; ++j) g[j] = model->mRadial[1][j];
        const double invR = 1.0 / aberrationScale;
        double red[4], blue[4];
        if (FitMagnifiedPlane(t[kRedLevels], t[kAberrationRadii], n, invR, form.mAberrationFactor, g, red) &&
            FitMagnifiedPlane(t[kBlueLevels], t[kAberrationRadii], n, invR, form.mAberrationFactor, g, blue)) {
            // The slot is read again because the planes need a model to be written into. If this
            // allocation fails, both SetWarpPlane calls do nothing.
            if (!*target.mLensWarpModel) InstallIdentityWarpModel(slots);
            // Plane 1 keeps the distortion as green, and SetWarpPlane raises the plane count from
            // 1 to 3.
            SetWarpPlane(slots, 0, red);
            SetWarpPlane(slots, 2, blue);
        }
    }
}
