// Lossless JPEG (the lossless process with Huffman coding): predictor 1, one
// scan with all components interleaved, one Huffman table per component
// optimised from the data itself, a difference of 32768 coded as category 16
// without extra bits.
#pragma once

#include <vector>

#include "platform/dngsdk/dng_types.h"

// `height` rows of `width` pixels of `components` (1 to 4) interleaved
// samples, rows `rowStep` samples apart, at precision `bits` (2 to 16);
// samples above 2^bits - 1 are clamped to it. Replaces `out`. Sizes that a
// frame header cannot hold, or a bad precision or component count, throw 100000.
void EncodeLosslessJPEG(const uint16* samples, uint32 width, uint32 height, uint32 components, int64 rowStep,
                        uint32 bits, std::vector<uint8>& out);
void EncodeLosslessJPEG(const uint8* samples, uint32 width, uint32 height, uint32 components, int64 rowStep,
                        uint32 bits, std::vector<uint8>& out);
