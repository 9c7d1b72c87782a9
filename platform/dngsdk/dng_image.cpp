#include "platform/dngsdk/dng_image.h"

#include <algorithm>
#include <cstring>

dng_tile_buffer::dng_tile_buffer(const dng_image& image, const dng_rect& tile, bool dirty) : fImage(image) {
    image.AcquireTileBuffer(*this, tile, dirty);
}

dng_tile_buffer::~dng_tile_buffer() { fImage.ReleaseTileBuffer(*this); }

dng_image::dng_image(const dng_rect& bounds, uint32 planes, uint32 pixelType)
    : fBounds(bounds), fPlanes(planes), fPixelType(pixelType) {
    if (TagTypeSize(pixelType) == 0) ThrowDngError(kDngErrorGeneral, "Bad pixel type");
    if (planes == 0) ThrowDngError(kDngErrorGeneral, "Image without planes");
}

dng_image::~dng_image() = default;

std::unique_ptr<dng_image> dng_image::Clone() const {
    auto copy = std::make_unique<dng_simple_image>(fBounds, fPlanes, fPixelType, DefaultMemoryAllocator());
    Get(copy->Buffer());
    return copy;
}

void dng_image::SetPixelType(uint32 pixelType) {
    if (TagTypeSize(pixelType) == 0) ThrowDngError(kDngErrorGeneral, "Bad pixel type");
    fPixelType = pixelType;
}

void dng_image::AcquireTileBuffer(dng_tile_buffer&, const dng_rect&, bool) const {
    ThrowDngError(kDngErrorGeneral, "Image without pixels");
}

void dng_image::ReleaseTileBuffer(dng_tile_buffer&) const {}

namespace {

// Tiles of the image's grid that meet `area`, clipped to it.
template <typename F>
void ForEachTile(const dng_image& image, const dng_rect& area, F&& f) {
    const dng_rect a = area & image.Bounds();
    if (a.IsEmpty()) return;
    const dng_rect rep = image.RepeatingTile();
    const int64 th = rep.H() ? rep.H() : image.Height();
    const int64 tw = rep.W() ? rep.W() : image.Width();
    auto floorTo = [](int64 x, int64 origin, int64 step) {
        int64 k = (x - origin) / step;
        if ((x - origin) % step < 0) --k;
        return origin + k * step;
    };
    for (int64 t = floorTo(a.t, rep.t, th); t < a.b; t += th) {
        for (int64 l = floorTo(a.l, rep.l, tw); l < a.r; l += tw) {
            const dng_rect tile(int32(std::max<int64>(t, a.t)), int32(std::max<int64>(l, a.l)),
                                int32(std::min<int64>(t + th, a.b)), int32(std::min<int64>(l + tw, a.r)));
            if (tile.NotEmpty()) f(tile);
        }
    }
}

int32 Clamp(int32 x, int32 lo, int32 hi) { return x < lo ? lo : (x > hi ? hi : x); }

}  // namespace

void dng_image::DoGet(dng_pixel_buffer& buffer) const {
    ForEachTile(*this, buffer.fArea, [&](const dng_rect& tile) {
        dng_const_tile_buffer src(*this, tile);
        buffer.CopyArea(src, tile, buffer.fPlane, buffer.fPlanes);
    });
}

void dng_image::DoPut(const dng_pixel_buffer& buffer) {
    ForEachTile(*this, buffer.fArea, [&](const dng_rect& tile) {
        dng_dirty_tile_buffer dst(*this, tile);
        dst.CopyArea(buffer, tile, buffer.fPlane, buffer.fPlanes);
    });
}

void dng_image::Get(dng_pixel_buffer& buffer, edge_option edgeOption) const {
    if (buffer.fPlane + buffer.fPlanes > fPlanes) ThrowDngError(kDngErrorGeneral, "Planes outside the image");
    const dng_rect a = buffer.fArea;
    if (a.IsEmpty()) return;
    const dng_rect inner = a & fBounds;
    if (edgeOption == edge_zero && inner != a) buffer.SetZero(a, buffer.fPlane, buffer.fPlanes);
    if (edgeOption != edge_repeat || inner == a) {
        if (inner.NotEmpty()) {
            dng_pixel_buffer view = buffer;
            view.fArea = inner;
            view.fData = buffer.DirtyPixel(inner.t, inner.l, buffer.fPlane);
            DoGet(view);
        }
        return;
    }
    if (fBounds.IsEmpty()) ThrowDngError(kDngErrorGeneral, "Edge of an empty image");

    // Image columns [cl, cr) that the buffer's columns clamp to, placed at
    // buffer columns [pl, pr): the same columns when they overlap, else the
    // buffer's column nearest the image.
    const int32 cl = Clamp(a.l, fBounds.l, fBounds.r - 1);
    const int32 cr = Clamp(a.r - 1, fBounds.l, fBounds.r - 1) + 1;
    const int32 pl = Clamp(cl, a.l, a.r - (cr - cl));
    const int32 pr = pl + (cr - cl);
    // Fetches image rows [srcRow, srcRow + rows) into buffer rows from `row` on.
    auto fetchRows = [&](int32 row, int32 srcRow, int32 rows) {
        dng_pixel_buffer view = buffer;
        view.fArea = dng_rect(srcRow, cl, srcRow + rows, cr);
        view.fData = buffer.DirtyPixel(row, pl, buffer.fPlane);
        DoGet(view);
    };
    const int32 it = std::max(a.t, fBounds.t);
    const int32 ib = std::min(a.b, fBounds.b);
    const bool rowsInside = it < ib;
    int32 firstRow, lastRow;  // buffer rows holding the image's edge rows
    if (rowsInside) {
        fetchRows(it, it, ib - it);
        firstRow = it;
        lastRow = ib - 1;
    } else {
        // Wholly above or below the image: its nearest row goes into the
        // buffer's nearest row.
        const bool above = a.b <= fBounds.t;
        firstRow = lastRow = above ? a.b - 1 : a.t;
        fetchRows(firstRow, above ? fBounds.t : fBounds.b - 1, 1);
    }
    const size_t sampleBytes = buffer.fPixelSize;
    for (int32 row = a.t; row < a.b; ++row) {
        if (row >= firstRow && row <= lastRow) continue;
        const int32 src = row < firstRow ? firstRow : lastRow;
        for (uint32 p = buffer.fPlane; p < buffer.fPlane + buffer.fPlanes; ++p)
            for (int32 c = pl; c < pr; ++c)
                std::memcpy(buffer.DirtyPixel(row, c, p), buffer.ConstPixel(src, c, p), sampleBytes);
    }
    // Columns left and right of the fetched ones repeat its edge columns.
    for (int32 row = a.t; row < a.b; ++row)
        for (uint32 p = buffer.fPlane; p < buffer.fPlane + buffer.fPlanes; ++p) {
            for (int32 c = a.l; c < pl; ++c)
                std::memcpy(buffer.DirtyPixel(row, c, p), buffer.ConstPixel(row, pl, p), sampleBytes);
            for (int32 c = pr; c < a.r; ++c)
                std::memcpy(buffer.DirtyPixel(row, c, p), buffer.ConstPixel(row, pr - 1, p), sampleBytes);
        }
}

void dng_image::Put(const dng_pixel_buffer& buffer) {
    if (buffer.fPlane + buffer.fPlanes > fPlanes) ThrowDngError(kDngErrorGeneral, "Planes outside the image");
    const dng_rect inner = buffer.fArea & fBounds;
    if (inner.IsEmpty()) return;
    dng_pixel_buffer view = buffer;
    view.fArea = inner;
    view.fData = const_cast<void*>(buffer.ConstPixel(inner.t, inner.l, buffer.fPlane));
    DoPut(view);
}

dng_simple_image::dng_simple_image(const dng_rect& bounds, uint32 planes, uint32 pixelType,
                                   dng_memory_allocator& allocator)
    : dng_image(bounds, planes, pixelType), fAllocator(allocator) {
    const uint32 bytes = SafeUint32Mult(SafeUint32Mult(bounds.W(), bounds.H(), planes), TagTypeSize(pixelType));
    fMemory = allocator.Allocate(bytes);
    fBuffer = dng_pixel_buffer(bounds, 0, planes, pixelType, pcInterleaved, fMemory->Buffer());
}

std::unique_ptr<dng_image> dng_simple_image::Clone() const {
    auto copy = std::make_unique<dng_simple_image>(fBounds, fPlanes, fPixelType, fAllocator);
    if (fMemory->LogicalSize()) std::memcpy(copy->fMemory->Buffer(), fMemory->Buffer(), fMemory->LogicalSize());
    return copy;
}

void dng_simple_image::SetPixelType(uint32 pixelType) {
    // The memory is sized for the old type; only a type of the same size fits.
    if (TagTypeSize(pixelType) != TagTypeSize(fPixelType)) ThrowDngError(kDngErrorGeneral, "Bad pixel type");
    dng_image::SetPixelType(pixelType);
    fBuffer.fPixelType = pixelType;
}

void dng_simple_image::AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const {
    const dng_rect a = area & fBounds;
    buffer.fArea = a;
    buffer.fPlane = 0;
    buffer.fPlanes = fPlanes;
    buffer.fRowStep = fBuffer.fRowStep;
    buffer.fColStep = fBuffer.fColStep;
    buffer.fPlaneStep = fBuffer.fPlaneStep;
    buffer.fPixelType = fPixelType;
    buffer.fPixelSize = TagTypeSize(fPixelType);
    buffer.fData = a.IsEmpty() ? fBuffer.fData : const_cast<void*>(fBuffer.ConstPixel(a.t, a.l, 0));
    buffer.fDirty = dirty;
}
