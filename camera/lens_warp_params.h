// Warp parameters of the lens warp: the rectilinear model of the DNG
// WarpRectilinear opcode with its two tangential terms, and a fisheye model
// whose radial polynomial runs over the incidence angle. Positions are
// normalised: the optical centre at radius 0, the normalising radius 1.
#pragma once

#include "platform/dngsdk/dng_warp_params.h"

class kv_dng_warp_params_rectilinear : public dng_warp_params {
public:
    kv_dng_warp_params_rectilinear() = default;
    // Planes 0 .. planes − 1 take radParams and tanParams.
    kv_dng_warp_params_rectilinear(uint32 planes, const dng_vector radParams[],
                                   const dng_vector tanParams[], const dng_point_real64& center);
    ~kv_dng_warp_params_rectilinear() override;

    // k0 = 1 and k1 = k2 = k3 = 0.
    bool IsRadNOP(uint32 plane) const override;
    // t0 = t1 = 0.
    bool IsTanNOP(uint32 plane) const override;
    // The base's plane count and centre; four radial and at least two
    // tangential coefficients in every plane used.
    bool IsValid() const override;
    // Plane 0 into the slots from the plane count up to totalPlanes − 1; the
    // plane count stays.
    void PropagateToAllPlanes(uint32 totalPlanes) override;
    // r·(k0 + k1·r² + k2·r⁴ + k3·r⁶).
    real64 Evaluate(uint32 plane, real64 r) const override;
    // k0 + r²·(k1 + r²·(k2 + r²·k3)).
    real64 EvaluateRatio(uint32 plane, real64 r2) const override;
    // vertical t0·(r² + 2·dv²) + t1·2·dv·dh, horizontal t1·(r² + 2·dh²) + t0·2·dv·dh.
    dng_point_real64 EvaluateTangential(uint32 plane, real64 r2, const dng_point_real64& diff,
                                        const dng_point_real64& diff2) const override;
    // The largest f(r + gap) − f(r) over r in [0, 1 − gap] and the planes,
    // from the ends and the zeros of its derivative.
    real64 MaxSrcRadiusGap(real64 maxDstGap) const override;
    // Per axis, the spread of the tangential shift over the nine points of
    // {minDst, 0, maxDst}², the largest over the planes.
    dng_point_real64 MaxSrcTanGap(dng_point_real64 minDst, dng_point_real64 maxDst) const override;
    real64 SafeMinRatio() const override { return 0.5; }
    real64 SafeMaxRatio() const override { return 2.0; }
    void Dump() const override {}

    dng_vector fRadParams[kMaxColorPlanes];
    dng_vector fTanParams[kMaxColorPlanes];
};

class kv_lcp_warp_params_fisheye : public dng_warp_params {
public:
    kv_lcp_warp_params_fisheye() = default;
    kv_lcp_warp_params_fisheye(uint32 planes, const dng_vector radParams[],
                               const dng_point_real64& center);
    ~kv_lcp_warp_params_fisheye() override;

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
