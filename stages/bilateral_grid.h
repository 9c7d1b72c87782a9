// A bilateral filter of large spatial support through a coarse grid of two
// spatial axes and one value axis: pixels are summed into cells, the grid is
// smoothed, and each pixel reads its result back by trilinear interpolation.
// Whole planes go through in overlapping tiles on several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/plane_view.h"
#include "core/status_codes.h"

// One tile: the inner region it writes and the margin it reads around it.
struct BilateralTile {
    uint64_t mX = 0;
    uint64_t mY = 0;
    uint64_t mWidth = 0;
    uint64_t mHeight = 0;
    uint64_t mMargin = 0;
};

// Shared by the threads of one run; only the counter changes once they run.
struct BilateralGridRun {
    PlaneView mSource;
    PlaneView mDestination;
    float mSpatialSigma = 0.0f;
    float mRangeSigma = 0.0f;
    std::mutex mMutex;
    const BilateralTile* mTiles = nullptr;
    uint64_t mMaxBorderedWidth = 0;
    uint64_t mMaxBorderedHeight = 0;
    int32_t mTileCount = 0;
    int32_t mNextTile = -1;
};

// Source into destination (different planes of one size). 0, -1 for an
// empty source, a failed plan, allocation or thread start, or a tile holding a
// value that is not finite.
StatusCode BilateralGridFilter(const PlaneView& source, const PlaneView& destination, float spatialSigma,
                               float rangeSigma);

// Thread entry: tiles from the queue until it is empty.
StatusCode BilateralGridTileWorker(BilateralGridRun& run);

// The bordered tile, rows packed (step = bordered width x 4), into the view's
// buffer; pixels outside the plane replicate the nearest one inside. -1 when
// the view has no buffer.
StatusCode LoadBilateralTile(const PlaneView& source, const BilateralTile& tile, PlaneView& view);

// The grid kernel on one w x h array (rows packed, `step` floats apart): the
// edge array decides the value axis, the input is averaged. Results may be
// written over the input or the edge array. -1 when the grid cannot be sized
// or allocated, or when an edge value is not finite.
StatusCode BilateralGridFilterTile(const float* input, const float* edge, int64_t step, int64_t width, int64_t height,
                                   float* result, float spatialSigma, float rangeSigma);

// Columns [mX0, mX1) of rows [mY0, mY1) of a tile.
struct BilateralWindow {
    int64_t mX0 = 0;
    int64_t mY0 = 0;
    int64_t mX1 = 0;
    int64_t mY1 = 0;
};

// The same, with only the window's results computed, into `result` from the
// window's first pixel on, its rows `resultStep` bytes apart: the whole tile
// still makes the grid, but a margin that is thrown away is not read back.
// -1 as above, and for a window that is empty or not inside the tile.
StatusCode BilateralGridFilterTile(const float* input, const float* edge, int64_t step, int64_t width, int64_t height,
                                   const BilateralWindow& window, float* result, int64_t resultStep, float spatialSigma,
                                   float rangeSigma);

// The margin for a spatial sigma.
uint64_t BilateralGridMargin(float spatialSigma);

// The plan: tiles column by column, or null (count 0) for an empty plane or a
// failed allocation.
struct BilateralGridPlan {
    uint64_t mMargin = 0;
    uint64_t mBudget = 0;
    uint64_t mSide = 0;
    uint64_t mTileWidth = 0;  // with margins
    uint64_t mTileHeight = 0;
    uint64_t mColumns = 0;
    uint64_t mRows = 0;
    std::unique_ptr<BilateralTile[]> mTiles;
    int32_t mTileCount = 0;
};
BilateralGridPlan PlanBilateralGridTiles(uint64_t width, uint64_t height, float spatialSigma);
