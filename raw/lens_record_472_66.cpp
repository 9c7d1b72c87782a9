// Records of 472 bytes (distortion, red and blue magnification, vignetting)
// and 66 bytes (distortion only), 16-bit words.
#include <cstdint>

#include "raw/lens_record_layouts.h"

namespace {

constexpr std::uint64_t kDistortionCount = 34;
constexpr std::uint64_t kDistortionScale = 36;
constexpr std::uint64_t kDistortionTable = 38;
constexpr std::uint64_t kDistortionNormaliser = 62;
constexpr std::uint64_t kAberrationCount = 98;
constexpr std::uint64_t kRedScale = 100;
constexpr std::uint64_t kRedTable = 102;
constexpr std::uint64_t kVignetteMarker = 200;
constexpr std::uint64_t kVignetteReference = 202;
constexpr std::uint64_t kVignetteTable = 204;
constexpr std::uint64_t kVignetteNormaliser = 248;
constexpr int kVignettePairs = 12;
constexpr int kRecord66Pairs = 7;

// Distortion pairs (radius, value): the value over sV is the ratio of source
// to image radius. False when the table cannot be used.
bool FitDistortionPairs(const LensRecordWords& words, std::uint32_t count, double k[4]) {
    if (count == 0 || !words.Holds(kDistortionTable, 4ull * count)) return false;
    const std::uint16_t sV = words.U16(kDistortionScale);
    const std::uint16_t sR = words.U16(kDistortionNormaliser);
    if (sV == 0 || sR == 0) return false;
    const double invR = 1.0 / sR;
    const double invV = 1.0 / sV;
    RadialSampleTable table;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t radius = words.U16(kDistortionTable + 4ull * i);
        const std::uint16_t value = words.U16(kDistortionTable + 4ull * i + 2);
        if (value == 0) return false;
        const double r = radius * invR;
        table.Add(r, (r * invV) * value);
    }
    return FitWarpCoefficients(table, k);
}

// Triples (radius, value, unused): the plane's source radius is the
// distortion D times the magnification 0.9 + 0.1·value/scale.
bool FitMagnifiedPlane(const LensRecordWords& words, std::uint64_t offset, std::uint32_t count, std::uint16_t scale,
                       std::uint16_t normaliser, const double d[4], double k[4]) {
    if (scale == 0 || normaliser == 0) return false;
    const double invN = 1.0 / normaliser;
    const double valueFactor = 0.1 / scale;
    RadialSampleTable table;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t radius = words.U16(offset + 6ull * i);
        const std::uint16_t value = words.U16(offset + 6ull * i + 2);
        if (value == 0) return false;
        const double r = radius * invN;
        table.Add(r, (value * valueFactor + 0.9) * EvaluateWarpPolynomial(d, r));
    }
    return FitWarpCoefficients(table, k);
}

}  // namespace

void ParseLensRecord472(const LensRecordWords& words, const LensRecordTarget& target) {
    const LensModelSlots slots = SlotsOf(target);

    // An unusable distortion table gives the identity, and the planes below
    // are fitted around D(r) = r.
    double d[4] = {1.0, 0.0, 0.0, 0.0};
    if (FitDistortionPairs(words, words.U16(kDistortionCount), d))
        InstallWarpModel(slots, 3, d);
    else
        InstallIdentityWarpModel(slots);

    // The blue scale and table follow the red table at fixed positions, even
    // when the red table is unusable.
    const std::uint32_t m = words.U16(kAberrationCount);
    const std::uint64_t blueScale = kRedTable + 6ull * m;
    const std::uint64_t blueTable = blueScale + 2;
    if (m > 0 && words.Holds(blueTable, 6ull * m)) {
        const std::uint16_t normaliser = words.U16(kRedTable + 6ull * (m - 1));
        double k[4];
        if (FitMagnifiedPlane(words, kRedTable, m, words.U16(kRedScale), normaliser, d, k)) SetWarpPlane(slots, 0, k);
        if (FitMagnifiedPlane(words, blueTable, m, words.U16(blueScale), normaliser, d, k)) SetWarpPlane(slots, 2, k);
    }

    if (words.U16(kVignetteMarker) != 15) return;
    const std::uint16_t ref = words.U16(kVignetteReference);
    const std::uint16_t sN = words.U16(kVignetteNormaliser);
    if (ref == 0 || sN == 0) return;
    const double invN = 1.0 / sN;
    const double levelFactor = 0.7 / ref;
    RadialSampleTable table;
    for (int i = 0; i < kVignettePairs; ++i) {
        const std::uint16_t radius = words.U16(kVignetteTable + 4ull * i);
        const std::uint16_t value = words.U16(kVignetteTable + 4ull * i + 2);
        if (value == 0) return;
        table.Add(radius * invN, (static_cast<double>(ref) - value) * levelFactor);
    }
    double k[5];
    if (FitVignetteCoefficients(table, k)) InstallVignetteModel(slots, k, 0.5, 0.5);
}

void ParseLensRecord66(const LensRecordWords& words, const LensRecordTarget& target) {
    if (words.U16(kDistortionCount) != kRecord66Pairs || words.U16(kDistortionTable) != 0) return;
    double k[4];
    if (FitDistortionPairs(words, kRecord66Pairs, k)) InstallWarpModel(SlotsOf(target), 1, k);
}
