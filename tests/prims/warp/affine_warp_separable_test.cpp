// The separable path of the affine warp in every build: its tables, its
// pixels bit for bit against a model of its two passes, against the general
// path of the same spec, its work buffer and the caller's floating-point state.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "prims/warp/prim_warp.h"
#include "tests/prims/warp/affine_warp_test_support.h"
#include "tests/support/fenced_block.h"
#include "tests/support/prim_build_test.h"

namespace {

// Prefills destinations so that an unwritten pixel can be told from a written one. Source samples
// lie within about -1.4 to 1.4, so no interpolated value comes near it.
const float kMarker = -12345.0f;

using Warp = AffineWarpEntries;

// The coefficients take source to destination: X = c[0]*x + c[1]*y + c[2] and Y = c[3]*x + c[4]*y
// + c[5]. In "scale 2", source column 5 lands at 2*5 - 3.3 = 6.7.
struct Case {
    const char* name;
    int32_t sw, sh, dw, dh;
    double c[6];
};

// Owns the memory a spec lives in. The pointer from get() dies with this object, but moving a
// Ready keeps it valid, because the blocks sit behind unique_ptr.
struct Ready {
    std::unique_ptr<FencedBlock> spec, initBuffer;
    PrimStatus status;
    PrimAffineWarpSpec* get() const { return spec->as<PrimAffineWarpSpec>(); }
};

// Sizes and initialises a spec in blocks of exactly the reported sizes. A failing size query is
// only recorded as a test failure and the code runs on; the init status goes back in the result
// for the caller to check.
Ready Prepare(const Warp& w, const Case& k, double B, double C, int32_t border) {
    Ready r;
    int32_t specSize = 0, initSize = 0;
    EXPECT_GE(w.getSize({k.sw, k.sh}, {k.dw, k.dh}, 13, k.c, 6, 0, border, &specSize, &initSize), 0);
    r.spec = std::make_unique<FencedBlock>(size_t(specSize));
    r.initBuffer = std::make_unique<FencedBlock>(size_t(initSize));
    const double values[4] = {0.75, 0, 0, 0};
    r.status = w.init({k.sw, k.sh}, {k.dw, k.dh}, 13, k.c, 0, 1, B, C, border, values, 0, r.get(),
                      r.initBuffer->as<uint8_t>());
    return r;
}

// A source with a readable ring of one pixel around it.
struct Source {
    int32_t w, h, stride;
    std::vector<float> data;
    // The ring makes each row w + 2 floats and adds two rows. For w = 40 the stride is 42 and
    // pixel (0,0) is element 43, which is where origin() points.
    Source(int32_t w_, int32_t h_) : w(w_), h(h_), stride(w_ + 2) {
        data.resize(size_t(stride) * (h + 2));
        for (int y = -1; y <= h; ++y)
            for (int x = -1; x <= w; ++x) at(x, y) = float(std::sin(0.37 * x + 0.11 * y * y) + 0.1 * ((x + 3 * y) % 5));
    }
    // Valid for x from -1 to w and y from -1 to h; the added ones shift the ring to index 0.
    float& at(int x, int y) { return data[size_t(y + 1) * stride + x + 1]; }
    const float* origin() const { return data.data() + stride + 1; }
    // The row distance in bytes, whereas stride counts floats.
    int32_t step() const { return stride * 4; }
};

inline double Cubic(double x, double B, double C) { return AffineWarpCubic(x, B, C); }

// The two passes as the separable path forms them: four products summed
// (p0 + p1) + (p2 + p3) across a source row, the last W mod 4 columns
// (p0 + p2) + (p1 + p3) or fused; down the rows pairwise, fused in the
// builds that fuse except in the last W mod 4 columns.
float ModelPixel(Source& src, const PrimCubicSeparableTables& t, int64_t X, int64_t Y, bool tail, bool fused) {
    // Tables start at the first centre pixel, so X and Y must lie within first to last of their
    // axis. The index names the second of four taps: j = 6 reads columns 5 to 8.
    const int32_t j = t.cols.index[X - t.cols.first], r = t.rows.index[Y - t.rows.first];
    const float* cw = t.cols.weights[X - t.cols.first];
    const float* rw = t.rows.weights[Y - t.rows.first];
    float h[4];
    for (int k = 0; k < 4; ++k) {
        float s[4], p[4];
        // Plain float products, rounded before they are summed. The grouping below matters because
        // float addition is not associative and the result is compared for equality.
        for (int i = 0; i < 4; ++i) s[i] = src.at(j - 1 + i, r - 1 + k), p[i] = s[i] * cw[i];
        if (!tail)
            h[k] = (p[0] + p[1]) + (p[2] + p[3]);
        else if (fused)
            h[k] = std::fma(s[0], cw[0], p[2]) + std::fma(s[1], cw[1], p[3]);
        else
            h[k] = (p[0] + p[2]) + (p[1] + p[3]);
    }
    // The tail columns skip this line even in a fused build, so they combine fused row sums with
    // unfused column sums.
    if (fused && !tail) return std::fma(rw[0], h[0], rw[1] * h[1]) + std::fma(rw[2], h[2], rw[3] * h[3]);
    return (rw[0] * h[0] + rw[1] * h[1]) + (rw[2] * h[2] + rw[3] * h[3]);
}

class AffineWarpSeparable : public PrimBuildTest {};

// None of these has cross terms (c[1] and c[3] are 0), so a source column depends on X alone and a
// source row on Y alone. The sizes must leave a centre of at least 33 by 33 for a full window,
// which the model test asserts.
const Case kCases[] = {
    {"scale 2", 40, 36, 80, 72, {2, 0, -3.3, 0, 2, 1.7}},
    {"scale 0.7", 80, 70, 56, 49, {0.7, 0, 0.45, 0, 0.7, -0.35}},
    {"mirror x", 50, 45, 50, 45, {-1, 0, 49.25, 0, 1, 0.5}},
    {"mirror y", 50, 45, 50, 45, {1.25, 0, 0.5, 0, -1, 44.25}},
};

// Recomputes each table entry from the coefficients in double precision, then checks the index
// exactly and the weights within a tolerance.
TEST_P(AffineWarpSeparable, TablesHoldTheClampedPositionsAndTheCubicWeights) {
    const Warp w(build());
    for (const Case& k : kCases)
        for (const auto& bc : {std::pair<double, double>{0, 0.5}, {1, 0}, {0.5, 0.3}, {1.0 / 3, 1.0 / 3}})
            for (int32_t border : {0x01, 0x06, 0x07, 0x77, 240, 0x16}) {
                const Ready spec = Prepare(w, k, bc.first, bc.second, border);
                ASSERT_EQ(spec.status, 0);
                const PrimCubicSeparableTables* t = spec.get()->separableTables;
                ASSERT_NE(t, nullptr) << k.name << " border " << border;
                // Kinds 1 and 6 with only some flags read no border row or column.
                const int32_t flags = (border & 15) == 7 || border == 240 ? border & 0xF0 : 0;
                for (int axis = 0; axis < 2; ++axis) {
                    const PrimCubicAxisTable& a = axis ? t->cols : t->rows;
                    const double scale = axis ? k.c[0] : k.c[4], offset = axis ? k.c[2] : k.c[5];
                    const int32_t size = axis ? k.sw : k.sh;
                    // Lowest and highest allowed index of the second tap. With 50 columns and no
                    // flags, hi is 47 and the last tap is column 49; with flag 0x80, hi is 48 and
                    // the last tap is column 50, in the ring.
                    const int32_t lo = flags & (axis ? 0x40 : 0x10) ? 0 : 1;
                    const int32_t hi = size - (flags & (axis ? 0x80 : 0x20) ? 2 : 3);
                    EXPECT_EQ(a.first, axis ? t->x0 : t->y0);
                    EXPECT_EQ(a.last, axis ? t->x1 : t->y1);
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.weights) % 32, 0u);
                    for (int32_t v = a.first; v <= a.last; ++v) {
                        // Inverse mapping by a multiplied reciprocal. For "scale 2" at v = 10, u =
                        // 0.5 * 13.3 = 6.65, so the index is 6 and the fraction 0.65.
                        const double u = (1 / scale) * (v - offset);
                        const int32_t i = a.index[v - a.first];
                        // The cast truncates, which equals floor here because u is at least lo,
                        // and lo is never negative.
                        ASSERT_EQ(i, u < lo ? lo : u >= hi + 1 ? hi : int32_t(u)) << k.name << " at " << v;
                        // The pixel's taps lie inside the source rectangle, or in a
                        // border row or column the code says is in memory.
                        ASSERT_GE(i - 1, lo - 1);
                        ASSERT_LE(i + 2, hi + 2);
                        // A clamped position sits exactly on a tap: fraction 0 on tap i below the
                        // range, fraction 1 on tap i + 1 above it.
                        const float f = u < lo ? 0.0f : u >= hi + 1 ? 1.0f : float(u - i);
                        const float* g = a.weights[v - a.first];
                        double sum = 0;
                        for (int m = 0; m < 4; ++m) {
                            // Distance from the position to tap m, rounded to float at each step.
                            // For a fraction of 0.65 the four distances are about 1.65, 0.65, 0.35
                            // and 1.35.
                            const double d = std::fabs(double(float(float(-1.0f - f) + float(m))));
                            ASSERT_NEAR(g[m], Cubic(d, float(bc.first), float(bc.second)), 4e-7)
                                << k.name << " weight " << m << " at " << v;
                            sum += g[m];
                        }
                        // The cubic family sums to one for any B and C, so a flat image keeps its
                        // value.
                        ASSERT_NEAR(sum, 1.0, 1e-6);
                    }
                }
            }
}

TEST_P(AffineWarpSeparable, FractionZeroGivesTheExactWeights) {
    const Warp w(build());
    // Whole source positions at the even destination columns.
    const Case k{"even columns", 40, 40, 80, 80, {2, 0, 0, 0, 2, 0}};
    // At fraction 0 the taps are 1, 0, 1 and 2 away. With B = 0 only the middle tap counts; with B
    // = 1 the weights are 1/6, 2/3, 1/6 and 0.
    const struct {
        double B, C;
        float w[4];
    } rows[] = {{0, 0.5, {0, 1, 0, 0}}, {1, 0, {float(1.0 / 6), float(2.0 / 3), float(1.0 / 6), 0}}};
    for (const auto& r : rows) {
        const Ready spec = Prepare(w, k, r.B, r.C, 0x01);
        const PrimCubicSeparableTables* t = spec.get()->separableTables;
        ASSERT_NE(t, nullptr);
        // Steps to the first even column of the table: if it starts at 3, e is 1 and column 4 maps
        // to source column 2.
        const int32_t e = t->cols.first % 2 == 0 ? 0 : 1;
        ASSERT_EQ(t->cols.index[e], (t->cols.first + e) / 2);
        for (int m = 0; m < 4; ++m) EXPECT_EQ(t->cols.weights[e][m], r.w[m]) << r.B << " weight " << m;
    }
}

TEST_P(AffineWarpSeparable, MatchesItsModelAndTheGeneralPath) {
    const Warp w(build());
    // Must agree with the builds whose separable loops use fused multiply-add, or the exact
    // comparison below fails in the last bits.
    const bool fused = build() >= 3;
    struct Window {
        int32_t x, y, w, h;
    };
    for (const Case& k : kCases) {
        Source src(k.sw, k.sh);
        // The last window overhangs the destination by 5 columns and 4 rows, so clipping is
        // covered as well.
        const Window windows[] = {{0, 0, k.dw, k.dh},   {6, 6, 36, 34},   {0, 6, 40, 35},
                                  {6, 0, k.dw - 6, 40}, {0, 0, k.dw, 41}, {0, 4, k.dw + 5, k.dh}};
        for (const auto& bc : {std::pair<double, double>{0, 0.5}, {1.0 / 3, 1.0 / 3}})
            for (int32_t border : {0x01, 0x06, 0x07, 240, 0x16}) {
                // Two specs from the same arguments, since one of them has its table pointer
                // cleared.
                const Ready sep = Prepare(w, k, bc.first, bc.second, border);
                const Ready gen = Prepare(w, k, bc.first, bc.second, border);
                const PrimCubicSeparableTables* t = sep.get()->separableTables;
                ASSERT_NE(t, nullptr);
                gen.get()->separableTables = nullptr;  // the general path of the same spec
                for (const Window& win : windows) {
                    int32_t bufSize = 0;
                    ASSERT_GE(w.bufferSize(sep.get(), {win.w, win.h}, &bufSize), 0);
                    FencedBlock buffer{size_t(bufSize)};
                    std::vector<float> a(size_t(k.dw) * k.dh, kMarker), b = a;
                    // The destination pointer addresses the window's first pixel, not the image's.
                    const PrimStatus sa = w.run(src.origin(), src.step(), a.data() + win.y * k.dw + win.x, k.dw * 4,
                                                {win.x, win.y}, {win.w, win.h}, sep.get(), buffer.as<uint8_t>());
                    std::vector<uint8_t> small(128);
                    const PrimStatus sb = w.run(src.origin(), src.step(), b.data() + win.y * k.dw + win.x, k.dw * 4,
                                                {win.x, win.y}, {win.w, win.h}, gen.get(), small.data());
                    ASSERT_GE(sa, 0);
                    ASSERT_GE(sb, 0);
                    // Last column and row inside both window and destination, inclusive.
                    const int64_t x1 = std::min<int64_t>(win.x + win.w, k.dw) - 1;
                    const int64_t y1 = std::min<int64_t>(win.y + win.h, k.dh) - 1;
                    // The part of the window that the tables cover, also with inclusive ends.
                    const int64_t cx0 = std::max<int64_t>(t->x0, win.x), cx1 = std::min<int64_t>(t->x1, x1);
                    const int64_t cy0 = std::max<int64_t>(t->y0, win.y), cy1 = std::min<int64_t>(t->y1, y1);
                    // A difference of 32 between inclusive ends means 33 columns or rows.
                    const bool centre = cx1 - cx0 >= 32 && cy1 - cy0 >= 32;
                    const int64_t W = cx1 - cx0 + 1;
                    if (win.w >= k.dw && win.h >= k.dh) {
                        ASSERT_TRUE(centre) << k.name;
                    }
                    for (int Y = 0; Y < k.dh; ++Y)
                        for (int X = 0; X < k.dw; ++X) {
                            const float ga = a[size_t(Y) * k.dw + X], gb = b[size_t(Y) * k.dw + X];
                            // A marker in one image must be matched in the other, so both paths
                            // write the same set of pixels.
                            if (gb == kMarker || ga == kMarker) {
                                ASSERT_EQ(ga, gb) << k.name << " border " << border << " at " << X << "," << Y;
                                continue;
                            }
                            ASSERT_NEAR(ga, gb, 3e-5) << k.name << " border " << border << " at " << X << "," << Y;
                            if (centre && X >= cx0 && X <= cx1 && Y >= cy0 && Y <= cy1) {
                                // The tail is counted from the clipped centre, not from the image:
                                // with W = 39 it is the last 3 columns, from offset 36 on. When W
                                // is a multiple of 4 there is none.
                                const bool tail = X - cx0 >= W - W % 4;
                                ASSERT_EQ(ga, ModelPixel(src, *t, X, Y, tail, fused))
                                    << k.name << " border " << border << " at " << X << "," << Y;
                            }
                        }
                }
            }
    }
}

// Pins the switch-over width by watching whether the work buffer gets written.
TEST_P(AffineWarpSeparable, TakesThePathFromACentreOf33By33) {
    const Warp w(build());
    const Case k = kCases[0];
    Source src(k.sw, k.sh);
    const Ready spec = Prepare(w, k, 0, 0.5, 0x01);
    const PrimCubicSeparableTables* t = spec.get()->separableTables;
    ASSERT_NE(t, nullptr);
    for (int32_t width : {32, 33}) {
        // The general path leaves the work buffer alone.
        const int32_t x = int32_t(t->x0), y = int32_t(t->y0);
        int32_t bufSize = 0;
        ASSERT_EQ(w.bufferSize(spec.get(), {width, 33}, &bufSize), 0);
        std::vector<uint8_t> buffer(size_t(bufSize), 0xA5);
        std::vector<float> dst(size_t(k.dw) * k.dh, kMarker);
        ASSERT_EQ(w.run(src.origin(), src.step(), dst.data() + y * k.dw + x, k.dw * 4, {x, y}, {width, 33}, spec.get(),
                        buffer.data()),
                  0);
        const bool touched = std::any_of(buffer.begin(), buffer.end(), [](uint8_t v) { return v != 0xA5; });
        EXPECT_EQ(touched, width == 33);
    }
}

TEST_P(AffineWarpSeparable, BufferSizeAndFloatingPointState) {
    const Warp w(build());
    const Case k{"sizes", 50, 25, 100, 50, {2, 0, 0.5, 0, 2, 0.5}};
    const Ready spec = Prepare(w, k, 0, 0.5, 0x01);
    ASSERT_NE(spec.get()->separableTables, nullptr);
    int32_t bufSize = 0;
    EXPECT_EQ(w.bufferSize(spec.get(), {100, 50}, &bufSize), 0);
    // Pins the exact size reported for a 100 by 50 window; a change to the buffer's layout that
    // alters it shows up here.
    EXPECT_EQ(bufSize, 2432);
    // A separable run and the table builder keep the caller's flush-to-zero,
    // underflow mask and flag and rounding mode.
    Source src(k.sw, k.sh);
    std::vector<float> dst(size_t(k.dw) * k.dh);
    std::vector<uint8_t> buffer(static_cast<size_t>(bufSize));
    const unsigned saved = _mm_getcsr();
    // The starts are the default state, flush-to-zero with the underflow flag already raised, and
    // underflow unmasked with rounding down.
    for (unsigned start : {0x1f80u, 0x1f80u | 0x8000u | 0x10u, (0x1f80u & ~0x800u) | 0x2000u}) {
        _mm_setcsr(start);
        const Ready again = Prepare(w, k, 0, 0.5, 0x01);
        const unsigned afterInit = _mm_getcsr();
        // Runs the spec built under the default state, so this checks the run on its own.
        w.run(src.origin(), src.step(), dst.data(), k.dw * 4, {0, 0}, {k.dw, k.dh}, spec.get(), buffer.data());
        const unsigned afterRun = _mm_getcsr();
        // Restored before the expectations, so that the test framework does not run under the
        // altered state.
        _mm_setcsr(saved);
        // The mask 0xE810 selects flush-to-zero, the two rounding bits, the underflow mask and the
        // underflow flag. Other bits, such as the inexact flag, are free to change.
        EXPECT_EQ(afterInit & 0xE810u, start & 0xE810u) << std::hex << start;
        EXPECT_EQ(afterRun & 0xE810u, start & 0xE810u) << std::hex << start;
    }
}

TEST_P(AffineWarpSeparable, RandomSpecsStayInTheirReportedSizes) {
    // Spec, init buffer and work buffer of exactly the reported sizes, each
    // ending at an inaccessible page.
    const Warp w(build());
    // A fixed seed, so repeated runs of one binary draw the same specs.
    std::mt19937 rng(4040);
    auto U = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    auto I = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    const int32_t borders[] = {240, 0x01, 0x06, 0x07, 0x11, 0x16, 0x56, 0x77, 0xF1, 0xF6, 0x27, 0x86};
    const double bcs[][2] = {{0, 0.5}, {1, 0}, {0.5, 0.3}, {0.2, 0.7}};
    int tables = 0;
    for (int n = 0; n < 300; ++n) {
        Case k{"random", I(2, 40), I(2, 40), I(1, 90), I(1, 90), {}};
        // About one spec in four is mirrored on each axis.
        const double sx = U(0.5, 3) * (I(0, 3) ? 1 : -1), sy = U(0.5, 3) * (I(0, 3) ? 1 : -1);
        // Half the specs drop the cross terms; the rest shear, so both kinds of mapping are run.
        const bool straight = I(0, 1);
        k.c[0] = sx, k.c[1] = straight ? 0 : U(-0.5, 0.5), k.c[2] = U(-20, 40);
        k.c[3] = straight ? 0 : U(-0.5, 0.5), k.c[4] = sy, k.c[5] = U(-20, 40);
        // The draw limits here and on the next line are the last indices of the two arrays and
        // must change with them.
        const int32_t border = borders[I(0, 11)];
        const double* bc = bcs[I(0, 3)];
        int32_t specSize = 0, initSize = 0;
        // A spec refused at this point is skipped, but once sizes are given, init may not fail.
        if (w.getSize({k.sw, k.sh}, {k.dw, k.dh}, 13, k.c, 6, 0, border, &specSize, &initSize) < 0) continue;
        FencedBlock spec{size_t(specSize)}, initBuffer{size_t(initSize)};
        const double values[4] = {0.5, 0, 0, 0};
        auto* sp = spec.as<PrimAffineWarpSpec>();
        const PrimStatus st = w.init({k.sw, k.sh}, {k.dw, k.dh}, 13, k.c, 0, 1, bc[0], bc[1], border, values, 0, sp,
                                     initBuffer.as<uint8_t>());
        ASSERT_GE(st, 0);
        // A positive status is no failure, yet such a spec is not run.
        if (st != 0) continue;
        tables += sp->separableTables != nullptr;
        Source src(k.sw, k.sh);
        // The window is drawn to fit: x + ww is at most dw, and y + wh at most dh.
        const int32_t x = I(0, k.dw - 1), y = I(0, k.dh - 1), ww = I(1, k.dw - x), wh = I(1, k.dh - y);
        int32_t bufSize = 0;
        ASSERT_GE(w.bufferSize(sp, {ww, wh}, &bufSize), 0);
        FencedBlock buffer{size_t(bufSize)};
        std::vector<float> dst(size_t(k.dw) * k.dh, kMarker);
        ASSERT_GE(w.run(src.origin(), src.step(), dst.data() + y * k.dw + x, k.dw * 4, {x, y}, {ww, wh}, sp,
                        buffer.as<uint8_t>()),
                  0);
    }
    // Guards against a loop that passes without building separable tables in a fair number of
    // trials.
    EXPECT_GT(tables, 20);
}

PRIM_INSTANTIATE_BUILDS(AffineWarpSeparable);

}  // namespace
