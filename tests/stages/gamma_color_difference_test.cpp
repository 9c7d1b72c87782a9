/*
 * Checks the two stages that turn RGB planes into a luminance plane with two colour-difference
 * planes and back, applying white balance and a gamma on the way. A successful call exchanges
 * plane sets A and B, so results are read from A each time and one stage's output can go straight
 * into the other. Plain models supply the expected values, bit for bit with gamma 1.0 and within a
 * tolerance otherwise. The remaining tests cover refused calls, which must leave pointers and
 * pixels alone, and the sharing of rows among threads, including one held up on purpose through a
 * test hook.
 */
#include "stages/gamma_color_difference.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include "prims/prims.h"
#include "stages/gamma_color_difference_testing.h"
#include "tests/stages/stage_images.h"

namespace {

using namespace stage_test;
using Rgb3 = std::array<float, 3>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The order of the comparisons matters for NaN: it fails both and ends as 0, so a NaN sample is
// encoded like black.
float Clamp(float x) { return x > 1.0f ? 1.0f : (x >= 0.0f ? x : 0.0f); }

float Largest(const Rgb3& wb) { return std::max(wb[0], std::max(wb[1], wb[2])); }

// Plain models of one pixel. With gamma 1.0 every step is one rounding of
// single precision and the models give the stage's bits; with a gamma the
// power is taken in double.
Rgb3 EncodeModel(Rgb3 p, const Rgb3& wb, float gamma) {
    // The reciprocal is rounded once and then multiplied into each multiplier before the sample
    // is. Dividing by the largest multiplier instead could change the last bit, which the exact
    // comparisons would report.
    const float inverse = 1.0f / Largest(wb);
    for (int c = 0; c < 3; ++c) p[c] = Clamp(p[c] * (wb[c] * inverse));
    if (gamma != 1.0f)
        for (float& v : p) v = float(std::pow(double(v), double(gamma)));
    // Green serves as the luminance and comes first. Both operands lie in [0, 1] here, so a
    // difference lies in [-1, 1]; halving it and adding 0.5 brings it back into [0, 1]. Red 0.8
    // against green 0.4 gives 0.7.
    return {p[1], (p[0] - p[1]) * 0.5f + 0.5f, (p[2] - p[1]) * 0.5f + 0.5f};
}

// The inverse steps in reverse order: differences, gamma, white balance. The sums are clamped only
// when a power follows, which keeps negative bases away from it; with gamma 1.0 they may leave [0,
// 1]. The gain is the largest multiplier over the channel's own, so the channel with the largest
// multiplier gets 1.
Rgb3 DecodeModel(const Rgb3& e, const Rgb3& wb, float gamma) {
    const float d[2] = {(e[1] - 0.5f) * 2.0f, (e[2] - 0.5f) * 2.0f};
    Rgb3 p = {e[0] + d[0], e[0], e[0] + d[1]};
    if (gamma != 1.0f)
        for (float& v : p) v = float(std::pow(double(Clamp(v)), double(gamma)));
    for (int c = 0; c < 3; ++c) p[c] *= Largest(wb) / wb[c];
    return p;
}

// Repeats the list across the image in row order. One pixel gives a flat image, and a list as long
// as a row makes every row the same. The list must not be empty, because its size is the divisor
// of the index.
void Fill(RawImageContext& c, const std::vector<Rgb3>& pixels) {
    for (uint32_t y = 0, i = 0; y < c.mOutputHeight; ++y)
        for (uint32_t x = 0; x < c.mOutputWidth; ++x, ++i)
            for (int ch = 0; ch < 3; ++ch) At(c, c.mPlanesA[ch], x, y) = pixels[i % pixels.size()][ch];
}

// Looks the planes up in the context at each call, so it follows an exchange of the sets; a plane
// pointer saved before a stage ran would lead to that stage's input.
Rgb3 PixelA(const RawImageContext& c, uint32_t x, uint32_t y) {
    return {At(c, c.mPlanesA[0], x, y), At(c, c.mPlanesA[1], x, y), At(c, c.mPlanesA[2], x, y)};
}

struct Setting {
    float encodeGamma;
    float decodeGamma;
    Rgb3 wb;
};

// Random planes with values outside [0, 1] and a NaN, encoded and then
// decoded; each stage against its model applied to what it was given.
TEST(GammaColorDifferenceTest, EncoderAndDecoderFollowTheModels) {
    // Red, blue and green each have the largest multiplier in at least one setting. The last pair
    // of gammas is not an exact inverse (1 / 0.6 is about 1.67, not 1.7), which is allowed because
    // each stage is held to its own model and not to a round trip.
    const Setting settings[] = {
        {1.0f, 1.0f, {2.0f, 1.0f, 1.5f}},        {1.0f / 2.2f, 2.2f, {2.0f, 1.0f, 1.5f}},
        {1.0f / 2.2f, 2.2f, {1.0f, 1.0f, 1.0f}}, {1.0f / 2.2f, 2.2f, {1.25f, 1.0f, 2.75f}},
        {0.6f, 1.7f, {1.0f, 3.0f, 1.0f}},
    };
    std::mt19937 rng(7);
    // The range reaches past both ends of [0, 1], so that clamping at 0 and at 1 is exercised.
    std::uniform_real_distribution<float> value(-0.2f, 1.4f);
    for (const Setting& s : settings) {
        SCOPED_TRACE(testing::Message() << "gamma " << s.encodeGamma << " wb " << s.wb[0] << "," << s.wb[1] << ","
                                        << s.wb[2]);
        const bool exact = s.encodeGamma == 1.0f;
        RawImageContext c;
        GivePlanes(c, 29, 19);
        std::vector<Rgb3> input(29 * 19);
        for (Rgb3& p : input) p = {value(rng), value(rng), value(rng)};
        // Pixel 40 is column 11 of row 1. Its green must come out as 0, and the red and blue
        // differences are then taken against 0 instead of turning into NaN.
        input[40][1] = kNaN;
        Fill(c, input);

        ASSERT_EQ(EncodeGammaColorDifference(c, s.encodeGamma, s.wb[0], s.wb[1], s.wb[2]), 0);
        std::vector<Rgb3> encoded;
        for (uint32_t y = 0, i = 0; y < 19; ++y)
            for (uint32_t x = 0; x < 29; ++x, ++i) {
                const Rgb3 got = PixelA(c, x, y), want = EncodeModel(input[i], s.wb, s.encodeGamma);
                for (int ch = 0; ch < 3; ++ch) {
                    if (exact)
                        ASSERT_EQ(Bits(got[ch]), Bits(want[ch])) << i << " ch " << ch;
                    else
                        ASSERT_NEAR(got[ch], want[ch], 1e-6f) << i << " ch " << ch;
                    // A NaN would fail this too, as it compares false with both bounds.
                    ASSERT_TRUE(got[ch] >= 0.0f && got[ch] <= 1.0f);
                }
                // The decoder's model is fed what the encoder really wrote, so an encoder
                // deviation within tolerance is not counted against the decoder.
                encoded.push_back(got);
            }

        // The decoder's tolerance grows with the gain, because undoing the white balance magnifies
        // the error of the power: for green under {1.25, 1, 2.75} it is 2.75 times as large.
        ASSERT_EQ(DecodeGammaColorDifference(c, s.decodeGamma, s.wb[0], s.wb[1], s.wb[2]), 0);
        for (uint32_t y = 0, i = 0; y < 19; ++y)
            for (uint32_t x = 0; x < 29; ++x, ++i) {
                const Rgb3 got = PixelA(c, x, y), want = DecodeModel(encoded[i], s.wb, s.decodeGamma);
                for (int ch = 0; ch < 3; ++ch) {
                    if (exact)
                        ASSERT_EQ(Bits(got[ch]), Bits(want[ch])) << i << " ch " << ch;
                    else
                        ASSERT_NEAR(got[ch], want[ch], 2e-6f * Largest(s.wb) / s.wb[ch]) << i << " ch " << ch;
                }
            }
    }
}

// A gamma of 0 or below: the BT.709 curve over [0, 1] of rows 0, 1, 2 into
// rows 1, 0, 2, and back within rounding.
TEST(GammaColorDifferenceTest, Bt709CurveForGammaZeroAndBelow) {
    const int32_t w = 29, h = 5;
    const Rgb3 wb = {2.0f, 1.0f, 1.5f};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-0.2f, 1.4f);
    std::vector<Rgb3> input(size_t(w) * h);
    for (Rgb3& p : input) p = {value(rng), value(rng), value(rng)};
    const float inverse = 1.0f / Largest(wb);
    // Both values must select the same curve, so one expectation serves for the two.
    for (float gamma : {0.0f, -1.0f}) {
        SCOPED_TRACE(testing::Message() << "gamma " << gamma);
        RawImageContext c;
        GivePlanes(c, w, h);
        Fill(c, input);
        ASSERT_EQ(EncodeGammaColorDifference(c, gamma, wb[0], wb[1], wb[2]), 0);
        for (int32_t y = 0; y < h; ++y) {
            std::vector<float> a[3], b[3];
            for (int ch = 0; ch < 3; ++ch) {
                b[ch].assign(size_t(w), 0.0f);
                for (int32_t x = 0; x < w; ++x)
                    a[ch].push_back(Clamp(input[size_t(y * w + x)][ch] * (wb[ch] * inverse)));
            }
            const float* src[3] = {a[0].data(), a[1].data(), a[2].data()};
            // The outputs are crossed so that b[0] receives the encoded green, which is the
            // luminance, b[1] the red and b[2] the blue. The differences below rely on that order.
            float* const dst[3] = {b[1].data(), b[0].data(), b[2].data()};
            // The expectation comes from the curve primitive itself, run on one row that is
            // already balanced and clamped. That is why bits can be compared here although a curve
            // is involved.
            ASSERT_EQ(primGammaEncode32fP3(src, w * 4, dst, w * 4, PrimSize{w, 1}, 0.0f, 1.0f), 0);
            for (int32_t x = 0; x < w; ++x) {
                const size_t i = size_t(x);
                const Rgb3 want = {b[0][i], (b[1][i] - b[0][i]) * 0.5f + 0.5f, (b[2][i] - b[0][i]) * 0.5f + 0.5f};
                const Rgb3 got = PixelA(c, uint32_t(x), uint32_t(y));
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(Bits(got[ch]), Bits(want[ch])) << x << "," << y << " ch " << ch;
            }
        }
        // Decoding uses gamma 0 even after encoding with -1, since both stand for the same curve.
        ASSERT_EQ(DecodeGammaColorDifference(c, 0.0f, wb[0], wb[1], wb[2]), 0);
        for (int32_t y = 0, i = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x, ++i)
                for (int ch = 0; ch < 3; ++ch) {
                    const float balanced = input[size_t(i)][ch] * (wb[ch] * inverse);
                    // Samples outside [0, 1] after white balance were clamped by the encoder and
                    // cannot be recovered, so they are left out.
                    if (!(balanced >= 0.0f && balanced <= 1.0f)) continue;
                    EXPECT_NEAR(PixelA(c, uint32_t(x), uint32_t(y))[ch], input[size_t(i)][ch],
                                1e-5f * Largest(wb) / wb[ch])
                        << x << "," << y << " ch " << ch;
                }
    }
}

// Dividing (2, 1, 1.5) by 2 gives factors 1, 0.5 and 0.75. Grey 0.8 becomes red 0.8, green 0.4 and
// blue 0.6, hence luminance 0.4 and differences 0.7 and 0.6. On the way back the gains are 1, 2
// and 1.3333334, applied to a pixel whose differences of 0.5 mean none.
TEST(GammaColorDifferenceTest, MultipliersAreNormalisedToTheLargest) {
    RawImageContext c;
    GivePlanes(c, 1, 1);
    Fill(c, {{0.8f, 0.8f, 0.8f}});
    ASSERT_EQ(EncodeGammaColorDifference(c, 1.0f, 2.0f, 1.0f, 1.5f), 0);
    const float g = 0.8f * 0.5f, r = 0.8f * 1.0f, b = 0.8f * 0.75f;
    EXPECT_EQ(PixelA(c, 0, 0), (Rgb3{g, (r - g) * 0.5f + 0.5f, (b - g) * 0.5f + 0.5f}));

    Fill(c, {{0.25f, 0.5f, 0.5f}});
    ASSERT_EQ(DecodeGammaColorDifference(c, 1.0f, 2.0f, 1.0f, 1.5f), 0);
    EXPECT_EQ(PixelA(c, 0, 0), (Rgb3{0.25f, 0.5f, 0.25f * 1.3333334f}));
}

// Equal channels must stay equal to the last bit through clamp and power, because the differences
// are compared with exactly 0.5. The values 1.7 and -0.3 show that this also holds where all three
// channels are clamped.
TEST(GammaColorDifferenceTest, GreyPixelsHaveNoColourDifference) {
    RawImageContext c;
    GivePlanes(c, 8, 1);
    Fill(c, {{0.0f, 0.0f, 0.0f},
             {1e-4f, 1e-4f, 1e-4f},
             {0.18f, 0.18f, 0.18f},
             {0.5f, 0.5f, 0.5f},
             {0.99f, 0.99f, 0.99f},
             {1.0f, 1.0f, 1.0f},
             {1.7f, 1.7f, 1.7f},
             {-0.3f, -0.3f, -0.3f}});
    ASSERT_EQ(EncodeGammaColorDifference(c, 1.0f / 2.2f, 1.0f, 1.0f, 1.0f), 0);
    for (uint32_t x = 0; x < 8; ++x) {
        EXPECT_EQ(At(c, c.mPlanesA[1], x, 0), 0.5f) << x;
        EXPECT_EQ(At(c, c.mPlanesA[2], x, 0), 0.5f) << x;
    }
}

// Red 2.4 with multipliers (1, 2, 1) is 1.2 after white balance: clamped to
// 1.0 before the gamma, and decoded as 1.0 x 2 / 1.
TEST(GammaColorDifferenceTest, ChannelsAreClampedAfterWhiteBalance) {
    RawImageContext c;
    GivePlanes(c, 1, 1);
    Fill(c, {{2.4f, 0.6f, 0.3f}});
    ASSERT_EQ(EncodeGammaColorDifference(c, 1.0f / 2.2f, 1.0f, 2.0f, 1.0f), 0);
    ASSERT_EQ(DecodeGammaColorDifference(c, 2.2f, 1.0f, 2.0f, 1.0f), 0);
    // Red comes back as 2.0, not 2.4: the part above the clamp is lost. Green is unchanged by its
    // factor of 1, and blue goes through 0.15 before its gain of 2 restores 0.3.
    const Rgb3 p = PixelA(c, 0, 0);
    EXPECT_NEAR(p[0], 2.0f, 2e-6f);
    EXPECT_NEAR(p[1], 0.6f, 2e-6f);
    EXPECT_NEAR(p[2], 0.3f, 2e-6f);
}

TEST(GammaColorDifferenceTest, EncodingThenDecodingGivesBackEveryValueInRange) {
    const Rgb3 wbs[] = {{2.0f, 1.0f, 1.5f}, {1.0f, 1.0f, 1.0f}, {1.9f, 1.0f, 2.4f}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const Rgb3& wb : wbs) {
        SCOPED_TRACE(testing::Message() << wb[0] << "," << wb[1] << "," << wb[2]);
        RawImageContext c;
        GivePlanes(c, 64, 16);
        // Values that lie in [0, 1] once white-balanced.
        std::vector<Rgb3> input(64 * 16);
        // With multipliers (2, 1, 1.5) green may reach 2.0 and still be 1.0 after white balance,
        // so nothing is clamped and each value can return. Pixels 0 and 1 are then set to the two
        // ends of that range.
        for (Rgb3& p : input)
            for (int ch = 0; ch < 3; ++ch) p[ch] = unit(rng) * (Largest(wb) / wb[ch]);
        input[0] = {0.0f, 0.0f, 0.0f};
        input[1] = {Largest(wb) / wb[0], Largest(wb) / wb[1], Largest(wb) / wb[2]};
        Fill(c, input);
        ASSERT_EQ(EncodeGammaColorDifference(c, 1.0f / 2.2f, wb[0], wb[1], wb[2]), 0);
        ASSERT_EQ(DecodeGammaColorDifference(c, 2.2f, wb[0], wb[1], wb[2]), 0);
        for (uint32_t y = 0, i = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 64; ++x, ++i)
                for (int ch = 0; ch < 3; ++ch) {
                    // Compared where the values were in [0, 1].
                    const float k = wb[ch] / Largest(wb);
                    // Both sides are brought back to the white-balanced scale, so one tolerance
                    // fits every channel whatever its gain.
                    ASSERT_NEAR(At(c, c.mPlanesA[ch], x, y) * k, input[i][ch] * k, 1e-6f) << i << " ch " << ch;
                }
    }
}

TEST(GammaColorDifferenceTest, GammaOneGivesLinearDifferencesAndNoClampOnDecoding) {
    RawImageContext c;
    GivePlanes(c, 2, 1);
    Fill(c, {{0.9f, 0.3f, 0.1f}, {0.2f, 0.7f, 0.6f}});
    ASSERT_EQ(EncodeGammaColorDifference(c, 1.0f, 1.0f, 1.0f, 1.0f), 0);
    EXPECT_EQ(PixelA(c, 0, 0), (Rgb3{0.3f, (0.9f - 0.3f) * 0.5f + 0.5f, (0.1f - 0.3f) * 0.5f + 0.5f}));

    // Luminance and differences whose sums leave [0, 1] stay unclamped.
    Fill(c, {{0.9f, 0.9f, 0.1f}, {0.1f, 0.1f, 0.5f}});
    // The first pixel decodes to red 0.9 + 0.8 = 1.7 and blue 0.9 - 0.8 = 0.1, the second to red
    // 0.1 - 0.8 = -0.7. A clamp would change both reds.
    ASSERT_EQ(DecodeGammaColorDifference(c, 1.0f, 1.0f, 1.0f, 1.0f), 0);
    EXPECT_EQ(PixelA(c, 0, 0), (Rgb3{0.9f + (0.9f - 0.5f) * 2.0f, 0.9f, 0.9f + (0.1f - 0.5f) * 2.0f}));
    EXPECT_EQ(PixelA(c, 1, 0), (Rgb3{0.1f + (0.1f - 0.5f) * 2.0f, 0.1f, 0.1f}));
}

TEST(GammaColorDifferenceTest, RefusedCallsTouchNothing) {
    struct Refusal {
        const char* what;
        float gamma;
        Rgb3 wb;
        StatusCode result;
    };
    // Each set of multipliers would give a factor or gain that is not a usable positive finite
    // number. The planes themselves are present and filled, so the multipliers are the only reason
    // to refuse.
    const Refusal refusals[] = {
        {"zero multipliers", 1.0f / 2.2f, {0.0f, 0.0f, 0.0f}, kStatusUnsupportedModel},
        {"negative multiplier", 1.0f / 2.2f, {-1.0f, 1.0f, 1.0f}, kStatusUnsupportedModel},
        {"NaN multiplier", 1.0f / 2.2f, {kNaN, 1.0f, 1.0f}, kStatusUnsupportedModel},
        {"infinite multiplier", 1.0f / 2.2f, {kInf, 1.0f, 1.0f}, kStatusUnsupportedModel},
        // Finite, but 1e-30 / 1e30 underflows and 1e30 / 1e-30 overflows.
        {"multipliers too far apart", 1.0f / 2.2f, {1e-30f, 1.0f, 1e30f}, kStatusUnsupportedModel},
    };
    for (const Refusal& r : refusals) {
        for (bool encode : {true, false}) {
            SCOPED_TRACE(testing::Message() << r.what << (encode ? ", encoder" : ", decoder"));
            RawImageContext c;
            GivePlanes(c, 3, 2);
            Fill(c, {{0.2f, 0.4f, 0.6f}});
            // The pointers of both sets are kept because a completed call exchanges them:
            // unchanged pointers show that a refused call stopped before that point.
            float* const a[3] = {c.mPlanesA[0], c.mPlanesA[1], c.mPlanesA[2]};
            float* const b[3] = {c.mPlanesB[0], c.mPlanesB[1], c.mPlanesB[2]};
            const StatusCode result = encode ? EncodeGammaColorDifference(c, r.gamma, r.wb[0], r.wb[1], r.wb[2])
                                             : DecodeGammaColorDifference(c, r.gamma, r.wb[0], r.wb[1], r.wb[2]);
            EXPECT_EQ(result, r.result);
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.mPlanesA[i] == a[i] && c.mPlanesB[i] == b[i]);
            for (uint32_t y = 0; y < 2; ++y)
                for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(PixelA(c, x, y), (Rgb3{0.2f, 0.4f, 0.6f}));
        }
    }
}

TEST(GammaColorDifferenceTest, AMissingPlaneOfEitherSetIsRefused) {
    for (int slot = 0; slot < 6; ++slot) {
        for (bool encode : {true, false}) {
            SCOPED_TRACE(testing::Message() << "slot " << slot << (encode ? ", encoder" : ", decoder"));
            RawImageContext c;
            GivePlanes(c, 3, 2);
            Fill(c, {{0.2f, 0.4f, 0.6f}});
            // Slots 0 to 2 take a plane out of set A, 3 to 5 out of set B. The output set is
            // required as much as the input set, and for both stages.
            float** set = slot < 3 ? c.mPlanesA : c.mPlanesB;
            float* const removed = set[slot % 3];
            set[slot % 3] = nullptr;
            // Copied after the removal, so the emptied slot is compared as null and its pixel
            // check is skipped.
            float* const a[3] = {c.mPlanesA[0], c.mPlanesA[1], c.mPlanesA[2]};
            const StatusCode result = encode ? EncodeGammaColorDifference(c, 1.0f / 2.2f, 2, 1, 1.5f)
                                             : DecodeGammaColorDifference(c, 2.2f, 2, 1, 1.5f);
            EXPECT_EQ(result, kStatusOutOfMemory);
            const float filled[3] = {0.2f, 0.4f, 0.6f};
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(c.mPlanesA[i], a[i]);
                if (a[i]) {
                    EXPECT_EQ(At(c, a[i], 1, 1), filled[i]);
                }
            }
            // Puts the plane back so that the context holds all six blocks again when it goes out
            // of scope.
            set[slot % 3] = removed;
        }
    }
}

// With no rows there is nothing to convert, yet the exchange must still happen: later code relies
// on it after every success. The second call brings both sets back to where they began.
TEST(GammaColorDifferenceTest, AnEmptyImageStillExchangesTheSets) {
    RawImageContext c;
    GivePlanes(c, 4, 0);
    float* const a[3] = {c.mPlanesA[0], c.mPlanesA[1], c.mPlanesA[2]};
    float* const b[3] = {c.mPlanesB[0], c.mPlanesB[1], c.mPlanesB[2]};
    ASSERT_EQ(EncodeGammaColorDifference(c, 1.0f / 2.2f, 2, 1, 1.5f), 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.mPlanesA[i] == b[i] && c.mPlanesB[i] == a[i]);
    ASSERT_EQ(DecodeGammaColorDifference(c, 2.2f, 2, 1, 1.5f), 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.mPlanesA[i] == a[i] && c.mPlanesB[i] == b[i]);
}

// 1000 rows make many strips at a budget of 8, taken by the threads as they
// come free. Budgets, and a thread that cannot start (its strips then run on
// the others or the calling thread), leave the bits as they are.
TEST(GammaColorDifferenceTest, ThreadsDoNotChangeTheResult) {
    // A start limit of -1 sets no limit. With 0 no thread can start and the calling thread has to
    // convert every strip itself.
    struct Run {
        int budget;
        int startLimit;
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-0.1f, 1.2f);
    std::vector<Rgb3> input(19 * 1000);
    for (Rgb3& p : input) p = {value(rng), value(rng), value(rng)};
    std::vector<uint32_t> encoded[3], decoded[3];
    // The run with budget 1 has to stay first, because it records the bits that the later runs are
    // compared with.
    for (const Run& run : {Run{1, -1}, Run{3, -1}, Run{8, -1}, Run{8, 1}, Run{8, 0}}) {
        SCOPED_TRACE(testing::Message() << "budget " << run.budget << ", start limit " << run.startLimit);
        ScopedBudget pin(run.budget);
        ScopedStartLimit limit(run.startLimit);
        RawImageContext c;
        GivePlanes(c, 19, 1000);
        Fill(c, input);
        ASSERT_EQ(EncodeGammaColorDifference(c, 1.0f / 2.2f, 2.1f, 1.0f, 1.4f), 0);
        for (int i = 0; i < 3; ++i) {
            if (run.budget == 1)
                encoded[i] = PlaneBits(c, c.mPlanesA[i]);
            else
                EXPECT_EQ(PlaneBits(c, c.mPlanesA[i]), encoded[i]);
        }
        ASSERT_EQ(DecodeGammaColorDifference(c, 2.2f, 2.1f, 1.0f, 1.4f), 0);
        for (int i = 0; i < 3; ++i) {
            if (run.budget == 1)
                decoded[i] = PlaneBits(c, c.mPlanesA[i]);
            else
                EXPECT_EQ(PlaneBits(c, c.mPlanesA[i]), decoded[i]);
        }
    }
}

// Every row alike in gives every row alike out, down to the last rows of the
// last strip (the rest of the rows past its share), at every budget.
TEST(GammaColorDifferenceTest, EveryStripsRowsAreConvertedToTheLast) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    // The list has 19 pixels, the width of the image, so each row starts again at its first entry.
    // A row that a strip left out would keep other contents and differ from row 0.
    std::vector<Rgb3> row(19);
    for (Rgb3& p : row) p = {value(rng), value(rng), value(rng)};
    for (const int budget : {1, 3, 8}) {
        ScopedBudget pin(budget);
        RawImageContext c;
        GivePlanes(c, 19, 1000);
        Fill(c, row);
        auto expectRowsAlike = [&](const char* stage) {
            for (uint32_t y = 1; y < c.mOutputHeight; ++y)
                for (uint32_t x = 0; x < c.mOutputWidth; ++x)
                    ASSERT_EQ(std::memcmp(PixelA(c, x, y).data(), PixelA(c, x, 0).data(), sizeof(Rgb3)), 0)
                        << stage << ", budget " << budget << ": row " << y << ", column " << x;
        };
        ASSERT_EQ(EncodeGammaColorDifference(c, 1.0f / 2.2f, 2.1f, 1.0f, 1.4f), 0);
        expectRowsAlike("encoded");
        ASSERT_EQ(DecodeGammaColorDifference(c, 2.2f, 2.1f, 1.0f, 1.4f), 0);
        expectRowsAlike("decoded");
    }
}

// A thread held up in the middle of its work (preempted, say) holds up
// little of the image: while it is held in its first strip, the others
// convert all the rest, and what it holds is a small part. Both ways.
TEST(GammaColorDifferenceTest, AThreadHeldUpInAStripHoldsUpLittle) {
    constexpr int64_t kRows = 4096;
    // Shared by the threads under its lock. It counts the rows of the strips entered so far and
    // the rows of the first strip, which stay at -1 until a thread claims the role of the held
    // one.
    struct Hold {
        std::mutex lock;
        std::condition_variable entered;
        int64_t rows = 0;
        int64_t held = -1;
        bool restEntered = false;
    };
    GammaStageSeam seam;
    // Runs before each strip. The lambda captures nothing and finds its state through the context
    // pointer. The first thread to arrive stays here; later ones add their rows, wake it and go on
    // to their work.
    seam.beforeStrip = [](void* context, const GammaStripArgs& strip) {
        auto& hold = *static_cast<Hold*>(context);
        std::unique_lock<std::mutex> lock(hold.lock);
        hold.rows += strip.mRows;
        hold.entered.notify_all();
        if (hold.held >= 0) return;
        hold.held = strip.mRows;
        // Waiting releases the lock, without which no other thread could enter. The count includes
        // the held strip, so it reaches 4096 once all strips have been entered. The five seconds
        // turn a stage that waits for the held thread into a failed check instead of a hang.
        hold.restEntered = hold.entered.wait_for(lock, std::chrono::seconds(5), [&] { return hold.rows == kRows; });
    };
    ScopedBudget pin(4);
    RawImageContext c;
    GivePlanes(c, 19, kRows);
    Fill(c, {Rgb3{0.2f, 0.5f, 0.7f}});
    for (const bool encode : {true, false}) {
        SCOPED_TRACE(encode ? "encoded" : "decoded");
        Hold hold;
        seam.context = &hold;
        SetGammaStageSeamForTesting(&seam);
        const StatusCode result = encode ? EncodeGammaColorDifference(c, 1.0f / 2.2f, 2.1f, 1.0f, 1.4f)
                                         : DecodeGammaColorDifference(c, 2.2f, 2.1f, 1.0f, 1.4f);
        // The hook is removed before the first assertion, which may leave the test early; the seam
        // and the state it points to are local and must not remain registered.
        SetGammaStageSeamForTesting(nullptr);
        ASSERT_EQ(result, 0);
        EXPECT_TRUE(hold.restEntered) << "the others waited for the held thread";
        EXPECT_GT(hold.held, 0);
        // Of 4096 rows the held strip may cover at most 256. The check above it also shows that
        // the hook ran at all, since the value starts at -1.
        EXPECT_LE(hold.held * 16, kRows) << "the held thread held " << hold.held << " of " << kRows << " rows";
    }
}

}  // namespace
