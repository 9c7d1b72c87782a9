// Records of 1100, 1334 and 1500 bytes with counted tables: vignetting, red
// and blue magnification and distortion, each with its own radius array.
#include <cstdint>

#include "raw/lens_record_layouts.h"

namespace {

// Byte offsets into the record of 16-bit words; the three counts sit side by side and each array
// runs on from the one before.
constexpr std::uint64_t kImageWidth = 26;
constexpr std::uint64_t kImageHeight = 28;
constexpr std::uint64_t kVignetteCount = 120;
constexpr std::uint64_t kAberrationCount = 122;
constexpr std::uint64_t kDistortionCount = 124;
constexpr std::uint64_t kVignetteValues = 126;
constexpr std::uint64_t kVignetteRadii = 356;
constexpr std::uint64_t kRedValues = 586;
constexpr std::uint64_t kBlueValues = 632;
constexpr std::uint64_t kAberrationRadii = 678;
constexpr std::uint64_t kDistortionValues = 724;
constexpr std::uint64_t kDistortionRadii = 770;

// Each array has room up to the next one; a larger count reads other arrays.
constexpr std::uint32_t kVignetteRoom = (kVignetteRadii - kVignetteValues) / 2;
// Red, blue and the radii share one count, so one room serves all three: (632 - 586) / 2 = 23
// words.
constexpr std::uint32_t kAberrationRoom = (kBlueValues - kRedValues) / 2;
constexpr std::uint32_t kDistortionRoom = (kDistortionRadii - kDistortionValues) / 2;

// What differs between the two layouts and between bodies; the fits below are otherwise shared.
struct VariableTablesConstants {
    bool mSecondLayout;
    // Scales the falloff 1 - v/v0 before it is fitted.
    double mVignetteFactor;
    double mInvNormaliser;    // of the distortion and aberration radii
    double mAberrationShare;  // the magnification is rest + share·p/p0
    double mAberrationRest;
};

// The body matters only in the first layout. Share and rest must add up to 1, so that p = p0
// leaves a plane exactly on the G plane.
VariableTablesConstants ConstantsFor(bool secondLayout, std::uint32_t canonModelId) {
    if (secondLayout) return {true, 1.0, 1.0 / 4095.0, 0.005, 0.995};
    if (canonModelId == 0x805) return {false, 0.4, 1.0 / 736.0, 0.02, 0.98};
    return {false, 0.7, 1.0 / 1493.0, 0.02, 0.98};
}

// One zero among the first count words rejects the whole table. The callers divide by the first
// word, so this has to run before they do.
bool NoZeroWord(const LensRecordWords& words, std::uint64_t offset, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
        if (words.U16(offset + 2ull * i) == 0) return false;
    return true;
}

// Radii are scaled by the table's own last radius, so the last sample lies at r = 1. An unusable
// table returns early and leaves the current vignetting model in place.
void FitVignetting(const LensRecordWords& words, const LensRecordTarget& target, const VariableTablesConstants& c) {
    const std::uint32_t n = words.U16(kVignetteCount);
    // The zero test must come first: n - 1 below would wrap.
    if (n == 0 || n > kVignetteRoom || !NoZeroWord(words, kVignetteValues, n)) return;
    const std::uint16_t last = words.U16(kVignetteRadii + 2ull * (n - 1));
    if (last == 0) return;
    const double invR = 1.0 / last;
    const double v0 = words.U16(kVignetteValues);
    const double invV0 = 1.0 / v0;
    RadialSampleTable table;
    double v = v0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // A value word of 1 repeats the value the previous entry used.
        const std::uint16_t word = words.U16(kVignetteValues + 2ull * i);
        // The first word is taken as it stands, even a 1, since no entry precedes it. Words 1000,
        // 800, 1 give v = 1000, 800, 800.
        if (i == 0 || word != 1) v = word;
        const double r = words.U16(kVignetteRadii + 2ull * i) * invR;
        // With v0 = 1000, v = 800 and a factor of 0.7 the sample is 0.2 · 0.7 = 0.14; the first
        // entry always gives 0.
        table.Add(r, (1.0 - v * invV0) * c.mVignetteFactor);
    }
    double k[5];
    if (!FitVignetteCoefficients(table, k)) return;
    double cx, cy;
    LensVignetteCenter(target, words.U16(kImageWidth), words.U16(kImageHeight), &cx, &cy);
    InstallVignetteModel(SlotsOf(target), k, cx, cy);
}

// Unlike vignetting, the radii are scaled by a fixed constant, so the last sample need not lie at
// 1.
void FitDistortion(const LensRecordWords& words, const LensRecordTarget& target, const VariableTablesConstants& c) {
    const std::uint32_t n = words.U16(kDistortionCount);
    if (n == 0 || n > kDistortionRoom || !NoZeroWord(words, kDistortionValues, n)) return;
    const double invQ0 = 1.0 / words.U16(kDistortionValues);
    RadialSampleTable table;
    for (std::uint32_t i = 0; i < n; ++i) {
        const double q = words.U16(kDistortionValues + 2ull * i);
        const double r = words.U16(kDistortionRadii + 2ull * i) * c.mInvNormaliser;
        // The first layout applies only 80% of the ratio q/q0 and keeps 20% of r. For r = 0.5 and
        // q/q0 = 0.9 it gives 0.36 + 0.1 = 0.46, the second layout 0.45.
        if (c.mSecondLayout)
            table.Add(r, (q * r) * invQ0);
        else
            table.Add(r, ((q * 0.8) * r) * invQ0 + r * 0.2);
    }
    double k[4];
    if (!FitWarpCoefficients(table, k)) return;
    if (c.mSecondLayout && !FitDistortionScale(k, words.U16(kImageWidth), words.U16(kImageHeight))) return;
    InstallWarpModel(SlotsOf(target), 1, k);
}

// The plane's source radius is the G plane's D times rest + share·p/p0.
bool FitMagnifiedPlane(const LensRecordWords& words, std::uint64_t values, std::uint32_t n,
                       const VariableTablesConstants& c, const double g[4], double k[4]) {
    // FitAberration has already refused zero words, so the division holds. With p/p0 = 1.1 and a
    // share of 0.02 the source radius is d · (0.022 + 0.98) = 1.002 · d.
    const double invP0 = 1.0 / words.U16(values);
    RadialSampleTable table;
    for (std::uint32_t i = 0; i < n; ++i) {
        const double p = words.U16(values + 2ull * i);
        const double r = words.U16(kAberrationRadii + 2ull * i) * c.mInvNormaliser;
        const double d = EvaluateWarpPolynomial(g, r);
        table.Add(r, ((p * c.mAberrationShare) * d) * invP0 + d * c.mAberrationRest);
    }
    return FitWarpCoefficients(table, k);
}

// Red and blue are fitted relative to the G plane of the model now in the target: the one
// FitDistortion has just installed, or an earlier one if it installed nothing.
void FitAberration(const LensRecordWords& words, const LensRecordTarget& target, const VariableTablesConstants& c) {
    const std::uint32_t n = words.U16(kAberrationCount);
    if (n == 0 || n > kAberrationRoom || !NoZeroWord(words, kRedValues, n) || !NoZeroWord(words, kBlueValues, n))
        return;
    // Aberration without a warp model to refer to is dropped.
    const LensWarpModel* model = *target.mLensWarpModel;
    if (!model) return;
    double g[4];
    for (int j = 0; j < 4; ++j) g[j] = model->mRadial[1][j];
    double red[4], blue[4];
    // Both fits must succeed before either plane is set, so red and blue change together or not at
    // all.
    if (!FitMagnifiedPlane(words, kRedValues, n, c, g, red) || !FitMagnifiedPlane(words, kBlueValues, n, c, g, blue))
        return;
    SetWarpPlane(SlotsOf(target), 0, red);
    SetWarpPlane(SlotsOf(target), 2, blue);
}

}  // namespace

// Distortion must come before aberration, which reads its G plane. Each step skips only its own
// unusable table, so the others still apply.
void ParseVariableTablesRecord(const LensRecordWords& words, const LensRecordTarget& target, bool secondLayout) {
    const VariableTablesConstants c = ConstantsFor(secondLayout, target.mCanonModelId);
    FitVignetting(words, target, c);
    FitDistortion(words, target, c);
    FitAberration(words, target, c);
}
