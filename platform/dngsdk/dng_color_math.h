// Colour arithmetic of camera profiles and rendering: small matrix algebra,
// chromaticities, Bradford adaptation, illuminant temperatures and the
// standard RGB spaces relative to the D50 white of the profile connection
// space.
#pragma once

#include "platform/dngsdk/dng_matrix.h"

struct dng_xy_coord {
    real64 x = 0.0;
    real64 y = 0.0;
};

dng_matrix operator*(const dng_matrix& a, const dng_matrix& b);
dng_vector operator*(const dng_matrix& m, const dng_vector& v);
dng_matrix operator*(real64 s, const dng_matrix& m);
dng_matrix operator+(const dng_matrix& a, const dng_matrix& b);

// Inverse of a square matrix (Gauss-Jordan with partial pivoting); a matrix
// that is not square, or singular, throws 100000.
dng_matrix Invert(const dng_matrix& m);
dng_matrix DiagonalMatrix(const dng_vector& v);
dng_vector MakeVector3(real64 a, real64 b, real64 c);

// The white of the profile connection space.
dng_xy_coord D50_xy();
dng_xy_coord D65_xy();
// XYZ with Y = 1; an xy with y <= 0 gives D50's.
dng_vector XYtoXYZ(const dng_xy_coord& xy);
// Chromaticity of XYZ; a sum that is not positive gives D50.
dng_xy_coord XYZtoXY(const dng_vector& xyz);

// Bradford adaptation of XYZ from the white `from` to the white `to`.
dng_matrix BradfordAdaptation(const dng_xy_coord& from, const dng_xy_coord& to);

// Temperature in kelvin of an EXIF light-source code; 0 for codes without one.
real64 IlluminantTemperature(uint32 lightSource);
// Correlated colour temperature of a chromaticity (McCamy's approximation).
real64 CorrelatedColorTemperature(const dng_xy_coord& xy);

// Linear RGB of the given primaries and white to XYZ.
dng_matrix RGBtoXYZ(const dng_xy_coord& r, const dng_xy_coord& g, const dng_xy_coord& b, const dng_xy_coord& white);
// XYZ (D50) to linear sRGB, the sRGB primaries adapted to D50 by Bradford.
const dng_matrix& XYZD50toSRGB();
// Linear ProPhoto RGB (white D50) and XYZ (D50).
const dng_matrix& ProPhotoToXYZD50();
const dng_matrix& XYZD50toProPhoto();

// The forward matrix of a camera whose colour matrix (XYZ to camera) was
// measured under `illuminant`: the camera neutral of that light, white
// balanced to (1, 1, 1), maps to the D50 white (rows summing to D50's XYZ),
// with Bradford adaptation from the illuminant to D50.
dng_matrix ForwardMatrixFromColorMatrix(const dng_matrix& colorMatrix, const dng_xy_coord& illuminant);
