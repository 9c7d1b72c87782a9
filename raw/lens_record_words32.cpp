// Records of 968, 1004 and 1012 bytes: four blocks of 32-bit words, with
// signed displacements for distortion and for red and blue.
#include <cstdint>

#include "raw/lens_record_layouts.h"

namespace {

struct Words32Positions {
    std::uint32_t mByteCount;
    std::uint32_t mN1, mA, mB1, mC1, mP1;  // mA 0: the record has no A word
    std::uint32_t mN2, mB2, mC2, mP2;
    std::uint32_t mM, mV0, mP4;
};

constexpr Words32Positions kWords32Positions[] = {
    {968, 104, 108, 112, 116, 120, 408, 412, 416, 420, 700, 704, 708},
    {1012, 76, 80, 84, 88, 92, 380, 384, 388, 392, 672, 676, 680},
    {1004, 76, 0, 80, 84, 88, 372, 376, 380, 384, 664, 668, 672},
};

// Counts are signed; a table is used only when it is not empty and stays
// clear of the next block (or the record's end).
bool CountFits(std::int64_t count, std::int64_t room) { return count >= 1 && count <= room; }

// Source radius: the distortion D plus the displacement q·F.
bool FitDisplacedPlane(const LensRecordWords& words, std::uint64_t offset, std::int64_t count, double invR2, double f,
                       const double d[4], double k[4]) {
    RadialSampleTable table;
    for (std::int64_t i = 0; i < count; ++i) {
        const double p = words.U32(offset + 8 * i);
        const double q = words.S32(offset + 8 * i + 4);
        const double r = p * invR2;
        const double r2 = r * r, r3 = r2 * r, r5 = r3 * r2, r7 = r5 * r2;
        table.Add(r, (q * f + ((d[0] * r + d[1] * r3) + d[2] * r5)) + d[3] * r7);
    }
    return FitWarpCoefficients(table, k);
}

}  // namespace

void ParseWords32Record(const LensRecordWords& words, const LensRecordTarget& target) {
    const Words32Positions* pos = nullptr;
    for (const Words32Positions& p : kWords32Positions)
        if (p.mByteCount == words.Size()) pos = &p;
    if (!pos) return;
    const LensModelSlots slots = SlotsOf(target);

    // Distortion: an unusable table gives the identity and D(r) = r.
    double d[4] = {1.0, 0.0, 0.0, 0.0};
    {
        const std::int64_t n1 = words.S32(pos->mN1);
        const double b1 = words.U32(pos->mB1);
        const double c1 = words.U32(pos->mC1);
        bool fitted = false;
        if (CountFits(n1, (pos->mN2 - pos->mP1) / 8)) {
            const double r1 = words.U32(pos->mP1 - 8 + 8 * n1);
            if (c1 != 0.0 && r1 != 0.0) {
                const double invR1 = 1.0 / r1;
                const double invC1R1 = 1.0 / (c1 * r1);
                RadialSampleTable table;
                for (std::int64_t i = 0; i < n1; ++i) {
                    const double p = words.U32(pos->mP1 + 8 * i);
                    const double q = words.S32(pos->mP1 + 8 * i + 4);
                    const double r = p * invR1;
                    table.Add(r, r - (q * b1) * invC1R1);
                }
                fitted = FitWarpCoefficients(table, d);
            }
        }
        if (fitted) {
            if (pos->mA != 0) {
                const double a = words.U32(pos->mA);
                d[0] = (a * -0.001 + 1.0) * d[0];
            }
            InstallWarpModel(slots, 3, d);
        } else {
            d[0] = 1.0;
            d[1] = d[2] = d[3] = 0.0;
            InstallIdentityWarpModel(slots);
        }
    }

    // Red and blue share the header; each unusable table leaves its plane at
    // the distortion fit.
    {
        const std::int64_t n2 = words.S32(pos->mN2);
        const double b2 = words.U32(pos->mB2);
        const double c2 = words.U32(pos->mC2);
        if (CountFits(n2, (pos->mM - pos->mP2 - 8) / 16)) {
            const double r2 = words.U32(pos->mP2 - 8 + 8 * n2);
            if (c2 != 0.0 && r2 != 0.0) {
                const double invR2 = 1.0 / r2;
                const double f = b2 / (c2 * r2);
                double k[4];
                if (FitDisplacedPlane(words, pos->mP2, n2, invR2, f, d, k)) SetWarpPlane(slots, 0, k);
                if (FitDisplacedPlane(words, pos->mP2 + 8 * n2 + 8, n2, invR2, f, d, k)) SetWarpPlane(slots, 2, k);
            }
        }
    }

    // Vignetting: M counts three header words besides the pairs.
    const std::int64_t n = static_cast<std::int64_t>(words.S32(pos->mM)) - 3;
    const double v0 = words.U32(pos->mV0);
    if (!CountFits(n, (pos->mByteCount - pos->mP4) / 8) || v0 == 0.0) return;
    const double r4 = words.U32(pos->mP4 + 8 * (n - 1));
    if (r4 == 0.0) return;
    const double invR4 = 1.0 / r4;
    const double invV0 = 1.0 / v0;
    RadialSampleTable table;
    for (std::int64_t i = 0; i < n; ++i) {
        const double p = words.U32(pos->mP4 + 8 * i);
        const std::uint32_t v = words.U32(pos->mP4 + 8 * i + 4);
        if (v == 0) return;
        table.Add(p * invR4, ((v0 - v) * 0.7) * invV0);
    }
    double k[5];
    if (FitVignetteCoefficients(table, k)) InstallVignetteModel(slots, k, 0.5, 0.5);
}
