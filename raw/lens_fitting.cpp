/*
 * Reduces tables of radial samples to polynomial coefficients by least squares and puts the
 * resulting models in heap blocks behind the caller's slots. Both fits run through FitRadial and
 * differ only in the basis they hand it: odd powers of r for the warp, even powers for vignetting.
 * FitDistortionScale reworks the coefficients of a warp fit, so it belongs between the fit and the
 * install. The install functions swap in a new block and free the old one, while SetWarpPlane
 * edits the current block and so needs an earlier install.
 */
#include "raw/lens_fitting.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "raw/least_squares.h"

namespace {

std::atomic<LensModelAllocator> gAllocator{nullptr};

void* AllocateModel(std::size_t size) {
    // Acquire pairs with the release store in SetLensModelAllocatorForTesting, so what that thread
    // wrote before the store is visible once its function is called here.
    const LensModelAllocator allocator = gAllocator.load(std::memory_order_acquire);
    return allocator ? allocator(1, size) : std::calloc(1, size);
}

// Fewer distinct non-zero radii than unknowns leave the normal equations
// singular; pivots cannot tell that from a sound but crowded table, so the
// radii decide. Counting stops at `needed`.
int CountDistinctNonZeroRadii(const RadialSampleTable& table, int needed) {
    // Eight slots suffice because FitRadial passes M as `needed`, asserts M <= 8, and the loop
    // stops once `distinct` reaches it.
    double seen[8];
    int distinct = 0;
    for (int i = 0; i < table.mCount && distinct < needed; ++i) {
        // Radii r and -r count once: each basis is purely odd or purely even, so their rows are
        // equal up to sign and add no rank.
        const double r = std::fabs(table.mSamples[i].r);
        if (r == 0.0) continue;
        bool known = false;
        for (int j = 0; j < distinct; ++j) known = known || seen[j] == r;
        if (!known) seen[distinct++] = r;
    }
    return distinct;
}

template <int M, typename Basis>
bool FitRadial(const RadialSampleTable& table, Basis basis, double* k) {
    static_assert(M <= 8, "the distinct-radii scratch holds 8");
    // M distinct radii are enough: the basis rows are r or r² times successive powers of r², a
    // Vandermonde system of full rank when the r² differ.
    if (table.mOverflow || CountDistinctNonZeroRadii(table, M) < M) return false;
    double A[M * M] = {};
    double b[M] = {};
    for (int i = 0; i < table.mCount; ++i) {
        double phi[M];
        basis(table.mSamples[i].r, phi);
        const double y = table.mSamples[i].y;
        for (int j = 0; j < M; ++j) {
            // Accumulates the normal equations sample by sample, A = Σφφᵀ and b = Σφy, so no
            // matrix of samples is stored. A sample at r = 0 adds nothing.
            for (int l = 0; l < M; ++l) A[j * M + l] += phi[j] * phi[l];
            b[j] += phi[j] * y;
        }
    }
    return SolveNormalEquations(M, A, b, k);
}

}  // namespace

bool FitWarpCoefficients(const RadialSampleTable& table, double k[4]) {
    return FitRadial<4>(
        table,
        [](double r, double* phi) {
            const double q = r * r;
            phi[0] = r;
            phi[1] = q * r;
            phi[2] = (q * q) * r;
            phi[3] = ((q * q) * r) * q;
        },
        k);
}

bool FitVignetteCoefficients(const RadialSampleTable& table, double k[5]) {
    return FitRadial<5>(
        table,
        [](double r, double* phi) {
            const double q = r * r;
            const double q3 = q * r;
            const double q5 = (q * q) * r;
            phi[0] = q;
            phi[1] = q * q;
            phi[2] = q3 * q3;
            phi[3] = (q * q) * (q * q);
            phi[4] = q5 * q5;
        },
        k);
}

bool FitDistortionScale(double k[4], std::uint32_t width, std::uint32_t height) {
    // With no higher terms the mapping is a plain scaling that needs no image size, so this
    // succeeds even for 0×0 and must precede the size test.
    if (k[1] == 0.0 && k[2] == 0.0 && k[3] == 0.0) return true;
    if (width == 0 && height == 0) return false;

    const double w = width;
    const double h = height;
    // The tolerance is one over the diagonal in pixels: 4000×3000 gives 1/5000 = 0.0002, which the
    // interval of 1.999 reaches after 14 halvings.
    const double tol = 1.0 / std::sqrt(w * w + h * h);
    const double hd = std::sqrt((w * 0.5) * (w * 0.5) + (h * 0.5) * (h * 0.5));
    // Radii of the edge midpoints as fractions of the half-diagonal, where the corner is 1. For
    // 4000×3000, hd = 2500, a = 0.8 and b = 0.6.
    const double a = (w * 0.5) * (1.0 / hd);
    const double b = (1.0 / hd) * (h * 0.5);
    const double a2 = a * a, a3 = a2 * a, a5 = a3 * a2, a7 = a5 * a2;
    const double b2 = b * b, b3 = b2 * b, b5 = b3 * b2, b7 = b5 * b2;
    // The part of the polynomial without k0 is constant during the search, so it is computed once
    // for each of the three radii.
    const double sa = (k[1] * a3 + k[2] * a5) + k[3] * a7;
    const double sb = (k[1] * b3 + k[2] * b5) + k[3] * b7;
    const double s1 = (k[1] + k[2]) + k[3];

    double lo = 0.001, hi = 2.0;
    do {
        const double mid = (hi + lo) * 0.5;
        // Each left side grows with mid, so one failing point rules out every larger scale. With
        // k1 = 0.1 and k2 = k3 = 0 the corner fails above 0.9, the midpoints only above 0.936 and
        // 0.964, and the search closes in on 0.9.
        if (s1 + mid > 1.0 || mid * a + sa > a || mid * b + sb > b)
            hi = mid;
        else
            lo = mid;
    } while (hi - lo > tol);
    k[0] = (hi + lo) * 0.5;
    return true;
}

double EvaluateWarpPolynomial(const double k[4], double r) {
    const double q = r * r;
    const double r3 = q * r;
    const double r5 = r3 * q;
    const double r7 = r5 * q;
    return ((k[0] * r + k[1] * r3) + k[2] * r5) + k[3] * r7;
}

void InstallWarpModel(const LensModelSlots& slots, int planeCount, const double k[4]) {
    auto* model = static_cast<LensWarpModel*>(AllocateModel(sizeof(LensWarpModel)));
    LensWarpModel* previous = *slots.mWarp;
    *slots.mWarp = model;
    // The slot already holds the new pointer, so it never refers to freed memory. k is read after
    // this, so it must not point into the old model.
    std::free(previous);
    if (!model) return;
    model->mPlaneCount = static_cast<std::uint8_t>(planeCount);
    model->mKind = 1;
    // All three planes are filled even for a plane count of 1: the record parsers read plane 1 as
    // the distortion, and SetWarpPlane can raise the count to 3 without leaving a plane unset.
    for (int p = 0; p < 3; ++p) {
        for (int j = 0; j < 4; ++j) model->mRadial[p][j] = k[j];
        model->mTangential[p][0] = 0.0;
        model->mTangential[p][1] = 0.0;
    }
    model->mCenterX = 0.5;
    model->mCenterY = 0.5;
}

void InstallIdentityWarpModel(const LensModelSlots& slots) {
    static const double kIdentity[4] = {1.0, 0.0, 0.0, 0.0};
    InstallWarpModel(slots, 3, kIdentity);
}

void SetWarpPlane(const LensModelSlots& slots, int plane, const double k[4]) {
    LensWarpModel* model = *slots.mWarp;
    if (!model) return;
    for (int j = 0; j < 4; ++j) model->mRadial[plane][j] = k[j];
    model->mPlaneCount = 3;
}

void InstallVignetteModel(const LensModelSlots& slots, const double k[5], double centerX, double centerY) {
    auto* model = static_cast<LensVignetteModel*>(AllocateModel(sizeof(LensVignetteModel)));
    LensVignetteModel* previous = *slots.mVignette;
    *slots.mVignette = model;
    std::free(previous);
    if (!model) return;
    for (int j = 0; j < 5; ++j) model->mParams[j] = k[j];
    model->mCenterX = centerX;
    model->mCenterY = centerY;
}

void SetLensModelAllocatorForTesting(LensModelAllocator allocator) {
    gAllocator.store(allocator, std::memory_order_release);
}
