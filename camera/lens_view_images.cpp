#include "camera/lens_view_images.h"

namespace {

dng_rect ViewBounds(const PlaneView* view) {
    if (!view || !view->mData) ThrowDngError(kDngErrorGeneral, "No image");
    const int32 width = int32(uint32(view->mWidth));
    const int32 height = int32(uint32(view->mHeight));
    const dng_rect bounds{int64(height), int64(width)};
    // The images read packed rows; a shorter row step would reach past the view.
    if (int64(view->mStep) < 6 * int64(width)) ThrowDngError(kDngErrorGeneral, "Row step too small");
    return bounds;
}

dng_rect SameBounds(const dng_rect& a, const dng_rect& b) {
    if (a != b) ThrowDngError(kDngErrorGeneral, "Images of different sizes");
    return a;
}

}  // namespace

LensViewImages::LensViewImages(const PlaneView* source, const PlaneView* destination)
    : fSource(SameBounds(ViewBounds(source), ViewBounds(destination)), 3, ttShort, source->mData, 0, false),
      fDestination(ViewBounds(destination), 3, ttShort, destination->mData, 0, false) {}
