// Least-squares fits of the radial lens models, and installing them in the
// per-image record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lens_models.h"

// One sample of a radial table: normalised radius r and target value y.
struct RadialSample {
    double r;
    double y;
};

// The largest table any record layout can hold.
inline constexpr int kMaxRadialSamples = 115;

// Fixed capacity, so that building a table never allocates. Record counts
// are bounded by their room before a table is built; an overflow is a fault
// and makes the fit fail.
struct RadialSampleTable {
    RadialSample mSamples[kMaxRadialSamples];
    int mCount = 0;
    bool mOverflow = false;

    void Add(double r, double y) {
        if (mCount < kMaxRadialSamples)
            mSamples[mCount++] = RadialSample{r, y};
        else
            mOverflow = true;
    }
};

// Unweighted least squares of y ≈ k0·r + k1·r³ + k2·r⁵ + k3·r⁷. False (k
// untouched) when the table has fewer than 4 distinct non-zero radii or the
// solve gives no finite result.
bool FitWarpCoefficients(const RadialSampleTable& table, double k[4]);

// Unweighted least squares of y ≈ k0·r² + k1·r⁴ + … + k4·r¹⁰. False (k
// untouched) below 5 distinct non-zero radii or without a finite result.
bool FitVignetteCoefficients(const RadialSampleTable& table, double k[5]);

// Replaces k0 by the largest scale in [0.001, 2] (found by bisection to
// 1/√(W² + H²)) for which the corner and both edge midpoints of a W×H image
// take their source from no farther out than themselves. Leaves k alone when
// k1, k2 and k3 are all exactly 0. False, k untouched, when it would need
// the image size and W and H are both 0.
bool FitDistortionScale(double k[4], std::uint32_t width, std::uint32_t height);

// ((k0·r + k1·r³) + k2·r⁵) + k3·r⁷: a warp plane's source radius at r.
double EvaluateWarpPolynomial(const double k[4], double r);

// Where the models live: the two fields of the per-image record.
struct LensModelSlots {
    LensWarpModel** mWarp;
    LensVignetteModel** mVignette;
};

// A new warp model with k in all three planes replaces (and releases) the
// current one. If the allocation fails the field is left null.
void InstallWarpModel(const LensModelSlots& slots, int planeCount, const double k[4]);

// InstallWarpModel with plane count 3 and k = (1, 0, 0, 0).
void InstallIdentityWarpModel(const LensModelSlots& slots);

// Writes k into plane 0 (R) or 2 (B) of the current warp model and makes it a
// three-plane model; nothing when there is no model.
void SetWarpPlane(const LensModelSlots& slots, int plane, const double k[4]);

// A new vignetting model replaces (and releases) the current one. If the
// allocation fails the field is left null.
void InstallVignetteModel(const LensModelSlots& slots, const double k[5], double centerX, double centerY);

// Test seam: the zero-filling allocator the install steps use (null restores
// calloc). Models are always released with free().
using LensModelAllocator = void* (*)(std::size_t count, std::size_t size);
void SetLensModelAllocatorForTesting(LensModelAllocator allocator);
