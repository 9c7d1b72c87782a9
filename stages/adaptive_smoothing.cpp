/*
 * Smooths a float plane with SSE, four pixels at a time. AdaptiveSmooth3x3 splits the rows into
 * one strip per budgeted thread, each strip goes row by row through SmoothRow, and that feeds 3 x
 * 3 neighbourhoods to SmoothFour. Strips read the shared source, including the rows just beyond
 * their own, and write only their own destination rows, so they need no lock but do need two
 * separate planes. Beyond the plane's borders the nearest row or column is repeated.
 */
#include "stages/adaptive_smoothing.h"

#include <xmmintrin.h>

#include <algorithm>
#include <new>
#include <vector>

#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"

namespace {

// 1/16383 in single precision: keeps the weights of exact matches finite.
constexpr float kEpsilon = 6.1038882e-5f;

const float* RowOf(const PlaneView& view, int64_t y) {
    // mStep counts bytes, so the offset is applied to a char pointer before the cast to float.
    return reinterpret_cast<const float*>(static_cast<const char*>(view.mData) + y * int64_t(view.mStep));
}

// Sorts the pair in each lane without a branch. The minimum waits in lo because the maximum still
// needs the old a.
inline void Order(__m128& a, __m128& b) {
    const __m128 lo = _mm_min_ps(a, b);
    b = _mm_max_ps(a, b);
    a = lo;
}

// The five values sorted by a fixed network; the middle three summed from the
// smallest up.
inline __m128 MiddleThreeSum(__m128 v0, __m128 v1, __m128 v2, __m128 v3, __m128 v4) {
    // For 5, 1, 4, 2, 3 the network ends at 1, 2, 3, 4, 5 and the sum is 2 + 3 + 4 = 9. With 100
    // in place of 5 it is still 9, so one outlier has no pull.
    Order(v0, v1);
    Order(v3, v4);
    Order(v2, v4);
    Order(v2, v3);
    Order(v1, v4);
    Order(v0, v3);
    Order(v0, v2);
    Order(v1, v3);
    Order(v1, v2);
    return _mm_add_ps(_mm_add_ps(v1, v2), v3);
}

// -0.0f has only the sign bit set, and andnot clears that bit in each lane.
inline __m128 Abs(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }

// Four pixels at once, each from its own 3 x 3 neighbourhood.
inline __m128 SmoothFour(__m128 ul, __m128 u, __m128 ur, __m128 l, __m128 c, __m128 r, __m128 dl, __m128 d, __m128 dr,
                         __m128 strength) {
    const __m128 half = _mm_set1_ps(0.5f), eps = _mm_set1_ps(kEpsilon);
    const __m128 p = MiddleThreeSum(u, l, c, r, d);
    const __m128 x = MiddleThreeSum(ul, ur, c, dl, dr);
    // The sums hold three values each, so the factors 2/3 and 1/3 weigh their means 2 and 1
    // against the centre's 4, and 1/7 normalises. A centre of 0.9 among neighbours of 0.2 gives
    // sums of 0.6 and a reference of (3.6 + 0.4 + 0.2) / 7 = 0.6.
    const __m128 ref =
        _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(4.0f), c), _mm_mul_ps(p, _mm_set1_ps(0.6666667f))),
                              _mm_mul_ps(x, _mm_set1_ps(0.33333334f))),
                   _mm_set1_ps(0.14285715f));

    // Each is the mean of two opposite neighbours. On an even slope all four equal the centre, so
    // the slope is not flattened.
    const __m128 a1 = _mm_mul_ps(_mm_add_ps(ul, dr), half);
    const __m128 a2 = _mm_mul_ps(_mm_add_ps(u, d), half);
    const __m128 a3 = _mm_mul_ps(_mm_add_ps(ur, dl), half);
    const __m128 a4 = _mm_mul_ps(_mm_add_ps(l, r), half);
    // The pair weights take the processor's approximate reciprocal; the
    // pixel's own weight an exact division.
    const __m128 w1 = _mm_rcp_ps(_mm_add_ps(Abs(_mm_sub_ps(a1, ref)), eps));
    const __m128 w2 = _mm_rcp_ps(_mm_add_ps(Abs(_mm_sub_ps(a2, ref)), eps));
    const __m128 w3 = _mm_rcp_ps(_mm_add_ps(Abs(_mm_sub_ps(a3, ref)), eps));
    const __m128 w4 = _mm_rcp_ps(_mm_add_ps(Abs(_mm_sub_ps(a4, ref)), eps));
    const __m128 wc = _mm_div_ps(_mm_set1_ps(1.0f), _mm_add_ps(Abs(_mm_sub_ps(c, ref)), eps));

    const __m128 q = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(wc, w1), w2), w3), w4);
    __m128 inv = _mm_rcp_ps(q);
    // One Newton step refines the approximate reciprocal: for q = 4 and a guess of 0.2499 it gives
    // about 0.25.
    inv = _mm_mul_ps(inv, _mm_sub_ps(_mm_set1_ps(2.0f), _mm_mul_ps(q, inv)));
    const __m128 pairs = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(w1, a1), _mm_mul_ps(w2, a2)), _mm_mul_ps(w3, a3)),
                                    _mm_mul_ps(w4, a4));
    // In the example above each pair weighs about 1 / 0.4 = 2.5 and the centre 1 / 0.3 = 3.33, so
    // the mean is (2 + 3) / 13.33 = 0.375.
    const __m128 mean = _mm_add_ps(_mm_mul_ps(pairs, inv), _mm_div_ps(_mm_mul_ps(wc, c), q));
    // Strength 0 keeps the pixel and 1 replaces it with the mean.
    const __m128 out = _mm_add_ps(c, _mm_mul_ps(strength, _mm_sub_ps(mean, c)));
    // max returns its second operand for a NaN: NaN becomes 0.
    return _mm_max_ps(out, _mm_setzero_ps());
}

// Four values of a row starting at column x0 + offset, each column clamped
// to the row.
inline __m128 LoadClamped(const float* row, int64_t x0, int64_t offset, int64_t width) {
    float v[4];
    // With width 6, x0 = 4 and offset 1, the columns 5, 6, 7 and 8 all read column 5.
    for (int i = 0; i < 4; ++i) v[i] = row[std::clamp<int64_t>(x0 + i + offset, 0, width - 1)];
    return _mm_loadu_ps(v);
}

void SmoothRow(const float* up, const float* mid, const float* down, float* out, int64_t width, __m128 strength) {
    int64_t x0 = 0;
    auto edgeBlock = [&](int64_t at) {
        const __m128 r =
            SmoothFour(LoadClamped(up, at, -1, width), LoadClamped(up, at, 0, width), LoadClamped(up, at, 1, width),
                       LoadClamped(mid, at, -1, width), LoadClamped(mid, at, 0, width), LoadClamped(mid, at, 1, width),
                       LoadClamped(down, at, -1, width), LoadClamped(down, at, 0, width),
                       LoadClamped(down, at, 1, width), strength);
        float v[4];
        _mm_storeu_ps(v, r);
        // Lanes beyond the row's end are computed but not stored, so rows shorter than four pixels
        // work too.
        for (int64_t i = 0; i < 4 && at + i < width; ++i) out[at + i] = v[i];
    };
    // The first block needs column -1, so it cannot use the direct loads.
    edgeBlock(0);
    // Interior blocks: every neighbour column lies inside the row.
    for (x0 = 4; x0 + 5 <= width; x0 += 4)
        _mm_storeu_ps(out + x0, SmoothFour(_mm_loadu_ps(up + x0 - 1), _mm_loadu_ps(up + x0), _mm_loadu_ps(up + x0 + 1),
                                           _mm_loadu_ps(mid + x0 - 1), _mm_loadu_ps(mid + x0),
                                           _mm_loadu_ps(mid + x0 + 1), _mm_loadu_ps(down + x0 - 1),
                                           _mm_loadu_ps(down + x0), _mm_loadu_ps(down + x0 + 1), strength));
    // Takes what the interior loop left, whose loads reach column x0 + 4. Width 10 runs blocks at
    // 0, 4 and 8, the last storing two pixels; width 8 sends its second block here.
    for (; x0 < width; x0 += 4) edgeBlock(x0);
}

}  // namespace

void AdaptiveSmooth3x3Strip(const SmoothStripArgs& a) {
    const int64_t width = int64_t(a.mSource.mWidth), height = int64_t(a.mSource.mHeight);
    if (width <= 0 || height <= 0) return;
    const int64_t first = int64_t(a.mStrip * a.mRowsPerStrip);
    const int64_t end = a.mStrip + 1 >= a.mStripCount ? height : first + int64_t(a.mRowsPerStrip);
    const __m128 strength = _mm_set1_ps(std::min(a.mStrength, 1.0f));
    // Neighbour rows come from the whole source even where they belong to another strip, so the
    // result does not depend on where the strips are cut.
    for (int64_t y = first; y < end; ++y)
        SmoothRow(RowOf(a.mSource, std::max<int64_t>(y - 1, 0)), RowOf(a.mSource, y),
                  RowOf(a.mSource, std::min(y + 1, height - 1)), const_cast<float*>(RowOf(a.mDestination, y)), width,
                  strength);
}

StatusCode AdaptiveSmooth3x3(const PlaneView& source, const PlaneView& destination, float strength) {
    // Comes before the pointer check, so an empty plane succeeds even without data.
    if (source.mWidth == 0 || source.mHeight == 0) return 0;
    if (!source.mData || !destination.mData) return kStatusOutOfMemory;
    const uint64_t threads = uint64_t(std::max(GetThreadBudget(), 1));
    SmoothStripArgs whole;
    whole.mSource = source;
    whole.mDestination = destination;
    whole.mStrength = strength;
    whole.mStripCount = threads;
    // Rounds down, and the last strip takes the remainder: 10 rows on 4 threads give 2, 2, 2 and
    // 4. With 3 rows the quotient is 0, and the last strip does them all.
    whole.mRowsPerStrip = source.mHeight / threads;
    if (threads == 1) {
        AdaptiveSmooth3x3Strip(whole);
        return 0;
    }
    try {
        std::vector<SmoothStripArgs> strips(threads, whole);
        for (uint64_t i = 0; i < threads; ++i) strips[i].mStrip = i;
        const int started = RunOnThreads(int(threads), [&](int i) {
            AdaptiveSmooth3x3Strip(strips[size_t(i)]);
            return 0;
        });
        if (started != 0) {
            // The calling thread still does the last strip.
            AdaptiveSmooth3x3Strip(strips[threads - 1]);
            return kStatusOutOfMemory;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return kStatusOutOfMemory;
    }
}
