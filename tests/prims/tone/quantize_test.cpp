// Quantisation to 16-bit levels: the size query and the checks, the figures
// of each dither type, and every type against a scalar model per build group
// (SSSE3 = SSE4 = AVX unfused; AVX2 and AVX-512 fused).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "prims/tone/prim_tone.h"
#include "prims/vector/prim_vector_random.h"
#include "tests/support/prim_build_test.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- Model -------------------------------------------------------------------

struct Model {
    // This stays the first member, because the tests write Model{build()} and leave the tables to
    // their default initialisers.
    int build;
    bool fused() const { return build >= 3; }
    // The caller says whether this position is fused, because some row types fuse only in whole
    // vectors even on a fused build.
    float Fma(float a, float b, float c, bool fusedHere) const { return fusedHere ? std::fmaf(a, b, c) : a * b + c; }
    // Casting a float outside the int32 range is undefined in C++, so the ends are handled first.
    // INT32_MAX is not a float, hence the test against 2147483648; -2147483648 is one and is cast
    // normally. The cast itself drops the fraction toward zero.
    static int32_t Sat(float x) {
        if (std::isnan(x)) return 0;
        if (x >= 2147483648.0f) return INT32_MAX;
        if (x < -2147483648.0f) return INT32_MIN;
        return int32_t(x);
    }
    // Clamping comes after the conversion to int32, so 1.6, which scales to 104856, gives 65535
    // rather than its low 16 bits.
    static uint16_t Clamp(int32_t v) { return uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v); }
    // Finds the level at or below v and goes up one step if the remainder exceeds t, so a tie
    // stays down. With three levels, step is 0.5 and half is 0.25: 0.75 has k = 1 and remainder
    // 0.25 and stays at 0.5, while 0.76 goes to 1. A negative v truncates toward zero, which
    // leaves a remainder of at most 0.
    float Level(float v, float t, float step, float lf, bool fusedHere) const {
        const float k = float(Sat(v * lf));
        const float low = k * step;
        const float r = fusedHere ? std::fmaf(-k, step, v) : v - low;
        return r > t ? (fusedHere ? std::fmaf(k, step, step) : low + step) : low;
    }
    // Trunc and Round are not interchangeable. A level of 0.5 scales to 32767.5, which gives 32767
    // here and 32768 in Round.
    static uint16_t Trunc(float q) { return Clamp(Sat(q * 65535.0f)); }
    uint16_t Round(float q, bool fusedHere) const { return Clamp(Sat(Fma(q, 65535.0f, 0.5f, fusedHere))); }

    std::vector<float> noise = std::vector<float>(1024);
    std::vector<int16_t> offsets = std::vector<int16_t>(1024);
    // Both tables are drawn from the build's own generators, so the noise can match bit for bit.
    // This has to run before Noise is used, since the tables start as zeros.
    void Tables(float low, float high) {
        PrimRandUniformState s16, s32;
        PRIM_VARIANTS(primRandUniformInit16s)[size_t(build)](&s16, 0, 1024, 0);
        PRIM_VARIANTS(primRandUniformGen16s)[size_t(build)](offsets.data(), 1024, &s16);
        PRIM_VARIANTS(primRandUniformInit32f)[size_t(build)](&s32, low, high, 0);
        PRIM_VARIANTS(primRandUniformGen32f)[size_t(build)](noise.data(), 1024, &s32);
    }
    float Noise(int32_t x, int32_t y) const {
        // The sum is unsigned and masked, so it wraps within the 1024 entries. At x = 1025 and y =
        // 3 the offset is entry 1, and the index is that offset plus 1031, which is the offset
        // plus 7 modulo 1024.
        return noise[size_t((uint32_t(offsets[size_t(x & 1023)]) + uint32_t(2 * y) + uint32_t(x)) & 1023u)];
    }

    std::vector<uint16_t> Run(const std::vector<float>& src, int32_t w, int32_t h, int type, int noiseLevel,
                              int levels) {
        const float lf = float(levels - 1), step = 1.0f / lf, half = 0.5f * step;
        std::vector<uint16_t> out(src.size());
        // Type 0 ignores the noise level, so its output with noise 100 has to equal that with
        // noise 0.
        const bool useNoise = noiseLevel > 0 && type != 0;
        if (useNoise) {
            // For type 4 the noise is a fraction of a step and is multiplied by step later: level
            // 30 gives -0.3 to 0.3. For the diffusing types it is the whole threshold, centred on
            // half a step: level 50 spans 0 to one step, and level 100 spans -0.5 to 1.5 steps.
            if (type == 4)
                Tables(-float(noiseLevel) / 100.0f, float(noiseLevel) / 100.0f);
            else
                Tables(float(50 - noiseLevel) * step / 100.0f, float(50 + noiseLevel) * step / 100.0f);
        }
        // The number of columns the error weights reach to either side: one for type 1, two for
        // types 2 and 3.
        const int g = type == 1 ? 1 : 2;
        // Two zero rows above the image and g zero columns on each side let the weights be applied
        // at the edges without special cases. Pixels whose error is never stored keep the 0 from
        // here.
        std::vector<std::vector<float>> err(size_t(h) + 2, std::vector<float>(size_t(w + 2 * g), 0.0f));
        auto E = [&](int32_t row, int32_t x) -> float& { return err[size_t(row + 2)][size_t(x + g)]; };
        // The count of pixels in whole vectors, 8 wide from build 2 on and 4 wide before. A width
        // of 37 gives 32 or 36, and the rest are single pixels.
        const int vectorEnd = w / (build >= 2 ? 8 : 4) * (build >= 2 ? 8 : 4);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const float v0 = src[size_t(y * w + x)];
                uint16_t& o = out[size_t(y * w + x)];
                const float t = useNoise ? Noise(x, y) : half;
                if (type == 0) {
                    o = std::isnan(v0) ? 0 : Trunc(Level(v0, half, step, lf, false));
                } else if (type == 4) {
                    // The matrix entry is scaled to 0 to 1 and used as a fraction of a step. With
                    // five levels, 0.3 lies 0.05 above the level 0.25: at x = 0, y = 0 the
                    // threshold is 0 and it goes up to 0.5, while at x = 1 the threshold is 8/15
                    // of 0.25, about 0.133, and it stays.
                    const float m = float(kM[y & 3][x & 3]) / 15.0f;
                    if (std::isnan(v0))
                        o = 0;
                    else if (useNoise)
                        o = Round(Level(v0, (m + Noise(x, y)) * step, step, lf, fused()), fused());
                    else
                        o = Trunc(Level(v0, m * step, step, lf, fused() && x < vectorEnd));
                } else if (type == 1) {
                    // Floyd-Steinberg in gathering form: each pixel pulls 3, 5 and 1 sixteenths
                    // from the row above and 7 from its left neighbour, instead of pushing its
                    // error forward. Float addition is not associative, so the order of these
                    // steps is part of the expected result.
                    float s = Fma(3.0f, E(y - 1, x + 1), 5.0f * E(y - 1, x), fused());
                    s = s + E(y - 1, x - 1);
                    s = Fma(7.0f, E(y, x - 1), s, fused());
                    const float v = Fma(s, 0.0625f, v0, fused());
                    // Values outside the open part of the range go straight to an end and store no
                    // error, so saturation does not spread. The lower limit lies just above 0
                    // here, whereas the wider filters below test against 0 itself.
                    if (std::isnan(v0) || v >= 1.0f || v < 1.1920929e-07f) {
                        o = std::isnan(v0) || v < 1.0f ? 0 : 65535;
                    } else {
                        const float q = Level(v, t, step, lf, false);
                        // The error is taken before the conversion to 16 bits, so the rounding of
                        // that conversion is not passed on.
                        E(y, x) = v - q;
                        o = Round(q, fused());
                    }
                } else {
                    const bool st = type == 3;
                    // Type 3 uses the Stucki weights and type 2 those of Jarvis. w2 belongs to the
                    // row two above, w1 to the row above and wc to the two pixels on the left.
                    // They sum to 42 and 48, and the factors applied to the total are 1/42 and
                    // 1/48.
                    const float w2[5] = {1, st ? 2.f : 3.f, st ? 4.f : 5.f, st ? 2.f : 3.f, 1};
                    const float w1[5] = {st ? 2.f : 3.f, st ? 4.f : 5.f, st ? 8.f : 7.f, st ? 4.f : 5.f,
                                         st ? 2.f : 3.f};
                    const float wc[2] = {st ? 4.f : 5.f, st ? 8.f : 7.f};
                    float c[4];
                    // Columns x - 2 to x + 1 are summed as four lanes. Only the first two have a
                    // weight in the current row, since the pixels from x on have no error yet.
                    for (int i = 0; i < 4; ++i) {
                        const int32_t col = x - 2 + i;
                        float s = Fma(w2[i], E(y - 2, col), w1[i] * E(y - 1, col), fused());
                        if (i < 2) s = Fma(wc[i], E(y, col), s, fused());
                        c[i] = s;
                    }
                    // The lanes are added in pairs, 0 with 2 and 1 with 3, and the fifth column
                    // follows in two separate unfused steps. Another order could change the last
                    // bit, and with it a pixel near its threshold.
                    float total = (c[0] + c[2]) + (c[1] + c[3]);
                    total = total + E(y - 2, x + 2);
                    total = total + w1[4] * E(y - 1, x + 2);
                    const float v = v0 + total * (st ? 0.0238095243f : 0.020833334f);
                    if (std::isnan(v0) || v >= 1.0f || v < 0.0f) {
                        o = std::isnan(v0) || v < 1.0f ? 0 : 65535;
                    } else {
                        const float q = Level(v, t, step, lf, false);
                        E(y, x) = v - q;
                        // The wide filters truncate where Floyd-Steinberg rounds. That is why the
                        // top of 42 levels, a hair below 1, comes out as 65534 here.
                        o = Trunc(q);
                    }
                }
            }
        return out;
    }
    // Each value from 0 to 15 appears once. Rows and columns are counted from the origin of the
    // region, not of the image around it.
    static constexpr int kM[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
};

class QuantizeTest : public PrimBuildTest {
protected:
    PrimStatus Size(int32_t channels, PrimSize roi, int32_t noise, int32_t type, int32_t* size) {
        return PRIM_VARIANTS(primDitherQuantizeGetBufferSize)[size_t(build())](channels, roi, noise, type, size);
    }
    // Both steps are in bytes: ss for the float source and ds for the 16-bit destination.
    PrimStatus Quantize(const float* src, int32_t ss, uint16_t* dst, int32_t ds, PrimSize roi, int32_t noise,
                        int32_t type, int32_t levels, void* buffer) {
        return PRIM_VARIANTS(primDitherQuantize32fTo16u)[size_t(build())](src, ss, dst, ds, roi, noise, type, levels,
                                                                          buffer);
    }
    // A dense image through the operation with a buffer of the queried size.
    std::vector<uint16_t> Run(const std::vector<float>& src, int32_t w, int32_t h, int type, int noise, int levels) {
        int32_t bytes = -1;
        EXPECT_EQ(Size(1, PrimSize{w, h}, noise, type, &bytes), kPrimOk);
        // The buffer is handed over one byte in, so the operation may not count on its alignment,
        // and it is filled with 0xEE, so it may not count on zeros. The extra byte makes room for
        // that offset.
        std::vector<uint8_t> buffer(size_t(bytes) + 1, 0xEE);
        // The fill makes a pixel that was never written stand out from the expected levels.
        std::vector<uint16_t> out(src.size(), 0x1234);
        EXPECT_EQ(Quantize(src.data(), w * 4, out.data(), w * 2, PrimSize{w, h}, noise, type, levels,
                           bytes ? buffer.data() + 1 : nullptr),
                  kPrimOk);
        return out;
    }
};

TEST_P(QuantizeTest, BufferSizes) {
    const int64_t w = 37;
    struct Row {
        int32_t channels, noise, type;
        PrimStatus status;
        int64_t size;
    } rows[] = {{1, 0, 1, kPrimOk, 8 * w + 80},
                {1, 1, 1, kPrimOk, 8 * w + 6352},
                {3, 0, 2, kPrimOk, 12 * w + 112},
                {4, 0, 3, kPrimOk, 12 * w + 112},
                {1, 100, 2, kPrimOk, 12 * w + 6384},
                {1, 5, 3, kPrimOk, 12 * w + 6384},
                {1, 0, 4, kPrimOk, 0},
                {1, 50, 4, kPrimOk, 6336},
                {1, 0, 0, kPrimOk, 0},
                {1, 30, 0, kPrimOk, 0},
                {9, 0, 1, kPrimOk, 8 * w + 80},
                {2, 0, 0, kPrimErrChannelCount, -1},
                {1, -1, 0, kPrimErrNoiseLevel, -1},
                {1, 101, 1, kPrimErrNoiseLevel, -1},
                {1, 0, 5, kPrimErrDitherType, -1},
                {1, 0, -1, kPrimErrDitherType, -1}};
    for (const Row& r : rows) {
        int32_t size = -1;
        // The height is 0 and the query still succeeds, so the size depends on the width and not
        // on the number of rows. For type 1 without noise it is 8 * 37 + 80 = 376 bytes.
        EXPECT_EQ(Size(r.channels, PrimSize{int32_t(w), 0}, r.noise, r.type, &size), r.status) << r.type;
        // The refused rows expect -1, which shows that a failed query leaves the caller's value
        // alone.
        EXPECT_EQ(size, r.size) << r.channels << " " << r.noise << " " << r.type;
    }
    EXPECT_EQ(Size(1, PrimSize{1, 1}, 0, 1, nullptr), kPrimErrNullPointer);
    int32_t size = -1;
    EXPECT_EQ(Size(1, PrimSize{0, 1}, 0, 1, &size), kPrimErrSize);
    // The 64-bit size: the last width that fits, and the first that does not.
    EXPECT_EQ(Size(1, PrimSize{178956438, 1}, 1, 2, &size), kPrimOk);
    EXPECT_EQ(size, 2147483640);
    size = -1;
    EXPECT_EQ(Size(1, PrimSize{178956439, 1}, 1, 2, &size), kPrimErrSizeOverflow);
    EXPECT_EQ(size, -1);
}

// Calls with two faults fix the order of the checks: noise level before dither type, and level
// count before dither type. The buffer is looked at only once those have passed, and only if the
// type and noise need one.
TEST_P(QuantizeTest, ChecksInOrderWriteNothing) {
    float src[4] = {0.3f, 0.3f, 0.3f, 0.3f};
    uint16_t dst[4] = {7, 7, 7, 7};
    const PrimSize roi{4, 1};
    EXPECT_EQ(Quantize(nullptr, 16, dst, 8, roi, 0, 0, 2, nullptr), kPrimErrNullPointer);
    EXPECT_EQ(Quantize(src, 16, nullptr, 8, roi, 0, 0, 2, nullptr), kPrimErrNullPointer);
    EXPECT_EQ(Quantize(src, 16, dst, 8, PrimSize{0, 1}, 0, 0, 2, nullptr), kPrimErrSize);
    EXPECT_EQ(Quantize(src, 16, dst, 8, PrimSize{4, 0}, 0, 0, 2, nullptr), kPrimErrSize);
    EXPECT_EQ(Quantize(src, 16, dst, 8, roi, 200, 7, 2, nullptr), kPrimErrNoiseLevel);
    EXPECT_EQ(Quantize(src, 16, dst, 8, roi, -1, 0, 2, nullptr), kPrimErrNoiseLevel);
    EXPECT_EQ(Quantize(src, 16, dst, 8, roi, 101, 0, 2, nullptr), kPrimErrNoiseLevel);
    // One level would make levels - 1 zero and the step infinite, so 2 is the least accepted.
    EXPECT_EQ(Quantize(src, 16, dst, 8, roi, 0, 7, 1, nullptr), kPrimErrQuantLevels);
    EXPECT_EQ(Quantize(src, 16, dst, 8, roi, 0, 0, 65537, nullptr), kPrimErrQuantLevels);
    EXPECT_EQ(Quantize(src, 16, dst, 8, roi, 0, 7, 2, nullptr), kPrimErrDitherType);
    EXPECT_EQ(Quantize(src, 16, dst, 8, roi, 0, 1, 2, nullptr), kPrimErrNullPointer);
    EXPECT_EQ(Quantize(src, 16, dst, 8, roi, 0, 2, 2, nullptr), kPrimErrNullPointer);
    EXPECT_EQ(Quantize(src, 16, dst, 8, roi, 10, 4, 2, nullptr), kPrimErrNullPointer);
    for (uint16_t v : dst) EXPECT_EQ(v, 7);
    // A width whose buffer size cannot be carried: refused before anything is written.
    std::vector<uint8_t> small(64);
    // The 64-byte buffer is not null, so the call gets past the pointer check and has to be
    // stopped by the size itself.
    EXPECT_EQ(Quantize(src, 16, dst, 8, PrimSize{178956439, 1}, 1, 2, 2, small.data()), kPrimErrSizeOverflow);
    for (uint16_t v : dst) EXPECT_EQ(v, 7);
    // Accepted: 65536 levels; type 0 with noise and no buffer; type 4 without noise and no buffer.
    EXPECT_EQ(Quantize(src, 16, dst, 8, roi, 0, 0, 65536, nullptr), kPrimOk);
    uint16_t a[4], b[4];
    EXPECT_EQ(Quantize(src, 16, a, 8, roi, 100, 0, 5, nullptr), kPrimOk);
    EXPECT_EQ(Quantize(src, 16, b, 8, roi, 0, 0, 5, nullptr), kPrimOk);
    // Equal bytes show that type 0 really ignores the noise level, rather than merely accepting it
    // without a buffer.
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(Quantize(src, 16, a, 8, roi, 0, 4, 5, nullptr), kPrimOk);
}

struct Figure {
    const char* what;
    int type, noise, levels;
    float value;  // a constant 5 x 3 image
    uint16_t expected;
};

// The figures do not come from the model, so they also catch an error the model shares. With two
// levels the step is 1 and the threshold 0.5: 0.5 ties and stays at 0, while the next entry
// exceeds it and gives 65535. The huge values check that the conversion saturates instead of
// wrapping.
const Figure kFigures[] = {
    {"two levels, tie down", 0, 0, 2, 0.5f, 0},
    {"two levels, just above", 0, 0, 2, 0.5000001f, 65535},
    {"three levels 0.5", 0, 0, 3, 0.5f, 32767},
    {"three levels 0.75 ties down", 0, 0, 3, 0.75f, 32767},
    {"three levels 0.76", 0, 0, 3, 0.76f, 65535},
    {"Floyd-Steinberg 0.5 three levels", 1, 0, 3, 0.5f, 32768},
    {"42 levels top, nearest", 0, 0, 42, 1.0f, 65534},
    {"42 levels top, Jarvis", 2, 0, 42, 0.99999f, 65534},
    {"Floyd-Steinberg 1.0", 1, 0, 7, 1.0f, 65535},
    {"Floyd-Steinberg 0", 1, 0, 7, 0.0f, 0},
    {"Floyd-Steinberg 1.3", 1, 0, 7, 1.3f, 65535},
    {"Jarvis -0.2", 2, 0, 7, -0.2f, 0},
    {"Stucki 0", 3, 0, 7, 0.0f, 0},
    {"ordered 0", 4, 0, 7, 0.0f, 0},
    {"ordered 1.5", 4, 0, 7, 1.5f, 65535},
    {"ordered -0.5", 4, 0, 7, -0.5f, 0},
    {"ordered noise 100 on 1.0", 4, 100, 7, 1.0f, 65535},
    {"nearest 1.6 no wrap", 0, 0, 256, 1.6f, 65535},
    {"nearest -1.6", 0, 0, 256, -1.6f, 0},
    {"nearest 1e10", 0, 0, 256, 1e10f, 65535},
    {"nearest -1e10", 0, 0, 256, -1e10f, 0},
    {"ordered 1e10", 4, 0, 256, 1e10f, 65535},
    {"ordered -1e10", 4, 0, 256, -1e10f, 0},
    {"ordered noise 1e10", 4, 30, 256, 1e10f, 65535},
};

TEST_P(QuantizeTest, FiguresOfEachType) {
    for (const Figure& f : kFigures) {
        // 9 x 3 covers a vector pass and single pixels in every build.
        const std::vector<float> src(27, f.value);
        const std::vector<uint16_t> out = Run(src, 9, 3, f.type, f.noise, f.levels);
        for (uint16_t v : out) EXPECT_EQ(v, f.expected) << f.what;
    }
    std::vector<float> ramp;
    for (int k = 0; k <= 255; ++k) ramp.push_back(float(k) / 255.0f);
    const std::vector<uint16_t> out = Run(ramp, 256, 1, 0, 0, 256);
    // 65535 / 255 is 257, so with 256 levels the k-th step has to come out as exactly 257 * k, for
    // example 32896 for 128. The conversion truncates, so a product falling just under the whole
    // number would lose 1.
    for (int k = 0; k <= 255; ++k) EXPECT_EQ(out[size_t(k)], 257 * k) << k;
}

// Every type, with and without noise, on random images with NaNs in vector and
// single-pixel positions: bit-equal to the model of the build's group.
TEST_P(QuantizeTest, EveryTypeAsTheModel) {
    std::mt19937 rng(9);
    // The values go a little past both ends, so the branches that saturate and store no error are
    // reached too.
    std::uniform_real_distribution<float> value(-0.1f, 1.1f);
    // The widths cover whole vectors only (8), vectors and a remainder (37), less than one vector
    // (3), and a single column (1), where the side neighbours lie outside the image.
    for (auto [w, h] : {std::pair{8, 5}, std::pair{37, 3}, std::pair{3, 1}, std::pair{1, 4}})
        for (int type = 0; type <= 4; ++type)
            for (int noise : {0, 50, 100})
                for (int levels : {2, 5, 256}) {
                    std::vector<float> src(size_t(w * h));
                    for (float& v : src) v = value(rng);
                    src[size_t(rng()) % src.size()] = kNaN;
                    // The last pixel of the 37-wide image is beyond the whole vectors in every
                    // build, so the NaN there meets the single-pixel code.
                    src[src.size() - 1] = kNaN;
                    Model model{build()};
                    const std::vector<uint16_t> want = model.Run(src, w, h, type, noise, levels);
                    EXPECT_EQ(Run(src, w, h, type, noise, levels), want)
                        << "type " << type << " noise " << noise << " levels " << levels << " " << w << "x" << h;
                    for (size_t i = 0; i < src.size(); ++i) {
                        if (std::isnan(src[i])) {
                            // This checks the model itself: agreement alone would not show that a
                            // NaN gives 0.
                            EXPECT_EQ(want[i], 0);
                        }
                    }
                }
}

// A NaN passes on no error: the rest of the image is that of a 0 error there.
TEST_P(QuantizeTest, NaNChangesNoOtherPixel) {
    for (int type : {1, 2, 3}) {
        std::vector<float> src(40, 0.37f);
        std::vector<uint16_t> clean = Run(src, 8, 5, type, 0, 4);
        // Index 9 is row 1, column 1 of the 8 x 5 image, with neighbours on every side that would
        // pick up a NaN error if one were stored.
        src[9] = kNaN;
        std::vector<uint16_t> withNaN = Run(src, 8, 5, type, 0, 4);
        Model model{build()};
        EXPECT_EQ(withNaN, model.Run(src, 8, 5, type, 0, 4));
        EXPECT_EQ(withNaN[9], 0);
        (void)clean;
    }
}

// Element steps round toward zero: a step of -(2w + 1) bytes walks rows w
// elements apart, within the caller's rows.
TEST_P(QuantizeTest, NegativeStepStaysInsideTheRows) {
    const int32_t w = 6, h = 3;
    std::vector<float> src(size_t(w * h), 0.5f);
    // Five rows are set aside for an image of three, leaving one untouched row on each side to
    // catch a wrong step.
    std::vector<uint16_t> block(size_t(w * (h + 2)), 0xBEEF);
    uint16_t* last = block.data() + size_t(w * h);  // row 0; rows 1, 2 lie below it in memory
    int32_t bytes = 0;
    ASSERT_EQ(Size(1, PrimSize{w, h}, 0, 1, &bytes), kPrimOk);
    std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
    // The step is -13 bytes, which is -6 elements when divided by 2 toward zero. Rounding down
    // would give -7, and the last row would start at element 4, inside the lower guard row.
    ASSERT_EQ(Quantize(src.data(), w * 4, last, -(2 * w + 1), PrimSize{w, h}, 0, 1, 3, buffer.data()), kPrimOk);
    for (size_t i = 0; i < block.size(); ++i) {
        // Rows 1 to 3 of the block are the image. The input 0.5 is exactly the middle of three
        // levels, so no error arises, and each pixel rounds 32767.5 up to 32768.
        const bool inside = i >= size_t(w) && i < size_t(w * (h + 1));
        if (inside)
            EXPECT_EQ(block[i], 32768) << i;
        else
            EXPECT_EQ(block[i], 0xBEEF) << i;
    }
}

TEST_P(QuantizeTest, RepeatableAndIndexedFromTheRoi) {
    std::vector<float> src(size_t(12 * 4));
    for (size_t i = 0; i < src.size(); ++i) src[i] = 0.3f + 0.001f * float(i % 5);
    // The noise is generated afresh for each call, so a second run must not continue from the
    // state of the first.
    for (int type : {1, 2, 4}) EXPECT_EQ(Run(src, 12, 4, type, 40, 9), Run(src, 12, 4, type, 40, 9)) << type;
    // A constant image one column later: the same pattern, restarted at the roi.
    const std::vector<float> flat(size_t(13 * 4), 0.41f);
    for (int noise : {0, 40}) {
        const std::vector<uint16_t> a = Run(flat, 12, 4, 4, noise, 9);
        int32_t bytes = 0;
        ASSERT_EQ(Size(1, PrimSize{12, 4}, noise, 4, &bytes), kPrimOk);
        std::vector<uint8_t> buffer(size_t(bytes) + 1);
        std::vector<uint16_t> b(size_t(13 * 4), 0);
        // The region starts one element into each row while the steps still span 13 columns.
        // Deriving the matrix column or the noise index from the address would shift the pattern
        // by one.
        ASSERT_EQ(Quantize(flat.data() + 1, 13 * 4, b.data() + 1, 13 * 2, PrimSize{12, 4}, noise, 4, 9, buffer.data()),
                  kPrimOk);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 12; ++x) EXPECT_EQ(b[size_t(y * 13 + x + 1)], a[size_t(y * 12 + x)]);
    }
}

TEST_P(QuantizeTest, MultiChannelOrderedRows) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> value(-0.05f, 1.05f);
    // The row functions take the step and the level count minus one directly, so seven levels are
    // passed as 1/6 and 6.
    const float lf = 6.0f, step = 1.0f / lf;
    Model tables{build()};
    // The bounds are those of noise level 30 for the ordered type, a fraction of a step on either
    // side of 0.
    tables.Tables(-0.3f, 0.3f);
    for (int32_t channels : {3, 4})
        for (int32_t w : {3, 9, 17}) {
            std::vector<float> src(size_t(w * channels));
            for (float& v : src) v = value(rng);
            // Specials in vector and single-pixel positions; NaN fourth elements
            // must not show.
            const float specials[] = {kNaN, 1e10f, -1e10f, 1.0f, 0.0f};
            // Strides of 7 spread the specials over different channels and positions, and the
            // modulo keeps them inside the shortest row of 9 elements.
            for (size_t i = 0; i < std::size(specials); ++i) src[(7 * i + 1) % src.size()] = specials[i];
            src[src.size() - 1] = kNaN;
            if (channels == 4)
                for (int32_t x = 0; x < w; ++x) src[size_t(x * 4 + 3)] = kNaN;
            std::vector<uint16_t> plain(src.size(), 0xABCD), noisy(src.size(), 0xABCD);
            // Row 6 uses matrix row 2. The plain function is given the row already reduced, the
            // noisy one the full number, because the noise index depends on 2 * y as well.
            const int32_t y = 6;
            PRIM_VARIANTS(primDitherOrderedRowMulti32fTo16u)
            [size_t(build())](src.data(), plain.data(), w, channels, y & 3, step, lf);
            PRIM_VARIANTS(primDitherOrderedNoiseRowMulti32fTo16u)
            [size_t(build())](src.data(), noisy.data(), w, channels, tables.noise.data(), tables.offsets.data(), y,
                              step, lf);
            // Each channel is pulled out and run through the single-channel function, so the
            // interleaved rows have to match it bit for bit, including where their vectors begin
            // and end differently.
            for (int32_t c = 0; c < channels; ++c) {
                std::vector<float> one(static_cast<size_t>(w));
                for (int32_t x = 0; x < w; ++x) one[size_t(x)] = src[size_t(x * channels + c)];
                std::vector<uint16_t> p(static_cast<size_t>(w)), n(static_cast<size_t>(w));
                PRIM_VARIANTS(primDitherOrderedRow32fTo16u)[size_t(build())](one.data(), p.data(), w, y & 3, step, lf);
                PRIM_VARIANTS(primDitherOrderedNoiseRow32fTo16u)
                [size_t(build())](one.data(), n.data(), w, tables.noise.data(), tables.offsets.data(), y, step, lf);
                for (int32_t x = 0; x < w; ++x) {
                    const size_t at = size_t(x * channels + c);
                    // The fourth element of a pixel is skipped, not zeroed or copied, so the fill
                    // value has to survive.
                    if (c == 3) {
                        EXPECT_EQ(plain[at], 0xABCD);
                        EXPECT_EQ(noisy[at], 0xABCD);
                    } else {
                        EXPECT_EQ(plain[at], p[size_t(x)]) << channels << " " << w << " " << x;
                        EXPECT_EQ(noisy[at], n[size_t(x)]) << channels << " " << w << " " << x;
                    }
                }
            }
        }
}

PRIM_INSTANTIATE_BUILDS(QuantizeTest);

}  // namespace
