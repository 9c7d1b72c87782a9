// The lens primitives in every build against plain models: positions bit for
// bit, resampling within single-precision rounding of a double-precision
// model and independent of how a row is cut into calls, tiles to float
// planes and back, and the vignetting gain, all in fenced memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "prims/warp/prim_warp.h"
#include "tests/support/fenced_block.h"
#include "tests/support/prim_build_test.h"

namespace {

// ---- positions ----------------------------------------------------------

void ModelPosition(const PrimLensWarpPlane& m, double v, double h, double& sv, double& sh) {
    // The results are compared bit for bit, so the order of operations here is part of the rule.
    // Regrouping a sum or replacing a product by an equal-looking one changes the last bits and
    // fails the test.
    const double dv = v - m.centerV, dh = h - m.centerH;
    const double nv = dv * m.invNormRadiusV, nh = dh * m.invNormRadiusH;
    const double nv2 = nv * nv, nh2 = nh * nh, r2 = nv2 + nh2;
    const double* k = m.radial;
    // Horner form of k0 + k1 r2 + k2 r2^2 + k3 r2^3. With k = {1, 0.1, 0, 0} and r2 = 0.25 the
    // ratio is 1.025.
    const double ratio = k[0] + r2 * (k[1] + r2 * (k[2] + r2 * k[3]));
    const double cross = 2.0 * nv * nh;
    const double tv = m.tangential[0] * (r2 + 2.0 * nv2) + m.tangential[1] * cross;
    const double th = m.tangential[1] * (r2 + 2.0 * nh2) + m.tangential[0] * cross;
    switch (m.form) {
        case kPrimLensWarpRadial:
            // The radial form scales the pixel offset itself and does not go through the
            // normalised radius and back, which would round differently.
            sv = m.centerV + ratio * dv;
            sh = m.centerH + ratio * dh;
            break;
        case kPrimLensWarpTangential:
            // The centre is added back to dv instead of using v, since v - centre + centre need
            // not give v again in floating point. The radial ratio plays no part in this form.
            sv = (m.centerV + dv) + tv * m.normRadiusV;
            sh = (m.centerH + dh) + th * m.normRadiusH;
            break;
        // With both terms the sum is formed in normalised units and scaled once, so even zero
        // tangential terms need not give the bits of the radial form.
        default: sv = m.centerV + (nv * ratio + tv) * m.normRadiusV; sh = m.centerH + (nh * ratio + th) * m.normRadiusH;
    }
}

PrimLensWarpPlane RandomPlane(std::mt19937& rng, PrimLensWarpForm form) {
    std::uniform_real_distribution<double> u(-1, 1);
    PrimLensWarpPlane m{};
    m.centerV = 333.5 + 40 * u(rng);
    m.centerH = 500.25 + 40 * u(rng);
    m.normRadiusV = 601.1 + 30 * u(rng);
    m.normRadiusH = 598.7 + 30 * u(rng);
    // The plane carries each radius and its reciprocal, and the model multiplies by the
    // reciprocal, so the two have to be set together.
    m.invNormRadiusV = 1 / m.normRadiusV;
    m.invNormRadiusH = 1 / m.normRadiusH;
    // The constant term stays within 0.02 of 1 and the others are small, which keeps the mapping
    // close to the identity, as a lens correction is.
    const double k[4] = {1 + 0.02 * u(rng), 0.06 * u(rng), 0.02 * u(rng), 0.005 * u(rng)};
    std::memcpy(m.radial, k, sizeof k);
    m.tangential[0] = 0.002 * u(rng);
    m.tangential[1] = 0.002 * u(rng);
    m.form = form;
    return m;
}

class LensWarpPositions : public PrimBuildTest {};

TEST_P(LensWarpPositions, EqualTheModelBitForBit) {
    const auto positions = PRIM_VARIANTS(primLensWarpPositions64f)[build()];
    std::mt19937 rng(11);
    for (const PrimLensWarpForm form : {kPrimLensWarpRadial, kPrimLensWarpTangential, kPrimLensWarpBoth}) {
        for (int trial = 0; trial < 20; ++trial) {
            const PrimLensWarpPlane m = RandomPlane(rng, form);
            // 7 and 41 share no factor, so the 20 trials use 20 different counts, from 1 to 38,
            // and cover many remainders after whole vectors.
            const int count = 1 + trial * 7 % 41;
            // Starts run from (-5, -12) to (1002, 577), so positions before the origin and on both
            // sides of the centre are covered.
            const double v = -5.0 + trial * 53, h = trial * 31 - 12.0;
            std::vector<double> sv(count), sh(count);
            ASSERT_EQ(positions(&m, v, h, count, sv.data(), sh.data()), kPrimOk);
            for (int i = 0; i < count; ++i) {
                double ev, eh;
                // The model takes each pixel at h + i directly; a kernel that drifts while
                // stepping along the row would differ in the last bits.
                ModelPosition(m, v, h + i, ev, eh);
                ASSERT_EQ(sv[i], ev) << "form " << form << " pixel " << i;
                ASSERT_EQ(sh[i], eh) << "form " << form << " pixel " << i;
            }
        }
    }
}

TEST_P(LensWarpPositions, RefusesBadArguments) {
    const auto positions = PRIM_VARIANTS(primLensWarpPositions64f)[build()];
    PrimLensWarpPlane m{};
    double a[4], b[4];
    EXPECT_EQ(positions(nullptr, 0, 0, 4, a, b), kPrimErrNullPointer);
    EXPECT_EQ(positions(&m, 0, 0, 4, nullptr, b), kPrimErrNullPointer);
    EXPECT_EQ(positions(&m, 0, 0, 0, a, b), kPrimErrSize);
    // The form is a plain integer field, so a value outside the three forms can reach the function
    // and must be refused.
    m.form = 7;
    EXPECT_EQ(positions(&m, 0, 0, 4, a, b), kPrimErrBadArgument);
}

PRIM_INSTANTIATE_BUILDS(LensWarpPositions);

// ---- resampling ---------------------------------------------------------

// Weights of a smooth kernel, each phase block normalised, in the
// resampler's layout: rows of eight with two zeros.
std::vector<double> PhaseWeights1D() {
    std::vector<double> w(32 * 6);
    for (int f = 0; f < 32; ++f) {
        double sum = 0;
        for (int i = 0; i < 6; ++i) {
            // Tap 2 sits on the position at phase 0. At phase 16 taps 2 and 3 lie at -0.5 and
            // +0.5, so the six taps span two pixels before the base pixel and three after it.
            const double x = (i - 2) - f / 32.0;
            // The linear factor makes the kernel lopsided, so mirrored taps or a phase taken the
            // wrong way round change the result.
            sum += w[f * 6 + i] = std::exp(-0.6 * x * x) * (1 + 0.05 * x);
        }
        // Weights that sum to 1 keep a constant area constant, which the clamping test relies on
        // to get sums of -1 and 2.
        for (int i = 0; i < 6; ++i) w[f * 6 + i] /= sum;
    }
    return w;
}

struct Table {
    // The block is declared before w1, and both are ready when the constructor body fills the
    // table from them.
    FencedBlock block{sizeof(float) * 32 * 32 * kPrimLensResampleBlock};
    std::vector<double> w1 = PhaseWeights1D();
    Table() {
        float* t = block.as<float>();
        for (int fv = 0; fv < 32; ++fv)
            for (int fh = 0; fh < 32; ++fh) {
                // The vertical phase picks the group of 32 blocks and the horizontal phase the
                // block in it: phases (2, 5) are block 69.
                float* b = t + (fv * 32 + fh) * kPrimLensResampleBlock;
                for (int i = 0; i < 6; ++i) {
                    for (int j = 0; j < 6; ++j) b[8 * i + j] = float(w1[fv * 6 + i] * w1[fh * 6 + j]);
                    b[8 * i + 6] = b[8 * i + 7] = 0.0f;
                }
            }
    }
    const float* data() const { return block.as<float>(); }
    // The model reads the same rounded float weights as the resampler, so the tolerance covers
    // only the resampler's own arithmetic and not the rounding of the table.
    double At(int fv, int fh, int i, int j) const {
        return double(data()[(fv * 32 + fh) * kPrimLensResampleBlock + 8 * i + j]);
    }
};

// Row-interleaved source planes. Each plane's rows may carry padding, filled
// with NaN as uninitialised memory may be; without padding the last plane's
// last row ends at the fence.
struct Source {
    int32_t top, left, rows, cols, planes, pad;
    FencedBlock block;
    Source(int32_t t, int32_t l, int32_t r, int32_t c, int32_t p, uint32_t seed, int32_t padding = 0)
        : top(t),
          left(l),
          rows(r),
          cols(c),
          planes(p),
          pad(padding),
          block(sizeof(float) * size_t(r) * (c + padding) * p) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        const size_t n = size_t(r) * (c + padding) * p;
        // The generator advances only for real samples, so padding does not change the picture a
        // seed gives. A NaN that leaks from the padding into a sum is caught by the comparison
        // with the model.
        for (size_t i = 0; i < n; ++i) block.as<float>()[i] = i % (c + padding) < size_t(c) ? u(rng) : std::nanf("");
    }
    int64_t planeStep() const { return cols + pad; }
    PrimLensResampleSource Desc() const {
        // Steps count floats, not bytes: with 31 columns, one of padding and 3 planes, the plane
        // step is 32 and the row step 96. The last two fields are exclusive ends.
        return PrimLensResampleSource{block.as<float>(), planeStep() * planes, planeStep(), top, left,
                                      top + rows,        left + cols};
    }
    float& At(int64_t y, int64_t x, int p) const {
        // For a source at (-7, 13) with those steps, row -6, column 15 of plane 2 is at 1 * 96 + 2
        // * 32 + 2 = 162.
        return block.as<float>()[(y - top) * planeStep() * planes + int64_t(p) * planeStep() + (x - left)];
    }
};

// The resampler's rules in double precision.
double ModelSample(const Source& s, const Table& t, int p, int row, int64_t col, double sv, double sh) {
    const int32_t bottom = s.top + s.rows, right = s.left + s.cols;
    if (std::isnan(sv) || std::isnan(sh) ||
        (sv == row && sh == col && row >= s.top && row < bottom && col >= s.left && col < right)) {
        // This matters for NaN positions only: the output pixel may lie outside the source, and
        // the nearest edge sample is then taken.
        const int64_t yy = std::clamp<int64_t>(row, s.top, bottom - 1);
        const int64_t xx = std::clamp<int64_t>(col, s.left, right - 1);
        return s.At(yy, xx, p);
    }
    auto axis = [](double x, int32_t lo, int32_t hi, int64_t& index, int& phase) {
        const double f = std::floor(x);
        // The limits are tested in double before the cast, because converting 1e300 or an infinity
        // to an integer is undefined. A clipped axis also drops its phase. With lo = -7 and hi =
        // 15, x = 17.5 gives index 15 and phase 16, while x = 18 gives index 15 and phase 0.
        if (f - 2 > hi) {
            index = hi, phase = 0;
        } else if (f - 2 < lo) {
            index = lo, phase = 0;
        } else {
            index = int64_t(f) - 2;
            // The phase is cut off, not rounded: a fraction just below 1 gives 31 and does not
            // carry into the next pixel.
            phase = int((x - f) * 32);
        }
    };
    int64_t iv, ih;
    int fv, fh;
    // The last start is 7 before the end although only 6 rows are weighted, so a window always
    // leaves one more row inside the source. The columns follow the same rule.
    axis(sv, s.top, bottom - 7, iv, fv);
    axis(sh, s.left, right - 7, ih, fh);
    double sum = 0;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) sum += t.At(fv, fh, i, j) * s.At(iv + i, ih + j, p);
    // NaN has to be tested first, because std::clamp would pass it through.
    return std::isnan(sum) ? 0.0 : std::clamp(sum, 0.0, 1.0);
}

class LensResample : public PrimBuildTest {};

TEST_P(LensResample, FollowsTheModelWhereverPositionsFall) {
    const auto resample = PRIM_VARIANTS(primLensResample32f)[build()];
    const Table table;
    std::mt19937 rng(5);
    for (const int planes : {1, 3, 4}) {
        // Odd sizes and an origin off zero, so every edge is in play.
        const Source src(-7, 13, 29, 31, planes, 17 + planes, planes == 3 ? 1 : 0);
        const PrimLensResampleSource desc = src.Desc();
        // After the offsets below, rows fall in -19..33 against a source of -7..21, and columns in
        // 1..53 against 13..43, so windows are clipped on all four sides.
        std::uniform_real_distribution<double> inside(-12.0, 40.0), unit(0.0, 1.0);
        const int count = 64;
        std::vector<double> sv(count), sh(count);
        const int row = 3;
        // Output pixels run over columns 20..83 while the source ends at 43, so the later pixels
        // have no sample of their own.
        const int col = 20;
        for (int i = 0; i < count; ++i) {
            sv[i] = inside(rng) - 7;
            sh[i] = inside(rng) + 13;
        }
        // Special positions: far off (clipped), NaN, on the pixel itself,
        // on whole pixels, and just below whole pixels.
        sv[1] = 1e300, sh[2] = -1e300, sv[3] = -std::numeric_limits<double>::infinity();
        sv[5] = std::nan(""), sh[8] = std::nan("");
        // This is pixel 9's own place, so the sample is copied. Whole pixels that belong to
        // another output pixel, as at index 12, still go through the filter with phase 0.
        sv[9] = row, sh[9] = col + 9;
        sv[12] = 4.0, sh[12] = 30.0;
        sv[13] = std::nextafter(6.0, 0.0), sh[13] = std::nextafter(25.0, 0.0);
        // A position 1e-9 off the pixel is not equal to it, so it is filtered and not copied,
        // although its phase is 0.
        sv[14] = row, sh[14] = col + 14 + 1e-9;

        // The fill of -1 lies outside the range of results, so a sample the call left unwritten
        // fails the comparison.
        std::vector<float> dst(size_t(count) * planes, -1.0f);
        ASSERT_EQ(resample(&desc, table.data(), planes, row, col, count, sv.data(), sh.data(), dst.data(), count),
                  kPrimOk);
        for (int i = 0; i < count; ++i)
            for (int p = 0; p < planes; ++p)
                ASSERT_NEAR(dst[size_t(p) * count + i], ModelSample(src, table, p, row, col + i, sv[i], sh[i]), 2e-6)
                    << "planes " << planes << " pixel " << i << " plane " << p;
        // The pixel's own sample, exactly.
        for (int p = 0; p < planes; ++p) {
            // A copy involves no arithmetic, so these are compared exactly and not within the
            // tolerance. Pixel 9 sits on its own position and pixel 5 has a NaN row.
            EXPECT_EQ(dst[size_t(p) * count + 9], src.At(row, col + 9, p));
            EXPECT_EQ(dst[size_t(p) * count + 5], src.At(row, col + 5, p));
        }
    }
}

TEST_P(LensResample, SameBitsHoweverARowIsCut) {
    const auto resample = PRIM_VARIANTS(primLensResample32f)[build()];
    const Table table;
    const Source src(0, 0, 40, 47, 3, 9);
    const PrimLensResampleSource desc = src.Desc();
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> u(-3.0, 50.0);
    const int count = 37;
    std::vector<double> sv(count), sh(count);
    for (int i = 0; i < count; ++i) sv[i] = u(rng), sh[i] = u(rng);
    sv[6] = std::nan("");
    std::vector<float> whole(size_t(count) * 3), pieces(size_t(count) * 3), single(size_t(count) * 3);
    ASSERT_EQ(resample(&desc, table.data(), 3, 10, 0, count, sv.data(), sh.data(), whole.data(), count), kPrimOk);
    for (int i = 0; i < count;) {
        // The pieces are 1, 2, 4 and 3 pixels long, in turn, so pixels move between vector and
        // remainder handling relative to the single call.
        const int n = std::min(1 + i % 5, count - i);
        // The start column has to advance with the position pointers, since the copy rule compares
        // a position with its output column. The output plane step stays that of the whole row.
        ASSERT_EQ(resample(&desc, table.data(), 3, 10, i, n, sv.data() + i, sh.data() + i, pieces.data() + i, count),
                  kPrimOk);
        i += n;
    }
    for (int p = 0; p < 3; ++p) {
        PrimLensResampleSource one = desc;
        // The data pointer moves to plane p while the row step still spans all three, so a
        // one-plane call reads just that plane.
        one.data += p * desc.planeStep;
        ASSERT_EQ(resample(&one, table.data(), 1, 10, 0, count, sv.data(), sh.data(), single.data() + p * count, count),
                  kPrimOk);
    }
    // memcmp compares bits, so even 0 against -0 counts as a difference.
    EXPECT_EQ(0, std::memcmp(whole.data(), pieces.data(), whole.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(whole.data(), single.data(), whole.size() * sizeof(float)));
}

TEST_P(LensResample, ClampsToTheUnitRange) {
    const auto resample = PRIM_VARIANTS(primLensResample32f)[build()];
    const Table table;
    Source src(0, 0, 16, 16, 1, 1);
    // Sums of -1 on the left half and of 2 on the right half.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) src.At(y, x, 0) = x < 8 ? -1.0f : 2.0f;
    const PrimLensResampleSource desc = src.Desc();
    // Column 2.5 gives a window over columns 0..5, all -1. Column 12.5 would start at 10, past the
    // last start 16 - 7 = 9, so it reads columns 9..14, all 2. Neither window mixes the halves.
    double sv[2] = {7.25, 7.25}, sh[2] = {2.5, 12.5};
    float out[2];
    ASSERT_EQ(resample(&desc, table.data(), 1, 0, 0, 2, sv, sh, out, 2), kPrimOk);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 1.0f);
}

TEST_P(LensResample, RefusesBadArguments) {
    const auto resample = PRIM_VARIANTS(primLensResample32f)[build()];
    const Table table;
    // Seven by seven is the smallest source accepted: the first and last window starts are both 0.
    const Source src(0, 0, 7, 7, 1, 1);
    PrimLensResampleSource desc = src.Desc();
    double v[1] = {3}, h[1] = {3};
    float out[4];
    EXPECT_EQ(resample(nullptr, table.data(), 1, 0, 0, 1, v, h, out, 1), kPrimErrNullPointer);
    EXPECT_EQ(resample(&desc, nullptr, 1, 0, 0, 1, v, h, out, 1), kPrimErrNullPointer);
    EXPECT_EQ(resample(&desc, table.data(), 1, 0, 0, 1, v, h, nullptr, 1), kPrimErrNullPointer);
    EXPECT_EQ(resample(&desc, table.data(), 1, 0, 0, 0, v, h, out, 1), kPrimErrSize);
    EXPECT_EQ(resample(&desc, table.data(), 0, 0, 0, 1, v, h, out, 1), kPrimErrChannelCount);
    EXPECT_EQ(resample(&desc, table.data(), 5, 0, 0, 1, v, h, out, 1), kPrimErrChannelCount);
    // The unchanged arguments must succeed, which shows that the refusals around this call come
    // from the one value altered in each.
    EXPECT_EQ(resample(&desc, table.data(), 1, 0, 0, 1, v, h, out, 1), kPrimOk);
    desc.right = 6;  // narrower than a window
    EXPECT_EQ(resample(&desc, table.data(), 1, 0, 0, 1, v, h, out, 1), kPrimErrSize);
}

PRIM_INSTANTIATE_BUILDS(LensResample);

// ---- tiles and the vignetting gain ---------------------------------------

float ModelToFloat(uint16_t x) { return float(x) * (1.0f / 65535.0f); }

uint16_t ModelToSample(float x) {
    // Written as a negated comparison so that NaN fails it and becomes 0, together with negatives
    // and both zeros.
    if (!(x > 0.0f)) return 0;
    // Infinity and values above 1 must be caught before the cast, which is undefined when the
    // value does not fit. Below 1, adding a half and cutting off rounds to nearest: 0.25 gives
    // 16383.75 + 0.5 and so 16384.
    if (x >= 1.0f) return 65535;
    return uint16_t(x * 65535.0f + 0.5f);
}

class LensTiles : public PrimBuildTest {};

TEST_P(LensTiles, UnpackAndPackFollowTheScalarRules) {
    const auto unpack = PRIM_VARIANTS(primUnpack16uC3To32fP3)[build()];
    const auto pack = PRIM_VARIANTS(primPack32fP3To16uC3)[build()];
    std::mt19937 rng(2);
    const float specials[] = {std::nanf(""),
                              -0.0f,
                              0.0f,
                              -1.0f,
                              1e-30f,
                              0.5f / 65535.0f,
                              std::nextafter(1.0f, 0.0f),
                              1.0f,
                              1.5f,
                              std::numeric_limits<float>::infinity(),
                              0.49999f / 65535.0f};
    // Widths 1 to 40 cover rows shorter than a vector and many remainders after whole ones.
    for (int width = 1; width <= 40; ++width) {
        FencedBlock samples(sizeof(uint16_t) * 3 * width), back(sizeof(uint16_t) * 3 * width);
        const int64_t planeStep = width + 3;
        // The last plane carries no padding, so its row ends at the fence and a read or write past
        // the width is caught.
        FencedBlock planes(sizeof(float) * size_t(2 * planeStep + width));
        for (int i = 0; i < 3 * width; ++i) samples.as<uint16_t>()[i] = uint16_t(rng());
        samples.as<uint16_t>()[0] = 65535;
        ASSERT_EQ(unpack(samples.as<uint16_t>(), planes.as<float>(), planeStep, width), kPrimOk);
        for (int i = 0; i < width; ++i)
            for (int p = 0; p < 3; ++p)
                ASSERT_EQ(planes.as<float>()[p * planeStep + i], ModelToFloat(samples.as<uint16_t>()[3 * i + p]));
        ASSERT_EQ(pack(planes.as<float>(), planeStep, back.as<uint16_t>(), width), kPrimOk);
        // Packing an unpacked sample must give it back, because the float error at 16 bits is far
        // below the half step that rounding allows.
        EXPECT_EQ(0, std::memcmp(back.data(), samples.data(), samples.size())) << "width " << width;

        // Values off the sample grid and the special values.
        for (int i = 0; i < width; ++i)
            for (int p = 0; p < 3; ++p) {
                float& f = planes.as<float>()[p * planeStep + i];
                // One value in three is a special one, and its index shifts with pixel and plane,
                // so the specials land in different vector lanes. The random rest goes beyond both
                // ends of the unit range.
                f = (i + p) % 3 == 0 ? specials[(i * 3 + p) % std::size(specials)]
                                     : std::uniform_real_distribution<float>(-0.1f, 1.1f)(rng);
            }
        ASSERT_EQ(pack(planes.as<float>(), planeStep, back.as<uint16_t>(), width), kPrimOk);
        for (int i = 0; i < width; ++i)
            for (int p = 0; p < 3; ++p)
                ASSERT_EQ(back.as<uint16_t>()[3 * i + p], ModelToSample(planes.as<float>()[p * planeStep + i]))
                    << "width " << width << " pixel " << i << " plane " << p;
    }
}

TEST_P(LensTiles, VignetteGainFollowsTheScalarRules) {
    const auto gain = PRIM_VARIANTS(primVignetteGainRow32f)[build()];
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float k[5] = {0.31f, 0.12f, -0.05f, 0.02f, 0.004f};
    for (int width = 1; width <= 37; width += 4) {
        for (const int planes : {1, 3}) {
            const int64_t planeStep = width + 5;
            FencedBlock data(sizeof(float) * size_t((planes - 1) * planeStep + width)), columns(sizeof(float) * width);
            std::vector<float> model(data.size() / sizeof(float));
            for (int i = 0; i < width; ++i) columns.as<float>()[i] = u(rng);
            // Values run from -0.2 to 1.2, so both clamps are reached. The model keeps its own
            // copy because the gain is applied in place.
            for (size_t i = 0; i < model.size(); ++i) model[i] = data.as<float>()[i] = 1.4f * u(rng) - 0.2f;
            data.as<float>()[0] = std::nanf("");
            model[0] = data.as<float>()[0];
            const float rowTerm = 0.37f;
            ASSERT_EQ(gain(data.as<float>(), planeStep, planes, width, columns.as<float>(), rowTerm, k), kPrimOk);
            for (int i = 0; i < width; ++i) {
                const float r2 = columns.as<float>()[i] + rowTerm;
                // The sum is 1 + k0 r2 + k1 r2^2 and so on up to r2^5; at r2 = 1 it is 1.404. The
                // nesting must match the kernel's, since the result is compared exactly.
                const float g = 1.0f + r2 * (k[0] + r2 * (k[1] + r2 * (k[2] + r2 * (k[3] + r2 * k[4]))));
                for (int p = 0; p < planes; ++p) {
                    const float v = model[p * planeStep + i] * g;
                    // For NaN both comparisons are false and the result is 0, which is what the
                    // first sample checks.
                    const float want = v > 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
                    ASSERT_EQ(data.as<float>()[p * planeStep + i], want) << "width " << width << " pixel " << i;
                }
            }
        }
    }
    float x = 0.5f, c = 0.0f;
    EXPECT_EQ(gain(nullptr, 1, 1, 1, &c, 0.0f, k), kPrimErrNullPointer);
    EXPECT_EQ(gain(&x, 1, 1, 0, &c, 0.0f, k), kPrimErrSize);
    // Zero planes is reported here as a size error, whereas the resampler has a separate status
    // for a bad plane count.
    EXPECT_EQ(gain(&x, 1, 0, 1, &c, 0.0f, k), kPrimErrSize);
}

PRIM_INSTANTIATE_BUILDS(LensTiles);

}  // namespace
