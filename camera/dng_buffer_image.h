// A DNG image over a pixel buffer the engine owns: no copy, never freed; its
// tiles point straight into the caller's memory.
#pragma once

#include "platform/dngsdk/dng_image.h"

class kv_dng_buffer_image : public dng_image {
public:
    // rowStep in samples; 0 means packed rows. Interleaved: column step =
    // planes, plane step 1; planar: column step 1, plane step = row step ×
    // height. Widths and heights that overflow throw 100000 with the
    // rectangle's overflow message.
    kv_dng_buffer_image(const dng_rect& bounds, uint32 planes, uint32 pixelType, void* data, int32 rowStep,
                        bool planar);

    // A simple image on the default allocator with a copy of every plane.
    std::unique_ptr<dng_image> Clone() const override;
    void SetPixelType(uint32 pixelType) override;
    // The area clipped to the image, pointing into the caller's buffer.
    void AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const override;

    const dng_pixel_buffer& Buffer() const { return fBuffer; }

private:
    dng_pixel_buffer fBuffer;
};
