/*
 * Divides an image's rows into strips by arithmetic alone, falling back to one strip over all the
 * rows when the pieces would be too small.
 */
#include "stages/strip_plan.h"

#include "platform/os/thread_budget.h"

RowStripPlan PlanConversionStrips(int64_t rows, int threads) {
    if (threads < 1) threads = 1;
    RowStripPlan plan;
    // 1000 rows on 4 threads: 250 is cut to 192, which makes 5 strips, the last of 232 rows.
    int64_t s = rows / threads / 192 * 192;
    if (s < 192) s = rows;
    plan.mRowsPerStrip = s;
    plan.mStrips = s > 0 ? rows / s : 1;
    if (plan.mStrips <= 1) {
        plan.mStrips = 1;
        plan.mRowsPerStrip = rows;
    }
    return plan;
}

RowStripPlan PlanGammaStrips(int64_t rows, int strips, int32_t planeStep) {
    if (strips < 1) strips = 1;
    RowStripPlan plan;
    const int64_t perStrip = rows / strips;
    // Stays 16 when no count from perStrip down to 17 gives aligned starts.
    int64_t s = 16;
    // Strip starts on 32-byte boundaries; the byte count is the 32-bit product.
    for (int64_t count = perStrip; count >= 17; --count) {
        if ((uint32_t(count) * uint32_t(planeStep)) % 32 == 0) {
            s = count;
            break;
        }
    }
    const int64_t n = rows / s < strips ? rows / s : strips;
    if (n < 2) {
        plan.mRowsPerStrip = rows;
        plan.mStrips = 1;
    } else {
        plan.mRowsPerStrip = s;
        plan.mStrips = n;
    }
    return plan;
}

int StripThreadCount() {
    const int t = GetThreadBudget();
    return t > 0 ? t : 1;
}
