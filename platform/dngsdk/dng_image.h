// Images: bounds, planes and a pixel type, read and written through tile
// buffers that point into the image's own memory.
#pragma once

#include <memory>

#include "platform/dngsdk/dng_memory.h"
#include "platform/dngsdk/dng_pixel_buffer.h"

class dng_image;

// A pixel buffer over one tile of an image, acquired for as long as it lives.
class dng_tile_buffer : public dng_pixel_buffer {
public:
    dng_tile_buffer(const dng_tile_buffer&) = delete;
    dng_tile_buffer& operator=(const dng_tile_buffer&) = delete;
    ~dng_tile_buffer();

protected:
    dng_tile_buffer(const dng_image& image, const dng_rect& tile, bool dirty);

private:
    const dng_image& fImage;
};

class dng_const_tile_buffer : public dng_tile_buffer {
public:
    dng_const_tile_buffer(const dng_image& image, const dng_rect& tile) : dng_tile_buffer(image, tile, false) {}
};

class dng_dirty_tile_buffer : public dng_tile_buffer {
public:
    dng_dirty_tile_buffer(dng_image& image, const dng_rect& tile) : dng_tile_buffer(image, tile, true) {}
};

class dng_image {
public:
    // How Get fills the part of a buffer outside the image.
    enum edge_option {
        edge_none,    // left as it is
        edge_zero,    // zeros
        edge_repeat,  // the nearest edge pixel
    };

    // A pixel type of size 0 throws 100000.
    dng_image(const dng_rect& bounds, uint32 planes, uint32 pixelType);
    dng_image(const dng_image&) = delete;
    dng_image& operator=(const dng_image&) = delete;
    virtual ~dng_image();

    // A deep copy the caller owns.
    virtual std::unique_ptr<dng_image> Clone() const;

    const dng_rect& Bounds() const { return fBounds; }
    dng_point Size() const { return fBounds.Size(); }
    uint32 Width() const { return fBounds.W(); }
    uint32 Height() const { return fBounds.H(); }
    uint32 Planes() const { return fPlanes; }
    uint32 PixelType() const { return fPixelType; }
    uint32 PixelSize() const { return TagTypeSize(fPixelType); }

    // Refuses a type of size 0 (100000).
    virtual void SetPixelType(uint32 pixelType);

    // The grid tiles of the image are cut on; the bounds for an image in one piece.
    virtual dng_rect RepeatingTile() const { return fBounds; }

    // Points `buffer` at `area` (which lies inside one tile) of the image's memory.
    virtual void AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const;
    virtual void ReleaseTileBuffer(dng_tile_buffer& buffer) const;

    // Copies the image into buffer's area and planes (with conversion as
    // dng_pixel_buffer::CopyArea does); the part outside the image as edgeOption says.
    void Get(dng_pixel_buffer& buffer, edge_option edgeOption = edge_none) const;
    // Copies buffer's area, clipped to the image, into the image.
    void Put(const dng_pixel_buffer& buffer);

protected:
    // The area of buffer inside the image, tile by tile.
    virtual void DoGet(dng_pixel_buffer& buffer) const;
    virtual void DoPut(const dng_pixel_buffer& buffer);

    dng_rect fBounds;
    uint32 fPlanes;
    uint32 fPixelType;
};

// An image that owns its pixels: interleaved, rows packed, from the allocator.
class dng_simple_image : public dng_image {
public:
    dng_simple_image(const dng_rect& bounds, uint32 planes, uint32 pixelType, dng_memory_allocator& allocator);

    std::unique_ptr<dng_image> Clone() const override;
    void SetPixelType(uint32 pixelType) override;
    void AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const override;

    // The whole image as one buffer.
    const dng_pixel_buffer& Buffer() const { return fBuffer; }
    dng_pixel_buffer& Buffer() { return fBuffer; }

private:
    dng_memory_allocator& fAllocator;
    std::unique_ptr<dng_memory_block> fMemory;
    dng_pixel_buffer fBuffer;
};
