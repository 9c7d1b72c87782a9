// The lens tests' tiny models: a plain double-precision warp over a whole
// image, the kernel from the standard library's Bessel function, RGB images
// in fenced memory, and a pinned thread budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "core/plane_view.h"
#include "tests/support/fenced_block.h"

// Interleaved 16-bit RGB with packed rows, in fenced memory.
class RgbImage {
public:
    RgbImage(uint32_t width, uint32_t height);
    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    uint16_t* samples() const { return static_cast<uint16_t*>(mBlock.data()); }
    std::size_t count() const { return std::size_t(mWidth) * mHeight * 3; }
    uint16_t& at(uint32_t y, uint32_t x, int plane) const {
        return samples()[(std::size_t(y) * mWidth + x) * 3 + plane];
    }
    PlaneView View() const;
    void Fill(uint16_t value) const;
    void CopyFrom(const RgbImage& other) const;
    bool SameAs(const RgbImage& other) const;

private:
    uint32_t mWidth, mHeight;
    FencedBlock mBlock;
};

// A texture with detail at every scale, different in each plane.
void FillTexture(const RgbImage& image, uint32_t seed);

// One warp as the filter applies it, in the filter's own terms.
struct ReferenceWarpModel {
    bool fisheye = false;
    double radial[3][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
    double tangential[3][2] = {};
    double centerV = 0.5, centerH = 0.5;          // fractions of height and width
    double normRadiusV = 0.0, normRadiusH = 0.0;  // pixels; 0: farthest corner
};

struct ReferencePoint {
    double v, h;
};

// Distance from the optical centre to the farthest image corner.
double ReferenceFarthestCorner(const ReferenceWarpModel& m, uint32_t width, uint32_t height);

// The source position of destination pixel (v, h) of a plane.
ReferencePoint ReferencePosition(const ReferenceWarpModel& m, int plane, double v, double h, uint32_t width,
                                 uint32_t height);

// sinc(x)·J1(π|x|/3)/(|x|/3), with J1 from std::cyl_bessel_j; 1 at 0.
double ReferenceKernel(double x);

// Every destination pixel of every plane from the source at its position:
// a pixel whose warp is the identity plane or whose position is its own is
// copied; otherwise the 6 × 6 window from floor(position) − 2 at 1/32-pixel
// phase, edge pixels repeated outside the image, weights and sums in double
// precision, the result clamped to [0, 1] and rounded to 16 bits.
void ReferenceWarp(const RgbImage& source, const ReferenceWarpModel& m, const RgbImage& out);

// The largest difference between two images, in codes.
int LargestDifference(const RgbImage& a, const RgbImage& b);

// Pins the thread budget for a scope.
class PinnedBudget {
public:
    explicit PinnedBudget(int threads);
    ~PinnedBudget();
};
