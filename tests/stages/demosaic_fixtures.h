// Mosaics for the demosaic tests, and image contexts that hold them.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/raw_image_context.h"
#include "platform/os/thread_budget.h"
#include "prims/core/prim_core.h"
#include "stages/demosaic.h"
#include "stages/demosaic_testing.h"
#include "tests/stages/demosaic_model.h"

inline constexpr uint32_t kBayerWords[4] = {kCfaPatternRggb, kCfaPatternBggr, kCfaPatternGrbg, kCfaPatternGbrg};

inline std::string WordName(uint32_t word) {
    switch (word) {
        case kCfaPatternRggb: return "RGGB";
        case kCfaPatternBggr: return "BGGR";
        case kCfaPatternGrbg: return "GRBG";
        case kCfaPatternGbrg: return "GBRG";
        default: return "other";
    }
}

// A raw image with the inner area `margin` pixels in on every side (top and
// left may differ), filled with patches of noise, flat colour, steps, ramps,
// black and values above white, so that every branch of every pass is taken.
inline ModelMosaic RandomMosaic(uint32_t seed, int32_t innerWidth, int32_t innerHeight, uint32_t word, uint16_t white,
                                int32_t top = 2, int32_t left = 2, int32_t bottom = 2, int32_t right = 2) {
    ModelMosaic m;
    m.rawWidth = left + innerWidth + right;
    m.rawHeight = top + innerHeight + bottom;
    m.top = top;
    m.left = left;
    m.innerWidth = innerWidth;
    m.innerHeight = innerHeight;
    m.word = word;
    m.white = white;
    m.raw.assign(static_cast<size_t>(m.rawWidth) * m.rawHeight, 0);
    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int top16 = std::min<int>(65535, white + white / 8 + 1);
    for (int by = 0; by < m.rawHeight;) {
        const int h = uniform(3, 19);
        for (int bx = 0; bx < m.rawWidth;) {
            const int w = uniform(3, 23);
            const int kind = uniform(0, 6);
            const int a = uniform(0, white), b = uniform(0, white);
            for (int y = by; y < std::min(by + h, m.rawHeight); ++y)
                for (int x = bx; x < std::min(bx + w, m.rawWidth); ++x) {
                    int v = 0;
                    switch (kind) {
                        case 0: v = uniform(0, white); break;                           // noise
                        case 1: v = a; break;                                           // flat
                        case 2: v = x - bx < w / 2 ? a : b; break;                      // vertical step
                        case 3: v = y - by < h / 2 ? a : b; break;                      // horizontal step
                        case 4: v = std::min<int>(white, a / 8 + 37 * (x + y)); break;  // ramp
                        case 5: v = ModelColor(word, y, x) == 1 ? a : 0; break;         // dark sites
                        default: v = uniform(white, top16); break;                      // above white
                    }
                    m.raw[static_cast<size_t>(y) * m.rawWidth + x] = static_cast<uint16_t>(v);
                }
            bx += w;
        }
        by += h;
    }
    return m;
}

// A context holding a copy of the mosaic in its CFA buffer, cropped to the
// inner area.
inline void FillContext(RawImageContext& c, const ModelMosaic& m) {
    const int64_t bytes = int64_t{2} * m.rawWidth * m.rawHeight;
    c.mCfa = static_cast<uint16_t*>(primAlignedMalloc(static_cast<int32_t>(bytes)));
    std::memcpy(c.mCfa, m.raw.data(), static_cast<size_t>(bytes));
    c.mCfaStep = 2 * m.rawWidth;
    c.mSensorWidth = static_cast<uint32_t>(m.rawWidth);
    c.mSensorHeight = static_cast<uint32_t>(m.rawHeight);
    c.mCropTop = static_cast<uint32_t>(m.top);
    c.mCropLeft = static_cast<uint32_t>(m.left);
    c.mCropBottom = static_cast<uint32_t>(m.top + m.innerHeight);
    c.mCropRight = static_cast<uint32_t>(m.left + m.innerWidth);
    c.mCfaPattern = m.word;
    for (uint16_t& w : c.mWhiteLevels) w = m.white;
}

inline std::vector<uint16_t> RgbOf(const RawImageContext& c) {
    const size_t n = static_cast<size_t>(c.mOutputWidth) * c.mOutputHeight * 3;
    return c.mRgb ? std::vector<uint16_t>(c.mRgb, c.mRgb + n) : std::vector<uint16_t>{};
}

// Pins the thread budget and puts every seam back afterwards.
class ScopedDemosaicSetup {
public:
    explicit ScopedDemosaicSetup(int budget, const DemosaicDriverSeam* seam = nullptr) {
        SetThreadBudgetOverrideForTesting(budget);
        SetDemosaicDriverSeamForTesting(seam);
    }
    ~ScopedDemosaicSetup() {
        SetThreadBudgetOverrideForTesting(0);
        SetDemosaicDriverSeamForTesting(nullptr);
        SetDemosaicAllocationFailureForTesting(-1);
    }
    ScopedDemosaicSetup(const ScopedDemosaicSetup&) = delete;
    ScopedDemosaicSetup& operator=(const ScopedDemosaicSetup&) = delete;
};

// The first differing sample, as text, or empty when equal.
inline std::string FirstDifference(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want,
                                   int32_t innerWidth) {
    if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) {
            const size_t pixel = i / 3;
            return "row " + std::to_string(pixel / innerWidth) + " column " + std::to_string(pixel % innerWidth) +
                   " channel " + std::to_string(i % 3) + ": " + std::to_string(got[i]) + " against " +
                   std::to_string(want[i]);
        }
    return "";
}
