// How the float-plane stages cut an image into horizontal strips, one strip
// per thread, and run them.
#pragma once

#include <cstdint>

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

// The gamma stages: at most one strip per thread, each of at least 64 rows and
// starting at a byte offset that is a multiple of 32.
RowStripPlan PlanGammaStrips(int64_t rows, int threads, int32_t planeStep);

// The stages' thread count: the budget, at least 1.
int StripThreadCount();
