// Test seams of the memory engines (vector and image copies, fills, splits,
// merges).
//
// The engines note the path they take on every decision that is not the
// plain cached one, so that a test can see which rule fired on a small buffer.
// The counters are per thread and cost one call per decision, never per row or
// per byte. The limits stand in for sizes that would need gigabytes; the
// library starts with the real values and only tests change them.
#pragma once

#include <cstdint>

#include "prims/core/prim_types.h"

enum PrimMemPath : int32_t {
    kPrimMemPathStream = 0,   // non-temporal body (a store fence follows)
    kPrimMemPathBackward,     // copied from the end towards the start
    kPrimMemPathStringMove,   // repeated string move or store
    kPrimMemPathLeaf2Lookup,  // the inline leaf-2 cache lookup ran
    kPrimMemPathCacheQuery,   // primGetMaxCacheSize was asked
    kPrimMemPathRowsShort,    // AVX 8-bit rows: the short-row copy
    kPrimMemPathRowsLong,     // AVX 8-bit rows: the long-row copy
    kPrimMemPathNarrow,       // AVX2/AVX-512 block copy: narrow rows
    kPrimMemPathRowPieces,    // AVX2/AVX-512 block copy: cached row pieces
    kPrimMemPathEngine,       // a contiguous block handed to the byte engine
    kPrimMemPathPixel,        // pixel-by-pixel path of a misaligned image
    kPrimMemPathRowByRow,     // an image kept row by row although contiguous
    kPrimMemPathPiece,        // one piece of a copy or fill split by size
    kPrimMemPathCount
};

struct PrimMemLimits {
    int64_t copyMaxBytes;     // 0x7FFFFFFF: largest byte count of one engine call
    int64_t copyPieceBytes;   // 0x7FFFFFE0: piece of a longer 16-bit or 32-bit copy
    int64_t largeRowPiece;    // 1 << 30: piece of a primCopyLarge8uC1 row
    int64_t blockTotalLimit;  // 0x7FFFFFFF: largest block the AVX2 block copy runs as usual
    int32_t bitLengthLimit;   // 32: width and height bit lengths that force row-by-row streaming
};

extern "C" {

// Read by the engines of every build; written only by tests.
extern PrimMemLimits gPrimMemLimits;

// Counts one use of a path on the calling thread.
void primMemNotePath(int32_t path);

// The inline leaf-2 cache lookup, run afresh on every call: the vendor must be
// "GenuineIntel", leaf 2 must report one iteration, and the first entry of the
// 43-entry descriptor table that the processor lists gives the size in bytes.
// -1 when there is none.
int32_t primCacheSizeLeaf2(void);

// primGetMaxCacheSize, noted as a cache query.
PrimStatus primMemMaxCacheSize(int32_t* size);

// The 43 entries of the leaf-2 lookup: descriptor byte, size code (the size is
// (code >> 4) << ((code & 15) + 18) bytes), ended by a zero descriptor byte.
extern const uint8_t kPrimLeaf2CacheTable[87];

// Test access.
uint64_t primTestMemPathCount(int32_t path);
void primTestResetMemPaths(void);
void primTestSetMemLimits(const PrimMemLimits* limits);  // null restores the real values
}
