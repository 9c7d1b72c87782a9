// The two previews a DNG of ours carries: an uncompressed 8-bit image (the
// thumbnail) and a baseline JPEG.
#pragma once

#include <memory>

#include "platform/dngsdk/dng_image.h"
#include "platform/dngsdk/dng_memory.h"
#include "platform/dngsdk/dng_preview.h"

// An 8-bit image stored uncompressed in one strip: RGB, or BlackIsZero for one
// plane.
class dng_image_preview : public dng_preview {
public:
    std::unique_ptr<preview_tag_set> AddTagSet(dng_tiff_directory& directory) const override;
    void WriteData(dng_host& host, dng_image_writer& writer, preview_tag_set& tagSet,
                   dng_stream& stream) const override;

    std::unique_ptr<dng_image> fImage;
};

// A baseline JPEG stored as one strip (Compression 7).
class dng_jpeg_preview : public dng_preview {
public:
    std::unique_ptr<preview_tag_set> AddTagSet(dng_tiff_directory& directory) const override;
    void WriteData(dng_host& host, dng_image_writer& writer, preview_tag_set& tagSet,
                   dng_stream& stream) const override;

    dng_point fPreviewSize;                 // rows, columns
    uint16 fPhotometricInterpretation = 6;  // YCbCr; 1 (BlackIsZero) for one component
    dng_point fYCbCrSubSampling{1, 1};      // vertical, horizontal
    uint16 fYCbCrPositioning = 2;           // co-sited
    std::unique_ptr<dng_memory_block> fCompressedData;
};

// NewSubFileType of a preview's directory: 1 for a primary preview, 0x10001
// for an alternative one.
uint32 PreviewSubFileType(const dng_preview_info& info);
