#include "camera/dng_buffer_image.h"

#include <algorithm>

namespace {

int32 CheckedStep(int64 step) {
    if (step < 0 || step > 0x7FFFFFFF) ThrowDngError(kDngErrorOverflow, "Arithmetic overflow in SafeUnsignedMult");
    return int32(step);
}

}  // namespace

kv_dng_buffer_image::kv_dng_buffer_image(const dng_rect& bounds, uint32 planes, uint32 pixelType, void* data,
                                         int32 rowStep, bool planar)
    : dng_image(bounds, planes, pixelType) {
    const int64 width = bounds.W();
    const int64 height = bounds.H();
    fBuffer.fArea = bounds;
    fBuffer.fPlane = 0;
    fBuffer.fPlanes = planes;
    fBuffer.fPixelType = pixelType;
    fBuffer.fPixelSize = TagTypeSize(pixelType);
    fBuffer.fData = data;
    fBuffer.fDirty = true;
    if (rowStep != 0) {
        fBuffer.fRowStep = rowStep;
        if (planar) {
            fBuffer.fColStep = 1;
            fBuffer.fPlaneStep = CheckedStep(int64(rowStep) * height);
        } else {
            fBuffer.fColStep = int32(planes);
            fBuffer.fPlaneStep = 1;
        }
    } else if (planar) {
        fBuffer.fRowStep = CheckedStep(width);
        fBuffer.fColStep = 1;
        fBuffer.fPlaneStep = CheckedStep(width * height);
    } else {
        fBuffer.fRowStep = CheckedStep(int64(planes) * width);
        fBuffer.fColStep = int32(planes);
        fBuffer.fPlaneStep = 1;
    }
}

std::unique_ptr<dng_image> kv_dng_buffer_image::Clone() const { return dng_image::Clone(); }

void kv_dng_buffer_image::SetPixelType(uint32 pixelType) {
    dng_image::SetPixelType(pixelType);
    fBuffer.fPixelType = pixelType;
    fBuffer.fPixelSize = TagTypeSize(pixelType);
}

void kv_dng_buffer_image::AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const {
    const dng_rect a(std::max(area.t, fBounds.t), std::max(area.l, fBounds.l), std::min(area.b, fBounds.b),
                     std::min(area.r, fBounds.r));
    buffer.fArea = a;
    buffer.fPlane = 0;
    buffer.fPlanes = fPlanes;
    buffer.fRowStep = fBuffer.fRowStep;
    buffer.fColStep = fBuffer.fColStep;
    buffer.fPlaneStep = fBuffer.fPlaneStep;
    buffer.fPixelType = fBuffer.fPixelType;
    buffer.fPixelSize = fBuffer.fPixelSize;
    const int64 offset = (int64(a.t) - fBounds.t) * fBuffer.fRowStep + (int64(a.l) - fBounds.l) * fBuffer.fColStep;
    buffer.fData = static_cast<uint8*>(fBuffer.fData) + offset * int64(fBuffer.fPixelSize);
    buffer.fDirty = dirty;
}
