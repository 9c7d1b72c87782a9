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
#include "raw/crx_walk.h"

// The raw track's sample in file (the bytes LibRaw is to read), placed and
// sized by the context's compression header and sample fields: 0, or
// kStatusCrxDataDamaged with what failed in cause (when given). The planes
// are walked on the thread budget, serially when no thread starts. Costs
// what the image's samples and tiles do, whatever the file's size.
StatusCode CheckCrxData(const RawImageContext& context, const ByteView& file, std::string* cause = nullptr);
