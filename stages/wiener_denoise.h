// Whole-plane operations around the adaptive Wiener filter. Each Wiener pass
// runs on the thread budget through the primitive's own split (its window
// sums are carried from row to row, so it splits by columns, not by rows);
// the plane-wide steps around the passes split their rows over the budget.
#pragma once

#include "core/plane_view.h"
#include "core/status_codes.h"

// Denoises the source in place over its inner region (all but a two-pixel
// frame): two 2 x 2 Wiener passes with masks on opposite diagonal sides of
// each pixel, averaged, then blended with the source by weight w. Noise 0 is
// estimated; with k other than 1 the estimate is scaled by k first. Both
// scratch planes are overwritten in the region, and an estimate works in
// the first's whole memory (the second's when the first pass estimates),
// its rows' steps past the width included. The first failing step's status
// is returned before anything is written into the source.
StatusCode WienerDenoiseBlend(const PlaneView& source, const PlaneView& scratch1, const PlaneView& scratch2,
                              float noise, float weight, float noiseFactor);

// The destination becomes a copy of the source whose region inside an
// m-pixel frame is Wiener-filtered with a centred m x m mask (noise 0:
// estimated for this plane, with the destination's memory as the estimate's
// work space: what its rows' steps hold past the width is not kept).
// Returns the Wiener run's status.
StatusCode WienerFilterWithBorder(const PlaneView& source, const PlaneView& destination, int32_t maskSize, float noise);
