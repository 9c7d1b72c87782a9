// Band kernels of the Bayer demosaic: one call runs one pass of the demosaic
// over one horizontal band of the image, reading the raw mosaic and reading
// and writing the interleaved 16-bit RGB image of the inner area.
//
// The caller guarantees the geometry: the raw mosaic holds at least two rows
// above and below the inner area and two columns left and right of it, the
// band's rows lie inside the inner area, and the RGB image holds exactly the
// inner area (row step 3 * innerWidth samples).
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

// The passes, in the order the demosaic runs them (one variant of the first
// and third pass per method).
typedef int32_t PrimDemosaicPass;
enum : PrimDemosaicPass {
    kPrimDemosaicGreenA = 0,
    kPrimDemosaicGreenB = 1,
    kPrimDemosaicGradient = 2,
    kPrimDemosaicGreenRefineA = 3,
    kPrimDemosaicGreenRefineB = 4,
    kPrimDemosaicDiagonal = 5,
    kPrimDemosaicAxial = 6,
    kPrimDemosaicFinal = 7,
};

struct PrimDemosaicBand {
    const uint16_t* raw;  // raw samples, rawWidth per row
    uint16_t* rgb;        // red, green, blue of the inner area, row after row
    // The two in-place green passes read the row above and the row below the
    // band. When these are given (the green channel of row firstRow - 1 and of
    // row endRow, innerWidth samples each, as they were before the pass) they
    // are read instead of the image, so that a neighbouring band may rewrite
    // those rows at the same time.
    const uint16_t* seamAbove;
    const uint16_t* seamBelow;
    // Work lines, primDemosaicScratchSize bytes, 64-byte aligned; one per
    // band that runs at the same time.
    void* scratch;
    int32_t rawWidth;
    int32_t innerWidth;
    int32_t innerHeight;
    int32_t left;  // first raw column of the inner area
    int32_t top;   // first raw row of the inner area
    int32_t firstRow;
    int32_t endRow;  // exclusive
    uint32_t cfaPattern;
    uint16_t white;
};

extern "C" {
// Bytes of scratch a band of this inner width needs: -6 when the width is
// below 1 or the size does not fit an aligned block.
PrimStatus primDemosaicScratchSize(int32_t innerWidth, int32_t* bytes);
}

// Runs one pass over one band: -8 for a null band or buffer, -5 for an
// unknown pass or a white level of 0, -6 for an empty inner area; 0 otherwise
// (a band without rows is left as it is).
PRIM_DECLARE_ENTRY(PrimStatus, primDemosaicBandPass16u, (const PrimDemosaicBand* band, PrimDemosaicPass pass))
