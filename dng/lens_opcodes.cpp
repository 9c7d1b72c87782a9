#include "dng/lens_opcodes.h"

#include <cmath>
#include <memory>
#include <vector>

#include "raw/least_squares.h"
#include "raw/lens_fitting.h"

bool RefitAberrationPlane(const double plane[4], const double green[4], double k[4]) {
    // Fixed arrays: the refit allocates nothing.
    double basis[20][4];
    double target[20];
    for (int i = 0; i < 20; ++i) {
        const double r = 0.05 * (i + 1);
        const double r2 = r * r;
        basis[i][0] = r;
        basis[i][1] = r * r2;
        basis[i][2] = basis[i][1] * r2;
        basis[i][3] = basis[i][2] * r2;
        target[i] = r + EvaluateWarpPolynomial(plane, r) - EvaluateWarpPolynomial(green, r);
    }
    double M[16] = {};
    double v[4] = {};
    for (int i = 0; i < 20; ++i)
        for (int a = 0; a < 4; ++a) {
            v[a] += target[i] * basis[i][a];
            for (int b = 0; b < 4; ++b) M[a * 4 + b] += basis[i][a] * basis[i][b];
        }
    return SolveNormalEquations(4, M, v, k);
}

namespace {

bool AllFinite(const dng_vector& v) {
    for (uint32 i = 0; i < v.Count(); ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

}  // namespace

void AddLensOpcodes(dng_negative& negative, const LensWarpModel* warpModel, const LensVignetteModel* vignetteModel,
                    bool distortion, bool chromaticAberration, bool vignetting, const LensModelImage& image) {
    if (vignetting && vignetteModel && CheckLensVignetteModel(*vignetteModel) == LensModelFault::kNone) {
        const std::vector<real64> k(vignetteModel->mParams, vignetteModel->mParams + 5);
        const dng_vignette_radial_params params(k, dng_point_real64(vignetteModel->mCenterY, vignetteModel->mCenterX));
        negative.OpcodeList2().Append(
            std::make_unique<dng_opcode_FixVignetteRadial>(params, dng_opcode::kFlag_Optional));
    }

    if (!(distortion || chromaticAberration) || !warpModel) return;
    const LensWarpModel& m = *warpModel;
    // The model holds three planes; any other count has no coefficients to give.
    if (m.mPlaneCount != 1 && m.mPlaneCount != 3) ThrowDngError(kDngErrorBadFormat);
    const uint32 planes = m.mPlaneCount;
    dng_vector radial[kMaxColorPlanes], tangential[kMaxColorPlanes];
    for (uint32 p = 0; p < planes; ++p) {
        radial[p] = dng_vector(4);
        tangential[p] = dng_vector(2);
        // Distortion alone: every plane takes G's warp.
        const uint32 from = planes == 3 && !chromaticAberration ? 1 : p;
        for (uint32 i = 0; i < 4; ++i) radial[p][i] = m.mRadial[from][i];
        for (uint32 i = 0; i < 2; ++i) tangential[p][i] = m.mTangential[from][i];
    }
    if (planes == 3 && chromaticAberration && !distortion) {
        // Aberration alone: R and B keep their difference from G, and the
        // distortion all planes share goes.
        for (uint32 p : {0u, 2u}) {
            double k[4];
            if (!RefitAberrationPlane(m.mRadial[p], m.mRadial[1], k)) ThrowDngError(kDngErrorBadFormat);
            for (uint32 i = 0; i < 4; ++i) radial[p][i] = k[i];
        }
        radial[1][0] = 1.0;
        radial[1][1] = radial[1][2] = radial[1][3] = 0.0;
    }
    const dng_warp_params_rectilinear params(planes, radial, tangential, dng_point_real64(m.mCenterY, m.mCenterX));
    if (!params.IsValid()) ThrowDngError(kDngErrorBadFormat);
    // The model as the check sees it, and the numbers as they go out (the
    // refit makes new ones).
    if (CheckLensWarpModel(m, image) != LensModelFault::kNone) return;
    for (uint32 p = 0; p < planes; ++p)
        if (!AllFinite(radial[p]) || !AllFinite(tangential[p])) return;
    negative.OpcodeList3().Append(std::make_unique<dng_opcode_WarpRectilinear>(params, dng_opcode::kFlag_Optional));
}
