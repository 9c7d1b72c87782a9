// The base image writer: the metadata clean-up before a DNG is written, and
// the encoding of an image into the tiles or strip of its directory.
#pragma once

#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_ifd.h"
#include "platform/dngsdk/dng_image.h"
#include "platform/dngsdk/dng_stream.h"

class dng_jpeg_preview;
class dng_metadata;

class dng_image_writer {
public:
    dng_image_writer() = default;
    dng_image_writer(const dng_image_writer&) = delete;
    dng_image_writer& operator=(const dng_image_writer&) = delete;
    virtual ~dng_image_writer();

    // On the writer's copy of the metadata: dc:format becomes dstMIMEType and,
    // when a software name is given, xmp:CreatorTool that name; then the EXIF
    // is taken afresh from the XMP (none from an empty XMP). The whole
    // metadata is always cleaned, whatever metadataSubset says.
    virtual void CleanUpMetadata(dng_host& host, dng_metadata& metadata, uint32 metadataSubset, const char* dstMIMEType,
                                 const char* software = nullptr);

    // Encodes `image` into the directory's tiles (or its strip) at the
    // stream's position, in tile order, and fills the offsets and byte counts
    // of basicTagSet. The tiles run as the area task "dng_write_tiles_task"
    // through host.PerformAreaTask; every tile is encoded at full size, edge
    // tiles repeating the image's last column and row. fakeChannels
    // neighbouring pixels form one lossless-JPEG pixel.
    virtual void WriteImage(dng_host& host, const dng_ifd& ifd, dng_basic_tag_set& basicTagSet, dng_stream& stream,
                            const dng_image& image, uint32 fakeChannels = 1);

    // Encodes an 8-bit image of one or three planes as a baseline JPEG into
    // the preview, at quality 0..12 (clamped; libjpeg quality 50 + 4 × q,
    // every component at full resolution), and sets the preview's size and
    // photometric values (YCbCr, 1 × 1, co-sited for three planes).
    void EncodeJPEGPreview(dng_host& host, const dng_image& image, dng_jpeg_preview& preview, int32 quality);
};
