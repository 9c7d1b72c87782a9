/*
 * Bounds how far source positions can spread between nearby destination points, for a rectilinear
 * and a fisheye warp, and supplies the fisheye curve itself. The warp filter sizes its source
 * tiles from MaxSrcRadiusGap and MaxSrcTanGap, and places pixels through EvaluateRatio, which for
 * the fisheye rests on Evaluate. Radii and gaps are normalised, so the caller scales the results
 * back to pixels.
 */
#include "camera/lens_warp_params.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

bool CenterInside(const dng_point_real64& c) {
    return c.v >= 0.0 && c.v <= 1.0 && c.h >= 0.0 && c.h <= 1.0;  // false for NaN
}

// Caps a plane count to the length of the coefficient arrays, so a count that IsValid would reject
// still cannot index past them.
uint32 UsedPlanes(uint32 planes) { return std::min(planes, kMaxColorPlanes); }

}  // namespace

// With x = r + d/2, the derivative of g is 2·x·d times a polynomial in x², so the roots come in
// pairs −d/2 ± q. k0 drops out, and the factor x gives r = −d/2, which lies outside the range.
real64 kv_dng_warp_params_rectilinear::MaxSrcRadiusGap(real64 maxDstGap) const {
    const real64 d = maxDstGap;
    const real64 d2 = d * d;
    real64 result = 0.0;
    for (uint32 p = 0; p < UsedPlanes(fPlanes); ++p) {
        const dng_vector& k = fRadParams[p];
        const real64 k1 = k[1], k2 = k[2], k3 = k[3];
        // g(r) = f(r + d) − f(r); its derivative vanishes where
        // (r + d)² + r² (and, with k3, the quartic terms) balance.
        real64 roots[4];
        int count = 0;
        if (k3 == 0.0) {
            if (k2 != 0.0) {
                // With k1 = −0.1, k2 = 0.05 and d = 0.2 the radicand is 0.59 and the roots are
                // 0.668 and −0.868; only the first lies between 0 and 0.8 and is tried.
                const real64 radicand = -(6.0 * k1 + 5.0 * k2 * d2) / (20.0 * k2);
                if (radicand >= 0.0) {
                    const real64 s = std::sqrt(radicand);
                    roots[count++] = -0.5 * d + s;
                    roots[count++] = -0.5 * d - s;
                }
            }
        } else {
            // The condition is now quadratic in x², with D its discriminant up to a factor. Both o
            // and s carry a factor k3, so x² is (o ± s) / (84·k3²) for either sign of k3.
            const real64 D = 25.0 * k2 * k2 - 63.0 * k1 * k3 + 35.0 * d2 * k2 * k3 + 49.0 * d2 * d2 * k3 * k3;
            if (D >= 0.0) {
                const real64 s = 4.0 * k3 * std::sqrt(D);
                const real64 o = -20.0 * k2 * k3 - 35.0 * d2 * k3 * k3;
                const real64 c = 0.10910894511799618 / k3;  // √21 / (42·k3)
                if (o - s >= 0.0) {
                    const real64 q = c * std::sqrt(o - s);
                    roots[count++] = -0.5 * d + q;
                    roots[count++] = -0.5 * d - q;
                }
                if (o + s >= 0.0) {
                    const real64 q = c * std::sqrt(o + s);
                    roots[count++] = -0.5 * d + q;
                    roots[count++] = -0.5 * d - q;
                }
            }
        }
        // The ends r = 0 and r = 1 − d come first; a curve that falls everywhere yields 0, not a
        // negative gap.
        real64 gap = std::max(0.0, Evaluate(p, d));
        gap = std::max(gap, Evaluate(p, 1.0) - Evaluate(p, 1.0 - d));
        for (int i = 0; i < count; ++i) {
            const real64 r = roots[i];
            if (r > 0.0 && r < 1.0 - d) gap = std::max(gap, Evaluate(p, r + d) - Evaluate(p, r));
        }
        result = std::max(result, gap);
    }
    return result;
}

// The zeros add the lines through the optical centre, where a term quadratic in the offset can
// turn; the corners alone could miss that extreme.
dng_point_real64 kv_dng_warp_params_rectilinear::MaxSrcTanGap(dng_point_real64 minDst, dng_point_real64 maxDst) const {
    const real64 big = std::numeric_limits<real32>::max();
    const real64 vs[3] = {minDst.v, 0.0, maxDst.v};
    const real64 hs[3] = {minDst.h, 0.0, maxDst.h};
    dng_point_real64 result(0.0, 0.0);
    for (uint32 p = 0; p < UsedPlanes(fPlanes); ++p) {
        real64 minV = big, minH = big, maxV = -big, maxH = -big;
        for (const real64 v : vs)
            for (const real64 h : hs) {
                const dng_point_real64 t =
                    EvaluateTangential(p, v * v + h * h, dng_point_real64(v, h), dng_point_real64(v * v, h * h));
                minV = std::min(minV, t.v);
                maxV = std::max(maxV, t.v);
                minH = std::min(minH, t.h);
                maxH = std::max(maxH, t.h);
            }
        result.v = std::max(result.v, maxV - minV);
        result.h = std::max(result.h, maxH - minH);
    }
    return result;
}

kv_lcp_warp_params_fisheye::kv_lcp_warp_params_fisheye(uint32 planes, const dng_vector radParams[],
                                                       const dng_point_real64& center)
    : dng_warp_params(planes, center) {
    for (uint32 p = 0; p < UsedPlanes(planes); ++p) fRadParams[p] = radParams[p];
}

bool kv_lcp_warp_params_fisheye::IsValid() const {
    if (fPlanes == 0 || fPlanes > kMaxColorPlanes) return false;
    for (uint32 p = 0; p < fPlanes; ++p)
        if (fRadParams[p].Count() != 4) return false;
    return CenterInside(fCenter);
}

// Plane 0 fills the planes from fPlanes up; fPlanes itself stays as it was.
void kv_lcp_warp_params_fisheye::PropagateToAllPlanes(uint32 totalPlanes) {
    for (uint32 p = fPlanes; p < UsedPlanes(totalPlanes); ++p) fRadParams[p] = fRadParams[0];
}

real64 kv_lcp_warp_params_fisheye::Evaluate(uint32 plane, real64 r) const {
    const dng_vector& k = fRadParams[plane];
    const real64 theta = std::atan(r);
    const real64 t2 = theta * theta;
    return theta * (k[0] + k[1] * t2 + k[2] * t2 * t2);
}

real64 kv_lcp_warp_params_fisheye::EvaluateRatio(uint32 plane, real64 r2) const {
    // At the centre itself the quotient below would be 0/0.
    if (r2 < 1e-12) return 1.0;
    const real64 r = std::sqrt(r2);
    return Evaluate(plane, r) / r;
}

// Callers have to test for a missing tangential part first, as GetSrcPixelPosition does with
// fIsTanNOP.
dng_point_real64 kv_lcp_warp_params_fisheye::EvaluateTangential(uint32, real64, const dng_point_real64&,
                                                                const dng_point_real64&) const {
    ThrowDngError(kDngErrorGeneral);
}

real64 kv_lcp_warp_params_fisheye::MaxSrcRadiusGap(real64 maxDstGap) const {
    const real64 d = maxDstGap;
    if (d <= 0.0) ThrowDngError(kDngErrorGeneral, "maxDstGap must be positive.");
    real64 result = 0.0;
    for (uint32 p = 0; p < UsedPlanes(fPlanes); ++p)
        for (int i = 0; i < 128; ++i) {
            const real64 r = i * (1.0 - d) / 127.0;
            result = std::max(result, Evaluate(p, r + d) - Evaluate(p, r));
        }
    return result;
}
