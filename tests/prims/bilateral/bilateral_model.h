// Scalar models of the bilateral filter: each build's exponentials step by
// step, each kernel's weights and sums in the order the build fixes (fused
// multiply-adds written out with std::fma), a double-precision filter over
// the same tables, and the bordered image a run must filter.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "prims/prims.h"

namespace bilateral_model {

// Copies the bytes instead of casting the pointer, because reading a float through an integer
// pointer is undefined behaviour. FromBits is the inverse.
inline uint32_t Bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}
inline float FromBits(uint32_t b) {
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}

// Relies on the kPrimTarget values rising with the instruction set: AVX2 and whatever is numbered
// above it fuse, and lower builds round the product and the sum separately.
inline bool Fused(int build) { return build >= kPrimTargetAvx2; }
// a x b + c, rounded once when fused.
inline float Ma(bool fused, float a, float b, float c) { return fused ? std::fma(a, b, c) : a * b + c; }

// ---- Exponentials -------------------------------------------------------

inline float Pow2(int n) { return FromBits(uint32_t(n + 127) << 23); }

// Splits x into n ln 2 + f with n an integer, takes exp(f) from a degree-5 polynomial and scales
// it by 2^n. The status is 0 for an ordinary result, 3 for overflow and 4 for a result that is
// zero or may be denormal; it is written only when the caller passes a pointer.
inline float ExpLane(float x, bool fused, int* status = nullptr) {
    int st = 0;
    float out;
    const uint32_t b = Bits(x);
    // All exponent bits set means an infinity or a NaN. Minus infinity gives 0, while x * x keeps
    // plus infinity and passes a NaN on. The status stays 0 for all of them.
    if ((b & 0x7f800000u) == 0x7f800000u) {
        out = b == 0xff800000u ? 0.0f : x * x;
    } else if (x > FromBits(0x42b17217)) {
        // The bound is about 88.72, or 128 ln 2, past which the result exceeds the largest float.
        out = INFINITY;
        st = 3;
    } else if (x < FromBits(0xc2cff1b4)) {
        // The bound is about -103.97, or -150 ln 2, below which the result is under half the
        // smallest denormal.
        out = 0.0f;
        st = 4;
    } else {
        const float t = x * FromBits(0x3fb8aa3b);
        // Adding 1.5 x 2^23 leaves no fraction bits, so t is rounded to an integer that sits in
        // the low bits of s. For x = 1, t is 1.4427, s is 12582913, n and k are 1, and f is about
        // 0.3069.
        const float s = t + 12582912.0f;
        const int n = int16_t(Bits(s) & 0xffff);
        const float k = s - 12582912.0f;
        // ln 2 is taken off in two parts. The first has few enough significant bits that k times
        // it is exact, and the second restores the rest. These steps are not fused in any build,
        // unlike those of ExpVec.
        const float f = (x - k * FromBits(0x3f317200)) - k * FromBits(0x35bfbe8e);
        float p = Ma(fused, f, FromBits(0x3c0950ef), FromBits(0x3d2bb1b6));
        p = Ma(fused, f, p, FromBits(0x3e2aa9c6));
        p = Ma(fused, f, p, FromBits(0x3efffe85));
        p = Ma(fused, f, p, FromBits(0x3f800001));
        p = Ma(fused, f, p, FromBits(0x3f800001));
        // From about -87.34, or -126 ln 2, upwards the result is a normal float.
        if (x >= FromBits(0xc2aeac4f)) {
            // n reaches 128 near the top, as for x = 88.7, and 2^128 has no float: its exponent
            // field would be 255, which is infinity. Scaling by 2^127 and then by 2 gets there.
            out = n + 127 <= 254 ? p * Pow2(n) : (p * Pow2(127)) * 2.0f;
        } else {
            // Here 2^n itself may be too small for Pow2, whose exponent field must stay positive.
            // For n = -140 the first factor is 2^-80, still normal, and only the last
            // multiplication rounds into the denormals.
            out = (p * Pow2(n + 60)) * Pow2(-60);
            st = 4;
        }
    }
    if (status) *status = st;
    return out;
}

// One lane of the build's vector exponential.
inline float ExpVec(int build, float x) {
    // Compares magnitudes as integers, so one test sends large arguments of either sign,
    // infinities and NaNs to ExpLane. What remains keeps n within -126 to 126.
    if ((Bits(x) & 0x7fffffffu) > 0x42aeac4fu) return ExpLane(x, Fused(build));
    const bool fused = Fused(build);
    const float shifter = 12582912.0f;
    // The fused form rounds product and shifter together, so close to a tie it can pick another n
    // than the two-step form.
    const float s = fused ? std::fma(x, FromBits(0x3fb8aa3b), shifter) : x * FromBits(0x3fb8aa3b) + shifter;
    const float k = s - shifter;
    float f = fused ? std::fma(-k, FromBits(0x3f317200), x) : x - k * FromBits(0x3f317200);
    f = fused ? std::fma(-k, FromBits(0x35bfbe8e), f) : f - k * FromBits(0x35bfbe8e);
    float p = Ma(fused, f, FromBits(0x3c07d9fe), FromBits(0x3d2b8392));
    p = Ma(fused, f, p, FromBits(0x3e2aacac));
    p = Ma(fused, f, p, FromBits(0x3effff34));
    p = Ma(fused, f, p, FromBits(0x3f7ffffe));
    p = Ma(fused, f, p, 1.0f);
    const int32_t n = int32_t(Bits(s) - 0x4b400000u);  // s = 1.5 x 2^23 + n
    if (build == kPrimTargetAvx) return p * FromBits(uint32_t(n + 127) << 23);
    // Adds n straight to the exponent field; a negative n works through unsigned wraparound. With
    // p = 1.5 and n = 2, 0x3fc00000 + 0x01000000 is 0x40c00000, which is 6.
    return FromBits(Bits(p) + (uint32_t(n) << 23));
}

typedef float (*ScalarExp)(float);
// The build number indexes the table directly, so the entries must stand in the order of the
// kPrimTarget values and build must lie in 0 to 4.
inline ScalarExp BuildExp(int build) {
    static const ScalarExp kExp[5] = {primExp32f_ssse3, primExp32f_sse4, primExp32f_avx, primExp32f_avx2,
                                      primExp32f_avx512};
    return kExp[build];
}

// ---- Images -------------------------------------------------------------

// A bordered image: pixel (y, x), channel c, for any offsets the kernels read.
struct Img {
    // Points inside a larger buffer: negative y and x are legal as long as the border is at least
    // as wide as the kernel's radius. Nothing checks this.
    const float* origin;  // pixel (0, 0)
    int64_t step;         // floats
    int nc;
    float at(int64_t y, int64_t x, int c = 0) const { return origin[y * step + x * nc + c]; }
};

// ---- Kernel models, in each build's order ---------------------------------

// The vector members' weight: e = (d x d) x kv through the vector
// exponential; the scalar members' weight: e = (kv x d) x d through primExp32f.
inline float VecWeight(int build, float d, float kv) {
    // The grouping differs from ScalarWeight on purpose: the two products round differently, so
    // swapping them would change last bits.
    const float e = (d * d) * kv;
    // Weights below exp(-25) count as zero, and so does a NaN, which fails the comparison. With kv
    // = -0.5, d = 2 gives exp(-2), about 0.135, while d = 8 gives e = -32 and 0.
    return e > -25.0f ? ExpVec(build, e) : 0.0f;
}
inline float ScalarWeight(int build, float d, float kv) {
    const float e = (kv * d) * d;
    return e > -25.0f ? BuildExp(build)(e) : 0.0f;
}

// The wide one-channel members of SSE4 and up.
inline float WideC1(int build, int r, const Img& s, int y, int x, const float* t) {
    // t[0] is the range coefficient and the distance weights follow it. Radii 1 and 2 add the
    // centre separately with weight 1; larger radii meet it inside the loop.
    const bool fu = Fused(build);
    const float kv = t[0];
    const float c = s.at(y, x);
    auto w = [&](float q) { return VecWeight(build, q - c, kv); };
    if (r == 1 || r == 2) {
        const float u = s.at(y - 1, x), l = s.at(y, x - 1), rr = s.at(y, x + 1), d = s.at(y + 1, x);
        const float wU = w(u), wL = w(l), wR = w(rr), wD = w(d);
        float s1 = u * wU;
        s1 = Ma(fu, l, wL, s1);
        s1 = Ma(fu, rr, wR, s1);
        s1 = Ma(fu, d, wD, s1);
        // Float addition is not associative, so the brackets here and below are part of the model
        // and must not be tidied.
        const float w1 = wD + (wR + (wU + wL));
        // The centre enters as c above and 1 below. If all five pixels equal c and t[1] is 0.5,
        // this is (2c + c) / (2 + 1) = c.
        if (r == 1) return Ma(fu, t[1], s1, c) / Ma(fu, t[1], w1, 1.0f);
        const float l2 = s.at(y, x - 2), r2 = s.at(y, x + 2), u2 = s.at(y - 2, x), d2 = s.at(y + 2, x);
        const float ul = s.at(y - 1, x - 1), ur = s.at(y - 1, x + 1), dl = s.at(y + 1, x - 1), dr = s.at(y + 1, x + 1);
        const float wL2 = w(l2), wR2 = w(r2), wU2 = w(u2), wD2 = w(d2);
        const float wUL = w(ul), wUR = w(ur), wDL = w(dl), wDR = w(dr);
        const float s4 = Ma(fu, d2, wD2, Ma(fu, u2, wU2, Ma(fu, r2, wR2, l2 * wL2)));
        const float w4 = wD2 + (wU2 + (wL2 + wR2));
        const float s2 = Ma(fu, dr, wDR, Ma(fu, dl, wDL, Ma(fu, ur, wUR, ul * wUL)));
        const float w2 = wDR + (wDL + (wUL + wUR));
        const float d4 = t[1], dd2 = t[2], d1 = t[3];
        const float num = c + Ma(fu, dd2, s2, Ma(fu, d4, s4, d1 * s1));
        const float den = Ma(fu, dd2, w2, Ma(fu, d4, w4, d1 * w1)) + 1.0f;
        return num / den;
    }
    // From radius 3 on, the table holds one weight per disc point, row by row and centre included.
    // Radius 3 has 29 points, so t[1] to t[29] are read.
    float num = 0.0f, den = 0.0f;
    int k = 0;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
            if (dx * dx + dy * dy > r * r) continue;
            const float q = s.at(y + dy, x + dx);
            // k moves on only for points inside the disc, since the skip comes first; counting
            // skipped points would shift every later weight.
            const float v = w(q), dk = t[1 + k++];
            den = Ma(fu, dk, v, den);
            num = Ma(fu, q, v * dk, num);
        }
    return num / den;
}

// Scalar neighbours of the radius-1 and radius-2 members, in their order.
struct Offset {
    int dx, dy;
};
constexpr Offset kR1Order[4] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
// Each run of four shares a distance weight, which Scalar and DistanceGrid find by dividing the
// index by 4. Reordering within a run changes the rounding of the sums; moving a point between
// runs gives it the wrong weight.
constexpr Offset kR2Order[12] = {{0, -2}, {-2, 0}, {2, 0},  {0, 2},  {-1, -1}, {1, -1},
                                 {-1, 1}, {1, 1},  {0, -1}, {-1, 0}, {1, 0},   {0, 1}};

// The scalar members (narrow kernels; every kernel of the base build),
// channels 1 or 3 (three: the L1 distance and the reciprocal).
inline void Scalar(int build, int r, const Img& s, int y, int x, const float* t, float* out) {
    const bool fu = Fused(build);
    const int nc = s.nc;
    const float kv = t[0];
    // One channel keeps the sign of the difference, which squaring in ScalarWeight removes.
    auto dist = [&](int dy, int dx) {
        if (nc == 1) return s.at(y + dy, x + dx) - s.at(y, x);
        float a = 0.0f;
        for (int ch = 0; ch < 3; ++ch) a += std::fabs(s.at(y + dy, x + dx, ch) - s.at(y, x, ch));
        return a;
    };
    if (r == 1 || r == 2) {
        const int n = r == 1 ? 4 : 12;
        const Offset* o = r == 1 ? kR1Order : kR2Order;
        float v[12];
        for (int i = 0; i < n; ++i) v[i] = ScalarWeight(build, dist(o[i].dy, o[i].dx), kv);
        float wsum[3], den;
        for (int g = 0; g < n / 4; ++g) wsum[g] = ((v[4 * g] + v[4 * g + 1]) + v[4 * g + 2]) + v[4 * g + 3];
        if (r == 1)
            den = Ma(fu, wsum[0], t[1], 1.0f);
        else
            den = Ma(fu, t[3], wsum[2], Ma(fu, t[2], wsum[1], t[1] * wsum[0]) + 1.0f);
        for (int ch = 0; ch < nc; ++ch) {
            float sum[3];
            for (int g = 0; g < n / 4; ++g) {
                // The first product is rounded alone and the other three are accumulated onto it.
                sum[g] = s.at(y + o[4 * g].dy, x + o[4 * g].dx, ch) * v[4 * g];
                for (int i = 1; i < 4; ++i)
                    sum[g] = Ma(fu, s.at(y + o[4 * g + i].dy, x + o[4 * g + i].dx, ch), v[4 * g + i], sum[g]);
            }
            const float c = s.at(y, x, ch);
            const float num =
                r == 1 ? Ma(fu, sum[0], t[1], c) : Ma(fu, t[3], sum[2], c + Ma(fu, t[2], sum[1], t[1] * sum[0]));
            out[ch] = nc == 1 ? num / den : num * (1.0f / den);
        }
        return;
    }
    // Same row-by-row table as the wide kernel, with the centre taken from the table too.
    float den = 0.0f, num[3] = {};
    int k = 0;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
            if (dx * dx + dy * dy > r * r) continue;
            const float v = ScalarWeight(build, dist(dy, dx), kv), dk = t[1 + k++];
            den = Ma(fu, v, dk, den);
            for (int ch = 0; ch < nc; ++ch) num[ch] = Ma(fu, s.at(y + dy, x + dx, ch), v * dk, num[ch]);
        }
    for (int ch = 0; ch < nc; ++ch) out[ch] = nc == 1 ? num[ch] / den : num[ch] * (1.0f / den);
}

// For one-channel images only: Scalar writes one float per channel, and there is room for one
// here.
inline float ScalarC1(int build, int r, const Img& s, int y, int x, const float* t) {
    float out;
    Scalar(build, r, s, y, x, t, &out);
    return out;
}

// The three-channel vector members of SSE4 and up: groups of four points
// that share a distance weight; reciprocal in SSE4, division above.
inline void VectorC3(int build, int r, const Img& s, int y, int x, const float* t, float* out) {
    const bool fu = Fused(build);
    const float kv = t[0];
    float c[3];
    for (int ch = 0; ch < 3; ++ch) c[ch] = s.at(y, x, ch);
    struct Group {
        Offset p[4];
        float dk;
    };
    // Each group is four mirrored points and their common weight; the centre is left out and added
    // at the end.
    std::vector<Group> groups;
    if (r == 1) {
        groups.push_back({{{-1, 0}, {1, 0}, {0, -1}, {0, 1}}, t[1]});
    } else if (r == 2) {
        groups.push_back({{{-2, 0}, {2, 0}, {0, -2}, {0, 2}}, t[1]});
        // The groups run by squared distance 4, 1, 2, not in table order, so t[3] comes before
        // t[2]. The sums below depend on it.
        groups.push_back({{{-1, 0}, {1, 0}, {0, -1}, {0, 1}}, t[3]});
        groups.push_back({{{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}, t[2]});
    } else {
        // This table holds one entry per group: the axis points from the far end inwards, then one
        // quadrant. For radius 3 that is t[1] to t[3] on the axes and t[4] to t[7] off them, seven
        // groups for 28 points.
        int k = 1;
        for (int d = r; d >= 1; --d) groups.push_back({{{0, -d}, {-d, 0}, {d, 0}, {0, d}}, t[k++]});
        for (int dy = r - 1; dy >= 1; --dy) {
            int h = r - 1;
            while (h > 0 && h * h + dy * dy > r * r) --h;
            for (int dx = h; dx >= 1; --dx) groups.push_back({{{-dx, -dy}, {dx, -dy}, {-dx, dy}, {dx, dy}}, t[k++]});
        }
    }
    float wlane[4] = {}, n[3] = {};
    std::vector<float> gsum[3];
    std::vector<std::array<float, 4>> gw;
    for (const Group& g : groups) {
        float v[4];
        std::array<float, 4> w;
        for (int i = 0; i < 4; ++i) {
            float a = 0.0f;
            for (int ch = 0; ch < 3; ++ch) a += std::fabs(s.at(y + g.p[i].dy, x + g.p[i].dx, ch) - c[ch]);
            v[i] = VecWeight(build, a, kv);
            w[i] = v[i] * g.dk;
            // Large radii accumulate v x dk directly, fused where the build fuses; radii 1 and 2
            // add the already rounded products further down.
            if (r >= 3) wlane[i] = Ma(fu, v[i], g.dk, wlane[i]);  // Wsum + dk v
        }
        gw.push_back(w);
        for (int ch = 0; ch < 3; ++ch) {
            auto q = [&](int i) { return s.at(y + g.p[i].dy, x + g.p[i].dx, ch); };
            // Points are summed in pairs, 0 with 1 and 2 with 3, before the pairs are added.
            gsum[ch].push_back(Ma(fu, w[1], q(1), w[0] * q(0)) + Ma(fu, w[3], q(3), w[2] * q(2)));
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (r == 1) wlane[i] = gw[0][i];
        if (r == 2) wlane[i] = (gw[0][i] + gw[1][i]) + gw[2][i];
    }
    for (int ch = 0; ch < 3; ++ch) {
        if (r == 2)
            n[ch] = (gsum[ch][0] + gsum[ch][1]) + gsum[ch][2];
        else if (r == 1)
            n[ch] = gsum[ch][0];
        else
            for (float g : gsum[ch]) n[ch] = n[ch] + g;
    }
    // Each lane has summed one point of every group; the lanes are then joined pairwise, and the
    // centre's 1 comes last.
    const float den = ((wlane[0] + wlane[1]) + (wlane[2] + wlane[3])) + 1.0f;
    for (int ch = 0; ch < 3; ++ch)
        out[ch] = build == kPrimTargetSse4 ? (1.0f / den) * (c[ch] + n[ch]) : (c[ch] + n[ch]) / den;
}

// ---- Double precision -----------------------------------------------------

// Distance weights of every offset of the disc's square (NaN outside the
// disc) from a spec's tables; the centre 1.
inline std::vector<double> DistanceGrid(int r, const float* t, bool quarter) {
    // quarter selects the one-entry-per-group layout that VectorC3 reads and matters only from
    // radius 3 on; smaller radii have a single layout.
    const int n = 2 * r + 1;
    std::vector<double> g(size_t(n * n), NAN);
    auto at = [&](int dy, int dx) -> double& { return g[size_t((dy + r) * n + dx + r)]; };
    if (r == 1) {
        for (const Offset& o : kR1Order) at(o.dy, o.dx) = t[1];
    } else if (r == 2) {
        // Groups of kR2Order: squared distance 4 (t[1]), 2 (t[2]), 1 (t[3]).
        for (int i = 0; i < 12; ++i) at(kR2Order[i].dy, kR2Order[i].dx) = t[1 + i / 4];
    } else if (!quarter) {
        int k = 1;
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx)
                if (dx * dx + dy * dy <= r * r) at(dy, dx) = t[k++];
    } else {
        // k must advance in the same order as the groups in VectorC3, each entry filling its four
        // mirrored places.
        int k = 1;
        for (int d = r; d >= 1; --d, ++k) at(-d, 0) = at(d, 0) = at(0, -d) = at(0, d) = t[k];
        for (int dy = r - 1; dy >= 1; --dy)
            for (int dx = r - 1; dx >= 1; --dx)
                if (dx * dx + dy * dy <= r * r) {
                    at(-dy, -dx) = at(-dy, dx) = at(dy, -dx) = at(dy, dx) = t[k++];
                }
    }
    // Also replaces the centre entry that the row-by-row layout read from the table.
    at(0, 0) = 1.0;
    return g;
}

// The filter in double precision over the same tables.
inline void Reference(int r, const std::vector<double>& grid, double kv, const Img& s, int y, int x, double* out) {
    const int n = 2 * r + 1;
    double den = 0.0, num[3] = {};
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
            const double d = grid[size_t((dy + r) * n + dx + r)];
            if (std::isnan(d)) continue;
            double a = 0.0;
            for (int ch = 0; ch < s.nc; ++ch) {
                const double diff = double(s.at(y + dy, x + dx, ch)) - s.at(y, x, ch);
                a += s.nc == 1 ? diff : std::fabs(diff);
            }
            // The cutoff at -25 matches the float kernels, so that a dropped neighbour is not
            // counted as an error.
            const double e = kv * a * a;
            const double w = d * (e > -25.0 ? std::exp(e) : 0.0);
            den += w;
            for (int ch = 0; ch < s.nc; ++ch) num[ch] += w * s.at(y + dy, x + dx, ch);
        }
    for (int ch = 0; ch < s.nc; ++ch) out[ch] = num[ch] / den;
}

// ---- Borders ----------------------------------------------------------------

// Index i of a side n long continued by the border kind: replicate clamps,
// mirror reflects about the edge pixels without repeating them (period
// 2n - 2; a side of one repeats it); -1 for a constant border.
inline int64_t BorderIndex(int kind, int64_t i, int64_t n) {
    if (i >= 0 && i < n) return i;
    if (kind == kPrimBorderReplicate) return i < 0 ? 0 : n - 1;
    if (kind == kPrimBorderMirror) {
        // A side of one would make the period 0 and the remainder below a division by zero.
        if (n == 1) return 0;
        const int64_t p = 2 * n - 2;
        // The remainder of a negative number is negative in C++, hence the added period. For n = 5
        // the period is 8: i = -2 becomes 6 and then 2, and i = 5 becomes 3.
        int64_t j = ((i % p) + p) % p;
        return j >= n ? p - j : j;
    }
    return -1;
}

}  // namespace bilateral_model
