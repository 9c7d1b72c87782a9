/*
 * Fills each destination tile with source values taken at warped positions, on several threads.
 * The constructor fixes the centre, the normalising radius, the clip rectangle and, for the
 * rectilinear model, a row form of the coefficients; Initialize then builds the weight table,
 * without which ProcessArea throws. For a tile, SrcArea gives the source rectangle to read and
 * SrcTileSize a bound on its size, and ProcessArea copies planes or resamples them through
 * ResampleRows and RowPositions. The tile methods change no member, so the threads can share one
 * object's tables.
 */
#include "camera/lens_warp_task.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "camera/lens_warp_params.h"
#include "camera/resample_kernel.h"
#include "raw/lens_model_check.h"
#include "platform/os/thread_budget.h"

namespace {

// Atomic because tiles on several threads read it while another thread may set it.
std::atomic<LensTaskHook> gLensTaskHook{nullptr};

// Length of the position arrays on the stack; a tile of the largest width, 128, takes one pass per
// row.
constexpr int32 kRowChunk = 128;

// A source coordinate as an integer of a rectangle's side; NaN and values
// beyond 32 bits cannot form one.
int64 SideFromPosition(real64 x) {
    // Written as a negation so that NaN, for which both comparisons are false, throws too.
    if (!(x >= -2147483648.0 && x <= 2147483647.0)) ThrowDngError(kDngErrorGeneral, "Overflow in dng_rect constructor");
    return int64(x);
}

int32 Side(int64 x) {
    if (x < INT32_MIN || x > INT32_MAX) ThrowDngError(kDngErrorGeneral, "Overflow in dng_rect constructor");
    return int32(x);
}

// The span [lo, hi] kept inside [clipLo, clipHi] and at least `least` long
// there (the clip is longer than that).
void ClipSpan(int64& lo, int64& hi, int32 clipLo, int32 clipHi, int32 least) {
    // lo is settled first because the lower limit of hi depends on it. With a clip of −100 to 1000
    // and least 7, the span 1200 to 1300 becomes 993 to 1000.
    lo = std::clamp<int64>(lo, clipLo, int64(clipHi) - least);
    hi = std::clamp<int64>(hi, lo + least, clipHi);
}

// A NaN coefficient equals nothing, so it makes the planes count as different.
bool SameCoefficients(const dng_vector& a, const dng_vector& b, uint32 count) {
    for (uint32 i = 0; i < count; ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

real64 Distance(real64 dv, real64 dh) { return std::sqrt(dv * dv + dh * dh); }

// A tile size of the source: grows from a non-negative double, and must stay
// a rectangle's side.
int32 TileSide(real64 x) {
    if (!(x <= 2147483647.0)) ThrowDngError(kDngErrorGeneral, "Overflow in dng_rect constructor");
    return x > 0.0 ? int32(x) : 0;
}

}  // namespace

void SetLensTaskHookForTesting(LensTaskHook hook) { gLensTaskHook.store(hook, std::memory_order_release); }

void CallLensTaskHook(const char* taskName, uint32 threadIndex) {
    // The pointer is loaded once, so a hook cleared meanwhile cannot turn null between the test
    // and the call.
    if (const LensTaskHook hook = gLensTaskHook.load(std::memory_order_acquire)) hook(taskName, threadIndex);
}

kv_lcp_filter_warp::kv_lcp_filter_warp(const dng_image& srcImage, dng_image& dstImage,
                                       std::unique_ptr<dng_warp_params>& params, real64 normRadiusV, real64 normRadiusH,
                                       const dng_vector radParams[3], const dng_vector tanParams[3])
    : dng_filter_task("kv_lcp_filter_warp", srcImage, dstImage),
      fParams(std::move(params)),
      fRadius(int32(std::ceil(LensResampleKernel().Extent()))) {
    fMaxThreads = uint32(std::clamp(GetThreadBudget(), 1, int(kMaxMPThreads)));
    fMinTaskArea = 4096;
    fUnitCell = dng_point(1, 1);
    fMaxTileSize = dng_point(128, 128);
    fSrcPixelType = ttFloat;
    fDstPixelType = ttFloat;
    if (!fParams) ThrowDngError(kDngErrorGeneral, "No warp parameters");

    fIsRadNOP = fParams->IsRadNOPAll();
    fIsTanNOP = fParams->IsTanNOPAll();
    // From here on at least one of the two flags is false, which the three-way choice of form
    // below and in GetSrcPixelPosition relies on.
    if (fIsRadNOP && fIsTanNOP) ThrowDngError(kDngErrorGeneral);

    const dng_rect b = srcImage.Bounds();
    fCenter = dng_point_real64(b.t + (real64(b.b) - real64(b.t)) * fParams->fCenter.v,
                               b.l + (real64(b.r) - real64(b.l)) * fParams->fCenter.h);

    if (normRadiusV > 0.0 && normRadiusH > 0.0) {
        fNormRadius = dng_point_real64(normRadiusV, normRadiusH);
    } else {
        (void)b.H();  // the bounds' height must fit 32 bits
        real64 r = 0.0;
        // The farthest point of a rectangle is one of its corners. For 4000 × 3000 with the centre
        // in the middle, the radius is √(2000² + 1500²) = 2500.
        for (const real64 v : {real64(b.t), real64(b.b)})
            for (const real64 h : {real64(b.l), real64(b.r)}) r = std::max(r, Distance(v - fCenter.v, h - fCenter.h));
        fNormRadius = dng_point_real64(r, r);
    }
    fInvNormRadius = dng_point_real64(1.0 / fNormRadius.v, 1.0 / fNormRadius.h);

    // For 4000 × 3000 the diagonal is 5000; a quarter of it plus 2 × 3 gives a reach of 1256, so
    // the clip runs from −1256 to 5256 across. The clamp keeps the sides within 32 bits for huge
    // bounds.
    const real64 reach = std::ceil(kLensImageMargin * std::hypot(real64(b.H()), real64(b.W()))) + 2.0 * fRadius;
    auto grown = [reach](real64 x) { return int32(std::clamp(x, real64(INT32_MIN), real64(INT32_MAX))); };
    fSrcClip = dng_rect(grown(b.t - reach), grown(b.l - reach), grown(b.b + reach), grown(b.r + reach));

    // Comparing 0 with 2 and 2 with 1 is enough for all three planes. Each vector must hold four
    // radial or two tangential entries, also when the model has no tangential part.
    fSamePlanes = SameCoefficients(radParams[0], radParams[2], 4) && SameCoefficients(radParams[2], radParams[1], 4) &&
                  SameCoefficients(tanParams[0], tanParams[2], 2) && SameCoefficients(tanParams[2], tanParams[1], 2);

    // The rectilinear model evaluates row by row in the resampler, with the
    // same arithmetic as GetSrcPixelPosition.
    if (const auto* rect = dynamic_cast<const kv_dng_warp_params_rectilinear*>(fParams.get())) {
        // The coefficients are copied here, so a later change to fParams would reach
        // GetSrcPixelPosition but not RowPositions.
        fRowModels = true;
        const PrimLensWarpForm form =
            fIsTanNOP ? kPrimLensWarpRadial : (fIsRadNOP ? kPrimLensWarpTangential : kPrimLensWarpBoth);
        for (uint32 p = 0; p < kMaxColorPlanes; ++p) {
            PrimLensWarpPlane& m = fRowModel[p];
            m.centerV = fCenter.v;
            m.centerH = fCenter.h;
            m.normRadiusV = fNormRadius.v;
            m.normRadiusH = fNormRadius.h;
            m.invNormRadiusV = fInvNormRadius.v;
            m.invNormRadiusH = fInvNormRadius.h;
            for (uint32 i = 0; i < 4; ++i) m.radial[i] = rect->fRadParams[p][i];
            for (uint32 i = 0; i < 2; ++i) m.tangential[i] = rect->fTanParams[p][i];
            m.form = form;
        }
    }
}

kv_lcp_filter_warp::~kv_lcp_filter_warp() = default;

void kv_lcp_filter_warp::Initialize(dng_host& host) {
    fWeights.Initialize(LensResampleKernel(), host.Allocator());
    // The block layout and the margins in SrcArea assume a window of exactly 2 × fRadius taps, so
    // any other kernel is refused before the table is built.
    if (int32(fWeights.Radius()) != fRadius || fRadius * 2 != kPrimLensResampleTaps)
        ThrowDngError(kDngErrorGeneral, "Unexpected resampling kernel");
    const uint32 phases = uint32(kPrimLensResamplePhases);
    fTaps = host.Allocate(SafeUint32Mult(phases * phases, uint32(kPrimLensResampleBlock), sizeof(real32)));
    real32* taps = fTaps->Buffer_real32();
    const int32 n = kPrimLensResampleTaps;
    for (uint32 fv = 0; fv < phases; ++fv)
        for (uint32 fh = 0; fh < phases; ++fh) {
            const real32* w = fWeights.Weights32(dng_point(int32(fv), int32(fh)));
            // Blocks are ordered by vertical, then horizontal phase: with 32 phases and 48 floats
            // a block, phase (2, 5) is block 69 and starts at float 3312.
            real32* block = taps + (fv * phases + fh) * uint32(kPrimLensResampleBlock);
            for (int32 i = 0; i < n; ++i) {
                for (int32 j = 0; j < n; ++j) block[8 * i + j] = w[i * n + j];
                // The six weights of a row are padded to a stride of eight; the zeros add nothing
                // to a sum that includes them.
                block[8 * i + 6] = block[8 * i + 7] = 0.0f;
            }
        }
}

// SrcArea sizes a tile's source from these positions while the rectilinear path samples at those
// of RowPositions, so the arithmetic of the two must change together.
dng_point_real64 kv_lcp_filter_warp::GetSrcPixelPosition(uint32 plane, real64 v, real64 h) const {
    const real64 dv = v - fCenter.v;
    const real64 dh = h - fCenter.h;
    const real64 nv = dv * fInvNormRadius.v;
    const real64 nh = dh * fInvNormRadius.h;
    const real64 nv2 = nv * nv;
    const real64 nh2 = nh * nh;
    const real64 r2 = nv2 + nh2;
    // Without a tangential part the normalising radius cancels out, so the pixel offset is scaled
    // directly. With centre 2000, radius 2500, k0 = 1 and k1 = −0.1, a pixel 1000 to the right has
    // r² = 0.16 and ratio 0.984, and reads from 2984. The return must precede EvaluateTangential,
    // which throws for the fisheye.
    if (fIsTanNOP) {
        const real64 ratio = fParams->EvaluateRatio(plane, r2);
        return dng_point_real64(fCenter.v + ratio * dv, fCenter.h + ratio * dh);
    }
    const dng_point_real64 t =
        fParams->EvaluateTangential(plane, r2, dng_point_real64(nv, nh), dng_point_real64(nv2, nh2));
    // The radial ratio is 1 here, so only the tangential shift, scaled back to pixels, is added.
    if (fIsRadNOP)
        return dng_point_real64((fCenter.v + dv) + t.v * fNormRadius.v, (fCenter.h + dh) + t.h * fNormRadius.h);
    const real64 ratio = fParams->EvaluateRatio(plane, r2);
    return dng_point_real64(fCenter.v + (nv * ratio + t.v) * fNormRadius.v,
                            fCenter.h + (nh * ratio + t.h) * fNormRadius.h);
}

dng_rect kv_lcp_filter_warp::SrcArea(const dng_rect& dstArea) {
    // Held in 64 bits so that the margin can be added without wrapping; Side then throws if a
    // result no longer fits.
    int64 top = INT32_MAX, left = INT32_MAX, bottom = INT32_MIN, right = INT32_MIN;
    const uint32 planes = std::min(fDstPlanes, kMaxColorPlanes);
    for (uint32 p = 0; p < planes; ++p) {
        for (int32 c = dstArea.l; c < dstArea.r; ++c) {
            // Top and bottom come from the first and last rows, left and right from the first and
            // last columns, over all planes, as one source buffer serves them together.
            top = std::min(top, SideFromPosition(std::floor(GetSrcPixelPosition(p, dstArea.t, c).v)));
            bottom = std::max(bottom, SideFromPosition(std::ceil(GetSrcPixelPosition(p, dstArea.b - 1, c).v)));
        }
        for (int32 y = dstArea.t; y < dstArea.b; ++y) {
            left = std::min(left, SideFromPosition(std::floor(GetSrcPixelPosition(p, y, dstArea.l).h)));
            right = std::max(right, SideFromPosition(std::ceil(GetSrcPixelPosition(p, y, dstArea.r - 1).h)));
        }
    }
    // With a radius of 3 the margin is 6: edge positions of 100.4 and 227.2 round outwards to 100
    // and 228 and give 94 to 234.
    const int64 margin = 2 * int64(fRadius);
    top = Side(top - margin);
    left = Side(left - margin);
    bottom = Side(bottom + margin);
    right = Side(right + margin);
    // Kept inside the clip, with room for the resampler's window of 2R taps.
    ClipSpan(top, bottom, fSrcClip.t, fSrcClip.b, 2 * fRadius + 1);
    ClipSpan(left, right, fSrcClip.l, fSrcClip.r, 2 * fRadius + 1);
    return dng_rect(int32(top), int32(left), int32(bottom), int32(right));
}

dng_point kv_lcp_filter_warp::SrcTileSize(const dng_point& dstTileSize) {
    if (dstTileSize.v <= 0) ThrowDngError(kDngErrorGeneral, "Invalid tile height.");
    if (dstTileSize.h <= 0) ThrowDngError(kDngErrorGeneral, "Invalid tile width.");
    // The tile's diagonal is the largest radius difference two of its pixels can have. For 128 ×
    // 128 and a radius of 2500 it is 181.02 / 2500 = 0.0724.
    const real64 gap = std::hypot(real64(dstTileSize.h), real64(dstTileSize.v)) / fNormRadius.h;
    const dng_rect area = SrcArea(fDstImage.Bounds());
    const real64 areaH = area.H(), areaW = area.W();
    real64 H = areaH, W = areaW;
    // A gap of 1 or more leaves no range of radii to search, so the source area of the whole
    // destination stands in as the bound.
    if (gap < 1.0) {
        real64 g = std::ceil(fParams->MaxSrcRadiusGap(gap) * fNormRadius.h);
        // Also turns NaN into 0, since the comparison is false for it.
        if (!(g >= 0.0)) g = 0.0;
        H = std::min(g, areaH);
        W = std::min(g, areaW);
    }
    H += 2 * fRadius;
    W += 2 * fRadius;
    const dng_rect src = fSrcImage.Bounds();
    // The tangential spread is taken over the whole source image, not one tile, so it does not
    // depend on where the tile lies. The −1 picks the last pixel, as the bounds end one past it.
    const dng_point_real64 minDst((src.t - fCenter.v) / fNormRadius.v, (src.l - fCenter.h) / fNormRadius.h);
    const dng_point_real64 maxDst((src.b - 1 - fCenter.v) / fNormRadius.v, (src.r - 1 - fCenter.h) / fNormRadius.h);
    const dng_point_real64 tanGap = fParams->MaxSrcTanGap(minDst, maxDst);
    const real64 tv = std::ceil(tanGap.v * fNormRadius.v);
    const real64 th = std::ceil(tanGap.h * fNormRadius.h);
    if (tv > 0.0) H += tv;
    if (th > 0.0) W += th;
    // No tile's source area leaves the clip.
    H = std::min(H, real64(fSrcClip.H()));
    W = std::min(W, real64(fSrcClip.W()));
    return dng_point(TileSide(H), TileSide(W));
}

void kv_lcp_filter_warp::RowPositions(uint32 plane, int32 v, int32 h, int32 count, real64* srcV, real64* srcH) const {
    // Other models take the loop below, one virtual evaluation per pixel.
    if (fRowModels) {
        if (primLensWarpPositions64f(&fRowModel[plane], v, h, count, srcV, srcH) != kPrimOk)
            ThrowDngError(kDngErrorGeneral, "Lens warp positions failed");
        return;
    }
    for (int32 i = 0; i < count; ++i) {
        // The sum is formed in floating point, so h + i cannot overflow an integer.
        const dng_point_real64 s = GetSrcPixelPosition(plane, v, real64(h) + i);
        srcV[i] = s.v;
        srcH[i] = s.h;
    }
}

void kv_lcp_filter_warp::ResampleRows(const dng_pixel_buffer& srcBuffer, dng_pixel_buffer& dstBuffer, uint32 plane,
                                      uint32 planes) const {
    const dng_rect& sa = srcBuffer.fArea;
    const dng_rect& da = dstBuffer.fArea;
    PrimLensResampleSource src;
    // The data pointer stands for pixel (sa.t, sa.l), while positions are in image coordinates;
    // the resampler gets the area's sides to relate the two.
    src.data = srcBuffer.ConstPixel_real32(sa.t, sa.l, plane);
    src.rowStep = srcBuffer.fRowStep;
    src.planeStep = srcBuffer.fPlaneStep;
    src.top = sa.t;
    src.left = sa.l;
    src.bottom = sa.b;
    src.right = sa.r;
    const real32* taps = fTaps->Buffer_real32();
    real64 srcV[kRowChunk], srcH[kRowChunk];
    for (int32 y = da.t; y < da.b; ++y)
        for (int32 x = da.l; x < da.r; x += kRowChunk) {
            const int32 n = int32(std::min<int64>(kRowChunk, int64(da.r) - x));
            // Positions are computed for the first plane only; with planes = 3 the resampler uses
            // them for three planes, a plane step apart.
            RowPositions(plane, y, x, n, srcV, srcH);
            if (primLensResample32f(&src, taps, int32(planes), y, x, n, srcV, srcH,
                                    dstBuffer.DirtyPixel_real32(y, x, plane), dstBuffer.fPlaneStep) != kPrimOk)
                ThrowDngError(kDngErrorGeneral, "Lens resampling failed");
        }
}

void kv_lcp_filter_warp::ProcessArea(uint32 threadIndex, dng_pixel_buffer& srcBuffer, dng_pixel_buffer& dstBuffer) {
    // Runs before anything is written, so a hook that throws leaves this tile untouched.
    CallLensTaskHook(Name(), threadIndex);
    if (!fTaps) ThrowDngError(kDngErrorGeneral, "Warp filter not initialised");
    const dng_rect& da = dstBuffer.fArea;
    if (fSamePlanes) {
        // One position per pixel serves planes 0, 1 and 2.
        if (srcBuffer.fPlane != 0 || srcBuffer.fPlanes < 3 || dstBuffer.fPlane != 0 || dstBuffer.fPlanes < 3)
            ThrowDngError(kDngErrorGeneral, "The shared warp needs three planes");
        if (fParams->IsRadNOP(0) && fParams->IsTanNOP(0)) {
            dstBuffer.CopyArea(srcBuffer, da, 0, 3);
            return;
        }
        ResampleRows(srcBuffer, dstBuffer, 0, 3);
        return;
    }
    const uint32 planes = std::min({dstBuffer.fPlanes, srcBuffer.fPlanes, kMaxColorPlanes});
    for (uint32 p = 0; p < planes; ++p) {
        // An identity plane is copied without interpolation. SrcArea counted its positions as
        // well, which are the destination pixels themselves.
        if (fParams->IsRadNOP(p) && fParams->IsTanNOP(p)) {
            dstBuffer.CopyArea(srcBuffer, da, p, 1);
            continue;
        }
        ResampleRows(srcBuffer, dstBuffer, p, 1);
    }
}
