// The row kernels of the SSE4 and AVX builds bit for bit against a scalar model of
// their formulas: the polynomial table, the floor, half-shift and interior
// position rules, the constant, clamped and interior fetches, the walking of
// the coordinates and each build's fused forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "prims/warp/prim_warp.h"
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

}  // namespace
