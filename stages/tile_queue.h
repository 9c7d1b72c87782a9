// The tile queue: a float plane cut into bordered tiles that a pool of threads
// takes from one mutex-guarded counter, filters tile by tile in buffers of
// their own, and writes back without the border. The tiled filters and the
// bilateral grid are built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/plane_view.h"
#include "core/status_codes.h"
#include "prims/core/prim_types.h"

// One tile: the inner region it writes (x, y, width, height) and the context
// pixels it reads on every side.
struct FilterTile {
    int32_t mX = 0;
    int32_t mY = 0;
    int32_t mWidth = 0;
    int32_t mHeight = 0;
    int32_t mBorder = 0;
};

// What one tiled filter needs besides the planes; each runner uses its own
// fields (see stages/tiled_filters.h).
struct TiledFilterParams {
    const float* mKernel = nullptr;  // row by row
    int32_t mKernelWidth = 0;
    int32_t mKernelHeight = 0;
    int32_t mIterations = 0;
    int32_t mWindow = 0;        // bilateral window m
    float mWindowValue = 0.0f;  // the caller's window, the bilateral position sigma
    float mValueSigma = 0.0f;
    int32_t mKernelSize = 0;  // Gaussian
    float mSigma = 0.0f;
    float mAmount = 0.0f;  // overlay
};

// Shared by every thread of one run; only the counter changes once they run.
struct TiledFilterRun {
    PlaneView mSource;
    PlaneView mDestination;
    TiledFilterParams mParams;
    const FilterTile* mTiles = nullptr;
    int32_t mTileCount = 0;
    int32_t mMaxBorderedWidth = 0;
    int32_t mMaxBorderedHeight = 0;
    int32_t mNextTile = -1;
    std::mutex mMutex;
};

// The plan: tiles in rows from the top, left to right within a row. Null,
// with a count of 0, for an empty plane, a plane whose bordered size does not
// fit 32 bits, or a failed allocation.
std::unique_ptr<FilterTile[]> PlanFilterTiles(const PlaneView& source, int32_t border, uint64_t budget,
                                              int32_t* tileCount);

// The side of a square tile for a budget (before shaping and reductions).
uint64_t TileSideForBudget(uint64_t budget);

// The same tiles column by column: the first column from the top, then the
// next.
std::unique_ptr<FilterTile[]> PlanFilterTilesByColumns(const PlaneView& source, int32_t border, uint64_t budget,
                                                       int32_t* tileCount);

// Threads for a tile count: the budget, no more than the tiles, then fewer
// until each thread has at least four tiles; at least 1.
int TileThreadCount(int64_t tileCount);

// The tile with its border as a view: into the source when the bordered
// rectangle lies inside it, otherwise an owned buffer of exactly the bordered
// size with the edges replicated. On a failed allocation the view's data is
// null.
void FetchTileWithBorder(const PlaneView& source, const FilterTile& tile, PlaneView& view);

// Frees the view's buffer when it owns one and empties the view.
void ReleaseTileView(PlaneView& view);

// The per-worker part of one tiled filter.
class TileFilter {
public:
    // Size query, allocation and initialisation of the filter state for one
    // bordered size, releasing any state of another size first. A failed
    // allocation is -1, a failing query or initialisation its status.
    virtual StatusCode Prepare(PrimSize bordered) = 0;
    // Filters the whole bordered tile from input into output.
    virtual StatusCode Apply(const PlaneView& input, const PlaneView& output, PrimSize bordered) = 0;

protected:
    ~TileFilter() = default;
};

// The frame's worker: buffers at the plan's largest bordered size, the filter
// prepared for it, then tiles from the queue until it is empty or a step fails.
StatusCode RunTileWorker(TiledFilterRun& run, TileFilter& filter);

// Index of the next tile; not below the tile count when the queue is empty.
int32_t TakeNextTile(int32_t& counter, std::mutex& mutex);

// Runs `worker` on `threads` threads, the calling thread among them. The
// result: -1 when a thread cannot be started (no more are started, the started
// ones are joined and the calling thread runs none), else the first non-zero
// worker status, the calling thread's first and then the others' in the order
// they were started.
StatusCode RunWorkersOnThreads(int threads, const std::function<StatusCode()>& worker);

// Plans the tiles (column by column when asked), chooses the threads and runs
// the worker. With `singleTileOnOneThread` a one-thread run filters the whole
// plane as one tile. -1 for an empty source or a failed plan.
StatusCode RunTiledFilter(const PlaneView& source, const PlaneView& destination, const TiledFilterParams& params,
                          int32_t border, uint64_t budget, bool byColumns, bool singleTileOnOneThread,
                          StatusCode (*worker)(TiledFilterRun&));
