// The BT.709 curves of every build against a scalar model of their operation
// order, with the power taken from the same build so the model is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "prims/power/prim_power.h"
#include "prims/tone/gamma_consts.h"
#include "prims/tone/prim_tone.h"
#include "prims/vector/prim_vector_scalar.h"
#include "tests/support/prim_build_test.h"

namespace {

using namespace prim_gamma;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The call has length 1, so the model takes each power as a single element. Bit equality with
// whole rows therefore also demands that the build's power gives the same bits for an element
// wherever it stands in a row.
float Power(int build, float x, float e) {
    float y = 0.0f;
    PRIM_VARIANTS(primVecPowConst32f)[size_t(build)](&x, &y, 1, e);
    return y;
}

// One row of the model; the AVX2 and AVX-512 forward curves fuse at every
// position but the last (width mod 384) mod 4 of a row.
std::vector<float> ModelRow(int build, bool forward, const float* x, int32_t w, float vMin, float vMax) {
    // The range is taken in float but its reciprocal in double. For [0, 1e-44] the reciprocal is
    // near 1e44, which float could not hold, and for an infinite range it is 0.
    const float range = vMax - vMin;
    const double rinv = 1.0 / double(range);
    const bool fused = build >= 3;
    std::vector<float> y(static_cast<size_t>(w));
    for (int32_t i = 0; i < w; ++i) {
        // A zero vMin skips the subtraction here and the addition at the end of the loop, as two
        // halves of one rule.
        const float m = vMin == 0.0f ? x[i] : x[i] - vMin;
        float r;
        if (forward) {
            // The product is formed in double and rounded to float once, and the branch test sees
            // the rounded value. A NaN compares false and so goes on to the power.
            const float d = float(double(m) * rinv);
            if (d < kLinearLimit) {
                // The linear piece works on m, not on d, so it is already in units of the range
                // and is not scaled again. For 10.1 in [10, 20], m is 0.1 and d is 0.01, the slope
                // gives 0.45, and adding vMin gives 10.45.
                r = kSlope * m;
            } else {
                // Build 0 takes its forward power from the scalar function, while the inverse
                // curve below uses Power for every build. Merging the two calls is right only if
                // both give the same bits.
                const float p = build == 0 ? primPow32f_ssse3(d, kExponent) : Power(build, d, kExponent);
                // For a width of 387 the remainder after one block is 3, so elements 384 to 386
                // are unfused. For 1000 the remainder is 232, a multiple of 4, and the whole row
                // is fused.
                const bool fusedHere = fused && i < w - (w % kBlock) % 4;
                r = (fusedHere ? std::fmaf(kScale, p, -kOffset) : kScale * p - kOffset) * range;
            }
        } else {
            // The branch is decided on e, the separately rounded product, even where the sum is
            // fused. Deciding on the fused sum could send a value beside the limit down the other
            // branch.
            const double e = double(m) * rinv;
            const double sum = fused ? std::fma(double(m), rinv, double(kOffset)) : e + double(kOffset);
            // The offset and the scale are applied in double, and only their result is narrowed to
            // float for the power. Narrowing earlier would add a rounding and change low bits.
            const float b = float(sum * double(kInverseScale));
            r = e < double(kEncodedLimit) ? m * kInverseSlope : Power(build, b, kInverseExponent) * range;
        }
        // Adding a zero vMin would turn a result of -0 into +0. The comparison is on bits, so the
        // addition has to be left out rather than treated as harmless.
        y[size_t(i)] = vMin == 0.0f ? r : r + vMin;
    }
    return y;
}

using InPlaceFn = PrimStatus (*)(float* const*, int32_t, PrimSize, float, float);
using CopyFn = PrimStatus (*)(const float* const*, int32_t, float* const*, int32_t, PrimSize, float, float);

// Encode is the forward curve and decode the inverse one. The build number indexes the table of
// variants, here and in Copy.
InPlaceFn InPlace(int build, bool forward) {
    return forward ? PRIM_VARIANTS(primGammaEncodeInPlace32fP3)[size_t(build)]
                   : PRIM_VARIANTS(primGammaDecodeInPlace32fP3)[size_t(build)];
}
CopyFn Copy(int build, bool forward) {
    return forward ? PRIM_VARIANTS(primGammaEncode32fP3)[size_t(build)]
                   : PRIM_VARIANTS(primGammaDecode32fP3)[size_t(build)];
}

// Stricter than ==, since it tells -0 from +0. It also tells NaNs with different payloads apart,
// so callers that may meet a NaN test for it separately.
bool SameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// Three planes in one buffer with guard floats after every row.
struct Planes {
    // The value is exact in float, so the guard checks can compare with plain equality.
    static constexpr float kGuard = -12345.5f;
    // The planes lie end to end, each row followed by its guards, so a write just before plane 1
    // or 2 lands on the guards of the plane before it. The extra pad floats at the end catch a run
    // past the last row.
    Planes(int32_t w, int32_t h, int32_t pad) : width(w), height(h), stride(w + pad) {
        data.assign(size_t(3) * size_t(stride) * size_t(h) + size_t(pad), kGuard);
    }
    // The address is worked out from the vector on each call and never stored, so a copied Planes
    // points into its own buffer.
    float* plane(int k) { return data.data() + size_t(k) * size_t(stride) * size_t(height); }
    float* at(int k, int32_t r) { return plane(k) + size_t(r) * size_t(stride); }
    // Steps are in bytes and include the guards, which the operation has to step over between
    // rows.
    int32_t step() const { return stride * 4; }
    int32_t width, height, stride;
    std::vector<float> data;
};

class GammaTest : public PrimBuildTest {};

// Most calls break several rules at once, and the status returned shows which check comes first:
// range, then null pointers, then size, then step.
TEST_P(GammaTest, ChecksInOrderWriteNothing) {
    float a[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    float* planes[3] = {a, a + 1, a + 2};
    float* holes[3] = {a, nullptr, a + 2};
    const float* src[3] = {a, a + 1, a + 2};
    const PrimSize one{1, 1};
    for (bool forward : {true, false}) {
        InPlaceFn ip = InPlace(build(), forward);
        CopyFn cp = Copy(build(), forward);
        // Equal bounds are refused as well as reversed ones, because a range of 0 has no usable
        // reciprocal. The null array, zero step and empty size in the same call must not be
        // reported first.
        EXPECT_EQ(ip(nullptr, 0, PrimSize{0, 0}, 1.0f, 1.0f), kPrimErrGammaRange);
        EXPECT_EQ(ip(nullptr, 0, PrimSize{0, 0}, 2.0f, 1.0f), kPrimErrGammaRange);
        EXPECT_EQ(cp(nullptr, 0, nullptr, 0, PrimSize{0, 0}, 1.0f, 1.0f), kPrimErrGammaRange);
        EXPECT_EQ(cp(nullptr, 0, nullptr, 0, PrimSize{0, 0}, 3.0f, -1.0f), kPrimErrGammaRange);
        EXPECT_EQ(ip(nullptr, 4, one, 0.0f, 1.0f), kPrimErrNullPointer);
        // A null is tried in each plane position, so a check that looks only at the first plane
        // fails here. The same array p serves as the in-place planes and as the destination of the
        // copy.
        for (int k = 0; k < 3; ++k) {
            float* p[3] = {a, a + 1, a + 2};
            p[k] = nullptr;
            EXPECT_EQ(ip(p, 0, PrimSize{0, 0}, 0.0f, 1.0f), kPrimErrNullPointer) << k;
            const float* s[3] = {a, a + 1, a + 2};
            s[k] = nullptr;
            EXPECT_EQ(cp(s, 0, planes, 0, PrimSize{0, 0}, 0.0f, 1.0f), kPrimErrNullPointer) << k;
            EXPECT_EQ(cp(src, 0, p, 0, PrimSize{0, 0}, 0.0f, 1.0f), kPrimErrNullPointer) << k;
        }
        EXPECT_EQ(cp(nullptr, 4, planes, 4, one, 0.0f, 1.0f), kPrimErrNullPointer);
        EXPECT_EQ(cp(src, 4, nullptr, 4, one, 0.0f, 1.0f), kPrimErrNullPointer);
        EXPECT_EQ(cp(src, 4, holes, 4, one, 0.0f, 1.0f), kPrimErrNullPointer);
        EXPECT_EQ(ip(planes, 0, PrimSize{0, 1}, 0.0f, 1.0f), kPrimErrSize);
        EXPECT_EQ(ip(planes, 0, PrimSize{1, 0}, 0.0f, 1.0f), kPrimErrSize);
        EXPECT_EQ(cp(src, 0, planes, 0, PrimSize{1, -1}, 0.0f, 1.0f), kPrimErrSize);
        EXPECT_EQ(ip(planes, 0, one, 0.0f, 1.0f), kPrimErrStep);
        // The copy has two steps, and each is made 0 on its own to show that both are checked.
        EXPECT_EQ(cp(src, 0, planes, 4, one, 0.0f, 1.0f), kPrimErrStep);
        EXPECT_EQ(cp(src, 4, planes, 0, one, 0.0f, 1.0f), kPrimErrStep);
        for (float v : a) EXPECT_EQ(v, 0.5f);
    }
}

// Comparisons with NaN are false, so a check that refuses on vMax <= vMin lets a NaN bound
// through, while one that demands vMax > vMin would refuse it. Rewriting the check from one form
// to the other breaks this test.
TEST_P(GammaTest, NaNRangePassesAndGivesNaN) {
    for (bool forward : {true, false})
        for (auto [lo, hi] : {std::pair{kNaN, 1.0f}, std::pair{0.0f, kNaN}}) {
            float a[3] = {0.2f, 0.5f, 0.9f};
            float* p[3] = {a, a + 1, a + 2};
            EXPECT_EQ(InPlace(build(), forward)(p, 4, PrimSize{1, 1}, lo, hi), kPrimOk);
            for (float v : a) EXPECT_TRUE(std::isnan(v));
        }
}

struct ValueCase {
    bool forward;
    float vMin, vMax, x, expected, tolerance;  // tolerance 0: exact
};

// The values near the knee tell the branches apart. At 0.018 the linear piece would give 0.081,
// but the expected 0.081248 is the power piece, and the tolerance of 2e-6 separates them. Likewise
// 0.0812 inverts to 0.017989 rather than 0.018044. With [10, 20], 15 becomes 0.5, then 0.70552,
// then 17.0552. Inputs outside the range are not clamped.
const ValueCase kValues[] = {
    {true, 0, 1, 0.01f, 0.045f, 1e-6f},      {true, 0, 1, 0.017f, 0.0765f, 1e-6f},
    {true, 0, 1, 0.018f, 0.081248f, 2e-6f},  {true, 0, 1, 0.5f, 0.70552f, 2e-5f},
    {true, 0, 1, 1.0f, 1.0f, 1e-5f},         {true, 0, 1, 2.0f, 1.40228f, 2e-5f},
    {true, 0, 1, -0.5f, -2.25f, 0},          {false, 0, 1, 0.05f, 0.011111f, 1e-6f},
    {false, 0, 1, 0.08f, 0.017778f, 1e-6f},  {false, 0, 1, 0.0812f, 0.017989f, 2e-6f},
    {false, 0, 1, 0.5f, 0.25959f, 2e-5f},    {false, 0, 1, 1.0f, 1.0f, 1e-5f},
    {true, 10, 20, 10.1f, 10.45f, 1e-4f},    {true, 10, 20, 15.0f, 17.0552f, 2e-4f},
    {false, 10, 20, 17.0552f, 15.0f, 2e-4f}, {true, 10, 20, 10.0f, 10.0f, 0},
    {false, 10, 20, 10.0f, 10.0f, 0},
};

TEST_P(GammaTest, ValuesNearTheCurveAndEqualToTheModel) {
    for (const ValueCase& c : kValues) {
        float a[3] = {c.x, c.x, c.x};
        float* p[3] = {a, a + 1, a + 2};
        ASSERT_EQ(InPlace(build(), c.forward)(p, 4, PrimSize{1, 1}, c.vMin, c.vMax), kPrimOk);
        // The bit comparison ties the build to the model, and the fixed figures tie the model to
        // the curve, so an error shared by both still shows. The row has one element, which the
        // fused builds compute unfused in the forward direction.
        const float model = ModelRow(build(), c.forward, &c.x, 1, c.vMin, c.vMax)[0];
        for (float v : a) {
            EXPECT_TRUE(SameBits(v, model)) << c.forward << " " << c.x << ": " << v << " vs model " << model;
            if (c.tolerance == 0)
                EXPECT_EQ(v, c.expected) << c.x;
            else
                EXPECT_NEAR(v, c.expected, c.tolerance) << c.forward << " " << c.x;
        }
    }
}

TEST_P(GammaTest, NaNTakesThePowerBranch) {
    for (bool forward : {true, false}) {
        float a[3] = {kNaN, kNaN, kNaN};
        float* p[3] = {a, a + 1, a + 2};
        ASSERT_EQ(InPlace(build(), forward)(p, 4, PrimSize{1, 1}, 0.0f, 1.0f), kPrimOk);
        for (float v : a) EXPECT_TRUE(std::isnan(v));
    }
}

// Every width around the block size: each element as the model, guards and
// the source untouched, in place equal to the copy.
TEST_P(GammaTest, RowsAndBlocksAsTheModel) {
    // The seed is fixed, so a failure comes back on the next run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-0.3f, 1.6f);
    // These are positions within the range, mapped to the caller's units below: 0.018 becomes
    // 10.18 in [10, 20]. The set holds both knees, both zeros, NaN and values outside the range.
    const float specials[] = {0.0f, -0.0f, 0.018f, 0.0812f, 1.0f, kNaN, -1.0f, 3.0f};
    for (bool forward : {true, false})
        for (auto [vMin, vMax] : {std::pair{0.0f, 1.0f}, std::pair{10.0f, 20.0f}, std::pair{-0.25f, 0.75f}})
            for (int32_t w : {1, 3, 383, 384, 385, 387, 768, 1000}) {
                const int32_t h = 3;
                // The pads differ, so source and destination have different steps and using one
                // for the other would show.
                Planes src(w, h, 3), dst(w, h, 5);
                for (int k = 0; k < 3; ++k)
                    for (int32_t r = 0; r < h; ++r)
                        for (int32_t i = 0; i < w; ++i) {
                            // Eight of the twelve outcomes pick a special value, so both branches
                            // and NaN are likely to be mixed within one vector.
                            const size_t n = size_t(rng()) % 12;
                            const float base = n < 8 ? specials[n] : unit(rng);
                            src.at(k, r)[i] = std::isnan(base) ? base : vMin + base * (vMax - vMin);
                        }
                const std::vector<float> original = src.data;
                const float* s[3] = {src.plane(0), src.plane(1), src.plane(2)};
                float* d[3] = {dst.plane(0), dst.plane(1), dst.plane(2)};
                ASSERT_EQ(Copy(build(), forward)(s, src.step(), d, dst.step(), PrimSize{w, h}, vMin, vMax), kPrimOk);
                // Bytes are compared because the source holds NaNs, which are unequal to
                // themselves as floats. The guards of the source are covered too.
                EXPECT_EQ(std::memcmp(src.data.data(), original.data(), original.size() * 4), 0);
                Planes inPlace = src;
                float* ip[3] = {inPlace.plane(0), inPlace.plane(1), inPlace.plane(2)};
                ASSERT_EQ(InPlace(build(), forward)(ip, inPlace.step(), PrimSize{w, h}, vMin, vMax), kPrimOk);
                int bad = 0;
                for (int k = 0; k < 3; ++k)
                    for (int32_t r = 0; r < h; ++r) {
                        const std::vector<float> model = ModelRow(build(), forward, src.at(k, r), w, vMin, vMax);
                        for (int32_t i = 0; i < w; ++i) {
                            const float got = dst.at(k, r)[i];
                            // The sign and payload of a NaN result are left open; any NaN is
                            // accepted where the model has one.
                            const bool ok =
                                std::isnan(model[size_t(i)]) ? std::isnan(got) : SameBits(got, model[size_t(i)]);
                            // The counter moves only on a mismatch. The first five are described,
                            // and the rest are only counted for the check after the loops.
                            if (!ok && bad++ < 5)
                                ADD_FAILURE() << (forward ? "forward" : "inverse") << " w=" << w << " plane " << k
                                              << " row " << r << " x " << i << ": " << got << " model "
                                              << model[size_t(i)] << " from " << src.at(k, r)[i];
                            EXPECT_TRUE(SameBits(inPlace.at(k, r)[i], got) ||
                                        (std::isnan(got) && std::isnan(inPlace.at(k, r)[i])));
                        }
                        for (int32_t i = w; i < dst.stride; ++i)
                            ASSERT_EQ(dst.at(k, r)[i], Planes::kGuard) << "w=" << w;
                        for (int32_t i = w; i < inPlace.stride; ++i)
                            ASSERT_EQ(inPlace.at(k, r)[i], Planes::kGuard) << "w=" << w;
                    }
                EXPECT_EQ(bad, 0);
                for (size_t i = size_t(3) * size_t(dst.stride) * size_t(h); i < dst.data.size(); ++i)
                    ASSERT_EQ(dst.data[i], Planes::kGuard);
            }
}

// The inverse curve's branch test on either side of e = 0.0812, over ranges
// whose reciprocal is odd, subnormal-sized, huge or zero (R infinite, where an
// infinite m makes e NaN), in vector and single-element positions.
TEST_P(GammaTest, InverseBranchEdgeAsTheModel) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The range from -3e38 to 3e38 has finite bounds, but their difference overflows to infinity
    // in float, so it reaches the zero reciprocal just as the infinite bounds do.
    const std::pair<float, float> ranges[] = {{0.0f, 1.0f},   {0.0f, 7.0f},    {10.0f, 20.0f}, {0.0f, 1e-44f},
                                              {0.0f, 3e-39f}, {0.0f, 1e-30f},  {0.0f, 3e38f},  {0.0f, kInf},
                                              {-kInf, 1.0f},  {-3e38f, 3e38f}, {-0.25f, 0.75f}};
    for (auto [vMin, vMax] : ranges) {
        std::vector<float> row = {-kInf, kInf, 0.0f, -0.0f, vMin, vMax, 1e-45f, -1e-45f, 3e38f, -3e38f, kNaN};
        // This edge is itself rounded in float, so the neighbours on both sides are needed to be
        // sure of crossing the real switch. An infinite or NaN edge has no useful neighbours and
        // is left out.
        const float edge = vMin + 0.0812f * (vMax - vMin);
        if (std::isfinite(edge))
            for (int32_t k = -12; k <= 12; ++k)
                row.push_back(std::bit_cast<float>(uint32_t(int64_t(std::bit_cast<uint32_t>(edge)) + k)));
        // Reversing the row gives the values other places, so a result that depends on position
        // within a vector shows up.
        for (bool reversed : {false, true}) {
            if (reversed) std::reverse(row.begin(), row.end());
            const int32_t w = int32_t(row.size());
            std::vector<float> out(size_t(3 * w));
            // One row is read as all three planes, while the outputs are separate thirds of one
            // buffer.
            const float* s[3] = {row.data(), row.data(), row.data()};
            float* d[3] = {out.data(), out.data() + w, out.data() + 2 * w};
            ASSERT_EQ(Copy(build(), false)(s, w * 4, d, w * 4, PrimSize{w, 1}, vMin, vMax), kPrimOk);
            const std::vector<float> model = ModelRow(build(), false, row.data(), w, vMin, vMax);
            for (int k = 0; k < 3; ++k)
                for (int32_t i = 0; i < w; ++i) {
                    const float got = d[k][i], want = model[size_t(i)];
                    EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : SameBits(got, want))
                        << "[" << vMin << ", " << vMax << "] x " << row[size_t(i)] << ": " << got << " model " << want;
                }
        }
    }
}

// The fused builds differ from an unfused model somewhere in the groups of 4.
TEST_P(GammaTest, FusedBuildsFuseInTheGroups) {
    if (build() < 3) GTEST_SKIP() << "this build fuses nothing";
    const int32_t w = 390;  // 384 + 4 + 2: the last two go one at a time
    std::vector<float> x(static_cast<size_t>(w));
    int fusedDiffers = 0;
    for (int trial = 0; trial < 200 && fusedDiffers == 0; ++trial) {
        // The inputs start at 0.02, above the knee, so the linear piece is never used. Each trial
        // continues where the last stopped, and the search ends after the first trial that finds a
        // difference.
        for (int32_t i = 0; i < w; ++i) x[size_t(i)] = 0.02f + float(i + trial * w) * 1.7e-5f;
        std::vector<float> y = x, y1 = x, y2 = x;
        float* q[3] = {y.data(), y1.data(), y2.data()};
        ASSERT_EQ(InPlace(build(), true)(q, w * 4, PrimSize{w, 1}, 0.0f, 1.0f), kPrimOk);
        for (int32_t i = 0; i < w; ++i) {
            // With the range [0, 1] neither the scaling nor the addition of vMin changes anything,
            // so the output can be compared directly with the two forms of the last step.
            const float pw = Power(build(), x[size_t(i)], kExponent);
            const float plain = kScale * pw - kOffset;
            const float fusedValue = std::fmaf(kScale, pw, -kOffset);
            if (i >= w - 2)
                EXPECT_TRUE(SameBits(y[size_t(i)], plain)) << i;
            else if (!SameBits(plain, fusedValue)) {
                ++fusedDiffers;
                EXPECT_TRUE(SameBits(y[size_t(i)], fusedValue)) << i;
            }
        }
    }
    // Without this the test would pass even if both forms agreed on every input tried, and would
    // then say nothing about fusing.
    EXPECT_GT(fusedDiffers, 0);
}

PRIM_INSTANTIATE_BUILDS(GammaTest);

}  // namespace
