#include "stages/wiener_denoise.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "prims/prims.h"

namespace {

float* PixelOf(const PlaneView& view, int64_t x, int64_t y) {
    return reinterpret_cast<float*>(static_cast<char*>(view.mData) + y * int64_t(view.mStep)) + x;
}

// A region of a plane less `inset` pixels on every side; an empty or
// negative side when the plane is too small.
PrimSize Inner(const PlaneView& view, int64_t inset) {
    auto side = [&](uint64_t n) {
        return int32_t(
            std::clamp<int64_t>(int64_t(std::min<uint64_t>(n, INT32_MAX)) - 2 * inset, INT32_MIN / 2, INT32_MAX));
    };
    return {side(view.mWidth), side(view.mHeight)};
}

// Wiener work buffers, freed on every way out.
struct WorkBuffers {
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    WorkBuffers() = default;
    WorkBuffers(const WorkBuffers&) = delete;
    WorkBuffers& operator=(const WorkBuffers&) = delete;
    ~WorkBuffers() {
        primVecFree(first);
        primVecFree(second);
    }
};

}  // namespace

StatusCode WienerDenoiseBlend(const PlaneView& source, const PlaneView& scratch1, const PlaneView& scratch2,
                              float noise, float weight, float noiseFactor) {
    const PrimSize region = Inner(source, 2);
    const PrimSize mask{2, 2};
    int32_t size = 0;
    PrimStatus st = primWienerGetBufferSize(region, mask, 1, &size);
    if (st != 0) return st;
    WorkBuffers buffers;
    if (size > 0) {
        buffers.first = primVecMalloc8u(size);
        buffers.second = primVecMalloc8u(size);
        if (!buffers.first || !buffers.second) return kStatusOutOfMemory;
    }

    const float* src = PixelOf(source, 2, 2);
    float* s1 = PixelOf(scratch1, 2, 2);
    float* s2 = PixelOf(scratch2, 2, 2);
    if (noise == 0.0f && noiseFactor != 1.0f) {
        // The first pass's own estimate; its filtered plane would only be
        // overwritten.
        st = primWienerEstimateNoise32fC1(src, source.mStep, region, mask, {0, 0}, &noise, buffers.first);
        if (st != 0) return st;
        noise = noiseFactor * noise;
    }
    if (std::fabs(noise) < FLT_EPSILON) {
        // A noise this small is estimated by the first pass, and the second
        // uses that estimate.
        st = primWienerRun32fC1(src, source.mStep, s1, scratch1.mStep, region, mask, {0, 0}, &noise, buffers.first);
        if (st != 0) return st;
        st = primWienerRun32fC1(src, source.mStep, s2, scratch2.mStep, region, mask, {1, 1}, &noise, buffers.second);
    } else {
        // With the noise known the two passes share nothing but the source:
        // each has its own output and work buffer, so they run side by side.
        float noises[2] = {noise, noise};
        auto pass = [&](int i) {
            return i == 0 ? primWienerRun32fC1(src, source.mStep, s1, scratch1.mStep, region, mask, {0, 0}, &noises[0],
                                               buffers.first)
                          : primWienerRun32fC1(src, source.mStep, s2, scratch2.mStep, region, mask, {1, 1}, &noises[1],
                                               buffers.second);
        };
        st = GetThreadBudget() >= 2 ? RunOnThreads(2, pass) : kRunOnThreadsStartFailed;
        // A thread that cannot start leaves both passes undone: run them here.
        if (st == kRunOnThreadsStartFailed) {
            st = pass(0);
            if (st == 0) st = pass(1);
        }
    }
    if (st != 0) return st;

    st = primAddInPlace32fC1(s1, scratch1.mStep, s2, scratch2.mStep, region);
    if (st != 0) return st;
    float* dst = PixelOf(source, 2, 2);
    if (weight == 1.0f) return primMulConst32fC1(s2, scratch2.mStep, dst, source.mStep, region, 0.5f);
    st = primMulConstInPlace32fC1(s2, scratch2.mStep, region, 0.5f);
    if (st != 0) return st;
    // Operation 5: source = w x average + (1 - w) x source.
    return primAlphaCompositeConstInPlace32fC1(s2, scratch2.mStep, dst, source.mStep, region, 5, weight, 1.0f - weight);
}

StatusCode WienerFilterWithBorder(const PlaneView& source, const PlaneView& destination, int32_t maskSize,
                                  float noise) {
    const int64_t m = maskSize;
    const PrimSize region = Inner(source, m);
    const PrimSize mask{maskSize, maskSize};
    int32_t size = 0;
    primWienerGetBufferSize(region, mask, 1, &size);
    WorkBuffers buffers;
    if (size > 0) buffers.first = primVecMalloc8u(size);

    const PrimSize whole{int32_t(std::min<uint64_t>(source.mWidth, INT32_MAX)),
                         int32_t(std::min<uint64_t>(source.mHeight, INT32_MAX))};
    primCopy32fC1(static_cast<const float*>(source.mData), source.mStep, static_cast<float*>(destination.mData),
                  destination.mStep, whole);
    if (region.width < 1 || region.height < 1) return kPrimErrSize;
    const int32_t anchor = (maskSize - 1) / 2;
    return primWienerRun32fC1(PixelOf(source, m, m), source.mStep, PixelOf(destination, m, m), destination.mStep,
                              region, mask, {anchor, anchor}, &noise, buffers.first);
}
