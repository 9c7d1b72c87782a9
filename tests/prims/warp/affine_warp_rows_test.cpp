// The row kernels of the SSE4 and AVX builds bit for bit against a scalar model of
// their formulas: the polynomial table, the floor, half-shift and interior
// position rules, the constant, clamped and interior fetches, the walking of
// the coordinates and each build's fused forms. Then the wide kernels of every
// build against the model of their per-pixel arithmetic, on rows more than
// 2^31 bytes apart.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "prims/warp/prim_warp.h"
#include "tests/prims/warp/affine_warp_test_support.h"
#include "tests/support/prim_build_test.h"

namespace {

struct RowKernels {
    decltype(&primAffineWarpCubicPolyCoeffs_avx) coeffs;
    decltype(&primAffineWarpCubicPolyCoeffsDup_avx) dup;
    decltype(&primAffineWarpCubicRowConst_avx) rowConst;
    decltype(&primAffineWarpCubicRowClamp_avx) rowClamp;
    decltype(&primAffineWarpCubicRowInterior_avx) rowInterior;
};

RowKernels Members(int build) {
    switch (build) {
        case 1:
            return {primAffineWarpCubicPolyCoeffs_sse4, primAffineWarpCubicPolyCoeffsDup_sse4,
                    primAffineWarpCubicRowConst_sse4, primAffineWarpCubicRowClamp_sse4,
                    primAffineWarpCubicRowInterior_sse4};
        case 2:
            return {primAffineWarpCubicPolyCoeffs_avx, primAffineWarpCubicPolyCoeffsDup_avx,
                    primAffineWarpCubicRowConst_avx, primAffineWarpCubicRowClamp_avx,
                    primAffineWarpCubicRowInterior_avx};
        case 3:
            return {primAffineWarpCubicPolyCoeffs_avx2, primAffineWarpCubicPolyCoeffsDup_avx2,
                    primAffineWarpCubicRowConst_avx2, primAffineWarpCubicRowClamp_avx2,
                    primAffineWarpCubicRowInterior_avx2};
        default:
            return {primAffineWarpCubicPolyCoeffs_avx512, primAffineWarpCubicPolyCoeffsDup_avx512,
                    primAffineWarpCubicRowConst_avx512, primAffineWarpCubicRowClamp_avx512,
                    primAffineWarpCubicRowInterior_avx512};
    }
}

enum Rule { kConst, kClamp, kInterior };

// The scalar model of one build (fused: the AVX2 and AVX-512 forms).
struct Model {
    bool fused;
    float T[4][4];
    Model(bool f, double B, double C) : fused(f) {
        auto fma = [&](double a, double b, double c) { return fused ? std::fma(a, b, c) : a * b + c; };
        const double bc = fma(B, 0.5, C);
        const double m1 = fma(B, -1.0 / 6, -C), z = fma(B, -1.5, 2) - C;
        const double p1 = fused ? -std::fma(B, 2.5, C) - (C - 3) : 3 - ((B * 2.5 + C) + C);
        const double rows[4][4] = {{m1, z, 0, 0},
                                   {C + bc, ((B - 3) + B) + C, p1, -C},
                                   {-bc, 0, bc, 0},
                                   {B * (1.0 / 6), fma(B, -1.0 / 3, 1), B * (1.0 / 6), 0}};
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) T[r][k] = float(rows[r][k]);
        T[0][2] = -T[0][1];
        T[0][3] = -T[0][0];
    }
    void Weights(Rule rule, float t, float w[4]) const {
        const float t2 = t * t, t3 = t * t2;
        for (int k = 0; k < 4; ++k) {
            if (!fused)
                w[k] = t3 * T[0][k] + ((t * T[2][k] + T[3][k]) + t2 * T[1][k]);
            else if (rule == kInterior)
                w[k] = std::fma(std::fma(std::fma(T[0][k], t, T[1][k]), t, T[2][k]), t, T[3][k]);
            else
                w[k] = std::fma(t3, T[0][k], std::fma(t2, T[1][k], std::fma(t, T[2][k], T[3][k])));
        }
    }
    static int32_t Position(Rule rule, double c, int32_t lo, int32_t hi, float& t) {
        int32_t p;
        if (rule == kConst) {
            p = int32_t(std::floor(c));
        } else if (rule == kClamp) {
            p = int32_t(std::nearbyint(c - 0.5));
        } else {
            p = int32_t(c);
            p = std::min(std::max(p, lo + 1), hi - 2);
        }
        t = float(c - p);
        return p;
    }
    // v(r, c) with the rule's fetch.
    float Sample(Rule rule, const std::function<float(int, int)>& at, const int32_t* lo, const int32_t* hi, double y,
                 double x, float border) const {
        float ty, tx, wy[4], wx[4];
        const int32_t py = Position(rule, y, lo[0], hi[0], ty), px = Position(rule, x, lo[1], hi[1], tx);
        Weights(rule, ty, wy);
        Weights(rule, tx, wx);
        float s[4];
        for (int k = 0; k < 4; ++k) {
            float r[4];
            for (int j = 0; j < 4; ++j) {
                int rr = py - 1 + j, cc = px - 1 + k;
                const bool out = rr < lo[0] || rr > hi[0] || cc < lo[1] || cc > hi[1];
                if (rule == kConst && out) {
                    r[j] = border;
                    continue;
                }
                rr = std::min(std::max(rr, lo[0]), hi[0]);
                cc = std::min(std::max(cc, lo[1]), hi[1]);
                r[j] = at(rr, cc);
            }
            if (!fused)
                s[k] = (wy[0] * r[0] + wy[1] * r[1]) + (wy[2] * r[2] + wy[3] * r[3]);
            else if (rule == kConst)
                s[k] = std::fma(wy[0], r[0], wy[1] * r[1]) + std::fma(wy[3], r[3], wy[2] * r[2]);
            else if (rule == kClamp)
                s[k] = std::fma(wy[0], r[0], std::fma(wy[2], r[2], std::fma(wy[3], r[3], wy[1] * r[1])));
            else
                s[k] = std::fma(wy[0], r[0], std::fma(wy[1], r[1], std::fma(wy[2], r[2], wy[3] * r[3])));
        }
        float p[4];
        for (int k = 0; k < 4; ++k) p[k] = wx[k] * s[k];
        return (p[0] + p[1]) + (p[2] + p[3]);
    }
};

class AffineWarpRows : public PrimBuildTest {};

TEST_P(AffineWarpRows, RowKernelsMatchTheirScalarModel) {
    if (build() < 1) GTEST_SKIP() << "the SSSE3 build has no row kernels of this kind";
    const RowKernels k = Members(build());
    const bool fused = build() >= 3;
    // A 14 × 11 source with one readable pixel beyond each side.
    const int W = 14, H = 11, stride = W + 2;
    std::vector<float> data(size_t(stride) * (H + 2));
    for (size_t i = 0; i < data.size(); ++i) data[i] = float(std::sin(0.7 * double(i)) * 3 + 0.01 * double(i % 7));
    const float* origin = data.data() + stride + 1;
    const int64_t step = stride * 4;
    auto at = [&](int r, int c) { return origin[r * stride + c]; };
    const float border = -0.625f;
    const double bc[][2] = {{0, 0.5}, {1, 0}, {0.5, 0.3}, {1.0 / 3, 1.0 / 3}};
    std::mt19937 rng(40);
    std::uniform_real_distribution<double> pos(-5, 17), slope(-1.3, 1.3);
    for (const auto& p : bc) {
        const Model model(fused, p[0], p[1]);
        PrimCubicPolyTable table;
        PrimCubicPolyTableDup dup;
        k.coeffs(&table, p[0], p[1]);
        k.dup(&table, &dup);
        ASSERT_EQ(0, std::memcmp(table.c, model.T, sizeof model.T)) << p[0] << " " << p[1];
        for (int r = 0; r < 4; ++r) {
            ASSERT_EQ(0, std::memcmp(dup.c[r], model.T[r], 16));
            ASSERT_EQ(0, std::memcmp(dup.c[r] + 4, model.T[r], 16));
        }
        for (int trial = 0; trial < 300; ++trial) {
            const Rule rule = Rule(trial % 3);
            // Boxes: the source, or the source with its ring in memory.
            const bool ring = trial % 2;
            const int32_t lo[2] = {ring ? -1 : 0, ring ? -1 : 0}, hi[2] = {H - 1 + ring, W - 1 + ring};
            double P[2] = {pos(rng), pos(rng)}, D[2] = {slope(rng), slope(rng)};
            if (trial % 7 == 0) P[0] = std::round(P[0]), P[1] = std::round(P[1]), D[0] = 0, D[1] = 1;  // integral
            if (trial % 11 == 0) P[1] = -40;  // far left of the box
            const double M[2] = {2 * D[0], 2 * D[1]};
            const int32_t first = 3 + trial % 4, last = first - 1 + (trial / 3) % 10;  // 0 to 9 columns
            std::vector<float> row(32, 99.0f);
            int32_t n;
            if (rule == kConst)
                n = k.rowConst(origin, step, first, last, row.data(), &table, lo, hi, P, D, &border);
            else if (rule == kClamp)
                n = k.rowClamp(origin, step, first, last, row.data(), &table, lo, hi, P, D);
            else
                n = k.rowInterior(first, last, step, row.data(), &dup, lo, hi, int32_t(step), origin, P, D, M);
            ASSERT_EQ(n, std::max(0, last - first + 1));
            // The walking of each kernel.
            std::vector<double> ys, xs;
            auto start = [&](int i, int a) {
                return fused ? std::fma(double(i), D[a], P[a]) : P[a] + double(i) * D[a];
            };
            if (rule != kInterior) {
                double y = start(first, 0), x = start(first, 1);
                for (int i = first; i <= last; ++i, y += D[0], x += D[1]) ys.push_back(y), xs.push_back(x);
            } else if (build() == 1) {
                // Pairs: the second column is the first plus D; pairs advance by M.
                double y = start(first, 0), x = start(first, 1);
                int left = last - first + 1;
                for (; left >= 2; left -= 2, y += M[0], x += M[1])
                    ys.push_back(y), xs.push_back(x), ys.push_back(y + D[0]), xs.push_back(x + D[1]);
                if (left) ys.push_back(y), xs.push_back(x);
            } else {
                double y[4] = {start(first, 0), start(first + 1, 0)}, x[4] = {start(first, 1), start(first + 1, 1)};
                y[2] = y[0] + M[0], y[3] = y[1] + M[0], x[2] = x[0] + M[1], x[3] = x[1] + M[1];
                int left = last - first + 1;
                for (; left >= 4; left -= 4)
                    for (int l = 0; l < 4; ++l)
                        ys.push_back(y[l]), xs.push_back(x[l]), y[l] += 2 * M[0], x[l] += 2 * M[1];
                for (int l = 0; l < left; ++l) ys.push_back(y[l]), xs.push_back(x[l]);
            }
            for (int i = 0; i < 32; ++i) {
                if (i < first || i > last) {
                    ASSERT_EQ(row[size_t(i)], 99.0f) << "column " << i << " written";
                    continue;
                }
                const float want = model.Sample(rule, at, lo, hi, ys[size_t(i - first)], xs[size_t(i - first)], border);
                ASSERT_EQ(0, std::memcmp(&want, &row[size_t(i)], 4))
                    << "rule " << rule << " trial " << trial << " column " << i << ": " << row[size_t(i)] << " vs "
                    << want;
            }
            // B = 0 on integral coordinates inside the box reproduces the pixel.
            if (p[0] == 0 && trial % 7 == 0 && rule != kInterior)
                for (int i = first; i <= last; ++i) {
                    const int y = int(ys[size_t(i - first)]), x = int(xs[size_t(i - first)]);
                    if (y > lo[0] + 1 && y < hi[0] - 1 && x > lo[1] + 1 && x < hi[1] - 1) {
                        ASSERT_EQ(row[size_t(i)], at(y, x));
                    }
                }
        }
    }
}

PRIM_INSTANTIATE_BUILDS(AffineWarpRows);

// ---- the wide members ---------------------------------------------------------

struct WideKernels {
    decltype(&primAffineWarpCubicAxisTaps_ssse3) axisTaps;
    decltype(&primAffineWarpCubicInMemWide_ssse3) inMem;
    decltype(&primAffineWarpCubicReplicateWide_ssse3) replicate;
    decltype(&primAffineWarpCubicConstWide_ssse3) constant;
    decltype(&primAffineWarpCubicInsideOnlyWide_ssse3) insideOnly;
};

#define WIDE_MEMBERS(sfx)                                                                                              \
    WideKernels {                                                                                                      \
        primAffineWarpCubicAxisTaps_##sfx, primAffineWarpCubicInMemWide_##sfx, primAffineWarpCubicReplicateWide_##sfx, \
            primAffineWarpCubicConstWide_##sfx, primAffineWarpCubicInsideOnlyWide_##sfx                                \
    }
const WideKernels kWide[5] = {WIDE_MEMBERS(ssse3), WIDE_MEMBERS(sse4), WIDE_MEMBERS(avx), WIDE_MEMBERS(avx2),
                              WIDE_MEMBERS(avx512)};
#undef WIDE_MEMBERS

// The per-pixel arithmetic of the wide members in one build: nine float
// constants, flushed small phases, and the sums' orders (fused from AVX2 on;
// direct pixels' tap rows natural in SSSE3, pairwise elsewhere).
struct RecipeL {
    bool fused, pairwise;
    float a1, a2, a3, a4, a5, a6, a7, a8, a9;
    RecipeL(int build, double B, double C) : fused(build >= 3), pairwise(build >= 1) {
        auto fma = [&](double a, double b, double c) { return fused ? std::fma(a, b, c) : a * b + c; };
        a1 = float(B / 6);
        a2 = float(fma(B, 0.5, C));
        a3 = float(C + fma(B, 0.5, C));
        a4 = float(fma(B, -1.0 / 6, -C));
        a5 = float(fma(B, -1.0 / 3, 1));
        a6 = float(((B - 3) + B) + C);
        a7 = float(fma(B, -1.5, 2) - C);
        a8 = float(fused ? std::fma(B, 2.5, C) + (C - 3) : ((2.5 * B - 3) + C) + C);
        a9 = float(C);
    }
    void Weights(float t, float w[4]) const {
        if (std::fabs(t) <= 1e-16f || std::isnan(t)) t = 0;
        const float t2 = std::fabs(t) > 1e-8f ? t * t : 0, t3 = std::fabs(t) > 4.6416e-6f ? t * t * t : 0;
        if (fused) {
            w[0] = std::fma(a4, t3, std::fma(a3, t2, std::fma(-t, a2, a1)));
            w[1] = std::fma(a7, t3, std::fma(a6, t2, a5));
            w[2] = std::fma(-a7, t3, std::fma(-a8, t2, std::fma(t, a2, a1)));
            w[3] = std::fma(-a9, t2, -(a4 * t3));
        } else {
            w[0] = ((a1 - t * a2) + a3 * t2) + a4 * t3;
            w[1] = (a6 * t2 + a5) + a7 * t3;
            w[2] = ((t * a2 + a1) - a8 * t2) - a7 * t3;
            w[3] = -(a4 * t3) - a9 * t2;
        }
    }
    enum Order { kNatural, kCentre, kPairs };
    float Sum(Order o, const float v[4], const float w[4]) const {
        if (fused) return std::fma(w[1], v[1], w[2] * v[2]) + std::fma(w[0], v[0], w[3] * v[3]);
        const float x[4] = {v[0] * w[0], v[1] * w[1], v[2] * w[2], v[3] * w[3]};
        if (o == kNatural) return ((x[0] + x[1]) + x[2]) + x[3];
        if (o == kCentre) return ((x[1] + x[2]) + x[0]) + x[3];
        return (x[0] + x[1]) + (x[2] + x[3]);
    }
    float Rows(Order o, const float h[4], const float w[4]) const {
        if (fused) return std::fma(w[3], h[3], std::fma(w[1], h[1], std::fma(w[0], h[0], w[2] * h[2])));
        return Sum(o, h, w);
    }
};

enum WideKind { kWideInMem, kWideReplicate, kWideConst, kWideInsideOnly };

// The readable box of a border code: lowest and highest column and row.
struct WideBox {
    int32_t x0, x1, y0, y1;
};

// One pixel of the model. Guarded pixels take n = floor(s) (s held within
// ±2^30) and mark (constant) or clamp each tap; direct pixels clamp n into
// [x0 + 1, x1 - 2] first. mag receives Σ|w·v|.
float WidePixel(const RecipeL& m, WideKind kind, bool direct, const std::function<float(int, int)>& at,
                const WideBox& b, double sx, double sy, float border, double& mag) {
    auto hold = [](double s) { return std::min(std::max(s, -1073741824.0), 1073741824.0); };
    if (!direct) sx = hold(sx), sy = hold(sy);
    int32_t nx = int32_t(std::floor(sx)), ny = int32_t(std::floor(sy));
    if (direct) {
        nx = std::max(std::min(nx, b.x1 - 2), b.x0 + 1);
        ny = std::max(std::min(ny, b.y1 - 2), b.y0 + 1);
    }
    float wx[4], wy[4], h[4];
    m.Weights(float(sx - nx), wx);
    m.Weights(float(sy - ny), wy);
    const RecipeL::Order o = direct               ? (m.pairwise ? RecipeL::kPairs : RecipeL::kNatural)
                             : kind == kWideConst ? RecipeL::kNatural
                                                  : RecipeL::kCentre;
    mag = 0;
    for (int j = 0; j < 4; ++j) {
        float v[4];
        for (int i = 0; i < 4; ++i) {
            int32_t c = nx - 1 + i, r = ny - 1 + j;
            if (kind == kWideConst && !direct && (c < 0 || c > b.x1 || r < 0 || r > b.y1)) {
                v[i] = border;
            } else {
                v[i] = at(std::min(std::max(r, b.y0), b.y1), std::min(std::max(c, b.x0), b.x1));
            }
            mag += std::fabs(double(v[i]) * wx[i] * wy[j]);
        }
        h[j] = m.Sum(o, v, wx);
    }
    const RecipeL::Order rows = kind == kWideConst && !direct ? RecipeL::kNatural : RecipeL::kCentre;
    return m.Rows(rows, h, wy);
}

// Rows of floats more than 2^31 bytes apart in one sparse mapping: only the
// pages that hold columns colFirst..colLast of rows rowFirst..rowLast are
// accessible, filled with `fill`; any other access faults.
class SparseRows {
public:
    SparseRows(int64_t step, int32_t rowFirst, int32_t rowLast, int32_t colFirst, int32_t colLast, float fill)
        : mStep(step) {
        const int64_t page = sysconf(_SC_PAGESIZE);
        const int64_t span = std::abs(step) * (rowLast - rowFirst) + 4 * int64_t(colLast - colFirst + 1);
        mBytes = size_t((span + 64 + page - 1) / page * page + 2 * page);
        mMap = mmap(nullptr, mBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mMap == MAP_FAILED) return;
        const int32_t lowRow = step > 0 ? rowFirst : rowLast;
        mOrigin = reinterpret_cast<uintptr_t>(mMap) + uintptr_t(page + 64) - uintptr_t(int64_t(lowRow) * step) -
                  uintptr_t(4 * int64_t(colFirst));
        for (int32_t r = rowFirst; r <= rowLast; ++r) {
            const uintptr_t a = Address(r, colFirst), e = Address(r, colLast) + 4;
            const uintptr_t p0 = a / uintptr_t(page) * uintptr_t(page);
            const uintptr_t p1 = (e + uintptr_t(page) - 1) / uintptr_t(page) * uintptr_t(page);
            if (mprotect(reinterpret_cast<void*>(p0), p1 - p0, PROT_READ | PROT_WRITE) != 0) {
                munmap(mMap, mBytes);
                mMap = MAP_FAILED;
                return;
            }
            std::fill(reinterpret_cast<float*>(p0), reinterpret_cast<float*>(p1), fill);
        }
    }
    ~SparseRows() {
        if (mMap != MAP_FAILED) munmap(mMap, mBytes);
    }
    SparseRows(const SparseRows&) = delete;
    SparseRows& operator=(const SparseRows&) = delete;
    bool ok() const { return mMap != MAP_FAILED; }
    uintptr_t Address(int64_t r, int64_t c) const { return mOrigin + uintptr_t(r * mStep) + uintptr_t(4 * c); }
    float& at(int64_t r, int64_t c) const { return *reinterpret_cast<float*>(Address(r, c)); }
    // Column 0 of row r, which may lie outside the accessible pages.
    float* row(int64_t r) const { return reinterpret_cast<float*>(Address(r, 0)); }

private:
    void* mMap = MAP_FAILED;
    size_t mBytes = 0;
    uintptr_t mOrigin = 0;
    int64_t mStep;
};

class AffineWarpWide : public PrimBuildTest {};

TEST_P(AffineWarpWide, AxisTapsFloorMarkAndPhase) {
    const WideKernels k = kWide[build()];
    const int32_t kOut = 0x7fffffff;
    struct Case {
        double coord;
        int32_t limit;
        int32_t taps[4];
        float phase;
    };
    const Case cases[] = {
        {5.0, 9, {4, 5, 6, 7}, 0.0f},           // integral: itself with phase 0
        {7.0, 9, {6, 7, 8, 9}, 0.0f},           // odd integral too; tap 9 = limit is valid
        {4.5, 9, {3, 4, 5, 6}, 0.5f},           // the floor
        {8.25, 9, {7, 8, 9, kOut}, 0.25f},      // one beyond the limit
        {-0.25, 9, {kOut, kOut, 0, 1}, 0.75f},  // below 0: floor -1
        {0.0, 9, {kOut, 0, 1, 2}, 0.0f},
        {-1e-20, 9, {kOut, 0, 1, 2}, -1e-20f},  // minus one half rounds to -0.5, which gives 0
        {-5e9, 9, {kOut, kOut, kOut, kOut}, 0.0f},
    };
    for (const Case& c : cases) {
        int32_t taps[4] = {1, 1, 1, 1};
        const float phase = k.axisTaps(c.limit, taps, c.coord);
        EXPECT_EQ(phase, c.phase) << c.coord;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(taps[i], c.taps[i]) << c.coord << " tap " << i;
    }
}

// Each wide member called directly on rows more than 2^31 bytes apart, with
// the spans of a spec as the run would pass them: bit for bit the build's
// model, only the span pixels written, no read outside the box; and within
// the pixel bound of the same build's run on a compact copy.
TEST_P(AffineWarpWide, WideStepsMatchTheModelAndTheCompactRun) {
    const WideKernels k = kWide[build()];
    const AffineWarpEntries w(build());
    const float kNaN = std::numeric_limits<float>::quiet_NaN(), kMarker = -12345.0f, border = 0.75f;
    const int64_t kWideStep = 0x80000404;  // beyond 2^31 and not a page multiple
    const int32_t sw = 12, sh = 9, dw = 20, dh = 16, margin = 3;
    const double r = 30 * M_PI / 180;
    struct Transform {
        const char* name;
        double c[6];
    };
    const Transform transforms[] = {
        {"rotation 30", {std::cos(r), -std::sin(r), 7, std::sin(r), std::cos(r), -2.5}},
        {"scale 0.7 mirrored", {-0.7, 0, 12.25, 0, 0.7, 1.5}},
        {"scale 2", {2, 0, -2, 0, 2, -1}},
    };
    struct Steps {
        int64_t src, dst;
    };
    const Steps steps[] = {{kWideStep, kWideStep}, {-kWideStep, kWideStep}, {4 * 64, -kWideStep}};
    struct Window {
        int32_t x, y, w, h;
    };
    const Window windows[] = {{0, 0, dw, dh}, {3, 2, 9, 11}};
    const double bc[][2] = {{0, 0.5}, {0.5, 0.3}, {1.0 / 3, 1.0 / 3}};
    const int32_t borders[] = {240, 0xF7, 0x01, 0x11, 0x06, 0x16, 0x07, 0x77};
    int caseNo = 0;
    for (const Transform& t : transforms)
        for (int32_t bt : borders) {
            const Steps st = steps[caseNo % 3];
            const Window win = windows[caseNo % 2];
            const double* p = bc[caseNo % 3];
            ++caseNo;
            SCOPED_TRACE(testing::Message()
                         << t.name << " border 0x" << std::hex << bt << std::dec << " B " << p[0] << " C " << p[1]
                         << " steps " << st.src << " " << st.dst << " window " << win.x << "," << win.y);
            const bool inMem = (bt & 0xF0) == 0xF0;
            const WideKind kind = inMem            ? kWideInMem
                                  : (bt & 15) == 1 ? kWideReplicate
                                  : (bt & 15) == 6 ? kWideConst
                                                   : kWideInsideOnly;
            // Spec.
            int32_t specSize = 0, initSize = 0;
            ASSERT_EQ(w.getSize({sw, sh}, {dw, dh}, 13, t.c, 6, 0, bt, &specSize, &initSize), kPrimOk);
            std::vector<uint64_t> specBlock(size_t(specSize) / 8 + 1);
            std::vector<uint8_t> initBuffer(size_t(initSize) + 1);
            auto* spec = reinterpret_cast<PrimAffineWarpSpec*>(specBlock.data());
            const double values[4] = {border, 0, 0, 0};
            ASSERT_EQ(w.init({sw, sh}, {dw, dh}, 13, t.c, 0, 1, p[0], p[1], bt, values, 0, spec, initBuffer.data()),
                      kPrimOk);
            // The readable box, and the source both sparse and compact, NaN outside the box.
            WideBox box{inMem || (kind == kWideInsideOnly && (bt & 0x40)) ? -1 : 0, sw - 1 + (bt & 0x80 ? 1 : 0),
                        inMem || (kind == kWideInsideOnly && (bt & 0x10)) ? -1 : 0, sh - 1 + (bt & 0x20 ? 1 : 0)};
            auto value = [](int r, int c) {
                return float(std::sin(0.37 * c + 0.11 * r * r) + 0.1 * ((c + 3 * r) % 5));
            };
            SparseRows src(st.src, -margin, sh - 1 + margin, -margin, sw - 1 + margin, kNaN);
            SparseRows dst(st.dst, 0, dh - 1, -margin, dw - 1 + margin, kMarker);
            if (!src.ok() || !dst.ok()) GTEST_SKIP() << "no room for a sparse mapping";
            const int32_t stride = sw + 2 * margin;
            std::vector<float> compact(size_t(stride) * (sh + 2 * margin), kNaN);
            const float* compactOrigin = compact.data() + margin * stride + margin;
            for (int y = box.y0; y <= box.y1; ++y)
                for (int x = box.x0; x <= box.x1; ++x)
                    src.at(y, x) = compact[size_t(y + margin) * stride + x + margin] = value(y, x);
            // The arguments the run forms for its window.
            const int32_t xl = win.x + win.w - 1, yl = win.y + win.h - 1;
            int32_t iFirst = std::max(spec->innerRowFirst, win.y), iLast = std::min(spec->innerRowLast, yl);
            const PrimAffineWarpRowSpan* inner =
                spec->innerSpans ? spec->innerSpans + (iFirst - spec->innerRowFirst) : nullptr;
            if (iFirst > iLast) iFirst = win.y, iLast = win.y - 1;
            int32_t oFirst = std::max(spec->outerRowFirst, win.y), oLast = std::min(spec->outerRowLast, yl);
            const PrimAffineWarpRowSpan* outer =
                spec->outerSpans ? spec->outerSpans + (oFirst - spec->outerRowFirst) : nullptr;
            if (oFirst > oLast) oFirst = yl, oLast = win.y - 1;
            const int32_t rowFirst = kind == kWideInMem ? iFirst : kind == kWideReplicate ? win.y : oFirst;
            const int32_t rowLast = kind == kWideInMem ? iLast : kind == kWideReplicate ? yl : oLast;
            const double* d = spec->dstToSrc;
            PrimStatus got;
            if (kind == kWideInMem)
                got = k.inMem(src.row(0), st.src, dst.row(rowFirst), st.dst, win.x, xl, p[0], p[1], iFirst, iLast,
                              inner, d, sw, sh);
            else if (kind == kWideReplicate)
                got = k.replicate(src.row(0), st.src, dst.row(rowFirst), st.dst, win.x, xl, p[0], p[1], win.y, yl,
                                  iFirst, iLast, inner, d, box.x1, box.y1);
            else if (kind == kWideConst)
                got = k.constant(src.row(0), st.src, dst.row(rowFirst), st.dst, win.x, xl, p[0], p[1], oFirst, oLast,
                                 outer, iFirst, iLast, inner, d, box.x1, box.y1, &border);
            else
                got = k.insideOnly(src.row(0), st.src, dst.row(rowFirst), st.dst, win.x, xl, p[0], p[1], oFirst, oLast,
                                   outer, iFirst, iLast, inner, d, box.x0, box.x1, box.y0, box.y1);
            // The model: each row's written columns, split at its inner span;
            // coordinates run through the row.
            const RecipeL m(build(), p[0], p[1]);
            auto at = [&](int rr, int cc) { return compactOrigin[rr * stride + cc]; };
            std::vector<float> want(size_t(dw) * dh, kMarker);
            std::vector<double> mags(size_t(dw) * dh, 0);
            int64_t written = 0;
            for (int32_t y = rowFirst; y <= rowLast; ++y) {
                const double rx = m.fused ? std::fma(d[1], y, d[2]) : d[1] * y + d[2];
                const double ry = m.fused ? std::fma(d[4], y, d[5]) : d[4] * y + d[5];
                int32_t first = win.x, last = xl;
                if (kind == kWideConst || kind == kWideInsideOnly) {
                    first = std::max(first, outer[y - oFirst].colFirst);
                    last = std::min(last, outer[y - oFirst].colLast);
                }
                int32_t inF = last + 1, inL = last;
                if (y >= iFirst && y <= iLast) {
                    const PrimAffineWarpRowSpan s = inner[y - iFirst];
                    inL = std::min(s.colLast, last);
                    inF = s.colFirst > inL ? last + 1 : std::max(s.colFirst, first);
                }
                if (kind == kWideInMem) first = inF, last = inL;
                if (first > last) continue;
                written += last - first + 1;
                double sx = m.fused ? std::fma(first, d[0], rx) : first * d[0] + rx;
                double sy = m.fused ? std::fma(first, d[3], ry) : first * d[3] + ry;
                for (int32_t x = first; x <= last; ++x, sx += d[0], sy += d[3]) {
                    const bool direct = x >= inF && x <= inL;
                    const size_t i = size_t(y) * dw + x;
                    want[i] = WidePixel(m, kind, direct, at, box, sx, sy, border, mags[i]);
                }
            }
            const bool mayBeEmpty = kind == kWideInMem || kind == kWideInsideOnly;
            EXPECT_EQ(got, mayBeEmpty && written == 0 ? kPrimWarnNoOverlap : kPrimOk);
            // The same build's run of 32-bit steps on the compact copy.
            std::vector<float> run(size_t(dw) * dh, kMarker);
            int32_t bufSize = 0;
            ASSERT_GE(w.bufferSize(spec, {win.w, win.h}, &bufSize), 0);
            std::vector<uint8_t> buffer(size_t(bufSize) + 1);
            ASSERT_GE(w.run(compactOrigin, stride * 4, run.data() + win.y * dw + win.x, dw * 4, {win.x, win.y},
                            {win.w, win.h}, spec, buffer.data()),
                      0);
            for (int y = 0; y < dh; ++y)
                for (int x = -margin; x < dw + margin; ++x) {
                    const float g = dst.at(y, x);
                    if (x < 0 || x >= dw) {
                        ASSERT_EQ(g, kMarker) << "margin " << x << "," << y;
                        continue;
                    }
                    const size_t i = size_t(y) * dw + x;
                    ASSERT_EQ(0, std::memcmp(&g, &want[i], 4)) << x << "," << y << ": " << g << " vs " << want[i];
                    if (want[i] == kMarker) {
                        // Unwritten here; the run wrote nothing there either but its constant fill.
                        const bool inWin = x >= win.x && x <= xl && y >= win.y && y <= yl;
                        ASSERT_EQ(run[i], kind == kWideConst && inWin ? border : kMarker) << x << "," << y;
                        continue;
                    }
                    ASSERT_FALSE(std::isnan(g)) << x << "," << y;
                    ASSERT_NEAR(g, run[i], mags[i] * std::ldexp(1.0, -17) + std::ldexp(1.0, -20)) << x << "," << y;
                }
        }
}

// Tiny phases through a wide member: one source pixel of 1 among zeros, at
// tap +1 or +2 of the column axis, gives that tap's weight for B = 0,
// C = 0.5 (the row phase is 0): w(+1) = 0.5·t with t kept, w(+2) =
// 0.5·t³ - 0.5·t² with t² and t³ each kept only above its limit.
TEST_P(AffineWarpWide, TinyPhasesAreFlushedByTheirLimits) {
    const WideKernels k = kWide[build()];
    struct Case {
        double phase;
        int tap;  // +1 or +2
        bool keepT2, keepT3;
    };
    const Case cases[] = {
        {1e-17, 1, false, false},                           // t itself counts as 0
        {2e-16, 1, false, false},                           // t kept
        {2e-16, 2, false, false}, {5e-9, 2, false, false},  // t² dropped
        {2e-8, 2, true, false},   {2e-6, 2, true, false},   // t² kept, t³ dropped
        {1e-5, 2, true, true},
    };
    const int32_t W = 6, H = 6, stride = W + 2;
    for (const Case& c : cases) {
        std::vector<float> src(size_t(stride) * (H + 2), 0.0f);
        const float* origin = src.data() + stride + 1;
        src[size_t(stride) + 1 + size_t(c.tap)] = 1.0f;  // row 0, column c.tap
        const double d[6] = {1, 0, c.phase, 0, 1, 0};
        const PrimAffineWarpRowSpan span{0, 0};
        float out = 99.0f;
        ASSERT_EQ(k.inMem(origin, stride * 4, &out, 4, 0, 0, 0.0, 0.5, 0, 0, &span, d, W, H), kPrimOk);
        const float t = float(c.phase), t2 = c.keepT2 ? t * t : 0.0f, t3 = c.keepT3 ? t * t * t : 0.0f;
        float want;
        if (c.tap == 1)
            want = c.phase > 1e-16 ? 0.5f * t : 0.0f;
        else
            want = 0.5f * t3 - 0.5f * t2;
        EXPECT_EQ(out, want) << c.phase << " tap +" << c.tap;
    }
}

PRIM_INSTANTIATE_BUILDS(AffineWarpWide);

}  // namespace
