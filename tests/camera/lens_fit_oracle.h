// Independent statements of what the fits and the scale step must produce,
// shared by the lens tests.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

// The scale step's target in closed form: the largest k0 for which the corner
// and both edge midpoints of a W×H image take their source from no farther
// out than themselves, limited to [0.001, 2].
inline double ScaleBound(const double k[4], std::uint32_t width, std::uint32_t height) {
    const double w = width, h = height;
    const double diag = std::sqrt(w * w + h * h);
    double bound = 2.0;
    for (double r : {1.0, w / diag, h / diag}) {
        if (r == 0.0) continue;
        const double r2 = r * r;
        bound = std::min(bound, 1.0 - ((k[1] * r2 + k[2] * r2 * r2) + k[3] * r2 * r2 * r2));
    }
    return std::clamp(bound, 0.001, 2.0);
}

inline double ScaleTolerance(std::uint32_t width, std::uint32_t height) {
    return 1.0 / std::sqrt(double(width) * width + double(height) * height);
}

// Source radius of a warp plane at r.
inline double WarpAt(const double k[4], double r) {
    const double r2 = r * r;
    return r * (k[0] + r2 * (k[1] + r2 * (k[2] + r2 * k[3])));
}

// D·m for an even magnification m(r) = m0 + m1·r² + …, truncated to the warp
// basis, or D + shift when shift is set.
inline std::array<double, 4> CombinePlane(const double d[4], const std::array<double, 4>& rel, bool shift) {
    std::array<double, 4> out{};
    for (int i = 0; i < 4; ++i) {
        if (shift) {
            out[i] = d[i] + rel[i];
            continue;
        }
        for (int j = 0; j <= i; ++j) out[i] += d[j] * rel[i - j];
    }
    return out;
}
