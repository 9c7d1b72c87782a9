/*
 * Computes a lens warp the slow, plain way, so that a filter's output can be compared with it
 * sample by sample. ReferenceWarp asks ReferencePosition for the source point of each destination
 * sample, weights a 6 × 6 window around it with ReferenceKernel and writes the result to a second
 * image of the same size, which must not be the source. FillTexture supplies repeatable input, and
 * LargestDifference or SameAs judges the outcome. Image methods are const yet write samples,
 * because the pixels live in the block the image holds.
 */
#include "tests/camera/lens_warp_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/os/thread_budget.h"

RgbImage::RgbImage(uint32_t width, uint32_t height)
    : mWidth(width), mHeight(height), mBlock(std::size_t(width) * height * 6) {}

PlaneView RgbImage::View() const {
    PlaneView v;
    v.mData = samples();
    v.mWidth = mWidth;
    v.mHeight = mHeight;
    // The step is in bytes: three 2-byte samples per pixel, so 64 pixels give 384. The view only
    // points at the samples, so the image must outlive it.
    v.mStep = int32_t(mWidth * 6);
    return v;
}

void RgbImage::Fill(uint16_t value) const { std::fill(samples(), samples() + count(), value); }

// The byte count comes from this image alone, so both images must have the same size.
void RgbImage::CopyFrom(const RgbImage& other) const { std::memcpy(samples(), other.samples(), count() * 2); }

bool RgbImage::SameAs(const RgbImage& other) const {
    return mWidth == other.mWidth && mHeight == other.mHeight &&
           std::memcmp(samples(), other.samples(), count() * 2) == 0;
}

void FillTexture(const RgbImage& image, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-3000, 3000);
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x)
            for (int p = 0; p < 3; ++p) {
                // The terms keep s between 0.05 and 0.95. With ±3000 of noise the codes stay
                // between 276 and 65258, so the texture does not saturate and hide errors at
                // either end.
                const double s = 0.45 + 0.25 * std::sin(0.031 * x + 0.7 * p) * std::cos(0.027 * y) +
                                 0.15 * std::sin(0.9 * (x + 2 * y) + p) + (((x / 7 + y / 5 + p) % 3) == 0 ? 0.1 : 0.0);
                const int v = int(s * 65535.0) + noise(rng);
                image.at(y, x, p) = uint16_t(std::clamp(v, 0, 65535));
            }
}

double ReferenceFarthestCorner(const ReferenceWarpModel& m, uint32_t width, uint32_t height) {
    const double cv = m.centerV * height, ch = m.centerH * width;
    double r = 0.0;
    for (const double v : {0.0, double(height)})
        for (const double h : {0.0, double(width)}) r = std::max(r, std::hypot(v - cv, h - ch));
    return r;
}

namespace {

bool IsRadIdentity(const double k[4]) { return k[0] == 1 && k[1] == 0 && k[2] == 0 && k[3] == 0; }

bool IsTanIdentity(const ReferenceWarpModel& m, int p) {
    return m.fisheye || (m.tangential[p][0] == 0 && m.tangential[p][1] == 0);
}

bool IsRadIdentityPlane(const ReferenceWarpModel& m, int p) { return !m.fisheye && IsRadIdentity(m.radial[p]); }

double Ratio(const ReferenceWarpModel& m, int p, double r2) {
    const double* k = m.radial[p];
    // The fisheye uses three coefficients and ignores k[3]. With (1, 0, 0) and r2 = 1 the angle is
    // π/4 and the ratio 0.785.
    if (m.fisheye) {
        if (r2 < 1e-12) return 1.0;
        const double r = std::sqrt(r2);
        const double theta = std::atan(r);
        return theta * (k[0] + k[1] * theta * theta + k[2] * theta * theta * theta * theta) / r;
    }
    return k[0] + r2 * (k[1] + r2 * (k[2] + r2 * k[3]));
}

}  // namespace

ReferencePoint ReferencePosition(const ReferenceWarpModel& m, int plane, double v, double h, uint32_t width,
                                 uint32_t height) {
    const double cv = m.centerV * height, ch = m.centerH * width;
    double rv = m.normRadiusV, rh = m.normRadiusH;
    // Written as a negated test so that one radius that is zero, negative or NaN replaces both.
    if (!(rv > 0 && rh > 0)) rv = rh = ReferenceFarthestCorner(m, width, height);
    // The formula is chosen from all three planes, not just the requested one: a tangential term
    // in one plane puts every plane on the longer path.
    bool radAll = true, tanAll = true;
    for (int p = 0; p < 3; ++p) {
        radAll = radAll && IsRadIdentityPlane(m, p);
        tanAll = tanAll && IsTanIdentity(m, p);
    }
    const double dv = v - cv, dh = h - ch;
    const double nv = dv * (1.0 / rv), nh = dh * (1.0 / rh);
    const double r2 = nv * nv + nh * nh;
    // Scaling the pixel offset directly avoids a round trip through the radius, whose rounding
    // could spoil the exact position test in ReferenceWarp.
    if (tanAll) {
        const double ratio = Ratio(m, plane, r2);
        return {cv + ratio * dv, ch + ratio * dh};
    }
    const double* t = m.tangential[plane];
    const double tv = t[0] * (r2 + 2 * nv * nv) + t[1] * 2 * nv * nh;
    const double th = t[1] * (r2 + 2 * nh * nh) + t[0] * 2 * nv * nh;
    if (radAll) return {cv + dv + tv * rv, ch + dh + th * rh};
    const double ratio = Ratio(m, plane, r2);
    return {cv + (nv * ratio + tv) * rv, ch + (nh * ratio + th) * rh};
}

double ReferenceKernel(double x) {
    if (x == 0) return 1.0;
    const double a = std::fabs(x);
    const double t = a / 3.0;
    return std::sin(M_PI * a) / (M_PI * a) * std::cyl_bessel_j(1.0, M_PI * t) / t;
}

void ReferenceWarp(const RgbImage& source, const ReferenceWarpModel& m, const RgbImage& out) {
    const uint32_t W = source.width(), H = source.height();
    // One-dimensional weights per phase, each set normalised.
    double w1[32][6];
    for (int f = 0; f < 32; ++f) {
        double sum = 0;
        // Index 2 is the pixel at the floor of the position. Phase 16 gives offsets −2.5 to 2.5,
        // and over all phases the offsets stay within −3 to 3, the reach of the kernel.
        for (int i = 0; i < 6; ++i) sum += w1[f][i] = ReferenceKernel((i - 2) - f / 32.0);
        for (int i = 0; i < 6; ++i) w1[f][i] /= sum;
    }
    auto sample = [&](long long y, long long x, int p) {
        y = std::clamp<long long>(y, 0, H - 1);
        x = std::clamp<long long>(x, 0, W - 1);
        return source.at(uint32_t(y), uint32_t(x), p) / 65535.0;
    };
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            for (int p = 0; p < 3; ++p) {
                if (IsRadIdentityPlane(m, p) && IsTanIdentity(m, p)) {
                    out.at(y, x, p) = source.at(y, x, p);
                    continue;
                }
                const ReferencePoint s = ReferencePosition(m, p, y, x, W, H);
                if (s.v == y && s.h == x) {
                    out.at(y, x, p) = source.at(y, x, p);
                    continue;
                }
                // Floor, not truncation, keeps positions left of the image right: −0.25 gives
                // pixel −1, fraction 0.75, phase 24 and a window that starts at −3.
                const double fv0 = std::floor(s.v), fh0 = std::floor(s.h);
                const int fv = int((s.v - fv0) * 32), fh = int((s.h - fh0) * 32);
                const long long iv = (long long)fv0 - 2, ih = (long long)fh0 - 2;
                double sum = 0;
                for (int i = 0; i < 6; ++i)
                    for (int j = 0; j < 6; ++j) sum += w1[fv][i] * w1[fh][j] * sample(iv + i, ih + j, p);
                // The kernel has negative lobes, so sums near strong edges can leave [0, 1] and
                // would wrap in the 16-bit cast.
                sum = std::clamp(sum, 0.0, 1.0);
                out.at(y, x, p) = uint16_t(sum * 65535.0 + 0.5);
            }
}

int LargestDifference(const RgbImage& a, const RgbImage& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.count(); ++i)
        worst = std::max(worst, std::abs(int(a.samples()[i]) - int(b.samples()[i])));
    return worst;
}

PinnedBudget::PinnedBudget(int threads) { SetThreadBudgetOverrideForTesting(threads); }

// Sets the override to 0, not to its earlier value, so an inner pin would also end the outer one.
PinnedBudget::~PinnedBudget() { SetThreadBudgetOverrideForTesting(0); }
