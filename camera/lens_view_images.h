// The two images of a lens step: DNG images over the engine's source and
// destination views of interleaved 16-bit RGB, rows packed.
#pragma once

#include "camera/dng_buffer_image.h"
#include "core/plane_view.h"

class LensViewImages {
public:
    // Both views must hold data, have one size (the low 32 bits of their
    // width and height; a negative side throws 100000 "Overflow in dng_rect
    // constructor") and rows of at least 6 × width bytes; otherwise 100000.
    LensViewImages(const PlaneView* source, const PlaneView* destination);

    const dng_image& Source() const { return fSource; }
    dng_image& Destination() { return fDestination; }

private:
    kv_dng_buffer_image fSource;
    kv_dng_buffer_image fDestination;
};
