// The affine warp with cubic interpolation, one source for all builds.
//
// Geometry, initialisation, sizes and the run driver are double precision;
// the AVX2 and AVX-512 builds fuse the products that their geometry fuses
// (corner mapping, quadrangle turns, span edges, the inverse's translation).
// Pixels of 32-bit row steps in the SSE4 and AVX builds come from the
// polynomial table with three position rules (floor, half-shift, interior),
// summed down the tap columns first; the SSSE3 build and steps beyond 32
// bits use nine single-precision weight constants, exact floor and the
// small-offset flush, whose direct pixels sum each tap row in natural order
// in the SSSE3 build and pairwise elsewhere; the AVX2 and AVX-512 builds fuse
// those constants, weights and sums.
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "prims/core/prim_build.h"
#include "prims/core/prim_core.h"
#include "prims/core/prim_image.h"
#include "prims/vector/prim_vector_scalar.h"
#include "prims/warp/prim_warp.h"

namespace PRIM_NS {
namespace {

constexpr bool kFused = PRIM_TARGET >= PRIM_TARGET_AVX2;
constexpr bool kAvxBuild = PRIM_TARGET >= PRIM_TARGET_AVX;
constexpr bool kPairwiseDirect = PRIM_TARGET >= PRIM_TARGET_SSE4;

// a·b + c, fused where the build fuses.
inline double MulAdd(double a, double b, double c) { return kFused ? std::fma(a, b, c) : a * b + c; }

inline double Floor(double x) { return PRIM_FN(primFloor64f)(x); }
inline double Ceil(double x) { return PRIM_FN(primCeil64f)(x); }

// ---- geometry ---------------------------------------------------------------

struct Poly {
    PrimWarpPoint v[9];
};

void MapRect(const double* m, PrimWarpQuad& q, double x0, double y0, double x1, double y1) {
    const double xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    for (int i = 0; i < 4; ++i) {
        q.p[i].x = MulAdd(m[0], xs[i], m[1] * ys[i]) + m[2];
        q.p[i].y = MulAdd(m[3], xs[i], m[4] * ys[i]) + m[5];
    }
}

inline double Turn(const PrimWarpPoint& a, const PrimWarpPoint& b, const PrimWarpPoint& c) {
    const double dxIn = b.x - a.x, dyIn = b.y - a.y, dxOut = c.x - b.x, dyOut = c.y - b.y;
    return MulAdd(dxIn, dyOut, -(dyIn * dxOut));
}

// 1 or 0 by the sign of every turn; -4 not convex, -5 a zero turn.
int32_t CheckQuad(const PrimWarpQuad& q) {
    double t[4];
    for (int k = 0; k < 4; ++k) {
        const int i = (k + 3) & 3;  // P3, P0, P1, P2
        t[k] = Turn(q.p[(i + 3) & 3], q.p[i], q.p[(i + 1) & 3]);
    }
    int pos = 0, neg = 0;
    for (double v : t) {
        if (v == 0) return -5;
        pos += v > 0;
        neg += v < 0;
    }
    if (pos == 4) return 1;
    if (neg == 4) return 0;
    return -4;
}

inline int32_t Orientation(const PrimWarpQuad& q) { return Turn(q.p[2], q.p[3], q.p[0]) > 0 ? 1 : 0; }

// Keeps the side v >= bound (kMin) or v <= bound of an axis-parallel line.
template <bool kMin, bool kAxisX>
void ClipHalf(PrimWarpPoint* s, PrimWarpPoint* t, int32_t& count, double extreme, double bound) {
    auto V = [](const PrimWarpPoint& p) { return kAxisX ? p.x : p.y; };
    auto U = [](const PrimWarpPoint& p) { return kAxisX ? p.y : p.x; };
    if (kMin ? extreme >= bound : extreme <= bound) {
        for (int i = 0; i < count; ++i) t[i] = s[i];
        return;
    }
    s[count] = s[0];
    int32_t n = 0;
    for (int i = 0; i < count; ++i) {
        const PrimWarpPoint P = s[i], Q = s[i + 1];
        const double pv = V(P), qv = V(Q);
        const bool outP = kMin ? pv <= bound : pv >= bound;
        const bool outQ = kMin ? qv < bound : qv > bound;
        const bool inP = kMin ? pv >= bound : pv <= bound;
        const bool inQ = kMin ? qv >= bound : qv <= bound;
        if (outP && outQ) continue;
        if (qv == bound || (inP && inQ)) {
            t[n++] = Q;
            continue;
        }
        const double u = (bound - pv) * (U(Q) - U(P)) / (qv - pv) + U(P);
        t[n++] = kAxisX ? PrimWarpPoint{bound, u} : PrimWarpPoint{u, bound};
        if (kMin ? qv > bound : qv < bound) t[n++] = Q;
    }
    count = n;
}

inline int64_t Bits(double d) {
    int64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

void Bounds(const PrimWarpPoint* v, int32_t count, double& minX, double& maxX, double& minY, double& maxY) {
    minX = maxX = v[0].x;
    minY = maxY = v[0].y;
    for (int i = 1; i < count; ++i) {
        minX = v[i].x < minX ? v[i].x : minX;
        maxX = v[i].x > maxX ? v[i].x : maxX;
        minY = v[i].y < minY ? v[i].y : minY;
        maxY = v[i].y > maxY ? v[i].y : maxY;
    }
}

void ClipToRect(PrimWarpPoint* poly, PrimWarpPoint* scratch, int32_t& count, double xMin, double yMin, double xMax,
                double yMax) {
    double minX, maxX, minY, maxY;
    Bounds(poly, count, minX, maxX, minY, maxY);
    if (yMin > maxY || minY > yMax || xMin > maxX || minX > xMax) {
        count = 0;
        return;
    }
    if (maxY <= yMax && minY >= yMin && maxX <= xMax && minX >= xMin) return;
    ClipHalf<true, false>(poly, scratch, count, minY, yMin);
    ClipHalf<false, false>(scratch, poly, count, maxY, yMax);
    ClipHalf<true, true>(poly, scratch, count, minX, xMin);
    ClipHalf<false, true>(scratch, poly, count, maxX, xMax);
    if (count >= 2) {
        for (int j = 0; j <= count - 2; ++j) {
            const PrimWarpPoint A = poly[j], C = poly[(j + 2) % count];
            PrimWarpPoint& M = poly[j + 1];
            if (A.x == C.x && (A.x == xMin || A.x == xMax) && (A.y == M.y || M.y == C.y)) {
                const double b = A.x == xMin ? xMin : xMax;
                const int64_t d = Bits(b) - Bits(M.x);
                if (d >= -2 && d <= 2) M.x = A.x;
            }
            if (A.y == C.y && (A.y == yMin || A.y == yMax) && (A.x == M.x || M.x == C.x)) {
                const double b = A.y == yMin ? yMin : yMax;
                const int64_t d = Bits(b) - Bits(M.y);
                if (d >= -2 && d <= 2) M.y = A.y;
            }
        }
    }
    int j = 1;
    while (j < count) {
        if (poly[j].x == poly[j - 1].x && poly[j].y == poly[j - 1].y) {
            for (int k = j; k < count - 1; ++k) poly[k] = poly[k + 1];
            --count;
        } else {
            ++j;
        }
    }
}

void RowSpans(const PrimWarpPoint* v, int32_t count, int32_t orientation, PrimAffineWarpRowSpan* table) {
    if (count == 1) {
        table[0].colFirst = table[0].colLast = int32_t(Floor(v[0].x));
        return;
    }
    int d = 0;
    for (int i = 1; i < count; ++i)
        if (v[i].y < v[d].y) d = i;
    const int32_t firstRow = int32_t(Ceil(v[d].y));
    // A polygon that is a horizontal segment never leaves its top height.
    table[0].colFirst = int32_t(Ceil(v[0].x < v[1].x ? v[0].x : v[1].x));
    table[0].colLast = int32_t(Floor(v[0].x > v[1].x ? v[0].x : v[1].x));
    int b = d, f = d;
    int32_t r = firstRow;
    double bx = 0, by = 0, bs = 0, fx = 0, fy = 0, fs = 0;
    do {
        const double yB = v[b].y, yF = v[f].y;
        if (yF >= yB) {
            for (;;) {
                const int p = b == 0 ? count - 1 : b - 1;
                const double dy = v[p].y - v[b].y;
                if (dy == 0) {
                    if (p == f) return;
                    b = p;
                    continue;
                }
                bx = v[b].x;
                by = v[b].y;
                bs = (v[p].x - v[b].x) / dy;
                b = p;
                break;
            }
        }
        if (yB >= yF) {
            for (;;) {
                const int q = f == count - 1 ? 0 : f + 1;
                const double dy = v[q].y - v[f].y;
                if (dy == 0) {
                    if (q == b) return;
                    f = q;
                    continue;
                }
                fx = v[f].x;
                fy = v[f].y;
                fs = (v[q].x - v[f].x) / dy;
                f = q;
                break;
            }
        }
        const int32_t e = int32_t(Floor(v[b].y < v[f].y ? v[b].y : v[f].y));
        for (int32_t row = r; row <= e; ++row) {
            const double xB = MulAdd(double(row) - by, bs, bx);
            const double xF = MulAdd(double(row) - fy, fs, fx);
            const double xl = orientation ? xB : xF, xr = orientation ? xF : xB;
            int32_t left = int32_t(Ceil(xl));
            if ((xl + 1.0) - left < 1e-13) left -= 1;
            int32_t right = int32_t(Floor(xr));
            if ((1.0 - xr) + right < 1e-13) right += 1;
            table[row - firstRow] = {left, right};
        }
        r = e + 1;
    } while (b != f);
}

// 1 and the rows (and spans) of a quadrangle clipped to a rectangle, or 0.
int32_t QuadRegion(const PrimWarpQuad& q, int32_t orientation, PrimAffineWarpRowSpan* table, int32_t& firstRow,
                   int32_t& lastRow, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    Poly poly, scratch;
    for (int i = 0; i < 4; ++i) poly.v[i] = q.p[i];
    int32_t count = 4;
    ClipToRect(poly.v, scratch.v, count, double(x0), double(y0), double(x1), double(y1));
    if (count == 0) return 0;
    double minX, maxX, minY, maxY;
    Bounds(poly.v, count, minX, maxX, minY, maxY);
    firstRow = int32_t(Ceil(minY));
    lastRow = int32_t(Floor(maxY));
    if (lastRow - firstRow + 1 <= 0) return 0;
    if (int32_t(Floor(maxX)) < int32_t(Ceil(minX))) return 0;
    if (table) RowSpans(poly.v, count, orientation, table);
    return 1;
}

// ---- parameters -------------------------------------------------------------

// The border kind (0 for 240, else the low four bits), or -1 when refused.
inline int32_t BorderKind(int32_t borderType) {
    if (uint32_t(borderType) > 255) return -1;
    if (borderType == 240) return 0;
    const int32_t kind = borderType & 15;
    return kind == 1 || kind == 6 || kind == 7 ? kind : -1;
}

inline bool GoodDataType(int32_t t) { return t == 1 || t == 5 || t == 7 || t == 13 || t == 19; }

// Non-finite coefficients are refused with the singular ones.
bool Singular(const double* c) {
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(c[i])) return true;
    const double p = c[0] * c[4], q = c[1] * c[3];
    if (!std::isfinite(p) || !std::isfinite(q)) return true;
    if (std::fabs(p) > 1e-200) return std::fabs((p - q) / p) <= 1e-10;
    return std::fabs(q) <= 1e-10;
}

void Invert(const double* c, double* out) {
    const double a = c[0], b = c[1], e = c[2], cc = c[3], d = c[4], f = c[5];
    const double det = a * d - b * cc;
    out[0] = d / det;
    out[1] = -b / det;
    out[2] = MulAdd(b, f, -(d * e)) / det;
    out[3] = -cc / det;
    out[4] = a / det;
    out[5] = MulAdd(cc, e, -(a * f)) / det;
}

// The whole-pixel translation, source to destination, when the matrix is one.
bool IntegerShift(const double* c, int32_t direction, int32_t& sx, int32_t& sy) {
    if (!(c[0] == 1 && c[1] == 0 && c[3] == 0 && c[4] == 1)) return false;
    for (double t : {c[2], c[5]})
        if (!(t >= -2147483648.0 && t <= 2147483647.0) || double(int64_t(t)) != t) return false;
    int64_t x = int64_t(c[2]), y = int64_t(c[5]);
    if (direction == 1) x = -x, y = -y;
    if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return false;
    sx = int32_t(x);
    sy = int32_t(y);
    return true;
}

struct Rect64 {
    int64_t x0, y0, x1, y1;
};

Rect64 Covered(int32_t sx, int32_t sy, int64_t sw, int64_t sh, int64_t dw, int64_t dh) {
    Rect64 r;
    r.x0 = sx > 0 ? sx : 0;
    r.x1 = dw - 1 < sw - 1 + sx ? dw - 1 : sw - 1 + sx;
    r.y0 = sy > 0 ? sy : 0;
    r.y1 = dh - 1 < sh - 1 + sy ? dh - 1 : sh - 1 + sy;
    return r;
}

// Kinds 1 and 6 with some but not all flags use the rectangles of the same
// kinds without flags, so every kernel finds the regions it reads.
inline int32_t RegionFlags(int32_t borderType, int32_t kind) {
    const int32_t flags = borderType & 0xF0;
    if ((kind == 1 || kind == 6) && flags != 0xF0) return 0;
    return flags;
}

struct RectF {
    double x0, y0, x1, y1;
};

RectF InnerSource(int32_t kind, int32_t flags, double W, double H) {
    if (kind == 7)
        return {flags & 0x40 ? 0.0 : 1.0, flags & 0x10 ? 0.0 : 1.0, flags & 0x80 ? W - 1 : W - 2,
                flags & 0x20 ? H - 1 : H - 2};
    if (kind == 0 || flags == 0xF0) return {0, 0, W - 1, H - 1};
    return {1, 1, W - 2, H - 2};
}

inline int64_t AlignUp32(int64_t n) { return (n + 31) & ~int64_t(31); }

// ---- separable tables: sizes ------------------------------------------------

int32_t SeparableTest(int32_t dataType, const double* m, int32_t interpolation) {
    if (m[1] != 0 || m[3] != 0) return 0;
    const double big = 1.7976931348623157e308;
    double T = big;
    if (interpolation == 6)
        T = dataType == 19 ? big : 0.6666666666666666;
    else if (interpolation == 2)
        T = dataType == 5 || dataType == 7 || dataType == 13 ? 0 : big;
    const double a = std::fabs(m[0]), b = std::fabs(m[4]);
    return (a < b ? a : b) >= T ? 1 : 0;
}

// Integer range [lo, hi] of destination positions for the source span ends a, b.
inline void AxisRange(double scale, double a, double b, double& lo, double& hi) {
    if (scale > 0) {
        lo = Ceil(a - 1e-10);
        hi = Floor(b + 1e-10);
    } else {
        lo = Ceil(b - 1e-10);
        hi = Floor(a + 1e-10);
    }
}

int32_t WriteRange(double lx, double hx, double ly, double hy, int64_t* out, int64_t x0, int64_t y0, int64_t x1,
                   int64_t y1) {
    const double cx0 = lx > double(x0) ? lx : double(x0), cx1 = hx < double(x1) ? hx : double(x1);
    const double cy0 = ly > double(y0) ? ly : double(y0), cy1 = hy < double(y1) ? hy : double(y1);
    if (cx0 > cx1 || cy0 > cy1) return 0;
    out[0] = int64_t(cx0), out[1] = int64_t(cy0), out[2] = int64_t(cx1), out[3] = int64_t(cy1);
    return 1;
}

int32_t InteriorRect(int64_t W, int64_t H, const double* m, int32_t interpolation, int32_t borderType, int64_t* out,
                     int64_t x, int64_t y, int64_t w, int64_t h) {
    double l = 0, t = 0, r = 0, b = 0;
    if (interpolation == 6) {
        l = borderType & 0x40 ? 0 : 1;
        t = borderType & 0x10 ? 0 : 1;
        r = borderType & 0x80 ? 0 : 2;
        b = borderType & 0x20 ? 0 : 2;
    } else if (interpolation == 2) {
        r = b = 1;
    }
    const double xa = MulAdd(l, m[0], m[2]), xb = MulAdd(double(W) - r - 1, m[0], m[2]);
    const double ya = MulAdd(t, m[4], m[5]), yb = MulAdd(double(H) - b - 1, m[4], m[5]);
    double lx, hx, ly, hy;
    AxisRange(m[0], xa, xb, lx, hx);
    AxisRange(m[4], ya, yb, ly, hy);
    return WriteRange(lx, hx, ly, hy, out, x, y, x + w - 1, y + h - 1);
}

int32_t CoveredRect(int64_t W, int64_t H, const double* m, int64_t* out, int64_t x0, int64_t y0, int64_t x1,
                    int64_t y1) {
    const double xa = m[2], xb = MulAdd(double(W - 1), m[0], m[2]);
    const double ya = m[5], yb = MulAdd(double(H - 1), m[4], m[5]);
    double lx, hx, ly, hy;
    AxisRange(m[0], xa, xb, lx, hx);
    AxisRange(m[4], ya, yb, ly, hy);
    return WriteRange(lx, hx, ly, hy, out, x0, y0, x1, y1);
}

int32_t ReachRect(const double* m, int64_t* out, const RectF& s, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    const double xa = MulAdd(m[0], s.x0, m[2]), xb = MulAdd(m[0], s.x1, m[2]);
    const double ya = MulAdd(m[4], s.y0, m[5]), yb = MulAdd(m[4], s.y1, m[5]);
    double lx, hx, ly, hy;
    if (m[0] > 0)
        lx = Floor(xa + 1e-10), hx = Ceil(xb - 1e-10);
    else
        lx = Floor(xb - 1e-10), hx = Ceil(xa + 1e-10);
    if (m[4] > 0)
        ly = Floor(ya + 1e-10), hy = Ceil(yb - 1e-10);
    else
        ly = Floor(yb + 1e-10), hy = Ceil(ya - 1e-10);
    return WriteRange(lx, hx, ly, hy, out, x0, y0, x1, y1);
}

PrimStatus TablesSize(int64_t W, int64_t H, int32_t interpolation, int32_t dataType, int32_t* tablesBytes,
                      int32_t* workBytes, const int64_t* rect) {
    if (W < 2 || H < 2) return kPrimErrSize;
    const int32_t cols = int32_t(rect[2] - rect[0] + 1), rows = int32_t(rect[3] - rect[1] + 1);
    const int64_t C32 = AlignUp32(cols), R32 = AlignUp32(rows);
    auto A = [](int64_t n) { return (4 * n + 127) & ~int64_t(31); };
    int64_t t, w = 0;
    const int64_t base = dataType == 19 ? 192 : 240;
    if (interpolation == 1) {
        t = 4 * (C32 + R32) + base;
    } else if (interpolation == 2) {
        t = (dataType == 19 ? 12 : 8) * (C32 + R32) + base;
    } else if (interpolation == 6) {
        t = 4 * (C32 + R32) + base + (dataType == 19 ? 8 : 4) * (A(cols) + A(rows));
        w = (dataType == 19 ? 8 : 4) * (C32 + R32);
    } else {
        t = base;
    }
    if (t >= 0x7fffffbf || (interpolation == 6 && w >= 0x7fffffbf)) return kPrimErrSizeOverflow;
    *tablesBytes = int32_t(t + 64);
    *workBytes = int32_t(w + 64);
    return kPrimOk;
}

// ---- separable tables: weights and positions --------------------------------

// Cubic polynomials on [0, 1) and [1, 2) by Horner's rule, fused where the
// build fuses.
struct CubicPoly {
    double k3, k2, k0, m3, m2, m1, m0;
    float At(double t) const {
        if (t >= 2) return 0.0f;
        if (t < 1) return float(MulAdd(MulAdd(k3, t, k2) * t, t, k0));
        return float(MulAdd(MulAdd(MulAdd(m3, t, m2), t, m1), t, m0));
    }
};

inline CubicPoly PolyOf(double B, double C) {
    return {(2 - B * 1.5) - C, ((B - 3) + B) + C,  1 - B * 0.3333333333333333,    B * -0.16666666666666666 - C,
            B + C * 5,         -((B + B) + C * 8), B * 1.3333333333333333 + C * 4};
}

// The B = 1, C = 0 cubic in the form the AVX builds give it.
inline float BSplineAt(double t) {
    if (t >= 2) return 0.0f;
    if (t < 1) return float(MulAdd(MulAdd(0.5 * t, t, -t), t, 0.6666666666666666));
    return float(MulAdd(MulAdd(-0.16666666666666666 * t, t, t), t, (1.3333333333333333 - t) - t));
}

// Weights of taps i - 1 .. i + 2 for each fraction.
template <class Fn>
void WeightGroups(const float* frac, uint32_t n, float (*w)[4], Fn&& W) {
    for (uint32_t k = 0; k < n; ++k) {
        const float d = -1.0f - frac[k];
        w[k][0] = W(double(std::fabs(d)));
        w[k][1] = W(double(std::fabs(d + 1.0f)));
        w[k][2] = W(double(std::fabs(d + 2.0f)));
        w[k][3] = W(double(std::fabs(d + 3.0f)));
    }
}

void CubicWeights(const float* frac, uint32_t n, float (*w)[4], float B, float C) {
    CubicPoly p;
    if (B == 0.0f && C == 0.5f) {
        p = {1.5, -2.5, 1, -0.5, 2.5, -4, 2};
    } else if (B == 1.0f && C == 0.0f) {
        if (kAvxBuild) return WeightGroups(frac, n, w, BSplineAt);
        p = {0.5, -1, 0.6666666666666666, -0.16666666666666666, 1, -2, 1.3333333333333333};
    } else if (B == 0.5f && C == 0.3f) {
        p = {0.95, -1.7, 0.8333333333333334, -0.38333333333333336, 2, -3.4, 1.8666666666666667};
    } else {
        p = PolyOf(double(B), double(C));
    }
    WeightGroups(frac, n, w, [&](double t) { return p.At(t); });
}

// Source position and fraction of every destination coordinate of an axis,
// held within [lo, hi] so that every tap stays readable.
void AxisIndex(PrimCubicAxisTable& a, float* frac, int32_t lo, int32_t hi) {
    const int32_t n = a.last - a.first + 1;
    for (int32_t k = 0; k < n; ++k) {
        const double u = a.scale * (double(a.first + k) - a.offset);
        if (u < lo) {
            a.index[k] = lo, frac[k] = 0.0f;
        } else if (!(u < double(hi) + 1)) {
            a.index[k] = hi, frac[k] = 1.0f;
        } else {
            const int32_t i = int32_t(u);
            a.index[k] = i, frac[k] = float(u - i);
        }
    }
}

inline uintptr_t Align32(uintptr_t p) { return (p + 31) & ~uintptr_t(31); }

// Builds the tables for the destination rectangle x0, y0, x1, y1 of a
// forward matrix without rotation or shear; work holds one float per row
// and column.
int32_t BuildWeights(int64_t W, int64_t H, const double* F, int32_t borderType, PrimCubicSeparableTables* t, float B,
                     float C, int64_t x0, int64_t y0, int64_t x1, int64_t y1, float* work) {
    if (F[1] != 0 || F[3] != 0) return -2;
    const uint32_t saved = primMxcsrGet();
    primMxcsrSetBits(0x8800, 0x8800);
    const int32_t R = int32_t(y1 - y0 + 1), Cn = int32_t(x1 - x0 + 1);
    t->rows = {1 / F[4], F[5], int32_t(y0), int32_t(y1), reinterpret_cast<int32_t*>(t + 1), nullptr};
    t->cols = {1 / F[0], F[2], int32_t(x0), int32_t(x1), t->rows.index + R, nullptr};
    AxisIndex(t->rows, work, borderType & 0x10 ? 0 : 1, int32_t(H) - (borderType & 0x20 ? 2 : 3));
    AxisIndex(t->cols, work + R, borderType & 0x40 ? 0 : 1, int32_t(W) - (borderType & 0x80 ? 2 : 3));
    t->rows.weights = reinterpret_cast<float(*)[4]>(Align32(reinterpret_cast<uintptr_t>(t->cols.index + Cn)));
    t->cols.weights = reinterpret_cast<float(*)[4]>(Align32(reinterpret_cast<uintptr_t>(t->rows.weights + R)));
    CubicWeights(work + R, uint32_t(Cn), t->cols.weights, B, C);
    CubicWeights(work, uint32_t(R), t->rows.weights, B, C);
    primMxcsrSetBits(saved & 0x8810, 0x8810);
    t->x0 = x0, t->y0 = y0, t->x1 = x1, t->y1 = y1;
    return 0;
}

// The border code whose in-memory flags the tables may rely on: kinds 1 and
// 6 with some but not all flags read only the source, as their regions do.
inline int32_t TableBorder(int32_t borderType, int32_t kind) {
    return (borderType & ~0xF0) | RegionFlags(borderType, kind);
}

// Spec size and init-buffer size; also used to report the status.
PrimStatus GetSizeBody(int64_t sw, int64_t sh, int64_t dw, int64_t dh, int32_t dataType, const double* c,
                       int32_t interpolation, int32_t direction, int32_t borderType, int64_t* specSize,
                       int64_t* initSize) {
    const int32_t kind = BorderKind(borderType);
    if (kind < 0) return kPrimErrBorderType;
    if (!specSize || !initSize || !c) return kPrimErrNullPointer;
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return kPrimErrSize;
    if (sw > 0x1ffffff || sh > 0x1ffffff || dw > 0x1ffffff || dh > 0x1ffffff) return kPrimErrSizeOverflow;
    if (!GoodDataType(dataType)) return kPrimErrDataType;
    if (interpolation != 1 && interpolation != 2 && interpolation != 6) return kPrimErrInterpolation;
    if (direction != 0 && direction != 1) return kPrimErrWarpDirection;
    if (Singular(c)) return kPrimErrSingularCoeffs;
    if (sw == 1 || sh == 1) return kPrimErrSize;

    const int32_t flags = borderType & 0xF0;
    int64_t S = sizeof(PrimAffineWarpSpec), I = 64;
    PrimStatus R = kPrimOk;
    int32_t shX, shY;
    if (IntegerShift(c, direction, shX, shY)) {
        S += sizeof(PrimAffineWarpIntegerMap);
        if (interpolation != 6) {
            const Rect64 r = Covered(shX, shY, sw, sh, dw, dh);
            R = (r.x0 > r.x1 || r.y0 > r.y1) && (kind == 0 || (kind == 7 && flags == 0)) ? kPrimWarnNoOverlap : kPrimOk;
            *specSize = S;
            *initSize = I;
            return R;
        }
    }
    double F[6];
    if (direction == 0)
        std::memcpy(F, c, sizeof F);
    else
        Invert(c, F);
    const double W = double(sw), H = double(sh);
    // First region.
    RectF r1;
    bool degenerate = false;
    if (interpolation == 6) {
        r1 = (kind == 1 || kind == 6) && flags != 0 ? RectF{0, 0, W - 1, H - 1} : InnerSource(kind, flags, W, H);
        degenerate = r1.x0 >= r1.x1 || r1.y0 >= r1.y1;
    } else {
        r1 = {0, 0, W - 1, H - 1};
    }
    PrimWarpQuad q;
    MapRect(F, q, r1.x0, r1.y0, r1.x1, r1.y1);
    int32_t check = CheckQuad(q);
    if ((check == -4 || check == -5) && (interpolation != 6 || flags == 0xF0)) return kPrimErrSingularCoeffs;
    int32_t first = -1, last = -1;
    if (degenerate || !QuadRegion(q, Orientation(q), nullptr, first, last, 0, 0, dw - 1, dh - 1)) {
        first = last = -1;
        // Kinds 1 and 6 never report an empty inner region, as Init does not.
        if (kind != 1 && kind != 6) R = kPrimWarnNoOverlap;
    }
    S += int64_t(last - first + 3) * int64_t(sizeof(PrimAffineWarpRowSpan));
    // Second region.
    RectF r2{};
    bool second = false;
    if (kind == 6) {
        const double g = interpolation == 1 ? 0.5 : interpolation == 2 ? 1 : 2;
        r2 = {-g, -g, W - 1 + g, H - 1 + g};
        second = true;
    } else if (kind == 7 && interpolation == 6) {
        r2 = flags == 0 ? RectF{0, 0, W - 1, H - 1} : RectF{-2, -2, W + 1, H + 1};
        second = true;
    }
    if (second) {
        MapRect(F, q, r2.x0, r2.y0, r2.x1, r2.y1);
        check = CheckQuad(q);
        if (check == -4 || check == -5) return kPrimErrSingularCoeffs;
        first = last = -1;
        if (QuadRegion(q, Orientation(q), nullptr, first, last, 0, 0, dw - 1, dh - 1))
            R = kPrimOk;
        else
            first = last = -1;
        S += int64_t(last - first + 3) * int64_t(sizeof(PrimAffineWarpRowSpan));
    }
    // Room for separable tables.
    int64_t out[4];
    if (SeparableTest(dataType, F, interpolation) &&
        InteriorRect(sw, sh, F, interpolation, borderType, out, 0, 0, dw, dh)) {
        int32_t ok;
        if (borderType == 1) {
            out[0] = 0, out[1] = 0, out[2] = dw - 1, out[3] = dh - 1;
            ok = 1;
        } else if (borderType == 6) {
            ok = ReachRect(F, out, r2, 0, 0, dw - 1, dh - 1);
        } else {
            ok = CoveredRect(sw, sh, F, out, 0, 0, dw - 1, dh - 1);
        }
        int32_t t, w;
        if (ok && TablesSize(sw, sh, interpolation, dataType, &t, &w, out) == kPrimOk) {
            S += t;
            I = w;
        }
    }
    *specSize = S;
    *initSize = I;
    return R;
}

PrimStatus InitBody(int64_t sw, int64_t sh, int64_t dw, int64_t dh, int32_t dataType, const double* c, double cubicB,
                    double cubicC, int32_t direction, int32_t channels, int32_t borderType, const double* borderValues,
                    int32_t smoothEdges, int32_t tag, PrimAffineWarpSpec* spec, uint8_t* initBuffer) {
    const int32_t kind = BorderKind(borderType);
    if (kind < 0) return kPrimErrBorderType;
    if (!spec || !c) return kPrimErrNullPointer;
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return kPrimErrSize;
    if (!GoodDataType(dataType)) return kPrimErrDataType;
    if (direction != 0 && direction != 1) return kPrimErrWarpDirection;
    if (Singular(c)) return kPrimErrSingularCoeffs;
    if (kind == 6 && !borderValues) return kPrimErrNullPointer;
    if (channels != 1 && channels != 3 && channels != 4) return kPrimErrChannelsUnsupported;
    if (smoothEdges != 0 && (kind == 1 || kind == 6)) return kPrimErrModeUnsupported;
    if (!initBuffer) return kPrimErrNullPointer;
    if (sw == 1 || sh == 1) return kPrimErrSize;
    if (sw > 0x1ffffff || sh > 0x1ffffff || dw > 0x1ffffff || dh > 0x1ffffff) return kPrimErrSizeOverflow;

    std::memset(spec, 0, sizeof *spec);
    uint8_t* const variable = reinterpret_cast<uint8_t*>(spec) + sizeof *spec;
    const int32_t flags = RegionFlags(borderType, kind);
    double F[6] = {0, 0, 0, 0, 0, 0};
    int32_t initStatus = kPrimOk;
    int32_t shX, shY;
    if (cubicB == 0.0 && IntegerShift(c, direction, shX, shY)) {
        PrimAffineWarpIntegerMap* map = reinterpret_cast<PrimAffineWarpIntegerMap*>(variable);
        std::memset(map, 0, sizeof *map);
        const Rect64 r = Covered(shX, shY, sw, sh, dw, dh);
        if ((r.x0 > r.x1 || r.y0 > r.y1) && (kind == 0 || (kind == 7 && (borderType & 0xF0) == 0))) {
            initStatus = kPrimWarnNoOverlap;
        } else {
            map->dstX0 = r.x0, map->dstY0 = r.y0, map->dstX1 = r.x1, map->dstY1 = r.y1;
            map->rotation = 360;
            map->m00 = map->m11 = 1;
            map->shiftX = shX, map->shiftY = shY;
            map->backShiftX = -shX, map->backShiftY = -shY;
            map->srcLastX = int32_t(sw - 1), map->srcLastY = int32_t(sh - 1);
        }
        spec->integerMap = map;
    } else {
        double back[6];
        if (direction == 0) {
            std::memcpy(F, c, sizeof F);
            Invert(c, back);
        } else {
            Invert(c, F);
            std::memcpy(back, c, sizeof back);
        }
        std::memcpy(spec->dstToSrc, back, sizeof back);
        const RectF in = InnerSource(kind, flags, double(sw), double(sh));
        const bool degenerate = in.x0 >= in.x1 || in.y0 >= in.y1;
        PrimWarpQuad q;
        MapRect(F, q, in.x0, in.y0, in.x1, in.y1);
        int32_t check = CheckQuad(q);
        if ((check == -4 || check == -5) && (borderType & 0xF0) == 0xF0) return kPrimErrSingularCoeffs;
        PrimAffineWarpRowSpan* innerTable = reinterpret_cast<PrimAffineWarpRowSpan*>(variable);
        int32_t iFirst = -1, iLast = -2;
        if (degenerate || !QuadRegion(q, Orientation(q), innerTable, iFirst, iLast, 0, 0, dw - 1, dh - 1)) {
            iFirst = -1, iLast = -2;
            if (kind == 7 || kind == 0) initStatus = kPrimWarnNoOverlap;
        }
        const bool innerEmpty = iFirst > iLast;
        PrimAffineWarpRowSpan* innerSpans = innerTable;
        PrimAffineWarpRowSpan* outerTable = innerEmpty ? innerTable : innerTable + (iLast - iFirst + 1);
        PrimAffineWarpRowSpan* tail = outerTable;
        if ((kind == 6 && flags == 0) || kind == 7) {
            const double W = double(sw), H = double(sh);
            const RectF out = kind == 6 ? RectF{-2, -2, W + 1, H + 1} : RectF{0, 0, W - 1, H - 1};
            MapRect(F, q, out.x0, out.y0, out.x1, out.y1);
            check = CheckQuad(q);
            if (check == -4 || check == -5) {
                std::memset(spec, 0, sizeof *spec);
                return kPrimErrSingularCoeffs;
            }
            int32_t oFirst = -1, oLast = -2;
            if (!QuadRegion(q, Orientation(q), outerTable, oFirst, oLast, 0, 0, dw - 1, dh - 1)) {
                oFirst = -1, oLast = -2;
                initStatus = kind == 6 ? kPrimOk : kPrimWarnNoOverlap;
            } else if (innerEmpty) {
                initStatus = kPrimOk;
            } else {
                const int32_t nf = iFirst > oFirst ? iFirst : oFirst, nl = iLast < oLast ? iLast : oLast;
                innerSpans += oFirst - iFirst > 0 ? oFirst - iFirst : 0;
                iFirst = nf, iLast = nl;
            }
            spec->outerRowFirst = oFirst, spec->outerRowLast = oLast;
            spec->outerSpans = outerTable;
            tail = outerTable + (oLast - oFirst + 1);
        }
        spec->innerRowFirst = iFirst, spec->innerRowLast = iLast;
        spec->innerSpans = innerSpans;
        int64_t rect[4];
        const int32_t tableBorder = TableBorder(borderType, kind);
        if (SeparableTest(dataType, F, 6) && InteriorRect(sw, sh, F, 6, tableBorder, rect, 0, 0, dw, dh)) {
            PrimCubicSeparableTables* tables = reinterpret_cast<PrimCubicSeparableTables*>(tail);
            const int32_t st = BuildWeights(sw, sh, F, tableBorder, tables, float(cubicB), float(cubicC), rect[0],
                                            rect[1], rect[2], rect[3], reinterpret_cast<float*>(initBuffer));
            if (st != 0) return st;
            spec->separableTables = tables;
        }
    }
    spec->tag = tag;
    spec->srcWidth = int32_t(sw), spec->srcHeight = int32_t(sh);
    spec->srcRoiWidth = int32_t(sw), spec->srcRoiHeight = int32_t(sh);
    spec->dstWidth = int32_t(dw), spec->dstHeight = int32_t(dh);
    spec->direction = direction;
    spec->dataType = dataType;
    spec->interpolation = 6;
    spec->smoothEdges = smoothEdges;
    spec->cubicB = cubicB, spec->cubicC = cubicC;
    spec->borderType = borderType;
    spec->channels = channels;
    spec->initStatus = initStatus;
    if (smoothEdges != 0) {
        MapRect(F, spec->srcQuad, 0, 0, double(sw - 1), double(sh - 1));
        spec->srcQuadOrientation = Orientation(spec->srcQuad);
    }
    // Every constant-border code keeps the caller's values: the run fills with them.
    if (kind == 6)
        for (int i = 0; i < channels; ++i) spec->borderValues[i] = borderValues[i];
    return initStatus;
}

// The separable run's index slices and row buffers for a window of w × h.
int64_t SeparableBufferSize(int64_t w, int64_t h, int32_t interpolation, int32_t dataType, int32_t channels) {
    const int64_t e = dataType == 19 ? 8 : 4, k = interpolation == 6 ? 2 : interpolation == 2 ? 1 : 0;
    return AlignUp32(4 * w) + AlignUp32(4 * h) + 2 * k * AlignUp32(e * w * channels) + 64;
}

PrimStatus GetBufferSizeBody(const PrimAffineWarpSpec* spec, int64_t width, int64_t height, int64_t* size) {
    if (!spec || !size) return kPrimErrNullPointer;
    if (width < 0 || height < 0) return kPrimErrSize;
    if (width == 0 || height == 0) return kPrimWarnEmptyWindow;
    if (spec->specVariant == 0 && spec->separableTables) {
        *size = SeparableBufferSize(width, height, spec->interpolation, spec->dataType, spec->channels) + 64;
    } else if (spec->specVariant == 0) {
        *size = kAvxBuild ? 128 : 64;
    } else if (spec->specVariant == 1 && kAvxBuild) {
        const int64_t w = spec->dstWidth < width ? spec->dstWidth : width;
        *size = ((w * 128 + 496) & ~int64_t(511)) + 256;
    } else {
        return kPrimErrSpecMismatch;
    }
    return width > spec->dstWidth || height > spec->dstHeight ? kPrimWarnWindowClipped : kPrimOk;
}

// ---- pixels -----------------------------------------------------------------

// The nine weight constants of one call; the AVX2 and AVX-512 builds fuse
// four of them.
struct Weights {
    float a1, a2, a3, a4, a5, a6, a7, a8, a9;
    explicit Weights(double B, double C)
        : a1(float(0.16666666666666666 * B)),
          a2(float(MulAdd(B, 0.5, C))),
          a3(float(C + MulAdd(B, 0.5, C))),
          a4(float(MulAdd(B, -0.16666666666666666, -C))),
          a5(float(MulAdd(B, -0.3333333333333333, 1))),
          a6(float(((B - 3) + B) + C)),
          a7(float(MulAdd(B, -1.5, 2) - C)),
          a8(float(kFused ? std::fma(B, 2.5, C) + (C - 3) : ((2.5 * B - 3) + C) + C)),
          a9(float(C)) {}
    // Weights of taps -1 .. +2 for phase t; tiny phases and powers count as 0.
    void At(float t, float w[4]) const {
        if (!(std::fabs(t) > 1e-16f)) t = 0;
        const float t2 = std::fabs(t) > 1e-8f ? t * t : 0.0f;
        const float t3 = std::fabs(t) > 4.6416e-6f ? (t * t) * t : 0.0f;
        if (kFused) {
            w[0] = std::fma(a4, t3, std::fma(a3, t2, std::fma(-t, a2, a1)));
            w[1] = std::fma(a7, t3, std::fma(a6, t2, a5));
            w[2] = std::fma(-a7, t3, std::fma(-a8, t2, std::fma(t, a2, a1)));
            w[3] = std::fma(-a9, t2, -(a4 * t3));
            return;
        }
        w[0] = ((a1 - t * a2) + a3 * t2) + a4 * t3;
        w[1] = (a6 * t2 + a5) + a7 * t3;
        w[2] = ((t * a2 + a1) - a8 * t2) + (-(a7 * t3));
        w[3] = (-(a4 * t3)) - a9 * t2;
    }
};

// Coordinates far beyond the source are held a fixed distance out, so they
// convert to integers and keep their side.
constexpr double kFar = 1073741824.0;

inline double HoldNear(double c) { return c < -kFar ? -kFar : c > kFar ? kFar : c; }

// floor(s), exact for integral s.
inline int32_t ExactFloor(double s) {
    s = HoldNear(s);
    const double r = std::nearbyint(s);
    return int32_t(s - r == 0 ? s : std::nearbyint(s - 0.5));
}

// Taps n - 1 .. n + 2 of one axis, n = floor(s), each outside 0..limit
// marked 0x7fffffff; returns the phase s - n.
float AxisTaps(int32_t limit, int32_t* taps, double s) {
    const int32_t n = ExactFloor(s);
    for (int k = 0; k < 4; ++k) {
        const int32_t t = n - 1 + k;
        taps[k] = t < 0 || t > limit ? 0x7fffffff : t;
    }
    return float(HoldNear(s) - n);
}

// The order in which one tap row adds its four products (taps -1 .. +2);
// the fused builds use one grouping for every pixel.
enum SumOrder { kNatural, kCentreFirst, kPairwise };

template <SumOrder kOrder>
inline float TapRow(const float v[4], const float w[4]) {
    if (kFused) return std::fma(w[1], v[1], w[2] * v[2]) + std::fma(w[0], v[0], w[3] * v[3]);
    const float x0 = v[0] * w[0], x1 = v[1] * w[1], x2 = v[2] * w[2], x3 = v[3] * w[3];
    if (kOrder == kNatural) return ((x0 + x1) + x2) + x3;
    if (kOrder == kCentreFirst) return ((x1 + x2) + x0) + x3;
    return (x0 + x1) + (x2 + x3);
}

// The four tap rows h weighted by the row weights w.
template <SumOrder kOrder>
inline float TapRows(const float h[4], const float w[4]) {
    if (kFused) return std::fma(w[3], h[3], std::fma(w[1], h[1], std::fma(w[0], h[0], w[2] * h[2])));
    return TapRow<kOrder>(h, w);
}

inline const float* SrcAt(const float* src, int64_t step, int64_t r, int64_t col) {
    return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(src) + uintptr_t(r * step) + uintptr_t(col * 4));
}

struct Box {
    int32_t xMin, xMax, yMin, yMax;
};

// A constant-border pixel whose taps may leave the box: marked taps read the
// border value.
float ConstPixel(const float* src, int64_t step, double sx, double sy, const Weights& k, const Box& box, float border) {
    int32_t tx[4], ty[4];
    float wx[4], wy[4], h[4];
    k.At(AxisTaps(box.xMax, tx, sx), wx);
    k.At(AxisTaps(box.yMax, ty, sy), wy);
    for (int j = 0; j < 4; ++j) {
        float v[4];
        for (int i = 0; i < 4; ++i) v[i] = (tx[i] | ty[j]) == 0x7fffffff ? border : *SrcAt(src, step, ty[j], tx[i]);
        h[j] = TapRow<kNatural>(v, wx);
    }
    return TapRows<kNatural>(h, wy);
}

// A replicate or inside-only pixel: each tap clamped into the box.
float ClampPixel(const float* src, int64_t step, double sx, double sy, const Weights& k, const Box& box) {
    const int32_t kx = ExactFloor(sx), ky = ExactFloor(sy);
    float wx[4], wy[4], h[4];
    k.At(float(HoldNear(sx) - kx), wx);
    k.At(float(HoldNear(sy) - ky), wy);
    int32_t cols[4];
    for (int i = 0; i < 4; ++i) {
        const int32_t c = kx - 1 + i;
        cols[i] = c < box.xMin ? box.xMin : c > box.xMax ? box.xMax : c;
    }
    for (int j = 0; j < 4; ++j) {
        int32_t r = ky - 1 + j;
        r = r < box.yMin ? box.yMin : r > box.yMax ? box.yMax : r;
        const float* row = SrcAt(src, step, r, 0);
        const float v[4] = {row[cols[0]], row[cols[1]], row[cols[2]], row[cols[3]]};
        h[j] = TapRow<kCentreFirst>(v, wx);
    }
    return TapRows<kCentreFirst>(h, wy);
}

// A pixel whose base is clamped so that its 4 × 4 neighbourhood is in the box.
float DirectPixel(const float* src, int64_t step, double sx, double sy, const Weights& k, const Box& box) {
    int32_t kx = ExactFloor(sx), ky = ExactFloor(sy);
    kx = kx > box.xMax - 2 ? box.xMax - 2 : kx;
    kx = kx < box.xMin + 1 ? box.xMin + 1 : kx;
    ky = ky > box.yMax - 2 ? box.yMax - 2 : ky;
    ky = ky < box.yMin + 1 ? box.yMin + 1 : ky;
    float wx[4], wy[4], h[4];
    k.At(float(sx - kx), wx);
    k.At(float(sy - ky), wy);
    for (int j = 0; j < 4; ++j) {
        const float* p = SrcAt(src, step, ky - 1 + j, kx - 1);
        h[j] = kPairwiseDirect ? TapRow<kPairwise>(p, wx) : TapRow<kNatural>(p, wx);
    }
    return TapRows<kCentreFirst>(h, wy);
}

// ---- recipe S: polynomial tables, three position rules (SSE4 and AVX) ----

#if PRIM_TARGET >= PRIM_TARGET_SSE4
inline __m128 Mul(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
inline __m128 Add(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
inline __m128 Fma(__m128 a, __m128 b, __m128 c) { return _mm_fmadd_ps(a, b, c); }
#else
inline __m128 Fma(__m128 a, __m128 b, __m128 c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
#endif

void PolyCoeffs(PrimCubicPolyTable& T, double B, double C) {
    const double bc = MulAdd(B, 0.5, C);
    const double t3m1 = MulAdd(B, -0.16666666666666666, -C);
    const double t30 = MulAdd(B, -1.5, 2.0) - C;
    const double t2p1 = kFused ? -std::fma(B, 2.5, C) - (C - 3) : 3 - ((B * 2.5 + C) + C);
    const float row3[4] = {float(t3m1), float(t30), -float(t30), -float(t3m1)};
    const float row2[4] = {float(C + bc), float(((B - 3) + B) + C), float(t2p1), float(-C)};
    const float row1[4] = {-float(bc), 0.0f, float(bc), 0.0f};
    const float row0[4] = {float(B * 0.16666666666666666), float(MulAdd(B, -0.3333333333333333, 1.0)),
                           float(B * 0.16666666666666666), 0.0f};
    std::memcpy(T.c[0], row3, 16);
    std::memcpy(T.c[1], row2, 16);
    std::memcpy(T.c[2], row1, 16);
    std::memcpy(T.c[3], row0, 16);
}

void PolyCoeffsDup(const PrimCubicPolyTable& T, PrimCubicPolyTableDup& D) {
    for (int r = 0; r < 4; ++r) {
        std::memcpy(D.c[r], T.c[r], 16);
        std::memcpy(D.c[r] + 4, T.c[r], 16);
    }
}

enum RowRule { kRuleConst, kRuleClamp, kRuleInterior };

// The four tap weights of phase t.
template <RowRule kRule>
inline __m128 PolyWeights(const float (*T)[4], float t) {
    const __m128 T0 = _mm_loadu_ps(T[0]), T1 = _mm_loadu_ps(T[1]), T2 = _mm_loadu_ps(T[2]), T3 = _mm_loadu_ps(T[3]);
    const __m128 vt = _mm_set1_ps(t);
    if (kFused && kRule == kRuleInterior) return Fma(Fma(Fma(T0, vt, T1), vt, T2), vt, T3);
    const float t2f = t * t;
    const __m128 t2 = _mm_set1_ps(t2f), t3 = _mm_set1_ps(t * t2f);
    if (kFused) return Fma(t3, T0, Fma(t2, T1, Fma(vt, T2, T3)));
    return Add(Mul(t3, T0), Add(Add(Mul(vt, T2), T3), Mul(t2, T1)));
}

// Vertical pass over four tap rows (each a vector of the four tap columns),
// then the horizontal pass.
template <RowRule kRule>
inline float PolySample(const __m128* r, __m128 wy, __m128 wx) {
    const __m128 w0 = _mm_shuffle_ps(wy, wy, 0x00), w1 = _mm_shuffle_ps(wy, wy, 0x55);
    const __m128 w2 = _mm_shuffle_ps(wy, wy, 0xaa), w3 = _mm_shuffle_ps(wy, wy, 0xff);
    __m128 s;
    if (!kFused)
        s = Add(Add(Mul(w0, r[0]), Mul(w1, r[1])), Add(Mul(w2, r[2]), Mul(w3, r[3])));
    else if (kRule == kRuleConst)
        s = Add(Fma(w0, r[0], Mul(w1, r[1])), Fma(w3, r[3], Mul(w2, r[2])));
    else if (kRule == kRuleClamp)
        s = Fma(w0, r[0], Fma(w2, r[2], Fma(w3, r[3], Mul(w1, r[1]))));
    else
        s = Fma(w0, r[0], Fma(w1, r[1], Fma(w2, r[2], Mul(w3, r[3]))));
    const __m128 p = Mul(wx, s);
    float q[4];
    _mm_storeu_ps(q, p);
    return (q[0] + q[1]) + (q[2] + q[3]);
}

// Position and phase of one axis by the rule of the kernel.
template <RowRule kRule>
inline int32_t Position(double c, int32_t lo, int32_t hi, float& phase) {
    int32_t p;
    if (kRule == kRuleConst) {
        c = HoldNear(c);
        const double f = Floor(c);
        p = int32_t(f);
        phase = float(c - f);
        return p;
    }
    if (kRule == kRuleClamp) {
        c = HoldNear(c);
        p = _mm_cvtsd_si32(_mm_set_sd(c - 0.5));  // the current rounding mode: nearest
        phase = float(c - p);
        return p;
    }
    p = int32_t(HoldNear(c));
    p = p < lo + 1 ? lo + 1 : p > hi - 2 ? hi - 2 : p;
    phase = float(c - p);
    return p;
}

// One pixel of the constant or clamped row kernel at coordinate (y, x).
template <RowRule kRule>
float GuardedSample(const float* src, int64_t step, const float (*T)[4], const int32_t* lo, const int32_t* hi, double y,
                    double x, float border) {
    float ty, tx;
    const int32_t py = Position<kRule>(y, lo[0], hi[0], ty), px = Position<kRule>(x, lo[1], hi[1], tx);
    int32_t cols[4];
    bool colOut[4];
    for (int k = 0; k < 4; ++k) {
        const int32_t c = px - 1 + k;
        colOut[k] = c < lo[1] || c > hi[1];
        cols[k] = c < lo[1] ? lo[1] : c > hi[1] ? hi[1] : c;
    }
    __m128 r[4];
    for (int j = 0; j < 4; ++j) {
        int32_t rr = py - 1 + j;
        const bool rowOut = rr < lo[0] || rr > hi[0];
        rr = rr < lo[0] ? lo[0] : rr > hi[0] ? hi[0] : rr;
        const float* row = SrcAt(src, step, rr, 0);
        float v[4];
        for (int k = 0; k < 4; ++k) v[k] = kRule == kRuleConst && (rowOut || colOut[k]) ? border : row[cols[k]];
        r[j] = _mm_loadu_ps(v);
    }
    return PolySample<kRule>(r, PolyWeights<kRule>(T, ty), PolyWeights<kRule>(T, tx));
}

template <RowRule kRule>
int32_t RowGuarded(const float* src, int64_t step, int32_t first, int32_t last, float* dst, const PrimCubicPolyTable& T,
                   const int32_t* lo, const int32_t* hi, const double* P, const double* D, float border) {
    if (first > last) return 0;
    double y = MulAdd(double(first), D[0], P[0]), x = MulAdd(double(first), D[1], P[1]);
    for (int32_t i = first; i <= last; ++i, y += D[0], x += D[1])
        dst[i] = GuardedSample<kRule>(src, step, T.c, lo, hi, y, x, border);
    return last - first + 1;
}

// The interior rule: taps read as four consecutive floats of four rows. Four
// columns per step; a remaining pair and single take the lanes in order.
int32_t RowInterior(int32_t first, int32_t last, int64_t step, float* dst, const PrimCubicPolyTableDup& T,
                    const int32_t* lo, const int32_t* hi, int32_t step32, const float* src, const double* P,
                    const double* D, const double* M) {
    if (first > last) return 0;
    float Tc[4][4];
    for (int r = 0; r < 4; ++r) std::memcpy(Tc[r], T.c[r], 16);
    const int64_t rowStep = int64_t(step32);
    (void)step;
    double y[4], x[4];
    auto One = [&](int lane, int32_t col) {
        float ty, tx;
        const int32_t py = Position<kRuleInterior>(y[lane], lo[0], hi[0], ty);
        const int32_t px = Position<kRuleInterior>(x[lane], lo[1], hi[1], tx);
        __m128 r[4];
        for (int j = 0; j < 4; ++j) {
            const float* p = reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(src) +
                                                            uintptr_t(int64_t(py - 1 + j) * rowStep) +
                                                            uintptr_t(int64_t(px - 1) * 4));
            r[j] = _mm_loadu_ps(p);
        }
        dst[col] = PolySample<kRuleInterior>(r, PolyWeights<kRuleInterior>(Tc, ty), PolyWeights<kRuleInterior>(Tc, tx));
    };
    y[0] = MulAdd(double(first), D[0], P[0]), x[0] = MulAdd(double(first), D[1], P[1]);
    int32_t i = first;
    if (PRIM_TARGET == PRIM_TARGET_SSE4) {
        // Two columns per step: the second is the first plus D; pairs
        // advance by M.
        auto Pixel = [&](double py, double px, int32_t col) {
            y[3] = py, x[3] = px;
            One(3, col);
        };
        for (; last - i + 1 >= 2; i += 2, y[0] += M[0], x[0] += M[1]) {
            Pixel(y[0], x[0], i);
            Pixel(y[0] + D[0], x[0] + D[1], i + 1);
        }
        if (i == last) Pixel(y[0], x[0], i);
        return last - first + 1;
    }
    y[1] = MulAdd(double(first + 1), D[0], P[0]), x[1] = MulAdd(double(first + 1), D[1], P[1]);
    y[2] = y[0] + M[0], x[2] = x[0] + M[1];
    y[3] = y[1] + M[0], x[3] = x[1] + M[1];
    const double M2y = 2 * M[0], M2x = 2 * M[1];
    for (; last - i + 1 >= 4; i += 4) {
        for (int l = 0; l < 4; ++l) One(l, i + l);
        for (int l = 0; l < 4; ++l) y[l] += M2y, x[l] += M2x;
    }
    int lane = 0;
    if (last - i + 1 >= 2) {
        One(0, i), One(1, i + 1);
        i += 2, lane = 2;
    }
    if (i == last) One(lane, i);
    return last - first + 1;
}
#endif

enum KernelKind { kInMem, kReplicate, kConst, kInsideOnly };

struct KernelArgs {
    const float* src;
    int64_t srcStep;
    uintptr_t origin;  // address of destination pixel (0, 0)
    int64_t dstStep;
    int32_t xFirst, xLast;
    int32_t yFirst, yLast;               // rows the kernel visits
    const PrimAffineWarpRowSpan* outer;  // from row yFirst (constant, inside-only)
    int32_t innerFirst, innerLast;
    const PrimAffineWarpRowSpan* inner;  // from row innerFirst
    const double* c;
    Box box;
    float border;
};

// Walks the rows a kernel visits: each row's written columns first..last
// and its inner part iFirst..iLast (empty: iFirst > iLast), with the source
// point (ry, rx) of column 0. Returns 30 when the in-memory or inside-only
// kernel wrote nothing.
template <KernelKind kKind, class RowFn>
PrimStatus EachRow(const KernelArgs& a, RowFn&& fn) {
    int64_t written = 0;
    const int32_t y0 = kKind == kInMem ? a.innerFirst : a.yFirst;
    const int32_t y1 = kKind == kInMem ? a.innerLast : a.yLast;
    if (kKind == kInMem && y1 < y0) return kPrimWarnNoOverlap;
    double rx = MulAdd(a.c[1], double(y0), a.c[2]);
    double ry = MulAdd(a.c[4], double(y0), a.c[5]);
    for (int32_t y = y0; y <= y1; ++y, rx += a.c[1], ry += a.c[4]) {
        int32_t first = a.xFirst, last = a.xLast;
        if (kKind == kConst || kKind == kInsideOnly) {
            const PrimAffineWarpRowSpan s = a.outer[y - a.yFirst];
            first = s.colFirst > first ? s.colFirst : first;
            last = s.colLast < last ? s.colLast : last;
        }
        int32_t iFirst = last + 1, iLast = last;
        if (y >= a.innerFirst && y <= a.innerLast) {
            const PrimAffineWarpRowSpan s = a.inner[y - a.innerFirst];
            iLast = s.colLast < last ? s.colLast : last;
            iFirst = s.colFirst > first ? s.colFirst : first;
            if (s.colFirst > iLast) iFirst = last + 1;
        }
        if (kKind == kInMem) first = iFirst, last = iLast;
        if (first > last) continue;
        written += last - first + 1;
        fn(reinterpret_cast<float*>(a.origin + uintptr_t(int64_t(y) * a.dstStep)), first, last, iFirst, iLast, ry, rx);
    }
    if ((kKind == kInMem || kKind == kInsideOnly) && written == 0) return kPrimWarnNoOverlap;
    return kPrimOk;
}

#if PRIM_TARGET >= PRIM_TARGET_SSE4
// The kernel of 32-bit row steps: guarded runs through the constant or the
// clamped row kernel, the inner run through the interior row kernel.
template <KernelKind kKind>
PrimStatus KernelS(const KernelArgs& a, double B, double C) {
    constexpr RowRule kRule = kKind == kConst ? kRuleConst : kRuleClamp;
    PrimCubicPolyTable T;
    PrimCubicPolyTableDup TD;
    PolyCoeffs(T, B, C);
    PolyCoeffsDup(T, TD);
    const int32_t lo[2] = {a.box.yMin, a.box.xMin}, hi[2] = {a.box.yMax, a.box.xMax};
    const double D[2] = {a.c[3], a.c[0]}, M[2] = {2 * a.c[3], 2 * a.c[0]};
    return EachRow<kKind>(a, [&](float* row, int32_t first, int32_t last, int32_t iFirst, int32_t iLast, double ry,
                                 double rx) {
        const double P[2] = {ry, rx};
        if (kKind != kInMem)
            RowGuarded<kRule>(a.src, a.srcStep, first, iFirst - 1 < last ? iFirst - 1 : last, row, T, lo, hi, P, D,
                              a.border);
        const int32_t n = RowInterior(iFirst, iLast, a.srcStep, row, TD, lo, hi, int32_t(a.srcStep), a.src, P, D, M);
        if (kKind != kInMem) RowGuarded<kRule>(a.src, a.srcStep, iFirst + n, last, row, T, lo, hi, P, D, a.border);
    });
}
#endif

// Recipe L over one region, one pixel at a time with 64-bit addresses: the
// body of the wide members. Coordinates run through the whole written range
// of a row.
template <KernelKind kKind>
PrimStatus KernelL(const KernelArgs& a, double B, double C) {
    const Weights k(B, C);
    auto Guarded = [&](double sx, double sy) {
        return kKind == kConst ? ConstPixel(a.src, a.srcStep, sx, sy, k, a.box, a.border)
                               : ClampPixel(a.src, a.srcStep, sx, sy, k, a.box);
    };
    return EachRow<kKind>(
        a, [&](float* row, int32_t first, int32_t last, int32_t iFirst, int32_t iLast, double ry, double rx) {
            double sx = MulAdd(double(first), a.c[0], rx), sy = MulAdd(double(first), a.c[3], ry);
            int32_t x = first;
            if (kKind != kInMem)
                for (; x < iFirst && x <= last; ++x, sx += a.c[0], sy += a.c[3]) row[x] = Guarded(sx, sy);
            for (; x <= iLast && x <= last; ++x, sx += a.c[0], sy += a.c[3])
                row[x] = DirectPixel(a.src, a.srcStep, sx, sy, k, a.box);
            if (kKind != kInMem)
                for (; x <= last; ++x, sx += a.c[0], sy += a.c[3]) row[x] = Guarded(sx, sy);
        });
}

// The arguments of a wide member; dst is column 0 of row rowFirst.
KernelArgs WideArgs(const float* src, int64_t srcStep, float* dst, int64_t dstStep, int32_t xFirst, int32_t xLast,
                    int32_t rowFirst, const double* coeffs, Box box) {
    KernelArgs a{};
    a.src = src, a.srcStep = srcStep, a.dstStep = dstStep;
    a.origin = reinterpret_cast<uintptr_t>(dst) - uintptr_t(int64_t(rowFirst) * dstStep);
    a.xFirst = xFirst, a.xLast = xLast;
    a.c = coeffs;
    a.box = box;
    return a;
}

inline float* RowOf(const KernelArgs& a, int32_t row) {
    return reinterpret_cast<float*>(a.origin + uintptr_t(int64_t(row) * a.dstStep));
}

// One region through the wide member of its kind.
template <KernelKind kKind>
PrimStatus Wide(const KernelArgs& a, double B, double C) {
    if (kKind == kInMem)
        return PRIM_FN(primAffineWarpCubicInMemWide)(a.src, a.srcStep, RowOf(a, a.innerFirst), a.dstStep, a.xFirst,
                                                     a.xLast, B, C, a.innerFirst, a.innerLast, a.inner, a.c, a.box.xMax,
                                                     a.box.yMax);
    if (kKind == kReplicate)
        return PRIM_FN(primAffineWarpCubicReplicateWide)(a.src, a.srcStep, RowOf(a, a.yFirst), a.dstStep, a.xFirst,
                                                         a.xLast, B, C, a.yFirst, a.yLast, a.innerFirst, a.innerLast,
                                                         a.inner, a.c, a.box.xMax, a.box.yMax);
    if (kKind == kConst)
        return PRIM_FN(primAffineWarpCubicConstWide)(a.src, a.srcStep, RowOf(a, a.yFirst), a.dstStep, a.xFirst, a.xLast,
                                                     B, C, a.yFirst, a.yLast, a.outer, a.innerFirst, a.innerLast,
                                                     a.inner, a.c, a.box.xMax, a.box.yMax, &a.border);
    return PRIM_FN(primAffineWarpCubicInsideOnlyWide)(
        a.src, a.srcStep, RowOf(a, a.yFirst), a.dstStep, a.xFirst, a.xLast, B, C, a.yFirst, a.yLast, a.outer,
        a.innerFirst, a.innerLast, a.inner, a.c, a.box.xMin, a.box.xMax, a.box.yMin, a.box.yMax);
}

// One region of the window; returns 30 when the in-memory or inside-only
// kernel wrote nothing. The SSSE3 build and steps beyond 32 bits take the
// wide members.
template <KernelKind kKind>
PrimStatus Kernel(const KernelArgs& a, double B, double C) {
#if PRIM_TARGET >= PRIM_TARGET_SSE4
    if (a.srcStep >= -0x7fffffff && a.srcStep <= 0x7fffffff && a.dstStep >= -0x7fffffff && a.dstStep <= 0x7fffffff)
        return KernelS<kKind>(a, B, C);
#endif
    return Wide<kKind>(a, B, C);
}

// Fills width × height pixels from dst with one value; an empty area writes
// nothing.
PrimStatus FillConst(float value, float* dst, int64_t dstStep, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return kPrimOk;
    if (width <= 0x1ffffff && height <= 0x1ffffff && (dstStep <= 0x7fffffff && dstStep >= -0x7fffffff)) {
        const PrimStatus st =
            PRIM_FN(primSet32fC1)(value, dst, int32_t(dstStep), PrimSize{int32_t(width), int32_t(height)});
        return st < 0 ? st : kPrimOk;
    }
    for (int64_t r = 0; r < height; ++r) {
        float* row = reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(dst) + uintptr_t(r * dstStep));
        for (int64_t done = 0; done < width;) {
            const int64_t n = width - done < 0x1ffffff ? width - done : 0x1ffffff;
            const PrimStatus st = PRIM_FN(primSet32fC1)(value, row + done, 4, PrimSize{int32_t(n), 1});
            if (st < 0) return st;
            done += n;
        }
    }
    return kPrimOk;
}

// Every pixel of the rectangle outside the block [xa, xb] x [ya, yb] takes
// the value of the block pixel nearest to it: corners by one value each,
// the rows above and below as copies of the block's edge rows, the rest of
// the block's rows by the pixel at their end.
void ReplicateAround(uintptr_t origin, int64_t dstStep, int64_t x, int64_t y, int64_t w, int64_t h, int64_t xa,
                     int64_t xb, int64_t ya, int64_t yb) {
    auto Row = [&](int64_t r) { return reinterpret_cast<float*>(origin + uintptr_t(r * dstStep)); };
    const int64_t xe = x + w - 1, ye = y + h - 1, bytes = (xb - xa + 1) * 4;
    if (ya > y) {
        FillConst(Row(ya)[xa], Row(y) + x, dstStep, xa - x, ya - y);
        FillConst(Row(ya)[xb], Row(y) + xb + 1, dstStep, xe - xb, ya - y);
        PRIM_FN(primCopyLarge8uC1)
        (reinterpret_cast<const uint8_t*>(Row(ya) + xa), 0, reinterpret_cast<uint8_t*>(Row(y) + xa), dstStep, bytes,
         ya - y);
    }
    for (int64_t r = ya; r <= yb; ++r) {
        float* row = Row(r);
        if (xa > x) FillConst(row[xa], row + x, 4, xa - x, 1);
        if (xe > xb) FillConst(row[xb], row + xb + 1, 4, xe - xb, 1);
    }
    if (ye > yb) {
        FillConst(Row(yb)[xa], Row(yb + 1) + x, dstStep, xa - x, ye - yb);
        FillConst(Row(yb)[xb], Row(yb + 1) + xb + 1, dstStep, xe - xb, ye - yb);
        PRIM_FN(primCopyLarge8uC1)
        (reinterpret_cast<const uint8_t*>(Row(yb) + xa), 0, reinterpret_cast<uint8_t*>(Row(yb + 1) + xa), dstStep,
         bytes, ye - yb);
    }
}

// The whole-pixel translation: the block of the rectangle that the shifted
// source covers is copied. Only the replicate and constant borders without
// in-memory flags fill the rest; every other border leaves it as it was,
// and a rectangle that misses the source then gets nothing at all.
PrimStatus ShiftCopy(const float* src, int64_t srcStep, uintptr_t origin, int64_t dstStep, int64_t x, int64_t y,
                     int64_t w, int64_t h, const PrimAffineWarpSpec* spec, int32_t kind, float border) {
    const PrimAffineWarpIntegerMap& m = *spec->integerMap;
    const bool flags = (spec->borderType & 0xF0) != 0;
    const bool replicate = kind == 1 && !flags, constant = kind == 6 && !flags;
    int64_t xa = x > m.dstX0 ? x : m.dstX0, xb = x + w - 1 < m.dstX1 ? x + w - 1 : m.dstX1;
    int64_t ya = y > m.dstY0 ? y : m.dstY0, yb = y + h - 1 < m.dstY1 ? y + h - 1 : m.dstY1;
    auto Row = [&](int64_t r) { return reinterpret_cast<float*>(origin + uintptr_t(r * dstStep)); };
    if (xa <= xb && ya <= yb) {
        PRIM_FN(primCopyLarge8uC1)
        (reinterpret_cast<const uint8_t*>(SrcAt(src, srcStep, ya - m.shiftY, xa - m.shiftX)), srcStep,
         reinterpret_cast<uint8_t*>(Row(ya) + xa), dstStep, (xb - xa + 1) * 4, yb - ya + 1);
    } else if (constant) {
        FillConst(border, Row(y) + x, dstStep, w, h);
        return kPrimOk;
    } else if (replicate) {
        // An axis that misses collapses onto the rectangle's first column or
        // row, whose pixels take the clamped nearest source pixel.
        if (xa > xb) xa = xb = x;
        if (ya > yb) ya = yb = y;
        for (int64_t r = ya; r <= yb; ++r)
            for (int64_t c = xa; c <= xb; ++c) {
                int64_t sc = int64_t(m.m00) * c + int64_t(m.m01) * r + m.backShiftX;
                int64_t sr = int64_t(m.m10) * c + int64_t(m.m11) * r + m.backShiftY;
                sc = sc > m.srcLastX ? m.srcLastX : sc;
                sr = sr > m.srcLastY ? m.srcLastY : sr;
                std::memcpy(Row(r) + c, SrcAt(src, srcStep, sr < 0 ? 0 : sr, sc < 0 ? 0 : sc), 4);
            }
    } else {
        return kPrimWarnNoOverlap;
    }
    if (constant) {
        const int64_t xe = x + w - 1, ye = y + h - 1;
        FillConst(border, Row(y) + x, dstStep, w, ya - y);
        FillConst(border, Row(ya) + x, dstStep, xa - x, yb - ya + 1);
        FillConst(border, Row(ya) + xb + 1, dstStep, xe - xb, yb - ya + 1);
        FillConst(border, Row(yb + 1) + x, dstStep, w, ye - yb);
    } else if (replicate) {
        ReplicateAround(origin, dstStep, x, y, w, h, xa, xb, ya, yb);
    }
    return kPrimOk;
}

// Target pixel (xt, yt) becomes target·wt + other·wo, in double; code 8 is
// one float channel (low three bits: channels, 0 meaning one).
void BlendPixel(uintptr_t origin, int64_t step, int32_t code, int32_t xt, int32_t yt, int32_t xo, double wt, double wo,
                int32_t yo) {
    if ((code & ~7) != 8) return;
    const int64_t n = (code & 7) == 0 ? 1 : code & 7;
    float* t = reinterpret_cast<float*>(origin + uintptr_t(int64_t(yt) * step) + uintptr_t(int64_t(xt) * n * 4));
    const float* o =
        reinterpret_cast<const float*>(origin + uintptr_t(int64_t(yo) * step) + uintptr_t(int64_t(xo) * n * 4));
    for (int64_t i = 0; i < n; ++i) t[i] = float(double(t[i]) * wt + double(o[i]) * wo);
}

struct PixelPos {
    int32_t x, y;
    bool operator==(const PixelPos& p) const { return x == p.x && y == p.y; }
};

// The pixels the kernel computed: the outer table, else the inner one.
struct WrittenArea {
    int32_t first, last;
    const PrimAffineWarpRowSpan* spans;
    bool Has(int32_t x, int32_t y) const {
        if (!spans || y < first || y > last) return false;
        const PrimAffineWarpRowSpan s = spans[y - first];
        return x >= s.colFirst && x <= s.colLast;
    }
};

// Softens the slanted edges of the warped outline within the window: the
// pixel just outside the computed area is mixed with its inside neighbour by
// their distances from the edge. A pixel at a corner shared by two edges,
// the closing corner included, is blended once.
void SmoothEdges(uintptr_t origin, int64_t step, int32_t code, const PrimWarpQuad& quad, int32_t orientation,
                 const PrimAffineWarpSpec* spec, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    Poly poly, scratch;
    for (int i = 0; i < 4; ++i) poly.v[i] = quad.p[i];
    int32_t count = 4;
    ClipToRect(poly.v, scratch.v, count, double(x0), double(y0), double(x1), double(y1));
    if (count < 3) return;
    const WrittenArea area = spec->outerSpans ? WrittenArea{spec->outerRowFirst, spec->outerRowLast, spec->outerSpans}
                                              : WrittenArea{spec->innerRowFirst, spec->innerRowLast, spec->innerSpans};
    const PixelPos none{-1000, -1000};
    PixelPos curFirst = none, curLast = none, zeroFirst = none, zeroLast = none;
    for (int k = 0; k < count; ++k) {
        const PrimWarpPoint a = poly.v[k], b = poly.v[k + 1 == count ? 0 : k + 1];
        const double dx = b.x - a.x, dy = b.y - a.y;
        if (std::fabs(dy) <= 1e-10 || std::fabs(dx) <= 1e-10) continue;
        const PixelPos prevFirst = curFirst, prevLast = curLast;
        const bool steep = std::fabs(dy) > std::fabs(dx);
        // Walked along the axis u; the edge's other coordinate is c.
        const double ua = steep ? a.y : a.x, va = steep ? a.x : a.y;
        const double du = steep ? dy : dx, dv = steep ? dx : dy;
        const int32_t first = int32_t(Ceil(du > 0 ? ua : ua + du));
        const int32_t last = int32_t(Floor(du > 0 ? ua + du : ua));
        const double slope = dv / du;
        // Steep: inner is floor(c) with the flag 1 and dy > 0 or the flag 0
        // and dy < 0; flat: inner is ceil(c) under the same rule on dx.
        const bool lower = (orientation == 1) == (du > 0);
        const bool innerFloor = steep ? lower : !lower;
        const int64_t vMin = steep ? x0 : y0, vMax = steep ? x1 : y1;
        for (int32_t j = first; j <= last; ++j) {
            const double c = MulAdd(double(j) - ua, slope, va);
            const double fl = Floor(c);
            if (fl == c) continue;
            const int32_t lo = int32_t(fl), hi = lo + 1;
            const int32_t inner = innerFloor ? lo : hi, outer = innerFloor ? hi : lo;
            if (inner < vMin || inner > vMax || outer < vMin || outer > vMax) continue;
            const PixelPos in = steep ? PixelPos{inner, j} : PixelPos{j, inner};
            const PixelPos out = steep ? PixelPos{outer, j} : PixelPos{j, outer};
            if (!area.Has(in.x, in.y) || area.Has(out.x, out.y)) continue;
            if (j == first || j == last) {
                if (j == first) curFirst = out;
                if (j == last) curLast = out;
                if (out == prevFirst || out == prevLast) continue;
                if (k == count - 1 && (out == zeroFirst || out == zeroLast)) continue;
            }
            BlendPixel(origin, step, code, out.x, out.y, in.x, std::fabs(c - outer), std::fabs(c - inner), in.y);
        }
        if (k == 0) zeroFirst = curFirst, zeroLast = curLast;
    }
}

// One rectangle inside the destination, under flush-to-zero.
PrimStatus RunRect(const float* src, int64_t srcStep, uintptr_t origin, int64_t dstStep, int64_t x, int64_t y,
                   int64_t w, int64_t h, const PrimAffineWarpSpec* spec, int32_t kind, float border) {
    const uint32_t saved = primMxcsrGet();
    primMxcsrSetBits(0x8800, 0x8800);
    PrimStatus st;
    if (spec->integerMap) {
        st = ShiftCopy(src, srcStep, origin, dstStep, x, y, w, h, spec, kind, border);
    } else {
        const int32_t bt = spec->borderType;
        KernelArgs a;
        a.src = src, a.srcStep = srcStep, a.origin = origin, a.dstStep = dstStep;
        a.xFirst = int32_t(x), a.xLast = int32_t(x + w - 1);
        const int64_t yl = y + h - 1;
        int64_t f = spec->innerRowFirst > y ? spec->innerRowFirst : y;
        int64_t l = spec->innerRowLast < yl ? spec->innerRowLast : yl;
        a.inner = spec->innerSpans ? spec->innerSpans + (f - spec->innerRowFirst) : nullptr;
        if (f > l) f = y, l = y - 1;
        a.innerFirst = int32_t(f), a.innerLast = int32_t(l);
        f = spec->outerRowFirst > y ? spec->outerRowFirst : y;
        l = spec->outerRowLast < yl ? spec->outerRowLast : yl;
        a.outer = spec->outerSpans ? spec->outerSpans + (f - spec->outerRowFirst) : nullptr;
        if (f > l) f = yl, l = y - 1;
        a.c = spec->dstToSrc;
        a.border = border;
        a.box.xMax = spec->srcWidth - 1 + (bt & 0x80 ? 1 : 0);
        a.box.yMax = spec->srcHeight - 1 + (bt & 0x20 ? 1 : 0);
        a.box.xMin = 0, a.box.yMin = 0;
        const double B = spec->cubicB, C = spec->cubicC;
        if ((bt & 0xF0) == 0xF0) {
            a.box.xMin = a.box.yMin = -1;
            st = Kernel<kInMem>(a, B, C);
        } else if (kind == 1) {
            a.yFirst = int32_t(y), a.yLast = int32_t(yl);
            st = Kernel<kReplicate>(a, B, C);
        } else if (kind == 7) {
            a.yFirst = int32_t(f), a.yLast = int32_t(l);
            a.box.xMin = bt & 0x40 ? -1 : 0;
            a.box.yMin = bt & 0x10 ? -1 : 0;
            st = Kernel<kInsideOnly>(a, B, C);
        } else {
            a.yFirst = int32_t(f), a.yLast = int32_t(l);
            st = Kernel<kConst>(a, B, C);
        }
    }
    primMxcsrSetBits(saved & 0x8810, 0x8810);
    if (spec->smoothEdges != 0 && !spec->integerMap)
        SmoothEdges(origin, dstStep, 8, spec->srcQuad, spec->srcQuadOrientation, spec, x, y, x + w - 1, y + h - 1);
    return st;
}

// ---- separable run ----------------------------------------------------------

#if PRIM_TARGET >= PRIM_TARGET_AVX2
inline __m128 Fused4(__m128 a, __m128 b, __m128 c) { return _mm_fmadd_ps(a, b, c); }
inline __m256 Fused8(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
#elif PRIM_TARGET >= PRIM_TARGET_AVX
inline __m128 Fused4(__m128 a, __m128 b, __m128 c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
inline __m256 Fused8(__m256 a, __m256 b, __m256 c) { return _mm256_add_ps(_mm256_mul_ps(a, b), c); }
#else
inline __m128 Fused4(__m128 a, __m128 b, __m128 c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
#endif

// One source row filtered at the W columns of the rectangle.
void HorizontalTaps(const float* s, int32_t W, const int32_t* idx, const float (*w)[4], float* out) {
    int32_t i = 0;
#if PRIM_TARGET >= PRIM_TARGET_AVX
    // Eight columns: column l in the low half, column l + 4 in the high one.
    for (; i + 8 <= W; i += 8) {
        __m256 p[4];
        for (int l = 0; l < 4; ++l) {
            const __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(s + (idx[i + l] - 1))),
                                                  _mm_loadu_ps(s + (idx[i + 4 + l] - 1)), 1);
            const __m256 g =
                _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(w[i + l])), _mm_loadu_ps(w[i + 4 + l]), 1);
            p[l] = _mm256_mul_ps(v, g);
        }
        _mm256_storeu_ps(out + i, _mm256_hadd_ps(_mm256_hadd_ps(p[0], p[1]), _mm256_hadd_ps(p[2], p[3])));
    }
#endif
    for (; i + 4 <= W; i += 4) {
        __m128 p[4];
        for (int l = 0; l < 4; ++l) p[l] = _mm_mul_ps(_mm_loadu_ps(s + (idx[i + l] - 1)), _mm_loadu_ps(w[i + l]));
        // Each column sums (p0 + p1) + (p2 + p3).
        _mm_storeu_ps(out + i, _mm_hadd_ps(_mm_hadd_ps(p[0], p[1]), _mm_hadd_ps(p[2], p[3])));
    }
    for (; i < W; ++i) {
        const float* t = s + (idx[i] - 1);
        const float p2 = t[2] * w[i][2], p3 = t[3] * w[i][3];
        out[i] = kFused ? std::fma(t[0], w[i][0], p2) + std::fma(t[1], w[i][1], p3)
                        : (t[0] * w[i][0] + p2) + (t[1] * w[i][1] + p3);
    }
}

// One destination row from the filtered source rows r - 1 .. r + 2.
void VerticalTaps(float* d, int32_t W, const float* w, const float* const* R) {
    const __m128 w0 = _mm_set1_ps(w[0]), w1 = _mm_set1_ps(w[1]), w2 = _mm_set1_ps(w[2]), w3 = _mm_set1_ps(w[3]);
    int32_t i = 0;
#if PRIM_TARGET >= PRIM_TARGET_AVX
    const __m256 v0 = _mm256_set1_ps(w[0]), v1 = _mm256_set1_ps(w[1]), v2 = _mm256_set1_ps(w[2]),
                 v3 = _mm256_set1_ps(w[3]);
    for (; i + 8 <= W; i += 8) {
        const __m256 a = Fused8(v0, _mm256_loadu_ps(R[0] + i), _mm256_mul_ps(v1, _mm256_loadu_ps(R[1] + i)));
        const __m256 b = Fused8(v2, _mm256_loadu_ps(R[2] + i), _mm256_mul_ps(v3, _mm256_loadu_ps(R[3] + i)));
        _mm256_storeu_ps(d + i, _mm256_add_ps(a, b));
    }
#endif
    for (; i + 4 <= W; i += 4) {
        const __m128 a = Fused4(w0, _mm_loadu_ps(R[0] + i), _mm_mul_ps(w1, _mm_loadu_ps(R[1] + i)));
        const __m128 b = Fused4(w2, _mm_loadu_ps(R[2] + i), _mm_mul_ps(w3, _mm_loadu_ps(R[3] + i)));
        _mm_storeu_ps(d + i, _mm_add_ps(a, b));
    }
    for (; i < W; ++i) d[i] = (w[0] * R[0][i] + w[1] * R[1][i]) + (w[2] * R[2][i] + w[3] * R[3][i]);
}

// The rectangle, keeping four filtered source rows so that each source row
// is filtered once; rows run in the order in which their sources rise.
void SeparableRows(const float* src, int64_t srcStep, uintptr_t dst, int64_t dstStep, int32_t W, int32_t H,
                   const int32_t* rIdx, const int32_t* cIdx, const float (*rW)[4], const float (*cW)[4],
                   float* const* buffers) {
    const bool up = rIdx[H - 1] - rIdx[0] < 0;
    const int32_t start = up ? H - 1 : 0, stop = up ? -1 : H, dir = up ? -1 : 1;
    float* ring[4] = {buffers[0], buffers[1], buffers[2], buffers[3]};  // rows cur - 1 .. cur + 2
    auto Filter = [&](int64_t row, float* out) { HorizontalTaps(SrcAt(src, srcStep, row, 0), W, cIdx, cW, out); };
    int32_t cur = rIdx[start] - 1;
    for (int k = 1; k < 4; ++k) Filter(int64_t(cur) - 1 + k, ring[k]);
    for (int32_t i = start; i != stop; i += dir) {
        const int32_t r = rIdx[i];
        if (r != cur) {
            const int64_t shift = r > cur ? int64_t(r) - cur : 4;
            const int32_t keep = shift < 4 ? int32_t(4 - shift) : 0;
            float* next[4];
            for (int k = 0; k < 4; ++k) next[k] = ring[(k + 4 - keep) & 3];
            for (int k = 0; k < 4; ++k) ring[k] = next[k];
            for (int k = 3; k >= keep; --k) Filter(int64_t(r) - 1 + k, ring[k]);
            cur = r;
        }
        VerticalTaps(reinterpret_cast<float*>(dst + uintptr_t(int64_t(i) * dstStep)), W, rW[i], ring);
    }
}

// Splits the window into the part the tables cover and up to four strips
// (top, left, right, bottom); 0 when it misses the tables, else 1 + strips.
int32_t SplitWindow(int64_t x, int64_t y, int64_t w, int64_t h, const PrimCubicSeparableTables& t, int64_t* rect,
                    int64_t (*org)[2], int64_t (*size)[2]) {
    const int64_t xr = x + w - 1, yb = y + h - 1;
    rect[0] = t.x0 > x ? t.x0 : x, rect[1] = t.y0 > y ? t.y0 : y;
    rect[2] = t.x1 < xr ? t.x1 : xr, rect[3] = t.y1 < yb ? t.y1 : yb;
    if (rect[0] > rect[2] || rect[1] > rect[3]) return 0;
    int32_t n = 0;
    auto Strip = [&](int64_t sx, int64_t sy, int64_t sw, int64_t sh) {
        org[n][0] = sx, org[n][1] = sy, size[n][0] = sw, size[n][1] = sh;
        ++n;
    };
    if (rect[1] > y) Strip(x, y, w, rect[1] - y);
    if (rect[0] > x) Strip(x, rect[1], rect[0] - x, rect[3] - rect[1] + 1);
    if (xr > rect[2]) Strip(rect[2] + 1, rect[1], xr - rect[2], rect[3] - rect[1] + 1);
    if (yb > rect[3]) Strip(x, rect[3] + 1, w, yb - rect[3]);
    return n + 1;
}

// Lays out the work buffer and runs the rectangle x0, y0, x1, y1.
void SeparableSetup(const float* src, int64_t srcStep, uintptr_t dst, int64_t dstStep,
                    const PrimCubicSeparableTables& t, uint8_t* buffer, const int64_t* rect) {
    const int32_t W = int32_t(rect[2] - rect[0] + 1), H = int32_t(rect[3] - rect[1] + 1);
    int32_t* cIdx = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(buffer) + 63) & ~uintptr_t(63));
    int32_t* rIdx = cIdx + W;
    const int64_t c0 = rect[0] - t.cols.first, r0 = rect[1] - t.rows.first;
    std::memcpy(cIdx, t.cols.index + c0, size_t(W) * 4);
    std::memcpy(rIdx, t.rows.index + r0, size_t(H) * 4);
    float* rows[4];
    uintptr_t p = reinterpret_cast<uintptr_t>(rIdx + H);
    for (float*& b : rows) {
        b = reinterpret_cast<float*>(Align32(p));
        p = reinterpret_cast<uintptr_t>(b + W);
    }
    SeparableRows(src, srcStep, dst, dstStep, W, H, rIdx, cIdx, t.rows.weights + r0, t.cols.weights + c0, rows);
}

PrimStatus RunSeparable(const float* src, int64_t srcStep, uintptr_t origin, int64_t dstStep, int64_t x, int64_t y,
                        int64_t w, int64_t h, const PrimAffineWarpSpec* spec, uint8_t* buffer, int32_t kind,
                        float border) {
    const PrimCubicSeparableTables& t = *spec->separableTables;
    int64_t rect[4], org[4][2], size[4][2];
    const int32_t n = SplitWindow(x, y, w, h, t, rect, org, size);
    if (n == 0 || rect[2] - rect[0] < 32 || rect[3] - rect[1] < 32)
        return RunRect(src, srcStep, origin, dstStep, x, y, w, h, spec, kind, border);
    SeparableSetup(src, srcStep, origin + uintptr_t(rect[1] * dstStep) + uintptr_t(rect[0] * 4), dstStep, t, buffer,
                   rect);
    for (int32_t k = 0; k < n - 1; ++k) {
        const PrimStatus st =
            RunRect(src, srcStep, origin, dstStep, org[k][0], org[k][1], size[k][0], size[k][1], spec, kind, border);
        if (st < 0) return st;
    }
    return kPrimOk;
}

PrimStatus RunBody(const float* src, int64_t srcStep, float* dst, int64_t dstStep, int64_t x, int64_t y, int64_t width,
                   int64_t height, const PrimAffineWarpSpec* spec, uint8_t* buffer) {
    if (!src || !dst || !spec || !buffer) return kPrimErrNullPointer;
    if ((width == 0 && height >= 0) || (width > 0 && height == 0)) return kPrimWarnEmptyWindow;
    if (spec->interpolation != 6 || spec->specVariant != 0 || spec->dataType != 13 || spec->channels != 1)
        return kPrimErrSpecMismatch;
    if (width < 1 || height < 1) return kPrimErrSize;
    if ((srcStep | dstStep) & 3) return kPrimErrStep;
    if (x < 0 || y < 0 || x >= spec->dstWidth || y >= spec->dstHeight) return kPrimErrOutOfRange;
    PrimStatus pending = kPrimOk;
    if (width > spec->dstWidth - x) width = spec->dstWidth - x, pending = kPrimWarnWindowClipped;
    if (height > spec->dstHeight - y) height = spec->dstHeight - y, pending = kPrimWarnWindowClipped;
    if (spec->initStatus != 0) return spec->initStatus;
    const int32_t kind = BorderKind(spec->borderType);
    if (kind < 0) return kPrimErrBorderType;
    const float border = float(spec->borderValues[0]);
    if (kind == 6 && !spec->integerMap) {
        const PrimStatus st = FillConst(border, dst, dstStep, width, height);
        if (st != 0) return st;
    }
    const uintptr_t origin =
        reinterpret_cast<uintptr_t>(dst) - uintptr_t(y * dstStep) - uintptr_t(4 * x * spec->channels);
    const PrimStatus st =
        spec->separableTables
            ? RunSeparable(src, srcStep, origin, dstStep, x, y, width, height, spec, buffer, kind, border)
            : RunRect(src, srcStep, origin, dstStep, x, y, width, height, spec, kind, border);
    return st != 0 ? st : pending;
}

}  // namespace
}  // namespace PRIM_NS

extern "C" {

PrimStatus PRIM_FN(primAffineWarpCubicGetSize)(PrimSize srcSize, PrimSize dstSize, int32_t dataType,
                                               const double* coeffs, int32_t interpolation, int32_t direction,
                                               int32_t borderType, int32_t* specSize, int32_t* initBufferSize) {
    if (!specSize || !initBufferSize) return kPrimErrNullPointer;
    int64_t s = 0, i = 0;
    const PrimStatus st = PRIM_NS::GetSizeBody(srcSize.width, srcSize.height, dstSize.width, dstSize.height, dataType,
                                               coeffs, interpolation, direction, borderType, &s, &i);
    if (st < 0) return st;
    if (s >= 2147483647 || i >= 2147483647) return kPrimErrSizeOverflow;
    *specSize = int32_t(s);
    *initBufferSize = int32_t(i);
    return st;
}

PrimStatus PRIM_FN(primAffineWarpCubicInit)(PrimSize srcSize, PrimSize dstSize, int32_t dataType, const double* coeffs,
                                            int32_t direction, int32_t channels, double cubicB, double cubicC,
                                            int32_t borderType, const double* borderValues, int32_t smoothEdges,
                                            PrimAffineWarpSpec* spec, uint8_t* initBuffer) {
    return PRIM_NS::InitBody(srcSize.width, srcSize.height, dstSize.width, dstSize.height, dataType, coeffs, cubicB,
                             cubicC, direction, channels, borderType, borderValues, smoothEdges,
                             kPrimAffineWarpCubicTag, spec, initBuffer);
}

PrimStatus PRIM_FN(primAffineWarpCubicGetBufferSize)(const PrimAffineWarpSpec* spec, PrimSize dstSize,
                                                     int32_t* bufferSize) {
    if (!bufferSize) return kPrimErrNullPointer;
    if (spec && (spec->tag == 0x4b617395 || spec->tag == 0x4b617397)) return kPrimErrSpecMismatch;
    int64_t size = 0;
    const PrimStatus st = PRIM_NS::GetBufferSizeBody(spec, dstSize.width, dstSize.height, &size);
    if (st < 0) return st;
    if (size >= 2147483647) return kPrimErrSizeOverflow;
    *bufferSize = int32_t(size);
    return st;
}

PrimStatus PRIM_FN(primAffineWarpCubicRun)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                           PrimPoint dstOffset, PrimSize dstSize, const PrimAffineWarpSpec* spec,
                                           uint8_t* buffer) {
    if (spec && spec->tag != kPrimAffineWarpCubicTag) return kPrimErrSpecMismatch;
    return PRIM_NS::RunBody(src, srcStep, dst, dstStep, dstOffset.x, dstOffset.y, dstSize.width, dstSize.height, spec,
                            buffer);
}

}  // extern "C"

#if PRIM_TARGET >= PRIM_TARGET_SSE4
extern "C" {

void PRIM_FN(primAffineWarpCubicPolyCoeffs)(PrimCubicPolyTable* table, double B, double C) {
    PRIM_NS::PolyCoeffs(*table, B, C);
}

void PRIM_FN(primAffineWarpCubicPolyCoeffsDup)(const PrimCubicPolyTable* table, PrimCubicPolyTableDup* dup) {
    PRIM_NS::PolyCoeffsDup(*table, *dup);
}

int32_t PRIM_FN(primAffineWarpCubicRowConst)(const float* src, int64_t srcStep, int32_t first, int32_t last,
                                             float* dstRow, const PrimCubicPolyTable* table, const int32_t* lo,
                                             const int32_t* hi, const double* P, const double* D, const float* border) {
    return PRIM_NS::RowGuarded<PRIM_NS::kRuleConst>(src, srcStep, first, last, dstRow, *table, lo, hi, P, D, *border);
}

int32_t PRIM_FN(primAffineWarpCubicRowClamp)(const float* src, int64_t srcStep, int32_t first, int32_t last,
                                             float* dstRow, const PrimCubicPolyTable* table, const int32_t* lo,
                                             const int32_t* hi, const double* P, const double* D) {
    return PRIM_NS::RowGuarded<PRIM_NS::kRuleClamp>(src, srcStep, first, last, dstRow, *table, lo, hi, P, D, 0.0f);
}

int32_t PRIM_FN(primAffineWarpCubicRowInterior)(int32_t first, int32_t last, int64_t srcStep, float* dstRow,
                                                const PrimCubicPolyTableDup* table, const int32_t* lo,
                                                const int32_t* hi, int32_t srcStep32, const float* src, const double* P,
                                                const double* D, const double* M) {
    return PRIM_NS::RowInterior(first, last, srcStep, dstRow, *table, lo, hi, srcStep32, src, P, D, M);
}

}  // extern "C"
#endif

extern "C" {

float PRIM_FN(primAffineWarpCubicAxisTaps)(int32_t limit, int32_t* taps, double coord) {
    return PRIM_NS::AxisTaps(limit, taps, coord);
}

PrimStatus PRIM_FN(primAffineWarpCubicInMemWide)(const float* src, int64_t srcStep, float* dst, int64_t dstStep,
                                                 int32_t xFirst, int32_t xLast, double B, double C, int32_t rowFirst,
                                                 int32_t rowLast, const PrimAffineWarpRowSpan* innerSpans,
                                                 const double* coeffs, int32_t xLimit, int32_t yLimit) {
    PRIM_NS::KernelArgs a =
        PRIM_NS::WideArgs(src, srcStep, dst, dstStep, xFirst, xLast, rowFirst, coeffs, {-1, xLimit, -1, yLimit});
    a.innerFirst = rowFirst, a.innerLast = rowLast, a.inner = innerSpans;
    return PRIM_NS::KernelL<PRIM_NS::kInMem>(a, B, C);
}

PrimStatus PRIM_FN(primAffineWarpCubicReplicateWide)(const float* src, int64_t srcStep, float* dst, int64_t dstStep,
                                                     int32_t xFirst, int32_t xLast, double B, double C, int32_t yFirst,
                                                     int32_t yLast, int32_t innerFirst, int32_t innerLast,
                                                     const PrimAffineWarpRowSpan* innerSpans, const double* coeffs,
                                                     int32_t xLimit, int32_t yLimit) {
    PRIM_NS::KernelArgs a =
        PRIM_NS::WideArgs(src, srcStep, dst, dstStep, xFirst, xLast, yFirst, coeffs, {0, xLimit, 0, yLimit});
    a.yFirst = yFirst, a.yLast = yLast;
    a.innerFirst = innerFirst, a.innerLast = innerLast, a.inner = innerSpans;
    return PRIM_NS::KernelL<PRIM_NS::kReplicate>(a, B, C);
}

PrimStatus PRIM_FN(primAffineWarpCubicConstWide)(const float* src, int64_t srcStep, float* dst, int64_t dstStep,
                                                 int32_t xFirst, int32_t xLast, double B, double C, int32_t outerFirst,
                                                 int32_t outerLast, const PrimAffineWarpRowSpan* outerSpans,
                                                 int32_t innerFirst, int32_t innerLast,
                                                 const PrimAffineWarpRowSpan* innerSpans, const double* coeffs,
                                                 int32_t xLimit, int32_t yLimit, const float* border) {
    PRIM_NS::KernelArgs a =
        PRIM_NS::WideArgs(src, srcStep, dst, dstStep, xFirst, xLast, outerFirst, coeffs, {0, xLimit, 0, yLimit});
    a.yFirst = outerFirst, a.yLast = outerLast, a.outer = outerSpans;
    a.innerFirst = innerFirst, a.innerLast = innerLast, a.inner = innerSpans;
    a.border = *border;
    return PRIM_NS::KernelL<PRIM_NS::kConst>(a, B, C);
}

PrimStatus PRIM_FN(primAffineWarpCubicInsideOnlyWide)(const float* src, int64_t srcStep, float* dst, int64_t dstStep,
                                                      int32_t xFirst, int32_t xLast, double B, double C,
                                                      int32_t outerFirst, int32_t outerLast,
                                                      const PrimAffineWarpRowSpan* outerSpans, int32_t innerFirst,
                                                      int32_t innerLast, const PrimAffineWarpRowSpan* innerSpans,
                                                      const double* coeffs, int32_t leftMask, int32_t xLimit,
                                                      int32_t topMask, int32_t yLimit) {
    PRIM_NS::KernelArgs a = PRIM_NS::WideArgs(src, srcStep, dst, dstStep, xFirst, xLast, outerFirst, coeffs,
                                              {leftMask, xLimit, topMask, yLimit});
    a.yFirst = outerFirst, a.yLast = outerLast, a.outer = outerSpans;
    a.innerFirst = innerFirst, a.innerLast = innerLast, a.inner = innerSpans;
    return PRIM_NS::KernelL<PRIM_NS::kInsideOnly>(a, B, C);
}

}  // extern "C"
