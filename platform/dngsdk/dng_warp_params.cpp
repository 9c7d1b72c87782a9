#include "platform/dngsdk/dng_warp_params.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dngsdk/dng_negative.h"

bool dng_warp_params::IsRadNOPAll() const {
    for (uint32 p = 0; p < fPlanes && p < kMaxColorPlanes; ++p)
        if (!IsRadNOP(p)) return false;
    return true;
}

bool dng_warp_params::IsTanNOPAll() const {
    for (uint32 p = 0; p < fPlanes && p < kMaxColorPlanes; ++p)
        if (!IsTanNOP(p)) return false;
    return true;
}

bool dng_warp_params::IsValid() const {
    if (fPlanes < 1 || fPlanes > kMaxColorPlanes) return false;
    return fCenter.v >= 0.0 && fCenter.v <= 1.0 && fCenter.h >= 0.0 && fCenter.h <= 1.0;
}

bool dng_warp_params::IsValidForNegative(const dng_negative& negative) const {
    return IsValid() && (fPlanes == 1 || fPlanes == negative.ColorChannels());
}

real64 dng_warp_params::EvaluateInverse(uint32 plane, real64 r) const {
    // Newton's method from r itself, with a central-difference slope.
    real64 x = r;
    for (int i = 0; i < 32; ++i) {
        const real64 f = Evaluate(plane, x) - r;
        if (std::fabs(f) < 1e-12) break;
        const real64 h = 1e-6;
        const real64 slope = (Evaluate(plane, x + h) - Evaluate(plane, x - h)) / (2 * h);
        if (!(std::fabs(slope) > 1e-12)) break;
        x -= f / slope;
    }
    return x;
}

dng_warp_params_rectilinear::dng_warp_params_rectilinear(uint32 planes, const dng_vector radParams[],
                                                         const dng_vector tanParams[], const dng_point_real64& center)
    : dng_warp_params(planes, center) {
    for (uint32 p = 0; p < planes && p < kMaxColorPlanes; ++p) {
        fRadParams[p] = radParams[p];
        fTanParams[p] = tanParams[p];
    }
}

bool dng_warp_params_rectilinear::IsRadNOP(uint32 plane) const {
    const dng_vector& k = fRadParams[plane];
    if (k.Count() < 4) return k.IsEmpty();
    return k[0] == 1.0 && k[1] == 0.0 && k[2] == 0.0 && k[3] == 0.0;
}

bool dng_warp_params_rectilinear::IsTanNOP(uint32 plane) const {
    const dng_vector& t = fTanParams[plane];
    if (t.Count() < 2) return t.IsEmpty();
    return t[0] == 0.0 && t[1] == 0.0;
}

bool dng_warp_params_rectilinear::IsValid() const {
    if (!dng_warp_params::IsValid()) return false;
    for (uint32 p = 0; p < fPlanes; ++p)
        if (fRadParams[p].Count() != 4 || fTanParams[p].Count() < 2) return false;
    return true;
}

void dng_warp_params_rectilinear::PropagateToAllPlanes(uint32 totalPlanes) {
    for (uint32 p = fPlanes; p < totalPlanes && p < kMaxColorPlanes; ++p) {
        fRadParams[p] = fRadParams[0];
        fTanParams[p] = fTanParams[0];
    }
}

real64 dng_warp_params_rectilinear::Evaluate(uint32 plane, real64 r) const { return r * EvaluateRatio(plane, r * r); }

real64 dng_warp_params_rectilinear::EvaluateRatio(uint32 plane, real64 r2) const {
    const dng_vector& k = fRadParams[plane];
    if (k.Count() < 4) return 1.0;
    return k[0] + r2 * (k[1] + r2 * (k[2] + r2 * k[3]));
}

dng_point_real64 dng_warp_params_rectilinear::EvaluateTangential(uint32 plane, real64 r2, const dng_point_real64& diff,
                                                                 const dng_point_real64& diff2) const {
    const dng_vector& t = fTanParams[plane];
    if (t.Count() < 2) return dng_point_real64();
    const real64 dvdh = 2.0 * diff.v * diff.h;
    return dng_point_real64(t[0] * (r2 + 2.0 * diff2.v) + t[1] * dvdh, t[1] * (r2 + 2.0 * diff2.h) + t[0] * dvdh);
}

real64 dng_warp_params_rectilinear::MaxSrcRadiusGap(real64 maxDstGap) const {
    const real64 d = maxDstGap;
    real64 gap = 0.0;
    for (uint32 p = 0; p < fPlanes && p < kMaxColorPlanes; ++p) {
        gap = std::max(gap, Evaluate(p, d) - Evaluate(p, 0.0));
        gap = std::max(gap, Evaluate(p, 1.0) - Evaluate(p, 1.0 - d));
        for (int i = 0; i < 128; ++i) {
            const real64 r = i * (1.0 - d) / 127.0;
            gap = std::max(gap, Evaluate(p, r + d) - Evaluate(p, r));
        }
    }
    return gap;
}

dng_point_real64 dng_warp_params_rectilinear::MaxSrcTanGap(dng_point_real64 minDst, dng_point_real64 maxDst) const {
    dng_point_real64 result;
    const real64 vs[3] = {minDst.v, 0.0, maxDst.v};
    const real64 hs[3] = {minDst.h, 0.0, maxDst.h};
    for (uint32 p = 0; p < fPlanes && p < kMaxColorPlanes; ++p) {
        const real64 big = std::numeric_limits<real32>::max();
        dng_point_real64 lo(big, big), hi(-big, -big);
        for (real64 v : vs)
            for (real64 h : hs) {
                const dng_point_real64 t =
                    EvaluateTangential(p, v * v + h * h, dng_point_real64(v, h), dng_point_real64(v * v, h * h));
                lo = dng_point_real64(std::min(lo.v, t.v), std::min(lo.h, t.h));
                hi = dng_point_real64(std::max(hi.v, t.v), std::max(hi.h, t.h));
            }
        result = dng_point_real64(std::max(result.v, hi.v - lo.v), std::max(result.h, hi.h - lo.h));
    }
    return result;
}
