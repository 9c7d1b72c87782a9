// Runs of the affine warp in every build: statuses, the caller's
// floating-point state, the whole-pixel copy path, and pixels against a
// double-precision cubic with NaN everywhere outside the readable box.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "prims/warp/prim_warp.h"
#include "tests/prims/warp/affine_warp_test_support.h"
#include "tests/support/fenced_block.h"
#include "tests/support/prim_build_test.h"

namespace {

// Fills the source outside its readable box. A read that strays there makes the weighted sum NaN,
// since even a zero weight times NaN is NaN, so a stray read shows up in the output pixel.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Pre-fill for destinations, so that an unwritten pixel can be told from a written one. It lies
// far outside the range of the source samples and border values used with it.
const float kMarker = -12345.0f;

using Warp = AffineWarpEntries;

// One warp as plain numbers, filled by brace lists in member order, so moving a member changes the
// meaning of every list below. A list that stops at value leaves smooth at 0.
struct WarpSetup {
    int32_t sw, sh, dw, dh;
    double c[6];
    // With 0 the coefficients map source to destination and the warp needs their inverse. With 1
    // they already map destination to source, which is why the small-source test can hand c
    // straight to the reference.
    int32_t direction;
    double B, C;
    int32_t border;
    double value;
    int32_t smooth = 0;
};

// Owns the memory behind a spec. The pointer from get() is valid as long as this object lives, so
// callers keep the Ready in a named local across their runs.
struct Ready {
    std::unique_ptr<FencedBlock> spec, initBuffer;
    PrimStatus status;
    PrimAffineWarpSpec* get() const { return spec->as<PrimAffineWarpSpec>(); }
};

// Follows the order the interface needs: ask for both sizes, allocate blocks of exactly those
// sizes, then initialise into them. The init status is stored and not checked here, because some
// callers accept a warning and others insist on kPrimOk.
Ready Prepare(const Warp& w, const WarpSetup& s) {
    Ready r;
    int32_t specSize = 0, initSize = 0;
    EXPECT_GE(w.getSize({s.sw, s.sh}, {s.dw, s.dh}, 13, s.c, 6, s.direction, s.border, &specSize, &initSize), 0);
    r.spec = std::make_unique<FencedBlock>(size_t(specSize));
    r.initBuffer = std::make_unique<FencedBlock>(size_t(initSize));
    // The border value is passed as an array of four. The first entry carries the value of this
    // single-channel setup and the others stay 0.
    const double values[4] = {s.value, 0, 0, 0};
    r.status = w.init({s.sw, s.sh}, {s.dw, s.dh}, 13, s.c, s.direction, 1, s.B, s.C, s.border, values, s.smooth,
                      r.get(), r.initBuffer->as<uint8_t>());
    return r;
}

// A source with a margin of NaN around its readable box.
struct Source {
    // The readable box reaches at most one pixel past the image, so at least two columns and rows
    // of NaN remain on every side of it.
    static constexpr int kMargin = 3;
    int32_t w, h, stride;
    int32_t x0, y0, x1, y1;  // readable box, inclusive
    std::vector<float> data;
    Source(int32_t w_, int32_t h_, int32_t border) : w(w_), h(h_), stride(w_ + 2 * kMargin) {
        data.assign(size_t(stride) * (h + 2 * kMargin), kNaN);
        // The low four bits of border give its kind and the high four are flags saying which sides
        // have real pixels in memory. All four flags together open the box by one pixel on every
        // side, whatever the kind.
        const bool inMem = (border & 0xF0) == 0xF0;
        // The left flag 0x40 and the top flag 0x10 open the box by themselves only for kind 7.
        // With 0x77 the box starts at (-1, -1), but with 0x51 it starts at (0, 0), so column -1 is
        // NaN and must not be read.
        x0 = inMem || (border & 0x40 && (border & 15) == 7) ? -1 : 0;
        y0 = inMem || (border & 0x10 && (border & 15) == 7) ? -1 : 0;
        // The right flag 0x80 and the bottom flag 0x20 count for every kind, unlike the left and
        // top ones. For a width of 3, border 0x96 gives x1 = 3, while 0x16 gives x1 = 2.
        x1 = w - 1 + (border & 0x80 ? 1 : 0);
        y1 = h - 1 + (border & 0x20 ? 1 : 0);
        // The samples mix a wave with a pattern of period 5, so taking a neighbouring tap or
        // swapping the axes changes the sum visibly. Their size stays within 1.4.
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                at(x, y) = float(std::sin(0.37 * x + 0.11 * y * y) + 0.1 * ((x + 3 * y) % 5));
    }
    // Coordinates may be negative down to -kMargin. Pixel (0, 0) is stored at row 3, column 3 of
    // the padded array.
    float& at(int x, int y) { return data[size_t(y + kMargin) * stride + x + kMargin]; }
    // The warp gets the address of pixel (0, 0), not of the allocation, so the margin sits at
    // negative offsets and past the row ends.
    const float* origin() const { return data.data() + size_t(kMargin) * stride + kMargin; }
    int32_t step() const { return stride * 4; }
};

inline double Cubic(double x, double B, double C) { return AffineWarpCubic(x, B, C); }

// The reference pixel and its bound.
void Reference(Source& src, const double* d, int X, int Y, double B, double C, int32_t border, double value,
               double& out, double& bound) {
    // The matrix is row-major and must map destination to source. A caller with direction 0
    // therefore passes the spec's inverted coefficients, not its own.
    const double sx = d[0] * X + d[1] * Y + d[2], sy = d[3] * X + d[4] * Y + d[5];
    const double fx = std::floor(std::fmax(std::fmin(sx, 1e9), -1e9)),
                 fy = std::floor(std::fmax(std::fmin(sy, 1e9), -1e9));
    const int kind = border == 240 ? 0 : border & 15;
    double sum = 0, mag = 0, big = 0;
    // Sixteen taps, from one before to two after the floor of the source point on each axis. For
    // sx = 4.3 the columns are 3, 4, 5 and 6, at distances 1.3, 0.3, -0.7 and -1.7.
    for (int j = -1; j <= 2; ++j)
        for (int i = -1; i <= 2; ++i) {
            const double w = Cubic(sx - (fx + i), B, C) * Cubic(sy - (fy + j), B, C);
            double ix = fx + i, iy = fy + j;
            double v;
            // Hides the output parameter of the same name inside the loop body. The assignment
            // after the loop goes to the parameter again.
            const bool out = ix < src.x0 || ix > src.x1 || iy < src.y0 || iy > src.y1;
            // A constant border replaces taps outside the readable box, not outside the image, so
            // a flagged extra column still supplies its own samples. With all four flags no tap is
            // replaced, and the constant serves only as the pre-fill.
            if (kind == 6 && (border & 0xF0) != 0xF0 && out) {
                v = value;
            } else {
                // Every other kind repeats the nearest pixel of the box. This also keeps the model
                // off the NaN margin: at sx = w - 1 the last tap is column w + 1, which has
                // distance 2 and is clamped back.
                ix = std::fmin(std::fmax(ix, src.x0), src.x1);
                iy = std::fmin(std::fmax(iy, src.y0), src.y1);
                v = src.at(int(ix), int(iy));
            }
            sum += w * v;
            // The sum of absolute terms, not the result, scales the error bound. Negative lobes
            // can cancel to a small pixel value while the rounding errors of the large terms
            // remain.
            mag += std::fabs(w * v);
            big = std::fmax(big, std::fabs(v));
        }
    out = sum;
    // Plus the phases' rounding to float, which moves every weight by up to
    // about 2^-24 times the cubic's slope.
    bound = mag * std::ldexp(1.0, -18) + big * std::ldexp(1.0, -22);
}

// Constant-border pixels whose source point lies beyond the source grown
// by 2 keep the pre-fill (a margin of 1e-9 is exempt).
bool OutsideGrown(double sx, double sy, int sw, int sh) {
    // For a width of 18 the grown range of sx is -2 to 19. With a right flag, as in 0x96, column
    // sw could still carry weight just past that limit, yet the pre-fill is expected, so callers
    // must test this before using Reference.
    return sx < -2 - 1e-9 || sx > sw + 1 + 1e-9 || sy < -2 - 1e-9 || sy > sh + 1 + 1e-9;
}
// Within 1e-9 of the limit, rounding may put the pixel on either side, so both results are
// acceptable and callers skip it. One axis being near is enough. Callers test this before
// OutsideGrown.
bool NearGrownEdge(double sx, double sy, int sw, int sh) {
    auto near = [](double v, double a, double b) { return std::fabs(v - a) <= 1e-9 || std::fabs(v - b) <= 1e-9; };
    return near(sx, -2, sw + 1) || near(sy, -2, sh + 1);
}

// Adds nothing to its base; the separate type gives these tests their own name and instantiation.
// Each test runs once for each build, and build() picks the entry points.
class AffineWarpRun : public PrimBuildTest {};

struct Transform {
    const char* name;
    double c[6];
};

// Runs every combination of transform, cubic, border and window, then classes each destination
// pixel: outside the window, left alone by the kernel, constant pre-fill, or compared with
// Reference. The order of these checks matters, since each later one assumes the earlier cases are
// gone.
TEST_P(AffineWarpRun, PixelsMatchTheCubicUnderEveryBorder) {
    const Warp w(build());
    const double r = 30 * M_PI / 180;
    // These map source to destination because the setup uses direction 0. The last shift misses
    // whole pixels by 1e-7 and is still held to the cubic.
    const Transform transforms[] = {
        {"rotation 30", {std::cos(r), -std::sin(r), 8, std::sin(r), std::cos(r), -3}},
        {"scale 2", {2, 0, -3, 0, 2, 1}},
        {"scale 0.7", {0.7, 0, 2.5, 0, 0.7, 1.25}},
        {"shear", {1, 0.4, 0.5, 0, 1, 0.25}},
        {"mirror x", {-1, 0, 20.5, 0, 1, 0.5}},
        {"mirror y", {1, 0, 0.5, 0, -1, 18.5}},
        {"near-integral shift", {1, 0, 2 + 1e-7, 0, 1, 1 - 1e-7}},
    };
    // Pairs of B and C. In the usual family of cubics, B = 0 passes through the samples, while B =
    // 1 smooths even at a whole-pixel point, so a plain copy would fail there.
    const double bc[][2] = {{0, 0.5}, {1, 0}, {0.5, 0.3}, {1.0 / 3, 1.0 / 3}};
    const int32_t borders[] = {240, 0x01, 0x06, 0x07, 0x16, 0x11, 0x77, 0xF6};
    struct Window {
        int32_t x, y, w, h;
    };
    // The whole destination, an inner block, a window that overhangs the right and bottom edges
    // (20 + 40 > 30 and 2 + 40 > 26), a single column and a single row.
    const Window windows[] = {{0, 0, 30, 26}, {3, 5, 11, 9}, {20, 2, 40, 40}, {7, 0, 1, 26}, {0, 9, 30, 1}};
    const int32_t sw = 18, sh = 15, dw = 30, dh = 26;
    for (const Transform& t : transforms)
        for (const auto& p : bc)
            for (int32_t border : borders) {
                WarpSetup s{sw, sh, dw, dh, {}, 0, p[0], p[1], border, 0.75};
                std::memcpy(s.c, t.c, sizeof s.c);
                const Ready spec = Prepare(w, s);
                ASSERT_GE(spec.status, 0) << t.name << " border " << border;
                // A positive init status is a warning. It skips this combination, while a negative
                // one has already failed the test.
                if (spec.status != 0) continue;
                Source src(sw, sh, border);
                int32_t bufSize = 0;
                for (const Window& win : windows) {
                    // A fresh destination for every window, so pixels written for an earlier
                    // window cannot hide a missing or stray write.
                    std::vector<float> dst(size_t(dw) * dh, kMarker);
                    ASSERT_GE(w.bufferSize(spec.get(), {win.w, win.h}, &bufSize), 0);
                    // The extra byte keeps the vector non-empty, so data() points at real storage
                    // even when the reported size is 0.
                    std::vector<uint8_t> buffer(size_t(bufSize) + 1);
                    // The destination pointer addresses the window's first pixel, while the
                    // window's offset is passed separately for the coordinates. For the window at
                    // (3, 5) the pointer is 5 * 30 + 3 = 153 floats in. Steps are in bytes.
                    const PrimStatus st = w.run(src.origin(), src.step(), dst.data() + win.y * dw + win.x, dw * 4,
                                                {win.x, win.y}, {win.w, win.h}, spec.get(), buffer.data());
                    const bool clipped = win.x + win.w > dw || win.y + win.h > dh;
                    // A window that misses the mapped source may report that instead. The pixel
                    // checks still run, so such a status does not excuse a pixel that should have
                    // been written.
                    ASSERT_TRUE(st == (clipped ? kPrimWarnWindowClipped : kPrimOk) || st == kPrimWarnNoOverlap) << st;
                    const int kind = border == 240 ? 0 : border & 15;
                    const bool inMem = (border & 0xF0) == 0xF0;
                    // Taken from the spec, so that reference and warp use the same inverse and a
                    // difference in inverting cannot look like a wrong pixel.
                    const double* d = spec.get()->dstToSrc;
                    for (int Y = 0; Y < dh; ++Y)
                        for (int X = 0; X < dw; ++X) {
                            const float got = dst[size_t(Y) * dw + X];
                            const bool inWin = X >= win.x && X < win.x + win.w && Y >= win.y && Y < win.y + win.h;
                            // Comes before the window check, so a NaN written outside the window
                            // is reported as well.
                            ASSERT_FALSE(std::isnan(got)) << t.name << " border " << border << " at " << X << "," << Y;
                            if (!inWin) {
                                ASSERT_EQ(got, kMarker);
                                continue;
                            }
                            const double sx = d[0] * X + d[1] * Y + d[2], sy = d[3] * X + d[4] * Y + d[5];
                            // Kernels that write only where the source point lies in the source.
                            if (kind == 7 || inMem) {
                                const double e = 1e-9;
                                // Two versions of the source rectangle, one widened and one shrunk
                                // by 1e-9. In the band between them a pixel may be written or left
                                // alone: for sw = 18, a point at sx = 17 is inside but not clear.
                                const bool inside = sx >= -e && sx <= sw - 1 + e && sy >= -e && sy <= sh - 1 + e;
                                const bool clear = sx > e && sx < sw - 1 - e && sy > e && sy < sh - 1 - e;
                                // With 0xF6 the window is first filled with the constant, so an
                                // unwritten pixel holds 0.75 and not the marker.
                                const float untouched = kind == 6 ? 0.75f : kMarker;  // the pre-fill
                                // An untouched pixel is accepted unless its source point is
                                // clearly inside. If it is clearly inside, control goes on to the
                                // reference, which a leftover marker cannot match.
                                if (got == untouched && !clear) continue;
                                ASSERT_TRUE(inside) << t.name << " border " << border << " written " << X << "," << Y;
                            }
                            // Must come before the exact comparison below, which would fail for a
                            // pixel that rounding moved across the limit.
                            if (kind == 6 && !inMem && NearGrownEdge(sx, sy, sw, sh)) continue;
                            if (kind == 6 && !inMem && OutsideGrown(sx, sy, sw, sh)) {
                                ASSERT_EQ(got, 0.75f);
                                continue;
                            }
                            double ref, bound;
                            Reference(src, d, X, Y, p[0], p[1], border, 0.75, ref, bound);
                            ASSERT_NEAR(got, ref, bound) << t.name << " B " << p[0] << " C " << p[1] << " border "
                                                         << border << " at " << X << "," << Y;
                        }
                }
            }
}

// Sources of two or three pixels are narrower than the four taps, so every pixel depends on border
// handling. None of the borders has kind 7 or all four flags, so a left or top flag here must not
// lead to a read of column or row -1.
TEST_P(AffineWarpRun, SmallSourcesWithPartialFlagsReadOnlyTheirBox) {
    const Warp w(build());
    for (const PrimSize size : {PrimSize{2, 2}, PrimSize{3, 3}, PrimSize{3, 40}})
        for (int32_t border : {0x11, 0x16, 0x51, 0x96, 0x21}) {
            // Direction 1 makes these coefficients the destination-to-source map, so the checks
            // below use s.c directly.
            WarpSetup s{size.width, size.height, 12, 44, {1.3, 0.2, -2, -0.1, 1.1, -1}, 1, 0.5, 0.3, border, -2.5};
            const Ready spec = Prepare(w, s);
            ASSERT_EQ(spec.status, kPrimOk);
            Source src(size.width, size.height, border);
            std::vector<float> dst(12 * 44, kMarker);
            std::vector<uint8_t> buffer(256);
            ASSERT_EQ(w.run(src.origin(), src.step(), dst.data(), 48, {0, 0}, {12, 44}, spec.get(), buffer.data()),
                      kPrimOk);
            for (int Y = 0; Y < 44; ++Y)
                for (int X = 0; X < 12; ++X) {
                    double ref, bound;
                    const double sx = s.c[0] * X + s.c[1] * Y + s.c[2], sy = s.c[3] * X + s.c[4] * Y + s.c[5];
                    if ((border & 15) == 6 && NearGrownEdge(sx, sy, size.width, size.height)) continue;
                    if ((border & 15) == 6 && OutsideGrown(sx, sy, size.width, size.height)) {
                        ASSERT_EQ(dst[Y * 12 + X], -2.5f);
                        continue;
                    }
                    Reference(src, s.c, X, Y, 0.5, 0.3, border, -2.5, ref, bound);
                    // A NaN from outside the box fails here too, because a comparison with NaN is
                    // false.
                    ASSERT_NEAR(dst[Y * 12 + X], ref, bound)
                        << size.width << "x" << size.height << " " << border << " at " << X << "," << Y;
                }
            // A fixed point showing that the pre-fill really occurs. Pixel (11, 43) maps to sx =
            // 14.3 + 8.6 - 2 = 20.9 and sy = -1.1 + 47.3 - 1 = 45.2, past the limits 4 and 41 of
            // even the 3 by 40 source.
            if ((border & 15) == 6) {
                EXPECT_EQ(dst[43 * 12 + 11], -2.5f);
            }  // far outside the source
        }
}

// Makes one argument or spec field wrong at a time and expects its status. The calls before the
// clipped window must also leave the destination untouched, so they come before the first call
// that writes.
TEST_P(AffineWarpRun, StatusesInOrder) {
    const Warp w(build());
    WarpSetup s{20, 16, 24, 20, {1, 0, 0.5, 0, 1, 0.5}, 0, 0.5, 0.5, 6, 1};
    const Ready spec = Prepare(w, s);
    // Source samples and border value are both 1, so any written pixel is close to 1 and differs
    // from the marker.
    std::vector<float> src(20 * 16, 1), dst(24 * 20, kMarker);
    std::vector<uint8_t> buf(128);
    const PrimAffineWarpSpec* p = spec.get();
    EXPECT_EQ(w.run(src.data(), 80, dst.data(), 96, {0, 0}, {0, 5}, p, buf.data()), kPrimWarnEmptyWindow);
    // A negative size wins over an empty one: width 0 with height -1 is an error, while width 0
    // with height 5 is merely a warning.
    EXPECT_EQ(w.run(src.data(), 80, dst.data(), 96, {0, 0}, {0, -1}, p, buf.data()), kPrimErrSize);
    EXPECT_EQ(w.run(src.data(), 80, dst.data(), 96, {0, 0}, {-1, 0}, p, buf.data()), kPrimErrSize);
    // Six bytes is neither a whole number of floats nor enough for a row of 20, which takes 80.
    EXPECT_EQ(w.run(src.data(), 6, dst.data(), 96, {0, 0}, {4, 4}, p, buf.data()), kPrimErrStep);
    EXPECT_EQ(w.run(nullptr, 80, dst.data(), 96, {0, 0}, {4, 4}, p, buf.data()), kPrimErrNullPointer);
    // Columns run from 0 to 23, so a window starting at 24 has no pixel in the destination. That
    // is an error, whereas overhanging the edge from column 23 just clips.
    EXPECT_EQ(w.run(src.data(), 80, dst.data(), 96, {24, 0}, {4, 4}, p, buf.data()), kPrimErrOutOfRange);
    for (float v : dst) ASSERT_EQ(v, kMarker);
    EXPECT_EQ(w.run(src.data(), 80, dst.data() + 23, 96, {23, 0}, {10, 3}, p, buf.data()), kPrimWarnWindowClipped);
    // Of the ten columns asked for, column 23 alone exists, so exactly three pixels change.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 24; ++x) EXPECT_EQ(dst[y * 24 + x] != kMarker, x == 23 && y < 3) << x << "," << y;
    // A negative source step walks the rows upward.
    EXPECT_EQ(w.run(src.data() + 15 * 20, -80, dst.data(), 96, {0, 0}, {4, 4}, p, buf.data()), kPrimOk);
    // Specs for other data or channel counts are refused.
    Ready other = Prepare(w, s);
    // A scratch spec whose fields can be changed while the real one stays intact. The elements are
    // 64-bit so that the storage is aligned for the struct, and just the struct itself is copied.
    std::vector<uint64_t> copy(4096);
    std::memcpy(copy.data(), p, sizeof *p);
    auto* q = reinterpret_cast<PrimAffineWarpSpec*>(copy.data());
    q->dataType = 5;
    EXPECT_EQ(w.run(src.data(), 80, dst.data(), 96, {0, 0}, {4, 4}, q, buf.data()), kPrimErrSpecMismatch);
    // Put back before the next field is changed, so that the status below has a single cause.
    q->dataType = 13;
    // A warning stored at initialisation is returned by the run, and nothing is written.
    q->initStatus = kPrimWarnNoOverlap;
    std::fill(dst.begin(), dst.end(), kMarker);
    EXPECT_EQ(w.run(src.data(), 80, dst.data(), 96, {0, 0}, {4, 4}, q, buf.data()), kPrimWarnNoOverlap);
    for (float v : dst) ASSERT_EQ(v, kMarker);
    q->initStatus = 0;
    q->borderType = 0x1f6;
    EXPECT_EQ(w.run(src.data(), 80, dst.data(), 96, {0, 0}, {4, 4}, q, buf.data()), kPrimErrBorderType);
    // The border type is still wrong at this point, so getting the mismatch status shows that the
    // tag is checked first.
    q->tag = 0;
    EXPECT_EQ(w.run(src.data(), 80, dst.data(), 96, {0, 0}, {4, 4}, q, buf.data()), kPrimErrSpecMismatch);
}

// Compares the SSE control register before and after a run that succeeds and one that fails early,
// from three starting states.
TEST_P(AffineWarpRun, RestoresTheCallersFloatingPointState) {
    const Warp w(build());
    WarpSetup s{20, 16, 24, 20, {0.9, 0.1, 0.5, -0.1, 0.9, 0.5}, 0, 0.5, 0.5, 1, 1};
    const Ready spec = Prepare(w, s);
    // 1e-39 is below the smallest normal float, about 1.18e-38, so weighting these samples tends
    // to underflow. That makes a leaked underflow flag or a change of denormal handling visible.
    std::vector<float> src(20 * 16, 1e-39f), dst(24 * 20);
    std::vector<uint8_t> buf(128);
    const unsigned saved = _mm_getcsr();
    // The default state; flush-to-zero with the underflow flag already raised; and rounding down
    // with underflow unmasked. In the last state an underflow computed under the caller's settings
    // would trap, so the run has to mask it for its own work.
    for (unsigned start : {0x1f80u, 0x1f80u | 0x8000u | 0x10u, (0x1f80u & ~0x800u) | 0x2000u}) {
        _mm_setcsr(start);
        w.run(src.data(), 80, dst.data(), 96, {0, 0}, {24, 20}, spec.get(), buf.data());
        const unsigned after = _mm_getcsr();
        // The step of 6 makes this call fail, so the early exit is tested as well as the normal
        // one.
        w.run(src.data(), 6, dst.data(), 96, {0, 0}, {24, 20}, spec.get(), buf.data());
        const unsigned afterError = _mm_getcsr();
        // The saved state returns before any check runs, so the test framework does not work with
        // altered rounding or unmasked exceptions.
        _mm_setcsr(saved);
        // The mask 0xE810 covers flush-to-zero, the two rounding bits, the underflow mask and the
        // sticky underflow flag. Other sticky flags are not compared.
        EXPECT_EQ(after & 0xE810u, start & 0xE810u) << std::hex << start;
        EXPECT_EQ(afterError & 0xE810u, start & 0xE810u) << std::hex << start;
    }
}

// Shifts a 10 by 8 source by (5, 7) and compares bits, because NaN is unequal to itself and -0
// equals 0 under float comparison.
TEST_P(AffineWarpRun, WholePixelTranslationCopiesAndExtends) {
    const Warp w(build());
    const int32_t sw = 10, sh = 8, dw = 24, dh = 20;
    std::vector<float> src(sw * sh);
    for (int i = 0; i < sw * sh; ++i) src[i] = float(i) + 0.5f;
    uint32_t special[3] = {0x7fc12345u, 0x80000000u, 0x00000003u};  // NaN payload, -0, a denormal
    // The index i * 11 puts the patterns at (0, 0), (1, 1) and (2, 2). The first also shows up in
    // the replicated corner.
    for (int i = 0; i < 3; ++i) std::memcpy(&src[i * 11], &special[i], 4);
    for (int32_t border : {1, 6, 240, 7}) {
        WarpSetup s{sw, sh, dw, dh, {1, 0, 5, 0, 1, 7}, 0, 0, 0.5, border, 9};
        const Ready spec = Prepare(w, s);
        // A whole-pixel shift must set integerMap; without this check the test could pass through
        // another path.
        ASSERT_NE(spec.get()->integerMap, nullptr);
        std::vector<float> dst(dw * dh, kMarker);
        std::vector<uint8_t> buf(128);
        ASSERT_EQ(w.run(src.data(), sw * 4, dst.data(), dw * 4, {0, 0}, {dw, dh}, spec.get(), buf.data()), kPrimOk);
        for (int Y = 0; Y < dh; ++Y)
            for (int X = 0; X < dw; ++X) {
                const bool inside = X >= 5 && X < 5 + sw && Y >= 7 && Y < 7 + sh;
                // The nearest source pixel: destination column 23 gives 23 - 5 = 18, clamped to 9,
                // and column 0 gives -5, clamped to 0.
                const int cx = std::min(std::max(X - 5, 0), sw - 1), cy = std::min(std::max(Y - 7, 0), sh - 1);
                float expect = kMarker;
                if (inside || border == 1)
                    expect = src[cy * sw + cx];
                else if (border == 6)
                    expect = 9;
                ASSERT_EQ(std::memcmp(&dst[Y * dw + X], &expect, 4), 0) << border << " at " << X << "," << Y;
            }
        // A window that misses the shifted source.
        std::vector<float> corner(dw * dh, kMarker);
        // The window ends at column 2 and row 2 while the shifted source starts at (5, 7).
        // Replicate and constant borders still fill it; the other two report no overlap and write
        // nothing.
        const PrimStatus st = w.run(src.data(), sw * 4, corner.data(), dw * 4, {0, 0}, {3, 3}, spec.get(), buf.data());
        if (border == 1) {
            EXPECT_EQ(std::memcmp(&corner[0], &src[0], 4), 0);
        }
        if (border == 6) {
            EXPECT_EQ(corner[0], 9);
        }
        if (border == 240 || border == 7) {
            EXPECT_EQ(st, kPrimWarnNoOverlap);
            EXPECT_EQ(corner[0], kMarker);
        }
    }
}

// Whole-pixel translations against a scalar model, bit for bit, under every
// kind of border with and without in-memory flags: the covered block is a
// copy; replicate and constant borders without flags fill the rest of the
// window (the clamped nearest source pixel, the border value); any other
// border leaves it as it was, and a window that misses the shifted source
// then gets 30 and nothing written.
struct ShiftRow {
    const char* name;
    int32_t sw, sh, dw, dh;
    int32_t tx, ty;  // source pixel (0, 0) lands on destination pixel (tx, ty)
    int32_t x, y, w, h;
};
// Every window lies inside its destination, because the model has no clipped status. Every source
// also has more than four rows, which the test's special values in row 3 rely on.
const ShiftRow kShiftRows[] = {
    {"window inside the shifted source", 20, 16, 40, 30, 5, 7, 8, 9, 10, 8},
    {"three columns left of the source", 20, 16, 30, 16, 3, 0, 0, 0, 12, 10},
    {"window right of the source", 10, 8, 40, 20, 2, 3, 20, 0, 10, 20},
    {"window above and left of the source", 10, 8, 40, 30, 15, 12, 0, 0, 10, 10},
    {"shift (5, 7), window (0, 0) to (3, 3)", 10, 8, 24, 20, 5, 7, 0, 0, 4, 4},
    {"source within the window, four margins", 10, 8, 24, 20, 5, 7, 0, 0, 24, 20},
    {"window across the source's top-left corner", 10, 8, 24, 20, 5, 7, 2, 3, 12, 10},
    {"window across the source's bottom-right corner", 10, 8, 24, 20, 5, 7, 9, 10, 15, 10},
    {"negative shift", 20, 16, 24, 20, -4, -3, 0, 0, 24, 20},
    {"source 1000 left of the destination", 100, 50, 100, 50, -1000, 0, 0, 0, 100, 50},
    {"source 1000 right of the destination", 100, 50, 100, 50, 1000, 0, 0, 0, 100, 50},
    {"source 1000 above and left", 100, 50, 100, 50, -1000, -1000, 0, 0, 100, 50},
    {"source below the destination", 10, 8, 30, 30, 3, 500, 2, 1, 20, 25},
    {"one row of the window on the source", 10, 8, 24, 20, 5, 7, 0, 14, 24, 6},
};

// The model's destination, rows of `stride` floats, and its status.
PrimStatus ShiftModel(const ShiftRow& r, int32_t border, float value, const std::vector<float>& src,
                      std::vector<float>& dst, int32_t stride) {
    const int kind = border == 240 ? 0 : border & 15;
    const bool flags = (border & 0xF0) != 0;
    // Any in-memory flag turns the filling off: border 1 extends the edge, but 0x31 has the same
    // kind and leaves uncovered pixels alone.
    const bool replicate = kind == 1 && !flags, constant = kind == 6 && !flags;
    auto covered = [&](int X, int Y) { return X - r.tx >= 0 && X - r.tx < r.sw && Y - r.ty >= 0 && Y - r.ty < r.sh; };
    bool any = false;
    for (int Y = r.y; Y < r.y + r.h; ++Y)
        for (int X = r.x; X < r.x + r.w; ++X) any = any || covered(X, Y);
    // Returns before the first write, so the expected destination stays all marker. Replicate and
    // constant borders go on, since they fill the window even without overlap.
    if (!any && !replicate && !constant) return kPrimWarnNoOverlap;
    for (int Y = r.y; Y < r.y + r.h; ++Y)
        for (int X = r.x; X < r.x + r.w; ++X) {
            float& d = dst[size_t(Y) * stride + X];
            // For a covered pixel the clamp changes nothing, so one lookup serves both copy and
            // replicate. With tx = -1000 and a width of 100, column 0 gives 1000, clamped to 99.
            const int sx = std::clamp(X - r.tx, 0, r.sw - 1), sy = std::clamp(Y - r.ty, 0, r.sh - 1);
            if (covered(X, Y) || replicate)
                std::memcpy(&d, &src[size_t(sy) * r.sw + sx], 4);
            else if (constant)
                d = value;
        }
    return kPrimOk;
}

TEST_P(AffineWarpRun, WholePixelTranslationMatchesItsModelUnderEveryBorder) {
    const Warp w(build());
    const float value = -2.75f;
    for (const ShiftRow& r : kShiftRows) {
        std::vector<float> src(size_t(r.sw) * r.sh);
        // These samples start at 1 and grow, so none equals the marker or the border value -2.75.
        for (size_t i = 0; i < src.size(); ++i) src[i] = float(i) * 0.25f + 1.0f;
        // Signalling and quiet NaNs with payloads, -0 and a denormal on the
        // corners and edges, where the fills take their values.
        const uint32_t special[] = {0x7f800123u, 0xffc0abcdu, 0x80000000u, 0x00000005u, 0x7fc00042u};
        // The four corners in order, then the left edge at row 3.
        const size_t at[] = {0, size_t(r.sw - 1), size_t(r.sw) * (r.sh - 1), src.size() - 1, size_t(r.sw) * 3 + 0};
        for (int i = 0; i < 5; ++i) std::memcpy(&src[at[i]], &special[i], 4);
        for (int32_t border : {1, 6, 7, 240, 0x31, 0x16, 0xF1, 0xF6, 0x46, 0x81, 0x26, 0x17, 0x97}) {
            SCOPED_TRACE(testing::Message() << r.name << ", border 0x" << std::hex << border);
            WarpSetup s{r.sw, r.sh, r.dw, r.dh, {1, 0, double(r.tx), 0, 1, double(r.ty)}, 0, 0, 0.5, border, value};
            const Ready spec = Prepare(w, s);
            ASSERT_NE(spec.get()->integerMap, nullptr);
            // Three spare floats end each destination row. They stay marker in the model and are
            // compared too, so a write past the row's end is found.
            const int32_t stride = r.dw + 3;
            std::vector<float> want(size_t(stride) * r.dh, kMarker);
            const PrimStatus wantStatus = ShiftModel(r, border, value, src, want, stride);
            std::vector<float> dst(want.size(), kMarker);
            int32_t bufSize = 0;
            EXPECT_GE(w.bufferSize(spec.get(), {r.w, r.h}, &bufSize), 0);
            std::vector<uint8_t> buf(size_t(std::max(bufSize, 64)));
            EXPECT_EQ(w.run(src.data(), r.sw * 4, dst.data() + size_t(r.y) * stride + r.x, stride * 4, {r.x, r.y},
                            {r.w, r.h}, spec.get(), buf.data()),
                      wantStatus);
            // Finds the first float whose bits differ. Reaching the end means equality; otherwise
            // the index splits into column and row for the message.
            size_t first = 0;
            while (first < dst.size() && std::memcmp(&dst[first], &want[first], 4) == 0) ++first;
            EXPECT_EQ(first, dst.size()) << "first difference at " << first % stride << "," << first / stride;
        }
    }
    // The case in words: a 100 × 50 source shifted 1000 to the left under
    // the replicate border gives row 10 its last pixel.
    std::vector<float> src(100 * 50);
    for (size_t i = 0; i < src.size(); ++i) src[i] = float(i);
    const Ready spec = Prepare(w, {100, 50, 100, 50, {1, 0, -1000, 0, 1, 0}, 0, 0, 0.5, 1, 0});
    std::vector<float> dst(100 * 50, kMarker);
    std::vector<uint8_t> buf(128);
    ASSERT_EQ(w.run(src.data(), 400, dst.data(), 400, {0, 0}, {100, 50}, spec.get(), buf.data()), kPrimOk);
    // Column 0 corresponds to source column 1000, which clamps to 99, so the value is 10 * 100 +
    // 99 = 1099.
    EXPECT_EQ(dst[10 * 100 + 0], src[10 * 100 + 99]);
}

// A scale of 1e-6 inverts to 1e6, so the source points lie near 4e9, beyond the largest 32-bit
// integer, 2147483647. Converting them before limiting their range would give a meaningless pixel
// index.
TEST_P(AffineWarpRun, FarCoordinatesTakeTheNearestEdgeOrTheBorder) {
    const Warp w(build());
    std::vector<float> src(100 * 100);
    // Each value encodes its position as column + 1000 * row, so the last pixel holds 99 + 99 *
    // 1000 = 99099.
    for (int i = 0; i < 100 * 100; ++i) src[i] = float(i % 100) + 1000 * float(i / 100);
    for (int32_t border : {1, 6}) {
        WarpSetup s{100, 100, 4000, 4000, {1e-6, 0, 0, 0, 1e-6, 0}, 0, 0.5, 0.5, border, -7};
        const Ready spec = Prepare(w, s);
        ASSERT_EQ(spec.status, kPrimOk);
        std::vector<float> dst(64 * 4);
        std::vector<uint8_t> buf(128);
        // Row 3999, columns 3936..3999: source points near (3.9e9, 4e9).
        ASSERT_EQ(w.run(src.data(), 400, dst.data(), 256, {3936, 3996}, {64, 4}, spec.get(), buf.data()), kPrimOk);
        // Neighbouring floats near 99099 are about 0.008 apart, hence the wider tolerance for the
        // replicated value.
        for (float v : dst) ASSERT_NEAR(v, border == 1 ? 99099.0f : -7.0f, border == 1 ? 0.05 : 1e-5);
    }
}

// The destination after a whole-window run, on a field of `background`.
std::vector<float> RunWhole(const Warp& w, const WarpSetup& s, Source& src, float background, PrimStatus& st) {
    const Ready spec = Prepare(w, s);
    // Callers need a spec without warnings, so each setup must overlap its destination.
    EXPECT_EQ(spec.status, 0);
    std::vector<float> dst(size_t(s.dw) * s.dh, background);
    int32_t bufSize = 0;
    EXPECT_EQ(w.bufferSize(spec.get(), {s.dw, s.dh}, &bufSize), 0);
    std::vector<uint8_t> buffer(static_cast<size_t>(bufSize));
    st = w.run(src.origin(), src.step(), dst.data(), s.dw * 4, {0, 0}, {s.dw, s.dh}, spec.get(), buffer.data());
    return dst;
}

// Runs each warp with and without smoothing over the same background, so every differing pixel
// comes from smoothing. Each must have been background before and must now equal one blend with a
// computed neighbour.
TEST_P(AffineWarpRun, EdgeSmoothingBlendsTheOutsidePixelOnceByDistance) {
    const Warp w(build());
    const float background = 3.5f;
    const int32_t sw = 14, sh = 11, dw = 32, dh = 30;
    // Rotations about the destination centre, in steps that put every kind
    // of corner, the closing one included, at many places of the outline.
    for (double deg = 3; deg < 360; deg += 7)
        for (const int32_t border : {0x07, 240, 0x47}) {
            // The angles 3, 10, 17 and so on up to 353 include no multiple of 90, so no edge of
            // the outline is parallel to an axis.
            const double r = deg * M_PI / 180, cs = std::cos(r), sn = std::sin(r);
            WarpSetup s{sw, sh, dw, dh, {cs, -sn, 0, sn, cs, 0}, 0, 0, 0.5, border, 0};
            // Source centre onto destination centre.
            s.c[2] = 15.3 - (cs * 6.5 - sn * 5);
            s.c[5] = 14.6 - (sn * 6.5 + cs * 5);
            Source src(sw, sh, border);
            PrimStatus plainSt = 0, smoothSt = 0;
            const std::vector<float> plain = RunWhole(w, s, src, background, plainSt);
            s.smooth = 1;
            const std::vector<float> smooth = RunWhole(w, s, src, background, smoothSt);
            ASSERT_EQ(plainSt, 0);
            ASSERT_EQ(smoothSt, 0);
            // The outline: the source pixel centres' corners mapped forward.
            double qx[4], qy[4];
            // Corners are listed around the rectangle, so corner k and corner (k + 1) & 3 share an
            // edge, and corner 3 closes back to corner 0.
            const double cx[4] = {0, sw - 1.0, sw - 1.0, 0}, cy[4] = {0, 0, sh - 1.0, sh - 1.0};
            for (int k = 0; k < 4; ++k) {
                qx[k] = s.c[0] * cx[k] + s.c[1] * cy[k] + s.c[2];
                qy[k] = s.c[3] * cx[k] + s.c[4] * cy[k] + s.c[5];
            }
            int blended = 0;
            for (int Y = 0; Y < dh; ++Y)
                for (int X = 0; X < dw; ++X) {
                    const float before = plain[size_t(Y) * dw + X], after = smooth[size_t(Y) * dw + X];
                    if (std::memcmp(&before, &after, 4) == 0) continue;
                    ++blended;
                    // Smoothing may touch only pixels that the plain run left as background;
                    // computed pixels keep their bits.
                    ASSERT_EQ(before, background) << deg << " border " << border << " wrote " << X << "," << Y;
                    // One blend with a computed neighbour, the weight being the
                    // distance from this pixel's centre to an edge of the outline
                    // along the row or the column.
                    bool matched = false;
                    const int nb[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
                    for (const auto& n : nb) {
                        const int NX = X + n[0], NY = Y + n[1];
                        if (NX < 0 || NX >= dw || NY < 0 || NY >= dh) continue;
                        const float inner = plain[size_t(NY) * dw + NX];
                        // A neighbour still at the background was not computed, so it cannot be
                        // the inner partner of a blend.
                        if (inner == background) continue;
                        for (int k = 0; k < 4 && !matched; ++k) {
                            const double ax = qx[k], ay = qy[k], bx = qx[(k + 1) & 3], by = qy[(k + 1) & 3];
                            double c, own, other;
                            // For a left or right neighbour, c is the column where the edge's line
                            // crosses this row; for one above or below, the row where it crosses
                            // this column. Edges that never cross are skipped, which also avoids
                            // dividing by zero.
                            if (n[0] != 0) {
                                if (by == ay) continue;
                                c = ax + (Y - ay) * (bx - ax) / (by - ay), own = X, other = NX;
                            } else {
                                if (bx == ax) continue;
                                c = ay + (X - ax) * (by - ay) / (bx - ax), own = Y, other = NY;
                            }
                            // The crossing must lie strictly between the two pixel centres.
                            if (!(c > std::min(own, other) && c < std::max(own, other))) continue;
                            const double wT = std::fabs(c - own);
                            // The farther the edge is from this pixel, the more background
                            // remains. With the pixel at column 11, its neighbour at 10 and the
                            // edge at 10.25, the background gets 0.75 and the neighbour 0.25.
                            const double expect = wT * background + (1 - wT) * inner;
                            matched = std::fabs(after - expect) <= 1e-5 * (std::fabs(expect) + 1);
                        }
                    }
                    ASSERT_TRUE(matched) << deg << " border " << border << " at " << X << "," << Y << ": " << after;
                }
            // Without a minimum count, a warp that smoothed nothing would pass every check above.
            EXPECT_GT(blended, 20) << deg << " border " << border;
        }
}

TEST_P(AffineWarpRun, EdgeSmoothingOnASteepEdgeAndOnAxisParallelOnes) {
    const Warp w(build());
    const float background = -2.0f;
    Source src(11, 12, 0x07);
    // A shear whose right edge runs down through row 5 at column 10.25.
    WarpSetup s{11, 12, 20, 14, {1, 0.05, 0, 0, 1, 0}, 0, 0, 0.5, 0x07, 0};
    PrimStatus st = 0;
    const std::vector<float> plain = RunWhole(w, s, src, background, st);
    s.smooth = 1;
    const std::vector<float> smooth = RunWhole(w, s, src, background, st);
    ASSERT_EQ(st, 0);
    // Row 5 in a destination 20 wide. The source's last column, 10, lands at 10 + 0.05 * 5 =
    // 10.25, so column 10 is inside and column 11 outside.
    const size_t in = 5 * 20 + 10, out = 5 * 20 + 11;
    ASSERT_NE(plain[in], background);
    EXPECT_EQ(plain[out], background);
    EXPECT_EQ(smooth[in], plain[in]);
    // Exact equality: the blend is formed in double and rounded to float once.
    EXPECT_EQ(smooth[out], float(0.75 * double(background) + 0.25 * double(plain[in])));
    // Rows where the edge meets a pixel centre (row 0: column 10) are left alone.
    EXPECT_EQ(smooth[11], background);

    // Two steep edges meeting at a vertex on a whole row reach the same
    // outside pixel there; it is blended once, at the closing vertex too.
    struct Corner {
        double c[6];
        int vx, vy;  // the vertex: source pixel centre (vx, vy)
    };
    // The vertices land at (17.3, 11) and (25.3, 15), the rightmost points of their outlines. The
    // second is source corner (0, 0), where the outline closes.
    const Corner corners[] = {{{1, -1, 12.3, 2, 2, 1}, 5, 0}, {{-1, -1, 25.3, 2, -2, 15}, 0, 0}};
    for (const Corner& k : corners) {
        Source csrc(6, 6, 0x07);
        WarpSetup t{6, 6, 40, 40, {}, 0, 0, 0.5, 0x07, 0};
        std::memcpy(t.c, k.c, sizeof t.c);
        const std::vector<float> a = RunWhole(w, t, csrc, background, st);
        t.smooth = 1;
        const std::vector<float> b = RunWhole(w, t, csrc, background, st);
        const double x = k.c[0] * k.vx + k.c[1] * k.vy + k.c[2];
        // These coefficients and coordinates are whole numbers, so the vertex row is exact and the
        // conversion drops nothing.
        const int y = int(k.c[3] * k.vx + k.c[4] * k.vy + k.c[5]);
        const size_t inner = size_t(y) * 40 + size_t(std::floor(x)), outer = inner + 1;
        ASSERT_NE(a[inner], background);
        ASSERT_EQ(a[outer], background);
        // With x = 17.3 the background keeps 0.7 and the inner pixel gets 0.3. Blending once for
        // each of the two edges would leave just 0.49 of the background.
        EXPECT_EQ(b[outer], float(double(background) * (std::ceil(x) - x) + double(a[inner]) * (x - std::floor(x))))
            << k.c[2];
    }

    // A half-pixel translation: every edge is axis-parallel, nothing blends.
    for (const int32_t border : {0x07, 240}) {
        // The left and right edges fall at columns 0.5 and 10.5, midway between pixel centres, yet
        // the smoothed result must match the plain one byte for byte.
        WarpSetup t{11, 12, 20, 14, {1, 0, 0.5, 0, 1, 0}, 0, 0, 0.5, border, 0};
        Source tsrc(11, 12, border);
        const std::vector<float> a = RunWhole(w, t, tsrc, background, st);
        t.smooth = 1;
        const std::vector<float> b = RunWhole(w, t, tsrc, background, st);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4)) << border;
    }
}

PRIM_INSTANTIATE_BUILDS(AffineWarpRun);

}  // namespace
