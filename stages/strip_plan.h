// How the float-plane stages cut an image into horizontal strips, and run
// them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/os/thread_runner.h"

// Strip j of n starts at row j * mRowsPerStrip; every strip but the last has
// mRowsPerStrip rows and the last takes the rest. mStrips is at least 1.
struct RowStripPlan {
    int64_t mRowsPerStrip = 0;
    int64_t mStrips = 1;

    int64_t FirstRow(int64_t strip) const { return strip * mRowsPerStrip; }
    int64_t Rows(int64_t strip, int64_t totalRows) const {
        return strip + 1 < mStrips ? mRowsPerStrip : totalRows - strip * mRowsPerStrip;
    }
};

// The conversions between 16-bit RGB and float planes: strips of a multiple
// of 192 rows, as many as fit (not capped by the thread count); one strip for
// the whole image when a thread would get fewer than 192 rows.
RowStripPlan PlanConversionStrips(int64_t rows, int threads);

// The gamma stages: at most `strips` strips, each of at least 16 rows and
// starting at a byte offset that is a multiple of 32.
RowStripPlan PlanGammaStrips(int64_t rows, int strips, int32_t planeStep);

// The stages' thread count: the budget, at least 1.
int StripThreadCount();

// Runs strip(j) once for every strip of the plan on up to `threads` threads
// that each take the next strip not yet taken, so a thread that starts late
// (or not at all) does fewer strips instead of holding up the others. Strips
// left by a thread that could not start run on the calling thread. strip must
// not throw.
template <class Strip>
void RunStripsOnThreads(const RowStripPlan& plan, int threads, const Strip& strip) {
    std::atomic<int64_t> next{0};
    auto takeStrips = [&] {
        for (int64_t j = next.fetch_add(1, std::memory_order_relaxed); j < plan.mStrips;
             j = next.fetch_add(1, std::memory_order_relaxed))
            strip(j);
    };
    const int64_t shares = std::min<int64_t>(threads, plan.mStrips);
    if (shares > 1) {
        try {
            RunOnThreads(static_cast<int>(shares), [&takeStrips](int) {
                takeStrips();
                return 0;
            });
        } catch (...) {
            // Only set-up can throw: every strip taken has finished.
        }
    }
    takeStrips();
}
