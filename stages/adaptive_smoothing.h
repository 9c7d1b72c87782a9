// Edge-preserving 3 x 3 smoothing of one float plane: each pixel moves towards
// a mean of its four opposite-neighbour pairs weighted by how close each pair
// lies to a robust reference value of the neighbourhood. Isolated outliers are
// pulled in; pixels beside an edge or an outlier barely move.
#pragma once

#include <cstdint>

#include "core/plane_view.h"
#include "core/status_codes.h"

// One strip of rows; views of the whole planes.
struct SmoothStripArgs {
    PlaneView mSource;
    PlaneView mDestination;
    float mStrength = 0.0f;
    uint64_t mStrip = 0;
    uint64_t mStripCount = 1;
    uint64_t mRowsPerStrip = 0;
};

// Source into destination (different planes of one size), strength s (values
// above 1 act as 1). Rows in budget-many strips, one thread each. 0, or -1
// when the records or threads cannot be had; strips whose thread did not start
// are left as they were.
StatusCode AdaptiveSmooth3x3(const PlaneView& source, const PlaneView& destination, float strength);

// Thread entry: the rows of one strip (the last strip runs to the last row).
void AdaptiveSmooth3x3Strip(const SmoothStripArgs& args);
