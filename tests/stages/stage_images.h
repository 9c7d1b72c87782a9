// Small images in a RawImageContext for the float-plane stage tests, and
// scoped settings of the thread budget and of the thread starter.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/plane_view.h"
#include "core/raw_image_context.h"
#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "prims/prims.h"

namespace stage_test {

class ScopedBudget {
public:
    explicit ScopedBudget(int threads) { SetThreadBudgetOverrideForTesting(threads); }
    ~ScopedBudget() { SetThreadBudgetOverrideForTesting(0); }
};

// New threads after the first `started` fail to start.
class ScopedStartLimit {
public:
    explicit ScopedStartLimit(int started) { SetRunOnThreadsStartLimitForTesting(started); }
    ~ScopedStartLimit() { SetRunOnThreadsStartLimitForTesting(-1); }
};

// An RGB buffer of w x h with a padded row step, owned by the context.
inline void GiveRgb(RawImageContext& c, uint32_t w, uint32_t h) {
    c.mOutputWidth = w;
    c.mOutputHeight = h;
    c.mRgbStep = int32_t(w * 6 + 10);
    primAlignedFree(c.mRgb);
    c.mRgb = static_cast<uint16_t*>(primAlignedMalloc(c.mRgbStep * int32_t(h > 0 ? h : 1)));
    std::memset(c.mRgb, 0, size_t(c.mRgbStep) * (h > 0 ? h : 1));
}

// The six planes, at least one row each.
inline void GivePlanes(RawImageContext& c, uint32_t w, uint32_t h) {
    c.mOutputWidth = w;
    c.mOutputHeight = h;
    for (float** set : {c.mPlanesA, c.mPlanesB})
        for (int i = 0; i < 3; ++i) {
            primFree(set[i]);
            set[i] = primMalloc32fC1(int32_t(w), int32_t(h > 0 ? h : 1), &c.mPlaneStep);
        }
}

inline uint16_t& Rgb(const RawImageContext& c, uint32_t x, uint32_t y, int channel) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(c.mRgb) + size_t(y) * c.mRgbStep)[x * 3 + channel];
}

inline float& At(const RawImageContext& c, float* plane, uint32_t x, uint32_t y) {
    return reinterpret_cast<float*>(reinterpret_cast<char*>(plane) + size_t(y) * c.mPlaneStep)[x];
}

// One plane's pixels, row by row, without the padding.
inline std::vector<float> Pixels(const RawImageContext& c, float* plane) {
    std::vector<float> out;
    for (uint32_t y = 0; y < c.mOutputHeight; ++y)
        for (uint32_t x = 0; x < c.mOutputWidth; ++x) out.push_back(At(c, plane, x, y));
    return out;
}

inline std::vector<uint16_t> RgbSamples(const RawImageContext& c) {
    std::vector<uint16_t> out;
    for (uint32_t y = 0; y < c.mOutputHeight; ++y)
        for (uint32_t x = 0; x < c.mOutputWidth * 3; ++x) out.push_back(Rgb(c, x / 3, y, int(x % 3)));
    return out;
}

// Bits of a float, so that NaNs and signed zeros compare exactly.
inline uint32_t Bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

inline std::vector<uint32_t> PlaneBits(const RawImageContext& c, float* plane) {
    std::vector<uint32_t> out;
    for (float v : Pixels(c, plane)) out.push_back(Bits(v));
    return out;
}

}  // namespace stage_test
