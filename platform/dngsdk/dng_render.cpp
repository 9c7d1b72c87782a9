#include "platform/dngsdk/dng_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/dngsdk/dng_area_task.h"
#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_color_math.h"
#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_negative.h"
#include "prims/render/prim_render.h"

// ---- Colour spaces ----------------------------------------------------------

dng_space_sRGB::dng_space_sRGB() { fFromPCS = XYZD50toSRGB(); }

const dng_space_sRGB& dng_space_sRGB::Get() {
    static const dng_space_sRGB space;
    return space;
}

real64 dng_space_sRGB::Encode(real64 x) const {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

dng_space_GrayGamma22::dng_space_GrayGamma22() {
    fFromPCS = dng_matrix(1, 3);
    fFromPCS[0][1] = 1.0;
}

const dng_space_GrayGamma22& dng_space_GrayGamma22::Get() {
    static const dng_space_GrayGamma22 space;
    return space;
}

real64 dng_space_GrayGamma22::Encode(real64 x) const {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    return std::pow(x, 1.0 / 2.2);
}

// ---- Camera colour ------------------------------------------------------------

namespace {

// Weight of the first calibration of a profile for a white of the given
// chromaticity: 1 at or below the lower illuminant temperature, 0 at or
// above the upper one, linear in inverse temperature between.
real64 FirstWeight(const dng_camera_profile& p, const dng_xy_coord& white) {
    if (p.ColorMatrix2().IsEmpty()) return 1.0;
    const real64 t1 = IlluminantTemperature(p.CalibrationIlluminant1());
    const real64 t2 = IlluminantTemperature(p.CalibrationIlluminant2());
    if (!(t1 > 0.0) || !(t2 > 0.0) || t1 == t2) return 1.0;
    const real64 t = CorrelatedColorTemperature(white);
    if (!(t > 0.0) || !std::isfinite(t)) return t1 < t2 ? 0.0 : 1.0;
    const real64 g = (1.0 / t - 1.0 / t2) / (1.0 / t1 - 1.0 / t2);
    return std::min(1.0, std::max(0.0, g));
}

dng_matrix Blend(const dng_matrix& m1, const dng_matrix& m2, real64 g) {
    if (m2.IsEmpty() || g >= 1.0) return m1;
    if (m1.IsEmpty() || g <= 0.0) return m2;
    return g * m1 + (1.0 - g) * m2;
}

dng_matrix Identity3() {
    dng_matrix m;
    m.SetIdentity(3);
    return m;
}

}  // namespace

dng_matrix dng_render::CameraToPCS(const dng_negative& negative, const dng_camera_profile& profile) {
    if (!profile.IsValid(3) || profile.ColorMatrix1().IsEmpty())
        ThrowDngError(kDngErrorGeneral, "The profile is not a three-channel profile");

    dng_vector ab(3);
    for (uint32 i = 0; i < 3; ++i) ab[i] = negative.AnalogBalance(i);
    const dng_matrix AB = DiagonalMatrix(ab);
    // The calibration belongs to the profiles whose signature it carries.
    const bool useCalibration =
        negative.CameraCalibrationSignature().Str() == profile.ProfileCalibrationSignature().Str();
    auto calibration = [&](const dng_matrix& m) {
        return useCalibration && m.Rows() == 3 && m.Cols() == 3 ? m : Identity3();
    };
    const dng_matrix CC1 = calibration(negative.CameraCalibration1());
    const dng_matrix CC2 = calibration(negative.CameraCalibration2());
    auto xyzToCamera = [&](real64 g) {
        return AB * Blend(CC1, CC2, g) * Blend(profile.ColorMatrix1(), profile.ColorMatrix2(), g);
    };

    // The white: from the neutral by iteration, else the white chromaticity,
    // else D50.
    dng_xy_coord white = D50_xy();
    dng_vector neutral;
    if (negative.HasCameraNeutral() && negative.CameraNeutral().Count() == 3) {
        neutral = negative.CameraNeutral();
        for (uint32 i = 0; i < 3; ++i)
            if (!(neutral[i] > 0.0)) ThrowDngError(kDngErrorGeneral, "Bad camera neutral");
        dng_xy_coord last = white;
        for (int pass = 0; pass < 30; ++pass) {
            const dng_xy_coord next = XYZtoXY(Invert(xyzToCamera(FirstWeight(profile, last))) * neutral);
            if (std::fabs(next.x - last.x) + std::fabs(next.y - last.y) < 1e-7) {
                last = next;
                break;
            }
            // Halfway steps settle a white that would otherwise oscillate.
            last = pass < 20 ? next : dng_xy_coord{(last.x + next.x) / 2, (last.y + next.y) / 2};
        }
        white = last;
    } else {
        const dng_point_real64& xy = negative.CameraWhiteXY();
        if (xy.h > 0.0 && xy.v > 0.0) white = {xy.h, xy.v};
        neutral = xyzToCamera(FirstWeight(profile, white)) * XYtoXYZ(white);
    }
    const real64 g = FirstWeight(profile, white);
    const dng_matrix abcc = AB * Blend(CC1, CC2, g);

    dng_matrix fm = Blend(profile.ForwardMatrix1(), profile.ForwardMatrix2(), g);
    if (fm.NotEmpty()) {
        // Rows scaled so that camera (1, 1, 1) is the D50 white.
        const dng_vector d50 = XYtoXYZ(D50_xy());
        for (uint32 i = 0; i < 3; ++i) {
            const real64 sum = fm[i][0] + fm[i][1] + fm[i][2];
            if (!(std::fabs(sum) > 0.0)) ThrowDngError(kDngErrorGeneral, "Bad forward matrix");
            for (uint32 j = 0; j < 3; ++j) fm[i][j] *= d50[i] / sum;
        }
        const dng_vector reference = Invert(abcc) * neutral;
        dng_vector inverse(3);
        for (uint32 i = 0; i < 3; ++i) {
            if (!(reference[i] > 0.0)) ThrowDngError(kDngErrorGeneral, "Bad reference neutral");
            inverse[i] = 1.0 / reference[i];
        }
        return fm * DiagonalMatrix(inverse) * Invert(abcc);
    }
    const dng_matrix cameraToXYZ = Invert(xyzToCamera(g));
    const dng_vector w = cameraToXYZ * neutral;
    if (!(w[1] > 0.0)) ThrowDngError(kDngErrorGeneral, "The neutral has no luminance");
    return BradfordAdaptation(white, D50_xy()) * ((1.0 / w[1]) * cameraToXYZ);
}

// ---- Sizes and weights ----------------------------------------------------------

dng_point dng_render::FinalSize(const dng_point& size, uint32 maximumSize) {
    const int64 rows = std::max<int32>(size.v, 0);
    const int64 cols = std::max<int32>(size.h, 0);
    const int64 longest = std::max(rows, cols);
    if (maximumSize == 0 || longest <= int64(maximumSize)) return dng_point(int32(rows), int32(cols));
    auto shortSide = [&](int64 side) {
        return int32(std::max<int64>(1, (side * int64(maximumSize) * 2 + longest) / (2 * longest)));
    };
    if (rows >= cols) return dng_point(int32(maximumSize), shortSide(cols));
    return dng_point(shortSide(rows), int32(maximumSize));
}

namespace {

// Area-average weights from src samples down to dst: output j covers source
// [j × src / dst, (j + 1) × src / dst) and weighs each source sample by the
// part of it inside, in exact integer arithmetic.
struct AreaWeights {
    std::vector<int32> first;
    std::vector<int32> count;
    std::vector<uint32> offset;
    std::vector<real32> weight;

    AreaWeights(uint32 src, uint32 dst) {
        first.resize(dst);
        count.resize(dst);
        offset.resize(dst);
        for (uint32 j = 0; j < dst; ++j) {
            const int64 lo = int64(j) * src;
            const int64 hi = int64(j + 1) * src;
            const int64 k0 = lo / dst;
            const int64 k1 = (hi + dst - 1) / dst;  // exclusive
            first[j] = int32(k0);
            count[j] = int32(k1 - k0);
            offset[j] = uint32(weight.size());
            for (int64 k = k0; k < k1; ++k) {
                const int64 overlap = std::min(hi, (k + 1) * int64(dst)) - std::max(lo, k * int64(dst));
                weight.push_back(real32(real64(overlap) / real64(src)));
            }
        }
    }
};

// The render of one band of output rows at a time. Each output row is made
// from its source rows alone, so rows come out the same on any thread.
class dng_render_task : public dng_area_task {
public:
    struct Setup {
        const dng_image* src;
        dng_rect srcArea;
        dng_image* dst;
        uint32 planesIn;
        uint32 planesOut;
        bool toneCurve;
        real32 matrix[9];       // camera (0..65535) to output, fast path
        real32 gain;            // one-plane negatives
        dng_matrix toProPhoto;  // tone-curve path, camera (0..65535) to linear ProPhoto
        dng_matrix fromProPhoto;
        const std::vector<real32>* curve;  // tone curve samples
        const uint8* table;
    };

    explicit dng_render_task(const Setup& s)
        : dng_area_task("dng_render_task"),
          fS(s),
          fRows(s.srcArea.H(), s.dst->Height()),
          fCols(s.srcArea.W(), s.dst->Width()) {
        fMaxTileSize = dng_point(8, int32(std::max<uint32>(s.dst->Width(), 1)));
        // A row's cost is its source rows, not its own area: a small render
        // of a large image is as much work as a large one and splits as far.
        fMinTaskArea = 1;
    }

    void Start(uint32 threadCount, const dng_rect&, const dng_point&, dng_memory_allocator*,
               dng_abort_sniffer*) override {
        const size_t srcSamples = size_t(fS.srcArea.W()) * fS.planesIn;
        const size_t dstSamples = size_t(fS.dst->Width()) * fS.planesIn;
        fAcc.assign(threadCount, std::vector<real32>(srcSamples));
        fRow.assign(threadCount, std::vector<real32>(dstSamples));
        fWide.assign(threadCount, std::vector<uint16>());
        fBytes.assign(threadCount, std::vector<uint8>(size_t(fS.dst->Width()) * 3));
    }

    void Process(uint32 thread, const dng_rect& tile, dng_abort_sniffer*) override {
        if (thread >= fAcc.size()) ThrowDngError(kDngErrorGeneral, "Thread index beyond the task's start");
        for (int32 row = tile.t; row < tile.b; ++row) RenderRow(thread, row);
    }

private:
    // Source row r of the area as interleaved 16-bit samples.
    const uint16* SourceRow(uint32 thread, int32 r) {
        const dng_rect area(r, fS.srcArea.l, r + 1, fS.srcArea.r);
        {
            dng_const_tile_buffer view(*fS.src, area);
            if (view.fArea == area && view.fPixelType == ttShort && view.fColStep == int32(fS.planesIn) &&
                (fS.planesIn == 1 || view.fPlaneStep == 1))
                return view.ConstPixel_uint16(r, area.l, 0);
        }
        std::vector<uint16>& wide = fWide[thread];
        wide.resize(size_t(area.W()) * fS.planesIn);
        dng_pixel_buffer buffer(area, 0, fS.planesIn, ttShort, pcInterleaved, wide.data());
        fS.src->Get(buffer);
        return wide.data();
    }

    void RenderRow(uint32 thread, int32 row) {
        const uint32 planes = fS.planesIn;
        real32* acc = fAcc[thread].data();
        const int32 srcW = int32(fS.srcArea.W());
        const int32 len = srcW * int32(planes);
        const int32 k0 = fRows.first[row];
        for (int32 i = 0; i < fRows.count[row]; ++i) {
            const uint16* s = SourceRow(thread, fS.srcArea.t + k0 + i);
            const real32 w = fRows.weight[fRows.offset[row] + i];
            if (primRenderAccumulate16u32f(s, acc, len, w, i == 0) != kPrimOk)
                ThrowDngError(kDngErrorGeneral, "Render accumulation failed");
        }
        const uint32 dstW = fS.dst->Width();
        const real32* line = acc;
        if (dstW != uint32(srcW)) {
            real32* out = fRow[thread].data();
            for (uint32 j = 0; j < dstW; ++j) {
                const real32* w = &fCols.weight[fCols.offset[j]];
                const real32* s = acc + size_t(fCols.first[j]) * planes;
                for (uint32 p = 0; p < planes; ++p) {
                    real32 t = w[0] * s[p];
                    for (int32 k = 1; k < fCols.count[j]; ++k) t = t + w[k] * s[size_t(k) * planes + p];
                    out[size_t(j) * planes + p] = t;
                }
            }
            line = out;
        }

        dng_dirty_tile_buffer dstView(*fS.dst, dng_rect(row, 0, row + 1, int32(dstW)));
        uint8* d = dstView.DirtyPixel_uint8(row, 0, 0);
        if (planes == 3 && fS.toneCurve) {
            ToneCurveRow(line, d, dstW);
        } else if (planes == 3) {
            uint8* rgb = fS.planesOut == 3 ? d : fBytes[thread].data();
            if (primRenderColor32fC3To8uC3(line, rgb, int32(dstW), fS.matrix, fS.table) != kPrimOk)
                ThrowDngError(kDngErrorGeneral, "Render colour failed");
            if (fS.planesOut == 1)
                for (uint32 j = 0; j < dstW; ++j) d[j] = rgb[3 * j];
        } else {
            uint8* gray = fS.planesOut == 1 ? d : fBytes[thread].data();
            if (primRenderGray32fC1To8uC1(line, gray, int32(dstW), fS.gain, fS.table) != kPrimOk)
                ThrowDngError(kDngErrorGeneral, "Render colour failed");
            if (fS.planesOut == 3)
                for (uint32 j = 0; j < dstW; ++j) d[3 * j] = d[3 * j + 1] = d[3 * j + 2] = gray[j];
        }
    }

    // The rare path of profiles with a tone curve, one value at a time.
    void ToneCurveRow(const real32* line, uint8* d, uint32 width) const {
        const std::vector<real32>& curve = *fS.curve;
        const real64 top = real64(curve.size() - 1);
        auto toned = [&](real64 x) {
            x = std::min(1.0, std::max(0.0, x)) * top;
            const size_t i = std::min(size_t(x), curve.size() - 2);
            const real64 f = x - real64(i);
            return curve[i] + (curve[i + 1] - curve[i]) * f;
        };
        const dng_matrix& a = fS.toProPhoto;
        const dng_matrix& b = fS.fromProPhoto;
        const real64 tableTop = kPrimRenderTableEntries - 1;
        for (uint32 j = 0; j < width; ++j) {
            const real32* s = line + 3 * size_t(j);
            real64 p[3];
            for (uint32 c = 0; c < 3; ++c) p[c] = toned(a[c][0] * s[0] + a[c][1] * s[1] + a[c][2] * s[2]);
            for (uint32 c = 0; c < fS.planesOut; ++c) {
                real64 v = b[c][0] * p[0] + b[c][1] * p[1] + b[c][2] * p[2];
                v = std::min(1.0, std::max(0.0, v));
                d[size_t(j) * fS.planesOut + c] = fS.table[int32(v * tableTop + 0.5)];
            }
        }
    }

    Setup fS;
    AreaWeights fRows;
    AreaWeights fCols;
    std::vector<std::vector<real32>> fAcc;
    std::vector<std::vector<real32>> fRow;
    std::vector<std::vector<uint16>> fWide;
    std::vector<std::vector<uint8>> fBytes;
};

// Samples of a profile's tone curve on an even grid of 0..1, through a natural
// cubic spline of its points.
std::vector<real32> SampleToneCurve(const std::vector<real32>& pairs) {
    const size_t n = pairs.size() / 2;
    std::vector<real64> x(n), y(n), m(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        x[i] = pairs[2 * i];
        y[i] = pairs[2 * i + 1];
    }
    if (n > 2) {  // second derivatives, tridiagonal solve
        std::vector<real64> c(n, 0.0), r(n, 0.0);
        for (size_t i = 1; i + 1 < n; ++i) {
            const real64 h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
            const real64 diag = 2.0 * (h0 + h1) - h0 * c[i - 1];
            c[i] = h1 / diag;
            r[i] = (6.0 * ((y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0) - h0 * r[i - 1]) / diag;
        }
        for (size_t i = n - 2; i >= 1; --i) m[i] = r[i] - c[i] * m[i + 1];
    }
    constexpr size_t kSamples = 4097;
    std::vector<real32> out(kSamples);
    size_t seg = 0;
    for (size_t k = 0; k < kSamples; ++k) {
        const real64 t = real64(k) / real64(kSamples - 1);
        real64 v;
        if (t <= x[0]) {
            v = y[0];
        } else if (t >= x[n - 1]) {
            v = y[n - 1];
        } else {
            while (seg + 2 < n && t > x[seg + 1]) ++seg;
            const real64 h = x[seg + 1] - x[seg];
            const real64 a = (x[seg + 1] - t) / h, b = (t - x[seg]) / h;
            v = a * y[seg] + b * y[seg + 1] + ((a * a * a - a) * m[seg] + (b * b * b - b) * m[seg + 1]) * h * h / 6.0;
        }
        out[k] = real32(std::min(1.0, std::max(0.0, v)));
    }
    return out;
}

const dng_camera_profile& ProfileToRender(const dng_negative& negative) {
    if (negative.ProfileCount() == 0) ThrowDngError(kDngErrorGeneral, "No camera profile to render with");
    for (uint32 i = 0; i < negative.ProfileCount(); ++i)
        if (negative.ProfileByIndex(i).Name().Str() == negative.AsShotProfileName().Str())
            return negative.ProfileByIndex(i);
    return negative.ProfileByIndex(0);
}

}  // namespace

// ---- The render -------------------------------------------------------------------

dng_render::dng_render(dng_host& host, const dng_negative& negative)
    : fHost(host), fNegative(negative), fFinalSpace(&dng_space_sRGB::Get()) {}

std::unique_ptr<dng_image> dng_render::Render() {
    const dng_image* stage3 = fNegative.Stage3Image();
    if (!stage3) ThrowDngError(kDngErrorGeneral, "Rendering needs the stage-3 image");
    if (fFinalPixelType != ttByte) ThrowDngError(kDngErrorGeneral, "Renders are 8-bit");
    const uint32 planesIn = stage3->Planes();
    if (planesIn != 1 && planesIn != 3) ThrowDngError(kDngErrorGeneral, "Renders take one or three planes");
    if (stage3->PixelType() != ttShort) ThrowDngError(kDngErrorGeneral, "Renders take 16-bit data");

    // The default crop, within the image; the whole image when it has none.
    const dng_rect bounds = stage3->Bounds();
    dng_rect area = bounds;
    const real64 cropW = fNegative.DefaultCropSizeH().As_real64();
    const real64 cropH = fNegative.DefaultCropSizeV().As_real64();
    if (cropW >= 1.0 && cropH >= 1.0) {
        const int64 l = bounds.l + int64(std::floor(fNegative.DefaultCropOriginH().As_real64() + 0.5));
        const int64 t = bounds.t + int64(std::floor(fNegative.DefaultCropOriginV().As_real64() + 0.5));
        const int64 r = l + int64(std::floor(cropW + 0.5));
        const int64 b = t + int64(std::floor(cropH + 0.5));
        const dng_rect crop(
            int32(std::clamp<int64>(t, bounds.t, bounds.b)), int32(std::clamp<int64>(l, bounds.l, bounds.r)),
            int32(std::clamp<int64>(b, bounds.t, bounds.b)), int32(std::clamp<int64>(r, bounds.l, bounds.r)));
        if (crop.NotEmpty()) area = crop;
    }
    if (area.IsEmpty()) ThrowDngError(kDngErrorGeneral, "Nothing to render");
    const dng_point size = FinalSize(area.Size(), fMaximumSize);
    const uint32 planesOut = fFinalSpace->Planes();
    auto result = std::make_unique<dng_simple_image>(dng_rect(int64(size.v), int64(size.h)), planesOut, ttByte,
                                                     fHost.Allocator());

    std::vector<uint8> table(kPrimRenderTableEntries);
    for (int32 i = 0; i < kPrimRenderTableEntries; ++i) {
        const real64 e = fFinalSpace->Encode(real64(i) / real64(kPrimRenderTableEntries - 1));
        table[size_t(i)] = uint8(std::min(255.0, std::max(0.0, std::floor(e * 255.0 + 0.5))));
    }

    dng_render_task::Setup s{};
    s.src = stage3;
    s.srcArea = area;
    s.dst = result.get();
    s.planesIn = planesIn;
    s.planesOut = planesOut;
    s.table = table.data();
    std::vector<real32> curve;
    real64 exposure = fNegative.BaselineExposureR().As_real64();
    if (planesIn == 3) {
        const dng_camera_profile& profile = ProfileToRender(fNegative);
        exposure += profile.BaselineExposureOffset().As_real64();
        const real64 scale = std::exp2(exposure) / 65535.0;
        const dng_matrix toPCS = scale * CameraToPCS(fNegative, profile);
        if (!profile.ToneCurve().empty() && profile.ToneCurveIsValid()) {
            s.toneCurve = true;
            curve = SampleToneCurve(profile.ToneCurve());
            s.curve = &curve;
            s.toProPhoto = XYZD50toProPhoto() * toPCS;
            s.fromProPhoto = fFinalSpace->MatrixFromPCS() * ProPhotoToXYZD50();
        } else {
            const dng_matrix m = fFinalSpace->MatrixFromPCS() * toPCS;
            // A one-plane space takes its single row for every channel and
            // keeps the first.
            for (uint32 r = 0; r < 3; ++r)
                for (uint32 c = 0; c < 3; ++c) s.matrix[3 * r + c] = real32(m[planesOut == 3 ? r : 0][c]);
        }
    } else {
        s.gain = real32(std::exp2(exposure) / 65535.0);
    }

    dng_render_task task(s);
    fHost.PerformAreaTask(task, result->Bounds());
    return result;
}
