// The program's DNG writer: a finished negative, its metadata and the
// previews into one DNG file on a stream, with the caller's choice of
// compression and bit depth for the raw image.
#pragma once

#include "platform/dngsdk/dng_image_writer.h"
#include "platform/dngsdk/dng_preview.h"

class dng_negative;

class kv_dng_image_writer : public dng_image_writer {
public:
    kv_dng_image_writer() = default;
    ~kv_dng_image_writer() override;
    kv_dng_image_writer(const kv_dng_image_writer&) = delete;
    kv_dng_image_writer& operator=(const kv_dng_image_writer&) = delete;

    // Writes the whole file: the data first, behind the directories, then the
    // header and the directories, and flushes. Never closes the stream.
    // Failures throw: 100000 for a negative without raw image (or an
    // uncompressed strip whose byte count is not the image's), 100013 when
    // the file would reach 4 GiB (before the header is written), the
    // stream's own codes for failed writes.
    //   previews: null or empty for none; the smallest candidate becomes the
    //     thumbnail in IFD0.
    //   uncompressed: the raw image as one strip of rawBytes, verbatim.
    //   bits: BitsPerSample of the raw image; kind 3 or 4 with bits 8 encode
    //     lossy JPEG tiles at quality 97 or 92.
    virtual void WriteDngFile(dng_host& host, dng_stream& stream, const dng_negative& negative,
                              const dng_metadata& metadata, const dng_preview_list* previews,
                              uint32 minimumBackwardVersion, uint32 maximumBackwardVersion, bool uncompressed,
                              uint8 bits, uint8 kind, const void* rawBytes, uint32 rawByteCount);
};

// DNGBackwardVersion for the negative and the caller's choice.
uint32 DngBackwardVersion(const dng_negative& negative, const dng_image& rawImage, uint32 minimumBackwardVersion,
                          uint32 maximumBackwardVersion, bool uncompressed, uint32 bits, uint32 kind);

// Index of the thumbnail in the list (the smallest candidate, the first of
// equals), or -1 for none.
int32 ChooseThumbnail(const dng_preview_list* previews);
