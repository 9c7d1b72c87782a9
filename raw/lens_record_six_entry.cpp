// Records of 1334 bytes (bodies the counted-table layouts do not take) and
// 632 bytes of body 0x412: six-entry tables, 16-bit words.
#include <cstdint>

#include "raw/lens_record_layouts.h"

namespace {

// Six 16-bit words make 12 bytes, hence the steps of 12 between the array offsets below; the last
// array ends at byte 114.
constexpr int kEntries = 6;
constexpr std::uint64_t kImageWidth = 26;
constexpr std::uint64_t kImageHeight = 28;
constexpr std::uint64_t kVignetteValues = 30;
constexpr std::uint64_t kVignetteRadii = 42;
constexpr std::uint64_t kRedValues = 54;
constexpr std::uint64_t kBlueValues = 66;
constexpr std::uint64_t kAberrationRadii = 78;
constexpr std::uint64_t kDistortionValues = 90;
constexpr std::uint64_t kDistortionRadii = 102;

// Entry 0 of a value array becomes a divisor, so a zero there must be caught first. Words beyond
// the record read as 0, so an array cut short is rejected too.
bool NoZeroWord(const LensRecordWords& words, std::uint64_t offset) {
    for (int i = 0; i < kEntries; ++i)
        if (words.U16(offset + 2ull * i) == 0) return false;
    return true;
}

// The sixth radius normalises its array; 4095 stands for 4095·0.625.
double RadiusNormaliser(const LensRecordWords& words, std::uint64_t radii) {
    const std::uint16_t last = words.U16(radii + 2ull * (kEntries - 1));
    // 4095 gives 2559.375. A last word of 0 is returned as 0, which callers must test before
    // taking the reciprocal.
    return last == 4095 ? 4095 * 0.625 : last;
}

// Scales the distortion radius d by 0.9875 + 0.0125·p/p0, so an entry equal to the first leaves d
// as it is. With p0 = 1000 and p = 1100 the factor is 1.00125. The first value must be non-zero,
// which the caller checks with NoZeroWord.
bool FitMagnifiedPlane(const LensRecordWords& words, std::uint64_t values, double invN, const double g[4],
                       double k[4]) {
    const double invP0 = 1.0 / words.U16(values);
    RadialSampleTable table;
    for (int i = 0; i < kEntries; ++i) {
        const double p = words.U16(values + 2ull * i);
        const double r = words.U16(kAberrationRadii + 2ull * i) * invN;
        const double d = EvaluateWarpPolynomial(g, r);
        table.Add(r, ((p * 0.0125) * invP0) * d + d * 0.9875);
    }
    return FitWarpCoefficients(table, k);
}

}  // namespace

void ParseSixEntryTablesRecord(const LensRecordWords& words, const LensRecordTarget& target) {
    const LensModelSlots slots = SlotsOf(target);
    const std::uint16_t width = words.U16(kImageWidth);
    const std::uint16_t height = words.U16(kImageHeight);

    const double vignetteNormaliser = RadiusNormaliser(words, kVignetteRadii);
    if (NoZeroWord(words, kVignetteValues) && vignetteNormaliser != 0.0) {
        const double invN = 1.0 / vignetteNormaliser;
        const double invV0 = 1.0 / words.U16(kVignetteValues);
        RadialSampleTable table;
        for (int i = 0; i < kEntries; ++i) {
            const double r = words.U16(kVignetteRadii + 2ull * i) * invN;
            // Falloff relative to the first value: 3000 after 4000 gives 0.25. Entry 0 is set to
            // exactly 0 rather than left to the rounding of v·(1/v).
            table.Add(r, i == 0 ? 0.0 : 1.0 - words.U16(kVignetteValues + 2ull * i) * invV0);
        }
        double k[5];
        // Five of the six radii must be distinct and non-zero for this fit; otherwise the slot
        // keeps the model it had.
        if (FitVignetteCoefficients(table, k)) {
            double cx, cy;
            LensVignetteCenter(target, width, height, &cx, &cy);
            InstallVignetteModel(slots, k, cx, cy);
        }
    }

    // Distortion comes before aberration because the red and blue planes below are fitted around
    // the warp model this step leaves in the slot.
    const double distortionNormaliser = RadiusNormaliser(words, kDistortionRadii);
    if (NoZeroWord(words, kDistortionValues) && distortionNormaliser != 0.0) {
        const double invN = 1.0 / distortionNormaliser;
        const double q0 = words.U16(kDistortionValues);
        RadialSampleTable table;
        for (int i = 0; i < kEntries; ++i) {
            const double r = words.U16(kDistortionRadii + 2ull * i) * invN;
            table.Add(r, i == 0 ? r : (r * words.U16(kDistortionValues + 2ull * i)) / q0);
        }
        double k[4];
        // The second call overwrites the fitted k0 using the image size. Installing only after
        // both succeed keeps an unscaled fit out of the slot.
        if (FitWarpCoefficients(table, k) && FitDistortionScale(k, width, height)) InstallWarpModel(slots, 1, k);
    }

    const double aberrationNormaliser = RadiusNormaliser(words, kAberrationRadii);
    if (NoZeroWord(words, kRedValues) && NoZeroWord(words, kBlueValues) && aberrationNormaliser != 0.0) {
        // Without a warp model the planes are fitted around D(r) = r, and the
        // identity is installed only when both fits hold.
        double g[4] = {1.0, 0.0, 0.0, 0.0};
        // Plane 1 is valid even in a one-plane model, since InstallWarpModel fills all three.
        if (const LensWarpModel* model = *target.mLensWarpModel)
            for (int j = 0; j < 4; ++j) g[j] = model->mRadial[1][j];
        const double invN = 1.0 / aberrationNormaliser;
        double red[4], blue[4];
        // Both fits finish before the model is touched, so a failure in either colour leaves it
        // unchanged instead of correcting one colour alone.
        if (FitMagnifiedPlane(words, kRedValues, invN, g, red) &&
            FitMagnifiedPlane(words, kBlueValues, invN, g, blue)) {
            if (!*target.mLensWarpModel) InstallIdentityWarpModel(slots);
            SetWarpPlane(slots, 0, red);
            SetWarpPlane(slots, 2, blue);
        }
    }
}
