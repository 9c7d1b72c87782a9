// Deflate tiles through zlib, with the TIFF and DNG predictors.
#pragma once

#include <vector>

#include "platform/dngsdk/dng_types.h"

// Applies `predictor` to `rows` rows of `rowSamples` samples (`samplesPerPixel`
// interleaved) of `sampleBytes` bytes each, held in host order in `data`, and
// turns them into the bytes the stream stores: 2 (horizontal differencing of
// 8, 16 or 32-bit integers) then the stream's byte order; 3 (the floating-point
// predictor of 32-bit floats: each row's bytes in byte planes, most
// significant first, then byte differencing); 1 leaves the values and only
// orders the bytes. The CFA predictors throw 100000.
void ApplyPredictor(uint8* data, uint32 rows, uint32 rowSamples, uint32 samplesPerPixel, uint32 sampleBytes,
                    uint32 predictor, bool bigEndian);

// zlib-compressed `count` bytes; replaces `out`. Failure throws 100000 (100005
// for memory).
void EncodeDeflate(const uint8* data, uint32 count, std::vector<uint8>& out);
