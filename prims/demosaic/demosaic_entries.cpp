/*
 * Exports the band pass entry and the query for the scratch size it needs, which depends on the
 * inner width alone.
 */
#include "prims/demosaic/demosaic_layout.h"
#include "prims/demosaic/prim_demosaic.h"

PRIM_DEFINE_ENTRY(PrimStatus, primDemosaicBandPass16u, (const PrimDemosaicBand* band, PrimDemosaicPass pass),
                  (band, pass))

extern "C" PrimStatus primDemosaicScratchSize(int32_t innerWidth, int32_t* bytes) {
    if (!bytes) return kPrimErrNullPointer;
    if (innerWidth < 1) return kPrimErrSize;
    // Held in 64 bits until checked; on error *bytes stays untouched.
    const int64_t n = demosaic_layout::ScratchBytes(innerWidth);
    // What primAlignedMalloc can still take.
    if (n >= 0x7fffffb8) return kPrimErrSize;
    *bytes = static_cast<int32_t>(n);
    return kPrimOk;
}
