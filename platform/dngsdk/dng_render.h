// Rendering a negative's stage-3 image into an output-referred 8-bit image:
// downscaled first (area average in linear light), then white balance,
// camera to XYZ D50 through the profile, baseline exposure, the profile's
// tone curve where it has one, XYZ to the final space, clipping and the
// space's transfer curve.
#pragma once

#include <memory>

#include "platform/dngsdk/dng_image.h"
#include "platform/dngsdk/dng_matrix.h"
#include "platform/dngsdk/dng_preview.h"

class dng_camera_profile;
class dng_host;
class dng_negative;

// An output colour space: its planes, its matrix from XYZ D50 (planes × 3)
// and its transfer curve.
class dng_color_space {
public:
    virtual ~dng_color_space() = default;
    uint32 Planes() const { return fFromPCS.Rows(); }
    const dng_matrix& MatrixFromPCS() const { return fFromPCS; }
    // Linear 0..1 to encoded 0..1.
    virtual real64 Encode(real64 linear) const = 0;
    virtual PreviewColorSpaceEnum PreviewColorSpace() const = 0;

protected:
    dng_matrix fFromPCS;
};

class dng_space_sRGB : public dng_color_space {
public:
    static const dng_space_sRGB& Get();
    real64 Encode(real64 linear) const override;
    PreviewColorSpaceEnum PreviewColorSpace() const override { return previewColorSpace_sRGB; }

private:
    dng_space_sRGB();
};

// One plane: the luminance Y of XYZ D50 with a pure 2.2 gamma.
class dng_space_GrayGamma22 : public dng_color_space {
public:
    static const dng_space_GrayGamma22& Get();
    real64 Encode(real64 linear) const override;
    PreviewColorSpaceEnum PreviewColorSpace() const override { return previewColorSpace_GrayGamma22; }

private:
    dng_space_GrayGamma22();
};

class dng_render {
public:
    // The negative's stage-3 image must be built before Render.
    dng_render(dng_host& host, const dng_negative& negative);
    dng_render(const dng_render&) = delete;
    dng_render& operator=(const dng_render&) = delete;
    ~dng_render() = default;

    // sRGB by default.
    void SetFinalSpace(const dng_color_space& space) { fFinalSpace = &space; }
    // ttByte; other types throw 100000 at Render.
    void SetFinalPixelType(uint32 pixelType) { fFinalPixelType = pixelType; }
    // The longest side of the result; 0 renders at the default crop's size.
    // A smaller image is never enlarged.
    void SetMaximumSize(uint32 size) { fMaximumSize = size; }

    // A new image of the default crop (bounds from 0, 0), the final space's
    // planes, 8 bits per sample, owned by the caller. Runs as area tasks on
    // the host; the result does not depend on the thread count.
    std::unique_ptr<dng_image> Render();

    // The size Render gives a source of `size` (rows, columns).
    static dng_point FinalSize(const dng_point& size, uint32 maximumSize);
    // The matrix from camera values (0..1) to XYZ D50 for a three-channel
    // negative and its profile.
    static dng_matrix CameraToPCS(const dng_negative& negative, const dng_camera_profile& profile);

private:
    dng_host& fHost;
    const dng_negative& fNegative;
    const dng_color_space* fFinalSpace;
    uint32 fFinalPixelType = ttByte;
    uint32 fMaximumSize = 0;
};
