// How the DNG writer describes and stores the raw image and the transparency
// mask: the values of their directories (compression, bit depth, predictor,
// tiles or strip) and their data.
#pragma once

#include "platform/dngsdk/dng_ifd.h"
#include "platform/dngsdk/dng_image.h"

class dng_host;
class dng_image_writer;
class dng_negative;
class dng_stream;

// The raw image's directory for the caller's encoding: `uncompressed`, the
// BitsPerSample written, and the compression kind (3 and 4 with 8 bits mean
// lossy JPEG at quality 97 and 92). A pixel type other than 8, 16 or 32-bit
// unsigned or 32-bit float throws 100000.
void SetupRawImageIFD(dng_ifd& ifd, const dng_negative& negative, const dng_image& rawImage,
                      uint32 maximumBackwardVersion, bool uncompressed, uint32 bits, uint32 kind);

// Neighbouring CFA columns a lossless-JPEG pixel takes; 1 for linear raw data.
uint32 RawFakeChannels(const dng_ifd& ifd, const dng_negative& negative);

// The transparency mask's directory.
void SetupMaskIFD(dng_ifd& ifd, const dng_negative& negative, const dng_image& mask, bool uncompressed);

// The raw image's data at the stream's position: one strip of the caller's
// bytes, verbatim (they must be exactly H rows of ceil(W × P × bits / 8)
// bytes, else 100000), or the negative's raw image encoded into tiles.
void WriteRawImageData(dng_host& host, dng_image_writer& writer, const dng_ifd& ifd, dng_basic_tag_set& tags,
                       dng_stream& stream, const dng_negative& negative, const dng_image& rawImage,
                       const void* rawBytes, uint32 rawByteCount);
