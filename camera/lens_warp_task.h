// The lens warp as a filter task: every destination pixel of every plane
// takes the source image's value at the position the warp parameters give
// for it, interpolated with the 6 × 6 kernel at 1/32-pixel phase. The host
// cuts the destination into tiles over its threads; the task reads for each
// tile the source area it needs into a float buffer.
#pragma once

#include <memory>

#include "platform/dngsdk/dng_area_task.h"
#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_matrix.h"
#include "platform/dngsdk/dng_resample.h"
#include "platform/dngsdk/dng_warp_params.h"
#include "prims/warp/prim_warp.h"

class kv_lcp_filter_warp : public dng_filter_task {
public:
    // Takes over params (the caller's pointer is left empty). Radii above 0
    // on both axes are the normalising radii (vertical, horizontal); any
    // other pair means the distance from the optical centre to the farthest
    // corner of the source bounds. The three planes' coefficient sets only
    // decide whether all planes share one warp. Parameters that are the
    // identity in every plane throw 100000.
    kv_lcp_filter_warp(const dng_image& srcImage, dng_image& dstImage, std::unique_ptr<dng_warp_params>& params,
                       real64 normRadiusV, real64 normRadiusH, const dng_vector radParams[3],
                       const dng_vector tanParams[3]);
    ~kv_lcp_filter_warp() override;
    kv_lcp_filter_warp(const kv_lcp_filter_warp&) = delete;
    kv_lcp_filter_warp& operator=(const kv_lcp_filter_warp&) = delete;

    // The weight table from the process-wide kernel, on the host's allocator.
    // Must run before the task does.
    virtual void Initialize(dng_host& host);

    // The bounding box of the source positions of the area's edges, widened
    // by twice the kernel radius on every side, then kept inside fSrcClip
    // (and never shorter than a kernel window there). A position that is NaN
    // or beyond 32 bits throws 100000 "Overflow in dng_rect constructor".
    dng_rect SrcArea(const dng_rect& dstArea) override;
    // A bound of the source tile from the largest radial and tangential
    // spread a tile can have, at most the size of fSrcClip; "Invalid tile
    // height." / "Invalid tile width." (100000) for sizes of 0 or less.
    dng_point SrcTileSize(const dng_point& dstTileSize) override;
    void ProcessArea(uint32 threadIndex, dng_pixel_buffer& srcBuffer, dng_pixel_buffer& dstBuffer) override;

    // Source position (vertical, horizontal) in pixels of the destination
    // pixel (v, h) in plane `plane`.
    dng_point_real64 GetSrcPixelPosition(uint32 plane, real64 v, real64 h) const;

    std::unique_ptr<dng_warp_params> fParams;
    dng_point_real64 fCenter;  // optical centre in source pixels
    dng_resample_weights_2d fWeights;
    dng_point_real64 fNormRadius;
    dng_point_real64 fInvNormRadius;
    bool fIsRadNOP = false;
    bool fIsTanNOP = false;
    bool fSamePlanes = false;
    // Where a tile's source may lie: the source bounds grown on every side
    // by a quarter of their diagonal (as far as a usable lens model takes a
    // corner) plus the kernel's reach. Beyond it the source holds nothing
    // but repeated edge pixels, so no tile needs to buffer more, whatever
    // the parameters.
    dng_rect fSrcClip;

private:
    // Source positions of the destination pixels (v, h + i), i < count.
    void RowPositions(uint32 plane, int32 v, int32 h, int32 count, real64* srcV, real64* srcH) const;
    void ResampleRows(const dng_pixel_buffer& srcBuffer, dng_pixel_buffer& dstBuffer, uint32 plane,
                      uint32 planes) const;

    // Radius of the kernel's window: 3 for the process-wide kernel.
    int32 fRadius;
    // The weights as the resampler reads them: 32 × 32 blocks of 6 × 8 floats.
    std::unique_ptr<dng_memory_block> fTaps;
    // The rectilinear model per plane in the resampler's form; unused for
    // other parameter classes, whose positions come from GetSrcPixelPosition.
    bool fRowModels = false;
    PrimLensWarpPlane fRowModel[kMaxColorPlanes] = {};
};

// Test seam: called at the start of every tile of the warp and vignetting
// tasks with the task's name and the thread index; it may throw. Null (the
// default) calls nothing.
using LensTaskHook = void (*)(const char* taskName, uint32 threadIndex);
void SetLensTaskHookForTesting(LensTaskHook hook);
void CallLensTaskHook(const char* taskName, uint32 threadIndex);
