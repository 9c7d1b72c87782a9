// Lens warp parameters: up to four planes, each a radial and a tangential
// model about an optical centre given as fractions (vertical, horizontal).
#pragma once

#include "platform/dngsdk/dng_matrix.h"

class dng_negative;

class dng_warp_params {
public:
    dng_warp_params() = default;
    dng_warp_params(uint32 planes, const dng_point_real64& center) : fPlanes(planes), fCenter(center) {}
    virtual ~dng_warp_params() = default;

    virtual bool IsNOPAll() const { return IsRadNOPAll() && IsTanNOPAll(); }
    virtual bool IsNOP(uint32 plane) const { return IsRadNOP(plane) && IsTanNOP(plane); }
    // True when every plane below fPlanes is a no-op (also for no planes).
    virtual bool IsRadNOPAll() const;
    virtual bool IsRadNOP(uint32 plane) const = 0;
    virtual bool IsTanNOPAll() const;
    virtual bool IsTanNOP(uint32 plane) const = 0;

    // 1 to 4 planes and a centre within [0, 1] on both axes.
    virtual bool IsValid() const;
    // Valid, and one plane or one per colour channel of the negative.
    virtual bool IsValidForNegative(const dng_negative& negative) const;

    // Copies plane 0 into the plane slots from fPlanes up to totalPlanes - 1.
    virtual void PropagateToAllPlanes(uint32 totalPlanes) = 0;

    // Source radius for a destination radius (normalised units).
    virtual real64 Evaluate(uint32 plane, real64 r) const = 0;
    // The destination radius whose Evaluate is r, found numerically.
    virtual real64 EvaluateInverse(uint32 plane, real64 r) const;
    // Evaluate(r) / r, from r².
    virtual real64 EvaluateRatio(uint32 plane, real64 r2) const = 0;
    // The tangential shift (vertical, horizontal) at offset diff from the centre.
    virtual dng_point_real64 EvaluateTangential(uint32 plane, real64 r2, const dng_point_real64& diff,
                                                const dng_point_real64& diff2) const = 0;
    // How far apart in source radius two destination points at most
    // maxDstGap apart can land.
    virtual real64 MaxSrcRadiusGap(real64 maxDstGap) const = 0;
    // The spread of the tangential shift over a destination rectangle.
    virtual dng_point_real64 MaxSrcTanGap(dng_point_real64 minDst, dng_point_real64 maxDst) const = 0;
    virtual real64 SafeMinRatio() const = 0;
    virtual real64 SafeMaxRatio() const = 0;
    virtual void Dump() const {}

    uint32 fPlanes = 1;
    dng_point_real64 fCenter{0.5, 0.5};
};

// The WarpRectilinear model: radial r·(k0 + k1 r² + k2 r⁴ + k3 r⁶) and two
// tangential terms per plane.
class dng_warp_params_rectilinear : public dng_warp_params {
public:
    dng_warp_params_rectilinear() = default;
    dng_warp_params_rectilinear(uint32 planes, const dng_vector radParams[], const dng_vector tanParams[],
                                const dng_point_real64& center);

    bool IsRadNOP(uint32 plane) const override;
    bool IsTanNOP(uint32 plane) const override;
    // Valid for the base, and four radial and two tangential coefficients in
    // every plane used.
    bool IsValid() const override;
    void PropagateToAllPlanes(uint32 totalPlanes) override;
    real64 Evaluate(uint32 plane, real64 r) const override;
    real64 EvaluateRatio(uint32 plane, real64 r2) const override;
    dng_point_real64 EvaluateTangential(uint32 plane, real64 r2, const dng_point_real64& diff,
                                        const dng_point_real64& diff2) const override;
    // Sampled over 128 radii of [0, 1 - gap] and both ends.
    real64 MaxSrcRadiusGap(real64 maxDstGap) const override;
    // Over the corners, edge midpoints and centre of the rectangle.
    dng_point_real64 MaxSrcTanGap(dng_point_real64 minDst, dng_point_real64 maxDst) const override;
    real64 SafeMinRatio() const override { return 0.5; }
    real64 SafeMaxRatio() const override { return 2.0; }

    dng_vector fRadParams[kMaxColorPlanes];
    dng_vector fTanParams[kMaxColorPlanes];
};
