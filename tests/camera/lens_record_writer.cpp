/*
 * Builds binary lens-correction records for tests, together with the correction each record
 * encodes. A writer fits its spec's target coefficients with an integer polynomial in the table
 * index, writes that polynomial's values as words, and converts the same polynomial back into
 * radius coefficients for the LensTruth it fills. The truth therefore follows the words, not the
 * target, which rounding may have moved. Problems are reported through ADD_FAILURE, which does not
 * stop the writer. MakernoteWriter wraps finished records in a small tagged directory: entries and
 * records are collected first, then Build computes the offsets and emits the bytes.
 */
#include "tests/camera/lens_record_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Π_{m<j}(t − m²) as integer coefficients of t⁰…t⁵, and the divisor that
// makes it integer-valued at t = i².
struct IndexBasis {
    // Row j, column m holds the coefficient of t^m. Rows from 1 up are multiples of t, so column 0
    // is nonzero only in row 0, and the constant term of an IndexPolynomial is simply c[0].
    long long poly[6][6] = {};
    long long divisor[6] = {};
    IndexBasis() {
        poly[0][0] = 1;
        divisor[0] = 1;
        long long factorial = 1;
        for (int j = 1; j < 6; ++j) {
            for (int m = 0; m < 6; ++m) {
                const long long shifted = m > 0 ? poly[j - 1][m - 1] : 0;
                // Multiplying row j-1 by (t - (j-1)²) moves its coefficients up one power and
                // subtracts the scaled originals: row 2 is t times (t - 1), or t² - t.
                poly[j][m] = shifted - static_cast<long long>(j - 1) * (j - 1) * poly[j - 1][m];
            }
            factorial *= (2 * j - 1) * (2 * j);
            // The divisor is (2j)!/2, giving 1, 12 and 360 for j = 1, 2, 3. With it, row j is 0 at
            // every index below j and 1 at index j: row 2 gives (16 - 4)/12 = 1 at i = 2 and (81 -
            // 9)/12 = 6 at i = 3.
            divisor[j] = factorial / 2;
        }
    }
};
const IndexBasis kBasis;

long double Power(long double x, int n) {
    long double p = 1;
    for (int i = 0; i < n; ++i) p *= x;
    return p;
}

// The relative tables need their first entry at radius 0 (index 0).
void ExpectStartsAtZero(const RadiusGrid& grid) {
    if (grid.index.empty() || grid.index[0] != 0) ADD_FAILURE() << "a relative table must start at index 0";
}

// The words stand for alpha + beta * V, so alpha joins the constant term only. It is 1 where words
// hold deviations from unity and 0 where they hold the value itself. The result has four terms, so
// a nonzero r^8 or r^10 coefficient would be lost and is reported instead.
std::array<double, 4> WarpOf(const IndexPolynomial& v, double lambda, double beta, double alpha) {
    const std::array<double, 6> p = v.InRadius(lambda);
    if (p[4] != 0 || p[5] != 0) ADD_FAILURE() << "warp target beyond r^7";
    return {alpha + beta * p[0], beta * p[1], beta * p[2], beta * p[3]};
}

// The result begins at r², so a constant term has no slot to go into and is reported.
std::array<double, 5> VignetteOf(const IndexPolynomial& v, double lambda, double beta) {
    const std::array<double, 6> p = v.InRadius(lambda);
    if (p[0] != 0) ADD_FAILURE() << "vignetting target with a constant term";
    return {beta * p[1], beta * p[2], beta * p[3], beta * p[4], beta * p[5]};
}

// Undoes the alpha offset of WarpOf before fitting. A target constant of 1 with alpha 1 leaves 0,
// so V(0) is 0 and the word at index 0 equals the table's first value.
IndexPolynomial NearestWarp(const std::array<double, 4>& target, double alpha, double lambda, double beta) {
    const double shifted[4] = {target[0] - alpha, target[1], target[2], target[3]};
    return NearestIndexPolynomial(shifted, 4, lambda, beta);
}

// The leading zero forces c[0] to 0, so V(0) is 0 and the level at index 0 is exactly the
// reference value.
IndexPolynomial NearestVignette(const std::array<double, 5>& target, double lambda, double beta) {
    const double shifted[6] = {0, target[0], target[1], target[2], target[3], target[4]};
    return NearestIndexPolynomial(shifted, 6, lambda, beta);
}

}  // namespace

// Evaluates the polynomial in integers only, so the words carry no floating-point error of their
// own and InRadius describes the same polynomial that was written.
long long IndexPolynomial::At(long long i) const {
    const __int128 t = static_cast<__int128>(i) * i;
    __int128 sum = 0;
    for (int j = 0; j < 6; ++j) {
        if (c[j] == 0) continue;
        __int128 p = 0, tp = 1;
        for (int m = 0; m <= j; ++m, tp *= t) p += kBasis.poly[j][m] * tp;
        // The division below would silently drop a remainder, and the table would then no longer
        // match the reported truth.
        if (p % kBasis.divisor[j] != 0) ADD_FAILURE() << "index basis not integral at " << i;
        sum += c[j] * (p / kBasis.divisor[j]);
    }
    // Checked while the sum is still 128 bits wide; after the narrowing cast an overflow could not
    // be detected.
    if (sum > INT64_MAX || sum < INT64_MIN) ADD_FAILURE() << "index polynomial overflows";
    return static_cast<long long>(sum);
}

// Substitutes i = lambda * r, so lambda is the index at which r = 1. Each t^m turns into
// lambda^(2m) * r^(2m), and out[m] is the coefficient of r^(2m).
std::array<double, 6> IndexPolynomial::InRadius(double lambda) const {
    std::array<double, 6> out{};
    for (int m = 0; m < 6; ++m) {
        long double sum = 0;
        // Row j has no power above j, so only rows from m upwards contribute to t^m.
        for (int j = m; j < 6; ++j) sum += static_cast<long double>(c[j]) * kBasis.poly[j][m] / kBasis.divisor[j];
        out[m] = static_cast<double>(sum * Power(lambda, 2 * m));
    }
    return out;
}

// Inverse of InRadius, with beta as the value of one word unit and terms at most 6. For target {0,
// -0.05, 0, 0}, lambda 5 and beta 1/4096, p[1] is -0.05 * 4096 / 25 = -8.192 and c[1] rounds to
// -8. InRadius then gives -8 * 25 = -200, which is -0.0488 after beta, and that is what the truth
// reports.
IndexPolynomial NearestIndexPolynomial(const double* target, int terms, double lambda, double beta) {
    long double p[6] = {};
    for (int m = 0; m < terms; ++m) p[m] = target[m] / (beta * Power(lambda, 2 * m));
    IndexPolynomial v;
    // Has to run from the highest power down. Only row j still contributes to t^j once the higher
    // rows are subtracted, and the lower coefficients then absorb part of the rounding error made
    // above them.
    for (int j = terms - 1; j >= 0; --j) {
        const long double lead = static_cast<long double>(kBasis.poly[j][j]) / kBasis.divisor[j];
        v.c[j] = std::llround(p[j] / lead);
        for (int m = 0; m <= j; ++m) p[m] -= static_cast<long double>(v.c[j]) * kBasis.poly[j][m] / kBasis.divisor[j];
    }
    return v;
}

// An entry's radius is index * step, so Uniform(6, 819) covers radii 0 to 4095.
RadiusGrid RadiusGrid::Uniform(int count, int step) {
    RadiusGrid grid;
    grid.step = step;
    for (int i = 0; i < count; ++i) grid.index.push_back(i);
    return grid;
}

// Bytes that no writer sets keep the nonzero fill 0xA5, so a reader that wrongly uses them does
// not see zeros. Only 0x4d4d selects big-endian; any other byte order value means little-endian.
RecordBytes::RecordBytes(std::uint32_t size, std::uint16_t byteOrder)
    : mBytes(size, 0xA5), mBigEndian(byteOrder == 0x4d4d) {}

void RecordBytes::PutBytes(std::uint32_t offset, std::uint64_t value, int size) {
    if (offset + size > mBytes.size()) {
        ADD_FAILURE() << "word at " << offset << " outside a record of " << mBytes.size();
        return;
    }
    for (int b = 0; b < size; ++b) {
        // Picks the byte of the value that belongs at position b: 0x1234 in two bytes is stored as
        // 12 34 in big-endian and 34 12 in little-endian.
        const int shift = 8 * (mBigEndian ? size - 1 - b : b);
        mBytes[offset + b] = static_cast<std::uint8_t>(value >> shift);
    }
}

// Mirrors the shifts of PutBytes. Reading past the end throws std::out_of_range from at(), whereas
// PutBytes records a failure and writes nothing.
std::uint64_t RecordBytes::GetBytes(std::uint32_t offset, int size) const {
    std::uint64_t value = 0;
    for (int b = 0; b < size; ++b) {
        const int shift = 8 * (mBigEndian ? size - 1 - b : b);
        value |= std::uint64_t{mBytes.at(offset + b)} << shift;
    }
    return value;
}

// Takes a long long so that a negative or oversized result of the caller's arithmetic reaches the
// check intact. After a failure the low 16 bits are still written.
void RecordBytes::Put16(std::uint32_t offset, long long value) {
    if (value < 0 || value > 0xFFFF) ADD_FAILURE() << value << " is no 16-bit word (at " << offset << ")";
    PutBytes(offset, static_cast<std::uint64_t>(value), 2);
}

void RecordBytes::Put32(std::uint32_t offset, long long value) {
    if (value < 0 || value > 0xFFFFFFFFll) ADD_FAILURE() << value << " is no 32-bit word (at " << offset << ")";
    PutBytes(offset, static_cast<std::uint64_t>(value), 4);
}

void RecordBytes::PutS32(std::uint32_t offset, long long value) {
    if (value < INT32_MIN || value > INT32_MAX) ADD_FAILURE() << value << " is no signed 32-bit word";
    // Stores two's complement, so -1 becomes 0xFFFFFFFF.
    PutBytes(offset, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 4);
}

std::uint16_t RecordBytes::Get16(std::uint32_t offset) const { return static_cast<std::uint16_t>(GetBytes(offset, 2)); }

std::uint32_t RecordBytes::Get32(std::uint32_t offset) const { return static_cast<std::uint32_t>(GetBytes(offset, 4)); }

namespace {

// Distortion pairs of the 472- and 66-byte records: value words V(i) over sV.
void PutDistortionPairs(RecordBytes& rec, const Record472Spec& spec, LensTruth* truth) {
    const double beta = 1.0 / spec.distortionScale;
    // Seven entries put r = 1 at index 6. Alpha is 0 because the words hold the ratio times the
    // scale, not a deviation from 1. The last value word is at 64, so the block ends at byte 66,
    // exactly the length of the short record.
    const IndexPolynomial v = NearestWarp(spec.target.distortion, 0.0, 6, beta);
    rec.Put16(34, 7);
    rec.Put16(36, spec.distortionScale);
    for (int i = 0; i < 7; ++i) {
        rec.Put16(38 + 4 * i, i * spec.distortionStep);
        rec.Put16(40 + 4 * i, v.At(i));
    }
    truth->distortion = WarpOf(v, 6, beta, 0.0);
}

}  // namespace

RecordBytes WriteRecord472(const Record472Spec& spec, LensTruth* truth) {
    RecordBytes rec(472, spec.byteOrder);
    *truth = LensTruth{};
    PutDistortionPairs(rec, spec, truth);

    // Constant magnifications; the words are the nearest to the targets.
    const auto magnificationWord = [](const std::array<double, 4>& target, int scale) {
        if (target[1] != 0 || target[2] != 0 || target[3] != 0)
            ADD_FAILURE() << "this record holds constant magnifications only";
        // A word stands for 0.9 + 0.1 * word / scale. With scale 1000 a target of 1.001 gives
        // 0.101 * 10 * 1000 = 1010, and a target of 1 gives the scale itself.
        return std::llround((target[0] - 0.9) * 10.0 * scale);
    };
    const long long redWord = magnificationWord(spec.target.red, spec.redScale);
    const long long blueWord = magnificationWord(spec.target.blue, spec.blueScale);
    rec.Put16(98, 8);
    rec.Put16(100, spec.redScale);
    for (int i = 0; i < 8; ++i) {
        // Entries are six bytes apart but only two words are set; the third keeps the
        // constructor's fill. The blue table below has the same spacing.
        rec.Put16(102 + 6 * i, i * spec.aberrationStep);
        rec.Put16(104 + 6 * i, redWord);
    }
    rec.Put16(150, spec.blueScale);
    for (int i = 0; i < 8; ++i) {
        rec.Put16(152 + 6 * i, i * spec.aberrationStep);
        rec.Put16(154 + 6 * i, blueWord);
    }
    // Computed back from the rounded word, so the truth is the magnification stored, not the one
    // requested.
    truth->red = {static_cast<double>(0.9L + 0.1L * redWord / spec.redScale), 0, 0, 0};
    truth->blue = {static_cast<double>(0.9L + 0.1L * blueWord / spec.blueScale), 0, 0, 0};

    const double beta = 0.7 / spec.vignetteReference;
    const IndexPolynomial v = NearestVignette(spec.target.vignette, 11, beta);
    rec.Put16(200, 15);
    rec.Put16(202, spec.vignetteReference);
    for (int i = 0; i < 12; ++i) {
        rec.Put16(204 + 4 * i, i * spec.vignetteStep);
        // A level of reference - V stands for a falloff of 0.7 * (1 - level / reference), which is
        // beta * V. V must stay between 0 and the reference for the level to remain meaningful.
        rec.Put16(206 + 4 * i, spec.vignetteReference - v.At(i));
    }
    truth->vignette = VignetteOf(v, 11, beta);
    return rec;
}

// Holds the distortion block alone, so the other truth fields keep the values of a fresh
// LensTruth.
RecordBytes WriteRecord66(const Record472Spec& spec, LensTruth* truth) {
    RecordBytes rec(66, spec.byteOrder);
    *truth = LensTruth{};
    PutDistortionPairs(rec, spec, truth);
    return rec;
}

RecordBytes WriteVariableTablesRecord(const VariableTablesSpec& spec, LensTruth* truth) {
    RecordBytes rec(spec.byteCount, spec.byteOrder);
    *truth = LensTruth{};
    // The shares and f scale relative words: a value is 1 + share * (word / first - 1). With share
    // 0.005 and first 1000, a word of 1200 means 1.001. The reading code must use the same
    // constants for the same layout and model.
    const double f = spec.secondLayout ? 1.0 : spec.modelId == 0x805 ? 0.4 : 0.7;
    const double normaliser = spec.secondLayout ? 4095 : spec.modelId == 0x805 ? 736 : 1493;
    const double distortionShare = spec.secondLayout ? 1.0 : 0.8;
    const double aberrationShare = spec.secondLayout ? 0.005 : 0.02;

    rec.Put16(26, spec.width);
    rec.Put16(28, spec.height);
    rec.Put16(120, spec.vignetteRadii.Count());
    rec.Put16(122, spec.aberrationRadii.Count());
    rec.Put16(124, spec.distortionRadii.Count());

    {
        const RadiusGrid& g = spec.vignetteRadii;
        ExpectStartsAtZero(g);
        // Vignetting is normalised to its own last entry, while the other two tables use the fixed
        // normaliser.
        const double lambda = g.index.back();
        const double beta = f / spec.vignetteFirst;
        const IndexPolynomial v = NearestVignette(spec.target.vignette, lambda, beta);
        for (int i = 0; i < g.Count(); ++i) {
            const long long level = spec.vignetteFirst - v.At(g.index[i]);
            if (level == 1) ADD_FAILURE() << "a level of 1 reads as a repeat";
            // Levels have 230 bytes before the radii at 356, and the radii have 230 before the red
            // table at 586, so more than 115 entries would run into the next table.
            rec.Put16(126 + 2 * i, level);
            rec.Put16(356 + 2 * i, g.index[i] * g.step);
        }
        truth->vignette = VignetteOf(v, lambda, beta);
    }
    {
        const RadiusGrid& g = spec.distortionRadii;
        ExpectStartsAtZero(g);
        // The radius at which r = 1, in index units. It need not be a whole index: 1493 with step
        // 100 gives 14.93.
        const double lambda = normaliser / g.step;
        const double beta = distortionShare / spec.distortionFirst;
        const IndexPolynomial v = NearestWarp(spec.target.distortion, 1.0, lambda, beta);
        for (int i = 0; i < g.Count(); ++i) {
            rec.Put16(724 + 2 * i, spec.distortionFirst + v.At(g.index[i]));
            rec.Put16(770 + 2 * i, g.index[i] * g.step);
        }
        truth->distortion = WarpOf(v, lambda, beta, 1.0);
    }
    {
        const RadiusGrid& g = spec.aberrationRadii;
        ExpectStartsAtZero(g);
        const double lambda = normaliser / g.step;
        const double betaR = aberrationShare / spec.redFirst;
        const double betaB = aberrationShare / spec.blueFirst;
        const IndexPolynomial vr = NearestWarp(spec.target.red, 1.0, lambda, betaR);
        const IndexPolynomial vb = NearestWarp(spec.target.blue, 1.0, lambda, betaB);
        for (int i = 0; i < g.Count(); ++i) {
            // The red, blue and radius tables are 46 bytes apart, as are the two distortion
            // tables, which leaves room for 23 entries each. The distortion tables start at 724
            // and are already written, so a longer aberration grid would overwrite them.
            rec.Put16(586 + 2 * i, spec.redFirst + vr.At(g.index[i]));
            rec.Put16(632 + 2 * i, spec.blueFirst + vb.At(g.index[i]));
            rec.Put16(678 + 2 * i, g.index[i] * g.step);
        }
        truth->red = WarpOf(vr, lambda, betaR, 1.0);
        truth->blue = WarpOf(vb, lambda, betaB, 1.0);
    }
    return rec;
}

RecordBytes WriteSixEntryRecord(const SixEntrySpec& spec, LensTruth* truth) {
    RecordBytes rec(spec.byteCount, spec.byteOrder);
    *truth = LensTruth{};
    rec.Put16(26, spec.width);
    rec.Put16(28, spec.height);
    const auto lambdaOf = [](int step) {
        const int last = 5 * step;
        // Usually the last of the six entries is at r = 1 and lambda is 5. A step of 819 ends at
        // 4095, where r = 1 is taken at radius 2559.375 instead: lambda is 3.125, and entries 4
        // and 5 lie beyond r = 1.
        return (last == 4095 ? 2559.375 : last) / step;
    };
    {
        const double lambda = lambdaOf(spec.vignetteStep);
        const double beta = 1.0 / spec.vignetteFirst;
        const IndexPolynomial v = NearestVignette(spec.target.vignette, lambda, beta);
        for (int i = 0; i < 6; ++i) {
            // The seven tables of six words follow each other without gaps from 30 to 114, so the
            // record needs at least 114 bytes.
            rec.Put16(30 + 2 * i, spec.vignetteFirst - v.At(i));
            rec.Put16(42 + 2 * i, i * spec.vignetteStep);
        }
        truth->vignette = VignetteOf(v, lambda, beta);
    }
    {
        const double lambda = lambdaOf(spec.aberrationStep);
        const double betaR = 0.0125 / spec.redFirst;
        const double betaB = 0.0125 / spec.blueFirst;
        const IndexPolynomial vr = NearestWarp(spec.target.red, 1.0, lambda, betaR);
        const IndexPolynomial vb = NearestWarp(spec.target.blue, 1.0, lambda, betaB);
        for (int i = 0; i < 6; ++i) {
            rec.Put16(54 + 2 * i, spec.redFirst + vr.At(i));
            rec.Put16(66 + 2 * i, spec.blueFirst + vb.At(i));
            rec.Put16(78 + 2 * i, i * spec.aberrationStep);
        }
        truth->red = WarpOf(vr, lambda, betaR, 1.0);
        truth->blue = WarpOf(vb, lambda, betaB, 1.0);
    }
    {
        const double lambda = lambdaOf(spec.distortionStep);
        const double beta = 1.0 / spec.distortionFirst;
        const IndexPolynomial v = NearestWarp(spec.target.distortion, 1.0, lambda, beta);
        for (int i = 0; i < 6; ++i) {
            rec.Put16(90 + 2 * i, spec.distortionFirst + v.At(i));
            rec.Put16(102 + 2 * i, i * spec.distortionStep);
        }
        truth->distortion = WarpOf(v, lambda, beta, 1.0);
    }
    return rec;
}

namespace {

// One row per supported record size, looked up by byteCount. A zero position means the layout has
// no such word; WriteWords32Record tests a for this before writing the adjustment.
constexpr Words32Offsets kPositions[] = {
    {968, 104, 108, 112, 116, 120, 408, 412, 416, 420, 700, 704, 708},
    {1012, 76, 80, 84, 88, 92, 380, 384, 388, 392, 672, 676, 680},
    {1004, 76, 0, 80, 84, 88, 372, 376, 380, 384, 664, 668, 672},
};

}  // namespace

Words32Offsets Words32OffsetsFor(std::uint32_t byteCount) {
    for (const Words32Offsets& p : kPositions)
        if (p.byteCount == byteCount) return p;
    ADD_FAILURE() << "no 32-bit layout of " << byteCount << " bytes";
    // The failure above already fails the test; returning the first row gives the caller usable
    // offsets, and PutBytes still rejects any word outside the record.
    return kPositions[0];
}

RecordBytes WriteWords32Record(const Words32Spec& spec, LensTruth* truth) {
    RecordBytes rec(spec.byteCount, spec.byteOrder);
    *truth = LensTruth{};
    // Tells the consumer of the truth that red and blue are shifts around 0, not magnifications
    // around 1.
    truth->shift = true;
    const Words32Offsets offsets = Words32OffsetsFor(spec.byteCount);
    const Words32Offsets* pos = &offsets;
    {
        const RadiusGrid& g = spec.distortionRadii;
        const double lambda = static_cast<double>(g.Last()) / g.step;
        // The words are displacements in radius units, hence the step in the divisor. At radius i
        // * step a deviation beta * V moves a point by i * step * beta * V, which is i * V *
        // numerator / denominator.
        const double beta =
            static_cast<double>(spec.distortionNumerator) / (spec.distortionDenominator * double(g.step));
        const IndexPolynomial v = NearestWarp(spec.target.distortion, 1.0, lambda, beta);
        rec.Put32(pos->n1, g.Count());
        if (pos->a) rec.Put32(pos->a, spec.adjustment);
        rec.Put32(pos->b1, spec.distortionNumerator);
        rec.Put32(pos->c1, spec.distortionDenominator);
        for (int i = 0; i < g.Count(); ++i) {
            rec.Put32(pos->p1 + 8 * i, static_cast<long long>(g.index[i]) * g.step);
            // The index factor turns the even polynomial V into a displacement that is 0 at the
            // centre. Distortion is stored with its sign reversed; the aberration words below are
            // not.
            rec.PutS32(pos->p1 + 8 * i + 4, -g.index[i] * v.At(g.index[i]));
        }
        truth->distortion = WarpOf(v, lambda, beta, 1.0);
    }
    {
        const RadiusGrid& g = spec.aberrationRadii;
        const double lambda = static_cast<double>(g.Last()) / g.step;
        const double beta =
            static_cast<double>(spec.aberrationNumerator) / (spec.aberrationDenominator * double(g.step));
        const IndexPolynomial vr = NearestWarp(spec.target.red, 0.0, lambda, beta);
        const IndexPolynomial vb = NearestWarp(spec.target.blue, 0.0, lambda, beta);
        rec.Put32(pos->n2, g.Count());
        rec.Put32(pos->b2, spec.aberrationNumerator);
        rec.Put32(pos->c2, spec.aberrationDenominator);
        // Blue starts eight bytes after the end of the red table, so its position depends on the
        // entry count. The gap keeps the fill.
        const std::uint32_t blue = pos->p2 + 8 * g.Count() + 8;
        for (int i = 0; i < g.Count(); ++i) {
            const long long radius = static_cast<long long>(g.index[i]) * g.step;
            rec.Put32(pos->p2 + 8 * i, radius);
            rec.PutS32(pos->p2 + 8 * i + 4, g.index[i] * vr.At(g.index[i]));
            rec.Put32(blue + 8 * i, radius);
            rec.PutS32(blue + 8 * i + 4, g.index[i] * vb.At(g.index[i]));
        }
        truth->red = WarpOf(vr, lambda, beta, 0.0);
        truth->blue = WarpOf(vb, lambda, beta, 0.0);
    }
    {
        const RadiusGrid& g = spec.vignetteRadii;
        const double lambda = static_cast<double>(g.Last()) / g.step;
        const double beta = 0.7 / spec.vignetteReference;
        // Levels are measured from the reference word at v0, not from the first entry, so this
        // grid need not start at index 0.
        const IndexPolynomial v = NearestVignette(spec.target.vignette, lambda, beta);
        rec.Put32(pos->m, g.Count() + 3);
        rec.Put32(pos->v0, spec.vignetteReference);
        for (int i = 0; i < g.Count(); ++i) {
            const long long level = spec.vignetteReference - v.At(g.index[i]);
            if (level <= 0) ADD_FAILURE() << "vignetting level " << level;
            rec.Put32(pos->p4 + 8 * i, static_cast<long long>(g.index[i]) * g.step);
            rec.Put32(pos->p4 + 8 * i + 4, level);
        }
        truth->vignette = VignetteOf(v, lambda, beta);
    }
    return rec;
}

SmallTablesForm FormOf(const SmallTablesSpec& spec) {
    const std::uint16_t f = spec.formWord;
    // Tested first, so these two form words win whatever the record size or the marks say.
    if (f == 612 || f == 632) return SmallTablesForm::kShifted;
    // The marks occupy bytes 116 to 121, so a record shorter than 122 bytes cannot hold them and
    // they are not consulted.
    if (f < 117 || spec.byteCount < 122) return SmallTablesForm::kShort;
    const bool marked = spec.marks[0] == 15 && spec.marks[1] == 15 && spec.marks[2] == 15;
    return marked ? SmallTablesForm::kLong : SmallTablesForm::kShort;
}

RecordBytes WriteSmallTablesRecord(const SmallTablesSpec& spec, LensTruth* truth) {
    RecordBytes rec(spec.byteCount, spec.byteOrder);
    *truth = LensTruth{};
    const SmallTablesForm form = FormOf(spec);
    const bool shifted = form == SmallTablesForm::kShifted;
    const bool isLong = form == SmallTablesForm::kLong;
    const int n = isLong ? 15 : 6;
    const std::uint32_t first = isLong ? 122 : shifted ? 38 : 26;
    // Seven tables follow one another. Short tables are packed, 6 words in 12 bytes. Long ones
    // have 46 bytes for 15 words, and the remaining 16 bytes keep the fill.
    const std::uint32_t stride = isLong ? 46 : 12;
    const double s = isLong ? 1.0 : 0.6;
    const double a = isLong ? 0.02 : 0.01;

    rec.Put16(0, 0);
    rec.Put16(2, spec.formWord);
    // Marks are written for the short form too, where the tables end at byte 110 and leave them
    // intact. In the shifted form the tables run from 38 to 122 and cover these bytes, so no marks
    // are written.
    if (!shifted && spec.formWord >= 117 && spec.byteCount >= 122)
        for (int k = 0; k < 3; ++k) rec.Put16(116 + 2 * k, spec.marks[k]);
    rec.Put16(shifted ? 34 : 22, spec.width);
    rec.Put16(shifted ? 36 : 24, spec.height);

    const auto table = [&](int t, int i) { return first + stride * t + 2 * i; };
    const auto lambdaOf = [&](const RadiusGrid& g) {
        if (g.Count() != n) ADD_FAILURE() << "a grid of " << g.Count() << " for " << n << " entries";
        const int last = g.Last();
        // A grid ending at 4095 is scaled down by the crop factor: with 1.6, r = 1 is at 2559.375,
        // and a step of 819 gives lambda 3.125. Other grids have r = 1 at their last entry.
        const double rmax = last == 4095 && spec.cropFactor > 1.0 ? 4095 / spec.cropFactor : last;
        return rmax / g.step;
    };
    {
        const RadiusGrid& g = spec.vignetteRadii;
        ExpectStartsAtZero(g);
        const double lambda = lambdaOf(g);
        const double beta = s / spec.vignetteFirst;
        const IndexPolynomial v = NearestVignette(spec.target.vignette, lambda, beta);
        // Both bounds matter because lambdaOf only reports a wrong entry count. They keep the loop
        // from reading past the grid or writing into the next table; the two loops below do the
        // same.
        for (int i = 0; i < n && i < g.Count(); ++i) {
            rec.Put16(table(0, i), spec.vignetteFirst - v.At(g.index[i]));
            rec.Put16(table(1, i), g.index[i] * g.step);
        }
        truth->vignette = VignetteOf(v, lambda, beta);
    }
    {
        const RadiusGrid& g = spec.aberrationRadii;
        ExpectStartsAtZero(g);
        const double lambda = lambdaOf(g);
        const double betaR = a / spec.redFirst;
        const double betaB = a / spec.blueFirst;
        const IndexPolynomial vr = NearestWarp(spec.target.red, 1.0, lambda, betaR);
        const IndexPolynomial vb = NearestWarp(spec.target.blue, 1.0, lambda, betaB);
        for (int i = 0; i < n && i < g.Count(); ++i) {
            rec.Put16(table(2, i), spec.redFirst + vr.At(g.index[i]));
            rec.Put16(table(3, i), spec.blueFirst + vb.At(g.index[i]));
            rec.Put16(table(4, i), g.index[i] * g.step);
        }
        truth->red = WarpOf(vr, lambda, betaR, 1.0);
        truth->blue = WarpOf(vb, lambda, betaB, 1.0);
    }
    {
        const RadiusGrid& g = spec.distortionRadii;
        ExpectStartsAtZero(g);
        const double lambda = lambdaOf(g);
        const double beta = 1.0 / spec.distortionFirst;
        const IndexPolynomial v = NearestWarp(spec.target.distortion, 1.0, lambda, beta);
        for (int i = 0; i < n && i < g.Count(); ++i) {
            rec.Put16(table(5, i), spec.distortionFirst + v.At(g.index[i]));
            rec.Put16(table(6, i), g.index[i] * g.step);
        }
        truth->distortion = WarpOf(v, lambda, beta, 1.0);
    }
    return rec;
}

void MakernoteWriter::AddModelId(std::uint32_t id) { AddEntry(0x10, 4, 1, id); }

// A negative count declares the record's own size, without the trailing bytes. Any other count is
// stored as given, so a test can declare a length that differs from the data.
void MakernoteWriter::AddLensRecord(const std::vector<std::uint8_t>& record, std::uint16_t type, long long count,
                                    std::vector<std::uint8_t> trailing) {
    std::vector<std::uint8_t> data = record;
    data.insert(data.end(), trailing.begin(), trailing.end());
    mRecords.push_back(std::move(data));
    const std::uint32_t n = count < 0 ? static_cast<std::uint32_t>(record.size()) : static_cast<std::uint32_t>(count);
    // The entry refers to its data by index because the offset is known only in Build. AddEntry
    // uses -1 to mark a value stored in the entry itself.
    mEntries.push_back(Entry{0x4015, type, n, 0, static_cast<int>(mRecords.size()) - 1});
}

void MakernoteWriter::AddEntry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    mEntries.push_back(Entry{tag, type, count, value, -1});
}

// Entries are emitted in the order they were added, without sorting by tag, so callers choose the
// directory order.
MakernoteWriter::File MakernoteWriter::Build() const {
    File file;
    file.byteOrder = mByteOrder;
    file.base = 8;
    file.ifdOffset = 8;
    const bool big = mByteOrder == 0x4d4d;
    std::vector<std::uint8_t>& out = file.bytes;
    out.assign(file.base + file.ifdOffset, 0x5A);
    const auto put = [&](std::uint64_t value, int size) {
        for (int b = 0; b < size; ++b)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * (big ? size - 1 - b : b))));
    };

    // Record data after the IFD, at even offsets from the base.
    std::uint64_t data = out.size() + 2 + 12 * mEntries.size() + 4;
    // Positions are worked out before anything is written, since the directory precedes the data
    // it points to. With one entry the first record starts at 16 + 2 + 12 + 4 = 34.
    std::vector<std::uint64_t> starts;
    for (const auto& rec : mRecords) {
        starts.push_back(data);
        data += rec.size() + (rec.size() & 1);
    }
    put(mEntries.size(), 2);
    for (const Entry& e : mEntries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        // Stored offsets are relative to the base: a record at byte 34 is entered as 26. The
        // recordStarts returned to the caller remain absolute.
        put(e.record >= 0 ? starts[e.record] - file.base : e.value, 4);
    }
    put(0, 4);
    for (std::size_t r = 0; r < mRecords.size(); ++r) {
        out.insert(out.end(), mRecords[r].begin(), mRecords[r].end());
        // Must match the padding counted when the starts were computed, or every record after an
        // odd-sized one would be off by a byte.
        if (mRecords[r].size() & 1) out.push_back(0);
    }
    file.recordStarts = starts;
    return file;
}

// Supplies moderate targets: at r = 1 the distortion ratio is 0.95 and the falloff 0.255. Red and
// blue vary around 0 for shift records and around 1 otherwise. Their r² terms are nonzero, so
// WriteRecord472, which accepts constant magnifications only, reports a failure unless the caller
// clears them.
LensTruth SoundLensTruth(bool shift) {
    LensTruth t;
    t.distortion = {1, -0.05, 0, 0};
    if (shift) {
        t.shift = true;
        t.red = {0.0008, 0.0004, 0, 0};
        t.blue = {-0.0006, -0.0004, 0, 0};
    } else {
        t.red = {1, 0.001, 0, 0};
        t.blue = {1, -0.001, 0, 0};
    }
    t.vignette = {0.15, 0.06, 0.03, 0.01, 0.005};
    return t;
}
