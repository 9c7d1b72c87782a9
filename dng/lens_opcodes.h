// The lens models as DNG opcodes, for a reading application that corrects
// the lens itself: vignetting as FixVignetteRadial in opcode list 2,
// distortion and lateral chromatic aberration as WarpRectilinear in opcode
// list 3. Both are optional (flag 1, minimum version 1.3.0.0), so they never
// raise the file's backward version.
#pragma once

#include "core/lens_models.h"
#include "raw/lens_model_check.h"
#include "platform/dngsdk/dng_negative.h"

// Appends at most one opcode to each list of the negative. A null model or a
// switch that is off adds nothing for it. With aberration but no distortion
// asked for, R and B are refitted as the identity plus their difference
// from G, and G becomes the identity; with distortion but no aberration every
// plane takes G. Warp parameters that are not valid (a plane count other
// than 1 and 3 among them, a centre outside the image) or a refit the solver
// refuses throw 100006. A model that fails the lens-model check over the
// image (image 0 × 0 when not known), or parameters that are not finite
// numbers, add no opcode: a reader is never handed values it would choke on.
void AddLensOpcodes(dng_negative& negative, const LensWarpModel* warpModel, const LensVignetteModel* vignetteModel,
                    bool distortion, bool chromaticAberration, bool vignetting, const LensModelImage& image);

// The refit of one colour plane for aberration without distortion: the
// least-squares k of r·(k0 + k1·r² + k2·r⁴ + k3·r⁶) through
// r + P_plane(r) − P_G(r) at r = 0.05·i, i = 1..20. False when the normal
// equations have no usable solution.
bool RefitAberrationPlane(const double plane[4], const double green[4], double k[4]);
