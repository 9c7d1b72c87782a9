// Our own pass over a CR3's CRX raw data before LibRaw decodes it: LibRaw
// decodes damaged data without a word, into a picture scrambled from the
// damage on. One walk of the compression header and the tile, plane and
// subband headers, by the rules the LibRaw we link reads them with: they
// must add up and fit the sample. Then the fields that choose how LibRaw
// places the samples are held against what else the file says, and each
// plane of the lossless kind is decoded by the line rules its plane header
// selects and must yield only values of the coding's range and end where
// its size says; each subband of the wavelet kind likewise, its lines led
// by their quantisation steps where its header says so, and each step one
// LibRaw scales by. A wavelet coefficient has no range of its own: damage
// that keeps every code and step sound changes the picture unseen.
#pragma once

#include <cstdint>
#include <string>

#include "core/byte_view.h"
#include "core/raw_image_context.h"
#include "core/status_codes.h"
#include "raw/crx_walk.h"

// The raw track's sample in file (the bytes LibRaw is to read), placed and
// sized by the context's compression header and sample fields, against the
// makernote's sensor, colour layout and white level: 0, or with what failed
// in cause (when given)
// - kStatusCrxDataDamaged: headers that do not add up or disagree with the
//   file, or a plane or subband whose coded lines break their rules;
// - kStatusCrxKindUnsupported: sound headers of a kind this build does not
//   convert (a version LibRaw cannot decode, more tiles than LibRaw's
//   memory pool holds, or a sensor too small for LibRaw's least tile);
// - kStatusShortRawRead: a sample without a size whose tiles run past the
//   end of the file.
// The planes are walked on the thread budget, serially when no thread
// starts; the failure named is the first in tile and plane order. Costs what
// the image's samples and tiles do, whatever the file's size.
StatusCode CheckCrxData(const RawImageContext& context, const ByteView& file, std::string* cause = nullptr);

// CheckCrxData without the walk of the planes: the headers, their kind and
// their agreement with the file, which cost what the tiles' count does.
StatusCode CheckCrxHeaders(const RawImageContext& context, const ByteView& file, std::string* cause = nullptr);

// Sound headers of a kind LibRaw 0.20 decodes to another picture than the
// one coded: C-RAW with more than one row of tiles, whose rows on both sides
// of an inner tile edge it decodes wrongly. 0, or kStatusCrxKindUnsupported
// with why in cause. Costs what reading the compression header does.
StatusCode CheckLibRawDecodesCrx(const RawImageContext& context, const ByteView& file, std::string* cause = nullptr);

// The picture LibRaw 0.20 takes from a CR3: the makernote's visible area,
// its left and top edges rounded up to even.
void MeasureLibRawPicture(const RawImageContext& context, uint32_t* width, uint32_t* height);

// The headers alone, as CheckCrxData reads them: on 0, extent receives how
// much of the sample from its start LibRaw reads (the header area and every
// tile's data), so that the caller can fetch it before the decode.
StatusCode ReadCrxExtent(const RawImageContext& context, const ByteView& file, uint64_t* extent,
                         std::string* cause = nullptr);
