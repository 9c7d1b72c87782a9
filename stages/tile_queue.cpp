/*
 * Runs a filter over a plane in tiles that overlap by a border. RunTiledFilter plans the tiles,
 * chooses a thread count and starts the given worker on every thread; RunTileWorker is the loop
 * for such a worker. It takes tile numbers from a shared counter, fetches each tile with its
 * border, filters into a buffer of its own and copies just the inner part to the destination.
 * Inner parts do not overlap, so only the counter needs the mutex. A worker that fails stops,
 * while the others carry on with the remaining tiles.
 */
#include "stages/tile_queue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "prims/prims.h"

namespace {

float* PixelOf(const PlaneView& view, int64_t x, int64_t y) {
    // y is scaled by a step in bytes, x by the size of a float.
    return reinterpret_cast<float*>(static_cast<char*>(view.mData) + y * int64_t(view.mStep)) + x;
}

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::unique_ptr<FilterTile[]> PlanTiles(const PlaneView& source, int32_t border, uint64_t budget, int32_t* tileCount,
                                        bool byColumns) {
    // Cleared first, so every early return of null also reports 0 tiles.
    if (tileCount) *tileCount = 0;
    const int64_t W = int64_t(std::min<uint64_t>(source.mWidth, INT32_MAX));
    const int64_t H = int64_t(std::min<uint64_t>(source.mHeight, INT32_MAX));
    if (W == 0 || H == 0 || border < 0) return nullptr;
    const int64_t b = border;
    const int64_t bw = W + 2 * b, bh = H + 2 * b;
    // Bordered tiles are addressed with 32-bit sizes.
    if (uint64_t(W) != source.mWidth || uint64_t(H) != source.mHeight || bw > INT32_MAX || bh > INT32_MAX)
        return nullptr;

    const double q = double(TileSideForBudget(budget)) * 0.25;
    // Width is multiplied and height divided by this root, which gives the tile the image's
    // proportions at an area of about q * q.
    const double a = std::sqrt(double(W) / double(H));
    int64_t tw = int64_t(q * a) & ~int64_t(15);
    int64_t th = int64_t(q / a) & ~int64_t(15);
    // The smallest side: always more than 2b + 64, so the inner part stays over 64 pixels unless
    // the plane itself is smaller. A border of 5 gives 74, cut to 64, plus 16, which is 80.
    const int64_t m = ((2 * b + 64) & ~int64_t(15)) + 16;
    // The plane's bordered size is applied last and wins over the minimum, so a small plane
    // becomes one tile.
    tw = std::min(std::max(tw, m), bw);
    th = std::min(std::max(th, m), bh);
    // Both reductions compare with a quarter of the width.
    const int64_t quarter = tw / 4;
    while (bw % tw > 0 && bw % tw < quarter && tw > m) tw -= 16;
    while (bh % th > 0 && bh % th < quarter && th > m) th -= 16;

    // tw and th stay above 2b: the minimum tile is, and so is the plane's
    // bordered size.
    const int64_t px = tw - 2 * b, py = th - 2 * b;
    // Rounded up, so a remainder gets a tile of its own: 1000 pixels at 300 per tile make 4 tiles,
    // the last 100 wide.
    const int64_t nx = (W + px - 1) / px, ny = (H + py - 1) / py;
    if (nx * ny > INT32_MAX) return nullptr;
    const int32_t count = int32_t(nx * ny);
    std::unique_ptr<FilterTile[]> tiles(new (std::nothrow) FilterTile[size_t(count)]);
    if (!tiles) return nullptr;
    for (int64_t j = 0; j < ny; ++j)
        for (int64_t i = 0; i < nx; ++i) {
            // Only the order in the list differs, and with it the order in which workers take the
            // tiles; the rectangles are the same.
            FilterTile& t = tiles[size_t(byColumns ? i * ny + j : j * nx + i)];
            t.mX = int32_t(i * px);
            t.mY = int32_t(j * py);
            t.mWidth = int32_t(std::min(px, W - i * px));
            t.mHeight = int32_t(std::min(py, H - j * py));
            t.mBorder = border;
        }
    if (tileCount) *tileCount = count;
    return tiles;
}

}  // namespace

uint64_t TileSideForBudget(uint64_t budget) {
    // The floor of 16 gives a side of at least 256 before the loop, so stepping down by 64 cannot
    // reach 0.
    const uint64_t B = std::max<uint64_t>(budget, 16);
    // A budget of 16 gives sqrt(65536) = 256, a power of two, so the loop lowers it to 192.
    uint64_t side = uint64_t(std::sqrt(double(B) * 4096.0)) & ~uint64_t(63);
    while (IsPowerOfTwo(side)) side -= 64;
    return side;
}

std::unique_ptr<FilterTile[]> PlanFilterTiles(const PlaneView& source, int32_t border, uint64_t budget,
                                              int32_t* tileCount) {
    return PlanTiles(source, border, budget, tileCount, false);
}

std::unique_ptr<FilterTile[]> PlanFilterTilesByColumns(const PlaneView& source, int32_t border, uint64_t budget,
                                                       int32_t* tileCount) {
    return PlanTiles(source, border, budget, tileCount, true);
}

// Threads are dropped until each has at least 4 tiles: 10 tiles with a budget of 8 end at 2
// threads. When the threads equal the tiles the loop does not run, so 8 tiles with a budget of 8
// keep all 8.
int TileThreadCount(int64_t tileCount) {
    int64_t t = std::max(GetThreadBudget(), 1);
    t = std::min(t, std::max<int64_t>(tileCount, 1));
    while (t < tileCount && t > 1 && tileCount / t < 4) --t;
    return int(t);
}

void ReleaseTileView(PlaneView& view) {
    // A view that points into the source plane is just dropped; its memory belongs to the source.
    if (view.mOwnsBuffer) primFree(view.mData);
    view = PlaneView{};
}

void FetchTileWithBorder(const PlaneView& source, const FilterTile& tile, PlaneView& view) {
    const int64_t b = tile.mBorder, x = tile.mX, y = tile.mY;
    const int64_t bw = tile.mWidth + 2 * b, bh = tile.mHeight + 2 * b;
    const int64_t W = int64_t(source.mWidth), H = int64_t(source.mHeight);

    // When the tile and its border lie inside the plane, the view points straight at the source
    // pixels and nothing is copied, so a filter must not write to its input. A buffer held from an
    // earlier tile is released here.
    if (x >= b && y >= b && x + tile.mWidth + b <= W && y + tile.mHeight + b <= H) {
        ReleaseTileView(view);
        view.mData = PixelOf(source, x - b, y - b);
        view.mStep = source.mStep;
        view.mWidth = uint64_t(bw);
        view.mHeight = uint64_t(bh);
        return;
    }

    // An owned buffer is reused only at exactly the same size.
    if (!(view.mOwnsBuffer && view.mData && view.mWidth == uint64_t(bw) && view.mHeight == uint64_t(bh))) {
        ReleaseTileView(view);
        int32_t step = 0;
        float* buffer = primMalloc32fC1(int32_t(bw), int32_t(bh), &step);
        view.mWidth = uint64_t(bw);
        view.mHeight = uint64_t(bh);
        // The caller recognises the failure by the null data pointer.
        if (!buffer) return;
        view.mData = buffer;
        view.mStep = step;
        view.mOwnsBuffer = true;
    }

    // These four count the border columns and rows that lie outside the plane: a tile at x = 0
    // with a border of 5 has left = 5.
    const int64_t left = std::max<int64_t>(0, b - x);
    const int64_t right = std::max<int64_t>(0, x + tile.mWidth + b - W);
    const int64_t top = std::max<int64_t>(0, b - y);
    const int64_t bottom = std::max<int64_t>(0, y + tile.mHeight + b - H);
    const int64_t columns = bw - left - right;
    for (int64_t r = top; r < bh - bottom; ++r) {
        float* dst = PixelOf(view, 0, r);
        std::memcpy(dst + left, PixelOf(source, x - b + left, y - b + r), size_t(columns) * sizeof(float));
        // Pixels beyond the plane repeat the nearest one in the row.
        std::fill(dst, dst + left, dst[left]);
        std::fill(dst + left + columns, dst + bw, dst[left + columns - 1]);
    }
    // The rows above and below are copied after the sides are filled, so the corners are already
    // complete.
    for (int64_t r = 0; r < top; ++r)
        std::memcpy(PixelOf(view, 0, r), PixelOf(view, 0, top), size_t(bw) * sizeof(float));
    for (int64_t r = bh - bottom; r < bh; ++r)
        std::memcpy(PixelOf(view, 0, r), PixelOf(view, 0, bh - bottom - 1), size_t(bw) * sizeof(float));
}

int32_t TakeNextTile(int32_t& counter, std::mutex& mutex) {
    std::lock_guard<std::mutex> lock(mutex);
    // The counter starts at -1, so the first call gives 0. It runs on past the last tile, which is
    // how each worker learns that the work is done.
    return ++counter;
}

StatusCode RunTileWorker(TiledFilterRun& run, TileFilter& filter) {
    PlaneView input, output;
    int32_t step = 0;
    float* first = primMalloc32fC1(run.mMaxBorderedWidth, run.mMaxBorderedHeight, &step);
    if (first) input = {first, uint64_t(run.mMaxBorderedWidth), uint64_t(run.mMaxBorderedHeight), step, true};
    float* out = primMalloc32fC1(run.mMaxBorderedWidth, run.mMaxBorderedHeight, &step);
    if (out) output = {out, uint64_t(run.mMaxBorderedWidth), uint64_t(run.mMaxBorderedHeight), step, true};

    StatusCode status = 0;
    // Remembers the size last prepared for, so Prepare runs again only when a tile's bordered size
    // differs.
    PrimSize prepared{run.mMaxBorderedWidth, run.mMaxBorderedHeight};
    if (!first || !out)
        status = kStatusOutOfMemory;
    else
        status = filter.Prepare(prepared);

    while (status == 0) {
        const int32_t index = TakeNextTile(run.mNextTile, run.mMutex);
        if (index >= run.mTileCount) break;
        const FilterTile& tile = run.mTiles[index];
        FetchTileWithBorder(run.mSource, tile, input);
        // A buffer for a tile at the edge that could not be had.
        if (!input.mData) {
            status = kStatusOutOfMemory;
            break;
        }
        const PrimSize bordered{tile.mWidth + 2 * tile.mBorder, tile.mHeight + 2 * tile.mBorder};
        if (bordered.width != prepared.width || bordered.height != prepared.height) {
            status = filter.Prepare(bordered);
            if (status != 0) break;
            prepared = bordered;
        }
        if (output.mWidth < uint64_t(bordered.width) || output.mHeight < uint64_t(bordered.height)) {
            ReleaseTileView(output);
            out = primMalloc32fC1(bordered.width, bordered.height, &step);
            if (!out) {
                status = kStatusOutOfMemory;
                break;
            }
            output = {out, uint64_t(bordered.width), uint64_t(bordered.height), step, true};
        }
        status = filter.Apply(input, output, bordered);
        if (status != 0) break;
        // Skips the border on all sides: those pixels only gave the filter its neighbourhood, and
        // adjacent tiles write them.
        status = primCopy32fC1(PixelOf(output, tile.mBorder, tile.mBorder), output.mStep,
                               PixelOf(run.mDestination, tile.mX, tile.mY), run.mDestination.mStep,
                               {tile.mWidth, tile.mHeight});
    }
    // Every break ends here, so both buffers are released after a failure too.
    ReleaseTileView(input);
    ReleaseTileView(output);
    return status;
}

StatusCode RunWorkersOnThreads(int threads, const std::function<StatusCode()>& worker) {
    if (threads <= 1) return worker();
    try {
        std::vector<StatusCode> results(size_t(threads), 0);
        // Each share writes only its own slot and reports 0, so a status other than 0 from
        // RunOnThreads does not come from a worker.
        const int started = RunOnThreads(threads, [&](int share) {
            results[size_t(share)] = worker();
            return 0;
        });
        if (started != 0) return kStatusOutOfMemory;
        // RunOnThreads gives the last share to the calling thread.
        if (results[size_t(threads - 1)] != 0) return results[size_t(threads - 1)];
        for (int i = 0; i + 1 < threads; ++i)
            if (results[size_t(i)] != 0) return results[size_t(i)];
        return 0;
    } catch (const std::bad_alloc&) {
        return kStatusOutOfMemory;
    }
}

StatusCode RunTiledFilter(const PlaneView& source, const PlaneView& destination, const TiledFilterParams& params,
                          int32_t border, uint64_t budget, bool byColumns, bool singleTileOnOneThread,
                          StatusCode (*worker)(TiledFilterRun&)) {
    if (source.mWidth == 0 || source.mHeight == 0) return kStatusOutOfMemory;
    int32_t count = 0;
    std::unique_ptr<FilterTile[]> tiles = PlanTiles(source, border, budget, &count, byColumns);
    if (!tiles) return kStatusOutOfMemory;
    const int threads = TileThreadCount(count);

    TiledFilterRun run;
    run.mSource = source;
    run.mDestination = destination;
    run.mParams = params;
    run.mTiles = tiles.get();
    run.mTileCount = count;
    FilterTile whole;
    // A single tile covering the whole plane replaces the planned ones; it still has its border,
    // so the edges are extended as before.
    if (threads == 1 && singleTileOnOneThread) {
        whole = {0, 0, int32_t(source.mWidth), int32_t(source.mHeight), border};
        run.mTiles = &whole;
        run.mTileCount = 1;
    }
    // The largest bordered width and height may come from different tiles; buffers of that size
    // hold every tile.
    for (int32_t i = 0; i < run.mTileCount; ++i) {
        const FilterTile& t = run.mTiles[i];
        run.mMaxBorderedWidth = std::max(run.mMaxBorderedWidth, t.mWidth + 2 * t.mBorder);
        run.mMaxBorderedHeight = std::max(run.mMaxBorderedHeight, t.mHeight + 2 * t.mBorder);
    }
    // TakeNextTile adds 1 before it returns, so -1 makes tile 0 the first.
    run.mNextTile = -1;
    return RunWorkersOnThreads(threads, [&] { return worker(run); });
}
