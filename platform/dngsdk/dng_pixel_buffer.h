// A description of pixels in memory: area, planes, steps in samples, type.
#pragma once

#include "platform/dngsdk/dng_types.h"

// TIFF data types.
enum : uint32 {
    ttByte = 1,
    ttAscii = 2,
    ttShort = 3,
    ttLong = 4,
    ttRational = 5,
    ttSByte = 6,
    ttUndefined = 7,
    ttSShort = 8,
    ttSLong = 9,
    ttSRational = 10,
    ttFloat = 11,
    ttDouble = 12,
    ttIFD = 13,
    ttUnicode = 14,
    ttComplex = 15,
};

// Bytes per value of a TIFF type: 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 2, 8
// for types 1 to 15, 0 for any other.
uint32 TagTypeSize(uint32 type);

// Planar configurations of a pixel buffer.
enum : uint32 {
    pcInterleaved = 0,     // samples of a pixel together
    pcPlanar = 1,          // one whole plane after the other
    pcRowInterleaved = 2,  // per row, one plane after the other
    // Row-interleaved with each plane's row starting on 16 bytes.
    pcRowInterleavedAlign16 = 100001,
};

// Bytes a buffer of tileSize pixels and `planes` planes of `pixelType` needs
// in any planar configuration: every row of every plane padded to 64 bytes.
// Throws 100016 when it does not fit 32 bits.
uint32 ComputeBufferSize(uint32 pixelType, const dng_point& tileSize, uint32 planes);

class dng_pixel_buffer {
public:
    dng_pixel_buffer() = default;
    // Steps from the planar configuration; data must hold ComputeBufferSize bytes.
    dng_pixel_buffer(const dng_rect& area, uint32 plane, uint32 planes, uint32 pixelType, uint32 planarConfiguration,
                     void* data);

    // Addresses of the sample of (row, col) in image plane `plane`, which
    // counts from the image's plane 0, not from fPlane.
    const void* ConstPixel(int32 row, int32 col, uint32 plane = 0) const {
        return static_cast<const uint8*>(fData) + Offset(row, col, plane) * int64(fPixelSize);
    }
    void* DirtyPixel(int32 row, int32 col, uint32 plane = 0) {
        return static_cast<uint8*>(fData) + Offset(row, col, plane) * int64(fPixelSize);
    }
    const uint8* ConstPixel_uint8(int32 row, int32 col, uint32 plane = 0) const {
        return static_cast<const uint8*>(ConstPixel(row, col, plane));
    }
    uint8* DirtyPixel_uint8(int32 row, int32 col, uint32 plane = 0) {
        return static_cast<uint8*>(DirtyPixel(row, col, plane));
    }
    const uint16* ConstPixel_uint16(int32 row, int32 col, uint32 plane = 0) const {
        return static_cast<const uint16*>(ConstPixel(row, col, plane));
    }
    uint16* DirtyPixel_uint16(int32 row, int32 col, uint32 plane = 0) {
        return static_cast<uint16*>(DirtyPixel(row, col, plane));
    }
    const uint32* ConstPixel_uint32(int32 row, int32 col, uint32 plane = 0) const {
        return static_cast<const uint32*>(ConstPixel(row, col, plane));
    }
    const real32* ConstPixel_real32(int32 row, int32 col, uint32 plane = 0) const {
        return static_cast<const real32*>(ConstPixel(row, col, plane));
    }
    real32* DirtyPixel_real32(int32 row, int32 col, uint32 plane = 0) {
        return static_cast<real32*>(DirtyPixel(row, col, plane));
    }

    // Copies `area` of planes srcPlane.. of src into dstPlane.. of this
    // buffer. Same types copy as they are; 8 and 16-bit samples become floats
    // as v / 255 and v / 65535 and come back as the nearest integer of the
    // clamped value (NaN gives 0). Other type pairs throw 100000.
    void CopyArea(const dng_pixel_buffer& src, const dng_rect& area, uint32 srcPlane, uint32 dstPlane, uint32 planes);
    void CopyArea(const dng_pixel_buffer& src, const dng_rect& area, uint32 plane, uint32 planes) {
        CopyArea(src, area, plane, plane, planes);
    }
    // Every sample of `area` and the planes to zero.
    void SetZero(const dng_rect& area, uint32 plane, uint32 planes);

    dng_rect fArea;
    uint32 fPlane = 0;
    uint32 fPlanes = 1;
    int32 fRowStep = 0;
    int32 fColStep = 0;
    int32 fPlaneStep = 0;
    uint32 fPixelType = ttUndefined;
    uint32 fPixelSize = 0;
    void* fData = nullptr;
    bool fDirty = true;

private:
    int64 Offset(int32 row, int32 col, uint32 plane) const {
        return (int64(row) - fArea.t) * fRowStep + (int64(col) - fArea.l) * fColStep +
               (int64(plane) - int64(fPlane)) * fPlaneStep;
    }
};
