#include "platform/dngsdk/dng_color_math.h"

#include <cmath>
#include <utility>

dng_matrix operator*(const dng_matrix& a, const dng_matrix& b) {
    if (a.Cols() != b.Rows()) ThrowDngError(kDngErrorGeneral, "Matrix sizes do not match");
    dng_matrix r(a.Rows(), b.Cols());
    for (uint32 i = 0; i < a.Rows(); ++i)
        for (uint32 j = 0; j < b.Cols(); ++j) {
            real64 s = 0.0;
            for (uint32 k = 0; k < a.Cols(); ++k) s += a[i][k] * b[k][j];
            r[i][j] = s;
        }
    return r;
}

dng_vector operator*(const dng_matrix& m, const dng_vector& v) {
    if (m.Cols() != v.Count()) ThrowDngError(kDngErrorGeneral, "Matrix and vector sizes do not match");
    dng_vector r(m.Rows());
    for (uint32 i = 0; i < m.Rows(); ++i) {
        real64 s = 0.0;
        for (uint32 k = 0; k < m.Cols(); ++k) s += m[i][k] * v[k];
        r[i] = s;
    }
    return r;
}

dng_matrix operator*(real64 s, const dng_matrix& m) {
    dng_matrix r = m;
    for (uint32 i = 0; i < m.Rows(); ++i)
        for (uint32 j = 0; j < m.Cols(); ++j) r[i][j] *= s;
    return r;
}

dng_matrix operator+(const dng_matrix& a, const dng_matrix& b) {
    if (a.Rows() != b.Rows() || a.Cols() != b.Cols()) ThrowDngError(kDngErrorGeneral, "Matrix sizes do not match");
    dng_matrix r = a;
    for (uint32 i = 0; i < a.Rows(); ++i)
        for (uint32 j = 0; j < a.Cols(); ++j) r[i][j] += b[i][j];
    return r;
}

dng_matrix Invert(const dng_matrix& m) {
    const uint32 n = m.Rows();
    if (n == 0 || n != m.Cols()) ThrowDngError(kDngErrorGeneral, "Only square matrices invert");
    dng_matrix a = m;
    dng_matrix r;
    r.SetIdentity(n);
    for (uint32 col = 0; col < n; ++col) {
        uint32 pivot = col;
        for (uint32 row = col + 1; row < n; ++row)
            if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
        if (!(std::fabs(a[pivot][col]) > 1e-12)) ThrowDngError(kDngErrorGeneral, "Singular matrix");
        if (pivot != col)
            for (uint32 j = 0; j < n; ++j) {
                std::swap(a[pivot][j], a[col][j]);
                std::swap(r[pivot][j], r[col][j]);
            }
        const real64 d = a[col][col];
        for (uint32 j = 0; j < n; ++j) {
            a[col][j] /= d;
            r[col][j] /= d;
        }
        for (uint32 row = 0; row < n; ++row) {
            if (row == col) continue;
            const real64 f = a[row][col];
            if (f == 0.0) continue;
            for (uint32 j = 0; j < n; ++j) {
                a[row][j] -= f * a[col][j];
                r[row][j] -= f * r[col][j];
            }
        }
    }
    for (uint32 i = 0; i < n; ++i)
        for (uint32 j = 0; j < n; ++j)
            if (!std::isfinite(r[i][j])) ThrowDngError(kDngErrorGeneral, "Singular matrix");
    return r;
}

dng_matrix DiagonalMatrix(const dng_vector& v) {
    dng_matrix r(v.Count(), v.Count());
    for (uint32 i = 0; i < v.Count(); ++i) r[i][i] = v[i];
    return r;
}

dng_vector MakeVector3(real64 a, real64 b, real64 c) {
    dng_vector v(3);
    v[0] = a;
    v[1] = b;
    v[2] = c;
    return v;
}

dng_xy_coord D50_xy() { return {0.3457, 0.3585}; }
dng_xy_coord D65_xy() { return {0.3127, 0.3290}; }

dng_vector XYtoXYZ(const dng_xy_coord& xy) {
    dng_xy_coord c = xy;
    if (!(c.y > 0.0) || !std::isfinite(c.x) || !std::isfinite(c.y)) c = D50_xy();
    return MakeVector3(c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y);
}

dng_xy_coord XYZtoXY(const dng_vector& xyz) {
    const real64 sum = xyz[0] + xyz[1] + xyz[2];
    if (!(sum > 0.0) || !std::isfinite(sum)) return D50_xy();
    return {xyz[0] / sum, xyz[1] / sum};
}

dng_matrix BradfordAdaptation(const dng_xy_coord& from, const dng_xy_coord& to) {
    const dng_matrix_3by3 bradford(0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296);
    const dng_vector coneFrom = bradford * XYtoXYZ(from);
    const dng_vector coneTo = bradford * XYtoXYZ(to);
    dng_vector scale(3);
    for (uint32 i = 0; i < 3; ++i) {
        if (!(coneFrom[i] > 0.0) || !(coneTo[i] > 0.0)) ThrowDngError(kDngErrorGeneral, "Bad white");
        scale[i] = coneTo[i] / coneFrom[i];
    }
    return Invert(bradford) * DiagonalMatrix(scale) * bradford;
}

real64 IlluminantTemperature(uint32 lightSource) {
    switch (lightSource) {
        case 1:
        case 4:
        case 9: return 5500.0;  // daylight, flash, fine weather
        case 2:
        case 14: return 4150.0;  // fluorescent, cool white fluorescent
        case 3: return 2850.0;   // tungsten
        case 10: return 6500.0;  // cloudy
        case 11: return 7500.0;  // shade
        case 12: return 6430.0;  // daylight fluorescent
        case 13: return 5000.0;  // day white fluorescent
        case 15: return 3525.0;  // white fluorescent
        case 16: return 2925.0;  // warm white fluorescent
        case 17: return 2856.0;  // standard light A
        case 18: return 4874.0;  // standard light B
        case 19: return 6774.0;  // standard light C
        case 20: return 5503.0;  // D55
        case 21: return 6504.0;  // D65
        case 22: return 7504.0;  // D75
        case 23: return 5003.0;  // D50
        case 24: return 3200.0;  // ISO studio tungsten
        default: return 0.0;
    }
}

real64 CorrelatedColorTemperature(const dng_xy_coord& xy) {
    const real64 n = (xy.x - 0.3320) / (0.1858 - xy.y);
    return ((449.0 * n + 3525.0) * n + 6823.3) * n + 5520.33;
}

dng_matrix RGBtoXYZ(const dng_xy_coord& r, const dng_xy_coord& g, const dng_xy_coord& b, const dng_xy_coord& white) {
    const dng_vector R = XYtoXYZ(r), G = XYtoXYZ(g), B = XYtoXYZ(b);
    const dng_matrix_3by3 primaries(R[0], G[0], B[0], R[1], G[1], B[1], R[2], G[2], B[2]);
    const dng_vector s = Invert(primaries) * XYtoXYZ(white);
    return primaries * DiagonalMatrix(s);
}

const dng_matrix& XYZD50toSRGB() {
    static const dng_matrix m =
        Invert(BradfordAdaptation(D65_xy(), D50_xy()) * RGBtoXYZ({0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, D65_xy()));
    return m;
}

const dng_matrix& ProPhotoToXYZD50() {
    static const dng_matrix m = RGBtoXYZ({0.7347, 0.2653}, {0.1596, 0.8404}, {0.0366, 0.0001}, D50_xy());
    return m;
}

const dng_matrix& XYZD50toProPhoto() {
    static const dng_matrix m = Invert(ProPhotoToXYZD50());
    return m;
}

dng_matrix ForwardMatrixFromColorMatrix(const dng_matrix& colorMatrix, const dng_xy_coord& illuminant) {
    if (colorMatrix.Rows() != 3 || colorMatrix.Cols() != 3)
        ThrowDngError(kDngErrorGeneral, "A forward matrix needs a 3 x 3 colour matrix");
    const dng_vector neutral = colorMatrix * XYtoXYZ(illuminant);
    for (uint32 i = 0; i < 3; ++i)
        if (!(neutral[i] > 0.0)) ThrowDngError(kDngErrorGeneral, "The colour matrix gives no neutral");
    dng_matrix fm = BradfordAdaptation(illuminant, D50_xy()) * Invert(colorMatrix) * DiagonalMatrix(neutral);
    // Rows scaled so that camera (1, 1, 1) lands exactly on the D50 white.
    const dng_vector white = XYtoXYZ(D50_xy());
    for (uint32 i = 0; i < 3; ++i) {
        const real64 sum = fm[i][0] + fm[i][1] + fm[i][2];
        if (!(std::fabs(sum) > 0.0)) ThrowDngError(kDngErrorGeneral, "Bad forward matrix");
        for (uint32 j = 0; j < 3; ++j) fm[i][j] *= white[i] / sum;
    }
    return fm;
}
