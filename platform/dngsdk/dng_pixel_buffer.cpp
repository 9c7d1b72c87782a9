#include "platform/dngsdk/dng_pixel_buffer.h"

#include <cmath>
#include <cstring>

#include "prims/warp/prim_warp.h"

uint32 TagTypeSize(uint32 type) {
    static const uint32 kSizes[16] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 2, 8};
    return type < 16 ? kSizes[type] : 0;
}

uint32 ComputeBufferSize(uint32 pixelType, const dng_point& tileSize, uint32 planes) {
    const uint32 size = TagTypeSize(pixelType);
    if (size == 0 || tileSize.v < 0 || tileSize.h < 0) ThrowDngError(kDngErrorGeneral, "Bad pixel buffer size");
    const uint64 rowBytes = (uint64(uint32(tileSize.h)) * size + 63) & ~uint64(63);
    return SafeUint32Mult(SafeUint32Mult(rowBytes, uint32(tileSize.v)), planes);
}

dng_pixel_buffer::dng_pixel_buffer(const dng_rect& area, uint32 plane, uint32 planes, uint32 pixelType,
                                   uint32 planarConfiguration, void* data)
    : fArea(area),
      fPlane(plane),
      fPlanes(planes),
      fPixelType(pixelType),
      fPixelSize(TagTypeSize(pixelType)),
      fData(data) {
    if (fPixelSize == 0) ThrowDngError(kDngErrorGeneral, "Bad pixel type");
    const uint64 w = area.W();
    const uint64 h = area.H();
    uint64 rowStep, colStep, planeStep;
    switch (planarConfiguration) {
        case pcInterleaved:
            colStep = planes;
            rowStep = w * planes;
            planeStep = 1;
            break;
        case pcPlanar:
            colStep = 1;
            rowStep = w;
            planeStep = w * h;
            break;
        case pcRowInterleaved:
            colStep = 1;
            planeStep = w;
            rowStep = w * planes;
            break;
        case pcRowInterleavedAlign16: {
            colStep = 1;
            const uint64 rowBytes = (w * fPixelSize + 15) & ~uint64(15);
            planeStep = rowBytes / fPixelSize;
            rowStep = planeStep * planes;
            break;
        }
        default: ThrowDngError(kDngErrorGeneral, "Bad planar configuration");
    }
    if (rowStep > 0x7FFFFFFF || planeStep > 0x7FFFFFFF)
        ThrowDngError(kDngErrorOverflow, "Arithmetic overflow in SafeUnsignedMult");
    fRowStep = int32(rowStep);
    fColStep = int32(colStep);
    fPlaneStep = int32(planeStep);
}

namespace {

template <typename S, typename D>
struct Convert;

template <typename T>
struct Convert<T, T> {
    static T Do(T x) { return x; }
};
template <>
struct Convert<uint16, real32> {
    static real32 Do(uint16 x) { return real32(x) * (1.0f / 65535.0f); }
};
template <>
struct Convert<uint8, real32> {
    static real32 Do(uint8 x) { return real32(x) * (1.0f / 255.0f); }
};
template <>
struct Convert<real32, uint16> {
    static uint16 Do(real32 x) {
        if (!(x > 0.0f)) return 0;  // NaN too
        if (x >= 1.0f) return 65535;
        return uint16(x * 65535.0f + 0.5f);
    }
};
template <>
struct Convert<real32, uint8> {
    static uint8 Do(real32 x) {
        if (!(x > 0.0f)) return 0;
        if (x >= 1.0f) return 255;
        return uint8(x * 255.0f + 0.5f);
    }
};

template <typename S, typename D>
void CopyPlaneRows(const dng_pixel_buffer& src, dng_pixel_buffer& dst, const dng_rect& area, uint32 srcPlane,
                   uint32 dstPlane) {
    const uint32 w = area.W();
    for (int32 row = area.t; row < area.b; ++row) {
        const S* s = static_cast<const S*>(src.ConstPixel(row, area.l, srcPlane));
        D* d = static_cast<D*>(dst.DirtyPixel(row, area.l, dstPlane));
        const int32 ss = src.fColStep;
        const int32 ds = dst.fColStep;
        if (ss == 1 && ds == 1) {
            for (uint32 i = 0; i < w; ++i) d[i] = Convert<S, D>::Do(s[i]);
        } else {
            for (uint32 i = 0; i < w; ++i) d[int64(i) * ds] = Convert<S, D>::Do(s[int64(i) * ss]);
        }
    }
}

template <typename S, typename D>
void CopyPlanes(const dng_pixel_buffer& src, dng_pixel_buffer& dst, const dng_rect& area, uint32 srcPlane,
                uint32 dstPlane, uint32 planes) {
    for (uint32 p = 0; p < planes; ++p) CopyPlaneRows<S, D>(src, dst, area, srcPlane + p, dstPlane + p);
}

}  // namespace

void dng_pixel_buffer::CopyArea(const dng_pixel_buffer& src, const dng_rect& area, uint32 srcPlane, uint32 dstPlane,
                                uint32 planes) {
    if (area.IsEmpty() || planes == 0) return;
    if (!src.fArea.Contains(area) || !fArea.Contains(area) || srcPlane < src.fPlane ||
        srcPlane + planes > src.fPlane + src.fPlanes || dstPlane < fPlane || dstPlane + planes > fPlane + fPlanes)
        ThrowDngError(kDngErrorGeneral, "CopyArea outside the buffers");
    const uint32 st = src.fPixelType;
    const uint32 dt = fPixelType;
    if (st == dt || (TagTypeSize(st) == TagTypeSize(dt) && st != ttFloat && dt != ttFloat)) {
        // Same sample size: rows whose samples of all planes are contiguous
        // and laid out alike go as one block.
        const uint32 size = fPixelSize;
        const bool block = src.fColStep == int32(planes) && fColStep == int32(planes) &&
                           (planes == 1 || (src.fPlaneStep == 1 && fPlaneStep == 1));
        if (block) {
            const size_t bytes = size_t(area.W()) * planes * size;
            for (int32 row = area.t; row < area.b; ++row)
                std::memcpy(DirtyPixel(row, area.l, dstPlane), src.ConstPixel(row, area.l, srcPlane), bytes);
            return;
        }
        switch (size) {
            case 1: CopyPlanes<uint8, uint8>(src, *this, area, srcPlane, dstPlane, planes); return;
            case 2: CopyPlanes<uint16, uint16>(src, *this, area, srcPlane, dstPlane, planes); return;
            case 4: CopyPlanes<uint32, uint32>(src, *this, area, srcPlane, dstPlane, planes); return;
            case 8: CopyPlanes<uint64, uint64>(src, *this, area, srcPlane, dstPlane, planes); return;
        }
    } else if (st == ttShort && dt == ttFloat) {
        // Interleaved RGB into float planes: the lens steps' tiles.
        if (planes == 3 && src.fColStep == 3 && src.fPlaneStep == 1 && fColStep == 1) {
            const int32 w = int32(area.W());
            for (int32 row = area.t; row < area.b; ++row)
                primUnpack16uC3To32fP3(src.ConstPixel_uint16(row, area.l, srcPlane),
                                       DirtyPixel_real32(row, area.l, dstPlane), fPlaneStep, w);
            return;
        }
        CopyPlanes<uint16, real32>(src, *this, area, srcPlane, dstPlane, planes);
        return;
    } else if (st == ttByte && dt == ttFloat) {
        CopyPlanes<uint8, real32>(src, *this, area, srcPlane, dstPlane, planes);
        return;
    } else if (st == ttFloat && dt == ttShort) {
        if (planes == 3 && src.fColStep == 1 && fColStep == 3 && fPlaneStep == 1) {
            const int32 w = int32(area.W());
            for (int32 row = area.t; row < area.b; ++row)
                primPack32fP3To16uC3(src.ConstPixel_real32(row, area.l, srcPlane), src.fPlaneStep,
                                     DirtyPixel_uint16(row, area.l, dstPlane), w);
            return;
        }
        CopyPlanes<real32, uint16>(src, *this, area, srcPlane, dstPlane, planes);
        return;
    } else if (st == ttFloat && dt == ttByte) {
        CopyPlanes<real32, uint8>(src, *this, area, srcPlane, dstPlane, planes);
        return;
    }
    ThrowDngError(kDngErrorGeneral, "Unsupported pixel type conversion");
}

void dng_pixel_buffer::SetZero(const dng_rect& area, uint32 plane, uint32 planes) {
    const dng_rect a = area & fArea;
    if (a.IsEmpty()) return;
    const uint32 w = a.W();
    for (uint32 p = plane; p < plane + planes && p < fPlane + fPlanes; ++p) {
        if (p < fPlane) continue;
        for (int32 row = a.t; row < a.b; ++row) {
            uint8* d = DirtyPixel_uint8(row, a.l, p);
            if (fColStep == 1) {
                std::memset(d, 0, size_t(w) * fPixelSize);
            } else {
                for (uint32 i = 0; i < w; ++i) std::memset(d + int64(i) * fColStep * fPixelSize, 0, fPixelSize);
            }
        }
    }
}
