// Layout of a band's scratch: work lines of floats, each holding the samples
// of one row's columns of one parity (the parity of the inner area's first
// column, or the other), so that every neighbour of a row of sites is a
// plain vector load. Shared by the baseline size query and every build.
#pragma once

#include <cstdint>

namespace demosaic_layout {

// Samples of the row from column left - 4 on: the sample of column c sits at
// index (c - left + 4) / 2 of its parity's line. A whole vector may run past
// the last site of a row (its extra lanes are computed and dropped), hence
// the padding.
constexpr int64_t kPad = 32;

// Three rows of red, green and blue, both parities; five raw rows, both
// parities; two lines of results.
constexpr int64_t kRgbRing = 3;
constexpr int64_t kRawRing = 5;
constexpr int64_t kRawFirstLine = kRgbRing * 3 * 2;
constexpr int64_t kResultFirstLine = kRawFirstLine + kRawRing * 2;
constexpr int64_t kLines = kResultFirstLine + 2;

static inline int64_t LineFloats(int64_t innerWidth) {
    const int64_t n = (innerWidth + 8) / 2 + 1 + kPad;
    return (n + 15) & ~int64_t{15};
}

static inline int64_t ScratchBytes(int64_t innerWidth) { return LineFloats(innerWidth) * kLines * 4; }

}  // namespace demosaic_layout
