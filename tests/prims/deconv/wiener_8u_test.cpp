// Wiener row kernels for 8-bit rows of one, three and four channels: exact
// integer window sums converted once per row, each layout's output forms,
// results rounded in the current mode and saturated to a byte, the alpha byte
// of C4A, and reads bounded by the windows with rows in either direction.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "tests/prims/deconv/wiener_model.h"

using namespace deconvtest;
using namespace wienermodel;

namespace {

using Stats8 = void (*)(const uint8_t*, int32_t, const PrimSize*, float*, float*, int32_t, const PrimSize*, int32_t,
                        const float*, const float*);
using Apply8 = void (*)(const uint8_t*, const float*, const float*, uint8_t*, const float*, int32_t);
struct Layout8 {
    const char* name;
    int ch;
    bool keepAlpha;
    std::array<Stats8, 5> stats;
    std::array<Apply8, 5> apply;
};
const Layout8 kLayouts8[] = {
    {"8uC1", 1, false, PRIM_VARIANTS(primWienerRowStats8uC1), PRIM_VARIANTS(primWienerRowApply8uC1)},
    {"8uC3", 3, false, PRIM_VARIANTS(primWienerRowStats8uC3), PRIM_VARIANTS(primWienerRowApply8uC3)},
    {"8uC4", 4, false, PRIM_VARIANTS(primWienerRowStats8uC4), PRIM_VARIANTS(primWienerRowApply8uC4)},
    {"8uC4A", 4, true, PRIM_VARIANTS(primWienerRowStats8uC4A), PRIM_VARIANTS(primWienerRowApply8uC4A)},
};
const Layout8& kC1 = kLayouts8[0];

// A source region of (width + maskW - 1) x (height + maskH - 1) pixels of
// ch bytes.
struct Region8 {
    int width, height, maskW, maskH, ax, ay, ch = 1;
    int64_t cols() const { return ch * (width + maskW - 1); }
    int64_t rows() const { return height + maskH - 1; }
    std::string name() const {
        return "C" + std::to_string(ch) + " " + std::to_string(width) + "x" + std::to_string(height) + " mask " +
               std::to_string(maskW) + "x" + std::to_string(maskH) + " anchor " + std::to_string(ax) + "," +
               std::to_string(ay);
    }
};

// The byte the kernels store for a result.
uint8_t storedByte(float y) {
    const int32_t i = _mm_cvtss_si32(_mm_set_ss(y));
    return uint8_t(std::clamp(std::clamp(i, -32768, 32767), 0, 255));
}

struct Rows8 {
    std::vector<float> mean, var;
    std::vector<uint8_t> out;
};

// Drives a layout's pair over a region whose row i starts at rowPtr(i), with
// the noise block P (one float per channel); returns every row's mean,
// variance and output. The destination row starts as `init` and is framed
// by canaries that must survive.
template <class RowPtr>
Rows8 drive8(int build, const Layout8& lay, const Region8& c, RowPtr rowPtr, int32_t srcStep, const float* P,
             uint8_t init = 0) {
    int32_t size = 0;
    EXPECT_EQ(PRIM_VARIANTS(primWienerGetBufferSize)[build]({c.width, c.height}, {c.maskW, c.maskH}, c.ch, &size),
              kPrimOk);
    std::vector<uint8_t> buf(size_t(size) + 1, 0x6B);
    uint8_t* p = buf.data() + 1;
    p += (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15;
    const int64_t L = c.ch == 1 ? (c.width + c.maskW + 6) & ~3 : (c.ch * c.width + 6) & ~3;
    EXPECT_EQ(size, 16 * L + 15);
    float* sum = reinterpret_cast<float*>(p);
    float* sq = sum + 2 * L;
    int32_t off = int32_t(4 * L);
    const float invN = 1.0f / float(c.maskW * c.maskH);
    const PrimSize mask{c.maskW, c.maskH}, roi{c.width, c.height};
    const int64_t n = int64_t(c.ch) * c.width;
    Rows8 res;
    for (int r = 0; r < c.height; ++r) {
        std::vector<uint8_t> dst(size_t(n + 8), 0xC3);
        std::fill(dst.begin() + 4, dst.begin() + 4 + n, init);
        lay.stats[build](rowPtr(r), srcStep, &mask, sum, sq, off, &roi, r, &invN, P);
        const uint8_t* src = rowPtr(r + c.maskH - 1 - c.ay) + c.ch * (c.maskW - 1 - c.ax);
        lay.apply[build](src, sum, sq, dst.data() + 4, P, c.width);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(dst[size_t(i)], 0xC3) << c.name() << " before the row";
            EXPECT_EQ(dst[size_t(n + 4 + i)], 0xC3) << c.name() << " after the row";
        }
        res.mean.insert(res.mean.end(), sum, sum + n);
        res.var.insert(res.var.end(), sq, sq + n);
        res.out.insert(res.out.end(), dst.begin() + 4, dst.begin() + 4 + n);
        sum = reinterpret_cast<float*>(reinterpret_cast<char*>(sum) + off);
        sq = reinterpret_cast<float*>(reinterpret_cast<char*>(sq) + off);
        off = -off;
    }
    return res;
}
Rows8 drive8(int build, const Layout8& lay, const Region8& c, const std::vector<uint8_t>& g, const float* P,
             uint8_t init = 0) {
    return drive8(
        build, lay, c, [&](int64_t i) { return g.data() + i * c.cols(); }, int32_t(c.cols()), P, init);
}
Rows8 drive8(int build, const Region8& c, const std::vector<uint8_t>& g, float P) {
    return drive8(build, kC1, c, g, &P);
}

// The model: exact sums of each element's channel, converted once; the
// output's form by layout and position.
Rows8 model8(const Layout8& lay, const Region8& c, const std::vector<uint8_t>& g, const float* Pb, uint8_t init = 0) {
    const float invN = 1.0f / float(c.maskW * c.maskH);
    const int ch = c.ch;
    Rows8 res;
    for (int r = 0; r < c.height; ++r)
        for (int64_t e = 0; e < int64_t(ch) * c.width; ++e) {
            const int64_t j = e / ch;
            int64_t S = 0, Q = 0;
            for (int i = 0; i < c.maskH; ++i)
                for (int d = 0; d < c.maskW; ++d) {
                    const int64_t x = g[size_t((r + i) * c.cols() + e + ch * d)];
                    S += x;
                    Q += x * x;
                }
            const float P = Pb[e % ch];
            const float s = float(S), q = float(Q);
            const float m = invN * s, v = maxps(q - (s * s) * invN, P);
            const float x = float(g[size_t((r + c.maskH - 1 - c.ay) * c.cols() + e + ch * (c.maskW - 1 - c.ax))]);
            float y;
            if (ch == 1)
                y = inBlocksOfEight(int(j), c.width) ? modelReciprocal(x, m, v, P) : modelExact(x, m, v, P);
            else if (ch == 3)
                y = c.width >= 8 && j < c.width / 4 * 4 ? ((m - x) * P) * rcpEstimate(v) + x : modelExact(x, m, v, P);
            else
                y = modelReciprocal(x, m, v, P);
            res.mean.push_back(m);
            res.var.push_back(v);
            res.out.push_back(lay.keepAlpha && e % 4 == 3 ? init : storedByte(y));
        }
    return res;
}

void expectSame(const Rows8& got, const Rows8& want, const std::string& what) {
    ASSERT_EQ(got.out.size(), want.out.size()) << what;
    for (size_t i = 0; i < want.out.size(); ++i) {
        ASSERT_TRUE(sameFloat(got.mean[i], want.mean[i])) << what << " mean " << i;
        ASSERT_TRUE(sameFloat(got.var[i], want.var[i])) << what << " var " << i;
        ASSERT_EQ(int(got.out[i]), int(want.out[i])) << what << " out " << i;
    }
}

std::vector<uint8_t> randomBytes(const Region8& c, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint8_t> g(size_t(c.cols() * c.rows()));
    for (uint8_t& v : g) v = uint8_t(rng.next());
    return g;
}

class Wiener8uTest : public PrimBuildTest {};

TEST_P(Wiener8uTest, RowsFollowTheModel) {
    struct Mask {
        int maskW, maskH, ax, ay;
    };
    const Mask masks[] = {{2, 2, 0, 0}, {2, 2, 1, 1}, {3, 3, 1, 1}, {4, 4, 1, 2},
                          {5, 5, 2, 2}, {7, 7, 3, 3}, {2, 5, 0, 2}, {6, 3, 5, 0}};
    const float noise[2][4] = {{3.f, 40.f, 900.f, 7.f}, {900.f, 2.f, 60.f, 4000.f}};
    for (const Layout8& lay : kLayouts8)
        for (const Mask& m : masks)
            for (int width : {1, 2, 3, 4, 5, 7, 8, 9, 13, 17})
                for (int height : {1, 2, 9})
                    for (const float* P : {noise[0], noise[1]}) {
                        const Region8 c{width, height, m.maskW, m.maskH, m.ax, m.ay, lay.ch};
                        const std::vector<uint8_t> g = randomBytes(c, uint64_t(width * 31 + height * 7 + m.maskW));
                        expectSame(drive8(build(), lay, c, g, P, 0x5A), model8(lay, c, g, P, 0x5A),
                                   std::string(lay.name) + " " + c.name() + " P0 " + std::to_string(P[0]));
                    }
}

// The sums of a 181 x 181 window of 255 still fit, and stay exact down the rows.
TEST_P(Wiener8uTest, LargestWindowKeepsExactSums) {
    const float P[4] = {2.f, 2.f, 2.f, 2.f};
    for (const Layout8& lay : kLayouts8)
        for (int width : {1, 5, 9}) {
            const Region8 c{width, 3, 181, 181, 90, 90, lay.ch};
            const std::vector<uint8_t> g(size_t(c.cols() * c.rows()), 255);
            const Rows8 got = drive8(build(), lay, c, g, P);
            const float invN = 1.0f / float(181 * 181);
            const float s = float(255 * 181 * 181), q = float(int64_t(255 * 255) * 181 * 181);
            for (size_t i = 0; i < got.mean.size(); ++i) {
                ASSERT_TRUE(sameFloat(got.mean[i], invN * s)) << width << " at " << i;
                ASSERT_TRUE(sameFloat(got.var[i], maxps(q - (s * s) * invN, 2.f))) << width << " at " << i;
            }
        }
}

// Rounding and saturation, in the eight-pixel body and after it: a row of
// nine equal pixels takes both paths.
TEST_P(Wiener8uTest, RoundsAndSaturates) {
    // The 2 x 2 window 2, 3 / 2, 3 with P 2: gain 0, the mean 2.5 stores 2.
    {
        const Region8 c{9, 1, 2, 2, 0, 0};
        std::vector<uint8_t> g(size_t(c.cols() * c.rows()));
        for (int64_t i = 0; i < c.rows(); ++i)
            for (int64_t k = 0; k < c.cols(); ++k) g[size_t(i * c.cols() + k)] = uint8_t(2 + (k & 1));
        const Rows8 got = drive8(build(), c, g, 2.f);
        for (int j = 0; j < 9; ++j) {
            EXPECT_EQ(got.mean[size_t(j)], 2.5f);
            EXPECT_EQ(int(got.out[size_t(j)]), 2) << "pixel " << j;
        }
    }
    // The output kernel alone on chosen rows.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* what;
        float mean, var, P;
        uint8_t x, want;
    };
    const Row rows[] = {
        {"mean 3.5, gain 0", 3.5f, 2.f, 2.f, 200, 4}, {"below 0", -7.f, 2.f, 2.f, 0, 0},
        {"255.5 to even", 255.5f, 2.f, 2.f, 0, 255},  {"beyond int range", 4e9f, 2.f, 2.f, 0, 0},
        {"v 0 with P 0", 6.f, 0.f, 0.f, 6, 0},        {"NaN mean", nan, 2.f, 1.f, 9, 0},
        {"half gain", 10.f, 4.f, 2.f, 20, 15},
    };
    for (const Row& r : rows) {
        alignas(16) float mean[12], var[12];
        std::fill(mean, mean + 12, r.mean);
        std::fill(var, var + 12, r.var);
        std::vector<uint8_t> src(9, r.x), dst(10, 0xEE);
        PRIM_VARIANTS(primWienerRowApply8uC1)[build()](src.data(), mean, var, dst.data(), &r.P, 9);
        for (int j = 0; j < 9; ++j) EXPECT_EQ(int(dst[size_t(j)]), int(r.want)) << r.what << ", pixel " << j;
        EXPECT_EQ(dst[9], 0xEE) << r.what;
    }
    // A flat window with P 0 stores 0 through the statistics too.
    const Region8 c{9, 2, 3, 3, 1, 1};
    const std::vector<uint8_t> flat(size_t(c.cols() * c.rows()), 77);
    const Rows8 got = drive8(build(), c, flat, 0.f);
    for (uint8_t b : got.out) EXPECT_EQ(int(b), 0);
}

// Four channels side by side: each with its own floor, the alpha byte of
// C4A left as the destination had it.
TEST_P(Wiener8uTest, FourChannelsEachWithItsOwnPower) {
    const Region8 c{1, 1, 2, 2, 1, 1, 4};
    const std::vector<uint8_t> g = {2, 10, 200, 255, 3, 10, 210, 255, 2, 10, 220, 255, 3, 10, 230, 255};
    const float P[4] = {2.f, 2.f, 100.f, 2.f};
    const Rows8 c4 = drive8(build(), kLayouts8[2], c, g, P);
    EXPECT_EQ(c4.out, (std::vector<uint8_t>{2, 10, 203, 255}));
    for (uint8_t a : {0, 7, 255}) {
        const Rows8 c4a = drive8(build(), kLayouts8[3], c, g, P, a);
        EXPECT_EQ(c4a.out, (std::vector<uint8_t>{2, 10, 203, a})) << int(a);
    }
}

// The region between guard pages, flush against either, rows packed with a
// positive or a negative step: no read outside the windows' columns.
TEST_P(Wiener8uTest, ReadsStayInsideTheWindows) {
    const float P[4] = {50.f, 70.f, 90.f, 110.f};
    for (const Layout8& lay : kLayouts8)
        for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
            for (const Region8& c : {Region8{width, 3, 2, 2, 0, 0, lay.ch}, Region8{width, 3, 5, 3, 2, 1, lay.ch}}) {
                const std::vector<uint8_t> g = randomBytes(c, uint64_t(width * 5 + c.maskW));
                const Rows8 want = drive8(build(), lay, c, g, P);
                for (bool atEnd : {false, true})
                    for (bool down : {true, false}) {
                        Guarded mem(size_t(c.cols() * c.rows()), atEnd);
                        uint8_t* rows = mem.data();
                        auto rowPtr = [&](int64_t i) { return rows + (down ? i : c.rows() - 1 - i) * c.cols(); };
                        for (int64_t i = 0; i < c.rows(); ++i)
                            std::memcpy(rowPtr(i), g.data() + i * c.cols(), size_t(c.cols()));
                        const Rows8 got = drive8(build(), lay, c, rowPtr, int32_t(down ? c.cols() : -c.cols()), P);
                        expectSame(got, want, c.name() + (down ? " step +" : " step -"));
                    }
            }
}

PRIM_INSTANTIATE_BUILDS(Wiener8uTest);

}  // namespace
