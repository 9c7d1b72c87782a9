// Warp parameters of the lens warp: the rectilinear model of the DNG
// WarpRectilinear opcode with its two tangential terms, and a fisheye model
// whose radial polynomial runs over the incidence angle. Positions are
// normalised: the optical centre at radius 0, the normalising radius 1.
#pragma once

#include "platform/dngsdk/dng_warp_params.h"

// The platform's rectilinear model with the lens warp's own bounds: the
// largest radius gap from the zeros of its derivative, the tangential spread
// over nine points.
class kv_dng_warp_params_rectilinear : public dng_warp_params_rectilinear {
public:
    kv_dng_warp_params_rectilinear() = default;
    // Planes 0 .. planes − 1 take radParams and tanParams.
    kv_dng_warp_params_rectilinear(uint32 planes, const dng_vector radParams[], const dng_vector tanParams[],
                                   const dng_point_real64& center)
        : dng_warp_params_rectilinear(planes, radParams, tanParams, center) {}

    // The largest f(r + gap) − f(r) over r in [0, 1 − gap] and the planes,
    // from the ends and the zeros of its derivative.
    real64 MaxSrcRadiusGap(real64 maxDstGap) const override;
    // Per axis, the spread of the tangential shift over the nine points of
    // {minDst, 0, maxDst}², the largest over the planes.
    dng_point_real64 MaxSrcTanGap(dng_point_real64 minDst, dng_point_real64 maxDst) const override;
};

class kv_lcp_warp_params_fisheye : public dng_warp_params {
public:
    kv_lcp_warp_params_fisheye() = default;
    kv_lcp_warp_params_fisheye(uint32 planes, const dng_vector radParams[], const dng_point_real64& center);
    ~kv_lcp_warp_params_fisheye() override = default;

    bool IsRadNOP(uint32) const override { return false; }
    bool IsTanNOP(uint32) const override { return true; }
    bool IsValid() const override;
    void PropagateToAllPlanes(uint32 totalPlanes) override;
    // θ·(k0 + k1·θ² + k2·θ⁴) with θ = arctan r; k3 is carried, never read.
    real64 Evaluate(uint32 plane, real64 r) const override;
    // 1 below r² = 1e-12, else Evaluate(√r²) / √r².
    real64 EvaluateRatio(uint32 plane, real64 r2) const override;
    // The fisheye has no tangential part: throws 100000.
    dng_point_real64 EvaluateTangential(uint32 plane, real64 r2, const dng_point_real64& diff,
                                        const dng_point_real64& diff2) const override;
    // Sampled at 128 radii; a gap of 0 or less throws 100000.
    real64 MaxSrcRadiusGap(real64 maxDstGap) const override;
    dng_point_real64 MaxSrcTanGap(dng_point_real64, dng_point_real64) const override {
        return dng_point_real64(0.0, 0.0);
    }
    real64 SafeMinRatio() const override { return 0.2; }
    real64 SafeMaxRatio() const override { return 5.0; }
    void Dump() const override {}

    dng_vector fRadParams[kMaxColorPlanes];
};
