#include "stages/bilateral_grid.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "prims/prims.h"
#include "stages/tile_queue.h"

namespace {

// The vector allocator's largest float count.
constexpr int64_t kMaxFloats = 536870911;
// Planes and margins beyond these cannot be tiled with 32-bit buffer sizes.
constexpr uint64_t kMaxSide = 0x7FFFFFFF;
constexpr uint64_t kMaxMargin = 1u << 20;

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

const float* At(const float* base, int64_t step, int64_t x, int64_t y) { return base + y * step + x; }

// Float frees on every way out.
struct Floats {
    float* p = nullptr;
    explicit Floats(int64_t n) : p(n > 0 && n <= kMaxFloats ? primVecMalloc32f(int32_t(n)) : nullptr) {}
    Floats(const Floats&) = delete;
    Floats& operator=(const Floats&) = delete;
    ~Floats() { primVecFree(p); }
};

// One pass of [1, 2, 1] / 4 along an axis whose neighbours lie `offset`
// floats away over the X planes [X0, X1); every cell of them not on the
// grid's outer layer is written.
void BlurPass(const float* from, float* to, int64_t X0, int64_t X1, int64_t gh, int64_t gd, int64_t offset) {
    const __m128 quarter = _mm_set1_ps(0.25f);
    const int64_t first = 2, end = 2 * gd - 2;  // cells 1 .. gd - 2 of a row
    for (int64_t X = X0; X < X1; ++X)
        for (int64_t Y = 1; Y + 1 < gh; ++Y) {
            const int64_t base = (X * gh + Y) * gd * 2;
            const float* s = from + base;
            float* d = to + base;
            int64_t i = first;
            for (; i + 4 <= end; i += 4) {
                const __m128 c = _mm_loadu_ps(s + i);
                const __m128 n = _mm_add_ps(_mm_loadu_ps(s + i - offset), _mm_loadu_ps(s + i + offset));
                _mm_storeu_ps(d + i, _mm_mul_ps(_mm_add_ps(_mm_add_ps(c, c), n), quarter));
            }
            for (; i < end; ++i) d[i] = ((s[i] + s[i]) + (s[i - offset] + s[i + offset])) * 0.25f;
        }
}

// The smallest and largest edge value; false when one is not finite (it
// would give a grid of any depth).
bool EdgeRange(const float* edge, int64_t step, int64_t w, int64_t h, float& lo, float& hi) {
    const __m128 zero = _mm_setzero_ps();
    __m128 low = _mm_set1_ps(INFINITY), high = _mm_set1_ps(-INFINITY), finite = _mm_cmpeq_ps(zero, zero);
    __m128 low2 = low, high2 = high, finite2 = finite;
    float sLo = INFINITY, sHi = -INFINITY;
    bool sFinite = true;
    for (int64_t y = 0; y < h; ++y) {
        const float* row = edge + y * step;
        int64_t x = 0;
        // Two vectors at a time into two sets of lanes, so that each waits on
        // the one before it only every other step.
        for (; x + 8 <= w; x += 8) {
            const __m128 e = _mm_loadu_ps(row + x), f = _mm_loadu_ps(row + x + 4);
            // e - e is 0 for every finite value, NaN for an infinite or NaN one.
            finite = _mm_and_ps(finite, _mm_cmpeq_ps(_mm_sub_ps(e, e), zero));
            finite2 = _mm_and_ps(finite2, _mm_cmpeq_ps(_mm_sub_ps(f, f), zero));
            low = _mm_min_ps(low, e);
            high = _mm_max_ps(high, e);
            low2 = _mm_min_ps(low2, f);
            high2 = _mm_max_ps(high2, f);
        }
        for (; x + 4 <= w; x += 4) {
            const __m128 e = _mm_loadu_ps(row + x);
            finite = _mm_and_ps(finite, _mm_cmpeq_ps(_mm_sub_ps(e, e), zero));
            low = _mm_min_ps(low, e);
            high = _mm_max_ps(high, e);
        }
        for (; x < w; ++x) {
            const float e = row[x];
            sFinite = sFinite && std::isfinite(e);
            sLo = std::min(sLo, e);
            sHi = std::max(sHi, e);
        }
    }
    // Which of two equal zeros is kept does not matter: the range is only
    // ever subtracted, and every use adds a positive offset after.
    finite = _mm_and_ps(finite, finite2);
    low = _mm_min_ps(low, low2);
    high = _mm_max_ps(high, high2);
    if (!sFinite || _mm_movemask_ps(finite) != 0xF) return false;
    float lanes[4];
    _mm_storeu_ps(lanes, low);
    for (float v : lanes) sLo = std::min(sLo, v);
    _mm_storeu_ps(lanes, high);
    for (float v : lanes) sHi = std::max(sHi, v);
    lo = sLo;
    hi = sHi;
    return true;
}

}  // namespace

uint64_t BilateralGridMargin(float spatialSigma) {
    const float half = spatialSigma + 0.5f;
    const uint64_t r = !(half >= 0.0f) ? 0 : half >= float(kMaxMargin) ? kMaxMargin : uint64_t(half);
    uint64_t m = 3 * r + 1;
    if (m & 1) ++m;
    return std::max<uint64_t>(m, 4);
}

BilateralGridPlan PlanBilateralGridTiles(uint64_t W, uint64_t H, float spatialSigma) {
    BilateralGridPlan p;
    const uint64_t m = BilateralGridMargin(spatialSigma);
    p.mMargin = m;
    p.mBudget = std::max<uint64_t>(16 * m, 256);
    if (W == 0 || H == 0 || W > kMaxSide || H > kMaxSide || m >= kMaxMargin) return p;

    uint64_t side = uint64_t(std::sqrt(double(p.mBudget) * 4096.0)) & ~uint64_t(15);
    while (IsPowerOfTwo(side)) side -= 16;
    p.mSide = side;
    const double q = double(side) * 0.25, a = std::sqrt(double(W) / double(H));
    uint64_t tw = uint64_t(q * a) & ~uint64_t(1);
    uint64_t th = uint64_t(q / a) & ~uint64_t(1);
    const uint64_t minimum = 10 * m;
    const uint64_t bw = W + 2 * m, bh = H + 2 * m;
    tw = std::min(std::max(tw, minimum), bw);
    th = std::min(std::max(th, minimum), bh);
    const uint64_t quarter = tw / 4;
    // A reduction step is taken only from a side not below the minimum tile,
    // so a side ends at most one step under it and both pitches stay
    // positive (a wide plane with an odd bordered height would otherwise run
    // the height down to nothing).
    while (bw % tw != 0 && bw % tw < quarter && tw >= minimum) tw -= 4;
    while (bh % th != 0 && bh % th < quarter && th >= minimum) th -= 2;
    p.mTileWidth = tw;
    p.mTileHeight = th;

    const uint64_t px = tw - 2 * m, py = th - 2 * m;
    const uint64_t nx = (W + px - 1) / px, ny = (H + py - 1) / py;
    p.mColumns = nx;
    p.mRows = ny;
    if (nx * ny > uint64_t(INT32_MAX)) return p;
    p.mTiles.reset(new (std::nothrow) BilateralTile[nx * ny]);
    if (!p.mTiles) return p;
    for (uint64_t i = 0; i < nx; ++i)
        for (uint64_t j = 0; j < ny; ++j) {
            BilateralTile& t = p.mTiles[i * ny + j];
            t.mX = i * px;
            t.mY = j * py;
            t.mWidth = std::min(px, W - t.mX);
            t.mHeight = std::min(py, H - t.mY);
            t.mMargin = m;
        }
    p.mTileCount = int32_t(nx * ny);
    return p;
}

StatusCode LoadBilateralTile(const PlaneView& source, const BilateralTile& tile, PlaneView& view) {
    if (!view.mData) return kStatusOutOfMemory;
    const int64_t m = int64_t(tile.mMargin), x = int64_t(tile.mX), y = int64_t(tile.mY);
    const int64_t bw = int64_t(tile.mWidth) + 2 * m, bh = int64_t(tile.mHeight) + 2 * m;
    const int64_t W = int64_t(source.mWidth), H = int64_t(source.mHeight);
    view.mWidth = uint64_t(bw);
    view.mHeight = uint64_t(bh);
    view.mStep = int32_t(bw * int64_t(sizeof(float)));
    float* out = static_cast<float*>(view.mData);

    const int64_t left = std::max<int64_t>(0, m - x), right = std::max<int64_t>(0, x + bw - m - W);
    const int64_t top = std::max<int64_t>(0, m - y), bottom = std::max<int64_t>(0, y + bh - m - H);
    const int64_t columns = bw - left - right;
    for (int64_t r = top; r < bh - bottom; ++r) {
        float* dst = out + r * bw;
        const float* src = reinterpret_cast<const float*>(static_cast<const char*>(source.mData) +
                                                          (y - m + r) * int64_t(source.mStep)) +
                           (x - m + left);
        std::memcpy(dst + left, src, size_t(columns) * sizeof(float));
        std::fill(dst, dst + left, dst[left]);
        std::fill(dst + left + columns, dst + bw, dst[left + columns - 1]);
    }
    for (int64_t r = 0; r < top; ++r) std::memcpy(out + r * bw, out + top * bw, size_t(bw) * sizeof(float));
    for (int64_t r = bh - bottom; r < bh; ++r)
        std::memcpy(out + r * bw, out + (bh - bottom - 1) * bw, size_t(bw) * sizeof(float));
    return 0;
}

StatusCode BilateralGridFilterTile(const float* input, const float* edge, int64_t step, int64_t w, int64_t h,
                                   float* result, float spatialSigma, float rangeSigma) {
    return BilateralGridFilterTile(input, edge, step, w, h, BilateralWindow{0, 0, w, h}, result,
                                   step * int64_t(sizeof(float)), spatialSigma, rangeSigma);
}

StatusCode BilateralGridFilterTile(const float* input, const float* edge, int64_t step, int64_t w, int64_t h,
                                   const BilateralWindow& window, float* result, int64_t resultStep, float spatialSigma,
                                   float rangeSigma) {
    if (w < 1 || h < 1) return 0;
    const int64_t x0 = window.mX0, x1 = window.mX1, y0 = window.mY0, y1 = window.mY1;
    if (x0 < 0 || y0 < 0 || x1 > w || y1 > h || x0 >= x1 || y0 >= y1) return kStatusOutOfMemory;
    float lo = INFINITY, hi = -INFINITY;
    if (!EdgeRange(edge, step, w, h, lo, hi)) return kStatusOutOfMemory;
    const float is = 1.0f / spatialSigma, ir = 1.0f / rangeSigma;
    const float spanX = float(w - 1) * is, spanY = float(h - 1) * is, spanZ = (hi - lo) / rangeSigma;
    auto usable = [](float v) { return v >= 0.0f && v < 1.0e9f; };
    if (!usable(spanX) || !usable(spanY) || !usable(spanZ) || !(ir > 0.0f) || !std::isfinite(ir))
        return kStatusOutOfMemory;
    const int64_t gw = int64_t(spanX) + 5, gh = int64_t(spanY) + 5, gd = int64_t(spanZ) + 5;
    if (gw * gh > kMaxFloats || gw * gh * gd > kMaxFloats / 2) return kStatusOutOfMemory;
    const int64_t floats = gw * gh * gd * 2;
    Floats gridA(floats), gridB(floats);
    if (!gridA.p || !gridB.p) return kStatusOutOfMemory;
    std::memset(gridA.p, 0, size_t(floats) * sizeof(float));
    // Each blur pass writes every cell but the outer layer, so only that
    // layer of the second grid is read before it is written.
    const int64_t plane = gh * gd * 2, row = gd * 2;
    std::memset(gridB.p, 0, size_t(plane) * sizeof(float));
    std::memset(gridB.p + (gw - 1) * plane, 0, size_t(plane) * sizeof(float));
    for (int64_t X = 1; X + 1 < gw; ++X) {
        float* p = gridB.p + X * plane;
        std::memset(p, 0, size_t(row) * sizeof(float));
        std::memset(p + (gh - 1) * row, 0, size_t(row) * sizeof(float));
        for (int64_t Y = 1; Y + 1 < gh; ++Y) {
            float* cells = p + Y * row;
            cells[0] = cells[1] = 0.0f;
            cells[row - 2] = cells[row - 1] = 0.0f;
        }
    }

    // Splat, column by column: each cell sums its pixels x by x, then y by y.
    // Four columns at a time have their cells found as vectors, row by row,
    // into a strip buffer, and are then walked one by one. Bands of rows that
    // split no Y cell touch disjoint cells, so four of them are walked side
    // by side: their chains of adds into one cell overlap without changing
    // any cell's order.
    float* g = gridA.p;
    std::unique_ptr<int64_t[]> rowCells(new (std::nothrow) int64_t[size_t(h)]);
    // Four strips of four columns are found in one pass down the rows, each
    // row's sixteen columns one cache line, in place of a pass a strip.
    constexpr int kStrips = 4;
    std::unique_ptr<int32_t[]> stripCells(new (std::nothrow) int32_t[size_t(h) * 4 * kStrips]);
    // Not capped as the grids are: any tile the grid fits must get these.
    std::unique_ptr<float[]> stripValues(new (std::nothrow) float[size_t(h) * 4 * kStrips]);
    if (!rowCells || !stripCells || !stripValues) return kStatusOutOfMemory;
    for (int64_t y = 0; y < h; ++y) rowCells[size_t(y)] = int64_t(double(float(y) * is) + 0.5) + 2;
    constexpr int kBands = 4;
    int64_t cut[kBands + 1] = {0};
    cut[kBands] = h;
    for (int j = 1; j < kBands; ++j) {
        int64_t b = std::max(cut[j - 1], h * j / kBands);
        while (b > 0 && b < h && rowCells[size_t(b)] == rowCells[size_t(b - 1)]) ++b;
        cut[j] = b;
    }
    int64_t common = h, longest = 0;
    for (int j = 0; j < kBands; ++j) {
        common = std::min(common, cut[j + 1] - cut[j]);
        longest = std::max(longest, cut[j + 1] - cut[j]);
    }
    // From here the float offset of a row's Y cell in an X column.
    for (int64_t y = 0; y < h; ++y) rowCells[size_t(y)] *= gd * 2;
    // Column x from lane j of strip q of the strip buffer.
    auto walk = [&](int64_t x, int j, int q) {
        const int64_t X = int64_t(double(float(x) * is) + 0.5) + 2;
        float* column = g + X * gh * gd * 2;
        const int32_t* cells = stripCells.get() + 4 * h * q + j;
        const float* values = stripValues.get() + 4 * h * q + j;
        auto splat = [&](int64_t y) __attribute__((always_inline)) {
            float* cell = column + cells[4 * y];
            cell[0] += values[4 * y];
            cell[1] += 1.0f;
        };
        int64_t i = 0;
        for (; i < common; ++i) {
            splat(cut[0] + i);
            splat(cut[1] + i);
            splat(cut[2] + i);
            splat(cut[3] + i);
        }
        for (; i < longest; ++i)
            for (int b = 0; b < kBands; ++b)
                if (cut[b] + i < cut[b + 1]) splat(cut[b] + i);
    };
    {
        const __m128 zLo = _mm_set1_ps(lo), zScale = _mm_set1_ps(ir);
        const __m128d half = _mm_set1_pd(0.5);
        const __m128i twoCells = _mm_set1_epi32(2), zLast = _mm_set1_epi32(int32_t(gd - 2));
        // Columns x .. x + 3 of row y into strip q.
        auto find = [&](int64_t x, int64_t y, int q) __attribute__((always_inline)) {
            const __m128 t = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(At(edge, step, x, y)), zLo), zScale);
            // Rounded through double as one pixel at a time would be.
            const __m128i z01 = _mm_cvttpd_epi32(_mm_add_pd(_mm_cvtps_pd(t), half));
            const __m128i z23 = _mm_cvttpd_epi32(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(t, t)), half));
            __m128i Z = _mm_add_epi32(_mm_unpacklo_epi64(z01, z23), twoCells);
            const __m128i over = _mm_cmpgt_epi32(Z, zLast);
            Z = _mm_or_si128(_mm_and_si128(over, zLast), _mm_andnot_si128(over, Z));
            const __m128i cells = _mm_add_epi32(_mm_slli_epi32(Z, 1), _mm_set1_epi32(int32_t(rowCells[size_t(y)])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(stripCells.get() + 4 * h * q + 4 * y), cells);
            _mm_storeu_ps(stripValues.get() + 4 * h * q + 4 * y, _mm_loadu_ps(At(input, step, x, y)));
        };
        int64_t x = 0;
        for (; x + 4 * kStrips <= w; x += 4 * kStrips) {
            for (int64_t y = 0; y < h; ++y)
                for (int q = 0; q < kStrips; ++q) find(x + 4 * q, y, q);
            for (int q = 0; q < kStrips; ++q)
                for (int j = 0; j < 4; ++j) walk(x + 4 * q + j, j, q);
        }
        for (; x + 4 <= w; x += 4) {
            for (int64_t y = 0; y < h; ++y) find(x, y, 0);
            for (int j = 0; j < 4; ++j) walk(x + j, j, 0);
        }
        for (; x < w; ++x) {
            for (int64_t y = 0; y < h; ++y) {
                const float e = *At(edge, step, x, y);
                const int64_t Z = std::min(int64_t(double((e - lo) * ir) + 0.5) + 2, gd - 2);
                stripCells[size_t(4 * y)] = int32_t(rowCells[size_t(y)] + Z * 2);
                stripValues.get()[4 * y] = *At(input, step, x, y);
            }
            walk(x, 0, 0);
        }
    }

    // Two passes along X, then Y, then Z; the outer layer stays (0, 0). The
    // Y and Z passes stay within an X plane, so each plane takes its four
    // while it is in cache; the grid ends in A either way.
    BlurPass(gridA.p, gridB.p, 1, gw - 1, gh, gd, gh * gd * 2);
    BlurPass(gridB.p, gridA.p, 1, gw - 1, gh, gd, gh * gd * 2);
    for (int64_t X = 1; X + 1 < gw; ++X)
        for (int64_t offset : {gd * 2, int64_t(2)}) {
            BlurPass(gridA.p, gridB.p, X, X + 1, gh, gd, offset);
            BlurPass(gridB.p, gridA.p, X, X + 1, gh, gd, offset);
        }

    // Slice: along Y, then X, then Z. The Y interpolation is the same for
    // every pixel of a row at one (X, Z) cell, so each row takes it once per
    // cell it reads, into a row buffer; the X cells and weights are the same
    // on every row; four pixels are finished at once.
    const float* grid = gridA.p;
    const int64_t pitch = (gd + 1) * 2;  // an X column of the row buffer, one Z cell past the last
    Floats rowGrid(gw * pitch), zPositions(w), zWeights(w);
    std::unique_ptr<float[]> columnWeights(new (std::nothrow) float[size_t(w) * 8]);
    std::unique_ptr<int64_t[]> columnOffsets(new (std::nothrow) int64_t[size_t(w) * 2]);
    std::unique_ptr<int32_t[]> zCells(new (std::nothrow) int32_t[size_t(w)]);
    // Per X cell: the pixels whose X0 it is, and the Z cells they read in a row.
    std::unique_ptr<int64_t[]> runs(new (std::nothrow) int64_t[size_t(gw) * 4]);
    if (!columnWeights || !rowGrid.p || !zPositions.p || !zWeights.p || !columnOffsets || !zCells || !runs)
        return kStatusOutOfMemory;
    int64_t* runStart = runs.get();
    int64_t* runEnd = runStart + gw;
    int64_t* runZLo = runEnd + gw;
    int64_t* runZHi = runZLo + gw;
    std::fill(runStart, runStart + gw, int64_t(0));
    std::fill(runEnd, runEnd + gw, int64_t(0));
    for (int64_t x = x0; x < x1; ++x) {
        const float xf = float(x) * is + 2.0f;
        const int64_t X0 = std::min(gw - 1, int64_t(xf)), X1 = std::min(gw - 1, X0 + 1);
        columnOffsets[size_t(2 * x)] = X0 * pitch;
        columnOffsets[size_t(2 * x + 1)] = X1 * pitch;
        const float fx = xf - float(X0);
        // The weights of X0 and X1 in all four lanes, ready to multiply.
        _mm_storeu_ps(columnWeights.get() + 8 * x, _mm_set1_ps(1.0f - fx));
        _mm_storeu_ps(columnWeights.get() + 8 * x + 4, _mm_set1_ps(fx));
        // X0 never falls as x grows: each cell's pixels are one run.
        if (runEnd[X0] == 0) runStart[X0] = x;
        runEnd[X0] = x + 1;
    }
    const __m128 zLo = _mm_set1_ps(lo), zScale = _mm_set1_ps(ir), two = _mm_set1_ps(2.0f), one = _mm_set1_ps(1.0f);
    const __m128i zTop = _mm_set1_epi32(int32_t(gd - 1));
    for (int64_t y = y0; y < y1; ++y) {
        const float yf = float(y) * is + 2.0f;
        const int64_t Y0 = std::min(gh - 1, int64_t(yf)), Y1 = std::min(gh - 1, Y0 + 1);
        const float fy = yf - float(Y0);
        const __m128 wy1 = _mm_set1_ps(fy), wy0 = _mm_set1_ps(1.0f - fy);
        const float wy0s = 1.0f - fy;

        // The Z position, cell and weight of every pixel of the row.
        const float* edgeRow = At(edge, step, 0, y);
        int64_t x = x0;
        for (; x + 4 <= x1; x += 4) {
            const __m128 zf = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(edgeRow + x), zLo), zScale), two);
            __m128i Z0 = _mm_cvttps_epi32(zf);
            const __m128i over = _mm_cmpgt_epi32(Z0, zTop);
            Z0 = _mm_or_si128(_mm_and_si128(over, zTop), _mm_andnot_si128(over, Z0));
            _mm_storeu_ps(zPositions.p + x, zf);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(zCells.get() + x), Z0);
            _mm_storeu_ps(zWeights.p + x, _mm_sub_ps(zf, _mm_cvtepi32_ps(Z0)));
        }
        for (; x < x1; ++x) {
            const float zf = (edgeRow[x] - lo) * ir + 2.0f;
            const int64_t Z0 = std::min(gd - 1, int64_t(zf));
            zPositions.p[x] = zf;
            zCells[size_t(x)] = int32_t(Z0);
            zWeights.p[x] = zf - float(Z0);
        }

        // The Z cells each X cell is read at: Z0 and Z0 + 1 of the pixels
        // with it as X0 or as X1. Z0 grows with the position, so the least
        // and greatest position of a run give them; each run is taken on its
        // own, so that none waits on the one before.
        for (int64_t X = 0; X < gw; ++X) {
            const int64_t s = runStart[X], e = runEnd[X];
            if (e == 0) {
                runZLo[X] = gd, runZHi[X] = -1;
                continue;
            }
            float zMin = zPositions.p[s], zMax = zMin;
            if (e - s >= 4) {
                // Four at a time, the last four overlapping the ones before.
                __m128 vMin = _mm_loadu_ps(zPositions.p + s), vMax = vMin;
                for (int64_t i = s + 4; i < e; i += 4) {
                    const __m128 v = _mm_loadu_ps(zPositions.p + std::min(i, e - 4));
                    vMin = _mm_min_ps(vMin, v);
                    vMax = _mm_max_ps(vMax, v);
                }
                vMin = _mm_min_ps(vMin, _mm_movehl_ps(vMin, vMin));
                vMin = _mm_min_ss(vMin, _mm_shuffle_ps(vMin, vMin, 1));
                vMax = _mm_max_ps(vMax, _mm_movehl_ps(vMax, vMax));
                vMax = _mm_max_ss(vMax, _mm_shuffle_ps(vMax, vMax, 1));
                zMin = _mm_cvtss_f32(vMin);
                zMax = _mm_cvtss_f32(vMax);
            } else {
                for (int64_t i = s + 1; i < e; ++i) {
                    zMin = std::min(zMin, zPositions.p[i]);
                    zMax = std::max(zMax, zPositions.p[i]);
                }
            }
            runZLo[X] = std::min(gd - 1, int64_t(zMin));
            runZHi[X] = std::min(gd - 1, int64_t(zMax)) + 1;
        }
        // The row buffer at those cells; the cell past the last copies the
        // last, where Z1 is clamped.
        for (int64_t X = 0; X < gw; ++X) {
            // The run of X as X0, and the one before it, which has X as X1.
            const int64_t zFirst = X > 0 ? std::min(runZLo[X], runZLo[X - 1]) : runZLo[X];
            const int64_t zLast = X > 0 ? std::max(runZHi[X], runZHi[X - 1]) : runZHi[X];
            if (zLast < zFirst) continue;
            const float* s0 = grid + (X * gh + Y0) * gd * 2;
            const float* s1 = grid + (X * gh + Y1) * gd * 2;
            float* d = rowGrid.p + X * pitch;
            const int64_t end = std::min(zLast, gd - 1) * 2 + 2;
            int64_t i = zFirst * 2;
            for (; i + 4 <= end; i += 4)
                _mm_storeu_ps(d + i,
                              _mm_add_ps(_mm_mul_ps(wy0, _mm_loadu_ps(s0 + i)), _mm_mul_ps(wy1, _mm_loadu_ps(s1 + i))));
            for (; i < end; ++i) d[i] = wy0s * s0[i] + fy * s1[i];
            if (zLast == gd) d[2 * gd] = d[2 * gd - 2], d[2 * gd + 1] = d[2 * gd - 1];
        }

        // Along X at the pixel's two Z cells: lanes value and weight at Z0,
        // value and weight at Z1.
        auto alongX = [&](int64_t x) __attribute__((always_inline)) {
            const float* cells = rowGrid.p + int64_t(zCells[size_t(x)]) * 2;
            const __m128 a = _mm_loadu_ps(cells + columnOffsets[size_t(2 * x)]);
            const __m128 b = _mm_loadu_ps(cells + columnOffsets[size_t(2 * x + 1)]);
            return _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(columnWeights.get() + 8 * x), a),
                              _mm_mul_ps(_mm_loadu_ps(columnWeights.get() + 8 * x + 4), b));
        };
        float* out = reinterpret_cast<float*>(reinterpret_cast<char*>(result) + (y - y0) * resultStep);
        x = x0;
        for (; x + 4 <= x1; x += 4) {
            const __m128 c0 = alongX(x), c1 = alongX(x + 1), c2 = alongX(x + 2), c3 = alongX(x + 3);
            const __m128 t0 = _mm_unpacklo_ps(c0, c1), t1 = _mm_unpacklo_ps(c2, c3);
            const __m128 t2 = _mm_unpackhi_ps(c0, c1), t3 = _mm_unpackhi_ps(c2, c3);
            // Four pixels a vector: value and weight at Z0, at Z1.
            const __m128 v0 = _mm_movelh_ps(t0, t1), w0 = _mm_movehl_ps(t1, t0);
            const __m128 v1 = _mm_movelh_ps(t2, t3), w1 = _mm_movehl_ps(t3, t2);
            const __m128 fz = _mm_loadu_ps(zWeights.p + x), gz = _mm_sub_ps(one, fz);
            const __m128 value = _mm_add_ps(_mm_mul_ps(gz, v0), _mm_mul_ps(fz, v1));
            const __m128 weight = _mm_add_ps(_mm_mul_ps(gz, w0), _mm_mul_ps(fz, w1));
            _mm_storeu_ps(out + (x - x0), _mm_div_ps(value, weight));
        }
        for (; x < x1; ++x) {
            const __m128 c = alongX(x);
            const float fz = zWeights.p[x];
            const __m128 d =
                _mm_add_ps(_mm_mul_ps(_mm_set1_ps(1.0f - fz), c), _mm_mul_ps(_mm_set1_ps(fz), _mm_movehl_ps(c, c)));
            // Through memcpy: a destination's rows need not lie a whole float apart.
            const float v = _mm_cvtss_f32(_mm_div_ss(d, _mm_shuffle_ps(d, d, 1)));
            std::memcpy(out + (x - x0), &v, sizeof v);
        }
    }
    return 0;
}

StatusCode BilateralGridTileWorker(BilateralGridRun& run) {
    const int64_t n = int64_t(run.mMaxBorderedWidth) * int64_t(run.mMaxBorderedHeight);
    Floats input(n);
    if (!input.p) return kStatusOutOfMemory;
    const PlaneView& source = run.mSource;
    // A tile whose margin lies inside the plane is read where it is.
    const bool direct = source.mStep % int32_t(sizeof(float)) == 0;
    StatusCode status = 0;
    for (;;) {
        const int32_t index = TakeNextTile(run.mNextTile, run.mMutex);
        if (index >= run.mTileCount) break;
        const BilateralTile& tile = run.mTiles[index];
        const uint64_t m = tile.mMargin;
        const int64_t bw = int64_t(tile.mWidth + 2 * m), bh = int64_t(tile.mHeight + 2 * m);
        const float* in = input.p;
        int64_t step = bw;
        if (direct && tile.mX >= m && tile.mY >= m && tile.mX + tile.mWidth + m <= source.mWidth &&
            tile.mY + tile.mHeight + m <= source.mHeight) {
            step = source.mStep / int32_t(sizeof(float));
            in = static_cast<const float*>(source.mData) + int64_t(tile.mY - m) * step + int64_t(tile.mX - m);
        } else {
            PlaneView view{input.p, 0, 0, 0, false};
            status = LoadBilateralTile(source, tile, view);
        }
        float* out = reinterpret_cast<float*>(static_cast<char*>(run.mDestination.mData) +
                                              int64_t(tile.mY) * run.mDestination.mStep) +
                     tile.mX;
        const BilateralWindow window{int64_t(m), int64_t(m), int64_t(m + tile.mWidth), int64_t(m + tile.mHeight)};
        const StatusCode st = BilateralGridFilterTile(in, in, step, bw, bh, window, out, run.mDestination.mStep,
                                                      run.mSpatialSigma, run.mRangeSigma);
        if (st != 0) return st;
    }
    return status;
}

StatusCode BilateralGridFilter(const PlaneView& source, const PlaneView& destination, float spatialSigma,
                               float rangeSigma) {
    if (source.mWidth == 0 || source.mHeight == 0) return kStatusOutOfMemory;
    BilateralGridPlan plan = PlanBilateralGridTiles(source.mWidth, source.mHeight, spatialSigma);
    if (!plan.mTiles || plan.mTileCount < 1) return kStatusOutOfMemory;
    const int threads = TileThreadCount(plan.mTileCount);

    BilateralGridRun run;
    run.mSource = source;
    run.mDestination = destination;
    run.mSpatialSigma = spatialSigma;
    run.mRangeSigma = rangeSigma;
    run.mTiles = plan.mTiles.get();
    run.mTileCount = plan.mTileCount;
    BilateralTile whole;
    if (threads == 1) {
        whole = {0, 0, source.mWidth, source.mHeight, plan.mMargin};
        run.mTiles = &whole;
        run.mTileCount = 1;
    }
    for (int32_t i = 0; i < run.mTileCount; ++i) {
        const BilateralTile& t = run.mTiles[i];
        run.mMaxBorderedWidth = std::max(run.mMaxBorderedWidth, t.mWidth + 2 * t.mMargin);
        run.mMaxBorderedHeight = std::max(run.mMaxBorderedHeight, t.mHeight + 2 * t.mMargin);
    }
    run.mNextTile = -1;
    return RunWorkersOnThreads(threads, [&] { return BilateralGridTileWorker(run); });
}
