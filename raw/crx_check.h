// Our own pass over a CR3's CRX raw data before LibRaw decodes it: LibRaw
// decodes damaged data without a word, into a picture scrambled from the
// damage on. The tile, plane and subband headers must add up and fit the
// sample; each plane of the lossless kind is walked with the coding's own
// rules and must yield only samples its bits hold and end where its size
// says. The wavelet-compressed kind is checked in its headers only.
#pragma once

#include <cstdint>
#include <string>

#include "core/byte_view.h"
#include "core/raw_image_context.h"
#include "core/status_codes.h"

// The raw track's sample in file (the bytes LibRaw is to read), placed and
// sized by the context's compression header and sample fields: 0, or
// kStatusCrxDataDamaged with what failed in cause (when given). The planes
// are walked on the thread budget, serially when no thread starts. Costs
// what the image's samples and tiles do, whatever the file's size.
StatusCode CheckCrxData(const RawImageContext& context, const ByteView& file, std::string* cause = nullptr);

// How one plane's walk ended.
enum class CrxWalk {
    kSound,
    kBadCode,     // more zeros than an escape has
    kLongRun,     // a run past the end of its line
    kOutOfRange,  // a sample its bits cannot hold
    kPastTheEnd,  // it needs bits past its data
    kWordsLeft,   // a whole 32-bit word of its data is left
};

// One plane of one tile of the lossless kind: width × height samples of
// `bits` bits (1 to 16) coded in the size bytes at data. samples, when
// given, receives them row by row.
CrxWalk WalkCrxPlane(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height, int bits,
                     uint16_t* samples = nullptr);
