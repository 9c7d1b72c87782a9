// Whether a fitted lens model is one a lens could have: a record is outside
// input, and a model that maps the image far outside itself or stretches a
// small area over a large one would make the warp read (and buffer) far more
// than the image, or hand a reader values it cannot use.
#pragma once

#include <cstdint>

#include "core/lens_models.h"

// The image a model serves, in pixels; 0 × 0 when it is not known yet, in
// which case the outside-image test holds for every aspect ratio at once.
struct LensModelImage {
    std::uint32_t mWidth = 0;
    std::uint32_t mHeight = 0;
};

// How far outside the image a corner or edge midpoint may take its source,
// as a fraction of the image diagonal on every side. Real lenses move their
// corners by a few percent of the half-diagonal; a quarter of the diagonal
// is half the half-diagonal, well clear of any of them.
inline constexpr double kLensImageMargin = 0.25;

// Largest slope of a radial mapping (source radius over destination radius,
// locally). It also bounds the mapping's ratio f(r)/r, so a tile of the warp
// never reads more than this many times its side in either direction. Real
// distortion keeps the slope within a few tens of percent of 1.
inline constexpr double kLensMaxSlope = 2.0;

// Largest vignetting gain: four stops, beyond any lens at full aperture.
inline constexpr double kLensMaxVignetteGain = 16.0;

// Largest relative difference between a colour plane's source radius and
// green's: lateral aberration is a fraction of a percent in real lenses.
inline constexpr double kLensMaxAberrationScale = 0.05;

enum class LensModelFault : std::uint8_t {
    kNone,
    kNotFinite,           // a coefficient or the centre is not a finite number
    kNotIncreasing,       // the radial mapping turns back somewhere in [0, 1]
    kTooSteep,            // its slope exceeds kLensMaxSlope somewhere in [0, 1]
    kOutsideImage,        // a corner or edge midpoint maps beyond the margin
    kAberrationTooLarge,  // a colour plane leaves green by more than the bound
    kCentreOutside,       // the optical centre is not inside the image
    kGainOutOfRange,      // the vignetting gain is not in (0, kLensMaxVignetteGain]
    kBadPlaneCount,       // a warp model of neither 1 nor 3 planes
};

// One plane's radial mapping f(r) = r·(k0 + k1·r² + k2·r⁴ + k3·r⁶) over
// [0, 1] (1 the farthest corner from the centre, given as fractions of the
// image's width and height): finite, strictly increasing with a slope of at
// most kLensMaxSlope, and the source of every corner and edge midpoint within
// the image grown by kLensImageMargin of its diagonal.
LensModelFault CheckLensDistortion(const double k[4], const LensModelImage& image, double centerX, double centerY);

// A colour plane: a distortion in its own right (above), whose source radius
// stays within kLensMaxAberrationScale of green's over (0, 1].
LensModelFault CheckLensAberrationPlane(const double plane[4], const double green[4], const LensModelImage& image,
                                        double centerX, double centerY);

// A warp model as the warp and the opcode read it: the centre inside the
// image, the tangential terms finite, the one plane (plane count 1) or green
// as a distortion, and red and blue as colour planes (plane count 3).
LensModelFault CheckLensWarpModel(const LensWarpModel& model, const LensModelImage& image);

// A vignetting model: finite coefficients, the centre inside the image, and
// a gain 1 + k0·r² + … + k4·r¹⁰ above 0 and at most kLensMaxVignetteGain
// over [0, 1].
LensModelFault CheckLensVignetteModel(const LensVignetteModel& model);

// The model's name for a fault, for tools and test messages.
const char* LensModelFaultName(LensModelFault fault);
