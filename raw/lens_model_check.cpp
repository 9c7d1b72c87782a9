#include "raw/lens_model_check.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

// Radii at which the gain and the colour planes are sampled: r = i/kSamples.
constexpr int kSamples = 512;

bool Finite(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

bool InUnitRange(double x) { return x >= 0.0 && x <= 1.0; }

// k0 + k1·r² + k2·r⁴ + k3·r⁶: the source radius over the destination radius.
double Ratio(const double k[4], double r) {
    const double s = r * r;
    return ((k[3] * s + k[2]) * s + k[1]) * s + k[0];
}

// The slope of r·Ratio(r) is q(s) = k0 + 3k1·s + 5k2·s² + 7k3·s³ with
// s = r², a cubic on [0, 1]: its extremes lie at the ends or where
// q'(s) = 3k1 + 10k2·s + 21k3·s² vanishes. Both are found exactly rather
// than sampled, so no narrow dip or spike slips between samples.
bool SlopeRange(const double k[4], double* lowest, double* highest) {
    auto q = [&](double s) { return ((7.0 * k[3] * s + 5.0 * k[2]) * s + 3.0 * k[1]) * s + k[0]; };
    double lo = std::min(q(0.0), q(1.0));
    double hi = std::max(q(0.0), q(1.0));
    auto consider = [&](double s) {
        if (!(s > 0.0 && s < 1.0)) return;
        lo = std::min(lo, q(s));
        hi = std::max(hi, q(s));
    };
    const double a = 21.0 * k[3], b = 10.0 * k[2], c = 3.0 * k[1];
    if (a == 0.0) {
        if (b != 0.0) consider(-c / b);
    } else {
        const double disc = b * b - 4.0 * a * c;
        if (disc >= 0.0) {
            // The form that keeps both roots accurate when b dominates.
            const double t = -0.5 * (b + std::copysign(std::sqrt(disc), b));
            consider(t / a);
            if (t != 0.0) consider(c / t);
        } else if (!std::isfinite(disc)) {
            return false;
        }
    }
    *lowest = lo;
    *highest = hi;
    return std::isfinite(lo) && std::isfinite(hi);
}

// The source of every corner and edge midpoint of a W × H image lies within
// the image grown by the margin. Without a size, f(r) ≤ r + 2·margin over
// [0, 1] (the margin in half-diagonals) holds for a centred image of any
// aspect ratio.
bool InsideGrownImage(const double k[4], const LensModelImage& image, double centerX, double centerY) {
    if (image.mWidth == 0 || image.mHeight == 0) {
        for (int i = 0; i <= kSamples; ++i) {
            const double r = double(i) / kSamples;
            if (!(r * Ratio(k, r) <= r + 2.0 * kLensImageMargin)) return false;
        }
        return true;
    }
    const double w = image.mWidth, h = image.mHeight;
    const double cx = centerX * w, cy = centerY * h;
    double norm = 0.0;
    for (const double x : {0.0, w})
        for (const double y : {0.0, h}) norm = std::max(norm, std::hypot(x - cx, y - cy));
    const double margin = kLensImageMargin * std::hypot(w, h);
    const double points[8][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}, {w / 2, 0}, {w / 2, h}, {0, h / 2}, {w, h / 2}};
    for (const auto& p : points) {
        const double dx = p[0] - cx, dy = p[1] - cy;
        const double ratio = Ratio(k, std::hypot(dx, dy) / norm);
        const double sx = cx + dx * ratio, sy = cy + dy * ratio;
        if (!(sx >= -margin && sx <= w + margin && sy >= -margin && sy <= h + margin)) return false;
    }
    return true;
}

}  // namespace

LensModelFault CheckLensDistortion(const double k[4], const LensModelImage& image, double centerX, double centerY) {
    if (!Finite(k, 4) || !std::isfinite(centerX) || !std::isfinite(centerY)) return LensModelFault::kNotFinite;
    double lowest, highest;
    if (!SlopeRange(k, &lowest, &highest)) return LensModelFault::kNotFinite;
    if (!(lowest > 0.0)) return LensModelFault::kNotIncreasing;
    if (!(highest <= kLensMaxSlope)) return LensModelFault::kTooSteep;
    if (!InsideGrownImage(k, image, centerX, centerY)) return LensModelFault::kOutsideImage;
    return LensModelFault::kNone;
}

LensModelFault CheckLensAberrationPlane(const double plane[4], const double green[4], const LensModelImage& image,
                                        double centerX, double centerY) {
    const LensModelFault fault = CheckLensDistortion(plane, image, centerX, centerY);
    if (fault != LensModelFault::kNone) return fault;
    if (!Finite(green, 4)) return LensModelFault::kNotFinite;
    // At r = 0 the two ratios are the planes' k0; both radii are r·Ratio.
    for (int i = 0; i <= kSamples; ++i) {
        const double r = double(i) / kSamples;
        const double scale = Ratio(plane, r) / Ratio(green, r);
        if (!(std::fabs(scale - 1.0) <= kLensMaxAberrationScale)) return LensModelFault::kAberrationTooLarge;
    }
    return LensModelFault::kNone;
}

LensModelFault CheckLensWarpModel(const LensWarpModel& model, const LensModelImage& image) {
    if (model.mPlaneCount != 1 && model.mPlaneCount != 3) return LensModelFault::kBadPlaneCount;
    if (!std::isfinite(model.mCenterX) || !std::isfinite(model.mCenterY)) return LensModelFault::kNotFinite;
    if (!InUnitRange(model.mCenterX) || !InUnitRange(model.mCenterY)) return LensModelFault::kCentreOutside;
    const int planes = model.mPlaneCount;
    for (int p = 0; p < planes; ++p)
        if (!Finite(model.mTangential[p], 2)) return LensModelFault::kNotFinite;
    const double* green = model.mRadial[planes == 1 ? 0 : 1];
    LensModelFault fault = CheckLensDistortion(green, image, model.mCenterX, model.mCenterY);
    for (int p = 0; planes == 3 && p < 3 && fault == LensModelFault::kNone; p += 2)
        fault = CheckLensAberrationPlane(model.mRadial[p], green, image, model.mCenterX, model.mCenterY);
    return fault;
}

LensModelFault CheckLensVignetteModel(const LensVignetteModel& model) {
    if (!Finite(model.mParams, 5) || !std::isfinite(model.mCenterX) || !std::isfinite(model.mCenterY))
        return LensModelFault::kNotFinite;
    if (!InUnitRange(model.mCenterX) || !InUnitRange(model.mCenterY)) return LensModelFault::kCentreOutside;
    const double* k = model.mParams;
    for (int i = 0; i <= kSamples; ++i) {
        const double r = double(i) / kSamples;
        const double s = r * r;
        const double gain = 1.0 + ((((k[4] * s + k[3]) * s + k[2]) * s + k[1]) * s + k[0]) * s;
        if (!(gain > 0.0 && gain <= kLensMaxVignetteGain)) return LensModelFault::kGainOutOfRange;
    }
    return LensModelFault::kNone;
}

const char* LensModelFaultName(LensModelFault fault) {
    switch (fault) {
        case LensModelFault::kNone: return "none";
        case LensModelFault::kNotFinite: return "not finite";
        case LensModelFault::kNotIncreasing: return "not increasing";
        case LensModelFault::kTooSteep: return "too steep";
        case LensModelFault::kOutsideImage: return "outside the image";
        case LensModelFault::kAberrationTooLarge: return "aberration too large";
        case LensModelFault::kCentreOutside: return "centre outside";
        case LensModelFault::kGainOutOfRange: return "gain out of range";
        case LensModelFault::kBadPlaneCount: return "bad plane count";
    }
    return "?";
}
